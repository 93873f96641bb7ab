/*
 * Keeps one VQR connection on a listening TCP socket and moves frames over it. WaitForConnection,
 * on the SCI thread, creates the listening socket when there is none, accepts a peer from the
 * allowed list, optionally wraps it in a secured channel, and moves m_state from kAccepting to
 * kConnected. ReadMessage and SendFrames first copy the connection's shared_ptr under m_lock and
 * then do their I/O without the lock. Close reacts to the current state by shutting sockets down
 * and dropping references, so a socket is closed only by its last user. Failed accepts and
 * handshakes add a doubling back-off to the next wait.
 */
#include "mediarouting/TransportProtocol.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "mediarouting/MRTrace.h"
#include "mediarouting/MRWire.h"
#include "platform/LastError.h"

namespace {

// Back-off sequence after repeated failures: 100, 200, 400, 800, 1600, 3200 ms, then 5000 ms from
// then on, because the next doubling (6400) is capped.
constexpr uint32_t kFirstBackoffMs = 100;
constexpr uint32_t kMaxBackoffMs = 5000;
// A longer host text is cut to 31 characters before it is parsed or resolved.
constexpr size_t kMaxHostText = 31;

}  // namespace

// Owns the listening descriptor; it is closed only when the last shared_ptr lets go, so an accept
// still running on another thread keeps it valid.
struct TransportProtocol::Socket {
    explicit Socket(int f) : fd(f) {}
    ~Socket() { close(fd); }
    int fd;
};

// An accepted connection and its channel; closed when its last user lets go.
struct TransportProtocol::Connection {
    explicit Connection(int f) : fd(f) {}
    // The channel sits on top of the descriptor, so it is closed before the descriptor.
    ~Connection() {
        if (channel) channel->Close();
        channel.reset();
        close(fd);
    }
    int fd;
    std::unique_ptr<platform::SecuredChannel> channel;
    // Bytes received on a plain connection and not yet taken (SCI thread only):
    // one receive brings in as many frames as have arrived.
    std::vector<uint8_t> pending;
    // The unread bytes are pending[pendingPos, pendingLen); the buffer is empty when pendingPos
    // reaches pendingLen.
    size_t pendingPos = 0;
    size_t pendingLen = 0;
};

TransportProtocol::TransportProtocol() = default;

TransportProtocol::~TransportProtocol() {
    // Close first wakes any call still blocked on a socket; the references are dropped after that.
    if (GetState() != kIdle) Close();
    std::lock_guard<std::mutex> g(m_lock);
    m_conn.reset();
    m_listen.reset();
}

// m_port and m_secure are stored even when resolving fails; m_host and m_local change only on
// success. The new address takes effect only when a listening socket is next created.
bool TransportProtocol::Configure(const char* host, uint32_t port, uint8_t secure) {
    std::lock_guard<std::mutex> g(m_lock);
    m_port = port;
    m_secure = secure;
    // A null host is treated like an empty one and listens on every interface.
    std::string text = host ? std::string(host).substr(0, kMaxHostText) : std::string();
    in_addr address{};
    if (text.empty()) {
        // Every interface: the host name often resolves to a loopback address.
        address.s_addr = htonl(INADDR_ANY);
        text = "0.0.0.0";
    } else if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
        // The system resolver: it reads the hosts file as well as DNS.
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = getaddrinfo(text.c_str(), nullptr, &hints, &found);
        if (rc != 0 || !found) {
            MRErrorMessageStatus(static_cast<uint32_t>(rc), "TransportProtocol: Configure: Invalid MR host IP name/address %s.",
                                 text.c_str());
            if (found) freeaddrinfo(found);
            return false;
        }
        // Only the first address the resolver returns is used.
        address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    m_host = text;
    m_local = sockaddr_in{};
    m_local.sin_family = AF_INET;
    // The port is cut to 16 bits, so 70000 would bind 4464.
    m_local.sin_port = htons(static_cast<uint16_t>(port));
    m_local.sin_addr = address;
    return true;
}

void TransportProtocol::SetSecuredChannelContext(std::shared_ptr<platform::TlsServerContext> context) {
    std::lock_guard<std::mutex> g(m_lock);
    m_tls = std::move(context);
}

