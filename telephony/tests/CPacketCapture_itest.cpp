// The capture tool as a child process: a stand-in tool for the process
// handling, and the real tcpdump on the loopback interface where the machine
// lets this process capture.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "telephony/sip/CPacketCapture.h"
#include "telephony/tests/CaptureTestSupport.h"

// Passed to posix_spawnp so the spawned sleep gets this process's environment.
extern char** environ;

using namespace captest;

namespace {

// Each test gets a fresh scratch folder, a tool written into it by WriteFakeTool, and a capture
// that records into an in-memory store with the same port and host filters.
class CaptureProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch.Path().empty());
        tool = WriteFakeTool(scratch.Path());
        capture = std::make_unique<CPacketCapture>(scratch.Path(), tool);
        capture->SetStore(&store);
        capture->SetPortFilter("udp port 5070");
        capture->SetHostFilter("host 127.0.0.1");
        capture->SetOptions("-i lo -s 0");
    }
    ScratchFolder scratch;
    std::string tool;
    MemoryStore store;
    std::unique_ptr<CPacketCapture> capture;
};

TEST_F(CaptureProcessTest, StartsWithoutShellAndCloses) {
    std::string line, error;
    ASSERT_TRUE(capture->StartTool("-i lo -n", kCaptureTypePort, line, error)) << error;
    const pid_t pid = capture->GetPid();
    EXPECT_TRUE(capture->IsRunning());
    EXPECT_EQ(store.pid, pid);
    EXPECT_NE(line.find(tool), std::string::npos);
    // The port filter follows the -w output file in the scratch folder when the capture type is
    // kCaptureTypePort.
    EXPECT_NE(line.find("-i lo -n -w " + scratch.Path() + "/DialerCapture udp port 5070"),
              std::string::npos)
        << line;
    // Polled, since the child only shows the tool's arguments once its exec has completed.
    EXPECT_TRUE(WaitUntil([&] { return capture->IsOurCapture(pid); }));

    // A second start closes the first: one capture at a time.
    ASSERT_TRUE(capture->StartTool("", 2, line, error));
    EXPECT_FALSE(ProcessRunning(pid));
    EXPECT_NE(line.find("host 127.0.0.1"), std::string::npos);
    const pid_t second = capture->GetPid();

    EXPECT_TRUE(capture->Close());
    EXPECT_FALSE(capture->IsRunning());
    EXPECT_FALSE(ProcessRunning(second));
    // A second Close reports false because nothing is running.
    EXPECT_FALSE(capture->Close());

    // Refused options start nothing.
    EXPECT_FALSE(capture->StartTool("-z /bin/sh", 1, line, error));
    EXPECT_FALSE(capture->IsRunning());
    // The refusal names the rejected option in error.
    EXPECT_NE(error.find("-z"), std::string::npos);
}

