// The real dialer program under the node-manager simulator, configured by the
// campaign-manager simulator and talking to the CTI server simulator: the
// configuration creates the distributor, the port-map self-check asks the
// CTI server about every station and keeps the one it does not know out of
// service, and losing the CTI server is reported to the campaign manager and
// frees the ports.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cti/CTIDictionary.h"
#include "cti/CTIMessages.h"
#include "dialer/cmlink/CMMessages.h"
#include "dialer/tests/DialerTestStore.h"
#include "platform/Registry.h"
#include "platform/RuntimeDir.h"
#include "platform/SharedMemory.h"
#include "testing/TestWait.h"
#include "testing/peers/CampaignManagerSim.h"
#include "testing/peers/CtiServerSim.h"
#include "testing/peers/NodeManagerSim.h"

namespace {

// Shared timeout: passed as milliseconds to the simulator waits, and wrapped as kBound for the
// WaitUntil loops, so both kinds of wait give up after the same 20 seconds.
constexpr uint32_t kWait = 20000;  // sanitizer builds start slowly
constexpr std::chrono::milliseconds kBound{kWait};
// Port count the test expects: the status title must show C:5, the first round of checks must send
// five queries, and kPorts + 1 (six) queries prove that the unknown station was asked again.
constexpr int kPorts = 5;
// The station (port 3's) the CTI server does not know.
constexpr const char* kUnknownStation = "1003";

// Packs each 32-bit value as four little-endian bytes, whatever the host byte order; for example
// Words({4}) gives 04 00 00 00. It builds both the campaign-manager messages and the byte patterns
// that HasEvent searches for.
std::vector<uint8_t> Words(std::initializer_list<int32_t> words) {
    std::vector<uint8_t> out;
    for (int32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(uint32_t(w) >> (8 * i)));
    return out;
}

// Looks for the event id's four-byte encoding at any offset in any event report received so far.
// It does not check which field holds it, so a matching byte run anywhere in a payload also
// counts.
bool HasEvent(const CampaignManagerSim& cm, uint32_t eventId) {
    const std::vector<uint8_t> id = Words({static_cast<int32_t>(eventId)});
    for (const CMSimReceived& r : cm.Received())
        if (r.type == CM_MSG_EVENT_REPORT && std::search(r.payload.begin(), r.payload.end(),
                                                         id.begin(), id.end()) != r.payload.end())
            return true;
    return false;
}

class DistributorProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so tmpl then holds the path of the
        // directory it created.
        char tmpl[] = "/tmp/pyxdstXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        std::filesystem::create_directories(m_dir + "/run");
        std::filesystem::create_directories(m_dir + "/root");
        // Both variables are set before the registry import below and before any dialer is
        // started, so the runtime directory and the registry file sit under this test's temporary
        // directory.
        setenv("PYX_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        // The process id keeps the instance name, and so the registry keys and the shared-memory
        // section name, apart from other runs of this test.
        m_instance = "dst" + std::to_string(getpid());
        dialertest::DialerTestStore store(m_instance);
        m_instanceNumber = store.instanceNumber;
        // The store's text comes first; the Dialer and trace keys are appended to it and imported
        // together.
        std::string seed = store.Text();
        seed += "[Software\\Quorvex Systems, Inc.\\PYX\\" + m_instance +
                "\\Dialer]\n"
                // No gateway to answer: the SIP side counts as usable
                // without its heartbeat, so the dialer comes up.
                "\"EnableHeartBeat\"=dword:00000000\n";
        // The distributor's and the self-check's trace classes.
        seed += "[Software\\Quorvex Systems, Inc.\\PYX\\" + m_instance +
                "\\Dialer\\OVL\\CurrentVersion\\Library\\Processes\\dialer]\n"
                "\"OVLTraceMask\"=dword:0000ffff\n"
                "\"OVLUserData\"=hex:a0,00\n";
        ASSERT_EQ(reg::RegImportText(reg::HKEY_LOCAL_MACHINE, seed, false), reg::ERROR_SUCCESS);
    }
    void TearDown() override {
        // The status section is POSIX shared memory outside m_dir, so remove_all would not remove
        // it; it is unlinked by name here.
        shm_unlink(ShmName(StatusSection()).c_str());
        std::filesystem::remove_all(m_dir);
    }

    std::string StatusSection() { return "Global\\" + m_instance + "-Dialer-QMDialer_SIP"; }
    // Returns an empty string while the section does not exist yet, which the WaitUntil loops
    // treat as not matched. strnlen keeps the read within the 256 bytes even if the text has no
    // terminator.
    std::string StatusTitle() {
        int err = 0;
        auto section = SharedMemory::Open(ShmName(StatusSection()), 256, &err);
        if (!section) return "";
        const char* text = reinterpret_cast<const char*>(section->Data());
        return std::string(text, strnlen(text, 256));
    }
    // Points CTI sides A and B at the loopback address, using the simulator's two listening ports
    // written as eight-digit hex dwords. The test calls this before Start, so the values are in
    // place when the dialer comes up.
    void UseCtiServer(const CtiServerSim& cti) {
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
    }
    // On failure it records the reason and the program output, then returns false so the caller's
    // ASSERT_TRUE ends the test.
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
        // Connect is tried only after the process has signalled ready.
        if (!sim.WaitReady(kWait) || !sim.Connect(&error)) {
            ADD_FAILURE() << "not ready: " << error << "\n" << sim.Output();
            return false;
        }
        return true;
    }
    // The reply to the request is not checked. The test only expects the process to exit within
    // kWait, and not by a signal, once the pipe is closed.
    void Stop(NodeManagerSim& sim) {
        uint32_t reply = 0;
        sim.Request(4, &reply, kWait);
        sim.ClosePipe();
        int status = 0, signal = 0;
        EXPECT_TRUE(sim.WaitExit(kWait, &status, &signal)) << sim.Output();
        EXPECT_EQ(signal, 0) << sim.Output();
    }
    // Side A's port is derived from the instance number, so the campaign-manager simulator listens
    // where this dialer instance connects.
    uint16_t SideAPort() const { return static_cast<uint16_t>(CMSideAPort(m_instanceNumber)); }

    std::string m_dir;
    std::string m_instance;
    int32_t m_instanceNumber = 0;
};

