/*
 * Wraps a registry key handle with open, create, connect, enumerate, read, write and delete
 * operations, each returning its result through Done or Fail. An object owns its key handle, a
 * copy of the path it was opened with and a class-name buffer, and it owns its parent handle when
 * opened relative to another object. Close releases all of these, and each open builds the new
 * state before closing the old. Reads go through ReadValue and writes through WriteValue. For a
 * fixed list of value names these pass the data through platform::ProtectData and UnprotectData,
 * keyed by a SHA-256 digest of a build-wide protection text. Enumeration keeps per-object indexes
 * that a restart flag resets after refreshing the key's counts.
 */
#include "runtime_base/RegistryKey.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <vector>

#include "platform/ProtectedData.h"

using namespace reg;

namespace {

// Status codes reported for unreadable or empty data and for a stored type that differs from the
// one asked for.
constexpr int32_t kErrInvalidData = 13;
constexpr int32_t kErrTypeMismatch = 1629;

// The protection text of this build: eleven digits, a point and one digit.
// Every program that reads or writes protected values must use the same one.
#ifndef PYX_PROTECTION_TEXT
#define PYX_PROTECTION_TEXT "20260301017.4"
#endif
static_assert(sizeof(PYX_PROTECTION_TEXT) == 14, "the protection text has 13 characters");

// The 32-byte key for protecting and unprotecting values: SHA-256 over the 13 characters of the
// text, without its terminating zero.
bool ProtectionDigest(uint8_t digest[32]) {
    return platform::Sha256(PYX_PROTECTION_TEXT, 13, digest);
}

// Heap copy of s made with new[], owned by the caller. A null s gives an empty string, and null is
// returned only when allocation fails.
char* CopyText(const char* s) {
    size_t n = s ? std::strlen(s) : 0;
    char* p = new (std::nothrow) char[n + 1];
    if (!p) return nullptr;
    if (n) std::memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

}  // namespace

RegistryKey::RegistryKey() = default;

RegistryKey::~RegistryKey() { Close(); }

bool RegistryKey::IsProtectedName(const char* name) {
    // Value names are case-insensitive in the store, so the protection must be too.
    static const char* const kProtected[] = {"SQLLogin",          "MRTLSCertificateChain",
                                             "MRTLSPrivateKey",   "MRTLSClientCA",
                                             "CTITLSServerCA",    "CTITLSClientCertificate",
                                             "CTITLSClientKey"};
    // A null name is never protected.
    if (!name) return false;
    for (const char* p : kProtected)
        if (strcasecmp(name, p) == 0) return true;
    return false;
}

// Adds two leading backslashes unless they are already there: "server" becomes \\server, and a
// null machine becomes just the two backslashes.
std::string RegistryKey::MachineName(const char* machine) {
    std::string m = machine ? machine : "";
    if (m.rfind("\\\\", 0) != 0) m.insert(0, "\\\\");
    return m;
}

// Shared by all open and create forms. On failure the object is unchanged and a parent handed over
// with ownership is closed. On success the enumeration indexes reset, so the next enumeration
// starts from the first item.
bool RegistryKey::OpenOrCreate(bool create, const char* path, REGSAM access, HKEY parent, bool ownParent) {
    HKEY k = nullptr;
    LSTATUS st = create ? RegCreateKeyEx(parent, path, 0, access, &k, nullptr)
                        : RegOpenKeyEx(parent, path, 0, access, &k);
    if (st != ERROR_SUCCESS) {
        if (ownParent) RegCloseKey(parent);
        return Fail(st);  // the object keeps the key it had
    }
    char* copy = CopyText(path);
    if (!copy) {
        RegCloseKey(k);
        if (ownParent) RegCloseKey(parent);
        return Fail(REGKEY_E_ALLOCATION);
    }
    // The old key is closed only once the new key and its path copy exist, so a failed open or
    // allocation leaves the old key usable.
    Close();
    m_hKey = k;
    m_hParent = parent;
    m_bOwnParent = ownParent;
    m_pszPath = copy;
    m_samAccess = access;
    m_lSubkeyIndex = 0;
    m_lValueIndex = 0;
    return Done(ERROR_SUCCESS);
}

bool RegistryKey::Open(const char* path, REGSAM access, HKEY root) {
    return OpenOrCreate(false, path, access, root, false);
}

bool RegistryKey::Create(const char* path, REGSAM access, HKEY root) {
    return OpenOrCreate(true, path, access, root, false);
}

// The parent is held through a handle of our own, so it stays valid whatever
// the other object does later.
bool RegistryKey::Open(const char* path, REGSAM access, const RegistryKey& other) {
    // A closed source object has no handle to reopen.
    if (!other.m_hKey) return Fail(REGKEY_E_NO_KEY);
    HKEY parent = nullptr;
    // Opening with a null subpath gives a second handle to the same key. OpenOrCreate then owns
    // that handle and closes it with this object.
    LSTATUS st = RegOpenKeyEx(other.m_hKey, nullptr, 0, other.m_samAccess, &parent);
    if (st != ERROR_SUCCESS) return Fail(st);
    return OpenOrCreate(false, path, access, parent, true);
}

bool RegistryKey::Create(const char* path, REGSAM access, const RegistryKey& other) {
    if (!other.m_hKey) return Fail(REGKEY_E_NO_KEY);
    HKEY parent = nullptr;
    LSTATUS st = RegOpenKeyEx(other.m_hKey, nullptr, 0, other.m_samAccess, &parent);
    if (st != ERROR_SUCCESS) return Fail(st);
    return OpenOrCreate(true, path, access, parent, true);
}

// A connected root keeps no parent, so DeleteKey refuses it. It records full access, which Open or
// Create relative to this object then uses to reopen it as a parent.
bool RegistryKey::Connect(const char* machine, HKEY root) {
    HKEY k = nullptr;
    LSTATUS st = RegConnectRegistry(MachineName(machine).c_str(), root, &k);
    if (st != ERROR_SUCCESS) return Fail(st);
    Close();
    m_hKey = k;
    m_hParent = nullptr;
    m_samAccess = KEY_ALL_ACCESS;
    return Done(ERROR_SUCCESS);
}

// With no key, returns whether the last recorded status was success and changes nothing. Otherwise
// it releases the key, an owned parent, the path copy and the class buffer, and reports the status
// of closing the key.
bool RegistryKey::Close() {
    if (!m_hKey) return m_lStatus == 0;
    LSTATUS st = RegCloseKey(m_hKey);
    m_hKey = nullptr;
    if (m_bOwnParent && m_hParent) RegCloseKey(m_hParent);
    m_hParent = nullptr;
    m_bOwnParent = false;
    delete[] m_pszPath;
    m_pszPath = nullptr;
    delete[] m_pszClass;
    m_pszClass = nullptr;
    m_cchClass = 0;
    return Done(st);
}

// Deleting needs the parent and the path the key was opened by. The key's own handle is closed
// first, then the path is deleted under the parent, and an owned parent is closed last.
bool RegistryKey::DeleteKey() {
    if (!m_hKey) return m_lStatus == 0;
    if (!m_hParent) return Fail(ERROR_ACCESS_DENIED);  // a connected root
    std::string path = m_pszPath ? m_pszPath : "";
    HKEY parent = m_hParent;
    bool own = m_bOwnParent;
    m_bOwnParent = false;  // keep the parent open across Close()
    Close();
    LSTATUS st = path.empty() ? ERROR_ACCESS_DENIED : RegDeleteKey(parent, path.c_str());
    if (own) RegCloseKey(parent);
    return Done(st);
}

bool RegistryKey::DeleteValue(const char* name) {
    if (!m_hKey) return m_lStatus == 0;
    return Done(RegDeleteValue(m_hKey, name));
}

bool RegistryKey::Flush() {
    if (!m_hKey) return m_lStatus == 0;
    return Done(RegFlushKey(m_hKey));
}

// Waits through RegNotifyChangeKeyValue for changes to names, attributes, values or security,
// under this key or, with watchSubtree, its subkeys, passing cancel through. With no key it
// returns success without waiting.
bool RegistryKey::WaitForChange(bool watchSubtree, RegWaitCancel* cancel) {
    if (!m_hKey) return Done(ERROR_SUCCESS);
    return Done(RegNotifyChangeKeyValue(m_hKey, watchSubtree,
                                        REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                            REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY,
                                        cancel));
}

// Queries in two passes. The first learns the class name's length; the buffer grows to that plus a
// terminator only if it is smaller; the second pass fills it. Both passes refresh the subkey and
// value counts and the longest-name lengths that enumeration relies on.
bool RegistryKey::QueryInfo() {
    if (!m_hKey) return Fail(REGKEY_E_NO_KEY);
    uint32_t cch = 0;
    LSTATUS st = RegQueryInfoKey(m_hKey, nullptr, &cch, &m_dwSubkeys, &m_dwMaxSubkeyLen, nullptr, &m_dwValues,
                                 &m_dwMaxValueNameLen, nullptr);
    if (st != ERROR_SUCCESS) return Fail(st);
    if (!m_pszClass || m_cchClass < cch + 1) {
        char* p = new (std::nothrow) char[cch + 1];
        if (!p) return Fail(REGKEY_E_ALLOCATION);
        delete[] m_pszClass;
        m_pszClass = p;
        m_cchClass = cch + 1;
    }
    // cch is in and out: the capacity going in, the class length coming out.
    cch = m_cchClass;
    st = RegQueryInfoKey(m_hKey, m_pszClass, &cch, &m_dwSubkeys, &m_dwMaxSubkeyLen, nullptr, &m_dwValues,
                         &m_dwMaxValueNameLen, nullptr);
    return Done(st);
}

// Returns one subkey name per call in a new[] buffer the caller frees. Pass restart true on the
// first call; it is cleared once the counts are refreshed. The buffer is sized from the longest
// name seen at that refresh plus one. After the count seen then is reached, ERROR_NO_MORE_ITEMS is
// returned.
bool RegistryKey::EnumSubkey(bool& restart, char*& name) {
    if (!m_hKey) return Fail(REGKEY_E_NO_KEY);
    if (restart) {
        m_lSubkeyIndex = 0;
        if (!QueryInfo()) return false;
        restart = false;
    }
    if (m_lSubkeyIndex < 0 || static_cast<uint32_t>(m_lSubkeyIndex) >= m_dwSubkeys) return Fail(ERROR_NO_MORE_ITEMS);
    uint32_t cch = m_dwMaxSubkeyLen + 1;
    char* buf = new (std::nothrow) char[cch];
    if (!buf) return Fail(REGKEY_E_ALLOCATION);
    LSTATUS st = RegEnumKeyEx(m_hKey, static_cast<uint32_t>(m_lSubkeyIndex), buf, &cch);
    if (st != ERROR_SUCCESS) {
        delete[] buf;
        return Fail(st);
    }
    ++m_lSubkeyIndex;
    name = buf;
    return Done(ERROR_SUCCESS);
}

// Works the same way as EnumSubkey for value names and also returns each value's type; the value
// data itself is not read.
bool RegistryKey::EnumValue(bool& restart, char*& name, uint32_t& type) {
    if (!m_hKey) return Fail(REGKEY_E_NO_KEY);
    if (restart) {
        m_lValueIndex = 0;
        if (!QueryInfo()) return false;
        restart = false;
    }
    if (m_lValueIndex < 0 || static_cast<uint32_t>(m_lValueIndex) >= m_dwValues) return Fail(ERROR_NO_MORE_ITEMS);
    uint32_t cch = m_dwMaxValueNameLen + 1;
    char* buf = new (std::nothrow) char[cch];
    if (!buf) return Fail(REGKEY_E_ALLOCATION);
    LSTATUS st = RegEnumValue(m_hKey, static_cast<uint32_t>(m_lValueIndex), buf, &cch, &type, nullptr, nullptr);
    if (st != ERROR_SUCCESS) {
        delete[] buf;
        return Fail(st);
    }
    ++m_lValueIndex;
    name = buf;
    return Done(ERROR_SUCCESS);
}

// The shared read path. `buffer` null: a new[] buffer is returned. Otherwise
// `size` is its capacity and nothing is written unless the whole result
// (with a text's terminating zero) fits.
bool RegistryKey::ReadValue(const char* name, uint8_t*& buffer, uint32_t& size, uint32_t type1, uint32_t type2,
                            bool text) {
    if (!m_hKey) return Fail(REGKEY_E_NO_KEY);
    uint32_t type = 0, need = 0;
    // The first pass learns only the stored type and size.
    LSTATUS st = RegQueryValueEx(m_hKey, name, &type, nullptr, &need);
    if (st != ERROR_SUCCESS) return Fail(st);
    // An empty value of any type is reported as invalid data.
    if (need == 0) return Fail(kErrInvalidData);
    const bool isProtected = IsProtectedName(name);
    // A protected value's blob is longer than its clear text; its fit is
    // checked on the clear text below.
    if (buffer && need > size && !isProtected) return Fail(ERROR_MORE_DATA);

    platform::SecretBytes data;
    data.Resize(need);
    uint32_t got = need;
    st = RegQueryValueEx(m_hKey, name, &type, data.data(), &got);
    if (st != ERROR_SUCCESS) return Fail(st);  // also when it grew meanwhile
    size_t dataLen = got;

    if (isProtected) {
        uint8_t digest[32];
        platform::SecretBytes clear;
        // If the digest or the unprotect step fails, the value reads as invalid data.
        if (!ProtectionDigest(digest) || !platform::UnprotectData(data.data(), dataLen, digest, 32, clear))
            return Fail(kErrInvalidData);
        size_t n = clear.size();
        // The clear text replaces the data, zero-terminated.
        bool hasZero = n && clear.data()[n - 1] == 0;
        data.Resize(hasZero ? n : n + 1);
        std::memcpy(data.data(), clear.data(), n);
        if (!hasZero) data.data()[n] = 0;
        dataLen = data.size();
    }
    // Either of two types is accepted; each caller here passes the same type twice.
    if (type != type1 && type != type2) return Fail(kErrTypeMismatch);

    size_t outLen = dataLen;
    size_t textLen = 0;
    if (text) {
        // strnlen stops at the first zero inside the data, so text ends at an embedded zero, and
        // an unterminated value is cut at its stored length.
        textLen = strnlen(reinterpret_cast<const char*>(data.data()), dataLen);
        outLen = textLen + 1;  // room for the zero is always part of the result
    }
    // With a caller's buffer, text needs room for its zero: a 5-byte capacity holds at most 4
    // characters.
    if (buffer && outLen > size) return Fail(ERROR_MORE_DATA);
    uint8_t* out = buffer;
    if (!out) {
        out = new (std::nothrow) uint8_t[outLen];
        if (!out) return Fail(REGKEY_E_ALLOCATION);
    }
    if (text) {
        std::memcpy(out, data.data(), textLen);
        out[textLen] = 0;
        // For text, size returns the length without the zero; for binary, the number of bytes
        // copied.
        size = static_cast<uint32_t>(textLen);
    } else {
        std::memcpy(out, data.data(), outLen);
        size = static_cast<uint32_t>(outLen);
    }
    // When buffer came in null, it now holds a new[] allocation the caller frees.
    buffer = out;
    return Done(ERROR_SUCCESS);
}

// Reads into a 4-byte local. A stored value longer than 4 bytes fails with ERROR_MORE_DATA, and a
// shorter one leaves the high bytes zero.
bool RegistryKey::ReadFixed(const char* name, uint32_t& value) {
    uint8_t four[4] = {0, 0, 0, 0};
    uint8_t* p = four;
    uint32_t size = sizeof four;
    if (!ReadValue(name, p, size, REG_DWORD, REG_DWORD, false)) return false;
    // Assembled little-endian. The top byte is widened first because 0x80 shifted left by 24 does
    // not fit a signed int.
    value = four[0] | four[1] << 8 | four[2] << 16 | static_cast<uint32_t>(four[3]) << 24;
    return true;
}

bool RegistryKey::GetDWORD(const char* name, uint32_t& value) { return ReadFixed(name, value); }

bool RegistryKey::GetDWORD(const char* name, int32_t& value) {
    uint32_t v;
    if (!ReadFixed(name, v)) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// Keeps only the low 16 bits: a stored 0x12345 reads as 0x2345.
bool RegistryKey::GetWORD(const char* name, uint16_t& value) {
    uint32_t v;
    if (!ReadFixed(name, v)) return false;
    value = static_cast<uint16_t>(v);
    return true;
}

// Keeps only the low 8 bits of the stored value.
bool RegistryKey::GetBYTE(const char* name, uint8_t& value) {
    uint32_t v;
    if (!ReadFixed(name, v)) return false;
    value = static_cast<uint8_t>(v);
    return true;
}

bool RegistryKey::GetBinary(const char* name, uint8_t*& buffer, uint32_t& size) {
    return ReadValue(name, buffer, size, REG_BINARY, REG_BINARY, false);
}

// With a non-null buffer, length is its capacity going in; it comes back as the text length
// without the zero.
bool RegistryKey::GetSZ(const char* name, char*& buffer, uint32_t& length) {
    uint8_t* p = reinterpret_cast<uint8_t*>(buffer);
    if (!ReadValue(name, p, length, REG_SZ, REG_SZ, true)) return false;
    buffer = reinterpret_cast<char*>(p);
    return true;
}

bool RegistryKey::GetExpandSZ(const char* name, char*& buffer, uint32_t& length) {
    uint8_t* p = reinterpret_cast<uint8_t*>(buffer);
    if (!ReadValue(name, p, length, REG_EXPAND_SZ, REG_EXPAND_SZ, true)) return false;
    buffer = reinterpret_cast<char*>(p);
    return true;
}

// With no key nothing is written and the result is the last status. A protected name is stored as
// the blob from ProtectData under the same type, so a raw read of it sees only the blob.
bool RegistryKey::WriteValue(const char* name, uint32_t type, const uint8_t* data, uint32_t size) {
    if (!m_hKey) return m_lStatus == 0;
    if (!IsProtectedName(name)) return Done(RegSetValueEx(m_hKey, name, type, data, size));
    uint8_t digest[32];
    std::vector<uint8_t> blob;
    if (!ProtectionDigest(digest) || !platform::ProtectData(data, size, digest, 32, blob))
        return Fail(kErrInvalidData);  // nothing is written
    return Done(RegSetValueEx(m_hKey, name, type, blob.data(), static_cast<uint32_t>(blob.size())));
}

bool RegistryKey::SetValue(const char* name, uint32_t type, const uint8_t* data, uint32_t size) {
    return WriteValue(name, type, data, size);
}

bool RegistryKey::SetDWORD(const char* name, uint32_t value) {
    // Bytes are laid out little-endian whatever the host order, matching ReadFixed.
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return WriteValue(name, REG_DWORD, b, 4);
}

bool RegistryKey::SetDWORD(const char* name, int32_t value) { return SetDWORD(name, static_cast<uint32_t>(value)); }
// Words and bytes are stored as full REG_DWORD values, which the Get forms narrow again.
bool RegistryKey::SetWORD(const char* name, uint16_t value) { return SetDWORD(name, uint32_t{value}); }
bool RegistryKey::SetBYTE(const char* name, uint8_t value) { return SetDWORD(name, uint32_t{value}); }

bool RegistryKey::SetBinary(const char* name, const uint8_t* data, uint32_t size) {
    return WriteValue(name, REG_BINARY, data, size);
}

bool RegistryKey::SetSZ(const char* name, const char* text) {
    // The size includes the terminating zero; a null text writes zero bytes.
    uint32_t n = text ? static_cast<uint32_t>(std::strlen(text) + 1) : 0;
    return WriteValue(name, REG_SZ, reinterpret_cast<const uint8_t*>(text), n);
}

bool RegistryKey::SetExpandSZ(const char* name, const char* text) {
    uint32_t n = text ? static_cast<uint32_t>(std::strlen(text) + 1) : 0;
    return WriteValue(name, REG_EXPAND_SZ, reinterpret_cast<const uint8_t*>(text), n);
}
