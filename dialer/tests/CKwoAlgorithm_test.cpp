// The predictive algorithm on hand-made call counts: when it steps, the cut
// of the steps between corrections, the correction factor and its clamps.
#include "dialer/CKwoAlgorithm.h"

#include <gtest/gtest.h>

#include <vector>

#include "dialer/common/TraceIfEnabled.h"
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

}  // namespace
