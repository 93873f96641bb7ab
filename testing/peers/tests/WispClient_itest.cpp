// The station client through the real softphone server (dispatch thread,
// socket reader, timers) against station server simulators on loopback, with
// its configuration fetched over TFTP from a simulated file service:
// registration and keep-alives, failover to the standby and back, a reset,
// malformed frames, an outbound call per outcome, and both transfers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "events/CEventDistributor.h"
#include "events/CTelephonyEvent.h"
#include "telephony/cpa/CCPAManager.h"
#include "telephony/phone/CSoftphoneChannel.h"
#include "telephony/phone/CSoftphoneDialDispatch.h"
#include "telephony/phone/CSoftphoneServer.h"
#include "telephony/phone/CWispClient.h"
#include "telephony/phone/WispProtocol.h"
#include "telephony/tests/AudioFixtures.h"
#include "telephony/tests/CPAFakes.h"
#include "testing/TestWait.h"
#include "testing/peers/StationServerSim.h"
#include "testing/peers/StationTftpSim.h"

using pyx::test::WaitUntil;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kPort = 7;
constexpr auto kLong = 30s;

struct Event {
    int32_t code;
    int32_t state;
    std::string text;
    int32_t port;
    int32_t sequence;
};

class EventLog : public CEventListener {
public:
    bool OnEvent(void* data) override {
        const auto* e = static_cast<const CTelephonyEvent*>(data);
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back({e->GetEventCode(), e->GetConnectionState(), e->GetText(),
                            e->GetPortIndex(), e->GetCallSequence()});
        return true;
    }
    size_t Count(int32_t code, int32_t state = -1) {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (const Event& e : m_events)
            if (e.code == code && (state < 0 || e.state == state)) ++n;
        return n;
    }
    bool WaitFor(int32_t code, int32_t state, size_t count = 1,
                 std::chrono::milliseconds bound = kLong) {
        return WaitUntil([&] { return Count(code, state) >= count; }, bound);
    }
    std::vector<Event> Take() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    std::string Dump() {
        std::string s;
        for (const Event& e : Take())
            s += std::to_string(e.code) + "/" + std::to_string(e.state) + " ";
        return s;
    }

private:
    std::mutex m_lock;
    std::vector<Event> m_events;
};

class WispClientTest : public ::testing::Test {
protected:
    void TearDown() override {
        m_pServer->RemoveListener(&m_events);
        // The process's server destroys itself in its Stop.
        if (m_started) m_pServer->Stop();
    }

    // Starts sims (keep-alive m_keepAlive, 1 s unless set) listed by
    // priority, then the server with one port.
    void StartAll(size_t simCount, StationSimOptions options = {}, bool deviceFile = true) {
        options.keepAliveSeconds = m_keepAlive;
        options.standbyKeepAliveSeconds = m_keepAlive;
        std::vector<station_sim::Member> members;
        for (size_t i = 0; i < simCount; ++i) {
            m_sims.push_back(std::make_unique<StationServerSim>(options));
            ASSERT_TRUE(m_sims.back()->Start());
            members.push_back({"127.0.0.1", m_sims.back()->Port(), static_cast<int>(i + 1)});
        }
        ASSERT_TRUE(m_tftp.Start());
        m_tftp.SetFile(deviceFile ? "DVKDA030042F007.cnf.xml" : "XMLDefault.cnf.xml",
                       station_sim::DeviceConfigXml(members));

        m_pServer->AddListener(&m_events);
        m_pServer->SetInstanceNumber(3);
        m_pServer->SetLongValue("L_SP_CONFIG_DIALER_ID", 42);
        m_pServer->SetLongValue("L_SP_CONFIG_NUM_CHANNELS", 1);
        m_pServer->SetStringValue("S_SP_CONFIG_PORT_INDEXES", "7;");
        m_pServer->SetStringValue("L_SP_CONFIG_IP_ADDR", "127.0.0.1");
        m_pServer->SetLongValue("L_SP_CONFIG_DIAL_TONE_DELAY", 1);
        WispClientOptions o;
        o.tftpPort = m_tftp.Port();
        o.tftp.attempts = 2;
        o.tftp.retryDelayMs = 10;
        o.tftp.receiveTimeoutMs = 2000;
        o.now = [this] { return static_cast<int64_t>(std::time(nullptr)) + m_offset.load(); };
        o.blindTransferMode = [this] { return m_blind.load(); };
        o.makeAnalysis = m_makeAnalysis;
        m_pServer->SetClientFactory(CWispClient::Factory(m_pServer, o));
        ASSERT_TRUE(m_pServer->Start());
        m_started = true;
    }

