/*
 * Dials a customer for an agent already reserved for preview, pairs the agent and customer ports,
 * and follows the customer port until it is transferred, cancelled or ended. DialCustomerForAgent
 * allocates and pairs the port and returns it only when the dial has started. CancelDial answers
 * the reservation's cancel request. OnEndCallEvent is the exit that settles the result, gives the
 * agent back, closes the call instance, hangs up and releases the port. OnTimer maps each
 * timed-out state to its handling, and LogTransferStep traces the steps of a transfer to the
 * agent.
 */
#include "dialer/dialing/CPreviewDialer.h"

#include <cstdio>
#include <string>

#include "dialer/dialing/CDialerDistributorBase.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/TelephonyAdapter.h"

CPreviewDialer::CPreviewDialer(const CustomerDialerLinks& links, PostObject post)
    : CAgentPairedDialer(links, std::move(post)) {
    std::snprintf(m_szClassTag, sizeof m_szClassTag, "(PVD)");
    m_traceClass = TRACE_CLASS_PREVIEW_DIALER;
}

void CPreviewDialer::SetReservation(CReservationClass* reservation) {
    // The null case is reported but still stored; DialCustomerForAgent checks the pointer before
    // it releases an agent.
    if (reservation == nullptr)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n",
                       "m_pPreviewReservation != NULL", "PreviewDialer", 70);
    m_pReservation = reservation;
}

CPort* CPreviewDialer::DialCustomerForAgent(CPort* agent) {
    // With no free port, the agent goes back to the reservation with true, and null tells the
    // caller that nothing was dialed.
    CPort* customer = m_pPortManager->AllocatePort(PortOwner::DIALER_PREVIEW, agent->m_pSkillGroup,
                                                   PortState::PORT_DEVICE_ATTRIB);
    if (customer == nullptr) {
        OVLTraceMessage(
            "%s\tDialCustomer(): Unable to allocate port for dialing customer record, release "
            "agent port: [%03d], state: [%s].",
            m_szClassTag, agent->m_PortID, agent->GetStateName());
        if (m_pReservation != nullptr) m_pReservation->ReleaseAgent(agent, true);
        return nullptr;
    }
    // An agent without a call instance cannot be dialed for, so the new port is ended before it is
    // paired and null is returned.
    if (agent->m_pCallInstance == nullptr) {
        OnEndCallEvent(nullptr, customer);
        return nullptr;
    }
    PairWithAgent(agent, customer);
    customer->SetState(PortState::PORT_DEVICE_ATTRIB);
    DialCustomer(customer);
    // A dial that could not start has ended the port and given the agent back.
    const bool started = customer->m_Owner == PortOwner::DIALER_PREVIEW &&
                         customer->m_State == PortState::DIAL_CUSTOMER;
    return started ? customer : nullptr;
}

void CPreviewDialer::CancelDial(CPort* port) {
    // Ours while we give its agent back, or a port that has ended already.
    if (IsOwnCancel(port) || port->m_Owner == PortOwner::NONE) {
        port->SetPairedPort(nullptr);
        return;
    }
    if (port->m_pPairedPort != nullptr)
        TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "%s\tCancel dial request received from reservation port: [%03d].",
                       m_szClassTag, port->m_pPairedPort->m_PortID);
    // The pairing is dropped on every path through this method, and also in the early return
    // above.
    port->SetPairedPort(nullptr);
    // A customer on the way to the agent: the transfer ends on its own.
    if (port->m_State == PortState::TRANSFER) return;
    // In any other state the cancel is counted, a port with a record gets the cancelled
    // disposition and a STOPPED result, and the port is ended.
    CountCancel(port->m_pSkillGroup);
    if (RecordOf(port) != nullptr) {
        m_pParent->SendCallResult(port, kDispCancelled);
        SetResult(port, CallResult::STOPPED);
    }
    OnEndCallEvent(nullptr, port);
}

