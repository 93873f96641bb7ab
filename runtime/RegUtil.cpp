/*
 * Wraps registry value reads and writes so that each getter and setter returns true or false, and
 * on failure records either the registry status or an invalid-data code through
 * PlatformSetLastError. Variable-length reads go through ReadAny, which queries the size first,
 * then reads into malloc memory that the caller releases with free. The typed getters check the
 * value type on top of that, and the string getters expand %NAME% references in REG_EXPAND_SZ
 * values with this module's own expander. DWORD values are read and written as four little-endian
 * bytes. Key open, create and close return their status directly and leave the last error alone.
 */
#include "runtime/RegUtil.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/LastError.h"

using namespace reg;

namespace {

// Reported when a value exists but its type, size or range is not what the getter needs, as
// distinct from a status passed on from the registry.
constexpr uint32_t kErrInvalidData = 13;

// Returns false so callers can write return Failed(code), or st == ERROR_SUCCESS || Failed(st),
// and get the right result.
bool Failed(uint32_t code) {
    PlatformSetLastError(code);
    return false;
}

// Reads a value into fresh malloc memory followed by two zero bytes.
bool ReadAny(HKEY key, const char* name, uint8_t** data, uint32_t* size, uint32_t* type) {
    uint32_t t = 0, need = 0;
    LSTATUS st = RegQueryValueEx(key, name, &t, nullptr, &need);
    if (st != ERROR_SUCCESS) return Failed(static_cast<uint32_t>(st));
    // Two extra zero bytes end the data both as one string and as a string list, even when the
    // stored value has no terminators of its own.
    auto* p = static_cast<uint8_t*>(std::malloc(need + 2));
    if (!p) return Failed(static_cast<uint32_t>(ERROR_OUTOFMEMORY));
    uint32_t got = need;
    st = RegQueryValueEx(key, name, &t, p, &got);
    if (st != ERROR_SUCCESS) {
        std::free(p);
        return Failed(static_cast<uint32_t>(st));
    }
    // got is the size the second query reported, so the terminators follow the data actually read.
    p[got] = 0;
    p[got + 1] = 0;
    *data = p;
    *size = got;
    *type = t;
    return true;
}

bool ReadDword(HKEY key, const char* name, uint32_t* value) {
    // A value longer than four bytes comes back as ERROR_MORE_DATA and is reported as invalid
    // data.
    uint32_t t = 0, size = 4;
    uint8_t b[4];
    LSTATUS st = RegQueryValueEx(key, name, &t, b, &size);
    if (st == ERROR_MORE_DATA) return Failed(kErrInvalidData);
    if (st != ERROR_SUCCESS) return Failed(static_cast<uint32_t>(st));
    // Only a four-byte REG_DWORD passes. Bytes 78 56 34 12 give 0x12345678; b[3] is widened before
    // the shift so a high byte of 0x80 or more does not overflow int.
    if (t != REG_DWORD || size != 4) return Failed(kErrInvalidData);
    *value = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    return true;
}

bool Write(HKEY key, const char* name, uint32_t type, const void* data, uint32_t size) {
    LSTATUS st = RegSetValueEx(key, name, type, static_cast<const uint8_t*>(data), size);
    return st == ERROR_SUCCESS || Failed(static_cast<uint32_t>(st));
}

}  // namespace

// Null text counts as empty. An unset name or "%%" copies the first '%' and rescans from the next
// character: with A unset, "%A%B%" checks B next. Returns null when allocation fails.
char* RegUtilExpandEnvironment(const char* text) {
    std::string out;
    const char* p = text ? text : "";
    while (*p) {
        const char* end = *p == '%' ? std::strchr(p + 1, '%') : nullptr;
        if (end && end > p + 1) {
            std::string var(p + 1, end);
            if (const char* v = std::getenv(var.c_str())) {
                out += v;
                p = end + 1;
                continue;
            }
        }
        out.push_back(*p++);
    }
    char* r = static_cast<char*>(std::malloc(out.size() + 1));
    if (r) std::memcpy(r, out.c_str(), out.size() + 1);
    return r;
}

bool RegUtilGetDword(HKEY key, const char* name, uint32_t* value) { return ReadDword(key, name, value); }

