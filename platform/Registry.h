// The configuration store: a registry-like tree of keys and typed values kept
// in one SQLite file (WAL mode). The calls mirror the Windows registry API so
// code written against registry semantics reads the same here.
//
// - Keys and value names are case-insensitive and case-preserving; paths use
//   '\' as separator. Subkeys enumerate in name order (case-insensitive),
//   values in the order they were first written.
// - Type codes and status numbers are the Windows ones (see below).
// - HKEY_LOCAL_MACHINE is the store named by the environment variable
//   PYX_REGISTRY (default /var/lib/pyx/registry.db); it is created on first use.
// - Handles may be used from any thread; each thread has its own connection.
// - Writes by other processes (also by the sqlite3 shell) wake change waiters:
//   triggers record every change in the `changes` table. From the sqlite3
//   shell, a new key row needs parent id, name and its full path, e.g.
//     INSERT INTO keys(parent,name,path) SELECT id,'New',path||'\New'
//       FROM keys WHERE path='SOFTWARE\Example';
//   A value row is (key id, name, type, data blob); REG_DWORD data is four
//   little-endian bytes, REG_SZ the text with its terminating zero.
#pragma once

#include <cstdint>
#include <string>

namespace reg {

struct RegKeyObject;
using HKEY = RegKeyObject*;
using LSTATUS = int32_t;
using REGSAM = uint32_t;

// The local machine hive. Closing it is a no-op.
extern HKEY const HKEY_LOCAL_MACHINE;

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Status numbers.
inline constexpr LSTATUS ERROR_SUCCESS = 0;
inline constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
inline constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
inline constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
inline constexpr LSTATUS ERROR_OUTOFMEMORY = 14;
inline constexpr LSTATUS ERROR_NOT_SUPPORTED = 50;
inline constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
inline constexpr LSTATUS ERROR_BUSY = 170;
inline constexpr LSTATUS ERROR_ALREADY_EXISTS = 183;
inline constexpr LSTATUS ERROR_MORE_DATA = 234;
inline constexpr LSTATUS ERROR_NO_MORE_ITEMS = 259;
inline constexpr LSTATUS ERROR_BADDB = 1009;
inline constexpr LSTATUS ERROR_KEY_DELETED = 1018;
inline constexpr LSTATUS ERROR_CANCELLED = 1223;
inline constexpr LSTATUS ERROR_TIMEOUT = 1460;

// Access rights a key is opened with; writes need KEY_SET_VALUE, creating a
// subkey KEY_CREATE_SUB_KEY, enumeration KEY_ENUMERATE_SUB_KEYS, waits KEY_NOTIFY.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Create dispositions.
inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Change filter bits.
inline constexpr uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;        // subkey added or deleted
inline constexpr uint32_t REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;  // key class changed
inline constexpr uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;    // value written or deleted
inline constexpr uint32_t REG_NOTIFY_CHANGE_SECURITY = 0x8;    // never raised here
inline constexpr uint32_t REG_NOTIFY_ALL = 0xF;

inline constexpr uint32_t kRegWaitInfinite = 0xFFFFFFFFu;

// Opens an existing key below `root` (a null or empty path opens `root` again).
LSTATUS RegOpenKeyEx(HKEY root, const char* subKey, uint32_t options, REGSAM sam, HKEY* result);
// Opens or creates the key and any missing keys on its path.
LSTATUS RegCreateKeyEx(HKEY root, const char* subKey, uint32_t options, REGSAM sam, HKEY* result,
                       uint32_t* disposition);
LSTATUS RegCloseKey(HKEY key);

// Remote stores are not supported: a non-empty machine name answers
// ERROR_NOT_SUPPORTED; a null or empty one gives the local root.
LSTATUS RegConnectRegistry(const char* machineName, HKEY root, HKEY* result);

// Value access. `name` null or "" is the key's default value.
// Query: with data null only type and size are returned; a too small buffer
// gives ERROR_MORE_DATA with *cbData set to the size needed.
LSTATUS RegQueryValueEx(HKEY key, const char* name, uint32_t* type, uint8_t* data, uint32_t* cbData);
LSTATUS RegSetValueEx(HKEY key, const char* name, uint32_t type, const uint8_t* data, uint32_t cbData);
LSTATUS RegDeleteValue(HKEY key, const char* name);

// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED otherwise).
LSTATUS RegDeleteKey(HKEY key, const char* subKey);
// Deletes the key `subKey` (or, for a null/empty path, all subkeys and values
// of `key` itself) with everything below it.
LSTATUS RegDeleteTree(HKEY key, const char* subKey);

// Enumeration by index; *cchName is the buffer size in characters on entry
// and the name length (without the zero) on success.
LSTATUS RegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* cchName);
LSTATUS RegEnumValue(HKEY key, uint32_t index, char* name, uint32_t* cchName, uint32_t* type,
                     uint8_t* data, uint32_t* cbData);

