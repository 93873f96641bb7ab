/*
 * Spreads timers over a ring of buckets by scheduled time modulo m_Period, so a periodic check
 * only scans the buckets whose time slices it has passed. Each CTimerBucket holds an intrusive
 * timer list that accepts appends in any order and is sorted only when First is asked for. The
 * master creates its buckets on first use, takes its optional lock in each public call, and keeps
 * the counters. DueBuckets names the wrapping range of buckets since the last check, and the
 * caller reads each one through FirstOfBucket.
 */
#include "runtime/qrttimer/CTimerBucketMaster.h"

#include <algorithm>

#include "logging/OVL.h"
#include "runtime/qrttimer/TimerLock.h"

// With version 0 or less, only the base fields are described.
void CTimerBucket::DescribeFields(int16_t version, int flag) {
    StdObject::DescribeFields(version, flag);
    if (version <= 0) return;
    AddField(&m_MultiThreaded, kStdFieldFlag, 4, "m_MultiThreaded");
    AddField(&m_bNeedsSorting, kStdFieldFlag, 1, "m_bNeedsSorting");
    AddField(&m_TimerQueue, kStdFieldListHead, 20, "m_TimerQueue");
}

// Marks the bucket for sorting unless the new timer is no earlier than the current last one.
// Example: last at 100 and new at 90 sets the flag, while an equal time keeps the list sorted and
// in insertion order. An empty list also sets the flag.
void CTimerBucket::Append(Timer* timer) {
    const Timer* last = m_TimerQueue.GetLast();
    const bool staysSorted =
        last != nullptr && !m_bNeedsSorting && timer->m_TimeScheduled >= last->m_TimeScheduled;
    m_TimerQueue.Append(timer);
    if (!staysSorted) m_bNeedsSorting = 1;
}

// Sorts by copying the list into a vector, unlinking everything, sorting and appending back. With
// one timer or none the flag is left set.
Timer* CTimerBucket::First() {
    if (m_bNeedsSorting && m_TimerQueue.GetCount() > 1) {
        std::vector<Timer*> timers;
        timers.reserve(static_cast<size_t>(m_TimerQueue.GetCount()));
        for (Timer* t = m_TimerQueue.GetFirst(); t; t = m_TimerQueue.GetNext(t)) {
            timers.push_back(t);
        }
        m_TimerQueue.UnlinkAll();
        // Stable: timers due at the same time keep the order they were set in.
        std::stable_sort(timers.begin(), timers.end(), [](const Timer* a, const Timer* b) {
            return a->m_TimeScheduled < b->m_TimeScheduled;
        });
        for (Timer* t : timers) m_TimerQueue.Append(t);
        m_bNeedsSorting = 0;
    }
    return m_TimerQueue.GetFirst();
}

// m_pLock stays null when not multithreaded, and the guards below receive that null.
CTimerBucketMaster::CTimerBucketMaster(int32_t cBuckets, int32_t multiThreaded)
    : m_cBuckets(cBuckets), m_MultiThreaded(multiThreaded) {
    if (multiThreaded) {
        m_pLock = std::make_unique<LockObject>(LockObject::kUsageCriticalSection, nullptr,
                                               "TimerBucketManager");
    }
}

// Unlinking first clears each pending timer's m_Scheduled and counts it as deleted before the
// buckets go away.
CTimerBucketMaster::~CTimerBucketMaster() {
    UnlinkAll();
    m_Buckets.clear();
}

void CTimerBucketMaster::DescribeFields(int16_t version, int flag) {
    StdObject::DescribeFields(version, flag);
    if (version <= 0) return;
    AddField(&m_Buckets, kStdFieldPointerData, 0, "m_Buckets");
    AddField(&m_cBuckets, kStdFieldInt, 4, "m_cBuckets");
    AddField(&m_activeTimerCount, kStdFieldInt, 4, "m_activeTimerCount");
    AddField(&m_totalTimerCount, kStdFieldInt, 4, "m_totalTimerCount");
    AddField(&m_maxTimers, kStdFieldInt, 4, "m_maxTimers");
    AddField(&m_timersExecuted, kStdFieldInt, 4, "m_timersExecuted");
    AddField(&m_timersDeleted, kStdFieldInt, 4, "m_timersDeleted");
    AddField(&m_maxTimersInSingleBucket, kStdFieldInt, 4, "m_maxTimersInSingleBucket");
    AddField(&m_lastTimeChecked, kStdFieldTime, 8, "m_lastTimeChecked");
    AddField(&m_MultiThreaded, kStdFieldFlag, 4, "m_MultiThreaded");
}

// Buckets are accounted once, and only after they exist; an earlier call leaves m_bAccounted false
// so that CreateBuckets accounts them later.
void CTimerBucketMaster::Account() {
    StdObject::Account();
    if (m_bAccounted) return;
    for (auto& bucket : m_Buckets) bucket->Account();
    m_bAccounted = m_bBucketsCreated;
}

void CTimerBucketMaster::RequestAccounting() {
    TimerLockGuard guard(m_pLock.get());
    m_bAccountingRequested = true;
    if (m_bBucketsCreated) Account();
}

