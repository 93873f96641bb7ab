/*
 * Traces the creation and destruction of a call's dialog context with its port's details. On
 * destruction it tells the port to forget this set and its session; End hands the call's ending to
 * the session.
 */
#include "telephony/sip/DialerAppDialogSet.h"

#include "events/TraceIfEnabled.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/SipInviteSession.h"

DialerAppDialogSet::DialerAppDialogSet(CSipPort* port) : m_pPort(port) {
    if (m_pPort)
        TraceIfEnabled(
            TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC4, m_pPort->GetTracePort(),
            "(SipPort)\tDialerAppDialogSet(): SIP port: [%03d], station: [%s], state: [%s].",
            m_pPort->GetPortId(), m_pPort->GetStationName(), m_pPort->GetLineStateName());
}

DialerAppDialogSet::~DialerAppDialogSet() {
    // A set whose port was cleared is destroyed without tracing or telling any port.
    if (!m_pPort) return;
    TraceIfEnabled(
        TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC4, m_pPort->GetTracePort(),
        "(SipPort)\t~DialerAppDialogSet(): SIP port: [%03d], station: [%s], state: [%s].",
        m_pPort->GetPortId(), m_pPort->GetStationName(), m_pPort->GetLineStateName());
    // The session pointer goes as it stands, null when no session was attached.
    m_pPort->ForgetAppDialogSet(this, m_pSession);
}

void DialerAppDialogSet::End() {
    if (m_pSession) m_pSession->End();
}
