// The predictive algorithm on hand-made call counts: when it steps, the cut
// of the steps between corrections, the correction factor and its clamps.
#include "dialer/model/CKwoAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "events/TraceIfEnabled.h"
#include "logging/tests/OVLTestSupport.h"

namespace {

struct Counts {
    int32_t attempts;
    int32_t voice;
    int32_t abandons;
};

PredictiveSample MakeSample(Counts c, double ratio, bool enhanced = false,
                            bool portLimited = false) {
    PredictiveSample s;
    s.attempts = c.attempts;
    s.voice = c.voice;
    s.abandons = c.abandons;
    s.portsPerAgent = ratio;
    s.enhanced = enhanced;
    s.portLimited = portLimited;
    return s;
}

std::unique_ptr<CKwoAlgorithm> MakeAlgorithm(double target = 0.03, int32_t pace = 80) {
    auto a = CKwoAlgorithm::Create();
    a->Init();
    a->SetTarget(target, 7);
    a->SetPace(pace);
    a->SetGain(1.0);
    return a;
}

TEST(CKwoAlgorithm, StepsOnlyOnceMoreThanAQuarterOfThePaceWasAnswered) {
    auto a = MakeAlgorithm();
    double ratio = -1;
    PredictiveResult r;
    // 20 answered (voice plus abandons) is not enough at pace 80, however the
    // samples split them.
    EXPECT_FALSE(a->Step(ratio, MakeSample({30, 10, 2}, 2.0), r));
    EXPECT_FALSE(a->Step(ratio, MakeSample({30, 7, 1}, 2.0), r));
    EXPECT_EQ(ratio, -1);
    EXPECT_EQ(a->StepCount(), 0);
    // One more answered call makes the step, with everything accumulated.
    ASSERT_TRUE(a->Step(ratio, MakeSample({5, 1, 0}, 2.0), r));
    EXPECT_EQ(r.attempts, 65);
    EXPECT_EQ(r.voice, 18);
    EXPECT_EQ(r.abandons, 3);
    EXPECT_DOUBLE_EQ(r.abandonRate, 3.0 / 21);
    EXPECT_DOUBLE_EQ(r.hitRate, 21.0 / 65);
    // The first step (n = 0) leaves the ratio as it was.
    EXPECT_EQ(ratio, 2.0);
    EXPECT_FALSE(r.correctionMade);
    // The accumulators start again.
    EXPECT_FALSE(a->Step(ratio, MakeSample({10, 20, 0}, 2.0), r));
}

// Steps 1 to 3 of each four only cut the ratio when the abandon rate of the
// last four steps exceeds the target + 6 points.
TEST(CKwoAlgorithm, HighSideCutBetweenCorrections) {
    struct Case {
        Counts first, second;  // the two steps; the second is at n = 1
        bool enhanced;
        double factor;
    };
    const Case cases[] = {
        // f = 0.10 over four steps, the last step alone 0.12: the strong cut.
        {{100, 92, 8}, {100, 88, 12}, false, 0.8875},
        {{100, 92, 8}, {100, 88, 12}, true, 0.8875},
        // Last step 0.08 (not above 0.09): unchanged, or the mild cut when enhanced.
        {{100, 88, 12}, {100, 92, 8}, false, 1.0},
        {{100, 88, 12}, {100, 92, 8}, true, 0.91},
        // f = 0.09 is not above the margin.
        {{100, 91, 9}, {100, 91, 9}, true, 1.0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        auto a = MakeAlgorithm();
        double ratio = 0;
        PredictiveResult r;
        ASSERT_TRUE(a->Step(ratio, MakeSample(c.first, 2.0, c.enhanced), r));
        EXPECT_EQ(ratio, 2.0);
        ASSERT_TRUE(a->Step(ratio, MakeSample(c.second, 2.0, c.enhanced), r));
        EXPECT_DOUBLE_EQ(ratio, 2.0 * c.factor);
        EXPECT_FALSE(r.correctionMade);
    }
}

// Runs four plain steps (n = 0..3) with balanced counts, then the correction
// step at n = 4 with the given counts.
double CorrectionStep(CKwoAlgorithm& a, Counts last, double ratio, bool portLimited,
                      PredictiveResult& r, bool enhanced = false) {
    double out = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(a.Step(out, MakeSample({100, 100, 0}, ratio, enhanced), r));
        EXPECT_EQ(out, ratio);
    }
    EXPECT_TRUE(a.Step(out, MakeSample(last, ratio, enhanced, portLimited), r));
    return out;
}

TEST(CKwoAlgorithm, CorrectionStepFactorAndItsClamps) {
    // Gain 1.0 at n = 4 (n / 4 < 6): maxCf = 0.09 x 1.5 = 0.135.
    struct Case {
        const char* name;
        Counts last;
        double ratio;
        bool portLimited;
        double expected;
    };
    // The three earlier entries in the window are 100 voice, 0 abandons each,
    // so f = abandons / 400 of the last step.
    const Case cases[] = {
        // f = 0.15 >= t + 0.05: cf = -1.5 maxCf = -0.2025.
        {"far above the target", {100, 40, 60}, 2.0, false, 2.0 * (1 - 0.2025)},
        // f = 0.04 in [t, t + 0.05): cf = -maxCf.
        {"above the target", {100, 84, 16}, 2.0, false, 2.0 * (1 - 0.135)},
        // f = 0: cf = maxCf.
        {"no abandons", {100, 100, 0}, 2.0, false, 2.0 * 1.135},
        // A positive factor is dropped while ports are short.
        {"no abandons, port-limited", {100, 100, 0}, 2.0, true, 2.0},
        // A negative factor is dropped at the floor.
        {"far above, at the floor", {100, 40, 60}, 1.0, false, 1.0},
        {"no abandons, at the floor", {100, 100, 0}, 1.0, false, 1.135},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = MakeAlgorithm();
        PredictiveResult r;
        EXPECT_DOUBLE_EQ(CorrectionStep(*a, c.last, c.ratio, c.portLimited, r), c.expected);
        EXPECT_TRUE(r.correctionMade);
        EXPECT_EQ(a->StepCount(), 5);
    }
}

TEST(CKwoAlgorithm, CorrectionFallsOnEveryFourthStep) {
    auto a = MakeAlgorithm();
    std::vector<int> corrections;
    for (int i = 0; i < 13; ++i) {
        double out = 0;
        PredictiveResult r;
        ASSERT_TRUE(a->Step(out, MakeSample({100, 100, 0}, 2.0), r));
        if (r.correctionMade) corrections.push_back(i);
    }
    EXPECT_EQ(corrections, (std::vector<int>{4, 8, 12}));
}

TEST(CKwoAlgorithm, EnlargedMaximumOnlyForTheFirstSixCorrectionRounds) {
    // n / 4 < 6 holds through n = 23; the correction at n = 24 uses 0.09.
    auto a = MakeAlgorithm();
    double out = 0;
    PredictiveResult r;
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(a->Step(out, MakeSample({100, 100, 0}, 2.0), r));
    ASSERT_TRUE(a->Step(out, MakeSample({100, 100, 0}, 2.0), r));
    EXPECT_TRUE(r.correctionMade);
    EXPECT_DOUBLE_EQ(out, 2.0 * 1.09);
    EXPECT_FALSE(a->IsEarly());
}

TEST(CKwoAlgorithm, TodaysAbandonRateCorrectsTheTargetBeforeTheFactor) {
    // f = 4/400 lies below the corrected target: cf = maxCf (ct - f) / ct.
    const double f = 0.01;
    const double t = 0.03;
    struct Case {
        int32_t todayAbandons, todayVoice;
        bool zone;
        double ct;
    };
    const Case cases[] = {
        // Above the target: t x 0.85 x (0.85 x 0.85).
        {10, 90, true, t * 0.85 * (0.85 * 0.85)},
        // Outside the correction zone the plain corrected target applies.
        {10, 90, false, t * 0.85},
        // Between the middle of (base, t] and t: base x 0.85.
        {28, 972, true, t * 0.85 * 0.85},
    };
    for (const Case& c : cases) {
        auto a = MakeAlgorithm();
        double out = 0;
        PredictiveResult r;
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(a->Step(out, MakeSample({100, 100, 0}, 2.0), r));
        PredictiveSample s = MakeSample({100, 96, 4}, 2.0);
        s.todayAbandons = c.todayAbandons;
        s.todayVoice = c.todayVoice;
        s.correctionZone = c.zone;
        ASSERT_TRUE(a->Step(out, s, r));
        const double cf = 0.135 * (c.ct - f) / c.ct;
        EXPECT_DOUBLE_EQ(out, (1 + cf) * 2.0);
    }
}

TEST(CKwoAlgorithm, CumulativeZonesOfTheCorrectedTarget) {
    const double t = 0.03, base = t * 0.85, mid = t - (t - base) * 0.5;
    struct Case {
        double g;
        double ct;
    };
    const Case cases[] = {
        {t + 0.001, base * (0.85 * 0.85)},  {mid + 0.0001, base * 0.85}, {mid, base},
        {base * 0.3 - 0.0001, base * 1.25}, {base * 0.3, base},
    };
    for (const Case& c : cases) {
        auto a = MakeAlgorithm();
        a->SetTargetCopy(t);
        a->CorrectTarget(c.g);
        EXPECT_DOUBLE_EQ(a->CorrectedTarget(), c.ct) << c.g;
    }
    // The overdialing factor is the double product, one unit below 0.7225.
    auto a = MakeAlgorithm();
    a->SetTargetCopy(1.0 / 0.85);
    a->CorrectTarget(10);
    EXPECT_LT(a->CorrectedTarget(), 0.7225);
}

TEST(CKwoAlgorithm, HistoriesKeepTheLastTenSteps) {
    auto a = MakeAlgorithm(0.03, 0);
    double out = 0;
    PredictiveResult r;
    for (int i = 1; i <= 12; ++i) ASSERT_TRUE(a->Step(out, MakeSample({i, i, 0}, 1.5), r));
    EXPECT_EQ(a->SumVoice(1), 12);
    EXPECT_EQ(a->SumVoice(4), 12 + 11 + 10 + 9);
    EXPECT_EQ(a->SumVoice(10), 75);  // 3 + ... + 12
    EXPECT_EQ(a->SumVoice(50), 75);
    a->Init();
    EXPECT_EQ(a->SumAttempts(10), 0);
    EXPECT_EQ(a->StepCount(), 0);
}

TEST(CKwoAlgorithm, BaseClassNeverSteps) {
    CAlgorithm base;
    double out = 3;
    PredictiveResult r;
    EXPECT_FALSE(base.Step(out, MakeSample({100, 100, 100}, 2.0), r));
    EXPECT_EQ(out, 3);
    EXPECT_EQ(base.ParameterText(),
              " PredictiveCorrectionPace=80 PredictiveGain=1.000000 "
              "PredictiveAbandonRateMax=0.030000 SkillGroupID=0");
}

TEST(CKwoAlgorithm, AQuarterOfThePaceInWholeCalls) {
    // The most answered calls that do not make a step: pace / 4 in integers.
    const struct {
        int32_t pace, most;
    } cases[] = {{80, 20}, {81, 20}, {83, 20}, {84, 21}, {4, 1}, {3, 0}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pace);
        auto a = MakeAlgorithm(0.03, c.pace);
        double out = 0;
        PredictiveResult r;
        // Voice and abandons both count.
        const int32_t voice = c.most / 2;
        EXPECT_FALSE(a->Step(out, MakeSample({50, voice, c.most - voice}, 2.0), r));
        ASSERT_TRUE(a->Step(out, MakeSample({0, 1, 0}, 2.0), r));
        EXPECT_EQ(r.voice + r.abandons, c.most + 1);
        EXPECT_EQ(r.attempts, 50);
    }
}

