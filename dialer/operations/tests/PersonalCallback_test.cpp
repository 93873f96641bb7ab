// Personal callbacks on the dispatch tick, with the real callback group,
// customer manager and port manager and a fake distributor: a due record
// inside its window is handed on with its two ports, one outside its window
// or whose agent is logged out comes back with its result (once), a port
// shortage is counted once in the group's demand, maintenance flushes, and
// the record requests keep their interval and their cap.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/model/CCustomerManager.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortGroupStats.h"
#include "dialer/model/CPortManager.h"
#include "dialer/operations/CPersonalCallback.h"
#include "dialer/tests/DialerDataTestSupport.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVLLibrary.h"
#include "runtime/CThreadTimer.h"
#include "telephony/TelephonyAdapter.h"

namespace {

using namespace dialertest;

struct FakeAdapter : CTelephonyAdapter {
    // Hangups and resets always report success, so port releases in these tests never fail at the
    // telephony side.
    bool Hangup(const char*, int32_t) override { return true; }
    bool Reset(int32_t) override { return true; }
    void ResetChannel(int32_t) override {}
};

struct FakeSip : ISipDispatch {
    void Hangup(int32_t, int32_t) override {}
    // CancelChannel always returns false.
    bool CancelChannel(int32_t, int32_t, const char*) override { return false; }
};

// Each callback request the dispatch hands to the distributor is copied into requests. When run is
// set it is then called, acting as the callback reservation.
struct FakeDistributor : IDialerDistributor {
    bool ready = true;
    bool canRun = true;  // a callback reservation is built in
    std::vector<DistributorCallbackRequest> requests;
    // What the callback reservation does with the request, if anything.
    std::function<void(const DistributorCallbackRequest&)> run;

    void OnMessage(int32_t id, void* data, int32_t, int32_t) override {
        // Other messages, and a callback request with no data, are ignored.
        if (id != DISTRIBUTOR_MSG_CALLBACK_REQUEST || data == nullptr) return;
        const auto& r = *static_cast<DistributorCallbackRequest*>(data);
        requests.push_back(r);
        if (run) run(r);
    }
    int32_t GetRegisteredPortCount() override { return 0; }
    void DialerDisconnectHandler() override {}
    void StartRestrictiveDialingThread() override {}
    bool IsValidHandle(MaintenanceEvent) override { return false; }
    void SignalEvent(MaintenanceEvent) override {}
    void Dump(bool, std::string&) override {}
    void SetConfig(const DialerDistributorConfig&) override {}
    bool IsReady() override { return ready; }
    bool CanRunCallbacks() override { return canRun; }
};

// The call result and SIP response code from one callback record sent back to the campaign
// manager.
struct Returned {
    int32_t result;
    int32_t sipCode;
};

class PersonalCallbackTest : public DialerDataTest {
protected:
    void SetUp() override {
        DialerDataTest::SetUp();
        // The feed's sink accepts every message. The feed is started before the port manager,
        // which is built on it.
        feed = std::make_unique<CStatisticFeed>([](const uint8_t*, size_t) { return true; });
        ASSERT_TRUE(feed->Start(kThreadModeWait, 0));
        ports = std::make_unique<CPortManager>(feed.get(), &adapter, &timer, &stats);
        // The statistics and the port manager refer to each other, so the link is made once both
        // exist.
        stats.SetPortManager(ports.get());
        g_pSipDispatch.store(&sip);
        // The SIP dispatch and the distributor are published before CPersonalCallback is built on
        // these components.
        components.distributor.store(&distributor);
        callbacks = std::make_unique<CPersonalCallback>(&components, ports.get());
        group = CSkillGroupManager::Instance()->Get(kCallbackSkillGroupID);
        ASSERT_NE(group, nullptr);
    }
    void TearDown() override {
        // The callback object goes first because it holds the port manager, and the SIP dispatch
        // is cleared before the ports go.
        callbacks.reset();
        g_pSipDispatch.store(nullptr);
        ports.reset();
        feed.reset();
        DialerDataTest::TearDown();
    }
    // Maps count ports, numbered from 0, with port p on station "st<p>". Init must succeed.
    void Map(int count) {
        std::vector<PortMapEntry> map;
        for (int p = 0; p < count; ++p) map.push_back({p, "st" + std::to_string(p)});
        ASSERT_TRUE(ports->Init(map));
    }
    // Message 500 as the campaign manager sends it; the configuration
    // listener sets the group's own flag.
    void Configure(int32_t enabled, int32_t retry = 45, int32_t checkTicks = 300) {
        // A 28-byte message of little-endian 32-bit words: type 500 at offset 0, retry at 12,
        // check ticks at 16, 3 at 20 and the enabled flag at 24.
        uint8_t m[28] = {};
        Le32(m, 0, 500);
        Le32(m, 12, retry);
        Le32(m, 16, checkTicks);
        Le32(m, 20, 3);
        Le32(m, 24, enabled);
        // The group flag is set here, as the listener would set it, before the callback object
        // reads the message.
        group->PersonalCallbackEnabled = enabled == 1;
        callbacks->Configure(m, sizeof m);
    }
    CCustomer* AddCallback(const Pcb& c) {
        CCustomer* r = NewCallback(c);
        // Adds the record to the callback group, where the tick looks for due records.
        group->Add(r, true);
        return r;
    }
    // The callback records sent back (530), in order.
    std::vector<Returned> Results() {
        std::vector<Returned> out;
        // A callback record is a message of size res::kSize whose first word is
        // res::kTypeCallback.
        for (const auto& m : services.sent)
            if (m.size() == res::kSize && Rd32(m.data(), 0) == res::kTypeCallback)
                out.push_back({Rd32(m.data(), res::CallResult.callback),
                               Rd32(m.data(), res::SIPResponseCode.callback)});
        return out;
    }
    size_t RecordRequests() {
        size_t n = 0;
        // A record request is a 12-byte message of type 520, and every one must carry 0 and 10 in
        // its next two words.
        for (const auto& m : services.sent)
            if (m.size() == 12 && Rd32(m.data(), 0) == 520) {
                EXPECT_EQ(Rd32(m.data(), 4), 0);
                EXPECT_EQ(Rd32(m.data(), 8), 10);
                ++n;
            }
        return n;
    }

