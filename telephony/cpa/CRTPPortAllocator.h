// Hands out RTP/RTCP port pairs (even port, then the next) from a 2000-port
// range. A pair is only handed out already bound, without address reuse:
// the sockets that proved the ports free are the ones the call keeps, so two
// calls (or two processes) can never share a port.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// An owned socket descriptor.
class CUdpSocket {
public:
    CUdpSocket() = default;
    explicit CUdpSocket(int fd) : m_fd(fd) {}
    ~CUdpSocket() { Close(); }
    CUdpSocket(CUdpSocket&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    CUdpSocket& operator=(CUdpSocket&& o) noexcept;
    CUdpSocket(const CUdpSocket&) = delete;
    CUdpSocket& operator=(const CUdpSocket&) = delete;
    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    // False (with errno) when close fails.
    bool Close();

private:
    int m_fd = -1;
};

class CRTPPortAllocator {
public:
    static constexpr int32_t kDefaultBase = 32000;
    static constexpr int32_t kRange = 2000;
    static constexpr int32_t kMaxAttempts = 1000;

    // The process-wide allocator shared by every call.
    static CRTPPortAllocator& Instance();

    explicit CRTPPortAllocator(int32_t base = kDefaultBase);
    // Rounded up to even; a base whose range leaves 1..65535 is refused.
    // Setting the base it already has keeps the next candidate.
    bool SetBase(int32_t start);
    int32_t GetBase() const;

    // Binds a UDP pair on the address (any when empty) at the next free even
    // port; answers the RTP port, or 0 when none was free.
    int32_t BindPair(const std::string& address, CUdpSocket& rtp, CUdpSocket& rtcp);

private:
    mutable std::mutex m_lock;
    int32_t m_base;
    int32_t m_next;
};
