// The call manager made by the factory against a CTI server simulator that
// writes frames from the first moment of each session: the receive threads
// reach the manager at once, and must only ever find it whole. Run many
// times, so that a manager published before its construction ends shows
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <memory>

#include "cti/CTIMessages.h"
#include "cticlient/CTIClientFactories.h"
#include "cticlient/tests/CTIClientTestSupport.h"
#include "testing/TestWait.h"
#include "testing/peers/CtiServerSim.h"

using namespace ctitest;
using pyx::test::WaitUntil;

namespace {

// Not one the simulator numbers its own requests with, so the answer only
// shows and starts no side switch.
constexpr uint32_t kMaintenanceInvoke = 0x12345;

// Heartbeat answers before and after the session's own answer, and on the
// active side a maintenance request, whose answer shows that the manager
// handled what came, all written as soon as the session open arrives.
void AnswerAtOnce(CtiServerSim& sim, int side, BaseMSG& open) {
    for (uint32_t i = 1; i <= 3; ++i) sim.SendRaw(side, CtiServerSim::HeartbeatConfFrame(i));
    const bool active = sim.ActiveSide() == side;
    sim.SendRaw(side, CtiServerSim::OpenConfFrame(open.GetUINT(1), active ? 1 : 0, open.GetUINT(4)));
    if (active) {
        ActiveMaintenanceReqMSG request;
        request.SetUINT(1, kMaintenanceInvoke);
        sim.Send(side, request);
    }
    for (uint32_t i = 4; i <= 6; ++i) sim.SendRaw(side, CtiServerSim::HeartbeatConfFrame(i));
}

TEST(CallManagerStart, FramesFromTheFirstMomentFindTheManagerWhole) {
    FakePorts ports;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        CtiServerSim sim;
        sim.SetResponder(OpenReqMSG::kType, AnswerAtOnce);
        std::string error;
        ASSERT_TRUE(sim.Start(error)) << error;
        CTIProxyCfg cfg;
        cfg.hostA = cfg.hostB = "127.0.0.1";
        cfg.portA = sim.Port(0);
        cfg.portB = sim.Port(1);
        cfg.reconnectIntervalMs = 20;
        // The factory's manager takes this proxy: the first one made is kept.
        ASSERT_NE(CCTIProxy::Instance(kPeripheral, cfg), nullptr);
        std::unique_ptr<CCallManager> calls(
            CreateCallManager(round % 2 ? 3 : 2, &ports, kPeripheral, "start"));
        ASSERT_NE(calls, nullptr);
        // Only an atomic read here: a lock or a socket touched by this thread
        // would order the manager's construction before the receive threads
        // and hide the fault from ThreadSanitizer.
        ASSERT_TRUE(WaitUntil([&] { return sim.LastMaintenanceAccepted() != -1; }))
            << "the manager answers the maintenance request";
        calls.reset();  // closes the sessions and releases the connection
        ASSERT_EQ(CCTIProxy::Get(), nullptr);
        sim.Stop();
    }
}

}  // namespace
