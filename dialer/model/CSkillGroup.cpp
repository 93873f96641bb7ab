/*
 * Keeps a skill group's cache of customer records and works out its pacing figures each step.
 * Regular callbacks (callback but not personal) sit in m_CallbackMap, keyed by campaign, query
 * rule and dialing list. Every other record sits in the list m_Records, indexed by m_RecordKeys.
 * The group owns every record it files: duplicates are deleted on arrival, and DeleteAllRecords
 * frees the rest. Each pacing step refreshes the sample, which consumes the counters since the
 * last sample and may change PortsPerAgent. The delta figures are then computed from the refreshed
 * ratio. The dumps read the same fields, and the summary dump also refreshes the sample.
 */
#include "dialer/model/CSkillGroup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "dialer/model/CSkillGroupServices.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "platform/Clock.h"

namespace {

// Age after which CountRecentIVRTransfers drops a transfer stamp, in GetTickCount milliseconds.
constexpr uint32_t kIVRTransferWindowMs = 2000;
// Compared with SkillGroupServices().DialerState() in Disable.
constexpr int32_t kMaintenanceFlushState = 5;

// Whole percent of a rate for the dumps; a rate that is not a number (no
// calls yet) shows as 0.
int32_t Percent(double rate) {
    // Adding 0.005 before scaling rounds to the nearest percent: 0.126 becomes 13.1 and shows 13,
    // while 0.124 becomes 12.9 and shows 12. Negative values and NaN fail the test below and show
    // 0. The cap keeps the conversion to int in range.
    const double p = (rate + 0.005) * 100;
    if (!(p > 0)) return 0;
    return p > 100000 ? 100000 : static_cast<int32_t>(p);
}

// Any nonzero value prints Y.
const char* YesNo(int32_t v) {
    return v != 0 ? "Y" : "N";
}

}  // namespace

