/*
 * Keeps the dialer's table of CTI call records and pending-request records, and applies each
 * incoming CTI message to it. OnMessage holds the message-order lock and m_cs while Dispatch sends
 * the message to a handler by type; calls and other answers are handled only while the dialer is
 * active. Records live in m_calls, keyed by call id, and in m_pending, keyed by the request key.
 * The m_byInvoke and m_byStation multimaps index them, may hold stale entries, are pruned on
 * lookup and are rebuilt when they grow too large. Events raised while a message is being
 * dispatched are copied to m_deferred and delivered only after m_cs is released.
 */
#include "cticlient/CCallMgrBase.h"

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "cti/BaseMSG.h"
#include "cti/CTIDictionary.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"

namespace {
// The value the server sends for an id or count it does not have; checked for SecondaryCallID and
// for the skill-group counts.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Compared with AgentState in OnAgentStateEvent.
constexpr uint16_t kAgentLogout = 1;
// Compared with EventCause in OnCallFailedEvent.
constexpr uint16_t kEventCauseBusy = 3;
// Compared with LocalConnectionState in OnCallDeliveredEvent.
constexpr uint16_t kLcsAlerting = 2;
// Compared with SystemEventID in OnSystemEvent, as is the next value.
constexpr uint32_t kPeripheralOnline = 3;
constexpr uint32_t kPeripheralOffline = 4;
// Compared with PeripheralErrorCode in OnControlFailureConf.
constexpr uint32_t kPeripheralErrorNoEnd = 15;

// Turns a missing text into an empty one, so it can be formatted and compared.
const char* Text(const char* s) {
    return s != nullptr ? s : "";
}
bool Empty(const char* s) {
    return s == nullptr || *s == '\0';
}
}  // namespace

// Checks the trace level before touching the arguments, so a disabled level costs no formatting;
// the variable arguments go on to OVLTraceMessageV.
void CtiTrace(uint32_t level, int32_t port, const char* format, ...) {
    if (!TraceEnabled(TRACE_CLASS_CTICLIENT, level)) return;
    va_list ap;
    va_start(ap, format);
    OVLTraceMessageV(format, ap);
    va_end(ap);
}

// Bit 0x4 of the trace mask turns on the extra detail text in the failure handlers.
bool CtiDetailTrace() {
    return (OVLGetTraceMask() & 0x4) != 0;
}

CCallMgrBase::CCallMgrBase(CCallManagerOwner* owner, std::unique_ptr<ICTIConnection> connection)
    : m_owner(owner), m_connection(std::move(connection)) {
    // Cached once here; OnSystemEvent uses it to pick out this manager's peripheral.
    m_peripheralId = m_connection->PeripheralID();
}

void CCallMgrBase::Start() {
    // Becoming the listener happens here and not in the constructor, so messages reach the manager
    // only once it is fully built.
    m_connection->SetListener(this);
}

CCallMgrBase::~CCallMgrBase() {
    Shutdown();
}

void CCallMgrBase::Shutdown() {
    // The exchange lets only the first caller through, so the destructor and an earlier explicit
    // Shutdown shut the connection down once.
    if (m_shutDown.exchange(true)) return;
    // Ends the receive threads: no message reaches a half-destroyed manager.
    m_connection->Shutdown();
}

// ---- dispatch --------------------------------------------------------------

bool CCallMgrBase::DialerActive() {
    // A source set on this manager takes precedence over the global one.
    CDialerStateSource* s = m_stateSource != nullptr ? m_stateSource : g_pDialerStateSource.load();
    // With no source at all the dialer counts as inactive, and Dispatch then drops call messages.
    return s != nullptr && s->GetDialerState() >= 4;
}

// Runs with m_cs held, so each handler may read and change the tables directly; nested methods
// such as FindFirst and TakeOut take m_cs again while it is held.
bool CCallMgrBase::Dispatch(BaseMSG& m) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    // Session, system, heartbeat and maintenance messages are handled whatever the dialer state.
    switch (m.MessageType()) {
        case 6:
            OnHeartbeatConf(m);
            return true;
        case 31:
            OnSystemEvent(m);
            return true;
        case 99:
            OnClientSessionOpenedEvent();
            return true;
        case 100:
            OnClientSessionClosedEvent(&m);
            return true;
        case 277:
            OnStandbyActiveEvent(m);
            return true;
        case 278:
            OnActiveMaintenanceRequest(m);
            return true;
        case 280:
            OnActiveMaintenanceEvent(m);
            return true;
        default:
            break;
    }
    // Every other message type is dropped while the dialer is inactive; true is still returned.
    if (!DialerActive()) return true;
    switch (m.MessageType()) {
        case 1:
            OnFailureConf(m);
            break;
        case 9:
            OnCallDeliveredEvent(m);
            break;
        case 10:
            OnCallEstablishedEvent(m);
            break;
        case 11:
            OnCallHeldEvent(m);
            break;
        case 13:
            OnCallClearedEvent(m);
            break;
        case 16:
            OnCallFailedEvent(m);
            break;
        case 18:
            OnCallTransferredEvent(m);
            break;
        case 20:
            OnBeginCallEvent(m);
            break;
        case 21:
            OnCallQueuedEvent(m);
            break;
        case 24:
            // Passing -1 makes OnEndCallEvent read the call id from the message itself.
            OnEndCallEvent(m, -1);
            break;
        case 25:
            OnCallDataUpdateEvent(m);
            break;
        case 30:
            OnAgentStateEvent(m);
            break;
        case 35:
            OnControlFailureConf(m);
            break;
        case 37:
            OnQueryAgentStateConf(m);
            break;
        case 39:
            OnSetAgentStateConf(m);
            break;
        case 83:
            OnSnapshotCallConf(m);
            break;
        case 85:
            OnSnapshotDeviceConf(m);
            break;
        case 115:
            OnQuerySkillGroupStatisticsConf(m);
            break;
        case 142:
            OnSetDeviceAttributesConf(m);
            break;
        default:
            break;
    }
    return true;
}

// ---- the table ---------------------------------------------------------------

std::unique_ptr<CCall> CCallMgrBase::NewCall() {
    // Both times come from Now(), the manager's clock, not from the std::time that CCall's
    // constructor uses.
    auto call = std::make_unique<CCall>();
    call->m_tCreationTime = call->m_tEventTime = Now();
    return call;
}

// Only m_calls is searched. The id is cut to the unsigned key, so -1 looks up 0xFFFFFFFF. With
// remove set the record leaves the table and its index notes stay behind until pruned.
CCall* CCallMgrBase::FindCall(int64_t callId, bool remove) {
    auto it = m_calls.find(static_cast<uint32_t>(callId));
    if (it == m_calls.end()) return nullptr;
    if (!remove) return it->second.get();
    // The caller owns a removed record from now on.
    CCall* c = it->second.release();
    m_calls.erase(it);
    return c;
}

