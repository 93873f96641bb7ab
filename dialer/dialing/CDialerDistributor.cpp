/*
 * Routes the dispatch thread's messages and CTI call records to the dial class that owns each
 * port, chosen by the port's owner code. OnMessage first stores the message in m_lastMessage, and
 * each handler then reads its data and parameters from there before the base distributor sees the
 * same message. SelectDialClass sets m_pCurrentDialClass, and callers use it right after; a port
 * whose owner's class is not installed is released with its record. The distributor also gathers
 * soft-phone station assignments into a table it queues once, tracks the readiness flags that
 * IsReady checks, and releases every port and record when the campaign manager goes away. One
 * distributor per process is built lazily under a lock, with classes supplied by a factory
 * registered beforehand.
 */
#include "dialer/dialing/CDialerDistributor.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerGlobals.h"
#include "dialer/dialing/DialerDiagnostics.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPortGroupStats.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/operations/CRestrictiveDialing.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "mediarouting/CMRManager.h"
#include "mediarouting/CMRTask.h"
#include "mediarouting/MREventRecord.h"
#include "runtime/TimeUtil.h"
#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServices.h"

namespace {

constexpr uint16_t kClass = TRACE_CLASS_DISTRIBUTOR;
// Written as the third header value of every queued station table.
constexpr int32_t kStationClientType = 10;

// Read only when the process distributor is first built, so a factory set afterwards does not
// change an existing distributor; atomic so it can be stored without taking g_processLock.
std::atomic<DialClassFactory> g_factory{nullptr};
// Guards g_process and g_processEnvironment; g_processEnvironment is copied into the distributor
// at creation, so later changes reach only a distributor built after them.
std::mutex g_processLock;
std::unique_ptr<CDialerDistributor> g_process;
DistributorEnvironment g_processEnvironment;

// Null when either the port or its call instance is missing, so callers need only one null check.
CCustomer* CustomerOf(const CPort* port) {
    return port != nullptr && port->m_pCallInstance != nullptr ? port->m_pCallInstance->m_pCustomer
                                                               : nullptr;
}

// Writes the value least significant byte first whatever the host byte order; e.g. 0x01020304
// becomes 04 03 02 01, and a negative value is written as its two's-complement bits.
void PutLe32(uint8_t* p, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// The same four codes that ReservationOf maps to a class.
bool IsReservationOwner(int32_t owner) {
    return owner == PortOwner::RESERVE_PREDICTIVE || owner == PortOwner::RESERVE_PREVIEW ||
           owner == PortOwner::RESERVE_CALLBACK || owner == PortOwner::RESERVE_PREVIEW_D;
}

}  // namespace

void SetDialClassFactory(DialClassFactory factory) {
    g_factory.store(factory);
}

// ---- creation ----

CDialerDistributor::CDialerDistributor(CPortManager* ports, CPortGroupStats* stats,
                                       CCTIAdapter* cti, DistributorEnvironment environment,
                                       DialClassSet classes)
    : CDialerDistributorBase(ports, stats, cti, std::move(environment)),
      m_pStations(std::make_unique<std::array<StationEntry, kMaxStations>>()),
      m_stations(*m_pStations) {
    InstallClasses(std::move(classes));
    // The maintenance object gets only callbacks built from the environment and the stats, not the
    // distributor itself; a hook stays empty when its environment entry is empty.
    RestrictiveDialingHooks hooks;
    hooks.sendToCampaignManager = m_env.sendToCampaignManager;
    hooks.setDialerState = m_env.setDialerState;
    hooks.postObject = m_env.queueObject;
    // Wraps queueMessage so a hook caller posts just an id, with null data and zero length.
    if (m_env.queueMessage) {
        auto queue = m_env.queueMessage;
        hooks.post = [queue](int32_t id) { queue(id, nullptr, 0); };
    }
    hooks.deactivateMediaRouting = m_env.deactivateMediaRouting;
    // Captures the stats pointer as it is, so the stats object must outlive m_pMaintenance.
    if (stats != nullptr) hooks.sendHalfHourEarly = [stats] { stats->SendHalfHourData(true); };
    m_pMaintenance = std::make_unique<CRestrictiveDialing>(std::move(hooks));
    // Without a port manager there are no diagnostics, so the tick, the device-query answer and
    // GetRegisteredPortCount do nothing or give 0.
    if (ports != nullptr)
        m_pDiagnostics =
            std::make_unique<DialerDiagnostics>(ports, [this] { return IsCTIPeripheralOnline(); });
}

CDialerDistributor::~CDialerDistributor() = default;

// Replaces the whole class set; the desktop monitor is taken only when the new set brings one, so
// an earlier monitor survives a set without it. m_pCurrentDialClass is cleared because it may
// point into the set just replaced.
void CDialerDistributor::InstallClasses(DialClassSet classes) {
    m_classes = std::move(classes);
    if (m_classes.desktopMonitor) m_pDesktopMonitor = std::move(m_classes.desktopMonitor);
    m_pCurrentDialClass = nullptr;
    // Each side of a pair is given the other.
    auto pair = [](CReservationClass* r, CCustomerDialerClass* d) {
        if (r != nullptr) r->SetPartner(d);
        if (d != nullptr) d->SetPartner(r);
    };
    // Only these three pairs get partners; the IVR dialer and the preview-direct reservation get
    // none.
    pair(m_classes.previewReservation.get(), m_classes.previewDialer.get());
    pair(m_classes.callbackReservation.get(), m_classes.callbackDialer.get());
    pair(m_classes.predictiveReservation.get(), m_classes.predictiveDialer.get());
}

CDialerDistributor* CDialerDistributor::GetDialerDistributor() {
    // The lock is held for the whole build, so a concurrent caller waits and then gets the same
    // object instead of building a second one.
    std::lock_guard<std::mutex> g(g_processLock);
    if (g_process) return g_process.get();
    CPortManager* ports = CPortManager::Instance();
    CCTIAdapter* cti = g_pCTIAdapter.load();
    const char* file = "DialerDistributor";
    static constexpr char format[] = "Assertion failed: %s.  File: %s.  Line %d\n";
    // Each missing dependency is reported through OVLFailMessage with these fixed texts.
    if (ports == nullptr) OVLFailMessage(format, "m_pPortManager != NULL", file, 1271);
    if (cti == nullptr) OVLFailMessage(format, "m_pCTIAdapter != NULL", file, 1274);
    if (g_pMRManager.load() == nullptr) OVLFailMessage(format, "g_pMRManager != NULL", file, 1276);
    // Built with an empty set first so the factory can be given the finished object to keep a
    // reference to.
    auto* self = new CDialerDistributor(ports, CPortGroupStats::Instance(), cti,
                                        g_processEnvironment, DialClassSet{});
    // The classes are given the distributor they belong to.
    if (DialClassFactory make = g_factory.load())
        self->InstallClasses(make(*self));
    else
        OVLTraceMessage(
            "(DDist)\tNo dialing modes are built into this dialer; ports are only "
            "checked and released.");
    g_process.reset(self);
    return self;
}

// Never creates: null before the first GetDialerDistributor and after DestroyProcessDistributor.
CDialerDistributor* CDialerDistributor::Existing() {
    std::lock_guard<std::mutex> g(g_processLock);
    return g_process.get();
}

void CDialerDistributor::SetProcessEnvironment(DistributorEnvironment environment) {
    std::lock_guard<std::mutex> g(g_processLock);
    g_processEnvironment = std::move(environment);
}

void CDialerDistributor::DestroyProcessDistributor() {
    // The distributor is moved out under the lock but destroyed only when this pointer leaves
    // scope after the lock is released, so code run by its destructor can take g_processLock
    // without waiting on itself.
    std::unique_ptr<CDialerDistributor> gone;
    {
        std::lock_guard<std::mutex> g(g_processLock);
        gone = std::move(g_process);
        // Reset too, so a distributor rebuilt later starts from a fresh environment.
        g_processEnvironment = {};
    }
}

// ---- the class table ----

CReservationClass* CDialerDistributor::ReservationOf(int32_t owner) const {
    // Null for any owner that is not a reservation code and for a reservation code whose class was
    // not installed.
    switch (owner) {
        case PortOwner::RESERVE_PREDICTIVE:
            return m_classes.predictiveReservation.get();
        case PortOwner::RESERVE_PREVIEW:
            return m_classes.previewReservation.get();
        case PortOwner::RESERVE_CALLBACK:
            return m_classes.callbackReservation.get();
        case PortOwner::RESERVE_PREVIEW_D:
            return m_classes.previewDirectReservation.get();
        default:
            return nullptr;
    }
}

CCustomerDialerClass* CDialerDistributor::DialerOf(int32_t owner) const {
    switch (owner) {
        case PortOwner::DIALER_PREDICTIVE:
            return m_classes.predictiveDialer.get();
        case PortOwner::DIALER_PREVIEW:
            return m_classes.previewDialer.get();
        case PortOwner::DIALER_CALLBACK:
            return m_classes.callbackDialer.get();
        case PortOwner::DIALER_IVR:
            return m_classes.ivrDialer.get();
        default:
            return nullptr;
    }
}

// True for the eight codes whatever is installed, which separates an owner with no dialing
// activity at all from one whose mode was not built in.
bool CDialerDistributor::OwnerHasClassSlot(int32_t owner) const {
    return IsReservationOwner(owner) || owner == PortOwner::DIALER_PREDICTIVE ||
           owner == PortOwner::DIALER_PREVIEW || owner == PortOwner::DIALER_CALLBACK ||
           owner == PortOwner::DIALER_IVR;
}

bool CDialerDistributor::SelectDialClass(CPort* port) {
    // A null port or an owner without a slot fails quietly; only an owner with an empty slot leads
    // to the release below.
    if (port == nullptr || !OwnerHasClassSlot(port->m_Owner)) return false;
    CDialClassBase* c = IsReservationOwner(port->m_Owner)
                            ? static_cast<CDialClassBase*>(ReservationOf(port->m_Owner))
                            : static_cast<CDialClassBase*>(DialerOf(port->m_Owner));
    if (c == nullptr) {
        // The owner's mode is not built into this dialer: nothing can finish
        // the port's work, so its record goes back and the port is freed.
        OVLTraceMessage(
            "(DDist)\tSelectDialClass(): No dial class for port: [%03d], owner: [%s]; "
            "port released.",
            port->m_PortID, port->GetOwnerName());
        // After this the caller must not hand the event on, which is why false is returned.
        ReleasePortAndRecord(port, CallResult::STOPPED);
        return false;
    }
    // Stays valid until the next selection or the next InstallClasses.
    m_pCurrentDialClass = c;
    return true;
}

void CDialerDistributor::ClearPort(CPort* port) {
    if (SelectDialClass(port)) m_pCurrentDialClass->ClearPort(port);
}

// ---- messages ----

void CDialerDistributor::OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) {
    // Handlers read the message from here; the data pointer belongs to the dispatch thread and is
    // only used during this call.
    m_lastMessage = {id, data, param1, param2};
    switch (id) {
        case DISPATCH_MSG_TELEPHONY_EVENT:
            OnSoftphoneEvent();
            break;
        case 2020:
        case 2030:
            OnRecordAvailable();
            break;
        case 2050:
        case 2060:
        case 2065:
            OnReserveRequest();
            break;
        case 2070:
            OnDialRequest();
            break;
        case DISPATCH_MSG_MR_EVENT:
            OnMREvent();
            break;
        case kThreadMsgTick:
            if (m_pDiagnostics) m_pDiagnostics->OnTick();
            break;
        case kThreadMsgTimer:
            OnTimer();
            break;
        default:
            break;
    }
    // The base distributor sees every message after the handling above, including ids not listed
    // here.
    CDialerDistributorBase::OnMessage(id, data, param1, param2);
}

