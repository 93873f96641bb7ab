// Binary log files on a real disk: names, rotation, pruning, a failed
// rotation and its retry, the write thread's queue-delay event, the drain on
// a fatal exit (also one on the write thread), and the start-up rules of initialisation.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/OVLWriteThread.h"
#include "logging/tests/OVLLogTestSupport.h"
#include "logging/tests/OVLTestSupport.h"
#include "platform/Clock.h"
#include "testing/TestWait.h"

namespace {

using ovllogtest::IdOf;
using ovllogtest::LogDirTest;
using ovllogtest::ReadLogFile;
using ovllogtest::TraceText;

uint64_t LocalFileTime(int year, int mon, int day, int hour, int min, int sec) {
    tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = mon - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = min;
    parts.tm_sec = sec;
    parts.tm_isdst = -1;
    return FileTimeFromUnix(mktime(&parts));
}

// The longest trace line: one record of a fixed, large size.
void BigTrace(int n) {
    OVLTraceMessage("%04d %s", n, std::string(1190, 'x').c_str());
}

TEST(OVLLogNames, FolderNameAndEvent) {
    struct {
        const char *root, *location, *folder;
    } cases[] = {
        {"", "", ""},
        {"", "logs", "logs"},
        {"C:\\base", "", "C:\\base"},
        {"C:\\base", "logs", "C:\\base\\logs"},
        {"C:\\base", "D:\\logs", "D:\\logs"},
        {"/opt/pyx", "logfiles", "/opt/pyx\\logfiles"},
        {"/opt/pyx", "/var/log/pyx", "/var/log/pyx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OVLLogFolder(c.root, c.location), c.folder) << c.root << " + " << c.location;
    EXPECT_EQ(OVLNativePath("/opt/pyx\\logfiles"), "/opt/pyx/logfiles");
    EXPECT_EQ(OVLLogFolder(std::string(258, 'r'), "logs").size(), 259u);

    EXPECT_EQ(OVLLogFileName("dialer", LocalFileTime(2024, 3, 7, 13, 5, 9)),
              "dialer_240307_130509.ovl");
    EXPECT_EQ(OVLWriteEventName("C:\\base", "dialer"), "OVLEvent-C-base-dialer");
}

TEST_F(LogDirTest, SameSecondFilesTakeAThenB) {
    const uint64_t t = LocalFileTime(2024, 3, 7, 13, 5, 9);
    ManualClock clock(1000, t);
    ScopedClockOverride use(clock);
    key.SetDWORD("OVLLogFileMax", uint32_t{4096});  // three big records per file
    key.SetDWORD("OVLAllLogFilesMax", uint32_t{100000000});
    ASSERT_NE(Init(0), 0);
    for (int i = 0; i < 8; ++i) BigTrace(i);
    EXPECT_EQ(LogFiles(),
              (std::vector<std::string>{"dialer_240307_130509.ovl", "dialer_240307_13050a.ovl",
                                        "dialer_240307_13050b.ovl"}));
}

// The compressor removes a source after its copy is made: a new file of the
// same second must not take that name meanwhile.
TEST_F(LogDirTest, ANameWhoseCompressedCopyExistsIsNotTakenAgain) {
    ManualClock clock(1000, LocalFileTime(2024, 3, 7, 13, 5, 9));
    ScopedClockOverride use(clock);
    key.SetDWORD("OVLZipCompressionEnabled", uint32_t{1});
    key.SetSZ("OVLZipFormat", "gzip %");
    key.SetSZ("OVLZipExtension", ".gz");
    std::ofstream(logs + "/dialer_240307_130509.ovl.gz") << "packed";
    ASSERT_NE(Init(0), 0);
    EXPECT_EQ(LogFiles(), (std::vector<std::string>{"dialer_240307_130509.ovl.gz",
                                                    "dialer_240307_13050a.ovl"}));
}

TEST_F(LogDirTest, RotationKeepsEachFileWithinItsLimitAndPruningKeepsTheTotal) {
    ManualClock clock(1000, LocalFileTime(2024, 3, 7, 13, 0, 0));
    ScopedClockOverride use(clock);
    const uint64_t fileMax = 4096, allMax = 3 * 4096;
    key.SetDWORD("OVLLogFileMax", uint32_t(fileMax));
    key.SetDWORD("OVLAllLogFilesMax", uint32_t(allMax));
    ASSERT_NE(Init(0), 0);
    for (int i = 0; i < 60; ++i) {
        clock.AdvanceMs(1000);  // a new second for every file name
        BigTrace(i);
        // Listed files plus the current one stay within the total less one
        // file's worth, so the current file can still grow to its limit.
        ASSERT_LE(TotalSize(), allMax - fileMax) << "after record " << i;
    }
    std::vector<std::string> files = LogFiles();
    ASSERT_GE(files.size(), 2u);
    std::vector<std::vector<uint8_t>> firsts;
    for (size_t i = 0; i < files.size(); ++i) {
        ovllogtest::FileRecords f = ReadLogFile(logs + "/" + files[i]);
        ASSERT_FALSE(f.damaged);
        ASSERT_EQ(f.tornBytes, 0u);
        ASSERT_FALSE(f.records.empty());
        uint64_t size = std::filesystem::file_size(logs + "/" + files[i]);
        EXPECT_LE(size, fileMax);
        // A file was closed only because its next record did not fit.
        if (i + 1 < files.size()) {
            uint64_t next = ReadLogFile(logs + "/" + files[i + 1]).records.front().size();
            EXPECT_GT(size + next, fileMax) << files[i];
        }
    }
    EXPECT_TRUE(Stored("0059 ")) << "the newest record is kept";
    EXPECT_FALSE(Stored("0000 ")) << "the oldest file is gone";
}

TEST_F(LogDirTest, AFileReachesItsLimitExactlyAndOneByteOverRotates) {
    ManualClock clock(1000, LocalFileTime(2024, 3, 7, 13, 0, 0));
    ScopedClockOverride use(clock);
    key.SetDWORD("OVLLogFileMax", uint32_t{1000000});
    key.SetDWORD("OVLAllLogFilesMax", uint32_t{100000000});
    // Shown on the screen all along, so re-reading the settings adds no record.
    key.SetDWORD("OVLDisplayToScreen", uint32_t{1});
    ASSERT_NE(Init(0), 0);
    BigTrace(1);
    const uint64_t first = TotalSize();
    BigTrace(2);
    const uint64_t r = TotalSize() - first;  // every big record has this size
    ASSERT_GT(4 * r - 1, uint64_t{kOVLMinLogFileMax});
    auto limit = [&](uint64_t bytes) {
        key.SetDWORD("OVLLogFileMax", uint32_t(bytes));
        OVLReadProcessValues(key);
    };
    // Two more records fill the file to its limit exactly: it stays open.
    const uint64_t exact = TotalSize() + 2 * r;
    limit(exact);
    BigTrace(3);
    BigTrace(4);
    EXPECT_EQ(LogFiles().size(), 1u);
    BigTrace(5);
    ASSERT_EQ(LogFiles().size(), 2u);
    // With the limit a byte below four records, the fourth record of a file
    // is one byte too many: it opens the next file.
    limit(4 * r - 1);
    for (int i = 6; i <= 8; ++i) BigTrace(i);
    std::vector<uint64_t> sizes;
    for (const char* lead : {"0001 ", "0005 ", "0008 "}) {
        for (const std::string& name : LogFiles()) {
            ovllogtest::FileRecords f = ReadLogFile(logs + "/" + name);
            for (const auto& rec : f.records) {
                if (TraceText(rec).find(lead) == 0)
                    sizes.push_back(std::filesystem::file_size(logs + "/" + name));
            }
        }
    }
    EXPECT_EQ(sizes, (std::vector<uint64_t>{exact, 3 * r, r}));
}

TEST_F(LogDirTest, FileCountLimitDeletesTheOldestFirst) {
    ManualClock clock(1000, LocalFileTime(2024, 3, 7, 14, 0, 0));
    ScopedClockOverride use(clock);
    key.SetDWORD("OVLLogFileMax", uint32_t{4096});
    key.SetDWORD("OVLAllLogFilesMax", uint32_t{100000000});
    key.SetDWORD("OVLLogFileCountMax", uint32_t{3});  // counts as 10
    ASSERT_NE(Init(0), 0);
    std::vector<std::string> seen;
    for (int i = 0; i < 60; ++i) {
        clock.AdvanceMs(1000);
        BigTrace(i);
        ASSERT_LE(LogFiles().size(), 10u);
        for (const auto& n : LogFiles())
            if (std::find(seen.begin(), seen.end(), n) == seen.end()) seen.push_back(n);
    }
    std::vector<std::string> kept(seen.end() - 10, seen.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(LogFiles(), kept);  // exactly the ten newest
}

TEST_F(LogDirTest, FailedRotationIsRetriedAtALimitedRate) {
    const uint64_t t = LocalFileTime(2024, 3, 7, 15, 0, 0);
    ManualClock clock(1000, t);
    ScopedClockOverride use(clock);
    key.SetDWORD("OVLLogFileMax", uint32_t{4096});
    key.SetDWORD("OVLAllLogFilesMax", uint32_t{100000000});
    ASSERT_NE(Init(0), 0);
    // Every other name of this second is taken, so the rotation fails.
    std::string base = OVLLogFileName("dialer", t);
    for (char c = 'a'; c <= 'z'; ++c) {
        std::string name = base;
        name[name.size() - 5] = c;
        std::ofstream(logs + "/" + name).put('x');
    }
    ovltest::StdoutCapture out;
    for (int i = 0; i < 4; ++i) BigTrace(i);  // the fourth needs a new file
    EXPECT_TRUE(OVLGetLogFileStatus().suspended);
    clock.AdvanceMs(500);
    BigTrace(4);  // too soon to try again
    clock.AdvanceMs(500);
    BigTrace(5);  // a new second and a retry: stored
    std::string console = out.Finish();
    EXPECT_NE(console.find("OVL log file activity suspended due to error 17.\n"), std::string::npos)
        << console;
    EXPECT_NE(console.find("OVL log file activity resumed in dialer_240307_150001.ovl.\n"),
              std::string::npos)
        << console;
    EXPECT_FALSE(OVLGetLogFileStatus().suspended);
    EXPECT_TRUE(Stored("0002 "));
    EXPECT_FALSE(Stored("0003 "));
    EXPECT_FALSE(Stored("0004 "));
    EXPECT_TRUE(Stored("0005 "));
}

TEST_F(LogDirTest, ARecordTakenLateAsTheFiftiethMakesTheQueueDelayEventAtTheFront) {
    ManualClock clock(1000, LocalFileTime(2024, 3, 7, 16, 0, 0));
    ScopedClockOverride use(clock);
    ASSERT_NE(Init(1), 0);
    ASSERT_TRUE(OVLWriteThreadRunning());
    {
        // The writer stalls on the library lock while 60 records queue up.
        std::lock_guard<std::recursive_mutex> stall(OVLLibrary::Instance().Lock());
        for (int i = 0; i < 60; ++i) OVLTraceMessage("held %02d", i);
        clock.AdvanceMs(7000);
    }
    OVLCloseLogFile();  // lets the writer finish the queue
    std::vector<std::vector<uint8_t>> records = AllRecords();
    int delays = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (IdOf(records[i]) != OVL_MSG_QUEUE_DELAY) continue;
        ++delays;
        std::vector<std::string> args = ovltest::Args(records[i].data());
        ASSERT_EQ(args.size(), 2u);
        EXPECT_EQ(args[0], "7");
        // It went to the front: the records still queued follow it.
        size_t held = 0;
        for (size_t j = i + 1; j < records.size(); ++j)
            held += TraceText(records[j]).rfind("held", 0) == 0;
        EXPECT_EQ(args[1], std::to_string(held));
    }
    EXPECT_EQ(delays, 1);
    EXPECT_TRUE(Stored("held 59"));
}

TEST_F(LogDirTest, FatalReportReachesTheFileAndTheConsoleThroughTheWriteThread) {
    key.SetDWORD("OVLDisplayToScreen", uint32_t{1});
    ovltest::ChildResult r = ovltest::RunInChild([this] {
        if (Init(1) == 0 || !OVLWriteThreadRunning()) ::_exit(98);
        for (int i = 0; i < 500; ++i) OVLTraceMessage("busy line %d", i);
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "m_pPort", "DialerMain", 77);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 162);
    const std::string fatal = "Assertion failed: m_pPort.  File: DialerMain.  Line 77\n";
    EXPECT_NE(r.out.find(fatal), std::string::npos) << r.out;
    EXPECT_TRUE(Stored(fatal));
    EXPECT_TRUE(Stored("busy line 499"));
    EXPECT_TRUE(Stored("Process exiting with code 100002"));
}

// The log file fails on the write thread itself while records wait behind the
// one it writes: those the writer had already taken from the queue are stored
// too, in order, before the fatal line.
struct FailingFile : OVLLogFileSink {
    void Append(const OVLRecord& r) override {
        OVLParsedRecord p;
        OVLParseRecord(r.bytes + 4, kOVLMaxRecord - 4, &p);
        const std::string text = p.argCount ? p.args[0] : "";
        dprintf(1, "stored %s\n", text.c_str());
        if (text == "two") OVLFailMessage("the writer failed");
    }
    void CloseForExit() override { dprintf(1, "closed\n"); }
};

TEST_F(LogDirTest, AFatalOnTheWriteThreadStoresWhatItHadTakenFirst) {
    ovltest::ChildResult r = ovltest::RunInChild([] {
        static FailingFile file;
        OVLLibrary::Instance().SetInitialized(true);
        OVLSetLogFileSink(&file);
        if (!OVLStartWriteThread("ovl-exit-test")) _exit(98);
        {
            // The writer stalls on the library lock until all four lines wait,
            // however fast it would otherwise drain the queue.
            std::lock_guard<std::recursive_mutex> stall(OVLLibrary::Instance().Lock());
            for (const char* line : {"one", "two", "three", "four"}) OVLTraceMessage("%s", line);
        }
        ::pause();  // the write thread ends the process
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 162);
    std::vector<size_t> at;
    for (const char* line : {"stored one\n", "stored two\n", "stored three\n", "stored four\n",
                             "stored the writer failed\n", "closed\n"})
        at.push_back(r.out.find(line));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << r.out;
}

TEST_F(LogDirTest, RecordsBeforeInitialisationAreShownButNotStored) {
    ovltest::StdoutCapture out;
    OVLTraceMessage("made before start");
    ASSERT_NE(Init(1), 0);
    OVLTraceMessage("made after start");
    OVLCloseLogFile();
    EXPECT_NE(out.Finish().find("made before start\n"), std::string::npos);
    EXPECT_FALSE(Stored("made before start"));
    EXPECT_TRUE(Stored("made after start"));
    // The start events are stored too.
    std::vector<uint32_t> ids;
    for (const auto& rec : AllRecords()) ids.push_back(IdOf(rec));
    EXPECT_NE(std::find(ids.begin(), ids.end(), OVL_MSG_LIBRARY_STARTED), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), OVL_MSG_WRITE_THREAD_ACTIVE), ids.end());
}

TEST_F(LogDirTest, ASecondInitialisationChangesNothing) {
    ASSERT_NE(Init(0), 0);
    OVLLogFileStatus first = OVLGetLogFileStatus();
    EXPECT_EQ(OVLInitialize(ovllogtest::kRegistryBase, "/elsewhere", "other", 2, 'B', 1), 0);
    EXPECT_EQ(OVLGetLogFileStatus().currentName, first.currentName);
    EXPECT_EQ(OVLLibrary::Instance().ProcessName(), "dialer");
    EXPECT_FALSE(OVLWriteThreadRunning());
}

TEST_F(LogDirTest, AMissingFolderLeavesTheLibraryUninitialisedAndALaterCallRetries) {
    key.SetSZ("OVLLogFileLocation", "not-there");
    ovltest::StdoutCapture out;
    EXPECT_EQ(Init(0), 0);
    EXPECT_FALSE(OVLLibrary::Instance().Initialized());
    key.SetSZ("OVLLogFileLocation", "logs");
    EXPECT_NE(Init(0), 0);
    EXPECT_TRUE(OVLLibrary::Instance().Initialized());
    EXPECT_NE(out.Finish().find("BuildFilesList failed with error 2.\n"), std::string::npos);
}

TEST_F(LogDirTest, ExistingFilesCountTowardsTheLimitsFromTheStart) {
    // Files of an earlier run, and one of another process that must be left alone.
    for (int i = 0; i < 12; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "dialer_240101_0000%02d.ovl", i);
        std::ofstream(logs + "/" + name) << std::string(100, 'x');
    }
    std::ofstream(logs + "/dialerx_240101_000000.ovl") << "x";
    key.SetDWORD("OVLLogFileCountMax", uint32_t{10});
    ASSERT_NE(Init(0), 0);
    OVLTraceMessage("first line");
    std::vector<std::string> files = LogFiles();
    EXPECT_EQ(std::count_if(files.begin(), files.end(),
                            [](const std::string& n) { return n.rfind("dialer_", 0) == 0; }),
              10);
    EXPECT_NE(std::find(files.begin(), files.end(), "dialerx_240101_000000.ovl"), files.end());
    EXPECT_EQ(std::find(files.begin(), files.end(), "dialer_240101_000000.ovl"), files.end());
}

}  // namespace

