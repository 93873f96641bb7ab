// Every value of the dialer's store key reaches the part that acts on it.
// The real dialer runs in this process on a store of its own and is
// configured by the campaign-manager simulator; each row sets one value away
// from its default and reads it where it is used: the distributor, the port
// manager, the customer manager, the pacing monitor, the SIP server, media
// routing. A second step changes the values the dialer follows in one store
// write and reads them again where they act.
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cticlient/CCallMgrBase.h"
#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/dialing/CAutoDialer.h"
#include "dialer/dialing/CDialerDistributor.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CCustomerManager.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroupMonitor.h"
#include "dialer/model/CSkillGroupServices.h"
#include "dialer/reservations/CCallbackReservation.h"
#include "dialer/reservations/CDesktopMonitor.h"
#include "dialer/stats/CDialerPerfMetrics.h"
#include "dialer/tests/DialerDataTestSupport.h"
#include "dialer/tests/InProcessDialer.h"
#include "mediarouting/CMRManager.h"
#include "telephony/sip/CPacketCapture.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "testing/peers/SippRunner.h"

namespace {

using namespace dialertest;

constexpr int32_t kGroup = 5000;  // the scenario's one skill group

// ---- where the values act ----

CDialerDistributor& Dist() {
    return *CDialerDistributor::Existing();
}
const DialerDistConfig& DistConfig() {
    return Dist().GetDistConfig();
}
CPortManager& Ports() {
    return *CPortManager::Instance();
}
CCustomerManager& Customers() {
    return *CCustomerManager::Instance();
}
CSkillGroupMonitor& Pacing() {
    return *dynamic_cast<CSkillGroupMonitor*>(GetDialerComponents().skillGroupMonitor.load());
}
CSipUATelephonyServer& Sip() {
    return *CSipUATelephonyServer::Instance();
}
CCallMgrBase& Calls() {
    return *dynamic_cast<CCallMgrBase*>(g_pCallManager.load());
}
DesktopMonitorConfig Monitor() {
    return dynamic_cast<CDesktopMonitor&>(*Dist().GetDesktopMonitor()).GetConfig();
}
CSkillGroup& Group() {
    return *CSkillGroupManager::Instance()->Get(kGroup);
}
CSkillGroupServices::PacingTunables PacingValues() {
    return SkillGroupServices().GetPacingTunables();
}
CAutoDialer& PredictiveDialer() {
    return dynamic_cast<CAutoDialer&>(*Dist().DialerOf(PortOwner::DIALER_PREDICTIVE));
}
CCallbackReservation& CallbackReservation() {
    return dynamic_cast<CCallbackReservation&>(*Dist().ReservationOf(PortOwner::RESERVE_CALLBACK));
}

std::string N(int64_t v) {
    return std::to_string(v);
}
std::string SipLong(const char* key) {
    int32_t v = 0;
    return Sip().GetLongValue(key, v) ? N(v) : "<not kept>";
}
// The number a record of this phone is dialled at.
std::string DialledPhone(const char* phone) {
    Dlr d;
    d.phone = phone;
    auto bytes = MakeDlr(d);
    CCustomer record(std::span<const uint8_t, 248>(bytes), kGroup);
    return record.GetPhone();
}

// The port manager's throttle values are written under its lock by the SIP
// dispatch thread too: read them under it.
template <class Read>
auto UnderPortLock(Read read) {
    decltype(read()) v{};
    bool once = false;
    Ports().ForEachPort([&](CPort&) {
        if (!once) v = read();
        once = true;
    });
    return v;
}

std::string Dw(uint32_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "dword:%08x", v);
    return text;
}
std::string Sz(const std::string& v) {
    return "\"" + v + "\"";
}

// One value of the store: what is stored, where it is seen and as what; and
// for the values the dialer follows, a second value a store change brings.
struct Setting {
    const char* name;
    std::string stored;  // as the store's text has it: dword:... or "text"
    std::string seen;
    std::function<std::string()> where;
    std::string changed = {};  // empty: read once, a change is not taken
    std::string changedSeen = {};
};