// A run of steps with the ratio fed back, as the skill group does, target
// 3 %, gain 1, pace 80. The window is the last four steps; the history
// starts with zeros.
TEST(CKwoAlgorithm, RunOfStepsWithTheRatioFedBack) {
    struct Row {
        Counts counts;
        double f;                // abandons / answered over the window
        double plain, enhanced;  // the ratio after the step
        bool correction;
    };
    const double cut = 0.8875, mild = 0.91;
    const Row rows[] = {
        // n = 0: no change whatever the abandon rate.
        {{200, 90, 10}, 10.0 / 100, 2.0, 2.0, false},
        // f = 25/200 and the step alone 0.15, both above 0.09: the strong cut.
        {{200, 85, 15}, 25.0 / 200, 2.0 * cut, 2.0 * cut, false},
        // f = 30/300 above 0.09, the step alone 0.05: only the enhanced cut.
        {{200, 95, 5}, 30.0 / 300, 2.0 * cut, 2.0 * cut * mild, false},
        // f = 32/400 = 0.08 is under the margin.
        {{200, 98, 2}, 32.0 / 400, 2.0 * cut, 2.0 * cut * mild, false},
        // n = 4, f = 22/400 in [t, t + 0.05): cf = -0.135.
        {{200, 100, 0}, 22.0 / 400, 2.0 * cut * 0.865, 2.0 * cut * mild * 0.865, true},
        {{200, 100, 0}, 7.0 / 400, 2.0 * cut * 0.865, 2.0 * cut * mild * 0.865, false},
        {{200, 100, 0}, 2.0 / 400, 2.0 * cut * 0.865, 2.0 * cut * mild * 0.865, false},
        {{200, 100, 0}, 0.0, 2.0 * cut * 0.865, 2.0 * cut * mild * 0.865, false},
        // n = 8, f = 0: cf = maxCf = 0.135, x 1.25 when enhanced (0 <= ct / 2).
        {{200, 100, 0}, 0.0, 2.0 * cut * 0.865 * 1.135, 2.0 * cut * mild * 0.865 * 1.16875, true},
    };
    for (const bool enhanced : {false, true}) {
        auto a = MakeAlgorithm();
        double ratio = 2.0;
        for (size_t i = 0; i < std::size(rows); ++i) {
            SCOPED_TRACE(testing::Message() << "enhanced " << enhanced << ", step " << i);
            const Row& row = rows[i];
            PredictiveResult r;
            double out = 0;
            ASSERT_TRUE(a->Step(out, MakeSample(row.counts, ratio, enhanced), r));
            EXPECT_DOUBLE_EQ(out, enhanced ? row.enhanced : row.plain);
            EXPECT_DOUBLE_EQ(r.abandonRate, row.f);
            EXPECT_DOUBLE_EQ(r.hitRate, 0.5);
            EXPECT_EQ(r.correctionMade, row.correction);
            ratio = out;
        }
    }
}