bool TransportProtocol::SetAllowedPeers(const std::vector<std::string>& addresses) {
    // Every entry is parsed before the lock is taken, so one bad entry leaves the current list as
    // it was.
    std::vector<in_addr_t> allowed;
    for (const auto& a : addresses) {
        in_addr address{};
        if (inet_pton(AF_INET, a.c_str(), &address) != 1) {
            MRTraceMessage("TransportProtocol: allowed VQR address [%s] is not an IPv4 address.", a.c_str());
            return false;
        }
        allowed.push_back(address.s_addr);
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_allowed = std::move(allowed);
    return true;
}

// Called from WaitForConnection with m_lock held. The backlog is 1.
bool TransportProtocol::CreateListeningSocket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) MRFailMessageStatus(errno, "TransportProtocol: Unable to create socket.");
    auto s = std::make_shared<Socket>(fd);
    int on = 1;
    // Must be set before bind to take effect.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // a restart binds again at once
    if (bind(fd, reinterpret_cast<const sockaddr*>(&m_local), sizeof m_local) != 0)
        MRFailMessageStatus(errno, "TransportProtocol: Unable to bind socket.");
    linger lg{1, 0};  // closing resets the connection
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
        MRFailMessageStatus(errno, "TransportProtocol: Unable to set linger socket option.");
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        MRFailMessageStatus(errno, "TransportProtocol: Unable to set TCP nodelay option.");
    if (listen(fd, 1) != 0) MRFailMessageStatus(errno, "TransportProtocol: Unable to listen.");
    m_listen = std::move(s);
    MRTraceMessage("TransportProtocol: Start Listening at %s:%d...", m_host.c_str(), static_cast<int>(m_port));
    return true;
}

void TransportProtocol::NoteFailure() {
    // Runs under m_lock. Starting from 0 it gives 100, and each later failure doubles the delay up
    // to the 5000 ms limit.
    m_backoffMs = m_backoffMs == 0 ? kFirstBackoffMs : std::min(m_backoffMs * 2, kMaxBackoffMs);
}

bool TransportProtocol::WaitForConnection() {
    std::shared_ptr<Socket> listener;
    {
        std::unique_lock<std::mutex> g(m_lock);
        m_state = kAccepting;
        if (m_backoffMs) {
            // After a failure: pause, unless a stop comes first.
            m_wake.wait_for(g, std::chrono::milliseconds(m_backoffMs), [this] { return m_state != kAccepting; });
            if (m_state != kAccepting) {
                m_state = kIdle;
                return false;
            }
        }
        // Close resets m_listen from both the accepting and the connected state, so the first wait
        // after a Close binds the socket again.
        if (!m_listen) CreateListeningSocket();
        // The local copy keeps the socket alive if Close resets m_listen while accept is blocked.
        listener = m_listen;
    }

    int fd;
    sockaddr_in peer{};
    for (;;) {
        socklen_t peerLength = sizeof peer;
        // Runs outside m_lock so that Close can take the lock and shut the socket down.
        fd = accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0) break;
        bool allowed;
        {
            std::lock_guard<std::mutex> g(m_lock);
            // Both sides are in network byte order, as inet_pton and accept return them.
            allowed = m_allowed.empty() ||
                      std::find(m_allowed.begin(), m_allowed.end(), peer.sin_addr.s_addr) != m_allowed.end();
        }
        if (allowed) break;
        // The one connection slot is the VQR's: refuse anyone else without
        // giving up the listen.
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        MRTraceMessage("TransportProtocol: connection from %s refused: not an allowed VQR address.", text);
        close(fd);
    }
    // If Close already dropped m_listen, the listening socket is closed here.
    listener.reset();
    if (fd < 0) {
        MRTraceMessage("TransportProtocol: unable to accept connection.");
        std::lock_guard<std::mutex> g(m_lock);
        // A failure caused by a stop (state already kStopRequested) does not lengthen the
        // back-off.
        if (m_state == kAccepting) NoteFailure();
        m_state = kIdle;
        return false;
    }

    auto conn = std::make_shared<Connection>(fd);
    std::shared_ptr<platform::TlsServerContext> tls;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Kept here so that a Close during the handshake can shut it down.
        m_conn = conn;
        tls = m_tls;
        if (!m_secure) {
            // Converts milliseconds to a timeval: the default 10000 ms becomes 10 s and 0 µs, and
            // 2500 ms becomes 2 s and 500000 µs. The value is read for each new connection.
            timeval tv{static_cast<time_t>(m_sendTimeoutMs / 1000),
                       static_cast<suseconds_t>((m_sendTimeoutMs % 1000) * 1000)};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
    }
    if (m_secure) {
        MRTraceMessage("TransportProtocol: trying to establish secure channel");
        std::string reason = "no TLS material is configured";
        std::unique_ptr<platform::SecuredChannel> channel;
        // The handshake runs outside m_lock; when it fails, reason carries the cause into the
        // trace.
        if (tls) channel = platform::createSecuredChannel(fd, platform::CHANNEL_TYPE_SERVER, tls, reason);
        if (!channel) {
            MRTraceMessage("TransportProtocol: createSecuredChannel unable to get secure channel.");
            MRTraceMessage("TransportProtocol: secure channel not established: %s", reason.c_str());
            std::lock_guard<std::mutex> g(m_lock);
            if (m_state == kAccepting) NoteFailure();
            m_state = kIdle;
            return false;
        }
        std::lock_guard<std::mutex> g(m_lock);
        // Attached under the lock because ChannelName reads it from other threads.
        conn->channel = std::move(channel);
    }

    std::lock_guard<std::mutex> g(m_lock);
    // A Close during the handshake set kStopRequested; the new connection is shut down and
    // dropped, but only if m_conn still points to it.
    if (m_state == kStopRequested) {
        if (m_conn == conn) {
            shutdown(conn->fd, SHUT_RDWR);
            m_conn.reset();
        }
        m_state = kIdle;
        return false;
    }
    m_state = kConnected;
    // A successful connection ends the back-off.
    m_backoffMs = 0;
    MRTraceMessage("TransportProtocol: connection established.");
    return true;
}

