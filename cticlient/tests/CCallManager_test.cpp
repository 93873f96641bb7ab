/*
 * Tests CCallMgrBase by feeding server messages through a Rig and checking the event kinds
 * reported to the recorder and the records the manager files and frees. Covered: gating by dialer
 * state, one begin-call per station, the sweep of stale calls on each begin, refiling on transfer,
 * the mapping of extensions to agents, and peripheral and session loss. Also covered are answers
 * to pending requests, skill-group statistics and the dumps. The last tests run messages on
 * several threads, showing that concurrent begin-calls are taken one at a time and that listeners
 * run after the manager's lock is let go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cticlient/tests/CTIClientTestSupport.h"
#include "testing/TestWait.h"

using namespace ctitest;
using Kinds = std::vector<int32_t>;

namespace {

// The base manager, with dialer ports 1000 (port 0) and 1001 (port 1).
struct CallRig : Rig<CCallMgrBase> {
    // Ports 0 and 1 are devices 1000 and 1001. Begin-call events at any other device are ignored.
    CallRig() {
        ports.ports["1000"] = {0, false};
        ports.ports["1001"] = {1, false};
    }
    // On a port device this files the call and reports kind 23.
    void Begin(uint32_t callId, const char* device) {
        Feed(Event(CallServiceInitiatedEventMSG::kType, callId, device));
    }
};

// The duplicate-station check and the station setter, opened for a test.
struct StationManager : CCallMgrBase {
    using CCallMgrBase::CCallMgrBase;
    using CCallMgrBase::CheckForDups;
    using CCallMgrBase::File;
    using CCallMgrBase::SetFiledStation;
    using CCallMgrBase::TakeOut;
};

// The bare event the connection makes itself when the active side is lost.
class OwnSessionClosed final : public BaseMSG {
public:
    // Handed straight to the connection's listener. The recorder reports type 100 after the
    // session's calls and requests have ended.
    OwnSessionClosed() : BaseMSG(2) { SetMessageType(100); }
};

}  // namespace

TEST(CallManager, CallEventsBeforeActivationAreIgnoredButHeartbeatsAnswered) {
    CallRig r;
    // In dialer state 3 call events are dropped, while heartbeat confirmations are still reported
    // with their invoke id.
    r.state.state = 3;
    r.Begin(77, "1000");
    r.Feed(Event(CallDeliveredEventMSG::kType, 77, "1000").S16(CTIElem::LocalConnectionState, 2));
    r.Feed(ServerMessage(HeartbeatConfMSG::kType).U(CTIElem::InvokeID, 41));
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{6}));
    EXPECT_EQ(r.recorder.records[0].m_nInvokeID, 41);
    EXPECT_EQ(r.calls->GetCallCount(), 0);

    // Without a dispatcher nothing but the always-handled types goes through.
    r.calls->SetDialerStateSource(nullptr);
    r.Begin(77, "1000");
    EXPECT_EQ(r.calls->GetCallCount(), 0);
}

TEST(CallManager, ACallIsFollowedFromBeginToEndInOrder) {
    CallRig r;
    r.Begin(77, "1000");
    r.Feed(Event(CallDeliveredEventMSG::kType, 77, "1000").S16(CTIElem::LocalConnectionState, 2));
    r.Feed(
        Event(CallEstablishedEventMSG::kType, 77, "1000").Str(CTIElem::AnsweringDeviceID, "5001"));
    r.Feed(Event(CallHeldEventMSG::kType, 77, "1000"));
    r.Feed(Event(CallClearedEventMSG::kType, 77, "1000"));
    EXPECT_EQ(r.calls->GetCallCount(), 1) << "a cleared call stays until it ends";
    r.Feed(Event(EndCallEventMSG::kType, 77, "1000"));
    // The kinds follow the events in order: 23 begin, 9 delivered, 10 established, 11 held, 13
    // cleared, 24 end.
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23, 9, 10, 11, 13, 24}));
    const CCall& begun = r.recorder.records[0];
    EXPECT_EQ(begun.m_nCallID, 77);
    EXPECT_EQ(begun.m_nPortNumber, 0);
    EXPECT_EQ(begun.m_nPeripheralID, kPeripheral);
    EXPECT_STREQ(begun.m_szStationDeviceID, "1000");
    EXPECT_STREQ(r.recorder.records[2].m_szExtension, "5001");
    EXPECT_EQ(r.calls->GetCallCount(), 0);
}

TEST(CallManager, BeginCallOnlyForPortsAndOncePerStation) {
    CallRig r;
    r.Begin(70, "9999");  // not a dialer port
    r.Begin(71, "1000");
    // The second begin at station 1000 reports nothing and files no second record.
    r.Begin(72, "1000");  // the station's record has seen its begin-call
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23}));
    EXPECT_EQ(r.calls->GetCallCount(), 1);
}

// Of several calls at one station the check asks the one with the lowest id
// (a transferred one lets a new call through), also after stations change.
TEST(CallManager, DuplicateCheckAsksTheStationsFirstCall) {
    // The check answers false the first time for a station's lowest-id call, marks it, and answers
    // true after that. For a transferred call it stays false.
    Rig<StationManager> r;
    StationManager& m = *r.calls;
    CCall* transferred = m.CreateCall(500, "x", 0);
    transferred->m_bTransferred = true;
    m.SetFiledStation(*transferred, "1000");
    EXPECT_FALSE(m.CheckForDups("1000", CallEvent::kBeginCall));
    EXPECT_FALSE(m.CheckForDups("1000", CallEvent::kBeginCall));

    CCall* first = m.CreateCall(400, "x", 1);
    m.SetFiledStation(*first, "1000");
    EXPECT_FALSE(m.CheckForDups("1000", CallEvent::kBeginCall));  // marks call 400
    EXPECT_TRUE(m.CheckForDups("1000", CallEvent::kBeginCall));

    // The mark stays with call 400 when it moves, so station 1001 answers true at once.
    m.SetFiledStation(*first, "1001");
    EXPECT_FALSE(m.CheckForDups("1000", CallEvent::kBeginCall)) << "only 500 is left there";
    EXPECT_TRUE(m.CheckForDups("1001", CallEvent::kBeginCall));

    // A call taken out and filed again under another id is found there.
    std::unique_ptr<CCall> out = m.TakeOut(first);
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(m.CheckForDups("1001", CallEvent::kBeginCall));
    out->m_nCallID = 600;
    // Call 601 gets a higher id and no filed station, so it is the one the empty-station check
    // finds, first unmarked, then marked.
    m.CreateCall(601, "x", 2);  // filed later with a higher id, no station
    m.File(std::move(out));
    EXPECT_TRUE(m.CheckForDups("1001", CallEvent::kBeginCall));
    EXPECT_FALSE(m.CheckForDups("", CallEvent::kBeginCall)) << "call 601 has no station";
    EXPECT_TRUE(m.CheckForDups("", CallEvent::kBeginCall));
}

TEST(CallManager, DeliveredInAnotherStateIsIgnoredAndAnAgentLegIsFound) {
    CallRig r;
    r.Begin(77, "1000");
    // Delivered with connection state 3 reports nothing: no 9 follows the 23.
    r.Feed(Event(CallDeliveredEventMSG::kType, 77, "1000").S16(CTIElem::LocalConnectionState, 3));
    r.Feed(
        Event(CallEstablishedEventMSG::kType, 77, "1000").Str(CTIElem::AnsweringDeviceID, "5001"));
    // A second call ringing at the agent's extension is the agent's leg.
    r.Feed(Event(CallDeliveredEventMSG::kType, 88, "x")
               .S16(CTIElem::LocalConnectionState, 2)
               .Str(CTIElem::CalledDeviceID, "5001"));
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{23, 10, 9}));
    EXPECT_TRUE(r.recorder.records[2].m_bAgentLeg);
}

TEST(CallManager, StaleCallsAreDroppedOnePerBeginCall) {
    CallRig r;
    int64_t now = 1000000;
    // The clock is injected, so ages are set by moving now. The three records created next are 61
    // seconds old by the first begin, past the limit of 60.
    r.calls->SetClock([&] { return now; });
    r.calls->SetStuckCallTime(60);
    for (uint32_t id : {1u, 2u, 3u}) r.calls->CreateCall(static_cast<int32_t>(id), "agent", 4);
    now += 61;
    for (int i = 0; i < 3; ++i) r.ports.ports["20" + std::to_string(i)] = {10 + i, false};
    r.Begin(100, "200");
    // Each begin ends at most one stale call, reported as 24 before its own 23, the lowest id
    // first: call 1 here and call 3 on the third begin.
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{24, 23}));
    EXPECT_EQ(r.recorder.records[0].m_nCallID, 1);
    r.Begin(101, "201");
    r.Begin(102, "202");
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{24, 23, 24, 23, 24, 23}));
    EXPECT_EQ(r.recorder.records[4].m_nCallID, 3);
    EXPECT_EQ(r.calls->GetCallCount(), 3) << "only the three new calls are left";

    // None stale: nothing ends; once the new calls pass the age, the oldest does.
    r.ports.ports["203"] = {13, false};
    r.ports.ports["204"] = {14, false};
    r.Begin(103, "203");
    EXPECT_EQ(r.recorder.Kinds().size(), 7u);
    now += 61;
    // By now calls 100 to 103 are all past the age. This begin ends only call 100, so the kinds
    // grow by two, to nine.
    r.Begin(104, "204");
    ASSERT_EQ(r.recorder.Kinds().size(), 9u);
    EXPECT_EQ(r.recorder.records[7].m_nEventType, 24);
    EXPECT_EQ(r.recorder.records[7].m_nCallID, 100);
}

TEST(CallManager, FailedCallBusyStaysOtherCausesEndIt) {
    CallRig r;
    r.Begin(77, "1000");
    // Cause 3 is reported as 16 with a failure text and leaves the call filed. Cause 28 reports 16
    // and then ends the call with 24.
    r.Feed(Event(CallFailedEventMSG::kType, 77, "1000").S16(CTIElem::EventCause, 3));
    EXPECT_EQ(r.calls->GetCallCount(), 1);
    EXPECT_EQ(r.recorder.records.back().m_nEventCause, 3);
    EXPECT_STRNE(r.recorder.records.back().m_szFailureCause, "");
    r.Feed(Event(CallFailedEventMSG::kType, 77, "1000").S16(CTIElem::EventCause, 28));
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23, 16, 16, 24}));
    EXPECT_EQ(r.calls->GetCallCount(), 0);
}

TEST(CallManager, TransferRefilesUnderTheSecondaryIdOnce) {
    CallRig r;
    r.Begin(77, "1000");
    auto transfer = [&](uint32_t primary, uint32_t secondary) {
        r.Feed(ServerMessage(CallTransferredEventMSG::kType)
                   .U(CTIElem::PrimaryCallID, primary)
                   .U(CTIElem::SecondaryCallID, secondary)
                   .Str(CTIElem::TransferredDeviceID, "5001")
                   .S16(CTIElem::LocalConnectionState, 3));
    };
    transfer(77, 78);
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{23, 18}));
    EXPECT_STREQ(r.recorder.records[1].m_szDevice, "5001");
    EXPECT_EQ(r.recorder.records[1].m_nSecondaryCallID, 78);
    // Call 77 is marked as transferred, so a later transfer from 78 reports nothing.
    transfer(78, 79);  // already transferred: ignored
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23, 18}));
    r.Feed(Event(CallHeldEventMSG::kType, 78, "5001"));
    EXPECT_EQ(r.recorder.Kinds().back(), 11) << "the call is found under its new id";

    // With no secondary call the transfer ends the call.
    r.Begin(90, "1001");
    // A secondary id of all ones ends call 90. The transferred call, now filed as 78, is the one
    // record left.
    transfer(90, 0xFFFFFFFF);
    EXPECT_EQ(r.recorder.Kinds().back(), 24);
    EXPECT_EQ(r.calls->GetCallCount(), 1);
}

TEST(CallManager, AgentStatesReportOrMapTheExtension) {
    CallRig r;
    auto agentState = [&](uint16_t state) {
        r.Feed(ServerMessage(AgentStateEventMSG::kType)
                   .U(CTIElem::PeripheralID, kPeripheral)
                   .S16(CTIElem::AgentState, state)
                   .Str(CTIElem::AgentInstrument, "5001")
                   .Str(CTIElem::AgentID, "agent7"));
    };
    // State 3 is reported as kind 30 with the state in m_nCallType; state 8 only maps extension
    // 5001 to agent7.
    agentState(3);  // available: reported
    agentState(8);  // reserved: only mapped
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{30}));
    EXPECT_EQ(r.recorder.records[0].m_nCallType, 3);
    EXPECT_STREQ(r.recorder.records[0].m_szAgentID, "agent7");
    r.Begin(77, "1000");
    r.Feed(
        Event(CallEstablishedEventMSG::kType, 77, "1000").Str(CTIElem::AnsweringDeviceID, "5001"));
    EXPECT_STREQ(r.recorder.records.back().m_szAgentID, "agent7");
    agentState(1);  // logout: the mapping goes
    r.Feed(
        Event(CallEstablishedEventMSG::kType, 77, "1000").Str(CTIElem::AnsweringDeviceID, "5001"));
    EXPECT_STREQ(r.recorder.records.back().m_szAgentID, "");
}

// A reservation's agent-state answer names the agent at an extension: the
// call answered there carries the agent, until the agent logs out.
TEST(CallManager, AnAgentRecordedAtAnExtensionIsTheAgentOfCallsAnsweredThere) {
    // RecordAgentExtension ignores an empty agent or an empty extension, and a later agent at the
    // same extension replaces the earlier one. An agent-state 1 event for that extension removes
    // the entry.
    CallRig r;
    auto established = [&](const char* at) {
        r.Feed(
            Event(CallEstablishedEventMSG::kType, 77, "1000").Str(CTIElem::AnsweringDeviceID, at));
        return std::string(r.recorder.records.back().m_szAgentID);
    };
    r.calls->RecordAgentExtension("5001", "agent7");
    r.calls->RecordAgentExtension("5002", "");  // no agent named: nothing noted
    r.calls->RecordAgentExtension("", "agent9");
    r.Begin(77, "1000");
    EXPECT_EQ(established("5001"), "agent7");
    EXPECT_EQ(established("5002"), "");
    r.calls->RecordAgentExtension("5001", "agent8");  // the extension's latest agent
    EXPECT_EQ(established("5001"), "agent8");
    r.Feed(ServerMessage(AgentStateEventMSG::kType)
               .U(CTIElem::PeripheralID, kPeripheral)
               .S16(CTIElem::AgentState, 1)
               .Str(CTIElem::AgentInstrument, "5001")
               .Str(CTIElem::AgentID, "agent8"));
    EXPECT_EQ(established("5001"), "");
}

TEST(CallManager, PeripheralOfflineEndsCallsOnlyForOurPeripheral) {
    CallRig r;
    r.Begin(77, "1000");
    auto system = [&](uint32_t peripheral, uint32_t id) {
        r.Feed(ServerMessage(SystemEventMSG::kType)
                   .U(CTIElem::SystemEventID, id)
                   .U(CTIElem::SystemEventArg1, peripheral));
    };
    // A system event for another peripheral is ignored. For ours, id 3 reports 99, and id 4 ends
    // the call (24) and then reports 31.
    system(kPeripheral + 1, 4);
    EXPECT_EQ(r.calls->GetCallCount(), 1);
    system(kPeripheral, 3);
    system(kPeripheral, 4);
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23, 99, 24, 31}));
    EXPECT_EQ(r.calls->GetCallCount(), 0);
}

TEST(CallManager, AnotherClientsSessionCloseKeepsOurCalls) {
    CallRig r;
    r.Begin(77, "1000");
    // A session close from another client ID and signature leaves our calls and reports nothing.
    r.Feed(ServerMessage(ClientSessionClosedEventMSG::kType)
               .U(CTIElem::PeripheralID, kPeripheral)
               .Str(CTIElem::ClientID, "other desktop")
               .Str(CTIElem::ClientSignature, "sig"));
    EXPECT_EQ(r.calls->GetCallCount(), 1);
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23}));

    // Our own session lost: every call and pending request ends.
    uint32_t invoke = 0;
    r.builder->QueryAgentState("agent7", 1, "1001", invoke);
    OwnSessionClosed own;
    r.conn->listener->OnMessage(own);
    // Both the call and the pending query end (24 each) before the 100.
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23, 24, 24, 100}));
    EXPECT_EQ(r.calls->GetCallCount(), 0);

    r.Begin(78, "1000");
    // ForceSessionClosed ends call 78 the same way, 24 then 100.
    r.calls->ForceSessionClosed();
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23, 24, 24, 100, 23, 24, 100}));
}

TEST(CallManager, ServerCallIdsNeverMeetPendingKeys) {
    CallRig r;
    uint32_t invoke = 0;
    // Invoke 1 is filed under 2000001 until its answer comes.
    r.builder->QueryAgentState(int32_t{17}, 1, "1001", invoke);
    ASSERT_EQ(invoke, 1u);
    // A server call with the same number as the pending key is filed and ended apart from the
    // pending request. The later answer still finds its request and fills in the state and the
    // agent number.
    r.Begin(2000001, "1000");
    r.Feed(Event(EndCallEventMSG::kType, 2000001, "1000"));
    EXPECT_EQ(r.calls->GetCallCount(), 1) << "the pending request survives the call's end";
    r.Feed(ServerMessage(QueryAgentStateConfMSG::kType)
               .U(CTIElem::InvokeID, invoke)
               .S16(CTIElem::AgentState, 3)
               .Str(CTIElem::AgentInstrument, "1001")
               .I(CTIElem::PYXAgentID, 17));
    ASSERT_EQ(r.recorder.Kinds(), (Kinds{23, 24, 37}));
    EXPECT_EQ(r.recorder.records[2].m_nAgentState, 3);
    EXPECT_EQ(r.recorder.records[2].m_nAgentSkillTargetID, 17);
    EXPECT_EQ(r.calls->GetCallCount(), 0);
}

TEST(CallManager, AnswersToRequestsFireAndFreeTheirRecords) {
    CallRig r;
    struct Case {
        const char* name;
        ServerMessage answer;
        Kinds kinds;
        int left;
    };
    uint32_t invoke = 0;
    // Files a fresh SetDeviceAttributes request, so each case answers its own invoke id and
    // expects the record freed (left 0).
    auto pending = [&] {
        r.builder->SetDeviceAttributes("1000", 0, 12, 7, invoke);
        return invoke;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"failure", ServerMessage(FailureConfMSG::kType).U(CTIElem::Status, 6), {1, 24}, 0});
    cases.push_back({"control failure",
                     ServerMessage(ControlFailureConfMSG::kType).U(CTIElem::PeripheralErrorCode, 1),
                     {35, 24},
                     0});
    // With peripheral error 15 the control failure is reported alone, without the 24 that error 1
    // adds.
    cases.push_back(
        {"control failure, error 15",
         ServerMessage(ControlFailureConfMSG::kType).U(CTIElem::PeripheralErrorCode, 15),
         {35},
         0});
    cases.push_back(
        {"device attributes", ServerMessage(SetDeviceAttributesConfMSG::kType), {142}, 0});
    cases.push_back({"agent state set", ServerMessage(SetAgentStateConfMSG::kType), {}, 0});
    cases.push_back({"snapshot call",
                     ServerMessage(SnapshotCallConfMSG::kType).S16(CTIElem::CallType, 7),
                     {83},
                     0});
    cases.push_back({"snapshot device",
                     ServerMessage(SnapshotDeviceConfMSG::kType)
                         .S16(CTIElem::NumCalls, 1)
                         .U(CTIElem::CallConnectionCallID, 4242),
                     {85},
                     0});
    for (Case& c : cases) {
        r.recorder.records.clear();
        c.answer.U(CTIElem::InvokeID, pending());
        r.Feed(std::move(c.answer));
        EXPECT_EQ(r.recorder.Kinds(), c.kinds) << c.name;
        EXPECT_EQ(r.calls->GetCallCount(), c.left) << c.name;
    }
    // The snapshot-device report carries the call id taken from CallConnectionCallID.
    EXPECT_EQ(r.recorder.records.back().m_nCallID, 4242);
    // An answer nobody waits for changes nothing.
    r.recorder.records.clear();
    r.Feed(ServerMessage(FailureConfMSG::kType).U(CTIElem::InvokeID, 999));
    EXPECT_TRUE(r.recorder.records.empty());
}

TEST(CallManager, SkillGroupStatisticsLeaveUnknownCountsOut) {
    CallRig r;
    auto stats = [&](uint32_t unknownOthers, uint32_t callsQ, uint32_t routerQ) {
        ServerMessage m(QuerySkillGroupStatisticsConfMSG::kType);
        m.U(CTIElem::SkillGroupID, 12)
            .U(CTIElem::CallsQNow, callsQ)
            .U(CTIElem::RouterCallsQNow, routerQ);
        for (uint32_t id :
             {CTIElem::AgentsTalkingReservation, CTIElem::AgentsTalkingPreview,
              CTIElem::AgentsTalkingAutoOut, CTIElem::AgentsHold, CTIElem::AgentsReserved,
              CTIElem::AgentsBusyOther, CTIElem::AgentsWorkReady, CTIElem::AgentsWorkNotReady,
              CTIElem::AgentsTalkingOther, CTIElem::AgentsTalkingOut})
            m.U(id, unknownOthers);
        m.U(CTIElem::AgentsTalkingIn, 3);
        r.Feed(std::move(m));
        return r.recorder.records.back();
    };
    // All ones means unknown: busy counts only the 3 agents talking in, and calls in queue is 0.
    CCall c = stats(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_EQ(c.m_nEventType, 115);
    EXPECT_EQ(c.m_nSkillGroupID, 12);
    EXPECT_EQ(c.m_nAgentsBusy, 3) << "unknown counts add nothing";
    EXPECT_EQ(c.m_nCallsInQueue, 0u);
    // Ten counts of 2 plus 3 make 23 busy. Of CallsQNow and RouterCallsQNow the larger is reported
    // in both cases, 9 and then 4.
    c = stats(2, 4, 9);
    EXPECT_EQ(c.m_nAgentsBusy, 23);
    EXPECT_EQ(c.m_nCallsInQueue, 9u);
    c = stats(2, 4, 1);
    EXPECT_EQ(c.m_nCallsInQueue, 4u);
}

TEST(CallManager, DumpsStopAtTheCallersRoom) {
    CallRig r;
    for (int i = 0; i < 5; ++i) r.calls->CreateCall(100 + i, "5001", i);
    std::vector<std::string> lines;
    // With room for 3 lines only 3 of the five records are dumped, starting at call 100.
    r.calls->DumpCalls(lines, 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "CCall Connection Call Id 100, Device ID 5001, State UNKNOWN, CustomerCall No, "
              "Transferred No \n");
    std::string one;
    // Of the five records at 5001 this dumps call 104 alone, in the longer form with the router
    // call key.
    r.calls->DumpCallsForDevice("5001", one);
    EXPECT_EQ(one,
              "CCall Connection Call Id 104, Device ID 5001, State UNKNOWN, CustomerCall No, "
              "Transferred No, RouterCallKeyDay -1, RouterCallKey -1\n");
    std::string none = "kept";
    // With no record at the device the string is left as it was.
    r.calls->DumpCallsForDevice("nobody", none);
    EXPECT_EQ(none, "kept");
}

TEST(CallManager, BeginCallsFromBothSidesAtOnceAreTakenOneAfterTheOther) {
    CallRig r;
    auto a = Event(CallServiceInitiatedEventMSG::kType, 77, "1000").Decoded();
    auto b = Event(CallServiceInitiatedEventMSG::kType, 77, "1000").Decoded();
    // The same begin-call arrives on two threads at once; it is reported once and files one
    // record.
    std::thread ta([&] { r.conn->listener->OnMessage(*a); });
    std::thread tb([&] { r.conn->listener->OnMessage(*b); });
    ta.join();
    tb.join();
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23}));
    EXPECT_EQ(r.calls->GetCallCount(), 1);
}

// The listeners of a message's events run once the lock is let go: a
// request made meanwhile on another thread (the dispatch thread's, say) does
// not wait for them. Here the listener waits for such a request; under the
// lock the two would wait for each other until the bound.
TEST(CallManager, ListenersRunWithoutTheManagersLock) {
    struct AsksMeanwhile : CEventListener {
        CCallMgrBase* calls = nullptr;
        int answered = 0;
        std::vector<int32_t> kinds;
        std::vector<std::thread> others;  // joined once the message is through
        bool OnEvent(void* data) override {
            kinds.push_back(static_cast<CCall*>(data)->m_nEventType);
            auto done = std::make_shared<std::atomic<bool>>(false);
            // The thread asks the manager for its count, which takes the manager's lock. If the
            // listener ran under that lock, the wait below would time out and answered would stay
            // short of 2.
            others.emplace_back([this, done] {
                calls->GetCallCount();
                *done = true;
            });
            answered += pyx::test::WaitUntil([&] { return done->load(); }) ? 1 : 0;
            return true;
        }
    } listener;
    CallRig r;
    listener.calls = r.calls.get();
    r.calls->Listeners().AddListener(&listener);
    r.Begin(77, "1000");
    r.Feed(Event(CallDeliveredEventMSG::kType, 77, "1000").S16(CTIElem::LocalConnectionState, 2));
    // The helper threads are joined only after the messages have been handled, since the listener
    // cannot join them while it runs.
    for (std::thread& t : listener.others) t.join();
    EXPECT_EQ(listener.answered, 2);
    EXPECT_EQ(listener.kinds, (Kinds{23, 9}));
    EXPECT_EQ(r.recorder.Kinds(), (Kinds{23, 9}));
    r.calls->Listeners().RemoveListener(&listener);
}

TEST(CallManager, MaintenanceMessagesGoToTheConnectionWhateverTheState) {
    CallRig r;
    // With dialer state 0, the three maintenance messages still reach the connection, in the order
    // they were fed.
    r.state.state = 0;
    r.Feed(ServerMessage(ActiveMaintenanceReqMSG::kType).U(CTIElem::InvokeID, 3));
    r.Feed(ServerMessage(StandbyActiveEventMSG::kType));
    r.Feed(ServerMessage(ActiveMaintenanceEventMSG::kType).B(CTIElem::MaintenanceModeStatus, 0));
    EXPECT_EQ(r.conn->maintenance, (std::vector<uint32_t>{278, 277, 280}));
}
