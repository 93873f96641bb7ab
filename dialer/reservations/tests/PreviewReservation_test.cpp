/*
 * Unit tests for the preview reservation class, driven through the ReservationTest fixture's fakes
 * for media routing, CTI, timers and the customer manager. Each test reserves a port, hands it a
 * record, pushes it through agent reservation, agent call and desktop answer, and then checks the
 * port's owner and state and how often the record came back. A parameterised suite runs every way
 * a reservation can end and checks that each frees the port once. A further fixture switches the
 * group to direct preview, where an accepted record is dialled from the agent's own phone and
 * handed to the desktop monitor.
 */
#include <algorithm>

#include "dialer/reservations/tests/ReservationTestSupport.h"

namespace resvtest {
namespace {

// Preview dialer that logs each dial and cancel in the shared call log and always returns the one
// customer port it was built with, so a test can check which port the agent is paired with.
struct FakePreviewDialer : FakeDialer {
    // The name "PrevDial" is what the tests match in Entry values taken from the log.
    FakePreviewDialer(CallLog* l, CPort* c) : FakeDialer("PrevDial", l), customer(c) {}
    // Logs the request under the agent port, then returns the preset customer port, which may be
    // null if the test built the dialer with null.
    CPort* DialCustomerForAgent(CPort* agent) override {
        log->push_back(Entry(name, "dialcustomer", agent));
        return customer;
    }
    // Only records the cancel; no port state is touched.
    void CancelDial(CPort* port) override { log->push_back(Entry(name, "cancel", port)); }
    CPort* customer;
};

// Follows one reservation through GET_RECORD, GET_AGENT and AGENT_AVAILABLE, checking what each
// step sends out.
TEST_F(ReservationTest, APreviewAgentIsReservedStepByStep) {
    Install();
    CPort* port = Reserve();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->m_Owner, PortOwner::RESERVE_PREVIEW);
    EXPECT_EQ(port->m_State, PortState::GET_RECORD);
    // Reserving only asks the customer manager for a record; nothing goes to media routing until a
    // record arrives.
    ASSERT_EQ(QueuedIds(), std::vector<int32_t>{RESV_MSG_GET_RECORD});

    GiveRecord(port);
    EXPECT_EQ(port->m_State, PortState::GET_AGENT);
    // The record starts exactly one media-routing request for this port and group, with "svc7" as
    // its selector.
    ASSERT_EQ(mr.reserved.size(), 1u);
    EXPECT_EQ(mr.reserved[0].selector, "svc7");
    EXPECT_EQ(mr.reserved[0].port, port->m_PortID);
    EXPECT_EQ(mr.reserved[0].group, kGroup);
    // One port timer bounds the wait for the agent.
    ASSERT_EQ(timersSet.size(), 1u);
    EXPECT_EQ(timersSet[0].ms, 4000u);

