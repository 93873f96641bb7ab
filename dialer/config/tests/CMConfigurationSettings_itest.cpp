// Every field of the campaign manager's configuration reaches the part that
// acts on it. The real dialer runs in this process and the campaign-manager
// simulator sends its configuration over the real link: the dialer settings,
// a port map, one skill group with every field away from its default, the
// personal-callback settings, the number of active dialers, activation and
// congestion. Each row reads one field where it is used; a second skill-group
// message then changes the group, and the rows are read again.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "dialer/dialing/CDialerDistributor.h"
#include "dialer/model/CCustomerManager.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupServices.h"
#include "dialer/operations/CPersonalCallback.h"
#include "dialer/tests/InProcessDialer.h"
#include "mediarouting/CMRManager.h"
#include "telephony/TelephonyServices.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/SipCoreServices.h"

namespace {

using namespace dialertest;

constexpr int32_t kGroup = 6000;

CDialerDistributor& Dist() {
    return *CDialerDistributor::Existing();
}
CPortManager& Ports() {
    return *CPortManager::Instance();
}
CSipUATelephonyServer& Sip() {
    return *CSipUATelephonyServer::Instance();
}
CSkillGroup& Group(int32_t id = kGroup) {
    return *CSkillGroupManager::Instance()->Get(id);
}
std::string N(int64_t v) {
    return std::to_string(v);
}
std::string F(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}
// The number the distributor dials for a stored one (no campaign prefix).
std::string Formatted(const char* phone) {
    std::string out;
    Dist().FormatPhoneNumber(phone, out, "");
    return out;
}
// The call settings the SIP side takes for a dial of the campaign.
std::string SipView(const char* campaign) {
    SipSkillGroupSettings s;
    if (!Sip().GetPortManager()->FindSkillGroupByCampaignName(campaign, s)) return "<none>";
    char text[160];
    std::snprintf(text, sizeof text,
                  "answer %d cpa %d record %d terminate %d AP %d MaxTone %d MinSP %d MinVSpeech "
                  "%d MaxTA %d calling %s",
                  s.answerDetection, s.cpaEnabled, s.recordCall, s.mediaTermination, s.ap,
                  s.maxTone, s.minSP, s.minVSpeech, s.maxTA, s.callingNumber.c_str());
    return text;
}
// The port manager's rate is also written by the SIP dispatch thread, under its lock.
double PortThrottle() {
    double v = 0;
    bool once = false;
    Ports().ForEachPort([&](CPort&) {
        if (!once) v = Ports().GetPortThrottle();
        once = true;
    });
    return v;
}
std::string PhoneServerText(const char* key) {
    char text[64] = {};
    CTelephonyServer* server = CTelephonyServer::Instance(TELEPHONY_TYPE_NONE);
    return server != nullptr && server->GetStringValue(key, text, sizeof text) ? text
                                                                               : "<not kept>";
}
std::string SipLong(const char* key) {
    int32_t v = 0;
    return Sip().GetLongValue(key, v) ? N(v) : "<not kept>";
}
bool EventReported(const CampaignManagerSim& cm, const std::string& text) {
    for (const CMSimReceived& r : cm.Received())
        if (r.type == CM_MSG_EVENT_REPORT &&
            std::search(r.payload.begin(), r.payload.end(), text.begin(), text.end()) !=
                r.payload.end())
            return true;
    return false;
}
void Text(char* field, size_t size, const char* text) {
    std::snprintf(field, size, "%s", text);
}

// One field: where it is seen and as what, after the first configuration
// and after the skill group's second one (empty: the row is not about the
// skill group, or the field is kept from the first, as the update leaves it).
struct Field {
    const char* name;
    std::string seen;
    std::function<std::string()> where;
    std::string reconfigured = {};
    const char* skip = nullptr;
};

class CMConfigurationSettingsTest : public ::testing::Test {
protected:
    InProcessDialer dialer{"cms"};

