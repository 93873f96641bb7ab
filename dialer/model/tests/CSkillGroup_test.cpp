// Skill groups: the record cache, the callback map, the agent and port
// figures, the rates, and the manager's update of a reconfigured group.
#include "dialer/model/CSkillGroup.h"

#include <cmath>
#include <limits>

#include "dialer/tests/DialerDataTestSupport.h"

namespace {

using namespace dialertest;

// The second Add changes only the phone, so its campaign, query rule and dialing list ID match the
// first record and it is logged and ignored. The counts stay at one held and one idle.
TEST_F(DialerDataTest, DuplicateRecordIsDroppedWhateverItsPhone) {
    CSkillGroup* g = MakeGroup(5);
    Dlr d;
    g->Add(NewRecord(d, 5), true);
    d.phone = "5550000";
    g->Add(NewRecord(d, 5), true);
    EXPECT_EQ(g->GetCustomerCount(), 1);
    EXPECT_EQ(g->GetIdleRecords(), 1);
    EXPECT_TRUE(
        Logged("(SG)\tAdd(): Duplicate customer record received - (IGNORE), phone: [5550000], "
               "Campaign ID: [10], Query Rule ID: [20], DialingList ID: [1]"));
    // Another query rule is another record.
    d.rule = 21;
    g->Add(NewRecord(d, 5), true);
    EXPECT_EQ(g->GetCustomerCount(), 2);
}

// The two records differ only in how their digits split: campaign 1 with rule 23 against campaign
// 12 with rule 3. A key that ran the numbers together would join them, so both must be held as
// separate callbacks.
TEST_F(DialerDataTest, CallbackKeysOfDifferentRecordsStayDistinct) {
    CSkillGroup* g = MakeGroup(5);
    Dlr a;
    a.work = 2;
    a.campaign = 1;
    a.rule = 23;
    a.id = 4;
    Dlr b = a;
    b.campaign = 12;
    b.rule = 3;
    g->Add(NewRecord(a, 5), true);
    g->Add(NewRecord(b, 5), true);
    EXPECT_EQ(g->CallbackMap().size(), 2u);
    EXPECT_EQ(g->GetIdleRecords(), 2);
    EXPECT_FALSE(Logged("(SG)\tAddCallback(): Duplicate"));
    // The same record again is a duplicate.
    g->Add(NewRecord(a, 5), true);
    EXPECT_EQ(g->CallbackMap().size(), 2u);
    EXPECT_TRUE(Logged(
        "(SG)\tAddCallback(): Duplicate customer callback record received, phone: [5551234]."));
}

// Dlr.work = 2 makes a record a regular callback kept in the callback map, apart from the plain
// list record with ID 1.
TEST_F(DialerDataTest, DueCallbacksComeFirstEarliestFirst) {
    CSkillGroup* g = MakeGroup(5);
    Dlr list;
    list.id = 1;
    g->Add(NewRecord(list, 5), true);
    Dlr late;
    late.work = 2;
    late.id = 2;
    late.start = kNow - 100;
    Dlr early = late;
    early.id = 3;
    early.start = kNow - 200;
    Dlr notDue = late;
    notDue.id = 4;
    // The test's expectations put the due point 30 seconds before the callback time. So kNow + 31
    // is not due at kNow but is due at kNow + 2.
    notDue.start = kNow + 31;  // callback time one second from now
    g->Add(NewRecord(late, 5), true);
    g->Add(NewRecord(early, 5), true);
    g->Add(NewRecord(notDue, 5), true);
    // The filter value 0 counts the list record and the two due callbacks, but not the one still
    // waiting.
    EXPECT_EQ(g->CountRecords(CallResult::IDLE, 0), 3);  // the one not due is not counted
    EXPECT_TRUE(g->HasDueCallback());

    std::vector<int32_t> order;
    while (CCustomer* c = g->GetNextRecord(CallResult::IDLE, CallResult::DIAL_RESERVED))
        order.push_back(c->GetDialingListID());
    // Due callbacks are handed out first, earliest start first (kNow - 200 before kNow - 100), and
    // only then the list record.
    EXPECT_EQ(order, (std::vector<int32_t>{3, 2, 1}));
    EXPECT_EQ(g->CountRecords(CallResult::DIAL_RESERVED, 0), 3);
    // The callback that is not due stays idle; it is neither counted above nor handed out.
    EXPECT_EQ(g->GetIdleRecords(), 1);
    SetNow(kNow + 2);
    EXPECT_TRUE(g->HasDueCallback());
    CCustomer* c = g->GetNextRecord(CallResult::IDLE, CallResult::DIAL_RESERVED);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetDialingListID(), 4);
}

