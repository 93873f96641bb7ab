/*
 * Keeps every control block in a fixed array of hash buckets, each a singly linked list guarded by
 * its own recursive mutex. A lookup returns a HuxBlockLock that holds the bucket lock for as long
 * as it lives. A block is created, linked (which starts its timers, QoS and closure watch), used
 * under a reference count, and closed by breaking it and queueing a delayed disconnect on the
 * system pool. When the disconnect finds references still held, the last HuxDropReference queues
 * it again, and it then unlinks the block and destroys or frees it. The file also holds the listen
 * queue and accept, whole-table clean-up, statistics and trace text, and the three per-block
 * timers.
 */
#include "hux/HuxConnTable.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hux/HuxClosureWatch.h"
#include "hux/HuxGlobalState.h"
#include "hux/HuxQosLink.h"
#include "hux/HuxStatus.h"
#include "hux/HuxTrace.h"
#include "platform/Clock.h"

namespace hux {

namespace {

// Reports a failed condition through OVLFailMessage with the condition text, a fixed file label
// and the line.
#define HUX_ASSERT(cond, text)                                                                  \
    do {                                                                                        \
        if (!(cond))                                                                            \
            OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", text, "HuxConnTable", \
                           __LINE__);                                                           \
    } while (0)

// The mask picks the bucket from the handle's low bits, which spreads handles over every bucket
// only when HUX_BUCKETS is a power of two. With 16 buckets, handle 35 maps to 35 & 15 = 3.
std::recursive_mutex& BucketLock(uint32_t handle) {
    return HuxGlobal().bucketLocks[handle & (HUX_BUCKETS - 1)];
}
HuxControlBlock*& BucketHead(uint32_t handle) {
    return HuxGlobal().buckets[handle & (HUX_BUCKETS - 1)];
}

// Clean-up checks the table again every 100 ms and reports progress at most every 2 seconds.
constexpr uint32_t kCleanupSleepMs = 100;
constexpr uint32_t kCleanupReportMs = 2000;

struct RttFigures {
    uint32_t mean = 0;
    double variance = 0;
    double deviation = 0;
};

// Integer mean; population variance of the samples (0 for fewer than 2).
RttFigures Figures(const std::vector<uint32_t>& samples) {
    RttFigures f;
    if (samples.empty()) return f;
    uint64_t sum = 0;
    for (uint32_t s : samples) sum += s;
    // Integer division truncates the mean, so samples 10 and 11 give 10. The variance uses the
    // exact mean: 10, 20 and 30 give mean 20, variance (100 + 0 + 100) / 3 ≈ 66.7 and deviation ≈
    // 8.16.
    f.mean = static_cast<uint32_t>(sum / samples.size());
    if (samples.size() < 2) return f;
    double mean = static_cast<double>(sum) / static_cast<double>(samples.size());
    double acc = 0;
    for (uint32_t s : samples) acc += (s - mean) * (s - mean);
    f.variance = acc / static_cast<double>(samples.size());
    f.deviation = std::sqrt(f.variance);
    return f;
}

}  // namespace

// The bucket lock stays held through the returned object, or is released at once when the handle
// is absent. Because the mutex is recursive, a thread already holding the bucket may look up
// again, as HuxLinkBlock does.
HuxBlockLock HuxFindBlock(uint32_t handle) {
    std::unique_lock<std::recursive_mutex> lock(BucketLock(handle));
    for (HuxControlBlock* cb = BucketHead(handle); cb != nullptr; cb = cb->m_next) {
        if (cb->m_handle == handle) return HuxBlockLock(cb, std::move(lock));
    }
    return HuxBlockLock();
}

std::unique_ptr<HuxControlBlock> HuxCreateControlBlock(const HUX_QOS& qos) {
    // The handle is the counter's new value, so two blocks created concurrently never get the same
    // handle. The block is not in the table until HuxLinkBlock.
    uint32_t handle = HuxGlobal().nextHandle.fetch_add(1) + 1;
    return std::make_unique<HuxControlBlock>(handle, qos);
}

// Pushes the block onto the front of its bucket and marks it threaded, the state HuxUnlinkBlock
// asserts. The block is then looked up again so the rest runs under its bucket lock. The closure
// watch needs that lock held. The timer, keep-alive, QoS and watch set-up that follow run only for
// QoS links, and are skipped if the block has already gone.
void HuxLinkBlock(HuxControlBlock* cb) {
    {
        std::lock_guard<std::recursive_mutex> l(BucketLock(cb->m_handle));
        cb->m_next = BucketHead(cb->m_handle);
        BucketHead(cb->m_handle) = cb;
        cb->m_threaded = 1;
    }
    HuxBlockLock b = HuxFindBlock(cb->m_handle);
    if (!b || !cb->IsQosLink()) return;
    HuxGlobalState& g = HuxGlobal();
    cb->m_lastProbeTick = GetTickCount();
    HuxScheduleTimer(cb, HUX_TIMER_PROBE, cb->m_probeInterval);
    HuxScheduleTimer(cb, HUX_TIMER_ACK, cb->m_ackInterval);
    HuxScheduleTimer(cb, HUX_TIMER_QOS_CHECK, cb->m_sendFlow.exceededTime);
    if (g.hooks.enableKeepAlive) g.hooks.enableKeepAlive(cb);
    if (HuxApplyQos(cb) != 0)
        HuxTrace(HUX_TRACE_INFO, "HUX %d: perform QoS reservations failed.", cb->m_handle);
    HuxStartClosureWatch(cb);
}

// The caller holds the bucket lock and no references may remain. A block that is not in its list
// leaves the list unchanged. All three timers and the closure watch stop, and clearing the
// threaded mark allows HuxFreeBlock.
void HuxUnlinkBlock(HuxControlBlock* cb) {
    HUX_ASSERT(cb->GetRefCount() == 0, "cb->GetRefCount()==0");
    HUX_ASSERT(cb->IsThreaded(), "cb->IsThreaded()");
    HuxControlBlock** link = &BucketHead(cb->m_handle);
    while (*link != nullptr && *link != cb) link = &(*link)->m_next;
    if (*link == cb) *link = cb->m_next;
    cb->m_next = nullptr;
    HuxGlobalState& g = HuxGlobal();
    for (HuxTimer& t : cb->m_timers) g.timers.Cancel(&t);
    HuxStopClosureWatch(cb);
    cb->m_threaded = 0;
}

void HuxFreeBlock(HuxControlBlock* cb) {
    HUX_ASSERT(cb->GetRefCount() == 0, "cb->GetRefCount()==0");
    HUX_ASSERT(!cb->IsThreaded(), "!cb->IsThreaded()");
    delete cb;
}

void HuxAddReference(HuxControlBlock* cb) {
    cb->m_lRefCount.fetch_add(1);
}

// Returns the count left. When it reaches 0 and an earlier HuxDisconnectCallBack found references
// still held, the callback is queued again here, so the delayed disconnect never has to poll.
int32_t HuxDropReference(HuxControlBlock* cb) {
    HUX_ASSERT(cb->m_lRefCount.load() != 0, "cb->m_lRefCount != 0");
    int32_t left = cb->m_lRefCount.fetch_sub(1) - 1;
    // A delayed disconnect waits for this moment instead of polling.
    if (left == 0 && cb->m_disconnectWaiting) {
        cb->m_disconnectWaiting = false;
        uint32_t handle = cb->m_handle;
        if (!HuxGlobal().systemPool.Queue([handle] { HuxDisconnectCallBack(handle); })) {
            HuxTrace(HUX_TRACE_INFO, "HUX %d: QueueUserWorkItem failed for QueueDisconnect.",
                     handle);
        }
    }
    return left;
}

// The bucket lock is held while the reference is dropped; a missing handle is only reported by the
// assertion.
int32_t HuxReleaseReference(uint32_t handle) {
    HuxBlockLock b = HuxFindBlock(handle);
    HUX_ASSERT(b.get() != nullptr, "cb != NULL");
    return HuxDropReference(b.get());
}

uint32_t HuxBreakConnection(HuxControlBlock* cb, uint32_t reason) {
    // The exchange lets only the first caller break the connection and store its reason; each
    // later caller gets the stored reason back unchanged.
    if (cb->m_connected.exchange(0) == 0) return cb->m_breakReason.load();
    HuxTraceStatus(HUX_TRACE_INFO, reason, "HUX %d: Breaking connection.", cb->m_handle);
    cb->m_breakReason = reason;
    if (cb->m_transport == HUX_TRANSPORT_TCP) {
        HuxCancelTimer(cb, HUX_TIMER_PROBE);
        HuxCancelTimer(cb, HUX_TIMER_ACK);
        cb->CloseTcpSockets();
    } else if (cb->m_transport == HUX_TRANSPORT_QUX) {
        cb->StopQuxSockets();
    }
    // The internal broken event is signalled before the user's event, after the sockets are closed
    // or stopped.
    cb->m_evConnBroken.Set();
    if (cb->m_userEvent != nullptr) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: Indicate to user connection has been broken.",
                 cb->m_handle);
        cb->m_userEvent->Set();
    }
    return cb->m_breakReason.load();
}

