/*
 * Maps one dialer port onto SIP calls: the dial, transfer and hang-up requests become work posted
 * to the user agent's thread, and the dialog callbacks (onOffHook, onOffered, onConnected,
 * onFailure, onIdle, onReferActive) move the line state. The line state, timestamps, flags, dialog
 * set, client session, call settings and analysis manager sit under one lock, m_cs, because the
 * requesting thread, the user agent and the timer tick all reach them. Outcomes reach the dialer
 * as TEL_EVENT_CONNECTION results on the port's channel. HandleTimerTick turns overdue states into
 * results. Media offers are answered locally, optionally with a call-progress-analysis manager
 * that records or terminates the stream. The free functions parse multipart bodies, validate
 * numbers and build the INVITE body.
 */
#include "telephony/sip/CSipPort.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "platform/Clock.h"
#include "telephony/sip/CSipUAReader.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/DialerAppDialogSet.h"
#include "telephony/sip/SdpEdit.h"
#include "telephony/sip/SipCoreServices.h"
#include "telephony/sip/SipInviteSession.h"

namespace {

// Built from the same X-macro list as the state symbols, so a state's value indexes its name
// directly.
constexpr const char* kLineStateNames[] = {
#define X(sym, value, name) name,
#include "telephony/sip/SipLineStates.def"
#undef X
};

}  // namespace

const char* SipLineStateName(int32_t state) {
    // The size check keeps any out-of-range value, such as -1 or one past the last state, from
    // reading outside the table.
    if (state < 0 ||
        state >= static_cast<int32_t>(sizeof kLineStateNames / sizeof *kLineStateNames))
        return "State not found";
    return kLineStateNames[state];
}

// The channel takes the core port's id; without a core port it and GetPortId fall back to 0.
CSipPort::CSipPort(CSipUATelephonyServer* server, CSipUAReader* reader, ISipCorePort* corePort)
    : m_channel(corePort ? corePort->GetPortId() : 0, 0, 0),
      m_pCorePort(corePort),
      m_pReader(reader),
      m_pServer(server) {}

// Without this, a dialog set still alive after the port is gone would call back into freed memory.
CSipPort::~CSipPort() {
    // A call still running keeps its dialog set; detach it so its last
    // events find no port.
    if (m_pDialogSet) m_pDialogSet->SetPort(nullptr);
}

int32_t CSipPort::GetPortId() const {
    return m_pCorePort ? m_pCorePort->GetPortId() : 0;
}

const char* CSipPort::GetStationName() const {
    return m_pCorePort ? m_pCorePort->GetStationName() : "";
}

// Read without the lock; it is only a trace context, so a slightly stale value does no harm.
int32_t CSipPort::GetTracePort() const {
    return m_nTracePort.load(std::memory_order_relaxed);
}

int32_t CSipPort::GetLineState() const {
    CCritSecLock lock(m_cs);
    return m_nLineState;
}

const char* CSipPort::GetLineStateName() const {
    return SipLineStateName(GetLineState());
}

// Callers hold m_cs. Changing state clears the record of the last timer result, so each state can
// post its own time-out once.
void CSipPort::SetLineStateLocked(int32_t state) {
    if (state != m_nLineState) m_nTimerResultPosted = 0;
    m_nLineState = state;
}

void CSipPort::SetLineState(int32_t state) {
    CCritSecLock lock(m_cs);
    // Going idle from REFER_ACTIVE is how a transfer ends, so the core port is told the transfer
    // completed.
    if (state == SIP_LINESTATE_IDLE && m_nLineState == SIP_LINESTATE_REFER_ACTIVE && m_pCorePort)
        m_pCorePort->SetTransferCompleted(1);
    SetLineStateLocked(state);
}

void CSipPort::SetCallStage(int32_t stage) {
    CCritSecLock lock(m_cs);
    m_nCallStage = stage;
}

int32_t CSipPort::GetCallStage() const {
    CCritSecLock lock(m_cs);
    return m_nCallStage;
}

void CSipPort::SetFlag(uint32_t bit, bool on) {
    CCritSecLock lock(m_cs);
    if (on)
        m_uFlags |= bit;
    else
        m_uFlags &= ~bit;
}

uint32_t CSipPort::GetFlags() const {
    CCritSecLock lock(m_cs);
    return m_uFlags;
}

void CSipPort::SetDialRequest(const char* phone, int32_t tracePort, int32_t timeoutSec) {
    CCritSecLock lock(m_cs);
    std::snprintf(m_szPhone, sizeof m_szPhone, "%s", phone ? phone : "");
    m_nRequestTracePort = tracePort;
    m_nRequestTimeout = timeoutSec;
}

void CSipPort::SetAnswerDetect(bool on) {
    CCritSecLock lock(m_cs);
    m_bAnswerDetect = on;
}

void CSipPort::SetDialTimeout(int32_t seconds) {
    CCritSecLock lock(m_cs);
    m_nDialTimeout = seconds;
}

void CSipPort::SetTracePort(int32_t tracePort) {
    CCritSecLock lock(m_cs);
    m_nTracePort = tracePort;
}

// Clears m_nTimerResultPosted explicitly as well, because SetLineStateLocked only does so on a
// change and a port may already be in DIALING_NUMBER. The dial start time starts the no-dial-tone
// clock.
void CSipPort::MarkDialing() {
    CCritSecLock lock(m_cs);
    m_tDialStart = m_pServer->Now();
    SetLineStateLocked(SIP_LINESTATE_DIALING_NUMBER);
    m_nTimerResultPosted = 0;
    m_nCallStage = 0;
}

DialerAppDialogSet* CSipPort::GetAppDialogSet() const {
    CCritSecLock lock(m_cs);
    return m_pDialogSet;
}