// Looks first under the key equal to the record's call id in both tables, the usual case, since
// File and AddPendingCall file records that way; then falls back to a full scan. Returns null when
// the record is in neither table.
std::unique_ptr<CCall> CCallMgrBase::TakeOut(CCall* call) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    if (call == nullptr) return nullptr;
    for (auto* table : {&m_calls, &m_pending}) {
        auto it = table->find(static_cast<uint32_t>(call->m_nCallID));
        if (it != table->end() && it->second.get() == call) {
            std::unique_ptr<CCall> out = std::move(it->second);
            table->erase(it);
            return out;
        }
    }
    // Filed under a key that no longer matches its call id.
    for (auto* table : {&m_calls, &m_pending}) {
        for (auto it = table->begin(); it != table->end(); ++it) {
            if (it->second.get() != call) continue;
            std::unique_ptr<CCall> out = std::move(it->second);
            table->erase(it);
            return out;
        }
    }
    return nullptr;
}

// Files under the record's current call id and replaces any record already under that key, which
// is then destroyed.
void CCallMgrBase::File(std::unique_ptr<CCall> call) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    const uint32_t key = static_cast<uint32_t>(call->m_nCallID);
    // The invoke and station notes are added before the record goes in; a rebuild inside Note or
    // NoteStation then covers the other records, and the new note is added after it.
    Note(*call, false, key);
    NoteStation(*call, false, key);
    m_calls[key] = std::move(call);
}

// Any note under the record's previous station stays behind until FindByStation finds it
// mismatched and drops it.
void CCallMgrBase::SetFiledStation(CCall& call, const char* device) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    call.SetStationDeviceID(device);
    NoteStation(call, false, static_cast<uint32_t>(call.m_nCallID));
}

// Notes are rebuilt from both tables once they exceed twice the record count plus 64; with 10
// records that happens past 84 notes.
void CCallMgrBase::NoteStation(const CCall& call, bool pending, uint32_t key) {
    if (call.m_szStationDeviceID[0] == '\0') return;  // found by the scan
    if (m_byStation.size() > 2 * (m_calls.size() + m_pending.size()) + 64) {
        m_byStation.clear();
        for (auto* table : {&m_calls, &m_pending})
            for (auto& [k, c] : *table)
                if (c && c->m_szStationDeviceID[0] != '\0')
                    m_byStation.emplace(c->m_szStationDeviceID,
                                        InvokeHolder{table == &m_pending, k});
    }
    m_byStation.emplace(call.m_szStationDeviceID, InvokeHolder{pending, key});
}

// Gives the record that the scan in FindFirst would give: a record in m_calls before one in
// m_pending, then the lowest key; CheckForDups asserts this. An empty device falls back to the
// scan, because records with no station are never noted. The device must not be null.
CCall* CCallMgrBase::FindByStation(const char* device) {
    if (device[0] == '\0')
        return FindFirst([](const CCall& r) { return r.m_szStationDeviceID[0] == '\0'; });
    CCall* first = nullptr;
    InvokeHolder at{};
    auto [from, to] = m_byStation.equal_range(device);
    for (auto it = from; it != to;) {
        CCall* c = Holder(it->second);
        // The note's record is gone or now has another station, so the note is dropped here.
        if (c == nullptr || std::strcmp(c->m_szStationDeviceID, device) != 0) {
            it = m_byStation.erase(it);
            continue;
        }
        const InvokeHolder& h = it->second;
        // A candidate wins when it is in m_calls and the best so far is pending, or when both lie
        // in the same table and its key is lower.
        if (first == nullptr || (h.pending != at.pending ? at.pending : h.key < at.key)) {
            first = c;
            at = h;
        }
        ++it;
    }
    return first;
}

void CCallMgrBase::Note(const CCall& call, bool pending, uint32_t key) {
    // The earliest creation time ever noted; CheckForOrphans uses it to skip its scan when no
    // record can be old enough.
    if (!m_oldestCreation || call.m_tCreationTime < *m_oldestCreation)
        m_oldestCreation = call.m_tCreationTime;
    // Notes of records gone are dropped when they outnumber the records.
    if (m_byInvoke.size() > 2 * (m_calls.size() + m_pending.size()) + 64) {
        // The rebuild notes every record, including those whose invoke id is still -1.
        m_byInvoke.clear();
        for (auto& [k, c] : m_pending)
            if (c) m_byInvoke.emplace(c->m_nInvokeID, InvokeHolder{true, k});
        for (auto& [k, c] : m_calls)
            if (c) m_byInvoke.emplace(c->m_nInvokeID, InvokeHolder{false, k});
    }
    m_byInvoke.emplace(call.m_nInvokeID, InvokeHolder{pending, key});
}

// Turns a note into its record, or null once that key has left its table.
CCall* CCallMgrBase::Holder(const InvokeHolder& h) {
    auto& table = h.pending ? m_pending : m_calls;
    auto it = table.find(h.key);
    return it == table.end() ? nullptr : it->second.get();
}

// Drops notes whose record is gone or whose invoke id has changed, then orders the rest with
// pending first and then by key. Duplicate notes of one record, as from two SetCallInvokeID calls
// with the same id, collapse into one. For example, notes {calls 7, pending 2000005, pending
// 2000005} give [pending 2000005, calls 7].
std::vector<CCallMgrBase::InvokeHolder> CCallMgrBase::HoldersOf(int32_t invokeId) {
    std::vector<InvokeHolder> out;
    auto [from, to] = m_byInvoke.equal_range(invokeId);
    for (auto it = from; it != to;) {
        const CCall* c = Holder(it->second);
        if (c == nullptr || c->m_nInvokeID != invokeId) {
            it = m_byInvoke.erase(it);
            continue;
        }
        out.push_back(it->second);
        ++it;
    }
    std::sort(out.begin(), out.end(), [](const InvokeHolder& a, const InvokeHolder& b) {
        return a.pending != b.pending ? a.pending : a.key < b.key;
    });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const InvokeHolder& a, const InvokeHolder& b) {
                              return a.pending == b.pending && a.key == b.key;
                          }),
              out.end());
    return out;
}

template <typename Fn>
CCall* CCallMgrBase::FindFirst(Fn&& match) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    for (auto* table : {&m_calls, &m_pending})
        for (auto& [key, call] : *table)
            if (call && match(*call)) return call.get();
    return nullptr;
}

