// Ports and the port manager: the owner and state tables, usage accounting
// across the tick wrap, allocation in round-robin order, the throttle, the
// stuck-port sweep, the longest-waiting agent, and letting go of a call
// instance only under the customer lifetime lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortGroupStats.h"
#include "dialer/model/CPortManager.h"
#include "dialer/tests/DialerDataTestSupport.h"
#include "runtime/CThreadTimer.h"
#include "telephony/TelephonyAdapter.h"

namespace {

using namespace dialertest;

// Records hang-ups and channel resets by port. Reset answers with agreeReset, so a test can make a
// port refuse to reset.
struct FakeAdapter : CTelephonyAdapter {
    std::vector<int32_t> hangups;
    bool agreeReset = true;
    std::vector<int32_t> channelResets;
    bool Hangup(const char*, int32_t port) override {
        hangups.push_back(port);
        return true;
    }
    bool Reset(int32_t) override { return agreeReset; }
    void ResetChannel(int32_t port) override { channelResets.push_back(port); }
};

// Records SIP hang-ups by port. CancelChannel always fails.
struct FakeSip : ISipDispatch {
    std::vector<int32_t> hangups;
    void Hangup(int32_t, int32_t port) override { hangups.push_back(port); }
    bool CancelChannel(int32_t, int32_t, const char*) override { return false; }
};

class PortsTest : public DialerDataTest {
protected:
    // The feed's sender runs on the feed thread started here, so it appends under feedLock. The
    // global SIP dispatch points at the fake until TearDown clears it before the manager is
    // destroyed.
    void SetUp() override {
        DialerDataTest::SetUp();
        feed = std::make_unique<CStatisticFeed>([this](const uint8_t* p, size_t n) {
            std::lock_guard<std::mutex> g(feedLock);
            feedSent.emplace_back(p, p + n);
            return true;
        });
        ASSERT_TRUE(feed->Start(kThreadModeWait, 0));
        manager = std::make_unique<CPortManager>(feed.get(), &adapter, &timer, &stats);
        stats.SetPortManager(manager.get());
        g_pSipDispatch.store(&sip);
    }
    void TearDown() override {
        g_pSipDispatch.store(nullptr);
        manager.reset();
        feed.reset();
        DialerDataTest::TearDown();
    }
    // Maps each port to station "st" plus its number, so port 1 is "st1". FindStation and
    // DumpPorts tests depend on these names.
    void Map(std::initializer_list<int32_t> ports) {
        std::vector<PortMapEntry> map;
        for (int32_t p : ports) map.push_back({p, "st" + std::to_string(p)});
        ASSERT_TRUE(manager->Init(map));
    }
    void AdvanceSeconds(int64_t s) { clock.AdvanceMs(static_cast<uint32_t>(s * 1000)); }