    // Once the agent is held, the agent call is placed as a reservation call from the port's
    // station under skill "7".
    ReserveThrough(port);
    EXPECT_EQ(port->m_State, PortState::AGENT_AVAILABLE);
    EXPECT_STREQ(port->m_Phone, "4001");
    ASSERT_EQ(rcti.made.size(), 1u);
    // The number made is "9" followed by the agent phone "4001".
    EXPECT_EQ(rcti.made[0].number, "94001");
    EXPECT_EQ(rcti.made[0].from, port->m_Station);
    EXPECT_EQ(rcti.made[0].skill, "7");
    EXPECT_TRUE(rcti.made[0].reservation);
    // The media-routing task of this port is released once, after the agent call is made.
    EXPECT_EQ(mr.released, std::vector<int32_t>{port->m_PortID});
    EXPECT_EQ(port->m_TimerID, 0);  // an available agent waits without a timer
    EXPECT_EQ(port->m_CallID, 900);
}

// How a reservation is brought to its end.
enum class Drive {
    Reject,
    RejectClose,
    MRFailed,
    MRTimedOut,
    MRSilent,
    AgentStateNotSent,
    AgentStateSilent,
    NoInstrument,
    DeskSilent,
    MakeCallRefused,
};

// One row of the end suite: name labels failures and becomes the test name, drive selects the
// path, result is the call result the record must carry.
struct EndCase {
    const char* name;
    Drive drive;
    int32_t result;
};

class PreviewEnd : public ReservationTest, public ::testing::WithParamInterface<EndCase> {
protected:
    // Starts from a port that already has its record (state GET_AGENT) and pushes it through one
    // path to its end; each case returns at once, so the caller's checks see only that path.
    void DriveTo(CPort* port, Drive d) {
        // Media routing names agent 5001 of the port's own group, which moves the port past
        // GET_AGENT to the agent-state request.
        auto agentNamed = [&] {
            MR(MREventRecord::AgentReserved(port->m_PortID, 5001, kGroup, "label"));
        };
        switch (d) {
            case Drive::Reject:
                ReserveThrough(port);
                Answer(port, "Reject");
                return;
            case Drive::RejectClose:
                ReserveThrough(port);
                Answer(port, "Reject-Close");
                return;
            case Drive::MRFailed:
                // A reservation failure reported by media routing, with reason 12, before any
                // agent is named.
                MR(MREventRecord::PortReason(MR_RESERVATION_FAIL, port->m_PortID, 12));
                return;
            case Drive::MRTimedOut:
                MR(MREventRecord::PortOnly(MR_RESERVATION_TIMEOUT, port->m_PortID));
                return;
            case Drive::MRSilent:
                // No answer from media routing at all: only the port's timer ends it.
                Expire(port);
                return;
            case Drive::AgentStateNotSent:
                // Must be set before the agent is named, because naming the agent is what sends
                // the agent-state request.
                rcti.failAgentState = true;
                agentNamed();
                return;
            case Drive::AgentStateSilent:
                agentNamed();
                Expire(port);
                return;
            case Drive::NoInstrument:
                agentNamed();
                // An agent-state answer with no agent instrument, so there is no device to call
                // from.
                Cti(Event(CallEvent::kAgentStateAnswer, port));
                return;
            // The instrument is known, but the following CTI step never answers and the timer ends
            // the reservation.
            case Drive::DeskSilent: {
                agentNamed();
                CCall state = Event(CallEvent::kAgentStateAnswer, port);
                state.SetAgentInstrument("4001");
                Cti(state);
                Expire(port);
                return;
            }
            case Drive::MakeCallRefused:
                // The agent call is refused while ReserveThrough tries to place it.
                rcti.failMakeCall = true;
                ReserveThrough(port);
                return;
        }
    }
};

// Every ending must leave the port IDLE with no owner and return the record exactly once with that
// ending's result.
TEST_P(PreviewEnd, FreesThePortAndReturnsTheRecordOnce) {
    const EndCase& c = GetParam();
    Install();
    CPort* port = Reserve();
    ASSERT_NE(port, nullptr);
    CCustomer* record = GiveRecord(port);
    DriveTo(port, c.drive);
    EXPECT_EQ(port->m_Owner, PortOwner::NONE) << c.name;
    EXPECT_EQ(port->m_State, PortState::IDLE) << c.name;
    EXPECT_EQ(Returned(record), 1) << c.name;
    EXPECT_EQ(record->GetCallResult(), c.result) << c.name;
    // A second end or a late expiry changes nothing.
    previewResv->OnEndCallEvent(nullptr, port);
    // A late expiry after the end must find nothing to end.
    Expire(port);
    EXPECT_EQ(Returned(record), 1) << c.name;
    EXPECT_EQ(port->m_Owner, PortOwner::NONE);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PreviewEnd,
    ::testing::Values(EndCase{"rejected", Drive::Reject, CallResult::AGENT_REJECTED},
                      EndCase{"rejected-close", Drive::RejectClose,
                              CallResult::AGENT_REJECTED_CLOSE},
                      EndCase{"mr-failed", Drive::MRFailed, CallResult::IDLE},
                      EndCase{"mr-timed-out", Drive::MRTimedOut, CallResult::IDLE},
                      EndCase{"mr-silent", Drive::MRSilent, CallResult::IDLE},
                      EndCase{"agent-state-not-sent", Drive::AgentStateNotSent, CallResult::IDLE},
                      EndCase{"agent-state-silent", Drive::AgentStateSilent, CallResult::IDLE},
                      EndCase{"no-instrument", Drive::NoInstrument, CallResult::IDLE},
                      EndCase{"desk-settings-silent", Drive::DeskSilent, CallResult::IDLE},
                      EndCase{"agent-call-refused", Drive::MakeCallRefused, CallResult::IDLE}),
    [](const ::testing::TestParamInfo<EndCase>& info) {
        // Test names may hold only letters, digits and underscores, so hyphens become underscores:
        // "mr-timed-out" gives "mr_timed_out".
        std::string n = info.param.name;
        for (char& ch : n)
            if (ch == '-') ch = '_';
        return n;
    });

// The steps of the agent call that wait on CTI: silence at each ends the
// reservation through the port's timer.
TEST_F(ReservationTest, SilenceOfTheAgentCallAtEachStepFreesThePort) {
    Install();
    // Step 0 expires while waiting for begin-call, step 1 after begin-call, step 2 after
    // delivered; all three share one installed fixture.
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        CPort* port = Reserve();
        ASSERT_NE(port, nullptr);
        // A distinct record per iteration (10, 11, 12) keeps the return counts apart.
        CCustomer* record = GiveRecord(port, 10 + step);
        MR(MREventRecord::AgentReserved(port->m_PortID, 5001, kGroup, "label"));
        CCall state = Event(CallEvent::kAgentStateAnswer, port);
        state.SetAgentInstrument("4001");
        Cti(state);
        Cti(Event(CallEvent::kDeskSettings, port));
        Cti(Event(CallEvent::kDeviceAttributes, port));
        ASSERT_EQ(port->m_State, PortState::WAIT_FOR_BEGIN);
        // Call ids 900 + step tie each clear and removal to its own iteration.
        if (step >= 1) Cti(Event(CallEvent::kBeginCall, port, 900 + step));
        if (step >= 2) Cti(Event(CallEvent::kDelivered, port, 900 + step));
        Expire(port);
        EXPECT_EQ(port->m_Owner, PortOwner::NONE);
        EXPECT_EQ(Returned(record), 1);
        // Only once begin-call has given the port a call id is there a call to clear and remove.
        if (step >= 1) {
            EXPECT_EQ(rcti.cleared.back(), 900 + step);  // the agent's call is cleared
            EXPECT_EQ(callManager.removed.back(), 900 + step);
        }
    }
}

