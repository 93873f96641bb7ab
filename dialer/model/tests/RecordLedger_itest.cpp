// The accounting rule of the dialer, end to end over the real campaign-manager
// link: a few hundred records taken from the campaign-manager simulator
// through the dispatch thread, the configuration listener, the customer
// manager and the port manager, among them regular callbacks (some due
// tomorrow), personal callbacks and a batch whose count runs past its packet;
// the link dropped twice while records are out, then the stop. Every
// well-formed record comes back exactly once with its result and the
// configured peripheral ID, counted once in its group's statistics; none of a
// batch with a negative count is taken. The test plays the dialing mode and
// the pacing monitor: it asks for records (2000), "dials" the ones it gets and
// hands them back (2010), or puts back the ones it will not dial (2040).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerGlobals.h"
#include "dialer/cmlink/CDialerHUXRecover.h"
#include "dialer/cmlink/CHUXClient.h"
#include "dialer/cmlink/CHUXSocket.h"
#include "dialer/cmlink/CMMessages.h"
#include "dialer/cmlink/CMWire.h"
#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/cmlink/CampaignManagerLink.h"
#include "dialer/config/CConfigMsgListener.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CCustomerManager.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/node/DialerSkillGroupServices.h"
#include "events/HuxEventRecord.h"
#include "hux/tests/HuxTestEnv.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLSinks.h"
#include "platform/Registry.h"
#include "runtime/CThreadTimer.h"
#include "telephony/TelephonyAdapter.h"
#include "testing/peers/CampaignManagerSim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kGroupId = 5000;  // the simulator's first group
constexpr int32_t kRecords = 400;   // to be served on request, ids 1 to 400
constexpr int32_t kCallbackEvery = 20;        // id % 20: 0 a callback due tomorrow, 10 one due now
constexpr int32_t kPastPacketFirst = 100001;  // five records, the count claims nine
constexpr int32_t kPastPacket = 5;
constexpr int32_t kNegativeFirst = 200001;  // three records, count -1
constexpr int32_t kPersonalCallbacks = 6;   // callback-list ids 1 to 6
constexpr int32_t kToDial = 360;            // the rest goes back undialed at stop
constexpr int32_t kLines = 8;
constexpr int32_t kTickMs = 20;
constexpr uint16_t kPeripheralID = 4660;

uint16_t FreePort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