TEST_F(DistributorProcessTest, SelfCheckKeepsAnUnknownStationOutAndCTILossFreesThePorts) {
    CtiServerSim cti;
    std::string error;
    ASSERT_TRUE(cti.Start(error)) << error;
    // Every station is known but one.
    cti.SetResponder(QueryDeviceInfoReqMSG::kType,
                     [](CtiServerSim& sim, int side, BaseMSG& request) {
                         const std::string station = request.GetSTRING(CTIElem::AgentInstrument);
                         // Only kUnknownStation gets a failure confirmation carrying the request's
                         // InvokeID; every other station is confirmed.
                         if (station == kUnknownStation) {
                             FailureConfMSG failure;
                             failure.SetUINT(CTIElem::InvokeID, request.GetUINT(CTIElem::InvokeID));
                             failure.SetUINT(12, 7);  // Status
                             sim.Send(side, failure);
                             return;
                         }
                         QueryDeviceInfoConfMSG conf;
                         conf.SetUINT(CTIElem::InvokeID, request.GetUINT(CTIElem::InvokeID));
                         conf.SetUSHORT(CTIElem::TypeOfDevice, 255);
                         sim.Send(side, conf);
                     });
    UseCtiServer(cti);

    CampaignManagerSim cm(CMSimScenario::Default(kPorts, 1, 0));
    ASSERT_TRUE(cm.StartSide(CMSimSide::A, SideAPort(), &error)) << error;
    NodeManagerSim sim;
    ASSERT_TRUE(Start(sim));

    // The configuration creates the distributor.
    ASSERT_TRUE(sim.WaitForOutput("(DDist)\tDialing modes built into this dialer", kWait))
        << sim.Output();
    EXPECT_TRUE(sim.WaitForOutput("predictive and IVR dialers", kWait)) << sim.Output();
    EXPECT_TRUE(sim.WaitForOutput("predictive and callback reservations", kWait)) << sim.Output();
    EXPECT_TRUE(sim.WaitForOutput("preview and callback dialers", kWait)) << sim.Output();
    ASSERT_TRUE(
        sim.WaitForOutput("(CML)\tReceived ProcessActivateDialer, Dialer status: [4].", kWait))
        << sim.Output();
    // The dialer has opened at least one session to CTI side 0.
    ASSERT_TRUE(pyx::test::WaitUntil([&] { return cti.OpenCount(0) >= 1; }, kBound))
        << sim.Output();

    // The peripheral comes on-line; every activation starts a check of all
    // ports, so activate again until the queries go out.
    ASSERT_TRUE(pyx::test::WaitUntil(
        [&] {
            // Each attempt resends the session-opened event and an activation, then gives the
            // dialer three seconds to send kPorts messages of type 78. The outer loop keeps
            // retrying until kBound runs out.
            ClientSessionOpenedEventMSG opened;
            opened.SetSTRING(432, "simulator");  // ClientID
            opened.SetSTRING(434, "simulator");  // ClientSignature
            cti.Send(-1, opened);
            cm.SendToSide(CMSimSide::A, Words({CM_MSG_ACTIVATION, 0, 0, 4}));
            return pyx::test::WaitUntil([&] { return cti.Count(cti.ActiveSide(), 78) >= kPorts; },
                                        std::chrono::milliseconds(3000));
        },
        kBound))
        << sim.Output();
    // Four stations answer; port 3's stays out of service and is asked again.
    EXPECT_TRUE(pyx::test::WaitUntil(
        [&] { return StatusTitle().find("[Ports C:5,R:4,B:0]") != std::string::npos; }, kBound))
        << "status title: [" << StatusTitle() << "]\n"
        << sim.Output();
    // The trace is matched only up to "[1", so any count that begins with 1 satisfies it.
    EXPECT_TRUE(sim.WaitForOutput(
        "(PMC)\tDid not received QueryDeviceInfoConfMSG for port: [003], in: [1", kWait))
        << sim.Output();
    // Counts every type-78 message on side 0 since the start: six or more means port 3 was asked
    // again after the first five.
    EXPECT_TRUE(pyx::test::WaitUntil(
        [&] {
            int asked = 0;
            for (const CtiServerSim::Received& r : cti.Messages(0))
                if (r.type == 78) ++asked;
            return asked >= kPorts + 1;
        },
        kBound));
    // Port 3 must still not be counted as ready after it was asked again.
    EXPECT_EQ(StatusTitle().find("[Ports C:5,R:5"), std::string::npos) << StatusTitle();

    // The CTI server goes away: reported to the campaign manager, and the
    // dialer, no longer up, frees every port.
    cti.Stop();
    EXPECT_TRUE(sim.WaitForOutput("(DDist)\tDialerDistributor::CTIDisconnectHandler()", kWait))
        << sim.Output();
    // The campaign manager must have received an event report that carries this event id.
    EXPECT_TRUE(pyx::test::WaitUntil([&] { return HasEvent(cm, 0xE1438008u); }, kBound))
        << sim.Output();
    EXPECT_TRUE(sim.WaitForOutput("(DDist)\tDialerDisconnectHandler().", kWait)) << sim.Output();
    Stop(sim);
}

}  // namespace
