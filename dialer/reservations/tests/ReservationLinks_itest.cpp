// Preview reservations and the desktop monitor through the real links: the
// media-routing manager with the peripheral simulator connected to it, the
// CTI client's call manager and request builder against the CTI server
// simulator playing agents, on the real distributor and port manager. One
// thread plays the dispatch thread; the fixture plays the customer manager
// (a record for every port that asks, and a count of the records handed back).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "cti/CTIMessages.h"
#include "cticlient/CTIClientFactories.h"
#include "cticlient/CTIProxy.h"
#include "dialer/dialing/tests/DistributorTestSupport.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/reservations/CDesktopMonitor.h"
#include "dialer/reservations/CPredictiveReservation.h"
#include "dialer/reservations/CPreviewReservation.h"
#include "dialer/reservations/tests/DispatchLoop.h"
#include "dialer/stats/CDialerPerfMetrics.h"
#include "logging/OVLLibrary.h"
#include "mediarouting/CMRManager.h"
#include "mediarouting/CMRTask.h"
#include "mediarouting/MRTrace.h"
#include "testing/TestWait.h"
#include "testing/peers/CtiServerSim.h"
#include "testing/peers/MediaRoutingSim.h"

namespace {

using namespace disttest;
using pyx::test::WaitUntil;
using resvlinks::Loop;

// Peripheral id given to both the CTI proxy and the media-routing manager.
constexpr uint16_t kPeripheral = 5000;
constexpr int32_t kGroup = 7;
// Ports 1 to 4 are mapped; Reserve scans exactly these.
constexpr int kPorts = 4;
constexpr int kAgents = 4;
// Upper bound for every wait on the links, long enough for slow builds.
constexpr std::chrono::milliseconds kBound{20000};  // sanitizer builds under load

// The talking-agents figure as the dispatch thread last read it.
struct TalkingSource : IDialerPerfSources {
    // Written after each dispatch-loop task and read whenever the perf metrics are refreshed, so
    // it is kept atomic.
    std::atomic<int32_t> talking{0};
    int32_t QueueDepth() override { return 0; }
    int32_t AverageQueueTime() override { return 0; }
    int32_t TalkingAgents() override { return talking; }
    PerfPortFigures Ports() override { return {}; }
    SkillGroupTotals Totals() override { return {}; }
    int32_t RefreshRate() override { return 0; }
};

// The dispatch thread's dialer state: active, so the call manager passes events on.
struct ActiveDialer : CDialerStateSource {
    int32_t GetDialerState() override { return 4; }
};

class ReservationLinksTest : public DialerDataTest, public MRListener, public CEventListener {
protected:
    // Brings the links up in dependency order: CTI simulator and its agents, port manager, CTI
    // proxy and call manager, then the media-routing manager and its simulator. It returns only
    // once routing is enabled.
    void SetUp() override {
        DialerDataTest::SetUp();
        SetNow(kNow);
        // Every component's trace: the tests read the reservations' lines.
        const uint8_t classes[2] = {0xFF, 0xFF};
        OVLLibrary::Instance().SetUserData(classes, sizeof classes);
        OVLLibrary::Instance().SetTraceMask(0xFFFF);
        // A write to a socket the simulator has closed would otherwise raise SIGPIPE and kill the
        // test process.
        signal(SIGPIPE, SIG_IGN);
        group = MakeGroup(kGroup, SG_MODE_PREVIEW);
        // Without a service extension the group reserves no port.
        std::snprintf(group->DialedNumber, sizeof group->DialedNumber, "svc7");

        CtiSimAgents agents;
        agents.count = kAgents;
        // Agents stay talking and in wrap-up until the test calls HangUpCustomer or FinishWrapUp,
        // so each test controls when calls end.
        agents.talkMs = CtiSimAgents::kUntilTold;
        agents.wrapUpMs = CtiSimAgents::kUntilTold;
        cti.SetAgents(agents);
        std::string error;
        ASSERT_TRUE(cti.Start(error)) << error;

        // The feed's sink accepts and drops every statistic.
        feed = std::make_unique<CStatisticFeed>([](const uint8_t*, size_t) { return true; });
        ASSERT_TRUE(feed->Start(kThreadModeWait, 0));
        ports = std::make_unique<CPortManager>(feed.get(), &adapter, &timer, &stats);
        stats.SetPortManager(ports.get());
        std::vector<PortMapEntry> map;
        // Ports 1 to 4 get stations "st1" to "st4".
        for (int32_t p = 1; p <= kPorts; ++p) map.push_back({p, "st" + std::to_string(p)});
        ASSERT_TRUE(ports->Init(map));
        g_pSipDispatch.store(&sip);
        g_pDialerStateSource.store(&dialerState);

        CTIProxyCfg cfg;
        // Both sides of the CTI proxy point at the simulator's two listening ports on the loopback
        // address.
        cfg.hostA = cfg.hostB = "127.0.0.1";
        cfg.portA = cti.Port(0);
        cfg.portB = cti.Port(1);
        cfg.reconnectIntervalMs = 200;
        ASSERT_NE(CCTIProxy::Instance(kPeripheral, cfg), nullptr);
        calls.reset(CreateCallManager(3, ports.get(), kPeripheral, "resvlinks"));
        ASSERT_NE(calls, nullptr);
        requests.reset(CreateCTIAdapter(calls.get()));
        ASSERT_NE(requests, nullptr);
        g_pCTIAdapter.store(requests.get());
        // The agents log on when the session opens.
        ASSERT_TRUE(WaitUntil(
            [&] { return cti.AgentState(kAgents - 1) == CtiSimAgents::kAvailable; }, kBound));

        // Clears media-routing state shared by earlier tests, so routing-enabled starts from a
        // known value.
        MRSetTraceObserver(nullptr);
        CMRTask::ResetSharedValues();
        mr = std::make_unique<CMRManager>(this, 0);
        // The distributor must exist before the call manager's listener is added and before the
        // manager's events start arriving, because both post messages to it.
        Install();
        calls->Listeners().AddListener(this);
        MRLinkSettings link;
        link.listenAddress = "127.0.0.1";
        mr->SetLinkSettings(link);
        ASSERT_TRUE(mr->Configure(0, kPeripheral, 1, 60, 0));
        ASSERT_TRUE(mr->Activate());
        // The simulator can only connect once the manager's listening port is bound.
        ASSERT_TRUE(WaitUntil([&] { return mr->LocalPort() != 0; }, kBound));
        // The simulator answers every reservation with agent 5001.
        mrsim = ConnectMediaRouting(5001);
        ASSERT_NE(mrsim, nullptr);
        ASSERT_TRUE(
            WaitUntil([&] { return mrConnected.load() && CMRTask::IsRoutingEnabled(); }, kBound));
    }

