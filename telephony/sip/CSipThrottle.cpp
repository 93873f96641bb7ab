#include "telephony/sip/CSipThrottle.h"

#include <algorithm>

#include "dialer/common/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/SipCoreServices.h"

CSipThrottle::CSipThrottle(CSipUATelephonyServer* server)
    : CThread("CSipThrottle", true), m_pServer(server) {}

CSipThrottle::~CSipThrottle() {
    Stop();
}

void CSipThrottle::OnMessage(int32_t id, void* /*data*/, int32_t param1, int32_t /*param2*/) {
    if (id == kThreadMsgTick) {
        OnTick(param1);
        return;
    }
    if (id == kThreadMsgTimer) return;
    OVLTraceMessage("(SIPThrottle)\tUnknown message received: [%d], file: [%s].", id,
                    "SipThrottle");
}

void CSipThrottle::SetPortThrottle(double throttle) {
    if (throttle > 0) m_dPortThrottle = throttle;
}

void CSipThrottle::Dial(CSipPort* port) {
    CCritSecLock lock(m_csQueue);
    if (m_queue.empty()) m_bSkipNextTick = true;
    m_queue.push_back(port);
}

bool CSipThrottle::IsQueued(CSipPort* port) {
    CCritSecLock lock(m_csQueue);
    return std::find(m_queue.begin(), m_queue.end(), port) != m_queue.end();
}

bool CSipThrottle::RemovePort(CSipPort* port) {
    CCritSecLock lock(m_csQueue);
    auto it = std::find(m_queue.begin(), m_queue.end(), port);
    if (it == m_queue.end()) return false;
    m_queue.erase(it);
    return true;
}

CSipPort* CSipThrottle::NextPort() {
    CCritSecLock lock(m_csQueue);
    if (m_queue.empty()) return nullptr;
    CSipPort* p = m_queue.front();
    m_queue.pop_front();
    return p;
}

size_t CSipThrottle::GetQueueLength() {
    CCritSecLock lock(m_csQueue);
    return m_queue.size();
}

void CSipThrottle::ClearQueue() {
    CCritSecLock lock(m_csQueue);
    m_queue.clear();
}

void CSipThrottle::OnTick(int32_t elapsedMs) {
    {
        CCritSecLock lock(m_csQueue);
        if (m_bSkipNextTick) {
            // A dial that entered an empty queue waits at least one tick.
            m_bSkipNextTick = false;
            return;
        }
    }
    const double throttle = m_dPortThrottle.load();
    if (throttle <= 0) return;
    // The budget grows with elapsed time at the rate; each dial spends one.
    // Fractions carry over (so 0.5 calls per second dials every 2 s), and
    // while nothing waits the budget stops at one call so a pause never
    // turns into a burst.
    if (!m_bBudgetPrimed) {
        m_dBudget = 1.0;
        m_bBudgetPrimed = true;
    } else {
        m_dBudget += throttle * std::max(0, elapsedMs) / 1000.0;
    }
    while (m_dBudget >= 1.0 - 1e-9) {
        CSipPort* port = NextPort();
        if (!port) break;
        m_dBudget -= 1.0;
        Release(port);
    }
    if (m_dBudget > 1.0 && GetQueueLength() == 0) m_dBudget = 1.0;
}

void CSipThrottle::Release(CSipPort* port) {
    TraceIfEnabled(TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2, port->GetRequestTracePort(),
                   "(SIPThrottle)\tDial, port: [%03d], phone: [%s].", port->GetPortId(),
                   port->GetPendingPhone().c_str());
    if (m_release)
        m_release(port);
    else
        port->HandleInviteMsg(port->GetPendingPhone().c_str(), port->GetRequestTracePort(),
                              port->GetRequestTimeout(),
                              (port->GetFlags() & SIP_PORT_FLAG_CPA_DISABLED) != 0);
    ++m_nDialsThisPeriod;
    if (ISipPortManager* pm = m_pServer ? m_pServer->GetPortManager() : nullptr)
        pm->RemoveThrottlePort(port->GetPortId());
}
