// The customer call from the dial to the hand-over at an agent or a route
// point; see CCustomerDialerBase.h.
#include "dialer/dialing/CCustomerDialerBase.h"

#include <climits>
#include <cstring>
#include <string>

#include "cticlient/CTIClientServices.h"
#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/dialing/CDialerDistributorBase.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "events/CTelephonyEvent.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "mediarouting/CMRManager.h"
#include "mediarouting/MREventRecord.h"
#include "mediarouting/MR_MessageElement.h"
#include "runtime/CThreadTimer.h"
#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServices.h"

namespace {

// Only trailing spaces go; an empty or all-space field gives an empty string. Example: "Doe   "
// becomes "Doe".
std::string TrimRight(std::string_view s) {
    size_t end = s.find_last_not_of(' ');
    return end == std::string_view::npos ? std::string() : std::string(s.substr(0, end + 1));
}

// Logs the text and line through OVLFailMessage when the pointer is null.
template <typename T>
void Require(T* pointer, const char* text, int line) {
    if (pointer == nullptr)
        OVLFailMessage("Assertion failed: \"%s\", file: CustomerDialerBase, line: %d.", text, line);
}

}  // namespace

// Every link but lowEnergyCallReporting is checked below; that hook is optional and tested before
// its use in OnTelephonyEvent.
CCustomerDialerBase::CCustomerDialerBase(const CustomerDialerLinks& links)
    : m_pParent(links.parent),
      m_pDesktopMonitor(links.desktopMonitor),
      m_pCallManager(links.callManager),
      m_pCTIAdapter(links.ctiAdapter),
      m_pPortManager(links.portManager),
      m_pTimer(links.timer),
      m_pTimerOwner(links.timerOwner),
      m_pRTFeed(links.feed),
      m_pTelephonyServer(links.telephonyServer),
      m_pSipDispatch(links.sipDispatch),
      m_pTargets(links.targets),
      m_lowEnergyCallReporting(links.lowEnergyCallReporting) {
    Require(m_pTimer, "m_pTimer != NULL", 56);
    Require(m_pTimerOwner, "m_pTimerOwner != NULL", 56);
    Require(m_pPortManager, "m_pPortManager != NULL", 59);
    Require(m_pRTFeed, "m_pRTFeed != NULL", 62);
    Require(m_pDesktopMonitor, "m_pDesktopMonitor != NULL", 65);
    Require(m_pCallManager, "m_pCallManager != NULL", 68);
    Require(m_pCTIAdapter, "m_pCTIAdapter != NULL", 71);
    Require(m_pParent, "m_pParent != NULL", 74);
    Require(m_pTelephonyServer, "m_pTelephonyServer != NULL", 77);
    Require(m_pSipDispatch, "m_pSipDispatch != NULL", 77);
    Require(m_pTargets, "m_pTargets != NULL", 77);
}

// ---- media routing ----

bool CMRTargetService::IsConnected() const {
    // False while no manager is attached, as well as when the manager reports no connection.
    return m_pManager != nullptr && m_pManager->IsConnected();
}

// The manager's bool becomes 1 or 0; RequestTarget treats anything but 1 as failure, and a missing
// manager counts as failure.
int32_t CMRTargetService::RequestTargetFromService(const char* service, const char* phone,
                                                   int32_t port, int32_t parameter,
                                                   const Element_ECCValue* variables) {
    return m_pManager != nullptr &&
                   m_pManager->RequestTargetFromService(service, phone, port, parameter, variables)
               ? 1
               : 0;
}

// Without a manager both the release and the cancel do nothing.
void CMRTargetService::ReleaseTask(int32_t port) {
    if (m_pManager != nullptr) m_pManager->ReleaseTask(port);
}

void CMRTargetService::CancelReservation(int32_t port) {
    if (m_pManager != nullptr) m_pManager->CancelReservation(port);
}

// ---- helpers ----

int32_t CCustomerDialerBase::NextProvisionalCallID() {
    // Returns the current id and steps the counter down by one; when the returned id is INT32_MIN
    // the counter restarts at kFirstProvisionalCallID instead of going below it.
    const int32_t id = m_nNextProvisionalCallID;
    m_nNextProvisionalCallID = id == INT32_MIN ? kFirstProvisionalCallID : id - 1;
    return id;
}

// A provisional call is created in the call manager under a fresh id; the port adopts that id only
// while it has none (-1), so a CTI id already on the port stays.
int32_t CCustomerDialerBase::FileTransferCall(CPort* port, const std::string& target,
                                              const std::string& phone) {
    const int32_t id = NextProvisionalCallID();
    m_pCallManager->CreateTransferCall(id, target.c_str(), port->m_PortID, phone.c_str());
    if (port->m_CallID == -1) port->SetCallID(id);
    return id;
}

// The port's id is cleared only if it still holds this provisional id, matching FileTransferCall.
void CCustomerDialerBase::UnfileTransferCall(CPort* port, int32_t id) {
    m_pCallManager->RemoveCall(id);
    if (port->m_CallID == id) port->SetCallID(-1);
}

