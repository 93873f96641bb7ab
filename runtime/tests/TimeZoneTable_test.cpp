/*
 * Checks the time zone table and the rule evaluator that converts between UTC and zone-local time.
 * The table comes from a TimeZoneSource through GetTimeZones and is looked up by key with
 * FindTimeZone or by position with GetTimeZoneByIndex. The tests check the table's sort order, the
 * fields of a few known zones, and that SystemTimeToTzSpecificLocalTime and its inverse agree with
 * the C library's localtime_r under a zone set by ScopedTz. Hand-written rule structures check the
 * transitions apart from the loaded data. A FakeSource then replaces the source to check which
 * broken keys the loader drops, and is cleared with a null source afterwards.
 */
#include "runtime/TimeZoneTable.h"

#include <gtest/gtest.h>

#include <map>

#include "runtime/tests/TimeTestSupport.h"

namespace {

// UTC year of the current clock. Tests that compare loaded rules or daylight state use it so they
// follow the year the run happens in.
int CurrentYear() {
    SYSTEMTIME st;
    FileTimeToSystemTime(CurrentUtcFileTime(), st);
    return st.wYear;
}

// Looks up a key and returns its rules, recording a non-fatal failure when the key is missing. In
// that case a shared static structure, zero-initialised as any static is, comes back so callers
// can keep reading fields without a null check.
const TIME_ZONE_INFORMATION& Zone(const char* key) {
    int index = -1;
    const TimeZoneEntry* entry = FindTimeZone(key, index);
    EXPECT_NE(nullptr, entry) << key;
    static TIME_ZONE_INFORMATION none;
    return entry ? entry->tzi : none;
}

TEST(TimeZoneTable, LoadsWindowsZonesInBiasOrder) {
    const std::vector<TimeZoneEntry>& zones = GetTimeZones(true);
    ASSERT_GT(zones.size(), 100u);
    // Zones must run from the largest Bias to the smallest, with ties ordered by display name
    // ascending. Bias is minutes added to local time to get UTC, so Eastern's 300 sorts before
    // zones east of it.
    for (size_t i = 1; i < zones.size(); ++i) {
        const TimeZoneEntry& a = zones[i - 1];
        const TimeZoneEntry& b = zones[i];
        EXPECT_TRUE(a.tzi.Bias > b.tzi.Bias ||
                    (a.tzi.Bias == b.tzi.Bias && a.displayName <= b.displayName))
            << a.keyName << " before " << b.keyName;
    }
    // Index 0 is the stored first entry itself. Indices below zero or equal to the size give null.
    EXPECT_EQ(&zones.front(), GetTimeZoneByIndex(0));
    EXPECT_EQ(nullptr, GetTimeZoneByIndex(-1));
    EXPECT_EQ(nullptr, GetTimeZoneByIndex(static_cast<int>(zones.size())));

    // Index starts at 0 so the check below shows that a miss writes -1 into it.
    int index = 0;
    EXPECT_EQ(nullptr, FindTimeZone("No Such Standard Time", index));
    EXPECT_EQ(-1, index);
    const TimeZoneEntry* eastern = FindTimeZone("Eastern Standard Time", index);
    ASSERT_NE(nullptr, eastern);
    EXPECT_EQ(eastern, GetTimeZoneByIndex(index));
    EXPECT_EQ("(UTC-05:00) Eastern Standard Time", eastern->displayName);
    EXPECT_STREQ("Eastern Standard Time", eastern->tzi.StandardName);
    EXPECT_STREQ("Eastern Daylight Time", eastern->tzi.DaylightName);
    // Second Sunday of March and first Sunday of November, both at 02:00.
    const TIME_ZONE_INFORMATION& tzi = eastern->tzi;
    // Bias 300 with DaylightBias -60 gives five hours behind UTC in winter and 300 + (-60) = 240
    // minutes, four hours, in summer.
    EXPECT_EQ(300, tzi.Bias);
    EXPECT_EQ(0, tzi.StandardBias);
    EXPECT_EQ(-60, tzi.DaylightBias);
    // wYear 0 marks a rule that repeats every year. wDay then counts the week of the month (2 =
    // second), and wDayOfWeek 0 is Sunday.
    EXPECT_EQ(0, tzi.DaylightDate.wYear);
    EXPECT_EQ(3, tzi.DaylightDate.wMonth);
    EXPECT_EQ(0, tzi.DaylightDate.wDayOfWeek);
    EXPECT_EQ(2, tzi.DaylightDate.wDay);
    EXPECT_EQ(2, tzi.DaylightDate.wHour);
    EXPECT_EQ(11, tzi.StandardDate.wMonth);
    EXPECT_EQ(1, tzi.StandardDate.wDay);
    EXPECT_EQ(2, tzi.StandardDate.wHour);
    // Europe switches on the last Sunday.
    EXPECT_EQ(5, Zone("W. Europe Standard Time").DaylightDate.wDay);
    EXPECT_FALSE(ZoneHasDaylightRules(Zone("Tokyo Standard Time")));
}

// The rule evaluator on the table's structure must give what the C library
// gives from tzdata, hour by hour through the year the rules were taken for,
// and on both sides of each transition.
TEST(TimeZoneTable, RulesAgreeWithCLibrary) {
    // Each table key maps to the tz database name the C library uses for the same place. Sydney
    // and Santiago have daylight spans across the year end; Tokyo and Kolkata have no daylight
    // time, and Kolkata's offset is not whole hours.
    const std::map<std::string, std::string> zones = {
        {"Eastern Standard Time", "America/New_York"},
        {"W. Europe Standard Time", "Europe/Berlin"},
        {"AUS Eastern Standard Time", "Australia/Sydney"},
        {"Pacific SA Standard Time", "America/Santiago"},
        {"Tokyo Standard Time", "Asia/Tokyo"},
        {"India Standard Time", "Asia/Kolkata"},
    };
    const int year = CurrentYear();
    const uint64_t first = MakeFt(year, 1, 1, 0, 0, 0);
    // Quarter-hour steps reach every transition minute and half-hour offsets: 96 steps a day over
    // 365 days is 35,040 checks per zone.
    const uint64_t step = 15 * kFileTimeUnitsPerMinute;
    for (const auto& [key, tzName] : zones) {
        const TIME_ZONE_INFORMATION& zone = Zone(key.c_str());
        // Points the C library's zone at the tz name for this iteration, so localtime_r gives the
        // expected local reading.
        ScopedTz tz(tzName.c_str());
        int mismatches = 0;
        // Stops a zone after three mismatches so one wrong rule does not flood the output.
        for (uint64_t ft = first; ft < first + 365 * kFileTimeUnitsPerDay && mismatches < 3;
             ft += step) {
            SYSTEMTIME utc, local;
            ASSERT_TRUE(FileTimeToSystemTime(ft, utc));
            ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(zone, utc, local));
            const time_t t = static_cast<time_t>(TimeFromFileTime(ft));
            struct tm expected;
            ASSERT_NE(nullptr, localtime_r(&t, &expected));
            const bool same = local.wYear == expected.tm_year + 1900 &&
                              local.wMonth == expected.tm_mon + 1 &&
                              local.wDay == expected.tm_mday && local.wHour == expected.tm_hour &&
                              local.wMinute == expected.tm_min;
            if (!same) ++mismatches;
            EXPECT_TRUE(same) << key << " at UTC " << utc.wMonth << "/" << utc.wDay << " "
                              << utc.wHour << ":" << utc.wMinute << " gives " << local.wHour << ":"
                              << local.wMinute << ", C library " << expected.tm_hour << ":"
                              << expected.tm_min;
            // Back to UTC: exact except in the repeated hour after a switch back.
            SYSTEMTIME back;
            ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(zone, local, back));
            uint64_t backFt;
            ASSERT_TRUE(SystemTimeToFileTime(back, backFt));
            // Round-trip error in file-time units. In the repeated hour the local reading maps
            // back to the standard-time instant, later by -DaylightBias minutes, which is 60
            // minutes for Eastern.
            const int64_t diff = static_cast<int64_t>(backFt) - static_cast<int64_t>(ft);
            EXPECT_TRUE(diff == 0 || diff == static_cast<int64_t>(zone.DaylightBias) *
                                                 -static_cast<int64_t>(kFileTimeUnitsPerMinute))
                << key;
        }
    }
}

