// Preview reservations through the real links: the media-routing manager
// with the peripheral simulator connected to it, the CTI client's call
// manager and request builder against the CTI server simulator playing 500
// agents, the real distributor, port manager and preview reservation. Each
// iteration asks for 500 agents at once (500 reservations in flight) and
// times each from the request to the agent held on its port (AGENT_AVAILABLE);
// the agents are then let go (not timed). Reports reservations per second
// and p50/p99 of request to agent reserved.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/BenchLogging.h"
#include "cticlient/CTIClientFactories.h"
#include "cticlient/CTIProxy.h"
#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/dialing/CDialerDistributor.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPortGroupStats.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/model/CSkillGroupServices.h"
#include "dialer/reservations/CDesktopMonitor.h"
#include "dialer/reservations/CPreviewReservation.h"
#include "dialer/reservations/tests/DispatchLoop.h"
#include "mediarouting/CMRManager.h"
#include "mediarouting/CMRTask.h"
#include "mediarouting/MRTrace.h"
#include "runtime/CThreadTimer.h"
#include "telephony/TelephonyAdapter.h"
#include "testing/peers/CtiServerSim.h"
#include "testing/peers/MediaRoutingSim.h"

namespace {

// Number of simulated agents and of ports, and the largest count asked for at once. Ports are
// numbered 1 to 500 and simulator agents 0 to 499.
constexpr int kInFlight = 500;
constexpr int32_t kGroup = 7;
// Peripheral ID that the CTI proxy, the call manager and the media-routing manager must all be
// configured with.
constexpr uint16_t kPeripheral = 5000;
using Clock = std::chrono::steady_clock;

// Reports every hangup as done without touching telephony.
struct NoHangup : CTelephonyAdapter {
    bool Hangup(const char*, int32_t) override { return true; }
};
// Ignores SIP hangups, and CancelChannel always reports failure.
struct NoSip : ISipDispatch {
    void Hangup(int32_t, int32_t) override {}
    bool CancelChannel(int32_t, int32_t, const char*) override { return false; }
};
// Returns one fixed dialer state on every query.
struct ActiveDialer : CDialerStateSource {
    int32_t GetDialerState() override { return 4; }
};

// Polls done every 200 µs and returns false once bound has passed. Because of the polling, a wait
// that ends a phase adds up to about 0.2 ms to the time measured for it.
template <class Pred>
bool WaitFor(Pred done, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto end = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A dialing-list record (the campaign manager's 248-byte layout, little-endian)
// whose calling window is open now.
std::unique_ptr<CCustomer> MakeRecord(int32_t id) {
    // Every byte not set below stays zero. The size must match the span extent that CCustomer
    // takes.
    std::array<uint8_t, 248> r{};
    auto put32 = [&](size_t off, int32_t v) {
        for (int i = 0; i < 4; ++i) r[off + i] = static_cast<uint8_t>(uint32_t(v) >> (8 * i));
    };
    auto put64 = [&](size_t off, int64_t v) {
        for (int i = 0; i < 8; ++i) r[off + i] = static_cast<uint8_t>(uint64_t(v) >> (8 * i));
    };
    // The window at offsets 184 and 192 runs 3600 s either side of creation, so a record stays
    // callable for two hours.
    const int64_t now = std::time(nullptr);
    put32(0, id);
    put32(4, 10);  // campaign
    put32(8, 20);  // query rule
    std::memcpy(r.data() + 16, "5551234", 7);
    put32(176, 19);  // time zone
    put64(184, now - 3600);
    put64(192, now + 3600);
    return std::make_unique<CCustomer>(std::span<const uint8_t, 248>(r), kGroup);
}

// The constructor builds the whole chain in order and returns early on the first failure, so ok is
// true only when every step worked. The destructor checks each unique_ptr before use, so it can
// tear down a half-built World.
class World : public MRListener, public CEventListener {
public:
    bool ok = false;

    World() {
        // A write to a socket already closed by a peer then fails with an error instead of ending
        // the process.
        signal(SIGPIPE, SIG_IGN);
        bench::StartProcessLogging();
        SetSkillGroupServices(&m_services);
        m_group = new CSkillGroup(kGroup);
        m_group->Mode = SG_MODE_PREVIEW;
        m_group->Type = SG_TYPE_OUTBOUND;
        std::snprintf(m_group->DialedNumber, sizeof m_group->DialedNumber, "svc7");
        // The pointer the manager returns is kept in place of the one created.
        m_group = CSkillGroupManager::Instance()->Add(m_group);

        CtiSimAgents agents;
        agents.count = kInFlight;
        agents.talkMs = agents.wrapUpMs = CtiSimAgents::kUntilTold;
        m_cti.SetAgents(agents);
        m_cti.KeepMessages(false);
        std::string error;
        if (!m_cti.Start(error)) return;

        m_feed = std::make_unique<CStatisticFeed>([](const uint8_t*, size_t) { return true; });
        if (!m_feed->Start(kThreadModeWait, 0)) return;
        // The port manager and the stats object point at each other. Both links are set before
        // Init.
        m_ports = std::make_unique<CPortManager>(m_feed.get(), &m_adapter, &m_timer, &m_stats);
        m_stats.SetPortManager(m_ports.get());
        std::vector<PortMapEntry> map;
        // Ports 1 to 500 get station names st1 to st500.
        for (int32_t p = 1; p <= kInFlight; ++p) map.push_back({p, "st" + std::to_string(p)});
        if (!m_ports->Init(map)) return;
        // The port throttle lets all 500 through at once.
        m_ports->SetPortThrottle(1000.0);
        // These process-wide pointers are cleared in the destructor before the objects they point
        // to are destroyed.
        g_pSipDispatch.store(&m_sip);
        g_pDialerStateSource.store(&m_active);

        CTIProxyCfg cfg;
        cfg.hostA = cfg.hostB = "127.0.0.1";
        cfg.portA = m_cti.Port(0);
        cfg.portB = m_cti.Port(1);
        cfg.reconnectIntervalMs = 200;
        // Both CTI sides point at the simulator's two loopback ports. A null return means no proxy
        // exists for kPeripheral.
        if (CCTIProxy::Instance(kPeripheral, cfg) == nullptr) return;
        m_calls.reset(CreateCallManager(3, m_ports.get(), kPeripheral, "resvbench"));
        if (!m_calls) return;
        m_requests.reset(CreateCTIAdapter(m_calls.get()));
        if (!m_requests) return;
        g_pCTIAdapter.store(m_requests.get());
        // Only the last agent's state is polled before the media-routing side is set up.
        if (!WaitFor([&] { return m_cti.AgentState(kInFlight - 1) == CtiSimAgents::kAvailable; }))
            return;

        MRSetTraceObserver(nullptr);
        // These shared values outlive a World, and the benchmark makes a new World for each of its
        // two registrations, so they are reset first.
        CMRTask::ResetSharedValues();
        m_mr = std::make_unique<CMRManager>(this);  // ticks every second, as in the dialer
        // Must come after m_mr, m_ports, m_calls, m_requests and m_feed exist, since Install
        // passes their pointers on. It must also come before the listener is added, because
        // OnEvent posts calls into m_distributor.
        Install();
        m_calls->Listeners().AddListener(this);
        MRLinkSettings link;
        link.listenAddress = "127.0.0.1";
        m_mr->SetLinkSettings(link);
        if (!m_mr->Configure(0, kPeripheral, 1, 60, 0) || !m_mr->Activate()) return;
        // A nonzero local port means the manager is listening, and the simulator needs that port
        // to connect.
        if (!WaitFor([&] { return m_mr->LocalPort() != 0; })) return;
        MRSimOptions o;
        o.port = m_mr->LocalPort();
        o.keepTasks = false;
        m_mrsim = std::make_unique<MediaRoutingSim>(o);
        MRSimAnswer answer;
        // Every task the simulator receives gets this same default answer, covering kInFlight
        // agents of group kGroup.
        answer.agent = 5001;
        answer.agentCount = kInFlight;
        answer.skillGroup = kGroup;
        m_mrsim->SetDefaultAnswer(answer);
        if (!m_mrsim->Connect() || !m_mrsim->OpenSession()) return;
        // m_mrUp is set on the media-routing thread by OnMediaRoutingEvent, which is why it is
        // atomic.
        ok = WaitFor([&] { return m_mrUp.load() && CMRTask::IsRoutingEnabled(); });
    }

    // Inputs stop first: the simulator closes, media routing shuts down and the loop stops. Only
    // then are the listener removed and the distributor reset, so no queued task can reach a reset
    // distributor. Globals are cleared before the ports and feed they point to.
    ~World() {
        if (m_mrsim) m_mrsim->Close();
        if (m_mr) m_mr->Shutdown();
        m_loop.Stop();
        if (m_calls) m_calls->Listeners().RemoveListener(this);
        m_distributor.reset();
        g_pCTIAdapter.store(nullptr);
        m_requests.reset();
        m_calls.reset();
        m_cti.Stop();
        // Each port's remaining call instance is deleted, and std::exchange nulls the port's
        // pointer so it holds no dangling instance.
        if (m_ports)
            for (int32_t p = 1; p <= kInFlight; ++p)
                if (CPort* port = m_ports->GetPort(p))
                    delete std::exchange(port->m_pCallInstance, nullptr);
        m_records.clear();
        g_pSipDispatch.store(nullptr);
        g_pDialerStateSource.store(nullptr);
        m_ports.reset();
        m_feed.reset();
        CSkillGroupManager::DestroyInstance();
        SetSkillGroupServices(nullptr);
    }

    // Asks for count agents at once; each port's time to its held agent, in µs.
    bool ReserveAll(int count, std::vector<double>& us) {
        // Reset before the request is sent. OnEvent's tasks on the loop thread count up from here.
        m_held = 0;
        // t0 is taken before the Call, so time spent waiting for the loop is part of each sample.
        // m_start is written on the loop thread, the thread that reads it in OnEvent.
        const auto t0 = Clock::now();
        m_loop.Call([&] {
            m_start = t0;
            ReserveRequest request;
            request.group = m_group;
            request.mode[0] = 'P';
            request.type[0] = 'O';
            request.count = count;
            m_distributor->OnMessage(2060, &request, -1, -1);
            return 0;
        });
        // If fewer than count agents are held within 30 s, the shortfall is printed and the round
        // fails.
        if (!WaitFor([&] { return m_held.load() == count; })) {
            std::fprintf(stderr, "reservation_links_bench: %d of %d agents held\n", m_held.load(),
                         count);
            return false;
        }
        // m_heldUs is touched only on the loop thread, so it is drained there. Samples are
        // appended, so us builds up across every round.
        m_loop.Call([&] {
            us.insert(us.end(), m_heldUs.begin(), m_heldUs.end());
            m_heldUs.clear();
            return 0;
        });
        return true;
    }

    // Every agent rejects its record: the ports and the agents are free again.
    bool ReleaseAll() {
        // All 500 agents get a Reject, even when only one was asked for.
        for (int i = 0; i < kInFlight; ++i) m_cti.SendDesktopAnswer(i, "Reject");
        // The free-port count is read inside a loop Call because m_ports is used on the loop
        // thread. Each of the two waits has its own 30 s bound.
        return WaitFor([&] {
                   return m_loop.Call([&] { return m_ports->CountFreePorts() == kInFlight; });
               }) &&
               WaitFor([&] {
                   for (int i = 0; i < kInFlight; ++i)
                       if (m_cti.AgentState(i) != CtiSimAgents::kAvailable) return false;
                   return true;
               });
    }

private:
    // Runs on the media-routing manager's thread. The record is copied into a shared_ptr so the
    // posted task has its own copy when it runs later on the loop.
    int OnMediaRoutingEvent(const MREventRecord& record) override {
        if (record.kind == MR_VQR_CONNECTED) m_mrUp = true;
        auto copy = std::make_shared<MREventRecord>(record);
        m_loop.Post(
            [this, copy] { m_distributor->OnMessage(DISPATCH_MSG_MR_EVENT, copy.get(), -1, -1); });
        return 1;
    }
    // The call event is copied for the same reason. Every event goes to the distributor, but only
    // a held event whose port is then AGENT_AVAILABLE counts as reserved, timed from m_start.
    bool OnEvent(void* data) override {
        auto copy = std::make_shared<CCall>(*static_cast<CCall*>(data));
        m_loop.Post([this, copy] {
            m_distributor->OnMessage(130, copy.get(), -1, -1);
            if (copy->m_nEventType != CallEvent::kHeld) return;
            CPort* port = m_ports->GetPort(copy->m_nPortNumber);
            if (port == nullptr || port->m_State != PortState::AGENT_AVAILABLE) return;
            m_heldUs.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - m_start).count());
            ++m_held;
        });
        return true;
    }
    // The customer manager: a record for each port that asks; records back are let go.
    void Posted(int32_t id, void* object) {
        if (id == RESV_MSG_GET_RECORD) {
            m_loop.Post([this, port = static_cast<CPort*>(object)] { GiveRecord(port); });
        } else if (id == DIST_MSG_RELEASE_CALL_INSTANCE && object != nullptr) {
            // Erasing the map entry destroys the record, and then the instance that referred to it
            // is deleted.
            auto* instance = static_cast<CCallInstance*>(object);
            m_records.erase(instance->m_pCustomer);
            delete instance;
        }
    }
    void GiveRecord(CPort* port) {
        // IDs rise from 1 over the World's whole life, so each record given out has its own ID.
        std::unique_ptr<CCustomer> made = MakeRecord(++m_nextRecord);
        CCustomer* record = made.get();
        // The map owns the record under its own address, which DIST_MSG_RELEASE_CALL_INSTANCE
        // later uses to find it.
        m_records.emplace(record, std::move(made));
        record->SetCallResults(CallResult::DIAL_RESERVED, port->m_PortID);
        auto* instance = new CCallInstance();
        instance->m_pSkillGroup = m_group;
        instance->m_pCustomer = record;
        instance->m_pPort = port;
        // The new instance replaces the port's previous one, which is deleted.
        delete std::exchange(port->m_pCallInstance, instance);
        m_distributor->OnMessage(2030, port, -1, -1);
    }
    void Install() {
        DistributorEnvironment env;
        env.queueMessage = [](int32_t, const void*, int32_t) {};
        env.queueObject = [this](int32_t id, void* object, int32_t) { Posted(id, object); };
        env.reportEvent = [](uint32_t, const char*) {};
        env.isCMConfigured = [] { return true; };
        env.isCMLinkUp = [] { return true; };
        env.debugPhone = [] { return std::string(); };
        env.lowEnergyCallReporting = [] { return 0; };
        env.sipState = [] { return 2; };
        m_distributor = std::make_unique<CDialerDistributor>(m_ports.get(), &m_stats,
                                                             m_requests.get(), env, DialClassSet{});
        DesktopMonitorServices m;
        m.cti = m_requests.get();
        m.callManager = m_calls.get();
        m.feed = m_feed.get();
        m.ports = m_ports.get();
        m.parent = m_distributor.get();
        m.post = [this](int32_t id, void* object) { Posted(id, object); };
        m.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
        DialClassSet set;
        set.desktopMonitor = std::make_unique<CDesktopMonitor>(m, DesktopMonitorConfig{});
        ReservationServices s;
        s.mr = m_mr.get();
        s.ports = m_ports.get();
        s.parent = m_distributor.get();
        s.callManager = m_calls.get();
        s.cti = m_requests.get();
        s.feed = m_feed.get();
        s.sip = &m_sip;
        // Timers run on the loop. When one fires, the distributor gets kThreadMsgTimer with the
        // timer ID and the port. The ID returned here is the one killTimer takes.
        s.setTimer = [this](int32_t port, uint32_t ms) {
            return m_loop.SetTimer(
                [this, port](uint32_t id) {
                    m_distributor->OnMessage(kThreadMsgTimer, nullptr, static_cast<int32_t>(id),
                                             port);
                },
                ms);
        };
        s.killTimer = [this](uint32_t id) { m_loop.KillTimer(id); };
        s.post = [this](int32_t id, void* object) { Posted(id, object); };
        s.report = [](uint32_t, const char*, const char*, const char*) {};
        set.previewReservation = std::make_unique<CPreviewReservation>(s);
        m_distributor->InstallClasses(std::move(set));
        DialerDistConfig config;
        config.dwTimeToWaitForCTIResp = 10;
        config.dwTimeToCTIBeginCall = 10;
        config.dwTimeToReserve = 10;
        config.pSwitchPrefix = "9";
        m_distributor->Configure(config);
        m_distributor->SetTimeToWaitForMRIResponse(10);
    }

    CSkillGroupServices m_services;
    CSkillGroup* m_group = nullptr;
    CtiServerSim m_cti;
    std::unique_ptr<MediaRoutingSim> m_mrsim;
    std::unique_ptr<CMRManager> m_mr;
    std::atomic<bool> m_mrUp{false};
    CThreadTimer m_timer{1};
    CPortGroupStats m_stats;
    NoHangup m_adapter;
    NoSip m_sip;
    ActiveDialer m_active;
    std::unique_ptr<CStatisticFeed> m_feed;
    std::unique_ptr<CPortManager> m_ports;
    std::unique_ptr<CCallManager> m_calls;
    std::unique_ptr<CCTIAdapter> m_requests;
    std::unique_ptr<CDialerDistributor> m_distributor;
    // Loop thread only.
    // Records given out and not back yet: one that comes back is let go, as
    // the customer manager lets it go once it has returned it.
    std::unordered_map<CCustomer*, std::unique_ptr<CCustomer>> m_records;
    int32_t m_nextRecord = 0;
    Clock::time_point m_start;
    std::vector<double> m_heldUs;
    std::atomic<int> m_held{0};
    resvlinks::Loop m_loop;  // last: stopped first
};

// Argument: the reservations asked for at once (in flight together).
void BM_PreviewReservationsInFlight(benchmark::State& state) {
    // One World is built per benchmark run and reused for every iteration of that run.
    const int inFlight = static_cast<int>(state.range(0));
    auto w = std::make_unique<World>();
    if (!w->ok) {
        state.SkipWithError("the links to the simulators could not be set up");
        return;
    }
    // One untimed round first: a dialer runs warm, and the first round pays
    // for first-touch memory and cold caches on every thread of the road.
    std::vector<double> us;
    // Warm-up samples are dropped just below, so only timed rounds are counted.
    if (!w->ReserveAll(inFlight, us) || !w->ReleaseAll()) {
        state.SkipWithError("the warm-up round failed");
        return;
    }
    us.clear();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!w->ReserveAll(inFlight, us)) {
            state.SkipWithError("not every agent was reserved");
            return;
        }
        // Only ReserveAll is timed, so ReleaseAll stays outside the manual iteration time.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (!w->ReleaseAll()) {
            state.SkipWithError("the agents were not let go");
            return;
        }
    }
    // Example: 60 rounds of 500 give 30000 samples. p50 is us[15000] and p99 is us[min(29999,
    // 29700)] = us[29700]. With Arg(1), 200 samples give p99 at us[198].
    std::sort(us.begin(), us.end());
    state.SetItemsProcessed(state.iterations() * inFlight);
    state.counters["p50_ms"] = us[us.size() / 2] / 1000.0;
    state.counters["p99_ms"] = us[std::min(us.size() - 1, us.size() * 99 / 100)] / 1000.0;
    state.counters["max_ms"] = us.back() / 1000.0;
}
// Two registrations, a single reservation and all 500 at once, each with a fixed iteration count.
BENCHMARK(BM_PreviewReservationsInFlight)
    ->Arg(1)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewReservationsInFlight)
    ->Arg(kInFlight)
    ->Iterations(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
