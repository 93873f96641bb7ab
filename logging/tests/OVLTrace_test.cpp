// The trace interface on one process: text events, fixed events, the
// dispatcher's targets, the event-log gate, per-thread state and settings.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/tests/OVLTestSupport.h"

namespace {

using ovltest::Args;
using ovltest::IdOf;
using ovltest::OVLTest;
using ovltest::StdoutCapture;

// Concatenates a record's argument texts, which rebuilds a trace text that was split across its
// pieces.
std::string Joined(const uint8_t* record) {
    std::string text;
    for (const auto& a : Args(record)) text += a;
    return text;
}

TEST_F(OVLTest, TextIsSplitIntoFivePiecesOf239) {
    struct Case {
        size_t length;
        std::vector<size_t> pieces;
    };
    // Texts are cut into consecutive pieces of 239 characters, at most five, so at most 1195
    // characters survive. For example, 240 gives 239 then 1, and 3000 keeps only the first 1195.
    const Case cases[] = {
        {0, {0, 0, 0, 0, 0}},
        {239, {239, 0, 0, 0, 0}},
        {240, {239, 1, 0, 0, 0}},
        {1195, {239, 239, 239, 239, 239}},
        {3000, {239, 239, 239, 239, 239}},
    };
    for (const auto& c : cases) {
        std::string text;
        // The letters cycle from a to z, so a piece stored out of order or shifted by one
        // character fails the join check.
        for (size_t i = 0; i < c.length; ++i) text += char('a' + i % 26);
        OVLTraceMessage("%s", text.c_str());
        const uint8_t* r = Last();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(IdOf(r), OVL_MSG_TRACE);
        // A trace record holds no numbers and always five strings, even when the text is empty and
        // the strings are blank.
        EXPECT_EQ(r[ovlrec::kNumberCount], 0);
        EXPECT_EQ(r[ovlrec::kStringCount], 5);
        auto args = Args(r);
        ASSERT_EQ(args.size(), 5u);
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(args[i].size(), c.pieces[i]) << c.length << "/" << i;
        EXPECT_EQ(Joined(r), text.substr(0, 1195)) << c.length;
    }
}

TEST_F(OVLTest, ThreadIdPrefixLeadsTheText) {
    OVLSetThreadIdPrefix(1);
    EXPECT_EQ(OVLGetThreadIdPrefix(), 1);
    OVLTraceMessage("hello %d", 5);
    char expected[64];
    // The prefix is the calling thread's kernel id, right-aligned in six columns inside brackets,
    // placed before the formatted text.
    std::snprintf(expected, sizeof expected, "[%6d]hello 5", static_cast<int>(gettid()));
    EXPECT_EQ(Joined(Last()), expected);

    // Thread 42's prefix would read "[    42]": six columns, right-aligned.
    char sample[16];
    std::snprintf(sample, sizeof sample, "[%6d]", 42);
    EXPECT_STREQ(sample, "[    42]");

    // With the prefix off, the stored text is exactly the formatted message.
    OVLSetThreadIdPrefix(0);
    OVLTraceMessage("plain");
    EXPECT_EQ(Joined(Last()), "plain");
}

TEST_F(OVLTest, TextCallsCarryTheirIdAndStatus) {
    // Each text call records where its status came from. The errno call stores errno under
    // OVL_STATUS_ERRNO. The status call stores its first argument under OVL_STATUS_API, and the
    // last-error call stores the platform's last error, also under OVL_STATUS_API.
    errno = EACCES;
    OVLErrorMessageErrno("errno call %s", "x");
    EXPECT_EQ(Last()[ovlrec::kStatusType], OVL_STATUS_ERRNO);
    EXPECT_EQ(OVLGetU32(Last() + ovlrec::kStatusCode), uint32_t{EACCES});

    OVLErrorMessageStatus(0xE1030005, "status call");
    EXPECT_EQ(Last()[ovlrec::kStatusType], OVL_STATUS_API);
    EXPECT_EQ(OVLGetU32(Last() + ovlrec::kStatusCode), 0xE1030005u);

    PlatformSetLastError(87);
    OVLErrorMessageLastError("last error call");
    EXPECT_EQ(Last()[ovlrec::kStatusType], OVL_STATUS_API);
    EXPECT_EQ(OVLGetU32(Last() + ovlrec::kStatusCode), 87u);
    EXPECT_EQ(IdOf(Last()), OVL_MSG_TRACE);

    // The error-trace call has its own id and carries no status, even though a last error was set
    // just before.
    OVLErrorTraceMessage("crash report");
    EXPECT_EQ(IdOf(Last()), OVL_MSG_ERROR_TRACE);
    EXPECT_EQ(Last()[ovlrec::kStatusType], OVL_STATUS_NONE);

    // Another product moves every id the library issues by its base.
    OVLLibrary::Instance().SetProductNumber(3);
    OVLTraceMessage("product 3");
    // From product 1 to product 3 the id grows by 0x02000000, which is the difference of the
    // product numbers shifted left by 24.
    EXPECT_EQ(IdOf(Last()), OVL_MSG_TRACE + 0x02000000u);
}

TEST_F(OVLTest, UnusableFormatsAreReportedNotRead) {
    // A null format is never read. An unreadable-format event takes its place, carrying one id
    // text as its only argument.
    OVLTraceMessageV(nullptr, nullptr);
    EXPECT_EQ(IdOf(Last()), OVL_MSG_FORMAT_UNREADABLE);
    EXPECT_EQ(Args(Last()), (std::vector<std::string>{"0x21010003"}));

    // A wide string that cannot be converted makes the formatting fail; the
    // format is then carried as an argument.
    const wchar_t bad[] = {wchar_t(0xD800), 0};
    OVLTraceMessage("value %ls", bad);
    EXPECT_EQ(IdOf(Last()), OVL_MSG_FORMAT_FAILED);
    // The failed-format event carries the same id text, followed by the raw format, not a partly
    // formatted text.
    EXPECT_EQ(Args(Last()), (std::vector<std::string>{"0x21010003", "value %ls"}));
}

TEST_F(OVLTest, FixedEventsStoreNumbersAndStrings) {
    // Numbers are stored as signed decimal text, so -1 reads back as "-1".
    OVLEventMessageN2(0x41010010, 0, 0, 7, -1);
    EXPECT_EQ(Args(Last()), (std::vector<std::string>{"7", "-1"}));

    // Both int extremes round-trip exactly through the decimal conversion.
    OVLEventMessageN5(0x41010011, 0, 0, INT_MIN, INT_MAX, 0, 1, -2);
    EXPECT_EQ(Args(Last()),
              (std::vector<std::string>{"-2147483648", "2147483647", "0", "1", "-2"}));

    const uint8_t raw[] = {1, 2, 3, 4, 5};
    // Raw bytes, two numbers and a string go into one event. The raw block stays apart from the
    // argument texts, which list the numbers before the string.
    OVLEventMessageRN2S1(0x81010012, OVL_STATUS_HUX, 0xE1030002, sizeof raw, raw, 3, 4, "five");
    const uint8_t* r = Last();
    EXPECT_EQ(IdOf(r), 0x81010012u);
    EXPECT_EQ(r[ovlrec::kStatusType], OVL_STATUS_HUX);
    EXPECT_EQ(Args(r), (std::vector<std::string>{"3", "4", "five"}));
    OVLParsedRecord p;
    ASSERT_TRUE(OVLParseRecord(r + 4, kOVLMaxRecord - 4, &p));
    // The parsed header carries the names and side set by the fixture, and the file time of its
    // fixed clock.
    EXPECT_STREQ(p.processName, "dialer");
    EXPECT_STREQ(p.computerName, "host1");
    ASSERT_EQ(p.rawLength, sizeof raw);
    EXPECT_EQ(std::memcmp(p.raw, raw, sizeof raw), 0);
    EXPECT_EQ(r[ovlrec::kSide], 'A');
    EXPECT_EQ(OVLGetU64(r + ovlrec::kTime), clock.FileTimeNow());

    OVLEventMessage0(0x61010002, 0, 0);
    // An event with no arguments stores zero numbers and zero strings.
    EXPECT_EQ(Last()[ovlrec::kNumberCount] + Last()[ovlrec::kStringCount], 0);
}

TEST_F(OVLTest, UnreadableArgumentsAreReplacedByAnEvent) {
    // A null string, or a null raw pointer with a non-zero length, makes the whole event unusable.
    // An OVL_MSG_BAD_ARGUMENT event naming the original id in hex is stored in its place.
    OVLEventMessageS2(0x41010020, 0, 0, "fine", nullptr);
    EXPECT_EQ(IdOf(Last()), OVL_MSG_BAD_ARGUMENT);
    EXPECT_EQ(Args(Last()), (std::vector<std::string>{"0x41010020"}));

    OVLEventMessageR(0x41010021, 0, 0, 10, nullptr);
    EXPECT_EQ(IdOf(Last()), OVL_MSG_BAD_ARGUMENT);
    EXPECT_EQ(Args(Last()), (std::vector<std::string>{"0x41010021"}));
    ASSERT_EQ(sinks.file.size(), 2u);  // only the replacements are stored
    for (const auto& r : sinks.file) EXPECT_EQ(IdOf(r.data()), OVL_MSG_BAD_ARGUMENT);
}

TEST_F(OVLTest, BeforeInitialisationRecordsAreOnlyShown) {
    // Before initialisation, records are forced onto the console and still kept as the last event,
    // but neither sink receives them.
    OVLLibrary::Instance().SetInitialized(false);
    {
        StdoutCapture out;
        OVLTraceMessage("before init");
        EXPECT_NE(out.Finish().find("before init\n"), std::string::npos);
    }
    EXPECT_TRUE(Last()[ovlrec::kFlags] & kOVLFlagDisplay);
    EXPECT_TRUE(sinks.file.empty());
    EXPECT_TRUE(sinks.stream.empty());

    OVLLibrary::Instance().SetInitialized(true);
    {
        StdoutCapture out;
        OVLTraceMessage("after init");
        EXPECT_EQ(out.Finish(), "");  // display value 0
    }
    EXPECT_FALSE(Last()[ovlrec::kFlags] & kOVLFlagDisplay);
    ASSERT_EQ(sinks.file.size(), 1u);
    ASSERT_EQ(sinks.stream.size(), 1u);
    EXPECT_EQ(Joined(sinks.file[0].data()), "after init");

    // Once initialised, the display flag follows the display value alone.
    OVLLibrary::Instance().SetDisplayValue(1);
    // Stdout is captured only to keep the shown record out of the test's output.
    StdoutCapture quiet;
    OVLTraceMessage("shown again");
    EXPECT_TRUE(Last()[ovlrec::kFlags] & kOVLFlagDisplay);
}

TEST_F(OVLTest, DisplayOverrideSwapAndRestore) {
    OVLLibrary& lib = OVLLibrary::Instance();
    lib.SetInitialized(false);
    StdoutCapture quiet;
    OVLDisplaySaved saved{};
    // The swap saves the previous display value and override flag, then sets the given value and
    // raises the override flag.
    OVLSwapDisplayOverride(1, &saved);
    EXPECT_EQ(saved.displayValue, 0);
    EXPECT_EQ(saved.overrideFlag, 0);
    EXPECT_EQ(lib.DisplayValue(), 1);
    EXPECT_EQ(lib.DisplayOverrideFlag(), 1);
    OVLTraceMessage("shown");
    EXPECT_TRUE(Last()[ovlrec::kFlags] & kOVLFlagDisplay);

    // With the override flag set, a display value of 0 hides records even
    // before initialisation.
    lib.SetDisplayValue(0);
    OVLTraceMessage("hidden");
    EXPECT_FALSE(Last()[ovlrec::kFlags] & kOVLFlagDisplay);

    // Restoring puts back value 0 and flag 0. With no override in force, an uninitialised library
    // shows records again.
    OVLRestoreDisplayOverride(&saved);
    EXPECT_EQ(lib.DisplayValue(), 0);
    EXPECT_EQ(lib.DisplayOverrideFlag(), 0);
    OVLTraceMessage("shown before initialisation");
    EXPECT_TRUE(Last()[ovlrec::kFlags] & kOVLFlagDisplay);
    // An override of 0 leaves the flag down, so the uninitialised default of showing records still
    // holds.
    OVLSetDisplayOverride(0);
    OVLTraceMessage("override 0 is no override");
    EXPECT_TRUE(Last()[ovlrec::kFlags] & kOVLFlagDisplay);
}

TEST_F(OVLTest, KeptEventEqualsTheDispatchedRecord) {
    StdoutCapture quiet;
    // The kept copy must match the sink's copy byte for byte, whether or not the record is also
    // shown.
    for (int display : {0, 1}) {
        OVLLibrary::Instance().SetDisplayValue(display);
        OVLEventMessageN1S1(0x41010030, 0, 0, 12, "kept");
        ASSERT_FALSE(sinks.file.empty());
        const auto& stored = sinks.file.back();
        EXPECT_EQ(std::memcmp(Last(), stored.data(), stored.size()), 0) << display;
    }
    char* text = nullptr;
    // A return of 1 means a text was produced. The caller owns it and releases it with free.
    ASSERT_EQ(OVLFormatLastEvent(&text, 0), 1);
    EXPECT_STREQ(text, "Message id 0x41010030: 12, kept");
    std::free(text);

    // With keeping off, the slot is emptied. Formatting then returns 0 and nulls the out pointer,
    // overwriting the sentinel 1 placed there to prove it is written.
    OVLSetKeepLastEvent(0);
    OVLTraceMessage("not kept");
    EXPECT_EQ(OVLGetLastEvent(), nullptr);
    text = reinterpret_cast<char*>(1);
    EXPECT_EQ(OVLFormatLastEvent(&text, 0), 0);
    EXPECT_EQ(text, nullptr);

    // Other threads have their own slot and value.
    OVLSetThreadValue(77);
    bool otherHasLast = true;
    uint32_t otherValue = 1;
    std::thread([&] {
        otherHasLast = OVLGetLastEvent() != nullptr;
        otherValue = OVLGetThreadValue();
    }).join();
    EXPECT_FALSE(otherHasLast);
    EXPECT_EQ(otherValue, 0u);
    EXPECT_EQ(OVLGetThreadValue(), 77u);
}

TEST_F(OVLTest, EventLogGetsSevereEnoughRecords) {
    auto log = std::make_shared<ovltest::FakeEventLog>();
    OVLLibrary& lib = OVLLibrary::Instance();
    lib.SetEventLogWriter(log);
    lib.SetInitialized(true);

    // Default level 4: nothing is sent.
    OVLEventMessage0(0xE1010040, 0, 0);
    EXPECT_TRUE(log->seen.empty());

    const uint32_t ids[] = {0x21010041, 0x61010041, 0xA1010041, 0xE1010041};  // severities 0-3
    // Level L sends only ids whose top two bits are at least L. Level 0 therefore sends all four
    // ids and level 4 sends none, so the count is 4 - level.
    for (uint32_t level = 0; level <= 4; ++level) {
        lib.SetEventLogLevel(level);
        log->seen.clear();
        for (uint32_t id : ids) OVLEventMessage0(id, 0, 0);
        ASSERT_EQ(log->seen.size(), size_t(4 - level)) << "level " << level;
        for (const auto& e : log->seen) EXPECT_GE(e.eventId >> 30, level);
    }

    lib.SetEventLogLevel(0);
    struct Case {
        uint32_t id;
        EventLogType type;
        uint16_t category;
    };
    // The cases show the mapping. The top two bits pick the type: 3 error, 2 warning, 0 and 1
    // information. The category matches the facility's low byte (0x101 gives 1, 0x305 gives 5),
    // and an id with no facility gets 267.
    const Case cases[] = {
        {0xE101C003, EventLogType::Error, 1},  // facility 0x101, product 1
        {0xA1010050, EventLogType::Warning, 1},
        {0x61010050, EventLogType::Information, 1},
        {0x21010050, EventLogType::Information, 1},
        {0x20000050, EventLogType::Information, 267},  // no facility
        {0xE3050050, EventLogType::Error, 5},          // facility 0x305, product 3
    };
    for (const auto& c : cases) {
        log->seen.clear();
        OVLEventMessageN2S1(c.id, 0, 0, 5, -6, "seven");
        ASSERT_EQ(log->seen.size(), 1u);
        const auto& e = log->seen[0];
        EXPECT_EQ(e.type, c.type) << std::hex << c.id;
        EXPECT_EQ(e.category, c.category) << std::hex << c.id;
        EXPECT_EQ(e.eventId, c.id);
        EXPECT_EQ(e.strings, (std::vector<std::string>{"5", "-6", "seven"}));
        // The attached data is 32 bytes more than the record's variable-part size.
        EXPECT_EQ(e.dataSize, 32u + OVLGetU16(Last() + ovlrec::kVarSize));
    }

    // A failing write is reported once per process.
    log->fail = true;
    StdoutCapture out;
    OVLEventMessage0(0xE1010060, 0, 0);
    OVLEventMessage0(0xE1010061, 0, 0);
    // Two failures print a single line, which shows the code the fake set (31).
    EXPECT_EQ(out.Finish(), "ReportEvent failed.  GetLastError returned 31\n");
}

TEST_F(OVLTest, UserDataBits) {
    // Bits count from 1, most significant first within each byte. Bit n lives in byte (n-1)/8
    // under mask 0x80 >> ((n-1)%8), so bit 9 is byte 1, mask 0x80. Setting a bit grows the array
    // up to the byte that holds it.
    EXPECT_EQ(OVLSetUserDataTrace(9, 1), 1);
    uint8_t bytes[kOVLMaxUserDataBytes] = {};
    ASSERT_EQ(OVLLibrary::Instance().GetUserData(bytes, sizeof bytes), 2u);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x80);  // bit 9: top bit of the second byte
    EXPECT_EQ(OVLUserDataTraceOn(9), 1);
    EXPECT_EQ(OVLUserDataTraceOn(10), 0);
    EXPECT_EQ(OVLUserDataTraceOn(17), 0);  // beyond the length

