/*
 * Carries the distributor's shared work on the dispatch thread: it turns the configuration
 * listener's settings into the distributor's own tunables, handles CTI call messages and the tick,
 * and gives the dial classes their common port steps. Those steps act through m_pCurrentDialClass,
 * which SelectDialClass sets from the port's owner, so each use of it here either follows a
 * successful SelectDialClass for the same port or relies on the caller having made one. Work that
 * no class can finish goes through ReleasePortAndRecord. The rest of the dialer is reached only
 * through the environment hooks, and each step is skipped when its hook is empty.
 */
#include "dialer/dialing/CDialerDistributorBase.h"

#include <cstring>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerGlobals.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPortGroupStats.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/TelephonyAdapter.h"

namespace {

constexpr uint16_t kClass = TRACE_CLASS_DISTRIBUTOR;

// Null for a null port, a port without a call instance, or an instance without a customer.
CCustomer* CustomerOf(const CPort* port) {
    return port != nullptr && port->m_pCallInstance != nullptr ? port->m_pCallInstance->m_pCustomer
                                                               : nullptr;
}

}  // namespace

// The port manager, statistics and CTI adapter are held as plain pointers. When one is null, the
// steps that need it do nothing or return false.
CDialerDistributorBase::CDialerDistributorBase(CPortManager* ports, CPortGroupStats* stats,
                                               CCTIAdapter* cti, DistributorEnvironment environment)
    : CTelephonyListener(nullptr),
      m_pPortManager(ports),
      m_pPortStats(stats),
      m_pCTIAdapter(cti),
      m_env(std::move(environment)) {}

CDialerDistributorBase::~CDialerDistributorBase() = default;

void CDialerDistributorBase::OnTelephonyEvent(CTelephonyEvent* event) {
    // Runs on the telephony side's thread, so the event is not handled here: a copy of its bytes
    // goes to the dispatch thread, and a null event is dropped.
    if (event != nullptr)
        Queue(DISPATCH_MSG_TELEPHONY_EVENT, event, static_cast<int32_t>(sizeof *event));
}

void CDialerDistributorBase::SetConfig(const DialerDistributorConfig& c) {
    // Each count is cast to unsigned, so a negative setting such as -1 becomes 4294967295, which
    // the age checks of Wakeup_Callback never reach in practice. Each flag is true for any nonzero
    // value.
    auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    DialerDistConfig d;
    d.dwTimeToCTIBeginCall = u(c.dwTimeToCTIBeginCall);
    d.dwTimeToRing = u(c.dwTimeToRing);
    d.dwTimeToHold = u(c.dwTimeToHold);
    d.dwTimeToReserve = u(c.dwTimeToReserve);
    d.dwTimeToTransfer = u(c.dwTimeToTransfer);
    d.dwTimeToWaitForCTIResp = u(c.dwTimeToWaitForCTIResp);
    d.dwAgentOptimization = c.dwAgentOptimization != 0;
    d.dwTestNumberMaxDigits = u(c.dwTestNumberMaxDigits);
    d.bReclassifyTransferFailures = c.dwReclassifyTransferFailures != 0;
    d.bSetAgentsReadyOnResvDrop = c.dwSetAgentsReadyOnResvDrop != 0;
    d.bEnableEnhancedTCDReporting = c.dwEnableEnhancedTCDReporting != 0;
    d.pSwitchPrefix = c.pSwitchPrefix;
    d.dwTimeToWaitForNetworkEstablished = u(c.dwTimeToWaitForNetworkEstablished);
    d.bDirectAgentDial = c.dwDirectAgentDial != 0;
    d.bOverrideNetworkTones = c.dwOverrideNetworkTones != 0;
    d.bAnswrTrnsfrUsingAgentPhone = c.dwAnswrTrnsfrUsingAgentPhone != 0;
    d.dwPreviewReservationTimeout = u(c.dwPreviewReservationTimeout);
    d.bEnableAutoAcceptFeature = c.dwEnableAutoAcceptFeature != 0;
    Configure(d);
}

