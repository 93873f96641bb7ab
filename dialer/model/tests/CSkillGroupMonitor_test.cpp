// The pacing monitor on hand-made groups, port counts and a fake CTI
// adapter: the ports shared out, the requests of one step, the figures of a
// reply the server did not know, the tick's queries and the daily reset.
#include "dialer/model/CSkillGroupMonitor.h"

#include <ctime>
#include <map>
#include <vector>

#include "cticlient/CCall.h"
#include "cticlient/CTIClientServices.h"
#include "dialer/model/CPort.h"
#include "dialer/model/PacingRequests.h"
#include "dialer/tests/DialerDataTestSupport.h"
#include "events/HuxEventRecord.h"

namespace {

using namespace dialertest;

// Port counts per group, as the port manager would give them.
struct FakeCounts : CPacingCounts {
    struct Group {
        int32_t reserving = 0, reserved = 0, dialing = 0, ivr = 0;
    };
    std::map<const CSkillGroup*, Group> groups;
    int32_t configured = 100;
    int32_t free = 100;
    int32_t idle = 1000;
    int32_t IdleRecords(CSkillGroup&) override { return idle; }
    int32_t ConfiguredPorts() override { return configured; }
    int32_t CountFreePorts() override { return free; }
    int32_t CountByOwnerAndGroup(int32_t owner, const CSkillGroup* g) override {
        const Group& c = groups[g];
        switch (owner) {
            case PortOwner::RESERVE_PREDICTIVE:
                return c.reserving;
            case PortOwner::DIALER_PREDICTIVE:
                return c.dialing;
            case PortOwner::DIALER_IVR:
                return c.ivr;
            default:
                return 0;
        }
    }
    int32_t CountByOwnerGroupStates(int32_t owner, const CSkillGroup* g, const int32_t*,
                                    int32_t) override {
        return owner == PortOwner::RESERVE_PREDICTIVE ? groups[g].reserved : 0;
    }
};

struct PacingServices : FakeServices {
    bool ready = true;
    std::vector<int32_t> releasedAndDisabled;
    bool DistributorReady() override { return ready; }
    void PostReleaseAndDisable(CSkillGroup& g) override {
        releasedAndDisabled.push_back(g.SkillGroupID);
    }
    PacingTunables GetPacingTunables() override {
        PacingTunables t;
        t.maxPortCapacityReachedCount = 2;
        return t;
    }
};

struct FakeCTI : CCTIAdapter {
    std::vector<uint32_t> asked;  // skill group IDs
    void ClientEventReportReq(int32_t) override {}
    bool QuerySkillGroupStatistics(uint32_t, uint32_t id) override {
        asked.push_back(id);
        return true;
    }
};

CCall Stats(int32_t group, int32_t loggedIn, int32_t available, int32_t busy, uint32_t queued = 0) {
    CCall c;
    c.m_nEventType = CallEvent::kSkillGroupStatistics;
    c.m_nSkillGroupID = group;
    c.m_nAgentsLoggedOn = loggedIn;
    c.m_nAgentsAvailable = available;
    c.m_nAgentsBusy = busy;
    c.m_nCallsInQueue = queued;
    return c;
}

class MonitorTest : public DialerDataTest {
protected:
    void SetUp() override {
        DialerDataTest::SetUp();
        SetSkillGroupServices(&pacing);
        g_pCTIAdapter.store(&cti);
        monitor = std::make_unique<CSkillGroupMonitor>(CSkillGroupManager::Instance(), &counts);
        monitor->SetWarmUpTicks(0);
    }
    void TearDown() override {
        monitor.reset();
        g_pCTIAdapter.store(nullptr);
        DialerDataTest::TearDown();
    }
    CSkillGroup* Group(int32_t id, int32_t mode, double ppa) {
        CSkillGroup* g = MakeGroup(id, mode);
        g->PeripheralNumber = id;
        g->SetPortsPerAgent(ppa);
        g->MaximumLinesPerAgent = 10;
        g->Enable();
        for (int i = 0; i < 1000; ++i) g->IncrementIdleRecords();
        return g;
    }
    // The requests one reply makes: (id, count) pairs.
    std::vector<std::pair<int32_t, int32_t>> Step(const CCall& reply) {
        pacing.requests.clear();
        monitor->CTI_Callback(reply);
        std::vector<std::pair<int32_t, int32_t>> out;
        for (auto& r : pacing.requests) out.emplace_back(r.id, r.count);
        return out;
    }
    using Requests = std::vector<std::pair<int32_t, int32_t>>;

