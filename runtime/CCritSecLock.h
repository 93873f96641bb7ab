// The scoped critical-section guard used throughout the system. A critical
// section is re-entrant for the thread that holds it.
#pragma once

#include <chrono>
#include <mutex>

#include "runtime/SpinWait.h"

using CriticalSection = std::recursive_mutex;

// A critical section that spins a little before it sleeps, for a lock that
// two busy threads take for a few microseconds at a time: a wait and its
// wake-up in the kernel cost more than the hold itself.
class SpinningCriticalSection {
public:
    void lock() {
        if (m_cs.try_lock()) return;
        // Bounded by time, not by a count of pauses: a pause takes 10 to 140
        // cycles depending on the processor. Tried every few pauses, so the
        // holder's cache line is not fought over while it works.
        const auto until = std::chrono::steady_clock::now() + kSpin;
        do {
            for (int i = 0; i < 8; ++i) CpuPause();
            if (m_cs.try_lock()) return;
        } while (std::chrono::steady_clock::now() < until);
        m_cs.lock();
    }
    bool try_lock() { return m_cs.try_lock(); }
    void unlock() { m_cs.unlock(); }

private:
    static constexpr std::chrono::microseconds kSpin{30};
    CriticalSection m_cs;
};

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
