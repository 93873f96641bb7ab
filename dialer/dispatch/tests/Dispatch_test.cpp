// The dispatch thread's switch, status line, up/down reports, maintenance
// steps and dump requests, driven message by message with fake components.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerGlobals.h"
#include "dialer/config/CConfigMsgListener.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/model/PacingRequests.h"
#include "dialer/node/DialerSkillGroupServices.h"
#include "mediarouting/CMRManager.h"
#include "mediarouting/CMRTask.h"
#include "platform/RuntimeDir.h"
#include "telephony/TelephonyServices.h"

namespace {

// Records every message id it receives. It decodes only predictive reserve requests. Its public
// fields set what the dispatch reads back: registered ports and the maintenance handles.
struct FakeDistributor : IDialerDistributor {
    std::vector<int32_t> ids;
    int32_t registered = 0;
    int restrictive = 0, disconnects = 0;
    bool disconnectMR = true, waitForShutdown = true;
    std::vector<MaintenanceEvent> signalled;
    std::vector<std::pair<int32_t, int32_t>> reserves;  // (group, count) of 2050 records
    void OnMessage(int32_t id, void* data, int32_t, int32_t) override {
        ids.push_back(id);
        // A reserve request with data becomes a (SkillGroupID, count) pair, which the maintenance
        // test compares in order.
        if (id == PACING_MSG_RESERVE_PREDICTIVE && data != nullptr) {
            const auto* r = static_cast<PacingReserveRequest*>(data);
            reserves.emplace_back(r->group->SkillGroupID, r->count);
        }
    }
    int32_t GetRegisteredPortCount() override { return registered; }
    void DialerDisconnectHandler() override { ++disconnects; }
    void StartRestrictiveDialingThread() override { ++restrictive; }
    // DisconnectMR answers with disconnectMR and every other event with waitForShutdown. Clearing
    // a flag makes that handle invalid and so holds its maintenance step.
    bool IsValidHandle(MaintenanceEvent e) override {
        return e == MaintenanceEvent::DisconnectMR ? disconnectMR : waitForShutdown;
    }
    void SignalEvent(MaintenanceEvent e) override { signalled.push_back(e); }
    void Dump(bool, std::string& out) override { out += "distributor dump\n"; }
    void SetConfig(const DialerDistributorConfig&) override {}
};

struct FakeCustomerManager : ICustomerManager {
    std::vector<int32_t> ids;
    int releases = 0;
    void OnMessage(int32_t id, void*, int32_t, int32_t) override { ids.push_back(id); }
    void ReleaseAllRecord() override { ++releases; }
    void SetTimes(int32_t, int32_t, int32_t) override {}
};

struct FakeMonitor : ISkillGroupMonitor {
    std::vector<int32_t> ids;
    void OnMessage(int32_t id, void*, int32_t, int32_t) override { ids.push_back(id); }
    void SetConfig(int32_t, int32_t) override {}
};

// The defaults, side 0 active and side 1 standby, appear in the status line as SideA and SideB.
// Setting -1 makes a side show as Dis.
struct FakeFailover : IFailoverMonitor {
    int32_t active = 0, standby = 1;
    std::vector<int32_t> ids;
    void OnMessage(int32_t id, void*, int32_t, int32_t) override { ids.push_back(id); }
    int32_t GetActiveSide() override { return active; }
    int32_t GetStandbySide() override { return standby; }
};

struct FakePorts : IPortManager {
    int32_t blocked = 0;
    bool allFree = true;
    int clears = 0;
    int32_t GetBlockedPortCount() override { return blocked; }
    bool AreAllPortsFree() override { return allFree; }
    void ClearAllPorts() override { ++clears; }
    void DumpPort(int32_t, bool, std::string&) override {}
    void DumpPorts(bool, std::string&) override {}
    void SetThrottleTime(int32_t) override {}
    void SetStuckPortTime(int32_t) override {}
    void SetPendingCuDialPortFactor(int32_t) override {}
};

// configured starts true so the dispatch treats the dialer as configured. OnHUXMessage keeps only
// each record's message type.
struct FakeConfigMessages : IConfigMessageHandler {
    bool configured = true;
    int32_t portMap = 0;
    std::vector<int32_t> types;
    int calls = 0, ticks = 0;
    void OnHUXMessage(const HuxEventRecord& r) override { types.push_back(r.MessageType()); }
    void OnCallEvent(CCall*) override { ++calls; }
    void OnTick() override { ++ticks; }
    void OnRegistrationComplete(void*, int32_t) override {}
    bool IsConfigured() override { return configured; }
    bool IsPortMapComplete() override { return false; }
    int32_t GetPortMapCount() override { return portMap; }
    void DumpReceivedConfig(std::string&) override {}
};

struct FakeSender : ICampaignManagerSender {
    // Each send takes the front result. Only sends that succeed are copied into sent, so a failed
    // status never shows up there.
    std::vector<bool> results;  // consumed in order; true once empty
    std::vector<std::vector<uint8_t>> sent;
    bool SendToCampaignManager(const uint8_t* m, size_t n) override {
        bool ok = true;
        if (!results.empty()) {
            ok = results.front();
            results.erase(results.begin());
        }
        if (ok) sent.emplace_back(m, m + n);
        return ok;
    }
};

struct FakeSide : ICampaignManagerSideSwitch {
    char side = 'A';
    char GetCurrentSide() override { return side; }
};

struct FakeDialer : IDialerControl {
    std::vector<int32_t> states;
    int shutdowns = 0;
    void SetState(int32_t s) override { states.push_back(s); }
    bool SignalShutdown() override {
        ++shutdowns;
        return true;
    }
};

struct FakePersonalCallback : IPersonalCallback {
    int wakeups = 0;
    bool enabled = true;
    void WakeUp() override { ++wakeups; }
    void SetEnabled(bool e) override { enabled = e; }
};

struct FakeSip : ISipUATelephonyServer {
    // Starts active so the fixture's default status line shows SIP-A and the first tick can reach
    // up.
    int32_t state = SIP_STATE_ACTIVE;
    int32_t GetSIPState() override { return state; }
    bool IsStarted() override { return true; }
    void Stop() override {}
    bool SetLongValue(const char*, int32_t) override { return true; }
    bool SetStringValue(const char*, const char*) override { return true; }
    bool SetBoolValue(const char*, bool) override { return true; }
    void SetRecordingLimits(int32_t, int32_t, int32_t, int32_t) override {}
    void SetRecordingAnalysis(bool) override {}
    void SetThrottleDown(bool) override {}
};

// Its thread runs only while the whole fake exists.
struct FakeMR : CMRManager {
    FakeMR() : CMRManager(nullptr, 0, StartLater{}) { StartThread(); }
    ~FakeMR() override { Shutdown(); }
    bool connected = false;
    int deactivations = 0;
    void Deactivate() override { ++deactivations; }
    bool IsConnected() const override { return connected; }
};

// The destructor sets *deleted, so a test can see that the dispatch deleted the manager it took
// from g_pCallManager.
struct FakeCallManager : CCallManager {
    explicit FakeCallManager(bool* deleted) : deleted(deleted) {}
    ~FakeCallManager() override {
        if (deleted) *deleted = true;
    }
    CEventDistributor listeners;
    int32_t calls = 0;
    bool* deleted;
    CEventDistributor& Listeners() override { return listeners; }
    // calls is the count the maintenance step waits on before it moves from MR_DOWN to SHUTDOWN.
    int32_t GetCallCount() override { return calls; }
    void SetStuckCallTime(int32_t) override {}
    void DumpCallsForDevice(const char*, std::string&) override {}
    void DumpCalls(std::vector<std::string>&, int32_t) override {}
};

// Points at the current fixture's replies. SetUp sets it and CaptureReply appends to it, so
// replies sent through the debug-reply hook land in that test.
std::vector<std::pair<int32_t, std::string>>* g_replies = nullptr;
void CaptureReply(int32_t session, const std::string& text) {
    g_replies->emplace_back(session, text);
}

// Sets only the length (12) and the message type, in the first four payload bytes. The rest of the
// payload keeps its default.
HuxEventRecord Record(int32_t type) {
    HuxEventRecord r;
    r.m_usLength = 12;
    std::memcpy(r.m_payload, &type, 4);  // host order is little-endian here
    return r;
}

// Expected bytes for one dialer-status message. The 12-byte prefix is fixed and the status follows
// low byte first, e.g. Status(3) ends 03 00 00 00.
std::vector<uint8_t> Status(int32_t status) {
    std::vector<uint8_t> m = {0xBC, 0x02, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0};
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(status >> (8 * i)));
    return m;
}