// The old timer is killed first, so a port holds at most one timer; seconds become milliseconds,
// e.g. 30 gives 30000, and the timer is tagged with the port id.
void CCustomerDialerBase::StartPortTimer(CPort* port, uint32_t seconds) {
    KillPortTimer(port);
    const uint32_t id = m_pTimer->SetTimer(m_pTimerOwner, seconds * 1000, port->m_PortID);
    port->m_TimerID = static_cast<int32_t>(id);
}

// Only a positive id is a live timer; zero means none and is what the port is left with.
void CCustomerDialerBase::KillPortTimer(CPort* port) {
    if (port->m_TimerID > 0) m_pTimer->KillTimer(static_cast<uint32_t>(port->m_TimerID));
    port->m_TimerID = 0;
}

// A null group is skipped; the running and today's attempt counters rise together.
void CCustomerDialerBase::CountAttempt(CSkillGroup* group) {
    if (group == nullptr) return;
    ++group->m_CallsAttempted;
    ++group->Today.attempted;
}

// Same as CountAttempt, for abandons.
void CCustomerDialerBase::CountAbandon(CSkillGroup* group) {
    if (group == nullptr) return;
    ++group->m_CallsAbandoned;
    ++group->Today.abandoned;
}

CCustomer* CCustomerDialerBase::RecordOf(const CPort* port) {
    return port != nullptr && port->m_pCallInstance != nullptr ? port->m_pCallInstance->m_pCustomer
                                                               : nullptr;
}

// Only sets and reports the result; ending the port is up to the caller. A record whose result is
// not VOICE is reported as a dial that got no tone.
void CCustomerDialerBase::BeginCallNeverCame(CPort* port) {
    CCustomer* record = RecordOf(port);
    if (record == nullptr) return;
    if (record->GetCallResult() == CallResult::VOICE) {
        CountAbandon(port->m_pSkillGroup);
        SetResult(port, CallResult::ABANDON);
        m_pParent->SendCallResult(port, kDispAbandoned);
    } else {
        SetResult(port, CallResult::NO_DIALTONE);
        m_pParent->SendCallResult(port, kDispNoDialTone);
    }
}

void CCustomerDialerBase::TraceTimerBeforeTransfer(CPort* port, const char* prefix) {
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\t%sTimer received before transfer event for port: [%03d], state: [%s].",
                   m_szClassTag, prefix, port->m_PortID, port->GetStateName());
}

// The state becomes TIMEOUT before OnEndCallEvent, so the end handler sees a timed-out port; end
// is appended to the log line as given.
void CCustomerDialerBase::EndByTimer(CPort* port, const char* prefix, const char* end) {
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\t%sCall terminated by timer event for port: [%03d], state: [%s]%s",
                   m_szClassTag, prefix, port->m_PortID, port->GetStateName(), end);
    port->SetState(PortState::TIMEOUT);
    OnEndCallEvent(nullptr, port);
}

// Does nothing when the port has no record; the port id goes with the result.
void CCustomerDialerBase::SetResult(CPort* port, int32_t result) {
    if (CCustomer* record = RecordOf(port)) record->SetCallResults(result, port->m_PortID);
}

Element_ECCValue* CCustomerDialerBase::BuildCallVariables(CCall* call) {
    // Example: last name "Doe  " and first name "Jane " give the buddy name "Doe,Jane"; anything
    // beyond 100 characters is cut off.
    const std::string last = TrimRight(call->m_szCustomerLastName);
    const std::string first = TrimRight(call->m_szCustomerFirstName);
    std::string buddy = last + "," + first;
    if (buddy.size() > 100) buddy.resize(100);
    const std::pair<const char*, std::string> values[] = {
        {"QMCampaign", call->m_szQMCampaign},
        {"QMAccountNumber", call->m_szQMAccountNumber},
        {"QMBuddyName", buddy},
        {"QMResponse", call->m_szQMResponse},
        {"QMStatus", call->m_szQMStatus},
        {"QMDialedListID", call->m_szQMDialedListID},
        {"QMTimeZone", call->m_szQMTimeZone},
    };
    // A singly linked list in the order of the table above, head returned; the caller frees it
    // with FreeCallVariables once the request has been made.
    Element_ECCValue* head = nullptr;
    Element_ECCValue* tail = nullptr;
    for (const auto& [name, value] : values) {
        auto* element = new Element_ECCValue(name, value.c_str());
        if (tail == nullptr)
            head = element;
        else
            tail->SetNext(element);
        tail = element;
    }
    return head;
}

void CCustomerDialerBase::FreeCallVariables(Element_ECCValue* head) {
    // Next is read before the node is deleted; a null head does nothing.
    while (head != nullptr) {
        Element_ECCValue* next = head->Next();
        delete head;
        head = next;
    }
}

// ---- dialing ----

