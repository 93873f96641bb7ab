// regtool: reads and writes the configuration store from the command line.
//
//   regtool [--store FILE] get    KEY [NAME]
//   regtool [--store FILE] set    KEY NAME TYPE VALUE...
//   regtool [--store FILE] delete KEY [NAME]
//   regtool [--store FILE] import FILE [KEY]
//   regtool [--store FILE] export FILE [KEY]
//
// KEY uses '\' separators below HKEY_LOCAL_MACHINE (an "HKLM\" or
// "HKEY_LOCAL_MACHINE\" prefix is accepted). TYPE is dword, qword, sz,
// expand, multi (one VALUE per item) or binary (hex bytes, "01,02" or
// "0102"). Numbers are decimal or 0x-prefixed hex. FILE "-" is standard
// input or output. Login values ("SQLLogin") are stored protected and shown
// only as their protected bytes. Exit status: 0 done, 1 failed, 2 usage.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "runtime_base/RegistryKey.h"

using namespace reg;

namespace {

// Prints the command forms to standard error and returns 2, the usage exit status, so callers can
// return its result directly.
int Usage() {
    std::fprintf(stderr,
                 "usage: regtool [--store FILE] get KEY [NAME]\n"
                 "       regtool [--store FILE] set KEY NAME dword|qword|sz|expand|multi|binary VALUE...\n"
                 "       regtool [--store FILE] delete KEY [NAME]\n"
                 "       regtool [--store FILE] import FILE [KEY]\n"
                 "       regtool [--store FILE] export FILE [KEY]\n");
    return 2;
}

// Reports a failed step with a short word for the known status codes and the raw code in brackets,
// then returns 1 so every failure path can end with "return Fail(...)".
int Fail(const std::string& what, LSTATUS st) {
    std::fprintf(stderr, "regtool: %s: %s (%d)\n", what.c_str(),
                 st == ERROR_FILE_NOT_FOUND   ? "not found"
                 : st == ERROR_ACCESS_DENIED  ? "access denied"
                 : st == ERROR_BADDB          ? "bad data"
                 : st == ERROR_BUSY           ? "store busy"
                 : st == ERROR_MORE_DATA      ? "too large"
                 : st == ERROR_INVALID_PARAMETER ? "invalid argument"
                                              : "failed",
                 static_cast<int>(st));
    return 1;
}

// Strips a leading root name, case-insensitively, only when it is the whole key or is followed by
// '\'. For example "hklm\Software\X" becomes "Software\X", "HKLM" alone becomes the empty root
// path, and "HKLMX\Y" is left as it is.
std::string KeyPath(std::string k) {
    for (const char* prefix : {"HKEY_LOCAL_MACHINE", "HKLM"}) {
        size_t n = std::strlen(prefix);
        if (k.size() >= n && strncasecmp(k.c_str(), prefix, n) == 0 && (k.size() == n || k[n] == '\\')) {
            k.erase(0, k.size() == n ? n : n + 1);
            break;
        }
    }
    return k;
}

// Accepts decimal or 0x hex (base 0 also reads a leading 0 as octal) up to max. A negative value
// is allowed only when asked for and is stored as its two's-complement bits masked to max: for a
// dword, "-1" gives 0xFFFFFFFF and the lowest allowed value is -2147483648.
bool ParseNumber(const std::string& s, uint64_t max, bool allowNegative, uint64_t& out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    if (s[0] == '-') {
        if (!allowNegative) return false;
        long long v = std::strtoll(s.c_str(), &end, 0);
        if (errno || *end || v < -static_cast<long long>(max / 2 + 1)) return false;
        out = static_cast<uint64_t>(v) & max;
        return true;
    }
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno || *end || v > max) return false;
    out = v;
    return true;
}

// Separators ',', ' ' and ':' are dropped first, so "01,02" and "0102" both give the bytes 0x01
// 0x02. An odd number of digits or a non-hex pair fails, but bytes already appended stay in out.
bool ParseHex(const std::string& s, std::vector<uint8_t>& out) {
    std::string digits;
    for (char c : s)
        if (c != ',' && c != ' ' && c != ':') digits.push_back(c);
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char pair[3] = {digits[i], digits[i + 1], 0};
        char* end;
        long v = std::strtol(pair, &end, 16);
        if (*end) return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Stored numbers are little-endian: dword bytes 01 02 00 00 print as 513. A data size that does
// not match its type, or a string lacking its final NUL, falls through to the hex dump.
void PrintValue(uint32_t type, const std::vector<uint8_t>& d) {
    if (type == REG_DWORD && d.size() == 4) {
        std::printf("%u\n", d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24);
    } else if (type == REG_QWORD && d.size() == 8) {
        unsigned long long v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | d[i];
        std::printf("%llu\n", v);
    } else if ((type == REG_SZ || type == REG_EXPAND_SZ) && !d.empty() && d.back() == 0) {
        std::printf("%s\n", reinterpret_cast<const char*>(d.data()));
    } else if (type == REG_MULTI_SZ) {
        size_t i = 0;
        while (i < d.size() && d[i]) {
            std::string item;
            while (i < d.size() && d[i]) item.push_back(static_cast<char>(d[i++]));
            std::printf("%s\n", item.c_str());
            ++i;
        }
    } else {
        for (size_t i = 0; i < d.size(); ++i) std::printf(i ? " %02x" : "%02x", d[i]);
        std::printf("\n");
    }
}

// With a name, prints one value; without one, prints the key and everything below it in the text
// form used by import and export.
int Get(const std::string& key, const char* name) {
    HKEY h;
    LSTATUS st = RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h);
    if (st) return Fail(key, st);
    int rc = 0;
    if (name) {
        uint32_t type = 0, size = 0;
        // The first query only learns the size; the second fills a buffer of that size, and the
        // size it returns trims the buffer.
        st = RegQueryValueEx(h, name, &type, nullptr, &size);
        std::vector<uint8_t> d(size);
        if (!st) st = RegQueryValueEx(h, name, &type, d.data(), &size);
        if (st) {
            rc = Fail(key + "\\" + name, st);
        } else {
            d.resize(size);
            PrintValue(type, d);
        }
    } else {
        // The whole key (and below) in the import/export form.
        std::string text;
        st = RegExportText(h, text);
        if (st) rc = Fail(key, st);
        else std::fputs(text.c_str(), stdout);
    }
    RegCloseKey(h);
    return rc;
}

