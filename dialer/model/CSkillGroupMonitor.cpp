/*
 * Runs the pacing for skill groups, driven by three messages: a CTI statistics reply, a campaign
 * manager records-ready reply and a periodic tick. A statistics reply refreshes one group's agent
 * figures and then shares the configured ports among all balanced groups. In that step
 * CollectTotalPortsNeededForAvailableSG fills m_Shares, BalanceAllSkillGroups reads it and
 * AssignExtraPorts hands out the rounding remainder. Once warmed up, the reply also runs that
 * group's mode computation and sends its reserve and dial requests. The tick drives statistics
 * queries, pre-reservation release, records-ready queries, logging, warm-up counting and the daily
 * reset, each on its own tick counter.
 */
#include "dialer/model/CSkillGroupMonitor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <map>

#include "cticlient/CCall.h"
#include "cticlient/CTIClientServices.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/model/CSkillGroupServices.h"
#include "dialer/model/CustomerRecordLayouts.h"
#include "dialer/model/PacingRequests.h"
#include "events/HuxEventRecord.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "platform/Clock.h"

namespace {

// Dialer states treated as a maintenance flush: in them the tick runs even without a ready
// distributor, and no records-ready query is sent.
constexpr int32_t kStateMaintenanceRestrictive = 5;
constexpr int32_t kStateMaintenanceMRDown = 6;
// Tick counts between the periodic tasks in ThreadWakeup and RecordsReadyQuery.
constexpr int32_t kDisabledQueryTicks = 10;
constexpr int32_t kPreReservationTicks = 11;
constexpr int32_t kSkillStatsTicks = 10;
constexpr int32_t kSettingsLogTicks = 300;
constexpr int32_t kInsufficientRecordsTicks = 60;
constexpr int32_t kFirstRecordsReadyTick = 4;

// Reservation ports whose agent is reserved and ready.
constexpr int32_t kReadyStates[] = {PortState::ANSWER_CALL, PortState::HELD_CALL,
                                    PortState::AGENT_AVAILABLE, PortState::AGENT_RESERVE};

bool InMaintenanceFlush(int32_t state) {
    return state == kStateMaintenanceRestrictive || state == kStateMaintenanceMRDown;
}

bool IsPacedMode(int32_t mode) {
    return mode == SG_MODE_PREDICTIVE || mode == SG_MODE_PROGRESSIVE;
}

// A statistics figure as the pacing step may use it: a count the server
// did not know (0xFFFFFFFF, read as -1) or one beyond int32 (negative) is
// unknown; a huge one is cut to what no call centre exceeds.
bool KnownFigure(int32_t v, int32_t& out) {
    if (v < 0) return false;
    out = std::min(v, CSkillGroupMonitor::kMaxAgentFigure);
    return true;
}

// Saturates a 64-bit value to int32, so figures derived from int32 sums and products cannot wrap.
int32_t Clamp64(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int64_t NowSeconds() {
    return UnixSecondsFromFileTime(GetSystemTimeAsFileTime());
}

// localtime_r writes into a caller-owned struct, so concurrent calls do not share localtime's
// static result.
std::tm LocalTime(int64_t t) {
    std::tm out{};
    const time_t tt = static_cast<time_t>(t);
    localtime_r(&tt, &out);
    return out;
}

}  // namespace

// Idle records are counted with a second argument of 0, as GetTotals counts the callback group's
// idle records.
int32_t CPacingCounts::IdleRecords(CSkillGroup& group) {
    return group.CountRecords(CallResult::IDLE, 0);
}

// The engine seeded here shuffles CTISkillGroupQuery's request order; both pointers must be
// non-null, and a null one is reported through OVLFailMessage.
CSkillGroupMonitor::CSkillGroupMonitor(CSkillGroupManager* groups, CPacingCounts* counts)
    : m_pSkillGroupMgr(groups), m_pCounts(counts), m_Random(std::random_device{}()) {
    if (m_pSkillGroupMgr == nullptr)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "m_pSkillGroupMgr != NULL",
                       "SkillGroupMonitor", __LINE__);
    if (m_pCounts == nullptr)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "m_pPortManager != NULL",
                       "SkillGroupMonitor", __LINE__);
}

// Both values are in ticks: custRecReady spaces the records-ready queries, and queryDelay spaces
// the all-outbound statistics queries.
void CSkillGroupMonitor::SetIntervals(int32_t custRecReady, int32_t queryDelay) {
    m_CustRecReadyRequestToServer = custRecReady;
    m_SkillGroupQueryDelay = queryDelay;
}

// A target of 0 or less marks the monitor warmed up at once, so the very first statistics reply
// already runs PredictiveAlgorithm.
void CSkillGroupMonitor::SetWarmUpTicks(int32_t ticks) {
    m_WarmUpTarget = ticks;
    m_bWarmedUp = ticks <= 0;
}

