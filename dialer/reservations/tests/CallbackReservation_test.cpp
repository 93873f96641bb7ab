/*
 * Tests of the callback reservation, driven through the distributor's dispatch messages with fakes
 * for CTI, media routing, timers and the callback dialer. Most tests begin with the scheduler's
 * hand-over of an agent port, a customer port and a due record, then play agent state answers,
 * media routing events, desktop answers and timer expiries against it. The parameterised suite
 * checks that each way a reservation can end frees both ports, returns the record once with the
 * expected result and SIP code, and shrugs off a repeated end. The last tests run the real
 * scheduler and customer manager end to end, and the process builder.
 */
#include <algorithm>

#include "dialer/base/DialerComponents.h"
#include "dialer/model/CCustomerManager.h"
#include "dialer/node/ReservationClasses.h"
#include "dialer/operations/CPersonalCallback.h"
#include "dialer/reservations/CCallbackReservation.h"
#include "dialer/reservations/CPredictiveReservation.h"
#include "dialer/reservations/tests/ReservationTestSupport.h"
#include "runtime/CThread.h"

namespace resvtest {
namespace {

// The callback dialer, reduced to what the reservation sees: the dial takes
// the record onto the customer port; a dial that cannot start ends the
// customer port (its record goes back) and then gives the agent back; a
// cancel ends the customer port with whatever it holds.
struct FakeCallbackDialer : FakeDialer {
    // The name "CbDial" is what the dial and cancel checks look for in the call log.
    FakeCallbackDialer(CallLog* l, CPortManager* p, std::vector<Queued>* q)
        : FakeDialer("CbDial", l), ports(p), queued(q) {}

    // With failDial set, the customer is paired and given the record first, so End finds both the
    // record and the agent to give back before nullptr is returned.
    CPort* DialCallbackCustomer(CPort* agent, CPort* customer) override {
        log->push_back(Entry(name, "dial", customer));
        customer->SetPairedPort(agent);
        // The customer's call instance now points at the same record as the agent's, so the record
        // leaves through the customer port.
        customer->m_pCallInstance->m_pCustomer = agent->m_pCallInstance->m_pCustomer;
        customer->SetState(PortState::PORT_DEVICE_ATTRIB);
        if (!failDial) return customer;
        End(customer);
        return nullptr;
    }
    void CancelDial(CPort* customer) override {
        log->push_back(Entry(name, "cancel", customer));
        // Unpairing first means End finds no agent, so a cancel frees only the customer port and
        // its record.
        customer->SetPairedPort(nullptr);
        End(customer);
    }
    // The customer's call is over: its record goes back, then the agent.
    void End(CPort* customer) {
        CCallInstance* instance = customer->m_pCallInstance;
        if (instance != nullptr && instance->m_pCustomer != nullptr) {
            // The instance is taken off the port before it is queued, so the port release below no
            // longer holds it and the record goes back only as the queued release message.
            customer->m_pCallInstance = nullptr;
            queued->push_back({DIST_MSG_RELEASE_CALL_INSTANCE, {}, instance});
        }
        CPort* agent = customer->m_pPairedPort;
        // The agent goes back through the partner reservation, forced, only when the port is still
        // paired and a partner is set.
        if (agent != nullptr && partner != nullptr) partner->ReleaseAgent(agent, true);
        // The customer port is freed last, after its record and the agent.
        ports->ReleasePort(customer, false);
    }

    CPortManager* ports;
    std::vector<Queued>* queued;
    bool failDial = false;
};

class CallbackTest : public ReservationTest {
protected:
    void SetUp() override {
        ReservationTest::SetUp();
        // The callback skill group must already exist in the skill group manager for any test to
        // run.
        callbacks = CSkillGroupManager::Instance()->Get(kCallbackSkillGroupID);
        ASSERT_NE(callbacks, nullptr);
        Install();
    }

