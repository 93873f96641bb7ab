// The predictive dialer (and progressive mode) in the real distributor: dial
// requests, the hand-over of live answers to reserved agents, the hold, the
// abandon route point, the cancel of the group's calls, and every record
// coming back once with its port free.
#include "dialer/dialing/tests/AutoDialerTestSupport.h"
#include "dialer/dialing/tests/QuickAgentLeg.h"

namespace {

using namespace autodialtest;

using PredictiveDialerTest = AutoDialerTest;
// With the real SIP call manager; it outlives the dialers.
class PredictiveQuickCtiTest : public AutoDialerTest {
protected:
    dialtest::QuickAgentLeg ctiServer;
};

TEST_F(PredictiveDialerTest, DialRequestTakesPortsAndDialsWithTheGroupsSettings) {
    Build();
    DialRequest(3);
    ASSERT_EQ(asked.size(), 3u);
    for (CPort* port : asked) {
        EXPECT_EQ(port->m_Owner, PortOwner::DIALER_PREDICTIVE);
        EXPECT_EQ(port->m_State, PortState::GET_RECORD);
        EXPECT_EQ(port->m_pSkillGroup, group);
        EXPECT_STREQ(port->m_ModeLetter, "R");
    }
    Serve(asked[0]);
    ASSERT_EQ(autoSip.dials.size(), 1u);
    EXPECT_EQ(autoSip.dials[0].port, asked[0]->m_PortID);
    EXPECT_EQ(autoSip.dials[0].prefix, "77");
    EXPECT_EQ(autoSip.dials[0].phone, "5551234");
    EXPECT_EQ(autoSip.dials[0].ring, 12);
    EXPECT_EQ(asked[0]->m_State, PortState::DIAL_CUSTOMER);

    // No record for the port: it is given up at once.
    Serve(asked[1], false);
    EXPECT_EQ(asked[1]->m_Owner, PortOwner::NONE);
    EXPECT_EQ(asked[1]->m_State, PortState::IDLE);

    // Four of six ports are free: the fifth dial is missed, nothing else.
    DialRequest(5);
    EXPECT_EQ(asked.size(), 7u);
    EXPECT_EQ(autoSip.dials.size(), 1u);
}

// A dial the SIP side refuses was never placed: the record goes back for
// dialing (2040), not closed with a result (2010), and the port is free.
TEST_F(PredictiveDialerTest, ADialTheSipSideRefusesHandsTheRecordBackForDialing) {
    Build();
    autoSip.queueDials = false;
    for (bool toIVR : {false, true}) {
        SCOPED_TRACE(toIVR ? "IVR" : "predictive");
        CPort* port = nullptr;
        CCustomer* record = Dialled(port, toIVR);
        EXPECT_EQ(Returned()[record], std::vector<int32_t>{CCustomerManager::kMsgResetRecord});
        EXPECT_EQ(port->m_Owner, PortOwner::NONE);
        EXPECT_EQ(port->m_State, PortState::IDLE);
        EXPECT_EQ(port->m_pCallInstance, nullptr);
    }
    EXPECT_TRUE(autoSip.dials.empty());
}

TEST_F(PredictiveDialerTest, LiveAnswerGoesToTheAgentWaitingLongest) {
    DialerDistConfig config;
    config.dwTimeToTransfer = 10;
    Build(config);
    // Two agents waiting since the same second: the first in the table wins.
    CPort* first = Agent(4, kNow - 100, "4001");
    CPort* second = Agent(5, kNow - 100, "4002");
    Agent(6, kNow - 50, "4003");
    CPort* port = nullptr;
    CCustomer* record = Dialled(port);
    Connection(port, CPR_VOICE);

    ASSERT_EQ(autoSip.refers.size(), 1u);
    EXPECT_EQ(autoSip.refers[0], std::make_pair(port->m_PortID, std::string("lbl-4001")));
    EXPECT_EQ(port->m_State, PortState::TRANSFER);
    EXPECT_EQ(port->m_pPairedPort, first);
    EXPECT_EQ(first->m_State, PortState::AGENT_RESERVE);
    EXPECT_EQ(second->m_State, PortState::AGENT_AVAILABLE);
    EXPECT_STREQ(port->m_TransferTarget, "4001");
    EXPECT_STREQ(port->GetCall()->m_szAgentID, "agent-7");
    EXPECT_GT(port->m_TimerID, 0);
    // The transfer's call is known under a provisional id until the CTI
    // server names it.
    EXPECT_TRUE(CCustomerDialerBase::IsProvisionalCallID(port->m_CallID));
    ASSERT_EQ(callManager.calls.count(port->m_CallID), 1u);
    EXPECT_STREQ(callManager.calls[port->m_CallID]->m_szTransferTargetDevice, "4001");

    CCall delivered;
    delivered.m_nEventType = CallEvent::kDelivered;
    delivered.m_nCallID = 321;
    CCall::Copy(delivered.m_szAlertingDeviceID, "4001");
    predictive->OnCTIEvent(&delivered, port);
    EXPECT_EQ(port->m_State, CustomerState::ANSWER_TRANSFER);
    EXPECT_EQ(handOver.devices, std::vector<std::string>{"4001"});

    // The call ends at the agent: the reservation gets its agent back.
    predictive->OnEndCallEvent(nullptr, port);
    EXPECT_EQ(calls.back(), "PredResv release 4 1");
    EXPECT_EQ(port->m_Owner, PortOwner::NONE);
    EXPECT_TRUE(Returned().empty());  // the desktop monitor has the record
    EXPECT_NE(record, nullptr);
}

// The gateway and the CTI server may report the agent's leg before the
// dispatch thread is back from queueing the REFER: the leg is still matched
// and the customer reaches the agent.
TEST_F(PredictiveQuickCtiTest, AgentLegReportedBeforeTheDialerGoesOnStillReachesTheAgent) {
    callManagerLink = ctiServer.Manager();
    CPort* port = nullptr;
    CCustomer* record = DialledWithAgentsWaiting(port);
    autoSip.onTransfer = [&] { ctiServer.Answer("4001", record->GetPhone().c_str(), 610); };
    Connection(port, CPR_VOICE);

    // The dispatch thread takes what the CTI side posted meanwhile; the
    // transfer wait passes.
    for (CCall& c : ctiServer.Posted()) distributor->OnCTIEvent(&c);
    Fire(10000);
    EXPECT_EQ(port->m_State, CustomerState::ANSWER_TRANSFER);
    EXPECT_EQ(port->m_CallID, 610);
    EXPECT_EQ(handOver.devices, std::vector<std::string>{"4001"});
    EXPECT_EQ(port->m_TimerID, 0);
    EXPECT_EQ(record->GetCallResult(), CallResult::VOICE);
    EXPECT_TRUE(Returned().empty());  // the desktop monitor has the record
}

TEST_F(PredictiveDialerTest, TransferThatCannotLeaveEndsTheCustomer) {
    Build();
    Agent(4, kNow - 100, "4001");
    Agent(5, kNow - 90, "4002");
    autoSip.queueRefers = false;
    CPort* port = nullptr;
    CCustomer* record = Dialled(port);
    Connection(port, CPR_VOICE);
    EXPECT_TRUE(callManager.calls.empty());
    EXPECT_EQ(calls.back(), "PredResv release 4 1");
    ExpectClosedOnce(port, record, CallResult::CUSTOMER_ABANDONED);
}

// The group's last reserved agent takes a customer: its other calls have
// nobody left and are cancelled; a record still on its way goes back.
TEST_F(PredictiveDialerTest, LastReservedAgentTakenCancelsTheGroupsOtherCalls) {
    Build();
    Agent(4, kNow - 100, "4001");
    CPort* ringing = nullptr;
    CCustomer* ringingRecord = Dialled(ringing);
    DialRequest(1);
    CPort* waiting = asked.back();
    CPort* port = nullptr;
    Dialled(port);
    Connection(port, CPR_VOICE);

    EXPECT_EQ(autoSip.refers.size(), 1u);
    EXPECT_EQ(port->m_State, PortState::TRANSFER);
    ExpectClosedOnce(ringing, ringingRecord, CallResult::STOPPED);
    EXPECT_EQ(waiting->m_State, PortState::RECORD_CANCEL);
    CCustomer* late = Serve(waiting);
    EXPECT_EQ(Returned()[late], std::vector<int32_t>{CCustomerManager::kMsgResetRecord});
    EXPECT_EQ(waiting->m_Owner, PortOwner::NONE);
    EXPECT_EQ(autoSip.dials.size(), 2u);  // the late record was not dialled
}

// Which dialing calls a cancel (a dial request of 0) ends, by
// "CancelDialingCalls".
TEST_F(PredictiveDialerTest, CancelDialingCallsSetting) {
    struct Case {
        const char* name;
        int32_t setting;
        bool rang;
        const char* abandonExt;
        int32_t offHookAgo;  // -1: never
        bool cancelled;
    };
    const Case cases[] = {
        {"0, not rung", 0, false, "", -1, true},
        {"0, rung", 0, true, "", -1, false},
        {"1, no abandon route point", 1, true, "", -1, true},
        {"1, abandon route point", 1, false, "AB1", -1, false},
        {"10, off hook 3 s", 10, true, "", 3, true},
        {"10, off hook 20 s", 10, true, "", 20, false},
        {"10, still ringing", 10, true, "", -1, false},
    };
    Build();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cancelDialingCalls = c.setting;
        CCall::Copy(group->AbandonExt, c.abandonExt);
        CPort* port = nullptr;
        CCustomer* record = Dialled(port);
        if (c.rang) Connection(port, CPR_RING_OUT);
        if (c.offHookAgo >= 0) {
            Connection(port, CPR_OFF_HOOK);
            clock.AdvanceMs(static_cast<uint64_t>(c.offHookAgo) * 1000);
        }
        const int32_t cancels = group->m_CallsCancelled;
        DialRequest(0);
        if (c.cancelled) {
            ExpectClosedOnce(port, record, CallResult::STOPPED);
        } else {
            EXPECT_EQ(port->m_State, PortState::DIAL_CUSTOMER);
            predictive->OnEndCallEvent(nullptr, port);
        }
        EXPECT_EQ(group->m_CallsCancelled, cancels + (c.cancelled && c.setting == 0 ? 1 : 0));
    }
}

