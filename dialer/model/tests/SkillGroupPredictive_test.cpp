// A skill group's side of predictive pacing: the sample it builds from its
// counters, the ratio it keeps after a step, the rates it stores and the
// line it traces, on hand-made counters.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dialer/model/CSkillGroup.h"
#include "dialer/tests/DialerDataTestSupport.h"
#include "events/TraceIfEnabled.h"

namespace {

using namespace dialertest;

double Single(double x) {
    return static_cast<float>(x);
}

TEST_F(DialerDataTest, SampleFlagsFromTheGroup) {
    struct Case {
        double ppa, max;
        bool shortage;
        int32_t todayVoice, enhanced;
        bool portLimited, zone, enhancedFlag;
    };
    // Pace 80: the correction zone starts above 480 voice calls today.
    const Case cases[] = {
        {2.0, 3.0, false, 480, 0, false, false, false},
        {2.0, 3.0, false, 481, 2, false, true, true},
        {3.0, 3.0, false, 0, 0, true, false, false},
        // Compared in single precision: 2.9999999999 is 3.0f.
        {2.9999999999, 3.0, false, 0, 0, true, false, false},
        {2.99, 3.0, false, 0, 0, false, false, false},
        {2.0, 3.0, true, 0, 0, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ppa << " " << c.todayVoice);
        CSkillGroup g(5);
        g.Mode = SG_MODE_PREDICTIVE;
        g.SetPace(80);
        g.PortsPerAgent = c.ppa;
        g.MaximumLinesPerAgent = c.max;
        g.m_bPortShortage = c.shortage;
        g.Today.voice = c.todayVoice;
        g.EnhancedPredictiveDialing = c.enhanced;
        const PredictiveSample s = g.BuildSample();
        EXPECT_EQ(s.portLimited, c.portLimited);
        EXPECT_EQ(s.correctionZone, c.zone);
        EXPECT_EQ(s.enhanced, c.enhancedFlag);
        EXPECT_EQ(s.portsPerAgent, c.ppa);
        EXPECT_EQ(s.todayVoice, c.todayVoice);
    }
}

TEST_F(DialerDataTest, SampleCarriesTheDeltasSinceTheLastOne) {
    CSkillGroup g(5);
    g.m_CallsAttempted = 100;
    g.m_VoiceInterval = 40;
    g.m_CallsAbandoned = 3;
    g.m_ErrorInterval = 2;
    g.BuildSample();
    g.m_CallsAttempted = 160;
    g.m_VoiceInterval = 65;
    g.m_CallsAbandoned = 4;
    g.m_ErrorInterval = 5;
    const PredictiveSample s = g.BuildSample();
    EXPECT_EQ(s.attempts, 60);
    EXPECT_EQ(s.voice, 25);
    EXPECT_EQ(s.abandons, 1);
    EXPECT_EQ(g.m_Cumulative.attempts, 160);
    EXPECT_EQ(g.m_Cumulative.errors, 5);
}

// The ratio a group keeps when the algorithm does not step: the one it had,
// in single precision, within [1, MaximumLinesPerAgent].
TEST_F(DialerDataTest, RatioClampsWithoutAStep) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 1e300 is beyond float's range: an infinity in single precision.
    const struct {
        double ratio, expected;
    } cases[] = {{2.5, 2.5},  {2.4, Single(2.4)}, {1.0, 1.0},         {0.5, 1.0},
                 {-inf, 1.0}, {nan, 1.0},         {3.0, 3.0},         {3.5, 3.0},
                 {inf, 3.0},  {1e300, 3.0},       {2.9999999999, 3.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ratio);
        CSkillGroup g(5);
        g.Mode = SG_MODE_PREDICTIVE;
        g.PortsPerAgent = c.ratio;
        g.RefreshPredictive();
        EXPECT_EQ(g.PortsPerAgent, c.expected);
    }
}

TEST_F(DialerDataTest, ConfiguredRatioNotAboveZeroBecomesOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double ratio, expected;
    } cases[] = {{2.25, 2.25}, {0.0, 1.0}, {-1.5, 1.0}, {nan, 1.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ratio);
        CSkillGroup g(5);
        g.SetPortsPerAgent(c.ratio);
        EXPECT_EQ(g.PortsPerAgent, c.expected);
        EXPECT_EQ(g.ConfiguredPortsPerAgent, c.expected);
        EXPECT_EQ(g.Algorithm()->CurrentRatio(), c.expected);
    }
}

