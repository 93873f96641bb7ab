#include "dialer/node/CFailover.h"

#include <new>

#include "dialer/dispatch/CDispatch.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "runtime/CThread.h"

namespace {

constexpr const char* kFile = "Failover";
constexpr uint32_t kTraceWarn = TRACE_LEVEL_PROC3;  // 4
constexpr uint32_t kTraceInfo = TRACE_LEVEL_PROC5;  // 16

}  // namespace

CFailover::CFailover(CCTIAdapter* adapter, ICTISideControl* sides, CCallManager* calls)
    : m_pCTIAdapter(adapter), m_pSides(sides), m_pCalls(calls) {
    if (m_pCTIAdapter == nullptr)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "m_pCTIAdapter != NULL",
                       kFile, 30);
}

ICTISideControl* CFailover::Sides() const {
    return m_pSides != nullptr ? m_pSides : g_pCTISideControl.load();
}

void CFailover::OnMessage(int32_t id, void* data, int32_t, int32_t) {
    switch (id) {
        case DISPATCH_MSG_CTI_CALL:
            if (data != nullptr) CTI_Callback(*static_cast<const CCall*>(data));
            return;
        case kThreadMsgTick:
            HeartbeatMonitor();
            return;
        default:
            OVLTraceMessage("(FAILOVER)\tOnMessage(): Unknown message received: [%d], file: [%s].",
                            id, "Failover.cpp");
            return;
    }
}

int32_t CFailover::GetActiveSide() {
    ICTISideControl* sides = Sides();
    return sides != nullptr ? sides->GetActiveSide() : -1;
}

int32_t CFailover::GetStandbySide() {
    ICTISideControl* sides = Sides();
    return sides != nullptr ? sides->GetOtherConnectedSide() : -1;
}

int32_t CFailover::SideOfInvokeID(int32_t id) const {
    if (id == m_InvokeID[0]) return 0;
    if (id == m_InvokeID[1]) return 1;
    return -1;
}

void CFailover::ForceFailover() {
    m_bFailover = 1;
    CCallManager* calls = m_pCalls != nullptr ? m_pCalls : g_pCallManager.load();
    if (calls != nullptr) calls->ForceSessionClosed();
}

void CFailover::HeartbeatMonitor() {
    ICTISideControl* sides = Sides();
    if (sides == nullptr) return;

    m_bOwnClose = 0;  // its session-closed events came before this tick
    if (m_bRecheckActive) {
        m_bRecheckActive = 0;
        if (sides->GetActiveSide() == -1 && AnySideConnected()) m_bFailover = 1;
    }
    if (m_bFailover) {
        // The CTI client's reconnect thread takes over from here.
        sides->CloseCTIConnections();
        sides->ResetSides();
        m_bFailover = 0;
        m_bOwnClose = 1;
        // Heartbeats of the closed connections can no longer be answered; a
        // side reconnected before the next tick starts afresh.
        for (int side = 0; side < 2; ++side) {
            m_bOutstanding[side] = 0;
            m_TickCount[side] = 0;
        }
        return;
    }

    for (int side = 0; side < 2; ++side) {
        if (!sides->IsSideConnected(side)) {
            m_TickCount[side] = 0;
            m_bOutstanding[side] = 0;
            continue;
        }
        if (++m_TickCount[side] < kHeartbeatTicks) continue;
        const bool active = side == sides->GetActiveSide();
        if (m_bOutstanding[side]) {
            // A standby side that does not answer gets no new heartbeat until
            // it answers or drops.
            TraceIfEnabled(TRACE_CLASS_FAILOVER, kTraceWarn, 0,
                           "(FAILOVER)\tHeartbeatMonitor(): HeartBeat response not received from "
                           "CTI Server in: [%d] seconds, InvokeID: %d.",
                           kHeartbeatTicks - 1, m_InvokeID[side]);
            if (active) ForceFailover();
        } else {
            uint32_t invokeId = 0;
            const bool sent = m_pCTIAdapter->SendHeartbeat(invokeId, side);
            m_InvokeID[side] = static_cast<int32_t>(invokeId);
            if (sent) {
                TraceIfEnabled(TRACE_CLASS_FAILOVER, kTraceInfo, 0,
                               "(FAILOVER)\tHeartbeatMonitor(): SENT:HeartBeatRequest to CTI "
                               "Server Side %d; InvokeId: %d.",
                               side, m_InvokeID[side]);
                m_bOutstanding[side] = 1;
            } else if (active) {
                TraceIfEnabled(TRACE_CLASS_FAILOVER, kTraceInfo, 0,
                               "(FAILOVER)\tHeartbeatMonitor(): Unable to send HeartBeatRequest to "
                               "CTI Server, trying to fail over.");
                ForceFailover();
            }
        }
        m_TickCount[side] = 0;
    }
}

