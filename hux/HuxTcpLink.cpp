/*
 * Carries the transport over TCP: TcpConnect connects with retries under a deadline, the listen
 * thread accepts and runs the server side, and both sides handshake, bind a UDP heartbeat socket
 * and confirm the peer's first heartbeat before a block is marked ready. Send and receive paths
 * hold the block's bucket lock but release it around each blocking socket call, keeping a
 * reference, then find the block again by handle, so a vanished block reads as HUX_E_CLOSED.
 * Asynchronous receives step through header, probe-body and packet-body phases on completion-pool
 * callbacks, and asynchronous sends run as queued pool jobs.
 */
#include "hux/HuxTcpLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "hux/CIOPortThreadPool.h"
#include "hux/HuxGlobalState.h"
#include "hux/HuxProbe.h"
#include "hux/HuxQosLink.h"
#include "hux/HuxStatus.h"
#include "hux/HuxTrace.h"
#include "platform/Clock.h"

namespace hux {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Handshake reads poll in slices of kHandshakeTryMs, at most kHandshakeTries slices per read, so
// one read waits about 10 s at most even under an infinite deadline.
constexpr uint32_t kHandshakeTries = 100;
constexpr uint32_t kHandshakeTryMs = 100;
// Longest pause between two connect tries. It is shorter when the deadline is nearer.
constexpr uint32_t kMaxRetryPauseMs = 10000;

// The caller's time-out as a point in time.
class Deadline {
public:
    // An infinite time-out leaves m_end at the construction time. It is then never read, since
    // LeftMs and Expired test m_infinite first.
    explicit Deadline(uint32_t timeoutMs)
        : m_infinite(timeoutMs == HUX_INFINITE),
          m_end(SteadyClock::now() + std::chrono::milliseconds(m_infinite ? 0 : timeoutMs)) {}
    bool Infinite() const { return m_infinite; }
    // Clamps at zero once the end has passed, so callers get 0 rather than a wrapped large value.
    // An infinite deadline returns HUX_INFINITE, which PollTimeout turns into an unlimited poll.
    uint32_t LeftMs() const {
        if (m_infinite) return HUX_INFINITE;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_end - SteadyClock::now());
        return static_cast<uint32_t>(std::max<int64_t>(left.count(), 0));
    }
    // Never true for an infinite deadline. Because LeftMs truncates, 0.7 ms still left already
    // counts as expired.
    bool Expired() const { return !m_infinite && LeftMs() == 0; }

private:
    bool m_infinite;
    SteadyClock::time_point m_end;
};

// Truncated milliseconds, used for the timing figures passed to the ready trace.
uint32_t MsSince(SteadyClock::time_point start) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

void SleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// HUX_INFINITE becomes poll's -1 (no limit). Other values are capped at INT32_MAX so the cast to
// int cannot turn negative.
int PollTimeout(uint32_t ms) {
    return ms == HUX_INFINITE ? -1 : static_cast<int>(std::min<uint32_t>(ms, INT32_MAX));
}

// The bucket is the low bits of the handle, which needs HUX_BUCKETS to be a power of two. With 64
// buckets, for example, handle 130 falls in bucket 2.
std::recursive_mutex& BucketLockOf(uint32_t handle) {
    return HuxGlobal().bucketLocks[handle & (HUX_BUCKETS - 1)];
}

// Breaks a block that may not be in the table yet (connect and listen run
// their blocks unlinked until they are handed over).
uint32_t BreakBlock(HuxControlBlock* cb, uint32_t reason) {
    // Takes the bucket lock directly by handle, so it works whether or not the block is linked.
    // The mutex is recursive, so a caller already holding it does not deadlock.
    std::lock_guard<std::recursive_mutex> l(BucketLockOf(cb->m_handle));
    return HuxBreakConnection(cb, reason);
}

// Reads exactly len bytes from a non-blocking socket; HUX_WSAEDISCON when
// the stream ends first.
uint32_t ReadFull(int fd, uint8_t* buf, uint32_t len) {
    // Loops until all len bytes have arrived. EINTR retries, and EAGAIN waits in poll with no time
    // limit, so a silent peer holds the caller until data, end of stream or an error. In blocking
    // mode recv itself waits and the poll branch is not reached.
    uint32_t got = 0;
    while (got < len) {
        ssize_t n = ::recv(fd, buf + got, len - got, 0);
        if (n > 0) {
            got += static_cast<uint32_t>(n);
            continue;
        }
        // A zero return is the orderly end of the stream, reported as HUX_WSAEDISCON even after
        // part of the data was read.
        if (n == 0) return HUX_WSAEDISCON;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return HuxStatusFromErrno(errno);
        pollfd p{fd, POLLIN, 0};
        // An interrupted poll just loops back to recv.
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return HuxStatusFromErrno(errno);
    }
    return 0;
}

// Writes every byte of the vector; the stream's send lock is held by the
// caller.
uint32_t WriteAll(int fd, iovec* iov, int count) {
    // Each sendmsg may take only part of the vector, so the loop skips fully sent entries and
    // advances into a partly sent one. With entries of 8 and 100 bytes and 20 bytes sent, the
    // first entry is dropped and the second starts 12 bytes in with 88 left.
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE, mapped to
        // HUX_WSAECONNRESET, instead of raising SIGPIPE.
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return HuxStatusFromErrno(errno);
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return HuxStatusFromErrno(errno);
            continue;
        }
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return 0;
}

// Builds a vector of only the non-empty parts, probe first and then packet, and writes them under
// the stream's send lock so packets from concurrent senders do not interleave on the stream. With
// both parts empty, count is 0 and nothing is written.
uint32_t WriteBuffers(HuxControlBlock* cb, const uint8_t* b1, uint32_t l1, const uint8_t* b2,
                      uint32_t l2) {
    iovec iov[2];
    int count = 0;
    if (b1 != nullptr && l1 != 0) iov[count++] = {const_cast<uint8_t*>(b1), l1};
    if (b2 != nullptr && l2 != 0) iov[count++] = {const_cast<uint8_t*>(b2), l2};
    std::lock_guard<std::mutex> l(cb->m_tcp->sendLock);
    return WriteAll(cb->m_tcpSocket, iov, count);
}

// Handshake read: up to 100 tries of 100 ms, bounded by the deadline.
uint32_t ReadHandshake(int fd, uint8_t* buf, uint32_t len, const Deadline& deadline,
                       uint32_t* got = nullptr) {
    // got lets a caller resume a partial read. Bytes already in buf are counted, and the running
    // total is written back after each recv, so a later call continues where a timed-out one
    // stopped.
    uint32_t have = got ? *got : 0;
    for (uint32_t tries = 0; tries < kHandshakeTries && have < len; ++tries) {
        // Each poll waits 100 ms or the time left, whichever is less.
        uint32_t wait = std::min(kHandshakeTryMs, deadline.LeftMs());
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(wait));
        if (r < 0 && errno != EINTR) return HuxStatusFromErrno(errno);
        if (r > 0) {
            ssize_t n = ::recv(fd, buf + have, len - have, 0);
            if (n == 0) return HUX_WSAEDISCON;
            // EAGAIN after a ready poll, or EINTR, only uses up a try.
            if (n < 0 && errno != EAGAIN && errno != EINTR) return HuxStatusFromErrno(errno);
            if (n > 0) have += static_cast<uint32_t>(n);
            if (got) *got = have;
        }
        // An expired deadline ends the loop early, while an infinite one is stopped only by the
        // try count. Either way a short read reports HUX_E_HANDSHAKE_TIMEOUT, never a partial
        // success.
        if (have < len && deadline.Expired()) break;
    }
    return have == len ? 0 : HUX_E_HANDSHAKE_TIMEOUT;
}

// Writes without the stream's send lock. The handshake runs before the block is linked or queued
// for accept.
uint32_t SendHandshake(int fd, const uint8_t* buf, uint32_t len) {
    iovec iov{const_cast<uint8_t*>(buf), len};
    return WriteAll(fd, &iov, 1);
}

// True only when a QoS provider is installed and neither flow asks for no QoS or manual marking.
// In this file it only chooses the wording of the socket-creation trace.
bool UsesQosProvider(const HuxControlBlock* cb) {
    const uint32_t noQos = HUX_QOS_NO_QOS | HUX_QOS_MANUAL_MARKING;
    return HuxGlobal().qosProvider != nullptr && (cb->m_sendFlow.flags & noQos) == 0 &&
           (cb->m_recvFlow.flags & noQos) == 0;
}

// The socket is created non-blocking, which ConnectSocket and the handshake reads rely on. what is
// only a word for the trace, such as "listen ".
int CreateTcpSocket(HuxControlBlock* cb, const char* what) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
        HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Created %sTCP socket %d using %s service provider.",
                 cb->m_handle, what, fd, UsesQosProvider(cb) ? "QoS" : "non-QoS");
    }
    return fd;
}

