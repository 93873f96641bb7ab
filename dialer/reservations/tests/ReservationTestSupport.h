// The preview reservations and the desktop monitor on the real distributor
// and port manager, with fakes of the media-routing manager, the CTI request
// builder and the call manager that note what they were asked.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dialer/dialing/tests/DistributorTestSupport.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/reservations/CDesktopMonitor.h"
#include "dialer/reservations/CPreviewReservation.h"
#include "mediarouting/CMRManager.h"

namespace resvtest {

using namespace disttest;

// Accepts every request: each override records its arguments in call order and returns true, so
// the code under test never sees a media-routing failure.
struct FakeMR : CMRManager {
    FakeMR() : CMRManager(nullptr, 0) {}
    // One row per ReserveAgentFromService call; the selector is held as std::string, so it stays
    // readable after the caller's buffer is gone.
    struct Reserve {
        std::string selector;
        int32_t port, group;
    };
    std::vector<Reserve> reserved;
    std::vector<int32_t> released;
    bool ReserveAgentFromService(const char* s, int32_t port, int32_t group) override {
        reserved.push_back({s, port, group});
        return true;
    }
    std::vector<int32_t> cancelled;
    bool CancelReservation(int32_t port) override {
        cancelled.push_back(port);
        return true;
    }
    bool ReleaseTask(int32_t port) override {
        released.push_back(port);
        return true;
    }
};

// Each fail flag flips the bool result of its request, so a test can drive that error path. Invoke
// ids come from FakeCTI's nextInvoke counter and rise with each query.
struct ResvCTI : FakeCTI {
    bool failAgentState = false, failDesk = false, failMakeCall = false, failAnswer = false;
    struct Made {
        int32_t port;
        std::string from, number, skill;
        bool reservation;
    };
    std::vector<Made> made;
    std::vector<int32_t> cleared;  // call ids
    std::vector<std::string> answered;
    std::vector<std::string> callDataTexts;
    // The port-keyed query only hands out an invoke id and records nothing, but it shares
    // failAgentState with the agent-text overload.
    bool QueryAgentState(int32_t, int32_t, const char*, uint32_t& invoke) override {
        invoke = nextInvoke++;
        return !failAgentState;
    }
    // By agent text: the callback reservation's query.
    std::vector<std::string> agentsQueried;
    bool QueryAgentState(const char* agent, int32_t, const char*, uint32_t& invoke) override {
        invoke = nextInvoke++;
        agentsQueried.push_back(agent);
        return !failAgentState;
    }
    bool AgentDeskSettingsRequest(const char*, int32_t, const char*, uint32_t& invoke) override {
        invoke = nextInvoke++;
        return !failDesk;
    }
    // The call is recorded even when failMakeCall is set, so a test can inspect the attempt that
    // was refused.
    bool MakeCall(int32_t port, const char* from, const char* number, const char* skill,
                  bool reservation) override {
        made.push_back({port, from, number, skill, reservation});
        return !failMakeCall;
    }
    bool ClearConnection(const CCall& call) override {
        cleared.push_back(call.m_nCallID);
        return true;
    }
    // Both ClearConnection overloads feed the same cleared list; here the unsigned call id is
    // narrowed to int32_t for it.
    bool ClearConnection(int32_t, uint16_t, uint32_t callId, const char*) override {
        cleared.push_back(static_cast<int32_t>(callId));
        return true;
    }
    bool AnswerCall(const CCall&, const char* instrument, bool) override {
        answered.push_back(instrument);
        return !failAnswer;
    }
    // Overriding one SetCallDataReq hides FakeCTI's other overloads; the using-declaration after
    // this brings them back into scope.
    bool SetCallDataReq(const CCall&, const char* digits) override {
        callDataTexts.push_back(digits);
        return true;
    }
    using FakeCTI::SetCallDataReq;
};

// A call manager that holds no calls: the count is 0 and the dumps stay empty. Only removals and
// extension-to-agent pairs are kept, for tests to check.
struct FakeCalls : CCallManager {
    CEventDistributor listeners;
    std::vector<int32_t> removed;
    CEventDistributor& Listeners() override { return listeners; }
    int32_t GetCallCount() override { return 0; }
    void SetStuckCallTime(int32_t) override {}
    void DumpCallsForDevice(const char*, std::string&) override {}
    void DumpCalls(std::vector<std::string>&, int32_t) override {}
    void RemoveCall(int32_t id) override { removed.push_back(id); }
    std::vector<std::pair<std::string, std::string>> agentsAt;  // extension, agent
    void RecordAgentExtension(const char* extension, const char* agent) override {
        agentsAt.emplace_back(extension, agent);
    }
};

class ReservationTest : public DistributorTest {
protected:
    static constexpr int32_t kGroup = 7;

