// The logging library's public interface: trace lines, error and fatal
// reports and fixed events, each turned into one binary event record
// (logging/OVLEventRecord.h) and handed to the dispatcher, which shows it,
// stores it and forwards it.
//
// Outside text is only ever an argument: every printf-style entry carries a
// format attribute, and a null format or string argument is reported as an
// event of its own instead of being read.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "logging/OVLEventRecord.h"  // record layout, OVLParseRecord, OVLConvertV5Record

#define OVL_PRINTF(fmt_idx, first_arg) __attribute__((format(printf, fmt_idx, first_arg)))

// Message ids the library issues, for product 1. For other products the
// library's base ((product - 1) << 24) is added.
inline constexpr uint32_t OVL_MSG_TRACE = 0x21010003;                // five strings
inline constexpr uint32_t OVL_MSG_FAIL = 0xE101C003;                 // five strings
inline constexpr uint32_t OVL_MSG_ERROR_TRACE = 0xE101C006;          // five strings
inline constexpr uint32_t OVL_MSG_FORMAT_FAILED = 0x2101C004;        // id "0x%x", format
inline constexpr uint32_t OVL_MSG_FORMAT_UNREADABLE = 0x2101C005;    // id "0x%x"
inline constexpr uint32_t OVL_MSG_BAD_ARGUMENT = 0xE101C002;         // id "0x%x"
inline constexpr uint32_t OVL_MSG_LIBRARY_STARTED = 0x61010002;      // none
inline constexpr uint32_t OVL_MSG_WRITE_THREAD_ACTIVE = 0x21010004;  // none
inline constexpr uint32_t OVL_MSG_QUEUE_DELAY = 0xE101C007;          // seconds, queue length

// Status types carried by every record.
inline constexpr uint8_t OVL_STATUS_NONE = 0;
inline constexpr uint8_t OVL_STATUS_API = 1;    // platform (last-error) code
inline constexpr uint8_t OVL_STATUS_ERRNO = 2;  // C runtime errno value
inline constexpr uint8_t OVL_STATUS_HUX = 3;    // messaging transport
inline constexpr uint8_t OVL_STATUS_QRT = 4;
inline constexpr uint8_t OVL_STATUS_YBN = 6;

// ---- Text calls -----------------------------------------------------------
// Each formats its text (at most 2047 characters survive, of which the first
// 1195 are kept in five pieces of 239) and issues one text event.

// Free-text trace line (message id 0x21010003).
void OVLTraceMessage(const char* format, ...) OVL_PRINTF(1, 2);
void OVLTraceMessageV(const char* format, va_list args) OVL_PRINTF(1, 0);
// Trace line carrying the thread's errno (status type 2).
void OVLErrorMessageErrno(const char* format, ...) OVL_PRINTF(1, 2);
// Trace line carrying the given status code (status type 1).
void OVLErrorMessageStatus(uint32_t status, const char* format, ...) OVL_PRINTF(2, 3);
// Trace line carrying the thread's last platform error (status type 1).
void OVLErrorMessageLastError(const char* format, ...) OVL_PRINTF(1, 2);
// Error trace (message id 0xE101C006), used for crash reports.
void OVLErrorTraceMessage(const char* format, ...) OVL_PRINTF(1, 2);

// Fatal reports: log the text, then end the process through the exit path
// with exit code 100002.
[[noreturn]] void OVLFailMessage(const char* format, ...) OVL_PRINTF(1, 2);
[[noreturn]] void OVLFailMessageErrno(const char* format, ...) OVL_PRINTF(1, 2);
[[noreturn]] void OVLFailMessageStatus(uint32_t status, const char* format, ...) OVL_PRINTF(2, 3);
[[noreturn]] void OVLFailMessageLastError(const char* format, ...) OVL_PRINTF(1, 2);

// The core of every text call. When fatal is true it does not return.
void OVLReportTextMessage(uint32_t messageId, uint8_t statusType, uint32_t statusCode, bool fatal,
                          const char* format, va_list args) OVL_PRINTF(5, 0);

