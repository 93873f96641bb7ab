// The CTI client's connection against the CTI server simulator over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "cti/BaseMSG.h"
#include "cti/CTIMessages.h"
#include "cti/CTIWire.h"
#include "cticlient/CTIProxy.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLSinks.h"
#include "logging/tests/OVLTestSupport.h"
#include "testing/TestWait.h"
#include "testing/peers/CtiServerSim.h"

namespace {

using pyx::test::WaitUntil;

// The type the proxy hands its listener when a session ends, whether its own or, as the last loss
// test shows, another client's.
constexpr uint32_t kSessionClosed = CCTIProxy::kClientSessionClosedEvent;
// Short reconnect pauses; long enough that a session open is answered
// before the next pass even on a loaded machine.
constexpr uint32_t kInterval = 300;

// Returns 0 when the element is missing, not present or not numeric, so a 0 invoke or call id in
// Seen also means "none".
uint32_t Number(BaseMSG& m, uint32_t id) {
    BaseElement* e = m.FindElement(id, 0, false);
    uint32_t v = 0;
    return e && e->IsPresent() && e->GetNumber(v) ? v : 0;
}

// Keeps the type, invoke id and call id of every message it is handed.
class Recorder : public ICTIProxyListener {
public:
    struct Seen {
        uint32_t type, invoke, callId;
        bool connectionLoss;
    };
    // Runs on the proxy's receiving side while the test polls from its own thread, so this and
    // every query below take lock.
    void OnMessage(BaseMSG& m) override {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back({m.MessageType(), Number(m, CTIElem::InvokeID),
                        Number(m, CTIElem::ConnectionCallID), CCTIProxy::IsConnectionLossEvent(m)});
    }
    // Counts only messages the proxy itself marks as a connection loss; a session-closed message
    // for another client is counted by Count(kSessionClosed) but not here.
    int ConnectionLosses() {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<int>(std::count_if(seen.begin(), seen.end(),
                                              [](const Seen& s) { return s.connectionLoss; }));
    }
    int Count(uint32_t type) {
        std::lock_guard<std::mutex> g(lock);
        return static_cast<int>(
            std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.type == type; }));
    }
    bool Has(uint32_t type, uint32_t invoke) {
        std::lock_guard<std::mutex> g(lock);
        return std::any_of(seen.begin(), seen.end(),
                           [&](const Seen& s) { return s.type == type && s.invoke == invoke; });
    }
    // Returns a copy so the caller can walk it without holding lock.
    std::vector<Seen> All() {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
    std::mutex lock;
    std::vector<Seen> seen;
};

// Hands the maintenance exchange to the proxy, as the call manager does.
class MaintenanceListener : public Recorder {
public:
    // Records first, then passes the message to the proxy singleton when one exists; Get returns
    // null once TearDown has released it.
    void OnMessage(BaseMSG& m) override {
        Recorder::OnMessage(m);
        if (CCTIProxy* p = CCTIProxy::Get()) p->HandleMaintenanceMessage(m);
    }
};

// Log lines of every thread (the file sink runs under the library lock).
struct LineSink : OVLLogFileSink {
    std::vector<std::string> lines;
    // Keeps only the first argument of each record, the formatted line the tests search for. It
    // runs under the library lock, which is why LinesWith takes that same lock.
    void Append(const OVLRecord& r) override {
        auto args = ovltest::Args(r.bytes);
        if (!args.empty()) lines.push_back(args[0]);
    }
    void CloseForExit() override {}
};

class CtiProxyAgainstSim : public ::testing::Test {
protected:
    // Resets the logging library so each test starts with no lines, sends file-sink output to
    // lines with no write queue, marks the library initialized, and only then starts the
    // simulator, so every line the test causes is captured.
    void SetUp() override {
        OVLLibrary& lib = OVLLibrary::Instance();
        lib.ResetForTesting();
        OVLSetWriteQueueSink(nullptr);
        OVLSetLogFileSink(&lines);
        lib.SetProcessName("dialer");
        lib.SetInitialized(true);
        lib.SetDisplayValue(0);
        std::string error;
        ASSERT_TRUE(sim.Start(error)) << error;
    }
    // Closes and releases the proxy singleton before stopping the simulator, so the proxy's
    // connections are shut by the proxy rather than by the server going away; the sink is detached
    // last.
    void TearDown() override {
        if (CCTIProxy* p = CCTIProxy::Get()) {
            p->CloseCTIConnections();
            CCTIProxy::Release();
        }
        sim.Stop();
        OVLSetLogFileSink(nullptr);
        OVLLibrary::Instance().ResetForTesting();
    }
    // Both sides are on loopback, at the simulator's two listening ports; 0 is side A and 1 is
    // side B throughout.
    CTIProxyCfg Config(uint32_t intervalMs = kInterval) {
        CTIProxyCfg cfg;
        cfg.hostA = "127.0.0.1";
        cfg.hostB = "127.0.0.1";
        cfg.portA = sim.Port(0);
        cfg.portB = sim.Port(1);
        cfg.reconnectIntervalMs = intervalMs;
        return cfg;
    }
    void Start(const CTIProxyCfg& cfg, ICTIProxyListener* l = nullptr) {
        // One proxy per process: Instance creates the singleton for peripheral 5000, the
        // CTIPeripheralID checked in the open request below.
        proxy = CCTIProxy::Instance(5000, cfg);
        proxy->SetListener(l ? l : &listener);
    }
    void StartBoth(uint32_t intervalMs = kInterval, ICTIProxyListener* l = nullptr) {
        Start(Config(intervalMs), l);
        ASSERT_TRUE(WaitUntil([&] {
            return proxy->IsSideConnected(0) && proxy->IsSideConnected(1);
        })) << "both sides open their session";
    }
    // Side 0 or 1 names the side to write to; -1 leaves the choice to the proxy, which sends to
    // the active side. Returns whether ProcessCommand accepted the heartbeat.
    bool Heartbeat(int side, uint32_t invoke) {
        HeartbeatReqMSG hb;
        hb.SetUINT(1, invoke);
        return proxy->ProcessCommand(hb, side);
    }
    // Returns once a silent side has passed over everything sent to it so
    // far: its frames are answered in order, so a heartbeat seen behind them
    // means an open request ahead of it can no longer be answered late.
    void PassSilently(int side, uint32_t invoke) {
        // Requires exactly one more heartbeat on that side, so it fails if anything else raised
        // the count.
        const int before = sim.HeartbeatCount(side);
        ASSERT_TRUE(Heartbeat(side, invoke));
        ASSERT_TRUE(WaitUntil([&] { return sim.HeartbeatCount(side) == before + 1; }));
    }
    // The recursive library lock is the one Append runs under, so lines cannot grow while being
    // counted.
    size_t LinesWith(const std::string& text) {
        std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
        size_t n = 0;
        for (const std::string& l : lines.lines) n += l.find(text) != std::string::npos;
        return n;
    }

