// An event in the Windows sense: manual-reset (stays set until Reset) or
// auto-reset (one waiter consumes it), built on a mutex and a condition
// variable. WaitAny waits for the first of several events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

inline constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;

class Event {
public:
    explicit Event(bool manualReset = true, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // True when the event was (or became) set within timeoutMs; an
    // auto-reset event is consumed by the wait that sees it.
    bool Wait(uint32_t timeoutMs = kInfiniteWait);

    // Index of the first set event (consumed when auto-reset), or -1 on
    // time-out. An empty list times out at once.
    static int WaitAny(const std::vector<Event*>& events, uint32_t timeoutMs = kInfiniteWait);

private:
    struct Waiter;
    bool TryConsumeLocked();
    void AddWaiter(Waiter* w);
    void RemoveWaiter(Waiter* w);

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_manualReset;
    bool m_set;
    std::vector<Waiter*> m_waiters;  // WaitAny callers to wake on Set
};
