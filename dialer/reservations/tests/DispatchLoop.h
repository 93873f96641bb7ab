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
#include <thread>

#include "runtime/SpinWait.h"

namespace resvlinks {

class Loop {
public:
    Loop() : m_thread([this] { Run(); }) {}
    ~Loop() { Stop(); }
    void Stop() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    void Post(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_work.push_back(std::move(work));
            m_posted.store(true, std::memory_order_release);
        }
        m_cv.notify_all();
    }
    // Runs on the loop and waits for it.
    template <class F>
    auto Call(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto done = task.get_future();
        Post([&task] { task(); });
        return done.get();
    }
    uint32_t SetTimer(std::function<void(uint32_t id)> expire, uint32_t ms) {
        std::lock_guard<std::mutex> g(m_lock);
        const uint32_t id = m_nextTimer++;
        const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        m_timers[id] = m_due.emplace(when, Timer{id, std::move(expire)});
        m_cv.notify_all();
        return id;
    }
    void KillTimer(uint32_t id) {
        std::lock_guard<std::mutex> g(m_lock);
        if (auto it = m_timers.find(id); it != m_timers.end()) {
            m_due.erase(it->second);
            m_timers.erase(it);
        }
    }
    // Called on the loop after every piece of work.
    void SetAfterEach(std::function<void()> after) {
        std::lock_guard<std::mutex> g(m_lock);
        m_after = std::move(after);
    }

private:
    struct Timer {
        uint32_t id;
        std::function<void(uint32_t)> expire;
    };
    using Due = std::multimap<std::chrono::steady_clock::time_point, Timer>;
    void Run() {
        std::unique_lock<std::mutex> g(m_lock);
        bool watching = false;  // in a burst, as the dispatch thread tracks it
        while (!m_stop) {
            std::function<void()> work;
            if (!m_work.empty()) {
                work = std::move(m_work.front());
                m_work.pop_front();
                const bool more = !m_work.empty();
                m_posted.store(more, std::memory_order_relaxed);
                if (more) watching = true;
            } else if (!m_due.empty() && m_due.begin()->first <= std::chrono::steady_clock::now()) {
                Timer timer = std::move(m_due.begin()->second);
                m_due.erase(m_due.begin());
                m_timers.erase(timer.id);
                work = [timer] { timer.expire(timer.id); };
            } else if (watching) {
                // In a burst it watches a moment before it sleeps, as the
                // dispatch thread does.
                g.unlock();
                watching = WatchFlag(m_posted, std::chrono::steady_clock::now() + kBurstWatch);
                g.lock();
                continue;
            } else {
                if (m_due.empty())
                    m_cv.wait_for(g, std::chrono::milliseconds(50));
                else
                    m_cv.wait_until(g, m_due.begin()->first);
                continue;
            }
            std::function<void()> after = m_after;
            g.unlock();
            work();
            if (after) after();
            g.lock();
        }
    }
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_work;
    std::atomic<bool> m_posted{false};  // m_work is not empty; set under m_lock
    Due m_due;                                   // by deadline
    std::map<uint32_t, Due::iterator> m_timers;  // by id
    std::function<void()> m_after;
    uint32_t m_nextTimer = 1;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace resvlinks
