// The wheel of the timer service: buckets that together cover one day, so
// that a check looks only at the buckets between the previous check and now.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/LockObject.h"
#include "runtime/StdObject.h"
#include "runtime/qrttimer/Timer.h"

class CTimerBucket : public StdObject {
    STD_DECLARE_CLASS(CTimerBucket)

public:
    explicit CTimerBucket(int32_t multiThreaded = 0) : m_MultiThreaded(multiThreaded) {}
    void DescribeFields(int16_t version, int flag) override;

    void Append(Timer* timer);
    // The earliest timer, sorting the queue first when an insertion broke
    // its order; null when empty.
    Timer* First();

    StdListOf<Timer, &Timer::m_TimerThread> m_TimerQueue;
    int32_t m_MultiThreaded;
    uint8_t m_bNeedsSorting = 0;
};

class CTimerBucketMaster : public StdObject {
    STD_DECLARE_CLASS(CTimerBucketMaster)

public:
    static constexpr uint64_t kPeriod = 864'000'000'000ULL;  // one day
    static constexpr int32_t kDefaultBuckets = 10000;

    explicit CTimerBucketMaster(int32_t cBuckets = 0, int32_t multiThreaded = 0);
    ~CTimerBucketMaster() override;

    void DescribeFields(int16_t version, int flag) override;
    void Account() override;
    // Stands for the no-buckets request; no component asks for it.
    void Hook2() override { m_bNoBuckets = true; }
    virtual void RequestAccounting();

    void Add(Timer* timer);
    void Remove(Timer* timer, bool executed);
    // The buckets due for a check at now: count buckets from first on,
    // wrapping. Records now as the time of the last check.
    void DueBuckets(uint64_t now, int32_t& first, int32_t& count);
    Timer* FirstOfBucket(int32_t index);
    int32_t BucketIndex(uint64_t time);
    int32_t BucketCount();
    uint64_t BucketWidth();
    // Takes every timer out of the wheel without running it (service stop).
    void UnlinkAll();
    // Pending timers in bucket and queue order (under the lock).
    void ListPending(std::vector<Timer*>& out);

    uint64_t m_lastTimeChecked = 0;
    std::vector<std::unique_ptr<CTimerBucket>> m_Buckets;
    int32_t m_cBuckets;
    int32_t m_activeTimerCount = 0;
    int32_t m_totalTimerCount = 0;
    int32_t m_maxTimers = 0;
    int32_t m_maxTimersInSingleBucket = 0;
    int32_t m_timersExecuted = 0;
    int32_t m_timersDeleted = 0;
    bool m_bAccountingRequested = false;
    bool m_bAccounted = false;
    bool m_bBucketsCreated = false;
    bool m_bNoBuckets = false;
    uint64_t m_BucketWidth = 0;
    uint64_t m_Period = kPeriod;
    std::unique_ptr<LockObject> m_pLock;  // "TimerBucketManager", multithreaded only
    int32_t m_MultiThreaded;

private:
    CTimerBucket* BucketFor(uint64_t time);
    void CreateBuckets();
};
