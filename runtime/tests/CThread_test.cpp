#include "runtime/CThread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "runtime/CCritSecLock.h"
#include "runtime/tests/RecordingThread.h"
#include "runtime_base/ThreadWithEvent.h"

namespace {

TEST(CThread, DeliversMessagesInOrderWithCopiedData) {
    RecordingThread worker;
    worker.dataLength = 4;
    ASSERT_TRUE(worker.Start(kThreadModeWait, 0));
    for (int32_t i = 0; i < 200; ++i) {
        char buf[4];
        std::memcpy(buf, &i, 4);
        worker.QMessage(100, buf, 4, "Sender", i, -i);
        std::memset(buf, 0xFF, 4);  // the queue holds its own copy
    }
    ASSERT_TRUE(worker.WaitForCount(200, 100));
    auto got = worker.Only(100);
    for (int32_t i = 0; i < 200; ++i) {
        int32_t value;
        std::memcpy(&value, got[i].data.data(), 4);
        EXPECT_EQ(value, i);
        EXPECT_EQ(got[i].param1, i);
        EXPECT_EQ(got[i].param2, -i);
    }
    EXPECT_TRUE(worker.Stop());
    EXPECT_FALSE(worker.IsRunning());
}

TEST(CThread, NoDataWhenLengthIsZeroOrNegativeAndSenderIsCut) {
    RecordingThread worker("Receiver");
    ASSERT_TRUE(worker.Start(kThreadModeWait, 0));
    const char payload[] = "abc";
    worker.QMessage(1, payload, 0, "Sender", 0, 0);
    worker.QMessage(2, payload, -5, "Sender", 0, 0);
    worker.QMessage(3, payload, 3, "TwentyFiveCharacterSender", 0, 0);  // 25 characters
    worker.QMessage(4, nullptr, 0);                                         // short form
    ASSERT_TRUE(worker.WaitUntil([](const auto& v) { return v.size() >= 4; }));
    auto got = worker.Snapshot();
    EXPECT_FALSE(got[0].hasData);
    EXPECT_FALSE(got[1].hasData);
    EXPECT_TRUE(got[2].hasData);
    EXPECT_EQ(got[2].sender, "TwentyFiveCharacter");
    EXPECT_EQ(got[3].sender, "Receiver");
    EXPECT_EQ(got[3].param1, -1);
    EXPECT_EQ(got[3].param2, -1);
}

// Worker A hands every message on to worker B: B sees them in A's order.
class Forwarder : public CThread {
public:
    explicit Forwarder(CThread* next) : CThread("Forwarder", false), m_next(next) {}
    ~Forwarder() override { Stop(); }
    void OnMessage(int32_t id, void* data, int32_t p1, int32_t p2) override {
        m_next->QMessage(id, data, 4, "Forwarder", p1, p2);
    }
    void OnQueueChanged() override {}

private:
    CThread* m_next;
};

// Message 500 from each sender (param1), numbered 0.. in param2: all of
// them reached the sink, each sender's in its own order.
void ExpectEverySendersOrder(RecordingThread& sink, int senders, int each) {
    ASSERT_TRUE(sink.WaitForCount(static_cast<size_t>(senders * each), 500));
    std::vector<int32_t> next(static_cast<size_t>(senders), 0);
    for (const Received& r : sink.Only(500)) {
        ASSERT_EQ(r.param2, next[static_cast<size_t>(r.param1)]) << "sender " << r.param1;
        ++next[static_cast<size_t>(r.param1)];
    }
}

TEST(CThread, HandOffBetweenWorkersKeepsOrderFromManySenders) {
    RecordingThread sink;
    ASSERT_TRUE(sink.Start(kThreadModeWait, 0));
    Forwarder forwarder(&sink);
    ASSERT_TRUE(forwarder.Start(kThreadModeWait, 0));
    constexpr int kSenders = 4, kEach = 2000;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int32_t i = 0; i < kEach; ++i) forwarder.QMessage(500, &i, 4, "Sender", s, i);
        });
    }
    for (auto& t : senders) t.join();
    ExpectEverySendersOrder(sink, kSenders, kEach);
}