    CThreadTimer timer{1};
    CPortGroupStats stats;
    FakeAdapter adapter;
    FakeSip sip;
    std::mutex feedLock;
    std::vector<std::vector<uint8_t>> feedSent;
    std::unique_ptr<CStatisticFeed> feed;
    std::unique_ptr<CPortManager> manager;
};

// Unknown owner codes name as "UNKNOWN" and unknown states as "State not found". Among the codes
// listed, only 1010, 1020, 1025 and 1060 are agent owners.
TEST(PortTables, NamesAndUnknownCodes) {
    EXPECT_STREQ(PortOwnerName(1000), "NONE");
    EXPECT_STREQ(PortOwnerName(1060), "RESERVE_PREVIEW_D");
    EXPECT_STREQ(PortOwnerName(1070), "DIALER_PREVIEW_DIRECT");
    EXPECT_STREQ(PortOwnerName(999), "UNKNOWN");
    EXPECT_STREQ(PortStateName(10), "IDLE");
    EXPECT_STREQ(PortStateName(280), "GET_TARGET");
    EXPECT_STREQ(PortStateName(11), "State not found");
    for (int32_t owner : {1010, 1020, 1025, 1060}) EXPECT_TRUE(IsAgentPortOwner(owner)) << owner;
    for (int32_t owner : {1000, 1030, 1040, 1045, 1050, 1070, 5})
        EXPECT_FALSE(IsAgentPortOwner(owner)) << owner;
}

// A SIP thread writes into the record behind the port's call instance
// holding the customer lifetime lock shared: the port lets go of the
// instance only once that thread is done, so the record can be closed after.
TEST_F(PortsTest, ClearingTheCallInstanceWaitsForTheSipThreadUsingIt) {
    // This port has no stats or manager. The main thread takes the customer lifetime lock shared,
    // as a SIP thread would, before another thread calls Reset.
    CPort port(&timer, nullptr, nullptr);
    CCallInstance instance;
    port.m_pCallInstance = &instance;
    std::shared_lock<std::shared_mutex> sipThread(CustomerLifetimeLock());
    std::atomic<bool> started{false}, cleared{false};
    std::thread dispatch([&] {
        started = true;
        port.Reset();
        cleared = true;
    });
    while (!started) std::this_thread::yield();
    // Without the lock the clear takes microseconds once the thread runs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Gives the other thread up to 300 ms. If the instance were let go in that time, the lock
    // would not be holding Reset back.
    while (!cleared && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(cleared) << "the port let go while a SIP thread held the lock";
    // The instance is still attached while the shared lock is held. It is detached only after the
    // lock is released and the thread is joined.
    EXPECT_EQ(port.m_pCallInstance.get(), &instance);
    sipThread.unlock();
    dispatch.join();
    EXPECT_TRUE(cleared);
    EXPECT_EQ(port.m_pCallInstance, nullptr);
}

TEST_F(PortsTest, CustomerCallAcrossTheTickWrapCountsItsTrueLength) {
    // The port must first leave its initial mark through IDLE; otherwise the next change would
    // credit idle time. The counters are then zeroed so only the wrapped call shows.
    CPort port(&timer, &stats, nullptr);
    port.SetState(PortState::IDLE);  // leaves the initial mark (idle credit)
    stats.SetMember(CPortGroupStats::CustomerMs, 0);
    stats.SetMember(CPortGroupStats::IdleSubMs, 0);
    // 0xFFFFF000 is 4096 ms before the 32-bit tick wraps. Advancing 10000 ms ends at tick 5904,
    // and the unsigned difference still gives 10000.
    clock.SetTick(0xFFFFF000u);
    port.SetState(PortState::DIAL_CUSTOMER);
    clock.AdvanceMs(10000);  // wraps
    // Customer time is added to CustomerMs and also to IdleSubMs, so it is taken off idle.
    port.SetState(PortState::IDLE);
    EXPECT_EQ(port.m_CustomerCallTime, 10000u);
    auto b = stats.HalfHour();
    EXPECT_EQ(b[CPortGroupStats::CustomerMs], 10000);
    EXPECT_EQ(b[CPortGroupStats::IdleSubMs], 10000);

    // 256 ms before the wrap. Time in GET_AGENT counts as reservation time and adds one reserved
    // call.
    clock.SetTick(0xFFFFFF00u);
    port.SetState(PortState::GET_AGENT);
    clock.AdvanceMs(1000);
    port.SetState(PortState::IDLE);
    EXPECT_EQ(port.m_ReservationCallTime, 1000u);
    EXPECT_EQ(stats.HalfHour()[CPortGroupStats::ReservedCalls], 1);
}

TEST_F(PortsTest, FirstIdleCreditsTimeToTheNextHalfHourOnce) {
    // At 10:10:00 the next half hour starts in 1200 s. The first IDLE from the initial mark
    // credits 1,200,000 ms of idle, once.
    SetNow(1709806200);  // 2024-03-07 10:10:00 UTC
    CPort port(&timer, &stats, nullptr);
    EXPECT_EQ(port.m_UsageMark, kUsageInitial);
    port.SetState(PortState::PORT_SEND_QUERY_DEVICE_REQ);
    port.SetState(PortState::IDLE);
    EXPECT_EQ(port.m_IdleTime, 1200000u);
    EXPECT_EQ(stats.HalfHour()[CPortGroupStats::IdleAddMs], 1200000);
    EXPECT_EQ(stats.m_bCTIFailover, 0);
    // The same state again changes nothing, not even the state time.
    int64_t stamp = port.m_StateTime;
    AdvanceSeconds(5);
    // Setting the state the port already has leaves m_StateTime and the idle credit untouched.
    port.SetState(PortState::IDLE);
    EXPECT_EQ(port.m_StateTime, stamp);
    EXPECT_EQ(stats.HalfHour()[CPortGroupStats::IdleAddMs], 1200000);
}

TEST_F(PortsTest, AllocationIsRoundRobinAndSkipsBusyPorts) {
    // Four ports allocate in map order. A fifth request returns null and no port is free.
    Map({10, 11, 12, 13});
    std::vector<int32_t> got;
    std::vector<CPort*> ports;
    for (int i = 0; i < 4; ++i) {
        CPort* p =
            manager->AllocatePort(PortOwner::DIALER_PREVIEW_DIRECT, nullptr, PortState::GET_RECORD);
        ASSERT_NE(p, nullptr);
        got.push_back(p->m_PortID);
        ports.push_back(p);
    }
    EXPECT_EQ(got, (std::vector<int32_t>{10, 11, 12, 13}));
    EXPECT_EQ(
        manager->AllocatePort(PortOwner::DIALER_PREVIEW_DIRECT, nullptr, PortState::GET_RECORD),
        nullptr);
    EXPECT_EQ(manager->CountFreePorts(), 0);
    // After port 12 is released, the next allocation gets it. It is the fifth successful
    // allocation, hence seq 5.
    manager->ReleasePort(12, false);
    CPort* again =
        manager->AllocatePort(PortOwner::DIALER_PREVIEW_DIRECT, nullptr, PortState::GET_RECORD);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->m_PortID, 12);
    EXPECT_EQ(again->m_AllocationSeq, 5u);
    // The peak busy count stays at 4 after the release.
    EXPECT_EQ(manager->m_MaxBusyPorts, 4);
    manager->ReleasePort(99, false);  // not configured: logged only
    EXPECT_TRUE(Logged("(PortMgr)\tReleasePort(): Called with un-configured port ID: [99]."));
}

TEST_F(PortsTest, GapInPortNumbersIsSkippedWithoutUsingAnAttempt) {
    Map({10, 12, 13});  // 11 missing: the round robin visits 10..12
    CPort* a = manager->AllocatePort(PortOwner::DIALER_PREVIEW, nullptr, PortState::GET_RECORD);
    CPort* b = manager->AllocatePort(PortOwner::DIALER_PREVIEW, nullptr, PortState::GET_RECORD);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->m_PortID, 10);
    EXPECT_EQ(b->m_PortID, 12);
    EXPECT_EQ(manager->AllocatePort(PortOwner::DIALER_PREVIEW, nullptr, PortState::GET_RECORD),
              nullptr);
}

