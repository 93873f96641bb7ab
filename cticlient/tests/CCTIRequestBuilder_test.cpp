/*
 * Drives CCTIRequestBuilder through a Rig over CCallMgrSIP whose fake connection keeps every frame
 * written (conn->sent) and every one it turned away (conn->refused). Each test makes requests,
 * decodes the last frame to check its type and fields, then feeds server answers back with Feed.
 * The recorder's event kinds and the manager's record count show what happened. A request may file
 * a pending record in the call manager; its answer, matched by invoke id, is reported and frees
 * it. The later tests cover the invoke counter wrapping and ids that are handed out again.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cticlient/tests/CTIClientTestSupport.h"

using namespace ctitest;
using Kinds = std::vector<int32_t>;

namespace {

struct BuilderRig : Rig<CCallMgrSIP> {
    // Device "1000" is entered in the rig's port table as port 0, so requests naming it find a
    // port.
    BuilderRig() { ports.ports["1000"] = {0, false}; }
    // The last request written, decoded again.
    std::unique_ptr<BaseMSG> Last() { return conn->sent.back().Message(); }
    uint32_t LastInvoke() { return Last()->GetUINT(CTIElem::InvokeID); }
};

// Server message of the given type carrying only the invoke id. Cases chain more fields on it; the
// chained calls return a reference, so the result is moved out.
ServerMessage Answer(int type, uint32_t invoke) {
    ServerMessage m(type);
    m.U(CTIElem::InvokeID, invoke);
    return m;
}

}  // namespace

// Every request goes out as a valid frame of its type, registers what its
// answer has to find, and the answer, matched by invoke id, is reported.
TEST(RequestBuilder, EveryRequestIsSentAndItsAnswerMatchedByInvokeId) {
    BuilderRig r;
    r.calls->CreateCall(77, "1000", 0);  // a known call for the call requests
    // A separate CCall with the same id and port as the record filed above. Requests on a known
    // call are built from it, while what their answers do shows on the filed record: the
    // answer-call failure removes call 77 from the manager.
    CCall known;
    known.m_nCallID = 77;
    known.m_nPortNumber = 0;
    known.m_nDeviceIDType = 0;
    known.SetDevice("1000");
    known.SetAgentExtension("5001");
    // Takes the invoke id from the requests that return one through a reference; each case
    // overwrites it.
    uint32_t out = 0;
    // pending and left are changes in the manager's record count: pending right after the request,
    // left after the answer. For desk settings that is +1 then 0, so the answer frees the one
    // record the request filed.
    struct Case {
        const char* name;
        std::function<bool()> send;
        uint32_t type;
        int pending;  // records registered by the request
        std::function<ServerMessage(uint32_t invoke)> answer;
        Kinds kinds;  // reported for the answer
        int left;     // records registered once answered
        std::function<void(BaseMSG&)> check;
    };
    // Type pairs: request type n is answered by n+1 (131/132, 36/37, 78/79, 141/142, 56/57,
    // 114/115, 5/6, 46/47). FailureConfMSG and ControlFailureConfMSG answers are used where the
    // failure path is under test.
    std::vector<Case> cases = {
        {"desk settings",
         [&] { return r.builder->AgentDeskSettingsRequest("agent7", 0, "1000", out); },
         131,
         1,
         [](uint32_t i) { return std::move(Answer(132, i).U(CTIElem::DeskSettingsMask, 4)); },
         {132},
         0,
         [](BaseMSG& m) {
             EXPECT_STREQ(m.GetSTRING(CTIElem::AgentID), "agent7");
             EXPECT_EQ(m.GetUINT(CTIElem::PeripheralID), kPeripheral);
         }},
        {"agent state by id",
         [&] { return r.builder->QueryAgentState("agent7", 0, "1000", out); },
         36,
         1,
         [](uint32_t i) { return std::move(Answer(37, i).S16(CTIElem::AgentState, 3)); },
         {37},
         0,
         [](BaseMSG& m) {
             EXPECT_STREQ(m.GetSTRING(CTIElem::AgentID), "agent7");
             EXPECT_EQ(m.GetINT(CTIElem::MRDID), 1);
         }},
        {"agent state by number",
         [&] { return r.builder->QueryAgentState(int32_t{42}, 0, "1000", out); },
         36,
         1,
         [](uint32_t i) { return std::move(Answer(37, i).S16(CTIElem::AgentState, 2)); },
         {37},
         0,
         [](BaseMSG& m) {
             EXPECT_EQ(m.GetINT(CTIElem::PYXAgentID), 42);
             EXPECT_STREQ(m.GetSTRING(CTIElem::AgentInstrument), "1000");
         }},
        {"device info",
         [&] { return r.builder->QueryDeviceInfoReq("5001", 0) != 0; },
         78,
         1,
         [](uint32_t i) { return std::move(Answer(79, i).S16(CTIElem::TypeOfDevice, 255)); },
         {79},
         0,
         [](BaseMSG& m) { EXPECT_STREQ(m.GetSTRING(CTIElem::AgentInstrument), "5001"); }},
        {"device attributes",
         [&] { return r.builder->SetDeviceAttributes("1000", 0, 12, 7, out); },
         141,
         1,
         [](uint32_t i) { return Answer(142, i); },
         {142},
         0,
         [](BaseMSG& m) {
             EXPECT_EQ(m.GetUINT(CTIElem::SkillGroupID), 12u);
             // The 7 passed to SetDeviceAttributes does not show up as ServiceID: the frame
             // carries all ones in that field.
             EXPECT_EQ(m.GetUINT(CTIElem::ServiceID), 0xFFFFFFFFu);
             EXPECT_STREQ(m.GetSTRING(CTIElem::CallingDeviceID), "1000");
         }},
        {"make call",
         [&] { return r.builder->MakeCall(0, "5001", "0612345678", "12", true); },
         56,
         1,
         [](uint32_t i) { return Answer(57, i); },
         {},
         0,
         [](BaseMSG& m) {
             EXPECT_STREQ(m.GetSTRING(CTIElem::DialedNumber), "0612345678");
             EXPECT_STREQ(m.GetSTRING(CTIElem::FacilityCode), "12");
             EXPECT_STREQ(m.GetSTRING(CTIElem::AgentInstrument), "5001");
         }},
        {"skill group statistics",
         [&] { return r.builder->QuerySkillGroupStatistics(9, 12); },
         114,
         0,
         [](uint32_t i) { return std::move(Answer(115, i).U(CTIElem::SkillGroupID, 12)); },
         {115},
         0,
         [](BaseMSG& m) {
             EXPECT_EQ(m.GetUINT(CTIElem::PeripheralID), 9u);
             EXPECT_EQ(m.GetUINT(CTIElem::SkillGroupNumber), 0xFFFFFFFFu);
         }},
        {"heartbeat",
         [&] { return r.builder->SendHeartbeat(out, 1); },
         5,
         0,
         [](uint32_t i) { return Answer(6, i); },
         {6},
         0,
         nullptr},
        // Requests on a known call store the invoke id in its record: a
        // failure answer ends that call.
        {"answer call",
         [&] { return r.builder->AnswerCall(known, "5001", true); },
         42,
         0,
         [](uint32_t i) { return Answer(FailureConfMSG::kType, i); },
         {1, 24},
         -1,
         [](BaseMSG& m) {
             EXPECT_EQ(m.GetUINT(CTIElem::ConnectionCallID), 77u);
             EXPECT_STREQ(m.GetSTRING(CTIElem::ConnectionDeviceID), "5001");
         }},
        {"clear connection",
         [&] { return r.builder->ClearConnection(known); },
         46,
         0,
         [](uint32_t i) { return Answer(47, i); },
         {},
         0,
         [](BaseMSG& m) { EXPECT_STREQ(m.GetSTRING(CTIElem::AgentInstrument), "5001"); }},
        {"clear connection by id",
         [&] { return r.builder->ClearConnection(0, 0, 77, "5001"); },
         46,
         0,
         [](uint32_t i) { return Answer(ControlFailureConfMSG::kType, i); },
         {35},
         0,
         nullptr},
        {"client event report",
         [&] {
             // ClientEventReportReq returns nothing, so the lambda reports success itself. Its
             // case has no answer, so the loop stops once the frame is checked.
             r.builder->ClientEventReportReq(1);
             return true;
         },
         32,
         0,
         nullptr,
         {},
         0,
         [](BaseMSG& m) {
             EXPECT_STREQ(m.GetSTRING(CTIElem::ObjectName), "QM_NUM_CLIENTS");
             EXPECT_STREQ(m.GetSTRING(CTIElem::Text), "1");
         }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Records are cleared for each case so that Kinds() holds only this case's reports.
        r.recorder.records.clear();
        const int before = r.calls->GetCallCount();
        const size_t sent = r.conn->sent.size();
        ASSERT_TRUE(c.send());
        // When no frame was added, the message prints how many frames the connection refused.
        ASSERT_EQ(r.conn->sent.size(), sent + 1) << "refused: " << r.conn->refused.size();
        auto m = r.Last();
        EXPECT_EQ(m->MessageType(), c.type);
        EXPECT_EQ(r.conn->sent.back().side, c.type == 5 ? 1 : -1);
        if (c.check) c.check(*m);
        EXPECT_EQ(r.calls->GetCallCount(), before + c.pending);
        if (!c.answer) continue;
        const uint32_t invoke = m->GetUINT(CTIElem::InvokeID);
        r.Feed(c.answer(invoke));
        EXPECT_EQ(r.recorder.Kinds(), c.kinds);
        // The report's invoke id is compared only where the request filed a pending record or is a
        // heartbeat. Cases that go through the known call are left out of this check.
        if (!r.recorder.records.empty() && (c.pending > 0 || c.type == 5)) {
            EXPECT_EQ(r.recorder.records[0].m_nInvokeID, static_cast<int32_t>(invoke));
        }
        EXPECT_EQ(r.calls->GetCallCount(), before + c.left);
        // Puts call 77 back so that the later cases, which name it, still find it.
        if (c.left == -1) r.calls->CreateCall(77, "1000", 0);  // the call again for the next
    }
    EXPECT_TRUE(r.conn->refused.empty());
}

TEST(RequestBuilder, InvokeIdsWrapAfter500000AndAnswersStillFindTheirRequests) {
    BuilderRig r;
    // Counter set to 499998: the next ids are 499999 and 500000, then the counter wraps to 1, not
    // 0.
    r.builder->SetInvokeCounter(499998);
    uint32_t invokes[3];
    for (int port = 0; port < 3; ++port)
        r.builder->QueryAgentState(int32_t{port}, port, "1000", invokes[port]);
    EXPECT_EQ(invokes[0], 499999u);
    EXPECT_EQ(invokes[1], 500000u);
    EXPECT_EQ(invokes[2], 1u);
    EXPECT_EQ(r.calls->GetCallCount(), 3);
    // Answers come in reverse order. Each one still reaches its own port, and once all three are
    // answered no record is left.
    for (int port : {2, 1, 0}) {
        r.Feed(std::move(Answer(37, invokes[port]).S16(CTIElem::AgentState, 3)));
        ASSERT_FALSE(r.recorder.records.empty());
        EXPECT_EQ(r.recorder.records.back().m_nPortNumber, port);
        EXPECT_EQ(r.recorder.records.back().m_nInvokeID, static_cast<int32_t>(invokes[port]));
    }
    EXPECT_EQ(r.calls->GetCallCount(), 0);
}

TEST(RequestBuilder, AFailedDeviceQueryKeepsItsPendingRecord) {
    BuilderRig r;
    // With writes off the frame cannot be written. QueryDeviceInfoReq returns 0, yet its pending
    // record stays filed under the device with event type 78 and key 1000000001.
    r.conn->writes = false;
    EXPECT_EQ(r.builder->QueryDeviceInfoReq("5001", 0), 0u);
    CCall* pending = r.calls->FindCallByDevice("5001");
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(pending->m_nEventType, 78);
    EXPECT_EQ(pending->m_nCallID, 1000000001);
    // Its control failure (the query's only other answer) frees it.
    r.Feed(Answer(ControlFailureConfMSG::kType, 1));
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{35}));
    EXPECT_EQ(r.calls->GetCallCount(), 0);
}

TEST(RequestBuilder, OnlyADirectPreviewCallMarksTheAgentsRecord) {
    BuilderRig r;
    r.calls->CreateCall(55, "5001", 0);
    // With true the agent's record at 5001 (call 55) is not marked; the call with false below
    // marks it.
    r.builder->MakeCall(0, "5001", "0612345678", "12", true);
    EXPECT_FALSE(r.calls->FindCallByDevice("5001")->m_bMakeCall);
    r.builder->MakeCall(0, "5001", "0612345678", "12", false);
    EXPECT_TRUE(r.calls->FindCallByDevice("5001")->m_bMakeCall);
    EXPECT_NE(r.calls->FindCallByDevice("direct_preview_5001"), nullptr);
    EXPECT_NE(r.calls->FindCallByDevice("reservation_call_5001"), nullptr);
    // Without a record on the instrument only the pending request is filed.
    r.builder->MakeCall(0, "5002", "0612345678", "12", false);
    // Four records: call 55 plus one pending record for each of the three MakeCall requests. The
    // two on 5001 are found under the prefixed device names.
    EXPECT_EQ(r.calls->GetCallCount(), 4);
}

namespace {
CCall CustomerCall() {
    CCall c;
    c.m_nCallID = 77;
    c.m_nPortNumber = 0;
    c.m_nDeviceIDType = 0;
    c.SetDevice("5001");
    c.m_nCampaignID = 3;
    c.m_nQueryRuleID = 4;
    // The trailing spaces are trimmed in the frame: the buddy name goes out as "Doe,John".
    c.SetCustomerLastName("Doe   ");
    c.SetCustomerFirstName("John ");
    c.SetCustomerPhoneNumber("0612345678");
    c.SetCustomerAccountNumber("ACC-1");
    c.SetCampaign("Spring");
    std::strcpy(c.m_szQMStatus, "A");
    return c;
}
}  // namespace

TEST(RequestBuilder, CallDataCountsTheVariablesActuallySent) {
    BuilderRig r;
    CCall call = CustomerCall();
    struct Case {
        const char* name;
        // count is the record's own variable count and sent is what the frame actually carries.
        // Count 7 with both user ids gives 9. Count 0 gives 0 whatever the user ids hold.
        uint16_t count;  // the record's campaign variable count
        const char* customerCallId;
        const char* skillTarget;
        int sent;  // named variables in the request
    } cases[] = {
        {"campaign", 7, "", "", 7},
        {"with skill target", 8, "", "6001", 8},
        {"with both user variables", 7, "991", "6001", 9},
        {"no campaign", 0, "991", "6001", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        call.m_nNumCampaignVariables = c.count;
        std::strcpy(call.m_szCustomerCallID, c.customerCallId);
        std::strcpy(call.m_szSkillTargetID, c.skillTarget);
        // The last argument is null here, which the check below shows as no CED in the frame.
        ASSERT_TRUE(r.builder->SetCallDataReq(call, 7, 0, "0612345678", nullptr));
        auto m = r.Last();
        int vars = 0, arrays = 0, dv = 0, da = 0;
        m->GetECCCounts(CTIElem::ExpandedCallContxt, vars, arrays, dv, da);
        EXPECT_EQ(vars, c.sent);
        EXPECT_EQ(m->GetUSHORT(CTIElem::NumNamedVariables), c.sent);
        EXPECT_EQ(m->GetUINT(CTIElem::CampaignID), 3u);
        // The customer phone number goes out only when the record has campaign variables.
        EXPECT_EQ(m->Present(CTIElem::CustomerPhoneNumber), c.count != 0 ? 1 : 0);
        EXPECT_EQ(m->Present(CTIElem::CED), 0);
        if (c.count != 0) {
            EXPECT_STREQ(m->GetECC(CTIElem::ExpandedCallContxt, "QMBuddyName", 0), "Doe,John");
            EXPECT_STREQ(m->GetECC(CTIElem::ExpandedCallContxt, "QMAccountNumber", 0), "ACC-1");
            EXPECT_STREQ(m->GetECC(CTIElem::ExpandedCallContxt, "QMCampaign", 0), "Spring");
        }
    }
    EXPECT_TRUE(r.conn->refused.empty());
}

TEST(RequestBuilder, CallOriginatedMarkIsSentOnce) {
    BuilderRig r;
    CCall call = CustomerCall();
    call.m_nCallOriginated = 1;
    // A call marked as originated makes the frame carry 'D' in CallOriginatedFrom. The request
    // also resets the mark on the passed record, so the next request leaves the field out.
    r.builder->SetCallDataReq(call, 7, 0, "0612345678", "Regular_Callback");
    auto first = r.Last();
    EXPECT_EQ(first->GetUCHAR(CTIElem::CallOriginatedFrom), 'D');
    EXPECT_STREQ(first->GetSTRING(CTIElem::CED), "Regular_Callback");
    EXPECT_EQ(call.m_nCallOriginated, 0);
    r.builder->SetCallDataReq(call, 7, 0, "0612345678", nullptr);
    EXPECT_EQ(r.Last()->Present(CTIElem::CallOriginatedFrom), 0);
}

TEST(RequestBuilder, DigitsAndBuddyCallData) {
    BuilderRig r;
    r.calls->CreateCall(77, "5001", 0);
    CCall call = CustomerCall();
    call.m_nCallType = 34;
    // The two-argument form sends the CED and the call type with no named variables. The invoke id
    // is written to the record filed at 5001, found by device, not to this local copy.
    ASSERT_TRUE(r.builder->SetCallDataReq(call, "Schedule_Callback"));
    auto digits = r.Last();
    EXPECT_STREQ(digits->GetSTRING(CTIElem::CED), "Schedule_Callback");
    EXPECT_EQ(digits->GetUSHORT(CTIElem::CallType), 34);
    EXPECT_EQ(digits->GetUSHORT(CTIElem::NumNamedVariables), 0);
    EXPECT_EQ(r.calls->FindCallByDevice("5001")->m_nInvokeID,
              static_cast<int32_t>(digits->GetUINT(CTIElem::InvokeID)))
        << "the filed record, not the copy, carries the invoke id";

    // The numbers go out as decimal strings, in exactly two named user variables.
    ASSERT_TRUE(r.builder->SetBuddyCallIDDataReq(call, 123456, 6001));
    auto buddy = r.Last();
    EXPECT_EQ(buddy->GetUSHORT(CTIElem::NumNamedVariables), 2);
    EXPECT_STREQ(buddy->GetECC(CTIElem::ExpandedCallContxt, "user.QMCustomerCallID", 0), "123456");
    EXPECT_STREQ(buddy->GetECC(CTIElem::ExpandedCallContxt, "user.QMSkillTargetID", 0), "6001");
}

// Hundreds of requests in flight, answered in another order than they were
// sent, each answer reaching its own request; known calls keep the ids of
// their own earlier requests meanwhile.
TEST(RequestBuilder, ManyRequestsInFlightAreEachAnsweredToTheirOwnPort) {
    BuilderRig r;
    constexpr int kPorts = 300;
    std::vector<uint32_t> invokes;
    for (int port = 0; port < kPorts; ++port) {
        // Each port gets a known call and a ClearConnection request before its agent-state query,
        // so the known calls hold invoke ids of their own that are never answered.
        CCall* known = r.calls->CreateCall(1000 + port, "1000", port);
        ASSERT_TRUE(r.builder->ClearConnection(*known));
        uint32_t invoke = 0;
        ASSERT_TRUE(r.builder->QueryAgentState(int32_t{port}, port, "1000", invoke));
        invokes.push_back(invoke);
    }
    ASSERT_EQ(r.calls->GetCallCount(), 2 * kPorts);
    for (int i = 0; i < kPorts; ++i) {
        const int port = (i * 7) % kPorts;  // 7 and 300 share no factor: each once
        r.Feed(std::move(Answer(37, invokes[port]).S16(CTIElem::AgentState, 3)));
        ASSERT_EQ(r.recorder.records.size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(r.recorder.records.back().m_nPortNumber, port);
    }
    // After all 300 answers the 300 known calls are still filed, though each holds the unanswered
    // invoke id of its ClearConnection.
    EXPECT_EQ(r.calls->GetCallCount(), kPorts) << "the known calls stay";
    r.Feed(std::move(Answer(37, invokes[0]).S16(CTIElem::AgentState, 3)));
    EXPECT_EQ(r.recorder.records.size(), static_cast<size_t>(kPorts))
        << "a second answer finds no request";
}

// The counter comes round to the invoke id of a device query never answered:
// the query is dropped when the id is handed out again, and the live call's
// control failure reaches the call.
TEST(RequestBuilder, WrappedInvokeIdDropsTheUnansweredRequestHoldingIt) {
    BuilderRig r;
    // The query takes invoke 1 and is filed under key 1000000001 on port 3.
    ASSERT_EQ(r.builder->QueryDeviceInfoReq("5001", 3), 1000000001u);  // never answered
    CCall* live = r.calls->CreateCall(77, "1000", 0);
    r.builder->SetInvokeCounter(CCTIRequestBuilder::kMaxInvokeID);
    // The counter wraps to 1, which the stale query still holds. Handing the id out again ends
    // that query, reported as 24 with its port 3, and leaves only the live call.
    ASSERT_TRUE(r.builder->ClearConnection(*live));
    ASSERT_EQ(r.LastInvoke(), 1u);
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{24})) << "the stale query ends";
    EXPECT_EQ(r.recorder.records[0].m_nPortNumber, 3);
    EXPECT_EQ(r.calls->GetCallCount(), 1);

    r.Feed(std::move(Answer(ControlFailureConfMSG::kType, 1)
                         .U(CTIElem::PeripheralErrorCode, 15)));  // the call goes on
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{24, 35}));
    EXPECT_EQ(r.recorder.records[1].m_nCallID, 77);
    EXPECT_EQ(r.recorder.records[1].m_nPortNumber, 0);
}

// A known call may keep the invoke id of a request of its own from before the
// counter came round; an answer with that id belongs to the pending request
// that holds it now.
TEST(RequestBuilder, AnswerMatchingAPendingRequestAndAKnownCallGoesToTheRequest) {
    BuilderRig r;
    CCall* live = r.calls->CreateCall(77, "1000", 0);
    // The live call keeps invoke 1 from this request. After the wrap the device query is given
    // invoke 1 as well, so two records hold that id.
    ASSERT_TRUE(r.builder->ClearConnection(*live));  // invoke 1, never answered
    r.builder->SetInvokeCounter(CCTIRequestBuilder::kMaxInvokeID);
    ASSERT_EQ(r.builder->QueryDeviceInfoReq("5001", 3), 1000000001u);  // invoke 1
    EXPECT_EQ(r.calls->GetCallCount(), 2);
    // The answer goes to the pending query on port 3, which is freed, while call 77 at 1000 stays
    // filed.
    r.Feed(Answer(ControlFailureConfMSG::kType, 1));
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{35}));
    EXPECT_EQ(r.recorder.records[0].m_nPortNumber, 3);
    EXPECT_EQ(r.recorder.records[0].m_nCallID, 1000000001);
    EXPECT_EQ(r.calls->GetCallCount(), 1) << "the known call stays";
    EXPECT_NE(r.calls->FindCallByDevice("1000"), nullptr);
}
