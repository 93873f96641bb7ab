/*
 * Shared reservation machinery for the predictive and preview reservations. ReserveAgent allocates
 * a port whose owner and first state depend on the group's mode. Predictive ports send the
 * media-routing request at once, while preview ports first ask for a record and send it from
 * OnRecordAvailable. Next the agent is named by media routing, queried over CTI for instrument and
 * desk settings, and given the device attribute, then dialed by MakeCall. The call then passes
 * through begin, delivered, established and held to AGENT_AVAILABLE. Each step checks the expected
 * state and starts a timer whose expiry ends the port in TIMEOUT. Every failure calls the
 * subclass's OnEndCallEvent.
 */
#include "dialer/reservations/CReservationBase.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cticlient/CTIClientServices.h"
#include "dialer/cmlink/CStatisticFeed.h"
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
#include "platform/Clock.h"
#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServices.h"

namespace {

constexpr uint16_t kClass = TRACE_CLASS_RESERVATION_BASE;
// This trace class is used only for the call-failed events that are traced and otherwise ignored.
constexpr uint16_t kIgnoreClass = 0x42;
// Dialer states from "stopping" up refuse new reservations.
constexpr int32_t kDialerStateStopping = 5;
// Connection results of the port's own line that leave the agent's call as it is.
constexpr int32_t kHarmlessResults[] = {20, 30, 40, 100};

// Reports a required service that was not supplied, as a failed assertion.
[[noreturn]] void Missing(const char* what, int line) {
    OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", what, "ReservationBase", line);
}

const char* Text(const char* s) {
    return s != nullptr ? s : "";
}

}  // namespace

// Every service checked here is required. The report, dialerState, post and sip members are
// optional and are checked at each use. The tag is copied with snprintf, so a long tag is cut to
// fit m_Tag and a null tag becomes empty.
CReservationBase::CReservationBase(ReservationServices services, const char* tag)
    : m_s(std::move(services)) {
    if (!m_s.setTimer || !m_s.killTimer) Missing("m_pTimer != NULL", 60);
    if (m_s.mr == nullptr) Missing("m_pMRManager != NULL", 61);
    if (m_s.ports == nullptr) Missing("m_pPortManager != NULL", 62);
    if (m_s.parent == nullptr) Missing("m_pParent != NULL", 63);
    if (m_s.callManager == nullptr) Missing("m_pCallManager != NULL", 64);
    if (m_s.cti == nullptr) Missing("m_pCTIAdapter != NULL", 66);
    if (m_s.feed == nullptr) Missing("m_pRTFeed != NULL", 67);
    std::snprintf(m_Tag, sizeof m_Tag, "%s", Text(tag));
}

void CReservationBase::Report(uint32_t eventId, const char* a, const char* b, const char* c) {
    // With no report callback, events are dropped silently.
    if (m_s.report) m_s.report(eventId, a, b, c);
}

bool CReservationBase::IsPreviewOwner(int32_t owner) const {
    return owner == PortOwner::RESERVE_PREVIEW || owner == PortOwner::RESERVE_PREVIEW_D;
}

// ---- timers ----

void CReservationBase::StartTimer(CPort* port, uint32_t seconds) {
    // Any running timer is cancelled first, so a port has at most one. Seconds are turned into
    // milliseconds, so 30 becomes 30000.
    CancelTimer(port);
    port->m_TimerID = static_cast<int32_t>(m_s.setTimer(port->m_PortID, seconds * 1000u));
}

void CReservationBase::CancelTimer(CPort* port) {
    // A positive ID marks a live timer. The ID is zeroed even when nothing was killed, so a second
    // cancel does nothing.
    if (port->m_TimerID > 0) m_s.killTimer(static_cast<uint32_t>(port->m_TimerID));
    port->m_TimerID = 0;
}

// ---- distributor helpers ----

bool CReservationBase::CheckState(CPort* port, int32_t expected) {
    // The state check is left to the distributor's state machine, called with false as its third
    // argument.
    return m_s.parent->ValidateStateMachine(port, expected, false);
}

void CReservationBase::UpdateCallData(CPort* port) {
    m_s.parent->SendCallData(port, 0, true);
}

// ---- reserving ----

