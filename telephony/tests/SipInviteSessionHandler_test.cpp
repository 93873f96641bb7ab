// The handler's decision tables and the answer to the gateway's SDP.
#include "telephony/sip/SipInviteSessionHandler.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "events/CTelephonyEvent.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/DialerAppDialogSet.h"
#include "telephony/sip/SdpEdit.h"
#include "telephony/sip/SipCallResults.h"
#include "telephony/sip/SipInviteSession.h"
#include "telephony/tests/SipFakes.h"

using namespace siptest;

namespace {

// Each case feeds a body to FindCpaText and checks the row it returns. "LV LS" yields LS even
// though LV comes first in the body, so the table's order picks the row, not the body's.
// "FT\r\npickupT=5" shows that debug lines after the text don't stop a match. In these cases
// needsConnected is true only for the voice and machine texts.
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
        // A body with no known text must give null; the field checks are skipped for it.
        if (!c.text) {
            EXPECT_EQ(row, nullptr) << c.body;
            continue;
        }
        // ASSERT rather than EXPECT, so that a null row is never dereferenced below; a failure
        // here ends the whole test, and later cases go unchecked.
        ASSERT_NE(row, nullptr) << c.body;
        EXPECT_STREQ(row->text, c.text);
        EXPECT_EQ(row->result, c.result) << c.body;
        EXPECT_EQ(row->needsConnected, c.needsConnected) << c.body;
    }
}

// LookupTerminatedResult maps reason, line state, whether a message came, and its status to a
// result, with 0 expected in some cases. A peer ending the call while off hook or ringing gives
// CPR_RING_OUT, and once connected or referred gives CPR_STOPPED. A general failure with no
// message gives 0. A 481 gives CPR_ERROR even after a machine was detected, while a 500 there
// keeps CPR_NETWORK_ANSWERING_MACHINE. A 487 cancel gives CPR_RING_OUT off hook but CPR_NOANSWER
// while ringing.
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

// Of three Reason values, the last Q.850 one wins (cause 1, not 22), and the SIP-protocol entry is
// skipped.
TEST(SipQ850, CausesOfTheLastQ850ReasonAndWhichAreEarlyInvalid) {
    SipMsg m;
    m.reasons = {"Q.850;cause=22", "SIP;cause=200", "Q.850;cause=1;text=\"x\""};
    bool found = false;
    EXPECT_EQ(LastQ850Cause(m, &found), 1);
    EXPECT_TRUE(found);
    // A Q.850 reason with no cause value yields 0.
    m.reasons = {"Q.850;cause"};
    EXPECT_EQ(LastQ850Cause(m, &found), 0);
    m.reasons = {"SIP;cause=480"};
    // found is still true from the first call, so expecting false here shows that LastQ850Cause
    // clears it itself when no Q.850 reason is present.
    LastQ850Cause(m, &found);
    EXPECT_FALSE(found);
    // Causes 1, 4, 22 and 28 count as early-invalid whatever the flag; 127 counts only with the
    // flag set, and 16 never does.
    for (int32_t c : {1, 4, 22, 28}) {
        EXPECT_TRUE(IsEarlyInvalidCause(c, true));
        EXPECT_TRUE(IsEarlyInvalidCause(c, false));
    }
    EXPECT_TRUE(IsEarlyInvalidCause(127, true));
    EXPECT_FALSE(IsEarlyInvalidCause(127, false));
    EXPECT_FALSE(IsEarlyInvalidCause(16, true));
}

// CpaDebugValue reads the integer after "key=" up to the line end, with either \r\n or \n endings.
// " -3x" gives -3, so a leading space and trailing non-digits are tolerated. An empty value and a
// missing key both give 0.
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
    // An offer that cannot be parsed gives an empty answer.
    EXPECT_EQ(MakeOfferAnswer("garbage", "127.0.0.1", 0, false), "");
}