// Rate 5 per second over a 2 s throttle time gives a count of 10. With factor 2, a refusal also
// needs 10 * 2 = 20 pending dials.
TEST_F(PortsTest, ThrottleRefusesOnlyWhileEnoughDialsArePending) {
    std::vector<int32_t> numbers;
    std::vector<PortMapEntry> map;
    for (int32_t p = 1; p <= 40; ++p) map.push_back({p, "s"});
    ASSERT_TRUE(manager->Init(map));
    manager->SetThrottleTime(2, 2);
    manager->SetPortThrottle(5.0);
    ASSERT_EQ(manager->GetPortThrottleCount(), 10u);
    // Ten young dials reach the count, but the refusal also needs 20 pending.
    for (int i = 0; i < 20; ++i)
        ASSERT_NE(
            manager->AllocatePort(PortOwner::DIALER_PREDICTIVE, nullptr, PortState::DIAL_CUSTOMER),
            nullptr)
            << i;
    EXPECT_EQ(manager->PendingDialCount(), 20u);
    // Twenty young dials and 20 pending: this one is refused.
    EXPECT_EQ(
        manager->AllocatePort(PortOwner::DIALER_PREDICTIVE, nullptr, PortState::DIAL_CUSTOMER),
        nullptr);
    // Unthrottled owners pass anyway.
    EXPECT_NE(manager->AllocatePort(PortOwner::DIALER_PREVIEW, nullptr, PortState::GET_RECORD),
              nullptr);
    // The SIP side takes dials up: fewer pending, allowed again.
    manager->RemovePendingDial(1);
    EXPECT_NE(
        manager->AllocatePort(PortOwner::DIALER_PREDICTIVE, nullptr, PortState::DIAL_CUSTOMER),
        nullptr);
    EXPECT_EQ(
        manager->AllocatePort(PortOwner::DIALER_PREDICTIVE, nullptr, PortState::DIAL_CUSTOMER),
        nullptr);
    // Old entries no longer count as young.
    AdvanceSeconds(2);
    EXPECT_NE(
        manager->AllocatePort(PortOwner::DIALER_PREDICTIVE, nullptr, PortState::DIAL_CUSTOMER),
        nullptr);
    // A tiny rate still dials: the minimum is 0.5 per second.
    manager->SetPortThrottle(0.0);
    EXPECT_DOUBLE_EQ(manager->GetPortThrottle(), 0.5);
    // A new throttle time counts at once, at the rate in use.
    manager->SetThrottleTime(4, 2);
    EXPECT_EQ(manager->GetPortThrottleCount(), 2u);
}