class DispatchTest : public ::testing::Test {
protected:
    // Wires every fake into the DialerComponents the dispatch reads, publishes the fake SIP
    // server, and clears the media-routing and call-manager globals. The status-line loop calls it
    // again to get this wiring back for each case.
    void SetUp() override {
        DialerSetInstanceName("inst1");
        g_replies = &replies;
        CDispatchBase::SetDebugReply(&CaptureReply);
        done = std::make_unique<Event>(false, false);
        // Each debug request must signal this event. The tests check it with Wait(0) right after
        // OnMessage returns.
        DialerCommandDoneEvent().store(done.get());
        g_pSipUATelephonyServer.store(&sip);
        g_pMRManager.store(nullptr);
        g_pCallManager.store(nullptr);
        c.dialer = &dialer;
        c.configListener = &listener;
        c.configMessages = &config;
        c.distributor = &distributor;
        c.customerManager = &customers;
        c.skillGroupMonitor = &monitor;
        c.failover = &failover;
        c.portManager = &ports;
        c.personalCallback = &callback;
        c.sender = &sender;
        c.sideSwitch = &side;
    }
    void TearDown() override {
        // Removes the shared-memory object named after instance inst1, so the next test does not
        // start with it.
        shm_unlink(ShmName("Global\\inst1-Dialer-QMDialer_SIP").c_str());
        CDispatchBase::SetDebugReply(nullptr);
        DialerCommandDoneEvent().store(nullptr);
        g_pSipUATelephonyServer.store(nullptr);
        g_pMRManager.store(nullptr);
        g_pCallManager.store(nullptr);
    }
    // Calls OnMessage on the test thread; the fixture never starts the dispatch thread, so each
    // message is handled before the call returns.
    void Tick() { dispatch.OnMessage(kThreadMsgTick, nullptr, 1000, -1); }

