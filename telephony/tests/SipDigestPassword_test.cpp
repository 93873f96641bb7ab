// The digest password as a protected value of the store on disk.
#include "telephony/sip/SipDigestPassword.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "runtime/base/RegistryKey.h"

namespace {

class SipDigestPasswordTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pyxsipdpXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        ASSERT_TRUE(m_key.Create("SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer",
                                 reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE));
    }
    void TearDown() override {
        m_key.Close();
        std::filesystem::remove_all(m_dir);
    }
    std::string m_dir;
    RegistryKey m_key;
};

TEST_F(SipDigestPasswordTest, MissingValueGivesTheDefault) {
    std::string pw = "x";
    ASSERT_TRUE(LoadSipDigestPassword(m_key, pw));
    EXPECT_EQ(pw, SIP_DIGEST_PASSWORD_DEFAULT);
}

TEST_F(SipDigestPasswordTest, StoredValueIsProtectedAndReadsBack) {
    ASSERT_TRUE(StoreSipDigestPassword(m_key, "s3cret-pw"));
    uint8_t* raw = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(m_key.GetBinary(SIP_DIGEST_PASSWORD_VALUE, raw, size));
    std::string stored(reinterpret_cast<char*>(raw), size);
    delete[] raw;
    EXPECT_EQ(stored.find("s3cret-pw"), std::string::npos);  // never in the clear
    std::string pw;
    ASSERT_TRUE(LoadSipDigestPassword(m_key, pw));
    EXPECT_EQ(pw, "s3cret-pw");
}

TEST_F(SipDigestPasswordTest, ATamperedValueIsRefused) {
    ASSERT_TRUE(StoreSipDigestPassword(m_key, "s3cret-pw"));
    uint8_t* raw = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(m_key.GetBinary(SIP_DIGEST_PASSWORD_VALUE, raw, size));
    raw[size - 1] ^= 1;
    ASSERT_TRUE(m_key.SetBinary(SIP_DIGEST_PASSWORD_VALUE, raw, size));
    delete[] raw;
    std::string pw = "unchanged";
    EXPECT_FALSE(LoadSipDigestPassword(m_key, pw));
    EXPECT_EQ(pw, "unchanged");
}

}  // namespace