// Target, pace and gain set between steps apply from the next step on.
TEST(CKwoAlgorithm, ConfigurationChangesApplyAtTheNextStep) {
    auto a = MakeAlgorithm();
    double out = 0;
    PredictiveResult r;
    ASSERT_TRUE(a->Step(out, MakeSample({100, 90, 10}, 2.0), r));
    // f = 22/200, the step alone 0.12: over 0.03 + 0.06 but not 0.10 + 0.06.
    a->SetTarget(0.10, 7);
    ASSERT_TRUE(a->Step(out, MakeSample({100, 88, 12}, 2.0), r));
    EXPECT_EQ(out, 2.0);
    EXPECT_DOUBLE_EQ(a->TargetCopy(), 0.0);  // cleared after every step
    // Pace 200: 50 answered calls are not enough any more.
    a->SetPace(200);
    EXPECT_FALSE(a->Step(out, MakeSample({100, 50, 0}, 2.0), r));
    ASSERT_TRUE(a->Step(out, MakeSample({10, 1, 0}, 2.0), r));
    // n = 3, then the correction at n = 4 with gain 0.5: f = 12/351 is
    // more than 5 points under ct = 0.085, so cf = maxCf = 0.5 x 0.135.
    a->SetGain(0.5);
    ASSERT_TRUE(a->Step(out, MakeSample({100, 100, 0}, 2.0), r));
    ASSERT_TRUE(a->Step(out, MakeSample({100, 100, 0}, 2.0), r));
    EXPECT_TRUE(r.correctionMade);
    EXPECT_DOUBLE_EQ(out, 2.0 * 1.0675);
}

