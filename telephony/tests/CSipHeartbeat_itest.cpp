// The heartbeat against SIPp as the gateway over UDP: an answering gateway,
// a silent one (OPTIONS taken and never answered) and an answering one
// again. The first test owns the heartbeat's timers and fires them itself;
// the second runs the whole chain on the dispatch thread's real timers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "telephony/sip/CSipDispatch.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/CSipWatchdogs.h"
#include "telephony/tests/SipFakes.h"
#include "telephony/tests/SipTestSupport.h"
#include "testing/peers/SippRunner.h"

using namespace siptest;

namespace {

// WaitUntil polls done every 10 ms and returns true as soon as it holds, even on the first check.
// It returns false only once the deadline has passed with done still false.
template <typename F>
bool WaitUntil(F done, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Heartbeat events only (a route-file event may come too).
std::vector<std::string> HeartbeatEvents(const FakeReporter& r) {
    // The event id is the text before the first space. Ids other than the heartbeat up and down
    // ids, such as a route-file event, are dropped.
    std::vector<std::string> out;
    for (const std::string& e : r.events) {
        std::string id = e.substr(0, e.find(' '));
        if (id == std::to_string(SIP_EVENT_HB_UP)) out.push_back("up");
        if (id == std::to_string(SIP_EVENT_HB_DOWN)) out.push_back("down");
    }
    return out;
}

// StartGateway returns false if SIPp fails to start the scenario or is not ready within 5000 ms.
bool StartGateway(peers::SippRunner& sipp, const char* scenario) {
    peers::SippOptions o;
    o.scenario = ScenarioPath(scenario);
    return sipp.Start(o) && sipp.WaitReady(5000);
}

// The watchdogs' timer hook only records each requested delay and timer parameter, so no timer
// ever fires by itself. OnHeartbeatEnable reaches the same heartbeat the test drives by hand.
struct HeartbeatWorkers : FakeWorkers {
    explicit HeartbeatWorkers(CSipUATelephonyServer* server) : watch(server, nullptr, {}) {
        watch.SetTimerHook([this](uint32_t ms, int32_t p) { timers.push_back({ms, p}); });
    }
    void OnHeartbeatEnable(int32_t o, int32_t n) override { watch.Heartbeat().OnEnable(o, n); }
    CSipWatchdogs watch;
    std::vector<std::pair<uint32_t, int32_t>> timers;
};

// The heartbeat uses a singleton server, with its timers fired by hand through CSipWatchdogs.
TEST(SipHeartbeatUdp, FollowsTheGatewayUpDownAndUpAgain) {
    peers::SippRunner gateway;
    ASSERT_TRUE(StartGateway(gateway, "uas_options_200.xml"));

    FakePortManager ports;
    FakePoster poster;
    FakeReporter reporter;
    auto* server = CSipUATelephonyServer::Instance();
    HeartbeatWorkers workers(server);
    server->SetCoreServices(&ports, &poster, &reporter);
    server->SetWorkers(&workers);
    server->SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
    server->SetLongValue("L_CONFIG_SIP_SERVER_PORT_NUMBER", gateway.Port());
    server->SetLongValue("L_CONFIG_SIP_DIALER_PORT_NUMBER", peers::FindFreeLoopbackPort(false));
    ASSERT_TRUE(server->Start());
    // Enabling comes before the interval is set, so the first send timer uses the default of 1000
    // ms, not the 5 s set next.
    server->SetLongValue("L_CONFIG_SIP_SERVER_HB_ENABLE", 1);
    server->SetLongValue("L_CONFIG_SIP_SERVER_HB_INTERVAL", 5);
    server->SetLongValue("L_CONFIG_SIP_SERVER_HB_TIMEOUT", 500);
    server->SetLongValue("L_CONFIG_SIP_SERVER_HB_NUMTRIES", 1);
    // Setting the interval, time-out and tries after enabling arms no further timer, so exactly
    // one is recorded at this point.
    ASSERT_EQ(workers.timers.size(), 1u);
    EXPECT_EQ(workers.timers[0], (std::pair<uint32_t, int32_t>{1000, SIP_TIMER_HB_SEND}));

    CSipHeartbeat& hb = workers.watch.Heartbeat();
    // One round: the send timer, then the time-out timer once the answer is
    // in (or once the time-out has passed for a silent gateway).
    auto round = [&](bool answered) {
        hb.HandleKeepAliveTimer();
        if (answered)
            EXPECT_TRUE(WaitUntil([&] { return server->IsHeartbeatAnswered(); }, 5000))
                << "no answer to OPTIONS\n"
                << gateway.MessageLog();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        hb.HandleKeepAliveTimeoutTimer();
        return server->GetSIPState();
    };

    EXPECT_EQ(round(true), SIP_HB_UP);
    const std::string log = gateway.MessageLog();
    // The OPTIONS request URI carries the gateway's port because L_CONFIG_SIP_SERVER_PORT_NUMBER
    // was set. The From URI uses "sipping" at the local address.
    EXPECT_NE(log.find("OPTIONS sip:127.0.0.1:" + std::to_string(gateway.Port()) + " SIP/2.0"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("sip:sipping@127.0.0.1"), std::string::npos) << log;

    gateway.Stop();
    // Each SIPp start may bind a new port, so the server's gateway port is updated after every
    // restart.
    ASSERT_TRUE(StartGateway(gateway, "uas_options_drop.xml"));
    server->SetLongValue("L_CONFIG_SIP_SERVER_PORT_NUMBER", gateway.Port());
    // With one try the first miss keeps the state up and the second takes it down, so the missed
    // count reads 2.
    EXPECT_EQ(round(false), SIP_HB_UP);  // one miss is within one try
    EXPECT_EQ(round(false), SIP_HB_DOWN);
    EXPECT_EQ(hb.GetMissedCount(), 2);
    EXPECT_NE(gateway.MessageLog().find("OPTIONS sip:"), std::string::npos)
        << "the silent gateway never saw the requests";

    gateway.Stop();
    ASSERT_TRUE(StartGateway(gateway, "uas_options_200.xml"));
    server->SetLongValue("L_CONFIG_SIP_SERVER_PORT_NUMBER", gateway.Port());
    EXPECT_EQ(round(true), SIP_HB_UP);
    EXPECT_EQ(HeartbeatEvents(reporter), (std::vector<std::string>{"up", "down", "up"}));
    // Every evaluation set the next send one interval after the last one.
    for (size_t i = 1; i < workers.timers.size(); ++i) {
        const auto want = workers.timers[i].second == SIP_TIMER_HB_SEND
                              ? std::pair<uint32_t, int32_t>{4500, SIP_TIMER_HB_SEND}
                              : std::pair<uint32_t, int32_t>{500, SIP_TIMER_HB_TIMEOUT};
        EXPECT_EQ(workers.timers[i], want) << i;
    }
    EXPECT_TRUE(server->Stop());
}

// Here a real CSipDispatch serves as the workers, so its own timers drive the whole chain.
TEST(SipHeartbeatUdp, RunsOnTheDispatchThreadsTimersUntilTheGatewayGoesSilent) {
    peers::SippRunner gateway;
    ASSERT_TRUE(StartGateway(gateway, "uas_options_200.xml"));

    FakePortManager ports;
    FakePoster poster;
    FakeReporter reporter;
    auto* server = CSipUATelephonyServer::Instance();
    // The dispatch object is deleted only after server->Stop(), since the server uses it as its
    // workers until then.
    auto* dispatch = new CSipDispatch(server);
    server->SetCoreServices(&ports, &poster, &reporter);
    server->SetWorkers(dispatch);
    server->SetSIPServerType(1);  // no route file here
    server->SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
    server->SetLongValue("L_CONFIG_SIP_SERVER_PORT_NUMBER", gateway.Port());
    server->SetLongValue("L_CONFIG_SIP_DIALER_PORT_NUMBER", peers::FindFreeLoopbackPort(false));
    ASSERT_TRUE(server->Start());
    // This time enabling comes last, so the first send already follows the 1 s interval.
    server->SetLongValue("L_CONFIG_SIP_SERVER_HB_INTERVAL", 1);
    server->SetLongValue("L_CONFIG_SIP_SERVER_HB_TIMEOUT", 300);
    server->SetLongValue("L_CONFIG_SIP_SERVER_HB_NUMTRIES", 1);
    server->SetLongValue("L_CONFIG_SIP_SERVER_HB_ENABLE", 1);
    EXPECT_TRUE(WaitUntil([&] { return server->GetSIPState() == SIP_HB_UP; }, 5000))
        << "state " << server->GetSIPState() << "\n"
        << gateway.MessageLog();

    // No peer on the port at all: the requests go nowhere.
    gateway.Stop();
    // The 6000 ms bound allows for at least two missed 1 s rounds with 300 ms time-outs before the
    // state goes down.
    EXPECT_TRUE(WaitUntil([&] { return server->GetSIPState() == SIP_HB_DOWN; }, 6000))
        << "state " << server->GetSIPState();
    // Disabling sets SIP_HB_DISABLED at once, without waiting for a timer.
    server->SetLongValue("L_CONFIG_SIP_SERVER_HB_ENABLE", 0);
    EXPECT_EQ(server->GetSIPState(), SIP_HB_DISABLED);
    EXPECT_TRUE(server->Stop());
    delete dispatch;
    EXPECT_EQ(HeartbeatEvents(reporter), (std::vector<std::string>{"up", "down"}));
}

}  // namespace
