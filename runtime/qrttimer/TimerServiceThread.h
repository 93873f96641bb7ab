// The thread that drives the timer service: every period it hands the
// service the current UTC time (the process clock) and the local time, so
// every timer's Execute runs on this thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class TimerServiceThread {
public:
    TimerServiceThread() = default;
    ~TimerServiceThread() { Stop(); }
    TimerServiceThread(const TimerServiceThread&) = delete;
    TimerServiceThread& operator=(const TimerServiceThread&) = delete;

    // Starts the service (multithreaded, default buckets) when it is not
    // running yet, then the thread. False when the thread already runs.
    bool Start(uint32_t periodMs);
    // Stops the thread (the service keeps its timers; TimerServiceStop ends it).
    void Stop();

    // The current UTC and local times as the service counts them.
    static void CurrentTimes(uint64_t& utc, uint64_t& local);

private:
    void Run(uint32_t periodMs);

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
};
