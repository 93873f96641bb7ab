// The distributor on a real port manager with fake dial classes that note
// every call they get, a fake CTI request builder, and the messages it
// queues to the dispatch thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerComponents.h"
#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/dialing/CDialerDistributor.h"
#include "dialer/model/CPortGroupStats.h"
#include "dialer/model/CPortManager.h"
#include "dialer/tests/DialerDataTestSupport.h"
#include "mediarouting/MREventRecord.h"
#include "runtime/CThreadTimer.h"
#include "telephony/TelephonyAdapter.h"

namespace disttest {

using namespace dialertest;

// Every call a fake class gets, as "class op port [value]".
using CallLog = std::vector<std::string>;

// Produces entries like "PredDial tel 2 140". A null port prints -1, and a value of -1 is left
// off, so a real value of -1 cannot be told apart from no value.
inline std::string Entry(const char* who, const char* op, const CPort* port, int32_t value = -1) {
    std::string s = std::string(who) + " " + op + " " + std::to_string(port ? port->m_PortID : -1);
    if (value != -1) s += " " + std::to_string(value);
    return s;
}

// Logs every call it gets into the shared CallLog under its name. SetPartner only stores the
// pointer and logs nothing.
struct FakeReservation : CReservationClass {
    FakeReservation(const char* n, CallLog* l) : name(n), log(l) {}
    void OnCTIEvent(CCall* call, CPort* port) override {
        log->push_back(Entry(name, "cti", port, call->m_nEventType));
    }
    void OnTelephonyEvent(CPort* port, int32_t state) override {
        log->push_back(Entry(name, "tel", port, state));
    }
    void ClearPort(CPort* port) override { log->push_back(Entry(name, "clear", port)); }
    void OnEndCallEvent(CCall*, CPort* port) override { log->push_back(Entry(name, "end", port)); }
    void Dial(CPort* port) override { log->push_back(Entry(name, "dial", port)); }
    void SetPartner(CCustomerDialerClass* d) override { partner = d; }
    void OnTimer(CPort* port) override { log->push_back(Entry(name, "timer", port)); }
    void OnMREvent(const MREventRecord& e, CPort* port) override {
        log->push_back(Entry(name, "mr", port, e.kind));
    }
    void OnQueryAgentState(CCall*, CPort* port) override {
        log->push_back(Entry(name, "agentstate", port));
    }
    void OnAgentDeskSettings(CCall*, CPort* port) override {
        log->push_back(Entry(name, "desk", port));
    }
    void OnRecordAvailable(CPort* port) override { log->push_back(Entry(name, "record", port)); }
    // A reserve request carries no port, so the entry shows -1 and the request count.
    void ReserveAgent(const ReserveRequest& r) override {
        log->push_back(Entry(name, "reserve", nullptr, r.count));
    }
    // force is logged as 1 or 0 to keep the entry a number.
    void ReleaseAgent(CPort* port, bool force) override {
        log->push_back(Entry(name, "release", port, force ? 1 : 0));
    }
    // Logs the request's reservationPort, which prints -1 when it is null.
    void ReserveCallback(const DistributorCallbackRequest& r) override {
        log->push_back(Entry(name, "callback", r.reservationPort, r.count));
    }
    const char* name;
    CallLog* log;
    CCustomerDialerClass* partner = nullptr;
};

// Same recording scheme as FakeReservation, for the customer-dialer interface.
struct FakeDialer : CCustomerDialerClass {
    FakeDialer(const char* n, CallLog* l) : name(n), log(l) {}
    void OnCTIEvent(CCall* call, CPort* port) override {
        log->push_back(Entry(name, "cti", port, call->m_nEventType));
    }
    void OnTelephonyEvent(CPort* port, int32_t state) override {
        log->push_back(Entry(name, "tel", port, state));
    }
    void ClearPort(CPort* port) override { log->push_back(Entry(name, "clear", port)); }
    void OnEndCallEvent(CCall*, CPort* port) override { log->push_back(Entry(name, "end", port)); }
    void Dial(CPort* port) override { log->push_back(Entry(name, "dial", port)); }
    void SetPartner(CReservationClass* r) override { partner = r; }
    void OnTimer(CPort* port) override { log->push_back(Entry(name, "timer", port)); }
    void OnDialRequest(const DialRequest& r) override {
        log->push_back(Entry(name, "dialrequest", nullptr, r.count));
    }
    void OnRecordAvailable(CPort* port) override { log->push_back(Entry(name, "record", port)); }
    void HandleTargetAcquired(const MREventRecord&, CPort* port) override {
        log->push_back(Entry(name, "target", port));
    }
    void HandleTargetAcquisitionFailed(const MREventRecord&, CPort* port) override {
        log->push_back(Entry(name, "targetfail", port));
    }
    const char* name;
    CallLog* log;
    CReservationClass* partner = nullptr;
};

// Logs call records and CTI disconnects into the shared CallLog and counts wakeups. GetCallCount
// always returns 3.
struct FakeMonitor : IDesktopMonitor {
    explicit FakeMonitor(CallLog* l) : log(l) {}
    void OnCallRecord(CCall* call) override {
        log->push_back("monitor call " + std::to_string(call->m_nEventType));
    }
    void OnThreadWakeup() override { ++wakeups; }
    void OnCTIDisconnect() override { log->push_back("monitor disconnect"); }
    int32_t GetCallCount() override { return 3; }
    void DumpTalkingAgents(std::string& out, bool) override { out += "talking"; }
    // Returns instance only for instanceCallId. The default of -2 means no call id finds an
    // instance until a test sets both fields.
    CCallInstance* FindCallInstance(int32_t callId) override {
        return callId == instanceCallId ? instance : nullptr;
    }
    CallLog* log;
    int wakeups = 0;
    int32_t instanceCallId = -2;
    CCallInstance* instance = nullptr;
};

// Records call-data requests and queried stations. Invoke ids are handed out from 100 upward, and
// the fail flags force errors.
struct FakeCTI : CCTIAdapter {
    struct CallData {
        uint16_t type, disposition;
        std::string ani, name;
    };
    std::vector<CallData> callData;
    std::vector<std::string> queried;  // stations
    uint32_t nextInvoke = 100;
    bool failQueries = false;
    bool failAttributes = false;
    void ClientEventReportReq(int32_t) override {}
    bool SetCallDataReq(CCall&, uint16_t type, uint16_t disposition, const char* ani,
                        const char* digits) override {
        callData.push_back({type, disposition, ani ? ani : "", digits ? digits : "<none>"});
        return true;
    }
    uint32_t QueryDeviceInfoReq(const char* instrument, int32_t) override {
        // Returns 0 without recording the query when failQueries is set; otherwise it returns the
        // next invoke id.
        if (failQueries) return 0;
        queried.push_back(instrument);
        return nextInvoke++;
    }
    bool SetDeviceAttributes(const char*, int32_t, uint32_t, uint16_t, uint32_t& invoke) override {
        // An invoke id is used up even when failAttributes makes the call fail.
        invoke = nextInvoke++;
        return !failAttributes;
    }
};

struct NullAdapter : CTelephonyAdapter {
    // Every telephony hangup reports success.
    bool Hangup(const char*, int32_t) override { return true; }
};

struct FakeSip : ISipDispatch {
    std::vector<int32_t> hangups;
    // Records only the port of each hangup, as the tests compare port lists.
    void Hangup(int32_t, int32_t port) override { hangups.push_back(port); }
    bool CancelChannel(int32_t, int32_t, const char*) override { return false; }
};

// A queued message: data holds a copy of the bytes for queueMessage, object holds the pointer for
// queueObject, and the other stays empty.
struct Queued {
    int32_t id;
    std::vector<uint8_t> data;
    void* object;
};

// Which dial classes a test has; all by default.
struct ClassChoice {
    bool reservations = true;
    bool dialers = true;
};

class DistributorTest : public DialerDataTest {
protected:
    // The feed is started before the port manager, which takes it. The globals point at the fakes
    // so distributor code reaches them; a failed Start aborts SetUp.
    void SetUp() override {
        DialerDataTest::SetUp();
        SetNow(kNow);
        feed = std::make_unique<CStatisticFeed>([](const uint8_t*, size_t) { return true; });
        ASSERT_TRUE(feed->Start(kThreadModeWait, 0));
        ports = std::make_unique<CPortManager>(feed.get(), &adapter, &timer, &stats);
        stats.SetPortManager(ports.get());
        g_pSipDispatch.store(&sip);
        g_pCTIAdapter.store(&cti);
    }
    void TearDown() override {
        // The distributor goes first, while the ports and fakes it points at still exist.
        distributor.reset();
        // Instances still on a port or handed back for closing; the port
        // manager frees the others itself.
        std::set<CCallInstance*> live;
        // The set lets an instance that is both still on a port and queued be deleted only once.
        for (CPort* p : created)
            if (p->m_pCallInstance != nullptr)
                live.insert(std::exchange(p->m_pCallInstance, nullptr));
        for (const Queued& q : queued)
            if (q.object != nullptr) live.insert(static_cast<CCallInstance*>(q.object));
        for (CCallInstance* i : live) delete i;
        // Records are freed after the instances that point at them.
        records.clear();
        // The globals are cleared before the fakes they point at go out of scope.
        g_pCTIAdapter.store(nullptr);
        g_pSipDispatch.store(nullptr);
        // The port manager goes before the feed it was built with.
        ports.reset();
        feed.reset();
        DialerDataTest::TearDown();
    }

