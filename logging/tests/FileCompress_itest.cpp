// The log compressor with real commands (Debian's gzip and zip): the
// template's parsing, the argument vector, compression that replaces a file
// by a copy that decompresses to the same bytes, failures and time-outs that
// keep the original, and compression of rotated files through the library.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/FileCompress.h"
#include "logging/OVLWriteThread.h"
#include "logging/tests/OVLLogTestSupport.h"
#include "platform/Clock.h"

namespace {

using ovllogtest::LogDirTest;
using ovllogtest::ReadLogFile;
using ovllogtest::TraceText;

// A missing file reads as an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Output of a command line run by the shell (test-side only).
std::string Output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

template <typename Pred>
bool WaitFor(Pred pred, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

TEST(FileCompressFormat, TemplatesGiveTheirCommandLinesOrAreRefused) {
    struct Case {
        const char* format;
        const char* extension;
        int parse;
        const char* command;  // for C:\logs\a.ovl
    };
    // As the cases show, % stands for the source and ! for the source plus the extension; a
    // template without % gets the source appended, and one with % ahead of the program, ! without
    // %, both run together, or nothing at all is refused.
    const Case cases[] = {
        {"zip -q ! %", ".zip", 0, "zip -q C:\\logs\\a.ovl.zip C:\\logs\\a.ovl"},
        {"gzip %", ".gz", 0, "gzip C:\\logs\\a.ovl"},
        {"gzip", ".gz", 0, "gzip C:\\logs\\a.ovl"},
        {"pack % -o ! -v", ".pk", 0, "pack C:\\logs\\a.ovl -o C:\\logs\\a.ovl.pk -v"},
        {"zip %!", ".zip", RET_ERROR_ILLEGAL_ZIP_FORMAT, nullptr},
        {"zip !", ".zip", RET_ERROR_ILLEGAL_ZIP_FORMAT, nullptr},
        {"% gzip", ".gz", RET_ERROR_ILLEGAL_ZIP_FORMAT, nullptr},
        {"", ".gz", RET_ERROR_ILLEGAL_ZIP_FORMAT, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        FileCompress fc("C:\\logs", c.format, "*.ovl", c.extension, 30000, nullptr);
        ASSERT_EQ(fc.ParseZipFormatString(c.format), c.parse);
        if (!c.command) continue;
        char line[kCompressCommandMax];
        ASSERT_EQ(fc.GetCompressCommand("C:\\logs\\a.ovl", line, sizeof line), RET_SUCCESS);
        EXPECT_STREQ(line, c.command);
    }
    // A program part of 130 characters is over the prefix limit.
    FileCompress longPrefix("/l", "x", "*", ".gz", 0, nullptr);
    EXPECT_EQ(longPrefix.ParseZipFormatString((std::string(130, 'p') + " %").c_str()),
              RET_ERROR_PREFIX_TOO_LONG);
    // Codes map to their names; an unknown code gets a fixed text.
    EXPECT_STREQ(FileCompressCodeName(28), "RET_ERROR_COMPRESS_TIME_OUT");
    EXPECT_STREQ(FileCompressCodeName(99), "UNKNOWN RETURN VALUE");
}

TEST(FileCompressFormat, AFileNameIsAlwaysOneArgumentAndNeverAnOption) {
    // The quoted program path holds a space and stays one argument.
    FileCompress fc("/l", "\"/opt/my tools/zip\" -q ! %", "*", ".zip", 30000, nullptr);
    ASSERT_EQ(fc.ParseZipFormatString("\"/opt/my tools/zip\" -q ! %"), RET_SUCCESS);
    std::vector<std::string> argv;
    ASSERT_EQ(fc.GetCompressArguments("-rf x; rm -rf $HOME `id`.ovl", &argv), RET_SUCCESS);
    // Each path is one element; the "./" in front keeps a leading dash from reading as an option,
    // and the shell characters stay literal text in the element.
    const std::vector<std::string> want = {"/opt/my tools/zip", "-q",
                                           "./-rf x; rm -rf $HOME `id`.ovl.zip",
                                           "./-rf x; rm -rf $HOME `id`.ovl"};
    EXPECT_EQ(argv, want);
}

class CompressDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pyxzipXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ::setenv("PYX_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        // The callbacks are static functions writing static lists, so each test starts them empty.
        s_done.clear();
        s_errors.clear();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::unique_ptr<FileCompress> Make(const std::string& format, const std::string& extension,
                                       uint32_t timeoutMs = 30000) {
        // Done and Error may be called off the test thread, so both lists are only touched under
        // s_lock.
        auto fc = std::make_unique<FileCompress>(dir.c_str(), format.c_str(), "*.ovl",
                                                 extension.c_str(), timeoutMs, Done);
        fc->SetErrorCallback(Error);
        return fc;
    }
    std::string Write(const std::string& name, size_t size) {
        std::string bytes;
        // A fixed pattern of varied bytes, so a decompressed copy can be compared byte for byte.
        for (size_t i = 0; i < size; ++i) bytes += static_cast<char>((i * 7919 + i / 13) & 0xff);
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
        return bytes;
    }
    static void Done(const char* path, uint32_t sizeLow, uint32_t) {
        std::lock_guard<std::mutex> g(s_lock);
        s_done.push_back(path);
    }
    static void Error(int code, const char* text) {
        std::lock_guard<std::mutex> g(s_lock);
        s_errors.push_back(std::to_string(code) + " " + text);
    }
    static size_t DoneCount() {
        std::lock_guard<std::mutex> g(s_lock);
        return s_done.size();
    }
    static size_t ErrorCount() {
        std::lock_guard<std::mutex> g(s_lock);
        return s_errors.size();
    }

    std::string dir;
    static inline std::mutex s_lock;
    static inline std::vector<std::string> s_done;
    static inline std::vector<std::string> s_errors;
};

// Files 1 - 2 stops at zero and reports underflow, while bytes 10 - 4 still subtract to 6.
TEST_F(CompressDir, DeductingMoreThanATotalLeavesZeroAndReportsUnderflow) {
    auto fc = Make("gzip %", ".gz");
    // A null output is refused even before Init.
    ASSERT_EQ(fc->GetFileTotals(nullptr), RET_ERROR_NULL_FILE_COUNTS_PARM);
    ASSERT_EQ(fc->Init(), RET_SUCCESS);
    OVLCompressTotals t;
    t.uncompressedFiles = 1;
    t.uncompressedBytes = 10;
    ASSERT_EQ(fc->AddFileTotals(t), RET_SUCCESS);
    t.uncompressedFiles = 2;
    t.uncompressedBytes = 4;
    EXPECT_EQ(fc->DeductFileTotals(t), RET_ERROR_COUNT_UNDERFLOW);
    OVLCompressTotals now;
    ASSERT_EQ(fc->GetFileTotals(&now), RET_SUCCESS);
    EXPECT_EQ(now.uncompressedFiles, 0u);
    EXPECT_EQ(now.uncompressedBytes, 6u);
}

TEST_F(CompressDir, CompressedCopiesDecompressToTheSameBytesAndReplaceTheFiles) {
    struct Tool {
        const char* format;
        const char* extension;
        const char* unpack;  // prints the content of the compressed file
    };
    // Each unpack command prints the content to standard output, where Output collects it.
    const Tool tools[] = {{"gzip %", ".gz", "gzip -dc "}, {"zip -q ! %", ".zip", "unzip -p "}};
    for (const Tool& t : tools) {
        SCOPED_TRACE(t.format);
        s_done.clear();
        // One file waits from before the start; one is queued while running.
        const std::string before = Write("old.ovl", 70000);
        auto fc = Make(t.format, t.extension);
        ASSERT_EQ(fc->Init(), RET_SUCCESS);
        const std::string later = Write("new.ovl", 5000);
        ASSERT_EQ(fc->QueueFileToCompress("new.ovl", 5000, 0), RET_SUCCESS);
        // One done call per file: the file found at Init and the one queued.
        ASSERT_TRUE(WaitFor([] { return DoneCount() == 2; })) << "compression did not finish";

        for (auto [name, bytes] : {std::pair{"old.ovl", before}, std::pair{"new.ovl", later}}) {
            const std::string path = dir + "/" + name;
            // The plain file must be gone once its compressed copy exists.
            EXPECT_FALSE(Exists(path)) << path;
            ASSERT_TRUE(Exists(path + t.extension));
            EXPECT_EQ(Output(t.unpack + path + t.extension), bytes);
            std::filesystem::remove(path + t.extension);
        }
        // With both files compressed, the uncompressed totals are back at zero and the compressed
        // count is two.
        OVLCompressTotals totals;
        ASSERT_EQ(fc->GetFileTotals(&totals), RET_SUCCESS);
        EXPECT_EQ(totals.uncompressedFiles, 0u);
        EXPECT_EQ(totals.uncompressedBytes, 0u);
        EXPECT_EQ(totals.compressedFiles, 2u);
        EXPECT_GT(totals.compressedBytes, 0u);
        EXPECT_EQ(fc->Shutdown(), RET_SUCCESS);
        EXPECT_EQ(fc->GetState(), kCompressShutDown);
    }
    EXPECT_EQ(ErrorCount(), 0u);
}

// The command removes its source, and before the compressor looks again the
// log writer has opened its next file under the same name: that file stays.
TEST_F(CompressDir, ANewerFileUnderTheSameNameIsNotRemoved) {
    const std::string script = dir + "/packandreopen.sh";
    // gzip removes a.ovl, then a new a.ovl appears before the compressor looks again.
    std::ofstream(script) << "#!/bin/sh\ngzip \"$1\" && printf newer > \"$1\"\n";
    ::chmod(script.c_str(), 0755);
    const std::string bytes = Write("a.ovl", 3000);
    auto fc = Make(script + " %", ".gz");
    ASSERT_EQ(fc->Init(), RET_SUCCESS);
    ASSERT_TRUE(WaitFor([] { return DoneCount() == 1; })) << "compression did not finish";
    EXPECT_EQ(Output("gzip -dc " + dir + "/a.ovl.gz"), bytes);
    // The newer file under the old name is left as it is.
    EXPECT_EQ(ReadAll(dir + "/a.ovl"), "newer");
    EXPECT_EQ(ErrorCount(), 0u);
}

TEST_F(CompressDir, AFailingCommandKeepsTheOriginalAndSaysSo) {
    struct Case {
        const char* format;
        const char* why;
    };
    // Exit status 1; exit 0 without a compressed file; no such program.
    const Case cases[] = {{"false %", "exit status 1"},
                          {"true %", "was not made"},
                          {"/nonexistent/zipper %", "No such file"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        s_errors.clear();
        const std::string bytes = Write("a.ovl", 3000);
        auto fc = Make(c.format, ".gz");
        ASSERT_EQ(fc->Init(), RET_SUCCESS);  // the file waiting is queued
        ASSERT_TRUE(WaitFor([] { return ErrorCount() > 0; })) << "no error reported";
        EXPECT_EQ(ReadAll(dir + "/a.ovl"), bytes);
        // Any of the three failures moves the compressor to kCompressFailed with this code.
        EXPECT_EQ(fc->GetState(), kCompressFailed);
        EXPECT_EQ(fc->GetLastErrorCode(), RET_ERROR_COMPRESS_UTILITY_FAILED);
        {
            std::lock_guard<std::mutex> g(s_lock);
            EXPECT_NE(s_errors[0].find("RET_ERROR_COMPRESS_UTILITY_FAILED"), std::string::npos);
            EXPECT_NE(s_errors[0].find(c.why), std::string::npos) << s_errors[0];
        }
        // Further files are refused, which makes the log files switch it off.
        EXPECT_EQ(fc->QueueFileToCompress("b.ovl", 1, 0), RET_ERROR_INIT_NOT_CALLED);
        EXPECT_EQ(DoneCount(), 0u);
    }
}

TEST_F(CompressDir, ACommandPastItsTimeOutIsEndedAndTheFileStays) {
    const std::string script = dir + "/slow.sh";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 60\n";
    ::chmod(script.c_str(), 0755);
    const std::string bytes = Write("a.ovl", 100);
    // The compressor's clock starts at 1000 ms and moves only by AdvanceMs.
    ManualClock clock(1000);
    ScopedClockOverride use(clock);
    auto fc = Make(script + " %", ".gz", 30000);
    ASSERT_EQ(fc->Init(), RET_SUCCESS);
    // Time moves only when told: 30 s pass within a few real milliseconds.
    for (int i = 0; i < 500 && ErrorCount() == 0; ++i) {
        clock.AdvanceMs(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(ErrorCount(), 0u) << "the time-out never fired";
    EXPECT_EQ(fc->GetLastErrorCode(), RET_ERROR_COMPRESS_TIME_OUT);
    EXPECT_EQ(fc->GetState(), kCompressFailed);
    EXPECT_EQ(ReadAll(dir + "/a.ovl"), bytes);
}

TEST_F(CompressDir, ShuttingDownEndsARunningCommandAndKeepsItsFile) {
    const std::string script = dir + "/slow.sh";
    std::ofstream(script) << "#!/bin/sh\nexec sleep 60\n";
    ::chmod(script.c_str(), 0755);
    const std::string bytes = Write("a.ovl", 100);
    auto fc = Make(script + " %", ".gz");
    ASSERT_EQ(fc->Init(), RET_SUCCESS);
    // Gives the compressor time to start the sleeping command before shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the command start
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(fc->Shutdown(), RET_SUCCESS);
    fc.reset();  // joins: never freed while its thread runs
    // Shutdown must end the 60 s command within 5 s instead of waiting it out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(ReadAll(dir + "/a.ovl"), bytes);
    EXPECT_EQ(DoneCount(), 0u);
}

// Through the library: rotated files become compressed copies holding the
// very records that were written.
TEST_F(LogDirTest, RotatedFilesAreReplacedByCompressedCopiesOfTheirRecords) {
    key.SetDWORD("OVLZipCompressionEnabled", uint32_t{1});
    key.SetSZ("OVLZipFormat", "gzip %");
    key.SetSZ("OVLZipExtension", ".gz");
    // Forty lines of about 600 bytes each pass the 8192-byte limit several times, which gives the
    // three or more compressed files checked below.
    key.SetDWORD("OVLLogFileMax", uint32_t{8192});
    key.SetDWORD("OVLAllLogFilesMax", uint32_t{100000000});
    ASSERT_NE(Init(1), 0);
    ASSERT_TRUE(OVLGetLogFileStatus().compressing);
    for (int i = 0; i < 40; ++i) OVLTraceMessage("line %04d %s", i, std::string(600, 'c').c_str());
    OVLStopWriteThread();  // closes the current file too, which is then compressed
    auto plain = [this] {
        size_t n = 0;
        // Counts names ending in ".ovl"; a ".ovl.gz" name does not end so and is not counted.
        for (const auto& name : LogFiles()) n += name.size() > 4 && name.ends_with(".ovl");
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return plain() == 0; }, 10000)) << "files left uncompressed";

    std::string all;
    size_t compressed = 0;
    for (const auto& name : LogFiles()) {
        ASSERT_TRUE(name.ends_with(".ovl.gz")) << name;
        ++compressed;
        // Single quotes keep the name one argument for the shell.
        const std::string bytes = Output("gzip -dc '" + logs + "/" + name + "'");
        const std::string copy = dir + "/unpacked.ovl";
        // Written to a file so ReadLogFile can parse the decompressed records.
        std::ofstream(copy, std::ios::binary) << bytes;
        ovllogtest::FileRecords f = ReadLogFile(copy);
        EXPECT_FALSE(f.damaged);
        EXPECT_EQ(f.tornBytes, 0u);
        for (const auto& r : f.records) all += TraceText(r) + "\n";
    }
    EXPECT_GE(compressed, 3u);
    // The note that compression is on is itself in the compressed files.
    EXPECT_NE(all.find("OVL log compression is on"), std::string::npos);
    for (int i = 0; i < 40; ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "line %04d ", i);
        EXPECT_NE(all.find(head), std::string::npos) << head;
    }
}

TEST_F(LogDirTest, CompressionAskedForWithoutATemplateSaysWhyItIsOff) {
    key.SetDWORD("OVLZipCompressionEnabled", uint32_t{1});
    key.SetSZ("OVLZipExtension", ".gz");
    ASSERT_NE(Init(0), 0);
    // OVLZipFormat is missing, so compression stays off and the reason is stored.
    EXPECT_FALSE(OVLGetLogFileStatus().compressing);
    EXPECT_TRUE(
        Stored("OVL log compression is off although \"OVLZipCompressionEnabled\" is set: "
               "\"OVLZipFormat\" or \"OVLZipExtension\" is missing."));
}

TEST_F(LogDirTest, AFailedCompressionKeepsTheLogFileListedAndSwitchesCompressionOff) {
    key.SetDWORD("OVLZipCompressionEnabled", uint32_t{1});
    key.SetSZ("OVLZipFormat", "false %");
    key.SetSZ("OVLZipExtension", ".gz");
    key.SetDWORD("OVLLogFileMax", uint32_t{8192});
    key.SetDWORD("OVLAllLogFilesMax", uint32_t{100000000});
    ASSERT_NE(Init(0), 0);
    // Twenty lines of about 600 bytes pass 8192 bytes, so at least one file rotates and goes to
    // the failing command.
    for (int i = 0; i < 20; ++i) OVLTraceMessage("line %04d %s", i, std::string(600, 'c').c_str());
    ASSERT_TRUE(WaitFor([this] { return Stored("OVLCompressionLibError: "); }))
        << "the failure did not reach the log";
    // The next rotation finds the compressor failed and switches it off.
    for (int i = 0; i < 20; ++i) OVLTraceMessage("more %04d %s", i, std::string(600, 'c').c_str());
    ASSERT_TRUE(WaitFor([] { return !OVLGetLogFileStatus().compressing; }));
    for (const auto& name : LogFiles()) EXPECT_TRUE(name.ends_with(".ovl")) << name;
    EXPECT_TRUE(Stored("line 0000 "));
    const OVLLogFileStatus s = OVLGetLogFileStatus();
    // No file is lost: the folder holds the listed files plus one more.
    EXPECT_EQ(s.listedFiles + 1, LogFiles().size());
}

}  // namespace
