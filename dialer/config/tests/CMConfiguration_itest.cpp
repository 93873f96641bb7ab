// The real dialer program under the node-manager simulator, configured by the
// campaign-manager simulator: registration until configured, the scripted
// configuration, the port map over many pieces and its cap, activation kept
// over a link loss, a configuration of the wrong version, and the CTI session
// that the configuration opens.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "cti/CTIDictionary.h"
#include "cti/CTIMessages.h"
#include "dialer/cmlink/CMMessages.h"
#include "platform/Registry.h"
#include "platform/RuntimeDir.h"
#include "platform/SharedMemory.h"
#include "testing/TestWait.h"
#include "testing/peers/CampaignManagerSim.h"
#include "testing/peers/CtiServerSim.h"
#include "testing/peers/NodeManagerSim.h"

namespace {

constexpr uint32_t kWait = 20000;  // sanitizer builds start slowly

bool Contains(const std::vector<uint8_t>& bytes, const std::string& text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

class CMConfigurationTest : public ::testing::Test {
protected:
    // A port no listener holds now, from the system's own choice.
    static int FreeTcpPort() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        socklen_t len = sizeof addr;
        int port = 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        if (fd >= 0) close(fd);
        return port;
    }
    static bool PortIsFree(int32_t port) {
        for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
            int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            close(fd);
            if (!ok) return false;
        }
        return true;
    }