// Steps with SkillGroupPosition, so the lock is held only inside each GetNext and fn runs
// unlocked, free to call back into the manager; ForEachLocked is used where the walk must be one
// locked pass.
template <typename Fn>
void CSkillGroupMonitor::ForEachGroup(Fn fn) {
    CSkillGroup* g = nullptr;
    for (SkillGroupPosition pos = m_pSkillGroupMgr->StartIteration(); pos;) {
        pos = m_pSkillGroupMgr->GetNext(pos, g);
        if (g != nullptr) fn(*g);
    }
}

// Null payloads are dropped; the two trailing arguments are unused.
void CSkillGroupMonitor::OnMessage(int32_t id, void* data, int32_t, int32_t) {
    switch (id) {
        case kMsgCTICall:
            if (data != nullptr) CTI_Callback(*static_cast<const CCall*>(data));
            return;
        case kMsgHUXRecord:
            if (data != nullptr) HUX_Callback(*static_cast<const HuxEventRecord*>(data));
            return;
        case kMsgTick:
            ThreadWakeup();
            return;
        default:
            return;
    }
}

// --- the statistics reply: one pacing step -------------------------------------------

void CSkillGroupMonitor::CTI_Callback(const CCall& call) {
    // Only skill group statistics events count, and only for a group the manager knows.
    if (call.m_nEventType != CallEvent::kSkillGroupStatistics) return;
    CSkillGroup* found = m_pSkillGroupMgr->Get(call.m_nSkillGroupID);
    if (found == nullptr) return;
    CSkillGroup& g = *found;

    // An IVR group's agents are its IVR ports: the reply's agents do not count.
    int32_t loggedIn = 0, available = 0;
    // For a non-IVR group, an unknown logged-in or available count ends the reply here, before any
    // figure of the group is changed.
    if (!g.IsIVR() && (!KnownFigure(call.m_nAgentsLoggedOn, loggedIn) ||
                       !KnownFigure(call.m_nAgentsAvailable, available))) {
        OVLTraceMessage(
            "(SGMON)\tCTI_Callback(): Skill group stats without known agent counts, SG: [%d], "
            "logged in: [%u], available: [%u]; no pacing step.",
            g.PeripheralNumber, static_cast<uint32_t>(call.m_nAgentsLoggedOn),
            static_cast<uint32_t>(call.m_nAgentsAvailable));
        return;
    }
    int32_t busy = 0;
    if (!KnownFigure(call.m_nAgentsBusy, busy)) busy = 0;  // unknown: nobody counted busy
    // Capped as unsigned, so counts that would read negative as int32 become the cap instead.
    const int32_t queued = static_cast<int32_t>(
        std::min<uint32_t>(call.m_nCallsInQueue, static_cast<uint32_t>(kMaxAgentFigure)));

    if (g.IsIVR()) {
        // The group's agents are its IVR ports.
        const int32_t ivr = m_pCounts->CountByOwnerAndGroup(PortOwner::DIALER_IVR, &g);
        // With 10 IVR ports, AgentPercentage 80, 2 calls queued and 1 recent IVR transfer, share =
        // 10*80/100 - 2 - 1 = 5 available agents; a negative share is floored at 0. The 64-bit
        // product keeps a large port count times the percentage from overflowing.
        const int64_t share = int64_t{g.IVRPortCount} * g.AgentPercentage / 100 - queued -
                              g.CountRecentIVRTransfers();
        loggedIn = g.IVRPortCount;
        available = Clamp64(std::max<int64_t>(0, share));
        // Every IVR port of the group counts as reserved, reserving and dialing at once, and the
        // queued calls stand for agents talking.
        g.AgentsReserved = g.AgentsReserving = g.PortsDialing = ivr;
        g.AgentsTalking = queued;
    }
    TraceIfEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC7, 0,
                   "(SGMON)\tCTI_Callback(): Skill group stats received, SG: [%d], agents: "
                   "logged in: [%d], available: [%d].",
                   g.PeripheralNumber, loggedIn, available);
    g.AgentsLoggedIn = loggedIn;

    if (!g.IsIVR()) {
        int32_t reserveOwner;
        // The reservation owner and the dialing count follow the mode: paced modes, preview, or
        // anything else (preview direct among them) with no dialing ports.
        if (IsPacedMode(g.Mode)) {
            reserveOwner = PortOwner::RESERVE_PREDICTIVE;
            g.PortsDialing = m_pCounts->CountByOwnerAndGroup(PortOwner::DIALER_PREDICTIVE, &g);
        } else if (g.Mode == SG_MODE_PREVIEW) {
            reserveOwner = PortOwner::RESERVE_PREVIEW;
            g.PortsDialing = m_pCounts->CountByOwnerAndGroup(PortOwner::DIALER_PREVIEW, &g);
        } else {
            reserveOwner = PortOwner::RESERVE_PREVIEW_D;
            g.PortsDialing = 0;
        }
        // Reserved counts only reservation ports in a ready state, while reserving counts all of
        // them. Talking is busy minus reserved, floored at 0: 7 busy with 3 reserved gives 4.
        g.AgentsReserved = m_pCounts->CountByOwnerGroupStates(reserveOwner, &g, kReadyStates,
                                                              std::size(kReadyStates));
        g.AgentsReserving = m_pCounts->CountByOwnerAndGroup(reserveOwner, &g);
        g.AgentsTalking = std::max(0, busy - g.AgentsReserved);
    }
    g.AgentsAvailable = available;
    // A disabled group keeps its refreshed figures but triggers no balancing or pacing.
    if (!g.SkillGroupEnableStatus) return;

    // Ports kept for callback reservations come off the total at (PortsPerAgent + 1) per agent to
    // reserve: a ratio of 1.5 and a delta of 2 take 5 of 100 ports, leaving 95.
    int32_t total = m_pCounts->ConfiguredPorts();
    if (CSkillGroup* cb = m_pSkillGroupMgr->Get(kCallbackSkillGroupID)) {
        const float d = static_cast<float>(cb->AgentsToReserveDelta);
        total -= SaturatingInt(SinglePrecision(cb->PortsPerAgent) * d + d);
    }
    // Every balanced group's allocation is recomputed on each reply from the latest figures each
    // group holds; the pacing step that follows is for this group only.
    BalanceAllSkillGroups(total, g.PeripheralNumber);
    AssignExtraPorts(total);
    if (m_bWarmedUp) PredictiveAlgorithm(g);
}

