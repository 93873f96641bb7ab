// Internal to the timer service: a scoped hold on a LockObject that leaves a
// lock alone when the caller already holds it (LockObject refuses a second
// lock by its holder), so nested operations release only what they took.
#pragma once

#include "logging/OVL.h"
#include "runtime/LockObject.h"

class TimerLockGuard {
public:
    explicit TimerLockGuard(LockObject* lock) : m_lock(lock) { Acquire(); }
    ~TimerLockGuard() { Release(); }
    TimerLockGuard(const TimerLockGuard&) = delete;
    TimerLockGuard& operator=(const TimerLockGuard&) = delete;

    void Acquire() { m_taken = m_lock != nullptr && m_lock->Lock(); }
    void Release() {
        if (m_taken) m_lock->Unlock();
        m_taken = false;
    }

private:
    LockObject* m_lock;
    bool m_taken = false;
};

// The master's lock when the service runs multithreaded, else null.
LockObject* TimerMasterLock();

#define QRT_ASSERT(cond)                                                                        \
    do {                                                                                        \
        if (!(cond))                                                                            \
            OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", #cond, __FILE_NAME__, \
                           __LINE__);                                                           \
    } while (0)
