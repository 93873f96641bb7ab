/*
 * Runs a small registry shell over one open key: a current path on a selected system, a listing of
 * its subkeys and values, and commands that set, add, delete, save and restore. Paths resolve
 * against the current path, a canned % prefix or the root. ChangeDirectory, PushDirectory,
 * PopDirectory and SelectSystem move between keys, while OpenRegDir reopens the key and re-reads
 * its counts. ReadListing reads the listing lazily and caches it; changes mark it stale or reopen
 * the key, and HasValue, HasSubkey and ValueTypeOf consult that cache. Output goes through the
 * Printer callback, with protected value names shown as a placeholder.
 */
#include "monitor/regshell/RegistryAccess.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numeric>

#include "platform/LastError.h"

using namespace reg;

namespace {

// Codes and names come from the .def file; the assertion below ties each code to its row.
struct TypeRow {
    int32_t code;
    const char* name;
};
constexpr TypeRow kTypes[] = {
#define REG_VALUE_TYPE(code, name) {code, name},
#include "monitor/regshell/RegistryValueTypes.def"
#undef REG_VALUE_TYPE
};
constexpr bool CodesAreIndices() {
    for (size_t i = 0; i < std::size(kTypes); ++i)
        if (kTypes[i].code != static_cast<int32_t>(i)) return false;
    return true;
}
// A new type in the .def file must take the next code, or the build stops here.
static_assert(CodesAreIndices(), "a type's code is its row in the table");

// Prefixes of the canned roots: %s is the node name, then the process name.
struct CannedRootRow {
    const char* prefix;
    const char* format;
};
// Each format begins with a backslash that ResolvePath drops. Prefixes match case-insensitively at
// the start of a path, and a format with a single %s takes only the node name.
constexpr CannedRootRow kCannedRoots[] = {
    {"%root%", "\\Software\\Quorvex Systems, Inc.\\PYX\\%s"},
    {"%zulroot%", "\\Software\\Quorvex Systems, Inc.\\PYX\\%s"},
    {"%ovl%",
     "\\Software\\Quorvex Systems, Inc.\\PYX\\%s\\ovl\\CurrentVersion\\Library\\Processes\\%s"},
    {"%nm%",
     "\\Software\\Quorvex Systems, Inc.\\PYX\\%s\\NodeManager\\CurrentVersion\\Processes\\%s"},
    {"%qrt%", "\\Software\\Quorvex Systems, Inc.\\PYX\\%s\\QRT\\CurrentVersion\\Clients\\%s"},
    {"%pg%", "\\Software\\Quorvex Systems, Inc.\\PYX\\%s\\PG\\CurrentVersion"},
    {"%vqr%", "\\Software\\Quorvex Systems, Inc.\\PYX\\%s\\PG\\CurrentVersion\\VQRS\\%s"},
};

// Save and restore results that are reported by name.
struct ResultName {
    int32_t code;
    const char* name;
};
// Codes that save and restore errors print by name; any other code prints as a number.
constexpr ResultName kSaveRestoreResults[] = {
    {5, "ERROR_ACCESS_DENIED"},    {80, "ERROR_FILE_EXISTS"}, {161, "ERROR_BAD_PATHNAME"},
    {183, "ERROR_ALREADY_EXISTS"}, {1010, "ERROR_BADKEY"},    {1314, "ERROR_PRIVILEGE_NOT_HELD"},
};

// The shell's handle can read and set values but not create subkeys; RegRestoreKey opens its own
// handle with that extra right.
constexpr REGSAM kShellAccess = KEY_READ | KEY_SET_VALUE;
constexpr const char* kProtectedText = "<protected>";
constexpr const char* kUserDataValue = "OVLUserData";

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Measures with a copy of the argument list, since the first vsnprintf consumes it, then formats
// into a string sized for the text and its terminator. A format error or an empty result gives an
// empty string.
std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string s;
    if (n > 0) {
        s.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(s.data(), s.size(), format, args);
        s.resize(static_cast<size_t>(n));
    }
    va_end(args);
    return s;
}

// The first four bytes as a little-endian number; a shorter value is read
// as far as it goes, never past its end.
uint32_t LittleEndian32(const uint8_t* data, uint32_t size) {
    // Bytes 78 56 34 12 give 0x12345678; a two-byte value 01 02 gives 0x0201.
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4 && i < size; ++i) v |= uint32_t{data[i]} << (8 * i);
    return v;
}

// Reverses the byte order: 0x12345678 becomes 0x78563412.
uint32_t ByteSwap32(uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Case-insensitive compare used for value and subkey names.
bool EqualNoCase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// Lenient: "G1" parses as the byte 0x01.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;  // anything else counts as 0
}