    StationServerSim& Sim(size_t i) { return *m_sims[i]; }
    CSoftphoneChannel& Channel() { return *m_pServer->GetSoftphoneChannel(kPort); }
    // Waits for done while the client's clock runs a failover check at each
    // tick: a connect to a server takes two checks (started, then found done).
    template <class Pred>
    bool Pump(Pred done, std::chrono::seconds bound = 60s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (WaitUntil(done, 1100ms)) return true;
            m_offset += 11;
        }
        return false;
    }

    bool Registered(size_t count = 1) {
        return Pump([&] { return m_events.Count(TEL_EVENT_UNBLOCKED) >= count; });
    }

    // A dial rings for a minute unless the request says otherwise.
    void Dial(const std::string& number, SoftphoneDialRequest request = {}) {
        request.noSignalTimeout = 30;
        if (request.noAnswerTimeout == 0) request.noAnswerTimeout = 60;
        Channel().SetDialRequest(request);
        Channel().SetPhone(number.c_str());
        ASSERT_TRUE(Channel().PostDial(number.c_str(), kPort));
    }

    CSoftphoneServer m_server;
    CSoftphoneServer* m_pServer = &m_server;
    EventLog m_events;
    StationTftpSim m_tftp;
    std::vector<std::unique_ptr<StationServerSim>> m_sims;
    std::atomic<int64_t> m_offset{0};
    std::atomic<bool> m_blind{false};
    uint32_t m_keepAlive = 1;
    WispAnalysisFactory m_makeAnalysis;
    cpatest::DetectorLog m_detector;
    std::atomic<int32_t> m_verdict{0};
    bool m_started = false;
};

SoftphoneDialRequest NoAnalysis() {
    SoftphoneDialRequest r;
    r.cpaDisabled = true;
    return r;
}

TEST_F(WispClientTest, RegistersUnderItsDeviceNameAndKeepsAlive) {
    StartAll(1);
    ASSERT_TRUE(Registered());
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_STATION_ASSIGNED, -1));
    EXPECT_EQ(m_tftp.Requests().front(), "DVKDA030042F007.cnf.xml");
    EXPECT_EQ(Sim(0).DeviceName(0), "DVKDA030042F007");
    for (uint32_t id : {wisp_send::StationVersionReqMsg, wisp_send::StationButtonTemplateReqMsg,
                        wisp_send::StationLineStatReqMsg, wisp_send::StationCapabilitesResMsg})
        EXPECT_TRUE(Sim(0).WaitFor(id, 1)) << std::hex << id;
    // Keep-alives go out each interval and are acknowledged: no loss.
    EXPECT_TRUE(Sim(0).WaitFor(wisp_send::KeepAliveMsg, 3, kLong));
    EXPECT_EQ(m_events.Count(TEL_EVENT_BLOCKED), 0u) << m_events.Dump();
    for (const Event& e : m_events.Take())
        if (e.code == TEL_EVENT_STATION_ASSIGNED) {
            EXPECT_EQ(e.text, "5000");
        }
}