void CCustomerDialerBase::DialCustomer(CPort* port) {
    // Only a port in PORT_DEVICE_ATTRIB is dialed; any other state returns with nothing changed.
    if (!m_pParent->ValidateStateMachine(port, PortState::PORT_DEVICE_ATTRIB, true)) return;
    CSkillGroup* group = port->m_pSkillGroup;
    CCustomer* record = RecordOf(port);
    const DialerDistConfig& config = m_pParent->GetDistConfig();
    const char* campaignPrefix = group != nullptr ? group->Prefix : "";

    std::string number;
    int32_t sequence = 0;
    // A record whose number cannot be dialled is closed as such and never
    // reaches the gateway.
    const bool diallable = m_pParent->FormatCustomerNumber(port, number, "");
    // The switch prefix goes in front only when the number could be formatted, e.g. prefix P and
    // number N give PN.
    if (diallable) number = config.pSwitchPrefix + number;
    if (group != nullptr) {
        // The group's answer-detect, terminating-tone and CPA settings go to the telephony server
        // before the dial; CPA is disabled when IPCPAEnabled is 0.
        m_pTelephonyServer->SetBoolValue("CONFIG_ANSWER_DETECT", group->IPAnswerDetectEnabled == 1);
        m_pTelephonyServer->SetBoolValue("CONFIG_TERM_TONE_DETECT",
                                         group->IPTerminatingToneEnabl == 1);
        m_pTelephonyServer->SetBoolValue("B_CONFIG_DISABLE_CPA", group->IPCPAEnabled == 0);
    }
    const int32_t ringLimit = group != nullptr ? group->NoAnswerRingLimit : 0;
    // Example: a ring limit of 4 and dwTimeToRing 6 give a ring timeout of 24; a port without a
    // group gets 0.
    const int32_t ringTimeout = ringLimit * static_cast<int32_t>(config.dwTimeToRing);
    // sequence 0 marks a failed dial; when dwTimeToCTIBeginCall is 0 it becomes 1 without
    // DialChannel being called, otherwise it is 1 only if DialChannel succeeds.
    if (!diallable) {
        sequence = 0;
    } else if (config.dwTimeToCTIBeginCall == 0) {
        sequence = 1;
    } else {
        const bool termTone = group != nullptr && group->IPTerminatingToneEnabl == 1;
        sequence = m_pSipDispatch->DialChannel(0, port->m_PortID, campaignPrefix, number.c_str(),
                                               ringTimeout, termTone)
                       ? 1
                       : 0;
    }

    // The phone and call-active flag are set and the dial is reported to the statistics feed even
    // for a failed dial.
    port->SetPhone(number);
    port->m_bCallActive = 1;
    if (record != nullptr)
        m_pRTFeed->CustomerDialed(port->m_PortID, record->GetDialingListID(),
                                  record->GetSkillGroupID(), record->GetCampaignID(),
                                  record->GetQueryRuleID());
    // A failed dial hands the record back through ResetRecord before the port ends.
    if (sequence == 0) {
        TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "%s\tDialing failed, phone: [%s], port: [%03d], ring timeout: [%d], call "
                       "ID: [%d].",
                       m_szClassTag, number.c_str(), port->m_PortID, ringTimeout,
                       record != nullptr ? record->GetDialingListID() : -1);
        ResetRecord(port);
        OnEndCallEvent(nullptr, port);
        return;
    }
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tDialing, phone: [%s], port: [%03d], ring timeout: [%d], state: [%s].",
                   m_szClassTag, number.c_str(), port->m_PortID, ringTimeout, port->GetStateName());
    // The instance's old call is released and a fresh CCall tied to this port is set, which
    // OnBeginCallEvent later fills in.
    if (port->m_pCallInstance != nullptr) {
        auto* call = new CCall();
        call->m_nPortNumber = port->m_PortID;
        port->m_pCallInstance->ReleaseCall();
        port->SetCall(call);
    }
    // DIAL_CUSTOMER is the state OnBeginCallEvent and OnTelephonyEvent act on; the telephony
    // connection keeps the sequence, and the attempt is counted only for a dial that went out.
    port->SetState(PortState::DIAL_CUSTOMER);
    port->m_TelephonyConnection = sequence;
    CountAttempt(group);
    if (record != nullptr) record->SetDialed(true);
}

// ---- CTI events ----

void CCustomerDialerBase::OnCTIEvent(CCall* call, CPort* port) {
    // A null call or port is dropped; event types not listed are ignored.
    if (call == nullptr || port == nullptr) return;
    switch (call->m_nEventType) {
        // Both failure kinds only log and leave the port as it is.
        case CallEvent::kFailure:
        case CallEvent::kControlFailure:
            OnControlFailure(call, port);
            break;
        case CallEvent::kDelivered:
            OnCallDeliveredEvent(call, port);
            break;
        case CallEvent::kFailed:
            OnCallFailedEvent(call, port);
            break;
        case CallEvent::kBeginCall:
            OnBeginCallEvent(call, port);
            break;
        case CallEvent::kEndCall:
            OnEndCallEvent(call, port);
            break;
        case CallEvent::kCallData:
            OnCallDataUpdateEvent(call, port);
            break;
        default:
            break;
    }
}

