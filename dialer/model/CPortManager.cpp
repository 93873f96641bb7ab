/*
 * Keeps the dialer's ports in a map keyed by port number, with a plain list of the same ports for
 * the counting loops. Init builds both from the campaign manager's port map. AllocatePort hands
 * out free ports round robin from a cursor. Before that, it sweeps blocked ports, checks for stuck
 * ports and applies the dial throttle. ReleaseLocked returns a port to owner NONE. Ports report
 * free and blocked changes back through the IFreePortCounter callbacks, so the non-softphone types
 * count free ports without walking them. All state is guarded by the recursive m_Lock, which lets
 * locked methods call each other, such as AllocatePort calling CheckForOrphans.
 */
#include "dialer/model/CPortManager.h"

#include <cstdio>
#include <cstring>

#include "dialer/cmlink/CCampaignEventReporter.h"
#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CCustomerManager.h"
#include "dialer/model/CPortGroupStats.h"
#include "dialer/model/CSkillGroup.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "platform/Clock.h"
#include "runtime/CThreadTimer.h"
#include "telephony/TelephonyAdapter.h"

namespace {

constexpr uint16_t kClass = TRACE_CLASS_SIPPORT;  // (PortMgr)
constexpr int32_t kBlockedAlarmSeconds = 9;
constexpr int32_t kHangupOverdueSeconds = 15;
constexpr int32_t kMinStuckSeconds = 1200;

// A telephony adapter for a process without a telephony library: nothing
// to hang up.
class NullTelephonyAdapter : public CTelephonyAdapter {
public:
    bool Hangup(const char*, int32_t) override { return false; }
};

}  // namespace

// Built once on first use. If no telephony adapter is registered by then, the null adapter is used
// for the process's lifetime. The statistics singleton is pointed at this manager so its half-hour
// send can walk the ports.
CPortManager* CPortManager::Instance() {
    static CPortManager* s_manager = [] {
        static NullTelephonyAdapter s_nullAdapter;
        CTelephonyAdapter* adapter = g_pTelephonyAdapter.load();
        auto* m = new CPortManager(CStatisticFeed::Instance(),
                                   adapter != nullptr ? adapter : &s_nullAdapter,
                                   CThreadTimer::GetInstance(), CPortGroupStats::Instance());
        CPortGroupStats::Instance()->SetPortManager(m);
        return m;
    }();
    return s_manager;
}

CPortManager::CPortManager(CStatisticFeed* feed, CTelephonyAdapter* adapter, CThreadTimer* timer,
                           CPortGroupStats* stats)
    : m_pRTFeed(feed), m_pTelephonyAdapter(adapter), m_pTimer(timer), m_pStats(stats) {
    // A null feed or adapter is reported through the fail message; the assignments have already
    // been made.
    if (m_pRTFeed == nullptr) OVLFailMessage("m_pRTFeed != NULL");
    if (m_pTelephonyAdapter == nullptr) OVLFailMessage("m_pTelephonyAdapter != NULL");
}

CPortManager::~CPortManager() {
    for (auto& [id, port] : m_Ports) delete port;
}

// Init can run again for a new map: ports already known by number are kept, and only new numbers
// are added. A count above kMaxPorts is reported as an event, but the ports are still built.
bool CPortManager::Init(const std::vector<PortMapEntry>& map, int32_t installedPorts) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    const int32_t count = static_cast<int32_t>(map.size());
    if (count > kMaxPorts) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", count);
        CCampaignEventReporter::Instance()->ReportEvent2(
            DIALER_EVENT_TOO_MANY_PORTS, text, "4000", CM_MSG_EVENT_REPORT, CM_CLIENT_TYPE_DIALER);
    }
    if (count == 0) {
        // Logged, not fatal: the campaign manager may send the map again.
        OVLErrorTraceMessage("(PortMgr)\tInit(): Dialer port map has not been configured.");
        return false;
    }
    for (const PortMapEntry& entry : map) {
        // The lowest number is taken over every entry and every call. AllocatePort visits the
        // numbers from here up to here plus the configured count minus 1.
        if (m_LowestPortID == -1 || entry.port < m_LowestPortID) m_LowestPortID = entry.port;
        if (m_Ports.count(entry.port) != 0) continue;  // a repeated number keeps its port
        auto* port = new CPort(m_pTimer, m_pStats, this);
        port->SetOwner(PortOwner::NONE);
        port->SetStationName(entry.station);
        port->m_PortID = entry.port;
        m_Ports[entry.port] = port;
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, entry.port,
                       "(PortMgr)\tInit(): Port: [%03d], station: [%s].", entry.port,
                       port->m_Station);
    }
    // Only the softphone type takes the installed count, and only when it is not negative. The
    // configured count is the smaller of map and installed, then capped at the distinct ports. For
    // example, 24 entries with one repeat and 30 installed gives 24, capped to 23.
    int32_t installed =
        m_DialerType == DIALER_TYPE_SOFTPHONE && installedPorts >= 0 ? installedPorts : count;
    m_ConfiguredPorts = installed;
    if (count != installed) {
        OVLTraceMessage(
            "(PortMgr)\tInit(): Notice: Configured ports: [%d] do not match installed "
            "ports: [%d].",
            count, installed);
        m_ConfiguredPorts = count < installed ? count : installed;
    }
    m_PortList.clear();
    for (auto& [id, port] : m_Ports) m_PortList.push_back(port);
    m_PendingDials.reserve(m_Ports.size());
    if (m_ConfiguredPorts > static_cast<int32_t>(m_Ports.size()))
        m_ConfiguredPorts = static_cast<int32_t>(m_Ports.size());
    // This keeps the round-robin cursor inside the new configured range.
    if (m_NextIndex >= m_ConfiguredPorts) m_NextIndex = 0;
    return true;
}