    PacingServices pacing;
    FakeCounts counts;
    FakeCTI cti;
    std::unique_ptr<CSkillGroupMonitor> monitor;
};

TEST_F(MonitorTest, PortsAreSharedByNeedAndTheRestGoesToTheLargestShare) {
    // Progressive at ratio 1.0: a group needs 2 ports per available agent.
    CSkillGroup* a = Group(1, SG_MODE_PROGRESSIVE, 1.0);
    CSkillGroup* b = Group(2, SG_MODE_PROGRESSIVE, 1.0);
    a->AgentsLoggedIn = a->AgentsAvailable = 15;  // needs 30
    b->AgentsLoggedIn = b->AgentsAvailable = 5;   // needs 10
    monitor->BalanceAllSkillGroups(20, 1);
    EXPECT_EQ(a->PortsAllocated, 15);
    EXPECT_EQ(b->PortsAllocated, 5);

    // 41 ports: 30.75 and 10.25 truncate to 30 and 10, the one left over goes to a.
    monitor->BalanceAllSkillGroups(41, 1);
    monitor->AssignExtraPorts(41);
    EXPECT_EQ(a->PortsAllocated, 31);
    EXPECT_EQ(b->PortsAllocated, 10);

    // A share of one port is none, unless the group is IVR or preview-direct;
    // a share of two is two. b needs 2 of 32 as a progressive group, 1 of 31
    // as an IVR or a preview-direct one (no port of its own per agent).
    b->AgentsLoggedIn = b->AgentsAvailable = 1;
    struct Case {
        int32_t ivr, mode, total, expected;
    };
    for (Case c : {Case{0, SG_MODE_PROGRESSIVE, 16, 0}, Case{0, SG_MODE_PROGRESSIVE, 32, 2},
                   Case{1, SG_MODE_PROGRESSIVE, 32, 1}, Case{0, SG_MODE_PREVIEW_DIRECT, 32, 1}}) {
        b->TransferToIVREnabled = c.ivr;
        b->Mode = c.mode;
        monitor->BalanceAllSkillGroups(c.total, 1);
        EXPECT_EQ(b->PortsAllocated, c.expected) << c.ivr << " " << c.mode;
    }
    b->TransferToIVREnabled = 0;
    // Inbound, disabled and mode-none groups take no part.
    b->Mode = SG_MODE_PROGRESSIVE;
    b->Disable();
    monitor->BalanceAllSkillGroups(20, 1);
    EXPECT_EQ(a->PortsAllocated, 20);
}

TEST_F(MonitorTest, NeedingMorePortsThanConfiguredWarnsEveryLimitPlusOneTimes) {
    CSkillGroup* a = Group(1, SG_MODE_PROGRESSIVE, 1.0);
    a->AgentsLoggedIn = a->AgentsAvailable = 60;  // needs 120 of 100
    for (int i = 0; i < 2; ++i) monitor->CollectTotalPortsNeededForAvailableSG(1);
    EXPECT_FALSE(Logged("(SGMON)\tIncrPortCapacityReachedCount(("));
    monitor->CollectTotalPortsNeededForAvailableSG(1);
    EXPECT_TRUE(
        Logged("(SGMON)\tIncrPortCapacityReachedCount((): Warning: Dialer has reached maximum port "
               "capacity: [2]."));
    EXPECT_EQ(monitor->PortCapacityReachedCount(), 0);
}

TEST_F(MonitorTest, OneStepReservesAgentsAndDialsForTheReservedOnes) {
    FakeCounts& records = counts;
    CSkillGroup* g = Group(1, SG_MODE_PROGRESSIVE, 2.0);
    records.configured = 100;
    records.groups[g] = {5, 5, 0, 0};

    // 6 available of 20: reserve 6; 5 reserved x 2.0: dial 10.
    records.free = 100;
    EXPECT_EQ(Step(Stats(1, 20, 6, 5)), (Requests{{2050, 6}, {2070, 10}}));
    EXPECT_FALSE(g->m_bPortShortage);
    EXPECT_EQ(g->AgentsTalking, 0);

    // 8 free ports for 16 wanted: 3 and 5, and the group is short of ports.
    records.free = 8;
    EXPECT_EQ(Step(Stats(1, 20, 6, 5)), (Requests{{2050, 3}, {2070, 5}}));
    EXPECT_TRUE(g->m_bPortShortage);

    // Fewer idle records than dials: the dials come down to the records
    // and the shortfall is counted.
    records.free = 100;
    records.idle = 4;
    const auto r = Step(Stats(1, 20, 6, 5));
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back(), std::make_pair(2070, 4));
    EXPECT_EQ(g->m_InsufficientRecords, 6);

