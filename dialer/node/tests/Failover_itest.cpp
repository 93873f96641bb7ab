// The CTI failover monitor on the real CTI client against the CTI server
// simulator: a stand-in for the dispatch thread hands it every call event and
// a tick every 50 ms, and the dialer must end up with an active side whatever
// the server's sides do.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "cticlient/tests/CTIClientTestSupport.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/node/CFailover.h"
#include "runtime/CThread.h"
#include "testing/TestWait.h"
#include "testing/peers/CtiServerSim.h"

using namespace ctitest;
using pyx::test::WaitUntil;

namespace {

constexpr auto kTick = std::chrono::milliseconds(50);

// The dispatch thread as far as the monitor sees it: call events in order,
// then ticks.
class Dispatch : public CEventListener {
public:
    bool OnEvent(void* data) override {
        CCall copy;
        std::memcpy(static_cast<void*>(&copy), data, sizeof copy);
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back(copy);
        return true;
    }
    void Run(CFailover& failover) {
        m_thread = std::thread([this, &failover] {
            while (!m_stop) {
                std::unique_lock<std::mutex> run(m_runLock);
                if (m_held) {
                    run.unlock();
                    std::this_thread::sleep_for(kTick);
                    continue;
                }
                for (;;) {
                    CCall call;
                    {
                        std::lock_guard<std::mutex> g(m_lock);
                        if (m_events.empty()) break;
                        call = m_events.front();
                        m_events.pop_front();
                    }
                    failover.OnMessage(DISPATCH_MSG_CTI_CALL, &call, 0, 0);
                }
                failover.OnMessage(kThreadMsgTick, nullptr, 1000, -1);
                ++ticks;
                run.unlock();
                std::this_thread::sleep_for(kTick);
            }
        });
    }
    // A slow message: events queue up and no tick runs until Release. Once
    // Hold returns the monitor is not being called.
    void Hold() {
        std::lock_guard<std::mutex> g(m_runLock);
        m_held = true;
    }
    void Release() {
        std::lock_guard<std::mutex> g(m_runLock);
        m_held = false;
    }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::atomic<int> ticks{0};

private:
    std::mutex m_lock;
    std::mutex m_runLock;
    bool m_held = false;
    std::deque<CCall> m_events;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class FailoverAgainstSim : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.Start(error)) << error;
        CTIProxyCfg cfg;
        cfg.hostA = cfg.hostB = "127.0.0.1";
        cfg.portA = sim.Port(0);
        cfg.portB = sim.Port(1);
        cfg.reconnectIntervalMs = 300;
        proxy = CCTIProxy::Instance(kPeripheral, cfg);
        calls = std::make_unique<CCallMgrIP>(
            &ports, std::make_unique<CCTIProxyConnection>(proxy, kPeripheral));
        calls->SetDialerStateSource(&state);
        calls->Listeners().AddListener(&dispatch);
        calls->Start();  // listens to the connection from here on
        builder = std::make_unique<CCTIRequestBuilder>(calls.get(), &calls->Connection());
        failover = std::make_unique<CFailover>(builder.get(), proxy, calls.get());
        ASSERT_TRUE(WaitUntil([&] { return proxy->GetActiveSide() == 0 && StandbyUp(1); }))
            << "A active, B standing by";
        dispatch.Run(*failover);
    }
    void TearDown() override {
        dispatch.Stop();
        failover.reset();
        builder.reset();
        calls.reset();
        sim.Stop();
    }
    bool StandbyUp(int side) { return proxy->GetOtherConnectedSide() == side; }
    // The dialer stays on its sides for a dozen ticks (two heartbeat rounds)
    // without opening either again.
    void ExpectSettled(int active) {
        const int opensA = sim.OpenCount(0), opensB = sim.OpenCount(1);
        const int until = dispatch.ticks + 2 * CFailover::kHeartbeatTicks;
        ASSERT_TRUE(WaitUntil([&] { return dispatch.ticks >= until; }));
        EXPECT_EQ(proxy->GetActiveSide(), active);
        EXPECT_EQ(sim.OpenCount(0), opensA) << "A opened again";
        EXPECT_EQ(sim.OpenCount(1), opensB) << "B opened again";
        EXPECT_GT(sim.HeartbeatCount(active), 0);
    }

    CtiServerSim sim;
    FakePorts ports;
    FakeState state;
    Dispatch dispatch;
    CCTIProxy* proxy = nullptr;
    std::unique_ptr<CCallMgrIP> calls;
    std::unique_ptr<CCTIRequestBuilder> builder;
    std::unique_ptr<CFailover> failover;
};

