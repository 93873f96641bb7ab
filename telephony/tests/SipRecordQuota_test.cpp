// The recordings' quota on a real folder: the scan counts only files shaped
// like recordings, and a purge deletes the oldest by write time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "telephony/sip/CSipUATelephonyServer.h"

namespace {

namespace fs = std::filesystem;

class RecordQuota : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, so m_folder is a new, empty folder for this test
    // alone.
    void SetUp() override {
        char name[] = "/tmp/pyxquotaXXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_folder = name;
        // Names and ages disagree, so a sort by name would pick wrong.
        Make("Port004_d_01012027_000004.wav", 400, 1);
        Make("Port002_b_01012027_000002.wav", 200, 2);
        Make("Port003_c_01012027_000003.wav", 300, 3);
        Make("Port001_a_01012027_000001.wav", 100, 4);
        // Not recordings: never counted, never deleted.
        Make("notes.wav", 1000, 0);
        Make("Port005_e.wav", 1000, 0);
        Make("Port006_f_01012027_000006.txt", 1000, 0);
        // A folder with a recording's name is not a file, so it is not counted.
        fs::create_directory(m_folder + "/Port007_g_01012027_000007.wav");
        m_server.SetWorkingFolder(m_folder);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_folder, ec);
    }
    // Writes size bytes and sets both access and write time to the base plus age, so a larger age
    // means a newer file: Port004 is the oldest and Port001 the newest.
    void Make(const std::string& name, size_t size, int age) {
        const std::string path = m_folder + "/" + name;
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        const timespec t[2] = {{1800000000 + age, 0}, {1800000000 + age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
    }
    // Lists every entry that is left, recordings and others alike.
    std::set<std::string> Left() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(m_folder)) names.insert(e.path().filename());
        return names;
    }
    std::string m_folder;
    CSipUATelephonyServer m_server;
};

TEST_F(RecordQuota, ScanCountsOnlyRecordings) {
    const int64_t before = m_server.GetRecordedBytes();
    ASSERT_TRUE(m_server.InitRecordFiles());
    // Only the four recordings count: 400 + 200 + 300 + 100 = 1000.
    EXPECT_EQ(m_server.GetRecordedBytes() - before, 1000);
    EXPECT_EQ(m_server.GetRecordFiles().size(), 4u);
    m_server.SetWorkingFolder(m_folder + "/missing");
    // A folder that does not exist makes the scan fail.
    EXPECT_FALSE(m_server.InitRecordFiles());
}

TEST_F(RecordQuota, TheCallPastTheQuotaDeletesTheOldestUntilThePurgeAmountIsFreed) {
    // The last two arguments are the purge amount and the quota. With a purge amount of 0, the
    // purge deletes nothing and only takes the total from the disk.
    m_server.SetRecordingLimits(100, 200, 0, 1200);
    m_server.PurgeRecordFiles();  // with nothing to free: the total from the disk
    ASSERT_EQ(m_server.GetRecordedBytes(), 1000);
    m_server.SetRecordingLimits(100, 200, 450, 1200);
    m_server.AddRecordedBytes(200);  // at the quota, not past it
    EXPECT_EQ(Left().size(), 8u);
    // 1201 is past the 1200 quota. Port004 (400) goes, then Port002 (200), since 600 is the first
    // running sum to reach 450. The total is then recounted from the 300 + 100 left.
    m_server.AddRecordedBytes(1);
    // The two oldest (400 + 200) free at least 450.
    EXPECT_EQ(Left(), (std::set<std::string>{"Port001_a_01012027_000001.wav",
                                             "Port003_c_01012027_000003.wav", "notes.wav",
                                             "Port005_e.wav", "Port006_f_01012027_000006.txt",
                                             "Port007_g_01012027_000007.wav"}));
    EXPECT_EQ(m_server.GetRecordedBytes(), 400) << "what is on disk after the purge";
}

TEST_F(RecordQuota, PurgeAmountBeyondWhatIsOnDiskOrZero) {
    m_server.SetRecordingLimits(100, 200, 0, 1200);
    m_server.PurgeRecordFiles();
    EXPECT_EQ(Left().size(), 8u) << "a purge amount of 0 deletes nothing";
    EXPECT_EQ(m_server.GetRecordedBytes(), 1000);

    // 5000 is more than the 1000 bytes on disk, so the purge deletes all four recordings and
    // stops.
    m_server.SetRecordingLimits(100, 200, 5000, 1200);
    m_server.PurgeRecordFiles();
    EXPECT_EQ(Left().size(), 4u) << "every recording goes, the rest stays";
    EXPECT_EQ(m_server.GetRecordedBytes(), 0);
    EXPECT_TRUE(m_server.GetRecordFiles().empty());
}

}  // namespace
