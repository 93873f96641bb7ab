// A call whose skill group has the dialer terminate or record the media:
// against SIPp as the gateway, the ACK carries our "recvonly" answer at our
// address and the analysis manager's RTP port, and hanging up releases the
// manager and its session.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "telephony/cpa/SipCPAFactory.h"
#include "telephony/sip/CSipDispatch.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/SipCallResults.h"
#include "telephony/tests/SipCPAFakes.h"
#include "telephony/tests/SipFakes.h"
#include "telephony/tests/SipTestSupport.h"
#include "testing/peers/SippRunner.h"

using namespace siptest;

namespace {

// Hands every caller the configured skill group and always reports success.
struct GroupPort : FakeCorePort {
    bool GetSkillGroupSettings(SipSkillGroupSettings& s) override {
        s = group;
        return true;
    }
    SipSkillGroupSettings group;
};

// Any port id maps to the one GroupPort, which takes that id.
struct GroupPorts : ISipPortManager {
    ISipCorePort* GetPort(int32_t id) override {
        port.id = id;
        return &port;
    }
    GroupPort port;
};

// Binds a UDP socket to the port on every local address; if the bind fails, the port counts as
// taken.
bool UdpPortTaken(int32_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return taken;
}

// Polls every 5 ms. The condition is checked before the deadline, so false is returned only once
// the deadline has passed with the condition still false.
bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Parameters are (record, tcp).
class SipMediaAnswerCall : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(SipMediaAnswerCall, StreamTakenHereIsAnsweredRecvonlyAndReleasedAtHangup) {
    const bool record = std::get<0>(GetParam());
    const bool tcp = std::get<1>(GetParam());
    peers::SippRunner sipp;
    peers::SippOptions o;
    o.scenario = ScenarioPath("uas_183_recvonly.xml");
    o.tcp = tcp;
    o.args = {"-m", "1"};
    ASSERT_TRUE(sipp.Start(o));
    ASSERT_TRUE(sipp.WaitReady(5000));

    GroupPorts ports;
    ports.port.group.cpaEnabled = 1;
    // Exactly one of media termination and recording is on for each instance.
    ports.port.group.mediaTermination = record ? 0 : 1;
    ports.port.group.recordCall = record ? 1 : 0;
    FakePoster poster;
    CPAManagerLog log;
    auto* server = CSipUATelephonyServer::Instance();
    auto* dispatch = new CSipDispatch(server);
    server->SetCoreServices(&ports, &poster, nullptr);
    server->SetWorkers(dispatch);
    // The fake factory logs each call made on the managers it creates, checked at the end.
    server->SetCPAManagerFactory(FakeCPAFactory(&log));
    server->SetLocalAddress("127.0.0.1");
    server->SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
    server->SetLongValue("L_CONFIG_SIP_SERVER_PORT_NUMBER", sipp.Port());
    server->SetLongValue("L_CONFIG_SIP_DIALER_PORT_NUMBER", peers::FindFreeLoopbackPort(tcp));
    server->SetLongValue("L_CONFIG_SIP_SERVER_TRANSPORT_TYPE", tcp ? 2 : 1);
    server->SetLongValue("L_CONFIG_DIAL_TONE_DELAY", 30);
    ASSERT_TRUE(server->Start());
    auto map = PortMap({{1, "Station01"}});
    server->Init(map.data(), map.size());

    ASSERT_TRUE(dispatch->DialChannel(0, 1, "7001", "5551234", 30, false));
    CSipPort* port = server->GetSipPort(1);
    EXPECT_TRUE(WaitFor([&] { return poster.Results().size() >= 1; }))
        << sipp.ErrorLog() << sipp.MessageLog();
    EXPECT_EQ(poster.Results(), std::vector<int32_t>{CPR_VOICE});
    EXPECT_TRUE(port->HasCPAManager());
    // 41234 is the media port the scenario expects to find in the answer.
    EXPECT_EQ(port->GetLocalMediaPort(), 41234);
    const SipCPAConfig cfg = port->GetCPAConfig();
    EXPECT_EQ(cfg.recordWaveFile, record);
    // A recording is named after the call: the Call-ID the customer record got.
    if (record) {
        // The recording name is the first 32 characters of the customer record's guid.
        EXPECT_EQ(cfg.name, ports.port.customer.guid.substr(0, 32));
    }
    // Only the counter that matches the mode goes to one.
    EXPECT_EQ(record ? server->GetRecordingSessions() : server->GetMediaTerminationSessions(), 1);