CPort* CReservationBase::ReserveAgent(CSkillGroup* group) {
    if (group == nullptr) Missing("pSkillGroup != NULL", 140);
    int32_t owner = 0;
    int32_t state = 0;
    // Preview modes start in GET_RECORD, because the record comes before the agent. Predictive and
    // progressive modes start in GET_AGENT, and any other mode is refused before a port is taken.
    switch (group->Mode) {
        case SG_MODE_PREVIEW:
            owner = PortOwner::RESERVE_PREVIEW;
            state = PortState::GET_RECORD;
            break;
        case SG_MODE_PREDICTIVE:
        case SG_MODE_PROGRESSIVE:
            owner = PortOwner::RESERVE_PREDICTIVE;
            state = PortState::GET_AGENT;
            break;
        case SG_MODE_PREVIEW_DIRECT:
            owner = PortOwner::RESERVE_PREVIEW_D;
            state = PortState::GET_RECORD;
            break;
        default:
            OVLTraceMessage("(RESVBASE)\tUnable to allocate port, reason: [unknown skill mode].");
            return nullptr;
    }
    // An empty DialedNumber is refused before allocation, so no port is used up.
    if (group->DialedNumber[0] == '\0') {
        OVLTraceMessage(
            "(RESVBASE)\tUnable to reserve an agent via MR-Request for skill: [%d], due to a "
            "missing SERVICE extension field.",
            group->SkillGroupID);
        return nullptr;
    }
    CPort* port = m_s.ports->AllocatePort(owner, group, state);
    if (port == nullptr) {
        OVLTraceMessage("(RESVBASE)\tUnable to find available port.");
        return nullptr;
    }
    // Only predictive ports ask for an agent now. If sending fails, the port goes through the
    // subclass's end path so that it is freed.
    if (owner == PortOwner::RESERVE_PREDICTIVE &&
        !SendMRRequest(group->DialedNumber, port, group->SkillGroupID)) {
        OVLTraceMessage("(RESVBASE)\tReservation request for: [%s] failed.", group->DialedNumber);
        OnEndCallEvent(nullptr, port);
        return nullptr;
    }
    return port;
}

void CReservationBase::ReservePreviewPorts(const ReserveRequest& request) {
    // The loop stops at the first failed reservation, unlike the predictive reserve. For example,
    // with a count of 3 and a failure on the second, one port is reserved.
    for (int32_t i = 0; i < request.count; ++i) {
        CPort* port = ReserveAgent(request.group);
        if (port == nullptr) return;
        char letter[2] = {request.type[0], 0};
        port->SetTypeLetter(letter);
        letter[0] = request.mode[0];
        port->SetModeLetter(letter);
        OVLTraceMessage("%s\tAllocated port: [%03d], state: [%s].", m_Tag, port->m_PortID,
                        port->GetStateName());
        // The record arrives later through OnRecordAvailable, which sends the media-routing
        // request.
        RequestRecord(port);
    }
}

bool CReservationBase::SendMRRequest(const char* selector, CPort* port, int32_t skillGroupId) {
    if (port == nullptr) Missing("pPort != NULL", 230);
    if (selector == nullptr || selector[0] == '\0') {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, port->m_PortID,
                       "(RESVBASE)\tUnable to reserve an agent via MR-Request for skill: [%d], due "
                       "to a missing SERVICE extension field.",
                       skillGroupId);
        return false;
    }
    // With no dialerState callback, the dialer counts as running.
    const int32_t dialerState = m_s.dialerState ? m_s.dialerState() : 0;
    // The request goes out only when media routing is connected, the dialer is below stopping and
    // the port is in GET_AGENT. OnRecordAvailable sets GET_AGENT just before calling here.
    if (m_s.parent->IsMRConnected() && dialerState < kDialerStateStopping &&
        port->m_State == PortState::GET_AGENT) {
        m_s.mr->ReserveAgentFromService(selector, port->m_PortID, skillGroupId);
        port->SetScriptSelector(selector);
        // If the target timeout expires while the port is still in GET_AGENT, OnTimer reports an
        // MR timeout and ends the port.
        StartTimer(port, static_cast<uint32_t>(m_s.parent->GetMRTargetTimeout()));
        return true;
    }
    OVLTraceMessage(
        "(RESVBASE)\tMedia Routing VQR not connected, rejecting request for port: "
        "[%03d].",
        port->m_PortID);
    return false;
}