// Unsigned number with automatic base, stopping at the first character that
// does not fit; false when it does not fit 32 bits.
bool ParseDword(const char* text, uint32_t* value) {
    // A leading sign is taken here, and a minus sign wraps the magnitude, so "-1" stores
    // 0xFFFFFFFF.
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    errno = 0;
    char* end = nullptr;
    // strtoull reads a 0x prefix as hex and a leading 0 as octal. Text with no digits gives 0 and
    // still passes, so callers check zero results with IsZeroText.
    unsigned long long v = std::strtoull(p, &end, 0);
    // A second sign, an out-of-range number or a value above 32 bits fails.
    if (*p == '-' || *p == '+' || errno == ERANGE || v > 0xFFFFFFFFull) return false;
    *value =
        negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
    return true;
}

// A zero result counts only for a text of zeros, an optional x or X as its
// second character, ending in a zero.
bool IsZeroText(const char* text) {
    // "0", "000", "0x0" and "0X00" pass; "0x", "x0" and " 0" fail.
    size_t n = std::strlen(text);
    if (n == 0 || text[n - 1] != '0') return false;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '0') continue;
        if (i == 1 && (text[i] == 'x' || text[i] == 'X')) continue;
        return false;
    }
    return true;
}

// An over-long line is cut to one short of the limit and given a newline, so it ends up exactly
// kMaxLineLength long.
std::string CapLine(std::string line) {
    if (line.size() > RegistryAccess::kMaxLineLength) {
        line.resize(RegistryAccess::kMaxLineLength - 1);
        line += '\n';
    }
    return line;
}

}  // namespace

RegistryAccess::RegistryAccess(const char* nodeName, const char* processName, Printer print)
    : m_nodeName(nodeName ? nodeName : ""),
      m_processName(processName ? processName : ""),
      m_print(std::move(print)) {
    for (const CannedRootRow& row : kCannedRoots) {
        // The first %s is the node name, a second one the process name.
        std::string root = row.format;
        const std::string* names[] = {&m_nodeName, &m_processName};
        size_t at = 0;
        // The search resumes after the inserted name, so a name that itself contains %s is not
        // expanded again; a format with fewer %s simply leaves the later names out.
        for (const std::string* n : names) {
            at = root.find("%s", at);
            if (at == std::string::npos) break;
            root.replace(at, 2, *n);
            at += n->size();
        }
        m_cannedRoots.push_back({row.prefix, std::move(root)});
    }
    // Starting buffer sizes; ReadKeyInfo resizes them to the open key's maxima.
    m_subkeyName.resize(32);
    m_className.resize(32);
    m_valueName.resize(32);
    m_valueData.resize(128);
    m_currentPath.reserve(128);
}

// m_bShuttingDown makes PopDirectory drop stack entries without reconnecting or reopening
// anything; a remote root handle is closed, while HKEY_LOCAL_MACHINE itself never is.
RegistryAccess::~RegistryAccess() {
    m_bShuttingDown = true;
    CloseKey();
    if (m_hRootKey != HKEY_LOCAL_MACHINE) RegCloseKey(m_hRootKey);
    m_hRootKey = HKEY_LOCAL_MACHINE;
    while (PopDirectory(false)) {
    }
}

// Without a printer the output is dropped; a null text prints as empty.
void RegistryAccess::Print(const char* text) {
    if (m_print) m_print(text ? text : "");
}

// Output longer than the buffer is cut.
void RegistryAccess::PrintF(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[2048];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    Print(buffer);
}

// Exact, case-sensitive name match; unknown or null names give -1, which SetValueNameEntry
// rejects.
int32_t RegistryAccess::TypeCode(const char* typeName) {
    for (const TypeRow& row : kTypes)
        if (typeName && std::strcmp(typeName, row.name) == 0) return row.code;
    return -1;
}

const char* RegistryAccess::TypeName(int32_t type) {
    for (const TypeRow& row : kTypes)
        if (row.code == type) return row.name;
    return nullptr;
}

// Gives a path relative to the root key, without a leading backslash. A leading backslash means a
// path from the root. A canned prefix is replaced by its root and the rest is kept. Anything else
// is taken relative to m_currentPath, with each leading "..\\" dropping one component: from
// "A\\B\\C", "..\\..\\D" gives "A\\D", and climbing above the root stops at the root.
std::string RegistryAccess::ResolvePath(const char* path) const {
    std::string text = path ? path : "";
    if (!text.empty() && text[0] == '\\') return text.substr(1);
    for (const CannedRoot& canned : m_cannedRoots) {
        size_t n = std::strlen(canned.prefix);
        if (text.size() >= n && strncasecmp(text.c_str(), canned.prefix, n) == 0)
            return canned.root.substr(1) + text.substr(n);
    }
    std::string base = m_currentPath;
    while (text.size() > 2 && text.compare(0, 3, "..\\") == 0) {
        text.erase(0, 3);
        size_t cut = base.rfind('\\');
        base = cut == std::string::npos ? std::string() : base.substr(0, cut);
    }
    if (text.empty()) return base;
    return base.empty() ? text : base + "\\" + text;
}