// Fills exactly n bytes, taking buffered bytes first. For example, if a plain recv brings in 300
// bytes, a header read of 8 copies 8 and sets pendingPos to 8, and a following 50-byte body read
// is served from bytes 8 to 58 without another recv.
bool TransportProtocol::ReadExact(Connection& c, uint8_t* p, uint32_t n) {
    constexpr size_t kReadAhead = 64 * 1024;
    uint32_t got = 0;
    while (got < n) {
        if (c.pendingPos < c.pendingLen) {
            const size_t take = std::min<size_t>(c.pendingLen - c.pendingPos, n - got);
            std::memcpy(p + got, c.pending.data() + c.pendingPos, take);
            c.pendingPos += take;
            got += static_cast<uint32_t>(take);
            continue;
        }
        const uint32_t want = n - got;
        // Receive takes an int count, so a single call asks for at most 2^30 bytes.
        const int ask = want > (1u << 30) ? (1 << 30) : static_cast<int>(want);
        int r;
        int code;
        if (c.channel) {
            r = c.channel->Receive(p + got, ask);
            // A channel reports failure as a negative error code, which is turned back into a
            // positive status.
            code = -r;
        } else {
            // Small reads go through the read-ahead buffer, large ones straight in.
            const bool direct = want >= kReadAhead;
            // A direct read happens only when the buffer is empty, so no bytes arrive out of
            // order.
            if (!direct && c.pending.empty()) c.pending.resize(kReadAhead);
            ssize_t k;
            do {
                k = direct ? recv(c.fd, p + got, static_cast<size_t>(ask), 0)
                           : recv(c.fd, c.pending.data(), c.pending.size(), 0);
            } while (k < 0 && errno == EINTR);
            r = static_cast<int>(k);
            // Captured right after recv, before any later call can change errno.
            code = errno;
            if (r > 0 && !direct) {
                c.pendingPos = 0;
                c.pendingLen = static_cast<size_t>(r);
                // Goes back round the loop so the new bytes are copied out of the buffer.
                continue;
            }
        }
        if (r == 0) return false;  // the peer closed
        if (r < 0) {
            MRErrorMessageStatus(static_cast<uint32_t>(code), "TransportProtocol(%s): Error receiving data from VQR.",
                                 c.channel ? "Secured Channel" : "Non-Secured Channel");
            return false;
        }
        got += static_cast<uint32_t>(r);
    }
    return true;
}

void TransportProtocol::DropConnection() {
    // Keeps the listening socket. The state goes back to idle only from kConnected, so a state set
    // by a concurrent Close is left as it is.
    std::lock_guard<std::mutex> g(m_lock);
    if (m_conn) {
        shutdown(m_conn->fd, SHUT_RDWR);
        m_conn.reset();
    }
    if (m_state == kConnected) m_state = kIdle;
}

bool TransportProtocol::ReadMessage(std::vector<uint8_t>& buffer, uint32_t& type, uint32_t& length) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> g(m_lock);
        conn = m_conn;
    }
    if (!conn) return false;
    auto read = [&](uint8_t* p, uint32_t n) { return ReadExact(*conn, p, n); };
    // On success, length is the whole frame (body plus 8). On kTooLong it is the announced body
    // length.
    switch (MRReadFrame(read, buffer, type, length)) {
        case MRFrameResult::kOk:
            return true;
        case MRFrameResult::kTooLong:
            // Never allocate what a peer announces beyond the protocol's limit.
            MRTraceMessage("TransportProtocol: message length %u from VQR is above %u bytes; connection dropped.",
                           length, MR_MAX_MESSAGE_LENGTH);
            break;
        case MRFrameResult::kReadFailed:
            break;
    }
    DropConnection();
    return false;
}

