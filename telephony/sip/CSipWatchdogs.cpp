/*
 * Carries the watchdogs' heartbeat link and starts static routing. Heartbeat timers go to a test
 * hook when one is set, else to the server's heartbeat timer on the given thread. Each OPTIONS
 * probe is posted to the SIP user agent's reader. LoadStaticRoutes fills the route table at start
 * and, while a valid route is unanswered, starts one re-ping thread, which Stop (also run by the
 * destructor) ends and releases.
 */
#include "telephony/sip/CSipWatchdogs.h"

#include "logging/OVL.h"
#include "telephony/sip/CSipUAReader.h"
#include "telephony/sip/CSipUATelephonyServer.h"

CSipWatchdogs::CSipWatchdogs(CSipUATelephonyServer* server, CThread* thread,
                             std::function<void(double)> applyThrottle)
    : m_pServer(server),
      m_pThread(thread),
      m_heartbeat(server, this),
      m_capacity(server, std::move(applyThrottle)) {}

CSipWatchdogs::~CSipWatchdogs() {
    Stop();
}

void CSipWatchdogs::SetTimer(uint32_t intervalMs, int32_t parameter) {
    if (m_timerHook) return m_timerHook(intervalMs, parameter);
    m_pServer->SetHeartbeatTimer(m_pThread, intervalMs, parameter);
}

void CSipWatchdogs::SendOptions(const std::string& from, const std::string& target) {
    CSipUAReader* reader = m_pServer->GetReader();
    // Posted, not waited for: the dispatch thread never blocks on the user
    // agent. An OPTIONS that cannot be sent counts as a miss.
    if (!reader || !reader->Post([reader, from, target] {
            reader->GetMasterProfile().defaultFrom = from;
            if (!reader->SendOptions(target))
                OVLTraceMessage("(SipServer)\tHandleKeepAliveTimer(): OPTIONS to [%s] not sent.",
                                target.c_str());
        }))
        OVLTraceMessage("(SipServer)\tHandleKeepAliveTimer(): no SIP user agent.");
}

void CSipWatchdogs::LoadStaticRoutes() {
    // A server of type 1 loads no route file and starts no re-pinger.
    if (m_pServer->GetSIPServerType() == 1) return;
    CStaticRouteManager* routes = CStaticRouteManager::Instance();
    StaticRouteLoad load;
    load.folder = m_pServer->GetWorkingFolder();
    load.reporter = m_pServer->GetReporter();
    load.instanceName = routes->GetInstanceName();
    LoadStaticRouteFile(*routes, load);
    // At most one re-pinger exists: a later load leaves a running one alone, and when every valid
    // route already answered no thread is started.
    if (!routes->HasUnansweredRoutes() || m_pRoutePinger) return;
    m_pRoutePinger = std::make_unique<CStaticRoutePinger>(routes);
    if (!m_pRoutePinger->Start(STATIC_ROUTE_REPING_MS)) {
        OVLTraceMessage("(SRM)\tCould not start the route re-ping thread.");
        // A failed start leaves no pinger, so a later LoadStaticRoutes tries again.
        m_pRoutePinger.reset();
    }
}

void CSipWatchdogs::Stop() {
    // The thread is stopped before its object is destroyed; with no pinger this does nothing, so a
    // second Stop is harmless.
    if (m_pRoutePinger) m_pRoutePinger->Stop();
    m_pRoutePinger.reset();
}