    // Growing the array clears the new bytes first.
    const uint8_t fromStore[] = {0xFF};
    // Replacing the array with one 0xFF byte turns on bits 1 through 8 and drops the earlier bit
    // 9.
    OVLLibrary::Instance().SetUserData(fromStore, 1);
    EXPECT_EQ(OVLUserDataTraceOn(1), 1);
    EXPECT_EQ(OVLUserDataTraceOn(8), 1);
    EXPECT_EQ(OVLSetUserDataTrace(24, 1), 1);
    ASSERT_EQ(OVLLibrary::Instance().GetUserData(bytes, sizeof bytes), 3u);
    // Byte 1 reads 0 although bit 9 was set earlier, because SetUserData replaced the array. Bit
    // 24 sits in byte 2 under mask 0x01.
    EXPECT_EQ(bytes[1], 0x00);
    EXPECT_EQ(bytes[2], 0x01);
    EXPECT_EQ(OVLSetUserDataTrace(1, 0), 1);
    EXPECT_EQ(OVLUserDataTraceOn(1), 0);
    EXPECT_EQ(OVLUserDataTraceOn(2), 1);

    EXPECT_EQ(OVLSetUserDataTrace(2080, 1), 1);  // last bit of 260 bytes
    EXPECT_EQ(OVLUserDataTraceOn(2080), 1);
    // Bit 2081 would need a 261st byte, so setting it fails and reading it gives 0.
    EXPECT_EQ(OVLSetUserDataTrace(2081, 1), 0);
    EXPECT_EQ(OVLUserDataTraceOn(2081), 0);

