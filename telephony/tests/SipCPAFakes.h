// A stand-in analysis manager that records what the port asks of it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telephony/sip/SipMediaAnalysis.h"

namespace siptest {

// State shared by every fake and read by the tests. The call list is guarded by a mutex. `alive`
// counts live fakes, so tests can check destruction. The last three fields set what Initialize,
// GetRTPPort and GetWaveBytesWritten return.
struct CPAManagerLog {
    std::mutex lock;
    std::vector<std::string> calls;
    SipCPAConfig config;
    std::atomic<int> alive{0};
    bool initializeFails = false;
    int32_t rtpPort = 41234;
    int64_t waveBytes = 0;

    void Add(const std::string& c) {
        std::lock_guard<std::mutex> l(lock);
        calls.push_back(c);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> l(lock);
        return calls;
    }
};

class FakeCPAManager : public ISipCPAManager {
public:
    explicit FakeCPAManager(CPAManagerLog* log) : m_log(log) { ++m_log->alive; }
    ~FakeCPAManager() override { --m_log->alive; }
    void SetMode(int32_t mode) override {
        m_mode = mode;
        m_log->Add("mode " + std::to_string(mode));
    }
    int32_t GetMode() const override { return m_mode; }
    void SetLocalAddress(const std::string& a) override { m_log->Add("address " + a); }
    bool Initialize(const SipCPAConfig& c) override {
        {
            // The config is copied in its own scope so the lock is released before Add, which
            // takes the same non-recursive mutex.
            std::lock_guard<std::mutex> l(m_log->lock);
            m_log->config = c;
        }
        m_log->Add("initialize");
        return !m_log->initializeFails;
    }
    int32_t GetRTPPort() const override { return m_log->rtpPort; }
    void EnableProcessing() override { m_log->Add("enable"); }
    int64_t GetWaveBytesWritten() const override { return m_log->waveBytes; }
    void Shutdown() override { m_log->Add("shutdown"); }

private:
    CPAManagerLog* m_log;
    int32_t m_mode = 0;
};

// Ignores the port. Each call makes a new fake that writes to the same log.
inline SipCPAManagerFactory FakeCPAFactory(CPAManagerLog* log) {
    return [log](CSipPort*) { return std::make_unique<FakeCPAManager>(log); };
}

}  // namespace siptest
