/*
 * Scheduling, cancelling and deleting of Timer objects. Each public call takes the master's lock
 * through TimerLockGuard, then works through ScheduleLocked and UnscheduleLocked, which add the
 * timer to or remove it from the master's bucket wheel. The Execute flags it shares with
 * TimerServiceCheck decide whether deleting a timer waits, is deferred or happens at once.
 */
#include "runtime/qrttimer/Timer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "logging/OVL.h"
#include "platform/ThreadId.h"
#include "runtime/qrttimer/TimerLock.h"
#include "runtime/qrttimer/TimerMaster.h"

namespace {

// Times count 100 ns units, so 1 ms is 10,000 units and 1 s is 10,000,000. Being uint64_t, these
// constants widen a uint32_t count before it is multiplied.
constexpr uint64_t kUnitsPerMs = 10'000;
constexpr uint64_t kUnitsPerSecond = 10'000'000;

TimerMaster* RequireMaster() {
    TimerMaster* master = GetTimerMaster();
    QRT_ASSERT(master != NULL);
    return master;
}

}  // namespace

Timer::Timer() = default;

Timer::~Timer() {
    CancelAndWaitIdle();
}

// The lock is dropped around each 1 ms sleep so the check thread can take it back, finish Execute
// and clear m_Executing. On the executing thread itself the wait could never end, which is why
// that case is reported.
void Timer::CancelAndWaitIdle() {
    TimerLockGuard guard(TimerMasterLock());
    UnscheduleLocked();
    const int64_t self = static_cast<int64_t>(GetCurrentThreadId());
    while (m_Executing) {
        if (m_ExecutingThread == self) {
            OVLFailMessage("Deadlock:  delete called from timer execute thread.");
        }
        guard.Release();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        guard.Acquire();
    }
    UnscheduleLocked();  // Execute may have scheduled it again
}

void Timer::DescribeFields(int16_t version, int flag) {
    StdObject::DescribeFields(version, flag);
    if (version <= 0) return;
    AddField(&m_TimeScheduled, kStdFieldTime, 8, "m_TimeScheduled");
    AddField(&m_Interval, kStdFieldTime, 8, "m_Interval");
    AddField(&m_TimerThread, kStdFieldListLink, 8, "m_TimerThread");
    AddField(&m_Scheduled, kStdFieldFlag, 4, "m_Scheduled");
    AddField(&m_Delete, kStdFieldFlag, 4, "m_Delete");
    AddField(&m_Executing, kStdFieldFlag, 4, "m_Executing");
}

// Unscheduling first keeps a moved timer in at most one bucket.
void Timer::ScheduleLocked(uint64_t time) {
    TimerMaster* master = RequireMaster();
    if (m_Scheduled) UnscheduleLocked();
    // Never in the past: a late request runs at the next check.
    m_TimeScheduled = time < master->m_CurrentTime ? master->m_CurrentTime : time;
    m_Scheduled = 1;
    QRT_ASSERT(master->m_TimerBuckets != NULL);
    master->m_TimerBuckets->Add(this);
}

void Timer::UnscheduleLocked() {
    if (!m_Scheduled) return;
    // With the service stopped or not yet started, only the flag is cleared. Passing false tells
    // Remove that the timer was not executed.
    if (TimerMaster* master = GetTimerMaster(); master && master->m_TimerBuckets) {
        master->m_TimerBuckets->Remove(this, false);
    }
    m_Scheduled = 0;
}

void Timer::Unschedule() {
    TimerLockGuard guard(TimerMasterLock());
    UnscheduleLocked();
}

void Timer::ScheduleAt(uint64_t time) {
    TimerLockGuard guard(TimerMasterLock());
    ScheduleLocked(time);
}

void Timer::ScheduleInMilliseconds(uint32_t ms) {
    TimerLockGuard guard(TimerMasterLock());
    m_Interval = ms * kUnitsPerMs;
    ScheduleLocked(RequireMaster()->m_CurrentTime + m_Interval);
}

void Timer::ScheduleInSeconds(uint32_t seconds) {
    TimerLockGuard guard(TimerMasterLock());
    m_Interval = seconds * kUnitsPerSecond;
    ScheduleLocked(RequireMaster()->m_CurrentTime + m_Interval);
}

void Timer::ScheduleAtNextMultiple(uint32_t seconds) {
    TimerLockGuard guard(TimerMasterLock());
    m_Interval = seconds * kUnitsPerSecond;
    // Example: with the clock at 125 s and an interval of 60 s, t is 185 s, and 185 - 185 % 60 =
    // 180 s, the first multiple past the clock.
    const uint64_t t = RequireMaster()->m_CurrentTime + m_Interval;
    // An interval of 0 has no multiples to align to: run at the clock.
    ScheduleLocked(m_Interval == 0 ? t : t - t % m_Interval);
}

void Timer::ScheduleAfterLast(uint32_t seconds) {
    TimerLockGuard guard(TimerMasterLock());
    m_Interval = seconds * kUnitsPerSecond;
    // This counts from the last scheduled time, not from the clock, so a periodic timer keeps its
    // cadence. ScheduleLocked still moves a time that is already past up to the clock.
    ScheduleLocked(m_TimeScheduled + m_Interval);
}

void Timer::Reschedule() {
    TimerLockGuard guard(TimerMasterLock());
    ScheduleLocked(m_TimeScheduled + m_Interval);
}

void Timer::ScheduleNow() {
    TimerLockGuard guard(TimerMasterLock());
    ScheduleLocked(RequireMaster()->m_CurrentTime);
}

void Timer::Cancel() {
    TimerLockGuard guard(TimerMasterLock());
    UnscheduleLocked();
}

char* Timer::Describe(char* text, size_t size) {
    if (size == 0) return text;
    const char* name = GetClassInfo()->className;
    // Example: the name "Timer" with size 4 copies "Tim" and a zero, and returns text + 4.
    const size_t len = std::min(std::strlen(name), size - 1);
    std::memcpy(text, name, len);
    text[len] = '\0';
    return text + len + 1;
}

void Timer::Delete() {
    TimerLockGuard guard(TimerMasterLock());
    if (m_Executing) {
        m_Delete = 1;  // the check deletes it once Execute returns
        return;
    }
    delete this;
}