    CThreadTimer timer{1};
    CPortGroupStats stats;
    FakeAdapter adapter;
    FakeSip sip;
    std::unique_ptr<CStatisticFeed> feed;
    std::unique_ptr<CPortManager> ports;
    DialerComponents components;
    FakeDistributor distributor;
    std::unique_ptr<CPersonalCallback> callbacks;
    CSkillGroup* group = nullptr;
};

TEST_F(PersonalCallbackTest, ADueCallbackInsideItsWindowIsHandedOnWithItsTwoPorts) {
    Map(4);
    Configure(1, 45);
    CCustomer* record = AddCallback(Pcb{});
    // One second past kNow makes the default record due.
    SetNow(kNow + 1);  // due
    callbacks->WakeUp();

    ASSERT_EQ(distributor.requests.size(), 1u);
    const DistributorCallbackRequest& r = distributor.requests[0];
    EXPECT_EQ(r.group, group);
    EXPECT_EQ(r.record, record);
    EXPECT_EQ(r.count, 1);
    EXPECT_STREQ(r.mode, "A");
    EXPECT_STREQ(r.type, "O");
    ASSERT_NE(r.reservationPort, nullptr);
    ASSERT_NE(r.dialerPort, nullptr);
    // Two distinct ports are taken, one reserving the agent and one to dial, so 2 of the 4 mapped
    // ports stay free.
    EXPECT_NE(r.reservationPort, r.dialerPort);
    EXPECT_EQ(r.reservationPort->m_Owner, PortOwner::RESERVE_CALLBACK);
    EXPECT_EQ(r.dialerPort->m_Owner, PortOwner::DIALER_CALLBACK);
    EXPECT_EQ(r.dialerPort->GetState(), PortState::FIND_AGENT);
    EXPECT_EQ(ports->CountFreePorts(), 2);
    // The record is marked reserved, changes to the preview call type and takes its retry time
    // from Configure (45).
    EXPECT_EQ(record->GetCallResult(), CallResult::DIAL_RESERVED);
    EXPECT_EQ(record->GetCTICallType(), kCallTypePreview);
    EXPECT_EQ(record->GetReserveRetryTime(), 45);
    EXPECT_TRUE(Results().empty());

    // Taken: the next ticks do not hand it on again.
    callbacks->WakeUp();
    EXPECT_EQ(distributor.requests.size(), 1u);
}

// With no callback reservation built in, nothing would run the callback: the
// record stays idle in its group and no port is taken.
TEST_F(PersonalCallbackTest, WithoutACallbackReservationTheRecordStaysAndNoPortIsTaken) {
    Map(4);
    Configure(1, 45);
    distributor.canRun = false;
    CCustomer* record = AddCallback(Pcb{});
    SetNow(kNow + 1);  // due
    callbacks->WakeUp();
    // Nothing is requested, no port is taken and the record stays IDLE with no result sent.
    EXPECT_TRUE(distributor.requests.empty());
    EXPECT_EQ(ports->CountFreePorts(), 4);
    EXPECT_EQ(record->GetCallResult(), CallResult::IDLE);
    EXPECT_TRUE(Results().empty());

    // Once reservations can run, the same record is handed on, which shows it stayed in the group.
    distributor.canRun = true;
    callbacks->WakeUp();
    EXPECT_EQ(distributor.requests.size(), 1u);
}

TEST_F(PersonalCallbackTest, OutsideItsWindowTheRecordGoesBackOnceAsReserveFail) {
    Map(4);
    Configure(1);
    Pcb late;
    // The record's window closed an hour before now.
    late.start = kNow - 7200;
    late.end = kNow - 3600;
    AddCallback(late);
    SetNow(kNow + 1);
    // Two ticks but only one result: a record that is sent back leaves the group and cannot go
    // twice.
    callbacks->WakeUp();
    callbacks->WakeUp();

    EXPECT_TRUE(distributor.requests.empty());
    const std::vector<Returned> back = Results();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].result, CallResult::RESERVE_FAIL);
    EXPECT_EQ(group->GetCustomerCount(), 0);
    // No port is taken for a record outside its window.
    EXPECT_EQ(ports->CountFreePorts(), 4);
}

