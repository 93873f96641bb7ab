#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "runtime/CThreadTimer.h"
#include "runtime/tests/RecordingThread.h"

namespace {

// Timers of a private list, checked by hand against a manual clock; the
// owner is started only to read what was queued to it.
class TimerTest : public testing::Test {
protected:
    ManualClock clock{10'000};
    ScopedClockOverride use{clock};
    CThreadTimer timers;
    RecordingThread owner{"Owner"};

    std::vector<Received> Expiries(size_t expected) {
        EXPECT_TRUE(owner.Start(kThreadModeWait, 0));
        EXPECT_TRUE(owner.WaitForCount(expected, kThreadMsgTimer));
        return owner.Only(kThreadMsgTimer);
    }
};

TEST_F(TimerTest, IdsStartAtTwoAndWrapToOne) {
    EXPECT_EQ(timers.SetTimer(&owner, 100, 0), 2u);
    CThreadTimer nearEnd(999'999);
    EXPECT_EQ(nearEnd.SetTimer(&owner, 100, 0), 1'000'000u);
    EXPECT_EQ(nearEnd.SetTimer(&owner, 100, 0), 1u);
}

TEST_F(TimerTest, WrappedCounterSkipsIdsStillPending) {
    CThreadTimer wrapping(999'998);
    uint32_t a = wrapping.SetTimer(&owner, 1000, 0);  // 999999
    uint32_t b = wrapping.SetTimer(&owner, 1000, 0);  // 1000000
    ASSERT_EQ(b, 1'000'000u);
    uint32_t c = wrapping.SetTimer(&owner, 1000, 0);  // 1
    ASSERT_EQ(c, 1u);
    EXPECT_TRUE(wrapping.KillTimer(c));
    wrapping.SetIdCounter(999'997);
    EXPECT_EQ(wrapping.SetTimer(&owner, 1000, 0), 999'998u);
    // 999999 and 1000000 are pending: the next free id after the wrap is 1.
    EXPECT_EQ(wrapping.SetTimer(&owner, 1000, 0), 1u);
    EXPECT_NE(a, 1u);
    EXPECT_EQ(wrapping.GetPendingCount(), 4u);
}

TEST_F(TimerTest, KillTimerResults) {
    EXPECT_EQ(timers.SetTimer(nullptr, 100, 0), 0u) << "no owner, no timer";
    uint32_t id = timers.SetTimer(&owner, 100, 0);
    EXPECT_TRUE(timers.KillTimer(0));
    EXPECT_FALSE(timers.KillTimer(id + 1));
    EXPECT_TRUE(timers.KillTimer(id));
    EXPECT_FALSE(timers.KillTimer(id));
    clock.AdvanceMs(1000);
    timers.CheckExpiries();
    EXPECT_EQ(owner.GetQueueDepth(), 0u);
}

TEST_F(TimerTest, DueTimersFireInTheOrderSetNotBeforeTheirInterval) {
    uint32_t first = timers.SetTimer(&owner, 100, 11);
    clock.AdvanceMs(1);
    uint32_t second = timers.SetTimer(&owner, 100, 22);
    uint32_t shorter = timers.SetTimer(&owner, 50, 33);  // due earlier, set later
    uint32_t zero = timers.SetTimer(&owner, 0, 44);
    timers.CheckExpiries();
    EXPECT_EQ(owner.GetQueueDepth(), 1u) << "interval 0 fires on the next check";

    clock.AdvanceMs(98);  // first has 99 ms behind it
    timers.CheckExpiries();
    EXPECT_EQ(owner.GetQueueDepth(), 2u);
    clock.AdvanceMs(1);  // first: 100, second: 99
    clock.AdvanceMs(1);  // now both are due
    timers.CheckExpiries();
    EXPECT_EQ(timers.GetPendingCount(), 0u);

    auto got = Expiries(4);
    ASSERT_EQ(got.size(), 4u);
    std::vector<uint32_t> ids;
    for (const Received& r : got) {
        ids.push_back(static_cast<uint32_t>(r.param1));
        EXPECT_FALSE(r.hasData);
        EXPECT_EQ(r.sender, "TimerThread");
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{zero, shorter, first, second}));
    EXPECT_EQ(got[0].param2, 44);
    EXPECT_EQ(got[2].param2, 11);
    EXPECT_FALSE(timers.KillTimer(first)) << "a fired timer is gone";
}

TEST_F(TimerTest, TimerAcrossTheTickWrapFiresAfterItsInterval) {
    clock.SetTick(0xFFFF'FFF0u);
    timers.SetTimer(&owner, 100, 5);
    clock.SetTick(0x53);  // 99 ms later, past the wrap
    timers.CheckExpiries();
    EXPECT_EQ(owner.GetQueueDepth(), 0u);
    clock.SetTick(0x54);
    timers.CheckExpiries();
    EXPECT_EQ(owner.GetQueueDepth(), 1u);
}

TEST_F(TimerTest, ManyPendingTimersFireInSetOrderWithinOneCheck) {
    std::vector<uint32_t> set;
    for (int i = 0; i < 3000; ++i) set.push_back(timers.SetTimer(&owner, static_cast<uint32_t>(3000 - i), i));
    clock.AdvanceMs(3000);
    timers.CheckExpiries();
    auto got = Expiries(set.size());
    ASSERT_EQ(got.size(), set.size());
    for (size_t i = 0; i < set.size(); ++i) ASSERT_EQ(static_cast<uint32_t>(got[i].param1), set[i]);
}

// On the real clock: a test clock under the running timer thread would move
// its widened time away from the one its sleep was planned on.
TEST(ThreadTimer, StoppingAWorkerRemovesItsPendingTimersOnly) {
    CThreadTimer* timers = CThreadTimer::GetInstance();
    RecordingThread stopping("Stopping"), staying("Staying");
    ASSERT_TRUE(stopping.Start(kThreadModeWait, 0));
    ASSERT_TRUE(staying.Start(kThreadModeWait, 0));
    std::vector<uint32_t> gone;
    for (int i = 0; i < 3; ++i) gone.push_back(timers->SetTimer(&stopping, 3600000, i));
    const uint32_t kept = timers->SetTimer(&staying, 3600000, 9);
    ASSERT_TRUE(stopping.Stop());
    for (uint32_t id : gone) EXPECT_FALSE(timers->KillTimer(id)) << id;
    EXPECT_TRUE(timers->KillTimer(kept));
}

TEST(ThreadTimer, TimerThreadDeliversOnItsOwnAlsoAfterGoingIdle) {
    RecordingThread owner("RealClock");
    ASSERT_TRUE(owner.Start(kThreadModeWait, 0));
    // With nothing pending the timer thread sleeps; a new timer wakes it.
    for (int32_t round = 0; round < 2; ++round) {
        uint32_t id = CThreadTimer::GetInstance()->SetTimer(&owner, 20, 77 + round);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(owner.WaitForCount(round + 1, kThreadMsgTimer));
        auto got = owner.Only(kThreadMsgTimer);
        EXPECT_EQ(static_cast<uint32_t>(got[round].param1), id);
        EXPECT_EQ(got[round].param2, 77 + round);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let the timer thread find its list empty
    }
}

// With only a far timer pending the timer thread sleeps until it is due; a
// nearer one set meanwhile still comes on time, whether it is due beyond the
// regular 10 ms check or within it, and the far one stays. A check by hand
// from another thread leaves the sleeping thread's plan as it was.
TEST(ThreadTimer, ATimerSetWhileTheThreadSleepsTowardsAFarOneComesOnTime) {
    RecordingThread owner("RealClock");
    ASSERT_TRUE(owner.Start(kThreadModeWait, 0));
    CThreadTimer* timers = CThreadTimer::GetInstance();
    const uint32_t far = timers->SetTimer(&owner, 3600000, 1);
    ASSERT_NE(far, 0u);
    struct Round {
        uint32_t nearMs;
        bool checkByHand;
    };
    const Round rounds[] = {{20, false}, {5, false}, {20, false}, {1, false}, {20, true}};
    for (int32_t round = 0; round < 5; ++round) {
        // Let the thread plan its sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (rounds[round].checkByHand) timers->CheckExpiries();
        const uint32_t near = timers->SetTimer(&owner, rounds[round].nearMs, 2 + round);
        ASSERT_NE(near, 0u);
        ASSERT_TRUE(owner.WaitForCount(round + 1, kThreadMsgTimer));
        EXPECT_EQ(static_cast<uint32_t>(owner.Only(kThreadMsgTimer)[round].param1), near);
    }
    EXPECT_TRUE(timers->KillTimer(far));
}

// The timer thread on the real clock wakes for its timers, not for its
// 10 ms check: idle after its last timer, and with only a far timer
// pending, it sleeps through what would be some 40 checks.
TEST(ThreadTimer, TimerThreadSleepsWhileNoTimerIsNear) {
    RecordingThread owner("RealClock");
    ASSERT_TRUE(owner.Start(kThreadModeWait, 0));
    CThreadTimer* timers = CThreadTimer::GetInstance();
    ASSERT_EQ(timers->GetPendingCount(), 0u);
    // One that fires, so the thread is not still asleep towards a timer
    // killed before: it has found its list empty.
    ASSERT_NE(timers->SetTimer(&owner, 1, 0), 0u);
    ASSERT_TRUE(owner.WaitForCount(1, kThreadMsgTimer));
    const auto wakeUpsWhile = [&](const char* what) {
        SCOPED_TRACE(what);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // settled
        const uint64_t before = timers->GetWakeUps();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_LE(timers->GetWakeUps() - before, 3u);
    };
    wakeUpsWhile("nothing pending");
    const uint32_t far = timers->SetTimer(&owner, 3600000, 1);
    ASSERT_NE(far, 0u);
    wakeUpsWhile("a timer due in an hour");
    EXPECT_TRUE(timers->KillTimer(far));
}

}  // namespace