// ---- CTI call records ----

void CDialerDistributor::OnCTIEvent(CCall* call) {
    // Session-level events are handled before any port lookup; the agent-state event goes only to
    // the callback reservation, with a null port.
    if (call == nullptr) return;
    switch (call->m_nEventType) {
        case CallEvent::kHeartbeat:
        case CallEvent::kSkillGroupStatistics:
            return;
        case CallEvent::kSessionOpened:
            // One of the five conditions IsReady needs; cleared again when the peripheral goes
            // offline or the session closes.
            m_bCTIPeripheralOnline = 1;
            return;
        case CallEvent::kDeviceQueryAnswer:
            if (m_pDiagnostics) m_pDiagnostics->OnQueryDeviceInfoConf(*call);
            return;
        case CallEvent::kPeripheralOffline:
        case CallEvent::kSessionClosed:
            m_bCTIPeripheralOnline = 0;
            CTIDisconnectHandler();
            return;
        case CallEvent::kAgentState:
            if (CReservationClass* r = m_classes.callbackReservation.get())
                r->OnCTIEvent(call, nullptr);
            return;
        default:
            break;
    }
    CPort* port =
        m_pPortManager != nullptr ? m_pPortManager->GetPort(call->m_nPortNumber) : nullptr;
    if (!ValidatePort(port, call)) return;
    // Marked before the class is selected, so the CTI end is recorded even when the port is then
    // released for lack of a class; DialerDisconnectHandler reads this flag.
    if (call->m_nEventType == CallEvent::kEndCall || call->m_nEventType == CallEvent::kCleared)
        port->SetCTIEnd(true);
    if (!SelectDialClass(port)) return;
    // In these waiting states the distributor itself handles the record, whatever its type, and
    // the class does not get it through OnCTIEvent.
    switch (port->m_State) {
        case PortState::PORT_DEVICE_ATTRIB:
            HandleSetDeviceAtribute(call, port);
            return;
        case PortState::QUERY_AGENT_STATE:
        case PortState::QUERY_CALLBACK_AGENT_STATE:
            OnQueryAgentState(call, port);
            return;
        case PortState::PORT_WAIT_FOR_AGENT_DESKSETTING:
            OnAgentDeskSettings(call, port);
            return;
        default:
            break;
    }
    // A failed call whose port still has work may be stopped here instead of reaching the class.
    if (call->m_nEventType == CallEvent::kFailed && port->m_pCallInstance != nullptr) {
        bool goOn = true;
        CallFailedStep(call, port, goOn);
        if (!goOn) return;
    }
    m_pCurrentDialClass->OnCTIEvent(call, port);
}

