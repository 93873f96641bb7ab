// Fixtures -> verdict through the real analysis manager and detectors: each
// fixture is encoded in G.711 (both laws) and sent as RTP to the port the
// manager answers on loopback, as a gateway would. Tones, noise and quiet
// are synthesised here; speech is spoken by espeak-ng at test time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "telephony/cpa/CAMDManager.h"
#include "telephony/cpa/CCPAManager.h"
#include "telephony/cpa/CFaxToneDetector.h"
#include "telephony/cpa/CRTPPortAllocator.h"
#include "telephony/tests/AudioFixtures.h"
#include "telephony/tests/CPAFakes.h"
#include "telephony/tests/RTPTestSupport.h"
#include "testing/TestWait.h"

using namespace audiotest;
using cpatest::FakeOwner;
using pyx::test::WaitUntil;

namespace {

// The outcome each fixture is expected to produce; the test names it through VerdictName and turns
// it into result codes through Codes.
enum class Verdict { Live, Machine, MachineThenTone, Fax, None };

// Used only to make the failure message readable.
const char* VerdictName(Verdict v) {
    switch (v) {
        case Verdict::Live:
            return "live";
        case Verdict::Machine:
            return "machine";
        case Verdict::MachineThenTone:
            return "machine then terminating tone";
        case Verdict::Fax:
            return "fax";
        case Verdict::None:
            return "no verdict";
    }
    return "";
}

// What the owner hears for each verdict (the start of activity stays inside).
std::string Codes(Verdict v) {
    switch (v) {
        case Verdict::Live:
            return "2";
        case Verdict::Machine:
            return "1";
        case Verdict::MachineThenTone:
            // A machine verdict followed by a terminating tone is two results, in that order.
            return "1,5";
        case Verdict::Fax:
            return "4";
        case Verdict::None:
            return "";
    }
    return "";
}

// One audio scenario; each is run once per G.711 law.
struct Fixture {
    const char* name;
    bool spoken;    // needs espeak-ng and sox
    bool termTone;  // terminating-tone detection on
    std::function<Samples()> make;
    Verdict verdict;
};

const char kGreeting[] =
    "Hello, you have reached the Smith family. We are not at home right now, "
    "please leave a message after the tone.";

Samples Beep() {
    return Tone(1000, 600, 8000);
}

// Lead-in: the line's own quiet noise before the far end speaks.
Samples Line(uint32_t seed = 1) {
    return Noise(seed).Make(300, 8);
}

// Combined with both laws below, these nine fixtures make eighteen test cases.
const Fixture kFixtures[] = {
    {"babbleLive", false, true,
     [] {
         return Join({Line(), Babble(500), Silence(1500)});
     },
     Verdict::Live},
    {"babbleGreeting", false, false,
     [] {
         return Join({Line(), Babble(3000), Silence(500)});
     },
     Verdict::Machine},
    {"babbleGreetingThenBeep", false, true,
     [] {
         return Join({Line(), Babble(3000), Silence(400), Beep(), Silence(500)});
     },
     Verdict::MachineThenTone},
    {"faxTone", false, true,
     [] {
         return Join({Line(2), Tone(2100, 1500, 8000)});
     },
     Verdict::Fax},
    {"faxToneWithPhaseReversals", false, true,
     [] {
         return Join({Line(3), Tone(2100, 1500, 8000, 450)});
     },
     Verdict::Fax},
    {"lineNoise", false, true, [] { return Noise(4).Make(3000, 60); }, Verdict::None},
    {"veryQuiet", false, true, [] { return Noise(5).Make(3000, 1); }, Verdict::None},
    {"spokenHello", true, true,
     [] {
         // Spoken fixtures are skipped at run time when SpeechUnavailable returns a reason.
         return Join({Line(), Speak("hello?"), Silence(1500)});
     },
     Verdict::Live},
    {"spokenGreetingThenBeep", true, true,
     [] {
         return Join({Line(), Speak(kGreeting), Silence(400), Beep(), Silence(500)});
     },
     Verdict::MachineThenTone},
};

// The dialer's defaults, with a minimum tone of 200 ms and an energy
// deviation limit that a beep meets and speech does not.
CPAConfig Config(bool termTone) {
    // Only terminating-tone detection varies per fixture; babbleGreeting turns it off. The two
    // deviation limits are passed as text strings.
    CPAConfig c;
    c.portNumber = 9;
    c.answeringMachineDetection = true;
    c.faxDetection = true;
    c.terminatingToneDetection = termTone;
    c.jitterBufferDepth = 100;
    c.activityMultiplier = 32;
    c.analysisPeriod = 1592;
    c.minSilencePeriod = 608;
    c.minNoiseFloor = 1000;
    c.maxNoiseFloor = 1000;
    c.noiseThresholdPeriod = 32;
    c.minValidSpeech = 112;
    c.maxAnalysisTime = 8000;
    c.maxTermToneAnalysisTime = 30000;
    c.minTermToneLength = 200;
    c.maxToneZeroCrossingDeviation = "0.6";
    c.maxToneEnergyDeviation = "0.1";
    return c;
}

// The result of sendto is not checked; a datagram that never arrives makes the received-count wait
// below fail instead.
void SendTo(const CUdpSocket& s, int32_t port, const std::vector<uint8_t>& d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(s.Get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Drops the "@tick" part of each entry so verdicts compare without timing. Example: "1@40,5@90"
// becomes "1,5"; an empty string gives an empty string.
std::string CodesOf(const std::string& results) {
    std::string out;
    size_t at = 0;
    while (at < results.size()) {
        size_t comma = results.find(',', at);
        if (comma == std::string::npos) comma = results.size();
        const std::string one = results.substr(at, comma - at);
        out += (out.empty() ? "" : ",") + one.substr(0, one.find('@'));
        at = comma + 1;
    }
    return out;
}

class CPAFixtureTest : public ::testing::TestWithParam<std::tuple<Fixture, bool>> {};

TEST_P(CPAFixtureTest, VerdictOverLoopbackRTP) {
    const Fixture& f = std::get<0>(GetParam());
    const bool alaw = std::get<1>(GetParam());
    if (f.spoken) {
        const std::string why = SpeechUnavailable();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    const Samples audio = f.make();
    // Guards against a generator that produced little or no audio before anything is sent.
    ASSERT_GT(audio.size(), 8000u) << "no audio made for " << f.name;
    // G.711 gives one byte per sample, so byte offsets below are also sample counts.
    const std::vector<uint8_t> coded = Encode(audio, alaw);

    FakeOwner owner;
    CPAAnalysisParts parts;
    parts.answerDetector = std::make_unique<CAMDManager>();
    parts.faxDetector = std::make_unique<CFaxToneDetector>();
    // The manager takes its RTP port from this allocator, starting at 44000; the test reads the
    // chosen port through GetRTPPort.
    CRTPPortAllocator alloc(44000);
    CCPAManager manager(&owner, std::move(parts), &alloc);
    manager.SetLocalAddress("127.0.0.1");
    // Initialize must succeed before EnableProcessing; the port the packets go to is only asked
    // for after both.
    ASSERT_TRUE(manager.Initialize(Config(f.termTone)));
    manager.EnableProcessing();

    // 20 ms packets, sent in bursts as fast as the source takes them: the
    // jitter buffer plays whatever is above its depth at once, in order.
    CUdpSocket gateway(::socket(AF_INET, SOCK_DGRAM, 0));
    const uint8_t type = alaw ? RTP_PAYLOAD_PCMA : RTP_PAYLOAD_PCMU;
    // 160 G.711 bytes are 20 ms at 8 kHz; after every 20 packets the sender waits for the source
    // to catch up.
    const size_t kPacket = 160, kBurst = 20;
    uint32_t sent = 0;
    // A trailing part shorter than one packet is not sent: 8100 bytes send 50 packets and drop the
    // last 100 bytes.
    for (size_t at = 0; at + kPacket <= coded.size(); at += kPacket) {
        // Sequence numbers start at 1 and the timestamp is the byte offset, which for G.711
        // advances 160 per packet.
        std::vector<uint8_t> d = rtptest::Datagram(static_cast<uint16_t>(sent + 1),
                                                   static_cast<uint32_t>(at), kPacket, type);
        // The payload goes after the fixed 12-byte RTP header that Datagram leaves at the front.
        std::copy(coded.begin() + at, coded.begin() + at + kPacket, d.begin() + 12);
        SendTo(gateway, manager.GetRTPPort(), d);
        // Waiting until every packet sent so far has been received keeps the socket from dropping
        // datagrams in a burst; any loss would also show in the GetPacketsLost check at the end.
        if (++sent % kBurst == 0) {
            ASSERT_TRUE(WaitUntil([&] { return manager.GetSource().GetReceived() == sent; }))
                << "received " << manager.GetSource().GetReceived() << " of " << sent;
        }
    }
    // Everything has been played once the buffer runs dry and fills silence.
    ASSERT_TRUE(WaitUntil([&] { return manager.GetJitterBuffer().GetSilenceInserted() > 0; }))
        << "the jitter buffer never ran dry";
    const std::string want = Codes(f.verdict);
    if (!want.empty()) {
        // Only lengths are compared here: "1,5" has three characters, so this waits until two
        // single-digit codes have arrived; the exact match is checked after Shutdown.
        EXPECT_TRUE(WaitUntil([&] { return CodesOf(owner.Results()).size() >= want.size(); }));
    }
    // Shutting down first means no result can arrive after the comparison, which is what makes an
    // expected empty string meaningful.
    manager.Shutdown();
    EXPECT_EQ(CodesOf(owner.Results()), want)
        << f.name << (alaw ? " A-law" : " mu-law") << ": want " << VerdictName(f.verdict)
        << ", got " << owner.Results();
    EXPECT_EQ(manager.GetJitterBuffer().GetPacketsLost(), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CPAFixtureTest,
                         ::testing::Combine(::testing::ValuesIn(kFixtures), ::testing::Bool()),
                         [](const auto& info) {
                             // Test names join fixture and law, for example babbleLiveALaw.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "ALaw" : "MuLaw");
                         });

}  // namespace
