// The switchboard's routing: which dial class sees which event, and which
// events never reach one.
#include <gtest/gtest.h>

#include <cstring>

#include "dialer/dialing/tests/DistributorTestSupport.h"

namespace {

using namespace disttest;

// ---- telephony events ----

struct TelCase {
    // Becomes the generated test name through the lambda closing INSTANTIATE_TEST_SUITE_P, so it
    // may hold only letters, digits and underscores.
    const char* name;
    // Owner id handed to Busy; in this table 1030 yields "PredDial" entries, 1040 "PrevDial", 1050
    // "IvrDial", 1020 "PrevResv", and 1070 yields none.
    int32_t owner;
    int32_t code;
    // True sends call sequence 50, which matches the port's m_TelephonyConnection set in the test
    // body; false sends 49, an earlier connection on the same port.
    bool currentSequence;
    int32_t state;
    // The exact CallLog expected; an empty list means the event reached no fake class.
    CallLog expected;
    // Expected value of m_bHungUp after the event; the test body clears it first so only this
    // event can set it.
    bool hungUp;
};

class TelephonyRouting : public DistributorTest, public ::testing::WithParamInterface<TelCase> {};

TEST_P(TelephonyRouting, ReachesTheOwnersClass) {
    const TelCase& c = GetParam();
    Make();
    // Map(4) creates ports 1 to 4, so port 2 exists for Busy and the port manager can find it by
    // index.
    Map(4);
    CPort* port = Busy(2, c.owner, PortState::DIAL_CUSTOMER);
    port->m_TelephonyConnection = 50;
    port->m_bHungUp = 0;
    // Builds the event with the state constructor (no text), so c.state is what a class receives
    // and logs as the trailing number.
    Telephony(2, c.code, c.currentSequence ? 50 : 49, c.state);
    EXPECT_EQ(calls, c.expected);
    EXPECT_EQ(port->m_bHungUp != 0, c.hungUp);
}

// The 600 rows show the split on sequence: the older connection with state 140 reaches PredDial
// twice, while the current one with state 20 reaches it once. Code 300 sets m_bHungUp only for the
// current sequence. The 200 rows with states 170 and 160 reach no class. Owner 1070 and code 800
// reach nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelephonyRouting,
    ::testing::Values(
        TelCase{"HangupOfAnOlderCallIsIgnored", 1030, 300, false, 10, {}, false},
        TelCase{"HangupOfTheCurrentCall", 1030, 300, true, 10, {}, true},
        TelCase{"IvrHangupClearsTheIvrPort", 1050, 300, true, 10, {"IvrDial clear 2"}, true},
        TelCase{"StoppedTransferOfAnOlderCallReachesTheClassTwice",
                1030,
                600,
                false,
                140,
                {"PredDial tel 2 140", "PredDial tel 2 140"},
                false},
        TelCase{"TransferCompleteOfTheCurrentCallOnce",
                1030,
                600,
                true,
                20,
                {"PredDial tel 2 20"},
                false},
        TelCase{"VoiceReachesTheClass", 1040, 200, true, 20, {"PrevDial tel 2 20"}, false},
        TelCase{"RingOutOnlyUpdatesTheRecord", 1030, 200, true, 170, {}, false},
        TelCase{"OffHookOnlyUpdatesTheRecord", 1030, 200, true, 160, {}, false},
        TelCase{"ReservationPortGetsItsResult", 1020, 200, true, 20, {"PrevResv tel 2 20"}, false},
        TelCase{"PreviewDirectCallHasNoClass", 1070, 200, true, 20, {}, false},
        TelCase{"UnknownCodeGoesNowhere", 1030, 800, true, 20, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// No class result is checked here; only the customer record, the CTI call data and the port's last
// result are.
TEST_F(DistributorTest, ConnectionEventsUpdateTheRecordEvenWhenNotPassedOn) {
    Make();
    Map(2);
    CPort* port = Busy(1, 1030, PortState::DIAL_CUSTOMER);
    port->GetCall()->m_nCallID = 77;
    Telephony(1, 200, 0, CPR_RING_OUT);
    EXPECT_TRUE(port->GetCustomerRecord()->IsAlerting());
    // The busy result sends exactly one SetCallDataReq, with disposition 8 and type 34, which
    // FakeCTI records in callData.
    Telephony(1, 200, 0, CPR_BUSY);
    EXPECT_EQ(port->GetCustomerRecord()->GetCallResult(), CallResult::BUSY);
    ASSERT_EQ(cti.callData.size(), 1u);
    EXPECT_EQ(cti.callData[0].disposition, 8);
    EXPECT_EQ(cti.callData[0].type, 34);
    // m_LastResult keeps the raw connection result, not the mapped CallResult.
    EXPECT_EQ(port->m_LastResult, CPR_BUSY);
}

TEST_F(DistributorTest, EventsForUnknownPortsAndBlockingAreHandledWithoutAClass) {
    Make();
    Map(2);
    // Only ports 1 and 2 exist, so port 9 is logged with its number zero-padded to three digits
    // and not passed on.
    Telephony(9, 200, 0, CPR_VOICE);
    EXPECT_TRUE(Logged(
        "(DDist)\tSoftphone connection event, no port found: result: [VOICE], port: [009]."));
    // Code 400 sets m_bBlocked and code 500 clears it on the port itself; neither touches a class,
    // as the empty log shows.
    Telephony(1, 400, 0, 10);
    EXPECT_EQ(ports->GetPort(1)->m_bBlocked, 1);
    Telephony(1, 500, 0, 10);
    EXPECT_EQ(ports->GetPort(1)->m_bBlocked, 0);
    EXPECT_TRUE(calls.empty());
}

// ---- stations ----

TEST_F(DistributorTest, StationTableCountsEachStationOnceAndQueuesItWhenComplete) {
    // SetPortMap(3, 55) makes three stations the complete table; the 3 and the 55 reappear at
    // offsets 4 and 12 of the queued message.
    Make();
    distributor->SetPortMap(3, 55);
    Telephony(1, 700, 0, 0, "STA1");
    // Port 2 reports a name port 1 already sent, and the count stays at 1, so names are counted
    // once however many ports report them.
    Telephony(2, 700, 0, 0, "STA1");  // a duplicate name
    EXPECT_EQ(distributor->StationsReceived(), 1);
    Telephony(2, 700, 0, 0, "STA2");
    // Two distinct stations out of three: the table is not complete and nothing is queued yet.
    EXPECT_TRUE(queued.empty());
    // The third station completes the table and queues message 2200; its 19-character name is
    // stored cut to 10 characters.
    Telephony(3, 700, 0, 0, "A-VERY-LONG-STATION");
    // Arrives after completion and must not queue a second table; QueuedIds below expects exactly
    // one entry.
    Telephony(4, 700, 0, 0, "STA4");  // after the table is complete
    ASSERT_EQ(QueuedIds(), std::vector<int32_t>{2200});
    const std::vector<uint8_t>& t = queued[0].data;
    // The whole buffer is queued, 80012 bytes, although only three stations were received.
    ASSERT_EQ(t.size(), 80012u);
    EXPECT_EQ(Rd32(t.data(), 0), 2200);
    EXPECT_EQ(Rd32(t.data(), 4), 3);
    EXPECT_EQ(Rd32(t.data(), 8), 10);
    EXPECT_EQ(Rd32(t.data(), 12), 55);
    EXPECT_EQ(Rd32(t.data(), 16), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(t.data() + 20), "STA1");
    EXPECT_EQ(Rd32(t.data(), 52 + 4), 3);
    // EXPECT_STREQ stops at the terminator, so this proves the stored name ends after
    // "A-VERY-LON".
    EXPECT_STREQ(reinterpret_cast<const char*>(t.data() + 52 + 8), "A-VERY-LON");
    // Still 3 after "STA4", so a report after completion is not counted.
    EXPECT_EQ(distributor->StationsReceived(), 3);
    EXPECT_TRUE(distributor->IsStationTableComplete());
}

// SendStationTable queues the table even when no station has arrived, and marks it complete; the
// count word is the mapped 5.
TEST_F(DistributorTest, SendStationTableQueuesWhateverItHolds) {
    Make();
    distributor->SetPortMap(5, 1);
    distributor->SendStationTable();
    ASSERT_EQ(QueuedIds(), std::vector<int32_t>{2200});
    EXPECT_EQ(Rd32(queued[0].data.data(), 4), 5);
    EXPECT_TRUE(distributor->IsStationTableComplete());
}

// ---- CTI call records ----

struct CtiCase {
    const char* name;
    // CTI event type, logged by both the owner class and the monitor.
    int32_t eventType;
    // Failure cause; the cases use 3 and 29 with type 16.
    uint16_t cause;
    int32_t callId;    // the port's is 500
    int32_t invokeId;  // the port's request is 600
    int32_t result;    // the record's result before
    // Calls expected from the owner class; the test body appends the monitor's entry.
    CallLog expected;
    int32_t disposition;  // sent with the call result, -1: none
};

class CtiRouting : public DistributorTest, public ::testing::WithParamInterface<CtiCase> {};

TEST_P(CtiRouting, BelongsToThePortsWork) {
    const CtiCase& c = GetParam();
    Make();
    Map(3);
    CPort* port = Busy(3, 1030, PortState::DIAL_CUSTOMER);
    // The port's call id 500 and request id 600 are what callId and invokeId are compared with.
    port->m_CallID = 500;
    port->m_RequestID = 600;
    port->GetCall()->m_nCallID = 500;
    // Sets the record's result before the event, which decides the busy cases below.
    port->GetCustomerRecord()->SetCallResults(c.result, 3);
    CCall call;
    call.m_nEventType = c.eventType;
    call.m_nEventCause = c.cause;
    call.m_nCallID = c.callId;
    call.m_nInvokeID = c.invokeId;
    call.m_nPortNumber = 3;
    Cti(call);
    CallLog expected = c.expected;
    // The monitor's record comes last in every case, even when the class is skipped, so the
    // monitor sees every CTI call record.
    expected.push_back("monitor call " + std::to_string(c.eventType));
    EXPECT_EQ(calls, expected);
    if (c.disposition < 0) {
        EXPECT_TRUE(cti.callData.empty());
    } else {
        ASSERT_EQ(cti.callData.size(), 1u);
        EXPECT_EQ(cti.callData[0].disposition, c.disposition);
    }
}

// A call routes when its call id matches the port's, or when its invoke id matches the request.
// With neither match it is dropped, except type 23. Failure type 16 with cause 3 stops unless the
// prior result is 9, in which case disposition 8 is sent. Cause 29 sends disposition 12, and cause
// 5 passes on without call data.
INSTANTIATE_TEST_SUITE_P(
    Cases, CtiRouting,
    ::testing::Values(
        CtiCase{"MatchingCallId", 9, 0, 500, -1, 1, {"PredDial cti 3 9"}, -1},
        CtiCase{"MatchingInvokeId", 10, 0, 42, 600, 1, {"PredDial cti 3 10"}, -1},
        CtiCase{"NeitherIdDropped", 10, 0, 42, 43, 1, {}, -1},
        CtiCase{"BeginCallWhateverTheIds", 23, 0, 42, 43, 1, {"PredDial cti 3 23"}, -1},
        CtiCase{"BusyFailureWithoutBusyResultStops", 16, 3, 500, -1, 1, {}, -1},
        CtiCase{"BusyFailureWithBusyResultGoesOn", 16, 3, 500, -1, 9, {"PredDial cti 3 16"}, 8},
        CtiCase{"ReorderToneIsNotInService", 16, 29, 500, -1, 1, {"PredDial cti 3 16"}, 12},
        CtiCase{"OtherFailureGoesOn", 16, 5, 500, -1, 1, {"PredDial cti 3 16"}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DistributorTest, CallFailureMarksBusyAndReorderToneSetsNotInService) {
    Make();
    Map(2);
    CPort* port = Busy(1, 1030, PortState::DIAL_CUSTOMER);
    // The chained assignment gives the port and its call record the same id, 9, so the event
    // matches.
    port->m_CallID = port->GetCall()->m_nCallID = 9;
    CCall call;
    call.m_nEventType = 16;
    call.m_nCallID = 9;
    call.m_nPortNumber = 1;
    call.m_nEventCause = 3;
    Cti(call);
    EXPECT_TRUE(port->GetCustomerRecord()->IsBusy());
    // The same call fails again with cause 29, and the record's busy result is replaced by
    // NOT_IN_SERVICE.
    call.m_nEventCause = 29;
    Cti(call);
    EXPECT_EQ(port->GetCustomerRecord()->GetCallResult(), CallResult::NOT_IN_SERVICE);
}

// Type 24, with a call id matching the port's, sets m_bCTIEnd on the port itself.
TEST_F(DistributorTest, EndAndClearedMarkTheCTIEnd) {
    Make();
    Map(2);
    CPort* port = Busy(1, 1040, PortState::DIAL_CUSTOMER);
    port->m_CallID = 9;
    port->m_bCTIEnd = 0;
    CCall call;
    call.m_nEventType = 24;
    call.m_nCallID = 9;
    call.m_nPortNumber = 1;
    Cti(call);
    EXPECT_EQ(port->m_bCTIEnd, 1);
}

// Each waiting state expects one event type. 142 in PORT_DEVICE_ATTRIB calls Dial on the owner's
// class, 37 in QUERY_AGENT_STATE calls OnQueryAgentState, and 132 in the desk-setting state calls
// OnAgentDeskSettings of the 1060 owner's class.
TEST_F(DistributorTest, PortStatesSendConfirmationsToTheirSteps) {
    Make();
    Map(4);
    CPort* attrib = Busy(1, 1030, PortState::PORT_DEVICE_ATTRIB);
    CPort* query = Busy(2, 1020, PortState::QUERY_AGENT_STATE);
    CPort* desk = Busy(3, 1060, PortState::PORT_WAIT_FOR_AGENT_DESKSETTING);
    // Request ids 71, 72 and 73 equal the invoke ids the confirm lambda sends, so each event
    // matches its port.
    for (CPort* p : {attrib, query, desk}) p->m_RequestID = 70 + p->m_PortID;
    auto confirm = [&](CPort* p, int32_t type) {
        CCall call;
        call.m_nEventType = type;
        call.m_nInvokeID = 70 + p->m_PortID;
        call.m_nPortNumber = p->m_PortID;
        Cti(call);
    };
    confirm(attrib, 142);
    confirm(query, 37);
    confirm(desk, 132);
    // Type 10 to a port waiting in QUERY_AGENT_STATE reaches only the monitor.
    confirm(query, 10);  // not the answer the state waits for
    EXPECT_EQ(calls, (CallLog{"PredDial dial 1", "monitor call 142", "PrevResv agentstate 2",
                              "monitor call 37", "DirResv desk 3", "monitor call 132",
                              "monitor call 10"}));
}

// Type 99 brings the peripheral online and 31 takes it offline. The loss makes one report, sets
// m_bCTIFailover, logs the handler, and tells the monitor through OnCTIDisconnect.
TEST_F(DistributorTest, SessionEventsFollowThePeripheralAndReportTheLoss) {
    Make();
    CCall call;
    call.m_nEventType = 99;
    Cti(call);
    EXPECT_TRUE(distributor->IsCTIPeripheralOnline());
    call.m_nEventType = 31;
    Cti(call);
    EXPECT_FALSE(distributor->IsCTIPeripheralOnline());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, 0xE1438008u);
    EXPECT_TRUE(Logged("(DDist)\tDialerDistributor::CTIDisconnectHandler()"));
    EXPECT_EQ(stats.m_bCTIFailover, 1);
    EXPECT_EQ(calls.front(), "monitor call 99");
    EXPECT_NE(std::find(calls.begin(), calls.end(), "monitor disconnect"), calls.end());
}

// Type 30 carries no port, yet goes to the callback reservation class with port -1, before the
// monitor.
TEST_F(DistributorTest, AgentStateEventsGoToTheCallbackReservation) {
    Make();
    CCall call;
    call.m_nEventType = 30;
    Cti(call);
    EXPECT_EQ(calls, (CallLog{"CbResv cti -1 30", "monitor call 30"}));
}

// ---- timers, media routing, requests ----

TEST_F(DistributorTest, TimerExpiriesGoToTheOwnersClassUnlessStale) {
    // Each message 9999 carries a timer id and a port, and it routes only when the id equals that
    // port's m_TimerID.
    Make();
    Map(4);
    Busy(1, 1030, PortState::DIAL_CUSTOMER)->m_TimerID = 11;
    Busy(2, 1025, PortState::AGENT_RESERVE)->m_TimerID = 12;
    Busy(3, 1070, PortState::TRANSFER)->m_TimerID = 13;
    distributor->OnMessage(9999, nullptr, 11, 1);
    distributor->OnMessage(9999, nullptr, 12, 2);
    // Port 2 holds timer 12, so id 99 matches nothing and produces no entry.
    distributor->OnMessage(9999, nullptr, 99, 2);  // stale
    // Owner 1070 has no class; instead of a call, the expiry produces one report whose text names
    // that dialing mode.
    distributor->OnMessage(9999, nullptr, 13, 3);
    EXPECT_EQ(calls, (CallLog{"PredDial timer 1", "CbResv timer 2"}));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, 0xE1438029u);
    EXPECT_EQ(reports[0].second, "DIALER_PREVIEW_DIRECT");
}

TEST_F(DistributorTest, MediaRoutingEventsByKindAndOwner) {
    Make();
    Map(4);
    Busy(1, 1040, 280);  // GET_TARGET
    Busy(2, 1030, PortState::DIAL_CUSTOMER);
    Busy(3, 1020, PortState::GET_AGENT);
    auto mr = [&](const MREventRecord& e) {
        distributor->OnMessage(2100, const_cast<MREventRecord*>(&e), -1, -1);
    };
    // A target-acquisition failure on port 1 in state 280 with owner 1040 is logged and not passed
    // on, while the acquisition on the same port below reaches PrevDial.
    mr(MREventRecord::PortReason(MR_TARGET_ACQUISITION_FAIL, 1, 7));
    EXPECT_TRUE(
        Logged("(DDist)\tMR Event (MR_TARGET_ACQUISITION_FAIL) received for port: [001], "
               "port owner: [1040] is not a dialer class."));
    mr(MREventRecord::TargetAcquired(1, 0, 5, "7001"));
    mr(MREventRecord::PortReason(MR_TARGET_ACQUISITION_FAIL, 2, 7));
    // Reservation events on port 3 reach its owner, 1020, through OnMREvent; the trailing number
    // is the event kind.
    mr(MREventRecord::AgentReserved(3, 5001, 7, "agent"));
    mr(MREventRecord::PortOnly(MR_RESERVATION_TIMEOUT, 3));
    // The agent-reserved event on port 2, owned by 1030, is logged and dropped because that owner
    // is not a reservation class.
    mr(MREventRecord::AgentReserved(2, 5001, 7, "agent"));
    EXPECT_TRUE(
        Logged("(DDist)\tMR Event received for port: [002], port owner: [1030] is not a "
               "reservation class."));
    mr(MREventRecord::PortOnly(MR_RESERVATION_FAIL, 9));
    EXPECT_TRUE(Logged("(DDist)\tMR Event received for unknown port: [009]."));
    EXPECT_EQ(calls, (CallLog{"PrevDial target 1", "PredDial targetfail 2", "PrevResv mr 3 1",
                              "PrevResv mr 3 3"}));

    // The connect and disconnect events toggle IsMRConnected, and only the disconnect makes a
    // report.
    mr(MREventRecord::Bare(MR_VQR_CONNECTED));
    EXPECT_TRUE(distributor->IsMRConnected());
    mr(MREventRecord::Bare(MR_VQR_DISCONNECTED));
    EXPECT_FALSE(distributor->IsMRConnected());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, 0xE1438023u);
    // A kind the distributor does not know is logged with its number and goes to no class.
    MREventRecord bad;
    bad.kind = 42;
    mr(bad);
    EXPECT_TRUE(Logged("(DDist)\tInvalid message received from MR Manager, message ID: [42]."));
}

// Reserve requests (2060) go by the group's mode: preview-direct to DirResv, preview to PrevResv.
// Message 2050 goes to PredResv. Dial requests (2070) go to PredDial, or to IvrDial when
// transferToIVR is set.
TEST_F(DistributorTest, RequestsGoToTheirClasses) {
    Make();
    Map(3);
    CSkillGroup* direct = MakeGroup(5, SG_MODE_PREVIEW_DIRECT);
    CSkillGroup* preview = MakeGroup(6, SG_MODE_PREVIEW);
    ReserveRequest r;
    r.count = 2;
    r.group = direct;
    distributor->OnMessage(2060, &r, -1, -1);
    r.group = preview;
    distributor->OnMessage(2060, &r, -1, -1);
    distributor->OnMessage(2050, &r, -1, -1);
    DistributorCallbackRequest callback;
    callback.count = 2;
    distributor->OnMessage(DISTRIBUTOR_MSG_CALLBACK_REQUEST, &callback, -1, -1);
    DialRequest d;
    d.count = 4;
    distributor->OnMessage(2070, &d, -1, -1);
    d.transferToIVR = 1;
    distributor->OnMessage(2070, &d, -1, -1);
    CPort* port = Busy(1, 1020, PortState::GET_RECORD);
    // Message 2030 passes the port itself, and the call goes to its owner's OnRecordAvailable.
    distributor->OnMessage(2030, port, -1, -1);
    // Message 2020 for a port of owner 1045 produces no entry, which the CallLog below confirms.
    distributor->OnMessage(2020, Busy(2, 1045, PortState::GET_RECORD), -1, -1);  // no such step
    EXPECT_EQ(calls,
              (CallLog{"DirResv reserve -1 2", "PrevResv reserve -1 2", "PredResv reserve -1 2",
                       "CbResv callback -1 2", "PredDial dialrequest -1 4",
                       "IvrDial dialrequest -1 4", "PrevResv record 1"}));
}

// ---- dialing modes that are not built in ----

TEST_F(DistributorTest, EventForAMissingClassReturnsTheRecordAndFreesThePort) {
    // Reservation classes only; the dialer classes are absent.
    Make({.reservations = true, .dialers = false});
    Map(2);
    CPort* port = Busy(1, 1030, PortState::DIAL_CUSTOMER);
    port->m_bHungUp = 0;
    CCallInstance* instance = port->m_pCallInstance;
    CCustomer* record = instance->m_pCustomer;
    // The owner 1030 has no class here, so the distributor sets the record to STOPPED and queues
    // the call instance as 2010. It then clears the port's owner and instance and hangs port 1 up
    // through SIP.
    Telephony(1, 200, 0, CPR_VOICE);
    EXPECT_EQ(port->m_Owner, PortOwner::NONE);
    EXPECT_EQ(port->m_pCallInstance, nullptr);
    ASSERT_EQ(QueuedIds(), std::vector<int32_t>{2010});
    EXPECT_EQ(queued[0].object, instance);
    EXPECT_EQ(record->GetCallResult(), CallResult::STOPPED);
    EXPECT_EQ(sip.hangups, std::vector<int32_t>{1});
    EXPECT_TRUE(calls.empty());
    // Requests for the missing dialers are logged and dropped.
    DialRequest d;
    // With no dialers, a dial request is logged and dropped.
    distributor->OnMessage(2070, &d, -1, -1);
    EXPECT_TRUE(Logged("(DDist)\tOnDialRequest(): No predictive dialer"));
}

// ---- the campaign manager is gone ----

TEST_F(DistributorTest, DisconnectReleasesEveryPortAndReturnsEveryRecord) {
    // The disconnect handler clears every port. The reservation port goes to its class's
    // ReleaseAgent with force 1, and records return under 2010 in the queued order checked below.
    Make();
    Map(5);
    CPort* resv = Busy(1, 1010, PortState::AGENT_AVAILABLE, false);
    CPort* dialing = Busy(2, 1030, PortState::DIAL_CUSTOMER);
    dialing->m_bHungUp = 0;
    CPort* abandoned = Busy(3, 1040, PortState::TRANSFER);
    // An abandoned record keeps ABANDON instead of being set to STOPPED.
    abandoned->GetCustomerRecord()->SetCustomerAbandoned(true);
    CCustomer* r2 = dialing->GetCustomerRecord();
    CCustomer* r3 = abandoned->GetCustomerRecord();
    distributor->DialerDisconnectHandler();
    EXPECT_TRUE(Logged("(DDist)\tDialerDisconnectHandler()."));
    EXPECT_EQ(QueuedIds(), (std::vector<int32_t>{2090, 2010, 2010}));
    EXPECT_EQ(r2->GetCallResult(), CallResult::STOPPED);
    EXPECT_EQ(r3->GetCallResult(), CallResult::ABANDON);
    // Only port 2, whose m_bHungUp was cleared, gets a SIP hangup.
    EXPECT_EQ(sip.hangups, std::vector<int32_t>{2});
    EXPECT_EQ(calls, (CallLog{"PredResv release 1 1"}));
    for (int32_t p = 1; p <= 5; ++p) EXPECT_EQ(ports->GetPort(p)->m_Owner, PortOwner::NONE);
    (void)resv;

    // Without the campaign manager's link the records get 32.
    cmLinkUp = false;
    // Port 4 was freed by the first disconnect, so Busy can reuse it.
    CPort* again = Busy(4, 1050, PortState::DIAL_CUSTOMER);
    CCustomer* r4 = again->GetCustomerRecord();
    distributor->DialerDisconnectHandler();
    // With cmLinkUp false, the record gets result 32 instead of STOPPED.
    EXPECT_EQ(r4->GetCallResult(), 32);
}

// IsReady turns true only after the media-routing connection, a complete station table and the CTI
// peripheral online. It turns false again when cmConfigured is cleared, because Environment reads
// that flag on every call.
TEST_F(DistributorTest, IsReadyNeedsEveryPeer) {
    Make();
    EXPECT_FALSE(distributor->IsReady());
    MREventRecord up = MREventRecord::Bare(MR_VQR_CONNECTED);
    distributor->OnMessage(2100, &up, -1, -1);
    distributor->SendStationTable();
    CCall open;
    open.m_nEventType = 99;
    Cti(open);
    EXPECT_TRUE(distributor->IsReady());
    cmConfigured = false;
    EXPECT_FALSE(distributor->IsReady());
}

// The byte copy imitates a queue that moves the event as raw memory. The copy must keep the port
// index, the sequence and the text after the channel is gone.
TEST(TelephonyEventCopy, CarriesNoPointerIntoTheTelephonySide) {
    auto channel = std::make_unique<CTelephonyChannel>(17, 5);
    CTelephonyEvent event(channel.get(), TEL_EVENT_STATION_ASSIGNED,
                          "STATION-NAME-LONGER-THAN-THE-FIELD");
    // The buffer is exactly the event's size, so the copy holds only what the object stores
    // inline.
    uint8_t bytes[sizeof event];
    std::memcpy(bytes, &event, sizeof event);
    channel.reset();  // the port goes; the queued copy must not care
    // The object is built first and then overwritten with the saved bytes.
    CTelephonyEvent copy(nullptr, 0);
    std::memcpy(static_cast<void*>(&copy), bytes, sizeof copy);
    EXPECT_EQ(copy.GetPortIndex(), 17);
    EXPECT_EQ(copy.GetCallSequence(), 5);
    // The 34-character name comes back cut to 23 characters.
    EXPECT_EQ(std::string(copy.GetText()), std::string("STATION-NAME-LONGER-THA"));
    // An event built without a channel reports port index -1.
    EXPECT_EQ(CTelephonyEvent(nullptr, 200).GetPortIndex(), -1);
}

}  // namespace
