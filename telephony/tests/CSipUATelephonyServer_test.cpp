// Keys, port map, timer routing and host list of the SIP server.
#include "telephony/sip/CSipUATelephonyServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "logging/tests/OVLTestSupport.h"
#include "runtime/CThreadTimer.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUAReader.h"
#include "telephony/tests/SipFakes.h"

using namespace siptest;

namespace {

// Each test gets a fresh, non-singleton server wired to fakes; m_server is declared last, so it is
// destroyed first, before the fakes it points at.
class SipServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<CSipUATelephonyServer>();
        m_server->SetCoreServices(&m_ports, &m_poster, &m_reporter);
        m_server->SetWorkers(&m_workers);
        m_server->SetLocalAddress("127.0.0.1");
    }
    FakePortManager m_ports;
    FakePoster m_poster;
    FakeReporter m_reporter;
    FakeWorkers m_workers;
    std::unique_ptr<CSipUATelephonyServer> m_server;
};

TEST_F(SipServerTest, KeysAreStoredOrRefused) {
    EXPECT_TRUE(m_server->SetStringValue("S_CONFIG_IP_ADDR_GW", "192.0.2.7"));
    EXPECT_EQ(m_server->GetGatewayAddress(), "192.0.2.7");
    EXPECT_TRUE(m_server->SetLongValue("L_CONFIG_SIP_SERVER_TRANSPORT_TYPE", 2));
    EXPECT_TRUE(m_server->SetLongValue("L_CONFIG_DIAL_TONE_DELAY", 9));
    EXPECT_TRUE(m_server->SetBoolValue("CONFIG_ANSWER_DETECT", false));
    EXPECT_EQ(m_server->GetSIPServerTransportType(), 2);
    EXPECT_EQ(m_server->GetDialToneDelay(), 9);
    bool b = true;
    EXPECT_TRUE(m_server->GetBoolValue("CONFIG_ANSWER_DETECT", b));
    EXPECT_FALSE(b);
    int32_t v = 0;
    EXPECT_TRUE(m_server->GetLongValue("L_CONFIG_SIP_SERVER_PORT_NUMBER", v));
    // The server port key was never set, so 5060 is read back as its default.
    EXPECT_EQ(v, 5060);
    // Keys the dialer core pushes that the SIP side does not keep.
    for (const char* k :
         {"L_CONFIG_TRANSFER_DELAY", "L_CONFIG_JITTER_DELAY", "L_SP_CONSECUTIVE_DIALTONES"})
        EXPECT_FALSE(m_server->SetLongValue(k, 5)) << k;
    EXPECT_FALSE(m_server->SetStringValue("S_CONFIG_CPA_MAX_TONE_STDEV", "0.6"));
    EXPECT_FALSE(m_server->SetBoolValue("CONFIG_RECORD_WAVEFILE", true));
    EXPECT_FALSE(m_server->SetBoolValue("CONFIG_TERM_TONE_DETECT", true));
    EXPECT_FALSE(m_server->GetLongValue("L_CONFIG_TRANSFER_DELAY", v));
}

TEST_F(SipServerTest, InitBuildsOnePortPerEntry) {
    auto map = PortMap({{1, "Station01"}, {2, "Station-with-a-long-name"}, {1, "Again01"}});
    m_server->Init(map.data(), map.size());
    EXPECT_EQ(m_server->GetPortCount(), 2u);  // the repeated id replaced the first port
    CSipPort* p2 = m_server->GetSipPort(2);
    ASSERT_NE(p2, nullptr);
    EXPECT_STREQ(p2->GetStationName(), "Station-with-a-l");  // 16 bytes in the record
    // Init does not give the fake core port an owner; it stays at SIP_PORT_OWNER_NONE.
    EXPECT_EQ(m_ports.ports[2]->owner, SIP_PORT_OWNER_NONE);
    EXPECT_STREQ(m_server->GetSipPort(1)->GetStationName(), "Again01");
    EXPECT_EQ(m_server->GetSipPort(3), nullptr);
    EXPECT_EQ(m_server->GetSipPortByName("Again01"), m_server->GetSipPort(1));
    // The capture filter is built from the local address set in SetUp.
    EXPECT_EQ(m_server->GetCaptureHostFilter(), "host 127.0.0.1");
}

