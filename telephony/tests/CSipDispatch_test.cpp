// The dispatch thread's requests, records and operator commands, run on the
// test's thread (the thread itself is not started).
#include "telephony/sip/CSipDispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipThrottle.h"
#include "telephony/sip/SipCallResults.h"
#include "telephony/tests/SipFakes.h"

using namespace siptest;

namespace {

struct FakeSession : ISipMonitorSession {
    void Write(const char* text) override { out += text; }
    void SetCompleted() override { ++completed; }
    std::string out;  // written before completed is set
    std::atomic<int> completed{0};
};

struct ThrottleCounting : FakePortManager {
    void SetPortThrottle(double t) override { throttle = t; }
    void RemoveThrottlePort(int32_t id) override { removed.push_back(id); }
    double throttle = 0;
    std::vector<int32_t> removed;
};

class SipDispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<CSipUATelephonyServer>();
        server->SetCoreServices(&ports, &poster, nullptr);
        server->SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
        auto map = PortMap({{1, "Station01"}, {2, "Station02"}});
        server->Init(map.data(), map.size());
        dispatch = std::make_unique<CSipDispatch>(server.get());
        // The throttle exists but its thread is stopped: the test runs it.
        ASSERT_TRUE(dispatch->StartThrottle(60, 1000000));
        dispatch->GetThrottle()->Stop();
        dispatch->GetThrottle()->SetReleaseHook(
            [this](CSipPort* p) { dialled.push_back(p->GetPendingPhone()); });
    }
    void Record(int32_t port, int32_t sub, const char* phone) {
        SipDialRequest r;
        r.portIndex = port;
        r.subCode = sub;
        std::snprintf(r.phone, sizeof r.phone, "%s", phone);
        r.timeoutSec = 20;
        dispatch->HandleInternalMessage(r);
    }
    ThrottleCounting ports;
    FakePoster poster;
    std::unique_ptr<CSipUATelephonyServer> server;
    std::unique_ptr<CSipDispatch> dispatch;
    std::vector<std::string> dialled;
};

// Three records leave two entries because a later dial on a port already queued replaces its entry
// and moves it to the tail. The queue goes from [1:111, 2:222] to [2:222, 1:333]. That order is
// why dialled reads 222 then 333, and why the port manager's removal list reads 2 then 1.
TEST_F(SipDispatchTest, ALaterDialReplacesTheQueuedOneAndHangUpRemovesIt) {
    Record(1, SIP_REQ_DIAL, "111");
    Record(2, SIP_REQ_DIAL, "222");
    Record(1, SIP_REQ_DIAL, "333");  // replaces 111 and goes to the tail
    EXPECT_EQ(dispatch->GetThrottle()->GetQueueLength(), 2u);
    auto* throttle = dispatch->GetThrottle();
    // The first tick is skipped, so the 16 passed here releases nothing. The ten ticks of 100 that
    // follow are enough to empty the queue.
    throttle->OnTick(16);  // the skipped first tick
    for (int i = 0; i < 10; ++i) throttle->OnTick(100);
    EXPECT_EQ(dialled, (std::vector<std::string>{"222", "333"}));
    EXPECT_EQ(ports.removed, (std::vector<int32_t>{2, 1}));

    // The queue is now empty, so a new dial on port 2 is queued again and can be checked by
    // IsQueued.
    Record(2, SIP_REQ_DIAL, "444");
    EXPECT_TRUE(throttle->IsQueued(server->GetSipPort(2)));
    Record(2, SIP_REQ_HANGUP, "");  // an idle port: only logged after leaving the queue
    EXPECT_FALSE(throttle->IsQueued(server->GetSipPort(2)));
    Record(9, SIP_REQ_DIAL, "555");  // unknown port: dropped
    EXPECT_EQ(throttle->GetQueueLength(), 0u);
}

// CancelChannel succeeds only while a dial is still queued. The second call finds port 1's dial
// already gone, and port 9 is not in the map given to Init.
TEST_F(SipDispatchTest, CancelChannelTakesOnlyAQueuedDial) {
    Record(1, SIP_REQ_DIAL, "111");
    EXPECT_TRUE(dispatch->CancelChannel(0, 1, "111"));
    EXPECT_FALSE(dispatch->CancelChannel(0, 1, "111"));
    EXPECT_FALSE(dispatch->CancelChannel(0, 9, "111"));
}

// DialChannel returns false before queuing anything when the port index is unknown or the calling
// number is null.
TEST_F(SipDispatchTest, DialChannelRefusesUnknownPortsAndNullCallingNumbers) {
    EXPECT_FALSE(dispatch->DialChannel(0, 9, "7001", "555", 20, false));
    EXPECT_FALSE(dispatch->DialChannel(0, 1, nullptr, "555", 20, false));
}