// Workers that watch their empty queue before sleeping: senders that pause
// now shorter, now longer than the watch meet the workers watching, falling
// asleep and asleep; every message arrives, in order.
TEST(CThread, WorkersThatWatchBeforeSleepingMissNoMessage) {
    struct WatchingSink : RecordingThread {
        WatchingSink() { SetWatchBeforeSleep(std::chrono::microseconds(40)); }
        ~WatchingSink() override { Stop(); }  // before this layer goes
    } sink;
    ASSERT_TRUE(sink.Start(kThreadModeWait, 0));
    struct WatchingForwarder : Forwarder {
        explicit WatchingForwarder(CThread* next) : Forwarder(next) {
            SetWatchBeforeSleep(std::chrono::microseconds(40));
        }
        ~WatchingForwarder() override { Stop(); }
    } forwarder(&sink);
    ASSERT_TRUE(forwarder.Start(kThreadModeTick, 5));
    constexpr int kSenders = 3, kEach = 1500;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int32_t i = 0; i < kEach; ++i) {
                forwarder.QMessage(500, &i, 4, "Sender", s, i);
                if (i % 25 == 0) std::this_thread::sleep_for(std::chrono::microseconds(i % 4 * 30));
            }
        });
    }
    for (auto& t : senders) t.join();
    ExpectEverySendersOrder(sink, kSenders, kEach);
}

// Holds the worker in its handler of message 1 while count of message 2 queue
// up behind it; the gate lets it go on.
void QueueBehindAHeldHandler(RecordingThread& worker, Gate& gate, int count) {
    worker.onMessage = [&gate](int32_t id, void*, int32_t, int32_t) {
        if (id == 1) gate.Pass();
    };
    ASSERT_TRUE(worker.Start(kThreadModeWait, 0));
    worker.QMessage(1, nullptr, 0);
    ASSERT_TRUE(gate.WaitEntered());
    for (int i = 0; i < count; ++i) worker.QMessage(2, nullptr, 0);
}

TEST(CThread, StopEndsLoopOnlyAfterQueuedMessages) {
    RecordingThread worker;
    Gate gate;
    ASSERT_NO_FATAL_FAILURE(QueueBehindAHeldHandler(worker, gate, 50));
    auto stopped = std::async(std::launch::async, [&] { return worker.Stop(); });
    gate.Open();
    {
        pyx::test::Watchdog dog("stopping a worker after its handler was released");
        EXPECT_TRUE(stopped.get());
    }
    EXPECT_EQ(RecordingThread::Count(worker.Snapshot(), 2), 50u);
    // Stopping again is logged and counts as success.
    EXPECT_TRUE(worker.Stop());
}

TEST(CThread, MessagesWaitUntilStartAndAreFreedWithTheWorker) {
    {
        RecordingThread idle;
        for (int i = 0; i < 10; ++i) idle.QMessage(7, "0123456789", 10);
        EXPECT_EQ(idle.GetQueueDepth(), 10u);
    }  // LeakSanitizer reports the queued copies if the destructor drops them
    RecordingThread late;
    late.QMessage(8, nullptr, 0);
    ASSERT_TRUE(late.Start(kThreadModeWait, 0));
    EXPECT_TRUE(late.WaitForCount(1, 8));
}

TEST(CThread, TickCarriesElapsedTimeAndNoData) {
    RecordingThread worker;
    ASSERT_TRUE(worker.Start(kThreadModeTick, 15));
    ASSERT_TRUE(worker.WaitForCount(3, kThreadMsgTick));
    worker.Stop();
    for (const Received& r : worker.Only(kThreadMsgTick)) {
        EXPECT_GE(r.param1, 15);
        EXPECT_EQ(r.param2, -1);
        EXPECT_FALSE(r.hasData);
    }
}

TEST(CThread, TickIntervalZeroTicksOnEveryPass) {
    RecordingThread worker;
    ASSERT_TRUE(worker.Start(kThreadModeTick, 0));
    EXPECT_TRUE(worker.WaitForCount(20, kThreadMsgTick));
}

