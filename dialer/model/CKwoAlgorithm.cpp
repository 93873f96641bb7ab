/*
 * Implements the pacing step. Step sums each sample into accumulators until enough calls were
 * answered, then appends the sums to three ten-entry ring histories (voice, attempts, abandons),
 * refreshes the target, and may lower or raise the corrected target from today's rate. It then
 * passes the abandon rate of the last four steps to ComputePPA, which uses m_n to decide between a
 * correction step and a high-side check. Step finally clears the accumulators, the targets and the
 * ratio, so the target is re-read from PredictiveAbandonRateMax on every step.
 */
#include "dialer/model/CKwoAlgorithm.h"

#include <algorithm>
#include <cstdarg>
#include <new>

#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"

namespace {

constexpr double kTargetShare = 0.85;
// The strongest cut of the overdialing zone: the double product, not the
// literal 0.7225.
const double kOverdialFactor = 0.85 * 0.85;
constexpr double kHighSideMargin = 0.06;

// Every line of the algorithm is the skill-group class at level 1.
__attribute__((format(printf, 1, 2))) void Trace(const char* format, ...) {
    // Checks the level before formatting, so disabled tracing costs no vsnprintf work.
    if (!TraceEnabled(TRACE_CLASS_SKILLGROUP, TRACE_LEVEL_PROC1)) return;
    va_list args;
    va_start(args, format);
    OVLTraceMessageV(format, args);
    va_end(args);
}

}  // namespace

std::unique_ptr<CKwoAlgorithm> CKwoAlgorithm::Create() {
    // With nothrow new, an allocation failure gives an empty pointer instead of throwing.
    return std::unique_ptr<CKwoAlgorithm>(new (std::nothrow) CKwoAlgorithm());
}

int32_t CKwoAlgorithm::History::Sum(int k) const {
    k = std::clamp(k, 0, kHistoryDepth);
    int32_t sum = 0;
    // Walks back from the newest entry; with m_next 0 and k 2 it adds indices 9 and 8. A k below 0
    // gives 0, and a k above 10 adds all ten.
    for (int i = 1; i <= k; ++i) sum += m_entries[(m_next - i + kHistoryDepth) % kHistoryDepth];
    return sum;
}

void CKwoAlgorithm::Init() {
    m_voice.Fill();
    m_attempts.Fill();
    m_abandons.Fill();
    ClearStepState();
    // The step count restarts, so the next step is again a step with m_n 0.
    m_n = 0;
}

void CKwoAlgorithm::ClearStepState() {
    m_accAttempts = m_accVoice = m_accAbandons = 0;
    m_portLimitedCount = m_sampleCount = 0;
    m_target = m_correctedTarget = 0;
    m_correctionMade = false;
    m_lastCorrectionFactor = 0;
    m_ratio = 0;
    m_enhanced = false;
}

void CKwoAlgorithm::SetTargetCopy(double x) {
    m_target = std::max(0.0, x);
    m_correctedTarget = kTargetShare * x;
}

void CKwoAlgorithm::SetPPA(double ratio) {
    // ComputePPA overwrites this with the ratio it is given.
    m_ratio = ratio;
    Trace("(Predictive)\tSkillGrpID: [%ld], setPPA: [%lf].", static_cast<long>(SkillGroupID),
          ratio);
}

double CKwoAlgorithm::HistoryAbandonRate(int k) const {
    const int m = std::min(k, kHistoryDepth);
    const double abandons = SumAbandons(m);
    return abandons / (SumVoice(m) + abandons);
}

bool CKwoAlgorithm::Step(double& newRatio, const PredictiveSample& sample,
                         PredictiveResult& result) {
    m_accAttempts += sample.attempts;
    m_accVoice += sample.voice;
    m_accAbandons += sample.abandons;
    if (sample.portLimited) ++m_portLimitedCount;
    ++m_sampleCount;
    m_enhanced = sample.enhanced;

    // With a pace of 100, 25 answered calls are not yet enough and 26 are; attempts alone never
    // close a step.
    if (m_accVoice + m_accAbandons <= PredictiveCorrectionPace / 4) return false;

    m_correctionMade = false;
    m_voice.Append(m_accVoice);
    m_attempts.Append(m_accAttempts);
    m_abandons.Append(m_accAbandons);

    // No attempts in the window: a hit rate of 0 rather than a division by 0.
    const int32_t attempts4 = SumAttempts(4);
    // For example, 120 answered calls out of 400 attempts over four steps give 0.3.
    const double hitRate =
        attempts4 == 0 ? 0.0 : static_cast<double>(SumVoice(4) + SumAbandons(4)) / attempts4;

    // Always taken after a completed step, because ClearStepState zeroed m_target.
    if (PredictiveAbandonRateMax != m_target) {
        m_target = std::max(0.0, PredictiveAbandonRateMax);
        m_correctedTarget = m_target * kTargetShare;
    }
    // Today's correction replaces the plain 0.85 share that was set just above.
    if (sample.todayVoice > 0 && sample.correctionZone) {
        const double abandons = sample.todayAbandons;
        const double today = abandons / (abandons + sample.todayVoice);
        CorrectTarget(today);
    }

    const double f = HistoryAbandonRate(4);
    // More than a tenth of the samples must be port limited: 2 of 10 counts, 1 of 10 does not.
    const bool portLimited = static_cast<double>(m_portLimitedCount) / m_sampleCount > 0.1;
    if (portLimited)
        Trace("(Predictive)\tSG: [%ld]: Port threshold exceeded.", static_cast<long>(SkillGroupID));

    newRatio = ComputePPA(f, sample.portsPerAgent, portLimited);

    result.abandonRate = f;
    result.attempts = m_accAttempts;
    result.voice = m_accVoice;
    result.abandons = m_accAbandons;
    result.hitRate = hitRate;
    result.correctionMade = m_correctionMade;

    // This runs only on a completed step; the early return above keeps the sums and the sample
    // counts.
    ClearStepState();
    return true;
}

