// The heartbeat's states and timer chain on a fake clock: the test owns the
// timers and plays the gateway.
#include "telephony/sip/CSipHeartbeat.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/tests/SipFakes.h"

using namespace siptest;

namespace {

struct FakeClockLink : ISipHeartbeatLink {
    void SetTimer(uint32_t ms, int32_t parameter) override { timers.emplace(now + ms, parameter); }
    void SendOptions(const std::string& f, const std::string& t) override {
        sends.push_back(now);
        from = f;
        target = t;
        // The gateway's answer, when it gives one, arrives within the time-out.
        bool answer = !answers.empty() && answers.front();
        if (!answers.empty()) answers.pop_front();
        if (answer) server->SetHeartbeatAnswered(true);
    }
    // Runs every timer due up to t in order, then stops the clock at t.
    void AdvanceTo(int64_t t) {
        while (!timers.empty() && timers.begin()->first <= t) {
            auto [due, parameter] = *timers.begin();
            timers.erase(timers.begin());
            now = due;
            if (parameter == SIP_TIMER_HB_SEND)
                heartbeat->HandleKeepAliveTimer();
            else if (parameter == SIP_TIMER_HB_TIMEOUT)
                heartbeat->HandleKeepAliveTimeoutTimer();
        }
        now = t;
    }
    int64_t now = 0;
    std::multimap<int64_t, int32_t> timers;
    std::vector<int64_t> sends;
    std::deque<bool> answers;
    std::string from, target;
    CSipUATelephonyServer* server = nullptr;
    CSipHeartbeat* heartbeat = nullptr;
};

struct HeartbeatWorkers : FakeWorkers {
    void OnHeartbeatEnable(int32_t o, int32_t n) override { heartbeat->OnEnable(o, n); }
    CSipHeartbeat* heartbeat = nullptr;
};

class HeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.SetCoreServices(&ports, &poster, &reporter);
        server.SetWorkers(&workers);
        server.SetLocalAddress("127.0.0.1");
        server.SetStringValue("S_CONFIG_IP_ADDR_GW", "192.0.2.10");
        link.server = &server;
        link.heartbeat = &heartbeat;
        workers.heartbeat = &heartbeat;
    }
    // The dialer core's order: enable first, then interval, time-out, tries.
    void Push(int32_t enable, int32_t interval, int32_t timeout, int32_t tries) {
        server.SetLongValue("L_CONFIG_SIP_SERVER_HB_ENABLE", enable);
        server.SetLongValue("L_CONFIG_SIP_SERVER_HB_INTERVAL", interval);
        server.SetLongValue("L_CONFIG_SIP_SERVER_HB_TIMEOUT", timeout);
        server.SetLongValue("L_CONFIG_SIP_SERVER_HB_NUMTRIES", tries);
    }
    std::string Event(uint32_t id) {
        return std::to_string(id) + " 192.0.2.10 ";  // then the computer name
    }
    std::vector<std::string> EventIds() {
        std::vector<std::string> ids;
        for (auto& e : reporter.events) ids.push_back(e.substr(0, e.find(' ')));
        return ids;
    }
    FakePortManager ports;
    FakePoster poster;
    FakeReporter reporter;
    HeartbeatWorkers workers;
    CSipUATelephonyServer server;
    FakeClockLink link;
    CSipHeartbeat heartbeat{&server, &link};
};

TEST_F(HeartbeatTest, GoesUpDownAndUpAgainWithOneEventEachTime) {
    link.answers = {true, false, false, true};
    Push(1, 5, 500, 1);
    EXPECT_EQ(server.GetSIPState(), SIP_HB_UNKNOWN);
    // state after each round's evaluation, 500 ms after its send
    const struct {
        int64_t at;
        int32_t state;
    } steps[] = {{999, SIP_HB_UNKNOWN}, {1500, SIP_HB_UP},    {6500, SIP_HB_UP},
                 {11499, SIP_HB_UP},    {11500, SIP_HB_DOWN}, {16500, SIP_HB_UP}};
    for (auto& s : steps) {
        link.AdvanceTo(s.at);
        EXPECT_EQ(server.GetSIPState(), s.state) << "at " << s.at;
    }
    // Enabling came before the interval: the first send is one default
    // interval (1 s) later, the rest 5 s apart.
    EXPECT_EQ(link.sends, (std::vector<int64_t>{1000, 6000, 11000, 16000}));
    const std::string up = std::to_string(SIP_EVENT_HB_UP);
    const std::string down = std::to_string(SIP_EVENT_HB_DOWN);
    EXPECT_EQ(EventIds(), (std::vector<std::string>{up, down, up}));
    EXPECT_EQ(reporter.events[0].rfind(Event(SIP_EVENT_HB_UP), 0), 0u) << reporter.events[0];
    EXPECT_EQ(heartbeat.GetMissedCount(), 0);
    EXPECT_EQ(link.from, "sip:sipping@127.0.0.1");
    EXPECT_EQ(link.target, "sip:192.0.2.10");
    server.SetLongValue("L_CONFIG_SIP_SERVER_PORT_NUMBER", 5070);
    EXPECT_EQ(heartbeat.TargetUri(), "sip:192.0.2.10:5070");
}

TEST_F(HeartbeatTest, MoreTriesTolerateMoreMisses) {
    link.answers = {true, false, false, false, false};
    Push(1, 5, 500, 3);
    link.AdvanceTo(16500);  // three misses: not yet more than three
    EXPECT_EQ(server.GetSIPState(), SIP_HB_UP);
    EXPECT_EQ(heartbeat.GetMissedCount(), 3);
    link.AdvanceTo(21500);
    EXPECT_EQ(server.GetSIPState(), SIP_HB_DOWN);
}

TEST_F(HeartbeatTest, EnablingTwiceKeepsOneChainAndDisablingEndsIt) {
    link.answers = std::deque<bool>(10, true);
    Push(1, 5, 500, 1);
    Push(1, 5, 500, 1);  // the same value again: no second timer
    EXPECT_EQ(link.timers.size(), 1u);
    link.AdvanceTo(1500);
    EXPECT_EQ(server.GetSIPState(), SIP_HB_UP);

    server.SetLongValue("L_CONFIG_SIP_SERVER_HB_ENABLE", 0);
    EXPECT_EQ(server.GetSIPState(), SIP_HB_DISABLED);
    link.AdvanceTo(60000);
    EXPECT_EQ(link.sends.size(), 1u);  // the pending send found the chain disabled
    EXPECT_TRUE(link.timers.empty());

    server.SetLongValue("L_CONFIG_SIP_SERVER_HB_ENABLE", 1);  // a new chain
    EXPECT_EQ(server.GetSIPState(), SIP_HB_UNKNOWN);
    link.AdvanceTo(65500);
    EXPECT_EQ(link.sends.size(), 2u);
    EXPECT_EQ(server.GetSIPState(), SIP_HB_UP);
}

TEST_F(HeartbeatTest, DisablingWhileARequestIsOutDoesNotRevive) {
    link.answers = {true, true};
    Push(1, 5, 500, 1);
    link.AdvanceTo(1200);  // sent at 1000, evaluated at 1500
    server.SetLongValue("L_CONFIG_SIP_SERVER_HB_ENABLE", 0);
    link.AdvanceTo(30000);
    EXPECT_EQ(server.GetSIPState(), SIP_HB_DISABLED);
    EXPECT_TRUE(link.timers.empty());
    EXPECT_TRUE(reporter.events.empty());
}

}  // namespace
