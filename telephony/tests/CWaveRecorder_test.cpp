// The wave recorder against files on disk: the header bytes, the sizes
// patched on close, the per-file cap and the names it refuses.
#include "telephony/cpa/CWaveRecorder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

class WaveFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/pyxwaveXXXXXX";
        // mkdtemp replaces the XXXXXX with a unique suffix and returns null when it cannot create
        // the folder.
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_path = name;
        // The recordings' folder sits inside a parent so an escape shows.
        m_folder = m_path + "/rec";
        std::filesystem::create_directory(m_folder);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    static std::vector<uint8_t> Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // A fixed clock makes file names predictable. tm_mon counts from 0, so 2 is shown as 03 in the
    // MMDDYYYY part.
    static std::tm March9() {
        std::tm t{};
        t.tm_year = 2027 - 1900;
        t.tm_mon = 2;
        t.tm_mday = 9;
        t.tm_hour = 14;
        t.tm_min = 5;
        t.tm_sec = 9;
        return t;
    }
    // The port is printed as three digits, so the default 7 becomes Port007.
    static CPAConfig Config(const std::string& name, int32_t port = 7) {
        CPAConfig c;
        c.portNumber = port;
        c.recordWaveFile = true;
        c.name = name;
        return c;
    }
    // Reads a little-endian 32-bit value. The top byte is widened to uint32 before the 24-bit
    // shift, so its high bit does not pass through a signed int.
    static uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
        return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
    }
    std::string m_path;
    std::string m_folder;
};

const std::vector<uint8_t> kHeader = {
    'R',  'I',  'F',  'F',  0x00, 0x00, 0x00, 0x00, 'W',  'A',  'V',  'E',  'f',  'm',  't',
    ' ',  0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x80, 0x3E,
    0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 'd',  'a',  't',  'a',  0x00, 0x00, 0x00, 0x00};

TEST_F(WaveFolder, HeaderBytesAreWrittenOnOpenAndSizesPatchedOnClose) {
    CWaveRecorder rec(m_folder, WAVE_MAX_DATA_BYTES, March9);
    // The name is Port, the three-digit port, the name part, then the date and time fields.
    EXPECT_EQ(rec.MakeName(Config("555")), "Port007_555_03092027_140509.wav");
    ASSERT_TRUE(rec.Open());
    const std::string path = m_folder + "/Port007_555_03092027_140509.wav";
    EXPECT_EQ(Read(path), kHeader) << "both sizes 0 while the file is open";

    const int16_t samples[] = {1, -2, 0x1234};
    rec.Append(3, samples);
    EXPECT_EQ(rec.BytesWritten(), 6);
    rec.Close();
    std::vector<uint8_t> golden = kHeader;
    golden[4] = 42;  // data + 36
    golden[40] = 6;
    // Samples are stored little-endian: 1 gives 01 00, -2 gives FE FF and 0x1234 gives 34 12.
    golden.insert(golden.end(), {0x01, 0x00, 0xFE, 0xFF, 0x34, 0x12});
    EXPECT_EQ(Read(path), golden);
}

TEST_F(WaveFolder, TenSecondsOfAudioAreTenTimesOneSecondOfData) {
    CWaveRecorder rec(m_folder, WAVE_MAX_DATA_BYTES, March9);
    rec.MakeName(Config("5551234", 12));
    ASSERT_TRUE(rec.Open());
    const std::vector<int16_t> packet(160, 100);
    // 500 packets of 160 two-byte samples make 160000 data bytes. The RIFF size is 160000 + 36 =
    // 160036, and the file is 44 + 160000 bytes.
    for (int i = 0; i < 500; ++i) rec.Append(160, packet.data());  // 500 x 20 ms
    rec.Close();
    const std::vector<uint8_t> b = Read(rec.GetPath());
    ASSERT_EQ(b.size(), 44u + 160000u);
    EXPECT_EQ(Le32(b, 4), 160036u);
    EXPECT_EQ(Le32(b, 40), 160000u);
}

TEST_F(WaveFolder, WritingStopsAtTheCapAndTheFileStaysValid) {
    CWaveRecorder rec(m_folder, 11, March9);  // rounded down to 5 whole samples
    rec.MakeName(Config("555"));
    ASSERT_TRUE(rec.Open());
    const int16_t samples[] = {1, 2, 3, 4, 5, 6, 7, 8};
    rec.Append(3, samples);
    // The first Append wrote 6 bytes, so only 4 of the 10 allowed bytes remain, which is room for
    // two samples.
    rec.Append(8, samples);  // only two fit
    rec.Append(8, samples);  // nothing more
    EXPECT_EQ(rec.BytesWritten(), 10);
    rec.Close();
    const std::vector<uint8_t> b = Read(rec.GetPath());
    ASSERT_EQ(b.size(), 54u);
    EXPECT_EQ(Le32(b, 4), 46u);
    EXPECT_EQ(Le32(b, 40), 10u);
    // Byte 52 is at 44 + 8, the low byte of the fifth sample written.
    EXPECT_EQ(b[52], 2) << "the last sample written is the second of the second packet";
}

TEST_F(WaveFolder, UnsafeNamesAreRefusedAndNothingIsCreated) {
    const std::string tooLong(33, '1');
    // Names are refused when they contain path separators or "..", control characters, spaces or
    // non-ASCII bytes, or exceed 32 characters. MakeName then returns empty and Open fails.
    for (const std::string& name :
         {std::string("../555"), std::string(".."), std::string("a/b"), std::string("/etc/x"),
          std::string("a\\b"), std::string("55\n5"), std::string("5 5"), std::string("55\xC3\xA9"),
          tooLong}) {
        CWaveRecorder rec(m_folder, WAVE_MAX_DATA_BYTES, March9);
        EXPECT_EQ(rec.MakeName(Config(name)), "") << "[" << name << "]";
        EXPECT_FALSE(rec.Open()) << "[" << name << "]";
    }
    EXPECT_TRUE(std::filesystem::is_empty(m_folder));
    // The parent holds only the rec folder, so no refused name wrote outside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_path),
                            std::filesystem::directory_iterator()),
              1);
    // The longest name part the SIP side hands over is still taken.
    CWaveRecorder rec(m_folder, WAVE_MAX_DATA_BYTES, March9);
    EXPECT_NE(rec.MakeName(Config(std::string(32, '1'))), "");
    // An empty name part is accepted and leaves two adjacent underscores.
    EXPECT_EQ(rec.MakeName(Config("")), "Port007__03092027_140509.wav");
    EXPECT_NE(rec.MakeName(Config("+1.555-01_ab")), "");
}

TEST_F(WaveFolder, OpenFailsOnALinkOrAMissingFolder) {
    CWaveRecorder rec(m_folder, WAVE_MAX_DATA_BYTES, March9);
    rec.MakeName(Config("555"));
    // A symbolic link already at the target path makes Open fail, and the file the link points to
    // is not created.
    ASSERT_EQ(::symlink((m_path + "/elsewhere").c_str(), rec.GetPath().c_str()), 0);
    EXPECT_FALSE(rec.Open());
    EXPECT_FALSE(std::filesystem::exists(m_path + "/elsewhere"));

    CWaveRecorder missing(m_folder + "/gone", WAVE_MAX_DATA_BYTES, March9);
    missing.MakeName(Config("555"));
    EXPECT_FALSE(missing.Open());
    const int16_t s = 1;
    // Append after a failed Open writes nothing, and BytesWritten stays 0.
    missing.Append(1, &s);  // harmless on a file that never opened
    EXPECT_EQ(missing.BytesWritten(), 0);
}

}  // namespace
