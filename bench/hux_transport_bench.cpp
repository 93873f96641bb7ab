// Transport machinery: timer heap operations, event reuse, and a packet's
// trip through the completion pool over loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "hux/CIOPortThreadPool.h"
#include "hux/HuxEventPool.h"
#include "hux/HuxTimerManager.h"
#include "hux/TcpWorkLoad.h"

namespace {

using namespace hux;

// Schedule and cancel one entry in a heap that already holds `n` entries
// (three per connection).
void BM_TimerScheduleCancel(benchmark::State& state) {
    uint64_t now = 1;
    HuxTimerManager<HuxTimer> m([](const HuxTimer&) {}, [&] { return now; });
    std::vector<HuxTimer> entries(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].m_handle = static_cast<uint32_t>(i);
        entries[i].m_id = 1 + i % 3;
        m.Schedule(&entries[i], static_cast<uint32_t>(1 + i % 60));
    }
    HuxTimer t;
    t.m_handle = 999999;
    t.m_id = 1;
    for (auto _ : state) {
        m.Schedule(&t, 30);
        m.Cancel(&t);
    }
}
BENCHMARK(BM_TimerScheduleCancel)->Arg(30)->Arg(1500);

void BM_EventPoolGetPut(benchmark::State& state) {
    HuxEventPool pool;
    for (auto _ : state) {
        auto e = pool.Get();
        e->Reset();
        pool.Put(std::move(e));
    }
}
BENCHMARK(BM_EventPoolGetPut);

// A 4-byte header and payload sent with a gathered write, read back whole
// on the other end, both through the pool.
void BM_PoolRoundTrip(benchmark::State& state) {
    CIOPortThreadPool pool;
    pool.Start(nullptr, 2, 0);
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int s = accept(l, nullptr, nullptr);
    close(l);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<HuxIoHandle> ci, si;
    pool.Attach(c, 1, &ci);
    pool.Attach(s, 2, &si);

    const uint32_t payload = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> body(payload, 0x5A), in(payload + 4);
    uint8_t head[4] = {static_cast<uint8_t>(payload), static_cast<uint8_t>(payload >> 8), 7, 1};
    for (auto _ : state) {
        if (HuxSendPair(ci.get(), head, 4, body.data(), payload) != 0 ||
            HuxReadExact(si.get(), in.data(), payload + 4) != 0) {
            state.SkipWithError("loopback I/O failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (payload + 4));
    ci.reset();
    si.reset();
    pool.Stop();
    close(c);
    close(s);
}
BENCHMARK(BM_PoolRoundTrip)->Arg(64)->Arg(4096);

}  // namespace
