// The whole road under load: the real dialer (a child process) with the
// campaign-manager, CTI server and media-routing simulators in this process
// and SIPp as a gateway that answers every call at once. Measures records
// per second from the campaign manager's batch to the returned result, the
// share routed on (live answers transferred), the dialer's own CPU per 1000
// calls, and its resident memory with many ports idle and busy. SIPp calling
// SIPp on the same machine gives the figure to compare with.
//
// The CPU benchmarks (BM_IdleDialerCpu, BM_WholeRoadCpuPerCall) can set
// this tree's dialer beside another build of it, in the same run: the
// machine is shared, so figures taken at different times do not compare.
// Give the other program with --before_dialer=PATH; the two then run in
// turn, several rounds each, the order swapped every round, and each
// figure is reported as its median with the lowest and highest round
// (--cpu_rounds=N rounds, 3 by default). To
// build the tree of an earlier commit:
//   git worktree add /tmp/oldtree <commit>
//   cd /tmp/oldtree && BUILD_DIR=build/release scripts/release.sh
// then, from this tree:
//   build/release/bench/whole_road_bench --benchmark_filter=Cpu
//       --before_dialer=/tmp/oldtree/build/release/dialer/dialer
// (cmake ... --target dialer_program in the old tree builds the dialer alone.)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dialer/model/CCustomer.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/PortThrottle.h"
#include "testing/peers/SippRunner.h"
#include "testing/peers/WholeRoad.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Scenario(const char* file) {
    return std::string(PYX_BENCH_SIPP_DIR) + "/" + file;
}

double Since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The process's own user+system time so far, from /proc/<pid>/stat.
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: fields count from the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(text.c_str() + close + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status ("VmRSS", "VmHWM") in KB, -1 when missing.
long StatusKb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

// The store and runtime folder of every road of this process. A road seeds
// them in the environment on its first start and later roads reuse them, so
// they must outlive each road: one folder for the whole run, removed at exit.
class BenchDir {
public:
    static BenchDir& Get() {
        static BenchDir dir;
        return dir;
    }
    // A fresh working folder and instance name for the next road.
    void Next(road::Options& o) {
        ++m_roads;
        o.workDir = m_path + "/road" + std::to_string(m_roads);
        o.instance = "bench" + std::to_string(getpid()) + "n" + std::to_string(m_roads);
    }
    ~BenchDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }

private:
    BenchDir() {
        char tmpl[] = "/tmp/pyxroadbenchXXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        m_path = tmpl;
        std::filesystem::create_directories(m_path + "/run");
        setenv("PYX_RUNTIME_DIR", (m_path + "/run").c_str(), 1);
        setenv("PYX_REGISTRY", (m_path + "/registry.db").c_str(), 1);
    }
    std::string m_path;
    int m_roads = 0;
};

// IVR groups over the given ports: every live answer is transferred to the
// IVR label, so no agent paces the dialing. A group asks the campaign
// manager for one batch at a time (16 records at most on the wire), so the
// records come in over several groups, each caching a full batch.
// The other dialer program of the CPU benchmarks (--before_dialer), empty
// when none was given.
std::string& BeforeDialer() {
    static std::string path;
    return path;
}

road::Options RoadOptions(int ports, int records, int groups, const char* scenario, int digit,
                          const std::string& program = PYX_DIALER_PROGRAM) {
    road::Options o;
    o.dialerProgram = program;
    o.sippScenario = Scenario(scenario);
    o.ports = ports;
    o.startBoundMs = 180000;
    BenchDir::Get().Next(o);
    for (int n = 0; n < groups; ++n) {
        road::GroupPlan g;
        g.name = "IVR" + std::to_string(n + 1);
        g.mode = SG_MODE_PREDICTIVE;
        g.ivr = true;
        g.ivrPorts = ports / groups;
        g.records = records / groups;
        g.digits = {digit};
        o.groups.push_back(g);
    }
    // The dialer places calls no faster than its throttle: the highest the
    // campaign manager may set.
    o.setupCampaign = [](CMSimScenario& s) {
        s.config.PortThrottle = kMaximumPortThrottle;
        for (CMSkillGroupRecord& g : s.groups) g.RecordsToCache = 16;
    };
    return o;
}

