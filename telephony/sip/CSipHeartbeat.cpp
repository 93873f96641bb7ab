#include "telephony/sip/CSipHeartbeat.h"

#include "logging/OVL.h"
#include "platform/HostName.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/SipCoreServices.h"

CSipHeartbeat::CSipHeartbeat(CSipUATelephonyServer* server, ISipHeartbeatLink* link)
    : m_pServer(server), m_pLink(link) {}

void CSipHeartbeat::OnEnable(int32_t oldValue, int32_t newValue) {
    if (oldValue == newValue) return;
    OVLTraceMessage("(SipServer)\tm_SIPServerHBenabled: [%d], lVal: [%d].", oldValue, newValue);
    if (newValue == 0) {
        // The running chain ends at its next send or evaluation.
        m_pServer->SetSIPState(SIP_HB_DISABLED);
        return;
    }
    m_pServer->SetSIPState(SIP_HB_UNKNOWN);
    m_nMissed = 0;
    OVLTraceMessage("(SipServer)\tm_SIPServerHBenabled: [%d], lVal: [%d]; start timer.", newValue,
                    newValue);
    const int32_t interval = m_pServer->GetHBInterval();
    m_pLink->SetTimer(static_cast<uint32_t>(interval > 0 ? interval : 0) * 1000u,
                      SIP_TIMER_HB_SEND);
}

std::string CSipHeartbeat::TargetUri() const {
    // No user part: the request is for the gateway host itself.
    std::string uri = "sip:" + m_pServer->GetGatewayAddress();
    if (m_pServer->GetSIPServerPort() != 5060)
        uri += ':' + std::to_string(m_pServer->GetSIPServerPort());
    return uri;
}

void CSipHeartbeat::HandleKeepAliveTimer() {
    if (m_pServer->GetSIPState() == SIP_HB_DISABLED) return;
    OVLTraceMessage("(SipServer)\tHandleKeepAliveTimer().");
    // Cleared before the request leaves, so its answer cannot be lost.
    m_pServer->SetHeartbeatAnswered(false);
    m_pLink->SendOptions("sip:sipping@" + m_pServer->GetLocalAddress(), TargetUri());
    const int32_t timeout = m_pServer->GetHBTimeout();
    m_pLink->SetTimer(static_cast<uint32_t>(timeout > 0 ? timeout : 0), SIP_TIMER_HB_TIMEOUT);
}

void CSipHeartbeat::HandleKeepAliveTimeoutTimer() {
    // A chain disabled while its request was out must not come back to life.
    if (m_pServer->GetSIPState() == SIP_HB_DISABLED) return;
    if (m_pServer->IsHeartbeatAnswered()) {
        OVLTraceMessage("(SipServer)\tHandleKeepAliveTimeoutTimer(): HB ACK received.");
        m_nMissed = 0;
        if (m_pServer->GetSIPState() != SIP_HB_UP) Report(SIP_EVENT_HB_UP);
        m_pServer->SetSIPState(SIP_HB_UP);
    } else {
        OVLTraceMessage(
            "(SipServer)\tHandleKeepAliveTimeoutTimer(): Missing HB ACK: failure count: [%d].",
            m_nMissed.load());
        ++m_nMissed;
        if (m_nMissed > m_pServer->GetHBNumTries() && m_pServer->GetSIPState() != SIP_HB_DOWN) {
            m_pServer->SetSIPState(SIP_HB_DOWN);
            Report(SIP_EVENT_HB_DOWN);
        }
    }
    // Sends stay one interval apart; a time-out as long as the interval
    // sends again at once.
    const int64_t next = static_cast<int64_t>(m_pServer->GetHBInterval()) * 1000 -
                         (m_pServer->GetHBTimeout() > 0 ? m_pServer->GetHBTimeout() : 0);
    m_pLink->SetTimer(static_cast<uint32_t>(next > 0 ? next : 0), SIP_TIMER_HB_SEND);
}

void CSipHeartbeat::Report(uint32_t eventId) {
    ISipCampaignEventReporter* reporter = m_pServer->GetReporter();
    if (!reporter) return;
    std::string computer;
    PlatformGetComputerName(computer);
    reporter->ReportEvent2(eventId, m_pServer->GetGatewayAddress().c_str(), computer.c_str(), 480,
                           10);
}
