// The process-wide container of skill groups, keyed by skill group ID, with
// the permanent personal-callback group (ID -1). The map is guarded by a
// lock because the SIP side looks groups up too; the groups themselves
// belong to the dispatch thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "runtime/CCritSecLock.h"

class CSkillGroup;

// Figures for the performance counters.
struct SkillGroupTotals {
    int32_t attempted = 0;
    int32_t abandoned = 0;
    int32_t reservationsCompleted = 0;
    int32_t answeringMachine = 0;
    int32_t voice = 0;
    int32_t noAnswer = 0;
    int32_t errors = 0;
    int32_t callbackRecords = 0;
    int32_t callbackIdle = 0;
    int32_t callbackIdleAgentNotReady = 0;
};

// A place in the map between two iteration steps; false past the end.
// It remembers the last key handed out, so groups added meanwhile behind it
// are still met.
struct SkillGroupPosition {
    bool valid = false;
    bool started = false;
    int32_t key = 0;
    explicit operator bool() const { return valid; }
};

class CSkillGroupManager {
public:
    // Creates the manager on first call.
    static CSkillGroupManager* Instance();
    // Deletes the process's manager and every group (exit, tests).
    static void DestroyInstance();

    CSkillGroupManager();
    ~CSkillGroupManager();
    CSkillGroupManager(const CSkillGroupManager&) = delete;
    CSkillGroupManager& operator=(const CSkillGroupManager&) = delete;

    // Takes ownership; returns the group now in the map (an existing group
    // of the same ID is updated from the new one, which is deleted).
    CSkillGroup* Add(CSkillGroup* group);
    CSkillGroup* Get(int32_t skillGroupId);
    CSkillGroup* FindByCampaignName(const char* name, int32_t peripheralId);
    // Calls fn(group) for every group in ID order under the lock, for walks
    // that only read and set group figures: fn must take no other lock.
    template <typename Fn>
    void ForEachLocked(Fn&& fn) {
        CCritSecLock lock(m_Lock);
        for (auto& entry : m_Groups) fn(*entry.second);
    }
    SkillGroupPosition StartIteration();
    SkillGroupPosition GetNext(SkillGroupPosition position, CSkillGroup*& group);
    void Remove(int32_t skillGroupId);
    SkillGroupTotals GetTotals();
    void ReleaseExpiredPreReservations(int32_t seconds);
    bool ReleaseReservationsOfEmptyGroups();
    void LogSkillStats(int32_t dialerPorts);

    // Operator dumps, made on the dispatch thread, which owns the groups; only
    // the map lookups take the lock. One group's records, a CustRec line each
    // (nothing for an unknown group).
    void DumpSkillGroup(int32_t skillGroupId, std::string& out);
    // The header and every group's summary line; false (nothing added) while
    // the campaign manager has configured no group, the callback group alone.
    bool DumpStatistics(std::string& out, int32_t dialerPorts);

private:
    void Update(CSkillGroup& existing, CSkillGroup& fresh);

    std::map<int32_t, CSkillGroup*> m_Groups;
    CriticalSection m_Lock;
};
