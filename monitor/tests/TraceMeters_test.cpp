// Trace meters on a set of their own with a clock the test moves.
#include "monitor/TraceMeters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// A fixed wall time in Unix seconds that the meters' clock begins at.
constexpr int64_t kMidday = 1765713600;  // some day at noon UTC

class TraceMetersTest : public ::testing::Test {
protected:
    // The set reads the time through a lambda over `now`, so tests move time by assigning or
    // adding to it.
    TraceMetersTest() : meters(true, [this] { return now.load(); }) {}
    // Seconds after the meters' start of day.
    void At(int hour, int minute) { now = meters.StartOfDay() + hour * 3600 + minute * 60; }
    // A line of 0 means no line is given, because line != 0 is passed as the line-given flag; the
    // lookup is expected to find the element.
    TraceMeterCounts Element(const char* description, const char* key, int line = 0) {
        TraceMeterCounts c;
        EXPECT_TRUE(meters.ElementCounts(description, key, line, line != 0, &c));
        return c;
    }

    // An atomic, because the clock lambda may be called from any thread that records or lists.
    std::atomic<int64_t> now{kMidday};
    TraceMeterSet meters;
};

TEST_F(TraceMetersTest, WindowsAreCalendarSlotsCountedFromTheStartOfDay) {
    for (int minute : {1, 4, 6}) {
        // The three hits fall at 10:01, 10:04 and 10:06, counted from the meters' start of day.
        At(10, minute);
        meters.Record("SipPort", "k", "/src/telephony/SipPort.cpp", 42, true);
    }
    TraceMeterCounts c = Element("SipPort", "k", 42);
    // The slots are fixed on the clock: window[0], the 5-minute slot 10:05 to 10:10, holds only
    // the 10:06 hit, while window[1], 10:00 to 10:30, and window[2], today, hold all three.
    EXPECT_EQ(c.window[0], 1) << "10:05-10:10 began with the third hit";
    EXPECT_EQ(c.window[1], 3);
    EXPECT_EQ(c.window[2], 3);
    EXPECT_EQ(c.total, 3);

    // At 10:31 both the 5-minute and the 30-minute slots have passed, and a plain read shows them
    // cleared.
    At(10, 31);  // a read rolls too
    c = Element("SipPort", "k", 42);
    EXPECT_EQ(c.window[0], 0);
    EXPECT_EQ(c.window[1], 0);
    EXPECT_EQ(c.window[2], 3);
    // Hour 34 is 10:00 on the following day, so today's count starts again at 0, while the
    // header's grand total keeps all 3 hits.
    At(34, 0);  // the next day
    EXPECT_EQ(Element("SipPort", "k", 42).window[2], 0);
    TraceMeterCounts h;
    ASSERT_TRUE(meters.HeaderCounts("SipPort", 42, &h));
    EXPECT_EQ(h.grandTotal, 3);
}

TEST_F(TraceMetersTest, RecordingOffCountsNothing) {
    meters.SetEnabled(false);
    meters.Record("d", "k", "f.cpp", 1, false);
    TraceMeterCounts c;
    // With recording off the hit creates no element, so the lookup fails.
    EXPECT_FALSE(meters.ElementCounts("d", "k", 0, false, &c));
    EXPECT_EQ(meters.List({}),
              std::vector<std::string>{"Error: Not a valid cmd for this process\n"});
}

TEST_F(TraceMetersTest, IntervalCheckLetsOneEventThroughPerInterval) {
    At(8, 0);
    // The first check passes and sets the mark.
    EXPECT_TRUE(meters.CheckInterval("guard", "gw1", true, "g.cpp", 7));
    now += 3599;
    // 3599 seconds after the mark, a second check is still refused.
    EXPECT_FALSE(meters.CheckInterval("guard", "gw1", true, "g.cpp", 7));
    meters.ClearMark("guard", "gw1", "g.cpp", 7);
    // Once the mark is cleared, the next check passes at once, even with the count flag off.
    EXPECT_TRUE(meters.CheckInterval("guard", "gw1", false, "g.cpp", 7));
    meters.SetInterval("guard", "gw1", "g.cpp", 7, 10);
    now += 11;
    // After SetInterval to 10 seconds, 11 seconds is enough for the next check to pass.
    EXPECT_TRUE(meters.CheckInterval("guard", "gw1", false, "g.cpp", 7));
    // Only the two checks made with the count flag true are counted, the one that passed and the
    // one that was refused; the two uncounted checks add nothing.
    EXPECT_EQ(Element("guard", "gw1").total, 2) << "only counted checks count";
}

