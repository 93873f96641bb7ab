// A skill group from its configuration record, built at hand-written
// offsets, and the outbound-mode mapping.
#include "dialer/config/SkillGroupRecord.h"

#include <bit>

#include "dialer/tests/DialerDataTestSupport.h"

namespace {

using namespace dialertest;

// bit_cast copies the double's 8 bytes into an int64_t of the same size, which Le64 writes
// little-endian.
void LeF64(uint8_t* p, size_t off, double v) {
    Le64(p, off, std::bit_cast<int64_t>(v));
}

// The record fields the tests vary; the defaults describe a predictive outbound group with dialed
// number 7001, abandon rate on at 2.5 and CPA not turned off.
struct Sgr {
    int32_t outboundMode = 1;
    int32_t ivr = 0;
    std::string dialedNumber = "7001";
    int32_t abandonFlag = 1;
    double abandonRate = 2.5;
    int32_t cpaOff = 0;
};

// Builds a zero-filled 248-byte record and writes each field at its fixed offset; bytes no line
// writes stay zero.
std::array<uint8_t, 248> MakeSgr(const Sgr& s) {
    std::array<uint8_t, 248> r{};
    uint8_t* p = r.data();
    Le32(p, 0, 31);    // peripheral number
    Le32(p, 4, 5000);  // peripheral ID
    Le32(p, 8, 6001);  // skill group ID
    Le32(p, 12, s.outboundMode);
    Le32(p, 20, 1);   // overflow agents
    Le32(p, 24, 80);  // agent percentage
    Le32(p, 28, 1);   // auto-answer
    Le32(p, 32, 25);  // records to cache
    Text(p, 36, s.dialedNumber);
    // The 36 'C's fill bytes 48 to 83 with no terminator; the parsed campaign name keeps only 35
    // of them.
    Text(p, 48, std::string(36, 'C'));  // fills the field: cut to 35
    Le32(p, 84, s.abandonFlag);
    LeF64(p, 88, 2.25);
    LeF64(p, 96, 4.0);
    Le32(p, 104, 5);
    Le16(p, 108, 3);
    Le32(p, 112, 11);
    Le32(p, 116, 12);
    Le32(p, 120, 13);
    Le32(p, 124, 8);
    Le32(p, 128, s.ivr);
    Le32(p, 132, 1);
    Le32(p, 136, 3);
    Le32(p, 140, 1);
    Text(p, 144, "8100");
    Text(p, 156, "8200");
    Le32(p, 168, s.cpaOff);
    Text(p, 176, "9");
    // Given as a percentage: 2.5 becomes 0.025 in the group's algorithm.
    LeF64(p, 192, s.abandonRate);
    Le32(p, 200, 60);
    LeF64(p, 208, 0.5);
    // Seven words, 100 to 106, at offsets 216 to 243; the first is read as RecordWaveFileEnabled
    // (100) and the last as CPAMaxTimeAnalysis (106).
    for (int i = 0; i < 7; ++i) Le32(p, 216 + 4 * i, 100 + i);
    return r;
}

// Every field must start where the previous one ended, and the last must end at byte 248, so the
// table has no gaps or overlaps.
TEST(SkillGroupRecordLayout, FieldsTileTheRecord) {
    size_t next = 0;
    for (size_t i = 0; i < kSkillGroupRecordFieldCount; ++i) {
        EXPECT_EQ(static_cast<size_t>(kSkillGroupRecordFields[i].offset), next)
            << kSkillGroupRecordFields[i].name;
        next = kSkillGroupRecordFields[i].offset + kSkillGroupRecordFields[i].width;
    }
    EXPECT_EQ(next, 248u);
}

TEST_F(DialerDataTest, SkillGroupFromItsRecord) {
    auto bytes = MakeSgr({});
    // The second argument becomes TalkTimeAverage (45) and the third becomes
    // EnhancedPredictiveDialing (1).
    auto g = SkillGroupFromRecord(std::span<const uint8_t, 248>(bytes), 45, 1);
    EXPECT_EQ(g->SkillGroupID, 6001);
    EXPECT_EQ(g->VDN, 6001);
    EXPECT_EQ(g->PeripheralNumber, 31);
    EXPECT_EQ(g->PeripheralID, 5000);
    EXPECT_EQ(g->Mode, SG_MODE_PREDICTIVE);
    EXPECT_EQ(g->Type, SG_TYPE_OUTBOUND);
    EXPECT_FALSE(g->SkillGroupEnableStatus);
    EXPECT_EQ(g->OverflowAgents, 1);
    EXPECT_EQ(g->AgentPercentage, 80);
    EXPECT_TRUE(g->AutoAnswerReservation);
    EXPECT_EQ(g->RecordsToCache, 25);
    EXPECT_STREQ(g->DialedNumber, "7001");
    EXPECT_EQ(std::string(g->CampaignName), std::string(35, 'C'));
    EXPECT_EQ(g->PortsPerAgent, 2.25);
    EXPECT_EQ(g->ConfiguredPortsPerAgent, 2.25);
    EXPECT_EQ(g->MaximumLinesPerAgent, 4.0);
    EXPECT_EQ(g->NoAnswerRingLimit, 5);
    EXPECT_EQ(g->MinimumCallDuration, 3);
    EXPECT_EQ(g->m_ConfigValue3, 13);
    EXPECT_EQ(g->IVRPortCount, 8);
    EXPECT_EQ(g->IPAMDTreatmentMode, 3);
    EXPECT_STREQ(g->IVRExt, "8100");
    EXPECT_STREQ(g->AbandonExt, "8200");
    EXPECT_EQ(g->IPCPAEnabled, 1);
    EXPECT_STREQ(g->Prefix, "9");
    EXPECT_EQ(g->AbandonRate, 2.5);
    // The algorithm holds the abandon rate as a fraction, 2.5 / 100.
    EXPECT_EQ(g->Algorithm()->PredictiveAbandonRateMax, 0.025);
    EXPECT_EQ(g->Algorithm()->SkillGroupID, 6001);
    EXPECT_EQ(g->PredictiveCorrectionPace, 60);
    EXPECT_EQ(g->PredictiveGain, 0.5);
    EXPECT_EQ(g->RecordWaveFileEnabled, 100);
    EXPECT_EQ(g->CPAMaxTimeAnalysis, 106);
    EXPECT_EQ(g->TalkTimeAverage, 45);
    EXPECT_EQ(g->EnhancedPredictiveDialing, 1);
    EXPECT_TRUE(
        Logged("(CFGLB)\tProcessSkillGroups(): Skill: [6001], Mode: Dedicated-Predictive."));

    // With the abandon flag off, AbandonRate becomes 100.0 whatever rate the record holds; a set
    // CPA-off word turns IPCPAEnabled to 0.
    Sgr s;
    s.abandonFlag = 0;
    s.cpaOff = 1;
    bytes = MakeSgr(s);
    g = SkillGroupFromRecord(std::span<const uint8_t, 248>(bytes), 45, 0);
    EXPECT_EQ(g->AbandonRate, 100.0);
    EXPECT_EQ(g->IPCPAEnabled, 0);
}

// Maps each outbound mode to a mode and type, with the log line naming it. Preview and
// preview-direct modes (3, 4, 7, 8) force PortsPerAgent to 1.0 instead of the record's 2.25.
// Unknown or negative modes fall back to inbound.
TEST_F(DialerDataTest, OutboundModesAndTheInboundFallbacks) {
    struct Case {
        Sgr s;
        int32_t mode, type;
        double ppa;
        const char* line;
    };
    const auto sgr = [](int32_t m, int32_t ivr, const char* dn) {
        Sgr s;
        s.outboundMode = m;
        s.ivr = ivr;
        s.dialedNumber = dn;
        return s;
    };
    const Case cases[] = {
        {sgr(0, 0, "7001"), 0, 1, 2.25,
         "(CFGLB)\tProcessSkillGroups(): Skill: [6001], Mode: Inbound."},
        {sgr(2, 0, "7001"), 2, 3, 2.25, "Skill: [6001], Mode: Blended-Predictive."},
        {sgr(3, 0, "7001"), 1, 2, 1.0, "Skill: [6001], Mode: Dedicated-Preview."},
        {sgr(4, 0, "7001"), 1, 3, 1.0, "Skill :[6001], Mode: Blended-Preview."},
        {sgr(5, 0, "7001"), 3, 2, 2.25, "Skill: [6001], Mode: Dedicated-Progressive."},
        {sgr(6, 0, "7001"), 3, 3, 2.25, "Skill: [6001], Mode: Blended-Progressive."},
        {sgr(7, 0, "7001"), 5, 2, 1.0, "Skill: [6001], Mode: Dedicated-Preview-Direct."},
        {sgr(8, 0, "7001"), 5, 3, 1.0, "Skill: [6001], Mode: Blended-Preview-Direct."},
        {sgr(9, 0, "7001"), 0, 1, 2.25, "Skill: [6001], Mode: ***Unknown***"},
        {sgr(-1, 0, "7001"), 0, 1, 2.25, "Router admin script provided invalid outbound variable"},
        // IVR transfer in preview mode ends inbound.
        {sgr(4, 1, "7001"), 0, 1, 1.0,
         "Skill: [6001] - Transfer to IVR will not run in Preview Mode"},
        // No service extension and no IVR: inbound.
        {sgr(1, 0, ""), 0, 1, 2.25,
         "Skill: [6001], Mode: Inbound (due to EMPTY service extension)."},
        // An IVR group needs none.
        {sgr(1, 1, ""), 2, 2, 2.25, "Skill: [6001], Mode: Dedicated-Predictive."},
    };
    for (const Case& k : cases) {
        // The file sink is emptied for each case, so the search below sees only this case's log
        // lines.
        sinks.file.clear();
        auto bytes = MakeSgr(k.s);
        auto g = SkillGroupFromRecord(std::span<const uint8_t, 248>(bytes), 45, 0);
        SCOPED_TRACE(k.line);
        EXPECT_EQ(g->Mode, k.mode);
        EXPECT_EQ(g->Type, k.type);
        EXPECT_EQ(g->PortsPerAgent, k.ppa);
        EXPECT_FALSE(g->SkillGroupEnableStatus);
        bool found = false;
        // A substring match, so a case may give just the tail of a log line.
        for (const auto& l : Lines()) found |= l.find(k.line) != std::string::npos;
        EXPECT_TRUE(found);
    }
}

// A 280 message carrying the given records.
std::vector<uint8_t> SkillGroupsMessage(const std::vector<std::array<uint8_t, 248>>& records,
                                        int32_t declared = -1) {
    // A 16-byte header with the type at offset 0 and the count at offset 4, followed by the
    // records; a `declared` value of 0 or more replaces the real count.
    std::vector<uint8_t> m(16, 0);
    Le32(m.data(), 0, 280);
    Le32(m.data(), 4, declared >= 0 ? declared : static_cast<int32_t>(records.size()));
    for (const auto& r : records) m.insert(m.end(), r.begin(), r.end());
    return m;
}

// A bare 16-byte message whose word at offset 12 carries the group ID or number that the handler
// acts on.
std::vector<uint8_t> WordMessage(int32_t type, int32_t count, int32_t word12) {
    std::vector<uint8_t> m(16, 0);
    Le32(m.data(), 0, type);
    Le32(m.data(), 4, count);
    Le32(m.data(), 12, word12);
    return m;
}

TEST_F(DialerDataTest, SkillGroupMessagesReachTheManager) {
    OVLLibrary::Instance().SetTraceMask(0x04);
    auto predictive = MakeSgr({});
    Sgr in;
    in.outboundMode = 0;
    auto inbound = MakeSgr(in);
    // The second record's skill group ID (bytes 8 to 11) is overwritten after building, so the two
    // groups differ.
    Le32(inbound.data(), 8, 6002);
    auto msg = SkillGroupsMessage({predictive, inbound});
    // Returns the number of groups taken, here 2.
    EXPECT_EQ(ProcessSkillGroupsMessage(msg.data(), msg.size(), 30, 0), 2);
    EXPECT_TRUE(Logged("(CFGLB)\tProcessSkillGroups(): Config received: [2] skill group(s)."));
    CSkillGroupManager* m = CSkillGroupManager::Instance();
    ASSERT_NE(m->Get(6001), nullptr);
    ASSERT_NE(m->Get(6002), nullptr);
    // Only the inbound group's records are released.
    EXPECT_EQ(services.released, (std::vector<int32_t>{6002}));

    // The same group again updates it in place.
    CSkillGroup* before = m->Get(6001);
    Sgr again;
    again.dialedNumber = "7002";
    auto update = SkillGroupsMessage({MakeSgr(again)});
    EXPECT_EQ(ProcessSkillGroupsMessage(update.data(), update.size(), 30, 0), 1);
    // The same pointer proves the existing group was updated rather than replaced.
    EXPECT_EQ(m->Get(6001), before);
    EXPECT_STREQ(before->DialedNumber, "7002");

    // A count the message does not hold takes nothing.
    auto lying = SkillGroupsMessage({predictive}, 2);
    // One record present but two declared returns -1. So do a negative count and a length of 10,
    // which is shorter than the 16-byte header.
    EXPECT_EQ(ProcessSkillGroupsMessage(lying.data(), lying.size(), 30, 0), -1);
    auto negative = SkillGroupsMessage({}, 0);
    Le32(negative.data(), 4, -3);
    EXPECT_EQ(ProcessSkillGroupsMessage(negative.data(), negative.size(), 30, 0), -1);
    EXPECT_EQ(ProcessSkillGroupsMessage(negative.data(), 10, 30, 0), -1);

    // 560 deletes inbound groups only.
    auto del = WordMessage(560, 1, 6002);
    // On an inbound group, deletion marks it Deleted and renames its campaign; on the outbound
    // 6001 it is refused and logged.
    DeleteSkillGroupsMessage(del.data(), del.size());
    EXPECT_TRUE(m->Get(6002)->Deleted);
    EXPECT_STREQ(m->Get(6002)->CampaignName, "*deleted*");
    auto delOut = WordMessage(560, 1, 6001);
    DeleteSkillGroupsMessage(delOut.data(), delOut.size());
    EXPECT_FALSE(m->Get(6001)->Deleted);
    EXPECT_TRUE(
        Logged("(CFGLB)\tDeleteSkillGroups(): Error deleting skill group with SkillTargetID: "
               "[6001], because the skill type is not inbound."));

    // 235 releases one group's records, or every group's for an unknown ID.
    services.released.clear();
    auto rel = WordMessage(235, 0, 6001);
    ReleaseSkillGroupRecordsMessage(rel.data(), rel.size());
    auto relAll = WordMessage(235, 0, 999);
    ReleaseSkillGroupRecordsMessage(relAll.data(), relAll.size());
    // A known ID releases its own records; the unknown ID 999 leads to a release with 0.
    EXPECT_EQ(services.released, (std::vector<int32_t>{6001, 0}));

    // 490 sets the number of active dialers.
    auto active = WordMessage(490, 0, 3);
    ActiveDialersMessage(active.data(), active.size());
    EXPECT_EQ(services.ActiveDialers(), 3);
}

// A query for a known group sends exactly one reply; a query for an unknown ID sends nothing, so
// only one message is sent.
TEST_F(DialerDataTest, AgentsForDialerAnswer) {
    CSkillGroup* g = MakeGroup(6001);
    g->AgentsLoggedIn = 7;
    g->AgentPercentage = 50;
    auto q = WordMessage(540, 0, 6001);
    QueryDialerAgentsMessage(q.data(), q.size());
    auto unknown = WordMessage(540, 0, 6009);
    QueryDialerAgentsMessage(unknown.data(), unknown.size());
    ASSERT_EQ(services.sent.size(), 1u);
    const std::vector<uint8_t> expected = {0x26, 0x02, 0,    0,    1, 0, 0, 0, 10, 0,
                                           0,    0,    0x71, 0x17, 0, 0, 3, 0, 0,  0};
    EXPECT_EQ(services.sent[0], expected);
}

TEST_F(DialerDataTest, CallbackConfigurationSwitchesTheCallbackGroup) {
    OVLLibrary::Instance().SetTraceMask(0x10);
    // A 28-byte message of type 500 whose words at offsets 12 to 24 hold the reserve retry time,
    // the time to check for records, the ring limit for group -1 and the personal-callback switch.
    std::vector<uint8_t> m(28, 0);
    Le32(m.data(), 0, 500);
    Le32(m.data(), 12, 30);
    Le32(m.data(), 16, 60);
    Le32(m.data(), 20, 4);
    Le32(m.data(), 24, 1);
    CallbackConfiguration c;
    ASSERT_TRUE(CallbackConfigurationMessage(m.data(), m.size(), c));
    EXPECT_EQ(c.ReserveRetryTime, 30);
    EXPECT_EQ(c.TimeToCheckForRecs, 60);
    CSkillGroup* cb = CSkillGroupManager::Instance()->Get(-1);
    EXPECT_TRUE(cb->PersonalCallbackEnabled);
    EXPECT_EQ(cb->NoAnswerRingLimit, 4);
    EXPECT_TRUE(services.released.empty());
    EXPECT_TRUE(
        Logged("(CFGLB)\tProcessCallback(): Config received: personal callbacks: [Enabled]."));
    Le32(m.data(), 24, 0);
    ASSERT_TRUE(CallbackConfigurationMessage(m.data(), m.size(), c));
    EXPECT_FALSE(cb->PersonalCallbackEnabled);
    // Turning callbacks off releases group -1's records, which turning them on did not do; a
    // message one byte short is rejected.
    EXPECT_EQ(services.released, (std::vector<int32_t>{-1}));
    EXPECT_FALSE(CallbackConfigurationMessage(m.data(), 27, c));
}

}  // namespace