void CSipPort::SetAppDialogSet(DialerAppDialogSet* dialogSet) {
    CCritSecLock lock(m_cs);
    m_pDialogSet = dialogSet;
}

// Clears only what still points at the given objects, so a late notice from an earlier call's
// dialog set cannot wipe the current call's.
void CSipPort::ForgetAppDialogSet(DialerAppDialogSet* dialogSet, SipInviteSession* session) {
    CCritSecLock lock(m_cs);
    if (m_pDialogSet == dialogSet) m_pDialogSet = nullptr;
    if (session && m_pClient == session) m_pClient = nullptr;
}

SipInviteSession* CSipPort::GetClientSession() const {
    CCritSecLock lock(m_cs);
    return m_pClient;
}

bool CSipPort::IsSdpAnswered() const {
    CCritSecLock lock(m_cs);
    return m_bSdpAnswered;
}

void CSipPort::ClearSdpAnswered() {
    CCritSecLock lock(m_cs);
    m_bSdpAnswered = false;
}

// Every outcome goes out as an event carrying the port's channel and a state value.
void CSipPort::PostEvent(int32_t eventCode, int32_t result) {
    CTelephonyEvent ev = CTelephonyEvent::CTelephonyEventWithState(&m_channel, eventCode, result);
    m_pServer->PostTelephonyEvent(ev);
}

void CSipPort::PostResult(int32_t result) {
    PostEvent(TEL_EVENT_CONNECTION, result);
}

// Decides under the lock and posts after releasing it. Example: dial tone delay 5, dial started at
// 100 (units of Now()); at 105 CPR_NODIALTONE is posted, and later ticks skip it because
// m_nTimerResultPosted already holds that result.
void CSipPort::HandleTimerTick() {
    int32_t post = 0;
    {
        CCritSecLock lock(m_cs);
        const int64_t now = m_pServer->Now();
        const int32_t id = GetPortId();
        // The no-dial-tone and no-answer checks use >=, the no-analysis check uses >: with a
        // time-out of 10 from 100, this fires at 110, the analysis check at 111.
        if (m_nLineState == SIP_LINESTATE_DIALING_NUMBER &&
            now - m_tDialStart >= static_cast<int64_t>(m_pServer->GetDialToneDelay())) {
            if (m_nTimerResultPosted != CPR_NODIALTONE) {
                TraceIfEnabled(
                    TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2, m_nTracePort,
                    "(SipPort)\tHandleTimerTick(): No Dial TIMEOUT: TimeToWaitForDialTone: "
                    "[%d], SIP port: [%03d].",
                    m_pServer->GetDialToneDelay(), id);
                post = CPR_NODIALTONE;
            }
        } else if (m_nLineState == SIP_LINESTATE_RING_IN &&
                   now - m_tRingStart >= static_cast<int64_t>(m_nDialTimeout)) {
            if (m_nTimerResultPosted != CPR_NOANSWER) {
                TraceIfEnabled(
                    TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2, m_nTracePort,
                    "(SipPort)\tHandleTimerTick(): No Answer TIMEOUT: DialTimeout: [%d], "
                    "SIP port: [%03d].",
                    m_nDialTimeout, id);
                post = CPR_NOANSWER;
            }
        } else if ((m_nLineState == SIP_LINESTATE_CPA_START ||
                    (m_nLineState == SIP_LINESTATE_CONNECTED &&
                     (m_uFlags & SIP_PORT_FLAG_GW_CPA_PENDING) == 0)) &&
                   now - m_tAnalysisWaitStart >
                       static_cast<int64_t>(m_pServer->GetNoCPADetectionTimeout())) {
            if (m_nTimerResultPosted != CPR_ERROR) {
                TraceIfEnabled(TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2, m_nTracePort,
                               "(SipPort)\tHandleTimerTick(): No CPA detection TIMEOUT: "
                               "noCPADetection: [%d], SIP port: [%03d].",
                               m_pServer->GetNoCPADetectionTimeout(), id);
                post = CPR_ERROR;
            }
        }
        // Remembered so the next tick in the same state does not post the same result again.
        if (post != 0) m_nTimerResultPosted = post;
    }
    // The failure code goes to the customer record before the result so the record holds it when
    // the result is processed.
    if (post == CPR_ERROR) SetSIPFailureCode(SIP_FAILURE_NO_CPA_RESULT);
    if (post != 0) PostResult(post);
}

// Only traces recognised analysis results; any other value returns without a trace. The block
// count is not used.
void CSipPort::HandleCPAMessage(int32_t result, int32_t /*blockCount*/) {
    const char* what = nullptr;
    switch (result) {
        case CPA_ANSWERING_MACHINE:
            what = "CPA_ANSWERING_MACHINE";
            break;
        case CPA_VOICE:
            what = "CPA_VOICE";
            break;
        case CPA_LOW_VOICE:
            what = "CPA_LOW_VOICE";
            break;
        case CPA_FAX_DETECT:
            what = "CPA_FAX_DETECT";
            break;
        case CPA_TERMINATING_TONE_DETECT:
            what = "CPA_TERMINATING_TONE_DETECT";
            break;
        case CPA_NO_DETECTION:
            what = "CPA_NO_DETECTION";
            break;
        default:
            return;
    }
    TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, GetTracePort(),
                   "(SipPort)\tHandleCPAMessage(): SIP port: [%03d], station: [%s], %s.",
                   GetPortId(), GetStationName(), what);
}

// Records the session that went off hook. An unexpected prior state is only traced; the move to
// OFF_HOOK happens anyway.
void CSipPort::onOffHook(SipInviteSession* session) {
    CCritSecLock lock(m_cs);
    m_pClient = session;
    if (m_nLineState != SIP_LINESTATE_DIALING_NUMBER)
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, m_nTracePort,
                       "(SipPort)\tonOffHook(): INFO: Invalid state transition: SIP port: [%03d], "
                       "station: [%s], state: [%s].",
                       GetPortId(), GetStationName(), SipLineStateName(m_nLineState));
    SetLineStateLocked(SIP_LINESTATE_OFF_HOOK);
    m_nCallStage = 1;
}