TEST_F(PredictiveDialerTest, DialsStillInTheThrottleAreResetOrStopped) {
    Build();
    autoSip.queued = true;
    CPort* a = nullptr;
    CPort* b = nullptr;
    CCustomer* ra = Dialled(a);
    CCustomer* rb = Dialled(b);
    // Mode 1 with a limit: the first dial goes back for dialing, the second stays.
    predictive->CancelCalls(group, 1, 1);
    EXPECT_EQ(Returned()[ra], std::vector<int32_t>{CCustomerManager::kMsgResetRecord});
    EXPECT_EQ(a->m_Owner, PortOwner::NONE);
    EXPECT_EQ(b->m_State, PortState::DIAL_CUSTOMER);
    // Mode 0: stopped and counted as cancelled.
    const int32_t cancels = group->m_CallsCancelled;
    predictive->CancelCalls(group, -1, 0);
    ExpectClosedOnce(b, rb, CallResult::STOPPED);
    EXPECT_EQ(group->m_CallsCancelled, cancels + 1);
}

// No agent free and no hold: the abandon route point when the group has
// one, else the customer is abandoned; either way one abandon.
TEST_F(PredictiveDialerTest, NoAgentAbandonsOrGoesToTheAbandonRoutePoint) {
    Build();
    {
        SCOPED_TRACE("no abandon route point");
        CPort* port = nullptr;
        CCustomer* record = Dialled(port);
        const int32_t abandons = group->m_CallsAbandoned;
        Connection(port, CPR_VOICE);
        ExpectClosedOnce(port, record, CallResult::ABANDON);
        EXPECT_EQ(group->m_CallsAbandoned, abandons + 1);
    }
    {
        SCOPED_TRACE("abandon route point");
        CCall::Copy(group->AbandonExt, "AB1");
        CPort* port = nullptr;
        CCustomer* record = Dialled(port);
        const int32_t abandons = group->m_CallsAbandoned;
        Connection(port, CPR_VOICE);
        EXPECT_EQ(port->m_State, CustomerState::GET_TARGET);
        ASSERT_EQ(targets.requests.size(), 1u);
        EXPECT_EQ(targets.requests[0].service, "AB1");
        EXPECT_EQ(targets.requests[0].variables["QMStatus"], "RI");
        EXPECT_EQ(targets.requests[0].variables["QMAccountNumber"], "ACC-1");
        EXPECT_EQ(record->GetCallResult(), CallResult::AGENT_ABANDONED_IVR);
        predictive->HandleTargetAcquired(
            MREventRecord::TargetAcquired(port->m_PortID, 11, 22, "lbl-ab"), port);
        EXPECT_EQ(autoSip.refers.back(), std::make_pair(port->m_PortID, std::string("lbl-ab")));
        TransferOutcome(port, CPR_VOICE);
        ExpectClosedOnce(port, record, CallResult::AGENT_ABANDONED_IVR);
        EXPECT_EQ(group->m_CallsAbandoned, abandons + 1);
    }
}

