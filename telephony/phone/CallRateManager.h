// Paces the softphone dials: a dial the adapter accepts waits here and is
// released to its station client one per tick, so that at most the port
// throttle's calls per second are placed. Throttle 0 turns pacing off.
// A dial queued into an empty queue waits for the tick after next, so an
// idle back-end does not release it on a tick that comes right after.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "platform/Clock.h"
#include "runtime/CCritSecLock.h"
#include "runtime/CThread.h"

class CSoftphoneChannel;

class CallRateManager : public CThread {
public:
    // Tick of a throttle of 0: only there to keep the thread alive.
    static constexpr int32_t kUnthrottledTickMs = 100;
    // 1000 / throttle, truncated; never below 1 ms.
    static int32_t TickIntervalFor(double callsPerSecond);

    // clock: where tick times are read; null reads the process clock.
    explicit CallRateManager(double callsPerSecond = 5.0, Clock* clock = nullptr);
    ~CallRateManager() override;

    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    void OnQueueChanged() override {}

    // Starts the thread with the throttle's tick.
    bool StartTicks();
    // Restarts the tick for a new throttle (a running thread is stopped first).
    bool RestartTicks(double callsPerSecond);
    void SetPortThrottle(double callsPerSecond);
    double GetPortThrottle() const { return m_dPortThrottle.load(); }
    int32_t GetTickMs() const { return m_nTickMs.load(); }

    // Queues the channel's dial; with throttle 0 releases it at once.
    void addChannelListTail(CSoftphoneChannel* channel);
    CSoftphoneChannel* IsQueued(CSoftphoneChannel* channel);
    // True when the channel was queued.
    bool RemoveQueued(CSoftphoneChannel* channel);
    CSoftphoneChannel* PopNext();
    size_t QueueLength();
    void Clear();

    // One tick: releases at most one dial.
    void HandleTimerTick();

private:
    uint32_t Now() const;
    void Release(CSoftphoneChannel* channel, bool onTick);

    Clock* m_pClock;
    std::atomic<double> m_dPortThrottle;
    std::atomic<int32_t> m_nTickMs;
    uint32_t m_lastTickAt = 0;  // on m_pClock, the manager's thread only
    int m_bSkipNextTick = 0;
    CriticalSection m_csQueue;
    std::deque<CSoftphoneChannel*> m_queue;
};
