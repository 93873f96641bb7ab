// Placeholder until the event-record library lands: prints to stderr.
#include <cstdio>
#include <cstdlib>

#include "logging/OVL.h"

// Writes the formatted line to stderr and adds the newline.
void OVLTraceMessageV(const char* format, va_list args) {
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}

void OVLTraceMessage(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    OVLTraceMessageV(format, ap);
    va_end(ap);
}

// Prints the line, then ends the process at once through _Exit, without running exit handlers.
void OVLFailMessage(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    OVLTraceMessageV(format, ap);
    va_end(ap);
    _Exit(100002 & 0xff);
}

// Reports an empty trace mask.
uint32_t OVLGetTraceMask() { return 0; }