// --- sharing the ports out -----------------------------------------------------------

bool CSkillGroupMonitor::IsBalanced(const CSkillGroup& g) const {
    return g.Mode != SG_MODE_NONE && g.Mode != SG_MODE_CALLBACK && g.Type != SG_TYPE_INBOUND &&
           g.SkillGroupEnableStatus;
}

// Rebuilds m_Shares under the manager's lock; BalanceAllSkillGroups later reads those group
// pointers after the lock is released.
double CSkillGroupMonitor::CollectTotalPortsNeededForAvailableSG(int32_t traced) {
    double need = 0;
    m_Shares.clear();
    // One test for the walk: a step over hundreds of groups traces nothing
    // in production.
    const bool trace = TraceEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC1 | TRACE_LEVEL_PROC7);
    m_pSkillGroupMgr->ForEachLocked([&](CSkillGroup& g) {
        if (!IsBalanced(g)) return;
        const float ppa = SinglePrecision(g.PortsPerAgent);
        const int32_t available = g.GetAgentsAvailableForDialer();
        float own;
        if (g.IsIVR()) {
            // An IVR group needs its available agents times the ratio, less the expected hits
            // among its dialing ports: 5 available, ratio 2 and 4 dialing at 50% hits give 10 - 2
            // = 8. The hit count uses integer division.
            const int32_t hits = g.PortsDialing * g.GetHitPercentage() / 100;
            need += available * ppa;
            need -= hits;
            own = available * ppa - static_cast<float>(hits);
        } else {
            // A non-IVR group needs (reserving + available) * (perAgent + PortsPerAgent): 2
            // reserving, 3 available and a ratio of 1.5 need 5 * 2.5 = 12.5 ports in predictive,
            // while a preview-direct group counts no agent port and needs 5 * 1.5 = 7.5.
            const float perAgent = g.Mode == SG_MODE_PREVIEW_DIRECT ? 0.0f : 1.0f;
            own = (static_cast<float>(g.AgentsReserving) + static_cast<float>(available)) *
                  (perAgent + ppa);
            need += own;
        }
        m_Shares.push_back({&g, own});
        if (!trace) return;
        const bool isTraced = g.PeripheralNumber == traced;
        TraceIfEnabled(TRACE_CLASS_SGMONITOR, isTraced ? TRACE_LEVEL_PROC1 : TRACE_LEVEL_PROC7, 0,
                       isTraced ? "(SGMON)\tCollectTotalPortsNeededForAvailbleSG(): Skill group "
                                  "balance, SG: [%d], agents: logged in: [%d], percentage: "
                                  "[%d%%], available: [%d], reserving: [%d], cumulative ports "
                                  "needed: [%0.2f]"
                                : "(SGMON)\tCollectTotalPortsNeededForAvailableSG(): Skill group "
                                  "balance, SG: [%d], agents logged in: [%d], percentage: "
                                  "[%d%%], available: [%d], reserving: [%d], cumulative ports "
                                  "needed: [%0.2f]",
                       g.PeripheralNumber, g.AgentsLoggedIn, g.AgentPercentage, available,
                       g.AgentsReserving, need);
    });
    // Compared with the configured ports, not with the total left after the callback deduction.
    if (need >= m_pCounts->ConfiguredPorts()) IncrPortCapacityReachedCount();
    return need;
}

