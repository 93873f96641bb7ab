// A worker that records what its handler sees, for the runtime tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/CThread.h"
#include "testing/TestWait.h"

// One recorded OnMessage call: data keeps the first dataLength bytes, and sender stays empty when
// there is no current message.
struct Received {
    int32_t id;
    bool hasData;
    std::string data;
    int32_t param1;
    int32_t param2;
    std::string sender;
};

// OnMessage runs on the worker thread and appends to m_received under m_mutex, while test threads
// block in WaitUntil on m_cv until the list satisfies a predicate; ticks are skipped when
// recordTicks is false.
class RecordingThread : public CThread {
public:
    explicit RecordingThread(const char* name = "Recorder", bool monitored = false, bool recordTicks = true)
        : CThread(name, monitored), m_recordTicks(recordTicks) {}
    ~RecordingThread() override {
        // Stops a running worker before the mutex, condition variable and list it touches are
        // destroyed.
        if (IsRunning()) Stop();
    }

    // Runs inside the handler before the message is recorded.
    std::function<void(int32_t id, void* data, int32_t p1, int32_t p2)> onMessage;
    // With zero, only whether data was non-null is kept; a nonzero length is copied as is, so it
    // must not exceed what senders pass.
    size_t dataLength = 0;  // bytes of data to keep per message

    void OnMessage(int32_t id, void* data, int32_t p1, int32_t p2) override {
        // The hook runs before the tick filter and outside the lock, so it may block, for example
        // in Gate::Pass, without holding up WaitUntil callers.
        if (onMessage) onMessage(id, data, p1, p2);
        if (id == kThreadMsgTick && !m_recordTicks) return;
        Received r{id, data != nullptr, {}, p1, p2, {}};
        if (data != nullptr && dataLength > 0) r.data.assign(static_cast<const char*>(data), dataLength);
        // sender is filled only when GetCurrentMessage returns a message.
        if (const ThreadMessage* m = GetCurrentMessage()) r.sender = m->sender;
        std::lock_guard<std::mutex> lk(m_mutex);
        m_received.push_back(std::move(r));
        m_cv.notify_all();
    }
    void OnQueueChanged() override {}

    // Waits (up to 10 s) until pred holds over what was received.
    bool WaitUntil(const std::function<bool(const std::vector<Received>&)>& pred) {
        std::unique_lock<std::mutex> lk(m_mutex);
        // The predicate is rechecked under the lock after each notification; false means it still
        // failed after 10 seconds.
        return m_cv.wait_for(lk, std::chrono::seconds(10), [&] { return pred(m_received); });
    }
    bool WaitForCount(size_t n, int32_t id) {
        // Counts only entries with the given id, so an n of 0 holds at once.
        return WaitUntil([&](const std::vector<Received>& v) { return Count(v, id) >= n; });
    }
    static size_t Count(const std::vector<Received>& v, int32_t id) {
        size_t n = 0;
        for (const Received& r : v) n += r.id == id;
        return n;
    }
    // Returns a copy, so callers can inspect it without the lock while the handler keeps
    // appending.
    std::vector<Received> Snapshot() {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_received;
    }
    std::vector<Received> Only(int32_t id) {
        std::vector<Received> out;
        for (const Received& r : Snapshot())
            if (r.id == id) out.push_back(r);
        return out;
    }

private:
    bool m_recordTicks;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Received> m_received;
};

// Blocks a handler until released.
class Gate {
public:
    // Once open, the gate stays open: every waiting Pass wakes, and later ones go straight
    // through.
    void Open() {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lk(m_mutex);
        // Set before waiting so WaitEntered learns the handler has arrived while it is still held.
        m_entered = true;
        m_cv.notify_all();
        // A gate nobody opens is a hang: report it instead of waiting forever.
        if (!m_cv.wait_for(lk, std::chrono::seconds(10), [this] { return m_open; }))
            pyx::test::StopHung("passing a gate that was never opened", std::chrono::seconds(10));
    }
    // Lets a test wait until a handler has reached Pass; false after 10 seconds.
    bool WaitEntered() {
        std::unique_lock<std::mutex> lk(m_mutex);
        return m_cv.wait_for(lk, std::chrono::seconds(10), [this] { return m_entered; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
    bool m_entered = false;
};
