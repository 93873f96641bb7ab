// Worker threads and one-shot timers: hand-off throughput and latency
// between workers, the cost of idle workers, and timer set/kill/expiry with
// many timers pending.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "runtime/CThread.h"
#include "runtime/CThreadTimer.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Counts what it receives and wakes a waiter at a target count.
class Counter : public CThread {
public:
    Counter() : CThread("BenchCounter", false) {}
    ~Counter() override { Stop(); }
    void OnMessage(int32_t id, void*, int32_t, int32_t) override {
        // Tick messages are skipped so only messages queued by a benchmark count toward the
        // target.
        if (id == kThreadMsgTick) return;
        // fetch_add returns the old count, so n is this message's ordinal: the 100000th message
        // sees 100000.
        uint64_t n = m_count.fetch_add(1, std::memory_order_relaxed) + 1;
        // Only the message that lands exactly on the target notifies; WaitFor's predicate covers a
        // count that is already past.
        if (n == m_target.load(std::memory_order_relaxed)) {
            // Taking the mutex before notifying stops the wake from falling between WaitFor's
            // predicate check and its sleep, since m_count changes outside the lock.
            std::lock_guard<std::mutex> lk(m_mutex);
            m_cv.notify_all();
        }
    }
    void OnQueueChanged() override {}
    // The target is cumulative, never reset: the second 100000-message batch expects 200000.
    void Expect(uint64_t total) { m_target = total; }
    void WaitFor(uint64_t total) {
        std::unique_lock<std::mutex> lk(m_mutex);
        m_cv.wait(lk, [&] { return m_count.load() >= total; });
    }

private:
    std::atomic<uint64_t> m_count{0};
    std::atomic<uint64_t> m_target{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// Passes every message it handles on to the next worker with the same id and parameters, giving 8
// as the data size.
class Forwarder : public CThread {
public:
    explicit Forwarder(CThread* next) : CThread("BenchForwarder", false), m_next(next) {}
    ~Forwarder() override { Stop(); }
    void OnMessage(int32_t id, void* data, int32_t p1, int32_t p2) override {
        m_next->QMessage(id, data, 8, "BenchForwarder", p1, p2);
    }
    void OnQueueChanged() override {}

private:
    CThread* m_next;
};

// Messages with 8 bytes of data from the benchmark thread to worker A, whose
// handler hands each on to worker B: two queues, each carrying every message.
void BM_HandOffThroughput(benchmark::State& state) {
    Counter sink;
    Forwarder forwarder(&sink);
    sink.Start(kThreadModeWait, 0);
    forwarder.Start(kThreadModeWait, 0);
    // total runs across iterations to match Counter's cumulative count; after three iterations of
    // 100000 it waits for 300000.
    const int batch = static_cast<int>(state.range(0));
    uint64_t total = 0;
    for (auto _ : state) {
        total += batch;
        sink.Expect(total);
        for (int i = 0; i < batch; ++i) {
            uint64_t payload = i;
            forwarder.QMessage(100, &payload, 8, "Bench", i, 0);
        }
        sink.WaitFor(total);
    }
    // Each message counts once, though it crosses both queues.
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.SetLabel("items/s = messages through both queues");
}
BENCHMARK(BM_HandOffThroughput)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Messages with 8 bytes of data from the benchmark thread into one worker's
// queue.
void BM_QueueThroughput(benchmark::State& state) {
    Counter sink;
    sink.Start(kThreadModeWait, 0);
    const int batch = static_cast<int>(state.range(0));
    uint64_t total = 0;
    for (auto _ : state) {
        total += batch;
        sink.Expect(total);
        for (int i = 0; i < batch; ++i) {
            uint64_t payload = i;
            sink.QMessage(100, &payload, 8, "Bench", i, 0);
        }
        sink.WaitFor(total);
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_QueueThroughput)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ping-pong between two workers; each message carries its send time and the
// receiver records the one-way hand-off latency.
class Bouncer : public CThread {
public:
    Bouncer(const char* name, std::vector<int64_t>* latencies)
        : CThread(name, false), m_latencies(latencies) {}
    // Stop only when still running: BM_HandOffLatency stops both Bouncers before they leave scope.
    ~Bouncer() override {
        if (IsRunning()) Stop();
    }
    // Must be called before Start; the Bouncer that receives the final round calls done.
    void Connect(Bouncer* peer, int rounds, std::function<void()> done) {
        m_peer = peer;
        m_rounds = rounds;
        m_done = std::move(done);
    }
    void OnMessage(int32_t id, void* data, int32_t round, int32_t) override {
        if (id != 1) return;
        int64_t sent;
        // The data holds the sender's steady-clock count; memcpy reads it without assuming the
        // buffer's alignment.
        std::memcpy(&sent, data, 8);
        // This reading is both the receive time of this hop and the send time of the next, so
        // handler time lands in the next sample.
        int64_t now = SteadyClock::now().time_since_epoch().count();
        if (m_latencies != nullptr) m_latencies->push_back(now - sent);
        // Rounds 0 to m_rounds are each received once: with 20000, B gets the even rounds
        // including 20000 and calls done, A gets the 10000 odd ones.
        if (round >= m_rounds) {
            m_done();
            return;
        }
        m_peer->QMessage(1, &now, 8, GetName(), round + 1, 0);
    }
    void OnQueueChanged() override {}

private:
    std::vector<int64_t>* m_latencies;
    Bouncer* m_peer = nullptr;
    int m_rounds = 0;
    std::function<void()> m_done;
};

void BM_HandOffLatency(benchmark::State& state) {
    const int rounds = 20000;
    std::vector<int64_t> aSide, bSide;
    aSide.reserve(rounds);
    bSide.reserve(rounds);
    for (auto _ : state) {
        // Cleared each iteration, so the percentiles below come from the last iteration only.
        aSide.clear();
        bSide.clear();
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        auto done = [&] {
            std::lock_guard<std::mutex> lk(m);
            finished = true;
            cv.notify_all();
        };
        Bouncer a("BenchA", &aSide), b("BenchB", &bSide);
        a.Connect(&b, rounds, done);
        b.Connect(&a, rounds, done);
        a.Start(kThreadModeWait, 0);
        b.Start(kThreadModeWait, 0);
        int64_t now = SteadyClock::now().time_since_epoch().count();
        b.QMessage(1, &now, 8, "Bench", 0, 0);
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return finished; });
        lk.unlock();
        a.Stop();
        b.Stop();
    }
    // One iteration gives 20001 samples: 10001 from B and 10000 from A.
    std::vector<int64_t> all(aSide);
    all.insert(all.end(), bSide.begin(), bSide.end());
    std::sort(all.begin(), all.end());
    // Index is p times (n-1), truncated: with 20001 samples p99 is element 19800. Dividing by 1000
    // gives microseconds when the steady clock ticks in nanoseconds.
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))] / 1000.0; };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = all.empty() ? 0.0 : all.back() / 1000.0;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rounds);
}
BENCHMARK(BM_HandOffLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// User plus system time of the whole process, all threads included, the benchmark thread too.
double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// 30 idle workers (half waiting for messages, half ticking once a second,
// all registered with the thread monitor, which pings them twice a second).
class IdleWorker : public CThread {
public:
    IdleWorker() : CThread("BenchIdle", true) {}
    ~IdleWorker() override { Stop(); }
    void OnMessage(int32_t, void*, int32_t, int32_t) override {}
    void OnQueueChanged() override {}
};

void BM_IdleWorkersCpu(benchmark::State& state) {
    std::vector<std::unique_ptr<IdleWorker>> workers;
    for (int i = 0; i < 30; ++i) {
        workers.push_back(std::make_unique<IdleWorker>());
        // Even indices wait for messages; odd ones tick at the interval of 1000 given here.
        workers.back()->Start(i % 2 == 0 ? kThreadModeWait : kThreadModeTick, 1000);
    }
    // Creating the instance here puts its thread's cost in the measurement.
    CThreadTimer::GetInstance();  // the timer thread exists in every process
    std::this_thread::sleep_for(std::chrono::seconds(1));  // let start-up settle
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        double c0 = CpuSeconds();
        auto t0 = SteadyClock::now();
        std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
        cpu += CpuSeconds() - c0;
        wall += std::chrono::duration<double>(SteadyClock::now() - t0).count();
    }
    // Example: 0.05 s of CPU over 5 s of wall time is 1 percent of one core.
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
    workers.clear();
}
BENCHMARK(BM_IdleWorkersCpu)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Owner of the benchmark timers; records the expiries it is given once started.
class Sink : public CThread {
public:
    Sink() : CThread("BenchTimerOwner", false) {}
    ~Sink() override {
        if (IsRunning()) Stop();
    }
    // p1 carries the timer id; the lock is needed because WaitFor reads m_ids from the benchmark
    // thread.
    void OnMessage(int32_t id, void*, int32_t timerId, int32_t) override {
        if (id != kThreadMsgTimer) return;
        std::lock_guard<std::mutex> lk(m_mutex);
        m_ids.push_back(static_cast<uint32_t>(timerId));
        m_cv.notify_all();
    }
    void OnQueueChanged() override {}
    std::vector<uint32_t> WaitFor(size_t n) {
        std::unique_lock<std::mutex> lk(m_mutex);
        m_cv.wait(lk, [&] { return m_ids.size() >= n; });
        // Returns a copy made under the lock.
        return m_ids;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<uint32_t> m_ids;
};

// Set and kill one timer while n others are pending.
void BM_TimerSetKill(benchmark::State& state) {
    // Due times rest on the manual clock, which this benchmark never advances, and no expiry check
    // runs, so no timer fires.
    ManualClock clock(1000);
    ScopedClockOverride use(clock);
    Sink owner;
    CThreadTimer timers;
    const int pending = static_cast<int>(state.range(0));
    // Intervals cycle through 60000 to 64999, so above 5000 pending several timers share a due
    // time; all are later than the 30000 timer set below.
    for (int i = 0; i < pending; ++i) timers.SetTimer(&owner, 60000 + static_cast<uint32_t>(i % 5000), i);
    for (auto _ : state) {
        uint32_t id = timers.SetTimer(&owner, 30000, 0);
        benchmark::DoNotOptimize(timers.KillTimer(id));
    }
    state.SetComplexityN(pending);
}
// Pending counts 1024, 4096, 16384, 65536 and 262144.
BENCHMARK(BM_TimerSetKill)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity(benchmark::oLogN);

// One check that finds 50,000 due timers; checks they were queued in the
// order they were set.
void BM_TimerExpiry50k(benchmark::State& state) {
    ManualClock clock(1000);
    ScopedClockOverride use(clock);
    const int count = 50000;
    for (auto _ : state) {
        state.PauseTiming();
        auto owner = std::make_unique<Sink>();
        CThreadTimer timers;
        std::vector<uint32_t> ids;
        ids.reserve(count);
        // Decreasing intervals: due order is the reverse of set order.
        for (int i = 0; i < count; ++i) ids.push_back(timers.SetTimer(owner.get(), 50000 - i, i));
        // Advancing 50000 makes every timer due: i = 0 falls due exactly now, i = 49999 at 1 ms.
        clock.AdvanceMs(50000);
        state.ResumeTiming();
        timers.CheckExpiries();
        state.PauseTiming();
        // The owner is not yet started, so every queued expiry is still in its queue and its depth
        // must be 50000.
        if (owner->GetQueueDepth() != static_cast<uint32_t>(count) || timers.GetPendingCount() != 0) {
            state.SkipWithError("not every timer fired in one check");
        }
        // Starting only now drains the queue into m_ids in queue order.
        owner->Start(kThreadModeWait, 0);
        // The due order is the reverse of ids, so this passes only if expiries found in one check
        // are queued in set order.
        if (owner->WaitFor(ids.size()) != ids) state.SkipWithError("expiries not in the order set");
        // Destroying the owner here stops its thread while timing is paused.
        owner.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_TimerExpiry50k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
