// The node framework as the node manager sees it: the test node runs as a
// real process under the simulator, with its own store and runtime directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/RuntimeDir.h"
#include "platform/UnixSeqPacket.h"
#include "runtime/RegUtil.h"
#include "testing/peers/NodeManagerSim.h"

namespace {

constexpr uint32_t kMinusOne = 0xFFFFFFFFu;
constexpr uint32_t kWait = 20000;  // generous: sanitizer builds start slowly

class NodeManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the trailing XXXXXX in place, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/pyxnmXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        std::filesystem::create_directories(m_dir + "/run");
        std::filesystem::create_directories(m_dir + "/root");
        // The overwrite flag is 1, so each test's fresh directory replaces any value an earlier
        // test in the same process left in the environment.
        setenv("PYX_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
    }
    // Removing the whole tree also deletes registry.db, so values seeded by SeedDebugValues never
    // reach the next test.
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::vector<std::string> Args(const char* lastShutdown = "CLEAN",
                                  const char* base = "PYX\\inst1\\TestNode") {
        return {"tproc", lastShutdown, "SIMPLEX", "A", m_dir + "/root", "3", base};
    }
    // Starts the node and connects; false (with a test failure) otherwise.
    bool StartNode(NodeManagerSim& sim, const std::vector<std::string>& args,
                   std::vector<std::pair<std::string, std::string>> env = {}) {
        NodeManagerSim::Launch launch{PYX_PEER_TESTNODE, args, std::move(env), ""};
        std::string error;
        // The three steps must run in this order: Start, then WaitReady, then Connect. Each
        // failure adds a non-fatal failure and returns false, so callers wrap the call in
        // ASSERT_TRUE to stop the test.
        if (!sim.Start(launch, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        if (!sim.WaitReady(kWait)) {
            ADD_FAILURE() << "not ready; output:\n" << sim.Output();
            return false;
        }
        if (!sim.Connect(&error)) {
            ADD_FAILURE() << error;
            return false;
        }
        return true;
    }
    // The node's full exit code, through the exit-code table.
    int32_t ExitCodeOf(NodeManagerSim& sim) {
        int status = 0;
        // EXPECT is used rather than ASSERT because this helper returns a value. After a timeout
        // it still decodes whatever status it has.
        EXPECT_TRUE(sim.WaitExit(kWait, &status)) << "node did not end; output:\n" << sim.Output();
        EXPECT_GE(status, 0) << "node killed by a signal";
        const ExitCodeInfo* info = NodeManagerSim::Decode(status);
        // A status with no entry in the exit-code table comes back offset by 1000, so it cannot be
        // confused with a table code. For example, status 7 becomes 1007.
        return info ? info->code : 1000 + status;
    }
    void SeedDebugValues(const char* process,
                         std::vector<std::pair<const char*, uint32_t>> values) {
        // The key path joins the default registry base from Args with the process name "tproc"
        // that Args passes first. The seeded values only reach a node started with those defaults.
        std::string path = std::string("SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\TestNode\\") +
                           "NodeManager\\CurrentVersion\\Processes\\" + process;
        reg::HKEY key = nullptr;
        ASSERT_EQ(reg::RegCreateKeyEx(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, reg::KEY_ALL_ACCESS,
                                      &key, nullptr),
                  reg::ERROR_SUCCESS);
        // An ASSERT inside this void helper only returns from the helper. The calling test goes on
        // unless gtest's fatal-failure check is used.
        for (auto& [name, value] : values) ASSERT_TRUE(RegUtilSetDword(key, name, value));
        reg::RegCloseKey(key);
    }

    std::string m_dir;
};

TEST_F(NodeManagerTest, PingMaintenanceStatusAndShutdown) {
    NodeManagerSim sim;
    ASSERT_TRUE(StartNode(sim, Args()));
    std::string failure;
    // Each pair is a request code and the reply expected for it. Request 10 answers 12 before any
    // request 9 arrives. Request 9 is then accepted with 13, and 10 reports 13 from then on.
    ASSERT_TRUE(sim.RunTable({{10, 12u},  // nothing asked yet
                              {1, 2u},
                              {9, 13u},  // accepted
                              {10, 13u}},
                             &failure))
        << failure;
    // The node reports its progress; a second request is rejected without
    // undoing it.
    ASSERT_TRUE(sim.WriteConsole("maint_state 11"));
    // Waiting for the "stored" line ensures the next table sees the new state. Without the wait,
    // request 10 could race the console command.
    ASSERT_TRUE(sim.WaitForOutput("maint_state 11 stored", kWait)) << sim.Output();
    // The state reported by the node (11) replaces the accepted 13. A second request 9 is rejected
    // with 12, and 10 still reports 11 afterwards.
    ASSERT_TRUE(sim.RunTable({{10, 11u}, {9, 12u}, {10, 11u}}, &failure)) << failure;
    ASSERT_TRUE(sim.WriteConsole("maint_state 14"));
    ASSERT_TRUE(sim.WaitForOutput("maint_state 14 stored", kWait));
    // The table ends with request 4, which the node answers with 5 to close the shutdown dialog.
    // The process ends only once the pipe is closed below.
    ASSERT_TRUE(sim.RunTable({{10, 14u}, {9, 12u}, {10, 14u}, {1, 2u}, {4, 5u}}, &failure))
        << failure;
    sim.ClosePipe();
    EXPECT_EQ(ExitCodeOf(sim), 200004);
    EXPECT_TRUE(
        sim.OutputContains("Node Manager thread completed clean shutdown dialog with Node Manager. "
                           " Exiting process."));
    // The pipe and the readiness marker go with the process.
    EXPECT_FALSE(std::filesystem::exists(PipePath("NMPipeName" + std::to_string(sim.Pid()))));
    EXPECT_FALSE(std::filesystem::exists(
        EventPath("Global\\NMReadyToConnectEvent" + std::to_string(sim.Pid()))));
}

TEST_F(NodeManagerTest, ScriptedNodeAnswers) {
    struct Case {
        const char* variable;
        const char* value;
        std::vector<NmExchange> table;
    } cases[] = {
        {"TESTNODE_PING", "nack", {{1, 3u}, {1, 3u}}},
        {"TESTNODE_MAINT", "reject", {{9, 12u}, {10, 12u}}},
        {"TESTNODE_MAINT", "accept", {{9, 13u}, {9, 13u}, {10, 13u}}},
    };
    // Each case gets a new node, because the environment variable only reaches the node at launch.
    for (const Case& c : cases) {
        NodeManagerSim sim;
        ASSERT_TRUE(StartNode(sim, Args(), {{c.variable, c.value}}));
        std::string failure;
        EXPECT_TRUE(sim.RunTable(c.table, &failure))
            << c.variable << "=" << c.value << ": " << failure;
    }
}

TEST_F(NodeManagerTest, UnknownCodesAnsweredMinusOneAndTheDialogGoesOn) {
    NodeManagerSim sim;
    ASSERT_TRUE(StartNode(sim, Args()));
    std::vector<NmExchange> table;
    // The list covers every code from 0 to 15 except 1, 4, 9 and 10, which are the requests the
    // other tests answer. It also includes 0x10000 and kMinusOne. Code 4 would start the shutdown
    // dialog.
    for (uint32_t code : {0u, 2u, 3u, 5u, 6u, 7u, 8u, 11u, 12u, 13u, 14u, 15u, 0x10000u, kMinusOne})
        table.push_back({code, kMinusOne});
    // A ping still answered 2 and a status still answered 12 show that the dialog went on and the
    // maintenance state stayed untouched.
    table.push_back({1, 2u});
    table.push_back({10, 12u});
    std::string failure;
    EXPECT_TRUE(sim.RunTable(table, &failure)) << failure;
}

TEST_F(NodeManagerTest, BrokenRequestsEndTheProcessAsLostNodeManager) {
    struct Case {
        std::vector<uint8_t> bytes;  // empty: close the pipe
        const char* line;
    } cases[] = {
        {{1, 0, 0}, "NMLib error read only 3 bytes from pipe."},
        {{1, 0, 0, 0, 0}, "NMLib error reading from pipe."},
        {{}, "NMLib error reading from pipe."},
    };
    for (const Case& c : cases) {
        NodeManagerSim sim;
        ASSERT_TRUE(StartNode(sim, Args()));
        uint32_t reply = 0;
        // A normal ping goes first, so the break comes in a dialog that is already under way.
        ASSERT_TRUE(sim.Request(1, &reply));
        if (c.bytes.empty())
            sim.ClosePipe();
        else
            ASSERT_TRUE(sim.SendRaw(c.bytes.data(), c.bytes.size()));
        // Every case ends with -1, whatever broke the read.
        EXPECT_EQ(ExitCodeOf(sim), -1) << c.line;
        EXPECT_TRUE(sim.OutputContains(c.line)) << sim.Output();
        EXPECT_TRUE(sim.OutputContains(
            "Process lost communication with the Node Manager.  Commiting Suicide"));
    }
}

TEST_F(NodeManagerTest, ShutdownDialogEndsWithItsCodeOncePipeBreaks) {
    struct Case {
        const char* shutdownAnswer;
        uint32_t reply;
        // Whether the node's shutdown answer is ok (reply 5) or fail (reply 6), the process ends
        // with 200004. A ping sent after the reply is logged as unexpected and does not change
        // that code.
        bool sendAfter;  // a request after the reply instead of closing
    } cases[] = {
        {"ok", 5, false},
        {"fail", 6, false},
        {"ok", 5, true},
    };
    for (const Case& c : cases) {
        NodeManagerSim sim;
        ASSERT_TRUE(StartNode(sim, Args(), {{"TESTNODE_SHUTDOWN", c.shutdownAnswer}}));
        std::string failure;
        ASSERT_TRUE(sim.RunTable({{4, c.reply}}, &failure)) << failure;
        if (c.sendAfter) {
            const uint8_t ping[4] = {1, 0, 0, 0};
            ASSERT_TRUE(sim.SendRaw(ping, sizeof ping));
        } else {
            sim.ClosePipe();
        }
        EXPECT_EQ(ExitCodeOf(sim), 200004);
        if (c.sendAfter) {
            EXPECT_TRUE(sim.OutputContains("NMLib received unexpected message 1"));
        }
    }
}

TEST_F(NodeManagerTest, DebugSettingsFromTheStore) {
    struct Case {
        const char* lastShutdown;
        uint32_t ignoreIfDirty;
        uint32_t pingReply, shutdownReply;
    } cases[] = {
        {"CLEAN", 1, 3, 6},  // honoured
        {"DIRTY", 1, 2, 5},  // ignored: dirty start and DbgIgnoreDbgIfDirty
        {"DIRTY", 0, 3, 6},  // honoured
    };
    for (const Case& c : cases) {
        // All three values are written again in each case before the node starts, so a value from
        // the previous case cannot carry over.
        SeedDebugValues(
            "tproc",
            {{"DbgNackPing", 1}, {"DbgNackShutdown", 1}, {"DbgIgnoreDbgIfDirty", c.ignoreIfDirty}});
        NodeManagerSim sim;
        ASSERT_TRUE(StartNode(sim, Args(c.lastShutdown)));
        std::string failure;
        EXPECT_TRUE(sim.RunTable({{1, c.pingReply}, {4, c.shutdownReply}}, &failure))
            << c.lastShutdown << " " << c.ignoreIfDirty << ": " << failure;
        sim.ClosePipe();
        EXPECT_EQ(ExitCodeOf(sim), 200004);
    }
}

TEST_F(NodeManagerTest, DebugDieFlagsExitWithTheStoredCode) {
    struct Case {
        const char* flag;
        uint32_t request;
    } cases[] = {{"DbgDieOnPing", 1}, {"DbgDieOnShutdown", 4}};
    for (const Case& c : cases) {
        SeedDebugValues(
            "tproc",
            {{"DbgDieOnPing", 0}, {"DbgDieOnShutdown", 0}, {c.flag, 1}, {"DbgExitCode", 100003}});
        NodeManagerSim sim;
        ASSERT_TRUE(StartNode(sim, Args()));
        // The request is sent raw instead of through Request because the node ends instead of
        // replying.
        const uint8_t b[4] = {static_cast<uint8_t>(c.request), 0, 0, 0};
        ASSERT_TRUE(sim.SendRaw(b, sizeof b));
        EXPECT_EQ(ExitCodeOf(sim), 100003) << c.flag;
    }
}

TEST_F(NodeManagerTest, RegistryBaseForms) {
    // The bad forms are: too few components, a leading backslash, an empty middle component, and a
    // single component.
    for (const char* bad : {"PYX\\inst1", "\\PYX\\inst1\\Dialer", "PYX\\\\Dialer", "PYX"}) {
        NodeManagerSim sim;
        std::string error;
        // Only Start is called here, not StartNode, because these nodes never become ready.
        ASSERT_TRUE(sim.Start({PYX_PEER_TESTNODE, Args("CLEAN", bad), {}, ""}, &error)) << error;
        // Not started, and not reported as a clean exit.
        EXPECT_EQ(ExitCodeOf(sim), 1) << bad;
        EXPECT_TRUE(sim.OutputContains("Format of registry base argument is incorrect")) << bad;
        EXPECT_FALSE(sim.OutputContains("testnode: executing")) << bad;
    }
    // The node component may hold further backslashes.
    NodeManagerSim sim;
    ASSERT_TRUE(StartNode(sim, Args("CLEAN", "PYX\\inst1\\Dialer\\x")));
    std::string failure;
    EXPECT_TRUE(sim.RunTable({{1, 2u}}, &failure)) << failure;
    EXPECT_TRUE(sim.WaitForOutput("testnode: executing", kWait));
}

TEST_F(NodeManagerTest, BadArgumentsNeverExitZero) {
    struct Case {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {
        {{"p", "CLEAN", "SIMPLEX", "A", "/opt/pyx", "256", "PYX\\i\\N"},
         "testnode: Error for WQTSystemID: Value of 256 too large. Maximum is 255."},
        {{"p", "clean", "SIMPLEX", "A", "/opt/pyx", "1", "PYX\\i\\N"},
         "testnode: Error for LastShutdownType. Must be CLEAN or DIRTY."},
        {{"p", "DIRTY", "DUAL", "A", "/opt/pyx", "1", "PYX\\i\\N"},
         "testnode: Error for DuplexConfig. Must be SIMPLEX or DUPLEX."},
        {{"p", "DIRTY", "DUPLEX", "a", "/opt/pyx", "1", "PYX\\i\\N"},
         "testnode: Error for Side. Must be A or B."},
        {{"p", "DIRTY", "DUPLEX", "B", "/opt/pyx", "1"},
         "testnode: Error for RegistryBase: Missing argument."},
        {{"p", "DIRTY", "DUPLEX", "B", "/opt/pyx", "1", "PYX\\i\\N", "/verbose"},
         "testnode: Invalid control argument: /verbose"},
        {{"/?"},
         "Usage: testnode ProcessName LastShutdownType DuplexConfig Side ZULRoot\n"
         "                WQTSystemID RegistryBase [/debug] [/help] [/?]\n"},
    };
    for (const Case& c : cases) {
        NodeManagerSim sim;
        std::string error;
        ASSERT_TRUE(sim.Start({PYX_PEER_TESTNODE, c.args, {}, ""}, &error)) << error;
        // Every argument error, and the /? usage request too, ends with 1 and prints its own line.
        EXPECT_EQ(ExitCodeOf(sim), 1) << c.line;
        EXPECT_TRUE(sim.OutputContains(c.line)) << sim.Output();
        // The responder was never started.
        EXPECT_FALSE(std::filesystem::exists(PipePath("NMPipeName" + std::to_string(sim.Pid()))));
    }
}

TEST_F(NodeManagerTest, MessageBoxEndsTheProcessWithAFatalReport) {
    NodeManagerSim sim;
    ASSERT_TRUE(StartNode(sim, Args()));
    ASSERT_TRUE(sim.WriteConsole("message_box \"disk full\""));
    // The message_box console command ends the process with 100002 and writes the report lines
    // checked below.
    EXPECT_EQ(ExitCodeOf(sim), 100002);
    for (const char* line :
         {"MessageBox invoked by process or MFC assert.", "\tlpText = \"disk full\"",
          "\tlpCaption = \"testnode\"", "Calling OVLFailMessage."})
        EXPECT_TRUE(sim.OutputContains(line)) << line << "\n" << sim.Output();
}

// Only root and the node's own account may be its node manager. A refused
// client is dropped and the node still waits for the real one.
TEST_F(NodeManagerTest, ClientOfAnotherAccountIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another account";
    NodeManagerSim sim;
    std::string error;
    ASSERT_TRUE(sim.Start({PYX_PEER_TESTNODE, Args(), {}, ""}, &error)) << error;
    ASSERT_TRUE(sim.WaitReady(kWait)) << sim.Output();
    // Open the file-system gate so that only the credential check decides.
    std::string path = PipePath("NMPipeName" + std::to_string(sim.Pid()));
    // Every directory on the way to the pipe, and the pipe itself, is opened to all users, so that
    // filesystem permissions cannot be the reason for a refusal.
    for (const std::string& p : {m_dir, m_dir + "/run", m_dir + "/run/pipe", path})
        ASSERT_EQ(chmod(p.c_str(), 0777), 0) << p;
    pid_t child = fork();
    if (child == 0) {
        // The gid is dropped before the uid because, once the uid is no longer root, setgid would
        // fail. Child exit codes: 3 means the ids could not be changed, 2 means no connection, 1
        // means a full 4-byte answer arrived, and 0 means the client was refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int fd = -1;
        if (SeqPacketConnect(path, &fd) != 0) _exit(2);
        const uint8_t ping[4] = {1, 0, 0, 0};
        SeqPacketSend(fd, ping, sizeof ping);
        uint8_t b[4];
        size_t got = 0;
        bool truncated = false, eof = false;
        int rc = SeqPacketReceive(fd, b, sizeof b, &got, &truncated, &eof);
        // Any receive error, end of stream or short reply counts as refused.
        _exit(rc == 0 && !eof && got == 4 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: no setuid";
    // After the refused client, the real connection still succeeds and the ping is answered, which
    // shows the node kept waiting.
    ASSERT_TRUE(sim.Connect(&error)) << error;
    std::string failure;
    EXPECT_TRUE(sim.RunTable({{1, 2u}}, &failure)) << failure;
    EXPECT_TRUE(sim.OutputContains("Node manager pipe refused a client of uid 65534"))
        << sim.Output();
}

TEST_F(NodeManagerTest, ConsoleQuitEndsTheNodeWithZero) {
    NodeManagerSim sim;
    ASSERT_TRUE(StartNode(sim, Args()));
    ASSERT_TRUE(sim.WriteConsole("quit"));
    // Quitting from the console is the one ending in these tests that exits with 0.
    EXPECT_EQ(ExitCodeOf(sim), 0);
}

}  // namespace
