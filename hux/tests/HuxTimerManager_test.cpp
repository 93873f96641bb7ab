/*
 * Tests HuxTimerManager against a clock the fixture controls: entries are scheduled with delays in
 * seconds, the test moves `now` forward, and RunDue fires every entry that has come due, in due
 * order, through a callback that records each entry's handle and id. Start, Stop and Cancel are
 * checked for their return codes and for discarding entries.
 */
#include "hux/HuxTimerManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace hux {
namespace {

struct Fired {
    uint32_t handle;
    uint32_t id;
};

class TimerManagerTest : public ::testing::Test {
protected:
    // Fake clock in ticks of 10,000,000 per second (see AdvanceSeconds), starting at 1000 s so
    // that due times stay well above zero.
    std::atomic<uint64_t> now{1000 * 10000000ull};
    std::vector<Fired> fired;
    // The first lambda is the fire callback and the second is the clock; both read fixture state,
    // so `now` and `fired` must be declared before `manager`.
    HuxTimerManager<HuxTimer> manager{[this](const HuxTimer& t) {
                                          fired.push_back({t.m_handle, t.m_id});
                                      },
                                      [this] { return now.load(); }};

    void AdvanceSeconds(uint64_t s) { now += s * 10000000ull; }
    static HuxTimer Entry(uint32_t handle, uint32_t id) {
        HuxTimer t;
        t.m_handle = handle;
        t.m_id = id;
        return t;
    }
    std::vector<uint32_t> FiredHandles() {
        std::vector<uint32_t> v;
        for (const Fired& f : fired) v.push_back(f.handle);
        return v;
    }
};

TEST_F(TimerManagerTest, FiresInDueOrderWhateverTheScheduleOrder) {
    HuxTimer a = Entry(1, HUX_TIMER_PROBE), b = Entry(2, HUX_TIMER_ACK),
             c = Entry(3, HUX_TIMER_QOS_CHECK);
    ASSERT_EQ(manager.Schedule(&c, 20), 0u);
    ASSERT_EQ(manager.Schedule(&b, 10), 0u);
    ASSERT_EQ(manager.Schedule(&a, 1), 0u);

    // The three entries fall due at 1 s, 10 s and 20 s: one second fires handle 1 alone, and 30
    // more seconds fire handles 2 and 3 together.
    EXPECT_EQ(manager.RunDue(), 0u);  // nothing due yet
    AdvanceSeconds(1);
    EXPECT_EQ(manager.RunDue(), 1u);
    AdvanceSeconds(30);
    EXPECT_EQ(manager.RunDue(), 2u);
    EXPECT_EQ(FiredHandles(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(fired[2].id, HUX_TIMER_QOS_CHECK);
    EXPECT_EQ(manager.Count(), 0u);
}

TEST_F(TimerManagerTest, CancellingAMiddleEntryKeepsTheRestInOrder) {
    std::vector<HuxTimer> entries;
    for (uint32_t i = 0; i < 9; ++i) entries.push_back(Entry(100 + i, 1));
    const uint32_t delays[] = {9, 3, 7, 1, 8, 5, 2, 6, 4};
    for (uint32_t i = 0; i < 9; ++i) ASSERT_EQ(manager.Schedule(&entries[i], delays[i]), 0u);

    // Handle 105 had a 5 s delay, so the cancel removes an entry from the middle of the due order.
    ASSERT_EQ(manager.Cancel(&entries[5]), 0u);  // due in 5 s, inside the heap
    ASSERT_EQ(manager.Cancel(&entries[5]), 0u);  // a second cancel finds nothing, harmlessly
    EXPECT_EQ(manager.Cancel(nullptr), HUX_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(manager.Count(), 8u);

    AdvanceSeconds(100);
    manager.RunDue();
    // The remaining delays are 1, 2, 3, 4, 6, 7, 8 and 9 s, which belong to handles 103, 106, 101,
    // 108, 107, 102, 104 and 100 in that order.
    EXPECT_EQ(FiredHandles(), (std::vector<uint32_t>{103, 106, 101, 108, 107, 102, 104, 100}));
}

TEST_F(TimerManagerTest, EntriesAreFiredFromCopiesSoTheOwnerMayBeFreed) {
    // The owner (a control block) may go away between schedule and fire.
    auto owner = std::make_unique<HuxTimer>(Entry(7, HUX_TIMER_ACK));
    ASSERT_EQ(manager.Schedule(owner.get(), 1), 0u);
    // The scheduled object is destroyed here, yet RunDue below still reports handle 7 and id ACK.
    owner.reset();
    AdvanceSeconds(2);
    ASSERT_EQ(manager.RunDue(), 1u);
    EXPECT_EQ(fired[0].handle, 7u);
    EXPECT_EQ(fired[0].id, HUX_TIMER_ACK);
}

TEST_F(TimerManagerTest, StartTwiceAndStopDiscardingPendingEntries) {
    ASSERT_EQ(manager.Start(), 0u);
    EXPECT_EQ(manager.Start(), HUX_ERROR_BAD_ENVIRONMENT);
    HuxTimer a = Entry(1, 1), b = Entry(2, 1);
    manager.Schedule(&a, 5);
    manager.Schedule(&b, 6);
    // Stop empties the queue, so after a restart even 60 s finds nothing due.
    ASSERT_EQ(manager.Stop(), 0u);
    EXPECT_EQ(manager.Count(), 0u);

    ASSERT_EQ(manager.Start(), 0u);
    AdvanceSeconds(60);
    EXPECT_EQ(manager.RunDue(), 0u);
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(manager.Stop(), 0u);
}

}  // namespace
}  // namespace hux