// The layout is a 12-byte header with the little-endian entry count at offset 4, then 20-byte
// entries. Each entry holds the port number at offset 4 and up to 11 station characters at offset
// 8. A count of 2 needs at least 52 bytes. On any rejection, out is left empty.
bool CPortManager::DecodePortMap(const uint8_t* portMap, size_t length,
                                 std::vector<PortMapEntry>& out) {
    constexpr size_t kHeader = 12;
    constexpr size_t kEntry = 20;
    constexpr size_t kStation = 12;
    out.clear();
    if (portMap == nullptr || length < kHeader) return false;
    auto word = [portMap](size_t at) {
        return static_cast<int32_t>(static_cast<uint32_t>(portMap[at]) |
                                    static_cast<uint32_t>(portMap[at + 1]) << 8 |
                                    static_cast<uint32_t>(portMap[at + 2]) << 16 |
                                    static_cast<uint32_t>(portMap[at + 3]) << 24);
    };
    const int32_t count = word(4);
    if (count < 0 || count > kMaxPorts || kHeader + static_cast<size_t>(count) * kEntry > length)
        return false;
    out.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const size_t at = kHeader + static_cast<size_t>(i) * kEntry;
        const char* station = reinterpret_cast<const char*>(portMap + at + 8);
        out.push_back({word(at + 4), std::string(station, strnlen(station, kStation - 1))});
    }
    return true;
}

void CPortManager::Init(const uint8_t* portMap, size_t length) {
    std::vector<PortMapEntry> map;
    if (!DecodePortMap(portMap, length, map)) {
        OVLErrorTraceMessage("(PortMgr)\tInit(): Port map does not fit its %zu bytes; dropped.",
                             length);
        return;
    }
    Init(map);
}

// For the SIP type these four owners are never throttled. Otherwise a port is throttled whenever a
// rate is set; SetPortThrottle never stores a rate below 0.5.
bool CPortManager::IsThrottled(int32_t owner) const {
    if (m_DialerType == DIALER_TYPE_SIP &&
        (owner == PortOwner::RESERVE_PREDICTIVE || owner == PortOwner::RESERVE_CALLBACK ||
         owner == PortOwner::DIALER_PREVIEW || owner == PortOwner::DIALER_PREVIEW_DIRECT))
        return false;
    return m_fPortThrottle > 0;
}

// The softphone type also needs the hang-up time to have passed since the last state change. With
// a hang-up time of 2 and a port idle since t=100, the port is not free at 101 but is free at 102.
bool CPortManager::IsFree(const CPort& port, int64_t now) const {
    if (port.m_Owner != PortOwner::NONE || port.m_State != PortState::IDLE) return false;
    if (m_DialerType != DIALER_TYPE_SOFTPHONE) return true;
    return now - port.m_StateTime >= m_HangupTime && port.m_bHungUp && !port.m_bBlocked &&
           !port.m_bDisabled;
}

void CPortManager::PostReleaseCallInstance(CCallInstance* instance) {
    if (m_Hooks.postReleaseCallInstance) {
        m_Hooks.postReleaseCallInstance(instance, "PortManager");
        return;
    }
    // Not wired to a dispatch queue: the record still goes back, at once.
    CCustomerManager::Instance()->RecordDone(instance);
}

