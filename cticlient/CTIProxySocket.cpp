#include "cticlient/CTIProxySocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "hux/Hux.h"
#include "logging/OVL.h"
#include "platform/SpinCountLock.h"
#include "runtime/SpinWait.h"

namespace {

// Frames waiting for the writer beyond this mean the server has stopped
// reading: refuse more rather than grow without bound.
constexpr size_t kMaxPendingBytes = 4 * 1024 * 1024;
// How long closing waits for frames already queued (a close request, say).
constexpr auto kDrainOnClose = std::chrono::milliseconds(500);

}  // namespace

struct CCTIProxySocket::Connection {
    int fd = -1;
    uint64_t generation = 0;
    std::unique_ptr<platform::SecuredChannel> channel;
    // Bytes received and not yet asked for: one read takes every frame that
    // has arrived, not a header and then a body. Receive thread only, on a
    // cache line of its own: the dispatch thread's count of references and
    // its queueing below would otherwise share it with every read.
    alignas(64) std::vector<uint8_t> in = std::vector<uint8_t>(64 * 1024);
    size_t head = 0, tail = 0;

    // Frames go out through a writer of their own: the caller only queues,
    // and whatever queued while the writer was in a send leaves in the next
    // one. A failed send shuts the connection down, so the receive thread
    // reports it lost like any other drop.
    alignas(64) SpinCountLock outLock;
    std::condition_variable_any outChanged;
    std::vector<uint8_t> out;
    std::atomic<bool> queued{false};  // set with out, for the writer's watch
    size_t outFrames = 0;             // frames in out
    bool writerAsleep = false;        // only then does a queued frame wake it
    bool writing = false;
    bool writeFailed = false;
    bool stopWriter = false;
    std::thread writer;

    const char* Name() const { return channel ? "Secured Channel" : "Non-Secured Channel"; }
    ~Connection() {
        StopWriter();
        channel.reset();
        if (fd >= 0) ::close(fd);
    }
    void Shutdown() {
        {
            std::lock_guard<SpinCountLock> g(outLock);
            stopWriter = true;
            out.clear();
            outFrames = 0;
        }
        outChanged.notify_all();
        if (channel) channel->Close();
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    void StartWriter() {
        writer = std::thread([this] { WriteLoop(); });
    }
    void StopWriter() {
        bool inSend;
        {
            std::lock_guard<SpinCountLock> g(outLock);
            stopWriter = true;
            inSend = writing;
        }
        outChanged.notify_all();
        // A send blocked on a server that stopped reading ends here.
        if (inSend && fd >= 0) ::shutdown(fd, SHUT_RDWR);
        if (writer.joinable()) writer.join();
    }
    bool Queue(const uint8_t* buffer, int length) {
        bool wake;
        {
            std::lock_guard<SpinCountLock> g(outLock);
            if (writeFailed || stopWriter) return false;
            if (out.size() + static_cast<size_t>(length) > kMaxPendingBytes) {
                OVLTraceMessage(
                    "(CTIProxySocket(%s))\tSendAll(): [%zu] bytes wait unsent; message refused.",
                    Name(), out.size());
                return false;
            }
            out.insert(out.end(), buffer, buffer + length);
            ++outFrames;
            queued.store(true, std::memory_order_release);
            wake = writerAsleep;
        }
        // All: a Drain waits on the same signal.
        if (wake) outChanged.notify_all();
        return true;
    }
    // Waits, within a bound, until every queued frame has been handed to the socket.
    void Drain() {
        std::unique_lock<SpinCountLock> g(outLock);
        outChanged.wait_for(g, kDrainOnClose,
                            [&] { return (out.empty() && !writing) || writeFailed || stopWriter; });
    }
    void WriteLoop() {
        std::vector<uint8_t> sending;
        bool watching = false;  // in a burst: the last send took several frames, or the watch paid
        std::unique_lock<SpinCountLock> g(outLock);
        for (;;) {
            // In a burst the writer watches a moment for more before it
            // sleeps: waking it costs the caller (the dispatch thread) more
            // than the watch costs the writer. Out of a burst it sleeps at once.
            if (watching && out.empty() && !stopWriter) {
                g.unlock();
                WatchFlag(queued, std::chrono::steady_clock::now() + kBurstWatch);
                g.lock();
                watching = !out.empty();
            }
            writerAsleep = true;
            outChanged.wait(g, [&] { return !out.empty() || stopWriter; });
            writerAsleep = false;
            if (stopWriter) return;
            sending.swap(out);
            watching = watching || outFrames > 1;
            outFrames = 0;
            queued.store(false, std::memory_order_relaxed);
            writing = true;
            g.unlock();
            const bool ok = SendBytes(sending.data(), sending.size());
            sending.clear();
            g.lock();
            writing = false;
            if (!ok) {
                writeFailed = true;
                out.clear();
                outFrames = 0;
                if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
            }
            outChanged.notify_all();
            if (!ok) return;
        }
    }
    bool SendBytes(const uint8_t* buffer, size_t length) {
        size_t sent = 0;
        while (sent < length) {
            const int chunk = static_cast<int>(std::min<size_t>(length - sent, 1 << 30));
            ssize_t r = channel ? channel->Send(buffer + sent, chunk)
                                : ::send(fd, buffer + sent, static_cast<size_t>(chunk),
                                         MSG_NOSIGNAL);
            if (r >= 0) {
                sent += static_cast<size_t>(r);
                continue;
            }
            if (!channel && errno == EINTR) continue;
            OVLTraceMessage("(CTIProxySocket(%s))\tSendAll(): Socket error: [%d].", Name(),
                            channel ? static_cast<int>(r) : errno);
            return false;
        }
        return true;
    }
};

CCTIProxySocket::~CCTIProxySocket() {
    Close();
}

std::shared_ptr<CCTIProxySocket::Connection> CCTIProxySocket::Current() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_conn;
}