// A record marked pre-reserved is handed out ahead of older idle records, and taking it lowers the
// group's pre-reserved count.
TEST_F(DialerDataTest, PreReservedRecordIsTakenBeforeOlderOnes) {
    CSkillGroup* g = MakeGroup(5);
    for (int32_t id : {1, 2, 3}) {
        Dlr d;
        d.id = id;
        g->Add(NewRecord(d, 5), true);
    }
    // FirstRecord and two NextRecord steps reach the third record added, with ID 3.
    CCustomer* third = g->FirstRecord();
    third = g->NextRecord(g->NextRecord(third));
    third->SetRecordPreReserved(true, g);
    EXPECT_EQ(g->GetNextRecord(CallResult::IDLE, CallResult::DIAL_RESERVED), third);
    EXPECT_EQ(g->PreReservedRecordCount, 0);
    EXPECT_EQ(g->GetNextRecord(CallResult::IDLE, CallResult::DIAL_RESERVED)->GetDialingListID(), 1);
}

// The walk meets every record held: the list first, then the callback map,
// whether a callback is due or not.
TEST_F(DialerDataTest, RecordWalkCoversTheListAndTheCallbackMap) {
    // An empty group yields no first record, so a walk loop ends at once.
    CSkillGroup* g = MakeGroup(5);
    EXPECT_EQ(g->FirstRecord(), nullptr);
    Dlr callback;
    callback.work = 2;
    callback.id = 7;
    callback.start = kNow + 86400;  // not due
    g->Add(NewRecord(callback, 5), true);
    ASSERT_NE(g->FirstRecord(), nullptr) << "a group holding only a callback is not empty";
    EXPECT_EQ(g->FirstRecord()->GetDialingListID(), 7);
    for (int32_t id : {3, 1}) {
        Dlr d;
        d.id = id;
        g->Add(NewRecord(d, 5), true);
    }
    callback.id = 2;
    callback.start = kNow - 100;  // due
    g->Add(NewRecord(callback, 5), true);
    std::vector<int32_t> walk;
    for (CCustomer* r = g->FirstRecord(); r != nullptr; r = g->NextRecord(r))
        walk.push_back(r->GetDialingListID());
    // The list keeps insertion order (3 then 1). The callback map follows, with the due callback
    // (ID 2) before the one due tomorrow (ID 7). The walk's length equals GetCustomerCount.
    EXPECT_EQ(walk, (std::vector<int32_t>{3, 1, 2, 7}));
    EXPECT_EQ(static_cast<int32_t>(walk.size()), g->GetCustomerCount());
}

// Skill group -1 holds personal callbacks. Each one carries its agent, and whether it is handed
// out depends on that agent's state.
TEST_F(DialerDataTest, PersonalCallbacksInTheList) {
    CSkillGroup* cb = CSkillGroupManager::Instance()->Get(-1);
    ASSERT_NE(cb, nullptr);
    Pcb inWindow;
    inWindow.callbackListId = 1;
    inWindow.agent = "busy-agent";
    Pcb outside = inWindow;
    outside.callbackListId = 2;
    outside.agent = "free-agent";
    outside.end = kNow + 10;
    cb->Add(NewCallback(inWindow), true);
    cb->Add(NewCallback(outside), true);
    // Made this second: not due yet.
    EXPECT_EQ(cb->GetNextRecord(CallResult::IDLE, CallResult::DIAL_RESERVED), nullptr);

    // At kNow + 20 the second callback's end of kNow + 10 has passed, while its agent is free.
    SetNow(kNow + 20);  // the second record's window has closed
    cb->AddActiveCallbackAgent("busy-agent");
    CCustomer* c = cb->GetNextRecord(CallResult::IDLE, CallResult::DIAL_RESERVED);
    ASSERT_NE(c, nullptr);
    // The first callback is skipped while its agent is on an active callback. The expired one is
    // still returned.
    EXPECT_EQ(c->GetCallbackListID(), 2);  // handed out so that the caller closes it

    cb->RemoveActiveCallbackAgent("busy-agent");
    cb->AddNotReadyAgent("busy-agent");
    // A not-ready agent keeps that agent's callback back. The kPcbAgentNotReady filter still
    // counts it as one idle record.
    EXPECT_EQ(cb->GetNextRecord(CallResult::IDLE, CallResult::DIAL_RESERVED), nullptr);
    EXPECT_EQ(cb->CountRecords(CallResult::IDLE, kPcbAgentNotReady), 1);
    cb->RemoveAllNRAgent();
    EXPECT_TRUE(Logged("(SG)\tRemoveAllNRAgent(): SkillGroupID: [-1]: Total of: [1] agent(s)"));
    // Clearing the not-ready agents frees the held callback, and it comes out with a SIP response
    // code of 0.
    c = cb->GetNextRecord(CallResult::IDLE, CallResult::DIAL_RESERVED);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetCallbackListID(), 1);
    EXPECT_EQ(c->GetSIPResponseCode(), 0);
}