TEST_F(WispClientTest, FallsBackToTheDefaultFileWhenTheDeviceHasNone) {
    StartAll(1, {}, /*deviceFile=*/false);
    ASSERT_TRUE(Registered());
    const auto asked = m_tftp.Requests();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked.front(), "DVKDA030042F007.cnf.xml");
    EXPECT_EQ(asked.back(), "XMLDefault.cnf.xml");
}

TEST_F(WispClientTest, SilentPrimaryFailsOverToStandbyAndBack) {
    StartAll(2);
    ASSERT_TRUE(Registered());
    // The failover check connects the second server as standby; it only
    // gets keep-alives.
    ASSERT_TRUE(Pump([&] { return Sim(1).Count(wisp_send::KeepAliveMsg) >= 1; }));
    EXPECT_EQ(Sim(1).Count(wisp_send::StationRegisterMsg), 0u);

    // The primary goes silent: after five unanswered keep-alives it is lost
    // and the station registers with the standby. The simulator records a
    // keep-alive before it decides to answer, so the last one recorded before
    // the silence may go unanswered and be one of the five; the exact count
    // is SilentPrimaryIsLostAtTheFifthUnansweredKeepAlive's, on a test clock.
    const size_t recorded = Sim(0).Count(wisp_send::KeepAliveMsg);
    Sim(0).SetFault(StationSimFault::Silence);
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_BLOCKED, -1, 1, 60s)) << m_events.Dump();
    EXPECT_GE(Sim(0).Count(wisp_send::KeepAliveMsg) - recorded, 4u);
    ASSERT_TRUE(Registered(2)) << m_events.Dump();
    EXPECT_EQ(Sim(1).DeviceName(0), "DVKDA030042F007");

    // The primary is back: the next check connects it, the token is granted,
    // the station unregisters from the standby and registers with the primary.
    Sim(0).SetFault(StationSimFault::None);
    ASSERT_TRUE(Pump([&] { return Sim(0).Count(wisp_send::StationTokenReqMsg) >= 1; }));
    ASSERT_TRUE(Sim(1).WaitFor(wisp_send::StationUnregisterMsg, 1, kLong));
    ASSERT_TRUE(Registered(3)) << m_events.Dump();
    EXPECT_EQ(m_events.Count(TEL_EVENT_BLOCKED), 2u);
    EXPECT_EQ(Sim(0).DeviceName(1), "DVKDA030042F007") << "registered on the new connection";
}

TEST_F(WispClientTest, SilentPrimaryIsLostAtTheFifthUnansweredKeepAlive) {
    // A keep-alive every 30 s; the client's clock moves only when the test
    // moves it (registration moved it less than an interval).
    m_keepAlive = 30;
    StartAll(1);
    ASSERT_TRUE(Registered());
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_STATION_ASSIGNED, -1));
    const size_t answered = Sim(0).Count(wisp_send::KeepAliveMsg);
    Sim(0).SetFault(StationSimFault::Silence);
    for (size_t sent = 1; sent <= 4; ++sent) {
        m_offset += 30;
        ASSERT_TRUE(Sim(0).WaitFor(wisp_send::KeepAliveMsg, answered + sent, kLong));
    }
    // A request is handled after the tick that sent the fourth has ended.
    ASSERT_TRUE(Channel().PostHangup());
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_HANGUP, -1));
    EXPECT_EQ(m_events.Count(TEL_EVENT_BLOCKED), 0u) << "lost at the fourth";
    // The fifth, 150 s after the last acknowledgement.
    m_offset += 30;
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_BLOCKED, -1)) << m_events.Dump();
    ASSERT_TRUE(Sim(0).WaitFor(wisp_send::KeepAliveMsg, answered + 5));
    EXPECT_EQ(Sim(0).Count(wisp_send::KeepAliveMsg), answered + 5);
}

