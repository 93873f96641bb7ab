/*
 * Paces outbound dials across channels. With a nonzero calls-per-second throttle,
 * addChannelListTail queues channels, and each accepted tick of the thread releases at most one of
 * them by posting its dial. With a zero throttle the channel is dialed at once on the caller's
 * thread. The tick interval is derived from the throttle. The queue and the skip flag are shared
 * between callers and the tick thread under m_csQueue.
 */
#include "telephony/phone/CallRateManager.h"

#include <algorithm>
#include <string>

#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/phone/CSoftphoneChannel.h"

int32_t CallRateManager::TickIntervalFor(double callsPerSecond) {
    // Zero, negative and NaN rates all fail this test and leave ticking unthrottled.
    if (!(callsPerSecond > 0)) return kUnthrottledTickMs;
    // Example: 4 calls per second gives 250 ms, 3 gives 333.33, truncated to 333, and 2000 gives
    // 0.5, which the clamp below raises to 1.
    const double ms = 1000.0 / callsPerSecond;
    // A very small positive rate would overflow int32, so the interval is clamped to the largest
    // int32 value.
    if (ms >= 2147483647.0) return 2147483647;
    // A throttle above 1000 would truncate to 0 ms, a thread that never ticks.
    return std::max<int32_t>(1, static_cast<int32_t>(ms));
}

CallRateManager::CallRateManager(double callsPerSecond, Clock* clock)
    : CThread("CallRateManager", true),
      m_pClock(clock),
      m_dPortThrottle(callsPerSecond),
      m_nTickMs(TickIntervalFor(callsPerSecond)) {
    // Sets the baseline for the first tick's elapsed time; StartTicks resets it again.
    m_lastTickAt = Now();
}

CallRateManager::~CallRateManager() {
    if (IsRunning()) Stop();
}

uint32_t CallRateManager::Now() const {
    return m_pClock != nullptr ? m_pClock->TickCount() : GetTickCount();
}

bool CallRateManager::StartTicks() {
    m_lastTickAt = Now();
    // The interval is passed to Start here; RestartTicks stops the thread and sets the throttle
    // first, so the new interval is the one passed.
    return Start(kThreadModeTick, m_nTickMs.load());
}

bool CallRateManager::RestartTicks(double callsPerSecond) {
    if (IsRunning()) Stop();
    SetPortThrottle(callsPerSecond);
    return StartTicks();
}

void CallRateManager::SetPortThrottle(double callsPerSecond) {
    m_dPortThrottle.store(callsPerSecond);
    m_nTickMs.store(TickIntervalFor(callsPerSecond));
}

void CallRateManager::OnMessage(int32_t id, void* /*data*/, int32_t /*param1*/,
                                int32_t /*param2*/) {
    switch (id) {
        case kThreadMsgTick: {
            // The thread's tick and the clock round their milliseconds apart;
            // a tick well short of the interval (a restart's first) waits.
            const uint32_t now = Now();
            // Unsigned subtraction gives the right difference even when the 32-bit millisecond
            // count wraps around.
            const uint32_t elapsed = now - m_lastTickAt;
            const int64_t tick = m_nTickMs.load();
            // A tick that arrives before 90% of the interval has passed is ignored. With 250 ms,
            // 224 ms elapsed fails (2240 < 2250) and 225 ms passes.
            if (int64_t{elapsed} * 10 < tick * 9) break;
            // The baseline moves only when a tick is accepted.
            m_lastTickAt = now;
            HandleTimerTick();
            break;
        }
        case kThreadMsgTimer:
            break;
        default:
            OVLTraceMessage("(CRMgr)\tOnMessage(): Unknown message received: [%d], file: [%s].", id,
                            "CallRateManager");
            break;
    }
}

void CallRateManager::Release(CSoftphoneChannel* channel, bool onTick) {
    const int32_t tracePort = channel->GetDialRequest().tracePort;
    // The phone number is copied into a local string, and that copy is used for both the trace and
    // the dial.
    const std::string phone = channel->GetPhone();
    const int index = static_cast<int>(channel->GetPortIndex());
    if (onTick)
        TraceIfEnabled(TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2, tracePort,
                       "(CRMgr)\tHandleTimerTick(): Dial, port: [%03d], phone: [%s].", index,
                       phone.c_str());
    else
        TraceIfEnabled(TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2, tracePort,
                       "(CRMgr)\taddChannelListTail(): Dial, port: [%03d], phone: [%s].", index,
                       phone.c_str());
    channel->PostDial(phone.c_str(), tracePort);
}

void CallRateManager::addChannelListTail(CSoftphoneChannel* channel) {
    if (channel == nullptr) return;
    CCritSecLock g(m_csQueue);
    // Channels are appended without a duplicate check; IsQueued lets a caller test first.
    if (m_dPortThrottle.load() != 0) {
        // When a channel joins an empty queue, the next tick is skipped. It is then released no
        // earlier than the tick after that, not on a tick that may be due at once.
        if (m_queue.empty()) m_bSkipNextTick = 1;
        m_queue.push_back(channel);
        return;
    }
    Release(channel, false);
}

CSoftphoneChannel* CallRateManager::IsQueued(CSoftphoneChannel* channel) {
    CCritSecLock g(m_csQueue);
    return std::find(m_queue.begin(), m_queue.end(), channel) != m_queue.end() ? channel : nullptr;
}

bool CallRateManager::RemoveQueued(CSoftphoneChannel* channel) {
    CCritSecLock g(m_csQueue);
    auto it = std::find(m_queue.begin(), m_queue.end(), channel);
    if (it == m_queue.end()) return false;
    m_queue.erase(it);
    return true;
}

CSoftphoneChannel* CallRateManager::PopNext() {
    CCritSecLock g(m_csQueue);
    if (m_queue.empty()) return nullptr;
    CSoftphoneChannel* channel = m_queue.front();
    m_queue.pop_front();
    return channel;
}

size_t CallRateManager::QueueLength() {
    CCritSecLock g(m_csQueue);
    return m_queue.size();
}

void CallRateManager::Clear() {
    CCritSecLock g(m_csQueue);
    m_queue.clear();
}

void CallRateManager::HandleTimerTick() {
    {
        // The flag is set by the dialing thread, so it is read under the lock.
        CCritSecLock g(m_csQueue);
        if (m_bSkipNextTick == 1) {
            m_bSkipNextTick = 0;
            return;
        }
    }
    // At most one channel is released per accepted tick, and Release runs outside the queue lock.
    if (CSoftphoneChannel* channel = PopNext()) Release(channel, true);
}
