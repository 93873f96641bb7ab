/*
 * The process-wide timer master and the free functions that drive it. TimerServiceStart builds a
 * master with its bucket wheel and publishes it in g_master through Hook2. TimerServiceCheck sets
 * the clock and runs the due timers of the wheel, and TimerServiceStop unlinks whatever is left
 * and deletes the master. The master's lock guards the clock and the wheel only when the service
 * was started multithreaded; otherwise TimerMasterLock yields null and every guard does nothing.
 */
#include "runtime/qrttimer/TimerMaster.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "logging/OVL.h"
#include "platform/ThreadId.h"
#include "runtime/TimeUtil.h"
#include "runtime/qrttimer/TimerLock.h"

// Registered in this order, after the object library's own classes.
STD_IMPLEMENT_CLASS(CTimerBucket, StdObject);
STD_IMPLEMENT_CLASS(CTimerBucketMaster, StdObject);
STD_IMPLEMENT_CLASS(Timer, StdObject);
STD_IMPLEMENT_CLASS(TimerMaster, StdObject);

int32_t TimerMaster::m_MultiThreaded = 0;
// Atomic, so TakeSyncCheckValue can read and reset it without the master's lock.
std::atomic<uint64_t> TimerMaster::m_SyncCheckValue{0};

namespace {

std::atomic<TimerMaster*> g_master{nullptr};

void FormatTime(uint64_t time, char* out, size_t size) {
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(time, st)) {
        // A diagnostic listing must not end the process over one odd time.
        std::snprintf(out, size, "?? %llu", static_cast<unsigned long long>(time));
        return;
    }
    std::snprintf(out, size, "%02d/%02d/%04d %02d:%02d:%02d.%03d", st.wMonth, st.wDay, st.wYear,
                  st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
}

}  // namespace

LockObject* TimerMasterLock() {
    TimerMaster* master = g_master.load();
    return master && TimerMaster::m_MultiThreaded ? &master->m_Lock : nullptr;
}

TimerMaster* GetTimerMaster() {
    return g_master.load();
}

TimerMaster::TimerMaster() : m_Lock(LockObject::kUsageCriticalSection, nullptr, "TimeMaster") {}

// The compare-exchange clears g_master only while it still points here. A master that Hook2
// replaces and then deletes therefore leaves its successor published.
TimerMaster::~TimerMaster() {
    delete m_TimerBuckets;
    m_TimerBuckets = nullptr;
    TimerMaster* self = this;
    g_master.compare_exchange_strong(self, nullptr);
}

void TimerMaster::DescribeFields(int16_t version, int flag) {
    StdObject::DescribeFields(version, flag);
    if (version <= 0) return;
    AddField(&m_TimerBuckets, kStdFieldReference, 6, "m_TimerBuckets");
    AddField(&m_CurrentTime, kStdFieldTime, 8, "m_CurrentTime");
    AddField(&m_LocalTime, kStdFieldTime, 8, "m_LocalTime");
    AddStaticField(&m_MultiThreaded, kStdFieldFlag, 4, "m_MultiThreaded");
    AddStaticField(&m_SyncCheckValue, kStdFieldTime, 8, "m_SyncCheckValue");
}

void TimerMaster::Account() {
    StdObject::Account();
    if (m_TimerBuckets) m_TimerBuckets->RequestAccounting();
}

void TimerMaster::Hook2() {
    TimerMaster* previous = g_master.exchange(this);
    if (previous && previous != this) delete previous;
}

uint64_t TimerMaster::GetCurrentTime() {
    TimerLockGuard guard(TimerMasterLock());
    return m_CurrentTime;
}

uint64_t TimerMaster::GetLocalTime() {
    TimerLockGuard guard(TimerMasterLock());
    return m_LocalTime;
}

void TimerMaster::GetTimes(uint64_t& current, uint64_t& local) {
    TimerLockGuard guard(TimerMasterLock());
    current = m_CurrentTime;
    local = m_LocalTime;
}

int64_t TimerMaster::GetUtcOffset() {
    TimerLockGuard guard(TimerMasterLock());
    return static_cast<int64_t>(m_CurrentTime - m_LocalTime);
}

// A minute is 600,000,000 units. For a local time one hour behind, the offset is 36,000,000,000
// units, giving 60.
int32_t TimerMaster::GetUtcOffsetMinutes() {
    return static_cast<int32_t>(GetUtcOffset() / 600'000'000);
}

void TimerServiceStart(uint64_t currentTime, uint64_t localTime, int32_t multiThreaded,
                       int32_t bucketCount) {
    if (g_master.load() != nullptr) {
        // Started once; a second start would orphan the timers of the first.
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "m_TimerBuckets == NULL",
                       __FILE_NAME__, __LINE__);
    }
    auto* master = new (std::nothrow) TimerMaster;
    if (!master) {
        OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                       static_cast<int>(sizeof(TimerMaster)), __FILE_NAME__, __LINE__);
    }
    master->m_CurrentTime = currentTime;
    master->m_LocalTime = localTime;
    // All of the set-up runs unlocked, since no other thread can reach the master before Hook2
    // publishes it.
    TimerMaster::m_MultiThreaded = multiThreaded;
    QRT_ASSERT(master->m_TimerBuckets == NULL);
    master->m_TimerBuckets = new (std::nothrow) CTimerBucketMaster(bucketCount, multiThreaded);
    if (!master->m_TimerBuckets) {
        OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                       static_cast<int>(sizeof(CTimerBucketMaster)), __FILE_NAME__, __LINE__);
    }
    master->Hook2();
}