// Rates of groups whose counts hold zeros: no attempts gives a hit rate of
// 0 (and so 50 % for the port figures), never a division by 0.
TEST_F(DialerDataTest, RatesWithoutAttempts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        int32_t mode, pace;
        int32_t attempts, voice, abandons, cancels, errors;
        double abandonRate;   // NaN: 0/0
        const char* columns;  // the mode letter and the four rates of the summary line
    };
    const Case cases[] = {
        // A step on 32 answered calls without attempts.
        {"predictive", SG_MODE_PREDICTIVE, 80, 0, 30, 2, 1, 1, 2.0 / 32,
         " R O   0%   0%   6%   0%"},
        // The rates of a progressive group once its voice exceeds the pace.
        {"progressive", SG_MODE_PROGRESSIVE, 20, 0, 30, 2, 1, 1, 2.0 / 32,
         " G O   0%   0%   6%   0%"},
        // Nothing at all: an update with every count 0.
        {"progressive, nothing", SG_MODE_PROGRESSIVE, -1, 0, 0, 0, 0, 0, 0.0,
         " G O   0%   0%   0%   0%"},
        // A step on no calls: the abandon rate is 0/0 as well.
        {"predictive, nothing", SG_MODE_PREDICTIVE, -4, 0, 0, 0, 0, 0, nan,
         " R O   0%   0%   0%   0%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSkillGroup* g = MakeGroup(5, c.mode);
        g->SetPace(c.pace);
        // Rates from before, to see them replaced.
        g->m_HitRate = g->m_AbandonRate = g->m_CancelRate = g->m_ErrorRate = 0.7;
        g->m_CallsAttempted = c.attempts;
        g->m_VoiceInterval = c.voice;
        g->m_CallsAbandoned = c.abandons;
        g->m_CallsCancelled = c.cancels;
        g->m_ErrorInterval = c.errors;
        g->RefreshPredictive();
        EXPECT_EQ(g->m_HitRate, 0.0);
        EXPECT_EQ(g->m_CancelRate, 0.0);
        EXPECT_EQ(g->m_ErrorRate, 0.0);
        if (std::isnan(c.abandonRate))
            EXPECT_TRUE(std::isnan(g->m_AbandonRate));
        else
            EXPECT_DOUBLE_EQ(g->m_AbandonRate, c.abandonRate);
        EXPECT_EQ(g->GetHitPercentage(), 50);
        std::string line, header;
        g->DumpSummaryLine(line, header, 10);
        EXPECT_NE(line.find(c.columns), std::string::npos) << line;
        CSkillGroupManager::DestroyInstance();
    }
}

// The line of each step, with the ratio before and after the clamps.
TEST_F(DialerDataTest, PredictiveStepLines) {
    OVLLibrary& lib = OVLLibrary::Instance();
    lib.SetTraceMask(TRACE_LEVEL_PROC1);
    const uint8_t userData[2] = {0x40, 0x00};
    lib.SetUserData(userData, 2);
    CSkillGroup* g = MakeGroup(5, SG_MODE_PREDICTIVE);
    g->SetAbandonRate(3.0);
    g->SetPace(80);
    g->MaximumLinesPerAgent = 2.5;
    g->SetPortsPerAgent(2.4);
    struct Tick {
        int32_t attempts, voice, abandons;  // counters since start
        double ppa;                         // PortsPerAgent after the tick
        const char* line;                   // null: no step, no line
    };
    const Tick ticks[] = {
        {50, 10, 0, Single(2.4), nullptr},  // 10 answered: no step, the ratio in single precision
        // n = 0: f = 10/50, h = 50/100; the ratio stays, in single precision.
        {100, 40, 10, Single(2.4),
         "(SG)\tPredictive: SG: [5], Type: [HR], NewPPA: [2.4000], portsPerAgent: [2.4000],  AR: "
         "[0.2000], LastPPA: [2.4000], HR: [0.5000], DeltaAttempt: [100], DeltaVoice: [40], "
         "DeltaAbandon: [10]."},
        {200, 90, 10, Single(2.4), ""},
        {300, 140, 10, Single(2.4), ""},
        {400, 190, 10, Single(2.4), ""},
        // n = 4: no abandons in the window, cf = 0.135: 2.724 cut to 2.5.
        {500, 240, 10, 2.5,
         "(SG)\tPredictive: SG: [5], Type: [AR], NewPPA: [2.7240], portsPerAgent: [2.5000],  AR: "
         "[0.0000], LastPPA: [2.4000], HR: [0.5000], DeltaAttempt: [100], DeltaVoice: [50], "
         "DeltaAbandon: [0]."},
    };
    for (const Tick& t : ticks) {
        SCOPED_TRACE(t.attempts);
        sinks.file.clear();
        g->m_CallsAttempted = t.attempts;
        g->m_VoiceInterval = t.voice;
        g->m_CallsAbandoned = t.abandons;
        g->RefreshPredictive();
        EXPECT_EQ(g->PortsPerAgent, t.ppa);
        std::vector<std::string> steps;
        for (const std::string& l : Lines())
            if (l.rfind("(SG)\tPredictive: ", 0) == 0) steps.push_back(l);
        if (t.line == nullptr)
            EXPECT_TRUE(steps.empty());
        else if (*t.line != '\0')
            EXPECT_EQ(steps, std::vector<std::string>{t.line});
        else
            EXPECT_EQ(steps.size(), 1u);
    }
    EXPECT_DOUBLE_EQ(g->m_HitRate, 0.5);
    EXPECT_EQ(g->m_AbandonRate, 0.0);
}

}  // namespace
