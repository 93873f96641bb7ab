// Where a dial takes its call settings from: the personal-callback
// campaign's skill group, the port's skill group, or the server's defaults.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "telephony/sip/CSipDispatch.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/tests/SipFakes.h"

using namespace siptest;

namespace {

struct PcbCustomer : FakeCustomer {
    bool IsPersonalCallback() const override { return pcb; }
    // Returns a campaign name only for a personal callback.
    const char* GetPCBCampaignName() const override { return pcb ? campaign : nullptr; }
    bool pcb = false;
    const char* campaign = nullptr;
};

struct GroupPort : FakeCorePort {
    ISipCustomerRecord* GetCustomerRecord() override { return &record; }
    bool GetSkillGroupSettings(SipSkillGroupSettings& s) override {
        // A port without a group reports false and leaves `s` untouched.
        if (!hasGroup) return false;
        s = group;
        return true;
    }
    PcbCustomer record;
    bool hasGroup = false;
    SipSkillGroupSettings group;
};

struct GroupPortManager : ISipPortManager {
    // Every id resolves to the one fake port, which records the id it was asked for.
    ISipCorePort* GetPort(int32_t id) override {
        port.id = id;
        return &port;
    }
    bool HasSkillGroupManager() override { return hasManager; }
    bool FindSkillGroupByCampaignName(const char* name, SipSkillGroupSettings& s) override {
        auto it = byCampaign.find(name);
        if (it == byCampaign.end()) return false;
        s = it->second;
        return true;
    }
    GroupPort port;
    bool hasManager = true;
    std::map<std::string, SipSkillGroupSettings> byCampaign;
};

// Each source uses a distinct base, so the five numeric settings show which source was used. For
// example, base 10 gives 11 to 15.
SipSkillGroupSettings Group(int32_t base, int32_t cpa, int32_t answer, int32_t term, int32_t rec,
                            const char* calling) {
    SipSkillGroupSettings g;
    g.ap = base + 1;
    g.minSP = base + 2;
    g.minVSpeech = base + 3;
    g.maxTA = base + 4;
    g.maxTone = base + 5;
    g.cpaEnabled = cpa;
    g.answerDetection = answer;
    g.mediaTermination = term;
    g.recordCall = rec;
    g.callingNumber = calling;
    return g;
}

// Sources: server config (base 30, values 31 to 35), port group (base 10), campaign group (base
// 20, calling 8100). A callback with a manager uses the campaign's group or the defaults. Without
// a manager it uses the port group. A non-empty given calling number always wins.
TEST(SipCallSettings, SourceOfTheCallSettings) {
    enum Source { Defaults, PortGroup, CampaignGroup };
    struct Case {
        const char* name;
        bool portHasGroup, pcb, hasManager;
        const char* campaign;
        const char* callingGiven;
        Source source;
        const char* calling;
    } cases[] = {
        {"noGroup", false, false, true, nullptr, "7001", Defaults, "7001"},
        {"portGroup", true, false, true, nullptr, "7001", PortGroup, "7001"},
        {"callbackCampaign", true, true, true, "Renewals", "", CampaignGroup, "8100"},
        {"callbackKeepsGivenNumber", true, true, true, "Renewals", "7001", CampaignGroup, "7001"},
        // A callback never falls back to the port's own group.
        {"callbackUnknownCampaign", true, true, true, "Nobody", "", Defaults, ""},
        {"callbackEmptyCampaign", true, true, true, "", "7001", Defaults, "7001"},
        {"callbackNoCampaign", true, true, true, nullptr, "7001", Defaults, "7001"},
        {"callbackWithoutManager", true, true, false, "Renewals", "7001", PortGroup, "7001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupPortManager pm;
        pm.hasManager = c.hasManager;
        pm.port.hasGroup = c.portHasGroup;
        // The two groups set opposite flags: port group (no CPA, answer detection, termination, no
        // recording) versus campaign group (CPA, no detection or termination, recording). This
        // lets the boolean checks tell the sources apart.
        pm.port.group = Group(10, 0, 1, 1, 0, "8000");
        pm.byCampaign["Renewals"] = Group(20, 1, 0, 0, 1, "8100");
        pm.port.record.pcb = c.pcb;
        pm.port.record.campaign = c.campaign;
        CSipUATelephonyServer server;
        server.SetCoreServices(&pm, nullptr, nullptr);
        server.SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
        server.SetLongValue("L_CONFIG_CPA_ANALYSIS_PERIOD", 31);
        server.SetLongValue("L_CONFIG_CPA_MIN_SILENCE_PERIOD", 32);
        server.SetLongValue("L_CONFIG_CPA_MIN_VALID_SPEECH", 33);
        server.SetLongValue("L_CONFIG_CPA_MAX_TIME_ANALYSIS", 34);
        server.SetLongValue("L_CONFIG_CPA_MAX_TERM_TONE_ANALYSIS", 35);
        // The defaults turn CPA and answer detection off, so the defaults are distinguishable from
        // the port group.
        server.SetBoolValue("B_CONFIG_DISABLE_CPA", true);
        server.SetBoolValue("CONFIG_ANSWER_DETECT", false);
        auto map = PortMap({{1, "Station01"}});
        server.Init(map.data(), map.size());
        CSipDispatch dispatch(&server);
        // The port map entry for id 1 is dialed on channel 0, then read back through
        // GetSipPort(1).
        ASSERT_TRUE(dispatch.DialChannel(0, 1, c.callingGiven, "5551234", 20, true));
        CSipPort* port = server.GetSipPort(1);
        const SipCallSettings s = port->GetCallSettings();
        const int32_t base = c.source == Defaults ? 30 : c.source == PortGroup ? 10 : 20;
        EXPECT_EQ(s.ap, base + 1);
        EXPECT_EQ(s.minSP, base + 2);
        EXPECT_EQ(s.minVSpeech, base + 3);
        EXPECT_EQ(s.maxTA, base + 4);
        EXPECT_EQ(s.maxTone, base + 5);
        // Defaults: analysis off, no answer detection, no termination or recording.
        EXPECT_EQ(s.answerDetect, c.source == PortGroup);
        EXPECT_EQ(s.terminateMedia, c.source == PortGroup);
        EXPECT_EQ(s.recordCall, c.source == CampaignGroup);
        // The CPA-disabled flag is clear only with the campaign group, the one source with
        // cpaEnabled set.
        EXPECT_EQ((port->GetFlags() & SIP_PORT_FLAG_CPA_DISABLED) != 0, c.source != CampaignGroup);
        EXPECT_EQ(port->GetCallingNumber(), c.calling);
        EXPECT_TRUE(port->GetTermToneDetect());
        // After the dial, the gateway-CPA-pending flag is set and the announced flag is clear,
        // whatever the source.
        EXPECT_EQ(port->GetFlags() & (SIP_PORT_FLAG_CPA_ANNOUNCED | SIP_PORT_FLAG_GW_CPA_PENDING),
                  SIP_PORT_FLAG_GW_CPA_PENDING);
    }
}

}  // namespace
