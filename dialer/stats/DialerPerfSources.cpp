/*
 * Answers the performance counters' questions from the running dialer: queue depth and average
 * queue time from the dispatch thread, talking agents from the distributor held in the components,
 * port figures counted by owner from a port manager, totals from the skill-group manager, and the
 * refresh rate from configuration. Each method checks its own pointer and reads 0 when it is null,
 * with the refresh rate reading 1 instead, so an object built with any part missing still answers
 * every call.
 */
#include "dialer/stats/DialerPerfSources.h"

#include "dialer/config/CConfigMsgListener.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "runtime/CThread.h"

int32_t CDialerPerfSources::QueueDepth() {
    return m_pDispatch != nullptr ? static_cast<int32_t>(m_pDispatch->GetQueueDepth()) : 0;
}

int32_t CDialerPerfSources::AverageQueueTime() {
    return m_pDispatch != nullptr ? static_cast<int32_t>(m_pDispatch->GetAverageQueueTime()) : 0;
}

int32_t CDialerPerfSources::TalkingAgents() {
    IDialerDistributor* d = m_pComponents != nullptr ? m_pComponents->distributor.load() : nullptr;
    return d != nullptr ? d->GetMonitoredCallCount() : 0;
}

PerfPortFigures CDialerPerfSources::Ports() {
    PerfPortFigures f;
    CPortManager* ports = m_pPorts;
    // The dialer's own manager once it is in service (not created from here:
    // it takes the telephony adapter that exists when it is first made).
    if (ports == nullptr && m_pComponents != nullptr &&
        m_pComponents->portManager.load() != nullptr)
        ports = CPortManager::Instance();
    // No manager given and none in service: every figure keeps its default of 0.
    if (ports == nullptr) return f;
    CPortManager& p = *ports;
    using namespace PortOwner;
    // busyReservation is these three reserve owners; reservedAgent below is that sum plus the
    // callback reservations.
    int32_t reservePredictive = p.CountByOwner(RESERVE_PREDICTIVE);
    int32_t reservePreview = p.CountByOwner(RESERVE_PREVIEW);
    int32_t reservePreviewDirect = p.CountByOwner(RESERVE_PREVIEW_D);
    f.busyCustomer = p.CountByOwner(DIALER_PREDICTIVE) + p.CountByOwner(DIALER_PREVIEW) +
                     p.CountByOwner(DIALER_CALLBACK) + p.CountByOwner(DIALER_IVR);
    f.busyReservation = reservePredictive + reservePreview + reservePreviewDirect;
    f.idle = p.CountFreePorts();
    f.dialing = p.CountDialingPorts();
    f.reservedAgent = f.busyReservation + p.CountByOwner(RESERVE_CALLBACK);
    f.configured = p.GetConfiguredPorts();
    return f;
}

SkillGroupTotals CDialerPerfSources::Totals() {
    return CSkillGroupManager::Instance()->GetTotals();
}

// With no configuration listener, refreshes fall one second apart.
int32_t CDialerPerfSources::RefreshRate() {
    return m_pConfig != nullptr ? m_pConfig->Get(Tunable::DialerPerfMonRefreshRate) : 1;
}