    void SetUp() override {
        char tmpl[] = "/tmp/pyxcmcXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        std::filesystem::create_directories(m_dir + "/run");
        std::filesystem::create_directories(m_dir + "/root");
        setenv("PYX_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        m_instance = "cmc" + std::to_string(getpid());
        // An instance number of our own whose side A port is free now. The
        // campaign-manager ports follow it; instances 525-612 keep both sides
        // above the usual ephemeral range (ending 60999), so another test's
        // outgoing connection cannot take the port between this check and
        // the dialer's listen.
        m_instanceNumber = 525 + getpid() % 88;
        for (int tries = 0; tries < 88 && !PortIsFree(CMSideAPort(m_instanceNumber)); ++tries)
            m_instanceNumber = 525 + (m_instanceNumber - 525 + 7) % 88;
        std::ifstream in(std::string(PYX_SOURCE_DIR) + "/dialer/tests/data/dialer-store.reg");
        std::stringstream text;
        text << in.rdbuf();
        std::string seed = text.str();
        for (size_t at; (at = seed.find("\\inst1\\")) != std::string::npos;)
            seed.replace(at, 7, "\\" + m_instance + "\\");
        char number[16];
        std::snprintf(number, sizeof number, "%08x", m_instanceNumber);
        seed.replace(seed.find("dword:00000001"), 14, std::string("dword:") + number);
        // The media-routing listener of our own: tests run side by side.
        std::snprintf(number, sizeof number, "%08x", FreeTcpPort());
        seed.replace(seed.find("\"MRPort\"=dword:00009c40"), 23,
                     std::string("\"MRPort\"=dword:") + number);
        // No packet capture: a dialer that a test ends hard would leave it running.
        seed += "[Software\\Quorvex Systems, Inc.\\PYX\\" + m_instance +
                "\\Dialer]\n\"CaptureEnabled\"=dword:00000000\n";
        // Every trace bit, so the configuration's lines show.
        seed += "[Software\\Quorvex Systems, Inc.\\PYX\\" + m_instance +
                "\\Dialer\\OVL\\CurrentVersion\\Library\\Processes\\dialer]\n"
                "\"OVLTraceMask\"=dword:0000ffff\n"
                // The port manager's class, so its ports show as they are made.
                "\"OVLUserData\"=hex:01,00\n";
        ASSERT_EQ(reg::RegImportText(reg::HKEY_LOCAL_MACHINE, seed, false), reg::ERROR_SUCCESS);
    }
    void TearDown() override {
        shm_unlink(ShmName("Global\\" + m_instance + "-Dialer-QMDialer_SIP").c_str());
        std::filesystem::remove_all(m_dir);
    }

    bool Start(NodeManagerSim& sim) {
        std::string error;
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
        if (!sim.WaitReady(kWait) || !sim.Connect(&error)) {
            ADD_FAILURE() << "not ready: " << error << "\n" << sim.Output();
            return false;
        }
        return true;
    }
    void Stop(NodeManagerSim& sim) {
        uint32_t reply = 0;
        sim.Request(4, &reply, kWait);
        sim.ClosePipe();
        int status = 0, signal = 0;
        EXPECT_TRUE(sim.WaitExit(kWait, &status, &signal)) << sim.Output();
        EXPECT_EQ(signal, 0) << sim.Output();
    }
    uint16_t SideAPort() const { return static_cast<uint16_t>(CMSideAPort(m_instanceNumber)); }
    // Drops side A and listens on it again. The dialer retries its link every
    // 200 ms: a retry towards the port while nobody listens can briefly
    // connect the socket to itself and hold the port, so listening gets a
    // few tries.
    bool RestartSideA(CampaignManagerSim& cm, std::string* error) {
        cm.DropSide(CMSimSide::A);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!cm.StartSide(CMSimSide::A, SideAPort(), error)) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // The instance's CTI server sides, and the trace classes of the dialer
    // (the store's user-data bytes, high byte first).
    void UseCtiServer(const CtiServerSim& cti, const char* traceClasses) {
        char values[256];
        std::snprintf(values, sizeof values,
                      "\"CTIServerA\"=\"127.0.0.1\"\n\"CTIServerPortA\"=dword:%08x\n"
                      "\"CTIServerB\"=\"127.0.0.1\"\n\"CTIServerPortB\"=dword:%08x\n",
                      cti.Port(0), cti.Port(1));
        ASSERT_EQ(reg::RegImportText(reg::HKEY_LOCAL_MACHINE,
                                     "PYXREG 1\n[Software\\Quorvex Systems, Inc.\\PYX\\" +
                                         m_instance + "\\Dialer]\n" + values,
                                     false),
                  reg::ERROR_SUCCESS);
        ASSERT_EQ(
            reg::RegImportText(reg::HKEY_LOCAL_MACHINE,
                               "PYXREG 1\n[Software\\Quorvex Systems, Inc.\\PYX\\" + m_instance +
                                   "\\Dialer\\OVL\\CurrentVersion\\Library\\Processes\\dialer]\n"
                                   "\"OVLUserData\"=hex:" +
                                   traceClasses + "\n",
                               false),
            reg::ERROR_SUCCESS);
    }

    // The registrations received, in order.
    static std::vector<CMRegistration> Registrations(const CampaignManagerSim& cm) {
        std::vector<CMRegistration> out;
        for (const CMSimReceived& r : cm.Received()) {
            if (r.type != CM_MSG_REGISTRATION) continue;
            CMRegistration reg;
            if (CMDecodeMessage(r.payload.data(), r.payload.size(), &reg) == CMStatus::Ok)
                out.push_back(reg);
        }
        return out;
    }

    std::string m_dir;
    std::string m_instance;
    int32_t m_instanceNumber = 0;
};

TEST_F(CMConfigurationTest, ScriptedConfigurationTakesTheDialerThroughItsStates) {
    // 4100 ports in pieces of 200: the 21st piece would pass 4000 and is dropped.
    CMSimScenario scenario = CMSimScenario::Default(4100, 2, 0);
    scenario.portsPerMessage = 200;
    scenario.config.PortThrottle = 20.0;
    scenario.congestion = 50;
    scenario.activationStatus = 4;
    CampaignManagerSim cm(scenario);
    std::string error;
    ASSERT_TRUE(cm.StartSide(CMSimSide::A, SideAPort(), &error)) << error;

    NodeManagerSim sim;
    ASSERT_TRUE(Start(sim));
    ASSERT_TRUE(cm.WaitForCount(CM_MSG_REGISTRATION, 1, kWait)) << sim.Output();
    std::vector<CMRegistration> regs = Registrations(cm);
    ASSERT_FALSE(regs.empty());
    EXPECT_EQ(regs[0].DialerState, 1) << "registering";
    EXPECT_EQ(regs[0].DialerType, 3);
    EXPECT_STREQ(regs[0].DialerName, "DialerOne");

    for (const char* line :
         {"(CFGLB)\tProcessDialer(): Config received: [1] dialer PortThrottle: [20.000000].",
          "(CML)\tERROR: Total port map exceeds: [4100], limit: [4000].",
          "(CML)\tReceived portmap configuration; dialer ID: [1], number of ports [4000].",
          // The port manager holds the whole map, up to its last port.
          "(PortMgr)\tInit(): Port: [000], station: [1000].",
          "(PortMgr)\tInit(): Port: [3999], station: [4999].",
          "(CML)\tReceived ProcessActivateDialer, Dialer status: [4].",
          "(CML)\tReceived ProcessCongestionUpdate."})
        EXPECT_TRUE(sim.WaitForOutput(line, kWait)) << line << "\n" << sim.Output();

    // Configured: the registration is not repeated on the following ticks.
    size_t after = cm.CountOf(CM_MSG_REGISTRATION);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_EQ(cm.CountOf(CM_MSG_REGISTRATION), after);
    EXPECT_LE(after, 2u);

    // A link loss leaves an activated dialer activated: it registers again
    // with state 4 once the campaign manager is back.
    ASSERT_TRUE(RestartSideA(cm, &error)) << error;
    ASSERT_TRUE(cm.WaitForCount(CM_MSG_REGISTRATION, after + 1, kWait)) << sim.Output();
    regs = Registrations(cm);
    EXPECT_EQ(regs.back().DialerState, 4);
    Stop(sim);
}

TEST_F(CMConfigurationTest, WrongVersionAndTypeAreReportedAndTheConfigurationIsTaken) {
    CMSimScenario scenario = CMSimScenario::Default(50, 1, 0);
    scenario.portsPerMessage = 30;  // 30 + 20, then the empty piece
    scenario.config.VersionBuild = 2;
    scenario.config.DialerType = 2;
    scenario.activationStatus = 3;
    CampaignManagerSim cm(scenario);
    std::string error;
    ASSERT_TRUE(cm.StartSide(CMSimSide::A, SideAPort(), &error)) << error;

    NodeManagerSim sim;
    ASSERT_TRUE(Start(sim));
    ASSERT_TRUE(cm.WaitForCount(CM_MSG_EVENT_REPORT, 2, kWait)) << sim.Output();
    bool version = false, type = false;
    for (const CMSimReceived& r : cm.Received()) {
        if (r.type != CM_MSG_EVENT_REPORT) continue;
        version = version || (Contains(r.payload, "12.6.2") && Contains(r.payload, "12.6.1"));
        type = type || (Contains(r.payload, "DIALER_IP") && Contains(r.payload, "DIALER_SIP"));
    }
    EXPECT_TRUE(version) << "version report";
    EXPECT_TRUE(type) << "dialer type report";
    EXPECT_TRUE(sim.WaitForOutput(
        "(CML)\tReceived portmap configuration; dialer ID: [1], number of ports [50].", kWait))
        << sim.Output();
    EXPECT_TRUE(
        sim.WaitForOutput("(CML)\tReceived ProcessActivateDialer, Dialer status: [3].", kWait))
        << sim.Output();
    // Status 3 from the peer is kept, and a link loss below 4 starts over.
    size_t before = cm.CountOf(CM_MSG_REGISTRATION);
    ASSERT_TRUE(RestartSideA(cm, &error)) << error;
    ASSERT_TRUE(cm.WaitForCount(CM_MSG_REGISTRATION, before + 1, kWait)) << sim.Output();
    EXPECT_EQ(Registrations(cm).back().DialerState, 1);
    Stop(sim);
}

TEST_F(CMConfigurationTest, ConfigurationOpensTheCTISessionAndTheStopClosesIt) {
    CtiServerSim cti;
    std::string error;
    ASSERT_TRUE(cti.Start(error)) << error;
    char values[256];
    std::snprintf(values, sizeof values,
                  "\"CTIServerA\"=\"127.0.0.1\"\n\"CTIServerPortA\"=dword:%08x\n"
                  "\"CTIServerB\"=\"127.0.0.1\"\n\"CTIServerPortB\"=dword:%08x\n",
                  cti.Port(0), cti.Port(1));
    ASSERT_EQ(reg::RegImportText(reg::HKEY_LOCAL_MACHINE,
                                 "PYXREG 1\n[Software\\Quorvex Systems, Inc.\\PYX\\" + m_instance +
                                     "\\Dialer]\n" + values,
                                 false),
              reg::ERROR_SUCCESS);

    // The CTI client's trace class as well, so the call manager's lines show.
    ASSERT_EQ(reg::RegImportText(reg::HKEY_LOCAL_MACHINE,
                                 "PYXREG 1\n[Software\\Quorvex Systems, Inc.\\PYX\\" + m_instance +
                                     "\\Dialer\\OVL\\CurrentVersion\\Library\\Processes\\dialer]\n"
                                     "\"OVLUserData\"=hex:03,00\n",
                                 false),
              reg::ERROR_SUCCESS);

    CampaignManagerSim cm(CMSimScenario::Default(10, 1, 0));
    ASSERT_TRUE(cm.StartSide(CMSimSide::A, SideAPort(), &error)) << error;
    NodeManagerSim sim;
    ASSERT_TRUE(Start(sim));
    // The configuration creates the call manager, which opens both sides.
    ASSERT_TRUE(sim.WaitForOutput("(CFGLB)\tProcessDialer(): Config received", kWait))
        << sim.Output();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    while ((cti.OpenCount(0) == 0 || cti.OpenCount(1) == 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(cti.OpenCount(0), 1) << sim.Output();
    EXPECT_EQ(cti.OpenCount(1), 1) << sim.Output();
    ASSERT_TRUE(
        sim.WaitForOutput("(CML)\tReceived ProcessActivateDialer, Dialer status: [4].", kWait))
        << sim.Output();

    // Once the dialer is active, a busy call on port 0's station reaches the
    // call manager, which finds the port through the port manager. The
    // activation line may come just before the state changes: send again.
    bool found = false;
    for (int i = 0; i < 10 && !found; ++i) {
        CallFailedEventMSG failed;
        failed.SetUINT(CTIElem::ConnectionCallID, 77);
        failed.SetSTRING(CTIElem::ConnectionDeviceID, "1000");
        failed.SetUSHORT(CTIElem::EventCause, 3);  // busy
        ASSERT_TRUE(cti.Send(-1, failed)) << "active side " << cti.ActiveSide() << "\n"
                                          << sim.Output();
        found = sim.WaitForOutput("(CLMGR)\tOnCallFailedEvent(): (IGNORING) Port: [000], ID: [77]",
                                  2000);
    }
    EXPECT_TRUE(found) << sim.Output();

    // The stop releases the call manager: both sessions are closed politely
    // and the process ends without waiting on the CTI threads.
    const auto stopAt = std::chrono::steady_clock::now();
    Stop(sim);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(10));
    for (int i = 0; i < 100 && (cti.CloseCount(0) == 0 || cti.CloseCount(1) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(cti.CloseCount(0), 1);
    EXPECT_EQ(cti.CloseCount(1), 1);
    cti.Stop();
}

// Where the first status line after `from` that holds `what` ends, or npos.
size_t NewStatusLine(const std::string& out, size_t from, const std::string& what) {
    const std::string tag = "Dialer status change: NEW:";
    for (size_t at = out.find(tag, from); at != std::string::npos; at = out.find(tag, at + 1)) {
        const size_t end = out.find('\n', at);
        if (out.substr(at, end - at).find(what) != std::string::npos) return end;
    }
    return std::string::npos;
}

TEST_F(CMConfigurationTest, HeartbeatsKeepTheCTISideActiveAndASilentActiveSideIsFailedOver) {
    CtiServerSim cti;
    std::string error;
    ASSERT_TRUE(cti.Start(error)) << error;
    // The failover monitor's trace class beside the CTI client's.
    UseCtiServer(cti, "0b,00");
    CampaignManagerSim cm(CMSimScenario::Default(10, 1, 0));
    ASSERT_TRUE(cm.StartSide(CMSimSide::A, SideAPort(), &error)) << error;
    NodeManagerSim sim;
    ASSERT_TRUE(Start(sim));

    // Once configured, the status line shows the CTI server's sides.
    const std::string up = "[CM(A)-A]  [CTI-(Active:SideA,StandBy:SideB)-Act]";
    EXPECT_TRUE(pyx::test::WaitUntil(
        [&] { return NewStatusLine(sim.Output(), 0, up) != std::string::npos; },
        std::chrono::milliseconds(kWait)))
        << sim.Output();
    for (const char* line :
         {"(FAILOVER)\tCTI_Callback(): Received:HeartBeatConf from CTI Server Active Side 0;",
          "(FAILOVER)\tCTI_Callback(): Received:HeartBeatConf from CTI Server Standby Side 1;"})
        EXPECT_TRUE(sim.WaitForOutput(line, kWait)) << line << "\n" << sim.Output();
    EXPECT_GE(cti.HeartbeatCount(0), 1);
    EXPECT_GE(cti.HeartbeatCount(1), 1);
    EXPECT_EQ(cti.CloseCount(0), 0) << "answered heartbeats fail nothing over";

    // Side A falls silent: its next heartbeat goes unanswered, and the dialer
    // closes both sessions and opens them again.
    cti.SetSilent(0, true);
    EXPECT_TRUE(sim.WaitForOutput(
        "(FAILOVER)\tHeartbeatMonitor(): HeartBeat response not received from CTI Server in: [5] "
        "seconds",
        kWait))
        << sim.Output();
    cti.SetSilent(0, false);
    EXPECT_TRUE(
        pyx::test::WaitUntil([&] { return cti.CloseCount(0) == 1 && cti.CloseCount(1) == 1; },
                             std::chrono::milliseconds(kWait)))
        << sim.Output();
    EXPECT_TRUE(pyx::test::WaitUntil(
        [&] {
            const std::string out = sim.Output();
            const size_t down = NewStatusLine(out, 0, "[CTI-(Active:Dis,");
            return down != std::string::npos && NewStatusLine(out, down, up) != std::string::npos;
        },
        std::chrono::milliseconds(kWait)))
        << "side A is active again after the reconnect\n"
        << sim.Output();
    EXPECT_EQ(cti.OpenCount(0), 2);
    EXPECT_EQ(cti.OpenCount(1), 2);
    Stop(sim);
    cti.Stop();
}

}  // namespace