uint32_t HuxBreakConnectionByHandle(uint32_t handle, uint32_t reason) {
    HuxBlockLock b = HuxFindBlock(handle);
    if (!b) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: BreakConnection could not lock.", handle);
        return HUX_E_CLOSED;
    }
    return HuxBreakConnection(b.get(), reason);
}

// Runs at most once per listen block. The TCP listen thread is woken through the broken event and
// waited for before the listen socket is shut down. The QUX side is stopped next and its thread
// waited for in turn.
void HuxBreakListen(HuxControlBlock* cb, uint32_t reason) {
    if (cb->m_listenActive.exchange(0) == 0) return;
    cb->m_breakReason = reason;
    cb->m_evConnBroken.Set();  // ends the TCP listen thread
    if (cb->m_tcpListenStarted && !cb->m_evTcpListenDone.Wait()) {
        OVLFailMessage("HUX %d: Wait for TCP listen threads failed.", cb->m_handle);
    }
    if (cb->m_listenSocket >= 0) {
        HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Closing listen socket %d in BreakListen.", cb->m_handle,
                 cb->m_listenSocket);
        ::shutdown(cb->m_listenSocket, SHUT_RDWR);
    }
    if (cb->m_quxLocal) cb->m_quxLocal->Stop();
    if (cb->m_quxListenStarted && !cb->m_evQuxListenDone.Wait()) {
        OVLFailMessage("HUX %d: Wait for QUX listen threads failed.", cb->m_handle);
    }
}