// Blocked ports are swept first. Entries no longer blocked or already alarmed are dropped. Ports
// blocked more than 9 s since their last state change raise the alarm, hand any call instance that
// has a record back to the customer manager, and are released by force.
CPort* CPortManager::AllocatePort(int32_t owner, CSkillGroup* group, int32_t state) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    const int64_t now = PortNow();
    for (auto it = m_BlockedPorts.begin(); it != m_BlockedPorts.end();) {
        CPort* port = it->second;
        if (!port->m_bBlocked || port->m_bAlarmRaised) {
            it = m_BlockedPorts.erase(it);
            continue;
        }
        if (now - port->m_StateTime <= kBlockedAlarmSeconds) {
            ++it;
            continue;
        }
        it = m_BlockedPorts.erase(it);
        port->RaiseAlarm();
        CCallInstance* instance = port->m_pCallInstance;
        if (instance != nullptr && instance->m_pCustomer != nullptr) {
            port->m_pCallInstance = nullptr;
            instance->m_pPort = nullptr;
            PostReleaseCallInstance(instance);
        }
        ReleaseLocked(port, true);
    }
    // For the SIP type the orphan check runs only when the cursor is within the last two
    // positions. With 10 configured ports, that means a cursor of 8 or more; other types check on
    // every call.
    if (!(m_DialerType == DIALER_TYPE_SIP && m_NextIndex <= m_ConfiguredPorts - 3))
        CheckForOrphans();
    // Throttling returns no port while enough recent pending dials are outstanding.
    if (IsThrottled(owner) && UpdateThrottlePortsLocked()) return nullptr;

    CPort* taken = nullptr;
    int32_t examined = 0;
    // A gap in the numbers costs no attempt; the steps are bounded by the
    // span of numbers so a sparse table cannot loop for ever.
    for (int32_t steps = 0;
         examined < m_ConfiguredPorts && steps < 2 * m_ConfiguredPorts + kMaxPorts; ++steps) {
        // A number missing from the map advances the cursor without counting toward examined. A
        // configured count of 0 never enters the loop, so the modulo is not reached.
        int32_t number = m_LowestPortID + m_NextIndex;
        m_NextIndex = (m_NextIndex + 1) % m_ConfiguredPorts;
        auto it = m_Ports.find(number);
        if (it == m_Ports.end()) continue;
        ++examined;
        if (IsFree(*it->second, now)) {
            taken = it->second;
            break;
        }
    }
    if (taken == nullptr) {
        if (!m_bNoPortsLogged) {
            TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, 0,
                           "(PortMgr)\tAllocatePort(): No ports available.");
            m_bNoPortsLogged = 1;
        }
        return nullptr;
    }
    // Only these four owners get a fresh call instance here. The port's skill group is copied into
    // it, and the instance points back at the port.
    if (owner == PortOwner::RESERVE_PREDICTIVE || owner == PortOwner::RESERVE_CALLBACK ||
        owner == PortOwner::DIALER_PREVIEW || owner == PortOwner::DIALER_CALLBACK) {
        auto* instance = new CCallInstance();
        instance->m_pSkillGroup = group;
        instance->m_pPort = taken;
        taken->m_pCallInstance = instance;
    }
    taken->SetHungUp(false);
    taken->SetCTIEnd(false);
    taken->m_bDelayedDelivery = 0;
    taken->SetCallID(-1);
    taken->m_AllocationSeq = ++m_AllocationCount;
    taken->m_TelephonyConnection = 0;
    taken->SetOwner(owner);
    taken->m_pSkillGroup = group;
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, taken->m_PortID,
                   "(PortMgr)\tAllocatePort(): Port: [%03d], owner: [%s].", taken->m_PortID,
                   taken->GetOwnerName());
    // After a success the next shortage is logged again, so a run of failures logs only once.
    m_bNoPortsLogged = 0;
    taken->SetState(state);
    taken->m_AllocationTime = now;
    m_pRTFeed->PortAllocated(taken->m_PortID, group != nullptr ? group->SkillGroupID : 0);
    if (IsThrottled(owner)) StampPendingDial(taken->m_PortID);
    // The peak busy count feeds AgentWaterMark in the statistics.
    int32_t busy = m_ConfiguredPorts - CountFreeLocked();
    if (busy > m_MaxBusyPorts) m_MaxBusyPorts = busy;
    taken->m_bAnsweringMachine = 0;
    return taken;
}

// An unknown ID is only traced; nothing changes.
void CPortManager::ReleasePort(int32_t portId, bool force) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    auto it = m_Ports.find(portId);
    if (it == m_Ports.end()) {
        OVLTraceMessage("(PortMgr)\tReleasePort(): Called with un-configured port ID: [%d].",
                        portId);
        return;
    }
    ReleaseLocked(it->second, force);
}

void CPortManager::ReleasePort(CPort* port, bool force) {
    if (port == nullptr) return;
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    ReleaseLocked(port, force);
}