// No linger-0: a close sends what was queued and ends with FIN, so packets
// sent just before a close still reach the peer.
uint32_t InitializeSocketOptions(HuxControlBlock* cb, int fd) {
    // Sets only TCP_NODELAY, so small packets go out without waiting to be coalesced. A failure is
    // traced and returned, and every caller then closes the socket.
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        uint32_t rc = HuxStatusFromErrno(errno);
        HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: TCPInitializeSocketOptions failed.",
                       cb->m_handle);
        return rc;
    }
    return 0;
}

// Non-blocking connect bounded by the time left.
uint32_t ConnectSocket(int fd, const sockaddr_in& remote, uint32_t leftMs) {
    // An immediate success returns 0. EINPROGRESS, normal for a non-blocking socket, means waiting
    // for writability.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) return 0;
    if (errno != EINPROGRESS) return HuxStatusFromErrno(errno);
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        int r = ::poll(&p, 1, PollTimeout(leftMs));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return HuxStatusFromErrno(errno);
        // No event within leftMs is reported as HUX_WSAETIMEDOUT, which TcpConnect treats as
        // retryable.
        if (r == 0) return HUX_WSAETIMEDOUT;
        break;
    }
    // Writability alone is not success, because SO_ERROR holds the connect result. ECONNREFUSED
    // there, for example, becomes HUX_WSAECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return HuxStatusFromErrno(errno);
    return err == 0 ? 0 : HuxStatusFromErrno(err);
}

// After the handshake the stream is used blocking: a receive then costs one
// call instead of a failed try, a poll and the read. (The completion pool
// turns it back to non-blocking if an asynchronous receive attaches it;
// every path copes with either mode.)
void UseBlockingMode(int fd) {
    // If F_GETFL fails, the socket stays as it was.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Only these four results let TcpConnect try the connect again while time is left. Any other
// failure ends TcpConnect with that error.
bool Retryable(uint32_t rc) {
    return rc == HUX_WSAETIMEDOUT || rc == HUX_WSAECONNREFUSED || rc == HUX_WSAENETUNREACH ||
           rc == HUX_WSAEHOSTUNREACH;
}

void AsyncRecvStep(uint32_t handle, uint32_t result, uint32_t bytes);

// Step shared by both sides: the socket joins the block and the completion
// pool, and the UDP heartbeat socket is bound.
uint32_t InitializeConnection(HuxControlBlock* cb, int fd) {
    HuxGlobalState& g = HuxGlobal();
    // The socket belongs to the block from here on. On any failure below, callers call
    // HuxDestroyBlock and do not close fd themselves.
    cb->m_tcpSocket = fd;
    // Fresh per-link state: the send lock used by WriteBuffers and the buffers, phase and item of
    // the asynchronous receive.
    cb->m_tcp = std::make_shared<HuxTcpLinkState>();
    cb->m_probeState = HUX_PROBE_INITIAL_STATE;
    // The local address is read back from the connected socket, and the UDP heartbeat socket is
    // bound to the same IP.
    socklen_t len = sizeof cb->m_localAddr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&cb->m_localAddr), &len);
    (void)g;
    // Non-blocking, so TakeHeartbeat can drain it without waiting.
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (udp < 0) return HuxStatusFromErrno(errno);
    cb->m_udpSocket = udp;
    if (uint32_t rc = HuxBindHeartbeatSocket(udp, cb->m_localAddr, &cb->m_udpLocalAddr); rc != 0)
        return rc;
    HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Created UDP heartbeat socket %d.", cb->m_handle, udp);
    return 0;
}

// Replaces only the count bits of m_options. The shifted value is masked, so a count wider than
// the field cannot spill into other option bits.
void SetHeartbeatCount(HuxControlBlock* cb, uint8_t count) {
    cb->m_options =
        (cb->m_options & ~HUX_OPT_HB_COUNT_MASK) |
        ((static_cast<int32_t>(count) << HUX_OPT_HB_COUNT_SHIFT) & HUX_OPT_HB_COUNT_MASK);
}

// The peer's heartbeat address is its TCP address with the port it sent in the handshake. port
// arrives in host order and is converted here.
void SetRemoteUdp(HuxControlBlock* cb, uint16_t port) {
    cb->m_udpRemoteAddr = cb->m_remoteAddr;
    cb->m_udpRemoteAddr.sin_port = htons(port);
}

// Versions 0 and 1 have fixed names. Any other version is formatted into buf, which must outlive
// the trace call.
const char* VersionName(uint8_t v, char* buf, size_t size) {
    if (v == 0) return "pre-QoS version";
    if (v == 1) return "QoS-enabled ver. 1";
    snprintf(buf, size, "unknown version %u", v);
    return buf;
}

// Runs the client side of one handshake and sets m_qosEnabled. Odd attempts send the QoS-enabled
// handshake, while even attempts, or all attempts when HUX_OPT_PRE_QOS_CLIENT is set, use the
// pre-QoS exchange. Since TcpConnect numbers attempts from 1, a failed first try falls back to
// pre-QoS on the second.
uint32_t ClientHandshake(HuxControlBlock* cb, uint32_t attempt, const Deadline& deadline) {
    const int fd = cb->m_tcpSocket;
    const uint32_t h = cb->m_handle;
    char name[40];
    uint8_t small[HUX_PREQOS_CLIENT_SIZE];
    uint8_t reply4[HUX_PREQOS_SERVER_SIZE];
    // The pre-QoS record carries the heartbeat interval in wire units and the local UDP port in
    // host order.
    HuxPreQosClientHandshake pre{HuxIntervalToWireUnits(cb->m_hbInterval),
                                 ntohs(cb->m_udpLocalAddr.sin_port)};
    auto readServerPreQos = [&]() -> uint32_t {
        uint32_t rc = ReadHandshake(fd, reply4, sizeof reply4, deadline);
        uint16_t port = 0;
        if (rc == 0) rc = DecodePreQosServer(reply4, &port);
        if (rc != 0) {
            HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: Recv server pre-QoS handshake failed.", h);
            return rc;
        }
        HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Received server's pre-QoS handshake...", h);
        SetRemoteUdp(cb, port);
        return 0;
    };
    auto sendClientPreQos = [&]() -> uint32_t {
        EncodePreQosClient(pre, small);
        uint32_t rc = SendHandshake(fd, small, sizeof small);
        if (rc != 0) {
            HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: Send client pre-QoS handshake failed.", h);
            return rc;
        }
        HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Sent client pre-QoS handshake...", h);
        return 0;
    };

    if ((cb->m_options & HUX_OPT_PRE_QOS_CLIENT) || attempt % 2 == 0) {
        uint32_t rc = 0;
        // With the option set the client speaks first; otherwise the server does.
        if (cb->m_options & HUX_OPT_PRE_QOS_CLIENT) {
            rc = sendClientPreQos();
            if (rc == 0) rc = readServerPreQos();
        } else {
            // The older exchange: the server speaks first.
            rc = readServerPreQos();
            if (rc == 0) rc = sendClientPreQos();
        }
        if (rc != 0) return rc;
        // A pre-QoS exchange always ends with QoS off for this link.
        cb->m_qosEnabled = 0;
        HuxTrace(HUX_TRACE_INFO, "HUX %d: Server selected version: %s", h,
                 VersionName(0, name, sizeof name));
        return 0;
    }

    HuxQosClientHandshake hs;
    hs.intervalUnits = HuxIntervalToWireUnits(cb->m_hbInterval);
    hs.heartbeatCount = static_cast<uint8_t>(cb->HeartbeatCount());
    hs.pingInterval = static_cast<uint16_t>(cb->m_probeInterval);
    hs.ackInterval = static_cast<uint16_t>(cb->m_ackInterval);
    hs.send = cb->m_sendFlow;
    hs.recv = cb->m_recvFlow;
    uint8_t out[HUX_QOS_CLIENT_SIZE];
    EncodeQosClient(hs, out);
    if (uint32_t rc = SendHandshake(fd, out, sizeof out); rc != 0) {
        HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: Send client QoS handshake failed.", h);
        return rc;
    }
    HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Sent client QoS-enabled handshake...", h);
    uint8_t reply[HUX_QOS_SERVER_SIZE];
    uint32_t got = 0;
    uint32_t rc = 0;
    // The first four reply bytes are read in rounds that resume through got. A round ends the wait
    // if it read nothing or the deadline has passed, so only a partial read with time left tries
    // again.
    for (uint32_t round = 0; round < kHandshakeTries && got < 4; ++round) {
        rc = ReadHandshake(fd, reply, 4, deadline, &got);
        if (rc != HUX_E_HANDSHAKE_TIMEOUT) break;
        if (got > 0 && got < 4)
            HuxTrace(HUX_TRACE_DETAIL,
                     "HUX %d: In TCPReceiveServerQoSHandshake, Read only: %u, keep reading", h,
                     got);
        if (deadline.Expired() || got == 0) break;
    }
    // The rest of the server record is read once its four leading bytes are in.
    if (rc == 0) rc = ReadHandshake(fd, reply + 4, HUX_QOS_SERVER_SIZE - 4, deadline);
    if (rc != 0) {
        HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: Recv server QoS handshake failed.", h);
        return rc;
    }
    HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Received server QoS-enabled handshake...", h);
    HuxQosServerHandshake server;
    // A non-zero result from DecodeQosServer becomes this attempt's error, after the raw version
    // byte has been traced.
    if (uint32_t bad = DecodeQosServer(reply, &server); bad != 0) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: Server selected version: %s", h,
                 VersionName(reply[1], name, sizeof name));
        return bad;
    }
    // The receive flow takes the server's send flow but keeps this side's own flags, so a local
    // no-QoS or marking choice survives the negotiation.
    cb->m_qosEnabled = server.version;
    const uint32_t ownFlags = cb->m_recvFlow.flags;
    cb->m_recvFlow = server.send;
    cb->m_recvFlow.flags = ownFlags;
    HuxTrace(HUX_TRACE_INFO, "HUX %d: Server selected version: %s", h,
             VersionName(server.version, name, sizeof name));
    return 0;
}

