// Line states, timers and results of a SIP port, driven by a test clock.
#include "telephony/sip/CSipPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/SipCallResults.h"
#include "telephony/tests/SipFakes.h"

using namespace siptest;

namespace {

// Each test builds a fresh server and port whose clock reads m_now, so time moves only through
// Tick.
class SipPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<CSipUATelephonyServer>();
        // The clock returns m_now atomically because the threaded test below reads it from a
        // second thread.
        m_server->SetClock([this] { return m_now.load(); });
        m_server->SetCoreServices(&m_ports, &m_poster, nullptr);
        m_core.id = 7;
        m_core.SetStationName("Station07");
        m_port = std::make_unique<CSipPort>(m_server.get(), nullptr, &m_core);
    }
    // Tick adds one to the clock and runs the port's tick, once per simulated second.
    void Tick(int seconds = 1) {
        for (int i = 0; i < seconds; ++i) {
            m_now += 1;
            m_port->HandleTimerTick();
        }
    }
    // Brings the port through a call to RING_IN at the current time.
    void Ring(int dialTimeout) {
        // Ring sets the dial time-out first and marks the port dialing. It goes off hook and then
        // receives a 180, which puts the port in RING_IN with the ring start at the current time.
        m_port->SetDialTimeout(dialTimeout);
        m_port->MarkDialing();
        m_port->onOffHook(nullptr);
        SipMsg ringing;
        ringing.status = 180;
        m_port->onOffered(nullptr, ringing);
    }

    // The clock starts at a large value, so that time zero is never mistaken for a real time.
    std::atomic<int64_t> m_now{1000000};
    FakePortManager m_ports;
    FakePoster m_poster;
    FakeCorePort m_core;
    std::unique_ptr<CSipUATelephonyServer> m_server;
    std::unique_ptr<CSipPort> m_port;
};

// Names exist for states 0 to 13. Any other value, including negative ones, gets "State not
// found".
TEST_F(SipPortTest, StartsIdleWithGatewayAnalysisPendingAndNamesItsStates) {
    EXPECT_EQ(m_port->GetLineState(), SIP_LINESTATE_IDLE);
    EXPECT_EQ(m_port->GetFlags(), SIP_PORT_FLAG_GW_CPA_PENDING);
    EXPECT_EQ(m_port->GetChannel()->GetPortIndex(), 7);
    EXPECT_STREQ(SipLineStateName(0), "SIP_LINESTATE_UNKNOWN");
    EXPECT_STREQ(SipLineStateName(13), "SIP_LINESTATE_HANGING_UP");
    EXPECT_STREQ(SipLineStateName(14), "State not found");
    EXPECT_STREQ(SipLineStateName(-1), "State not found");
}

// With the dial tone delay at 0, the first tick in the same second already reports no dial tone.
// That same condition is reported only once, however many ticks follow.
TEST_F(SipPortTest, NoDialToneIsReportedOnceOnTheFirstTickWithDelayZero) {
    m_port->MarkDialing();
    m_port->HandleTimerTick();  // same second: a delay of 0 is already reached
    EXPECT_EQ(m_poster.Results(), std::vector<int32_t>{CPR_NODIALTONE});
    Tick(5);  // the condition still holds: not reported again every second
    EXPECT_EQ(m_poster.Results(), std::vector<int32_t>{CPR_NODIALTONE});
    ASSERT_EQ(m_poster.events.size(), 1u);
    EXPECT_EQ(m_poster.events[0].port, 7);
    EXPECT_EQ(m_poster.events[0].code, TEL_EVENT_CONNECTION);
}

// The 100 s dial tone delay keeps the no-dial-tone check out of the way. With a 3 s time-out,
// ticks 1 and 2 report nothing, tick 3 reports no answer, and later ticks repeat nothing.
TEST_F(SipPortTest, NoAnswerFiresAtTheTimeOutItself) {
    m_server->SetLongValue("L_CONFIG_DIAL_TONE_DELAY", 100);
    Ring(3);
    Tick(2);
    EXPECT_TRUE(m_poster.Results().empty());
    Tick(1);
    EXPECT_EQ(m_poster.Results(), std::vector<int32_t>{CPR_NOANSWER});
    Tick(3);
    EXPECT_EQ(m_poster.Results().size(), 1u);
    EXPECT_EQ(m_port->GetLineState(), SIP_LINESTATE_RING_IN);  // timers do not change the state
}

