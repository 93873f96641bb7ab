// The digest password as a protected value of the store on disk.
#include "telephony/sip/SipDigestPassword.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "runtime_base/RegistryKey.h"
#include "telephony/sip/CSipUATelephonyServer.h"

namespace {

class SipDigestPasswordTest : public ::testing::Test {
protected:
    // Each test gets its own temporary directory. PYX_REGISTRY points the registry store at a file
    // inside it, so tests neither share values nor touch a real store.
    void SetUp() override {
        char tmpl[] = "/tmp/pyxsipdpXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // The last argument 1 overwrites any value left over from a previous test.
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        ASSERT_TRUE(m_key.Create("SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer",
                                 reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE));
    }
    void TearDown() override {
        // The key is closed before its directory is removed.
        m_key.Close();
        std::filesystem::remove_all(m_dir);
    }
    std::string m_dir;
    RegistryKey m_key;
};

TEST_F(SipDigestPasswordTest, MissingValueGivesTheDefault) {
    std::string pw = "x";
    // A missing value is not an error: the load succeeds and replaces the caller's string with the
    // default.
    ASSERT_TRUE(LoadSipDigestPassword(m_key, pw));
    EXPECT_EQ(pw, SIP_DIGEST_PASSWORD_DEFAULT);
}

TEST_F(SipDigestPasswordTest, StoredValueIsProtectedAndReadsBack) {
    ASSERT_TRUE(StoreSipDigestPassword(m_key, "s3cret-pw"));
    uint8_t* raw = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(m_key.GetBinary(SIP_DIGEST_PASSWORD_VALUE, raw, size));
    std::string stored(reinterpret_cast<char*>(raw), size);
    // GetBinary hands back a buffer that the caller frees with delete[].
    delete[] raw;
    // The stored bytes must not contain the plain password anywhere.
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
    // Flipping one bit of the last byte is enough for the load to fail. On failure the caller's
    // string is left untouched.
    raw[size - 1] ^= 1;
    ASSERT_TRUE(m_key.SetBinary(SIP_DIGEST_PASSWORD_VALUE, raw, size));
    delete[] raw;
    std::string pw = "unchanged";
    EXPECT_FALSE(LoadSipDigestPassword(m_key, pw));
    EXPECT_EQ(pw, "unchanged");
}

// A value that exists but cannot be read is no reason to answer challenges
// with the default: the server keeps no password and says so at start-up.
TEST_F(SipDigestPasswordTest, AStoredValueThatCannotBeReadIsNotReplacedByTheDefault) {
    // Each case stores the value in a form the loader cannot read, as an empty binary, as text, as
    // a number, or as plain bytes, and overwrites the previous case's value.
    struct Case {
        const char* name;
        std::function<void()> store;
    } cases[] = {
        {"empty", [&] { ASSERT_TRUE(m_key.SetBinary(SIP_DIGEST_PASSWORD_VALUE, nullptr, 0)); }},
        {"text", [&] { ASSERT_TRUE(m_key.SetSZ(SIP_DIGEST_PASSWORD_VALUE, "1234")); }},
        {"number", [&] { ASSERT_TRUE(m_key.SetDWORD(SIP_DIGEST_PASSWORD_VALUE, 1234u)); }},
        {"not protected", [&] {
             const uint8_t clear[] = {'s', '3', 'c', 'r'};
             ASSERT_TRUE(m_key.SetBinary(SIP_DIGEST_PASSWORD_VALUE, clear, sizeof clear));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An ASSERT inside a lambda only returns from the lambda, so a failed store is reported
        // but the checks below still run.
        c.store();
        std::string pw = "unchanged";
        EXPECT_FALSE(LoadSipDigestPassword(m_key, pw));
        EXPECT_EQ(pw, "unchanged");
        CSipUATelephonyServer* server = CSipUATelephonyServer::Instance();
        server->LoadDigestPassword(m_key);
        // The server marks the password unreadable and keeps an empty one instead of the default.
        EXPECT_TRUE(server->DigestPasswordUnreadable());
        EXPECT_EQ(server->GetDigestPassword(), "");
        delete server;
    }
    // Stored properly again, it is read.
    ASSERT_TRUE(StoreSipDigestPassword(m_key, "s3cret-pw"));
    CSipUATelephonyServer* server = CSipUATelephonyServer::Instance();
    server->LoadDigestPassword(m_key);
    EXPECT_FALSE(server->DigestPasswordUnreadable());
    EXPECT_EQ(server->GetDigestPassword(), "s3cret-pw");
    delete server;
}

}  // namespace