    static CMSkillGroupRecord FirstGroup() {
        CMSkillGroupRecord r;
        r.PeripheralNumber = 3;
        r.PeripheralID = 5123;
        r.SkillGroupID = kGroup;
        r.OutboundMode = 6;  // blended progressive
        r.OverflowAgents = 2;
        r.AgentPercentage = 80;
        r.AutoAnswerReservation = 0;
        r.RecordsToCache = 25;
        Text(r.DialedNumber, sizeof r.DialedNumber, "7100");
        Text(r.CampaignName, sizeof r.CampaignName, "CampaignX");
        r.AbandonRateFlag = 1;
        r.AbandonRate = 2.5;
        r.PortsPerAgent = 2.5;
        r.MaximumLinesPerAgent = 4.0;
        r.NoAnswerRingLimit = 6;
        r.MinimumCallDuration = 12;
        r.ConfigValue1 = 11;
        r.ConfigValue2 = 12;
        r.ConfigValue3 = 13;
        r.IVRPortCount = 5;
        r.TransferToIVREnabled = 0;
        r.IPAnswerDetectEnabled = 1;
        r.IPAMDTreatmentMode = 2;
        r.IPTerminatingToneEnabl = 1;
        Text(r.IVRExt, sizeof r.IVRExt, "8100");
        Text(r.AbandonExt, sizeof r.AbandonExt, "8200");
        r.CPAOff = 1;
        Text(r.Prefix, sizeof r.Prefix, "55");
        r.PredictiveCorrectionPace = 80;
        r.PredictiveGain = 1.5;
        r.RecordWaveFileEnabled = 1;
        r.MediaTerminationEnabled = 1;
        r.CPAAnalysisPeriod = 1601;
        r.CPAMaxTermToneAnalysis = 20002;
        r.CPAMinSilencePeriod = 603;
        r.CPAMinimumValidSpeech = 114;
        r.CPAMaxTimeAnalysis = 7005;
        return r;
    }
    static CMSkillGroupRecord SecondGroup() {
        CMSkillGroupRecord r = FirstGroup();
        r.PeripheralNumber = 4;
        r.PeripheralID = 5124;
        r.OutboundMode = 5;  // dedicated progressive
        r.OverflowAgents = 3;
        r.AgentPercentage = 70;
        r.AutoAnswerReservation = 1;
        r.RecordsToCache = 30;
        Text(r.DialedNumber, sizeof r.DialedNumber, "7101");
        Text(r.CampaignName, sizeof r.CampaignName, "CampaignY");
        r.AbandonRate = 3.5;
        r.PortsPerAgent = 2.0;
        r.MaximumLinesPerAgent = 5.0;
        r.NoAnswerRingLimit = 7;
        r.MinimumCallDuration = 13;
        r.ConfigValue1 = 21;
        r.ConfigValue2 = 22;
        r.ConfigValue3 = 23;
        r.IVRPortCount = 6;
        r.TransferToIVREnabled = 1;
        r.IPAnswerDetectEnabled = 0;
        r.IPAMDTreatmentMode = 3;
        r.IPTerminatingToneEnabl = 0;
        Text(r.IVRExt, sizeof r.IVRExt, "8101");
        Text(r.AbandonExt, sizeof r.AbandonExt, "8201");
        r.CPAOff = 0;
        Text(r.Prefix, sizeof r.Prefix, "56");
        r.PredictiveCorrectionPace = 90;
        r.PredictiveGain = 2.5;
        r.RecordWaveFileEnabled = 0;
        r.MediaTerminationEnabled = 0;
        r.CPAAnalysisPeriod = 1701;
        r.CPAMaxTermToneAnalysis = 21002;
        r.CPAMinSilencePeriod = 703;
        r.CPAMinimumValidSpeech = 124;
        r.CPAMaxTimeAnalysis = 7105;
        return r;
    }

    static CMSimScenario Scenario() {
        CMSimScenario s = CMSimScenario::Default(0, 0, 0);
        CMDialerConfig& c = s.config;
        c.DialerID = 9;
        c.TenDigitDialEnabled = 1;
        c.PeripheralID = 5123;
        c.HangupTime = 7;
        c.PortThrottle = 20.0;
        Text(c.PrefixDigits, sizeof c.PrefixDigits, "8");
        Text(c.LocalAreaCodes, sizeof c.LocalAreaCodes, "617, 508");
        Text(c.LongdistancePrefix, sizeof c.LongdistancePrefix, "2");
        c.VersionBuild = 2;
        c.DialerType = 2;
        for (int32_t p = 11; p <= 14; ++p) {
            CMPortMapEntry e;
            e.DialerID = 9;
            e.PortNumber = p;
            Text(e.Station, sizeof e.Station, std::to_string(2000 + p).c_str());
            s.ports.push_back(e);
        }
        s.groups = {FirstGroup()};
        s.activeDialers = 3;
        s.callbackConfig.ReserveRetryTime = 90;
        s.callbackConfig.TimeToCheckForRecs = 20;
        s.callbackConfig.NoAnswerRingLimit = 6;
        s.callbackConfig.PersonalCallbackEnabled = 1;
        s.activationStatus = 4;
        s.congestion = 50;
        return s;
    }