// Runs the server side with no deadline, so each read is bounded only by ReadHandshake's try
// count. The first HUX_PREQOS_CLIENT_SIZE bytes decide the kind: a zero second byte means a
// pre-QoS client, and anything else a QoS-enabled client whose longer record continues.
uint32_t ServerHandshake(HuxControlBlock* cb) {
    const int fd = cb->m_tcpSocket;
    const uint32_t h = cb->m_handle;
    const Deadline none(HUX_INFINITE);
    uint8_t in[HUX_QOS_CLIENT_SIZE];
    uint32_t got = 0;
    // The shorter record is read first. For a QoS client the rest of its larger record follows
    // once the kind is known.
    uint32_t rc = ReadHandshake(fd, in, HUX_PREQOS_CLIENT_SIZE, none, &got);
    if (rc != 0) return rc;
    HuxTrace(HUX_TRACE_DETAIL,
             "HUX %d: Got handshake header, read body of handshake. Total=%d, Left=%d", h,
             static_cast<int>(got), 0);
    if (in[0] != HUX_HANDSHAKE_LEAD) return HUX_E_BAD_HANDSHAKE;
    if (in[1] == 0) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: Received pre-QoS client handshake.", h);
        // Pre-QoS fields are big-endian: interval units in bytes 2-3 and the client's UDP port in
        // bytes 4-5.
        cb->m_hbInterval = HuxIntervalFromWireUnits(static_cast<uint16_t>(in[2] << 8 | in[3]));
        SetRemoteUdp(cb, static_cast<uint16_t>(in[4] << 8 | in[5]));
        uint8_t out[HUX_PREQOS_SERVER_SIZE];
        EncodePreQosServer(ntohs(cb->m_udpLocalAddr.sin_port), out);
        if ((rc = SendHandshake(fd, out, sizeof out)) != 0) {
            HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: send server pre-QoS handshake failed.", h);
            return rc;
        }
        HuxTrace(HUX_TRACE_INFO, "HUX %d: Sent server pre-QoS handshake.", h);
        cb->m_qosEnabled = 0;
        return 0;
    }
    rc = ReadHandshake(fd, in + HUX_PREQOS_CLIENT_SIZE,
                       HUX_QOS_CLIENT_SIZE - HUX_PREQOS_CLIENT_SIZE, none);
    if (rc != 0) {
        HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: receive client handshake failed.", h);
        return rc;
    }
    HuxTrace(HUX_TRACE_INFO, "HUX %d: Received QoS-enabled client handshake.", h);
    HuxQosClientHandshake c = DecodeQosClient(in);
    // The client's version range must include 1. Lowest 0 with highest 2 passes and selects 1,
    // while lowest 2 or highest 0 is refused.
    if (c.lowest > c.highest || c.lowest > 1 || c.highest < 1) return HUX_E_BAD_HANDSHAKE;
    // The priority is taken from a fixed offset of the raw record, not from the decoded struct.
    cb->m_priority = in[76];
    cb->m_hbInterval = HuxIntervalFromWireUnits(c.intervalUnits);
    SetHeartbeatCount(cb, c.heartbeatCount);
    // A zero interval from the peer would make its timer fire back to back.
    if (c.pingInterval != 0) cb->m_probeInterval = c.pingInterval;
    if (c.ackInterval != 0) cb->m_ackInterval = c.ackInterval;
    cb->m_qosEnabled = std::min<uint8_t>(c.highest, 1);
    // Each direction takes the client's opposite flow, so this side's send flow is the client's
    // receive flow. Own flags are kept and only the peer's no-QoS bit is added, so either side can
    // turn QoS off for a direction.
    const uint32_t sendFlags = cb->m_sendFlow.flags | (c.recv.flags & HUX_QOS_NO_QOS);
    const uint32_t recvFlags = cb->m_recvFlow.flags | (c.send.flags & HUX_QOS_NO_QOS);
    cb->m_sendFlow = c.recv;
    cb->m_sendFlow.flags = sendFlags;
    cb->m_recvFlow = c.send;
    cb->m_recvFlow.flags = recvFlags;
    HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Server hb interval: %d.", h, cb->m_hbInterval);
    HuxQosServerHandshake reply;
    // The reply echoes the chosen version and the flows as this side now holds them.
    reply.version = cb->m_qosEnabled;
    reply.send = cb->m_sendFlow;
    reply.recv = cb->m_recvFlow;
    uint8_t out[HUX_QOS_SERVER_SIZE];
    EncodeQosServer(reply, out);
    if ((rc = SendHandshake(fd, out, sizeof out)) != 0) {
        HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: send server QoS-enabled handshake failed.", h);
        return rc;
    }
    HuxTrace(HUX_TRACE_INFO, "HUX %d: Sent server QoS-enabled handshake.", h);
    return 0;
}

// ---- heartbeats

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    // Matches on IPv4 address and port.
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Takes the next waiting datagram that is a heartbeat of the peer. Datagrams
// from other senders or of another size are dropped with a line: they must
// not decide the link's fate. 1: heartbeat taken, 0: none waiting, else the
// receive error.
uint32_t TakeHeartbeat(HuxControlBlock* cb, bool* taken) {
    *taken = false;
    // Loops past dropped datagrams, so one call returns the first valid heartbeat if there is one.
    for (;;) {
        uint8_t buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_TRUNC makes recvfrom return a datagram's full length even beyond the 64-byte buffer.
        // An oversized datagram therefore fails the size check instead of passing as a truncated
        // heartbeat.
        ssize_t n = ::recvfrom(cb->m_udpSocket, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            if (errno == EINTR) continue;
            return HuxStatusFromErrno(errno);
        }
        if (!SameAddress(from, cb->m_udpRemoteAddr)) {
            HuxTrace(HUX_TRACE_INFO, "HUX %d: Dropped datagram of %d bytes from foreign %s.",
                     cb->m_handle, static_cast<int>(n), HuxFormatTcpAddress(from).c_str());
            continue;
        }
        if (n != static_cast<ssize_t>(HUX_HEARTBEAT_SIZE)) {
            HuxTrace(HUX_TRACE_INFO, "HUX %d: Dropped heartbeat datagram of %d bytes.",
                     cb->m_handle, static_cast<int>(n));
            continue;
        }
        // Only the sequence number is kept. Further heartbeats stay queued for the caller to take.
        cb->m_hbLastSeq = DecodeHeartbeat(buf);
        *taken = true;
        return 0;
    }
}

}  // namespace

// Sends one heartbeat to the peer's UDP address and counts it as sent or failed. A refused or
// would-block send still returns 0, so only other send errors lead the heartbeat thread to break
// the link.
uint32_t HuxSendHeartbeat(HuxControlBlock* cb) {
    uint8_t out[HUX_HEARTBEAT_SIZE];
    // Every try takes the next number, so a peer sees a lost one as a gap.
    EncodeHeartbeat(cb->m_hbSent + cb->m_hbFailed + 1, out);
    // After 5 sent and 2 failed tries, this datagram carries number 8 whether or not it gets out.
    ssize_t n = ::sendto(cb->m_udpSocket, out, sizeof out, MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&cb->m_udpRemoteAddr),
                         sizeof cb->m_udpRemoteAddr);
    if (n == static_cast<ssize_t>(sizeof out)) {
        ++cb->m_hbSent;
        return 0;
    }
    const int err = errno;
    ++cb->m_hbFailed;
    // A refused datagram (the peer's port not yet bound) is a lost heartbeat.
    if (n < 0 && (err == ECONNREFUSED || err == EAGAIN)) return 0;
    // A datagram sent only in part is reported as HUX_E_HEARTBEAT_SEND.
    return n < 0 ? HuxStatusFromErrno(err) : HUX_E_HEARTBEAT_SEND;
}

