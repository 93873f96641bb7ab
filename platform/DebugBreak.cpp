/*
 * Detects a tracer by reading the TracerPid field of /proc/self/status; only a nonzero pid counts
 * as attached, and only then is SIGTRAP raised.
 */
#include "platform/DebugBreak.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool PlatformDebuggerAttached() {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return false;
    char line[256];
    bool attached = false;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            // strtol skips the whitespace after the label, and a pid of 0 means no tracer.
            attached = std::strtol(line + 10, nullptr, 10) != 0;
            break;
        }
    }
    std::fclose(f);
    return attached;
}

void PlatformDebugBreak() {
    if (PlatformDebuggerAttached()) std::raise(SIGTRAP);
}
