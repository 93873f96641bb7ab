#include "runtime/CThreadMonitor.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/Clock.h"

namespace {

std::atomic<CThreadMonitor*> g_monitor{nullptr};
std::mutex g_createLock;

int64_t NowSeconds() { return UnixSecondsFromFileTime(GetSystemTimeAsFileTime()); }

}  // namespace

CThreadMonitor::CThreadMonitor() : CThread("ThreadMonitor", false) { m_bTimerOwner = false; }

CThreadMonitor::~CThreadMonitor() = default;

CThreadMonitor* CThreadMonitor::GetInstance() {
    CThreadMonitor* monitor = g_monitor.load(std::memory_order_acquire);
    if (monitor != nullptr) return monitor;
    std::lock_guard<std::mutex> lk(g_createLock);
    monitor = g_monitor.load(std::memory_order_acquire);
    if (monitor != nullptr) return monitor;
    monitor = new (std::nothrow) CThreadMonitor();
    if (monitor == nullptr) return nullptr;
    // Published before Start: the monitor's own loop asks for the instance.
    g_monitor.store(monitor, std::memory_order_release);
    std::atexit(&CThreadMonitor::AtExit);
    monitor->Start(kThreadModeTick, 500);
    return monitor;
}

void CThreadMonitor::AtExit() {
    // Stopped but kept: workers still running at exit may answer a ping
    // late, and their replies must land in a live queue.
    CThreadMonitor* monitor = g_monitor.load(std::memory_order_acquire);
    if (monitor != nullptr) monitor->Stop();
}

bool CThreadMonitor::Register(CThread* thread) {
    std::lock_guard<std::mutex> lk(m_lock);
    try {
        m_entries.push_back(Entry{0, thread, NowSeconds()});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void CThreadMonitor::MarkStarted(CThread* thread) {
    std::lock_guard<std::mutex> lk(m_lock);
    for (Entry& e : m_entries) {
        if (e.thread == thread) {
            e.state = 1;
            e.lastReply = NowSeconds();
        }
    }
}

void CThreadMonitor::Unregister(CThread* thread) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [thread](const Entry& e) { return e.thread == thread; }),
                    m_entries.end());
}

bool CThreadMonitor::AllAlive(int64_t seconds) {
    std::lock_guard<std::mutex> lk(m_lock);
    int64_t now = NowSeconds();
    for (const Entry& e : m_entries) {
        if (now - e.lastReply > seconds) return false;
    }
    return true;
}

int64_t CThreadMonitor::GetLastReplyTime(CThread* thread) {
    std::lock_guard<std::mutex> lk(m_lock);
    for (const Entry& e : m_entries) {
        if (e.thread == thread) return e.lastReply;
    }
    return -1;
}

void CThreadMonitor::PingAll() {
    // Lock order: the monitor's lock, then each worker's queue lock.
    std::lock_guard<std::mutex> lk(m_lock);
    for (const Entry& e : m_entries) {
        if (e.state == 1) e.thread->QMessage(kThreadMsgPing, nullptr, 0, "ThreadMonitor", -1, -1);
    }
}

void CThreadMonitor::OnMessage(int32_t id, void* /*data*/, int32_t param1, int32_t /*param2*/) {
    if (id == kThreadMsgTick) {
        PingAll();
    } else if (id == kThreadMsgPingReply) {
        std::lock_guard<std::mutex> lk(m_lock);
        // The reply names its thread by id: a pointer does not fit the
        // 32-bit parameter.
        for (Entry& e : m_entries) {
            if (e.thread->GetThreadId() == static_cast<uint32_t>(param1)) e.lastReply = NowSeconds();
        }
    }
}