void CCustomerDialerBase::OnControlFailure(CCall* /*call*/, CPort* port) {
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tIGNORE CTI call failure event, port: [%03d], state: [%s].", m_szClassTag,
                   port->m_PortID, port->GetStateName());
}

void CCustomerDialerBase::OnCallFailedEvent(CCall* /*call*/, CPort* port) {
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tIGNORE CTI failure received, port: [%03d] state: [%s].", m_szClassTag,
                   port->m_PortID, port->GetStateName());
}

// Only the router call key is saved to the record; the port is not used.
void CCustomerDialerBase::OnCallDataUpdateEvent(CCall* call, CPort* /*port*/) {
    m_pParent->SavRouterCallKeyToCustomerRecord(call);
}

void CCustomerDialerBase::OnBeginCallEvent(CCall* call, CPort* port) {
    CCall* own = port->GetCall();
    // Without the CCall set by DialCustomer there is nothing to fill in, so the event is dropped.
    if (own == nullptr) {
        OVLTraceMessage("%s\tBegin_Call received: (pPort->GetCall() == NULL) ignoring.",
                        m_szClassTag);
        return;
    }
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tBegin call event port: [%03d], connection ID: [%d], state: [%s].",
                   m_szClassTag, port->m_PortID, call->m_nCallID, port->GetStateName());
    // A begin-call only counts while dialing or transferring; in other states it is logged and
    // ignored.
    if (port->m_State != PortState::TRANSFER && port->m_State != PortState::DIAL_CUSTOMER) return;
    CCustomer* record = RecordOf(port);
    if (record != nullptr) record->SetConnectionCallID(call->m_nCallID);
    // The begin-call wait ends here; the port and its own call take the CTI call id, device and
    // station, and the call is marked as made by the dialer.
    KillPortTimer(port);
    port->SetCallID(call->m_nCallID);
    CCall::Copy(own->m_szDevice, call->m_szDevice);
    own->m_nDeviceIDType = call->m_nDeviceIDType;
    own->m_nCallID = call->m_nCallID;
    own->m_nSecondaryCallID = call->m_nCallID;
    own->SetStationDeviceID(call->m_szStationDeviceID);
    own->m_bDialerMade = true;

    const DialerDistConfig& config = m_pParent->GetDistConfig();
    CPort* paired = port->m_pPairedPort;
    // With enhanced reporting, each side of a paired call gets the other's call id under the
    // record's skill group, and a callback record is tagged Regular_Callback.
    if (config.bEnableEnhancedTCDReporting && record != nullptr) {
        if (record->IsCallback()) m_pCTIAdapter->SetCallDataReq(*own, "Regular_Callback");
        CCall* pairedCall = paired != nullptr ? paired->GetCall() : nullptr;
        if (pairedCall != nullptr) {
            const auto group = static_cast<uint32_t>(record->GetSkillGroupID());
            m_pCTIAdapter->SetBuddyCallIDDataReq(*pairedCall, static_cast<uint32_t>(port->m_CallID),
                                                 group);
            m_pCTIAdapter->SetBuddyCallIDDataReq(*own, static_cast<uint32_t>(pairedCall->m_nCallID),
                                                 group);
        }
    }
    // Example: a VOICE or LOW_ENERGY_CALL result sends disposition 23 with response CPA_Voice,
    // ANSWERING_MACHINE sends 33 with CPA_AnswerMachine, and any other result sends 0.
    uint16_t disposition = 0;
    const int32_t result = record != nullptr ? record->GetCallResult() : -1;
    if (result == CallResult::VOICE || result == CallResult::LOW_ENERGY_CALL) {
        own->SetResponse("CPA_Voice");
        disposition = 23;
    } else if (result == CallResult::ANSWERING_MACHINE) {
        own->SetResponse("CPA_AnswerMachine");
        disposition = 33;
    }
    m_pParent->SendCallData(port, disposition, true);
    // The answer itself is followed from the telephony side, which runs the
    // answering-machine decision in every case; nothing more to do here.
}

