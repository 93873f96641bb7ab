/*
 * Reserves the agent that a personal-callback record names, and hands the customer dial to a
 * partner callback dialer once that agent accepts. ReserveCallback binds the record to the agent
 * port and asks CTI for the agent's state under a timer. OnQueryAgentState then either asks media
 * routing for that agent or fails the reservation, and HandleReservationFailed may retry once with
 * the record's VDN. The desktop answer arrives through OnDesktopAnswer as Accept or Reject in the
 * call data. OnEndCallEvent is the single way out: it hangs up, returns or drops the record,
 * cancels the paired customer port and frees the agent port. m_pEnding and the owner check keep a
 * port from being ended twice when the dialer calls back during that.
 */
#include "dialer/reservations/CCallbackReservation.h"

#include <cstring>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerComponents.h"
#include "dialer/dialing/CDialerDistributor.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "mediarouting/CMRManager.h"
#include "mediarouting/MREventRecord.h"

namespace {

// ReleaseAgent's trace uses kReleaseClass; every other trace here uses kClass.
constexpr uint16_t kClass = TRACE_CLASS_CALLBACK;
constexpr uint16_t kReleaseClass = TRACE_CLASS_PREVIEW_RESV;
// Selector truncates to this length, so a 25-character selector keeps only its first 19
// characters.
constexpr size_t kMaxSelector = 19;
// The personal-callback mode that lets a record fall back to its own VDN.
constexpr int32_t kModeVDNFallback = 1;

// CTI agent states.
namespace AgentState {
// Compared with m_nAgentState of a query reply and, for not-ready only, with m_nCallType of an
// agent-state event.
constexpr uint16_t kLoggedOut = 1;
constexpr uint16_t kNotReady = 2;
constexpr uint16_t kAvailable = 3;
constexpr uint16_t kTalking = 4;
constexpr uint16_t kWorkReady = 6;
constexpr uint16_t kReserved = 8;
constexpr uint16_t kHold = 10;
}  // namespace AgentState

// States in which the agent can take the callback once media routing
// reserves them.
bool CanTakeCallback(uint16_t state) {
    // States 3, 4, 6, 8 and 10 go on to media routing. 1, 2 and any unlisted value (5, 7, 9 or
    // above 10) end in HandleReservationFailed.
    switch (state) {
        case AgentState::kAvailable:
        case AgentState::kTalking:
        case AgentState::kWorkReady:
        case AgentState::kReserved:
        case AgentState::kHold:
            return true;
        default:
            return false;
    }
}

// Returns null when the group is absent; every caller here checks for that.
CSkillGroup* CallbackGroup() {
    return CSkillGroupManager::Instance()->Get(kCallbackSkillGroupID);
}

}  // namespace

CCallbackReservation::CCallbackReservation(ReservationServices services, CallbackSettings settings)
    : CReservationBase(std::move(services), "(CBR)"), m_settings(std::move(settings)) {}

std::string CCallbackReservation::Selector() const {
    // A missing hook and an empty value both fall back to kDefaultSelector, whose 16 characters
    // are under the limit.
    std::string s = m_settings.selector ? m_settings.selector() : std::string();
    if (s.empty()) s = kDefaultSelector;
    if (s.size() > kMaxSelector) s.resize(kMaxSelector);
    return s;
}

CCustomer* CCallbackReservation::RecordOf(const CPort* port) const {
    // The port must not be null; a port without a call instance yields no record.
    return port->m_pCallInstance != nullptr ? port->m_pCallInstance->m_pCustomer : nullptr;
}

// ---- the request ----

void CCallbackReservation::ReserveAgent(const ReserveRequest& request) {
    // The request is only traced: no port is touched and nothing is released.
    OVLTraceMessage("%s\tReserveAgent(): Request without ports ignored, count: [%d].", m_Tag,
                    request.count);
}

