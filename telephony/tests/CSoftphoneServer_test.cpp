// The softphone server's values by key, its start and stop with fake
// station clients, the channel map's routing, and the adapter's requests.
#include "telephony/phone/CSoftphoneServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "telephony/cpa/CRTPPortAllocator.h"
#include "telephony/phone/CSoftPhoneDispatch.h"
#include "telephony/phone/CSoftphoneAdapter.h"
#include "telephony/phone/CallRateManager.h"
#include "telephony/tests/SoftphoneFakes.h"
#include "testing/TestWait.h"

using namespace sptest;
using pyx::test::WaitUntil;

namespace {

// Reads the built-in defaults back by key. An unknown key then makes every getter return false and
// leave its output alone, but the setters treat unknown keys differently by type.
TEST(SoftphoneServerKeys, DefaultsAndUnknownKeys) {
    CSoftphoneServer s;
    struct BoolCase {
        const char* key;
        bool value;
    };
    for (BoolCase c : {BoolCase{"DLG_CONFIG_DIAL_TONE", true},
                       {"DLG_CONFIG_EDGE_DETECT", false},
                       {"SP_CONFIG_ANSWER_DETECT", false},
                       {"SP_CONFIG_TERM_TONE_DETECT", false},
                       {"DLG_CONFIG_USE_QUICK_ANS", false},
                       {"SP_CONFIG_RECORD_WAVEFILE", false},
                       {"SP_CONFIG_RESERVATION_CALL", false},
                       {"B_SP_CONFIG_DISABLE_CPA", false}}) {
        // Each output starts at the opposite of its expected value. A getter that returned true
        // without writing would then fail the check below.
        bool out = !c.value;
        EXPECT_TRUE(s.GetBoolValue(c.key, out)) << c.key;
        EXPECT_EQ(out, c.value) << c.key;
    }
    int32_t n = -1;
    // The two call-analysis timeouts default to 30 and 12. The same no-signal value is read again
    // through SPL_NO_SIGNAL at the end of the test.
    EXPECT_TRUE(s.GetLongValue("DLG_CONFIG_CA_CNOSIG", n));
    EXPECT_EQ(n, 30);
    EXPECT_TRUE(s.GetLongValue("DLG_CONFIG_CA_CNOANSWER", n));
    EXPECT_EQ(n, 12);
    // The default throttle of 5.0 is what gives the 200 ms call-rate tick in the start test (1000
    // / 5).
    EXPECT_DOUBLE_EQ(s.GetPortThrottle(), 5.0);

    bool b = true;
    n = 77;
    // The buffer is primed with "keep", so a failed string lookup is seen not to write even a
    // terminator.
    char text[8] = "keep";
    EXPECT_FALSE(s.GetBoolValue("NO_SUCH_KEY", b));
    EXPECT_FALSE(s.GetLongValue("NO_SUCH_KEY", n));
    EXPECT_FALSE(s.GetStringValue("NO_SUCH_KEY", text, sizeof text));
    EXPECT_TRUE(b);
    EXPECT_EQ(n, 77);
    EXPECT_STREQ(text, "keep") << "outputs untouched";
    // The bool setter refuses an unknown key, but the long and string setters return true for it.
    // A mistyped long or string key is therefore not reported by the return value.
    EXPECT_FALSE(s.SetBoolValue("NO_SUCH_KEY", true));
    EXPECT_TRUE(s.SetLongValue("NO_SUCH_KEY", 1)) << "long and string setters take every key";
    EXPECT_TRUE(s.SetStringValue("PID", "5000"));
    // Accepting "NO_SUCH_KEY" as a long did not land in a known slot: the no-signal timeout still
    // reads its default of 30.
    EXPECT_EQ(s.GetLong(SPL_NO_SIGNAL), 30);
}

// Dial-tone, edge and quick-answer detection are fixed. Their setters return false and the stored
// values keep their defaults, while terminating-tone detection can be turned on.
TEST(SoftphoneServerKeys, DetectionsTheBackEndCannotChangeAreRefused) {
    CSoftphoneServer s;
    EXPECT_FALSE(s.SetBoolValue("DLG_CONFIG_DIAL_TONE", false));
    EXPECT_FALSE(s.SetBoolValue("DLG_CONFIG_EDGE_DETECT", true));
    EXPECT_FALSE(s.SetBoolValue("DLG_CONFIG_USE_QUICK_ANS", true));
    EXPECT_TRUE(s.GetBool(SPB_DIAL_TONE)) << "dial-tone detection stays on";
    EXPECT_FALSE(s.GetBool(SPB_EDGE_DETECT));
    EXPECT_TRUE(s.SetBoolValue("SP_CONFIG_TERM_TONE_DETECT", true));
    EXPECT_TRUE(s.GetBool(SPB_TERM_TONE_DETECT));
}

// The dialer id can be set by key but not read by key. The getter returns false and leaves -1 in
// place, so the value is reachable only through SPL_DIALER_ID.
TEST(SoftphoneServerKeys, DialerIdIsSetButNotReadByKey) {
    CSoftphoneServer s;
    EXPECT_TRUE(s.SetLongValue("L_SP_CONFIG_DIALER_ID", 42));
    int32_t n = -1;
    EXPECT_FALSE(s.GetLongValue("L_SP_CONFIG_DIALER_ID", n));
    EXPECT_EQ(n, -1);
    EXPECT_EQ(s.GetLong(SPL_DIALER_ID), 42);
}

// GetStringValue copies at most size - 1 characters and terminates the copy. A 5-byte buffer
// receives "reco" from "recording", and the call still returns true.
TEST(SoftphoneServerKeys, StringsAreCutToTheBuffer) {
    CSoftphoneServer s;
    EXPECT_TRUE(s.SetStringValue("S_SP_CONFIG_WAVEFILE_NAME", "recording"));
    char small[5];
    ASSERT_TRUE(s.GetStringValue("S_SP_CONFIG_WAVEFILE_NAME", small, sizeof small));
    EXPECT_STREQ(small, "reco");
    // The address key is read as text and fills SPS_SERVER_ADDRESS, despite its L_ prefix.
    EXPECT_TRUE(s.SetStringValue("L_SP_CONFIG_IP_ADDR", "10.1.2.3"))
        << "a text key despite its name";
    EXPECT_EQ(s.GetString(SPS_SERVER_ADDRESS), "10.1.2.3");
}

// The RTP start key writes through to the process-wide port allocator, rounding an odd value up to
// an even base: 33001 becomes 33002.
TEST(SoftphoneServerKeys, AnOddRtpStartBecomesTheNextEvenBase) {
    CSoftphoneServer s;
    CRTPPortAllocator& a = CRTPPortAllocator::Instance();
    const int32_t before = a.GetBase();
    EXPECT_TRUE(s.SetLongValue("L_SP_CONFIG_RTP_START", 33001));
    EXPECT_EQ(a.GetBase(), 33002);
    // The allocator is a singleton shared by every test in the process, so its earlier base is put
    // back.
    a.SetBase(before);
}

// ---- start and stop ------------------------------------------------------------------

struct StartedServer : ::testing::Test {
    // Sets everything Start needs: a channel count, a semicolon-terminated list of port indexes,
    // the server address, dialer id and instance number. It also installs a client factory that
    // writes into log.
    void Configure(int channels, const char* list) {
        server.SetLongValue("L_SP_CONFIG_NUM_CHANNELS", channels);
        server.SetStringValue("S_SP_CONFIG_PORT_INDEXES", list);
        server.SetStringValue("L_SP_CONFIG_IP_ADDR", "10.0.0.1");
        server.SetLongValue("L_SP_CONFIG_DIALER_ID", 42);
        server.SetInstanceNumber(1);
        server.SetClientFactory(FakeClients(&log));
    }
    // Stops a server the test left running, so its dispatch thread ends with the fixture.
    void TearDown() override {
        if (server.IsStarted()) server.Stop();
    }
    // Members are destroyed in reverse order, so server goes before log. The fake clients write
    // into log, which must therefore outlive the server.
    ClientLog log;
    CSoftphoneServer server;
};

// With no channels configured, Start fails, and Stop before any Start fails too. No dispatch
// thread is created.
TEST_F(StartedServer, StopBeforeStartAndStartWithoutChannelsAreRefused) {
    EXPECT_FALSE(server.Stop());
    EXPECT_FALSE(server.Start()) << "no channels configured";
    EXPECT_FALSE(server.IsStarted());
    EXPECT_FALSE(server.HasDispatchThread());
}

TEST_F(StartedServer, OneChannelAndClientPerListedPort) {
    // Three indexes are listed for three channels. Start makes one channel and one fake client per
    // index and nothing for an unlisted index such as 5.
    Configure(3, "3;7;12;");
    server.SetBoolValue("SP_CONFIG_ANSWER_DETECT", true);
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.IsStarted());
    // Start clears answer detection even though it was set true before the call.
    EXPECT_FALSE(server.GetBool(SPB_ANSWER_DETECT)) << "Start turns answer detection off";
    EXPECT_EQ(server.GetChannelCount(), 3);
    for (int index : {3, 7, 12}) EXPECT_NE(server.GetChannel(index), nullptr) << index;
    EXPECT_EQ(server.GetChannel(5), nullptr);
    // The setup line carries the port index, the server address and the device name that
    // DeviceName(1, 42, 7) builds.
    EXPECT_EQ(log.Count("setup 7 10.0.0.1 DA010042F007"), 1u);
    EXPECT_NE(server.GetCallRateManager(), nullptr);
    // The tick is 1000 ms divided by the default throttle of 5, giving 200.
    EXPECT_EQ(server.GetCallRateManager()->GetTickMs(), 200) << "5 calls per second";
    EXPECT_NE(server.GetSocketReader(), nullptr);
    EXPECT_FALSE(server.Start()) << "a second Start";