int32_t CDialerDistributorBase::GetMonitoredCallCount() {
    // Zero when no desktop monitor is installed.
    return m_pDesktopMonitor ? m_pDesktopMonitor->GetCallCount() : 0;
}

void CDialerDistributorBase::DumpTalkingAgents(std::string& out, bool flag) {
    // Cleared first, so the caller gets an empty text when no desktop monitor is installed.
    out.clear();
    if (m_pDesktopMonitor) m_pDesktopMonitor->DumpTalkingAgents(out, flag);
}

// Only CTI call messages and the tick are handled here; other ids are ignored. The parameters are
// unused, because OnCallEvent takes its call from m_lastMessage.
void CDialerDistributorBase::OnMessage(int32_t id, void* /*data*/, int32_t /*p1*/, int32_t /*p2*/) {
    switch (id) {
        case DISPATCH_MSG_CTI_CALL:
            OnCallEvent();
            break;
        case kThreadMsgTick:
            Wakeup_Callback();
            break;
        default:
            break;
    }
}

void CDialerDistributorBase::OnCallEvent() {
    // m_lastMessage.data must already hold the current message's call; a null one is ignored.
    auto* call = static_cast<CCall*>(m_lastMessage.data);
    if (call == nullptr) return;
    OnCTIEvent(call);
    // The owner's class acts on the call before the desktop monitor sees its record.
    if (m_pDesktopMonitor) m_pDesktopMonitor->OnCallRecord(call);
}

void CDialerDistributorBase::Queue(int32_t id, const void* data, int32_t length) {
    if (m_env.queueMessage) m_env.queueMessage(id, data, length);
}

void CDialerDistributorBase::Report(uint32_t eventId, const char* text) {
    if (m_env.reportEvent) m_env.reportEvent(eventId, text);
}

void CDialerDistributorBase::ReleasePortAndRecord(CPort* port, int32_t result) {
    if (port == nullptr) return;
    // A port not yet hung up is hung up through the process SIP dispatcher; if no dispatcher is
    // set, the hang-up is skipped.
    if (!port->m_bHungUp)
        if (ISipDispatch* sip = g_pSipDispatch.load()) sip->Hangup(port->m_PortID, port->m_PortID);
    CCallInstance* instance = port->m_pCallInstance;
    // Only a record goes back: the customer takes the result under the port's ID, the instance is
    // detached from the port, and its release is queued to the dispatch thread. An instance
    // without a customer stays attached to the port.
    if (instance != nullptr && instance->m_pCustomer != nullptr) {
        instance->m_pCustomer->SetCallResults(result, port->m_PortID);
        port->m_pCallInstance = nullptr;
        if (m_env.queueObject)
            m_env.queueObject(DIST_MSG_RELEASE_CALL_INSTANCE, instance, -1);
        else
            OVLTraceMessage("(DDist)\tReleasePortAndRecord(): No dispatch thread for port: [%03d].",
                            port->m_PortID);
    }
    if (m_pPortManager != nullptr) m_pPortManager->ReleasePort(port, true);
}

// ---- port work ----

bool CDialerDistributorBase::SetDeviceAttribute(CPort* port) {
    // A call type of 0 sends nothing, and the port keeps its state.
    const uint16_t type = GetCallType(port);
    if (type == 0 || m_pCTIAdapter == nullptr) return false;
    const CSkillGroup* group = port->m_pSkillGroup;
    uint32_t invoke = 0;
    if (!m_pCTIAdapter->SetDeviceAttributes(
            port->m_Station, port->m_PortID,
            group != nullptr ? static_cast<uint32_t>(group->VDN) : 0, type, invoke))
        return false;
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC5, port->m_PortID,
                   "(DDist)\tSetDeviceAttribute(): CTI set_device_attribute_req(), port: [%03d].",
                   port->m_PortID);
    // On success, the invoke ID becomes the port's pending request and the port enters
    // PORT_DEVICE_ATTRIB. Wakeup_Callback ends it there if no answer comes within
    // dwTimeToWaitForCTIResp.
    port->m_RequestID = static_cast<int32_t>(invoke);
    port->m_bRequestPending = 1;
    port->SetState(PortState::PORT_DEVICE_ATTRIB);
    return true;
}