    LineSink lines;
    CtiServerSim sim;
    Recorder listener;
    CCTIProxy* proxy = nullptr;
};

TEST_F(CtiProxyAgainstSim, SessionOpensOnBothSidesWithTheVersion24Request) {
    // With kWaitForPass the reconnect thread makes one pass and then waits for
    // RequestReconnectPass, which is why each side must have exactly one open.
    StartBoth(CTIProxyCfg::kWaitForPass);  // one reconnect pass only
    EXPECT_EQ(sim.OpenCount(0), 1);
    EXPECT_EQ(sim.OpenCount(1), 1);
    EXPECT_EQ(proxy->GetActiveSide(), 0);
    EXPECT_EQ(proxy->GetOtherConnectedSide(), 1);
    // A side counts as connected just before its answer reaches the listener.
    EXPECT_TRUE(WaitUntil([&] { return listener.Count(OpenConfMSG::kType) == 2; }));

    // The first frame side B received is its session open; it is decoded with protocol version 24
    // to read back the fields the proxy filled in.
    const auto open = sim.Messages(1).front();
    ASSERT_EQ(open.type, 3u);
    auto m = BaseMSG::Decode(open.frame.data(), static_cast<int>(open.frame.size()), 24);
    ASSERT_TRUE(m && m->ErrorCode() == 0);
    EXPECT_EQ(m->GetUINT(2), 24u);    // VersionNumber
    EXPECT_EQ(m->GetUINT(4), 5000u);  // CTIPeripheralID
    EXPECT_EQ(m->GetUINT(6), 0x0001CAAFu);
    EXPECT_STREQ(m->GetSTRING(434), "QUORVEXQuillMesh");
    EXPECT_EQ(m->GetSTRING(720), CCTIProxy::GetDialerInstanceID());
    EXPECT_EQ(std::string(m->GetSTRING(432)).rfind("QM_", 0), 0u);
    // Each side's open carries its own invoke id, so an answer can be matched to the side that
    // asked.
    EXPECT_NE(open.invokeId, sim.Messages(0).front().invokeId) << "numbered by the proxy";
}

TEST_F(CtiProxyAgainstSim, HeartbeatsGoToTheSideNamedAndRequestsToTheActiveSide) {
    StartBoth();
    ASSERT_TRUE(Heartbeat(1, 10));  // the standby side gets its own heartbeat
    // With -1 the heartbeat went to the active side, A, so each side ends with exactly one
    // heartbeat.
    ASSERT_TRUE(Heartbeat(-1, 11));
    ASSERT_TRUE(WaitUntil([&] {
        return listener.Has(HeartbeatConfMSG::kType, 10) &&
               listener.Has(HeartbeatConfMSG::kType, 11);
    })) << "two heartbeat answers";
    EXPECT_EQ(sim.HeartbeatCount(0), 1);
    EXPECT_EQ(sim.HeartbeatCount(1), 1);

    // FillMandatory supplies the request's mandatory fields; invoke id 12 is set afterwards so the
    // answer can be matched.
    SetCallDataReqMSG data;
    CtiServerSim::FillMandatory(data);
    data.SetUINT(1, 12);
    ASSERT_TRUE(proxy->ProcessCommand(data, 1));
    ASSERT_TRUE(WaitUntil([&] { return listener.Has(SetCallDataConfMSG::kType, 12); }));
    EXPECT_EQ(sim.Count(0, SetCallDataReqMSG::kType), 1);
    EXPECT_EQ(sim.Count(1, SetCallDataReqMSG::kType), 0) << "given side 1, sent to the active side";
}