int Set(const std::string& key, const std::string& name, const std::string& type,
        const std::vector<std::string>& values) {
    // The key is created, along with any missing parents, before the type and values are checked.
    RegistryKey k;
    if (!k.Create(key.c_str(), KEY_ALL_ACCESS, HKEY_LOCAL_MACHINE)) return Fail(key, k.GetStatus());
    // Only "multi" takes more than one VALUE; any other type with extra values is a usage error.
    if (values.empty() || (type != "multi" && values.size() != 1)) return Usage();
    const std::string& v = values[0];
    bool ok;
    uint64_t n = 0;
    if (type == "dword") {
        if (!ParseNumber(v, 0xFFFFFFFFull, true, n)) return Fail("not a 32-bit number: " + v, ERROR_INVALID_PARAMETER);
        ok = k.SetDWORD(name.c_str(), static_cast<uint32_t>(n));
    } else if (type == "qword") {
        // Qwords are written as eight little-endian bytes through the raw call rather than a
        // setter.
        if (!ParseNumber(v, ~0ull, true, n)) return Fail("not a 64-bit number: " + v, ERROR_INVALID_PARAMETER);
        uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
        LSTATUS st = RegSetValueEx(k.GetKey(), name.c_str(), REG_QWORD, b, 8);
        return st ? Fail(name, st) : 0;
    } else if (type == "sz") {
        ok = k.SetSZ(name.c_str(), v.c_str());
    } else if (type == "expand") {
        ok = k.SetExpandSZ(name.c_str(), v.c_str());
    } else if (type == "binary") {
        std::vector<uint8_t> b;
        if (!ParseHex(v, b)) return Fail("not hex bytes: " + v, ERROR_INVALID_PARAMETER);
        ok = k.SetBinary(name.c_str(), b.data(), static_cast<uint32_t>(b.size()));
    } else if (type == "multi") {
        // Each item is followed by a NUL and the list by one more; an empty item would read as the
        // end of the list, so it is refused.
        std::vector<uint8_t> b;
        for (const auto& item : values) {
            if (item.empty()) return Fail("empty list item", ERROR_INVALID_PARAMETER);
            b.insert(b.end(), item.begin(), item.end());
            b.push_back(0);
        }
        b.push_back(0);
        LSTATUS st = RegSetValueEx(k.GetKey(), name.c_str(), REG_MULTI_SZ, b.data(), static_cast<uint32_t>(b.size()));
        return st ? Fail(name, st) : 0;
    } else {
        return Usage();
    }
    // Reached only by the setter branches; qword, multi and the errors above have already
    // returned.
    return ok ? 0 : Fail(key + "\\" + name, k.GetStatus());
}

// With a name, only that value goes; without one, the key and its whole subtree are removed.
int Delete(const std::string& key, const char* name) {
    if (name) {
        HKEY h;
        LSTATUS st = RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &h);
        if (st) return Fail(key, st);
        st = RegDeleteValue(h, name);
        RegCloseKey(h);
        return st ? Fail(key + "\\" + name, st) : 0;
    }
    // An empty key is the root, so deleting the tree there would empty the store.
    if (key.empty()) return Fail("refusing to delete the whole store", ERROR_ACCESS_DENIED);
    LSTATUS st = RegDeleteTree(HKEY_LOCAL_MACHINE, key.c_str());
    return st ? Fail(key, st) : 0;
}

