// Analyses the audio of one call: receives its RTP stream on a local port
// pair, lets the jitter buffer order and pace it, decodes G.711, records it
// when asked and feeds the detectors, and reports the verdict to its owner.
// One manager per call; nothing is reset between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/CCritSecLock.h"
#include "telephony/cpa/CCPAListener.h"
#include "telephony/cpa/CRTPAudioSource.h"
#include "telephony/cpa/CRTPJitterBuffer.h"
#include "telephony/sip/SipMediaAnalysis.h"

class CRTPPacketMgr;
class CRTPPortAllocator;

inline constexpr int32_t CPA_MODE_ANALYSIS = 1;

// The parts the manager feeds; any may be null (nothing is done there).
struct CPAAnalysisParts {
    std::unique_ptr<ICPAAnswerDetector> answerDetector;
    std::unique_ptr<ICPAFaxDetector> faxDetector;
    std::unique_ptr<ICPAWaveRecorder> recorder;
};

class CCPAManager : public ISipCPAManager, public CCPAListener, public IRTPPacketConsumer {
public:
    // A null owner is fatal. The allocator and pool default to the
    // process-wide ones.
    CCPAManager(CCPAListener* owner, CPAAnalysisParts parts = {},
                CRTPPortAllocator* allocator = nullptr, CRTPPacketMgr* pool = nullptr);
    ~CCPAManager() override;
    CCPAManager(const CCPAManager&) = delete;
    CCPAManager& operator=(const CCPAManager&) = delete;

    // Keeps an owner object alive as long as the manager (an adapter).
    void AdoptOwner(std::unique_ptr<CCPAListener> owner);

    // ISipCPAManager
    void SetMode(int32_t mode) override;
    int32_t GetMode() const override;
    void SetLocalAddress(const std::string& address) override;
    bool Initialize(const CPAConfig& config) override;
    int32_t GetRTPPort() const override;
    void EnableProcessing() override;
    int64_t GetWaveBytesWritten() const override;
    void Shutdown() override;

    void DisableProcessing();
    // The time-outs; owners that use them call it once a second.
    void TimerTick();
    // The detectors' reports.
    void HandleCPAMessage(const CPAResult& result) override;
    // Every packet the jitter buffer plays.
    void ReceivePacket(const CRTPPacket& packet) override;

    bool IsProcessingEnabled() const;
    const CPAConfig& GetConfig() const { return m_config; }
    CRTPAudioSource& GetSource() { return m_source; }
    CRTPJitterBuffer& GetJitterBuffer() { return m_jitterBuffer; }

private:
    void DisableProcessingLocked();
    void CloseWaveFile();

    mutable CriticalSection m_cs;
    CCPAListener* m_owner;
    std::unique_ptr<CCPAListener> m_ownedOwner;
    CPAConfig m_config;
    CPAAnalysisParts m_parts;
    CRTPPacketMgr* m_pool;
    CRTPJitterBuffer m_jitterBuffer;
    CRTPAudioSource m_source;
    bool m_waveOpen = false;
    int16_t m_samples[1024] = {};
    bool m_processing = false;
    uint32_t m_startTick = 0;
    bool m_waitingForTermTone = false;
    int32_t m_mode = CPA_MODE_ANALYSIS;
    std::string m_localAddress;
    bool m_sourceInitialised = false;
    bool m_shutDown = false;
};