TEST_F(WispClientTest, ResetUnregistersAndTheFailoverCheckReconnects) {
    StartAll(1);
    ASSERT_TRUE(Registered());
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_STATION_ASSIGNED, -1));
    ASSERT_TRUE(Sim(0).SendTo(0, station_sim::Reset(1)));
    ASSERT_TRUE(Sim(0).WaitFor(wisp_send::StationUnregisterMsg, 1));
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_BLOCKED, -1));
    ASSERT_TRUE(Registered(2)) << m_events.Dump();
    EXPECT_EQ(Sim(0).AcceptedCount(), 2u);
    EXPECT_EQ(Sim(0).DeviceName(1), "DVKDA030042F007");
    // A ready port lost no call: no error result.
    EXPECT_EQ(m_events.Count(TEL_EVENT_CONNECTION, CPR_ERROR), 0u);
    EXPECT_EQ(m_events.Count(TEL_EVENT_STATION_ASSIGNED), 1u) << "the number is reported once";
}

TEST_F(WispClientTest, MalformedFramesDropTheConnectionAndTheStationRegistersAgain) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> shortLength = station_sim::Frame(station_sim::IdOnly(0));
    shortLength[0] = 2;  // a body too short to hold its message id
    const Case cases[] = {
        {"length below a message id", shortLength},
        {"register ack cut to its id",
         station_sim::Frame(station_sim::IdOnly(wisp_read::StationRegisterAckMsg))},
    };
    StartAll(1);
    ASSERT_TRUE(Registered());
    size_t round = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Sim(0).SendRawTo(round - 1, c.bytes));
        ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_BLOCKED, -1, round)) << m_events.Dump();
        ++round;
        ASSERT_TRUE(Registered(round)) << m_events.Dump();
    }
}

// ---- calls ---------------------------------------------------------------------------

TEST_F(WispClientTest, EachOutcomeIsFiredOnceAndTheHangUpFreesThePort) {
    struct Case {
        const char* number;
        StationSimOutcome outcome;
        int32_t result;
    };
    const Case cases[] = {
        {"5551001", StationSimOutcome::Connect, CPR_VOICE},
        {"5551002", StationSimOutcome::Busy, CPR_BUSY},
        {"5551003", StationSimOutcome::Reorder, CPR_NUMBER_NOT_ALLOCATED},
        {"5551004", StationSimOutcome::NoSuchNumber, CPR_NUMBER_NOT_ALLOCATED},
        {"5551005", StationSimOutcome::NoAnswer, CPR_NOANSWER},
    };
    StartAll(1);
    for (const Case& c : cases) Sim(0).SetOutcome(c.number, c.outcome);
    ASSERT_TRUE(Registered());
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_STATION_ASSIGNED, -1));
    size_t hangups = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        const size_t before = m_events.Count(TEL_EVENT_CONNECTION, c.result);
        // Only the unanswered call waits for the no-answer time-out.
        SoftphoneDialRequest r = NoAnalysis();
        r.noAnswerTimeout = c.outcome == StationSimOutcome::NoAnswer ? 3 : 60;
        Dial(c.number, r);
        ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_CONNECTION, c.result, before + 1))
            << m_events.Dump();
        EXPECT_EQ(Sim(0).Dialled(0), c.number);
        // The result is not posted again while the call waits for its hang-up.
        const size_t keepAlives = Sim(0).Count(wisp_send::KeepAliveMsg);
        ASSERT_TRUE(Sim(0).WaitFor(wisp_send::KeepAliveMsg, keepAlives + 3, kLong));
        EXPECT_EQ(m_events.Count(TEL_EVENT_CONNECTION, c.result), before + 1) << m_events.Dump();
        ASSERT_TRUE(Channel().PostHangup());
        ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_HANGUP, -1, ++hangups)) << m_events.Dump();
        // The no-answer drop hung up already: the core's hang-up finds the port free.
        if (c.outcome == StationSimOutcome::NoAnswer) {
            ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_HANGUP, -1, ++hangups));
        }
    }
    EXPECT_EQ(m_events.Count(TEL_EVENT_CONNECTION, CPR_OFF_HOOK), std::size(cases));
}

