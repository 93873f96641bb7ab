// The configuration store: a cached value read (target: under 100 us) and a
// change made by another process noticed by a waiter (target: within 1 s).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "platform/Registry.h"
#include "runtime_base/RegistryKey.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct TempStore {
    std::string dir, db;
    TempStore() {
        char tmpl[] = "/tmp/pyxbenchXXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        db = dir + "/registry.db";
        setenv("PYX_REGISTRY", db.c_str(), 1);
    }
    ~TempStore() { std::filesystem::remove_all(dir); }
};

constexpr const char* kKey = "SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer";

void BM_CachedValueRead(benchmark::State& state) {
    TempStore store;
    RegistryKey key;
    if (!key.Create(kKey, reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE) || !key.SetDWORD("MRPort", 40000u)) {
        state.SkipWithError("store not usable");
        return;
    }
    for (int i = 0; i < 50; ++i) key.SetDWORD(("Filler" + std::to_string(i)).c_str(), uint32_t(i));
    uint32_t v = 0;
    auto start = Clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        key.GetDWORD("MRPort", v);
        benchmark::DoNotOptimize(v);
        ++n;
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / double(n ? n : 1);
    state.counters["us_per_read"] = us;
#ifdef NDEBUG  // the target holds for optimised builds, not sanitizer trees
    // The framework's first probes run a handful of reads, where one
    // preemption decides the mean; only a run of many reads is held to it.
    if (n >= 1000 && us >= 100.0) state.SkipWithError("a cached read took 100 us or more");
#endif
}
BENCHMARK(BM_CachedValueRead);

// Each iteration: the sqlite3 shell (another process) changes a value; the
// time until our waiter wakes, shell start-up included, is the iteration time.
void BM_OtherProcessChangeNoticed(benchmark::State& state) {
    TempStore store;
    RegistryKey key;
    if (!key.Create(kKey, reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE) || !key.SetDWORD("MRPort", 1u)) {
        state.SkipWithError("store not usable");
        return;
    }
    const std::string sql = std::string("UPDATE vals SET data = randomblob(4) WHERE name = 'MRPort' AND key = "
                                        "(SELECT id FROM keys WHERE path = '") +
                            kKey + "');";
    double worst = 0;
    for (auto _ : state) {
        reg::RegChangeWatch watch(key.GetKey(), false, reg::REG_NOTIFY_CHANGE_LAST_SET);
        auto woke = std::async(std::launch::async, [&] { return watch.Wait(nullptr, 5000); });
        auto start = Clock::now();
        const char* argv[] = {"sqlite3", "-cmd", ".timeout 5000", store.db.c_str(), sql.c_str(), nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "sqlite3", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("sqlite3 shell not available");
            woke.wait();
            return;
        }
        reg::LSTATUS st = woke.get();
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        int status;
        waitpid(pid, &status, 0);
        if (st != reg::ERROR_SUCCESS) {
            state.SkipWithError("change not noticed");
            return;
        }
        state.SetIterationTime(secs);
        if (secs > worst) worst = secs;
    }
    state.counters["worst_ms"] = worst * 1000;
    if (worst >= 1.0) state.SkipWithError("a change took 1 s or more to be noticed");
}
BENCHMARK(BM_OtherProcessChangeNoticed)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
