// The call manager and request builder on the real connection, against the
// CTI server simulator over loopback: requests reach the active side, the
// server's answers and call events come back through the receive threads.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "cticlient/tests/CTIClientTestSupport.h"
#include "testing/TestWait.h"
#include "testing/peers/CtiServerSim.h"

using namespace ctitest;
using pyx::test::WaitUntil;
using Kinds = std::vector<int32_t>;

namespace {

// Records arrive on the receive threads.
class LockedRecorder : public CEventListener {
public:
    // Called on a receive thread with the manager's record. The record is copied whole under the
    // lock, which memcpy allows because the record type is trivially copyable.
    bool OnEvent(void* data) override {
        std::lock_guard<std::mutex> g(lock);
        CCall copy;
        std::memcpy(static_cast<void*>(&copy), data, sizeof copy);
        records.push_back(copy);
        return true;
    }
    // Heartbeat answers are recorded as kind 6 in these tests, so passing 6 leaves only the call
    // events.
    Kinds KindsExcept(int32_t skipped) {
        std::lock_guard<std::mutex> g(lock);
        Kinds k;
        for (const CCall& c : records)
            if (c.m_nEventType != skipped) k.push_back(c.m_nEventType);
        return k;
    }
    // Matches on both kind and invoke id, so a wait can target one particular answer.
    bool Has(int32_t kind, int32_t invoke) {
        std::lock_guard<std::mutex> g(lock);
        for (const CCall& c : records)
            if (c.m_nEventType == kind && c.m_nInvokeID == invoke) return true;
        return false;
    }
    std::mutex lock;
    std::vector<CCall> records;
};

class ClientAgainstSim : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.Start(error)) << error;
        CTIProxyCfg cfg;
        // Both sides are on loopback, each at its own simulator port.
        cfg.hostA = cfg.hostB = "127.0.0.1";
        cfg.portA = sim.Port(0);
        cfg.portB = sim.Port(1);
        // A 50 ms reconnect interval keeps the reopening of a dropped side quick within the waits.
        cfg.reconnectIntervalMs = 50;
        // The proxy is a process-wide instance, which tests later reach through CCTIProxy::Get.
        CCTIProxy* proxy = CCTIProxy::Instance(kPeripheral, cfg);
        ports.ports["1000"] = {0, false};
        // The manager owns the connection onto the proxy. The state source and the recorder are
        // attached before Start.
        calls = std::make_unique<CCallMgrIP>(
            &ports, std::make_unique<CCTIProxyConnection>(proxy, kPeripheral));
        calls->SetDialerStateSource(&state);
        calls->Listeners().AddListener(&recorder);
        calls->Start();
        // The builder sends through the manager's own connection.
        builder = std::make_unique<CCTIRequestBuilder>(calls.get(), &calls->Connection());
        // Tests start only once both sessions are open.
        ASSERT_TRUE(WaitUntil([&] {
            return proxy->IsSideConnected(0) && proxy->IsSideConnected(1);
        })) << "both sides open their session";
    }
    void TearDown() override {
        // The builder refers to the manager and its connection, so it is released first.
        builder.reset();
        calls.reset();  // closes the sessions and releases the connection
        sim.Stop();
    }
    // Reports whether the simulator side got any frame of that type.
    bool Received(int side, uint32_t type) {
        for (uint32_t t : sim.ReceivedTypes(side))
            if (t == type) return true;
        return false;
    }

    CtiServerSim sim;
    FakePorts ports;
    FakeState state;
    LockedRecorder recorder;
    std::unique_ptr<CCallMgrIP> calls;
    std::unique_ptr<CCTIRequestBuilder> builder;
};

}  // namespace

TEST_F(ClientAgainstSim, RequestsReachTheActiveSideAndAnswersFindThem) {
    uint32_t invoke = 0;
    ASSERT_TRUE(builder->QueryAgentState("agent7", 0, "1000", invoke));
    // The request goes to side 0, the active side.
    ASSERT_TRUE(WaitUntil([&] { return Received(0, QueryAgentStateReqMSG::kType); }));
    EXPECT_FALSE(Received(1, QueryAgentStateReqMSG::kType)) << "the standby side gets no requests";
    // The answer echoes the invoke id, and the wait looks for kind 37 with that id. No call record
    // is left afterwards.
    ASSERT_TRUE(sim.SendRaw(0, ServerMessage(QueryAgentStateConfMSG::kType)
                                   .U(CTIElem::InvokeID, invoke)
                                   .S16(CTIElem::AgentState, 3)
                                   .Frame()));
    ASSERT_TRUE(WaitUntil([&] { return recorder.Has(37, static_cast<int32_t>(invoke)); }));
    EXPECT_EQ(calls->GetCallCount(), 0);

    // A heartbeat to the standby side is answered there and reported.
    uint32_t hb = 0;
    // Side 1 is named directly, and its answer comes back as kind 6 with the heartbeat's invoke
    // id.
    ASSERT_TRUE(builder->SendHeartbeat(hb, 1));
    EXPECT_TRUE(WaitUntil([&] { return recorder.Has(6, static_cast<int32_t>(hb)); }));
    EXPECT_EQ(sim.HeartbeatCount(1), 1);
    EXPECT_EQ(sim.HeartbeatCount(0), 0);
}

