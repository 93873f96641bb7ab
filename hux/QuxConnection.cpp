/*
 * Runs the connect handshake, data path and watch of a same-machine link. Connect creates this
 * side's socket and attaches to the listener's socket (process id 0). It writes a version-1
 * request there, then waits on its own socket for a version-2 response naming the peer's socket,
 * which it opens and checks. Send writes into the peer's socket, and Receive reads its own with
 * one reader at a time. A watch thread waits on an eventfd, on a pidfd for the peer and on both
 * closed flags, and ends the link through Break, which keeps the first reason and runs the user
 * event outside the state lock.
 */
#include "hux/QuxConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "hux/HuxStatus.h"
#include "hux/HuxTrace.h"
#include "platform/SharedMemory.h"

namespace hux {

namespace {

using Clock = std::chrono::steady_clock;

// Starts at 1, so the first default handle is 1 and its low 16 bits give local port 1.
std::atomic<int> g_nextHandle{1};
// Used only by Connect's default lock and unlock; a thread already holding it may take it again
// because it is recursive.
std::recursive_mutex g_connectLock;

void SleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint32_t ElapsedMs(Clock::time_point start) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Gives a descriptor that polls readable once the process exits, or -1 with errno set; ENOSYS
// marks a kernel without the call.
int PidfdOpen(uint32_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

}  // namespace

int QuxNextHandle() {
    return g_nextHandle.fetch_add(1);
}

// Little-endian layout: payload length 8 (bytes 0–1), type, version, code 1 (bytes 4–5), port
// (6–7), pid (8–11). Port 0x1234 becomes out[6]=0x34, out[7]=0x12.
void EncodeQuxConnect(const QuxConnectPacket& p, uint8_t out[QUX_CONNECT_PACKET_SIZE]) {
    out[0] = 8;
    out[1] = 0;
    out[2] = QUX_CONNECT_TYPE;
    out[3] = p.version;
    out[4] = 1;
    out[5] = 0;
    out[6] = static_cast<uint8_t>(p.port);
    out[7] = static_cast<uint8_t>(p.port >> 8);
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(p.pid >> (8 * i));
}

// The length check comes before any byte is read, so all 12 indexed bytes exist. The version must
// equal the one expected, so a request never decodes as a response.
bool DecodeQuxConnect(const uint8_t* in, uint32_t length, uint8_t version, QuxConnectPacket* p) {
    if (length < QUX_CONNECT_PACKET_SIZE) return false;
    if (in[0] != 8 || in[1] != 0 || in[2] != QUX_CONNECT_TYPE || in[3] != version) return false;
    if (in[4] != 1 || in[5] != 0) return false;
    p->version = version;
    p->port = static_cast<uint16_t>(in[6] | in[7] << 8);
    p->pid =
        uint32_t(in[8]) | uint32_t(in[9]) << 8 | uint32_t(in[10]) << 16 | uint32_t(in[11]) << 24;
    return true;
}

// Pid 0x1a2b and port 80 give "[0x1a2b]/[80]".
std::string FormatQuxAddress(uint32_t pid, uint16_t port) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "[0x%x]/[%d]", pid, int(port));
    return buf;
}

QuxConnection::QuxConnection(int handle, const QuxTimings& timings)
    : m_handle(handle), m_timings(timings) {
    // On failure m_wakeFd stays -1, and StartWatch then breaks the link with HUX_E_THREAD_START.
    m_wakeFd = eventfd(0, EFD_CLOEXEC);
}

QuxConnection::~QuxConnection() {
    Close(HUX_E_CLOSED);
    if (m_wakeFd >= 0) close(m_wakeFd);
}

std::string QuxConnection::LocalAddressString() const {
    return FormatQuxAddress(0, m_localPort);
}

std::string QuxConnection::RemoteAddressString() const {
    return FormatQuxAddress(static_cast<uint32_t>(getpid()), m_remotePort);
}

// The callback is copied under the lock but called outside it, so it may call Status or Break
// without deadlocking on m_stateLock.
void QuxConnection::SetUserEvent(std::function<void()> onBroken) {
    bool broken;
    {
        std::lock_guard<std::mutex> lk(m_stateLock);
        m_onBroken = std::move(onBroken);
        broken = !m_connected;
    }
    // A link that broke before anyone listened still tells its new owner.
    if (broken) {
        std::function<void()> cb;
        {
            std::lock_guard<std::mutex> lk(m_stateLock);
            cb = m_onBroken;
        }
        if (cb) cb();
    }
}

uint32_t QuxConnection::Status() const {
    std::lock_guard<std::mutex> lk(m_stateLock);
    return m_connected ? 0 : m_reason;
}

