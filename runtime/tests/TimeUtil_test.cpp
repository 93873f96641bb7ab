/*
 * Tests the time conversion helpers: file time to and from calendar fields, packed DOS date-times
 * and their limits, time-zone bias from TZ, half-hour boundaries, slots and comparisons, the
 * customer GMT field as bias or hours, customer-local times, and parsing of "hh:mm" schedule text.
 * ScopedTz fixes TZ for each test that depends on local time, and ManualClock with
 * ScopedClockOverride fixes the clock that the no-argument forms read.
 */
#include "runtime/TimeUtil.h"

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "runtime/tests/TimeTestSupport.h"

namespace {

TEST(TimeUtil, FileTimeConversionsAgreeWithKnownInstants) {
    // 1601-01-01 is file time 0 and a Monday; 1970-01-01 is the Unix epoch.
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(0, st));
    EXPECT_EQ(1601, st.wYear);
    EXPECT_EQ(1, st.wDayOfWeek);
    EXPECT_EQ(kFileTimeUnixEpoch, MakeFt(1970, 1, 1));
    EXPECT_EQ(0, UtcSeconds(1970, 1, 1));
    // A leap day must convert, while 2023-02-29 below must be refused.
    EXPECT_EQ(1'709'164'800, UtcSeconds(2024, 2, 29));  // a leap day
    ASSERT_TRUE(FileTimeToSystemTime(MakeFt(2026, 12, 14, 9, 14, 26, 321), st));
    EXPECT_EQ(1, st.wDayOfWeek);  // a Monday
    EXPECT_EQ(321, st.wMilliseconds);

    uint64_t ft;
    EXPECT_FALSE(SystemTimeToFileTime(MakeSt(2023, 2, 29), ft));
    EXPECT_FALSE(SystemTimeToFileTime(MakeSt(1600, 12, 31), ft));
    EXPECT_FALSE(SystemTimeToFileTime(MakeSt(2026, 13, 1), ft));
    EXPECT_FALSE(SystemTimeToFileTime(MakeSt(2026, 1, 1, 24), ft));
    // A file time with the top bit set is rejected.
    EXPECT_FALSE(FileTimeToSystemTime(0x8000000000000000ULL, st));
}

TEST(TimeUtil, DosDateTimePackingAndRoundTrip) {
    struct Case {
        SYSTEMTIME st;
        uint32_t packed;
    } cases[] = {
        {MakeSt(1980, 1, 1), 0x00210000u},                   // first DOS instant
        {MakeSt(2107, 12, 31, 23, 59, 58), 0xFF9FBF7Du},     // last one
        {MakeSt(2026, 12, 14, 9, 14, 26), 0x5D8E49CDu},      // fields at their bit positions
        {MakeSt(2024, 2, 29, 12, 0, 59, 999), 0x585D601Du},  // odd second drops to even
    };
    // UTC0 makes local time equal UTC, so packing, unpacking and re-packing from seconds can be
    // compared directly.
    ScopedTz tz("UTC0");
    for (const Case& c : cases) {
        EXPECT_EQ(c.packed, GetTimeAsDosDateTime(c.st)) << c.st.wYear;
        uint64_t ft;
        ASSERT_TRUE(SystemTimeToFileTime(c.st, ft));
        const int64_t back = TimeFromDosDateTime(c.packed);
        // DOS date-times hold even seconds only, so the exact seconds are cut to an even value
        // before comparing: 59.999 becomes 58.
        EXPECT_EQ(TimeFromFileTime(ft) / 2 * 2, back) << c.st.wYear;
        // Re-packing the unpacked seconds as local time must give back the same value.
        EXPECT_EQ(c.packed, GetLocalTimeAsDosDateTime(back));
    }
}

TEST(TimeUtil, DosDateTimeRejectsWhatItCannotHold) {
    EXPECT_EQ(0u, GetTimeAsDosDateTime(MakeSt(1979, 12, 31, 23, 59, 59)));
    EXPECT_EQ(0u, GetTimeAsDosDateTime(MakeSt(2108, 1, 1)));
    EXPECT_EQ(0u, GetTimeAsDosDateTime(MakeSt(2026, 2, 30)));
    EXPECT_EQ(0u, GetTimeAsDosDateTime(MakeSt(2026, 0, 1)));
    EXPECT_EQ(-1, TimeFromDosDateTime(0x00000000u));  // month 0, day 0
    EXPECT_EQ(-1, TimeFromDosDateTime(0x5C5E0000u));  // 2026-02-30
    EXPECT_EQ(-1, TimeFromDosDateTime(0x5D8EC000u));  // hour 24
    EXPECT_EQ(-1, TimeFromDosDateTime(0x5D8E001Eu));  // second 60
    ScopedTz tz("UTC0");
    // A 1979 instant is before the first DOS date, so the local form returns kInvalidDosDateTime.
    EXPECT_EQ(kInvalidDosDateTime, GetLocalTimeAsDosDateTime(UtcSeconds(1979, 6, 1)));
}

TEST(TimeUtil, DosDateTimeFieldsAreLocalTime) {
    ScopedTz tz("America/New_York");
    // The packed fields are read back as local time: 09:00 in New York is 13:00 UTC under summer
    // time and 14:00 UTC in winter.
    const uint32_t summer = GetTimeAsDosDateTime(MakeSt(2026, 7, 1, 9, 0, 0));
    EXPECT_EQ(UtcSeconds(2026, 7, 1, 13), TimeFromDosDateTime(summer));
    const uint32_t winter = GetTimeAsDosDateTime(MakeSt(2026, 1, 1, 9, 0, 0));
    EXPECT_EQ(UtcSeconds(2026, 1, 1, 14), TimeFromDosDateTime(winter));
}

TEST(TimeUtil, LocalBiasFollowsTz) {
    ScopedTz tz("America/New_York");
    // Bias is UTC minus local in minutes: 300 in January and 240 in July for New York.
    EXPECT_EQ(300, GetTimeZoneBiasInMinutes(UtcSeconds(2026, 1, 15, 12)));
    EXPECT_EQ(240, GetTimeZoneBiasInMinutes(UtcSeconds(2026, 7, 15, 12)));
    // The clock-driven form reads the process clock.
    ManualClock clock(0, MakeFt(2026, 7, 15, 12));
    ScopedClockOverride over(clock);
    EXPECT_EQ(240, GetTimeZoneBiasInMinutes());
    clock.SetFileTime(MakeFt(2026, 1, 15, 12));
    EXPECT_EQ(300, GetTimeZoneBiasInMinutes());
    {
        ScopedTz india("Asia/Kolkata");
        // East of UTC the bias is negative: -330 minutes, and the offset -19800 is the same amount
        // in seconds; 12:00 UTC converts to a local value of 17:30.
        EXPECT_EQ(-330, GetTimeZoneBiasInMinutes());
        EXPECT_EQ(-19800, GetLocalTimeZoneOffset());
        EXPECT_EQ(UtcSeconds(2026, 1, 15, 17, 30),
                  UtcTimeToLocalTimeValue(UtcSeconds(2026, 1, 15, 12)));
    }
}

// The boundary is the most recent :00 or :30 strictly before now, with seconds and milliseconds
// kept: 10:17:45 gives 10:00:45, while 10:00:45, already on a boundary minute, goes back to
// 09:30:45, and just past midnight on New Year it falls to 23:30:45 on the previous day.
TEST(TimeUtil, LastHalfHourBoundary) {
    struct Case {
        uint64_t now;
        SYSTEMTIME expected;
    } cases[] = {
        {MakeFt(2026, 3, 10, 10, 0, 45), MakeSt(2026, 3, 10, 9, 30, 45)},
        {MakeFt(2026, 3, 10, 10, 17, 45), MakeSt(2026, 3, 10, 10, 0, 45)},
        {MakeFt(2026, 3, 10, 10, 30, 0, 250), MakeSt(2026, 3, 10, 10, 0, 0, 250)},
        {MakeFt(2026, 3, 10, 10, 59, 59), MakeSt(2026, 3, 10, 10, 30, 59)},
        {MakeFt(2027, 1, 1, 0, 0, 45), MakeSt(2026, 12, 31, 23, 30, 45)},  // back over new year
    };
    for (const Case& c : cases) {
        SYSTEMTIME out;
        ASSERT_TRUE(GetLastHalfHourBoundary(c.now, out));
        uint64_t got;
        // Results are compared as file times so every field, including the day of week, need not
        // match.
        ASSERT_TRUE(SystemTimeToFileTime(out, got));
        uint64_t want;
        ASSERT_TRUE(SystemTimeToFileTime(c.expected, want));
        EXPECT_EQ(want, got);
    }
}

TEST(TimeUtil, MillisecondsToNextHalfHour) {
    struct Case {
        SYSTEMTIME now;
        uint32_t ms;
    } cases[] = {
        {MakeSt(2026, 3, 10, 9, 29, 59, 500), 500},   {MakeSt(2026, 3, 10, 9, 30, 0, 0), 1'800'000},
        {MakeSt(2026, 3, 10, 9, 59, 59, 999), 1},     {MakeSt(2026, 3, 10, 0, 0, 0, 0), 1'800'000},
        {MakeSt(2026, 3, 10, 23, 45, 0, 0), 900'000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.ms, MillisecondsToNextHalfHour(c.now)) << c.now.wHour << ":" << c.now.wMinute;
    }
    ManualClock clock(0, MakeFt(2026, 3, 10, 9, 29, 59, 500));
    ScopedClockOverride over(clock);
    EXPECT_EQ(500u, MillisecondsToNextHalfHour());
    // 09:29:59.500 is 32,400,000 + 1,740,000 + 59,500 = 34,199,500 ms after UTC midnight.
    EXPECT_EQ(34'199'500u, MillisecondsSinceUtcMidnight());
}

TEST(TimeUtil, LastHalfHourSlotOfLocalDay) {
    ScopedTz tz("America/New_York");
    struct Case {
        // Slots are numbered from local 00:30 as slot 0, so 01:00 is 1, 12:00 is 23, 23:30 to
        // 23:59 is 46 and 00:00 to 00:29 wraps to 47.
        int hour, minute, second, slot;
    } cases[] = {
        {0, 10, 0, 47}, {0, 29, 59, 47}, {0, 30, 0, 0},   {0, 40, 0, 0},
        {1, 0, 0, 1},   {12, 0, 0, 23},  {23, 59, 0, 46}, {23, 59, 59, 46},
    };
    for (const Case& c : cases) {
        // Local New York time in winter is UTC - 5.
        const int64_t t = UtcSeconds(2026, 1, 15, 5) + c.hour * 3600 + c.minute * 60 + c.second;
        EXPECT_EQ(c.slot, GetLastHalfHourSlot(t)) << c.hour << ":" << c.minute;
    }
}

TEST(TimeUtil, HalfHourAndTodayComparisons) {
    const uint32_t a = GetUtcDosDateTime(MakeFt(2026, 3, 10, 9, 0, 0));
    const uint32_t b = GetUtcDosDateTime(MakeFt(2026, 3, 10, 9, 29, 58));
    const uint32_t c = GetUtcDosDateTime(MakeFt(2026, 3, 10, 9, 30, 0));
    const uint32_t d = GetUtcDosDateTime(MakeFt(2026, 3, 11, 9, 0, 0));
    EXPECT_TRUE(IsSameHalfHour(a, b));
    // 09:29:58 and 09:30:00 fall either side of a boundary; the same time on the next day is also
    // a different half hour.
    EXPECT_FALSE(IsSameHalfHour(b, c));
    EXPECT_FALSE(IsSameHalfHour(a, d));
    EXPECT_TRUE(IsTodayUtc(c, MakeFt(2026, 3, 10, 23, 59, 59)));
    EXPECT_FALSE(IsTodayUtc(c, MakeFt(2026, 3, 11, 0, 0, 0)));
    ManualClock clock(0, MakeFt(2026, 3, 10, 9, 0, 0));
    ScopedClockOverride over(clock);
    EXPECT_EQ(a, GetCurrentUtcDosDateTime());
}

TEST(TimeUtil, GmtFieldAsBias) {
    struct Case {
        int32_t gmt;
        bool daylight;
        int32_t bias;
    } cases[] = {
        {0, false, 0},      {1, false, -60},    {12, false, -720},  {13, false, 660},
        {19, false, 300},   {19, true, 240},    {23, false, 60},    {24, false, 0},
        {25, false, -25},   {330, false, -330}, {720, false, -720}, {721, false, 719},
        {1140, false, 300}, {1140, true, 240},  {1440, false, 0},   {0, true, -60},
        {-1, false, 0},     {1441, false, 0},  // invalid fields fall back to UTC
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.bias, GmtFieldToBiasMinutes(c.gmt, c.daylight))
            << c.gmt << (c.daylight ? " dst" : "");
    }
}

TEST(TimeUtil, GmtFieldAsHours) {
    struct Case {
        int32_t gmt;
        bool daylight;
        int32_t hours;
        bool west;
    } cases[] = {
        {0, false, 0, false},  {12, false, 12, false}, {12, true, 13, false},
        {13, false, 11, true}, {19, false, 5, true},   {19, true, 4, true},
        {24, false, 0, true},  {1140, false, 5, true}, {330, false, 5, false},
    };
    for (const Case& c : cases) {
        // The outputs start opposite to the expected values so each case proves both are assigned.
        int32_t hours = -1;
        bool west = !c.west;
        GmtFieldToHours(c.gmt, c.daylight, hours, west);
        EXPECT_EQ(c.hours, hours) << c.gmt;
        EXPECT_EQ(c.west, west) << c.gmt;
    }
}

TEST(TimeUtil, CustomerTimesFromGmtField) {
    // 09:00 at field 19, which is UTC-5, is 14:00 UTC; field 10, UTC+10, moves 09:00 to 23:00 on
    // the previous day. An invalid date or hour returns 0.
    EXPECT_EQ(UtcSeconds(2026, 1, 15, 14), CustomerTimeToUtc(2026, 1, 15, 9, 0, 19, false));
    EXPECT_EQ(UtcSeconds(2026, 7, 15, 13), CustomerTimeToUtc(2026, 7, 15, 9, 0, 1140, true));
    EXPECT_EQ(UtcSeconds(2026, 1, 14, 23), CustomerTimeToUtc(2026, 1, 15, 9, 0, 10, false));
    EXPECT_EQ(0, CustomerTimeToUtc(2026, 2, 29, 9, 0, 19, false));
    EXPECT_EQ(0, CustomerTimeToUtc(2026, 1, 15, 24, 0, 19, false));

    // 03:00 UTC is 22:00 of the previous day at UTC-5.
    const uint64_t now = MakeFt(2026, 1, 15, 3, 0, 0);
    SYSTEMTIME st;
    ASSERT_TRUE(GetCustomerNow(19, false, now, st));
    EXPECT_EQ(14, st.wDay);
    EXPECT_EQ(22, st.wHour);
    EXPECT_EQ(22 * 60, GetCustomerMinuteOfDay(19, false, now));
    EXPECT_EQ(UtcSeconds(2026, 1, 14, 5), GetCustomerMidnightToday(19, false, now));
    // UTC+9:30 is already past noon of the 15th.
    EXPECT_EQ(UtcSeconds(2026, 1, 14, 14, 30), GetCustomerMidnightToday(570, false, now));
}

TEST(TimeUtil, ScheduleText) {
    struct Case {
        const char* text;
        bool ok;
        int hour = 0;
        int minute = 0;
    } cases[] = {
        {"08:30", true, 8, 30},
        {"  23:59 ", true, 23, 59},
        {"00:00 x", true, 0, 0},
        {"    07:05", true, 7, 5},
        {"24:00", false},
        {"12:60", false},
        {"8:30", false},
        {"08-30", false},
        {"08:3", false},
        {"08:30x", false},
        {"", false},
        {"     08:30", false},  // 10 chars
        {"ab:cd", false},
    };
    for (const Case& c : cases) {
        // Outputs start at -1 and are checked only when parsing succeeds.
        int hour = -1, minute = -1;
        EXPECT_EQ(c.ok, ParseScheduleString(c.text, hour, minute)) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(c.hour, hour) << c.text;
            EXPECT_EQ(c.minute, minute) << c.text;
        }
    }
}

}  // namespace