TEST_F(ClientAgainstSim, CallEventsOverTheWireAndTheLossOfTheActiveSide) {
    // Three events for call 77, sent on the active side, report 23, 9 and 10 in order.
    for (auto frame : {Event(CallServiceInitiatedEventMSG::kType, 77, "1000").Frame(),
                       Event(CallDeliveredEventMSG::kType, 77, "1000")
                           .S16(CTIElem::LocalConnectionState, 2)
                           .Frame(),
                       Event(CallEstablishedEventMSG::kType, 77, "1000")
                           .Str(CTIElem::AnsweringDeviceID, "5001")
                           .Frame()})
        ASSERT_TRUE(sim.SendRaw(0, frame));
    ASSERT_TRUE(WaitUntil([&] { return recorder.KindsExcept(6).size() == 3; }));
    EXPECT_EQ(recorder.KindsExcept(6), (Kinds{23, 9, 10}));

    // Another client's session closing keeps the call.
    ASSERT_TRUE(sim.SendRaw(0, ServerMessage(ClientSessionClosedEventMSG::kType)
                                   .U(CTIElem::PeripheralID, kPeripheral)
                                   .Str(CTIElem::ClientID, "desktop")
                                   .Frame()));
    // Frames on one side are handled in order, so once this heartbeat answer is in, the
    // session-closed frame has been handled too.
    ASSERT_TRUE(sim.SendRaw(0, CtiServerSim::HeartbeatConfFrame(999)));
    ASSERT_TRUE(WaitUntil([&] { return recorder.Has(6, 999); })) << "frames before it are handled";
    EXPECT_EQ(recorder.KindsExcept(6), (Kinds{23, 9, 10}));
    EXPECT_EQ(calls->GetCallCount(), 1);

    // The lost active side ends it.
    sim.DropConnection(0);
    // Losing the active side ends the open call with kind 24, then reports kind 100, and leaves no
    // record.
    ASSERT_TRUE(WaitUntil([&] { return recorder.KindsExcept(6).size() == 5; }));
    EXPECT_EQ(recorder.KindsExcept(6), (Kinds{23, 9, 10, 24, 100}));
    EXPECT_EQ(calls->GetCallCount(), 0);
}

// Frames that arrive together in one segment, and one cut in two, are each
// read whole and in order.
TEST_F(ClientAgainstSim, FramesArrivingTogetherOrCutInTwoAreEachHandled) {
    // Two events and a heartbeat answer are joined into one buffer and sent in a single write.
    std::vector<uint8_t> together;
    for (const auto& frame : {Event(CallServiceInitiatedEventMSG::kType, 78, "1000").Frame(),
                              Event(CallDeliveredEventMSG::kType, 78, "1000")
                                  .S16(CTIElem::LocalConnectionState, 2)
                                  .Frame(),
                              CtiServerSim::HeartbeatConfFrame(993)})
        together.insert(together.end(), frame.begin(), frame.end());
    ASSERT_TRUE(sim.SendRaw(0, together));
    // The heartbeat comes last, so its arrival means both events before it were read.
    ASSERT_TRUE(WaitUntil([&] { return recorder.Has(6, 993); }));
    EXPECT_EQ(recorder.KindsExcept(6), (Kinds{23, 9}));

    const std::vector<uint8_t> cut = Event(CallEstablishedEventMSG::kType, 78, "1000")
                                         .Str(CTIElem::AnsweringDeviceID, "5001")
                                         .Frame();
    // The split point is half the frame size, rounded down.
    const auto half = cut.begin() + static_cast<std::ptrdiff_t>(cut.size() / 2);
    ASSERT_TRUE(sim.SendRaw(0, std::vector<uint8_t>(cut.begin(), half)));
    // The pause lets the first half arrive on its own before the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(sim.SendRaw(0, std::vector<uint8_t>(half, cut.end())));
    // The heartbeat after the rejoined frame marks that the frame was read.
    ASSERT_TRUE(sim.SendRaw(0, CtiServerSim::HeartbeatConfFrame(994)));
    ASSERT_TRUE(WaitUntil([&] { return recorder.Has(6, 994); }));
    EXPECT_EQ(recorder.KindsExcept(6), (Kinds{23, 9, 10}));
    // The single call 78 stays filed.
    EXPECT_EQ(calls->GetCallCount(), 1);
}