// The pending dial is erased first, while the owner still decides whether the port is throttled.
// Assigning the call instance follows the reference's rule: this must not run with the customer
// lifetime lock held.
void CPortManager::ReleaseLocked(CPort* port, bool force) {
    if (IsThrottled(port->m_Owner)) ErasePendingDial(port->m_PortID);
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "(PortMgr)\tReleasePort(): Port: [%03d], state: [%s].", port->m_PortID,
                   port->GetStateName());
    if (port->m_State == PortState::TIMEOUT) port->SetCTIEnd(true);
    // If the call is not active, or the release is forced, the port is only marked hung up. An
    // active, not yet hung-up call is hung up through the adapter on the softphone type; other
    // types only mark it.
    if (!port->m_bCallActive || force) {
        port->SetHungUp(true);
    } else if (!port->m_bHungUp) {
        if (m_DialerType == DIALER_TYPE_SOFTPHONE)
            port->Hangup();
        else
            port->SetHungUp(true);
    }
    // The partner's link is cleared only if it points back to this port, so a partner already
    // paired elsewhere is left alone.
    if (port->m_pPairedPort != nullptr) {
        if (port->m_pPairedPort->m_pPairedPort == port)
            port->m_pPairedPort->m_pPairedPort = nullptr;
        port->m_pPairedPort = nullptr;
    }
    CSkillGroup* group = port->m_pSkillGroup;
    if (port->m_Owner != PortOwner::NONE)
        m_pRTFeed->PortReleased(port->m_PortID, group != nullptr ? group->SkillGroupID : 0);
    if (port->m_bAnsweringMachine) {
        // The group's answering-machine count never goes below zero.
        if (group != nullptr && group->AMDCallCount > 0) --group->AMDCallCount;
        port->m_bAnsweringMachine = 0;
    }
    port->m_bDelayedDelivery = 0;
    // An instance that never got a record has no other owner.
    CCallInstance* instance = port->m_pCallInstance;
    // A predictive reservation keeps its instance on the port here, even without a record.
    if (instance != nullptr && instance->m_pCustomer == nullptr &&
        port->m_Owner != PortOwner::RESERVE_PREDICTIVE) {
        port->m_pCallInstance = nullptr;
        delete instance;
    }
    port->Reset();
    port->SetOwner(PortOwner::NONE);
}

void CPortManager::QueryAllDevices() {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    // A port at work keeps its state: the check would cut its call's steps.
    for (CPort* port : m_PortList)
        if (port->m_Owner == PortOwner::NONE)
            port->SetState(PortState::PORT_SEND_QUERY_DEVICE_REQ);
}

CPort* CPortManager::GetPort(int32_t portId) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    auto it = m_Ports.find(portId);
    return it != m_Ports.end() ? it->second : nullptr;
}

CPort* CPortManager::GetPortByOwner(int32_t portId, int32_t owner) {
    CPort* port = GetPort(portId);
    return port != nullptr && port->m_Owner == owner ? port : nullptr;
}

// Returns the lowest-numbered port of that owner whose transfer target matches the call's device.
CPort* CPortManager::GetPortByTransferTarget(int32_t owner, const CCall& call) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    for (auto& [id, port] : m_Ports)
        if (port->m_Owner == owner && std::strcmp(port->m_TransferTarget, call.m_szDevice) == 0)
            return port;
    return nullptr;
}

// Picks the earliest allocation among this owner's available ports in the group; on a tie the
// lower number wins. The pick is paired both ways with the customer port and moved to
// AGENT_RESERVE, so it is not picked again. target is empty when the pick has no call.
CPort* CPortManager::GetAgentWaitingLongestTimr(CSkillGroup* group, int32_t owner,
                                                CPort* customerPort, std::string& target) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    CPort* pick = nullptr;
    for (auto& [id, port] : m_Ports) {
        if (port->m_Owner != owner || port->m_State != PortState::AGENT_AVAILABLE ||
            port->m_pSkillGroup != group)
            continue;
        if (pick == nullptr || port->m_AllocationTime < pick->m_AllocationTime) pick = port;
    }
    if (pick == nullptr) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC4, 0,
                       "(PortMgr)\tGetAgentWaitingLongestTimr(): Unable to find reserved agent.");
        return nullptr;
    }
    if (customerPort != nullptr) {
        customerPort->SetPairedPort(pick);
        pick->SetPairedPort(customerPort);
    }
    // The agent's device: the reservation call's record holds it from the
    // agent's answer on.
    const CCall* call = pick->GetCall();
    target = call != nullptr ? call->m_szDevice : "";
    pick->SetState(PortState::AGENT_RESERVE);
    return pick;
}

// This relaxed counter is the free count that CountFreeLocked and AnyPortFree read for every type
// except the softphone.
void CPortManager::OnPortFreeChanged(bool free) {
    m_FreeCount.fetch_add(free ? 1 : -1, std::memory_order_relaxed);
}