// Primes an algorithm: `steps` completed steps, then the enhanced flag of a
// sample too small to step, then the target copy t (corrected 0.85 t).
std::unique_ptr<CKwoAlgorithm> Primed(int steps, bool enhanced, double t, double gain) {
    auto a = MakeAlgorithm(t);
    a->SetGain(gain);
    double out = 0;
    PredictiveResult r;
    for (int i = 0; i < steps; ++i) EXPECT_TRUE(a->Step(out, MakeSample({100, 100, 0}, 2.0), r));
    EXPECT_FALSE(a->Step(out, MakeSample({0, 0, 0}, 2.0, enhanced), r));
    a->SetTargetCopy(t);
    return a;
}

TEST(CKwoAlgorithm, CorrectionFactorZones) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double t;
        bool enhanced;
        int steps;
        double gain, x;
        bool portLimited, atFloor;
        double cf;
    };
    // maxCf = gain x 0.09, x 1.5 while n / 4 < 6. t = 0.03: ct = 0.0255,
    // enhanced e = 0.01275.
    const Case cases[] = {
        {"no abandons", 0.03, false, 0, 1.0, 0.0, false, false, 0.135},
        {"no abandons, enhanced", 0.03, true, 0, 1.0, 0.0, false, false, 0.135 * 1.25},
        {"under half the corrected target, enhanced", 0.03, true, 0, 1.0, 0.012, false, false,
         0.135 * 1.25},
        {"under the corrected target", 0.03, false, 0, 1.0, 0.012, false, false,
         0.135 * (0.0255 - 0.012) / 0.0255},
        {"under the corrected target, enhanced", 0.03, true, 0, 1.0, 0.02, false, false,
         0.135 * (0.0255 - 0.02) / 0.0255},
        {"between corrected target and target", 0.03, false, 0, 1.0, 0.027, false, false,
         0.135 * (0.0255 - 0.027) / 0.0255},
        {"at the target", 0.03, false, 0, 1.0, 0.03, false, false, -0.135},
        {"just under target + 5 points", 0.03, false, 0, 1.0, 0.0799, false, false, -0.135},
        {"over target + 5 points", 0.03, false, 0, 1.0, 0.0801, false, false, -0.2025},
        {"0/0", 0.03, false, 0, 1.0, nan, false, false, 0.0},
        {"0/0, enhanced", 0.03, true, 0, 1.0, nan, false, false, 0.0},
        {"raise while port-limited", 0.03, false, 0, 1.0, 0.0, true, false, 0.0},
        {"cut while port-limited", 0.03, false, 0, 1.0, 0.0801, true, false, -0.2025},
        {"cut at the floor", 0.03, false, 0, 1.0, 0.0801, false, true, 0.0},
        {"raise at the floor", 0.03, false, 0, 1.0, 0.0, false, true, 0.135},
        {"gain 2", 0.03, false, 0, 2.0, 0.0801, false, false, -0.405},
        {"gain 0", 0.03, false, 0, 0.0, 0.0801, false, false, 0.0},
        {"23 steps: still enlarged", 0.03, false, 23, 1.0, 0.0, false, false, 0.135},
        {"24 steps: plain maximum", 0.03, false, 24, 1.0, 0.0, false, false, 0.09},
        // t = 0.10, ct = 0.085: far under the corrected target is the maximum.
        {"5 points or more under ct", 0.10, false, 0, 1.0, 0.02, false, false, 0.135},
        {"less than 5 points under ct", 0.10, false, 0, 1.0, 0.04, false, false,
         0.135 * 0.045 / 0.085},
        // A zero target: every abandon lowers the ratio.
        {"zero target", 0.0, false, 0, 1.0, 0.01, false, false, -0.135},
        {"zero target, no abandons", 0.0, false, 0, 1.0, 0.0, false, false, 0.135},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = Primed(c.steps, c.enhanced, c.t, c.gain);
        const double cf = a->CorrectionFactor(c.x, c.portLimited, c.atFloor);
        if (c.cf == 0)
            EXPECT_EQ(cf, 0.0);
        else
            EXPECT_DOUBLE_EQ(cf, c.cf);
    }
}

