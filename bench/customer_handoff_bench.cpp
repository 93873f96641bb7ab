// The answer-to-agent hand-off of the preview dialer: from the gateway's
// live-voice verdict posted by the SIP side's thread (a queued copy on the
// dispatch thread) to the REFER handed back to the SIP side, with the agent
// already reserved and 500 customer calls in progress (p50/p99 of one
// hand-off). The thread hop to the dispatch thread is part of the figure.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchLogging.h"
#include "dialer/base/DialerGlobals.h"
#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/dialing/CDialerDistributor.h"
#include "dialer/dialing/CPreviewDialer.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPortGroupStats.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"
#include "events/CTelephonyEvent.h"
#include "platform/RuntimeDir.h"
#include "runtime/CThreadTimer.h"
#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServices.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
// Customer ports are 0 to kCalls-1, and their agents sit kCalls higher, so arrays indexed by port
// hold 2 * kCalls slots.
constexpr int32_t kCalls = 500;
constexpr int32_t kGroup = 7;

// Notes when each port's REFER reached the SIP side.
struct TimedSip : ISipDispatch {
    // referAt holds the steady_clock tick count of each port's last REFER. The benchmark reads it
    // relaxed, only after seeing the dialer's handled counter grow with acquire.
    std::array<std::atomic<int64_t>, 2 * kCalls> referAt{};
    std::atomic<uint64_t> refers{0};
    void Hangup(int32_t, int32_t) override {}
    bool CancelChannel(int32_t, int32_t, const char*) override { return false; }
    // Stamps the time before counting the REFER and always reports success.
    bool Transfer(int32_t, int32_t port, const char*) override {
        referAt[static_cast<size_t>(port)].store(SteadyClock::now().time_since_epoch().count(),
                                                 std::memory_order_relaxed);
        refers.fetch_add(1, std::memory_order_release);
        return true;
    }
};

// Fixed answers for the SIP server: a constant state, already started, and every setting accepted.
struct NullServer : ISipUATelephonyServer {
    int32_t GetSIPState() override { return 2; }
    bool IsStarted() override { return true; }
    void Stop() override {}
    bool SetLongValue(const char*, int32_t) override { return true; }
    bool SetStringValue(const char*, const char*) override { return true; }
    bool SetBoolValue(const char*, bool) override { return true; }
    void SetRecordingLimits(int32_t, int32_t, int32_t, int32_t) override {}
    void SetRecordingAnalysis(bool) override {}
    void SetThrottleDown(bool) override {}
};

struct NullCTI : CCTIAdapter {
    void ClientEventReportReq(int32_t) override {}
};

// Its own distributor serves as the listener list. It reports no calls and dumps nothing.
struct NullCalls : CCallManager {
    CEventDistributor listeners;
    CEventDistributor& Listeners() override { return listeners; }
    int32_t GetCallCount() override { return 0; }
    void SetStuckCallTime(int32_t) override {}
    void DumpCallsForDevice(const char*, std::string&) override {}
    void DumpCalls(std::vector<std::string>&, int32_t) override {}
};

// Always connected. A target request returns 0, and releases and cancellations do nothing.
struct NoTargets : ITargetService {
    bool IsConnected() const override { return true; }
    int32_t RequestTargetFromService(const char*, const char*, int32_t, int32_t,
                                     const Element_ECCValue*) override {
        return 0;
    }
    void ReleaseTask(int32_t) override {}
    void CancelReservation(int32_t) override {}
};

// Refuses every call instance offered to it.
struct NoHandOver : ICallHandOver {
    bool AddCallInstance(CCallInstance*, const char*) override { return false; }
};

// Every callback does nothing, so the reserved agent ports keep exactly the state Pair gave them.
struct HoldingReservation : CReservationClass {
    void OnCTIEvent(CCall*, CPort*) override {}
    void OnTelephonyEvent(CPort*, int32_t) override {}
    void OnEndCallEvent(CCall*, CPort*) override {}
    void Dial(CPort*) override {}
    void OnTimer(CPort*) override {}
    void OnMREvent(const MREventRecord&, CPort*) override {}
    void OnQueryAgentState(CCall*, CPort*) override {}
    void OnAgentDeskSettings(CCall*, CPort*) override {}
    void OnRecordAvailable(CPort*) override {}
    void ReserveAgent(const ReserveRequest&) override {}
    void ReleaseAgent(CPort*, bool) override {}
};