// Rules written by hand, so the evaluator is checked apart from ICU.
TIME_ZONE_INFORMATION UsEastern() {
    TIME_ZONE_INFORMATION z;
    z.Bias = 300;
    z.DaylightBias = -60;
    z.DaylightDate = MakeSt(0, 3, 2, 2);   // second Sunday of March, 02:00
    z.StandardDate = MakeSt(0, 11, 1, 2);  // first Sunday of November, 02:00
    return z;
}

TEST(TimeZoneTable, HandWrittenRulesAtTheirTransitions) {
    const TIME_ZONE_INFORMATION us = UsEastern();
    // Each case pairs a UTC instant with its expected local reading. In March, 06:59 UTC is 01:59
    // standard time, and at 07:00 the clock jumps to 03:00 daylight time. In November, 05:59 UTC
    // is 01:59 daylight time and 06:00 UTC is 01:00 standard time, the start of the repeated hour.
    struct Case {
        SYSTEMTIME utc, local;
    } toLocal[] = {
        {MakeSt(2026, 3, 8, 6, 59), MakeSt(2026, 3, 8, 1, 59)},
        {MakeSt(2026, 3, 8, 7, 0), MakeSt(2026, 3, 8, 3, 0)},
        {MakeSt(2026, 11, 1, 5, 59), MakeSt(2026, 11, 1, 1, 59)},
        {MakeSt(2026, 11, 1, 6, 0), MakeSt(2026, 11, 1, 1, 0)},
        {MakeSt(2027, 3, 14, 7, 0), MakeSt(2027, 3, 14, 3, 0)},  // week 2 in another year
    };
    for (const Case& c : toLocal) {
        SYSTEMTIME local;
        ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(us, c.utc, local));
        EXPECT_EQ(c.local.wDay, local.wDay)
            << c.utc.wMonth << "/" << c.utc.wDay << " " << c.utc.wHour;
        EXPECT_EQ(c.local.wHour, local.wHour)
            << c.utc.wMonth << "/" << c.utc.wDay << " " << c.utc.wHour;
        EXPECT_EQ(c.local.wMinute, local.wMinute);
    }
    // The skipped hour reads as standard time, the repeated one too.
    SYSTEMTIME utc;
    // Local 02:30 on the March day never occurs; read as standard time it is 02:30 + 5 h = 07:30
    // UTC. Local 01:30 in November occurs twice, and the standard reading gives 06:30 UTC rather
    // than 05:30.
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(us, MakeSt(2026, 3, 8, 2, 30), utc));
    EXPECT_EQ(7, utc.wHour);
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(us, MakeSt(2026, 11, 1, 1, 30), utc));
    EXPECT_EQ(6, utc.wHour);

    // Southern hemisphere: daylight time spans the new year.
    TIME_ZONE_INFORMATION sydney;
    // Bias -600 is ten hours ahead of UTC. Daylight starts in October and ends in April, so the
    // start month comes after the end month and the daylight span wraps the year end.
    sydney.Bias = -600;
    sydney.DaylightBias = -60;
    sydney.DaylightDate = MakeSt(0, 10, 1, 2);
    sydney.StandardDate = MakeSt(0, 4, 1, 3);
    // Dates on both sides of the new year read as daylight time, and a June date as standard time.
    EXPECT_EQ(1, IsDaylightTime(sydney, MakeSt(2026, 12, 31, 14)));
    EXPECT_EQ(1, IsDaylightTime(sydney, MakeSt(2027, 1, 15, 3)));
    EXPECT_EQ(0, IsDaylightTime(sydney, MakeSt(2026, 6, 1, 3)));

    // An absolute date holds for its own year only.
    TIME_ZONE_INFORMATION once = us;
    once.DaylightDate = MakeSt(2026, 4, 1, 2);
    once.StandardDate = MakeSt(2026, 10, 1, 2);
    EXPECT_EQ(1, IsDaylightTime(once, MakeSt(2026, 6, 1, 12)));
    EXPECT_EQ(0, IsDaylightTime(once, MakeSt(2027, 6, 1, 12)));
}

