// Registry tunables on a real store file: defaults written back, clamps,
// adjustments, the change watch, the SIP server address and the dump.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerGlobals.h"
#include "dialer/config/CConfigMsgListener.h"
#include "platform/Registry.h"
#include "runtime_base/RegistryKey.h"
#include "telephony/TelephonyServices.h"

namespace {

// Registry path that SetUp opens and that the second writer in the change-watch test opens too;
// the ASSERT_TRUE on Open in SetUp needs the imported store text to have created it under
// HKEY_LOCAL_MACHINE.
const char* kKey = "Software\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer";

// SIP server fake that records every value the listener pushes: long and bool values go to `longs`
// under their names, with bools as 0 or 1 so tests compare them as integers, and string values go
// to `texts`.
struct RecordingSip : ISipUATelephonyServer {
    std::map<std::string, int32_t> longs;
    std::map<std::string, std::string> texts;
    int32_t maxRecording = 0;
    bool throttleDown = false;
    int32_t GetSIPState() override { return 2; }
    bool IsStarted() override { return true; }
    void Stop() override {}
    bool SetLongValue(const char* k, int32_t v) override {
        longs[k] = v;
        return true;
    }
    bool SetStringValue(const char* k, const char* t) override {
        texts[k] = t;
        return true;
    }
    bool SetBoolValue(const char* k, bool f) override {
        longs[k] = f;
        return true;
    }
    // Only the first of the four recording limits is kept; the component test expects it to be
    // 100.
    void SetRecordingLimits(int32_t a, int32_t, int32_t, int32_t) override { maxRecording = a; }
    void SetRecordingAnalysis(bool) override {}
    void SetThrottleDown(bool on) override { throttleDown = on; }
};

// Config handler that reports being configured and having a complete port map. Once it is stored
// in m_components.configMessages, a listener pushes the values that wait for the port map, such as
// L_CONFIG_RTP_START.
struct PortMapDone : IConfigMessageHandler {
    void OnHUXMessage(const HuxEventRecord&) override {}
    void OnCallEvent(CCall*) override {}
    void OnTick() override {}
    void OnRegistrationComplete(void*, int32_t) override {}
    bool IsConfigured() override { return true; }
    bool IsPortMapComplete() override { return true; }
    int32_t GetPortMapCount() override { return 0; }
    void DumpReceivedConfig(std::string& out) override { out += "<received>"; }
};

// Distributor fake that keeps a copy of the last configuration given to SetConfig and counts the
// calls, so a test can check that at least one push happened.
struct ConfigSink : IDialerDistributor {
    DialerDistributorConfig config;
    int calls = 0;
    void OnMessage(int32_t, void*, int32_t, int32_t) override {}
    int32_t GetRegisteredPortCount() override { return 0; }
    void DialerDisconnectHandler() override {}
    void StartRestrictiveDialingThread() override {}
    bool IsValidHandle(MaintenanceEvent) override { return false; }
    void SignalEvent(MaintenanceEvent) override {}
    void Dump(bool, std::string&) override {}
    void SetConfig(const DialerDistributorConfig& c) override {
        config = c;
        ++calls;
    }
};

// Call-manager fake that only records the stuck-call time set on it; `d` is the event distributor
// returned by Listeners.
struct StuckCalls : CCallManager {
    CEventDistributor d;
    int32_t stuck = 0;
    CEventDistributor& Listeners() override { return d; }
    int32_t GetCallCount() override { return 0; }
    void SetStuckCallTime(int32_t s) override { stuck = s; }
    void DumpCallsForDevice(const char*, std::string&) override {}
    void DumpCalls(std::vector<std::string>&, int32_t) override {}
};

// Host resolver installed for every test. Exactly one name resolves, to a fixed dotted address.
// Any other name fails with an error code and leaves `dotted` untouched, which drives the
// fatal-exit test.
bool ResolveToFixed(const char* host, std::string* dotted, uint32_t* error) {
    if (std::string(host) == "sip-gateway.example.internal") {
        *dotted = "10.1.2.3";
        return true;
    }
    *error = 9003;
    return false;
}

// Each test gets a fresh temporary directory holding its own registry file. The file is filled
// from the store text in the source tree, and the instance name and number are set. TearDown
// undoes every global change so no test sees another's fakes or files.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so on success `tmpl` holds the created
        // directory's path.
        char tmpl[] = "/tmp/pyxcfgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // The final argument 1 overwrites any earlier value, so each test points the registry at
        // the file in its own directory.
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        setenv("PYX_RUNTIME_DIR", m_dir.c_str(), 1);
        std::ifstream in(std::string(PYX_SOURCE_DIR) + "/dialer/tests/data/dialer-store.reg");
        std::stringstream text;
        text << in.rdbuf();
        ASSERT_EQ(reg::RegImportText(reg::HKEY_LOCAL_MACHINE, text.str(), false),
                  reg::ERROR_SUCCESS);
        DialerSetInstanceName("inst1");
        // The instance number affects values such as RTPPortRangeStart: in the first test the
        // store holds 32000 while the listener uses 38000.
        DialerSetInstanceNumber(3);
        ASSERT_TRUE(m_key.Open(kKey, reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE));
        // Host-name lookups for the SIP server address go through ResolveToFixed until TearDown
        // clears it.
        CConfigMsgListener::SetHostResolver(&ResolveToFixed);
    }
    void TearDown() override {
        // The fakes stored in these globals are locals of a test body and are already destroyed
        // here, so the pointers are cleared before the next test can reach them.
        CConfigMsgListener::SetHostResolver(nullptr);
        g_pSipUATelephonyServer.store(nullptr);
        g_pCallManager.store(nullptr);
        DialerSetInstanceNumber(0);
        m_key.Close();
        std::filesystem::remove_all(m_dir);
    }
    // ASSERT_TRUE inside a helper only returns from the helper, so a failed write still lets the
    // test body go on; later expectations then report the mismatch.
    void Set(const char* name, uint32_t v) { ASSERT_TRUE(m_key.SetDWORD(name, v)); }
    // -1 when missing.
    int64_t Stored(const char* name) {
        uint32_t v = 0;
        // GetDWORD returns false when the value is absent; widening to int64_t lets -1 mark
        // "missing" apart from every possible uint32_t value.
        return m_key.GetDWORD(name, v) ? static_cast<int64_t>(v) : -1;
    }
    std::string StoredText(const char* name) {
        // GetSZ allocates the buffer, which is freed here with delete[]; `n` is taken as the
        // string's length.
        char* t = nullptr;
        uint32_t n = 0;
        if (!m_key.GetSZ(name, t, n)) return "<missing>";
        std::string s(t, n);
        delete[] t;
        return s;
    }

    std::string m_dir;
    RegistryKey m_key;
    // Shared by every listener a test builds; tests store fakes into its distributor and
    // configMessages slots.
    DialerComponents m_components;
};