// A line of the configuration dump: "label<blanks>: [value]".
std::string DumpValue(const std::string& dump, const std::string& label) {
    const size_t at = dump.find("\n" + label + " ");
    if (at == std::string::npos) return "<not in the dump>";
    const size_t open = dump.find('[', at), close = dump.find(']', open);
    return dump.substr(open + 1, close - open - 1);
}

class DialerSettingsTest : public ::testing::Test {
protected:
    InProcessDialer dialer{"dst"};
    std::string dump;  // the configuration dump of the last check
    int sipPort = peers::FindFreeLoopbackPort(true);

    // The store's text of the rows (and of values no row is about, so the
    // dialer writes nothing back: a write-back would be read again later).
    static std::string StoreText(const std::vector<Setting>& rows, bool changed) {
        std::string text;
        for (const Setting& s : rows) {
            const std::string& v = changed ? s.changed : s.stored;
            if (!v.empty()) text += std::string("\"") + s.name + "\"=" + v + "\n";
        }
        if (!changed)
            text +=
                "\"DialerType\"=dword:00000003\n\"RQSServerAddress\"=\"\"\n"
                "\"RQSTFTPPort\"=dword:00000045\n\"WinDumpProcessID\"=dword:00000000\n";
        return text;
    }

    void Check(const std::vector<Setting>& rows, bool changed) {
        for (const Setting& s : rows) {
            if (changed && s.changed.empty()) continue;
            EXPECT_EQ(s.where(), changed ? s.changedSeen : s.seen)
                << s.name << (changed ? " after the store change" : "");
        }
    }