// GetNextRecord hands out the due callback (ID 9) ahead of the list record. SetResultByKey puts it
// back to IDLE, raising the idle count from 1 to 2.
TEST_F(DialerDataTest, RemoveAndResetByKey) {
    CSkillGroup* g = MakeGroup(5);
    Dlr d;
    g->Add(NewRecord(d, 5), true);
    Dlr cbRec;
    cbRec.work = 2;
    cbRec.id = 9;
    cbRec.start = kNow - 100;
    g->Add(NewRecord(cbRec, 5), true);
    CCustomer* c = g->GetNextRecord(CallResult::IDLE, CallResult::DIAL_RESERVED);
    ASSERT_EQ(c->GetDialingListID(), 9);
    g->SetResultByKey(c, CallResult::IDLE);
    EXPECT_EQ(c->GetCallResult(), CallResult::IDLE);
    EXPECT_EQ(g->GetIdleRecords(), 2);
    // Remove only detaches the record, so the test deletes it itself.
    g->Remove(c);
    EXPECT_EQ(g->GetCustomerCount(), 1);
    delete c;
    CCustomer* first = g->FirstRecord();
    g->Remove(first);
    EXPECT_EQ(g->GetCustomerCount(), 0);
    // Once out, the same key is welcome again.
    EXPECT_TRUE(g->Add(first, false));
    EXPECT_EQ(g->GetCustomerCount(), 1);
}

// Each case sets every input on one reused group. The expected figure is the share of available
// agents per dialer (15 / 3 = 5), held under the room left by the logged-in limit less talking and
// reserving agents.
TEST_F(DialerDataTest, AgentsAvailableForTheDialer) {
    struct Case {
        int32_t loggedIn, available, dialers, percentage, talking, reserving, ivr;
        int32_t expected;
    };
    const Case cases[] = {
        {10, 3, 5, 100, 0, 0, 0, 1},  // fewer available than dialers: a share of 1
        {10, 10, 3, 100, 0, 0, 0, 3},
        {9, 15, 3, 50, 2, 1, 0, 1},  // limit 9 x 50% - 2 - 1 = 1 under a share of 5
        {9, 15, 3, 50, 4, 1, 0, 0},  // no room left
        {9, 15, 3, 50, 4, 1, 1, 5},  // an IVR group takes its share
        {0, 5, 1, 100, 0, 0, 0, 0},
        {5, 0, 1, 100, 0, 0, 0, 0},
        {10, 4, 0, 100, 0, 0, 0, 4},  // 0 dialers counts as 1
    };
    // A group built directly with ID 1, not through MakeGroup, is enough because only the agent
    // figures are read.
    CSkillGroup g(1);
    for (const Case& k : cases) {
        g.AgentsLoggedIn = k.loggedIn;
        g.AgentsAvailable = k.available;
        services.SetActiveDialers(k.dialers);
        g.AgentPercentage = k.percentage;
        g.AgentsTalking = k.talking;
        g.AgentsReserving = k.reserving;
        g.TransferToIVREnabled = k.ivr;
        EXPECT_EQ(g.GetAgentsAvailableForDialer(), k.expected) << k.available << "/" << k.dialers;
    }
    // The last case set 0 dialers, yet 1 is reported afterwards.
    EXPECT_EQ(services.ActiveDialers(), 1);
}

// The table fits rate x 100 + 10, kept between 50 and 100. For example, 0.45 gives 55, 0.39 gives
// 49 which rises to 50, and 0.95 gives 105 which is cut to 100. NaN falls to the floor of 50.
TEST_F(DialerDataTest, HitPercentage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double rate;
        int32_t pct;
    } cases[] = {{0.39, 50}, {0.40, 50}, {0.45, 55}, {0.95, 100},
                 {0, 50},    {nan, 50},  {inf, 100}, {-inf, 50}};
    CSkillGroup g(1);
    for (const auto& k : cases) {
        g.m_HitRate = k.rate;
        EXPECT_EQ(g.GetHitPercentage(), k.pct) << k.rate;
    }
}

