// Stand-ins for the analysis manager's owner, detectors and recorder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "telephony/cpa/CCPAListener.h"

namespace cpatest {

// Keeps every CPAResult delivered through HandleCPAMessage, in arrival order, so a test can wait
// for a count and then compare the whole sequence as one string.
class FakeOwner : public CCPAListener {
public:
    // The append and notify happen under m_lock, the same mutex WaitForCount's predicate reads
    // under, so a result that arrives between a waiter's check and its sleep still wakes it.
    void HandleCPAMessage(const CPAResult& r) override {
        std::lock_guard<std::mutex> l(m_lock);
        m_results.push_back(r);
        m_cv.notify_all();
    }
    // "code@tick" for each result, comma-separated.
    std::string Results() {
        std::lock_guard<std::mutex> l(m_lock);
        std::string s;
        for (const auto& r : m_results)
            s += (s.empty() ? "" : ",") + std::to_string(r.code) + "@" + std::to_string(r.timeTick);
        return s;
    }
    // Returns true once at least n results are held, or false if timeoutMs (3000 by default)
    // passes first; the predicate is checked again after every wakeup, so n of 0 returns true at
    // once.
    bool WaitForCount(size_t n, int timeoutMs = 3000) {
        std::unique_lock<std::mutex> l(m_lock);
        return m_cv.wait_for(l, std::chrono::milliseconds(timeoutMs),
                             [&] { return m_results.size() >= n; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<CPAResult> m_results;
};

// Shared by the detectors and the recorder and read by the test; they hold only a raw pointer, so
// it must outlive them. Only amdSamples, faxSamples, recorded and the read of onFeed are taken
// under lock; configured, the listeners, opens and closes are written without it.
struct DetectorLog {
    std::mutex lock;
    std::vector<int16_t> amdSamples;
    size_t faxSamples = 0;
    bool configured = false;
    CCPAListener* amdListener = nullptr;
    CCPAListener* faxListener = nullptr;
    // Called after each Feed with the total fed so far.
    std::function<void(CCPAListener*, size_t)> onFeed;
    // Samples passed to FakeRecorder::Append; BytesWritten counts two bytes for each.
    std::vector<int16_t> recorded;
    int opens = 0, closes = 0;
};

class FakeAnswerDetector : public ICPAAnswerDetector {
public:
    explicit FakeAnswerDetector(DetectorLog* log) : m_log(log) {}
    void Configure(CCPAListener* listener, const CPAConfig&) override {
        m_log->configured = true;
        m_log->amdListener = listener;
    }
    // The hook and the running total are copied under the lock and the hook is called after it is
    // released, so a hook may take the lock itself or feed the listener without deadlocking.
    void Feed(int32_t count, const int16_t* samples) override {
        size_t total;
        std::function<void(CCPAListener*, size_t)> hook;
        {
            std::lock_guard<std::mutex> l(m_log->lock);
            // Example: feeds of 160 and then 80 samples call the hook with totals 160 and then
            // 240.
            m_log->amdSamples.insert(m_log->amdSamples.end(), samples, samples + count);
            total = m_log->amdSamples.size();
            hook = m_log->onFeed;
        }
        if (hook) hook(m_log->amdListener, total);
    }

private:
    DetectorLog* m_log;
};

class FakeFaxDetector : public ICPAFaxDetector {
public:
    explicit FakeFaxDetector(DetectorLog* log) : m_log(log) {}
    void SetListener(CCPAListener* l) override { m_log->faxListener = l; }
    // Only the count of samples is kept; their values are dropped.
    void Feed(int32_t count, const int16_t*) override {
        std::lock_guard<std::mutex> l(m_log->lock);
        m_log->faxSamples += static_cast<size_t>(count);
    }

private:
    DetectorLog* m_log;
};

class FakeRecorder : public ICPAWaveRecorder {
public:
    explicit FakeRecorder(DetectorLog* log) : m_log(log) {}
    // Only the port number shapes the name: portNumber 9 gives "Port9".
    std::string MakeName(const CPAConfig& c) override {
        return "Port" + std::to_string(c.portNumber);
    }
    // Opening never fails; it only counts the call.
    bool Open() override {
        ++m_log->opens;
        return true;
    }
    void Append(int32_t count, const int16_t* samples) override {
        std::lock_guard<std::mutex> l(m_log->lock);
        m_log->recorded.insert(m_log->recorded.end(), samples, samples + count);
    }
    void Close() override { ++m_log->closes; }
    int64_t BytesWritten() const override {
        std::lock_guard<std::mutex> l(m_log->lock);
        // Two bytes per 16-bit sample: 160 recorded samples report 320.
        return static_cast<int64_t>(m_log->recorded.size() * 2);
    }

private:
    DetectorLog* m_log;
};

}  // namespace cpatest
