/*
 * Runs a worker thread with its own message queue. Start launches MessageLoop and blocks until the
 * loop has recorded its thread id. Any thread may then queue a message: Enqueue copies its data
 * into a heap message and adds it to the queue under m_queueLock, and wakes a parked worker only
 * when the rules say so. The loop takes messages one at a time in TakeMessage and passes them to
 * OnMessage, and in tick mode it also sends tick messages when they fall due. Stop unregisters the
 * worker, queues the stop message behind any earlier work and joins the thread. A full queue is
 * fatal: the queue is dumped to the log and the process is failed.
 */
#include "runtime/CThread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "logging/OVL.h"
#include "platform/Clock.h"
#include "platform/ThreadId.h"
#include "runtime/CThreadMonitor.h"
#include "runtime/CThreadTimer.h"
#include "runtime/SpinWait.h"

namespace {

constexpr const char* kQMessage = "(CThread)\tQMessage()";
// The monitor's own worker carries this name and is never registered with itself.
constexpr const char* kMonitorName = "ThreadMonitor";

}  // namespace

CThread::CThread() { PrivateInit("unknown", false); }

CThread::CThread(const char* name, bool registerWithMonitor) { PrivateInit(name, registerWithMonitor); }

// Only the pointer is kept, so the name string must live at least as long as the object. A null
// name becomes "unknown".
void CThread::PrivateInit(const char* name, bool registerWithMonitor) {
    m_pszName = name != nullptr ? name : "unknown";
    m_bMonitored = registerWithMonitor;
    if (registerWithMonitor && std::strcmp(m_pszName, kMonitorName) != 0) {
        CThreadMonitor* monitor = CThreadMonitor::GetInstance();
        if (monitor == nullptr || !monitor->Register(this)) {
            OVLFailMessage("CThread::PrivateInit(): Unable to register thread: [%s] with thread monitor", m_pszName);
        }
        m_bRegistered = true;
    }
}

CThread::~CThread() {
    if (m_thread.joinable()) {
        // A worker must be stopped before it is destroyed: its loop would
        // run on a half-destroyed object.
        if (!m_bLoopEnded.load(std::memory_order_acquire)) {
            // A worker is still joined after the failure message, so the destructor cannot return
            // while the thread runs.
            OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "worker stopped before destruction",
                           "CThread", __LINE__);
        }
        m_thread.join();
    }
    // A worker destroyed without a Stop (never started) must not stay known
    // to the monitor or the timer thread.
    if (m_bRegistered) {
        if (CThreadMonitor* monitor = CThreadMonitor::GetInstance()) monitor->Unregister(this);
        m_bRegistered = false;
    }
    if (m_bTimerOwner) {
        if (CThreadTimer* timer = CThreadTimer::GetInstanceIfExists()) timer->RemoveThreadTimers(this);
    }
    // Messages still queued belong to the queue.
    for (ThreadMessage* msg : m_queue) FreeMessage(msg);
    m_queue.clear();
}

void CThread::FreeMessage(ThreadMessage* msg) {
    if (msg == nullptr) return;
    // The data came from malloc in Enqueue and the message came from new, so each one is freed by
    // its matching call.
    std::free(msg->data);
    delete msg;
}

bool CThread::Start(uint8_t mode, int32_t tickIntervalMs) {
    if (m_thread.joinable()) {
        // A thread whose loop has already ended is joined here, so the same object can be started
        // again.
        if (!m_bLoopEnded.load(std::memory_order_acquire)) return false;  // already running
        m_thread.join();
    }
    m_nMode = mode;
    m_nTickInterval = tickIntervalMs;
    m_bLoopEnded.store(false, std::memory_order_release);
    // The loop sets this event once it has stored its thread id. After Start returns, that id can
    // be read.
    m_pStartEvent = std::make_unique<Event>(true, false);
    try {
        m_thread = std::thread(&CThread::MessageLoop, this);
    } catch (const std::system_error&) {
        // If thread creation throws, no loop exists to set the event, so it is dropped at once and
        // Start fails.
        m_pStartEvent.reset();
        return false;
    }
    m_pStartEvent->Wait();
    m_bRunning.store(true, std::memory_order_release);
    m_pStartEvent.reset();
    if (m_bRegistered) {
        if (CThreadMonitor* monitor = CThreadMonitor::GetInstance()) monitor->MarkStarted(this);
    }
    return true;
}

