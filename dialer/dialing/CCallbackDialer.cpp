/*
 * Runs a personal callback on a customer port paired with its agent's port. DialCallbackCustomer
 * pairs the two and sends the device attributes; after an answer, TransferCustomer hands the
 * customer to the agent through TransferToAgent. A customer port ends through CancelDial or
 * OnEndCallEvent: both clear the pairing or give the agent back, and OnEndCallEvent also closes
 * the call instance, hangs up and releases the port, treating PortOwner::NONE as already ended.
 * OnTimer turns each waiting state into a call result before ending the port, and leaves the
 * route-point waits to the base.
 */
#include "dialer/dialing/CCallbackDialer.h"

#include <cstdio>

#include "dialer/dialing/CDialerDistributorBase.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/TelephonyAdapter.h"

namespace {

// Where the transfer's "Agent not found" line says it comes from.
constexpr int32_t kAgentNotFoundLine = 471;

}  // namespace

CCallbackDialer::CCallbackDialer(const CustomerDialerLinks& links, PostObject post)
    : CAgentPairedDialer(links, std::move(post)) {
    // The tag opens every log line of this dialer, and m_traceClass is the class most of its
    // traces are filtered by.
    std::snprintf(m_szClassTag, sizeof m_szClassTag, "(CBD)");
    m_traceClass = TRACE_CLASS_CALLBACK;
}

void CCallbackDialer::SetReservation(CReservationClass* reservation) {
    if (reservation == nullptr)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n",
                       "m_pCallbackReservation != NULL", "CallbackDialer", 70);
    // Each call replaces the stored reservation.
    m_pReservation = reservation;
}

CPort* CCallbackDialer::DialCallbackCustomer(CPort* agent, CPort* customer) {
    // An agent port without a call instance has no record to dial, so the customer port is ended
    // and null returned.
    if (agent->m_pCallInstance != nullptr) {
        PairWithAgent(agent, customer);
        // The dial follows the confirmation (HandleSetDeviceAtribute).
        if (m_pParent->SetDeviceAttribute(customer)) return customer;
    }
    // Also reached when SetDeviceAttribute fails after the pairing, so this end gives the agent
    // back.
    OnEndCallEvent(nullptr, customer);
    return nullptr;
}

void CCallbackDialer::CancelDial(CPort* port) {
    // Ours while we give its agent back, or a port that has ended already.
    if (IsOwnCancel(port) || port->m_Owner == PortOwner::NONE) {
        port->SetPairedPort(nullptr);
        return;
    }
    if (port->m_pPairedPort != nullptr)
        TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "%s\tCancelDial(): Request received from reservation port: [%03d].",
                       m_szClassTag, port->m_pPairedPort->m_PortID);
    port->SetPairedPort(nullptr);
    // An answered customer already on its way to the agent keeps its call; only the pairing is
    // dropped.
    if (port->m_State == PortState::TRANSFER) return;
    // Still waiting for its agent: nothing was dialled, nothing to count.
    if (port->m_State != PortState::FIND_AGENT) {
        CountCancel(port->m_pSkillGroup);
        // Example: a port in DIAL_CUSTOMER with a record counts a cancel, reports kDispCancelled
        // and marks STOPPED before it ends; without a record only the cancel is counted.
        if (RecordOf(port) != nullptr) {
            m_pParent->SendCallResult(port, kDispCancelled);
            SetResult(port, CallResult::STOPPED);
        }
    }
    OnEndCallEvent(nullptr, port);
}

void CCallbackDialer::OnEndCallEvent(CCall* /*call*/, CPort* port) {
    if (port->m_Owner == PortOwner::NONE) return;  // ended already
    const int32_t state = port->m_State;
    // Idle and handed-over ports skip the result here; an instance they still hold is closed
    // further down.
    if (port->m_pCallInstance != nullptr && state != PortState::IDLE &&
        state != CustomerState::ANSWER_TRANSFER) {
        if (CCustomer* record = RecordOf(port)) {
            // A live customer who hung up during the dial or the transfer becomes
            // CUSTOMER_ABANDONED; the connection's CTI call id is kept on the record either way.
            if ((state == PortState::DIAL_CUSTOMER || state == PortState::TRANSFER) &&
                record->GetCallResult() == CallResult::VOICE)
                SetResult(port, CallResult::CUSTOMER_ABANDONED);
            if (const CCall* call = port->GetCall()) record->SetConnectionCallID(call->m_nCallID);
        }
        CloseCallInstance(port);
    }
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tOnEndCallEvent(): End call event port: [%03d], state: [%s].", m_szClassTag,
                   port->m_PortID, port->GetStateName());
    // The agent is given back, its call ended, before this port is hung up, so the reservation's
    // cancel that arrives meanwhile is recognised as ours.
    GiveBackAgent(port, true);
    // Still holding its instance (idle or handed over): the record is closed
    // here too, or it would be lost with the port.
    CloseCallInstance(port);
    // A port already marked hung up, as OnTelephonyEvent does after a softphone hang-up, skips the
    // hang-up request.
    if (!port->m_bHungUp) m_pSipDispatch->Hangup(0, port->m_PortID);
    m_pPortManager->ReleasePort(port->m_PortID, false);
}