TEST(SipInviteBody, MultipartCarriesTheSdpAndTheParameters) {
    // rfind with start position 0 only matches at the start, so this checks that the body begins
    // with the SDP part.
    const std::string b = SipInviteBody(1, 2, 3, 4, 5);
    EXPECT_EQ(b.rfind("--uniqueBoundary\r\nContent-Type: application/sdp\r\n"
                      "Content-Disposition: session;handling=required\r\n\r\nv=0\r\n",
                      0),
              0u);
    // The five arguments appear, in order, as CPAMinSilencePeriod, CPAAnalysisPeriod,
    // CPAMaxTimeAnalysis, CPAMaxTermToneAnalysis and CPAMinValidSpeechTime in the second part.
    EXPECT_NE(b.find("a=ptime:20\r\n\r\n--uniqueBoundary\r\nContent-Type: "
                     "application/x-quorvex-cpa\r\nContent-Disposition: "
                     "signal;handling=optional\r\n\r\nEvents=FT,Asm,AsmT,Sit,Piano\r\n"
                     "CPAMinSilencePeriod=1\r\nCPAAnalysisPeriod=2\r\nCPAMaxTimeAnalysis=3\r\n"
                     "CPAMaxTermToneAnalysis=4\r\nCPAMinValidSpeechTime=5\r\n\r\n"
                     "--uniqueBoundary--"),
              std::string::npos);
    // The closing boundary ends the body with "--".
    EXPECT_EQ(b.substr(b.size() - 2), "--");
    EXPECT_EQ(SipSdpTemplate().substr(0, 5), "v=0\r\n");
}

// The dispatch thread at its quickest: the record is closed and sent the
// moment a result arrives, so it holds only what was written before.
struct ClosingPoster : ISipEventPoster {
    void PostTelephonyEvent(const CTelephonyEvent& e) override {
        results.push_back(e.GetConnectionState());
        // The customer record is copied at post time, so fields written after the post are missing
        // from it. Clearing callInstance means only the first post of each case yields a sent
        // record.
        if (core->callInstance) sent.push_back(core->customer);
        core->callInstance = false;
    }
    // Must point at the fixture's core before any post; SetUp sets it.
    FakeCorePort* core = nullptr;
    std::vector<int32_t> results;
    std::vector<FakeCustomer> sent;
};

// Public: the cases' actions reach the fixture through a reference.
class SipHandlerCallTest : public ::testing::Test {
public:
    // poster.core is set before the server gets the poster, so no post can reach a null core.
    void SetUp() override {
        m_core.id = 3;
        m_core.SetStationName("Station03");
        m_poster.core = &m_core;
        m_server.SetCoreServices(&m_ports, &m_poster, nullptr);
        m_server.SetCoreSettings(&m_settings);
        // The clock returns m_now, so timers move only when a test advances it, as the piano test
        // does.
        m_server.SetClock([this] { return m_now; });
        m_port = std::make_unique<CSipPort>(&m_server, nullptr, &m_core);
        // No stack behind it: the handler only reads the session's state.
        m_session = std::make_unique<SipInviteSession>(
            nullptr, nullptr, std::make_unique<DialerAppDialogSet>(m_port.get()));
        SipCallSettings settings;
        settings.answerDetect = true;
        // answerDetect is on and no gateway analysis is pending, so verdicts from UPDATEs are
        // acted on.
        m_port->SetCallSettings(settings);
        m_port->SetGatewayCPAPending(false);
    }
    // Releases the session, whose dialog set refers to m_port, before the fixture's members are
    // destroyed.
    void TearDown() override { m_session.reset(); }
    // toHost and contactHosts are gw.example, which is where the failure and provisional cases get
    // their expected gwHost; cases expecting "" show paths that leave gwHost unwritten.
    static SipMsg Response(int32_t status, std::vector<std::string> reasons = {}) {
        SipMsg m;
        m.status = status;
        m.toHost = "gw.example";
        m.contactHosts = {"gw.example"};
        m.reasons = std::move(reasons);
        return m;
    }
    // Builds an UPDATE request carrying the gateway's CPA text as its body.
    static SipMsg Update(const char* body) {
        SipMsg m;
        m.isRequest = true;
        m.method = "UPDATE";
        m.contentType = m.contentTypeFull = "application/x-quorvex-cpa";
        m.body = body;
        return m;
    }

    int64_t m_now = 1000000;
    FakePortManager m_ports;
    ClosingPoster m_poster;
    FakeSettings m_settings;
    FakeCorePort m_core;
    CSipUATelephonyServer m_server;
    std::unique_ptr<CSipPort> m_port;
    std::unique_ptr<SipInviteSession> m_session;
    // Declared after m_server, so it is constructed after the server it points to.
    SipInviteSessionHandler m_handler{&m_server};
};

