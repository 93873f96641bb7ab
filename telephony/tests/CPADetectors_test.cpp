// The answering-machine and fax-tone detectors fed directly: the block
// timing of live and machine verdicts, the noise floor, bursts and glitches,
// the tone test, the terminating tone, the fax detector's block framing and
// floor, and arithmetic that must hold for empty, full-scale and odd input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "telephony/cpa/CAMDManager.h"
#include "telephony/cpa/CFaxToneDetector.h"
#include "telephony/tests/AudioFixtures.h"
#include "telephony/tests/CPAFakes.h"

using namespace audiotest;
using cpatest::FakeOwner;

// Names a pass in test names and messages (found by lookup in the enum's
// namespace, hence outside the unnamed one).
static void PrintTo(CFaxToneDetector::Pass pass, std::ostream* os) {
    *os << (pass == CFaxToneDetector::Pass::TwoWide ? "TwoWide" : "FourWide");
}

namespace {

constexpr int kBlock = CAMDManager::kBlockSamples;

// The dialer's defaults: AP 1592 ms (199 blocks), MinSP 608 ms (76), MinVSpeech
// 112 ms (14), noise period 32 ms (4), floors 1000, multiplier 32.
CPAConfig Config(bool amd = true, bool termTone = false) {
    CPAConfig c;
    c.portNumber = 5;
    c.answeringMachineDetection = amd;
    c.terminatingToneDetection = termTone;
    c.activityMultiplier = 32;
    c.analysisPeriod = 1592;
    c.minSilencePeriod = 608;
    c.minNoiseFloor = 1000;
    c.maxNoiseFloor = 1000;
    c.noiseThresholdPeriod = 32;
    c.minValidSpeech = 112;
    c.minTermToneLength = 200;
    c.maxToneZeroCrossingDeviation = "0.6";
    c.maxToneEnergyDeviation = "0.1";
    return c;
}

// Blocks of a kind: quiet noise (mean square about 100), loud noise that
// reads as speech, a steady 1 kHz tone (8 whole periods a block), zeros.
struct Blocks {
    Noise noise{11};
    Samples Quiet(int n) { return noise.Make(n * 8, 10); }
    Samples Loud(int n) { return noise.Make(n * 8, 3000); }
    static Samples Beep(int n) { return Tone(1000, n * 8, 8000); }
    static Samples Zero(int n) { return Silence(n * 8); }
};

// The first n results: the detectors repeat a verdict while its condition
// holds, and the manager acts on the first only.
std::string Firsts(const std::string& all, const std::string& like) {
    const size_t n = static_cast<size_t>(std::count(like.begin(), like.end(), ',')) + 1;
    size_t end = 0;
    for (size_t i = 0; i < n; ++i) {
        end = all.find(',', i == 0 ? 0 : end + 1);
        if (end == std::string::npos) return all;
    }
    return all.substr(0, end);
}

Samples Take(Samples s, size_t n) {
    s.resize(n);
    return s;
}

struct Amd {
    explicit Amd(const CPAConfig& c = Config()) { amd.Configure(&owner, c); }
    void Feed(const Samples& s, size_t chunk = 160) {
        for (size_t at = 0; at < s.size(); at += chunk) {
            const size_t n = std::min(chunk, s.size() - at);
            amd.Feed(static_cast<int32_t>(n), s.data() + at);
        }
    }
    FakeOwner owner;
    CAMDManager amd;
};

TEST(CAMDManagerTest, LeadingSilenceIsSkippedAndTheNoisePeriodOnlySetsTheFloor) {
    CPAConfig c = Config();
    c.minNoiseFloor = 50;
    c.maxNoiseFloor = 1000;
    Amd a(c);
    EXPECT_FLOAT_EQ(a.amd.GetActiveThreshold(), 32000.0f);
    a.Feed(Blocks::Zero(3));
    EXPECT_EQ(a.amd.GetTimeTick(), 3);
    EXPECT_EQ(a.amd.GetProcessedBlocks(), 0);
    // Four processed blocks of mean square 400 pull the floor down to 400...
    a.Feed(Samples(4 * kBlock, 20));
    EXPECT_EQ(a.amd.GetProcessedBlocks(), 4);
    EXPECT_FLOAT_EQ(a.amd.GetNoiseThreshold(), 400.0f);
    EXPECT_FLOAT_EQ(a.amd.GetActiveThreshold(), 32 * 400.0f);
    EXPECT_EQ(a.amd.GetState(), CAMDManager::AMD_IDLE);
    // ...and after the period the floor no longer moves, whatever comes.
    a.Feed(Blocks::Zero(2));
    EXPECT_FLOAT_EQ(a.amd.GetNoiseThreshold(), 400.0f);
    EXPECT_EQ(a.owner.Results(), "");

    // With both floors 1000 nothing can move it.
    Amd b;
    Blocks k;
    b.Feed(k.Quiet(4));
    EXPECT_FLOAT_EQ(b.amd.GetNoiseThreshold(), 1000.0f);
    EXPECT_FLOAT_EQ(b.amd.GetActiveThreshold(), 32000.0f);
}

// Speech starts at the first block after the noise period (tick 5): a
// machine is speech that keeps the timer running past block 200.
TEST(CAMDManagerTest, UtteranceLengthDecidesBetweenVoiceAndMachine) {
    const struct {
        int speechBlocks;
        bool termTone;
        const char* results;
    } cases[] = {
        {62, false, "6@5,2@142"},         // 0.5 s: voice 76 blocks after it ends
        {123, false, "6@5,2@203"},        // voice just before the analysis period ends
        {124, false, "6@5,1@204,2@204"},  // machine first, in the voice's block
        {250, false, "6@5,1@204"},        // a greeting still going
        {124, true, "6@5,1@204"},         // looking for the tone now: no voice
    };
    for (const auto& c : cases) {
        Amd a(Config(true, c.termTone));
        Blocks k;
        a.Feed(Join({k.Quiet(4), k.Loud(c.speechBlocks), Blocks::Zero(120)}));
        EXPECT_EQ(Firsts(a.owner.Results(), c.results), c.results) << c.speechBlocks << " blocks";
    }
}

TEST(CAMDManagerTest, WithoutMachineDetectionSpeechIsVoiceAtTheMinimumValidSpeech) {
    Amd a(Config(false));
    Blocks k;
    a.Feed(Join({k.Quiet(4), k.Loud(30)}));
    EXPECT_EQ(a.owner.Results(), "6@5,2@18");
    // A steady tone is not speech.
    Amd b(Config(false));
    b.Feed(Join({k.Quiet(4), Blocks::Beep(40)}));
    EXPECT_EQ(b.owner.Results(), "6@5");
    EXPECT_EQ(b.amd.GetState(), CAMDManager::AMD_TONE_DET);
}

TEST(CAMDManagerTest, OneQuietBlockIsAGlitchTwoEndABurstBeforeSpeech) {
    Amd a(Config(false));
    Blocks k;
    a.Feed(Join({k.Quiet(4), k.Loud(5), Blocks::Zero(1), k.Loud(2)}), kBlock);
    EXPECT_EQ(a.amd.GetState(), CAMDManager::AMD_ACTIVE_BLOCK_DET);
    EXPECT_EQ(a.amd.GetActiveCount(), 8) << "the quiet block is stored too";
    a.Feed(Blocks::Zero(2), kBlock);
    EXPECT_EQ(a.amd.GetState(), CAMDManager::AMD_IDLE);
    EXPECT_EQ(a.amd.GetActiveCount(), 0);
    a.Feed(k.Loud(13), kBlock);
    EXPECT_EQ(a.owner.Results(), "6@5") << "the count started again";
    a.Feed(k.Loud(1), kBlock);
    EXPECT_EQ(a.owner.Results(), "6@5,2@28");
    // Inside speech a single quiet block does not end it either.
    a.Feed(Join({Blocks::Zero(1), k.Loud(1)}), kBlock);
    EXPECT_EQ(a.amd.GetState(), CAMDManager::AMD_SPEECH_DET);
}

TEST(CAMDManagerTest, ToneTestNeedsBothDeviationsWithinTheLimits) {
    const struct {
        int32_t minValidSpeechMs;
        const char* emax;
        bool loud;  // noise: zero crossings scatter
        int32_t state;
    } cases[] = {
        {112, "0.1", false, CAMDManager::AMD_TONE_DET},
        {112, "", false, CAMDManager::AMD_SPEECH_DET},  // Emax 0: never a tone
        {112, "0.1", true, CAMDManager::AMD_SPEECH_DET},
        // One block or none: the test runs at the second block on entry 2 alone.
        {8, "0.1", true, CAMDManager::AMD_TONE_DET},
        {0, "", true, CAMDManager::AMD_SPEECH_DET},
    };
    for (const auto& c : cases) {
        CPAConfig cfg = Config();
        cfg.minValidSpeech = c.minValidSpeechMs;
        cfg.maxToneEnergyDeviation = c.emax;
        Amd a(cfg);
        Blocks k;
        a.Feed(k.Quiet(4), kBlock);
        a.Feed(c.loud ? k.Loud(14) : Blocks::Beep(14), kBlock);
        EXPECT_EQ(a.amd.GetState(), c.state)
            << c.minValidSpeechMs << " ms, Emax '" << c.emax << "', loud " << c.loud;
    }
}

TEST(CAMDManagerTest, TheBeepAfterAGreetingIsTheTerminatingTone) {
    Amd a(Config(true, true));
    Blocks k;
    // Greeting past the verdict, a pause, then a 400 ms beep; tone after
    // 25 blocks of it (200 ms).
    a.Feed(Join({k.Quiet(4), k.Loud(220), Blocks::Zero(10), Blocks::Beep(50), Blocks::Zero(10)}));
    EXPECT_EQ(Firsts(a.owner.Results(), "6@5,1@204,5@259,5@260"), "6@5,1@204,5@259,5@260")
        << "repeats while it holds";
    // Speech after the verdict is not taken for the tone.
    Amd b(Config(true, true));
    b.Feed(Join({k.Quiet(4), k.Loud(220), Blocks::Zero(10), k.Loud(80)}));
    EXPECT_EQ(b.owner.Results(), "6@5,1@204");
    EXPECT_EQ(b.amd.GetState(), CAMDManager::AMD_TERM_TONE_SPEECH_DET);
    EXPECT_TRUE(b.amd.InTermTonePhase());
}

TEST(CAMDManagerTest, PacketSizeDoesNotChangeTheVerdict) {
    Blocks k;
    const Samples audio = Join({k.Quiet(4), k.Loud(62), Blocks::Zero(100)});
    std::string first;
    for (size_t chunk : {size_t{1}, size_t{37}, size_t{64}, size_t{160}, size_t{1000}}) {
        Amd a;
        a.Feed(audio, chunk);
        if (first.empty()) first = a.owner.Results();
        EXPECT_EQ(a.owner.Results(), first) << chunk;
    }
    EXPECT_EQ(Firsts(first, "6@5,2@142"), "6@5,2@142");
}

TEST(CAMDManagerTest, ArithmeticHoldsForEmptyFullScaleAndOddInput) {
    Amd a;
    const int16_t one = 100;
    a.amd.Feed(0, &one);
    a.amd.Feed(-5, &one);
    a.amd.Feed(64, nullptr);
    EXPECT_EQ(a.amd.GetTimeTick(), 0);
    // Full-scale square waves: squares near 2^30, 64 of them.
    Samples full(64 * 300);
    for (size_t i = 0; i < full.size(); ++i) full[i] = (i / 4) % 2 ? -32768 : 32767;
    a.Feed(full);
    EXPECT_EQ(a.amd.GetTimeTick(), 300);
    EXPECT_NE(a.amd.GetState(), CAMDManager::AMD_IDLE);

    EXPECT_EQ(CAMDManager::MsToBlocks(1592, 8000), 199);
    EXPECT_EQ(CAMDManager::MsToBlocks(-20, 8000), -2) << "toward zero";
    EXPECT_EQ(CAMDManager::MsToBlocks(1592, 16000), 398);
    EXPECT_EQ(CAMDManager::MsToBlocks(1592, 0), 199);
    EXPECT_EQ(CAMDManager::MsToBlocks(std::numeric_limits<int32_t>::max(), 8000), 268435455);
    EXPECT_EQ(CAMDManager::MsToBlocks(std::numeric_limits<int32_t>::max(), 2000000000),
              std::numeric_limits<int32_t>::max());
    for (const char* bad : {"", "abc", "nan", "inf", "-inf"})
        EXPECT_EQ(CAMDManager::ParseDeviation(bad), 0.0) << bad;
    EXPECT_DOUBLE_EQ(CAMDManager::ParseDeviation("0.600000"), 0.6);

    // At 16000 samples a second a block is 4 ms: the periods are twice the blocks.
    FakeOwner owner;
    CAMDManager wide(16000);
    wide.Configure(&owner, Config(false));
    Blocks k;
    const Samples audio = Join({k.Quiet(8), k.Loud(40)});
    wide.Feed(static_cast<int32_t>(audio.size()), audio.data());
    EXPECT_EQ(owner.Results(), "6@9,2@36");
    CAMDManager zero(0);
    zero.Configure(&owner, Config());
    zero.Feed(static_cast<int32_t>(audio.size()), audio.data());
    EXPECT_EQ(CAMDManager::StateName(12), std::string("AMD_TERM_TONE_TONE_DET"));
    EXPECT_EQ(CAMDManager::StateName(13), std::string(""));
}

// A negative noise floor makes every block active, digital silence too:
// the tone test then meets energies that are all 0.
TEST(CAMDManagerTest, AllSilentHistoryIsNotADivisionByZero) {
    CPAConfig c = Config(false);
    c.minNoiseFloor = -10;
    c.maxNoiseFloor = -10;
    c.maxToneEnergyDeviation = "0.5";
    Amd a(c);
    a.Feed(Join({Tone(1000, 8, 100), Blocks::Zero(30)}), kBlock);
    EXPECT_EQ(a.amd.GetState(), CAMDManager::AMD_TONE_DET);
}

double Power(const Samples& s, double hz, int rate = kRate) {
    return CFaxToneDetector::GoertzelPower(s.data(), static_cast<int32_t>(s.size()), hz, rate);
}

struct Fax {
    Fax() { fax.SetListener(&owner); }
    explicit Fax(CFaxToneDetector::Pass pass) : Fax() { EXPECT_TRUE(fax.UsePass(pass)); }
    void Feed(const Samples& s, size_t chunk = 160) {
        for (size_t at = 0; at < s.size(); at += chunk) {
            const size_t n = std::min(chunk, s.size() - at);
            fax.Feed(static_cast<int32_t>(n), s.data() + at);
        }
    }
    FakeOwner owner;
    CFaxToneDetector fax;
};

TEST(CFaxToneDetectorTest, GoertzelPowerPeaksAtItsBin) {
    const Samples block = Take(Tone(2100, 30, 1000), 202);
    const double p = Power(block, 2100);
    // About (N·A/2)^2 on the bin.
    EXPECT_NEAR(p, std::pow(202 * 1000 / 2.0, 2), 0.05 * p);
    EXPECT_LT(32 * Power(block, 2050), p);
    EXPECT_LT(32 * Power(block, 2150), p);
    EXPECT_LT(32 * Power(block, 1000), p);
    EXPECT_EQ(Power(Samples(202, 0), 2100), 0.0);
    EXPECT_EQ(CFaxToneDetector::GoertzelPower(block.data(), 0, 2100, 8000), 0.0);
    EXPECT_EQ(CFaxToneDetector::GoertzelPower(block.data(), 202, 2100, 0), 0.0);
    EXPECT_EQ(CFaxToneDetector::GoertzelPower(nullptr, 202, 2100, 8000), 0.0);
    const Samples full = Tone(2100, 30, 32767);
    EXPECT_TRUE(std::isfinite(Power(Take(full, 202), 2100)));
}

TEST(CFaxToneDetectorTest, PacketsOf160SamplesMakeOneBlockPer320) {
    Fax f;
    // Loud only in the samples past the block: they are discarded, so the
    // blocks stay silent and are skipped.
    Samples packet(320, 0);
    const Samples loud = Tone(2100, 20, 8000);
    std::copy(loud.begin(), loud.begin() + 118, packet.begin() + 202);
    for (int i = 0; i < 10; ++i) f.Feed(packet);
    EXPECT_EQ(f.fax.GetBlockCount(), 10);
    EXPECT_EQ(f.fax.GetProcessedCount(), 0);
    f.Feed(Samples(100, 0), 100);
    f.Feed(Samples(101, 0), 101);
    EXPECT_EQ(f.fax.GetBlockCount(), 10) << "201 samples wait";
    f.Feed(Samples(1, 0), 1);
    EXPECT_EQ(f.fax.GetBlockCount(), 11);
    const int16_t one = 1;
    f.fax.Feed(0, &one);
    f.fax.Feed(-1, &one);
    f.fax.Feed(300, nullptr);
    EXPECT_EQ(f.fax.GetBlockCount(), 11);
}

// The detector runs its filters four to a register on a processor with AVX,
// else two: the tests below run both passes wherever the processor can.
class CFaxToneDetectorPassTest : public ::testing::TestWithParam<CFaxToneDetector::Pass> {
protected:
    void SetUp() override {
        if (!CFaxToneDetector().UsePass(GetParam())) GTEST_SKIP() << "no AVX on this processor";
    }
    CFaxToneDetector::Pass PassUnderTest() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Passes, CFaxToneDetectorPassTest,
                         ::testing::Values(CFaxToneDetector::Pass::TwoWide,
                                           CFaxToneDetector::Pass::FourWide),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

TEST_P(CFaxToneDetectorPassTest, SteadyToneAboveTheFloorIsFaxOnItsThirdBlock) {
    Noise n(3);
    const size_t b = CFaxToneDetector::kBlockSamples;
    {
        Fax f(PassUnderTest());
        // Silence skipped (blocks 1, 2), floor from blocks 3 and 4, tone on 5, 6, 7...
        f.Feed(Join({Samples(2 * b, 0), Take(n.Make(60, 20), 2 * b),
                     Take(Tone(2100, 200, 8000), 6 * b)}),
               b);
        EXPECT_EQ(f.owner.Results(), "4@7,4@8,4@9,4@10");
        EXPECT_LT(f.fax.GetPowerThreshold(), 1e10);
    }
    {
        // A quiet tone from the first processed block sets the floor itself;
        // after a quieter floor the same tone is fax.
        Fax f(PassUnderTest());
        f.Feed(Tone(2100, 500, 200));
        EXPECT_EQ(f.owner.Results(), "");
        // A loud one stays above the first threshold (2e9), which only falls.
        Fax loud(PassUnderTest());
        loud.Feed(Tone(2100, 500, 8000), b);
        EXPECT_EQ(Firsts(loud.owner.Results(), "4@5"), "4@5");
        Fax g(PassUnderTest());
        g.Feed(Join({Take(n.Make(60, 5), 2 * b), Tone(2100, 500, 200)}), b);
        EXPECT_EQ(Firsts(g.owner.Results(), "4@5"), "4@5");
    }
    {
        // A 1 kHz tone, and 2100 Hz drowned by a louder 1 kHz, are not fax.
        Fax f(PassUnderTest());
        const Samples a = Tone(2100, 500, 2000), c = Tone(1000, 500, 16000);
        Samples mix(a.size());
        for (size_t i = 0; i < a.size(); ++i) mix[i] = Clip(a[i] + c[i]);
        f.Feed(Join({n.Make(60, 20), Tone(1000, 500, 8000), mix}));
        EXPECT_EQ(f.owner.Results(), "");
        EXPECT_EQ(f.fax.GetConsecutiveCount(), 0);
    }
    {
        // Another rate moves the bins; nothing divides by zero.
        FakeOwner owner;
        CFaxToneDetector wide(16000), zero(0);
        wide.SetListener(&owner);
        zero.SetListener(&owner);
        EXPECT_TRUE(wide.UsePass(PassUnderTest()));
        EXPECT_TRUE(zero.UsePass(PassUnderTest()));
        const Samples s = Join({n.Make(50, 20), Tone(2100, 250, 32767)});
        wide.Feed(static_cast<int32_t>(s.size()), s.data());
        zero.Feed(static_cast<int32_t>(s.size()), s.data());
        EXPECT_EQ(wide.GetBlockCount(), static_cast<int32_t>(s.size() / b));
        EXPECT_EQ(zero.GetBlockCount(), static_cast<int32_t>(s.size() / b));
    }
}

// The detector runs its eight filters together, each block as two halves:
// each must give the plain filter's power.
TEST_P(CFaxToneDetectorPassTest, EachFilterOfTheOnePassIsThePlainFilter) {
    const double hz[] = {2100, 2050, 2150, 500, 750, 1000, 1250, 1500};
    const size_t b = CFaxToneDetector::kBlockSamples;
    Noise n(5);
    // Noise with a fax tone (its phase turned over mid-block) and a 500 Hz tone.
    const Samples fax = Tone(2100, 30, 8000, 10), low = Tone(500, 30, 3000);
    Samples mix = Take(n.Make(30, 2000), b);
    for (size_t i = 0; i < b; ++i) mix[i] = Clip(mix[i] + fax[i] + low[i]);
    for (const Samples& block :
         {Take(Tone(2100, 30, 32767), b), Take(n.Make(30, 20), b), mix, Samples(b, 0)}) {
        for (int rate : {8000, 16000}) {
            CFaxToneDetector fax(rate);
            ASSERT_TRUE(fax.UsePass(PassUnderTest()));
            double power[CFaxToneDetector::kFilters];
            fax.BlockPowers(block.data(), power);
            for (int f = 0; f < CFaxToneDetector::kFilters; ++f) {
                const double plain = Power(block, hz[f], rate);
                EXPECT_NEAR(power[f], plain, 1e-9 * plain + 1e-6) << hz[f] << " Hz at " << rate;
            }
        }
    }
}

// Verdicts and powers of the former detector (eight plain filters a block,
// each working out its own coefficient) on tones at and around 2100 Hz, next
// to other tones and in noise: the one pass must decide every block alike.
TEST_P(CFaxToneDetectorPassTest, VerdictsAndPowersAreTheFormerFilters) {
    const auto mix = [](const Samples& a, const Samples& b) {
        Samples m(a.size());
        for (size_t i = 0; i < a.size(); ++i) m[i] = Clip(a[i] + b[i]);
        return m;
    };
    const std::string every = "4@5,4@6,4@7,4@8,4@9,4@10,4@11,4@12,4@13,4@14,4@15,4@16";
    struct Case {
        const char* name;
        Samples audio;
        std::string results;
    };
    const Case cases[] = {
        {"2100 Hz", Tone(2100, 600, 8000), every},
        {"2100 Hz quiet", Tone(2100, 600, 300), every},
        {"2100 Hz, phase reversals", Tone(2100, 1000, 8000, 450),
         every + ",4@17,4@18,4@19,4@20,4@21,4@22,4@23,4@24,4@25,4@26"},
        {"2095 Hz", Tone(2095, 600, 8000), every},
        {"2098 Hz", Tone(2098, 600, 8000), every},
        {"2102 Hz", Tone(2102, 600, 8000), every},
        {"2105 Hz", Tone(2105, 600, 8000), ""},
        {"2090 Hz", Tone(2090, 600, 8000), ""},
        {"2110 Hz", Tone(2110, 600, 8000), ""},
        {"2080 Hz", Tone(2080, 600, 8000), ""},
        {"2120 Hz", Tone(2120, 600, 8000), ""},
        {"2050 Hz", Tone(2050, 600, 8000), ""},
        {"2150 Hz", Tone(2150, 600, 8000), ""},
        {"1800 Hz", Tone(1800, 600, 8000), ""},
        {"with 1000 Hz 20 dB down", mix(Tone(2100, 600, 4000), Tone(1000, 600, 400)), every},
        {"with 1500 Hz 12 dB down", mix(Tone(2100, 600, 2000), Tone(1500, 600, 500)), ""},
        {"with 1500 Hz 15.1 dB down", mix(Tone(2100, 600, 2000), Tone(1500, 600, 350)), every},
        {"with 1500 Hz 15.0 dB down", mix(Tone(2100, 600, 2000), Tone(1500, 600, 354)), every},
        {"with 1500 Hz 14.4 dB down", mix(Tone(2100, 600, 2000), Tone(1500, 600, 380)), ""},
        {"in noise, rms 120", mix(Tone(2100, 600, 600), Noise(5).Make(600, 120)), every},
        {"in noise, rms 200", mix(Tone(2100, 600, 600), Noise(5).Make(600, 200)), every},
        {"in noise, rms 400", mix(Tone(2100, 600, 600), Noise(5).Make(600, 400)),
         "4@5,4@6,4@7,4@11,4@15"},
        {"in noise, rms 600", mix(Tone(2100, 600, 600), Noise(5).Make(600, 600)), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Noise n(3);
        Fax f(PassUnderTest());
        f.Feed(Join({n.Make(60, 20), c.audio}));
        EXPECT_EQ(f.owner.Results(), c.results);
        EXPECT_NEAR(f.fax.GetMinBlockPower(), 53711.147676915134, 1e-6);
        EXPECT_NEAR(f.fax.GetPowerThreshold(), 537111476.76915133, 1e-2);
    }
    // Each filter's power of a tone in noise and of noise alone, at 2100,
    // 2050, 2150, 500, 750, 1000, 1250 and 1500 Hz.
    const double golden[2][CFaxToneDetector::kFilters] = {
        {654133220443.19922, 306397150.1048913, 464091428.78141719, 33394564.636090457,
         55360377.749093771, 7297084.6694745626, 39832930.004551105, 22803333.383939765},
        {613668891.50198269, 1180388384.5532849, 887489324.03905535, 3770445802.7880096,
         1783832388.7465568, 616804994.76622534, 80811719.678846195, 8792506812.3933544}};
    Noise n(9);
    const Samples noisy = n.Make(30, 500), tone = Tone(2100, 30, 8000);
    const size_t b = CFaxToneDetector::kBlockSamples;
    Samples toneInNoise(b);
    for (size_t i = 0; i < b; ++i) toneInNoise[i] = Clip(tone[i] + noisy[i]);
    const Samples blocks[2] = {toneInNoise, Take(n.Make(30, 3000), b)};
    CFaxToneDetector fax;
    ASSERT_TRUE(fax.UsePass(PassUnderTest()));
    for (int k = 0; k < 2; ++k) {
        double power[CFaxToneDetector::kFilters];
        fax.BlockPowers(blocks[k].data(), power);
        for (int f = 0; f < CFaxToneDetector::kFilters; ++f)
            EXPECT_NEAR(power[f], golden[k][f], 1e-9 * golden[k][f]) << k << ", filter " << f;
    }
}

}  // namespace