// Closes only an open key; repeated calls do nothing.
void RegistryAccess::CloseKey() {
    if (m_bKeyOpen) m_key.Close();
    m_bKeyOpen = false;
}

bool RegistryAccess::ChangeDirectory(const char* path) {
    const char* text = path ? path : "";
    // The raw text is compared with the current path, so naming the current path again answers
    // from the open state without reopening.
    if (m_currentPath == text) return m_bKeyOpen;
    std::string resolved = ResolvePath(text);
    CloseKey();
    if (OpenRegDir(resolved.c_str())) {
        m_currentPath = resolved;
        return true;
    }
    // On failure the previous key is reopened and m_currentPath stays as it was.
    OpenRegDir(m_currentPath.c_str());
    return false;
}

// Drops the cached listing, opens path under the selected root with the shell's rights, and reads
// the key's counts and buffer sizes; the entries themselves are read later by ReadListing. Either
// failure is printed with its status, stored as the last error, and leaves the key closed.
bool RegistryAccess::OpenRegDir(const char* path) {
    CloseKey();
    m_subkeyLines.clear();
    m_subkeyNames.clear();
    m_valueLines.clear();
    m_valueNames.clear();
    m_valueTypes.clear();
    if (!m_key.Open(path, kShellAccess, m_hRootKey)) {
        int32_t status = m_key.GetStatus();
        PlatformSetLastError(static_cast<uint32_t>(status));
        PrintF(
            "RegistryAccess::OpenRegDir - RegOpenKey failed for %s\n     (errCode=%d "
            "lastErr=%d).\n",
            path, status, static_cast<int32_t>(PlatformGetLastError()));
        return false;
    }
    m_bKeyOpen = true;
    // The listing is re-read on next use.
    m_bListingStale = true;
    if (int32_t status = ReadKeyInfo()) {
        PlatformSetLastError(static_cast<uint32_t>(status));
        PrintF(
            "RegistryAccess::OpenRegDir - RegQueryInfoKey failed for %s\n     (errCode=%d "
            "lastErr=%d).\n",
            path, status, static_cast<int32_t>(PlatformGetLastError()));
        CloseKey();
        return false;
    }
    return true;
}

// Fills the subkey and value counts and sizes the name and data buffers to the key's maxima plus
// one for a terminator, capped at kMaxNameChars and kMaxDataBytes; the class buffer keeps at least
// 32. When the class name does not fit, the query is retried once with the reported size.
int32_t RegistryAccess::ReadKeyInfo() {
    uint32_t cchClass = static_cast<uint32_t>(m_className.size());
    uint32_t maxSubkey = 0, maxClass = 0, maxValueName = 0, maxValue = 0;
    LSTATUS st = RegQueryInfoKey(m_key.GetKey(), m_className.data(), &cchClass, &m_dwSubkeys,
                                 &maxSubkey, &maxClass, &m_dwValues, &maxValueName, &maxValue);
    if (st == ERROR_MORE_DATA) {
        m_className.resize(std::min(cchClass + 1, kMaxNameChars));
        cchClass = static_cast<uint32_t>(m_className.size());
        st = RegQueryInfoKey(m_key.GetKey(), m_className.data(), &cchClass, &m_dwSubkeys,
                             &maxSubkey, &maxClass, &m_dwValues, &maxValueName, &maxValue);
    }
    if (st != ERROR_SUCCESS) return st;
    m_subkeyName.resize(std::min(maxSubkey + 1, kMaxNameChars));
    m_className.resize(std::min(std::max<uint32_t>(maxClass + 1, 32), kMaxNameChars));
    m_valueName.resize(std::min(maxValueName + 1, kMaxNameChars));
    m_valueData.resize(std::min(maxValue + 1, kMaxDataBytes));
    return ERROR_SUCCESS;
}

