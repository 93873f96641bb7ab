// libFuzzer target for the store's text import. One store file per process,
// on a memory file system when there is one. Text that imports must export
// to a text that imports again to the same export: the store tool saves and
// restores subtrees through exactly this round trip.
// Run it with scripts/fuzz.sh (or by hand: platform_regtext_fuzz -close_fd_mask=3 DIR).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Registry.h"

using namespace reg;

namespace {

std::string g_dir;
HKEY g_first = nullptr;
HKEY g_second = nullptr;

void RemoveStore() {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        unlink((g_dir + "/registry.db" + suffix).c_str());
    rmdir(g_dir.c_str());
}

HKEY CreateKey(const char* path) {
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key, nullptr) != ERROR_SUCCESS)
        std::abort();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/dev/shm/pyx-regfuzz-XXXXXX";
    char fallback[] = "/tmp/pyx-regfuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) dir = mkdtemp(fallback);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_dir = dir;
    setenv("PYX_REGISTRY", (g_dir + "/registry.db").c_str(), 1);
    std::atexit(RemoveStore);
    g_first = CreateKey("SOFTWARE\\FuzzImport");
    g_second = CreateKey("SOFTWARE\\FuzzReimport");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    // Replace keeps the store from growing over the run; a merge over
    // whatever the last input left is a path too.
    const bool replace = size == 0 || (data[0] & 1) == 0;
    LSTATUS st = RegImportText(g_first, text, replace, &error);
    if (st == ERROR_BADDB) {
        if (error.rfind("line ", 0) != 0) std::abort();  // a refusal names its line
        return 0;
    }
    if (st != ERROR_SUCCESS) std::abort();

    std::string first, second;
    if (RegExportText(g_first, first) != ERROR_SUCCESS) std::abort();
    // Merges pile up; start over once the subtree is no longer small.
    if (first.size() > 65536 && RegDeleteTree(g_first, nullptr) != ERROR_SUCCESS) std::abort();
    error.clear();
    if (RegImportText(g_second, first, true, &error) != ERROR_SUCCESS) {
        std::fprintf(stderr, "own export refused (%s):\n%s\n", error.c_str(), first.c_str());
        std::abort();
    }
    if (RegExportText(g_second, second) != ERROR_SUCCESS) std::abort();
    if (first != second) {
        std::fprintf(stderr, "round trip differs:\n%s\n---\n%s\n", first.c_str(), second.c_str());
        std::abort();
    }
    return 0;
}
