// The handler's decision tables and the answer to the gateway's SDP.
#include "telephony/sip/SipInviteSessionHandler.h"

#include <gtest/gtest.h>

#include "events/CTelephonyEvent.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/SdpEdit.h"
#include "telephony/sip/SipCallResults.h"

namespace {

TEST(SipCpaTexts, FirstTextFoundDecidesInTableOrder) {
    struct Case {
        const char* body;
        const char* text;  // null: none
        int32_t result;
        bool needsConnected;
    };
    for (Case c : {Case{"LS", "LS", CPR_VOICE, true}, Case{"LV", "LV", CPR_VOICE, true},
                   Case{"AsmT", "AsmT", CPR_ANSWERING_MACHINE, true},
                   Case{"Asm", "Asm", CPR_ANSWERING_MACHINE, true},
                   Case{"LV LS", "LS", CPR_VOICE, true},  // LS before LV
                   Case{"SitIC", "SitIC", CPR_NUMBER_NOT_ALLOCATED, false},
                   Case{"SitNC", "SitNC", CPR_NODIALTONE, false},
                   Case{"SitVC", "SitVC", CPR_NUMBER_NOT_ALLOCATED, false},
                   Case{"SitRO", "SitRO", CPR_NUMBER_NOT_ALLOCATED, false},
                   Case{"SitMT", "SitMT", CPR_NUMBER_NOT_ALLOCATED, false},
                   Case{"FT\r\npickupT=5", "FT", CPR_FAX, false},
                   Case{"Piano", "Piano", CPR_NUMBER_NOT_ALLOCATED, false},
                   Case{"nothing", nullptr, 0, false}}) {
        const SipCpaTextRow* row = FindCpaText(c.body);
        if (!c.text) {
            EXPECT_EQ(row, nullptr) << c.body;
            continue;
        }
        ASSERT_NE(row, nullptr) << c.body;
        EXPECT_STREQ(row->text, c.text);
        EXPECT_EQ(row->result, c.result) << c.body;
        EXPECT_EQ(row->needsConnected, c.needsConnected) << c.body;
    }
}

TEST(SipTerminated, ReasonAndStateGiveTheResult) {
    struct Case {
        int32_t reason, state;
        bool msg;
        int32_t status, result;
    };
    for (Case c : {
             Case{SIP_TERM_PEER_ENDED, SIP_LINESTATE_OFF_HOOK, true, 0, CPR_RING_OUT},
             Case{SIP_TERM_PEER_ENDED, SIP_LINESTATE_RING_IN, true, 0, CPR_RING_OUT},
             Case{SIP_TERM_PEER_ENDED, SIP_LINESTATE_CONNECTED, true, 0, CPR_STOPPED},
             Case{SIP_TERM_PEER_ENDED, SIP_LINESTATE_REFER_SENT, true, 0, CPR_STOPPED},
             Case{SIP_TERM_PEER_ENDED, SIP_LINESTATE_CPA_ASM_DETECTED, true, 0,
                  CPR_NETWORK_ANSWERING_MACHINE},
             Case{SIP_TERM_PEER_ENDED, SIP_LINESTATE_REFER_ACTIVE, true, 0, 0},
             Case{SIP_TERM_GENERAL_FAILURE, SIP_LINESTATE_CPA_START, false, 0, 0},
             Case{SIP_TERM_GENERAL_FAILURE, SIP_LINESTATE_CONNECTED, true, 481, CPR_ERROR},
             Case{SIP_TERM_GENERAL_FAILURE, SIP_LINESTATE_CPA_ASM_DETECTED, true, 481, CPR_ERROR},
             Case{SIP_TERM_GENERAL_FAILURE, SIP_LINESTATE_CPA_ASM_DETECTED, true, 500,
                  CPR_NETWORK_ANSWERING_MACHINE},
             Case{SIP_TERM_GENERAL_FAILURE, SIP_LINESTATE_CPA_START, true, 500, CPR_STOPPED},
             Case{SIP_TERM_GENERAL_FAILURE, SIP_LINESTATE_RING_IN, true, 481, 0},
             Case{SIP_TERM_CANCELLED, SIP_LINESTATE_OFF_HOOK, true, 487, CPR_RING_OUT},
             Case{SIP_TERM_CANCELLED, SIP_LINESTATE_RING_IN, true, 487, CPR_NOANSWER},
             Case{SIP_TERM_ENDED, SIP_LINESTATE_CONNECTED, true, 200, 0},
         }) {
        EXPECT_EQ(LookupTerminatedResult(c.reason, c.state, c.msg, c.status), c.result)
            << c.reason << " " << c.state << " " << c.status;
    }
}

TEST(SipQ850, CausesOfTheLastQ850ReasonAndWhichAreEarlyInvalid) {
    SipMsg m;
    m.reasons = {"Q.850;cause=22", "SIP;cause=200", "Q.850;cause=1;text=\"x\""};
    bool found = false;
    EXPECT_EQ(LastQ850Cause(m, &found), 1);
    EXPECT_TRUE(found);
    m.reasons = {"Q.850;cause"};
    EXPECT_EQ(LastQ850Cause(m, &found), 0);
    m.reasons = {"SIP;cause=480"};
    LastQ850Cause(m, &found);
    EXPECT_FALSE(found);
    for (int32_t c : {1, 4, 22, 28}) {
        EXPECT_TRUE(IsEarlyInvalidCause(c, true));
        EXPECT_TRUE(IsEarlyInvalidCause(c, false));
    }
    EXPECT_TRUE(IsEarlyInvalidCause(127, true));
    EXPECT_FALSE(IsEarlyInvalidCause(127, false));
    EXPECT_FALSE(IsEarlyInvalidCause(16, true));
}

TEST(SipCpaDebug, ValueAfterTheKeyUpToTheLineEnd) {
    const std::string body = "LS\r\npickupT=120\r\nnumActGlitch= -3x\nnoiseTH=\n";
    EXPECT_EQ(CpaDebugValue(body, "pickupT"), 120);
    EXPECT_EQ(CpaDebugValue(body, "numActGlitch"), -3);
    EXPECT_EQ(CpaDebugValue(body, "noiseTH"), 0);
    EXPECT_EQ(CpaDebugValue(body, "actTh"), 0);
}

TEST(SipSdpAnswer, DeclinedKeepsThePortAndMarksTheFirstMediumInactive) {
    const std::string offer =
        "v=0\r\no=gw 1 1 IN IP4 10.0.0.5\r\ns=-\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\n"
        "m=audio 40000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\nm=video 50000 RTP/AVP 96\r\n";
    const std::string a = MakeOfferAnswer(offer, "127.0.0.1", 7000, false);
    EXPECT_EQ(a,
              "v=0\r\no=gw 1 1 IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
              "m=audio 40000 RTP/AVP 0 8\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:0 PCMU/8000\r\n"
              "a=inactive\r\nm=video 50000 RTP/AVP 96\r\n");
    const std::string t = MakeOfferAnswer(offer, "127.0.0.1", 7000, true);
    EXPECT_NE(t.find("m=audio 7000 RTP/AVP 0 8\r\nc=IN IP4 127.0.0.1\r\n"), std::string::npos);
    EXPECT_NE(t.find("a=recvonly\r\nm=video"), std::string::npos);
    EXPECT_EQ(MakeOfferAnswer("garbage", "127.0.0.1", 0, false), "");
}

TEST(SipInviteBody, MultipartCarriesTheSdpAndTheParameters) {
    const std::string b = SipInviteBody(1, 2, 3, 4, 5);
    EXPECT_EQ(b.rfind("--uniqueBoundary\r\nContent-Type: application/sdp\r\n"
                      "Content-Disposition: session;handling=required\r\n\r\nv=0\r\n",
                      0),
              0u);
    EXPECT_NE(b.find("a=ptime:20\r\n\r\n--uniqueBoundary\r\nContent-Type: "
                     "application/x-quorvex-cpa\r\nContent-Disposition: "
                     "signal;handling=optional\r\n\r\nEvents=FT,Asm,AsmT,Sit,Piano\r\n"
                     "CPAMinSilencePeriod=1\r\nCPAAnalysisPeriod=2\r\nCPAMaxTimeAnalysis=3\r\n"
                     "CPAMaxTermToneAnalysis=4\r\nCPAMinValidSpeechTime=5\r\n\r\n"
                     "--uniqueBoundary--"),
              std::string::npos);
    EXPECT_EQ(b.substr(b.size() - 2), "--");
    EXPECT_EQ(SipSdpTemplate().substr(0, 5), "v=0\r\n");
}

}  // namespace