bool CCustomerDialerBase::OnCallDeliveredEvent(CCall* call, CPort* port) {
    // Deliveries matter only during a transfer; the return is true only when the call was handed
    // to the desktop monitor.
    if (port->m_State != PortState::TRANSFER) return false;
    CCustomer* record = RecordOf(port);
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tCall delivered event: port: [%03d], connection ID: [%d], state: [%s], "
                   "customer: [%s], dial ID: [%d].",
                   m_szClassTag, port->m_PortID, call->m_nCallID, port->GetStateName(),
                   port->m_Phone, record != nullptr ? record->GetDialingListID() : -1);
    CCallInstance* instance = port->m_pCallInstance;
    CSkillGroup* group = instance != nullptr ? instance->m_pSkillGroup : nullptr;
    CPort* paired = port->m_pPairedPort;
    // A skill group that is not IVR means an agent is expected on the paired port.
    const bool toAgent = group != nullptr && !group->IsIVR();
    // The agent port was reset before the customer arrived: the customer is counted as abandoned,
    // reported when a record exists, and ended.
    if (toAgent && paired == nullptr) {
        KillPortTimer(port);
        CountAbandon(group);
        if (record != nullptr) {
            m_pParent->SendCallResult(port, kDispAbandoned);
            SetResult(port, CallResult::ABANDON);
        }
        TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "%s\tCustomer call terminated - buddy port has been reset: port: [%03d], "
                       "state: [%s].",
                       m_szClassTag, port->m_PortID, port->GetStateName());
        OnEndCallEvent(nullptr, port);
        return false;
    }
    // An alerting device that is not the paired agent's phone leaves everything as it is, the
    // transfer timer still running.
    if (toAgent && std::strcmp(call->m_szAlertingDeviceID, paired->m_Phone) != 0) {
        // Not our agent: the transfer wait goes on.
        TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC4, port->m_PortID,
                       "%s\tIgnoring Call Delivered event with following parameters: port: "
                       "[%03d], state: [%s], called device: [%s], buddy port agent phone: [%s].",
                       m_szClassTag, port->m_PortID, port->GetStateName(),
                       call->m_szAlertingDeviceID, paired->m_Phone);
        return false;
    }
    // Our agent rang: the transfer timer stops and the port takes the delivery's call id; the
    // agent's auto-answer setting is copied only for agent targets.
    KillPortTimer(port);
    port->SetCallID(call->m_nCallID);
    CCall* own = port->GetCall();
    if (own != nullptr) {
        CCall::Copy(own->m_szDevice, call->m_szDevice);
        own->m_nDeviceIDType = call->m_nDeviceIDType;
        own->SetAgentInstrument(call->m_szAlertingDeviceID);
        if (toAgent) own->m_bAgentAutoAnswer = paired->m_bAutoAnswer != 0;
    }
    CCall* pairedCall = paired != nullptr ? paired->GetCall() : nullptr;
    // For a callback the agent port is marked for callback release and its call data is sent.
    if (own != nullptr && pairedCall != nullptr && record != nullptr && record->IsCallback()) {
        paired->m_bCallbackRelease = 1;
        m_pParent->SendCallData(paired, 0, true);
    }
    // The instance now points at this customer port before it is handed on.
    if (instance != nullptr) instance->m_pPort = port;
    if (m_pParent->GetDistConfig().bEnableEnhancedTCDReporting && own != nullptr &&
        pairedCall != nullptr && record != nullptr) {
        if (record->IsCallback() && port->m_Owner != PortOwner::DIALER_PREVIEW)
            m_pCTIAdapter->SetCallDataReq(*pairedCall, "Regular_Callback");
        const auto id = static_cast<uint32_t>(record->GetSkillGroupID());
        m_pCTIAdapter->SetBuddyCallIDDataReq(*pairedCall, static_cast<uint32_t>(own->m_nCallID),
                                             id);
        m_pCTIAdapter->SetBuddyCallIDDataReq(*own, static_cast<uint32_t>(pairedCall->m_nCallID),
                                             id);
    }
    // Without an instance, or when the monitor refuses it, the customer is ended rather than left
    // in TRANSFER.
    if (instance == nullptr ||
        !m_pDesktopMonitor->AddCallInstance(instance, call->m_szAlertingDeviceID)) {
        OnEndCallEvent(call, port);
        return false;
    }
    port->SetState(CustomerState::ANSWER_TRANSFER);
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tAdded call ID: [%d] to desktop monitor; dialer auto answer: [%s].",
                   m_szClassTag, call->m_nCallID,
                   own != nullptr && own->m_bAgentAutoAnswer ? "NO" : "YES");
    // Cleared after the state change, so the end handlers, which act on m_pCallInstance, no longer
    // see the instance the desktop monitor now holds.
    port->m_pCallInstance = nullptr;  // the desktop monitor owns it now
    // A delayed delivery ends the customer port at once, and the flag is cleared only after that
    // end.
    if (port->m_bDelayedDelivery) {
        OVLTraceMessage(
            "%s\tCall delivered from CG is delayed for port: [%03d]. Clearing out the "
            "reservation call.",
            m_szClassTag, port->m_PortID);
        OnEndCallEvent(call, port);
        port->m_bDelayedDelivery = 0;
    }
    return true;
}

// An idle port only loses its timer; a port in any other state is ended.
void CCustomerDialerBase::ClearPort(CPort* port) {
    KillPortTimer(port);
    if (port->m_State != PortState::IDLE) OnEndCallEvent(nullptr, port);
}

// ---- the telephony outcome ----

