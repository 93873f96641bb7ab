// The dial throttle on its own thread and the real clock: it sleeps while it
// has nothing to release, and a dial or a new rate wakes it at once. Bounds
// are wide: a fault here costs the sleep's whole length or forever.
#include "telephony/sip/CSipThrottle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/CThreadMonitor.h"
#include "telephony/sip/CSipDispatch.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/tests/SipFakes.h"

using namespace siptest;

namespace {

using Clock = std::chrono::steady_clock;

struct ThrottleThread : ::testing::Test {
    ThrottleThread() {
        for (int i = 0; i < 20; ++i) {
            cores.push_back(std::make_unique<FakeCorePort>());
            cores.back()->id = i + 1;
            ports.push_back(std::make_unique<CSipPort>(nullptr, nullptr, cores.back().get()));
        }
        throttle = std::make_unique<CSipThrottle>(nullptr);
        throttle->SetReleaseHook([this](CSipPort*) {
            std::lock_guard<std::mutex> lk(mutex);
            released.push_back(Clock::now());
            cv.notify_all();
        });
    }
    ~ThrottleThread() override { throttle.reset(); }  // stopped before what its hook uses goes

    // Started as the dispatcher starts it. The thread monitor's pings (every
    // half second) would wake it too: without them nothing but the throttle's
    // own plan, a dial or a rate change does.
    void Start(double rate) {
        throttle->SetPortThrottle(rate);
        throttle->SetTickInterval(kThrottleTickMs);
        ASSERT_TRUE(throttle->Start(kThreadModeTick, kThrottleTickMs));
        CThreadMonitor::GetInstance()->Unregister(throttle.get());
    }
    // The time of release n (from 0), waiting up to bound for it; none after it.
    std::optional<Clock::time_point> Released(size_t n, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lk(mutex);
        if (!cv.wait_for(lk, bound, [&] { return released.size() > n; })) return std::nullopt;
        return released[n];
    }
    size_t ReleasedCount() {
        std::lock_guard<std::mutex> lk(mutex);
        return released.size();
    }
    // The throttle's wake-ups over a while of real time.
    uint64_t WakeUpsOver(std::chrono::milliseconds ms) {
        const uint64_t before = throttle->GetWakeUps();
        std::this_thread::sleep_for(ms);
        return throttle->GetWakeUps() - before;
    }

    std::vector<std::unique_ptr<FakeCorePort>> cores;
    std::vector<std::unique_ptr<CSipPort>> ports;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Clock::time_point> released;
    std::unique_ptr<CSipThrottle> throttle;
};

// Idle it sleeps until a dial comes; pacing, it wakes about once a release,
// not once a millisecond (some 500 wake-ups in the half second).
TEST_F(ThrottleThread, WakesOnlyForItsReleases) {
    ASSERT_NO_FATAL_FAILURE(Start(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past its first tick
    EXPECT_LE(WakeUpsOver(std::chrono::milliseconds(400)), 2u) << "idle";
    for (auto& p : ports) throttle->Dial(p.get());
    ASSERT_TRUE(Released(0, std::chrono::seconds(5)));
    const uint64_t woken = WakeUpsOver(std::chrono::milliseconds(500));
    // Two or three releases at 4 calls a second.
    EXPECT_LE(woken, 2 * ReleasedCount() + 4) << "pacing, " << ReleasedCount() << " released";
}

// A dial into the empty queue of a throttle asleep until one comes leaves
// after one fine tick; missed, it would wait forever.
TEST_F(ThrottleThread, ADialWakesTheSleepingThrottle) {
    ASSERT_NO_FATAL_FAILURE(Start(60));
    for (size_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // asleep again
        const auto dialled = Clock::now();
        throttle->Dial(ports[round].get());
        const auto at = Released(round, std::chrono::seconds(3));
        ASSERT_TRUE(at) << "the dial was never released";
        EXPECT_LT(*at - dialled, std::chrono::milliseconds(1000));
    }
}

// Raised while the thread sleeps 2 s towards its next release at half a call
// a second: the waiting dial leaves at the new rate, not 2 s on.
TEST_F(ThrottleThread, ARaisedRateTakesEffectAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Start(0.5));
    throttle->Dial(ports[0].get());
    throttle->Dial(ports[1].get());
    ASSERT_TRUE(Released(0, std::chrono::seconds(5)));
    const auto raised = Clock::now();
    throttle->SetPortThrottle(60);
    const auto at = Released(1, std::chrono::seconds(5));
    ASSERT_TRUE(at);
    EXPECT_LT(*at - raised, std::chrono::milliseconds(1000));
}

}  // namespace