namespace {

// Waits on the broken event; true when the connection broke.
bool WaitBroken(HuxControlBlock* cb, int32_t ms) {
    // A negative wait, such as a send delay already overrun, becomes 0 and only tests the event.
    return cb->m_evConnBroken.Wait(static_cast<uint32_t>(std::max(ms, 0)));
}

// Runs the UDP heartbeat of one link until the link breaks. Phase 1 sends once per interval and
// checks for the peer's heartbeat every 100 ms, and the first one sets m_evFirstHeartbeat, which
// WaitForFirstHeartbeat waits on. Phase 2 sends and takes once per interval and breaks the link
// when the countdown runs out.
void HeartbeatThread(HuxControlBlock* cb) {
    const uint32_t h = cb->m_handle;
    const int32_t interval = cb->m_hbInterval;
    HuxTrace(HUX_TRACE_INFO, "HUX %d: TCP heartbeat thread started.", h);
    // Breaks through BreakBlock, because during phase 1 the block may not yet be linked in the
    // table.
    auto fail = [&](uint32_t reason, const char* text) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: %s", h, text);
        BreakBlock(cb, reason);
    };
    // The counters restart for each thread. m_hbSent and m_hbFailed also number the heartbeats
    // sent.
    cb->m_hbSent = 0;
    cb->m_hbFailed = 0;
    cb->m_hbCountdown = HUX_HEARTBEAT_COUNTDOWN;
    // remaining starts at 0 so the first heartbeat goes out at once. It then counts down in 100 ms
    // slices: with a 1000 ms interval the next send comes after ten slices.
    int32_t remaining = 0;
    bool taken = false;
    // Phase 1: until the peer's first heartbeat.
    for (;;) {
        if (remaining <= 0) {
            if (HuxSendHeartbeat(cb) != 0) return fail(HUX_E_HEARTBEAT_SEND, "Send heartbeat error.");
            remaining = interval;
        }
        if (TakeHeartbeat(cb, &taken) != 0)
            return fail(HUX_E_HEARTBEAT_RECV, "Receive heartbeat error.");
        if (taken) break;
        if (WaitBroken(cb, 100)) {
            HuxTrace(HUX_TRACE_INFO,
                     "HUX %d: Connection broken during heartbeat thread 100ms wait.", h);
            return;
        }
        remaining -= 100;
    }
    HuxTrace(HUX_TRACE_INFO, "HUX %d: First heartbeat received.", h);
    cb->m_evFirstHeartbeat.Set();
    // Waits out the rest of the current send interval, so phase 2 starts on the send schedule.
    if (WaitBroken(cb, remaining)) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: Connection broken during heartbeat thread send delay.",
                 h);
        return;
    }
    // Phase 2: steady state.
    while (cb->IsConnected()) {
        if (HuxSendHeartbeat(cb) != 0) return fail(HUX_E_HEARTBEAT_SEND, "Send heartbeat error.");
        if (TakeHeartbeat(cb, &taken) != 0)
            return fail(HUX_E_HEARTBEAT_RECV, "Receive heartbeat error.");
        // A received heartbeat resets the countdown. Any more already queued are drained and
        // counted as late, so each round starts with an empty queue.
        if (taken) {
            cb->m_hbCountdown = HUX_HEARTBEAT_COUNTDOWN;
            for (;;) {
                if (TakeHeartbeat(cb, &taken) != 0)
                    return fail(HUX_E_HEARTBEAT_RECV, "Receive heartbeat error.");
                if (!taken) break;
                ++cb->m_hbLate;
            }
        } else {
            HuxTrace(HUX_TRACE_INFO,
                     "HUX %d: Missing heartbeat, countdown is %d, last received seqno %u.", h,
                     static_cast<int>(cb->m_hbCountdown.load()), cb->m_hbLastSeq.load());
            ++cb->m_hbMissed;
            // Decrements without going below zero, using a compare-exchange loop because the
            // receive paths reset the countdown from other threads.
            uint32_t left = cb->m_hbCountdown.load();
            while (left > 0 && !cb->m_hbCountdown.compare_exchange_weak(left, left - 1)) {
            }
            // left is the value before the decrement, so the link breaks on the miss that takes
            // the count from 1 to 0, or when it was already 0. A countdown of 3 breaks on the
            // third miss in a row.
            if (left <= 1) {
                HuxTrace(HUX_TRACE_INFO, "HUX %d: Heartbeat loss, sent %d missed %d late %d.", h,
                         static_cast<int>(cb->m_hbSent.load()),
                         static_cast<int>(cb->m_hbMissed.load()),
                         static_cast<int>(cb->m_hbLate.load()));
                BreakBlock(cb, HUX_E_HEARTBEAT_LOSS);
                return;
            }
        }
        // The broken event doubles as the interval sleep, so a break ends the thread without
        // waiting out the interval.
        if (WaitBroken(cb, interval)) break;
    }
}

void TraceReceiveError(uint32_t h, uint32_t rc) {
    HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: TCP receive error.", h);
}

// A read error: drop the reference, break with the error (an orderly end of
// the stream counts as a break without an error code), return the reason.
uint32_t FailReceive(HuxBlockLock& b, uint32_t h, uint32_t rc) {
    // If the caller's lock came back empty, the block is looked up once more. A block still gone
    // gives HUX_E_CLOSED.
    if (!b) b = HuxFindBlock(h);
    if (!b) return HUX_E_CLOSED;
    TraceReceiveError(h, rc);
    HuxDropReference(b.get());
    // An orderly end of stream becomes HUX_E_BROKEN. The value returned is HuxBreakConnection's
    // result.
    return HuxBreakConnection(b.get(), rc == HUX_WSAEDISCON ? HUX_E_BROKEN : rc);
}

// ---- asynchronous receive

void FinishAsyncRecv(HuxBlockLock& b, uint32_t error, uint32_t bytes) {
    // Ends one asynchronous receive. HUX_E_BUFFER_TOO_SMALL does not break the link, because the
    // header stays pending for the next receive. The callback and user value are copied and the
    // receive slot released while the lock is still held. The callback then runs without the
    // bucket lock, and the reference taken in WaitForSlot is released by handle.
    HuxControlBlock* cb = b.get();
    HuxTcpLinkState* st = cb->m_tcp.get();
    if (error != 0 && error != HUX_E_BUFFER_TOO_SMALL) {
        if (error == HUX_WSAEDISCON) error = HUX_E_BAD_PROBE;
        TraceReceiveError(cb->m_handle, error);
        HuxBreakConnection(cb, error);
    }
    HuxRecvCallback callback = st->recvCallback;
    uintptr_t user = st->recvUser;
    const uint32_t h = cb->m_handle;
    cb->m_hSocketRecvSemaphore.Release();
    b.Release();
    callback(error, bytes, 0, user);
    HuxReleaseReference(h);
}

// Header in st->header: decide what to read next.
void AsyncRecvHeader(HuxBlockLock& b) {
    // Decides the next step from the header in st->header. A probe goes to phase 2 for its fixed
    // body, and a packet too big for the buffer leaves its header pending and fails with
    // HUX_E_BUFFER_TOO_SMALL. An empty packet completes at once, and any other goes to phase 3 for
    // its body.
    HuxControlBlock* cb = b.get();
    HuxTcpLinkState* st = cb->m_tcp.get();
    HuxPacketHeader hd = DecodeHeader(st->header);
    if (hd.type == HUX_PROBE_TYPE) {
        if (hd.version != HUX_PROBE_VERSION || hd.length != HUX_PROBE_BODY_SIZE)
            return FinishAsyncRecv(b, HUX_E_BAD_PROBE, 0);
        st->recvPhase = 2;
        st->recvItem->Start(st->probeBody, HUX_PROBE_BODY_SIZE, true);
        return;
    }
    // The buffer must hold header and body: a 100-byte body needs a size of at least 100 +
    // HUX_HEADER_SIZE.
    if (st->userSize < uint32_t{hd.length} + HUX_HEADER_SIZE) {
        // The header word is saved so that the next receive, synchronous or asynchronous, starts
        // from it instead of reading a new header.
        cb->m_pendingHeader = HeaderWord(st->header);
        cb->m_options |= HUX_OPT_HEADER_PENDING;
        return FinishAsyncRecv(b, HUX_E_BUFFER_TOO_SMALL, 0);
    }
    std::memcpy(st->userBuf, st->header, HUX_HEADER_SIZE);
    // Counted when the header is accepted, before the body has arrived.
    HuxCountReceived(cb, hd.length + HUX_HEADER_SIZE);
    if (hd.length == 0) return FinishAsyncRecv(b, 0, HUX_HEADER_SIZE);
    st->recvPhase = 3;
    st->recvItem->Start(st->userBuf + HUX_HEADER_SIZE, hd.length, true);
}

