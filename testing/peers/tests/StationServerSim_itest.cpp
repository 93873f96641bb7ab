// The call-control server simulator against a bare station on loopback:
// its frames checked against bytes written by hand from the station
// protocol, then registration, an outbound call with RTP, the outcomes,
// the fault modes, and two instances as primary and standby.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "telephony/phone/CCfgReader.h"
#include "telephony/phone/WispProtocol.h"
#include "testing/TestWait.h"
#include "testing/peers/StationServerSim.h"
#include "testing/peers/tests/StationTestSupport.h"

using stationtest::Station;

namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

struct StationSim : ::testing::Test {
    void Start(StationSimOptions o = {}) {
        sim = std::make_unique<StationServerSim>(o);
        ASSERT_TRUE(sim->Start());
    }
    std::unique_ptr<StationServerSim> sim;
};

// The expected register-ack bytes depend on the two keep-alive options set above, so changing
// either option means rewriting that table.
TEST_F(StationSim, RegistrationAnswersMatchFramesWrittenByHand) {
    StationSimOptions o;
    o.keepAliveSeconds = 30;
    o.standbyKeepAliveSeconds = 60;
    Start(o);
    Station st(sim->Port());
    // StationRegisterMsg of device DA010042F005 at 127.0.0.1.
    const auto reg =
        Bytes({0x28, 0,   0,   0,   0,   0,   0,   0,   0x01, 0,   0,   0, 'D', 'V', 'K', 'D',
               'A',  '0', '1', '0', '0', '4', '2', 'F', '0',  '0', '5', 0, 0,   0,   0,   0,
               1,    0,   0,   0,   127, 0,   0,   1,   5,    0,   0,   0, 1,   0,   0,   0});
    // SendBytes puts the table on the wire exactly as written. Station::Send would wrap the bytes
    // in another frame header, because `reg` is already a whole frame.
    ASSERT_TRUE(stationtest::SendBytes(st.fd, reg));
    auto ack = st.Next();
    ASSERT_TRUE(ack);
    // Station::Next returns only a frame's body. Re-encoding it rebuilds the header, so the whole
    // frame can be compared with the hand-written bytes.
    EXPECT_EQ(EncodeWispFrame(*ack), Bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 0x81, 0, 0,  0, 30, 0,
                                            0,    0, 0, 0, 0, 0, 0, 0, 0,    0, 60, 0, 0,  0}));
    auto caps = st.Next();
    ASSERT_TRUE(caps);
    EXPECT_EQ(EncodeWispFrame(*caps), Bytes({4, 0, 0, 0, 0, 0, 0, 0, 0x9B, 0, 0, 0}));
    // The simulator keeps the name it parsed from the register message, under index 0, the only
    // connection in this test.
    EXPECT_EQ(sim->DeviceName(0), "DVKDA010042F005");
    // The project's builder sends the same register bytes.
    EXPECT_EQ(EncodeWispFrame(BuildWispRegister("DA010042F005", {127, 0, 0, 1})), reg);

    // Off hook: call state 1 and the inside dial tone on line 1.
    ASSERT_TRUE(st.Send(BuildWispEmpty(wisp_send::StationOffHookMsg)));
    // Only the first 12 bytes of the call-state and tone bodies are pinned. Anything the simulator
    // appends after them may change without failing this test.
    auto state = st.Next();
    ASSERT_TRUE(state);
    EXPECT_EQ(std::vector<uint8_t>(state->begin(), state->begin() + 12),
              Bytes({0x11, 0x01, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
    auto tone = st.Next();
    ASSERT_TRUE(tone);
    EXPECT_EQ(std::vector<uint8_t>(tone->begin(), tone->begin() + 12),
              Bytes({0x82, 0, 0, 0, 33, 0, 0, 0, 1, 0, 0, 0}));
}

// This runs in the opposite direction to the test above. Frames are decoded with the project's
// codec, and each NextMessage takes the next frame in arrival order. A reply the simulator sends
// unprompted, such as the capabilities request after the ack, must therefore be read at its place
// in the sequence.
TEST_F(StationSim, RegistrationSequenceDecodesWithTheProjectsCodec) {
    Start();
    Station st(sim->Port());
    ASSERT_TRUE(st.Send(BuildWispRegister("DA000001F001", {127, 0, 0, 1})));
    WispMessage m = st.NextMessage();
    EXPECT_EQ(m.id, wisp_read::StationRegisterAckMsg);
    // Start() with default options, so this 30 is the simulator's default keep-alive interval.
    EXPECT_EQ(m.keepAliveSeconds, 30u);
    EXPECT_EQ(st.NextMessage().id, wisp_read::StationCapabilitiesReqMsg);
    ASSERT_TRUE(st.Send(BuildWispCapabilities()));
    ASSERT_TRUE(st.Send(BuildWispEmpty(wisp_send::StationVersionReqMsg)));
    m = st.NextMessage();
    EXPECT_EQ(m.id, wisp_read::StationVersionMsg);
    EXPECT_EQ(m.text, "SIM-12.0");
    ASSERT_TRUE(st.Send(BuildWispEmpty(wisp_send::StationButtonTemplateReqMsg)));
    m = st.NextMessage();
    EXPECT_EQ(m.id, wisp_read::StationButtonTemplateMsg);
    EXPECT_EQ(m.data.size(), 96u);
    ASSERT_TRUE(st.Send(BuildWispLineStatReq(1)));
    m = st.NextMessage();
    EXPECT_EQ(m.id, wisp_read::StationLineStatMsg);
    EXPECT_EQ(m.text, "5000");
    ASSERT_TRUE(st.Send(BuildWispEmpty(wisp_send::KeepAliveMsg)));
    EXPECT_EQ(st.NextMessage().id, wisp_read::KeepAliveAckMsg);
    ASSERT_TRUE(st.Send(BuildWispEmpty(wisp_send::StationUnregisterMsg)));
    m = st.NextMessage();
    EXPECT_EQ(m.id, wisp_read::StationUnregisterAckMsg);
    EXPECT_EQ(m.status, 0u);
    // Count tallies the frames the simulator received with this id. Exactly one shows that the
    // single capabilities reply was recorded once.
    EXPECT_EQ(sim->Count(wisp_send::StationCapabilitesResMsg), 1u);
}

// Off hook and the number, up to the last digit's stop of the dial tone.
void OffHookAndDial(Station& st, const std::string& number) {
    // An ASSERT failing here returns only from this helper, not from the calling test. The helper
    // reads just the call-state message, so the dial tone and the stop tone stay queued for the
    // caller to read.
    ASSERT_TRUE(st.Send(BuildWispEmpty(wisp_send::StationOffHookMsg)));
    WispMessage m = st.NextMessage();
    ASSERT_EQ(m.id, wisp_read::StationCallStateMsg);
    EXPECT_EQ(m.callState, 1u);
    // WispDialButtons turns the number into keypad button codes and also fills `dialled`, which is
    // not used here. For "555-0100" the simulator later reports "5550100".
    std::string dialled;
    for (uint32_t b : WispDialButtons(number, dialled))
        ASSERT_TRUE(st.Send(BuildWispKeypadButton(b)));
}

// The short timings keep the call fast: 50 ms without a digit ends dialling, the call rings for 20
// ms, then 5 RTP packets go out 5 ms apart.
TEST_F(StationSim, AnOutboundCallConnectsAndStreamsRtpUntilOnHook) {
    StationSimOptions o;
    o.rtpPackets = 5;
    o.rtpIntervalMs = 5;
    o.digitTimeoutMs = 50;
    o.ringMs = 20;
    Start(o);
    Station st(sim->Port());
    OffHookAndDial(st, "555-0100");
    EXPECT_EQ(st.NextMessage().tone, 33u);                          // the dial tone
    // Only the first digit brings a stop-tone message. The next frame is already the ring-out call
    // state.
    EXPECT_EQ(st.NextMessage().id, wisp_read::StationStopToneMsg);  // first digit
    WispMessage m = st.NextMessage();
    EXPECT_EQ(m.callState, 3u) << "ring out";
    EXPECT_EQ(st.NextMessage().tone, 36u) << "ring-back";
    EXPECT_EQ(st.NextMessage().id, wisp_read::StationStopToneMsg);
    m = st.NextMessage();
    EXPECT_EQ(m.callState, 5u) << "connected";
    // The reference is kept so the on-hook call state below can be checked to end this same call.
    const uint32_t callRef = m.callReference;
    m = st.NextMessage();
    // This is an ASSERT because the ack below echoes `m.channelReference`, which is only
    // meaningful if this really is the open-receive message.
    ASSERT_EQ(m.id, wisp_read::StationOpenReceiveMsg);
    EXPECT_EQ(m.payloadCode, 4u);
    EXPECT_EQ(sim->Dialled(0), "5550100");

    // The station's receive port.
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so bind takes any free port. getsockname then reads that port back so
    // the ack can announce it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_TRUE(st.Send(BuildWispOpenReceiveAck(kWispOpenReceiveAccepted, {127, 0, 0, 1},
                                                ntohs(a.sin_port), m.channelReference)));
    // With a 3 s receive timeout, a missing packet makes recv return -1 and fail the length check
    // instead of blocking the test forever.
    timeval tv{3, 0};
    ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<int> seqs;
    for (int i = 0; i < 5; ++i) {
        uint8_t p[512];
        ssize_t n = ::recv(udp, p, sizeof p, 0);
        ASSERT_EQ(n, 172) << "12-byte header and 20 ms of G.711";
        // 0x80 is RTP version 2 with no padding, extension or CSRCs. Bytes 2 and 3 are the
        // big-endian sequence number, which the simulator starts at 0.
        EXPECT_EQ(p[0], 0x80);
        seqs.push_back(p[2] << 8 | p[3]);
    }
    ::close(udp);
    EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2, 3, 4}));
    // The counter is polled until it reaches 5 rather than read once, so the check does not depend
    // on when the simulator counts a packet relative to sending it.
    EXPECT_TRUE(pyx::test::WaitUntil([&] { return sim->RtpPacketsSent() == 5u; }));

    // Frames are read strictly in order. If the simulator sends close-receive, stop-media,
    // stop-tone and the on-hook state in a different order, the test fails.
    ASSERT_TRUE(st.Send(BuildWispEmpty(wisp_send::StationOnHookMsg)));
    EXPECT_EQ(st.NextMessage().id, wisp_read::StationCloseReceiveMsg);
    EXPECT_EQ(st.NextMessage().id, wisp_read::StationStopMediaTransmissionMsg);
    EXPECT_EQ(st.NextMessage().id, wisp_read::StationStopToneMsg);
    m = st.NextMessage();
    EXPECT_EQ(m.callState, 2u);
    EXPECT_EQ(m.callReference, callRef);
}