// The lock is dropped before processing the SDP because ProcessSDPonOffered and setSDP take m_cs
// themselves and call out to the server and analysis manager.
void CSipPort::onOffered(SipInviteSession* session, const SipMsg& response) {
    {
        CCritSecLock lock(m_cs);
        m_pClient = session;
    }
    if (!IsSdpAnswered()) ProcessSDPonOffered(response);
    CCritSecLock lock(m_cs);
    // A repeated provisional response is ignored so m_tRingStart keeps the first ring time and the
    // no-answer clock is not restarted.
    if (m_nLineState == SIP_LINESTATE_RING_IN) {
        TraceIfEnabled(
            TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, m_nTracePort,
            "(SipPort)\tonOffered(): INFO: Duplicated provisional SIP %d message: SIP port: "
            "[%03d], station: [%s], state: [%s].",
            response.status, GetPortId(), GetStationName(), SipLineStateName(m_nLineState));
        return;
    }
    if (m_nLineState != SIP_LINESTATE_OFF_HOOK)
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, m_nTracePort,
                       "(SipPort)\tonOffered(): INFO: invalid state transition: SIP port: [%03d], "
                       "station: [%s], state: [%s].",
                       GetPortId(), GetStationName(), SipLineStateName(m_nLineState));
    m_tRingStart = m_pServer->Now();
    SetLineStateLocked(SIP_LINESTATE_RING_IN);
    m_nCallStage = 2;
}

// A 200 can arrive straight after off-hook with the SDP in it; only then is the offer answered
// here. That answer moves OFF_HOOK to RING_IN, so the check below then finds RING_IN and connects.
// A 200 without SDP in OFF_HOOK leaves the state alone and ends in the bad-200 branch.
void CSipPort::onConnected(SipInviteSession* session, const SipMsg& response) {
    bool answer;
    {
        CCritSecLock lock(m_cs);
        m_pClient = session;
        answer = !m_bSdpAnswered && m_nLineState == SIP_LINESTATE_OFF_HOOK;
    }
    if (answer) ProcessSDPonOffered(response);
    int32_t post = 0;
    bool bad = false;
    {
        CCritSecLock lock(m_cs);
        m_tAnalysisWaitStart = m_pServer->Now();
        if (m_nLineState == SIP_LINESTATE_RING_IN) {
            SetLineStateLocked(SIP_LINESTATE_CONNECTED);
            m_nCallStage = 3;
            // With the gateway's analysis pending, or answer detection off, the call is reported
            // as voice at once; otherwise the local analysis manager, if there is one, is told to
            // start.
            if ((m_uFlags & SIP_PORT_FLAG_GW_CPA_PENDING) != 0 || !m_bAnswerDetect)
                post = CPR_VOICE;
            else if (m_pCPA)
                m_pCPA->EnableProcessing();
        } else {
            TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, m_nTracePort,
                           "(SipPort)\tonConnected(): INFO: Invalid state transition: SIP port: "
                           "[%03d], station: [%s], state: [%s].",
                           GetPortId(), GetStationName(), SipLineStateName(m_nLineState));
            bad = true;
            // A 200 in any state but RING_IN is treated as a failed call.
            post = CPR_ERROR;
        }
    }
    if (bad) SetSIPFailureCode(SIP_FAILURE_BAD_200);
    if (post != 0) PostResult(post);
}

// The response is not examined; the port returns to idle and forgets the dialog set and session,
// so later requests find no call.
void CSipPort::onFailure(const SipMsg& /*response*/) {
    CCritSecLock lock(m_cs);
    m_nCallStage = 0;
    SetLineStateLocked(SIP_LINESTATE_IDLE);
    m_pDialogSet = nullptr;
    m_pClient = nullptr;
}

// Unlike onFailure, also shuts down the analysis manager, outside the lock.
void CSipPort::onIdle() {
    {
        CCritSecLock lock(m_cs);
        m_pDialogSet = nullptr;
        m_pClient = nullptr;
        SetLineStateLocked(SIP_LINESTATE_IDLE);
    }
    ReleaseCPAManager();
}

// The state stays REFER_ACTIVE until the port goes idle, at which point SetLineState marks the
// transfer complete.
void CSipPort::onReferActive() {
    CCritSecLock lock(m_cs);
    m_pDialogSet = nullptr;
    SetLineStateLocked(SIP_LINESTATE_REFER_ACTIVE);
    m_pClient = nullptr;
}

// Accepts a plain SDP body, or a multipart body whose first part is SDP; anything else leaves the
// offer unanswered.
void CSipPort::ProcessSDPonOffered(const SipMsg& response) {
    if (!response.HasBody()) return;
    std::string sdp;
    if (response.IsSdp()) {
        sdp = response.body;
    } else if (response.contentType.size() >= 10 &&
               strncasecmp(response.contentType.c_str(), "multipart/", 10) == 0) {
        std::string type;
        if (!SipFirstBodyPart(response.contentTypeFull, response.body, type, sdp)) {
            TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, GetTracePort(), "%s",
                           "(SipPort)ProcessSDPonOffered(): Error in getting multiContent");
            return;
        }
        if (type != "application/sdp") return;  // the first part is not the SDP
    } else {
        return;
    }
    {
        CCritSecLock lock(m_cs);
        // Set before answering so a later provisional or final response does not answer the same
        // offer again.
        m_bSdpAnswered = true;
        // Only a 200 carrying the SDP starts ringing here; a provisional response moves the state
        // in onOffered instead.
        if (m_nLineState == SIP_LINESTATE_OFF_HOOK && response.status == 200) {
            m_tRingStart = m_pServer->Now();
            SetLineStateLocked(SIP_LINESTATE_RING_IN);
        }
    }
    setSDP(sdp);
}

