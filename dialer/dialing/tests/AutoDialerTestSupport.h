// The predictive and IVR dialers installed in the real distributor on real
// ports and skill groups, with fakes of the SIP side, media routing, the
// desktop monitor, the predictive reservation and the customer manager
// (whose record answers the test hands in).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dialer/dialing/CIVRDialer.h"
#include "dialer/dialing/CPredictiveDialer.h"
#include "dialer/dialing/tests/DistributorTestSupport.h"
#include "dialer/model/CCustomerManager.h"
#include "dialer/model/CSkillGroupManager.h"
#include "events/CTelephonyEvent.h"
#include "mediarouting/MR_MessageElement.h"
#include "runtime/tests/RecordingThread.h"
#include "telephony/TelephonyServices.h"

namespace autodialtest {

using namespace disttest;

struct AutoSip : ISipDispatch {
    struct Dialled {
        int32_t port;
        std::string prefix, phone;
        int32_t ring;
    };
    std::vector<Dialled> dials;
    std::vector<std::pair<int32_t, std::string>> refers;
    std::vector<int32_t> hangups;
    std::vector<int32_t> cancels;
    bool queued = false;     // CancelChannel: the dial still waited in the throttle
    bool queueDials = true;  // false: every dial is refused (call sequence 0)
    bool queueRefers = true;
    void Hangup(int32_t, int32_t port) override { hangups.push_back(port); }
    bool CancelChannel(int32_t, int32_t port, const char*) override {
        cancels.push_back(port);
        return queued;
    }
    bool DialChannel(int32_t, int32_t port, const char* prefix, const char* phone, int32_t ring,
                     bool) override {
        if (!queueDials) return false;
        dials.push_back({port, prefix, phone, ring});
        return true;
    }
    bool Transfer(int32_t, int32_t port, const char* target) override {
        if (!queueRefers) return false;
        refers.push_back({port, target});
        if (onTransfer) onTransfer();
        return true;
    }
    // Runs as the REFER leaves, before the dialer goes on.
    std::function<void()> onTransfer;
};

struct AutoServer : ISipUATelephonyServer {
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

struct AutoTargets : ITargetService {
    struct Request {
        std::string service;
        int32_t port;
        std::map<std::string, std::string> variables;
    };
    std::vector<Request> requests;
    std::vector<int32_t> cancelled;
    bool IsConnected() const override { return true; }
    int32_t RequestTargetFromService(const char* service, const char*, int32_t port, int32_t,
                                     const Element_ECCValue* variables) override {
        Request r{service, port, {}};
        for (auto* e = variables; e != nullptr; e = e->Next())
            r.variables[e->GetName()] = e->GetValue();
        requests.push_back(r);
        return 1;
    }
    void ReleaseTask(int32_t) override {}
    void CancelReservation(int32_t port) override { cancelled.push_back(port); }
};

struct AutoHandOver : ICallHandOver {
    std::vector<std::string> devices;
    std::vector<CCallInstance*> taken;
    bool AddCallInstance(CCallInstance* instance, const char* device) override {
        devices.push_back(device);
        taken.push_back(instance);
        return true;
    }
};

struct AutoCallManager : CCallManager {
    CEventDistributor& Listeners() override { return listeners; }
    int32_t GetCallCount() override { return 0; }
    void SetStuckCallTime(int32_t) override {}
    void DumpCallsForDevice(const char*, std::string&) override {}
    void DumpCalls(std::vector<std::string>&, int32_t) override {}
    CCall* CreateCall(int32_t id, const char* device, int32_t port) override {
        auto& call = calls[id];
        call = std::make_unique<CCall>(device);
        call->m_nCallID = id;
        call->m_nPortNumber = port;
        return call.get();
    }
    void RemoveCall(int32_t id) override { calls.erase(id); }
    CEventDistributor listeners;
    std::map<int32_t, std::unique_ptr<CCall>> calls;
};

class AutoDialerTest : public DistributorTest {
protected:
    static constexpr int32_t kGroup = 7;

    void SetUp() override {
        // Installs the fake SIP dispatch globally and starts the dispatch thread before any dialer
        // exists. It maps six ports and sets up group 7 with prefix 77, a ring limit of 2, five
        // IVR ports and the IVR extension IVR1.
        DistributorTest::SetUp();
        g_pSipDispatch.store(&autoSip);
        ASSERT_TRUE(owner.Start(kThreadModeWait, 0));
        Map(6);
        group = MakeGroup(kGroup);
        CCall::Copy(group->Prefix, "77");
        group->NoAnswerRingLimit = 2;
        group->IVRPortCount = 5;
        CCall::Copy(group->IVRExt, "IVR1");
    }
    void TearDown() override {
        // Instances taken by the hand-over fake belong to the test from then on, so they are freed
        // here before the thread and the base fixture go down.
        for (CCallInstance* i : handOver.taken) delete i;
        owner.Stop();
        DistributorTest::TearDown();
    }