// Every path that posts a result writes what the record takes from the
// message first: a record closed at once still carries it.
TEST_F(SipHandlerCallTest, RecordClosedAtTheResultCarriesEverythingTheMessageGave) {
    struct Case {
        const char* name;
        int32_t lineState;
        std::function<void(SipHandlerCallTest&)> act;
        int32_t result, responseCode, cause, failureCode;
        const char* gwHost;
    };
    const Case cases[] = {
        {"failure", SIP_LINESTATE_RING_IN,
         [](SipHandlerCallTest& t) {
             // A 486 with cause 17 gives CPR_BUSY and keeps both the code and the cause.
             t.m_handler.onFailure(t.m_session.get(), Response(486, {"Q.850;cause=17"}));
         },
         CPR_BUSY, 486, 17, 0, "gw.example"},
        {"failureNoRow", SIP_LINESTATE_RING_IN,
         [](SipHandlerCallTest& t) {
             // A 603 with no matching row falls back to CPR_ERROR, still recording 603 and cause
             // 21.
             t.m_handler.onFailure(t.m_session.get(), Response(603, {"Q.850;cause=21"}));
         },
         CPR_ERROR, 603, 21, 0, "gw.example"},
        {"failure420", SIP_LINESTATE_DIALING_NUMBER,
         [](SipHandlerCallTest& t) {
             // A 420 naming 100rel as unsupported adds failure code SIP_FAILURE_NO_100REL.
             SipMsg m = Response(420, {"Q.850;cause=95"});
             m.unsupported = {"100rel"};
             t.m_handler.onFailure(t.m_session.get(), m);
         },
         CPR_INVALID_NETWORK_MSG, 420, 95, SIP_FAILURE_NO_100REL, "gw.example"},
        {"failure183", SIP_LINESTATE_RING_IN,
         [](SipHandlerCallTest& t) {
             // A 183 reaching onFailure with cause 22 gives CPR_NUMBER_NOT_ALLOCATED.
             t.m_handler.onFailure(t.m_session.get(), Response(183, {"Q.850;cause=22"}));
         },
         CPR_NUMBER_NOT_ALLOCATED, 183, 22, 0, "gw.example"},
        {"provisional", SIP_LINESTATE_OFF_HOOK,
         [](SipHandlerCallTest& t) {
             // A 180 carrying early-invalid cause 1 ends the call, and the record stores 183
             // rather than 180.
             t.m_handler.onProvisional(t.m_session.get(), Response(180, {"Q.850;cause=1"}));
         },
         CPR_NUMBER_NOT_ALLOCATED, 183, 1, 0, "gw.example"},
        {"terminated481", SIP_LINESTATE_CONNECTED,
         [](SipHandlerCallTest& t) {
             SipMsg m = Response(481);
             t.m_handler.onTerminated(t.m_session.get(), SIP_TERM_GENERAL_FAILURE, &m);
         },
         CPR_ERROR, 481, 0, 0, ""},
        {"referRejected", SIP_LINESTATE_REFER_SENT,
         [](SipHandlerCallTest& t) {
             // A rejected REFER is recorded as 10000 plus the status: 403 becomes 10403.
             t.m_handler.onReferRejected(t.m_session.get(), Response(403));
         },
         CPR_ERROR, 10403, 0, 0, ""},
        {"referNotifyFailed", SIP_LINESTATE_REFER_ACTIVE,
         [](SipHandlerCallTest& t) {
             // The NOTIFY body's status line is used the same way: 486 becomes 10486, with
             // SIP_FAILURE_REFER_NOTIFY.
             SipMsg m = Update("SIP/2.0 486 Busy Here\r\n");
             m.method = "NOTIFY";
             t.m_handler.onReferNotify(t.m_session.get(), m, true);
         },
         CPR_ERROR, 10486, 0, SIP_FAILURE_REFER_NOTIFY, ""},
        {"verdictBefore200", SIP_LINESTATE_RING_IN,
         [](SipHandlerCallTest& t) { t.m_handler.onUpdate(t.m_session.get(), Update("LS")); },
         CPR_ERROR, 0, 0, SIP_FAILURE_NO_CPA_RESULT, ""},
    };
    // Each case starts with an open call, an empty record and empty poster lists, and sets the
    // line state the handler reads. The last case shows that an "LS" verdict while still ringing
    // gives CPR_ERROR with SIP_FAILURE_NO_CPA_RESULT.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_core.callInstance = true;
        m_core.customer = FakeCustomer();
        m_poster.results.clear();
        m_poster.sent.clear();
        m_port->SetLineState(c.lineState);
        c.act(*this);
        // Exactly one result must be posted; a second would not add a record, because
        // ClosingPoster closes the call on the first.
        ASSERT_EQ(m_poster.results, std::vector<int32_t>{c.result});
        ASSERT_EQ(m_poster.sent.size(), 1u);
        const FakeCustomer& r = m_poster.sent[0];
        EXPECT_EQ(r.responseCode, c.responseCode);
        EXPECT_EQ(r.cause, c.cause);
        EXPECT_EQ(r.failureCode, c.failureCode);
        EXPECT_EQ(r.gwHost, c.gwHost);
    }
}

