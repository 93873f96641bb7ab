// The transport interface over loopback beside a plain TCP socket carrying
// the same packets: round trip and one-way throughput for 100-byte and 4 KB
// packets, and the segments a send costs with and without a piggy-backed
// round-trip probe.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "hux/Hux.h"
#include "hux/HuxConnTable.h"
#include "hux/HuxPacket.h"
#include "hux/HuxProbe.h"

namespace {

using namespace hux;

// The function-local static runs its lambda once per process. It points the runtime and registry
// variables at a new temporary directory before HUXInitialize. If mkdtemp fails, the variables are
// left alone and initialisation is still tried. The result is only held, never checked.
void EnsureInitialized() {
    static const bool once = [] {
        char dir[] = "/tmp/hux-bench-XXXXXX";
        if (mkdtemp(dir) != nullptr) {
            setenv("PYX_RUNTIME_DIR", dir, 1);
            setenv("PYX_REGISTRY", (std::string(dir) + "/registry.db").c_str(), 1);
        }
        return HUXInitialize(nullptr, 0, 0, 0) == 0;
    }();
    (void)once;
}

// Port 0 lets the kernel choose a free port at bind time.
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A listening handle on an ephemeral loopback port, the client connection made to it, and the
// server handle that accepted it.
struct HuxPair {
    HUXHANDLE client = HUX_NO_HANDLE;
    HUXHANDLE server = HUX_NO_HANDLE;
    HUXHANDLE listen = HUX_NO_HANDLE;
    HuxPair() {
        EnsureInitialized();
        sockaddr_in a = Loopback(0);
        HUXListen(&a, &listen, HUX_OPTION_TCP_ONLY, nullptr);
        uint16_t port = 0;
        {
            // The lock is scoped, so the listen block is released before accept and connect run.
            HuxBlockLock b = HuxFindBlock(static_cast<uint32_t>(listen));
            port = ntohs(b->m_localAddr.sin_port);
        }
        // Accept runs on another thread so that it and HUXConnect can proceed at once.
        // accepted.get() then waits for the server handle.
        auto accepted = std::async(std::launch::async, [this] {
            HUXHANDLE h = HUX_NO_HANDLE;
            HUXAccept(listen, nullptr, nullptr, &h);
            return h;
        });
        sockaddr_in remote = Loopback(port);
        HUXConnect(nullptr, &remote, -1, nullptr, 10000, &client, HUX_OPTION_TCP_ONLY, nullptr);
        server = accepted.get();
    }
    ~HuxPair() {
        HUXClose(client);
        HUXClose(server);
        HUXClose(listen);
    }
};

// The same three-step setup on raw sockets. Both ends set TCP_NODELAY, so small packets are not
// held back by Nagle's algorithm.
struct PlainPair {
    int client = -1;
    int server = -1;
    PlainPair() {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        socklen_t len = sizeof a;
        bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(l, 1);
        // getsockname writes the kernel-chosen port back into a, which connect then reuses.
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The connection completes in the listen backlog, so one thread can connect first and
        // accept afterwards.
        server = accept(l, nullptr, nullptr);
        close(l);
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~PlainPair() {
        close(client);
        close(server);
    }
};

// Loops because recv may return fewer bytes than asked. It returns false on an error or when the
// peer closes (0).
bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The plain socket's packet: header read, then payload, as a careful
// hand-written reader would.
bool PlainReceive(int fd, uint8_t* buf) {
    if (!ReadAll(fd, buf, 4)) return false;
    // The length is the little-endian 16-bit value in bytes 0 and 1. Bytes 0x64 0x00 give 100. A
    // zero length skips the payload read.
    size_t len = buf[0] | buf[1] << 8;
    return len == 0 || ReadAll(fd, buf + 4, len);
}

bool PlainSend(int fd, const uint8_t* p) {
    // The total is the payload length plus the 4-byte header, so a 4096-byte payload goes out as
    // 4100 bytes in one send. A short send counts as failure. MSG_NOSIGNAL keeps a closed peer
    // from raising SIGPIPE.
    size_t n = (p[0] | p[1] << 8) + 4u;
    return send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// The payload is filled with 0x42, and EncodeHeader writes the first 4 bytes with the payload
// length. PlainSend and PlainReceive read that length back from bytes 0 and 1.
std::vector<uint8_t> MakePacket(size_t payload) {
    std::vector<uint8_t> p(payload + 4, 0x42);
    EncodeHeader({static_cast<uint16_t>(payload), 1, 0}, p.data());
    return p;
}

void BM_HuxRoundTrip(benchmark::State& state) {
    HuxPair pair;
    auto packet = MakePacket(static_cast<size_t>(state.range(0)));
    // Echoes each packet back until a receive or send returns nonzero.
    std::thread echo([&] {
        // 70000 bytes is more than the largest 16-bit length plus header (65535 + 4).
        std::vector<uint8_t> buf(70000);
        while (HUXReceive(pair.server, buf.data(), static_cast<uint32_t>(buf.size())) == 0 &&
               HUXSend(pair.server, buf.data()) == 0) {
        }
    });
    std::vector<uint8_t> buf(70000);
    for (auto _ : state) {
        HUXSend(pair.client, packet.data());
        HUXReceive(pair.client, buf.data(), static_cast<uint32_t>(buf.size()));
    }
    // The server handle is closed before join, so the echo loop's next call fails and the thread
    // ends.
    HUXClose(pair.server);
    echo.join();
    // Both directions are counted. A 100-byte payload gives 104 × 2 = 208 bytes per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size() * 2));
}
BENCHMARK(BM_HuxRoundTrip)->Arg(100)->Arg(4096)->UseRealTime();

void BM_PlainRoundTrip(benchmark::State& state) {
    PlainPair pair;
    auto packet = MakePacket(static_cast<size_t>(state.range(0)));
    std::thread echo([&] {
        std::vector<uint8_t> buf(70000);
        while (PlainReceive(pair.server, buf.data()) && PlainSend(pair.server, buf.data())) {
        }
    });
    std::vector<uint8_t> buf(70000);
    for (auto _ : state) {
        PlainSend(pair.client, packet.data());
        PlainReceive(pair.client, buf.data());
    }
    // shutdown rather than close, so the descriptor stays valid while the echo thread sits in
    // recv. recv then returns 0 and ReadAll fails.
    shutdown(pair.server, SHUT_RDWR);
    echo.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size() * 2));
}
BENCHMARK(BM_PlainRoundTrip)->Arg(100)->Arg(4096)->UseRealTime();

// One-way: the sender streams, a reader thread takes every packet; the
// timing ends when the last one has been read.
void BM_HuxThroughput(benchmark::State& state) {
    HuxPair pair;
    auto packet = MakePacket(static_cast<size_t>(state.range(0)));
    std::atomic<int64_t> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> buf(70000);
        // The release increment pairs with the acquire load in the sender's wait, so a counted
        // packet is fully received when it is seen.
        while (HUXReceive(pair.server, buf.data(), static_cast<uint32_t>(buf.size())) == 0)
            received.fetch_add(1, std::memory_order_release);
    });
    int64_t sent = 0;
    for (auto _ : state) {
        HUXSend(pair.client, packet.data());
        ++sent;
    }
    while (received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    HUXClose(pair.server);
    reader.join();
    // Only one direction is counted: sent × packet size.
    state.SetBytesProcessed(sent * static_cast<int64_t>(packet.size()));
}
BENCHMARK(BM_HuxThroughput)->Arg(100)->Arg(4096)->UseRealTime();

