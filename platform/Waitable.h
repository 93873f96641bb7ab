// Objects a thread can wait on, alone or with others: the base that lets a
// wait for any of several objects park once and be handed the first that is
// signalled, and a counting semaphore. Event (platform/Event.h) is the other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

inline constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;
// What WaitForAny returns when nothing was signalled in time.
inline constexpr uint32_t kWaitTimeout = 258;

class Waitable {
public:
    Waitable() = default;
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;
    virtual ~Waitable() = default;

protected:
    friend uint32_t WaitForAny(Waitable* const* objects, uint32_t count, uint32_t timeoutMs);
    struct Waiter;

    virtual bool ReadyLocked() const = 0;
    virtual void ConsumeLocked() = 0;
    // Hands the object's state to registered waiters, oldest first.
    void WakeWaitersLocked();

    mutable std::mutex m_lock;

private:
    struct Registration {
        Waiter* waiter;
        uint32_t index;
    };
    std::vector<Registration> m_waiters;
};

// Waits until one of the objects is signalled, consumes it (auto-reset events,
// semaphores) and returns its index; kWaitTimeout on time-out. Objects earlier
// in the list win when several are ready.
uint32_t WaitForAny(Waitable* const* objects, uint32_t count, uint32_t timeoutMs);

class Semaphore final : public Waitable {
public:
    Semaphore(uint32_t initial, uint32_t maximum);
    // false when the count would pass the maximum (nothing is added then).
    bool Release(uint32_t count = 1);
    bool Wait(uint32_t timeoutMs = kInfiniteWait);
    uint32_t Count() const;

protected:
    bool ReadyLocked() const override { return m_count > 0; }
    void ConsumeLocked() override { --m_count; }

private:
    const uint32_t m_max;
    uint32_t m_count;
};