// The hit rate over a window without attempts is 0, never a division by 0;
// an abandon rate of 0/0 changes nothing.
TEST(CKwoAlgorithm, ZeroCountsChangeNothing) {
    auto a = MakeAlgorithm();
    double out = 0;
    PredictiveResult r;
    // Answered calls but no attempts in the window.
    ASSERT_TRUE(a->Step(out, MakeSample({0, 30, 2}, 2.0), r));
    EXPECT_EQ(r.hitRate, 0.0);
    EXPECT_DOUBLE_EQ(r.abandonRate, 2.0 / 32);
    EXPECT_EQ(out, 2.0);

    // A pace below 0 steps without any answered call: five empty steps make
    // the abandon rate 0/0 on the correction step too.
    auto z = MakeAlgorithm(0.03, -4);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(z->Step(out, MakeSample({0, 0, 0}, 1.8), r));
        EXPECT_EQ(out, 1.8);
        EXPECT_EQ(r.hitRate, 0.0);
        EXPECT_TRUE(std::isnan(r.abandonRate));
    }
    EXPECT_TRUE(r.correctionMade);
    // No change on the steps between either, enhanced or not.
    ASSERT_TRUE(z->Step(out, MakeSample({0, 0, 0}, 1.8, true), r));
    EXPECT_EQ(out, 1.8);
}

