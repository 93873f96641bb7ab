/*
 * Lets a thread wait on several objects at once. WaitForAny registers one stack Waiter with each
 * object in list order, unless an object is already ready or the waiter has already fired; in that
 * case it consumes the object at once. When a subclass changes its state under m_lock, it calls
 * WakeWaitersLocked. That hands one consumed unit to each registered waiter in turn and records
 * the object's index in the waiter's fired field. The woken thread then unregisters from every
 * object it had registered with.
 */
#include "platform/Waitable.h"

#include <algorithm>
#include <chrono>

struct Waitable::Waiter {
    std::mutex lock;
    std::condition_variable cv;
    int64_t fired = -1;
};

void Waitable::WakeWaitersLocked() {
    for (const Registration& r : m_waiters) {
        // Readiness is checked again before each waiter, so a semaphore with count 2 wakes at most
        // two waiters.
        if (!ReadyLocked()) return;
        std::lock_guard<std::mutex> wl(r.waiter->lock);
        // A waiter that another object has already fired is skipped, so this object's unit stays
        // for the next waiter in line.
        if (r.waiter->fired >= 0) continue;
        r.waiter->fired = r.index;
        ConsumeLocked();
        r.waiter->cv.notify_one();
    }
}

uint32_t WaitForAny(Waitable* const* objects, uint32_t count, uint32_t timeoutMs) {
    Waitable::Waiter waiter;
    uint32_t registered = 0;
    // Lock order everywhere: object, then waiter.
    for (; registered < count; ++registered) {
        Waitable* obj = objects[registered];
        std::lock_guard<std::mutex> ol(obj->m_lock);
        std::lock_guard<std::mutex> wl(waiter.lock);
        // Another object may fire this waiter while later objects are still being registered;
        // registration stops then. Objects from this index on were never registered, so the
        // unregister loop's bound of registered leaves them out.
        if (waiter.fired >= 0) break;
        if (obj->ReadyLocked()) {
            obj->ConsumeLocked();
            waiter.fired = registered;
            break;
        }
        obj->m_waiters.push_back({&waiter, registered});
    }
    {
        std::unique_lock<std::mutex> wl(waiter.lock);
        auto fired = [&] { return waiter.fired >= 0; };
        if (timeoutMs == kInfiniteWait) {
            waiter.cv.wait(wl, fired);
        } else {
            waiter.cv.wait_for(wl, std::chrono::milliseconds(timeoutMs), fired);
        }
    }
    // Unregister; a wake that raced with the time-out still counts.
    for (uint32_t i = 0; i < registered && i < count; ++i) {
        Waitable* obj = objects[i];
        std::lock_guard<std::mutex> ol(obj->m_lock);
        auto& v = obj->m_waiters;
        v.erase(
            std::remove_if(v.begin(), v.end(),
                           [&](const Waitable::Registration& r) { return r.waiter == &waiter; }),
            v.end());
    }
    std::lock_guard<std::mutex> wl(waiter.lock);
    // fired is read under the waiter's lock after unregistering, so a wake that lands just as the
    // time-out expires is still returned as a success.
    return waiter.fired >= 0 ? static_cast<uint32_t>(waiter.fired) : kWaitTimeout;
}

Semaphore::Semaphore(uint32_t initial, uint32_t maximum) : m_max(maximum), m_count(initial) {}

bool Semaphore::Release(uint32_t count) {
    std::lock_guard<std::mutex> l(m_lock);
    // Subtracting avoids overflowing the count. With maximum 5 and count 3, Release(3) fails
    // because 3 > 2, and Release(2) brings the count to 5.
    if (count > m_max - m_count) return false;
    m_count += count;
    WakeWaitersLocked();
    return true;
}

bool Semaphore::Wait(uint32_t timeoutMs) {
    Waitable* self = this;
    // A wait on a single object returns index 0 only when it fires; any other result, kWaitTimeout
    // included, gives false.
    return WaitForAny(&self, 1, timeoutMs) == 0;
}

uint32_t Semaphore::Count() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_count;
}