CCall* CCallMgrBase::FindCallByDevice(const char* device) {
    if (device == nullptr) return nullptr;
    // Matches the connection device of each record.
    return FindFirst([&](const CCall& c) { return std::strcmp(c.m_szDevice, device) == 0; });
}

CCall* CCallMgrBase::FindCallByInvokeID(int32_t invokeId) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    // Answers to pending requests first: a known call may still carry an
    // invoke id from before the counter wrapped.
    const std::vector<InvokeHolder> holders = HoldersOf(invokeId);
    // Holders are sorted with pending requests first, so the front one is the request that is
    // waiting.
    return holders.empty() ? nullptr : Holder(holders.front());
}

CCall* CCallMgrBase::FindCallByInstrument(const char* device) {
    if (device == nullptr) return nullptr;
    // Matches the agent extension, which OnCallEstablishedEvent sets.
    return FindFirst([&](const CCall& c) { return std::strcmp(c.m_szExtension, device) == 0; });
}

CCall* CCallMgrBase::FindCallByTransferNumber(const char* number) {
    if (number == nullptr) return nullptr;
    return FindFirst(
        [&](const CCall& c) { return std::strcmp(c.m_szTransferDialedNumber, number) == 0; });
}

CCall* CCallMgrBase::FindCallByTransferTarget(const char* device) {
    if (device == nullptr) return nullptr;
    return FindFirst(
        [&](const CCall& c) { return std::strcmp(c.m_szTransferTargetDevice, device) == 0; });
}

CCall* CCallMgrBase::RequestRecord(BaseMSG& m) {
    // Each answer carries the invoke id of its request, which is how the request's record is
    // found.
    return FindCallByInvokeID(static_cast<int32_t>(m.GetUINT(CTIElem::InvokeID)));
}

int32_t CCallMgrBase::GetCallCount() {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    // Counts calls and pending requests together.
    return static_cast<int32_t>(m_calls.size() + m_pending.size());
}

void CCallMgrBase::SetStuckCallTime(int32_t seconds) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    // The age limit that OnBeginCallEvent hands to CheckForOrphans.
    m_maxCallAge = seconds;
}

std::unique_ptr<CCall> CCallMgrBase::NewDialerCall(int32_t callId, const char* device,
                                                   int32_t port) {
    auto call = NewCall();
    call->SetDevice(device);
    call->m_nCallID = callId;
    call->m_nPortNumber = port;
    call->m_bDialerMade = true;
    return call;
}

// The pointer returned belongs to the table and is valid until the record is removed; a record
// already filed under the same id is replaced.
CCall* CCallMgrBase::CreateCall(int32_t callId, const char* device, int32_t port) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    auto call = NewDialerCall(callId, device, port);
    CCall* out = call.get();
    File(std::move(call));
    return out;
}

CCall* CCallMgrBase::CreateTransferCall(int32_t callId, const char* target, int32_t port,
                                        const char* customerPhone) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    // The target is stored as both the device and the transfer target, so FindCallByDevice and
    // FindCallByTransferTarget both reach the record.
    auto call = NewDialerCall(callId, target, port);
    call->SetCustomerPhoneNumber(customerPhone);
    call->SetTransferTargetDevice(target);
    CCall* out = call.get();
    File(std::move(call));
    return out;
}

void CCallMgrBase::RemoveCall(int32_t callId) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    // A pending key handed out by a request is removed the same way.
    for (auto* table : {&m_calls, &m_pending}) {
        auto it = table->find(static_cast<uint32_t>(callId));
        if (it == table->end()) continue;
        table->erase(it);
        CtiTrace(0x2, -1, "(CLMGR)\tRemoveCall(): Call: [%d].", callId);
        return;
    }
}

CCall* CCallMgrBase::AddPendingCall(int32_t invokeId, uint32_t key, const char* device,
                                    int32_t port) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    // Any unanswered request still holding this invoke id, as after the counter has wrapped, is
    // dropped and ended first, so the answer can only find the new record.
    ReleaseInvokeID(invokeId, nullptr);
    auto call = NewCall();
    call->SetDevice(device);
    call->m_nInvokeID = invokeId;
    call->m_nPortNumber = port;
    call->m_nCallID = static_cast<int32_t>(key);
    call->m_bDialerMade = true;
    CCall* out = call.get();
    Note(*call, true, key);  // a request's record has no station to note
    // A pending record already under the same key is replaced.
    m_pending[key] = std::move(call);
    return out;
}

void CCallMgrBase::SetCallInvokeID(const CCall& call, int32_t invokeId) {
    SetCallInvokeID(call.m_nCallID, invokeId);
}

// Looks in m_calls first and then m_pending. Other pending requests holding the same invoke id are
// dropped, but this record is spared. The note under the record's former invoke id goes stale and
// is pruned later.
void CCallMgrBase::SetCallInvokeID(int32_t callId, int32_t invokeId) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    const uint32_t key = static_cast<uint32_t>(callId);
    CCall* c = FindCall(key, false);
    bool pending = false;
    if (c == nullptr) {
        auto it = m_pending.find(key);
        if (it != m_pending.end()) c = it->second.get();
        pending = c != nullptr;
    }
    if (c == nullptr) return;
    ReleaseInvokeID(invokeId, c);
    c->m_nInvokeID = invokeId;
    Note(*c, pending, key);
}

// Holders come pending first, so the loop stops at the first record in m_calls; records in m_calls
// that hold the id are never dropped. Each dropped request is taken out, fired as ended and then
// destroyed.
void CCallMgrBase::ReleaseInvokeID(int32_t invokeId, const CCall* keep) {
    for (const InvokeHolder& h : HoldersOf(invokeId)) {
        if (!h.pending) break;
        // A listener of an earlier drop may have changed the table.
        auto it = m_pending.find(h.key);
        if (it == m_pending.end() || !it->second || it->second.get() == keep ||
            it->second->m_nInvokeID != invokeId)
            continue;
        std::unique_ptr<CCall> stale = std::move(it->second);
        m_pending.erase(it);
        CtiTrace(0x8, stale->m_nPortNumber,
                 "(CLMGR)\tReleaseInvokeID(): Unanswered request dropped, invoke ID reused: "
                 "[%d], port: [%03d].",
                 invokeId, stale->m_nPortNumber);
        Fire(*stale, CallEvent::kEndCall);
    }
}

bool CCallMgrBase::SetMakeCallFlag(const char* device) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    // The first record found with that connection device gets the flag.
    CCall* c = FindCallByDevice(device);
    if (c == nullptr) return false;
    c->m_bMakeCall = true;
    return true;
}