// Completion of each receive step: phase 1 read a header, phase 2 a probe body, phase 3 a user
// body. The block is found again by handle because the pool calls this on its own thread. If the
// block is gone, nothing more happens.
void AsyncRecvStep(uint32_t handle, uint32_t result, uint32_t bytes) {
    HuxBlockLock b = HuxFindBlock(handle);
    if (!b) return;
    HuxControlBlock* cb = b.get();
    HuxTcpLinkState* st = cb->m_tcp.get();
    if (result != 0) return FinishAsyncRecv(b, result, 0);
    switch (st->recvPhase) {
        case 1:
            // Any header from the peer counts as a sign of life and resets the heartbeat
            // countdown.
            cb->m_hbCountdown = HUX_HEARTBEAT_COUNTDOWN;
            return AsyncRecvHeader(b);
        case 2:
            // After a probe the item goes back to reading a header, so probes are consumed without
            // a user callback.
            HuxCountReceived(cb, HUX_PROBE_PACKET_SIZE);
            HuxProcessProbe(cb, DecodeProbeBody(st->probeBody));
            st->recvPhase = 1;
            st->recvItem->Start(st->header, HUX_HEADER_SIZE, true);
            return;
        default:
            // bytes is the body just read. The header was copied into the user buffer earlier, so
            // the reported total adds its size.
            return FinishAsyncRecv(b, 0, bytes + HUX_HEADER_SIZE);
    }
}

// ---- listen

void AcceptOne(HuxControlBlock* listen, int fd, const sockaddr_in& remote) {
    // Sets up one accepted connection on the listen thread itself: socket options, connection
    // state, server handshake, blocking mode, heartbeat thread and first heartbeat, then the block
    // is queued on the listen block. Any failure destroys the new block and the listen thread goes
    // on. While this runs, no other connection is accepted.
    const auto start = SteadyClock::now();
    // The new block inherits the listen block's QoS record, and ownership leaves the unique_ptr at
    // once.
    std::unique_ptr<HuxControlBlock> owned = HuxCreateControlBlock(listen->m_qos);
    HuxControlBlock* cb = owned.release();
    cb->m_transport = HUX_TRANSPORT_TCP;
    if (listen->m_options & HUX_OPT_TCP_ONLY) cb->m_options |= HUX_OPT_TCP_ONLY;
    HuxTrace(HUX_TRACE_INFO, "HUX %d: Accept created TCP connection socket %d.", cb->m_handle, fd);
    cb->m_remoteAddr = remote;
    uint32_t rc = InitializeSocketOptions(cb, fd);
    // fd is closed directly only when option setup fails, because until InitializeConnection runs
    // it is not stored in the block.
    if (rc == 0)
        rc = InitializeConnection(cb, fd);
    else
        ::close(fd);
    if (rc != 0) {
        HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: InitializeConnection failed.", cb->m_handle);
        HuxDestroyBlock(cb, rc);
        return;
    }
    HuxTrace(HUX_TRACE_INFO, "HUX %d: Begin HUX connection handshake...", cb->m_handle);
    const auto hsStart = SteadyClock::now();
    if ((rc = ServerHandshake(cb)) != 0) {
        HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: HUX connection handshake failed.",
                       cb->m_handle);
        HuxDestroyBlock(cb, rc);
        return;
    }
    const uint32_t hsMs = MsSince(hsStart);
    UseBlockingMode(fd);
    if ((rc = StartHeartbeatThread(cb)) != 0) {
        HuxDestroyBlock(cb, rc);
        return;
    }
    // Without the peer's first heartbeat, the connection is destroyed here and never reaches the
    // listen queue.
    if (!WaitForFirstHeartbeat(cb)) {
        HuxDestroyBlock(cb, HUX_E_NO_FIRST_HEARTBEAT);
        return;
    }
    // m_ready is set only after the first heartbeat, and the policy rule is applied before the
    // block is queued for accept.
    cb->m_ready = 1;
    HuxApplyPolicyRule(cb, true);
    HuxTraceConnectionReady(cb, false, {MsSince(start), hsMs, 0});
    HuxListenQueueAppend(listen, cb);
}

// Accepts until the listen block's broken event is set or accept fails. Polling in 50 ms slices
// lets it notice the event within about 50 ms when no connection arrives.
void ListenThread(HuxControlBlock* listen) {
    const uint32_t h = listen->m_handle;
    const int lfd = listen->m_listenSocket;
    HuxTrace(HUX_TRACE_INFO, "HUX %d: TCP listen thread starting.", h);
    uint32_t status = 0;
    for (;;) {
        if (listen->m_evConnBroken.IsSet()) {
            HuxTrace(HUX_TRACE_INFO, "HUX %d: Requested to exit listen thread.", h);
            status = HUX_E_BROKEN;
            break;
        }
        pollfd p{lfd, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (r < 0 && errno != EINTR) {
            status = HuxStatusFromErrno(errno);
            HuxTrace(HUX_TRACE_INFO, "HUX %d: Failed to wait on connect event.", h);
            break;
        }
        if (r <= 0) continue;
        sockaddr_in remote{};
        socklen_t len = sizeof remote;
        int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&remote), &len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // These accept results go back to polling: nothing waiting, an interruption, or a
            // connection aborted before it was taken.
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
            status = HuxStatusFromErrno(errno);
            break;
        }
        AcceptOne(listen, fd, remote);
    }
    HuxTraceStatus(HUX_TRACE_INFO, status, "HUX %d: The TCPAccept failed.", h);
    HuxTrace(HUX_TRACE_INFO, "HUX %d: TCP listen thread exiting.", h);
    // The exit status becomes the break reason only if none was recorded yet, so an earlier reason
    // is kept.
    uint32_t none = 0;
    listen->m_breakReason.compare_exchange_strong(none, status);
    // Last touch of the block: a destroyer waits for this event.
    listen->m_evTcpListenDone.Set();
}

}  // namespace

// ---- public entry points of this file

uint32_t HuxBindHeartbeatSocket(int fd, const sockaddr_in& localIp, sockaddr_in* bound) {
    // Walks the port range once, starting from the shared next-port counter and wrapping after
    // HUX_LAST_UDP_PORT. It stops on the first bind that succeeds or fails with anything other
    // than EADDRINUSE, and returns HUX_E_NO_UDP_PORT when every port is in use.
    HuxGlobalState& g = HuxGlobal();
    uint16_t start = g.nextUdpPort.load();
    // A counter outside the range restarts at HUX_FIRST_UDP_PORT.
    if (start < HUX_FIRST_UDP_PORT || start > HUX_LAST_UDP_PORT) start = HUX_FIRST_UDP_PORT;
    uint16_t port = start;
    do {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr = localIp.sin_addr;
        a.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            *bound = a;
            // The counter moves past the port just bound, so the next link starts its search
            // there. Binding the last port sets it back to the first.
            g.nextUdpPort = port == HUX_LAST_UDP_PORT ? HUX_FIRST_UDP_PORT : port + 1;
            return 0;
        }
        if (errno != EADDRINUSE) return HuxStatusFromErrno(errno);
        port = port == HUX_LAST_UDP_PORT ? HUX_FIRST_UDP_PORT : port + 1;
    } while (port != start);
    return HUX_E_NO_UDP_PORT;
}

// Loopback counts as local at once. Any other address counts as local when a UDP socket can bind
// to it, or when bind reports it in use. If the socket cannot be created, the peer is treated as
// remote.
bool IsLocalAddress(const sockaddr_in& addr) {
    if (addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) return true;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a = addr;
    a.sin_port = 0;
    bool local = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EADDRINUSE;
    if (::close(fd) != 0) OVLFailMessage("closesocket failed in IsLocalAddress.");
    return local;
}

uint32_t StartHeartbeatThread(HuxControlBlock* cb) {
    // Marks the link connected and starts its time windows for every transport, before the TCP
    // checks below.
    cb->m_startTime = GetSystemTimeAsFileTime();
    cb->m_windowStart = cb->m_startTime;
    cb->m_connected = 1;
    if (cb->m_transport != HUX_TRANSPORT_TCP) return 0;
    // A version-1 QoS link, or one without heartbeats, runs no UDP heartbeat, so its socket is
    // closed and no thread starts. WaitForFirstHeartbeat makes the same test and returns true.
    if (cb->m_hbInterval == HUX_NO_HEARTBEATS || cb->m_qosEnabled == 1) {
        if (cb->m_udpSocket >= 0) {
            ::close(cb->m_udpSocket);
            cb->m_udpSocket = -1;
        }
        return 0;
    }
    // The end event is shared with the detached thread so it stays valid for the thread's last
    // Set. It is stored in the block only once the thread is running.
    auto end = std::make_shared<HuxEvent>(true, false);
    // std::thread reports a failed start by throwing std::system_error, turned into
    // HUX_E_THREAD_START.
    try {
        std::thread([cb, end] {
            HeartbeatThread(cb);
            HuxTrace(HUX_TRACE_INFO, "HUX %d: TCP heartbeat thread exiting.", cb->m_handle);
            end->Set();
        }).detach();
    } catch (const std::system_error&) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: Heartbeat thread creation failed.", cb->m_handle);
        return HUX_E_THREAD_START;
    }
    cb->m_hbThreadEnd = end;
    return 0;
}

