#include "telephony/cpa/CFaxToneDetector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "logging/OVL.h"

namespace {

// The tone, then the frequencies it must stand well above.
constexpr double kFilterHz[CFaxToneDetector::kFilters] = {2100.0, 2050.0, 2150.0, 500.0,
                                                          750.0,  1000.0, 1250.0, 1500.0};
constexpr double kComparisonRatio = 32.0;
// The first processed blocks set the floor the tone must rise above.
constexpr int32_t kFloorBlocks = 2;
constexpr double kThresholdRatio = 10000.0;
constexpr double kLeadingSilencePower = 5.0;
constexpr int32_t kConsecutiveBlocks = 3;
constexpr int32_t kHalf = CFaxToneDetector::kBlockSamples / 2;
static_assert(CFaxToneDetector::kBlockSamples == 2 * kHalf, "a block splits in two halves");

// Filters side by side in one register (GCC's vector extension): two in
// SSE2's, four in AVX's. The four-wide pass has half the operations, which
// counts when the core's other hardware thread is busy; built without AVX,
// GCC would spill its vectors to memory, so the baseline pass is two-wide.
typedef double Pair __attribute__((vector_size(16)));
typedef double Quad __attribute__((vector_size(32)));

// Through a reference: a wide vector returned by value draws a warning about
// the calling convention, even though this is always inlined.
template <typename V>
inline void Load(V& v, const double* p) {
    std::memcpy(&v, p, sizeof v);
}

// All eight filters in one pass, each over both halves of the block at once
// from a zero state: sixteen chains of steps overlap instead of waiting on
// each other. The first half's end state then carries through the second
// half's steps. The arithmetic is the same at either width.
template <typename V>
inline __attribute__((always_inline)) void FilterBlockBody(const int16_t* block, const double* c,
                                                           const double* carry, double* s1,
                                                           double* s2) {
    constexpr int32_t kFilters = CFaxToneDetector::kFilters;
    constexpr int32_t kLanes = sizeof(V) / sizeof(double);
    constexpr int32_t kVectors = kFilters / kLanes;
    V coefficient[kVectors];
    for (int32_t q = 0; q < kVectors; ++q) Load(coefficient[q], c + kLanes * q);
    V a1[kVectors] = {}, a2[kVectors] = {}, b1[kVectors] = {}, b2[kVectors] = {};
    for (int32_t i = 0; i < kHalf; ++i) {
        const double xa = block[i];
        const double xb = block[kHalf + i];
        for (int32_t q = 0; q < kVectors; ++q) {
            // x(i) − s(i−2) first: it does not wait for s(i−1).
            const V va = (xa - a2[q]) + coefficient[q] * a1[q];
            a2[q] = a1[q];
            a1[q] = va;
            const V vb = (xb - b2[q]) + coefficient[q] * b1[q];
            b2[q] = b1[q];
            b1[q] = vb;
        }
    }
    for (int32_t q = 0; q < kVectors; ++q) {
        V u0, u1, u2;
        Load(u0, carry + kLanes * q);
        Load(u1, carry + kFilters + kLanes * q);
        Load(u2, carry + 2 * kFilters + kLanes * q);
        const V e1 = b1[q] + (u0 * a1[q] - u1 * a2[q]);
        const V e2 = b2[q] + (u1 * a1[q] - u2 * a2[q]);
        std::memcpy(s1 + kLanes * q, &e1, sizeof e1);
        std::memcpy(s2 + kLanes * q, &e2, sizeof e2);
    }
}

// Chosen once by what the processor has, not by an indirect function the
// loader resolves: sanitizer runtimes are not ready that early.
#if defined(__x86_64__)
__attribute__((target("avx"))) void FilterBlockAvx(const int16_t* block, const double* c,
                                                   const double* carry, double* s1, double* s2) {
    FilterBlockBody<Quad>(block, c, carry, s1, s2);
}
#endif

void FilterBlockPlain(const int16_t* block, const double* c, const double* carry, double* s1,
                      double* s2) {
    FilterBlockBody<Pair>(block, c, carry, s1, s2);
}

using FilterBlockFn = void (*)(const int16_t*, const double*, const double*, double*, double*);

// The four-wide pass, or null when this processor cannot run it.
FilterBlockFn FourWideFilterBlock() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) return FilterBlockAvx;
#endif
    return nullptr;
}

