// The preview and callback dialers with their real reservations, the real
// distributor, port manager and desktop monitor. The SIP side is a fake that
// notes dials, REFERs and hang-ups; media routing and the CTI side are the
// reservation tests' fakes.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialer/base/DialerComponents.h"
#include "dialer/dialing/CCallbackDialer.h"
#include "dialer/dialing/CPreviewDialer.h"
#include "dialer/dialing/tests/QuickAgentLeg.h"
#include "dialer/reservations/CCallbackReservation.h"
#include "dialer/reservations/tests/ReservationTestSupport.h"
#include "events/CTelephonyEvent.h"
#include "runtime/tests/RecordingThread.h"
#include "telephony/TelephonyServices.h"

namespace resvtest {
namespace {

// Fake SIP side that notes dials, REFERs and hang-ups in order; the queue flags decide whether a
// dial or REFER is accepted.
struct PairSip : ISipDispatch {
    std::vector<std::string> dials;  // numbers
    std::vector<std::pair<int32_t, std::string>> refers;
    std::vector<int32_t> hangups;
    bool queueDials = true, queueRefers = true;
    void Hangup(int32_t, int32_t port) override { hangups.push_back(port); }
    bool CancelChannel(int32_t, int32_t, const char*) override { return false; }
    // Returns queueDials; false stands for a dial that cannot start and leaves dials untouched.
    bool DialChannel(int32_t, int32_t, const char*, const char* phone, int32_t, bool) override {
        if (queueDials) dials.push_back(phone);
        return queueDials;
    }
    // With queueRefers off, returns false and notes nothing, so the dialer sees the REFER as not
    // queued.
    bool Transfer(int32_t, int32_t port, const char* target) override {
        if (!queueRefers) return false;
        refers.push_back({port, target});
        if (onTransfer) onTransfer();
        return true;
    }
    // Runs as the REFER leaves, before the dialer goes on.
    std::function<void()> onTransfer;
};

struct NullServer : ISipUATelephonyServer {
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

// Every target request returns answer, and each ReleaseTask notes its port in released.
struct Targets : ITargetService {
    int32_t answer = 1;
    std::vector<int32_t> released;
    bool IsConnected() const override { return true; }
    int32_t RequestTargetFromService(const char*, const char*, int32_t, int32_t,
                                     const Element_ECCValue*) override {
        return answer;
    }
    void ReleaseTask(int32_t port) override { released.push_back(port); }
    void CancelReservation(int32_t) override {}
};

// Forwards handed-over calls to the desktop monitor; monitor is null until MakeMonitor sets it.
struct HandOver : ICallHandOver {
    CDesktopMonitor* monitor = nullptr;
    bool AddCallInstance(CCallInstance* instance, const char* device) override {
        return monitor->AddCallInstance(instance, device);
    }
};

// Provisional calls the dialers file for a transfer, and their removal.
struct PendingCalls : FakeCalls {
    std::vector<int32_t> created;
    // Reuses this one call, overwriting it and returning its address, so only the latest created
    // call exists; created keeps every id for the removal check in the failure table.
    CCall filed;
    CCall* CreateCall(int32_t id, const char* device, int32_t port) override {
        created.push_back(id);
        filed = CCall(device);
        filed.m_nCallID = id;
        filed.m_nPortNumber = port;
        return &filed;
    }
};

// Shared by both fixtures: the dialer's links and the SIP side's verdicts.
// Public: the table cases reach it from their own functions.
class PairedDialerTest : public ReservationTest {
public:
    using DistributorTest::Cti;
    using ReservationTest::Event;
    using ReservationTest::group;

