// The port manager at full size: 4000 ports, 200 skill groups, 100 dials a
// second with a fake telephony. One dispatch tick (a second of work: the
// dials, the releases of ended calls, the counts and the port statistics'
// tick) and the cost of one allocation, in time and in heap blocks taken on
// the dispatch thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/model/CPortGroupStats.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "platform/Clock.h"
#include "platform/Sanitizers.h"
#include "runtime/CThreadTimer.h"
#include "telephony/TelephonyAdapter.h"

// Heap blocks taken by the calling thread (operator new comes here too);
// the statistics feed's own thread is not counted: only what the dispatch
// thread pays.
namespace {
thread_local uint64_t t_heapBlocks = 0;
}
// A sanitizer build keeps its own allocator: nothing is counted there.
#if defined(PYX_JEMALLOC)
#include <jemalloc/jemalloc.h>
// The program allocates through jemalloc, whose free takes back every block:
// the counting front hands each allocation to jemalloc too, not to glibc.
extern "C" void* malloc(size_t n) {
    ++t_heapBlocks;
    return mallocx(n != 0 ? n : 1, 0);
}
extern "C" void* calloc(size_t n, size_t size) {
    ++t_heapBlocks;
    size_t bytes;
    if (__builtin_mul_overflow(n, size, &bytes)) return nullptr;
    return mallocx(bytes != 0 ? bytes : 1, MALLOCX_ZERO);
}
extern "C" void* realloc(void* p, size_t n) {
    ++t_heapBlocks;
    if (p == nullptr) return mallocx(n != 0 ? n : 1, 0);
    if (n == 0) {
        dallocx(p, 0);
        return nullptr;
    }
    return rallocx(p, n, 0);
}
#elif !defined(PYX_ASAN)
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* malloc(size_t n) {
    ++t_heapBlocks;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    ++t_heapBlocks;
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
    ++t_heapBlocks;
    return __libc_realloc(p, n);
}
#endif

namespace {

constexpr int kPorts = 4000;
constexpr int kGroups = 200;
constexpr int kDialsPerSecond = 100;
constexpr int kCallSeconds = 30;

struct FakeTelephony : CTelephonyAdapter {
    bool Hangup(const char*, int32_t) override { return true; }
};

struct QuietEnv : IPortStatsEnvironment {
    int32_t GetDialerState() override { return 4; }
    bool IsCMConfigured() override { return true; }
    bool Send(const uint8_t*, size_t) override { return true; }
};

struct Rig {
    ManualClock clock{1000, FileTimeFromUnix(1709816709)};
    ScopedClockOverride use{clock};
    CThreadTimer timer{1};
    CPortGroupStats stats;
    QuietEnv env;
    FakeTelephony telephony;
    CStatisticFeed feed{[](const uint8_t*, size_t) { return true; }};
    std::unique_ptr<CPortManager> manager;
    std::vector<std::unique_ptr<CSkillGroup>> groups;
    std::deque<std::pair<int64_t, CPort*>> calls;  // release second, port
    int64_t second = 0;
    int next = 0;

    Rig() {
        feed.Start(kThreadModeWait, 0);
        manager = std::make_unique<CPortManager>(&feed, &telephony, &timer, &stats);
        stats.SetPortManager(manager.get());
        stats.SetEnvironment(&env);
        std::vector<PortMapEntry> map;
        for (int p = 1; p <= kPorts; ++p) map.push_back({p, std::string("S").append(std::to_string(p))});
        manager->Init(map);
        manager->SetThrottleTime(2, 2);
        manager->SetPortThrottle(kDialsPerSecond);
        for (int g = 1; g <= kGroups; ++g) groups.push_back(std::make_unique<CSkillGroup>(g));
    }
    ~Rig() { feed.Stop(); }

    CPort* Dial() {
        CSkillGroup* g = groups[static_cast<size_t>(next++ % kGroups)].get();
        CPort* p = manager->AllocatePort(PortOwner::DIALER_PREDICTIVE, g, PortState::DIAL_CUSTOMER);
        if (p != nullptr) {
            p->m_bCallActive = 1;
            manager->RemovePendingDial(p->m_PortID);  // the SIP side took it up
            calls.emplace_back(second + kCallSeconds, p);
        }
        return p;
    }

    // One second of the dispatch thread.
    void Tick() {
        while (!calls.empty() && calls.front().first <= second) {
            manager->ReleasePort(calls.front().second, false);
            calls.pop_front();
        }
        for (int i = 0; i < kDialsPerSecond; ++i) Dial();
        manager->CountFreePorts();
        manager->CountDialingPorts();
        stats.OnMessage(9996, nullptr, 0, 0);
        clock.AdvanceMs(1000);
        ++second;
    }
};

void BM_DispatchTick(benchmark::State& state) {
    Rig rig;
    for (int i = 0; i < kCallSeconds + 5; ++i) rig.Tick();  // steady state: ~3000 busy
    std::vector<double> ms;
    ms.reserve(state.max_iterations);
    const uint64_t blocks = t_heapBlocks;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        rig.Tick();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    state.counters["heap_blocks_per_tick"] =
        static_cast<double>(t_heapBlocks - blocks) / static_cast<double>(ms.size());
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["busy_ports"] = static_cast<double>(rig.calls.size());
}
BENCHMARK(BM_DispatchTick)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_AllocatePerDial(benchmark::State& state) {
    Rig rig;
    for (int i = 0; i < kCallSeconds + 5; ++i) rig.Tick();
    uint64_t blocks = 0;
    for (auto _ : state) {
        const uint64_t before = t_heapBlocks;
        CPort* p = rig.Dial();
        blocks += t_heapBlocks - before;
        state.PauseTiming();
        if (p != nullptr) {
            rig.calls.pop_back();
            rig.manager->ReleasePort(p, false);
        }
        state.ResumeTiming();
    }
    state.counters["heap_blocks_per_dial"] =
        static_cast<double>(blocks) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AllocatePerDial)->Unit(benchmark::kMicrosecond);

}  // namespace