TEST_F(FailoverAgainstSim, ActiveSideGoneAndRefusingMovesTheDialerToB) {
    sim.SetActiveSide(1);
    sim.TakeSideDown(0);
    ASSERT_TRUE(WaitUntil([&] { return proxy->GetActiveSide() == 1; }))
        << "B opened again and named active";
    EXPECT_EQ(sim.OpenCount(1), 2);
    EXPECT_FALSE(proxy->IsSideConnected(0));
    ExpectSettled(1);
}

TEST_F(FailoverAgainstSim, ActiveSideBackAfterAClosePutsTheDialerBackOnA) {
    sim.TakeSideDown(0);
    ASSERT_TRUE(WaitUntil([&] { return !proxy->IsSideConnected(0); }));
    ASSERT_TRUE(sim.BringSideUp(0));
    ASSERT_TRUE(WaitUntil([&] { return proxy->GetActiveSide() == 0 && StandbyUp(1); }))
        << "A active again, B standing by";
    ExpectSettled(0);
}

TEST_F(FailoverAgainstSim, BothSidesDownThenBUpBringsTheDialerUpOnB) {
    sim.SetActiveSide(1);
    sim.TakeSideDown(0);
    sim.TakeSideDown(1);
    ASSERT_TRUE(WaitUntil([&] { return !proxy->IsSideConnected(0) && !proxy->IsSideConnected(1); }));
    EXPECT_EQ(proxy->GetActiveSide(), -1);
    ASSERT_TRUE(sim.BringSideUp(1));
    ASSERT_TRUE(WaitUntil([&] { return proxy->GetActiveSide() == 1; })) << "up on B";
    ExpectSettled(1);
}

// The active side is lost while the dispatch thread is held; meanwhile the
// standby side drops and opens again. The lost side's session-closed event,
// handled after that, must not close the standby's new session: the dialer
// waits on it until side A is back and active.
TEST_F(FailoverAgainstSim, LateSessionClosedLeavesTheReopenedStandbyOpen) {
    dispatch.Hold();
    sim.TakeSideDown(0);
    ASSERT_TRUE(WaitUntil([&] { return !proxy->IsSideConnected(0); }));
    sim.DropConnection(1);
    ASSERT_TRUE(WaitUntil([&] { return sim.OpenCount(1) == 2 && proxy->IsSideConnected(1); }))
        << "B opened again while the event waited";
    const int from = dispatch.ticks;
    dispatch.Release();
    ASSERT_TRUE(WaitUntil([&] { return dispatch.ticks >= from + 3; }));
    EXPECT_TRUE(proxy->IsSideConnected(1)) << "B's new session was closed";

    ASSERT_TRUE(sim.BringSideUp(0));
    ASSERT_TRUE(WaitUntil([&] { return proxy->GetActiveSide() == 0 && StandbyUp(1); }))
        << "A active again, B standing by";
    ExpectSettled(0);
    EXPECT_EQ(sim.OpenCount(1), 2) << "B opened a third time";
    EXPECT_EQ(sim.CloseCount(1), 0);
}

// The same event held only until side A is marked down, with no session
// opened since, still moves the dialer to B.
TEST_F(FailoverAgainstSim, LateSessionClosedWithNoSessionSinceStillFailsOver) {
    dispatch.Hold();
    sim.SetActiveSide(1);
    sim.TakeSideDown(0);
    ASSERT_TRUE(WaitUntil([&] { return !proxy->IsSideConnected(0); }));
    dispatch.Release();
    ASSERT_TRUE(WaitUntil([&] { return proxy->GetActiveSide() == 1; }))
        << "B opened again and named active";
    EXPECT_EQ(sim.OpenCount(1), 2);
    ExpectSettled(1);
}

}  // namespace