// With no record the failure is only traced and goOn stays true. Busy marks the record busy and
// sends result 8 when its result is already BUSY, otherwise clears goOn so the class never sees
// it. Reorder tone sends result 12 and sets NOT_IN_SERVICE; other causes change nothing.
void CDialerDistributor::CallFailedStep(CCall* call, CPort* port, bool& goOn) {
    CCustomer* record = CustomerOf(port);
    if (record == nullptr) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "(DDist)\t(IGNORING) CALL_FAILED_EVENT (CEC_BUSY), phone: [%s], state: "
                       "[%s].",
                       port->m_Phone, port->GetStateName());
        return;
    }
    constexpr uint16_t kCauseBusy = 3;
    constexpr uint16_t kCauseReorderTone = 29;
    if (call->m_nEventCause == kCauseBusy) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "(DDist)\t(PROCESSING) CALL_FAILED_EVENT (CEC_BUSY), phone: [%s], state: "
                       "[%s].",
                       port->m_Phone, port->GetStateName());
        record->SetBusy(true);
        if (record->GetCallResult() == CallResult::BUSY)
            SendCallResult(port, 8);
        else
            goOn = false;
    } else if (call->m_nEventCause == kCauseReorderTone) {
        SendCallResult(port, 12);
        record->SetCallResults(CallResult::NOT_IN_SERVICE, port->m_PortID);
    }
}

