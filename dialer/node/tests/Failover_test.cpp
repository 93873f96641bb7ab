// The CTI failover monitor driven tick by tick against fake CTI sides, a
// fake request builder and a fake call manager: when heartbeats go out, when
// the active side is failed over, and what must not fail it over.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cticlient/CTIClientServices.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/node/CFailover.h"
#include "runtime/CThread.h"

namespace {

// Every record is stamped with the tick it happened on.
struct World {
    int tick = 0;
    std::vector<int> heartbeats[2], forced, closes;
};

struct FakeSides : ICTISideControl {
    World& w;
    bool connected[2] = {true, true};
    int active = 0;
    uint32_t opened = 0;  // sessions opened, as the CTI client counts them
    explicit FakeSides(World& world) : w(world) {}
    uint32_t SessionNumber() override { return opened; }
    int GetActiveSide() override { return connected[active] ? active : -1; }
    bool IsSideConnected(int side) override { return connected[side]; }
    int GetOtherConnectedSide() override { return connected[1 - active] ? 1 - active : -1; }
    void CloseCTIConnections() override { w.closes.push_back(w.tick); }
    void ResetSides() override { connected[0] = connected[1] = false; }
};

struct FakeAdapter : CCTIAdapter {
    World& w;
    uint32_t next = 100;
    uint32_t last[2] = {0, 0};
    bool failSend[2] = {false, false};
    explicit FakeAdapter(World& world) : w(world) {}
    void ClientEventReportReq(int32_t) override {}
    bool SendHeartbeat(uint32_t& invokeId, int side) override {
        invokeId = last[side] = next++;
        if (failSend[side]) return false;
        w.heartbeats[side].push_back(w.tick);
        return true;
    }
};

struct FakeCalls : CCallManager {
    World& w;
    CEventDistributor listeners;
    explicit FakeCalls(World& world) : w(world) {}
    CEventDistributor& Listeners() override { return listeners; }
    int32_t GetCallCount() override { return 0; }
    void SetStuckCallTime(int32_t) override {}
    void DumpCallsForDevice(const char*, std::string&) override {}
    void DumpCalls(std::vector<std::string>&, int32_t) override {}
    void ForceSessionClosed() override { w.forced.push_back(w.tick); }
};

std::string Join(const std::vector<int>& v) {
    std::string out;
    for (int x : v) out += (out.empty() ? "" : ",") + std::to_string(x);
    return out;
}

struct Fixture {
    World w;
    FakeSides sides{w};
    FakeAdapter adapter{w};
    FakeCalls calls{w};
    CFailover failover{&adapter, &sides, &calls};

    // Session-closed events raised but still waiting in the dispatch queue.
    std::vector<CCall> held;

    static CCall Raised(int32_t type, int32_t invokeId, uint32_t session) {
        CCall call;
        call.SetEvent(type);
        call.m_nInvokeID = invokeId;
        call.m_nCTISession = session;
        return call;
    }
    void Event(int32_t type, int32_t invokeId = -1) {
        CCall call = Raised(type, invokeId, sides.opened);
        failover.OnMessage(DISPATCH_MSG_CTI_CALL, &call, 0, 0);
    }
    // The last heartbeat's invoke id of a side, as its confirmation carries it.
    void Answer(int side) {
        ASSERT_FALSE(w.heartbeats[side].empty()) << "side " << side << " was sent nothing";
        Event(CallEvent::kHeartbeat, static_cast<int32_t>(adapter.last[side]));
    }

