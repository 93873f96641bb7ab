// A lock whose waiter spins a moment before it sleeps, as a critical section
// given a spin count does. For the short sections of hand-over queues: a
// waiter put to sleep for a holder that is done a few hundred nanoseconds
// later costs both threads a system call, the holder's to wake it.
#pragma once

#include <pthread.h>

class SpinCountLock {
public:
    SpinCountLock() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~SpinCountLock() { pthread_mutex_destroy(&m_mutex); }
    SpinCountLock(const SpinCountLock&) = delete;
    SpinCountLock& operator=(const SpinCountLock&) = delete;

    void lock() { pthread_mutex_lock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};