void CCallMgrBase::RecordAgentExtension(const char* extension, const char* agent) {
    // Empty texts are ignored; a known extension gets the new agent.
    if (Empty(extension) || Empty(agent)) return;
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    m_extensions[extension] = agent;
}

void CCallMgrBase::ForceSessionClosed() {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    // No message means OnClientSessionClosedEvent ends all calls without checking any client id.
    OnClientSessionClosedEvent(nullptr);
}

void CCallMgrBase::EndAllCalls() {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    // Calls are ended before pending requests; each record is destroyed after its event is fired.
    for (auto* table : {&m_calls, &m_pending}) {
        // Listeners may look into the table while a record is fired: take
        // each one out first.
        while (!table->empty()) {
            std::unique_ptr<CCall> call = std::move(table->begin()->second);
            table->erase(table->begin());
            if (call) Fire(*call, CallEvent::kEndCall);
        }
    }
}

// Reports whether the record on this station has already seen this event, and marks it seen the
// first time. A record filed by OnBeginCallEvent already has its begin-call event marked, so a
// second begin-call on the same station returns true. Transferred records never count as
// duplicates.
bool CCallMgrBase::CheckForDups(const char* device, int32_t kind) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    CCall* c = FindByStation(device);
    // Test builds hold the notes to the scan they replace.
    assert(c == FindFirst([&](const CCall& r) {
               return std::strcmp(r.m_szStationDeviceID, device) == 0;
           }));
    // Nothing is filed on the station, or the record was re-filed by a transfer.
    if (c == nullptr || c->m_bTransferred) return false;
    CtiTrace(0x2, c->m_nPortNumber,
             "(CLMGR)\tCheckForDups(): Found call ID: [%d], port: [%03d], device: [%s].",
             c->m_nCallID, c->m_nPortNumber, device);
    return c->CheckAndMarkEvent(kind);
}

// Without listing and with the oldest recorded creation time within maxAge, it returns at once:
// with maxAge 300 and the oldest record 200 s old, nothing is scanned. Otherwise it removes and
// ends the first record older than maxAge and returns true; only one record goes per call.
bool CCallMgrBase::CheckForOrphans(int32_t maxAge) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    const bool listing = TraceEnabled(TRACE_CLASS_CTICLIENT, 0x10);
    const int64_t now = Now();
    if (!listing && (!m_oldestCreation || now - *m_oldestCreation <= maxAge)) return false;
    std::string text = "(CLMGR)\tCCallManager calls in hash: ";
    CCall* stale = nullptr;
    std::optional<int64_t> oldest;
    // The predicate stops the scan at the first stale record; until then it gathers the oldest
    // time and, when listing, each call id.
    FindFirst([&](const CCall& c) {
        if (!oldest || c.m_tCreationTime < *oldest) oldest = c.m_tCreationTime;
        if (listing) {
            char id[16];
            std::snprintf(id, sizeof id, "%d, ", c.m_nCallID);
            text += id;
        }
        if (now - c.m_tCreationTime > maxAge) {
            stale = const_cast<CCall*>(&c);
            return true;
        }
        return false;
    });
    if (stale != nullptr) {
        CtiTrace(0x8, stale->m_nPortNumber,
                 "(CLMGR)\tCheckForOrphans(): Call exceeded maximum age (stale): call ID: [%d], "
                 "state: [%s].",
                 stale->m_nCallID, GetEventName(stale->m_nEventType));
        // Taken out before firing, so listeners no longer find the ended record in the table.
        std::unique_ptr<CCall> out = TakeOut(stale);
        Fire(*out, CallEvent::kEndCall);
        return true;
    }
    // Updated only after a full scan found nothing stale, so the value is exact; after a removal
    // the older value stays and the next call scans again.
    m_oldestCreation = oldest;
    if (listing) OVLTraceMessage("%s", text.c_str());
    return false;
}

// SetEvent marks the kind as seen on watched events; its event time is then replaced by Now(), and
// the record is stamped with the connection's session count.
void CCallMgrBase::Fire(CCall& call, int32_t kind) {
    call.SetEvent(kind);
    call.m_tEventTime = Now();
    call.m_nCTISession = m_connection->SessionNumber();
    // During dispatch a copy is queued as the record is now. Later changes, such as
    // OnCallQueuedEvent clearing the agent-leg flag or OnCallTransferredEvent moving the call id,
    // stay out of that event.
    if (m_deferDepth > 0)
        m_deferred.push_back(call);
    else
        FireCallEvent(call);
}

void CCallMgrBase::OnMessage(BaseMSG& message) {
    // Held while the events are delivered, so every event of one message goes out before the next
    // message is dispatched; the mutex is recursive, so the same thread may enter again.
    std::lock_guard<std::recursive_mutex> order(m_messageOrder);
    std::vector<CCall> raised;
    {
        std::lock_guard<SpinningCriticalSection> g(m_cs);
        // Raises the depth for the dispatch and lowers it again even if Dispatch throws.
        struct Depth {
            int& n;
            explicit Depth(int& d) : n(d) { ++n; }
            ~Depth() { --n; }
        } depth(m_deferDepth);
        Dispatch(message);
        // Only the outermost dispatch takes the queued events, so a nested one leaves them for it.
        if (m_deferDepth == 1) raised.swap(m_deferred);
    }
    // Delivered in the order they were raised, with m_cs released, so listeners may call back into
    // the manager.
    for (CCall& call : raised) FireCallEvent(call);
}

// The owner decides whether a device is a dialer port and gives its number; the context value is
// discarded. Without an owner nothing counts as a port.
bool CCallMgrBase::IsPort(const char* device, int32_t& port) {
    int32_t context = 0;
    return m_owner != nullptr && device != nullptr && m_owner->FindStation(device, port, context);
}

bool CCallMgrBase::IsPort(const char* device, int32_t& port, bool& reservation) {
    int32_t context = 0;
    // Cleared first, so it is false when there is no owner or no device.
    reservation = false;
    return m_owner != nullptr && device != nullptr &&
           m_owner->FindStation(device, port, context, reservation);
}

// Gives an empty text for an unknown or missing extension.
std::string CCallMgrBase::AgentForExtension(const char* extension) {
    auto it = m_extensions.find(Text(extension));
    return it == m_extensions.end() ? std::string() : it->second;
}

