// A stand-in for the dispatch thread of the reservation link tests and the
// reservation benchmark: runs posted work in order, and the ports' one-shot
// timers when they are due, on one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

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
        m_timers[id] = {std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                        std::move(expire)};
        m_cv.notify_all();
        return id;
    }
    void KillTimer(uint32_t id) {
        std::lock_guard<std::mutex> g(m_lock);
        m_timers.erase(id);
    }
    // Called on the loop after every piece of work.
    void SetAfterEach(std::function<void()> after) {
        std::lock_guard<std::mutex> g(m_lock);
        m_after = std::move(after);
    }

private:
    struct Timer {
        std::chrono::steady_clock::time_point when;
        std::function<void(uint32_t)> expire;
    };
    void Run() {
        std::unique_lock<std::mutex> g(m_lock);
        while (!m_stop) {
            std::function<void()> work;
            const auto now = std::chrono::steady_clock::now();
            auto due = m_timers.end();
            for (auto it = m_timers.begin(); it != m_timers.end(); ++it)
                if (it->second.when <= now) due = it;
            if (!m_work.empty()) {
                work = std::move(m_work.front());
                m_work.pop_front();
            } else if (due != m_timers.end()) {
                const uint32_t id = due->first;
                auto expire = std::move(due->second.expire);
                m_timers.erase(due);
                work = [expire, id] { expire(id); };
            } else {
                m_cv.wait_for(g, std::chrono::milliseconds(10));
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
    std::map<uint32_t, Timer> m_timers;
    std::function<void()> m_after;
    uint32_t m_nextTimer = 1;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace resvlinks