TEST(CThread, LongHandlerDelaysTickAndNextCountsFromBeforeIt) {
    RecordingThread worker;
    worker.onMessage = [](int32_t id, void*, int32_t, int32_t) {
        if (id == 1) std::this_thread::sleep_for(std::chrono::milliseconds(80));  // a slow handler
    };
    ASSERT_TRUE(worker.Start(kThreadModeTick, 20));
    ASSERT_TRUE(worker.WaitForCount(1, kThreadMsgTick));
    worker.QMessage(1, nullptr, 0);
    ASSERT_TRUE(worker.WaitUntil([](const std::vector<Received>& v) {
        bool seen = false;
        for (const Received& r : v) {
            if (r.id == 1) seen = true;
            if (seen && r.id == kThreadMsgTick) return true;
        }
        return false;
    }));
    auto got = worker.Snapshot();
    size_t i = 0;
    while (got[i].id != 1) ++i;
    while (got[i].id != kThreadMsgTick) ++i;
    EXPECT_GE(got[i].param1, 80);
}

// A worker may move its next tick: far off, the worker ticking every
// millisecond neither ticks nor wakes for a long while, and its messages are
// still handled; due now, the tick comes at once however long its interval.
TEST(CThread, TickAtMovesTheNextTick) {
    struct Mover : RecordingThread {
        using CThread::TickAt;
    };
    const auto now = [] { return std::chrono::steady_clock::now(); };
    Mover shortTick;
    shortTick.onMessage = [&](int32_t id, void*, int32_t, int32_t) {
        if (id == 1) shortTick.TickAt(now() + std::chrono::hours(1));
    };
    ASSERT_TRUE(shortTick.Start(kThreadModeTick, 1));
    ASSERT_TRUE(shortTick.WaitForCount(1, kThreadMsgTick));
    shortTick.QMessage(1, nullptr, 0);
    ASSERT_TRUE(shortTick.WaitForCount(1, 1));
    const uint64_t woken = shortTick.GetWakeUps();
    // Some 200 ticks of the interval, however busy the machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(shortTick.GetWakeUps() - woken, 1u);
    // Each message is a pass of the loop, long past the interval: still no tick.
    shortTick.QMessage(2, nullptr, 0);
    shortTick.QMessage(3, nullptr, 0);
    ASSERT_TRUE(shortTick.WaitForCount(1, 3));
    auto got = shortTick.Snapshot();
    size_t i = 0;
    while (got[i].id != 1) ++i;
    size_t ticks = 0;
    for (; got[i].id != 3; ++i) ticks += got[i].id == kThreadMsgTick;
    EXPECT_EQ(ticks, 0u);

    Mover longTick;
    longTick.onMessage = [&](int32_t id, void*, int32_t, int32_t) {
        if (id == 1) longTick.TickAt(now());
    };
    ASSERT_TRUE(longTick.Start(kThreadModeTick, 3600000));
    longTick.QMessage(1, nullptr, 0);
    EXPECT_TRUE(longTick.WaitForCount(1, kThreadMsgTick));
}

TEST(CThread, WaitingWorkerGetsNoTicks) {
    RecordingThread worker;
    ASSERT_TRUE(worker.Start(kThreadModeWait, 1));
    worker.QMessage(1, nullptr, 0);
    worker.QMessage(2, nullptr, 0);
    ASSERT_TRUE(worker.WaitForCount(1, 2));
    EXPECT_EQ(RecordingThread::Count(worker.Snapshot(), kThreadMsgTick), 0u);
}

// The drained hook runs once a burst is handled, not after each message of it.
TEST(CThread, DrainedHookRunsWhenNothingWaitsBehindTheMessage) {
    struct DrainSink : RecordingThread {
        DrainSink() {
            SetDrainedHook([this] { ++drained; });
        }
        std::atomic<int> drained{0};
    } worker;
    Gate gate;
    ASSERT_NO_FATAL_FAILURE(QueueBehindAHeldHandler(worker, gate, 5));
    gate.Open();
    ASSERT_TRUE(worker.WaitForCount(5, 2));
    ASSERT_TRUE(pyx::test::WaitUntil([&] { return worker.drained.load() > 0; }));
    EXPECT_EQ(worker.drained.load(), 1);
}