TEST_F(WispClientTest, NoAnswerTimeIsTheDialsOwnNotTheServerWideValue) {
    StartAll(1);
    Sim(0).SetOutcome("5556000", StationSimOutcome::NoAnswer);
    ASSERT_TRUE(Registered());
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_STATION_ASSIGNED, -1));
    SoftphoneDialRequest r = NoAnalysis();
    r.noAnswerTimeout = 60;
    Dial("5556000", r);
    // Another port's later dial leaves its own time-out server-wide.
    m_pServer->SetLongValue("DLG_CONFIG_CA_CNOANSWER", 5);
    ASSERT_TRUE(WaitUntil([&] { return Sim(0).Dialled(0) == "5556000"; }, kLong));

    // Ringing for 30 s: past the server-wide value, short of the dial's.
    m_offset += 30;
    const size_t keepAlives = Sim(0).Count(wisp_send::KeepAliveMsg);
    ASSERT_TRUE(Sim(0).WaitFor(wisp_send::KeepAliveMsg, keepAlives + 2, kLong));
    EXPECT_EQ(m_events.Count(TEL_EVENT_CONNECTION, CPR_NOANSWER), 0u) << m_events.Dump();

    m_offset += 31;
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_CONNECTION, CPR_NOANSWER)) << m_events.Dump();
    // The station drops the unanswered call itself.
    ASSERT_TRUE(Sim(0).WaitFor(wisp_send::StationOnHookMsg, 1));
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_HANGUP, -1)) << m_events.Dump();
}

TEST_F(WispClientTest, NoDialToneWithoutAConfiguredLimitLeavesThePortInService) {
    StationSimOptions o;
    o.outcome = StationSimOutcome::NoDialTone;
    StartAll(1, o);
    ASSERT_TRUE(Registered());
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_STATION_ASSIGNED, -1));
    // "L_SP_CONSECUTIVE_DIALTONES" is 0: every failure hangs up and the
    // station stays ready for the next dial.
    for (size_t i = 1; i <= 3; ++i) {
        Dial("5552000", NoAnalysis());
        ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_CONNECTION, CPR_NODIALTONE, i)) << m_events.Dump();
        ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_HANGUP, -1, i));
        ASSERT_TRUE(Sim(0).WaitFor(wisp_send::StationOnHookMsg, i));
    }
}

TEST_F(WispClientTest, MachineGreetingInTheCallsAudioIsAnAnsweringMachine) {
    using namespace audiotest;
    StationSimOptions o;
    const Samples greeting = Join({Noise(1).Make(300, 8), Babble(4000)});
    o.rtpAudio = Encode(greeting, false);
    StartAll(1, o);
    ASSERT_TRUE(Registered());
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_STATION_ASSIGNED, -1));
    SoftphoneDialRequest r;
    r.answerDetect = true;
    r.cpaActiveThreshold = 32;
    r.cpaAnalysisPeriod = 1592;
    r.cpaMinSilencePeriod = 608;
    r.cpaMinNoiseFloor = 1000;
    r.cpaMaxNoiseFloor = 1000;
    r.cpaMinValidSpeech = 112;
    r.cpaMaxTimeAnalysis = 8000;
    r.cpaMaxTermToneAnalysis = 30000;
    Dial("5553000", r);
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_CONNECTION, CPR_CADENCE_BREAK)) << m_events.Dump();
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_CONNECTION, CPR_ANSWERING_MACHINE)) << m_events.Dump();
    EXPECT_GT(Sim(0).RtpPacketsSent(), 0u);
    EXPECT_EQ(m_events.Count(TEL_EVENT_CONNECTION, CPR_VOICE), 0u);
    ASSERT_TRUE(Channel().PostHangup());
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_HANGUP, -1));
}