    std::vector<Setting> Rows() {
        const int32_t instance = dialer.InstanceNumber();
        const std::string mrPort = N(dialer.MRPort());
        auto dumped = [this](const char* label) {
            return [this, label] { return DumpValue(dump, label); };
        };
        // clang-format off
    return {
        // ---- every read: the distributor's 22, in the order they are handed over ----
        {"TimeToCTIBeginCall", Dw(11), "11", [] { return N(DistConfig().dwTimeToCTIBeginCall); }, Dw(12), "12"},
        {"TimeToRingCustomer", Dw(31), "31/31", [] { return N(DistConfig().dwTimeToRing) + "/" + N(Monitor().timeToRingCustomer); }, Dw(32), "32/32"},
        {"TimeToHoldCustomer", Dw(3), "3", [] { return N(DistConfig().dwTimeToHold); }, Dw(4), "4"},
        {"TimeToReserve", Dw(61), "61", [] { return N(DistConfig().dwTimeToReserve); }, Dw(62), "62"},
        {"TimeToTransfer", Dw(11), "11", [] { return N(DistConfig().dwTimeToTransfer); }, Dw(13), "13"},
        {"TimeToWaitForCTIResp", Dw(12), "12", [] { return N(DistConfig().dwTimeToWaitForCTIResp); }, Dw(14), "14"},
        {"OptimizeAgentAvailability", Dw(1), "1/1", [] { return N(DistConfig().dwAgentOptimization) + "/" + N(Monitor().optimizeAgentAvailability); }, Dw(0), "0/0"},
        {"TestNumberMaxDigits", Dw(5), "5", [] { return N(DistConfig().dwTestNumberMaxDigits); }, Dw(6), "6"},
        {"ReclassifyTransferFailures", Dw(0), "0", [] { return N(DistConfig().bReclassifyTransferFailures); }, Dw(1), "1"},
        // Kept by the distributor; nothing reads it.
        {"SetAgentsReadyOnResvDrop", Dw(0), "0", [] { return N(DistConfig().bSetAgentsReadyOnResvDrop); }, Dw(1), "1"},
        {"EnableEnhancedTCDReporting", Dw(1), "1/1", [] { return N(DistConfig().bEnableEnhancedTCDReporting) + "/" + N(Monitor().enhancedTCDReporting); }, Dw(0), "0/0"},
        {"SwitchPrefix", Sz("8"), "8", [] { return DistConfig().pSwitchPrefix; }, Sz("77"), "77"},
        // Kept by the distributor; nothing reads them.
        {"TimeToWaitForNetworkEstablished", Dw(5), "5", [] { return N(DistConfig().dwTimeToWaitForNetworkEstablished); }, Dw(6), "6"},
        {"DirectAgentDial", Dw(1), "1", [] { return N(DistConfig().bDirectAgentDial); }, Dw(0), "0"},
        {"OverrideNetworkTones", Dw(1), "1", [] { return N(DistConfig().bOverrideNetworkTones); }, Dw(0), "0"},
        {"PreviewReservationTimeout", Dw(650), "650/650", [] { return N(DistConfig().dwPreviewReservationTimeout) + "/" + N(PacingValues().preReserveTimeoutSeconds); }, Dw(660), "660/660"},
        {"EnableAutoAcceptFeature", Dw(1), "1", [] { return N(DistConfig().bEnableAutoAcceptFeature); }, Dw(0), "0"},
        // Not kept by the distributor: only the dump shows them.
        {"MaxAttemptedCalls", Dw(3000), "3000", dumped("MaxAttemptedCalls"), Dw(2500), "2500"},
        {"EnableCanceledInAbandonedRate", Dw(1), "1", [] { return N(SkillGroupServices().EnableCanceledInAbandonedRate()); }, Dw(0), "0"},
        {"InitAttemptedCalls", Dw(700), "700", dumped("InitAttemptedCalls"), Dw(800), "800"},
        {"InitAbandonedRateSensitivity", Dw(6), "6", dumped("InitAbandRateSensitivity"), Dw(7), "7"},
        // ---- every read: the other parts of the dialer core ----
        {"TimeToFreeStuckPort", Dw(1500), "1500", [] { return N(Ports().GetTimeToFreeStuckPort()); }, Dw(1600), "1600"},
        {"TimeToFreeStuckCall", Dw(700), "700", [] { return N(Calls().MaxCallAge()); }, Dw(800), "800"},
        {"TimeToRetryCustomerRequest", Dw(61), "61", [] { return N(Customers().GetTimeToRetryCustomerRequest()); }, Dw(62), "62"},
        {"TimeToWaitForRecord", Dw(11), "11", [] { return N(Customers().GetTimeToWaitForRecord()); }, Dw(12), "12"},
        {"CustRecReadyRequestToServer", Dw(7), "7", [] { return N(Pacing().GetCustRecReadyRequestToServer()); }, Dw(8), "8"},
        {"SkillGroupQueryDelay", Dw(3), "3/3", [] { return N(Customers().GetSkillGroupQueryDelay()) + "/" + N(Pacing().GetSkillGroupQueryDelay()); }, Dw(4), "4/4"},
        // The throttle time and its count of dials at the configured 5 a second.
        {"PortThrottleTime", Dw(4), "4/20", [] { return UnderPortLock([] { return N(Ports().GetThrottleTime()) + "/" + N(Ports().GetPortThrottleCount()); }); }, Dw(5), "5/25"},
        {"PendingCuDialPortFactor", Dw(3), "3", [] { return N(UnderPortLock([] { return Ports().GetPendingDialFactor(); })); }, Dw(4), "4"},
        {"RTPortFeedDisable", Dw(1), "0", [] { return N(CStatisticFeed::Instance()->IsRealTimeFeedEnabled()); }, Dw(0), "1"},
        {"DebugPhone", Sz("5550100"), "5550100", [] { return DialledPhone("6175551234"); }, Sz("5550111"), "5550111"},
        {"AutoAnswerCall", Dw(1), "1", [] { return N(Monitor().autoAnswerCall); }, Dw(0), "0"},
        {"CancelDialingCalls", Dw(3), "3/3", [] { return N(PacingValues().cancelDialingCalls) + "/" + N(PredictiveDialer().CancelDialingCalls()); }, Dw(4), "4/4"},
        // Only written in the pacing monitor's settings line.
        {"ThrottlingUpValue", Dw(3), "3", [] { return N(PacingValues().throttlingUpValue); }, Dw(4), "4"},
        {"ThrottlingDownValue", Dw(4), "4", [] { return N(PacingValues().throttlingDownValue); }, Dw(5), "5"},
        {"MaxPortCapacityReachedCount", Dw(40), "40", [] { return N(PacingValues().maxPortCapacityReachedCount); }, Dw(45), "45"},
        {"DialerPerfMonRefreshRate", Dw(3), "3", [] { return N(CDialerPerfMetrics::GetInstance()->GetSources()->RefreshRate()); }, Dw(4), "4"},
        // Decides a low-energy answer's verdict at the SIP server, as
        // "ClassfyPianoToneAsInvalidNumber" below decides a piano tone's.
        {"EnableLowEnergyCallReporting", Dw(0), "0", [] { return N(Sip().IsLowEnergyCallReporting()); }, Dw(1), "1"},
        // Taken into a skill group when it is configured (the record carries no talk time).
        {"TalkTimeAvg", Dw(150), "150", [] { return N(Group().TalkTimeAverage); }},
        {"EnhancedPredictiveDialing", Dw(1), "1", [] { return N(Group().EnhancedPredictiveDialing); }},
        // At the end of the registration; the SIP server only keeps it.
        {"ca_cnosig", Dw(9), "9", [] { return SipLong("CONFIG_CA_CNOSIG"); }},
        // ---- media routing: the first read only ----
        {"MRPort", Dw(dialer.MRPort()), mrPort, [] { return N(g_pMRManager.load()->LocalPort()); }},
        {"MRSecuredConnection", Dw(1), "1", [] { return N(g_pMRManager.load()->IsSecure()); }},
        // ---- the SIP server: read while the port map is not complete ----
        {"SIPServerAddress", Sz("127.0.0.2"), "127.0.0.2", [] { return Sip().GetGatewayAddress(); }},
        {"DialerName", Sz("DialerTwo"), "DialerTwo", [this] {
             std::string name = "<no registration>";
             for (const CMSimReceived& r : dialer.CampaignManager().Received()) {
                 CMRegistration reg;
                 if (r.type == CM_MSG_REGISTRATION &&
                     CMDecodeMessage(r.payload.data(), r.payload.size(), &reg) == CMStatus::Ok)
                     name = reg.DialerName;
             }
             return name;
         }},
        {"SIPServerPortNumber", Dw(5070), "5070", [] { return N(Sip().GetSIPServerPort()); }},
        {"SIPDialerPortBaseNumber", Dw(static_cast<uint32_t>(sipPort - instance)), N(sipPort), [] { return N(Sip().GetSIPDialerPort()); }},
        {"SIPServerTransportType", Dw(2), "2", [] { return N(Sip().GetSIPServerTransportType()); }},
        // Its default is 1 with SIP server type 0 (type 1 has a run of its
        // own below); 1 would start a real capture.
        {"CaptureEnabled", Dw(0), "0", [] { return N(Sip().GetCapture().GetEnabled()); }},
        {"CaptureType", Dw(2), "2", [] { return N(Sip().GetCapture().GetType()); }},
        {"CaptureOptions", Sz("-i 3 -s 0"), "-i 3 -s 0", [] { return Sip().GetCapture().GetOptions(); }},
        // ---- the SIP server: every read, pushed again once the port map is in ----
        {"ClassfyPianoToneAsInvalidNumber", Dw(0), "0", [] { return N(Sip().IsPianoToneInvalidNumber()); }, Dw(1), "1"},
        {"MaxRecordingSessions", Dw(7), "7", [] { return N(Sip().GetMaxRecordingSessions()); }, Dw(8), "8"},
        {"MaxMediaTerminationSessions", Dw(9), "9", [] { return N(Sip().GetMaxMediaTerminationSessions()); }, Dw(10), "10"},
        {"RecordingAnalysisEnabled", Dw(1), "1", [] { return N(Sip().IsRecordingAnalysis()); }, Dw(0), "0"},
        {"MaxPurgeRecordFiles", Dw(1000), "1000", [] { return N(Sip().GetPurgeAmount()); }, Dw(2000), "2000"},
        {"MaxAllRecordFiles", Dw(90000), "90000", [] { return N(Sip().GetRecordQuota()); }, Dw(80000), "80000"},
        {"EnableHeartBeat", Dw(0), "0", [] { return N(Sip().GetHBEnabled()); }, Dw(1), "1"},
        {"HBInterval", Dw(7), "7", [] { return N(Sip().GetHBInterval()); }, Dw(8), "8"},
        {"HBTimeout", Dw(400), "400", [] { return N(Sip().GetHBTimeout()); }, Dw(450), "450"},
        {"HBNumTries", Dw(3), "3", [] { return N(Sip().GetHBNumTries()); }, Dw(4), "4"},
        {"EnableThrottleDown", Dw(0), "0", [] { return N(Sip().IsThrottleDownEnabled()); }, Dw(1), "1"},
        // Handed to the distributor with the first dialer configuration only.
        {"TimeToWaitForMRIResponse", Dw(12), "12", [] { return N(Dist().GetMRTargetTimeout()); }},
        {"TimeToWaitForIPDialTone", Dw(11), "11", [] { return N(Sip().GetDialToneDelay()); }, Dw(12), "12"},
        // The SIP server refuses its key: the phone back-end's only.
        {"ConsecutiveNoDialToneEvents", Dw(4), "4", [this] { return N(dialer.Listener()->Get(Tunable::ConsecutiveNoDialToneEvents)); }, Dw(5), "5"},
        // Refused by the SIP server: only the dump shows them.
        {"CPARecordWaveFile", Dw(1), "Y", dumped("CPARecordWaveFile"), Dw(0), "N"},
        {"CPAMaxToneSTDEV", Sz("0.7"), "0.7", dumped("CPAMaxToneSTDEV"), Sz("0.8"), "0.8"},
        {"CPAJitterBufferDelay", Dw(120), "120", dumped("CPAJitterBufferDelay"), Dw(140), "140"},
        {"RQMTransferDelay", Dw(2), "2", dumped("RQMTransferDelay"), Dw(3), "3"},
        // Kept by the SIP server; its analysis uses a fixed 32.
        {"CPANoiseThresholdPeriod", Dw(40), "40", [] { return SipLong("L_CONFIG_CPA_NOISE_THRESHOLD_PERIOD"); }, Dw(48), "48"},
        {"CPAMinimumValidSpeech", Dw(120), "120", [] { return N(Sip().GetCPAMinValidSpeech()); }, Dw(128), "128"},
        {"CPAActiveThreshold", Dw(30), "30", [] { return N(Sip().GetCPAActiveThreshold()); }, Dw(28), "28"},
        {"CPAAnalysisPeriod", Dw(1600), "1600", [] { return N(Sip().GetCPAAnalysisPeriod()); }, Dw(1700), "1700"},
        {"CPAMinSilencePeriod", Dw(600), "600", [] { return N(Sip().GetCPAMinSilencePeriod()); }, Dw(640), "640"},
        {"CPAMinNoiseFloor", Dw(900), "900", [] { return N(Sip().GetCPAMinNoiseFloor()); }, Dw(950), "950"},
        {"CPAMaxNoiseFloor", Dw(1100), "1100", [] { return N(Sip().GetCPAMaxNoiseFloor()); }, Dw(1200), "1200"},
        // Kept by the SIP server; nothing uses it.
        {"TOS", Dw(184), "184", [] { return SipLong("L_CONFIG_TOS"); }, Dw(104), "104"},
        {"CPADialerTimeout", Dw(17), "17", [] { return N(Sip().GetNoCPADetectionTimeout()); }, Dw(19), "19"},
        {"RTPPortRangeStart", Dw(20000), N(20000 + instance * 2000), [] { return SipLong("L_CONFIG_RTP_START"); }, Dw(22000), N(22000 + instance * 2000)},
        {"CPAMaxTimeAnalysis", Dw(7000), "7000", [] { return N(Sip().GetCPAMaxTimeAnalysis()); }, Dw(7500), "7500"},
        {"CPAMaxTermToneAnalysis", Dw(20000), "20000", [] { return N(Sip().GetCPAMaxTermToneAnalysis()); }, Dw(25000), "25000"},
        {"PersonalCallbackDN", Sz("PCB7"), "PCB7", [] { return CallbackReservation().Selector(); }, Sz("PCB8"), "PCB8"},
    };
        // clang-format on
    }

