// A running process's event stream followed by the ovlmon tool, run as a
// child process: the process starts its stream with its logging, and the
// tool prints the process's trace lines as they happen.
#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "hux/OVLServer.h"
#include "logging/tests/OVLLogTestSupport.h"
#include "testing/TestWait.h"

namespace {

using ovllogtest::LogDirTest;

class OvlmonTest : public LogDirTest {
protected:
    void TearDown() override {
        OVLServerResetForTesting();
        OVLSetEventStreamStart(nullptr);
        LogDirTest::TearDown();
    }
};

// Reads what the child printed until it ends, for at most timeoutMs.
std::string ReadUntilEnd(FILE* p, int timeoutMs) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now())
                                        .count());
        if (left <= 0) break;
        pollfd pf{::fileno(p), POLLIN, 0};
        if (::poll(&pf, 1, left) <= 0) break;
        ssize_t n = ::read(::fileno(p), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

TEST_F(OvlmonTest, TheToolPrintsTheTraceLinesOfARunningProcess) {
    OVLServerInstall();
    ASSERT_NE(Init(1), 0);
    std::shared_ptr<OVLServer> server = OVLServerInstance();
    ASSERT_TRUE(server) << "the logging start did not start the event stream";
    // The server's thread reports its pipe once it is listening.
    EXPECT_TRUE(pyx::test::WaitUntil([&] {
        return Stored("OVL Server pipe inst1\\Dialer\\dialerOVLPipe enabled for "
                      "inst1\\Dialer\\dialer");
    }));

    std::string cmd = std::string(PYX_TOOL_OVLMON) + " -c 4 'PYX\\inst1\\Dialer' dialer";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    bool connected = false;
    for (int i = 0; i < 500 && !connected; ++i) {
        connected = server->FindSession(static_cast<uint32_t>(0), "") == nullptr &&
                    server->SessionCount() == 1;
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(connected) << "ovlmon did not connect";
    // The server's own line about the connection comes first; the
    // announcement may come after the first record, which it gets all the same.
    OVLTraceMessage("hello %d", 1);
    OVLTraceMessage("hello %d", 2);
    OVLErrorMessageStatus(5, "hello %d", 3);
    std::string out = ReadUntilEnd(p, 5000);
    int st = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << out;
    size_t one = out.find("hello 1"), two = out.find("hello 2"), three = out.find("hello 3");
    ASSERT_NE(one, std::string::npos) << out;
    ASSERT_NE(two, std::string::npos) << out;
    ASSERT_NE(three, std::string::npos) << out;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_NE(out.find("OVLServer connection established in node name: inst1\\Dialer process: "
                       "dialer for user "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("dialer@"), std::string::npos) << out;
    EXPECT_NE(out.find("  Last API Error [5]: "), std::string::npos) << out;
}

TEST_F(OvlmonTest, TheToolSaysWhenThereIsNoProcessToFollow) {
    std::string cmd = std::string(PYX_TOOL_OVLMON) + " -p 'nobody\\hereOVLPipe' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out = ReadUntilEnd(p, 5000);
    int st = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(out.find("ovlmon: cannot reach pipe nobody\\hereOVLPipe"), std::string::npos) << out;
}

}  // namespace
