// Bounded waits for tests. Every wait in a test ends within a few seconds;
// one that runs out fails with a message saying what did not happen, so a
// deadlock shows as a failure and not as the test run's time-out.
//
//   ASSERT_TRUE(pyx::test::WaitUntil([&] { return peer.seen >= 7; })) << "peer saw 7";
//   ASSERT_TRUE(pyx::test::ReadyWithin(future)) << "accept did not complete";
//   { pyx::test::Watchdog dog("taking the lock"); lock.Lock(); }   // a call that blocks
//   int status = pyx::test::WaitChild(pid, "the child holding the lock");
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace pyx::test {

// The bound of one wait of a test.
inline constexpr std::chrono::milliseconds kWaitBound{5000};

// Polls `done` until it holds or the bound runs out; true when it held.
template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds bound = kWaitBound,
               std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
}

// True when the future has its value within the bound.
template <class T>
bool ReadyWithin(const std::future<T>& f, std::chrono::milliseconds bound = kWaitBound) {
    return f.wait_for(bound) == std::future_status::ready;
}

// Waits for a child process to end and returns its wait status. One still
// running after the bound fails the test, is killed and reaped; -1 then.
inline int WaitChild(pid_t pid, const std::string& what,
                     std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    int status = 0;
    const bool ended = WaitUntil(
        [&] {
            pid_t r = waitpid(pid, &status, WNOHANG);
            return r == pid || (r < 0 && errno != EINTR);
        },
        bound);
    if (ended) return status;
    ADD_FAILURE() << what << " did not end within " << bound.count() << " ms";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Reports a wait that will never end and stops the test program: a hung
// thread cannot be freed, so stopping is the only way to report it.
[[noreturn]] inline void StopHung(const std::string& what, std::chrono::milliseconds bound) {
    std::fprintf(stderr, "\nFAILED: %s did not finish within %lld ms (a deadlock?)\n", what.c_str(),
                 static_cast<long long>(bound.count()));
    std::fflush(stderr);
    std::abort();
}

// For a call that blocks by design (a lock, a gate, a join) and would hang on
// a fault: when the scope is still running after the bound, the test program
// stops with a message naming the wait (StopHung).
class Watchdog {
public:
    explicit Watchdog(std::string what, std::chrono::milliseconds bound = kWaitBound)
        : m_what(std::move(what)), m_thread([this, bound] { Watch(bound); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_done = true;
        }
        m_cv.notify_one();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void Watch(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> l(m_lock);
        if (m_cv.wait_for(l, bound, [this] { return m_done; })) return;
        StopHung(m_what, bound);
    }

    std::string m_what;
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;  // last: starts once the rest is built
};

}  // namespace pyx::test