    DialerComponents c;
    FakeDialer dialer;
    // Built after c and handed its address, as the dispatch is.
    CConfigMsgListener listener{&c};
    FakeConfigMessages config;
    FakeDistributor distributor;
    FakeCustomerManager customers;
    FakeMonitor monitor;
    FakeFailover failover;
    FakePorts ports;
    FakePersonalCallback callback;
    FakeSender sender;
    FakeSide side;
    FakeSip sip;
    std::vector<std::pair<int32_t, std::string>> replies;
    std::unique_ptr<Event> done;
    // Declared last so it is built after every fake it is handed and destroyed before all of them.
    CDispatch dispatch{nullptr, &c};
};

TEST_F(DispatchTest, StatusLineFromTheComponentStates) {
    // Lives for the whole test so any case can point g_pMRManager at it. The thread stops when it
    // goes out of scope.
    FakeMR mr;
    struct Case {
        const char* what;
        std::function<void()> setup;
        const char* line;
        uint32_t flags;
    } cases[] = {
        {"nothing exists",
         [&] {
             // With no config listener, no failover and no SIP server, each part shows U or X, the
             // mode is -X and the flags are 0.
             c.configListener = nullptr;
             c.failover = nullptr;
             g_pSipUATelephonyServer.store(nullptr);
         },
         "inst1-Dialer QMDialer_SIP -X  [CM-U]  [CTI-U]  [Ports-X]  [MR-U]  [SIP-U]", 0x00},
        {"up without media routing",
         [&] {
             // The Ports field prints the port-map count, registered count and blocked count as
             // C:50, R:48, B:2. With everything present the mode is -R.
             config.portMap = 50;
             distributor.registered = 48;
             ports.blocked = 2;
         },
         "inst1-Dialer QMDialer_SIP -R [CM(A)-A]  [CTI-(Active:SideA,StandBy:SideB)-Act]  "
         "[Ports C:50,R:48,B:2]  [MR-U]  [SIP-A]",
         0x0B},
        {"up with routing",
         [&] {
             // A connected MR with routing enabled gives MR-A and mode -A. Swapped failover sides
             // print SideB as active, and a down SIP prints SIP-D.
             mr.connected = true;
             g_pMRManager.store(&mr);
             CMRTask::SetRoutingEnabled(true);
             failover.active = 1;
             failover.standby = 0;
             sip.state = SIP_STATE_DOWN;
         },
         "inst1-Dialer QMDialer_SIP -A [CM(A)-A]  [CTI-(Active:SideB,StandBy:SideA)-Act]  "
         "[Ports C:0,R:0,B:0]  [MR-A]  [SIP-D]",
         0x27},
        {"peripheral connected, routing not enabled",
         [&] {
             mr.connected = true;
             g_pMRManager.store(&mr);
             // A connected peripheral with routing disabled prints MR-NR.
             CMRTask::SetRoutingEnabled(false);
         },
         "inst1-Dialer QMDialer_SIP -A [CM(A)-A]  [CTI-(Active:SideA,StandBy:SideB)-Act]  "
         "[Ports C:0,R:0,B:0]  [MR-NR]  [SIP-A]",
         0x2B},
        {"SIP heartbeat failed",
         [&] {
             // A failed SIP heartbeat prints SIP-X, and the mode falls back to -X. A stored but
             // unconnected MR prints MR-X.
             sip.state = SIP_STATE_HB_FAILED;
             mr.connected = false;
             g_pMRManager.store(&mr);
         },
         "inst1-Dialer QMDialer_SIP -X  [CM(A)-A]  [CTI-(Active:SideA,StandBy:SideB)-Act]  "
         "[Ports C:0,R:0,B:0]  [MR-X]  [SIP-X]",
         0x0F},
        {"no CTI side, not configured, no side connected",
         [&] {
             // No CTI side on either end prints Dis three times; an unconfigured dialer on side X
             // prints CM(X)-X.
             failover.active = -1;
             failover.standby = -1;
             config.configured = false;
             side.side = 'X';
         },
         "inst1-Dialer QMDialer_SIP -X  [CM(X)-X]  [CTI-(Active:Dis,StandBy:Dis)-Dis]  "
         "[Ports C:0,R:0,B:0]  [MR-U]  [SIP-A]",
         0x08},
    };
    // Each case starts from fresh globals and component pointers. The fakes' own fields survive
    // SetUp, so the ones a case may change are reset by hand below.
    for (const Case& k : cases) {
        TearDown();
        SetUp();
        failover.active = 0;
        failover.standby = 1;
        config.configured = true;
        side.side = 'A';
        sip.state = SIP_STATE_ACTIVE;
        config.portMap = distributor.registered = ports.blocked = 0;
        k.setup();
        uint32_t flags = 0;
        EXPECT_EQ(dispatch.BuildStatusLine(&flags), k.line) << k.what;
        EXPECT_EQ(flags, k.flags) << k.what;
    }
    // Routing-enabled is a static on CMRTask, so it is switched off here to keep it from leaking
    // into later tests.
    CMRTask::SetRoutingEnabled(false);
}