void CReservationBase::OnRecordAvailable(CPort* port) {
    if (port == nullptr) return;
    const int32_t state = port->m_State;
    // A record is taken in GET_RECORD, RECORD_CANCEL or AGENT_AVAILABLE. In any other state, the
    // distributor's state machine must accept AGENT_RESERVE.
    if (state != PortState::GET_RECORD && state != PortState::RECORD_CANCEL &&
        state != PortState::AGENT_AVAILABLE && !CheckState(port, PortState::AGENT_RESERVE))
        return;
    CCallInstance* instance = port->m_pCallInstance;
    // If a port is still in GET_RECORD and receives no record, it has no call or timer yet and is
    // simply freed. A port in any other state ends through the subclass.
    if (instance == nullptr) {
        if (state == PortState::GET_RECORD)
            m_s.ports->ReleasePort(port, false);
        else
            OnEndCallEvent(nullptr, port);
        return;
    }
    // When the reservation was cancelled while the record was being fetched, the record is reset
    // instead of used.
    if (state == PortState::RECORD_CANCEL) {
        // The record goes back through the reset; the port must not send it again.
        port->m_pCallInstance = nullptr;
        ResetRecord(instance);
        OnEndCallEvent(nullptr, port);
        return;
    }
    CCustomer* record = instance->m_pCustomer;
    OVLTraceMessage("%s\tRecord available event, port: [%03d], phone: [%s].", m_Tag, port->m_PortID,
                    record != nullptr ? record->GetPhone().c_str() : "");
    if (state == PortState::GET_RECORD) {
        // The state moves to GET_AGENT before the request, because SendMRRequest only sends in
        // that state.
        port->SetState(PortState::GET_AGENT);
        const char* selector =
            port->m_pSkillGroup != nullptr ? port->m_pSkillGroup->DialedNumber : "";
        const int32_t groupId =
            port->m_pSkillGroup != nullptr ? port->m_pSkillGroup->SkillGroupID : -1;
        if (!SendMRRequest(selector, port, groupId)) {
            OVLTraceMessage(
                "%s\tReservation request for port: [%03d] failed, script selector: "
                "[%s].",
                m_Tag, port->m_PortID, selector);
            OnEndCallEvent(nullptr, port);
        }
    } else if (state == PortState::AGENT_AVAILABLE) {
        // A further record for an agent who skipped the last one.
        if (instance->m_pCall == nullptr) port->SetCall(new CCall(port->m_Call));
        UpdateCallData(port);
    }
}

// ---- media routing ----

void CReservationBase::OnMREvent(const MREventRecord& event, CPort* port) {
    // Media-routing events of any other kind are ignored.
    switch (event.kind) {
        case MR_AGENT_RESERVED:
            OnAgentNamed(event, port);
            return;
        case MR_RESERVATION_FAIL:
            HandleReservationFailed(event, port);
            return;
        case MR_RESERVATION_TIMEOUT:
            OnReservationTimedOut(event, port);
            return;
        default:
            return;
    }
}

void CReservationBase::OnAgentNamed(const MREventRecord& event, CPort* port) {
    // Once the port has moved past GET_AGENT, any late or repeated media-routing answer is
    // ignored; HandleReservationFailed and OnReservationTimedOut use the same guard.
    if (port->m_State != PortState::GET_AGENT) return;
    const int32_t eventGroup = event.SkillGroup();
    CSkillGroup* group = port->m_pSkillGroup;
    const int32_t portGroup = group != nullptr ? group->SkillGroupID : -1;
    // A group other than the port's is reported but does not stop the reservation; a port without
    // a group (-1) reports nothing.
    if (portGroup != -1 && portGroup != eventGroup) {
        const std::string a = std::to_string(eventGroup);
        const std::string b = std::to_string(portGroup);
        Report(DIALER_EVENT_SKILL_GROUP_MISMATCH, a.c_str(), b.c_str(), group->CampaignName);
    }
    const int32_t agent = event.Agent();
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC4, port->m_PortID,
                   "(RESVBASE)\tMR reservation succeeded for port: [%03d], state: [%s], agent: "
                   "[%d].",
                   port->m_PortID, port->GetStateName(), agent);
    CCustomer* record =
        port->m_pCallInstance != nullptr ? port->m_pCallInstance->m_pCustomer : nullptr;
    // For a personal callback, the record learns the group that actually reserved the agent, and
    // that group lists the record's agent as an active callback agent.
    if (record != nullptr && record->IsPersonalCallback()) {
        record->SetReservedSkillGroupID(eventGroup);
        if (CSkillGroup* g = CSkillGroupManager::Instance()->Get(eventGroup))
            g->AddActiveCallbackAgent(std::string(record->GetAgentID()));
    }
    uint32_t invoke = 0;
    // The invoke ID returned through the last argument is stored as the pending request. If the
    // send fails, the port is ended before the trace.
    if (!m_s.cti->QueryAgentState(agent, port->m_PortID, port->m_Station, invoke)) {
        OnEndCallEvent(nullptr, port);
        OVLTraceMessage("(RESVBASE)\tUnable to send request for querying agent state.");
        return;
    }
    port->SetState(PortState::QUERY_AGENT_STATE);
    port->m_RequestID = static_cast<int32_t>(invoke);
    port->m_bRequestPending = 1;
    port->m_AgentID = agent;
    port->SetAgentLabel(event.Label());
    // If the timer fires while QUERY_AGENT_STATE is still waiting, the port ends in TIMEOUT.
    StartTimer(port, m_s.parent->GetDistConfig().dwTimeToWaitForCTIResp);
}

