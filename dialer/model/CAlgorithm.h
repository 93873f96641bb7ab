// Base of the pacing algorithms: the parameters every algorithm shares and
// the three operations a skill group drives. The base itself never steps.
#pragma once

#include <cstdint>
#include <string>

// One batch of call outcomes handed in by a skill group.
struct PredictiveSample {
    int32_t attempts = 0;  // delta since the last sample
    int32_t voice = 0;     // answered and handled, delta
    int32_t abandons = 0;  // delta
    int32_t todayAbandons = 0;
    int32_t todayVoice = 0;
    double portsPerAgent = 0;     // the ratio in use
    bool correctionZone = false;  // enough calls today to trust today's abandon rate
    bool portLimited = false;
    bool enhanced = false;

    // Adds the three counts of another sample.
    void AddCounts(const PredictiveSample& other) {
        attempts += other.attempts;
        voice += other.voice;
        abandons += other.abandons;
    }
};

// What a completed step reports back.
struct PredictiveResult {
    int32_t attempts = 0;
    int32_t voice = 0;
    int32_t abandons = 0;
    double abandonRate = 0;
    double hitRate = 0;
    bool correctionMade = false;
};

class CAlgorithm {
public:
    static constexpr double kDefaultAbandonRateMax = 0.03;
    static constexpr int32_t kDefaultCorrectionPace = 80;
    static constexpr double kDefaultGain = 1.0;

    virtual ~CAlgorithm() = default;
    virtual void Init() {}
    // True when a step was taken; newRatio and result are filled then.
    virtual bool Step(double& newRatio, const PredictiveSample& sample, PredictiveResult& result) {
        return false;
    }
    virtual void SetPPA(double ratio) {}

    // Target abandon rate as a fraction, with the group it belongs to.
    void SetTarget(double rate, int32_t skillGroupId) {
        PredictiveAbandonRateMax = rate;
        SkillGroupID = skillGroupId;
    }
    void SetPace(int32_t pace) { PredictiveCorrectionPace = pace; }
    void SetGain(double gain) { PredictiveGain = gain; }
    void ResetParameters();
    // " PredictiveCorrectionPace=80 PredictiveGain=1.000000 ..."
    std::string ParameterText() const;

    double PredictiveAbandonRateMax = kDefaultAbandonRateMax;
    int32_t PredictiveCorrectionPace = kDefaultCorrectionPace;
    double PredictiveGain = kDefaultGain;
    int32_t SkillGroupID = 0;
};
