// The secured link: TLS material from protected store values, certificates
// made by openssl at test time, an in-process TLS client and openssl
// s_client as peers, handshake time-outs and closes during a handshake.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "mediarouting/MRLinkSettings.h"
#include "mediarouting/tests/MRLinkTestSupport.h"
#include "mediarouting/tests/MRTestSupport.h"

namespace {

// A file that cannot be opened yields an empty string, not an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True only when the shell command exits with status 0; callers redirect its output.
bool RunCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

// Keys, certificates and the store live in one folder per test program.
class TlsMaterial {
public:
    TlsMaterial() {
        char tmpl[] = "/tmp/mr_tls_XXXXXX";
        // mkdtemp replaces XXXXXX with a unique suffix and creates the folder, which the
        // destructor removes with everything in it.
        dir = mkdtemp(tmpl);
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
        // Makes a self-signed server certificate for localhost, a separate self-signed CA, and a
        // client key and request that the CA signs. The && chain stops at the first failing
        // command and leaves ok false, which SetUp reports.
        ok = RunCommand("cd " + dir + " && openssl req -x509" + ec + "-keyout server.key -out server.pem -subj /CN=localhost"
                 " >/dev/null 2>&1") &&
             RunCommand("cd " + dir + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -subj /CN=vqr-ca"
                 " >/dev/null 2>&1") &&
             RunCommand("cd " + dir + " && openssl req" + ec + "-keyout client.key -out client.csr -subj /CN=vqr"
                 " >/dev/null 2>&1") &&
             RunCommand("cd " + dir + " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                 " -out client.pem -days 2 >/dev/null 2>&1");
        // The third argument 1 makes this value replace any PYX_REGISTRY inherited from the
        // environment.
        setenv("PYX_REGISTRY", (dir + "/registry.db").c_str(), 1);
    }
    ~TlsMaterial() { std::filesystem::remove_all(dir); }
    std::string Path(const char* name) const { return dir + "/" + name; }
    std::string dir;
    bool ok = false;
};

// A function-local static makes the material once per program, on first use, and removes it at
// exit.
TlsMaterial& Material() {
    static TlsMaterial m;
    return m;
}

// The material as the store keeps it, read back the way the dialer does.
std::shared_ptr<platform::TlsServerContext> ContextFromStore(bool clientCa, uint32_t handshakeMs,
                                                             std::string& error) {
    // Every call rewrites the same key, so values left by an earlier test are set again, or
    // deleted in the case of the client CA.
    RegistryKey key;
    EXPECT_TRUE(key.Create("SOFTWARE\\MRTest", reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE));
    key.SetSZ("MRListenAddress", "127.0.0.1");
    key.SetSZ("MRTLSCertificateChain", ReadFile(Material().Path("server.pem")).c_str());
    key.SetSZ("MRTLSPrivateKey", ReadFile(Material().Path("server.key")).c_str());
    if (clientCa)
        key.SetSZ("MRTLSClientCA", ReadFile(Material().Path("ca.pem")).c_str());
    else
        key.DeleteValue("MRTLSClientCA");
    MRLinkSettings settings;
    // true asks for the secured settings. On failure the reader's message is left in error and
    // null is returned, which StartLink's ASSERT_NE reports.
    if (!MRReadLinkSettings(key, true, settings, error)) return nullptr;
    EXPECT_EQ(settings.listenAddress, "127.0.0.1");
    // A non-zero handshakeMs still goes through the store read first, so the stored material is
    // checked before the context is rebuilt from the files.
    if (handshakeMs == 0) return settings.tls;
    // Same material, another handshake time-out.
    platform::TlsServerSettings s;
    s.certificateChainPem = ReadFile(Material().Path("server.pem"));
    const std::string k = ReadFile(Material().Path("server.key"));
    s.privateKeyPem.Assign(reinterpret_cast<const uint8_t*>(k.data()), k.size());
    if (clientCa) s.clientCaPem = ReadFile(Material().Path("ca.pem"));
    s.handshakeTimeoutMs = handshakeMs;
    return platform::TlsServerContext::Create(s, error);
}

// A blocking TLS client over a loopback socket.
class TlsClient {
public:
    // The TCP connect runs in the member initializer, before any SSL setup. Ok() is true only if
    // that connect and a full handshake both succeed. No verify mode is set, so the handshake does
    // not stop at the self-signed server certificate.
    TlsClient(uint16_t port, const char* cert = nullptr, const char* key = nullptr) : m_tcp(port) {
        m_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
        // The certificate and key are loaded only when cert is given, and key must then be
        // non-null.
        if (cert) {
            SSL_CTX_use_certificate_file(m_ctx, cert, SSL_FILETYPE_PEM);
            SSL_CTX_use_PrivateKey_file(m_ctx, key, SSL_FILETYPE_PEM);
        }
        m_ssl = SSL_new(m_ctx);
        SSL_set_fd(m_ssl, m_tcp.Fd());
        m_ok = m_tcp.Connected() && SSL_connect(m_ssl) == 1;
    }
    ~TlsClient() {
        SSL_free(m_ssl);
        SSL_CTX_free(m_ctx);
    }
    bool Ok() const { return m_ok; }
    bool Send(const std::vector<uint8_t>& b) {
        // A single SSL_write covers the whole buffer, and any result short of its size counts as
        // failure.
        return SSL_write(m_ssl, b.data(), static_cast<int>(b.size())) == static_cast<int>(b.size());
    }
    bool Read(std::vector<uint8_t>& out, size_t n) {
        out.resize(n);
        size_t off = 0;
        while (off < n) {
            // Each SSL_read may return fewer bytes than asked, so the loop gathers exactly n. Zero
            // or less means a close, an error or the socket's 5 s time-out.
            int r = SSL_read(m_ssl, out.data() + off, static_cast<int>(n - off));
            if (r <= 0) return false;
            off += static_cast<size_t>(r);
        }
        return true;
    }
    // True once the server has ended the session.
    bool SeesEnd() {
        uint8_t b;
        // Any non-positive result counts as an end, including a time-out of the underlying socket;
        // this differs from TcpClient::SeesEnd.
        return SSL_read(m_ssl, &b, 1) <= 0;
    }

private:
    TcpClient m_tcp;
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    bool m_ok = false;
};

class MRLinkTls : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // the test's own client writes without MSG_NOSIGNAL
        ASSERT_TRUE(Material().ok) << "openssl could not make the certificates";
    }
    // Port 0 lets the system choose a port. LocalPort() stays 0 until the SCI thread listens, so
    // the wait gives the test a real port, and the third argument 1 selects the secured link.
    void StartLink(std::shared_ptr<platform::TlsServerContext> ctx) {
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(m_link.Configure("127.0.0.1", 0, 1));
        // The context is set before Start, so the first accepted connection already has TLS
        // material.
        m_link.SetSecuredChannelContext(std::move(ctx));
        m_thread.Start();
        ASSERT_TRUE(WaitUntil([&] { return m_link.LocalPort() != 0; })) << "the link never listened";
        m_port = m_link.LocalPort();
    }
    // Stop runs after every test body, including tests that already stopped the thread.
    void TearDown() override { m_thread.Stop(); }