bool CThread::Stop() {
    if (!m_bRunning.load(std::memory_order_acquire)) {
        OVLTraceMessage("(CThread)\tStop(): Thread: [%s] is not running", m_pszName);
        return true;
    }
    // Joining from the worker's own thread would wait forever for itself.
    if (std::this_thread::get_id() == m_thread.get_id()) return false;  // the wait could never end
    m_bRunning.store(false, std::memory_order_release);
    if (m_bRegistered) {
        if (CThreadMonitor* monitor = CThreadMonitor::GetInstance()) monitor->Unregister(this);
        m_bRegistered = false;
    }
    if (m_bTimerOwner) {
        if (CThreadTimer* timer = CThreadTimer::GetInstance()) timer->RemoveThreadTimers(this);
    }
    // The queue is first in, first out, so every message queued before this point is handled
    // before the loop sees the stop message.
    QMessage(kThreadMsgStop, nullptr, 0);
    if (!m_thread.joinable()) return false;
    m_thread.join();
    return true;
}

void CThread::QMessage(int32_t id, const void* data, int32_t length) {
    QMessage(id, data, length, m_pszName, -1, -1);
}

void CThread::QMessage(int32_t id, const void* data, int32_t length, const char* senderName, int32_t param1,
                       int32_t param2) {
    Enqueue(id, data, length, senderName, param1, param2, true);
}

// Queued without hurry: a ticking worker that is parked is not woken for it. The message waits for
// the next tick unless the queue reaches kNoHurryWakeDepth, or the tick is suspended or off.
void CThread::QMessageByNextTick(int32_t id, const void* data, int32_t length) {
    Enqueue(id, data, length, m_pszName, -1, -1, false);
}

void CThread::Enqueue(int32_t id, const void* data, int32_t length, const char* senderName,
                      int32_t param1, int32_t param2, bool hurry) {
    if (senderName == nullptr) {
        OVLFailMessage("%s: Thread attempted to queue a message without specifying its name", kQMessage);
    }
    auto* msg = new (std::nothrow) ThreadMessage;
    if (msg == nullptr) OVLFailMessage("%s: Unable to allocate thread message buffer", kQMessage);
    // A length of zero or less leaves the message without data. A null data pointer with a
    // positive length gives zeroed bytes of that length.
    if (length > 0) {
        msg->data = std::malloc(static_cast<size_t>(length));
        if (msg->data == nullptr) OVLFailMessage("%s: Unable to allocate thread data buffer", kQMessage);
        if (data != nullptr)
            std::memcpy(msg->data, data, static_cast<size_t>(length));
        else
            std::memset(msg->data, 0, static_cast<size_t>(length));
        msg->length = length;
    }
    msg->id = id;
    msg->param1 = param1;
    msg->param2 = param2;
    msg->enqueueTick = GetTickCount();
    // At most sizeof sender - 1 characters are copied, which leaves the last byte for a
    // terminator.
    std::strncpy(msg->sender, senderName, sizeof msg->sender - 1);

    bool queued = false;
    bool wake = false;
    size_t depth = 0;
    {
        std::lock_guard<SpinCountLock> lk(m_queueLock);
        size_t before = m_queue.size();
        // Once the queue holds m_nQueueBound messages the new one is not added, queued stays false
        // and the overflow path below runs.
        if (before < m_nQueueBound) {
            m_queue.push_back(msg);
            m_bQueued.store(true, std::memory_order_release);
        }
        depth = m_queue.size();
        queued = depth == before + 1;
        // A worker without a running tick has nothing else to wake it by. A
        // pile of work in no hurry wakes it too, so that it is not all left
        // for the next urgent message to wait behind.
        wake =
            queued && m_bWorkerWaiting &&
            (hurry || depth >= kNoHurryWakeDepth || m_nMode != kThreadModeTick || m_bTickSuspended);
        // Clearing the flag here means a burst of senders notifies the worker once, not once per
        // message.
        if (wake) m_bWorkerWaiting = false;  // one wake-up is enough
    }
    // Woken outside the lock, so the worker does not block on it at once.
    if (wake) m_queueCv.notify_one();
    OnQueueChanged();

    if (queued) {
        // Statistics are logged at each thousandth depth past 2000, at 3000, 4000 and so on. Each
        // log resets the maximum, so the next log shows the peak since this one.
        if (depth > 2000 && depth % 1000 == 0) {
            uint32_t maxTime;
            uint32_t average = GetAverageQueueTime();
            {
                std::lock_guard<SpinCountLock> lk(m_queueLock);
                maxTime = m_nMaxQueueTime;
                m_nMaxQueueTime = 0;
            }
            OVLTraceMessage("%s: Thread name: [%s], max queue time: [%4d], average queue time: [%4d], queue depth: [%5d]",
                            kQMessage, m_pszName, static_cast<int>(maxTime), static_cast<int>(average),
                            static_cast<int>(depth));
        }
        return;
    }
    OVLTraceMessage("%s: Unable to queue message: ID: [%d], thread name: [%s], queue depth: [%5d]", kQMessage, id,
                    m_pszName, static_cast<int>(depth));
    // This message never reached the queue, so it is freed here before the fatal error.
    FreeMessage(msg);
    MessageQueueFatalError();
}