TEST_F(CtiProxyAgainstSim, EveryRequestOfTheDialerIsAnsweredWithItsInvokeID) {
    StartBoth();
    struct Case {
        uint32_t request, answer;
    } cases[] = {
        {QueryAgentStateReqMSG::kType, QueryAgentStateConfMSG::kType},
        {QuerySkillGroupStatisticsReqMSG::kType, QuerySkillGroupStatisticsConfMSG::kType},
        {AgentDeskSettingsReqMSG::kType, AgentDeskSettingsConfMSG::kType},
        {SetDeviceAttributesReqMSG::kType, SetDeviceAttributesConfMSG::kType},
        {QueryDeviceInfoReqMSG::kType, QueryDeviceInfoConfMSG::kType},
        {MakeCallReqMSG::kType, MakeCallConfMSG::kType},
        {SetCallDataReqMSG::kType, SetCallDataConfMSG::kType},
        {AnswerCallReqMSG::kType, AnswerCallConfMSG::kType},
        {ClearConnectionReqMSG::kType, ClearConnectionConfMSG::kType},
        {ClearCallReqMSG::kType, ClearCallConfMSG::kType},
        {ClientEventReportReqMSG::kType, ClientEventReportConfMSG::kType},
    };
    uint32_t invoke = 499990;  // runs across the request builder's wrap
    for (const Case& c : cases) {
        // Keeps ids in 1..500000: starting at 499990 the cases use 499991 up to 500000, then
        // 500000 % 500000 + 1 = 1 for the eleventh, so the last answer must carry 1.
        invoke = invoke % 500000 + 1;
        auto req = CTICreateMessage(static_cast<int>(c.request));
        ASSERT_TRUE(req);
        // These two requests also get a string element beside their mandatory fields, set before
        // FillMandatory fills in the rest.
        if (c.request == QueryAgentStateReqMSG::kType) req->SetSTRING(437, "4001");
        if (c.request == ClientEventReportReqMSG::kType) req->SetSTRING(477, "2");
        CtiServerSim::FillMandatory(*req);
        req->SetUINT(1, invoke);
        ASSERT_TRUE(proxy->ProcessCommand(*req, -1)) << BaseMSG::MessageTypeName(c.request);
        EXPECT_TRUE(WaitUntil([&] { return listener.Has(c.answer, invoke); }))
            << BaseMSG::MessageTypeName(c.answer) << " with invoke id " << invoke;
    }

    // A request the server cannot carry out is answered by FAILURE_CONF.
    sim.FailRequests(MakeCallReqMSG::kType, 7);
    // After FailRequests on make-call with 7, this make-call must come back as FAILURE_CONF with
    // its own invoke id 77.
    MakeCallReqMSG call;
    CtiServerSim::FillMandatory(call);
    call.SetUINT(1, 77);
    ASSERT_TRUE(proxy->ProcessCommand(call, -1));
    EXPECT_TRUE(WaitUntil([&] { return listener.Has(FailureConfMSG::kType, 77); }));
}

TEST_F(CtiProxyAgainstSim, CallEventsOfTheServerReachTheListenerInOrder) {
    StartBoth();
    // Four events of call 4711 are sent in one order; only the call id links them, so collecting
    // by call id below shows the order they reached the listener in.
    CallServiceInitiatedEventMSG begin;
    begin.SetUINT(14, 4711);
    begin.SetSTRING(455, "5001");
    CallDeliveredEventMSG delivered;
    delivered.SetUINT(14, 4711);
    CallEstablishedEventMSG established;
    established.SetUINT(14, 4711);
    EndCallEventMSG end;
    end.SetUINT(14, 4711);
    for (BaseMSG* m : std::initializer_list<BaseMSG*>{&begin, &delivered, &established, &end})
        ASSERT_TRUE(sim.Send(-1, *m)) << BaseMSG::MessageTypeName(m->MessageType());
    // Waiting for the last event, end-call, is enough because the expected vector then checks all
    // four in order.
    ASSERT_TRUE(WaitUntil([&] { return listener.Count(EndCallEventMSG::kType) == 1; }));
    std::vector<uint32_t> calls;
    for (const auto& s : listener.All())
        if (s.callId == 4711) calls.push_back(s.type);
    EXPECT_EQ(calls, (std::vector<uint32_t>{20, 9, 10, 24}));
}

TEST_F(CtiProxyAgainstSim, SlowActiveSideDoesNotHoldUpTheStandbySide) {
    StartBoth();
    // Side A holds its answers 1500 ms. B's heartbeat answer must arrive while A's is still due,
    // so one side's slow reply does not stall the other, and the delay alone closes no session.
    sim.SetAnswerDelayMs(0, 1500);
    ASSERT_TRUE(Heartbeat(0, 50));
    ASSERT_TRUE(Heartbeat(1, 51));
    ASSERT_TRUE(WaitUntil([&] { return listener.Has(HeartbeatConfMSG::kType, 51); }));
    EXPECT_FALSE(listener.Has(HeartbeatConfMSG::kType, 50)) << "A is still thinking";
    ASSERT_TRUE(WaitUntil([&] { return listener.Has(HeartbeatConfMSG::kType, 50); }))
        << "the slow answer arrives all the same";
    EXPECT_EQ(listener.Count(kSessionClosed), 0);
}

TEST_F(CtiProxyAgainstSim, BadFrameIsDroppedWithALogLineAndTheSessionGoesOn) {
    StartBoth();
    struct Case {
        CtiServerSim::Malformed kind;
        const char* line;
    } cases[] = {
        {CtiServerSim::Malformed::kNoClass,
         "(CTIProxy)\tCTIClientReceiveThread(): Unable to decode received CTI message."},
        {CtiServerSim::Malformed::kShortBody,
         "(CTIProxy)\tCTIClientReceiveThread(): Received invalid CTI message: [OPEN_CONF], err: "
         "[2]"},
        {CtiServerSim::Malformed::kBadFieldTag,
         "(CTIProxy)\tCTIClientReceiveThread(): Received invalid CTI message: [HEARTBEAT_CONF], "
         "err: [3]"},
        {CtiServerSim::Malformed::kTrailingByte,
         "(CTIProxy)\tCTIClientReceiveThread(): Received invalid CTI message: [HEARTBEAT_CONF], "
         "err: [2]"},
    };
    // Noted before the bad frames so the end can show none of them made side A reconnect.
    const int opens = sim.OpenCount(0);
    uint32_t invoke = 30;
    // Each case sends one malformed frame, then a heartbeat; the heartbeat's answer proves side A
    // kept reading past the bad frame, and each case must leave exactly one matching log line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(sim.SendMalformed(0, c.kind));
        ASSERT_TRUE(Heartbeat(0, ++invoke));
        ASSERT_TRUE(WaitUntil([&] { return listener.Has(HeartbeatConfMSG::kType, invoke); }))
            << "session continues";
        EXPECT_EQ(LinesWith(c.line), 1u);
    }
    EXPECT_EQ(sim.OpenCount(0), opens) << "never reconnected";
    // Two open confirmations come from startup; none of the bad frames reached the listener as a
    // message.
    EXPECT_EQ(listener.Count(OpenConfMSG::kType), 2) << "nothing bad handed on";
    // Four heartbeat answers, one per case, so no malformed heartbeat frame was passed on.
    EXPECT_EQ(listener.Count(HeartbeatConfMSG::kType), 4);
}