// With three agents the excess grows by one for each port above 4 and stops at 2. A single agent
// is pinned by the table: -1 with 3 ports and 0 with none.
TEST_F(DialerDataTest, ExcessPorts) {
    CSkillGroup g(1);
    g.Mode = SG_MODE_PREDICTIVE;
    g.PortsPerAgent = 2.0;
    struct Case {
        int32_t agents, ports, expected;
    };
    // d = (agents - 1) x 2, e = 2.
    const Case cases[] = {{3, 4, 0}, {3, 5, 1}, {3, 6, 2}, {3, 7, 2}, {1, 3, -1}, {1, 0, 0}};
    for (const Case& k : cases) EXPECT_EQ(g.ExcessPorts(k.agents, k.ports), k.expected);
    // Outside predictive mode no port counts as excess.
    g.Mode = SG_MODE_PREVIEW;
    EXPECT_EQ(g.ExcessPorts(3, 7), 0);
}

// A zero average is first set to 10. After that each call is weighted 1 against 20 for the old
// average, with the division truncated.
TEST_F(DialerDataTest, TalkTimeAverageFollowsCallsBothWays) {
    CSkillGroup g(1);
    g.UpdateTalkTimeAverage(0);
    EXPECT_EQ(g.TalkTimeAverage, 10);
    g.TalkTimeAverage = 100;
    g.UpdateTalkTimeAverage(0);
    EXPECT_EQ(g.TalkTimeAverage, 95);  // (100 x 20 + 0) / 21
    g.UpdateTalkTimeAverage(515);
    EXPECT_EQ(g.TalkTimeAverage, 115);  // (95 x 20 + 515) / 21
}

// The stamps are taken 1500 ms apart. A stamp exactly 2000 ms old no longer counts: one stamp is
// left at 2000 ms, none at 3500 ms.
TEST_F(DialerDataTest, RecentIVRTransfersCountTwoSeconds) {
    CSkillGroup g(1);
    clock.SetTick(0xFFFFF000u);
    g.AddIVRTransferStamp();
    clock.AdvanceMs(1500);  // across the tick counter's wrap
    g.AddIVRTransferStamp();
    EXPECT_EQ(g.CountRecentIVRTransfers(), 2);
    clock.AdvanceMs(500);
    EXPECT_EQ(g.CountRecentIVRTransfers(), 1);
    clock.AdvanceMs(1500);
    EXPECT_EQ(g.CountRecentIVRTransfers(), 0);
}

// The rates of a group that is not predictive, from a known run of its
// counters: updated once more voice than the pace has come in.
TEST_F(DialerDataTest, RatesFromASequenceOfCounters) {
    // A progressive group with pace 20 recomputes its rates only when the voice count gathered
    // since the last update is above the pace.
    CSkillGroup* g = MakeGroup(5, SG_MODE_PROGRESSIVE);
    g->SetPace(20);
    struct Tick {
        int32_t attempts, abandons, cancels, voice, errors;  // counters since start
        bool updated;
    };
    const Tick ticks[] = {
        {40, 1, 2, 10, 3, false},
        {80, 2, 4, 20, 4, false},  // voice 20 is not above the pace
        {100, 4, 5, 30, 5, true},  // 100 attempts, 30 voice, 4 abandons, 5 cancels, 5 errors
        {110, 4, 5, 32, 5, false},
    };
    for (const Tick& t : ticks) {
        g->m_CallsAttempted = t.attempts;
        g->m_CallsAbandoned = t.abandons;
        g->m_CallsCancelled = t.cancels;
        g->m_VoiceInterval = t.voice;
        g->m_ErrorInterval = t.errors;
        // RefreshPredictive is given counters since start. Until an update it adds each run's
        // increase to m_Cumulative, and the rates are worked from that.
        g->RefreshPredictive();
        if (t.updated) {
            // Hit rate is (voice 30 + abandons 4) / attempts 100 = 0.34. Abandon rate is 4 / 34.
            // Cancel and error rates are each 5 / 100. A rate of 0.34 maps to 44 %, which is
            // raised to 50.
            EXPECT_DOUBLE_EQ(g->m_HitRate, 34.0 / 100);
            EXPECT_DOUBLE_EQ(g->m_AbandonRate, 4.0 / 34);
            EXPECT_DOUBLE_EQ(g->m_CancelRate, 5.0 / 100);
            EXPECT_DOUBLE_EQ(g->m_ErrorRate, 5.0 / 100);
            EXPECT_EQ(g->GetHitPercentage(), 50);
        }
    }
    // The counts since the update were kept for the next one.
    EXPECT_EQ(g->m_Cumulative.attempts, 10);
    EXPECT_EQ(g->m_Cumulative.voice, 2);
    EXPECT_DOUBLE_EQ(g->m_HitRate, 0.34);
}

