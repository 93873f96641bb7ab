/*
 * Watches TCP sockets for closure on one background thread that is started on first use and waits
 * on an epoll set. Each socket is registered one-shot for hang-up, peer half-close and error,
 * keyed by its block's handle rather than a pointer, so the thread looks the block up again and a
 * block already freed is simply not found. The thread then reads the socket's pending error and
 * either breaks the connection or, on a graceful close with unread data, leaves the break to the
 * reader. Stopping wakes the thread through an eventfd, joins it and closes both descriptors, so a
 * later watch starts a fresh thread.
 */
#include "hux/HuxClosureWatch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "hux/HuxConnTable.h"
#include "hux/HuxControlBlock.h"
#include "hux/HuxStatus.h"
#include "hux/HuxTrace.h"

namespace hux {

namespace {

class Watcher {
public:
    ~Watcher() { Stop(); }

    // Starts the thread under the lock if it is not running, then adds the socket. A failure at
    // either step is returned as a HUX status and the socket is not watched.
    uint32_t Add(int fd, uint32_t handle) {
        std::lock_guard<std::mutex> l(m_lock);
        if (uint32_t rc = StartLocked(); rc != 0) return rc;
        epoll_event ev{};
        // EPOLLIN is not requested, so ordinary incoming data never wakes the thread. EPOLLONESHOT
        // disables the socket after its first event and nothing re-arms it, so each watch reports
        // at most once.
        ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
        ev.data.u64 = handle;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return HuxStatusFromErrno(errno);
        return 0;
    }

    // Skipped when Stop has already closed the epoll set. An error from the removal, for example
    // for a socket not in the set, is ignored.
    void Remove(int fd) {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_epoll >= 0) epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    }

    void Stop() {
        std::thread t;
        {
            std::lock_guard<std::mutex> l(m_lock);
            if (m_wake >= 0) {
                uint64_t one = 1;
                (void)!write(m_wake, &one, sizeof one);
            }
            // The thread is moved out under the lock but joined after the lock is dropped, so a
            // callback still running on that thread that reaches Add or Remove can take the lock
            // instead of deadlocking.
            t = std::move(m_thread);
        }
        if (t.joinable()) t.join();
        std::lock_guard<std::mutex> l(m_lock);
        if (m_epoll >= 0) close(m_epoll);
        if (m_wake >= 0) close(m_wake);
        m_epoll = m_wake = -1;
    }

private:
    // A joinable thread means the epoll set and wake descriptor already exist. The wake descriptor
    // is keyed by UINT64_MAX, a value no 32-bit handle can take, and the thread gets a copy of the
    // epoll descriptor instead of reading the member.
    uint32_t StartLocked() {
        if (m_thread.joinable()) return 0;
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_epoll < 0 || m_wake < 0) return HuxStatusFromErrno(errno);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = UINT64_MAX;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
        try {
            m_thread = std::thread([ep = m_epoll] { Run(ep); });
        } catch (const std::system_error& e) {
            return HuxStatusFromErrno(e.code().value());
        }
        return 0;
    }

    // Takes up to 16 events per wait and retries after a signal interruption. Any other wait
    // failure, or the wake key, ends the thread, even when handle events follow in the same batch.
    static void Run(int ep) {
        epoll_event events[16];
        for (;;) {
            int n = epoll_wait(ep, events, 16, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == UINT64_MAX) return;
                ConnectionMonitorCallBack(static_cast<uint32_t>(events[i].data.u64));
            }
        }
    }

    std::mutex m_lock;
    int m_epoll = -1;
    int m_wake = -1;
    std::thread m_thread;
};

// Constructed on first use; its destructor runs Stop at program exit.
Watcher& TheWatcher() {
    static Watcher w;
    return w;
}

}  // namespace

// With no socket, or a watch already running, nothing is done and 0 is returned, so repeated calls
// are harmless. The flag is set only after a successful registration.
uint32_t HuxStartClosureWatch(HuxControlBlock* cb) {
    if (cb->m_tcpSocket < 0 || cb->m_closureWatched) return 0;
    uint32_t rc = TheWatcher().Add(cb->m_tcpSocket, cb->m_handle);
    if (rc != 0) {
        HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX %d: Call to RegisterWaitForSingleObject failed.",
                       cb->m_handle);
        return rc;
    }
    cb->m_closureWatched = true;
    return 0;
}

void HuxStopClosureWatch(HuxControlBlock* cb) {
    if (!cb->m_closureWatched) return;
    cb->m_closureWatched = false;
    TheWatcher().Remove(cb->m_tcpSocket);
}

// Runs on the watch thread and holds the block's bucket lock for the rest of the call. SO_ERROR
// reads and clears the socket's pending error; 0 there means a close without error, which is
// passed on as a graceful close.
uint32_t ConnectionMonitorCallBack(uint32_t handle) {
    HuxBlockLock b = HuxFindBlock(handle);
    if (!b) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: No HUX block found, for ConnectionMonitorCallBack() ",
                 handle);
        return HUX_E_UNKNOWN_HANDLE;
    }
    HuxControlBlock* cb = b.get();
    if (cb->m_tcpClosed || cb->m_tcpSocket < 0) return 0;
    int err = 0;
    socklen_t len = sizeof err;
    uint32_t closeError = 0;
    if (getsockopt(cb->m_tcpSocket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        closeError = HuxStatusFromErrno(errno);
        HuxTrace(HUX_TRACE_INFO, "HUX %d: WSAEnumNetworkEvents failed with error: %d.", handle,
                 static_cast<int>(closeError));
    } else if (err != 0) {
        closeError = HuxStatusFromErrno(err);
    }
    ConnectionStatusChange(cb, closeError);
    return 0;
}

void ConnectionStatusChange(HuxControlBlock* cb, uint32_t closeError) {
    if (cb->m_tcpClosed || cb->m_tcpSocket < 0) return;
    if (closeError == 0) {
        int unread = 0;
        // If FIONREAD fails, the close is treated as having no unread data and the connection is
        // broken. Example: the peer sends its last 200 bytes and closes, FIONREAD reports 200, and
        // the call returns without breaking.
        if (ioctl(cb->m_tcpSocket, FIONREAD, &unread) == 0 && unread > 0) {
            // The peer's last packets are still to be read: the reader
            // takes them and then sees the end of the stream.
            HuxTrace(HUX_TRACE_INFO,
                     "HUX %d: Peer closed with %d bytes unread, leaving the break to the reader.",
                     cb->m_handle, unread);
            return;
        }
    }
    const uint32_t reason = closeError != 0 ? closeError : HUX_E_BROKEN;
    HuxTrace(HUX_TRACE_INFO,
             "HUX %d: ConnectionStatusChange break connection due to error: 0x%08X / %d",
             cb->m_handle, reason, static_cast<int>(reason));
    HuxBreakConnection(cb, reason);
}

void HuxStopClosureWatchThread() {
    TheWatcher().Stop();
}

}  // namespace hux
