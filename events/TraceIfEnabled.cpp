/*
 * Implements the trace gate in two steps: it tests the level against the trace mask first, then
 * the class against the user-data class word, and formats nothing unless both tests pass.
 */
#include "events/TraceIfEnabled.h"

#include <cstdarg>

#include "logging/OVL.h"
#include "logging/OVLLibrary.h"

bool TraceEnabled(uint16_t classMask, uint32_t levelMask) {
    // Cheapest test first: the trace mask is one atomic read.
    if ((OVLGetTraceMask() & levelMask) == 0) return false;
    return (OVLLibrary::Instance().UserDataClassWord() & classMask) != 0;
}

void TraceIfEnabled(uint16_t classMask, uint32_t levelMask, int32_t /*port*/, const char* format,
                    ...) {
    // Returning here skips va_start, so a line that is turned off costs only the two mask tests.
    if (!TraceEnabled(classMask, levelMask)) return;
    va_list ap;
    va_start(ap, format);
    OVLTraceMessageV(format, ap);
    va_end(ap);
}