    // Base setup runs first, then the global SIP dispatch is set and the dispatch thread starts;
    // the transfer and ring timeouts are shortened to 10 and 6 in the distributor's config.
    void SetUp() override {
        ReservationTest::SetUp();
        g_pSipDispatch.store(&pairSip);
        ASSERT_TRUE(owner.Start(kThreadModeWait, 0));
        DialerDistConfig config = distributor->GetDistConfig();
        config.dwTimeToTransfer = 10;
        config.dwTimeToRing = 6;
        distributor->Configure(config);
    }
    void TearDown() override {
        // Reverse order: the thread stops, the base is torn down, and only then is the global SIP
        // dispatch cleared.
        owner.Stop();
        ReservationTest::TearDown();
        g_pSipDispatch.store(nullptr);
    }
    // callManager takes transferCalls as it is when the dialer is built, so a fixture that swaps
    // it must do so before SetUp.
    CustomerDialerLinks Links() {
        CustomerDialerLinks links;
        links.timer = &timer;
        links.timerOwner = &owner;
        links.portManager = ports.get();
        links.feed = feed.get();
        links.desktopMonitor = &handOver;
        links.callManager = transferCalls;
        links.ctiAdapter = &rcti;
        links.parent = distributor.get();
        links.telephonyServer = &server;
        links.sipDispatch = &pairSip;
        links.targets = &targets;
        return links;
    }
    // The monitor uses the base callManager, not transferCalls; desktop and handOver.monitor both
    // point into the returned object.
    std::unique_ptr<CDesktopMonitor> MakeMonitor() {
        DesktopMonitorServices m;
        m.cti = &rcti;
        m.callManager = &callManager;
        m.feed = feed.get();
        m.parent = distributor.get();
        m.ports = ports.get();
        m.post = Post();
        m.now = [this] { return now; };
        auto monitor = std::make_unique<CDesktopMonitor>(m, DesktopMonitorConfig{});
        desktop = handOver.monitor = monitor.get();
        return monitor;
    }
    PostObject Post() {
        // Posted messages are only appended to queued here, never run.
        return [this](int32_t id, void* object) { queued.push_back({id, {}, object}); };
    }
    void SetConfig(void (*change)(DialerDistConfig&)) {
        DialerDistConfig config = distributor->GetDistConfig();
        change(config);
        distributor->Configure(config);
    }
    // The gateway's verdict through the distributor (message 120).
    void Verdict(CPort* port, int32_t state, int32_t code = TEL_EVENT_CONNECTION) {
        Telephony(port->m_PortID, code, port->m_TelephonyConnection, state);
    }
    // The customer's call begins at the CTI server, then rings the agent.
    void Begin(CPort* customer, int32_t callId) {
        Cti(Event(CallEvent::kBeginCall, customer, callId));
    }
    void Delivered(CPort* customer, int32_t callId, const char* device) {
        CCall c = Event(CallEvent::kDelivered, customer, callId);
        c.SetAlertingDeviceID(device);
        Cti(c);
    }
    void Timeout(CPort* port) {
        // Needs a running timer on the port; delivers the timer message with the port's timer id
        // and port id, as the timer would.
        ASSERT_GT(port->m_TimerID, 0);
        distributor->OnMessage(kThreadMsgTimer, nullptr, port->m_TimerID, port->m_PortID);
    }
    // A port is free only with no owner, IDLE state, no call instance and no paired port.
    bool Free(const CPort* port) const {
        return port->m_Owner == PortOwner::NONE && port->m_State == PortState::IDLE &&
               port->m_pCallInstance == nullptr && port->m_pPairedPort == nullptr;
    }

    PairSip pairSip;
    NullServer server;
    Targets targets;
    HandOver handOver;
    PendingCalls pending;
    // A pointer, so PreviewQuickCtiTest can aim it at another manager before SetUp builds the
    // links.
    CCallManager* transferCalls = &pending;  // the dialers' call manager
    CDesktopMonitor* desktop = nullptr;
    RecordingThread owner{"Dispatch"};
};

// ---- the preview dialer ----

class PreviewDialerTest : public PairedDialerTest {
public:
    // The monitor is made first; raw pointers to the reservation and dialer are kept before
    // ownership moves into the set and then to the distributor.
    void SetUp() override {
        PairedDialerTest::SetUp();
        DialClassSet set;
        set.desktopMonitor = MakeMonitor();
        auto reservation = std::make_unique<CPreviewReservation>(Services());
        previewResv = reservation.get();
        auto dialer = std::make_unique<CPreviewDialer>(Links(), Post());
        this->dialer = dialer.get();
        set.previewReservation = std::move(reservation);
        set.previewDialer = std::move(dialer);
        distributor->InstallClasses(std::move(set));
    }