void CReservationBase::HandleReservationFailed(const MREventRecord& event, CPort* port) {
    if (port->m_State != PortState::GET_AGENT) return;
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC5, port->m_PortID,
                   "(RESVBASE)\tMR reservation failed for port: [%03d], state: [%s], reason: "
                   "[%d].",
                   port->m_PortID, port->GetStateName(), event.Reason());
    // The media-routing timer is cancelled before the port ends.
    CancelTimer(port);
    OnEndCallEvent(nullptr, port);
}

void CReservationBase::OnReservationTimedOut(const MREventRecord& /*event*/, CPort* port) {
    if (port->m_State != PortState::GET_AGENT) return;
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC5, port->m_PortID,
                   "(RESVBASE)\tMR reservation timed out for port: [%03d], state: [%s].",
                   port->m_PortID, port->GetStateName());
    CancelTimer(port);
    OnEndCallEvent(nullptr, port);
}

// ---- the agent over CTI ----

void CReservationBase::OnQueryAgentState(CCall* call, CPort* port) {
    // A reply in any other state, such as one after a timeout, is ignored.
    if (port->m_State != PortState::QUERY_AGENT_STATE) return;
    CancelTimer(port);
    // Without the agent's instrument there is no phone to dial, so the port is ended.
    if (call->m_szAgentInstrument[0] == '\0') {
        OVLTraceMessage(
            "(RESVBASE)\tQuery agent state did not return instrument for agent ID: "
            "[%d]; releasing port: [%03d].",
            port->m_AgentID, port->m_PortID);
        OnEndCallEvent(nullptr, port);
        return;
    }
    // MakeCall later dials this phone, preceded by the switch prefix.
    port->SetPhone(call->m_szAgentInstrument);
    // The extension is recorded only when the reply names the agent.
    if (call->m_szAgentID[0] != '\0')
        m_s.callManager->RecordAgentExtension(call->m_szAgentInstrument, call->m_szAgentID);
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC5, port->m_PortID,
                   "(RESVBASE)\tQuery agent state conf received, port: [%03d], agent ID: [%d], "
                   "agent: [%s], extension: [%s].",
                   port->m_PortID, port->m_AgentID, call->m_szAgentID, call->m_szAgentInstrument);
    if (call->m_szAgentID[0] != '\0') port->m_Call.SetAgentID(call->m_szAgentID);
    uint32_t invoke = 0;
    if (!m_s.cti->AgentDeskSettingsRequest(call->m_szAgentID, port->m_PortID, port->m_Station,
                                           invoke)) {
        OVLTraceMessage(
            "(RESVBASE)\tUnable to send request for agent desk settings, port: "
            "[%03d], agent ID: [%d], agent: [%s].",
            port->m_PortID, port->m_AgentID, call->m_szAgentID);
        OnEndCallEvent(nullptr, port);
        return;
    }
    // The port waits for the desk settings, under the same CTI response timeout as before.
    port->SetState(PortState::PORT_WAIT_FOR_AGENT_DESKSETTING);
    port->m_RequestID = static_cast<int32_t>(invoke);
    port->m_bRequestPending = 1;
    StartTimer(port, m_s.parent->GetDistConfig().dwTimeToWaitForCTIResp);
}

void CReservationBase::OnAgentDeskSettings(CCall* call, CPort* port) {
    // A reply that arrives after a timeout or for another state is ignored.
    if (port->m_State != PortState::PORT_WAIT_FOR_AGENT_DESKSETTING) return;
    CancelTimer(port);
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC4, port->m_PortID,
                   "(RESVBASE)\tAgent desk setting received, port: [%03d], agent ID: [%d], auto "
                   "answer: [%s].",
                   port->m_PortID, port->m_AgentID, call->m_bAgentAutoAnswer ? "TRUE" : "FALSE");
    port->m_bAutoAnswer = call->m_bAgentAutoAnswer ? 1 : 0;
    // On success nothing further happens here; Dial expects the port to be in PORT_DEVICE_ATTRIB.
    if (!m_s.parent->SetDeviceAttribute(port)) {
        OVLTraceMessage("(RESVBASE)\tDevice attribute failed for port: [%03d].", port->m_PortID);
        OnEndCallEvent(nullptr, port);
    }
}

void CReservationBase::Dial(CPort* port) {
    OVLTraceMessage("(RESVBASE)\tSoftphone dial begin, port: [%03d], state: [%s].", port->m_PortID,
                    port->GetStateName());
    // If the state machine refuses, the dial is dropped without ending the port.
    if (!CheckState(port, PortState::PORT_DEVICE_ATTRIB)) return;
    if (!MakeCall(port)) {
        OVLTraceMessage("(RESVBASE)\tSoftphone dial failed, port: [%03d].", port->m_PortID);
        OnEndCallEvent(nullptr, port);
    }
}