// Runs under the connect/disconnect mutex. A block with no references is destroyed at once.
// Otherwise the connection is broken here, or a listen block's threads are woken, and the final
// tear-down is left to the queued disconnect. Either way 0 is returned.
uint32_t HuxCloseHandle(uint32_t handle) {
    HuxGlobalState& g = HuxGlobal();
    CMutexLock mutex(g.connectDisconnectMutex.get());
    HuxBlockLock b = HuxFindBlock(handle);
    if (!b) return HUX_E_UNKNOWN_HANDLE;
    HuxControlBlock* cb = b.get();
    HuxStopClosureWatch(cb);
    if (cb->GetRefCount() == 0) {
        HuxUnlinkBlock(cb);
        // The bucket lock is dropped before destruction, because destroying waits for threads that
        // may look the block up.
        b.Release();
        HuxDestroyBlock(cb, HUX_E_CLOSED);
        return 0;
    }
    // Unlike HuxBreakConnection, this path cancels no timers and does not signal the user's event.
    if (cb->m_connected.exchange(0) != 0) {
        HuxTraceStatus(HUX_TRACE_INFO, HUX_E_CLOSED,
                       "HUX %d: Begin overlapped breaking of connection.", cb->m_handle);
        cb->m_breakReason = HUX_E_CLOSED;
        if (cb->m_transport == HUX_TRANSPORT_TCP) {
            cb->CloseTcpSockets();
        } else if (cb->m_transport == HUX_TRANSPORT_QUX) {
            cb->StopQuxSockets();
        }
        cb->m_evConnBroken.Set();
    } else if (cb->IsListen() && cb->m_breakReason.load() == 0) {
        // Wakes the listen threads, and with them a thread waiting in accept.
        cb->m_breakReason = HUX_E_CLOSED;
        cb->m_evConnBroken.Set();
    }
    HuxQueueDisconnect(cb);
    return 0;
}