    // The distributor with both dialers and a fake predictive reservation.
    void Build(DialerDistConfig config = {}) {
        DialClassSet set;
        auto fakeMonitor = std::make_unique<FakeMonitor>(&calls);
        monitor = fakeMonitor.get();
        set.desktopMonitor = std::move(fakeMonitor);
        auto reservation = std::make_unique<FakeReservation>("PredResv", &calls);
        set.predictiveReservation = std::move(reservation);
        CustomerDialerLinks links;
        links.timer = &timer;
        links.timerOwner = &owner;
        links.portManager = ports.get();
        links.feed = feed.get();
        links.desktopMonitor = &handOver;
        links.callManager = callManagerLink;
        links.ctiAdapter = &cti;
        links.telephonyServer = &server;
        links.sipDispatch = &autoSip;
        links.targets = &targets;
        // The parent is set once the distributor exists.
        distributor = std::make_unique<CDialerDistributor>(ports.get(), &stats, &cti, Environment(),
                                                           DialClassSet{});
        links.parent = distributor.get();
        AutoDialerHooks hooks;
        // Record requests (kMsgGetRecord) are collected as the asking ports in asked. Every other
        // posted message is queued with its id and object, and Returned reads those.
        hooks.post = [this](int32_t id, void* object) {
            if (id == CCustomerManager::kMsgGetRecord)
                asked.push_back(static_cast<CPort*>(object));
            else
                queued.push_back({id, {}, object});
        };
        // Reads the fixture field on each call, so a test can change cancelDialingCalls after
        // Build.
        hooks.cancelDialingCalls = [this] { return cancelDialingCalls; };
        hooks.monitor = monitor;
        auto p = std::make_unique<CPredictiveDialer>(links, hooks);
        auto i = std::make_unique<CIVRDialer>(links, hooks);
        predictive = p.get();
        ivr = i.get();
        set.predictiveDialer = std::move(p);
        set.ivrDialer = std::move(i);
        distributor->InstallClasses(std::move(set));
        // These two waits (begin call 5, ring 6) overwrite whatever the caller set. Other fields
        // such as dwTimeToTransfer pass through unchanged.
        config.dwTimeToCTIBeginCall = 5;
        config.dwTimeToRing = 6;
        distributor->Configure(config);
        distributor->SetTimeToWaitForMRIResponse(4);
    }

