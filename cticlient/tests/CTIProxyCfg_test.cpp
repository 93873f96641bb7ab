/*
 * Tests the CTI proxy's configuration: how one configured side fills in the other, how values are
 * read from an instance's registry key with defaults and log lines for values that are absent, how
 * a missing key fails, how secured channel material is stored and read back, and how the OPEN_REQ
 * frame and the dialer instance ID are built. The registry fixture points the store at a file in a
 * fresh temporary folder and sends log records into a sink that keeps their text, so tests can
 * count the lines the configuration code logged.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "cti/BaseMSG.h"
#include "cti/CTIMessages.h"
#include "cticlient/CTIProxy.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLSinks.h"
#include "logging/tests/OVLTestSupport.h"
#include "runtime_base/RegistryKey.h"

namespace {

// A side with an empty host and a zero port takes the other side's values, e.g. {"", "b", 0, 42}
// ends as host "b" and port 42 on both sides; with both sides empty, nothing changes.
TEST(CTIProxyCfg, OneConfiguredHostServesBothSides) {
    struct Case {
        const char *hostA, *hostB;
        uint32_t portA, portB;
        const char *wantA, *wantB;
        uint32_t wantPortA, wantPortB;
    } cases[] = {
        {"", "b", 0, 42, "b", "b", 42, 42},
        {"a", "", 41, 0, "a", "a", 41, 41},
        {"a", "b", 41, 42, "a", "b", 41, 42},
        {"", "", 0, 0, "", "", 0, 0},
    };
    // A new configuration for each case, so no completion done for an earlier case carries over.
    for (const Case& c : cases) {
        CTIProxyCfg cfg;
        cfg.hostA = c.hostA;
        cfg.hostB = c.hostB;
        cfg.portA = c.portA;
        cfg.portB = c.portB;
        cfg.CompleteSides();
        EXPECT_EQ(cfg.hostA, c.wantA);
        EXPECT_EQ(cfg.hostB, c.wantB);
        EXPECT_EQ(cfg.portA, c.wantPortA);
        EXPECT_EQ(cfg.portB, c.wantPortB);
    }
}

// Log lines of every thread (the file sink runs under the library lock).
struct LineSink : OVLLogFileSink {
    std::vector<std::string> lines;
    // Keeps only the first argument of each record, as decoded by ovltest::Args; records without
    // arguments leave no line.
    void Append(const OVLRecord& r) override {
        auto args = ovltest::Args(r.bytes);
        if (!args.empty()) lines.push_back(args[0]);
    }
    void CloseForExit() override {}
};

// A store of its own in a temporary folder, with the instance's "Dialer" key.
class CTIProxyRegistry : public ::testing::Test {
protected:
    // The store's file is chosen through the environment before the key is created, so the key
    // lands in the temporary folder rather than in a shared store.
    void SetUp() override {
        char tmpl[] = "/tmp/pyxctiXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        ASSERT_TRUE(m_key.Create(CTIProxyCfg::RegistryPath("inst1").c_str(), reg::KEY_ALL_ACCESS,
                                 reg::HKEY_LOCAL_MACHINE));
        // The log library is reset and its output sent to m_lines, so each test counts only the
        // lines it caused.
        OVLLibrary& lib = OVLLibrary::Instance();
        lib.ResetForTesting();
        OVLSetWriteQueueSink(nullptr);
        OVLSetLogFileSink(&m_lines);
        lib.SetProcessName("dialer");
        lib.SetInitialized(true);
        lib.SetDisplayValue(0);
    }
    // The sink is detached before the library reset, and removing the folder drops the store with
    // it.
    void TearDown() override {
        OVLSetLogFileSink(nullptr);
        OVLLibrary::Instance().ResetForTesting();
        m_key.Close();
        std::filesystem::remove_all(m_dir);
    }
    size_t LinesWith(const std::string& text) {
        // Taken because the sink appends under this same library lock, so reading the lines cannot
        // overlap another thread's append.
        std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
        size_t n = 0;
        // The bool adds 0 or 1, so n counts lines that contain the text at least once.
        for (const std::string& l : m_lines.lines) n += l.find(text) != std::string::npos;
        return n;
    }

    std::string m_dir;
    RegistryKey m_key;
    LineSink m_lines;
};

// Values absent from the store take defaults, one side fills the other as in CompleteSides, a
// security value of 2 gives a plain channel, and a host longer than 31 characters keeps its first
// 31, e.g. the 36-character "a2345..." ends as "a234567890123456789012345678901".
TEST_F(CTIProxyRegistry, ValuesOfTheStoreWithTheirDefaults) {
    struct Case {
        const char* name;
        const char *hostA, *hostB;  // null: value not stored
        uint32_t portA, portB;      // 0: value not stored
        int64_t security;           // -1: value not stored
        const char *wantA, *wantB;
        uint32_t wantPortA, wantPortB;
        bool wantSecured;
    } cases[] = {
        {"both sides", "ctia", "ctib", 42027, 43027, 0, "ctia", "ctib", 42027, 43027, false},
        {"only B", nullptr, "ctib", 0, 43027, -1, "ctib", "ctib", 43027, 43027, false},
        {"only A", "ctia", nullptr, 42027, 0, -1, "ctia", "ctia", 42027, 42027, false},
        {"neither", nullptr, nullptr, 0, 0, -1, "", "", 0, 0, false},
        {"security 2 is plain", "ctia", "ctib", 1, 2, 2, "ctia", "ctib", 1, 2, false},
        {"host cut to 31", "a23456789012345678901234567890123456", "b", 1, 2, -1,
         "a234567890123456789012345678901", "b", 1, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every value is deleted first, so a case sees only what it stores itself.
        for (const char* v :
             {"CTIServerA", "CTIServerB", "CTIServerPortA", "CTIServerPortB", "CTISecurity"})
            m_key.DeleteValue(v);
        if (c.hostA) {
            ASSERT_TRUE(m_key.SetSZ("CTIServerA", c.hostA));
        }
        if (c.hostB) {
            ASSERT_TRUE(m_key.SetSZ("CTIServerB", c.hostB));
        }
        if (c.portA) {
            ASSERT_TRUE(m_key.SetDWORD("CTIServerPortA", c.portA));
        }
        if (c.portB) {
            ASSERT_TRUE(m_key.SetDWORD("CTIServerPortB", c.portB));
        }
        if (c.security >= 0) {
            ASSERT_TRUE(m_key.SetDWORD("CTISecurity", static_cast<uint32_t>(c.security)));
        }
        CTIProxyCfg cfg;
        ASSERT_TRUE(cfg.ParseRegistry("inst1"));
        EXPECT_EQ(cfg.hostA, c.wantA);
        EXPECT_EQ(cfg.hostB, c.wantB);
        EXPECT_EQ(cfg.portA, c.wantPortA);
        EXPECT_EQ(cfg.portB, c.wantPortB);
        EXPECT_EQ(cfg.secured, c.wantSecured);
        // Neither value is stored by any case, so both come from the defaults.
        EXPECT_EQ(cfg.protocolVersion, 24);
        EXPECT_EQ(cfg.reconnectIntervalMs, 5000u);
    }
    // CTIServerA is absent in "only B" and "neither", so at least 2 such lines; CTISecurity is
    // absent in 4 cases ("only B", "only A", "neither", "host cut to 31"), so at least 4.
    EXPECT_GE(
        LinesWith("(CTIProxyCfg)\tGetRegistryString(): Cannot find registry key: [CTIServerA]."),
        2u);
    EXPECT_GE(
        LinesWith("(CTIProxyCfg)\tGetRegistryDWORD(): Cannot find registry key: [CTISecurity]."),
        4u);
}

// An instance without a key makes ParseRegistry return false after logging exactly one line that
// names the key it tried to open.
TEST_F(CTIProxyRegistry, MissingKeyFailsAndTheProxyMakesTheFatalReport) {
    CTIProxyCfg cfg;
    EXPECT_FALSE(cfg.ParseRegistry("nosuchinstance"));
    EXPECT_EQ(LinesWith("(CTIProxyCfg)\tParseRegistry(): Cannot open registry key: "
                        "[Software\\Quorvex Systems, Inc.\\PYX\\nosuchinstance\\Dialer]."),
              1u);
    // Making the proxy for that instance ends the process, so it runs in a child; the child
    // detaches the sink so that its lines stay out of the parent's count.
    ovltest::ChildResult child = ovltest::RunInChild([] {
        OVLSetLogFileSink(nullptr);
        CCTIProxy::Instance(5000, "nosuchinstance");
    });
    EXPECT_TRUE(child.exited);
    // A process exit status keeps only its low 8 bits, so the code is compared after masking with
    // 0xFF.
    EXPECT_EQ(child.status, 100002 & 0xFF) << "the fatal report's exit code";
}

TEST_F(CTIProxyRegistry, SecuredChannelMaterialIsStoredProtected) {
    // A CA made for this test.
    const std::string dir = m_dir;
    // openssl writes a self-signed certificate and its key into the temporary folder; std::system
    // returns 0 only if the command succeeded.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=ca "
                           "-keyout " +
                           dir + "/k.pem -out " + dir + "/c.pem 2>/dev/null")
                              .c_str()),
              0);
    std::string pem;
    {
        FILE* f = fopen((dir + "/c.pem").c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) pem.append(buf, n);
        fclose(f);
    }
    ASSERT_TRUE(m_key.SetSZ("CTIServerA", "127.0.0.1"));
    ASSERT_TRUE(m_key.SetDWORD("CTISecurity", 1u));
    {
        CTIProxyCfg systemTrust;
        ASSERT_TRUE(systemTrust.ParseRegistry("inst1"));
        EXPECT_NE(systemTrust.tls, nullptr) << "no CA stored: the system's trusted CAs";
    }
    ASSERT_TRUE(m_key.SetSZ("CTITLSServerCA", pem.c_str()));
    // The store holds no clear text of it.
    uint32_t size = 0, type = 0;
    // A first query with no buffer gets the stored size, and a second reads the raw bytes, which
    // must not contain the PEM marker in clear.
    ASSERT_EQ(reg::RegQueryValueEx(m_key.GetKey(), "CTITLSServerCA", &type, nullptr, &size),
              reg::ERROR_SUCCESS);
    std::vector<uint8_t> raw(size);
    ASSERT_EQ(reg::RegQueryValueEx(m_key.GetKey(), "CTITLSServerCA", &type, raw.data(), &size),
              reg::ERROR_SUCCESS);
    EXPECT_EQ(std::string(raw.begin(), raw.end()).find("BEGIN CERTIFICATE"), std::string::npos);
    // The client key's name, given here in lowercase, also counts as a protected name.
    EXPECT_TRUE(RegistryKey::IsProtectedName("ctitlsclientkey"));

    CTIProxyCfg cfg;
    ASSERT_TRUE(cfg.ParseRegistry("inst1"));
    EXPECT_TRUE(cfg.secured);
    EXPECT_NE(cfg.tls, nullptr) << "the CA read back in clear";

    // Material that is no certificate: a log line, and no context (every
    // connect then fails and is retried).
    ASSERT_TRUE(m_key.SetSZ("CTITLSServerCA", "not a certificate"));
    // ParseRegistry still succeeds with unusable material; only the TLS context is missing, and
    // the problem is logged once.
    CTIProxyCfg bad;
    ASSERT_TRUE(bad.ParseRegistry("inst1"));
    EXPECT_EQ(bad.tls, nullptr);
    EXPECT_EQ(LinesWith("(CTIProxyCfg)\tParseRegistry(): Unusable secured channel material"), 1u);
}

// OPEN_REQ at version 24 as the proxy builds it, written out by hand from
// the frame layout: the 44-byte fixed part, then ClientID, ClientPassword
// (empty), ClientSignature and UniqueInstanceID under 2-byte tags and
// lengths.
TEST(CTIProxyOpenRequest, MatchesTheVersion24Layout) {
    // clang-format off
    const std::vector<uint8_t> golden = {
        0x00, 0x00, 0x00, 0x63,  // body length 99
        0x00, 0x00, 0x00, 0x03,  // OPEN_REQ
        0x00, 0x00, 0x00, 0x01,  // InvokeID
        0x00, 0x00, 0x00, 0x18,  // VersionNumber 24
        0xFF, 0xFF, 0xFF, 0xFF,  // IdleTimeout
        0x00, 0x00, 0x13, 0x88,  // CTIPeripheralID 5000
        0x02, 0x10, 0x00, 0x16,  // ServiceMask
        0x00, 0x01, 0xCA, 0xAF,  // CallMsgMask
        0x00, 0x00, 0x01, 0x1E,  // AgentStateMask
        0x00, 0x00, 0x00, 0x00,  // ConfigMsgMask
        0x00, 0x00, 0x00, 0x00,  // Reserved
        0x00, 0x00, 0x00, 0x00,  // Reserved
        0x00, 0x00, 0x00, 0x00,  // Reserved
        0x00, 0x01, 0x00, 0x09,  // ClientID, 9 bytes
        'Q', 'M', '_', 'h', 'o', 's', 't', '1', 0x00,
        0x00, 0x02, 0x00, 0x00,  // ClientPassword, empty
        0x00, 0x03, 0x00, 0x11,  // ClientSignature, 17 bytes
        'Q', 'U', 'O', 'R', 'V', 'E', 'X', 'Q', 'u', 'i', 'l', 'l', 'M', 'e', 's', 'h', 0x00,
        0x01, 0x34, 0x00, 0x0D,  // UniqueInstanceID (tag 308), 13 bytes
        'h', 'o', 's', 't', '1', '_', 'D', 'i', 'a', 'l', 'e', 'r', 0x00,
    };
    // clang-format on
    CTIProxyCfg cfg;
    cfg.clientID = "QM_host1";
    OpenReqMSG open;
    // Invoke ID 1, peripheral 5000 and the instance ID given here fill the request, which must
    // validate at version 24 before it is encoded.
    CCTIProxy::BuildOpenRequest(open, 1, cfg, 5000, "host1_Dialer");
    ASSERT_EQ(open.Validate(24), 0);
    // The buffer is sized as the proxy sizes its own, then cut to the encoded length so the
    // comparison covers only the frame's bytes.
    std::vector<uint8_t> frame(CCTIProxy::kFrameBuffer);
    const int n = open.Encode(frame.data(), static_cast<int>(frame.size()), 24, 0x3FF, nullptr, 0);
    ASSERT_GT(n, 0);
    frame.resize(static_cast<size_t>(n));
    EXPECT_EQ(frame, golden);
}

TEST(CTIProxyOpenRequest, DialerInstanceIDIsTheComputerNameAndDialer) {
    // The ID ends in "_Dialer" (7 characters), so its length between 8 and 22 allows a prefix of 1
    // to 15 characters.
    const std::string& id = CCTIProxy::GetDialerInstanceID();
    ASSERT_GT(id.size(), 7u);
    EXPECT_LE(id.size(), 15u + 7u);
    EXPECT_EQ(id.substr(id.size() - 7), "_Dialer");
    // The same address on a second call shows the string is built once and then kept.
    EXPECT_EQ(&id, &CCTIProxy::GetDialerInstanceID()) << "made once";
}

}  // namespace
