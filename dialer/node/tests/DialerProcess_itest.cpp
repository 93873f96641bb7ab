// The real dialer program as the node manager runs it: a child process with
// its own store and runtime directory, under the node-manager simulator.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dialer/tests/DialerTestStore.h"
#include "monitor/tests/MonitorTestSupport.h"
#include "platform/PerfCounters.h"
#include "platform/Registry.h"
#include "platform/RuntimeDir.h"
#include "platform/SharedMemory.h"
#include "runtime_base/RegistryKey.h"
#include "testing/peers/NodeManagerSim.h"

namespace {

// Every wait in these tests, whether for output, readiness, exit or a condition, uses this bound
// in milliseconds.
constexpr uint32_t kWait = 20000;  // sanitizer builds start slowly

// Each test runs the dialer program as a child of the node-manager simulator, with its own
// temporary directory, registry file and instance name, so runs on one machine share no state.
class DialerProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place and creates the directory, so tmpl holds the real name
        // afterwards.
        char tmpl[] = "/tmp/pyxdlrXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        std::filesystem::create_directories(m_dir + "/run");
        std::filesystem::create_directories(m_dir + "/root");
        // The store and runtime directory named here are the ones the dialer uses too; the tests
        // read back what it writes to the store.
        setenv("PYX_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        // An instance of our own: the status title is a machine-wide name,
        // and the campaign-manager and media-routing ports are free ones.
        m_instance = "dit" + std::to_string(getpid());
        ASSERT_EQ(reg::RegImportText(reg::HKEY_LOCAL_MACHINE,
                                     dialertest::DialerTestStore(m_instance).Text(), false),
                  reg::ERROR_SUCCESS);
    }
    // A named shared-memory section outlives its processes until it is unlinked. TearDown also
    // runs inside MissingRequiredValues' loop before each SetUp, so both must cope with being
    // called again.
    void TearDown() override {
        shm_unlink(ShmName(StatusSection()).c_str());
        std::filesystem::remove_all(m_dir);
    }