void CFailover::CTI_Callback(const CCall& call) {
    const int32_t active = GetActiveSide();
    if (call.m_nEventType == CallEvent::kHeartbeat) {
        const int32_t side = SideOfInvokeID(call.m_nInvokeID);
        const int32_t standby = GetStandbySide();
        if (side != -1 && side == active) {
            TraceIfEnabled(TRACE_CLASS_FAILOVER, kTraceInfo, 0,
                           "(FAILOVER)\tCTI_Callback(): Received:HeartBeatConf from CTI Server "
                           "Active Side %d; InvokeId: %d.",
                           side, call.m_nInvokeID);
        } else if (side != -1 && side == standby) {
            TraceIfEnabled(TRACE_CLASS_FAILOVER, kTraceInfo, 0,
                           "(FAILOVER)\tCTI_Callback(): Received:HeartBeatConf from CTI Server "
                           "Standby Side %d; InvokeId: %d.",
                           side, call.m_nInvokeID);
        } else {
            // A late answer to an earlier heartbeat, or one from a connection
            // since closed: it says nothing about the sides now, and the
            // unanswered heartbeat of a side already fails it over.
            TraceIfEnabled(TRACE_CLASS_FAILOVER, kTraceWarn, 0,
                           "(FAILOVER)\tCTI_Callback(): Received HeartBeatConf, InvokeIDs do not "
                           "match, sent ID: [%d], [%d], received ID: [%d].",
                           m_InvokeID[0], m_InvokeID[1], call.m_nInvokeID);
            return;
        }
        m_TickCount[side] = 0;
        m_bOutstanding[side] = 0;
        return;
    }
    // Closing the sessions hands on the loss of the active one: it says
    // nothing new, and a side reopened meanwhile must not be closed for it.
    if (call.m_nEventType == CallEvent::kSessionClosed && m_bOwnClose) return;
    if (active == 0 || active == 1) {
        // Any traffic of the active side is a sign of life. The session-closed
        // event of a lost side is handed on before that side is marked down,
        // so whether a side is still active is looked at again on the tick.
        m_TickCount[active] = 0;
        if (call.m_nEventType == CallEvent::kSessionClosed) m_bRecheckActive = 1;
        return;
    }
    // No side active: a standby side is never made active without a new
    // session open, so both are closed and opened again. With neither side
    // connected there is nothing to close; the CTI client is opening both.
    if (!AnySideConnected()) return;
    // An event raised before a session opened since (one that waited here
    // behind a tick or a slow message) speaks of the sessions before it: the
    // connected side is a new one, and the active one may be opening next.
    const uint32_t session = Sides()->SessionNumber();
    if (call.m_nCTISession != session) {
        TraceIfEnabled(TRACE_CLASS_FAILOVER, kTraceInfo, 0,
                       "(FAILOVER)\tCTI_Callback(): Event: [%d] of CTI session: [%u] ignored, "
                       "sessions opened since, current: [%u].",
                       call.m_nEventType, call.m_nCTISession, session);
        return;
    }
    m_bFailover = 1;
}

bool CFailover::AnySideConnected() const {
    ICTISideControl* sides = Sides();
    return sides != nullptr && (sides->IsSideConnected(0) || sides->IsSideConnected(1));
}

IFailoverMonitor* CreateFailoverMonitor() {
    return new (std::nothrow) CFailover(g_pCTIAdapter.load());
}
