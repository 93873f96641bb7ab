#include "telephony/sip/CSipThrottle.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/SipCoreServices.h"

namespace {

// To the throttle's own thread: the rate changed, plan the next release anew.
constexpr int32_t kMsgRateChanged = 1;

}  // namespace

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
        const double wait = OnWake(elapsed);
        // The regular tick, or asleep until a dial comes.
        if (wait < 0 || !std::isfinite(wait)) return;
        // Rounded up: a wake-up a little early would find nothing due yet.
        TickAt(now + std::chrono::nanoseconds(static_cast<int64_t>(std::ceil(wait * 1e6))));
        return;
    }
    if (id == kMsgRateChanged) {
        // A tick at once re-plans the sleep: a thread asleep towards a
        // release at the old rate would keep its spacing until it woke.
        TickAt(std::chrono::steady_clock::now());
        return;
    }
    if (id == kThreadMsgTimer) return;
    OVLTraceMessage("(SIPThrottle)\tUnknown message received: [%d], file: [%s].", id,
                    "SipThrottle");
}

double CSipThrottle::OnWake(double elapsedMs) {
    OnTick(elapsedMs);
    CCritSecLock lock(m_csQueue);
    if (m_queue.empty()) {
        // Nothing to release until a dial comes, and Dial wakes the thread:
        // the emptiness and the suspension are decided under the same lock.
        SuspendTick();
        return std::numeric_limits<double>::infinity();
    }
    // A dial that entered an empty queue waits one regular tick.
    if (m_bLastSkipped) return -1;
    const double wait = WaitForNextRelease();
    // A tick that released nothing though it was due (it should not happen)
    // must not make the thread spin: at most one regular tick apart.
    if (m_nLastReleased == 0 && wait <= 0) return m_dTickMs > 0 ? m_dTickMs : 1.0;
    return std::max(0.0, wait);
}

void CSipThrottle::SetPortThrottle(double throttle) {
    if (throttle <= 0) return;
    if (m_dPortThrottle.exchange(throttle) != throttle && IsRunning())
        QMessage(kMsgRateChanged, nullptr, 0);
}

void CSipThrottle::Dial(CSipPort* port) {
    CCritSecLock lock(m_csQueue);
    if (m_queue.empty()) {
        m_bSkipNextTick = true;
        // The thread sleeps while nothing waits.
        ResumeTick();
    }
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

size_t CSipThrottle::MostPerSecond(double throttle) const {
    // A fractional rate may round up (2.5 calls/s dials 3 in some seconds),
    // and 0.5 calls/s still dials.
    return static_cast<size_t>(std::max(1.0, std::ceil(throttle - 1e-9)));
}

void CSipThrottle::OnTick(double elapsedMs) {
    bool skip;
    {
        CCritSecLock lock(m_csQueue);
        skip = m_bSkipNextTick;
        m_bSkipNextTick = false;
    }
    m_bLastSkipped = skip;
    m_nLastReleased = 0;
    const double throttle = m_dPortThrottle.load();
    if (throttle <= 0) return;
    const double interval = 1000.0 / throttle;
    const double elapsed = std::max(0.0, elapsedMs);
    const double tick = m_dTickMs > 0 ? m_dTickMs : elapsed;
    m_dClockMs += elapsed;
    // Time since the last release grows with the elapsed time; each release
    // spends one interval and fractions carry over, so 0.5 calls per second
    // dials every 2 s and the mean rate is the throttle's.
    if (!m_bPrimed || m_bReadyAtSkip) {
        // A dial released on the tick after it found the pace ready is not
        // late to it: the next one keeps a whole interval.
        m_dSinceRelease = interval;
        m_bPrimed = true;
    } else {
        m_dSinceRelease += elapsed;
    }
    m_bReadyAtSkip = false;
    if (skip) {
        // A dial that entered an empty queue waits at least one tick. The
        // time before it came found nothing waiting: the pace stopped at one
        // dial ready.
        m_dSinceRelease = std::min(m_dSinceRelease, interval);
        m_bReadyAtSkip = m_dSinceRelease >= interval - 1e-9;
        return;
    }
    // A tick that came late (a busy machine) releases no more than a
    // regular one: catching up at once would put INVITEs closer together
    // than the interval.
    const int most = std::max(1, static_cast<int>(std::ceil(tick / interval - 1e-9)));
    // Ticks come late by up to a tick, so evenly spaced releases can still
    // fit one dial too many into a second; the window holds them back, with
    // a little to spare for the INVITE that leaves after its release.
    const size_t perSecond = MostPerSecond(throttle);
    const double windowMs = WindowMs();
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
    m_nLastReleased = released;
    if (released > 0) m_dSinceRelease = std::min(m_dSinceRelease, tick);
    // While nothing waits the pace stops at one dial ready, so a pause
    // never turns into a burst.
    if (m_dSinceRelease > interval && GetQueueLength() == 0) m_dSinceRelease = interval;
}

double CSipThrottle::WaitForNextRelease() const {
    const double throttle = m_dPortThrottle.load();
    if (throttle <= 0) return std::numeric_limits<double>::infinity();
    const double interval = 1000.0 / throttle;
    double wait = m_bPrimed ? interval - m_dSinceRelease : 0.0;
    // A full window: the next release waits until the oldest dial that
    // holds it back has left.
    const size_t perSecond = MostPerSecond(throttle);
    if (m_recentReleases.size() >= perSecond)
        wait = std::max(
            wait, m_recentReleases[m_recentReleases.size() - perSecond] + WindowMs() - m_dClockMs);
    return wait;
}

void CSipThrottle::Release(CSipPort* port) {
    if (TraceEnabled(TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2))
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