// Accepts a BEGIN_CALL_EVENT, a matching call id or an invoke id matching the port's request id. A
// mismatch is traced only when both port ids are set (not -1): a port with call id 57 and request
// id -1 getting call id 58 with invoke id 3 is refused silently.
bool CDialerDistributor::ValidatePort(CPort* port, CCall* call) {
    if (call == nullptr) return false;
    if (port == nullptr) {
        OVLTraceMessage(
            "(DD)\tValidatePort Port not found: [%03d] call state: [%d] callID: [%d] portindex "
            "[%d] ",
            call->m_nPortNumber, call->m_nEventType, call->m_nCallID, call->m_nPortNumber);
        return false;
    }
    if (call->m_nEventType == CallEvent::kBeginCall) return true;
    if (call->m_nCallID == port->m_CallID || call->m_nInvokeID == port->m_RequestID) return true;
    if (port->m_CallID != -1 && port->m_RequestID != -1)
        OVLTraceMessage(
            "(DD)\tValidatePort call mismatch: [%03d] call state:[%d], port callID:[%d], port CTI "
            "reqID:[%d] call invokeID:[%d] call callID:[%d]",
            port->m_PortID, call->m_nEventType, port->m_CallID, port->m_RequestID,
            call->m_nInvokeID, call->m_nCallID);
    return false;
}

void CDialerDistributor::OnQueryAgentState(CCall* call, CPort* port) {
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "(DDist)\tQuery agent state event, port: [%03d], state: [%s].", port->m_PortID,
                   port->GetStateName());
    // Only an answer to the query is passed on, and only while the port is still waiting for one.
    if (call->m_nEventType != CallEvent::kAgentStateAnswer ||
        (port->m_State != PortState::QUERY_AGENT_STATE &&
         port->m_State != PortState::QUERY_CALLBACK_AGENT_STATE))
        return;
    // The owner is looked up again here, so a port whose owner is a dialer is traced and not
    // passed to any class.
    if (CReservationClass* r = ReservationOf(port->m_Owner))
        r->OnQueryAgentState(call, port);
    else
        OVLTraceMessage(
            "(DDist)\tAgent state query response received for port: [%03d], port owner: [%d] is "
            "not a reservation class.",
            port->m_PortID, port->m_Owner);
}

void CDialerDistributor::OnAgentDeskSettings(CCall* call, CPort* port) {
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "(DDist)\tAgent desk settings request conf event: port: [%03d], state: [%s].",
                   port->m_PortID, port->GetStateName());
    // Only the desk-settings answer counts, and only while the port is still in the waiting state.
    if (call->m_nEventType != CallEvent::kDeskSettings ||
        port->m_State != PortState::PORT_WAIT_FOR_AGENT_DESKSETTING)
        return;
    if (CReservationClass* r = ReservationOf(port->m_Owner))
        r->OnAgentDeskSettings(call, port);
    else
        OVLTraceMessage(
            "(DDist)\tAgent desk settings request conf received for port: [%03d], port owner: "
            "[%d] is not a reservation class.",
            port->m_PortID, port->m_Owner);
}

// ---- telephony events ----

void CDialerDistributor::OnSoftphoneEvent() {
    if (m_lastMessage.data == nullptr) return;
    // The event is copied out of the message into a local object, so nothing here keeps a pointer
    // to the dispatch thread's buffer.
    CTelephonyEvent event(nullptr, 0);
    std::memcpy(static_cast<void*>(&event), m_lastMessage.data, sizeof event);
    // Station assignments come before the port lookup; their port index is only recorded in the
    // station table.
    if (event.GetEventCode() == TEL_EVENT_STATION_ASSIGNED) {
        OnStationAssigned(event);
        return;
    }
    const int32_t number = event.GetPortIndex();
    CPort* port = m_pPortManager != nullptr ? m_pPortManager->GetPort(number) : nullptr;
    if (port == nullptr) {
        OVLTraceMessage(
            "(DDist)\tSoftphone connection event, no port found: result: [%s], port: [%03d].",
            event.GetStateName(), number);
        return;
    }
    const int32_t code = event.GetEventCode();
    const int32_t state = event.GetConnectionState();
    switch (code) {
        case TEL_EVENT_HANGUP:
            // A hang-up carrying another call sequence belongs to an earlier connection and must
            // not mark the current one as hung up.
            if (event.GetCallSequence() != port->m_TelephonyConnection) return;
            port->SetHungUp(true);
            // Only an IVR port is cleared at once; ports of other owners just keep the hung-up
            // flag.
            if (port->m_Owner == PortOwner::DIALER_IVR)
                if (CCustomerDialerClass* ivr = m_classes.ivrDialer.get()) ivr->ClearPort(port);
            TraceIfEnabled(kClass, TRACE_LEVEL_PROC1, port->m_PortID,
                           "(DDist)\tSoftphone hangup handled for port: [%03d].", port->m_PortID);
            return;
        // Blocking needs no dial class and works even on ports without an owner.
        case TEL_EVENT_BLOCKED:
            port->Block();
            return;
        case TEL_EVENT_UNBLOCKED:
            port->UnblockPort();
            return;
        default:
            break;
    }
    // Ports without an owner get no connection or transfer events.
    if (port->m_Owner == PortOwner::NONE || !SelectDialClass(port)) return;
    CDialClassBase* dialClass = m_pCurrentDialClass;
    if (event.GetCallSequence() != port->m_TelephonyConnection &&
        code == TEL_EVENT_TRANSFER_COMPLETE && state == CPR_STOPPED) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "(DDist)\tSoftphone transfer complete event (eCONN_STATE_STOPPED): phone: "
                       "[%s], result: [%s], port: [%03d], state: [%s].",
                       port->m_Phone, event.GetStateName(), port->m_PortID, port->GetStateName());
        dialClass->OnTelephonyEvent(port, CPR_STOPPED);
    }
    if (code == TEL_EVENT_CONNECTION) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "(DDist)\tSoftphone connection event: phone: [%s], result: [%s], port: "
                       "[%03d], state: [%s].",
                       port->m_Phone, event.GetStateName(), port->m_PortID, port->GetStateName());
        // The customer's result is saved for every connection event, including ring-out and
        // off-hook, which are not handed to the class.
        SaveCustomerCallResult(port, event);
        if (state != CPR_RING_OUT && state != CPR_OFF_HOOK)
            dialClass->OnTelephonyEvent(port, state);
    } else if (code == TEL_EVENT_TRANSFER_COMPLETE) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "(DDist)\tSoftphone transfer complete event: phone: [%s], result: [%s], "
                       "port: [%03d], state: [%s].",
                       port->m_Phone, event.GetStateName(), port->m_PortID, port->GetStateName());
        dialClass->OnTelephonyEvent(port, state);
    }
}

