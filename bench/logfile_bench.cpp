// Trace lines into real log files through the write thread:
//   - lines per second from 8 threads, measured until the last line is on disk;
//   - latency of one trace call while the writer is busy with a backlog
//     (p50, p99, max): callers must not wait for the disk;
//   - memory held by the write queue while the disk is stalled (the writer
//     kept off the library lock).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchLogging.h"
#include "logging/OVL.h"
#include "logging/OVLConfig.h"
#include "logging/OVLInit.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLWriteThread.h"
#include "runtime_base/RegistryKey.h"

namespace {

using Clock = std::chrono::steady_clock;

bool StartLogging() {
    return bench::StartProcessLogging();
}

void WaitForEmptyQueue() {
    while (OVLWriteQueueLength() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The last record taken may still be being written: it holds the library lock.
    std::lock_guard<std::recursive_mutex> sync(OVLLibrary::Instance().Lock());
}

// Keeps the queue (and the benchmark's memory) bounded while loading it.
void Pace(size_t limit) {
    while (OVLWriteQueueLength() > limit) std::this_thread::yield();
}

long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_WriteQueueMemoryWithStalledDisk(benchmark::State& state) {
    if (!StartLogging()) {
        state.SkipWithError("logging did not start");
        return;
    }
    const int records = static_cast<int>(state.range(0));
    double perRecord = 0, queued = 0, resident = 0;
    for (auto _ : state) {
        WaitForEmptyQueue();
        long before = ResidentBytes();
        {
            // The writer blocks on the library lock as it would on a stalled disk.
            std::lock_guard<std::recursive_mutex> stall(OVLLibrary::Instance().Lock());
            for (int i = 0; i < records; ++i)
                OVLTraceMessage("(CPORT)\tline queued behind a stalled disk %d", i);
            queued = double(OVLWriteQueueLength());
            resident = double(ResidentBytes() - before);
        }
        perRecord = resident / std::max(queued, 1.0);
        WaitForEmptyQueue();
    }
    // The queue holds one 2088-byte record per line plus its slot; the
    // resident growth shows what the allocator really took (it runs first,
    // before other benchmarks leave freed memory behind).
    state.counters["queued_records"] = queued;
    state.counters["queue_MB"] = queued * (sizeof(OVLRecord) + sizeof(void*)) / (1024.0 * 1024.0);
    state.counters["rss_growth_MB"] = resident / (1024.0 * 1024.0);
    state.counters["rss_bytes_per_record"] = perRecord;
}
BENCHMARK(BM_WriteQueueMemoryWithStalledDisk)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_LogFileLinesPerSecond(benchmark::State& state) {
    if (!StartLogging()) {
        state.SkipWithError("logging did not start");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    constexpr int kPerThread = 100000;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t] {
                for (int i = 0; i < kPerThread; ++i) {
                    if ((i & 1023) == 0) Pace(200000);
                    OVLTraceMessage("(PortMgr)\tAllocatePort(): thread %d port [%03d] line %d.", t,
                                    i % 1000, i);
                }
            });
        }
        for (auto& w : workers) w.join();
        WaitForEmptyQueue();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["lines_per_second"] = benchmark::Counter(
        double(threads) * kPerThread * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LogFileLinesPerSecond)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_TraceCallLatencyWhileWriterBusy(benchmark::State& state) {
    if (!StartLogging()) {
        state.SkipWithError("logging did not start");
        return;
    }
    constexpr int kCalls = 200000;
    std::vector<double> ns;
    ns.reserve(kCalls);
    for (auto _ : state) {
        // Seven threads keep a backlog of about 50000 records in front of the writer.
        std::atomic<bool> stop{false};
        std::vector<std::thread> load;
        for (int t = 0; t < 7; ++t)
            load.emplace_back([&stop] {
                while (!stop.load()) {
                    Pace(50000);
                    OVLTraceMessage("(SIPDisp)\tbackground line to keep the writer busy %d", 1);
                }
            });
        while (OVLWriteQueueLength() < 20000) std::this_thread::yield();
        ns.clear();
        for (int i = 0; i < kCalls; ++i) {
            Clock::time_point t0 = Clock::now();
            OVLTraceMessage("(DDist)\tmeasured call %d", i);
            ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
        }
        stop = true;
        for (auto& th : load) th.join();
        WaitForEmptyQueue();
    }
    std::sort(ns.begin(), ns.end());
    state.counters["p50_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
    state.counters["max_ns"] = ns.back();
}
BENCHMARK(BM_TraceCallLatencyWhileWriterBusy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