    // The dispatch thread's tick reaches every client.
    EXPECT_TRUE(WaitUntil([&] { return log.Count("tick 12") > 0; }));
    // Stop releases the call-rate manager, empties the channel map and disconnects each of the
    // three clients once.
    ASSERT_TRUE(server.Stop());
    EXPECT_FALSE(server.IsStarted());
    EXPECT_EQ(server.GetCallRateManager(), nullptr);
    EXPECT_EQ(server.Channels().Count(), 0u);
    EXPECT_EQ(log.Count("disconnect 3") + log.Count("disconnect 7") + log.Count("disconnect 12"),
              3u);
}

TEST_F(StartedServer, DeviceNamesCarryInstanceDialerIdAndPort) {
    // The names are laid out as DA, a two-digit instance, a four-digit dialer id, F and a
    // three-digit port. For example (1, 42, 5) gives DA010042F005.
    EXPECT_EQ(CSoftphoneChannel::DeviceName(1, 42, 5), "DA010042F005");
    EXPECT_EQ(CSoftphoneChannel::DeviceName(0, 7, 123), "DA000007F123");
}

TEST_F(StartedServer, AChannelWhoseClientCannotBeMadeStaysWithoutOne) {
    Configure(1, "4;");
    // With no factory, Start still succeeds. The channel exists without a client, and a message
    // routed to it is only logged.
    server.SetClientFactory(nullptr);
    ASSERT_TRUE(server.Start());
    CSoftphoneChannel* c = server.GetSoftphoneChannel(4);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Client(), nullptr);
    SoftphoneInternalMsg m;
    m.portIndex = 4;
    m.type = SP_INTERNAL_HANGUP;
    server.Channels().RouteInternal(m);  // logged, nothing else
}