TEST_F(SipServerTest, PortMapLimits) {
    std::vector<std::pair<int32_t, std::string>> many;
    // Exactly SIP_MAX_PORTS entries are accepted.
    for (int i = 0; i < SIP_MAX_PORTS; ++i) many.push_back({i, "S"});
    auto map = PortMap(many);
    m_server->Init(map.data(), map.size());
    EXPECT_EQ(m_server->GetPortCount(), static_cast<size_t>(SIP_MAX_PORTS));

    auto tooMany = PortMap({{1, "S"}}, SIP_MAX_PORTS + 1);
    // The fatal report goes to the trace; the death test reads stderr.
    auto init = [this](const std::vector<uint8_t>& m) {
        // Inside the death test's child, stdout is made a copy of stderr, so the report written to
        // stdout reaches the stream EXPECT_EXIT matches.
        dup2(2, 1);
        m_server->Init(m.data(), m.size());
    };
    // A process exit status keeps only the low eight bits of the code, so the server's exit code
    // 100002 is observed as 100002 & 0xff.
    EXPECT_EXIT(init(tooMany), ::testing::ExitedWithCode(100002 & 0xff),
                "Too many ports configured: \\[4001\\], maximum allowed: \\[4000\\]");
    auto none = PortMap({});
    EXPECT_EXIT(init(none), ::testing::ExitedWithCode(100002 & 0xff),
                "Dialer port map has not been configured");
    auto shortMap = PortMap({{1, "S"}}, 3);
    EXPECT_EXIT(init(shortMap), ::testing::ExitedWithCode(100002 & 0xff), "truncated");
}

TEST_F(SipServerTest, HeartbeatTimersAreNotSwallowedByPortsOfTheSameId) {
    // The ports' ids equal the heartbeat timer ids, so OnTimer has to tell a heartbeat timer from
    // a port timer by the timer handle it returned, not by the id.
    auto map = PortMap({{SIP_TIMER_HB_SEND, "S4096"}, {SIP_TIMER_HB_TIMEOUT, "S8192"}});
    m_server->Init(map.data(), map.size());
    CThreadTimer timer;  // a private list: the ids are what matters here
    struct Sink : CThread {
        void OnMessage(int32_t, void*, int32_t, int32_t) override {}
        void OnQueueChanged() override {}
    } sink;
    uint32_t send = m_server->SetHeartbeatTimer(&sink, 60000, SIP_TIMER_HB_SEND);
    uint32_t timeout = m_server->SetHeartbeatTimer(&sink, 60000, SIP_TIMER_HB_TIMEOUT);
    ASSERT_NE(send, 0u);
    m_server->OnTimer(SIP_TIMER_HB_SEND, send);
    m_server->OnTimer(SIP_TIMER_HB_TIMEOUT, timeout);
    // Handle 0 matches no heartbeat timer, so this call and the next add nothing to the worker
    // log.
    m_server->OnTimer(SIP_TIMER_HB_SEND, 0);  // a port's own timer
    m_server->OnTimer(12345, 0);              // nobody's
    EXPECT_EQ(m_workers.log, (std::vector<std::string>{"hbSend", "hbTimeout"}));
    CThreadTimer::GetInstance()->KillTimer(send);
    CThreadTimer::GetInstance()->KillTimer(timeout);
}

TEST_F(SipServerTest, TickDrivesPortsAndTheCapacityCheck) {
    m_server->SetPortThrottle(60.0);
    m_server->UpdateCapacityCheckInterval(60.0);
    // The values fit 5000 / throttle in ticks, truncated (60 gives 83) and held at 5000 at most
    // (0.5 would give 10000); 2.0 gives 2500, which the tick count below relies on.
    EXPECT_EQ(m_server->GetCapacityCheckInterval(), 83);
    m_server->UpdateCapacityCheckInterval(0.5);
    EXPECT_EQ(m_server->GetCapacityCheckInterval(), 5000);
    m_server->UpdateCapacityCheckInterval(2.0);
    auto map = PortMap({{5, "S5"}});
    m_server->Init(map.data(), map.size());
    m_server->GetSipPort(5)->MarkDialing();  // dial-tone delay 0: the first tick reports
    m_server->OnTick();
    m_server->OnTick();
    EXPECT_EQ(m_poster.Results(), std::vector<int32_t>{CPR_NODIALTONE});
    // Two ticks plus 2497 make 2499 ticks with no capacity check; the 2500th tick runs it.
    for (int i = 0; i < 2500 - 3; ++i) m_server->OnTick();
    EXPECT_TRUE(m_workers.log.empty());
    m_server->OnTick();
    EXPECT_EQ(m_workers.log, std::vector<std::string>{"capacity"});
}