// The young-dial count alone decides: once enough old dials are pending, or
// with no pending-dial factor, the allocation with N-1 young dials passes and
// the one with N is refused.
TEST_F(PortsTest, ThrottleRefusesAtTheYoungDialCount) {
    // With factor 2, the 20 old dials plus the young ones exceed the 20 pending needed. With
    // factor 0, no pending total is required.
    struct Case {
        const char* name;
        int32_t factor;
        int oldDials;  // pending, older than the throttle time
    } cases[] = {{"old dials make up the total", 2, 20}, {"no pending-dial factor", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds a fresh manager, so the pending dials from the previous case do not
        // carry over.
        manager = std::make_unique<CPortManager>(feed.get(), &adapter, &timer, &stats);
        stats.SetPortManager(manager.get());
        std::vector<PortMapEntry> map;
        for (int32_t p = 1; p <= 40; ++p) map.push_back({p, "s"});
        ASSERT_TRUE(manager->Init(map));
        manager->SetThrottleTime(2, c.factor);
        manager->SetPortThrottle(5.0);
        ASSERT_EQ(manager->GetPortThrottleCount(), 10u);
        const auto dial = [&] {
            return manager->AllocatePort(PortOwner::DIALER_PREDICTIVE, nullptr,
                                         PortState::DIAL_CUSTOMER);
        };
        // The old dials are made first, then aged past the 2 s throttle time. Only the next ten
        // count as young.
        for (int i = 0; i < c.oldDials; ++i) ASSERT_NE(dial(), nullptr) << i;
        AdvanceSeconds(2);
        for (int young = 0; young < 10; ++young) ASSERT_NE(dial(), nullptr) << "young " << young;
        EXPECT_EQ(manager->PendingDialCount(), static_cast<size_t>(c.oldDials + 10));
        EXPECT_EQ(dial(), nullptr) << "ten young dials";
    }
}

// The hook gets every call instance the sweep hands back, with "PortManager" as the sender.
TEST_F(PortsTest, OrphanSweepReturnsReservedRecordAndHangsUpTheCall) {
    Map({1, 2, 3, 4});
    CSkillGroup* group = MakeGroup(7);
    std::vector<CCallInstance*> posted;
    manager->SetHooks({[&](CCallInstance* ci, const char* sender) {
        EXPECT_STREQ(sender, "PortManager");
        posted.push_back(ci);
    }});
    // A predictive customer port: the customer manager's call instance.
    CPort* port =
        manager->AllocatePort(PortOwner::DIALER_PREDICTIVE, group, PortState::DIAL_CUSTOMER);
    ASSERT_NE(port, nullptr);
    CCustomer* record = NewRecord(Dlr{}, 7);
    record->SetCallResults(CallResult::DIAL_RESERVED, port->m_PortID);
    auto* instance = new CCallInstance();
    instance->m_pCustomer = record;
    instance->m_pSkillGroup = group;
    instance->m_pPort = port;
    port->m_pCallInstance = instance;
    port->m_bCallActive = 1;
    const int32_t id = port->m_PortID;

    // The port stays DIAL_CUSTOMER for 1200 s without being swept. One second more and it counts
    // as stuck.
    AdvanceSeconds(1200);
    EXPECT_FALSE(manager->CheckForOrphans());  // 1200 s is not yet stuck
    AdvanceSeconds(1);
    EXPECT_TRUE(manager->CheckForOrphans());
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], instance);
    EXPECT_EQ(posted[0]->m_pCustomer, record);
    // The sweep hangs the call up through the SIP dispatch, frees the port, detaches its call
    // instance and sets m_bCTIEnd.
    EXPECT_EQ(sip.hangups, (std::vector<int32_t>{id}));
    EXPECT_EQ(port->m_Owner, PortOwner::NONE);
    EXPECT_EQ(port->m_pCallInstance, nullptr);
    EXPECT_TRUE(port->m_bCTIEnd);
    // The test still owns the record and the instance and deletes them here.
    delete record;
    delete instance;
}