// Only the first call changes state; later calls return the stored reason, so racing breaks agree
// on one reason.
uint32_t QuxConnection::Break(uint32_t reason) {
    std::function<void()> cb;
    {
        std::lock_guard<std::mutex> lk(m_stateLock);
        if (!m_connected) return m_reason;
        m_connected = false;
        m_reason = reason;
        // Packets the peer queued before it went stay readable; a break of
        // our own making ends reading at once and tells the peer.
        m_draining = reason == HUX_E_QUX_PEER_ENDED || reason == HUX_E_QUX_PEER_CLOSED;
        cb = m_onBroken;
    }
    HuxTraceStatus(HUX_TRACE_INFO, reason, "HUX %d: Breaking connection.", m_handle);
    // Draining keeps the own socket readable but non-blocking; any other reason stops it so a
    // blocked Read returns. The peer socket is always stopped, ending any Write that waits for
    // room.
    if (m_own) {
        if (m_draining)
            m_own->DrainOnly();
        else
            m_own->Stop();
    }
    if (m_peer) m_peer->Stop();
    // Wakes the watch thread's poll so it exits without waiting for watchPollMs.
    if (m_wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(m_wakeFd, &one, sizeof one);
        (void)n;
    }
    // Releases StartWatch waiting for the first heartbeat and Receive waiting for the reader slot.
    m_stateCv.notify_all();
    if (cb) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: Indicate to user connection has been broken.", m_handle);
        cb();
    }
    return reason;
}

void QuxConnection::Close(uint32_t reason) {
    std::lock_guard<std::mutex> lk(m_closeLock);
    Break(reason);
    // Stops the own socket even when Break chose drain-only (or did nothing because already
    // broken), so reading ends at close.
    if (m_own) m_own->Stop();
    if (m_watch.joinable()) {
        // Close can run on the watch thread itself through the user event; joining there would
        // join the thread with itself, so it detaches instead.
        if (m_watch.get_id() == std::this_thread::get_id())
            m_watch.detach();
        else
            m_watch.join();
    }
    // The sockets stay mapped until destruction, so a caller still inside an
    // operation never touches freed memory; the name goes now.
    if (m_own) m_own->UnlinkName();
}

uint32_t QuxConnection::StartWatch() {
    if (m_wakeFd < 0) return Break(HUX_E_THREAD_START);
    try {
        m_watch = std::thread(&QuxConnection::WatchThread, this);
    } catch (...) {
        OVLTraceMessage("HUX %d: QUX heartbeat thread creation failed.", m_handle);
        Break(HUX_E_THREAD_START);
        return HUX_E_THREAD_START;
    }
    std::unique_lock<std::mutex> lk(m_stateLock);
    // Returns once the watch either set m_firstHeartbeat or broke the link, whichever comes first.
    m_stateCv.wait(lk, [this] { return m_firstHeartbeat || !m_connected; });
    if (!m_firstHeartbeat) {
        lk.unlock();
        HuxTrace(HUX_TRACE_INFO, "HUX %d:  Connection broken while waiting for first heartbeat.",
                 m_handle);
        return HUX_E_NO_FIRST_HEARTBEAT;
    }
    return 0;
}

void QuxConnection::WatchThread() {
    HuxTrace(HUX_TRACE_INFO, "HUX %d: QUX heartbeat thread started.", m_handle);
    // The id checked at connect time; the section's copy is the peer's to
    // rewrite.
    const uint32_t pid = m_peerPid;
    // Uses m_peerPid rather than the section's creator id, which the peer process could rewrite.
    int pidfd = pid != 0 ? PidfdOpen(pid) : -1;
    const bool polling = pidfd < 0 && errno == ENOSYS;  // kernels without pidfd: ask kill(0)
    if (pidfd < 0 && !polling) {
        Break(HUX_E_QUX_PEER_ENDED);
    } else {
        {
            std::lock_guard<std::mutex> lk(m_stateLock);
            m_firstHeartbeat = true;
        }
        m_stateCv.notify_all();
        // With no pidfd (polling mode) only the eventfd is passed to poll; a poll time-out of
        // watchPollMs lets the loop still check liveness and the closed flags.
        pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        for (;;) {
            int n = poll(fds, pidfd >= 0 ? 2 : 1, static_cast<int>(m_timings.watchPollMs));
            // A failed poll is only reported; the loop goes on and checks liveness and flags as on
            // a time-out.
            if (n < 0 && errno != EINTR) {
                OVLFailMessage("Wait failed in QUX heartbeat thread.");
            }
            // The eventfd is checked first: once Break has signalled it, the thread ends without
            // examining the peer.
            if (n > 0 && (fds[0].revents & POLLIN)) break;
            bool peerGone = (n > 0 && pidfd >= 0 && fds[1].revents != 0) ||
                            (polling && !ProcessMayBeAlive(pid));
            // The peer's names are removed before Break so that a new connect does not attach to a
            // dead socket.
            if (peerGone) {
                // Its names would outlive it; nobody else will remove them.
                m_peer->UnlinkName();
                RemoveDeadListener();
                Break(HUX_E_QUX_PEER_ENDED);
                break;
            }
            if (m_peer->IsClosedSignalled()) {
                Break(HUX_E_QUX_PEER_CLOSED);
                break;
            }
            if (m_own->IsClosedSignalled()) {
                Break(HUX_E_QUX_LOCAL_CLOSED);
                break;
            }
        }
    }
    if (pidfd >= 0) close(pidfd);
    HuxTrace(HUX_TRACE_INFO, "HUX %d: QUX heartbeat thread exiting.", m_handle);
}