// The kernel's state letter of one of our threads: 'S' while it sleeps.
char ThreadState(uint32_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name = stat.rfind(')');  // "tid (name) S ...": the name may hold anything
    return name == std::string::npos || name + 2 >= stat.size() ? '?' : stat[name + 2];
}

// A worker ticking once a minute, past its first message and asleep again.
void StartTickingAndLetSleep(RecordingThread& worker) {
    ASSERT_TRUE(worker.Start(kThreadModeTick, 60000));
    worker.QMessage(1, nullptr, 0);
    ASSERT_TRUE(worker.WaitForCount(1, 1));
    // Past its handler the worker blocks nowhere but in its wait for work.
    ASSERT_TRUE(pyx::test::WaitUntil([&] { return ThreadState(worker.GetThreadId()) == 'S'; }))
        << "the worker did not go back to sleep";
}

TEST(CThread, WorkInNoHurryWaitsForTheNextWakeUpInQueueOrder) {
    RecordingThread worker;
    ASSERT_NO_FATAL_FAILURE(StartTickingAndLetSleep(worker));
    worker.QMessageByNextTick(2, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(RecordingThread::Count(worker.Snapshot(), 2), 0u) << "the worker was woken";
    worker.QMessage(3, nullptr, 0);
    ASSERT_TRUE(worker.WaitForCount(1, 3));
    std::vector<int32_t> order;
    for (const Received& r : worker.Snapshot()) order.push_back(r.id);
    EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 3}));
}

TEST(CThread, APileOfWorkInNoHurryWakesTheWorker) {
    RecordingThread worker;
    ASSERT_NO_FATAL_FAILURE(StartTickingAndLetSleep(worker));
    for (size_t i = 0; i < CThread::kNoHurryWakeDepth; ++i)
        worker.QMessageByNextTick(2, nullptr, 0);
    EXPECT_TRUE(worker.WaitForCount(CThread::kNoHurryWakeDepth, 2));
}

TEST(CThread, WorkInNoHurryIsNotLeftWithoutATick) {
    for (int32_t tick : {0, 50}) {  // 0: a waiting worker, woken as for any message
        RecordingThread worker("Recorder", false, false);
        ASSERT_TRUE(worker.Start(tick == 0 ? kThreadModeWait : kThreadModeTick, tick));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        worker.QMessageByNextTick(2, nullptr, 0);
        EXPECT_TRUE(worker.WaitForCount(1, 2)) << "tick " << tick;
    }
}

TEST(CThread, AverageQueueTimeOverTheLastTen) {
    ManualClock clock(1000);
    ScopedClockOverride use(clock);
    struct Case {
        int messages;
        uint32_t expectedAverage;
    };
    // Message i is queued at 1000 + 2i and taken at 1100: 100 - 2i ms.
    for (Case c : {Case{3, 98}, Case{25, 61}}) {
        SCOPED_TRACE(c.messages);
        RecordingThread worker;
        clock.SetTick(1000);
        for (int i = 0; i < c.messages; ++i) {
            clock.SetTick(1000 + 2 * i);
            worker.QMessage(1, nullptr, 0);
        }
        clock.SetTick(1100);
        EXPECT_EQ(worker.GetAverageQueueTime(), 0u);
        ASSERT_TRUE(worker.Start(kThreadModeWait, 0));
        ASSERT_TRUE(worker.WaitForCount(c.messages, 1));
        EXPECT_EQ(worker.GetAverageQueueTime(), c.expectedAverage);
        EXPECT_EQ(worker.GetMaxQueueTime(), 100u);
        worker.Stop();
    }
}

