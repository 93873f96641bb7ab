// The dial throttle: releases queued dials at the configured number of calls
// per second, evenly spaced.
#pragma once

#include <atomic>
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
    void OnTick(int32_t elapsedMs);
    bool IsQueued(CSipPort* port);
    // True when the port was queued.
    bool RemovePort(CSipPort* port);
    CSipPort* NextPort();
    size_t GetQueueLength();
    // The dials released since the last call, reset to 0.
    uint32_t TakeDialCount() { return m_nDialsThisPeriod.exchange(0); }
    void ClearQueue();

    double GetPortThrottle() const { return m_dPortThrottle.load(); }
    void SetPortThrottle(double throttle);
    // Tests replace the release of a dial (the port's INVITE).
    void SetReleaseHook(std::function<void(CSipPort*)> hook) { m_release = std::move(hook); }

private:
    void Release(CSipPort* port);

    CSipUATelephonyServer* m_pServer;
    CriticalSection m_csQueue;  // the queue and the skip flag
    std::deque<CSipPort*> m_queue;
    bool m_bSkipNextTick = false;
    std::atomic<uint32_t> m_nDialsThisPeriod{0};
    // Dials the rate allows now, fractions included.
    double m_dBudget = 0;
    bool m_bBudgetPrimed = false;
    std::atomic<double> m_dPortThrottle{15.0};
    std::function<void(CSipPort*)> m_release;
};