// For example, a switch prefix of "9" and phone "1234" give "91234". A combined text of 25
// characters keeps only its first 19.
bool CReservationBase::MakeCall(CPort* port) {
    // The switch prefix and the agent's phone, at most 19 characters.
    std::string dial = m_s.parent->GetDistConfig().pSwitchPrefix + port->m_Phone;
    if (dial.size() > 19) dial.resize(19);
    const char* number = dial.c_str();
    CSkillGroup* group = port->m_pSkillGroup;
    const std::string skill = std::to_string(group != nullptr ? group->SkillGroupID : 0);
    // A port without a station cannot place the call, so false is returned before any CTI request.
    if (port->m_Station[0] == '\0') {
        OVLTraceMessage("(RESVBASE)\tInvalid channel index.");
        return false;
    }
    const bool sent =
        m_s.cti->MakeCall(port->m_PortID, port->m_Station, number, skill.c_str(), true);
    // The call is marked active and the feed is told of the placed call before the send result is
    // checked, so a failed send is reported too.
    port->m_bCallActive = 1;
    CCustomer* record =
        port->m_pCallInstance != nullptr ? port->m_pCallInstance->m_pCustomer : nullptr;
    m_s.feed->ReservationCallPlaced(record != nullptr ? record->GetDialingListID() : 0,
                                    port->m_PortID, group != nullptr ? group->SkillGroupID : 0,
                                    record != nullptr ? record->GetCampaignID() : 0,
                                    record != nullptr ? record->GetQueryRuleID() : 0);
    if (!sent) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, port->m_PortID,
                       "(RESVBASE)\tMakeCall request failed, phone: [%s], port: [%03d], station: "
                       "[%s].",
                       number, port->m_PortID, port->m_Station);
        return false;
    }
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, port->m_PortID,
                   "(RESVBASE)\tMakeCall request succeeded, phone: [%s], port: [%03d], state: "
                   "[%s].",
                   number, port->m_PortID, port->GetStateName());
    // On success the port waits for the begin-call. The make-call tick also becomes the answer
    // tick, which the previews use as the preview start.
    port->SetState(PortState::WAIT_FOR_BEGIN);
    if (group != nullptr) ++group->m_ReservationsAttempted;
    port->m_MakeCallTick = GetTickCount();
    port->m_AnswerTick = port->m_MakeCallTick;
    StartTimer(port, m_s.parent->GetDistConfig().dwTimeToCTIBeginCall);
    return true;
}

// ---- the reservation call ----

void CReservationBase::DispatchCTIEvent(CCall* call, CPort* port) {
    // Call failures are only traced. A cleared call drops the port's own call from the call
    // manager before the end, and call data carries the preview desktop answer.
    switch (call->m_nEventType) {
        case CallEvent::kFailure:
        case CallEvent::kFailed:
        case CallEvent::kControlFailure:
            OnCallFailed(call, port);
            return;
        case CallEvent::kDelivered:
            OnCallDelivered(call, port);
            return;
        case CallEvent::kEstablished:
            OnCallEstablished(call, port);
            return;
        case CallEvent::kHeld:
            OnCallHeld(call, port);
            return;
        case CallEvent::kCleared:
            if (CCall* own = port->GetCall()) m_s.callManager->RemoveCall(own->m_nCallID);
            OnEndCallEvent(call, port);
            return;
        case CallEvent::kBeginCall:
            OnBeginCall(call, port);
            return;
        case CallEvent::kEndCall:
            OnEndCallEvent(call, port);
            return;
        case CallEvent::kCallData:
            OnDesktopAnswer(call, port);
            return;
        default:
            return;
    }
}

// The record takes the connection call ID and the agent from the port's call copy; with no
// instance or record, nothing changes.
void CReservationBase::StampRecord(CPort* port) {
    if (port->m_pCallInstance == nullptr) return;
    CCustomer* record = port->m_pCallInstance->m_pCustomer;
    if (record == nullptr) return;
    record->SetConnectionCallID(port->m_CallID);
    record->SetAgentID(port->m_Call.m_szAgentID);
}