TEST_F(CtiProxyAgainstSim, LargestFrameIsTakenAndAnEmptyOrNegativeBodyIsNoBody) {
    StartBoth();
    // 8 + 12492 bytes: the largest frame, taken whole (its zeros then fail
    // as a floating field, so it is dropped without losing the side).
    std::vector<uint8_t> largest(12500, 0);
    ctiwire::PutU32(largest.data(), 12492);
    ctiwire::PutU32(largest.data() + 4, HeartbeatConfMSG::kType);
    const int opens = sim.OpenCount(0);
    ASSERT_TRUE(sim.SendRaw(0, largest));
    // STANDBY_ACTIVE_EVENT: the header alone.
    ASSERT_TRUE(sim.SendRaw(0, {0, 0, 0, 0, 0, 0, 0x01, 0x15}));
    ASSERT_TRUE(WaitUntil([&] { return listener.Count(StandbyActiveEventMSG::kType) == 1; }));
    // A length below 0: no body follows, and the header alone does not decode.
    ASSERT_TRUE(sim.SendMalformed(0, CtiServerSim::Malformed::kNegativeLength));
    ASSERT_TRUE(Heartbeat(0, 60));
    ASSERT_TRUE(WaitUntil([&] { return listener.Has(HeartbeatConfMSG::kType, 60); }));
    // The largest frame and the header-only frame left side A's session in place.
    EXPECT_EQ(sim.OpenCount(0), opens);
    EXPECT_EQ(LinesWith("Invalid CTI message length"), 0u);
    // The one "unable to decode" line comes from the negative-length frame, whose header alone
    // does not decode; no length complaint is logged for it.
    EXPECT_EQ(LinesWith("(CTIProxy)\tCTIClientReceiveThread(): Unable to decode received CTI "
                        "message."),
              1u);
    EXPECT_EQ(listener.Count(kSessionClosed), 0);
}

// Header faults (a length over the limit, type 0, a type above the range) make the proxy drop side
// B and open it again. They are aimed at standby B, so no session is closed.
TEST_F(CtiProxyAgainstSim, BrokenFrameHeaderLosesTheSide) {
    StartBoth();
    struct Case {
        CtiServerSim::Malformed kind;
        const char* line;
    } cases[] = {
        {CtiServerSim::Malformed::kOversizeLength,
         "(CTIProxy)\tRecvCTIServerMessage(): Invalid CTI message length received: [12501]."},
        {CtiServerSim::Malformed::kTypeZero,
         "(CTIProxy)\tRecvCTIServerMessage(): Invalid CTI message type received: [0]."},
        {CtiServerSim::Malformed::kTypeTooHigh,
         "(CTIProxy)\tRecvCTIServerMessage(): Invalid CTI message type received: [283]."},
    };
    const int opensA = sim.OpenCount(0);
    int opens = sim.OpenCount(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case waits until B is back on both ends, since the previous case's reconnect may
        // still be under way.
        ASSERT_TRUE(WaitUntil([&] { return sim.Connected(1) && proxy->IsSideConnected(1); }));
        ASSERT_TRUE(sim.SendMalformed(1, c.kind));
        ++opens;
        ASSERT_TRUE(WaitUntil([&] {
            return sim.OpenCount(1) >= opens && proxy->IsSideConnected(1);
        })) << "side B opened again";
        // Resyncs with the real count, in case a case produced more than one open.
        opens = sim.OpenCount(1);
        EXPECT_EQ(LinesWith(c.line), 1u);
    }
    EXPECT_EQ(listener.Count(kSessionClosed), 0) << "B was the standby side";
    EXPECT_EQ(sim.OpenCount(0), opensA);
}

// Dropping standby B brings it back with no session close; dropping active A brings it back too,
// but with one session close and one connection loss.
TEST_F(CtiProxyAgainstSim, LosingASideReconnectsItAndOnlyTheActiveOneClosesTheSession) {
    StartBoth();
    const int opensA = sim.OpenCount(0), opensB = sim.OpenCount(1);
    sim.DropConnection(1);
    ASSERT_TRUE(WaitUntil([&] { return sim.OpenCount(1) > opensB && proxy->IsSideConnected(1); }))
        << "B again";
    EXPECT_EQ(listener.Count(kSessionClosed), 0);
    EXPECT_EQ(proxy->GetActiveSide(), 0);

    sim.DropConnection(0);
    ASSERT_TRUE(WaitUntil([&] { return sim.OpenCount(0) > opensA && proxy->IsSideConnected(0); }))
        << "A again";
    EXPECT_EQ(listener.Count(kSessionClosed), 1);
    EXPECT_EQ(listener.ConnectionLosses(), 1);

    // The server's word of another client's session closing is no loss of ours.
    ClientSessionClosedEventMSG other;
    // The ClientID names some other client; the proxy passes the message on but does not count it
    // as a loss of its own session.
    other.SetSTRING(432, "another client");  // ClientID
    ASSERT_TRUE(sim.Send(0, other));
    ASSERT_TRUE(WaitUntil([&] { return listener.Count(kSessionClosed) == 2; }));
    EXPECT_EQ(listener.ConnectionLosses(), 1);
    EXPECT_EQ(proxy->GetActiveSide(), 0);
}

