/*
 * Checks the timer service: a wheel of time buckets (CTimerBucketMaster) inside the TimerMaster
 * that TimerServiceStart creates. TimerServiceCheck calls supply the clock and run every Timer
 * that is due. Each fixture test starts the service at a fixed UTC instant with local time five
 * hours behind and stops it afterwards, so the global master exists only between those calls.
 * Probe timers log their names and can act from inside Execute, which lets the tests check
 * scheduling forms, run order, counters and statistics text, clock jumps, deletion during Execute
 * or from another thread, and class records. Other tests drive the wheel from TimerServiceThread
 * with a manual clock, use a bucket count that does not divide a day, and expect two fatal errors.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/ThreadId.h"
#include "runtime/qrttimer/CTimerBucketMaster.h"
#include "runtime/qrttimer/Timer.h"
#include "runtime/qrttimer/TimerMaster.h"
#include "runtime/qrttimer/TimerServiceThread.h"

namespace {

// File-time units: 10,000,000 per second, so one unit is 100 ns.
constexpr uint64_t kSecond = 10'000'000;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kDay = 24 * kHour;
// 2026-03-10 12:00:00 UTC, a multiple of one minute.
constexpr uint64_t kT0 = 134'176'176'000'000'000ULL;
// Keeps kT0 on a minute boundary, so the multiple-of-60 schedules below land on exact values.
static_assert(kT0 % kMinute == 0);

// Records its name when it runs and can act from inside Execute.
class Probe : public Timer {
public:
    Probe(std::vector<std::string>* log, std::string name, std::function<void(Probe*)> onRun = {})
        : m_log(log), m_name(std::move(name)), m_onRun(std::move(onRun)) {}
    ~Probe() override {
        CancelAndWaitIdle();  // m_onRun may still be running on the driving thread
        if (m_destroyed) *m_destroyed = true;
    }
    void Execute() override {
        if (m_log) m_log->push_back(m_name);
        ++runs;
        if (m_onRun) m_onRun(this);
    }
    // Counts Execute calls; tests read it to see how often a timer ran.
    int runs = 0;
    // Set by a test to learn when the destructor has run.
    bool* m_destroyed = nullptr;

private:
    std::vector<std::string>* m_log;
    std::string m_name;
    std::function<void(Probe*)> m_onRun;
};

class TimerServiceTest : public ::testing::Test {
protected:
    // Local time five hours behind the clock, which GetUtcOffsetMinutes reports as +300.
    void SetUp() override { TimerServiceStart(kT0, kT0 - 5 * kHour, 1, 0); }
    void TearDown() override { TimerServiceStop(); }

    // Reads the master's bucket wheel directly for its counters and bucket arithmetic. It is only
    // valid while the service is started.
    static CTimerBucketMaster& Wheel() { return *GetTimerMaster()->m_TimerBuckets; }
    static std::string Stats() {
        std::string text;
        TimerStatistics(text);
        return text;
    }

    std::vector<std::string> log;
};

TEST_F(TimerServiceTest, ScheduleForms) {
    Probe t(&log, "t");
    t.ScheduleInSeconds(5);
    // Seconds convert to file-time units: 5 s adds 50,000,000 to the clock kT0.
    EXPECT_EQ(kT0 + 50'000'000, t.GetTime());
    t.ScheduleInMilliseconds(1500);
    EXPECT_EQ(kT0 + 15'000'000, t.GetTime());
    // On an exact multiple the next multiple is one interval later.
    t.ScheduleAtNextMultiple(60);
    EXPECT_EQ(kT0 + 600'000'000, t.GetTime());
    // With the clock moved 7 s past kT0, the next multiple of 60 s is kT0 + 60 s.
    TimerServiceCheck(kT0 + 7 * kSecond);
    t.ScheduleAtNextMultiple(60);
    EXPECT_EQ(kT0 + kMinute, t.GetTime());
    // Zero has no multiple: the timer is due at the clock.
    t.ScheduleAtNextMultiple(0);
    EXPECT_EQ(kT0 + 7 * kSecond, t.GetTime());
    t.ScheduleAt(kT0 + kHour);
    // ScheduleAfterLast adds to the timer's last scheduled time, not to the clock, giving one hour
    // plus 10 s. Reschedule then adds the same 10 s again.
    t.ScheduleAfterLast(10);
    EXPECT_EQ(kT0 + kHour + 10 * kSecond, t.GetTime());
    t.Reschedule();
    EXPECT_EQ(kT0 + kHour + 20 * kSecond, t.GetTime());
    // ScheduleNow uses the service clock, which the check above moved to 7 s past kT0.
    t.ScheduleNow();
    EXPECT_EQ(kT0 + 7 * kSecond, t.GetTime());
    EXPECT_TRUE(t.IsScheduled());
    t.Cancel();
    EXPECT_FALSE(t.IsScheduled());
    // A cancelled timer stays out of the wheel even a day later.
    TimerServiceCheck(kT0 + kDay);
    EXPECT_EQ(0, t.runs);
}

TEST_F(TimerServiceTest, RunsWhenDueAndNeverInThePast) {
    Probe late(&log, "late");
    Probe five(&log, "five");
    // A time in the past is held at the current clock, so it runs at the next check.
    late.ScheduleAt(kT0 - kHour);
    EXPECT_EQ(kT0, late.GetTime());
    five.ScheduleInSeconds(5);
    // One unit before five's due time does not run it; the check at exactly that time does.
    TimerServiceCheck(kT0 + 50'000'000 - 1);
    EXPECT_EQ(std::vector<std::string>{"late"}, log);
    EXPECT_TRUE(five.IsScheduled());
    TimerServiceCheck(kT0 + 50'000'000);
    EXPECT_EQ((std::vector<std::string>{"late", "five"}), log);
    EXPECT_FALSE(five.IsScheduled());
    EXPECT_FALSE(five.IsExecuting());
    // Equals the sum of the two run timers' due times, kT0 and kT0 + 5 s. The second call shows
    // that taking the value resets it to 0.
    EXPECT_EQ(kT0 + kT0 + 50'000'000, TakeSyncCheckValue());
    EXPECT_EQ(0u, TakeSyncCheckValue());
}

TEST_F(TimerServiceTest, DueTimersRunInTimeOrderTiesInSetOrder) {
    // Bucket width is 8.64 s: a..d share one bucket, set out of order; e and
    // f lie in later buckets.
    std::vector<std::unique_ptr<Probe>> timers;
    const struct {
        const char* name;
        uint64_t at;
    } plan[] = {
        {"f", kT0 + kHour},        {"c", kT0 + 3 * kSecond},  {"a", kT0 + 1 * kSecond},
        {"b1", kT0 + 2 * kSecond}, {"b2", kT0 + 2 * kSecond}, {"e", kT0 + 20 * kSecond},
        {"b3", kT0 + 2 * kSecond},
    };
    for (const auto& p : plan) {
        timers.push_back(std::make_unique<Probe>(&log, p.name));
        timers.back()->ScheduleAt(p.at);
    }
    TimerServiceCheck(kT0 + 2 * kHour);
    // Timers run in due order across buckets, and equal times keep the order they were set in: b1,
    // b2, b3.
    EXPECT_EQ((std::vector<std::string>{"a", "b1", "b2", "b3", "c", "e", "f"}), log);
}

TEST_F(TimerServiceTest, CountersAndStatistics) {
    Probe a(&log, "a"), b(&log, "b"), c(&log, "c");
    a.ScheduleInSeconds(1);  // one 8.64 s bucket holds all three
    b.ScheduleInSeconds(2);
    c.ScheduleInSeconds(3);
    b.ScheduleInSeconds(25);  // moves: the old entry counts as deleted
    c.Cancel();
    TimerServiceCheck(kT0 + 1 * kSecond);
    const CTimerBucketMaster& w = Wheel();
    // Four schedule calls were made (a, b, c and b again). One is pending (b), one executed (a)
    // and two deleted (b's old entry and c). At the peak three were pending, all in one bucket.
    EXPECT_EQ(4, w.m_totalTimerCount);
    EXPECT_EQ(1, w.m_activeTimerCount);
    EXPECT_EQ(1, w.m_timersExecuted);
    EXPECT_EQ(2, w.m_timersDeleted);
    EXPECT_EQ(3, w.m_maxTimers);
    EXPECT_EQ(3, w.m_maxTimersInSingleBucket);

    // Setting b again makes a fifth set and a third deletion. b is now due 40 s after the check
    // time of kT0 + 1 s.
    b.ScheduleInSeconds(40);
    const std::string text = Stats();
    // Counts are right-aligned in six columns, one statistic per line, followed by a blank line.
    EXPECT_NE(std::string::npos,
              text.find("\nTimer Statistics:\n     5 Set since start up\n     1 Pending\n     1 "
                        "Executed\n     3 Deleted prior to execution\n     3 Maximum pending "
                        "timers\n     3 Maximum timers in a single bucket\n\n"))
        << text;
    // Listed times are the UTC clock, not the local time five hours behind, printed to the
    // millisecond.
    EXPECT_NE(std::string::npos, text.find("03/10/2026 12:00:01.000  --Now--\n")) << text;
    EXPECT_NE(std::string::npos, text.find("03/10/2026 12:00:41.000  Timer\n")) << text;
}

TEST_F(TimerServiceTest, StatisticsListPendingTimersInTimeOrder) {
    Probe late(&log, "x"), early(&log, "y"), far(&log, "z");
    late.ScheduleAt(kT0 + kHour);
    far.ScheduleAt(0x7FFFFFFFFFFFFFFFULL);  // beyond the printable range
    early.ScheduleAt(kT0 + kMinute);
    const std::string text = Stats();
    const size_t now = text.find("--Now--");
    const size_t first = text.find("12:01:00.000  Timer");
    const size_t second = text.find("13:00:00.000  Timer");
    // A time beyond the printable range prints as question marks and still sorts after the others.
    const size_t third = text.find("??");
    ASSERT_NE(std::string::npos, third) << text;
    EXPECT_LT(now, first);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

TEST_F(TimerServiceTest, BackwardClockScansEveryBucket) {
    int32_t first = -1, count = -1;
    // The first call right after start scans all 10,000 buckets; it also records kT0 + 1 h as the
    // last check.
    Wheel().DueBuckets(kT0 + kHour, first, count);  // after start: every bucket
    EXPECT_EQ(10000, count);
    // kT0 falls at the start of bucket 5000, because 12 h is 43,200 s / 8.64 s. kT0 + 1 h lies
    // 5.76 s into bucket 5416. Adding 20 s reaches 25.76 s, which is bucket 5418, so three buckets
    // are due.
    Wheel().DueBuckets(kT0 + kHour + 20 * kSecond, first, count);
    EXPECT_EQ(Wheel().BucketIndex(kT0 + kHour), first);
    EXPECT_EQ(3, count);
    // A time before the last check means the clock went back, so every bucket is scanned again,
    // starting at the new time's bucket.
    Wheel().DueBuckets(kT0 + 30 * kMinute, first, count);
    EXPECT_EQ(Wheel().BucketIndex(kT0 + 30 * kMinute), first);
    EXPECT_EQ(10000, count);

    // And timers keep working across the jump back.
    Probe t(&log, "t");
    TimerServiceCheck(kT0 + 2 * kHour);
    // After the jump back, new schedules count from the earlier clock.
    TimerServiceCheck(kT0);
    t.ScheduleInSeconds(30);
    EXPECT_EQ(kT0 + 30 * kSecond, t.GetTime());
    TimerServiceCheck(kT0 + 30 * kSecond);
    EXPECT_EQ(1, t.runs);
}

TEST_F(TimerServiceTest, CheckMoreThanADayLaterMissesNothing) {
    // Neither timer's bucket lies between the buckets of the two checks once
    // the wheel has turned more than once.
    Probe a(&log, "a"), b(&log, "b");
    TimerServiceCheck(kT0);
    a.ScheduleAt(kT0 + 5 * kHour);
    b.ScheduleAt(kT0 + 23 * kHour);
    // More than a day has passed, so the whole wheel is due and both run in time order.
    TimerServiceCheck(kT0 + kDay + 1);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), log);

    Probe c(&log, "c");
    c.ScheduleAt(kT0 + kDay + 12 * kHour);
    TimerServiceCheck(kT0 + 3 * kDay);
    EXPECT_EQ(1, c.runs);
}

TEST_F(TimerServiceTest, PeriodicTimerFromExecute) {
    // Execute reschedules 10 s after the last due time, which keeps the period fixed to the
    // schedule rather than to when checks arrive.
    Probe tick(&log, "tick", [](Probe* p) { p->ScheduleAfterLast(10); });
    tick.ScheduleInSeconds(10);
    for (int i = 1; i <= 5; ++i) TimerServiceCheck(kT0 + i * 10 * kSecond);
    EXPECT_EQ(5, tick.runs);
    EXPECT_EQ(kT0 + 60 * kSecond, tick.GetTime());
    // A late check: 60 s runs, 70 s is already past so it is held at the
    // clock and runs again in the same check; then the period resumes.
    TimerServiceCheck(kT0 + 95 * kSecond);
    // The second run's due time was held at 95 s, so the period counts on from there: 95 + 10 =
    // 105.
    EXPECT_EQ(7, tick.runs);
    EXPECT_EQ(kT0 + 105 * kSecond, tick.GetTime());
}

TEST_F(TimerServiceTest, DeleteFromExecuteWaitsForItsEnd) {
    bool destroyed = false;
    bool destroyedDuringRun = true;
    // Delete called from inside Execute must leave destruction until Execute returns, so destroyed
    // is still false right after it.
    auto* t = new Probe(&log, "t", [&](Probe* p) {
        p->Delete();
        destroyedDuringRun = destroyed;
    });
    t->m_destroyed = &destroyed;
    t->ScheduleInSeconds(1);
    TimerServiceCheck(kT0 + kSecond);
    EXPECT_FALSE(destroyedDuringRun);
    EXPECT_TRUE(destroyed);

    bool idleDestroyed = false;
    auto* idle = new Probe(&log, "idle");
    idle->m_destroyed = &idleDestroyed;
    // Delete on a timer that is not executing destroys it at once and takes it out of the wheel.
    idle->ScheduleInSeconds(5);
    idle->Delete();
    EXPECT_TRUE(idleDestroyed);
    EXPECT_EQ(0, Wheel().m_activeTimerCount);
}

TEST_F(TimerServiceTest, DestroyingFromAnotherThreadWaitsForExecute) {
    std::promise<void> entered, release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<bool> finished{false};
    auto* t = new Probe(nullptr, "t", [&](Probe*) {
        entered.set_value();
        go.wait();
        finished = true;
    });
    t->ScheduleInSeconds(1);
    // driver runs Execute on its own thread. The deleter then blocks in ~Probe until the test
    // releases Execute.
    std::thread driver([] { TimerServiceCheck(kT0 + kSecond); });
    entered.get_future().wait();
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        delete t;
        deleted = true;
    });
    // Others may schedule while Execute runs without the master lock.
    Probe other(&log, "other");
    other.ScheduleInSeconds(2);
    // Checked while Execute is still held, so the delete must still be waiting.
    EXPECT_FALSE(deleted.load());
    release.set_value();
    deleter.join();
    driver.join();
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(deleted.load());
    // other was set at clock kT0 + 1 s for 2 s, so it is due at kT0 + 3 s.
    TimerServiceCheck(kT0 + 3 * kSecond);  // set at clock T0 + 1 s
    EXPECT_EQ(std::vector<std::string>{"other"}, log);
}

TEST_F(TimerServiceTest, StopTakesPendingTimersOutOfTheWheel) {
    Probe t(&log, "t");
    t.ScheduleInSeconds(1);
    // Stopping takes pending timers out of the wheel and leaves no master.
    TimerServiceStop();
    EXPECT_FALSE(t.IsScheduled());
    EXPECT_EQ(nullptr, GetTimerMaster());
    TimerServiceStart(kT0, kT0, 1, 0);  // the fixture stops this one
    t.ScheduleInSeconds(1);
    TimerServiceCheck(kT0 + kSecond);
    EXPECT_EQ(1, t.runs);
}

TEST_F(TimerServiceTest, ClockAndOffset) {
    TimerMaster* m = GetTimerMaster();
    EXPECT_EQ(kT0, m->GetCurrentTime());
    // The offset is UTC minus local time in minutes: five hours behind gives +300, and five and a
    // half hours ahead gives -330.
    EXPECT_EQ(300, m->GetUtcOffsetMinutes());
    TimerServiceCheck(kT0 + kHour, kT0 + kHour + 330 * kMinute);
    uint64_t current = 0, local = 0;
    m->GetTimes(current, local);
    EXPECT_EQ(kT0 + kHour, current);
    EXPECT_EQ(kT0 + kHour + 330 * kMinute, local);
    EXPECT_EQ(-330, m->GetUtcOffsetMinutes());
    // A check without a local time records 0 as the local time.
    TimerServiceCheck(kT0 + 2 * kHour);
    EXPECT_EQ(0u, m->GetLocalTime());
}

TEST_F(TimerServiceTest, ClassRecordsAndDescribe) {
    Probe t(&log, "t");
    EXPECT_STREQ("Timer", t.GetClassInfo()->className);
    EXPECT_STREQ("TimerMaster", GetTimerMaster()->GetClassInfo()->className);
    for (const char* name : {"CTimerBucket", "CTimerBucketMaster", "Timer", "TimerMaster"}) {
        EXPECT_NE(nullptr, StdFindClass(name)) << name;
    }
    EXPECT_LT(StdFindClass("CTimerBucket")->classNumber, StdFindClass("TimerMaster")->classNumber);
    char text[4];
    // Describe fills the buffer with at most size-1 characters and a zero, and returns the
    // buffer's end: "Timer" is cut to "Tim".
    EXPECT_EQ(text + 4, t.Describe(text, sizeof text));
    EXPECT_STREQ("Tim", text);
    // objectID 4, two times 8 + 8, the queue link 12, three flags 1 each.
    EXPECT_EQ(35, StdDescribedSize(&Timer::s_classInfo, 1));

    // Accounting the master accounts the wheel and its buckets too.
    t.ScheduleInSeconds(1);
    GetTimerMaster()->Account();
    EXPECT_TRUE(GetTimerMaster()->IsAccounted());
    EXPECT_TRUE(Wheel().IsAccounted());
    EXPECT_TRUE(Wheel().m_Buckets.front()->IsAccounted());
}

TEST(TimerServiceThreadTest, DrivesTimersWithTheProcessClock) {
    // The process clock reads this manual clock until the override ends. The service started by
    // the driver therefore begins at kT0, and time moves only when the test advances it.
    ManualClock clock(0, kT0);
    ScopedClockOverride over(clock);
    TimerServiceThread driver;
    ASSERT_TRUE(driver.Start(1));
    // A second Start on a running driver fails.
    EXPECT_FALSE(driver.Start(1));
    ASSERT_NE(nullptr, GetTimerMaster());
    EXPECT_EQ(kT0, GetTimerMaster()->GetCurrentTime());

    std::promise<uint32_t> ran;
    Probe t(nullptr, "t", [&](Probe*) { ran.set_value(GetCurrentThreadId()); });
    t.ScheduleInSeconds(1);
    clock.AdvanceMs(1000);
    auto done = ran.get_future();
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(30)));
    // Execute ran on the driver's thread, not the test thread.
    EXPECT_NE(GetCurrentThreadId(), done.get());
    driver.Stop();
    // The service is stopped separately from its driving thread.
    TimerServiceStop();
}

TEST(TimerServiceBuckets, CountNotDividingADayKeepsIndexInRange) {
    // 11 buckets: the rounded width times 11 falls 5 units short of a day.
    TimerServiceStart(kT0, kT0, 0, 11);
    CTimerBucketMaster& w = *GetTimerMaster()->m_TimerBuckets;
    EXPECT_EQ(11, w.BucketCount());
    // A day is 864,000,000,000 units; divided by 11 that is 78,545,454,545.45, kept as
    // 78,545,454,545. Times 11 this gives 863,999,999,995.
    EXPECT_EQ(78'545'454'545u, w.BucketWidth());
    // The last unit of kT0's day lies at offset 863,999,999,999. Divided by the width that gives
    // 11, which would be past the last bucket, so the index must be kept at 10.
    const uint64_t lastUnit = (kT0 / kDay + 1) * kDay - 1;
    EXPECT_EQ(10, w.BucketIndex(lastUnit));
    Probe t(nullptr, "t");
    t.ScheduleAt(lastUnit);
    TimerServiceCheck(lastUnit);
    EXPECT_EQ(1, t.runs);
    TimerServiceStop();
}

using TimerServiceDeathTest = TimerServiceTest;

TEST_F(TimerServiceDeathTest, DestroyingFromOwnExecuteIsFatal) {
    // The threadsafe style runs the death statement in a fresh run of the test binary instead of a
    // fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);  // the fatal report goes to the console
            auto* t = new Probe(nullptr, "t", [](Probe* p) { delete p; });
            t->ScheduleInSeconds(1);
            TimerServiceCheck(kT0 + kSecond);
        },
        "Deadlock:  delete called from timer execute thread.");
}

TEST_F(TimerServiceDeathTest, SecondStartIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            TimerServiceStart(kT0, kT0, 1, 0);
        },
        "m_TimerBuckets == NULL");
}

}  // namespace