// A skip rejects only the record: the agent stays held on the same port and a new record is
// requested.
TEST_F(ReservationTest, ASkipKeepsTheAgentAndAsksForTheNextRecord) {
    Install();
    CPort* port = Reserve();
    CCustomer* first = GiveRecord(port);
    ReserveThrough(port);
    // Clears earlier messages so the check below sees only what the skip queued.
    queued.clear();
    Answer(port, "Skip");
    EXPECT_EQ(port->m_State, PortState::AGENT_AVAILABLE);
    EXPECT_EQ(port->m_Owner, PortOwner::RESERVE_PREVIEW);
    EXPECT_EQ(first->GetCallResult(), CallResult::AGENT_REJECTED);
    EXPECT_EQ(port->m_bRecordReservationTime, 1);
    EXPECT_EQ(QueuedIds(), std::vector<int32_t>{RESV_MSG_GET_RECORD});
    // The agent id stays on the port so the next record's call can use it.
    EXPECT_STREQ(port->m_Call.m_szAgentID, "ag1");  // kept for the next record's call
}

// Until the next record comes, the skipped one is still on the port: a late
// or repeated answer must neither dial it nor close it a second time.
TEST_F(ReservationTest, AnAnswerAfterASkipBeforeTheNextRecordIsIgnored) {
    Map(1, 10);
    // The customer port the fake dialer hands back on an accept.
    CPort* customer = ports->GetPort(10);
    FakePreviewDialer dialer(&calls, customer);
    Install(&dialer);
    CPort* port = Reserve();
    CCustomer* first = GiveRecord(port);
    ReserveThrough(port);
    Answer(port, "Skip");
    // Clearing both logs means any entry found later can only come from the late answers.
    calls.clear();
    queued.clear();
    // Every kind of late answer, one after another, on the same skipped record.
    for (const char* late : {"Accept", "Skip", "Reject"}) {
        SCOPED_TRACE(late);
        Answer(port, late);
        EXPECT_EQ(port->m_State, PortState::AGENT_AVAILABLE);
        EXPECT_EQ(port->m_pPairedPort, nullptr);
        EXPECT_TRUE(calls.empty()) << "the skipped record was dialled";
        EXPECT_TRUE(queued.empty());
        EXPECT_EQ(Returned(first), 0);
    }
}