    // A media-routing peer with a session open to the manager, answering
    // every reservation with the agent given; null if it could not connect.
    std::unique_ptr<MediaRoutingSim> ConnectMediaRouting(int32_t agent) {
        MRSimOptions o;
        o.port = mr->LocalPort();
        auto sim = std::make_unique<MediaRoutingSim>(o);
        MRSimAnswer answer;
        answer.agent = agent;
        answer.agentCount = kAgents;
        answer.skillGroup = kGroup;
        sim->SetDefaultAnswer(answer);
        // Either step failing yields null, which the callers assert on.
        if (!sim->Connect() || !sim->OpenSession()) return nullptr;
        return sim;
    }

    // Shuts down in reverse of SetUp: the simulator and manager stop first so no more events are
    // posted, and the loop stops before the distributor its tasks call into is reset. The adapter
    // is reset before the call manager it was made from.
    void TearDown() override {
        if (mrsim) mrsim->Close();
        if (mr) mr->Shutdown();
        loop.Stop();
        if (calls) calls->Listeners().RemoveListener(this);
        distributor.reset();
        g_pCTIAdapter.store(nullptr);
        requests.reset();
        calls.reset();
        cti.Stop();
        // Instances handed back and those still on ports can overlap; the set deletes each one
        // once.
        std::set<CCallInstance*> live(handedBack.begin(), handedBack.end());
        for (int32_t p = 1; p <= kPorts; ++p)
            if (CPort* port = ports ? ports->GetPort(p) : nullptr)
                if (port->m_pCallInstance != nullptr)
                    live.insert(std::exchange(port->m_pCallInstance, nullptr));
        for (CCallInstance* i : live) delete i;
        // The records are freed only after the instances that point at them.
        records.clear();
        g_pSipDispatch.store(nullptr);
        g_pDialerStateSource.store(nullptr);
        ports.reset();
        feed.reset();
        CDialerPerfMetrics::Release();
        DialerDataTest::TearDown();
    }