void CDialerDistributor::OnStationAssigned(const CTelephonyEvent& event) {
    // Once the table is complete later assignments are ignored, so the table is queued once from
    // here.
    if (m_bStationTableComplete) return;
    const char* name = event.GetText();
    for (int32_t i = 0; i < m_nStationsReceived; ++i) {
        // A name counts as a duplicate only when it matches a stored station and is shorter than
        // the station field; a name filling the whole field is never taken as a duplicate.
        if (std::strncmp(m_stations[static_cast<size_t>(i)].station, name,
                         sizeof m_stations[0].station) == 0 &&
            std::strlen(name) < sizeof m_stations[0].station) {
            TraceIfEnabled(kClass, TRACE_LEVEL_PROC1, m_stations[static_cast<size_t>(i)].port,
                           "(DDist)\tDuplicate eEVENT_STATION_ASSIGNED for port: [%03d], station: "
                           "[%s].",
                           m_stations[static_cast<size_t>(i)].port,
                           m_stations[static_cast<size_t>(i)].station);
            return;
        }
    }
    // Assignments beyond kMaxStations are dropped without a trace.
    if (m_nStationsReceived >= kMaxStations) return;
    StationEntry& e = m_stations[static_cast<size_t>(m_nStationsReceived++)];
    e.dialerId = m_nDialerID;
    e.port = event.GetPortIndex();
    std::memset(e.station, 0, sizeof e.station);
    // The field is zero-filled first, so a name shorter than the copied length stays terminated.
    std::memcpy(e.station, name, strnlen(name, 10));
    // Completion needs the count to equal m_nExpectedStations exactly; with 0 expected the count
    // is at least 1 here, so only SendStationTable can complete such a table.
    if (m_nStationsReceived == m_nExpectedStations) {
        m_bStationTableComplete = 1;
        QueueStationTable();
    }
}

void CDialerDistributor::SetPortMap(int32_t portCount, int32_t dialerId) {
    // Clamped to 0..kMaxStations: -5 gives 0 and kMaxStations + 3 gives kMaxStations.
    m_nExpectedStations = portCount < 0 ? 0 : (portCount > kMaxStations ? kMaxStations : portCount);
    m_nDialerID = dialerId;
}

void CDialerDistributor::SendStationTable() {
    // Forces completion: the count becomes the expected count even when fewer stations arrived,
    // and entries not yet filled are sent as they stand in m_stations.
    m_nStationsReceived = m_nExpectedStations;
    m_bStationTableComplete = 1;
    QueueStationTable();
}

void CDialerDistributor::QueueStationTable() {
    // Layout: a 12-byte header of message id, station count and client type, then 20 bytes per
    // station holding dialer id, port and the station bytes at offset 8; station 2 starts at 12 +
    // 2 * 20 = 52. Bytes after the last station stay zero.
    std::vector<uint8_t> table(kStationTableSize, 0);
    uint8_t* p = table.data();
    PutLe32(p, DIST_MSG_STATIONS_ASSIGNED);
    PutLe32(p + 4, m_nStationsReceived);
    PutLe32(p + 8, kStationClientType);
    for (int32_t i = 0; i < m_nStationsReceived; ++i) {
        const StationEntry& e = m_stations[static_cast<size_t>(i)];
        uint8_t* at = p + 12 + static_cast<size_t>(i) * 20;
        PutLe32(at, e.dialerId);
        PutLe32(at + 4, e.port);
        std::memcpy(at + 8, e.station, sizeof e.station);
    }
    Queue(DIST_MSG_STATIONS_ASSIGNED, table.data(), static_cast<int32_t>(table.size()));
}

