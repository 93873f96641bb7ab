/*
 * Converts between file times, calendar fields, packed DOS date-times and time_t seconds, and
 * derives half-hour slots and zone offsets. Calendar arithmetic is done in pure integers through
 * DaysFromCivil and CivilFromDays, with no zone. Local-zone results come from localtime_r and
 * mktime. Customer times apply the campaign manager's GMT field as a Windows-style bias through
 * GmtFieldToBiasMinutes. Most functions taking nowFileTime have a companion that passes
 * CurrentUtcFileTime, so tests can fix the clock.
 */
#include "runtime/TimeUtil.h"

#include <time.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "logging/OVL.h"

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so a leap day is the last day of its year. Example: 1970-01-01
    // gives y 1969, era 4, yoe 369, doy 306 and doe 135080; then 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. Shifting z by 719468 moves the origin to a March 1, and era splits
// time into 400-year blocks of 146097 days. The month is 3..12 for mp below 10 and 1..2 after
// that, which belong to the next year.
void CivilFromDays(int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// Days between 1601-01-01 and 1970-01-01.
constexpr int64_t kDays1601To1970 = 134774;

bool LocalTm(int64_t t, struct tm& out) {
    const time_t tt = static_cast<time_t>(t);
    return localtime_r(&tt, &out) != nullptr;
}

void LogDosFailure(const char* what, const SYSTEMTIME& st) {
    OVLTraceMessage(
        "(TimeUtils)\tGetTimeAsDosDateTime(): Unable to convert %s, error: [%d]\n\tSystime "
        "wYear: [%d], wMonth: [%d], wDayOfWeek: [%d], wDay: [%d], wHour: [%d], wMinute: [%d], "
        "wSecond: [%d].",
        what, kTimeErrorInvalidParameter, st.wYear, st.wMonth, st.wDayOfWeek, st.wDay, st.wHour,
        st.wMinute, st.wSecond);
}

// Bit layout: seconds/2 in bits 0-4, minute in 5-10, hour in 11-15, day in 16-20, month in 21-24
// and years since 1980 in 25-31. Returns false when the fields form no valid date or time.
bool DecodeDos(uint32_t packed, int& year, int& month, int& day, int& hour, int& minute,
               int& second) {
    const uint32_t date = packed >> 16;
    const uint32_t time = packed & 0xFFFF;
    second = static_cast<int>(time & 0x1F) * 2;
    minute = static_cast<int>((time >> 5) & 0x3F);
    hour = static_cast<int>(time >> 11);
    day = static_cast<int>(date & 0x1F);
    month = static_cast<int>((date >> 5) & 0x0F);
    year = static_cast<int>(date >> 9) + 1980;
    return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) && hour < 24 &&
           minute < 60 && second < 60;
}

// Example: 2024-03-15 10:30:21 packs the date as (44<<9)|(3<<5)|15 = 22639 and the time as
// (10<<11)|(30<<5)|10 = 21450. The odd second is lost and decodes as 20.
uint32_t PackDos(int year, int month, int day, int hour, int minute, int second) {
    const uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) |
                          (static_cast<uint32_t>(month) << 5) | static_cast<uint32_t>(day);
    const uint32_t time = (static_cast<uint32_t>(hour) << 11) |
                          (static_cast<uint32_t>(minute) << 5) | static_cast<uint32_t>(second / 2);
    return (date << 16) | time;
}

}  // namespace

int DaysInMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return kDays[month - 1];
}

// Example: 1970-01-01 00:00:00.000 gives 0 + 134774 days, which is the Unix epoch as a file time.
bool SystemTimeToFileTime(const SYSTEMTIME& st, uint64_t& fileTime) {
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59 || st.wMilliseconds > 999) {
        return false;
    }
    const int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970;
    const uint64_t ms =
        ((static_cast<uint64_t>(st.wHour) * 60 + st.wMinute) * 60 + st.wSecond) * 1000 +
        st.wMilliseconds;
    fileTime = static_cast<uint64_t>(days) * kFileTimeUnitsPerDay + ms * 10'000;
    return true;
}