// The bits are reinterpreted, so 0xFFFFFFFF gives -1.
bool RegUtilGetInt(HKEY key, const char* name, int32_t* value) {
    uint32_t v;
    if (!ReadDword(key, name, &v)) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

bool RegUtilGetWord(HKEY key, const char* name, uint16_t* value) {
    uint32_t v;
    if (!ReadDword(key, name, &v)) return false;
    // Out-of-range values such as 0x10000 are refused rather than truncated.
    if (v > 0xFFFF) return Failed(kErrInvalidData);
    *value = static_cast<uint16_t>(v);
    return true;
}

bool RegUtilGetByte(HKEY key, const char* name, uint8_t* value) {
    uint32_t v;
    if (!ReadDword(key, name, &v)) return false;
    if (v > 0xFF) return Failed(kErrInvalidData);
    *value = static_cast<uint8_t>(v);
    return true;
}

namespace {

// ReadAny for a value that must have one type; a value of another type is
// refused as invalid data.
bool ReadTyped(HKEY key, const char* name, uint32_t type, uint8_t** data, uint32_t* size) {
    uint32_t t;
    if (!ReadAny(key, name, data, size, &t)) return false;
    if (t != type) {
        // On a type mismatch the caller gets no buffer to free.
        std::free(*data);
        *data = nullptr;
        return Failed(kErrInvalidData);
    }
    return true;
}

}  // namespace

bool RegUtilGetBinary(HKEY key, const char* name, uint8_t** data, uint32_t* size) {
    return ReadTyped(key, name, REG_BINARY, data, size);
}

bool RegUtilGetBinaryExact(HKEY key, const char* name, void* buffer, uint32_t size) {
    uint32_t t = 0, need = 0;
    LSTATUS st = RegQueryValueEx(key, name, &t, nullptr, &need);
    if (st != ERROR_SUCCESS) return Failed(static_cast<uint32_t>(st));
    // The size is checked before reading, so the caller's buffer never receives more than size
    // bytes.
    if (t != REG_BINARY || need != size) return Failed(kErrInvalidData);
    uint32_t got = size;
    st = RegQueryValueEx(key, name, &t, static_cast<uint8_t*>(buffer), &got);
    if (st != ERROR_SUCCESS) return Failed(static_cast<uint32_t>(st));
    // got is checked again because the value can change between the two queries.
    return got == size || Failed(kErrInvalidData);
}

bool RegUtilGetValue(HKEY key, const char* name, uint8_t** data, uint32_t* size, uint32_t* type) {
    return ReadAny(key, name, data, size, type);
}

bool RegUtilGetValueExpanded(HKEY key, const char* name, uint8_t** data, uint32_t* size, uint32_t* type) {
    uint8_t* p;
    uint32_t n, t;
    if (!ReadAny(key, name, &p, &n, &t)) return false;
    if (t == REG_EXPAND_SZ) {
        char* x = RegUtilExpandEnvironment(reinterpret_cast<const char*>(p));
        std::free(p);
        if (!x) return Failed(static_cast<uint32_t>(ERROR_OUTOFMEMORY));
        p = reinterpret_cast<uint8_t*>(x);
        // The size now counts the expanded text and its terminator; for other types it excludes
        // the two appended zero bytes.
        n = static_cast<uint32_t>(std::strlen(x) + 1);
    }
    *data = p;
    *size = n;
    *type = t;
    return true;
}

bool RegUtilGetSz(HKEY key, const char* name, char** text) {
    uint8_t* p;
    uint32_t n;
    if (!ReadTyped(key, name, REG_SZ, &p, &n)) return false;
    *text = reinterpret_cast<char*>(p);
    return true;
}

bool RegUtilGetString(HKEY key, const char* name, char** text) {
    uint8_t* p;
    uint32_t n, t;
    if (!ReadAny(key, name, &p, &n, &t)) return false;
    if (t == REG_EXPAND_SZ) {
        char* x = RegUtilExpandEnvironment(reinterpret_cast<const char*>(p));
        std::free(p);
        if (!x) return Failed(static_cast<uint32_t>(ERROR_OUTOFMEMORY));
        *text = x;
        return true;
    }
    // Types other than REG_SZ and REG_EXPAND_SZ are freed and refused.
    if (t != REG_SZ) {
        std::free(p);
        return Failed(kErrInvalidData);
    }
    *text = reinterpret_cast<char*>(p);
    return true;
}

bool RegUtilGetMultiSz(HKEY key, const char* name, char** list, uint32_t* size) {
    uint8_t* p;
    uint32_t n;
    if (!ReadTyped(key, name, REG_MULTI_SZ, &p, &n)) return false;
    *list = reinterpret_cast<char*>(p);
    // The size is optional and excludes the two appended zero bytes.
    if (size) *size = n;
    return true;
}

bool RegUtilSetDword(HKEY key, const char* name, uint32_t value) {
    // The byte order matches what ReadDword assembles.
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return Write(key, name, REG_DWORD, b, 4);
}

bool RegUtilSetBinary(HKEY key, const char* name, const void* data, uint32_t size) {
    return Write(key, name, REG_BINARY, data, size);
}

bool RegUtilSetSz(HKEY key, const char* name, const char* text) {
    // Null text is stored as an empty string, and the length includes the terminator.
    if (!text) text = "";
    return Write(key, name, REG_SZ, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

bool RegUtilSetMultiSz(HKEY key, const char* name, const char* list, uint32_t size) {
    return Write(key, name, REG_MULTI_SZ, list, size);
}

LSTATUS RegUtilOpenKey(HKEY root, const char* path, REGSAM access, HKEY* result) {
    return RegOpenKeyEx(root, path, 0, access, result);
}

LSTATUS RegUtilCreateKey(HKEY root, const char* path, REGSAM access, HKEY* result) {
    return RegCreateKeyEx(root, path, 0, access, result, nullptr);
}

LSTATUS RegUtilCloseKey(HKEY key) { return RegCloseKey(key); }
