// The scoped critical-section guard used throughout the system. A critical
// section is re-entrant for the thread that holds it.
#pragma once

#include <mutex>

using CriticalSection = std::recursive_mutex;

class CCritSecLock {
public:
    // Enters the section, waiting as long as it takes.
    explicit CCritSecLock(CriticalSection& cs) : m_cs(&cs) {
        m_cs->lock();
        m_entered = true;
    }
    explicit CCritSecLock(CriticalSection* cs) : m_cs(cs) {
        if (m_cs != nullptr) {
            m_cs->lock();
            m_entered = true;
        }
    }
    ~CCritSecLock() {
        if (m_entered) m_cs->unlock();
    }
    CCritSecLock(const CCritSecLock&) = delete;
    CCritSecLock& operator=(const CCritSecLock&) = delete;

private:
    CriticalSection* m_cs;
    bool m_entered = false;
};
