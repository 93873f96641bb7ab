// The dial throttle: releases queued dials at the configured number of calls
// per second, evenly spaced. Its thread sleeps until the next release is due
// while dials wait, and until a dial is queued while none does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "runtime/CCritSecLock.h"
#include "runtime/CThread.h"

class CSipPort;
class CSipUATelephonyServer;

class CSipThrottle : public CThread {
public:
    explicit CSipThrottle(CSipUATelephonyServer* server);
    ~CSipThrottle() override;

    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    void OnQueueChanged() override {}

    void Dial(CSipPort* port);
    // Releases what the elapsed milliseconds allow.
    void OnTick(double elapsedMs);
    // The thread's wake-up: OnTick, then the milliseconds to sleep until the
    // next release is due; -1 for the regular tick (after a skipped one),
    // infinity while no dial waits. Tests drive it with a clock of their own.
    double OnWake(double elapsedMs);
    // The thread's regular tick; a tick that comes later than this releases
    // no more than a regular one. 0: each tick's elapsed time counts as
    // regular (a caller that drives OnTick itself).
    void SetTickInterval(double ms) { m_dTickMs = ms; }
    bool IsQueued(CSipPort* port);
    // True when the port was queued.
    bool RemovePort(CSipPort* port);
    CSipPort* NextPort();
    size_t GetQueueLength();
    // The dials released since the last call, reset to 0.
    uint32_t TakeDialCount() { return m_nDialsThisPeriod.exchange(0); }
    void ClearQueue();

    double GetPortThrottle() const { return m_dPortThrottle.load(); }
    // Takes effect at once: the thread, asleep towards its next release at
    // the old rate, wakes and plans it at the new one.
    void SetPortThrottle(double throttle);
    // Tests replace the release of a dial (the port's INVITE).
    void SetReleaseHook(std::function<void(CSipPort*)> hook) { m_release = std::move(hook); }

private:
    void Release(CSipPort* port);
    // Milliseconds until a tick may release the next dial; under the queue
    // lock, with a dial waiting.
    double WaitForNextRelease() const;
    size_t MostPerSecond(double throttle) const;
    // One second, and half a tick to spare for the INVITE that leaves a
    // little after its release: a whole tick would hold every dial at one
    // call a second a millisecond late.
    double WindowMs() const { return 1000.0 + (m_dTickMs > 0 ? m_dTickMs / 2 : 0.0); }

    CSipUATelephonyServer* m_pServer;
    CriticalSection m_csQueue;  // the queue and the skip flag
    std::deque<CSipPort*> m_queue;
    bool m_bSkipNextTick = false;
    std::atomic<uint32_t> m_nDialsThisPeriod{0};
    // Milliseconds towards the next release, fractions included.
    double m_dSinceRelease = 0;
    bool m_bPrimed = false;
    bool m_bLastSkipped = false;  // the last tick was skipped
    bool m_bReadyAtSkip = false;  // ... and found the pace ready
    int m_nLastReleased = 0;      // dials the last tick released
    double m_dTickMs = 0;
    // The throttle's own clock and the times of the releases of the last
    // second on it: no window of one second holds more dials than the rate.
    double m_dClockMs = 0;
    std::deque<double> m_recentReleases;
    std::chrono::steady_clock::time_point m_lastTick{};
    std::atomic<double> m_dPortThrottle{15.0};
    std::function<void(CSipPort*)> m_release;
};