void QuxConnection::RemoveDeadListener() {
    // Port 0 means the connection did not come through a listener, so there is nothing to remove.
    if (m_listenPort == 0) return;
    uint32_t rc = 0;
    std::unique_ptr<QUXSocket> l = QUXSocket::Open(0, m_listenPort, &rc);
    // Only called once the peer is known to have ended (a zombie still
    // answers kill(0), its pidfd does not lie).
    if (l && l->CreatorPid() == m_peerPid) l->UnlinkName();
}

uint32_t QuxConnection::Receive(uint8_t* buffer, uint32_t size) {
    {
        // One reader at a time.
        std::unique_lock<std::mutex> lk(m_stateLock);
        // A link broken by the peer stays readable while m_draining holds, so queued packets are
        // still delivered.
        auto ended = [this] { return !m_connected && !m_draining; };
        if (ended()) return m_reason;
        m_stateCv.wait(lk, [&] { return !m_reading || ended(); });
        if (ended()) return HUX_E_BROKEN;
        // m_reading is the single-reader slot; it is cleared after Read and waiters are notified
        // below.
        m_reading = true;
    }
    uint32_t rc = m_own->Read(buffer, size);
    bool broken;
    {
        std::lock_guard<std::mutex> lk(m_stateLock);
        m_reading = false;
        broken = !m_connected;
        // After a break any failed read means the ring is drained.
        if (broken && rc != 0 && rc != HUX_E_BUFFER_TOO_SMALL) m_draining = false;
    }
    m_stateCv.notify_all();
    if (rc == 0) {
        // The header's 16-bit payload length plus 4 header bytes: a connect packet with 8,0 counts
        // 12 bytes.
        uint32_t total = (buffer[0] | buffer[1] << 8) + 4u;
        ++m_packetsReceived;
        m_bytesReceived += total;
        return 0;
    }
    if (rc == HUX_E_BUFFER_TOO_SMALL) return rc;
    if (!broken) OVLTraceMessage("HUX %d: QUX receive error.", m_handle);
    // When already broken, Break returns the first reason, so a drained link reports the peer's
    // reason rather than the read's.
    return Break(rc);
}

uint32_t QuxConnection::Send(const uint8_t* packet) {
    if (uint32_t s = Status()) return s;
    uint32_t rc = m_peer->Write(packet);
    if (rc == 0) {
        ++m_packetsSent;
        m_bytesSent += (packet[0] | packet[1] << 8) + 4u;
        return 0;
    }
    if (Status() == 0) OVLTraceMessage("HUX %d: QUX send error.", m_handle);
    return Break(rc);
}

uint32_t QuxConnection::SendFragment(const uint8_t* packet, uint32_t offset, uint32_t length) {
    const uint32_t total = (packet[0] | packet[1] << 8) + 4u;
    // 64-bit sum avoids wrap-around. For a 12-byte packet, offset 0 length 8 returns 0 without
    // sending; offset 8 length 4 reaches 12 and sends all 12 bytes.
    if (uint64_t(offset) + length < total) return 0;
    return Send(packet);
}

