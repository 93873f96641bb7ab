// The analysis manager with fake detectors and recorder: G.711 decoding,
// what each verdict does to processing, the time-outs on a driven clock and
// the modes. Packets are handed in as the jitter buffer would.
#include "telephony/cpa/CCPAManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/Clock.h"
#include "telephony/cpa/G711.h"
#include "telephony/tests/CPAFakes.h"
#include "telephony/tests/RTPTestSupport.h"

using namespace cpatest;

namespace {

// Baseline for every fixture: both detections on, a jitter buffer depth of 100, and the 3000 ms
// analysis and 5000 ms terminating-tone limits that the time-out cases below count against.
CPAConfig Config() {
    CPAConfig c;
    c.portNumber = 7;
    c.answeringMachineDetection = true;
    c.faxDetection = true;
    c.jitterBufferDepth = 100;
    c.maxAnalysisTime = 3000;
    c.maxTermToneAnalysisTime = 5000;
    return c;
}

// Builds a manager around fake detectors and a fake recorder that all write into one DetectorLog,
// so tests read from log what the manager fed them and how often the recorder was opened and
// closed; the owner collects verdicts as code@tick text.
struct Fixture {
    explicit Fixture(int32_t mode = 1, CPAConfig config = Config(), bool enable = true)
        : clock(1000), scoped(clock) {
        CPAAnalysisParts parts;
        parts.answerDetector = std::make_unique<FakeAnswerDetector>(&log);
        parts.faxDetector = std::make_unique<FakeFaxDetector>(&log);
        parts.recorder = std::make_unique<FakeRecorder>(&log);
        manager = std::make_unique<CCPAManager>(&owner, std::move(parts));
        // Mode and local address are set before Initialize, and EnableProcessing comes last and
        // only when asked, so tests can look at the manager before processing starts; Initialize's
        // result is stored rather than asserted, for the tests that expect it to fail.
        manager->SetMode(mode);
        manager->SetLocalAddress("127.0.0.1");
        initialised = manager->Initialize(config);
        if (enable) manager->EnableProcessing();
    }
    // Builds a packet with rtptest::Packet for the payload's size and type, copies the payload in
    // after the 12-byte fixed RTP header and hands it to ReceivePacket.
    void Play(const std::vector<uint8_t>& payload, uint8_t type = 0) {
        auto p = rtptest::Packet(1, 0, payload.size(), type);
        std::copy(payload.begin(), payload.end(), p->Buffer() + 12);
        manager->ReceivePacket(*p);
    }
    // The manual clock starts at tick 1000 and, through the scoped override, is the clock the
    // manager reads, so time moves only with AdvanceMs; members are destroyed in reverse order, so
    // manager goes first while the owner and log its fakes point at still exist.
    ManualClock clock;
    ScopedClockOverride scoped;
    FakeOwner owner;
    DetectorLog log;
    std::unique_ptr<CCPAManager> manager;
    bool initialised = false;
};

// Each case plays a one-byte payload, so exactly one decoded sample must reach the
// answering-machine fake; payload type 0 is read as μ-law and 8 as A-law.
TEST(CCPAManagerTest, DecodesBothG711LawsToLinearSamples) {
    // Hand-checked expansions: μ-law in its 14-bit form shifted by 2, A-law
    // scaled to 16 bits.
    const struct {
        uint8_t type, code;
        int16_t sample;
    } cases[] = {
        {0, 0x00, -32124}, {0, 0x80, 32124}, {0, 0x7F, 0},   {0, 0xFF, 0}, {0, 0x7E, -8},
        {0, 0x0F, -16764}, {8, 0x00, -5504}, {8, 0x55, -8},  {8, 0xD5, 8}, {8, 0x2A, -32256},
        {8, 0xAA, 32256},  {8, 0x80, 5504},  {8, 0x54, -24},
    };
    Fixture f;
    for (const auto& c : cases) {
        // Cleared per case so the size check sees only this packet's sample.
        f.log.amdSamples.clear();
        f.Play({c.code}, c.type);
        ASSERT_EQ(f.log.amdSamples.size(), 1u);
        EXPECT_EQ(f.log.amdSamples[0], c.sample) << int(c.type) << " code " << int(c.code);
    }
    // The tables are also checked directly, one entry of each.
    EXPECT_EQ(g711::kMuLaw[0], -32124);
    EXPECT_EQ(g711::kALaw[0xD5], 8);
    // Silence the jitter buffer inserts decodes to zero.
    f.log.amdSamples.clear();
    f.Play(std::vector<uint8_t>(160, 0xFF), 0);
    EXPECT_EQ(f.log.amdSamples, std::vector<int16_t>(160, 0));
    // Anything but G.711 is not decoded or fed.
    f.log.amdSamples.clear();
    f.Play(std::vector<uint8_t>(20, 0x11), 18);
    EXPECT_TRUE(f.log.amdSamples.empty());
}

// Answering-machine detection is off here, so Initialize must switch off the requested
// terminating-tone detection, while the depth of 60 is applied as given; processing stays disabled
// throughout.
TEST(CCPAManagerTest, InitializeBindsAPortAndAppliesTheConfiguration) {
    CPAConfig c = Config();
    c.answeringMachineDetection = false;
    c.terminatingToneDetection = true;
    c.jitterBufferDepth = 60;
    Fixture f(1, c, false);
    ASSERT_TRUE(f.initialised);
    EXPECT_FALSE(f.manager->GetConfig().terminatingToneDetection)
        << "tone needs answering-machine detection";
    EXPECT_TRUE(f.log.configured);
    // Initialize registers the manager itself as the listener of both detectors.
    EXPECT_EQ(f.log.amdListener, f.manager.get());
    EXPECT_EQ(f.log.faxListener, f.manager.get());
    EXPECT_EQ(f.manager->GetJitterBuffer().GetDepth(), 60);
    const int32_t port = f.manager->GetRTPPort();
    // A bound port is non-zero and even.
    EXPECT_NE(port, 0);
    EXPECT_EQ(port % 2, 0);
    // Packets before EnableProcessing are not analysed.
    f.Play({0x00});
    EXPECT_TRUE(f.log.amdSamples.empty());

    // A depth of 251 is not applied: the buffer keeps the depth of 100.
    CPAConfig bad = Config();
    bad.jitterBufferDepth = 251;
    Fixture g(1, bad, false);
    EXPECT_EQ(g.manager->GetJitterBuffer().GetDepth(), 100);
}

// Only an answer detector is given, and binding to an address not on this host fails: Initialize
// returns false, the port stays 0, EnableProcessing leaves processing off, and Shutdown still runs
// on the half-initialised manager; f supplies just the owner and the log.
TEST(CCPAManagerTest, AFailedSourceRefusesProcessing) {
    Fixture f(1, Config(), false);
    CPAAnalysisParts parts;
    parts.answerDetector = std::make_unique<FakeAnswerDetector>(&f.log);
    CCPAManager m(&f.owner, std::move(parts));
    m.SetLocalAddress("192.0.2.77");  // not ours: bind fails
    EXPECT_FALSE(m.Initialize(Config()));
    EXPECT_EQ(m.GetRTPPort(), 0);
    m.EnableProcessing();
    EXPECT_FALSE(m.IsProcessingEnabled());
    m.Shutdown();
}

// A verdict script: reports (code, tick) or clock moves ('T' ms then a tick).
struct Step {
    char kind;  // 'R' report, 'T' advance the clock and tick
    // For 'R', a is the verdict code and b the tick it carries; for 'T', a is the milliseconds to
    // advance and b is unused.
    int32_t a, b;
};

// Mode 4 with recording on, so a recorder is open and each verdict that ends processing must close
// it exactly once. After the first ending verdict, later reports and ticks add nothing to the
// owner string; a machine verdict ends processing only without tone detection, otherwise the tone
// or the 5000 ms tone limit (reported as 5@0) ends it.
TEST(CCPAManagerTest, VerdictsEndProcessingAndReachTheOwnerOnce) {
    // In the 3@0 cases the limit is maxAnalysisTime counted from EnableProcessing. A
    // start-of-activity report (6) restarts that count at a limit of 8000 ms but not at 9000: with
    // 8000, 2000 ms then 6 then 7000 ms gives nothing and 1000 ms more times out; with 9000, the
    // same 2000 plus 7000 ms times out. A lone 6 reaches no owner and changes nothing.
    const struct {
        const char* name;
        bool termTone;
        int32_t maxTA;
        std::vector<Step> steps;
        const char* owner;
        bool processingAfter;
        int closes;
    } cases[] = {
        {"voice", false, 3000, {{'R', 2, 40}, {'R', 4, 9}, {'T', 5000, 0}}, "2@40", false, 1},
        {"fax", false, 3000, {{'R', 4, 12}}, "4@12", false, 1},
        {"machine without tone detection",
         false,
         3000,
         {{'R', 1, 200}, {'R', 5, 300}},
         "1@200",
         false,
         1},
        {"machine then tone",
         true,
         3000,
         {{'R', 1, 200}, {'T', 4000, 0}, {'R', 5, 700}},
         "1@200,5@700",
         false,
         1},
        {"machine then tone time-out",
         true,
         3000,
         {{'R', 1, 200}, {'T', 4999, 0}, {'T', 1, 0}, {'T', 9000, 0}},
         "1@200,5@0",
         false,
         1},
        {"no verdict: low voice at the maximum time",
         false,
         3000,
         {{'T', 2999, 0}, {'T', 1, 0}, {'R', 2, 10}},
         "3@0",
         false,
         1},
        {"start of activity restarts the clock at 8000 ms",
         false,
         8000,
         {{'T', 2000, 0}, {'R', 6, 5}, {'T', 7000, 0}, {'T', 1000, 0}},
         "3@0",
         false,
         1},
        {"but not above 8000 ms",
         false,
         9000,
         {{'T', 2000, 0}, {'R', 6, 5}, {'T', 7000, 0}},
         "3@0",
         false,
         1},
        {"start of activity alone", false, 3000, {{'R', 6, 5}}, "", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPAConfig config = Config();
        config.terminatingToneDetection = c.termTone;
        config.recordWaveFile = true;
        config.maxAnalysisTime = c.maxTA;
        Fixture f(4, config);
        ASSERT_TRUE(f.manager->IsProcessingEnabled());
        for (const Step& s : c.steps) {
            if (s.kind == 'R') {
                f.manager->HandleCPAMessage({s.a, s.b});
            } else {
                // Each advance is followed by one TimerTick, so time-outs are checked right at the
                // new time.
                f.clock.AdvanceMs(static_cast<uint32_t>(s.a));
                f.manager->TimerTick();
            }
        }
        EXPECT_EQ(f.owner.Results(), c.owner);
        EXPECT_EQ(f.manager->IsProcessingEnabled(), c.processingAfter);
        EXPECT_EQ(f.log.closes, c.closes);
    }
}

// Processing starts 256 ms before the 32-bit tick count wraps: 0xFFFFFF00 plus 3000 ms is tick
// 2744 after the wrap, and the 3000 ms limit must still fire exactly there and not at 2999 ms.
TEST(CCPAManagerTest, TimeOutSpansTheTickCountWrap) {
    Fixture f(1, Config(), false);
    f.clock.SetTick(0xFFFFFF00u);
    f.manager->EnableProcessing();
    f.clock.AdvanceMs(2999);
    f.manager->TimerTick();
    EXPECT_EQ(f.owner.Results(), "");
    f.clock.AdvanceMs(1);
    f.manager->TimerTick();
    EXPECT_EQ(f.owner.Results(), "3@0");
}

// Each case plays one 160-byte μ-law packet; fax samples arrive only when fax detection is on, the
// recorder opens at construction only when recordWaveFile is set, and the byte count is two per
// recorded sample, so 160 samples give 320.
TEST(CCPAManagerTest, ModesDecideWhatIsRecordedAndWhatIsAnalysed) {
    const struct {
        int32_t mode;
        bool record;
        bool fax;
        size_t analysed, faxed, recorded;
        bool playoutThread;
    } cases[] = {
        {1, false, true, 160, 160, 0, true},   // analysis
        {1, false, false, 160, 0, 0, true},    // fax detection off
        {3, true, true, 0, 0, 160, true},      // recording only
        {4, true, true, 160, 160, 160, true},  // recording and analysis
        {2, false, true, 160, 160, 0, false},  // termination: no play-out, see the itest
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        CPAConfig config = Config();
        config.recordWaveFile = c.record;
        config.faxDetection = c.fax;
        Fixture f(c.mode, config);
        EXPECT_EQ(f.log.opens, c.record ? 1 : 0);
        f.Play(std::vector<uint8_t>(160, 0x80));
        EXPECT_EQ(f.log.amdSamples.size(), c.analysed);
        EXPECT_EQ(f.log.faxSamples, c.faxed);
        EXPECT_EQ(f.log.recorded.size(), c.recorded);
        EXPECT_EQ(f.manager->GetWaveBytesWritten(), static_cast<int64_t>(c.recorded * 2));
        // Shutdown closes the recorder once when it was opened, and leaves the count at 0
        // otherwise.
        f.manager->Shutdown();
        EXPECT_EQ(f.log.closes, c.record ? 1 : 0);
        f.manager->Shutdown();  // twice is harmless
    }
}

}  // namespace