bool FileTimeToSystemTime(uint64_t fileTime, SYSTEMTIME& st) {
    // Day 0 is 1601-01-01, so (days + 1) % 7 yields 1 for that Monday under the 0 = Sunday rule.
    if (fileTime & 0x8000000000000000ULL) return false;
    const int64_t days = static_cast<int64_t>(fileTime / kFileTimeUnitsPerDay);
    const uint64_t msOfDay = (fileTime % kFileTimeUnitsPerDay) / 10'000;
    int y;
    unsigned m, d;
    CivilFromDays(days - kDays1601To1970, y, m, d);
    if (y > 30827) return false;
    st.wYear = static_cast<uint16_t>(y);
    st.wMonth = static_cast<uint16_t>(m);
    st.wDay = static_cast<uint16_t>(d);
    st.wDayOfWeek = static_cast<uint16_t>((days + 1) % 7);  // 1601-01-01 was a Monday
    st.wHour = static_cast<uint16_t>(msOfDay / 3'600'000);
    st.wMinute = static_cast<uint16_t>(msOfDay / 60'000 % 60);
    st.wSecond = static_cast<uint16_t>(msOfDay / 1000 % 60);
    st.wMilliseconds = static_cast<uint16_t>(msOfDay % 1000);
    return true;
}

// Years outside 1980..2107 do not fit the 7-bit year field.
bool FileTimeToDosDateTime(uint64_t fileTime, uint32_t& packed) {
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(fileTime, st) || st.wYear < 1980 || st.wYear > 2107) return false;
    packed = PackDos(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    return true;
}

uint64_t FileTimeFromTime(int64_t seconds) {
    return static_cast<uint64_t>(seconds * static_cast<int64_t>(kFileTimeUnitsPerSecond) +
                                 static_cast<int64_t>(kFileTimeUnixEpoch));
}

// Rounds toward negative infinity, so a file time half a second before 1970 gives -1, not 0.
int64_t TimeFromFileTime(uint64_t fileTime) {
    const int64_t rel = static_cast<int64_t>(fileTime - kFileTimeUnixEpoch);
    const int64_t unit = static_cast<int64_t>(kFileTimeUnitsPerSecond);
    return rel >= 0 ? rel / unit : -((-rel + unit - 1) / unit);
}

uint64_t CurrentUtcFileTime() {
    return GetSystemTimeAsFileTime();
}

int64_t TimeFromDosDateTime(uint32_t packed) {
    int year, month, day, hour, minute, second;
    if (!DecodeDos(packed, year, month, day, hour, minute, second)) return -1;
    struct tm tmv = {};
    tmv.tm_year = year - 1900;
    tmv.tm_mon = month - 1;
    tmv.tm_mday = day;
    tmv.tm_hour = hour;
    tmv.tm_min = minute;
    tmv.tm_sec = second;
    tmv.tm_isdst = -1;
    const time_t t = mktime(&tmv);
    return t == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(t);
}

// Both failures are logged with the input fields and return 0, which is never a valid packed date.
uint32_t GetTimeAsDosDateTime(const SYSTEMTIME& st) {
    uint64_t ft;
    if (!SystemTimeToFileTime(st, ft)) {
        LogDosFailure("System Time to File Time", st);
        return 0;
    }
    uint32_t packed;
    if (!FileTimeToDosDateTime(ft, packed)) {
        LogDosFailure("filetime to DosDateTime", st);
        return 0;
    }
    return packed;
}

uint32_t GetLocalTimeAsDosDateTime(int64_t t) {
    struct tm tmv;
    if (!LocalTm(t, tmv) || tmv.tm_year + 1900 < 1980 || tmv.tm_year + 1900 > 2107) {
        return kInvalidDosDateTime;
    }
    // A leap second (60) has no DOS form; keep it in the same minute.
    const int second = tmv.tm_sec > 59 ? 59 : tmv.tm_sec;
    return PackDos(tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min,
                   second);
}

// Leaves 0 when the conversion fails.
uint32_t GetUtcDosDateTime(uint64_t nowFileTime) {
    uint32_t packed = 0;
    FileTimeToDosDateTime(nowFileTime, packed);
    return packed;
}

uint32_t GetCurrentUtcDosDateTime() {
    return GetUtcDosDateTime(CurrentUtcFileTime());
}

// Compares the date, the hour and whether the minute is below 30; seconds are ignored. Example:
// 10:05 and 10:29 match, but 10:29 and 10:30 do not.
bool IsSameHalfHour(uint32_t packedA, uint32_t packedB) {
    const uint32_t dateA = packedA >> 16, dateB = packedB >> 16;
    const uint32_t hourA = (packedA & 0xFFFF) >> 11, hourB = (packedB & 0xFFFF) >> 11;
    const uint32_t halfA = ((packedA >> 5) & 0x3F) / 30, halfB = ((packedB >> 5) & 0x3F) / 30;
    return dateA == dateB && hourA == hourB && halfA == halfB;
}

// Compares only the date halves. If the current time has no DOS form, the comparison is against
// date 0.
bool IsTodayUtc(uint32_t packed, uint64_t nowFileTime) {
    return (packed >> 16) == (GetUtcDosDateTime(nowFileTime) >> 16);
}

bool IsTodayUtc(uint32_t packed) {
    return IsTodayUtc(packed, CurrentUtcFileTime());
}

// s is the half hour that contains t, and the result is the one before it. Example: 10:45 gives s
// = 38700 / 1800 = 21, returning 20 (10:00-10:30). Slot 0 wraps to 47 of the previous day.
int GetLastHalfHourSlot(int64_t t) {
    struct tm tmv;
    if (!LocalTm(t, tmv)) return -1;
    const int s = (tmv.tm_hour * 3600 + tmv.tm_min * 60 + tmv.tm_sec) / 1800;
    return s == 0 ? 47 : s - 1;
}

// Hours do not matter. Example: mm:ss.ms 45:30.250 gives 3600000 - 2730250 = 869750. Exactly :00
// or :30 gives a full 1800000.
uint32_t MillisecondsToNextHalfHour(const SYSTEMTIME& utcNow) {
    const uint32_t sum = utcNow.wMinute * 60'000u + utcNow.wSecond * 1000u + utcNow.wMilliseconds;
    return (utcNow.wMinute >= 30 ? 3'600'000u : 1'800'000u) - sum;
}

uint32_t MillisecondsToNextHalfHour() {
    SYSTEMTIME st;
    FileTimeToSystemTime(CurrentUtcFileTime(), st);
    return MillisecondsToNextHalfHour(st);
}

// Steps back whole minutes only, so seconds and milliseconds carry over. Example: 10:47:12 becomes
// 10:30:12. At :00 or :30 it steps a full 30 minutes back.
bool GetLastHalfHourBoundary(uint64_t nowFileTime, SYSTEMTIME& out) {
    out = SYSTEMTIME{};
    SYSTEMTIME now;
    if (!FileTimeToSystemTime(nowFileTime, now)) return false;
    const uint64_t back = now.wMinute % 30 == 0 ? 30 : now.wMinute % 30;
    return FileTimeToSystemTime(nowFileTime - back * kFileTimeUnitsPerMinute, out);
}

bool GetLastHalfHourBoundary(SYSTEMTIME& out) {
    return GetLastHalfHourBoundary(CurrentUtcFileTime(), out);
}

// File-time days start at UTC midnight, so the remainder within a day is the time since midnight.
uint32_t MillisecondsSinceUtcMidnight(uint64_t nowFileTime) {
    return static_cast<uint32_t>((nowFileTime % kFileTimeUnitsPerDay) / 10'000);
}

uint32_t MillisecondsSinceUtcMidnight() {
    return MillisecondsSinceUtcMidnight(CurrentUtcFileTime());
}

// tm_gmtoff is seconds east of UTC; negating it and dividing by 60 gives the bias. Example: UTC+2
// gives -120.
int32_t GetTimeZoneBiasInMinutes(int64_t t) {
    struct tm tmv;
    if (!LocalTm(t, tmv)) {
        OVLTraceMessage(
            "(TimeZoneUtils)GetTimeZoneBiasInMinutes(): GetTimeZoneInformation() failed with "
            "error code %lu",
            static_cast<unsigned long>(errno));
        return 0;
    }
    return static_cast<int32_t>(-tmv.tm_gmtoff / 60);
}

int32_t GetTimeZoneBiasInMinutes() {
    return GetTimeZoneBiasInMinutes(TimeFromFileTime(CurrentUtcFileTime()));
}

// tzset refreshes the C library's zone state before the global timezone is read.
long GetLocalTimeZoneOffset() {
    tzset();
    return timezone;
}

// Adds the zone offset in effect at utc, so UTC+2 moves the value 7200 seconds ahead. On failure
// the value comes back unchanged.
int64_t UtcTimeToLocalTimeValue(int64_t utc) {
    struct tm tmv;
    if (!LocalTm(utc, tmv)) return utc;
    return utc + tmv.tm_gmtoff;
}

int IntDifference(int a, int b) {
    return a - b;
}

bool IsValidGmtField(int32_t gmt) {
    return gmt >= 0 && gmt <= 1440;
}

// Examples: hour field 19 means UTC-5, giving 60 * 5 = 300. Minute field 330 means UTC+5:30,
// giving -330. Minute field 1140 gives 1440 - 1140 = 300. Daylight saving lowers each bias by 60,
// so 300 becomes 240.
int32_t GmtFieldToBiasMinutes(int32_t gmt, bool daylight) {
    if (!IsValidGmtField(gmt)) {
        OVLTraceMessage("(TimeUtils)\tInvalid GMT offset field: [%d], using UTC.", gmt);
        return 0;
    }
    int32_t bias;
    if (gmt <= 24) {
        bias = gmt <= 12 ? -60 * gmt : 60 * (24 - gmt);
    } else {
        bias = gmt <= 720 ? -gmt : 1440 - gmt;
    }
    return daylight ? bias - 60 : bias;
}

// For hour fields, 0..12 are east and 13..24 are west. Example: 19 with daylight gives 24 - 19 - 1
// = 4 west.
void GmtFieldToHours(int32_t gmt, bool daylight, int32_t& hours, bool& west) {
    const int32_t dst = daylight ? 1 : 0;
    if (gmt >= 0 && gmt <= 24) {
        if (gmt < 13) {
            hours = gmt + dst;
            west = false;
        } else {
            hours = 24 - gmt - dst;
            west = true;
        }
        return;
    }
    // A field in minutes: whole hours of its bias.
    const int32_t bias = GmtFieldToBiasMinutes(gmt, daylight);
    west = bias > 0;
    hours = (bias < 0 ? -bias : bias) / 60;
}

// Subtracts the bias from the UTC instant. Example: bias 300 moves it 5 hours back.
bool GetCustomerNow(int32_t gmt, bool daylight, uint64_t nowFileTime, SYSTEMTIME& out) {
    const int64_t shift = -static_cast<int64_t>(GmtFieldToBiasMinutes(gmt, daylight)) *
                          static_cast<int64_t>(kFileTimeUnitsPerMinute);
    return FileTimeToSystemTime(static_cast<uint64_t>(static_cast<int64_t>(nowFileTime) + shift),
                                out);
}

bool GetCustomerNow(int32_t gmt, bool daylight, SYSTEMTIME& out) {
    return GetCustomerNow(gmt, daylight, CurrentUtcFileTime(), out);
}

// A failed conversion also gives 0, the same as midnight.
int GetCustomerMinuteOfDay(int32_t gmt, bool daylight, uint64_t nowFileTime) {
    SYSTEMTIME st;
    if (!GetCustomerNow(gmt, daylight, nowFileTime, st)) return 0;
    return st.wHour * 60 + st.wMinute;
}

int GetCustomerMinuteOfDay(int32_t gmt, bool daylight) {
    return GetCustomerMinuteOfDay(gmt, daylight, CurrentUtcFileTime());
}

int64_t GetCustomerMidnightToday(int32_t gmt, bool daylight, uint64_t nowFileTime) {
    SYSTEMTIME st;
    if (!GetCustomerNow(gmt, daylight, nowFileTime, st)) return 0;
    return CustomerTimeToUtc(st.wYear, st.wMonth, st.wDay, 0, 0, gmt, daylight);
}

int64_t GetCustomerMidnightToday(int32_t gmt, bool daylight) {
    return GetCustomerMidnightToday(gmt, daylight, CurrentUtcFileTime());
}

// Treats the local fields as if they were UTC seconds since 1970 and then adds the bias. Example:
// midnight at bias 300 becomes that midnight plus 18000 seconds.
int64_t CustomerTimeToUtc(int year, int month, int day, int hour, int minute, int32_t gmt,
                          bool daylight) {
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59) {
        return 0;
    }
    const int64_t local =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60;
    return local + static_cast<int64_t>(GmtFieldToBiasMinutes(gmt, daylight)) * 60;
}

// Accepts strings like "  07:05" or "07:05 x", but rejects "7:05" and "07:05x". The whole text
// must be shorter than kMaxScheduleText.
bool ParseScheduleString(std::string_view text, int& hour, int& minute) {
    if (text.size() >= kMaxScheduleText) {
        OVLTraceMessage("(TimeUtils)\tSchedule text too long: [%.*s].",
                        static_cast<int>(text.size()), text.data());
        return false;
    }
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    auto digit = [&](size_t k) {
        return k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]));
    };
    // Tests i + 2 against the size before reading the colon, because digit only guards its own
    // index.
    if (!digit(i) || !digit(i + 1) || i + 2 >= text.size() || text[i + 2] != ':' || !digit(i + 3) ||
        !digit(i + 4)) {
        return false;
    }
    if (i + 5 < text.size() && text[i + 5] != ' ') return false;
    const int h = (text[i] - '0') * 10 + (text[i + 1] - '0');
    const int m = (text[i + 3] - '0') * 10 + (text[i + 4] - '0');
    if (h > 23 || m > 59) return false;
    hour = h;
    minute = m;
    return true;
}
