// The dial throttle driven by hand: elapsed time is passed in, nothing sleeps.
#include "telephony/sip/CSipThrottle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "telephony/sip/CSipDispatch.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/tests/SipFakes.h"

using namespace siptest;

namespace {

// Most releases within any one second, [t, t + 1000) ms.
template <typename Ms>
double MostInOneSecond(const std::vector<Ms>& at) {
    size_t most = 0;
    for (size_t i = 0; i < at.size(); ++i) {
        size_t n = 0;
        for (size_t j = i; j < at.size() && at[j] < at[i] + 1000; ++j) ++n;
        most = std::max(most, n);
    }
    return static_cast<double>(most);
}

struct ThrottleFixture : ::testing::Test {
    ThrottleFixture() : throttle(nullptr) {
        for (int i = 0; i < 700; ++i) {
            cores.push_back(std::make_unique<FakeCorePort>());
            cores.back()->id = i + 1;
            ports.push_back(std::make_unique<CSipPort>(nullptr, nullptr, cores.back().get()));
        }
        throttle.SetReleaseHook([this](CSipPort* p) { released.push_back({now, p}); });
    }
    // Advances the fake clock in ticks of tickMs, running the throttle.
    void Run(int totalMs, int tickMs) {
        for (int t = 0; t < totalMs; t += tickMs) {
            now += tickMs;
            throttle.OnTick(tickMs);
        }
    }
    struct Release {
        int at;
        CSipPort* port;
    };
    std::vector<std::unique_ptr<FakeCorePort>> cores;
    std::vector<std::unique_ptr<CSipPort>> ports;
    CSipThrottle throttle;
    std::vector<Release> released;
    int now = 0;
};

TEST_F(ThrottleFixture, HalfACallPerSecondStillDialsEveryTwoSeconds) {
    throttle.SetPortThrottle(0.5);
    for (int i = 0; i < 3; ++i) throttle.Dial(ports[i].get());
    Run(7000, 100);
    ASSERT_EQ(released.size(), 3u);
    EXPECT_EQ(released[1].at - released[0].at, 2000);
    EXPECT_EQ(released[2].at - released[1].at, 2000);
    EXPECT_EQ(released[0].port, ports[0].get());  // oldest first
}

TEST_F(ThrottleFixture, SpacingAndRateAtEachThrottle) {
    struct Case {
        double throttle;
        int tickMs;
    };
    for (Case c : {Case{15, 66}, Case{15, 10}, Case{60, 16}, Case{60, 5}, Case{2.5, 100}}) {
        SCOPED_TRACE(c.throttle);
        CSipThrottle t(nullptr);
        std::vector<int> at;
        int clock = 0;
        t.SetReleaseHook([&](CSipPort*) { at.push_back(clock); });
        t.SetPortThrottle(c.throttle);
        for (auto& p : ports) t.Dial(p.get());
        for (; clock < 10000;) {
            clock += c.tickMs;
            t.OnTick(c.tickMs);
        }
        ASSERT_GE(at.size(), 2u);
        // Never above the limit in any one-second window (a fractional
        // rate rounds up), and no more than the rate over the run.
        EXPECT_LE(MostInOneSecond(at), std::ceil(c.throttle));
        EXPECT_LE(static_cast<double>(at.size()), c.throttle * 10 + 1);
        // Evenly spaced: no gap shorter than the interval less one tick.
        const int interval = static_cast<int>(1000 / c.throttle);
        for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], interval - c.tickMs);
        // And the rate is reached over the run.
        EXPECT_GE(static_cast<double>(at.size()), c.throttle * 9);
    }
}

TEST_F(ThrottleFixture, LateTicksAndAChangedRateKeepTheSpacing) {
    // The thread's 1 ms tick; every 100 ms one tick comes 40 ms late.
    throttle.SetTickInterval(1);
    throttle.SetPortThrottle(15);
    for (auto& p : ports) throttle.Dial(p.get());
    auto runFor = [&](int ms, bool late) {
        for (int t = 0; t < ms;) {
            const int step = late && t % 100 == 99 ? 41 : 1;
            now += step;
            t += step;
            throttle.OnTick(step);
        }
    };
    auto gapsAtLeast = [&](size_t from, double interval) {
        for (size_t i = from + 1; i < released.size(); ++i)
            EXPECT_GE(released[i].at - released[i - 1].at, interval - 1) << "release " << i;
    };
    runFor(3000, false);
    // On time, the rate is met: 15 per second after the skipped first tick.
    EXPECT_NEAR(static_cast<double>(released.size()), 45, 1);
    gapsAtLeast(0, 1000.0 / 15);
    size_t from = released.size();
    runFor(3000, true);
    gapsAtLeast(from, 1000.0 / 15);
    EXPECT_LE(released.size() - from, 46u);

    // Raised while running: the new interval holds from the next release on.
    throttle.SetPortThrottle(60);
    from = released.size();
    runFor(2000, true);
    gapsAtLeast(from, 1000.0 / 60);
    EXPECT_LE(released.size() - from, 121u);
    EXPECT_GE(released.size() - from, 80u);
}