void CCallbackReservation::ReserveCallback(const DistributorCallbackRequest& request) {
    CPort* port = request.reservationPort;
    CCustomer* record = request.record;
    // With either port or the record missing, nothing can run. The dialer port is released
    // unconditionally, and the agent port if present. A present record is marked RESERVE_FAIL at
    // its own port index and posted back inside a fresh call instance, which the receiver of
    // DIST_MSG_RELEASE_CALL_INSTANCE then owns. Without a post hook the instance is deleted and
    // the record is only marked.
    if (port == nullptr || record == nullptr) {
        // Nothing to run: whatever came is given back.
        OVLTraceMessage("%s\tReserveAgent(): Incomplete callback request; ports released.", m_Tag);
        m_s.ports->ReleasePort(request.dialerPort, false);
        if (port != nullptr) m_s.ports->ReleasePort(port, false);
        if (record != nullptr) {
            record->SetCallResults(CallResult::RESERVE_FAIL, record->GetPortIndex());
            auto* instance = new CCallInstance();
            instance->m_pSkillGroup = request.group;
            instance->m_pCustomer = record;
            if (m_s.post)
                m_s.post(DIST_MSG_RELEASE_CALL_INSTANCE, instance);
            else
                delete instance;
        }
        return;
    }
    // Pairing lets OnEndCallEvent find and cancel the customer port from the agent port, and lets
    // AcceptCallback hand both ports to the dialer.
    port->SetPairedPort(request.dialerPort);
    // Only the first character of type and of mode is kept; the same two-byte buffer, with its
    // terminator, serves both.
    char letter[2] = {request.type[0], 0};
    port->SetTypeLetter(letter);
    letter[0] = request.mode[0];
    port->SetModeLetter(letter);
    // An existing call instance is reused and only its record replaced; a new one gets the port's
    // group and the port itself.
    if (port->m_pCallInstance == nullptr) {
        port->m_pCallInstance = new CCallInstance();
        port->m_pCallInstance->m_pSkillGroup = port->m_pSkillGroup;
        port->m_pCallInstance->m_pPort = port;
    }
    port->m_pCallInstance->m_pCustomer = record;
    // The record now points at the agent port, whose ID also tags the results set on failure
    // later.
    record->SetPortIndex(port->m_PortID);
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tReserveAgent(): Personal callback scheduled, port: [%03d], phone: [%s].",
                   m_Tag, port->m_PortID, record->GetPhone().c_str());
    const std::string agent(record->GetAgentID());
    uint32_t invoke = 0;
    // The CTI invoke ID fills invoke and becomes m_RequestID below, tying the reply to this port.
    // If the query cannot be sent, the port is ended before the trace.
    if (!m_s.cti->QueryAgentState(agent.c_str(), port->m_PortID, port->m_Station, invoke)) {
        OnEndCallEvent(nullptr, port);
        OVLTraceMessage("%s\tReserveAgent(): Unable to send request for querying agent state.",
                        m_Tag);
        return;
    }
    // OnQueryAgentState acts only in this state. If no reply comes within dwTimeToWaitForCTIResp,
    // OnTimer ends the port as TIMEOUT.
    port->SetState(PortState::QUERY_CALLBACK_AGENT_STATE);
    port->m_RequestID = static_cast<int32_t>(invoke);
    port->m_bRequestPending = 1;
    StartTimer(port, m_s.parent->GetDistConfig().dwTimeToWaitForCTIResp);
}

// ---- the agent's state ----

void CCallbackReservation::OnQueryAgentState(CCall* call, CPort* port) {
    // Plain agent queries belong to the base class. A reply in any other state, such as one
    // arriving after the timer fired, is dropped.
    if (port->m_State == PortState::QUERY_AGENT_STATE) {
        CReservationBase::OnQueryAgentState(call, port);
        return;
    }
    if (port->m_State != PortState::QUERY_CALLBACK_AGENT_STATE) return;
    // GET_AGENT is set before any outcome, because HandleReservationFailed acts only in that
    // state.
    CancelTimer(port);
    port->SetState(PortState::GET_AGENT);
    port->SetPhone(call->m_szAgentInstrument);
    port->m_AgentID = call->m_nAgentSkillTargetID;
    CCustomer* record = RecordOf(port);
    const uint16_t state = call->m_nAgentState;
    if (CanTakeCallback(state)) {
        const std::string selector = Selector();
        // Here the agent's skill target ID goes with the selector. If the send fails, the port is
        // ended at once.
        if (!SendMRRequest(selector.c_str(), port, port->m_AgentID)) {
            OVLTraceMessage(
                "%s\tOnQueryAgentState(): Reservation request for port: [%03d] failed, script "
                "selector: [%s].",
                m_Tag, port->m_PortID, selector.c_str());
            OnEndCallEvent(nullptr, port);
        }
        return;
    }
    // Logged-out and not-ready agents leave a SIP response code on the record; the other refused
    // states leave none.
    if (state == AgentState::kLoggedOut) {
        if (record != nullptr) record->SetSIPResponseCode(kPcbAgentLoggedOut);
    } else if (state == AgentState::kNotReady) {
        if (record != nullptr) record->SetSIPResponseCode(kPcbAgentNotReady);
        // The scheduler checks the record's agent against this set.
        std::string agent = record != nullptr ? std::string(record->GetAgentID()) : std::string();
        if (agent.empty()) agent = call->m_szAgentID;
        if (CSkillGroup* callbacks = CallbackGroup())
            if (!agent.empty()) callbacks->AddNotReadyAgent(agent);
    }
    // A refused agent state takes the same path as a media-routing failure, VDN fall-back
    // included, with an empty event record.
    HandleReservationFailed(MREventRecord{}, port);
}