    // The group is preview mode and dials "svc7", and the CTI, begin-call and reserve waits are 5,
    // 6 and 7. The connected event is sent through OnMessage, as a live media-routing link would
    // send it, before Map(4).
    void SetUp() override {
        DistributorTest::SetUp();
        Make(ClassChoice{false, false});
        group = MakeGroup(kGroup, SG_MODE_PREVIEW);
        std::snprintf(group->DialedNumber, sizeof group->DialedNumber, "svc7");
        DialerDistConfig config;
        config.dwTimeToWaitForCTIResp = 5;
        config.dwTimeToCTIBeginCall = 6;
        config.dwTimeToReserve = 7;
        config.pSwitchPrefix = "9";
        distributor->Configure(config);
        distributor->SetTimeToWaitForMRIResponse(4);
        MRUp();
        Map(4);
    }
    void TearDown() override {
        // Only call instances are the fixture's to free; 2000 carries a port.
        std::erase_if(queued, [](const Queued& q) { return q.id == RESV_MSG_GET_RECORD; });
        DistributorTest::TearDown();
    }

    // Builds a fresh bundle on each call, wired to the fixture's fakes. Timers are not real:
    // setTimer records (port, ms) and returns ids from 50 upward. post appends to queued instead
    // of dispatching, and report keeps only the id and first text, with null stored as an empty
    // string.
    ReservationServices Services() {
        ReservationServices s;
        s.mr = &mr;
        s.ports = ports.get();
        s.parent = distributor.get();
        s.callManager = &callManager;
        s.cti = &rcti;
        s.feed = feed.get();
        s.setTimer = [this](int32_t port, uint32_t ms) {
            timersSet.push_back({port, ms});
            return nextTimer++;
        };
        s.killTimer = [this](uint32_t id) { timersKilled.push_back(id); };
        s.post = [this](int32_t id, void* object) { queued.push_back({id, {}, object}); };
        s.report = [this](uint32_t id, const char* a, const char*, const char*) {
            reports.push_back({id, a != nullptr ? a : ""});
        };
        return s;
    }

    // Installs the real classes: the monitor, the preview and the direct one.
    void Install(CCustomerDialerClass* previewDialer = nullptr) {
        // The monitor is built first because the direct reservation takes it. Raw pointers are
        // copied before the moves, since a unique_ptr is empty after std::move.
        DesktopMonitorServices m;
        m.cti = &rcti;
        m.callManager = &callManager;
        m.feed = feed.get();
        m.parent = distributor.get();
        m.ports = ports.get();
        m.post = [this](int32_t id, void* object) { queued.push_back({id, {}, object}); };
        m.now = [this] { return now; };
        DialClassSet set;
        auto monitor = std::make_unique<CDesktopMonitor>(m, DesktopMonitorConfig{});
        desktop = monitor.get();
        auto preview = std::make_unique<CPreviewReservation>(Services());
        previewResv = preview.get();
        auto direct = std::make_unique<CPreviewReservationDirect>(Services(), desktop);
        directResv = direct.get();
        set.desktopMonitor = std::move(monitor);
        set.previewReservation = std::move(preview);
        set.previewDirectReservation = std::move(direct);
        distributor->InstallClasses(std::move(set));
        // The partner is attached after InstallClasses, and only when the test passes a dialer.
        if (previewDialer != nullptr) previewResv->SetPartner(previewDialer);
    }

    void MRUp() {
        MREventRecord up = MREventRecord::Bare(MR_VQR_CONNECTED);
        distributor->OnMessage(DISPATCH_MSG_MR_EVENT, &up, -1, -1);
    }
    void MR(const MREventRecord& event) {
        // The const_cast only fits the event to OnMessage's non-const pointer parameter.
        distributor->OnMessage(DISPATCH_MSG_MR_EVENT, const_cast<MREventRecord*>(&event), -1, -1);
    }

    // Asks for one preview agent; the port it allocated.
    CPort* Reserve() {
        // Sends message 2060 for one request with mode 'P' and type 'O'. It returns the first
        // created port whose owner is no longer NONE, or nullptr when none was claimed.
        ReserveRequest request;
        request.group = group;
        request.mode[0] = 'P';
        request.type[0] = 'O';
        request.count = 1;
        distributor->OnMessage(2060, &request, -1, -1);
        for (CPort* p : created)
            if (p->m_Owner != PortOwner::NONE) return p;
        return nullptr;
    }

