// The user agent against SIPp playing the gateway, over UDP and over TCP.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "logging/OVL.h"
#include "logging/OVLLibrary.h"
#include "telephony/sip/CSipUAReader.h"
#include "telephony/sip/DialerAppDialogSet.h"
#include "telephony/tests/SipTestSupport.h"
#include "testing/peers/SippRunner.h"

using siptest::RecordingHandler;
using siptest::ScenarioPath;

namespace {

// The dialer's offer of payload types 0, 8 and 101, with a map only for 0.
const char* kSdpOffer =
    "v=0\r\no=dialer 2884 2524 IN IP4 10.1.1.1\r\ns=SIP Call\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=audio 19994 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\n";

// The parameter chooses the transport: true runs the test over TCP, false over UDP.
class SipUserAgentTest : public ::testing::TestWithParam<bool> {
protected:
    bool Tcp() const { return GetParam(); }

    // SIPp with the scenario as the gateway, and our user agent.
    void StartPeer(const char* scenario, std::vector<std::string> args = {}) {
        peers::SippOptions o;
        o.scenario = ScenarioPath(scenario);
        o.tcp = Tcp();
        o.args = std::move(args);
        // "-m 1" makes SIPp stop after one call, so its exit code tells whether that single call
        // followed the scenario.
        o.args.push_back("-m");
        o.args.push_back("1");
        ASSERT_TRUE(m_sipp.Start(o));
        // Our agent starts only once SIPp listens, so the first INVITE finds it.
        ASSERT_TRUE(m_sipp.WaitReady(5000)) << "sipp did not come up";
        // The gateway address is the host SIPp sends from.
        StartAgent("127.0.0.1");
    }

    void StartAgent(const char* gateway) {
        SipUAConfig c;
        c.localAddress = "127.0.0.1";
        // A free loopback port is picked on each start; transport 2 selects TCP and 1 selects UDP.
        c.localPort = peers::FindFreeLoopbackPort(Tcp());
        c.transportType = Tcp() ? 2 : 1;
        c.gatewayAddress = gateway;
        m_reader = std::make_unique<CSipUAReader>(c);
        // The same recording handler takes both in-dialog and out-of-dialog events.
        m_reader->SetInviteSessionHandler(&m_handler);
        m_reader->SetOutOfDialogHandler(&m_handler);
        ASSERT_TRUE(m_reader->Initialize());
        ASSERT_TRUE(m_reader->StartReaderThread());
    }

    std::string Target() const { return "sip:5551234@127.0.0.1:" + std::to_string(m_sipp.Port()); }

    void Invite(const std::string& contentType, const std::string& body) {
        ASSERT_NE(m_reader, nullptr) << "the user agent did not start";
        // The profile and the session are set up inside Run, on the user agent's thread.
        ASSERT_TRUE(m_reader->Run([&] {
            SipProfile& p = m_reader->GetMasterProfile();
            p.userAgent = "Quorvex-SIPDialer/NORV10.0";
            p.defaultFrom = "sip:Station01@127.0.0.1";
            p.digestUser = "dialer01";
            p.digestPassword = "s3cret-pw";
            SipInviteRequest r;
            r.target = Target();
            r.contentType = contentType;
            r.body = body;
            r.extraHeaders =
                "Remote-Party-ID: <sip:5550000@127.0.0.1>;party=calling;screen=no;privacy=off";
            m_session =
                m_reader->MakeInviteSession(r, std::make_unique<DialerAppDialogSet>(nullptr));
        }));
        ASSERT_NE(m_session, nullptr);
    }

    // Ends the call from our side on the user-agent thread.
    void Hangup() {
        ASSERT_TRUE(m_reader->Run([&] {
            // The peer or a failure may already have ended the call, so End is called only while a
            // session is still counted.
            if (m_reader->GetSessionCount() > 0) m_session->End();
        }));
    }

    void ExpectPeerPassed() {
        // If SIPp is still running after ten seconds, the test fails at once; on failure, the
        // recorded lines and SIPp's logs are printed.
        ASSERT_TRUE(m_sipp.Wait(10000)) << "sipp still running\n" << m_handler.Lines();
        EXPECT_EQ(m_sipp.ExitCode(), 0)
            << m_handler.Lines() << m_sipp.ErrorLog() << m_sipp.ScreenLog();
        EXPECT_EQ(m_sipp.StatisticValue("SuccessfulCall(C)"), 1);
    }