// Login values must never stand in the store in clear: those an imported
// file gave as plain data are stored protected. Data that already carries
// the protected form's header is left as it is.
void ProtectClearLogins(const std::string& path) {
    HKEY h;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &h)) return;
    std::vector<std::string> subkeys;
    char name[16384];
    for (uint32_t i = 0;; ++i) {
        uint32_t cch = sizeof name, type = 0;
        // Values are enumerated by index until the call fails; only names the key class marks as
        // protected are looked at.
        if (RegEnumValue(h, i, name, &cch, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (!RegistryKey::IsProtectedName(name)) continue;
        uint32_t size = 0;
        RegQueryValueEx(h, name, nullptr, nullptr, &size);
        std::vector<uint8_t> d(size);
        if (RegQueryValueEx(h, name, &type, d.data(), &size) != ERROR_SUCCESS || size == 0) continue;
        d.resize(size);
        // Data starting with these five header bytes is taken as already protected and is not
        // written again.
        if (d.size() >= 5 && std::memcmp(d.data(), "PXPD\x01", 5) == 0) continue;
        RegistryKey k;
        if (!k.Open(path.c_str(), KEY_ALL_ACCESS, HKEY_LOCAL_MACHINE)) continue;
        // The added NUL lets the string setters read the data as text; the binary setter gets the
        // original size, without it.
        d.push_back(0);
        bool ok = type == REG_SZ          ? k.SetSZ(name, reinterpret_cast<const char*>(d.data()))
                  : type == REG_EXPAND_SZ ? k.SetExpandSZ(name, reinterpret_cast<const char*>(d.data()))
                                          : k.SetBinary(name, d.data(), size);
        if (!ok) Fail("could not protect " + path + "\\" + name, k.GetStatus());
    }
    // Subkey names are collected first and the handle is closed before recursing, so each level
    // holds only its own handle.
    for (uint32_t i = 0;; ++i) {
        uint32_t cch = 256;
        if (RegEnumKeyEx(h, i, name, &cch) != ERROR_SUCCESS) break;
        subkeys.emplace_back(name, cch);
    }
    RegCloseKey(h);
    // Child paths are joined with '\', except below the root, where the child name is the whole
    // path.
    for (const auto& sub : subkeys) ProtectClearLogins(path.empty() ? sub : path + "\\" + sub);
}

// Reads the whole file, or standard input for "-", into memory before touching the store.
int Import(const std::string& file, const std::string& key) {
    std::string text;
    if (file == "-") {
        std::ostringstream buf;
        buf << std::cin.rdbuf();
        text = buf.str();
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) return Fail(file, ERROR_FILE_NOT_FOUND);
        std::ostringstream buf;
        buf << in.rdbuf();
        text = buf.str();
    }
    HKEY h;
    // The target key is created if needed, so an import can bring in a new subtree.
    LSTATUS st = RegCreateKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &h, nullptr);
    if (st) return Fail(key, st);
    std::string error;
    st = RegImportText(h, text, false, &error);
    RegCloseKey(h);
    // The importer's own error text is shown only for malformed input; other failures give just
    // the file name and status.
    if (st == ERROR_BADDB && !error.empty()) return Fail(file + ": " + error, st);
    if (st) return Fail(file, st);
    // Login values are protected only after an import has succeeded, and the walk starts at the
    // key that was imported into.
    ProtectClearLogins(key);
    return 0;
}

// Exports the key and its subtree as text, to standard output for "-".
int Export(const std::string& file, const std::string& key) {
    HKEY h;
    LSTATUS st = RegOpenKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h);
    if (st) return Fail(key, st);
    std::string text;
    st = RegExportText(h, text);
    RegCloseKey(h);
    if (st) return Fail(key, st);
    if (file == "-") {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    // Writing to a temporary file and renaming it over the target means a failed write leaves any
    // earlier export file as it was.
    std::string tmp = file + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        // Leaving this scope closes the stream before the rename.
        if (!out.flush()) return Fail(file, ERROR_ACCESS_DENIED);
    }
    if (std::rename(tmp.c_str(), file.c_str()) != 0) return Fail(file, ERROR_ACCESS_DENIED);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // --store is recognised only as the first two arguments; it sets the store file through the
    // environment before any registry call is made.
    if (args.size() >= 2 && args[0] == "--store") {
        setenv("PYX_REGISTRY", args[1].c_str(), 1);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return Usage();
    const std::string cmd = args[0];
    // Yields nullptr for a missing optional argument, which Get and Delete read as "the whole
    // key".
    auto arg = [&](size_t i) -> const char* { return i < args.size() ? args[i].c_str() : nullptr; };
    if (cmd == "get" && (args.size() == 2 || args.size() == 3)) return Get(KeyPath(args[1]), arg(2));
    if (cmd == "set" && args.size() >= 5)
        return Set(KeyPath(args[1]), args[2], args[3], std::vector<std::string>(args.begin() + 4, args.end()));
    if (cmd == "delete" && (args.size() == 2 || args.size() == 3)) return Delete(KeyPath(args[1]), arg(2));
    if (cmd == "import" && (args.size() == 2 || args.size() == 3))
        return Import(args[1], args.size() == 3 ? KeyPath(args[2]) : std::string());
    if (cmd == "export" && (args.size() == 2 || args.size() == 3))
        return Export(args[1], args.size() == 3 ? KeyPath(args[2]) : std::string());
    // Any unknown command or wrong argument count ends here with the usage message.
    return Usage();
}
