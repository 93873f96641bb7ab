/*
 * Runs restrictive (maintenance) dialing on its own thread, which can be started once. Every
 * outside effect goes through an optional hook and is skipped when that hook is empty. The thread
 * reports status 5, sets that dialer state and posts a release-all, then waits on two events. The
 * disconnect event deactivates media routing, sends half-hour data early, reports status 6 and
 * posts a release-all again. The shutdown event ends the loop. Stop marks the object stopped for
 * good, wakes the thread through the shutdown event while the events are open, and joins it.
 */
#include "dialer/operations/CRestrictiveDialing.h"

#include <system_error>

#include "dialer/dispatch/DialerStatusMessage.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"

namespace {

constexpr int32_t kMsgReleaseAllRecords = 2090;
constexpr int32_t kMsgMaintenanceComplete = 220;
constexpr int32_t kReleaseAllParam = 100;

void Trace(const char* line) {
    TraceIfEnabled(TRACE_CLASS_DISTRIBUTOR, TRACE_LEVEL_PROC2, 0, "%s", line);
}

}  // namespace

CRestrictiveDialing::CRestrictiveDialing(RestrictiveDialingHooks hooks)
    : m_hooks(std::move(hooks)) {}

// Stopping here keeps the thread from outliving the object it runs on.
CRestrictiveDialing::~CRestrictiveDialing() {
    Stop();
}

void CRestrictiveDialing::Stop() {
    std::lock_guard<std::mutex> g(m_threadLock);
    // The flag is set under the lock before the joinable check, so any later Start returns false,
    // even if the thread never started.
    m_bStopped = true;
    if (!m_thread.joinable()) return;
    // Quiet makes the thread skip pending disconnect work and the completion post.
    m_bQuiet.store(true);
    if (m_bEventsOpen.load()) m_hMMwaitForShutdown.Set();
    m_thread.join();
}

bool CRestrictiveDialing::Start() {
    std::lock_guard<std::mutex> g(m_threadLock);
    // The exchange lets Start succeed at most once, and the lock orders it against Stop.
    if (m_bStopped || m_bStarted.exchange(true)) return false;
    OVLTraceMessage("(DDist)\tStartRestrictiveDialingThread(), Starting new thread.");
    try {
        if (m_hooks.startThread)
            m_thread = m_hooks.startThread([this] { Run(); });
        else
            m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        OVLTraceMessage("MM Thread unable to create restrictrive dialing thread.");
        // Clearing the flag lets a later Start try again.
        m_bStarted.store(false);
        return false;
    }
    return true;
}

// Both events share one open flag, so the argument is not consulted.
bool CRestrictiveDialing::IsValidHandle(MaintenanceEvent /*which*/) const {
    return m_bEventsOpen.load();
}

bool CRestrictiveDialing::SignalEvent(MaintenanceEvent which) {
    if (!m_bEventsOpen.load()) return false;
    (which == MaintenanceEvent::DisconnectMR ? m_hMMDisconnectMR : m_hMMwaitForShutdown).Set();
    return true;
}

bool CRestrictiveDialing::SendMMStatus(int32_t status) {
    uint8_t message[kDialerStatusSize];
    BuildDialerStatusMessage(status, message);
    // Success needs the hook to be present and to return true, and a missing hook is traced as a
    // failure.
    if (m_hooks.sendToCampaignManager && m_hooks.sendToCampaignManager(message, sizeof message))
        return true;
    OVLTraceMessage("MMDialer Failed sent MM status to CM Msg type %d", status);
    return false;
}

void CRestrictiveDialing::PostReleaseAll() {
    if (m_hooks.postObject) m_hooks.postObject(kMsgReleaseAllRecords, nullptr, kReleaseAllParam);
}

void CRestrictiveDialing::Run() {
    SendMMStatus(5);
    if (m_hooks.setDialerState) m_hooks.setDialerState(5);
    PostReleaseAll();
    Trace("(DDist)\tMM Dialer Flushed Partial records and stopped reserving new agents");
    for (;;) {
        // Index 0 is the disconnect event and 1 the shutdown event, in the order listed; any other
        // value waits again.
        const int which = Event::WaitAny({&m_hMMDisconnectMR, &m_hMMwaitForShutdown});
        if (which == 1) break;
        if (which != 0) continue;
        Trace(
            "(DDist)\tMM All Agent reservation complete, disconnect MR and inform to make other "
            "dialer active");
        // When quiet, the loop ends before touching media routing.
        if (m_bQuiet.load()) break;
        if (m_hooks.deactivateMediaRouting) m_hooks.deactivateMediaRouting();
        Trace("(DDist)\tSending Half Hour data early for MM dialer");
        if (m_hooks.sendHalfHourEarly) m_hooks.sendHalfHourEarly();
        SendMMStatus(6);
        PostReleaseAll();
        Trace("(DDist)\tDialer is in MM-Monitor mode");
        // The reset makes the next wait block until another disconnect signal arrives.
        m_hMMDisconnectMR.Reset();
    }
    Trace("(DDist)\tDialer is in MM-shutdown mode");
    // The completion message is posted only when the shutdown did not come from Stop.
    if (m_hooks.post && !m_bQuiet.load()) m_hooks.post(kMsgMaintenanceComplete);
    m_hMMwaitForShutdown.Reset();
    // From here SignalEvent returns false, and Stop no longer sets the shutdown event.
    m_bEventsOpen.store(false);
    Trace("(DDist)\tMM Thread exiting");
    m_bFinished.store(true);
}