TEST_F(SipServerTest, HostsWithoutAnalysisAreCountedAndReported) {
    // A report is expected on the first, the 1000th and the 2000th disabled call for the host, not
    // on every call.
    for (int i = 0; i < 2000; ++i) m_server->UpdateCPADisabledList("gw1", true);
    EXPECT_EQ(m_server->GetCPADisabledCount("gw1"), 2000u);
    EXPECT_EQ(m_reporter.events,
              (std::vector<std::string>{"3779297345 gw1 1 480 10", "3779297345 gw1 1000 480 10",
                                        "3779297345 gw1 2000 480 10"}));
    EXPECT_FALSE(m_server->IsCPADisabledListEmpty());
    // A single false clears the host even though its count stood at 2000, leaving the list empty.
    m_server->UpdateCPADisabledList("gw1", false);
    EXPECT_TRUE(m_server->IsCPADisabledListEmpty());
}

TEST_F(SipServerTest, ParseKeyValueTakesTheNumberAfterTheSign) {
    // Writable arrays, since ParseKeyValue takes a char pointer; the number after the first '=' is
    // returned, and a string with no '=' gives 0.
    char a[] = "Q.850;cause=16;text=\"x\"";
    char b[] = "Q.850;cause";
    char c[] = "pickupT=250";
    EXPECT_EQ(CSipUATelephonyServer::ParseKeyValue(a), 16);
    EXPECT_EQ(CSipUATelephonyServer::ParseKeyValue(b), 0);
    EXPECT_EQ(CSipUATelephonyServer::ParseKeyValue(c), 250);
}

TEST_F(SipServerTest, LocalAddressComesFromTheRouteTowardsTheGateway) {
    CSipUATelephonyServer s;
    s.SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
    ASSERT_TRUE(s.ResolveLocalAddress());
    EXPECT_EQ(s.GetLocalAddress(), "127.0.0.1");
    // A local address set explicitly is kept, and ResolveLocalAddress does not replace it with the
    // route's.
    CSipUATelephonyServer configured;
    configured.SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
    configured.SetLocalAddress("127.0.0.9");
    ASSERT_TRUE(configured.ResolveLocalAddress());
    EXPECT_EQ(configured.GetLocalAddress(), "127.0.0.9");
}

TEST(SipOutOfDialog, OnlyA2xxAnswerMarksTheHeartbeat) {
    CSipUATelephonyServer server;
    SipOutOfDialogHandler h(&server);
    // Failures such as 404 and 408 leave the heartbeat unanswered; only the 200 passed to
    // onSuccess marks it.
    for (int status : {404, 408}) {
        SipMsg m;
        m.status = status;
        h.onFailure(m);
        EXPECT_FALSE(server.IsHeartbeatAnswered()) << status;
    }
    SipMsg ok;
    ok.status = 200;
    h.onSuccess(ok);
    EXPECT_TRUE(server.IsHeartbeatAnswered());
}

}  // namespace

namespace {

// Built on OVLTest so log records land in sinks.file; Logged counts the records whose first
// argument equals the given line.
class SipServerThrottleTest : public ovltest::OVLTest {
protected:
    void SetUp() override {
        OVLTest::SetUp();
        m_server.SetWorkers(&m_workers);
    }
    size_t Logged(const std::string& line) {
        size_t n = 0;
        for (const auto& r : sinks.file) n += ovltest::Args(r.data())[0] == line;
        return n;
    }
    FakeWorkers m_workers;
    CSipUATelephonyServer m_server;
};

}  // namespace

// A new port throttle restarts the throttle thread's timer with its tick.
TEST_F(SipServerThrottleTest, NewThrottleRestartsTheThrottleTimer) {
    m_server.SetPortThrottle(4.0);  // no throttle thread yet: stored only
    EXPECT_DOUBLE_EQ(m_server.GetPortThrottle(), 4.0);
    EXPECT_TRUE(m_workers.log.empty());

    m_workers.throttle = true;
    m_server.SetPortThrottle(0);  // ignored
    EXPECT_DOUBLE_EQ(m_server.GetPortThrottle(), 4.0);
    m_server.SetPortThrottle(8.0);
    m_server.SetPortThrottle(0.5);
    // The timer interval is 1000 / throttle in milliseconds: 8.0 gives 125 and 0.5 gives 2000; the
    // 4.0 stored before a throttle thread existed is not replayed when one appears.
    EXPECT_EQ(m_workers.log,
              (std::vector<std::string>{"restartThrottle 8.0 125", "restartThrottle 0.5 2000"}));
    EXPECT_EQ(Logged("(SipServer)\tRestart the call throttle timer: port throttle: [8.0], msec: "
                     "[125]."),
              1u);
    EXPECT_EQ(Logged("(SipServer)\tRestart the call throttle timer: port throttle: [0.5], msec: "
                     "[2000]."),
              1u);
}