// Narrows a double to float without an out-of-range conversion, which is undefined behaviour:
// values beyond float's range become signed infinity and NaN stays NaN. It is used wherever
// PortsPerAgent is compared or clamped at float precision.
float SinglePrecision(double x) {
    if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
    if (x > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (x < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(x);
}

// Truncates toward zero (2.7 gives 2, -2.7 gives -2), clamps to the int32 limits and maps NaN to
// 0. A plain cast of an out-of-range double would be undefined.
int32_t SaturatingInt(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(x);
}

// One-letter mode code for the dumps; an unknown mode prints N.
const char* ModeName(int32_t mode) {
    switch (mode) {
        case SG_MODE_PREVIEW:
            return "P";
        case SG_MODE_PREDICTIVE:
            return "R";
        case SG_MODE_PROGRESSIVE:
            return "G";
        case SG_MODE_CALLBACK:
            return "A";
        case SG_MODE_PREVIEW_DIRECT:
            return "D";
        default:
            return "N";
    }
}

// One-letter group type for the dumps; an unknown type prints N.
const char* TypeName(int32_t type) {
    switch (type) {
        case SG_TYPE_INBOUND:
            return "I";
        case SG_TYPE_OUTBOUND:
            return "O";
        case SG_TYPE_BLENDED:
            return "B";
        default:
            return "N";
    }
}

// Multiply-and-xor over the three numbers and the callback flag in turn, then a final shift folds
// the high bits into the low ones that the buckets use.
size_t CSkillGroup::RecordKeyHash::operator()(const RecordKey& k) const {
    uint64_t h = static_cast<uint32_t>(k.a);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(k.b);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(k.c);
    h = h * 0x9E3779B97F4A7C15ull ^ (k.callback ? 1u : 0u);
    return static_cast<size_t>(h ^ (h >> 29));
}

// Personal callbacks are keyed by callback list and dialing list with the flag set. Others are
// keyed by campaign, rule and list with it clear, so equal numbers of the two kinds never collide.
CSkillGroup::RecordKey CSkillGroup::KeyOf(const CCustomer* r) {
    if (r->IsPersonalCallback()) return {true, r->GetCallbackListID(), r->GetDialingListID(), 0};
    return {false, r->GetCampaignID(), r->GetQueryRuleID(), r->GetDialingListID()};
}

CallbackKey CSkillGroup::CallbackKeyOf(const CCustomer* r) {
    return {r->GetCampaignID(), r->GetQueryRuleID(), r->GetDialingListID()};
}

CSkillGroup::CSkillGroup() {
    Initialize();
}

CSkillGroup::CSkillGroup(int32_t skillGroupId) {
    Initialize();
    SkillGroupID = skillGroupId;
}

// If Create fails the group runs without an algorithm; every setter and RunAlgorithm check
// m_pAlgorithm for null.
void CSkillGroup::Initialize() {
    // The fields carry their defaults from their declarations; what is left
    // is the algorithm.
    m_pAlgorithm = CKwoAlgorithm::Create();
    if (m_pAlgorithm == nullptr) {
        OVLTraceMessage("(SG)\tInitialize(): Could not initialize predictive algorithm.");
        return;
    }
    m_pAlgorithm->Init();
}

// The group owns its records, so destruction frees them.
CSkillGroup::~CSkillGroup() {
    DeleteAllRecords();
}

// Each record is unlinked before it is deleted, so the list never holds a freed node. The agent
// sets are cleared along with the records.
void CSkillGroup::DeleteAllRecords() {
    while (CCustomer* r = m_Records.GetFirst()) {
        m_Records.Unlink(r);
        delete r;
    }
    m_RecordKeys.clear();
    for (auto& entry : m_CallbackMap) delete entry.second;
    m_CallbackMap.clear();
    m_ActiveCallbackAgents.clear();
    m_NotReadyAgents.clear();
}

// --- the record cache ------------------------------------------------------------

bool CSkillGroup::Add(CCustomer* record, bool countAsIdle) {
    // Add takes ownership in every case and always returns true. A second record under a filed key
    // is deleted, so the caller must not touch the pointer afterwards. Re-adding the same object
    // changes nothing and is not counted idle again.
    if (!record->IsPersonalCallback() && record->IsCallback())
        return AddCallback(record, countAsIdle);
    const RecordKey key = KeyOf(record);
    auto found = m_RecordKeys.find(key);
    if (found != m_RecordKeys.end()) {
        if (found->second == record) return true;  // already filed
        OVLTraceMessage(
            "(SG)\tAdd(): Duplicate customer record received - (IGNORE), phone: [%s], Campaign ID: "
            "[%d], Query Rule ID: [%d], DialingList ID: [%ld], ImportRuleDate: [%s]",
            std::string(record->GetRecordPhone()).c_str(), record->GetCampaignID(),
            record->GetQueryRuleID(), static_cast<long>(record->GetDialingListID()),
            record->GetImportDateText().c_str());
        delete record;
        return true;
    }
    // Only a newly filed record raises the idle count.
    if (countAsIdle) ++m_IdleRecords;
    m_Records.Append(record);
    m_RecordKeys.emplace(key, record);
    return true;
}

// Same ownership rules as Add, with the key taken from campaign, query rule and dialing list.
bool CSkillGroup::AddCallback(CCustomer* record, bool countAsIdle) {
    const CallbackKey key = CallbackKeyOf(record);
    auto found = m_CallbackMap.find(key);
    if (found != m_CallbackMap.end()) {
        if (found->second == record) return true;
        OVLTraceMessage(
            "(SG)\tAddCallback(): Duplicate customer callback record received, phone: [%s].",
            std::string(record->GetRecordPhone()).c_str());
        delete record;
        return true;
    }
    if (countAsIdle) ++m_IdleRecords;
    m_CallbackMap.emplace(key, record);
    return true;
}

// Iteration covers the list first and then the callback map in key order.
CCustomer* CSkillGroup::FirstRecord() const {
    if (CCustomer* r = m_Records.GetFirst()) return r;
    return m_CallbackMap.empty() ? nullptr : m_CallbackMap.begin()->second;
}

// A map record is located again by its key. If that key now holds a different object, iteration
// ends with null. At the end of the list, iteration moves on to the first map entry.
CCustomer* CSkillGroup::NextRecord(CCustomer* record) const {
    if (record == nullptr) return nullptr;
    // A regular callback record lives in the map, every other one in the list.
    if (!record->IsPersonalCallback() && record->IsCallback()) {
        auto it = m_CallbackMap.find(CallbackKeyOf(record));
        if (it == m_CallbackMap.end() || it->second != record) return nullptr;
        ++it;
        return it == m_CallbackMap.end() ? nullptr : it->second;
    }
    if (CCustomer* r = m_Records.GetNext(record)) return r;
    return m_CallbackMap.empty() ? nullptr : m_CallbackMap.begin()->second;
}

// Due callbacks come first, except for the callback group on peripheral 0. Among those with the
// wanted result and a time already past, a pre-reserved one wins at once; otherwise the earliest
// callback time wins, and ties keep the earlier key. Failing that, the list yields the first
// pre-reserved regular record or dialable personal callback. Otherwise it yields the first regular
// match. For a list of [A regular, B personal and due, C pre-reserved], B is taken. The choice is
// stamped with newResult and keeps its port index.
CCustomer* CSkillGroup::GetNextRecord(int32_t wanted, int32_t newResult) {
    CCustomer* chosen = nullptr;
    const int64_t now = CustomerNow();
    if (!(SkillGroupID == kCallbackSkillGroupID && PeripheralNumber == 0)) {
        for (const auto& [key, r] : m_CallbackMap) {
            // The strict comparison skips a callback due exactly now.
            if (r->GetCallResult() != wanted || !(r->GetCallbackTime() < now)) continue;
            if (r->IsPreReserved()) {
                chosen = r;
                break;
            }
            if (chosen == nullptr || r->GetCallbackTime() < chosen->GetCallbackTime()) chosen = r;
        }
    }
    if (chosen == nullptr) {
        CCustomer* firstRegular = nullptr;
        for (CCustomer* r = m_Records.GetFirst(); r != nullptr; r = m_Records.GetNext(r)) {
            if (r->GetCallResult() != wanted) continue;
            if (!r->IsPersonalCallback()) {
                if (r->IsPreReserved()) {
                    chosen = r;
                    break;
                }
                if (firstRegular == nullptr) firstRegular = r;
            } else if (IsPCBRecordCanBeDialed(r)) {
                chosen = r;
                break;
            }
        }
        if (chosen == nullptr) chosen = firstRegular;
    }
    if (chosen == nullptr) return nullptr;
    chosen->SetCallResults(newResult, chosen->GetPortIndex());
    return chosen;
}

// A detail of 0 matches any SIP response code. For IDLE, map records count only once due, while
// list records count whatever their time.
int32_t CSkillGroup::CountRecords(int32_t result, int32_t detail) const {
    const auto matches = [&](const CCustomer* r) {
        return r->GetCallResult() == result && (detail == 0 || r->GetSIPResponseCode() == detail);
    };
    int32_t n = 0;
    for (CCustomer* r = m_Records.GetFirst(); r != nullptr; r = m_Records.GetNext(r))
        if (matches(r)) ++n;
    const int64_t now = CustomerNow();
    for (const auto& [key, r] : m_CallbackMap) {
        if (!matches(r)) continue;
        if (result == CallResult::IDLE && !(r->GetCallbackTime() < now)) continue;
        ++n;
    }
    return n;
}

// Both stores together.
int32_t CSkillGroup::GetCustomerCount() const {
    return m_Records.GetCount() + static_cast<int32_t>(m_CallbackMap.size());
}

// True when some callback is idle and its time has passed.
bool CSkillGroup::HasDueCallback() const {
    const int64_t now = CustomerNow();
    for (const auto& [key, r] : m_CallbackMap)
        if (r->GetCallResult() == CallResult::IDLE && r->GetCallbackTime() < now) return true;
    return false;
}

// Only unfiles the record; it is not deleted, so ownership returns to the caller. Any non-personal
// record also clears its callback key, whichever object the map held under it.
void CSkillGroup::Remove(CCustomer* record) {
    auto found = m_RecordKeys.find(KeyOf(record));
    if (found != m_RecordKeys.end()) {
        m_Records.Unlink(found->second);
        m_RecordKeys.erase(found);
    }
    if (!record->IsPersonalCallback()) m_CallbackMap.erase(CallbackKeyOf(record));
}

// Sets the result on the callback filed under the same campaign, rule and list. It also sets it on
// every list record with those three values, personal callbacks included.
void CSkillGroup::SetResultByKey(CCustomer* record, int32_t result) {
    const int32_t campaign = record->GetCampaignID();
    const int32_t rule = record->GetQueryRuleID();
    const int32_t id = record->GetDialingListID();
    auto cb = m_CallbackMap.find(CallbackKey{campaign, rule, id});
    if (cb != m_CallbackMap.end()) cb->second->SetCallResults(result, cb->second->GetPortIndex());
    for (CCustomer* r = m_Records.GetFirst(); r != nullptr; r = m_Records.GetNext(r)) {
        if (r->GetCampaignID() == campaign && r->GetQueryRuleID() == rule &&
            r->GetDialingListID() == id)
            r->SetCallResults(result, r->GetPortIndex());
    }
}

// A record whose next attempt is not yet past is never handed out. A record that is due but
// outside its call window is handed out. Otherwise, unless the callback mode is 1, a not-ready
// agent holds it back and tags it with kPcbAgentNotReady, which CountRecords can select through
// its detail argument. An agent busy on another personal callback also holds it back.
bool CSkillGroup::IsPCBRecordCanBeDialed(CCustomer* record) {
    if (!(record->GetNextAttemptTime() < CustomerNow())) return false;
    // Outside its window it is handed out so that the caller closes it.
    if (record->IsValidCallTime(0, 0) == 0) return true;
    const std::string agent(record->GetAgentID());
    if (record->GetPersonalCallbackMode() != 1 && IsNotReadyAgent(agent)) {
        record->SetSIPResponseCode(kPcbAgentNotReady);
        return false;
    }
    record->SetSIPResponseCode(0);
    if (IsActiveCallbackAgent(agent)) {
        TraceIfEnabled(
            TRACE_CLASS_SKILLGROUP, TRACE_LEVEL_PROC8, record->GetPortIndex(),
            "(SG)\tIsPCBRecordCanBeDialed(): Skipping PCB record; agent active on another "
            "PCB: customer: [%d] in: DL_%d_%d, account: [%s], agent: [%s].",
            record->GetDialingListID(), record->GetCampaignID(), record->GetQueryRuleID(),
            std::string(record->GetAccountNumber()).c_str(), agent.c_str());
        return false;
    }
    return true;
}

// The count is clamped at 0 rather than going negative, and the underflow is traced.
void CSkillGroup::DecrementIdleRecords() {
    if (--m_IdleRecords < 0) {
        m_IdleRecords = 0;
        TraceIfEnabled(
            TRACE_CLASS_SKILLGROUP, TRACE_LEVEL_PROC1, 0,
            "(SG)\tDecrementIdleRecords(): Idle records decremented below 0 for SG: [%d].",
            PeripheralNumber);
    }
}

// With 30 seconds and a clock of 1000, records pre-reserved before 970 are released. A record with
// a zero reservation time never expires. Personal callbacks are left alone, and a zero
// PreReservedRecordCount skips both walks.
void CSkillGroup::ReleaseExpiredPreReservations(int32_t seconds) {
    if (PreReservedRecordCount == 0) return;
    const int64_t limit = CustomerNow() - seconds;
    const auto expire = [&](CCustomer* r) {
        if (!r->IsPersonalCallback() && r->IsPreReserved() && r->GetPreReservedSince() != 0 &&
            r->GetPreReservedSince() < limit)
            r->SetRecordPreReserved(false, this);
    };
    for (const auto& [key, r] : m_CallbackMap) expire(r);
    for (CCustomer* r = m_Records.GetFirst(); r != nullptr; r = m_Records.GetNext(r)) expire(r);
}

// Pre-reserves each idle non-personal record in both stores that is not reserved yet.
void CSkillGroup::PreReserveAllIdleRecords() {
    const auto reserve = [&](CCustomer* r) {
        if (!r->IsPersonalCallback() && r->GetCallResult() == CallResult::IDLE &&
            !r->IsPreReserved())
            r->SetRecordPreReserved(true, this);
    };
    for (const auto& [key, r] : m_CallbackMap) reserve(r);
    for (CCustomer* r = m_Records.GetFirst(); r != nullptr; r = m_Records.GetNext(r)) reserve(r);
}

// --- state --------------------------------------------------------------------------

void CSkillGroup::Disable() {
    // Enable status and the reserve delta are cleared in every case. The port figures stay while
    // the dialer is in the maintenance state and agents are still being reserved.
    SkillGroupEnableStatus = false;
    AgentsToReserveDelta = 0;
    // While maintenance flushes, the ports of agents still being reserved stay.
    if (SkillGroupServices().DialerState() == kMaintenanceFlushState && AgentsReserving != 0)
        return;
    PortsAllocated = 0;
    PortsUsedToDialDelta = 0;
}

// Only inbound groups are marked; any other type is left untouched and returns false.
bool CSkillGroup::MarkDeleted() {
    if (Type != SG_TYPE_INBOUND) return false;
    Disable();
    std::snprintf(CampaignName, sizeof CampaignName, "%s", "*deleted*");
    Deleted = true;
    return true;
}

// Sets both the working and the configured ratio and passes the value on to the algorithm.
void CSkillGroup::SetPortsPerAgent(double x) {
    // A ratio that is not a number from the wire counts as not above 0.
    if (!(x > 0)) x = 1;
    PortsPerAgent = x;
    ConfiguredPortsPerAgent = x;
    if (m_pAlgorithm) m_pAlgorithm->SetPPA(x);
}

void CSkillGroup::SetAbandonRate(double percent) {
    AbandonRate = percent;
    // The algorithm takes a fraction: a rate of 3 percent becomes 0.03.
    if (m_pAlgorithm) m_pAlgorithm->SetTarget(percent / 100, SkillGroupID);
}

void CSkillGroup::SetPace(int32_t pace) {
    PredictiveCorrectionPace = pace;
    if (m_pAlgorithm) m_pAlgorithm->SetPace(pace);
}

void CSkillGroup::SetGain(double gain) {
    PredictiveGain = gain;
    if (m_pAlgorithm) m_pAlgorithm->SetGain(gain);
}

// Splits the available agents over the active dialers, with a zero dialer count stored back as 1.
// For example, 5 available over 2 dialers gives 2, and 1 available over 3 dialers still gives 1.
// Without IVR transfer the share is further capped by AgentPercentage of the logged-in agents less
// those talking and reserving. With 80 percent of 10, 3 talking and 1 reserving, the limit is 4,
// so min(2, 4) gives 2. A limit of 0 or less gives 0.
int32_t CSkillGroup::GetAgentsAvailableForDialer() {
    if (AgentsLoggedIn == 0 || AgentsAvailable == 0) return 0;
    CSkillGroupServices& services = SkillGroupServices();
    int32_t dialers = services.ActiveDialers();
    if (dialers == 0) {
        dialers = 1;
        services.SetActiveDialers(1);
    }
    int32_t share = 0;
    if (AgentsAvailable >= dialers)
        share = AgentsAvailable / dialers;
    else if (AgentsAvailable > 0)
        share = 1;
    if (TransferToIVREnabled == 1) return share;
    const int32_t limit = AgentPercentage * AgentsLoggedIn / 100 - AgentsTalking - AgentsReserving;
    return limit > 0 ? std::min(share, limit) : 0;
}

int32_t CSkillGroup::GetHitPercentage() const {
    // A rate from no attempts is no number; it counts as no hits rather
    // than reaching an integer conversion.
    double p = m_HitRate * 100;
    if (!(p > 0)) p = 0;
    if (p > 1000) p = 1000;
    const int32_t pct = static_cast<int32_t>(p);
    return pct < 40 ? 50 : std::min(pct + 10, 100);
}

// Without IVR transfer the stored shortage flag decides. Otherwise, with ratio 2, 3 agents, 4
// dialing and a hit figure of 50, the capacity is 6 - 4*50/100 + 1 = 5, an integer division. The
// group counts as full when that capacity reaches PortsAllocated.
bool CSkillGroup::IsPortCapacityReached() {
    if (TransferToIVREnabled != 1) return m_bPortShortage;
    const float v =
        SinglePrecision(PortsPerAgent) * static_cast<float>(GetAgentsAvailableForDialer()) -
        static_cast<float>(PortsDialing * GetHitPercentage() / 100) + 1.0f;
    return SaturatingInt(v) >= PortsAllocated;
}

// Only predictive and progressive groups give up ports. With 3 agents, no overflow and ratio 2,
// the kept ports d = round(2*2) = 4 and the step e = 2. For 4 ports the result is 0, for 6 it is
// 2, and for 8 it is still 2. With a single agent and more than one step over, it returns -1.
int32_t CSkillGroup::ExcessPorts(int32_t agents, int32_t ports) const {
    if (Mode != SG_MODE_PREDICTIVE && Mode != SG_MODE_PROGRESSIVE) return 0;
    const int32_t d =
        SaturatingInt(std::floor((agents - OverflowAgents - 1.0) * PortsPerAgent + 0.5));
    if (ports <= d) return 0;
    const int32_t e = SaturatingInt(std::floor(PortsPerAgent + 0.5));
    if (ports - e <= d) return ports - d;
    return agents == 1 ? -1 : e;
}

// The count is traced before the set is emptied.
void CSkillGroup::RemoveAllNRAgent() {
    OVLTraceMessage(
        "(SG)\tRemoveAllNRAgent(): SkillGroupID: [%d]: Total of: [%d] agent(s) will be removed "
        "from "
        "NRAgent set.",
        SkillGroupID, static_cast<int>(m_NotReadyAgents.size()));
    m_NotReadyAgents.clear();
}

// Stamped in GetTickCount milliseconds, for CountRecentIVRTransfers.
void CSkillGroup::AddIVRTransferStamp() {
    m_IVRTransferStamps.push_back(GetTickCount());
}

// Drops the stamps 2000 ms old or older and counts the rest. The unsigned difference survives tick
// wraparound. A stamp ahead of the clock is reset to now, so it is kept and ages from now. At
// 10000, a stamp of 7000 is dropped and one of 8500 counts.
int32_t CSkillGroup::CountRecentIVRTransfers() {
    const uint32_t now = GetTickCount();
    int32_t n = 0;
    std::erase_if(m_IVRTransferStamps, [&](uint32_t& stamp) {
        if (static_cast<int32_t>(now - stamp) < 0) stamp = now;  // from the future
        if (now - stamp >= kIVRTransferWindowMs) return true;
        ++n;
        return false;
    });
    return n;
}

// An average of 60 and a call of 120 seconds give (1200 + 120) / 21 = 62 in integer arithmetic.
// The result never falls below 10.
void CSkillGroup::UpdateTalkTimeAverage(uint32_t talkSeconds) {
    // A running average over about 21 calls, so it can fall as well as rise.
    const uint32_t avg = (static_cast<uint32_t>(TalkTimeAverage) * 20 + talkSeconds) / 21;
    TalkTimeAverage = static_cast<int32_t>(std::max<uint32_t>(10, avg));
}

// --- the figures of a pacing step -----------------------------------------------------

void CSkillGroup::PortsPerAgentInPredictive() {
    // Rounds allocated ports over ratio + 1: 9 ports at ratio 2 need 3 agents. At least 1 agent is
    // needed when more than one port is allocated. The reservation is capped by the dialer's agent
    // share. Agents reserved are taken off AgentsReadyIn8Secs, which is divided by 3 after
    // m_DecayTicks steps with no reservation.
    AgentsNeeded = SaturatingInt(std::floor(PortsAllocated / (PortsPerAgent + 1) + 0.5));
    if (AgentsNeeded == 0 && PortsAllocated > 1) AgentsNeeded = 1;
    const int32_t reserve =
        std::min(std::max(0, AgentsNeeded - AgentsReserving), GetAgentsAvailableForDialer());
    AgentsToReserveDelta = reserve;
    if (reserve > 0) {
        AgentsReadyIn8Secs = std::max(0, AgentsReadyIn8Secs - reserve);
        m_TicksWithoutReservation = 0;
    } else if (++m_TicksWithoutReservation >= m_DecayTicks) {
        AgentsReadyIn8Secs /= 3;
        m_TicksWithoutReservation = 0;
    }

    // Must run before the dial figure, since it can change PortsPerAgent.
    RefreshPredictive();

    // Reserved agents, less the overflow agents, times the ratio gives the ports wanted. Enhanced
    // mode adds the AMD call count, and the ports already dialing are taken off.
    const int32_t dial =
        SaturatingInt(std::floor((AgentsReserved - OverflowAgents) * PortsPerAgent + 0.5));
    if (EnhancedPredictiveDialing != 0) {
        OVLTraceMessage(
            "(SG)\tPortsPerAgentInPredictive(): AMDCallCount is %d and EnhancedPredictiveDialing "
            "is "
            "%d",
            AMDCallCount, EnhancedPredictiveDialing);
        PortsUsedToDialDelta = dial + AMDCallCount - PortsDialing;
    } else {
        PortsUsedToDialDelta = dial - PortsDialing;
    }
    if (PortsUsedToDialDelta < 0) PortsUsedToDialDelta = 0;

    // Any excess over the allocation comes first out of the dial delta, then out of the reserve
    // delta. With 10 allocated, 4 dialing, reserve delta 2, dial delta 5 and 1 reserving, the
    // excess of 2 leaves a dial delta of 3.
    const int32_t excess = PortsDialing + AgentsToReserveDelta + PortsUsedToDialDelta +
                           AgentsReserving - PortsAllocated;
    if (excess > 0) {
        PortsUsedToDialDelta -= excess;
        if (PortsUsedToDialDelta < 0) {
            AgentsToReserveDelta += PortsUsedToDialDelta;
            PortsUsedToDialDelta = 0;
        }
        if (AgentsToReserveDelta < 0) AgentsToReserveDelta = 0;
    }
}

// In IVR mode no agents are reserved, and AgentsReserving mirrors the ports dialing. The dial
// delta is round(ratio × agent share) less those dialing, clamped to between 0 and the allocation.
void CSkillGroup::PortsPerAgentInIVR() {
    AgentsNeeded = 0;
    AgentsToReserveDelta = 0;
    AgentsReadyIn8Secs = 0;
    RefreshPredictive();
    const int32_t d =
        SaturatingInt(std::floor(PortsPerAgent * GetAgentsAvailableForDialer() + 0.5));
    AgentsReserving = PortsDialing;
    PortsUsedToDialDelta = std::max(0, std::min(d - PortsDialing, PortsAllocated));
    TraceIfEnabled(
        TRACE_CLASS_SKILLGROUP, TRACE_LEVEL_PROC5, 0,
        "(SG)\tPortsPerAgentInIVR(): IVR Calc: ppa: [%2.2f], reserved: [%d], talk: [%d], "
        "dialing: [%d], dial delta: [%d], max ports: [%d].",
        PortsPerAgent, PortsDialing, AgentsTalking, PortsDialing, PortsUsedToDialDelta,
        PortsAllocated);
}

// Preview mode spreads the ports over ratio + 1 agents; other modes need one agent per allocated
// port. The delta is capped by the dialer's agent share and is never negative.
void CSkillGroup::AgentsToReserveInPreview() {
    AgentsNeeded = Mode == SG_MODE_PREVIEW
                       ? SaturatingInt(std::floor(PortsAllocated / (PortsPerAgent + 1) + 0.5))
                       : PortsAllocated;
    AgentsToReserveDelta =
        std::min(std::max(0, AgentsNeeded - AgentsReserving), GetAgentsAvailableForDialer());
}

// With 2 agents at ratio 1.5, 1 busy and no overflow: round(3) - 1 = 2. With 6 ports allocated the
// room is 6 - 1 - 0 - 2 = 3, so 2 are dialed. A negative room gives 0.
int32_t CSkillGroup::ComputeDialCount(int32_t agents, int32_t busy) const {
    int32_t dial = std::max(
        0, SaturatingInt(std::floor((agents - OverflowAgents) * PortsPerAgent + 0.5)) - busy);
    const int32_t room = PortsAllocated - busy - AgentsToReserveDelta - agents;
    if (dial > room) dial = std::max(0, room);
    return dial;
}

// A 20-byte message: the value 160 at offset 0, the client type at 8, the cache size at 12 and the
// group at 16; bytes 4 to 7 stay zero. Only a return of 0 marks a request as outstanding and
// stamps its time.
int32_t CSkillGroup::SendRecordRequest() {
    uint8_t msg[20] = {};
    recbytes::PutI32(msg, 0, 160);
    recbytes::PutI32(msg, 8, res::kClientType);
    recbytes::PutI32(msg, 12, RecordsToCache);
    recbytes::PutI32(msg, 16, SkillGroupID);
    const int32_t rc = SkillGroupServices().SendToCampaignManager(msg, sizeof msg);
    if (rc == 0) {
        m_RecordsRequested = 1;
        m_LastRequestTime = CustomerNow();
    }
    return rc;
}

// --- predictive pacing and the rates ------------------------------------------------

PredictiveSample CSkillGroup::BuildSample() {
    // Each call consumes the counter changes since the last one, so a second call straight after
    // gives zero deltas. When the setting is above 0, cancels count as abandons in the sample. The
    // cumulative counts keep abandons and cancels apart. The correction zone starts once today's
    // voice count exceeds six times the pace.
    const bool withCancels = SkillGroupServices().EnableCanceledInAbandonedRate() > 0;
    PredictiveSample s;
    s.attempts = m_CallsAttempted - m_LastSeen.attempts;
    s.voice = m_VoiceInterval - m_LastSeen.voice;
    const int32_t abandonDelta = m_CallsAbandoned - m_LastSeen.abandons;
    const int32_t cancelDelta = m_CallsCancelled - m_LastSeen.cancels;
    const int32_t errorDelta = m_ErrorInterval - m_LastSeen.errors;
    s.abandons = abandonDelta + (withCancels ? cancelDelta : 0);
    s.todayAbandons = Today.abandoned + (withCancels ? Today.cancelled : 0);
    s.todayVoice = Today.voice;
    s.portsPerAgent = PortsPerAgent;
    s.portLimited =
        IsPortCapacityReached() || SinglePrecision(PortsPerAgent) >= MaximumLinesPerAgent;
    s.correctionZone = Today.voice > PredictiveCorrectionPace * 6.0;
    s.enhanced = EnhancedPredictiveDialing != 0;

    m_Cumulative.voice += s.voice;
    m_Cumulative.cancels += cancelDelta;
    m_Cumulative.abandons += abandonDelta;
    m_Cumulative.attempts += s.attempts;
    m_Cumulative.errors += errorDelta;
    m_LastSeen = {m_CallsAttempted, m_CallsAbandoned, m_CallsCancelled, m_VoiceInterval,
                  m_ErrorInterval};
    m_LastSample = m_Sample;
    m_Sample = s;
    return s;
}

void CSkillGroup::ClearCumulativeCounts() {
    // Starts a new rate window.
    m_Cumulative = Cumulative{};
}

// With 100 attempts, 30 voice and 2 abandons: hit rate 0.32 and abandon rate 2/32 = 0.0625. A zero
// denominator gives 0.
void CSkillGroup::UpdateRates() {
    const Cumulative& c = m_Cumulative;
    PredictiveResult r;
    r.hitRate = c.attempts != 0 ? static_cast<double>(c.voice + c.abandons) / c.attempts : 0.0;
    r.abandonRate = (c.voice + c.abandons) != 0
                        ? static_cast<double>(c.abandons) / (c.voice + c.abandons)
                        : 0.0;
    StoreRates(r);
}

// Cancel and error rates come from the cumulative counts, so this must run before
// ClearCumulativeCounts.
void CSkillGroup::StoreRates(const PredictiveResult& result) {
    m_Result = result;
    m_HitRate = result.hitRate;
    m_AbandonRate = result.abandonRate;
    const Cumulative& c = m_Cumulative;
    m_CancelRate = c.attempts != 0 ? static_cast<double>(c.cancels) / c.attempts : 0.0;
    m_ErrorRate = c.attempts != 0 ? static_cast<double>(c.errors) / c.attempts : 0.0;
}

// When the algorithm is missing or its step fails, the rates and cumulative counts are left as
// they are and the sample's ratio is kept. The ratio is then clamped between 1.0 and
// MaximumLinesPerAgent at float precision. The trace labels a corrected step AR and any other HR.
void CSkillGroup::RunAlgorithm(const PredictiveSample& sample) {
    double newRatio = 0;
    double last = sample.portsPerAgent;
    PredictiveResult r;
    const bool ok = m_pAlgorithm != nullptr && m_pAlgorithm->Step(newRatio, sample, r);
    const char* type = "";
    if (ok) {
        type = r.correctionMade ? "AR" : "HR";
        last = newRatio;
        StoreRates(r);
        ClearCumulativeCounts();
    }
    double ppa = SinglePrecision(last);
    // Not above the floor, NaN included: a NaN ratio would stop the group's dialing.
    if (!(ppa > 1.0)) ppa = 1.0;
    if (ppa >= MaximumLinesPerAgent) ppa = MaximumLinesPerAgent;
    PortsPerAgent = ppa;
    if (ok && TraceEnabled(TRACE_CLASS_SKILLGROUP, TRACE_LEVEL_PROC1)) {
        char text[501];
        std::snprintf(
            text, sizeof text,
            "Predictive: SG: [%ld], Type: [%s], NewPPA: [%0.4f], portsPerAgent: [%0.4f],  "
            "AR: [%.4f], LastPPA: [%.4f], HR: [%.4f], DeltaAttempt: [%ld], DeltaVoice: "
            "[%ld], DeltaAbandon: [%ld]",
            static_cast<long>(SkillGroupID), type, newRatio, PortsPerAgent, r.abandonRate,
            sample.portsPerAgent, r.hitRate, static_cast<long>(r.attempts),
            static_cast<long>(r.voice), static_cast<long>(r.abandons));
        TraceIfEnabled(TRACE_CLASS_SKILLGROUP, TRACE_LEVEL_PROC1, 0, "(SG)\t%s.", text);
    }
}

// Predictive groups run the algorithm on every step. Other modes recompute the rates once
// cumulative voice passes the pace: with a pace of 50, after 51 voice calls.
void CSkillGroup::RefreshPredictive() {
    const PredictiveSample s = BuildSample();
    if (Mode == SG_MODE_PREDICTIVE) {
        RunAlgorithm(s);
    } else if (m_Cumulative.voice > PredictiveCorrectionPace) {
        UpdateRates();
        ClearCumulativeCounts();
    }
}

// Same window rule as RefreshPredictive, without the algorithm.
void CSkillGroup::RefreshSample() {
    BuildSample();
    if (m_Cumulative.voice > PredictiveCorrectionPace) {
        UpdateRates();
        ClearCumulativeCounts();
    }
}

// --- dumps ----------------------------------------------------------------------------

void CSkillGroup::DumpConfig(std::string& text) {
    char line[128];
    const auto put = [&](const char* label, const std::string& value) {
        std::snprintf(line, sizeof line, "%-25s: [%s]\n", label, value.c_str());
        text += line;
    };
    const auto num = [](double v) {
        char b[32];
        std::snprintf(b, sizeof b, "%.2f", v);
        return std::string(b);
    };
    const auto i = [](int64_t v) { return std::to_string(v); };
    put("SkillGroupID", i(SkillGroupID));
    put("VDN", i(VDN));
    put("PeripheralNumber", i(PeripheralNumber));
    put("SkillGroupEnableStatus", i(SkillGroupEnableStatus));
    put("CampaignName", CampaignName);
    put("ModeName", ModeName(Mode));
    put("TypeName", TypeName(Type));
    put("Customer Count", i(GetCustomerCount()));
    put("Customer Count (idle)", i(m_IdleRecords));
    put("RecordsToCache", i(RecordsToCache));
    put("DialedNumber", DialedNumber);
    put("*PortsPerAgent", num(PortsPerAgent));
    put("AgentPercentage", i(AgentPercentage));
    put("AgentsLoggedIn", i(AgentsLoggedIn));
    put("AgentsAvailable", i(GetAgentsAvailableForDialer()));
    put("AgentsTalking", i(AgentsTalking));
    put("*PortsAllocated", i(PortsAllocated));
    put("AgentsReadyIn8Secs", i(AgentsReadyIn8Secs));
    put("TalkTimeAverage", i(TalkTimeAverage));
    put("*AgentsToReserveDelta", i(AgentsToReserveDelta));
    put("*PortsUsedToDialDelta", i(PortsUsedToDialDelta));
    put("OverflowAgents", i(OverflowAgents));
    put("AutoAnswerReservation", i(AutoAnswerReservation));
    put("AbandonRate", num(AbandonRate));
    put("PredictiveCorrectionPace", i(PredictiveCorrectionPace));
    put("PredictiveGain", num(PredictiveGain));
    put("MaximumLinesPerAgent", num(MaximumLinesPerAgent));
    put("NoAnswerRingLimit", i(NoAnswerRingLimit));
    put("MinimumCallDuration", i(MinimumCallDuration));
    put("PreReservedRecordCount", i(PreReservedRecordCount));
    put("IVRPortCount", i(IVRPortCount));
    put("TransferToIVREnabled", YesNo(TransferToIVREnabled));
    put("IPAnswerDetectEnabled", YesNo(IPAnswerDetectEnabled));
    put("IPTerminatingToneEnabl", YesNo(IPTerminatingToneEnabl));
    put("IPAMDTreatmentMode", i(IPAMDTreatmentMode));
    put("IVRExt", IVRExt);
    put("IPCPAEnabled", YesNo(IPCPAEnabled));
    put("RecordWaveFileEnabled", YesNo(RecordWaveFileEnabled));
    put("MediaTerminationEnabled", YesNo(MediaTerminationEnabled));
    put("AbandonExt", AbandonExt);
    put("Prefix", Prefix);
    put("CPAAnalysisPeriod", i(CPAAnalysisPeriod));
    put("CPAMaxTermToneAnalysis", i(CPAMaxTermToneAnalysis));
    put("CPAMinSilencePeriod", i(CPAMinSilencePeriod));
    put("CPAMinimumValidSpeech", i(CPAMinimumValidSpeech));
    put("CPAMaxTimeAnalysis", i(CPAMaxTimeAnalysis));
}

// The header is built only while text is still empty, that is, for the first group, and is handed
// back separately. Non-predictive groups refresh their sample here, so a dump advances their rate
// window. Idle records exclude pre-reserved ones (never below 0), and the used column is the rest.
// The port share is over dialerPorts, with 0 treated as 1: 50 of 200 shows 25 percent.
void CSkillGroup::DumpSummaryLine(std::string& text, std::string& header, int32_t dialerPorts) {
    if (text.empty()) {
        header = CTimeText(CustomerNow()) + "\n";
        header +=
            "Campaign name                     Skill ID    E M T H-RT Err  Abnd Cncl R-Idle/Used "
            "PreR PPA   SG-Ports   LogIn Av-Skl Av-Dlr Rsrve Rsrvd/Max Dial Talk Agnt %\n";
        header += std::string(150, '=') + "\n";
    }
    if (Mode != SG_MODE_PREDICTIVE) RefreshSample();
    char name[40];
    if (IsIVR())
        std::snprintf(name, sizeof name, "%.28s-IVR", CampaignName);
    else
        std::snprintf(name, sizeof name, "%.32s", CampaignName);
    const int32_t idle =
        m_IdleRecords > PreReservedRecordCount ? m_IdleRecords - PreReservedRecordCount : 0;
    char line[400];
    std::snprintf(line, sizeof line,
                  "%-33s %05d %05d %s %s %s %3d%% %3d%% %3d%% %3d%% %5d/%5d %4d %5.2f %4d (%3d%%) "
                  "%5d %5d  %4d   %4d  %4d/%4d %4d %4d %3d%%\n",
                  name, PeripheralNumber, SkillGroupID, SkillGroupEnableStatus ? "Y" : "N",
                  ModeName(Mode), TypeName(Type), Percent(m_HitRate), Percent(m_ErrorRate),
                  Percent(m_AbandonRate), Percent(m_CancelRate), idle, GetCustomerCount() - idle,
                  PreReservedRecordCount, PortsPerAgent, PortsAllocated,
                  PortsAllocated * 100 / (dialerPorts != 0 ? dialerPorts : 1), AgentsLoggedIn,
                  AgentsAvailable, GetAgentsAvailableForDialer(), AgentsReserving - AgentsReserved,
                  AgentsReserved, AgentsNeeded, PortsDialing, AgentsTalking, AgentPercentage);
    text += line;
}

// List records first, then callbacks.
void CSkillGroup::DumpRecords(std::string& text) const {
    for (CCustomer* r = m_Records.GetFirst(); r != nullptr; r = m_Records.GetNext(r))
        r->CustRec(text);
    for (const auto& [key, r] : m_CallbackMap) r->CustRec(text);
}

// Callbacks are logged before list records, the reverse of DumpRecords.
void CSkillGroup::LogRecords() const {
    for (const auto& [key, r] : m_CallbackMap)
        OVLTraceMessage("(SG)\tSkill: [%d], customer (callback): [%d] in: DL_%d_%d, status: [%s].",
                        PeripheralNumber, r->GetDialingListID(), r->GetCampaignID(),
                        r->GetQueryRuleID(), CallResultName(r->GetCallResult()));
    for (CCustomer* r = m_Records.GetFirst(); r != nullptr; r = m_Records.GetNext(r))
        OVLTraceMessage("(SG)\tSkill: [%d], customer: [%d] in: DL_%d_%d, status: [%s].",
                        PeripheralNumber, r->GetDialingListID(), r->GetCampaignID(),
                        r->GetQueryRuleID(), CallResultName(r->GetCallResult()));
}