// Only three values are preset; Start fills in the rest. Most defaults are written back to the
// store, but values adjusted against other values are not: InitAttemptedCalls 3000 is used as 2000
// (MaxAttemptedCalls is 2000), yet 3000 stays stored, and InitAbandonedRateSensitivity 0 is used
// as 1 while 0 stays stored.
TEST_F(ConfigTest, MissingValuesTakeTheirDefaultsMostWrittenBack) {
    Set("InitAttemptedCalls", 3000);
    Set("MaxAttemptedCalls", 2000);
    Set("InitAbandonedRateSensitivity", 0);
    CConfigMsgListener l(&m_components);
    l.Start();
    struct Case {
        Tunable t;
        const char* name;
        int32_t used;
        int64_t stored;  // -1: not written back
    } cases[] = {
        {Tunable::SkillGroupQueryDelay, "SkillGroupQueryDelay", 1, 1},
        {Tunable::PreviewReservationTimeout, "PreviewReservationTimeout", 600, 600},
        {Tunable::EnhancedPredictiveDialing, "EnhancedPredictiveDialing", 0, -1},
        {Tunable::MRSecuredConnection, "MRSecuredConnection", 0, -1},
        {Tunable::TimeToWaitForMRIResponse, "TimeToWaitForMRIResponse", 10, -1},
        {Tunable::ConsecutiveNoDialToneEvents, "ConsecutiveNoDialToneEvents", 3, -1},
        {Tunable::CPAMaxTimeAnalysis, "CPAMaxTimeAnalysis", 8000, 8000},
        {Tunable::CPAAnalysisPeriod, "CPAAnalysisPeriod", 1592, 1592},
        {Tunable::SIPServerPortNumber, "SIPServerPortNumber", 5060, 5060},
        {Tunable::CaptureEnabled, "CaptureEnabled", 1, 1},
        {Tunable::HBTimeout, "HBTimeout", 500, 500},
        {Tunable::InitAttemptedCalls, "InitAttemptedCalls", 2000, 3000},
        {Tunable::InitAbandonedRateSensitivity, "InitAbandonedRateSensitivity", 1, 0},
        {Tunable::RTPPortRangeStart, "RTPPortRangeStart", 38000, 32000},
        {Tunable::TalkTimeAvg, "TalkTimeAvg", 100, 100},
    };
    // The tunable's name is streamed into each expectation so a failure says which case broke.
    for (const Case& c : cases) {
        EXPECT_EQ(l.Get(c.t), c.used) << c.name;
        EXPECT_EQ(Stored(c.name), c.stored) << c.name;
    }
    // The floating-point tunable is written back as text with six decimals.
    EXPECT_EQ(StoredText("CPAMaxToneSTDEV"), "0.600000");
    EXPECT_EQ(StoredText("PersonalCallbackDN"), "PersonalCallback");
    EXPECT_EQ(StoredText("CaptureOptions"), "-i 2 -tt -C 20 -s 0 -W 20 -w DialerCapture");
    EXPECT_EQ(StoredText("DebugPhone"), "<missing>");
    EXPECT_EQ(l.GetDialerName(), "DialerOne");
    EXPECT_EQ(l.GetSIPDialerPort(), 58803);
}