// With canceledInAbandoned set to 1, the sample folds cancels into abandons: 2 + 3 = 5, both for
// the interval and for today.
TEST_F(DialerDataTest, CancelsCountAsAbandonsWhenConfigured) {
    CSkillGroup* g = MakeGroup(5, SG_MODE_PREDICTIVE);
    services.canceledInAbandoned = 1;
    g->m_CallsAttempted = 50;
    g->m_CallsAbandoned = 2;
    g->m_CallsCancelled = 3;
    g->Today.abandoned = 2;
    g->Today.cancelled = 3;
    const PredictiveSample s = g->BuildSample();
    EXPECT_EQ(s.abandons, 5);
    EXPECT_EQ(s.todayAbandons, 5);
    // The cumulative abandons stay without the cancels.
    EXPECT_EQ(g->m_Cumulative.abandons, 2);
    EXPECT_EQ(g->m_Cumulative.cancels, 3);
}

// A predictive group's ratio after a step: single precision, at least 1,
// at most MaximumLinesPerAgent.
TEST_F(DialerDataTest, PredictiveStepsClampTheRatio) {
    // SetAbandonRate, SetPace and SetPortsPerAgent take the targets; MaximumLinesPerAgent is set
    // directly.
    CSkillGroup* g = MakeGroup(5, SG_MODE_PREDICTIVE);
    g->SetAbandonRate(3.0);
    g->SetPace(80);
    g->MaximumLinesPerAgent = 2.5;
    g->SetPortsPerAgent(2.4);
    int32_t attempts = 0, voice = 0;
    // Four quiet steps, then a correction step with no abandons: x 1.135.
    for (int i = 0; i < 5; ++i) {
        attempts += 100;
        voice += 50;
        g->m_CallsAttempted = attempts;
        g->m_VoiceInterval = voice;
        g->RefreshPredictive();
        if (i < 4) {
            // During the quiet steps the ratio stays at 2.4 as stored in a float, so it compares
            // equal only to the single-precision value.
            EXPECT_EQ(g->PortsPerAgent, static_cast<double>(2.4f));
        }
    }
    // 2.4 x 1.135 = 2.724 is above the maximum of 2.5, so it is cut to 2.5. The hit rate is 50
    // voice / 100 attempts.
    EXPECT_EQ(g->PortsPerAgent, 2.5);  // 2.724 cut to the maximum
    EXPECT_DOUBLE_EQ(g->m_HitRate, 0.5);

    // Below the floor: a group at 1.0 with abandons far above the target.
    CSkillGroup* low = MakeGroup(6, SG_MODE_PREDICTIVE);
    low->SetAbandonRate(3.0);
    low->SetPortsPerAgent(1.0);
    // Each step adds 100 attempts, 40 voice and 10 abandons. That gives an abandon rate of 10 /
    // (40 + 10) = 0.2, far above the 3.0 target, yet the ratio never drops below 1.0.
    for (int i = 1; i <= 6; ++i) {
        low->m_CallsAttempted = 100 * i;
        low->m_VoiceInterval = 40 * i;
        low->m_CallsAbandoned = 10 * i;
        low->RefreshPredictive();
        EXPECT_EQ(low->PortsPerAgent, 1.0);
    }
    EXPECT_DOUBLE_EQ(low->m_AbandonRate, 0.2);
}

