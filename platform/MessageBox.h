// Message boxes. The processes run unattended, so a box never waits for a
// user: without a hook the text goes to standard error and the box answers
// IDOK at once. A process may hook every box of the process (the node
// framework routes them into a fatal report).
#pragma once

inline constexpr int kMessageBoxIdOk = 1;

using MessageBoxHook = int (*)(void* hWnd, const char* text, const char* caption, unsigned type);

int MessageBox(void* hWnd, const char* text, const char* caption, unsigned type);

// Installs the hook (null removes it); returns the previous one.
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);
MessageBoxHook GetMessageBoxHook();
