// Absolute-time timers of the bucketed timer service. A subclass does its
// work in Execute, which runs on the thread that drives the service's clock
// (TimerServiceCheck) once the clock reaches the scheduled time. Times are
// 100 ns units since 1 January 1601 (UTC).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/StdList.h"
#include "runtime/StdObject.h"

class Timer : public StdObject {
    STD_DECLARE_CLASS(Timer)

public:
    Timer();
    // Deleting a timer while its Execute runs on another thread waits for it;
    // from inside its own Execute it is fatal (use Delete instead).
    ~Timer() override;

    void DescribeFields(int16_t version, int flag) override;

    virtual void ScheduleAt(uint64_t time);
    virtual void ScheduleInMilliseconds(uint32_t ms);
    virtual void ScheduleInSeconds(uint32_t seconds);
    // The first multiple of the interval after the clock; 0 means now.
    virtual void ScheduleAtNextMultiple(uint32_t seconds);
    virtual void ScheduleAfterLast(uint32_t seconds);
    virtual void Reschedule();
    virtual void ScheduleNow();
    virtual void Cancel();
    // Copies the class name and its terminating zero (cut to size); returns
    // the position after the zero.
    virtual char* Describe(char* text, size_t size);
    virtual uint64_t GetTime() { return m_TimeScheduled; }
    virtual bool IsScheduled() { return m_Scheduled != 0; }
    // Deletes the timer now, or after Execute returns when it is executing.
    virtual void Delete();
    virtual bool IsExecuting() { return m_Executing != 0; }
    virtual void Execute() {}

    // Takes the timer out of its bucket (counted as deleted).
    void Unschedule();

protected:
    // Unschedules the timer and waits while its Execute runs on another
    // thread (fatal from its own Execute). ~Timer does this too, but only
    // after a subclass's members are gone: a subclass whose Execute uses its
    // own members calls this first in its destructor.
    void CancelAndWaitIdle();

public:
    uint64_t m_TimeScheduled = 0;
    uint64_t m_Interval = 0;
    StdListLink m_TimerThread;  // link in a bucket queue
    int32_t m_Scheduled = 0;
    int32_t m_Delete = 0;
    int32_t m_Executing = 0;
    int64_t m_ExecutingThread = -1;

private:
    void ScheduleLocked(uint64_t time);
    void UnscheduleLocked();
    friend void TimerServiceCheck(uint64_t currentTime, uint64_t localTime);
};