// "SitIC" while connected gives CPR_NUMBER_NOT_ALLOCATED. The debug values from the same body must
// already be in the copy sent with that verdict.
TEST_F(SipHandlerCallTest, GatewayDebuggingValuesAreInTheRecordBeforeItsVerdict) {
    m_port->SetLineState(SIP_LINESTATE_CONNECTED);
    m_handler.onUpdate(m_session.get(), Update("SitIC\r\npickupT=40\r\nactTh=7\r\n"));
    ASSERT_EQ(m_poster.results, std::vector<int32_t>{CPR_NUMBER_NOT_ALLOCATED});
    ASSERT_EQ(m_poster.sent.size(), 1u);
    EXPECT_EQ(m_poster.sent[0].cpaDebug["pickupT"], 40);
    EXPECT_EQ(m_poster.sent[0].cpaDebug["actTh"], 7);
}

// "ClassfyPianoToneAsInvalidNumber" as the dialer core has it at the verdict:
// on, a piano tone ends the call as a number not allocated; off, it decides
// nothing and the wait for a verdict runs out as without one.
TEST_F(SipHandlerCallTest, PianoToneFollowsTheDialerSettingAtEachVerdict) {
    m_port->SetLineState(SIP_LINESTATE_CONNECTED);
    m_handler.onUpdate(m_session.get(), Update("Piano\r\npickupT=9\r\n"));
    EXPECT_EQ(m_poster.results, std::vector<int32_t>{CPR_NUMBER_NOT_ALLOCATED});
    // Acting on the verdict moves the line to SIP_LINESTATE_CPA_DETECTED.
    EXPECT_EQ(m_port->GetLineState(), SIP_LINESTATE_CPA_DETECTED);

    // The setting is read at each verdict, so turning it off between calls takes effect at once.
    m_settings.piano = false;
    m_poster.results.clear();
    m_poster.sent.clear();
    m_core.callInstance = true;
    m_core.customer = FakeCustomer();
    m_port->SetLineState(SIP_LINESTATE_CONNECTED);
    m_handler.onUpdate(m_session.get(), Update("Piano\r\npickupT=9\r\n"));
    // With the setting off, nothing is posted and the line stays connected, yet the debug values
    // are still written into the open record.
    EXPECT_TRUE(m_poster.results.empty());
    EXPECT_EQ(m_port->GetLineState(), SIP_LINESTATE_CONNECTED);
    EXPECT_EQ(m_core.customer.cpaDebug["pickupT"], 9);
    // A single advance of the clock and one tick end the wait, posting CPR_ERROR with
    // SIP_FAILURE_NO_CPA_RESULT.
    m_now += 1;
    m_port->HandleTimerTick();
    EXPECT_EQ(m_poster.results, std::vector<int32_t>{CPR_ERROR});
    ASSERT_EQ(m_poster.sent.size(), 1u);
    EXPECT_EQ(m_poster.sent[0].failureCode, SIP_FAILURE_NO_CPA_RESULT);
}

// With no settings object, both settings read as on. Once settings are set, each value comes from
// them, and a later change to settings.piano shows through, so the server reads them on every
// call.
TEST(SipServerSettings, BothVerdictSettingsAreOnWithoutTheDialerCore) {
    CSipUATelephonyServer server;
    EXPECT_TRUE(server.IsLowEnergyCallReporting());
    EXPECT_TRUE(server.IsPianoToneInvalidNumber());
    FakeSettings settings;
    settings.lowEnergy = false;
    server.SetCoreSettings(&settings);
    EXPECT_FALSE(server.IsLowEnergyCallReporting());
    EXPECT_TRUE(server.IsPianoToneInvalidNumber());
    settings.piano = false;
    EXPECT_FALSE(server.IsPianoToneInvalidNumber());
}

}  // namespace
