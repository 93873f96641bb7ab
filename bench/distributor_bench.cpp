// The distributor with 4000 configured ports:
//  - telephony events per second from the SIP side's post (a queued copy on
//    the dispatch thread) through the port lookup and the checks to the
//    dial class of the port's owner;
//  - the once-a-second wake-up check over 4000 ports (p50/p99 of one check):
//    a quarter waiting for a device-attribute answer, half reserved agents
//    with a record in its calling window, a quarter free.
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
#include "dialer/dispatch/CDispatch.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPortGroupStats.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"
#include "platform/RuntimeDir.h"
#include "runtime/CThreadTimer.h"
#include "telephony/TelephonyAdapter.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int32_t kPorts = 4000;
// The skill-group id used both by every Record and by the group registered in World.
constexpr int32_t kGroup = 7;

// Installed as the predictive dialer. It counts telephony events, and the event benchmark waits on
// that count.
struct CountingDialer : CCustomerDialerClass {
    std::atomic<uint64_t> events{0};
    void OnCTIEvent(CCall*, CPort*) override {}
    void OnTelephonyEvent(CPort*, int32_t) override {
        events.fetch_add(1, std::memory_order_relaxed);
    }
    void OnEndCallEvent(CCall*, CPort*) override {}
    void Dial(CPort*) override {}
    void OnTimer(CPort*) override {}
    void OnDialRequest(const DialRequest&) override {}
    void OnRecordAvailable(CPort*) override {}
    void HandleTargetAcquired(const MREventRecord&, CPort*) override {}
    void HandleTargetAcquisitionFailed(const MREventRecord&, CPort*) override {}
};

// Installed as the preview reservation class. It counts end-call events, and
// BM_WakeupCheck4000Ports keeps that count observable.
struct QuietReservation : CReservationClass {
    uint64_t ends = 0;
    void OnCTIEvent(CCall*, CPort*) override {}
    void OnTelephonyEvent(CPort*, int32_t) override {}
    void OnEndCallEvent(CCall*, CPort*) override { ++ends; }
    void Dial(CPort*) override {}
    void OnTimer(CPort*) override {}
    void OnMREvent(const MREventRecord&, CPort*) override {}
    void OnQueryAgentState(CCall*, CPort*) override {}
    void OnAgentDeskSettings(CCall*, CPort*) override {}
    void OnRecordAvailable(CPort*) override {}
    void ReserveAgent(const ReserveRequest&) override {}
    void ReleaseAgent(CPort*, bool) override {}
};

// Hangup reports success and does nothing.
struct NullAdapter : CTelephonyAdapter {
    bool Hangup(const char*, int32_t) override { return true; }
};