TEST_F(PortsTest, OrphanSweepClearsTheCallOfAnAgentStillHeldAvailable) {
    // CTI client that records the call ID of each connection it is asked to clear.
    struct FakeCTI : CCTIAdapter {
        std::vector<int32_t> cleared;  // call ids
        void ClientEventReportReq(int32_t) override {}
        bool ClearConnection(const CCall& call) override {
            cleared.push_back(call.m_nCallID);
            return true;
        }
    } cti;
    // Installed globally for this sweep only, then cleared before the next checks.
    g_pCTIAdapter.store(&cti);
    Map({1, 2, 3});
    CSkillGroup* group = MakeGroup(4);
    // Two reserved agents with their reservation calls: one still held
    // available, one whose call has not begun yet.
    CPort* held = manager->AllocatePort(PortOwner::RESERVE_PREDICTIVE, group, PortState::GET_AGENT);
    CPort* waiting =
        manager->AllocatePort(PortOwner::RESERVE_PREDICTIVE, group, PortState::GET_AGENT);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(waiting, nullptr);
    held->SetCall(new CCall());
    held->SetCallID(77);
    held->SetState(PortState::AGENT_AVAILABLE);
    waiting->SetCall(new CCall());
    waiting->SetCallID(78);
    waiting->SetState(PortState::WAIT_FOR_BEGIN);

    AdvanceSeconds(1201);
    EXPECT_TRUE(manager->CheckForOrphans());
    g_pCTIAdapter.store(nullptr);
    // Only the port in AGENT_AVAILABLE has its call cleared through CTI. The one in WAIT_FOR_BEGIN
    // is freed without a clear.
    EXPECT_EQ(cti.cleared, std::vector<int32_t>{77});
    // Both are freed, their call records with them.
    EXPECT_EQ(held->m_Owner, PortOwner::NONE);
    EXPECT_EQ(waiting->m_Owner, PortOwner::NONE);
    EXPECT_EQ(held->m_pCallInstance, nullptr);

    // Without a CTI client the port is still released.
    CPort* again =
        manager->AllocatePort(PortOwner::RESERVE_PREDICTIVE, group, PortState::GET_AGENT);
    ASSERT_NE(again, nullptr);
    again->SetCall(new CCall());
    again->SetState(PortState::AGENT_AVAILABLE);
    AdvanceSeconds(1201);
    EXPECT_TRUE(manager->CheckForOrphans());
    EXPECT_EQ(again->m_Owner, PortOwner::NONE);
}

// The SIP dispatch thread takes dials up (removing their pending entries)
// while the dispatch thread allocates and releases ports: the pending dials
// are only touched under the manager's lock.
TEST_F(PortsTest, PendingDialsTakenUpFromAnotherThreadWhileAllocating) {
    // Sixty-four ports with a high throttle rate. Meanwhile the other thread keeps removing
    // pending dials for every port.
    std::vector<PortMapEntry> map;
    for (int32_t p = 1; p <= 64; ++p) map.push_back({p, "st" + std::to_string(p)});
    ASSERT_TRUE(manager->Init(map));
    manager->SetPortThrottle(1000.0);
    std::atomic<bool> done{false};
    std::thread sip([&] {
        while (!done.load())
            for (int32_t p = 1; p <= 64; ++p) manager->RemovePendingDial(p);
    });
    std::vector<CPort*> busy;
    for (int round = 0; round < 2000; ++round) {
        if (CPort* p = manager->AllocatePort(PortOwner::DIALER_PREDICTIVE, nullptr,
                                             PortState::DIAL_CUSTOMER))
            busy.push_back(p);
        // Keeps at most 32 ports busy and releases the oldest every third round, so allocations
        // and releases interleave with the removals.
        if (busy.size() > 32 || (busy.size() > 0 && round % 3 == 0)) {
            manager->ReleasePort(busy.front(), false);
            busy.erase(busy.begin());
        }
    }
    done = true;
    sip.join();
    // Releasing a port drops its pending entry, so no more entries can remain than ports still
    // busy. Releasing all of them leaves none.
    EXPECT_LE(manager->PendingDialCount(), busy.size());
    for (CPort* p : busy) manager->ReleasePort(p, false);
    EXPECT_EQ(manager->PendingDialCount(), 0u);
    EXPECT_TRUE(manager->AllPortsFree());
}

