// The dispatch thread: one tick's fan-out with 4000 ports' worth of tick
// handlers behind the components (p50/p99 of one tick), with and without the
// registry watch's check, and messages routed per second through the queue.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerGlobals.h"
#include "dialer/config/CConfigMsgListener.h"
#include "dialer/dispatch/CDispatch.h"
#include "platform/Registry.h"
#include "platform/RuntimeDir.h"
#include "telephony/TelephonyServices.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
// Each of the five components (the distributor and the four TickedComponents) builds its own Ports
// with this many handlers, so one tick makes 20000 virtual OnTick calls.
constexpr int kPorts = 4000;

// A port's share of a tick: a timer check and a little state.
struct PortTick {
    // Starts at 0, so the first tick always fires and sets a real deadline.
    uint32_t deadline = 0;
    uint32_t state = 0;
    virtual ~PortTick() = default;
    // Virtual so that each call goes through the vtable as a real handler would. Trace from a
    // fresh port: tick at now=1000 fires (1000 >= 0), giving deadline 2000 and state 1013904223;
    // tick at 2000 fires, giving deadline 3000 + (1013904223 & 7) = 3007; tick at 3000 skips; tick
    // at 4000 fires. Most ticks fire, but not all of them.
    virtual void OnTick(uint32_t now) {
        if (now >= deadline) {
            deadline = now + 1000 + (state & 7);
            state = state * 1664525u + 1013904223u;
        }
    }
};

// Each handler is a separate heap object reached through a pointer, so the tick walks scattered
// memory as well as making indirect calls.
struct Ports {
    std::vector<std::unique_ptr<PortTick>> ports;
    uint32_t now = 0;
    Ports() {
        for (int i = 0; i < kPorts; ++i) ports.push_back(std::make_unique<PortTick>());
    }
    void Tick() {
        // The clock moves 1000 per Tick, whatever arguments came with the message.
        now += 1000;
        for (auto& p : ports) p->OnTick(now);
    }
};

// Tick messages drive its 4000 ports. Every other message id counts as routed, which
// BM_DispatchRoutedMessages polls. The other overrides are empty or return constants.
struct Distributor : IDialerDistributor {
    Ports ports;
    // Incremented on the dispatch thread and read by the benchmark thread. Relaxed order is enough
    // because only the count is compared.
    std::atomic<uint64_t> routed{0};
    void OnMessage(int32_t id, void*, int32_t, int32_t) override {
        if (id == kThreadMsgTick)
            ports.Tick();
        else
            routed.fetch_add(1, std::memory_order_relaxed);
    }
    // Reports kPorts whatever the ports vector holds.
    int32_t GetRegisteredPortCount() override { return kPorts; }
    void DialerDisconnectHandler() override {}
    void StartRestrictiveDialingThread() override {}
    bool IsValidHandle(MaintenanceEvent) override { return false; }
    void SignalEvent(MaintenanceEvent) override {}
    void Dump(bool, std::string&) override {}
    void SetConfig(const DialerDistributorConfig&) override {}
};

// One class stands in for four component interfaces. World makes four instances of it. Only the
// tick message does any work.
struct TickedComponent : ICustomerManager, ISkillGroupMonitor, IFailoverMonitor, IPortGroupStats {
    Ports ports;
    void OnMessage(int32_t id, void*, int32_t, int32_t) override {
        if (id == kThreadMsgTick) ports.Tick();
    }
    void ReleaseAllRecord() override {}
    void SetTimes(int32_t, int32_t, int32_t) override {}
    void SetConfig(int32_t, int32_t) override {}
    int32_t GetActiveSide() override { return 0; }
    int32_t GetStandbySide() override { return 1; }
};

// A call manager that holds no calls. Listeners() hands back its own distributor member.
struct Calls : CCallManager {
    CEventDistributor d;
    CEventDistributor& Listeners() override { return d; }
    int32_t GetCallCount() override { return 0; }
    void SetStuckCallTime(int32_t) override {}
    void DumpCallsForDevice(const char*, std::string&) override {}
    void DumpCalls(std::vector<std::string>&, int32_t) override {}
};

// Wires the stubs into one DialerComponents and publishes Calls through the global g_pCallManager.
// It unlinks the shared-memory names built for the two instance names these benchmarks set.
struct World {
    DialerComponents c;
    Distributor distributor;
    TickedComponent customers, monitor, failover, stats;
    Calls calls;
    World() {
        // Set before any component is used. BM_DispatchTick4000PortsWithRegistryWatch later
        // switches it to "inst1".
        DialerSetInstanceName("bench");
        c.distributor = &distributor;
        c.customerManager = &customers;
        c.skillGroupMonitor = &monitor;
        c.failover = &failover;
        c.portStats = &stats;
        g_pCallManager.store(&calls);
    }
    ~World() {
        // Cleared first. The calls member is destroyed after this body runs, so the global would
        // otherwise point at a dead object.
        g_pCallManager.store(nullptr);
        shm_unlink(ShmName("Global\\bench-Dialer-QMDialer_SIP").c_str());
        shm_unlink(ShmName("Global\\inst1-Dialer-QMDialer_SIP").c_str());
    }
};

void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
}