// Once the gateway announces its analysis, the connect itself posts no result. With a 2 s CPA
// time-out, two ticks pass quietly and the third posts CPR_ERROR with SIP_FAILURE_NO_CPA_RESULT.
TEST_F(SipPortTest, NoCpaDetectionNeedsMoreThanItsTimeOut) {
    m_server->SetLongValue("L_CONFIG_CPA_DIALER_TIMEOUT", 2);
    m_port->SetAnswerDetect(true);
    Ring(60);
    m_port->SetGatewayCPAPending(false);  // the gateway announced its analysis
    SipMsg ok;
    ok.status = 200;
    m_port->onConnected(nullptr, ok);
    EXPECT_TRUE(m_poster.Results().empty());  // the result is the gateway's to give
    Tick(2);
    EXPECT_TRUE(m_poster.Results().empty());
    Tick(1);
    EXPECT_EQ(m_poster.Results(), std::vector<int32_t>{CPR_ERROR});
    EXPECT_EQ(m_core.customer.failureCode, SIP_FAILURE_NO_CPA_RESULT);
    // A new state with the same condition reports again, once.
    m_port->SetLineState(SIP_LINESTATE_CPA_START);
    Tick(2);
    EXPECT_EQ(m_poster.Results(), (std::vector<int32_t>{CPR_ERROR, CPR_ERROR}));
}

// A second provisional response (183) keeps call stage 2 and the first ring time. The no-answer
// time-out therefore still fires 3 s after the 180.
TEST_F(SipPortTest, DuplicateProvisionalKeepsTheRingStart) {
    m_server->SetLongValue("L_CONFIG_DIAL_TONE_DELAY", 100);
    Ring(3);
    Tick(2);
    SipMsg again;
    again.status = 183;
    m_port->onOffered(nullptr, again);
    EXPECT_EQ(m_port->GetCallStage(), 2);
    Tick(1);  // 3 s after the first provisional, not the second
    EXPECT_EQ(m_poster.Results(), std::vector<int32_t>{CPR_NOANSWER});
}

