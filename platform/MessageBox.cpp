/*
 * Routes each message box to the installed hook, or else prints caption and text to standard error
 * and answers IDOK.
 */
#include "platform/MessageBox.h"

#include <atomic>
#include <cstdio>

namespace {
// Atomic so a hook can be swapped while another thread shows a box.
std::atomic<MessageBoxHook> g_hook{nullptr};
}

int MessageBox(void* hWnd, const char* text, const char* caption, unsigned type) {
    if (MessageBoxHook hook = g_hook.load()) return hook(hWnd, text, caption, type);
    std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
    std::fflush(stderr);
    return kMessageBoxIdOk;
}

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
    return g_hook.exchange(hook);
}
MessageBoxHook GetMessageBoxHook() {
    return g_hook.load();
}
