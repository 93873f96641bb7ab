#include "telephony/sip/CSipPort.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "dialer/common/TraceIfEnabled.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/DialerAppDialogSet.h"
#include "telephony/sip/SipCoreServices.h"
#include "telephony/sip/SipInviteSession.h"

namespace {

constexpr const char* kLineStateNames[] = {
#define X(sym, value, name) name,
#include "telephony/sip/SipLineStates.def"
#undef X
};

}  // namespace

const char* SipLineStateName(int32_t state) {
    if (state < 0 ||
        state >= static_cast<int32_t>(sizeof kLineStateNames / sizeof *kLineStateNames))
        return "State not found";
    return kLineStateNames[state];
}

CSipPort::CSipPort(CSipUATelephonyServer* server, CSipUAReader* reader, ISipCorePort* corePort)
    : m_channel(corePort ? corePort->GetPortId() : 0, 0, 0),
      m_pCorePort(corePort),
      m_pReader(reader),
      m_pServer(server) {}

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

int32_t CSipPort::GetTracePort() const {
    CCritSecLock lock(m_cs);
    return m_nTracePort;
}

int32_t CSipPort::GetLineState() const {
    CCritSecLock lock(m_cs);
    return m_nLineState;
}

const char* CSipPort::GetLineStateName() const {
    return SipLineStateName(GetLineState());
}

void CSipPort::SetLineStateLocked(int32_t state) {
    if (state != m_nLineState) m_nTimerResultPosted = 0;
    m_nLineState = state;
}

void CSipPort::SetLineState(int32_t state) {
    CCritSecLock lock(m_cs);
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

void CSipPort::PostEvent(int32_t eventCode, int32_t result) {
    CTelephonyEvent ev = CTelephonyEvent::CTelephonyEventWithState(&m_channel, eventCode, result);
    m_pServer->PostTelephonyEvent(ev);
}

void CSipPort::PostResult(int32_t result) {
    PostEvent(TEL_EVENT_CONNECTION, result);
}

void CSipPort::HandleTimerTick() {
    int32_t post = 0;
    {
        CCritSecLock lock(m_cs);
        const int64_t now = m_pServer->Now();
        const int32_t id = GetPortId();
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
        if (post != 0) m_nTimerResultPosted = post;
    }
    if (post == CPR_ERROR) SetSIPFailureCode(SIP_FAILURE_NO_CPA_RESULT);
    if (post != 0) PostResult(post);
}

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

void CSipPort::onOffered(SipInviteSession* session, const SipMsg& response) {
    {
        CCritSecLock lock(m_cs);
        m_pClient = session;
    }
    if (!IsSdpAnswered()) ProcessSDPonOffered(response);
    CCritSecLock lock(m_cs);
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
            if ((m_uFlags & SIP_PORT_FLAG_GW_CPA_PENDING) != 0 || !m_bAnswerDetect)
                post = CPR_VOICE;
        } else {
            TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, m_nTracePort,
                           "(SipPort)\tonConnected(): INFO: Invalid state transition: SIP port: "
                           "[%03d], station: [%s], state: [%s].",
                           GetPortId(), GetStationName(), SipLineStateName(m_nLineState));
            bad = true;
            post = CPR_ERROR;
        }
    }
    if (bad) SetSIPFailureCode(SIP_FAILURE_BAD_200);
    if (post != 0) PostResult(post);
}

void CSipPort::onFailure(const SipMsg& /*response*/) {
    CCritSecLock lock(m_cs);
    m_nCallStage = 0;
    SetLineStateLocked(SIP_LINESTATE_IDLE);
    m_pDialogSet = nullptr;
    m_pClient = nullptr;
}

void CSipPort::onIdle() {
    CCritSecLock lock(m_cs);
    m_pDialogSet = nullptr;
    m_pClient = nullptr;
    SetLineStateLocked(SIP_LINESTATE_IDLE);
}

void CSipPort::onReferActive() {
    CCritSecLock lock(m_cs);
    m_pDialogSet = nullptr;
    SetLineStateLocked(SIP_LINESTATE_REFER_ACTIVE);
    m_pClient = nullptr;
}

void CSipPort::ProcessSDPonOffered(const SipMsg& response) {
    if (!response.HasBody()) return;
    std::string sdp;
    if (response.IsSdp()) {
        sdp = response.body;
    } else if (response.contentType.size() >= 10 &&
               strncasecmp(response.contentType.c_str(), "multipart/", 10) == 0) {
        // The first part is the SDP when it is one.
        size_t ct = response.body.find("Content-Type:");
        size_t hdrEnd = response.body.find("\r\n\r\n");
        if (ct == std::string::npos || hdrEnd == std::string::npos || ct > hdrEnd) {
            TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, GetTracePort(), "%s",
                           "(SipPort)ProcessSDPonOffered(): Error in getting multiContent");
            return;
        }
        if (response.body.compare(ct, 28, "Content-Type: application/sd") != 0) return;
        size_t start = hdrEnd + 4;
        size_t end = response.body.find("\r\n--", start);
        sdp = response.body.substr(start,
                                   end == std::string::npos ? std::string::npos : end - start + 2);
    } else {
        return;
    }
    {
        CCritSecLock lock(m_cs);
        m_bSdpAnswered = true;
        if (m_nLineState == SIP_LINESTATE_OFF_HOOK && response.status == 200) {
            m_tRingStart = m_pServer->Now();
            SetLineStateLocked(SIP_LINESTATE_RING_IN);
        }
    }
    setSDP(sdp);
}

void CSipPort::setSDP(const std::string& /*sdp*/) {
    // The answer itself (declined or terminated here) is built by the
    // outbound-call code that owns the media settings of the call.
}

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

void CSipPort::SetDialTick(uint32_t tick) {
    if (m_pCorePort && m_pCorePort->HasCallInstance()) m_pCorePort->SetDialStartTick(tick);
}