using StartedServerDeathTest = StartedServer;

TEST_F(StartedServerDeathTest, APortListThatDoesNotMatchTheChannelsIsFatal) {
    // The threadsafe style runs the death child by executing the test binary again from the start
    // of this test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without a final semicolon, "3;7;12" is counted as two ports. That does not match the three
    // channels, so Start aborts with the message below, where the brackets are escaped for the
    // regex.
    Configure(3, "3;7;12");
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            server.Start();
        },
        "Configured channels: \\[3\\] do not match CM phone count: \\[2\\]");
}

TEST_F(StartedServer, ThrottleChangesRestartTheCallRateTick) {
    Configure(1, "1;");
    server.StorePortThrottle(0);
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(server.GetCallRateManager()->GetTickMs(), CallRateManager::kUnthrottledTickMs);
    server.SetPortThrottle(0.4);
    EXPECT_EQ(server.GetCallRateManager()->GetTickMs(), 2500);
    EXPECT_TRUE(server.GetCallRateManager()->IsRunning());
    server.StorePortThrottle(10);
    EXPECT_EQ(server.GetCallRateManager()->GetTickMs(), 2500) << "stored only";
    EXPECT_DOUBLE_EQ(server.GetPortThrottle(), 10);
}

// ---- the channel map ---------------------------------------------------------------

