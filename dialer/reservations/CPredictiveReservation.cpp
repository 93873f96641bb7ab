/*
 * Keeps agents reserved for the predictive pacing engine. PredictiveReserve reserves agents one at
 * a time through the base ReserveAgent, which allocates a RESERVE_PREDICTIVE port and sends the
 * media-routing request. It then stamps each port with the first letter of the request's type and
 * of its mode; a count of zero instead gives back every available agent of the group. Every way a
 * port ends (a CTI end, a timer, a failed step or ReleaseAgent) arrives at OnEndCallEvent. That
 * method clears the port's own call and asks the partner dialer to cancel calls the group can no
 * longer take, then hangs up and frees the port.
 */
#include "dialer/reservations/CPredictiveReservation.h"

#include <vector>

#include "cticlient/CTIClientServices.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"

namespace {

constexpr uint16_t kClass = TRACE_CLASS_PREDICTIVE_RESV;
// The pacing engine's own lines carry its class.
constexpr uint16_t kRequestClass = TRACE_CLASS_SGMONITOR;
// Mode 1 of the dialer's cancel: calls still queued for dialing go back.
constexpr int32_t kCancelResetQueued = 1;

// The states in which an ending reservation leaves the group with one agent
// fewer than the dialer is pacing for.
constexpr int32_t kAgentLostStates[] = {
    PortState::TIMEOUT,           PortState::PORT_DEVICE_ATTRIB,
    PortState::DIAL_SKILL_GROUP,  PortState::GET_AGENT,
    PortState::ANSWER_CALL,       PortState::WAIT_FOR_BEGIN,
    PortState::AGENT_AVAILABLE,   PortState::HELD_CALL,
    PortState::QUERY_AGENT_STATE, PortState::PORT_WAIT_FOR_AGENT_DESKSETTING,
};

// Linear scan of kAgentLostStates: AGENT_AVAILABLE or TIMEOUT gives true, and any state not in the
// table gives false.
bool LosesAnAgent(int32_t state) {
    for (int32_t s : kAgentLostStates)
        if (s == state) return true;
    return false;
}

}  // namespace

CPredictiveReservation::CPredictiveReservation(ReservationServices services)
    : CReservationBase(std::move(services), "(PDR)") {}

void CPredictiveReservation::PredictiveReserve(const ReserveRequest& request) {
    // A count of zero is the give-back form of the request; no port is reserved.
    if (request.count == 0) {
        CancelAll(request.group);
        return;
    }
    // Failed reservations do not stop the loop, and they are counted only for the trace. For
    // example, a count of 3 where the second allocation fails leaves two ports reserved and traces
    // a missed count of 1.
    int32_t missed = 0;
    for (int32_t i = 0; i < request.count; ++i) {
        CPort* port = CReservationBase::ReserveAgent(request.group);
        if (port == nullptr) {
            ++missed;
            continue;
        }
        // Only the first character of the request's type and mode is kept, as a one-letter
        // null-terminated string; the same buffer is reused for the mode.
        char letter[2] = {request.type[0], 0};
        port->SetTypeLetter(letter);
        letter[0] = request.mode[0];
        port->SetModeLetter(letter);
    }
    TraceIfEnabled(kRequestClass, TRACE_LEVEL_PROC2, 0,
                   "%s\tPredictive reserve request, SG: [%d], count: [%d], missed count[%d].",
                   m_Tag, request.group->PeripheralNumber, request.count, missed);
}

void CPredictiveReservation::CancelAll(CSkillGroup* group) {
    if (group == nullptr)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "pSkillgroup != NULL",
                       "PredictiveReservation", 95);
    // Picked first: each release changes the ports' states.
    std::vector<CPort*> available;
    // The ports are collected before any is released, and only predictive ports of this group that
    // already hold an agent qualify; ports still on their way to an agent are left running.
    for (CPort* port : m_s.ports->PortsInOrder())
        if (port->m_Owner == PortOwner::RESERVE_PREDICTIVE && port->m_pSkillGroup == group &&
            port->m_State == PortState::AGENT_AVAILABLE)
            available.push_back(port);
    // Each release goes through ReleaseAgent and so through OnEndCallEvent, which also trims the
    // dialer's calls for the group.
    for (CPort* port : available) ReleaseAgent(port, true);
    if (!available.empty())
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, 0,
                       "%s\tCanceled all predictive reservation calls for skill group ID: [%d], "
                       "count[%d].",
                       m_Tag, group->SkillGroupID, static_cast<int32_t>(available.size()));
}

void CPredictiveReservation::ReleaseAgent(CPort* port, bool /*force*/) {
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tRelease agent request, port: [%03d], state: [%s].", m_Tag, port->m_PortID,
                   port->GetStateName());
    // The port is marked as ended by CTI before the shared end path runs.
    port->SetCTIEnd(true);
    OnEndCallEvent(nullptr, port);
}

void CPredictiveReservation::OnEndCallEvent(CCall* /*call*/, CPort* port) {
    // Once a port has ended, its owner is no longer RESERVE_PREDICTIVE, so a repeated end of the
    // same port stops at the next check.
    if (port == nullptr) return;
    if (port->m_Owner != PortOwner::RESERVE_PREDICTIVE) {
        // Ended already: a late event or a second release of a freed port.
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "%s\tEnd port: [%03d] ignored, owner: [%s].", m_Tag, port->m_PortID,
                       port->GetOwnerName());
        return;
    }
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID, "%s\tEnd port: [%03d].", m_Tag,
                   port->m_PortID);
    // The timer is cancelled first so that it cannot fire later and run the end path on a port
    // that is already freed.
    CancelTimer(port);
    CCallInstance* instance = port->m_pCallInstance;
    // The port's own reservation call is cleared on the switch and dropped from the call manager.
    // If the port has a record, the reservation time is stamped on it from the tick taken when the
    // call was placed.
    if (CCall* own = port->GetCall()) {
        m_s.cti->ClearConnection(*own);
        if (instance->m_pCustomer != nullptr)
            instance->m_pCustomer->SetReservationTime(port->m_MakeCallTick);
        m_s.callManager->RemoveCall(own->m_nCallID);
    }
    CSkillGroup* group = port->m_pSkillGroup;
    // The dialer is trimmed only when the ending state held or was about to hold an agent, a group
    // is known and a partner dialer has been set.
    if (LosesAnAgent(port->m_State) && group != nullptr && m_pPredictiveDialer != nullptr) {
        // This port still counts among the group's agents: the group's
        // excess works that in.
        const int32_t agents =
            m_s.ports->CountByOwnerAndGroup(PortOwner::RESERVE_PREDICTIVE, group);
        const int32_t dialing =
            m_s.ports->CountByOwnerAndGroup(PortOwner::DIALER_PREDICTIVE, group);
        // ExcessPorts is given counts that still include this port. The cancel uses the
        // queued-calls mode so that calls still waiting to be dialed go back.
        m_pPredictiveDialer->CancelCalls(group, group->ExcessPorts(agents, dialing),
                                         kCancelResetQueued);
    }
    // The line is hung up before the port is reset, because the reset frees the call instance.
    HangupPort(port);
    // The reset frees the port's call instance and its call record.
    m_s.ports->ReleasePort(port, false);
}
