// Short waits on the processor instead of in the kernel, for hand-offs
// between busy threads: on this kind of machine a sleep and its wake-up cost
// 10-20 us, more than the wait itself.
#pragma once

#include <atomic>
#include <chrono>

// How long a worker handed work in bursts watches for more before it sleeps.
inline constexpr std::chrono::microseconds kBurstWatch{30};

inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until the flag is set or the time is up; returns the flag.
inline bool WatchFlag(const std::atomic<bool>& flag, std::chrono::steady_clock::time_point until) {
    while (!flag.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
        CpuPause();
    return flag.load(std::memory_order_acquire);
}
