// What a SIP port needs of the analysis manager that terminates a call's
// media here (answering-machine, tone and fax detection on the RTP audio,
// and wave recording). The server makes one per terminated or recorded
// call through its factory; without a factory every stream is declined.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CSipPort;

// Modes of the analysis manager.
inline constexpr int32_t SIP_CPA_MODE_TERMINATE = 2;        // analyse only
inline constexpr int32_t SIP_CPA_MODE_RECORD = 3;           // record only
inline constexpr int32_t SIP_CPA_MODE_RECORD_ANALYSIS = 4;  // record and analyse
// RIFF header bytes counted against the recording quota for each call.
inline constexpr int64_t SIP_WAVE_HEADER_BYTES = 36;
inline constexpr size_t SIP_CPA_NAME_MAX = 32;

// The analysis configuration of one call, filled by the port.
struct SipCPAConfig {
    int32_t portNumber = 0;
    bool answeringMachineDetection = false;
    bool faxDetection = false;
    bool terminatingToneDetection = false;
    bool recordWaveFile = false;
    std::string name;  // the wave file's name part (the call id, 32 characters at most)
    int32_t jitterBufferDepth = 0;
    int32_t activityMultiplier = 0;
    int32_t analysisPeriod = 0;
    int32_t minSilencePeriod = 0;
    int32_t minNoiseFloor = 0;
    int32_t maxNoiseFloor = 0;
    int32_t noiseThresholdPeriod = 0;
    int32_t minValidSpeech = 0;
    int32_t maxAnalysisTime = 0;
    int32_t maxTermToneAnalysisTime = 0;
    int32_t minTermToneLength = 0;
    std::string maxToneZeroCrossingDeviation;
    std::string maxToneEnergyDeviation;
    int32_t traceContext = 0;
};

class ISipCPAManager {
public:
    virtual ~ISipCPAManager() = default;
    virtual void SetMode(int32_t mode) = 0;
    virtual int32_t GetMode() const = 0;
    virtual void SetLocalAddress(const std::string& address) = 0;
    // False when the RTP side cannot be set up.
    virtual bool Initialize(const SipCPAConfig& config) = 0;
    virtual int32_t GetRTPPort() const = 0;
    virtual void EnableProcessing() = 0;
    // Wave data bytes written so far.
    virtual int64_t GetWaveBytesWritten() const = 0;
    virtual void Shutdown() = 0;
};

using SipCPAManagerFactory = std::function<std::unique_ptr<ISipCPAManager>(CSipPort*)>;