uint32_t CThread::GetQueueDepth() {
    std::lock_guard<SpinCountLock> lk(m_queueLock);
    return static_cast<uint32_t>(m_queue.size());
}

// Averages up to the last 10 recorded times. For example, with three samples 4, 6 and 8 the result
// is 18 / 3 = 6.
uint32_t CThread::GetAverageQueueTime() {
    std::lock_guard<SpinCountLock> lk(m_queueLock);
    if (m_nQueueTimesFilled == 0) return 0;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < m_nQueueTimesFilled; ++i) sum += m_queueTimes[i];
    return static_cast<uint32_t>(sum / m_nQueueTimesFilled);
}

uint32_t CThread::GetMaxQueueTime() {
    std::lock_guard<SpinCountLock> lk(m_queueLock);
    return m_nMaxQueueTime;
}

uint32_t CThread::GetLastQueueTime() {
    std::lock_guard<SpinCountLock> lk(m_queueLock);
    return m_nLastQueueTime;
}

// Called with m_queueLock held. Keeps the last 10 times in a ring: the index wraps from 9 back to
// 0 and overwrites the oldest.
void CThread::RecordQueueTime(uint32_t queueTime) {
    m_nLastQueueTime = queueTime;
    m_queueTimes[m_nQueueTimeIndex] = queueTime;
    m_nQueueTimeIndex = (m_nQueueTimeIndex + 1) % 10;
    if (m_nQueueTimesFilled < 10) ++m_nQueueTimesFilled;
    if (queueTime > m_nMaxQueueTime) m_nMaxQueueTime = queueTime;
}