    // Without a reserved agent nothing is dialed.
    records.idle = 1000;
    records.groups[g] = {5, 0, 0, 0};
    EXPECT_EQ(Step(Stats(1, 20, 6, 5)), (Requests{{2050, 6}}));

    // A disabled group takes in its figures but does not pace.
    g->Disable();
    EXPECT_EQ(Step(Stats(1, 20, 9, 5)), Requests{});
    EXPECT_EQ(g->AgentsAvailable, 9);
}

TEST_F(MonitorTest, IvrGroupNeverReservesAndDialsWithinItsPorts) {
    CSkillGroup* g = Group(1, SG_MODE_PREDICTIVE, 2.0);
    g->TransferToIVREnabled = 1;
    g->IVRPortCount = 20;
    g->AgentPercentage = 100;
    counts.groups[g].ivr = 4;
    // Available IVR ports: 20 - 2 queued = 18; 18 x 2.0 - 4 dialing = 32
    // dials, at most the group's ports.
    for (auto [configured, dial] : {std::pair{100, 32}, std::pair{20, 20}}) {
        counts.configured = configured;
        EXPECT_EQ(Step(Stats(1, 0, 0, 0, 2)), (Requests{{2070, dial}})) << configured;
        EXPECT_EQ(g->PortsAllocated, configured);
        EXPECT_EQ(g->AgentsLoggedIn, 20);
        EXPECT_EQ(g->AgentsAvailable, 18);
        EXPECT_EQ(g->AgentsTalking, 2);
        EXPECT_EQ(g->AgentsToReserveDelta, 0);
    }
    // The reply's agent figures play no part, known or not.
    EXPECT_EQ(Step(Stats(1, -1, -1, -1, 2)), (Requests{{2070, 20}}));
}

// A figure the server did not know arrives as 0xFFFFFFFF; one above int32
// reads negative. Neither may turn into a count of agents.
TEST_F(MonitorTest, UnknownOrNegativeFiguresNeverBecomeCounts) {
    CSkillGroup* g = Group(1, SG_MODE_PROGRESSIVE, 1.5);
    counts.groups[g] = {0, 0, 0, 0};
    struct Case {
        int32_t loggedIn, available, busy;
        Requests expected;
        int32_t talking;
    };
    const Case cases[] = {
        {-1, 10, 0, {}, 0},                          // logged in unknown: no step
        {10, -1, 0, {}, 0},                          // available unknown: no step
        {10, INT32_MIN, 0, {}, 0},                   // 0x80000000
        {10, 10, -1, {{2050, 10}}, 0},               // busy unknown: nobody talking
        {10, 10, -7, {{2050, 10}}, 0},               //
        {INT32_MAX, INT32_MAX, 0, {{2050, 40}}, 0},  // huge: cut, 100 ports / 2.5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.loggedIn << " " << c.available << " " << c.busy);
        g->AgentsLoggedIn = g->AgentsAvailable = 0;
        EXPECT_EQ(Step(Stats(1, c.loggedIn, c.available, c.busy)), c.expected);
        EXPECT_EQ(g->AgentsTalking, c.talking);
        EXPECT_GE(g->AgentsLoggedIn, 0);
        EXPECT_GE(g->AgentsAvailable, 0);
    }
    EXPECT_TRUE(
        Logged("(SGMON)\tCTI_Callback(): Skill group stats without known agent counts, "
               "SG: [1], logged in: [4294967295], available: [10]; no pacing step."));
}

