/*
 * Keeps every skill group in an ID-ordered map behind one lock, and creates the permanent callback
 * group when the manager is built. Add merges a re-sent configuration into the group already in
 * the map, so pointers handed out earlier stay valid; Update carries the field copy and the side
 * effects of a mode change. Readers either walk the map under the lock in one call (totals, stats,
 * releases) or step through it with SkillGroupPosition, where each GetNext takes the lock only for
 * its own lookup. The single process instance is created lazily and destroyed explicitly under a
 * separate global mutex.
 */
#include "dialer/model/CSkillGroupManager.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupServices.h"
#include "dialer/model/PacingRequests.h"
#include "logging/OVL.h"

namespace {

// Guarded by g_instanceLock in both Instance and DestroyInstance; the manager's own m_Lock does
// not cover it.
CSkillGroupManager* g_instance = nullptr;
std::mutex g_instanceLock;

// True for an empty string too, and for a string of whitespace only; the cast keeps isspace
// defined for chars above 127.
bool IsBlank(const char* s) {
    for (; *s != '\0'; ++s)
        if (!std::isspace(static_cast<unsigned char>(*s))) return false;
    return true;
}

// Both arrays have the same size, so the whole buffer is copied and its last byte forced to a
// terminator, giving a terminated string even from an unterminated source.
template <size_t N>
void CopyText(char (&to)[N], const char (&from)[N]) {
    std::memcpy(to, from, N);
    to[N - 1] = '\0';
}

}  // namespace

// The first caller builds the manager, and with it the callback group, while holding the global
// mutex, so concurrent first calls build one instance.
CSkillGroupManager* CSkillGroupManager::Instance() {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (g_instance == nullptr) {
        g_instance = new (std::nothrow) CSkillGroupManager();
        if (g_instance == nullptr)
            OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n",
                           "thisSkillGroupManager != NULL", "SkillGroupManager", __LINE__);
    }
    return g_instance;
}

// Resetting the pointer lets a later Instance build a fresh manager with a new callback group;
// pointers obtained before must no longer be used.
void CSkillGroupManager::DestroyInstance() {
    std::lock_guard<std::mutex> guard(g_instanceLock);
    delete g_instance;
    g_instance = nullptr;
}

CSkillGroupManager::CSkillGroupManager() {
    // The callback group is in the map before any configured group; it starts disabled, with its
    // VDN equal to its ID.
    auto* callback = new (std::nothrow) CSkillGroup(kCallbackSkillGroupID);
    if (callback == nullptr)
        OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                       static_cast<int>(sizeof(CSkillGroup)), "SkillGroupManager", __LINE__);
    callback->Disable();
    std::snprintf(callback->CampaignName, sizeof callback->CampaignName, "%s", "Callback");
    callback->VDN = kCallbackSkillGroupID;
    callback->Mode = SG_MODE_CALLBACK;
    callback->Type = SG_TYPE_OUTBOUND;
    callback->IPCPAEnabled = 1;
    callback->IPAMDTreatmentMode = 2;
    callback->IPAnswerDetectEnabled = 1;
    Add(callback);
}

CSkillGroupManager::~CSkillGroupManager() {
    CCritSecLock lock(m_Lock);
    for (auto& entry : m_Groups) delete entry.second;
    m_Groups.clear();
}

// emplace never overwrites: on a duplicate ID the group already in the map keeps its address and
// takes the new values, and the incoming object is deleted, so the caller must use only the
// returned pointer.
CSkillGroup* CSkillGroupManager::Add(CSkillGroup* group) {
    CCritSecLock lock(m_Lock);
    auto [it, inserted] = m_Groups.emplace(group->SkillGroupID, group);
    if (inserted) return group;
    CSkillGroup* existing = it->second;
    Update(*existing, *group);
    delete group;
    return existing;
}