TEST_F(ThrottleFixture, TicksAMillisecondLateNeverFitOneDialTooManyIntoASecond) {
    // The thread's 1 ms tick, now and then a millisecond late: evenly paced
    // releases alone would put 61 dials into some second at 60 calls/s.
    for (double rate : {60.0, 15.0}) {
        SCOPED_TRACE(rate);
        CSipThrottle t(nullptr);
        std::vector<int> at;
        int clock = 0;
        t.SetReleaseHook([&](CSipPort*) { at.push_back(clock); });
        t.SetTickInterval(1);
        t.SetPortThrottle(rate);
        for (auto& p : ports) t.Dial(p.get());
        for (int i = 0; clock < 8000; ++i) {
            const int step = i % 17 == 5 || i % 23 == 0 ? 2 : 1;
            clock += step;
            t.OnTick(step);
        }
        EXPECT_LE(MostInOneSecond(at), rate);
        EXPECT_GE(static_cast<double>(at.size()), rate * 7.9);  // the rate itself is kept
    }
    // Raised from 15 while nothing waits, then every port asks at once.
    CSipThrottle t(nullptr);
    std::vector<int> at;
    int clock = 0;
    t.SetReleaseHook([&](CSipPort*) { at.push_back(clock); });
    t.SetTickInterval(1);
    t.SetPortThrottle(15);
    for (; clock < 200; ++clock) t.OnTick(1);
    t.SetPortThrottle(60);
    for (int i = 0; i < 121; ++i) t.Dial(ports[i].get());
    for (int i = 0; clock < 3000; ++i) {
        const int step = i % 17 == 5 || i % 23 == 0 ? 2 : 1;
        clock += step;
        t.OnTick(step);
    }
    ASSERT_EQ(at.size(), 121u);
    EXPECT_LE(MostInOneSecond(at), 60);
}

// The thread's own loop, on a clock of the test's: it sleeps for what
// OnWake asks and wakes a little late, now and then by a few milliseconds,
// as a busy machine wakes it.
struct WakeLoop {
    explicit WakeLoop(CSipThrottle& t) : t(t) {}
    // Runs until nothing waits or the clock passes the bound; false at the bound.
    bool Run(double boundMs) {
        double wait = t.OnWake(0);
        while (std::isfinite(wait)) {
            if (clock > boundMs) return false;
            const double sleep = wait < 0 ? 1.0 : wait;
            ++n;
            const double late = n % 50 == 0 ? 3.0 : (n * 37 % 11) * 0.04;  // mostly 0.4 ms at most
            clock += sleep + late;
            ++wakes;
            wait = t.OnWake(sleep + late);
        }
        return true;
    }
    CSipThrottle& t;
    double clock = 0;
    int wakes = 0;
    int n = 0;
};

TEST_F(ThrottleFixture, SleepsUntilEachReleaseAndKeepsTheSpacingAndTheRate) {
    for (double rate : {0.5, 1.0, 2.5, 10.0, 15.0, 30.0, 60.0}) {
        SCOPED_TRACE(rate);
        CSipThrottle t(nullptr);
        t.SetTickInterval(kThrottleTickMs);
        t.SetPortThrottle(rate);
        WakeLoop loop(t);
        std::vector<double> at;
        t.SetReleaseHook([&](CSipPort*) { at.push_back(loop.clock); });
        // Dials for 20 s of the rate (as many as there are ports), and at
        // least three.
        const size_t dials =
            std::min(ports.size(), std::max<size_t>(3, static_cast<size_t>(rate * 20)));
        for (size_t i = 0; i < dials; ++i) t.Dial(ports[i].get());
        ASSERT_TRUE(loop.Run(dials * 1000.0 / rate + 10000));
        ASSERT_EQ(at.size(), dials);
        // The mean spacing is the interval's, within a millisecond.
        const double interval = 1000.0 / rate;
        const double mean = (at.back() - at.front()) / static_cast<double>(dials - 1);
        EXPECT_NEAR(mean, interval, 1.0);
        // No gap is shorter than the interval less the regular tick.
        for (size_t i = 1; i < at.size(); ++i)
            EXPECT_GE(at[i] - at[i - 1], interval - kThrottleTickMs - 1e-6) << "release " << i;
        // Never more than the rate in any one second (a fractional rate
        // rounds up).
        EXPECT_LE(MostInOneSecond(at), std::ceil(rate));
        // One wake-up a release, a few more where the window held one back
        // and for the skipped first tick; not one a millisecond.
        EXPECT_LE(loop.wakes, static_cast<int>(dials) * 2 + 2);
        // With nothing queued it sleeps until a dial comes.
        EXPECT_TRUE(std::isinf(t.OnWake(5)));
    }
}