    // withDialer false installs the reservation without a callback dialer, which the can-run test
    // relies on.
    void Install(bool withDialer = true) {
        DialClassSet set;
        CallbackSettings settings;
        // The selector is read through the fixture at request time, so a test may change it after
        // SetUp has installed the reservation.
        settings.selector = [this] { return selector; };
        settings.peripheralId = [] { return 0; };
        auto resv = std::make_unique<CCallbackReservation>(Services(), std::move(settings));
        callback = resv.get();
        set.callbackReservation = std::move(resv);
        if (withDialer) {
            auto d = std::make_unique<FakeCallbackDialer>(&calls, ports.get(), &queued);
            dialer = d.get();
            set.callbackDialer = std::move(d);
        }
        distributor->InstallClasses(std::move(set));
    }

    // The scheduler's hand-over (2065): two ports and a due record.
    CCustomer* Start(const Pcb& pcb = Pcb{}) {
        // Both ports start in FIND_AGENT; the end tests expect both owners to fall back to NONE.
        agent = ports->AllocatePort(PortOwner::RESERVE_CALLBACK, callbacks, PortState::FIND_AGENT);
        customer =
            ports->AllocatePort(PortOwner::DIALER_CALLBACK, callbacks, PortState::FIND_AGENT);
        EXPECT_NE(agent, nullptr);
        EXPECT_NE(customer, nullptr);
        records.emplace_back(NewCallback(pcb));
        CCustomer* record = records.back().get();
        // DIAL_RESERVED is the result the record keeps when its dial never starts.
        record->SetCallResults(CallResult::DIAL_RESERVED, 0);
        DistributorCallbackRequest request;
        request.group = callbacks;
        // Mode 'C' is what shows up as the agent port's mode letter "C".
        request.mode[0] = 'C';
        request.type[0] = 'O';
        request.reservationPort = agent;
        request.dialerPort = customer;
        request.record = record;
        distributor->OnMessage(DISTRIBUTOR_MSG_CALLBACK_REQUEST, &request, -1, -1);
        return record;
    }

    // The answer names agent7 on instrument 4001 with skill target 5001; the tests expect 4001 as
    // the port's phone and 5001 as the group of the media routing request.
    void AgentState(uint16_t state) {
        CCall answer = Event(CallEvent::kAgentStateAnswer, agent);
        answer.m_nAgentState = state;
        answer.SetAgentInstrument("4001");
        answer.SetAgentID("agent7");
        answer.m_nAgentSkillTargetID = 5001;
        Cti(answer);
    }

    // Counts only the cancels logged for this test's customer port; an end may cancel the dial at
    // most once.
    int Cancels() const {
        return static_cast<int>(
            std::count(calls.begin(), calls.end(), Entry("CbDial", "cancel", customer)));
    }