TEST_F(DispatchTest, UpReportedOnceDownReportedWithDisconnectHandling) {
    FakeMR mr;
    g_pMRManager.store(&mr);
    // With every component present and no MR connection, the first tick reaches UP and sends
    // status 3 once.
    Tick();
    EXPECT_EQ(dispatch.GetDialerState(), DIALER_STATE_UP);
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0], Status(3));
    EXPECT_EQ(dispatch.GetStatusLine().substr(0, 28), "inst1-Dialer QMDialer_SIP -R");
    // The flags are unchanged on this tick, so nothing is re-sent.
    Tick();
    EXPECT_EQ(sender.sent.size(), 1u) << "same flags: nothing more";

    failover.active = -1;  // the active CTI side is lost
    // Losing the active side sends status 0, deactivates the MR once and runs the distributor's
    // disconnect handler once.
    Tick();
    EXPECT_EQ(dispatch.GetDialerState(), DIALER_STATE_NOT_REGISTERED);
    ASSERT_EQ(sender.sent.size(), 2u);
    EXPECT_EQ(sender.sent[1], Status(0));
    EXPECT_EQ(mr.deactivations, 1);
    EXPECT_EQ(distributor.disconnects, 1);

    failover.active = 0;
    // Restoring the side returns to UP, and status 3 is sent again.
    Tick();
    ASSERT_EQ(sender.sent.size(), 3u);
    EXPECT_EQ(sender.sent[2], Status(3));

    // Losing the configuration itself sends nothing here.
    config.configured = false;
    Tick();
    EXPECT_EQ(sender.sent.size(), 3u);
}

TEST_F(DispatchTest, StatusThatFailedToSendIsRepeatedOnTheNextTick) {
    // The first two sends fail and the third succeeds.
    sender.results = {false, false, true};
    Tick();
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_EQ(dispatch.GetDialerState(), DIALER_STATE_UP) << "the state changes all the same";
    Tick();
    EXPECT_TRUE(sender.sent.empty());
    // The pending 3 is retried on each tick and lands on the third.
    Tick();
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0], Status(3));
    // Once the 3 has been sent it is no longer pending, so the fourth tick sends nothing.
    Tick();
    EXPECT_EQ(sender.sent.size(), 1u);

    // A pending "up" that no longer holds is not repeated.
    sender.results = {false};
    failover.active = -1;
    Tick();  // status 0 fails
    failover.active = 0;
    sender.results = {false};
    Tick();         // status 3 fails; replaces the pending 0
    sip.state = 0;  // no longer up, configuration kept: status 0 sent
    Tick();
    // Only the last 0 went out. The failed 0 and 3 left no entry, so sent holds the first 3 and
    // then this 0.
    ASSERT_EQ(sender.sent.size(), 2u);
    EXPECT_EQ(sender.sent[1], Status(0));
}

TEST_F(DispatchTest, LeavingUpDuringMaintenanceKeepsTheMaintenanceState) {
    Tick();
    // Forced into restrictive maintenance after the first tick has reached UP.
    dispatch.SetDialerState(DIALER_STATE_MM_RESTRICTIVE);
    distributor.disconnectMR = false;  // the step waits
    failover.active = -1;
    // The lost side still reports 0, but the state stays at the maintenance step instead of
    // dropping to NOT_REGISTERED.
    Tick();
    EXPECT_EQ(dispatch.GetDialerState(), DIALER_STATE_MM_RESTRICTIVE);
    EXPECT_EQ(sender.sent.back(), Status(0));
}