// The mode switch must run before the plain field copies: its test reads g.Mode, the group's
// previous mode, which is overwritten only further down.
void CSkillGroupManager::Update(CSkillGroup& g, CSkillGroup& n) {
    const float newPpa = SinglePrecision(n.PortsPerAgent);
    switch (n.Mode) {
        case SG_MODE_PREDICTIVE:
            // An unchanged configured ratio leaves the algorithm's own alone.
            if (SinglePrecision(g.ConfiguredPortsPerAgent) != newPpa) g.SetPortsPerAgent(newPpa);
            break;
        case SG_MODE_PROGRESSIVE:
            g.SetPortsPerAgent(newPpa);
            break;
        case SG_MODE_PREVIEW:
        case SG_MODE_NONE:
            if (n.Mode == SG_MODE_PREVIEW) g.SetPortsPerAgent(1);
            // Leaving predictive or progressive for preview or none disables the group and sends
            // reserve and dial requests with a count of zero; a group that was already in preview
            // or none gets no requests.
            if (g.Mode == SG_MODE_PREDICTIVE || g.Mode == SG_MODE_PROGRESSIVE) {
                g.Disable();
                SkillGroupServices().RequestReserve(PACING_MSG_RESERVE_PREDICTIVE, g, 0);
                SkillGroupServices().RequestDial(g, 0);
            }
            break;
        default:
            break;
    }
    g.VDN = n.VDN;
    g.Mode = n.Mode;
    g.Type = n.Type;
    g.OverflowAgents = n.OverflowAgents;
    g.AgentPercentage = n.AgentPercentage;
    g.AutoAnswerReservation = n.AutoAnswerReservation;
    g.RecordsToCache = n.RecordsToCache;
    // A blank incoming number keeps the old one rather than clearing it.
    if (IsBlank(n.DialedNumber))
        OVLTraceMessage(
            "(SGMGR)\tAdd(): Warning: Unable to reset dialed number extension because it is "
            "blank.");
    else
        CopyText(g.DialedNumber, n.DialedNumber);
    // Re-adding a group that was marked deleted revives it.
    g.Deleted = false;
    CopyText(g.CampaignName, n.CampaignName);
    CopyText(g.Prefix, n.Prefix);
    g.SetAbandonRate(n.AbandonRate);
    g.SetPace(n.PredictiveCorrectionPace);
    g.SetGain(n.PredictiveGain);
    g.MaximumLinesPerAgent = n.MaximumLinesPerAgent;
    g.NoAnswerRingLimit = n.NoAnswerRingLimit;
    g.m_ConfigValue1 = n.m_ConfigValue1;
    g.m_ConfigValue2 = n.m_ConfigValue2;
    g.m_ConfigValue3 = n.m_ConfigValue3;
    g.IVRPortCount = n.IVRPortCount;
    g.TransferToIVREnabled = n.TransferToIVREnabled;
    g.IPAnswerDetectEnabled = n.IPAnswerDetectEnabled;
    g.IPAMDTreatmentMode = n.IPAMDTreatmentMode;
    g.IPTerminatingToneEnabl = n.IPTerminatingToneEnabl;
    g.IPCPAEnabled = n.IPCPAEnabled;
    CopyText(g.IVRExt, n.IVRExt);
    CopyText(g.AbandonExt, n.AbandonExt);
    g.MinimumCallDuration = n.MinimumCallDuration;
    g.RecordWaveFileEnabled = n.RecordWaveFileEnabled;
    g.MediaTerminationEnabled = n.MediaTerminationEnabled;
    g.CPAAnalysisPeriod = n.CPAAnalysisPeriod;
    g.CPAMaxTermToneAnalysis = n.CPAMaxTermToneAnalysis;
    g.CPAMinSilencePeriod = n.CPAMinSilencePeriod;
    g.CPAMinimumValidSpeech = n.CPAMinimumValidSpeech;
    g.CPAMaxTimeAnalysis = n.CPAMaxTimeAnalysis;
}

// The lock covers only the lookup, not the caller's later use of the group.
CSkillGroup* CSkillGroupManager::Get(int32_t skillGroupId) {
    CCritSecLock lock(m_Lock);
    auto it = m_Groups.find(skillGroupId);
    return it != m_Groups.end() ? it->second : nullptr;
}

// A peripheralId of 0 matches any peripheral; when several groups match, the one with the lowest
// skill group ID wins.
CSkillGroup* CSkillGroupManager::FindByCampaignName(const char* name, int32_t peripheralId) {
    if (name == nullptr) return nullptr;
    CCritSecLock lock(m_Lock);
    for (auto& [id, g] : m_Groups) {
        if (std::strcmp(g->CampaignName, name) != 0) continue;
        if (peripheralId != 0 && g->PeripheralID != peripheralId) continue;
        return g;
    }
    return nullptr;
}

// started is false, so the first GetNext uses lower_bound and hands out this first key itself.
SkillGroupPosition CSkillGroupManager::StartIteration() {
    CCritSecLock lock(m_Lock);
    if (m_Groups.empty()) return {};
    return {true, false, m_Groups.begin()->first};
}

// Hands out the group after position.key, or the group at it on the first step, and returns a
// position that is valid only if another key follows. With keys -1, 5, 9 the steps hand out -1, 5,
// then 9 with valid false, which ends the caller's loop. If 9 were removed after 5 was handed out,
// upper_bound reaches the end and group comes back null, which callers must check.
SkillGroupPosition CSkillGroupManager::GetNext(SkillGroupPosition position, CSkillGroup*& group) {
    CCritSecLock lock(m_Lock);
    group = nullptr;
    if (!position) return {};
    auto it =
        position.started ? m_Groups.upper_bound(position.key) : m_Groups.lower_bound(position.key);
    if (it == m_Groups.end()) return {};
    group = it->second;
    const int32_t key = it->first;
    return {std::next(it) != m_Groups.end(), true, key};
}

void CSkillGroupManager::Remove(int32_t skillGroupId) {
    CCritSecLock lock(m_Lock);
    m_Groups.erase(skillGroupId);
}