TEST_F(WispClientTest, EachAnalysisVerdictIsReportedAsItsCallResult) {
    struct Case {
        const char* what;
        int32_t verdict;
        int32_t result;
    };
    const Case cases[] = {
        {"voice", CPA_VOICE, CPR_VOICE},
        {"low voice", CPA_LOW_VOICE, CPR_LOW_VOICE},
        {"fax", CPA_FAX_DETECT, CPR_FAX},
        {"terminating tone", CPA_TERMINATING_TONE_DETECT, CPR_ANSWERING_MACHINE},
    };
    // The real analysis manager takes the call's audio; its detector gives
    // the case's verdict at the first samples.
    m_detector.onFeed = [this](CCPAListener* listener, size_t total) {
        if (const int32_t v = m_verdict.exchange(0))
            listener->HandleCPAMessage({v, static_cast<int32_t>(total)});
    };
    m_makeAnalysis = [this](CCPAListener* owner) {
        CPAAnalysisParts parts;
        parts.answerDetector = std::make_unique<cpatest::FakeAnswerDetector>(&m_detector);
        return std::make_unique<CCPAManager>(owner, std::move(parts));
    };
    // The results of the calls, in order: all but the call's progress.
    auto results = [&] {
        std::vector<int32_t> v;
        for (const Event& e : m_events.Take())
            if (e.code == TEL_EVENT_CONNECTION && e.state != CPR_OFF_HOOK &&
                e.state != CPR_RING_OUT && e.state != CPR_CADENCE_BREAK)
                v.push_back(e.state);
        return v;
    };
    StartAll(1);
    ASSERT_TRUE(Registered());
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_STATION_ASSIGNED, -1));
    size_t call = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++call;
        m_verdict = c.verdict;
        SoftphoneDialRequest r;
        r.answerDetect = true;
        r.jitterDelay = 60;
        r.cpaMaxTimeAnalysis = 60000;  // no time-out verdict of its own
        Dial("555800" + std::to_string(call), r);
        ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_CONNECTION, CPR_CADENCE_BREAK, call))
            << m_events.Dump();
        ASSERT_TRUE(WaitUntil([&] { return results().size() >= call; }, kLong)) << m_events.Dump();
        EXPECT_EQ(results().back(), c.result) << m_events.Dump();
        ASSERT_TRUE(Channel().PostHangup());
        ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_HANGUP, -1, call)) << m_events.Dump();
    }
    EXPECT_EQ(results().size(), std::size(cases)) << "one result a call: " << m_events.Dump();
}

TEST_F(WispClientTest, TransferBySecondLineCompletesAndFreesThePort) {
    StartAll(1);
    ASSERT_TRUE(Registered());
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_STATION_ASSIGNED, -1));
    Dial("5554000", NoAnalysis());
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_CONNECTION, CPR_VOICE)) << m_events.Dump();
    ASSERT_TRUE(Channel().PostTransfer("6001"));
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_TRANSFER_COMPLETE, CPR_VOICE)) << m_events.Dump();
    EXPECT_EQ(Sim(0).Dialled(0), "6001") << "the transfer number is keyed on the second line";
    // The completion is reported as the second press is sent: the station
    // may not have read it yet.
    auto transferKeys = [&] {
        size_t n = 0;
        for (const StationSimFrame& f : Sim(0).Frames())
            if (f.id == wisp_send::StationSoftKeyEventMsg && f.body.size() >= 8 &&
                f.body[4] == kWispSoftKeyTransfer)
                ++n;
        return n;
    };
    WaitUntil([&] { return transferKeys() >= 2; });
    EXPECT_EQ(transferKeys(), 2u) << "one press opens the second line, one joins the calls";
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_HANGUP, -1)) << m_events.Dump();
    EXPECT_EQ(m_events.Count(TEL_EVENT_TRANSFER_COMPLETE, CPR_ERROR), 0u);
    // The port takes the next call.
    const size_t offHooks = Sim(0).Count(wisp_send::StationOffHookMsg);
    Dial("5554001", NoAnalysis());
    ASSERT_TRUE(Sim(0).WaitFor(wisp_send::StationOffHookMsg, offHooks + 1));
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_CONNECTION, CPR_VOICE, 2)) << m_events.Dump();
}