    // Starts the dialer on the rows' store and checks them where they act;
    // then, for the values the dialer follows, one store change.
    void RunTable(const std::vector<Setting>& rows) {
        ASSERT_NE(sipPort, 0);
        ASSERT_TRUE(dialer.WriteStore(StoreText(rows, false)));
        std::string error;
        ASSERT_TRUE(dialer.Start(CMSimScenario::Default(4, 1, 0), &error)) << error;
        // The whole configuration is taken once the activation is: the dialer
        // state is 4. Port-map stations (2200) were queued before that. Media
        // routing listens from its own thread.
        ASSERT_TRUE(dialer.SyncUntil([&] {
            return DispatchPointer().load()->GetDialerState() == DIALER_STATE_ACTIVATED &&
                   g_pMRManager.load()->LocalPort() != 0;
        })) << "the dialer was never activated";
        ASSERT_TRUE(dialer.Sync(&dump));
        ASSERT_NE(CDialerDistributor::Existing(), nullptr);
        Check(rows, false);

        // One store write with the followed values changed: one re-read. The
        // reads above come before anything the dispatch thread does after
        // this round trip, the re-read among it.
        ASSERT_TRUE(dialer.Sync());
        ASSERT_EQ(reg::RegImportText(
                      reg::HKEY_LOCAL_MACHINE,
                      "PYXREG 1\n[" + dialer.KeyPath() + "]\n" + StoreText(rows, true), false),
                  reg::ERROR_SUCCESS);
        // The dump is made on the dispatch thread, after the re-read it shows.
        ASSERT_TRUE(dialer.SyncUntil([&] {
            return dialer.Sync(&dump) && DumpValue(dump, "TimeToCTIBeginCall") == "12" &&
                   DumpValue(dump, "EnableThrottleDown") == "1";
        })) << dump;
        Check(rows, true);
    }
};