    // The dialer's key, or a sibling such as CurrentVersion, under the same instance.
    std::string KeyPath(const char* leaf = "Dialer") {
        return "Software\\Quorvex Systems, Inc.\\PYX\\" + m_instance + "\\" + leaf;
    }
    std::string StatusSection() { return "Global\\" + m_instance + "-Dialer-QMDialer_SIP"; }
    // The last argument is the registry base, which must match KeyPath's instance.
    std::vector<std::string> Args() {
        return {"Dialer",
                "CLEAN",
                "SIMPLEX",
                "A",
                m_dir + "/root",
                "1",
                "PYX\\" + m_instance + "\\Dialer"};
    }
    // With connect false the program is only launched, for runs expected to end before it becomes
    // ready; any failure is recorded and returns false.
    bool Start(NodeManagerSim& sim, bool connect = true) {
        std::string error;
        if (!sim.Start({PYX_DIALER_PROGRAM, Args(), {}, ""}, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        if (!connect) return true;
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
    // A negative status means the dialer was killed by a signal. A status that Decode does not
    // know comes back as 1000 plus the status, so it shows in the failure message.
    int32_t ExitCodeOf(NodeManagerSim& sim) {
        int status = 0, signal = 0;
        EXPECT_TRUE(sim.WaitExit(kWait, &status, &signal)) << "dialer did not end; output:\n"
                                                           << sim.Output();
        EXPECT_GE(status, 0) << "dialer killed by signal " << signal << "\n" << sim.Output();
        const ExitCodeInfo* info = NodeManagerSim::Decode(status);
        return info ? info->code : 1000 + status;
    }
    // The published status title, or "" while there is none.
    std::string StatusTitle() {
        // The section may not exist yet while the dialer starts, and then the title is empty.
        // strnlen caps the text at the 256 mapped bytes when no terminator is found.
        int err = 0;
        auto section = SharedMemory::Open(ShmName(StatusSection()), 256, &err);
        if (!section) return "";
        const char* text = reinterpret_cast<const char*>(section->Data());
        return std::string(text, strnlen(text, 256));
    }
    // Polls every 20 ms and returns false only once the deadline has passed with done still false.
    bool WaitFor(const std::function<bool()>& done, uint32_t ms = kWait) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string m_dir;
    std::string m_instance;
};

TEST_F(DialerProcessTest, StartsShowsItsStatusAndShutsDownCleanly) {
    NodeManagerSim sim;
    ASSERT_TRUE(Start(sim));
    ASSERT_TRUE(sim.WaitForOutput(
        "(DLRNODE)\tExecute(): Dialer starting. Registry base: [PYX\\" + m_instance + "\\Dialer].",
        kWait))
        << sim.Output();
    std::string failure;
    ASSERT_TRUE(sim.RunTable({{1, 2u}, {10, 12u}}, &failure)) << failure;
    // The title is compared whole, so a change in any bracketed field breaks this test; WaitFor
    // retries until the dialer publishes it.
    const std::string expected =
        m_instance + "-Dialer QMDialer_SIP -X  [CM(X)-X]  [CTI-U]  [Ports-X]  [MR-X]  [SIP-U]";
    EXPECT_TRUE(WaitFor([&] { return StatusTitle() == expected; }))
        << "status title: [" << StatusTitle() << "]";

    uint32_t reply = 0;
    // The reply comes once the dialer stopped, before the process ends.
    EXPECT_TRUE(sim.Request(4, &reply, kWait)) << sim.Output();
    EXPECT_EQ(reply, 5u);
    sim.ClosePipe();
    int32_t code = ExitCodeOf(sim);
    // Either exit code is accepted after a shutdown request.
    EXPECT_TRUE(code == 0 || code == 200004) << code;
    std::string out = sim.Output();
    for (const char* line :
         {"(DMAIN)\tShutdown signal received", "(DMAIN)\tShutting down dispatcher...",
          "(DMAIN)\tStopping Dialer dispatcher...", "(DMAIN)\tDialer stopped.",
          "(DLRNODE)\tDialer exiting."})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // Defaults were written back to the store.
    RegistryKey key;
    ASSERT_TRUE(key.Open(KeyPath().c_str(), reg::KEY_READ, reg::HKEY_LOCAL_MACHINE));
    uint32_t v = 0;
    EXPECT_TRUE(key.GetDWORD("CPAMaxTimeAnalysis", v));
    // 8000 is the default the dialer is expected to have written.
    EXPECT_EQ(v, 8000u);
}

TEST_F(DialerProcessTest, MaintenanceGrantedOnceThenTheDialerExitsWithItsCode) {
    NodeManagerSim sim;
    ASSERT_TRUE(Start(sim));
    ASSERT_TRUE(sim.WaitForOutput("Execute(): Dialer starting.", kWait)) << sim.Output();
    std::string failure;
    // RunTable sends the requests in order and checks each reply; the process then ends by itself
    // with the expected code.
    ASSERT_TRUE(sim.RunTable({{10, 12u}, {9, 13u}, {9, 12u}}, &failure)) << failure;
    EXPECT_EQ(ExitCodeOf(sim), 100008);
    std::string out = sim.Output();
    for (const char* line :
         {"(DLRNODE)\tReceived maintenance mode request when one is already in progress, "
          "rejecting request.",
          "(DMAIN)\tMaintenance mode signal received. Complete maintenance activities",
          "(DDisp)\tHandleMaintenanceShutdown: Dialer was not Active, Going Down Gracefully",
          "(DMAIN)\tMaintenance mode complete for Dialer",
          "(DLRNODE)\tExecute(): Dialer exiting with code NM_EXIT_CODE_REQUEST_SHUTDOWN."})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_F(DialerProcessTest, MissingRequiredValuesStopTheProcessWithTheirReport) {
    struct Case {
        const char* value;  // null: the key named by leaf goes
        const char* leaf;
        std::string report;
    } cases[] = {
        {"MRPort", "Dialer",
         "Assertion failed: m_RegistryKey.GetDWORD(\"MRPort\", m_lMediaRoutingMgrTCPPort) == TRUE. "
         " "
         "File: ConfigMsgListener.  Line 198"},
        {"SIPServerAddress", "Dialer",
         "Assertion failed: m_RegistryKey.GetSZ(\"SIPServerAddress\", m_pSIPServerAddress, "
         "dwSize) == TRUE.  File: ConfigMsgListener.  Line 217"},
        {"DialerName", "Dialer",
         "Assertion failed: m_RegistryKey.GetSZ(\"DialerName\", m_pDailerName, dwSize) == TRUE.  "
         "File: ConfigMsgListener.  Line 241"},
        {"TimeToCTIBeginCall", "Dialer",
         "Assertion failed: m_RegistryKey.GetDWORD(\"TimeToCTIBeginCall\", "
         "m_dialerDistConfig.dwTimeToCTIBeginCall) == TRUE.  File: ConfigMsgListenerBase.  Line "
         "224"},
        {"SwitchPrefix", "Dialer",
         "Assertion failed: m_RegistryKey.GetSZ(\"SwitchPrefix\", "
         "m_dialerDistConfig.pSwitchPrefix, dwSize) == TRUE.  File: ConfigMsgListenerBase.  Line "
         "250"},
        {nullptr, "CurrentVersion",
         "(DMAIN)\tCould not start network connection to the campaign manager."},
        {nullptr, "Dialer", "(CFGLB)\tinitRegistry(): Unable to open dialer registry key: ["},
    };
    // Every case starts from a fresh temporary store by running TearDown and SetUp again, then
    // removes one value, or a whole key when value is null.
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        reg::HKEY key = nullptr;
        if (c.value != nullptr) {
            ASSERT_EQ(reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, KeyPath(c.leaf).c_str(), 0,
                                        reg::KEY_ALL_ACCESS, &key),
                      reg::ERROR_SUCCESS);
            ASSERT_EQ(reg::RegDeleteValue(key, c.value), reg::ERROR_SUCCESS) << c.value;
            reg::RegCloseKey(key);
        } else {
            ASSERT_EQ(reg::RegDeleteTree(reg::HKEY_LOCAL_MACHINE, KeyPath(c.leaf).c_str()),
                      reg::ERROR_SUCCESS);
        }
        NodeManagerSim sim;
        // Not connected, because the dialer is expected to exit before it becomes ready, with
        // 100002 and the report text in its output.
        ASSERT_TRUE(Start(sim, false));
        EXPECT_EQ(ExitCodeOf(sim), 100002) << c.report;
        EXPECT_NE(sim.Output().find(c.report), std::string::npos) << c.report << "\n"
                                                                  << sim.Output();
    }
}

TEST_F(DialerProcessTest, ATunableChangedInTheStoreIsAppliedOnTheNextTick) {
    NodeManagerSim sim;
    ASSERT_TRUE(Start(sim));
    ASSERT_TRUE(sim.WaitForOutput("Execute(): Dialer starting.", kWait)) << sim.Output();
    RegistryKey key;
    ASSERT_TRUE(key.Open(KeyPath().c_str(), reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE));
    // Read back by the running dialer, clamped and written back.
    ASSERT_TRUE(key.SetDWORD("HBInterval", 90u));
    uint32_t v = 0;
    // The dialer's own write-back is what WaitFor waits for: the written 90 is expected back as
    // 60, and the HBTimeout write of 100 as 300.
    EXPECT_TRUE(WaitFor([&] { return key.GetDWORD("HBInterval", v) && v == 60; }))
        << "HBInterval stays " << v << "\n"
        << sim.Output();
    ASSERT_TRUE(key.SetDWORD("HBTimeout", 100u));
    EXPECT_TRUE(WaitFor([&] { return key.GetDWORD("HBTimeout", v) && v == 300; }))
        << "HBTimeout stays " << v << "\n"
        << sim.Output();
    uint32_t reply = 0;
    // The shutdown reply is not checked here; only the exit code is.
    sim.Request(4, &reply, kWait);
    sim.ClosePipe();
    int32_t code = ExitCodeOf(sim);
    EXPECT_TRUE(code == 0 || code == 200004) << code;
}

TEST_F(DialerProcessTest, ShortLivedDialersNeverEndBySignal) {
    // Twenty back-to-back start and shutdown rounds; ExitCodeOf flags any round ended by a signal,
    // and ASSERT stops at the first bad one.
    for (int run = 0; run < 20; ++run) {
        NodeManagerSim sim;
        ASSERT_TRUE(Start(sim));
        uint32_t reply = 0;
        sim.Request(4, &reply, kWait);
        sim.ClosePipe();
        int32_t code = ExitCodeOf(sim);
        ASSERT_TRUE(code == 0 || code == 200004) << "run " << run << ": " << code << "\n"
                                                 << sim.Output();
    }
}

TEST_F(DialerProcessTest, CommandPipeRunsBuiltInMonitorAndSipCommands) {
    NodeManagerSim sim;
    ASSERT_TRUE(Start(sim));
    ASSERT_TRUE(sim.WaitForOutput("Execute(): Dialer starting.", kWait)) << sim.Output();
    // The pipe name is built from the instance, so each test run has its own.
    const std::string pipe = m_instance + "\\Dialer\\DialerCmdPipe";
    EXPECT_TRUE(sim.WaitForOutput(
        "Monitor Server pipe " + pipe + " enabled for " + m_instance + "\\Dialer\\Dialer", kWait));
    montest::MonitorClient c(pipe);
    ASSERT_TRUE(WaitFor([&] { return c.Connect(); })) << "no command pipe " << pipe;
    ASSERT_TRUE(c.ReadPrompt());

    std::string help = montest::Joined(c.Ask("help"));
    // Each name is matched with its trailing separator, so a longer command sharing the prefix
    // does not count.
    for (const char* name : {"quit, q ", "monitor_help, mhelp ", "qm_dump_portthrottle, "})
        EXPECT_NE(help.find(name), std::string::npos) << name << "\n" << help;
    std::string sip = montest::Joined(c.Ask("qm_dump_portthrottle"));
    EXPECT_NE(sip.find("</end>"), std::string::npos) << sip;
    std::vector<std::string> meters = c.Ask("ltm");
    ASSERT_GE(meters.size(), 4u) << "the node starts the meters with recording on";
    // The first line must begin with the column header, which rfind checks at position 0.
    EXPECT_EQ(meters[0].rfind("\nLine# Description", 0), 0u);
    // The node drives the timer service: a scheduled line runs by itself.
    EXPECT_TRUE(c.Ask("schedule ovltrace_msg scheduled-by-operator").empty());
    // The schedule command itself prints nothing; its effect shows only as the trace line written
    // when the timer runs it.
    EXPECT_TRUE(
        sim.WaitForOutput("ProcessExecuteRequest:: ovltrace_msg scheduled-by-operator", kWait))
        << sim.Output();
    c.Close();

    uint32_t reply = 0;
    sim.Request(4, &reply, kWait);
    sim.ClosePipe();
    int32_t code = ExitCodeOf(sim);
    EXPECT_TRUE(code == 0 || code == 200004) << code;
}

TEST_F(DialerProcessTest, ForcedFailuresFromTheCommandPipeEndTheProcess) {
    struct Case {
        const char* line;
        int32_t code;
        const char* report;
    };
    // The two commands end the process with different codes, and each case launches a fresh dialer
    // because the previous one has exited.
    const Case cases[] = {
        {"dbgexitnow \"leaving now\"", 100003, "Monitored process requested to Exit from user "},
        {"dbgfailnow", 100002, "Monitored process requested to FAIL from user "},
    };
    for (const Case& k : cases) {
        NodeManagerSim sim;
        ASSERT_TRUE(Start(sim));
        ASSERT_TRUE(sim.WaitForOutput("Execute(): Dialer starting.", kWait)) << sim.Output();
        montest::MonitorClient c(m_instance + "\\Dialer\\DialerCmdPipe");
        ASSERT_TRUE(WaitFor([&] { return c.Connect(); }));
        ASSERT_TRUE(c.ReadPrompt());
        // Sent without asking for a reply; the process is expected to end, and ExitCodeOf collects
        // its code.
        ASSERT_TRUE(c.Send(k.line));
        EXPECT_EQ(ExitCodeOf(sim), k.code) << k.line;
        EXPECT_NE(sim.Output().find(k.report), std::string::npos) << k.line << "\n" << sim.Output();
    }
}

// The counter reader, run as an operator would; its output and exit status.
int RunPerfRead(const std::string& args, std::string* out) {
    // stderr is merged into the captured output. Returns -1 when popen fails or the reader did not
    // exit normally, and its exit status otherwise.
    std::string cmd = std::string(PYX_PERFREAD_PROGRAM) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    out->clear();
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(DialerProcessTest, PublishesItsCountersUnderItsInstanceNameWhileRunning) {
    NodeManagerSim sim;
    ASSERT_TRUE(Start(sim));
    std::string zeros;
    // The expected output has one line for each even counter id from 2 to 40, each at zero.
    for (int32_t id = 2; id <= 40; id += 2) zeros += std::to_string(id) + " 0\n";
    std::string out;
    // Retried until the reader exits 0, since the counters may not be published yet when the
    // dialer first answers.
    EXPECT_TRUE(WaitFor([&] { return RunPerfRead("'" + m_instance + "'", &out) == 0; }))
        << out << "\n" << sim.Output();
    EXPECT_EQ(out, zeros);
    // -l lists instance names one per line, and the instance must be among them.
    ASSERT_EQ(RunPerfRead("-l", &out), 0);
    EXPECT_NE(out.find(m_instance + "\n"), std::string::npos) << out;

    uint32_t reply = 0;
    // The reply is checked only if the request succeeded; the test goes on to the exit either way.
    if (sim.Request(4, &reply, kWait)) {
        EXPECT_EQ(reply, 5u);
    }
    sim.ClosePipe();
    int32_t code = ExitCodeOf(sim);
    EXPECT_TRUE(code == 0 || code == 200004) << code;
    EXPECT_NE(sim.Output().find("(METRICS)\treset(): The Dialer performance monitor object "
                                "instance: [" + m_instance + "] was deactivated."),
              std::string::npos)
        << sim.Output();
    // Exit status 1 after shut-down means the instance is no longer published.
    EXPECT_EQ(RunPerfRead("'" + m_instance + "'", &out), 1) << "withdrawn at shut-down: " << out;
}

}  // namespace
