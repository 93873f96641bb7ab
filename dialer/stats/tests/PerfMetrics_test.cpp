// The dialer's performance counters through the real counter block: what
// each refresh writes, the refresh rate on the monotonic tick (gaps across
// minute, hour and day boundaries and the tick wrap), init, reset, the
// operator dump, the dial throttle's rate, and the figures of the real port
// manager and skill groups.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "dialer/base/DialerGlobals.h"
#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortGroupStats.h"
#include "dialer/model/CPortManager.h"
#include "dialer/node/DialerSipServices.h"
#include "dialer/stats/CDialerPerfMetrics.h"
#include "dialer/stats/DialerPerfSources.h"
#include "dialer/tests/DialerDataTestSupport.h"
#include "platform/Event.h"
#include "platform/PerfCounters.h"
#include "runtime/CThread.h"
#include "runtime/CThreadTimer.h"
#include "telephony/TelephonyAdapter.h"

namespace {

using namespace dialertest;
using namespace PerfCounter;

// A counter block name already held is refused (see the failed-init test), so the process id keeps
// concurrent test runs on one machine from colliding.
std::string UniqueName(const char* what) {
    return std::string("perftest-") + what + "-" + std::to_string(getpid());
}

// Hands back whatever the test last stored; rate starts at 1, so a refresh is due one second after
// the previous one.
struct FakeSources : IDialerPerfSources {
    int32_t depth = 0, average = 0, talking = 0, rate = 1;
    PerfPortFigures ports;
    SkillGroupTotals totals;
    int32_t QueueDepth() override { return depth; }
    int32_t AverageQueueTime() override { return average; }
    int32_t TalkingAgents() override { return talking; }
    PerfPortFigures Ports() override { return ports; }
    SkillGroupTotals Totals() override { return totals; }
    int32_t RefreshRate() override { return rate; }
};

class PerfMetricsTest : public DialerDataTest {
protected:
    // Release deletes the per-process object, so the next test's Instance call creates and
    // initialises a fresh one under its own name.
    void TearDown() override {
        CDialerPerfMetrics::Release();
        DialerDataTest::TearDown();
    }
    CDialerPerfMetrics* Make(const std::string& name) {
        // Instance creates and initialises on its first call in a test; the fake sources are
        // attached after that and before any refresh.
        CDialerPerfMetrics* m = CDialerPerfMetrics::Instance(name.c_str());
        m->SetSources(&sources);
        return m;
    }
    // A refresh that is due whatever the rate.
    void Refresh(CDialerPerfMetrics* m) {
        // An hour is far past every rate these tests set (at most 5 s), so this refresh is never
        // skipped as early.
        clock.AdvanceMs(3600u * 1000u);
        m->UpdatePerfMon();
    }
    FakeSources sources;
};

TEST_F(PerfMetricsTest, RefreshWritesEachFigureToItsCounter) {
    CDialerPerfMetrics* m = Make(UniqueName("refresh"));
    ASSERT_TRUE(m->IsInitialised());
    EXPECT_TRUE(Logged("(METRICS)\tInstance(): Creating new instance."));
    EXPECT_TRUE(Logged("(METRICS)\tinit(): The Dialer performance monitor object instance: [" +
                       UniqueName("refresh") + "] was created."));
    // Set before the refresh to show UpdatePerfMon leaves this counter as the throttle wrote it.
    m->SetAttemptedCallsPerSecond(9);
    sources.depth = 11;
    sources.average = 12;
    sources.talking = 13;
    // 24 configured minus 6 idle leaves 18 busy, so utilisation is 18 x 100 / 24 = 75.
    sources.ports = {.busyCustomer = 14,
                     .busyReservation = 15,
                     .idle = 6,
                     .dialing = 17,
                     .reservedAgent = 18,
                     .configured = 24};
    // Positional: attempts, abandoned, reservation, answering machine, answered, not answered and
    // error calls, then the three PCB record counts, as the table below maps them.
    sources.totals = {21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
    Refresh(m);
    const struct {
        int32_t id;
        int32_t value;
    } expected[] = {
        {QUEUE_DEPTH, 11},
        {AVERAGE_QUEUE_TIME, 12},
        {TALKING_AGENTS, 13},
        {BUSY_PORTS_CUSTOMER, 14},
        {BUSY_PORTS_RESERVATION, 15},
        {IDLE_PORTS, 6},
        {CALL_ATTEMPTS, 21},
        {ABANDONED_CALLS, 22},
        {RESERVATION_CALLS, 23},
        {ANSWERING_MACHINE_CALLS, 24},
        {ANSWERED_CALLS, 25},
        {NOT_ANSWERED_CALLS, 26},
        {ERROR_CALLS, 27},
        {ATTEMPTED_CALLS_PER_SECOND, 9},
        {RESERVED_AGENT_PORTS, 18},
        {PORT_UTILIZATION, 75},
        {DIALING_PORTS, 17},
        {PCB_RECORDS, 28},
        {PCB_IDLE_RECORDS, 29},
        {PCB_IDLE_NOT_READY_RECORDS, 30},
    };
    // The rows carry no name, so the id is streamed to tell a failing row apart.
    for (const auto& e : expected) EXPECT_EQ(m->GetCounterValue(e.id), e.value) << e.id;
}

// Utilisation is (configured - idle) x 100 / configured, truncated: 3 configured with 1 free gives
// 200 / 3 = 66. Zero configured reads 0 instead of dividing, and more free than configured reads 0
// instead of a negative percent.
TEST_F(PerfMetricsTest, UtilizationIsTheTruncatedBusyPercentOfConfiguredPorts) {
    CDialerPerfMetrics* m = Make(UniqueName("util"));
    const struct {
        int32_t configured, idle, percent;
    } cases[] = {
        {24, 6, 75}, {24, 24, 0}, {0, 0, 0},
        {3, 1, 66},  {3, 0, 100}, {10, 12, 0},  // more free than configured: nothing busy
    };
    // One object serves every row; Refresh's hour step makes each row due regardless of the one
    // before.
    for (const auto& c : cases) {
        sources.ports.configured = c.configured;
        sources.ports.idle = c.idle;
        Refresh(m);
        EXPECT_EQ(m->GetCounterValue(PORT_UTILIZATION), c.percent)
            << c.configured << " configured, " << c.idle << " free";
    }
}

// Gaps between two refreshes measured on the monotonic tick. The wall
// times say what a second-and-minute reading of the local clock would have
// made of them.
TEST_F(PerfMetricsTest, RefreshRateCountsTrueElapsedTime) {
    CDialerPerfMetrics* m = Make(UniqueName("rate"));
    const struct {
        const char* what;
        uint32_t lastTick;
        uint32_t elapsedMs;
        int32_t rate;
        bool runs;
    } cases[] = {
        {"10:00:58 -> 10:01:02", 36058000u, 4000, 5, false},
        {"10:00:58 -> 10:01:03", 36058000u, 5000, 5, true},
        {"10:00:58 -> 10:02:01 (63 s, not 3)", 36058000u, 63000, 5, true},
        {"10:00:30 -> 11:00:20 (an hour, not -10 s)", 36030000u, 3590000, 1, true},
        {"10:59:58 -> 11:00:01 (3 s across the hour)", 39598000u, 3000, 5, false},
        {"23:59:58 -> 00:00:03 (across midnight)", 86398000u, 5000, 5, true},
        {"across the tick wrap", 0xFFFFF000u, 5000, 5, true},
        {"across the tick wrap, early", 0xFFFFF000u, 4999, 5, false},
        {"rate 0 refreshes on every tick", 1000u, 0, 0, true},
    };
    // Each case first forces a refresh at lastTick with rate 0, planting the last-refresh tick and
    // depth 1, then moves the tick by elapsedMs under the case's rate. Depth 2 means the second
    // refresh ran: at rate 5, 4000 ms stays at 1 and 5000 ms reaches 2, so a refresh is due once
    // elapsed ms reach rate x 1000.
    for (const auto& c : cases) {
        sources.rate = 0;
        sources.depth = 1;
        clock.SetTick(c.lastTick);
        m->UpdatePerfMon();
        ASSERT_EQ(m->GetCounterValue(QUEUE_DEPTH), 1) << c.what;
        sources.rate = c.rate;
        sources.depth = 2;
        // For the wrap rows 0xFFFFF000 + 5000 passes zero in uint32, yet the unsigned difference
        // from the stored tick is still 5000.
        clock.SetTick(c.lastTick + c.elapsedMs);
        m->UpdatePerfMon();
        EXPECT_EQ(m->GetCounterValue(QUEUE_DEPTH), c.runs ? 2 : 1) << c.what;
    }
}

// Creation records the tick: made at 50000 with rate 2, the call at 51999 is 1999 ms on and
// skipped, so depth keeps its initial 0; 52000 is exactly 2000 ms and refreshes.
TEST_F(PerfMetricsTest, FirstRefreshWaitsForTheRateFromCreation) {
    sources.rate = 2;
    clock.SetTick(50000);
    CDialerPerfMetrics* m = Make(UniqueName("first"));
    sources.depth = 5;
    clock.SetTick(51999);
    m->UpdatePerfMon();
    EXPECT_EQ(m->GetCounterValue(QUEUE_DEPTH), 0);
    clock.SetTick(52000);
    m->UpdatePerfMon();
    EXPECT_EQ(m->GetCounterValue(QUEUE_DEPTH), 5);
}

TEST_F(PerfMetricsTest, SecondInitIsRefusedAndChangesNothing) {
    CDialerPerfMetrics* m = Make(UniqueName("twice"));
    m->SetAttemptedCallsPerSecond(4);
    // A second init returns false before touching the name or the counters; Instance with another
    // name hands back the existing object.
    EXPECT_FALSE(m->init("other"));
    EXPECT_TRUE(Logged("(METRICS)\tinit(): Dialer metrics already initialized."));
    EXPECT_EQ(m->GetInstanceName(), UniqueName("twice"));
    EXPECT_EQ(m->GetCounterValue(ATTEMPTED_CALLS_PER_SECOND), 4);
    EXPECT_EQ(CDialerPerfMetrics::Instance("third"), m) << "one object per process";
}

TEST_F(PerfMetricsTest, FailedInitLeavesEveryCallAWarning) {
    // Another live holder of the name: the counter library refuses it.
    std::string name = UniqueName("taken");
    int err = 0;
    // A block made directly under the name first, so the metrics' own creation below fails with
    // EEXIST.
    auto holder = PerfCounterBlock::Create(name, 18, &err);
    ASSERT_TRUE(holder) << err;
    holder->Set(ATTEMPTED_CALLS_PER_SECOND, 77);

    // init fails inside Instance; the object exists, but each call below only logs a warning and
    // writes nothing.
    CDialerPerfMetrics* m = Make(name);
    EXPECT_FALSE(m->IsInitialised());
    EXPECT_TRUE(Logged("(METRICS)\tinit(): InitZULPerformance failed: error: [" +
                       std::to_string(EEXIST) + "]."));
    Refresh(m);
    EXPECT_TRUE(Logged("(METRICS)\tUpdatePerfMon(): Dialer metrics not initialized."));
    std::string text = "untouched";
    m->DumpPerfMon(text);
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(Logged("(METRICS)\tDumpPerfMon(): Dialer metrics was not initialized."));
    // The refused call must not write into the other holder's block, which still reads 77;
    // GetCounterValue reads 0 while uninitialised.
    m->SetAttemptedCallsPerSecond(5);
    int32_t v = 0;
    ASSERT_TRUE(holder->Get(ATTEMPTED_CALLS_PER_SECOND, &v));
    EXPECT_EQ(v, 77);
    EXPECT_EQ(m->GetCounterValue(ATTEMPTED_CALLS_PER_SECOND), 0);
}

TEST_F(PerfMetricsTest, ResetZeroesAndWithdrawsTheCounters) {
    std::string name = UniqueName("reset");
    CDialerPerfMetrics* m = Make(name);
    sources.depth = 8;
    sources.ports = {.busyCustomer = 1, .idle = 3, .configured = 4};
    Refresh(m);
    int err = 0;
    // Opened while the counters are live, so this mapping outlives the reset below.
    auto reader = PerfCounterBlock::Open(name, &err);
    ASSERT_TRUE(reader) << err;
    int32_t v = 0;
    ASSERT_TRUE(reader->Get(QUEUE_DEPTH, &v));
    EXPECT_EQ(v, 8);

    // reset zeroes every counter before withdrawing the name, which is why the earlier reader sees
    // zeros while a new Open gets ENOENT.
    m->reset();
    EXPECT_TRUE(Logged("(METRICS)\treset(): The Dialer performance monitor object instance: [" +
                       name + "] was deactivated."));
    // The reader's mapping outlives the name: every counter was zeroed first.
    for (int32_t id = 2; id <= 40; id += 2) {
        ASSERT_TRUE(reader->Get(id, &v)) << id;
        EXPECT_EQ(v, 0) << id;
    }
    EXPECT_FALSE(PerfCounterBlock::Open(name, &err));
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(m->IsInitialised());
    // A reset on an uninitialised object does nothing, and the withdrawn name is free for a new
    // init.
    m->reset();  // a second reset does nothing
    // The name is free again: it can be initialised anew.
    EXPECT_TRUE(m->init(name.c_str()));
}

TEST_F(PerfMetricsTest, DumpListsEveryCounterInItsOrder) {
    CDialerPerfMetrics* m = Make(UniqueName("dump"));
    sources.depth = 1;
    sources.average = 250;
    sources.talking = 3;
    sources.ports = {.busyCustomer = 4,
                     .busyReservation = 5,
                     .idle = 6,
                     .dialing = 7,
                     .reservedAgent = 8,
                     .configured = 20};
    // In the dump, 20 configured with 6 idle gives 14 x 100 / 20 = 70; 1234567 checks wide values
    // print in full inside the brackets.
    sources.totals = {100, 2, 30, 4, 50, 6, 7, 1234567, 9, 10};
    m->SetAttemptedCallsPerSecond(15);
    Refresh(m);
    std::string text;
    // Labels are padded to one column and the text has no end marker; the order is the dump's own,
    // with Idle Port Count straight after Queue Depth.
    m->DumpPerfMon(text);
    EXPECT_EQ(text,
              "Dialer Performance Counters:\n"
              "-----------------------------------------\n"
              "Queue Depth:                      [1]\n"
              "Idle Port Count:                  [6]\n"
              "Average Queue Time:               [250]\n"
              "Talking Agents:                   [3]\n"
              "Busy Port (Customer) Count:       [4]\n"
              "Busy Port (Reservation) Count:    [5]\n"
              "Call Attempt Count:               [100]\n"
              "Abandoned Call Count:             [2]\n"
              "Reservation Call Count:           [30]\n"
              "Answering Machine Call Count:     [4]\n"
              "Customer Answered Call Count:     [50]\n"
              "Customer Not Answered Call Count: [6]\n"
              "Error Call Count:                 [7]\n"
              "Attempted Calls Per Second:       [15]\n"
              "Dialer Port Reserved Agent:       [8]\n"
              "Dialer Port Utilization:          [70]\n"
              "PCB Records Cached:               [1234567]\n"
              "IDLE PCB Records Cached:          [9]\n"
              "IDLE Not-Ready PCB Records Cached:[10]\n"
              "Ports Actively Dialing Customers: [7]\n");
}

TEST_F(PerfMetricsTest, DialThrottleRateReachesItsCounter) {
    CDialerSipPortManager sipPorts;
    // The SIP port manager writes through the process's metrics object; with none created yet the
    // call has no effect and must not fail.
    sipPorts.SetAttemptedCallsPerSecond(12);  // no counters yet: nothing happens
    CDialerPerfMetrics* m = Make(UniqueName("sip"));
    sipPorts.SetAttemptedCallsPerSecond(12);
    // The throttle's value lands in the counter at once, without waiting for a refresh.
    EXPECT_EQ(m->GetCounterValue(ATTEMPTED_CALLS_PER_SECOND), 12);
    Refresh(m);
    EXPECT_EQ(m->GetCounterValue(ATTEMPTED_CALLS_PER_SECOND), 12) << "the refresh leaves it alone";
}

// Collects debug replies as (session, text) pairs; kept global because SetDebugReply is handed a
// plain function.
std::vector<std::pair<int32_t, std::string>> g_replies;
void CaptureReply(int32_t session, const std::string& text) {
    g_replies.emplace_back(session, text);
}

// The operator's dump request and the dispatcher's stop, on the dispatch
// thread's handlers.
TEST_F(PerfMetricsTest, DispatcherDumpsOnRequestAndResetsAtStop) {
    std::string name = UniqueName("dispatch");
    CDialerPerfMetrics* m = Make(name);
    sources.depth = 4;
    Refresh(m);
    DialerComponents components;
    // The dispatcher is handed the metrics through the components.
    components.perfMetrics.store(m);
    CDispatch dispatch(nullptr, &components);
    g_replies.clear();
    CDispatchBase::SetDebugReply(&CaptureReply);
    Event done(false, false);
    // The dispatcher signals this event when the command completes; Wait(0) only checks it, so the
    // reply must be produced inside OnMessage itself.
    DialerCommandDoneEvent().store(&done);
    DebugRequest r;
    // Debug code 110 asks for the counter dump; word1 is the session the reply is sent to.
    r.code = 110;
    r.word1 = 3;
    dispatch.OnMessage(DISPATCH_MSG_DEBUG_REQUEST, &r, -1, -1);
    EXPECT_TRUE(done.Wait(0));
    DialerCommandDoneEvent().store(nullptr);
    CDispatchBase::SetDebugReply(nullptr);
    std::string dump;
    m->DumpPerfMon(dump);
    ASSERT_EQ(g_replies.size(), 1u);
    // The reply is exactly DumpPerfMon's text with "</end>" appended.
    EXPECT_EQ(g_replies[0], std::make_pair(3, dump + "</end>"));
    EXPECT_NE(dump.find("Queue Depth:                      [4]\n"), std::string::npos) << dump;

    // Stopping the dispatcher resets the metrics: the object is uninitialised and its name can no
    // longer be opened.
    dispatch.OnMessage(DISPATCH_MSG_STOP, nullptr, -1, -1);
    EXPECT_FALSE(m->IsInitialised());
    int err = 0;
    EXPECT_FALSE(PerfCounterBlock::Open(name, &err));
}

TEST(PerfMetricsErrorText, SystemTextOrUnknown) {
    // A known code gives the system message; an unknown one gives its hex form followed by
    // "Unknown error."
    EXPECT_EQ(CDialerPerfMetrics::GetErrorText(ENOENT), "No such file or directory");
    EXPECT_EQ(CDialerPerfMetrics::GetErrorText(0x7ead), "0x7ead Unknown error.");
}

// ---- the running dialer's sources ----

struct NoAdapter : CTelephonyAdapter {
    // The port manager needs a telephony adapter; these calls just report success.
    bool Hangup(const char*, int32_t) override { return true; }
    bool Reset(int32_t) override { return true; }
    void ResetChannel(int32_t) override {}
};

struct TalkingDistributor : IDialerDistributor {
    void OnMessage(int32_t, void*, int32_t, int32_t) override {}
    int32_t GetRegisteredPortCount() override { return 0; }
    void DialerDisconnectHandler() override {}
    void StartRestrictiveDialingThread() override {}
    bool IsValidHandle(MaintenanceEvent) override { return false; }
    void SignalEvent(MaintenanceEvent) override {}
    void Dump(bool, std::string&) override {}
    void SetConfig(const DialerDistributorConfig&) override {}
    // Only this count is read, reported as 3 talking agents.
    int32_t GetMonitoredCallCount() override { return 3; }
};

// A thread that is never started: its queue only fills.
struct IdleThread : CThread {
    // Built but never started, so the three messages queued below stay queued: depth 3, and with
    // nothing processed the average queue time reads 0.
    IdleThread() : CThread("PerfQueue", false) {}
    void OnMessage(int32_t, void*, int32_t, int32_t) override {}
    void OnQueueChanged() override {}
};

class PerfSourcesTest : public PerfMetricsTest {
protected:
    void SetUp() override {
        PerfMetricsTest::SetUp();
        // The port manager is built on a started statistic feed whose sender accepts every buffer;
        // stats and manager are then pointed at each other.
        feed = std::make_unique<CStatisticFeed>([](const uint8_t*, size_t) { return true; });
        ASSERT_TRUE(feed->Start(kThreadModeWait, 0));
        ports = std::make_unique<CPortManager>(feed.get(), &adapter, &timer, &stats);
        stats.SetPortManager(ports.get());
        ports->SetPortThrottle(1000.0);
    }
    void TearDown() override {
        // The manager goes before the feed it was built on.
        ports.reset();
        feed.reset();
        PerfMetricsTest::TearDown();
    }
    CThreadTimer timer{1};
    CPortGroupStats stats;
    NoAdapter adapter;
    std::unique_ptr<CStatisticFeed> feed;
    std::unique_ptr<CPortManager> ports;
};

TEST_F(PerfSourcesTest, PortsSkillGroupsQueueAndDistributorFeedTheCounters) {
    std::vector<PortMapEntry> map;
    // Twenty-four mapped ports make the configured count.
    for (int32_t p = 1; p <= 24; ++p) map.push_back({p, "st" + std::to_string(p)});
    ASSERT_TRUE(ports->Init(map));
    CSkillGroup* group = MakeGroup(7);
    const struct {
        int32_t owner, state;
    } taken[] = {
        {PortOwner::DIALER_PREDICTIVE, PortState::DIAL_CUSTOMER},
        {PortOwner::DIALER_PREDICTIVE, PortState::DIAL_CUSTOMER},
        {PortOwner::DIALER_PREVIEW, PortState::GET_RECORD},
        {PortOwner::DIALER_CALLBACK, PortState::DIAL_CUSTOMER},
        {PortOwner::DIALER_IVR, PortState::DIAL_CUSTOMER},
        {PortOwner::RESERVE_PREDICTIVE, PortState::GET_AGENT},
        {PortOwner::RESERVE_PREVIEW, PortState::GET_AGENT},
        {PortOwner::RESERVE_PREVIEW_D, PortState::GET_AGENT},
        {PortOwner::RESERVE_CALLBACK, PortState::GET_AGENT},
        {PortOwner::DIALER_PREVIEW_DIRECT, PortState::GET_RECORD},
    };
    // Ten allocations: busy customer is predictive (2), preview, callback and IVR = 5, while
    // DIALER_PREVIEW_DIRECT is in no owner sum; reservations are the three reserve owners = 3, and
    // with the callback reservation reserved agent = 4. Four sit in DIAL_CUSTOMER, so dialing = 4,
    // and 24 - 10 leaves 14 idle.
    for (const auto& t : taken)
        ASSERT_NE(ports->AllocatePort(t.owner, group, t.state), nullptr) << t.owner;

    // Group 7's counts for today reach the call counters through the skill-group manager's totals.
    group->Today.attempted = 40;
    group->Today.abandoned = 41;
    group->Today.reservationsCompleted = 42;
    group->Today.answeringMachine = 43;
    group->Today.voice = 44;
    group->Today.noAnswer = 45;
    group->Today.error = 46;
    // Two callback records cached in the callback group, one marked agent-not-ready: records and
    // idle records read 2, idle not-ready 1.
    CSkillGroup* cb = CSkillGroupManager::Instance()->Get(kCallbackSkillGroupID);
    ASSERT_NE(cb, nullptr);
    Pcb p;
    cb->Add(NewCallback(p), true);
    p.callbackListId = 501;
    CCustomer* notReady = NewCallback(p);
    notReady->SetSIPResponseCode(kPcbAgentNotReady);
    cb->Add(notReady, true);

    IdleThread queue;
    for (int i = 0; i < 3; ++i) queue.QMessage(1, nullptr, 0);
    DialerComponents components;
    TalkingDistributor distributor;
    components.distributor.store(&distributor);
    // No configuration listener, so the refresh rate falls back to 1; Refresh's hour step covers
    // it either way.
    CDialerPerfSources real(&queue, &components, ports.get(), nullptr);

    CDialerPerfMetrics* m = Make(UniqueName("sources"));
    m->SetSources(&real);
    // Utilisation is (24 - 14) x 100 / 24 = 41.67, truncated to 41.
    Refresh(m);
    const struct {
        int32_t id;
        int32_t value;
    } expected[] = {
        {QUEUE_DEPTH, 3},
        {AVERAGE_QUEUE_TIME, 0},
        {TALKING_AGENTS, 3},
        {BUSY_PORTS_CUSTOMER, 5},
        {BUSY_PORTS_RESERVATION, 3},
        {IDLE_PORTS, 14},
        {DIALING_PORTS, 4},
        {RESERVED_AGENT_PORTS, 4},
        {PORT_UTILIZATION, 41},
        {CALL_ATTEMPTS, 40},
        {ABANDONED_CALLS, 41},
        {RESERVATION_CALLS, 42},
        {ANSWERING_MACHINE_CALLS, 43},
        {ANSWERED_CALLS, 44},
        {NOT_ANSWERED_CALLS, 45},
        {ERROR_CALLS, 46},
        {PCB_RECORDS, 2},
        {PCB_IDLE_RECORDS, 2},
        {PCB_IDLE_NOT_READY_RECORDS, 1},
    };
    for (const auto& e : expected) EXPECT_EQ(m->GetCounterValue(e.id), e.value) << e.id;

    // Without a port manager in service the port figures read 0.
    CDialerPerfSources idle(&queue, &components, nullptr, nullptr);
    EXPECT_EQ(idle.Ports().configured, 0);
    // Null configuration gives the default rate of 1.
    EXPECT_EQ(idle.RefreshRate(), 1);
}

}  // namespace
