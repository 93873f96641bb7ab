// Log files written by the real library (a write thread fed by four
// threads) read back by the ovlread tool run as a child process.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "logging/OVLWriteThread.h"
#include "logging/tests/OVLLogTestSupport.h"
#include "testing/TestWait.h"

namespace {

using ovllogtest::LogDirTest;
using ovllogtest::ReadLogFile;
using ovllogtest::TraceText;

class OvlreadTest : public LogDirTest {
protected:
    // Runs ovlread on the files; returns the exit status, stdout and stderr.
    int Run(const std::vector<std::string>& files, std::string* out, std::string* err) {
        std::string cmd = PYX_TOOL_OVLREAD;
        for (const auto& f : files) cmd += " '" + f + "'";
        cmd += " 2>'" + dir + "/err'";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return -1;
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
        int st = ::pclose(p);
        std::ifstream in(dir + "/err");
        std::stringstream s;
        s << in.rdbuf();
        *err = s.str();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::vector<std::string> Paths() {
        std::vector<std::string> paths;
        for (const auto& n : LogFiles()) paths.push_back(logs + "/" + n);
        return paths;
    }
    // Size of the folder, tolerating files deleted while it is listed.
    uint64_t SizeNow() {
        uint64_t total = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(logs, ec)) {
            uint64_t s = e.file_size(ec);
            if (!ec) total += s;
        }
        return total;
    }
    size_t CountNow() {
        std::error_code ec;
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(logs, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }
};

size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(OvlreadTest, FourThreadsWithSmallLimitsStayWithinThemAndEveryFileReadsBack) {
    constexpr int kThreads = 4, kPerThread = 50000;
    constexpr uint64_t kFileMax = 1000000, kAllMax = 4000000;
    key.SetDWORD("OVLLogFileMax", uint32_t(kFileMax));
    key.SetDWORD("OVLAllLogFilesMax", uint32_t(kAllMax));
    key.SetDWORD("OVLLogFileCountMax", uint32_t{10});
    ASSERT_NE(Init(1), 0);
    ASSERT_TRUE(OVLWriteThreadRunning());

    std::atomic<int> done{0};
    // The threads keep step every 1,000 records: left alone, one can finish
    // before another has begun, and only the newest 4 MB are kept.
    std::barrier step(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &done, &step] {
            for (int i = 0; i < kPerThread; ++i) {
                if (i % 1000 == 0) step.arrive_and_wait();
                // Keep the test's memory modest: the queue itself is unbounded.
                while (OVLWriteQueueLength() > 20000) std::this_thread::yield();
                OVLTraceMessage("t%d r%06d", t, i);
            }
            ++done;
        });
    }
    size_t maxCount = 0;
    uint64_t maxSize = 0;
    while (done.load() < kThreads) {
        maxCount = std::max(maxCount, CountNow());
        maxSize = std::max(maxSize, SizeNow());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& th : threads) th.join();
    // The close waits for the writer only so long, and the queue may still
    // hold thousands of records: a line queued last has reached the file once
    // all of them have.
    OVLTraceMessage("all queued");
    auto lastLineWritten = [] {
        const OVLLogFileStatus s = OVLGetLogFileStatus();
        for (const auto& r : ReadLogFile(s.folder + "/" + s.currentName).records)
            if (TraceText(r).find("all queued") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(pyx::test::WaitUntil(lastLineWritten, std::chrono::seconds(120),
                                     std::chrono::milliseconds(50)))
        << OVLWriteQueueLength() << " records still queued";
    OVLCloseLogFile();

    EXPECT_LE(maxCount, 10u);
    EXPECT_LE(maxSize, kAllMax);
    std::vector<std::string> paths = Paths();
    ASSERT_LE(paths.size(), 10u);
    EXPECT_LE(TotalSize(), kAllMax);

    // What is kept of each thread is its newest records, none lost or doubled.
    // Within a file each thread's records follow one another; across files
    // they are checked as a set, since two files closed within the same clock
    // tick carry the same time and no order can be read from the folder.
    size_t records = 0;
    std::map<int, std::vector<int>> seq;
    for (const auto& p : paths) {
        ovllogtest::FileRecords f = ReadLogFile(p);
        ASSERT_FALSE(f.damaged) << p;
        ASSERT_EQ(f.tornBytes, 0u) << p;
        EXPECT_LE(std::filesystem::file_size(p), kFileMax);
        records += f.records.size();
        std::map<int, int> last;
        for (const auto& r : f.records) {
            int t, i;
            if (std::sscanf(TraceText(r).c_str(), "t%d r%d", &t, &i) != 2) continue;
            if (last.count(t)) {
                ASSERT_EQ(i, last[t] + 1) << "thread " << t << " in " << p;
            }
            last[t] = i;
            seq[t].push_back(i);
        }
    }
    ASSERT_EQ(seq.size(), size_t(kThreads));
    for (auto& [t, list] : seq) {
        ASSERT_FALSE(list.empty());
        std::sort(list.begin(), list.end());
        EXPECT_EQ(list.back(), kPerThread - 1) << "thread " << t;
        for (size_t k = 1; k < list.size(); ++k)
            ASSERT_EQ(list[k], list[k - 1] + 1) << "thread " << t;
    }

    std::string out, err;
    EXPECT_EQ(Run(paths, &out, &err), 0) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(Lines(out), records);
    EXPECT_NE(out.find("t3 r049999\n"), std::string::npos);
    EXPECT_NE(out.find("@"), std::string::npos);
}

TEST_F(OvlreadTest, ReadsTextsAndStatusLinesAndStopsAtATornLastRecord) {
    ASSERT_NE(Init(0), 0);
    OVLTraceMessage("first line");
    OVLErrorMessageStatus(2, "second line");
    OVLEventMessageN2(OVL_MSG_QUEUE_DELAY, 0, 0, 9, 4);
    std::string path = OVLGetLogFileStatus().folder + "/" + OVLGetLogFileStatus().currentName;
    OVLCloseLogFile();
    std::vector<std::vector<uint8_t>> records = ReadLogFile(path).records;
    ASSERT_GE(records.size(), 3u);
    {
        // The writer died half-way through one more record.
        std::ofstream f(path, std::ios::binary | std::ios::app);
        f.write(reinterpret_cast<const char*>(records.back().data()), 30);
    }
    std::string out, err;
    EXPECT_EQ(Run({path}, &out, &err), 0);
    EXPECT_EQ(Lines(out), records.size() + 1);  // one status line
    EXPECT_NE(out.find("Success: first line\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Success: second line\n  Last API Error [2]: No such file or directory\n"),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find(
            "Error: A record waited 9 seconds in the log write queue; 4 records are queued.\n"),
        std::string::npos)
        << out;
    EXPECT_NE(err.find("torn last record"), std::string::npos) << err;

    // A damaged record in the middle is an error, and reading stops there.
    std::string damaged = dir + "/damaged.ovl";
    {
        std::ofstream f(damaged, std::ios::binary);
        for (size_t i = 0; i < records.size(); ++i) {
            std::vector<uint8_t> r = records[i];
            if (i == 1) r[ovlrec::kVersion] = 5;
            f.write(reinterpret_cast<const char*>(r.data()), std::streamsize(r.size()));
        }
    }
    out.clear();
    EXPECT_EQ(Run({damaged, path}, &out, &err), 1);
    EXPECT_NE(err.find("damaged record at offset " + std::to_string(records[0].size())),
              std::string::npos)
        << err;
    EXPECT_EQ(Lines(out), 1 + records.size() + 1);  // the first record, then the whole good file
}

}  // namespace