int CThread::DumpMessageQueue() {
    OVLTraceMessage("%s: Dumping message queue for thread: [%s]", "(CThread)\tMessageQueueFatalError()", m_pszName);
    std::deque<ThreadMessage*> queue;
    {
        std::lock_guard<SpinCountLock> lk(m_queueLock);
        // The queue is swapped out under the lock so that logging and freeing run without it. The
        // worker's queue is left empty.
        queue.swap(m_queue);
        m_bQueued.store(false, std::memory_order_relaxed);
    }
    int number = 0;
    for (ThreadMessage* msg : queue) {
        // Up to 10 whole 32-bit words are dumped. For example, a length of 22 gives 5 words
        // covering the first 20 bytes, a length of 40 or more gives 10 words, and fewer than 4
        // bytes give none.
        const int words = msg->data == nullptr || msg->length <= 0 ? 0 : msg->length < 40 ? msg->length / 4 : 10;
        uint32_t word[10] = {};
        std::string dump;
        for (int i = 0; i < words; ++i) {
            // memcpy reads each word byte by byte, so data that is not aligned is read correctly.
            std::memcpy(&word[i], static_cast<const char*>(msg->data) + 4 * i, 4);
            char hex[12];
            // Each word is printed in at least four hex digits, with a '-' before every word but
            // the first.
            std::snprintf(hex, sizeof hex, i == 0 ? "%04x" : "-%04x", word[i]);
            dump += hex;
        }
        // A campaign-manager packet shows its header words, but only when
        // the data really holds them.
        if (msg->id == 140 && words >= 5) {
            OVLTraceMessage("%s: Message #: [%d], message ID: [%d], time queued: [%d], HUX message ID: [%d], record "
                            "count: [%d], source node: [%d], hex dump: [%s]",
                            "(CThread)\tMessageQueueFatalError()", number, msg->id, static_cast<int>(msg->enqueueTick),
                            static_cast<int>(word[2]), static_cast<int>(word[3]), static_cast<int>(word[4]),
                            dump.c_str());
        } else {
            OVLTraceMessage("%s: Message #: [%d], message ID: [%d], time queued: [%d], hex dump: [%s]",
                            "(CThread)\tMessageQueueFatalError()", number, msg->id, static_cast<int>(msg->enqueueTick),
                            dump.c_str());
        }
        FreeMessage(msg);
        ++number;
    }
    return number;
}

void CThread::MessageQueueFatalError() {
    DumpMessageQueue();
    // The fail call comes only after a ten-second pause.
    std::this_thread::sleep_for(std::chrono::seconds(10));  // let the log writer catch up
    OVLFailMessage("%s: Message queue overflow for thread: [%s] - Terminating..", "(CThread)\tMessageQueueFatalError()",
                   m_pszName);
}

// Set under the queue lock because Enqueue and TakeMessage read the flag under it.
void CThread::SuspendTick() {
    std::lock_guard<SpinCountLock> lk(m_queueLock);
    m_bTickSuspended = true;
}

void CThread::ResumeTick() {
    std::lock_guard<SpinCountLock> lk(m_queueLock);
    if (!m_bTickSuspended) return;
    m_bTickSuspended = false;
    // Wakes a worker parked on a suspended tick so it goes back to waiting for its next tick.
    if (m_bWorkerWaiting) m_queueCv.notify_one();
}

// Returns the next message, or null when the wait ended with the queue still empty. The loop then
// checks whether its tick is due and calls again.
ThreadMessage* CThread::TakeMessage(std::chrono::steady_clock::time_point nextTick) {
    if (m_bWatching && !m_bQueued.load(std::memory_order_acquire)) {
        // A burst goes on while the watch pays; once it does not, the worker
        // sleeps at once until messages queue up behind each other again.
        m_bWatching =
            WatchFlag(m_bQueued, std::min(std::chrono::steady_clock::now() + m_watch, nextTick));
    }
    std::unique_lock<SpinCountLock> lk(m_queueLock);
    if (m_queue.empty()) {
        // Block instead of polling: a queued message wakes us, and a ticking
        // worker wakes when its next tick is due.
        m_bWorkerWaiting = true;
        // Wait mode has no tick and waits only for a message. A suspended tick waits for a message
        // or for ResumeTick. A running tick waits no later than nextTick.
        if (m_nMode == kThreadModeWait) {
            m_queueCv.wait(lk, [this] { return !m_queue.empty(); });
        } else if (m_bTickSuspended) {
            m_queueCv.wait(lk, [this] { return !m_queue.empty() || !m_bTickSuspended; });
        } else {
            m_queueCv.wait_until(lk, nextTick, [this] { return !m_queue.empty(); });
        }
        m_bWorkerWaiting = false;
        m_nWakeUps.fetch_add(1, std::memory_order_relaxed);
        if (m_queue.empty()) return nullptr;
        // After a wake the worker sleeps without the lock, so that messages sent close together
        // are handled in one pass rather than one wake each.
        if (m_gatherDelay.count() > 0) {
            lk.unlock();
            std::this_thread::sleep_for(m_gatherDelay);
            lk.lock();
        }
    }
    ThreadMessage* msg = m_queue.front();
    m_queue.pop_front();
    const bool more = !m_queue.empty();
    // m_bQueued tells whether messages remain behind this one.
    m_bQueued.store(more, std::memory_order_relaxed);
    if (more && m_watch.count() > 0) m_bWatching = true;  // a burst: watch when it runs dry
    // The queue time is the tick count from enqueue to take, and it is recorded while the lock is
    // still held.
    RecordQueueTime(GetTickCount() - msg->enqueueTick);
    return msg;
}

