/*
 * Gives each monitor session its own RegistryAccess, whose output is printed back to that session.
 * Installing registers the shell commands, lets them find a session's shell through
 * FindSessionShell, and sets the factory that the server calls once for each new connection. The
 * session then owns the shell as its attachment.
 */
#include "monitor/MonitorRegistryShell.h"

#include <memory>

#include "monitor/MonitorServer.h"
#include "monitor/regshell/RegistryAccess.h"
#include "monitor/regshell/RegistryShellCommands.h"

namespace {

// The shell lives as long as its session and answers only to it.
struct SessionShell final : MonitorSessionAttachment {
    SessionShell(MonitorSession& session, const std::string& node, const std::string& process)
        : shell(node.c_str(), process.c_str(),
                [&session](const char* text) { MonitorSessionPrint(&session, text, false); }) {}
    RegistryAccess shell;
};

RegistryAccess* FindSessionShell(MonitorSession* session) {
    if (session == nullptr) return nullptr;
    // Null when the session has no attachment or its attachment is not a SessionShell.
    auto* attached = dynamic_cast<SessionShell*>(session->RegistryShell());
    return attached != nullptr ? &attached->shell : nullptr;
}

}  // namespace

void MonitorInstallRegistryShell() {
    RegistryShellRegisterCommands();
    SetRegistryShellLookup(&FindSessionShell);
    SetMonitorShellFactory([](MonitorSession& session, const std::string& node,
                              const std::string& process) {
        auto attached = std::make_unique<SessionShell>(session, node, process);
        // A session starts in its own process's logging key.
        attached->shell.ChangeDirectory("%ovl%");
        return std::unique_ptr<MonitorSessionAttachment>(std::move(attached));
    });
}