// Does nothing unless the key is open and the listing stale. It enumerates by index up to the
// counts taken at open time, so changes that alter the counts need OpenRegDir. Subkeys that fail
// to enumerate are skipped silently; values that fail are reported and left out. Names, lines and
// types sit in parallel vectors, index for index.
void RegistryAccess::ReadListing() {
    if (!m_bListingStale || !m_bKeyOpen) return;
    m_subkeyLines.clear();
    m_subkeyNames.clear();
    m_valueLines.clear();
    m_valueNames.clear();
    m_valueTypes.clear();
    for (uint32_t i = 0; i < m_dwSubkeys; ++i) {
        uint32_t cch = static_cast<uint32_t>(m_subkeyName.size());
        if (RegEnumKeyEx(m_key.GetKey(), i, m_subkeyName.data(), &cch) != ERROR_SUCCESS) continue;
        std::string name(m_subkeyName.data(), cch);
        m_subkeyLines.push_back(CapLine("               <KEY>          : " + name + "\n"));
        m_subkeyNames.push_back(std::move(name));
    }
    for (uint32_t i = 0; i < m_dwValues; ++i) {
        uint32_t cch = static_cast<uint32_t>(m_valueName.size());
        uint32_t cb = static_cast<uint32_t>(m_valueData.size());
        uint32_t type = 0;
        // Cleared so that a failed call which wrote no name prints an empty one.
        m_valueName[0] = '\0';
        LSTATUS st = RegEnumValue(m_key.GetKey(), i, m_valueName.data(), &cch, &type,
                                  m_valueData.data(), &cb);
        if (st != ERROR_SUCCESS) {
            // The name buffer is only whole when the name itself fitted.
            std::string shown(m_valueName.data(), strnlen(m_valueName.data(), m_valueName.size()));
            PrintF(
                "RegistryAccess::GetValuesAndKeys - Failure RegEnumValue Value=%s Index=%d "
                "ValDataLen=%d MaxValDataLen=%d\n",
                shown.c_str(), static_cast<int>(i), static_cast<int>(cb),
                static_cast<int>(m_valueData.size()));
            continue;
        }
        std::string name(m_valueName.data(), cch);
        // Protected values show their type and the placeholder, never their data.
        if (RegistryKey::IsProtectedName(name.c_str())) {
            const char* tn = TypeName(static_cast<int32_t>(type));
            std::string typeText = tn ? tn : Format("UnknownDataType %d", static_cast<int>(type));
            m_valueLines.push_back(
                CapLine(Format("%-30s: %s: %s\n", name.c_str(), typeText.c_str(), kProtectedText)));
        } else {
            m_valueLines.push_back(
                FormatValue(name.c_str(), type, m_valueData.data(), cb, m_bHexDisplay));
        }
        m_valueNames.push_back(std::move(name));
        m_valueTypes.push_back(type);
    }
    m_bListingStale = false;
}

// Builds one display line per value, capped by CapLine; strings wrap every 64 characters and at
// each embedded zero onto continuation lines aligned under the type.
std::string RegistryAccess::FormatValue(const char* name, uint32_t type, const uint8_t* data,
                                        uint32_t size, bool hexadecimal) {
    std::string line;
    const char* tn = TypeName(static_cast<int32_t>(type));
    switch (type) {
        case REG_NONE:
        case REG_RESOURCE_LIST:
        case REG_FULL_RESOURCE_DESCRIPTOR:
        case REG_RESOURCE_REQUIREMENTS_LIST:
            line = Format("%-30s: %s:\n", name, tn);
            break;
        case REG_SZ:
        case REG_EXPAND_SZ:
        case REG_MULTI_SZ: {
            line = Format("%-30s: %s: ", name, tn);
            const std::string continuation = Format("\n%-30s: %s: ", "", tn);
            // The terminating zero is not shown; text stored without one
            // keeps its last character, and an empty value shows nothing.
            uint32_t shown = size;
            // For REG_MULTI_SZ bytes a,0,b,0,0 (size 5), the last zero is dropped, the zero after
            // a starts a continuation line and the zero just before the end adds nothing, giving
            // "a" and then "b".
            if (shown > 0 && data[shown - 1] == 0) --shown;
            uint32_t column = 0;
            // Stops adding once the line reaches the limit; CapLine trims any overshoot.
            for (uint32_t i = 0; i < shown && line.size() < kMaxLineLength; ++i) {
                if (data[i] == 0) {
                    if (i + 1 < shown) {
                        line += continuation;
                        column = 0;
                    }
                    continue;
                }
                if (column == 64) {
                    line += continuation;
                    column = 0;
                }
                line += static_cast<char>(data[i]);
                ++column;
            }
            line += '\n';
            break;
        }
        case REG_BINARY: {
            line = Format("%-30s: REG_BINARY: ", name);
            static const char kHex[] = "0123456789ABCDEF";
            // The +3 leaves room for two more digits and the newline.
            for (uint32_t i = 0; i < size && line.size() + 3 <= kMaxLineLength; ++i) {
                line += kHex[data[i] >> 4];
                line += kHex[data[i] & 0xF];
            }
            line += '\n';
            break;
        }
        case REG_DWORD:
        case REG_DWORD_BIG_ENDIAN:
        // REG_LINK data is also shown as its first four bytes read as a number.
        case REG_LINK: {
            uint32_t v = LittleEndian32(data, size);
            if (type == REG_DWORD_BIG_ENDIAN) v = ByteSwap32(v);
            // Decimal prints signed, so 0xFFFFFFFF shows as -1.
            line = hexadecimal ? Format("%-30s: %s: 0x%x\n", name, tn, v)
                               : Format("%-30s: %s: %d\n", name, tn, static_cast<int32_t>(v));
            break;
        }
        default:
            line = Format("%-30s: UnknownDataType %d:\n", name, static_cast<int>(type));
            break;
    }
    return CapLine(std::move(line));
}