FilterBlockFn ChosenFilterBlock() {
    static const FilterBlockFn fourWide = FourWideFilterBlock();
    return fourWide != nullptr ? fourWide : FilterBlockPlain;
}

inline void Bump(int32_t& v) {
    if (v < std::numeric_limits<int32_t>::max()) ++v;
}

}  // namespace

CFaxToneDetector::CFaxToneDetector(int32_t sampleRate)
    : m_sampleRate(sampleRate > 0 ? sampleRate : kDefaultSampleRate),
      m_filterBlock(ChosenFilterBlock()) {
    if (sampleRate <= 0)
        OVLTraceMessage("(FaxDet)\tCFaxToneDetector(): sample rate [%d] is not usable; using [%d].",
                        sampleRate, kDefaultSampleRate);
    for (int32_t f = 0; f < kFilters; ++f) {
        const double c = GoertzelCoefficient(kBlockSamples, kFilterHz[f], m_sampleRate);
        m_coefficients[f] = c;
        // u(j) = c·u(j−1) − u(j−2), u(0) = 1, u(−1) = 0: a state (s1, s2)
        // left alone for j steps becomes (u(j)·s1 − u(j−1)·s2,
        // u(j−1)·s1 − u(j−2)·s2).
        double prev = 0.0, u = 1.0, before = -1.0;  // u(j−1), u(j), u(j−2) at j = 0
        for (int32_t j = 1; j <= kHalf; ++j) {
            const double next = c * u - prev;
            before = prev;
            prev = u;
            u = next;
        }
        m_carry[0][f] = u;
        m_carry[1][f] = prev;
        m_carry[2][f] = before;
    }
}

double CFaxToneDetector::GoertzelCoefficient(int32_t n, double frequency, int32_t sampleRate) {
    const int32_t k = static_cast<int32_t>(n * frequency / sampleRate + 0.5);
    return 2.0 * std::cos(k * 6.2831853 / n);
}

double CFaxToneDetector::GoertzelPower(const int16_t* x, int32_t n, double frequency,
                                       int32_t sampleRate) {
    if (x == nullptr || n <= 0 || sampleRate <= 0) return 0.0;
    const double c = GoertzelCoefficient(n, frequency, sampleRate);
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

bool CFaxToneDetector::UsePass(Pass pass) {
    const FilterBlockFn filterBlock =
        pass == Pass::FourWide ? FourWideFilterBlock() : FilterBlockPlain;
    if (filterBlock == nullptr) return false;
    m_filterBlock = filterBlock;
    return true;
}

void CFaxToneDetector::BlockPowers(const int16_t* block, double (&power)[kFilters]) const {
    double s1[kFilters], s2[kFilters];
    m_filterBlock(block, m_coefficients, &m_carry[0][0], s1, s2);
    for (int32_t f = 0; f < kFilters; ++f)
        power[f] = s1[f] * s1[f] + s2[f] * s2[f] - m_coefficients[f] * s1[f] * s2[f];
}

void CFaxToneDetector::ProcessBlock(const int16_t* block) {
    Bump(m_blockCount);
    double power[kFilters];
    BlockPowers(block, power);
    if (m_processed == 0 && power[0] < kLeadingSilencePower) return;
    Bump(m_processed);
    if (m_processed <= kFloorBlocks) {
        if (power[0] < m_minBlockPower) {
            m_minBlockPower = power[0];
            m_powerThreshold = power[0] * kThresholdRatio;
        }
        return;
    }
    bool tone = power[0] > m_powerThreshold;
    for (int32_t f = 1; tone && f < kFilters; ++f) tone = power[0] > kComparisonRatio * power[f];
    if (!tone) {
        m_consecutive = 0;
        return;
    }
    Bump(m_consecutive);
    if (m_consecutive >= kConsecutiveBlocks && m_listener != nullptr)
        m_listener->HandleCPAMessage({CPA_FAX_DETECT, m_blockCount});
}
