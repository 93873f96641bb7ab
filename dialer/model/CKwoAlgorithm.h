// The predictive pacing algorithm: accumulates samples until enough calls
// were answered, then takes one step that moves the lines-per-agent ratio so
// that the abandon rate stays under the target. Every fourth step is a
// correction step; the steps between only cut the ratio when abandons run
// high. Pure arithmetic: no thread, no clock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "dialer/model/CAlgorithm.h"

class CKwoAlgorithm : public CAlgorithm {
public:
    static constexpr int kHistoryDepth = 10;

    // Null on allocation failure.
    static std::unique_ptr<CKwoAlgorithm> Create();

    void Init() override;
    bool Step(double& newRatio, const PredictiveSample& sample, PredictiveResult& result) override;
    void SetPPA(double ratio) override;

    // The last k (at most 10) entries of each history.
    int32_t SumVoice(int k) const { return m_voice.Sum(k); }
    int32_t SumAttempts(int k) const { return m_attempts.Sum(k); }
    int32_t SumAbandons(int k) const { return m_abandons.Sum(k); }
    // (abandons) / (voice + abandons) over the last min(k, 10) steps.
    double HistoryAbandonRate(int k) const;

    // The early steps get the enlarged correction.
    bool IsEarly() const { return m_n < 24; }
    // Whether a is more than a tenth of b (in 64 bits: a x 10 must not wrap).
    static bool IsSignificant(int32_t a, int32_t b) { return int64_t{a} * 10 > b; }
    static int Sign(double x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); }
    static double ClearPositiveWhenPortLimited(double factor, bool portLimited) {
        return (portLimited && factor > 0) ? 0 : factor;
    }
    // copy = max(0, x), corrected = 0.85 x.
    void SetTargetCopy(double x);
    void ClearStepState();

    int32_t StepCount() const { return m_n; }
    double TargetCopy() const { return m_target; }
    double CorrectedTarget() const { return m_correctedTarget; }
    double LastCorrectionFactor() const { return m_lastCorrectionFactor; }
    double CurrentRatio() const { return m_ratio; }

    // Exposed for the tests of the zones and the factor.
    void CorrectTarget(double todayAbandonRate);
    double CorrectionFactor(double x, bool portLimited, bool atFloor);
    double ComputePPA(double abandonRate, double ratio, bool portLimited);

private:
    // The last kHistoryDepth entries of one history, oldest first; the
    // algorithm never looks further back.
    class History {
    public:
        void Fill() {
            m_entries.fill(0);
            m_next = 0;
        }
        void Append(int32_t v) {
            m_entries[m_next] = v;
            m_next = (m_next + 1) % kHistoryDepth;
        }
        int32_t Sum(int k) const;

    private:
        std::array<int32_t, kHistoryDepth> m_entries{};
        int m_next = 0;
    };

    History m_voice;
    History m_attempts;
    History m_abandons;
    int32_t m_accAttempts = 0;
    int32_t m_accVoice = 0;
    int32_t m_accAbandons = 0;
    int32_t m_portLimitedCount = 0;
    int32_t m_sampleCount = 0;
    double m_target = 0;
    double m_correctedTarget = 0;
    int32_t m_n = 0;
    bool m_correctionMade = false;
    double m_lastCorrectionFactor = 0;
    double m_ratio = 0;
    bool m_enhanced = false;
};
