// The dialer's port and customer record as the SIP side writes them: the
// call-progress debugging values land in the right result fields, a port
// without a call hands out no record, a record closed under the SIP side is
// never touched, and station names are cut to the field.
#include "dialer/node/DialerSipServices.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>

#include "dialer/model/CCustomer.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/tests/DialerDataTestSupport.h"
#include "runtime/CThreadTimer.h"

namespace {
using namespace dialertest;

struct DialerSipPortTest : ::testing::Test {
    void SetUp() override {
        auto bytes = MakeDlr(Dlr{});
        customer = std::make_unique<CCustomer>(std::span<const uint8_t, 248>(bytes), 3);
    }
    void TearDown() override {
        port.m_pCallInstance = nullptr;  // the instance is the test's own
    }
    CThreadTimer timer{1};
    CPort port{&timer, nullptr, nullptr};
    CCallInstance instance;
    std::unique_ptr<CCustomer> customer;
    CDialerSipPort sip{&port};
};

TEST_F(DialerSipPortTest, NoRecordWithoutCallOrCustomer) {
    EXPECT_FALSE(sip.HasCallInstance());
    EXPECT_EQ(sip.GetCustomerRecord(), nullptr);
    sip.SetDialStartTick(55);  // ignored without a call
    port.m_pCallInstance = &instance;
    EXPECT_TRUE(sip.HasCallInstance());
    EXPECT_EQ(sip.GetCustomerRecord(), nullptr) << "a call without a record";
    sip.SetDialStartTick(55);
    EXPECT_EQ(instance.m_DialStartTick, 55u);
}

TEST_F(DialerSipPortTest, StationPortAndFlagsReachTheDialerPort) {
    sip.SetStationName("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_STREQ(port.m_Station, "ABCDEFGHIJKLMNOPQRS");
    sip.SetPortId(42);
    EXPECT_EQ(port.m_PortID, 42);
    sip.SetOwner(1000);
    EXPECT_EQ(port.m_Owner, 1000);
    sip.SetAnsweringMachine(1);
    EXPECT_EQ(port.m_bAnsweringMachine, 1);
}

TEST_F(DialerSipPortTest, RecordSettersAndDebuggingValues) {
    instance.m_pCustomer = customer.get();
    port.m_pCallInstance = &instance;
    ISipCustomerRecord* r = sip.GetCustomerRecord();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->GetFirstName(), "Ann");
    EXPECT_STREQ(r->GetLastName(), "Smith");
    EXPECT_EQ(r->GetCampaignId(), 10);
    EXPECT_EQ(r->GetQueryRuleId(), 20);
    r->SetSIPResponseCode(486);
    r->SetQ850Cause(17);
    r->SetAlerting(true);
    EXPECT_EQ(customer->GetSIPResponseCode(), 486);
    EXPECT_EQ(customer->GetQ850Cause(), 17);
    EXPECT_TRUE(customer->IsAlerting());

    const struct {
        const char* key;
        res::Field field;
    } fields[] = {
        {"pickupT", res::pickupT},
        {"maxActGlitchT", res::maxActGlitchT},
        {"numActGlitch", res::numActGlitch},
        {"valSpeechT", res::valSpeechT},
        {"maxPSSGlitchT", res::maxPSSGlitchT},
        {"numPSSGlitch", res::numPSSGlitch},
        {"silenceP", res::silenceP},
        {"termToneDetT", res::termToneDetT},
        {"noiseTH", res::noiseTH},
        {"actTh", res::actTh},
    };
    int32_t value = 100;
    for (const auto& f : fields) r->SetCPADebuggingValue(f.key, ++value);
    r->SetCPADebuggingValue("noSuchKey", 9999);
    value = 100;
    for (const auto& f : fields) EXPECT_EQ(customer->GetHeaderField(f.field), ++value) << f.key;
}

// The SIP side keeps the record it was handed across a call's messages,
// while the dispatch thread may close the call and delete the record in
// between: a later use finds the port's current record, or none, and never
// the deleted one.
TEST_F(DialerSipPortTest, ARecordClosedBetweenTwoUsesIsNeverTouched) {
    instance.m_pCustomer = customer.get();
    port.m_pCallInstance = &instance;
    ISipCustomerRecord* r = sip.GetCustomerRecord();
    ASSERT_NE(r, nullptr);

    port.m_pCallInstance = nullptr;  // the call closed: its record is gone
    instance.m_pCustomer = nullptr;
    customer.reset();
    r->SetSIPResponseCode(486);
    r->SetCPADebuggingValue("pickupT", 7);
    EXPECT_STREQ(r->GetFirstName(), "");
    EXPECT_EQ(r->GetCampaignId(), 0);

    // The port's next call: the same handle writes into the new record.
    auto bytes = MakeDlr(Dlr{});
    auto next = std::make_unique<CCustomer>(std::span<const uint8_t, 248>(bytes), 3);
    instance.m_pCustomer = next.get();
    port.m_pCallInstance = &instance;
    r->SetSIPResponseCode(503);
    EXPECT_EQ(next->GetSIPResponseCode(), 503);
}

// A dial takes its call settings from the port's skill group, and a
// personal callback from the group of its campaign, found by name.
TEST_F(DialerSipPortTest, TheDialSeesTheSkillGroupsCallSettings) {
    SipSkillGroupSettings s;
    EXPECT_FALSE(sip.GetSkillGroupSettings(s)) << "no group: the server's defaults";

    auto* made = new CSkillGroup(7);  // the manager takes it below
    CSkillGroup& group = *made;
    group.IPAnswerDetectEnabled = 1;
    group.IPCPAEnabled = 0;
    group.RecordWaveFileEnabled = 1;
    group.MediaTerminationEnabled = 1;
    group.CPAAnalysisPeriod = 1601;
    group.CPAMaxTermToneAnalysis = 20002;
    group.CPAMinSilencePeriod = 603;
    group.CPAMinimumValidSpeech = 114;
    group.CPAMaxTimeAnalysis = 7005;
    std::snprintf(group.Prefix, sizeof group.Prefix, "%s", "7001");
    std::snprintf(group.CampaignName, sizeof group.CampaignName, "%s", "PCB-Campaign");
    port.m_pSkillGroup = &group;
    ASSERT_TRUE(sip.GetSkillGroupSettings(s));
    auto text = [](const SipSkillGroupSettings& v) {
        char out[128];
        std::snprintf(out, sizeof out, "%d %d %d %d %d %d %d %d %d %s", v.answerDetection,
                      v.cpaEnabled, v.recordCall, v.mediaTermination, v.ap, v.maxTone, v.minSP,
                      v.minVSpeech, v.maxTA, v.callingNumber.c_str());
        return std::string(out);
    };
    EXPECT_EQ(text(s), "1 0 1 1 1601 20002 603 114 7005 7001");
    port.m_pSkillGroup = nullptr;

    // A personal-callback record names its campaign; the manager finds its group.
    auto bytes = MakePcb(Pcb{});
    CCustomer callback{std::span<const uint8_t, 288>(bytes)};
    instance.m_pCustomer = &callback;
    port.m_pCallInstance = &instance;
    ISipCustomerRecord* r = sip.GetCustomerRecord();
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->IsPersonalCallback());
    EXPECT_STREQ(r->GetPCBCampaignName(), "PCB-Campaign");
    instance.m_pCustomer = customer.get();
    EXPECT_FALSE(r->IsPersonalCallback());
    EXPECT_EQ(r->GetPCBCampaignName(), nullptr);

    CDialerSipPortManager manager;
    ASSERT_TRUE(manager.HasSkillGroupManager());
    CSkillGroupManager::Instance()->Add(made);
    SipSkillGroupSettings found;
    EXPECT_FALSE(manager.FindSkillGroupByCampaignName("Other", found));
    ASSERT_TRUE(manager.FindSkillGroupByCampaignName("PCB-Campaign", found));
    EXPECT_EQ(text(found), text(s));
    CSkillGroupManager::DestroyInstance();
}

}  // namespace