bool WaitFor(const std::function<bool()>& pred, uint32_t ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// The dialer's sends through the real link, counted by message type so the
// test can tell when the simulator has everything that left.
class CountingServices : public CDialerSkillGroupServices {
public:
    using CDialerSkillGroupServices::CDialerSkillGroupServices;
    int32_t SendToCampaignManager(const uint8_t* data, size_t length) override {
        int32_t rc = CDialerSkillGroupServices::SendToCampaignManager(data, length);
        if (rc == 0) {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_sent[CMMessageTypeOf(data, length)];
        }
        return rc;
    }
    size_t Sent(int32_t type) {
        std::lock_guard<std::mutex> g(m_lock);
        return m_sent[type];
    }

private:
    std::mutex m_lock;
    std::map<int32_t, size_t> m_sent;
};

// Counts what arrives on the dialer's socket, beside the dispatch thread.
class ArrivalCounter : public CHUXListener {
public:
    explicit ArrivalCounter(CEventDistributor* socket) : CHUXListener(socket) {}
    void OnHUXEvent(HuxEventRecord* r) override {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_seen[r->MessageType()];
    }
    size_t Seen(int32_t type) {
        std::lock_guard<std::mutex> g(m_lock);
        return m_seen[type];
    }

private:
    std::mutex m_lock;
    std::map<int32_t, size_t> m_seen;
};

struct FakeCallManager : CCallManager {
    CEventDistributor listeners;
    CEventDistributor& Listeners() override { return listeners; }
    int32_t GetCallCount() override { return 0; }
    void SetStuckCallTime(int32_t) override {}
    void DumpCallsForDevice(const char*, std::string&) override {}
    void DumpCalls(std::vector<std::string>&, int32_t) override {}
};

struct FakeFailover : IFailoverMonitor {
    void OnMessage(int32_t, void*, int32_t, int32_t) override {}
    int32_t GetActiveSide() override { return 0; }
    int32_t GetStandbySide() override { return -1; }
};

struct QuietTelephony : CTelephonyAdapter {
    bool Hangup(const char*, int32_t) override { return true; }
};

// Stands in for the pacing monitor: a disabled group is enabled again when
// the campaign manager says it has records (240/250).
class RecordsReadyMonitor : public ISkillGroupMonitor {
public:
    explicit RecordsReadyMonitor(CSkillGroup* group) : m_group(group) {}
    void OnMessage(int32_t id, void* data, int32_t, int32_t) override {
        if (id == kThreadMsgTick) {
            if (m_group->SkillGroupEnableStatus || m_exhausted) return;
            if (m_waitTicks > 0 && --m_waitTicks > 0) return;
            CMRecordsReadyQuery q;
            q.MessageType = CM_MSG_RECORDS_READY_QUERY;
            q.ClientType = 10;
            q.SkillGroupID = m_group->SkillGroupID;
            auto bytes = CMEncodeMessage(q);
            SkillGroupServices().SendToCampaignManager(bytes.data(), bytes.size());
            m_waitTicks = 25;  // asked again if no answer comes
            return;
        }
        if (id != DISPATCH_MSG_HUX_RECORD || data == nullptr) return;
        const auto* r = static_cast<const HuxEventRecord*>(data);
        CMRecordsReadyAnswer a;
        if (CMDecodeMessage(r->m_payload, r->m_usLength, &a) != CMStatus::Ok ||
            a.SkillGroupID != m_group->SkillGroupID)
            return;
        m_waitTicks = 0;
        if (a.RecordsAvailable)
            m_group->Enable();
        else
            m_exhausted = true;
    }
    void SetConfig(int32_t, int32_t) override {}

private:
    CSkillGroup* m_group;
    int32_t m_waitTicks = 0;
    bool m_exhausted = false;
};

// Stands in for a dialing mode, on the dispatch thread: takes ports, asks the
// customer manager for their records, "dials" each for one to three ticks and
// hands the call instance back with its result. After kToDial records it
// dials no more and puts back whatever it is still given.
class LedgerDialer : public IDialerDistributor {
public:
    LedgerDialer(CDispatch* dispatch, CPortManager* ports, CCustomerManager* customers,
                 CSkillGroup* group, CStatisticFeed* feed)
        : m_dispatch(dispatch),
          m_ports(ports),
          m_customers(customers),
          m_group(group),
          m_feed(feed) {}

    void OnMessage(int32_t id, void* data, int32_t, int32_t) override {
        if (id == CCustomerManager::kMsgRecordAnswer)
            OnRecord(static_cast<CPort*>(data));
        else if (id == kThreadMsgTick)
            OnTick();
    }

    // Holds the dispatch thread at its next tick until Resume.
    bool Pause() {
        std::unique_lock<std::mutex> g(m_lock);
        m_pauseRequested = true;
        return m_cv.wait_for(g, std::chrono::seconds(10), [&] { return m_paused; });
    }
    void Resume() {
        std::lock_guard<std::mutex> g(m_lock);
        m_pauseRequested = false;
        m_cv.notify_all();
    }

    std::atomic<int32_t> dialed{0};
    std::atomic<int32_t> closed{0};
    std::atomic<int32_t> inHand{0};  // calls up plus ports waiting for a record
    std::atomic<size_t> pendingClose{0};
    std::atomic<size_t> maxPendingClose{0};
    // Written on the dispatch thread, read after it stopped.
    std::map<int32_t, int32_t> expected;  // record ID -> result given
    std::map<int32_t, int32_t> closedWith;

    int32_t GetRegisteredPortCount() override { return kLines; }
    void DialerDisconnectHandler() override {}
    void StartRestrictiveDialingThread() override {}
    bool IsValidHandle(MaintenanceEvent) override { return false; }
    void SignalEvent(MaintenanceEvent) override {}
    void Dump(bool, std::string&) override {}
    void SetConfig(const DialerDistributorConfig&) override {}

private:
    struct Call {
        CPort* port;
        int32_t ticksLeft;
        int32_t result;
    };

    void OnRecord(CPort* port) {
        m_asked.erase(port);
        CCallInstance* instance = port->m_pCallInstance;
        if (instance == nullptr || instance->m_pCustomer == nullptr) {
            m_ports->ReleasePort(port, false);
            return;
        }
        if (dialed.load() >= kToDial) {
            // Not dialled: back to its group as it came.
            Detach(port);
            m_dispatch->QueueObject(CCustomerManager::kMsgResetRecord, instance);
            m_ports->ReleasePort(port, false);
            return;
        }
        CCustomer* record = instance->m_pCustomer;
        static constexpr int32_t kResults[] = {CallResult::VOICE, CallResult::NO_ANSWER,
                                               CallResult::BUSY, CallResult::DIAL_ERROR,
                                               CallResult::DIAL_RESERVED};
        const int32_t n = dialed.fetch_add(1);
        const int32_t result = kResults[n % 5];
        expected[record->GetDialingListID()] =
            result == CallResult::DIAL_RESERVED ? CallResult::STOPPED : result;
        port->SetState(PortState::DIAL_CUSTOMER);
        record->SetCallResults(CallResult::DIAL_RESERVED, port->m_PortID);
        record->SetDialed(true);
        m_feed->QueueRecordDialed(record->GetDialingListID(), record->GetCampaignID(),
                                  record->GetQueryRuleID(), record->GetZone());
        m_calls.push_back({port, 1 + n % 3, result});
    }

    void Detach(CPort* port) {
        CCallInstance* instance = port->m_pCallInstance;
        port->m_pCallInstance = nullptr;
        instance->m_pPort = nullptr;
    }

    void OnTick() {
        {
            std::unique_lock<std::mutex> g(m_lock);
            if (m_pauseRequested) {
                m_paused = true;
                m_cv.notify_all();
                m_cv.wait_for(g, std::chrono::seconds(20), [&] { return !m_pauseRequested; });
                m_paused = false;
            }
        }
        for (auto it = m_calls.begin(); it != m_calls.end();) {
            if (--it->ticksLeft > 0) {
                ++it;
                continue;
            }
            CPort* port = it->port;
            CCallInstance* instance = port->m_pCallInstance;
            CCustomer* record = instance->m_pCustomer;
            // A call left DIAL_RESERVED goes back as stopped.
            if (it->result != CallResult::DIAL_RESERVED)
                record->SetCallResults(it->result, port->m_PortID);
            ++closedWith[record->GetDialingListID()];
            Detach(port);
            m_ports->ReleasePort(port, false);
            m_dispatch->QueueObject(CCustomerManager::kMsgRecordDone, instance);
            ++closed;
            it = m_calls.erase(it);
        }
        // More lines while records are wanted and the group is dialling.
        while (dialed.load() < kToDial && m_group->SkillGroupEnableStatus &&
               static_cast<int32_t>(m_calls.size() + m_asked.size()) < kLines) {
            CPort* port =
                m_ports->AllocatePort(PortOwner::DIALER_PREDICTIVE, m_group, PortState::GET_RECORD);
            if (port == nullptr) break;
            m_asked.insert(port);
            m_dispatch->QueueObject(CCustomerManager::kMsgGetRecord, port, 0);
        }
        inHand = static_cast<int32_t>(m_calls.size() + m_asked.size());
        pendingClose = m_customers->PendingCloseCount();
        if (pendingClose.load() > maxPendingClose.load()) maxPendingClose = pendingClose.load();
    }

    CDispatch* m_dispatch;
    CPortManager* m_ports;
    CCustomerManager* m_customers;
    CSkillGroup* m_group;
    CStatisticFeed* m_feed;
    std::vector<Call> m_calls;
    std::set<CPort*> m_asked;
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_pauseRequested = false;
    bool m_paused = false;
};

struct NullSink : OVLLogFileSink {
    void Append(const OVLRecord&) override {}
    void CloseForExit() override {}
};

class RecordLedgerTest : public ::testing::Test {
protected:
    void SetUp() override {
        hux::test::HuxTestDir();
        OVLLibrary& lib = OVLLibrary::Instance();
        lib.ResetForTesting();
        OVLSetWriteQueueSink(nullptr);
        OVLSetLogFileSink(&m_sink);
        lib.SetProcessName("dialer");
        lib.SetInitialized(true);
        lib.SetDisplayValue(0);
        m_port = FreePort();
        // The configuration listener's store (in the directory the transport
        // test set-up made), with record intervals short enough for a test.
        std::ifstream in(std::string(PYX_SOURCE_DIR) + "/dialer/tests/data/dialer-store.reg");
        std::stringstream text;
        text << in.rdbuf();
        std::string seed = text.str() +
                           "[Software\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer]\n"
                           "\"TimeToRetryCustomerRequest\"=dword:00000001\n"
                           "\"TimeToWaitForRecord\"=dword:00000002\n"
                           "\"SkillGroupQueryDelay\"=dword:00000000\n";
        ASSERT_EQ(reg::RegImportText(reg::HKEY_LOCAL_MACHINE, seed, false), reg::ERROR_SUCCESS);
        DialerSetInstanceName("inst1");
    }
    void TearDown() override {
        OVLSetLogFileSink(nullptr);
        OVLLibrary::Instance().ResetForTesting();
    }

    // Side A again on its port; a port just given up may take a moment.
    bool RestartSide(CampaignManagerSim& sim) {
        std::string error;
        for (int i = 0; i < 50; ++i) {
            if (sim.StartSide(CMSimSide::A, m_port, &error)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "side A does not listen again: " << error;
        return false;
    }

    NullSink m_sink;
    uint16_t m_port = 0;
};

// A 230 for the group whose count says otherwise than its records.
std::vector<uint8_t> BatchWithCount(int32_t firstId, int32_t records, int32_t count) {
    CMCustomerRecords batch;
    batch.SkillGroupID = kGroupId;
    for (int32_t n = 0; n < records; ++n) {
        CMDialingListRecord d;
        d.DialingListId = firstId + n;
        d.CampaignID = 1;
        d.QueryRuleID = 1;
        std::snprintf(d.Phone, sizeof d.Phone, "555%07d", d.DialingListId % 10000000);
        d.EndTime = 0x7fffffff;
        batch.Records.push_back(d);
    }
    std::vector<uint8_t> bytes = CMEncodeCustomerRecords(batch);
    cmwire::PutI32(bytes.data() + 4, count);
    return bytes;
}

std::vector<uint8_t> PersonalCallbacks(int64_t now) {
    CMCallbackRecords batch;
    for (int32_t n = 1; n <= kPersonalCallbacks; ++n) {
        CMPersonalCallbackRecord c;
        c.CallbackListID = n;
        c.StartTime = now - 600;
        c.EndTime = now + 86400;
        std::snprintf(c.Phone, sizeof c.Phone, "555900%04d", n);
        std::snprintf(c.AgentID, sizeof c.AgentID, "agent%d", n);
        batch.Records.push_back(c);
    }
    return CMEncodeCallbackRecords(batch);
}

TEST_F(RecordLedgerTest, EveryWellFormedRecordComesBackOnceOverTwoLinkDropsAndTheStop) {
    CMSimScenario scenario = CMSimScenario::Default(0, 1, kRecords);
    scenario.config.PeripheralID = kPeripheralID;
    scenario.config.PortThrottle = 60.0;  // the most the dialer takes
    const int64_t now = std::time(nullptr);
    for (CMDialingListRecord& d : scenario.records[kGroupId]) {
        d.PeripheralID = 77;  // the dialer writes its own
        if (d.DialingListId % kCallbackEvery == 0) {
            d.Work = 2;
            d.StartTime = now + 86400;
        } else if (d.DialingListId % kCallbackEvery == kCallbackEvery / 2) {
            d.Work = 3;
            d.StartTime = now - 600;
        }
    }
    CampaignManagerSim sim(scenario);
    std::string error;
    ASSERT_TRUE(sim.StartSide(CMSimSide::A, m_port, &error)) << error;

    // The dialer's side of the link, as start-up builds it.
    auto socketA = std::make_shared<CHUXSocket>("127.0.0.1", m_port);
    auto clientA = std::make_shared<CHUXClient>(socketA.get(), 500);
    SetCurrentHUXLink(socketA.get(), clientA.get());
    DialerComponents components;
    auto dispatch = std::make_unique<CDispatch>(socketA.get(), &components);
    ArrivalCounter arrivals(socketA.get());
    CountingServices services(dispatch.get(), nullptr);
    SetSkillGroupServices(&services);
    auto recover = std::make_unique<CDialerHUXRecover>(socketA, clientA, nullptr, nullptr,
                                                       dispatch.get(), 100);
    ASSERT_TRUE(WaitFor([&] { return arrivals.Seen(HUX_RECORD_LINK_UP) == 1; }, 5000))
        << "no link to the campaign-manager simulator";

    CStatisticFeed feed([](const uint8_t* m, size_t n) { return SendOnCurrentLink(m, n); });
    ASSERT_TRUE(feed.Start(kThreadModeWait, 0));
    CThreadTimer timer{1};
    QuietTelephony telephony;
    CPortManager ports(&feed, &telephony, &timer, nullptr);
    std::vector<PortMapEntry> map;
    for (int32_t p = 0; p < 2 * kLines; ++p) map.push_back({p, std::to_string(1000 + p)});
    ASSERT_TRUE(ports.Init(map));
    ports.SetPortThrottle(100.0);
    CDispatch* d = dispatch.get();
    ports.SetHooks({[d](CCallInstance* instance, const char*) {
        d->QueueObject(CCustomerManager::kMsgRecordDone, instance);
    }});

    auto* group = new CSkillGroup(kGroupId);
    group->Mode = SG_MODE_PREDICTIVE;
    group->Type = SG_TYPE_OUTBOUND;
    group->RecordsToCache = 10;
    std::snprintf(group->CampaignName, sizeof group->CampaignName, "%s", "Campaign0");
    group->Enable();
    CSkillGroupManager::Instance()->Add(group);
    // The personal-callback scheduler would have switched its group on.
    CSkillGroupManager::Instance()->Get(kCallbackSkillGroupID)->PersonalCallbackEnabled = true;

    CCustomerManager customers;
    CustomerManagerHooks hooks;
    hooks.postRecordAnswer = [d](int32_t message, CPort* port) { d->QueueObject(message, port); };
    hooks.postReleaseCallInstance = [d](CCallInstance* instance) {
        d->QueueObject(CCustomerManager::kMsgRecordDone, instance);
    };
    customers.SetHooks(std::move(hooks));
    customers.SetStatisticFeed(&feed);
    customers.SetIntervals(2, 1, 0);  // as the store has them

    LedgerDialer dialer(d, &ports, &customers, group, &feed);
    RecordsReadyMonitor monitor(group);
    FakeFailover failover;
    // Registration and configuration as the dialer has them: the simulator
    // configures the dialer that registers, peripheral ID included.
    CCampaignManagerLink link(recover.get());
    auto config = std::make_unique<CConfigMsgListener>(&components);
    config->SetDispatch(d);
    g_pCallManager.store(new FakeCallManager());  // the stop deletes it
    components.distributor.store(&dialer);
    components.customerManager.store(&customers);
    components.skillGroupMonitor.store(&monitor);
    components.failover.store(&failover);
    components.portManager.store(&ports);
    components.sender.store(&link);
    components.sideSwitch.store(&link);
    components.configMessages.store(config.get());
    config->Start();
    // However the test ends: the link and the dispatch thread stop before
    // the objects they reach go.
    struct Cleanup {
        std::function<void()> run;
        ~Cleanup() { run(); }
    } cleanup{[&] {
        dialer.Resume();
        recover.reset();
        socketA->Stop();
        SetCurrentHUXLink(nullptr, nullptr);
        dispatch.reset();
        components.configMessages.store(nullptr);
        config.reset();
        feed.Stop();
        SetSkillGroupServices(nullptr);
        delete g_pCallManager.exchange(nullptr);
        CSkillGroupManager::DestroyInstance();
    }};
    ASSERT_TRUE(dispatch->Start(kThreadModeTick, kTickMs));

    // Configured (activation ends it); then the campaign manager's own
    // sends: personal callbacks, a batch whose count runs past its packet
    // and one whose count is negative, which the link drops.
    ASSERT_TRUE(WaitFor([&] { return arrivals.Seen(CM_MSG_ACTIVATION) >= 1; }, 10000))
        << "the simulator did not configure the dialer";
    ASSERT_TRUE(sim.SendToSide(CMSimSide::A, PersonalCallbacks(now)));
    ASSERT_TRUE(sim.SendToSide(CMSimSide::A, BatchWithCount(kPastPacketFirst, kPastPacket, 9)));
    ASSERT_TRUE(sim.SendToSide(CMSimSide::A, BatchWithCount(kNegativeFirst, 3, -1)));
    constexpr size_t kUnasked = 1;  // batches that answer no request
    ASSERT_TRUE(WaitFor([&] { return arrivals.Seen(CM_MSG_CALLBACK_RECORDS) == 1; }, 5000));

    for (int32_t drop = 1; drop <= 2; ++drop) {
        // Mid-run: records are coming in, out on calls and going back.
        const int32_t at = drop * kToDial / 3;
        ASSERT_TRUE(WaitFor([&] { return dialer.closed.load() >= at; }, 30000))
            << "stalled at " << dialer.closed.load() << " closed before drop " << drop;
        // Dropped while nothing is on the wire, so each message is either
        // with the peer or still with the dialer: the peer keeps no
        // acknowledgement to tell a lost one by.
        ASSERT_TRUE(dialer.Pause()) << "dispatch thread did not pause";
        ASSERT_TRUE(WaitFor(
            [&] {
                return sim.CountOf(CM_MSG_CUSTOMER_RESULT) ==
                           services.Sent(CM_MSG_CUSTOMER_RESULT) &&
                       sim.CountOf(CM_MSG_RECORD_REQUEST) == services.Sent(CM_MSG_RECORD_REQUEST) &&
                       arrivals.Seen(CM_MSG_CUSTOMER_RECORDS) ==
                           services.Sent(CM_MSG_RECORD_REQUEST) + kUnasked &&
                       sim.CountOf(CM_MSG_RECORDS_READY_QUERY) ==
                           services.Sent(CM_MSG_RECORDS_READY_QUERY) &&
                       arrivals.Seen(CM_MSG_RECORDS_READY_ANSWER) ==
                           services.Sent(CM_MSG_RECORDS_READY_QUERY);
            },
            10000))
            << "the link did not settle before drop " << drop;
        sim.DropSide(CMSimSide::A);
        ASSERT_TRUE(WaitFor(
            [&] { return arrivals.Seen(HUX_RECORD_LINK_DOWN) == static_cast<size_t>(drop); }, 5000))
            << "the dialer did not see drop " << drop;
        const size_t resultsBefore = sim.CountOf(CM_MSG_CUSTOMER_RESULT);
        dialer.Resume();
        // The calls out at the drop end while the link is down: their
        // records wait for it.
        WaitFor([&] { return dialer.pendingClose.load() > 0; }, 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(sim.CountOf(CM_MSG_CUSTOMER_RESULT), resultsBefore);
        ASSERT_TRUE(RestartSide(sim));
        ASSERT_TRUE(WaitFor(
            [&] { return arrivals.Seen(HUX_RECORD_LINK_UP) == static_cast<size_t>(drop + 1); },
            10000))
            << "no link again after drop " << drop;
    }

    ASSERT_TRUE(WaitFor(
        [&] {
            return dialer.dialed.load() >= kToDial && dialer.inHand.load() == 0 &&
                   dialer.pendingClose.load() == 0;
        },
        30000))
        << "dialed " << dialer.dialed.load() << ", in hand " << dialer.inHand.load() << ", pending "
        << dialer.pendingClose.load();
    EXPECT_GE(sim.CountOf(CM_MSG_REGISTRATION), 3u) << "registered on each of the three links";
    // Shut-down: what is still held goes back with the stop, the callbacks
    // not due yet and the personal callbacks included.
    dispatch->QueueMessage(DISPATCH_MSG_STOP, nullptr, 0);
    ASSERT_TRUE(dispatch->GetStopEvent().Wait(10000)) << "dispatch thread did not stop";
    // Every record the campaign manager gave out: those served on request
    // and the well-formed ones of the batch whose count ran past its packet.
    std::vector<int32_t> ids;
    for (const CMDialingListRecord& r : sim.Served()) ids.push_back(r.DialingListId);
    ASSERT_GT(ids.size(), static_cast<size_t>(kToDial));
    for (int32_t id = kPastPacketFirst; id < kPastPacketFirst + kPastPacket; ++id)
        ids.push_back(id);
    const int32_t returned = static_cast<int32_t>(ids.size());
    EXPECT_TRUE(sim.WaitUntil(
        [&] {
            return sim.Results().size() >= ids.size() &&
                   sim.CallbackResults().size() >= static_cast<size_t>(kPersonalCallbacks);
        },
        10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more may come

    // The ledger: every well-formed record the campaign manager gave out came
    // back once, with the dialer's peripheral ID.
    std::map<int32_t, std::vector<CMCustomerResult>> ledger;
    for (const CMCustomerResult& r : sim.Results()) ledger[cmwire::GetI32(r.Record)].push_back(r);
    EXPECT_EQ(ledger.size(), ids.size());
    int32_t notDue = 0;
    std::map<int32_t, int32_t> tally;
    for (int32_t id : ids) {
        auto it = ledger.find(id);
        ASSERT_NE(it, ledger.end()) << "record " << id << " never returned";
        ASSERT_EQ(it->second.size(), 1u)
            << "record " << id << " returned " << it->second.size() << " times";
        const CMCustomerResult& r = it->second[0];
        auto want = dialer.expected.find(id);
        const int32_t result =
            want != dialer.expected.end() ? want->second : CallResult::DIALER_FLUSH;
        EXPECT_EQ(r.CallResult, result) << "record " << id;
        EXPECT_EQ(cmwire::GetI32(r.Record + 220), kPeripheralID) << "record " << id;
        ++tally[r.CallResult];
        if (want != dialer.expected.end()) {
            EXPECT_EQ(dialer.closedWith[id], 1) << id;
        }
        if (id <= kRecords && id % kCallbackEvery == 0) {
            // Due tomorrow: never dialled, back at the stop with its time.
            EXPECT_EQ(r.CallResult, CallResult::DIALER_FLUSH) << "record " << id;
            EXPECT_NE(r.CallbackYear, 0) << "record " << id;
            ++notDue;
        }
    }
    for (int32_t id = kNegativeFirst; id < kNegativeFirst + 3; ++id)
        EXPECT_EQ(ledger.count(id), 0u) << "record " << id << " of the negative count was taken";
    EXPECT_GT(notDue, 0) << "no callback due tomorrow was held at the stop";
    EXPECT_EQ(tally[CallResult::DIALER_FLUSH], returned - kToDial);
    EXPECT_EQ(static_cast<int32_t>(dialer.expected.size()), kToDial);
    EXPECT_GT(dialer.maxPendingClose.load(), 0u) << "no record had to wait for the link";

    std::map<int32_t, std::vector<int32_t>> callbacks;
    for (const CMCallbackResult& r : sim.CallbackResults())
        callbacks[cmwire::GetI32(r.Record)].push_back(r.CallResult);
    EXPECT_EQ(callbacks.size(), static_cast<size_t>(kPersonalCallbacks));
    for (int32_t id = 1; id <= kPersonalCallbacks; ++id)
        EXPECT_EQ(callbacks[id], (std::vector<int32_t>{CallResult::RESERVE_FAIL})) << id;

    // Counted once each, however often its return was tried.
    EXPECT_EQ(group->m_TotalVoice, tally[CallResult::VOICE]);
    EXPECT_EQ(group->m_TotalNoAnswer, tally[CallResult::NO_ANSWER]);
    EXPECT_EQ(group->m_TotalError, tally[CallResult::DIAL_ERROR]);
    EXPECT_EQ(group->m_CallsCancelled, tally[CallResult::STOPPED]);

    // A record-dialed report is sent at most once; one whose record could not
    // be returned at the time may have been withdrawn.
    std::map<int32_t, int> dialedReports;
    for (const CMSimReceived& r : sim.Received())
        if (r.type == CM_MSG_STAT_RECORD_DIALED && r.payload.size() >= 16)
            ++dialedReports[cmwire::GetI32(r.payload.data() + 12)];
    for (auto& [id, n] : dialedReports) EXPECT_EQ(n, 1) << "record-dialed for " << id;
    EXPECT_GT(dialedReports.size(), 0u);
}

}  // namespace
