/*
 * Keeps one dialer port's state and its usage bookkeeping. Owner and state names come from tables
 * that PortTables.def expands. SetOwner and SetState tell the free-port counter only when the
 * port's free-in-pool status flips. Moving into GET_AGENT or DIAL_CUSTOMER starts a usage clock.
 * The next move to IDLE books the elapsed time into the group statistics and closes a running
 * all-ports-busy interval. Reset returns every field to its default; the text setters truncate
 * into fixed buffers. Replacing a call instance and destroying one both take the customer lifetime
 * lock exclusively.
 */
#include "dialer/model/CPort.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "dialer/cmlink/CCampaignEventReporter.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPortGroupStats.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "platform/Clock.h"
#include "runtime/CThreadTimer.h"
#include "runtime/TimeUtil.h"
#include "telephony/TelephonyAdapter.h"

namespace {

struct OwnerRow {
    int32_t code;
    const char* name;
    bool agent;
};
// Built by expanding only the PORT_OWNER lines of the shared definition file; lookups scan it
// linearly and the first matching code wins.
constexpr OwnerRow kOwners[] = {
#define PORT_OWNER(code, name, agent) {code, name, agent},
#include "dialer/model/PortTables.def"
#undef PORT_OWNER
};

struct StateRow {
    int32_t code;
    const char* name;
};
// Built in the same way from the PORT_STATE lines.
constexpr StateRow kStates[] = {
#define PORT_STATE(code, name) {code, name},
#include "dialer/model/PortTables.def"
#undef PORT_STATE
};

// Copies at most N-1 characters and always terminates. For N 16, a 20-character text keeps 15
// characters plus the terminator.
template <size_t N>
void CopyText(char (&field)[N], std::string_view text) {
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

constexpr uint32_t kTraceState = TRACE_LEVEL_PROC2;
constexpr uint32_t kTraceCallTime = TRACE_LEVEL_PROC8;

}  // namespace

// A code missing from the table gives "UNKNOWN".
const char* PortOwnerName(int32_t owner) {
    for (const OwnerRow& row : kOwners)
        if (row.code == owner) return row.name;
    return "UNKNOWN";
}

const char* PortStateName(int32_t state) {
    for (const StateRow& row : kStates)
        if (row.code == state) return row.name;
    return "State not found";
}

// A code missing from the table is not an agent owner.
bool IsAgentPortOwner(int32_t owner) {
    for (const OwnerRow& row : kOwners)
        if (row.code == owner) return row.agent;
    return false;
}

int64_t PortNow() {
    return TimeFromFileTime(CurrentUtcFileTime());
}

// m_pStats stays null through Reset, so Reset's move to IDLE books nothing. The usage clock then
// starts, and the initial mark makes the first real IDLE move book idle time.
CPort::CPort(CThreadTimer* timer, CPortGroupStats* stats, IFreePortCounter* freePorts)
    : m_pTimer(timer), m_pStats(nullptr), m_pFreePorts(freePorts) {
    if (m_pTimer == nullptr) OVLFailMessage("m_pTimer != NULL");
    // The reset's move to IDLE is no usage: the statistics join after it.
    m_UsageMark = 0;
    Reset();
    m_pStats = stats;
    m_UsageStart = GetTickCount();
    m_UsageMark = kUsageInitial;
}

CCallInstanceRef& CCallInstanceRef::operator=(CCallInstance* instance) {
    // The lock is taken only when a non-null instance is replaced; a first assignment is a plain
    // store.
    if (m_p.load(std::memory_order_relaxed) == nullptr) {
        m_p.store(instance, std::memory_order_release);
        return *this;
    }
    // A SIP thread may be writing into the record behind the old instance.
    std::unique_lock<std::shared_mutex> use(CustomerLifetimeLock());
    m_p.store(instance, std::memory_order_release);
    return *this;
}

CCallInstance::~CCallInstance() {
    // The exclusive lock waits until no holder of the shared lifetime lock remains before the call
    // is released.
    std::unique_lock<std::shared_mutex> use(CustomerLifetimeLock());
    ReleaseCall();
}

CPort::~CPort() {
    // A predictive reservation's instance and one that never got a record
    // belong to the port; the customer manager owns the others.
    if (m_pCallInstance != nullptr &&
        (m_Owner == PortOwner::RESERVE_PREDICTIVE || m_pCallInstance->m_pCustomer == nullptr))
        delete m_pCallInstance;
}

void CPort::NoteFreeChange(bool wasFree) {
    const bool free = FreeInPool();
    // Reports a flip only once; repeated calls without a change stay silent.
    if (free != wasFree && m_pFreePorts != nullptr) m_pFreePorts->OnPortFreeChanged(free);
}

void CPort::SetOwner(int32_t owner) {
    const bool wasFree = FreeInPool();
    m_Owner = owner;
    NoteFreeChange(wasFree);
}

void CPort::Block() {
    m_bBlocked = 1;
    // UnblockPort clears the flag without telling the counter.
    if (m_pFreePorts != nullptr) m_pFreePorts->OnPortBlocked(*this);
}

void CPort::SetState(int32_t state) {
    // Re-entering the current state changes nothing: no time stamp, no trace and no statistics.
    if (state == m_State) return;
    const bool wasFree = FreeInPool();
    m_State = state;
    NoteFreeChange(wasFree);
    m_StateTime = PortNow();
    const bool trace = TraceEnabled(TRACE_CLASS_PORT, kTraceState);
    auto traceState = [&] {
        if (trace)
            OVLTraceMessage("(CPORT)\tSetState(): Port: [%03d], state: [%s].", m_PortID,
                            GetStateName());
    };
    CPortGroupStats* stats = m_pStats;
    // Re-arms the initial mark, so the next IDLE move books idle time instead of usage.
    if (state == PortState::PORT_SEND_QUERY_DEVICE_REQ) {
        m_UsageMark = kUsageInitial;
        traceState();
        return;
    }
    if (state == PortState::GET_AGENT || state == PortState::DIAL_CUSTOMER) {
        m_UsageMark = state == PortState::GET_AGENT ? kUsageReserved : kUsageCustomer;
        m_UsageStart = GetTickCount();
        // An all-busy interval starts only when none is already running and no port in the pool is
        // free.
        if (stats != nullptr && m_pFreePorts != nullptr && stats->m_AllPortsBusyStart == 0 &&
            !m_pFreePorts->AnyPortFree()) {
            if (trace)
                OVLTraceMessage(
                    state == PortState::GET_AGENT
                        ? "(CPORT)\tSetState(): Port: [%03d]: maximum port usage reached."
                        : "(CPORT)\tSetState(): Port: [%03d] maximum port usage reached.",
                    m_PortID);
            // 0 means "not running": a start at tick 0 is taken as tick 1.
            uint32_t now = GetTickCount();
            stats->m_AllPortsBusyStart = now != 0 ? now : 1;
        }
        traceState();
        return;
    }
    // Other states keep the current mark, so the clock started by GET_AGENT or DIAL_CUSTOMER keeps
    // running.
    if (state != PortState::IDLE) {
        traceState();
        return;
    }
    switch (m_UsageMark) {
        case kUsageReserved: {
            // A reservation adds its time to the reserved and subtracted-idle totals and counts
            // one reserved call.
            uint32_t ms = GetReservationCallTime();
            if (stats != nullptr) {
                stats->AddReservedMs(ms);
                stats->AddSubtractIdleMs(ms);
                stats->AddReservedCall();
            }
            break;
        }
        case kUsageCustomer: {
            uint32_t ms = GetCustomerCallTime();
            if (stats != nullptr) {
                stats->AddCustomerMs(ms);
                stats->AddSubtractIdleMs(ms);
            }
            break;
        }
        case kUsageInitial: {
            SYSTEMTIME utc{};
            FileTimeToSystemTime(CurrentUtcFileTime(), utc);
            // Because m_IdleTime comes from the current UTC time, only the first move to IDLE
            // after the initial mark books this share.
            m_IdleTime = MillisecondsToNextHalfHour(utc);
            if (TraceEnabled(TRACE_CLASS_PORT, kTraceCallTime))
                OVLTraceMessage(
                    "(CPORT)\tSetState(): Port: [%03d], initial m_IdleTime: [%ld], state: [%s].",
                    m_PortID, static_cast<long>(m_IdleTime), GetStateName());
            if (stats != nullptr) {
                stats->AddIdleMs(m_IdleTime);
                if (stats->m_bCTIFailover) {
                    if (trace)
                        OVLTraceMessage(
                            "(CPORT)\tSetState(): Port: [%03d], turn off CTIFailover flag, state: "
                            "[%s].",
                            m_PortID, GetStateName());
                    stats->m_bCTIFailover = 0;
                }
            }
            break;
        }
        default:
            traceState();
            break;
    }
    // Every move to IDLE closes a running all-busy interval and books it once. A start of
    // 4294967000 and a now of 704 give 1000 ms.
    if (stats != nullptr && stats->m_AllPortsBusyStart != 0) {
        uint32_t now = GetTickCount();
        m_AllPortsBusyTime = now - stats->m_AllPortsBusyStart;  // modular: right across a wrap
        bool wrapped = now < stats->m_AllPortsBusyStart;
        stats->AddAllBusyMs(m_AllPortsBusyTime);
        stats->m_AllPortsBusyStart = 0;
        if (TraceEnabled(TRACE_CLASS_PORT, kTraceCallTime))
            OVLTraceMessage(
                wrapped
                    ? "(CPORT)\tSetState(): Port: [%03d], m_AllPortsBusyTime(Wrapped): [%ld], "
                      "state: [%s]."
                    : "(CPORT)\tSetState(): Port: [%03d], m_AllPortsBusyTime: [%ld], state: [%s].",
                m_PortID, static_cast<long>(m_AllPortsBusyTime), GetStateName());
    }
    // From here on, an IDLE move without a new GET_AGENT or DIAL_CUSTOMER falls into the default
    // case and books nothing.
    m_UsageMark = kUsageIdle;
}

void CPort::Reset() {
    // The port lets go of its instance before a predictive one is deleted.
    CCallInstance* instance = std::exchange(m_pCallInstance, nullptr);
    if (m_Owner == PortOwner::RESERVE_PREDICTIVE && instance != nullptr) delete instance;
    m_LastResult = 10;
    SetOwner(PortOwner::NONE);
    // Runs after the owner is cleared, so the usage of the finished call is booked before the
    // remaining fields are reset.
    SetState(PortState::IDLE);
    m_AllocationSeq = 0xFFFFFFFFu;
    m_StateTime = PortNow();
    m_CallID = -1;
    m_pPairedPort = nullptr;
    m_pSkillGroup = nullptr;
    // An ID of -1 is left as it is. A positive ID is killed first, and a positive or zero ID ends
    // at 0.
    if (m_TimerID != -1) {
        if (m_TimerID > 0) m_pTimer->KillTimer(static_cast<uint32_t>(m_TimerID));
        m_TimerID = 0;
    }
    m_Phone[0] = '\0';
    m_Call = CCall{};
    m_bRecheckPending = 0;
    m_TransferTarget[0] = '\0';
    // The mode and type letters fall back to 'N' until a setter gives them a character.
    m_ModeLetter[0] = 'N';
    m_TypeLetter[0] = 'N';
    m_AgentID = 0;
    m_ScriptSelector[0] = '\0';
    m_RequestID = -1;
    m_bRequestPending = 0;
    m_bAutoAnswer = 0;
    m_bCallbackRelease = 0;
}

bool CPort::Hangup() {
    // The request time is stamped even when no call is active; in that case the call returns true
    // without asking the adapter.
    m_HangupRequestTime = PortNow();
    if (!m_bCallActive) return true;
    CTelephonyAdapter* adapter = g_pTelephonyAdapter.load();
    // Without a telephony adapter the hangup cannot be sent and false is returned.
    if (adapter == nullptr) return false;
    return adapter->Hangup("CPort::Hangup", m_PortID);
}

int32_t CPort::GetHangupAge() const {
    // 0 while no hangup is pending; SetHungUp(true) clears the stamp.
    if (m_HangupRequestTime == 0) return 0;
    return static_cast<int32_t>(PortNow() - m_HangupRequestTime);
}

void CPort::SetHungUp(bool flag) {
    m_bHungUp = flag ? 1 : 0;
    // A false flag only clears m_bHungUp and leaves the connection, the request time and the
    // active flag untouched.
    if (flag) {
        m_TelephonyConnection = 0;
        m_HangupRequestTime = 0;
        m_bCallActive = 0;
    }
}

void CPort::SetPhone(std::string_view text) {
    CopyText(m_Phone, text);
}
void CPort::SetAgentLabel(std::string_view text) {
    CopyText(m_AgentLabel, text);
}
namespace {
std::atomic<uint32_t> g_stationChanges{0};
}  // namespace

void CPort::SetStationName(std::string_view text) {
    CopyText(m_Station, text);
    // Each rename bumps the counter, so a reader can compare two values of StationChanges to
    // detect any rename between them.
    g_stationChanges.fetch_add(1, std::memory_order_release);
}

uint32_t CPort::StationChanges() {
    return g_stationChanges.load(std::memory_order_acquire);
}
void CPort::SetTransferTarget(std::string_view text) {
    CopyText(m_TransferTarget, text);
}
void CPort::SetScriptSelector(std::string_view text) {
    CopyText(m_ScriptSelector, text);
}
void CPort::SetModeLetter(const char* text) {
    // Only the first character is kept; a null or empty text keeps the current letter.
    if (text != nullptr && text[0] != '\0') m_ModeLetter[0] = text[0];
}
void CPort::SetTypeLetter(const char* text) {
    if (text != nullptr && text[0] != '\0') m_TypeLetter[0] = text[0];
}

CCall* CPort::GetCall() const {
    return m_pCallInstance != nullptr ? m_pCallInstance->m_pCall : nullptr;
}

void CPort::SetCall(CCall* call) {
    // Without an instance, neither the call nor m_CallID changes. A null call sets m_CallID to -1.
    if (m_pCallInstance == nullptr) return;
    m_pCallInstance->m_pCall = call;
    m_CallID = call != nullptr ? call->m_nCallID : -1;
}

void CPort::SetCallID(int32_t id) {
    // -1 clears only the port's copy and leaves the call's ID as it is.
    if (id == -1) {
        m_CallID = -1;
        return;
    }
    if (m_pCallInstance != nullptr && m_pCallInstance->m_pCall != nullptr)
        m_pCallInstance->m_pCall->m_nCallID = id;
    m_CallID = id;
}

void CPort::SetCustomerRecord(CCustomer* record) {
    // Without an instance the record is not stored anywhere.
    if (m_pCallInstance != nullptr) m_pCallInstance->m_pCustomer = record;
}

uint32_t CPort::ElapsedSinceUsageStart(const char* what, uint32_t& store) {
    uint32_t now = GetTickCount();
    // The result is also kept in the given member, so the getter caches the last measured time.
    store = now - m_UsageStart;  // modular difference: right across the 49-day wrap
    if (TraceEnabled(TRACE_CLASS_PORT, kTraceCallTime)) {
        bool wrapped = now < m_UsageStart;
        OVLTraceMessage(
            "(CPORT)\tGet%sCallTime(): Port: [%03d], m_%sCallTime%s: [%ld], state: [%s].", what,
            m_PortID, what, wrapped ? "(Wrapped)" : "", static_cast<long>(store), GetStateName());
    }
    return store;
}

uint32_t CPort::GetCustomerCallTime() {
    return ElapsedSinceUsageStart("Customer", m_CustomerCallTime);
}
uint32_t CPort::GetReservationCallTime() {
    return ElapsedSinceUsageStart("Reservation", m_ReservationCallTime);
}

void CPort::RaiseAlarm() {
    // The event goes out once; UnblockPort clears the flag before a new one can be sent.
    if (m_bAlarmRaised) return;
    m_bAlarmRaised = 1;
    char text[16];
    // Sixteen bytes hold any int32 port ID in decimal with its sign and terminator.
    std::snprintf(text, sizeof text, "%d", m_PortID);
    CCampaignEventReporter::Instance()->ReportEvent1(DIALER_EVENT_PORT_ALARM, text,
                                                     CM_MSG_EVENT_REPORT, CM_CLIENT_TYPE_DIALER);
    OVLTraceMessage("(CPORT)\tRaiseAlarm(): Port: [%03d] is down.", m_PortID);
}

void CPort::UnblockPort() {
    // The back-up message is traced only when an alarm had been raised.
    if (m_bAlarmRaised)
        OVLTraceMessage("(CPORT)\tUnblockPort(): Port: [%03d] is back up.", m_PortID);
    m_bBlocked = 0;
    m_bAlarmRaised = 0;
}
