// The customer side of a call for an agent who took its record; see
// CAgentPairedDialer.h.
#include "dialer/dialing/CAgentPairedDialer.h"

#include <string>
#include <utility>

#include "cticlient/CTIClientServices.h"
#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/dialing/CCallbackDialer.h"
#include "dialer/dialing/CDialerDistributor.h"
#include "dialer/dialing/CPreviewDialer.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CSkillGroup.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServices.h"

// m_post is how closed call instances that still hold a customer are handed off; an empty one is
// reported through OVLFailMessage at construction.
CAgentPairedDialer::CAgentPairedDialer(const CustomerDialerLinks& links, PostObject post)
    : CCustomerDialerBase(links), m_post(std::move(post)) {
    if (!m_post)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "m_post != NULL",
                       "AgentPairedDialer", 40);
}

// Without a reservation the dialer only traces and stays idle; otherwise the reservation is kept
// for giving agents back later.
void CAgentPairedDialer::SetPartner(CReservationClass* reservation) {
    if (reservation == nullptr) {
        OVLTraceMessage("%s\tNo reservation is built for this dialer: it stays idle.",
                        m_szClassTag);
        return;
    }
    SetReservation(reservation);
}

// Only a paired port has an agent to give back. The agent is released before the pairing is
// cleared, because GiveBackAgent finds the agent through m_pPairedPort.
void CAgentPairedDialer::ReleaseAgentPort(CPort* port) {
    if (port->m_pPairedPort == nullptr) return;
    GiveBackAgent(port, false);
    port->SetPairedPort(nullptr);
}

// Counts the cancel both in the group's running total and in today's figures; a null group counts
// nothing.
void CAgentPairedDialer::CountCancel(CSkillGroup* group) {
    if (group == nullptr) return;
    ++group->m_CallsCancelled;
    ++group->Today.cancelled;
}

// Links the two ports both ways and moves the agent's skill group, customer record and type and
// mode letters to the customer port. The agent port must have a call instance, because `from` is
// used without a check.
void CAgentPairedDialer::PairWithAgent(CPort* agent, CPort* customer) {
    CCallInstance* from = agent->m_pCallInstance;
    customer->SetPairedPort(agent);
    agent->SetPairedPort(customer);
    if (CCallInstance* to = customer->m_pCallInstance) {
        to->m_pSkillGroup = from->m_pSkillGroup;
        to->m_pPort = customer;
    }
    customer->SetCustomerRecord(from->m_pCustomer);
    customer->SetTypeLetter(agent->m_TypeLetter);
    customer->SetModeLetter(agent->m_ModeLetter);
    // The record travels with the customer port from here on: an agent port
    // that ends now gives up its share instead of returning the record too.
    agent->SetState(PortState::AGENT_RESERVE);
}

void CAgentPairedDialer::GiveBackAgent(CPort* port, bool force) {
    CPort* agent = port->m_pPairedPort;
    if (agent == nullptr || m_pReservation == nullptr) return;
    // m_pGivingBackAgentOf names the port whose agent is being released for the duration of
    // ReleaseAgent; std::exchange saves the outer value and it is restored afterwards, so a nested
    // give-back leaves it as it was.
    CPort* outer = std::exchange(m_pGivingBackAgentOf, port);
    m_pReservation->ReleaseAgent(agent, force);
    m_pGivingBackAgentOf = outer;
}

// The port is detached from its instance first. An instance with no customer is released and
// deleted here. One with a customer gets its call duration set from the dial start tick and is
// posted for release instead of being deleted.
void CAgentPairedDialer::CloseCallInstance(CPort* port) {
    CCallInstance* instance = port->m_pCallInstance;
    if (instance == nullptr) return;
    port->m_pCallInstance = nullptr;
    if (instance->m_pCustomer == nullptr) {
        instance->ReleaseCall();
        delete instance;
        return;
    }
    instance->m_pCustomer->SetCallDuration(instance->m_DialStartTick);
    instance->m_pPort = nullptr;
    m_post(DIST_MSG_RELEASE_CALL_INSTANCE, instance);
}

// Without a paired agent the call counts as abandoned, a record, if any, gets the abandoned
// result, and the call ends. Otherwise the transfer goes to the agent's device, and the agent ID
// is copied to the port's call and the record. If the SIP transfer fails, the transfer call filed
// beforehand is withdrawn and the call ends.
bool CAgentPairedDialer::TransferToAgent(CPort* port) {
    CCustomer* record = RecordOf(port);
    CPort* agent = port->m_pPairedPort;
    if (agent == nullptr) {
        LogTransferStep(TransferStep::NoAgent, port, nullptr);
        CountAbandon(port->m_pSkillGroup);
        if (record != nullptr) {
            m_pParent->SendCallResult(port, kDispAbandoned);
            SetResult(port, CallResult::ABANDON);
        }
        OnEndCallEvent(nullptr, port);
        return false;
    }
    const CCall* agentCall = agent->GetCall();
    const std::string target = agentCall != nullptr ? agentCall->m_szDevice : "";
    port->SetTransferTarget(target);
    port->SetState(PortState::TRANSFER);
    LogTransferStep(TransferStep::Transferring, port, agent);
    const char* agentId = agentCall != nullptr ? agentCall->m_szAgentID : "";
    if (CCall* own = port->GetCall()) own->SetAgentID(agentId);
    if (record != nullptr) record->SetAgentID(agentId);
    const std::string phone = record != nullptr ? record->GetPhone() : std::string();
    const int32_t id = FileTransferCall(port, target, phone);
    if (m_pSipDispatch->Transfer(0, port->m_PortID, agent->m_AgentLabel)) {
        ArmAnsweredWait(port);
        return true;
    }
    LogTransferStep(TransferStep::Failed, port, agent);
    UnfileTransferCall(port, id);
    OnEndCallEvent(nullptr, port);
    return false;
}

// A record gets a failure code chosen by whether its result was an answering machine, then
// DIAL_ERROR. A port whose call ID is -1 has no call to remove; otherwise the call is removed and
// the ID reset to -1. `ownName` only picks the wording of the trace line.
void CAgentPairedDialer::TransferTimedOut(CPort* port, bool ownName) {
    if (CCustomer* record = RecordOf(port)) {
        record->SetSIPFailureCode(record->GetCallResult() == CallResult::ANSWERING_MACHINE ? 50105
                                                                                           : 50104);
        SetResult(port, CallResult::DIAL_ERROR);
    }
    if (port->m_CallID == -1) return;
    if (ownName)
        OVLTraceMessage("%s\tOnTimer(): Remove dumb call for port: [%03d], state: [%s].",
                        m_szClassTag, port->m_PortID, port->GetStateName());
    else
        OVLTraceMessage("%s\tRemove dumb call for port: [%03d], state: [%s].", m_szClassTag,
                        port->m_PortID, port->GetStateName());
    m_pCallManager->RemoveCall(port->m_CallID);
    port->SetCallID(-1);
}
