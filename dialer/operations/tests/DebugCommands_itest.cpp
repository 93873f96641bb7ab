// The debug commands against the real dialer program, configured by the
// campaign-manager simulator (one skill group, and two records for it sent
// unasked) with the CTI server simulator on both sides,
// each run through the command pipe by the ovlcmd client as an operator's
// script would; the console keys on the program's standard input; and a
// command that comes after the dispatch thread stopped.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dialer/cmlink/CMMessages.h"
#include "dialer/tests/DialerTestStore.h"
#include "platform/Registry.h"
#include "platform/RuntimeDir.h"
#include "platform/SharedMemory.h"
#include "testing/peers/CampaignManagerSim.h"
#include "testing/peers/CtiServerSim.h"
#include "testing/peers/NodeManagerSim.h"

namespace {

// Twenty seconds, the bound on every wait for the dialer, its output or the command pipe.
constexpr uint32_t kWait = 20000;  // sanitizer builds start slowly

class DebugCommandsTest : public ::testing::Test {
protected:
    // Each test gets its own temporary directory. The runtime directory and the registry file are
    // pointed into it through the environment, and the instance name carries the process id, so
    // parallel runs share no keys.
    void SetUp() override {
        char tmpl[] = "/tmp/pyxdbgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        std::filesystem::create_directories(m_dir + "/run");
        std::filesystem::create_directories(m_dir + "/root");
        setenv("PYX_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        m_instance = "dbg" + std::to_string(getpid());
        dialertest::DialerTestStore store(m_instance);
        m_instanceNumber = store.instanceNumber;
        std::string seed = store.Text();
        // The seeded store is imported before any dialer is started.
        ASSERT_EQ(reg::RegImportText(reg::HKEY_LOCAL_MACHINE, seed, false), reg::ERROR_SUCCESS);
    }
    void TearDown() override {
        // Removes the instance's shared-memory segment, then the whole temporary directory.
        shm_unlink(ShmName("Global\\" + m_instance + "-Dialer-QMDialer_SIP").c_str());
        std::filesystem::remove_all(m_dir);
    }

    std::string DialerKey() {
        return "Software\\Quorvex Systems, Inc.\\PYX\\" + m_instance + "\\Dialer";
    }
    std::string QmDialerKey() {
        return DialerKey() + "\\OVL\\CurrentVersion\\Library\\Processes\\qmDialer";
    }
    void Import(const std::string& key, const std::string& values) {
        // Each call imports one key section in the store's text form, header line first, and fails
        // the test when the import fails.
        ASSERT_EQ(reg::RegImportText(reg::HKEY_LOCAL_MACHINE, "PYXREG 1\n[" + key + "]\n" + values,
                                     false),
                  reg::ERROR_SUCCESS);
    }
    void UseCtiServer(const CtiServerSim& cti) {
        char values[256];
        // Both CTI sides point at the local simulator, side A at its first port and side B at its
        // second; each port is written as an eight-digit hex dword.
        std::snprintf(values, sizeof values,
                      "\"CTIServerA\"=\"127.0.0.1\"\n\"CTIServerPortA\"=dword:%08x\n"
                      "\"CTIServerB\"=\"127.0.0.1\"\n\"CTIServerPortB\"=dword:%08x\n",
                      cti.Port(0), cti.Port(1));
        Import(DialerKey(), values);
    }
    bool Start(NodeManagerSim& sim) {
        std::string error;
        // The last argument is the instance's key, the same one DialerKey builds below the store
        // root.
        std::vector<std::string> args = {"Dialer",
                                         "CLEAN",
                                         "SIMPLEX",
                                         "A",
                                         m_dir + "/root",
                                         "1",
                                         "PYX\\" + m_instance + "\\Dialer"};
        if (!sim.Start({PYX_DIALER_PROGRAM, args, {}, ""}, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        // When the dialer is not ready within kWait, or the connection fails, the test fails and
        // shows the dialer's output so far.
        if (!sim.WaitReady(kWait) || !sim.Connect(&error)) {
            ADD_FAILURE() << "not ready: " << error << "\n" << sim.Output();
            return false;
        }
        return true;
    }
    int32_t ExitCodeOf(NodeManagerSim& sim) {
        int status = 0, signal = 0;
        EXPECT_TRUE(sim.WaitExit(kWait, &status, &signal)) << "dialer did not end:\n"
                                                           << sim.Output();
        EXPECT_EQ(signal, 0) << sim.Output();
        const ExitCodeInfo* info = NodeManagerSim::Decode(status);
        // A status that decodes to a known exit code gives that code; any other status comes back
        // as 1000 plus the status, so status 3 gives 1003.
        return info ? info->code : 1000 + status;
    }
    // One command line through the client; its exit status and output.
    int Ask(const std::string& line, std::string* out, int seconds = 60) {
        // The client gets a timeout in seconds and the instance key, and stderr is merged into the
        // output. The result is the client's exit status, or -1 when it could not be run or did
        // not exit normally.
        std::string cmd = std::string(PYX_OVLCMD_PROGRAM) + " -t " + std::to_string(seconds) +
                          " 'PYX\\" + m_instance + "\\Dialer' Dialer " + line + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) return -1;
        out->clear();
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
        int st = pclose(p);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    // Waits until the command pipe answers.
    bool PipeUp() {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
        // help is retried with a 5-second client timeout until it exits 0; the tries follow each
        // other without a pause until kWait has passed.
        while (Ask("help", &out, 5) != 0)
            if (std::chrono::steady_clock::now() > end) return false;
        return true;
    }
    std::vector<uint8_t> StoredUserData() {
        reg::HKEY key = nullptr;
        std::vector<uint8_t> v;
        if (reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, QmDialerKey().c_str(), 0, reg::KEY_READ,
                              &key) != reg::ERROR_SUCCESS)
            return v;
        // At most 64 bytes are read; a missing key or value gives an empty vector.
        uint32_t type = 0, size = 64;
        v.resize(size);
        if (reg::RegQueryValueEx(key, "OVLUserData", &type, v.data(), &size) == reg::ERROR_SUCCESS)
            v.resize(size);
        else
            v.clear();
        reg::RegCloseKey(key);
        return v;
    }

    std::string m_dir;
    std::string m_instance;
    int32_t m_instanceNumber = 0;
};

TEST_F(DebugCommandsTest, EachDebugCommandAnswersOverTheCommandPipeOfAConfiguredDialer) {
    CtiServerSim cti;
    std::string error;
    ASSERT_TRUE(cti.Start(error)) << error;
    UseCtiServer(cti);
    // The class word the trace-class command edits, and two bytes more.
    Import(QmDialerKey(), "\"OVLUserData\"=hex:00,01,aa,bb\n");
    CampaignManagerSim cm(CMSimScenario::Default(4, 1, 0));
    ASSERT_TRUE(
        cm.StartSide(CMSimSide::A, static_cast<uint16_t>(CMSideAPort(m_instanceNumber)), &error))
        << error;
    NodeManagerSim sim;
    ASSERT_TRUE(Start(sim));
    // Configured, with its port map and a CTI side active.
    ASSERT_TRUE(sim.WaitForOutput("-Act]  [Ports C:4,", kWait)) << sim.Output();
    ASSERT_TRUE(PipeUp()) << sim.Output();
    // Two records for the group; without media routing nothing dials them.
    CMCustomerRecords batch;
    batch.SkillGroupID = 5000;
    for (int32_t id : {41, 42}) {
        CMDialingListRecord d;
        d.DialingListId = id;
        d.CampaignID = 1;
        d.QueryRuleID = 1;
        // Each phone comes from its id: 41 gives 5550041 and 42 gives 5550042, which the record
        // dump is later checked for.
        std::snprintf(d.Phone, sizeof d.Phone, "55500%d", id);
        d.EndTime = 0x7fffffff;
        batch.Records.push_back(d);
    }
    ASSERT_TRUE(cm.SendToSide(CMSimSide::A, CMEncodeCustomerRecords(batch)));
    std::string records;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    // The dump is polled every 50 ms until record 42 shows, a command fails, or kWait passes,
    // because the records, sent unasked, may not be stored yet when the pipe first answers.
    while (Ask("qm_dumprecords /skill 5000", &records) == 0 &&
           records.find("DialingListId: 000000042") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(records.find("CustRec - DialingListId: 000000041, CampaignID: 0000001, "),
              std::string::npos)
        << records;

    struct Case {
        const char* line;
        std::vector<const char*> shows;  // what the answer must hold
    };
    // Each case pairs a command line with strings its answer must contain; the trace-class case
    // depends on the class word imported above.
    const Case cases[] = {
        {"qm_dump_port_map /all", {"Port Time Owner", "1000", "1003", "</end>"}},
        {"dumpmap /portid 2", {"1002", "</end>"}},
        {"qm_dump_calls /all", {"</end>"}},
        {"dumpcalls /conndeviceid 1000", {"</end>"}},
        {"qm_dump_config", {"Registry Config Values", "</end>"}},
        {"qm_dumprecords /skill 5000",
         {"CustRec - DialingListId: 000000041, ", "Phone: [5550041]",
          "\nCustRec - DialingListId: 000000042, ", "Phone: [5550042]", "</end>"}},
        {"dumprec /skill 5001", {"No records found for skill: 5001\n</end>"}},
        {"qm_dump_skill_alloc",
         {"Campaign name                     Skill ID    E M T H-RT Err  Abnd Cncl R-Idle/Used ",
          "\nCallback                          00000 -0001 ",
          "\nCampaign0                         00001 05000 ", "</end>"}},
        {"dumpalloc /stat", {"~", " QMDialer_SIP -", "\nCampaign0 ", "</end>"}},
        {"qm_dump_tel_channels", {"Done", "</end>"}},
        {"qm_dump_talking_agents", {"</end>"}},
        {"qm_dump_trace /all", {"</end>"}},
        {"qm_dump_perfmon", {"Dialer Performance Counters:", "Idle Port Count:", "</end>"}},
        {"qm_dump_CMConnected", {"CampaignManager-A"}},
        {"qm_debug_trace /display", {"Current trace settings = "}},
        {"qm_debug_class /on /cti /sg", {"Current trace settings = CTI PRED_RES SG \n"}},
        // Refused before anything is asked of the dialer.
        {"qm_dump_port_map", {"Either /all or /portid <portid> must be specified."}},
        {"qm_dump_port_map /all /portid 3",
         {"Can only select one to dump either /all or /portid <portid>"}},
        {"qm_dumprecords", {"Dump records needs /skill <skill group id>."}},
        {"qm_dump_trace /find x", {"error: search string must be at least 2 characters long"}},
        {"qm_debug_class /cti", {"Have to select /on or /off."}},
    };
    for (const Case& c : cases) {
        std::string out;
        // Every line, refused ones included, must exit 0; a refusal is recognised only by its
        // text.
        EXPECT_EQ(Ask(c.line, &out), 0) << c.line << "\n" << out;
        for (const char* part : c.shows)
            EXPECT_NE(out.find(part), std::string::npos) << c.line << " lacks [" << part << "]:\n"
                                                         << out;
    }
    // The class word changed and written back as the whole value.
    EXPECT_EQ(StoredUserData(), (std::vector<uint8_t>{0x48, 0x01}));

    // Forced shut-down: the state alone, then the stop itself.
    std::string out;
    // With /status 0 only the dialer state is set; the next dump still naming the connected
    // campaign-manager side shows the process kept running.
    EXPECT_EQ(Ask("qm_shutdown /status 0", &out), 0) << out;
    EXPECT_EQ(Ask("qm_dump_CMConnected", &out), 0) << out;
    EXPECT_NE(out.find("CampaignManager-A"), std::string::npos) << "still running:\n" << out;
    // Without /status the command signals shut-down, and the dialer must then exit with code 0 and
    // log the shutdown signal.
    EXPECT_EQ(Ask("qm_shutdown", &out), 0) << out;
    EXPECT_EQ(ExitCodeOf(sim), 0);
    EXPECT_NE(sim.Output().find("(DMAIN)\tShutdown signal received"), std::string::npos);
    cti.Stop();
}

// A maintenance request to a dialer that is not active stops it at once and
// the process lingers two seconds before it exits: a command in that time
// finds the dispatch thread gone and is told so.
TEST_F(DebugCommandsTest, ACommandAfterTheDispatchThreadStoppedIsAnsweredThatTheDialerStops) {
    NodeManagerSim sim;
    ASSERT_TRUE(Start(sim));
    ASSERT_TRUE(PipeUp()) << sim.Output();
    uint32_t reply = 0;
    // The maintenance request goes through the node-manager simulator and must be answered with 13
    // before the dialer logs that it stopped.
    ASSERT_TRUE(sim.Request(9, &reply, kWait));
    EXPECT_EQ(reply, 13u);
    ASSERT_TRUE(sim.WaitForOutput("(DMAIN)\tDialer stopped.", kWait)) << sim.Output();
    const auto asked = std::chrono::steady_clock::now();
    std::string out;
    EXPECT_EQ(Ask("qm_dump_config", &out, 10), 0) << out << "\n" << sim.Output();
    // Well under the 10-second wait: the command must be answered through the stop check, not
    // after its timeout runs out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(3));
    EXPECT_NE(out.find("The dialer is stopping."), std::string::npos) << out;
    EXPECT_EQ(ExitCodeOf(sim), 100008);
}

TEST_F(DebugCommandsTest, ConsoleKeysShowTheHelpAndQuitTheDialer) {
    NodeManagerSim sim;
    ASSERT_TRUE(Start(sim));
    ASSERT_TRUE(sim.WaitForOutput("Execute(): Dialer starting.", kWait)) << sim.Output();
    // Blanks alone bring up the help listing with its two console keys.
    ASSERT_TRUE(sim.WriteConsole("   "));  // blanks only: the help
    ASSERT_TRUE(
        sim.WaitForOutput("\nAvailable commands...\n=====================\n\n"
                          "q\t\tquit dialer\n?\t\thelp\n",
                          kWait))
        << sim.Output();
    // An upper-case Q followed by more text still quits, with exit code 0 and the same shutdown
    // log line as the pipe's shut-down command.
    ASSERT_TRUE(sim.WriteConsole("Q now"));
    EXPECT_EQ(ExitCodeOf(sim), 0);
    EXPECT_NE(sim.Output().find("(DMAIN)\tShutdown signal received"), std::string::npos)
        << sim.Output();
}

}  // namespace
