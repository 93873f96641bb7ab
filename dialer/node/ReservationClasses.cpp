/*
 * Builds the distributor's set of reservations and dialers from an environment the dialer stores
 * once under a lock, together with the process-wide call manager, CTI adapter, SIP and
 * media-routing pointers read at build time. Without a call manager, a CTI adapter or a timer
 * owner, the set stays empty. Otherwise the desktop monitor and the predictive, callback, preview
 * and direct preview reservations are built. The predictive and IVR dialers also need the SIP
 * side, and the preview and callback dialers need it plus a post function. The names of what was
 * built are gathered into one start-up trace line.
 */
#include "dialer/node/ReservationClasses.h"

#include <mutex>
#include <optional>
#include <string>

#include "cticlient/CTIClientServices.h"
#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/dialing/CCallbackDialer.h"
#include "dialer/dialing/CIVRDialer.h"
#include "dialer/dialing/CPredictiveDialer.h"
#include "dialer/dialing/CPreviewDialer.h"
#include "dialer/model/CPortManager.h"
#include "dialer/reservations/CCallbackReservation.h"
#include "dialer/reservations/CPredictiveReservation.h"
#include "dialer/reservations/CPreviewReservation.h"
#include "logging/OVL.h"
#include "mediarouting/CMRManager.h"
#include "runtime/CThreadTimer.h"
#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServices.h"

namespace {

// Guards g_environment, which SetReservationEnvironment writes and MakeReservationClasses copies
// out.
std::mutex g_lock;
ReservationEnvironment g_environment;

// ---- the customer dialers ----

// What every customer dialer of the process is linked to but its target
// service; none without the SIP side.
std::optional<CustomerDialerLinks> CustomerLinks(CDialerDistributor& distributor,
                                                 const ReservationEnvironment& env,
                                                 CDesktopMonitor* monitor, CCallManager* calls,
                                                 CCTIAdapter* cti) {
    ISipDispatch* sip = g_pSipDispatch.load();
    ISipUATelephonyServer* server = g_pSipUATelephonyServer.load();
    // Both SIP pointers must be set; if either is missing, no customer dialer is built at all.
    if (sip == nullptr || server == nullptr) return std::nullopt;
    // targets stays unset here, and each caller fills it in on its own copy.
    CustomerDialerLinks links;
    links.timer = CThreadTimer::GetInstance();
    links.timerOwner = env.timerOwner;
    links.portManager = distributor.GetPortManager();
    links.feed = CStatisticFeed::Instance();
    links.desktopMonitor = monitor;
    links.callManager = calls;
    links.ctiAdapter = cti;
    links.parent = &distributor;
    links.telephonyServer = server;
    links.sipDispatch = sip;
    links.lowEnergyCallReporting = env.lowEnergyCallReporting;
    return links;
}

// Both dialers or none; the names of what was built go into the start-up line.
void AddAutoDialers(DialClassSet& set, std::optional<CustomerDialerLinks> links,
                    const ReservationEnvironment& env, CDesktopMonitor* monitor,
                    std::string& built) {
    // links arrives by value, so the target service set below stays with this pair and does not
    // reach the preview and callback dialers.
    if (!links) {
        OVLTraceMessage("(DDist)\tNo SIP side: the predictive and IVR dialers are not built.");
        return;
    }
    // links holds only the raw pointer; the shared pointer in hooks.owned is what goes with the
    // dialers, and both dialers use this one service.
    auto targets = std::make_shared<CMRTargetService>(g_pMRManager.load());
    links->targets = targets.get();
    AutoDialerHooks hooks;
    hooks.post = env.post;
    hooks.cancelDialingCalls = env.cancelDialingCalls;
    hooks.monitor = monitor;
    hooks.owned = {targets};
    set.predictiveDialer = std::make_unique<CPredictiveDialer>(*links, hooks);
    set.ivrDialer = std::make_unique<CIVRDialer>(*links, std::move(hooks));
    built += ", predictive and IVR dialers";
}

// The preview and callback dialers, sharing one target service, or none.
void AddAgentPairedDialers(DialClassSet& set, std::optional<CustomerDialerLinks> links,
                           const ReservationEnvironment& env, std::string& built) {
    // An empty post function counts as missing, because both dialers are given it.
    if (!links || !env.post) {
        OVLTraceMessage(
            "(DDist)\tNo SIP or CTI side: the preview and callback dialers are not "
            "built.");
        return;
    }
    auto targets = std::make_shared<CMRTargetService>(g_pMRManager.load());
    links->targets = targets.get();
    auto preview = std::make_unique<CPreviewDialer>(*links, env.post);
    auto callback = std::make_unique<CCallbackDialer>(*links, env.post);
    // Both dialers are handed the shared pointer, because links carries only the raw one.
    preview->Keep(targets);
    callback->Keep(targets);
    set.previewDialer = std::move(preview);
    set.callbackDialer = std::move(callback);
    built += ", preview and callback dialers";
}

}  // namespace

