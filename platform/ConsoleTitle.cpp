/*
 * Writes an OSC 0 escape holding only the title's printable bytes straight to the standard-output
 * descriptor.
 */
#include "platform/ConsoleTitle.h"

#include <unistd.h>

#include <cstdio>
#include <string>

void PlatformSetConsoleTitle(const char* title) {
    if (!title || !::isatty(STDOUT_FILENO)) return;
    std::string escape = "\033]0;";
    for (const char* p = title; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != 0x7f) escape += *p;
    }
    escape += '\007';
    // Buffered stdio output is flushed first so the escape lands after text already printed.
    std::fflush(stdout);
    ssize_t n = ::write(STDOUT_FILENO, escape.data(), escape.size());
    (void)n;
}