// The cases run in order on one dispatcher, so throttleAfter carries over from case to case. The
// rejected 75 keeps 0.5, the session-less 75 is applied without a range check, and both capacity
// cases leave the throttle at 75.
TEST_F(SipDispatchTest, OperatorCommandsCheckTheirRangeWithASession) {
    struct Case {
        int32_t id;
        double value;
        bool session;
        const char* answer;  // prefix; null: no answer
        double throttleAfter;
    };
    const Case cases[] = {
        {SIP_MSG_PORT_THROTTLE, 0.5, true, "The value of Port Throttle has been updated.\n", 0.5},
        {SIP_MSG_PORT_THROTTLE, 75, true, "The value of Port Throttle is out of range.", 0.5},
        {SIP_MSG_PORT_THROTTLE, 75, false, nullptr, 75},  // the core's own change, unchecked
        {SIP_MSG_CAPACITY_THRESHOLD, 5, true,
         "The value of GW capacity alert capacity threshold has been updated.\n", 75},
        {SIP_MSG_CAPACITY_THRESHOLD, 11, true,
         "The value of GW capacity alert threshold is out of range.The max value: 10 and min "
         "value: 1\n",
         75},
    };
    // The Post calls hand their work to the dispatch thread, so that thread must be running before
    // the loop.
    ASSERT_TRUE(dispatch->StartDispatcher());
    for (const Case& c : cases) {
        FakeSession s;
        if (c.id == SIP_MSG_PORT_THROTTLE)
            dispatch->PostPortThrottle(c.value, c.session ? &s : nullptr);
        else
            dispatch->PostCapacityThreshold(static_cast<int32_t>(c.value),
                                            c.session ? &s : nullptr);
        // The dispatch thread answers (or applies the value) on its own.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // With a session the loop waits for SetCompleted. Without one nothing is answered, so it
        // waits for the throttle to reach the expected value, giving up after three seconds either
        // way.
        while (std::chrono::steady_clock::now() < end &&
               (c.session ? s.completed.load() == 0
                          : dispatch->GetThrottle()->GetPortThrottle() != c.throttleAfter))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (c.answer) {
            // rfind with position 0 matches only at the start, so this checks that the answer
            // begins with the expected prefix.
            EXPECT_EQ(s.out.rfind(c.answer, 0), 0u) << s.out;
            // Every answer ends with the seven characters "</end>\n", written before the session
            // is completed once.
            EXPECT_EQ(s.out.substr(s.out.size() - 7), "</end>\n");
            EXPECT_EQ(s.completed, 1);
        } else {
            EXPECT_TRUE(s.out.empty());
        }
        EXPECT_DOUBLE_EQ(dispatch->GetThrottle()->GetPortThrottle(), c.throttleAfter) << c.value;
        // The server keeps its own copy of the port throttle, and it must agree with the throttle
        // object's value.
        EXPECT_DOUBLE_EQ(server->GetPortThrottle(), c.throttleAfter);
    }
    // After the dispatcher stops, the threshold is still 5 because 11 was out of range. The port
    // manager's last throttle is the 75 applied without a session.
    dispatch->StopDispatcher();
    EXPECT_EQ(dispatch->GetCapacityAlertThreshold(), 5);
    EXPECT_DOUBLE_EQ(ports.throttle, 75);
}

// Two numbers are refused before any INVITE is sent. The first carries a ";user=" parameter, and
// the second is a plain number placed under a calling number containing '>'.
TEST_F(SipDispatchTest, ANumberThatIsNotDiallableIsRefusedWithoutAnInvite) {
    CSipPort* port = server->GetSipPort(1);
    port->HandleInviteMsg("555;user=x", 0, 20, false);
    port->SetCallingNumber("7001>");
    port->HandleInviteMsg("5551234", 0, 20, false);
    // Each refusal posts its own CPR_NUMBER_NOT_ALLOCATED, marks the port manager's record for
    // port 1 as a bad number, and leaves the line idle.
    EXPECT_EQ(poster.Results(),
              (std::vector<int32_t>{CPR_NUMBER_NOT_ALLOCATED, CPR_NUMBER_NOT_ALLOCATED}));
    EXPECT_EQ(ports.ports[1]->customer.failureCode, SIP_FAILURE_BAD_NUMBER);
    EXPECT_EQ(port->GetLineState(), SIP_LINESTATE_IDLE);
}

}  // namespace