bool WaitForFirstHeartbeat(HuxControlBlock* cb, uint32_t leftMs) {
    if (cb->m_transport != HUX_TRANSPORT_TCP) return true;
    if (cb->m_hbInterval == HUX_NO_HEARTBEATS || cb->m_qosEnabled == 1) return true;
    // Waits 15 s, or 15 intervals when the interval exceeds 1000 ms, capped by the caller's time
    // left. A 2000 ms interval allows 30 s.
    uint32_t wait = cb->m_hbInterval <= 1000 ? 15000u : 15u * cb->m_hbInterval;
    wait = std::min(wait, leftMs);
    HuxWaitable* objects[2] = {&cb->m_evFirstHeartbeat, &cb->m_evConnBroken};
    // Index 0 is the first heartbeat and 1 a break. HUX_WAIT_TIMEOUT or any other result counts as
    // failure.
    uint32_t which = HuxWaitAny(objects, 2, wait);
    if (which == 0) return true;
    if (which == 1) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d:  Connection broken while waiting for first heartbeat.",
                 cb->m_handle);
    } else {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: Timed out waiting for first heartbeat.", cb->m_handle);
    }
    return false;
}

// Connects the client in rounds: each round creates a block, connects with retries, handshakes and
// waits for the first heartbeat. A failed handshake or missing heartbeat destroys that block and
// starts a new round until the deadline. Only the successful block gets the user event, is linked,
// and has its handle written to outHandle.
uint32_t TcpConnect(const sockaddr_in* local, const sockaddr_in& remote, int32_t heartbeatUnits,
                    HuxEvent* userEvent, uint32_t timeoutMs, uint32_t options, const HUX_QOS* qos,
                    uint32_t* outHandle) {
    HuxGlobalState& g = HuxGlobal();
    HUX_QOS normalized;
    // The caller's QoS is normalized once and copied into every round's block.
    HuxNormalizeQos(qos, g.priorities, &normalized);
    const auto start = SteadyClock::now();
    const Deadline deadline(timeoutMs);
    // For a peer on this machine, both flows are marked no-QoS in every round.
    const bool local_ = IsLocalAddress(remote);
    bool firstRound = true;
    uint32_t attempt = 0;
    // A fixed 250 ms pause comes before even the first try.
    SleepMs(250);
    for (;;) {
        // The deadline is checked only from the second round on, so a zero time-out still gets one
        // try.
        if (!firstRound && deadline.Expired()) return HUX_WSAETIMEDOUT;
        HuxControlBlock* cb = HuxCreateControlBlock(normalized).release();
        cb->m_transport = HUX_TRANSPORT_TCP;
        if (options & HUX_OPTION_TCP_ONLY) cb->m_options |= HUX_OPT_TCP_ONLY;
        if (options & HUX_OPTION_PRE_QOS_CLIENT) cb->m_options |= HUX_OPT_PRE_QOS_CLIENT;
        if (local_) {
            cb->m_sendFlow.flags |= HUX_QOS_NO_QOS;
            cb->m_recvFlow.flags |= HUX_QOS_NO_QOS;
        }
        // Create, bind and connect the socket, retrying what may pass.
        int fd = -1;
        auto connectStart = SteadyClock::now();
        for (;;) {
            // Pauses up to 10 s, or the time left, whenever attempt is even and this is not the
            // very first try. Connect retries before any handshake therefore pause, while after a
            // failed QoS handshake (attempt 1) the pre-QoS try follows at once.
            if (!firstRound && attempt % 2 == 0) {
                uint32_t wait = deadline.Infinite() ? kMaxRetryPauseMs
                                                    : std::min(deadline.LeftMs(), kMaxRetryPauseMs);
                HuxTrace(HUX_TRACE_INFO, "HUX %d: Wait %d [ms] before next attempt...",
                         cb->m_handle, static_cast<int>(wait));
                SleepMs(wait);
            }
            firstRound = false;
            connectStart = SteadyClock::now();
            fd = CreateTcpSocket(cb, "");
            uint32_t rc = fd < 0 ? HuxStatusFromErrno(errno) : 0;
            if (rc == 0 && local != nullptr &&
                ::bind(fd, reinterpret_cast<const sockaddr*>(local), sizeof *local) != 0) {
                rc = HuxStatusFromErrno(errno);
                HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: bind failed.", cb->m_handle);
            }
            if (rc == 0) rc = InitializeSocketOptions(cb, fd);
            // The connect gets whatever time the deadline has left, and an infinite deadline lets
            // poll wait without limit.
            if (rc == 0) rc = ConnectSocket(fd, remote, deadline.LeftMs());
            if (rc == 0) break;
            if (fd >= 0) {
                HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Closing TCP socket %d.", cb->m_handle, fd);
                ::close(fd);
                fd = -1;
            }
            if (Retryable(rc)) {
                HuxTrace(HUX_TRACE_INFO, "HUX %d: connect attempt to %s failed.", cb->m_handle,
                         HuxFormatTcpAddress(remote).c_str());
                if (!deadline.Expired()) continue;
                rc = HUX_WSAETIMEDOUT;
            }
            // A non-retryable error, or a retryable one past the deadline (reported as
            // HUX_WSAETIMEDOUT), ends TcpConnect.
            HuxDestroyBlock(cb, rc);
            return rc;
        }
        const uint32_t connectMs = MsSince(connectStart);
        if (uint32_t rc = InitializeConnection(cb, fd); rc != 0) {
            HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: InitializeConnection failed.",
                           cb->m_handle);
            HuxDestroyBlock(cb, rc);
            return rc;
        }
        cb->m_remoteAddr = remote;
        // Set before the handshake, which sends the interval to the server.
        cb->m_hbInterval = HuxIntervalFromUnits(heartbeatUnits);
        ++attempt;
        const auto hsStart = SteadyClock::now();
        if (uint32_t rc = ClientHandshake(cb, attempt, deadline); rc != 0) {
            HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: Perform client handshake failed.",
                           cb->m_handle);
            HuxDestroyBlock(cb, rc);
            // A handshake failure of any kind leads to a new round. The deadline check at the top
            // of the loop ends the rounds.
            continue;
        }
        const uint32_t hsMs = MsSince(hsStart);
        UseBlockingMode(fd);
        if (StartHeartbeatThread(cb) != 0) {
            HuxDestroyBlock(cb, HUX_E_THREAD_START);
            return HUX_E_THREAD_START;
        }
        // The first-heartbeat wait is capped by the deadline's time left.
        if (!WaitForFirstHeartbeat(cb, deadline.LeftMs())) {
            HuxDestroyBlock(cb, HUX_E_NO_FIRST_HEARTBEAT);
            continue;
        }
        // Set only now, so that failed attempts never signal the caller.
        cb->m_userEvent = userEvent;
        cb->m_ready = 1;
        HuxApplyPolicyRule(cb, false);
        HuxTraceConnectionReady(cb, true, {MsSince(start), hsMs, connectMs});
        *outHandle = cb->m_handle;
        // The block enters the table only on success. Every failed round destroyed its block while
        // it was still unlinked.
        HuxLinkBlock(cb);
        return 0;
    }
}

// Sets up the listening socket on the listen block and starts its detached listen thread. The
// socket is closed on any setup failure before the thread starts.
uint32_t TCPListen(HuxControlBlock* listen, const sockaddr_in& local) {
    int fd = CreateTcpSocket(listen, "listen ");
    if (fd < 0) return HuxStatusFromErrno(errno);
    // SO_REUSEADDR lets the port be bound again while old connections on it linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    uint32_t rc = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        rc = HuxStatusFromErrno(errno);
    if (rc == 0) rc = InitializeSocketOptions(listen, fd);
    if (rc == 0 && ::listen(fd, HUX_LISTEN_BACKLOG) != 0) rc = HuxStatusFromErrno(errno);
    if (rc != 0) {
        ::close(fd);
        return rc;
    }
    listen->m_listenSocket = fd;
    socklen_t len = sizeof listen->m_localAddr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&listen->m_localAddr), &len);
    HuxTrace(HUX_TRACE_INFO, "HUX %d: Listening on local TCP addr %s.", listen->m_handle,
             HuxFormatTcpAddress(listen->m_localAddr).c_str());
    // Reset before the thread starts, so a waiter sees the event only when this thread exits.
    listen->m_evTcpListenDone.Reset();
    try {
        std::thread([listen] { ListenThread(listen); }).detach();
    } catch (const std::system_error&) {
        return HUX_E_THREAD_START;
    }
    // Set only once the thread is running. The thread sets m_evTcpListenDone as its last touch of
    // the block.
    listen->m_tcpListenStarted = true;
    return 0;
}

