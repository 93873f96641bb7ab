// A real logging start-up for tests: a temporary store with the process
// key, a temporary root folder whose "logs" folder receives the files, a
// local datagram socket standing in for the system log, and readers of the
// files written.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logging/OVL.h"
#include "logging/OVLConfig.h"
#include "logging/OVLInit.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLLogFile.h"
#include "runtime_base/RegistryKey.h"

namespace ovllogtest {

inline constexpr const char* kRegistryBase = "PYX\\inst1\\Dialer";
inline constexpr const char* kProcess = "dialer";
inline constexpr const char* kProcessKey =
    "SOFTWARE\\Quorvex Systems, "
    "Inc.\\PYX\\inst1\\Dialer\\OVL\\CurrentVersion\\Library\\Processes\\dialer";

struct FileRecords {
    std::vector<std::vector<uint8_t>> records;
    size_t tornBytes = 0;  // bytes after the last whole record
    bool damaged = false;
};

// Walks a file by the records' length words, checking each record.
inline FileRecords ReadLogFile(const std::string& path) {
    FileRecords out;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    size_t at = 0;
    while (at < data.size()) {
        size_t left = data.size() - at;
        uint32_t length = left >= 4 ? OVLGetU32(&data[at]) : 0;
        if (left < 4 || (length <= kOVLMaxRecord && length > left)) {
            out.tornBytes = left;
            break;
        }
        if (!OVLCheckRecord(&data[at], left)) {
            out.damaged = true;
            break;
        }
        out.records.emplace_back(data.begin() + at, data.begin() + at + length);
        at += length;
    }
    return out;
}

// The text of a trace record (its five pieces joined).
inline std::string TraceText(const std::vector<uint8_t>& r) {
    OVLParsedRecord p;
    if (!OVLParseRecord(r.data() + 4, r.size() - 4, &p)) return {};
    std::string text;
    for (int i = 0; i < p.argCount; ++i) text += p.args[i];
    return text;
}

inline uint32_t IdOf(const std::vector<uint8_t>& r) {
    return OVLGetU32(r.data() + ovlrec::kMessageId);
}

class LogDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        OVLInitResetForTesting();
        char tmpl[] = "/tmp/pyxlogXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        logs = dir + "/logs";
        ASSERT_EQ(::mkdir(logs.c_str(), 0750), 0);
        ::setenv("PYX_REGISTRY", (dir + "/registry.db").c_str(), 1);
        ::setenv("PYX_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        // A quiet stand-in for the system log, so the event source registers.
        m_syslog = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string sock = dir + "/devlog";
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(m_syslog, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        OVLSetEventLogSocket(sock);
        ASSERT_TRUE(key.Create(kProcessKey, reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE));
        key.SetSZ("OVLLogFileLocation", "logs");
        key.SetDWORD("OVLDisplayToScreen", uint32_t{0});
    }
    void TearDown() override {
        OVLInitResetForTesting();
        OVLSetEventLogSocket("/dev/log");
        key.Close();
        if (m_syslog >= 0) ::close(m_syslog);
        std::filesystem::remove_all(dir);
    }

    int Init(int writeThread) {
        return OVLInitialize(kRegistryBase, dir.c_str(), kProcess, 1, 'A', writeThread);
    }

    // Log files in the folder, oldest name first.
    std::vector<std::string> LogFiles() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(logs))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    uint64_t TotalSize() const {
        uint64_t total = 0;
        for (const auto& e : std::filesystem::directory_iterator(logs)) total += e.file_size();
        return total;
    }
    // Records of every file, oldest file first by last write (names alone do
    // not sort in time: a same-second letter replaces the last digit).
    std::vector<std::vector<uint8_t>> AllRecords() const {
        std::vector<std::string> names = LogFiles();
        std::sort(names.begin(), names.end(), [this](const std::string& a, const std::string& b) {
            return std::filesystem::last_write_time(logs + "/" + a) <
                   std::filesystem::last_write_time(logs + "/" + b);
        });
        std::vector<std::vector<uint8_t>> all;
        for (const auto& n : names) {
            FileRecords f = ReadLogFile(logs + "/" + n);
            all.insert(all.end(), f.records.begin(), f.records.end());
        }
        return all;
    }
    bool Stored(const std::string& text) const {
        for (const auto& r : AllRecords())
            if (TraceText(r).find(text) != std::string::npos) return true;
        return false;
    }

    std::string dir, logs;
    RegistryKey key;

private:
    int m_syslog = -1;
};

}  // namespace ovllogtest