// The callback reservation finds the agent unusable, gives the ports back
// and closes the record: a logged-out agent's record goes back with its
// result, a not-ready agent's stays for a later try; neither goes twice.
TEST_F(PersonalCallbackTest, AnAgentNotLoggedOnReturnsTheRecordWithItsResultOnce) {
    struct Case {
        int32_t sipCode;
        size_t returned;
        int32_t left;
    };
    // The clock moves forward for each case, so each new record is due.
    int64_t now = kNow;
    for (const Case& c : {Case{kPcbAgentLoggedOut, 1, 0}, Case{kPcbAgentNotReady, 0, 1}}) {
        SCOPED_TRACE(c.sipCode);
        services.sent.clear();
        distributor.requests.clear();
        // The ports stay mapped across cases, so they are mapped only once.
        if (ports->GetConfiguredPorts() == 0) Map(4);
        Configure(1);
        // Acts as the callback reservation: both ports are freed, the SIP code and RESERVE_FAIL
        // are set, and the record is taken from the group and closed.
        distributor.run = [&](const DistributorCallbackRequest& r) {
            ports->ReleasePort(r.reservationPort, true);
            ports->ReleasePort(r.dialerPort, true);
            r.record->SetSIPResponseCode(c.sipCode);
            r.record->SetCallResults(CallResult::RESERVE_FAIL, 0);
            group->Remove(r.record);
            CCustomerManager::Instance()->SendCloseRecord(r.record);
        };
        Pcb pcb;
        // A different list id for each case, so the two records stay distinct.
        pcb.callbackListId = 600 + c.sipCode;
        AddCallback(pcb);
        SetNow(++now);
        callbacks->WakeUp();
        ASSERT_EQ(distributor.requests.size(), 1u);
        const std::vector<Returned> back = Results();
        // A logged-out agent's record is sent back once and the group is left empty. A not-ready
        // agent's record sends nothing and stays in the group.
        ASSERT_EQ(back.size(), c.returned);
        if (c.returned != 0) {
            EXPECT_EQ(back[0].result, CallResult::RESERVE_FAIL);
            EXPECT_EQ(back[0].sipCode, kPcbAgentLoggedOut);
        }
        EXPECT_EQ(group->GetCustomerCount(), c.left);
        EXPECT_EQ(ports->CountFreePorts(), 4);
        distributor.run = nullptr;
        // With run cleared, a further tick adds no result in either case.
        callbacks->WakeUp();  // a kept record waits for its retry time
        EXPECT_EQ(Results().size(), c.returned);
        // Clear the group for the next case.
        for (CCustomer* r = group->FirstRecord(); r != nullptr; r = group->FirstRecord()) {
            group->Remove(r);
            delete r;
        }
    }
}

