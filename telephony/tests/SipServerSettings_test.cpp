// Every value the dialer core hands the SIP server reaches the part of the
// SIP side that acts on it. Each row hands one value over the way the dialer
// core does (by key, or the fields it writes directly), away from its
// default, on a server of its own, and reads it where it is used: a dial of
// a port without a skill group, the analysis of a stream the dialer
// terminates or records, the port's timers. Values the SIP server only keeps,
// and keys it refuses, have their rows too.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "telephony/sip/CSipDispatch.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/SipCallResults.h"
#include "telephony/tests/SipCPAFakes.h"
#include "telephony/tests/SipFakes.h"

using namespace siptest;

namespace {

const char* kPcmuOffer =
    "v=0\r\no=gw 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\n";

// A server with one port, the dialer core's fakes and a clock of its own.
struct World {
    World() {
        server.SetClock([this] { return now.load(); });
        server.SetCoreServices(&ports, &poster, nullptr);
        server.SetLocalAddress("127.0.0.1");
        server.SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
        server.SetCPAManagerFactory(FakeCPAFactory(&cpa));
        auto map = PortMap({{1, "Station01"}});
        server.Init(map.data(), map.size());
    }
    CSipPort& Port() { return *server.GetSipPort(1); }
    // A dial of the port, which has no skill group: the server's defaults.
    SipCallSettings Dial() {
        CSipDispatch dispatch(&server);
        EXPECT_TRUE(dispatch.DialChannel(0, 1, "7001", "5551234", 20, false));
        return Port().GetCallSettings();
    }
    // The gateway offers a stream on a call the dialer terminates or records.
    void Offer(bool terminate, bool record) {
        SipCallSettings s = Dial();
        s.terminateMedia = terminate;
        s.recordCall = record;
        Port().SetCallSettings(s);
        Port().MarkDialing();
        Port().onOffHook(nullptr);
        SipMsg offer;
        offer.status = 183;
        offer.contentType = "application/sdp";
        offer.body = kPcmuOffer;
        Port().onOffered(nullptr, offer);
    }
    std::string Mode() {
        std::string mode = "declined";
        for (const std::string& c : cpa.Calls())
            if (c.rfind("mode ", 0) == 0) mode = c;
        return Port().HasCPAManager() ? mode : "declined";
    }
    // The seconds of dialing after which the port reports no dial tone.
    int NoDialToneAfter() {
        Port().MarkDialing();
        for (int s = 0; s <= 30; ++s) {
            Port().HandleTimerTick();
            if (!poster.Results().empty()) return s;
            now += 1;
        }
        return -1;
    }
    std::string Long(const char* key) {
        int32_t v = 0;
        return server.GetLongValue(key, v) ? std::to_string(v) : "<not kept>";
    }