// Counts the hand-offs whose handling is over, so the ports are touched
// again only once the dispatch thread is done with them.
struct CountingPreviewDialer : CPreviewDialer {
    using CPreviewDialer::CPreviewDialer;
    std::atomic<uint64_t>* done = nullptr;
    // Calls the preview dialer's own hand-off first, then signals completion whatever it returned.
    // done must point at a counter before the first hand-off reaches this method.
    bool TransferCustomer(CPort* port) override {
        const bool queued = CPreviewDialer::TransferCustomer(port);
        done->fetch_add(1, std::memory_order_release);
        return queued;
    }
};

struct NullAdapter : CTelephonyAdapter {
    bool Hangup(const char*, int32_t) override { return true; }
};

// Packs a 248-byte customer record: id at offset 0, phone digits at 16, the value 5 at 176, and
// two times at 184 and 192 (PortNow minus 3600 and plus 36000, in PortNow's units).
std::unique_ptr<CCustomer> Record(int32_t id) {
    std::array<uint8_t, 248> r{};
    auto put32 = [&](size_t off, int32_t v) {
        // Little-endian byte order: put32(0, 0x01020304) writes 04 03 02 01.
        for (int i = 0; i < 4; ++i) r[off + i] = static_cast<uint8_t>(uint32_t(v) >> (8 * i));
    };
    auto put64 = [&](size_t off, int64_t v) {
        for (int i = 0; i < 8; ++i) r[off + i] = static_cast<uint8_t>(uint64_t(v) >> (8 * i));
    };
    const int64_t now = PortNow();
    put32(0, id);
    std::memcpy(&r[16], "5551234", 7);
    put32(176, 5);
    put64(184, now - 3600);
    put64(192, now + 36000);
    return std::make_unique<CCustomer>(std::span<const uint8_t, 248>(r), kGroup);
}

// Ports 0..499 dial customers, 500..999 hold their agents.
struct World {
    CThreadTimer timer{1};
    CPortGroupStats stats;
    NullAdapter adapter;
    TimedSip sip;
    NullServer server;
    NullCTI cti;
    NullCalls calls;
    NoTargets targets;
    NoHandOver handOver;
    DialerComponents components;
    std::unique_ptr<CStatisticFeed> feed;
    std::unique_ptr<CPortManager> ports;
    std::unique_ptr<CDialerDistributor> distributor;
    std::unique_ptr<CDispatch> dispatch;
    CSkillGroup* group = nullptr;
    std::atomic<uint64_t> handled{0};
    std::vector<std::unique_ptr<CCustomer>> records;