TEST(SoftphoneChannelMap, EverythingReachesTheClientOfItsPortIndex) {
    RecordingPoster poster;
    ClientLog log;
    CSoftphoneChannelMap map;
    // Two channels, at indexes 2 and 9, each get a fake client that posts through the recording
    // poster.
    for (int index : {2, 9}) {
        auto c = std::make_unique<CSoftphoneChannel>(index, &poster);
        ASSERT_TRUE(c->CreateClient(FakeClients(&log), "10.0.0.1", 1, 0));
        ASSERT_TRUE(map.Add(std::move(c)));
    }
    // Add refuses a second channel for an index already in the map.
    EXPECT_FALSE(map.Add(std::make_unique<CSoftphoneChannel>(9, &poster))) << "one per index";

    // The dispatcher is driven directly, without a thread. Each OnMessage call runs at once, so
    // the log order is the call order.
    CSoftPhoneDispatch dispatch(&map);
    SoftphoneInternalMsg m;
    m.portIndex = 9;
    m.type = SP_INTERNAL_TRANSFER;
    dispatch.OnMessage(SPDISP_MSG_INTERNAL, &m, -1, -1);
    SoftphoneFrameMsg f;
    f.portIndex = 2;
    f.messageId = 0x111;
    // The message id 0x111 appears in the log as its decimal value, "frame 2 273".
    dispatch.OnMessage(SPDISP_MSG_FRAME, &f, -1, -1);
    // A timer message carries the timer id (55) and then the port index (9). Only the port index
    // decides which client gets it.
    dispatch.OnMessage(kThreadMsgTimer, nullptr, 55, 9);
    // A tick goes to every channel. Its two log lines are counted below rather than matched in
    // order.
    dispatch.OnMessage(kThreadMsgTick, nullptr, 1000, -1);
    m.type = SP_INTERNAL_DUMP_STATE;
    // A dump with port index 0 reaches both channels.
    m.portIndex = 0;
    dispatch.OnMessage(SPDISP_MSG_INTERNAL, &m, -1, -1);
    // Unknown indexes and ids are logged and dropped.
    f.portIndex = 3;
    dispatch.OnMessage(SPDISP_MSG_FRAME, &f, -1, -1);
    m.type = SP_INTERNAL_HANGUP;
    dispatch.OnMessage(SPDISP_MSG_INTERNAL, &m, -1, -1);
    dispatch.OnMessage(kThreadMsgTimer, nullptr, 56, 3);
    // An id the dispatcher does not handle is also dropped.
    dispatch.OnMessage(1234, nullptr, -1, -1);

    std::lock_guard<std::mutex> g(log.lock);
    const std::vector<std::string> want = {
        "setup 2 10.0.0.1 DA000001F002",
        "setup 9 10.0.0.1 DA000001F009",
        "internal 9 4",
        "frame 2 273",
        "timer 9",
    };
    // The log holds five lines in fixed order, then four unordered ones: a tick and a dump for
    // each of the two channels.
    ASSERT_GE(log.lines.size(), want.size() + 4);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(log.lines[i], want[i]);
    const std::vector<std::string> rest(log.lines.begin() + static_cast<long>(want.size()),
                                        log.lines.end());
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "tick 2"), 1);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "tick 9"), 1);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "dump 2"), 1);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "dump 9"), 1);
    // Exactly four lines after the ordered ones shows that the unknown index, the unknown message
    // id and the timer for index 3 logged nothing at a client.
    EXPECT_EQ(rest.size(), 4u) << "nothing for unknown indexes";
}

TEST(SoftphoneChannel, ThePhoneIsKeptWholeButTheStationGetsTwentyThreeCharacters) {
    RecordingPoster poster;
    // SetPhone keeps up to 99 characters: 40 are kept whole and 150 are cut to 99. Dial and
    // transfer posts copy only the first 23 characters into the internal message.
    CSoftphoneChannel c(5, &poster);
    const std::string longNumber(40, '7');
    c.SetPhone(longNumber.c_str());
    EXPECT_EQ(c.GetPhone(), longNumber);
    c.SetPhone(std::string(150, '1').c_str());
    EXPECT_EQ(c.GetPhone().size(), 99u);
    c.PostDial(longNumber.c_str(), 3);
    c.PostTransfer(longNumber.c_str());
    c.PostHangup();
    c.PostDrop();
    // Take returns the posts in call order. Each is an internal message for port 5, with the type
    // of the call that made it.
    const auto posts = poster.Take();
    ASSERT_EQ(posts.size(), 4u);
    EXPECT_EQ(std::string(posts[0].internal.phone), std::string(23, '7'));
    // PostDial's second argument becomes the message's tracePort.
    EXPECT_EQ(posts[0].internal.tracePort, 3);
    EXPECT_EQ(std::string(posts[1].internal.phone), std::string(23, '7'));
    const int32_t types[] = {SP_INTERNAL_DIAL, SP_INTERNAL_TRANSFER, SP_INTERNAL_HANGUP,
                             SP_INTERNAL_DROP};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(posts[i].id, SPDISP_MSG_INTERNAL);
        EXPECT_EQ(posts[i].internal.type, types[i]);
        EXPECT_EQ(posts[i].internal.portIndex, 5);
    }
}