// For an IVR group, capacity is worked out from ports per agent, available agents, the dialing
// ports scaled by the hit percentage, and one spare port.
TEST_F(DialerDataTest, IVRGroupPortCapacity) {
    CSkillGroup g(1);
    g.TransferToIVREnabled = 1;
    g.PortsPerAgent = 1.5;
    g.AgentsLoggedIn = 10;
    g.AgentsAvailable = 4;
    g.PortsDialing = 4;
    g.m_HitRate = 0.5;  // 60 %
    // 1.5 x 4 - (4 x 60 / 100 = 2) + 1 = 5
    g.PortsAllocated = 5;
    // The test treats the group as at capacity when PortsAllocated does not exceed the computed 5,
    // and not at capacity at 6.
    EXPECT_TRUE(g.IsPortCapacityReached());
    g.PortsAllocated = 6;
    EXPECT_FALSE(g.IsPortCapacityReached());
    g.TransferToIVREnabled = 0;
    // Once IVR is off, the port-shortage flag alone reports capacity reached.
    g.m_bPortShortage = true;
    EXPECT_TRUE(g.IsPortCapacityReached());
}

// PreReserveAllIdleRecords marks both idle records and counts them.
TEST_F(DialerDataTest, PreReservationsExpire) {
    CSkillGroup* g = MakeGroup(5);
    for (int32_t id : {1, 2}) {
        Dlr d;
        d.id = id;
        g->Add(NewRecord(d, 5), true);
    }
    g->PreReserveAllIdleRecords();
    EXPECT_EQ(g->PreReservedRecordCount, 2);
    SetNow(kNow + 30);
    // At exactly 30 seconds old the reservations are kept; they expire only once older than the
    // limit.
    g->ReleaseExpiredPreReservations(30);
    EXPECT_EQ(g->PreReservedRecordCount, 2);
    SetNow(kNow + 31);
    // The manager's call releases the expired reservations of this group as well.
    CSkillGroupManager::Instance()->ReleaseExpiredPreReservations(30);
    EXPECT_EQ(g->PreReservedRecordCount, 0);
}

// The arm lambda enables the group and puts back nonzero reservation and port figures before each
// Disable.
TEST_F(DialerDataTest, DisableKeepsPortsWhileMaintenanceFlushesReservations) {
    CSkillGroup g(1);
    const auto arm = [&] {
        g.Enable();
        g.AgentsToReserveDelta = 3;
        g.PortsAllocated = 8;
        g.PortsUsedToDialDelta = 4;
        g.AgentsReserving = 2;
    };
    arm();
    // With the services in their default state, Disable clears both the agent reservations and the
    // allocated ports.
    g.Disable();
    EXPECT_FALSE(g.SkillGroupEnableStatus);
    EXPECT_EQ(g.AgentsToReserveDelta, 0);
    EXPECT_EQ(g.PortsAllocated, 0);
    services.state = 5;
    arm();
    // With services.state set to 5, Disable still clears the reservation delta but leaves
    // PortsAllocated and PortsUsedToDialDelta as they were.
    g.Disable();
    EXPECT_EQ(g.AgentsToReserveDelta, 0);
    EXPECT_EQ(g.PortsAllocated, 8);
    EXPECT_EQ(g.PortsUsedToDialDelta, 4);
    g.Type = SG_TYPE_OUTBOUND;
    // An outbound group is not marked deleted. An inbound one is, and its campaign name becomes
    // "*deleted*".
    EXPECT_FALSE(g.MarkDeleted());
    g.Type = SG_TYPE_INBOUND;
    EXPECT_TRUE(g.MarkDeleted());
    EXPECT_STREQ(g.CampaignName, "*deleted*");
}

TEST_F(DialerDataTest, SummaryLineOfAGroupWithoutCalls) {
    CSkillGroup* g = MakeGroup(5, SG_MODE_PROGRESSIVE);
    std::snprintf(g->CampaignName, sizeof g->CampaignName, "%s", "Spring");
    g->PeripheralNumber = 7;
    // A NaN hit rate on a group with no calls must still print as 0% in the summary line.
    g->m_HitRate = std::numeric_limits<double>::quiet_NaN();
    std::string line, header;
    // DumpSummaryLine fills a header and a fixed-width line. The peripheral number and skill ID
    // are zero-padded to five digits.
    g->DumpSummaryLine(line, header, 0);
    EXPECT_NE(header.find("Campaign name                     Skill ID"), std::string::npos);
    EXPECT_EQ(
        line.rfind("Spring                            00007 00005 N G O   0%   0%   0%   0%", 0),
        0u)
        << line;
    std::string config;
    g->DumpConfig(config);
    EXPECT_NE(config.find("SkillGroupID             : [5]\n"), std::string::npos);
    EXPECT_NE(config.find("TransferToIVREnabled     : [N]\n"), std::string::npos);
}

}  // namespace