// Sums today's counters over every group, callback group included; the three callback fields stay
// 0 when no group has the callback ID.
SkillGroupTotals CSkillGroupManager::GetTotals() {
    CCritSecLock lock(m_Lock);
    SkillGroupTotals t;
    for (auto& [id, g] : m_Groups) {
        t.attempted += g->Today.attempted;
        t.abandoned += g->Today.abandoned;
        t.reservationsCompleted += g->Today.reservationsCompleted;
        t.answeringMachine += g->Today.answeringMachine;
        t.voice += g->Today.voice;
        t.noAnswer += g->Today.noAnswer;
        t.errors += g->Today.error;
    }
    auto cb = m_Groups.find(kCallbackSkillGroupID);
    if (cb != m_Groups.end()) {
        t.callbackRecords = cb->second->GetCustomerCount();
        t.callbackIdle = cb->second->CountRecords(CallResult::IDLE, 0);
        t.callbackIdleAgentNotReady = cb->second->CountRecords(CallResult::IDLE, kPcbAgentNotReady);
    }
    return t;
}

// The callback group is skipped.
void CSkillGroupManager::ReleaseExpiredPreReservations(int32_t seconds) {
    CCritSecLock lock(m_Lock);
    for (auto& [id, g] : m_Groups)
        if (id != kCallbackSkillGroupID) g->ReleaseExpiredPreReservations(seconds);
}

// Sends a reserve request with count 0 for each paced group that has no idle records; the result
// is always true.
bool CSkillGroupManager::ReleaseReservationsOfEmptyGroups() {
    CCritSecLock lock(m_Lock);
    for (auto& [id, g] : m_Groups) {
        if ((g->Mode == SG_MODE_PREDICTIVE || g->Mode == SG_MODE_PROGRESSIVE) &&
            g->GetIdleRecords() <= 0)
            SkillGroupServices().RequestReserve(PACING_MSG_RESERVE_PREDICTIVE, *g, 0);
    }
    return true;
}

// The first loop skips groups whose six lifetime counters are all zero (total voice is not
// tested). The second writes every group's summary line, and the header is printed only if the
// first group in ID order returns a non-empty one.
void CSkillGroupManager::LogSkillStats(int32_t dialerPorts) {
    CCritSecLock lock(m_Lock);
    OVLTraceMessage("(SGMGR)\t--------------------Skill Stats--------------------");
    for (auto& [id, g] : m_Groups) {
        if (g->m_CallsAttempted == 0 && g->m_CallsAbandoned == 0 && g->m_CallsFailed == 0 &&
            g->m_CallsCancelled == 0 && g->m_ReservationsAttempted == 0 &&
            g->m_ReservationsCompleted == 0)
            continue;
        OVLTraceMessage(
            "(SGMGR)\tSkill: %05d[%s:%s:%s] - Ca: %06d, Cv: %06d, Cab: %06d, Cf: %06d, Cc: %06d, "
            "Ra: "
            "%06d, Rc: %06d",
            g->VDN, ModeName(g->Mode), TypeName(g->Type), g->SkillGroupEnableStatus ? "E" : "D",
            g->m_CallsAttempted, g->m_TotalVoice, g->m_CallsAbandoned, g->m_CallsFailed,
            g->m_CallsCancelled, g->m_ReservationsAttempted, g->m_ReservationsCompleted);
        const SkillGroupToday& d = g->Today;
        OVLTraceMessage(
            "(SGMGR)\t\t\t     today: - Ca: %06d, Cv: %06d, Cab: %06d, Cf: %06d, Cc: %06d, Ra: "
            "%06d, "
            "Rc: %06d",
            d.attempted, d.voice, d.abandoned, d.failed, d.cancelled, d.reservationsAttempted,
            d.reservationsCompleted);
    }
    bool first = true;
    for (auto& [id, g] : m_Groups) {
        std::string line, header;
        g->DumpSummaryLine(line, header, dialerPorts);
        if (first && !header.empty()) OVLTraceMessage("%s", header.c_str());
        first = false;
        OVLTraceMessage("%s", line.c_str());
    }
}

void CSkillGroupManager::DumpSkillGroup(int32_t skillGroupId, std::string& out) {
    // Groups stay in the map until exit: a group found stays valid here.
    if (CSkillGroup* g = Get(skillGroupId)) g->DumpRecords(out);
}

// Summary lines accumulate in lines while DumpSummaryLine fills header; out changes only when some
// group other than the callback group exists. The loop ends on a null group or an invalid
// position.
bool CSkillGroupManager::DumpStatistics(std::string& out, int32_t dialerPorts) {
    std::string header, lines;
    bool configured = false;
    CSkillGroup* g = nullptr;
    for (SkillGroupPosition p = StartIteration(); p;) {
        p = GetNext(p, g);
        if (g == nullptr) break;
        configured |= !g->IsCallbackGroup();
        g->DumpSummaryLine(lines, header, dialerPorts);
    }
    if (!configured) return false;
    out += header + lines;
    return true;
}