// Only the port this manager holds under that number is recorded; the next AllocatePort sweeps it.
void CPortManager::OnPortBlocked(CPort& port) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    auto it = m_Ports.find(port.m_PortID);
    if (it != m_Ports.end() && it->second == &port) m_BlockedPorts[port.m_PortID] = &port;
}

int32_t CPortManager::CountFreeLocked() {
    // Beyond owner and state only the phone-protocol type asks more of a
    // free port (hang-up time, blocked, disabled): that type walks the ports.
    if (m_DialerType != DIALER_TYPE_SOFTPHONE) return m_FreeCount.load(std::memory_order_relaxed);
    const int64_t now = PortNow();
    int32_t n = 0;
    for (CPort* port : m_PortList)
        if (IsFree(*port, now)) ++n;
    return n;
}

bool CPortManager::AnyPortFree() {
    if (m_DialerType != DIALER_TYPE_SOFTPHONE)
        return m_FreeCount.load(std::memory_order_relaxed) > 0;
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    const int64_t now = PortNow();
    // From the round-robin cursor on: the ports freed longest ago lie there.
    const size_t n = m_PortList.size();
    // An empty list gives start 0 and no iterations, so the result is false.
    const size_t start = n != 0 ? static_cast<size_t>(m_NextIndex) % n : 0;
    for (size_t i = 0; i < n; ++i)
        if (IsFree(*m_PortList[(start + i) % n], now)) return true;
    return false;
}

// The throttle pass runs first for its side effect: stamps left ahead of the clock are pulled back
// to now. Its result is ignored here.
int32_t CPortManager::CountFreePorts() {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    UpdateThrottlePortsLocked();
    return CountFreeLocked();
}

int32_t CPortManager::CountDialingPorts() {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    int32_t n = 0;
    for (CPort* port : m_PortList)
        if (port->m_State == PortState::DIAL_CUSTOMER) ++n;
    return n;
}

int32_t CPortManager::CountByOwner(int32_t owner) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    int32_t n = 0;
    for (CPort* port : m_PortList)
        if (port->m_Owner == owner) ++n;
    return n;
}

int32_t CPortManager::CountByOwnerAndGroup(int32_t owner, const CSkillGroup* group) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    int32_t n = 0;
    for (CPort* port : m_PortList)
        if (port->m_Owner == owner && port->m_pSkillGroup == group) ++n;
    return n;
}

int32_t CPortManager::CountByOwnerAndGroupID(int32_t owner, int32_t groupId) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    int32_t n = 0;
    for (CPort* port : m_PortList)
        if (port->m_Owner == owner && port->m_pSkillGroup != nullptr &&
            port->m_pSkillGroup->SkillGroupID == groupId)
            ++n;
    return n;
}

// A port counts once even if its state appears several times in states; a count of 0 gives 0.
int32_t CPortManager::CountByOwnerGroupStates(int32_t owner, const CSkillGroup* group,
                                              const int32_t* states, int32_t count) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    int32_t n = 0;
    for (CPort* port : m_PortList) {
        if (port->m_Owner != owner || port->m_pSkillGroup != group) continue;
        for (int32_t i = 0; i < count; ++i)
            if (port->m_State == states[i]) {
                ++n;
                break;
            }
    }
    return n;
}

// Predictive ports count as IVR when their skill group is IVR.
int32_t CPortManager::CountIVRPorts() {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    int32_t n = 0;
    for (CPort* port : m_PortList)
        if (port->m_Owner == PortOwner::DIALER_IVR ||
            (port->m_Owner == PortOwner::DIALER_PREDICTIVE && port->m_pSkillGroup != nullptr &&
             port->m_pSkillGroup->IsIVR()))
            ++n;
    return n;
}

bool CPortManager::AllPortsFree() {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    return m_ConfiguredPorts == CountFreeLocked();
}

int32_t CPortManager::GetBlockedPortCount() {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    int32_t n = 0;
    for (CPort* port : m_PortList)
        if (port->m_bBlocked) ++n;
    return n;
}

// Neither position method takes m_Lock. Init inserts into the same map these iterators walk.
bool CPortManager::GetStartPosition(Position& pos) {
    pos = m_Ports.begin();
    return pos != m_Ports.end();
}

CPort* CPortManager::GetNextPort(Position& pos) {
    if (pos == m_Ports.end()) return nullptr;
    CPort* port = pos->second;
    ++pos;
    return port;
}

// fn runs under the recursive lock, so it may call back into the manager from the same thread.
void CPortManager::ForEachPort(const std::function<void(CPort&)>& fn) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    for (auto& [id, port] : m_Ports) fn(*port);
}