void CPreviewDialer::OnEndCallEvent(CCall* /*call*/, CPort* port) {
    // Returning on owner NONE makes a second end of the same port do nothing.
    if (port->m_Owner == PortOwner::NONE) return;  // ended already
    const int32_t state = port->m_State;
    if (port->m_pCallInstance != nullptr && state != PortState::IDLE &&
        state != CustomerState::ANSWER_TRANSFER) {
        // Reclassification happens only for a VOICE result: while dialing it becomes a customer
        // abandon, and in TRANSFER it becomes a network machine with transfer-failed disposition
        // or a customer abandon, depending on bReclassifyTransferFailures.
        if (CCustomer* record = RecordOf(port)) {
            const bool voice = record->GetCallResult() == CallResult::VOICE;
            if (voice && state == PortState::DIAL_CUSTOMER) {
                SetResult(port, CallResult::CUSTOMER_ABANDONED);
            } else if (voice && state == PortState::TRANSFER) {
                if (m_pParent->GetDistConfig().bReclassifyTransferFailures) {
                    SetResult(port, CallResult::NETWORK_ANS_MACHINE);
                    m_pParent->SendCallResult(port, kDispTransferFailed);
                } else {
                    SetResult(port, CallResult::CUSTOMER_ABANDONED);
                    m_pParent->SendCallResult(port, kDispAbandoned);
                }
            }
        }
        CloseCallInstance(port);
    }
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tEnd call event port: [%03d], state: [%s].", m_szClassTag, port->m_PortID,
                   port->GetStateName());
    // The agent is given back with true before the port's own call instance is closed and the line
    // is hung up.
    GiveBackAgent(port, true);
    // Still holding its instance (idle or handed over): the record is closed
    // here too, or it would be lost with the port.
    CloseCallInstance(port);
    m_pSipDispatch->Hangup(0, port->m_PortID);
    // Release by port id is the last step; after it the owner check at the top sees the port as
    // ended.
    m_pPortManager->ReleasePort(port->m_PortID, false);
}

void CPreviewDialer::OnTimer(CPort* port) {
    // The fired timer's id is cleared first; all cases except the two route-point waits end in
    // EndByTimer.
    port->m_TimerID = 0;
    switch (port->m_State) {
        case PortState::DIAL_CUSTOMER:
            TraceIfEnabled(TRACE_CLASS_PREDICTIVE_DIALER, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tCustomer Call terminated - begin_call event never received: "
                           "port: [%03d], state: [%s].",
                           m_szClassTag, port->m_PortID, port->GetStateName());
            BeginCallNeverCame(port);
            break;
        case PortState::TRANSFER:
            // A transfer that timed out is handled by TransferTimedOut with false, and the port is
            // then ended by timer.
            TransferTimedOut(port, false);
            break;
        case CustomerState::GET_TARGET:
        case CustomerState::ABANDON_TRANSFER:
            // The route-point waits of an answering machine end as the base says.
            CCustomerDialerBase::OnTimer(port);
            return;
        default:
            TraceTimerBeforeTransfer(port);
            break;
    }
    EndByTimer(port);
}

void CPreviewDialer::LogTransferStep(TransferStep step, CPort* port, CPort* agent) {
    // NoAgent traces nothing; Transferring adds the customer's phone and dial list id only when
    // the port has a record; Failed names both ports.
    switch (step) {
        case TransferStep::NoAgent:
            return;
        case TransferStep::Transferring: {
            const CCall* agentCall = agent->GetCall();
            const char* connection = agentCall != nullptr ? agentCall->m_szDevice : "";
            if (const CCustomer* record = RecordOf(port)) {
                const std::string phone = record->GetPhone();
                TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                               "%s\tTransferring customer port: [%03d], to agent port: [%03d], "
                               "connection ID: [%s], customer: [%s], dial ID: [%d].",
                               m_szClassTag, port->m_PortID, agent->m_PortID, connection,
                               phone.c_str(), record->GetDialingListID());
            } else {
                TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                               "%s\tTransferring customer port: [%03d], to agent port: [%03d], "
                               "connection ID: [%s].",
                               m_szClassTag, port->m_PortID, agent->m_PortID, connection);
            }
            return;
        }
        case TransferStep::Failed:
            TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tCustomer transfer failed from port: [%03d], agent port: [%03d].",
                           m_szClassTag, port->m_PortID, agent->m_PortID);
            return;
    }
}