void CCustomerDialerBase::OnTelephonyEvent(CPort* port, int32_t state) {
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tReceived telephony event port: [%03d], connection state: [%d].",
                   m_szClassTag, port->m_PortID, state);
    CCustomer* record = RecordOf(port);
    CSkillGroup* group = port->m_pSkillGroup;
    // During a transfer the telephony event is the transfer's outcome: anything but CPR_VOICE
    // marks the transfer failed and ends the port.
    if (port->m_State == PortState::TRANSFER) {
        if (state != CPR_VOICE) {
            TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tReceived telephony event port: [%03d], state: [%s], transfer "
                           "failed, connection state: [%d].",
                           m_szClassTag, port->m_PortID, port->GetStateName(), state);
            if (record != nullptr) record->SetTransferFailed(1);
            OnEndCallEvent(nullptr, port);
            return;
        }
        // CPR_VOICE here is the softphone hang-up after the transfer, so the port is marked hung
        // up and a later end need not hang up again.
        port->SetHungUp(true);
        TraceIfEnabled(0x8000, TRACE_LEVEL_PROC1, port->m_PortID,
                       "%s\tSoftphone hangup handled for port: [%03d].", m_szClassTag,
                       port->m_PortID);
        // An IVR-owned port is finished once transferred: it goes to ANSWER_TRANSFER and ends.
        if (port->m_Owner == PortOwner::DIALER_IVR) {
            port->SetState(CustomerState::ANSWER_TRANSFER);
            OnEndCallEvent(nullptr, port);
            return;
        }
        if (record != nullptr) record->SetCustomerAbandoned(false);
        const int32_t result = record != nullptr ? record->GetCallResult() : -1;
        // AGENT_ABANDONED_IVR ends the same way; a machine sent to the IVR route point (detection
        // on, mode 3) also ends, storing the call duration except for preview ports; any other
        // result leaves the port waiting for the delivery.
        if (result == CallResult::AGENT_ABANDONED_IVR) {
            port->SetState(CustomerState::ANSWER_TRANSFER);
            OnEndCallEvent(nullptr, port);
        } else if (result == CallResult::ANSWERING_MACHINE && group != nullptr &&
                   group->IPAnswerDetectEnabled == 1 && group->IPAMDTreatmentMode == 3) {
            // The machine went to the IVR route point: the call is over here.
            KillPortTimer(port);
            if (port->m_Owner != PortOwner::DIALER_PREVIEW && port->m_pCallInstance != nullptr)
                record->SetCallDuration(port->m_pCallInstance->m_DialStartTick);
            OnEndCallEvent(nullptr, port);
        }
        return;
    }
    // Outside TRANSFER and DIAL_CUSTOMER every telephony event ends the port.
    if (port->m_State != PortState::DIAL_CUSTOMER) {
        OnEndCallEvent(nullptr, port);
        return;
    }
    auto disconnected = [&] {
        if (record != nullptr)
            m_pRTFeed->CustomerDisconnected(port->m_PortID, record->GetDialingListID(),
                                            record->GetSkillGroupID(), record->GetCampaignID(),
                                            record->GetQueryRuleID());
    };
    // False when the hook is absent; otherwise the hook's value is read once per event.
    const bool lowEnergyReporting = m_lowEnergyCallReporting && m_lowEnergyCallReporting() != 0;
    switch (state) {
        // A cadence break marks the customer as abandoned and keeps the port dialing until the
        // next event.
        case CPR_CADENCE_BREAK:
            if (record != nullptr) record->SetCustomerAbandoned(true);
            return;
        // Voice and machine outcomes both go to HandleAnsweringMachine, which decides from the
        // record's result; the feed hears of the disconnect first.
        case CPR_VOICE:
        case CPR_ANSWERING_MACHINE:
            if (record != nullptr) record->SetCustomerAbandoned(false);
            disconnected();
            HandleAnsweringMachine(port);
            return;
        // With low-energy reporting off, a low voice is handled like voice only if the call
        // already has a CTI id; with id -1 nothing more happens here. With reporting on it falls
        // through to the end below.
        case CPR_LOW_VOICE:
            if (!lowEnergyReporting) {
                disconnected();
                CCall* call = port->GetCall();
                if (call != nullptr && call->m_nCallID != -1) HandleAnsweringMachine(port);
                return;
            }
            break;
        default:
            break;
    }
    OnEndCallEvent(nullptr, port);
}

void CCustomerDialerBase::HandleAnsweringMachine(CPort* port) {
    CCustomer* record = RecordOf(port);
    // Any result but ANSWERING_MACHINE, or no record, goes straight to the transfer.
    if (record == nullptr || record->GetCallResult() != CallResult::ANSWERING_MACHINE) {
        TransferCustomer(port);
        return;
    }
    const int32_t mode =
        port->m_pSkillGroup != nullptr ? port->m_pSkillGroup->IPAMDTreatmentMode : 0;
    bool end = false;
    // IVR-owned ports end a machine in modes 1 and 4 and transfer it otherwise. Example: mode 2
    // transfers, mode 4 ends with ANSWERING_MACHINE.
    if (port->m_Owner == PortOwner::DIALER_IVR) {
        end = mode == 1 || mode == 4;
        if (!end) TransferCustomer(port);
    } else {
        // Other owners: mode 1 ends with ANSWERING_MACHINE, 2 transfers, 3 goes to the IVR route
        // point, and any other mode ends the port without setting that result.
        switch (mode) {
            case 1:
                end = true;
                break;
            case 2:
                TransferCustomer(port);
                break;
            case 3:
                SendToIVRRoutePoint(port);
                break;
            default:
                OnEndCallEvent(nullptr, port);
                break;
        }
    }
    if (end) {
        SetResult(port, CallResult::ANSWERING_MACHINE);
        OnEndCallEvent(nullptr, port);
    }
}