TEST_F(CtiProxyAgainstSim, ServerSwitchingSidesMovesRequestsToTheOtherSide) {
    StartBoth();
    // The simulator makes B active and ends A's session, so the proxy must move its requests to B
    // and reopen A as standby.
    sim.SwitchSides();
    ASSERT_TRUE(WaitUntil([&] { return listener.Count(kSessionClosed) == 1; }))
        << "the active side's session ended";
    ASSERT_TRUE(WaitUntil([&] { return proxy->GetActiveSide() == 1 && proxy->IsSideConnected(0); }))
        << "A opens again as standby and B is active";
    ASSERT_TRUE(Heartbeat(-1, 70));
    ASSERT_TRUE(WaitUntil([&] { return listener.Has(HeartbeatConfMSG::kType, 70); }));
    EXPECT_EQ(sim.HeartbeatCount(1), 1);
}

TEST_F(CtiProxyAgainstSim, SideWhoseOpenIsNotAnsweredIsOpenedAgainOnTheNextPass) {
    // A silent side takes frames but answers none, so A's open is never confirmed.
    sim.SetSilent(0, true);
    Start(Config(CTIProxyCfg::kWaitForPass));
    ASSERT_TRUE(WaitUntil([&] { return proxy->IsSideConnected(1) && sim.OpenCount(0) == 1; }));
    // With kWaitForPass each RequestReconnectPass sends exactly one more open to the unconfirmed
    // side, so A's open count equals the pass number.
    for (int pass = 2; pass <= 4; ++pass) {
        proxy->RequestReconnectPass();
        ASSERT_TRUE(WaitUntil([&] { return sim.OpenCount(0) == pass; })) << "pass " << pass;
    }
    EXPECT_FALSE(proxy->IsSideConnected(0));
    // Done before unsilencing, so no open sent on an earlier connection can be answered late once
    // A speaks again.
    PassSilently(0, 79);
    sim.SetSilent(0, false);
    proxy->RequestReconnectPass();
    ASSERT_TRUE(WaitUntil([&] { return proxy->IsSideConnected(0); }));
    // The receive threads of the replaced connections left this one alone.
    ASSERT_TRUE(Heartbeat(0, 80));
    ASSERT_TRUE(WaitUntil([&] { return listener.Has(HeartbeatConfMSG::kType, 80); }));
    EXPECT_TRUE(proxy->IsSideConnected(0));
    EXPECT_TRUE(sim.Connected(0));
    EXPECT_EQ(listener.Count(kSessionClosed), 0);
}

TEST_F(CtiProxyAgainstSim, StandbyAnswerOfAWhileTheActiveSideIsDownLeavesNoActiveSide) {
    // The simulator treats B as active, but B never answers, so the proxy opens only A, which is
    // standby.
    sim.SetActiveSide(1);
    sim.SetSilent(1, true);
    Start(Config(CTIProxyCfg::kWaitForPass));
    ASSERT_TRUE(WaitUntil([&] { return proxy->IsSideConnected(0) && sim.OpenCount(1) == 1; }));
    PassSilently(1, 94);
    EXPECT_EQ(proxy->GetActiveSide(), -1) << "B is the active side but has not opened";
    SetCallDataReqMSG data;
    CtiServerSim::FillMandatory(data);
    // Requests need an active side whatever side is named: with -1 or 0 they are refused.
    EXPECT_FALSE(proxy->ProcessCommand(data, -1)) << "no request without an active side";
    EXPECT_FALSE(proxy->ProcessCommand(data, 0));
    EXPECT_TRUE(Heartbeat(0, 95)) << "session messages still go to the side named";
    sim.SetSilent(1, false);
    // Once B answers, one more pass opens it and it becomes active, with A as the other connected
    // side.
    proxy->RequestReconnectPass();
    ASSERT_TRUE(WaitUntil([&] { return proxy->GetActiveSide() == 1; }));
    EXPECT_EQ(proxy->GetOtherConnectedSide(), 0);
    EXPECT_TRUE(proxy->ProcessCommand(data, -1));
}

// With no host or port set, each pass fails on both sides and logs one line per side; the loop
// checks the counts grow with each pass.
TEST_F(CtiProxyAgainstSim, NoHostConfiguredKeepsRetryingWithALineForEachSide) {
    CTIProxyCfg cfg;
    cfg.reconnectIntervalMs = CTIProxyCfg::kWaitForPass;
    Start(cfg);
    const std::string lineA =
        "(CTIProxy)CTIReConnectThread(): Could not connect to CTI Server A.\n\tCTI Server "
        "configuration: A: host: [], port: [0].\n IsSecureConnection[0] \tWaiting 5 seconds "
        "before retrying.";
    for (size_t pass = 1; pass <= 2; ++pass) {
        proxy->RequestReconnectPass();
        ASSERT_TRUE(WaitUntil([&] {
            return LinesWith(lineA) >= pass &&
                   LinesWith("Could not connect to CTI Server B") >= pass;
        })) << "pass "
            << pass;
    }
    EXPECT_EQ(proxy->GetActiveSide(), -1);
    // With no active side, -1 resolves to no socket at all.
    EXPECT_EQ(proxy->GetSideSocket(-1), nullptr);
    HeartbeatReqMSG hb;
    hb.SetUINT(1, 1);
    EXPECT_FALSE(proxy->ProcessCommand(hb, 0)) << "no connection to write to";
}

TEST_F(CtiProxyAgainstSim, SilentActiveSideGivesTheSwitchOnTheFirstReconnectPass) {
    StartBoth(CTIProxyCfg::kWaitForPass);
    sim.SetSilent(0, true);
    ASSERT_TRUE(Heartbeat(0, 20));
    ASSERT_TRUE(WaitUntil([&] { return sim.HeartbeatCount(0) == 1; }));
    EXPECT_FALSE(listener.Has(HeartbeatConfMSG::kType, 20));
    // What the heartbeat monitor does on an unanswered heartbeat of the
    // active side: close both sessions, then reset both sides.
    sim.SetActiveSide(1);
    proxy->CloseCTIConnections();
    EXPECT_EQ(listener.Count(kSessionClosed), 1) << "the active side's loss closes the session";
    EXPECT_TRUE(WaitUntil([&] { return sim.CloseCount(0) == 1 && sim.CloseCount(1) == 1; }))
        << "a CLOSE_REQ on each side";
    proxy->ResetSides();
    // The reset wakes the reconnect thread, which then waits out its pause.
    EXPECT_FALSE(
        WaitUntil([&] { return proxy->IsSideConnected(1); }, std::chrono::milliseconds(200)));
    // Passes are counted so the check below can show B became active within a single further pass.
    const uint32_t passes = proxy->ReconnectPasses();
    proxy->RequestReconnectPass();
    ASSERT_TRUE(WaitUntil([&] { return proxy->GetActiveSide() == 1; })) << "side B becomes active";
    EXPECT_LE(proxy->ReconnectPasses(), passes + 1);
    EXPECT_FALSE(proxy->IsSideConnected(0));  // A answers nothing while silent
    ASSERT_TRUE(Heartbeat(-1, 21));
    ASSERT_TRUE(WaitUntil([&] { return listener.Has(HeartbeatConfMSG::kType, 21); }));
}

