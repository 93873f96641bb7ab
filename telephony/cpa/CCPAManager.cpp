/*
 * Runs one call's analysis. Initialize configures the detectors and recorder, sets up the jitter
 * buffer and RTP source and opens the wave file, and EnableProcessing starts the clock and
 * receiving. Played packets reach ReceivePacket, which decodes G.711 through a lookup table,
 * records them and feeds the detectors. Their verdicts come back through HandleCPAMessage, which
 * ends processing on most results and forwards them to the owner, while TimerTick supplies
 * time-out verdicts. One critical section guards the shared state; Initialize and Shutdown release
 * it around calls into the jitter buffer and source.
 */
#include "telephony/cpa/CCPAManager.h"

#include <algorithm>
#include <mutex>

#include "logging/OVL.h"
#include "platform/Clock.h"
#include "telephony/cpa/CRTPPacketMgr.h"
#include "telephony/cpa/G711.h"

namespace {
// Mode 2 runs without a jitter buffer; mode 3 records the audio but does not feed the detectors.
constexpr int32_t kModeTerminate = 2;
constexpr int32_t kModeRecordOnly = 3;
// Above this analysis time a start of activity does not restart the clock.
constexpr int32_t kStartDetectionLimitMs = 8000;
}  // namespace

// m_jitterBuffer and m_source are built from m_pool, which is declared before them, so the chosen
// pool is already set when they are constructed.
CCPAManager::CCPAManager(CCPAListener* owner, CPAAnalysisParts parts, CRTPPortAllocator* allocator,
                         CRTPPacketMgr* pool)
    : m_owner(owner),
      m_parts(std::move(parts)),
      m_pool(pool != nullptr ? pool : CRTPPacketMgr::Instance()),
      m_jitterBuffer(m_pool),
      m_source(allocator, m_pool) {
    if (owner == nullptr)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "pCCPAListener != NULL",
                       "CPA", 31);
}

// Shutdown returns early after its first run, so this call does nothing after an explicit one.
CCPAManager::~CCPAManager() {
    Shutdown();
}

// A null owner leaves the current listener in place.
void CCPAManager::AdoptOwner(std::unique_ptr<CCPAListener> owner) {
    CCritSecLock l(m_cs);
    m_ownedOwner = std::move(owner);
    if (m_ownedOwner) m_owner = m_ownedOwner.get();
}

void CCPAManager::SetMode(int32_t mode) {
    CCritSecLock l(m_cs);
    m_mode = mode;
}

int32_t CCPAManager::GetMode() const {
    CCritSecLock l(m_cs);
    return m_mode;
}

void CCPAManager::SetLocalAddress(const std::string& address) {
    CCritSecLock l(m_cs);
    m_localAddress = address;
}

bool CCPAManager::Initialize(const CPAConfig& config) {
    std::unique_lock<CriticalSection> l(m_cs);
    static constexpr const char* kWhere = "(CPA)\tInitialize()";
    m_config = config;
    // Terminating-tone detection without answering-machine detection is switched off here, so
    // later code sees it only when both are on.
    if (m_config.terminatingToneDetection && !m_config.answeringMachineDetection) {
        OVLTraceMessage(
            "%s: Port: [%03d] configuration error. Terminating tone only available with "
            "answering machine detection. Disabling AMD.",
            kWhere, m_config.portNumber);
        m_config.terminatingToneDetection = false;
    }
    OVLTraceMessage(
        "%s: Port: [%03d], AMD Detect: [%d], FAX Detect: [%d] Term Tone Detect: [%d] "
        "Record Wavefile: [%d].",
        kWhere, m_config.portNumber, m_config.answeringMachineDetection, m_config.faxDetection,
        m_config.terminatingToneDetection, m_config.recordWaveFile);
    OVLTraceMessage(
        "%s: Parameters: AP: [%d], MinSP: [%d], MinVSpeech: [%d], MaxTA: [%d], MaxTone: [%d].",
        kWhere, m_config.analysisPeriod, m_config.minSilencePeriod, m_config.minValidSpeech,
        m_config.maxAnalysisTime, m_config.maxTermToneAnalysisTime);
    // The name is made and logged here; the file is opened only after the source is up.
    if (m_config.recordWaveFile && m_parts.recorder) {
        const std::string name = m_parts.recorder->MakeName(m_config);
        OVLTraceMessage("%s: Wavefile name: %s", kWhere, name.c_str());
    }
    // The manager registers itself as the detectors' listener, so their verdicts pass through
    // HandleCPAMessage before reaching the owner.
    if (m_parts.answerDetector) m_parts.answerDetector->Configure(this, m_config);
    if (m_parts.faxDetector) m_parts.faxDetector->SetListener(this);
    m_pool->Initialize();
    // Copies are taken under the lock so the setup below works on consistent values while the lock
    // is released.
    const int32_t mode = m_mode;
    const CPAConfig copy = m_config;
    const std::string address = m_localAddress;
    // The play-out thread takes the jitter buffer's lock and then ours:
    // the jitter buffer and the source are set up without ours.
    l.unlock();
    bool initialised = false;
    // In terminate mode, no jitter buffer is set up and the source is given none.
    if (mode != kModeTerminate) {
        m_jitterBuffer.Initialize(this);
        if (copy.jitterBufferDepth != CRTPJitterBuffer::kDefaultDepthMs) {
            OVLTraceMessage("%s: Port: [%03d]: Overriding default jitter buffer depth to: [%d].",
                            kWhere, copy.portNumber, copy.jitterBufferDepth);
            m_jitterBuffer.SetJitterBufferDepth(copy.jitterBufferDepth);
        }
    }
    m_source.SetMode(mode);
    m_source.SetLocalAddress(address);
    if (m_source.InitializeSource(mode != kModeTerminate ? &m_jitterBuffer : nullptr)) {
        initialised = true;
        m_source.StartSourceThread();
    }
    l.lock();
    m_sourceInitialised = initialised;
    if (initialised && m_config.recordWaveFile && m_parts.recorder)
        m_waveOpen = m_parts.recorder->Open();
    return m_sourceInitialised;
}