// The start tick is recorded only on the first call; 0 means "not yet", so a tick of 0 is stored
// as 1. Each call queues one more disconnect callback.
void HuxQueueDisconnect(HuxControlBlock* cb) {
    if (cb->m_disconnectStartTick == 0) {
        HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Queue Delayed Disconnect, ref. count: %d.",
                 cb->m_handle, cb->GetRefCount());
        uint32_t tick = GetTickCount();
        cb->m_disconnectStartTick = tick != 0 ? tick : 1;
    }
    uint32_t handle = cb->m_handle;
    if (!HuxGlobal().systemPool.Queue([handle] { HuxDisconnectCallBack(handle); })) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: QueueUserWorkItem failed for QueueDisconnect.", handle);
    }
}

// Runs on the system pool. Listen blocks go through HuxDestroyBlock with their break reason, or
// HUX_E_CLOSED when none was set. Connection blocks signal the user and wait for the heartbeat
// thread before being freed.
uint32_t HuxDisconnectCallBack(uint32_t handle) {
    HuxBlockLock b = HuxFindBlock(handle);
    if (!b) {
        HuxTrace(HUX_TRACE_DETAIL, "HUX %d: No HUX block found, for DisconnectCallBack() ", handle);
        return HUX_E_UNKNOWN_HANDLE;
    }
    HuxControlBlock* cb = b.get();
    if (cb->GetRefCount() > 0) {
        // Dropping the last reference queues this call again.
        cb->m_disconnectWaiting = true;
        return 0;
    }
    HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Completed delayed Disconnect, time=%u[ms].", handle,
             GetTickCount() - cb->m_disconnectStartTick);
    HuxUnlinkBlock(cb);
    b.Release();
    if (cb->IsListen()) {
        // A listen endpoint still has its threads and queue to end.
        HuxDestroyBlock(cb, cb->m_breakReason.load() ? cb->m_breakReason.load() : HUX_E_CLOSED);
        return 0;
    }
    HuxFinishBreaking(cb);
    HuxFreeBlock(cb);
    return 0;
}

// Signals the user's event, then waits for the heartbeat thread when one was started.
void HuxFinishBreaking(HuxControlBlock* cb) {
    HuxTrace(HUX_TRACE_INFO, "HUX %d: Finish breaking connection.", cb->m_handle);
    if (cb->m_userEvent != nullptr) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: Indicate to user connection has been broken.",
                 cb->m_handle);
        cb->m_userEvent->Set();
    }
    if (cb->m_hbThreadEnd && !cb->m_hbThreadEnd->Wait()) {
        OVLFailMessage("HUX %d: Wait for heartbeat thread failed.", cb->m_handle);
    }
}

// No references may remain. A listen block first stops its listening, then takes every connection
// still waiting in its queue under the queue lock and destroys each with the same reason. A
// connection block is broken and its heartbeat thread waited for before the block is freed.
void HuxDestroyBlock(HuxControlBlock* cb, uint32_t reason) {
    HUX_ASSERT(cb->GetRefCount() == 0, "cb->GetRefCount()==0");
    if (cb->IsListen()) {
        HuxBreakListen(cb, reason);
        std::deque<HuxControlBlock*> queued;
        {
            std::lock_guard<std::recursive_mutex> ql(cb->m_queueLock);
            queued.swap(cb->m_listenQueue);
        }
        for (HuxControlBlock* conn : queued) HuxDestroyBlock(conn, reason);
    } else {
        HuxBreakConnection(cb, reason);
        if (cb->m_hbThreadEnd && !cb->m_hbThreadEnd->Wait()) {
            OVLFailMessage("HUX %d: Wait for heartbeat thread failed.", cb->m_handle);
        }
    }
    HuxFreeBlock(cb);
}

// Holds at most HUX_LISTEN_QUEUE_MAX connections and signals the accept event for each one added.
// When the queue is full, the connection is destroyed after the queue lock is dropped and the
// error returned, so the caller must not use conn again.
uint32_t HuxListenQueueAppend(HuxControlBlock* listen, HuxControlBlock* conn) {
    {
        std::lock_guard<std::recursive_mutex> ql(listen->m_queueLock);
        if (listen->m_listenQueue.size() < HUX_LISTEN_QUEUE_MAX) {
            listen->m_listenQueue.push_back(conn);
            listen->m_evAccept.Set();
            return 0;
        }
    }
    HuxTrace(HUX_TRACE_INFO, "HUX %d: No room on listen queue for connection %d.", listen->m_handle,
             conn->m_handle);
    HuxDestroyBlock(conn, HUX_E_LISTEN_QUEUE_FULL);
    return HUX_E_LISTEN_QUEUE_FULL;
}