void CSkillGroupMonitor::BalanceAllSkillGroups(int32_t total, int32_t traced) {
    const double need = CollectTotalPortsNeededForAvailableSG(traced);
    const bool trace = TraceEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC1 | TRACE_LEVEL_PROC7);
    for (const Share& share : m_Shares) {
        CSkillGroup& g = *share.group;
        // Each group gets total * share / need, truncated: with 100 ports and shares of 15 and 5
        // the groups get 75 and 25. When need is 0 every balanced group gets 0, and a result below
        // 2 becomes 0 except for IVR and preview-direct groups.
        const double percentage = need > 0 ? share.need * 100.0 / need : 0.0;
        const int32_t ports = SaturatingInt(total * percentage) / 100;
        g.PortsAllocated =
            (ports >= 2 || g.IsIVR() || g.Mode == SG_MODE_PREVIEW_DIRECT) ? ports : 0;
        if (trace)
            TraceIfEnabled(TRACE_CLASS_SGMONITOR,
                           g.PeripheralNumber == traced ? TRACE_LEVEL_PROC1 : TRACE_LEVEL_PROC7, 0,
                           "(SGMON)\tBalanceAllSkillGroups(): Skill group balance, SG: [%d], port "
                           "percentage: [%f], ports: [%d] --> ports allocated: [%d].",
                           g.PeripheralNumber, percentage, ports, g.PortsAllocated);
    }
}

// Hands the ports left by truncation to the enabled group with the largest allocation, the first
// in ID order on a tie: allocations of 33, 33 and 33 out of 100 give the first group 34. Nothing
// moves when no group has a port or the allocations already use the total. The sum covers every
// enabled group, including groups outside m_Shares, whose PortsAllocated keeps its earlier value.
void CSkillGroupMonitor::AssignExtraPorts(int32_t total) {
    int64_t sum = 0;
    CSkillGroup* largest = nullptr;
    m_pSkillGroupMgr->ForEachLocked([&](CSkillGroup& g) {
        if (!g.SkillGroupEnableStatus) return;
        sum += g.PortsAllocated;
        if (g.PortsAllocated > 0 &&
            (largest == nullptr || g.PortsAllocated > largest->PortsAllocated))
            largest = &g;
    });
    if (largest == nullptr || total - sum <= 0) return;
    const int32_t extra = Clamp64(total - sum);
    largest->PortsAllocated += extra;
    TraceIfEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC5, 0,
                   "(SGMON)\tAssignExtraPorts(): SG: [%d], extra: [%d], ports allocated: [%d].",
                   largest->PeripheralNumber, extra, largest->PortsAllocated);
}

// Warns once the count passes the tunable limit, then counts again from zero: with a limit of 3,
// every fourth time capacity is reached logs a warning.
void CSkillGroupMonitor::IncrPortCapacityReachedCount() {
    const int32_t limit = SkillGroupServices().GetPacingTunables().maxPortCapacityReachedCount;
    if (++m_PortCapacityCount > limit) {
        OVLTraceMessage(
            "(SGMON)\tIncrPortCapacityReachedCount((): Warning: Dialer has reached maximum port "
            "capacity: [%d].",
            limit);
        m_PortCapacityCount = 0;
    }
}

// --- the mode's computation and the requests -------------------------------------------