TEST(TimeZoneTable, DaylightState) {
    const TIME_ZONE_INFORMATION& eastern = Zone("Eastern Standard Time");
    const int year = CurrentYear();
    EXPECT_EQ(1, IsDaylightTime(eastern, MakeSt(year, 7, 1, 12)));
    EXPECT_EQ(0, IsDaylightTime(eastern, MakeSt(year, 1, 15, 12)));
    EXPECT_EQ(0, IsDaylightTime(Zone("Tokyo Standard Time"), MakeSt(year, 7, 1, 12)));
    EXPECT_EQ(1, IsDaylightTime(Zone("AUS Eastern Standard Time"), MakeSt(year, 1, 15, 3)));
    // -1 marks an invalid date such as month 13, apart from the 0 of standard time.
    EXPECT_EQ(-1, IsDaylightTime(eastern, MakeSt(year, 13, 1)));
}

TEST(TimeZoneTable, CustomerTimeToUtc) {
    const int year = CurrentYear();
    // The zone decides daylight saving, the GMT field the standard offset.
    EXPECT_EQ(UtcSeconds(year, 7, 1, 13),
              GetSystemTimeFromCustTime(year, 7, 1, 9, 0, 19, "Eastern Standard Time"));
    EXPECT_EQ(UtcSeconds(year, 1, 15, 14),
              GetSystemTimeFromCustTime(year, 1, 15, 9, 0, 1140, "Eastern Standard Time"));
    // With an empty or unknown key only the standard offset applies, so the July 09:00 gives 14:00
    // UTC with no daylight shift.
    EXPECT_EQ(UtcSeconds(year, 7, 1, 14), GetSystemTimeFromCustTime(year, 7, 1, 9, 0, 19, ""));
    EXPECT_EQ(UtcSeconds(year, 7, 1, 14),
              GetSystemTimeFromCustTime(year, 7, 1, 9, 0, 19, "No Such Standard Time"));
    // Month 13, February 30, a negative year and the year 1960 are all rejected with 0.
    EXPECT_EQ(0, GetSystemTimeFromCustTime(year, 13, 1, 9, 0, 19, "Eastern Standard Time"));
    EXPECT_EQ(0, GetSystemTimeFromCustTime(year, 2, 30, 9, 0, 19, ""));
    EXPECT_EQ(0, GetSystemTimeFromCustTime(-5, 1, 1, 9, 0, 19, ""));
    EXPECT_EQ(0, GetSystemTimeFromCustTime(1960, 1, 1, 9, 0, 19, ""));
}