// ---- media routing ----

void CDialerDistributor::OnMREvent() {
    if (m_lastMessage.data == nullptr) return;
    // Copied like the telephony event, and the payload length is clamped so later readers never go
    // past kMaxPayload.
    MREventRecord event;
    std::memcpy(static_cast<void*>(&event), m_lastMessage.data, sizeof event);
    if (event.length > MREventRecord::kMaxPayload) event.length = MREventRecord::kMaxPayload;
    const int32_t kind = event.kind;
    CPort* port = nullptr;
    // Only these five kinds carry a port; for every other kind port stays null and the handling
    // below must not use it.
    switch (kind) {
        case MR_AGENT_RESERVED:
        case MR_RESERVATION_FAIL:
        case MR_RESERVATION_TIMEOUT:
        case MR_TARGET_ACQUIRED:
        case MR_TARGET_ACQUISITION_FAIL:
            port = m_pPortManager != nullptr ? m_pPortManager->GetPort(event.Port()) : nullptr;
            if (port == nullptr) {
                OVLTraceMessage("(DDist)\tMR Event received for unknown port: [%03d].",
                                event.Port());
                return;
            }
            break;
        default:
            break;
    }
    switch (kind) {
        case MR_RESERVATION_TIMEOUT:
            OVLTraceMessage("(DDist)\tMedia Routing reservation timed out for port: [%03d].",
                            port->m_PortID);
            // A time-out is traced and then handled like the other reservation outcomes.
            [[fallthrough]];
        case MR_AGENT_RESERVED:
        case MR_RESERVATION_FAIL:
            if (!IsReservationOwner(port->m_Owner)) {
                OVLTraceMessage(
                    "(DDist)\tMR Event received for port: [%03d], port owner: [%d] is not a "
                    "reservation class.",
                    port->m_PortID, port->m_Owner);
            } else if (SelectDialClass(port)) {
                // Not null here: the owner is a reservation code and SelectDialClass found its
                // class.
                ReservationOf(port->m_Owner)->OnMREvent(event, port);
            }
            return;
        case MR_VQR_CONNECTED:
            OVLTraceMessage("(DDist)\tMedia Routing VQR connected.");
            m_bMRConnected = 1;
            return;
        case MR_VQR_DISCONNECTED:
            Report(DIALER_EVENT_MR_DISCONNECTED, DialerComputerName().c_str());
            // Clears one of IsReady's conditions until the VQR connects again.
            m_bMRConnected = 0;
            OVLTraceMessage("Disabling RoutingEnabled due to MRVQR disconnect");
            // The media-routing thread may have begun a newer session, and had
            // routing enabled on it, before this end reached us.
            if (!CMRTask::EndRoutingSession(event.SessionNumber()))
                OVLTraceMessage(
                    "(DDist)\tMedia Routing session [%d] ended after session [%d] began: "
                    "RoutingEnabled left as it is.",
                    event.SessionNumber(), CMRTask::GetRoutingSession());
            return;
        case MR_TARGET_ACQUIRED:
            // Any of the four dialers may take an acquired target; an acquisition failure below is
            // accepted only for the predictive and IVR dialers.
            if (port->m_Owner != PortOwner::DIALER_PREDICTIVE &&
                port->m_Owner != PortOwner::DIALER_PREVIEW &&
                port->m_Owner != PortOwner::DIALER_CALLBACK &&
                port->m_Owner != PortOwner::DIALER_IVR) {
                OVLTraceMessage(
                    "(DDist)\tMR Event (MR_TARGET_ACQUIRED) received for port: [%03d], port "
                    "owner: [%d] is not a dialer class.",
                    port->m_PortID, port->m_Owner);
            } else if (SelectDialClass(port)) {
                DialerOf(port->m_Owner)->HandleTargetAcquired(event, port);
            }
            return;
        case MR_TARGET_ACQUISITION_FAIL:
            if (port->m_Owner != PortOwner::DIALER_PREDICTIVE &&
                port->m_Owner != PortOwner::DIALER_IVR) {
                OVLTraceMessage(
                    "(DDist)\tMR Event (MR_TARGET_ACQUISITION_FAIL) received for port: [%03d], "
                    "port owner: [%d] is not a dialer class.",
                    port->m_PortID, port->m_Owner);
            } else if (SelectDialClass(port)) {
                DialerOf(port->m_Owner)->HandleTargetAcquisitionFailed(event, port);
            }
            return;
        // Only traced; no port is looked up for this kind.
        case MR_TARGET_ACQUISITION_TIMEOUT:
            OVLTraceMessage("(DDist)\tMedia Routing target acquisition timed out for port: [%03d].",
                            event.Port());
            return;
        default:
            OVLTraceMessage("(DDist)\tInvalid message received from MR Manager, message ID: [%d].",
                            kind);
            return;
    }
}

// ---- timers and requests ----

