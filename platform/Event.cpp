#include "platform/Event.h"

#include <algorithm>

// A WaitAny caller parks on its own condition variable; each event it waits
// for pokes it on Set.
struct Event::Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool poked = false;
};

Event::Event(bool manualReset, bool initiallySet) : m_manualReset(manualReset), m_set(initiallySet) {}

Event::~Event() = default;

void Event::Set() {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_set = true;
    if (m_manualReset)
        m_cv.notify_all();
    else
        m_cv.notify_one();
    // Poked under our lock: a WaitAny caller unregisters under it too, so a
    // waiter that has left is never touched.
    for (Waiter* w : m_waiters) {
        std::lock_guard<std::mutex> wl(w->mutex);
        w->poked = true;
        w->cv.notify_all();
    }
}

void Event::Reset() {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_set = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_set;
}

bool Event::TryConsumeLocked() {
    if (!m_set) return false;
    if (!m_manualReset) m_set = false;
    return true;
}

bool Event::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lk(m_mutex);
    if (timeoutMs == kInfiniteWait) {
        m_cv.wait(lk, [this] { return m_set; });
    } else if (!m_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] { return m_set; })) {
        return false;
    }
    TryConsumeLocked();
    return true;
}

void Event::AddWaiter(Waiter* w) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_waiters.push_back(w);
}

void Event::RemoveWaiter(Waiter* w) {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_waiters.erase(std::remove(m_waiters.begin(), m_waiters.end(), w), m_waiters.end());
}

int Event::WaitAny(const std::vector<Event*>& events, uint32_t timeoutMs) {
    if (events.empty()) return -1;
    Waiter waiter;
    for (Event* e : events) e->AddWaiter(&waiter);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int result = -1;
    for (;;) {
        {
            // Clear the poke before looking, so a Set after the look wakes us.
            std::lock_guard<std::mutex> lk(waiter.mutex);
            waiter.poked = false;
        }
        for (size_t i = 0; i < events.size() && result < 0; ++i) {
            std::lock_guard<std::mutex> lk(events[i]->m_mutex);
            if (events[i]->TryConsumeLocked()) result = static_cast<int>(i);
        }
        if (result >= 0) break;
        std::unique_lock<std::mutex> lk(waiter.mutex);
        if (timeoutMs == kInfiniteWait) {
            waiter.cv.wait(lk, [&] { return waiter.poked; });
        } else if (!waiter.cv.wait_until(lk, deadline, [&] { return waiter.poked; })) {
            break;
        }
    }
    for (Event* e : events) e->RemoveWaiter(&waiter);
    return result;
}
