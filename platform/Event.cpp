/*
 * Keeps a set flag guarded by m_lock. Set raises it and wakes waiters, while Reset lowers it
 * without waking anyone. Both waits go through WaitForAny, which this class serves through its
 * ReadyLocked and ConsumeLocked overrides.
 */
#include "platform/Event.h"

Event::Event(bool manualReset, bool initiallySet)
    : m_manualReset(manualReset), m_set(initiallySet) {}

void Event::Set() {
    std::lock_guard<std::mutex> l(m_lock);
    m_set = true;
    WakeWaitersLocked();
}

void Event::Reset() {
    std::lock_guard<std::mutex> l(m_lock);
    m_set = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_set;
}

// Only an auto-reset event is cleared when a waiter takes it; a manual-reset one stays set for
// every later waiter.
void Event::ConsumeLocked() {
    if (!m_manualReset) m_set = false;
}

bool Event::Wait(uint32_t timeoutMs) {
    Waitable* self = this;
    return WaitForAny(&self, 1, timeoutMs) == 0;
}

int Event::WaitAny(const std::vector<Event*>& events, uint32_t timeoutMs) {
    if (events.empty()) return -1;
    std::vector<Waitable*> objects(events.begin(), events.end());
    const uint32_t which =
        WaitForAny(objects.data(), static_cast<uint32_t>(objects.size()), timeoutMs);
    // WaitForAny gives an index into the list, so 0..size-1 maps straight onto events, and
    // kWaitTimeout becomes -1.
    return which == kWaitTimeout ? -1 : static_cast<int>(which);
}