TEST_F(DispatchTest, MaintenanceRequestAndSteps) {
    // Not active: straight to complete, which shuts the process down.
    dispatch.OnMessage(DISPATCH_MSG_MAINTENANCE, nullptr, -1, -1);
    // The dialer gets one state and one shutdown signal, and no restrictive dialing is started.
    EXPECT_EQ(dialer.states, std::vector<int32_t>{14});
    EXPECT_EQ(dialer.shutdowns, 1);
    EXPECT_EQ(distributor.restrictive, 0);

    // From UP the same request starts the restrictive dialing thread instead.
    dispatch.SetDialerState(DIALER_STATE_UP);
    dispatch.OnMessage(DISPATCH_MSG_MAINTENANCE, nullptr, -1, -1);
    EXPECT_EQ(distributor.restrictive, 1);

    bool deleted = false;
    // One call left holds the MR_DOWN step later. The test owns and deletes this manager.
    auto* calls = new FakeCallManager(&deleted);
    calls->calls = 1;
    g_pCallManager.store(calls);
    dispatch.SetDialerState(DIALER_STATE_MM_RESTRICTIVE);
    ports.allFree = false;
    Tick();
    EXPECT_EQ(dispatch.GetDialerState(), DIALER_STATE_MM_RESTRICTIVE) << "a port is busy";
    ports.allFree = true;
    // With all ports free the step advances to MR_DOWN and signals DisconnectMR.
    Tick();
    EXPECT_EQ(dispatch.GetDialerState(), DIALER_STATE_MM_MR_DOWN);
    Tick();
    EXPECT_EQ(dispatch.GetDialerState(), DIALER_STATE_MM_MR_DOWN) << "a call is left";
    calls->calls = 0;
    // With no calls left the step advances to SHUTDOWN and signals WaitForShutdown.
    Tick();
    EXPECT_EQ(dispatch.GetDialerState(), DIALER_STATE_MM_SHUTDOWN);
    EXPECT_EQ(distributor.signalled,
              (std::vector<MaintenanceEvent>{MaintenanceEvent::DisconnectMR,
                                             MaintenanceEvent::WaitForShutdown}));
    dispatch.OnMessage(DISPATCH_MSG_MAINTENANCE_COMPLETE, nullptr, -1, -1);
    // The completion message signals shutdown a second time.
    EXPECT_EQ(dialer.shutdowns, 2);
    // Cleared before the delete so the global never points at freed memory.
    g_pCallManager.store(nullptr);
    delete calls;
}

// While restrictive dialing winds the dialer down, every tick asks for 0
// agents for each predictive or progressive group without idle records,
// through the dialer's skill-group manager and the distributor's reserve
// request; not before the distributor's media-routing event exists.
TEST_F(DispatchTest, MaintenanceReleasesTheReservationsOfEmptyPacedGroups) {
    CSkillGroupManager groups;
    auto add = [&](int32_t id, int32_t mode, int32_t idle) {
        auto* g = new CSkillGroup(id);
        g->Mode = mode;
        g->Type = SG_TYPE_OUTBOUND;
        for (int32_t i = 0; i < idle; ++i) g->IncrementIdleRecords();
        groups.Add(g);
    };
    // Groups 1 and 2 are paced and empty. Group 3 still has an idle record and group 4 is preview,
    // so only groups 1 and 2 are given a reserve of 0.
    add(1, SG_MODE_PREDICTIVE, 0);
    add(2, SG_MODE_PROGRESSIVE, 0);
    add(3, SG_MODE_PREDICTIVE, 1);  // still has a record to dial
    add(4, SG_MODE_PREVIEW, 0);
    CDialerSkillGroupManager manager(&groups, [] { return 4; });
    c.skillGroupManager = &manager;
    CDialerSkillGroupServices services(&dispatch, &listener, &c);
    // Registered process-wide and cleared at the end of the test, so later tests do not reach this
    // stack object.
    SetSkillGroupServices(&services);

    dispatch.SetDialerState(DIALER_STATE_MM_RESTRICTIVE);
    distributor.disconnectMR = false;
    // With the disconnect-MR handle invalid, this tick reserves nothing.
    Tick();
    EXPECT_TRUE(distributor.reserves.empty());
    distributor.disconnectMR = true;
    ports.allFree = false;  // a call is still up: the step comes again
    Tick();
    // Busy ports keep the step at RESTRICTIVE, so each of these two ticks reserves 0 for groups 1
    // and 2: four pairs.
    Tick();
    using R = std::vector<std::pair<int32_t, int32_t>>;
    EXPECT_EQ(distributor.reserves, (R{{1, 0}, {2, 0}, {1, 0}, {2, 0}}));
    EXPECT_EQ(dispatch.GetDialerState(), DIALER_STATE_MM_RESTRICTIVE);
    ports.allFree = true;
    // This tick adds two more pairs (six in all) and, with the ports free, moves to MR_DOWN.
    Tick();
    EXPECT_EQ(distributor.reserves.size(), 6u);
    EXPECT_EQ(dispatch.GetDialerState(), DIALER_STATE_MM_MR_DOWN);
    SetSkillGroupServices(nullptr);
}