    // An agent reserved on a preview port who accepts a record; the
    // customer port dialling it.
    CPort* Accepted() {
        // From here on, answer detection is on for the group in every preview case.
        agent = Reserve();
        record = GiveRecord(agent);
        group->IPAnswerDetectEnabled = 1;
        ReserveThrough(agent);
        Answer(agent, "Accept");
        // The customer port that the accept paired with the agent, or null when no dial started.
        return agent->m_pPairedPort;
    }
    void ExpectEndedOnce(CPort* customer, int32_t result) {
        // A result of -1 skips the result check, and a null customer skips its port check; at most
        // one dial ever reaches the SIP side.
        EXPECT_EQ(Returned(record), 1);
        if (result != -1) {
            EXPECT_EQ(record->GetCallResult(), result);
        }
        EXPECT_TRUE(Free(agent));
        if (customer != nullptr) {
            EXPECT_TRUE(Free(customer));
        }
        EXPECT_LE(pairSip.dials.size(), 1u);  // never dialled again
    }

    CPreviewDialer* dialer = nullptr;
    CPort* agent = nullptr;
    CCustomer* record = nullptr;
};

TEST_F(PreviewDialerTest, AcceptDialsAndTheAnsweredCustomerGoesToTheAgent) {
    CPort* customer = Accepted();
    ASSERT_NE(customer, nullptr);
    EXPECT_EQ(customer->m_Owner, PortOwner::DIALER_PREVIEW);
    EXPECT_EQ(customer->m_State, PortState::DIAL_CUSTOMER);
    EXPECT_EQ(customer->m_pPairedPort, agent);
    EXPECT_EQ(agent->m_State, PortState::AGENT_RESERVE);
    EXPECT_EQ(pairSip.dials, std::vector<std::string>{"95551234"});
    EXPECT_EQ(customer->GetCustomerRecord(), record);

    // Files CTI call id 555 against the customer port before the voice verdict starts the
    // transfer.
    Begin(customer, 555);
    Verdict(customer, CPR_VOICE);
    // The voice verdict sends the REFER to the agent's label and notes the agent's device and id
    // on the port and the record.
    EXPECT_EQ(customer->m_State, PortState::TRANSFER);
    ASSERT_EQ(pairSip.refers.size(), 1u);
    EXPECT_EQ(pairSip.refers[0], std::make_pair(customer->m_PortID, std::string("agent-label")));
    EXPECT_STREQ(customer->m_TransferTarget, "4001");
    EXPECT_EQ(std::string(record->GetHeaderText(res::AgentID)), "ag1");
    // Filed under an id the CTI server never hands out; the port keeps the real one.
    ASSERT_EQ(pending.created.size(), 1u);
    EXPECT_LT(pending.created[0], -1);
    EXPECT_EQ(customer->m_CallID, 555);
    EXPECT_GT(customer->m_TimerID, 0);

    // Delivery at the agent's device moves the call instance from the port to the desktop monitor,
    // where it is found under 555 with the same record.
    Delivered(customer, 555, "4001");
    EXPECT_EQ(customer->m_State, CustomerState::ANSWER_TRANSFER);
    EXPECT_EQ(customer->m_pCallInstance, nullptr);
    ASSERT_NE(desktop->FindCallInstance(555), nullptr);
    EXPECT_EQ(desktop->FindCallInstance(555)->m_pCustomer, record);

    // The gateway's transfer report ends both ports; the monitor keeps the call.
    Verdict(customer, CPR_VOICE, TEL_EVENT_TRANSFER_COMPLETE);
    EXPECT_TRUE(Free(customer));
    EXPECT_TRUE(Free(agent));
    // Zero, because the monitor now holds the record, so ending the ports returns nothing.
    EXPECT_EQ(Returned(record), 0);
    EXPECT_EQ(desktop->GetCallCount(), 1);
}

// With the real SIP call manager, which the CTI server's events for the
// agent's leg reach while the REFER is still leaving.
class PreviewQuickCtiTest : public PreviewDialerTest {
public:
    void SetUp() override {
        // Set before the base SetUp, so Links() gives the dialer the SIP call manager.
        transferCalls = ctiServer.Manager();
        PreviewDialerTest::SetUp();
    }
    dialtest::QuickAgentLeg ctiServer;
};

TEST_F(PreviewQuickCtiTest, AgentLegReportedBeforeTheDialerGoesOnStillReachesTheAgent) {
    CPort* customer = Accepted();
    ASSERT_NE(customer, nullptr);
    Begin(customer, 555);
    // The agent's leg is answered under call id 610 while the REFER is leaving, before Verdict
    // returns.
    pairSip.onTransfer = [&] { ctiServer.Answer("4001", record->GetPhone().c_str(), 610); };
    Verdict(customer, CPR_VOICE);

    // The CTI events from that answer are fed in only now, after the dialer has finished its
    // transfer step.
    std::vector<CCall> posted = ctiServer.Posted();
    ASSERT_FALSE(posted.empty()) << "the agent's leg matched no call";
    for (const CCall& c : posted) Cti(c);
    EXPECT_EQ(customer->m_State, CustomerState::ANSWER_TRANSFER);
    // The transfer timer is gone, and the call instance is filed under the agent leg's id 610, not
    // under the customer's.
    EXPECT_EQ(customer->m_TimerID, 0);
    ASSERT_NE(desktop->FindCallInstance(610), nullptr);
    EXPECT_EQ(desktop->FindCallInstance(610)->m_pCustomer, record);
    EXPECT_EQ(record->GetCallResult(), CallResult::VOICE);
    EXPECT_EQ(Returned(record), 0);
}

// Every way a previewed customer call fails: the record goes back once,
// owned by the reservation (never dialled again), and both ports are free.
TEST_F(PreviewDialerTest, FailuresReturnTheRecordOnce) {
    // Each case acts on a freshly accepted pair; result -1 skips the result check, and sipFailure
    // is compared with the record's SIP failure code.
    struct Case {
        const char* name;
        void (*act)(PreviewDialerTest&, CPort* customer);
        int32_t result;  // -1: whatever the record had
        int32_t sipFailure;
    };
    const Case cases[] = {
        {"busy", [](PreviewDialerTest& t, CPort* c) { t.Verdict(c, CPR_BUSY); }, CallResult::BUSY,
         0},
        {"no answer", [](PreviewDialerTest& t, CPort* c) { t.Verdict(c, CPR_NOANSWER); },
         CallResult::NO_ANSWER, 0},
        {"machine, ended",
         [](PreviewDialerTest& t, CPort* c) {
             t.group->IPAMDTreatmentMode = 1;
             t.Verdict(c, CPR_ANSWERING_MACHINE);
         },
         CallResult::ANSWERING_MACHINE, 0},
        {"REFER not queued",
         [](PreviewDialerTest& t, CPort* c) {
             t.pairSip.queueRefers = false;
             t.Verdict(c, CPR_VOICE);
         },
         CallResult::CUSTOMER_ABANDONED, 0},
        {"REFER not queued, reclassified",
         [](PreviewDialerTest& t, CPort* c) {
             // With reclassification on, a REFER that is not queued ends as NETWORK_ANS_MACHINE
             // instead of CUSTOMER_ABANDONED.
             t.SetConfig([](DialerDistConfig& d) { d.bReclassifyTransferFailures = true; });
             t.pairSip.queueRefers = false;
             t.Verdict(c, CPR_VOICE);
         },
         CallResult::NETWORK_ANS_MACHINE, 0},
        {"transfer never completes",
         [](PreviewDialerTest& t, CPort* c) {
             t.Verdict(c, CPR_VOICE);
             // The transfer started, but no delivery followed, so the port's timer expires.
             t.Timeout(c);
         },
         CallResult::DIAL_ERROR, 50104},
        {"begin call never came", [](PreviewDialerTest& t, CPort* c) { t.dialer->OnTimer(c); },
         CallResult::NO_DIALTONE, 0},
        {"machine's route point never named",
         [](PreviewDialerTest& t, CPort* c) {
             // Mode 3 with an IVR extension sends the port to GET_TARGET; its timer then ends the
             // call and releases the target task.
             t.group->IPAMDTreatmentMode = 3;
             CCall::Copy(t.group->IVRExt, "IVR1");
             t.Verdict(c, CPR_ANSWERING_MACHINE);
             ASSERT_EQ(c->m_State, CustomerState::GET_TARGET);
             t.Timeout(c);
             EXPECT_EQ(t.targets.released.back(), c->m_PortID);
         },
         CallResult::ANSWERING_MACHINE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting pairSip clears its notes, its queue flags and onTransfer; the global dispatch
        // still points at this same member.
        pairSip = PairSip{};
        pending.created.clear();
        pending.removed.clear();
        CPort* customer = Accepted();
        ASSERT_NE(customer, nullptr);
        c.act(*this, customer);
        // Put back after each act, so the next case's accept runs with treatment mode 0.
        group->IPAMDTreatmentMode = 0;
        ExpectEndedOnce(customer, c.result);
        EXPECT_EQ(record->GetHeaderField(res::SIPFailureCode), c.sipFailure);
        EXPECT_EQ(pairSip.hangups.back(), customer->m_PortID);
        // A provisional call made for the transfer does not outlive it.
        for (int32_t id : pending.created)
            EXPECT_NE(std::find(pending.removed.begin(), pending.removed.end(), id),
                      pending.removed.end());
        // Reclassification is switched off again for the next case.
        SetConfig([](DialerDistConfig& d) { d.bReclassifyTransferFailures = false; });
    }
}

TEST_F(PreviewDialerTest, ADialThatCannotStartOrNoFreePortGivesTheAgentBack) {
    // The refused dial is not noted, so dials stays empty and Accepted returns null.
    pairSip.queueDials = false;
    EXPECT_EQ(Accepted(), nullptr);
    ExpectEndedOnce(nullptr, -1);

    // Every other port busy: nothing to dial from.
    pairSip.queueDials = true;
    agent = Reserve();
    record = GiveRecord(agent, 2);
    ReserveThrough(agent);
    std::vector<CPort*> taken;
    // Takes ports until the manager has none left, so the accept finds no customer port to dial
    // from.
    while (CPort* p = ports->AllocatePort(PortOwner::DIALER_PREDICTIVE, group, PortState::IDLE))
        taken.push_back(p);
    Answer(agent, "Accept");
    EXPECT_TRUE(pairSip.dials.empty());
    ExpectEndedOnce(nullptr, -1);
    // The taken ports are released before the test ends.
    for (CPort* p : taken) ports->ReleasePort(p, true);
}

TEST_F(PreviewDialerTest, TheAgentLeavingCancelsTheDialUnlessTheTransferIsUnderWay) {
    CPort* customer = Accepted();
    // The agent's end call while the dial is in progress cancels it, and the cancel is counted
    // once.
    const int32_t cancels = group->m_CallsCancelled;
    Cti(Event(CallEvent::kEndCall, agent, 900));
    EXPECT_EQ(group->m_CallsCancelled, cancels + 1);
    ExpectEndedOnce(customer, CallResult::STOPPED);

    // A second accepted pair with a new record; this time the transfer is under way when the agent
    // ends.
    customer = Accepted();
    Begin(customer, 556);
    Verdict(customer, CPR_VOICE);
    Cti(Event(CallEvent::kEndCall, agent, 900));
    EXPECT_TRUE(Free(agent));
    EXPECT_EQ(customer->m_State, PortState::TRANSFER);
    // The customer port stays in TRANSFER, now unpaired.
    EXPECT_EQ(customer->m_pPairedPort, nullptr);
    // The customer reaches the agent's phone with nobody to take the call.
    Delivered(customer, 556, "4001");
    // Delivery with nobody paired ends the customer port as ABANDON and returns the record once.
    EXPECT_EQ(Returned(record), 1);
    EXPECT_EQ(record->GetCallResult(), CallResult::ABANDON);
    EXPECT_TRUE(Free(customer));
}

// ---- the callback dialer ----

class CallbackDialerTest : public PairedDialerTest {
public:
    void SetUp() override {
        PairedDialerTest::SetUp();
        // The callback group comes from the skill-group manager's singleton and must exist.
        callbacks = CSkillGroupManager::Instance()->Get(kCallbackSkillGroupID);
        ASSERT_NE(callbacks, nullptr);
        DialClassSet set;
        set.desktopMonitor = MakeMonitor();
        CallbackSettings settings;
        settings.selector = [] { return std::string("PersonalCallback"); };
        settings.peripheralId = [] { return 0; };
        set.callbackReservation =
            std::make_unique<CCallbackReservation>(Services(), std::move(settings));
        auto dialer = std::make_unique<CCallbackDialer>(Links(), Post());
        this->dialer = dialer.get();
        set.callbackDialer = std::move(dialer);
        distributor->InstallClasses(std::move(set));
    }

    // The scheduler's hand-over (2065): two ports and a due record.
    void Start() {
        // Both ports start in FIND_AGENT in the callback group, and the record is marked
        // DIAL_RESERVED before the request goes in.
        agent = ports->AllocatePort(PortOwner::RESERVE_CALLBACK, callbacks, PortState::FIND_AGENT);
        customer =
            ports->AllocatePort(PortOwner::DIALER_CALLBACK, callbacks, PortState::FIND_AGENT);
        records.emplace_back(NewCallback(Pcb{}));
        record = records.back().get();
        record->SetCallResults(CallResult::DIAL_RESERVED, 0);
        DistributorCallbackRequest request;
        request.group = callbacks;
        request.mode[0] = 'C';
        request.type[0] = 'O';
        request.reservationPort = agent;
        request.dialerPort = customer;
        request.record = record;
        distributor->OnMessage(DISTRIBUTOR_MSG_CALLBACK_REQUEST, &request, -1, -1);
    }
    // The named agent's state, as the CTI server answers the query.
    void AgentState(uint16_t agentState) {
        CCall answer = Event(CallEvent::kAgentStateAnswer, agent);
        answer.m_nAgentState = agentState;
        // Names instrument 4001, the same device the deliveries use.
        answer.SetAgentInstrument("4001");
        answer.SetAgentID("agent7");
        answer.m_nAgentSkillTargetID = 5001;
        Cti(answer);
    }
    // The agent is reserved and accepts the callback: the customer port, or
    // null when its dial could not start.
    CPort* Accepted() {
        Start();
        AgentState(3);
        ReserveThrough(agent);
        Answer(agent, "Accept");
        // The customer port counts as accepted only while it is still a DIALER_CALLBACK port.
        return customer->m_Owner == PortOwner::DIALER_CALLBACK ? customer : nullptr;
    }
    // The device-attribute answer starts the dial.
    void Attributes(CPort* port) {
        CCall c = Event(CallEvent::kDeviceAttributes, port);
        // Carries the port's request id as its invoke id, so the answer matches that port's
        // attribute request.
        c.m_nInvokeID = port->m_RequestID;
        Cti(c);
    }
    void ExpectEndedOnce(int32_t result) {
        EXPECT_EQ(Returned(record), 1);
        EXPECT_EQ(record->GetCallResult(), result);
        EXPECT_TRUE(Free(agent));
        EXPECT_TRUE(Free(customer));
    }

    CSkillGroup* callbacks = nullptr;
    CCallbackDialer* dialer = nullptr;
    CPort* agent = nullptr;
    CPort* customer = nullptr;
    CCustomer* record = nullptr;
};

TEST_F(CallbackDialerTest, AcceptedCallbackIsDialledOnceItsAttributesAreSetThenTransferred) {
    ASSERT_EQ(Accepted(), customer);
    // Accepted but not yet dialled: the port waits in PORT_DEVICE_ATTRIB for the attribute answer.
    EXPECT_EQ(customer->m_State, PortState::PORT_DEVICE_ATTRIB);
    EXPECT_EQ(customer->m_pPairedPort, agent);
    EXPECT_EQ(customer->GetCustomerRecord(), record);
    EXPECT_TRUE(pairSip.dials.empty());

    Attributes(customer);
    EXPECT_EQ(customer->m_State, PortState::DIAL_CUSTOMER);
    EXPECT_EQ(pairSip.dials, std::vector<std::string>{"95559876"});

    Begin(customer, 700);
    Verdict(customer, CPR_VOICE);
    EXPECT_EQ(customer->m_State, PortState::TRANSFER);
    ASSERT_EQ(pairSip.refers.size(), 1u);
    EXPECT_EQ(pairSip.refers[0].second, "agent-label");
    Delivered(customer, 700, "4001");
    EXPECT_EQ(customer->m_State, CustomerState::ANSWER_TRANSFER);
    ASSERT_EQ(customer->m_pCallInstance, nullptr);

    // The call ends: the agent port goes with the customer's, and the
    // monitor closes the record, once.
    Cti(Event(CallEvent::kEndCall, customer, 700));
    EXPECT_TRUE(Free(customer));
    EXPECT_TRUE(Free(agent));
    EXPECT_EQ(Returned(record), 1);
}

TEST_F(CallbackDialerTest, FailuresReturnTheRecordOnce) {
    // Unlike the preview table, every case checks an exact result.
    struct Case {
        const char* name;
        void (*act)(CallbackDialerTest&);
        int32_t result;
        int32_t sipFailure;
    };
    const Case cases[] = {
        {"busy", [](CallbackDialerTest& t) { t.Verdict(t.customer, CPR_BUSY); }, CallResult::BUSY,
         0},
        {"REFER not queued, never reclassified",
         [](CallbackDialerTest& t) {
             // Even with reclassification on, a callback REFER that is not queued stays
             // CUSTOMER_ABANDONED.
             t.SetConfig([](DialerDistConfig& d) { d.bReclassifyTransferFailures = true; });
             t.pairSip.queueRefers = false;
             t.Verdict(t.customer, CPR_VOICE);
         },
         CallResult::CUSTOMER_ABANDONED, 0},
        {"machine transfer never completes",
         [](CallbackDialerTest& t) {
             // Answer detection with treatment mode 2 sends the machine call into a transfer whose
             // timer then expires.
             t.callbacks->IPAnswerDetectEnabled = 1;
             t.callbacks->IPAMDTreatmentMode = 2;
             t.Verdict(t.customer, CPR_ANSWERING_MACHINE);
             t.Timeout(t.customer);
         },
         CallResult::DIAL_ERROR, 50105},
        {"begin call never came", [](CallbackDialerTest& t) { t.dialer->OnTimer(t.customer); },
         CallResult::NO_DIALTONE, 0},
        {"agent leaves while dialling",
         [](CallbackDialerTest& t) { t.Cti(t.Event(CallEvent::kEndCall, t.agent, 900)); },
         CallResult::STOPPED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the SIP notes are reset here; each Accepted calls Start, which allocates new ports
        // and a new record.
        pairSip = PairSip{};
        ASSERT_EQ(Accepted(), customer);
        Attributes(customer);
        c.act(*this);
        ExpectEndedOnce(c.result);
        EXPECT_EQ(record->GetHeaderField(res::SIPFailureCode), c.sipFailure);
        SetConfig([](DialerDistConfig& d) { d.bReclassifyTransferFailures = false; });
    }
}

TEST_F(CallbackDialerTest, AttributesThatCannotBeSentEndBothPortsWithTheRecordBackOnce) {
    // The CTI fake refuses the device-attribute request, so the dial never starts.
    cti.failAttributes = true;
    EXPECT_EQ(Accepted(), nullptr);
    EXPECT_EQ(Returned(record), 1);
    EXPECT_TRUE(Free(agent));
    EXPECT_TRUE(Free(customer));
    EXPECT_TRUE(pairSip.dials.empty());
}

// An agent who is logged out: the reservation returns the record and
// cancels the customer port, which never dialled.
TEST_F(CallbackDialerTest, CancelWhileFindingTheAgentCountsNothingAndHangsUpOnlyAnOffHookPort) {
    const int32_t cancels = callbacks->m_CallsCancelled;
    Start();
    // Marks the customer port on hook before the reservation cancels it.
    customer->SetHungUp(true);
    AgentState(1);
    ASSERT_TRUE(Free(customer));
    EXPECT_EQ(callbacks->m_CallsCancelled, cancels);
    ExpectEndedOnce(CallResult::RESERVE_FAIL);
    // On hook: no hang-up for it.
    EXPECT_EQ(std::count(pairSip.hangups.begin(), pairSip.hangups.end(), customer->m_PortID), 0);
}

}  // namespace
}  // namespace resvtest
