// The skill-group manager: the callback group, reconfiguration of a group in
// place, iteration, the totals and the operator dumps.
#include "dialer/model/CSkillGroupManager.h"

#include <algorithm>

#include "dialer/tests/DialerDataTestSupport.h"

namespace {

using namespace dialertest;

// Builds an outbound group with a fixed dialed number, campaign "Spring", abandon rate 2.0 and
// pace 90; only the id, mode and ratio vary, so a second call with the same id acts as a
// reconfiguration of the group already held.
CSkillGroup* Configured(int32_t id, int32_t mode, double ppa) {
    auto* g = new CSkillGroup(id);
    g->Mode = mode;
    g->Type = SG_TYPE_OUTBOUND;
    g->PortsPerAgent = ppa;
    std::snprintf(g->DialedNumber, sizeof g->DialedNumber, "%s", "7001");
    std::snprintf(g->CampaignName, sizeof g->CampaignName, "%s", "Spring");
    g->AbandonRate = 2.0;
    g->PredictiveCorrectionPace = 90;
    return g;
}

// The singleton already holds the callback group under id -1 before any Add, with fixed settings
// and findable by its campaign name.
TEST_F(DialerDataTest, ManagerStartsWithTheCallbackGroup) {
    CSkillGroupManager* m = CSkillGroupManager::Instance();
    CSkillGroup* cb = m->Get(-1);
    ASSERT_NE(cb, nullptr);
    EXPECT_STREQ(cb->CampaignName, "Callback");
    EXPECT_EQ(cb->Mode, SG_MODE_CALLBACK);
    EXPECT_EQ(cb->Type, SG_TYPE_OUTBOUND);
    EXPECT_EQ(cb->VDN, -1);
    EXPECT_FALSE(cb->SkillGroupEnableStatus);
    EXPECT_EQ(cb->IPCPAEnabled, 1);
    EXPECT_EQ(cb->IPAMDTreatmentMode, 2);
    EXPECT_EQ(cb->IPAnswerDetectEnabled, 1);
    EXPECT_EQ(m->FindByCampaignName("Callback", 0), cb);
}

TEST_F(DialerDataTest, ReconfiguringAPredictiveGroup) {
    CSkillGroupManager* m = CSkillGroupManager::Instance();
    CSkillGroup* g = m->Add(Configured(5, SG_MODE_PREDICTIVE, 2.5));
    // SetPortsPerAgent fixes the configured ratio (ConfiguredPortsPerAgent), while the live ratio
    // and the algorithm's are then moved to 2.2 to stand for a value pacing has drifted to.
    g->SetPortsPerAgent(2.5);
    g->PortsPerAgent = 2.2;  // as the algorithm left it
    g->Algorithm()->SetPPA(2.2);

    // The same configured ratio leaves the algorithm's value alone.
    EXPECT_EQ(m->Add(Configured(5, SG_MODE_PREDICTIVE, 2.5)), g);
    // Re-adding with the unchanged 2.5 returns the same group object and leaves 2.2 in place; the
    // abandon rate of 2.0 reaches the algorithm as the fraction 0.02.
    EXPECT_EQ(g->PortsPerAgent, 2.2);
    EXPECT_EQ(g->Algorithm()->CurrentRatio(), 2.2);
    EXPECT_EQ(g->Algorithm()->PredictiveAbandonRateMax, 0.02);
    EXPECT_EQ(g->Algorithm()->PredictiveCorrectionPace, 90);

    // A new one resets both.
    m->Add(Configured(5, SG_MODE_PREDICTIVE, 2.0));
    EXPECT_EQ(g->PortsPerAgent, 2.0);
    EXPECT_EQ(g->ConfiguredPortsPerAgent, 2.0);
    EXPECT_EQ(g->Algorithm()->CurrentRatio(), 2.0);
    // A ratio change that stays in predictive mode sends no pacing request.
    EXPECT_TRUE(services.requests.empty());

    // Moving to preview stops predictive pacing: reserve 0, dial 0.
    g->Enable();
    // The group is enabled first so the switch to preview can be seen to disable it and force its
    // ratio to 1.0.
    m->Add(Configured(5, SG_MODE_PREVIEW, 2.0));
    EXPECT_EQ(g->Mode, SG_MODE_PREVIEW);
    EXPECT_EQ(g->PortsPerAgent, 1.0);
    EXPECT_FALSE(g->SkillGroupEnableStatus);
    // Exactly two requests: id 2050 with count 0, then id 2070.
    ASSERT_EQ(services.requests.size(), 2u);
    EXPECT_EQ(services.requests[0].id, 2050);
    EXPECT_EQ(services.requests[0].count, 0);
    EXPECT_EQ(services.requests[1].id, 2070);

    // A blank dialed number keeps the old one, with a warning.
    CSkillGroup* blank = Configured(5, SG_MODE_PREVIEW, 1.0);
    // A lone space counts as blank, so "7001" is kept rather than overwritten.
    blank->DialedNumber[0] = ' ';
    blank->DialedNumber[1] = '\0';
    m->Add(blank);
    EXPECT_STREQ(g->DialedNumber, "7001");
    EXPECT_TRUE(
        Logged("(SGMGR)\tAdd(): Warning: Unable to reset dialed number extension because it is "
               "blank."));
}

TEST_F(DialerDataTest, IterationVisitsEveryGroupOnce) {
    CSkillGroupManager* m = CSkillGroupManager::Instance();
    for (int32_t id : {30, 10, 20}) m->Add(Configured(id, SG_MODE_PREDICTIVE, 1.5));
    std::vector<int32_t> seen;
    CSkillGroup* g = nullptr;
    // Visits in ascending id order with the callback group (-1) first; group 15, added while the
    // cursor sits at 10, is still reached because its id lies ahead of the cursor.
    for (SkillGroupPosition pos = m->StartIteration(); pos;) {
        pos = m->GetNext(pos, g);
        seen.push_back(g->SkillGroupID);
        if (g->SkillGroupID == 10) m->Add(Configured(15, SG_MODE_PREDICTIVE, 1.5));
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{-1, 10, 15, 20, 30}));
}

