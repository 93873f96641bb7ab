#include "telephony/sip/CSipThrottle.h"

#include <algorithm>
#include <cmath>

#include "events/TraceIfEnabled.h"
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
        // The loop's elapsed time is whole milliseconds, each tick's fraction
        // lost; at a fine tick that would slow the rate. Our own clock keeps it.
        const auto now = std::chrono::steady_clock::now();
        const double elapsed =
            m_lastTick.time_since_epoch().count() == 0
                ? static_cast<double>(param1)
                : std::chrono::duration<double, std::milli>(now - m_lastTick).count();
        m_lastTick = now;
        OnTick(elapsed);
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

void CSipThrottle::OnTick(double elapsedMs) {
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
    const double interval = 1000.0 / throttle;
    const double elapsed = std::max(0.0, elapsedMs);
    const double tick = m_dTickMs > 0 ? m_dTickMs : elapsed;
    m_dClockMs += elapsed;
    // Time since the last release grows with the elapsed time; each release
    // spends one interval and fractions carry over, so 0.5 calls per second
    // dials every 2 s and the mean rate is the throttle's.
    if (!m_bPrimed) {
        m_dSinceRelease = interval;
        m_bPrimed = true;
    } else {
        m_dSinceRelease += elapsed;
    }
    // A tick that came late (a busy machine) releases no more than a
    // regular one: catching up at once would put INVITEs closer together
    // than the interval.
    const int most = std::max(1, static_cast<int>(std::ceil(tick / interval - 1e-9)));
    // Ticks come late by up to a tick, so evenly spaced releases can still
    // fit one dial too many into a second; the window holds them back, with
    // a tick to spare for the INVITE that leaves a little after its release.
    // A fractional rate may round up (2.5 calls/s dials 3 in some seconds),
    // and 0.5 calls/s still dials.
    const size_t perSecond = static_cast<size_t>(std::max(1.0, std::ceil(throttle - 1e-9)));
    const double windowMs = 1000.0 + (m_dTickMs > 0 ? m_dTickMs : 0.0);
    while (!m_recentReleases.empty() &&
           m_recentReleases.front() <= m_dClockMs - windowMs + 1e-9)
        m_recentReleases.pop_front();
    int released = 0;
    while (released < most && m_dSinceRelease >= interval - 1e-9 &&
           m_recentReleases.size() < perSecond) {
        CSipPort* port = NextPort();
        if (!port) break;
        m_dSinceRelease -= interval;
        ++released;
        m_recentReleases.push_back(m_dClockMs);
        Release(port);
    }
    if (released > 0) m_dSinceRelease = std::min(m_dSinceRelease, tick);
    // While nothing waits the pace stops at one dial ready, so a pause
    // never turns into a burst.
    if (m_dSinceRelease > interval && GetQueueLength() == 0) m_dSinceRelease = interval;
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