bool TransportProtocol::SendMessage(const uint8_t* buffer) {
    // The first four header bytes are the body length; the frame is that plus 8, so a 120-byte
    // body sends 128 bytes.
    const uint32_t body = mrwire::GetU32(buffer);
    if (body > MR_MAX_MESSAGE_LENGTH) {
        MRTraceMessage("TransportProtocol: refusing to send a message of %u body bytes.", body);
        return false;
    }
    return SendFrames(buffer, body + 8);
}

bool TransportProtocol::SendFrames(const uint8_t* buffer, size_t total) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> g(m_lock);
        conn = m_conn;
    }
    if (!conn) return false;
    size_t sent = 0;
    // Send may take only part of the data, so the loop continues from the offset reached.
    while (sent < total) {
        int r;
        int code;
        if (conn->channel) {
            r = conn->channel->Send(buffer + sent,
                                    static_cast<int>(std::min<size_t>(total - sent, INT_MAX)));
            code = -r;
        } else {
            ssize_t k;
            do {
                // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE.
                k = send(conn->fd, buffer + sent, total - sent, MSG_NOSIGNAL);
            } while (k < 0 && errno == EINTR);
            r = static_cast<int>(k);
            // The send time-out shows up as EAGAIN or EWOULDBLOCK and is reported as ETIMEDOUT.
            code = (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? ETIMEDOUT : errno;
        }
        // A zero result counts as a failure too; otherwise the loop would never end.
        if (r <= 0) {
            MRErrorMessageStatus(static_cast<uint32_t>(code), "TransportProtocol(%s): Error sending data to VQR.",
                                 conn->channel ? "Secured Channel" : "Non-Secured Channel");
            // Part of a frame may be out: the stream cannot be used again.
            std::lock_guard<std::mutex> g(m_lock);
            // Only shut down, not released: the reader's next receive fails, and ReadMessage then
            // drops the connection.
            shutdown(conn->fd, SHUT_RDWR);
            return false;
        }
        sent += static_cast<size_t>(r);
    }
    return true;
}

void TransportProtocol::Close() {
    std::lock_guard<std::mutex> g(m_lock);
    switch (m_state) {
        case kIdle:
            if (m_conn) {
                shutdown(m_conn->fd, SHUT_RDWR);
                m_conn.reset();
            }
            break;
        case kAccepting:
            // WaitForConnection sees this state after its pause, after a failed accept or after
            // the handshake, and returns false.
            m_state = kStopRequested;
            MRTraceMessage("TransportProtocol: Stop Listening at %s:%d...previous in connecting state", m_host.c_str(),
                           static_cast<int>(m_port));
            if (m_listen) {
                shutdown(m_listen->fd, SHUT_RDWR);  // wakes the accept
                m_listen.reset();
            }
            // m_conn stays set so that WaitForConnection can recognise and drop the connection
            // whose handshake it was running.
            if (m_conn) shutdown(m_conn->fd, SHUT_RDWR);  // ends a handshake in progress
            m_wake.notify_all();
            break;
        case kConnected:
            m_state = kIdle;
            if (m_conn) {
                shutdown(m_conn->fd, SHUT_RDWR);  // wakes a blocked read
                m_conn.reset();
            }
            // The listening socket is dropped as well, so the next WaitForConnection binds again
            // with the current address.
            if (m_listen) {
                shutdown(m_listen->fd, SHUT_RDWR);
                m_listen.reset();
            }
            MRTraceMessage("TransportProtocol: Stop Listening at %s:%d...", m_host.c_str(), static_cast<int>(m_port));
            break;
        case kStopRequested:
            // A second stop before the first ended has nothing left to do.
            MRTraceMessage("TransportProtocol: invalid state.");
            break;
    }
}

const char* TransportProtocol::ChannelName() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_conn && m_conn->channel ? "Secured Channel" : "Non-Secured Channel";
}

int TransportProtocol::GetState() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_state;
}

uint16_t TransportProtocol::LocalPort() const {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_listen) return 0;
    sockaddr_in a{};
    socklen_t n = sizeof a;
    // With port 0 configured, this gives the port the system chose at bind time.
    if (getsockname(m_listen->fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
    return ntohs(a.sin_port);
}