// Each case writes a value, builds a new listener and expects both the used and the stored value
// to be the clamped one. For example, HBInterval 2 becomes 5, 90 becomes 60 and 30 is kept;
// HBTimeout lies between 300 and 3000 and HBNumTries between 1 and 5.
TEST_F(ConfigTest, ClampedValuesAreUsedAndWrittenBack) {
    struct Case {
        const char* name;
        Tunable t;
        uint32_t set;
        int32_t expected;
    } cases[] = {
        {"HBInterval", Tunable::HBInterval, 2, 5},     {"HBInterval", Tunable::HBInterval, 90, 60},
        {"HBInterval", Tunable::HBInterval, 30, 30},   {"HBTimeout", Tunable::HBTimeout, 100, 300},
        {"HBTimeout", Tunable::HBTimeout, 5000, 3000}, {"HBNumTries", Tunable::HBNumTries, 0, 1},
        {"HBNumTries", Tunable::HBNumTries, 9, 5},     {"HBNumTries", Tunable::HBNumTries, 3, 3},
    };
    for (const Case& c : cases) {
        // The store is not reset between cases, so each Set overwrites the value left by the
        // previous case of the same name.
        Set(c.name, c.set);
        CConfigMsgListener l(&m_components);
        l.Start();
        EXPECT_EQ(l.Get(c.t), c.expected) << c.name << " " << c.set;
        EXPECT_EQ(Stored(c.name), c.expected) << c.name << " " << c.set;
    }
}