// An accept with a preview dialer asks it to dial for the agent and links agent and customer ports
// both ways.
TEST_F(ReservationTest, AnAcceptPairsTheAgentWithTheCustomerPort) {
    Map(1, 10);
    CPort* customer = ports->GetPort(10);
    FakePreviewDialer dialer(&calls, customer);
    Install(&dialer);
    CPort* port = Reserve();
    GiveRecord(port);
    ReserveThrough(port);
    Answer(port, "Accept");
    EXPECT_EQ(port->m_State, PortState::AGENT_RESERVE);
    EXPECT_EQ(port->m_pPairedPort, customer);
    EXPECT_EQ(customer->m_pPairedPort, port);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), Entry("PrevDial", "dialcustomer", port));
}

// With no preview dialer installed, an accept cannot dial, so the reservation ends and the record
// comes back.
TEST_F(ReservationTest, AnAcceptWithoutAPreviewDialerGivesTheAgentBack) {
    Install();
    CPort* port = Reserve();
    CCustomer* record = GiveRecord(port);
    ReserveThrough(port);
    Answer(port, "Accept");
    EXPECT_EQ(port->m_Owner, PortOwner::NONE);
    EXPECT_EQ(Returned(record), 1);
}

// An unknown answer and a blank one are dropped without ending or moving the reservation.
TEST_F(ReservationTest, AnAnswerOutsideAgentAvailableOrUnknownChangesNothing) {
    Install();
    CPort* port = Reserve();
    GiveRecord(port);
    ReserveThrough(port);
    Answer(port, "Maybe");
    Answer(port, " ");
    EXPECT_EQ(port->m_State, PortState::AGENT_AVAILABLE);
}

// Delivered straight to the reservation class, with the held agent's call id 900, so nothing in
// the distributor can filter them first.
TEST_F(ReservationTest, CallFailedEventsNeverChangeAReservation) {
    Install();
    CPort* port = Reserve();
    GiveRecord(port);
    ReserveThrough(port);
    for (int32_t type : {CallEvent::kFailure, CallEvent::kFailed, CallEvent::kControlFailure}) {
        CCall failed = Event(type, port, 900);
        previewResv->OnCTIEvent(&failed, port);
    }
    EXPECT_EQ(port->m_State, PortState::AGENT_AVAILABLE);
    EXPECT_EQ(port->m_Owner, PortOwner::RESERVE_PREVIEW);
}

// After the first agent is named the port has left GET_AGENT; a second agent or a late failure
// must not change the state or replace agent 5001.
TEST_F(ReservationTest, AnAgentNamedAfterTheReservationLeftGetAgentIsIgnored) {
    Install();
    CPort* port = Reserve();
    GiveRecord(port);
    MR(MREventRecord::AgentReserved(port->m_PortID, 5001, kGroup, "label"));
    const int32_t state = port->m_State;
    MR(MREventRecord::AgentReserved(port->m_PortID, 5002, kGroup, "label"));
    MR(MREventRecord::PortReason(MR_RESERVATION_FAIL, port->m_PortID, 1));
    EXPECT_EQ(port->m_State, state);
    EXPECT_EQ(port->m_AgentID, 5001);
}

// Group 99 is not the port's group, so a skill-group mismatch is reported with the group number as
// its text.
TEST_F(ReservationTest, AnAgentOfAnotherGroupIsReported) {
    Install();
    CPort* port = Reserve();
    GiveRecord(port);
    MR(MREventRecord::AgentReserved(port->m_PortID, 5001, 99, "label"));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, DIALER_EVENT_SKILL_GROUP_MISMATCH);
    EXPECT_EQ(reports.back().second, "99");
}

