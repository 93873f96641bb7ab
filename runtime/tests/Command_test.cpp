/*
 * Tests the command registry, the parsing of number and date argument values, range errors and
 * usage text as a Reader prints them for a session line, and the link between array arguments. The
 * commands below are registered at namespace scope through the PYX macros, so they are already in
 * the registry when the tests look them up by long or short name, with or without a service name.
 * Usage and range tests go through Reader::ExecuteSessionLine and compare its whole output string.
 * The linked-array test builds its command by hand and calls DeclareArguments itself before any
 * value is set.
 */
#include "runtime/Command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "runtime/Reader.h"

namespace {

// Registered twice under one name: the later registration must win.
class FirstTwin : public Command {
    PYX_DECLARE_COMMAND(FirstTwin)
public:
    void Execute() override {}
};
PYX_IMPLEMENT_COMMAND(FirstTwin, "twin", "tw", "first");
class SecondTwin : public Command {
    PYX_DECLARE_COMMAND(SecondTwin)
public:
    void Execute() override {}
};
// Same long and short names as FirstTwin; LookupRules expects this descriptor, with description
// "second", under both "twin" and "tw".
PYX_IMPLEMENT_COMMAND(SecondTwin, "twin", "tw", "second");

class HiddenCommand : public Command {
    PYX_DECLARE_COMMAND(HiddenCommand)
public:
    void Execute() override {}
};
// The leading dash hides the command: LookupRules finds it by none of its names, while the
// descriptor stores the long name without the dash and has ownsNames set.
PYX_IMPLEMENT_COMMAND(HiddenCommand, "-hidden", "hid", "hidden");

class ServiceCommand : public Command {
    PYX_DECLARE_COMMAND(ServiceCommand)
public:
    void Execute() override {}
};
// The bracketed prefix becomes the descriptor's serviceName "svc" and the long name "svccmd", so
// lookups find it only when they pass that service.
PYX_IMPLEMENT_COMMAND(ServiceCommand, "[svc]svccmd", "sc", "service only");

// Usage layout: a long name list of switches with value names.
class WrapCommand : public Command {
    PYX_DECLARE_COMMAND(WrapCommand)
public:
    // Required arguments print without brackets, and a required switch is listed before the
    // optional ones, as in "/required RequiredValue" in the expected usage.
    WrapCommand() {
        m_first.SetRequired();
        m_required.SetRequired();
    }
    void DeclareArguments() override {
        AddParameter("FirstParameter", m_first);
        AddParameter("OptionalParameter", m_second);
        AddSwitch("IntervalMilliseconds", "interval", m_interval);
        // Both "-destination" and "/start" appear as "/destination" and "/start" in the usage, so
        // the leading marker is dropped from the name.
        AddSwitch("DestinationAddress", "-destination", m_destination);
        // A null value name makes the usage show "[/verbose]" with no value after it.
        AddSwitch(nullptr, "verbose", m_verbose);
        AddSwitch("StartTime", "/start", m_start);
        AddSwitch("RequiredValue", "required", m_required);
        // The base call adds the switches that close every usage line, "[/help] [/?]".
        Command::DeclareArguments();
    }
    void Execute() override {}
    ArgString m_first, m_second, m_destination, m_required;
    ArgNumber m_interval;
    ArgBOOL m_verbose;
    ArgDateTime m_start;
};
PYX_IMPLEMENT_COMMAND(WrapCommand, "wrap", "wrap", "usage layout");

class LongItemCommand : public Command {
    PYX_DECLARE_COMMAND(LongItemCommand)
public:
    void DeclareArguments() override {
        // This value name alone is wider than a 78-column line; the usage test expects it to stay
        // on the first line and not push an empty first line.
        AddSwitch("AValueNameSoLongThatTheItemAloneIsWiderThanTheSeventyEightColumnsOfALine", "x",
                  m_x);
        AddSwitch("Y", "y", m_y);
        Command::DeclareArguments();
    }
    void Execute() override {}
    ArgString m_x, m_y;
};
PYX_IMPLEMENT_COMMAND(LongItemCommand, "longitem", "li", "one wide item");

TEST(CommandRegistry, LookupRules) {
    const CommandDescriptor* twin = LookupCommand("twin", nullptr);
    ASSERT_NE(twin, nullptr);
    EXPECT_STREQ(twin->description, "second");
    EXPECT_EQ(LookupCommand("tw", nullptr), twin);

    // Hidden: not by its long name, its stripped name, nor its short name.
    EXPECT_EQ(LookupCommand("hidden", nullptr), nullptr);
    EXPECT_EQ(LookupCommand("-hidden", nullptr), nullptr);
    EXPECT_EQ(LookupCommand("hid", nullptr), nullptr);
    EXPECT_STREQ(HiddenCommand::s_descriptor.longName, "hidden");
    EXPECT_TRUE(HiddenCommand::s_descriptor.ownsNames);

    // A service command: only for its service; any-service commands for all.
    EXPECT_EQ(LookupCommand("svccmd", nullptr), nullptr);
    EXPECT_EQ(LookupCommand("svccmd", ""), nullptr);
    EXPECT_EQ(LookupCommand("svccmd", "other"), nullptr);
    EXPECT_NE(LookupCommand("sc", "svc"), nullptr);
    EXPECT_STREQ(ServiceCommand::s_descriptor.serviceName, "svc");
    // "quit" is reached with the service "svc" and "q" with none, so commands without a service
    // prefix answer any service, while "twin" below does not.
    EXPECT_NE(LookupCommand("quit", "svc"), nullptr);
    EXPECT_NE(LookupCommand("q", nullptr), nullptr);
    // A plain command is not visible to a reader of a service.
    EXPECT_EQ(LookupCommand("twin", "svc"), nullptr);
    // Names compare case-sensitively.
    EXPECT_EQ(LookupCommand("QUIT", nullptr), nullptr);

    // IsKnownCommand keeps the same hiding rule as LookupCommand.
    EXPECT_TRUE(IsKnownCommand("echo"));
    EXPECT_FALSE(IsKnownCommand("hidden"));
}

// Expected parsing: all-digit text is decimal, "1F" with or without 0x is hex, values up to 32
// bits wrap into int32 (0xFFFFFFFF and 4294967295 give -1), while more than 32 bits, a signed hex
// value, trailing junk and empty text fail.
TEST(CommandArgs, Numbers) {
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    } cases[] = {
        {"12", true, 12},          {"0x1F", true, 31}, {"1F", true, 31},
        {"-5", true, -5},          {"0", true, 0},     {"0xFFFFFFFF", true, -1},
        {"4294967295", true, -1},  {"12x", false, 0},  {"", false, 0},
        {"0x100000000", false, 0}, {"-0x5", false, 0}, {"g", false, 0},
        {"99999999999", false, 0},
    };
    for (const Case& c : cases) {
        int32_t v = 0;
        EXPECT_EQ(ParseCommandNumber(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// Fixes local time to a known offset for each date test and restores the caller's TZ afterwards,
// since ParseCommandDateTime reads dates as local times.
class DateTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Remembers whether TZ was set at all, so TearDown can unset it rather than leave an empty
        // value behind.
        m_hadTz = tz != nullptr;
        if (tz) m_tz = tz;
        setenv("TZ", "XYZ-2", 1);  // local time is UTC+2, no daylight saving
        // tzset makes the C library reread TZ; without it the new offset would not take effect.
        tzset();
    }
    void TearDown() override {
        if (m_hadTz)
            setenv("TZ", m_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // timegm ignores TZ, so expected values stay plain UTC whatever the fixture sets.
    static int64_t Utc(int y, int mo, int d, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        return timegm(&tm);
    }
    bool m_hadTz = false;
    std::string m_tz;
};

// Each accepted date is two hours ahead of UTC: "1/1/75 1:30:15 PM" is 13:30:15 local, expected as
// 11:30:15 UTC. Two-digit years 24, 39 and 75 map to 2024, 2039 and 1975, while 40 maps to 1940
// and is refused; "12 pm" is noon and "12:00 a" midnight, so the latter lands on the previous day
// at 22:00. Years up to 3000 pass, 3001 fails.
TEST_F(DateTest, DatesAreLocalTimes) {
    struct Case {
        const char* text;
        bool ok;
        int64_t utc;
    } cases[] = {
        {"2/29/21", false, 0},
        {"2/29/24", true, Utc(2024, 2, 28, 22, 0, 0)},
        {"12/31/39 12:00 am", true, Utc(2039, 12, 30, 22, 0, 0)},
        {"1/1/40", false, 0},  // 1940: before 1970
        {"1/1/75 1:30:15 PM", true, Utc(1975, 1, 1, 11, 30, 15)},
        {"1/1/75 12 pm", true, Utc(1975, 1, 1, 10, 0, 0)},
        {"1/1/75 12:00 a", true, Utc(1974, 12, 31, 22, 0, 0)},
        {" 6 / 15 / 2010 _ 08:05", true, Utc(2010, 6, 15, 6, 5, 0)},
        {"6/15/2010_08:05:07pm", true, Utc(2010, 6, 15, 18, 5, 7)},
        {"12/31/3000 23:59:59", true, Utc(3000, 12, 31, 21, 59, 59)},
        {"1/2/3001", false, 0},
        {"13/1/20", false, 0},
        {"1/1/20 24:00", false, 0},
        {"1/1/20 10 xm", false, 0},
        {"1/1/20 10:00 pm extra", false, 0},
        {"1/1", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        int64_t v = -1;
        EXPECT_EQ(ParseCommandDateTime(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.utc) << c.text;
        }
    }
}

// /repeat accepts 1 through 100000000 inclusive; each case checks the exact error line, naming the
// command and switch.
TEST(CommandArgs, RangeBoundsAreInclusiveAndReported) {
    Reader reader;
    std::string out;
    struct Case {
        const char* line;
        const char* output;
    } cases[] = {
        {"read_file x /repeat 0",
         "read_file: Error for /repeat: Value of 0 too small. Minimum is 1.\n"},
        {"read_file x /repeat 100000001",
         "read_file: Error for /repeat: Value of 100000001 too large. Maximum is 100000000.\n"},
        {"read_file x /repeat 12x", "read_file: Error for /repeat: Invalid number: 12x\n"},
    };
    for (const Case& c : cases) {
        out.clear();
        reader.ExecuteSessionLine(c.line, nullptr, &out);
        EXPECT_EQ(out, c.output) << c.line;
    }
    // The same inclusive bounds on a bare ArgNumber: the maximum itself is accepted.
    ArgNumber n(1, 100000000);
    EXPECT_TRUE(n.SetValue("100000000", nullptr));
    EXPECT_EQ(n.Value(), 100000000);
    EXPECT_FALSE(n.SetValue("0", nullptr));
    // An ArgBOOL refuses "1" as a value.
    ArgBOOL b;
    EXPECT_FALSE(b.SetValue("1", nullptr));
}

// The wrap case traced: "Usage: wrap " is 12 columns, so continuation lines are indented 12
// spaces; the first line ends at column 70 because adding "[/interval IntervalMilliseconds]" would
// exceed 78, and the second line is 12 + 32 + 34 = 78 columns, exactly the limit, so "[/verbose]"
// starts the third. For longitem the indent is 16, the width of "Usage: longitem ".
TEST(CommandUsage, ExactLinesAndWrapping) {
    Reader reader;
    struct Case {
        const char* line;
        const char* usage;
    } cases[] = {
        {"read_file /?", "Usage: read_file InputFile [/repeat RepeatCount] [/help] [/?]\n"},
        {"quit /help", "Usage: quit [/help] [/?]\n"},
        // Required switches first, then optional ones; wrapped at 78 columns
        // under the first item.
        {"wrap -?",
         "Usage: wrap FirstParameter [OptionalParameter] /required RequiredValue\n"
         "            [/interval IntervalMilliseconds] [/destination DestinationAddress]\n"
         "            [/verbose] [/start StartTime] [/help] [/?]\n"},
        // One item wider than a line stays on the first line.
        {"longitem /?",
         "Usage: longitem [/x "
         "AValueNameSoLongThatTheItemAloneIsWiderThanTheSeventyEightColumnsOfALine]\n"
         "                [/y Y] [/help] [/?]\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        reader.ExecuteSessionLine(c.line, nullptr, &out);
        EXPECT_EQ(out, c.usage) << c.line;
    }
}

// Values are set alternately on the two arrays; LinkedPosition is expected to give the matching
// tag index for names 0 and 1, -1 past the last value, and -2 when asked about an argument that is
// not a declared array.
TEST(CommandArgs, LinkedArrayValuesRecordPositions) {
    struct Linked : Command {
        void Execute() override {}
        const char* GetName() override { return "linked"; }
        void DeclareArguments() override {
            AddParameter("Names", names);
            AddSwitch("Tag", "tag", tags);
            Command::DeclareArguments();
        }
        ArgStringArray names;
        ArgStringArray tags;
        ArgString other;
    } cmd;
    // No reader runs this command, so DeclareArguments is called here; the Link and LinkedPosition
    // checks below run only after it.
    cmd.DeclareArguments();
    EXPECT_EQ(cmd.tags.Link(), ARG_STRING_ARRAY);
    ASSERT_TRUE(cmd.tags.SetValue("t0", nullptr));
    ASSERT_TRUE(cmd.names.SetValue("n0", nullptr));
    ASSERT_TRUE(cmd.tags.SetValue("t1", nullptr));
    ASSERT_TRUE(cmd.names.SetValue("n1", nullptr));
    EXPECT_EQ(cmd.names.LinkedPosition(0, &cmd.tags), 0);
    EXPECT_EQ(cmd.names.LinkedPosition(1, &cmd.tags), 1);
    EXPECT_EQ(cmd.names.LinkedPosition(2, &cmd.tags), -1);
    EXPECT_EQ(cmd.names.LinkedPosition(0, &cmd.other), -2);
}

}  // namespace