size_t Routed(road::WholeRoad& road) {
    size_t n = 0;
    for (const CMCustomerResult& r : road.Campaign().Results())
        n += r.CallResult == CallResult::VOICE;
    return n;
}

// Records per second from the batch to the result, SIPp answering at once.
void BM_WholeRoadRecordRate(benchmark::State& state) {
    const int ports = static_cast<int>(state.range(0));
    const int groups = static_cast<int>(state.range(1));
    const int records = static_cast<int>(state.range(2)) / groups * groups;
    for (auto _ : state) {
        road::WholeRoad road(RoadOptions(ports, records, groups, "uas_answer_at_once.xml", 1));
        std::string error;
        if (!road.Start(&error)) {
            state.SkipWithError(("the road did not come up: " + error).c_str());
            return;
        }
        const pid_t pid = road.Node().Pid();
        const size_t servedBefore = road.Snapshot().served;
        const double cpu0 = ProcessCpuSeconds(pid);
        const auto t0 = Clock::now();
        const bool done = road.WaitAllReturned(600000, {}, 100);
        const double seconds = Since(t0);
        const double cpu = ProcessCpuSeconds(pid) - cpu0;
        const long hwm = StatusKb(pid, "VmHWM");
        const size_t routed = Routed(road);
        road::Ledger l = road.Finish();
        if (!done || !l.Clean()) {
            state.SkipWithError(("the campaign did not complete: " + l.Describe()).c_str());
            return;
        }
        const double rate = records / seconds;
        state.counters["records_per_s"] = rate;
        state.counters["routed_share"] = static_cast<double>(routed) / records;
        state.counters["served_before_start"] = static_cast<double>(servedBefore);
        state.counters["cpu_s_per_1000_calls"] = cpu / records * 1000.0;
        state.counters["cores_per_1000cps"] = (cpu / seconds) / (rate / 1000.0);
        state.counters["dialer_hwm_kb"] = static_cast<double>(hwm);
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_WholeRoadRecordRate)
    ->Args({400, 1, 600})
    ->Args({400, 8, 2400})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Resident memory of the dialer at many ports: idle once it is ready, and
// busy with every customer ringing (the gateway rings a no-answer number
// until the dialer gives up).
void BM_WholeRoadMemory(benchmark::State& state) {
    const int ports = static_cast<int>(state.range(0));
    for (auto _ : state) {
        road::Options o = RoadOptions(ports, ports, 32, "uas_gateway_mix.xml", 6);
        // A ring of 8 s times the campaign's limit of 4 rings: each call
        // rings 32 s, past the busy measurement and well inside the wait
        // for the records after the campaign ends.
        o.ringSeconds = 8;
        road::WholeRoad road(o);
        std::string error;
        if (!road.Start(&error)) {
            state.SkipWithError(("the road did not come up: " + error).c_str());
            return;
        }
        const pid_t pid = road.Node().Pid();
        const long idleRss = StatusKb(pid, "VmRSS");
        const auto t0 = Clock::now();
        int32_t peakUp = 0;
        long busyRss = 0;
        // Busy: as many calls up as the dialer will place, for a while.
        road.WaitProgress(
            [&](const road::Progress& p) {
                if (p.callsUp >= peakUp) {
                    peakUp = p.callsUp;
                    busyRss = std::max(busyRss, StatusKb(pid, "VmRSS"));
                }
                return p.callsUp >= ports || Since(t0) > 25;
            },
            60000);
        const long hwm = StatusKb(pid, "VmHWM");
        road.EndCampaign();
        road.WaitAllReturned(120000, {}, 500);
        road::Ledger l = road.Finish();
        if (!l.Clean()) std::fprintf(stderr, "whole_road_bench: %s\n", l.Describe().c_str());
        state.counters["ports"] = ports;
        state.counters["idle_rss_kb"] = static_cast<double>(idleRss);
        state.counters["busy_rss_kb"] = static_cast<double>(busyRss);
        state.counters["hwm_kb"] = static_cast<double>(hwm);
        state.counters["peak_calls_up"] = peakUp;
        state.counters["kb_per_busy_port"] =
            peakUp > 0 ? static_cast<double>(busyRss - idleRss) / peakUp : 0;
        state.counters["kb_per_port_total"] = static_cast<double>(busyRss) / ports;
        state.counters["clean"] = l.Clean() ? 1 : 0;
        state.SetIterationTime(Since(t0));
    }
}
BENCHMARK(BM_WholeRoadMemory)->Arg(4000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---- CPU beside the tree before the change ----

int& CpuRounds() {
    static int rounds = 3;
    return rounds;
}

// The context switches of all the process's threads so far: how often its
// threads went to sleep and were woken.
long ContextSwitches(pid_t pid) {
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(t.path() / "status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::atol(line.c_str() + line.find(':') + 1);
    }
    return total;
}

struct Spread {
    double median = 0, low = 0, high = 0;
};

Spread SpreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.low = v.front();
    s.high = v.back();
    return s;
}

// One measurement of one dialer program: its figures by name, or false with
// the error.
using Figures = std::map<std::string, double>;
using Measure = std::function<bool(const std::string& program, Figures*, std::string* error)>;

// Runs the measurement over the rounds, this tree's dialer and (when given)
// the other one in turn, the order swapped every round, and reports each
// figure's median with its lowest and highest round; the other program's
// figures carry the prefix "before_", and "<figure>_ratio" is this tree's
// median over the other's.
void RunBeside(benchmark::State& state, const Measure& measure) {
    const std::string mine = PYX_DIALER_PROGRAM;
    const std::string& before = BeforeDialer();
    std::map<std::string, std::vector<double>> now, old;
    const auto t0 = Clock::now();
    for (int r = 0; r < CpuRounds(); ++r) {
        std::vector<std::pair<const std::string*, decltype(now)*>> order = {{&mine, &now}};
        if (!before.empty()) order.push_back({&before, &old});
        if (r % 2 == 1) std::reverse(order.begin(), order.end());
        for (auto& [program, into] : order) {
            Figures f;
            std::string error;
            if (!measure(*program, &f, &error)) {
                state.SkipWithError((*program + ": " + error).c_str());
                return;
            }
            for (auto& [name, value] : f) (*into)[name].push_back(value);
        }
    }
    for (auto& [name, values] : now) {
        const Spread s = SpreadOf(values);
        state.counters[name] = s.median;
        state.counters[name + "_low"] = s.low;
        state.counters[name + "_high"] = s.high;
        if (old.count(name)) {
            const Spread b = SpreadOf(old[name]);
            state.counters["before_" + name] = b.median;
            state.counters["before_" + name + "_low"] = b.low;
            state.counters["before_" + name + "_high"] = b.high;
            if (b.median > 0) state.counters[name + "_ratio"] = s.median / b.median;
        }
    }
    state.counters["rounds"] = CpuRounds();
    state.SetIterationTime(Since(t0));
}

int GroupsFor(int ports) {
    return ports >= 4000 ? 32 : 8;
}

// The dialer's CPU (in cores) while it holds its ports with no record to
// dial, its peers connected: what it costs to be there.
void BM_IdleDialerCpu(benchmark::State& state) {
    const int ports = static_cast<int>(state.range(0));
    for (auto _ : state) {
        RunBeside(state, [&](const std::string& program, Figures* f, std::string* error) {
            road::WholeRoad road(
                RoadOptions(ports, 0, GroupsFor(ports), "uas_answer_at_once.xml", 1, program));
            if (!road.Start(error)) return false;
            const pid_t pid = road.Node().Pid();
            // The start's own work settles first.
            std::this_thread::sleep_for(std::chrono::seconds(3));
            const double cpu0 = ProcessCpuSeconds(pid);
            const long switches0 = ContextSwitches(pid);
            const auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(10));
            const double seconds = Since(t0);
            const double cpu = ProcessCpuSeconds(pid) - cpu0;
            const long switches = ContextSwitches(pid) - switches0;
            road::Ledger l = road.Finish();
            if (!l.dialerAlive) {
                *error = "the dialer died: " + l.Describe();
                return false;
            }
            (*f)["idle_cores"] = cpu / seconds;
            (*f)["idle_switches_per_s"] = static_cast<double>(switches) / seconds;
            return true;
        });
    }
}
BENCHMARK(BM_IdleDialerCpu)
    ->Arg(400)
    ->Arg(4000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The dialer's CPU per call on the whole road at the highest throttle (60
// calls a second), the gateway answering every call and each live answer
// transferred to the IVR: from the first batch to the last result, its idle
// cost included.
void BM_WholeRoadCpuPerCall(benchmark::State& state) {
    const int records = static_cast<int>(state.range(0));
    for (auto _ : state) {
        RunBeside(state, [&](const std::string& program, Figures* f, std::string* error) {
            road::WholeRoad road(
                RoadOptions(400, records, 8, "uas_answer_at_once.xml", 1, program));
            if (!road.Start(error)) return false;
            const pid_t pid = road.Node().Pid();
            const double cpu0 = ProcessCpuSeconds(pid);
            const long switches0 = ContextSwitches(pid);
            const auto t0 = Clock::now();
            const bool done = road.WaitAllReturned(600000, {}, 100);
            const double seconds = Since(t0);
            const double cpu = ProcessCpuSeconds(pid) - cpu0;
            const long switches = ContextSwitches(pid) - switches0;
            road::Ledger l = road.Finish();
            if (!done || !l.Clean()) {
                *error = "the campaign did not complete: " + l.Describe();
                return false;
            }
            (*f)["ms_per_call"] = cpu / records * 1000.0;
            (*f)["calls_per_s"] = records / seconds;
            (*f)["switches_per_call"] = static_cast<double>(switches) / records;
            return true;
        });
    }
}
BENCHMARK(BM_WholeRoadCpuPerCall)
    ->Arg(2400)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// SIPp calling SIPp on the same machine, with the same answering scenario.
void BM_SippToSippCallRate(benchmark::State& state) {
    constexpr int kCalls = 20000;
    for (auto _ : state) {
        peers::SippRunner uas, uac;
        peers::SippOptions s;
        s.scenario = Scenario("uas_basic.xml");
        s.quiet = true;
        if (!uas.Start(s) || !uas.WaitReady(5000)) {
            state.SkipWithError("sipp server did not start");
            return;
        }
        peers::SippOptions c;
        c.builtin = "uac";
        c.quiet = true;
        c.remote = "127.0.0.1:" + std::to_string(uas.Port());
        c.args = {"-m", std::to_string(kCalls), "-r", "100000", "-l", "400"};
        const auto t0 = Clock::now();
        if (!uac.Start(c) || !uac.Wait(300000)) {
            state.SkipWithError("sipp client did not finish");
            return;
        }
        const double seconds = Since(t0);
        state.counters["calls_per_s"] = kCalls / seconds;
        state.counters["failed"] = static_cast<double>(uac.StatisticValue("FailedCall(C)"));
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_SippToSippCallRate)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

// Google Benchmark's main, with two flags of our own taken out first.
int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--before_dialer=", 0) == 0)
            BeforeDialer() = a.substr(16);
        else if (a.rfind("--cpu_rounds=", 0) == 0)
            CpuRounds() = std::max(1, std::atoi(a.c_str() + 13));
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