    // ---- the links' events to the dispatch thread
    int OnMediaRoutingEvent(const MREventRecord& record) override {
        if (record.kind == MR_VQR_CONNECTED) mrConnected = true;
        if (record.kind == MR_VQR_DISCONNECTED) ++mrDisconnects;
        auto copy = std::make_shared<MREventRecord>(record);
        loop.Post(
            [this, copy] { distributor->OnMessage(DISPATCH_MSG_MR_EVENT, copy.get(), -1, -1); });
        return 1;
    }
    bool OnEvent(void* data) override {
        // Same reason as the media-routing event: the CCall is copied before the post, because the
        // loop runs the task later.
        auto copy = std::make_shared<CCall>(*static_cast<CCall*>(data));
        loop.Post([this, copy] { distributor->OnMessage(130, copy.get(), -1, -1); });
        return true;
    }

    // ---- the customer manager and the dispatch thread's own messages
    void Posted(int32_t id, void* object) {
        if (id == RESV_MSG_GET_RECORD) {
            // Deferred to a new loop task instead of re-entering the distributor inside the
            // message that asked for the record.
            loop.Post([this, port = static_cast<CPort*>(object)] { GiveRecord(port); });
        } else if (id == DIST_MSG_RELEASE_CALL_INSTANCE && object != nullptr) {
            // Kept for deletion in TearDown; the return count and the result are taken now, while
            // the record holds the result it was returned with.
            auto* instance = static_cast<CCallInstance*>(object);
            std::lock_guard<std::mutex> g(m_lock);
            handedBack.push_back(instance);
            if (instance->m_pCustomer != nullptr) {
                ++returned[instance->m_pCustomer];
                results[instance->m_pCustomer] = instance->m_pCustomer->GetCallResult();
            }
        }
    }
    // Runs on the loop. Each call makes a fresh record with the next id, starting at 1, and puts
    // it on the port in a new call instance.
    void GiveRecord(CPort* port) {
        Dlr d;
        d.id = ++nextRecord;
        CCustomer* record = NewRecord(d, kGroup);
        {
            std::lock_guard<std::mutex> g(m_lock);
            records.emplace_back(record);
            given.push_back(record);
        }
        // Marked as reserved for this port before the distributor sees it.
        record->SetCallResults(CallResult::DIAL_RESERVED, port->m_PortID);
        auto* instance = new CCallInstance();
        instance->m_pSkillGroup = group;
        instance->m_pCustomer = record;
        instance->m_pPort = port;
        // A record still on the port (a skipped one) goes back with its result.
        if (CCallInstance* previous = std::exchange(port->m_pCallInstance, instance))
            Posted(DIST_MSG_RELEASE_CALL_INSTANCE, previous);
        distributor->OnMessage(2030, port, -1, -1);
    }

    // Builds the distributor and the three reservation classes and the desktop monitor over the
    // real links. All of the fixture's callbacks are routed back into it, so the customer manager
    // and timers are the fixture's.
    void Install() {
        DistributorEnvironment env;
        // Messages queued without an object are dropped.
        env.queueMessage = [](int32_t, const void*, int32_t) {};
        env.queueObject = [this](int32_t id, void* object, int32_t) { Posted(id, object); };
        env.reportEvent = [this](uint32_t id, const char*) { Report(id); };
        env.isCMConfigured = [] { return true; };
        env.isCMLinkUp = [] { return true; };
        env.debugPhone = [] { return std::string(); };
        env.lowEnergyCallReporting = [] { return 0; };
        env.sipState = [] { return 2; };
        auto post = [this](int32_t id, void* object) { Posted(id, object); };

        DialClassSet set;
        DesktopMonitorServices m;
        m.cti = requests.get();
        m.callManager = calls.get();
        m.feed = feed.get();
        m.ports = ports.get();
        m.post = post;
        m.now = [] { return static_cast<int64_t>(time(nullptr)); };
        // The monitor and the reservations need the distributor, made below.
        distributor = std::make_unique<CDialerDistributor>(ports.get(), &stats, requests.get(), env,
                                                           DialClassSet{});
        // Set only now, since the distributor had to be built first.
        m.parent = distributor.get();
        set.desktopMonitor = std::make_unique<CDesktopMonitor>(m, DesktopMonitorConfig{});
        auto* desktop = static_cast<CDesktopMonitor*>(set.desktopMonitor.get());
        ReservationServices s;
        s.mr = mr.get();
        s.ports = ports.get();
        s.parent = distributor.get();
        s.callManager = calls.get();
        s.cti = requests.get();
        s.feed = feed.get();
        s.sip = &sip;
        // Loop timers stand in for the dispatch thread's timers: when one fires, the distributor
        // gets kThreadMsgTimer with the timer id and the port number as its two arguments.
        s.setTimer = [this](int32_t port, uint32_t ms) {
            return loop.SetTimer(
                [this, port](uint32_t id) {
                    distributor->OnMessage(kThreadMsgTimer, nullptr, static_cast<int32_t>(id),
                                           port);
                },
                ms);
        };
        s.killTimer = [this](uint32_t id) { loop.KillTimer(id); };
        s.post = post;
        s.report = [this](uint32_t id, const char*, const char*, const char*) { Report(id); };
        set.previewReservation = std::make_unique<CPreviewReservation>(s);
        set.predictiveReservation = std::make_unique<CPredictiveReservation>(s);
        set.previewDirectReservation = std::make_unique<CPreviewReservationDirect>(s, desktop);
        distributor->InstallClasses(std::move(set));
        DialerDistConfig config;
        config.dwTimeToWaitForCTIResp = 3;
        config.dwTimeToCTIBeginCall = 3;
        config.dwTimeToReserve = 2;
        config.pSwitchPrefix = "9";
        distributor->Configure(config);
        distributor->SetTimeToWaitForMRIResponse(1);
        // After each loop task the talking figure is refreshed from the monitored call count and
        // pushed to the metrics, which the desktop-monitor test reads with the perf reader.
        loop.SetAfterEach([this] {
            perf.talking = distributor->GetMonitoredCallCount();
            if (CDialerPerfMetrics* metrics = CDialerPerfMetrics::GetInstance())
                metrics->UpdatePerfMon();
        });
    }