// Settings, session and call id are copied under the lock and the rest runs unlocked, since it
// calls the server and may start an analysis manager.
void CSipPort::setSDP(const std::string& sdp) {
    SipCallSettings settings;
    SipInviteSession* client;
    std::string callId;
    {
        CCritSecLock lock(m_cs);
        settings = m_settings;
        client = m_pClient;
        callId = m_strCallId;
    }
    SdpText offer;
    if (!offer.Parse(sdp)) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, GetTracePort(), "%s",
                       "(SipPort)ProcessSDPonOffered(): Error in getting content");
        return;
    }
    int32_t mediaPort = 0;
    bool here = false;
    // Media termination takes precedence over recording. Each takes a session slot from the server
    // first and gives it back if the analysis manager cannot start, so the count matches the
    // running managers.
    if (settings.terminateMedia) {
        if (m_pServer->TryAddMediaTerminationSession()) {
            here = StartAnalysis(SIP_CPA_MODE_TERMINATE, false, std::string(), mediaPort);
            if (!here) m_pServer->ReleaseMediaTerminationSession();
        } else {
            TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, GetTracePort(),
                           "(SipPort)\tsetSDP(): INFO: SIP port: [%03d], station: [%s], unable to "
                           "terminate a media stream - exceeeded maximum media termination "
                           "sessions: [%d].",
                           GetPortId(), GetStationName(),
                           m_pServer->GetMaxMediaTerminationSessions());
        }
    } else if (settings.recordCall) {
        // Recording needs a codec whose name contains "PCM": "PCMU" passes, "G729" is refused and
        // the stream is answered without local media.
        const std::string codec = offer.FirstCodecName(0);
        if (codec.find("PCM") == std::string::npos) {
            TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, GetTracePort(),
                           "(SipPort)\tsetSDP(): INFO: SIP port: [%03d], station: [%s]: No "
                           "recording. Only G.711ulaw is supported for recording. Configured "
                           "codec on GW: [%s].",
                           GetPortId(), GetStationName(), codec.c_str());
        } else if (m_pServer->TryAddRecordingSession()) {
            // The call id names the wave file: only characters safe in a file name.
            std::string name = callId.substr(0, SIP_CPA_NAME_MAX);
            // Truncated to SIP_CPA_NAME_MAX first, then every other character becomes '_':
            // "ab/c:1" becomes "ab_c_1".
            for (char& c : name)
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' &&
                    c != '_')
                    c = '_';
            const int32_t mode = m_pServer->IsRecordingAnalysis() ? SIP_CPA_MODE_RECORD_ANALYSIS
                                                                  : SIP_CPA_MODE_RECORD;
            here = StartAnalysis(mode, true, name, mediaPort);
            if (!here) m_pServer->ReleaseRecordingSession();
        } else {
            TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, GetTracePort(),
                           "(SipPort)\tsetSDP(): INFO: SIP port: [%03d], station: [%s]: Unable to "
                           "record - exceeeded maximum recording sessions: [%d].",
                           GetPortId(), GetStationName(), m_pServer->GetMaxRecordingSessions());
        }
    }
    // When no local analysis runs, mediaPort stays 0 and here false, and the answer is built
    // accordingly.
    std::string answer = MakeOfferAnswer(sdp, m_pServer->GetLocalAddress(), mediaPort, here);
    // The answer goes back only if the port has a session to give it to.
    if (client) client->ProvideAnswer(answer);
}

// On success mediaPort holds the manager's RTP port and the manager belongs to the port; on
// failure no manager is kept and the caller gives back its session slot.
bool CSipPort::StartAnalysis(int32_t mode, bool record, const std::string& name,
                             int32_t& mediaPort) {
    // A manager left from an earlier call still holds its session: free it
    // so each call counts once.
    ReleaseCPAManager();
    std::unique_ptr<ISipCPAManager> manager = m_pServer->CreateCPAManager(this);
    if (!manager) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, GetTracePort(),
                       "(SipPort)\tsetSDP(): INFO: SIP port: [%03d], station: [%s], no analysis "
                       "manager: the media stream is declined.",
                       GetPortId(), GetStationName());
        return false;
    }
    manager->SetMode(mode);
    manager->SetLocalAddress(m_pServer->GetLocalAddress());
    const SipCallSettings st = GetCallSettings();
    SipCPAConfig c;
    c.portNumber = GetPortId();
    // The record flag switches on all detections and the wave file together; termination mode runs
    // with all of them off and an empty name.
    c.answeringMachineDetection = record;
    c.faxDetection = record;
    c.terminatingToneDetection = record;
    c.recordWaveFile = record;
    c.name = name;
    c.jitterBufferDepth = 100;
    c.activityMultiplier = m_pServer->GetCPAActiveThreshold();
    // Timing values come from the call settings, thresholds and noise floors from the server.
    c.analysisPeriod = st.ap;
    c.minSilencePeriod = st.minSP;
    c.minNoiseFloor = m_pServer->GetCPAMinNoiseFloor();
    c.maxNoiseFloor = m_pServer->GetCPAMaxNoiseFloor();
    c.noiseThresholdPeriod = 32;
    c.minValidSpeech = st.minVSpeech;
    c.maxAnalysisTime = st.maxTA;
    c.maxTermToneAnalysisTime = st.maxTone;
    c.maxToneZeroCrossingDeviation = "0.6";
    c.traceContext = GetTracePort();
    if (!manager->Initialize(c)) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, GetTracePort(),
                       "(SipPort)\tsetSDP(): INFO: SIP port: [%03d], station: [%s], the analysis "
                       "manager could not be initialised: the media stream is declined.",
                       GetPortId(), GetStationName());
        // Shut down before the unique_ptr destroys it at return.
        manager->Shutdown();
        return false;
    }
    mediaPort = manager->GetRTPPort();
    // The config is kept for GetCPAConfig and the media port for GetLocalMediaPort.
    CCritSecLock lock(m_cs);
    m_cpaConfig = c;
    m_nLocalMediaPort = mediaPort;
    m_pCPA = std::move(manager);
    return true;
}