namespace {

// A compressor that only keeps its totals; its thread is whoever calls the
// completion, and it notes the thread that shuts it down.
struct FakeCompressor : OVLLogCompressor {
    static inline std::atomic<int> shutdowns{0};
    static inline std::atomic<bool> shutDownOnOwnThread{false};
    static inline std::thread::id compressorThread;
    static inline int refuseTotals = 0;
    OVLCompressTotals totals;
    std::vector<std::string> queued;
    int Init() override { return 0; }
    int Shutdown() override {
        shutDownOnOwnThread = std::this_thread::get_id() == compressorThread;
        // A shut-down waits for its thread, which may be waiting for the library.
        std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
        ++shutdowns;
        return 0;
    }
    int GetFileTotals(OVLCompressTotals* t) override {
        *t = totals;
        return refuseTotals;
    }
    int AddFileTotals(const OVLCompressTotals& d) override {
        totals.compressedBytes += d.compressedBytes;
        totals.compressedFiles += d.compressedFiles;
        return 0;
    }
    int DeductFileTotals(const OVLCompressTotals& d) override {
        totals.compressedBytes -= d.compressedBytes;
        totals.compressedFiles -= d.compressedFiles;
        return 0;
    }
    int QueueFileToCompress(const char* name, uint32_t, uint32_t) override {
        queued.push_back(name);
        return 0;
    }
    void SetErrorCallback(OVLCompressErrorFn) override {}
    const char* ReturnCodeName(int) const override { return "RET_TEST"; }
};

OVLLogCompressor* MakeFake(const OVLCompressorParams&) {
    return new FakeCompressor;
}

TEST_F(LogDirTest,
       SwitchingCompressionOffCountsEveryFileOnceAndNeverStopsTheCompressorOnItsOwnThread) {
    std::ofstream(logs + "/dialer_240101_000001.ovl.gz") << std::string(100, 'z');
    std::ofstream(logs + "/dialer_240101_000002.ovl.gz") << std::string(200, 'z');
    std::ofstream(logs + "/dialer_240101_000003.ovl")
        << std::string(400, 'p');  // not compressed yet
    key.SetDWORD("OVLZipCompressionEnabled", uint32_t{1});
    key.SetSZ("OVLZipFormat", "gzip %s");
    key.SetSZ("OVLZipExtension", ".gz");
    key.SetDWORD("OVLLogFileMax", uint32_t{4096});
    key.SetDWORD("OVLAllLogFilesMax", uint32_t{100000000});
    OVLSetCompressorFactory(MakeFake);
    FakeCompressor::shutdowns = 0;
    FakeCompressor::refuseTotals = 0;
    ASSERT_NE(Init(0), 0);
    OVLLogFileStatus s = OVLGetLogFileStatus();
    ASSERT_TRUE(s.compressing);
    EXPECT_EQ(s.listedFiles, 2u);  // only compressed files are listed
    EXPECT_EQ(s.totalSize, 300u);

    // A rotation hands the closed file to the compressor instead of the list.
    for (int i = 0; i < 4; ++i) BigTrace(i);
    s = OVLGetLogFileStatus();
    EXPECT_EQ(s.listedFiles, 2u);

    // The compressor's thread reports a file done and then cannot give its
    // totals: compression goes off from that very thread.
    FakeCompressor::refuseTotals = 7;
    std::thread compressorThread([this] {
        FakeCompressor::compressorThread = std::this_thread::get_id();
        std::ofstream(logs + "/dialer_240101_000003.ovl.gz") << std::string(50, 'z');
        ::unlink((logs + "/dialer_240101_000003.ovl").c_str());
        ProcessCompressPostamble((logs + "/dialer_240101_000003.ovl").c_str(), 50, 0);
    });
    compressorThread.join();
    pyx::test::WaitUntil([] { return FakeCompressor::shutdowns.load() != 0; });
    EXPECT_EQ(FakeCompressor::shutdowns.load(), 1);
    EXPECT_FALSE(FakeCompressor::shutDownOnOwnThread.load());

    s = OVLGetLogFileStatus();
    EXPECT_FALSE(s.compressing);
    // Every file on disk but the current one, each once, plus the current one's bytes.
    uint64_t onDisk = 0;
    size_t others = 0;
    for (const auto& n : LogFiles()) {
        if (n == s.currentName) continue;
        ++others;
        onDisk += std::filesystem::file_size(logs + "/" + n);
    }
    EXPECT_EQ(s.listedFiles, others);
    EXPECT_EQ(s.totalSize, onDisk + s.currentSize);
}

}  // namespace