TEST_F(MonitorTest, PacingStartsAfterTheWarmUpTicks) {
    CSkillGroup* g = Group(1, SG_MODE_PROGRESSIVE, 1.5);
    counts.groups[g] = {0, 0, 0, 0};
    monitor->SetWarmUpTicks(CSkillGroupMonitor::kDefaultWarmUpTicks);
    for (int tick = 1; tick <= 3; ++tick) {
        EXPECT_EQ(Step(Stats(1, 10, 10, 0)), Requests{}) << tick;
        monitor->ThreadWakeup();
    }
    EXPECT_TRUE(monitor->IsWarmedUp());
    EXPECT_EQ(Step(Stats(1, 10, 10, 0)), (Requests{{2050, 10}}));
}

TEST_F(MonitorTest, TicksWaitForTheDistributorOutsideMaintenance) {
    Group(1, SG_MODE_PREDICTIVE, 1.5);
    monitor->SetIntervals(100, 0);
    pacing.ready = false;
    monitor->ThreadWakeup();
    EXPECT_TRUE(cti.asked.empty());
    pacing.state = 5;  // maintenance: the groups are still settled and asked
    monitor->ThreadWakeup();
    EXPECT_EQ(cti.asked, std::vector<uint32_t>{1});
}

TEST_F(MonitorTest, QueryDelaySetsHowOftenEveryOutboundGroupIsAsked) {
    // Ids 1000 apart: the query's order keys (id plus a random part below
    // 1000) can never collide, so each tick asks both.
    Group(1, SG_MODE_PREDICTIVE, 1.5);
    Group(1001, SG_MODE_PREVIEW, 1.0);
    CSkillGroup* inbound = Group(3, SG_MODE_PREDICTIVE, 1.5);
    inbound->Type = SG_TYPE_INBOUND;
    Group(4, SG_MODE_NONE, 1.5);
    // The counter is compared before it is raised: 0 asks on every tick,
    // n on every n-th after the first.
    for (auto [delay, asked] : {std::pair{0, 9}, std::pair{1, 8}, std::pair{2, 4}}) {
        SCOPED_TRACE(delay);
        monitor = std::make_unique<CSkillGroupMonitor>(CSkillGroupManager::Instance(), &counts);
        monitor->SetIntervals(1000, delay);
        cti.asked.clear();
        for (int tick = 0; tick < 9; ++tick) monitor->ThreadWakeup();
        // The outbound groups 1 and 1001 each time.
        EXPECT_EQ(cti.asked.size(), 2u * asked);
        for (uint32_t id : cti.asked) EXPECT_TRUE(id == 1 || id == 1001) << id;
    }
}