    // Called from the loop and read from the test thread, hence the lock.
    void Report(uint32_t id) {
        std::lock_guard<std::mutex> g(m_lock);
        reports.push_back(id);
    }

    // Asks for one agent in the group's mode; the port taken.
    int32_t Reserve(int mode) {
        return loop.Call([&] {
            group->Mode = mode;
            ReserveRequest request;
            request.group = group;
            request.mode[0] = 'P';
            request.type[0] = 'O';
            request.count = 1;
            distributor->OnMessage(2060, &request, -1, -1);
            for (int32_t p = 1; p <= kPorts; ++p)
                if (ports->GetPort(p)->m_Owner != PortOwner::NONE) return p;
            return -1;
        });
    }
    int32_t State(int32_t port) {
        return loop.Call([&] { return ports->GetPort(port)->m_State; });
    }
    // What the customer's dialer does once its customer reaches the agent:
    // the agent's port goes back and its reservation call is cleared.
    void CustomerDialerReleasesAgent(int32_t port) {
        // Selects the port's dial class; if none is selected, or it is not a reservation class,
        // nothing is released.
        loop.Call([&] {
            CPort* p = ports->GetPort(port);
            if (!distributor->SelectDialClass(p)) return;
            if (auto* r = dynamic_cast<CReservationClass*>(distributor->CurrentDialClass()))
                r->ReleaseAgent(p, false);
        });
    }
    bool Free(int32_t port) {
        return loop.Call([&] { return ports->GetPort(port)->m_Owner == PortOwner::NONE; });
    }
    // Null when fewer than i + 1 records have been given, so a test can tell whether a later
    // record was asked for.
    CCustomer* Given(size_t i) {
        std::lock_guard<std::mutex> g(m_lock);
        return i < given.size() ? given[i] : nullptr;
    }
    // operator[] yields 0 for a record never returned.
    int Returned(CCustomer* record) {
        std::lock_guard<std::mutex> g(m_lock);
        return returned[record];
    }
    // Likewise 0 for a record never returned.
    int32_t ResultOf(CCustomer* record) {
        std::lock_guard<std::mutex> g(m_lock);
        return results[record];
    }
    bool Reported(uint32_t id) {
        std::lock_guard<std::mutex> g(m_lock);
        return std::find(reports.begin(), reports.end(), id) != reports.end();
    }
    // The port is free and its first record came back once with the result.
    void ExpectEnded(int32_t port, size_t record, int32_t result) {
        EXPECT_TRUE(WaitUntil([&] { return Free(port); }, kBound)) << "port " << port << Dump();
        CCustomer* r = Given(record);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(WaitUntil([&] { return Returned(r) >= 1; }, kBound));
        // Late events and timers must not hand it back again.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(Returned(r), 1);
        EXPECT_EQ(ResultOf(r), result);
    }
    // The log records, read under the lock their writers take (the links'
    // threads write while the test reads).
    std::vector<std::string> Lines() {
        // The same recursive lock the log writers take, so the lines are not read while a link
        // thread writes.
        std::lock_guard<std::recursive_mutex> g(OVLLibrary::Instance().Lock());
        return DialerDataTest::Lines();
    }
    bool Logged(const std::string& prefix) {
        std::lock_guard<std::recursive_mutex> g(OVLLibrary::Instance().Lock());
        return DialerDataTest::Logged(prefix);
    }
    // Failure text: every log line, then the message types each CTI side received.
    std::string Dump() {
        std::string out;
        for (const std::string& l : Lines()) out += l + "\n";
        for (int side = 0; side < 2; ++side) {
            out += "CTI side " + std::to_string(side) + " received:";
            for (uint32_t t : cti.ReceivedTypes(side)) out += " " + std::to_string(t);
            out += "\n";
        }
        return out;
    }
    bool AgentHeld(int32_t port) {
        return WaitUntil([&] { return State(port) == PortState::AGENT_AVAILABLE; }, kBound);
    }
    // The agent the port's reservation holds: the first that is reserved.
    int ReservedAgent() {
        for (int i = 0; i < kAgents; ++i)
            if (cti.AgentState(i) == CtiSimAgents::kReserved) return i;
        return -1;
    }