// Moves the manager out under the lock so only one caller shuts it down; a second call finds
// nothing and returns.
void CSipPort::ReleaseCPAManager() {
    std::unique_ptr<ISipCPAManager> manager;
    {
        CCritSecLock lock(m_cs);
        manager = std::move(m_pCPA);
        m_nLocalMediaPort = 0;
    }
    if (!manager) return;
    // Shut down outside the port lock: the manager's threads report to the port.
    // The file is closed before it is counted, so a purge never meets it open.
    manager->Shutdown();
    // Counted bytes include the wave header. The mode picks which slot to give back, matching the
    // slot setSDP took: termination for SIP_CPA_MODE_TERMINATE, recording for both recording
    // modes.
    m_pServer->AddRecordedBytes(manager->GetWaveBytesWritten() + SIP_WAVE_HEADER_BYTES);
    if (manager->GetMode() == SIP_CPA_MODE_TERMINATE)
        m_pServer->ReleaseMediaTerminationSession();
    else
        m_pServer->ReleaseRecordingSession();
}

bool CSipPort::HasCPAManager() const {
    CCritSecLock lock(m_cs);
    return m_pCPA != nullptr;
}

int32_t CSipPort::GetLocalMediaPort() const {
    CCritSecLock lock(m_cs);
    return m_nLocalMediaPort;
}

SipCPAConfig CSipPort::GetCPAConfig() const {
    CCritSecLock lock(m_cs);
    return m_cpaConfig;
}

// These customer-record setters do nothing when there is no core port or no record.
void CSipPort::SetSIPResponseCode(int32_t code) {
    if (ISipCustomerRecord* r = m_pCorePort ? m_pCorePort->GetCustomerRecord() : nullptr)
        r->SetSIPResponseCode(code);
}

void CSipPort::SetSIPFailureCode(int32_t code) {
    if (ISipCustomerRecord* r = m_pCorePort ? m_pCorePort->GetCustomerRecord() : nullptr)
        r->SetSIPFailureCode(code);
}

void CSipPort::SetGWHost(const char* host) {
    if (!host) return;
    if (ISipCustomerRecord* r = m_pCorePort ? m_pCorePort->GetCustomerRecord() : nullptr)
        r->SetGWHost(host);
}

void CSipPort::SetQ850Cause(int32_t cause) {
    if (ISipCustomerRecord* r = m_pCorePort ? m_pCorePort->GetCustomerRecord() : nullptr)
        r->SetQ850Cause(cause);
}

void CSipPort::SetCallGUID(const char* callId) {
    if (ISipCustomerRecord* r = m_pCorePort ? m_pCorePort->GetCustomerRecord() : nullptr)
        r->SetCallGUID(callId);
}

// The dial start tick is only kept while the core port has a call instance.
void CSipPort::SetDialTick(uint32_t tick) {
    if (m_pCorePort && m_pCorePort->HasCallInstance()) m_pCorePort->SetDialStartTick(tick);
}

// ---- outbound call ----

namespace {

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Strips leading spaces and tabs and trailing spaces, tabs and carriage returns: "  x \r" gives
// "x"; an all-blank string gives "".
std::string Trim(const std::string& text) {
    size_t a = text.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    size_t b = text.find_last_not_of(" \t\r");
    return text.substr(a, b - a + 1);
}

// The boundary parameter of a multipart content type; empty without one.
std::string Boundary(const std::string& contentTypeFull) {
    // Searched in a lower-case copy of the same length so the position also holds in the original,
    // and the boundary keeps its case.
    const std::string lower = Lower(contentTypeFull);
    size_t p = lower.find("boundary=");
    if (p == std::string::npos) return {};
    // Skips the nine characters of "boundary=".
    p += 9;
    // A quoted value runs to the closing quote: boundary="a b" gives "a b"; with no closing quote
    // the result is empty.
    if (p < contentTypeFull.size() && contentTypeFull[p] == '"') {
        size_t q = contentTypeFull.find('"', p + 1);
        return q == std::string::npos ? std::string() : contentTypeFull.substr(p + 1, q - p - 1);
    }
    // An unquoted value ends at ';', space or tab: "boundary=uniqueBoundary;x" gives
    // "uniqueBoundary".
    size_t end = contentTypeFull.find_first_of("; \t", p);
    return contentTypeFull.substr(p, end == std::string::npos ? std::string::npos : end - p);
}

}  // namespace