// Synchronous receive of one user packet into buffer. It takes a reference, drops the bucket lock
// around each blocking read, and finds the block again by handle afterwards. Probes met on the way
// are consumed in place and the loop reads the next header. A packet that does not fit returns
// HUX_E_BUFFER_TOO_SMALL with its header kept pending.
uint32_t TcpReceive(HuxBlockLock& b, uint8_t* buffer, uint32_t size) {
    // Even an empty packet needs room for its header, so smaller buffers are refused before any
    // reference is taken.
    if (size < HUX_HEADER_SIZE) return HUX_E_BUFFER_TOO_SMALL;
    HuxControlBlock* cb = b.get();
    const uint32_t h = cb->m_handle;
    const int fd = cb->m_tcpSocket;
    HuxAddReference(cb);
    for (;;) {
        uint8_t header[HUX_HEADER_SIZE];
        // A header left by an earlier too-small receive is rebuilt from the saved word, low byte
        // first, instead of being read from the stream.
        if (cb->m_options & HUX_OPT_HEADER_PENDING) {
            const uint32_t w = cb->m_pendingHeader;
            for (uint32_t i = 0; i < 4; ++i) header[i] = static_cast<uint8_t>(w >> (8 * i));
            cb->m_options &= ~HUX_OPT_HEADER_PENDING;
        } else {
            b.Release();
            uint32_t rc = ReadFull(fd, header, HUX_HEADER_SIZE);
            b = HuxFindBlock(h);
            if (!b) {
                HuxTrace(HUX_TRACE_INFO, "HUX %d: HUXReceive could not re-lock.", h);
                return HUX_E_CLOSED;
            }
            cb = b.get();
            if (rc != 0) return FailReceive(b, h, rc);
            // Any header read resets the heartbeat countdown as a sign of life.
            cb->m_hbCountdown = HUX_HEARTBEAT_COUNTDOWN;
        }
        const HuxPacketHeader hd = DecodeHeader(header);
        if (hd.type != HUX_PROBE_TYPE) {
            const uint32_t total = uint32_t{hd.length} + HUX_HEADER_SIZE;
            if (size < total) {
                cb->m_pendingHeader = HeaderWord(header);
                cb->m_options |= HUX_OPT_HEADER_PENDING;
                HuxDropReference(cb);
                return HUX_E_BUFFER_TOO_SMALL;
            }
            HuxCountReceived(cb, total);
            std::memcpy(buffer, header, HUX_HEADER_SIZE);
            if (hd.length == 0) {
                HuxDropReference(cb);
                return 0;
            }
            b.Release();
            // The body goes straight into the user buffer after the header.
            uint32_t rc = ReadFull(fd, buffer + HUX_HEADER_SIZE, hd.length);
            b = HuxFindBlock(h);
            if (rc != 0) return FailReceive(b, h, rc);
            // If the block vanished during the body read, the packet still counts as received and
            // 0 is returned.
            if (b) HuxDropReference(b.get());
            return 0;
        }
        // A probe: consumed here, then the next packet.
        if (hd.version != HUX_PROBE_VERSION || hd.length != HUX_PROBE_BODY_SIZE) {
            HuxTrace(HUX_TRACE_INFO, "HUX %d: Malformed RTT packet, length %u version %u.", h,
                     hd.length, hd.version);
            // A malformed probe breaks the link with HUX_E_BAD_PROBE.
            return FailReceive(b, h, HUX_E_BAD_PROBE);
        }
        b.Release();
        uint8_t body[HUX_PROBE_BODY_SIZE];
        uint32_t rc = ReadFull(fd, body, sizeof body);
        b = HuxFindBlock(h);
        if (!b) {
            HuxTrace(HUX_TRACE_INFO, "HUX %d: HUXReceive could not re-lock for RTT processing.", h);
            return HUX_E_CLOSED;
        }
        cb = b.get();
        if (rc != 0) {
            HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: TCP receive error, receiving RTT packet...",
                           h);
            return FailReceive(b, h, rc);
        }
        // A probe is counted at its fixed packet size and handed to the probe logic, and the loop
        // continues under the same reference.
        HuxCountReceived(cb, HUX_PROBE_PACKET_SIZE);
        HuxProcessProbe(cb, DecodeProbeBody(body));
    }
}

// Waits, without the bucket lock, for a free slot of the link or its break.
// On 0 the block is locked again in b and keeps the reference taken here.
static uint32_t WaitForSlot(HuxBlockLock& b, HuxSemaphore HuxControlBlock::*slot) {
    HuxControlBlock* cb = b.get();
    const uint32_t h = cb->m_handle;
    HuxAddReference(cb);
    // The bucket lock is released for the wait, so other callers and completions can use the block
    // meanwhile.
    b.Release();
    HuxWaitable* objects[2] = {&(cb->*slot), &cb->m_evConnBroken};
    const uint32_t which = HuxWaitAny(objects, 2, HUX_INFINITE);
    b = HuxFindBlock(h);
    if (!b) return HUX_E_CLOSED;
    // which is 0 when the slot was taken. A break, or any other wait result, drops the reference
    // and returns HUX_E_BROKEN.
    if (which != 0) {
        HuxDropReference(b.get());
        return HUX_E_BROKEN;
    }
    return 0;
}

// Starts an asynchronous receive after taking the receive slot, which bounds how many are
// outstanding on the link. The reference and the slot stay taken until FinishAsyncRecv releases
// them.
uint32_t TcpReceiveAsync(HuxBlockLock& b, uint8_t* buffer, uint32_t size, HuxRecvCallback callback,
                         uintptr_t user) {
    if (const uint32_t rc = WaitForSlot(b, &HuxControlBlock::m_hSocketRecvSemaphore)) return rc;
    HuxControlBlock* cb = b.get();
    const uint32_t h = cb->m_handle;
    HuxTcpLinkState* st = cb->m_tcp.get();
    // The socket joins the completion pool with its first asynchronous
    // receive: until then no pool thread is woken by its traffic.
    if (!cb->m_io) {
        // If attaching fails, the reference and slot are given back and the error returned.
        if (uint32_t rc = HuxGlobal().pool.Attach(cb->m_tcpSocket, h, &cb->m_io); rc != 0) {
            HuxDropReference(cb);
            cb->m_hSocketRecvSemaphore.Release();
            return rc;
        }
        // The item's callback carries the handle, not the block pointer, so a completion after the
        // block is gone finds nothing in AsyncRecvStep and stops.
        st->recvItem = std::make_unique<TcpRecv>(
            cb->m_io.get(),
            [h](uint32_t result, uint32_t bytes) { AsyncRecvStep(h, result, bytes); });
    }
    st->userBuf = buffer;
    st->userSize = size;
    st->recvCallback = callback;
    st->recvUser = user;
    // A buffer smaller than a header completes through the callback with HUX_E_BUFFER_TOO_SMALL,
    // while this call itself returns 0.
    if (size < HUX_HEADER_SIZE) {
        FinishAsyncRecv(b, HUX_E_BUFFER_TOO_SMALL, 0);
        return 0;
    }
    if (cb->m_options & HUX_OPT_HEADER_PENDING) {
        const uint32_t w = cb->m_pendingHeader;
        for (uint32_t i = 0; i < 4; ++i) st->header[i] = static_cast<uint8_t>(w >> (8 * i));
        cb->m_options &= ~HUX_OPT_HEADER_PENDING;
        // A pending header skips the stream read and goes straight to the header decision.
        AsyncRecvHeader(b);
        return 0;
    }
    // Phase 1: read a header.
    st->recvPhase = 1;
    st->recvItem->Start(st->header, HUX_HEADER_SIZE, true);
    return 0;
}

uint32_t TcpSendPacket(HuxBlockLock& b, const uint8_t* packet, uint32_t bytes) {
    HuxControlBlock* cb = b.get();
    const uint32_t h = cb->m_handle;
    uint8_t probe[HUX_PROBE_PACKET_SIZE];
    // A due probe, if any, is built under the lock and written ahead of the packet in the same
    // write.
    const bool withProbe = HuxPiggyBackProbe(cb, probe);
    HuxAddReference(cb);
    // Bytes are counted before the write, so a failed write still counts them.
    HuxCountSent(cb, bytes);
    if (withProbe) HuxCountSent(cb, HUX_PROBE_PACKET_SIZE);
    b.Release();
    uint32_t rc = withProbe ? WriteBuffers(cb, probe, sizeof probe, packet, bytes)
                            : WriteBuffers(cb, packet, bytes, nullptr, 0);
    b = HuxFindBlock(h);
    if (!b) return HUX_E_CLOSED;
    HuxDropReference(b.get());
    if (rc == 0) return 0;
    HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: TCP send error.", h);
    // A write error breaks the link, and the break's result is what this send returns.
    return HuxBreakConnection(b.get(), rc);
}