// A dialing-list record whose calling window is open for hours.
std::unique_ptr<CCustomer> Record(int32_t id) {
    // Fields go into a zeroed 248-byte buffer, little-endian, at fixed offsets. For example,
    // put32(0, 258) writes bytes 02 01 00 00. The id goes at 0, seven digits at 16, and 5 at 176.
    // The 64-bit values at 184 and 192 sit 3600 below and 36000 above PortNow().
    std::array<uint8_t, 248> r{};
    auto put32 = [&](size_t off, int32_t v) {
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

// Builds the pieces in dependency order: statistic feed, port manager, then distributor. The
// destructor tears them down explicitly in reverse.
struct World {
    CThreadTimer timer{1};
    CPortGroupStats stats;
    NullAdapter adapter;
    std::unique_ptr<CStatisticFeed> feed;
    std::unique_ptr<CPortManager> ports;
    std::unique_ptr<CDialerDistributor> distributor;
    CountingDialer* dialer = nullptr;
    QuietReservation* reservation = nullptr;
    std::vector<std::unique_ptr<CCallInstance>> instances;
    std::vector<std::unique_ptr<CCustomer>> records;

    explicit World(DistributorEnvironment env) {
        DialerSetInstanceName("bench");
        // The sink lambda drops every buffer and reports success.
        feed = std::make_unique<CStatisticFeed>([](const uint8_t*, size_t) { return true; });
        feed->Start(kThreadModeWait, 0);
        ports = std::make_unique<CPortManager>(feed.get(), &adapter, &timer, &stats);
        std::vector<PortMapEntry> map;
        // Port p gets the string 1000+p, so port 0 maps to "1000" and port 3999 to "4999".
        for (int32_t p = 0; p < kPorts; ++p) map.push_back({p, std::to_string(1000 + p)});
        ports->Init(map);
        // The group is added to the process-wide singleton. The destructor's DestroyInstance
        // removes it, so the next World can add group 7 again.
        CSkillGroupManager::Instance()->Add(new CSkillGroup(kGroup));
        DialClassSet set;
        // Raw pointers are kept before ownership moves into the set and then the distributor, so
        // the benchmarks can still read the counters.
        auto d = std::make_unique<CountingDialer>();
        dialer = d.get();
        set.predictiveDialer = std::move(d);
        auto r = std::make_unique<QuietReservation>();
        reservation = r.get();
        set.previewReservation = std::move(r);
        distributor = std::make_unique<CDialerDistributor>(ports.get(), &stats, nullptr,
                                                           std::move(env), std::move(set));
        DialerDistConfig config;
        // Both limits are set to 3600, so the waiting and reserved ports that Own sets up are
        // meant to stay within them, matching the "nothing due" wake-up benchmark.
        config.dwTimeToWaitForCTIResp = 3600;
        config.dwPreviewReservationTimeout = 3600;
        distributor->Configure(config);
    }
    ~World() {
        // Ports are detached from the call instances first. The ports are destroyed in this body,
        // while the instances they point at belong to World and are destroyed later.
        for (auto& i : instances)
            if (i->m_pPort != nullptr) i->m_pPort->m_pCallInstance = nullptr;
        // The distributor holds the port manager, and the port manager holds the feed, so they are
        // reset in that order.
        distributor.reset();
        ports.reset();
        feed.reset();
        CSkillGroupManager::DestroyInstance();
        shm_unlink(ShmName("Global\\bench-Dialer-QMDialer_SIP").c_str());
    }
    // Sets owner and state, then attaches a new call instance with a new CCall. When withRecord is
    // set, a record is attached too. World keeps the instance and the record.
    void Own(int32_t p, int32_t owner, int32_t state, bool withRecord) {
        CPort* port = ports->GetPort(p);
        port->SetOwner(owner);
        port->SetState(state);
        auto instance = std::make_unique<CCallInstance>();
        instance->m_pPort = port;
        instance->m_pCall = new CCall();
        if (withRecord) {
            // Each CCustomer is held by a unique_ptr, so the pointer stays valid when later
            // push_backs reallocate the vector.
            records.push_back(Record(p));
            instance->m_pCustomer = records.back().get();
        }
        port->m_pCallInstance = instance.get();
        instances.push_back(std::move(instance));
    }
};

// With 1000 samples, p50 is index 500, p99 is index 990, and max is index 999. The sort happens in
// place, and empty input sets nothing.
void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
}

// Events posted by another thread (as the SIP side's poster does) and
// routed on the dispatch thread to the predictive dialer of each port.
void BM_TelephonyEventsToTheDialClass(benchmark::State& state) {
    bench::StartProcessLogging();
    World w(DistributorEnvironment{});
    // A separate component set in which only the distributor is ever stored.
    DialerComponents components;
    CDispatch dispatch(nullptr, &components);
    // Every port gets the predictive owner and the dial-customer state before the dispatch thread
    // starts.
    for (int32_t p = 0; p < kPorts; ++p) {
        CPort* port = w.ports->GetPort(p);
        port->SetOwner(PortOwner::DIALER_PREDICTIVE);
        port->SetState(PortState::DIAL_CUSTOMER);
    }
    // Published before Start and cleared before World destroys the distributor.
    components.distributor.store(w.distributor.get());
    dispatch.Start(1, 1000);
    std::vector<CTelephonyChannel> channels;
    // One channel per port number. Event i uses channel i % 4000, so event 4001 goes to channel 1
    // and each batch of 20000 touches every port five times.
    for (int32_t p = 0; p < kPorts; ++p) channels.emplace_back(p, 0);
    const int batch = 20000;
    uint64_t total = 0;
    for (auto _ : state) {
        const uint64_t target = w.dialer->events.load() + batch;
        for (int i = 0; i < batch; ++i) {
            // Transfer outcomes: routed straight to the class.
            CTelephonyEvent event(&channels[static_cast<size_t>(i % kPorts)],
                                  TEL_EVENT_TRANSFER_COMPLETE, CPR_VOICE);
            // The event is a stack object, so it relies on the queue taking its own copy, as the
            // heading says.
            dispatch.QueueMessage(DISPATCH_MSG_TELEPHONY_EVENT, &event,
                                  static_cast<int32_t>(sizeof event));
        }
        while (w.dialer->events.load(std::memory_order_relaxed) < target) std::this_thread::yield();
        total += batch;
    }
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
    components.distributor.store(nullptr);
}
BENCHMARK(BM_TelephonyEventsToTheDialClass)->Unit(benchmark::kMillisecond)->UseRealTime();

// One wake-up check of 4000 ports, nothing due.
void BM_WakeupCheck4000Ports(benchmark::State& state) {
    // Owner pattern by p % 4: 0 means a predictive port waiting on device attributes, 1 or 2 means
    // a preview-reserved available agent, and 3 is left free. For example, port 5 gives 1 and is
    // reserved. That is 1000 waiting, 2000 reserved and 1000 free.
    bench::StartProcessLogging();
    World w(DistributorEnvironment{});
    for (int32_t p = 0; p < kPorts; ++p) {
        if (p % 4 == 0)
            w.Own(p, PortOwner::DIALER_PREDICTIVE, PortState::PORT_DEVICE_ATTRIB, true);
        else if (p % 4 != 3)
            w.Own(p, PortOwner::RESERVE_PREVIEW, PortState::AGENT_AVAILABLE, true);
    }
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state) {
        auto t0 = SteadyClock::now();
        // Called directly on this thread, so each sample is one pass of the check over all 4000
        // ports.
        w.distributor->Wakeup_Callback();
        us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    }
    ReportPercentiles(state, us);
    // Keeps the end-call count observable so the check cannot be optimised away.
    benchmark::DoNotOptimize(w.reservation->ends);
}
BENCHMARK(BM_WakeupCheck4000Ports)->Unit(benchmark::kMicrosecond);

}  // namespace
