// libFuzzer target for the registry shell as the command pipe drives it: an
// input starting with a zero byte is a stored value for the listing's
// formatter (type byte, display byte, data); any other input is a few
// command lines run for a session against a store in a temporary directory.
//
// reg_save and reg_restore are left out: they would write and read whatever
// file the fuzzer names.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "monitor/regshell/RegistryAccess.h"
#include "monitor/regshell/RegistryShellCommands.h"
#include "runtime/Reader.h"

namespace {

char g_sessionTag;
MonitorSession* const kSession = reinterpret_cast<MonitorSession*>(&g_sessionTag);
RegistryAccess* g_shell = nullptr;

RegistryAccess* Lookup(MonitorSession* session) {
    return session == kSession ? g_shell : nullptr;
}

bool Allowed(const std::string& line) {
    return line.rfind("reg_save", 0) != 0 && line.rfind("regsave", 0) != 0 &&
           line.rfind("reg_restore", 0) != 0 && line.rfind("regrestore", 0) != 0 &&
           line.rfind("reg_", 0) == 0;
}

void CheckLine(const std::string& text) {
    if (text.size() > RegistryAccess::kMaxLineLength || text.empty() || text.back() != '\n')
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char dir[] = "/tmp/pyxrsfuzzXXXXXX";
    if (!mkdtemp(dir)) std::abort();
    setenv("PYX_REGISTRY", (std::string(dir) + "/registry.db").c_str(), 1);
    // Registered before the shell exists, so it runs after the shell is gone.
    std::atexit([] { std::filesystem::remove_all(dir); });
    RegistryShellRegisterCommands();
    SetRegistryShellLookup(&Lookup);
    static RegistryAccess shell("node", "proc", [](const char* text) {
        if (!text) std::abort();
    });
    g_shell = &shell;
    reg::HKEY k = nullptr;
    reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, "Software\\Fuzz\\Sub", 0, reg::KEY_ALL_ACCESS, &k,
                        nullptr);
    reg::RegCloseKey(k);
    shell.ChangeDirectory("\\Software\\Fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 3 && data[0] == 0) {
        CheckLine(RegistryAccess::FormatValue("Name", data[1], data + 3,
                                              static_cast<uint32_t>(size - 3), data[2] & 1));
        return 0;
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (int lines = 0; start < text.size() && lines < 8; ++lines) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.find('\0') != std::string::npos || !Allowed(line)) continue;
        Reader reader;
        std::string output;
        reader.ExecuteSessionLine(line.c_str(), kSession, &output);
    }
    // Keep the shell where the next input expects it.
    while (g_shell->StackDepth() > 0) g_shell->PopDirectory(false);
    g_shell->SelectSystem(".");
    g_shell->ChangeDirectory("\\Software\\Fuzz");
    return 0;
}