// ---- the adapter on a started server -------------------------------------------------------

struct AdapterOnServer : StartedServer {
    // Uses two channels, at indexes 1 and 2. A throttle of 0.5 gives a 2000 ms tick (1000 / 0.5),
    // so a queued dial stays queued through a test unless something posts it directly.
    void SetUp() override {
        Configure(2, "1;2;");
        server.StorePortThrottle(0.5);  // slow enough that nothing leaves during the test
        ASSERT_TRUE(server.Start());
        adapter = std::make_unique<CSoftphoneAdapter>(&server);
    }
    void TearDown() override {
        // The adapter is destroyed before the base teardown stops the server.
        adapter.reset();
        StartedServer::TearDown();
    }
    // Filters the fake clients' logged internal messages down to dial requests. The log is read
    // afresh on each call.
    std::vector<SoftphoneInternalMsg> Dials() {
        std::vector<SoftphoneInternalMsg> out;
        for (const auto& m : log.Internals())
            if (m.type == SP_INTERNAL_DIAL) out.push_back(m);
        return out;
    }
    std::unique_ptr<CSoftphoneAdapter> adapter;
};

TEST_F(AdapterOnServer, ASecondDialPostsTheQueuedOneAtOnceWithItsOwnNumber) {
    // The first Dial returns 2, writes it into channel 1's m_nChannelWord and queues the dial.
    const uint32_t first = adapter->Dial(11, 1, "5550100", 20);
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(server.GetChannel(1)->m_nChannelWord, 2);
    EXPECT_EQ(server.GetCallRateManager()->QueueLength(), 1u);
    // A second Dial on the same channel returns 3 and queues itself. It also posts the queued
    // first dial at once, carrying that dial's own number and trace port.
    const uint32_t second = adapter->Dial(12, 1, "5550199", 30);
    EXPECT_EQ(second, 3u);
    // The posted dial reaches the client through the dispatch thread, so the test waits for it.
    ASSERT_TRUE(WaitUntil([&] { return Dials().size() == 1; }));
    EXPECT_STREQ(Dials()[0].phone, "5550100") << "the first dial's own number";
    EXPECT_EQ(Dials()[0].tracePort, 11);
    EXPECT_EQ(server.GetCallRateManager()->QueueLength(), 1u) << "the second waits";
    // The channel's stored phone number and timeout are now the second call's, while the first
    // call's number went out in the message.
    EXPECT_EQ(server.GetSoftphoneChannel(1)->GetPhone(), "5550199");
    EXPECT_EQ(server.GetSoftphoneChannel(1)->GetDialRequest().noAnswerTimeout, 30);
}

// The per-dial timeout of 45 overwrites the server-wide no-answer value. The new value shows
// through SPL_NO_ANSWER, the DLG_CONFIG_CA_CNOANSWER key and the channel's request.
TEST_F(AdapterOnServer, TheNoAnswerTimeoutIsServerWide) {
    adapter->Dial(11, 1, "5550100", 45);
    EXPECT_EQ(server.GetLong(SPL_NO_ANSWER), 45);
    int32_t n = 0;
    ASSERT_TRUE(server.GetLongValue("DLG_CONFIG_CA_CNOANSWER", n));
    EXPECT_EQ(n, 45);
    EXPECT_EQ(server.GetSoftphoneChannel(1)->GetDialRequest().noAnswerTimeout, 45);
}