void CCallbackReservation::OnAgentStateEvent(const CCall& call) {
    // Events without an agent ID, or with no callback group, change nothing. For example, call
    // type 2 adds the agent to the not-ready set, while 3 or any other value removes it.
    if (call.m_szAgentID[0] == '\0') return;
    CSkillGroup* callbacks = CallbackGroup();
    if (callbacks == nullptr) return;
    // The call manager hands the agent's new state in the call-type field.
    if (call.m_nCallType == AgentState::kNotReady)
        callbacks->AddNotReadyAgent(call.m_szAgentID);
    else
        callbacks->RemoveNotReadyAgent(call.m_szAgentID);
}

// ---- media routing ----

void CCallbackReservation::HandleReservationFailed(const MREventRecord& event, CPort* port) {
    // Failures that arrive in any other state, after the port moved on or was ended, are ignored.
    if (port->m_State != PortState::GET_AGENT) return;
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, port->m_PortID,
                   "%s\tHandleReservationFailed(): MR reservation failed for port: [%03d], state: "
                   "[%s], reason: [%d].",
                   m_Tag, port->m_PortID, port->GetStateName(), event.Reason());
    CancelTimer(port);
    CCustomer* record = RecordOf(port);
    // Fall-back needs mode 1 and a VDN that differs from the port's current script selector.
    // Otherwise, or when the retry cannot be sent, the port is ended.
    if (record != nullptr && record->GetPersonalCallbackMode() == kModeVDNFallback) {
        const std::string vdn(record->GetVDN());
        if (vdn != port->m_ScriptSelector) {
            // Once: the retried request stores the VDN as the selector.
            port->SetState(PortState::GET_AGENT);
            // The retry targets the callback group, unless the record's personal-callback campaign
            // names a group on the configured peripheral (0 when no hook is set).
            int32_t groupId = kCallbackSkillGroupID;
            const char* campaign =
                record->IsPersonalCallback() ? record->GetPCBCampaignName() : nullptr;
            if (campaign != nullptr && campaign[0] != '\0') {
                const int32_t peripheral = m_settings.peripheralId ? m_settings.peripheralId() : 0;
                if (CSkillGroup* g =
                        CSkillGroupManager::Instance()->FindByCampaignName(campaign, peripheral))
                    groupId = g->SkillGroupID;
            }
            if (SendMRRequest(vdn.c_str(), port, groupId)) return;
            OVLTraceMessage(
                "%s\tHandleReservationFailed(): Reservation request for port: [%03d] failed, "
                "script selector: [%s].",
                m_Tag, port->m_PortID, vdn.c_str());
        }
    }
    OnEndCallEvent(nullptr, port);
}