void CReservationBase::OnBeginCall(CCall* call, CPort* port) {
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, port->m_PortID,
                   "(RESVBASE)\tCTI BeginCallEvent: port: [%03d], connection ID: [%s], state: "
                   "[%s].",
                   port->m_PortID, call->m_szDevice, port->GetStateName());
    if (!CheckState(port, PortState::WAIT_FOR_BEGIN)) return;
    // Predictive ports reach here without an instance, so one is made. Any earlier call on it is
    // released before the event's call is copied in.
    if (port->m_pCallInstance == nullptr) port->m_pCallInstance = new CCallInstance();
    port->m_pCallInstance->m_pPort = port;
    port->m_pCallInstance->ReleaseCall();
    port->SetCall(new CCall(*call));
    port->m_CallID = call->m_nCallID;
    UpdateCallData(port);
    port->SetState(PortState::DIAL_SKILL_GROUP);
    // Only owners that carry a record stamp it; predictive ports have no record yet.
    if (port->m_Owner == PortOwner::RESERVE_PREVIEW ||
        port->m_Owner == PortOwner::RESERVE_CALLBACK ||
        port->m_Owner == PortOwner::RESERVE_PREVIEW_D)
        StampRecord(port);
    // This one timer covers delivered, established and held; if any of them is missing, the port
    // ends in TIMEOUT.
    StartTimer(port, m_s.parent->GetDistConfig().dwTimeToReserve);
}

void CReservationBase::OnCallDelivered(CCall* call, CPort* port) {
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, port->m_PortID,
                   "(RESVBASE)\tCTI CallDeliveredEvent: port: [%03d], device: [%s], state: [%s], "
                   "drop reservation: [%s].",
                   port->m_PortID, call->m_szDevice, port->GetStateName(), "No");
    // A repeated delivered event for a port already in ANSWER_CALL is ignored before the state
    // check.
    if (port->m_State == PortState::ANSWER_CALL) return;
    if (!CheckState(port, PortState::DIAL_SKILL_GROUP)) return;
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, port->m_PortID,
                   "(RESVBASE)\tCTI CallDeliveredEvent: validated port: [%03d], call ID: [%d].",
                   port->m_PortID, call->m_nCallID);
    port->SetState(PortState::ANSWER_CALL);
}

void CReservationBase::OnCallEstablished(CCall* call, CPort* port) {
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC1, port->m_PortID,
                   "(RESVBASE)\tCTI CallEstablishedEvent: port: [%03d], connection device ID: "
                   "[%s], state: [%s].",
                   port->m_PortID, call->m_szDevice, port->GetStateName());
    if (!CheckState(port, PortState::ANSWER_CALL)) return;
    CCall* own = port->GetCall();
    // Without the port's own call there is nothing to update, so the port is ended.
    if (own == nullptr) {
        OnEndCallEvent(nullptr, port);
        return;
    }
    port->SetState(PortState::HELD_CALL);
    own->SetDevice(call->m_szDevice);
    own->SetAgentID(call->m_szAgentID);
    port->m_Call.SetAgentID(call->m_szAgentID);
    // The agent is written to the record except on predictive ports, whose record belongs to the
    // dialer.
    if (port->m_Owner != PortOwner::RESERVE_PREDICTIVE && port->m_pCallInstance != nullptr)
        if (CCustomer* record = port->m_pCallInstance->m_pCustomer)
            record->SetAgentID(call->m_szAgentID);
    UpdateCallData(port);
    // The media-routing task is released once the agent is connected to the reservation call.
    m_s.mr->ReleaseTask(port->m_PortID);
}

void CReservationBase::OnCallHeld(CCall* call, CPort* port) {
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, port->m_PortID,
                   "(RESVBASE)\tCTI CallHeldEvent: agent on hold port: [%03d], connection device "
                   "ID: [%s], state: [%s].",
                   port->m_PortID, call->m_szDevice, port->GetStateName());
    // A port that is already available or reserved ignores repeated held events, so the counters
    // below grow once per reservation.
    if (port->m_State == PortState::AGENT_AVAILABLE || port->m_State == PortState::AGENT_RESERVE)
        return;
    if (!CheckState(port, PortState::HELD_CALL)) return;
    port->SetState(PortState::AGENT_AVAILABLE);
    CancelTimer(port);
    CSkillGroup* group = port->m_pSkillGroup;
    if (group != nullptr) {
        ++group->AgentsReserved;
        ++group->m_ReservationsCompleted;
    }
    CCustomer* record =
        port->m_pCallInstance != nullptr ? port->m_pCallInstance->m_pCustomer : nullptr;
    m_s.feed->AgentReserved(record != nullptr ? record->GetDialingListID() : 0, port->m_PortID,
                            port->m_Call.m_szAgentID, group != nullptr ? group->SkillGroupID : 0,
                            record != nullptr ? record->GetCampaignID() : 0,
                            record != nullptr ? record->GetQueryRuleID() : 0);
}

void CReservationBase::OnCallFailed(CCall* call, CPort* port) {
    TraceIfEnabled(kIgnoreClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "(RESVBASE)\tIGNORE CallFailedEvent: port: [%03d], state: [%s]. connection "
                   "call ID: [%d].",
                   port->m_PortID, port->GetStateName(), call->m_nCallID);
}