// Holds a reference instead of the bucket lock while waiting, so a concurrent close defers
// destruction until the reference is released at the end. The two listen-done events stop the
// wait. A TCP-only listen leaves the QUX one out by passing only the first two.
uint32_t HuxAcceptFromQueue(uint32_t listenHandle, uint32_t timeoutMs, HuxControlBlock** out) {
    *out = nullptr;
    HuxBlockLock b = HuxFindBlock(listenHandle);
    if (!b) return HUX_E_UNKNOWN_HANDLE;
    HuxControlBlock* listen = b.get();
    if (!listen->IsListen()) return HUX_E_NOT_LISTEN_HANDLE;
    HuxAddReference(listen);
    b.Release();

    HuxWaitable* objects[3] = {&listen->m_evAccept, &listen->m_evTcpListenDone,
                               &listen->m_evQuxListenDone};
    const uint32_t count = (listen->m_options & HUX_OPT_TCP_ONLY) ? 2 : 3;
    // The remaining time is worked out again before each wait, so wake-ups with an empty queue do
    // not stretch the timeout. Example: with 1000 ms, an empty wake-up at 300 ms makes the next
    // wait 700 ms. HUX_INFINITE is passed through unchanged.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t result = 0;
    for (;;) {
        uint32_t wait = timeoutMs;
        if (timeoutMs != HUX_INFINITE) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = static_cast<uint32_t>(std::max<int64_t>(left.count(), 0));
        }
        uint32_t which = HuxWaitAny(objects, count, wait);
        if (which == 0) {
            std::lock_guard<std::recursive_mutex> ql(listen->m_queueLock);
            // The accept event was set but another acceptor emptied the queue, so it is reset and
            // the wait begins again.
            if (listen->m_listenQueue.empty()) {
                listen->m_evAccept.Reset();
                continue;
            }
            *out = listen->m_listenQueue.front();
            listen->m_listenQueue.pop_front();
            if (listen->m_listenQueue.empty()) listen->m_evAccept.Reset();
            HuxTrace(HUX_TRACE_INFO, "HUX %d: Accept: removing connection %d from listen queue.",
                     listen->m_handle, (*out)->m_handle);
            break;
        }
        if (which == 1) {
            HuxTrace(HUX_TRACE_INFO, "HUX %d: Accept: TCP listen thread terminated.",
                     listen->m_handle);
            result = HUX_E_LISTEN_THREAD_ENDED;
        } else if (which == 2) {
            HuxTrace(HUX_TRACE_INFO, "HUX %d: Accept: QUX listen thread terminated.",
                     listen->m_handle);
            result = HUX_E_LISTEN_THREAD_ENDED;
        } else {
            result = HUX_WSAETIMEDOUT;
        }
        break;
    }
    HuxReleaseReference(listenHandle);
    return result;
}

// Each pass unlinks every block with no references and counts the rest. The pass then destroys the
// collected blocks with HUX_E_CLOSED_BY_CLEANUP. Passes repeat every 100 ms for as long as any
// block is still referenced, with no time limit.
void HuxCleanupConnections() {
    auto lastReport = std::chrono::steady_clock::now();
    for (;;) {
        uint32_t inUse = 0;
        std::vector<HuxControlBlock*> idle;
        HuxGlobalState& g = HuxGlobal();
        for (uint32_t i = 0; i < HUX_BUCKETS; ++i) {
            std::lock_guard<std::recursive_mutex> l(g.bucketLocks[i]);
            HuxControlBlock* cb = g.buckets[i];
            while (cb != nullptr) {
                HuxControlBlock* next = cb->m_next;
                if (cb->GetRefCount() > 0) {
                    ++inUse;
                } else {
                    HuxUnlinkBlock(cb);
                    idle.push_back(cb);
                }
                cb = next;
            }
        }
        // Destroyed outside the bucket locks: destroying waits for threads
        // that may look their block up.
        for (HuxControlBlock* cb : idle) HuxDestroyBlock(cb, HUX_E_CLOSED_BY_CLEANUP);
        if (inUse == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kCleanupSleepMs));
        auto now = std::chrono::steady_clock::now();
        if (now - lastReport > std::chrono::milliseconds(kCleanupReportMs)) {
            lastReport = now;
            HuxTrace(HUX_TRACE_INFO,
                     "HUX : Cleanup progress: waiting for all connections to disconnect...");
        }
    }
}