TEST(TraceMeterFilter, GlobRules) {
    struct Case {
        const char* filter;
        const char* text;
        bool match;
    };
    // The cases show that matching is case-sensitive and covers the whole text. [ ] takes ranges
    // and [^ ] negates them, ? stands for exactly one character, a backslash makes * literal, an
    // unclosed bracket matches nothing and an empty filter matches anything.
    const Case cases[] = {
        {"", "anything", true},     {"*", "", true},           {"Sip*", "SipPort", true},
        {"Sip*", "sipport", false}, {"[A-C]x", "Bx", true},    {"[A-C]x", "Dx", false},
        {"[^A-C]x", "Dx", true},    {"[^A-C]x", "Ax", false},  {"S?p", "Sip", true},
        {"S?p", "Sp", false},       {"a\\*", "a*", true},      {"a\\*", "ab", false},
        {"*Port", "SipPort", true}, {"Sip", "SipPort", false}, {"[ab", "a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TraceMeterFilterMatches(c.filter, c.text), c.match)
            << c.filter << " ~ " << c.text;
}

TEST_F(TraceMetersTest, EmptyListIsHeadingsDashesAndZeroTotals) {
    std::vector<std::string> lines = meters.List({});
    // An empty set still gives four lines: the heading row, the dash underline, a 112-dash rule,
    // and a totals row of 68 spaces followed by five zero columns.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "\nLine# Description                                   Key               5 Min.  "
              "30 Min.   Today    Total   GTotal LastUpdate");
    EXPECT_EQ(lines[1], "\n----- ----------------------------                  ----------  \n");
    EXPECT_EQ(lines[2], std::string(112, '-') + "\n");
    EXPECT_EQ(lines[3], std::string(68, ' ') + "       0        0        0        0        0\n");
}

TEST_F(TraceMetersTest, ListRowsFiltersAndReset) {
    At(9, 0);
    meters.Record("SipPort", "a", "/src/SipPort.cpp", 10, false);
    meters.Record("SipPort", "a", "/src/SipPort.cpp", 10, false);
    meters.Record("SipPort", "b", "/src/SipPort.cpp", 10, false);
    meters.Record("Other", "x", "/src/Other.cpp", 20, false);

    TraceMeterListOptions byKey;
    byKey.descFilter = "Sip*";
    byKey.keyGiven = true;
    byKey.keyFilter = "a";
    byKey.reset = true;
    std::vector<std::string> lines = meters.List(byKey);
    ASSERT_EQ(lines.size(), 6u);
    char row[128];
    // The row format is the line number in 5 columns, the description in 46, the key in 15, and
    // then five 8-wide counts, all 2 for key a.
    std::snprintf(row, sizeof row, "%-5d %-46s%-15s %8d %8d %8d %8d %8d ", 10, "SipPort", "a", 2, 2,
                  2, 2, 2);
    EXPECT_EQ(lines[2].substr(0, std::strlen(row)), row);
    // A reset combined with a key filter is refused with a message line, and no counts are reset.
    EXPECT_EQ(lines[3], "\n/reset not allowed when 'key' specified.");
    EXPECT_EQ(Element("SipPort", "a").total, 2) << "nothing reset";

    TraceMeterListOptions headers;
    headers.file = true;
    headers.reset = true;
    headers.descFilter = "SipPort";
    lines = meters.List(headers);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[2].find(" SipPort "), std::string::npos);
    // With the file option the listing shows the source file's base name under the header, without
    // its directory.
    EXPECT_EQ(lines[3], "    FILE=SipPort.cpp\n");
    // The totals cover both SipPort keys, 2 + 1 = 3, as they stood before the reset cleared them.
    EXPECT_EQ(lines[5], std::string(68, ' ') + "       3        3        3        3        3\n");
    TraceMeterCounts h;
    ASSERT_TRUE(meters.HeaderCounts("SipPort", 10, &h));
    EXPECT_EQ(h.total, 0);
    EXPECT_EQ(h.grandTotal, 3) << "the grand total survives a reset";
    // After the reset the header's total is 0 and its reset count is 1, the grand total keeps 3,
    // and key b is cleared as well.
    EXPECT_EQ(h.resetCount, 1);
    EXPECT_EQ(Element("SipPort", "b").total, 0);

    TraceMeterListOptions nozero;
    nozero.nozero = true;
    nozero.lastReset = true;
    nozero.descFilter = "Other";
    lines = meters.List(nozero);
    ASSERT_EQ(lines.size(), 5u);
    // Other was never reset, so its last-reset column reads NEVER.
    EXPECT_NE(lines[2].find("NEVER"), std::string::npos) << "never reset";
}

// The listing pauses its lock while recorders add meters (and grow the
// maps); it must not walk a map that changed under it.
TEST_F(TraceMetersTest, ListingWhileOthersRecordNewMeters) {
    meters.SetListPauseMs(0);
    // The seeded meters make sure every listing has at least 200 rows, plus the four lines an
    // empty list has, while the recorder adds more meters.
    for (int i = 0; i < 200; ++i)
        meters.Record("seed", std::to_string(i).c_str(), "s.cpp", i, true);
    std::atomic<bool> done{false};
    std::thread recorder([&] {
        for (int i = 0; i < 1000; ++i) {
            meters.Record(("d" + std::to_string(i)).c_str(), "k", "r.cpp", i, true);
            // Yielding every tenth meter lets the listing thread run between recorder inserts.
            if (i % 10 == 0) std::this_thread::yield();
        }
        done = true;
    });
    // Listing stops after ten rounds or once the recorder has finished, whichever comes first.
    for (int round = 0; round < 10 && !done; ++round) {
        TraceMeterListOptions o;
        // Rounds alternate between listings with and without a key filter.
        o.keyGiven = round % 2 == 0;
        EXPECT_GE(meters.List(o).size(), 204u);
    }
    recorder.join();
}

}  // namespace
