// The per-packet cost of a call's receive path in steady state: a pooled
// packet is parsed, queued in the jitter buffer and played to the consumer.
// Reception should allocate nothing once the pool is warm; "allocs/packet"
// counts the heap allocations made while measuring.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench/BenchLogging.h"
#include "telephony/cpa/CRTPJitterBuffer.h"
#include "telephony/cpa/CRTPPacketMgr.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}

// Every plain and array form, so that each allocation pairs with its free.
// GCC takes the malloc/free pairs inside replaced operators for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept {
    return operator new(n, t);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace {

struct Sink : IRTPPacketConsumer {
    void ReceivePacket(const CRTPPacket& p) override { bytes += p.PayloadLength(); }
    uint64_t bytes = 0;
};

// A 20 ms PCMU datagram written into a pool buffer.
void Fill(CRTPPacket& p, uint16_t seq, uint32_t ts) {
    uint8_t* b = p.Buffer();
    b[0] = 0x80;
    b[1] = 0;
    b[2] = static_cast<uint8_t>(seq >> 8);
    b[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    for (int i = 8; i < 12; ++i) b[i] = 0x42;
    for (int i = 12; i < 172; ++i) b[i] = 0xFF;
}

// Packets arrive two at a time in swapped order (light jitter) and one play
// step follows each.
void BM_ReceiveAndPlay(benchmark::State& state) {
    bench::StartProcessLogging();
    CRTPPacketMgr pool;
    pool.Initialize();
    Sink sink;
    CRTPJitterBuffer jb(&pool);
    jb.Initialize(&sink, false);
    uint16_t seq = 0;
    auto feed = [&] {
        for (int k : {1, 0}) {
            std::unique_ptr<CRTPPacket> p = pool.GetPacket();
            const uint16_t s = static_cast<uint16_t>(seq + k);
            Fill(*p, s, s * 160u);
            p->InitializeRTPFields(172);
            jb.InsertJitterBufferPacket(std::move(p));
        }
        seq = static_cast<uint16_t>(seq + 2);
        jb.PlayStep();
        jb.PlayStep();
    };
    for (int i = 0; i < 200; ++i) feed();  // warm the pool, wrap no sequence yet
    const uint64_t before = g_allocs.load();
    for (auto _ : state) feed();
    const uint64_t allocs = g_allocs.load() - before;
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["allocs/packet"] =
        benchmark::Counter(static_cast<double>(allocs) / (2.0 * state.iterations()));
    benchmark::DoNotOptimize(sink.bytes);
    jb.Shutdown();
}
BENCHMARK(BM_ReceiveAndPlay);

}  // namespace