TEST_F(DispatchTest, MessagesReachTheirComponents) {
    // Every id in this list, 9999 included, reaches the distributor and no other component.
    for (int32_t id : {120, 2020, 2030, 2050, 2060, 2070, 9999, 2100})
        dispatch.OnMessage(id, nullptr, -1, -1);
    // These ids go to the customer manager only.
    for (int32_t id : {2000, 2010, 2040, 2090, 2600, 2610}) dispatch.OnMessage(id, nullptr, -1, -1);
    CCall call;
    // A call event fans out to the distributor, monitor and failover, and to the config handler's
    // OnCallEvent.
    dispatch.OnMessage(130, &call, -1, -1);
    for (int32_t type :
         {100, 200, 220, 235, 280, 490, 500, 540, 560, 710, 720, 110, 230, 510, 250, 999}) {
        HuxEventRecord r = Record(type);
        dispatch.OnMessage(140, &r, -1, -1);
    }
    EXPECT_EQ(distributor.ids,
              (std::vector<int32_t>{120, 2020, 2030, 2050, 2060, 2070, 9999, 2100, 130}));
    EXPECT_EQ(customers.ids, (std::vector<int32_t>{2000, 2010, 2040, 2090, 2600, 2610, 140, 140}));
    EXPECT_EQ(monitor.ids, (std::vector<int32_t>{130, 140}));
    EXPECT_EQ(failover.ids, std::vector<int32_t>{130});
    EXPECT_EQ(config.calls, 1);
    EXPECT_EQ(config.types,
              (std::vector<int32_t>{100, 200, 220, 235, 280, 490, 500, 540, 560, 710, 720, 110}));
    EXPECT_FALSE(callback.enabled) << "link down disables personal callbacks";
}

TEST_F(DispatchTest, TickFansOutOnlyOnceConfiguredAndNothingRunsAfterStop) {
    // Without a call manager the tick reaches only the config handler.
    Tick();
    EXPECT_TRUE(distributor.ids.empty()) << "no call manager yet";
    EXPECT_EQ(config.ticks, 1);
    bool deleted = false;
    // The dispatch takes this manager over: stop deletes it, and deleted becomes true.
    g_pCallManager.store(new FakeCallManager(&deleted));
    Tick();
    EXPECT_EQ(distributor.ids, std::vector<int32_t>{kThreadMsgTick});
    EXPECT_EQ(monitor.ids, std::vector<int32_t>{kThreadMsgTick});
    EXPECT_EQ(customers.ids, std::vector<int32_t>{kThreadMsgTick});
    EXPECT_EQ(failover.ids, std::vector<int32_t>{kThreadMsgTick});
    EXPECT_EQ(callback.wakeups, 1);

    // Stop sets the stop event, deletes the call manager and clears its global, releases all
    // customer records and clears the ports.
    dispatch.OnMessage(DISPATCH_MSG_STOP, nullptr, -1, -1);
    EXPECT_TRUE(dispatch.GetStopEvent().Wait(0));
    EXPECT_TRUE(deleted);
    EXPECT_EQ(g_pCallManager.load(), nullptr);
    EXPECT_EQ(customers.releases, 1);
    EXPECT_EQ(ports.clears, 1);
    size_t before = distributor.ids.size();
    // After stop, ticks still reach the config handler, but no component gets a message and
    // maintenance does nothing.
    Tick();
    dispatch.OnMessage(120, nullptr, -1, -1);
    dispatch.OnMessage(DISPATCH_MSG_MAINTENANCE, nullptr, -1, -1);
    EXPECT_EQ(distributor.ids.size(), before);
    EXPECT_EQ(config.ticks, 2);
    EXPECT_TRUE(dialer.states.empty());
}

TEST_F(DispatchTest, DebugRequestsReplyAndReleaseTheConsole) {
    // Every request, including the unknown code 12345, must signal the command-done event.
    auto request = [&](int32_t code, int32_t w1, int32_t w2) {
        DebugRequest r;
        r.code = code;
        r.word1 = w1;
        r.word2 = w2;
        dispatch.OnMessage(DISPATCH_MSG_DEBUG_REQUEST, &r, -1, -1);
        EXPECT_TRUE(done->Wait(0)) << "command-done event for code " << code;
    };
    bool deleted = false;
    FakeCallManager calls(&deleted);
    g_pCallManager.store(&calls);
    request(80, 5, 0);
    request(140, 6, 0);
    request(100, 7, 0);
    request(60, 8, 42);
    request(12345, 9, 0);
    request(50, 10, 0);
    // Six requests give five replies: code 12345 sends none.
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0], std::make_pair(5, std::string("Done</end>")));
    EXPECT_EQ(replies[1], std::make_pair(6, std::string("CampaignManager-A\n")));
    EXPECT_EQ(replies[2], std::make_pair(7, std::string("</end>")));
    EXPECT_EQ(replies[3], std::make_pair(8, std::string("No records found for skill: 42\n</end>")));
    EXPECT_EQ(replies[4].first, 10);
    // The code-50 reply includes a registry config section.
    EXPECT_NE(replies[4].second.find("\nRegistry Config Values\n"), std::string::npos);
    g_pCallManager.store(nullptr);
}

