// A scratch folder and a stand-in capture tool (a script that runs until it
// is signalled) for the packet-capture tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "telephony/sip/CPacketCapture.h"

namespace captest {

class ScratchFolder {
public:
    ScratchFolder() {
        char name[] = "/tmp/pyxcaptureXXXXXX";
        if (::mkdtemp(name)) m_path = name;
    }
    ~ScratchFolder() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// "<folder>/bin/tcpdump": loops until a signal ends it.
inline std::string WriteFakeTool(const std::string& folder) {
    std::filesystem::create_directories(folder + "/bin");
    const std::string path = folder + "/bin/tcpdump";
    std::ofstream(path) << "#!/bin/sh\nwhile :; do sleep 0.05; done\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls until the condition holds; false after the bound.
inline bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct MemoryStore : ICaptureProcessStore {
    int32_t GetCaptureProcessId() override { return pid; }
    void SetCaptureProcessId(int32_t p) override {
        pid = p;
        ++writes;
    }
    int32_t pid = 0;
    int writes = 0;
};

// The process exists and is not a zombie.
inline bool ProcessRunning(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace captest
