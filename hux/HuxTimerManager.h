// The transport's timer manager: a binary min-heap of timer entries ordered by
// due time, checked by its own thread once per period (1 s resolution).
//
// The heap keeps copies of the entries, and an entry is fired from the copy
// taken out under the lock: the control block that owns the entry may be
// freed by another thread while the timer fires.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "hux/HuxStatus.h"

namespace hux {

constexpr uint32_t HUX_TIMER_PROBE = 1;
constexpr uint32_t HUX_TIMER_ACK = 2;
constexpr uint32_t HUX_TIMER_QOS_CHECK = 3;

struct HuxTimer {
    virtual ~HuxTimer() = default;
    uint64_t m_due = 0;     // 100 ns units
    uint32_t m_handle = 0;  // connection handle
    uint32_t m_id = 0;      // HUX_TIMER_*
};

// The default time source: system time in 100 ns units (the platform clock,
// which tests can replace).
uint64_t HuxTimerNow();

template <class T>
class HuxTimerManager {
public:
    using Clock = std::function<uint64_t()>;
    using FireFn = std::function<void(const T&)>;

    explicit HuxTimerManager(FireFn fire, Clock clock = HuxTimerNow, uint32_t periodMs = 1000)
        : m_fire(std::move(fire)), m_clock(std::move(clock)), m_periodMs(periodMs) {}

    HuxTimerManager(const HuxTimerManager&) = delete;
    HuxTimerManager& operator=(const HuxTimerManager&) = delete;

    virtual ~HuxTimerManager() {
        Stop();
        if (m_thread.joinable()) m_thread.join();
    }

    // 0, or 10 when already started.
    uint32_t Start() {
        std::unique_lock<std::mutex> l(m_stateLock);
        if (m_started) return HUX_ERROR_BAD_ENVIRONMENT;
        if (m_thread.joinable()) m_thread.join();
        {
            std::lock_guard<std::mutex> hl(m_heapLock);
            m_heap.clear();
        }
        m_stopRequested = false;
        m_running = false;
        try {
            m_thread = std::thread([this] { RunTimers(); });
        } catch (const std::system_error& e) {
            return HuxStatusFromErrno(e.code().value());
        }
        if (!m_cv.wait_for(l, std::chrono::milliseconds(30000), [this] { return m_running; })) {
            return HUX_WAIT_TIMEOUT;
        }
        m_started = true;
        return 0;
    }

    // Pending entries are discarded.
    uint32_t Stop() {
        std::unique_lock<std::mutex> l(m_stateLock);
        if (!m_started) return 0;
        m_stopRequested = true;
        m_cv.notify_all();
        if (!m_cv.wait_for(l, std::chrono::milliseconds(5000), [this] { return !m_running; })) {
            return HUX_WAIT_TIMEOUT;
        }
        l.unlock();
        m_thread.join();
        l.lock();
        m_started = false;
        std::lock_guard<std::mutex> hl(m_heapLock);
        m_heap.clear();
        return 0;
    }

    bool IsStarted() {
        std::lock_guard<std::mutex> l(m_stateLock);
        return m_started;
    }

    // due = now + seconds; the entry's due time is updated too.
    uint32_t Schedule(T* entry, uint32_t seconds) {
        if (entry == nullptr) return HUX_ERROR_FILE_NOT_FOUND;
        std::lock_guard<std::mutex> hl(m_heapLock);
        entry->m_due = m_clock() + static_cast<uint64_t>(seconds) * 10000000ull;
        m_heap.push_back(*entry);
        SiftUp(m_heap.size() - 1);
        return 0;
    }

    // Removes the entry with the same due time, handle and id; 0 also when
    // it already fired.
    uint32_t Cancel(const T* entry) {
        if (entry == nullptr) return HUX_ERROR_FILE_NOT_FOUND;
        std::lock_guard<std::mutex> hl(m_heapLock);
        for (size_t i = 0; i < m_heap.size(); ++i) {
            const T& e = m_heap[i];
            if (e.m_due == entry->m_due && e.m_handle == entry->m_handle && e.m_id == entry->m_id) {
                RemoveAt(i);
                break;
            }
        }
        return 0;
    }

    // Fires every entry that is due now, earliest first; returns how many.
    size_t RunDue() {
        size_t fired = 0;
        for (;;) {
            T due;
            {
                std::lock_guard<std::mutex> hl(m_heapLock);
                if (m_heap.empty() || m_heap.front().m_due > m_clock()) break;
                due = m_heap.front();
                RemoveAt(0);
            }
            m_fire(due);
            ++fired;
        }
        return fired;
    }

    size_t Count() {
        std::lock_guard<std::mutex> hl(m_heapLock);
        return m_heap.size();
    }

private:
    void RunTimers() {
        std::unique_lock<std::mutex> l(m_stateLock);
        m_running = true;
        m_cv.notify_all();
        for (;;) {
            if (m_cv.wait_for(l, std::chrono::milliseconds(m_periodMs),
                              [this] { return m_stopRequested; })) {
                break;
            }
            l.unlock();
            RunDue();
            l.lock();
        }
        m_running = false;
        m_cv.notify_all();
    }

    void SiftUp(size_t i) {
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!(m_heap[i].m_due < m_heap[parent].m_due)) break;
            std::swap(m_heap[i], m_heap[parent]);
            i = parent;
        }
    }

    void SiftDown(size_t i) {
        const size_t n = m_heap.size();
        for (;;) {
            size_t smallest = i;
            size_t l = 2 * i + 1, r = 2 * i + 2;
            if (l < n && m_heap[l].m_due < m_heap[smallest].m_due) smallest = l;
            if (r < n && m_heap[r].m_due < m_heap[smallest].m_due) smallest = r;
            if (smallest == i) return;
            std::swap(m_heap[i], m_heap[smallest]);
            i = smallest;
        }
    }

    void RemoveAt(size_t i) {
        const size_t last = m_heap.size() - 1;
        if (i != last) {
            m_heap[i] = m_heap[last];
            m_heap.pop_back();
            SiftDown(i);
            SiftUp(i);
        } else {
            m_heap.pop_back();
        }
    }

    FireFn m_fire;
    Clock m_clock;
    const uint32_t m_periodMs;

    std::mutex m_heapLock;
    std::vector<T> m_heap;

    std::mutex m_stateLock;
    std::condition_variable m_cv;
    std::thread m_thread;
    bool m_started = false;
    bool m_running = false;
    bool m_stopRequested = false;
};

}  // namespace hux