// Names are for traces and dumps; both failure answers share one name, and any kind not listed is
// UNKNOWN.
const char* CCallMgrBase::GetEventName(int32_t kind) {
    switch (kind) {
        case 1:
        case 35:
            return "CONTROL_FAILURE_CONF";
        case 9:
            return "CALL_DELIVERED_EVENT";
        case 10:
            return "CALL_ESTABLISHED_EVENT";
        case 11:
            return "CALL_HELD_EVENT";
        case 13:
            return "CALL_CLEARED_EVENT";
        case 16:
            return "CALL_FAILED_EVENT";
        case 18:
            return "CALL_TRANSFERRED_EVENT";
        case 23:
            return "BEGIN_CALL_EVENT";
        case 24:
            return "END_CALL_EVENT";
        case 25:
            return "CALL_DATA_UPDATE_EVENT";
        case 30:
            return "AGENT_STATE_EVENT";
        default:
            return "UNKNOWN";
    }
}

// ---- dumps -------------------------------------------------------------------

void CCallMgrBase::DumpCallsForDevice(const char* device, std::string& out) {
    // Every record on the device is visited, and the output is overwritten each time, so it ends
    // with the line of the last match; with no match it is left as it was.
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    if (device == nullptr) return;
    FindFirst([&](const CCall& c) {
        if (std::strcmp(c.m_szDevice, device) != 0) return false;
        char line[512];
        std::snprintf(line, sizeof line,
                      "CCall Connection Call Id %d, Device ID %s, State %s, CustomerCall %s, "
                      "Transferred %s, RouterCallKeyDay %d, RouterCallKey %d\n",
                      c.m_nCallID, c.m_szDevice, GetEventName(c.m_nEventType),
                      c.m_bCustomerCall ? "Yes" : "No", c.m_bTransferred ? "Yes" : "No",
                      c.m_nRouterCallKeyDay, c.m_nRouterCallKey);
        out = line;
        return false;
    });
}

// A maxLines of 0 or less writes no lines.
void CCallMgrBase::DumpCalls(std::vector<std::string>& lines, int32_t maxLines) {
    std::lock_guard<SpinningCriticalSection> g(m_cs);
    FindFirst([&](const CCall& c) {
        // The caller's room ends the dump.
        if (static_cast<int32_t>(lines.size()) >= maxLines) return true;
        char line[512];
        std::snprintf(line, sizeof line,
                      "CCall Connection Call Id %d, Device ID %s, State %s, CustomerCall %s, "
                      "Transferred %s \n",
                      c.m_nCallID, c.m_szDevice, GetEventName(c.m_nEventType),
                      c.m_bCustomerCall ? "Yes" : "No", c.m_bTransferred ? "Yes" : "No");
        lines.emplace_back(line);
        return false;
    });
}

// ---- session and system ------------------------------------------------------

void CCallMgrBase::OnClientSessionClosedEvent(BaseMSG* message) {
    // The server's own event of this type names another client's session
    // (its client id is mandatory); only the connection's loss of our own
    // session, which carries no fields, or a forced close ends our calls.
    if (message != nullptr) {
        // When the client id is present, the event concerns another client's session and the calls
        // are kept.
        BaseElement* client = message->FindElement(CTIElem::ClientID, 0, false);
        if (client != nullptr && client->IsPresent()) {
            CtiTrace(0x2, -1,
                     "(CLMGR)\tOnClientSessionClosedEvent(): Another client's session "
                     "closed: [%s]; calls kept.",
                     Text(message->GetSTRING(CTIElem::ClientID)));
            return;
        }
    }
    // Calls are ended before the closed event is raised, so listeners get all the end-call events
    // first.
    EndAllCalls();
    auto call = NewCall();
    Fire(*call, CallEvent::kSessionClosed);
}

void CCallMgrBase::OnClientSessionOpenedEvent() {
    // A fresh record that carries nothing but the event.
    auto call = NewCall();
    Fire(*call, CallEvent::kSessionOpened);
}

void CCallMgrBase::OnSystemEvent(BaseMSG& m) {
    // System events about other peripherals are ignored.
    if (m.GetUINT(CTIElem::SystemEventArg1) != m_peripheralId) return;
    const uint32_t id = m.GetUINT(CTIElem::SystemEventID);
    // The peripheral coming online is reported like a newly opened session; going offline ends
    // every call first and is then reported.
    if (id == kPeripheralOnline) {
        auto call = NewCall();
        Fire(*call, CallEvent::kSessionOpened);
    } else if (id == kPeripheralOffline) {
        EndAllCalls();
        auto call = NewCall();
        Fire(*call, CallEvent::kPeripheralOffline);
    }
}

void CCallMgrBase::OnHeartbeatConf(BaseMSG& m) {
    auto call = NewCall();
    // The invoke id lets the sender match this answer to the heartbeat it sent.
    call->m_nInvokeID = static_cast<int32_t>(m.GetUINT(CTIElem::InvokeID));
    Fire(*call, CallEvent::kHeartbeat);
}

void CCallMgrBase::OnActiveMaintenanceRequest(BaseMSG& m) {
    // The maintenance messages are passed to the connection, which handles them; these three are
    // handled even while the dialer is inactive.
    m_connection->HandleMaintenanceMessage(m);
}

void CCallMgrBase::OnStandbyActiveEvent(BaseMSG& m) {
    m_connection->HandleMaintenanceMessage(m);
}

void CCallMgrBase::OnActiveMaintenanceEvent(BaseMSG& m) {
    m_connection->HandleMaintenanceMessage(m);
}

// ---- agents --------------------------------------------------------------------

void CCallMgrBase::OnAgentStateEvent(BaseMSG& m) {
    // Only events naming both an instrument and an agent are handled.
    const char* ext = m.GetSTRING(CTIElem::AgentInstrument);
    const char* agent = m.GetSTRING(CTIElem::AgentID);
    if (Empty(ext) || Empty(agent)) return;
    const uint16_t state = m.GetUSHORT(CTIElem::AgentState);
    CtiTrace(0x8, -1, "(CLMGR)\tAgent event, agent: [%s], ext: [%s], state: [%s].", agent, ext,
             BaseMSG::AgentStateText(state));
    // A logout drops the extension's agent and raises an event even when none was known. States 2,
    // 3, 4 and 6 leave the map as it is and raise an event. Any other state records the agent for
    // the extension and raises nothing.
    switch (state) {
        case kAgentLogout:
            if (m_extensions.erase(ext) != 0)
                CtiTrace(0x2, -1,
                         "(CLMGR)\tAgent logout event, agent: [%s], ext: [%s], hash count: [%d].",
                         agent, ext, static_cast<int>(m_extensions.size()));
            break;
        case 2:
        case 3:
        case 4:
        case 6:
            break;
        default:
            m_extensions[ext] = agent;
            return;
    }
    auto call = NewCall();
    call->SetDevice(ext);
    call->m_nPeripheralID = static_cast<int32_t>(m.GetUINT(CTIElem::PeripheralID));
    call->SetAgentExtension(ext);
    call->SetAgentID(agent);
    // The agent state goes in the call-type field, the field agent-state events use for it.
    call->m_nCallType = state;
    Fire(*call, CallEvent::kAgentState);
}