void BM_PlainThroughput(benchmark::State& state) {
    PlainPair pair;
    auto packet = MakePacket(static_cast<size_t>(state.range(0)));
    std::atomic<int64_t> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> buf(70000);
        while (PlainReceive(pair.server, buf.data()))
            received.fetch_add(1, std::memory_order_release);
    });
    int64_t sent = 0;
    for (auto _ : state) {
        PlainSend(pair.client, packet.data());
        ++sent;
    }
    while (received.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    // shutdown ends the reader's recv with 0 while the descriptor is still open.
    shutdown(pair.server, SHUT_RDWR);
    reader.join();
    state.SetBytesProcessed(sent * static_cast<int64_t>(packet.size()));
}
BENCHMARK(BM_PlainThroughput)->Arg(100)->Arg(4096)->UseRealTime();

// tcpi_segs_out of the kernel's TCP_INFO record (offset 136), which the C
// library's copy of the record does not name.
uint64_t SegmentsOut(int fd) {
    uint8_t info[256] = {};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) != 0 || len < 140) return 0;
    uint32_t segs = 0;
    std::memcpy(&segs, info + 136, sizeof segs);
    return segs;
}

// Round trips on a version-1 link; with range(0) = 1 every send owes the
// peer an echo, so a probe rides in front of each packet. The counter shows
// the client's TCP segments per send: the same with and without the probe.
void BM_HuxSendSegments(benchmark::State& state) {
    HuxPair pair;
    // Arg(0) runs without the probe and Arg(1) runs with it.
    const bool withProbe = state.range(0) != 0;
    auto packet = MakePacket(100);
    std::thread echo([&] {
        std::vector<uint8_t> buf(70000);
        while (HUXReceive(pair.server, buf.data(), static_cast<uint32_t>(buf.size())) == 0 &&
               HUXSend(pair.server, buf.data()) == 0) {
        }
    });
    int fd = -1;
    {
        // The client's socket descriptor is read under the block lock, which is released at the
        // end of the scope.
        HuxBlockLock b = HuxFindBlock(static_cast<uint32_t>(pair.client));
        fd = b->m_tcpSocket;
    }
    std::vector<uint8_t> buf(70000);
    // Handed to HuxProcessProbe under the client's block lock before each send, when the probe is
    // enabled.
    HuxRttProbe owed;
    owed.flags = HUX_PROBE_TIMESTAMP;
    // Taken after setup, so connection segments are not counted.
    const uint64_t before = SegmentsOut(fd);
    for (auto _ : state) {
        if (withProbe) {
            HuxBlockLock b = HuxFindBlock(static_cast<uint32_t>(pair.client));
            HuxProcessProbe(b.get(), owed);
        }
        HUXSend(pair.client, packet.data());
        HUXReceive(pair.client, buf.data(), static_cast<uint32_t>(buf.size()));
    }
    // Divided by the iteration count below. For example, 20000 segments over 10000 sends gives
    // 2.0.
    const uint64_t segments = SegmentsOut(fd) - before;
    HUX_STATS st;
    // Read while the client is still open. ullBytesSent is averaged per iteration, so the Arg(0)
    // and Arg(1) runs can be compared.
    HUXGetStatistics(pair.client, &st);
    HUXClose(pair.server);
    echo.join();
    state.counters["segments_per_send"] =
        static_cast<double>(segments) / static_cast<double>(state.iterations());
    state.counters["bytes_per_send"] =
        static_cast<double>(st.ullBytesSent) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HuxSendSegments)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