TEST_F(ConfigTest, AChangeInTheStoreIsReadOnTheNextTick) {
    { CConfigMsgListener(&m_components).Start(); }  // writes the defaults back once
    CConfigMsgListener l(&m_components);
    l.Start();
    int32_t reads = l.GetReadCount();
    // Five ticks 60 ms apart with no store change must leave the read count as it was.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        l.OnRegistryTick();
    }
    EXPECT_EQ(l.GetReadCount(), reads) << "no change, no re-read";

    // A separate handle on the same key writes three values, as another process would.
    RegistryKey other;  // another writer of the same key
    ASSERT_TRUE(other.Open(kKey, reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE));
    ASSERT_TRUE(other.SetDWORD("TalkTimeAvg", 250u));
    ASSERT_TRUE(other.SetDWORD("HBInterval", 99u));
    ASSERT_TRUE(other.SetDWORD("MRPort", 41000u));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Ticks every 20 ms and stops as soon as the read count moves, or after 5 seconds.
    while (l.GetReadCount() == reads && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        l.OnRegistryTick();
    }
    ASSERT_GT(l.GetReadCount(), reads) << "the change was never seen";
    EXPECT_EQ(l.Get(Tunable::TalkTimeAvg), 250);
    // The re-read HBInterval of 99 is clamped to 60, as at Start, and the clamped value is written
    // back.
    EXPECT_EQ(l.Get(Tunable::HBInterval), 60);
    EXPECT_EQ(Stored("HBInterval"), 60);
    EXPECT_EQ(l.Get(Tunable::MRPort), 40000) << "taken only at start";
}

