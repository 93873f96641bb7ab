// A skill group from its configuration record, built at hand-written
// offsets, and the outbound-mode mapping.
#include "dialer/SkillGroupRecord.h"

#include <bit>

#include "dialer/tests/DialerDataTestSupport.h"

namespace {

using namespace dialertest;

// std::bit_cast keeps the double's exact bit pattern, which Le64 then stores little-endian.
void LeF64(uint8_t* p, size_t off, double v) {
    Le64(p, off, std::bit_cast<int64_t>(v));
}

// The only fields the tests vary; MakeSgr fixes every other field.
struct Sgr {
    int32_t outboundMode = 1;
    int32_t ivr = 0;
    std::string dialedNumber = "7001";
    int32_t abandonFlag = 1;
    double abandonRate = 2.5;
    int32_t cpaOff = 0;
};

// Bytes 16..19 and 172..175 are left zero. The seven words written last fill 216..243.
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
    Text(p, 48, std::string(36, 'C'));  // fills the field: cut to 35
    Le32(p, 84, s.abandonFlag);
    // This value is expected in both PortsPerAgent and ConfiguredPortsPerAgent.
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
    // Stored as a percent: 2.5 here shows up as 2.5 in AbandonRate and as 0.025 in the algorithm's
    // maximum.
    LeF64(p, 192, s.abandonRate);
    Le32(p, 200, 60);
    LeF64(p, 208, 0.5);
    // The words hold 100 through 106. The test reads the first as RecordWaveFileEnabled (100) and
    // the last as CPAMaxTimeAnalysis (106).
    for (int i = 0; i < 7; ++i) Le32(p, 216 + 4 * i, 100 + i);
    return r;
}

// Each field must start where the previous one ended, with no gap and no overlap, and the last
// must end at 248.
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
    // The two trailing arguments come back as TalkTimeAverage (45) and EnhancedPredictiveDialing
    // (1).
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
    // 36 'C's fill the 36-byte field with no terminator, yet only 35 are kept.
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

    // With the abandon flag at 0, AbandonRate becomes 100.0 even though the record still holds
    // 2.5. A CPA-off value of 1 turns IPCPAEnabled off.
    Sgr s;
    s.abandonFlag = 0;
    s.cpaOff = 1;
    bytes = MakeSgr(s);
    g = SkillGroupFromRecord(std::span<const uint8_t, 248>(bytes), 45, 0);
    EXPECT_EQ(g->AbandonRate, 100.0);
    EXPECT_EQ(g->IPCPAEnabled, 0);
}

// Each case pairs a raw outbound value with the expected mode, type and ports per agent. The
// preview values 3, 4, 7 and 8 force PortsPerAgent to 1.0, while 9 and -1 fall back to mode 0,
// type 1.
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
    // The log is cleared per case so the search below sees only that build's lines. The match is a
    // substring match, unlike the prefix match in Logged.
    for (const Case& k : cases) {
        sinks.file.clear();
        auto bytes = MakeSgr(k.s);
        auto g = SkillGroupFromRecord(std::span<const uint8_t, 248>(bytes), 45, 0);
        SCOPED_TRACE(k.line);
        EXPECT_EQ(g->Mode, k.mode);
        EXPECT_EQ(g->Type, k.type);
        EXPECT_EQ(g->PortsPerAgent, k.ppa);
        // No outbound value enables the group on creation.
        EXPECT_FALSE(g->SkillGroupEnableStatus);
        bool found = false;
        for (const auto& l : Lines()) found |= l.find(k.line) != std::string::npos;
        EXPECT_TRUE(found);
    }
}

}  // namespace
