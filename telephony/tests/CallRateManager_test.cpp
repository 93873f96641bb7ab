// The call-rate manager on a fake clock: ticks are handed to it by the
// test with the clock moved forward, nothing sleeps.
#include "telephony/phone/CallRateManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "telephony/phone/CSoftphoneChannel.h"
#include "telephony/tests/SoftphoneFakes.h"

using namespace sptest;

namespace {

// Fixture shared by the rate tests. The manager is built per test with a chosen throttle over the
// fake clock. Channels post to a RecordingPoster, so each dial the manager releases can be read
// back in order.
struct CallRate : ::testing::Test {
    // Builds five channels, i = 0 to 4: port index 10 + i, phone "555010" + i and trace port 100 +
    // i. Tests can then match each released dial to the channel that queued it.
    void Make(double throttle) {
        crm = std::make_unique<CallRateManager>(throttle, &clock);
        for (int i = 0; i < 5; ++i) {
            channels.push_back(std::make_unique<CSoftphoneChannel>(10 + i, &poster));
            channels.back()->SetPhone(("555010" + std::to_string(i)).c_str());
            SoftphoneDialRequest r;
            r.tracePort = 100 + i;
            channels.back()->SetDialRequest(r);
        }
    }
    // One tick of the thread, ms after the last.
    void Tick(uint32_t ms) {
        clock.AdvanceMs(ms);
        now += ms;
        // The elapsed milliseconds go as the message's first integer argument, with -1 as the
        // second, as a thread tick would send them.
        crm->OnMessage(kThreadMsgTick, nullptr, static_cast<int32_t>(ms), -1);
        // Depends on Dials() listing every dial posted so far. Each dial not yet stamped gets the
        // current time, so released[k] is the tick at which the k-th dial was first seen.
        for (size_t n = Dials().size(); released.size() < n;) released.push_back(now);
    }
    std::vector<SoftphoneInternalMsg> Dials() {
        std::vector<SoftphoneInternalMsg> out;
        for (const Posted& p : poster.Take())
            if (p.id == SPDISP_MSG_INTERNAL && p.internal.type == SP_INTERNAL_DIAL)
                out.push_back(p.internal);
        return out;
    }

