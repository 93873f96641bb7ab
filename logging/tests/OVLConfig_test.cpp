/*
 * Tests how the logging library reads its settings from a registry database and applies them. Each
 * test gets a fresh temporary database named by PYX_REGISTRY, a registry base and process name
 * matching kProcessKey, and an empty process key. A full OVLReadConfiguration reads the library
 * and process keys and starts the watch thread. OVLReadProcessValues, reached through ReadOnce,
 * re-reads only the process key, as the watch does after a change. The cases cover defaults and
 * warnings, clamps, values of the wrong type, one-shot requests, the compression decision, writes
 * from another process, the trace helper's bits, and event source registration.
 */
#include "logging/OVLConfig.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "logging/QM_TraceHelper.h"
#include "logging/tests/OVLTestSupport.h"
#include "runtime_base/RegistryKey.h"

using namespace reg;

namespace {

// The warnings expected below name these exact paths, so they must match the paths the library
// builds from the base and process name set in SetUp.
constexpr const char* kProcessKey =
    "SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer\\OVL\\CurrentVersion\\Library\\Processes\\qmDialer";
constexpr const char* kLibraryKey = "SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer\\OVL\\CurrentVersion\\Library";

class ConfigTest : public ovltest::OVLTest {
protected:
    void SetUp() override {
        OVLTest::SetUp();
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/pyxcfgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_db = m_dir + "/registry.db";
        // The sqlite3 shell in Shell writes to this same file and the watch sees it, so the
        // registry lives in this per-test database and nothing carries over between tests.
        setenv("PYX_REGISTRY", m_db.c_str(), 1);
        OVLLibrary::Instance().SetRegistryBase("PYX\\inst1\\Dialer");
        OVLLibrary::Instance().SetProcessName("qmDialer");
        ASSERT_TRUE(m_key.Create(kProcessKey, KEY_ALL_ACCESS, HKEY_LOCAL_MACHINE));
    }
    // The watch is stopped before the key is closed and the directory removed, so its thread is
    // not reading a database that is being deleted. The hooks and the log socket go back to their
    // starting values for the next test.
    void TearDown() override {
        OVLStopConfigurationWatch();
        OVLSetFaultRequestHandler(nullptr);
        OVLSetCrashHandlerInstaller(nullptr);
        OVLSetEventLogSocket("/dev/log");
        m_key.Close();
        std::filesystem::remove_all(m_dir);
        OVLTest::TearDown();
    }
    // Reads the process key once, as the watch thread does after a change.
    std::string ReadOnce() {
        ovltest::StdoutCapture out;
        OVLReadProcessValues(m_key);
        return out.Finish();
    }
    // Counts every argument, in every record of the file sink, that contains the text, so two
    // matching arguments in one record count twice.
    int CountTrace(const std::string& text) {
        int n = 0;
        for (const auto& r : sinks.file)
            for (const auto& a : ovltest::Args(r.data()))
                if (a.find(text) != std::string::npos) ++n;
        return n;
    }
    // Runs SQL in the sqlite3 shell: a writer in another process.
    void Shell(const std::string& sql) {
        std::string file = m_dir + "/cmd.sql";
        // .timeout 5000 makes the shell wait up to 5000 ms for a lock held by this process instead
        // of failing at once.
        std::ofstream(file) << ".timeout 5000\n" << sql << "\n";
        std::string cmd = "sqlite3 '" + m_db + "' < '" + file + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // Polls up to 500 times, 10 ms apart (about 5 s), returns as soon as the predicate holds, and
    // checks once more after the last sleep.
    template <class Pred>
    static bool Eventually(Pred pred) {
        for (int i = 0; i < 500; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }
    std::string m_dir, m_db;
    RegistryKey m_key;
};

// On an empty process key, each listed value warns, while the one-shot and compression values stay
// silent. The defaults that follow include twice the file size (1000000 to 2000000) and
// compression already decided as off.
TEST_F(ConfigTest, MissingValuesWarnAndKeepDefaults) {
    ovltest::StdoutCapture capture;
    OVLReadConfiguration(nullptr);
    std::string out = capture.Finish();
    for (const char* name : {"OVLSystemType", "OVLEnableGlobalExceptionHandler", "OVLTraceMask", "OVLLogFileMax", "OVLUserData",
                             "OVLDisplayToScreen", "OVLLogFileLocation"})
        EXPECT_NE(out.find(std::string("OVL: warning couldn't read ") + name + " value in registry\n"),
                  std::string::npos)
            << name;
    for (const char* quiet : {"OVLDbgBreakNow", "OVLDbgFaultNow", "OVLZipCompressionEnabled"})
        EXPECT_EQ(out.find(quiet), std::string::npos) << quiet;
    OVLConfigSettings s = OVLGetConfigSettings();
    EXPECT_EQ(s.logFileMax, 1000000u);
    EXPECT_EQ(s.allLogFilesMax, 2000000u);
    EXPECT_EQ(s.logFileCountMax, 1000u);
    EXPECT_EQ(s.enableGlobalExceptionHandler, 1u);
    EXPECT_TRUE(s.compressionDecided);
    EXPECT_FALSE(s.compressionEnabled);
    EXPECT_EQ(OVLGetTraceMask(), 0u);
    EXPECT_EQ(OVLLibrary::Instance().EventLogLevel(), 4u);
    EXPECT_EQ(OVLLibrary::Instance().DisplayValue(), 1);
    EXPECT_TRUE(OVLConfigurationWatchRunning());

    // Without the keys there is nothing to read or watch.
    OVLStopConfigurationWatch();
    m_key.Close();
    // Deleting the vendor root removes the library and process keys together, so both opens fail
    // and the watch does not start.
    ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex Systems, Inc."), ERROR_SUCCESS);
    ovltest::StdoutCapture again;
    OVLReadConfiguration(nullptr);
    out = again.Finish();
    EXPECT_NE(out.find(std::string("OVL: warning couldn't open ") + kLibraryKey + " key in registry\n"),
              std::string::npos);
    EXPECT_NE(out.find(std::string("OVL: warning couldn't open ") + kProcessKey + " key in registry\n"),
              std::string::npos);
    EXPECT_FALSE(OVLConfigurationWatchRunning());
}

// Worked cases: 1500000 is below twice 1000000, so it is raised to 2000000; a missing total
// becomes 2 × 300000 = 600000; 0xF0000000 doubled overflows 32 bits, so the total stops at
// 0xFFFFFFFF; a count of 3 is raised to 10; a handler of 7 becomes 1.
TEST_F(ConfigTest, ClampsHold) {
    struct Case {
        const char* what;
        uint32_t fileMax;     // 0xFFFFFFFF: leave missing
        uint32_t allMax;      // 0xFFFFFFFF: leave missing
        uint32_t countMax;
        uint32_t handler;
        uint32_t wantFileMax, wantAllMax, wantCount, wantHandler;
    } cases[] = {
        {"all raised to twice", 1000000, 1500000, 1000, 1, 1000000, 2000000, 1000, 1},
        {"all kept when larger", 1000000, 3000000, 1000, 0, 1000000, 3000000, 1000, 0},
        {"all missing", 300000, 0xFFFFFFFF, 10, 1, 300000, 600000, 10, 1},
        {"count below 10", 1000000, 2000000, 3, 1, 1000000, 2000000, 10, 1},
        {"handler above 1", 1000000, 2000000, 1000, 7, 1000000, 2000000, 1000, 1},
        {"file size 0 gets a floor", 0, 0, 1000, 1, kOVLMinLogFileMax, 2 * kOVLMinLogFileMax, 1000, 1},
        {"twice does not wrap", 0xF0000000, 5, 1000, 1, 0xF0000000, 0xFFFFFFFF, 1000, 1},
    };
    for (const auto& c : cases) {
        // Both sizes are deleted each round, so a case that leaves one missing does not see the
        // value written by the case before it.
        m_key.DeleteValue("OVLLogFileMax");
        m_key.DeleteValue("OVLAllLogFilesMax");
        if (c.fileMax != 0xFFFFFFFF) m_key.SetDWORD("OVLLogFileMax", c.fileMax);
        if (c.allMax != 0xFFFFFFFF) m_key.SetDWORD("OVLAllLogFilesMax", c.allMax);
        m_key.SetDWORD("OVLLogFileCountMax", c.countMax);
        m_key.SetDWORD("OVLEnableGlobalExceptionHandler", c.handler);
        ReadOnce();
        OVLConfigSettings s = OVLGetConfigSettings();
        EXPECT_EQ(s.logFileMax, c.wantFileMax) << c.what;
        EXPECT_EQ(s.allLogFilesMax, c.wantAllMax) << c.what;
        EXPECT_EQ(s.logFileCountMax, c.wantCount) << c.what;
        EXPECT_EQ(s.enableGlobalExceptionHandler, c.wantHandler) << c.what;
    }
}

TEST_F(ConfigTest, ValuesReachTheLibraryAndBadOnesCountAsMissing) {
    ASSERT_TRUE(RegistryKey().Create(kLibraryKey, KEY_ALL_ACCESS, HKEY_LOCAL_MACHINE));
    RegistryKey lib;
    ASSERT_TRUE(lib.Open(kLibraryKey, KEY_ALL_ACCESS, HKEY_LOCAL_MACHINE));
    // The temporary key above only creates the library key; this second handle opens it to write
    // values.
    ASSERT_TRUE(lib.SetDWORD("OVLSystemType", 256u));  // above 255: missing
    m_key.SetDWORD("OVLTraceMask", 0x04000081u);
    m_key.SetDWORD("OVLNTEventLogLevel", 2u);
    m_key.SetDWORD("OVLBreakOnExit", 1u);
    // A 300-character location is kept as 259 characters, and 300 bytes of user data as 260, even
    // though the buffer offered has room for 400.
    m_key.SetSZ("OVLLogFileLocation", std::string(300, 'x').c_str());
    std::vector<uint8_t> bits(300, 0xFF);
    m_key.SetBinary("OVLUserData", bits.data(), 300);
    ovltest::StdoutCapture capture;
    OVLReadConfiguration(nullptr);
    EXPECT_NE(capture.Finish().find("couldn't read OVLSystemType value"), std::string::npos);
    // Stopped so the watch thread does not re-read the key while the test goes on writing to it.
    OVLStopConfigurationWatch();

    OVLLibrary& l = OVLLibrary::Instance();
    EXPECT_EQ(OVLGetTraceMask(), 0x04000081u);
    EXPECT_EQ(l.EventLogLevel(), 2u);
    EXPECT_TRUE(l.BreakOnExit());
    EXPECT_EQ(l.GetIdentity().systemType, 0);
    EXPECT_EQ(OVLGetConfigSettings().logFileLocation.size(), 259u);
    uint8_t out[400];
    EXPECT_EQ(l.GetUserData(out, sizeof out), 260u);

    ASSERT_TRUE(lib.SetDWORD("OVLSystemType", 17u));
    // A mask stored as text is not a mask: the last one stays.
    m_key.SetSZ("OVLTraceMask", "0x1");
    // A full read starts from the defaults, so the text mask leaves 0. A process-only re-read
    // instead keeps the last good mask (5 here) and warns.
    OVLReadConfiguration(nullptr);
    EXPECT_EQ(l.GetIdentity().systemType, 17);
    EXPECT_EQ(OVLGetTraceMask(), 0u);  // back to the default at initialisation
    m_key.SetDWORD("OVLTraceMask", 5u);
    ReadOnce();
    m_key.SetSZ("OVLTraceMask", "0x1");
    std::string out2 = ReadOnce();
    EXPECT_EQ(OVLGetTraceMask(), 5u);
    EXPECT_NE(out2.find("couldn't read OVLTraceMask value"), std::string::npos);
}

// Switching to 0 traces the disabled line once and switching back traces the reenabled line once.
// A further read with the value still at 1 adds nothing, so each count is 1.
TEST_F(ConfigTest, DisplayToggleTracesOnceEachWay) {
    // One re-read per change, as the watch does.
    m_key.SetDWORD("OVLDisplayToScreen", 0u);
    ReadOnce();
    EXPECT_EQ(OVLLibrary::Instance().DisplayValue(), 0);
    m_key.SetDWORD("OVLDisplayToScreen", 1u);
    ReadOnce();
    ReadOnce();  // on and not switched off since: no second line
    EXPECT_EQ(OVLLibrary::Instance().DisplayValue(), 1);
    EXPECT_EQ(CountTrace("Display of OVL messages to the screen has been dynamically disabled."), 1);
    EXPECT_EQ(CountTrace("Display of OVL messages to the screen has been dynamically reenabled."), 1);
    OVLLibrary::Instance().SetDisplayValue(0);
}

// The handlers are plain functions, so their counts live in globals that each test resets before
// use.
int g_faults = 0;
void CountFault() { ++g_faults; }
int g_postReads = 0;
void CountPostRead() { ++g_postReads; }

// One read writes both one-shot values back to 0 and calls the fault handler once; the next read
// sees 0 and calls nothing. The post-read callback runs once for each read.
TEST_F(ConfigTest, OneShotRequestsResetThemselves) {
    g_faults = 0;
    OVLSetFaultRequestHandler(CountFault);
    m_key.SetDWORD("OVLDbgBreakNow", 1u);
    m_key.SetDWORD("OVLDbgFaultNow", 1u);
    ReadOnce();
    uint32_t v = 9;
    EXPECT_TRUE(m_key.GetDWORD("OVLDbgBreakNow", v));
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(m_key.GetDWORD("OVLDbgFaultNow", v));
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(g_faults, 1);
    ReadOnce();
    EXPECT_EQ(g_faults, 1);

    g_postReads = 0;
    OVLSetPostReadCallback(CountPostRead);
    ReadOnce();
    EXPECT_EQ(g_postReads, 1);
}

// With the extension missing at the first full read, compression is decided off. A process-only
// re-read never changes the decision in either direction; only the next OVLReadConfiguration
// decides again.
TEST_F(ConfigTest, CompressionIsDecidedOnce) {
    m_key.SetDWORD("OVLZipCompressionEnabled", 1u);
    m_key.SetSZ("OVLZipFormat", "zstd -q %s");
    ovltest::StdoutCapture capture;
    OVLReadConfiguration(nullptr);
    EXPECT_NE(capture.Finish().find("couldn't read OVLZipExtension value"), std::string::npos);
    OVLStopConfigurationWatch();
    EXPECT_FALSE(OVLGetConfigSettings().compressionEnabled);

    m_key.SetSZ("OVLZipExtension", "zst");
    ReadOnce();  // too late: off until restart
    EXPECT_FALSE(OVLGetConfigSettings().compressionEnabled);
    OVLReadConfiguration(nullptr);
    OVLStopConfigurationWatch();
    EXPECT_TRUE(OVLGetConfigSettings().compressionEnabled);
    EXPECT_EQ(OVLGetConfigSettings().zipExtension, "zst");
    m_key.SetDWORD("OVLZipCompressionEnabled", 0u);
    ReadOnce();
    EXPECT_TRUE(OVLGetConfigSettings().compressionEnabled);
}

// The trace mask written by another process (the sqlite3 shell) reaches
// the running process through the watch thread.
TEST_F(ConfigTest, WatchPicksUpAnotherProcessesWrite) {
    // A full read first, so the watch thread is running before the other process writes.
    m_key.SetDWORD("OVLTraceMask", 1u);
    OVLReadConfiguration(nullptr);
    ASSERT_EQ(OVLGetTraceMask(), 1u);
    // The shell changes the stored bytes of the value directly; they are read low byte first, so
    // X'00000010' becomes the mask 0x10000000.
    Shell(std::string("UPDATE vals SET data = X'00000010' WHERE name = 'OVLTraceMask' AND key = "
                      "(SELECT id FROM keys WHERE path = '") +
          kProcessKey + "');");
    // The watch applies the change on its own thread, so the test polls and prints the mask in hex
    // if it never arrives.
    EXPECT_TRUE(Eventually([] { return OVLGetTraceMask() == 0x10000000u; })) << std::hex << OVLGetTraceMask();

    // The console's trace helper edits the same value.
    QM_TraceHelper helper;
    helper.Open("Dialer", "qmDialer", "inst1");
    ASSERT_TRUE(helper.ReadMask());
    EXPECT_EQ(helper.GetValueType(), REG_DWORD);
    // Level 3 sets bit 1 << (3 - 1) = 0x4, so the mask becomes 0x10000000 | 0x4 = 0x10000004.
    helper.SetProcBit(3, false, true);
    ASSERT_TRUE(helper.WriteMask());
    EXPECT_TRUE(Eventually([] { return OVLGetTraceMask() == 0x10000004u; })) << std::hex << OVLGetTraceMask();
}

// Levels 1 to 8 map to bits 0 to 7, and all sets or clears those eight bits together. Without all,
// levels 0 and 9 change nothing, and bits above the low byte are kept (0x04000000, 0x100).
TEST(QMTraceHelper, ProcBitsAndText) {
    struct Case {
        uint32_t before;
        int n;
        bool all, on;
        uint32_t after;
    } cases[] = {
        {0x040000FF, 0, true, false, 0x04000000},
        {0x04000000, 9, false, true, 0x04000000},  // no such level
        {0, 1, false, true, 0x01},
        {0, 8, false, true, 0x80},
        {0x100, 2, true, true, 0x1FF},
        {0xFF, 4, false, false, 0xF7},
        {0xFF, 0, false, false, 0xFF},
    };
    for (const auto& c : cases) {
        QM_TraceHelper h;
        h.SetTraceBits(c.before);
        h.SetProcBit(c.n, c.all, c.on);
        EXPECT_EQ(h.GetTraceBits(), c.after) << c.before << " " << c.n;
    }
    QM_TraceHelper h;
    std::string text;
    h.SetTraceBits(0x81);
    // Each set bit among the low eight is listed as PROCn: 0x81 gives PROC1 and PROC8, and 0x100
    // lists none.
    h.FormatSettings(text);
    EXPECT_EQ(text, "Current trace settings = PROC1 PROC8 \n");
    h.SetTraceBits(0x100);
    h.FormatSettings(text);
    EXPECT_EQ(text, "Current trace settings = \n");
    // Not opened: nothing to read or write.
    EXPECT_FALSE(h.ReadMask());
    EXPECT_FALSE(h.WriteMask());
}

TEST_F(ConfigTest, EventSourceAndCustomerId) {
    // A stand-in for the system log socket.
    std::string sockPath = m_dir + "/log.sock";
    // A datagram socket bound in the test directory receives what the library sends, so
    // registration succeeds only while it is bound.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf bounds the path to sun_path and cuts a longer one.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    OVLSetEventLogSocket(sockPath);
    EXPECT_EQ(OVLRegisterEventSource(), 1);
    EXPECT_NE(OVLLibrary::Instance().EventLog(), nullptr);

    OVLSetEventLogSocket(m_dir + "/absent.sock");
    {
        ovltest::StdoutCapture quiet;
        EXPECT_EQ(OVLRegisterEventSource(), 0);
    }
    EXPECT_EQ(OVLLibrary::Instance().EventLog(), nullptr);

    // Other products name their source from their module key.
    OVLSetEventLogSocket(sockPath);
    // For product 3 the source comes from its module key. It fails with a warning while that key
    // is missing, and again while MSGDLL is missing, even with ProductName and CATDLL set.
    OVLLibrary::Instance().SetProductNumber(3);
    {
        ovltest::StdoutCapture out;
        EXPECT_EQ(OVLRegisterEventSource(), 0);
        EXPECT_NE(out.Finish().find("OVL library: warning could not open SOFTWARE\\QUORVEX SYSTEMS, INC.\\OVL_MODULES\\3 "
                                    "key for product ID 3."),
                  std::string::npos);
    }
    RegistryKey mod;
    ASSERT_TRUE(mod.Create("SOFTWARE\\QUORVEX SYSTEMS, INC.\\OVL_MODULES\\3", KEY_ALL_ACCESS, HKEY_LOCAL_MACHINE));
    mod.SetSZ("ProductName", "Router");
    mod.SetSZ("CATDLL", "cat.dll");
    {
        ovltest::StdoutCapture out;
        EXPECT_EQ(OVLRegisterEventSource(), 0);
        EXPECT_NE(out.Finish().find("could not determine MSGDLL for product ID 3"), std::string::npos);
    }
    mod.SetSZ("MSGDLL", "msg.dll");
    EXPECT_EQ(OVLRegisterEventSource(), 1);
    OVLLibrary::Instance().SetProductNumber(1);
    close(fd);

    // Returns 0 while the Service key is absent, and 1 with the id filled in once CustomerId
    // exists.
    uint32_t id = 0;
    EXPECT_EQ(OVLReadCustomerId("PYX\\inst1\\Dialer", &id), 0);
    RegistryKey svc;
    ASSERT_TRUE(svc.Create("SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer\\OVL\\CurrentVersion\\Service",
                           KEY_ALL_ACCESS, HKEY_LOCAL_MACHINE));
    svc.SetDWORD("CustomerId", 4242u);
    EXPECT_EQ(OVLReadCustomerId("PYX\\inst1\\Dialer", &id), 1);
    EXPECT_EQ(id, 4242u);
}

}  // namespace
