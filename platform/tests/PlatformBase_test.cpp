/*
 * Unit tests for several small platform helpers: exit-code tables, the overridable clock and
 * file-time conversions, the per-thread last error, host names, debug breaks and message inserts.
 * They also cover a syslog writer that talks to a datagram socket bound in a temporary directory,
 * which stands in for the daemon.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "platform/DebugBreak.h"
#include "platform/ExitCodes.h"
#include "platform/HostName.h"
#include "platform/LastError.h"
#include "platform/MessageInserts.h"
#include "platform/Syslog.h"

namespace {

TEST(ExitCodes, EveryCodeDecodesBackFromItsLowByte) {
    struct Case {
        ExitCode code;
        int status;
        const char* name;
    };
    const Case cases[] = {
        {ExitCode::Ok, 0, "EXIT_CODE_OK"},
        {ExitCode::ConsoleCommandFailed, 1, "EXIT_CODE_CONSOLE_ERROR_STOP"},
        {ExitCode::FatalReport, 162, "EXIT_CODE_FATAL_REPORT"},
        {ExitCode::MonitorExitRequest, 163, "EXIT_CODE_MONITOR_REQUEST"},
        {ExitCode::MaintenanceShutdown, 168, "NM_EXIT_CODE_REQUEST_SHUTDOWN"},
        {ExitCode::ResponderShutdown, 68, "NM_EXIT_CODE_RESPONDER_SHUTDOWN"},
        {ExitCode::NodeManagerPipeLost, 255, "NM_EXIT_CODE_PIPE_LOST"},
    };
    // Comparing the table size with the case count makes a code added to the table without a case
    // here fail the test.
    ASSERT_EQ(ExitCodeTable().size(), std::size(cases));
    for (const auto& c : cases) {
        EXPECT_EQ(ExitStatusOf(c.code), c.status) << c.name;
        const ExitCodeInfo* info = DecodeExitStatus(c.status);
        ASSERT_NE(info, nullptr) << c.status;
        EXPECT_EQ(info->code, static_cast<int32_t>(c.code));
        EXPECT_STREQ(info->name, c.name);
        EXPECT_EQ(FindExitCode(static_cast<int32_t>(c.code)), info);
    }
    // 7 is not in the table, and 256 does not fit in the low byte of an exit status, so both
    // decode to null.
    EXPECT_EQ(DecodeExitStatus(7), nullptr);
    EXPECT_EQ(DecodeExitStatus(256), nullptr);
    EXPECT_EQ(FindExitCode(42), nullptr);
}

TEST(Clock, OverrideDrivesTickAcrossTheWrap) {
    // Starts the tick count 16 ms before the 32-bit wrap.
    ManualClock clock(0xFFFFFFF0u, kFileTimeUnixEpoch);
    {
        ScopedClockOverride scoped(clock);
        uint32_t start = GetTickCount();
        clock.AdvanceMs(0x20);
        uint32_t now = GetTickCount();
        // 0xFFFFFFF0 + 0x20 = 0x100000010, which truncates to 0x10 in 32 bits; unsigned
        // subtraction still gives the 0x20 elapsed.
        EXPECT_EQ(now, 0x10u);
        EXPECT_EQ(now - start, 0x20u);  // wrap-safe elapsed time
        // File time counts 100 ns units, so 32 ms is 32 × 10000 units past the starting value.
        EXPECT_EQ(GetSystemTimeAsFileTime(), kFileTimeUnixEpoch + 0x20 * 10000u);
    }
    // Back on the real clock.
    uint64_t ft = GetSystemTimeAsFileTime();
    int64_t seconds = UnixSecondsFromFileTime(ft);
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(time(nullptr)), 2.0);
}

TEST(Clock, FileTimeConversions) {
    EXPECT_EQ(FileTimeFromUnix(0), 116444736000000000ULL);
    // One second adds 10,000,000 units; the second argument of 500 adds only 5, so it is taken in
    // nanoseconds and divided down to 100 ns units.
    EXPECT_EQ(FileTimeFromUnix(1, 500), 116444736000000000ULL + 10000000ULL + 5);
    // One unit before the Unix epoch floors to -1 instead of truncating to 0.
    EXPECT_EQ(UnixSecondsFromFileTime(116444736000000000ULL - 1), -1);  // floors before 1970
    EXPECT_EQ(UnixSecondsFromFileTime(FileTimeFromUnix(1700000000)), 1700000000);
}

TEST(LastError, IsPerThread) {
    PlatformSetLastError(5);
    uint32_t other = 1;
    // A fresh thread starts with last error 0, so the 5 set here stays on this thread.
    std::thread([&] { other = PlatformGetLastError(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(PlatformGetLastError(), 5u);
    errno = ENOENT;
    EXPECT_EQ(PlatformSetLastErrorFromErrno(), uint32_t{ENOENT});
}

TEST(HostName, CutToFifteenCharacters) {
    std::string name;
    ASSERT_TRUE(PlatformGetComputerName(name));
    EXPECT_FALSE(name.empty());
    EXPECT_LE(name.size(), kComputerNameMax);
}

TEST(DebugBreak, WithoutDebuggerDoesNothing) {
    // Fails when the tests run under a debugger, because a break would then stop the program.
    ASSERT_FALSE(PlatformDebuggerAttached());
    PlatformDebugBreak();  // a SIGTRAP here would end the test program
}

TEST(MessageInserts, Expansion) {
    const std::vector<std::string> args = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};
    struct Case {
        const char* tmpl;
        const char* expected;
    };
    const Case cases[] = {
        {"%1%2%3%4%5", "abcde"}, {"x %2 y %1", "x b y a"}, {"%11!", "k!"},  // two digits
        {"100%% %1", "100% a"},                                             // literal percent
        {"%0 %x %", "%0 %x %"},                                             // not inserts
        {"%12", "<m>"},                                                     // missing argument
    };
    // The third argument is what a reference to a missing argument expands to, as the "%12" case
    // shows.
    for (const auto& c : cases) EXPECT_EQ(ExpandInserts(c.tmpl, args, "<m>"), c.expected) << c.tmpl;
}

// A datagram socket standing in for the syslog daemon.
class FakeSyslogDaemon {
public:
    explicit FakeSyslogDaemon(std::string path) : m_path(std::move(path)) { Start(); }
    ~FakeSyslogDaemon() { Stop(); }
    // Unlinks any leftover file first, so bind can create the socket again after Stop; that is how
    // the restart case reuses the path.
    void Start() {
        ::unlink(m_path.c_str());
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", m_path.c_str());
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // A 2 s receive time-out makes Receive return an empty string instead of hanging when
        // nothing arrives.
        timeval tv{2, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void Stop() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        ::unlink(m_path.c_str());
    }
    std::string Receive() {
        char buf[4096];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }

private:
    std::string m_path;
    int m_fd = -1;
};

class SyslogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pyx-syslog-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_path = m_dir + "/log";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string m_dir, m_path;
};

TEST_F(SyslogTest, EntryArrivesAsOneLineWithPriorityIdAndInserts) {
    FakeSyslogDaemon daemon(m_path);
    SyslogWriter writer(m_path);
    ASSERT_TRUE(writer.RegisterSource("PYX test"));

    EventLogEntry entry;
    entry.type = EventLogType::Error;
    entry.category = 1;
    entry.eventId = 0xE101C003;
    entry.messageTemplate = "%1%2";
    entry.strings = {"line one\nforged: ", "line two\n"};
    ASSERT_TRUE(writer.Report(entry));
    std::string got = daemon.Receive();
    // Priority 27 is facility 3 × 8 + severity 3, by the syslog numbering.
    EXPECT_EQ(got.rfind("<27>", 0), 0u) << got;  // daemon facility, error priority
    EXPECT_NE(got.find(" PYX test["), std::string::npos) << got;
    EXPECT_NE(got.find("]: [0xE101C003] category 1: line one forged: line two"), std::string::npos)
        << got;
    // Newlines inside the inserts do not reach the daemon, so an insert cannot start a forged log
    // line.
    EXPECT_EQ(got.find('\n'), std::string::npos) << got;

    entry.type = EventLogType::Warning;
    // With no template, the inserts are joined by single spaces and the empty one is dropped,
    // giving "7 x"; the priority is 3 × 8 + 4 = 28 for a warning.
    entry.messageTemplate = nullptr;
    entry.strings = {"7", "", "x"};
    ASSERT_TRUE(writer.Report(entry));
    got = daemon.Receive();
    EXPECT_EQ(got.rfind("<28>", 0), 0u) << got;
    EXPECT_NE(got.find("category 1: 7 x"), std::string::npos) << got;
}

TEST_F(SyslogTest, MissingSocketFailsWithLastErrorAndReconnectsLater) {
    SyslogWriter writer(m_path);
    PlatformSetLastError(0);
    EXPECT_FALSE(writer.RegisterSource("PYX test"));
    // Registering fails on the missing socket and leaves its errno as the last error.
    EXPECT_EQ(PlatformGetLastError(), uint32_t{ENOENT});
    EventLogEntry entry;
    entry.strings = {"hello"};
    EXPECT_FALSE(writer.Report(entry));

    FakeSyslogDaemon daemon(m_path);
    ASSERT_TRUE(writer.Report(entry));  // connects on demand once the daemon is there
    EXPECT_NE(daemon.Receive().find("hello"), std::string::npos);

    // The daemon restarts: the writer reconnects.
    daemon.Stop();
    // Stop and Start recreate the socket, so the writer's old connection no longer reaches it;
    // this Report succeeds only by reconnecting.
    daemon.Start();
    ASSERT_TRUE(writer.Report(entry));
    EXPECT_NE(daemon.Receive().find("hello"), std::string::npos);
}

// A node run in a world of its own (the demo) is given its system log.
TEST_F(SyslogTest, TheSystemLogIsTheMachinesUnlessTheEnvironmentNamesAnother) {
    const char* old = std::getenv("PYX_EVENT_LOG");
    const std::string saved = old != nullptr ? old : "";
    ::unsetenv("PYX_EVENT_LOG");
    // Without PYX_EVENT_LOG the standard local syslog socket is used.
    EXPECT_EQ(SystemLogSocket(), "/dev/log");
    ::setenv("PYX_EVENT_LOG", m_path.c_str(), 1);
    EXPECT_EQ(SystemLogSocket(), m_path);
    FakeSyslogDaemon daemon(m_path);
    SyslogWriter writer;
    EXPECT_TRUE(writer.RegisterSource("PYX test"));
    // Puts back the variable as it was before the test, so later tests see the same environment.
    if (old != nullptr)
        ::setenv("PYX_EVENT_LOG", saved.c_str(), 1);
    else
        ::unsetenv("PYX_EVENT_LOG");
}

}  // namespace