TEST_F(PortsTest, OverdueHangupIsMarkedHungUpOrDisablesAPhoneProtocolPort) {
    Map({1, 2});
    CPort* a = manager->GetPort(1);
    a->SetState(PortState::TIMEOUT);
    a->m_bHungUp = 0;
    a->m_bCallActive = 1;
    // The hang-up was requested 16 s ago, but the state time is fresh. The sweep treats it as an
    // overdue hang-up, not a stuck port.
    a->m_HangupRequestTime = PortNow();
    AdvanceSeconds(16);
    a->m_StateTime = PortNow();  // not stuck, only the hang-up is overdue
    manager->CheckForOrphans();
    EXPECT_TRUE(a->m_bHungUp);

    manager->SetDialerType(DIALER_TYPE_SOFTPHONE);
    CPort* b = manager->GetPort(2);
    b->SetState(PortState::TIMEOUT);
    b->m_bHungUp = 0;
    b->m_HangupRequestTime = PortNow();
    // For the softphone type, an overdue hang-up asks the adapter to reset the port. A refusal
    // disables the port and logs it with a three-digit number.
    adapter.agreeReset = false;
    AdvanceSeconds(16);
    b->m_StateTime = PortNow();
    manager->CheckForOrphans();
    EXPECT_TRUE(b->m_bDisabled);
    EXPECT_TRUE(Logged("(PortMgr)\tCheckForOrphans(): Port: [002] is not responding."));
}

TEST_F(PortsTest, LongestWaitingAgentIsPickedAndPaired) {
    Map({1, 2, 3, 4});
    CSkillGroup* group = MakeGroup(3);
    // The first two agents are reserved in the same second and the third 3 s later. All three are
    // made available together.
    CPort* first =
        manager->AllocatePort(PortOwner::RESERVE_PREDICTIVE, group, PortState::GET_AGENT);
    CPort* second =
        manager->AllocatePort(PortOwner::RESERVE_PREDICTIVE, group, PortState::GET_AGENT);
    AdvanceSeconds(3);
    CPort* third =
        manager->AllocatePort(PortOwner::RESERVE_PREDICTIVE, group, PortState::GET_AGENT);
    CPort* customer =
        manager->AllocatePort(PortOwner::DIALER_PREDICTIVE, group, PortState::DIAL_CUSTOMER);
    for (CPort* p : {first, second, third}) p->SetState(PortState::AGENT_AVAILABLE);
    // The reservation call's record names the agent's device once the agent answers.
    for (auto [port, device] : {std::pair{first, "4700"}, std::pair{second, "4711"}})
        port->SetCall(new CCall(device));
    std::string target;
    // Same second: the first met in table order.
    CPort* pick =
        manager->GetAgentWaitingLongestTimr(group, PortOwner::RESERVE_PREDICTIVE, customer, target);
    ASSERT_EQ(pick, first);
    EXPECT_EQ(target, "4700");
    EXPECT_EQ(first->m_State, PortState::AGENT_RESERVE);
    EXPECT_EQ(customer->m_pPairedPort, first);
    EXPECT_EQ(first->m_pPairedPort, customer);
    // Picked agents are no longer available, so later picks return second, then third, then null.
    EXPECT_EQ(
        manager->GetAgentWaitingLongestTimr(group, PortOwner::RESERVE_PREDICTIVE, nullptr, target),
        second);
    EXPECT_EQ(
        manager->GetAgentWaitingLongestTimr(group, PortOwner::RESERVE_PREDICTIVE, nullptr, target),
        third);
    EXPECT_EQ(
        manager->GetAgentWaitingLongestTimr(group, PortOwner::RESERVE_PREDICTIVE, nullptr, target),
        nullptr);
    // Releasing the customer port clears the agent's back link.
    manager->ReleasePort(customer, false);
    EXPECT_EQ(first->m_pPairedPort, nullptr);
    // Agent ports are found by station with their flag.
    int32_t number = 0, context = 7;
    bool agent = false;
    // Port 1 is an agent port, so the flag is set and context is written as 0.
    EXPECT_TRUE(manager->FindStation("st1", number, context, agent));
    EXPECT_EQ(number, 1);
    EXPECT_EQ(context, 0);
    EXPECT_TRUE(agent);
    EXPECT_FALSE(manager->FindStation("st9", number));
    // The SIP side may rename a station: the new name finds the port, the old one nothing.
    manager->GetPort(1)->SetStationName("st9");
    EXPECT_TRUE(manager->FindStation("st9", number));
    EXPECT_EQ(number, 1);
    EXPECT_FALSE(manager->FindStation("st1", number));
}

