// Fixtures shared by the logging tests: fake sinks, a fake event log, a
// stdout capture and a child-process runner.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "logging/OVL.h"
#include "logging/OVLFormat.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLSinks.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/Syslog.h"

namespace ovltest {

inline std::vector<uint8_t> Bytes(const OVLRecord& r) {
    return std::vector<uint8_t>(r.bytes, r.bytes + r.Length());
}

// Argument texts of a whole record.
inline std::vector<std::string> Args(const uint8_t* record) {
    OVLParsedRecord p;
    EXPECT_TRUE(OVLParseRecord(record + 4, kOVLMaxRecord - 4, &p));
    return std::vector<std::string>(p.args, p.args + p.argCount);
}

inline uint32_t IdOf(const uint8_t* record) {
    return OVLGetU32(record + ovlrec::kMessageId);
}

struct RecordingSinks : OVLLogFileSink, OVLEventStreamSink {
    std::vector<std::vector<uint8_t>> file, stream;
    int closes = 0;
    void Append(const OVLRecord& r) override { file.push_back(Bytes(r)); }
    void CloseForExit() override { ++closes; }
    void Publish(const OVLRecord& r) override { stream.push_back(Bytes(r)); }
};

// The first text of every record written to the log, from any thread, with
// the library started for the test and reset again after it. Read `lines`
// under the library's lock while other threads may still log.
class LogLines : public OVLLogFileSink {
public:
    LogLines() {
        OVLLibrary& lib = OVLLibrary::Instance();
        lib.ResetForTesting();
        OVLSetWriteQueueSink(nullptr);
        OVLSetLogFileSink(this);
        lib.SetProcessName("dialer");
        lib.SetInitialized(true);
        lib.SetDisplayValue(0);
    }
    ~LogLines() override {
        OVLSetLogFileSink(nullptr);
        OVLLibrary::Instance().ResetForTesting();
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;
    void Append(const OVLRecord& r) override {
        auto args = Args(r.bytes);
        if (!args.empty()) lines.push_back(args[0]);
    }
    void CloseForExit() override {}
    std::vector<std::string> lines;
};

struct FakeEventLog : EventLogWriter {
    struct Seen {
        EventLogType type;
        uint16_t category;
        uint32_t eventId;
        std::vector<std::string> strings;
        size_t dataSize;
    };
    std::vector<Seen> seen;
    bool fail = false;
    bool Report(const EventLogEntry& e) override {
        seen.push_back({e.type, e.category, e.eventId, e.strings, e.data.size()});
        if (fail) PlatformSetLastError(31);
        return !fail;
    }
};

// Fresh library state per test: initialised with display off (so records
// reach the recording sinks and the console stays quiet), every record of
// this thread kept, the clock fixed.
class OVLTest : public ::testing::Test {
protected:
    void SetUp() override {
        OVLLibrary& lib = OVLLibrary::Instance();
        lib.ResetForTesting();
        OVLSetWriteQueueSink(nullptr);
        OVLSetLogFileSink(&sinks);
        OVLSetEventStreamSink(&sinks);
        lib.SetProductNumber(1);
        lib.SetProcessName("dialer");
        lib.SetComputerName("host1");
        lib.SetSide('A');
        lib.SetInitialized(true);
        lib.SetDisplayValue(0);
        OVLSetKeepLastEvent(1);
        SetClockOverride(&clock);
    }
    void TearDown() override {
        SetClockOverride(nullptr);
        OVLSetLogFileSink(nullptr);
        OVLSetEventStreamSink(nullptr);
        OVLSetWriteQueueSink(nullptr);
        OVLSetKeepLastEvent(0);
        OVLLibrary::Instance().ResetForTesting();
    }
    const uint8_t* Last() {
        const uint8_t* r = OVLGetLastEvent();
        EXPECT_NE(r, nullptr);
        return r;
    }
    RecordingSinks sinks;
    ManualClock clock{1000, FileTimeFromUnix(1709816709)};  // 2024-03-07 13:05:09 UTC
};

// The readers' texts from scratch: no table loaded yet, an empty store (no
// product other than 1 has tables).
class FormatTest : public OVLTest {
protected:
    void SetUp() override {
        OVLTest::SetUp();
        OVLFormatResetForTesting();
        char tmpl[] = "/tmp/pyxfmtXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        ::setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
    }
    void TearDown() override {
        OVLFormatResetForTesting();
        std::filesystem::remove_all(m_dir);
        OVLTest::TearDown();
    }
    std::string m_dir;
};

// Redirects file descriptor 1 into a temporary file for the scope.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        m_saved = ::dup(1);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), 1);
    }
    ~StdoutCapture() { Finish(); }
    std::string Finish() {
        if (!m_file) return m_text;
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
        std::rewind(m_file);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0) m_text.append(buf, n);
        std::fclose(m_file);
        m_file = nullptr;
        return m_text;
    }

private:
    int m_saved = -1;
    FILE* m_file = nullptr;
    std::string m_text;
};

struct ChildResult {
    bool exited = false;
    int status = -1;
    std::string out;  // everything the child wrote on stdout
};

// Runs body in a forked child whose stdout is a pipe back to the test. The
// child must end the process itself; returning from body exits with 99.
inline ChildResult RunInChild(const std::function<void()>& body) {
    ChildResult result;
    int fds[2];
    if (::pipe(fds) != 0) return result;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        ::close(fds[0]);
        ::dup2(fds[1], 1);
        body();
        std::fflush(nullptr);
        ::_exit(99);
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, size_t(n));
    ::close(fds[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    result.exited = WIFEXITED(wstatus);
    result.status = result.exited ? WEXITSTATUS(wstatus) : -1;
    return result;
}

}  // namespace ovltest