// The SIP type logs each stuck port on its own line. Other types dump the whole table once per
// CheckForOrphans pass, which the dumped flag shared across the pass ensures.
void CPortManager::LogStuck(CPort& port, int64_t now, bool& dumped) {
    auto line = [&](CPort& p, const char* prefix) {
        char text[1000];
        std::snprintf(text, sizeof text,
                      "%sport: [%03d], owner: [%s], age: [%d], hangup: [%d], cti end: [%d], hangup "
                      "pending: [%d].",
                      prefix, p.m_PortID, p.GetOwnerName(), static_cast<int>(now - p.m_StateTime),
                      p.m_bHungUp, p.m_bCTIEnd, p.GetHangupAge());
        return std::string(text);
    };
    if (m_DialerType == DIALER_TYPE_SIP) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC4, port.m_PortID, "(PortMgr)\tCheckForOrphans(): %s",
                       line(port, "STUCK ").c_str());
        return;
    }
    if (dumped) return;
    dumped = true;
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC4, 0,
                   "(PortMgr)\t--------------------Old port(s) detected--------------------");
    for (auto& [id, p] : m_Ports) {
        std::string text = line(*p, "");
        // The line with an empty prefix starts with "port", so this capitalises it.
        text[0] = 'P';  // "Port: ..."
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC4, p->m_PortID, "(PortMgr)\t%s", text.c_str());
    }
}

// A port is skipped only when it is free, idle, hung up and at CTI end. Otherwise it is freed if
// its last state change is older than the stuck time, which is never under 1200 s. Failing that,
// it is only acted on if its hang-up request is more than 15 s overdue. Returns whether any port
// was released.
bool CPortManager::CheckForOrphans() {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    const int64_t now = PortNow();
    bool released = false;
    bool dumped = false;
    for (auto& [id, port] : m_Ports) {
        if (port->m_Owner == PortOwner::NONE && port->m_State == PortState::IDLE &&
            port->m_bHungUp && port->m_bCTIEnd)
            continue;
        if (now - port->m_StateTime > m_dwTimeToFreeStuckPort) {
            LogStuck(*port, now, dumped);
            CCall* call = port->GetCall();
            // An agent held in AGENT_AVAILABLE past the stuck time has its connection cleared
            // through the CTI adapter.
            if (call != nullptr && port->m_State == PortState::AGENT_AVAILABLE) {
                TraceIfEnabled(kClass, TRACE_LEVEL_PROC4, port->m_PortID,
                               "(PortMgr)\tCheckForOrphans(): Agent reserved beyond "
                               "TimeToFreeStuckPort value, releasing agent.");
                // Without a CTI client the agent's phone keeps the call; the
                // port is freed all the same.
                if (CCTIAdapter* cti = g_pCTIAdapter.load())
                    cti->ClearConnection(*call);
            }
            port->SetCTIEnd(true);
            CCallInstance* instance = port->m_pCallInstance;
            if (instance != nullptr && instance->m_pCustomer != nullptr &&
                instance->m_pCustomer->GetCallResult() == CallResult::DIAL_RESERVED) {
                // Whatever the owner, the record goes back through the customer
                // manager: deleting it here would leave it in its group.
                port->m_pCallInstance = nullptr;
                instance->m_pPort = nullptr;
                PostReleaseCallInstance(instance);
            }
            // With SIP the gateway still holds the call: hang it up there.
            if (m_DialerType == DIALER_TYPE_SIP && port->m_bCallActive) {
                if (ISipDispatch* sip = g_pSipDispatch.load())
                    sip->Hangup(port->m_PortID, port->m_PortID);
            }
            // The release is not forced, so ReleaseLocked still decides how an active call is hung
            // up. The port then skips the overdue-hang-up check on this pass.
            ReleaseLocked(port, false);
            released = true;
            continue;
        }
        if (port->GetHangupAge() > kHangupOverdueSeconds) {
            LogStuck(*port, now, dumped);
            // If the softphone device cannot be reset, the port is disabled; IsFree then never
            // offers it again.
            if (m_DialerType != DIALER_TYPE_SOFTPHONE) {
                port->SetHungUp(true);
            } else if (m_pTelephonyAdapter->Reset(port->m_PortID)) {
                port->SetHungUp(true);
                m_pTelephonyAdapter->ResetChannel(port->m_PortID);
                OVLTraceMessage(
                    "(PortMgr)\tCheckForOrphans(): Port: [%03d] was reset as it did not "
                    "responded to hangup request within: [%d] seconds.",
                    port->m_PortID, kHangupOverdueSeconds);
            } else {
                port->m_bDisabled = 1;
                OVLTraceMessage(
                    "(PortMgr)\tCheckForOrphans(): Port: [%03d] is not responding. This "
                    "port has been disabled. Restart the dialer to recover from this "
                    "condition.",
                    port->m_PortID);
            }
        }
    }
    return released;
}