    // Members are built in declaration order, so the trace capture, link and sink exist before
    // m_thread takes references to them. The thread is destroyed first.
    MRTraceCapture m_trace;
    TransportProtocol m_link;
    RecordingSink m_sink;
    SCIThread m_thread{m_link, m_sink};
    uint16_t m_port = 0;
};

}  // namespace

TEST_F(MRLinkTls, TheKeyIsStoredProtected) {
    std::string error;
    ASSERT_NE(ContextFromStore(false, 0, error), nullptr) << error;
    reg::HKEY k = nullptr;
    ASSERT_EQ(reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\MRTest", 0, reg::KEY_READ, &k), 0);
    std::vector<uint8_t> raw(8192);
    uint32_t size = static_cast<uint32_t>(raw.size()), type = 0;
    ASSERT_EQ(reg::RegQueryValueEx(k, "MRTLSPrivateKey", &type, raw.data(), &size), 0);
    reg::RegCloseKey(k);
    // size comes back as the number of bytes actually stored, and only those bytes are searched
    // for the PEM marker.
    const std::string stored(raw.begin(), raw.begin() + size);
    EXPECT_EQ(stored.find("PRIVATE KEY"), std::string::npos);
}

// A client frame must reach the sink unchanged. SendMessage gets only a pointer, so it must take
// the frame's length from its header and send all 24 bytes.
TEST_F(MRLinkTls, AnInProcessClientExchangesFrames) {
    std::string error;
    StartLink(ContextFromStore(false, 0, error));
    TlsClient client(m_port);
    ASSERT_TRUE(client.Ok()) << "handshake failed";
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Count("connected") == 1; })) << "no connected event";
    EXPECT_STREQ(m_link.ChannelName(), "Secured Channel");
    const auto in = MakeFrame(1101, 2000);
    ASSERT_TRUE(client.Send(in));
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Frames().size() == 1; })) << "no frame";
    EXPECT_EQ(m_sink.Frames()[0], in);
    const auto out = MakeFrame(1110, 16);
    ASSERT_TRUE(m_link.SendMessage(out.data()));
    std::vector<uint8_t> got;
    ASSERT_TRUE(client.Read(got, out.size()));
    EXPECT_EQ(got, out);
    EXPECT_TRUE(m_trace.Contains("TransportProtocol: trying to establish secure channel"));
}