void CCustomerDialerBase::SendToIVRRoutePoint(CPort* port) {
    CSkillGroup* group = port->m_pSkillGroup;
    const char* ivr = group != nullptr ? group->IVRExt : "";
    // TRANSFER is set before anything can fail, so ArmAnsweredWait below picks dwTimeToTransfer; a
    // sent request then moves the port on to GET_TARGET.
    port->SetState(PortState::TRANSFER);
    TraceIfEnabled(0x04, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tAnswering machine detected and an IVR route point is configured. "
                   "Transferring customer port: [%03d], to IVR route point: [%s]",
                   m_szClassTag, port->m_PortID, ivr);
    // The call data goes out before the target request.
    m_pParent->SendCallData(port, 0, false);
    CCall* call = port->GetCall();
    if (ivr[0] == '\0' || call == nullptr) {
        if (ivr[0] == '\0')
            TraceIfEnabled(0x43, TRACE_LEVEL_PROC3, port->m_PortID,
                           "%s\tUnable to request a traget via MR-Request for skill: [%d], due "
                           "to a missing SERVICE extension field.",
                           m_szClassTag, group != nullptr ? group->SkillGroupID : -1);
        else
            TraceIfEnabled(0x04, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tTransferring customer port: [%03d], no CCall object found.",
                           m_szClassTag, port->m_PortID);
        // No request goes out: the answered customer must not wait forever.
        ArmAnsweredWait(port);
        return;
    }
    Element_ECCValue* variables = BuildCallVariables(call);
    // On failure the port ends; the variables are freed whether or not the request went out.
    if (!RequestTarget(ivr, port, variables, -1)) {
        OVLTraceMessage("%s\tTarget acquisition request for: [%s] failed.", m_szClassTag, ivr);
        OnEndCallEvent(nullptr, port);
    }
    FreeCallVariables(variables);
}

// ---- media-routing targets ----

bool CCustomerDialerBase::RequestTarget(const char* target, CPort* port,
                                        const Element_ECCValue* variables, int32_t parameter) {
    if (port == nullptr)
        OVLFailMessage(
            "Assertion failed: \"pPort != NULL\", file: CustomerDialerBase, line: 1025.");
    // An empty target is refused before any state change, so the port keeps the state its caller
    // left it in.
    if (target == nullptr || target[0] == '\0') {
        TraceIfEnabled(0x43, TRACE_LEVEL_PROC3, port->m_PortID,
                       "%s\tUnable to request a traget via MR-Request for skill: [%d], due to a "
                       "missing SERVICE extension field.",
                       m_szClassTag,
                       port->m_pSkillGroup != nullptr ? port->m_pSkillGroup->SkillGroupID : -1);
        return false;
    }
    // A missing connection is only logged; the request is still tried and its result decides.
    if (!m_pTargets->IsConnected())
        OVLTraceMessage(
            "%s\tMedia Routing VQR not connected, rejecting request for port: [%03d]. Ignoring "
            "for now",
            m_szClassTag, port->m_PortID);
    // GET_TARGET is set before the request, so a refused request leaves the port in GET_TARGET
    // with no timer; the callers in these files end the port on false.
    port->SetState(CustomerState::GET_TARGET);
    CCustomer* record = RecordOf(port);
    const std::string phone = record != nullptr ? record->GetPhone() : std::string();
    if (m_pTargets->RequestTargetFromService(target, phone.c_str(), port->m_PortID, parameter,
                                             variables) != 1)
        return false;
    // Only a sent request records the target as script selector and starts the MR timeout, which
    // OnTimer handles under GET_TARGET.
    port->SetScriptSelector(target);
    StartPortTimer(port, static_cast<uint32_t>(m_pParent->GetMRTargetTimeout()));
    return true;
}

