// The console window title: an OSC title escape on standard output when it
// is a terminal; nothing otherwise.
#pragma once

// Control characters of the title are dropped, so a title cannot end the
// escape early or start another one.
void PlatformSetConsoleTitle(const char* title);