    CSkillGroup* callbacks = nullptr;
    CCallbackReservation* callback = nullptr;
    FakeCallbackDialer* dialer = nullptr;
    CPort* agent = nullptr;
    CPort* customer = nullptr;
    std::string selector = "PersonalCallback";
};

TEST_F(CallbackTest, TheNamedAgentIsAskedForAndTheCustomerDialledOnAccept) {
    CCustomer* record = Start();
    EXPECT_EQ(agent->m_State, PortState::QUERY_CALLBACK_AGENT_STATE);
    EXPECT_EQ(agent->m_pPairedPort, customer);
    EXPECT_STREQ(agent->m_ModeLetter, "C");
    EXPECT_EQ(rcti.agentsQueried, std::vector<std::string>{"agent7"});
    // One 5000 ms timer is armed while the agent's state is awaited.
    ASSERT_EQ(timersSet.size(), 1u);
    EXPECT_EQ(timersSet[0].ms, 5000u);
    EXPECT_TRUE(mr.reserved.empty());  // the agent's state comes first

    AgentState(3);
    EXPECT_EQ(agent->m_State, PortState::GET_AGENT);
    EXPECT_STREQ(agent->m_Phone, "4001");
    ASSERT_EQ(mr.reserved.size(), 1u);
    EXPECT_EQ(mr.reserved[0].selector, "PersonalCallback");
    EXPECT_EQ(mr.reserved[0].port, agent->m_PortID);
    // For a callback the request's group carries the agent's skill target id, 5001, not a skill
    // group.
    EXPECT_EQ(mr.reserved[0].group, 5001);  // the agent is the one asked for

    // After the reservation goes through, the agent port is AGENT_AVAILABLE and the record holds
    // connection call id 900.
    ReserveThrough(agent);
    EXPECT_EQ(agent->m_State, PortState::AGENT_AVAILABLE);
    EXPECT_EQ(record->GetConnectionCallID(), 900);
    EXPECT_TRUE(group->IsActiveCallbackAgent("agent7"));

    // Accept moves the agent port to AGENT_RESERVE and has the dialer take the record onto the
    // customer port.
    Answer(agent, "Accept");
    EXPECT_EQ(agent->m_State, PortState::AGENT_RESERVE);
    EXPECT_NE(std::find(calls.begin(), calls.end(), Entry("CbDial", "dial", customer)),
              calls.end());
    EXPECT_EQ(customer->m_pCallInstance->m_pCustomer, record);

    // The customer reached the agent: the dialer closes the record and gives
    // the agent port back.
    record->SetCallResults(CallResult::VOICE, customer->m_PortID);
    // The dialer's end frees the customer port and, through the paired agent, the agent port; the
    // record comes back once with VOICE kept and call 900 cleared over CTI.
    dialer->End(customer);
    EXPECT_EQ(agent->m_Owner, PortOwner::NONE);
    EXPECT_EQ(customer->m_Owner, PortOwner::NONE);
    EXPECT_EQ(Returned(record), 1);
    EXPECT_EQ(record->GetCallResult(), CallResult::VOICE);
    EXPECT_NE(std::find(rcti.cleared.begin(), rcti.cleared.end(), 900), rcti.cleared.end());
}

TEST_F(CallbackTest, EveryStateThatCanTakeACallIsRequestedThroughTheCallbackService) {
    // "CallbackServiceNameTooLong" has 26 characters, and the request is expected to carry only
    // its first 19.
    selector = "CallbackServiceNameTooLong";
    // Each listed agent state is expected to lead to a media routing request and GET_AGENT.
    for (uint16_t state : {3, 4, 6, 8, 10}) {
        SCOPED_TRACE(state);
        CCustomer* record = Start();
        AgentState(state);
        ASSERT_FALSE(mr.reserved.empty());
        EXPECT_EQ(mr.reserved.back().selector, "CallbackServiceName");  // 19 characters
        EXPECT_EQ(agent->m_State, PortState::GET_AGENT);
        // A failed reservation ends each round, freeing both ports and returning the record once,
        // so the next Start begins clean.
        MR(MREventRecord::PortReason(MR_RESERVATION_FAIL, agent->m_PortID, 1));
        EXPECT_EQ(Returned(record), 1);
        EXPECT_EQ(agent->m_Owner, PortOwner::NONE);
        EXPECT_EQ(customer->m_Owner, PortOwner::NONE);
    }
}

// How a callback reservation ends before its customer is dialled.
enum class CDrive {
    AgentStateNotSent,
    AgentStateSilent,
    LoggedOut,
    NotReady,
    UnknownState,
    MRFailed,
    MRSilent,
    MRDown,
    AgentCallRefused,
    Rejected,
    IdleCleared,
    DialNotStarted,
};

// The end to drive to, and the call result and SIP response code the returned record must carry.
struct CCase {
    const char* name;
    CDrive drive;
    int32_t result;
    int32_t sipCode;
};

class CallbackEnd : public CallbackTest, public ::testing::WithParamInterface<CCase> {
protected:
    void DriveTo(CDrive d) {
        switch (d) {
            case CDrive::AgentStateNotSent:
                // The CTI query fails inside Start itself, so the hand-over alone ends the
                // reservation.
                rcti.failAgentState = true;
                Start();
                return;
            case CDrive::AgentStateSilent:
                Start();
                // No state answer comes, so the 5000 ms query timer is what ends it.
                Expire(agent);
                return;
            case CDrive::LoggedOut:
                Start();
                AgentState(1);
                return;
            case CDrive::NotReady:
                Start();
                AgentState(2);
                return;
            case CDrive::UnknownState:
                Start();
                // State 7 is outside the callable states tested above and, unlike 1 and 2, leaves
                // no SIP code.
                AgentState(7);
                return;
            case CDrive::MRFailed:
                Start();
                AgentState(3);
                MR(MREventRecord::PortReason(MR_RESERVATION_FAIL, agent->m_PortID, 12));
                return;
            case CDrive::MRSilent:
                Start();
                AgentState(3);
                Expire(agent);
                return;
            case CDrive::MRDown: {
                Start();
                // Media routing reports itself disconnected before the agent's state arrives, so
                // the later ready state still ends in RESERVE_FAIL.
                MREventRecord down = MREventRecord::Bare(MR_VQR_DISCONNECTED);
                distributor->OnMessage(DISPATCH_MSG_MR_EVENT, &down, -1, -1);
                AgentState(3);
                return;
            }
            case CDrive::AgentCallRefused:
                // The CTI call to the agent's phone fails while the reservation goes through.
                rcti.failMakeCall = true;
                Start();
                AgentState(3);
                ReserveThrough(agent);
                return;
            case CDrive::Rejected:
                Start();
                AgentState(3);
                ReserveThrough(agent);
                Answer(agent, "Reject");
                return;
            case CDrive::IdleCleared:
                // The once-a-second check gives up on an agent who does not answer.
                Start();
                AgentState(3);
                ReserveThrough(agent);
                distributor->OnMessage(kThreadMsgTick, nullptr, -1, -1);
                return;
            case CDrive::DialNotStarted:
                // The dial ends the customer port itself, so the record keeps DIAL_RESERVED.
                dialer->failDial = true;
                Start();
                AgentState(3);
                ReserveThrough(agent);
                Answer(agent, "Accept");
                return;
        }
    }
};

TEST_P(CallbackEnd, FreesBothPortsAndReturnsTheRecordOnce) {
    const CCase& c = GetParam();
    DriveTo(c.drive);
    CCustomer* record = records.back().get();
    EXPECT_EQ(agent->m_Owner, PortOwner::NONE) << c.name;
    EXPECT_EQ(customer->m_Owner, PortOwner::NONE) << c.name;
    EXPECT_EQ(agent->m_pCallInstance, nullptr) << c.name;
    EXPECT_EQ(Returned(record), 1) << c.name;
    EXPECT_EQ(record->GetCallResult(), c.result) << c.name;
    EXPECT_EQ(record->GetSIPResponseCode(), c.sipCode) << c.name;
    // Ends reached after the customer was paired may cancel its dial, but never twice.
    EXPECT_LE(Cancels(), 1) << c.name;
    // A second end or a late expiry changes nothing.
    callback->OnEndCallEvent(nullptr, agent);
    callback->ReleaseAgent(agent, true);
    Expire(agent);
    EXPECT_EQ(Returned(record), 1) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CallbackEnd,
    ::testing::Values(
        CCase{"agent_state_not_sent", CDrive::AgentStateNotSent, CallResult::RESERVE_FAIL, 0},
        CCase{"agent_state_silent", CDrive::AgentStateSilent, CallResult::RESERVE_FAIL, 0},
        CCase{"logged_out", CDrive::LoggedOut, CallResult::RESERVE_FAIL, kPcbAgentLoggedOut},
        CCase{"not_ready", CDrive::NotReady, CallResult::RESERVE_FAIL, kPcbAgentNotReady},
        CCase{"unknown_state", CDrive::UnknownState, CallResult::RESERVE_FAIL, 0},
        CCase{"mr_failed", CDrive::MRFailed, CallResult::RESERVE_FAIL, 0},
        CCase{"mr_silent", CDrive::MRSilent, CallResult::RESERVE_FAIL, 0},
        CCase{"mr_down", CDrive::MRDown, CallResult::RESERVE_FAIL, 0},
        CCase{"agent_call_refused", CDrive::AgentCallRefused, CallResult::RESERVE_FAIL, 0},
        CCase{"rejected", CDrive::Rejected, CallResult::AGENT_REJECTED, 0},
        CCase{"idle_cleared", CDrive::IdleCleared, kResultReservationCleared, 0},
        CCase{"dial_not_started", CDrive::DialNotStarted, CallResult::DIAL_RESERVED, 0}),
    [](const ::testing::TestParamInfo<CCase>& info) { return std::string(info.param.name); });

TEST_F(CallbackTest, AnUnansweredMediaRoutingRequestIsWithdrawn) {
    Start();
    AgentState(3);
    // The expiry after a ready state withdraws the media routing request for this agent's port.
    Expire(agent);
    EXPECT_EQ(mr.cancelled, std::vector<int32_t>{agent->m_PortID});
}

TEST_F(CallbackTest, ANotReadyAgentIsKeptInTheCallbackGroupUntilReadyAgain) {
    Start();
    AgentState(2);
    // A not-ready agent is listed in the callback group; agent state events then clear the entry
    // with state 3 and restore it with 2.
    EXPECT_TRUE(callbacks->IsNotReadyAgent("agent7"));

    CCall event;
    event.m_nEventType = CallEvent::kAgentState;
    event.SetAgentID("agent7");
    event.m_nCallType = 3;  // the call manager's place for the new state
    Cti(event);
    EXPECT_FALSE(callbacks->IsNotReadyAgent("agent7"));
    event.m_nCallType = 2;
    Cti(event);
    EXPECT_TRUE(callbacks->IsNotReadyAgent("agent7"));
}

// Mode 1 lets the record try its own VDN once when the agent cannot be had.
TEST_F(CallbackTest, AModeOneRecordFallsBackToItsVDNOnce) {
    // The group's campaign name makes the fallback request name that campaign's group.
    std::snprintf(group->CampaignName, sizeof group->CampaignName, "PCB-Campaign");
    Pcb pcb;
    pcb.mode = 1;
    CCustomer* record = Start(pcb);
    // In mode 1 a logged-out agent stores its SIP code but, instead of ending, sends one request
    // to the record's VDN, 7000 here, with the record still held.
    AgentState(1);
    EXPECT_EQ(record->GetSIPResponseCode(), kPcbAgentLoggedOut);
    ASSERT_EQ(mr.reserved.size(), 1u);
    EXPECT_EQ(mr.reserved[0].selector, "7000");
    EXPECT_EQ(mr.reserved[0].group, kGroup);  // the group of the record's campaign
    EXPECT_EQ(agent->m_State, PortState::GET_AGENT);
    EXPECT_EQ(Returned(record), 0);

    // The fallback's failure gets no second retry: still one request, the port freed and the
    // record back with RESERVE_FAIL.
    MR(MREventRecord::PortReason(MR_RESERVATION_FAIL, agent->m_PortID, 1));
    EXPECT_EQ(mr.reserved.size(), 1u);
    EXPECT_EQ(agent->m_Owner, PortOwner::NONE);
    EXPECT_EQ(Returned(record), 1);
    EXPECT_EQ(record->GetCallResult(), CallResult::RESERVE_FAIL);
}

TEST_F(CallbackTest, AVDNEqualToTheCallbackServiceGetsNoRetry) {
    selector = "PCB-Service";  // a VDN holds at most 14 characters
    Pcb pcb;
    pcb.mode = 1;
    pcb.vdn = "PCB-Service";
    pcb.campaign = "";
    CCustomer* record = Start(pcb);
    AgentState(3);
    // The VDN equals the callback selector, so the failure ends the reservation at once with a
    // single request.
    MR(MREventRecord::PortReason(MR_RESERVATION_FAIL, agent->m_PortID, 1));
    EXPECT_EQ(mr.reserved.size(), 1u);
    EXPECT_EQ(Returned(record), 1);

    // Without a campaign of its own the retry names no group.
    pcb.vdn = "7100";
    Start(pcb);
    AgentState(6);
    MR(MREventRecord::PortReason(MR_RESERVATION_FAIL, agent->m_PortID, 1));
    // Three requests: one from the first run, then the callback request and its VDN fallback from
    // the second.
    ASSERT_EQ(mr.reserved.size(), 3u);
    EXPECT_EQ(mr.reserved[2].selector, "7100");
    // With no campaign, the fallback carries the callback group's own id.
    EXPECT_EQ(mr.reserved[2].group, kCallbackSkillGroupID);
}

TEST_F(CallbackTest, OtherDesktopAnswersChangeNothing) {
    Start();
    AgentState(3);
    ReserveThrough(agent);
    // A blank, "Skip" and "Reject-Close" are not Accept or Reject, so the port stays
    // AGENT_AVAILABLE and no dial is cancelled.
    for (const char* text : {" ", "Skip", "Reject-Close"}) Answer(agent, text);
    EXPECT_EQ(agent->m_State, PortState::AGENT_AVAILABLE);
    EXPECT_EQ(Cancels(), 0);
}

TEST_F(CallbackTest, CallbacksRunOnlyWithBothTheReservationAndItsDialer) {
    // SetUp installed both the reservation and its dialer.
    EXPECT_TRUE(distributor->CanRunCallbacks());
    Install(false);
    EXPECT_FALSE(distributor->CanRunCallbacks());
    // An Accept with no dialer gives the agent and the customer port back.
    CCustomer* record = Start();
    AgentState(3);
    ReserveThrough(agent);
    Answer(agent, "Accept");
    EXPECT_EQ(agent->m_Owner, PortOwner::NONE);
    EXPECT_EQ(customer->m_Owner, PortOwner::NONE);
    EXPECT_EQ(Returned(record), 1);
}

TEST_F(CallbackTest, ARequestNobodyCanRunFreesThePortsAndReturnsTheRecord) {
    // With no classes installed, the hand-over itself frees both ports and returns the record with
    // RESERVE_FAIL.
    distributor->InstallClasses(DialClassSet{});
    CCustomer* record = Start();
    EXPECT_EQ(agent->m_Owner, PortOwner::NONE);
    EXPECT_EQ(customer->m_Owner, PortOwner::NONE);
    EXPECT_EQ(Returned(record), 1);
    EXPECT_EQ(record->GetCallResult(), CallResult::RESERVE_FAIL);
}

// The whole hand-over: the scheduler takes a due callback and its two ports
// and gives them to the real distributor, whose callback reservation asks
// for the agent; a logged-out agent sends the record back to the campaign
// manager through the customer manager exactly once, and every port is free.
TEST_F(CallbackTest, TheSchedulersCallbackOfALoggedOutAgentGoesBackToTheCampaignManagerOnce) {
    // The station table and an opened CTI session make the distributor ready, which the
    // scheduler's hand-over needs.
    distributor->SendStationTable();
    CCall opened;
    opened.m_nEventType = CallEvent::kSessionOpened;
    Cti(opened);
    ASSERT_TRUE(distributor->IsReady());
    DialerComponents components;
    components.distributor.store(distributor.get());
    CPersonalCallback scheduler(&components, ports.get());
    uint8_t config[PersonalCallbackConfig::kSize] = {};
    Le32(config, 0, 500);
    Le32(config, 12, 45);   // retry time
    Le32(config, 16, 300);  // record-request ticks
    Le32(config, 24, 1);    // enabled
    callbacks->PersonalCallbackEnabled = true;
    scheduler.Configure(config, sizeof config);
    // The due callback is added to the group the scheduler reads from.
    callbacks->Add(NewCallback(Pcb{}), true);
    SetNow(kNow + 1);  // due

    // The scheduler allocates the two ports itself; the loop finds them among the created ports by
    // their owners.
    scheduler.WakeUp();
    ASSERT_EQ(rcti.agentsQueried, std::vector<std::string>{"agent7"});
    for (CPort* p : created)
        if (p->m_Owner == PortOwner::RESERVE_CALLBACK)
            agent = p;
        else if (p->m_Owner == PortOwner::DIALER_CALLBACK)
            customer = p;
    ASSERT_NE(agent, nullptr);
    ASSERT_NE(customer, nullptr);
    EXPECT_EQ(agent->m_State, PortState::QUERY_CALLBACK_AGENT_STATE);
    EXPECT_EQ(agent->m_pPairedPort, customer);

    AgentState(1);
    // The dispatch thread hands the returned record to the customer manager.
    std::vector<Queued> returned;
    // The release messages are taken out of the queue and handed to the customer manager by hand,
    // as the dispatch thread would.
    std::erase_if(queued, [&](const Queued& q) {
        if (q.id != DIST_MSG_RELEASE_CALL_INSTANCE) return false;
        returned.push_back(q);
        return true;
    });
    ASSERT_EQ(returned.size(), 1u);
    CCustomerManager::Instance()->OnMessage(DIST_MSG_RELEASE_CALL_INSTANCE, returned[0].object, -1,
                                            -1);
    int sent = 0;
    // Counts the callback result messages sent onward: one of the right size whose first 32-bit
    // word is the callback type.
    for (const auto& m : services.sent)
        if (m.size() == res::kSize && Rd32(m.data(), 0) == res::kTypeCallback) {
            ++sent;
            EXPECT_EQ(Rd32(m.data(), res::CallResult.callback), CallResult::RESERVE_FAIL);
            EXPECT_EQ(Rd32(m.data(), res::SIPResponseCode.callback), kPcbAgentLoggedOut);
        }
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(callbacks->GetCustomerCount(), 0);
    // The group holds no customers and the free port count is back at four.
    EXPECT_EQ(ports->CountFreePorts(), 4);
}

// The process builds both reservations with its settings.
TEST_F(CallbackTest, TheProcessBuildsBothReservationsWithItsCallbackService) {
    // A thread that ignores every message, there only to own the timers.
    struct Idle : CThread {
        void OnMessage(int32_t, void*, int32_t, int32_t) override {}
        void OnQueueChanged() override {}
    } dispatch;
    ReservationEnvironment env;
    env.timerOwner = &dispatch;
    env.feed = feed.get();
    env.personalCallbackDN = [] { return std::string("CallbackDN"); };
    // The environment and globals are set just for the build and cleared right after, so later
    // tests see none of them.
    SetReservationEnvironment(env);
    g_pCallManager.store(&callManager);
    g_pMRManager.store(&mr);
    DialClassSet set = MakeReservationClasses(*distributor);
    g_pMRManager.store(nullptr);
    g_pCallManager.store(nullptr);
    SetReservationEnvironment({});
    EXPECT_NE(dynamic_cast<CPredictiveReservation*>(set.predictiveReservation.get()), nullptr);
    auto* built = dynamic_cast<CCallbackReservation*>(set.callbackReservation.get());
    ASSERT_NE(built, nullptr);
    // The selector comes from the environment's personal callback DN.
    EXPECT_EQ(built->Selector(), "CallbackDN");
    // The build is expected to trace the dialing modes it built.
    EXPECT_TRUE(Logged("(DDist)\tDialing modes built into this dialer"));
}

}  // namespace
}  // namespace resvtest