void CSkillGroupMonitor::PredictiveAlgorithm(CSkillGroup& g) {
    // Modes other than predictive and progressive only reserve agents for preview, capped by the
    // usable records; they send no dial request.
    if (!IsPacedMode(g.Mode)) {
        g.AgentsToReserveInPreview();
        AdjustmentForRecordAvailability(g);
        if (g.AgentsToReserveDelta > 0) NotifyPreviewAgentReservation(g);
        return;
    }
    // The mode routine sets the reserve and dial deltas. The record cap runs before the port cap,
    // so the free-port check sees the already reduced request.
    if (g.IsIVR())
        g.PortsPerAgentInIVR();
    else
        g.PortsPerAgentInPredictive();
    AdjustmentForRecordAvailability(g);

    // When the free ports cannot cover the request, an IVR group only cuts its dial count to the
    // free ports. Other groups scale both deltas by free / requested with integer division:
    // reserve 4 and dial 6 with 5 free give 2 and 3. The shortage flag changes only when something
    // is requested.
    const int64_t requested = int64_t{g.PortsUsedToDialDelta} + g.AgentsToReserveDelta;
    if (requested > 0) {
        const int32_t free = m_pCounts->CountFreePorts();
        if (g.IsIVR()) {
            if (free < requested) g.PortsUsedToDialDelta = std::max(0, free);
        } else if (free < requested) {
            const int64_t scale = std::max(0, free);
            g.SetAgentsToReserve(static_cast<int32_t>(g.AgentsToReserveDelta * scale / requested));
            g.PortsUsedToDialDelta =
                static_cast<int32_t>(g.PortsUsedToDialDelta * scale / requested);
            g.m_bPortShortage = true;
            TraceIfEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC5, 0,
                           "(SGMON)\tPredictiveAlgorithm(): Port availability adjustment: SG: "
                           "[%d], requested: [%d], available: [%d].",
                           g.PeripheralNumber, Clamp64(requested), free);
        } else {
            g.m_bPortShortage = false;
        }
    }
    if (g.AgentsToReserveDelta > 0) NotifyPredictiveAgentReservation(g);
    // A non-IVR group dials only while at least one agent is reserved.
    if (g.PortsUsedToDialDelta > 0 && (g.IsIVR() || g.AgentsReserved > 0)) NotifyCustomerDialer(g);
}

// Usable records are idle records less pre-reserved ones, floored at 0; the comparison keeps the
// unsigned subtraction from wrapping.
void CSkillGroupMonitor::AdjustmentForRecordAvailability(CSkillGroup& g) {
    const auto records = static_cast<uint32_t>(m_pCounts->IdleRecords(g));
    const auto pre = static_cast<uint32_t>(g.PreReservedRecordCount);
    const uint32_t usable = records > pre ? records - pre : 0;
    const int32_t usableI = Clamp64(usable);
    if (IsPacedMode(g.Mode)) {
        // In paced modes the reserve delta is capped at dialing ports minus reserving ports plus
        // usable records: 3 dialing, 5 reserving and 4 usable allow 2 reservations.
        const int32_t a =
            Clamp64(std::max<int64_t>(0, int64_t{g.PortsDialing} - g.AgentsReserving + usable));
        if (g.AgentsToReserveDelta > a) {
            TraceIfEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC5, 0,
                           "(SGMON)\tAdjustmentForRecordAvailability(): SG: [%d], reservation "
                           "ports: [%d] -> agents needed based on records available: [%d] <- "
                           "dialing ports: [%d], pre-reserved records: [%d].",
                           g.PeripheralNumber, g.AgentsToReserveDelta, a, g.PortsUsedToDialDelta,
                           g.PreReservedRecordCount);
            g.SetAgentsToReserve(a);
        }
        // Compared as the count goes on the wire: unsigned.
        if (g.PortsUsedToDialDelta > 0 && static_cast<uint32_t>(g.PortsUsedToDialDelta) > records) {
            TraceIfEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC5, 0,
                           "(SGMON)\tAdjustmentForRecordAvailability(): SG: [%d], idle records: "
                           "[%d] -> record count: [%d] <- dialing ports: [%d], pre-reserved "
                           "records: [%d].",
                           g.PeripheralNumber, Clamp64(records), usableI, g.PortsUsedToDialDelta,
                           g.PreReservedRecordCount);
            // The dial delta is capped at the idle records, not the usable ones, and the shortfall
            // adds up for the periodic log in ThreadWakeup: wanting 8 with 5 idle adds 3 and dials
            // 5.
            g.m_InsufficientRecords =
                Clamp64(int64_t{g.m_InsufficientRecords} + g.PortsUsedToDialDelta - records);
            g.PortsUsedToDialDelta = Clamp64(records);
        }
        return;
    }
    // Outside paced modes the reserve delta is capped at the usable records.
    if (g.AgentsToReserveDelta > usableI) {
        TraceIfEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC5, 0,
                       "(SGMON)\tAdjustmentForRecordAvailability(): SG: [%d], reservation ports: "
                       "[%d] -> record count: [%d], pre-reserved records: [%d].",
                       g.PeripheralNumber, g.AgentsToReserveDelta, usableI,
                       g.PreReservedRecordCount);
        g.SetAgentsToReserve(usableI);
    }
}

void CSkillGroupMonitor::NotifyCustomerDialer(CSkillGroup& g) {
    // A zero count or an inbound group sends nothing.
    if (g.PortsUsedToDialDelta == 0 || g.Type == SG_TYPE_INBOUND) return;
    TraceIfEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC2, 0,
                   "(SGMON)\tNotifyCustomerDialer(): Predictive dial request: SG: [%d], count: "
                   "[%d], Agnts reserving[%d], reserved[%d], available[%d], talking[%d], "
                   "AvailIn8Secs[%d].",
                   g.PeripheralNumber, g.PortsUsedToDialDelta, g.AgentsReserving, g.AgentsReserved,
                   g.AgentsAvailable, g.AgentsTalking, g.AgentsReadyIn8Secs);
    SkillGroupServices().RequestDial(g, g.PortsUsedToDialDelta);
}