uint32_t QuxConnection::Connect(const QuxConnectArgs& args, std::unique_ptr<QuxConnection>* out) {
    out->reset();
    // Caller-supplied lock and unlock replace the module mutex; both are released only during the
    // pause between attempts.
    auto lock = args.lock ? args.lock : [] { g_connectLock.lock(); };
    auto unlock = args.unlock ? args.unlock : [] { g_connectLock.unlock(); };
    const QuxHandleSource newHandle =
        args.newHandle ? args.newHandle : QuxHandleSource(QuxNextHandle);
    const QuxTimings& t = args.timings;
    const uint32_t myPid = static_cast<uint32_t>(getpid());

    lock();
    const Clock::time_point start = Clock::now();
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) {
            unlock();
            uint32_t pause = t.retryIntervalMs;
            if (args.timeoutMs != HUX_INFINITE) {
                uint32_t used = ElapsedMs(start);
                // The pause is cut to the time left: retry 10000, timeout 15000, used 12000 gives
                // a 3000 ms pause.
                pause = std::min(pause, used < args.timeoutMs ? args.timeoutMs - used : 0);
            }
            SleepMs(pause);
            lock();
            if (args.timeoutMs != HUX_INFINITE && ElapsedMs(start) >= args.timeoutMs) break;
        }
        const int handle = newHandle();
        std::unique_ptr<QuxConnection> c(new QuxConnection(handle, t));
        c->m_localPort =
            args.localPort != 0 ? args.localPort : static_cast<uint16_t>(handle & 0xFFFF);
        uint32_t rc = 0;
        c->m_own = QUXSocket::Create(myPid, c->m_localPort, &rc);
        // A failure to create the own socket ends Connect at once with that status; it is not
        // retried.
        if (!c->m_own) {
            HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: Local QUX socket creation failed.", handle);
            unlock();
            return rc;
        }
        HuxTrace(HUX_TRACE_INFO, "HUX %d:  Connecting from local QUX address %s", handle,
                 c->LocalAddressString().c_str());

        std::unique_ptr<QUXSocket> listener;
        for (uint32_t i = 0; i < t.attachTries && !listener; ++i) {
            if (i > 0) SleepMs(t.attachIntervalMs);
            listener = QUXSocket::Open(0, args.remotePort, &rc);
            // A listener whose creator is dead is unlinked and treated as absent, so the next try
            // may find a fresh one.
            if (listener && !ProcessMayBeAlive(listener->CreatorPid())) {
                // A listener that died left its name behind.
                listener->UnlinkName();
                listener.reset();
                rc = HUX_ERROR_FILE_NOT_FOUND;
            }
            if (!listener)
                HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: Attach to QUX listen socket failed.",
                               handle);
        }
        bool ok = listener != nullptr;
        QuxConnectPacket response;
        if (ok) {
            HuxTrace(HUX_TRACE_INFO, "HUX %d: Attached to remote QUX address %s.", handle,
                     FormatQuxAddress(0, args.remotePort).c_str());
            uint8_t request[QUX_CONNECT_PACKET_SIZE];
            EncodeQuxConnect({QUX_CONNECT_REQUEST_VERSION, c->m_localPort, myPid}, request);
            if ((rc = listener->Write(request)) != 0) {
                OVLTraceMessage("HUX %d: QUX connect request write failed.", handle);
                ok = false;
            }
        }
        if (ok) {
            uint8_t buf[QUX_CONNECT_PACKET_SIZE];
            rc = c->m_own->Read(buf, sizeof buf, t.responseTimeoutMs);
            if (rc != 0) {
                OVLTraceMessage("HUX %d: QUX connect response read failed.", handle);
                ok = false;
            } else if (!DecodeQuxConnect(buf, sizeof buf, QUX_CONNECT_RESPONSE_VERSION,
                                         &response) ||
                       response.pid == 0) {
                OVLTraceMessage("HUX %d: Invalid QUX connect response received.", handle);
                ok = false;
            }
        }
        // The listener is only needed for the request; its mapping is released before the peer's
        // socket is opened.
        listener.reset();
        if (ok) {
            c->m_peer = QUXSocket::Open(response.pid, response.port, &rc);
            // The creator id must match the pid in the response, so a socket left under that name
            // by another process is refused.
            if (!c->m_peer || c->m_peer->CreatorPid() != response.pid) {
                OVLTraceMessage("HUX %d: Attach to remote QUX connection socket failed.", handle);
                c->m_peer.reset();
                ok = false;
            }
        }
        if (ok) {
            c->m_remotePort = response.port;
            c->m_peerPid = response.pid;
            c->m_listenPort = args.remotePort;
            c->m_onBroken = args.onBroken;
            HuxTrace(HUX_TRACE_INFO, "HUX %d: Connected to remote QUX address %s.", handle,
                     FormatQuxAddress(response.pid, response.port).c_str());
            rc = c->StartWatch();
            if (rc != 0) {
                c->Close(rc);
                unlock();
                return rc;
            }
            *out = std::move(c);
            unlock();
            return 0;
        }
        // Each failed attempt closes its connection, which unlinks the own socket's name before
        // the next attempt creates a new one.
        c->Close(HUX_E_CLOSED);
        if (args.timeoutMs != HUX_INFINITE && ElapsedMs(start) >= args.timeoutMs) break;
    }
    unlock();
    return HUX_WSAETIMEDOUT;
}

}  // namespace hux