void CPortManager::ClearAllPorts() {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    OVLTraceMessage("(PortMgr)\tClearAllPorts(): Clearing all ports.");
    // The SIP type only logs. Other types hang up or mark every port not in IDLE, while owners and
    // states stay as they are.
    if (m_DialerType == DIALER_TYPE_SIP) return;
    for (auto& [id, port] : m_Ports) {
        if (port->m_State == PortState::IDLE) continue;
        OVLTraceMessage("(PortMgr)\tClearAllPorts(): Cancelling call, port: [%03d].",
                        port->m_PortID);
        if (m_DialerType == DIALER_TYPE_SOFTPHONE)
            m_pTelephonyAdapter->Hangup("ClearAllPorts", port->m_PortID);
        else
            port->SetHungUp(true);
    }
}

// Only ports whose owner is throttled are tracked as pending dials.
void CPortManager::AddPendingDial(int32_t portId) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    auto it = m_Ports.find(portId);
    if (it == m_Ports.end() || !IsThrottled(it->second->m_Owner)) return;
    StampPendingDial(portId);
}

void CPortManager::RemovePendingDial(int32_t portId) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    auto it = m_Ports.find(portId);
    if (it == m_Ports.end() || !IsThrottled(it->second->m_Owner)) return;
    ErasePendingDial(portId);
}

// Stamping a port already present refreshes its tick, so each port has at most one entry.
void CPortManager::StampPendingDial(int32_t portId) {
    const uint32_t now = GetTickCount();
    for (auto& [id, stamp] : m_PendingDials)
        if (id == portId) {
            stamp = now;
            return;
        }
    m_PendingDials.emplace_back(portId, now);
}

// Swap-and-pop: the order of the entries is not kept, and an absent ID changes nothing.
void CPortManager::ErasePendingDial(int32_t portId) {
    for (auto& entry : m_PendingDials)
        if (entry.first == portId) {
            entry = m_PendingDials.back();
            m_PendingDials.pop_back();
            return;
        }
}

size_t CPortManager::PendingDialCount() {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    return m_PendingDials.size();
}

bool CPortManager::UpdateThrottlePorts() {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    return UpdateThrottlePortsLocked();
}

// The window is the throttle time in milliseconds. For example, a rate of 2.0 and a time of 5 give
// a count of 10: ten dials stamped within the last 5000 ms throttle when the factor is 0. A factor
// of 2 also needs 20 entries in total.
bool CPortManager::UpdateThrottlePortsLocked() {
    const uint32_t now = GetTickCount();
    const uint32_t window = static_cast<uint32_t>(m_PortThrottleTime) * 1000u;
    uint32_t young = 0;
    for (auto& [id, stamp] : m_PendingDials) {
        // A stamp ahead of now (modular) came from before a clock jump.
        if (static_cast<int32_t>(now - stamp) < 0) stamp = now;
        if (now - stamp < window) ++young;
    }
    const uint32_t total = static_cast<uint32_t>(m_PendingDials.size());
    if (young >= m_PortThrottleCount &&
        (m_PendingDialFactor == 0 ||
         total >= static_cast<uint32_t>(m_PendingDialFactor) * m_PortThrottleCount)) {
        TraceIfEnabled(TRACE_CLASS_PORT, TRACE_LEVEL_PROC8, 0,
                       "(PortMgr)\tUpdateThrottlePorts(): Timed out Count: [%d] and total pending "
                       "dialing count: [%d]  reached maximum configured port throttle count "
                       "(%d*cps [* factor]): [%d], factor:[%d]",
                       static_cast<int>(young), static_cast<int>(total), m_PortThrottleTime,
                       static_cast<int>(m_PortThrottleCount), m_PendingDialFactor);
        return true;
    }
    return false;
}

void CPortManager::SetPortThrottle(double callsPerSecond) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    // The rate never goes below 0.5. The count truncates, so a time of 3 at 0.5 calls per second
    // gives 1.
    m_fPortThrottle = callsPerSecond > 0.5 ? callsPerSecond : 0.5;
    m_PortThrottleCount = static_cast<uint32_t>(m_PortThrottleTime * m_fPortThrottle);
    OVLTraceMessage(
        "(PortMgr)\tSetPortThrottle(): Port throttle: [%2.1f], count: [%d], time: [%d].",
        m_fPortThrottle, static_cast<int>(m_PortThrottleCount), m_PortThrottleTime);
}

void CPortManager::SetTimeToFreeStuckPort(int32_t seconds) {
    // A stuck time under 1200 s is raised to 1200.
    m_dwTimeToFreeStuckPort = seconds > kMinStuckSeconds ? seconds : kMinStuckSeconds;
}

