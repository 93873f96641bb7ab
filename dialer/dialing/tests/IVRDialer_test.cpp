// The IVR dialer in the real distributor: dial requests for IVR groups, the
// target request for the IVR route point and the transfer to its label, the
// group's IVR ports, the cancel, and every record back once.
#include "dialer/dialing/tests/AutoDialerTestSupport.h"

namespace {

using namespace autodialtest;

using IVRDialerTest = AutoDialerTest;

TEST_F(IVRDialerTest, LiveAnswerGoesToTheIVRLabel) {
    DialerDistConfig config;
    config.dwTimeToTransfer = 10;
    Build(config);
    CPort* port = nullptr;
    CCustomer* record = Dialled(port, true);
    // The true argument makes Dialled go through the IVR dialer, so the port belongs to it and not
    // to the predictive dialer.
    EXPECT_EQ(port->m_Owner, PortOwner::DIALER_IVR);
    ASSERT_EQ(autoSip.dials.size(), 1u);
    Connection(port, CPR_VOICE);

    EXPECT_EQ(port->m_State, CustomerState::GET_TARGET);
    ASSERT_EQ(targets.requests.size(), 1u);
    EXPECT_EQ(targets.requests[0].service, "IVR1");
    EXPECT_EQ(targets.requests[0].port, port->m_PortID);
    // Seven call variables go with the target request; the buddy name is taken from the served
    // record.
    EXPECT_EQ(targets.requests[0].variables.size(), 7u);
    EXPECT_EQ(targets.requests[0].variables["QMBuddyName"], "Smith,Ann");

    // The label from the acquired target becomes the REFER destination, and the port moves to
    // TRANSFER.
    ivr->HandleTargetAcquired(MREventRecord::TargetAcquired(port->m_PortID, 1, 2, "lbl-ivr"), port);
    EXPECT_EQ(port->m_State, PortState::TRANSFER);
    EXPECT_EQ(autoSip.refers,
              (std::vector<std::pair<int32_t, std::string>>{{port->m_PortID, "lbl-ivr"}}));
    const size_t hangups = autoSip.hangups.size();
    TransferOutcome(port, CPR_VOICE);
    ExpectClosedOnce(port, record, CallResult::VOICE);
    // The SIP side already let the customer go: no hang-up of our own.
    EXPECT_EQ(autoSip.hangups.size(), hangups);
}

// With every IVR port of the group talking, answered customers are
// abandoned; a detected machine is not counted as an abandon.
TEST_F(IVRDialerTest, NoIVRPortLeft) {
    Build();
    group->IVRPortCount = 2;
    group->AgentsTalking = 2;
    group->IPAnswerDetectEnabled = 1;
    group->IPAMDTreatmentMode = 2;
    // counted is the expected change in m_CallsAbandoned: 1 for a live voice answer, 0 for an
    // answering machine.
    for (auto [state, result, counted] :
         {std::tuple{CPR_VOICE, CallResult::ABANDON, 1},
          std::tuple{CPR_ANSWERING_MACHINE, CallResult::ANSWERING_MACHINE, 0}}) {
        SCOPED_TRACE(state);
        CPort* port = nullptr;
        CCustomer* record = Dialled(port, true);
        // Taken again in each pass, because the group's counters keep growing across loop
        // iterations.
        const int32_t abandons = group->m_CallsAbandoned;
        Connection(port, state);
        EXPECT_TRUE(targets.requests.empty());
        ExpectClosedOnce(port, record, result);
        EXPECT_EQ(group->m_CallsAbandoned, abandons + counted);
    }
}

TEST_F(IVRDialerTest, TargetWaitAndTransferWaitEnd) {
    DialerDistConfig config;
    config.dwTimeToTransfer = 10;
    Build(config);
    {
        SCOPED_TRACE("no answer from media routing");
        CPort* port = nullptr;
        CCustomer* record = Dialled(port, true);
        Connection(port, CPR_VOICE);
        const int32_t abandons = group->m_CallsAbandoned;
        // Four seconds with no target answer cancels the request for this port and abandons the
        // customer.
        Fire(4000);
        EXPECT_EQ(targets.cancelled, std::vector<int32_t>{port->m_PortID});
        ExpectClosedOnce(port, record, CallResult::ABANDON);
        EXPECT_EQ(group->m_CallsAbandoned, abandons + 1);
    }
    {
        SCOPED_TRACE("the transfer to the label never completes");
        CPort* port = nullptr;
        CCustomer* record = Dialled(port, true);
        Connection(port, CPR_VOICE);
        ivr->HandleTargetAcquired(MREventRecord::TargetAcquired(port->m_PortID, 1, 2, "lbl"), port);
        const int32_t abandons = group->m_CallsAbandoned;
        // dwTimeToTransfer of 10 gives a ten-second wait (10 × 1000 ms) for the transfer before
        // the customer is abandoned.
        Fire(10000);
        ExpectClosedOnce(port, record, CallResult::ABANDON);
        EXPECT_EQ(group->m_CallsAbandoned, abandons + 1);
    }
    {
        SCOPED_TRACE("no IVR extension");
        // An empty IVR extension sends no new request: the count stays at 2, one from each earlier
        // block, and the port goes straight to TRANSFER.
        group->IVRExt[0] = '\0';
        CPort* port = nullptr;
        CCustomer* record = Dialled(port, true);
        Connection(port, CPR_VOICE);
        EXPECT_TRUE(targets.requests.size() == 2u);
        EXPECT_EQ(port->m_State, PortState::TRANSFER);
        Fire(10000);
        ExpectClosedOnce(port, record, CallResult::ABANDON);
    }
}

TEST_F(IVRDialerTest, DialRequestOfZeroCancelsTheGroupsCalls) {
    Build();
    CPort* dialling = nullptr;
    CCustomer* record = Dialled(dialling, true);
    DialRequest(1, true);
    // The port taken by DialRequest(1) is still waiting for its record when the cancel comes.
    CPort* waiting = asked.back();
    const int32_t cancels = group->m_CallsCancelled;
    DialRequest(0, true);
    ExpectClosedOnce(dialling, record, CallResult::STOPPED);
    EXPECT_EQ(group->m_CallsCancelled, cancels + 1);
    EXPECT_EQ(waiting->m_State, PortState::RECORD_CANCEL);
    // A record that arrives after the cancel is sent back as a reset, and the port is freed
    // without dialing.
    CCustomer* late = Serve(waiting);
    EXPECT_EQ(Returned()[late], std::vector<int32_t>{CCustomerManager::kMsgResetRecord});
    EXPECT_EQ(waiting->m_Owner, PortOwner::NONE);
    // The predictive dialer's ports of the group are not the IVR dialer's.
    CPort* predictivePort = nullptr;
    // Dialled without the IVR flag places a predictive call, which a cancel from the IVR dialer
    // must leave dialing.
    Dialled(predictivePort);
    DialRequest(0, true);
    EXPECT_EQ(predictivePort->m_State, PortState::DIAL_CUSTOMER);
}

}  // namespace