// Requests 60 and 70 through the dialer's skill-group manager: the empty
// answers while the campaign manager has configured no group, then the
// group's records and every group's summary line.
TEST_F(DispatchTest, SkillGroupDumpsOfTheDialersManager) {
    bool deleted = false;
    FakeCallManager calls(&deleted);
    g_pCallManager.store(&calls);
    CSkillGroupManager groups;
    CDialerSkillGroupManager manager(&groups, [] { return 4; });
    c.skillGroupManager = &manager;
    // Returns the latest reply text, or an empty string when none has come.
    auto ask = [&](int32_t code, int32_t word2) {
        DebugRequest r;
        r.code = code;
        r.word1 = 3;
        r.word2 = word2;
        dispatch.OnMessage(DISPATCH_MSG_DEBUG_REQUEST, &r, -1, -1);
        EXPECT_TRUE(done->Wait(0));
        return replies.empty() ? std::string() : replies.back().second;
    };
    EXPECT_EQ(ask(60, 5000), "No records found for skill: 5000\n</end>");
    EXPECT_EQ(ask(70, 0), "No skill groups configured</end>");

    auto* g = new CSkillGroup(5000);
    g->Mode = SG_MODE_PREDICTIVE;
    g->Type = SG_TYPE_OUTBOUND;
    std::snprintf(g->CampaignName, sizeof g->CampaignName, "%s", "Spring");
    groups.Add(g);
    // A configured group with no records gives the same answer as no group.
    EXPECT_EQ(ask(60, 5000), "No records found for skill: 5000\n</end>") << "it holds none";
    // A 248-byte record whose first four bytes hold id 77. The dump prints that id padded to nine
    // digits, 000000077.
    uint8_t record[248] = {};
    const int32_t id = 77;
    std::memcpy(record, &id, 4);
    g->Add(new CCustomer(std::span<const uint8_t, 248>(record), 5000), true);
    std::string answer = ask(60, 5000);
    EXPECT_EQ(answer.rfind("CustRec - DialingListId: 000000077, ", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 7), "\n</end>") << answer;

    answer = ask(70, 1);
    EXPECT_EQ(answer.rfind("~", 0), 0u) << answer;
    EXPECT_NE(answer.find("Campaign name                     Skill ID"), std::string::npos)
        << answer;
    // Besides Spring the summary holds a Callback row with skill -0001, a row this test never
    // added.
    EXPECT_NE(answer.find("\nCallback                          00000 -0001 N A O "),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("\nSpring                            00000 05000 N R O "),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.find("No skill groups configured"), std::string::npos) << answer;
    g_pCallManager.store(nullptr);
}

}  // namespace