// ---- calls -----------------------------------------------------------------------

void CCallMgrBase::OnBeginCallEvent(BaseMSG& m) {
    const char* device = Text(m.GetSTRING(CTIElem::ConnectionDeviceID));
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    int32_t port = -1;
    // Begin-call events for devices the owner does not know as ports are ignored.
    if (!IsPort(device, port)) return;
    if (CheckForDups(device, CallEvent::kBeginCall)) return;
    CtiTrace(0x2, port, "(CLMGR)\tOnBeginCallEvent(): Port: [%03d], ID: [%d], device ID: [%s].",
             port, static_cast<int>(callId), device);
    auto call = NewCall();
    call->SetDevice(device);
    // The station is the device, which lets CheckForDups find this record when another begin-call
    // arrives for the station.
    call->SetStationDeviceID(device);
    call->m_nPortNumber = port;
    call->m_nCallID = static_cast<int32_t>(callId);
    call->m_nPeripheralID = static_cast<int32_t>(m.GetUINT(CTIElem::PeripheralID));
    call->m_nDeviceIDType = 0;
    // Marks the watched begin-call event seen before filing, which makes a repeat on this station
    // a duplicate.
    call->SetEvent(CallEvent::kBeginCall);
    // Stale records are removed before the new one is filed.
    CheckForOrphans(m_maxCallAge);
    CCall* filed = call.get();
    File(std::move(call));
    // The record stays filed; later events on this call id find it.
    Fire(*filed, CallEvent::kBeginCall);
}

void CCallMgrBase::OnCallDeliveredEvent(BaseMSG& m) {
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    if (CCall* c = FindCall(callId, false)) {
        const uint16_t state = m.GetUSHORT(CTIElem::LocalConnectionState);
        // A delivered event for a known call counts only in the alerting state.
        if (state != kLcsAlerting) {
            CtiTrace(0x4, c->m_nPortNumber,
                     "(CLMGR)\ttOnCallDeliveredEvent(): Ignoring call delivered in state: [%d], "
                     "ID: [%d].",
                     state, static_cast<int>(callId));
            return;
        }
        CtiTrace(0x4, c->m_nPortNumber, "(CLMGR)\tOnCallDeliveredEvent(): Port: [%03d], ID: [%d].",
                 c->m_nPortNumber, static_cast<int>(callId));
        Fire(*c, CallEvent::kDelivered);
        return;
    }
    // An unknown call id is treated as the agent leg of a record whose agent extension is the
    // called device.
    CCall* agent = FindCallByInstrument(m.GetSTRING(CTIElem::CalledDeviceID));
    if (agent == nullptr) return;
    CtiTrace(0x4, agent->m_nPortNumber,
             "(CLMGR)\ttOnCallDeliveredEvent(): (agent), Port: [%03d], ID: [%d].",
             agent->m_nPortNumber, static_cast<int>(callId));
    agent->m_bAgentLeg = true;
    Fire(*agent, CallEvent::kDelivered);
}

void CCallMgrBase::OnCallQueuedEvent(BaseMSG& m) {
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    const char* device = Text(m.GetSTRING(CTIElem::ConnectionDeviceID));
    CtiTrace(0x2, -1, "(CLMGR)\tOnCallQueuedEvent(): ID: [%d], device: [%s].",
             static_cast<int>(callId), device);
    const char* called = m.GetSTRING(CTIElem::CalledDeviceID);
    if (called == nullptr) return;
    CCall* own = FindCall(callId, false);
    // The call's own record takes the called device as its agent id if it had none; it is then
    // left out of the search below.
    if (own != nullptr && own->m_szAgentID[0] == '\0') own->SetAgentID(called);
    std::vector<CCall*> waiting;
    // Records are collected before any event is fired, so firing does not run inside the table
    // scan.
    FindFirst([&](const CCall& c) {
        if (&c != own && std::strcmp(c.m_szAgentID, called) == 0)
            waiting.push_back(const_cast<CCall*>(&c));
        return false;
    });
    for (CCall* c : waiting) {
        CtiTrace(0x4, c->m_nPortNumber, "(CLMGR)\ttOnCallQueuedEvent(): Port: [%03d], ID: [%d].",
                 c->m_nPortNumber, static_cast<int>(callId));
        c->SetAlertingDeviceID(device);
        c->m_bAgentLeg = true;
        // The agent-leg flag is set only for this event and cleared after it.
        Fire(*c, CallEvent::kDelivered);
        c->m_bAgentLeg = false;
    }
}

void CCallMgrBase::OnCallEstablishedEvent(BaseMSG& m) {
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    CCall* c = FindCall(callId, false);
    if (c == nullptr) return;
    const char* ext = Text(m.GetSTRING(CTIElem::AnsweringDeviceID));
    c->SetAgentExtension(ext);
    // For an extension starting with 'D' the agent id is left as it is; for any other, an
    // extension without a known agent sets an empty agent id.
    if (ext[0] != 'D') c->SetAgentID(AgentForExtension(ext).c_str());
    CtiTrace(0x4, c->m_nPortNumber,
             "(CLMGR)\tOnCallEstablishedEvent(): Port: [%03d], ID: [%d], ext: [%s], agent: [%s].",
             c->m_nPortNumber, static_cast<int>(callId), c->m_szExtension, c->m_szAgentID);
    Fire(*c, CallEvent::kEstablished);
}

void CCallMgrBase::OnCallHeldEvent(BaseMSG& m) {
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    CCall* c = FindCall(callId, false);
    if (c == nullptr) return;
    CtiTrace(0x4, c->m_nPortNumber, "(CLMGR)\tOnCallHeldEvent(): Port: [%03d], ID: [%d].",
             c->m_nPortNumber, static_cast<int>(callId));
    Fire(*c, CallEvent::kHeld);
}

void CCallMgrBase::OnCallClearedEvent(BaseMSG& m) {
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    CCall* c = FindCall(callId, false);
    if (c == nullptr) return;
    CtiTrace(0x4, c->m_nPortNumber, "(CLMGR)\tOnCallClearedEvent(): Port: [%03d], ID: [%d].",
             c->m_nPortNumber, static_cast<int>(callId));
    Fire(*c, CallEvent::kCleared);
}

