// The pacing monitor of a busy dialer: one statistics reply turned into
// reserve and dial requests (a step balances the ports over every group, so
// it is measured with 1 and with 200 groups), a tick's worth of replies for
// 200 groups, and the replay tool through 8 simulated hours (28,800 STATS
// lines) as a child process. Trace lines are off, as in production.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "cticlient/CCall.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/model/CSkillGroupMonitor.h"
#include "dialer/model/CSkillGroupServices.h"

namespace {

struct BenchCounts : CPacingCounts {
    int32_t ConfiguredPorts() override { return 4000; }
    int32_t CountFreePorts() override { return 2000; }
    int32_t CountByOwnerAndGroup(int32_t owner, const CSkillGroup*) override {
        return owner == PortOwner::RESERVE_PREDICTIVE ? 4 : 6;
    }
    int32_t CountByOwnerGroupStates(int32_t, const CSkillGroup*, const int32_t*, int32_t) override {
        return 3;
    }
    int32_t IdleRecords(CSkillGroup&) override { return 5000; }
};

struct BenchServices : CSkillGroupServices {
    int64_t requested = 0;
    bool DistributorReady() override { return true; }
    void RequestReserve(int32_t, CSkillGroup&, int32_t count) override { requested += count; }
    void RequestDial(CSkillGroup&, int32_t count) override { requested += count; }
};

struct Fixture {
    explicit Fixture(int groups) : monitor(&manager, &counts) {
        SetSkillGroupServices(&services);
        monitor.SetWarmUpTicks(0);
        for (int i = 0; i < groups; ++i) {
            auto* g = new CSkillGroup(100 + i);
            g->PeripheralNumber = 100 + i;
            g->Mode = SG_MODE_PREDICTIVE;
            g->Type = SG_TYPE_OUTBOUND;
            g->SetAbandonRate(3.0);
            g->SetPace(80);
            g->SetPortsPerAgent(1.5);
            g->Enable();
            manager.Add(g);
        }
    }
    ~Fixture() { SetSkillGroupServices(nullptr); }
    CCall Reply(int i, int round) {
        CCall c;
        c.m_nEventType = CallEvent::kSkillGroupStatistics;
        c.m_nSkillGroupID = 100 + i;
        c.m_nAgentsLoggedOn = 20;
        c.m_nAgentsAvailable = 1 + round % 2;
        c.m_nAgentsBusy = 12;
        c.m_nCallsInQueue = 0;
        return c;
    }
    // New outcomes on every group each round, so the algorithm steps too.
    void Outcomes(int groups) {
        for (int i = 0; i < groups; ++i) {
            CSkillGroup* g = manager.Get(100 + i);
            g->m_CallsAttempted += 10;
            g->m_VoiceInterval += 5;
            g->m_CallsAbandoned += i % 2;
        }
    }
    CSkillGroupManager manager;
    BenchCounts counts;
    BenchServices services;
    CSkillGroupMonitor monitor;
};

// One reply to requests; the argument is the number of groups in the dialer.
void BM_PacingStep(benchmark::State& state) {
    const int groups = static_cast<int>(state.range(0));
    Fixture f(groups);
    int i = 0, round = 0;
    for (auto _ : state) {
        if (i == 0) f.Outcomes(groups);
        f.monitor.CTI_Callback(f.Reply(i, round));
        if (++i == groups) i = 0, ++round;
    }
    benchmark::DoNotOptimize(f.services.requested);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacingStep)->Arg(1)->Arg(200);

// Every group's reply of one tick: must fit well within the tick's second.
void BM_TickOf200Groups(benchmark::State& state) {
    constexpr int kGroups = 200;
    Fixture f(kGroups);
    int round = 0;
    for (auto _ : state) {
        f.Outcomes(kGroups);
        for (int i = 0; i < kGroups; ++i) f.monitor.CTI_Callback(f.Reply(i, round));
        ++round;
    }
    benchmark::DoNotOptimize(f.services.requested);
    state.SetItemsProcessed(state.iterations() * kGroups);
}
BENCHMARK(BM_TickOf200Groups)->Unit(benchmark::kMillisecond);

#ifdef PYX_TOOL_PACER
// 28,800 STATS lines of a 30-agent group in a steady state of calls.
std::string MakeReplay() {
    std::string text =
        "CONFIG target_pct=3.0 pace=70 gain=1.0 ppa=1.5 max_lpa=3.0 enhanced=0 mode=2 "
        "overflow=0 agent_pct=100 dialers=1 configured_ports=360 canceled_in_abandon=0 "
        "warmup_ticks=3\n";
    char line[512];
    int ca = 0, cv = 0, cab = 0;
    for (int t = 0; t < 28800; ++t) {
        ca += 3, cv += 1 + t % 2, cab += (t % 37 == 0);
        const int available = t % 5, reserved = 20 + t % 7;
        std::snprintf(line, sizeof line,
                      "STATS t=%d logged_in=30 available=%d busy=%d reserving=%d reserved=%d "
                      "dialing=%d free_ports=%d amd=0 idle_records=100000 pre_reserved=0 Ca=%d "
                      "Cab=%d Cc=0 Cv=%d Ce=0 today_Cab=%d today_Cc=0 today_Cv=%d\n",
                      t, available, 30 - available, reserved + 2, reserved, 10 + t % 11,
                      300 - reserved - t % 11, ca, cab, cv, cab, cv);
        text += line;
    }
    return text + "END\n";
}

void BM_ReplayToolEightHours(benchmark::State& state) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / "pacing_bench.replay";
    std::ofstream(file) << MakeReplay();
    const std::string cmd = std::string(PYX_TOOL_PACER) + " < '" + file.string() + "' 2>/dev/null";
    int64_t results = 0;
    for (auto _ : state) {
        FILE* p = popen(cmd.c_str(), "r");
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) results += buf[0] == 'R';
        pclose(p);
    }
    std::filesystem::remove(file);
    if (results != 28800 * static_cast<int64_t>(state.iterations()))
        state.SkipWithError("the tool did not answer every STATS line");
    state.SetItemsProcessed(state.iterations() * 28800);
}
BENCHMARK(BM_ReplayToolEightHours)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
