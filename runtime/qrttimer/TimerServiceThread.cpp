/*
 * Drives the timer service from its own thread. Start starts the service on the wall clock if
 * needed and launches Run, which checks the service every period until Stop sets m_stop and wakes
 * it.
 */
#include "runtime/qrttimer/TimerServiceThread.h"

#include <chrono>

#include "runtime/TimeUtil.h"
#include "runtime/qrttimer/TimerMaster.h"

void TimerServiceThread::CurrentTimes(uint64_t& utc, uint64_t& local) {
    utc = CurrentUtcFileTime();
    const int64_t bias = GetTimeZoneBiasInMinutes(TimeFromFileTime(utc));
    // Local time is UTC less the bias in minutes. A bias of 60 puts local time one hour behind,
    // which TimerMaster::GetUtcOffsetMinutes reads back as 60.
    local = static_cast<uint64_t>(static_cast<int64_t>(utc) -
                                  bias * static_cast<int64_t>(kFileTimeUnitsPerMinute));
}

bool TimerServiceThread::Start(uint32_t periodMs) {
    if (m_thread.joinable()) return false;
    if (!GetTimerMaster()) {
        uint64_t utc, local;
        CurrentTimes(utc, local);
        TimerServiceStart(utc, local, 1, 0);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = false;
    }
    m_thread = std::thread([this, periodMs] { Run(periodMs == 0 ? 1 : periodMs); });
    return true;
}

void TimerServiceThread::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void TimerServiceThread::Run(uint32_t periodMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, std::chrono::milliseconds(periodMs), [this] { return m_stop; })) {
        // The mutex is dropped during the check so that Stop is not held up by running timers.
        lock.unlock();
        uint64_t utc, local;
        CurrentTimes(utc, local);
        TimerServiceCheck(utc, local);
        lock.lock();
    }
}