// The window counters grow together with the totals; HuxStatisticsSnapshot turns them into
// per-second rates.
void HuxCountSent(HuxControlBlock* cb, uint32_t bytes) {
    cb->m_stats.ullPacketsSent += 1;
    cb->m_stats.ullBytesSent += bytes;
    cb->m_stats.ullWindowBytesSent += bytes;
}

void HuxCountReceived(HuxControlBlock* cb, uint32_t bytes) {
    cb->m_stats.ullPacketsRecv += 1;
    cb->m_stats.ullBytesRecv += bytes;
    cb->m_stats.ullWindowBytesRecv += bytes;
}

uint32_t HuxStatisticsSnapshot(HuxControlBlock* cb, HUX_STATS* out) {
    out->localSamples.clear();
    out->remoteSamples.clear();
    const HUX_STATS& s = cb->m_stats;
    out->dwReserved0 = 0;
    out->dwReserved1 = 0;
    out->ullBytesSent = s.ullBytesSent;
    out->ullPacketsSent = s.ullPacketsSent;
    out->ullBytesRecv = s.ullBytesRecv;
    out->ullPacketsRecv = s.ullPacketsRecv;
    out->dwQosReallocations = s.dwQosReallocations;
    const uint64_t now = GetSystemTimeAsFileTime();
    // The window rate divides by whole seconds since the window start, and a window under 1 second
    // gives the raw count. Example: 5000 bytes over 2.7 seconds gives 5000 / 2 = 2500.
    const uint64_t windowSeconds =
        now > cb->m_windowStart ? (now - cb->m_windowStart) / kFileTimeUnitsPerSecond : 0;
    out->ullWindowBytesSent =
        windowSeconds >= 1 ? s.ullWindowBytesSent / windowSeconds : s.ullWindowBytesSent;
    out->ullWindowBytesRecv =
        windowSeconds >= 1 ? s.ullWindowBytesRecv / windowSeconds : s.ullWindowBytesRecv;
    out->dwDuration = cb->m_startTime != 0 && now > cb->m_startTime
                          ? static_cast<uint32_t>((now - cb->m_startTime) / kFileTimeUnitsPerSecond)
                          : 0;
    RttFigures local = Figures(cb->m_localRtt);
    RttFigures remote = Figures(cb->m_remoteRtt);
    out->dwLocalRttMean = local.mean;
    out->dLocalRttVariance = local.variance;
    out->dLocalRttStdDev = local.deviation;
    out->dwRemoteRttMean = remote.mean;
    out->dRemoteRttVariance = remote.variance;
    out->dRemoteRttStdDev = remote.deviation;
    // The sample copies are the only step that can fail. On allocation failure both are cleared
    // and an error returned, with every other field already filled in.
    try {
        out->localSamples = cb->m_localRtt;
        out->remoteSamples = cb->m_remoteRtt;
    } catch (const std::bad_alloc&) {
        out->localSamples.clear();
        out->remoteSamples.clear();
        return HUX_ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
}

// The heartbeat line appears only for TCP without QoS. Lost heartbeats are capped at the number
// sent, so on-time never underflows: 10 sent, 3 late and 9 missed give 10 lost and 0 on time.
std::string HuxStatisticsText(HuxControlBlock* cb) {
    HUX_STATS s;
    HuxStatisticsSnapshot(cb, &s);
    char line[256];
    std::string text = "HUX " + std::to_string(cb->m_handle) + " Connection Statistics";
    if (cb->m_transport == HUX_TRANSPORT_TCP && cb->m_qosEnabled == 0) {
        const uint32_t sent = cb->m_hbSent, late = cb->m_hbLate, missed = cb->m_hbMissed;
        const uint32_t failed = cb->m_hbFailed;
        const uint32_t lost = std::min(sent, late + missed);
        snprintf(line, sizeof line, "\n\tHeartbeat total on-time: %u, late: %u, missed: %u",
                 sent - lost, late, missed);
        text += line;
        // Heartbeats that never left are neither on time nor late.
        if (failed != 0) text += ", failed: " + std::to_string(failed);
    }
    text += "\n\tConnection duration: " + std::to_string(s.dwDuration) + " [sec]";
    text += "\n\t" + HuxFormatTcpAddress(cb->m_localAddr) + " -> " +
            HuxFormatTcpAddress(cb->m_remoteAddr);
    text += "\n\tTotal HUX packets sent: " + std::to_string(s.ullPacketsSent);
    text += "\n\tTotal bytes sent: " + std::to_string(s.ullBytesSent);
    text += "\n\tTotal HUX packets rcvd: " + std::to_string(s.ullPacketsRecv);
    text += "\n\tTotal bytes rcvd: " + std::to_string(s.ullBytesRecv);
    text += "\n\tBytes sent last sec: " + std::to_string(s.ullWindowBytesSent);
    text += "\n\tBytes rcvd last sec: " + std::to_string(s.ullWindowBytesRecv);
    text += "\n\tTotal QoS reallocations: " + std::to_string(s.dwQosReallocations);
    auto rtt = [&](const char* label, uint32_t mean, double variance, double deviation) {
        snprintf(line, sizeof line, "\n\t%s RTT mean: %u[us], variance: %f std. dev: %f", label,
                 mean, variance, deviation);
        text += line;
        // The coefficient of variation is added only for a nonzero mean, so it is never divided by
        // zero.
        if (mean != 0) {
            snprintf(line, sizeof line, ", C.O.V.: %f", deviation / mean);
            text += line;
        }
    };
    rtt("Local", s.dwLocalRttMean, s.dLocalRttVariance, s.dLocalRttStdDev);
    rtt("Remote", s.dwRemoteRttMean, s.dRemoteRttVariance, s.dRemoteRttStdDev);
    return text;
}

// Chooses one of three forms for the first line: no heartbeats, QoS-enabled, or with the UDP
// address and interval. The connecting side lists the version before the timings, the accepting
// side after them, and only the connecting side reports the TCP connect time.
std::vector<std::string> HuxConnectionReadyLines(const HuxControlBlock* cb, bool connectingSide,
                                                 const HuxReadyTimes& times) {
    std::vector<std::string> lines;
    char line[256];
    const std::string tcp = HuxFormatTcpAddress(cb->m_remoteAddr);
    const std::string udp = HuxFormatTcpAddress(cb->m_udpRemoteAddr);
    const int h = static_cast<int>(cb->m_handle);
    const int interval = cb->m_hbInterval;
    const char* lead = connectingSide ? "Connected to" : "Accepted connection from";
    if (cb->m_hbInterval == HUX_NO_HEARTBEATS) {
        snprintf(line, sizeof line, "HUX %d: %s TCP addr %s hb %s with no heart beats.", h, lead,
                 tcp.c_str(), udp.c_str());
    } else if (cb->m_qosEnabled == 1) {
        snprintf(line, sizeof line, "HUX %d: %s TCP addr %s with hb interval=%d [ms].", h, lead,
                 tcp.c_str(), interval);
    } else {
        snprintf(line, sizeof line, "HUX %d: %s TCP addr %s hb %s with hb interval=%d [ms].", h,
                 lead, tcp.c_str(), udp.c_str(), interval);
    }
    lines.push_back(line);
    const char* version = cb->m_qosEnabled == 1 ? "QoS-enabled" : "pre-QoS";
    char versionLine[128];
    snprintf(versionLine, sizeof versionLine, "HUX %d: Connection established using %s version.", h,
             version);
    if (connectingSide) {
        lines.push_back(versionLine);
        snprintf(line, sizeof line,
                 "HUX %d: Total=%d [ms], Handshake=%d [ms], TCP connect=%d [ms].", h,
                 static_cast<int>(times.totalMs), static_cast<int>(times.handshakeMs),
                 static_cast<int>(times.connectMs));
        lines.push_back(line);
    } else {
        snprintf(line, sizeof line, "HUX %d: Total=%d [ms], Handshake=%d [ms].", h,
                 static_cast<int>(times.totalMs), static_cast<int>(times.handshakeMs));
        lines.push_back(line);
        lines.push_back(versionLine);
    }
    return lines;
}

void HuxTraceConnectionReady(const HuxControlBlock* cb, bool connectingSide,
                             const HuxReadyTimes& times) {
    // The lines are not built at all when info tracing is off.
    if (!HuxTraceOn(HUX_TRACE_INFO)) return;
    for (const std::string& line : HuxConnectionReadyLines(cb, connectingSide, times)) {
        OVLTraceMessage("%s", line.c_str());
    }
}

uint32_t HuxReleaseSendSemaphore(uint32_t handle) {
    HuxBlockLock b = HuxFindBlock(handle);
    if (!b) return HUX_E_UNKNOWN_HANDLE;
    b->m_hSocketSendSemaphore.Release();
    return 0;
}

uint32_t HuxReleaseRecvSemaphore(uint32_t handle) {
    HuxBlockLock b = HuxFindBlock(handle);
    if (!b) return HUX_E_UNKNOWN_HANDLE;
    b->m_hSocketRecvSemaphore.Release();
    return 0;
}

// Ids 1 to 3 map to m_timers[0..2]; any other id gives HUX_WSAEINVAL. QUX links and TCP links
// without QoS schedule nothing and still return 0.
uint32_t HuxScheduleTimer(HuxControlBlock* cb, uint32_t id, uint32_t seconds) {
    if (id < 1 || id > 3) return HUX_WSAEINVAL;
    if (cb->m_transport == HUX_TRANSPORT_QUX) return 0;
    if (cb->m_transport != HUX_TRANSPORT_TCP) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: Impossible transport type in ScheduleTimer.",
                 cb->m_handle);
        return 0;
    }
    if (cb->m_qosEnabled != 1) return 0;
    uint32_t rc = HuxGlobal().timers.Schedule(&cb->m_timers[id - 1], seconds);
    if (rc != 0) HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX  : Error scheduling RTT replay timer.");
    return rc;
}