    void ExpectNoSessionOpen() {
        size_t open = 0;
        // The count is read on the user agent's thread.
        ASSERT_TRUE(m_reader->Run([&] { open = m_reader->GetSessionCount(); }));
        EXPECT_EQ(open, 0u) << m_handler.Lines();
    }

    void TearDown() override {
        // The reader stops before SIPp, so our side closes first.
        if (m_reader) {
            EXPECT_TRUE(m_reader->StopReaderThread());
            m_reader.reset();
        }
        m_sipp.Stop();
    }

    peers::SippRunner m_sipp;
    RecordingHandler m_handler;
    std::unique_ptr<CSipUAReader> m_reader;
    SipInviteSession* m_session = nullptr;
};

TEST_P(SipUserAgentTest, AnsweredCallEndsWithOurBye) {
    StartPeer("uas_basic.xml");
    Invite("application/sdp", kSdpOffer);
    ASSERT_TRUE(m_handler.WaitFor("connected 200")) << m_handler.Lines();
    // Exactly one new session and one 180 come before the 200.
    EXPECT_EQ(m_handler.Count("newSession"), 1);
    EXPECT_EQ(m_handler.Count("provisional 180"), 1);
    Hangup();
    // Our own BYE ends the session with reason 1 in every test that hangs up.
    ASSERT_TRUE(m_handler.WaitFor("terminated 1")) << m_handler.Lines();
    ExpectPeerPassed();
}

TEST_P(SipUserAgentTest, HangupWhileTheAnswerIsReportedSendsTheAckFirst) {
    // SIPp ends the call as failed when the BYE overtakes the ACK.
    StartPeer("uas_basic.xml");
    // The call is ended inside the connected callback. The single sendAck line shows that the ACK
    // still goes out before the BYE.
    m_handler.connectedAction = [](SipInviteSession* s, const SipMsg&) { s->End(); };
    Invite("application/sdp", kSdpOffer);
    ASSERT_TRUE(m_handler.WaitFor("terminated 1")) << m_handler.Lines();
    EXPECT_EQ(m_handler.Count("sendAck"), 1);
    ExpectPeerPassed();
}

TEST_P(SipUserAgentTest, ByeFromThePeerEndsTheSession) {
    StartPeer("uas_peer_bye.xml");
    Invite("application/sdp", kSdpOffer);
    // The peer's BYE ends the session with reason 0, with no Hangup from our side.
    ASSERT_TRUE(m_handler.WaitFor("terminated 0")) << m_handler.Lines();
    ExpectPeerPassed();
}

TEST_P(SipUserAgentTest, ChallengeIsAnsweredOnceWithTheDigest) {
    StartPeer("uas_auth.xml");
    Invite("application/sdp", kSdpOffer);
    ASSERT_TRUE(m_handler.WaitFor("connected 200")) << m_handler.Lines();
    // The 401 is answered with the profile's digest credentials and never reported as a failure.
    EXPECT_EQ(m_handler.Count("failure"), 0) << m_handler.Lines();
    Hangup();
    ASSERT_TRUE(m_handler.WaitFor("terminated 1")) << m_handler.Lines();
    ExpectPeerPassed();
}

// A challenge we do not answer leaves the stack's request waiting for
// credentials: unless its handle goes with the call, the stack's shutdown
// waits for it until the stop gives up on the stack.
TEST_P(SipUserAgentTest, SecondChallengeIsARefusalAndLeavesNoSessionOpen) {
    StartPeer("uas_auth_refused.xml");
    Invite("application/sdp", kSdpOffer);
    ASSERT_TRUE(m_handler.WaitFor("terminated 2")) << m_handler.Lines();
    // A second challenge is a refusal: one failure 401, reason 2, and no session left counted.
    EXPECT_EQ(m_handler.Count("failure 401"), 1) << m_handler.Lines();
    ExpectPeerPassed();
    ExpectNoSessionOpen();
}

TEST_P(SipUserAgentTest, ChallengeAfterOurHangupLeavesNoSessionOpen) {
    // The gateway holds its challenge for a second without a provisional
    // answer, so our CANCEL waits and the challenge ends the call.
    StartPeer("uas_auth_late.xml");
    Invite("application/sdp", kSdpOffer);
    // Hangs up right after the INVITE, before any provisional answer.
    Hangup();
    ASSERT_TRUE(m_handler.WaitFor("terminated 2")) << m_handler.Lines();
    EXPECT_EQ(m_handler.Count("failure 401"), 1) << m_handler.Lines();
    ExpectPeerPassed();
    ExpectNoSessionOpen();
}

TEST_P(SipUserAgentTest, TheDigestPasswordNeverReachesTheTrace) {
    // Every trace level and class on, the stack's lines included.
    OVLLibrary::Instance().SetTraceMask(0xFFFFFFFFu);
    for (uint32_t bit = 1; bit <= 16; ++bit) OVLSetUserDataTrace(bit, 1);
    // From here on, output is captured. Nothing may return early until capture ends and tracing is
    // switched off again.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    StartPeer("uas_auth.xml");
    Invite("application/sdp", kSdpOffer);
    // Results are kept in bools rather than asserted, so a failure cannot leave output captured
    // and tracing on.
    bool connected = m_handler.WaitFor("connected 200");
    Hangup();
    bool ended = m_handler.WaitFor("terminated 1");
    // SIPp finishes its scenario before our side closes the connection.
    m_sipp.Wait(10000);
    // Stopping the reader before the capture is read puts the stack's shutdown lines in the output
    // too.
    m_reader->StopReaderThread();
    std::string out =
        testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    OVLLibrary::Instance().SetTraceMask(0);
    for (uint32_t bit = 1; bit <= 16; ++bit) OVLSetUserDataTrace(bit, 0);
    ASSERT_TRUE(connected && ended) << m_handler.Lines();
    // The reader's tag must be present, so a missing password proves something rather than coming
    // from an empty trace.
    EXPECT_NE(out.find("(SIPRDR)"), std::string::npos) << out;
    // The digest password set in Invite must appear nowhere in the captured output.
    EXPECT_EQ(out.find("s3cret-pw"), std::string::npos) << out;
    ExpectPeerPassed();
}

TEST_P(SipUserAgentTest, MultipartBodyReachesThePeerIntact) {
    StartPeer("uas_multipart.xml");
    // A two-part body: the SDP offer, then a signal part. The content type has a capital M and a
    // space before the boundary.
    std::string body =
        std::string("--uniqueBoundary\r\nContent-Type: application/sdp\r\n") +
        "Content-Disposition: session;handling=required\r\n\r\n" + kSdpOffer +
        "\r\n--uniqueBoundary\r\nContent-Type: application/x-quorvex-cpa\r\n"
        "Content-Disposition: signal;handling=optional\r\n\r\n"
        "Events=FT,Asm,AsmT,Sit,Piano\r\nCPAMinSilencePeriod=608\r\nCPAAnalysisPeriod=2500\r\n"
        "CPAMaxTimeAnalysis=3000\r\nCPAMaxTermToneAnalysis=15000\r\n"
        "CPAMinValidSpeechTime=112\r\n\r\n--uniqueBoundary--";
    Invite("Multipart/mixed; boundary=uniqueBoundary", body);
    ASSERT_TRUE(m_handler.WaitFor("connected 200")) << m_handler.Lines();
    Hangup();
    ASSERT_TRUE(m_handler.WaitFor("terminated 1")) << m_handler.Lines();
    ExpectPeerPassed();
}

TEST_P(SipUserAgentTest, EarlyUpdateIsAnsweredAndReported) {
    StartPeer("uas_early_update.xml");
    Invite("application/sdp", kSdpOffer);
    ASSERT_TRUE(m_handler.WaitFor("update CpaS state=UAC_Early")) << m_handler.Lines();
    ASSERT_TRUE(m_handler.WaitFor("connected 200")) << m_handler.Lines();
    // The early UPDATE is reported once, with the session still in UAC_Early.
    EXPECT_EQ(m_handler.Count("update"), 1);
    Hangup();
    ASSERT_TRUE(m_handler.WaitFor("terminated 1")) << m_handler.Lines();
    ExpectPeerPassed();
}

TEST_P(SipUserAgentTest, EarlyUpdateOfferIsAnsweredWithoutBodyAndLeavesTheSdp) {
    StartPeer("uas_early_update_offer.xml");
    // Starts as "unset", so an empty value proves the callback ran and found no local SDP.
    std::string localSdp = "unset";
    m_handler.connectedAction = [&](SipInviteSession* s, const SipMsg&) {
        localSdp = s->GetLocalSdp();
    };
    Invite("application/sdp", kSdpOffer);
    ASSERT_TRUE(m_handler.WaitFor("update v=0")) << m_handler.Lines();
    EXPECT_EQ(m_handler.Count("update v=0"), 1);
    ASSERT_TRUE(m_handler.WaitFor("connected 200")) << m_handler.Lines();
    Hangup();
    ASSERT_TRUE(m_handler.WaitFor("terminated 1")) << m_handler.Lines();
    // The UPDATE's offer, answered without a body, leaves no local SDP behind.
    EXPECT_EQ(localSdp, "");
    ExpectPeerPassed();
}

TEST_P(SipUserAgentTest, UpdateWhileOurAnswerWaitsForTheAckIsAnsweredAndReported) {
    StartPeer("uas_update_with_answer.xml");
    // Our answer goes out on the first provisional that carries SDP, which moves the session to
    // UAC_EarlyWithAnswer.
    m_handler.provisionalAction = [&](SipInviteSession* s, const SipMsg& m) {
        if (m.IsSdp()) s->ProvideAnswer(kSdpOffer);
    };
    Invite("application/sdp", kSdpOffer);
    ASSERT_TRUE(m_handler.WaitFor("update LS state=UAC_EarlyWithAnswer")) << m_handler.Lines();
    // A second UPDATE, after the 200, is reported in the Connected state.
    ASSERT_TRUE(m_handler.WaitFor("update Asm state=Connected")) << m_handler.Lines();
    Hangup();
    ASSERT_TRUE(m_handler.WaitFor("terminated 1")) << m_handler.Lines();
    ExpectPeerPassed();
}

TEST_P(SipUserAgentTest, UpdateOfferAfterAnswerInPrackGetsOurEarlyAnswer) {
    StartPeer("uas_update_sent_answer.xml");
    m_handler.provisionalAction = [&](SipInviteSession* s, const SipMsg& m) {
        if (m.IsSdp()) s->ProvideAnswer(kSdpOffer);
    };
    Invite("application/sdp", kSdpOffer);
    // After the same early answer, the UPDATE offer that follows is reported with its SDP body.
    ASSERT_TRUE(m_handler.WaitFor("update v=0")) << m_handler.Lines();
    ASSERT_TRUE(m_handler.WaitFor("connected 200")) << m_handler.Lines();
    Hangup();
    ASSERT_TRUE(m_handler.WaitFor("terminated 1")) << m_handler.Lines();
    ExpectPeerPassed();
}

TEST_P(SipUserAgentTest, AckForTheAnswerCarriesOurBody) {
    StartPeer("uas_ack_body.xml");
    const std::string answer =
        "v=0\r\no=dialer 1 1 IN IP4 0.0.0.0\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
        "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=inactive\r\n";
    m_handler.provisionalAction = [&](SipInviteSession* s, const SipMsg& m) {
        if (m.IsSdp()) s->ProvideAnswer(answer);
    };
    Invite("application/sdp", kSdpOffer);
    // The sendAck line shows the handler's copy of the ACK starting with the supplied answer.
    ASSERT_TRUE(m_handler.WaitFor("sendAck v=0")) << m_handler.Lines();
    Hangup();
    ASSERT_TRUE(m_handler.WaitFor("terminated 1")) << m_handler.Lines();
    // SIPp checked that the ACK on the wire holds the answer, not the
    // handler's tampered copy.
    ExpectPeerPassed();
}

TEST_P(SipUserAgentTest, ReliableProvisionalIsAcknowledgedWithPrack) {
    StartPeer("uas_prack.xml");
    m_handler.provisionalAction = [&](SipInviteSession* s, const SipMsg& m) {
        // The first reliable provisional carries RSeq 1.
        EXPECT_EQ(m.rseq, 1u);
        if (m.IsSdp()) s->ProvideAnswer(kSdpOffer);
    };
    Invite("application/sdp", kSdpOffer);
    ASSERT_TRUE(m_handler.WaitFor("connected 200")) << m_handler.Lines();
    Hangup();
    ASSERT_TRUE(m_handler.WaitFor("terminated 1")) << m_handler.Lines();
    ExpectPeerPassed();
}

TEST_P(SipUserAgentTest, CancelWhileRingingGives487) {
    StartPeer("uas_cancel.xml");
    // Ending while the call only has a provisional answer sends a CANCEL. The peer's 487 ends the
    // session with reason 3 and reaches no failure callback.
    m_handler.provisionalAction = [&](SipInviteSession* s, const SipMsg&) { s->End(); };
    Invite("application/sdp", kSdpOffer);
    ASSERT_TRUE(m_handler.WaitFor("terminated 3")) << m_handler.Lines();
    EXPECT_EQ(m_handler.Count("failure"), 0);
    ExpectPeerPassed();
}

TEST_P(SipUserAgentTest, OptionsFromTheGatewayIsAnswered200) {
    // Here SIPp is the client and sends to our agent's port, so only the agent starts first.
    StartAgent("127.0.0.1");
    peers::SippOptions o;
    o.scenario = ScenarioPath("uac_options_200.xml");
    o.tcp = Tcp();
    o.remote = "127.0.0.1:" + std::to_string(m_reader->GetConfig().localPort);
    o.args = {"-m", "1"};
    ASSERT_TRUE(m_sipp.Start(o));
    ASSERT_TRUE(m_sipp.Wait(10000));
    EXPECT_EQ(m_sipp.ExitCode(), 0) << m_sipp.ErrorLog() << m_sipp.MessageLog();
    // The OPTIONS reaches the out-of-dialog handler, and SIPp gets its 200.
    EXPECT_TRUE(m_handler.WaitFor("oodRequest OPTIONS"));
}

TEST_P(SipUserAgentTest, OptionsFromAnotherHostIsRefused) {
    StartAgent("127.0.0.2");  // SIPp sends from 127.0.0.1
    peers::SippOptions o;
    o.scenario = ScenarioPath("uac_options_403.xml");
    o.tcp = Tcp();
    o.remote = "127.0.0.1:" + std::to_string(m_reader->GetConfig().localPort);
    o.args = {"-m", "1"};
    ASSERT_TRUE(m_sipp.Start(o));
    ASSERT_TRUE(m_sipp.Wait(10000));
    EXPECT_EQ(m_sipp.ExitCode(), 0) << m_sipp.ErrorLog() << m_sipp.MessageLog();
    // A request from a host other than the gateway is refused before any handler sees it.
    EXPECT_EQ(m_handler.Count("oodRequest"), 0);
}

TEST_P(SipUserAgentTest, IncomingCallsAreDeclinedOrRefused) {
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "gateway" : "other host");
        // The agent is rebuilt each round because its gateway address is fixed when it starts.
        m_reader.reset();
        StartAgent(trusted ? "127.0.0.1" : "127.0.0.2");
        peers::SippRunner sipp;
        peers::SippOptions o;
        // From the gateway, an INVITE is declined with 603; from any other host, it is refused
        // with 403. The scenarios check the code.
        o.scenario = ScenarioPath(trusted ? "uac_invite_603.xml" : "uac_invite_403.xml");
        o.tcp = Tcp();
        o.remote = "127.0.0.1:" + std::to_string(m_reader->GetConfig().localPort);
        o.args = {"-m", "1"};
        ASSERT_TRUE(sipp.Start(o));
        ASSERT_TRUE(sipp.Wait(10000));
        EXPECT_EQ(sipp.ExitCode(), 0) << sipp.ErrorLog() << sipp.MessageLog();
        EXPECT_TRUE(m_reader->StopReaderThread());
    }
}