// An empty service extension leaves nothing to reserve against: no port is taken and the failure
// is logged.
TEST_F(ReservationTest, AGroupWithoutServiceExtensionAllocatesNoPort) {
    Install();
    group->DialedNumber[0] = '\0';
    EXPECT_EQ(Reserve(), nullptr);
    EXPECT_TRUE(Logged("(RESVBASE)\tUnable to reserve an agent via MR-Request"));
}

// While media routing is down a port is still taken, but the record gets no media-routing request;
// the port is freed and the record returned once.
TEST_F(ReservationTest, NoReservationWhileMediaRoutingIsDown) {
    Install();
    MREventRecord down = MREventRecord::Bare(MR_VQR_DISCONNECTED);
    distributor->OnMessage(DISPATCH_MSG_MR_EVENT, &down, -1, -1);
    CPort* port = Reserve();
    CCustomer* record = GiveRecord(port);
    EXPECT_TRUE(mr.reserved.empty());
    EXPECT_EQ(port->m_Owner, PortOwner::NONE);
    EXPECT_EQ(Returned(record), 1);
}

// ---- the direct preview ----

class DirectTest : public ReservationTest {
protected:
    // The mode must be set before Install so each reservation is made in direct-preview mode.
    void SetUp() override {
        ReservationTest::SetUp();
        group->Mode = SG_MODE_PREVIEW_DIRECT;
        Install();
    }
};

// In direct preview the accept makes a second, non-reservation call from the agent's own device to
// "9" plus the customer number.
TEST_F(DirectTest, AcceptDialsFromTheAgentPhoneAndHandsTheCallToTheMonitor) {
    CPort* port = Reserve();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->m_Owner, PortOwner::RESERVE_PREVIEW_D);
    CCustomer* record = GiveRecord(port);
    ReserveThrough(port);
    Answer(port, "Accept");
    EXPECT_EQ(port->m_State, PortState::AGENT_RESERVE);
    ASSERT_EQ(rcti.made.size(), 2u);
    EXPECT_EQ(rcti.made[1].from, "4001");  // the agent's device
    EXPECT_EQ(rcti.made[1].number, "95551234");
    EXPECT_FALSE(rcti.made[1].reservation);

    // Begin-call of the customer call 777 ends the reservation without returning the record: the
    // reservation call 900 is cleared and the monitor follows call 777 with the record.
    Cti(Event(CallEvent::kBeginCall, port, 777));
    EXPECT_EQ(port->m_Owner, PortOwner::NONE);
    EXPECT_EQ(Returned(record), 0);  // the monitor has it now
    EXPECT_NE(std::find(rcti.cleared.begin(), rcti.cleared.end(), 900), rcti.cleared.end());
    CCallInstance* followed = desktop->FindCallInstance(777);
    ASSERT_NE(followed, nullptr);
    EXPECT_EQ(followed->m_pCustomer, record);
    EXPECT_EQ(followed->m_bDirectPreview, 1);
    EXPECT_EQ(followed->m_pCall->m_nCallOriginated, 1);
    EXPECT_EQ(desktop->GetCallCount(), 1);
}

// The customer call never begins, so the timer ends it with DIAL_ERROR and the record comes back
// once.
TEST_F(DirectTest, ACustomerCallThatNeverBeginsIsADialError) {
    CPort* port = Reserve();
    CCustomer* record = GiveRecord(port);
    ReserveThrough(port);
    Answer(port, "Accept");
    Expire(port);
    EXPECT_EQ(port->m_Owner, PortOwner::NONE);
    EXPECT_EQ(record->GetCallResult(), CallResult::DIAL_ERROR);
    EXPECT_EQ(Returned(record), 1);
}

// The refusal is set after the agent is held, so only the customer call fails, and the port and
// record are given back.
TEST_F(DirectTest, ARefusedCustomerCallGivesTheAgentBack) {
    CPort* port = Reserve();
    CCustomer* record = GiveRecord(port);
    ReserveThrough(port);
    rcti.failMakeCall = true;
    Answer(port, "Accept");
    EXPECT_EQ(port->m_Owner, PortOwner::NONE);
    EXPECT_EQ(Returned(record), 1);
}

}  // namespace
}  // namespace resvtest
