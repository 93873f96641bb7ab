// The operator's registry shell commands (reg_cd, reg_dir, ...). They run in
// any reader, and act only for a monitor session that has a shell: the
// monitor server installs the lookup from a session to its shell.
#pragma once

class MonitorSession;
class RegistryAccess;

// The session's shell, or null. The lookup must stay valid while commands run.
using RegistryShellLookup = RegistryAccess* (*)(MonitorSession* session);
void SetRegistryShellLookup(RegistryShellLookup lookup);
RegistryAccess* FindRegistryShell(MonitorSession* session);

// Registers the commands once; later calls do nothing. Called by the program,
// not left to static initialisers the linker may drop.
void RegistryShellRegisterCommands();