void CPortManager::SetHangupTime(int32_t seconds) {
    // The hang-up time is clamped to 2..10 s.
    m_HangupTime = seconds < 2 ? 2 : (seconds > 10 ? 10 : seconds);
}

void CPortManager::SetThrottleTime(int32_t seconds, int32_t factor) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    m_PortThrottleTime = seconds;
    m_PendingDialFactor = factor;
    // The count is the time's worth of dials at the current rate: a new time
    // counts at once, not only from the next rate change.
    m_PortThrottleCount = static_cast<uint32_t>(m_PortThrottleTime * m_fPortThrottle);
}

// The station index is rebuilt whenever the process-wide count of station-name changes moves.
// context always comes back 0. On a miss, or a null station, port is left unchanged.
bool CPortManager::FindStation(const char* station, int32_t& port, int32_t& context,
                               bool& agentPort) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    context = 0;
    agentPort = false;
    if (station == nullptr) return false;
    const uint32_t changes = CPort::StationChanges();
    if (m_StationsIndexed != changes) {
        m_ByStation.clear();
        for (auto& [id, p] : m_Ports) m_ByStation.emplace(p->m_Station, p);
        m_StationsIndexed = changes;
    }
    auto it = m_ByStation.find(station);
    if (it == m_ByStation.end()) return false;
    port = it->second->m_PortID;
    agentPort = it->second->IsAgentPort();
    return true;
}

bool CPortManager::FindStation(const char* station, int32_t& port, int32_t& context) {
    bool agent = false;
    return FindStation(station, port, context, agent);
}

bool CPortManager::FindStation(const char* station, int32_t& port) {
    int32_t context = 0;
    return FindStation(station, port, context);
}

// Shows the allocation age as minutes:seconds with minutes taken mod 100. For example, 6125 s
// gives 102 minutes and 5 seconds, so "02:05"; a free port shows "00:00". A port with no call
// shows call ID 0.
void CPortManager::AppendPortLine(CPort& port, bool csv, std::string& out) {
    const bool free = port.m_Owner == PortOwner::NONE;
    char time[16] = "00:00";
    if (!free) {
        int64_t age = PortNow() - port.m_AllocationTime;
        if (age < 0) age = 0;
        std::snprintf(time, sizeof time, "%02d:%02d", static_cast<int>(age / 60 % 100),
                      static_cast<int>(age % 60));
    }
    std::string owner = port.GetOwnerName();
    for (char& c : owner)
        if (c == '_') c = ' ';
    const char* status;
    if (free)
        status = "IDLE";
    else if (port.IsAgentPort())
        status =
            port.m_State == PortState::AGENT_AVAILABLE || port.m_State == PortState::AGENT_RESERVE
                ? "Agent Available"
                : "Reserve Agent";
    else
        status = "Customer Call";
    const char* phone = port.m_Phone[0] != '\0' ? port.m_Phone : "-";
    int32_t skill = port.m_pSkillGroup != nullptr ? port.m_pSkillGroup->PeripheralNumber : 0;
    const char* hook = port.m_bHungUp ? "Y" : "N";
    CCall* call = port.GetCall();
    uint32_t callId = call != nullptr ? static_cast<uint32_t>(call->m_nCallID) : 0;
    char line[256];
    if (csv)
        std::snprintf(line, sizeof line, "%d,%s,%s,%s,%s,%d,%s,%s,%d\n", port.m_PortID, time,
                      owner.c_str(), status, phone, skill, hook, port.m_Station,
                      static_cast<int>(callId));
    else
        std::snprintf(line, sizeof line, "%03d  %4s %15s %15s %11s %5d    %s    %14s %10u\n",
                      port.m_PortID, time, owner.c_str(), status, phone, skill, hook,
                      port.m_Station, callId);
    out += line;
}

// An unknown ID appends a "not configured" line instead of a port line.
void CPortManager::DumpPort(int32_t portId, bool csv, std::string& out) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    auto it = m_Ports.find(portId);
    if (it == m_Ports.end()) {
        char line[64];
        std::snprintf(line, sizeof line, "Port: [%03d] is not configured.\n", portId);
        out += line;
        return;
    }
    AppendPortLine(*it->second, csv, out);
}

void CPortManager::DumpPorts(bool csv, std::string& out) {
    std::lock_guard<std::recursive_mutex> g(m_Lock);
    if (csv) {
        out += "Port,Time,Owner,Status,Phone,Skill,On-Hook,Daler-Station,Call-ID\n";
    } else {
        out +=
            "Port Time Owner           Status          Phone       Skill On-Hook Dialer-Station "
            "Call-ID   \n";
        // This underline rule goes under the fixed-width header only; the CSV form gets just the
        // column names.
        out += std::string(93, '=') + "\n";
    }
    for (auto& [id, port] : m_Ports) AppendPortLine(*port, csv, out);
}