void CCallbackReservation::OnTimer(CPort* port) {
    // The timer has fired, so its ID is cleared before the port is ended.
    port->m_TimerID = 0;
    // Each case only traces. Every state then becomes TIMEOUT, which is not AGENT_RESERVE, so
    // OnEndCallEvent marks the record RESERVE_FAIL unless it is already rejected or cleared.
    switch (port->m_State) {
        case PortState::GET_AGENT:
            OVLTraceMessage(
                "%s\tOnTimer(): Timer received before MR response for port: [%03d], state: [%s].",
                m_Tag, port->m_PortID, port->GetStateName());
            // The peripheral may still answer: the request is withdrawn there.
            m_s.mr->CancelReservation(port->m_PortID);
            break;
        case PortState::WAIT_FOR_BEGIN:
            OVLTraceMessage(
                "%s\tOnTimer(): Timer received before begin call for port: [%03d], state: [%s].",
                m_Tag, port->m_PortID, port->GetStateName());
            break;
        case PortState::QUERY_CALLBACK_AGENT_STATE:
            OVLTraceMessage(
                "%s\tOnTimer(): Timer received before query agent state response for port: "
                "[%03d], state: [%s].",
                m_Tag, port->m_PortID, port->GetStateName());
            break;
        default:
            TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tOnTimer(): Timer received before agent reserved for port: [%03d], "
                           "state: [%s].",
                           m_Tag, port->m_PortID, port->GetStateName());
            break;
    }
    port->SetState(PortState::TIMEOUT);
    OnEndCallEvent(nullptr, port);
}

// ---- the reservation call ----

void CCallbackReservation::OnCTIEvent(CCall* call, CPort* port) {
    // Agent-state events need no port: they only update the callback group's not-ready set. Other
    // events reach the base dispatcher only when there is a port.
    if (call == nullptr) return;
    if (call->m_nEventType == CallEvent::kAgentState) {
        OnAgentStateEvent(*call);
        return;
    }
    if (port != nullptr) DispatchCTIEvent(call, port);
}

void CCallbackReservation::OnCallDataUpdateEvent(CCall* call, CPort* port) {
    // Answers count only while the agent port is AGENT_AVAILABLE with a call instance. A single
    // space means no answer yet. "Accept" and "Reject" must match exactly, and any other text
    // leaves the port waiting.
    if (port->m_State != PortState::AGENT_AVAILABLE || port->m_pCallInstance == nullptr) return;
    const char* response = call->m_szQMResponse;
    if (std::strcmp(response, " ") == 0) return;
    CCustomer* record = RecordOf(port);
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tOnCallDataUpdateEvent(): Call data update event: port: [%03d], connection "
                   "ID: [%d], customer: [%s], dial ID: [%d].",
                   m_Tag, port->m_PortID, call->m_nCallID,
                   record != nullptr ? record->GetPhone().c_str() : "",
                   record != nullptr ? record->GetDialingListID() : 0);
    if (std::strcmp(response, "Accept") == 0) {
        AcceptCallback(port);
    } else if (std::strcmp(response, "Reject") == 0) {
        if (record != nullptr) {
            // AGENT_REJECTED survives OnEndCallEvent, which turns other results into RESERVE_FAIL.
            record->SetPreviewTime(port->m_AnswerTick);
            record->SetCallResults(CallResult::AGENT_REJECTED, port->m_PortID);
        }
        OnEndCallEvent(nullptr, port);
    }
}

void CCallbackReservation::AcceptCallback(CPort* port) {
    if (CCustomer* record = RecordOf(port)) record->SetPreviewTime(port->m_AnswerTick);
    CPort* customer = port->m_pPairedPort;
    // Without a dialer or a paired customer port the agent is released. The state is still
    // AGENT_AVAILABLE, so OnEndCallEvent returns the record as RESERVE_FAIL.
    if (m_pCallbackDialer == nullptr || customer == nullptr) {
        OVLTraceMessage(
            "%s\tOnCallDataUpdateEvent(): No callback dialer for port: [%03d]; agent "
            "released.",
            m_Tag, port->m_PortID);
        port->SetCTIEnd(true);
        OnEndCallEvent(nullptr, port);  // the customer port goes with it
        return;
    }
    // The customer port takes the record with the dial: from here the agent
    // port must not hand it back too, even when the dialer ends both ports
    // before it returns.
    CCustomer* record = RecordOf(port);
    // AGENT_RESERVE is set before the dial. If the dialer ends the agent port inside
    // DialCallbackCustomer, OnEndCallEvent then drops the call instance without returning the
    // record.
    port->SetState(PortState::AGENT_RESERVE);
    // A non-null result means the dial started, and the agent port stays reserved.
    if (m_pCallbackDialer->DialCallbackCustomer(port, customer) != nullptr) return;
    if (port->m_Owner != PortOwner::RESERVE_CALLBACK) return;  // the dialer ended it
    // The dial did not start and the agent is still here: the record goes
    // back from whichever port holds it.
    const bool customerHasIt = customer->m_Owner == PortOwner::DIALER_CALLBACK &&
                               RecordOf(customer) != nullptr && RecordOf(customer) == record;
    if (!customerHasIt) port->SetState(PortState::AGENT_AVAILABLE);
    OnEndCallEvent(nullptr, port);
}

