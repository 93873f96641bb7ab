// A stand-in for the dispatch thread of the reservation link tests and the
// reservation benchmark: runs posted work in order, and the ports' one-shot
// timers when they are due, on one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/SpinCountLock.h"
#include "runtime/SpinWait.h"

namespace resvlinks {

class Loop {
public:
    Loop() : m_thread([this] { Run(); }) {}
    ~Loop() { Stop(); }
    void Stop() {
        {
            std::lock_guard<SpinCountLock> g(m_lock);
            m_stop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    void Post(std::function<void()> work) {
        bool wake;
        {
            std::lock_guard<SpinCountLock> g(m_lock);
            m_work.push_back(std::move(work));
            m_posted.store(true, std::memory_order_release);
            wake = m_asleep;
        }
        // As the dispatch thread's queue does: only a sleeping loop is signalled.
        if (wake) m_cv.notify_all();
    }
    // Runs on the loop and waits for it.
    template <class F>
    auto Call(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto done = task.get_future();
        Post([&task] { task(); });
        return done.get();
    }
    // Timers have a lock of their own, as the timer thread has: setting one
    // does not contend with the threads that post work.
    uint32_t SetTimer(std::function<void(uint32_t id)> expire, uint32_t ms) {
        uint32_t id;
        bool first;
        {
            std::lock_guard<std::mutex> t(m_timerLock);
            id = m_nextTimer++;
            const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            auto at = m_due.emplace(when, Timer{id, std::move(expire)});
            m_timers[id] = at;
            first = at == m_due.begin();
        }
        if (first) {
            // The loop may be asleep until a later deadline.
            {
                std::lock_guard<SpinCountLock> g(m_lock);
                m_timerSet = true;
            }
            m_cv.notify_all();
        }
        return id;
    }
    void KillTimer(uint32_t id) {
        std::lock_guard<std::mutex> t(m_timerLock);
        if (auto it = m_timers.find(id); it != m_timers.end()) {
            m_due.erase(it->second);
            m_timers.erase(it);
        }
    }
    // Called on the loop after every piece of work.
    void SetAfterEach(std::function<void()> after) {
        std::lock_guard<SpinCountLock> g(m_lock);
        m_after = std::move(after);
    }

private:
    struct Timer {
        uint32_t id;
        std::function<void(uint32_t)> expire;
    };
    using Due = std::multimap<std::chrono::steady_clock::time_point, Timer>;
    void Run() {
        std::unique_lock<SpinCountLock> g(m_lock);
        bool watching = false;  // in a burst, as the dispatch thread tracks it
        while (!m_stop) {
            std::function<void()> work;
            if (!m_work.empty()) {
                work = std::move(m_work.front());
                m_work.pop_front();
                const bool more = !m_work.empty();
                m_posted.store(more, std::memory_order_relaxed);
                if (more) watching = true;
            } else if (std::optional<Timer> timer = TakeDueTimer()) {
                work = [timer = std::move(*timer)] { timer.expire(timer.id); };
            } else if (watching) {
                // In a burst it watches a moment before it sleeps, as the
                // dispatch thread does.
                g.unlock();
                watching = WatchFlag(m_posted, std::chrono::steady_clock::now() + kBurstWatch);
                g.lock();
                continue;
            } else {
                const auto until = NextDeadline();
                m_asleep = true;
                m_cv.wait_until(g, until, [&] { return m_stop || m_timerSet || !m_work.empty(); });
                m_asleep = false;
                m_timerSet = false;
                continue;
            }
            std::function<void()> after = m_after;
            g.unlock();
            work();
            if (after) after();
            g.lock();
        }
    }
    std::optional<Timer> TakeDueTimer() {
        std::lock_guard<std::mutex> t(m_timerLock);
        if (m_due.empty() || m_due.begin()->first > std::chrono::steady_clock::now())
            return std::nullopt;
        Timer timer = std::move(m_due.begin()->second);
        m_due.erase(m_due.begin());
        m_timers.erase(timer.id);
        return timer;
    }
    std::chrono::steady_clock::time_point NextDeadline() {
        std::lock_guard<std::mutex> t(m_timerLock);
        return m_due.empty() ? std::chrono::steady_clock::now() + std::chrono::milliseconds(50)
                             : m_due.begin()->first;
    }
    SpinCountLock m_lock;
    std::condition_variable_any m_cv;
    std::deque<std::function<void()>> m_work;
    std::atomic<bool> m_posted{false};  // m_work is not empty; set under m_lock
    std::function<void()> m_after;
    bool m_stop = false;
    bool m_timerSet = false;  // a timer now due first was set; under m_lock
    bool m_asleep = false;    // in its wait; under m_lock
    std::mutex m_timerLock;
    Due m_due;                                   // by deadline
    std::map<uint32_t, Due::iterator> m_timers;  // by id
    uint32_t m_nextTimer = 1;
    std::thread m_thread;
};

}  // namespace resvlinks
