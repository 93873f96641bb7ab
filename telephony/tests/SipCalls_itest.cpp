// Whole calls through the dispatch thread, the throttle and the port against
// SIPp as the gateway, over UDP and TCP: each gateway behaviour ends in the
// result (and codes) the dialer core must see.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "events/CTelephonyEvent.h"
#include "telephony/sip/CSipDispatch.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/SipCallResults.h"
#include "telephony/tests/SipFakes.h"
#include "telephony/tests/SipTestSupport.h"
#include "testing/TestWait.h"
#include "testing/peers/SippRunner.h"

using namespace siptest;
using pyx::test::WaitUntil;

namespace {

// What the test does once the dial has run: nothing more, hang up after the results, transfer to
// "8000", hang up as soon as the line rings, or hang up while the transfer's REFER is still
// unanswered.
enum class Then { Nothing, Hangup, Transfer, HangupWhenRinging, HangupWhileReferring };

// One gateway behaviour. Fields are set by position in kCases, so a row that sets ringTimeoutSec
// or verdictSettingsOff must also spell out every field before it, as "noAnswer" and
// "lowEnergyOff" do.
struct CallCase {
    const char* name;
    const char* scenario;
    // Read in pairs. {"cause", "100", "extra", "Min-SE: 1800"} becomes -key cause 100 -key extra
    // "Min-SE: 1800"; a trailing odd name is dropped.
    std::vector<std::string> keys;  // -key name value pairs
    std::vector<int32_t> results;   // results posted, in order
    Then then;
    std::vector<int32_t> resultsAfter;         // after the follow-up request
    int32_t responseCode;                      // stored in the customer record (0: not checked)
    int32_t eventCode = TEL_EVENT_CONNECTION;  // of the last event
    // Passed to DialChannel, and it also stretches the wait for the first results (see the timeout
    // in the test body).
    int32_t ringTimeoutSec = 30;
    // The dialer's low-energy and piano-tone settings at 0 (else at 1).
    bool verdictSettingsOff = false;
};

// The bool is the transport: true runs the case over TCP, false over UDP.
class SipCallsTest : public ::testing::TestWithParam<std::tuple<CallCase, bool>> {
protected:
    // Polls the poster until it holds at least n results. Returns false if the time runs out
    // first, so a test can log what did arrive.
    bool WaitResults(size_t n, int timeoutMs = 5000) {
        return WaitUntil([&] { return poster.Results().size() >= n; },
                         std::chrono::milliseconds(timeoutMs));
    }
    // Created per test and wired into the server by SetCoreServices and SetCoreSettings. The SIP
    // thread writes into them while the test thread reads.
    FakePortManager ports;
    FakePoster poster;
    FakeSettings settings;
};

// Joins the results with a trailing space, for failure messages. An empty vector gives an empty
// string.
std::string Show(const std::vector<int32_t>& v) {
    std::string s;
    for (int32_t x : v) s += std::to_string(x) + " ";
    return s;
}

TEST_P(SipCallsTest, GatewayBehaviourEndsInItsResult) {
    const CallCase& c = std::get<0>(GetParam());
    const bool tcp = std::get<1>(GetParam());
    peers::SippRunner sipp;
    peers::SippOptions o;
    o.scenario = ScenarioPath(c.scenario);
    o.tcp = tcp;
    // SIPp's -m caps the run at one call, so SIPp exits by itself once that call ends; sipp.Wait
    // below depends on this.
    o.args = {"-m", "1"};
    for (size_t i = 0; i + 1 < c.keys.size(); i += 2) {
        o.args.push_back("-key");
        o.args.push_back(c.keys[i]);
        o.args.push_back(c.keys[i + 1]);
    }
    ASSERT_TRUE(sipp.Start(o));
    ASSERT_TRUE(sipp.WaitReady(5000));

    auto* server = CSipUATelephonyServer::Instance();
    auto* dispatch = new CSipDispatch(server);
    server->SetCoreServices(&ports, &poster, nullptr);
    // Both dialer verdict settings follow the one case flag. Only "lowEnergyOff" and
    // "pianoToneOff" turn them off.
    settings.lowEnergy = settings.piano = !c.verdictSettingsOff;
    server->SetCoreSettings(&settings);
    server->SetWorkers(dispatch);
    server->SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
    server->SetLongValue("L_CONFIG_SIP_SERVER_PORT_NUMBER", sipp.Port());
    server->SetLongValue("L_CONFIG_SIP_DIALER_PORT_NUMBER", peers::FindFreeLoopbackPort(tcp));
    // The transport key takes 2 for TCP and 1 for UDP, matching the transport SIPp was started
    // with.
    server->SetLongValue("L_CONFIG_SIP_SERVER_TRANSPORT_TYPE", tcp ? 2 : 1);
    server->SetLongValue("L_CONFIG_DIAL_TONE_DELAY", 30);
    ASSERT_TRUE(server->Start());
    // A single mapped port, id 1. Every DialChannel, Hangup, GetSipPort and ports.ports lookup
    // below uses that id.
    auto map = PortMap({{1, "Station01"}});
    server->Init(map.data(), map.size());

    ASSERT_TRUE(dispatch->DialChannel(0, 1, "7001", "5551234", c.ringTimeoutSec, false));
    // The hang-up has to land while the call is ringing, so the test first waits for the port to
    // report RING_IN. In "cancelRacing200" this expects no result at all.
    if (c.then == Then::HangupWhenRinging) {
        CSipPort* port = server->GetSipPort(1);
        ASSERT_TRUE(WaitUntil([&] { return port->GetLineState() == SIP_LINESTATE_RING_IN; }))
            << c.name << ": line state " << port->GetLineState();
        dispatch->Hangup(0, 1);
    }
    // With the default 30 s ring time, 30 % 30 = 0 and the wait is 3000 ms. For "noAnswer" (1 s)
    // it is 3000 + 1000 = 4000 ms, giving the ring timeout time to fire.
    const bool got = WaitResults(c.results.size(), 3000 + 1000 * (c.ringTimeoutSec % 30));
    // EXPECT, not ASSERT, so the SIPp logs below are still collected and the server is still
    // stopped when results are missing.
    EXPECT_TRUE(got) << c.name << ": got " << Show(poster.Results());
    if (got && c.then == Then::Hangup) {
        dispatch->Hangup(0, 1);
    } else if (got && c.then == Then::HangupWhileReferring) {
        // The transfer's time-out with the REFER unanswered: the hang-up
        // must not wait for the REFER's own end.
        dispatch->Transfer(0, 1, "8000");
        CSipPort* port = server->GetSipPort(1);
        ASSERT_TRUE(WaitUntil([&] { return port->GetLineState() == SIP_LINESTATE_REFER_SENT; }))
            << c.name << ": line state " << port->GetLineState();
        dispatch->Hangup(0, 1);
    } else if (got && c.then == Then::Transfer) {
        dispatch->Transfer(0, 1, "8000");
        // Waits for the total count, because the transfer's outcome is posted after the first
        // results.
        EXPECT_TRUE(WaitResults(c.results.size() + c.resultsAfter.size()))
            << c.name << ": got " << Show(poster.Results());
        // A refused transfer leaves the call up: the dialer core hangs up.
        if (!poster.Results().empty() && poster.Results().back() == CPR_ERROR)
            dispatch->Hangup(0, 1);
    }
    // SIPp's exit code shows whether the gateway side saw the message flow its scenario expects,
    // for example the BYE or CANCEL.
    EXPECT_TRUE(sipp.Wait(5000)) << c.name << "\n" << sipp.ErrorLog() << sipp.MessageLog();
    EXPECT_EQ(sipp.ExitCode(), 0) << c.name << "\n" << sipp.ErrorLog() << sipp.MessageLog();
    if (!got) ADD_FAILURE() << sipp.ErrorLog() << sipp.ScreenLog();
    // A pause before the exact comparison, so a result posted after the expected ones is caught as
    // an extra entry.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // late events would show
    // The full expected sequence is the results before the follow-up, then those after it.
    std::vector<int32_t> want = c.results;
    want.insert(want.end(), c.resultsAfter.begin(), c.resultsAfter.end());
    EXPECT_EQ(poster.Results(), want) << c.name;
    {
        // The events vector is filled on the SIP thread, so it is read under the poster's own
        // lock.
        std::lock_guard<std::mutex> l(poster.lock);
        if (!poster.events.empty()) {
            EXPECT_EQ(poster.events.back().code, c.eventCode) << c.name;
        }
    }
    FakeCustomer& customer = ports.ports[1]->customer;
    if (c.responseCode != 0) {
        // A polled wait: the response code is written on the SIP thread and may arrive after the
        // results.
        EXPECT_TRUE(WaitUntil([&] { return customer.ResponseCode() == c.responseCode; }))
            << c.name << ": response code " << customer.ResponseCode();
    }
    if (c.eventCode == TEL_EVENT_TRANSFER_COMPLETE) {
        // The final NOTIFY's 200 ends the transfer: the port is free again.
        CSipPort* port = server->GetSipPort(1);
        EXPECT_TRUE(WaitUntil([&] {
            // The port must be both back at the idle line state and at call stage 0 before the
            // check passes.
            return port->GetLineState() == SIP_LINESTATE_IDLE && port->GetCallStage() == 0;
        })) << "line state " << port->GetLineState() << ", call stage " << port->GetCallStage();
        EXPECT_EQ(ports.ports[1]->transferCompleted.load(), 1);
    }
    // Every call, including the cancel race, must have stored a 32-character call GUID in the
    // customer record.
    EXPECT_EQ(customer.Guid().size(), 32u);
    EXPECT_TRUE(server->Stop());
    sipp.Stop();
    // The server's workers point at this dispatch, so it is deleted only after Stop.
    delete dispatch;
}

// Each row runs twice, once per transport (see the Combine below).
const CallCase kCases[] = {
    {"answer", "uas_answer_bye.xml", {}, {CPR_VOICE}, Then::Hangup, {}, 0},
    {"busy", "uas_final_486.xml", {}, {CPR_BUSY}, Then::Nothing, {}, 486},
    {"notFound", "uas_final_404.xml", {}, {CPR_NUMBER_NOT_ALLOCATED}, Then::Nothing, {}, 404},
    {"unavailable", "uas_final_503.xml", {}, {CPR_NODIALTONE}, Then::Nothing, {}, 503},
    {"decline", "uas_final_603.xml", {}, {CPR_ERROR}, Then::Nothing, {}, 603},
    {"q850Unallocated", "uas_183_q850.xml", {}, {CPR_NUMBER_NOT_ALLOCATED}, Then::Hangup, {}, 183},
    {"answeringMachine",
     "uas_update_verdict.xml",
     {"verdict", "Asm"},
     {CPR_ANSWERING_MACHINE},
     Then::Hangup,
     {},
     0},
    {"liveSpeech", "uas_update_verdict.xml", {"verdict", "LS"}, {CPR_VOICE}, Then::Hangup, {}, 0},
    {"fax", "uas_update_verdict.xml", {"verdict", "FT"}, {CPR_FAX}, Then::Hangup, {}, 0},
    {"lowEnergy", "uas_update_verdict.xml", {"verdict", "LV"}, {CPR_LOW_VOICE}, Then::Hangup, {}, 0},
    {"lowEnergyOff",
     "uas_update_verdict.xml",
     {"verdict", "LV"},
     {CPR_VOICE},
     Then::Hangup,
     {},
     0,
     TEL_EVENT_CONNECTION,
     30,
     true},
    {"pianoTone",
     "uas_update_verdict.xml",
     {"verdict", "Piano"},
     {CPR_NUMBER_NOT_ALLOCATED},
     Then::Hangup,
     {},
     0},
    // Not taken as a verdict: the wait for one runs out.
    {"pianoToneOff",
     "uas_update_verdict.xml",
     {"verdict", "Piano"},
     {CPR_ERROR},
     Then::Hangup,
     {},
     0,
     TEL_EVENT_CONNECTION,
     30,
     true},
    {"sitNoCircuit",
     "uas_update_verdict.xml",
     {"verdict", "SitNC"},
     {CPR_NODIALTONE},
     Then::Hangup,
     {},
     0},
    {"unknownVerdict",
     "uas_update_verdict.xml",
     {"verdict", "Xyz"},
     {CPR_ERROR},
     Then::Hangup,
     {},
     0},
    {"transferDone",
     "uas_refer.xml",
     {},
     {CPR_VOICE},
     Then::Transfer,
     {CPR_VOICE},
     10200,
     TEL_EVENT_TRANSFER_COMPLETE},
    {"transferRefused",
     "uas_refer_refused.xml",
     {},
     {CPR_VOICE},
     Then::Transfer,
     {CPR_ERROR},
     10403},
    // A 422 ends the call through the table, whatever the stack does next.
    {"sessionTooSmallCause100MinSE",
     "uas_final_422.xml",
     {"cause", "100", "extra", "Min-SE: 1800"},
     {CPR_STOPPED},
     Then::Nothing,
     {},
     422},
    {"sessionTooSmallCause100",
     "uas_final_422.xml",
     {"cause", "100", "extra", "Subject: no Min-SE"},
     {CPR_STOPPED},
     Then::Nothing,
     {},
     422},
    {"sessionTooSmallCause0MinSE",
     "uas_final_422.xml",
     {"cause", "0", "extra", "Min-SE: 1800"},
     {CPR_ERROR},
     Then::Nothing,
     {},
     422},
    {"sessionTooSmallCause0",
     "uas_final_422.xml",
     {"cause", "0", "extra", "Subject: no Min-SE"},
     {CPR_ERROR},
     Then::Nothing,
     {},
     422},
    {"noAnswer",
     "uas_cancel.xml",
     {},
     {CPR_NOANSWER},
     Then::Hangup,
     {},
     0,
     TEL_EVENT_CONNECTION,
     1},
    {"cancelRacing200", "uas_cancel_race.xml", {}, {}, Then::HangupWhenRinging, {}, 0},
    {"hangupWithReferPending",
     "uas_refer_unanswered.xml",
     {},
     {CPR_VOICE},
     Then::HangupWhileReferring,
     {},
     0},
};

// Combine pairs every case with false and true. The name generator appends the transport, giving
// test names such as "answerUdp" and "answerTcp", so case names must be valid identifiers.
INSTANTIATE_TEST_SUITE_P(Gateway, SipCallsTest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Tcp" : "Udp");
                         });

}  // namespace