void CCTIProxySocket::Publish() {
    m_live.store(m_conn.get(), std::memory_order_release);
    m_liveGeneration.store(m_conn ? m_conn->generation : 0, std::memory_order_release);
}

bool CCTIProxySocket::AcceptConnection(const char* host, uint16_t port, bool secured) {
    Close();
    OVLTraceMessage(
        "(CTIProxySocket)\tConnect(): Trying to connect to server: [%s], port: [%d] "
        "SecureConnection[%s].",
        host, port, secured ? "true" : "false");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
        HUX_HOST_ADDRESS resolved{};
        if (int status = HUXGetHostByName(host, &resolved, AF_INET); status != 0) {
            OVLErrorMessageStatus(
                static_cast<uint32_t>(status),
                "(CTIProxySocket)\tConnect(): HUXGetHostByName failed for host: [%s]", host);
            return false;
        }
        std::memcpy(&addr.sin_addr, resolved.address, 4);
    }
    auto conn = std::make_shared<Connection>();
    conn->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn->fd < 0) {
        OVLTraceMessage("(CTIProxySocket)\tConnect(): Error: [%d].", errno);
        return false;
    }
    OVLTraceMessage("(CTIProxySocket)\tConnect(): Socket open on server: [%s], port: [%d].", host,
                    port);
    {
        // Close may end the connect: a hanging connect must not outlive closing.
        std::lock_guard<std::mutex> g(m_lock);
        m_connecting = conn->fd;
    }
    const int rc = ::connect(conn->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int connectError = errno;
    bool aborted;
    {
        std::lock_guard<std::mutex> g(m_lock);
        aborted = m_connecting != conn->fd;
        m_connecting = -1;
    }
    if (rc != 0 || aborted) {
        OVLTraceMessage("(CTIProxySocket)\tConnect(): Error: [%d].",
                        rc != 0 ? connectError : ECONNABORTED);
        return false;
    }
    int one = 1;
    setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (secured) {
        std::shared_ptr<platform::TlsClientContext> tls;
        {
            std::lock_guard<std::mutex> g(m_lock);
            tls = m_tls;
        }
        std::string error;
        if (tls)
            conn->channel = platform::createSecuredChannel(conn->fd, platform::CHANNEL_TYPE_CLIENT,
                                                           tls, host, error);
        if (!conn->channel) {
            OVLTraceMessage("CTIProxySocket::AcceptConnection, Failed to create secure channel");
            if (!error.empty()) OVLTraceMessage("(CTIProxySocket)\tConnect(): %s", error.c_str());
            return false;
        }
    }
    conn->StartWriter();
    std::lock_guard<std::mutex> g(m_lock);
    conn->generation = ++m_generation;
    m_conn = std::move(conn);
    Publish();
    return true;
}