TEST_F(CtiProxyAgainstSim, ClosingDoesNotWaitForReadsBlockedOnTheSides) {
    StartBoth();
    // With both sides silent, each side's reader stays blocked with nothing coming.
    sim.SetSilent(0, true);
    sim.SetSilent(1, true);
    const auto t0 = std::chrono::steady_clock::now();
    proxy->CloseCTIConnections();
    const auto took = std::chrono::steady_clock::now() - t0;
    // The wait for the receive threads ends at 5 s; blocked reads would run it out.
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    ASSERT_TRUE(WaitUntil([&] { return !sim.Connected(0) && !sim.Connected(1); }));
}

// A loopback listener whose accept queue is full: a connect to it hangs.
class HangingListener {
public:
    // Binds to port 0 on loopback and reads the chosen port back with getsockname. Listens with
    // backlog 0, then makes three nonblocking connects it never accepts, so the queue is full; the
    // 100 ms sleep gives them time to land.
    HangingListener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_fd, 0);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        for (int i = 0; i < 3; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            m_fillers.push_back(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Closing the fillers and the listener at destruction also ends any connect still waiting on
    // them.
    ~HangingListener() {
        for (int c : m_fillers) close(c);
        close(m_fd);
    }
    uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::vector<int> m_fillers;
};

// Side A points at the hanging listener while the simulator has B active: B must open, lose its
// connection and open again while A's connect is still stuck.
TEST_F(CtiProxyAgainstSim, HangingConnectOnOneSideDoesNotHoldUpTheOther) {
    HangingListener hanging;
    sim.SetActiveSide(1);
    CTIProxyCfg cfg = Config();
    cfg.portA = hanging.Port();
    Start(cfg);
    ASSERT_TRUE(WaitUntil([&] { return proxy->GetActiveSide() == 1; })) << "B opened meanwhile";
    EXPECT_FALSE(proxy->IsSideConnected(0));
    // B lost and opened again while A's connect still hangs.
    const int opens = sim.OpenCount(1);
    sim.DropConnection(1);
    ASSERT_TRUE(WaitUntil([&] { return sim.OpenCount(1) > opens && proxy->IsSideConnected(1); }));
    // Teardown ends the hanging connect.
}

// A loopback port nobody listens on right now.
uint16_t FreePort() {
    // Binds port 0 to learn a free port, then closes so the ctisim program can bind it.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Runs the ctisim program as a child on two fresh ports with B active for up to 10 s; the child
// exits 127 if exec fails. Results are kept before the SIGTERM so the child is always reaped, and
// exit 0 shows it stopped on the signal.
TEST_F(CtiProxyAgainstSim, TheCtisimProgramServesBothSides) {
    CTIProxyCfg cfg = Config();
    cfg.portA = FreePort();
    cfg.portB = FreePort();
    const std::string a = std::to_string(cfg.portA), b = std::to_string(cfg.portB);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(PYX_PEER_CTISIM, "ctisim", "--port-a", a.c_str(), "--port-b", b.c_str(), "--active",
              "B", "--seconds", "10", static_cast<char*>(nullptr));
        _exit(127);
    }
    Start(cfg);
    const bool opened = WaitUntil([&] { return proxy->GetActiveSide() == 1; });
    const bool answered = opened && Heartbeat(-1, 90) &&
                          WaitUntil([&] { return listener.Has(HeartbeatConfMSG::kType, 90); });
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(opened) << "side B opened as the active side";
    EXPECT_TRUE(answered) << "heartbeat answered";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ctisim status " << status;
}

TEST_F(CtiProxyAgainstSim, TheCtisimProgramLogsItsAgentsOnWhenTheSessionOpens) {
    CTIProxyCfg cfg = Config();
    cfg.portA = FreePort();
    cfg.portB = FreePort();
    const std::string a = std::to_string(cfg.portA), b = std::to_string(cfg.portB);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(PYX_PEER_CTISIM, "ctisim", "--port-a", a.c_str(), "--port-b", b.c_str(), "--agents",
              "2", "--first-instrument", "7001", "--talk-ms", "100", "--wrap-ms", "100",
              "--seconds", "10", static_cast<char*>(nullptr));
        _exit(127);
    }
    Start(cfg);
    // Each agent: log on, then available.
    const bool loggedOn = WaitUntil([&] { return listener.Count(AgentStateEventMSG::kType) >= 4; });
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(loggedOn) << listener.Count(AgentStateEventMSG::kType) << " agent events";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ctisim status " << status;
}

}  // namespace

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A self-signed certificate for 127.0.0.1, made for this run.
bool MakeCertificate(const std::string& dir, std::string& cert, std::string& key) {
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=cti-test "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
    cert = ReadFile(dir + "/cert.pem");
    key = ReadFile(dir + "/key.pem");
    return !cert.empty() && !key.empty();
}

