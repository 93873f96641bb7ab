/*
 * Maps Windows-style object names to paths under the runtime directory, with one subdirectory per
 * kind, or to a shared-memory name. MapObjectName holds the single naming rule. The path helpers
 * only work out how many bytes the last component may take so that the whole path fits its limit.
 * RuntimeDir reads the environment on each call, so every derived path follows the variable's
 * current value.
 */
#include "platform/RuntimeDir.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

// Hashes the full name byte by byte, xor then multiply, before any prefix is stripped, so
// "Global\x" and "Local\x" give different suffixes when cut.
uint32_t Fnv1a(std::string_view s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;  // keep the terminating zero

std::string ObjectPath(const char* kind, std::string_view windowsName, size_t maxPath) {
    std::string dir = RuntimeDir() + "/" + kind + "/";
    // room is what maxPath leaves after the directory, with a floor of 16 and a cap of 255, and is
    // handed to MapObjectName as the name's byte limit.
    size_t room = maxPath > dir.size() + 16 ? maxPath - dir.size() : 16;
    if (room > 255) room = 255;  // NAME_MAX of one path component
    return dir + MapObjectName(windowsName, room);
}

}  // namespace

std::string RuntimeDir() {
    const char* dir = std::getenv("PYX_RUNTIME_DIR");
    if (dir == nullptr || *dir == '\0') return "/run/pyx";
    // Trailing slashes are dropped so callers can append "/kind"; a lone "/" is kept as it is.
    std::string s(dir);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string MapObjectName(std::string_view windowsName, size_t maxLength) {
    std::string_view rest = windowsName;
    for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
        if (rest.substr(0, prefix.size()) == prefix) {
            rest.remove_prefix(prefix.size());
            break;
        }
    }
    std::string name;
    name.reserve(rest.size());
    // Leftover separators become '_' so the name stays a single path component.
    for (char c : rest) name.push_back(c == '\\' || c == '/' ? '_' : c);
    if (name.size() <= maxLength) return name;
    char suffix[16];
    // A cut name keeps its first maxLength-9 bytes and adds '~' plus eight hex digits, for exactly
    // maxLength bytes. Example: maxLength 20 and a 30-byte name give 11 bytes plus the suffix. At
    // maxLength 9 or less only the 9-byte suffix remains.
    std::snprintf(suffix, sizeof suffix, "~%08x", Fnv1a(windowsName));
    size_t keep = maxLength > 9 ? maxLength - 9 : 0;
    return name.substr(0, keep) + suffix;
}

std::string PipePath(std::string_view windowsName) { return ObjectPath("pipe", windowsName, kMaxSocketPath); }

std::string EventPath(std::string_view windowsName) { return ObjectPath("event", windowsName, 4095); }

std::string LockPath(std::string_view windowsName) { return ObjectPath("lock", windowsName, 4095); }

// 250 leaves room for the "/pyx." prefix within a 255-byte name.
std::string ShmName(std::string_view windowsName) { return "/pyx." + MapObjectName(windowsName, 250); }

// Creates parents first by recursing on the text before the last '/'. Returns false when the path
// exists but is not a directory. EEXIST from mkdir also counts as success, which covers a
// directory made between the stat and the mkdir.
bool EnsureDirectory(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !EnsureDirectory(path.substr(0, slash), mode)) return false;
    if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return true;
    return false;
}