    CtiServerSim cti;
    std::unique_ptr<MediaRoutingSim> mrsim;
    std::unique_ptr<CMRManager> mr;
    std::atomic<bool> mrConnected{false};
    std::atomic<int> mrDisconnects{0};
    CThreadTimer timer{1};
    CPortGroupStats stats;
    NullAdapter adapter;
    FakeSip sip;
    std::unique_ptr<CStatisticFeed> feed;
    std::unique_ptr<CPortManager> ports;
    std::unique_ptr<CCallManager> calls;
    std::unique_ptr<CCTIAdapter> requests;
    std::unique_ptr<CDialerDistributor> distributor;
    CSkillGroup* group = nullptr;
    TalkingSource perf;
    ActiveDialer dialerState;

    // Guards records, given, returned, results, handedBack, reports and nextRecord, which the loop
    // writes and the test thread reads.
    std::mutex m_lock;
    // Owns every record made, so records outlive their instances until TearDown.
    std::vector<std::unique_ptr<CCustomer>> records;
    std::vector<CCustomer*> given;
    std::map<CCustomer*, int> returned;
    std::map<CCustomer*, int32_t> results;
    std::vector<CCallInstance*> handedBack;
    std::vector<uint32_t> reports;
    int32_t nextRecord = 0;
    Loop loop;  // last: stopped first
};

// ---- preview answers of the agent's desktop

TEST_F(ReservationLinksTest, PreviewRejectedAndRejectCloseFreeTheAgentWithTheirResults) {
    const struct {
        const char* answer;
        int32_t result;
    } cases[] = {{"Reject", CallResult::AGENT_REJECTED},
                 {"Reject-Close", CallResult::AGENT_REJECTED_CLOSE}};
    // Each case's reservation asks for a fresh record, so the index moves on by one each time.
    size_t record = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const int32_t port = Reserve(SG_MODE_PREVIEW);
        ASSERT_GT(port, 0);
        ASSERT_TRUE(AgentHeld(port)) << Dump();
        const int agent = ReservedAgent();
        ASSERT_GE(agent, 0);
        ASSERT_TRUE(cti.SendDesktopAnswer(agent, c.answer));
        // The port must be free before the next case, because Reserve returns the lowest owned
        // port.
        ExpectEnded(port, record++, c.result);
        // The reservation call is cleared and the agent is available again.
        EXPECT_TRUE(
            WaitUntil([&] { return cti.AgentState(agent) == CtiSimAgents::kAvailable; }, kBound));
    }
}

TEST_F(ReservationLinksTest, PreviewSkippedKeepsTheAgentForTheNextRecord) {
    const int32_t port = Reserve(SG_MODE_PREVIEW);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(AgentHeld(port)) << Dump();
    const int agent = ReservedAgent();
    ASSERT_TRUE(cti.SendDesktopAnswer(agent, "Skip"));
    // The skipped record comes back, the same port gets the next one.
    CCustomer* first = Given(0);
    // Waits for both the skipped record's return and the request for the next record, since they
    // arrive on different paths.
    ASSERT_TRUE(WaitUntil([&] { return Returned(first) == 1 && Given(1) != nullptr; }, kBound))
        << Dump();
    EXPECT_EQ(ResultOf(first), CallResult::AGENT_REJECTED);
    EXPECT_EQ(State(port), PortState::AGENT_AVAILABLE);
    // The skip left the simulator's agent reserved; nothing released it.
    EXPECT_EQ(cti.AgentState(agent), CtiSimAgents::kReserved);
    ASSERT_TRUE(cti.SendDesktopAnswer(agent, "Reject"));
    // The second record (index 1) ends with the reject, while the first must still have been
    // returned only once.
    ExpectEnded(port, 1, CallResult::AGENT_REJECTED);
    EXPECT_EQ(Returned(first), 1);
}