void CKwoAlgorithm::CorrectTarget(double g) {
    const double t = m_target;
    // Example with t 0.03 and k 0.85: base 0.0255, mid 0.02775.
    const double k = m_enhanced ? 0.9 : kTargetShare;
    const double base = t * k;
    const double mid = t - (t - base) * 0.5;
    const long id = SkillGroupID;
    if (g > t) {
        // With g 0.04 this gives 0.0255 x 0.7225 = 0.018424.
        m_correctedTarget = base * kOverdialFactor;
        Trace(
            "(Predictive)\tCumulative Overdialing Zone: SkillGrpID: [%ld], Corrected Target: [%f].",
            id, m_correctedTarget);
    } else if (g > mid) {
        // With g 0.028 this gives 0.021675.
        m_correctedTarget = base * kTargetShare;
        Trace(
            "(Predictive)\tCumulative Overdialing Zone: SkillGrpID: [%ld], Corrected Target: [%f].",
            id, m_correctedTarget);
    } else if (g < base * 0.3) {
        // Below 0.00765 this gives 0.031875, and 0.03984 in enhanced mode.
        m_correctedTarget = base * 1.25;
        if (m_enhanced) m_correctedTarget *= 1.25;
        Trace(
            "(Predictive)\tCumulative Underdialing Zone: SkillGrpID: [%ld], Corrected Target: "
            "[%f].",
            id, m_correctedTarget);
    } else if (m_enhanced && g < base * 0.6) {
        m_correctedTarget = base * 1.25;
        Trace(
            "(Predictive)\tCumulative Under Targent Zone: SkillGrpID: [%ld], Corrected Target: "
            "[%f].",
            id, m_correctedTarget);
    } else {
        m_correctedTarget = base;
    }
}

double CKwoAlgorithm::CorrectionFactor(double x, bool portLimited, bool atFloor) {
    const double ct = m_correctedTarget;
    const double t = m_target;
    double maxCf = PredictiveGain * 0.09;
    // The factor is enlarged while m_n is below 24; a gain of 1 gives 0.09, or 0.135 while
    // enlarged.
    if (m_n / 4 < 6) maxCf *= 1.5;
    const double e = m_enhanced ? ct * 0.5 : 0.0;

    // A rate of 0/0 fails every test and leaves the factor at 0.
    double cf = 0;
    if (x <= e) {
        cf = m_enhanced ? maxCf * 1.25 : maxCf;
    } else if (x >= t + 0.05) {
        cf = -1.5 * maxCf;
    } else if (x >= t) {
        cf = -maxCf;
    } else if (x >= ct) {
        // Between ct and t the factor is zero or negative: ct 0.0255 and x 0.028 give about -0.098
        // maxCf.
        cf = maxCf * (ct - x) / ct;
    } else if (x <= ct) {
        cf = (ct - x < 0.05) ? maxCf * (ct - x) / ct : maxCf;
    }
    Trace("(Predictive)\tSG: [%ld], cf: [%lf], maxCf: [%lf].", static_cast<long>(SkillGroupID), cf,
          maxCf);
    // A port-limited group is never raised, and a group at a ratio of 1 or less is never lowered.
    if (cf > 0 && portLimited) cf = 0;
    if (cf < 0 && atFloor) cf = 0;
    return cf;
}

double CKwoAlgorithm::ComputePPA(double f, double c, bool portLimited) {
    const bool atFloor = c <= 1.0;
    m_ratio = c;
    double cf = 0;
    const long id = SkillGroupID;
    // At m_n 0 no factor is computed, so that step returns the ratio unchanged.
    if (m_n % 4 == 0 && m_n > 1) {
        cf = CorrectionFactor(f, portLimited, atFloor);
        Trace("(Predictive)\tSG: [%ld], v2, cf: [%lf], lastPPA: [%lf].", id, cf, c);
        m_correctionMade = true;
        m_lastCorrectionFactor = cf;
    }
    double result;
    if (m_n % 4 == 0) {
        result = (1 + cf) * c;
    } else {
        const double hi = m_target + kHighSideMargin;
        result = c;
        if (f > hi) {
            // The last step alone above the margin too: the strong cut.
            const bool lastHigh = HistoryAbandonRate(1) > hi;
            if (lastHigh || m_enhanced) {
                // With c 2 a cut gives 1.775 when the last step was high, or 1.82 in enhanced mode
                // only.
                result = c * (lastHigh ? 0.8875 : 0.91);
                Trace("(Predictive)\tSG: [%ld], HS, newPPA: [%lf], lastPPA: [%lf].", id, result, c);
            }
        }
    }
    ++m_n;
    return result;
}