TEST_F(DialerDataTest, TotalsAndEmptyGroups) {
    CSkillGroupManager* m = CSkillGroupManager::Instance();
    CSkillGroup* a = m->Add(Configured(1, SG_MODE_PREDICTIVE, 1.5));
    CSkillGroup* b = m->Add(Configured(2, SG_MODE_PREVIEW, 1.0));
    a->Today.attempted = 10;
    b->Today.attempted = 5;
    a->Today.voice = 3;
    b->Today.error = 2;
    CSkillGroup* cb = m->Get(-1);
    Pcb p;
    p.start = kNow - 100;
    // Two idle callback records, the second marked agent-not-ready through its SIP response code,
    // so both count as idle and one as not ready.
    cb->Add(NewCallback(p), true);
    p.callbackListId = 501;
    CCustomer* notReady = NewCallback(p);
    notReady->SetSIPResponseCode(kPcbAgentNotReady);
    cb->Add(notReady, true);
    // attempted is 10 + 5 from the two groups' Today counters; voice and errors each come from one
    // group.
    const SkillGroupTotals t = m->GetTotals();
    EXPECT_EQ(t.attempted, 15);
    EXPECT_EQ(t.voice, 3);
    EXPECT_EQ(t.errors, 2);
    EXPECT_EQ(t.callbackRecords, 2);
    EXPECT_EQ(t.callbackIdle, 2);
    EXPECT_EQ(t.callbackIdleAgentNotReady, 1);

    // One request only, for group 1; the preview group 2 brings none.
    EXPECT_TRUE(m->ReleaseReservationsOfEmptyGroups());
    ASSERT_EQ(services.requests.size(), 1u);
    EXPECT_EQ(services.requests[0].group, 1);

    a->m_CallsAttempted = 10;
    m->LogSkillStats(20);
    EXPECT_TRUE(Logged("(SGMGR)\tSkill: 00000[R:O:D] - Ca: 000010"));
}

// The console's dumps: one group's records, and every group's summary line
// after the header, which only a group the campaign manager configured brings.
TEST_F(DialerDataTest, DumpsOfOneGroupsRecordsAndOfEveryGroupsStatistics) {
    CSkillGroupManager* m = CSkillGroupManager::Instance();
    std::string out = "kept";
    // With only the callback group, DumpStatistics returns false and leaves out untouched;
    // DumpSkillGroup on an id not yet added does the same.
    EXPECT_FALSE(m->DumpStatistics(out, 20)) << "the callback group alone";
    m->DumpSkillGroup(7, out);
    EXPECT_EQ(out, "kept");

    CSkillGroup* g = m->Add(Configured(7, SG_MODE_PREDICTIVE, 1.5));
    g->PeripheralNumber = 3;
    Dlr d;
    g->Add(NewRecord(d, 7), true);
    d.id = 2;
    d.phone = "5550002";
    g->Add(NewRecord(d, 7), true);
    out.clear();
    m->DumpSkillGroup(7, out);
    // rfind at position 0 checks the dump begins with record 1; two records give exactly two
    // newlines.
    EXPECT_EQ(out.rfind("CustRec - DialingListId: 000000001, CampaignID: 0000010, ", 0), 0u) << out;
    EXPECT_NE(out.find("\nCustRec - DialingListId: 000000002, "), std::string::npos) << out;
    EXPECT_NE(out.find("Phone: [5550002]"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
    out.clear();
    // out was cleared, so an unknown id shows as an empty string.
    m->DumpSkillGroup(8, out);
    EXPECT_EQ(out, "") << "no such group";

    // The header is followed by a rule of 150 '=' characters; rows follow in id order, callback
    // first, and group 7's row shows peripheral 3 and id 7 as 00003 00007.
    ASSERT_TRUE(m->DumpStatistics(out, 20));
    const size_t header = out.find(
        "\nCampaign name                     Skill ID    E M T H-RT Err  Abnd Cncl R-Idle/Used "
        "PreR PPA   SG-Ports   LogIn Av-Skl Av-Dlr Rsrve Rsrvd/Max Dial Talk Agnt %\n" +
        std::string(150, '=') + "\n");
    const size_t callback = out.find("\nCallback                          00000 -0001 N A O ");
    const size_t spring = out.find("\nSpring                            00003 00007 N R O ");
    EXPECT_NE(header, std::string::npos) << out;
    EXPECT_LT(header, callback) << out;
    EXPECT_NE(callback, std::string::npos) << out;
    EXPECT_LT(callback, spring) << out;
    EXPECT_NE(spring, std::string::npos) << out;
    // The search starts at Spring's row, so "2/0" idle/used, pre-reserved 0 and PPA 1.50 are read
    // from group 7 and not from the callback row.
    EXPECT_NE(out.find("    2/    0    0  1.50", spring), std::string::npos)
        << "two idle records, none pre-reserved:\n"
        << out;
}

}  // namespace
