// Bucketed timer service: cost of scheduling (an append to one bucket,
// whatever the number pending) and of a check that steps over one bucket
// while many timers wait elsewhere on the wheel.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "runtime/qrttimer/Timer.h"
#include "runtime/qrttimer/TimerMaster.h"

namespace {

constexpr uint64_t kT0 = 134'176'176'000'000'000ULL;  // 2026-03-10 12:00 UTC
constexpr uint64_t kSecond = 10'000'000;

class Noop : public Timer {
public:
    void Execute() override { benchmark::DoNotOptimize(this); }
};

// Schedules one more timer with range(0) timers already pending.
void BM_ScheduleWithPending(benchmark::State& state) {
    TimerServiceStart(kT0, kT0, 1, 0);
    std::vector<std::unique_ptr<Noop>> pending(static_cast<size_t>(state.range(0)));
    uint64_t at = kT0 + kSecond;
    for (auto& t : pending) {
        t = std::make_unique<Noop>();
        t->ScheduleAt(at);
        at += 7 * kSecond;  // spread over the wheel
    }
    Noop probe;
    uint64_t when = kT0 + 3 * kSecond;
    for (auto _ : state) {
        probe.ScheduleAt(when);  // moves it: unlink and append
        when += 13 * kSecond;
    }
    pending.clear();
    TimerServiceStop();
}
BENCHMARK(BM_ScheduleWithPending)->Arg(0)->Arg(10'000)->Arg(100'000);

// A check every 10 ms of clock with range(0) timers pending an hour later:
// it looks at one or two buckets, not at the pending timers.
void BM_CheckWithPending(benchmark::State& state) {
    TimerServiceStart(kT0, kT0, 1, 0);
    std::vector<std::unique_ptr<Noop>> pending(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < pending.size(); ++i) {
        pending[i] = std::make_unique<Noop>();
        pending[i]->ScheduleAt(kT0 + 3600 * kSecond + i);
    }
    uint64_t now = kT0;
    for (auto _ : state) {
        now += 100'000;                              // 10 ms
        if (now >= kT0 + 3000 * kSecond) now = kT0;  // stay clear of the pending hour
        TimerServiceCheck(now);
    }
    pending.clear();
    TimerServiceStop();
}
BENCHMARK(BM_CheckWithPending)->Arg(0)->Arg(100'000);

// Runs range(0) timers due in one check, in time order.
void BM_ExpireBatch(benchmark::State& state) {
    TimerServiceStart(kT0, kT0, 1, 0);
    std::vector<Noop> timers(static_cast<size_t>(state.range(0)));
    uint64_t now = kT0;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < timers.size(); ++i) {
            timers[i].ScheduleAt(now + 1 + (i * 7919) % 60'000'000);  // within 6 s, out of order
        }
        now += 60'000'001;
        state.ResumeTiming();
        TimerServiceCheck(now);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    TimerServiceStop();
}
BENCHMARK(BM_ExpireBatch)->Arg(1'000)->Arg(50'000);

}  // namespace