TEST_F(WispClientTest, BlindTransferIsCompletedByThePrimaryLinesOnHook) {
    m_blind = true;
    StartAll(1);
    ASSERT_TRUE(Registered());
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_STATION_ASSIGNED, -1));
    // Refused before the call is connected.
    ASSERT_TRUE(Channel().PostTransfer("6002"));
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_TRANSFER_COMPLETE, CPR_ERROR)) << m_events.Dump();

    Dial("5555000", NoAnalysis());
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_CONNECTION, CPR_VOICE)) << m_events.Dump();
    ASSERT_TRUE(Channel().PostTransfer("6002"));
    // Nothing goes to the server; the transfer happens elsewhere and the
    // server clears the first line.
    const uint32_t ref = Sim(0).CallRef(0);
    ASSERT_TRUE(WaitUntil([&] { return ref != 0; }));
    ASSERT_TRUE(Sim(0).SendTo(0, station_sim::CallState(station_sim::kCallStateOnHook, 1, ref)));
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_TRANSFER_COMPLETE, CPR_VOICE)) << m_events.Dump();
    EXPECT_EQ(Sim(0).Count(wisp_send::StationSoftKeyEventMsg), 0u);
    // The port is free: the next dial goes off hook.
    const size_t offHooks = Sim(0).Count(wisp_send::StationOffHookMsg);
    Dial("5555001", NoAnalysis());
    ASSERT_TRUE(Sim(0).WaitFor(wisp_send::StationOffHookMsg, offHooks + 1));
}

TEST_F(WispClientTest, DialingLogicsRequestsReachTheStationThroughTheProcesssBackEnd) {
    // The dialer's own path: requests by port number through the process's
    // adapter, as the dial classes make them.
    m_pServer = CSoftphoneServer::Instance();
    ASSERT_NE(m_pServer, nullptr);
    m_pServer->SetBoolValue("B_SP_CONFIG_DISABLE_CPA", true);
    m_pServer->SetPortThrottle(0);
    StartAll(1);
    ASSERT_TRUE(Registered());
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_STATION_ASSIGNED, -1));
    CSoftphoneDialDispatch dial(m_pServer);
    EXPECT_FALSE(dial.DialChannel(3, 99, "", "5557000", 20, false)) << "no such port";
    ASSERT_TRUE(dial.DialChannel(3, kPort, "", "5557000", 20, false));
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_CONNECTION, CPR_VOICE)) << m_events.Dump();
    EXPECT_EQ(Sim(0).Dialled(0), "5557000");
    EXPECT_EQ(m_pServer->GetLong(SPL_NO_ANSWER), 20) << "the ring limit is the no-answer time";
    ASSERT_TRUE(dial.Transfer(3, kPort, "6003"));
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_TRANSFER_COMPLETE, CPR_VOICE)) << m_events.Dump();
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_HANGUP, -1)) << m_events.Dump();
    // The dispatch thread finds the port by the event's port index, and the
    // call by the sequence its dial request answered.
    for (const Event& e : m_events.Take()) {
        EXPECT_EQ(e.port, kPort);
        if (e.code == TEL_EVENT_CONNECTION || e.code == TEL_EVENT_HANGUP) {
            EXPECT_EQ(e.sequence, kDialedCallSequence) << e.code << "/" << e.state;
        }
    }
    dial.Hangup(3, kPort);  // the port is idle: the station reports it free again
    ASSERT_TRUE(m_events.WaitFor(TEL_EVENT_HANGUP, -1, 2)) << m_events.Dump();
}

}  // namespace
