/*
 * Tests the counting semaphore and WaitForAny. Semaphore releases never push the count past its
 * maximum, and a waiter is woken only when a unit is released for it. WaitForAny waits on a
 * semaphore and a manual-reset event together and returns the index of the object that woke it,
 * taking exactly one unit from a semaphore that did.
 */
#include "platform/Waitable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "testing/TestWait.h"

namespace {

TEST(Semaphore, CountStaysWithinTheMaximum) {
    // The count starts at 1 and is limited to 2.
    Semaphore s(1, 2);
    EXPECT_TRUE(s.Release());
    EXPECT_FALSE(s.Release()) << "would pass the maximum";
    // 3 + 0xFFFFFFFF wraps to 2 in 32 bits, which is below the maximum of 4. The release must be
    // refused, not accepted.
    EXPECT_FALSE(Semaphore(3, 4).Release(0xFFFFFFFFu)) << "a huge release must not wrap round";
    EXPECT_EQ(s.Count(), 2u);
    // A zero timeout only polls: it takes a unit if one is there and returns false otherwise.
    EXPECT_TRUE(s.Wait(0));
    EXPECT_TRUE(s.Wait(0));
    EXPECT_FALSE(s.Wait(0));
    EXPECT_EQ(s.Count(), 0u);
}

TEST(Semaphore, AReleaseWakesNoMoreWaitersThanItsUnits) {
    Semaphore s(0, 10);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (s.Wait(5000)) ++woken;
        });
    // Time to park; a waiter that comes later finds the count and is no test
    // of the wake-up, but no false failure either.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(s.Release(2));
    // WaitUntil polls the condition until it holds or its own limit passes.
    EXPECT_TRUE(pyx::test::WaitUntil([&] { return woken == 2; })) << "two units, two waiters";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(woken, 2) << "a third waiter woke without a unit";
    EXPECT_EQ(s.Count(), 0u);
    EXPECT_TRUE(s.Release(1));
    EXPECT_TRUE(pyx::test::WaitUntil([&] { return woken == 3; }));
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(s.Count(), 0u);
}

TEST(WaitForAny, MixesSemaphoresAndEventsAndHandsOverOneUnit) {
    Semaphore credits(0, 4);
    Event broken(true, false);
    Waitable* objects[2] = {&credits, &broken};
    // Neither object is ready, so the 5 ms wait returns kWaitTimeout.
    EXPECT_EQ(WaitForAny(objects, 2, 5), kWaitTimeout);

    // A waiter parked on both gets the semaphore unit a release hands it.
    std::thread releaser([&] { credits.Release(2); });
    {
        pyx::test::Watchdog dog("an unbounded wait for a released semaphore");
        EXPECT_EQ(WaitForAny(objects, 2, kInfiniteWait), 0u);
    }
    releaser.join();
    // Two units were released and the waiter took one of them.
    EXPECT_EQ(credits.Count(), 1u);

    // The semaphore still holds a unit and is object 0, so it is returned at once and its unit is
    // taken.
    EXPECT_EQ(WaitForAny(objects, 2, 0), 0u);
    std::thread breaker([&] { broken.Set(); });
    {
        pyx::test::Watchdog dog("an unbounded wait for a set event");
        EXPECT_EQ(WaitForAny(objects, 2, kInfiniteWait), 1u);
    }
    breaker.join();
    EXPECT_TRUE(broken.IsSet()) << "manual-reset event stays set";
}

}  // namespace
