// Fixtures of the monitor tests: a log capture, a command-pipe client with
// bounded reads, and a fresh server per test over a temporary runtime
// directory with a manually driven timer service.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hux/NamedPipeClient.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLSinks.h"
#include "monitor/MonitorServer.h"
#include "monitor/TraceMeters.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "runtime/qrttimer/TimerMaster.h"

namespace montest {

inline bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Every logged text, from any thread.
class LogCapture : public OVLLogFileSink {
public:
    void Append(const OVLRecord& r) override {
        OVLParsedRecord p;
        if (!OVLParseRecord(r.bytes + 4, kOVLMaxRecord - 4, &p)) return;
        std::string text;
        for (int i = 0; i < p.argCount; ++i) text += p.args[i];
        std::lock_guard<std::mutex> g(m_lock);
        m_texts.push_back(text);
    }
    void CloseForExit() override {}
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_texts;
    }
    int Count(const std::string& part) {
        int n = 0;
        for (const std::string& t : Texts()) n += t.find(part) != std::string::npos;
        return n;
    }
    bool WaitFor(const std::string& part, int ms = 5000) {
        return montest::WaitFor([&] { return Count(part) > 0; }, ms);
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_texts;
};

// A command-pipe client whose reads give up after a bound.
class MonitorClient : public NamedPipeClient {
public:
    explicit MonitorClient(const std::string& pipeName)
        : NamedPipeClient(pipeName.c_str(), ".", PIPE_OPEN_MODE_DUPLEX, 0) {}

    bool Connect() {
        if (Open() != 0) return false;
        SetReadTimeout(5000);
        return true;
    }
    void SetReadTimeout(int ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // One message without its trailing zero byte; false on a time-out or a
    // closed connection.
    bool Next(std::string* text) {
        char buf[8192];
        uint32_t n = 0;
        if (!Read(buf, sizeof buf, &n)) return false;
        if (n > 0 && buf[n - 1] == '\0') --n;
        text->assign(buf, n);
        return true;
    }
    bool ReadPrompt() {
        std::string m;
        return Next(&m) && m == ">>>>";
    }
    bool Send(const std::string& line) {
        std::string message = std::string(2, '\0') + line + '\0';
        return Write(message.data(), static_cast<uint32_t>(message.size()));
    }
    // The messages a line gets before the empty message; the prompt follows.
    std::vector<std::string> Ask(const std::string& line) {
        std::vector<std::string> got;
        if (!Send(line)) {
            ADD_FAILURE() << "send failed: " << line;
            return got;
        }
        std::string m;
        while (Next(&m)) {
            if (m.empty()) {
                EXPECT_TRUE(ReadPrompt()) << "no prompt after " << line;
                return got;
            }
            got.push_back(m);
        }
        ADD_FAILURE() << "no complete reply to " << line;
        return got;
    }
};

inline std::string Joined(const std::vector<std::string>& v) {
    std::string all;
    for (const std::string& s : v) all += s;
    return all;
}

constexpr int64_t kStart = 1765706400;  // 2025-12-14 10:00:00 UTC

// One server per test over its own runtime directory; the timer service
// starts at kStart and moves only when the test calls Advance.
class MonitorServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pyx-mon-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        chmod(m_dir.c_str(), 0755);
        setenv("PYX_RUNTIME_DIR", m_dir.c_str(), 1);
        OVLLibrary& lib = OVLLibrary::Instance();
        lib.ResetForTesting();
        lib.SetProcessName("Dialer");
        lib.SetInitialized(true);
        lib.SetDisplayValue(0);
        OVLSetLogFileSink(&log);
        m_now = kStart;
        TimerServiceStart(FileTimeFromUnix(m_now), FileTimeFromUnix(m_now), 1, 0);
        InitTraceMeters(true);
        MonitorServer::Init("PYX\\inst1\\Dialer", "Dialer");
        MonitorServer::WaitUntilListening();
    }
    void TearDown() override {
        MonitorServer::Shutdown();
        TimerServiceStop();
        OVLSetLogFileSink(nullptr);
        OVLLibrary::Instance().ResetForTesting();
        std::filesystem::remove_all(m_dir);
        unsetenv("PYX_RUNTIME_DIR");
    }
    // Moves the timer service's clock; due requests run on the schedule thread.
    void Advance(int64_t seconds) {
        m_now += seconds;
        TimerServiceCheck(FileTimeFromUnix(m_now), FileTimeFromUnix(m_now));
    }
    std::unique_ptr<MonitorClient> Connect() {
        auto c = std::make_unique<MonitorClient>(MonitorServer::PipeName());
        EXPECT_TRUE(c->Connect()) << "cannot reach " << MonitorServer::PipeName();
        EXPECT_TRUE(c->ReadPrompt()) << "no prompt";
        return c;
    }

    LogCapture log;
    std::string m_dir;
    int64_t m_now = 0;
};

}  // namespace montest
