// Many threads reporting at once through a write thread: every record
// arrives whole, once, and in each thread's order.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "logging/tests/OVLTestSupport.h"

namespace {

using ovltest::OVLTest;

// A minimal write thread behind the queue hook.
class ThreadedQueue : public OVLWriteQueueSink {
public:
    // m_thread is declared last, so the lock, condition, queue and flag are all constructed before
    // the thread starts running Run from this initializer.
    ThreadedQueue() : m_thread([this] { Run(); }) {}
    ~ThreadedQueue() override { Stop(); }
    // Once stopped, it returns false and leaves the record with the caller; atFront puts the
    // record ahead of everything already waiting.
    bool Enqueue(OVLRecordPtr& record, bool atFront) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_stop) return false;
        if (atFront)
            m_queue.push_front(std::move(record));
        else
            m_queue.push_back(std::move(record));
        m_wake.notify_one();
        return true;
    }
    void DrainForExit(uint32_t) override { Stop(); }
    // Both DrainForExit and the destructor call this, and a second call finds the thread already
    // joined, so it only sets the flag again.
    void Stop() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable()) m_thread.join();
    }

private:
    // Stop alone does not end the loop: it keeps taking records until the queue is empty, so
    // everything enqueued before Stop is processed before join returns. Each record is processed
    // outside the lock, so reporting threads are not held up while it is written.
    void Run() {
        for (;;) {
            OVLRecordPtr r;
            {
                std::unique_lock<std::mutex> g(m_lock);
                m_wake.wait(g, [this] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty()) return;  // stopped and drained
                r = std::move(m_queue.front());
                m_queue.pop_front();
            }
            OVLProcessRecord(*r);
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<OVLRecordPtr> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

// Four threads of 300 lines give 1200 records. The next map holds, for each thread, the index it
// expects next, so a lost, repeated or reordered record fails the check.
TEST_F(OVLTest, ThreadsReportThroughTheWriteThread) {
    constexpr int kThreads = 4, kLines = 300;
    ThreadedQueue queue;
    OVLSetWriteQueueSink(&queue);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            OVLSetKeepLastEvent(1);
            for (int i = 0; i < kLines; ++i) {
                OVLEventMessageN2(0x41010070, 0, 0, t, i);
                // The kept copy belongs to this thread alone.
                ASSERT_EQ(ovltest::Args(OVLGetLastEvent()),
                          (std::vector<std::string>{std::to_string(t), std::to_string(i)}));
            }
        });
    }
    for (auto& th : threads) th.join();
    // The queue is drained before the hook is cleared, so every queued record has reached the
    // sinks before they are counted.
    queue.DrainForExit(kOVLExitDrainMs);
    OVLSetWriteQueueSink(nullptr);

    ASSERT_EQ(sinks.file.size(), size_t(kThreads * kLines));
    std::map<int, int> next;
    for (const auto& r : sinks.file) {
        ASSERT_TRUE(OVLCheckRecord(r.data(), r.size()));
        auto args = ovltest::Args(r.data());
        ASSERT_EQ(args.size(), 2u);
        int t = std::stoi(args[0]), i = std::stoi(args[1]);
        EXPECT_EQ(i, next[t]++) << "thread " << t;
    }
    EXPECT_EQ(sinks.stream.size(), sinks.file.size());
}

}  // namespace
