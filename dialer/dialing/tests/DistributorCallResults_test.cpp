// The distributor's shared operations: number formatting, call results,
// call data, and the once-a-second wake-up check.
#include <gtest/gtest.h>

#include "dialer/dialing/tests/DistributorTestSupport.h"

namespace {

using namespace disttest;

// ---- number formatting ----

TEST_F(DistributorTest, AreaCodesKeepOnlyDigitPiecesWithoutBlanks) {
    Make();
    // Pieces are split on commas and trimmed; empty pieces vanish without a log, while 7a8 is
    // logged and skipped, leaving 212 and 646.
    distributor->Config("9", " 212 ,, 7a8 ,646,  ", "1", false);
    EXPECT_EQ(distributor->GetLocalAreaCodes(), (std::vector<std::string>{"212", "646"}));
    EXPECT_TRUE(Logged("(DDist)\tConfig(): Invalid area code: [7a8] configured - ignoring."));
}

struct NumberCase {
    const char* name;
    bool tenDigit;
    const char* phone;
    const char* campaignPrefix;
    // Null means the number is refused; the test then also expects the output string to be
    // emptied.
    const char* expected;  // null: refused
};

class NumberFormatting : public DistributorTest,
                         public ::testing::WithParamInterface<NumberCase> {};

TEST_P(NumberFormatting, FollowsTheDialingRules) {
    const NumberCase& c = GetParam();
    Make();
    DialerDistConfig config;
    // With at most 5 digits treated as a test number, " 12345 " is only trimmed, while the 6-digit
    // "123456" gets campaign 8, outside 9 and long-distance 1 to give 891123456.
    config.dwTestNumberMaxDigits = 5;
    distributor->Configure(config);
    distributor->Config("9", "212, 646", "1", c.tenDigit);
    // A number equal to this one is returned as given, even with campaign prefix 8.
    debugPhone = "2125550100";
    std::string out = "junk";
    const bool ok = distributor->FormatPhoneNumber(c.phone, out, c.campaignPrefix);
    if (c.expected == nullptr) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(out, "");
    } else {
        EXPECT_TRUE(ok);
        EXPECT_EQ(out, c.expected);
    }
}

