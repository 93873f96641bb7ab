// A bare station for the simulator's tests: a blocking TCP connection that
// sends bodies as frames and reads the server's frames one at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "telephony/phone/WispProtocol.h"

namespace stationtest {

inline int ConnectLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

inline bool SendBytes(int fd, const std::vector<uint8_t>& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

struct Station {
    explicit Station(uint16_t port) : fd(ConnectLoopback(port)) {}
    ~Station() {
        if (fd >= 0) ::close(fd);
    }
    bool Send(const std::vector<uint8_t>& body) { return SendBytes(fd, EncodeWispFrame(body)); }
    // The next whole frame's body, or nothing within the limit (or on close).
    std::optional<std::vector<uint8_t>> Next(int limitMs = 3000) {
        for (;;) {
            WispFrame f;
            size_t used = 0;
            if (ParseWispFrame(in.data(), in.size(), f, used) == WispFrameStatus::Ok) {
                std::vector<uint8_t> body(f.body, f.body + f.bodyLength);
                in.erase(in.begin(), in.begin() + static_cast<long>(used));
                return body;
            }
            if (!ReadSome(limitMs)) return std::nullopt;
        }
    }
    // Reads what arrives within the limit; false on time-out or close.
    bool ReadSome(int limitMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, limitMs) <= 0) return false;
        uint8_t buf[2048];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            return false;
        }
        in.insert(in.end(), buf, buf + n);
        return true;
    }
    // Decoded with the project's codec; id 0xFFFFFFFF when nothing came.
    WispMessage NextMessage(int limitMs = 3000) {
        WispMessage m;
        m.id = 0xFFFFFFFFu;
        auto body = Next(limitMs);
        if (!body || body->size() < 4) return m;
        WispFrame f;
        f.body = body->data();
        f.bodyLength = static_cast<uint32_t>(body->size());
        f.messageId = uint32_t((*body)[0]) | uint32_t((*body)[1]) << 8 |
                      uint32_t((*body)[2]) << 16 | uint32_t((*body)[3]) << 24;
        if (DecodeWispMessage(f, m) != WispDecodeStatus::Ok) m.name = "undecodable";
        return m;
    }

    int fd;
    bool closed = false;
    std::vector<uint8_t> in;
};

}  // namespace stationtest