uint32_t TcpSendAsync(HuxBlockLock& b, const uint8_t* packet, HuxSendCallback callback,
                      uintptr_t user) {
    if (const uint32_t rc = WaitForSlot(b, &HuxControlBlock::m_hSocketSendSemaphore)) return rc;
    HuxControlBlock* cb = b.get();
    const uint32_t h = cb->m_handle;
    // The size comes from the packet's own header: body length plus header size.
    const uint32_t bytes = uint32_t{DecodeHeader(packet).length} + HUX_HEADER_SIZE;
    // The probe buffer is shared with the queued job so it outlives this call. packet is captured
    // as a pointer and must stay valid until the callback.
    auto probe = std::make_shared<std::array<uint8_t, HUX_PROBE_PACKET_SIZE>>();
    const bool withProbe = HuxPiggyBackProbe(cb, probe->data());
    HuxCountSent(cb, bytes);
    if (withProbe) HuxCountSent(cb, HUX_PROBE_PACKET_SIZE);
    b.Release();
    // On a pool thread, the job writes, breaks the link by handle on error, frees the send slot,
    // and reports through the callback with 0 bytes on failure. It then releases the reference
    // taken in WaitForSlot.
    auto job = [cb, h, packet, bytes, probe, withProbe, callback, user] {
        uint32_t rc = withProbe
                          ? WriteBuffers(cb, probe->data(), HUX_PROBE_PACKET_SIZE, packet, bytes)
                          : WriteBuffers(cb, packet, bytes, nullptr, 0);
        if (rc != 0) {
            HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: TCP send error.", h);
            HuxBreakConnectionByHandle(h, rc);
        }
        HuxReleaseSendSemaphore(h);
        HuxBuffer desc{bytes, const_cast<uint8_t*>(packet)};
        callback(&desc, rc, rc == 0 ? bytes : 0, 0, user);
        HuxReleaseReference(h);
    };
    // If the job cannot be queued, the slot and reference are given back here and the callback is
    // never called.
    if (HuxGlobal().pool.Queue(job) != 0) {
        HuxReleaseSendSemaphore(h);
        HuxReleaseReference(h);
        return HUX_WSAENOBUFS;
    }
    return 0;
}

uint32_t TcpSendFragment(HuxBlockLock& b, const uint8_t* packet, uint32_t offset, uint32_t length) {
    HuxControlBlock* cb = b.get();
    const uint32_t h = cb->m_handle;
    const uint32_t total = uint32_t{DecodeHeader(packet).length} + HUX_HEADER_SIZE;
    // The range must lie inside the packet, tested so that no addition can overflow. With a total
    // of 100, offset 90 allows length 10 but not 11.
    if (offset > total || length > total - offset) return HUX_WSAEINVAL;
    // HUX_OPT_FRAGMENT marks a packet partly on the wire. It is cleared on error or when the last
    // fragment is written.
    cb->m_options |= HUX_OPT_FRAGMENT;
    HuxAddReference(cb);
    b.Release();
    uint32_t rc = WriteBuffers(cb, packet + offset, length, nullptr, 0);
    b = HuxFindBlock(h);
    if (!b) return HUX_E_CLOSED;
    cb = b.get();
    HuxDropReference(cb);
    if (rc != 0) {
        HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: TCP send error.", h);
        cb->m_options &= ~HUX_OPT_FRAGMENT;
        return HuxBreakConnection(cb, rc);
    }
    // Complete once the whole packet, header included, has gone out.
    if (offset + length >= total) {
        cb->m_options &= ~HUX_OPT_FRAGMENT;
        // Bytes are counted once, for the whole packet, when a fragment reaches its end.
        HuxCountSent(cb, total);
    }
    return 0;
}

void TcpSendProbeAsync(HuxControlBlock* cb, const uint8_t* packet, std::atomic<bool>* busy) {
    const uint32_t h = cb->m_handle;
    // busy is set before queuing and cleared by the job, or here when queuing fails, so the caller
    // can tell whether a probe write is still out.
    busy->store(true);
    HuxAddReference(cb);
    HuxCountSent(cb, HUX_PROBE_PACKET_SIZE);
    auto job = [cb, h, packet, busy] {
        uint32_t rc = WriteBuffers(cb, packet, HUX_PROBE_PACKET_SIZE, nullptr, 0);
        if (rc != 0) HuxBreakConnectionByHandle(h, rc);
        busy->store(false);
        HuxReleaseReference(h);
    };
    if (HuxGlobal().pool.Queue(job) != 0) {
        busy->store(false);
        // When queuing fails, the reference is dropped here directly, since no job will release
        // it.
        HuxDropReference(cb);
    }
}

uint32_t TcpGetSockOption(HuxControlBlock* cb, int level, int option, void* value,
                          uint32_t* length) {
    // Level 0, option 1 returns the local address without touching the socket, and needs a length
    // of exactly sizeof(sockaddr_in).
    if (level == 0 && option == 1) {
        if (*length != sizeof(sockaddr_in)) return HUX_WSAEFAULT;
        std::memcpy(value, &cb->m_localAddr, sizeof(sockaddr_in));
        return 0;
    }
    // Otherwise only level 0xFFFF with option 0x1001 (SO_SNDBUF) or 0x1002 (SO_RCVBUF) is served.
    if (level != 0xFFFF || (option != 0x1001 && option != 0x1002)) return HUX_WSAEOPNOTSUPP;
    if (cb->m_tcpSocket < 0 || cb->m_tcpClosed) return HUX_WSAENOTCONN;
    int v = 0;
    socklen_t len = sizeof v;
    if (*length < sizeof v) return HUX_WSAEFAULT;
    if (::getsockopt(cb->m_tcpSocket, SOL_SOCKET, option == 0x1001 ? SO_SNDBUF : SO_RCVBUF, &v,
                     &len) != 0)
        return HuxStatusFromErrno(errno);
    // On success, length becomes the size of an int.
    std::memcpy(value, &v, sizeof v);
    *length = sizeof v;
    return 0;
}

uint32_t TcpSetSockOption(HuxControlBlock* cb, int level, int option, const void* value,
                          uint32_t length) {
    // Same option subset as the getter. value must hold at least an int, and only its first int is
    // used.
    if (level != 0xFFFF || (option != 0x1001 && option != 0x1002)) return HUX_WSAEOPNOTSUPP;
    if (cb->m_tcpSocket < 0 || cb->m_tcpClosed) return HUX_WSAENOTCONN;
    int v = 0;
    if (length < sizeof v) return HUX_WSAEFAULT;
    std::memcpy(&v, value, sizeof v);
    if (::setsockopt(cb->m_tcpSocket, SOL_SOCKET, option == 0x1001 ? SO_SNDBUF : SO_RCVBUF, &v,
                     sizeof v) != 0)
        return HuxStatusFromErrno(errno);
    return 0;
}

void HuxInstallTcpHooks() {
    HuxTransportHooks& hooks = HuxGlobal().hooks;
    // probeTimer serves as the marker that hooks are installed, so a second call returns without
    // replacing them.
    if (hooks.probeTimer) return;
    hooks.enableKeepAlive = [](HuxControlBlock* cb) {
        if (cb->m_hbInterval == HUX_NO_HEARTBEATS || cb->m_tcpSocket < 0) return;
        const uint32_t interval = cb->m_hbInterval;
        // Keep-alive probes repeat every interval, or every quarter of interval times the
        // heartbeat count if that is longer. An interval of 2000 ms with a count of 8 gives 4000
        // ms.
        const uint32_t retry = std::max(interval, interval * cb->HeartbeatCount() / 4);
        int on = 1;
        // Both times go to the socket in whole seconds, at least 1: 2000 ms becomes 2 s and 500 ms
        // becomes 1 s.
        int idle = static_cast<int>(std::max<uint32_t>(interval / 1000, 1));
        int intvl = static_cast<int>(std::max<uint32_t>(retry / 1000, 1));
        // A failure is only traced, and the connection carries on.
        if (::setsockopt(cb->m_tcpSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
            ::setsockopt(cb->m_tcpSocket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
            ::setsockopt(cb->m_tcpSocket, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) != 0) {
            HuxTraceStatus(HUX_TRACE_INFO, HuxStatusFromErrno(errno),
                           "HUX %d: enable TCP keep-alive failed.", cb->m_handle);
        }
    };
    hooks.probeTimer = [](HuxControlBlock* cb) { HuxProbeTimer(cb); };
    hooks.ackTimer = [](HuxControlBlock* cb) { HuxAckTimer(cb); };
}

}  // namespace hux
