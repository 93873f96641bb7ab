// The logging library's public interface: trace lines, error and fatal
// reports and fixed events, each turned into one binary event record.
#pragma once

#include <cstdarg>
#include <cstdint>

#define OVL_PRINTF(fmt_idx, first_arg) __attribute__((format(printf, fmt_idx, first_arg)))

// Free-text trace line (message id 0x21010003).
void OVLTraceMessage(const char* format, ...) OVL_PRINTF(1, 2);
void OVLTraceMessageV(const char* format, va_list args) OVL_PRINTF(1, 0);

// Fatal report: logs the text and ends the process with exit code 100002.
[[noreturn]] void OVLFailMessage(const char* format, ...) OVL_PRINTF(1, 2);

// The current 32-bit trace mask; components test its bits before optional lines.
uint32_t OVLGetTraceMask();