void CCallMgrBase::OnCallDataUpdateEvent(BaseMSG& m) {
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    CCall* c = FindCall(callId, false);
    if (c == nullptr) return;
    CtiTrace(0x4, c->m_nPortNumber, "(CLMGR)\tOnCallDataUpdateEvent(): Port: [%03d], ID: [%d].",
             c->m_nPortNumber, static_cast<int>(callId));
    const char* response = m.GetECC(CTIElem::ExpandedCallContxt, "QMResponse", 0);
    // Without a QMResponse variable in the call context nothing is stored and no event is raised.
    if (response == nullptr) return;
    c->SetResponse(response);
    Fire(*c, CallEvent::kCallData);
}

void CCallMgrBase::OnCallFailedEvent(BaseMSG& m) {
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    CCall* c = FindCall(callId, false);
    if (c == nullptr) return;
    const uint16_t cause = m.GetUSHORT(CTIElem::EventCause);
    const uint16_t state = m.GetUSHORT(CTIElem::LocalConnectionState);
    c->m_nEventCause = cause;
    // If no text is known for the cause, the earlier text is kept.
    c->SetFailureCauseText(BaseMSG::EventCauseText(cause));
    // A busy failure keeps the record filed and raises only the failed event; any other cause
    // takes it out and raises failed, then end-call.
    if (cause == kEventCauseBusy) {
        CtiTrace(0x4, c->m_nPortNumber,
                 "(CLMGR)\tOnCallFailedEvent(): Port: [%03d], ID: [%u], lc_state: [%u] [%s], "
                 "cause: [%u] [CEC_BUSY].",
                 c->m_nPortNumber, callId, state, BaseMSG::LocalConnectionStateText(state), cause);
        Fire(*c, CallEvent::kFailed);
        return;
    }
    if (CtiDetailTrace()) {
        char detail[160];
        std::snprintf(detail, sizeof detail, "lc_state: %u [%s], cause: %u [%s]", state,
                      BaseMSG::LocalConnectionStateText(state), cause,
                      BaseMSG::EventCauseText(cause));
        CtiTrace(0x4, c->m_nPortNumber,
                 "(CLMGR)\ttOnCallFailedEvent(): Port: [%03d], ID: [%u], [%s].", c->m_nPortNumber,
                 callId, detail);
    }
    std::unique_ptr<CCall> out = TakeOut(c);
    Fire(*out, CallEvent::kFailed);
    Fire(*out, CallEvent::kEndCall);
}

void CCallMgrBase::OnCallTransferredEvent(BaseMSG& m) {
    const uint32_t primary = m.GetUINT(CTIElem::PrimaryCallID);
    CCall* c = FindCall(primary, false);
    if (c == nullptr) return;
    CtiTrace(0x4, c->m_nPortNumber, "(CLMGR)\tOnCallTransferredEvent(): Port: [%03d], ID: [%d].",
             c->m_nPortNumber, static_cast<int>(primary));
    // A record already re-filed by an earlier transfer ignores further transfer events.
    if (c->m_bTransferred) {
        CtiTrace(0x4, c->m_nPortNumber,
                 "(CLMGR)\ttOnCallTransferredEvent(): Ignoring transfer event, port: [%03d], ID: "
                 "[%d]; transfer flag is set.",
                 c->m_nPortNumber, static_cast<int>(primary));
        return;
    }
    const uint32_t secondary = m.GetUINT(CTIElem::SecondaryCallID);
    // Without a secondary call, the transfer ends the primary call.
    if (secondary == kNone) {
        OnEndCallEvent(m, primary);
        return;
    }
    c->m_nSecondaryCallID = static_cast<int32_t>(secondary);
    c->SetDevice(m.GetSTRING(CTIElem::TransferredDeviceID));
    c->m_nLocalConnectionState = m.GetUSHORT(CTIElem::LocalConnectionState);
    // Fired while the record still has the primary call id, so the event carries that id.
    Fire(*c, CallEvent::kTransferred);
    // Taken out before the id is changed, so TakeOut still finds it under its old key. It is then
    // re-filed under the secondary id and marked, so later events on the new id find it and
    // CheckForDups skips it.
    std::unique_ptr<CCall> moved = TakeOut(c);
    moved->m_nCallID = static_cast<int32_t>(secondary);
    moved->m_bTransferred = true;
    File(std::move(moved));
}

void CCallMgrBase::OnEndCallEvent(BaseMSG& m, int64_t callId) {
    // A message call id is unsigned and never -1 once widened, so -1 can only mean that none was
    // passed in.
    if (callId == -1) callId = m.GetUINT(CTIElem::ConnectionCallID);
    // The removed record is owned here and destroyed after its event.
    std::unique_ptr<CCall> c(FindCall(callId, true));
    if (!c) return;
    CtiTrace(0x4, c->m_nPortNumber, "(CLMGR)\tOnEndCallEvent(): Port: [%03d], ID: [%d].",
             c->m_nPortNumber, static_cast<int>(callId));
    Fire(*c, CallEvent::kEndCall);
}

// ---- answers to requests -------------------------------------------------------

void CCallMgrBase::OnFailureConf(BaseMSG& m) {
    // The request's record, pending or filed, is found by the answer's invoke id; an answer nobody
    // waits for is ignored.
    CCall* c = RequestRecord(m);
    if (c == nullptr) return;
    CtiTrace(0x4, c->m_nPortNumber, "(CLMGR)\tFailure event, port: [%03d], ID: [%d], reason: [%s].",
             c->m_nPortNumber, c->m_nCallID,
             BaseMSG::StatusCodeText(static_cast<int32_t>(m.GetUINT(CTIElem::Status))));
    std::unique_ptr<CCall> out = TakeOut(c);
    Fire(*out, CallEvent::kFailure);
    Fire(*out, CallEvent::kEndCall);
}

void CCallMgrBase::OnControlFailureConf(BaseMSG& m) {
    CCall* c = RequestRecord(m);
    if (c == nullptr) return;
    const uint32_t peripheralError = m.GetUINT(CTIElem::PeripheralErrorCode);
    if (CtiDetailTrace()) {
        const uint16_t code = m.GetUSHORT(CTIElem::FailureCode);
        char detail[160];
        std::snprintf(detail, sizeof detail, "failure code: %u [%s], peripheral error code: %u ",
                      code, BaseMSG::FailureCodeText(code), peripheralError);
        CtiTrace(0x4, c->m_nPortNumber,
                 "(CLMGR)\tControl failure event, port: [%03d], ID: [%d], [%s].", c->m_nPortNumber,
                 c->m_nCallID, detail);
    }
    std::unique_ptr<CCall> out = TakeOut(c);
    Fire(*out, CallEvent::kControlFailure);
    // With this peripheral error no end-call event follows, but the record has still left the
    // table.
    if (peripheralError != kPeripheralErrorNoEnd) Fire(*out, CallEvent::kEndCall);
}