int32_t CCPAManager::GetRTPPort() const {
    CCritSecLock l(m_cs);
    return m_source.GetPort();
}

void CCPAManager::EnableProcessing() {
    CCritSecLock l(m_cs);
    if (!m_sourceInitialised) {
        OVLTraceMessage(
            "(CPA)\tEnableProcessing(): Port: [%03d]: Can't enable audio processing since "
            "RTP audio source initialization failed.",
            m_config.portNumber);
        return;
    }
    OVLTraceMessage("(CPA)\tEnableProcessing(): Port: [%03d]: Audio processing enabled.",
                    m_config.portNumber);
    m_source.SetReceiveEnabled(true);
    m_processing = true;
    // The time-outs in TimerTick count from here.
    m_startTick = GetTickCount();
}

void CCPAManager::DisableProcessingLocked() {
    m_processing = false;
    OVLTraceMessage("(CPA)\tDisableProcessing(): Port: [%03d]: Audio processing disabled.",
                    m_config.portNumber);
}

void CCPAManager::DisableProcessing() {
    CCritSecLock l(m_cs);
    DisableProcessingLocked();
}

bool CCPAManager::IsProcessingEnabled() const {
    CCritSecLock l(m_cs);
    return m_processing;
}

int64_t CCPAManager::GetWaveBytesWritten() const {
    CCritSecLock l(m_cs);
    return m_parts.recorder ? m_parts.recorder->BytesWritten() : 0;
}

void CCPAManager::CloseWaveFile() {
    // Clearing m_waveOpen makes repeat calls do nothing.
    if (m_waveOpen && m_parts.recorder) m_parts.recorder->Close();
    m_waveOpen = false;
}

// Detectors report from inside Feed, so this normally runs while ReceivePacket already holds m_cs.
void CCPAManager::HandleCPAMessage(const CPAResult& result) {
    CCritSecLock l(m_cs);
    if (!m_processing) return;
    switch (result.code) {
        case CPA_ANSWERING_MACHINE:
            // With terminating-tone detection on, the machine verdict is forwarded but processing
            // goes on, and the clock restarts for the tone time-out.
            if (m_config.terminatingToneDetection) {
                // The detector goes on, looking for the tone.
                m_waitingForTermTone = true;
                m_startTick = GetTickCount();
            } else {
                DisableProcessingLocked();
                CloseWaveFile();
            }
            break;
        case CPA_VOICE:
        case CPA_LOW_VOICE:
        case CPA_FAX_DETECT:
        case CPA_TERMINATING_TONE_DETECT:
            DisableProcessingLocked();
            if (m_config.recordWaveFile) CloseWaveFile();
            break;
        case CPA_START_DETECTION:
            // Activity restarts the analysis clock, so the maximum analysis time counts from the
            // first sound. This happens only before a machine verdict and only for limits of 8000
            // ms or less, and this code is never forwarded.
            if (m_waitingForTermTone || m_config.maxAnalysisTime > kStartDetectionLimitMs) return;
            m_startTick = GetTickCount();
            // The log shows the tick as ms at 8 ms per block, for example tick 50 as 400.
            OVLTraceMessage(
                "(CPA)\tHandleCPAMessage(): %s: Port: [%03d]: Start detection at timetick: [%d] "
                "(%d).",
                CPAResultName(result.code), m_config.portNumber, result.timeTick,
                result.timeTick * 8);
            return;
        default:
            OVLFailMessage("(CPA)\tHandleCPAMessage(): Error: CPA reports no detection!");
    }
    OVLTraceMessage("(CPA)\tHandleCPAMessage(): %s: Port: [%03d]: Detection at timetick: [%d].",
                    CPAResultName(result.code), m_config.portNumber, result.timeTick);
    m_owner->HandleCPAMessage(result);
}