    dispatch->Hangup(0, 1);
    EXPECT_TRUE(WaitFor([&] { return !port->HasCPAManager(); }));
    EXPECT_TRUE(sipp.Wait(5000)) << sipp.ErrorLog() << sipp.MessageLog();
    EXPECT_EQ(sipp.ExitCode(), 0) << sipp.ErrorLog() << sipp.MessageLog();
    // After hangup, both session counters are back to zero, and the manager's last logged call is
    // shutdown.
    EXPECT_EQ(server->GetRecordingSessions() + server->GetMediaTerminationSessions(), 0);
    EXPECT_EQ(log.Calls().back(), "shutdown");
    EXPECT_TRUE(server->Stop());
    sipp.Stop();
    delete dispatch;
}

// With the real analysis manager: the answer carries the port pair the
// manager holds for the call, and hanging up frees it.
TEST(SipMediaAnswerRealManager, AnswerCarriesTheManagersBoundPort) {
    peers::SippRunner sipp;
    peers::SippOptions o;
    o.scenario = ScenarioPath("uas_183_recvonly.xml");  // expects port 41234
    o.args = {"-m", "1"};
    ASSERT_TRUE(sipp.Start(o));
    ASSERT_TRUE(sipp.WaitReady(5000));
    // Checked beforehand, so that finding 41234 taken during the call shows the manager bound it.
    ASSERT_FALSE(UdpPortTaken(41234)) << "the scenario's media port is in use here";

    GroupPorts ports;
    ports.port.group.cpaEnabled = 1;
    ports.port.group.mediaTermination = 1;
    FakePoster poster;
    auto* server = CSipUATelephonyServer::Instance();
    auto* dispatch = new CSipDispatch(server);
    server->SetCoreServices(&ports, &poster, nullptr);
    server->SetWorkers(dispatch);
    server->SetCPAManagerFactory(MakeSipCPAManagerFactory(server));
    server->SetLocalAddress("127.0.0.1");
    server->SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
    // The RTP range starts at the port the scenario expects.
    server->SetLongValue("L_CONFIG_RTP_START", 41234);
    server->SetLongValue("L_CONFIG_SIP_SERVER_PORT_NUMBER", sipp.Port());
    server->SetLongValue("L_CONFIG_SIP_DIALER_PORT_NUMBER", peers::FindFreeLoopbackPort(false));
    server->SetLongValue("L_CONFIG_SIP_SERVER_TRANSPORT_TYPE", 1);
    server->SetLongValue("L_CONFIG_DIAL_TONE_DELAY", 30);
    ASSERT_TRUE(server->Start());
    auto map = PortMap({{1, "Station01"}});
    server->Init(map.data(), map.size());

    ASSERT_TRUE(dispatch->DialChannel(0, 1, "7001", "5551234", 30, false));
    CSipPort* port = server->GetSipPort(1);
    EXPECT_TRUE(WaitFor([&] { return poster.Results().size() >= 1; }))
        << sipp.ErrorLog() << sipp.MessageLog();
    EXPECT_EQ(port->GetLocalMediaPort(), 41234);
    // Both 41234 and the next port up are held for the call.
    EXPECT_TRUE(UdpPortTaken(41234));
    EXPECT_TRUE(UdpPortTaken(41235));
    EXPECT_EQ(server->GetMediaTerminationSessions(), 1);

    dispatch->Hangup(0, 1);
    EXPECT_TRUE(WaitFor([&] { return !port->HasCPAManager(); }));
    EXPECT_TRUE(sipp.Wait(5000)) << sipp.ErrorLog() << sipp.MessageLog();
    EXPECT_EQ(sipp.ExitCode(), 0) << sipp.ErrorLog() << sipp.MessageLog();
    // After hangup the port is free again.
    EXPECT_FALSE(UdpPortTaken(41234));
    EXPECT_EQ(server->GetMediaTerminationSessions(), 0);
    EXPECT_TRUE(server->Stop());
    sipp.Stop();
    delete dispatch;
}

// A skill group with its call-progress analysis off: the INVITE carries the
// SDP offer alone.
TEST(SipCallAnalysisOff, InviteCarriesTheSdpAlone) {
    peers::SippRunner sipp;
    peers::SippOptions o;
    o.scenario = ScenarioPath("uas_invite_sdp_only.xml");
    o.args = {"-m", "1"};
    ASSERT_TRUE(sipp.Start(o));
    ASSERT_TRUE(sipp.WaitReady(5000));
    GroupPorts ports;
    // With analysis off, no manager factory or local address is configured, and the scenario
    // answers busy.
    ports.port.group.cpaEnabled = 0;
    FakePoster poster;
    auto* server = CSipUATelephonyServer::Instance();
    auto* dispatch = new CSipDispatch(server);
    server->SetCoreServices(&ports, &poster, nullptr);
    server->SetWorkers(dispatch);
    server->SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
    server->SetLongValue("L_CONFIG_SIP_SERVER_PORT_NUMBER", sipp.Port());
    server->SetLongValue("L_CONFIG_SIP_DIALER_PORT_NUMBER", peers::FindFreeLoopbackPort(false));
    server->SetLongValue("L_CONFIG_SIP_SERVER_TRANSPORT_TYPE", 1);
    server->SetLongValue("L_CONFIG_DIAL_TONE_DELAY", 30);
    ASSERT_TRUE(server->Start());
    auto map = PortMap({{1, "Station01"}});
    server->Init(map.data(), map.size());
    ASSERT_TRUE(dispatch->DialChannel(0, 1, "7001", "5551234", 30, false));
    EXPECT_TRUE(WaitFor([&] { return !poster.Results().empty(); }))
        << sipp.ErrorLog() << sipp.MessageLog();
    EXPECT_EQ(poster.Results(), std::vector<int32_t>{CPR_BUSY});
    EXPECT_TRUE(sipp.Wait(5000)) << sipp.ErrorLog();
    EXPECT_EQ(sipp.ExitCode(), 0) << sipp.ErrorLog() << sipp.MessageLog();
    EXPECT_TRUE(server->Stop());
    sipp.Stop();
    delete dispatch;
}

INSTANTIATE_TEST_SUITE_P(Gateway, SipMediaAnswerCall,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             // Instance names combine the mode and the transport, such as
                             // RecordTcp or TerminateUdp.
                             return std::string(std::get<0>(info.param) ? "Record" : "Terminate") +
                                    (std::get<1>(info.param) ? "Tcp" : "Udp");
                         });

}  // namespace