int CCTIProxySocket::RevMessage(uint8_t* buffer, int length) {
    return RevMessage(buffer, length, Generation());
}

int CCTIProxySocket::RevMessage(uint8_t* buffer, int length, uint64_t generation) {
    // A receive thread keeps its connection between reads while it is still
    // the current one, so taking a frame already received takes no lock (the
    // sender takes it for every request). Held, the connection cannot be
    // freed, so the same address means the same connection.
    thread_local std::shared_ptr<Connection> t_reading;
    if (!t_reading || t_reading.get() != m_live.load(std::memory_order_acquire) ||
        t_reading->generation != generation) {
        t_reading = Current();
        if (!t_reading || t_reading->generation != generation) {
            t_reading.reset();
            return kReadFailed;
        }
    }
    Connection* conn = t_reading.get();
    int got = 0;
    while (got < length) {
        if (conn->head < conn->tail) {
            const size_t n = std::min(conn->tail - conn->head, static_cast<size_t>(length - got));
            std::memcpy(buffer + got, conn->in.data() + conn->head, n);
            conn->head += n;
            got += static_cast<int>(n);
            continue;
        }
        conn->head = conn->tail = 0;
        const int room = static_cast<int>(conn->in.size());
        ssize_t r = conn->channel ? conn->channel->Receive(conn->in.data(), room)
                                  : ::recv(conn->fd, conn->in.data(), conn->in.size(), 0);
        if (r > 0) {
            conn->tail = static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0)
            OVLTraceMessage("(CTIProxySocket(%s))\tRevMessage(): Socket error: [%d].",
                            conn->Name(), conn->channel ? static_cast<int>(r) : errno);
        t_reading.reset();  // a connection that failed closes with its last holder
        return kReadFailed;
    }
    return length;
}

bool CCTIProxySocket::SendAll(const uint8_t* buffer, int length) {
    std::shared_ptr<Connection> conn = Current();
    if (!conn || length < 0) return false;
    return conn->Queue(buffer, length);
}

void CCTIProxySocket::Close() {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> g(m_lock);
        conn.swap(m_conn);
        Publish();
        if (m_connecting >= 0) ::shutdown(m_connecting, SHUT_RDWR);
        m_connecting = -1;
    }
    // Frames already queued (a close request) go out first; then a read
    // blocked on it fails; the descriptor closes with the last holder.
    if (conn) {
        conn->Drain();
        conn->Shutdown();
    }
}

void CCTIProxySocket::AbortConnect() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_connecting >= 0) ::shutdown(m_connecting, SHUT_RDWR);
    m_connecting = -1;
}

void CCTIProxySocket::CloseIf(uint64_t generation) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_conn && m_conn->generation == generation) conn.swap(m_conn);
        Publish();
    }
    if (conn) conn->Shutdown();
}

uint64_t CCTIProxySocket::Generation() {
    return m_liveGeneration.load(std::memory_order_acquire);
}

bool CCTIProxySocket::HasSocket() {
    return Generation() != 0;
}

const char* CCTIProxySocket::GetChannelName() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_conn ? m_conn->Name() : "Non-Secured Channel";
}

void CCTIProxySocket::SetTlsContext(std::shared_ptr<platform::TlsClientContext> context) {
    std::lock_guard<std::mutex> g(m_lock);
    m_tls = std::move(context);
}