    void DialRequest(int32_t count, bool toIVR = false) {
        // Sets transferToIVR to 1 or 0 and delivers the request to the distributor as a pacing
        // dial message.
        PacingDialRequest r = MakeDialRequest(*group, count);
        r.transferToIVR = toIVR ? 1 : 0;
        distributor->OnMessage(PACING_MSG_DIAL_CUSTOMERS, &r, -1, -1);
    }
    // The customer manager's answer for a port that asked (null: no record).
    CCustomer* Serve(CPort* port, bool withRecord = true, Dlr d = Dlr{}) {
        CCustomer* record = nullptr;
        // The instance ties the record, the port's group and the port together. It is attached
        // before the answer is delivered so the dialer finds it on the port, and it is not freed
        // here.
        if (withRecord) {
            records.emplace_back(NewRecord(d, kGroup));
            record = records.back().get();
            auto* instance = new CCallInstance();
            instance->m_pCustomer = record;
            instance->m_pSkillGroup = port->m_pSkillGroup;
            instance->m_pPort = port;
            port->m_pCallInstance = instance;
        }
        // With no record, the answer still arrives, but the port carries no call instance.
        distributor->OnMessage(CCustomerManager::kMsgRecordAnswer, port, -1, -1);
        return record;
    }
    // A port dialled through a dial request and a record; its record.
    CCustomer* Dialled(CPort*& port, bool toIVR = false, Dlr d = Dlr{}) {
        // Exactly one new record request is expected. The port that asked last is the one dialled.
        const size_t before = asked.size();
        DialRequest(1, toIVR);
        EXPECT_EQ(asked.size(), before + 1);
        port = asked.back();
        return Serve(port, true, d);
    }
    void Connection(CPort* port, int32_t state) {
        // Both helpers deliver the event on the port's current telephony connection.
        Telephony(port->m_PortID, TEL_EVENT_CONNECTION, port->m_TelephonyConnection, state);
    }
    void TransferOutcome(CPort* port, int32_t state) {
        Telephony(port->m_PortID, TEL_EVENT_TRANSFER_COMPLETE, port->m_TelephonyConnection, state);
    }
    // A reserved agent waiting on a predictive reservation port.
    CPort* Agent(int32_t id, int64_t allocated, const char* device) {
        // Puts the port into predictive reservation as an available agent with the given
        // allocation time. The label is "lbl-" plus the device, the call's agent id is "agent-7",
        // and the phone is the device.
        CPort* port = ports->GetPort(id);
        port->SetOwner(PortOwner::RESERVE_PREDICTIVE);
        port->SetState(PortState::AGENT_AVAILABLE);
        port->m_pSkillGroup = group;
        port->m_AllocationTime = allocated;
        port->SetAgentLabel(std::string("lbl-") + device);
        auto* instance = new CCallInstance();
        instance->m_pCall = new CCall(device);
        instance->m_pCall->SetAgentID("agent-7");
        port->m_pCallInstance = instance;
        port->SetPhone(device);
        return port;
    }
    // Two agents waiting (4001 the longer), a transfer wait of 10 s and a
    // port dialled for a record; the record.
    CCustomer* DialledWithAgentsWaiting(CPort*& port) {
        DialerDistConfig config;
        config.dwTimeToTransfer = 10;
        Build(config);
        // Allocated 100 s before kNow against 90 s for 4002, so 4001 has waited 10 s longer.
        Agent(4, kNow - 100, "4001");
        Agent(5, kNow - 90, "4002");
        return Dialled(port);
    }
    int32_t FreePortId() {
        // Returns the first created port whose owner is NONE. If there is none, it records a test
        // failure and returns 0.
        for (CPort* p : created)
            if (p->m_Owner == PortOwner::NONE) return p->m_PortID;
        ADD_FAILURE() << "no free port";
        return 0;
    }
    // Runs the clock on by ms and hands every timer that fell due to the
    // distributor, as the dispatch thread does.
    void Fire(uint32_t ms) {
        // The number that fell due is the drop in pending timers across CheckExpiries (4 pending,
        // 1 left: 3 due). It then waits until the thread holds fired+due timer messages and
        // delivers only the new ones, in order.
        const size_t pending = timer.GetPendingCount();
        clock.AdvanceMs(ms);
        timer.CheckExpiries();
        const size_t due = pending - timer.GetPendingCount();
        ASSERT_TRUE(owner.WaitForCount(fired + due, kThreadMsgTimer));
        const std::vector<Received> all = owner.Only(kThreadMsgTimer);
        for (size_t n = fired; n < fired + due; ++n)
            distributor->OnMessage(kThreadMsgTimer, nullptr, all[n].param1, all[n].param2);
        fired += due;
    }
    // How often each record went back, by message (2010 closed, 2040 reset).
    std::map<CCustomer*, std::vector<int32_t>> Returned() const {
        // Messages with a null object are skipped. The rest are grouped by the customer of their
        // call instance, in the order they were posted.
        std::map<CCustomer*, std::vector<int32_t>> out;
        for (const Queued& q : queued)
            if (q.object != nullptr)
                out[static_cast<CCallInstance*>(q.object)->m_pCustomer].push_back(q.id);
        return out;
    }
    void ExpectClosedOnce(CPort* port, CCustomer* record, int32_t result) {
        // Closed once means exactly one message, kMsgRecordDone, plus the given result, a port
        // back at NONE/IDLE and no call instance left on it.
        EXPECT_EQ(Returned()[record], std::vector<int32_t>{CCustomerManager::kMsgRecordDone});
        EXPECT_EQ(record->GetCallResult(), result);
        EXPECT_EQ(port->m_Owner, PortOwner::NONE);
        EXPECT_EQ(port->m_State, PortState::IDLE);
        EXPECT_EQ(port->m_pCallInstance, nullptr);
    }

    AutoSip autoSip;
    AutoServer server;
    AutoTargets targets;
    AutoHandOver handOver;
    AutoCallManager callManager;
    // Build hands this pointer to the dialers, so a test can point it elsewhere before calling
    // Build.
    CCallManager* callManagerLink = &callManager;  // the dialers' call manager
    RecordingThread owner{"Dispatch"};
    CSkillGroup* group = nullptr;
    CPredictiveDialer* predictive = nullptr;
    CIVRDialer* ivr = nullptr;
    // Ports that asked the customer manager for a record, in the order they asked.
    std::vector<CPort*> asked;
    int32_t cancelDialingCalls = 1;
    // Count of timer messages Fire has already delivered; it indexes into the thread's recorded
    // timer messages.
    size_t fired = 0;
};

}  // namespace autodialtest
