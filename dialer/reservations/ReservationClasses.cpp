/*
 * Builds the dispatch thread's agent reservation classes from a process-wide environment that
 * SetReservationEnvironment stores under a mutex. MakeReservationClasses copies that environment
 * under the lock and returns an empty set when the call manager, the CTI adapter or the timer
 * owner is missing. Otherwise it fills the links of one desktop monitor and one
 * ReservationServices value that all four reservations are built from.
 */
#include "dialer/reservations/ReservationClasses.h"

#include <mutex>

#include "cticlient/CTIClientServices.h"
#include "dialer/ports/CPortManager.h"
#include "dialer/reservations/CCallbackReservation.h"
#include "dialer/reservations/CPredictiveReservation.h"
#include "dialer/reservations/CPreviewReservation.h"
#include "dialer/stats/CStatisticFeed.h"
#include "logging/OVL.h"
#include "mediarouting/CMRManager.h"
#include "runtime/CThreadTimer.h"
#include "telephony/TelephonyAdapter.h"

namespace {

std::mutex g_lock;
ReservationEnvironment g_environment;

}  // namespace

void SetReservationEnvironment(ReservationEnvironment environment) {
    std::lock_guard<std::mutex> g(g_lock);
    g_environment = std::move(environment);
}

DialClassSet MakeReservationClasses(CDialerDistributor& distributor) {
    ReservationEnvironment env;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // A copy, so the lock is not held while the classes are built and a later
        // SetReservationEnvironment leaves this set untouched.
        env = g_environment;
    }
    DialClassSet set;
    CCallManager* calls = g_pCallManager.load();
    CCTIAdapter* cti = g_pCTIAdapter.load();
    // The timer owner is needed because the setTimer hook below captures it.
    if (calls == nullptr || cti == nullptr || env.timerOwner == nullptr) {
        OVLTraceMessage("(DDist)\tNo CTI client: agent reservations are not built.");
        return set;
    }
    DesktopMonitorServices m;
    m.cti = cti;
    m.callManager = calls;
    // With no feed in the environment, the process-wide statistic feed is used.
    m.feed = env.feed != nullptr ? env.feed : CStatisticFeed::Instance();
    m.parent = &distributor;
    m.ports = distributor.GetPortManager();
    m.post = env.post;
    auto monitor = std::make_unique<CDesktopMonitor>(
        m, env.monitorConfig ? env.monitorConfig() : DesktopMonitorConfig{});

    ReservationServices r;
    r.mr = g_pMRManager.load();
    r.ports = distributor.GetPortManager();
    r.parent = &distributor;
    r.callManager = calls;
    r.cti = cti;
    r.feed = m.feed;
    r.sip = g_pSipDispatch.load();
    CThread* owner = env.timerOwner;
    // Every reservation's timers go to the same owner thread, with the port number passed to
    // SetTimer.
    r.setTimer = [owner](int32_t port, uint32_t ms) {
        return CThreadTimer::GetInstance()->SetTimer(owner, ms, port);
    };
    r.killTimer = [](uint32_t id) { CThreadTimer::GetInstance()->KillTimer(id); };
    r.post = env.post;
    r.report = env.report;
    r.dialerState = env.dialerState;

    set.previewReservation = std::make_unique<CPreviewReservation>(r);
    // The direct preview takes the monitor's address before the set takes ownership; after the
    // move on the next line, monitor would be empty.
    set.previewDirectReservation = std::make_unique<CPreviewReservationDirect>(r, monitor.get());
    set.desktopMonitor = std::move(monitor);

    // ---- predictive and callback reservations ----
    set.predictiveReservation = std::make_unique<CPredictiveReservation>(r);
    CallbackSettings callbacks;
    callbacks.selector = env.personalCallbackDN;
    callbacks.peripheralId = env.peripheralId;
    set.callbackReservation = std::make_unique<CCallbackReservation>(r, std::move(callbacks));
    // ---- end of predictive and callback reservations ----

    OVLTraceMessage(
        "(DDist)\tDialing modes built into this dialer: desktop monitor, preview and direct "
        "preview reservations, predictive and callback reservations.");
    return set;
}
