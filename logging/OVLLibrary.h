// Process-wide state of the logging library. The record build and the
// dispatcher read it; initialisation and configuration fill it through the
// setters below:
//   - initialisation: SetProductNumber, SetProcessName, SetRootFolder,
//     SetRegistryBase, SetSystemId, SetSide, SetComputerName, SetInitialized;
//   - configuration reads: SetSystemType, SetTraceMask, SetEventLogLevel,
//     SetDisplayValue, SetUserData, SetDebugBreak, SetBreakOnExit;
//   - event-source registration: SetEventLogWriter.
// Flags and the trace mask are atomic; texts and the user-data bits sit
// behind a small lock of their own so a record build never waits for the
// library lock, which the dispatcher may hold across a disk write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/OVLEventRecord.h"

class EventLogWriter;

inline constexpr size_t kOVLMaxUserDataBytes = 260;
inline constexpr size_t kOVLMaxPathChars = 259;
inline constexpr uint32_t kOVLEventLogLevelNone = 4;

class OVLLibrary {
public:
    static OVLLibrary& Instance();

    // The library lock (re-entrant): dispatch, display, file writes,
    // configuration reads and initialisation.
    std::recursive_mutex& Lock() { return m_libraryLock; }

    // Message-id base: (product - 1) << 24, kept as 32 bits.
    void SetProductNumber(uint32_t product);
    uint32_t MessageBase() const { return m_messageBase.load(); }

    void SetInitialized(bool on) { m_initialized.store(on); }
    bool Initialized() const { return m_initialized.load(); }

    // Console display: the display value and the override flag.
    void SetDisplayValue(int value) { m_displayValue.store(value); }
    int DisplayValue() const { return m_displayValue.load(); }
    void SetDisplayOverrideFlag(int flag) { m_displayOverride.store(flag); }
    int DisplayOverrideFlag() const { return m_displayOverride.load(); }

    void SetFailMessageId(uint32_t id) { m_failMessageId.store(id); }
    uint32_t FailMessageId() const { return m_failMessageId.load(); }
    void SetThreadIdPrefix(int flag) { m_threadIdPrefix.store(flag); }
    int ThreadIdPrefix() const { return m_threadIdPrefix.load(); }

    void SetTraceMask(uint32_t mask) { m_traceMask.store(mask, std::memory_order_relaxed); }
    uint32_t TraceMask() const { return m_traceMask.load(std::memory_order_relaxed); }

    // User-data trace bits as read from the store (cut to 260 bytes).
    void SetUserData(const uint8_t* data, size_t length);
    size_t GetUserData(uint8_t* out, size_t capacity) const;
    // One bit, numbered from 1; false for bit 0 or beyond the array.
    bool SetUserDataBit(uint32_t bit, bool on);
    bool UserDataBit(uint32_t bit) const;
    // The first two bytes of the user-data bits as one word (first byte
    // high), read without a lock by the dialer's conditional trace.
    uint16_t UserDataClassWord() const { return m_classWord.load(std::memory_order_relaxed); }

    // Lowest severity (0-3) sent to the event log; 4 sends nothing.
    void SetEventLogLevel(uint32_t level) { m_eventLogLevel.store(level); }
    uint32_t EventLogLevel() const { return m_eventLogLevel.load(); }
    // The registered event source; null when none is registered.
    void SetEventLogWriter(std::shared_ptr<EventLogWriter> writer);
    std::shared_ptr<EventLogWriter> EventLog() const;

    void SetSystemType(uint8_t v) { m_systemType.store(v); }
    void SetSystemId(uint8_t v) { m_systemId.store(v); }
    void SetSide(char v) { m_side.store(v); }
    void SetProcessName(std::string_view name);   // cut to 15
    void SetComputerName(std::string_view name);  // cut to 15
    void SetRegistryBase(std::string_view base);  // cut to 259
    void SetRootFolder(std::string_view folder);  // cut to 259
    std::string ProcessName() const;
    std::string ComputerName() const;
    std::string RootFolder() const;
    const char* RegistryBase() const { return m_registryBase; }

    // What every record carries about its origin.
    struct Identity {
        uint8_t systemType;
        uint8_t systemId;
        char side;
        char processName[kOVLMaxNameChars + 1];
        char computerName[kOVLMaxNameChars + 1];
    };
    Identity GetIdentity() const;

    void SetDebugBreak(bool on) { m_debugBreak.store(on); }
    bool DebugBreak() const { return m_debugBreak.load(); }
    void SetBreakOnExit(bool on) { m_breakOnExit.store(on); }
    bool BreakOnExit() const { return m_breakOnExit.load(); }

    // Back to the state of a fresh process (tests only).
    void ResetForTesting();

private:
    OVLLibrary() = default;

    std::recursive_mutex m_libraryLock;
    std::atomic<uint32_t> m_messageBase{0};
    std::atomic<bool> m_initialized{false};
    std::atomic<int> m_displayValue{0};
    std::atomic<int> m_displayOverride{0};
    std::atomic<uint32_t> m_failMessageId{0};
    std::atomic<int> m_threadIdPrefix{0};
    std::atomic<uint32_t> m_traceMask{0};
    std::atomic<uint32_t> m_eventLogLevel{kOVLEventLogLevelNone};
    std::atomic<uint8_t> m_systemType{0};
    std::atomic<uint8_t> m_systemId{0};
    std::atomic<char> m_side{0};
    std::atomic<bool> m_debugBreak{false};
    std::atomic<bool> m_breakOnExit{false};
    std::atomic<uint16_t> m_classWord{0};  // mirrors m_userData[0..1]

    mutable std::mutex m_dataLock;  // guards everything below
    uint8_t m_userData[kOVLMaxUserDataBytes] = {};
    size_t m_userDataLength = 0;
    std::shared_ptr<EventLogWriter> m_eventLog;
    char m_processName[kOVLMaxNameChars + 1] = {};
    char m_computerName[kOVLMaxNameChars + 1] = {};
    char m_registryBase[kOVLMaxPathChars + 1] = {};
    char m_rootFolder[kOVLMaxPathChars + 1] = {};
};
