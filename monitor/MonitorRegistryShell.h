// Gives every monitor session a registry shell of its own, so the registry
// shell's commands (reg_cd, reg_dir, ...) work over the command pipe.
#pragma once

// Installs the session's shell factory and the commands' lookup of a
// session's shell; call before the server takes clients.
void MonitorInstallRegistryShell();
