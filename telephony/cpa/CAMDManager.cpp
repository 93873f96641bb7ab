/*
 * Splits incoming 16-bit samples into 64-sample blocks, measures each block's mean energy and zero
 * crossings, and runs a state machine that tells a live answer from an answering machine and then
 * looks for a terminating tone. Feed carries leftover samples between calls in m_partial.
 * AMD_Algorithm skips leading near-silence, learns a noise floor over the configured noise period,
 * then passes each block to ProcessCurrentState. Active blocks are stored in m_history from entry
 * 1 so IsBlockTone can judge whether a burst is steady. Verdicts reach the listener through
 * Report, synchronously inside Feed, using the thresholds and block counts Configure sets.
 */
#include "telephony/cpa/CAMDManager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"

namespace {

// Leading blocks quieter than this are not the call yet.
constexpr float kLeadingSilenceEnergy = 5.0f;
// Quiet blocks in a row that end a burst of speech.
constexpr int32_t kSilenceDebounceBlocks = 14;
// Loud blocks in a row that turn post-speech silence into activity again.
constexpr int32_t kGlitchBlocks = 4;
// Used when the configured activity multiplier is 5 or less: a setting of 5 gives 32, while 6
// stays 6.
constexpr int32_t kDefaultMultiplier = 32;
constexpr int32_t kMinMultiplier = 5;
// Verdict lines are traced at kLevelResult; per-block and per-state detail is traced at
// kLevelDetail.
constexpr uint32_t kLevelResult = TRACE_LEVEL_PROC2;
constexpr uint32_t kLevelDetail = TRACE_LEVEL_PROC4;

// Process-wide, not per manager: the exchange makes the "beginning processing" line appear once
// across all instances and threads.
std::atomic<bool> g_loggedBeginning{false};

// Counters saturate rather than wrap: a call analysed for months stays defined.
inline void Bump(int32_t& v) {
    if (v < std::numeric_limits<int32_t>::max()) ++v;
}

// Blocks as ms for the log lines.
inline int BlocksToMs(int32_t blocks) {
    // Fixed at 8 ms per block, the block length at 8000 Hz; widened to 64 bits and clamped so
    // large counts cannot overflow the int.
    return static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(blocks) * 8,
                                                std::numeric_limits<int32_t>::min(),
                                                std::numeric_limits<int32_t>::max()));
}

// Indexed by State value, so the entries must stay in the enum's order.
constexpr const char* kStateNames[] = {
    "AMD_IDLE",
    "AMD_ACTIVE_BLOCK_DET",
    "AMD_ACTIVE_GLITCH",
    "AMD_SPEECH_DET",
    "AMD_TONE_DET",
    "AMD_SILENCE_DEBOUNCE",
    "AMD_POST_SPEECH_SILENCE_GLITCH",
    "AMD_POST_SPEECH_SILENCE_DET",
    "AMD_TERM_TONE_IDLE",
    "AMD_TERM_TONE_ACTIVE",
    "AMD_TERM_TONE_ACTIVE_GLITCH",
    "AMD_TERM_TONE_SPEECH_DET",
    "AMD_TERM_TONE_TONE_DET",
};

}  // namespace

// A rate of 0 or below falls back to 8000; the rate is used only to turn configured times into
// block counts.
CAMDManager::CAMDManager(int32_t sampleRate)
    : m_sampleRate(sampleRate > 0 ? sampleRate : kDefaultSampleRate) {
    if (sampleRate <= 0)
        OVLTraceMessage("(AMDMgr)\tCAMDManager(): sample rate [%d] is not usable; using [%d].",
                        sampleRate, kDefaultSampleRate);
}

const char* CAMDManager::StateName(int32_t state) {
    if (state < 0 || state >= static_cast<int32_t>(std::size(kStateNames))) return "";
    return kStateNames[state];
}

// strtod skips leading whitespace and stops at the first unusable character, so "0.5x" gives 0.5;
// text that parses to infinity or NaN also gives 0.
double CAMDManager::ParseDeviation(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    if (end == begin || !std::isfinite(v)) return 0.0;
    return v;
}