// True only when the port is in the expected state. On a mismatch it always returns false. Unless
// quiet, it has then already ended the port's work, either through the owner's class or, when
// there is no class, by returning the record as STOPPED and freeing the port.
bool CDialerDistributorBase::ValidateStateMachine(CPort* port, int32_t expected, bool quiet) {
    if (port == nullptr) return false;
    if (port->m_State == expected) return true;
    if (quiet) return false;
    OVLTraceMessage(
        "(DDist)\tValidateStateMachine(): Invalid event received for port: [%03d], current "
        "state: [%s], validation state: [%s].",
        port->m_PortID, port->GetStateName(), PortStateName(expected));
    if (SelectDialClass(port)) {
        m_pCurrentDialClass->OnEndCallEvent(nullptr, port);
    } else {
        OVLTraceMessage(
            "(DDist)\tValidateStateMachine(): Unable to find owner for port: [%03d], forcing port "
            "release.",
            port->m_PortID);
        // The record goes back with the port, or it would be lost.
        ReleasePortAndRecord(port, CallResult::STOPPED);
    }
    return false;
}

void CDialerDistributorBase::HandleSetDeviceAtribute(CCall* call, CPort* port) {
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "(DDist)\tHandleSetDeviceAtribute(): Call set attribute event port: [%03d], "
                   "state: [%s].",
                   port->m_PortID, port->GetStateName());
    // Uses the class already selected for this port. Only the device-attributes event dials; any
    // other event is ignored here. Both call and port must be non-null.
    if (call->m_nEventType == CallEvent::kDeviceAttributes && m_pCurrentDialClass != nullptr)
        m_pCurrentDialClass->Dial(port);
}

// ---- the tick ----