// On success type holds the first part's media type in lower case and content its bytes without
// the line break before the next delimiter. Traced on SipInviteBody's output: start 0, headers up
// to the empty line give "application/sdp", and content is the SDP text.
bool SipFirstBodyPart(const std::string& contentTypeFull, const std::string& body,
                      std::string& type, std::string& content) {
    const std::string boundary = Boundary(contentTypeFull);
    if (boundary.empty()) return false;
    const std::string delimiter = "--" + boundary;
    // The first delimiter starts the body or a line of it.
    size_t start = body.rfind(delimiter, 0) == 0 ? 0 : body.find("\n" + delimiter);
    if (start == std::string::npos) return false;
    // Steps past the '\n' so start points at the delimiter itself.
    if (start != 0) ++start;
    size_t line = body.find('\n', start);
    if (line == std::string::npos) return false;
    // A closing delimiter first means the body has no parts.
    if (body.compare(start, delimiter.size() + 2, delimiter + "--") == 0) return false;
    // Part headers up to the empty line.
    type = "text/plain";
    size_t pos = line + 1;
    while (true) {
        size_t eol = body.find('\n', pos);
        if (eol == std::string::npos) return false;
        std::string header = body.substr(pos, eol - pos);
        pos = eol + 1;
        if (!header.empty() && header.back() == '\r') header.pop_back();
        if (header.empty()) break;
        size_t colon = header.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = Lower(Trim(header.substr(0, colon)));
        // "c" is the compact form of Content-Type.
        if (name == "content-type" || name == "c") {
            std::string value = Lower(Trim(header.substr(colon + 1)));
            type = Trim(value.substr(0, value.find(';')));
        }
    }
    // The content ends at the line break before the next delimiter.
    size_t next = body.find("\n" + delimiter, pos > 0 ? pos - 1 : 0);
    if (next == std::string::npos) return false;
    size_t end = next;
    if (end > pos && body[end - 1] == '\r') --end;
    content = end > pos ? body.substr(pos, end - pos) : std::string();
    return true;
}

// Allows digits, '*' and '#', and a leading '+' only when something follows: "+4412" passes, "+"
// and "12+3" fail. Null or empty gives allowEmpty; more than SIP_MAX_NUMBER_LENGTH characters
// fails.
bool IsDiallableNumber(const char* number, bool allowEmpty) {
    if (!number) return allowEmpty;
    size_t n = std::strlen(number);
    if (n == 0) return allowEmpty;
    if (n > SIP_MAX_NUMBER_LENGTH) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = number[i];
        if ((c >= '0' && c <= '9') || c == '*' || c == '#') continue;
        if (c == '+' && i == 0 && n > 1) continue;
        return false;
    }
    return true;
}

// The fixed SDP offer: audio payload types 0, 8 and 101 with 20 ms packets.
std::string SipSdpTemplate() {
    return "v=0\r\n"
           "o=QuorvexSystemsSIP-GW-UserAgent 2884 2524 IN IP4 10.1.1.10\r\n"
           "s=SIP Call\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "t=0 0\r\n"
           "m=audio 19994 RTP/AVP 0 8 101\r\n"
           "a=rtpmap:0 PCMU/8000\r\n"
           "a=rtpmap:8 PCMA/8000\r\n"
           "a=rtpmap:101 telephone-event/8000\r\n"
           "a=fmtp:101 0-16\r\n"
           "a=ptime:20\r\n";
}

// Two parts: the SDP, marked required, and the analysis parameters, marked optional. The boundary
// must match the one SendInvite puts in the content type, and the body ends with the closing
// delimiter that SipFirstBodyPart treats as the end.
std::string SipInviteBody(uint32_t minSP, uint32_t ap, uint32_t maxTA, uint32_t maxTone,
                          uint32_t minVSpeech) {
    std::string b;
    b += "--uniqueBoundary\r\n";
    b += "Content-Type: application/sdp\r\n";
    b += "Content-Disposition: session;handling=required\r\n\r\n";
    b += SipSdpTemplate();
    b += "\r\n--uniqueBoundary\r\n";
    b += "Content-Type: application/x-quorvex-cpa\r\n";
    b += "Content-Disposition: signal;handling=optional\r\n\r\n";
    b += "Events=FT,Asm,AsmT,Sit,Piano\r\n";
    b += "CPAMinSilencePeriod=" + std::to_string(minSP) + "\r\n";
    b += "CPAAnalysisPeriod=" + std::to_string(ap) + "\r\n";
    b += "CPAMaxTimeAnalysis=" + std::to_string(maxTA) + "\r\n";
    b += "CPAMaxTermToneAnalysis=" + std::to_string(maxTone) + "\r\n";
    b += "CPAMinValidSpeechTime=" + std::to_string(minVSpeech) + "\r\n\r\n";
    b += "--uniqueBoundary--";
    return b;
}

std::string CSipPort::GetPendingPhone() const {
    CCritSecLock lock(m_cs);
    return m_szPhone;
}

int32_t CSipPort::GetRequestTracePort() const {
    CCritSecLock lock(m_cs);
    return m_nRequestTracePort;
}

int32_t CSipPort::GetRequestTimeout() const {
    CCritSecLock lock(m_cs);
    return m_nRequestTimeout;
}

void CSipPort::SetCallingNumber(const char* number) {
    CCritSecLock lock(m_cs);
    m_strCallingNumber = number ? number : "";
}

std::string CSipPort::GetCallingNumber() const {
    CCritSecLock lock(m_cs);
    return m_strCallingNumber;
}

void CSipPort::SetCallSettings(const SipCallSettings& settings) {
    CCritSecLock lock(m_cs);
    m_settings = settings;
    m_bAnswerDetect = settings.answerDetect;
}

SipCallSettings CSipPort::GetCallSettings() const {
    CCritSecLock lock(m_cs);
    return m_settings;
}

void CSipPort::SetTermToneDetect(bool on) {
    CCritSecLock lock(m_cs);
    m_bTermToneDetect = on;
}

bool CSipPort::GetTermToneDetect() const {
    CCritSecLock lock(m_cs);
    return m_bTermToneDetect;
}