// Voice is reported on connect unless answer detection is on and the gateway has announced its own
// analysis. A 200 without SDP while still off hook reports an error with SIP_FAILURE_BAD_200 and
// keeps the OFF_HOOK state.
TEST_F(SipPortTest, ConnectReportsVoiceOrAnError) {
    struct Case {
        const char* name;
        bool ring, answerDetect, announced;
        std::vector<int32_t> results;
        int32_t state, failure;
    } cases[] = {
        {"ringing, not announced", true, true, false, {CPR_VOICE}, SIP_LINESTATE_CONNECTED, 0},
        {"ringing, answer detect off", true, false, true, {CPR_VOICE}, SIP_LINESTATE_CONNECTED, 0},
        {"ringing, gateway analyses", true, true, true, {}, SIP_LINESTATE_CONNECTED, 0},
        {"200 without SDP while off hook",
         false,
         true,
         false,
         {CPR_ERROR},
         SIP_LINESTATE_OFF_HOOK,
         SIP_FAILURE_BAD_200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Calling SetUp again rebuilds the server and port for each case. The poster's events and
        // the core's customer outlive SetUp, so they are cleared by hand.
        SetUp();
        m_poster.events.clear();
        m_core.customer = FakeCustomer();
        m_port->SetAnswerDetect(c.answerDetect);
        m_port->MarkDialing();
        m_port->onOffHook(nullptr);
        if (c.ring) {
            SipMsg r;
            r.status = 180;
            m_port->onOffered(nullptr, r);
        }
        // An announced analysis means the gateway's CPA is no longer pending.
        m_port->SetGatewayCPAPending(!c.announced);
        SipMsg ok;
        ok.status = 200;
        m_port->onConnected(nullptr, ok);
        EXPECT_EQ(m_poster.Results(), c.results);
        EXPECT_EQ(m_port->GetLineState(), c.state);
        EXPECT_EQ(m_core.customer.failureCode, c.failure);
    }
}

// A 200 carrying an SDP body while off hook is treated as the answer first. The port then passes
// the state check as CONNECTED and reports voice.
TEST_F(SipPortTest, OkWithSdpWhileOffHookRingsBeforeTheStateCheck) {
    m_port->MarkDialing();
    m_port->onOffHook(nullptr);
    SipMsg ok;
    ok.status = 200;
    ok.contentType = "application/sdp";
    ok.body = "v=0\r\no=gw 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
    m_port->onConnected(nullptr, ok);
    EXPECT_TRUE(m_port->IsSdpAnswered());
    EXPECT_EQ(m_port->GetLineState(), SIP_LINESTATE_CONNECTED);
    EXPECT_EQ(m_poster.Results(), std::vector<int32_t>{CPR_VOICE});
}

// onIdle alone does not complete an active transfer; only SetLineState to IDLE does.
TEST_F(SipPortTest, TransferCompletesOnlyThroughSetLineState) {
    m_port->onReferActive();
    m_port->onIdle();
    EXPECT_EQ(m_core.transferCompleted.load(), 0);
    m_port->onReferActive();
    m_port->SetLineState(SIP_LINESTATE_IDLE);
    EXPECT_EQ(m_core.transferCompleted.load(), 1);
}

// A failure returns the port to idle and stage 0, and drops the dialog set and the client session.
TEST_F(SipPortTest, FailureResetsTheCall) {
    Ring(30);
    m_port->onFailure(SipMsg());
    EXPECT_EQ(m_port->GetLineState(), SIP_LINESTATE_IDLE);
    EXPECT_EQ(m_port->GetCallStage(), 0);
    EXPECT_EQ(m_port->GetAppDialogSet(), nullptr);
    EXPECT_EQ(m_port->GetClientSession(), nullptr);
}

// The response code, the gateway host and the Q.850 cause are stored only with both a call
// instance and a record. The host is cut to 15 characters ("gateway-host-wi"), and a null host
// leaves the last value in place. The dial tick needs only the call instance, so 79 is dropped
// once that is gone.
TEST_F(SipPortTest, CustomerSettersNeedACallAndARecord) {
    m_port->SetSIPResponseCode(486);
    m_port->SetGWHost("gateway-host-with-long-name");
    m_port->SetGWHost(nullptr);
    m_port->SetDialTick(77);
    EXPECT_EQ(m_core.customer.responseCode, 486);
    EXPECT_EQ(m_core.customer.gwHost, "gateway-host-wi");
    EXPECT_EQ(m_core.dialTick, 77u);
    m_core.hasRecord = false;
    m_port->SetQ850Cause(16);
    m_port->SetDialTick(78);  // needs only the call instance
    EXPECT_EQ(m_core.customer.cause, 0);
    EXPECT_EQ(m_core.dialTick, 78u);
    m_core.callInstance = false;
    m_port->SetSIPFailureCode(50100);
    m_port->SetDialTick(79);
    EXPECT_EQ(m_core.customer.failureCode, 0);
    EXPECT_EQ(m_core.dialTick, 78u);
}

// The ticker thread calls HandleTimerTick as fast as it can while 2000 calls run through ring,
// connect and idle on the test thread. The last call must still leave the port idle.
TEST_F(SipPortTest, TickAndCallbacksMayRunOnDifferentThreads) {
    // The dispatch thread ticks while the user-agent thread moves the call on.
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) m_port->HandleTimerTick();
    });
    for (int i = 0; i < 2000; ++i) {
        Ring(1000);
        SipMsg ok;
        ok.status = 200;
        m_port->onConnected(nullptr, ok);
        m_port->onIdle();
    }
    stop = true;
    ticker.join();
    EXPECT_EQ(m_port->GetLineState(), SIP_LINESTATE_IDLE);
}

}  // namespace