    // Order matters here. The feed starts before the port manager uses it, all 1000 ports are
    // mapped before the distributor is built, and the skill group is registered with the singleton
    // before records refer to it.
    World() {
        DialerSetInstanceName("bench");
        feed = std::make_unique<CStatisticFeed>([](const uint8_t*, size_t) { return true; });
        feed->Start(kThreadModeWait, 0);
        ports = std::make_unique<CPortManager>(feed.get(), &adapter, &timer, &stats);
        std::vector<PortMapEntry> map;
        for (int32_t p = 0; p < 2 * kCalls; ++p) map.push_back({p, std::to_string(1000 + p)});
        ports->Init(map);
        group = CSkillGroupManager::Instance()->Add(new CSkillGroup(kGroup));
        distributor = std::make_unique<CDialerDistributor>(
            ports.get(), &stats, nullptr, DistributorEnvironment{}, DialClassSet{});
        DialerDistConfig config;
        // All three waits are set to the same large value.
        config.dwTimeToTransfer = 3600;
        config.dwTimeToWaitForCTIResp = 3600;
        config.dwPreviewReservationTimeout = 3600;
        distributor->Configure(config);
        dispatch = std::make_unique<CDispatch>(nullptr, &components);

        CustomerDialerLinks links;
        links.timer = &timer;
        links.timerOwner = dispatch.get();
        links.portManager = ports.get();
        links.feed = feed.get();
        links.desktopMonitor = &handOver;
        links.callManager = &calls;
        links.ctiAdapter = &cti;
        links.parent = distributor.get();
        links.telephonyServer = &server;
        links.sipDispatch = &sip;
        links.targets = &targets;
        DialClassSet set;
        auto dialer = std::make_unique<CountingPreviewDialer>(
            links, [](int32_t, void* object) { delete static_cast<CCallInstance*>(object); });
        dialer->done = &handled;
        set.previewDialer = std::move(dialer);
        set.previewReservation = std::make_unique<HoldingReservation>();
        distributor->InstallClasses(std::move(set));
        // Each record is pushed before Pair(p), because Pair indexes records[p].
        for (int32_t p = 0; p < kCalls; ++p) {
            records.push_back(Record(p));
            Pair(p);
        }
        // The distributor is published only after every pair is set up, and only then does the
        // dispatch thread start.
        components.distributor.store(distributor.get());
        dispatch->Start(1, 1000);
    }
    ~World() {
        // The distributor is unpublished and the dispatch thread stopped before call instances are
        // deleted, so no queued hand-off touches freed objects. The distributor goes before the
        // ports and the feed it was built on.
        components.distributor.store(nullptr);
        dispatch->Stop();
        for (int32_t p = 0; p < 2 * kCalls; ++p) {
            CPort* port = ports->GetPort(p);
            delete std::exchange(port->m_pCallInstance, nullptr);
        }
        distributor.reset();
        dispatch.reset();
        ports.reset();
        feed.reset();
        CSkillGroupManager::DestroyInstance();
        // Removes the shared-memory name that this dialer instance leaves behind.
        shm_unlink(ShmName("Global\\bench-Dialer-QMDialer_SIP").c_str());
    }
    // A customer being dialled (port p) for an agent held on port p + 500.
    // Only while the dispatch thread has nothing queued.
    void Pair(int32_t p) {
        // The first call for a port creates the call instances, the agent's reservation and
        // ownership. Later calls find the agent's instance set and only re-pair the ports and
        // reset the customer to a fresh dial, with call id -1 and the reserved call result.
        CPort* agent = ports->GetPort(p + kCalls);
        CPort* customer = ports->GetPort(p);
        // Cancels any timer left on the customer port from the previous hand-off.
        if (customer->m_TimerID > 0) timer.KillTimer(static_cast<uint32_t>(customer->m_TimerID));
        customer->m_TimerID = 0;
        if (agent->m_pCallInstance == nullptr) {
            agent->m_pCallInstance = new CCallInstance();
            agent->m_pCallInstance->m_pCall = new CCall("4001");
            agent->SetAgentLabel("agent-label");
            agent->SetOwner(PortOwner::RESERVE_PREVIEW);
            agent->SetState(PortState::AGENT_RESERVE);
            customer->m_pCallInstance = new CCallInstance();
            customer->m_pCallInstance->m_pCall = new CCall();
            customer->m_pCallInstance->m_pCustomer = records[static_cast<size_t>(p)].get();
            customer->m_pCallInstance->m_pSkillGroup = group;
            customer->m_pSkillGroup = group;
            customer->SetOwner(PortOwner::DIALER_PREVIEW);
        }
        customer->SetPairedPort(agent);
        agent->SetPairedPort(customer);
        customer->SetCallID(-1);
        customer->SetState(PortState::DIAL_CUSTOMER);
        customer->m_TelephonyConnection = 1;
        records[static_cast<size_t>(p)]->SetCallResults(CallResult::DIAL_RESERVED, p);
    }
};

void BM_AnswerToRefer(benchmark::State& state) {
    bench::StartProcessLogging();
    World w;
    std::vector<CTelephonyChannel> channels;
    // One channel per customer port, so the event names the right port.
    for (int32_t p = 0; p < kCalls; ++p) channels.emplace_back(p, 1);
    std::vector<double> us;
    us.reserve(200000);
    int32_t next = 0;
    for (auto _ : state) {
        // After all 500 hand-offs, every port is re-paired with timing paused. Pair's precondition
        // holds because each iteration has already waited for its hand-off to finish.
        if (next == kCalls) {
            state.PauseTiming();
            for (int32_t p = 0; p < kCalls; ++p) w.Pair(p);
            next = 0;
            state.ResumeTiming();
        }
        const int32_t port = next++;
        // Snapshot of finished hand-offs. The spin below ends once the dialer has counted this
        // one.
        const uint64_t before = w.handled.load(std::memory_order_acquire);
        // The event lives on this stack frame. The queue receives it with its size, and the spin
        // keeps the frame alive until handling is over.
        CTelephonyEvent event(&channels[static_cast<size_t>(port)], TEL_EVENT_CONNECTION,
                              CPR_VOICE);
        const auto t0 = SteadyClock::now();
        w.dispatch->QueueMessage(DISPATCH_MSG_TELEPHONY_EVENT, &event,
                                 static_cast<int32_t>(sizeof event));
        while (w.handled.load(std::memory_order_acquire) == before) std::this_thread::yield();
        const int64_t t1 = w.sip.referAt[static_cast<size_t>(port)].load(std::memory_order_relaxed);
        // Latency is the REFER time minus the time just before queuing, converted to microseconds.
        us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::duration(t1) -
                                                               t0.time_since_epoch())
                         .count());
    }
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["p50_us"] = us[us.size() / 2];
        // For 1000 samples, p50 is index 500 and p99 is index 990. The min keeps the index inside
        // the vector for small runs.
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
        state.counters["max_us"] = us.back();
    }
}
// Real time is used because each measurement waits on the dispatch thread.
BENCHMARK(BM_AnswerToRefer)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