void TimerServiceStart(int32_t multiThreaded, int32_t bucketCount) {
    TimerServiceStart(0, 0, multiThreaded, bucketCount);
}

void TimerServiceStart(int32_t multiThreaded) {
    TimerServiceStart(0, 0, multiThreaded, 0);
}

void TimerServiceCheck(uint64_t currentTime, uint64_t localTime) {
    TimerMaster* master = g_master.load();
    if (!master) return;
    TimerLockGuard guard(TimerMasterLock());
    master->m_LocalTime = localTime;
    master->m_CurrentTime = currentTime;
    CTimerBucketMaster* buckets = master->m_TimerBuckets;
    int32_t first = 0, count = 0;
    buckets->DueBuckets(currentTime, first, count);
    const int32_t n = buckets->BucketCount();
    const int64_t self = static_cast<int64_t>(GetCurrentThreadId());
    for (int32_t i = 0; i < count; ++i) {
        // Bucket indexes wrap: with 10000 buckets, a first of 9998 and a count of 4 visit 9998,
        // 9999, 0 and 1.
        const int32_t index = (first + i) % n;
        // The bucket is read afresh each time because Execute runs with the lock released and may
        // add or remove timers. The first timer is the earliest, so the first one not yet due ends
        // the bucket, leaving it and those after it for a later check.
        while (Timer* timer = buckets->FirstOfBucket(index)) {
            if (timer->m_TimeScheduled > currentTime) break;
            TimerMaster::m_SyncCheckValue += timer->m_TimeScheduled;
            buckets->Remove(timer, true);
            // The flags and thread id are set before the lock is dropped, so that Delete defers
            // and CancelAndWaitIdle waits while Execute runs.
            timer->m_Scheduled = 0;
            timer->m_Executing = 1;
            timer->m_ExecutingThread = self;
            guard.Release();
            timer->Execute();
            guard.Acquire();
            timer->m_Executing = 0;
            timer->m_ExecutingThread = -1;
            // m_Executing is already clear, so the wait in ~Timer ends at once. Its guard also
            // finds the lock held by this thread and leaves it alone.
            if (timer->m_Delete) delete timer;
        }
    }
}

void TimerServiceCheck(uint64_t currentTime) {
    TimerServiceCheck(currentTime, 0);
}

void TimerServiceStop() {
    TimerMaster* master = g_master.load();
    if (!master) return;
    {
        TimerLockGuard guard(TimerMasterLock());
        if (master->m_TimerBuckets) master->m_TimerBuckets->UnlinkAll();
        // g_master is cleared under the lock. The master is deleted only after the guard has
        // released m_Lock, which is part of the master.
        g_master.store(nullptr);
    }
    delete master;
}

// This takes the raw lock with no guard. While the caller holds it, the guards inside timer calls
// find it taken and leave it, so several calls run as one.
void LockTimerService() {
    if (LockObject* lock = TimerMasterLock()) lock->Lock();
}

void UnlockTimerService() {
    if (LockObject* lock = TimerMasterLock()) lock->Unlock();
}

uint64_t TakeSyncCheckValue() {
    return TimerMaster::m_SyncCheckValue.exchange(0);
}

// The counters are copied under the bucket master's own lock, which is null unless the service is
// multithreaded. The pending list is then taken under the master's lock, which is held until
// return.
void TimerStatistics(std::string& text) {
    TimerMaster* master = g_master.load();
    if (!master || !master->m_TimerBuckets) return;
    text.reserve(text.size() + 10000);
    CTimerBucketMaster* buckets = master->m_TimerBuckets;
    char line[512];
    {
        TimerLockGuard guard(buckets->m_pLock.get());
        std::snprintf(
            line, sizeof line,
            "\nTimer Statistics:\n%6d Set since start up\n%6d Pending\n%6d Executed\n%6d "
            "Deleted prior to execution\n%6d Maximum pending timers\n%6d Maximum timers in "
            "a single bucket\n\n",
            buckets->m_totalTimerCount, buckets->m_activeTimerCount, buckets->m_timersExecuted,
            buckets->m_timersDeleted, buckets->m_maxTimers, buckets->m_maxTimersInSingleBucket);
    }
    text += line;
    char when[64];
    TimerLockGuard guard(TimerMasterLock());
    FormatTime(master->m_CurrentTime, when, sizeof when);
    std::snprintf(line, sizeof line, "%s  --Now--\n", when);
    text += line;
    std::vector<Timer*> pending;
    buckets->ListPending(pending);
    // Bucket and queue order breaks ties between equal times.
    std::stable_sort(pending.begin(), pending.end(), [](const Timer* a, const Timer* b) {
        return a->m_TimeScheduled < b->m_TimeScheduled;
    });
    char description[256];
    for (Timer* timer : pending) {
        FormatTime(timer->m_TimeScheduled, when, sizeof when);
        // Describe cuts the class name to 255 characters, and snprintf cuts each line to 511.
        timer->Describe(description, sizeof description);
        std::snprintf(line, sizeof line, "%s  %s\n", when, description);
        text += line;
    }
}