TEST_F(DialerSettingsTest, EveryStoreValueReachesThePartThatUsesIt) {
    RunTable(Rows());
}

// SIP server type 1 (transfers addressed through the SIP server) in a run of
// its own: with it, a CaptureEnabled that is not stored is off, where with
// type 0 it is on.
TEST_F(DialerSettingsTest, SipServerTypeReachesTheSipServer) {
    ASSERT_TRUE(dialer.WriteStore("\"SIPServerType\"=dword:00000001\n"));
    RegistryKey key;
    ASSERT_TRUE(key.Open(dialer.KeyPath().c_str(), reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE));
    ASSERT_TRUE(key.DeleteValue("CaptureEnabled"));
    std::string error;
    ASSERT_TRUE(dialer.Start(CMSimScenario::Default(2, 0, 0), &error)) << error;
    ASSERT_TRUE(dialer.SyncUntil(
        [&] { return DispatchPointer().load()->GetDialerState() == DIALER_STATE_ACTIVATED; }));
    EXPECT_EQ(Sip().GetSIPServerType(), 1);
    EXPECT_EQ(Sip().GetCapture().GetEnabled(), 0);
    uint32_t stored = 9;
    EXPECT_TRUE(key.GetDWORD("CaptureEnabled", stored));
    EXPECT_EQ(stored, 0u) << "the default is written back";
}

}  // namespace
