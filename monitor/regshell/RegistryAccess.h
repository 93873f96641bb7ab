// The registry shell of one monitor session: a current key below the store's
// root, relative and absolute key paths, a directory stack, canned roots for
// this node's component keys, listings of subkeys and values, and editing of
// values and keys. Every reply goes to the session through the printer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "runtime_base/RegistryKey.h"

class RegistryAccess {
public:
    // Type codes the shell knows besides those of the store's header.
    static constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
    static constexpr uint32_t REG_LINK = 6;
    static constexpr uint32_t REG_RESOURCE_LIST = 8;
    static constexpr uint32_t REG_FULL_RESOURCE_DESCRIPTOR = 9;
    static constexpr uint32_t REG_RESOURCE_REQUIREMENTS_LIST = 10;
    static constexpr int32_t ERROR_INVALID_DATATYPE = 1804;

    // Sends one message to the session; "" is the empty message.
    using Printer = std::function<void(const char* text)>;

    static constexpr size_t kMaxLineLength = 1023;
    static constexpr uint32_t kMaxNameChars = 1024;
    static constexpr uint32_t kMaxDataBytes = 8192;
    static constexpr uint32_t kMaxBinaryBytes = 1024;

    // The owner changes to "%ovl%" once the shell exists.
    RegistryAccess(const char* nodeName, const char* processName, Printer print);
    ~RegistryAccess();
    RegistryAccess(const RegistryAccess&) = delete;
    RegistryAccess& operator=(const RegistryAccess&) = delete;

    // True when the path's key is (still) the open one.
    bool ChangeDirectory(const char* path);
    bool OpenRegDir(const char* path);
    void Directory();
    void PrintWorkingDirectory();
    bool PushDirectory(const char* path);
    bool PopDirectory(bool print);
    bool SelectSystem(const char* system);
    void SetValueName(const char* name, const char* data);
    void AddValueName(const char* name, const char* data, const char* typeName);
    bool SetValueNameEntry(const char* name, const char* data, int32_t type);
    void DeleteKeyName(const char* name);
    void DeleteValueName(const char* name);
    bool SaveRegKey(const char* file);
    bool RegRestoreKey(const char* file);
    void SetDisplayMode(bool hexadecimal);

    // Sets (or clears) bit `bit` (from 1) of the binary value "OVLUserData"
    // of the open key. 0 or a store error; 1804 for a value of another type.
    int32_t SetUserDataBit(int32_t bit, bool on);
    // Writes the open key's binary value with length 0; 1804 for another type.
    int32_t EmptyBinaryValue(const char* name);

    void Print(const char* text);
    void PrintF(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Canned roots resolved, "..\" steps taken; no leading backslash.
    std::string ResolvePath(const char* path) const;
    // One listing line of a value (at most kMaxLineLength characters).
    static std::string FormatValue(const char* name, uint32_t type, const uint8_t* data,
                                   uint32_t size, bool hexadecimal);
    // Type code of a type name (compared exactly), -1 when unknown.
    static int32_t TypeCode(const char* typeName);
    // The name of a known type code, else null.
    static const char* TypeName(int32_t type);

    bool KeyOpen() const { return m_bKeyOpen; }
    const std::string& CurrentPath() const { return m_currentPath; }
    const std::string& SystemName() const { return m_systemName; }
    bool HexDisplay() const { return m_bHexDisplay; }
    size_t StackDepth() const { return m_stack.size(); }

private:
    struct CannedRoot {
        const char* prefix;
        std::string root;  // with its leading backslash
    };
    struct StackEntry {
        std::string path;  // "\" followed by the path
        std::string system;
    };

    void CloseKey();
    void ReadListing();
    int32_t ReadKeyInfo();
    bool HasValue(const char* name) const;
    bool HasSubkey(const char* name) const;
    int32_t ValueTypeOf(const char* name) const;
    const char* ReplyText(const char* name, const char* text) const;
    bool PrivilegeEnabled(bool save);
    void ReportSaveRestore(bool save, int32_t status);

    bool m_bListingStale = true;
    std::string m_nodeName;
    std::string m_processName;
    reg::HKEY m_hRootKey = reg::HKEY_LOCAL_MACHINE;
    std::string m_systemName = ".";
    std::vector<CannedRoot> m_cannedRoots;
    bool m_bHexDisplay = true;
    Printer m_print;
    std::string m_currentPath;
    bool m_bShuttingDown = false;
    RegistryKey m_key;
    bool m_bKeyOpen = false;
    uint32_t m_dwSubkeys = 0;
    uint32_t m_dwValues = 0;
    std::vector<std::string> m_subkeyLines;
    std::vector<std::string> m_subkeyNames;
    std::vector<std::string> m_valueLines;
    std::vector<std::string> m_valueNames;
    std::vector<uint32_t> m_valueTypes;
    std::vector<char> m_subkeyName;
    std::vector<char> m_className;
    std::vector<char> m_valueName;
    std::vector<uint8_t> m_valueData;
    std::vector<StackEntry> m_stack;  // newest last
};