TEST(TimeZoneTable, CampaignHours) {
    EXPECT_EQ(19, GetCampaignTimeZoneHours("Eastern Standard Time", 1));
    EXPECT_EQ(9, GetCampaignTimeZoneHours("Tokyo Standard Time", 1));
    EXPECT_EQ(0, GetCampaignTimeZoneHours("UTC", 1));
    // An unknown key gives 0, the same as UTC, whatever the second argument.
    EXPECT_EQ(0, GetCampaignTimeZoneHours("No Such Standard Time", 7));
}

// A source whose zones fail in chosen ways, to check the loader's skips.
class FakeSource : public TimeZoneSource {
public:
    // One fake subkey: its display text, its Bias, and whether reading its rules and its standard
    // name succeed.
    struct Zone {
        std::string key, display;
        int32_t bias;
        bool tziOk = true, stdOk = true;
    };
    explicit FakeSource(std::vector<Zone> zones) : m_zones(std::move(zones)) {}
    bool Open() override { return true; }
    // Reports one more subkey than exists, so the loader meets an index whose name lookup fails.
    int SubkeyCount() override { return static_cast<int>(m_zones.size()) + 1; }
    bool KeyName(int index, std::string& name) override {
        if (static_cast<size_t>(index) >= m_zones.size()) return false;  // enumeration fails
        name = m_zones[static_cast<size_t>(index)].key;
        return true;
    }
    bool Display(const std::string& key, std::string& display) override {
        // An empty display counts as a failure, which is how K2 is dropped.
        display = Find(key).display;
        return !display.empty();
    }
    bool Tzi(const std::string& key, TIME_ZONE_INFORMATION& tzi) override {
        // Bias is written even when the read then reports failure.
        tzi.Bias = Find(key).bias;
        return Find(key).tziOk;
    }
    bool StdName(const std::string& key, std::string& name) override {
        name = key + " std";
        return Find(key).stdOk;
    }
    bool DltName(const std::string& key, std::string& name) override {
        // Longer than the field holds; the loaded entry is expected to keep 63 characters of it.
        name = std::string(80, 'd');
        return true;
    }

private:
    const Zone& Find(const std::string& key) {
        for (const Zone& z : m_zones) {
            if (z.key == key) return z;
        }
        // Unknown keys fall back to the first zone, so m_zones must not be empty.
        return m_zones.front();
    }
    std::vector<Zone> m_zones;
};

TEST(TimeZoneTable, LoaderSkipsBrokenKeysAndSorts) {
    // Expected order: K6 and K3 share Bias 300, and "m west" sorts before "z west". K4 and K1
    // share -60 and follow, "a east" before "b east". K2, K5 and K7 are dropped.
    SetTimeZoneSource(std::make_unique<FakeSource>(std::vector<FakeSource::Zone>{
        {"K1", "b east", -60},
        {"K2", "", 0},  // no display: skipped
        {"K3", "z west", 300},
        {"K4", "a east", -60},
        {"K5", "broken", 120, false},        // no rules: skipped
        {"K6", "m west", 300, true, false},  // no standard name: kept, name empty
        {"K7", std::string(100, 'x'), 0},    // display too long: skipped
    }));
    const std::vector<TimeZoneEntry>& zones = GetTimeZones(false);
    std::vector<std::string> keys;
    for (const TimeZoneEntry& z : zones) keys.push_back(z.keyName);
    EXPECT_EQ((std::vector<std::string>{"K6", "K3", "K4", "K1"}), keys);
    EXPECT_STREQ("", zones[0].tzi.StandardName);
    EXPECT_STREQ("K3 std", zones[1].tzi.StandardName);
    EXPECT_EQ(63u, std::string(zones[1].tzi.DaylightName).size());
    // Clears the fake source so it does not carry into other tests.
    SetTimeZoneSource(nullptr);
}

}  // namespace
