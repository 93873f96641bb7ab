#include "logging/OVLWriteThread.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/OVL.h"
#include "logging/OVLFormat.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLLogFile.h"
#include "logging/OVLRecordPool.h"
#include "logging/OVLSinks.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/LastError.h"
#include "platform/SpinCountLock.h"
#include "platform/ThreadId.h"

namespace {

constexpr size_t kReturnEvery = 32;

class WriteThread final : public OVLWriteQueueSink {
public:
    bool Start(const std::string& eventName) {
        std::lock_guard<SpinCountLock> g(m_lock);
        if (m_running) return true;
        m_eventName = eventName;
        m_event = std::make_shared<Event>(false, false);  // auto-reset
        m_ended = std::make_shared<Event>(true, false);
        m_stop = false;
        m_running = true;
        try {
            std::thread([this, ended = m_ended, wake = m_event] { Run(*wake, *ended); }).detach();
        } catch (...) {
            m_running = false;
            m_event.reset();
            m_ended.reset();
            return false;
        }
        OVLSetWriteQueueSink(this);
        return true;
    }

    bool Enqueue(OVLRecordPtr& record, bool atFront) override {
        std::shared_ptr<Event> wake;
        {
            std::lock_guard<SpinCountLock> g(m_lock);
            if (!m_running) return false;
            // The writer only sleeps on an empty queue, so only the first
            // record after that needs to wake it.
            if (m_queue.empty()) wake = m_event;
            if (atFront)
                m_queue.push_front(std::move(record));
            else
                m_queue.push_back(std::move(record));
        }
        if (wake) wake->Set();
        return true;
    }

    void DrainForExit(uint32_t maxWaitMs) override {
        if (GetCurrentThreadId() == m_threadId.load()) {
            // A fatal report made while writing: nobody else will take the
            // queue, so write it here.
            {
                std::lock_guard<SpinCountLock> g(m_lock);
                m_running = false;
            }
            // Those the writer had taken first: they were queued before the rest.
            while (OVLRecordPtr r = TakeNext()) OVLProcessRecord(*r);
            return;
        }
        Stop(maxWaitMs);
    }

    void Stop(uint32_t waitMs) {
        std::shared_ptr<Event> wake, ended;
        {
            std::lock_guard<SpinCountLock> g(m_lock);
            if (!m_running) return;
            m_stop = true;
            wake = m_event;
            ended = m_ended;
        }
        wake->Set();
        ended->Wait(waitMs);
    }

    bool Running() {
        std::lock_guard<SpinCountLock> g(m_lock);
        return m_running;
    }

    size_t Length() {
        std::lock_guard<SpinCountLock> g(m_lock);
        return m_queue.size();
    }

private:
    // The next record to write. The queue is taken whole, not a record at a
    // time: the reporting threads would otherwise meet the writer on its lock
    // once per record.
    OVLRecordPtr TakeNext() {
        if (m_taken.empty()) {
            std::lock_guard<SpinCountLock> g(m_lock);
            m_taken.swap(m_queue);
            if (m_taken.empty()) return nullptr;
        }
        OVLRecordPtr r = std::move(m_taken.front());
        m_taken.pop_front();
        return r;
    }

    OVLRecordPtr TakeFrontIf(uint32_t messageId) {
        std::lock_guard<SpinCountLock> g(m_lock);
        if (m_queue.empty() || m_queue.front()->MessageId() != messageId) return nullptr;
        OVLRecordPtr r = std::move(m_queue.front());
        m_queue.pop_front();
        return r;
    }

    void Run(Event& wake, Event& ended) {
        m_threadId.store(GetCurrentThreadId());
        OVLBufferLogWritesOnThisThread(true);
        const uint32_t delayId = OVLLibrary::Instance().MessageBase() + OVL_MSG_QUEUE_DELAY;
        uint64_t taken = 0;
        std::vector<OVLRecordPtr> written;  // given back a few at a time: one lock for many
        written.reserve(kReturnEvery);
        for (;;) {
            // A signal and a time-out both look at the queue. After a signal,
            // the records of a burst gather behind it: one wake-up and one
            // write take them all, not one each.
            if (wake.Wait(kOVLWriteWaitMs)) std::this_thread::sleep_for(kOVLGatherDelay);
            while (OVLRecordPtr r = TakeNext()) {
                ++taken;
                if (taken % kOVLQueueDelayEvery == 0 && r->MessageId() != delayId) {
                    uint64_t created = OVLGetU64(r->bytes + ovlrec::kTime);
                    uint64_t now = GetSystemTimeAsFileTime();
                    if (now > created && now - created > kOVLQueueDelayLimit) {
                        // Goes to the front: the backlog shows in the log itself.
                        OVLEventMessageN2(delayId, 0, 0,
                                          static_cast<int32_t>((now - created) / 10000000ull),
                                          static_cast<int32_t>(m_taken.size() + Length()));
                        if (OVLRecordPtr delay = TakeFrontIf(delayId))
                            m_taken.push_front(std::move(delay));
                    }
                }
                OVLProcessRecord(*r);
                written.push_back(std::move(r));
                if (written.size() == kReturnEvery) OVLReturnRecords(written);
            }
            OVLReturnRecords(written);
            OVLFlushLogFile();  // nothing is left waiting in memory while the thread sleeps
            std::lock_guard<SpinCountLock> g(m_lock);
            if (m_stop && m_queue.empty()) {
                m_running = false;
                break;
            }
        }
        OVLCloseCurrentLogFile();
        m_threadId.store(0);
        ended.Set();
    }

    SpinCountLock m_lock;  // the queue lock; never held while taking the library lock
    std::deque<OVLRecordPtr> m_queue;
    std::deque<OVLRecordPtr> m_taken;  // the writer's: taken from m_queue, not yet written
    std::shared_ptr<Event> m_event;
    std::shared_ptr<Event> m_ended;
    bool m_running = false;
    bool m_stop = false;
    std::atomic<uint32_t> m_threadId{0};
    std::string m_eventName;
};

WriteThread& Writer() {
    static WriteThread* w = new WriteThread;  // never destroyed: reports may come late
    return *w;
}

}  // namespace

bool OVLStartWriteThread(const std::string& eventName) {
    if (Writer().Start(eventName)) return true;
    PlatformSetLastError(11);  // EAGAIN: no thread could be created
    std::printf(
        "OVLInitLogFile failed to create write thread, reverting to non threaded operation.");
    OVLPrintLastError();
    return false;
}

void OVLStopWriteThread() {
    Writer().Stop(kOVLWriteStopWaitMs);
}

bool OVLWriteThreadRunning() {
    return Writer().Running();
}

size_t OVLWriteQueueLength() {
    return Writer().Length();
}