    // Tokens: tN N ticks; a0/a1 the side's last heartbeat answered; s a
    // confirmation matching no heartbeat; e a call event; k the session-closed
    // event of a lost active side; h the same raised now but held in the
    // queue, r the held events handled; d0/d1 a side drops; c0/c1 a side
    // opens a session; x0/x1 sends on the side fail from now on.
    void Run(const std::string& script) {
        std::istringstream in(script);
        std::string t;
        while (in >> t) {
            const int n = t.size() > 1 ? std::stoi(t.substr(1)) : 0;
            switch (t[0]) {
                case 't':
                    for (int i = 0; i < n; ++i) {
                        ++w.tick;
                        failover.OnMessage(kThreadMsgTick, nullptr, 1000, -1);
                    }
                    break;
                case 'a':
                    Answer(n);
                    break;
                case 's':
                    Event(CallEvent::kHeartbeat, 999999);
                    break;
                case 'e':
                    Event(CallEvent::kEstablished);
                    break;
                case 'k':
                    Event(CallEvent::kSessionClosed);
                    break;
                case 'h':
                    held.push_back(Raised(CallEvent::kSessionClosed, -1, sides.opened));
                    break;
                case 'r':
                    for (CCall& call : held) failover.OnMessage(DISPATCH_MSG_CTI_CALL, &call, 0, 0);
                    held.clear();
                    break;
                case 'd':
                    sides.connected[n] = false;
                    break;
                case 'c':
                    ++sides.opened;
                    sides.connected[n] = true;
                    break;
                case 'x':
                    adapter.failSend[n] = true;
                    break;
                default:
                    FAIL() << "bad token " << t;
            }
        }
    }
};

struct Case {
    const char* name;
    bool sideB;  // side B connected as standby at the start
    const char* script;
    const char* heartbeatsA;
    const char* heartbeatsB;
    const char* forced;  // ticks the session was forced closed
    const char* closes;  // ticks both connections were closed
};

const Case kCases[] = {
    {"answered heartbeats every 6 ticks", false, "t6 a0 t6 a0 t6 a0 t5", "6,12,18", "", "", ""},
    {"unanswered: fail over on 12, close on 13", false, "t13 t6", "6", "", "12", "13"},
    {"both sides answered", true, "t6 a0 a1 t6 a1 a0 t5", "6,12", "6,12", "", ""},
    {"silent standby is only traced and not asked again", true, "t6 a0 t6 a0 t6 a0 t6",
     "6,12,18,24", "6", "", ""},
    {"traffic on the active side stands in for heartbeats", false, "t5 e t5 e t5 e t5 e", "", "",
     "", ""},
    {"traffic delays but does not answer an outstanding heartbeat", false, "t6 t3 e t6 t1", "6", "",
     "15", "16"},
    {"unsendable heartbeat on the active side", false, "x0 t7", "", "", "6", "7"},
    {"unsendable heartbeat on the standby side", true, "x1 t6 a0 t6 a0", "6,12", "", "", ""},
    {"a dropped side starts counting again", false, "t5 d0 t1 c0 t6", "12", "", "", ""},
    // Reconnected before the next tick: the closed connection's heartbeat
    // is not held against the new one.
    {"monitoring resumes once the client reconnects", false, "t13 c0 t6 a0 t6", "6,19,25", "", "12",
     "13"},
    {"standby answer does not stand in for the active side", true, "t6 a1 t7", "6", "6,12", "12",
     "13"},
    // A late or foreign confirmation says nothing about the sides now.
    {"stale confirmation fails nothing over", false, "t6 a0 s t6 a0 s t5", "6,12", "", "", ""},
    {"stale confirmation answers no heartbeat", false, "t6 s t7", "6", "", "12", "13"},
    // An event while no side is active fails over: a standby side left
    // connected is never made active without opening it again.
    {"event while only the standby side is connected", true, "d0 e t1", "", "", "", "1"},
    // The client hands on the loss of the active side before it marks it down.
    {"session closed before its side is marked down", true, "k d0 t1", "", "", "", "1"},
    {"session closed by another cause while the side stays", true, "k t6 a0 a1", "6", "6", "", ""},
    // The session-closed event of the failover's own close, processed before
    // the next tick, closes nothing again, not even a side reopened meanwhile.
    {"own close's session-closed event", true, "t6 a1 t7 c1 k t1 k t1", "6", "6,12", "12",
     "13,15"},
    // Handled only after the next tick, the same event closes nothing either:
    // side B opened again since, and side A opens next.
    {"own close's session-closed event after the next tick", true, "t6 a1 t7 h t1 c1 r t1", "6",
     "6,12", "12", "13"},
    // The lost active side's session-closed event, handled once side B has
    // dropped and opened again: the loss it reports is older than B's session.
    {"session closed of a lost side after the standby opened again", true, "h d0 d1 c1 r t1", "",
     "", "", ""},
    // Handled before B opened again, the same event fails over.
    {"session closed of a lost side before the standby opened again", true, "h d0 r t1", "", "", "",
     "1"},
    // With neither side connected there is nothing to close.
    {"event before any side is active", false, "d0 e e t8", "", "", "", ""},
    {"session-closed event after the failover closes nothing again", false, "t13 e t3 c0 e t3", "6",
     "", "12", "13"},
};

TEST(Failover, EventSequences) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.sides.connected[1] = c.sideB;
        f.Run(c.script);
        EXPECT_EQ(Join(f.w.heartbeats[0]), c.heartbeatsA);
        EXPECT_EQ(Join(f.w.heartbeats[1]), c.heartbeatsB);
        EXPECT_EQ(Join(f.w.forced), c.forced);
        EXPECT_EQ(Join(f.w.closes), c.closes);
        EXPECT_FALSE(f.failover.IsFailoverPending()) << "a decided failover waits one tick at most";
    }
}

TEST(Failover, ActiveSideOfBAndTheSidesForTheStatusLine) {
    Fixture f;
    f.sides.active = 1;
    EXPECT_EQ(f.failover.GetActiveSide(), 1);
    EXPECT_EQ(f.failover.GetStandbySide(), 0);
    // Side B active: its unanswered heartbeat fails over, side A's does not.
    f.Run("t6 a0 t6");
    EXPECT_EQ(Join(f.w.forced), "12");
    EXPECT_TRUE(f.failover.IsFailoverPending());
    f.Run("t1");
    EXPECT_EQ(f.failover.GetActiveSide(), -1);
    EXPECT_EQ(f.failover.GetStandbySide(), -1);
    f.sides.connected[0] = true;
    EXPECT_EQ(f.failover.GetActiveSide(), -1) << "side B is still the active one";
    EXPECT_EQ(f.failover.GetStandbySide(), 0);

    // Invoke ids map to the side their heartbeat went to.
    Fixture g;
    g.Run("t6");
    EXPECT_EQ(g.failover.SideOfInvokeID(100), 0);
    EXPECT_EQ(g.failover.SideOfInvokeID(101), 1);
    EXPECT_EQ(g.failover.SideOfInvokeID(99), -1);
}

TEST(Failover, WithoutTheClientsConnectionNothingIsActive) {
    World w;
    FakeAdapter adapter{w};
    CFailover failover(&adapter);  // the process-wide connection, which is absent
    ASSERT_EQ(g_pCTISideControl.load(), nullptr);
    EXPECT_EQ(failover.GetActiveSide(), -1);
    EXPECT_EQ(failover.GetStandbySide(), -1);
    for (int i = 0; i < 12; ++i) failover.OnMessage(kThreadMsgTick, nullptr, 1000, -1);
    failover.OnMessage(4242, nullptr, 0, 0);  // logged and dropped
    EXPECT_TRUE(w.heartbeats[0].empty());
    EXPECT_FALSE(failover.IsFailoverPending());
}

TEST(FailoverDeathTest, NeedsTheRequestBuilder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CFailover(nullptr), ::testing::ExitedWithCode(162), "");
}

}  // namespace