TEST_P(SipUserAgentTest, OurOptionsAnswersReachTheOutOfDialogHandler) {
    // Each scenario gets its own SIPp. The agent starts once, after the first SIPp is ready, and
    // sends one OPTIONS to each.
    for (const char* scenario : {"uas_options_200.xml", "uas_options_404.xml"}) {
        SCOPED_TRACE(scenario);
        peers::SippRunner sipp;
        peers::SippOptions o;
        o.scenario = ScenarioPath(scenario);
        o.tcp = Tcp();
        o.args = {"-m", "1"};
        ASSERT_TRUE(sipp.Start(o));
        ASSERT_TRUE(sipp.WaitReady(5000));
        if (!m_reader) StartAgent("127.0.0.1");
        ASSERT_TRUE(m_reader->Run(
            [&] { m_reader->SendOptions("sip:127.0.0.1:" + std::to_string(sipp.Port())); }));
        ASSERT_TRUE(sipp.Wait(10000));
    }
    // The 404 reaches the failure callback and the 200 reaches the success callback.
    ASSERT_TRUE(m_handler.WaitFor("oodFailure 404")) << m_handler.Lines();
    EXPECT_EQ(m_handler.Count("oodSuccess 200"), 1);
}

// Every test runs once per transport, named Udp and Tcp.
INSTANTIATE_TEST_SUITE_P(Transports, SipUserAgentTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "Tcp" : "Udp";
                         });

}  // namespace