TEST_F(MonitorTest, RecordsReadyQueryAndReleaseOfGroupsWithoutAgents) {
    CSkillGroup* waiting = Group(1, SG_MODE_PREDICTIVE, 1.5);
    waiting->Disable();
    while (waiting->GetIdleRecords() > 0) waiting->DecrementIdleRecords();
    waiting->AgentsLoggedIn = waiting->AgentsAvailable = 4;
    CSkillGroup* empty = Group(2, SG_MODE_PREDICTIVE, 1.5);  // no agents, 1000 records
    monitor->SetIntervals(60, 1000);

    for (int tick = 1; tick <= 3; ++tick) monitor->ThreadWakeup();
    EXPECT_TRUE(pacing.sent.empty());
    monitor->ThreadWakeup();  // the fourth tick asks early
    ASSERT_EQ(pacing.sent.size(), 1u);
    const std::vector<uint8_t>& m = pacing.sent[0];
    ASSERT_EQ(m.size(), 16u);
    EXPECT_EQ(Rd32(m.data(), 0), 240);
    EXPECT_EQ(Rd32(m.data(), 4), 0);
    EXPECT_EQ(Rd32(m.data(), 8), 10);
    EXPECT_EQ(Rd32(m.data(), 12), 1);
    EXPECT_EQ(pacing.releasedAndDisabled, std::vector<int32_t>{2});
    (void)empty;

    // Then every 60 ticks.
    for (int tick = 1; tick <= 59; ++tick) monitor->ThreadWakeup();
    EXPECT_EQ(pacing.sent.size(), 1u);
    monitor->ThreadWakeup();
    EXPECT_EQ(pacing.sent.size(), 2u);

    // The answer: records are ready.
    HuxEventRecord reply;
    reply.m_usLength = 20;
    Le32(reply.m_payload, 0, 250);
    Le32(reply.m_payload, 12, 1);
    Le32(reply.m_payload, 16, 1);
    monitor->OnMessage(CSkillGroupMonitor::kMsgHUXRecord, &reply, -1, -1);
    EXPECT_TRUE(waiting->SkillGroupEnableStatus);

    Le32(reply.m_payload, 16, 77);
    monitor->HUX_Callback(reply);
    EXPECT_TRUE(
        Logged("(SGMON)\tHUX_Callback(): Invalid skill group: [77] received from Campaign "
               "Manager (MSG_CM_D_CUSTOMER_RECORDS_READY)."));
    reply.m_usLength = 16;  // too short to hold the group: dropped
    monitor->HUX_Callback(reply);
    EXPECT_TRUE(Logged("(SGMON)\tHUX_Callback(): Short customer records query reply: [16]"));
}

TEST_F(MonitorTest, DisabledGroupHandsBackItsReservedAgents) {
    CSkillGroup* g = Group(1, SG_MODE_PREDICTIVE, 1.5);
    g->Disable();
    counts.groups[g] = {3, 3, 0, 0};
    monitor->SettleDisabledGroups();
    EXPECT_EQ(pacing.requests.size(), 1u);
    EXPECT_EQ(pacing.requests[0].id, 2050);
    EXPECT_EQ(pacing.requests[0].count, 0);
    pacing.requests.clear();
    g->PreReservedRecordCount = 1;  // records still held for it: the agents stay
    monitor->SettleDisabledGroups();
    EXPECT_TRUE(pacing.requests.empty());
}

TEST_F(MonitorTest, TodayIsResetOnceAtHalfPastMidnightLocalTime) {
    CSkillGroup* g = Group(1, SG_MODE_PREDICTIVE, 1.5);
    monitor->SetIntervals(1000, 1000);
    std::tm local{};
    local.tm_year = 124, local.tm_mon = 2, local.tm_mday = 8;
    local.tm_hour = 0, local.tm_min = 29, local.tm_sec = 30, local.tm_isdst = -1;
    const int64_t before = std::mktime(&local);
    struct Tick {
        int64_t at;
        bool reset;
    };
    for (Tick t : {Tick{before, false}, Tick{before + 30, true}, Tick{before + 50, false},
                   Tick{before + 86400 - 30, false}, Tick{before + 86400 + 30, true}}) {
        g->Today.voice = 7;
        SetNow(t.at);
        monitor->ThreadWakeup();
        EXPECT_EQ(g->Today.voice, t.reset ? 0 : 7) << t.at - before;
    }
}

}  // namespace
