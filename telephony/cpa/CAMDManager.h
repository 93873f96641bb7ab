// Live person or answering machine from the energy and zero-crossing
// pattern of 8 ms blocks, then the terminating tone after a machine's
// greeting. Fed the decoded samples of every played packet; reports to its
// listener from inside Feed. Nothing is allocated while detecting.
#pragma once

#include <cstdint>
#include <string>

#include "telephony/cpa/CCPAListener.h"

class CAMDManager : public ICPAAnswerDetector {
public:
    static constexpr int32_t kBlockSamples = 64;
    // History entries 1 to 3999 of the active blocks.
    static constexpr int32_t kHistorySize = 4000;
    static constexpr int32_t kDefaultSampleRate = 8000;

    enum State : int32_t {
        AMD_IDLE = 0,
        AMD_ACTIVE_BLOCK_DET,
        AMD_ACTIVE_GLITCH,
        AMD_SPEECH_DET,
        AMD_TONE_DET,
        AMD_SILENCE_DEBOUNCE,
        AMD_POST_SPEECH_SILENCE_GLITCH,
        AMD_POST_SPEECH_SILENCE_DET,
        AMD_TERM_TONE_IDLE,
        AMD_TERM_TONE_ACTIVE,
        AMD_TERM_TONE_ACTIVE_GLITCH,
        AMD_TERM_TONE_SPEECH_DET,
        AMD_TERM_TONE_TONE_DET,
    };

    // A sample rate that is not positive is taken as 8000.
    explicit CAMDManager(int32_t sampleRate = kDefaultSampleRate);

    // Sets the parameters; the state is left as it is.
    void Configure(CCPAListener* listener, const CPAConfig& config) override;
    void Feed(int32_t count, const int16_t* samples) override;

    // The name logged for a state; "" outside the table.
    static const char* StateName(int32_t state);
    // A deviation limit from its decimal text: empty or unreadable text is 0.
    static double ParseDeviation(const std::string& text);
    // A time in ms as a count of blocks at the sample rate, toward zero.
    static int32_t MsToBlocks(int32_t ms, int32_t sampleRate);

    int32_t GetState() const { return m_state; }
    int32_t GetTimeTick() const { return m_timeTick; }
    int32_t GetProcessedBlocks() const { return m_processed; }
    int32_t GetActiveCount() const { return m_activeCount; }
    int32_t GetSpeechTimer() const { return m_speechTimer; }
    // Past a machine's verdict, looking for the tone.
    bool InTermTonePhase() const { return m_termTonePhase; }
    float GetNoiseThreshold() const { return m_noiseThreshold; }
    float GetActiveThreshold() const { return m_activeThreshold; }

private:
    struct Entry {
        float energy;
        int32_t zeroCrossings;
    };

    void AMD_Algorithm(const int16_t* block);
    void ComputeNoiseFloor(float energy);
    void ProcessCurrentState(float energy, int32_t zc);
    void SetNewState(int32_t state);
    void Store(float energy, int32_t zc);
    bool IsBlockTone();
    void Report(int32_t code);
    void ReportVoice(const char* where);

    int32_t m_sampleRate;
    CCPAListener* m_listener = nullptr;
    int32_t m_port = 0;
    int32_t m_traceContext = 0;
    bool m_amdDetection = false;
    bool m_termToneDetection = false;
    int32_t m_multiplier = 32;
    float m_noiseThreshold = 1000.0f;
    float m_activeThreshold = 32000.0f;
    float m_minNoiseFloor = 0.0f;
    float m_maxNoiseFloor = 0.0f;
    int32_t m_analysisBlocks = 0;
    int32_t m_minSilenceBlocks = 0;
    int32_t m_noisePeriodBlocks = 0;
    int32_t m_minValidSpeechBlocks = 0;
    int32_t m_minTermToneBlocks = 0;
    double m_maxZcDeviation = 0.0;
    double m_maxEnergyDeviation = 0.0;

    int32_t m_timeTick = 0;
    int32_t m_processed = 0;
    int32_t m_speechTimer = 0;
    bool m_speechSeen = false;
    int32_t m_activeCount = 0;
    Entry m_history[kHistorySize] = {};
    int32_t m_speechBlocks = 0;
    int32_t m_silenceCount = 0;
    int32_t m_debounce = 0;
    int32_t m_toneCount = 0;
    int32_t m_glitchCount = 0;
    bool m_termTonePhase = false;
    int32_t m_state = AMD_IDLE;
    bool m_firstActivity = true;
    int16_t m_partial[kBlockSamples] = {};
    int32_t m_partialCount = 0;
};