void CSkillGroupMonitor::NotifyPredictiveAgentReservation(CSkillGroup& g) {
    if (g.Type == SG_TYPE_INBOUND) return;
    TraceIfEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC2, 0,
                   "(SGMON)\tNotifyPredictiveAgentReservation(): Predictive reserve request: SG: "
                   "[%d], count: [%d], AgentsAvaialable[%d].",
                   g.PeripheralNumber, g.AgentsToReserveDelta, g.AgentsAvailable);
    SkillGroupServices().RequestReserve(PACING_MSG_RESERVE_PREDICTIVE, g, g.AgentsToReserveDelta);
}

void CSkillGroupMonitor::NotifyPreviewAgentReservation(CSkillGroup& g) {
    TraceIfEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC2, 0,
                   "(SGMON)\tNotifyPreviewAgentReservation(): Preview reserve request: SG: [%d], "
                   "count: [%d].",
                   g.PeripheralNumber, g.AgentsToReserveDelta);
    // The trace comes before this test, so it is written for inbound groups even though no request
    // goes out.
    if (g.Type == SG_TYPE_INBOUND) return;
    SkillGroupServices().RequestReserve(PACING_MSG_RESERVE_PREVIEW, g, g.AgentsToReserveDelta);
}

// Works on disabled paced groups whose ports are left one-sided. If reservation ports remain with
// no dialing ports and no pre-reserved records, the reservation request is sent again. If dialing
// ports remain with no reservation ports, the dial request is sent again. Each request uses the
// group's current delta.
void CSkillGroupMonitor::SettleDisabledGroups() {
    ForEachGroup([&](CSkillGroup& g) {
        if (g.SkillGroupEnableStatus || !IsPacedMode(g.Mode)) return;
        const int32_t reserving =
            m_pCounts->CountByOwnerAndGroup(PortOwner::RESERVE_PREDICTIVE, &g);
        const int32_t dialing = m_pCounts->CountByOwnerAndGroup(PortOwner::DIALER_PREDICTIVE, &g);
        if (reserving > 0 && dialing == 0 && g.PreReservedRecordCount == 0)
            NotifyPredictiveAgentReservation(g);
        if (dialing > 0 && reserving == 0) NotifyCustomerDialer(g);
    });
}

// --- requests to the CTI server and the campaign manager -------------------------------

void CSkillGroupMonitor::CTISkillGroupQuery(bool allOutbound) {
    // The adapter pointer is read once for the whole walk; with none, every query counts as failed
    // and is only traced.
    CCTIAdapter* cti = g_pCTIAdapter.load();
    auto ask = [&](CSkillGroup& g) {
        const bool ok =
            cti != nullptr && cti->QuerySkillGroupStatistics(static_cast<uint32_t>(g.PeripheralID),
                                                             static_cast<uint32_t>(g.SkillGroupID));
        if (!ok)
            TraceIfEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC2, 0,
                           "(SGMON)\tCTISkillGroupQuery(): QUERY_SKILL_GROUP_STATISTICS_REQ "
                           "failed: SG: [%d], periph: [%d].",
                           g.PeripheralNumber, g.PeripheralID);
    };
    // A random part in the key changes the order from query to query; of
    // two keys that collide only the later is asked that time.
    std::map<int64_t, CSkillGroup*> order;
    ForEachGroup([&](CSkillGroup& g) {
        // allOutbound asks every outbound group that has a mode, and otherwise only disabled
        // groups are asked; callback-mode and deleted groups are never asked.
        if (g.Mode == SG_MODE_CALLBACK || g.Deleted) return;
        if (allOutbound ? (g.Mode == SG_MODE_NONE || g.Type == SG_TYPE_INBOUND)
                        : g.SkillGroupEnableStatus)
            return;
        // A group with a due callback is enabled and queried at once, ahead of the shuffled
        // groups.
        if (g.HasDueCallback()) {
            TraceIfEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC8, 0,
                           "(SGMON)\tCTISkillGroupQuery(): Request skill stats(Callback), SG: "
                           "[%d], periph: [%d].",
                           g.PeripheralNumber, g.PeripheralID);
            g.Enable();
            ask(g);
            return;
        }
        // The key is the ID plus 0 to 999, so groups less than 1000 apart may swap order. IDs 10
        // and 20 drawing 500 and 490 both give 510, and only group 20, visited later, is queried
        // that time.
        order[int64_t{g.SkillGroupID} + static_cast<int64_t>(m_Random() % 1000)] = &g;
    });
    std::string text;
    for (auto& [key, g] : order) {
        TraceIfEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC7, 0,
                       "(SGMON)\tCTISkillGroupQuery(): Request skill stats, SG: [%d], periph: "
                       "[%d].",
                       g->PeripheralNumber, g->PeripheralID);
        char item[16];
        std::snprintf(item, sizeof item, "[%d] ", g->PeripheralNumber);
        text += item;
        ask(*g);
    }
    if (!text.empty())
        TraceIfEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC8, 0,
                       "(SGMON)\tCTISkillGroupQuery(): CTI skill group query order is: [%s].",
                       text.c_str());
}

