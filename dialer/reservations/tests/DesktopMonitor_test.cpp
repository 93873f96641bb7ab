/*
 * Tests the desktop monitor's handling of transferred customer calls, and the parser of callback
 * texts. The parser cases check that a text is read as month, day and year plus an H:MM time, and
 * that every refused text gives one fixed reason and leaves the output untouched. The fixture
 * installs the monitor on the real distributor and hands it a call for a fresh record through
 * AddCallInstance. It then pushes events through the distributor's OnMessage, moving the shared
 * clock `now` between them. Each test checks the record's result, Returned(record), and the
 * monitor's call count or dump.
 */
#include "dialer/reservations/tests/ReservationTestSupport.h"

namespace resvtest {
namespace {

TEST(CallbackTime, AValidTextIsReadAsMonthDayYear) {
    CallbackTime t;
    std::string why;
    ASSERT_TRUE(ParseCallbackTime("Callback 03152027 14:30", t, why)) << why;
    EXPECT_EQ(t.year, 2027);
    EXPECT_EQ(t.month, 3);
    EXPECT_EQ(t.day, 15);
    EXPECT_EQ(t.hour, 14);
    EXPECT_EQ(t.minute, 30);
    // The hour may have one digit, so 0:05 gives hour 0. 02292028 passes because 2028 is a leap
    // year, while 02292027 is refused in the table below.
    ASSERT_TRUE(ParseCallbackTime("Callback 02292028 0:05", t, why)) << why;  // leap day
    EXPECT_EQ(t.hour, 0);
}

// One refused input and the exact reason text that ParseCallbackTime must write into its reason
// string.
struct BadText {
    const char* text;
    const char* why;
};

class CallbackTimeRefused : public ::testing::TestWithParam<BadText> {};

TEST_P(CallbackTimeRefused, WithItsReason) {
    CallbackTime t;
    // No accepted text can produce this sentinel year. It must survive every refusal, which shows
    // the output is written only after all checks pass.
    t.year = -7;
    std::string why;
    EXPECT_FALSE(ParseCallbackTime(GetParam().text, t, why));
    EXPECT_EQ(why, GetParam().why);
    EXPECT_EQ(t.year, -7);  // nothing half-written
}

// Shape faults win over range faults: 13152027 has a valid shape but fails the month check.
// "Callback 031520270 14:30" is one character longer than a valid text, yet it is reported as a
// date fault rather than as too long.
INSTANTIATE_TEST_SUITE_P(
    Table, CallbackTimeRefused,
    ::testing::Values(BadText{"Callback 0315 14:30", "text too short"},
                      BadText{"Callback 03152027 14:30 and then some", "text too long"},
                      BadText{"Callback 031520270 14:30", "date is not eight digits"},
                      BadText{"Callback -3152027 14:30", "date is not eight digits"},
                      BadText{"Callback 03152027-14:30", "no blank after the date"},
                      BadText{"Callback 03152027 -1:30", "time is not H:MM"},
                      BadText{"Callback 03152027 14-30", "time is not H:MM"},
                      BadText{"Callback 03152027 14:", "time is not H:MM"},
                      BadText{"Callback 03152027 14:  ", "time is not H:MM"},
                      BadText{"Callback 03152027 144:30", "time is not H:MM"},
                      BadText{"Callback 03152027 14:305", "time is not H:MM"},
                      BadText{"Callback 13152027 14:30", "month out of range"},
                      BadText{"Callback 00152027 14:30", "month out of range"},
                      BadText{"Callback 02302027 14:30", "day out of range"},
                      BadText{"Callback 02292027 14:30", "day out of range"},
                      BadText{"Callback 03002027 14:30", "day out of range"},
                      BadText{"Callback 03150000 14:30", "year out of range"},
                      BadText{"Callback 03152027 24:00", "time out of range"},
                      BadText{"Callback 03152027 23:60", "time out of range"}));

// The monitor on the real distributor; calls handed to it as the customer
// dialers would.
class DesktopMonitorTest : public ReservationTest {
protected:
    void SetUp() override {
        ReservationTest::SetUp();
        Install();
    }
    // A transferred customer call of a record with the given result.
    CCallInstance* HandOver(int32_t callId, int32_t result = CallResult::VOICE,
                            bool autoAnswer = true) {
        // Each hand-over makes a new record in the test group and keeps it alive in records, so
        // the CCustomer pointer stored in the instance stays valid for the whole test.
        Dlr d;
        d.id = callId;
        records.emplace_back(NewRecord(d, kGroup));
        CCustomer* record = records.back().get();
        // The record starts with the given result. A test passes DIAL_RESERVED to model a customer
        // that ends before any agent connects.
        record->SetCallResults(result, 1);
        // The instance and its call are created with new and passed to AddCallInstance. After a
        // successful add, the test never deletes them.
        auto* instance = new CCallInstance();
        instance->m_pCall = new CCall();
        instance->m_pCall->m_nCallID = callId;
        instance->m_pCall->m_bAgentAutoAnswer = autoAnswer;
        // Every call uses extension 4001, the same instrument passed to AddCallInstance and later
        // shown in the talking-agents dump.
        instance->m_pCall->SetAgentInstrument("4001");
        instance->m_pSkillGroup = group;
        instance->m_pCustomer = record;
        EXPECT_TRUE(desktop->AddCallInstance(instance, "4001"));
        return instance;
    }
    // Builds one event for the call with an agent id and an optional response text, and feeds it
    // to the distributor. The response carries the callback and phone texts that kCallData events
    // deliver.
    void Send(int32_t type, int32_t callId, const char* response = nullptr,
              const char* agent = "ag1") {
        CCall c;
        c.m_nEventType = type;
        c.m_nCallID = callId;
        c.SetAgentID(agent);
        if (response != nullptr) c.SetResponse(response);
        distributor->OnMessage(130, &c, -1, -1);
    }
};

TEST_F(DesktopMonitorTest, OneAgentThroughTalkWrapUpAndEnd) {
    CCallInstance* call = HandOver(300);
    CCustomer* record = call->m_pCustomer;
    EXPECT_EQ(distributor->GetMonitoredCallCount(), 1);

    Send(CallEvent::kEstablished, 300);
    EXPECT_EQ(call->m_bConnected, 1);
    EXPECT_STREQ(call->m_pCall->m_szAgentID, "ag1");
    std::string dump;
    distributor->DumpTalkingAgents(dump, true);
    // Right after kEstablished, both timers read 00:00 and the agent shows as Talking on 4001.
    EXPECT_NE(dump.find("ag1,00:00,00:00,Talking,4001"), std::string::npos) << dump;

    now += 65;
    Send(CallEvent::kCleared, 300);
    EXPECT_EQ(call->m_bCleared, 1);
    now += 10;
    dump.clear();
    distributor->DumpTalkingAgents(dump, true);
    // The 65 seconds from established to cleared read as 01:05 of talk, and the 10 seconds since
    // clearing read as 00:10 of wrap-up.
    EXPECT_NE(dump.find("ag1,01:05,00:10,Wrap-up"), std::string::npos) << dump;
    EXPECT_EQ(record->GetCallResult(), CallResult::VOICE);

    Send(CallEvent::kEndCall, 300);
    EXPECT_EQ(distributor->GetMonitoredCallCount(), 0);
    EXPECT_EQ(Returned(record), 1);
    // Ending a call that was talked feeds the group's talk-time average.
    EXPECT_EQ(group->TalkTimeAverage > 0, true);
}

TEST_F(DesktopMonitorTest, TheCustomerGoneBeforeTheAgentIsAbandoned) {
    CCallInstance* call = HandOver(301, CallResult::DIAL_RESERVED);
    CCustomer* record = call->m_pCustomer;
    // kEndCall arrives with no kEstablished before it. The customer left first, so DIAL_RESERVED
    // becomes CUSTOMER_ABANDONED, and a call-data entry goes to the CTI side.
    Send(CallEvent::kEndCall, 301);
    EXPECT_EQ(record->GetCallResult(), CallResult::CUSTOMER_ABANDONED);
    EXPECT_EQ(Returned(record), 1);
    ASSERT_FALSE(rcti.callData.empty());
    EXPECT_EQ(rcti.callData.back().disposition, 2);
}

TEST_F(DesktopMonitorTest, AShortCallUnderTheGroupMinimumIsAbandoned) {
    // With a 5-second minimum, a call cleared 3 seconds after being established counts as
    // abandoned, even though it connected.
    group->MinimumCallDuration = 5;
    CCallInstance* call = HandOver(302);
    Send(CallEvent::kEstablished, 302);
    now += 3;
    Send(CallEvent::kCleared, 302);
    EXPECT_EQ(call->m_pCustomer->GetCallResult(), CallResult::CUSTOMER_ABANDONED);
}

TEST_F(DesktopMonitorTest, ADataUpdateWithANewCallIdReKeysTheCall) {
    CCallInstance* call = HandOver(303);
    CCall update;
    update.m_nEventType = CallEvent::kCallData;
    update.m_nCallID = 303;
    // m_nMovedToCallID re-keys the call. After this event only 404 finds it, and the end event
    // must use 404 to return the record.
    update.m_nMovedToCallID = 404;
    distributor->OnMessage(130, &update, -1, -1);
    EXPECT_EQ(desktop->FindCallInstance(303), nullptr);
    EXPECT_EQ(desktop->FindCallInstance(404), call);
    CCustomer* record = call->m_pCustomer;
    Send(CallEvent::kEndCall, 404);
    EXPECT_EQ(Returned(record), 1);
}

TEST_F(DesktopMonitorTest, ACallbackTextSchedulesTheCallback) {
    CCallInstance* call = HandOver(305);
    Send(CallEvent::kEstablished, 305);
    // The callback text sets CALLBACK_VOICE and writes each part of the time into a header field.
    // "Callback Cancel" then puts the result back to VOICE.
    Send(CallEvent::kCallData, 305, "Callback 03152027 14:30");
    CCustomer* record = call->m_pCustomer;
    EXPECT_EQ(record->GetCallResult(), CallResult::CALLBACK_VOICE);
    EXPECT_EQ(record->GetHeaderField(res::CallbackYear), 2027);
    EXPECT_EQ(record->GetHeaderField(res::CallbackMonth), 3);
    EXPECT_EQ(record->GetHeaderField(res::CallbackDay), 15);
    EXPECT_EQ(record->GetHeaderField(res::CallbackHour), 14);
    EXPECT_EQ(record->GetHeaderField(res::CallbackMinute), 30);
    Send(CallEvent::kCallData, 305, "Callback Cancel");
    EXPECT_EQ(record->GetCallResult(), CallResult::VOICE);
}

TEST_F(DesktopMonitorTest, AMalformedCallbackTextIsRefusedWithALogLine) {
    // Each text fails a different check: length, month range, hour range and time shape. Each one
    // must leave the result at VOICE, the callback year at 0, and a refusal line in the log.
    for (const char* text : {"Callback 0315 14:30", "Callback 13152027 14:30",
                             "Callback 03152027 25:00", "Callback 03152027 -1:30"}) {
        SCOPED_TRACE(text);
        // Each round ends its call with kEndCall before the next hand-over reuses id 306.
        CCallInstance* call = HandOver(306);
        CCustomer* record = call->m_pCustomer;
        // The log sink is emptied so that Logged sees only this round's lines.
        sinks.file.clear();
        Send(CallEvent::kCallData, 306, text);
        EXPECT_EQ(record->GetCallResult(), CallResult::VOICE);
        EXPECT_EQ(record->GetHeaderField(res::CallbackYear), 0);
        EXPECT_TRUE(Logged("(DM)\tStoreCallBackTime(): Callback text refused"));
        Send(CallEvent::kEndCall, 306);
    }
}

TEST_F(DesktopMonitorTest, ACallbackPhoneIsStoredUnlessItIsAStationOrTrivial) {
    CCallInstance* call = HandOver(307);
    CCustomer* record = call->m_pCustomer;
    // P#1111 is treated as trivial and st2 as a dialer station, so both leave the phone at
    // 5551234. Only a real number replaces it.
    Send(CallEvent::kCallData, 307, "P#1111");
    EXPECT_EQ(record->GetPhone(), "5551234");
    Send(CallEvent::kCallData, 307, "P#st2");  // a dialer station
    EXPECT_EQ(record->GetPhone(), "5551234");
    Send(CallEvent::kCallData, 307, "P#5559876");
    EXPECT_EQ(record->GetPhone(), "5559876");
}

TEST_F(DesktopMonitorTest, CallFailuresSetTheirResults) {
    struct Row {
        uint16_t cause;
        int32_t result;
    };
    // Causes 3, 10 and 13 give BUSY, NO_ANSWER and NUMBER_NOT_ALLOCATED. Cause 20 leaves VOICE,
    // and cause 99 gives DIAL_ERROR.
    for (const Row& r : {Row{3, CallResult::BUSY}, Row{10, CallResult::NO_ANSWER},
                         Row{13, CallResult::NUMBER_NOT_ALLOCATED}, Row{20, CallResult::VOICE},
                         Row{99, CallResult::DIAL_ERROR}}) {
        SCOPED_TRACE(r.cause);
        // Each cause gets its own call id, 400 plus the cause, so no two rounds share an id.
        CCallInstance* call = HandOver(400 + r.cause);
        call->m_bConnected = 1;  // keeps the abandoned rule out of the way
        CCustomer* record = call->m_pCustomer;
        CCall failed;
        failed.m_nEventType = CallEvent::kFailed;
        failed.m_nCallID = 400 + r.cause;
        failed.m_nEventCause = r.cause;
        distributor->OnMessage(130, &failed, -1, -1);
        EXPECT_EQ(record->GetCallResult(), r.result);
        EXPECT_EQ(Returned(record), 1);
    }
    // Every failed call was removed, so the monitor holds none.
    EXPECT_EQ(desktop->GetCallCount(), 0);
}

TEST_F(DesktopMonitorTest, AnAnswerThatCannotBeSentRefusesTheCall) {
    // With failAnswer set and auto answer off, the monitor tries the answer once on 4001, refuses
    // the call and keeps nothing.
    rcti.failAnswer = true;
    auto* instance = new CCallInstance();
    instance->m_pCall = new CCall();
    instance->m_pCall->m_nCallID = 310;
    instance->m_pCall->m_bAgentAutoAnswer = false;
    desktop->SetConfig(DesktopMonitorConfig{});
    EXPECT_FALSE(desktop->AddCallInstance(instance, "4001"));
    EXPECT_EQ(desktop->GetCallCount(), 0);
    EXPECT_EQ(rcti.answered, std::vector<std::string>{"4001"});
    // The monitor refused the instance, so deleting it is left to the test.
    delete instance;
}

TEST_F(DesktopMonitorTest, ADirectPreviewCallUnansweredTooLongIsNoAnswer) {
    DesktopMonitorConfig c;
    c.timeToRingCustomer = 10;
    desktop->SetConfig(c);
    group->NoAnswerRingLimit = 2;
    CCallInstance* call = HandOver(311);
    call->m_bDirectPreview = 1;
    // With a 10-second ring time and a limit of 2 rings, the wakeup at 19 seconds leaves the call
    // alone. The wakeup at 20 seconds gives it NO_ANSWER and clears call 311.
    now += 19;
    desktop->OnThreadWakeup();
    EXPECT_EQ(call->m_pCustomer->GetCallResult(), CallResult::VOICE);
    now += 1;
    desktop->OnThreadWakeup();
    EXPECT_EQ(call->m_pCustomer->GetCallResult(), CallResult::NO_ANSWER);
    EXPECT_EQ(rcti.cleared, std::vector<int32_t>{311});
}

}  // namespace
}  // namespace resvtest