TEST_F(ReservationLinksTest, PreviewAcceptedWithoutAPreviewDialerReleasesTheAgent) {
    const int32_t port = Reserve(SG_MODE_PREVIEW);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(AgentHeld(port)) << Dump();
    ASSERT_TRUE(cti.SendDesktopAnswer(ReservedAgent(), "Accept"));
    EXPECT_TRUE(WaitUntil([&] { return Free(port); }, kBound));
    CCustomer* r = Given(0);
    EXPECT_TRUE(WaitUntil([&] { return Returned(r) == 1; }, kBound));
    // The clear may still be on its way to the server when the port is free.
    EXPECT_TRUE(WaitUntil(
        [&] { return cti.Count(cti.ActiveSide(), ClearConnectionReqMSG::kType) >= 1; }, kBound));
    EXPECT_EQ(cti.Count(cti.ActiveSide(), ClearConnectionReqMSG::kType), 1);
}

TEST_F(ReservationLinksTest, CustomerHandedToTheAgentEndsTheReservationCallThenTalksAndWrapsUp) {
    const int32_t port = Reserve(SG_MODE_PREVIEW);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(AgentHeld(port)) << Dump();
    const int agent = ReservedAgent();
    ASSERT_GE(agent, 0);
    // Nothing to hang up before a customer is delivered, so the call returns false.
    EXPECT_FALSE(cti.HangUpCustomer(agent)) << "no customer yet";
    // The customer reaches the agent while the reservation call is still
    // held; the dialer then ends the reservation, which clears its call.
    ASSERT_TRUE(cti.DeliverCustomer(agent, "5551234"));
    EXPECT_TRUE(WaitUntil([&] { return cti.AgentState(agent) == CtiSimAgents::kTalking; }, kBound));
    EXPECT_FALSE(Free(port)) << "the reservation call is the dialer's to end";
    // Counted before the release, so exactly one more clear can be put down to ending the
    // reservation.
    const int cleared = cti.Count(cti.ActiveSide(), ClearConnectionReqMSG::kType) +
                        cti.Count(cti.ActiveSide(), ClearCallReqMSG::kType);
    CustomerDialerReleasesAgent(port);
    ExpectEnded(port, 0, CallResult::IDLE);
    EXPECT_EQ(cti.Count(cti.ActiveSide(), ClearConnectionReqMSG::kType) +
                  cti.Count(cti.ActiveSide(), ClearCallReqMSG::kType),
              cleared + 1);
    // Ending the reservation must not drop the customer's call.
    EXPECT_EQ(cti.AgentState(agent), CtiSimAgents::kTalking) << "the customer stays with the agent";
    ASSERT_TRUE(cti.HangUpCustomer(agent));
    // Hanging up moves the agent to wrap-up; a second hang-up or wrap-up finish has nothing to act
    // on and returns false.
    EXPECT_EQ(cti.AgentState(agent), CtiSimAgents::kWorkReady);
    EXPECT_FALSE(cti.HangUpCustomer(agent));
    ASSERT_TRUE(cti.FinishWrapUp(agent));
    EXPECT_EQ(cti.AgentState(agent), CtiSimAgents::kAvailable);
    EXPECT_FALSE(cti.FinishWrapUp(agent));
}

TEST_F(ReservationLinksTest, PredictiveAgentsAreHeldWithoutRecordsAndFreedWhenTheirCallEnds) {
    // The pacing engine asks for two agents of a predictive group.
    const std::vector<int32_t> taken = loop.Call([&] {
        group->Mode = SG_MODE_PREDICTIVE;
        ReserveRequest request;
        request.group = group;
        request.mode[0] = 'R';
        request.type[0] = 'O';
        request.count = 2;
        distributor->OnMessage(2050, &request, -1, -1);
        std::vector<int32_t> owned;
        for (int32_t p = 1; p <= kPorts; ++p)
            if (ports->GetPort(p)->m_Owner == PortOwner::RESERVE_PREDICTIVE) owned.push_back(p);
        return owned;
    });
    ASSERT_EQ(taken.size(), 2u);
    for (int32_t port : taken) ASSERT_TRUE(AgentHeld(port)) << Dump();
    // No record was ever given, so Given(0) is null.
    EXPECT_EQ(Given(0), nullptr) << "an agent port asks for no record";
    // The agents' calls end at the switch: the ports are free again.
    std::vector<int> agents;
    // Exactly the two agents held for the two ports must be reserved in the simulator.
    for (int i = 0; i < kAgents; ++i)
        if (cti.AgentState(i) == CtiSimAgents::kReserved) agents.push_back(i);
    ASSERT_EQ(agents.size(), 2u);
    for (int agent : agents) ASSERT_TRUE(cti.DeliverCustomer(agent, "5551234"));
    for (int32_t port : taken) CustomerDialerReleasesAgent(port);
    for (int agent : agents) {
        ASSERT_TRUE(cti.HangUpCustomer(agent));
        ASSERT_TRUE(cti.FinishWrapUp(agent));
    }
    for (int32_t port : taken) EXPECT_TRUE(WaitUntil([&] { return Free(port); }, kBound)) << Dump();
}

