/*
 * Binds RTP and RTCP sockets at consecutive ports, walking even candidates through a 2000-port
 * window under one lock. SetBase moves the window and restarts the walk. BindPair advances the
 * candidate before each try, so the next call starts after the last pair it handed out or skipped.
 */
#include "telephony/cpa/CRTPPortAllocator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "logging/OVL.h"

CUdpSocket& CUdpSocket::operator=(CUdpSocket&& o) noexcept {
    if (this != &o) {
        Close();
        m_fd = o.m_fd;
        o.m_fd = -1;
    }
    return *this;
}

bool CUdpSocket::Close() {
    if (m_fd < 0) return true;
    const int fd = m_fd;
    // Cleared before closing, so neither a failed close nor the destructor closes the descriptor
    // twice.
    m_fd = -1;
    return ::close(fd) == 0;
}

CRTPPortAllocator& CRTPPortAllocator::Instance() {
    static CRTPPortAllocator s_allocator;
    return s_allocator;
}

CRTPPortAllocator::CRTPPortAllocator(int32_t base) : m_base(kDefaultBase), m_next(kDefaultBase) {
    SetBase(base);
}

bool CRTPPortAllocator::SetBase(int32_t start) {
    // An odd start rounds up, so 32001 becomes 32002. The highest accepted base, 63536, ends its
    // range at 65535.
    const int32_t even = start + (start & 1);
    if (even < 1024 || even > 65536 - kRange) {
        OVLTraceMessage(
            "(RTPAudio)\tSetBase(): RTP start port [%d] is outside 1024 to %d; keeping [%d].",
            start, 65536 - kRange, GetBase());
        return false;
    }
    std::lock_guard<std::mutex> l(m_lock);
    if (even != m_base) {
        m_base = even;
        m_next = even;
    }
    return true;
}

int32_t CRTPPortAllocator::GetBase() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_base;
}

namespace {

bool BindOne(CUdpSocket& s, in_addr addr, int32_t port) {
    // Assigning replaces, and so closes, any socket s held from an earlier attempt.
    s = CUdpSocket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.Valid()) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
    // errno is saved around Close so the caller still sees why bind failed.
    const int err = errno;
    s.Close();
    errno = err;
    return false;
}

}  // namespace

int32_t CRTPPortAllocator::BindPair(const std::string& address, CUdpSocket& rtp, CUdpSocket& rtcp) {
    in_addr addr{};
    addr.s_addr = htonl(INADDR_ANY);
    // Shorter texts cannot be an address; they mean any.
    if (address.size() >= 5 && inet_pton(AF_INET, address.c_str(), &addr) != 1) {
        OVLTraceMessage(
            "(RTPAudio)\tBindSocketToPort(): local address [%s] is not an IPv4 address.",
            address.c_str());
        return 0;
    }
    // Held for the whole search, so two calls can never try the same candidate.
    std::lock_guard<std::mutex> l(m_lock);
    for (int32_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
        // Example: with base 32000, the candidate 34000 wraps back to 32000.
        if (m_next >= m_base + kRange) m_next = m_base;
        const int32_t port = m_next;
        m_next += 2;
        if (!BindOne(rtp, addr, port)) {
            // A port in use or refused means the next pair is tried; any other error ends the
            // search.
            if (errno != EADDRINUSE && errno != EACCES) {
                OVLTraceMessage("%s: Unable to bind RTP socket; error: [%d] on UDP port: [%d].",
                                "(RTPAudio)\tBindSocketToPort()", errno, port);
                return 0;
            }
            continue;
        }
        if (!BindOne(rtcp, addr, port + 1)) {
            // The RTP socket is released so no half pair stays bound.
            rtp.Close();
            if (errno != EADDRINUSE && errno != EACCES) {
                OVLTraceMessage("%s: Unable to bind RTCP socket; error: [%d] on UDP port: [%d].",
                                "(RTPAudio)\tBindSocketToPort()", errno, port + 1);
                return 0;
            }
            continue;
        }
        return port;
    }
    // kMaxAttempts equals the number of pairs in the range, so every pair is tried once before
    // giving up.
    OVLTraceMessage(
        "(RTPAudio)\tBindSocketToPort(): no free RTP port pair from [%d] after [%d] attempts.",
        m_base, kMaxAttempts);
    return 0;
}