// An abandon route point that cannot be asked (no call record) leaves the
// customer waiting only as long as a target request would.
TEST_F(PredictiveDialerTest, AbandonRoutePointWithoutACallRecordEnds) {
    Build();
    CCall::Copy(group->AbandonExt, "AB1");
    CPort* port = nullptr;
    CCustomer* record = Dialled(port);
    port->m_pCallInstance->ReleaseCall();
    predictive->TransferCustomer(port);
    EXPECT_EQ(port->m_State, CustomerState::ABANDON_TRANSFER);
    EXPECT_TRUE(targets.requests.empty());
    Fire(3999);
    EXPECT_EQ(port->m_State, CustomerState::ABANDON_TRANSFER);
    Fire(1);
    ExpectClosedOnce(port, record, CallResult::AGENT_ABANDONED_IVR);
}

// "TimeToHoldCustomer" 5: the search is repeated every second and five
// seconds after the answer the customer goes on.
TEST_F(PredictiveDialerTest, HeldCustomerIsRecheckedEverySecond) {
    DialerDistConfig config;
    config.dwTimeToHold = 5;
    config.dwTimeToTransfer = 10;
    {
        SCOPED_TRACE("abandoned after the hold");
        Build(config);
        CPort* port = nullptr;
        CCustomer* record = Dialled(port);
        const int32_t abandons = group->m_CallsAbandoned;
        Connection(port, CPR_VOICE);
        for (int s = 1; s < 5; ++s) {
            EXPECT_EQ(port->m_bRecheckPending, 1);
            Fire(1000);
            EXPECT_EQ(port->m_State, PortState::TRANSFER);
        }
        Fire(1000);
        ExpectClosedOnce(port, record, CallResult::ABANDON);
        EXPECT_EQ(group->m_CallsAbandoned, abandons + 1);
    }
    {
        SCOPED_TRACE("an agent comes free during the hold");
        CPort* port = nullptr;
        CCustomer* record = Dialled(port);
        Connection(port, CPR_VOICE);
        Fire(1000);
        CPort* agent = Agent(FreePortId(), kNow, "4005");
        Fire(1000);
        EXPECT_EQ(port->m_pPairedPort, agent);
        EXPECT_EQ(autoSip.refers.back(), std::make_pair(port->m_PortID, std::string("lbl-4005")));
        EXPECT_EQ(port->m_bRecheckPending, 0);
        // The agent never gets the call: a dial error, the agent released.
        Fire(10000);
        EXPECT_EQ(record->GetCallResult(), CallResult::DIAL_ERROR);
        EXPECT_EQ(calls.back(), "PredResv release " + std::to_string(agent->m_PortID) + " 1");
        ExpectClosedOnce(port, record, CallResult::DIAL_ERROR);
    }
}