// Subkeys print before values. Each group is sorted by name through a stable index sort, so lines
// stay paired with their names and equal names keep enumeration order; the compare is
// case-sensitive.
void RegistryAccess::Directory() {
    if (!m_bKeyOpen) {
        Print("RegistryAccess::Directory - Handle KeyHandle not opened.\n");
        return;
    }
    ReadListing();
    auto sendSorted = [this](const std::vector<std::string>& names,
                             const std::vector<std::string>& lines) {
        std::vector<size_t> order(names.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return names[a] < names[b]; });
        for (size_t i : order) Print(lines[i].c_str());
    };
    if (m_dwSubkeys > 0) sendSorted(m_subkeyNames, m_subkeyLines);
    if (m_dwValues > 0) sendSorted(m_valueNames, m_valueLines);
}

void RegistryAccess::PrintWorkingDirectory() {
    if (!m_bKeyOpen) {
        Print("RegistryAccess::PrintWorkingDirectory - Handle KeyHandle not opened.\n");
        return;
    }
    if (m_currentPath.empty())
        Print(Format("\\\\%s\\\n", m_systemName.c_str()).c_str());
    else
        Print(Format("\\\\%s\\%s\n", m_systemName.c_str(), m_currentPath.c_str()).c_str());
}

// Saves the current path with a leading backslash, which ResolvePath reads as a path from the
// root, together with the system; a failed change pops that entry straight back.
bool RegistryAccess::PushDirectory(const char* path) {
    m_stack.push_back({"\\" + m_currentPath, m_systemName});
    if (ChangeDirectory(path)) return true;
    PopDirectory(true);
    return false;
}

// The system is restored before the path because SelectSystem clears the path whenever the system
// changes. Returns false only on an empty stack.
bool RegistryAccess::PopDirectory(bool print) {
    if (m_stack.empty()) return false;
    StackEntry top = std::move(m_stack.back());
    m_stack.pop_back();
    if (!m_bShuttingDown) {
        SelectSystem(top.system.c_str());
        ChangeDirectory(top.path.c_str());
        if (print) PrintWorkingDirectory();
    }
    return true;
}

// The same name changes nothing. "." selects the local root; any other name connects to that
// machine's HKEY_LOCAL_MACHINE. When the connection fails, the current system and key stay. An old
// remote handle is closed only after a new connection succeeds.
bool RegistryAccess::SelectSystem(const char* system) {
    const char* name = system ? system : "";
    if (m_systemName == name) return true;
    if (std::strcmp(name, ".") == 0) {
        if (m_hRootKey != HKEY_LOCAL_MACHINE) RegCloseKey(m_hRootKey);
        m_hRootKey = HKEY_LOCAL_MACHINE;
        m_systemName.assign(1, '.');
    } else {
        std::string machine = RegistryKey::MachineName(name);
        HKEY remote = nullptr;
        LSTATUS st = RegConnectRegistry(machine.c_str(), HKEY_LOCAL_MACHINE, &remote);
        if (st != ERROR_SUCCESS) {
            PlatformSetLastError(static_cast<uint32_t>(st));
            PrintF(
                "RegistryAccess::SelectSystem - RegConnectRegistry failed for %s\n     "
                "(lastErr=%d).\n",
                name, static_cast<int32_t>(PlatformGetLastError()));
            return false;
        }
        if (m_hRootKey != HKEY_LOCAL_MACHINE) RegCloseKey(m_hRootKey);
        m_hRootKey = remote;
        m_systemName = name;
    }
    // The old path means nothing on the other system.
    CloseKey();
    m_currentPath.clear();
    // Lands on the root of the newly selected system.
    OpenRegDir("");
    return true;
}