    // The fake clock starts at 5000 ms. `now` counts from 0 instead, so the times in `released`
    // are relative to the start of the test.
    ManualClock clock{5000};
    RecordingPoster poster;
    std::vector<std::unique_ptr<CSoftphoneChannel>> channels;
    std::unique_ptr<CallRateManager> crm;
    std::vector<uint32_t> released;  // when each dial left, ms after the start
    uint32_t now = 0;
};

TEST_F(CallRate, TickIntervalFollowsTheThrottle) {
    // The interval is 1000 / throttle, truncated. For example, 1000 / 3 = 333.3 becomes 333, and
    // 1000 / 0.4 = 2500.
    EXPECT_EQ(CallRateManager::TickIntervalFor(5.0), 200);
    EXPECT_EQ(CallRateManager::TickIntervalFor(0.4), 2500);
    EXPECT_EQ(CallRateManager::TickIntervalFor(3.0), 333);  // truncated
    EXPECT_EQ(CallRateManager::TickIntervalFor(0), CallRateManager::kUnthrottledTickMs);
    // 1000 / 5000 = 0.2 would truncate to 0, so the interval is held at 1 ms.
    EXPECT_EQ(CallRateManager::TickIntervalFor(5000), 1) << "a tick of 0 ms would never come";
}

TEST_F(CallRate, ThreeDialsQueuedAtOnceLeaveAtTicksTwoThreeAndFour) {
    struct Case {
        double throttle;
        std::vector<uint32_t> at;  // ms after queuing
    };
    // Trace for throttle 5: the tick is 200 ms, nothing leaves on tick 1, and the three dials
    // leave on ticks 2, 3 and 4, at 400, 600 and 800. Six ticks leave two spare, which shows
    // nothing further is posted.
    for (const Case& c :
         {Case{1, {2000, 3000, 4000}}, Case{10, {200, 300, 400}}, Case{5, {400, 600, 800}}}) {
        SCOPED_TRACE(c.throttle);
        // The fixture lives across loop iterations, so the poster, channels, stamps and `now` are
        // reset before each case's Make.
        poster.posts.clear();
        channels.clear();
        released.clear();
        now = 0;
        Make(c.throttle);
        for (int i = 0; i < 3; ++i) crm->addChannelListTail(channels[i].get());
        EXPECT_EQ(crm->QueueLength(), 3u);
        const uint32_t tick = static_cast<uint32_t>(crm->GetTickMs());
        for (int i = 0; i < 6; ++i) Tick(tick);
        EXPECT_EQ(released, c.at);
        const auto dials = Dials();
        ASSERT_EQ(dials.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(dials[i].portIndex, 10 + i) << "in arrival order";
            EXPECT_STREQ(dials[i].phone, ("555010" + std::to_string(i)).c_str());
            EXPECT_EQ(dials[i].tracePort, 100 + i);
        }
        EXPECT_EQ(crm->QueueLength(), 0u);
    }
}

// With throttle 0, each dial is posted during addChannelListTail itself, before any tick. A null
// channel adds no dial.
TEST_F(CallRate, ThrottleZeroReleasesEveryDialAtOnce) {
    Make(0);
    for (int i = 0; i < 5; ++i) crm->addChannelListTail(channels[i].get());
    EXPECT_EQ(Dials().size(), 5u) << "released inside addChannelListTail";
    EXPECT_EQ(crm->QueueLength(), 0u);
    crm->addChannelListTail(nullptr);
    EXPECT_EQ(Dials().size(), 5u);
}

TEST_F(CallRate, ADialCancelledWhileQueuedIsNeverReleased) {
    Make(10);
    crm->addChannelListTail(channels[0].get());
    crm->addChannelListTail(channels[1].get());
    // While a channel is queued, IsQueued returns that channel's pointer; once it is removed, it
    // returns null.
    EXPECT_EQ(crm->IsQueued(channels[0].get()), channels[0].get());
    EXPECT_TRUE(crm->RemoveQueued(channels[0].get()));
    EXPECT_EQ(crm->IsQueued(channels[0].get()), nullptr);
    EXPECT_FALSE(crm->RemoveQueued(channels[0].get())) << "only once";
    // At throttle 10 the interval is 100 ms, so five ticks are enough to release anything still
    // queued. Only channel 1 (port 11) remains.
    for (int i = 0; i < 5; ++i) Tick(100);
    const auto dials = Dials();
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials[0].portIndex, 11);
}

TEST_F(CallRate, ATickWellShortOfTheIntervalReleasesNothing) {
    Make(10);
    crm->addChannelListTail(channels[0].get());
    // Trace: the dial leaves at 200 ms. The 20 ms tick is too early, and the 80 ms tick completes
    // the full 100 ms after the tick at 100.
    Tick(100);  // clears the skip flag
    Tick(20);   // a restarted thread's early tick
    EXPECT_TRUE(Dials().empty());
    Tick(80);
    EXPECT_EQ(Dials().size(), 1u);
    EXPECT_EQ(released, std::vector<uint32_t>{200});
}

TEST_F(CallRate, ADialIntoABusyQueueDoesNotWaitTheExtraTick) {
    Make(10);
    crm->addChannelListTail(channels[0].get());
    crm->addChannelListTail(channels[1].get());
    // Trace: nothing leaves at 100, channel 0 leaves at 200, and channel 2 joins behind channel 1.
    // They then leave at 300 and 400, one per tick, with no extra tick for channel 2.
    Tick(100);
    Tick(100);  // channel 0 leaves
    crm->addChannelListTail(channels[2].get());
    Tick(100);  // channel 1
    Tick(100);  // channel 2: the queue was not empty when it came
    EXPECT_EQ(released, (std::vector<uint32_t>{200, 300, 400}));
}

TEST_F(CallRate, UnknownMessagesAreIgnored) {
    Make(10);
    crm->addChannelListTail(channels[0].get());
    // A timer message and an unknown id (4242) must leave the one queued dial in place.
    crm->OnMessage(kThreadMsgTimer, nullptr, 1, 2);
    crm->OnMessage(4242, nullptr, -1, -1);
    EXPECT_EQ(crm->QueueLength(), 1u);
}

}  // namespace