TEST_F(PortsTest, BlockedPortIsAlarmedAndReleasedAfterTenSeconds) {
    Map({1, 2});
    // The blocked port is checked when an allocation runs. At 9 s it is not alarmed; at 10 s it
    // is.
    CPort* p = manager->AllocatePort(PortOwner::DIALER_PREVIEW, nullptr, PortState::GET_RECORD);
    ASSERT_NE(p, nullptr);
    p->Block();
    AdvanceSeconds(9);
    manager->AllocatePort(PortOwner::DIALER_PREVIEW, nullptr, PortState::GET_RECORD);
    EXPECT_FALSE(p->m_bAlarmRaised);
    AdvanceSeconds(1);
    manager->AllocatePort(PortOwner::DIALER_PREVIEW, nullptr, PortState::GET_RECORD);
    EXPECT_TRUE(p->m_bAlarmRaised);
    EXPECT_TRUE(Logged("(CPORT)\tRaiseAlarm(): Port: [001] is down."));
    p->UnblockPort();
    EXPECT_TRUE(Logged("(CPORT)\tUnblockPort(): Port: [001] is back up."));
    // Blocked again later: alarmed again.
    p->Block();
    AdvanceSeconds(10);
    manager->AllocatePort(PortOwner::DIALER_PREVIEW, nullptr, PortState::GET_RECORD);
    EXPECT_TRUE(p->m_bAlarmRaised);
    size_t downs = 0;
    // Blocking again after an unblock raises a new alarm, so the down line appears twice.
    for (const auto& line : Lines()) downs += line == "(CPORT)\tRaiseAlarm(): Port: [001] is down.";
    EXPECT_EQ(downs, 2u);
}

TEST_F(PortsTest, FreeCountFollowsOwnersAndStatesWithoutAWalk) {
    Map({1, 2, 3, 4, 5, 6});
    // Counts free ports by walking the table, treating a port as free when it has no owner and is
    // IDLE. The running count must match this.
    auto walk = [&] {
        int32_t n = 0;
        CPortManager::Position pos;
        for (bool more = manager->GetStartPosition(pos); more;) {
            CPort* p = manager->GetNextPort(pos);
            if (p == nullptr) break;
            n += p->m_Owner == PortOwner::NONE && p->m_State == PortState::IDLE;
        }
        return n;
    };
    EXPECT_EQ(manager->CountFreePorts(), 6);
    EXPECT_TRUE(manager->AllPortsFree());
    CPort* a = manager->AllocatePort(PortOwner::DIALER_PREDICTIVE, nullptr, PortState::GET_RECORD);
    CPort* b = manager->AllocatePort(PortOwner::RESERVE_PREDICTIVE, nullptr, PortState::GET_AGENT);
    manager->AllocatePort(PortOwner::DIALER_PREVIEW, nullptr, PortState::GET_RECORD);
    // A free port under the device check is not free; one set IDLE again is.
    CPort* checked = manager->GetPort(6);
    // Ports 1 to 3 are allocated and port 6 is in the device check, leaving ports 4 and 5 free.
    checked->SetState(PortState::PORT_SEND_QUERY_DEVICE_REQ);
    EXPECT_EQ(manager->CountFreePorts(), 2);
    EXPECT_EQ(walk(), 2);
    a->SetState(PortState::DIAL_CUSTOMER);
    // An owned port that goes back to IDLE is still not free. Releasing b brings the count to 3.
    a->SetState(PortState::IDLE);  // still owned
    manager->ReleasePort(b, false);
    EXPECT_EQ(manager->CountFreePorts(), 3);
    EXPECT_EQ(walk(), 3);
    EXPECT_EQ(manager->m_MaxBusyPorts, 3);  // raised at allocations
    checked->SetState(PortState::IDLE);
    manager->ReleasePort(a, true);
    EXPECT_EQ(manager->CountFreePorts(), walk());
    EXPECT_FALSE(manager->AllPortsFree());
    // Port 3 is the third allocation from above and the last port still owned.
    manager->ReleasePort(3, false);
    EXPECT_TRUE(manager->AllPortsFree());
    // The phone-protocol type walks the ports: hang-up time and flags count.
    manager->SetDialerType(DIALER_TYPE_SOFTPHONE);
    EXPECT_EQ(manager->CountFreePorts(), 0) << "none has been idle its hang-up time";
    AdvanceSeconds(2);
    EXPECT_EQ(manager->CountFreePorts(), 6);
}

