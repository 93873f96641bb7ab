// The crash handler in real crashing child processes: the dump written by
// gcore under the configured name, the crash text and the last line before
// the crash in the log, and old dumps pruned to the configured number.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logging/CExceptionHandlerEx.h"
#include "logging/tests/OVLLogTestSupport.h"

namespace {

using ovllogtest::LogDirTest;

std::string ExecutableName() {
    char path[4096];
    // readlink does not end the text with a zero; on failure (-1) the path is left empty.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = 0;
    return std::filesystem::path(path).filename();
}

TEST(CrashText, NamesAndCodesOfTheSignals) {
    EXPECT_EQ(OVLExceptionCodeOf(SIGSEGV, SEGV_MAPERR), 0xC0000005u);
    EXPECT_EQ(OVLExceptionCodeOf(SIGFPE, FPE_INTDIV), 0xC0000094u);
    EXPECT_EQ(OVLExceptionCodeOf(SIGILL, ILL_ILLOPC), 0xC000001Du);
    EXPECT_EQ(OVLExceptionCodeOf(SIGBUS, BUS_ADRALN), 0x80000002u);
    EXPECT_STREQ(OVLExceptionName(0xC0000005u), "ACCESS_VIOLATION");
    EXPECT_STREQ(OVLExceptionName(0xE06D7363u), "Microsoft Compiler Generated (Q185294)");
    EXPECT_EQ(OVLExceptionName(0x12345678u), nullptr);
    const std::string text =
        CExceptionHandlerEx::CrashText(0xC0000005u, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(text.substr(0, text.find("\r\n")), "Exception code: C0000005 ACCESS_VIOLATION");
    EXPECT_EQ(OVLDumpFileName("/opt/pyx/bin/dialer", 2024, 3, 7, 13, 5, 9, 123),
              "dialer_20240307130509123.mdmp");
    // A 40-letter program name is cut to 29 letters ahead of the stamp.
    EXPECT_EQ(OVLDumpFileName("/x/" + std::string(40, 'n'), 2024, 1, 2, 3, 4, 5, 6),
              std::string(29, 'n') + "_20240102030405006.mdmp");
    // For "dialer" the folder is used as given; for "nm" and "e" it is joined under the root.
    EXPECT_EQ(OVLDumpFolder("dialer", "/opt/pyx", "logs"), "logs");
    EXPECT_EQ(OVLDumpFolder("nm", "/opt/pyx", "logs"), "/opt/pyx/logs");
    EXPECT_EQ(OVLDumpFolder("e", "/opt/pyx", "logs"), "/opt/pyx/logs");  // begins "edt"
}

// Whether gcore can attach to a process here (containers may forbid ptrace).
bool GcoreWorks() {
    // The probe runs once per test process; every later call reads the stored answer.
    static const bool works = [] {
        if (::access("/usr/bin/gcore", X_OK) != 0) return false;
        pid_t child = ::fork();
        // The child lets any process trace it and sleeps in pause until the parent kills it.
        if (child == 0) {
            ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
            ::pause();
            _exit(0);
        }
        ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        char dir[] = "/tmp/pyxgcoreXXXXXX";
        if (!::mkdtemp(dir)) return false;
        // File-backed mappings only: quick even for a sanitizer's process.
        const std::string filter = "/proc/" + std::to_string(child) + "/coredump_filter";
        std::ofstream(filter) << "0x14";
        const std::string cmd = "timeout 60 /usr/bin/gcore -o " + std::string(dir) + "/probe " +
                                std::to_string(child) + " >/dev/null 2>&1";
        // Any nonzero status counts as not working, including timeout's own status after 60 s.
        const bool ok = std::system(cmd.c_str()) == 0;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The probe core is only evidence that gcore works; it is removed at once.
        std::filesystem::remove_all(dir);
        return ok;
    }();
    return works;
}

class CrashTest : public LogDirTest {
protected:
    void SetUp() override {
        LogDirTest::SetUp();
        // Set before any child is forked, so each child reads the test's own log folder when it
        // starts logging.
        key.SetSZ("OVLLogFileLocation", logs.c_str());
    }

    // A child process that starts logging, reports a line and crashes.
    // Returns its wait status, or -1 when it did not end within the bound.
    int RunCrashingChild(int writeThread, const std::function<void()>& crash) {
        // In the child, exit 90 means logging could not start and 91 means the crash returned; the
        // callers take any normal exit of 90 or more as "did not crash".
        pid_t pid = ::fork();
        if (pid == 0) {
            if (!Init(writeThread)) _exit(90);
            OVLTraceMessage("the last line before the crash");
            crash();
            _exit(91);
        }
        // Polled every 50 ms with WNOHANG, so a child stuck in dumping is killed after 120 s
        // instead of hanging the test.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int status = 0;
        while (std::chrono::steady_clock::now() < until) {
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }

    // Searched in the log files only, not in the dumps beside them.
    bool Logged(const std::string& text) const {
        for (const auto& n : LogFiles()) {
            // Dumps lie in the same folder; only .ovl files are read as logs.
            if (!n.ends_with(".ovl")) continue;
            for (const auto& r : ovllogtest::ReadLogFile(logs + "/" + n).records)
                if (ovllogtest::TraceText(r).find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::vector<std::string> Dumps() const {
        std::vector<std::string> names;
        // Names as OVLDumpFileName makes them for this executable: an underscore, 17 digits and
        // ".mdmp".
        const std::regex dump(ExecutableName() + "_[0-9]{17}\\.mdmp");
        for (const auto& n : LogFiles())
            if (std::regex_match(n, dump)) names.push_back(n);
        return names;
    }
};

TEST_F(CrashTest, ACrashingChildLeavesItsDumpAndItsLastLinesAndOldDumpsArePruned) {
    struct Case {
        const char* what;
        int writeThread;
        std::function<void()> crash;
        const char* exceptionLine;
    };
    const Case cases[] = {
        {"segv", 1,
         [] {
             // A page with no access: the write below raises SIGSEGV.
             void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             *static_cast<volatile int*>(page) = 1;
         },
         "Exception code: C0000005 ACCESS_VIOLATION"},
        {"abort", 0, [] { std::abort(); }, "Exception code: 40000015 "},
    };
    if (!GcoreWorks()) GTEST_SKIP() << "gcore (gdb) is missing or cannot attach to a process here";
    const std::string exe = ExecutableName();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder, so the dumps of the first case do not count in
        // the second.
        for (const auto& n : LogFiles()) std::filesystem::remove(logs + "/" + n);
        // Seven dumps of earlier crashes, oldest first; five are kept.
        key.SetDWORD("OVLGenerateSmallMemoryDump", uint32_t{0x51});
        std::vector<std::string> old;
        for (int i = 0; i < 7; ++i) {
            // Thirteen digits, the index and three more give the 17 digits Dumps() matches.
            old.push_back(exe + "_2024010100000" + std::to_string(i) + "000.mdmp");
            std::ofstream(logs + "/" + old.back()) << "old";
            const auto when =
                std::filesystem::file_time_type::clock::now() - std::chrono::hours(10 - i);
            std::filesystem::last_write_time(logs + "/" + old.back(), when);
        }

        const int status = RunCrashingChild(c.writeThread, c.crash);
        ASSERT_NE(status, -1) << "the crashing child did not end within two minutes";
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) >= 90)
            << "the child did not crash: " << WEXITSTATUS(status);

        std::vector<std::string> dumps = Dumps();
        // Seven old dumps plus the new one, pruned: the two oldest go, five old ones stay, and the
        // fresh one makes six.
        EXPECT_EQ(dumps.size(), 6u);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(std::count(dumps.begin(), dumps.end(), old[i]), 0) << old[i];
        std::string fresh;
        // The one dump whose name is not among the old ones is the child's.
        for (const auto& d : dumps)
            if (std::find(old.begin(), old.end(), d) == old.end()) fresh = d;
        ASSERT_FALSE(fresh.empty()) << "no new dump";
        // An ELF core of the child.
        std::ifstream core(logs + "/" + fresh, std::ios::binary);
        char magic[4] = {};
        core.read(magic, 4);
        // gcore writes an ELF core even though the name ends in ".mdmp".
        EXPECT_EQ(std::string(magic, 4),
                  "\x7f"
                  "ELF");

        EXPECT_TRUE(Logged("the last line before the crash"));
        EXPECT_TRUE(Logged(c.exceptionLine));
        EXPECT_TRUE(Logged("Call stack:"));
        // The log names the full path of the new dump.
        EXPECT_TRUE(
            Logged("CExceptionHandlerEx::GenerateMiniDump -- A Mini Dump File is available "
                   "at " +
                   logs + "/" + fresh));
    }
}

TEST_F(CrashTest, NoDumpKindWritesNoDumpButStillTheCrashText) {
    // A dump setting under which no file should match the dump pattern, while the crash text is
    // still logged.
    key.SetDWORD("OVLGenerateSmallMemoryDump", uint32_t{0x3});
    const int status = RunCrashingChild(0, [] { std::abort(); });
    ASSERT_NE(status, -1) << "the crashing child did not end within two minutes";
    EXPECT_TRUE(Dumps().empty());
    EXPECT_TRUE(Logged("the last line before the crash"));
    EXPECT_TRUE(Logged("Exception code: 40000015 "));
}

TEST_F(CrashTest, ABufferOverrunIsReportedAndEndsThroughTheCrashPath) {
    key.SetDWORD("OVLGenerateSmallMemoryDump", uint32_t{0x3});
    const int status = RunCrashingChild(1, [] { CExceptionHandlerEx::ReportBufferOverrun(); });
    ASSERT_NE(status, -1) << "the crashing child did not end within two minutes";
    // ReportBufferOverrun does not return: the child ends by SIGABRT, never by the 91 exit.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    EXPECT_TRUE(Logged("A buffer overrun has been detected"));
    EXPECT_TRUE(Logged("Exception code: C000008C ARRAY_BOUNDS_EXCEEDED"));
}

}  // namespace