void CCallbackDialer::OnTimer(CPort* port) {
    // The timer has fired, so its id is cleared first and a later KillPortTimer does not touch a
    // spent timer.
    port->m_TimerID = 0;
    CCustomer* record = RecordOf(port);
    const bool voice = record != nullptr && record->GetCallResult() == CallResult::VOICE;
    switch (port->m_State) {
        // This case ends the port itself and returns, so EndByTimer below does not run a second
        // time for the port.
        case PortState::DIAL_CUSTOMER:
            TraceIfEnabled(TRACE_CLASS_PREDICTIVE_DIALER, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tOnTimer(): Customer call terminated: begin_call event never "
                           "received: port: [%03d], state: [%s].",
                           m_szClassTag, port->m_PortID, port->GetStateName());
            // Example: VOICE counts an abandon and marks ABANDON; any other result with a record
            // becomes NO_DIALTONE; without a record nothing is marked.
            if (voice) {
                CountAbandon(port->m_pSkillGroup);
                SetResult(port, CallResult::ABANDON);
            } else if (record != nullptr) {
                SetResult(port, CallResult::NO_DIALTONE);
            }
            port->SetState(PortState::TIMEOUT);
            OnEndCallEvent(nullptr, port);
            return;
        case PortState::TRANSFER:
            // ownName true makes the log line name the operation; the port then ends by timer
            // below.
            TransferTimedOut(port, true);
            break;
        case PortState::WAIT_FOR_BEGIN:
            OVLTraceMessage(
                "%s\tOnTimer(): Timer received before begin call for port: [%03d], state: [%s].",
                m_szClassTag, port->m_PortID, port->GetStateName());
            if (voice) {
                CountAbandon(port->m_pSkillGroup);
                SetResult(port, CallResult::ABANDON);
            }
            break;
        // Only this case sends the abandoned disposition as well as setting the result.
        case CustomerState::ANSWER_TRANSFER:
            if (voice) {
                CountAbandon(port->m_pSkillGroup);
                SetResult(port, CallResult::ABANDON);
                m_pParent->SendCallResult(port, kDispAbandoned);
            }
            break;
        case CustomerState::GET_TARGET:
        case CustomerState::ABANDON_TRANSFER:
            // The route-point waits of an answering machine end as the base says.
            CCustomerDialerBase::OnTimer(port);
            return;
        default:
            // Any other state is only logged before the end by timer.
            TraceTimerBeforeTransfer(port, "OnTimer(): ");
            break;
    }
    EndByTimer(port, "OnTimer(): ");
}

// agent is read only for Transferring and Failed; NoAgent uses the port alone.
void CCallbackDialer::LogTransferStep(TransferStep step, CPort* port, CPort* agent) {
    switch (step) {
        case TransferStep::NoAgent:
            TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tTransferCustomer(): Agent not found, port: [%03d], portOwner: "
                           "[%d], line: [%d].",
                           m_szClassTag, port->m_PortID, port->m_Owner, kAgentNotFoundLine);
            return;
        case TransferStep::Transferring: {
            const CCall* own = port->GetCall();
            const CCall* agentCall = agent->GetCall();
            TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tTransferCustomer(): Transferring customer port: [%03d], "
                           "connection ID: [%s] to agent port: [%03d], connection ID: [%s].",
                           m_szClassTag, port->m_PortID, own != nullptr ? own->m_szDevice : "",
                           agent->m_PortID, agentCall != nullptr ? agentCall->m_szDevice : "");
            return;
        }
        case TransferStep::Failed:
            TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tTransferCustomer(): Customer transfer failed from port: [%03d], "
                           "agent port: [%03d].",
                           m_szClassTag, port->m_PortID, agent->m_PortID);
            return;
    }
}