    // The customer manager's answer: a reserved record for the port.
    CCustomer* GiveRecord(CPort* port, int32_t id = 1) {
        // The record is kept alive by records and marked DIAL_RESERVED on this port. It is wrapped
        // in a new call instance and handed over with message 2030, carrying the port.
        Dlr d;
        d.id = id;
        records.emplace_back(NewRecord(d, kGroup));
        CCustomer* record = records.back().get();
        record->SetCallResults(CallResult::DIAL_RESERVED, port->m_PortID);
        auto* instance = new CCallInstance();
        instance->m_pSkillGroup = group;
        instance->m_pCustomer = record;
        instance->m_pPort = port;
        // A previous instance without a customer is freed before it is replaced; one that holds a
        // customer is left for its owner.
        if (port->m_pCallInstance != nullptr && port->m_pCallInstance->m_pCustomer == nullptr)
            delete port->m_pCallInstance;
        port->m_pCallInstance = instance;
        distributor->OnMessage(2030, port, -1, -1);
        return record;
    }

    CCall Event(int32_t type, CPort* port, int32_t callId = -1) {
        CCall c;
        c.m_nEventType = type;
        c.m_nPortNumber = port->m_PortID;
        c.m_nCallID = callId;
        // The invoke id is the port's current request id, read when the event is built, so the
        // event matches the request that is outstanding at that moment.
        c.m_nInvokeID = port->m_RequestID;
        return c;
    }

    // From the media-routing answer to AGENT_AVAILABLE.
    void ReserveThrough(CPort* port, int32_t callId = 900) {
        // Walks one reservation through in order: the agent is reserved; then the agent state
        // comes back with instrument 4001 and agent ag1, and desk settings with auto-answer off.
        // Device attributes follow, and then begin-call, delivered, established at 4001 and held
        // on callId. Each Event is built just before its Cti, so it carries any request id the
        // previous step issued.
        MR(MREventRecord::AgentReserved(port->m_PortID, 5001, kGroup, "agent-label"));
        CCall state = Event(CallEvent::kAgentStateAnswer, port);
        state.SetAgentInstrument("4001");
        state.SetAgentID("ag1");
        Cti(state);
        CCall desk = Event(CallEvent::kDeskSettings, port);
        desk.m_bAgentAutoAnswer = false;
        Cti(desk);
        Cti(Event(CallEvent::kDeviceAttributes, port));
        Cti(Event(CallEvent::kBeginCall, port, callId));
        Cti(Event(CallEvent::kDelivered, port, callId));
        CCall established = Event(CallEvent::kEstablished, port, callId);
        established.SetDevice("4001");
        established.SetAgentID("ag1");
        Cti(established);
        Cti(Event(CallEvent::kHeld, port, callId));
    }

    void Answer(CPort* port, const char* text, int32_t callId = 900) {
        // Delivers the agent's response text as a call-data event on the same call.
        CCall update = Event(CallEvent::kCallData, port, callId);
        update.SetResponse(text);
        Cti(update);
    }

    void Expire(CPort* port) {
        // Sends the timer message with the port's current timer id and port id, as a real expiry
        // of that port's timer would.
        distributor->OnMessage(kThreadMsgTimer, nullptr, port->m_TimerID, port->m_PortID);
    }

    // How often the record went back to the customer manager (message 2010).
    int Returned(const CCustomer* record) {
        // Counts only DIST_MSG_RELEASE_CALL_INSTANCE posts whose instance points at this record.
        // Because post queues without dispatching, every return since the test began is still
        // visible.
        int n = 0;
        for (const Queued& q : queued)
            if (q.id == DIST_MSG_RELEASE_CALL_INSTANCE && q.object != nullptr &&
                static_cast<CCallInstance*>(q.object)->m_pCustomer == record)
                ++n;
        return n;
    }

    FakeMR mr;
    ResvCTI rcti;
    FakeCalls callManager;
    CSkillGroup* group = nullptr;
    CDesktopMonitor* desktop = nullptr;
    CPreviewReservation* previewResv = nullptr;
    CPreviewReservationDirect* directResv = nullptr;
    struct TimerSet {
        int32_t port;
        uint32_t ms;
    };
    std::vector<TimerSet> timersSet;
    std::vector<uint32_t> timersKilled;
    // Timer ids handed out by setTimer start at 50 and rise by one per timer.
    uint32_t nextTimer = 50;
    // The monitor's clock: its now callback reads this field, so a test moves time by assigning
    // it.
    int64_t now = kNow;
};

}  // namespace resvtest