class CtiProxyTls : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, giving a new private directory for this run's
        // files.
        char tmpl[] = "/tmp/ctitlsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(MakeCertificate(dir, cert, key)) << "openssl req";
        platform::TlsServerSettings ss;
        ss.certificateChainPem = cert;
        ss.privateKeyPem.Assign(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        std::string error;
        auto server = platform::TlsServerContext::Create(ss, error);
        ASSERT_NE(server, nullptr) << error;
        // Set before Start so both of the simulator's listeners speak TLS.
        sim.SetTls(server);
        ASSERT_TRUE(sim.Start(error)) << error;
    }
    void TearDown() override {
        if (CCTIProxy* p = CCTIProxy::Get()) {
            p->CloseCTIConnections();
            CCTIProxy::Release();
        }
        sim.Stop();
        // Removes the certificate directory along with anything made in it.
        std::system(("rm -rf " + dir).c_str());
    }
    CCTIProxy* StartProxy(const std::string& caPem) {
        platform::TlsClientSettings cs;
        cs.caPem = caPem;
        std::string error;
        CTIProxyCfg cfg;
        cfg.tls = platform::TlsClientContext::Create(cs, error);
        // EXPECT rather than ASSERT because this helper returns a value; a null context then shows
        // up as a failed connect.
        EXPECT_NE(cfg.tls, nullptr) << error;
        cfg.hostA = "127.0.0.1";
        cfg.portA = sim.Port(0);
        cfg.portB = sim.Port(1);
        cfg.hostB = "127.0.0.1";
        cfg.secured = true;
        // Short reconnect pauses so refused handshakes are retried quickly.
        cfg.reconnectIntervalMs = 50;
        CCTIProxy* p = CCTIProxy::Instance(5000, cfg);
        p->SetListener(&listener);
        return p;
    }

    std::string dir, cert, key;
    CtiServerSim sim;
    Recorder listener;
};

TEST_F(CtiProxyTls, SessionAndHeartbeatOverTheSecuredChannel) {
    CCTIProxy* proxy = StartProxy(cert);
    ASSERT_TRUE(WaitUntil([&] { return proxy->IsSideConnected(0) && proxy->IsSideConnected(1); }))
        << "both sides open over TLS";
    EXPECT_STREQ(proxy->GetSideSocket(0)->GetChannelName(), "Secured Channel");
    HeartbeatReqMSG hb;
    hb.SetUINT(1, 1);
    ASSERT_TRUE(proxy->ProcessCommand(hb, -1));
    ASSERT_TRUE(WaitUntil([&] { return listener.Has(HeartbeatConfMSG::kType, 1); }));
    // Closing interrupts the reads blocked in the channel.
    proxy->CloseCTIConnections();
    ASSERT_TRUE(WaitUntil([&] { return !sim.Connected(0) && !sim.Connected(1); }));
}

// The proxy trusts only a certificate from a separate run, so the simulator's certificate fails
// verification. At least two refused handshakes show the proxy keeps retrying, and no open ever
// reaches side A.
TEST_F(CtiProxyTls, ServerCertificateFromAnotherAuthorityIsRefused) {
    std::string otherCert, otherKey;
    const std::string otherDir = dir + "/other";
    ASSERT_EQ(mkdir(otherDir.c_str(), 0700), 0);
    ASSERT_TRUE(MakeCertificate(otherDir, otherCert, otherKey));
    CCTIProxy* proxy = StartProxy(otherCert);
    ASSERT_TRUE(WaitUntil([&] { return sim.HandshakeFailures() >= 2; }))
        << "handshakes tried and refused";
    EXPECT_FALSE(proxy->IsSideConnected(0));
    EXPECT_EQ(sim.OpenCount(0), 0);
}

}  // namespace

namespace {

// The listener lives as long as the fixture: closing in TearDown still hands
// it the session's end.
class CtiMaintenance : public CtiProxyAgainstSim {
protected:
    MaintenanceListener ml;
};

TEST_F(CtiMaintenance, AcceptedRequestMovesTheDialerToTheOtherSide) {
    StartBoth(kInterval, &ml);
    const int opensA = sim.OpenCount(0);
    // Returns the invoke id of the maintenance request the simulator sent; the dialer's answer
    // must echo it.
    const uint32_t invoke = sim.RequestMaintenance();
    ASSERT_TRUE(WaitUntil([&] { return sim.LastMaintenanceAccepted() == 1; })) << "accepted";
    // The answer as written: InvokeID and MaintenanceModeAccepted true.
    std::vector<uint8_t> golden = {0, 0, 0, 6, 0, 0, 0x01, 0x17, 0, 0, 0, 0, 0, 1};
    // Writes the invoke id big-endian at offset 8, just after the 8-byte header.
    ctiwire::PutU32(golden.data() + 8, invoke);
    std::vector<uint8_t> answer;
    // Keeps the last maintenance answer side A received.
    for (const auto& r : sim.Messages(0))
        if (r.type == ActiveMaintenanceRespMSG::kType) answer = r.frame;
    EXPECT_EQ(answer, golden);

    // The server made B active and told it so; the dialer stops A and moves.
    ASSERT_TRUE(WaitUntil([&] { return sim.Count(0, StoppingRequestsToThisSideInd::kType) == 1; }))
        << "A told to stop requests";
    ASSERT_TRUE(WaitUntil([&] {
        return proxy->GetActiveSide() == 1 && !proxy->IsMaintenanceMode();
    })) << "switched to B, maintenance over";
    ASSERT_TRUE(WaitUntil([&] { return sim.OpenCount(0) > opensA && proxy->IsSideConnected(0); }))
        << "A opens again, as standby";
    EXPECT_EQ(proxy->GetActiveSide(), 1);
    EXPECT_EQ(ml.Count(kSessionClosed), 0);
}

TEST_F(CtiMaintenance, DeclinedRequestThenTheServersCancelLeavesMaintenanceModeOff) {
    StartBoth(kInterval, &ml);
    // B is silenced and dropped so it cannot open again; with no other side to move to, the dialer
    // declines.
    sim.SetSilent(1, true);
    sim.DropConnection(1);
    ASSERT_TRUE(WaitUntil([&] { return !proxy->IsSideConnected(1); }));
    sim.RequestMaintenance();
    ASSERT_TRUE(WaitUntil([&] { return sim.LastMaintenanceAccepted() == 0; })) << "declined";
    // Declined, the mode went on all the same; the server's cancel ends it.
    ASSERT_TRUE(WaitUntil([&] {
        return ml.Count(ActiveMaintenanceEventMSG::kType) == 1 && !proxy->IsMaintenanceMode();
    })) << "the server cancels";
    // A standby-active event without maintenance mode moves nothing.
    StandbyActiveEventMSG now;
    // The heartbeat is sent after the event on the same side, so its answer shows the event has
    // been handled before the checks.
    ASSERT_TRUE(sim.Send(0, now));
    ASSERT_TRUE(Heartbeat(0, 40));
    ASSERT_TRUE(WaitUntil([&] { return ml.Has(HeartbeatConfMSG::kType, 40); }));
    EXPECT_EQ(ml.Count(StandbyActiveEventMSG::kType), 1);
    EXPECT_EQ(proxy->GetActiveSide(), 0) << "no switch without maintenance mode";
    EXPECT_EQ(sim.Count(0, StoppingRequestsToThisSideInd::kType), 0);
}

}  // namespace

