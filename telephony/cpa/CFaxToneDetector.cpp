#include "telephony/cpa/CFaxToneDetector.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "logging/OVL.h"

namespace {

constexpr double kToneHz = 2100.0;
// The tone must stand this far above each of these.
constexpr double kComparisonHz[] = {2050.0, 2150.0, 500.0, 750.0, 1000.0, 1250.0, 1500.0};
constexpr double kComparisonRatio = 32.0;
// The first processed blocks set the floor the tone must rise above.
constexpr int32_t kFloorBlocks = 2;
constexpr double kThresholdRatio = 10000.0;
constexpr double kLeadingSilencePower = 5.0;
constexpr int32_t kConsecutiveBlocks = 3;

inline void Bump(int32_t& v) {
    if (v < std::numeric_limits<int32_t>::max()) ++v;
}

}  // namespace

CFaxToneDetector::CFaxToneDetector(int32_t sampleRate)
    : m_sampleRate(sampleRate > 0 ? sampleRate : kDefaultSampleRate) {
    if (sampleRate <= 0)
        OVLTraceMessage("(FaxDet)\tCFaxToneDetector(): sample rate [%d] is not usable; using [%d].",
                        sampleRate, kDefaultSampleRate);
}

double CFaxToneDetector::GoertzelPower(const int16_t* x, int32_t n, double frequency,
                                       int32_t sampleRate) {
    if (x == nullptr || n <= 0 || sampleRate <= 0) return 0.0;
    const int32_t k = static_cast<int32_t>(n * frequency / sampleRate + 0.5);
    const double c = 2.0 * std::cos(k * 6.2831853 / n);
    double s1 = 0.0, s2 = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double s = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

void CFaxToneDetector::Feed(int32_t count, const int16_t* samples) {
    if (count <= 0 || samples == nullptr) return;
    if (m_fill + count < kBlockSamples) {
        std::copy(samples, samples + count, m_buffer + m_fill);
        m_fill += count;
        return;
    }
    const int32_t take = kBlockSamples - m_fill;
    std::copy(samples, samples + take, m_buffer + m_fill);
    m_fill = 0;
    ProcessBlock(m_buffer);
    samples += take;
    count -= take;
    for (; count >= kBlockSamples; count -= kBlockSamples, samples += kBlockSamples)
        ProcessBlock(samples);
    // What is left after the last whole block is not kept.
}

void CFaxToneDetector::ProcessBlock(const int16_t* block) {
    Bump(m_blockCount);
    const double power = GoertzelPower(block, kBlockSamples, kToneHz, m_sampleRate);
    if (m_processed == 0 && power < kLeadingSilencePower) return;
    Bump(m_processed);
    if (m_processed <= kFloorBlocks) {
        if (power < m_minBlockPower) {
            m_minBlockPower = power;
            m_powerThreshold = power * kThresholdRatio;
        }
        return;
    }
    bool tone = power > m_powerThreshold;
    for (size_t i = 0; tone && i < std::size(kComparisonHz); ++i)
        tone = power > kComparisonRatio *
                           GoertzelPower(block, kBlockSamples, kComparisonHz[i], m_sampleRate);
    if (!tone) {
        m_consecutive = 0;
        return;
    }
    Bump(m_consecutive);
    if (m_consecutive >= kConsecutiveBlocks && m_listener != nullptr)
        m_listener->HandleCPAMessage({CPA_FAX_DETECT, m_blockCount});
}
