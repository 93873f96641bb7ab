#include "platform/Waitable.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/Event.h"

namespace {

TEST(Semaphore, CountStaysWithinTheMaximum) {
    Semaphore s(1, 2);
    EXPECT_TRUE(s.Release());
    EXPECT_FALSE(s.Release()) << "would pass the maximum";
    EXPECT_FALSE(Semaphore(3, 4).Release(0xFFFFFFFFu)) << "a huge release must not wrap round";
    EXPECT_EQ(s.Count(), 2u);
    EXPECT_TRUE(s.Wait(0));
    EXPECT_TRUE(s.Wait(0));
    EXPECT_FALSE(s.Wait(0));
    EXPECT_EQ(s.Count(), 0u);
}

TEST(WaitForAny, MixesSemaphoresAndEventsAndHandsOverOneUnit) {
    Semaphore credits(0, 4);
    Event broken(true, false);
    Waitable* objects[2] = {&credits, &broken};
    EXPECT_EQ(WaitForAny(objects, 2, 5), kWaitTimeout);

    // A waiter parked on both gets the semaphore unit a release hands it.
    std::thread releaser([&] { credits.Release(2); });
    EXPECT_EQ(WaitForAny(objects, 2, kInfiniteWait), 0u);
    releaser.join();
    EXPECT_EQ(credits.Count(), 1u);

    EXPECT_EQ(WaitForAny(objects, 2, 0), 0u);
    std::thread breaker([&] { broken.Set(); });
    EXPECT_EQ(WaitForAny(objects, 2, kInfiniteWait), 1u);
    breaker.join();
    EXPECT_TRUE(broken.IsSet()) << "manual-reset event stays set";
}

}  // namespace