// ---- the end ----

void CCallbackReservation::ReleaseAgent(CPort* port, bool /*force*/) {
    // force is ignored: every release ends the port the same way.
    TraceIfEnabled(kReleaseClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tReleaseAgent(): Release agent request: port: [%03d], state: [%s].", m_Tag,
                   port->m_PortID, port->GetStateName());
    // Unpairing first keeps OnEndCallEvent from cancelling the customer port. The customer's link
    // is cleared only if it points back to this port.
    if (CPort* customer = port->m_pPairedPort) {
        if (customer->m_pPairedPort == port) customer->SetPairedPort(nullptr);
        port->SetPairedPort(nullptr);
    }
    port->SetCTIEnd(true);
    OnEndCallEvent(nullptr, port);
}

void CCallbackReservation::OnEndCallEvent(CCall* /*call*/, CPort* port) {
    // Re-entry for the port being ended, for instance from the dialer's cancel, returns at once. A
    // port no longer owned by RESERVE_CALLBACK was ended before.
    if (port == nullptr || port == m_pEnding) return;
    if (port->m_Owner != PortOwner::RESERVE_CALLBACK) {
        // Ended already: its ports and record went back then.
        OVLTraceMessage("%s\tOnEndCallEvent(): End port: [%03d] ignored, owner: [%s].", m_Tag,
                        port->m_PortID, port->GetOwnerName());
        return;
    }
    // The outer port is saved here and restored at the end, so ending one port inside another's
    // end keeps the guard for the outer port.
    CPort* const outer = m_pEnding;
    m_pEnding = port;
    CancelTimer(port);
    CCallInstance* instance = port->m_pCallInstance;
    if (CCall* own = port->GetCall()) {
        m_s.cti->ClearConnection(*own);
        // The reservation time is set from the make-call tick before the call leaves the call
        // manager.
        if (instance->m_pCustomer != nullptr)
            instance->m_pCustomer->SetReservationTime(port->m_MakeCallTick);
        m_s.callManager->RemoveCall(own->m_nCallID);
    }
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tOnEndCallEvent(): End port: [%03d]", m_Tag, port->m_PortID);
    if (instance != nullptr) {
        CCustomer* record = instance->m_pCustomer;
        // AGENT_REJECTED and kResultReservationCleared are kept; any other result becomes
        // RESERVE_FAIL before ReleaseCallInstance hands the record back.
        if (port->m_State != PortState::AGENT_RESERVE && record != nullptr) {
            const int32_t result = record->GetCallResult();
            if (result != CallResult::AGENT_REJECTED && result != kResultReservationCleared)
                record->SetCallResults(CallResult::RESERVE_FAIL, port->m_PortID);
            ReleaseCallInstance(port);
        } else {
            // In AGENT_RESERVE the customer port holds the record now.
            port->m_pCallInstance = nullptr;
            instance->m_pCustomer = nullptr;
            delete instance;
        }
    }
    // The agent port is hung up, then the customer port is unpaired and cancelled, and the agent
    // port returns to the pool last.
    HangupPort(port);
    if (CPort* customer = port->m_pPairedPort) {
        port->SetPairedPort(nullptr);
        CancelCustomerPort(customer);
    }
    m_s.ports->ReleasePort(port, false);
    m_pEnding = outer;
}

void CCallbackReservation::CancelCustomerPort(CPort* customer) {
    // A customer port its dialer has ended already is left alone.
    if (customer->m_Owner != PortOwner::DIALER_CALLBACK) return;
    // With a dialer, cancelling is its job; a call back into OnEndCallEvent for the agent port
    // returns at the m_pEnding guard.
    if (m_pCallbackDialer != nullptr) {
        m_pCallbackDialer->CancelDial(customer);
        return;
    }
    // No dialer was built to take it: the port goes back with nothing on it.
    if (RecordOf(customer) == nullptr) m_s.ports->ReleasePort(customer, false);
}