// Each case opens a fresh connection to the same simulator, which picks the outcome from the
// dialled number. A tone of 0 means the call state comes first and ring-back (36) follows. For
// example, "100" gives tone 35 and then state 6, while "200" gives tone 37 and no state.
TEST_F(StationSim, EachOutcomePlaysItsToneOrState) {
    StationSimOptions o;
    o.digitTimeoutMs = 30;
    Start(o);
    struct Case {
        const char* number;
        StationSimOutcome outcome;
        uint32_t tone;
        uint32_t state;  // after the tone; 0 none
    };
    const Case cases[] = {
        {"100", StationSimOutcome::Busy, 35, 6},
        {"200", StationSimOutcome::Reorder, 37, 0},
        {"300", StationSimOutcome::NoSuchNumber, 43, 0},
        {"400", StationSimOutcome::NoAnswer, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        sim->SetOutcome(c.number, c.outcome);
        Station st(sim->Port());
        OffHookAndDial(st, c.number);
        EXPECT_EQ(st.NextMessage().tone, 33u);
        EXPECT_EQ(st.NextMessage().id, wisp_read::StationStopToneMsg);
        WispMessage m = st.NextMessage();
        if (c.tone != 0) {
            EXPECT_EQ(m.id, wisp_read::StationStartToneMsg);
            EXPECT_EQ(m.tone, c.tone) << WispToneName(m.tone);
            if (c.state != 0) {
                EXPECT_EQ(st.NextMessage().callState, c.state);
            }
        } else {
            EXPECT_EQ(m.callState, c.state);
            EXPECT_EQ(st.NextMessage().tone, 36u);
        }
        // NextMessage returns id 0xFFFFFFFF when no frame arrives in time. This checks that
        // nothing follows within 100 ms, so no stray frame leaks into the next case's connection.
        EXPECT_EQ(st.NextMessage(100).id, 0xFFFFFFFFu) << "nothing more";
    }
}

TEST_F(StationSim, NoDialToneLeavesTheLineSilentAfterOffHook) {
    StationSimOptions o;
    o.outcome = StationSimOutcome::NoDialTone;
    Start(o);
    Station st(sim->Port());
    ASSERT_TRUE(st.Send(BuildWispEmpty(wisp_send::StationOffHookMsg)));
    EXPECT_EQ(st.NextMessage().callState, 1u);
    // This checks that no dial tone or other frame arrives within 200 ms of the off-hook call
    // state.
    EXPECT_EQ(st.NextMessage(200).id, 0xFFFFFFFFu);
}

// Each block sets a fault and then opens a new connection. The Station destructor closes that
// connection at the end of the block, before the next fault is set.
TEST_F(StationSim, FaultModes) {
    Start();
    const auto reg = BuildWispRegister("DA000001F001", {127, 0, 0, 1});
    {
        sim->SetFault(StationSimFault::Silence);
        Station st(sim->Port());
        ASSERT_TRUE(st.Send(reg));
        // WaitFor first confirms the register message was recorded. The 200 ms silence check
        // therefore starts after the simulator has read it, not before.
        ASSERT_TRUE(sim->WaitFor(wisp_send::StationRegisterMsg, 1));
        EXPECT_FALSE(st.Next(200)) << "recorded, never answered";
        EXPECT_FALSE(st.closed);
    }
    {
        sim->SetFault(StationSimFault::Reset);
        Station st(sim->Port());
        ASSERT_TRUE(st.Send(reg));
        // Next returns nothing both on time-out and on close. The `closed` flag tells the two
        // apart.
        EXPECT_FALSE(st.Next());
        EXPECT_TRUE(st.closed) << "the connection was reset";
    }
    {
        sim->SetFault(StationSimFault::MalformedFrames);
        Station st(sim->Port());
        ASSERT_TRUE(st.Send(reg));
        auto body = st.Next();
        ASSERT_TRUE(body);
        // The body is only the 4-byte message id, so the codec reports it as too short for a
        // register ack.
        EXPECT_EQ(*body, Bytes({0x81, 0, 0, 0}));
        WispFrame f{wisp_read::StationRegisterAckMsg, body->data(), 4};
        WispMessage m;
        EXPECT_EQ(DecodeWispMessage(f, m), WispDecodeStatus::Short);
    }
    {
        sim->SetFault(StationSimFault::WrongLengths);
        Station st(sim->Port());
        ASSERT_TRUE(st.Send(reg));
        // Next would never accept a frame whose header fails ParseWispFrame and would just wait
        // until time-out. Instead the raw bytes are read, and at least 8 are required before the
        // header is checked directly.
        ASSERT_TRUE(st.ReadSome(3000));
        ASSERT_GE(st.in.size(), 8u);
        uint32_t length = 0;
        EXPECT_EQ(CheckWispHeader(st.in.data(), length), WispFrameStatus::BadLength);
        EXPECT_EQ(length, 2u);
    }
}

// With token acks off, the standby rejects a token request and names a 7 s wait.
TEST_F(StationSim, TwoInstancesServeAsPrimaryAndStandby) {
    StationSimOptions standbyOptions;
    standbyOptions.tokenAck = false;
    standbyOptions.tokenWaitSeconds = 7;
    Start();
    StationServerSim standby(standbyOptions);
    ASSERT_TRUE(standby.Start());

    // The device configuration lists both; the reader's scanner orders them.
    const std::string xml = station_sim::DeviceConfigXml(
        {{"127.0.0.1", standby.Port(), 2}, {"127.0.0.1", sim->Port(), 1}});
    auto servers = ParseCorvaneServers(xml);
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].port, sim->Port());
    EXPECT_EQ(servers[1].port, standby.Port());
    EXPECT_EQ(servers[0].address, htonl(INADDR_LOOPBACK));

    Station primary(sim->Port());
    Station second(standby.Port());
    ASSERT_TRUE(primary.Send(BuildWispRegister("DA000001F001", {127, 0, 0, 1})));
    EXPECT_EQ(primary.NextMessage().id, wisp_read::StationRegisterAckMsg);
    ASSERT_TRUE(second.Send(BuildWispEmpty(wisp_send::KeepAliveMsg)));
    EXPECT_EQ(second.NextMessage().id, wisp_read::KeepAliveAckMsg);
    ASSERT_TRUE(second.Send(BuildWispTokenReq("DA000001F001", {127, 0, 0, 1})));
    WispMessage m = second.NextMessage();
    EXPECT_EQ(m.id, wisp_read::RegisterTokenRejectMsg);
    EXPECT_EQ(m.waitSeconds, 7u);
    ASSERT_TRUE(primary.Send(BuildWispTokenReq("DA000001F001", {127, 0, 0, 1})));
    // Registration queued a capabilities request ahead of the token reply, so that frame is
    // discarded first.
    primary.NextMessage();  // the capabilities request
    EXPECT_EQ(primary.NextMessage().id, wisp_read::RegisterTokenAckMsg);

    // The server side's own messages.
    ASSERT_TRUE(sim->SendTo(0, station_sim::Reset(2)));
    m = primary.NextMessage();
    EXPECT_EQ(m.id, wisp_read::StationResetMsg);
    EXPECT_EQ(m.resetType, 2u);
    ASSERT_TRUE(sim->SendTo(0, station_sim::DisplayText("  hello  ")));
    EXPECT_EQ(primary.NextMessage().text, "hello");
}

// This runs the built simulator program for 1 s, asking it to write a device configuration with a
// standby on port 2001 into a unique temporary directory.
TEST_F(StationSim, TheProgramWritesTheDeviceConfigurationAndRuns) {
    char dir[] = "/tmp/stationsimXXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/XMLDefault.cnf.xml";
    const std::string cmd = std::string(PYX_PEER_STATIONSIM) +
                            " --seconds 1 --standby 2001 --config " + file + " > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::FILE* f = std::fopen(file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string text;
    char buf[512];
    // The loop reads the file in chunks until fread returns 0.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    auto servers = ParseCorvaneServers(text);
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[1].port, 2001);
    std::remove(file.c_str());
    ::rmdir(dir);
    // std::system returns a wait status, and shifting it right by 8 yields the exit code. An
    // unknown fault name must make the program exit with 2.
    EXPECT_EQ(
        std::system((std::string(PYX_PEER_STATIONSIM) + " --fault nonsense 2>/dev/null").c_str()) >>
            8,
        2);
}

}  // namespace