// These consult the cached listing, so callers run ReadListing first; names match ignoring case.
bool RegistryAccess::HasValue(const char* name) const {
    for (const std::string& v : m_valueNames)
        if (EqualNoCase(v, name)) return true;
    return false;
}

bool RegistryAccess::HasSubkey(const char* name) const {
    for (const std::string& k : m_subkeyNames)
        if (EqualNoCase(k, name)) return true;
    return false;
}

int32_t RegistryAccess::ValueTypeOf(const char* name) const {
    for (size_t i = 0; i < m_valueNames.size(); ++i)
        if (EqualNoCase(m_valueNames[i], name)) return static_cast<int32_t>(m_valueTypes[i]);
    return -1;
}

const char* RegistryAccess::ReplyText(const char* name, const char* text) const {
    // A secret typed by the operator is not echoed back (nor logged with it).
    return RegistryKey::IsProtectedName(name) ? kProtectedText : text;
}

// Keeps the value's existing type; the value count does not change, so marking the listing stale
// is enough.
void RegistryAccess::SetValueName(const char* name, const char* data) {
    if (!m_bKeyOpen) {
        Print("RegistryAccess::SetValueName - Handle KeyHandle not opened.\n");
        return;
    }
    ReadListing();
    if (!HasValue(name)) {
        PrintF("RegistryAccess::SetValueName - ValueName %s does not exist.\n", name);
        return;
    }
    if (SetValueNameEntry(name, data, ValueTypeOf(name))) m_bListingStale = true;
}

// An unknown type name gives -1, which SetValueNameEntry rejects. After a successful write the key
// is reopened, because the value count and size maxima have changed.
void RegistryAccess::AddValueName(const char* name, const char* data, const char* typeName) {
    if (!m_bKeyOpen) {
        Print("RegistryAccess::SetValueName - Handle KeyHandle not opened.\n");
        return;
    }
    ReadListing();
    if (HasValue(name)) {
        PrintF("RegistryAccess::AddValueName - ValueName %s already exist.\n", name);
        return;
    }
    if (SetValueNameEntry(name, data, TypeCode(typeName))) OpenRegDir(m_currentPath.c_str());
}

// Converts the text into the bytes of the given type, writes them and prints a reply line. For bad
// input, a type that cannot be set or a failed write, it prints why and returns false.
bool RegistryAccess::SetValueNameEntry(const char* name, const char* data, int32_t type) {
    const char* text = data ? data : "";
    std::vector<uint8_t> bytes;
    std::string reply;
    switch (type) {
        case static_cast<int32_t>(REG_SZ):
        case static_cast<int32_t>(REG_EXPAND_SZ):
        case static_cast<int32_t>(REG_MULTI_SZ): {
            // Strings are stored with their terminating zero.
            bytes.assign(text, text + std::strlen(text) + 1);
            // A list of one string still ends with an empty string.
            if (type == static_cast<int32_t>(REG_MULTI_SZ)) bytes.push_back(0);
            reply = Format("%-30s: %s: %s\n", name, TypeName(type), ReplyText(name, text));
            break;
        }
        case static_cast<int32_t>(REG_BINARY): {
            // Two hex digits make one byte, up to kMaxBinaryBytes bytes; an odd last digit becomes
            // a high nibble, so "ABC" stores AB C0.
            size_t digits = std::min(std::strlen(text), size_t{kMaxBinaryBytes} * 2);
            for (size_t i = 0; i < digits; i += 2) {
                int high = HexDigit(text[i]);
                int low = i + 1 < digits ? HexDigit(text[i + 1]) : 0;
                bytes.push_back(static_cast<uint8_t>(high << 4 | low));
            }
            reply = Format("%-30s: REG_BINARY: %s\n", name, ReplyText(name, text));
            break;
        }
        case static_cast<int32_t>(REG_DWORD):
        case static_cast<int32_t>(REG_DWORD_BIG_ENDIAN): {
            uint32_t value = 0;
            // A zero result must come from real zero text, so "abc", which parses as 0, is
            // rejected.
            if (!ParseDword(text, &value) || (value == 0 && !IsZeroText(text))) {
                PrintF(
                    "RegistryAccess::SetValueNameEntry - Invalid REG_DWORD %s specified for "
                    "ValueName %s.\n",
                    ReplyText(name, text), name);
                return false;
            }
            // Bytes are written low first, so a big-endian value is swapped beforehand: "0x10"
            // stores 10 00 00 00 as REG_DWORD and 00 00 00 10 as REG_DWORD_BIG_ENDIAN.
            if (type == static_cast<int32_t>(REG_DWORD_BIG_ENDIAN)) value = ByteSwap32(value);
            bytes = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                     uint8_t(value >> 24)};
            // The hex part shows the number as written, which for big-endian is the swapped value.
            reply = RegistryKey::IsProtectedName(name)
                        ? Format("%-30s: %s: %s\n", name, TypeName(type), kProtectedText)
                        : Format("%-30s: %s: %s(0x%x)\n", name, TypeName(type), text, value);
            break;
        }
        case static_cast<int32_t>(REG_NONE):
        case static_cast<int32_t>(REG_LINK):
        case static_cast<int32_t>(REG_RESOURCE_LIST):
        case static_cast<int32_t>(REG_FULL_RESOURCE_DESCRIPTOR):
        case static_cast<int32_t>(REG_RESOURCE_REQUIREMENTS_LIST):
            PrintF("RegistryAccess::SetValueNameEntry - Trying to set %s ValueName %s\n",
                   TypeName(type), name);
            return false;
        default:
            PrintF("RegistryAccess::SetValueNameEntry - Trying to set UnknownDataType %d %s\n",
                   static_cast<int>(type), name);
            return false;
    }
    // Written through the key object, so protected names stay protected.
    if (!m_key.SetValue(name, static_cast<uint32_t>(type), bytes.data(),
                        static_cast<uint32_t>(bytes.size()))) {
        PlatformSetLastError(static_cast<uint32_t>(m_key.GetStatus()));
        PrintF("RegistryAccess::SetValueNameEntry - Error %d setting ValueName %s.\n",
               static_cast<int32_t>(PlatformGetLastError()), name);
        return false;
    }
    Print(reply.c_str());
    return true;
}