// ---- endings before the agent is held

TEST_F(ReservationLinksTest, AgentWhoNeverAnswersTimesOut) {
    CtiSimAgents slow;
    slow.count = kAgents;
    // 60000 ms is beyond kBound, so the agent cannot answer before the reservation's own timer
    // ends it.
    slow.answerMs = 60000;
    cti.SetAgents(slow);
    const int32_t port = Reserve(SG_MODE_PREVIEW);
    ASSERT_GT(port, 0);
    // The port is seen waiting for the answer before the timer frees it.
    ASSERT_TRUE(WaitUntil([&] { return State(port) == PortState::ANSWER_CALL; }, kBound));
    ExpectEnded(port, 0, CallResult::IDLE);
    EXPECT_TRUE(Logged("(RESVBASE)\tTimer received before agent reserved for port: ["));
}

TEST_F(ReservationLinksTest, PeripheralFailureEndsTheReservation) {
    MRSimAnswer fail;
    fail.fail = true;
    fail.reason = 205;
    // Only the next reservation is answered with a failure; later ones get the default answer.
    mrsim->QueueAnswer(fail);
    const int32_t port = Reserve(SG_MODE_PREVIEW);
    ASSERT_GT(port, 0);
    ExpectEnded(port, 0, CallResult::IDLE);
    // One media-routing task was created and no agent call was ever made.
    EXPECT_EQ(mrsim->NewTasks().size(), 1u);
    EXPECT_EQ(cti.Count(cti.ActiveSide(), MakeCallReqMSG::kType), 0);
}

TEST_F(ReservationLinksTest, AgentCallRefusedByTheCtiServerEndsTheReservation) {
    // Every agent call the CTI server receives is refused.
    cti.RefuseAgentCalls(true);
    const int32_t port = Reserve(SG_MODE_PREVIEW);
    ASSERT_GT(port, 0);
    ExpectEnded(port, 0, CallResult::IDLE);
    // The refusal names no call of the port: the begin-call timer ends it.
    EXPECT_TRUE(Logged("(RESVBASE)\tTimer received before begin call for port: ["));
    // The agent call was sent once and refused; it is not retried.
    EXPECT_EQ(cti.Count(cti.ActiveSide(), MakeCallReqMSG::kType), 1);
}

TEST_F(ReservationLinksTest, SilentPeripheralTimesOutAndIsReported) {
    // The simulator stops answering, so only the wait for media routing ends the reservation.
    mrsim->SetFault(MRSimFault::Silence);
    const int32_t port = Reserve(SG_MODE_PREVIEW);
    ASSERT_GT(port, 0);
    ExpectEnded(port, 0, CallResult::IDLE);
    EXPECT_TRUE(Reported(DIALER_EVENT_MR_TIMEOUT));
}

// ---- the peripheral's reconnect