void CCustomerDialerBase::HandleTargetAcquired(const MREventRecord& event, CPort* port) {
    // The router call key is stored even when the state check below rejects the event.
    if (CCustomer* record = RecordOf(port))
        record->SetRouterCallKey(event.TaskIdHigh(), event.TaskIdLow());
    if (port->m_State != CustomerState::GET_TARGET) {
        OVLTraceMessage("%s\tHandleTargetAcquired(): invalid state for port: [%03d].", m_szClassTag,
                        port->m_PortID);
        return;
    }
    const std::string label = event.Label();
    TraceIfEnabled(0x43, TRACE_LEVEL_PROC4, port->m_PortID,
                   "%s\tMR target acqusition succeeded for port: [%03d], state: [%s], target: "
                   "[%s].",
                   m_szClassTag, port->m_PortID, port->GetStateName(), label.c_str());
    // The port enters TRANSFER before the SIP transfer to the returned label; success arms the
    // transfer wait.
    port->SetState(PortState::TRANSFER);
    if (m_pSipDispatch->Transfer(0, port->m_PortID, label.c_str())) {
        StartPortTimer(port, m_pParent->GetDistConfig().dwTimeToTransfer);
    } else {
        // A failed REFER marks and counts the abandon here; since the state is TRANSFER the armed
        // wait is dwTimeToTransfer, and OnTimer does not count it again because the result is
        // already ABANDON.
        if (RecordOf(port) != nullptr) SetResult(port, CallResult::ABANDON);
        CountAbandon(port->m_pSkillGroup);
        // The REFER never left: end the customer after the transfer wait
        // rather than leave the port to the stuck-port check.
        ArmAnsweredWait(port);
    }
    // The routing task is released whichever way the transfer went.
    m_pTargets->ReleaseTask(port->m_PortID);
}

void CCustomerDialerBase::HandleTargetAcquisitionFailed(const MREventRecord& event, CPort* port) {
    if (port->m_State != CustomerState::GET_TARGET) {
        OVLTraceMessage("%s\tHandleTargetAcquisitionFailed, invalid state for port: [%d].",
                        m_szClassTag, port->m_PortID);
        return;
    }
    const int32_t reason = event.Reason();
    TraceIfEnabled(0x43, TRACE_LEVEL_PROC5, port->m_PortID,
                   "%s\tMR Target acquisition failed for port: [%03d], state: [%s], reason: [%d].",
                   m_szClassTag, port->m_PortID, port->GetStateName(), reason);
    KillPortTimer(port);
    if (CCustomer* record = RecordOf(port)) {
        // The failure code is 50000 plus the reason. Example: reason 205 gives 55205 and
        // DIAL_ERROR with no abandon; reason 300 gives 50300, ABANDON and one counted abandon.
        // Without a record nothing is set or counted.
        record->SetSIPFailureCode(50000 + reason);
        if (reason >= 201 && reason <= 208) {
            SetResult(port, CallResult::DIAL_ERROR);
        } else {
            SetResult(port, CallResult::ABANDON);
            CountAbandon(port->m_pSkillGroup);
        }
    }
    OnEndCallEvent(nullptr, port);
}

// ---- the bounded waits of an answered customer ----

void CCustomerDialerBase::ArmAnsweredWait(CPort* port) {
    // Example: in TRANSFER with dwTimeToTransfer 0 the wait is 1 second, since zero is raised to 1
    // and a timer is always armed; other states use the MR target timeout.
    const uint32_t seconds = port->m_State == PortState::TRANSFER
                                 ? m_pParent->GetDistConfig().dwTimeToTransfer
                                 : static_cast<uint32_t>(m_pParent->GetMRTargetTimeout());
    StartPortTimer(port, seconds > 0 ? seconds : 1);
}

void CCustomerDialerBase::OnTimer(CPort* port) {
    // Cleared first because the timer has already fired.
    port->m_TimerID = 0;
    CCustomer* record = RecordOf(port);
    const int32_t result = record != nullptr ? record->GetCallResult() : -1;
    const bool machine =
        result == CallResult::ANSWERING_MACHINE || result == CallResult::NETWORK_ANS_MACHINE;
    switch (port->m_State) {
        case CustomerState::GET_TARGET:
            OVLTraceMessage("%s\tTimer received before MR response for port: [%03d], state: [%s].",
                            m_szClassTag, port->m_PortID, port->GetStateName());
            m_pTargets->ReleaseTask(port->m_PortID);
            // A machine keeps its result, and a result already ABANDON is not counted twice.
            if (record != nullptr && !machine && result != CallResult::ABANDON) {
                SetResult(port, CallResult::ABANDON);
                CountAbandon(port->m_pSkillGroup);
            }
            break;
        case PortState::TRANSFER:
            TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tTimer received before transfer event for port: [%03d], state: "
                           "[%s].",
                           m_szClassTag, port->m_PortID, port->GetStateName());
            // A customer nobody took is marked as a failed transfer whatever its result.
            if (record != nullptr) {
                record->SetTransferFailed(1);
                // A live customer nobody took is an abandoned call.
                if (result == CallResult::VOICE || result == CallResult::LOW_ENERGY_CALL) {
                    SetResult(port, CallResult::ABANDON);
                    CountAbandon(port->m_pSkillGroup);
                }
            }
            break;
        case CustomerState::ABANDON_TRANSFER:
            // The result (AGENT_ABANDONED_IVR) is already set and counted.
            OVLTraceMessage(
                "%s\tTimer received before the abandon route point for port: [%03d], state: "
                "[%s].",
                m_szClassTag, port->m_PortID, port->GetStateName());
            break;
        default:
            TraceTimerBeforeTransfer(port);
            break;
    }
    // The port ends by timer in every state, with TIMEOUT set first.
    EndByTimer(port);
}