    // Bit 0 is refused by both calls, and each one traces its own error text.
    EXPECT_EQ(OVLSetUserDataTrace(0, 1), 0);
    EXPECT_NE(Joined(Last()).find("Error in OVLSetUserDataTrace - Called with 0 Bit Value"),
              std::string::npos);
    EXPECT_EQ(OVLUserDataTraceOn(0), 0);
    EXPECT_NE(Joined(Last()).find("Error in OVLUserDataTraceOn - Called with 0 Bit Value"),
              std::string::npos);
}

// Stands in for the log write thread: holds what it is given.
struct HoldingQueue : OVLWriteQueueSink {
    bool running = true;
    std::vector<OVLRecordPtr> queue;
    // Returning false tells the library the writer is gone. atFront puts the record ahead of every
    // held one, and the record pointer is moved out of the caller.
    bool Enqueue(OVLRecordPtr& record, bool atFront) override {
        if (!running) return false;
        if (atFront)
            queue.insert(queue.begin(), std::move(record));
        else
            queue.push_back(std::move(record));
        return true;
    }
    void DrainForExit(uint32_t) override {}
};

TEST_F(OVLTest, WriteQueueTakesRecordsAndQueueDelayGoesFirst) {
    HoldingQueue q;
    OVLSetWriteQueueSink(&q);
    OVLLibrary::Instance().SetInitialized(true);
    OVLTraceMessage("one");
    OVLTraceMessage("two");
    // The queue-delay event goes to the front, ahead of the two traces queued before it.
    OVLEventMessageN2(OVL_MSG_QUEUE_DELAY, 0, 0, 7, 3);
    ASSERT_EQ(q.queue.size(), 3u);
    EXPECT_EQ(q.queue[0]->MessageId(), OVL_MSG_QUEUE_DELAY);
    EXPECT_EQ(Joined(q.queue[1]->bytes), "one");
    EXPECT_TRUE(sinks.file.empty());  // the writer stores them, not the caller

    // OVLProcessRecord is the step the writer would take, delivering each record to the sinks.
    for (auto& r : q.queue) OVLProcessRecord(*r);
    EXPECT_EQ(sinks.file.size(), 3u);

    q.running = false;  // writer gone: the caller writes synchronously
    OVLTraceMessage("three");
    ASSERT_EQ(sinks.file.size(), 4u);
    EXPECT_EQ(Joined(sinks.file.back().data()), "three");
}