TEST(CKwoAlgorithm, SignificanceAndSign) {
    EXPECT_TRUE(CKwoAlgorithm::IsSignificant(11, 100));
    EXPECT_FALSE(CKwoAlgorithm::IsSignificant(10, 100));
    // Large counts do not wrap.
    EXPECT_TRUE(CKwoAlgorithm::IsSignificant(300000000, 2000000000));
    EXPECT_FALSE(CKwoAlgorithm::IsSignificant(100000000, 2000000000));
    EXPECT_EQ(CKwoAlgorithm::Sign(-0.5), -1);
    EXPECT_EQ(CKwoAlgorithm::Sign(0.0), 0);
    EXPECT_EQ(CKwoAlgorithm::Sign(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(CKwoAlgorithm::ClearPositiveWhenPortLimited(0.1, true), 0.0);
    EXPECT_EQ(CKwoAlgorithm::ClearPositiveWhenPortLimited(-0.1, true), -0.1);
    EXPECT_EQ(CKwoAlgorithm::ClearPositiveWhenPortLimited(0.1, false), 0.1);
}

using ovltest::OVLTest;

TEST_F(OVLTest, PredictiveLinesNeedTheSkillGroupClass) {
    OVLLibrary& lib = OVLLibrary::Instance();
    lib.SetTraceMask(TRACE_LEVEL_PROC1);
    auto a = MakeAlgorithm();
    a->SetPPA(2.5);
    EXPECT_TRUE(sinks.file.empty());
    const uint8_t userData[2] = {0x40, 0x00};  // class 0x4000
    lib.SetUserData(userData, 2);
    a->SetPPA(2.5);
    ASSERT_EQ(sinks.file.size(), 1u);
    EXPECT_EQ(ovltest::Args(sinks.file[0].data())[0],
              "(Predictive)\tSkillGrpID: [7], setPPA: [2.500000].");
    EXPECT_EQ(a->CurrentRatio(), 2.5);
}

class PredictiveTraceTest : public OVLTest {
protected:
    void SetUp() override {
        OVLTest::SetUp();
        OVLLibrary& lib = OVLLibrary::Instance();
        lib.SetTraceMask(TRACE_LEVEL_PROC1);
        const uint8_t userData[2] = {0x40, 0x00};
        lib.SetUserData(userData, 2);
    }
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        for (const auto& r : sinks.file) out.push_back(ovltest::Args(r.data())[0]);
        sinks.file.clear();
        return out;
    }
};

std::string ZoneLine(const char* zone, double correctedTarget) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "(Predictive)\tCumulative %s Zone: SkillGrpID: [7], Corrected Target: [%f].",
                  zone, correctedTarget);
    return text;
}
TEST_F(PredictiveTraceTest, LinesOfACorrectionStepAndOfACut) {
    auto a = MakeAlgorithm();
    double out = 0;
    PredictiveResult r;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(a->Step(out, MakeSample({100, 100, 0}, 2.0), r));
    EXPECT_TRUE(Lines().empty());
    // Today's rate 0.1 is over the target; the step itself has no abandons,
    // so the factor is the maximum, dropped because the ports ran short.
    PredictiveSample s = MakeSample({100, 100, 0}, 2.0, false, true);
    s.todayAbandons = 10;
    s.todayVoice = 90;
    s.correctionZone = true;
    ASSERT_TRUE(a->Step(out, s, r));
    EXPECT_EQ(out, 2.0);
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "(Predictive)\tCumulative Overdialing Zone: SkillGrpID: [7], Corrected "
                           "Target: [0.018424].",
                           "(Predictive)\tSG: [7]: Port threshold exceeded.",
                           "(Predictive)\tSG: [7], cf: [0.135000], maxCf: [0.135000].",
                           "(Predictive)\tSG: [7], v2, cf: [0.000000], lastPPA: [2.000000].",
                       }));
    // n = 5, f = 60/400 and the step alone 0.6: the cut, with its line.
    ASSERT_TRUE(a->Step(out, MakeSample({100, 40, 60}, 2.0), r));
    EXPECT_DOUBLE_EQ(out, 1.775);
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "(Predictive)\tSG: [7], HS, newPPA: [1.775000], lastPPA: [2.000000]."}));
    // n = 6, f = 60/400 but the step alone 0 and enhanced off: no cut, no line.
    ASSERT_TRUE(a->Step(out, MakeSample({100, 100, 0}, 2.0), r));
    EXPECT_EQ(out, 2.0);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(PredictiveTraceTest, CumulativeZonesWithTheirLines) {
    const char* over = "Overdialing";
    const char* under = "Underdialing";
    const char* belowTarget = "Under Targent";
    // t = 0.03. Enhanced: base = 0.027, middle 0.0285; plain: base = 0.0255,
    // middle 0.02775.
    struct Case {
        bool enhanced;
        double g;
        double ct;
        const char* zone;  // null: no line
    };
    const Case cases[] = {
        {true, 0.031, 0.027 * (0.85 * 0.85), over},
        {true, 0.029, 0.027 * 0.85, over},
        {true, 0.008, 0.027 * 1.25 * 1.25, under},  // under base x 0.3 = 0.0081
        {true, 0.015, 0.027 * 1.25, belowTarget},   // under base x 0.6 = 0.0162
        {true, 0.02, 0.027, nullptr},
        {false, 0.028, 0.0255 * 0.85, over},
        {false, 0.007, 0.0255 * 1.25, under},  // under 0.00765
        {false, 0.015, 0.0255, nullptr},       // no under-target zone without enhanced
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.enhanced << " " << c.g);
        auto a = Primed(0, c.enhanced, 0.03, 1.0);
        Lines();
        a->CorrectTarget(c.g);
        EXPECT_DOUBLE_EQ(a->CorrectedTarget(), c.ct);
        const std::vector<std::string> lines = Lines();
        if (c.zone == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{ZoneLine(c.zone, a->CorrectedTarget())});
        }
    }
}

}  // namespace