// Replaces the whole environment; a build already running keeps the copy it took.
void SetReservationEnvironment(ReservationEnvironment environment) {
    std::lock_guard<std::mutex> g(g_lock);
    g_environment = std::move(environment);
}

DialClassSet MakeReservationClasses(CDialerDistributor& distributor) {
    ReservationEnvironment env;
    {
        std::lock_guard<std::mutex> g(g_lock);
        // Copied under the lock and then used unlocked, so a later SetReservationEnvironment
        // cannot change this build halfway.
        env = g_environment;
    }
    DialClassSet set;
    CCallManager* calls = g_pCallManager.load();
    CCTIAdapter* cti = g_pCTIAdapter.load();
    if (calls == nullptr || cti == nullptr || env.timerOwner == nullptr) {
        OVLTraceMessage("(DDist)\tNo CTI client: agent reservations are not built.");
        return set;
    }
    DesktopMonitorServices m;
    m.cti = cti;
    m.callManager = calls;
    m.feed = env.feed != nullptr ? env.feed : CStatisticFeed::Instance();
    m.parent = &distributor;
    m.ports = distributor.GetPortManager();
    m.post = env.post;
    m.config = env.monitorConfig;
    // monitorConfig is called once here for the initial settings and is also stored in m.config
    // for later use; without it the monitor starts from default settings.
    auto monitor = std::make_unique<CDesktopMonitor>(
        m, env.monitorConfig ? env.monitorConfig() : DesktopMonitorConfig{});

    ReservationServices r;
    r.mr = g_pMRManager.load();
    r.ports = distributor.GetPortManager();
    r.parent = &distributor;
    r.callManager = calls;
    r.cti = cti;
    // The reservations share the monitor's feed, including its fallback to the process's feed.
    r.feed = m.feed;
    r.sip = g_pSipDispatch.load();
    CThread* owner = env.timerOwner;
    // The lambda captures the owner pointer, so expiries go to the thread named at build time; the
    // port number is passed to SetTimer along with the delay.
    r.setTimer = [owner](int32_t port, uint32_t ms) {
        return CThreadTimer::GetInstance()->SetTimer(owner, ms, port);
    };
    r.killTimer = [](uint32_t id) { CThreadTimer::GetInstance()->KillTimer(id); };
    r.post = env.post;
    r.report = env.report;
    r.dialerState = env.dialerState;

    std::string built = "desktop monitor, preview and direct preview reservations";
    // ---- predictive and callback reservations ----
    set.predictiveReservation = std::make_unique<CPredictiveReservation>(r);
    CallbackSettings callbacks;
    callbacks.selector = env.personalCallbackDN;
    callbacks.peripheralId = env.peripheralId;
    set.callbackReservation = std::make_unique<CCallbackReservation>(r, std::move(callbacks));
    built += ", predictive and callback reservations";
    // ---- end of predictive and callback reservations ----

    const std::optional<CustomerDialerLinks> links =
        CustomerLinks(distributor, env, monitor.get(), calls, cti);
    AddAutoDialers(set, links, env, monitor.get(), built);

    set.previewReservation = std::make_unique<CPreviewReservation>(r);
    set.previewDirectReservation = std::make_unique<CPreviewReservationDirect>(r, monitor.get());

    // ---- the preview and callback dialers ----
    AddAgentPairedDialers(set, links, env, built);

    // The monitor moves into the set only now, after its raw pointer has gone to the dialers and
    // the direct preview reservation; from here the set owns it.
    set.desktopMonitor = std::move(monitor);
    OVLTraceMessage("(DDist)\tDialing modes built into this dialer: %s.", built.c_str());
    return set;
}
