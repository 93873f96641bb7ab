/*
 * Keeps an unordered-by-value, duplicate-free vector of listener pointers guarded by one critical
 * section, and fans each event out through it.
 */
#include "events/CEventDistributor.h"

#include <algorithm>

void CEventDistributor::AddListener(CEventListener* listener) {
    // A null listener is never stored, so FireEvent needs no null check.
    if (listener == nullptr) return;
    CCritSecLock lock(m_cs);
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end()) {
        m_listeners.push_back(listener);
    }
}

void CEventDistributor::RemoveListener(CEventListener* listener) {
    CCritSecLock lock(m_cs);
    auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it != m_listeners.end()) m_listeners.erase(it);
}

bool CEventDistributor::FireEvent(void* data) {
    CCritSecLock lock(m_cs);
    for (CEventListener* listener : m_listeners) listener->OnEvent(data);
    return true;
}

size_t CEventDistributor::ListenerCount() const {
    CCritSecLock lock(m_cs);
    return m_listeners.size();
}
