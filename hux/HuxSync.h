// Waitable events and semaphores of the transport, with a wait for any of
// several objects (the transport waits on "accept or listen thread ended",
// "semaphore or connection broken", and similar pairs).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace hux {

constexpr uint32_t HUX_INFINITE = 0xFFFFFFFF;

class HuxWaitable {
public:
    HuxWaitable() = default;
    HuxWaitable(const HuxWaitable&) = delete;
    HuxWaitable& operator=(const HuxWaitable&) = delete;
    virtual ~HuxWaitable() = default;

protected:
    friend uint32_t HuxWaitAny(HuxWaitable* const* objects, uint32_t count, uint32_t timeoutMs);
    struct Waiter;

    virtual bool ReadyLocked() const = 0;
    virtual void ConsumeLocked() = 0;
    // Hands the object's state to registered waiters, oldest first.
    void WakeWaitersLocked();

    std::mutex m_lock;

private:
    struct Registration {
        Waiter* waiter;
        uint32_t index;
    };
    std::vector<Registration> m_waiters;
};

// Waits until one of the objects is signalled, consumes it (auto-reset events,
// semaphores) and returns its index; HUX_WAIT_TIMEOUT (258) on time-out.
// Objects earlier in the list win when several are ready.
uint32_t HuxWaitAny(HuxWaitable* const* objects, uint32_t count, uint32_t timeoutMs);

class HuxEvent final : public HuxWaitable {
public:
    HuxEvent(bool manualReset, bool initiallySet);
    void Set();
    void Reset();
    bool IsSet();
    // true when signalled, false on time-out.
    bool Wait(uint32_t timeoutMs = HUX_INFINITE);

protected:
    bool ReadyLocked() const override { return m_set; }
    void ConsumeLocked() override;

private:
    const bool m_manual;
    bool m_set;
};

class HuxSemaphore final : public HuxWaitable {
public:
    HuxSemaphore(uint32_t initial, uint32_t maximum);
    // false when the count would pass the maximum (nothing is added then).
    bool Release(uint32_t count = 1);
    bool Wait(uint32_t timeoutMs = HUX_INFINITE);
    uint32_t Count();

protected:
    bool ReadyLocked() const override { return m_count > 0; }
    void ConsumeLocked() override { --m_count; }

private:
    const uint32_t m_max;
    uint32_t m_count;
};

}  // namespace hux