TEST_F(PredictiveDialerTest, HoldEndsAtTheAbandonRoutePointWhereTheIVRDialerFinishes) {
    DialerDistConfig config;
    config.dwTimeToHold = 5;
    Build(config);
    CCall::Copy(group->AbandonExt, "AB1");
    CPort* port = nullptr;
    CCustomer* record = Dialled(port);
    Connection(port, CPR_VOICE);
    for (int s = 0; s < 5; ++s) Fire(1000);
    EXPECT_EQ(port->m_Owner, PortOwner::DIALER_IVR);
    EXPECT_EQ(port->m_State, CustomerState::GET_TARGET);
    ASSERT_EQ(targets.requests.size(), 1u);
    EXPECT_EQ(targets.requests[0].service, "AB1");
    EXPECT_EQ(record->GetCallResult(), CallResult::AGENT_ABANDONED_IVR);
    // Media routing never answers: the wait ends.
    Fire(4000);
    EXPECT_EQ(targets.cancelled, std::vector<int32_t>{port->m_PortID});
    ExpectClosedOnce(port, record, CallResult::AGENT_ABANDONED_IVR);
}

TEST_F(PredictiveDialerTest, TransferNeverDeliveredIsADialError) {
    CPort* port = nullptr;
    CCustomer* record = DialledWithAgentsWaiting(port);
    Connection(port, CPR_VOICE);
    const int32_t provisional = port->m_CallID;
    Fire(10000);
    EXPECT_EQ(record->GetHeaderField(res::SIPFailureCode), 50104);
    EXPECT_EQ(callManager.calls.count(provisional), 0u);
    EXPECT_EQ(calls.back(), "PredResv release 4 1");
    ExpectClosedOnce(port, record, CallResult::DIAL_ERROR);
}

// Progressive groups go through the same dialer; the mode letter follows
// the port to the abandon route point's call status.
TEST_F(PredictiveDialerTest, ProgressiveGroup) {
    Build();
    group->Mode = SG_MODE_PROGRESSIVE;
    Agent(4, kNow - 100, "4001");
    Agent(5, kNow - 90, "4002");
    CPort* port = nullptr;
    Dialled(port);
    EXPECT_STREQ(port->m_ModeLetter, "G");
    Connection(port, CPR_VOICE);
    EXPECT_EQ(autoSip.refers.back(), std::make_pair(port->m_PortID, std::string("lbl-4001")));

    CCall::Copy(group->AbandonExt, "AB1");
    ports->GetPort(5)->SetState(PortState::ANSWER_CALL);  // the other agent is busy
    CPort* next = nullptr;
    Dialled(next);
    Connection(next, CPR_VOICE);
    ASSERT_EQ(targets.requests.size(), 1u);
    EXPECT_EQ(targets.requests[0].variables["QMStatus"], "GI");
}

}  // namespace
