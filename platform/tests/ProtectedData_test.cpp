/*
 * Checks that ProtectData and UnprotectData round-trip text under a per-file key of 32 bytes
 * created with mode 0600. Every damaged blob, a truncated blob, other associated data, another key
 * file or a damaged key file must fail, and so must empty input. Each test works in its own
 * temporary directory.
 */
#include "platform/ProtectedData.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace platform;

namespace {

class ProtectTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pyxpdXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_key = m_dir + "/a.key";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string m_dir, m_key;
    const std::string m_text = "sa;Password=s3cret";
    const uint8_t m_aad[3] = {1, 2, 3};
    const uint8_t* Clear() const { return reinterpret_cast<const uint8_t*>(m_text.data()); }
};

TEST_F(ProtectTest, RoundTripCreatesPrivateKeyFileAndHidesText) {
    std::vector<uint8_t> blob;
    ASSERT_TRUE(ProtectData(Clear(), m_text.size(), m_aad, sizeof m_aad, blob, m_key));
    struct stat st {};
    ASSERT_EQ(stat(m_key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // For this 18-byte text the blob is 4 + 1 + 12 + 18 + 16 = 51 bytes: the text's length plus 33
    // fixed bytes.
    EXPECT_EQ(blob.size(), 4 + 1 + 12 + m_text.size() + 16);
    EXPECT_EQ(std::string(blob.begin(), blob.end()).find("s3cret"), std::string::npos);

    SecretBytes clear;
    ASSERT_TRUE(UnprotectData(blob.data(), blob.size(), m_aad, sizeof m_aad, clear, m_key));
    EXPECT_EQ(std::string(clear.data(), clear.data() + clear.size()), m_text);

    // Same text twice gives different blobs (fresh nonce).
    std::vector<uint8_t> again;
    ASSERT_TRUE(ProtectData(Clear(), m_text.size(), m_aad, sizeof m_aad, again, m_key));
    EXPECT_NE(again, blob);
}

TEST_F(ProtectTest, AnyDamageOrOtherKeyFails) {
    std::vector<uint8_t> blob;
    ASSERT_TRUE(ProtectData(Clear(), m_text.size(), m_aad, sizeof m_aad, blob, m_key));
    SecretBytes clear;
    // Flips one bit in every byte in turn; each damaged blob must be refused and must leave the
    // output empty.
    for (size_t i = 0; i < blob.size(); ++i) {
        auto bad = blob;
        bad[i] ^= 0x01;
        EXPECT_FALSE(UnprotectData(bad.data(), bad.size(), m_aad, sizeof m_aad, clear, m_key)) << "byte " << i;
        EXPECT_TRUE(clear.empty());
    }
    EXPECT_FALSE(UnprotectData(blob.data(), blob.size() - 1, m_aad, sizeof m_aad, clear, m_key));
    const uint8_t otherAad[3] = {1, 2, 4};
    EXPECT_FALSE(UnprotectData(blob.data(), blob.size(), otherAad, sizeof otherAad, clear, m_key));
    // The blob's key file is not at this path, so decryption fails there.
    EXPECT_FALSE(UnprotectData(blob.data(), blob.size(), m_aad, sizeof m_aad, clear, m_dir + "/other.key"));

    // A damaged key file is refused, not replaced.
    std::ofstream(m_key, std::ios::trunc) << "short";
    // The 5-byte key file is refused by both calls and left in place; the size check below shows
    // it was not replaced by a new key.
    EXPECT_FALSE(UnprotectData(blob.data(), blob.size(), m_aad, sizeof m_aad, clear, m_key));
    EXPECT_FALSE(ProtectData(Clear(), m_text.size(), m_aad, sizeof m_aad, blob, m_key));
    EXPECT_EQ(std::filesystem::file_size(m_key), 5u);
}

TEST_F(ProtectTest, EmptyInputFails) {
    std::vector<uint8_t> blob;
    // Zero-length input is refused on both the protecting and the unprotecting side.
    EXPECT_FALSE(ProtectData(Clear(), 0, m_aad, sizeof m_aad, blob, m_key));
    SecretBytes clear;
    EXPECT_FALSE(UnprotectData(nullptr, 0, m_aad, sizeof m_aad, clear, m_key));
}

}  // namespace