    DistributorEnvironment Environment() {
        DistributorEnvironment env;
        // The bytes are copied because callers such as Telephony pass stack data that is gone once
        // OnMessage returns.
        env.queueMessage = [this](int32_t id, const void* data, int32_t length) {
            auto* p = static_cast<const uint8_t*>(data);
            queued.push_back({id, std::vector<uint8_t>(p, p + length), nullptr});
        };
        env.queueObject = [this](int32_t id, void* object, int32_t) {
            queued.push_back({id, {}, object});
        };
        env.reportEvent = [this](uint32_t id, const char* text) { reports.push_back({id, text}); };
        // These lambdas read the fixture fields on every call, so a test can flip cmConfigured or
        // cmLinkUp after Make.
        env.isCMConfigured = [this] { return cmConfigured; };
        env.isCMLinkUp = [this] { return cmLinkUp; };
        env.debugPhone = [this] { return debugPhone; };
        env.lowEnergyCallReporting = [this] { return lowEnergy; };
        env.sipState = [] { return 2; };
        return env;
    }

    // Each call replaces the distributor. All fakes share the calls log, and a ClassChoice field
    // set false leaves those classes out of the set.
    void Make(ClassChoice choice = {}) {
        DialClassSet set;
        auto monitor = std::make_unique<FakeMonitor>(&calls);
        this->monitor = monitor.get();
        set.desktopMonitor = std::move(monitor);
        if (choice.reservations) {
            set.predictiveReservation = std::make_unique<FakeReservation>("PredResv", &calls);
            set.previewReservation = std::make_unique<FakeReservation>("PrevResv", &calls);
            set.callbackReservation = std::make_unique<FakeReservation>("CbResv", &calls);
            set.previewDirectReservation = std::make_unique<FakeReservation>("DirResv", &calls);
        }
        if (choice.dialers) {
            set.predictiveDialer = std::make_unique<FakeDialer>("PredDial", &calls);
            set.previewDialer = std::make_unique<FakeDialer>("PrevDial", &calls);
            set.callbackDialer = std::make_unique<FakeDialer>("CbDial", &calls);
            set.ivrDialer = std::make_unique<FakeDialer>("IvrDial", &calls);
        }
        distributor = std::make_unique<CDialerDistributor>(ports.get(), &stats, &cti, Environment(),
                                                           std::move(set));
    }