TEST_F(PersonalCallbackTest, APortShortageGivesTheFirstPortBackAndIsCountedOnce) {
    Map(2);
    Configure(1);
    // One of the two ports is busy with predictive dialing, so only one is free.
    CPort* busy =
        ports->AllocatePort(PortOwner::DIALER_PREDICTIVE, group, PortState::DIAL_CUSTOMER);
    ASSERT_NE(busy, nullptr);
    CCustomer* record = AddCallback(Pcb{});
    SetNow(kNow + 1);
    // On each tick the callback takes the free port, finds no second port and gives the first
    // back. The shortage stays counted as 1, not once per tick.
    for (int tick = 0; tick < 3; ++tick) {
        callbacks->WakeUp();
        EXPECT_TRUE(distributor.requests.empty());
        EXPECT_EQ(ports->CountFreePorts(), 1) << "the first port is given back";
        EXPECT_EQ(record->GetCallResult(), CallResult::IDLE);
        EXPECT_EQ(group->AgentsToReserveDelta, 1) << "tick " << tick;
    }
    // With both ports free the record goes on, and its shortage count and port wait return to 0.
    ports->ReleasePort(busy, true);
    callbacks->WakeUp();
    ASSERT_EQ(distributor.requests.size(), 1u);
    EXPECT_EQ(group->AgentsToReserveDelta, 0);
    EXPECT_EQ(record->GetWaitingForPorts(), 0);
    EXPECT_TRUE(Results().empty());
}

TEST_F(PersonalCallbackTest, InMaintenanceARecordWhoseAgentIsNotOnACallbackIsFlushed) {
    Map(4);
    Configure(1);
    // Restrictive maintenance flushes the due record with DIALER_FLUSH instead of reserving it.
    services.state = DIALER_STATE_MM_RESTRICTIVE;
    AddCallback(Pcb{});
    SetNow(kNow + 1);
    callbacks->WakeUp();
    EXPECT_TRUE(distributor.requests.empty());
    const std::vector<Returned> back = Results();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].result, CallResult::DIALER_FLUSH);
    EXPECT_EQ(RecordRequests(), 0u) << "no records are asked for in maintenance";
}

TEST_F(PersonalCallbackTest, NothingIsServedWhileDisabledUnconfiguredOrTheDistributorIsNotReady) {
    Map(4);
    AddCallback(Pcb{});
    SetNow(kNow + 1);
    // Nothing is served in three cases: before any configuration, while the distributor is not
    // ready and after SetEnabled(false).
    callbacks->WakeUp();  // not configured
    Configure(1);
    distributor.ready = false;
    callbacks->WakeUp();
    distributor.ready = true;
    callbacks->SetEnabled(false);  // the campaign-manager link went down
    callbacks->WakeUp();
    EXPECT_TRUE(distributor.requests.empty());
    EXPECT_TRUE(Results().empty());
    EXPECT_EQ(RecordRequests(), 0u);
    // Configuring again turns serving back on, and the waiting record goes at the next tick.
    Configure(1);
    callbacks->WakeUp();
    EXPECT_EQ(distributor.requests.size(), 1u);
}

TEST_F(PersonalCallbackTest, RecordsAreAskedForEveryIntervalWhileTheCacheIsSmall) {
    Map(4);
    // With a check interval of 3, the first tick asks for records and then every fourth tick does:
    // ticks 1, 5 and 9 make 3 requests.
    Configure(1, 45, 3);
    // The first tick asks at once, then one in every four ticks.
    for (int tick = 1; tick <= 9; ++tick) callbacks->WakeUp();
    EXPECT_EQ(RecordRequests(), 3u);
    // Within the next four ticks one request is due, and its failed send must be logged.
    services.failSends = true;
    for (int tick = 0; tick < 4; ++tick) callbacks->WakeUp();
    EXPECT_TRUE(
        Logged("(CB)\tOnThreadWakeup(): Unable to request callback records from Campaign "
               "Manager."));
}

TEST_F(PersonalCallbackTest, AFullCacheAsksForNothingAndSaysSoEveryTick) {
    OVLLibrary& lib = OVLLibrary::Instance();
    // PROC2 tracing with the callback class set makes the wakeup lines appear in the log.
    lib.SetTraceMask(TRACE_LEVEL_PROC2);
    const uint8_t userData[2] = {0x00, 0x40};  // the callback class
    lib.SetUserData(userData, 2);
    Map(4);
    Configure(1, 45, 0);
    // The records are not due, because the clock does not move, so none leaves the cache.
    for (int i = 0; i < CPersonalCallback::kEnoughRecords; ++i) {
        Pcb pcb;
        pcb.callbackListId = 1000 + i;
        AddCallback(pcb);  // not due yet: the clock stays
    }
    for (int tick = 0; tick < 3; ++tick) callbacks->WakeUp();
    EXPECT_EQ(RecordRequests(), 0u);
    int lines = 0;
    for (const std::string& l : Lines())
        lines += l.rfind(
                     "(CB)\tOnThreadWakeup(): Dialer has enough PCB records; total records: "
                     "[5000]",
                     0) == 0;
    EXPECT_EQ(lines, 3);
}

}  // namespace