    // The group under that campaign name. The manager's lock, which its
    // additions and updates hold, orders the group's fields before the reads.
    static bool WaitForGroup(const char* campaign) {
        return pyx::test::WaitUntil(
            [&] {
                return CSkillGroupManager::Instance()->FindByCampaignName(campaign, 0) != nullptr;
            },
            InProcessDialer::kBound, std::chrono::milliseconds(50));
    }
};

TEST_F(CMConfigurationSettingsTest, EveryConfigurationFieldReachesThePartThatUsesIt) {
    std::string dump;
    auto dumped = [&dump](const char* text) {
        return [&dump, text] { return dump.find(text) != std::string::npos ? "shown" : dump; };
    };
    const CampaignManagerSim* cm = nullptr;
    auto reported = [&cm](const char* text) {
        return [&cm, text] { return EventReported(*cm, text) ? "reported" : "not reported"; };
    };

    // clang-format off
    const std::vector<Field> rows = {
        // ---- the dialer configuration (200) ----
        // Only kept with the message: the dump shows it.
        {"DialerID", "shown", dumped("DialerID: [9]")},
        {"TenDigitDialEnabled", "1 85085551234", [] { return N(Dist().IsTenDigitDial()) + " " + Formatted("5085551234"); }},
        // The records it comes back on and media routing; the phone back-end's
        // server is handed "PID" too, a key it does not keep.
        {"PeripheralID", "5123/5123/<not kept>", [] { return N(CCustomerManager::Instance()->GetPeripheralID()) + "/" + N(g_pMRManager.load()->GetPeripheralID()) + "/" + PhoneServerText("PID"); }},
        // Clamped to 2..10; it acts for the phone back-end's ports only.
        {"HangupTime", "7", [] { return N(Ports().GetHangupTime()); }},
        // 20 calls a second at 50 percent congestion.
        {"PortThrottle", "10.00", [] { return F(PortThrottle()); }},
        {"PrefixDigits", "8 822125551234", [] { return Dist().GetPrefixDigits() + " " + Formatted("2125551234"); }},
        {"LocalAreaCodes", "617,508 86175551234", [] {
             std::string codes;
             for (const std::string& c : Dist().GetLocalAreaCodes()) codes += (codes.empty() ? "" : ",") + c;
             return codes + " " + Formatted("6175551234");
         }},
        {"LongdistancePrefix", "2 822125551234", [] { return Dist().GetLongDistancePrefix() + " " + Formatted("2125551234"); }},
        // A version or dialer type of another kind is reported and the configuration taken.
        {"VersionBuild", "reported", reported("12.6.2")},
        {"DialerType", "reported", reported("DIALER_IP")},
        // ---- the port map (220) ----
        {"PortNumber and Station", "2011 2014 2011 2014", [] {
             return std::string(Ports().GetPort(11)->m_Station) + " " + Ports().GetPort(14)->m_Station + " " +
                    Sip().GetSipPort(11)->GetStationName() + " " + Sip().GetSipPort(14)->GetStationName();
         }},
        // The SIP server only keeps the map's dialer ID and count.
        {"Port map DialerID", "9", [] { return SipLong("L_CONFIG_DIALER_ID"); }},
        {"Port count", "4/4", [] { return N(Ports().GetConfiguredPorts()) + "/" + SipLong("L_CONFIG_NUM_CHANNELS"); }},
        // ---- active dialers (490), personal callbacks (500), activation (710) ----
        {"ActiveDialers", "3", [] { return N(SkillGroupServices().ActiveDialers()); }},
        {"Callback NoAnswerRingLimit", "6", [] { return N(Group(kCallbackSkillGroupID).NoAnswerRingLimit); }},
        {"PersonalCallbackEnabled", "1/1", [] {
             auto* scheduler = dynamic_cast<CPersonalCallback*>(GetDialerComponents().personalCallback.load());
             return N(Group(kCallbackSkillGroupID).PersonalCallbackEnabled) + "/" + N(scheduler->IsEnabled());
         }},
        {"ReserveRetryTime", "", nullptr, {}, "the scheduler uses it only for a callback it dials: no readable copy here"},
        {"TimeToCheckForRecs", "", nullptr, {}, "the scheduler counts with it only while it can dial callbacks"},
        {"Activation status", "4 listening", [] {
             return N(DispatchPointer().load()->GetDialerState()) + (g_pMRManager.load()->LocalPort() != 0 ? " listening" : " not listening");
         }},
        // ---- the skill group (280), and the same group configured again ----
        // The update leaves these as they were.
        {"PeripheralNumber", "3", [] { return N(Group().PeripheralNumber); }, "3"},
        {"PeripheralID (group)", "5123", [] { return N(Group().PeripheralID); }, "5123"},
        {"SkillGroupID", "6000/6000", [] { return N(Group().SkillGroupID) + "/" + N(Group().VDN); }, "6000/6000"},
        {"OutboundMode", "3/3", [] { return N(Group().Mode) + "/" + N(Group().Type); }, "3/2"},
        {"OverflowAgents", "2", [] { return N(Group().OverflowAgents); }, "3"},
        {"AgentPercentage", "80", [] { return N(Group().AgentPercentage); }, "70"},
        {"AutoAnswerReservation", "0", [] { return N(Group().AutoAnswerReservation); }, "1"},
        {"RecordsToCache", "25", [] { return N(Group().RecordsToCache); }, "30"},
        {"DialedNumber", "7100", [] { return std::string(Group().DialedNumber); }, "7101"},
        {"CampaignName", "CampaignX", [] { return std::string(Group().CampaignName); }, "CampaignY"},
        {"AbandonRate", "2.50", [] { return F(Group().AbandonRate); }, "3.50"},
        {"PortsPerAgent", "2.50/2.50", [] { return F(Group().PortsPerAgent) + "/" + F(Group().ConfiguredPortsPerAgent); }, "2.00/2.00"},
        {"MaximumLinesPerAgent", "4.00", [] { return F(Group().MaximumLinesPerAgent); }, "5.00"},
        {"NoAnswerRingLimit", "6", [] { return N(Group().NoAnswerRingLimit); }, "7"},
        {"MinimumCallDuration", "12", [] { return N(Group().MinimumCallDuration); }, "13"},
        // Carried only.
        {"ConfigValue1..3", "11 12 13", [] { return N(Group().m_ConfigValue1) + " " + N(Group().m_ConfigValue2) + " " + N(Group().m_ConfigValue3); }, "21 22 23"},
        {"IVRPortCount", "5", [] { return N(Group().IVRPortCount); }, "6"},
        {"TransferToIVREnabled", "0", [] { return N(Group().TransferToIVREnabled); }, "1"},
        {"IPAMDTreatmentMode", "2", [] { return N(Group().IPAMDTreatmentMode); }, "3"},
        {"IPTerminatingToneEnabl", "1", [] { return N(Group().IPTerminatingToneEnabl); }, "0"},
        {"IVRExt and AbandonExt", "8100 8200", [] { return std::string(Group().IVRExt) + " " + Group().AbandonExt; }, "8101 8201"},
        {"PredictiveCorrectionPace", "80", [] { return N(Group().PredictiveCorrectionPace); }, "90"},
        {"PredictiveGain", "1.50", [] { return F(Group().PredictiveGain); }, "2.50"},
        // Taken from the store when the group is first made (the record has none of them).
        {"TalkTimeAverage", "100", [] { return N(Group().TalkTimeAverage); }, "100"},
        // What a dial of the campaign takes on the SIP side: answer detection,
        // analysis (off: CPAOff 1), recording, media termination, the five
        // analysis values and the campaign prefix as the calling number.
        {"Call settings (SIP side)", "answer 1 cpa 0 record 1 terminate 1 AP 1601 MaxTone 20002 MinSP 603 MinVSpeech 114 MaxTA 7005 calling 55",
         [] { return SipView(Group().CampaignName); },
         "answer 0 cpa 1 record 0 terminate 0 AP 1701 MaxTone 21002 MinSP 703 MinVSpeech 124 MaxTA 7105 calling 56"},
    };
    // clang-format on

    ASSERT_TRUE(dialer.WriteStore(""));
    std::string error;
    ASSERT_TRUE(dialer.Start(Scenario(), &error)) << error;
    cm = &dialer.CampaignManager();
    // Congestion (720) is the last message; the SIP dispatch thread applies
    // the rate it gives to the port manager.
    ASSERT_TRUE(dialer.SyncUntil([&] {
        return dialer.Sync(&dump) && dump.find("Congestion: [50]") != std::string::npos &&
               DispatchPointer().load()->GetDialerState() == DIALER_STATE_ACTIVATED &&
               g_pMRManager.load()->LocalPort() != 0 && PortThrottle() == 10.0;
    })) << dump;
    ASSERT_TRUE(cm->WaitUntil([&] { return EventReported(*cm, "DIALER_IP"); }, 20000));
    ASSERT_TRUE(WaitForGroup("CampaignX"));
    for (const Field& f : rows) {
        if (f.skip != nullptr) continue;
        EXPECT_EQ(f.where(), f.seen) << f.name;
    }

    // The reads above come before anything the dispatch thread does after
    // this round trip, the update of the group among it.
    ASSERT_TRUE(dialer.Sync());
    CMSkillGroups again;
    again.Groups = {SecondGroup()};
    ASSERT_TRUE(dialer.CampaignManager().SendToSide(CMSimSide::A, CMEncodeSkillGroups(again)));
    ASSERT_TRUE(WaitForGroup("CampaignY"));
    for (const Field& f : rows) {
        if (f.skip != nullptr || f.reconfigured.empty()) continue;
        EXPECT_EQ(f.where(), f.reconfigured) << f.name << " configured again";
    }
}

}  // namespace