void CDialerDistributorBase::Wakeup_Callback() {
    if (m_pDesktopMonitor) m_pDesktopMonitor->OnThreadWakeup();
    if (m_pPortManager == nullptr) return;
    const int64_t now = PortNow();
    const DialerDistConfig& cfg = m_dialerDistConfig;
    for (CPort* port : m_pPortManager->PortsInOrder()) {
        if (port->m_Owner == PortOwner::NONE) continue;
        const uint32_t age = static_cast<uint32_t>(now - port->m_StateTime);
        // The limit is strict: with dwTimeToWaitForCTIResp at 5, age 5 keeps waiting and age 6
        // ends the call. A port in this state never reaches the reservation checks below, and one
        // whose owner has no class is left as it is.
        if (port->m_State == PortState::PORT_DEVICE_ATTRIB) {
            if (age > cfg.dwTimeToWaitForCTIResp && SelectDialClass(port)) {
                const CCall* call = port->GetCall();
                if (call != nullptr && call->m_nCallID != 0)
                    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                                   "(DDist)\tWakeup_Callback(): Clearing customer call because "
                                   "SET_DEVICE_ATTRIBUTE request has not been aknowledged: port: "
                                   "[%03d], port state: [%s], call ID: [%d].",
                                   port->m_PortID, port->GetStateName(), call->m_nCallID);
                else
                    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                                   "(DDist)\tWakeup_Callback(): Clearing customer call because "
                                   "SET_DEVICE_ATTRIBUTE request has not been aknowledged: port: "
                                   "[%03d], port state: [%s].",
                                   port->m_PortID, port->GetStateName());
                m_pCurrentDialClass->OnEndCallEvent(nullptr, port);
            }
            continue;
        }
        // Only agent-available ports that hold a call instance and belong to one of the three
        // reservation owners are checked further.
        if (port->m_State != PortState::AGENT_AVAILABLE || port->m_pCallInstance == nullptr)
            continue;
        if (port->m_Owner != PortOwner::RESERVE_PREVIEW &&
            port->m_Owner != PortOwner::RESERVE_CALLBACK &&
            port->m_Owner != PortOwner::RESERVE_PREVIEW_D)
            continue;
        CCustomer* record = CustomerOf(port);
        if (record == nullptr) continue;  // the agent has no record to decide on yet
        CCall* call = port->GetCall();
        const char* agent = call != nullptr ? call->m_szAgentID : "";
        const uint32_t timeout = cfg.dwPreviewReservationTimeout;
        bool clear = false;
        // The call-time check comes first, so a record no longer valid to dial is cleared even
        // when auto-accept is on.
        if (record->IsValidCallTime(0, static_cast<int32_t>(timeout)) == 0) {
            TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "(DDist)\tWakeup_Callback(): Clearing reservation call because it is "
                           "no longer a valid time to dial the customer record, port: [%03d], "
                           "agent: [%s], port state: [%s], record ID: [%d] in: DL_%d_%d",
                           port->m_PortID, agent, port->GetStateName(), record->GetDialingListID(),
                           record->GetCampaignID(), record->GetQueryRuleID());
            clear = true;
        } else if (age >= timeout && cfg.bEnableAutoAcceptFeature) {
            TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "(DDist)\tWakeup_Callback(): Auto-Accept reservation call because it "
                           "has exceeded the idle reservation timer, port: [%03d], agent: [%s], "
                           "port state: [%s], record ID: [%d] in: DL_%d_%d, timer: [%d] sec.",
                           port->m_PortID, agent, port->GetStateName(), record->GetDialingListID(),
                           record->GetCampaignID(), record->GetQueryRuleID(),
                           static_cast<int>(timeout));
            if (call == nullptr) {
                OVLTraceMessage(
                    "(DDist)\tWakeup_Callback(): Aborting CTI_Callback as pCall is NULL.");
                continue;
            }
            // Auto-accept feeds the port's own call back through OnCTIEvent as call data with the
            // response Accept. The reservation is not cleared.
            call->SetEvent(CallEvent::kCallData);
            call->SetResponse("Accept");
            OnCTIEvent(call);
        } else if (age >= timeout) {
            TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "(DDist)\tWakeup_Callback(): Clearing reservation call because it has "
                           "exceeded the idle reservation timer, port: [%03d], agent: [%s], port "
                           "state: [%s], record ID: [%d] in: DL_%d_%d, timer: [%d] sec.",
                           port->m_PortID, agent, port->GetStateName(), record->GetDialingListID(),
                           record->GetCampaignID(), record->GetQueryRuleID(),
                           static_cast<int>(timeout));
            clear = true;
        }
        if (!clear) continue;
        // The record takes the reservation-cleared result before the class ends the call. With no
        // class, the result is set but the port is left as it is.
        record->SetCallResults(kResultReservationCleared, port->m_PortID);
        if (SelectDialClass(port))
            m_pCurrentDialClass->OnEndCallEvent(nullptr, port);
        else
            TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "(DDist)\tWakeup_Callback(): Unable to set the class pointer for the "
                           "port: [%03d].",
                           port->m_PortID);
    }
}

// ---- the CTI session is gone ----

void CDialerDistributorBase::CTIDisconnectHandler() {
    OVLTraceMessage("(DDist)\tDialerDistributor::CTIDisconnectHandler()");
    if (m_pDesktopMonitor) m_pDesktopMonitor->OnCTIDisconnect();
    Report(DIALER_EVENT_CTI_DISCONNECTED, DialerComputerName().c_str());
    if (m_pPortStats != nullptr) {
        m_pPortStats->m_bCTIFailover = 1;
        m_pPortStats->TraceHalfHourData();
    }
    // Only the callback skill group drops its NR agents; other groups are not touched.
    if (CSkillGroup* callbacks = CSkillGroupManager::Instance()->Get(kCallbackSkillGroupID))
        callbacks->RemoveAllNRAgent();
}