TEST_F(MRLinkTls, OpensslSClientConnects) {
    std::string error;
    StartLink(ContextFromStore(false, 0, error));
    const auto frame = MakeFrame(1005, 14);
    // The frame goes through a file to s_client's stdin. With -no_ign_eof, s_client quits at the
    // end of that input, ending the session, which should raise a disconnected event.
    const std::string input = Material().Path("frame.bin");
    {
        std::ofstream f(input, std::ios::binary);
        f.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
    auto client = std::async(std::launch::async, [&] {
        // timeout 10 bounds the external process. If an assertion returns early, the future's
        // destructor still waits for the command, so that bound also limits the wait.
        return RunCommand("timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(m_port) +
                   " -tls1_2 -no_ign_eof <" + input + " >/dev/null 2>&1");
    });
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Frames().size() == 1; }, 10000ms)) << "s_client sent no frame";
    EXPECT_EQ(m_sink.Frames()[0], frame);
    ASSERT_EQ(client.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Count("disconnected") == 1; })) << "no disconnected event";
}

// With a 300 ms handshake time-out, a client that sends nothing must be dropped no sooner than
// about 250 ms and never reported as connected.
TEST_F(MRLinkTls, ASilentHandshakeIsDroppedAtItsTimeOut) {
    std::string error;
    StartLink(ContextFromStore(false, 300, error));
    TcpClient silent(m_port);
    ASSERT_TRUE(silent.Connected());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Count("disconnected") == 1; })) << "the handshake never timed out";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(m_sink.Count("connected"), 0u);
    EXPECT_TRUE(m_trace.Contains("secure channel not established: the handshake timed out"));
    EXPECT_TRUE(silent.SeesEnd());
}

// With a 60 s handshake time-out, only Stop can end this handshake within the 2 s bound.
TEST_F(MRLinkTls, CloseDuringAHandshakeReturnsPromptly) {
    std::string error;
    StartLink(ContextFromStore(false, 60000, error));
    TcpClient silent(m_port);
    // Waiting for this trace line makes Stop arrive while the handshake is under way, not before
    // the accept.
    ASSERT_TRUE(WaitUntil([&] { return m_trace.Contains("trying to establish secure channel"); }));
    const auto start = std::chrono::steady_clock::now();
    m_thread.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(m_thread.IsRunning());
    EXPECT_EQ(m_sink.Count("connected"), 0u);
}

