// Logging as a dialer process runs it: a store and a root folder in /tmp
// (removed again at exit), trace lines to a log file through the write
// thread, nothing shown on screen. Without it every trace line is written
// to the terminal by the thread that issues it, which no process does.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "logging/OVL.h"
#include "logging/OVLConfig.h"
#include "logging/OVLInit.h"
#include "logging/OVLWriteThread.h"
#include "runtime_base/RegistryKey.h"

namespace bench {

// One start-up per process; true while the write thread runs.
inline bool StartProcessLogging() {
    static std::string dir;
    static bool started = [] {
        char tmpl[] = "/tmp/pyxlogbenchXXXXXX";
        if (!::mkdtemp(tmpl)) return false;
        dir = tmpl;
        std::atexit([] {
            OVLStopWriteThread();
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        ::mkdir((dir + "/logs").c_str(), 0750);
        ::setenv("PYX_REGISTRY", (dir + "/registry.db").c_str(), 1);
        ::setenv("PYX_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        RegistryKey key;
        key.Create(
            "SOFTWARE\\Quorvex Systems, "
            "Inc.\\PYX\\bench\\Dialer\\OVL\\CurrentVersion\\Library\\Processes\\dialer",
            reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE);
        key.SetSZ("OVLLogFileLocation", "logs");
        key.SetDWORD("OVLDisplayToScreen", uint32_t{0});
        key.SetDWORD("OVLLogFileMax", uint32_t{10000000});
        key.SetDWORD("OVLAllLogFilesMax", uint32_t{60000000});
        OVLSetEventLogSocket(dir + "/no-syslog");
        OVLInitialize("PYX\\bench\\Dialer", dir.c_str(), "dialer", 1, 'A', 1);
        return OVLWriteThreadRunning();
    }();
    return started;
}

}  // namespace bench