namespace {

using namespace dialertest;

// Each case runs PortsPerAgentInPredictive on a fresh progressive group with one active dialer and
// 20 logged-in agents.
TEST_F(DialerDataTest, PredictiveFiguresWithinTheAllocatedPorts) {
    struct Case {
        const char* name;
        int32_t allocated;
        double ppa;
        int32_t reserving, reserved, dialing, available;
        int32_t needed, reserve, dial;
    };
    services.SetActiveDialers(1);
    // The test's figures fit the following. Needed is allocated / (ppa + 1), at least 1. Reserve
    // is the lesser of needed less reserving and the available agents, not below 0. Dial is
    // reserved x ppa less dialing, cut to the ports left after dialing, reserve and reserving. In
    // "over the ports": 4 x 2 - 2 = 6, cut to 6 - 2 - 1 - 1 = 2.
    const Case cases[] = {
        // 12 / (2 + 1) = 4 agents; 2 reserved agents dial 4 lines.
        {"twelve ports at two", 12, 2.0, 0, 2, 0, 10, 4, 4, 4},
        // Fewer agents available than needed.
        {"two available", 12, 2.0, 0, 2, 0, 2, 4, 2, 4},
        // Reserving agents count against the need; busy ports against the dial.
        {"reserving and dialing", 12, 2.0, 3, 3, 2, 10, 4, 1, 4},
        // Over the ports: the dial count gives way first, then the reservations.
        {"over the ports", 6, 2.0, 1, 4, 2, 10, 2, 1, 2},
        {"no room at all", 4, 2.0, 2, 4, 4, 10, 1, 0, 0},
        // One agent at least once two ports are allocated.
        {"two ports", 2, 4.0, 0, 0, 0, 10, 1, 1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CSkillGroup g(1);
        g.Mode = SG_MODE_PROGRESSIVE;
        g.PortsPerAgent = k.ppa;
        g.PortsAllocated = k.allocated;
        g.AgentsReserving = k.reserving;
        g.AgentsReserved = k.reserved;
        g.PortsDialing = k.dialing;
        g.AgentsLoggedIn = 20;
        g.AgentsAvailable = k.available;
        g.PortsPerAgentInPredictive();
        EXPECT_EQ(g.AgentsNeeded, k.needed);
        EXPECT_EQ(g.AgentsToReserveDelta, k.reserve);
        EXPECT_EQ(g.PortsUsedToDialDelta, k.dial);
        // The max covers "no room at all", where 4 dialing and 2 reserving already exceed the 4
        // allocated ports.
        EXPECT_LE(
            g.PortsDialing + g.AgentsToReserveDelta + g.PortsUsedToDialDelta + g.AgentsReserving,
            std::max(k.allocated, k.dialing + k.reserving));
    }
}

TEST_F(DialerDataTest, AgentsReadySoonDecayWithoutReservations) {
    CSkillGroup g(1);
    g.Mode = SG_MODE_PROGRESSIVE;
    g.AgentsReadyIn8Secs = 9;
    g.PortsAllocated = 0;
    // With no ports allocated nothing is reserved, and the ready-soon figure holds for nine ticks.
    for (int i = 0; i < 9; ++i) g.PortsPerAgentInPredictive();
    EXPECT_EQ(g.AgentsReadyIn8Secs, 9);
    g.PortsPerAgentInPredictive();  // the tenth tick without a reservation
    EXPECT_EQ(g.AgentsReadyIn8Secs, 3);
    g.PortsAllocated = 6;
    g.AgentsLoggedIn = g.AgentsAvailable = 5;
    // With 6 ports and 5 available agents, 2 agents are reserved, and the ready-soon figure drops
    // from 3 to 1.
    g.PortsPerAgentInPredictive();  // reserves 2
    EXPECT_EQ(g.AgentsReadyIn8Secs, 1);
}

// With enhanced dialing on, the answering-machine call count is added on top of the rounded
// reserved x ppa figure.
TEST_F(DialerDataTest, EnhancedDialingAddsAnsweringMachineCalls) {
    CSkillGroup g(1);
    g.Mode = SG_MODE_PROGRESSIVE;
    g.PortsPerAgent = 1.5;
    g.PortsAllocated = 20;
    g.AgentsReserved = 2;
    g.AMDCallCount = 2;
    g.EnhancedPredictiveDialing = 1;
    g.PortsPerAgentInPredictive();
    EXPECT_EQ(g.PortsUsedToDialDelta, 5);  // floor(3 + 0.5) + 2
    EXPECT_TRUE(Logged(
        "(SG)\tPortsPerAgentInPredictive(): AMDCallCount is 2 and EnhancedPredictiveDialing is 1"));
}

TEST_F(DialerDataTest, IVRGroupReservesNoAgentsAndDialsWithinItsPorts) {
    CSkillGroup g(1);
    g.Mode = SG_MODE_PREDICTIVE;
    g.TransferToIVREnabled = 1;
    g.PortsPerAgent = 2.0;
    g.AgentsLoggedIn = 10;
    g.AgentsAvailable = 10;
    g.PortsDialing = 3;
    g.AgentsToReserveDelta = 5;
    g.PortsAllocated = 8;
    g.PortsPerAgentInIVR();
    EXPECT_EQ(g.AgentsToReserveDelta, 0);
    EXPECT_EQ(g.AgentsNeeded, 0);
    // After the step, AgentsReserving equals the 3 dialing ports, while AgentsToReserveDelta and
    // AgentsNeeded are cleared.
    EXPECT_EQ(g.AgentsReserving, 3);
    EXPECT_EQ(g.PortsUsedToDialDelta, 8);  // 20 - 3 capped at 8
    g.PortsDialing = 25;
    g.PortsPerAgentInIVR();
    // With 25 ports dialing, 20 - 25 is negative and the dial count stops at 0.
    EXPECT_EQ(g.PortsUsedToDialDelta, 0);
}

// In preview mode, needed is floor(ports / (ppa + 1) + 0.5), and the reservation delta is needed
// less the agents already reserving.
TEST_F(DialerDataTest, PreviewReservesOneAgentPerLine) {
    CSkillGroup g(1);
    g.AgentsLoggedIn = g.AgentsAvailable = 10;
    g.PortsAllocated = 9;
    g.PortsPerAgent = 1.0;
    g.AgentsReserving = 2;
    g.Mode = SG_MODE_PREVIEW;
    g.AgentsToReserveInPreview();
    EXPECT_EQ(g.AgentsNeeded, 5);  // floor(4.5 + 0.5)
    EXPECT_EQ(g.AgentsToReserveDelta, 3);
    g.Mode = SG_MODE_PREVIEW_DIRECT;
    g.AgentsToReserveInPreview();
    // In preview-direct mode each of the 9 allocated ports needs one agent: 9 - 2 reserving = 7.
    EXPECT_EQ(g.AgentsNeeded, 9);
    EXPECT_EQ(g.AgentsToReserveDelta, 7);
    g.AgentsAvailable = 1;
    g.AgentsToReserveInPreview();
    // With one available agent the delta is cut to 1.
    EXPECT_EQ(g.AgentsToReserveDelta, 1);

    g.PortsPerAgent = 2.0;
    g.AgentsToReserveDelta = 1;
    // 3 agents x 2 - 1 busy = 5, cut to the 9 - 1 - 1 - 3 = 4 ports left.
    EXPECT_EQ(g.ComputeDialCount(3, 1), 4);
    g.PortsAllocated = 20;
    EXPECT_EQ(g.ComputeDialCount(3, 1), 5);
}

// The request asks for RecordsToCache records for group 6001. A failed send returns kNoLink and
// leaves the request counter and time as they were.
TEST_F(DialerDataTest, RecordRequestGoesOutAsMessage160) {
    CSkillGroup* g = MakeGroup(6001);
    g->RecordsToCache = 40;
    services.failSends = true;
    EXPECT_EQ(g->SendRecordRequest(), CSkillGroupServices::kNoLink);
    EXPECT_EQ(g->m_RecordsRequested, 0);
    services.failSends = false;
    SetNow(kNow + 5);
    // A successful send sets m_RecordsRequested and stamps m_LastRequestTime with the current
    // time.
    EXPECT_EQ(g->SendRecordRequest(), 0);
    EXPECT_EQ(g->m_RecordsRequested, 1);
    EXPECT_EQ(g->m_LastRequestTime, kNow + 5);
    // The one packet sent must match this 20-byte image exactly.
    const std::vector<uint8_t> expected = {160, 0, 0,  0, 0, 0, 0,    0,    10, 0,
                                           0,   0, 40, 0, 0, 0, 0x71, 0x17, 0,  0};
    ASSERT_EQ(services.sent.size(), 1u);
    EXPECT_EQ(services.sent[0], expected);
}

}  // namespace