// Returns 1 without sending when the group already has idle records, enabling it, or when the
// dialer is in a maintenance flush. Otherwise it returns the send result, and on 0 it appends the
// peripheral number to list for the caller's trace.
int32_t CSkillGroupMonitor::SendIsCustRecReadyRequestToServer(CSkillGroup& g, std::string& list) {
    if (g.GetIdleRecords() > 0) {
        g.Enable();
        return 1;
    }
    CSkillGroupServices& services = SkillGroupServices();
    if (InMaintenanceFlush(services.DialerState())) return 1;
    // The request is a fixed 16-byte buffer holding the message ID, client type and skill group ID
    // at fixed offsets; the remaining bytes stay zero.
    uint8_t msg[16] = {};
    recbytes::PutI32(msg, 0, kMsgRecordsReadyQuery);
    recbytes::PutI32(msg, 8, res::kClientType);
    recbytes::PutI32(msg, 12, g.SkillGroupID);
    const int32_t rc = services.SendToCampaignManager(msg, sizeof msg);
    if (rc == 0) {
        char item[16];
        std::snprintf(item, sizeof item, "[%d] ", g.PeripheralNumber);
        list += item;
    } else {
        TraceIfEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC2, 0,
                       "(SGMON)\tSendIsCustRecReadyRequestToServer(): Query available customer "
                       "records from CM for skill: [%d] failed.",
                       g.PeripheralNumber);
    }
    return rc;
}

void CSkillGroupMonitor::HUX_Callback(const HuxEventRecord& packet) {
    if (packet.MessageType() != kMsgRecordsReadyReply) return;
    // The two fields read below end at byte 20 (offsets 12 and 16, four bytes each), so a shorter
    // reply is dropped.
    if (packet.m_usLength < 20) {
        OVLTraceMessage("(SGMON)\tHUX_Callback(): Short customer records query reply: [%u] bytes.",
                        static_cast<unsigned>(packet.m_usLength));
        return;
    }
    const int32_t available = recbytes::GetI32(packet.m_payload, 12);
    const int32_t id = recbytes::GetI32(packet.m_payload, 16);
    CSkillGroup* g = m_pSkillGroupMgr->Get(id);
    if (g == nullptr) {
        OVLTraceMessage(
            "(SGMON)\tHUX_Callback(): Invalid skill group: [%d] received from Campaign Manager "
            "(MSG_CM_D_CUSTOMER_RECORDS_READY).",
            id);
        return;
    }
    TraceIfEnabled(TRACE_CLASS_SGMONITOR, available == 1 ? TRACE_LEVEL_PROC6 : TRACE_LEVEL_PROC7, 0,
                   "(SGMON)\tHUX_Callback(): Received customer records query reply, SG: [%d], "
                   "available: [%s].",
                   g->PeripheralNumber, available == 1 ? "Yes" : "No");
    // A reply can only enable a group; a negative answer leaves its state as it is.
    if (available == 1 || g->GetIdleRecords() > 0) g->Enable();
}

// --- the tick --------------------------------------------------------------------------

void CSkillGroupMonitor::WarmUpTick() {
    if (m_bWarmedUp) return;
    // Once the target count is reached, statistics replies may run PredictiveAlgorithm.
    if (++m_WarmUpTicks >= m_WarmUpTarget) m_bWarmedUp = true;
}