void CCallMgrBase::OnQueryAgentStateConf(BaseMSG& m) {
    CCall* c = RequestRecord(m);
    if (c == nullptr) return;
    const char* ext = Text(m.GetSTRING(CTIElem::AgentInstrument));
    const char* agent = Text(m.GetSTRING(CTIElem::AgentID));
    const uint16_t state = m.GetUSHORT(CTIElem::AgentState);
    CtiTrace(0x4, c->m_nPortNumber,
             "(CLMGR)\tQuery agent state event, port: [%03d], state: [%d] [%s], agent ID: [%s], "
             "instrument: [%s].",
             c->m_nPortNumber, state, BaseMSG::AgentStateText(state), *agent ? agent : "unknown",
             *ext ? ext : "unknown");
    // The answer goes out on the request's own record, now out of the table.
    std::unique_ptr<CCall> out = TakeOut(c);
    out->m_nAgentState = state;
    out->SetAgentInstrument(ext);
    out->m_nAgentSkillTargetID = m.GetINT(CTIElem::PYXAgentID);
    // An answer without an agent id keeps the id the request was made with; the instrument is
    // always replaced.
    if (*agent) out->SetAgentID(agent);
    Fire(*out, CallEvent::kAgentStateAnswer);
}

void CCallMgrBase::OnSetAgentStateConf(BaseMSG& m) {
    CCall* c = RequestRecord(m);
    if (c == nullptr) return;
    CtiTrace(0x4, c->m_nPortNumber, "(CLMGR)\tAgent state event, port: [%03d], state: [available].",
             c->m_nPortNumber);
    // The request is finished; its record is destroyed without an event.
    TakeOut(c);
}

void CCallMgrBase::OnSetDeviceAttributesConf(BaseMSG& m) {
    CCall* c = RequestRecord(m);
    if (c == nullptr) return;
    CtiTrace(0x4, c->m_nPortNumber, "(CLMGR)\tOnSetDeviceAttributesConf(): Port: [%03d].",
             c->m_nPortNumber);
    std::unique_ptr<CCall> out = TakeOut(c);
    Fire(*out, CallEvent::kDeviceAttributes);
}

void CCallMgrBase::OnSnapshotCallConf(BaseMSG& m) {
    CCall* c = RequestRecord(m);
    if (c == nullptr) return;
    std::unique_ptr<CCall> out = TakeOut(c);
    // The call type is stored in the call-type field of the request's record.
    out->m_nCallType = m.GetUSHORT(CTIElem::CallType);
    CtiTrace(0x4, out->m_nPortNumber,
             "(CLMGR)\tSnapshot call event, port: [%03d], ID: [%u], call type: [%u] [%s].",
             out->m_nPortNumber, m.GetUINT(CTIElem::CallConnectionCallID), out->m_nCallType,
             BaseMSG::CallTypeText(out->m_nCallType));
    Fire(*out, CallEvent::kSnapshotCall);
}

void CCallMgrBase::OnSnapshotDeviceConf(BaseMSG& m) {
    CCall* c = RequestRecord(m);
    if (c == nullptr) return;
    std::unique_ptr<CCall> out = TakeOut(c);
    // Set after TakeOut, which still finds the record under its old key. The call id becomes that
    // of the device's call, or -1 when the device has no calls.
    out->m_nCallID = m.GetUSHORT(CTIElem::NumCalls) != 0
                         ? static_cast<int32_t>(m.GetUINT(CTIElem::CallConnectionCallID))
                         : -1;
    CtiTrace(0x4, out->m_nPortNumber, "(CLMGR)\tSnapshot device event, port: [%03d], ID: [%u].",
             out->m_nPortNumber, static_cast<uint32_t>(out->m_nCallID));
    Fire(*out, CallEvent::kSnapshotDevice);
}

void CCallMgrBase::OnQuerySkillGroupStatisticsConf(BaseMSG& m) {
    // Statistics answers do not look up a request record; each one raises a fresh record.
    auto call = NewCall();
    call->m_nSkillGroupID = static_cast<int32_t>(m.GetUINT(CTIElem::SkillGroupID));
    // Unknown counts of 0xFFFFFFFF become -1 in these signed fields.
    call->m_nAvailTime = static_cast<int32_t>(m.GetUINT(CTIElem::AvailTimeTo5));
    call->m_nHandledCalls = static_cast<int32_t>(m.GetUINT(CTIElem::HandledCallsTo5));
    call->m_nHandledCallsTalkTime =
        static_cast<int32_t>(m.GetUINT(CTIElem::HandledCallsTalkTimeTo5));
    call->m_nAgentsLoggedOn = static_cast<int32_t>(m.GetUINT(CTIElem::AgentsLoggedOn));
    call->m_nAgentsAvailable = static_cast<int32_t>(m.GetUINT(CTIElem::AgentsPYXAvailable));
    call->m_nAgentsWorkNotReady = static_cast<int32_t>(m.GetUINT(CTIElem::AgentsWorkNotReady));
    call->m_nAgentsWorkReady = static_cast<int32_t>(m.GetUINT(CTIElem::AgentsWorkReady));
    // A count the server does not know is sent as 0xFFFFFFFF: it adds nothing,
    // and with no count known at all the sum stays unknown.
    static constexpr uint32_t kBusy[] = {
        CTIElem::AgentsTalkingReservation, CTIElem::AgentsTalkingPreview,
        CTIElem::AgentsTalkingAutoOut,     CTIElem::AgentsHold,
        CTIElem::AgentsReserved,           CTIElem::AgentsBusyOther,
        CTIElem::AgentsWorkReady,          CTIElem::AgentsWorkNotReady,
        CTIElem::AgentsTalkingOther,       CTIElem::AgentsTalkingOut,
        CTIElem::AgentsTalkingIn};
    // With three known counts of 2, 0 and 5 and the rest unknown, the busy total is 7; with every
    // count unknown it is -1.
    uint32_t busy = 0;
    bool known = false;
    for (uint32_t id : kBusy) {
        const uint32_t v = m.GetUINT(id);
        if (v == kNone) continue;
        busy += v;
        known = true;
    }
    call->m_nAgentsBusy = known ? static_cast<int32_t>(busy) : -1;
    // The queue is the larger of the two known queue counts: CallsQNow unknown and RouterCallsQNow
    // 4 give 4, and both unknown give 0.
    uint32_t queued = m.GetUINT(CTIElem::CallsQNow);
    if (queued == kNone) queued = 0;
    const uint32_t router = m.GetUINT(CTIElem::RouterCallsQNow);
    if (router != kNone && router > queued) queued = router;
    call->m_nCallsInQueue = queued;
    Fire(*call, CallEvent::kSkillGroupStatistics);
}