TEST_F(AdapterOnServer, SettingsRecordReplacesItsSixValues) {
    // Server values are set first. The settings record then replaces recordWaveFile and its five
    // analysis values, while the noise floor and tone deviation still come from the server.
    server.SetLongValue("L_SP_CONFIG_CPA_ANALYSIS_PERIOD", 1);
    server.SetLongValue("L_SP_CONFIG_CPA_MIN_NOISE_FLOOR", 9);
    server.SetStringValue("S_SP_CONFIG_CPA_MAX_TONE_STDEV", "2.5");
    CTelephonySettings s;
    s.recordWaveFile = true;
    s.analysisPeriod = 21;
    s.minSilencePeriod = 22;
    s.minValidSpeech = 23;
    s.maxTimeAnalysis = 24;
    s.maxTermToneAnalysis = 25;
    ASSERT_NE(adapter->Dial(11, 2, "5550100", 20, s), 0u);
    const SoftphoneDialRequest r = server.GetSoftphoneChannel(2)->GetDialRequest();
    EXPECT_TRUE(r.recordWaveFile);
    EXPECT_EQ(r.cpaAnalysisPeriod, 21);
    EXPECT_EQ(r.cpaMinSilencePeriod, 22);
    EXPECT_EQ(r.cpaMinValidSpeech, 23);
    EXPECT_EQ(r.cpaMaxTimeAnalysis, 24);
    EXPECT_EQ(r.cpaMaxTermToneAnalysis, 25);
    EXPECT_EQ(r.cpaMinNoiseFloor, 9) << "the server's value where the record has none";
    EXPECT_EQ(r.maxToneStdev, "2.5");
    // Dial-tone detection is on because the server's dial-tone default cannot be switched off.
    EXPECT_TRUE(r.dialToneDetect);
    EXPECT_EQ(r.tracePort, 11);
}

TEST_F(AdapterOnServer, CancelTakesBackOnlyAQueuedDial) {
    ASSERT_EQ(adapter->Dial(11, 1, "5550100", 20), 2u);
    // Cancelling the queued dial returns 3 and empties the queue. A second cancel finds nothing,
    // returns 0 and leaves the channel word unchanged.
    EXPECT_EQ(adapter->CancelDial(11, 1, "5550100"), 3u);
    EXPECT_EQ(server.GetCallRateManager()->QueueLength(), 0u);
    EXPECT_EQ(adapter->CancelDial(11, 1, "5550100"), 0u) << "nothing left to cancel";
    EXPECT_EQ(server.GetChannel(1)->m_nChannelWord, 3) << "unchanged by the refused cancel";
    EXPECT_EQ(adapter->Dial(11, 9, "5550100", 20), 0u) << "no channel 9";
}

TEST_F(AdapterOnServer, HangupTransferResetAndDumpArePostedToTheClients) {
    EXPECT_TRUE(adapter->Hangup(11, 2));
    // Hangup also takes a text first argument in place of a numeric trace port.
    EXPECT_TRUE(adapter->Hangup("CPort::Hangup", 1));
    EXPECT_TRUE(adapter->Transfer(11, 2, "6000"));
    // Transfer to index 8 returns false, because the server has no channel there.
    EXPECT_FALSE(adapter->Transfer(11, 8, "6000"));
    EXPECT_TRUE(adapter->Reset(2));
    adapter->ResetChannel(2);
    EXPECT_TRUE(adapter->HasDispatchThread());
    adapter->DumpChannels();
    // Dumps reach the clients through the dispatch thread, so the test waits for both before
    // counting the other messages.
    ASSERT_TRUE(WaitUntil([&] { return log.Count("dump 2") == 1 && log.Count("dump 1") == 1; }));
    EXPECT_EQ(log.Count("internal 2 3"), 1u);
    EXPECT_EQ(log.Count("internal 1 3"), 1u);
    EXPECT_EQ(log.Count("internal 2 4"), 1u);
    EXPECT_EQ(log.Count("internal 2 8"), 1u);
    // OptionalRequestA returns false here, and CanResetChannel accepts channel 1.
    EXPECT_FALSE(adapter->OptionalRequestA());
    EXPECT_TRUE(adapter->CanResetChannel(server.GetChannel(1)));
}

TEST(SoftphoneAdapter, NothingIsPostedBeforeTheServerStarts) {
    CSoftphoneServer server;
    server.SetLongValue("L_SP_CONFIG_NUM_CHANNELS", 1);
    // Before Start there is no dispatch thread and no channel. Dumps and resets are dropped, and
    // Dial returns 0 even with a channel count configured.
    CSoftphoneAdapter adapter(&server);
    EXPECT_FALSE(adapter.HasDispatchThread());
    adapter.DumpChannels();  // no thread: dropped
    adapter.ResetChannel(1);
    EXPECT_EQ(adapter.Dial(1, 1, "5550100", 20), 0u) << "no channel yet";
}

}  // namespace