TEST_F(ThrottleFixture, ADialAfterAPauseLeavesOneTickAfterItCameWhenThePaceAllows) {
    throttle.SetTickInterval(kThrottleTickMs);
    throttle.SetPortThrottle(0.5);
    EXPECT_TRUE(std::isinf(throttle.OnWake(1)));  // nothing queued: asleep
    throttle.Dial(ports[0].get());
    // The wake-up Dial causes is the skipped tick; one regular tick later
    // the dial leaves.
    EXPECT_EQ(throttle.OnWake(3000), -1);
    EXPECT_TRUE(released.empty());
    EXPECT_TRUE(std::isinf(throttle.OnWake(1)));
    ASSERT_EQ(released.size(), 1u);
    // The next dial, 1.9 s later, leaves when the 2 s interval has passed,
    // not 2 s after it came.
    throttle.Dial(ports[1].get());
    EXPECT_EQ(throttle.OnWake(1900), -1);
    const double wait = throttle.OnWake(1);
    EXPECT_NEAR(wait, 99, 1e-6);
    EXPECT_TRUE(std::isinf(throttle.OnWake(wait)));
    EXPECT_EQ(released.size(), 2u);
}

TEST_F(ThrottleFixture, FirstDialIntoAnEmptyQueueWaitsOneTick) {
    throttle.SetPortThrottle(60);
    throttle.Dial(ports[0].get());
    throttle.OnTick(1000);
    EXPECT_TRUE(released.empty());
    throttle.OnTick(16);
    EXPECT_EQ(released.size(), 1u);
}

TEST_F(ThrottleFixture, RemoveAndCountDials) {
    throttle.SetPortThrottle(60);
    throttle.Dial(ports[0].get());
    throttle.Dial(ports[1].get());
    EXPECT_TRUE(throttle.IsQueued(ports[1].get()));
    EXPECT_TRUE(throttle.RemovePort(ports[0].get()));
    EXPECT_FALSE(throttle.RemovePort(ports[0].get()));
    throttle.OnTick(16);  // the skipped tick
    throttle.OnTick(100);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].port, ports[1].get());
    EXPECT_EQ(throttle.TakeDialCount(), 1u);
    EXPECT_EQ(throttle.TakeDialCount(), 0u);
}

TEST(SipDialRequest, RecordFieldsAtTheirOffsetsLittleEndian) {
    SipDialRequest r;
    r.portIndex = 0x01020304;
    r.subCode = SIP_REQ_DIAL;
    const std::string tooLong = "123456789012345678901234567";  // cut to fit the field
    std::snprintf(r.phone, sizeof r.phone, "%s", tooLong.c_str());
    r.tracePort = 7;
    r.timeoutSec = 16;
    std::vector<uint8_t> b(SIP_REQUEST_LENGTH);
    EncodeSipDialRequest(r, b.data());
    EXPECT_EQ(b[0], 0x04);
    EXPECT_EQ(b[3], 0x01);
    EXPECT_EQ(b[4], 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[8])), "12345678901234567890123");
    EXPECT_EQ(b[32], 7);
    EXPECT_EQ(b[36], 16);
    SipDialRequest d;
    ASSERT_TRUE(DecodeSipDialRequest(b.data(), SIP_REQUEST_LENGTH, d));
    EXPECT_EQ(d.portIndex, r.portIndex);
    EXPECT_STREQ(d.phone, "12345678901234567890123");
    EXPECT_EQ(d.timeoutSec, 16);
    EXPECT_FALSE(DecodeSipDialRequest(b.data(), 39, d));
}

TEST(SipNumbers, OnlyDiallingCharactersOfBoundedLength) {
    struct Case {
        const char* number;
        bool ok;
    };
    for (Case c : {Case{"5551234", true}, Case{"+4930123", true}, Case{"*67#1", true},
                   Case{"12345678901234567890123", true}, Case{"123456789012345678901234", false},
                   Case{"", false}, Case{"555 1234", false}, Case{"5551234@evil", false},
                   Case{"555>;x=1", false}, Case{"1+2", false}, Case{"+", false},
                   Case{"555\r\nVia: x", false}}) {
        EXPECT_EQ(IsDiallableNumber(c.number, false), c.ok) << c.number;
    }
    EXPECT_TRUE(IsDiallableNumber("", true));
    EXPECT_FALSE(IsDiallableNumber(nullptr, false));
}

}  // namespace
