// Predictive pacing of a busy dialer: one adjustment of 200 predictive skill
// groups, each building its sample from its counters and running the
// algorithm, as one round of statistics replies drives them. Items are
// groups. Trace lines are off, as in production.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "dialer/model/CSkillGroup.h"

namespace {

constexpr int kGroups = 200;

std::vector<std::unique_ptr<CSkillGroup>> MakeGroups() {
    std::vector<std::unique_ptr<CSkillGroup>> groups;
    for (int i = 0; i < kGroups; ++i) {
        auto g = std::make_unique<CSkillGroup>(1000 + i);
        g->Mode = SG_MODE_PREDICTIVE;
        g->SetAbandonRate(3.0);
        g->SetPace(80);
        g->SetGain(1.0);
        g->SetPortsPerAgent(1.5 + 0.005 * i);
        g->Today.voice = 1000;  // in the correction zone
        g->Today.abandoned = 25 + i % 10;
        groups.push_back(std::move(g));
    }
    return groups;
}

// Each round every group attempted 100 calls with the given voice and
// abandons: 42 answered is above a quarter of the pace (a step every round),
// none at all leaves only the sample and the ratio's clamps.
void RunRounds(benchmark::State& state, int32_t voice, int32_t abandons) {
    auto groups = MakeGroups();
    int round = 0;
    for (auto _ : state) {
        ++round;
        for (auto& g : groups) {
            g->m_CallsAttempted += 100;
            g->m_VoiceInterval += voice;
            // Some rounds run over the target, so the cuts are taken too.
            g->m_CallsAbandoned += round % 5 == 0 ? 4 * abandons : abandons;
            g->RefreshPredictive();
        }
        benchmark::DoNotOptimize(groups.front()->PortsPerAgent);
    }
    state.SetItemsProcessed(state.iterations() * kGroups);
}

void BM_PredictiveAdjustment200Groups(benchmark::State& state) {
    RunRounds(state, 40, 2);
}
BENCHMARK(BM_PredictiveAdjustment200Groups);

void BM_PredictiveQuiet200Groups(benchmark::State& state) {
    RunRounds(state, 0, 0);
}
BENCHMARK(BM_PredictiveQuiet200Groups);

}  // namespace
