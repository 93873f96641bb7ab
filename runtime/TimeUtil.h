// Time arithmetic of the dialer: packed DOS date-times, half-hour slots of the
// statistics intervals, the local zone's bias and the campaign manager's GMT
// offset field. File times are 100 ns units since 1 January 1601 (UTC).
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/Clock.h"

struct SYSTEMTIME {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;      // 1..12
    uint16_t wDayOfWeek = 0;  // 0 = Sunday
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

// Error number logged when a conversion rejects its input (the Windows value).
constexpr int kTimeErrorInvalidParameter = 87;

constexpr uint64_t kFileTimeUnitsPerMinute = 60 * kFileTimeUnitsPerSecond;
constexpr uint64_t kFileTimeUnitsPerDay = 86'400 * kFileTimeUnitsPerSecond;

// Returned by GetLocalTimeAsDosDateTime when the time has no DOS form.
constexpr uint32_t kInvalidDosDateTime = 0xFFFFFFFFu;

// --- calendar helpers (UTC, no zone) ---------------------------------------

int DaysInMonth(int year, int month);
// False for fields out of range (year 1601..30827). wDayOfWeek is ignored.
bool SystemTimeToFileTime(const SYSTEMTIME& st, uint64_t& fileTime);
// False for file times with the top bit set. Fills wDayOfWeek.
bool FileTimeToSystemTime(uint64_t fileTime, SYSTEMTIME& st);
// FAT packing; false outside 1980..2107.
bool FileTimeToDosDateTime(uint64_t fileTime, uint32_t& packed);
uint64_t FileTimeFromTime(int64_t seconds);   // seconds since 1970
int64_t TimeFromFileTime(uint64_t fileTime);  // floor to whole seconds
// The current UTC file time (the process clock, replaceable in tests).
uint64_t CurrentUtcFileTime();

// --- packed DOS date-time -------------------------------------------------

// Local time whose calendar fields are the packed ones (daylight saving as
// the C library decides); -1 when the fields are no valid date.
int64_t TimeFromDosDateTime(uint32_t packed);
// 0 (with a log line) when the fields are invalid or outside the DOS range.
uint32_t GetTimeAsDosDateTime(const SYSTEMTIME& st);
// Local time as packed; kInvalidDosDateTime on failure.
uint32_t GetLocalTimeAsDosDateTime(int64_t t);
uint32_t GetCurrentUtcDosDateTime();
uint32_t GetUtcDosDateTime(uint64_t nowFileTime);
bool IsSameHalfHour(uint32_t packedA, uint32_t packedB);
// Whether the packed date-time lies in today's UTC date.
bool IsTodayUtc(uint32_t packed);
bool IsTodayUtc(uint32_t packed, uint64_t nowFileTime);

// --- half hours -------------------------------------------------------------

// 0..47, the half hour of the local day that ended most recently; negative
// when the time cannot be converted.
int GetLastHalfHourSlot(int64_t t);
uint32_t MillisecondsToNextHalfHour();
uint32_t MillisecondsToNextHalfHour(const SYSTEMTIME& utcNow);
bool GetLastHalfHourBoundary(SYSTEMTIME& out);
bool GetLastHalfHourBoundary(uint64_t nowFileTime, SYSTEMTIME& out);
uint32_t MillisecondsSinceUtcMidnight();
uint32_t MillisecondsSinceUtcMidnight(uint64_t nowFileTime);

// --- the dialer's local zone ----------------------------------------------

// UTC - local in minutes, daylight saving included; 0 (with a log line) when
// the zone cannot be read.
int32_t GetTimeZoneBiasInMinutes();
int32_t GetTimeZoneBiasInMinutes(int64_t t);
// The C library's standard offset, seconds west of UTC.
long GetLocalTimeZoneOffset();
// A UTC time value moved so that its UTC reading shows the local wall clock.
int64_t UtcTimeToLocalTimeValue(int64_t utc);
int IntDifference(int a, int b);

// --- the campaign manager's GMT offset field ------------------------------
// Offset east of UTC: 0..24 are hours, 25..1440 minutes.

bool IsValidGmtField(int32_t gmt);
// Windows-style bias (UTC - local) in minutes; daylight adds -60. An invalid
// field is logged and gives 0.
int32_t GmtFieldToBiasMinutes(int32_t gmt, bool daylight);
// Whole hours and whether they lie west of UTC.
void GmtFieldToHours(int32_t gmt, bool daylight, int32_t& hours, bool& west);
// The customer's wall clock for a UTC instant (fields only, no zone).
bool GetCustomerNow(int32_t gmt, bool daylight, uint64_t nowFileTime, SYSTEMTIME& out);
bool GetCustomerNow(int32_t gmt, bool daylight, SYSTEMTIME& out);
int GetCustomerMinuteOfDay(int32_t gmt, bool daylight, uint64_t nowFileTime);
int GetCustomerMinuteOfDay(int32_t gmt, bool daylight);
// UTC time value of the customer's last local midnight.
int64_t GetCustomerMidnightToday(int32_t gmt, bool daylight, uint64_t nowFileTime);
int64_t GetCustomerMidnightToday(int32_t gmt, bool daylight);
// UTC time value of a customer's local date and time; 0 when invalid.
int64_t CustomerTimeToUtc(int year, int month, int day, int hour, int minute, int32_t gmt,
                          bool daylight);

// --- schedule text ----------------------------------------------------------

constexpr size_t kMaxScheduleText = 10;  // at most 9 characters
// "HH:MM" after optional leading blanks, followed by a blank or the end.
bool ParseScheduleString(std::string_view text, int& hour, int& minute);