// Stores the trace port and time-out first so that even a refused number is traced and timed under
// this call.
void CSipPort::HandleInviteMsg(const char* phone, int32_t tracePort, int32_t dialTimeoutSec,
                               bool cpaDisabled) {
    {
        CCritSecLock lock(m_cs);
        m_nTracePort = tracePort;
        m_nDialTimeout = dialTimeoutSec;
    }
    // The called number must be present; the calling number may be empty.
    const std::string calling = GetCallingNumber();
    // Numbers come from campaign data and end up in the request URI, To and
    // Remote-Party-ID: anything but dialling characters is refused here.
    if (!IsDiallableNumber(phone, false) || !IsDiallableNumber(calling.c_str(), true)) {
        OVLTraceMessage(
            "(SipPort)\tHandleInviteMsg(): WARNING: SIP port: [%03d], station: [%s], "
            "number refused: not a diallable number of at most %d characters.",
            GetPortId(), GetStationName(), static_cast<int>(SIP_MAX_NUMBER_LENGTH));
        SetSIPFailureCode(SIP_FAILURE_BAD_NUMBER);
        PostResult(CPR_NUMBER_NOT_ALLOCATED);
        return;
    }
    // The server's current reader is preferred; the one given at construction is the fallback.
    CSipUAReader* reader = m_pServer->GetReader() ? m_pServer->GetReader() : m_pReader;
    // Copied so the posted work does not rely on the caller's pointer after this returns.
    std::string number = phone;
    // Never waits on the user-agent thread: the INVITE is handed over.
    if (!reader ||
        !reader->Post([this, number, cpaDisabled] { SendInvite(number, cpaDisabled); })) {
        OVLTraceMessage(
            "(SipPort)\tHandleInviteMsg(): WARNING: SIP port: [%03d], the SIP user "
            "agent is not running.",
            GetPortId());
        // Nothing was sent, so the dialer gets a failed call.
        PostResult(CPR_ERROR);
    }
}

// Runs on the user agent's thread through Post. The master profile is changed for each INVITE, so
// its From and digest credentials are this port's when the request is made.
void CSipPort::SendInvite(const std::string& phone, bool cpaDisabled) {
    CSipUAReader* reader = m_pServer->GetReader() ? m_pServer->GetReader() : m_pReader;
    const std::string& local = m_pServer->GetLocalAddress();
    const std::string& gw = m_pServer->GetGatewayAddress();
    SipProfile& profile = reader->GetMasterProfile();
    profile.defaultFrom = "sip:" + std::string(GetStationName()) + "@" + local;
    profile.userAgent = "Quorvex-SIPDialer/NORV10.0";
    // The stack cannot send a digest user holding ':', so the station name
    // alone is the user.
    profile.digestRealm = local;
    profile.digestUser = GetStationName();
    profile.digestPassword = m_pServer->GetDigestPassword();

    auto dialogSet = std::make_unique<DialerAppDialogSet>(this);
    DialerAppDialogSet* ds = dialogSet.get();
    SipInviteRequest r;
    // Example: phone 5551234, gateway gw, server port 5070 gives "sip:5551234@gw:5070"; with 5060
    // no port is added.
    r.target = "sip:" + phone + "@" + gw;
    if (m_pServer->GetSIPServerPort() != 5060)
        r.target += ":" + std::to_string(m_pServer->GetSIPServerPort());
    r.callId = SipNewCallId();
    const SipCallSettings st = GetCallSettings();
    // Without analysis a bare SDP offer is sent; with it the multipart body carries the analysis
    // parameters to the gateway.
    if (cpaDisabled) {
        r.contentType = "application/sdp";
        r.body = SipSdpTemplate();
    } else {
        r.contentType = "Multipart/mixed; boundary=uniqueBoundary";
        r.body = SipInviteBody(static_cast<uint32_t>(st.minSP), static_cast<uint32_t>(st.ap),
                               static_cast<uint32_t>(st.maxTA), static_cast<uint32_t>(st.maxTone),
                               static_cast<uint32_t>(st.minVSpeech));
    }
    r.extraHeaders = "Remote-Party-ID: <sip:" + GetCallingNumber() + "@" + gw +
                     ">;party=calling;screen=no;privacy=off";
    {
        // The dialog set is stored before the session is made so callbacks that arrive during
        // MakeInviteSession find it; the old client is cleared.
        CCritSecLock lock(m_cs);
        m_pDialogSet = ds;
        m_pClient = nullptr;
    }
    // The record is reported as dialed before the INVITE is made, so it is reported even when that
    // step fails.
    NotifyRecordDialedToCM();
    // Ownership of the dialog set passes to the reader; only the raw pointer ds stays with the
    // port.
    SipInviteSession* s = reader->MakeInviteSession(r, std::move(dialogSet));
    if (!s) {
        {
            CCritSecLock lock(m_cs);
            // No INVITE went out, so the port must not keep a dialog set for it.
            m_pDialogSet = nullptr;
        }
        OVLTraceMessage(
            "(SipPort)\tHandleInviteMsg(): WARNING: SIP port: [%03d], the INVITE "
            "could not be made.",
            GetPortId());
        PostResult(CPR_ERROR);
        return;
    }
    m_pServer->AddCallAttempted();
    TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, GetTracePort(),
                   "(SipPort)\tHandleInviteMsg(): %s.",
                   ("initialRequest - INVITE " + r.target + " Call-ID: " + r.callId).c_str());
    // The customer record gets at most the first 35 characters of the call id.
    SetCallGUID(r.callId.substr(0, 35).c_str());
    {
        CCritSecLock lock(m_cs);
        m_strCallId = r.callId;
        // Cleared so the first response with SDP to this INVITE is answered.
        m_bSdpAnswered = false;
    }
    SetDialTick(GetTickCount());
    // Done last: it starts the no-dial-tone clock only once the INVITE exists.
    MarkDialing();
}