TEST_F(OVLTest, ValidateRecordTracesWhyItRefuses) {
    OVLTraceMessage("a record");
    // The whole maximum-size buffer is copied, so the length and version bytes can be altered
    // without touching the kept record.
    std::vector<uint8_t> r(Last(), Last() + kOVLMaxRecord);
    EXPECT_EQ(OVLValidateRecord(r.data()), 1);

    // A length word of 2092 exceeds the 2088 maximum named in the refusal text.
    OVLPutU32(r.data(), 2092);
    EXPECT_EQ(OVLValidateRecord(r.data()), 0);
    EXPECT_EQ(Joined(Last()), "Size 2092 of event message > max size 2088");

    OVLPutU32(r.data(), 100);
    // With a valid length, byte 4 is read as the version. A value of 5 differs from the current 6.
    r[4] = 5;
    EXPECT_EQ(OVLValidateRecord(r.data()), 0);
    EXPECT_EQ(Joined(Last()), "Version 5 of event message does not match current version 6.");
}

TEST_F(OVLTest, ConsoleLineShowsTimeTextAndStatus) {
    std::string line;
    {
        StdoutCapture out;
        OVLErrorMessageStatus(5, "could not open %s", "thing");
        // The record is passed from its fifth byte, past the length word, as with OVLParseRecord.
        OVLDisplayEvent(Last() + 4, 0, 0);
        line = out.Finish();
    }
    // The line starts with the fixed clock's time of day, then the text, then the status on a
    // second line.
    EXPECT_EQ(line.rfind("13:05:09 could not open thing\n  Last API Error [5]: ", 0), 0u) << line;

    // A file time of 0 is shown as "[Bad time value]". With 1 as the second argument, the host and
    // process columns also appear before the text.
    clock.SetFileTime(0);
    OVLTraceMessage("no time");
    {
        StdoutCapture out;
        OVLDisplayEvent(Last() + 4, 1, 0);
        line = out.Finish();
    }
    // The process column is followed directly by the text.
    EXPECT_EQ(line, "[Bad time value] host1           Proc: dialerno time\n");
}

}  // namespace