void CReservationBase::OnTelephonyEvent(CPort* port, int32_t connectionState) {
    for (int32_t harmless : kHarmlessResults)
        if (connectionState == harmless) return;
    // Any connection result outside kHarmlessResults ends the port.
    OnEndCallEvent(nullptr, port);
}

void CReservationBase::OnTimer(CPort* port) {
    // The timer has fired, so its ID is dropped first, and no later CancelTimer tries to kill a
    // spent timer.
    port->m_TimerID = 0;
    switch (port->m_State) {
        case PortState::GET_AGENT: {
            const std::string a = std::to_string(port->m_PortID);
            const std::string b = std::to_string(m_s.parent->GetMRTargetTimeout());
            Report(DIALER_EVENT_MR_TIMEOUT, a.c_str(), b.c_str());
            break;
        }
        case PortState::WAIT_FOR_BEGIN:
            TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, port->m_PortID,
                           "(RESVBASE)\tTimer received before begin call for port: [%03d], "
                           "state: [%s].",
                           port->m_PortID, port->GetStateName());
            break;
        case PortState::AGENT_RESERVE:
            // A direct-preview port waiting for the customer call's begin marks its record
            // DIAL_ERROR. Other owners in AGENT_RESERVE fall through to the generic trace.
            if (port->m_Owner == PortOwner::RESERVE_PREVIEW_D) {
                TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, port->m_PortID,
                               "(RESVBASE)\tTimer received while waiting for BEGIN_CALL from a "
                               "direct preview agent customer call: [%03d], state: [%s].",
                               port->m_PortID, port->GetStateName());
                if (port->m_pCallInstance != nullptr && port->m_pCallInstance->m_pCustomer)
                    port->m_pCallInstance->m_pCustomer->SetCallResults(CallResult::DIAL_ERROR,
                                                                       port->m_PortID);
                break;
            }
            [[fallthrough]];
        default:
            TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, port->m_PortID,
                           port->m_State == PortState::QUERY_AGENT_STATE
                               ? "(RESVBASE)\tTimer received before query agent state response "
                                 "for port: [%03d], state: [%s]."
                           : port->m_State == PortState::PORT_WAIT_FOR_AGENT_DESKSETTING
                               ? "(RESVBASE)\tTimer received before agent desk settings response "
                                 "for port: [%03d], state: [%s]."
                               : "(RESVBASE)\tTimer received before agent reserved for port: "
                                 "[%03d], state: [%s].",
                           port->m_PortID, port->GetStateName());
            break;
    }
    // TIMEOUT is set before the end path, so the predictive reservation counts the lost agent and
    // trims its dialer.
    port->SetState(PortState::TIMEOUT);
    OnEndCallEvent(nullptr, port);
}

// ---- the end ----

void CReservationBase::ReleaseAgent(CPort* port, bool /*force*/) {
    OVLTraceMessage("%s\tRelease agent request, port: [%03d], state: [%s].", m_Tag, port->m_PortID,
                    port->GetStateName());
    // CTI end is marked before the subclass's end path runs.
    port->SetCTIEnd(true);
    OnEndCallEvent(nullptr, port);
}

void CReservationBase::RequestRecord(CPort* port) {
    // With no post callback, the request is dropped.
    if (m_s.post) m_s.post(RESV_MSG_GET_RECORD, port);
}

void CReservationBase::ResetRecord(CCallInstance* instance) {
    // With no post callback, the reset is dropped.
    if (m_s.post) m_s.post(RESV_MSG_RESET_RECORD, instance);
}

void CReservationBase::ReleaseCallInstance(CPort* port) {
    CCallInstance* instance = port->m_pCallInstance;
    if (instance == nullptr) return;
    // The instance and the port are detached both ways. An instance with a record is handed to the
    // distributor by message and is not deleted here; only an instance without a record, or one
    // that cannot be posted, is deleted at once.
    port->m_pCallInstance = nullptr;
    instance->m_pPort = nullptr;
    if (instance->m_pCustomer != nullptr && m_s.post) {
        m_s.post(DIST_MSG_RELEASE_CALL_INSTANCE, instance);
        return;
    }
    delete instance;
}

