// The process exit codes of the system, in one table. Linux keeps only the
// low 8 bits of an exit status, so the full code is logged and every reader
// of a status decodes it back through this table.
#pragma once

#include <cstdint>
#include <span>

enum class ExitCode : int32_t {
    Ok = 0,
    ConsoleCommandFailed = 1,      // a console command failed with error-stop on
    FatalReport = 100002,          // after a fatal report
    MonitorExitRequest = 100003,   // monitor command asked the process to exit
    MaintenanceShutdown = 100008,  // stop after an accepted maintenance request
    ResponderShutdown = 200004,    // node-manager responder ended the process
    NodeManagerPipeLost = -1,      // the node-manager pipe broke
};

struct ExitCodeInfo {
    int32_t code;         // the full code as the system knows it
    const char* name;     // symbolic name, e.g. "NM_EXIT_CODE_REQUEST_SHUTDOWN"
    const char* meaning;  // short description for tools and logs
};

// Every known code, in table order.
std::span<const ExitCodeInfo> ExitCodeTable();

// The 8-bit status a parent observes for a full code (code & 0xff).
int ExitStatusOf(int32_t code);
inline int ExitStatusOf(ExitCode code) {
    return ExitStatusOf(static_cast<int32_t>(code));
}

// Table entry of a full code, or null when the code is not in the table.
const ExitCodeInfo* FindExitCode(int32_t code);

// Table entry whose 8-bit status equals the observed status (0-255), or null.
const ExitCodeInfo* DecodeExitStatus(int status);