namespace {

// The producers' side: events fired on other threads reach the components
// through the running dispatch thread, each a copy made at once.
TEST(DispatchListeners, EventsFromProducerThreadsArriveOnTheDispatchThread) {
    // One object takes both roles, so HUX records and distributor messages land in one ordered
    // list. The lock and condition variable let the test thread wait for them.
    struct Recorder : IConfigMessageHandler, IDialerDistributor {
        std::mutex lock;
        std::condition_variable cv;
        std::vector<int32_t> seen;  // HUX types, then 130 and 2100
        int32_t mrPort = 0;
        void Add(int32_t v) {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back(v);
            cv.notify_all();
        }
        void OnHUXMessage(const HuxEventRecord& r) override { Add(r.MessageType()); }
        void OnCallEvent(CCall*) override {}
        void OnTick() override {}
        void OnRegistrationComplete(void*, int32_t) override {}
        bool IsConfigured() override { return false; }
        bool IsPortMapComplete() override { return false; }
        int32_t GetPortMapCount() override { return 0; }
        void DumpReceivedConfig(std::string&) override {}
        void OnMessage(int32_t id, void* data, int32_t, int32_t) override {
            // The port is read during the call itself; the test later checks it against the value
            // the producer overwrote.
            if (id == DISPATCH_MSG_MR_EVENT) mrPort = static_cast<MREventRecord*>(data)->Port();
            if (id == DISPATCH_MSG_CTI_CALL || id == DISPATCH_MSG_MR_EVENT) Add(id);
        }
        int32_t GetRegisteredPortCount() override { return 0; }
        void DialerDisconnectHandler() override {}
        void StartRestrictiveDialingThread() override {}
        bool IsValidHandle(MaintenanceEvent) override { return false; }
        void SignalEvent(MaintenanceEvent) override {}
        void Dump(bool, std::string&) override {}
        void SetConfig(const DialerDistributorConfig&) override {}
    } recorder;
    DialerComponents c;
    c.configMessages = &recorder;
    c.distributor = &recorder;
    CEventDistributor socket;  // the side A socket's listener list
    CEventDistributor callManager;
    // Built with the socket, so it joins that socket's listener list.
    CDispatch dispatch(&socket, &c);
    // Also registered as a call listener, so call events fired on callManager reach it.
    callManager.AddListener(static_cast<CCallListener*>(&dispatch));
    ASSERT_EQ(socket.ListenerCount(), 1u) << "the dispatch thread joined the side A socket";
    ASSERT_TRUE(dispatch.Start(1, 1000));

    std::thread producer([&] {
        HuxEventRecord up = Record(100), config = Record(200);
        socket.FireEvent(&up);
        // The dispatch must still deliver 100, not 999, since the record is copied when fired.
        up = Record(999);  // the producer reuses its buffer at once
        socket.FireEvent(&config);
        CCall call;
        callManager.FireEvent(&call);
        MREventRecord mr = MREventRecord::PortOnly(MR_RESERVATION_TIMEOUT, 17);
        dispatch.OnMediaRoutingEvent(mr);
        // Overwritten after the call returns; the recorded port must still be 17.
        mr = MREventRecord::PortOnly(MR_RESERVATION_TIMEOUT, 99);
    });
    producer.join();
    {
        std::unique_lock<std::mutex> g(recorder.lock);
        // Waits up to five seconds for the four events from the dispatch thread.
        ASSERT_TRUE(recorder.cv.wait_for(g, std::chrono::seconds(5),
                                         [&] { return recorder.seen.size() >= 4; }))
            << "only " << recorder.seen.size() << " events arrived";
        EXPECT_EQ(recorder.seen,
                  (std::vector<int32_t>{100, 200, DISPATCH_MSG_CTI_CALL, DISPATCH_MSG_MR_EVENT}));
        EXPECT_EQ(recorder.mrPort, 17);
    }
    // Stops the thread through CThread's Stop rather than any CDispatch member of that name.
    dispatch.CThread::Stop();
}

}  // namespace

namespace {

std::mutex g_shortLock;
// Its own lock guards it, because replies arrive on the dispatch thread while the test thread
// polls.
std::vector<std::pair<int32_t, std::string>> g_shortReplies;
void ShortReply(int32_t session, const std::string& text) {
    std::lock_guard<std::mutex> g(g_shortLock);
    g_shortReplies.emplace_back(session, text);
}

// Queued data shorter than its record is never read past its end.
TEST(DispatchQueue, ShortQueuedRecordsAreBoundedByTheirLength) {
    struct Config : IConfigMessageHandler {
        std::atomic<int> records{0};
        void OnHUXMessage(const HuxEventRecord&) override { ++records; }
        void OnCallEvent(CCall*) override {}
        void OnTick() override {}
        void OnRegistrationComplete(void*, int32_t) override {}
        bool IsConfigured() override { return false; }
        bool IsPortMapComplete() override { return false; }
        int32_t GetPortMapCount() override { return 0; }
        void DumpReceivedConfig(std::string&) override {}
    } config;
    DialerComponents c;
    c.configMessages = &config;
    CDispatchBase::SetDebugReply(&ShortReply);
    CDispatch dispatch(nullptr, &c);
    ASSERT_TRUE(dispatch.Start(1, 1000));
    const int32_t shortRecord[3] = {200, 0, 10};  // a bare header, not a 4032-byte record
    // Twelve bytes is less than one record, so the record is dropped and never reaches
    // OnHUXMessage.
    dispatch.QueueMessage(DISPATCH_MSG_HUX_RECORD, shortRecord, sizeof shortRecord);
    const int32_t shortRequest[2] = {80, 5};  // code and session only
    // Eight bytes still get code 80's reply, Done</end>, sent to session 5.
    dispatch.QueueMessage(DISPATCH_MSG_DEBUG_REQUEST, shortRequest, sizeof shortRequest);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 5 ms for up to five seconds until the reply arrives.
    for (;;) {
        {
            std::lock_guard<std::mutex> g(g_shortLock);
            if (!g_shortReplies.empty()) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "no reply to the short request";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Stopped before the checks, so no further message is handled while they run.
    dispatch.CThread::Stop();
    CDispatchBase::SetDebugReply(nullptr);
    EXPECT_EQ(config.records.load(), 0) << "the short record is dropped";
    EXPECT_EQ(g_shortReplies, (std::vector<std::pair<int32_t, std::string>>{{5, "Done</end>"}}));
}

}  // namespace