void CReservationBase::EndPreviewPort(CPort* port, bool clearByPort, bool previewPairing) {
    // A free port has already ended, and its record went back at that time.
    if (port->m_Owner == PortOwner::NONE) {
        // Ended already: its port and record went back then.
        OVLTraceMessage("%s\tEnd port: [%03d] ignored, the port is free.", m_Tag, port->m_PortID);
        return;
    }
    OVLTraceMessage("%s\tEnd port: [%03d].", m_Tag, port->m_PortID);
    CancelTimer(port);
    CCallInstance* instance = port->m_pCallInstance;
    CCall* own = instance != nullptr ? instance->m_pCall : nullptr;
    // The port's own call is cleared by its call object if there is one. Otherwise, with
    // clearByPort set and a call ID, it is cleared by port, call ID and phone.
    if (own != nullptr) {
        m_s.cti->ClearConnection(*own);
        if (instance->m_pCustomer != nullptr)
            instance->m_pCustomer->SetReservationTime(port->m_MakeCallTick);
        m_s.callManager->RemoveCall(own->m_nCallID);
    } else if (clearByPort && port->m_CallID != -1) {
        m_s.cti->ClearConnection(port->m_PortID, 0, static_cast<uint32_t>(port->m_CallID),
                                 port->m_Phone);
        m_s.callManager->RemoveCall(port->m_CallID);
    }
    if (instance != nullptr) {
        CCustomer* record = instance->m_pCustomer;
        // The group stored on the instance is preferred over the port's group.
        CSkillGroup* group =
            instance->m_pSkillGroup != nullptr ? instance->m_pSkillGroup : port->m_pSkillGroup;
        // A reserved agent paired with a customer port gives up only its shell of the instance,
        // and the customer port keeps the record.
        if (port->m_State == PortState::AGENT_RESERVE && previewPairing &&
            port->m_pPairedPort != nullptr) {
            // The customer port has the record now; only this port's share goes.
            port->m_pCallInstance = nullptr;
            instance->m_pCustomer = nullptr;
            delete instance;
        } else if (record != nullptr && record->GetCallResult() == CallResult::DIAL_RESERVED) {
            record->SetCallResults(CallResult::IDLE, port->m_PortID);
            if (group != nullptr && group->GetAgentsAvailableForDialer() > 0 &&
                !group->SkillGroupEnableStatus)
                group->Enable();
            // If the call time is still valid and the group is enabled, only the instance shell is
            // deleted, and the record stays with its group for another agent. Otherwise the whole
            // instance is released.
            if (record->IsValidCallTime(0, 0) && group != nullptr &&
                group->SkillGroupEnableStatus) {
                // The record stays cached with its group for another agent.
                port->m_pCallInstance = nullptr;
                instance->m_pCustomer = nullptr;
                delete instance;
            } else {
                ReleaseCallInstance(port);
            }
        } else {
            ReleaseCallInstance(port);
        }
    }
    HangupPort(port);
    // A paired customer dial is cancelled only when pairing is asked for and PreviewPartner
    // returns a dialer.
    if (previewPairing && port->m_pPairedPort != nullptr)
        if (CCustomerDialerClass* dialer = PreviewPartner())
            dialer->CancelDial(port->m_pPairedPort);
    // The port is freed last, after its call, record and line have been handled.
    m_s.ports->ReleasePort(port, false);
}

void CReservationBase::HangupPort(CPort* port) {
    // The reservation's own SIP dispatch is preferred, falling back to the global one; with
    // neither, or when the port is already hung up, nothing is sent.
    ISipDispatch* sip = m_s.sip != nullptr ? m_s.sip : g_pSipDispatch.load();
    if (!port->m_bHungUp && sip != nullptr) sip->Hangup(port->m_PortID, port->m_PortID);
}

// ---- the desktop answers shared by the previews ----

void CReservationBase::SkipRecord(CCall* /*call*/, CPort* port, int32_t result) {
    // Callers have checked that the port has an instance; the record may be null.
    CCallInstance* instance = port->m_pCallInstance;
    CCustomer* record = instance->m_pCustomer;
    // The finished record gets the time measured from the old tick, and the tick restarts now for
    // the next record's preview time.
    if (record != nullptr) record->SetPreviewTime(port->m_AnswerTick);
    port->m_AnswerTick = GetTickCount();
    // The next record's call record is made from the port's copy.
    if (instance->m_pCall != nullptr) port->CopyCall(*instance->m_pCall);
    StampRecord(port);
    // The customer manager hands this record back when it gives the next.
    port->m_bRecordReservationTime = 1;
    if (record != nullptr) record->SetCallResults(result, port->m_PortID);
    // Asking for the next record keeps the agent reserved, and the port stays in AGENT_AVAILABLE.
    RequestRecord(port);
}

void CReservationBase::RejectRecord(CPort* port, int32_t result) {
    // Callers have checked that the port has an instance. Unlike a skip, a reject ends the
    // reservation after the result is set.
    CCustomer* record = port->m_pCallInstance->m_pCustomer;
    if (record != nullptr) {
        record->SetPreviewTime(port->m_AnswerTick);
        StampRecord(port);
        record->SetCallResults(result, port->m_PortID);
    }
    ReleaseAgent(port, true);
}