TEST(CThread, StatisticsLineAt3000ResetsTheMaximum) {
    ManualClock clock(5000);
    ScopedClockOverride use(clock);
    RecordingThread worker;
    Gate gate;
    worker.onMessage = [&](int32_t id, void*, int32_t, int32_t) {
        if (id == 2) gate.Pass();
    };
    worker.QMessage(1, nullptr, 0);
    clock.AdvanceMs(50);
    ASSERT_TRUE(worker.Start(kThreadModeWait, 0));
    ASSERT_TRUE(worker.WaitForCount(1, 1));
    worker.QMessage(2, nullptr, 0);  // holds the worker while the queue fills
    ASSERT_TRUE(gate.WaitEntered());
    ASSERT_EQ(worker.GetMaxQueueTime(), 50u);
    for (int i = 0; i < 2000; ++i) worker.QMessage(3, nullptr, 0);
    EXPECT_EQ(worker.GetMaxQueueTime(), 50u) << "no line at a depth of 2000";
    for (int i = 0; i < 999; ++i) worker.QMessage(3, nullptr, 0);
    EXPECT_EQ(worker.GetMaxQueueTime(), 50u);
    worker.QMessage(3, nullptr, 0);  // depth 3000
    EXPECT_EQ(worker.GetMaxQueueTime(), 0u);
    gate.Open();
    worker.Stop();
}

TEST(CThread, QueueDumpReadsOnlyTheDataThere) {
    RecordingThread idle;
    const uint32_t header[10] = {230, 1, 0x11, 0x22, 0x33, 6, 7, 8, 9, 10};
    idle.QMessage(140, header, 8);             // too short for the header words
    idle.QMessage(140, header, 40);            // ten words
    idle.QMessage(55, header, 6);              // one whole word
    idle.QMessage(140, nullptr, 0);            // no data at all
    EXPECT_EQ(idle.DumpMessageQueue(), 4);
    EXPECT_EQ(idle.GetQueueDepth(), 0u);
}

TEST(CThreadDeath, DestroyingARunningWorkerIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Bare : CThread {
        void OnMessage(int32_t, void*, int32_t, int32_t) override {}
        void OnQueueChanged() override {}
    };
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the log shows on stdout
            auto* worker = new Bare;
            worker->Start(kThreadModeWait, 0);
            delete worker;
        },
        testing::ExitedWithCode(100002 & 0xff), "Assertion failed");
}

TEST(CCritSecLock, IsReentrantAndExcludesOtherThreads) {
    CriticalSection cs;
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 10000; ++i) {
            CCritSecLock outer(cs);
            CCritSecLock inner(&cs);
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 20000);
    CCritSecLock none(static_cast<CriticalSection*>(nullptr));  // nothing to enter
}

TEST(SpinningCriticalSection, IsReentrantAndExcludesThreadsThatSpinAndThoseThatSleep) {
    SpinningCriticalSection cs;
    int counter = 0;
    // Long holds make the other thread give up spinning and sleep.
    auto work = [&](int hold) {
        for (int i = 0; i < 2000; ++i) {
            std::lock_guard<SpinningCriticalSection> outer(cs);
            std::lock_guard<SpinningCriticalSection> inner(cs);
            ++counter;
            if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::microseconds(hold));
        }
    };
    std::thread a(work, 0), b(work, 200), c(work, 0);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(counter, 6000);
    ASSERT_TRUE(cs.try_lock());
    std::thread other([&] { EXPECT_FALSE(cs.try_lock()); });
    other.join();
    cs.unlock();
}

void EndsAfterSignal(void* block) {
    auto* gate = static_cast<Gate*>(GetThreadStartArg(block));
    gate->Pass();
    EndThreadWithEvent(block);
}

TEST(ThreadWithEvent, EventIsSetWhenTheThreadEnds) {
    Gate gate;
    std::shared_ptr<Event> ended;
    ASSERT_TRUE(BeginThreadWithEvent(&EndsAfterSignal, 0, &gate, &ended));
    ASSERT_TRUE(ended);
    ASSERT_TRUE(gate.WaitEntered());
    EXPECT_FALSE(ended->Wait(20));
    gate.Open();
    EXPECT_TRUE(ended->Wait(10000));

    Gate other;
    other.Open();
    EXPECT_TRUE(BeginThreadWithEvent(&EndsAfterSignal, 0, &other, nullptr));  // no event asked for
    EXPECT_TRUE(other.WaitEntered());
    EXPECT_FALSE(BeginThreadWithEvent(nullptr, 0, nullptr, nullptr));
}

}  // namespace
