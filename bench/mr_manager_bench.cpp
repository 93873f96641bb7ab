// The media-routing manager's reservation round trip over loopback against
// the peripheral simulator: NEW_TASK out, DO_THIS_WITH_TASK in, listener
// called, with 4000 other tasks live in the manager. Reports p50 and p99 of
// the round trip and reservations per second with many in flight.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mediarouting/CMRManager.h"
#include "mediarouting/MRTrace.h"
#include "testing/peers/MediaRoutingSim.h"

namespace {

// Number of reservations left unanswered in the manager before timing starts.
constexpr int kLiveTasks = 4000;
// Timed reservations use ports from 100000 upward, clear of the 0 to 3999 taken by the live tasks.
constexpr int32_t kFirstPort = 100000;

// Counts only reserved and failed answers. Every event still wakes waiters, and they recheck the
// count.
class CountingListener : public MRListener {
public:
    int OnMediaRoutingEvent(const MREventRecord& r) override {
        std::lock_guard<std::mutex> g(m_lock);
        if (r.kind == MR_AGENT_RESERVED || r.kind == MR_RESERVATION_FAIL) ++m_answers;
        m_cv.notify_all();
        return 1;
    }
    // Returns false if the count has not reached n within 10 seconds.
    bool WaitAnswers(uint64_t n) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, std::chrono::seconds(10), [&] { return m_answers >= n; });
    }
    uint64_t Answers() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_answers;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    uint64_t m_answers = 0;
};

// A manager with an open session and kLiveTasks unanswered reservations.
struct World {
    CountingListener listener;
    std::unique_ptr<CMRManager> mgr;
    std::unique_ptr<MediaRoutingSim> sim;
    bool ok = false;

    // Every early return leaves ok false. Port and routing waits each poll up to 500 times at 2
    // ms, about one second. Silence keeps the simulator from answering the 4000 reservations, and
    // the later wait allows up to 20 seconds for it to see them. Answers are then turned back on
    // for the timed part.
    World() {
        signal(SIGPIPE, SIG_IGN);
        MRSetTraceObserver(nullptr);
        CMRTask::ResetSharedValues();
        mgr = std::make_unique<CMRManager>(&listener, 0);
        MRLinkSettings s;
        s.listenAddress = "127.0.0.1";
        mgr->SetLinkSettings(s);
        if (!mgr->Configure(0, 5000, 1, 60, 0) || !mgr->Activate()) return;
        for (int i = 0; i < 500 && mgr->LocalPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        MRSimOptions o;
        o.port = mgr->LocalPort();
        sim = std::make_unique<MediaRoutingSim>(o);
        if (!sim->Connect() || !sim->OpenSession()) return;
        for (int i = 0; i < 500 && !CMRTask::IsRoutingEnabled(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        sim->SetFault(MRSimFault::Silence);
        for (int i = 0; i < kLiveTasks; ++i) mgr->ReserveAgentFromService("Sales", i, -1);
        if (!sim->WaitFor(1100, kLiveTasks, nullptr, std::chrono::seconds(20))) return;
        sim->SetFault(MRSimFault::None);
        ok = mgr->GetTaskCount() == kLiveTasks;
    }
    // The simulator is closed before the manager shuts down.
    ~World() {
        if (sim) sim->Close();
        if (mgr) mgr->Shutdown();
    }
};

// Times one reservation from the request to the listener's answer, recording each in microseconds.
// Every task is released afterwards, so the manager keeps its 4000 live tasks.
void BM_ReservationRoundTrip(benchmark::State& state) {
    World w;
    if (!w.ok) {
        state.SkipWithError("the session or the live tasks could not be set up");
        return;
    }
    std::vector<double> us;
    int32_t port = kFirstPort;
    for (auto _ : state) {
        const uint64_t before = w.listener.Answers();
        const auto t0 = std::chrono::steady_clock::now();
        w.mgr->ReserveAgentFromService("Sales", port, -1);
        if (!w.listener.WaitAnswers(before + 1)) {
            state.SkipWithError("no answer");
            break;
        }
        const auto t1 = std::chrono::steady_clock::now();
        const double s = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(s);
        us.push_back(s * 1e6);
        w.mgr->ReleaseTask(port++);
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    // With 5000 samples the index is 5000 × 99 / 100 = 4950. The min keeps a very small run, such
    // as a single sample, at index 0.
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["live_tasks"] = w.mgr->GetTaskCount();
}
BENCHMARK(BM_ReservationRoundTrip)
    ->UseManualTime()
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);

// Reservations in flight 500 at a time: tasks per second end to end.
void BM_ReservationThroughput(benchmark::State& state) {
    // Sends 500 reservations, waits for all 500 answers, then releases them. Ports advance by 500
    // each iteration, so no port is reused.
    World w;
    if (!w.ok) {
        state.SkipWithError("the session or the live tasks could not be set up");
        return;
    }
    constexpr int kBatch = 500;
    int32_t port = kFirstPort;
    for (auto _ : state) {
        const uint64_t before = w.listener.Answers();
        for (int i = 0; i < kBatch; ++i) w.mgr->ReserveAgentFromService("Sales", port + i, -1);
        if (!w.listener.WaitAnswers(before + kBatch)) {
            state.SkipWithError("answers missing");
            break;
        }
        for (int i = 0; i < kBatch; ++i) w.mgr->ReleaseTask(port + i);
        port += kBatch;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReservationThroughput)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
