// A scriptable raw peer for the TCP link tests: plain sockets that speak the
// link's wire forms byte by byte, so tests can play a peer that is silent,
// answers with a wrong version, stops its heartbeats, sends stray datagrams
// or malformed probes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "hux/HuxPacket.h"

namespace hux::test {

inline sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

inline uint16_t PortOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A listening TCP socket on loopback with an ephemeral port.
inline int RawListen(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 16);
    *port = PortOf(fd);
    return fd;
}

inline int RawAccept(int lfd, int timeoutMs = 10000) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return -1;
    return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

inline int RawConnect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads exactly n bytes; false on end of stream, error or time-out.
inline bool ReadN(int fd, uint8_t* buf, size_t n, int timeoutMs = 10000) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

inline std::vector<uint8_t> ReadVec(int fd, size_t n, int timeoutMs = 10000) {
    std::vector<uint8_t> v(n);
    if (!ReadN(fd, v.data(), n, timeoutMs)) v.clear();
    return v;
}

inline bool WriteN(int fd, const void* buf, size_t n) {
    return send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// True when the peer closed the stream (or reset it) within the time.
inline bool SeesEnd(int fd, int timeoutMs = 10000) {
    uint8_t b[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        ssize_t r = recv(fd, b, sizeof b, 0);
        if (r <= 0) return true;
    }
}

inline std::vector<uint8_t> Packet(uint8_t type, const std::vector<uint8_t>& payload,
                                   uint8_t version = 0) {
    std::vector<uint8_t> p(HUX_HEADER_SIZE + payload.size());
    EncodeHeader({static_cast<uint16_t>(payload.size()), type, version}, p.data());
    std::copy(payload.begin(), payload.end(), p.begin() + HUX_HEADER_SIZE);
    return p;
}

// A UDP socket on loopback that plays the peer's heartbeat side.
class RawHeartbeats {
public:
    RawHeartbeats() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        m_foreign = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        bind(m_foreign, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~RawHeartbeats() {
        Stop();
        close(m_fd);
        close(m_foreign);
    }
    uint16_t Port() const { return PortOf(m_fd); }

    // Every period: a heartbeat while `beating`, and the junk the flags ask for.
    void Start(uint16_t targetPort, int periodMs) {
        m_target = Loopback(targetPort);
        m_thread = std::thread([this, periodMs] {
            uint32_t seq = 0;
            while (!m_stop) {
                uint8_t hb[4];
                EncodeHeartbeat(++seq, hb);
                if (beating) SendFrom(m_fd, hb, 4);
                if (foreignJunk) SendFrom(m_foreign, hb, 4);
                if (wrongSize) {
                    uint8_t odd[7] = {};
                    SendFrom(m_fd, odd, sizeof odd);
                }
                uint8_t drain[64];
                while (recv(m_fd, drain, sizeof drain, MSG_DONTWAIT) > 0) ++received;
                std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
            }
        });
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

    std::atomic<bool> beating{true};
    std::atomic<bool> foreignJunk{false};
    std::atomic<bool> wrongSize{false};
    std::atomic<int> received{0};

private:
    void SendFrom(int fd, const uint8_t* b, size_t n) {
        sendto(fd, b, n, 0, reinterpret_cast<sockaddr*>(&m_target), sizeof m_target);
    }
    int m_fd = -1;
    int m_foreign = -1;
    sockaddr_in m_target{};
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

}  // namespace hux::test
