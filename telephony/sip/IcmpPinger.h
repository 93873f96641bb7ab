// ICMP echo to one IPv4 address at a time. An unprivileged process may only
// use ICMP datagram sockets, which the system allows per group
// (net.ipv4.ping_group_range); a process with raw-socket rights uses a raw
// socket instead.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

struct IcmpEchoResult {
    bool answered = false;
    std::string from;  // the replying address, dotted
    int32_t status = 0;
    int32_t rttMs = 0;
    int32_t replies = 0;
    int32_t error = 0;  // errno of the failure, ETIMEDOUT without an answer
};

class IIcmpPinger {
public:
    virtual ~IIcmpPinger() = default;
    // False with the system error when no ICMP socket can be had.
    virtual bool Open(int32_t& error) = 0;
    // One echo carrying data, waiting at most timeoutMs for its reply.
    virtual IcmpEchoResult Echo(in_addr to, const void* data, size_t length, int timeoutMs) = 0;
    virtual void Close() = 0;
};

class CIcmpPinger : public IIcmpPinger {
public:
    ~CIcmpPinger() override { Close(); }
    bool Open(int32_t& error) override;
    IcmpEchoResult Echo(in_addr to, const void* data, size_t length, int timeoutMs) override;
    void Close() override;
    bool IsRaw() const { return m_bRaw; }

private:
    int m_fd = -1;
    bool m_bRaw = false;
    uint16_t m_id = 0;
    uint16_t m_seq = 0;
};

// The one-line reason an ICMP socket is refused, for logs and skipped tests.
std::string IcmpOpenFailureText(int32_t error);