void CCPAManager::TimerTick() {
    CCritSecLock l(m_cs);
    if (!m_processing) return;
    // The tick count wraps at 2^32; unsigned subtraction spans the wrap.
    const uint32_t elapsed = GetTickCount() - m_startTick;
    if (m_waitingForTermTone) {
        // Negative limits count as 0, so the first tick times out.
        if (elapsed < static_cast<uint32_t>(std::max(m_config.maxTermToneAnalysisTime, 0))) return;
        DisableProcessingLocked();
        OVLTraceMessage(
            "(CPA)\tTimerTick(): Port: [%03d], terminating tone not found - completing analysis.",
            m_config.portNumber);
        // Time-out verdicts go straight to the owner with tick 0, not through HandleCPAMessage; a
        // missing tone still completes as a terminating-tone result.
        m_owner->HandleCPAMessage({CPA_TERMINATING_TONE_DETECT, 0});
    } else {
        if (elapsed < static_cast<uint32_t>(std::max(m_config.maxAnalysisTime, 0))) return;
        DisableProcessingLocked();
        OVLTraceMessage(
            "(CPA)\tTimerTick(): Port:[ %03d], CPA analysis complete with no result - assuming "
            "voice.",
            m_config.portNumber);
        m_owner->HandleCPAMessage({CPA_LOW_VOICE, 0});
    }
    if (m_config.recordWaveFile) CloseWaveFile();
}

void CCPAManager::ReceivePacket(const CRTPPacket& packet) {
    CCritSecLock l(m_cs);
    if (!m_processing) return;
    const int16_t* table;
    // Only µ-law and A-law payloads are handled; each payload byte indexes the table to give one
    // 16-bit sample.
    if (packet.PayloadType() == RTP_PAYLOAD_PCMU) {
        table = g711::kMuLaw.data();
    } else if (packet.PayloadType() == RTP_PAYLOAD_PCMA) {
        table = g711::kALaw.data();
    } else {
        OVLTraceMessage(
            "(CPA)\tReceivePacket((): Port: [%03d]: Unhandled audio type: payload type: [%d].",
            m_config.portNumber, packet.PayloadType());
        return;
    }
    // One byte per sample; payloads longer than 1024 bytes are cut to the buffer size.
    const size_t count = std::min(packet.PayloadLength(), sizeof m_samples / sizeof m_samples[0]);
    const uint8_t* payload = packet.Payload();
    for (size_t i = 0; i < count; ++i) m_samples[i] = table[payload[i]];
    const int32_t n = static_cast<int32_t>(count);
    if (m_config.recordWaveFile && m_waveOpen) m_parts.recorder->Append(n, m_samples);
    // Record-only mode stops after the recording.
    if (m_mode == kModeRecordOnly) return;
    if (m_parts.answerDetector) m_parts.answerDetector->Feed(n, m_samples);
    if (m_config.faxDetection && m_parts.faxDetector) m_parts.faxDetector->Feed(n, m_samples);
}

void CCPAManager::Shutdown() {
    {
        CCritSecLock l(m_cs);
        // Runs once; the destructor's later call returns here.
        if (m_shutDown) return;
        m_shutDown = true;
        m_processing = false;
        if (m_config.recordWaveFile) {
            // Clearing recordWaveFile keeps later TimerTick and verdict paths from closing the
            // file again.
            m_config.recordWaveFile = false;
            CloseWaveFile();
        }
    }
    // Outside the lock: the play-out thread takes it while we wait for it.
    m_source.StopSource();
    // The source, which was given the jitter buffer, is stopped before the buffer is shut down.
    m_jitterBuffer.Shutdown();
}
