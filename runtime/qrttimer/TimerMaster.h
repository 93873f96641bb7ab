// The bucketed timer service: one process-wide master with its clock. The
// service reads no clock itself; its owner starts it with the current time
// and drives it with TimerServiceCheck, which runs every due timer on the
// calling thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/LockObject.h"
#include "runtime/StdObject.h"
#include "runtime/qrttimer/CTimerBucketMaster.h"
#include "runtime/qrttimer/Timer.h"

class TimerMaster : public StdObject {
    STD_DECLARE_CLASS(TimerMaster)

public:
    TimerMaster();
    ~TimerMaster() override;

    void DescribeFields(int16_t version, int flag) override;
    void Account() override;
    // Makes this master the process's current one, deleting the previous.
    void Hook2() override;

    uint64_t GetCurrentTime();
    uint64_t GetLocalTime();
    void GetTimes(uint64_t& current, uint64_t& local);
    // Current - local, 100 ns units.
    int64_t GetUtcOffset();
    int32_t GetUtcOffsetMinutes();

    CTimerBucketMaster* m_TimerBuckets = nullptr;
    uint64_t m_CurrentTime = 0;
    uint64_t m_LocalTime = 0;
    LockObject m_Lock;  // "TimeMaster"

    static int32_t m_MultiThreaded;
    static std::atomic<uint64_t> m_SyncCheckValue;
};

// The current master; null until the service is started.
TimerMaster* GetTimerMaster();

void TimerServiceStart(uint64_t currentTime, uint64_t localTime, int32_t multiThreaded,
                       int32_t bucketCount);
void TimerServiceStart(int32_t multiThreaded, int32_t bucketCount);
void TimerServiceStart(int32_t multiThreaded);
// Sets the clock and runs every timer that has come due.
void TimerServiceCheck(uint64_t currentTime, uint64_t localTime);
void TimerServiceCheck(uint64_t currentTime);
// Deletes the master; timers still scheduled are taken out of the wheel.
void TimerServiceStop();

// For callers that must act on several timers at once (multithreaded only).
void LockTimerService();
void UnlockTimerService();

// The sum of the scheduled times of the timers run since the last call.
uint64_t TakeSyncCheckValue();

// Appends the counters and the pending timers.
void TimerStatistics(std::string& text);