// ---- Fixed-arity events ----------------------------------------------------
// Arguments: the full message id (no base added), status type, status code,
// for the R forms the raw data length and pointer, then the numbers, then the
// strings. A null string (or null raw data with a length) is replaced by the
// event 0xE101C002.
// clang-format off
#define OVL_EVENT_RAW_PARAMS_0
#define OVL_EVENT_RAW_PARAMS_1 , uint16_t rawLength, const void* rawData
#define OVL_EVENT_NUM_PARAMS_0
#define OVL_EVENT_NUM_PARAMS_1 , int32_t n1
#define OVL_EVENT_NUM_PARAMS_2 OVL_EVENT_NUM_PARAMS_1, int32_t n2
#define OVL_EVENT_NUM_PARAMS_3 OVL_EVENT_NUM_PARAMS_2, int32_t n3
#define OVL_EVENT_NUM_PARAMS_4 OVL_EVENT_NUM_PARAMS_3, int32_t n4
#define OVL_EVENT_NUM_PARAMS_5 OVL_EVENT_NUM_PARAMS_4, int32_t n5
#define OVL_EVENT_STR_PARAMS_0
#define OVL_EVENT_STR_PARAMS_1 , const char* s1
#define OVL_EVENT_STR_PARAMS_2 OVL_EVENT_STR_PARAMS_1, const char* s2
#define OVL_EVENT_STR_PARAMS_3 OVL_EVENT_STR_PARAMS_2, const char* s3
#define OVL_EVENT_STR_PARAMS_4 OVL_EVENT_STR_PARAMS_3, const char* s4
#define OVL_EVENT_STR_PARAMS_5 OVL_EVENT_STR_PARAMS_4, const char* s5
// clang-format on
#define OVL_EVENT_SIGNATURE(name, raw, n, s)          \
    void name(uint32_t messageId, uint8_t statusType, \
              uint32_t statusCode                     \
                  OVL_EVENT_RAW_PARAMS_##raw OVL_EVENT_NUM_PARAMS_##n OVL_EVENT_STR_PARAMS_##s)

#define OVL_EVENT(name, raw, n, s) OVL_EVENT_SIGNATURE(name, raw, n, s);
#include "logging/OVLEventMessages.def"
#undef OVL_EVENT

// Builds one record and dispatches it; used by every call above. Counts are
// 0-5 each and together at most 5.
void OVLBuildEventRecord(uint32_t messageId, uint8_t statusType, uint32_t statusCode,
                         uint16_t rawLength, const void* rawData, int numberCount, int stringCount,
                         const int32_t numbers[5], const char* const strings[5]);

// ---- Settings and per-thread state -----------------------------------------

// The current 32-bit trace mask; components test its bits before optional lines.
uint32_t OVLGetTraceMask();

// User-data trace bits, numbered from 1: bit n is bit 7 - ((n - 1) % 8) of
// byte (n - 1) / 8. Bit 0 is refused with a trace line. Bits above 2080 (the
// 260-byte array) are refused.
int OVLSetUserDataTrace(uint32_t bit, int on);
int OVLUserDataTraceOn(uint32_t bit);

// Message id (without base) of the fatal calls; 0 restores 0xE101C003.
void OVLSetFailMessageId(uint32_t id);

// When 1, every text event starts with the calling thread's id as "[%6d]".
void OVLSetThreadIdPrefix(int flag);
int OVLGetThreadIdPrefix();

// Per-thread copy of the last record built (2088 bytes). Null when the last
// build on this thread kept no copy.
void OVLSetKeepLastEvent(int flag);
const uint8_t* OVLGetLastEvent();
// Formats the kept record into a text allocated with malloc (release with
// free); 0 and a null text when there is none.
int OVLFormatLastEvent(char** text, uint32_t language);

// A per-thread value the library does not otherwise use.
uint32_t OVLGetThreadValue();
void OVLSetThreadValue(uint32_t value);

// Console display override: the display value and the override flag.
struct OVLDisplaySaved {
    int displayValue;
    int overrideFlag;
};
void OVLSetDisplayOverride(int value);
void OVLSwapDisplayOverride(int value, OVLDisplaySaved* saved);
void OVLRestoreDisplayOverride(const OVLDisplaySaved* saved);

// The registry base given at initialisation ("" before).
const char* OVLGetRegistryBase();

// ---- Exit path -------------------------------------------------------------

using OVLExitCallbackFn = void (*)(void* userValue);
// Does nothing (returns 0) when fn is null or the exit is already running.
int OVLRegisterExitCallback(OVLExitCallbackFn fn, void* userValue, int atHead, int runOnBreak);
// 1 when an entry with fn was found and removed.
int OVLUnregisterExitCallback(OVLExitCallbackFn fn);

// Break flag of the exit path (also the store value OVLDebugBreak).
void OVLSetDebugBreak(int flag);

// Orderly exit: exit callbacks, then the log is drained and closed, then the
// process ends with the code (the parent sees its low 8 bits).
[[noreturn]] void OVLExitProcess(int32_t exitCode);
[[noreturn]] void OVLExitWithCallbacks(int32_t exitCode, bool breakRequest);
// Makes every exit through the path above abort instead: a fuzz target's
// input may never end the process, and the abort keeps the caller's stack and
// makes the fuzzer save the input.
void OVLSetExitAborts(bool on);

// ---- Record readers (see logging/OVLEventRecord.h for the layout) ----------

// 1 when the record's length is at most 2088 and its version is 6.
int OVLValidateRecord(const void* record);

// Time as "%d-%d-%d %d:%d:%d:%d" (month, day, year, hour, minute, second,
// millisecond), in UTC. Returns the length written, or 0.
int OVLFormatTimeT(time_t time, char* text, size_t size);
int OVLFormatFileTime(uint64_t fileTime, char* text, size_t size);

// Shows one record (from its version byte) on standard output.
void OVLDisplayEvent(const void* recordFromVersion, int showProcess, int localTime);