// A process that runs a capture (the dialer's part) is killed outright: its
// capture tool must not run on without it.
TEST_F(CaptureProcessTest, CaptureEndsWithAProcessKilledOutright) {
    // The forked child reports its capture tool's pid back through this pipe.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    // The child never returns into the test framework: it reports the pid, or -1 if the start
    // failed, and then sleeps until it is killed.
    if (owner == 0) {
        ::close(report[0]);
        std::string line, error;
        pid_t pid = -1;
        if (capture->StartTool("-i lo -n", kCaptureTypePort, line, error)) pid = capture->GetPid();
        ssize_t ignored = ::write(report[1], &pid, sizeof pid);
        (void)ignored;
        for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t tool = -1;
    // Blocks until the child has written the pid.
    ASSERT_EQ(::read(report[0], &tool, sizeof tool), static_cast<ssize_t>(sizeof tool));
    ::close(report[0]);
    ASSERT_GT(tool, 0) << "the capture did not start";
    EXPECT_TRUE(WaitUntil([&] { return capture->IsOurCapture(tool); }));
    ::kill(owner, SIGKILL);
    // Reaping the killed owner leaves its tool without a parent.
    ASSERT_EQ(::waitpid(owner, nullptr, 0), owner);
    // The tool was the owner's child: once it ends, init reaps it.
    EXPECT_TRUE(WaitUntil([&] { return !ProcessRunning(tool); }))
        << "the capture tool outlived its process";
}

TEST_F(CaptureProcessTest, StoredIdOfAnotherProcessIsNotSignalled) {
    pid_t other = -1;
    char sleepArg0[] = "sleep", sleepArg1[] = "30";
    char* argv[] = {sleepArg0, sleepArg1, nullptr};
    // An unrelated sleep process whose pid is put in the store as if it were an earlier capture.
    ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, argv, environ), 0);
    store.pid = other;
    EXPECT_FALSE(capture->IsOurCapture(other));
    capture->EndEarlierCapture();
    // Gives any wrongly sent signal time to take effect before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ProcessRunning(other));
    // Nor our own process, nor a process that is gone.
    EXPECT_FALSE(capture->IsOurCapture(::getpid()));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    // Once the sleep is reaped its pid no longer names any process, and it is still not treated as
    // ours.
    EXPECT_FALSE(capture->IsOurCapture(other));
    capture->EndEarlierCapture();

    // A capture of ours left by an earlier run is ended.
    CPacketCapture earlier(scratch.Path(), tool);
    MemoryStore earlierStore;
    earlier.SetStore(&earlierStore);
    earlier.SetPortFilter("udp port 5070");
    std::string line, error;
    ASSERT_TRUE(earlier.StartTool("", 1, line, error));
    const pid_t old = earlier.GetPid();
    ASSERT_TRUE(WaitUntil([&] { return capture->IsOurCapture(old); }));
    store.pid = old;
    capture->EndEarlierCapture();
    int status = 0;
    // This process is the earlier tool's parent, so it can reap it; the status then shows it ended
    // by a signal.
    EXPECT_TRUE(WaitUntil([&] { return ::waitpid(old, &status, WNOHANG) == old; }));
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(CaptureProcessTest, InitStartsOnlyWhenEnabledAndPresent) {
    // Capture is not enabled by default, so nothing starts.
    capture->StartAtInit();
    EXPECT_FALSE(capture->IsRunning());

    // Enabled, but the tool path names no file, so init does not start it.
    CPacketCapture missing(scratch.Path(), scratch.Path() + "/bin/none");
    missing.SetEnabled(1);
    missing.SetPortFilter("udp port 5070");
    missing.StartAtInit();
    EXPECT_FALSE(missing.IsRunning());

    WriteFile(scratch.Path() + "/DialerCapture00", "first");
    capture->SetEnabled(1);
    capture->SetType(kCaptureTypePort);
    capture->StartAtInit();
    EXPECT_TRUE(capture->IsRunning());
    // Starting at init first copies the previous run's file to a .sav name.
    EXPECT_EQ(ReadFile(scratch.Path() + "/DialerCapture00.sav"), "first");
    capture->StopAtExit();
    EXPECT_FALSE(capture->IsRunning());
}

// Only names of DialerCapture plus exactly two characters are saved; an existing .sav is
// overwritten, "older copy" becoming "one", and .sav files are not saved again.
TEST_F(CaptureProcessTest, SavesPreviousRunFiles) {
    WriteFile(scratch.Path() + "/DialerCapture00", "zero");
    WriteFile(scratch.Path() + "/DialerCapture01", "one");
    WriteFile(scratch.Path() + "/DialerCapture01.sav", "older copy");
    WriteFile(scratch.Path() + "/DialerCapture1", "not two characters");
    WriteFile(scratch.Path() + "/OtherCapture00", "not ours");
    capture->SaveExistingCaptureFiles();
    EXPECT_EQ(ReadFile(scratch.Path() + "/DialerCapture00.sav"), "zero");
    EXPECT_EQ(ReadFile(scratch.Path() + "/DialerCapture01.sav"), "one");
    EXPECT_FALSE(std::filesystem::exists(scratch.Path() + "/DialerCapture1.sav"));
    EXPECT_FALSE(std::filesystem::exists(scratch.Path() + "/OtherCapture00.sav"));
    EXPECT_FALSE(std::filesystem::exists(scratch.Path() + "/DialerCapture01.sav.sav"));
}