    // Creates ports first to first+count-1, with station names "st" plus the id. A failed Init
    // aborts the test, and created lists the ports for TearDown.
    void Map(int32_t count, int32_t first = 1) {
        std::vector<PortMapEntry> map;
        for (int32_t p = first; p < first + count; ++p)
            map.push_back({p, "st" + std::to_string(p)});
        ASSERT_TRUE(ports->Init(map));
        for (int32_t p = first; p < first + count; ++p) created.push_back(ports->GetPort(p));
    }

    // A port of an owner in a state, with a call record and (optionally) a
    // customer record of group 7.
    CPort* Busy(int32_t id, int32_t owner, int32_t state, bool withRecord = true,
                const Dlr& d = Dlr{}) {
        // The new instance and call are freed by TearDown if they are still on the port or were
        // queued. Group 7 is created only on first use, and the record is owned by records.
        CPort* port = ports->GetPort(id);
        port->SetOwner(owner);
        port->SetState(state);
        auto* instance = new CCallInstance();
        instance->m_pCall = new CCall();
        instance->m_pCall->m_nPortNumber = id;
        instance->m_pPort = port;
        if (withRecord) {
            if (CSkillGroupManager::Instance()->Get(7) == nullptr) MakeGroup(7);
            records.emplace_back(NewRecord(d, 7));
            instance->m_pCustomer = records.back().get();
            instance->m_pSkillGroup = CSkillGroupManager::Instance()->Get(7);
            port->m_pSkillGroup = instance->m_pSkillGroup;
        }
        port->m_pCallInstance = instance;
        return port;
    }

    void Telephony(int32_t port, int32_t code, int32_t sequence, int32_t state,
                   const char* text = nullptr) {
        // The channel lives on the stack, so the event must be handled during OnMessage. With
        // text, the text constructor is used and state is ignored.
        CTelephonyChannel channel(port, sequence);
        CTelephonyEvent event = text != nullptr ? CTelephonyEvent(&channel, code, text)
                                                : CTelephonyEvent(&channel, code, state);
        distributor->OnMessage(120, &event, -1, -1);
    }

    // The call is taken by value so the distributor gets a fresh copy with this test's fields; it
    // goes in as message 130.
    void Cti(CCall call) { distributor->OnMessage(130, &call, -1, -1); }

    std::vector<int32_t> QueuedIds() const {
        std::vector<int32_t> ids;
        for (const Queued& q : queued) ids.push_back(q.id);
        return ids;
    }

    CThreadTimer timer{1};
    CPortGroupStats stats;
    NullAdapter adapter;
    FakeSip sip;
    FakeCTI cti;
    std::unique_ptr<CStatisticFeed> feed;
    std::unique_ptr<CPortManager> ports;
    std::unique_ptr<CDialerDistributor> distributor;
    FakeMonitor* monitor = nullptr;
    CallLog calls;
    std::vector<Queued> queued;
    std::vector<std::pair<uint32_t, std::string>> reports;
    bool cmConfigured = true;
    bool cmLinkUp = true;
    std::string debugPhone;
    int32_t lowEnergy = 0;
    // Filled by Map and walked by TearDown to find instances still on ports.
    std::vector<CPort*> created;
    // Owns every customer record Busy creates; instances point into it, so it is cleared only
    // after they are deleted.
    std::vector<std::unique_ptr<CCustomer>> records;
};

}  // namespace disttest
