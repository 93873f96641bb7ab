/*
 * Holds the process-wide library state in one heap instance that is never freed. Flags and numbers
 * are atomics that are read directly, while texts, user-data bits and the event-log writer are
 * copied in and out under the data lock. Texts are kept in fixed, zero-filled arrays, and every
 * change to the user-data bytes also refreshes the class word, so that lock-free readers see the
 * current first two bytes.
 */
#include "logging/OVLLibrary.h"

#include <algorithm>
#include <cstring>

#include "platform/Syslog.h"

namespace {

// Copies at most N-1 characters and zero-fills the rest, so the array always ends in a zero; with
// N=16 a longer source keeps its first 15 characters.
template <size_t N>
void CopyCut(char (&dst)[N], std::string_view src) {
    size_t n = std::min(src.size(), N - 1);
    std::memcpy(dst, src.data(), n);
    std::memset(dst + n, 0, N - n);
}

}  // namespace

OVLLibrary& OVLLibrary::Instance() {
    // Never destroyed: records may still be reported while statics go away.
    static OVLLibrary* library = new OVLLibrary;
    return *library;
}

void OVLLibrary::SetProductNumber(uint32_t product) {
    // Widened to 64 bits before subtracting: product 1 gives 0, product 2 gives 0x01000000, and
    // product 0 wraps to 0xFF000000 after the cast.
    m_messageBase.store(static_cast<uint32_t>((uint64_t{product} - 1) << 24));
}

void OVLLibrary::SetUserData(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> g(m_dataLock);
    // Null data clears the bits, and longer input is cut to kOVLMaxUserDataBytes. The array is
    // zeroed first, so one-byte input leaves byte 1 at zero in the class word.
    m_userDataLength = data ? std::min(length, kOVLMaxUserDataBytes) : 0;
    std::memset(m_userData, 0, sizeof m_userData);
    if (m_userDataLength) std::memcpy(m_userData, data, m_userDataLength);
    m_classWord.store(static_cast<uint16_t>((m_userData[0] << 8) | m_userData[1]),
                      std::memory_order_relaxed);
}

size_t OVLLibrary::GetUserData(uint8_t* out, size_t capacity) const {
    std::lock_guard<std::mutex> g(m_dataLock);
    size_t n = std::min(capacity, m_userDataLength);
    if (n) std::memcpy(out, m_userData, n);
    // Returns the stored length rather than the copied count, so a result above capacity shows the
    // copy was cut; out is left untouched when nothing is copied.
    return m_userDataLength;
}

bool OVLLibrary::SetUserDataBit(uint32_t bit, bool on) {
    // Bits start at the high bit of byte 0: bit 1 is mask 0x80 of byte 0, and bit 12 is mask 0x10
    // of byte 1. A bit past the stored length grows the length and zero-fills the gap, even when
    // the bit is being cleared.
    if (bit == 0 || bit > kOVLMaxUserDataBytes * 8) return false;
    size_t byte = (bit - 1) / 8;
    uint8_t mask = static_cast<uint8_t>(0x80u >> ((bit - 1) % 8));
    std::lock_guard<std::mutex> g(m_dataLock);
    if (byte >= m_userDataLength) {
        std::memset(m_userData + m_userDataLength, 0, byte + 1 - m_userDataLength);
        m_userDataLength = byte + 1;
    }
    if (on)
        m_userData[byte] |= mask;
    else
        m_userData[byte] &= static_cast<uint8_t>(~mask);
    m_classWord.store(static_cast<uint16_t>((m_userData[0] << 8) | m_userData[1]),
                      std::memory_order_relaxed);
    return true;
}

bool OVLLibrary::UserDataBit(uint32_t bit) const {
    // No upper bound check is needed here, because any bit past the stored length reads false.
    if (bit == 0) return false;
    size_t byte = (bit - 1) / 8;
    uint8_t mask = static_cast<uint8_t>(0x80u >> ((bit - 1) % 8));
    std::lock_guard<std::mutex> g(m_dataLock);
    return byte < m_userDataLength && (m_userData[byte] & mask) != 0;
}

void OVLLibrary::SetEventLogWriter(std::shared_ptr<EventLogWriter> writer) {
    std::lock_guard<std::mutex> g(m_dataLock);
    m_eventLog = std::move(writer);
}

// Hands out a copy of the shared pointer taken under the lock, so the writer stays alive for the
// caller even if it is replaced meanwhile.
std::shared_ptr<EventLogWriter> OVLLibrary::EventLog() const {
    std::lock_guard<std::mutex> g(m_dataLock);
    return m_eventLog;
}

void OVLLibrary::SetProcessName(std::string_view name) {
    std::lock_guard<std::mutex> g(m_dataLock);
    CopyCut(m_processName, name);
}

void OVLLibrary::SetComputerName(std::string_view name) {
    std::lock_guard<std::mutex> g(m_dataLock);
    CopyCut(m_computerName, name);
}

void OVLLibrary::SetRegistryBase(std::string_view base) {
    std::lock_guard<std::mutex> g(m_dataLock);
    CopyCut(m_registryBase, base);
}

void OVLLibrary::SetRootFolder(std::string_view folder) {
    std::lock_guard<std::mutex> g(m_dataLock);
    CopyCut(m_rootFolder, folder);
}

std::string OVLLibrary::ProcessName() const {
    std::lock_guard<std::mutex> g(m_dataLock);
    return m_processName;
}

std::string OVLLibrary::ComputerName() const {
    std::lock_guard<std::mutex> g(m_dataLock);
    return m_computerName;
}

std::string OVLLibrary::RootFolder() const {
    std::lock_guard<std::mutex> g(m_dataLock);
    return m_rootFolder;
}

OVLLibrary::Identity OVLLibrary::GetIdentity() const {
    Identity id{};
    // These atomics are read before the data lock is taken, so a concurrent setter can leave the
    // numbers and the names from different moments.
    id.systemType = m_systemType.load();
    id.systemId = m_systemId.load();
    id.side = m_side.load();
    std::lock_guard<std::mutex> g(m_dataLock);
    std::memcpy(id.processName, m_processName, sizeof id.processName);
    std::memcpy(id.computerName, m_computerName, sizeof id.computerName);
    return id;
}

void OVLLibrary::ResetForTesting() {
    std::lock_guard<std::recursive_mutex> lib(m_libraryLock);
    m_messageBase = 0;
    m_initialized = false;
    m_displayValue = 0;
    m_displayOverride = 0;
    m_failMessageId = 0;
    m_threadIdPrefix = 0;
    m_traceMask = 0;
    m_eventLogLevel = kOVLEventLogLevelNone;
    m_systemType = 0;
    m_systemId = 0;
    m_side = 0;
    m_debugBreak = false;
    m_breakOnExit = false;
    std::lock_guard<std::mutex> g(m_dataLock);
    std::memset(m_userData, 0, sizeof m_userData);
    m_userDataLength = 0;
    m_classWord = 0;
    m_eventLog.reset();
    m_processName[0] = m_computerName[0] = m_registryBase[0] = m_rootFolder[0] = 0;
}
