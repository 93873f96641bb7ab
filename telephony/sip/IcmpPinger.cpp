/*
 * Sends one ICMP echo and waits for its reply. Open tries an unprivileged datagram socket and
 * falls back to a raw one; Echo builds the request with an identifier and a rising sequence
 * number, sends it and polls until a matching reply comes or the time is up; Close releases the
 * socket. Callers open, echo any number of times, then close.
 */
#include "telephony/sip/IcmpPinger.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kEchoReply = 0;
constexpr size_t kIcmpHeader = 8;

// The Internet checksum: big-endian 16-bit words are summed, an odd last byte is padded with zero,
// carries are folded back and the sum complemented. Example: 08 00 00 00 sums to 0x0800 and gives
// 0xF7FF.
uint16_t Checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void PutBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t GetBe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

std::string IcmpOpenFailureText(int32_t error) {
    if (error == EACCES || error == EPERM)
        return "ICMP datagram sockets are not permitted for this process's group "
               "(net.ipv4.ping_group_range) and raw sockets need CAP_NET_RAW";
    return std::string("ICMP socket: ") + std::strerror(error);
}

bool CIcmpPinger::Open(int32_t& error) {
    // Opening again first closes any socket already held.
    Close();
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    m_bRaw = false;
    if (m_fd < 0) {
        // error keeps the datagram socket's errno; when the raw socket fails as well, Open returns
        // false with that first error, the case IcmpOpenFailureText explains.
        error = errno;
        m_fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (m_fd < 0) return false;
        m_bRaw = true;
    }
    error = 0;
    // A datagram socket's identifier is its port, set by the kernel; a raw
    // socket sees every reply on the host and needs one of its own.
    m_id = static_cast<uint16_t>(::getpid() ^ reinterpret_cast<uintptr_t>(this));
    return true;
}

void CIcmpPinger::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

IcmpEchoResult CIcmpPinger::Echo(in_addr to, const void* data, size_t length, int timeoutMs) {
    IcmpEchoResult r;
    if (m_fd < 0) {
        r.error = EBADF;
        return r;
    }
    // Code, checksum and the rest start at zero; the checksum must be zero while it is computed.
    std::vector<uint8_t> packet(kIcmpHeader + length, 0);
    // The first echo carries 1; the sequence wraps after 65535 to 0.
    const uint16_t seq = ++m_seq;
    packet[0] = kEchoRequest;
    PutBe16(&packet[4], m_id);
    PutBe16(&packet[6], seq);
    if (length) std::memcpy(&packet[kIcmpHeader], data, length);
    // Written last, over the whole packet with the data in place.
    PutBe16(&packet[2], Checksum(packet.data(), packet.size()));

    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr = to;
    const auto start = std::chrono::steady_clock::now();
    if (::sendto(m_fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&dest),
                 sizeof dest) < 0) {
        r.error = errno;
        return r;
    }
    // The deadline counts from before the send, so the timeout covers the send too.
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // An overdue deadline becomes 0, so poll checks once without waiting.
        if (left < 0) left = 0;
        pollfd p{m_fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        // A signal retries with the time left.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // No reply in time gives ETIMEDOUT.
            r.error = n == 0 ? ETIMEDOUT : errno;
            return r;
        }
        uint8_t buf[1500];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t got =
            ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            r.error = errno;
            return r;
        }
        const uint8_t* icmp = buf;
        size_t icmpLen = static_cast<size_t>(got);
        if (m_bRaw) {
            // A raw socket hands over the IP header too.
            if (icmpLen < 20) continue;
            // The low four bits count 32-bit words, e.g. a first byte of 0x45 means 20 header
            // bytes.
            size_t ihl = static_cast<size_t>(buf[0] & 0x0F) * 4;
            if (ihl < 20 || icmpLen < ihl) continue;
            icmp += ihl;
            icmpLen -= ihl;
        }
        if (icmpLen < kIcmpHeader || icmp[0] != kEchoReply) continue;
        // Replies to earlier echoes carry an older sequence and are skipped; the deadline keeps
        // running.
        if (GetBe16(icmp + 6) != seq) continue;
        // Only the raw socket needs the identifier and sender checked, since it also sees other
        // processes' replies.
        if (m_bRaw && (GetBe16(icmp + 4) != m_id || from.sin_addr.s_addr != to.s_addr)) continue;
        r.answered = true;
        // One echo gives at most one reply, so these are fixed.
        r.status = 0;
        r.replies = 1;
        r.rttMs = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count());
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        r.from = text;
        return r;
    }
}