namespace {

// Through the real syslog writer to a datagram socket standing in for the
// daemon: a long text event arrives as one line, its pieces joined.
TEST_F(OVLTest, TextEventReachesSyslogAsOneLine) {
    // A datagram socket is bound in a fresh folder to receive what SyslogWriter sends. The
    // two-second receive timeout stops a missing message from hanging the test.
    char dir[] = "/tmp/pyx-ovl-syslog-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/log";
    int daemon = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(daemon, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{2, 0};
    ::setsockopt(daemon, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    auto writer = std::make_shared<SyslogWriter>(path);
    ASSERT_TRUE(writer->RegisterSource("PYX"));
    OVLLibrary::Instance().SetEventLogWriter(writer);
    // Level 3 passes only severity 3, so the plain trace is held back and only the error trace is
    // sent.
    OVLLibrary::Instance().SetEventLogLevel(3);

    OVLTraceMessage("not severe enough");
    std::string text(600, 'q');
    OVLErrorTraceMessage("%s", text.c_str());  // severity 3, split into pieces of 239
    char buf[4096];
    ssize_t n = ::recv(daemon, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    std::string got(buf, size_t(n));
    // The datagram opens with priority 27. The whole 600-character text arrives after the id and
    // category, not as separate pieces.
    EXPECT_EQ(got.rfind("<27>", 0), 0u) << got;
    EXPECT_NE(got.find(" PYX["), std::string::npos) << got;
    EXPECT_NE(got.find("]: [0xE101C006] category 1: " + text), std::string::npos) << got;
    EXPECT_EQ(::recv(daemon, buf, sizeof buf, MSG_DONTWAIT), -1);  // the trace line was not sent

    // The writer is detached before the socket is closed, so no later record in this process is
    // sent to it.
    OVLLibrary::Instance().SetEventLogWriter(nullptr);
    ::close(daemon);
    std::filesystem::remove_all(dir);
}

}  // namespace
