// Same-machine link against a plain loopback TCP connection: throughput of a
// one-way stream and the round trip of one packet (two wake-ups), for
// 100-byte and 4 KB payloads.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "hux/HuxStatus.h"
#include "hux/QuxConnection.h"
#include "hux/QuxListener.h"

using namespace hux;

namespace {

// The 4-byte header holds the payload length in its low two bytes, little-endian, so 4096 gives
// p[0] = 0x00 and p[1] = 0x10. The payload is filled with 0xA5, and the packet is payload + 4
// bytes long.
std::vector<uint8_t> Packet(uint32_t payload) {
    std::vector<uint8_t> p(payload + 4, 0xA5);
    p[0] = static_cast<uint8_t>(payload);
    p[1] = static_cast<uint8_t>(payload >> 8);
    p[2] = 1;
    p[3] = 1;
    return p;
}

struct QuxPair {
    QuxListenQueue queue;
    std::unique_ptr<QuxListener> listener;
    std::unique_ptr<QuxConnection> client, server;

    QuxPair() {
        QuxListenArgs la;
        // The port falls in 30000 to 49999 and is picked from the pid, so runs in different
        // processes usually listen on different ports.
        la.port = static_cast<uint16_t>(30000 + getpid() % 20000);
        la.queue = &queue;
        QuxListener::Start(la, &listener);
        QuxConnectArgs ca;
        ca.remotePort = la.port;
        ca.timeoutMs = 5000;
        QuxConnection::Connect(ca, &client);
        queue.Accept(5000, &server);
    }
    ~QuxPair() {
        if (client) client->Close(HUX_E_CLOSED);
        if (server) server->Close(HUX_E_CLOSED);
        client.reset();
        server.reset();
        listener.reset();
    }
    // True only when both the connect and the accept produced a connection. Each benchmark skips
    // otherwise.
    bool ok() const { return client && server; }
};

// Loopback TCP with the transport's 4-byte header as framing.
struct TcpPair {
    // -1 means not open.
    int client = -1, server = -1;
    TcpPair() {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The zeroed port asks the kernel for any free port. getsockname then reads back the port
        // chosen, which the client connects to.
        bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(l, 1);
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        server = accept(l, nullptr, nullptr);
        // One accept is enough, so the listener is closed right away.
        close(l);
        int one = 1;
        // Turns off Nagle's batching so small packets leave at once, as a fair match for the
        // link's round trip.
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~TcpPair() {
        close(client);
        close(server);
    }
    // Loops over partial sends. MSG_NOSIGNAL makes a closed peer return an error instead of
    // raising SIGPIPE.
    static bool SendAll(int fd, const uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    // A return of 0 means the peer shut down, and that is what ends the reader and echo loops
    // after shutdown.
    static bool RecvAll(int fd, uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t k = recv(fd, p, n, 0);
            if (k <= 0) return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    // The header is read first and its low two bytes give the rest. The largest payload is 65535
    // bytes, which is why the buffers hold 65539.
    static bool RecvPacket(int fd, uint8_t* buf) {
        return RecvAll(fd, buf, 4) && RecvAll(fd, buf + 4, buf[0] | buf[1] << 8);
    }
};

void BM_QuxThroughput(benchmark::State& state) {
    QuxPair pair;
    if (!pair.ok()) return state.SkipWithError("link not set up");
    auto p = Packet(static_cast<uint32_t>(state.range(0)));
    std::atomic<int64_t> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> buf(65539);
        while (pair.server->Receive(buf.data(), static_cast<uint32_t>(buf.size())) == 0) ++received;
    });
    int64_t sent = 0;
    for (auto _ : state) {
        pair.client->Send(p.data());
        ++sent;
    }
    while (received < sent) std::this_thread::yield();
    // Sent only after every packet has arrived, so the reader's next Receive returns nonzero and
    // its loop ends.
    pair.server->Break(HUX_E_CLOSED);
    reader.join();
    state.SetBytesProcessed(sent * static_cast<int64_t>(p.size()));
    state.SetItemsProcessed(sent);
}

void BM_TcpThroughput(benchmark::State& state) {
    TcpPair pair;
    auto p = Packet(static_cast<uint32_t>(state.range(0)));
    std::atomic<int64_t> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> buf(65539);
        while (TcpPair::RecvPacket(pair.server, buf.data())) ++received;
    });
    int64_t sent = 0;
    for (auto _ : state) {
        TcpPair::SendAll(pair.client, p.data(), p.size());
        ++sent;
    }
    while (received < sent) std::this_thread::yield();
    // Makes the reader's recv return 0 so RecvPacket fails and the thread exits.
    shutdown(pair.server, SHUT_RDWR);
    reader.join();
    state.SetBytesProcessed(sent * static_cast<int64_t>(p.size()));
    state.SetItemsProcessed(sent);
}

// One iteration: a packet there and back, so two thread wake-ups.
void BM_QuxRoundTrip(benchmark::State& state) {
    QuxPair pair;
    if (!pair.ok()) return state.SkipWithError("link not set up");
    auto p = Packet(static_cast<uint32_t>(state.range(0)));
    std::thread echo([&] {
        std::vector<uint8_t> buf(65539);
        while (pair.server->Receive(buf.data(), static_cast<uint32_t>(buf.size())) == 0)
            if (pair.server->Send(buf.data()) != 0) break;
    });
    std::vector<uint8_t> back(65539);
    for (auto _ : state) {
        pair.client->Send(p.data());
        pair.client->Receive(back.data(), static_cast<uint32_t>(back.size()));
    }
    pair.server->Break(HUX_E_CLOSED);
    echo.join();
}

void BM_TcpRoundTrip(benchmark::State& state) {
    TcpPair pair;
    auto p = Packet(static_cast<uint32_t>(state.range(0)));
    std::thread echo([&] {
        std::vector<uint8_t> buf(65539);
        while (TcpPair::RecvPacket(pair.server, buf.data()))
            if (!TcpPair::SendAll(pair.server, buf.data(), (buf[0] | buf[1] << 8) + 4u)) break;
    });
    std::vector<uint8_t> back(65539);
    for (auto _ : state) {
        TcpPair::SendAll(pair.client, p.data(), p.size());
        TcpPair::RecvPacket(pair.client, back.data());
    }
    shutdown(pair.server, SHUT_RDWR);
    echo.join();
}

}  // namespace

// Real time is used because the receiving side runs on another thread, so CPU time of the
// benchmark thread alone would leave out its work.
BENCHMARK(BM_QuxThroughput)->Arg(100)->Arg(4096)->UseRealTime();
BENCHMARK(BM_TcpThroughput)->Arg(100)->Arg(4096)->UseRealTime();
BENCHMARK(BM_QuxRoundTrip)->Arg(100)->Arg(4096)->UseRealTime();
BENCHMARK(BM_TcpRoundTrip)->Arg(100)->Arg(4096)->UseRealTime();