// Integer division rounds toward zero: 2000 ms at 8000 Hz is 2000*8000/64000 = 250 blocks, and 7
// ms is 0 blocks. The 64-bit product cannot overflow before the clamp.
int32_t CAMDManager::MsToBlocks(int32_t ms, int32_t sampleRate) {
    if (sampleRate <= 0) sampleRate = kDefaultSampleRate;
    const int64_t blocks =
        static_cast<int64_t>(ms) * sampleRate / (static_cast<int64_t>(kBlockSamples) * 1000);
    return static_cast<int32_t>(std::clamp<int64_t>(blocks, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// The noise threshold starts at the maximum floor so ComputeNoiseFloor can only lower it; with
// multiplier 32 and a floor of 1000, the active threshold starts at 32000.
void CAMDManager::Configure(CCPAListener* listener, const CPAConfig& c) {
    m_listener = listener;
    m_port = c.portNumber;
    m_traceContext = c.traceContext;
    m_amdDetection = c.answeringMachineDetection;
    m_termToneDetection = c.terminatingToneDetection;
    m_multiplier =
        c.activityMultiplier > kMinMultiplier ? c.activityMultiplier : kDefaultMultiplier;
    m_minNoiseFloor = static_cast<float>(c.minNoiseFloor);
    m_maxNoiseFloor = static_cast<float>(c.maxNoiseFloor);
    m_noiseThreshold = m_maxNoiseFloor;
    m_activeThreshold = static_cast<float>(m_multiplier) * m_noiseThreshold;
    // Each configured time in ms becomes a whole number of blocks, so the state machine compares
    // counts, not times.
    m_analysisBlocks = MsToBlocks(c.analysisPeriod, m_sampleRate);
    m_minSilenceBlocks = MsToBlocks(c.minSilencePeriod, m_sampleRate);
    m_noisePeriodBlocks = MsToBlocks(c.noiseThresholdPeriod, m_sampleRate);
    m_minValidSpeechBlocks = MsToBlocks(c.minValidSpeech, m_sampleRate);
    m_minTermToneBlocks = MsToBlocks(c.minTermToneLength, m_sampleRate);
    m_maxZcDeviation = ParseDeviation(c.maxToneZeroCrossingDeviation);
    m_maxEnergyDeviation = ParseDeviation(c.maxToneEnergyDeviation);
}

// Example: with 40 samples held and 100 arriving, 24 complete the held block and it is analysed.
// One full block of the remaining 76 is analysed in place, and 12 are kept for the next call.
void CAMDManager::Feed(int32_t count, const int16_t* samples) {
    if (count <= 0 || samples == nullptr) return;
    if (m_partialCount > 0) {
        const int32_t take = std::min(count, kBlockSamples - m_partialCount);
        std::copy(samples, samples + take, m_partial + m_partialCount);
        m_partialCount += take;
        samples += take;
        count -= take;
        // Still not a whole block: keep the samples and wait for the next packet.
        if (m_partialCount < kBlockSamples) return;
        m_partialCount = 0;
        AMD_Algorithm(m_partial);
    }
    for (; count >= kBlockSamples; count -= kBlockSamples, samples += kBlockSamples)
        AMD_Algorithm(samples);
    std::copy(samples, samples + count, m_partial);
    m_partialCount = count;
}

void CAMDManager::AMD_Algorithm(const int16_t* block) {
    // Squares of full-scale samples reach 2^30: summed as floats, not ints.
    float sum = 0.0f;
    for (int32_t i = 0; i < kBlockSamples; ++i) {
        const float s = static_cast<float>(block[i]);
        sum += s * s;
    }
    // Energy is the mean square of the block's samples.
    const float energy = sum / static_cast<float>(kBlockSamples);
    // m_timeTick counts every block, leading silence included, and is the tick sent with each
    // report.
    Bump(m_timeTick);
    // Nothing else counts until the first block at or above the leading-silence level; after that
    // m_processed is nonzero and no block is skipped.
    if (m_processed == 0 && energy < kLeadingSilenceEnergy) return;
    Bump(m_processed);
    // The first m_noisePeriodBlocks processed blocks only train the noise floor; no state change
    // or report happens during them.
    if (m_processed <= m_noisePeriodBlocks) {
        ComputeNoiseFloor(energy);
        return;
    }
    if (!g_loggedBeginning.exchange(true))
        OVLTraceMessage(
            "(AMDMgr)\tAMD_Algorithm(): Port: [%03d], beginning processing - m_activeThreshold: "
            "[%f].",
            m_port, m_activeThreshold);
    int32_t zc = 0;
    // Counts sign changes between neighbouring samples (63 pairs per block); zero counts as
    // non-negative.
    for (int32_t i = 1; i < kBlockSamples; ++i) zc += (block[i] < 0) != (block[i - 1] < 0);
    // The analysis timer runs only after the first speech detection starts it. Once it passes the
    // analysis period while still in the greeting states, the caller is reported as a machine.
    if (m_speechTimer > 0) {
        Bump(m_speechTimer);
        if (m_speechTimer > m_analysisBlocks && m_state <= AMD_POST_SPEECH_SILENCE_DET) {
            Report(CPA_ANSWERING_MACHINE);
            // Switching to the terminating-tone states lifts the state above
            // AMD_POST_SPEECH_SILENCE_DET, so the check above no longer fires; the active count is
            // cleared for the tone's bursts.
            if (m_termToneDetection) {
                SetNewState(AMD_TERM_TONE_IDLE);
                m_activeCount = 0;
                m_termTonePhase = true;
            }
        }
    }
    ProcessCurrentState(energy, zc);
}

// Lowers the threshold to the quietest energy seen, never below the minimum floor. Example with
// floor 1000, minimum 100 and multiplier 32: a block of 400 gives a threshold of 400 and an active
// threshold of 12800; a later block of 50 gives 100 and 3200.
void CAMDManager::ComputeNoiseFloor(float energy) {
    static constexpr const char* kFormat =
        "(AMDMgr)\tComputeNoiseFloor(): Port: [%03d], m_noiseThreshold: [%f] (%s)";
    if (m_minNoiseFloor >= energy) {
        m_noiseThreshold = m_minNoiseFloor;
        TraceIfEnabled(TRACE_CLASS_TELEPHONY, kLevelDetail, m_traceContext, kFormat, m_port,
                       m_noiseThreshold, "MIN");
    } else if (m_noiseThreshold > energy) {
        m_noiseThreshold = energy;
        TraceIfEnabled(TRACE_CLASS_TELEPHONY, kLevelDetail, m_traceContext, kFormat, m_port,
                       m_noiseThreshold, "DYN");
    } else {
        // Louder blocks leave both thresholds as they are.
        return;
    }
    m_activeThreshold = static_cast<float>(m_multiplier) * m_noiseThreshold;
}

void CAMDManager::Store(float energy, int32_t zc) {
    // Counts first, then writes, so the first active block goes to entry 1 and entry 0 is never
    // written; past entry 3999, blocks are counted but not kept.
    Bump(m_activeCount);
    if (m_activeCount < kHistorySize) m_history[m_activeCount] = {energy, zc};
}

void CAMDManager::SetNewState(int32_t state) {
    m_state = state;
    // Only the first speech detection starts the analysis timer, set to the current active count,
    // so the period counts from the start of the burst rather than from the speech verdict.
    if (state == AMD_SPEECH_DET && !m_speechSeen) {
        m_speechSeen = true;
        m_speechTimer = m_activeCount;
    }
    // A negative port silences this trace.
    if (m_port >= 0)
        TraceIfEnabled(TRACE_CLASS_TELEPHONY, kLevelDetail, m_traceContext,
                       "(AMDMgr)\tSetNewState(): Port: [%03d], Changing state to: [%s] at "
                       "timetick: [%d], analysis timetick: [%d].",
                       m_port, StateName(state), m_timeTick, m_speechTimer);
}

void CAMDManager::Report(int32_t code) {
    // With no listener, the verdict is dropped.
    if (m_listener != nullptr) m_listener->HandleCPAMessage({code, m_timeTick});
}

void CAMDManager::ReportVoice(const char* where) {
    TraceIfEnabled(TRACE_CLASS_TELEPHONY, kLevelResult, m_traceContext,
                   "(AMDMgr)\t%s(): Port: [%03d], voice detection at analysis timetick: [%d].",
                   where, m_port, m_speechTimer);
    Report(CPA_VOICE);
}

bool CAMDManager::IsBlockTone() {
    // Takes the population standard deviation over entries 2 to last, where last is the active
    // count capped at 3999. Example: 5 active blocks give n = 4 over entries 2 to 5.
    const int32_t last = std::min(m_activeCount, kHistorySize - 1);
    const int32_t n = last - 1;  // entry 1 is left out
    if (n <= 0) return false;
    double sz = 0, sz2 = 0, se = 0, se2 = 0;
    for (int32_t i = 2; i <= last; ++i) {
        const double z = m_history[i].zeroCrossings;
        const double e = m_history[i].energy;
        sz += z;
        sz2 += z * z;
        se += e;
        se2 += e * e;
    }
    // The variance is (n·Σx² − (Σx)²) / n², taken from sums built in one pass.
    const double nn = static_cast<double>(n) * n;
    // Rounding can leave a tiny negative variance: it is 0.
    const double zcDev = std::sqrt(std::max(0.0, (n * sz2 - sz * sz) / nn));
    TraceIfEnabled(TRACE_CLASS_TELEPHONY, kLevelDetail, m_traceContext,
                   "(AMDMgr)\tIsBlockTone(): Port: [%03d], ZCRstdev: [%f].", m_port, zcDev);
    const double energyDev = std::sqrt(std::max(0.0, (n * se2 - se * se) / nn));
    const double mean = se / n;
    // All-silent entries have no spread either.
    const double normalized = mean > 0.0 ? energyDev / mean : 0.0;
    TraceIfEnabled(TRACE_CLASS_TELEPHONY, kLevelDetail, m_traceContext,
                   "(AMDMgr)\tIsBlockTone(): Port: [%03d], Normalized Energystdev: [%f].", m_port,
                   normalized);
    // The zero-crossing spread may equal its limit; the relative energy spread must stay below its
    // own.
    return zcDev <= m_maxZcDeviation && normalized < m_maxEnergyDeviation;
}

void CAMDManager::ProcessCurrentState(float energy, int32_t zc) {
    // Compared against the active threshold learnt during the noise period; each case handles one
    // block and returns.
    const bool above = energy > m_activeThreshold;
    switch (m_state) {
        case AMD_IDLE:
            if (!above) return;
            TraceIfEnabled(TRACE_CLASS_TELEPHONY, kLevelDetail, m_traceContext,
                           "(AMDMgr)\tProcessStateIdle(): Port: [%03d], STEnergy: [%f], "
                           "m_activeThreshold: [%f].",
                           m_port, energy, m_activeThreshold);
            // Reported once per detector, at its first loud block after the noise period.
            if (m_firstActivity) {
                m_firstActivity = false;
                Report(CPA_START_DETECTION);
            }
            SetNewState(AMD_ACTIVE_BLOCK_DET);
            Store(energy, zc);
            return;
        case AMD_ACTIVE_BLOCK_DET:
            // A quiet block inside a burst is still stored, so a one-block dip does not break the
            // history.
            if (!above) {
                SetNewState(AMD_ACTIVE_GLITCH);
                Store(energy, zc);
                return;
            }
            Store(energy, zc);
            // Classification waits until the burst holds the minimum valid speech length in
            // blocks.
            if (m_activeCount < m_minValidSpeechBlocks) return;
            if (IsBlockTone()) {
                SetNewState(AMD_TONE_DET);
                m_toneCount = m_activeCount;
            } else {
                SetNewState(AMD_SPEECH_DET);
                m_speechBlocks = m_activeCount;
                // With answering-machine detection off, any speech is reported as a live voice at
                // once.
                if (!m_amdDetection) ReportVoice("ProcessStateActiveBlock");
            }
            return;
        case AMD_ACTIVE_GLITCH:
            if (above) {
                SetNewState(AMD_ACTIVE_BLOCK_DET);
                Store(energy, zc);
            } else {
                // Two quiet blocks in a row end the burst, and its history is dropped.
                SetNewState(AMD_IDLE);
                m_activeCount = 0;
            }
            return;
        case AMD_SPEECH_DET:
            // The speech length keeps growing through short pauses in the debounce state as well.
            Bump(m_speechBlocks);
            if (!above) {
                SetNewState(AMD_SILENCE_DEBOUNCE);
                Bump(m_debounce);
            }
            return;
        case AMD_TONE_DET:
            if (above) {
                Bump(m_toneCount);
            } else {
                // A tone never becomes speech: when it stops, the burst is forgotten and detection
                // starts over from idle.
                SetNewState(AMD_IDLE);
                m_toneCount = 0;
                m_activeCount = 0;
            }
            return;
        case AMD_SILENCE_DEBOUNCE:
            Bump(m_speechBlocks);
            if (above) {
                SetNewState(AMD_SPEECH_DET);
                m_debounce = 0;
                return;
            }
            Bump(m_debounce);
            // 14 quiet blocks (112 ms at 8 ms each) end a burst; the silence count starts at 14 so
            // those blocks count toward the minimum silence.
            if (m_debounce >= kSilenceDebounceBlocks) {
                SetNewState(AMD_POST_SPEECH_SILENCE_DET);
                m_silenceCount = kSilenceDebounceBlocks;
                m_debounce = 0;
                m_speechBlocks = 0;
            }
            return;
        // Entered after a loud block in post-speech silence, with m_glitchCount already 1; three
        // more loud blocks reach kGlitchBlocks and resume burst analysis on the new history.
        case AMD_POST_SPEECH_SILENCE_GLITCH:
            if (above) {
                Bump(m_glitchCount);
                Store(energy, zc);
                if (m_glitchCount >= kGlitchBlocks) SetNewState(AMD_ACTIVE_BLOCK_DET);
                return;
            }
            // A single quiet block returns to silence, and the silence count goes on from where it
            // was, not from zero.
            SetNewState(AMD_POST_SPEECH_SILENCE_DET);
            Bump(m_silenceCount);
            // Enough silence after speech is reported as voice, from either silence state.
            if (m_silenceCount >= m_minSilenceBlocks)
                ReportVoice("ProcessStatePostSpeechSilenceGlitch");
            return;
        case AMD_POST_SPEECH_SILENCE_DET:
            // The loud block still counts toward the silence here; afterwards the history restarts
            // at entry 1 with this block.
            if (above) SetNewState(AMD_POST_SPEECH_SILENCE_GLITCH);
            Bump(m_silenceCount);
            if (m_silenceCount >= m_minSilenceBlocks) ReportVoice("ProcessStatePostSpeechSilence");
            if (above) {
                // Resetting to 1 discards the earlier burst's entries, so IsBlockTone later judges
                // only the new activity.
                m_activeCount = 1;
                m_glitchCount = 1;
                m_history[1] = {energy, zc};
            }
            return;
        // The terminating-tone phase reuses the burst logic: a steady burst of at least
        // m_minTermToneBlocks is reported as the tone, and any other burst is treated as speech
        // and waited out.
        case AMD_TERM_TONE_IDLE:
            if (!above) return;
            SetNewState(AMD_TERM_TONE_ACTIVE);
            Store(energy, zc);
            return;
        case AMD_TERM_TONE_ACTIVE:
            if (!above) {
                SetNewState(AMD_TERM_TONE_ACTIVE_GLITCH);
                Store(energy, zc);
                return;
            }
            Store(energy, zc);
            if (m_activeCount < m_minTermToneBlocks) return;
            if (IsBlockTone()) {
                TraceIfEnabled(TRACE_CLASS_TELEPHONY, kLevelResult, m_traceContext,
                               "(AMDMgr)\tProcessStateTermToneActive(): Customer TerminateTone "
                               "Block Length is: [%dms]",
                               BlocksToMs(m_activeCount));
                TraceIfEnabled(TRACE_CLASS_TELEPHONY, kLevelResult, m_traceContext,
                               "(AMDMgr)\tProcessStateTermToneActive(): CPATerminateTone "
                               "calculated from registry is: [%dms]",
                               BlocksToMs(m_minTermToneBlocks));
                Report(CPA_TERMINATING_TONE_DETECT);
            } else {
                SetNewState(AMD_TERM_TONE_SPEECH_DET);
                m_speechBlocks = m_activeCount;
            }
            return;
        case AMD_TERM_TONE_ACTIVE_GLITCH:
            if (above) {
                SetNewState(AMD_TERM_TONE_ACTIVE);
                Store(energy, zc);
            } else {
                SetNewState(AMD_TERM_TONE_IDLE);
                m_activeCount = 0;
            }
            return;
        // Waits for the speech to stop, then clears the history and looks for the tone again.
        case AMD_TERM_TONE_SPEECH_DET:
            if (above) {
                Bump(m_speechBlocks);
            } else {
                SetNewState(AMD_TERM_TONE_IDLE);
                m_activeCount = 0;
                m_speechBlocks = 0;
            }
            return;
        // Any state without a case, including values outside the enum, only logs and leaves the
        // state as it is.
        default:
            OVLTraceMessage(
                "(AMDMgr)\tProcessCurrentState(): Error - Invalid state detected in state "
                "machine!");
            return;
    }
}
