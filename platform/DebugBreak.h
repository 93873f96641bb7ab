// Break into an attached debugger; without one, nothing happens.
#pragma once

// True when a tracer (a debugger) is attached to this process.
bool PlatformDebuggerAttached();

// Raises SIGTRAP when a debugger is attached, so an unattended process is
// never killed by the break.
void PlatformDebugBreak();
