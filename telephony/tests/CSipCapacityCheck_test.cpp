// The gateway capacity check driven by the server's one-second ticks (the
// test is the clock) through the dispatch thread's wiring; the dispatch
// thread itself is not started.
#include "telephony/sip/CSipCapacityCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telephony/sip/CSipDispatch.h"
#include "telephony/tests/SipFakes.h"

using namespace siptest;

namespace {

// Records each throttle pushed to the port manager; its count must equal the number of lowerings,
// so an alert alone pushes nothing.
struct ThrottleRecorder : FakePortManager {
    void SetPortThrottle(double t) override { throttles.push_back(t); }
    std::vector<double> throttles;
};

struct Window {
    uint32_t attempts;
    uint32_t refusals;
};

struct Case {
    const char* name;
    double configured;
    bool throttleDown;
    std::vector<Window> windows;
    std::vector<double> throttleAfter;  // the server's throttle after each window
    int alerts;
    int lowered;
};

// The expected event text: the id, the case-specific fields, then a suffix that is the same for
// every event.
std::string Ev(uint32_t id, const std::string& rest) {
    return std::to_string(id) + " " + rest + " 480 10";
}

// The server, its dispatch wiring and the dialer core's fakes.
struct World {
    // The dispatch is built on the server and then set as its workers, but it is never started, so
    // every tick runs on the test's thread.
    World() {
        server = std::make_unique<CSipUATelephonyServer>();
        server->SetCoreServices(&ports, &poster, &reporter);
        dispatch = std::make_unique<CSipDispatch>(server.get());
        server->SetWorkers(dispatch.get());
    }
    // The dialer core's configured throttle, written before the start.
    void Configure(double throttle) {
        // The interval is 5000 divided by the throttle, truncated: 15 gives 333 ticks.
        server->SetPortThrottle(throttle);
        server->UpdateCapacityCheckInterval(throttle);
    }
    void RunWindow(const Window& w) {
        for (uint32_t i = 0; i < w.attempts; ++i) server->AddCallAttempted();
        for (uint32_t i = 0; i < w.refusals; ++i) server->AddResourceNotAvailable();
        // The interval is read after the counts are added and before the ticks, so a lowered
        // throttle lengthens the next window.
        const int32_t ticks = server->GetCapacityCheckInterval();
        for (int32_t i = 0; i < ticks; ++i) server->OnTick();
    }
    int Count(uint32_t id) {
        int n = 0;
        // rfind with position 0 is a prefix test: the id followed by a space, so one id never
        // matches a longer id that starts with the same digits.
        for (auto& e : reporter.events)
            if (e.rfind(std::to_string(id) + " ", 0) == 0) ++n;
        return n;
    }
    CSipCapacityCheck& Capacity() { return dispatch->GetWatchdogs()->Capacity(); }
    ThrottleRecorder ports;
    FakePoster poster;
    FakeReporter reporter;
    std::unique_ptr<CSipUATelephonyServer> server;
    std::unique_ptr<CSipDispatch> dispatch;
};

TEST(SipCapacity, WindowsRaiseAlertsAndLowerTheThrottleAsFarAsHalfTheConfiguredValue) {
    // 75 refusals in 5000 attempts is 1.5 %, between the thresholds; 50 is 1 %, at the alert
    // threshold, which does not count. With 8, the floor is 4: after eight lowerings the last two
    // windows only alert.
    const Case cases[] = {
        {"4999 attempts all refused: nothing yet", 15, true, {{4999, 4999}}, {15}, 0, 0},
        {"5000 attempts all refused: step 1", 15, true, {{5000, 5000}}, {14}, 1, 1},
        {"configured 8: steps of 0.5 down to 4.0",
         8,
         true,
         std::vector<Window>(10, Window{5000, 5000}),
         {7.5, 7, 6.5, 6, 5.5, 5, 4.5, 4, 4, 4},
         10,
         8},
        {"configured 0.5: never lowered",
         0.5,
         true,
         {{5000, 5000}, {5000, 5000}},
         {0.5, 0.5},
         2,
         0},
        {"throttle-down disabled: alert only", 15, false, {{5000, 5000}}, {15}, 1, 0},
        {"rate between the thresholds: alert only", 15, true, {{5000, 75}}, {15}, 1, 0},
        {"rate at the alert threshold: nothing", 15, true, {{5000, 50}}, {15}, 0, 0},
        {"a window of 3000 then 2000 is judged as one",
         15,
         true,
         {{3000, 3000}, {2000, 2000}},
         {15, 14},
         1,
         1},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh World. SetThrottleDown comes after Configure, before any window
        // runs.
        World w;
        w.Configure(c.configured);
        w.server->SetThrottleDown(c.throttleDown);
        for (size_t i = 0; i < c.windows.size(); ++i) {
            w.RunWindow(c.windows[i]);
            EXPECT_DOUBLE_EQ(w.server->GetPortThrottle(), c.throttleAfter[i])
                << c.name << ", window " << i;
        }
        EXPECT_EQ(w.Count(SIP_EVENT_CAPACITY_ALERT), c.alerts) << c.name;
        EXPECT_EQ(w.Count(SIP_EVENT_THROTTLE_LOWERED), c.lowered) << c.name;
        EXPECT_EQ(w.ports.throttles.size(), static_cast<size_t>(c.lowered)) << c.name;
    }
}

TEST(SipCapacity, EventsCarryTheWindowAndTheThrottlesAndTheNewRateSetsTheInterval) {
    World w;
    w.Configure(15);
    // 5000 / 15 = 333 ticks a window.
    EXPECT_EQ(w.server->GetCapacityCheckInterval(), 333);
    // 3000 attempts is under 5000, so the check judges nothing and the window grows to 666 ticks.
    // 5000 refusals in 5000 attempts is a rate of 1.0, which the alert carries together with the
    // window and both throttles.
    w.RunWindow({3000, 3000});  // below 5000: the window grows
    w.RunWindow({2000, 2000});
    EXPECT_EQ(
        w.reporter.events,
        (std::vector<std::string>{Ev(SIP_EVENT_CAPACITY_ALERT, "666 1.000000 15.000000-15.000000"),
                                  Ev(SIP_EVENT_THROTTLE_LOWERED, "1 666 14.000000-15.000000")}));
    EXPECT_EQ(w.ports.throttles, std::vector<double>{14});
    // The new throttle sets the interval: 5000 / 14 = 357. The window count starts again from 0.
    EXPECT_EQ(w.server->GetCapacityCheckInterval(), 5000 / 14);
    EXPECT_EQ(w.Capacity().GetWindowCount(), 0);

    // A value the check did not set (configuration, operator) becomes the
    // one the floor and the step are measured against.
    w.Configure(20);
    // With 20 as the configured value, one window lowers the throttle by 2, to 18.
    w.RunWindow({5000, 5000});
    EXPECT_DOUBLE_EQ(w.server->GetPortThrottle(), 18);
    EXPECT_DOUBLE_EQ(w.Capacity().GetConfiguredThrottle(), 20);
}

TEST(SipCapacity, TheOperatorThresholdMovesBothThresholds) {
    World w;
    w.Configure(15);
    // Setting the alert threshold to 5 also moves the throttle-down threshold to 6.
    w.Capacity().SetAlertThreshold(5);
    EXPECT_EQ(w.dispatch->GetCapacityAlertThreshold(), 5);
    EXPECT_EQ(w.Capacity().GetThrottleDownThreshold(), 6);
    // 290 / 5000 is 5.8 %, above 5 but not above 6; 350 / 5000 is 7 %, above both.
    w.RunWindow({5000, 290});  // 5.8 %: an alert, not a throttle-down
    EXPECT_EQ(w.Count(SIP_EVENT_CAPACITY_ALERT), 1);
    EXPECT_EQ(w.Count(SIP_EVENT_THROTTLE_LOWERED), 0);
    w.RunWindow({5000, 350});  // 7 %
    EXPECT_EQ(w.Count(SIP_EVENT_THROTTLE_LOWERED), 1);
}

}  // namespace