void CTimerBucketMaster::CreateBuckets() {
    if (m_bBucketsCreated || m_bNoBuckets) return;
    // A non-positive m_cBuckets means kDefaultBuckets. The count is capped at m_Period and written
    // back, so m_cBuckets matches the bucket vector.
    int64_t count = m_cBuckets > 0 ? m_cBuckets : kDefaultBuckets;
    count = std::min<int64_t>(count, static_cast<int64_t>(m_Period));
    m_cBuckets = static_cast<int32_t>(count);
    // Integer width rounded to the nearest unit (86,400,000 for 10000
    // buckets); BucketIndex keeps any rounding inside the last bucket.
    m_BucketWidth = (m_Period + static_cast<uint64_t>(count) / 2) / static_cast<uint64_t>(count);
    if (m_BucketWidth == 0) m_BucketWidth = 1;
    m_Buckets.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        m_Buckets.push_back(std::make_unique<CTimerBucket>(m_MultiThreaded));
    }
    m_bBucketsCreated = true;
    if (m_bAccountingRequested) Account();
}

// Times one period apart share a bucket; the result is -1 when no buckets exist.
int32_t CTimerBucketMaster::BucketIndex(uint64_t time) {
    CreateBuckets();
    if (m_Buckets.empty()) return -1;
    const uint64_t index = (time % m_Period) / m_BucketWidth;
    const uint64_t last = m_Buckets.size() - 1;
    // Rounding can push the index past the end. Example: period 1000 and 3 buckets give width 333,
    // and time 999 computes index 3, clamped to 2.
    return static_cast<int32_t>(index > last ? last : index);
}

int32_t CTimerBucketMaster::BucketCount() {
    CreateBuckets();
    return static_cast<int32_t>(m_Buckets.size());
}

uint64_t CTimerBucketMaster::BucketWidth() {
    CreateBuckets();
    return m_BucketWidth;
}

CTimerBucket* CTimerBucketMaster::BucketFor(uint64_t time) {
    const int32_t index = BucketIndex(time);
    QRT_ASSERT(index >= 0 && static_cast<size_t>(index) < m_Buckets.size());
    return m_Buckets[static_cast<size_t>(index)].get();
}

// Remove finds the bucket again from m_TimeScheduled, so that field must not change while the
// timer is queued.
void CTimerBucketMaster::Add(Timer* timer) {
    TimerLockGuard guard(m_pLock.get());
    CTimerBucket* bucket = BucketFor(timer->m_TimeScheduled);
    bucket->Append(timer);
    // A timer before the last check must still be reached by the next one.
    if (timer->m_TimeScheduled < m_lastTimeChecked) m_lastTimeChecked = timer->m_TimeScheduled;
    ++m_activeTimerCount;
    ++m_totalTimerCount;
    m_maxTimers = std::max(m_maxTimers, m_activeTimerCount);
    m_maxTimersInSingleBucket =
        std::max(m_maxTimersInSingleBucket, bucket->m_TimerQueue.GetCount());
}

// Leaves timer->m_Scheduled untouched, unlike UnlinkAll.
void CTimerBucketMaster::Remove(Timer* timer, bool executed) {
    TimerLockGuard guard(m_pLock.get());
    CTimerBucket* bucket = BucketFor(timer->m_TimeScheduled);
    bucket->m_TimerQueue.Unlink(timer);
    if (executed) {
        ++m_timersExecuted;
    } else {
        ++m_timersDeleted;
    }
    --m_activeTimerCount;
}

void CTimerBucketMaster::DueBuckets(uint64_t now, int32_t& first, int32_t& count) {
    TimerLockGuard guard(m_pLock.get());
    const int32_t n = BucketCount();
    QRT_ASSERT(n > 0);
    if (now < m_lastTimeChecked) m_lastTimeChecked = 0;  // the clock went back
    // A check a day or more after the previous one (less one bucket, which
    // could wrap onto itself) cannot tell which buckets it passed: all are due.
    if (m_lastTimeChecked == 0 || now - m_lastTimeChecked >= m_Period - m_BucketWidth) {
        first = BucketIndex(now);
        count = n;
    } else {
        first = BucketIndex(m_lastTimeChecked);
        // Example: with n = 10, last check in bucket 8 and now in bucket 1, count = (1 - 8 + 10) %
        // 10 + 1 = 4, for buckets 8, 9, 0 and 1.
        count = (BucketIndex(now) - first + n) % n + 1;
    }
    m_lastTimeChecked = now;
}

// Sorts the bucket under the lock, but the returned timer is used after the lock is released.
Timer* CTimerBucketMaster::FirstOfBucket(int32_t index) {
    TimerLockGuard guard(m_pLock.get());
    CreateBuckets();
    QRT_ASSERT(index >= 0 && static_cast<size_t>(index) < m_Buckets.size());
    return m_Buckets[static_cast<size_t>(index)]->First();
}

void CTimerBucketMaster::UnlinkAll() {
    TimerLockGuard guard(m_pLock.get());
    for (auto& bucket : m_Buckets) {
        while (Timer* t = bucket->m_TimerQueue.GetFirst()) {
            bucket->m_TimerQueue.Unlink(t);
            t->m_Scheduled = 0;
            ++m_timersDeleted;
            --m_activeTimerCount;
        }
    }
}

// Appends without clearing out. The order follows bucket index and then list order, and a list not
// yet sorted by First may be out of time order.
void CTimerBucketMaster::ListPending(std::vector<Timer*>& out) {
    TimerLockGuard guard(m_pLock.get());
    for (auto& bucket : m_Buckets) {
        for (Timer* t = bucket->m_TimerQueue.GetFirst(); t; t = bucket->m_TimerQueue.GetNext(t)) {
            out.push_back(t);
        }
    }
}