TEST_F(ClientAgainstSim, LosingTheStandbySideKeepsTheSessionAndItsCalls) {
    // Call 77 is filed before side B goes down.
    ASSERT_TRUE(sim.SendRaw(0, Event(CallServiceInitiatedEventMSG::kType, 77, "1000").Frame()));
    ASSERT_TRUE(WaitUntil([&] { return calls->GetCallCount() == 1; }));
    CCTIProxy* proxy = CCTIProxy::Get();
    // Counting B's opens before the drop tells a reopen apart from the first open.
    const int opensB = sim.OpenCount(1);
    sim.DropConnection(1);
    ASSERT_TRUE(WaitUntil([&] { return sim.OpenCount(1) > opensB && proxy->IsSideConnected(1); }))
        << "B opened again";
    // A heartbeat answer on A marks that any frames sent since the drop have been handled.
    ASSERT_TRUE(sim.SendRaw(0, CtiServerSim::HeartbeatConfFrame(991)));
    ASSERT_TRUE(WaitUntil([&] { return recorder.Has(6, 991); }));
    EXPECT_EQ(recorder.KindsExcept(6), (Kinds{23})) << "no session-closed, no end of call";
    EXPECT_EQ(calls->GetCallCount(), 1);
    // Side A stays active throughout.
    EXPECT_EQ(proxy->GetActiveSide(), 0);
}

// Headers whose body length is 0 or below are frames without a body: taken
// or dropped by the decoder, never the loss of the side.
TEST_F(ClientAgainstSim, FramesWithoutABodyKeepTheSession) {
    ASSERT_TRUE(sim.SendRaw(0, Event(CallServiceInitiatedEventMSG::kType, 77, "1000").Frame()));
    ASSERT_TRUE(WaitUntil([&] { return calls->GetCallCount() == 1; }));
    const int opensA = sim.OpenCount(0);
    const std::vector<uint8_t> headers[] = {
        {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 6},  // length -1, HEARTBEAT_CONF
        {0x80, 0, 0, 0, 0, 0, 0, 6},           // the most negative length
        {0, 0, 0, 0, 0, 0, 0x01, 0x15},        // length 0, STANDBY_ACTIVE_EVENT
    };
    // Each header goes out in its own write.
    for (const auto& h : headers) ASSERT_TRUE(sim.SendRaw(0, h));
    ASSERT_TRUE(sim.SendRaw(0, CtiServerSim::HeartbeatConfFrame(992)));
    ASSERT_TRUE(WaitUntil([&] { return recorder.Has(6, 992); })) << "the session goes on";
    EXPECT_EQ(recorder.KindsExcept(6), (Kinds{23}));
    EXPECT_EQ(calls->GetCallCount(), 1);
    // An unchanged open count shows that A was never reopened.
    EXPECT_EQ(sim.OpenCount(0), opensA);
    EXPECT_EQ(CCTIProxy::Get()->GetActiveSide(), 0);
}

// Asked for maintenance while B is down: declined, but the mode is on, so
// the server's later word that B is active moves the dialer there.
TEST_F(ClientAgainstSim, MaintenanceDeclinedWhileTheOtherSideIsDownStillSwitchesLater) {
    CCTIProxy* proxy = CCTIProxy::Get();
    // B goes down first, and the wait makes sure the client has seen it.
    sim.TakeSideDown(1);
    ASSERT_TRUE(WaitUntil([&] { return !proxy->IsSideConnected(1); }));
    // The simulator plays the server and asks the client for maintenance, with invoke id 4711.
    ActiveMaintenanceReqMSG request;
    request.SetUINT(CTIElem::InvokeID, 4711);
    ASSERT_TRUE(sim.Send(0, request));
    ASSERT_TRUE(WaitUntil([&] { return sim.LastMaintenanceAccepted() == 0; })) << "not accepted";
    // The last response frame the simulator got on side 0 is compared byte for byte.
    std::vector<uint8_t> answer;
    for (const auto& r : sim.Messages(0))
        if (r.type == ActiveMaintenanceRespMSG::kType) answer = r.frame;
    EXPECT_EQ(answer,
              (std::vector<uint8_t>{0, 0, 0, 6, 0, 0, 0x01, 0x17, 0, 0, 0x12, 0x67, 0, 0}));
    // The mode is on even though the request was declined.
    EXPECT_TRUE(proxy->IsMaintenanceMode());

    ASSERT_TRUE(sim.BringSideUp(1));
    ASSERT_TRUE(WaitUntil([&] { return proxy->IsSideConnected(1); })) << "B back as standby";
    // The simulator's active side moves to B before B announces it.
    sim.SetActiveSide(1);
    StandbyActiveEventMSG now;
    ASSERT_TRUE(sim.Send(1, now));
    // The client tells A to stop requests exactly once, takes B as the active side and leaves
    // maintenance mode.
    ASSERT_TRUE(WaitUntil([&] {
        return proxy->GetActiveSide() == 1 && !proxy->IsMaintenanceMode() &&
               sim.Count(0, StoppingRequestsToThisSideInd::kType) == 1;
    })) << "A told to stop requests, moved to B, maintenance over";
    EXPECT_EQ(recorder.KindsExcept(6), Kinds{}) << "no session-closed for the switch";
}
