// The skill-group pacing monitor: for every outbound skill group, how many
// agents to reserve and how many customers to dial. It has no thread of its
// own; the dispatch thread hands it the CTI statistics replies, the
// campaign manager's records-ready answers and every tick. Each statistics
// reply is one pacing step for its group: the group's live figures, the
// ports shared out among the groups, the mode's computation, and the
// requests to the distributor.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dialer/base/DialerComponents.h"

class CCall;
class CSkillGroup;
class CSkillGroupManager;
struct HuxEventRecord;

// What a pacing step counts outside the group: the dialer's ports by owner
// and state (taken under the port manager's lock) and the group's idle
// records.
class CPacingCounts {
public:
    virtual ~CPacingCounts() = default;
    virtual int32_t ConfiguredPorts() = 0;
    virtual int32_t CountFreePorts() = 0;
    virtual int32_t CountByOwnerAndGroup(int32_t owner, const CSkillGroup* group) = 0;
    virtual int32_t CountByOwnerGroupStates(int32_t owner, const CSkillGroup* group,
                                            const int32_t* states, int32_t count) = 0;
    // Callback-map records count only when due.
    virtual int32_t IdleRecords(CSkillGroup& group);
};

class CSkillGroupMonitor : public ISkillGroupMonitor {
public:
    static constexpr int32_t kMsgCTICall = 130;
    static constexpr int32_t kMsgHUXRecord = 140;
    static constexpr int32_t kMsgTick = 9996;
    static constexpr int32_t kMsgRecordsReadyQuery = 240;
    static constexpr int32_t kMsgRecordsReadyReply = 250;
    static constexpr int32_t kDefaultWarmUpTicks = 3;
    // Agent figures of a reply beyond this are taken as this many: enough
    // for any call centre, and far from overflowing the pacing arithmetic.
    static constexpr int32_t kMaxAgentFigure = 1000000;

    // Neither may be null; both outlive the monitor.
    CSkillGroupMonitor(CSkillGroupManager* groups, CPacingCounts* counts);

    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    void SetConfig(int32_t custRecReadyRequestToServer, int32_t skillGroupQueryDelay) override {
        SetIntervals(custRecReadyRequestToServer, skillGroupQueryDelay);
    }
    void SetIntervals(int32_t custRecReadyRequestToServer, int32_t skillGroupQueryDelay);
    // Ticks after creation before statistics replies start pacing.
    void SetWarmUpTicks(int32_t ticks);
    bool IsWarmedUp() const { return m_bWarmedUp; }
    int32_t GetCustRecReadyRequestToServer() const { return m_CustRecReadyRequestToServer; }
    int32_t GetSkillGroupQueryDelay() const { return m_SkillGroupQueryDelay; }

    void CTI_Callback(const CCall& call);
    void HUX_Callback(const HuxEventRecord& packet);
    void ThreadWakeup();

    void CTISkillGroupQuery(bool allOutbound);
    // 1 when nothing needed sending, else the transport's result (0 sent).
    int32_t SendIsCustRecReadyRequestToServer(CSkillGroup& group, std::string& list);

    void PredictiveAlgorithm(CSkillGroup& group);
    void AdjustmentForRecordAvailability(CSkillGroup& group);
    void BalanceAllSkillGroups(int32_t totalPorts, int32_t tracedGroup);
    double CollectTotalPortsNeededForAvailableSG(int32_t tracedGroup);
    void AssignExtraPorts(int32_t totalPorts);
    void IncrPortCapacityReachedCount();
    int32_t PortCapacityReachedCount() const { return m_PortCapacityCount; }

    void NotifyCustomerDialer(CSkillGroup& group);
    void NotifyPredictiveAgentReservation(CSkillGroup& group);
    void NotifyPreviewAgentReservation(CSkillGroup& group);
    void SettleDisabledGroups();

    // One warm-up tick (ThreadWakeup's last but one step).
    void WarmUpTick();

private:
    bool IsBalanced(const CSkillGroup& g) const;
    void RecordsReadyQuery();
    void DailyReset();
    template <typename Fn>
    void ForEachGroup(Fn fn);

    CSkillGroupManager* m_pSkillGroupMgr;
    CPacingCounts* m_pCounts;
    int32_t m_CustRecReadyRequestToServer = 0;
    int32_t m_SkillGroupQueryDelay = 1;
    int32_t m_SkillStatsTicks = 0;
    int32_t m_RecordsReadyTicks = 0;
    int32_t m_WarmUpTicks = 0;
    int32_t m_QueryAllTicks = 0;
    int32_t m_PreReservationTicks = 0;
    int32_t m_QueryDisabledTicks = 0;
    int32_t m_SettingsLogTicks = 0;
    int32_t m_InsufficientRecordsTicks = 0;
    int32_t m_PortCapacityCount = 0;
    int32_t m_WarmUpTarget = kDefaultWarmUpTicks;
    int32_t m_TicksSinceStart = 0;
    bool m_bWarmedUp = false;
    bool m_bFirstRecordsReadyQuery = true;
    int64_t m_LastDailyReset = 0;
    int32_t m_ResetMinute = 30;
    int32_t m_ResetHour = 0;
    std::minstd_rand m_Random;
    // The balanced groups' needs of the last CollectTotal... walk, so that
    // the balance that follows it does not work them out again.
    struct Share {
        CSkillGroup* group;
        float need;
    };
    std::vector<Share> m_Shares;
};