void CSkillGroupMonitor::RecordsReadyQuery() {
    ++m_RecordsReadyTicks;
    // While m_bFirstRecordsReadyQuery is set, the counter jumps to the interval on the
    // kFirstRecordsReadyTick-th tick, so the first query comes early. With counters starting at 0
    // and an interval of 30, queries fall at ticks 4, 34 and 64 rather than 30 and 60.
    if (m_bFirstRecordsReadyQuery && ++m_TicksSinceStart >= kFirstRecordsReadyTick) {
        m_bFirstRecordsReadyQuery = false;
        m_RecordsReadyTicks = m_CustRecReadyRequestToServer;
    }
    if (m_RecordsReadyTicks < m_CustRecReadyRequestToServer) return;
    std::string list;
    ForEachGroup([&](CSkillGroup& g) {
        if (g.Mode == SG_MODE_CALLBACK) return;
        // A disabled outbound group with agents free for the dialer asks the campaign manager
        // whether records are ready. A group with no agent logged in but idle records has them
        // released and is disabled.
        if (!g.SkillGroupEnableStatus && g.Type != SG_TYPE_INBOUND &&
            g.GetAgentsAvailableForDialer() > 0)
            SendIsCustRecReadyRequestToServer(g, list);
        if (g.AgentsLoggedIn == 0 && g.GetIdleRecords() > 0)
            SkillGroupServices().PostReleaseAndDisable(g);
    });
    if (!list.empty())
        TraceIfEnabled(TRACE_CLASS_SGMONITOR, TRACE_LEVEL_PROC6, 0,
                       "(SGMON)\tThreadWakeup(): Query available customer records from CM for "
                       "skills: [%s].",
                       list.c_str());
    m_RecordsReadyTicks = 0;
}

void CSkillGroupMonitor::DailyReset() {
    const int64_t now = NowSeconds();
    const std::tm local = LocalTime(now);
    // Resets at most once per calendar day, and only on a tick that falls in the configured hour
    // and minute; a day whose reset minute gets no tick is not reset.
    if (local.tm_mday == LocalTime(m_LastDailyReset).tm_mday) return;
    if (local.tm_hour != m_ResetHour || local.tm_min != m_ResetMinute) return;
    OVLTraceMessage(
        "(SGMON)\tThreadWakeup(): CSkillGroupMonitor: Reset time reached, resetting real time "
        "data.");
    ForEachGroup([](CSkillGroup& g) { g.ClearToday(); });
    m_LastDailyReset = now;
}

void CSkillGroupMonitor::ThreadWakeup() {
    CSkillGroupServices& services = SkillGroupServices();
    // Outside a maintenance flush the tick does nothing until the distributor is ready.
    if (!InMaintenanceFlush(services.DialerState()) && !services.DistributorReady()) return;

    SettleDisabledGroups();

    // Checked before the increment, so after each all-outbound query the next one comes
    // m_SkillGroupQueryDelay ticks later.
    if (m_QueryAllTicks >= m_SkillGroupQueryDelay) {
        CTISkillGroupQuery(true);
        m_QueryAllTicks = 0;
    }
    ++m_QueryAllTicks;
    // Disabled groups are queried every kDisabledQueryTicks ticks, and expired pre-reservations
    // are released every kPreReservationTicks ticks.
    if (++m_QueryDisabledTicks >= kDisabledQueryTicks) {
        CTISkillGroupQuery(false);
        m_QueryDisabledTicks = 0;
    }

    // Read once per tick and shared by the release timeout and the settings log.
    const CSkillGroupServices::PacingTunables tunables = services.GetPacingTunables();
    if (++m_PreReservationTicks >= kPreReservationTicks) {
        m_pSkillGroupMgr->ReleaseExpiredPreReservations(tunables.preReserveTimeoutSeconds);
        m_PreReservationTicks = 0;
    }

    RecordsReadyQuery();

    if (++m_SkillStatsTicks >= kSkillStatsTicks) {
        m_pSkillGroupMgr->LogSkillStats(m_pCounts->ConfiguredPorts());
        m_SkillStatsTicks = 0;
    }
    if (++m_SettingsLogTicks >= kSettingsLogTicks) {
        OVLTraceMessage(
            "(SGMON)\tThreadWakeup(): dwCancelDialingCalls: [%d], dwThrottlingUpValue: [%d], "
            "dwThrottlingDownValue: [%d], MaxPortCapacityReachedCount: [%d].",
            tunables.cancelDialingCalls, tunables.throttlingUpValue, tunables.throttlingDownValue,
            tunables.maxPortCapacityReachedCount);
        m_SettingsLogTicks = 0;
    }
    // Each group's insufficient-records total is logged and then cleared, so each line covers one
    // period.
    if (++m_InsufficientRecordsTicks >= kInsufficientRecordsTicks) {
        ForEachGroup([](CSkillGroup& g) {
            if (g.m_InsufficientRecords <= 0) return;
            OVLTraceMessage(
                "(SGMON)\tThreadWakeup(): Skill group: [%d] in campaign: [%s] has insufficient "
                "records: [%d] in the last minute on the dialer.",
                g.SkillGroupID, g.CampaignName, g.m_InsufficientRecords);
            g.m_InsufficientRecords = 0;
        });
        m_InsufficientRecordsTicks = 0;
    }

    // Warm-up is counted at the end of the tick, after the tick's other work.
    WarmUpTick();
    DailyReset();
}