void TickLoop(benchmark::State& state, World& w, CDispatch& dispatch) {
    std::vector<double> us;
    // Reserved so that push_back does not reallocate inside the timed loop for the first 100000
    // iterations.
    us.reserve(100000);
    for (auto _ : state) {
        auto t0 = SteadyClock::now();
        // Called directly rather than queued, so each sample is one tick's fan-out on this thread.
        // The 1000 and -1 are passed through as message arguments.
        dispatch.OnMessage(kThreadMsgTick, nullptr, 1000, -1);
        us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    }
    ReportPercentiles(state, us);
    // Keeps the tick work observable so it cannot be dropped as dead code.
    benchmark::DoNotOptimize(w.distributor.ports.now);
}

// Five components each ticking 4000 ports, the status line rebuilt.
void BM_DispatchTick4000Ports(benchmark::State& state) {
    World w;
    // Each CDispatch here gets a null first argument and the World's components, so the dispatch
    // only reaches the stubs wired in World.
    CDispatch dispatch(nullptr, &w.c);
    TickLoop(state, w, dispatch);
}
BENCHMARK(BM_DispatchTick4000Ports)->Unit(benchmark::kMicrosecond);

// The same with the configuration listener's check of the store for changes.
void BM_DispatchTick4000PortsWithRegistryWatch(benchmark::State& state) {
    // mkdtemp replaces the XXXXXX in place, so tmpl then names the new private directory used for
    // both the store and the runtime directory.
    char tmpl[] = "/tmp/pyxbenchXXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    std::string dir = tmpl;
    // Both variables are set, with overwrite, before the store is seeded.
    setenv("PYX_REGISTRY", (dir + "/registry.db").c_str(), 1);
    setenv("PYX_RUNTIME_DIR", dir.c_str(), 1);
    std::string seed =
        "PYXREG 1\n[Software\\Quorvex Systems, Inc.\\PYX\\inst1\\CurrentVersion]\n"
        "[Software\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer]\n"
        "\"SwitchPrefix\"=\"\"\n\"SIPServerAddress\"=\"127.0.0.1\"\n"
        "\"DialerName\"=\"Bench\"\n";
    // Each listed value is added as dword 0x0000000a, which is 10.
    for (const char* name :
         {"TimeToCTIBeginCall", "TimeToRingCustomer", "TimeToHoldCustomer", "TimeToReserve",
          "TimeToTransfer", "TimeToFreeStuckPort", "TimeToFreeStuckCall",
          "TimeToRetryCustomerRequest", "TimeToWaitForRecord", "TimeToWaitForCTIResp",
          "TalkTimeAvg", "CustRecReadyRequestToServer", "TestNumberMaxDigits", "ca_cnosig",
          "OptimizeAgentAvailability", "RTPortFeedDisable", "MRPort"})
        seed += std::string("\"") + name + "\"=dword:0000000a\n";
    // If the import fails, the benchmark is skipped before any World exists.
    if (reg::RegImportText(reg::HKEY_LOCAL_MACHINE, seed, false) != reg::ERROR_SUCCESS) {
        state.SkipWithError("store not seeded");
        return;
    }
    World w;
    // Switched after World's constructor set "bench", so the instance name matches the inst1 keys
    // just seeded.
    DialerSetInstanceName("inst1");
    {
        // This scope ends the listener and the dispatch before the directory is removed and before
        // World is destroyed.
        CConfigMsgListener listener(&w.c);
        listener.Start();
        w.c.configListener = &listener;
        CDispatch dispatch(nullptr, &w.c);
        // Three untimed ticks come first, so reads made while the listener settles are not counted
        // in rereads.
        for (int i = 0; i < 3; ++i) dispatch.OnMessage(kThreadMsgTick, nullptr, 1000, -1);
        int32_t reads = listener.GetReadCount();
        TickLoop(state, w, dispatch);
        // Reads made during the timed ticks alone. The store is not changed while they run.
        state.counters["rereads"] = listener.GetReadCount() - reads;
        // Cleared before the listener goes out of scope, so the components never point at a
        // destroyed listener.
        w.c.configListener = nullptr;
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DispatchTick4000PortsWithRegistryWatch)->Unit(benchmark::kMicrosecond);

// Telephony events queued by another thread and routed on the dispatch
// thread, with the 1 s tick running beside them.
void BM_DispatchRoutedMessages(benchmark::State& state) {
    World w;
    CDispatch dispatch(nullptr, &w.c);
    // From here until CThread::Stop, messages are handled on the dispatch thread, not on this one.
    dispatch.Start(1, 1000);
    const int batch = 10000;
    // 32 zero bytes go with every message. Distributor::OnMessage ignores the payload.
    uint8_t event[32] = {};
    uint64_t total = 0;
    for (auto _ : state) {
        // The target is taken from the current count, so each iteration waits for exactly its own
        // batch. Ticks on the dispatch thread do not add to routed.
        uint64_t target = w.distributor.routed.load() + batch;
        for (int i = 0; i < batch; ++i)
            dispatch.QueueMessage(DISPATCH_MSG_TELEPHONY_EVENT, event, sizeof event);
        // Yields until the dispatch thread has routed the whole batch, so each iteration covers
        // both queueing and routing.
        while (w.distributor.routed.load(std::memory_order_relaxed) < target)
            std::this_thread::yield();
        total += batch;
    }
    // kIsRate divides the message total by elapsed time. That is wall time because of UseRealTime.
    state.counters["messages_per_s"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    // The qualified call runs the CThread base's Stop explicitly.
    dispatch.CThread::Stop();
}
BENCHMARK(BM_DispatchRoutedMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