void CSipPort::NotifyRecordDialedToCM() {
    if (!m_pCorePort || !m_pCorePort->HasCallInstance()) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, GetTracePort(),
                       "(SipPort)NotifyRecordDialedToCM(): WARNING: Invalid call instance: SIP "
                       "port: [%03d], station: [%s], state: [%s",
                       GetPortId(), GetStationName(), GetLineStateName());
        return;
    }
    ISipCustomerRecord* r = m_pCorePort->GetCustomerRecord();
    if (!r) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, GetTracePort(),
                       "(SipPort)NotifyRecordDialedToCM(): WARNING: Invalid customer: SIP port: "
                       "[%03d], station: [%s], state: [%s",
                       GetPortId(), GetStationName(), GetLineStateName());
        return;
    }
    // A callback list takes precedence; its campaign and query rule are sent as 0. Example:
    // callback list 7 reports list 7, campaign 0, rule 0; with no callback list the dialing list,
    // campaign and rule are sent.
    const bool callback = r->GetCallbackListId() != 0;
    const int32_t list = callback ? r->GetCallbackListId() : r->GetDialingListId();
    if (ISipPortManager* pm = m_pServer->GetPortManager())
        pm->QueueRecordDialed(list, callback ? 0 : r->GetCampaignId(),
                              callback ? 0 : r->GetQueryRuleId(), r->GetZone());
    TraceIfEnabled(TRACE_CLASS_SIPPORT, 128, GetTracePort(),
                   "(SipPort)NotifyRecordDialedToCM(): INFO: Notified Record dialed status to CM: "
                   "SIP port: [%03d], customer: [%s, %s], campaign: [%ld], queryrule: [%ld]].",
                   GetPortId(), r->GetFirstName(), r->GetLastName(),
                   static_cast<long>(r->GetCampaignId()), static_cast<long>(r->GetQueryRuleId()));
}

// ---- transfer and hang-up ----

void CSipPort::HandleReferMsg(const char* target) {
    std::string number = target ? target : "";
    // The transfer number ends up in the Refer-To URI, so it gets the same check as a dialled
    // number.
    if (!IsDiallableNumber(number.c_str(), false)) {
        OVLTraceMessage(
            "(SipPort)\tWARNING: HandleReferMsg(): SIP port: [%03d], station: [%s], "
            "transfer number refused: not a diallable number.",
            GetPortId(), GetStationName());
        SetSIPFailureCode(SIP_FAILURE_BAD_NUMBER);
        PostResult(CPR_ERROR);
        return;
    }
    CSipUAReader* reader = m_pServer->GetReader() ? m_pServer->GetReader() : m_pReader;
    // When the user agent is not running the transfer is dropped with a trace only; no result is
    // posted.
    if (!reader || !reader->Post([this, number] { DoRefer(number); }))
        OVLTraceMessage(
            "(SipPort)\tWARNING: HandleReferMsg(): SIP port: [%03d], the SIP user "
            "agent is not running.",
            GetPortId());
}

void CSipPort::DoRefer(const std::string& target) {
    SipInviteSession* client;
    int32_t state;
    {
        CCritSecLock lock(m_cs);
        client = m_pClient;
        state = m_nLineState;
    }
    // A transfer is only sent once the call is answered: connected or in any analysis state.
    const bool established = state == SIP_LINESTATE_CONNECTED || state == SIP_LINESTATE_CPA_START ||
                             state == SIP_LINESTATE_CPA_DETECTED ||
                             state == SIP_LINESTATE_CPA_ASM_DETECTED;
    if (!client || !client->IsValid() || !established) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, GetTracePort(),
                       "(SipPort)\tWARNING: HandleReferMsg(): SIP port: [%03d], station: [%s], "
                       "state: [%s], mClient is not valid.",
                       GetPortId(), GetStationName(), SipLineStateName(state));
        return;
    }
    // Without a static route the gateway carries the transfer.
    const std::string referTo = "sip:" + target + "@" + m_pServer->GetGatewayAddress();
    client->Refer(referTo);
    // The media leaves with the transfer, so the analysis manager is released.
    SetLineState(SIP_LINESTATE_REFER_SENT);
    ReleaseCPAManager();
}

void CSipPort::HandleByeMsg() {
    CSipUAReader* reader = m_pServer->GetReader() ? m_pServer->GetReader() : m_pReader;
    // When no user agent can take the hang-up, the port goes idle locally at once.
    if (!reader || !reader->Post([this] { DoBye(); })) onIdle();
}

void CSipPort::DoBye() {
    TraceIfEnabled(TRACE_CLASS_SIPPORT, 8, GetTracePort(),
                   "(SipPort)\tHandleByeMsg(): SIP port: [%03d], station: [%s], state: [%s].",
                   GetPortId(), GetStationName(), GetLineStateName());
    DialerAppDialogSet* ds;
    SipInviteSession* client;
    int32_t state;
    {
        CCritSecLock lock(m_cs);
        ds = m_pDialogSet;
        client = m_pClient;
        state = m_nLineState;
    }
    // An idle port has nothing to end.
    if (state == SIP_LINESTATE_IDLE) return;
    if (ds) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, 128, GetTracePort(),
                       "(SipPort)\tHandleByeMsg(): SIP port: [%03d]: Resetting appDialogSet so "
                       "port is not reachable for further SIP messages.",
                       GetPortId());
        // Detached first so events from the ending dialog no longer reach this port.
        ds->SetPort(nullptr);
    }
    // While dialing there is no client session yet, so the whole dialog set is ended instead.
    if (state == SIP_LINESTATE_DIALING_NUMBER) {
        if (ds)
            ds->End();
        else
            TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, GetTracePort(),
                           "(SipPort)\tWARNING: HandleByeMsg(): SIP port: [%03d], station: [%s], "
                           "state: [%s], appDialogSet is NULL.",
                           GetPortId(), GetStationName(), SipLineStateName(state));
    } else if (client && client->IsValid()) {
        // CANCEL before the answer, BYE after it.
        client->End();
    } else {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, GetTracePort(),
                       "(SipPort)\tWARNING: HandleByeMsg(): SIP port: [%03d], station: [%s], "
                       "state: [%s], mClient is NULL.",
                       GetPortId(), GetStationName(), SipLineStateName(state));
    }
    // The port goes idle and the analysis manager is released whichever branch ran.
    onIdle();
}