namespace {

// Session frames written out by hand from the byte layouts, against what the
// simulator sends and takes.
TEST(CtiServerSimFrames, SessionFramesMatchTheVersion24Layout) {
    // Built for invoke id 7, session type 1 and peripheral 5000 (0x1388), which appears as the
    // MonitorID.
    const std::vector<uint8_t> openConf = {
        0x00, 0x00, 0x00, 0x20,  // body length 32
        0x00, 0x00, 0x00, 0x04,  // OPEN_CONF
        0x00, 0x00, 0x00, 0x07,  // InvokeID
        0x02, 0x10, 0x00, 0x16,  // ServiceMask
        0x00, 0x00, 0x13, 0x88,  // MonitorID
        0x00, 0x00, 0x00, 0x00,  // PGStatus
        0x5F, 0x00, 0x00, 0x00,  // CCTimestamp
        0x00, 0x01,              // PeripheralOnline
        0x00, 0x00,              // PeripheralType
        0x00, 0x00,              // CTIAgentState
        0x00, 0x00, 0x00, 0x00,  // DepartmentID
        0x00, 0x01,              // SessionType: active
    };
    EXPECT_EQ(CtiServerSim::OpenConfFrame(7, 1, 5000), openConf);
    // 123456 is 0x0001E240, so the invoke id body is 00 01 E2 40.
    const std::vector<uint8_t> heartbeatConf = {0, 0, 0, 4, 0, 0, 0, 6, 0x00, 0x01, 0xE2, 0x40};
    EXPECT_EQ(CtiServerSim::HeartbeatConfFrame(123456), heartbeatConf);
    StandbyActiveEventMSG standby;
    // Standby-active has no fields, so its frame is the header with body length 0.
    EXPECT_EQ(CtiServerSim::Encode(standby), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x01, 0x15}));
    ActiveMaintenanceEventMSG cancelled;
    // Element 431 set to false gives a two-byte body of zeros.
    cancelled.SetBOOL(431, 0);
    EXPECT_EQ(CtiServerSim::Encode(cancelled),
              (std::vector<uint8_t>{0, 0, 0, 2, 0, 0, 0x01, 0x18, 0, 0}));

    // What the simulator takes: HEARTBEAT_REQ and CLOSE_REQ frames.
    struct Case {
        std::vector<uint8_t> frame;
        uint32_t type, invoke;
    } taken[] = {
        {{0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 9}, 5, 9},
        {{0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 10, 0, 0, 0, 0}, 7, 10},
    };
    // Each frame is decoded with version 24; the invoke id is element 1.
    for (const Case& c : taken) {
        auto m = BaseMSG::Decode(c.frame.data(), static_cast<int>(c.frame.size()), 24);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->ErrorCode(), 0);
        EXPECT_EQ(m->MessageType(), c.type);
        EXPECT_EQ(m->GetUINT(1), c.invoke);
    }
}

// A raw client with no proxy sends both requests in one write, so the simulator must split them by
// their length fields and answer each in turn with its invoke id.
TEST(CtiServerSimFrames, SimulatorTakesHandWrittenRequestsAndEchoesTheInvokeID) {
    CtiServerSim sim;
    std::string error;
    ASSERT_TRUE(sim.Start(error)) << error;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(sim.Port(0));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // HEARTBEAT_REQ, invoke id 0x01020304, then CLOSE_REQ, invoke id 5.
    const uint8_t requests[] = {0, 0, 0, 4, 0, 0, 0, 5, 1, 2, 3, 4, 0, 0,
                                0, 8, 0, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0, 0};
    ASSERT_EQ(send(fd, requests, sizeof requests, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof requests));
    const std::vector<uint8_t> want = {0, 0, 0, 4, 0, 0, 0, 6, 1, 2, 3, 4,   // HEARTBEAT_CONF
                                       0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0, 5};  // CLOSE_CONF
    std::vector<uint8_t> got(want.size());
    size_t have = 0;
    // A 3 s receive timeout makes a missing answer fail recv instead of blocking; the loop gathers
    // answers that arrive in pieces.
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (have < got.size()) {
        ssize_t r = recv(fd, got.data() + have, got.size() - have, 0);
        ASSERT_GT(r, 0) << "the answers within 3 s";
        have += static_cast<size_t>(r);
    }
    EXPECT_EQ(got, want);
    close(fd);
    EXPECT_EQ(sim.HeartbeatCount(0), 1);
    EXPECT_EQ(sim.CloseCount(0), 1);
    sim.Stop();
}

}  // namespace
