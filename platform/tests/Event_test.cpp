/*
 * Checks Event from the assertions: with a first argument of true the event stays set after a
 * wait, with false a single wait consumes it, and the second argument sets it from the start. Also
 * checks a wake from another thread and WaitAny's returned index, time-out and consumption.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/Event.h"
#include "testing/TestWait.h"

namespace {

TEST(Event, ManualResetStaysSetAutoResetIsConsumed) {
    Event manual(true, false), automatic(false, false);
    EXPECT_FALSE(manual.Wait(0));
    manual.Set();
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0));
    manual.Reset();
    EXPECT_FALSE(manual.IsSet());

    automatic.Set();
    EXPECT_TRUE(automatic.Wait(0));
    EXPECT_FALSE(automatic.Wait(0)) << "one waiter consumes it";
    Event initially(false, true);
    EXPECT_TRUE(initially.Wait(0));
}

TEST(Event, WaitWakesOnSetFromAnotherThread) {
    Event e(true, false);
    std::thread setter([&] { e.Set(); });
    {
        pyx::test::Watchdog dog("an unbounded wait for an event set by another thread");
        EXPECT_TRUE(e.Wait(kInfiniteWait));
    }
    setter.join();
}

TEST(Event, WaitAnyReturnsTheFirstSetAndTimesOut) {
    Event shutdown(true, false), maintenance(false, false);
    std::vector<Event*> both{&shutdown, &maintenance};
    // Neither event is set, so the 5 ms wait returns -1; an empty list also returns -1.
    EXPECT_EQ(Event::WaitAny(both, 5), -1);
    EXPECT_EQ(Event::WaitAny({}, 5), -1);

    std::thread setter([&] { maintenance.Set(); });
    {
        pyx::test::Watchdog dog("an unbounded wait for either of two events");
        EXPECT_EQ(Event::WaitAny(both, kInfiniteWait), 1);
    }
    setter.join();
    EXPECT_FALSE(maintenance.IsSet()) << "auto-reset consumed by WaitAny";

    shutdown.Set();
    maintenance.Set();
    // With both events set, index 0 is returned and only that event is consumed; maintenance stays
    // set, as the next line checks.
    EXPECT_EQ(Event::WaitAny(both, 0), 0) << "lowest index wins";
    EXPECT_TRUE(maintenance.IsSet());
}

}  // namespace