// The subkey must appear in the cached listing; after deletion the key is reopened to refresh
// counts and listing.
void RegistryAccess::DeleteKeyName(const char* name) {
    if (!m_bKeyOpen) {
        Print("RegistryAccess::DeleteKeyName - Handle KeyHandle not opened.\n");
        return;
    }
    ReadListing();
    if (!HasSubkey(name)) {
        PrintF("RegistryAccess::DeleteKeyName - KeyName %s does not exist.\n", name);
        return;
    }
    LSTATUS st = RegDeleteKey(m_key.GetKey(), name);
    if (st != ERROR_SUCCESS) {
        PlatformSetLastError(static_cast<uint32_t>(st));
        PrintF("RegistryAccess::DeleteKeyName - RegDeleteKey falure for KeyName %s LastError=%d.\n",
               name, static_cast<int32_t>(PlatformGetLastError()));
        return;
    }
    OpenRegDir(m_currentPath.c_str());
}

// The value must appear in the cached listing; after deletion the key is reopened to refresh
// counts and listing.
void RegistryAccess::DeleteValueName(const char* name) {
    if (!m_bKeyOpen) {
        Print("RegistryAccess::DeleteValueName - Handle KeyHandle not opened.\n");
        return;
    }
    ReadListing();
    if (!HasValue(name)) {
        PrintF("RegistryAccess::DeleteValueName - ValueName %s does not exist.\n", name);
        return;
    }
    LSTATUS st = RegDeleteValue(m_key.GetKey(), name);
    if (st != ERROR_SUCCESS) {
        PlatformSetLastError(static_cast<uint32_t>(st));
        PrintF(
            "RegistryAccess::DeleteValueName - RegDeleteValue falure for ValueName %s "
            "LastError=%d.\n",
            name, static_cast<int32_t>(PlatformGetLastError()));
        return;
    }
    OpenRegDir(m_currentPath.c_str());
}

bool RegistryAccess::PrivilegeEnabled(bool save) {
    // The store has no privileges of its own: the store file's and the
    // target file's permissions decide, and refusals come back as results.
    return true;
}

// Codes in kSaveRestoreResults print by name, all others as a number.
void RegistryAccess::ReportSaveRestore(bool save, int32_t status) {
    const char* prefix =
        save ? "RegistryAccess::SaveRegKey - " : "RegistryAccess::RegRestoreKey - ";
    for (const ResultName& r : kSaveRestoreResults) {
        if (r.code == status) {
            PrintF("%s%s.\n", prefix, r.name);
            return;
        }
    }
    PrintF("%sError %d\n", prefix, static_cast<int>(status));
}

// Needs an open key and a non-empty file name.
bool RegistryAccess::SaveRegKey(const char* file) {
    if (!m_bKeyOpen) {
        Print("RegistryAccess::SaveRegKey - Handle KeyHandle not opened.\n");
        return false;
    }
    if (!file || !*file) {
        Print("RegistryAccess::SaveRegKey - Invalid filename.\n");
        return false;
    }
    if (!PrivilegeEnabled(true)) {
        Print("Warning: Unable to enable SE_BACKUP privileges.\n");
        return false;
    }
    LSTATUS st = RegSaveKey(m_key.GetKey(), file);
    if (st != ERROR_SUCCESS) {
        ReportSaveRestore(true, st);
        return false;
    }
    return true;
}