// After Close, kCaptureWatchdogTicks calls leave the capture stopped; the next call restarts it
// and writes the store once.
TEST_F(CaptureProcessTest, WatchdogRestartsAStoppedCaptureEverySixteenTicks) {
    capture->SetEnabled(1);
    std::string line, error;
    ASSERT_TRUE(capture->StartTool("-n", kCaptureTypePort, line, error));
    ASSERT_TRUE(capture->Close());
    const int writes = store.writes;
    for (int i = 0; i < kCaptureWatchdogTicks; ++i) capture->Watchdog();
    EXPECT_FALSE(capture->IsRunning());
    capture->Watchdog();
    ASSERT_TRUE(capture->IsRunning());
    EXPECT_EQ(store.writes, writes + 1);
    // The new program's arguments show once its exec has completed.
    EXPECT_TRUE(WaitUntil([&] { return capture->IsOurCapture(capture->GetPid()); }));

    // A tool that ends by itself leaves the capture marked running: it is
    // reaped but not started again.
    const pid_t pid = capture->GetPid();
    ::kill(pid, SIGKILL);
    // The watchdog is called inside the poll because it is what reaps the killed tool and resets
    // the pid to -1.
    EXPECT_TRUE(WaitUntil([&] {
        capture->Watchdog();
        return capture->GetPid() == -1;
    }));
    // Forty more ticks do not start a tool that ended by itself, unlike one stopped by Close.
    for (int i = 0; i < 40; ++i) capture->Watchdog();
    EXPECT_EQ(capture->GetPid(), -1);

    // Disabled: the watchdog does nothing.
    capture->SetEnabled(0);
    ASSERT_TRUE(capture->StartTool("-n", kCaptureTypePort, line, error));
    ASSERT_TRUE(capture->Close());
    // While disabled, forty ticks leave a closed capture stopped.
    for (int i = 0; i < 40; ++i) capture->Watchdog();
    EXPECT_FALSE(capture->IsRunning());
}

// ---- the real tool ----

bool HasNetRaw() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("CapEff:", 0) == 0) {
            unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
            return (caps >> 13) & 1;  // CAP_NET_RAW
        }
    return false;
}

TEST(CaptureOnLoopback, StartsCapturesAndStops) {
    if (::access(kCaptureToolPath, X_OK) != 0)
        GTEST_SKIP() << "tcpdump is not installed (" << kCaptureToolPath << ")";
    if (!HasNetRaw()) GTEST_SKIP() << "this process lacks CAP_NET_RAW: no capture possible";
    ScratchFolder scratch;
    // No tool path is given here, unlike in the tests above.
    CPacketCapture capture(scratch.Path());
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing listens on port 45999; the datagram still crosses lo, where the tool sees it.
    to.sin_port = htons(45999);
    capture.SetPortFilter("udp port 45999");
    std::string line, error;
    ASSERT_TRUE(capture.StartTool("-i lo -U -s 0", kCaptureTypePort, line, error)) << error;
    const std::string file = scratch.Path() + "/DialerCapture";
    // The tool creates the file once it is capturing.
    if (!WaitUntil(
            [&] { return std::filesystem::exists(file) || !ProcessRunning(capture.GetPid()); },
            5000) ||
        !std::filesystem::exists(file)) {
        capture.Close();
        ::close(fd);
        GTEST_SKIP() << "tcpdump could not capture on lo in this environment";
    }
    // sizeof includes the terminating NUL, so each send carries 26 bytes.
    const char datagram[] = "OPTIONS sip:probe SIP/2.0";
    // pcap's file header is 24 bytes; records follow once packets are seen.
    EXPECT_TRUE(WaitUntil(
        [&] {
            ::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::error_code ec;
            // The datagram is sent again on every poll; a file larger than the 24-byte header plus
            // one payload, here 50 bytes, holds at least one captured record. The -U option makes
            // the tool write each packet out as it arrives.
            return std::filesystem::file_size(file, ec) > 24 + sizeof datagram;
        },
        5000));
    const pid_t pid = capture.GetPid();
    EXPECT_TRUE(capture.IsOurCapture(pid));
    EXPECT_TRUE(capture.Close());
    EXPECT_FALSE(ProcessRunning(pid));
    // Searching with the char array stops at its NUL, so the 25 text characters are looked for in
    // the capture file.
    EXPECT_NE(ReadFile(file).find(datagram), std::string::npos);
    ::close(fd);
}

}  // namespace