// Worked case: 2125551234 starts with local code 212 and ten-digit dialing is off, so 212 is
// dropped and 9 is prepended, giving 95551234; 3125551234 is not local and becomes 9 plus 1 plus
// the number.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberFormatting,
    ::testing::Values(
        NumberCase{"TestNumberAsStored", false, " 12345 ", "8", "12345"},
        NumberCase{"OneDigitMoreGetsPrefixes", false, "123456", "8", "891123456"},
        NumberCase{"LocalCodeDroppedWithoutTenDigit", false, "2125551234", "", "95551234"},
        NumberCase{"OtherCodeGetsLongDistance", false, "3125551234", "", "913125551234"},
        NumberCase{"LocalCodeKeptWithTenDigit", true, "6465551234", "", "96465551234"},
        NumberCase{"OtherCodeWithTenDigit", true, "3125551234", "8", "8913125551234"},
        NumberCase{"DebugPhoneUnchanged", false, "2125550100", "8", "2125550100"},
        NumberCase{"LettersRefused", false, "555CALLME1", "", nullptr},
        NumberCase{"UriTextRefused", false, "5551234@evil.example", "", nullptr},
        NumberCase{"InnerBlankRefused", false, "555 1234567", "", nullptr},
        NumberCase{"EmptyRefused", false, "   ", "", nullptr},
        NumberCase{"TooLongWithPrefixesRefused", false, "31255512341234567890", "88", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DistributorTest, MalformedCustomerNumberClosesTheRecord) {
    Make();
    Map(2);
    Dlr d;
    // The angle-bracket text makes formatting fail, and the failure is recorded on the customer
    // record rather than only returned.
    d.phone = "555<sip:x>";
    CPort* port = Busy(1, 1030, PortState::GET_RECORD, true, d);
    std::string out;
    EXPECT_FALSE(distributor->FormatCustomerNumber(port, out, ""));
    CCustomer* r = port->GetCustomerRecord();
    EXPECT_EQ(r->GetCallResult(), CallResult::NUMBER_NOT_ALLOCATED);
    // The SIP failure code is stored in the record's header alongside the call result.
    EXPECT_EQ(r->GetHeaderField(res::SIPFailureCode), 50108);
}

// ---- time zone ----

TEST_F(DistributorTest, TimeZoneTextStaysInItsField) {
    struct Case {
        int32_t gmt, dst;
        const char* expected;
    };
    // Each expectation is a sign and five digits: gmt 330 gives +00330 and the dst flag adds 60 to
    // give +00390, while values far out of range, such as 2000000 or INT_MAX, fall back to +00000.
    for (Case c : {Case{19, 1, "-00240"}, Case{5, 0, "+00300"}, Case{330, 0, "+00330"},
                   Case{330, 1, "+00390"}, Case{800, 0, "-00640"}, Case{12, 1, "+00780"},
                   Case{2000000, 0, "+00000"}, Case{-2000000000, 0, "+00000"},
                   Case{2147483647, 1, "+00000"}}) {
        Dlr d;
        d.gmt = c.gmt;
        d.dst = c.dst;
        std::unique_ptr<CCustomer> r(NewRecord(d, 7));
        EXPECT_EQ(CDialerDistributorBase::TimeZoneText(r.get()), c.expected) << c.gmt;
    }
    Pcb p;
    p.gmt = -300;
    std::unique_ptr<CCustomer> cb(NewCallback(p));
    // A callback record is formatted with four digits, so -300 gives -0300 rather than -00300.
    EXPECT_EQ(CDialerDistributorBase::TimeZoneText(cb.get()), "-0300");
    // A null record yields the same fallback as an out-of-range value.
    EXPECT_EQ(CDialerDistributorBase::TimeZoneText(nullptr), "+00000");
}

// ---- call results of connection events ----

struct ResultCase {
    int32_t state;
    bool busyFlag;
    int32_t before;
    int32_t disposition;  // -1: nothing sent
    int32_t after;
    bool failed;
};

TEST_F(DistributorTest, ConnectionStatesGiveTheirResults) {
    Make();
    Map(1);
    // A disposition of -1 marks states that send no call data and leave result 1, such as cadence
    // break, ring-out and off-hook; the busy flag turns no-answer and not-allocated into BUSY with
    // disposition 8.
    const ResultCase cases[] = {
        {CPR_VOICE, false, 1, 23, CallResult::VOICE, false},
        {CPR_LOOP_CURRENT, false, 1, 23, CallResult::VOICE, false},
        {CPR_CADENCE_BREAK, false, 1, -1, 1, false},
        {CPR_ANSWERING_MACHINE, false, 1, 33, CallResult::ANSWERING_MACHINE, false},
        {CPR_FAX, false, 1, 24, CallResult::FAX, true},
        {CPR_BUSY, false, 1, 8, CallResult::BUSY, true},
        {CPR_NOANSWER, false, 1, 19, CallResult::NO_ANSWER, true},
        {CPR_NOANSWER, true, 1, 8, CallResult::BUSY, true},
        {CPR_NOT_INSERVICE, false, 1, 1, CallResult::NOT_IN_SERVICE, true},
        {CPR_NORINGBACK, false, 1, 20, CallResult::NO_RINGBACK, true},
        {CPR_OPERATOR_INTERCEPT, false, 1, 21, CallResult::OPERATOR_INTERCEPT, true},
        {CPR_NODIALTONE, false, 1, 22, CallResult::NO_DIALTONE, true},
        {CPR_NUMBER_NOT_ALLOCATED, false, 1, 1, CallResult::NUMBER_NOT_ALLOCATED, true},
        {CPR_NUMBER_NOT_ALLOCATED, true, 1, 8, CallResult::BUSY, true},
        {CPR_STOPPED, false, 1, 26, CallResult::CUSTOMER_ABANDONED, true},
        {CPR_STOPPED, false, CallResult::ANSWERING_MACHINE, -1, CallResult::ANSWERING_MACHINE,
         true},
        {CPR_LOW_VOICE, false, 1, 23, CallResult::VOICE, true},
        {190, false, 1, 60, CallResult::NOT_SUPPORTED, true},
        {200, false, 1, 60, CallResult::NOT_AUTHORIZED, true},
        {210, false, 1, 60, CallResult::INVALID_NETWORK_MSG, true},
        {220, false, 1, 26, CallResult::NETWORK_ANS_MACHINE, false},
        {CPR_ERROR, false, 1, 26, CallResult::DIAL_ERROR, true},
        {CPR_NONE, false, 1, 26, CallResult::DIAL_ERROR, true},
        {CPR_RING_OUT, false, 1, -1, 1, false},
        {CPR_OFF_HOOK, false, 1, -1, 1, false},
    };
    for (const ResultCase& c : cases) {
        // A fresh call instance is built for each case and deleted with its pointer cleared at the
        // bottom of the loop, so no case sees the previous case's call.
        CPort* port = Busy(1, 1030, PortState::DIAL_CUSTOMER);
        // A call id is set because SendCallResult refuses the -1 id, as a later test shows.
        port->GetCall()->m_nCallID = 5;
        CCustomer* r = port->GetCustomerRecord();
        r->SetCallResults(c.before, 1);
        r->SetBusy(c.busyFlag);
        CSkillGroup* g = port->m_pSkillGroup;
        // Counters are read first so only the increase caused by this one event is checked, across
        // both the running and the daily total.
        const int32_t failedBefore = g->m_CallsFailed, todayBefore = g->Today.failed;
        cti.callData.clear();
        CTelephonyChannel channel(1);
        distributor->SaveCustomerCallResult(port, CTelephonyEvent(&channel, 200, c.state));
        EXPECT_EQ(r->GetCallResult(), c.after) << c.state;
        if (c.disposition < 0) {
            EXPECT_TRUE(cti.callData.empty()) << c.state;
        } else {
            ASSERT_EQ(cti.callData.size(), 1u) << c.state;
            EXPECT_EQ(cti.callData[0].disposition, c.disposition) << c.state;
        }
        EXPECT_EQ(g->m_CallsFailed - failedBefore, c.failed ? 1 : 0) << c.state;
        EXPECT_EQ(g->Today.failed - todayBefore, c.failed ? 1 : 0) << c.state;
        EXPECT_EQ(port->m_LastResult, c.state);
        delete std::exchange(port->m_pCallInstance, nullptr);
    }
}

TEST_F(DistributorTest, VoiceAndMachineSetTheResponseAndLowEnergyIsReportedWhenAsked) {
    Make();
    Map(2);
    CPort* port = Busy(1, 1040, PortState::DIAL_CUSTOMER);
    port->GetCall()->m_nCallID = 5;
    CTelephonyChannel channel(1);
    distributor->SaveCustomerCallResult(port, CTelephonyEvent(&channel, 200, CPR_VOICE));
    EXPECT_STREQ(port->GetCall()->m_szQMResponse, "CPA_Voice");
    // With the machine flag and treatment mode 2, a machine result also raises the skill group's
    // AMD count to 1.
    port->m_bAnsweringMachine = 1;
    port->m_pSkillGroup->IPAMDTreatmentMode = 2;
    distributor->SaveCustomerCallResult(port,
                                        CTelephonyEvent(&channel, 200, CPR_ANSWERING_MACHINE));
    EXPECT_STREQ(port->GetCall()->m_szQMResponse, "CPA_AnswerMachine");
    EXPECT_EQ(port->m_pSkillGroup->AMDCallCount, 1);
    // Any value but 0 turns the reporting on: the SIP side and the port then
    // end the call as low energy, and the record must say so.
    const struct {
        int32_t setting;
        int32_t result;
    } lowEnergyCases[] = {{1, CallResult::LOW_ENERGY_CALL},
                          {0, CallResult::VOICE},
                          {-1, CallResult::LOW_ENERGY_CALL},
                          {2, CallResult::LOW_ENERGY_CALL}};
    for (const auto& c : lowEnergyCases) {
        lowEnergy = c.setting;
        distributor->SaveCustomerCallResult(port, CTelephonyEvent(&channel, 200, CPR_LOW_VOICE));
        EXPECT_EQ(port->GetCustomerRecord()->GetCallResult(), c.result) << c.setting;
    }
    // Reservation ports and ports without a record are left alone.
    CPort* resv = Busy(2, 1020, PortState::AGENT_AVAILABLE);
    distributor->SaveCustomerCallResult(resv, CTelephonyEvent(&channel, 200, CPR_BUSY));
    // The busy event's state is not written to this reservation port, which still reads 10.
    EXPECT_EQ(resv->m_LastResult, 10);
}

TEST_F(DistributorTest, CallResultNeedsACallWithACallId) {
    Make();
    Map(2);
    CPort* port = Busy(1, 1030, PortState::DIAL_CUSTOMER);
    EXPECT_FALSE(distributor->SendCallResult(port, 8));  // call id -1
    port->GetCall()->m_nCallID = 4;
    EXPECT_TRUE(distributor->SendCallResult(port, 8));
    ASSERT_EQ(cti.callData.size(), 1u);
    EXPECT_EQ(cti.callData[0].ani, "5551234");
    EXPECT_EQ(cti.callData[0].name, "<none>");
    // Owner 1000 maps to call type 0 in the owner table below, and a call type of 0 makes the send
    // fail.
    port->SetOwner(1000);
    EXPECT_FALSE(distributor->SendCallResult(port, 8));  // call type 0
    // A null port is refused outright.
    EXPECT_FALSE(distributor->SendCallResult(nullptr, 8));
}

TEST_F(DistributorTest, CallTypesByOwner) {
    Make();
    Map(1);
    struct Case {
        int32_t owner;
        uint16_t regular, callback;
    };
    // Each owner maps to its regular call type; with callback release set, only 1010's value is
    // checked, moving from 29 to 30.
    for (Case c : {Case{1010, 29, 30}, Case{1020, 27, 30}, Case{1025, 31, 31}, Case{1030, 34, 35},
                   Case{1040, 32, 35}, Case{1045, 36, 36}, Case{1050, 37, 35}, Case{1060, 28, 30},
                   Case{1070, 33, 35}, Case{1000, 0, 0}}) {
        CPort* port = ports->GetPort(1);
        port->SetOwner(c.owner);
        EXPECT_EQ(distributor->GetCallType(port), c.regular) << c.owner;
        port->m_bCallbackRelease = 1;
        if (c.owner == 1010) {
            EXPECT_EQ(distributor->GetCallType(port), c.callback);
        }
        port->m_bCallbackRelease = 0;
    }
}

TEST_F(DistributorTest, CallDataCarriesTheCampaignRecord) {
    Make();
    Map(2);
    DialerDistConfig config;
    // Enhanced reporting is on, so the call is filled with the campaign record's fields before
    // sending.
    config.bEnableEnhancedTCDReporting = true;
    distributor->Configure(config);
    CPort* port = Busy(1, 1050, PortState::DIAL_CUSTOMER);
    port->GetCustomerRecord()->SetCampaignName("Spring");
    ASSERT_TRUE(distributor->SendCallData(port, 5, true));
    const CCall& call = *port->GetCall();
    // The status joins the port's mode and type letters, as the reservation below shows with P and
    // O giving PO.
    EXPECT_STREQ(call.m_szQMStatus, "CI");
    EXPECT_STREQ(call.m_szQMDialedListID, "1");
    EXPECT_STREQ(call.m_szQMTimeZone, "-00300");
    EXPECT_STREQ(call.m_szQMAccountNumber, "ACC-1");
    EXPECT_STREQ(call.m_szCustomerLastName, "Smith");
    EXPECT_STREQ(call.m_szQMCampaign, "Spring");
    EXPECT_EQ(call.m_nCampaignID, 10u);
    EXPECT_EQ(call.m_nQueryRuleID, 20u);
    EXPECT_EQ(call.m_nNumCampaignVariables, 8);
    EXPECT_STREQ(call.m_szSkillTargetID, "7");
    // The record takes call type 37, the regular type the owner table gives for owner 1050.
    EXPECT_EQ(port->GetCustomerRecord()->GetCTICallType(), 37);
    ASSERT_EQ(cti.callData.size(), 1u);
    EXPECT_EQ(cti.callData[0].ani, "5551234");

    CPort* resv = Busy(2, 1020, PortState::AGENT_AVAILABLE);
    resv->SetModeLetter("P");
    resv->SetTypeLetter("O");
    ASSERT_TRUE(distributor->SendCallData(resv, 0, true));
    EXPECT_STREQ(resv->GetCall()->m_szQMStatus, "PO");
    EXPECT_EQ(cti.callData.back().name, "PYX_QM_Reservation_Call");
    // Sending again with false still succeeds but adds no call data, so the count stays 2.
    EXPECT_TRUE(distributor->SendCallData(resv, 0, false));
    EXPECT_EQ(cti.callData.size(), 2u);
}

TEST_F(DistributorTest, RouterCallKeyReachesTheRecordOnce) {
    Make();
    Map(1);
    CPort* port = Busy(1, 1030, PortState::TRANSFER);
    // The monitor resolves call id 77 to this port's call instance, so only that id reaches a
    // record.
    monitor->instance = port->m_pCallInstance;
    monitor->instanceCallId = 77;
    CCall call;
    call.m_nCallID = 77;
    // A key day of 0 is logged as invalid and stores nothing.
    call.m_nRouterCallKeyDay = 0;
    distributor->SavRouterCallKeyToCustomerRecord(&call);
    EXPECT_TRUE(Logged("(DDist)\tSavRouterCallKeyToCustomerRecord(): Received invalid"));
    call.m_nRouterCallKeyDay = 150;
    call.m_nRouterCallKey = 9000;
    distributor->SavRouterCallKeyToCustomerRecord(&call);
    EXPECT_EQ(port->GetCall()->m_nRouterCallKey, 9000);
    // A second key for the same call is ignored: the first stored key, 9000, remains.
    call.m_nRouterCallKey = 9001;
    distributor->SavRouterCallKeyToCustomerRecord(&call);
    EXPECT_EQ(port->GetCall()->m_nRouterCallKey, 9000);
    // An id the monitor does not know leaves no instance, which is logged.
    call.m_nCallID = 78;
    distributor->SavRouterCallKeyToCustomerRecord(&call);
    EXPECT_TRUE(Logged("(DDist)\tSavRouterCallKeyToCustomerRecord(): (pCallInstance == NULL)"));
}

// ---- the wake-up check ----

TEST_F(DistributorTest, DeviceAttributeWaitIsClearedOneSecondPastTheLimit) {
    Make();
    Map(2);
    DialerDistConfig config;
    // With a 5-second wait, the request stays alone at exactly 5 seconds and the port's call is
    // ended only on the tick at 6.
    config.dwTimeToWaitForCTIResp = 5;
    distributor->Configure(config);
    CPort* port = Busy(1, 1030, PortState::DIAL_CUSTOMER);
    ASSERT_TRUE(distributor->SetDeviceAttribute(port));
    EXPECT_EQ(port->m_State, PortState::PORT_DEVICE_ATTRIB);
    EXPECT_EQ(port->m_RequestID, 100);
    EXPECT_EQ(port->m_bRequestPending, 1);
    SetNow(kNow + 5);
    distributor->OnMessage(9996, nullptr, -1, -1);
    EXPECT_TRUE(calls.empty());
    SetNow(kNow + 6);
    distributor->OnMessage(9996, nullptr, -1, -1);
    EXPECT_EQ(calls, CallLog{"PredDial end 1"});
    // Both messages count as wake-ups, including the one that changed nothing.
    EXPECT_EQ(monitor->wakeups, 2);
}

struct IdleCase {
    const char* name;
    bool autoAccept;
    int64_t idle;
    CallLog expected;
    int32_t result;
};

class ReservedAgentIdle : public DistributorTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(ReservedAgentIdle, IsAcceptedOrClearedAtTheTimeout) {
    const IdleCase& c = GetParam();
    Make();
    Map(2);
    DialerDistConfig config;
    // At 29 seconds nothing happens; at 30, auto-accept sends a CTI action and keeps result 1,
    // while without it the reservation is ended with result 33; at 3700 seconds even auto-accept
    // ends it.
    config.dwPreviewReservationTimeout = 30;
    config.bEnableAutoAcceptFeature = c.autoAccept;
    distributor->Configure(config);
    CPort* port = Busy(1, 1020, PortState::AGENT_AVAILABLE);
    port->m_CallID = port->GetCall()->m_nCallID = 12;
    port->GetCustomerRecord()->SetCallResults(1, 1);
    SetNow(kNow + c.idle);
    distributor->OnMessage(9996, nullptr, -1, -1);
    EXPECT_EQ(calls, c.expected);
    EXPECT_EQ(port->GetCustomerRecord()->GetCallResult(), c.result);
    // The Accept response is checked only where an action was taken and the result stayed 1, which
    // is the auto-accept case.
    if (c.result == 1 && !c.expected.empty()) {
        EXPECT_STREQ(port->GetCall()->m_szQMResponse, "Accept");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReservedAgentIdle,
    ::testing::Values(IdleCase{"AutoAcceptOneSecondEarly", true, 29, {}, 1},
                      IdleCase{"AutoAcceptAtTheTimeout", true, 30, {"PrevResv cti 1 25"}, 1},
                      IdleCase{"ClearedAtTheTimeout", false, 30, {"PrevResv end 1"}, 33},
                      IdleCase{"NotClearedEarly", false, 29, {}, 1},
                      IdleCase{
                          "ClearedWhenTheWindowHasPassed", true, 3700, {"PrevResv end 1"}, 33}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DistributorTest, ValidateStateMachineEndsOrReleases) {
    // Reservations run without dialers, so ports owned by a dialer have no owner to go back to.
    Make({.reservations = true, .dialers = false});
    Map(3);
    CPort* port = Busy(1, 1020, PortState::AGENT_AVAILABLE);
    EXPECT_TRUE(distributor->ValidateStateMachine(port, PortState::AGENT_AVAILABLE, false));
    // A state mismatch with the true flag only returns false; with false the reservation is also
    // ended.
    EXPECT_FALSE(distributor->ValidateStateMachine(port, PortState::TRANSFER, true));
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(distributor->ValidateStateMachine(port, PortState::TRANSFER, false));
    EXPECT_EQ(calls, CallLog{"PrevResv end 1"});
    CPort* other = Busy(2, 1070, PortState::TRANSFER);
    // The 1070-owned port finds no owner, which is logged, and its owner is reset to NONE.
    EXPECT_FALSE(distributor->ValidateStateMachine(other, PortState::IDLE, false));
    EXPECT_TRUE(Logged("(DDist)\tValidateStateMachine(): Unable to find owner for port: [002]"));
    EXPECT_EQ(other->m_Owner, PortOwner::NONE);
}

}  // namespace