    std::atomic<int64_t> now{1000000};
    CPAManagerLog cpa;
    FakePortManager ports;
    FakePoster poster;
    CSipUATelephonyServer server;
};

std::string N(int64_t v) {
    return std::to_string(v);
}

struct Setting {
    const char* name;
    std::function<bool(CSipUATelephonyServer&)> hand;  // as the dialer core hands it over
    std::string seen;
    std::function<std::string(World&)> where;
};

TEST(SipServerSettings, EveryValueTheDialerCoreHandsOverReachesThePartThatUsesIt) {
    auto setLong = [](const char* key, int32_t v) {
        return [key, v](CSipUATelephonyServer& s) { return s.SetLongValue(key, v); };
    };
    auto setBool = [](const char* key, bool v) {
        return [key, v](CSipUATelephonyServer& s) { return s.SetBoolValue(key, v); };
    };
    auto setText = [](const char* key, const char* v) {
        return [key, v](CSipUATelephonyServer& s) { return s.SetStringValue(key, v); };
    };
    auto kept = [](const char* key) { return [key](World& w) { return w.Long(key); }; };

    // clang-format off
    const std::vector<Setting> rows = {
        // ---- a dial without a skill group ----
        {"L_CONFIG_CPA_ANALYSIS_PERIOD", setLong("L_CONFIG_CPA_ANALYSIS_PERIOD", 1601), "1601", [](World& w) { return N(w.Dial().ap); }},
        {"L_CONFIG_CPA_MIN_SILENCE_PERIOD", setLong("L_CONFIG_CPA_MIN_SILENCE_PERIOD", 603), "603", [](World& w) { return N(w.Dial().minSP); }},
        {"L_CONFIG_CPA_MIN_VALID_SPEECH", setLong("L_CONFIG_CPA_MIN_VALID_SPEECH", 114), "114", [](World& w) { return N(w.Dial().minVSpeech); }},
        {"L_CONFIG_CPA_MAX_TIME_ANALYSIS", setLong("L_CONFIG_CPA_MAX_TIME_ANALYSIS", 7005), "7005", [](World& w) { return N(w.Dial().maxTA); }},
        {"L_CONFIG_CPA_MAX_TERM_TONE_ANALYSIS", setLong("L_CONFIG_CPA_MAX_TERM_TONE_ANALYSIS", 20002), "20002", [](World& w) { return N(w.Dial().maxTone); }},
        {"B_CONFIG_DISABLE_CPA", setBool("B_CONFIG_DISABLE_CPA", true), "1", [](World& w) { w.Dial(); return N((w.Port().GetFlags() & SIP_PORT_FLAG_CPA_DISABLED) != 0); }},
        {"CONFIG_ANSWER_DETECT", setBool("CONFIG_ANSWER_DETECT", false), "0", [](World& w) { return N(w.Dial().answerDetect); }},
        // ---- the analysis of a stream the dialer terminates ----
        {"L_CONFIG_CPA_ACTIVE_THRESHOLD", setLong("L_CONFIG_CPA_ACTIVE_THRESHOLD", 6), "6", [](World& w) { w.Offer(true, false); return N(w.Port().GetCPAConfig().activityMultiplier); }},
        {"L_CONFIG_CPA_MIN_NOISE_FLOOR", setLong("L_CONFIG_CPA_MIN_NOISE_FLOOR", 900), "900", [](World& w) { w.Offer(true, false); return N(w.Port().GetCPAConfig().minNoiseFloor); }},
        {"L_CONFIG_CPA_MAX_NOISE_FLOOR", setLong("L_CONFIG_CPA_MAX_NOISE_FLOOR", 1100), "1100", [](World& w) { w.Offer(true, false); return N(w.Port().GetCPAConfig().maxNoiseFloor); }},
        // Written directly: the sessions the dialer terminates or records, the analysis of a recording.
        {"maximum media termination sessions", [](CSipUATelephonyServer& s) { s.SetRecordingLimits(100, 0, 100000000, 500000000); return true; }, "declined", [](World& w) { w.Offer(true, false); return w.Mode(); }},
        {"maximum recording sessions", [](CSipUATelephonyServer& s) { s.SetRecordingLimits(0, 200, 100000000, 500000000); return true; }, "declined", [](World& w) { w.Offer(false, true); return w.Mode(); }},
        {"recording analysis", [](CSipUATelephonyServer& s) { s.SetRecordingAnalysis(true); return true; }, "mode 4", [](World& w) { w.Offer(false, true); return w.Mode(); }},
        {"purge amount and recording quota", [](CSipUATelephonyServer& s) { s.SetRecordingLimits(100, 200, 1000, 90000); return true; }, "1000/90000", [](World& w) { return N(w.server.GetPurgeAmount()) + "/" + N(w.server.GetRecordQuota()); }},
        // ---- the port's timers ----
        {"L_CONFIG_DIAL_TONE_DELAY", setLong("L_CONFIG_DIAL_TONE_DELAY", 3), "3", [](World& w) { return N(w.NoDialToneAfter()); }},
        // ---- kept only: nothing on the SIP side reads them ----
        {"CONFIG_CA_CNOSIG", setLong("CONFIG_CA_CNOSIG", 9), "9", kept("CONFIG_CA_CNOSIG")},
        {"L_CONFIG_TOS", setLong("L_CONFIG_TOS", 184), "184", kept("L_CONFIG_TOS")},
        {"L_CONFIG_NUM_CHANNELS", setLong("L_CONFIG_NUM_CHANNELS", 4), "4", kept("L_CONFIG_NUM_CHANNELS")},
        {"L_CONFIG_DIALER_ID", setLong("L_CONFIG_DIALER_ID", 9), "9", kept("L_CONFIG_DIALER_ID")},
        {"L_CONFIG_CPA_NOISE_THRESHOLD_PERIOD", setLong("L_CONFIG_CPA_NOISE_THRESHOLD_PERIOD", 40), "40/32", [](World& w) { w.Offer(true, false); return w.Long("L_CONFIG_CPA_NOISE_THRESHOLD_PERIOD") + "/" + N(w.Port().GetCPAConfig().noiseThresholdPeriod); }},
        {"S_CONFIG_PORT_INDEXES", setText("S_CONFIG_PORT_INDEXES", "11;12;"), "11;12;", [](World& w) { std::string v; w.server.GetStringValue("S_CONFIG_PORT_INDEXES", v); return v; }},
        // ---- refused: the dialer core pushes them, the SIP server has no such key ----
        {"L_CONFIG_TRANSFER_DELAY", [](CSipUATelephonyServer& s) { return !s.SetLongValue("L_CONFIG_TRANSFER_DELAY", 2); }, "<not kept>", kept("L_CONFIG_TRANSFER_DELAY")},
        {"L_CONFIG_JITTER_DELAY", [](CSipUATelephonyServer& s) { return !s.SetLongValue("L_CONFIG_JITTER_DELAY", 120); }, "<not kept>", kept("L_CONFIG_JITTER_DELAY")},
        {"L_SP_CONSECUTIVE_DIALTONES", [](CSipUATelephonyServer& s) { return !s.SetLongValue("L_SP_CONSECUTIVE_DIALTONES", 4); }, "<not kept>", kept("L_SP_CONSECUTIVE_DIALTONES")},
        {"S_CONFIG_CPA_MAX_TONE_STDEV", [](CSipUATelephonyServer& s) { return !s.SetStringValue("S_CONFIG_CPA_MAX_TONE_STDEV", "0.7"); }, "0.6", [](World& w) { w.Offer(true, false); return w.Port().GetCPAConfig().maxToneZeroCrossingDeviation; }},
        {"CONFIG_RECORD_WAVEFILE", [](CSipUATelephonyServer& s) { return !s.SetBoolValue("CONFIG_RECORD_WAVEFILE", true); }, "0", [](World& w) { w.Offer(true, false); return N(w.Port().GetCPAConfig().recordWaveFile); }},
        {"CONFIG_TERM_TONE_DETECT", [](CSipUATelephonyServer& s) { return !s.SetBoolValue("CONFIG_TERM_TONE_DETECT", true); }, "0", [](World& w) { w.Dial(); return N(w.Port().GetTermToneDetect()); }},
    };
    // clang-format on

    for (const Setting& s : rows) {
        World w;
        ASSERT_TRUE(s.hand(w.server)) << s.name;
        EXPECT_EQ(s.where(w), s.seen) << s.name;
    }
}

}  // namespace