void CThread::MessageLoop() {
    CThreadMonitor* monitor = CThreadMonitor::GetInstance();
    if (monitor == nullptr) {
        OVLFailMessage("%s: Thread: [%s] is unable to get the thread monitor instance", "(CThread)\tMessageLoop()",
                       m_pszName);
    }
    // The id is stored before the start event is set, so Start never sees an unset id.
    m_dwThreadId.store(GetCurrentThreadId(), std::memory_order_release);
    m_pStartEvent->Set();

    using Clock = std::chrono::steady_clock;
    Clock::time_point lastTick = Clock::now();
    m_tickAt = {};
    for (;;) {
        if (m_nMode == kThreadModeTick) {
            Clock::time_point now = Clock::now();
            int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTick).count();
            // A tick set for a given time in m_tickAt takes priority. Otherwise, with an interval
            // of 100 ms and 120 ms elapsed, the tick is due and 120 is passed as its first
            // parameter. A negative elapsed time never counts as due.
            const bool due = m_tickAt != Clock::time_point{}
                                 ? now >= m_tickAt
                                 : elapsed >= 0 && elapsed >= m_nTickInterval;
            if (due) {
                m_tickAt = {};
                OnMessage(kThreadMsgTick, nullptr, static_cast<int32_t>(elapsed), -1);
                lastTick = now;
            }
        }
        // With no tick interval the loop passes about once a millisecond,
        // as a polling loop would.
        Clock::time_point nextTick = m_tickAt != Clock::time_point{} ? m_tickAt
                                     : m_nTickInterval > 0
                                         ? lastTick + std::chrono::milliseconds(m_nTickInterval)
                                         : Clock::now() + std::chrono::milliseconds(1);
        ThreadMessage* msg = TakeMessage(nextTick);
        // A null result means no message, just a tick to check.
        if (msg == nullptr) continue;
        OnQueueChanged();
        switch (msg->id) {
        case kThreadMsgStop:
            FreeMessage(msg);
            m_bLoopEnded.store(true, std::memory_order_release);
            // The loop returns without freeing later messages. They stay queued until the
            // destructor frees them.
            return;
        case kThreadMsgPing:
            if (CThreadMonitor* mon = CThreadMonitor::GetInstance()) {
                // The monitor gets a reply that carries the sender's name and, in its first
                // parameter, this thread's id.
                mon->QMessage(kThreadMsgPingReply, nullptr, 0, m_pszName, static_cast<int32_t>(GetThreadId()), -1);
            }
            break;
        default:
            // The current message can be read while OnMessage handles it and is cleared as soon as
            // it returns.
            m_pCurrentMessage = msg;
            OnMessage(msg->id, msg->data, msg->param1, msg->param2);
            m_pCurrentMessage = nullptr;
            break;
        }
        FreeMessage(msg);
        // The drained callback runs only when handling this message left the queue empty.
        if (m_drained && !m_bQueued.load(std::memory_order_acquire)) m_drained();
    }
}