// A store that fails to answer (here its table of values is gone for a
// while) is not a store without values: what is in use stays, nothing is
// written over the operator's values, and a required value does not stop the
// dialer.
TEST_F(ConfigTest, AStoreThatFailsToAnswerKeepsTheValuesInUse) {
    // Values written before Start, so the listener's values in use come from the store.
    Set("HBTimeout", 700);
    Set("TalkTimeAvg", 250);
    CConfigMsgListener l(&m_components);
    l.Start();
    ASSERT_EQ(l.Get(Tunable::HBTimeout), 700);
    // Snapshots taken before the failure, to compare with after the failed re-read.
    const int32_t rtp = l.Get(Tunable::RTPPortRangeStart);
    const std::string prefix = l.GetSwitchPrefix();
    // Opens the store's SQLite file directly; the 5-second busy timeout makes the ALTER wait
    // instead of failing if the store is locked at that moment.
    auto alter = [&](const char* sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((m_dir + "/registry.db").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    const int32_t reads = l.GetReadCount();
    // Written before the rename, because once the table is renamed this write could not land; the
    // change is then read while the table is gone.
    Set("HBNumTries", 4);  // wakes the change watch
    alter("ALTER TABLE vals RENAME TO vals_away");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (l.GetReadCount() == reads && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        l.OnRegistryTick();
    }
    // The table is restored before any ASSERT can end the test, so the Stored reads below find it
    // again.
    alter("ALTER TABLE vals_away RENAME TO vals");
    ASSERT_GT(l.GetReadCount(), reads) << "the change was never seen";
    EXPECT_EQ(l.Get(Tunable::HBTimeout), 700);
    EXPECT_EQ(l.Get(Tunable::TalkTimeAvg), 250);
    EXPECT_EQ(l.Get(Tunable::RTPPortRangeStart), rtp) << "the instance offset is added once";
    EXPECT_EQ(l.GetSwitchPrefix(), prefix);
    EXPECT_EQ(l.GetDialerName(), "DialerOne");
    // The operator's values are still in the store: the failed read did not write defaults over
    // them.
    EXPECT_EQ(Stored("HBTimeout"), 700);
    EXPECT_EQ(Stored("TalkTimeAvg"), 250);
}

// A 15-character dotted address is used as it is; the longer name goes through ResolveToFixed and
// becomes 10.1.2.3.
TEST_F(ConfigTest, SipServerHostNamesOfAnyLengthAreResolved) {
    struct Case {
        const char* stored;
        const char* used;
    } cases[] = {
        {"192.168.100.200", "192.168.100.200"},  // 15 characters: used as it is
        {"sip-gateway.example.internal", "10.1.2.3"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(m_key.SetSZ("SIPServerAddress", c.stored));
        CConfigMsgListener l(&m_components);
        l.Start();
        EXPECT_EQ(l.GetSIPServerAddress(), c.used) << c.stored;
    }
}

// The stored name is unknown to ResolveToFixed, so resolution fails and the process must exit with
// code 162.
TEST_F(ConfigTest, UnresolvableSipServerIsAFatalReport) {
    ASSERT_TRUE(m_key.SetSZ("SIPServerAddress", "no-such-gateway.example.internal"));
    // The "threadsafe" style runs the death statement in a newly re-executed test binary rather
    // than a plain fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            CConfigMsgListener l(&m_components);
            l.Start();
        },
        ::testing::ExitedWithCode(162), "");
}

// Two listeners run on the same fakes. The first has no port-map handler, so port-map values such
// as L_CONFIG_RTP_START are not pushed. The second starts after PortMapDone is installed and
// pushes them.
TEST_F(ConfigTest, ValuesReachTheSipServerAndTheConfiguredComponents) {
    RecordingSip sip;
    g_pSipUATelephonyServer.store(&sip);
    StuckCalls calls;
    g_pCallManager.store(&calls);
    ConfigSink distributor;
    m_components.distributor.store(&distributor);
    // The distributor receives the adjusted value, 2000, not the stored 3000.
    Set("InitAttemptedCalls", 3000);
    {
        CConfigMsgListener l(&m_components);
        l.Start();
        EXPECT_EQ(sip.longs["L_SP_CONSECUTIVE_DIALTONES"], 3);
        EXPECT_EQ(sip.longs.count("L_CONFIG_RTP_START"), 0u) << "port map not complete yet";
        EXPECT_EQ(sip.maxRecording, 100);
        EXPECT_TRUE(sip.throttleDown);
        EXPECT_EQ(calls.stuck, 600);
        ASSERT_GE(distributor.calls, 1);
        EXPECT_EQ(distributor.config.dwTimeToCTIBeginCall, 10);
        EXPECT_EQ(distributor.config.dwInitAttemptedCalls, 2000);
        EXPECT_EQ(distributor.config.dwInitAbandonedRateSensitivity, 4);
    }
    PortMapDone done;
    m_components.configMessages.store(&done);
    CConfigMsgListener l(&m_components);
    l.Start();
    // The RTP start pushed is the value in use (38000), not the stored 32000.
    EXPECT_EQ(sip.longs["L_CONFIG_RTP_START"], 38000);
    EXPECT_EQ(sip.longs["L_CONFIG_SIP_SERVER_HB_TIMEOUT"], 500);
    EXPECT_EQ(sip.texts["S_CONFIG_CPA_MAX_TONE_STDEV"], "0.600000");
}

// No config handler is installed, so the dump reports dialer and port-map config as not received.
// It then lists registry values as a padded name, a colon and the value in brackets.
TEST_F(ConfigTest, ConfigurationDump) {
    CConfigMsgListener l(&m_components);
    l.Start();
    std::string dump;
    l.DumpConfig(dump);
    for (const char* line : {
             "\nDialer config has not been received yet\n---------------------------------------\n",
             "\nPort map config has not been received yet\n",
             "\nRegistry Config Values\n----------------------\n",
             "TimeToCTIBeginCall         : [10]\n",
             "SwitchPrefix               : []\n",
             "AnswrTrnsfrUsingAgentPhone : [0]\n",
             "BlindTransferMode          : [true]\n",
             "EnableCanceledInAbandRate  : [0]\n",
             "RTPPortRangeStart          : [38000]\n",
             "\nSIP Dialer Registry Config Values\n----------------------\n",
             "SIPServerAddress           : [127.0.0.1]\n",
             "CPAMaxToneSTDEV            : [0.600000]\n",
             "CPARecordWaveFile          : [N]\n",
             "TimeToWaitForDialTone      : [10]\n",
             "EnableThrottleDown         : [1]\n",
         })
        EXPECT_NE(dump.find(line), std::string::npos) << line << "\nin:\n" << dump;
}

}  // namespace
