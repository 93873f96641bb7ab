/*
 * Writes trace lines through the logging library only when the trace mask has the requested bit.
 */
#include "hux/HuxTrace.h"

#include <cstdarg>
#include <cstdio>

namespace hux {

void HuxTrace(uint32_t bit, const char* format, ...) {
    if (!HuxTraceOn(bit)) return;
    va_list ap;
    va_start(ap, format);
    OVLTraceMessageV(format, ap);
    va_end(ap);
}

void HuxTraceStatus(uint32_t bit, uint32_t status, const char* format, ...) {
    if (!HuxTraceOn(bit)) return;
    char line[1024];
    va_list ap;
    va_start(ap, format);
    // Text beyond 1023 characters is cut off before the status is appended in hex.
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    OVLTraceMessage("%s (status 0x%08X)", line, status);
}

}  // namespace hux