// The 2000 ms handshake time-out bounds the wait for the refusal of a client with no certificate.
// A client offering the CA-signed certificate must then reach connected.
TEST_F(MRLinkTls, ClientCertificatesAreCheckedAgainstTheConfiguredCA) {
    std::string error;
    StartLink(ContextFromStore(true, 2000, error));
    {
        TlsClient anonymous(m_port);
        // TLS 1.3 may report the refusal only at the first read.
        EXPECT_TRUE(!anonymous.Ok() || anonymous.SeesEnd());
    }
    // Exactly one disconnected shows the anonymous client was refused once, before the known
    // client connects.
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Count("disconnected") == 1; })) << "no refusal";
    const std::string cert = Material().Path("client.pem"), key = Material().Path("client.key");
    TlsClient known(m_port, cert.c_str(), key.c_str());
    ASSERT_TRUE(known.Ok());
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Count("connected") == 1; }, 8000ms)) << "the VQR's certificate was refused";
}

// Reads on the SCI thread and sends on another at the same time; run under
// ThreadSanitizer by scripts/tsan.sh with TSAN_LABEL=integration.
TEST_F(MRLinkTls, ConcurrentReadAndWrite) {
    std::string error;
    StartLink(ContextFromStore(false, 0, error));
    TlsClient client(m_port);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Count("connected") == 1; }));
    constexpr int kFrames = 200;
    // The sender and reader run at once, and the client reads exact lengths of 24 + i bytes, from
    // 24 for frame 0 to 223 for frame 199. These match only if frames arrive whole and in order.
    std::thread sender([&] {
        for (int i = 0; i < kFrames; ++i) {
            const auto f = MakeFrame(1110, 16 + i);
            if (!m_link.SendMessage(f.data())) return;
        }
    });
    std::vector<std::vector<uint8_t>> received;
    std::thread reader([&] {
        for (int i = 0; i < kFrames; ++i) {
            std::vector<uint8_t> f;
            if (!client.Read(f, 8 + 16 + i)) return;
            // received is written only by the reader thread and read after join, so it needs no
            // lock.
            received.push_back(f);
        }
    });
    sender.join();
    reader.join();
    ASSERT_EQ(received.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(received[i], MakeFrame(1110, 16 + i)) << i;
}

// A separate key name keeps values written to MRTest by other tests out of the empty case.
TEST_F(MRLinkTls, SettingsWithoutMaterialAreRefused) {
    RegistryKey key;
    ASSERT_TRUE(key.Create("SOFTWARE\\MRTestEmpty", reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE));
    MRLinkSettings settings;
    std::string error;
    // A plain link needs nothing: every interface.
    EXPECT_TRUE(MRReadLinkSettings(key, false, settings, error));
    EXPECT_EQ(settings.listenAddress, "");
    EXPECT_EQ(settings.tls, nullptr);
    // With nothing stored, the secured read fails on the certificate chain. Pairing that chain
    // with the CA's key must then fail with a mismatch message.
    EXPECT_FALSE(MRReadLinkSettings(key, true, settings, error));
    EXPECT_EQ(error, "MRTLSCertificateChain is missing or unreadable");
    key.SetSZ("MRTLSCertificateChain", ReadFile(Material().Path("server.pem")).c_str());
    key.SetSZ("MRTLSPrivateKey", ReadFile(Material().Path("ca.key")).c_str());  // not the certificate's key
    EXPECT_FALSE(MRReadLinkSettings(key, true, settings, error));
    EXPECT_NE(error.find("does not match"), std::string::npos) << error;
}
