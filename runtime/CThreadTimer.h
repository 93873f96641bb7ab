// One-shot timers delivered to workers as message 9999 in their own queue.
// One process-wide timer thread checks the pending timers every 10 ms while
// one is due within the next check, and otherwise sleeps until the earliest
// is due.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include "runtime/CThread.h"

struct TimerEntry {
    uint32_t timerId = 0;  // 1 to 1000000
    CThread* owner = nullptr;
    uint32_t startTick = 0;  // GetTickCount when set
    uint32_t interval = 0;   // ms
    int32_t value = 0;       // returned with the expiry
};

class CThreadTimer : public CThread {
public:
    // The process's timer thread, created and started (10 ms tick) on first use.
    static CThreadTimer* GetInstance();
    // The timer thread if it exists already, without creating it.
    static CThreadTimer* GetInstanceIfExists();

    // A private timer list, not started; its expiry check runs only when
    // CheckExpiries is called. idCounter is the counter before the first id.
    explicit CThreadTimer(int32_t idCounter = 1);
    ~CThreadTimer() override;

    // Timer id, or 0 when no timer could be set.
    uint32_t SetTimer(CThread* owner, uint32_t intervalMs, int32_t value);
    // True when a pending timer was removed; id 0 is true and does nothing.
    bool KillTimer(uint32_t timerId);
    void RemoveThreadTimers(CThread* thread);
    // One expiry check: queues 9999 for every due timer, in the order set.
    void CheckExpiries();
    size_t GetPendingCount();
    // Moves the id counter (the next id is the one after it); for tests
    // and diagnostics.
    void SetIdCounter(int32_t counter);

    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    void OnQueueChanged() override {}

private:
    static void AtExit();
    uint64_t NowLocked();
    // After a check, under the timer lock: sleeps until the earliest timer
    // is due when that is further off than the regular check.
    void PlanWakeLocked(uint64_t now);

    struct Pending {
        TimerEntry entry;
        uint64_t sequence;  // order of setting
        uint64_t due;       // on the widened clock
    };

    std::mutex m_timerLock;
    int32_t m_nIdCounter;
    uint64_t m_nextSequence = 0;
    // The 32-bit tick widened to 64 bits: unsigned differences between
    // readings add up, so the wrap of the tick count is harmless.
    bool m_clockStarted = false;
    uint32_t m_lastTick = 0;
    uint64_t m_now = 0;
    // The widened time the thread sleeps until; 0 while it checks every tick.
    uint64_t m_plannedWake = 0;
    std::unordered_map<uint32_t, Pending> m_byId;
    std::set<std::tuple<uint64_t, uint64_t, uint32_t>> m_byDue;  // (due, sequence, id)
};
