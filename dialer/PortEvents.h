// Event reports of the ports to the campaign manager (message 480), kept
// apart so the port code does not see the reporter's declarations.
#pragma once

#include <cstdint>

// text2 may be null for a one-argument event.
void ReportPortEvent(uint32_t messageId, const char* text1, const char* text2);