void CDialerDistributor::OnTimer() {
    // param1 is the timer id and param2 the port number.
    const int32_t timerId = m_lastMessage.param1;
    CPort* port =
        m_pPortManager != nullptr ? m_pPortManager->GetPort(m_lastMessage.param2) : nullptr;
    // A port whose timer was restarted has a new id, so an older expiry is dropped: with m_TimerID
    // 4, a message carrying 3 does nothing.
    if (port == nullptr || port->m_TimerID != timerId) return;  // a stale expiry
    // An owner with no dialing activity is reported as an unexpected timer; an owner with an empty
    // slot is instead released by SelectDialClass.
    if (!OwnerHasClassSlot(port->m_Owner)) {
        Report(DIALER_EVENT_UNEXPECTED_TIMER, port->GetOwnerName());
        return;
    }
    if (!SelectDialClass(port)) return;
    // The owner codes of reservations and dialers are disjoint, so at most one of the two classes
    // gets the timer.
    if (CReservationClass* r = ReservationOf(port->m_Owner))
        r->OnTimer(port);
    else if (CCustomerDialerClass* d = DialerOf(port->m_Owner))
        d->OnTimer(port);
}

void CDialerDistributor::OnDialRequest() {
    if (m_lastMessage.data == nullptr) return;
    DialRequest request;
    std::memcpy(static_cast<void*>(&request), m_lastMessage.data, sizeof request);
    // Only transferToIVR equal to 1 picks the IVR dialer; any other value goes to the predictive
    // dialer.
    CCustomerDialerClass* d =
        request.transferToIVR == 1 ? m_classes.ivrDialer.get() : m_classes.predictiveDialer.get();
    if (d != nullptr)
        d->OnDialRequest(request);
    else
        OVLTraceMessage(
            "(DDist)\tOnDialRequest(): No %s dialer in this dialer; request of [%d] "
            "dropped.",
            request.transferToIVR == 1 ? "IVR" : "predictive", request.count);
}

void CDialerDistributor::OnRecordAvailable() {
    // The message data is the port itself, not a copy of a record.
    auto* port = static_cast<CPort*>(m_lastMessage.data);
    if (port == nullptr) return;
    // Only preview reservations and the predictive and IVR dialers take record notices; every
    // other owner ignores them.
    switch (port->m_Owner) {
        case PortOwner::RESERVE_PREVIEW:
        case PortOwner::RESERVE_PREVIEW_D:
            if (SelectDialClass(port)) ReservationOf(port->m_Owner)->OnRecordAvailable(port);
            return;
        case PortOwner::DIALER_PREDICTIVE:
        case PortOwner::DIALER_IVR:
            if (SelectDialClass(port)) DialerOf(port->m_Owner)->OnRecordAvailable(port);
            return;
        default:
            return;
    }
}

void CDialerDistributor::OnReserveRequest() {
    if (m_lastMessage.data == nullptr) return;
    // The callback request is read in place from the message data; the other requests are copied
    // into a ReserveRequest.
    if (m_lastMessage.id == DISTRIBUTOR_MSG_CALLBACK_REQUEST) {
        OnCallbackRequest(*static_cast<const DistributorCallbackRequest*>(m_lastMessage.data));
        return;
    }
    ReserveRequest request;
    std::memcpy(static_cast<void*>(&request), m_lastMessage.data, sizeof request);
    CReservationClass* r = nullptr;
    switch (m_lastMessage.id) {
        case 2050:
            r = m_classes.predictiveReservation.get();
            break;
        case 2060:
            // A null group, or any mode other than preview-direct, goes to the plain preview
            // reservation.
            r = request.group != nullptr &&
                        request.group->Mode == SG_MODE_PREVIEW_DIRECT
                    ? m_classes.previewDirectReservation.get()
                    : m_classes.previewReservation.get();
            break;
        // Any other id reaching here is ignored.
        default:
            return;
    }
    if (r != nullptr)
        r->ReserveAgent(request);
    else
        OVLTraceMessage(
            "(DDist)\tOnReserveRequest(): No reservation for request: [%d]; [%d] "
            "agents not reserved.",
            m_lastMessage.id, request.count);
}

void CDialerDistributor::OnCallbackRequest(const DistributorCallbackRequest& request) {
    if (CReservationClass* r = m_classes.callbackReservation.get()) {
        r->ReserveCallback(request);
        return;
    }
    // Nobody can run it: the ports go back and the record is closed.
    OVLTraceMessage("(DDist)\tOnReserveRequest(): No callback reservation; callback not run.");
    // Both ports are released without force before the record is closed.
    if (m_pPortManager != nullptr) {
        m_pPortManager->ReleasePort(request.dialerPort, false);
        m_pPortManager->ReleasePort(request.reservationPort, false);
    }
    if (request.record == nullptr) return;
    // The record gets RESERVE_FAIL before it is wrapped in a call instance for release.
    request.record->SetCallResults(CallResult::RESERVE_FAIL, request.record->GetPortIndex());
    auto* instance = new CCallInstance();
    instance->m_pSkillGroup = request.group;
    instance->m_pCustomer = request.record;
    // Once queued the instance belongs to the consumer of DIST_MSG_RELEASE_CALL_INSTANCE; with no
    // queue it is deleted here.
    if (m_env.queueObject)
        m_env.queueObject(DIST_MSG_RELEASE_CALL_INSTANCE, instance, -1);
    else
        delete instance;
}

