// Trace helpers of the transport: optional lines are gated by two bits of the
// logging trace mask.
#pragma once

#include <cstdint>

#include "logging/OVL.h"

namespace hux {

constexpr uint32_t HUX_TRACE_DETAIL = 0x02000000;  // detail lines
constexpr uint32_t HUX_TRACE_INFO = 0x04000000;    // ordinary transport lines

inline bool HuxTraceOn(uint32_t bit) {
    return (OVLGetTraceMask() & bit) != 0;
}

// A trace line written only when the mask has the bit.
void HuxTrace(uint32_t bit, const char* format, ...) OVL_PRINTF(2, 3);

// The same with a status value appended, for lines "with the status".
void HuxTraceStatus(uint32_t bit, uint32_t status, const char* format, ...) OVL_PRINTF(3, 4);

}  // namespace hux