namespace {

TEST_F(LogDirTest, UserProfileStartKeepsItsFilesUnderTheUsersDataFolder) {
    const std::string data = dir + "/data";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ovltest::StdoutCapture out;
    EXPECT_NE(OVLInitializeUserProfile("tool"), 0);
    OVLTraceMessage("from the tool");
    ::unsetenv("XDG_DATA_HOME");
    out.Finish();
    EXPECT_FALSE(OVLWriteThreadRunning());
    const std::string folder = data + "/Quorvex Systems, Inc./tool/logfiles";
    EXPECT_EQ(OVLGetLogFileStatus().folder, folder);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        files.push_back(e.path().filename());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind("tool_", 0), 0u);
    bool found = false;
    for (const auto& r : ReadLogFile(folder + "/" + files[0]).records)
        found |= TraceText(r) == "from the tool";
    EXPECT_TRUE(found);
}

}  // namespace

namespace {

// A write that fails half-way (here: the file-size limit of the process)
// must not leave a torn record that would hide every later one.
TEST_F(LogDirTest, AFailedWriteLeavesOnlyWholeRecords) {
    for (int writeThread : {0, 1}) {
        SCOPED_TRACE(writeThread);
        std::filesystem::remove_all(logs);
        std::filesystem::create_directory(logs);
        ovltest::ChildResult r = ovltest::RunInChild([this, writeThread] {
            if (Init(writeThread) == 0) ::_exit(98);
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{3000, 3000};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            for (int i = 0; i < 4; ++i) BigTrace(i);
            OVLCloseLogFile();
            ::_exit(0);
        });
        ASSERT_TRUE(r.exited);
        ASSERT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("OVLReportEvent: error 27 writing to log file.\n"), std::string::npos)
            << r.out;
        std::vector<std::string> files = LogFiles();
        ASSERT_EQ(files.size(), 1u);
        ovllogtest::FileRecords f = ReadLogFile(logs + "/" + files[0]);
        EXPECT_EQ(f.tornBytes, 0u);
        EXPECT_FALSE(f.damaged);
        EXPECT_TRUE(Stored("0001 "));
        EXPECT_FALSE(Stored("0002 "));
    }
}

}  // namespace