bool RegistryAccess::RegRestoreKey(const char* file) {
    if (!m_bKeyOpen) {
        Print("RegistryAccess::RestoreRegKey - Handle KeyHandle not opened.\n");
        return false;
    }
    if (!file || !*file) {
        Print("RegistryAccess::RestoreRegKey - Invalid filename.\n");
        return false;
    }
    if (!PrivilegeEnabled(false)) {
        Print("Warning: Unable to enable SE_RESTORE privileges.\n");
        return false;
    }
    // The restore privilege stands for the right to create subkeys, which
    // the shell's own handle lacks: restore through a handle that has it.
    RegistryKey target;
    // A failed open reports its own status the same way a failed restore does.
    LSTATUS st = target.Open(m_currentPath.c_str(), kShellAccess | KEY_CREATE_SUB_KEY, m_hRootKey)
                     ? reg::RegRestoreKey(target.GetKey(), file)
                     : target.GetStatus();
    if (st != ERROR_SUCCESS) {
        ReportSaveRestore(false, st);
        return false;
    }
    // The key's content was replaced: the next listing must show it.
    OpenRegDir(m_currentPath.c_str());
    return true;
}

// Lines are formatted when the listing is read, so only a real mode change forces a re-read.
void RegistryAccess::SetDisplayMode(bool hexadecimal) {
    if (m_bHexDisplay != hexadecimal) m_bListingStale = true;
    m_bHexDisplay = hexadecimal;
}

// Sets or clears one bit of the open key's binary OVLUserData value. Bits count from 1, most
// significant first within each byte: bit 1 is mask 0x80 of byte 0, and bit 10 is mask 0x40 of
// byte 1. A missing value starts out empty, while an existing value that is not binary is refused.
// Returns the registry status.
int32_t RegistryAccess::SetUserDataBit(int32_t bit, bool on) {
    if (!m_bKeyOpen) return REGKEY_E_NO_KEY;
    if (bit < 1) return ERROR_INVALID_PARAMETER;
    uint32_t type = REG_BINARY;
    uint32_t size = 0;
    std::vector<uint8_t> data;
    // The first query only gets the size; the data is then read into a buffer of that size.
    LSTATUS st = RegQueryValueEx(m_key.GetKey(), kUserDataValue, &type, nullptr, &size);
    if (st == ERROR_SUCCESS) {
        if (type != REG_BINARY) return ERROR_INVALID_DATATYPE;
        data.resize(size);
        st = RegQueryValueEx(m_key.GetKey(), kUserDataValue, &type, data.data(), &size);
        if (st != ERROR_SUCCESS) return st;
        data.resize(size);
    } else if (st != ERROR_FILE_NOT_FOUND) {
        return st;
    }
    size_t index = static_cast<size_t>(bit - 1) / 8;
    uint8_t mask = static_cast<uint8_t>(0x80u >> ((bit - 1) % 8));
    // Grows with zero bytes when the bit lies past the end.
    if (data.size() <= index) data.resize(index + 1, 0);
    if (on)
        data[index] |= mask;
    else
        data[index] &= static_cast<uint8_t>(~mask);
    while (!data.empty() && data.back() == 0) data.pop_back();
    // Trailing zero bytes have been trimmed, so clearing the last set bit can store a zero-length
    // value.
    st = RegSetValueEx(m_key.GetKey(), kUserDataValue, REG_BINARY, data.data(),
                       static_cast<uint32_t>(data.size()));
    if (st == ERROR_SUCCESS) m_bListingStale = true;
    return st;
}

// Writes a zero-length REG_BINARY under name, creating it when missing. An existing value of
// another type is refused, and any other query error is returned.
int32_t RegistryAccess::EmptyBinaryValue(const char* name) {
    if (!m_bKeyOpen) return REGKEY_E_NO_KEY;
    uint32_t type = 0;
    uint32_t size = 0;
    LSTATUS st = RegQueryValueEx(m_key.GetKey(), name, &type, nullptr, &size);
    if (st == ERROR_SUCCESS && type != REG_BINARY) return ERROR_INVALID_DATATYPE;
    if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return st;
    st = RegSetValueEx(m_key.GetKey(), name, REG_BINARY, nullptr, 0);
    if (st == ERROR_SUCCESS) m_bListingStale = true;
    return st;
}