// The dispatch thread is busy while the peripheral reconnects: the new
// session has routing enabled before the old session's end is handled.
TEST_F(ReservationLinksTest, OldSessionsEndHandledLateLeavesTheNewSessionRouting) {
    std::promise<void> go;
    std::shared_future<void> held = go.get_future().share();
    // Keeps the loop busy until go is set, so the disconnect and the new connection are only
    // queued behind it.
    loop.Post([held] { held.wait(); });
    mrsim->Close();
    // Counted on the link's thread, while the loop is still blocked.
    ASSERT_TRUE(WaitUntil([&] { return mrDisconnects.load() == 1; }, kBound));

    auto again = ConnectMediaRouting(5002);
    ASSERT_NE(again, nullptr);
    // The manager answers a heartbeat after the routing-enabled event before it.
    ASSERT_TRUE(again->SendHeartbeatReq(90));
    ASSERT_TRUE(again->WaitFor(Msg_HeartbeatResp::kType, 1, nullptr, kBound));
    ASSERT_TRUE(CMRTask::IsRoutingEnabled());

    // Lets the loop go; the empty Call below returns only after the loop has reached it, so the
    // old session's disconnect has been handled when the checks run.
    go.set_value();
    loop.Call([] {});
    // Handling the old disconnect late must not switch off routing for the new session.
    EXPECT_TRUE(CMRTask::IsRoutingEnabled());
    EXPECT_TRUE(Reported(DIALER_EVENT_MR_DISCONNECTED));
    EXPECT_TRUE(Logged("Disabling RoutingEnabled due to MRVQR disconnect"));
    EXPECT_TRUE(loop.Call([&] { return distributor->IsMRConnected(); }));
    // Replaces the closed simulator, which is destroyed here, with the one now in session.
    mrsim = std::move(again);
    // And agents are reserved on the new session.
    const int32_t port = Reserve(SG_MODE_PREVIEW);
    ASSERT_GT(port, 0);
    EXPECT_TRUE(AgentHeld(port)) << Dump();
    EXPECT_EQ(mrsim->NewTasks().size(), 1u);
}

// ---- the desktop monitor

int RunPerfRead(const std::string& args, std::string* out) {
    const std::string cmd = std::string(PYX_PERFREAD_PROGRAM) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    out->clear();
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(ReservationLinksTest, DesktopMonitorFollowsTheAgentsCallAndCountsTalkingAgents) {
    // The process id makes the counter instance unique to this run.
    const std::string instance = "resvlinks" + std::to_string(getpid());
    // Made and fed on the dispatch thread, as the dialer does.
    CDialerPerfMetrics* metrics = loop.Call([&] {
        CDialerPerfMetrics* m = CDialerPerfMetrics::Instance(instance.c_str());
        if (m != nullptr) m->SetSources(&perf);
        return m;
    });
    ASSERT_NE(metrics, nullptr);
    auto counter = [&] {
        std::string out;
        // Returns "none" on a non-zero exit, so a failed read never matches an expected value.
        return RunPerfRead("'" + instance + "' 6", &out) == 0 ? out : std::string("none");
    };
    // No one is talking yet, so the counter must read zero before the reservation starts.
    EXPECT_TRUE(WaitUntil([&] { return counter() == "6 0\n"; }, kBound)) << counter();

    const int32_t port = Reserve(SG_MODE_PREVIEW_DIRECT);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(AgentHeld(port)) << Dump();
    const int agent = ReservedAgent();
    ASSERT_GE(agent, 0);
    // The agent takes the record: the customer is called from the agent's phone.
    ASSERT_TRUE(cti.SendDesktopAnswer(agent, "Accept"));
    // The accept makes the customer call from the agent's phone, so the simulator's agent goes to
    // talking.
    ASSERT_TRUE(WaitUntil([&] { return cti.AgentState(agent) == CtiSimAgents::kTalking; }, kBound))
        << Dump();
    // The after-each hook brings the monitored call count up to one.
    EXPECT_TRUE(WaitUntil([&] { return counter() == "6 1\n"; }, kBound)) << counter() << Dump();
    // The port is freed while the call goes on, because the monitor now follows the call.
    EXPECT_TRUE(WaitUntil([&] { return Free(port); }, kBound));
    // Wrap-up still counts; the end of the call closes the record.
    ASSERT_TRUE(cti.HangUpCustomer(agent));
    EXPECT_EQ(cti.AgentState(agent), CtiSimAgents::kWorkReady);
    EXPECT_TRUE(WaitUntil(
        [&] { return Logged("(DM)\tOnCallClearedEvent(): Customer call cleared"); }, kBound));
    // Wrap-up still counts as talking, even after the customer call is cleared.
    EXPECT_EQ(counter(), "6 1\n");
    ASSERT_TRUE(cti.FinishWrapUp(agent));
    CCustomer* r = Given(0);
    EXPECT_TRUE(WaitUntil([&] { return Returned(r) == 1; }, kBound)) << Dump();
    // The record comes back only after wrap-up ends, with a voice result.
    EXPECT_EQ(ResultOf(r), CallResult::VOICE);
    EXPECT_TRUE(WaitUntil([&] { return counter() == "6 0\n"; }, kBound)) << counter();
    EXPECT_EQ(cti.AgentState(agent), CtiSimAgents::kAvailable);
    EXPECT_TRUE(Logged("(DM)\tOnCallEstablishedEvent(): Customer call established with agent"));
    EXPECT_TRUE(Logged("(DM)\tOnEndCallEvent(): Customer call ended, connection ID: ["));
}

}  // namespace
