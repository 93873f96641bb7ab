// The port's answer to the gateway's SDP: which calls terminate or record
// the stream here, the analysis manager they set up and its release.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/SipCallResults.h"
#include "telephony/tests/SipCPAFakes.h"
#include "telephony/tests/SipFakes.h"

using namespace siptest;

namespace {

// Builds the gateway's 183 with an SDP body: the session lines stay fixed and the caller's media
// lines are appended, so the rows differ only in what is offered.
SipMsg Offer(const std::string& media) {
    SipMsg m;
    m.status = 183;
    m.contentType = "application/sdp";
    m.body = "v=0\r\no=gw 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n" + media;
    return m;
}

// The default offer lists static payload types 0 and 8, with a map only for 0. The rows swap in a
// lone type 8, which is recorded, and type 18, which is declined.
const char* kPcmu = "m=audio 40000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\n";

class SipMediaAnswerTest : public ::testing::Test {
protected:
    // Runs once from the framework and again for each row of WhoTakesTheStream, so every row gets
    // a new server and port. log, ports, poster and core are members and carry over, which is why
    // the loop clears the log itself.
    void SetUp() override {
        server = std::make_unique<CSipUATelephonyServer>();
        server->SetCoreServices(&ports, &poster, nullptr);
        server->SetLocalAddress("127.0.0.1");
        // These come back unchanged in the analysis config as activityMultiplier 5, minNoiseFloor
        // 10 and maxNoiseFloor 20, and the core id 4 comes back as portNumber.
        server->SetLongValue("L_CONFIG_CPA_ACTIVE_THRESHOLD", 5);
        server->SetLongValue("L_CONFIG_CPA_MIN_NOISE_FLOOR", 10);
        server->SetLongValue("L_CONFIG_CPA_MAX_NOISE_FLOOR", 20);
        server->SetCPAManagerFactory(FakeCPAFactory(&log));
        core.id = 4;
        core.SetStationName("Station04");
        port = std::make_unique<CSipPort>(server.get(), nullptr, &core);
    }
    // Dials and lets the gateway offer its SDP in a 183.
    void OfferCall(bool terminate, bool record, const std::string& media = kPcmu) {
        // Each field gets a distinct value so the config check can tell them apart: ap 1 becomes
        // analysisPeriod, minSP 2 minSilencePeriod, minVSpeech 3 minValidSpeech, maxTA 4
        // maxAnalysisTime and maxTone 5 maxTermToneAnalysisTime. The trace port 9 comes back as
        // traceContext.
        SipCallSettings s;
        s.ap = 1;
        s.minSP = 2;
        s.minVSpeech = 3;
        s.maxTA = 4;
        s.maxTone = 5;
        s.answerDetect = true;
        s.terminateMedia = terminate;
        s.recordCall = record;
        port->SetCallSettings(s);
        port->SetTracePort(9);
        port->ClearSdpAnswered();  // as each dial request does
        // The offer is delivered only after the port is marked dialing and taken off hook, the
        // order a dial brings them in.
        port->MarkDialing();
        port->onOffHook(nullptr);
        port->onOffered(nullptr, Offer(media));
    }
    // Shared by every manager the fake factory creates: it records their calls in order, and alive
    // counts the managers not yet destroyed.
    CPAManagerLog log;
    FakePortManager ports;
    FakePoster poster;
    FakeCorePort core;
    std::unique_ptr<CSipUATelephonyServer> server;
    std::unique_ptr<CSipPort> port;
};

TEST_F(SipMediaAnswerTest, WhoTakesTheStream) {
    // maxRecording and maxTermination are the first two arguments of SetRecordingLimits. factory
    // false removes the manager factory. mode is the analysis mode the manager must receive, or 0
    // when no manager is kept.
    struct Case {
        const char* name;
        bool terminate, record, recordingAnalysis;
        const char* media;
        int32_t maxRecording, maxTermination;
        bool initializeFails, factory;
        int32_t mode;  // 0: declined
    } cases[] = {
        {"terminate", true, false, false, kPcmu, 100, 200, false, true, SIP_CPA_MODE_TERMINATE},
        {"terminateWinsOverRecord", true, true, true, kPcmu, 100, 200, false, true,
         SIP_CPA_MODE_TERMINATE},
        {"terminateAtMaximum", true, false, false, kPcmu, 100, 0, false, true, 0},
        {"record", false, true, false, kPcmu, 100, 200, false, true, SIP_CPA_MODE_RECORD},
        {"recordAndAnalyse", false, true, true, kPcmu, 100, 200, false, true,
         SIP_CPA_MODE_RECORD_ANALYSIS},
        {"recordStaticPcma", false, true, false, "m=audio 40000 RTP/AVP 8\r\n", 100, 200, false,
         true, SIP_CPA_MODE_RECORD},
        {"recordOtherCodec", false, true, false,
         "m=audio 40000 RTP/AVP 18\r\na=rtpmap:18 G729/8000\r\n", 100, 200, false, true, 0},
        {"recordAtMaximum", false, true, false, kPcmu, 0, 200, false, true, 0},
        {"managerFailsToStart", true, false, false, kPcmu, 100, 200, true, true, 0},
        {"noAnalysisInThisBuild", false, true, false, kPcmu, 100, 200, false, false, 0},
        {"neither", false, false, false, kPcmu, 100, 200, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        log.calls.clear();
        // The limits are set before the offer because the decision is taken when the SDP arrives.
        // A limit of 0 declines that kind of session, as the two AtMaximum rows show.
        server->SetRecordingLimits(c.maxRecording, c.maxTermination, 0, 0);
        server->SetRecordingAnalysis(c.recordingAnalysis);
        log.initializeFails = c.initializeFails;
        if (!c.factory) server->SetCPAManagerFactory(nullptr);
        OfferCall(c.terminate, c.record, c.media);
        // Every row answers the SDP, declined ones included, so the answer does not depend on
        // whether analysis takes the stream.
        EXPECT_TRUE(port->IsSdpAnswered());
        EXPECT_EQ(port->HasCPAManager(), c.mode != 0);
        EXPECT_EQ(port->GetLocalMediaPort(), c.mode != 0 ? 41234 : 0);
        // At most one counter moves per row. A terminating call counts a termination session,
        // either record mode counts a recording session, and a declined or failed start counts
        // neither.
        EXPECT_EQ(server->GetMediaTerminationSessions(), c.mode == SIP_CPA_MODE_TERMINATE ? 1 : 0);
        EXPECT_EQ(server->GetRecordingSessions(),
                  c.mode == SIP_CPA_MODE_RECORD || c.mode == SIP_CPA_MODE_RECORD_ANALYSIS ? 1 : 0);
        // When initialize fails, the manager is shut down at once and the row expects mode 0, so
        // the port keeps no manager.
        if (c.initializeFails) {
            EXPECT_EQ(log.Calls().back(), "shutdown");
        }
        if (c.mode != 0) {
            // A kept manager sees exactly three calls, in this order: its mode, the server's local
            // address, then initialize.
            EXPECT_EQ(log.Calls(), (std::vector<std::string>{"mode " + std::to_string(c.mode),
                                                             "address 127.0.0.1", "initialize"}));
            const SipCPAConfig cfg = port->GetCPAConfig();
            // Detection and the wave file are switched on only when the stream is recorded; a
            // terminated stream gets none of them.
            const bool rec = c.mode != SIP_CPA_MODE_TERMINATE;
            EXPECT_EQ(cfg.portNumber, 4);
            EXPECT_EQ(cfg.answeringMachineDetection, rec);
            EXPECT_EQ(cfg.faxDetection, rec);
            EXPECT_EQ(cfg.terminatingToneDetection, rec);
            EXPECT_EQ(cfg.recordWaveFile, rec);
            EXPECT_EQ(cfg.jitterBufferDepth, 100);
            EXPECT_EQ(cfg.activityMultiplier, 5);
            EXPECT_EQ(cfg.analysisPeriod, 1);
            EXPECT_EQ(cfg.minSilencePeriod, 2);
            EXPECT_EQ(cfg.minNoiseFloor, 10);
            EXPECT_EQ(cfg.maxNoiseFloor, 20);
            EXPECT_EQ(cfg.noiseThresholdPeriod, 32);
            EXPECT_EQ(cfg.minValidSpeech, 3);
            EXPECT_EQ(cfg.maxAnalysisTime, 4);
            EXPECT_EQ(cfg.maxTermToneAnalysisTime, 5);
            EXPECT_EQ(cfg.minTermToneLength, 0);
            EXPECT_EQ(cfg.maxToneZeroCrossingDeviation, "0.6");
            EXPECT_EQ(cfg.maxToneEnergyDeviation, "");
            EXPECT_EQ(cfg.traceContext, 9);
        }
        // Destroying the port must destroy its manager in every row, declined and failed ones too,
        // leaving alive at 0.
        port.reset();
        EXPECT_EQ(log.alive.load(), 0);
    }
}

TEST_F(SipMediaAnswerTest, ProcessingStartsAtConnectAndTheManagerGoesAtIdle) {
    server->SetRecordingAnalysis(true);
    // The fake manager reports 1000 bytes of wave data when it goes, and the server adds that plus
    // the wave header to its recorded total.
    log.waveBytes = 1000;
    OfferCall(false, true);
    port->SetGatewayCPAPending(false);  // the gateway announced its analysis
    SipMsg ok;
    ok.status = 200;
    // The 200 connects the line and enables the manager as its last call, without posting any call
    // result.
    port->onConnected(nullptr, ok);
    EXPECT_EQ(port->GetLineState(), SIP_LINESTATE_CONNECTED);
    EXPECT_EQ(log.Calls().back(), "enable");
    EXPECT_TRUE(poster.Results().empty());

    const int64_t before = server->GetRecordedBytes();
    // Idle shuts the manager down, destroys it, frees the recording session and adds 1000 +
    // SIP_WAVE_HEADER_BYTES to the total.
    port->onIdle();
    EXPECT_FALSE(port->HasCPAManager());
    EXPECT_EQ(log.Calls().back(), "shutdown");
    EXPECT_EQ(log.alive.load(), 0);
    EXPECT_EQ(server->GetRecordingSessions(), 0);
    EXPECT_EQ(server->GetRecordedBytes() - before, 1000 + SIP_WAVE_HEADER_BYTES);

    // A second call at the limit of one session gets the freed session.
    server->SetRecordingLimits(1, 1, 0, 0);
    // With one termination session allowed, this call gets a manager only because idle released
    // the first one.
    OfferCall(true, false);
    EXPECT_TRUE(port->HasCPAManager());
    // A call that never reached idle leaves its manager: the next call frees
    // it rather than counting its session twice.
    OfferCall(true, false);
    // alive at 1 and one counted session show that the second offer destroyed the leftover manager
    // and its session before it took new ones.
    EXPECT_TRUE(port->HasCPAManager());
    EXPECT_EQ(log.alive.load(), 1);
    EXPECT_EQ(server->GetMediaTerminationSessions(), 1);
    port->onIdle();
    EXPECT_EQ(server->GetMediaTerminationSessions(), 0);
}

// The rows cover a quoted boundary that contains a space, a preamble, lower-case headers with
// parameters, bare LF line ends and the compact header c. The type comes back lower-cased and
// without parameters.
TEST(SipFirstBodyPart, FindsTheFirstPartWhateverItsHeadersLookLike) {
    const std::string sdp = "v=0\r\ns=-\r\nm=audio 4000 RTP/AVP 0";
    struct Case {
        const char* name;
        std::string contentType, body;
        bool ok;
        const char* type;
        std::string content;
    } cases[] = {
        {"ours", "multipart/mixed;boundary=uniqueBoundary",
         "--uniqueBoundary\r\nContent-Type: application/sdp\r\nContent-Disposition: "
         "session\r\n\r\n" +
             sdp +
             "\r\n--uniqueBoundary\r\nContent-Type: text/plain\r\n\r\nx\r\n--uniqueBoundary--",
         true, "application/sdp", sdp},
        {"quotedBoundaryLowerCaseHeaders", "multipart/mixed; boundary=\"b 1\"",
         "preamble\r\n--b 1\r\ncontent-type:Application/SDP ; x=y\r\n\r\n" + sdp +
             "\r\n--b 1--\r\n",
         true, "application/sdp", sdp},
        {"bareLineEnds", "multipart/mixed;boundary=B",
         "--B\nc: application/sdp\n\n" + sdp + "\n--B--", true, "application/sdp", sdp},
        {"firstPartNotSdp", "multipart/mixed;boundary=B",
         "--B\r\nContent-Type: application/x-quorvex-cpa\r\n\r\nevent=enabled\r\n--B\r\n"
         "Content-Type: application/sdp\r\n\r\n" +
             sdp + "\r\n--B--",
         true, "application/x-quorvex-cpa", "event=enabled"},
        {"noContentType", "multipart/mixed;boundary=B", "--B\r\n\r\nhello\r\n--B--", true,
         "text/plain", "hello"},
        {"noPart", "multipart/mixed;boundary=B", "--B--\r\n", false, "", ""},
        {"noBoundary", "multipart/mixed", "--B\r\n\r\nhello\r\n--B--", false, "", ""},
        {"unterminated", "multipart/mixed;boundary=B",
         "--B\r\nContent-Type: application/sdp\r\n\r\nv=0", false, "", ""},
        {"otherBoundary", "multipart/mixed;boundary=C", "--B\r\n\r\nhello\r\n--B--", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string type, content;
        // Returns false when there is no part, no boundary parameter, no closing delimiter, or a
        // boundary that never appears. Type and content are checked only on success.
        EXPECT_EQ(SipFirstBodyPart(c.contentType, c.body, type, content), c.ok);
        if (c.ok) {
            EXPECT_EQ(type, c.type);
            // The content stops before the line end that precedes the next delimiter. A part
            // without Content-Type reports text/plain, and only the first part counts even when a
            // later one is SDP.
            EXPECT_EQ(content, c.content);
        }
    }
}

// contentType holds only the media type, while contentTypeFull keeps the boundary.
TEST_F(SipMediaAnswerTest, OnlyAMultipartWhoseFirstPartIsSdpIsAnswered) {
    SipMsg m = Offer(kPcmu);
    const std::string sdp = m.body;
    m.contentType = "multipart/mixed";
    m.contentTypeFull = "multipart/mixed;boundary=B";
    m.body =
        "--B\r\nContent-Type: application/x-quorvex-cpa\r\n\r\nevent=enabled\r\n--B\r\n"
        "Content-Type: application/sdp\r\n\r\n" +
        sdp + "\r\n--B--";
    port->MarkDialing();
    port->onOffHook(nullptr);
    port->onOffered(nullptr, m);
    // The SDP sits in the second part, so the offer is not answered.
    EXPECT_FALSE(port->IsSdpAnswered());

    // The port is not reset in between: with the SDP first, under a lower-case header, the offer
    // is answered.
    m.body = "--B\r\ncontent-type: application/sdp\r\n\r\n" + sdp + "\r\n--B--";
    port->onOffered(nullptr, m);
    EXPECT_TRUE(port->IsSdpAnswered());
}

}  // namespace