TEST_F(PortsTest, DumpShowsOwnersStatusAndHeader) {
    Map({1, 2});
    CPort* p = manager->AllocatePort(PortOwner::RESERVE_PREVIEW, nullptr, PortState::GET_RECORD);
    p->SetPhone("5551234");
    // After 65 s the time column reads 01:05. A free port shows "-" as its phone and Y for
    // on-hook.
    AdvanceSeconds(65);
    std::string csv;
    manager->DumpPorts(true, csv);
    EXPECT_EQ(csv,
              "Port,Time,Owner,Status,Phone,Skill,On-Hook,Daler-Station,Call-ID\n"
              "1,01:05,RESERVE PREVIEW,Reserve Agent,5551234,0,N,st1,0\n"
              "2,00:00,NONE,IDLE,-,0,Y,st2,0\n");
    std::string one;
    // Port 5 is not in the map, so DumpPort writes only the one line.
    manager->DumpPort(5, false, one);
    EXPECT_EQ(one, "Port: [005] is not configured.\n");
}

TEST_F(PortsTest, AllocationAndReleaseFeedTheStatistics) {
    Map({1});
    CSkillGroup* group = MakeGroup(42);
    CPort* p = manager->AllocatePort(PortOwner::DIALER_PREVIEW, group, PortState::GET_RECORD);
    manager->ReleasePort(p, false);
    // The feed sends on its own thread, so this polls up to 5 s for both messages before reading
    // them under the lock.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(feedLock);
            if (feedSent.size() >= 2) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "feed sent nothing";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> g(feedLock);
    // The first message is 44 bytes and starts with 290. The values at offsets 12 and 20 match the
    // single port 1 and group 42. The second message starts with 300.
    ASSERT_EQ(feedSent[0].size(), 44u);
    EXPECT_EQ(Rd32(feedSent[0].data(), 0), 290);
    EXPECT_EQ(Rd32(feedSent[0].data(), 8), 10);
    EXPECT_EQ(Rd32(feedSent[0].data(), 12), 1);
    EXPECT_EQ(Rd32(feedSent[0].data(), 20), 42);
    EXPECT_EQ(Rd32(feedSent[1].data(), 0), 300);
}

}  // namespace

TEST_F(PortsTest, CollectedPortMapBytesBuildThePortsAndABadCountIsDropped) {
    // {220, count, 0} then entries of dialer ID, port number, station[12].
    auto entry = [](std::vector<uint8_t>& m, int32_t port, const char* station) {
        // Each entry is 20 bytes: dialer ID 1 in the first byte, the port little-endian at offset
        // 4, and the station zero-padded from offset 8.
        uint8_t e[20] = {1};
        for (int i = 0; i < 4; ++i) e[4 + i] = static_cast<uint8_t>(port >> (8 * i));
        std::memcpy(e + 8, station, std::strlen(station));
        m.insert(m.end(), e, e + 20);
    };
    // A 12-byte header declares two entries. Two entries need 12 + 2 * 20 = 52 bytes in all.
    std::vector<uint8_t> map = {220, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    entry(map, 7, "2007");
    entry(map, 300, "2300");

    // A count beyond the bytes given builds nothing.
    manager->Init(map.data(), map.size() - 1);
    EXPECT_EQ(manager->GetConfiguredPorts(), 0);

    // Port 300 was written as bytes 0x2C, 0x01. It is read back whole and found by its station
    // "2300".
    manager->Init(map.data(), map.size());
    EXPECT_EQ(manager->GetConfiguredPorts(), 2);
    int32_t port = -1;
    ASSERT_TRUE(manager->FindStation("2300", port));
    EXPECT_EQ(port, 300);
    ASSERT_NE(manager->GetPort(7), nullptr);
}