// ---- the campaign manager is gone ----

void CDialerDistributor::DialerDisconnectHandler() {
    OVLTraceMessage("(DDist)\tDialerDisconnectHandler().");
    // A null skill group: the records of every group.
    if (m_env.queueObject) m_env.queueObject(DIST_MSG_RELEASE_ALL_RECORDS, nullptr, -1);
    if (m_pPortManager == nullptr) return;
    const uint32_t ms = MillisecondsToNextHalfHour();
    // An unset link check counts as the campaign manager being gone, and then
    // kResultCampaignManagerGone overrides ABANDON and STOPPED for every record below.
    const bool cmGone = !(m_env.isCMLinkUp && m_env.isCMLinkUp());
    CPortManager::Position pos;
    if (m_pPortManager->GetStartPosition(pos)) {
        while (CPort* port = m_pPortManager->GetNextPort(pos)) {
            // Each port visited adds the time left to the next half hour to the idle figure, but
            // only until failover is flagged below.
            if (m_pPortStats != nullptr && !m_pPortStats->m_bCTIFailover)
                m_pPortStats->AddSubtractIdleMs(ms);
            // A port with no owner, already hung up and CTI-ended has nothing left to release.
            if (port->m_Owner == PortOwner::NONE && port->m_bHungUp && port->m_bCTIEnd) continue;
            if (IsReservationOwner(port->m_Owner))
                if (CReservationClass* r = ReservationOf(port->m_Owner))
                    r->ReleaseAgent(port, true);
            if (!port->m_bHungUp)
                if (ISipDispatch* sip = g_pSipDispatch.load())
                    sip->Hangup(port->m_PortID, port->m_PortID);
            // The instance is detached from the port before it is queued, so the port no longer
            // refers to an object the queue consumer now owns.
            CCallInstance* instance = port->m_pCallInstance;
            if (instance != nullptr && instance->m_pCustomer != nullptr) {
                CCustomer* record = instance->m_pCustomer;
                int32_t result =
                    record->IsCustomerAbandoned() ? CallResult::ABANDON : CallResult::STOPPED;
                if (cmGone) result = kResultCampaignManagerGone;
                record->SetCallResults(result, port->m_PortID);
                port->m_pCallInstance = nullptr;
                if (m_env.queueObject)
                    m_env.queueObject(DIST_MSG_RELEASE_CALL_INSTANCE, instance, -1);
            }
            m_pPortManager->ReleasePort(port->m_PortID, true);
        }
    }
    if (m_pPortStats != nullptr) {
        // Set after the walk, so later calls add no idle time until something clears the flag.
        m_pPortStats->m_bCTIFailover = 1;
        m_pPortStats->TraceHalfHourData();
    }
}

bool CDialerDistributor::IsReady() {
    // An unset configured check means not ready, and an unset SIP state reads as 0.
    const bool cmConfigured = m_env.isCMConfigured && m_env.isCMConfigured();
    const int32_t sipState = m_env.sipState ? m_env.sipState() : 0;
    const bool ready = m_bMRConnected && m_bStationTableComplete && m_bCTIPeripheralOnline &&
                       sipState != SIP_STATE_HB_FAILED && cmConfigured;
    if (ready) return true;
    // Reasons are traced only when this trace level is on; the result is the same either way.
    if (TraceEnabled(kClass, TRACE_LEVEL_PROC2)) {
        if (!m_bMRConnected) OVLTraceMessage("(DDist)\tMedia Routing VQR is not connected.");
        if (!m_bStationTableComplete) {
            OVLTraceMessage("(DDist)\tAll soft phone channels not initialized.");
            TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, 0,
                           "(DDist)\tConfigured soft phone channels: [%d], initialized: [%d].",
                           m_nExpectedStations, m_nStationsReceived);
        }
        if (!m_bCTIPeripheralOnline)
            OVLTraceMessage(
                "(DDist)\tCTI Server indicated that peripheral is off-line, or peripheral online "
                "message not received yet.");
        if (sipState == SIP_STATE_HB_FAILED)
            OVLTraceMessage("(DDist)\tSIP Server heartbeat failed.");
        if (!cmConfigured) OVLTraceMessage("(DDist)\tCM is disconnected.");
    }
    return false;
}

int32_t CDialerDistributor::GetRegisteredPortCount() {
    // 0 when there are no diagnostics, which is when the distributor was built without a port
    // manager.
    return m_pDiagnostics ? m_pDiagnostics->GetRegisteredPortCount() : 0;
}

void CDialerDistributor::Dump(bool on, std::string& out) {
    DumpTalkingAgents(out, on);
}

// ---- maintenance (restrictive dialing) ----

void CDialerDistributor::StartRestrictiveDialingThread() {
    // The constructor always creates m_pMaintenance, so these forwarding calls have no null check.
    m_pMaintenance->Start();
}

bool CDialerDistributor::IsValidHandle(MaintenanceEvent which) {
    return m_pMaintenance->IsValidHandle(which);
}

void CDialerDistributor::SignalEvent(MaintenanceEvent which) {
    m_pMaintenance->SignalEvent(which);
}

bool CDialerDistributor::SendMMStatus(int32_t status) {
    return m_pMaintenance->SendMMStatus(status);
}