// Any pointer may be null. Lengths are in characters without the zero.
LSTATUS RegQueryInfoKey(HKEY key, char* className, uint32_t* cchClass, uint32_t* subKeys,
                        uint32_t* maxSubKeyLen, uint32_t* maxClassLen, uint32_t* values,
                        uint32_t* maxValueNameLen, uint32_t* maxValueLen);

// Makes sure the key's changes are on disk (a WAL checkpoint).
LSTATUS RegFlushKey(HKEY key);

// Cancels waits: a waiter that was given this object returns ERROR_CANCELLED
// once Cancel() has been called (also when called before the wait). Reset()
// makes it usable again. Thread-safe.
class RegWaitCancel {
public:
    RegWaitCancel();
    ~RegWaitCancel();
    RegWaitCancel(const RegWaitCancel&) = delete;
    RegWaitCancel& operator=(const RegWaitCancel&) = delete;
    void Cancel();
    void Reset();
    bool IsCancelled() const;
    int Fd() const { return m_fd; }  // readable once cancelled

private:
    int m_fd;
};

// Waits synchronously until the key (or, with watchSubtree, anything below
// it) changes in a way that `filter` selects, after the moment of the call.
// Returns ERROR_SUCCESS on a change, ERROR_CANCELLED, ERROR_TIMEOUT when
// timeoutMs elapses, ERROR_KEY_DELETED when the key itself goes away, and
// ERROR_BADDB when the store cannot answer for now (worth waiting again).
LSTATUS RegNotifyChangeKeyValue(HKEY key, bool watchSubtree, uint32_t filter,
                                RegWaitCancel* cancel = nullptr, uint32_t timeoutMs = kRegWaitInfinite);

// A wait that misses nothing between calls: it marks the moment of its
// construction, and each Wait returns once a selected change happened after
// the mark, then moves the mark past that change. For loops that re-read
// settings after each change. The key handle must outlive the watch.
class RegChangeWatch {
public:
    RegChangeWatch(HKEY key, bool watchSubtree, uint32_t filter);
    LSTATUS Wait(RegWaitCancel* cancel = nullptr, uint32_t timeoutMs = kRegWaitInfinite);

private:
    HKEY m_key;
    bool m_subtree;
    uint32_t m_filter;
    int64_t m_mark = -1;
};

// Save and restore of a subtree in the text format below. Save refuses an
// existing file (ERROR_ALREADY_EXISTS); restore replaces all subkeys and
// values of `key` with the file's content, in one transaction.
LSTATUS RegSaveKey(HKEY key, const char* file);
LSTATUS RegRestoreKey(HKEY key, const char* file);

// The text form, also read and written by the store tool:
//   PYXREG 1
//   [relative\key\path]          ("[]" is the key itself)
//   "Name"=dword:00009c40
//   "Name"=qword:0000000000000001
//   "Name"="text"                 (REG_SZ; \\ and \" escaped)
//   "Name"=expand:"%TEMP%\\x"
//   "Name"=multi:"a","b"
//   "Name"=hex:01,02,ff           (REG_BINARY)
//   "Name"=hex(7):61,00,00        (any type, exact bytes)
//   @=...                         (the default value)
// Values whose bytes do not fit their readable form are written as hex(N).
// Lines starting with ';' or '#' and blank lines are ignored.
LSTATUS RegExportText(HKEY key, std::string& text);
// Merges (replace=false) or replaces (replace=true) the content below `key`.
// A malformed file changes nothing and answers ERROR_BADDB; `error` then
// names the line.
LSTATUS RegImportText(HKEY key, const std::string& text, bool replace, std::string* error = nullptr);

// The store file of the current process (PYX_REGISTRY or the default).
std::string RegStorePath();

}  // namespace reg
