#include "runtime/CThreadTimer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/Clock.h"
#include "platform/ThreadId.h"

namespace {

constexpr int32_t kMaxTimerId = 1000000;
constexpr int32_t kCheckIntervalMs = 10;
// Posted to the timer thread when a new timer is due before its planned
// wake-up.
constexpr int32_t kMsgReplan = 1;

std::atomic<CThreadTimer*> g_timer{nullptr};
std::mutex g_createLock;

}  // namespace

CThreadTimer* CThreadTimer::GetInstance() {
    CThreadTimer* timer = g_timer.load(std::memory_order_acquire);
    if (timer != nullptr) return timer;
    std::lock_guard<std::mutex> lk(g_createLock);
    timer = g_timer.load(std::memory_order_acquire);
    if (timer != nullptr) return timer;
    timer = new (std::nothrow) CThreadTimer();
    if (timer == nullptr) return nullptr;
    g_timer.store(timer, std::memory_order_release);
    std::atexit(&CThreadTimer::AtExit);
    timer->Start(kThreadModeTick, kCheckIntervalMs);
    return timer;
}

CThreadTimer* CThreadTimer::GetInstanceIfExists() { return g_timer.load(std::memory_order_acquire); }

void CThreadTimer::AtExit() {
    // Stopped but kept, so a late SetTimer or Stop at exit still finds a
    // valid object. No lock is taken here: the exit may come from a fatal
    // report on the timer thread itself, inside its check.
    CThreadTimer* timer = g_timer.load(std::memory_order_acquire);
    if (timer != nullptr) timer->Stop();
}

CThreadTimer::CThreadTimer(int32_t idCounter) : CThread("TimerThread", false), m_nIdCounter(idCounter) {}

CThreadTimer::~CThreadTimer() {
    if (IsRunning()) Stop();
    std::lock_guard<std::mutex> lk(m_timerLock);
    m_byId.clear();
    m_byDue.clear();
}

uint64_t CThreadTimer::NowLocked() {
    uint32_t tick = GetTickCount();
    if (!m_clockStarted) {
        m_clockStarted = true;
        m_lastTick = tick;
        m_now = uint64_t{1} << 32;  // room below for nothing; keeps due times positive
    }
    m_now += static_cast<uint32_t>(tick - m_lastTick);
    m_lastTick = tick;
    return m_now;
}

uint32_t CThreadTimer::SetTimer(CThread* owner, uint32_t intervalMs, int32_t value) {
    if (owner == nullptr) return 0;  // its expiry would have nowhere to go
    std::lock_guard<std::mutex> lk(m_timerLock);
    // Skip ids still pending, so an id names one timer even after the
    // counter has wrapped.
    int32_t id = 0;
    for (int32_t tries = 0; tries < kMaxTimerId; ++tries) {
        m_nIdCounter = m_nIdCounter >= kMaxTimerId || m_nIdCounter < 0 ? 1 : m_nIdCounter + 1;
        if (m_byId.find(static_cast<uint32_t>(m_nIdCounter)) == m_byId.end()) {
            id = m_nIdCounter;
            break;
        }
    }
    if (id == 0) return 0;
    uint64_t now = NowLocked();
    Pending p;
    p.entry.timerId = static_cast<uint32_t>(id);
    p.entry.owner = owner;
    p.entry.startTick = m_lastTick;
    p.entry.interval = intervalMs;
    p.entry.value = value;
    p.sequence = m_nextSequence++;
    p.due = now + intervalMs;
    try {
        m_byDue.emplace(p.due, p.sequence, p.entry.timerId);
        m_byId.emplace(p.entry.timerId, p);
    } catch (const std::bad_alloc&) {
        m_byDue.erase({p.due, p.sequence, p.entry.timerId});
        return 0;
    }
    ResumeTick();
    if (m_plannedWake != 0 && p.due < m_plannedWake) {
        // The thread sleeps past this one: it plans anew.
        m_plannedWake = 0;
        QMessage(kMsgReplan, nullptr, 0);
    }
    return p.entry.timerId;
}

bool CThreadTimer::KillTimer(uint32_t timerId) {
    if (timerId == 0) return true;
    std::lock_guard<std::mutex> lk(m_timerLock);
    auto it = m_byId.find(timerId);
    if (it == m_byId.end()) return false;
    m_byDue.erase({it->second.due, it->second.sequence, timerId});
    m_byId.erase(it);
    return true;
}

void CThreadTimer::RemoveThreadTimers(CThread* thread) {
    std::lock_guard<std::mutex> lk(m_timerLock);
    for (auto it = m_byId.begin(); it != m_byId.end();) {
        if (it->second.entry.owner == thread) {
            m_byDue.erase({it->second.due, it->second.sequence, it->first});
            it = m_byId.erase(it);
        } else {
            ++it;
        }
    }
}

void CThreadTimer::CheckExpiries() {
    std::lock_guard<std::mutex> lk(m_timerLock);
    if (m_byDue.empty()) {
        // Nothing pending: the 10 ms check sleeps until the next SetTimer.
        PlanWakeLocked(0);
        SuspendTick();
        return;
    }
    uint64_t now = NowLocked();
    // Due timers come out of the due index; they are queued in the order
    // they were set.
    std::vector<std::pair<uint64_t, uint32_t>> due;  // (sequence, id)
    auto end = m_byDue.begin();
    while (end != m_byDue.end() && std::get<0>(*end) <= now) {
        due.emplace_back(std::get<1>(*end), std::get<2>(*end));
        ++end;
    }
    if (due.empty()) {
        PlanWakeLocked(now);
        return;
    }
    m_byDue.erase(m_byDue.begin(), end);
    PlanWakeLocked(now);
    std::sort(due.begin(), due.end());
    // Lock order: the timer lock, then the owner's queue lock.
    for (const auto& [sequence, id] : due) {
        auto it = m_byId.find(id);
        const TimerEntry& e = it->second.entry;
        e.owner->QMessage(kThreadMsgTimer, nullptr, 0, "TimerThread", static_cast<int32_t>(e.timerId), e.value);
        m_byId.erase(it);
    }
}

void CThreadTimer::PlanWakeLocked(uint64_t now) {
    // Only the timer thread sleeps; a private list is checked by its caller.
    // A check by hand from another thread leaves the thread's plan alone: a
    // timer set after it must still find out that the thread sleeps past it.
    if (GetThreadId() != GetCurrentThreadId()) return;
    m_plannedWake = 0;
    // The regular check, unless a far timer moves it below: a wake-up
    // planned before must not outlast a nearer timer set since.
    TickAt({});
    // A replaced clock (a test's) need not move with real time: it is
    // checked every tick.
    if (m_byDue.empty() || &CurrentClock() != &SystemClock()) return;
    const uint64_t next = std::get<0>(*m_byDue.begin());
    if (next <= now + kCheckIntervalMs) return;
    // The tick count is the monotonic clock's milliseconds, cut: the real
    // time is at or past it, so this wake-up finds the timer due.
    TickAt(std::chrono::steady_clock::now() + std::chrono::milliseconds(next - now));
    m_plannedWake = next;
}

size_t CThreadTimer::GetPendingCount() {
    std::lock_guard<std::mutex> lk(m_timerLock);
    return m_byId.size();
}

void CThreadTimer::SetIdCounter(int32_t counter) {
    std::lock_guard<std::mutex> lk(m_timerLock);
    m_nIdCounter = counter;
}

void CThreadTimer::OnMessage(int32_t id, void* /*data*/, int32_t /*param1*/, int32_t /*param2*/) {
    if (id == kThreadMsgTick || id == kMsgReplan) CheckExpiries();
}
