/*
 * Keeps the known exit codes in one constant table and maps in both directions. A full code finds
 * its entry directly, and an observed 8-bit status finds the entry whose low byte matches it.
 */
#include "platform/ExitCodes.h"

namespace {

// The low bytes of these codes are distinct, so an observed status maps back
// to exactly one entry.
constexpr ExitCodeInfo kExitCodes[] = {
    {0, "EXIT_CODE_OK", "normal end"},
    {1, "EXIT_CODE_CONSOLE_ERROR_STOP", "console command failed with error-stop on"},
    {100002, "EXIT_CODE_FATAL_REPORT", "fatal report"},
    {100003, "EXIT_CODE_MONITOR_REQUEST", "monitor requested exit"},
    {100008, "NM_EXIT_CODE_REQUEST_SHUTDOWN", "stopped after maintenance request"},
    {200004, "NM_EXIT_CODE_RESPONDER_SHUTDOWN", "node-manager responder shut-down"},
    {-1, "NM_EXIT_CODE_PIPE_LOST", "node-manager pipe lost"},
};

}  // namespace

std::span<const ExitCodeInfo> ExitCodeTable() {
    return kExitCodes;
}

int ExitStatusOf(int32_t code) {
    // Going through uint32_t keeps negative codes well defined: -1 gives 255, 100002 gives 162 and
    // 200004 gives 68.
    return static_cast<int>(static_cast<uint32_t>(code) & 0xffu);
}

const ExitCodeInfo* FindExitCode(int32_t code) {
    for (const auto& e : kExitCodes) {
        if (e.code == code) return &e;
    }
    return nullptr;
}

const ExitCodeInfo* DecodeExitStatus(int status) {
    // Only 0-255 can equal a low byte, so any other status returns null without scanning.
    if (status < 0 || status > 255) return nullptr;
    for (const auto& e : kExitCodes) {
        if (ExitStatusOf(e.code) == status) return &e;
    }
    return nullptr;
}