uint32_t HuxCancelTimer(HuxControlBlock* cb, uint32_t id) {
    if (id < 1 || id > 3) return HUX_WSAEINVAL;
    if (cb->m_transport == HUX_TRANSPORT_QUX) return 0;
    if (cb->m_transport != HUX_TRANSPORT_TCP) {
        HuxTrace(HUX_TRACE_INFO, "HUX %d: Impossible transport type in CancelTimer.", cb->m_handle);
        return 0;
    }
    if (cb->m_qosEnabled != 1) return 0;
    uint32_t rc = HuxGlobal().timers.Cancel(&cb->m_timers[id - 1]);
    if (rc != 0) HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX  : Error canceling RTT replay timer.");
    return rc;
}

uint32_t HuxRestartTimer(HuxControlBlock* cb, uint32_t id) {
    HuxCancelTimer(cb, id);
    // Any id other than probe or ack takes the QoS check period. An invalid id is turned away by
    // both calls.
    uint32_t period = id == HUX_TIMER_PROBE ? cb->m_probeInterval
                      : id == HUX_TIMER_ACK ? cb->m_ackInterval
                                            : cb->m_sendFlow.exceededTime;
    return HuxScheduleTimer(cb, id, period);
}

// The block is looked up by handle because the timer fires apart from any caller; a missing or
// disconnected block is skipped. Probe and ack re-arm themselves after their hook, while the QoS
// check case does not re-arm here.
void HuxFireTimer(const HuxTimer& timer) {
    HuxBlockLock b = HuxFindBlock(timer.m_handle);
    if (!b || !b->IsConnected()) return;
    HuxControlBlock* cb = b.get();
    HuxGlobalState& g = HuxGlobal();
    switch (timer.m_id) {
        case HUX_TIMER_PROBE:
            if (g.hooks.probeTimer) g.hooks.probeTimer(cb);
            HuxScheduleTimer(cb, HUX_TIMER_PROBE, cb->m_probeInterval);
            break;
        case HUX_TIMER_ACK:
            if (g.hooks.ackTimer) g.hooks.ackTimer(cb);
            HuxScheduleTimer(cb, HUX_TIMER_ACK, cb->m_ackInterval);
            break;
        case HUX_TIMER_QOS_CHECK:
            HuxQosCheck(cb);
            break;
        default:
            HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Invalid timer id=%d.", cb->m_handle, timer.m_id);
            break;
    }
}

}  // namespace hux
