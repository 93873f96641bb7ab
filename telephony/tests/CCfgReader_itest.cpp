// The configuration reader against a real TFTP server (in.tftpd as a child
// process) and against a scripted fake for spoofed and broken packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "telephony/phone/CCfgReader.h"

namespace fs = std::filesystem;

namespace {

// One attempt, no pause between attempts and the given receive time-out, so a failing fetch ends
// quickly; tests that exercise retries raise attempts themselves.
CfgReaderSettings Quick(int timeoutMs = 1000) {
    CfgReaderSettings s;
    s.attempts = 1;
    s.retryDelayMs = 0;
    s.receiveTimeoutMs = timeoutMs;
    return s;
}

// A UDP socket bound to ip on an ephemeral port.
struct Udp {
    int fd = -1;
    sockaddr_in addr{};
    // addr starts zeroed, so the port is 0 and bind picks an ephemeral one; getsockname then reads
    // the chosen port back into addr, and a failed bind leaves fd at -1.
    explicit Udp(const char* ip) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &addr.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    }
    ~Udp() {
        if (fd >= 0) ::close(fd);
    }
    uint16_t Port() const { return ntohs(addr.sin_port); }
    void SendTo(const std::string& bytes, const sockaddr_in& to) const {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }
    // One datagram within timeoutMs; false on time-out.
    bool Receive(std::string& bytes, sockaddr_in& from, int timeoutMs = 3000) const {
        pollfd pfd{fd, POLLIN, 0};
        // poll returns 1 only when the single descriptor is readable; 0 on time-out and -1 on
        // error both give false.
        if (::poll(&pfd, 1, timeoutMs) != 1) return false;
        char buf[2048];
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return false;
        bytes.assign(buf, static_cast<size_t>(n));
        return true;
    }
};

// TFTP data packet: opcode 3, the block number high byte first, then the payload.
std::string Data(uint16_t block, const std::string& payload) {
    std::string s{'\0', '\3', static_cast<char>(block >> 8), static_cast<char>(block & 0xFF)};
    return s + payload;
}

// TFTP acknowledgement: opcode 4 and the block number high byte first.
std::string Ack(uint16_t block) {
    return {'\0', '\4', static_cast<char>(block >> 8), static_cast<char>(block & 0xFF)};
}

// Fetches in the background so the test can play the server.
std::future<bool> FetchAsync(CCfgReader& reader, const char* name) {
    // The reader is captured by reference and must outlive the future; a future from std::async
    // waits in its destructor, so a test that fails early still blocks until GetFile returns.
    return std::async(std::launch::async, [&reader, name] { return reader.GetFile(name); });
}

// listen plays the server's request port and transfer the port it answers from; client is the
// reader's address taken from the read request. The reader must accept data only from the server's
// address, and after block 1 only from transfer's port, dropping short, truncated and oversized
// packets without ending the transfer.
TEST(CfgReaderFake, DropsSpoofedAndMalformedPacketsAndKeepsTheRealTransfer) {
    Udp listen("127.0.0.1");
    Udp transfer("127.0.0.1");
    Udp otherPort("127.0.0.1");
    Udp spoofer("127.0.0.2");
    ASSERT_GE(listen.fd, 0);
    ASSERT_GE(spoofer.fd, 0) << "127.0.0.2 not usable on loopback";

    CCfgReader reader("127.0.0.1", listen.Port(), Quick());
    auto result = FetchAsync(reader, "SEPA.cnf.xml");

    std::string rrq;
    sockaddr_in client{};
    ASSERT_TRUE(listen.Receive(rrq, client)) << "no read request";
    // Opcode 1, the name, a zero, the mode octet and a zero: 2 + 12 + 1 + 5 + 1 = 21 bytes.
    EXPECT_EQ(rrq, std::string("\0\1SEPA.cnf.xml\0octet\0", 21));

    const std::string block1(512, 'a');
    spoofer.SendTo(Data(1, std::string(512, 'X')), client);   // another address
    transfer.SendTo(std::string("\0", 1), client);            // too short to hold an opcode
    transfer.SendTo(std::string("\0\3\0", 3), client);        // data without its block number
    transfer.SendTo(Data(1, std::string(600, 'Y')), client);  // larger than a block
    transfer.SendTo(Data(1, block1), client);
    std::string ack;
    sockaddr_in from{};
    ASSERT_TRUE(transfer.Receive(ack, from)) << "block 1 not acknowledged";
    EXPECT_EQ(ack, Ack(1));
    otherPort.SendTo(Data(2, "bogus"), client);  // right address, wrong port
    // The repeat is acknowledged again but not appended, as Content shows below.
    transfer.SendTo(Data(1, block1), client);    // repeated: acknowledged again only
    ASSERT_TRUE(transfer.Receive(ack, from));
    EXPECT_EQ(ack, Ack(1));
    // A 4-byte payload, shorter than a block, ends the transfer.
    transfer.SendTo(Data(2, "tail"), client);
    ASSERT_TRUE(transfer.Receive(ack, from));
    EXPECT_EQ(ack, Ack(2));

    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_EQ(reader.Content(), block1 + "tail");
    // 512 + 4 payload bytes; dropped and repeated packets are not counted.
    EXPECT_EQ(reader.BytesReceived(), 516u);
}

// The server sends a full first block from its listen port and then nothing: with one attempt and
// a 200 ms receive time-out the fetch must fail well within 3 s, and the block already received
// must not be kept.
TEST(CfgReaderFake, ServerFallingSilentAfterTheFirstBlockFails) {
    Udp listen("127.0.0.1");
    CCfgReader reader("127.0.0.1", listen.Port(), Quick(200));
    auto t0 = std::chrono::steady_clock::now();
    auto result = FetchAsync(reader, "x");
    std::string rrq;
    sockaddr_in client{};
    ASSERT_TRUE(listen.Receive(rrq, client));
    listen.SendTo(Data(1, std::string(512, 'a')), client);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(reader.Content().empty()) << "a failed fetch keeps no content";
}

TEST(CfgReaderFake, UnknownOpcodeAndErrorPacketFailTheAttempt) {
    // An acknowledgement, which the reader does not expect here, and an error packet whose text
    // has no closing zero; each must end the attempt at once, within 2 s though the receive
    // time-out is 3 s.
    for (const std::string& reply :
         {std::string("\0\4\0\1", 4), std::string("\0\5\0\1unterminated", 16)}) {
        SCOPED_TRACE(testing::PrintToString(reply));
        Udp listen("127.0.0.1");
        CCfgReader reader("127.0.0.1", listen.Port(), Quick(3000));
        auto result = FetchAsync(reader, "x");
        std::string rrq;
        sockaddr_in client{};
        ASSERT_TRUE(listen.Receive(rrq, client));
        listen.SendTo(reply, client);
        ASSERT_EQ(result.wait_for(std::chrono::seconds(2)), std::future_status::ready)
            << "the reply did not end the attempt";
        EXPECT_FALSE(result.get());
    }
}

// Three attempts of 100 ms with 10 ms between them: each sends a new read request to the silent
// socket, which counts them until none comes for a second.
TEST(CfgReaderFake, RetriesUpToTheConfiguredAttempts) {
    Udp silent("127.0.0.1");
    CfgReaderSettings s = Quick(100);
    s.attempts = 3;
    s.retryDelayMs = 10;
    CCfgReader reader("127.0.0.1", silent.Port(), s);
    auto result = FetchAsync(reader, "x");
    std::string rrq;
    sockaddr_in client{};
    int requests = 0;
    while (silent.Receive(rrq, client, 1000)) ++requests;
    ASSERT_EQ(result.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_EQ(requests, 3);
}

// ---- against in.tftpd ----

class CfgReaderTftpd : public testing::Test {
protected:
    // Skips rather than fails when the server is missing or never answers.
    void SetUp() override {
        const char* server = "/usr/sbin/in.tftpd";
        if (::access(server, X_OK) != 0) GTEST_SKIP() << "in.tftpd not installed (tftpd-hpa)";
        char tmpl[] = "/tmp/cfgreader_tftpXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // The server may drop to an unprivileged user: the folder and files must be readable.
        ::chmod(m_dir.c_str(), 0755);
        Write("ready", "1");
        {
            // The probe socket takes a free port and closes it at the end of the block, leaving
            // the port for the server to bind.
            Udp probe("127.0.0.1");
            m_port = probe.Port();
        }
        const std::string addr = "127.0.0.1:" + std::to_string(m_port);
        std::vector<std::string> args = {server, "-L", "-a", addr, "-s", m_dir};
        // Run as root, the server is given no user; otherwise it is told to run as the current
        // user from USER, or nobody.
        if (::geteuid() != 0) args.insert(args.begin() + 1, {"-u", UserName()});
        m_pid = ::fork();
        ASSERT_GE(m_pid, 0);
        // In the child, argv points into the strings of args and ends in the null execv needs; 127
        // is the exit status if execv fails.
        if (m_pid == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(server, argv.data());
            ::_exit(127);
        }
        // Ready once a small file comes through.
        CfgReaderSettings s = Quick(200);
        // Up to 15 tries of 200 ms with 100 ms between them, about 4.5 s, give the server time to
        // start listening.
        s.attempts = 15;
        s.retryDelayMs = 100;
        CCfgReader probe("127.0.0.1", m_port, s);
        if (!probe.GetFile("ready")) GTEST_SKIP() << "in.tftpd did not start on " << addr;
    }
    // m_pid stays -1 and m_dir empty when SetUp skipped before reaching them, so nothing is killed
    // or removed then; waitpid reaps the stopped child.
    void TearDown() override {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty()) fs::remove_all(m_dir);
    }
    static std::string UserName() {
        const char* u = std::getenv("USER");
        return u ? u : "nobody";
    }
    // Mode 0644 so the server can read the file even after dropping to another user.
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(m_dir + "/" + name, std::ios::binary) << text;
        ::chmod((m_dir + "/" + name).c_str(), 0644);
    }

    std::string m_dir;
    uint16_t m_port = 0;
    pid_t m_pid = -1;
};

// The padding makes the file over 1500 bytes, several 512-byte blocks. ParseCorvaneInfo orders
// members by priority, so the priority 1 entry comes first, and localhost must resolve to a real
// address rather than 0xFFFFFFFF.
TEST_F(CfgReaderTftpd, FetchesAFileAndListsItsServers) {
    const std::string file =
        "<device><corvaneGroup><members>"
        "<member priority=\"2\"><corvane><ethernetPhonePort>2002</ethernetPhonePort>"
        "<processNodeName>10.1.1.2</processNodeName></corvane></member>"
        "<member priority=\"1\"><corvane><ethernetPhonePort>2001</ethernetPhonePort>"
        "<processNodeName>localhost</processNodeName></corvane></member>"
        "</members></corvaneGroup>" +
        std::string(1500, ' ') + "</device>";
    Write("SEP00AA.cnf.xml", file);
    CCfgReader reader("127.0.0.1", m_port, Quick());
    ASSERT_TRUE(reader.GetFile("SEP00AA.cnf.xml"));
    EXPECT_EQ(reader.Content(), file);
    auto servers = reader.ParseCorvaneInfo();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].priority, 1);
    EXPECT_EQ(servers[0].port, 2001);
    EXPECT_NE(servers[0].address, 0xFFFFFFFFu) << "localhost did not resolve";
    EXPECT_EQ(servers[1].address, ::inet_addr("10.1.1.2"));
    EXPECT_EQ(servers[1].port, 2002);
}

// 1024 bytes fill exactly two blocks, so the server ends with an empty third block and the reader
// must take that as the end.
TEST_F(CfgReaderTftpd, FileOfWholeBlocksEndsOnAnEmptyBlock) {
    const std::string file(1024, 'z');
    Write("exact.xml", file);
    CCfgReader reader("127.0.0.1", m_port, Quick());
    ASSERT_TRUE(reader.GetFile("exact.xml"));
    EXPECT_EQ(reader.Content(), file);
}

// The server answers a missing file with an error packet, which must end the attempt long before
// the 3 s time-out; parsing the empty content gives no servers.
TEST_F(CfgReaderTftpd, MissingFileFailsOnTheServersError) {
    CCfgReader reader("127.0.0.1", m_port, Quick(3000));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(reader.GetFile("absent.cnf.xml"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2))
        << "the error packet should end the attempt, not the time-out";
    EXPECT_TRUE(reader.ParseCorvaneInfo().empty());
}

// 5000 bytes against a 2048-byte bound fail and leave no content; a bound equal to the file size
// is accepted.
TEST_F(CfgReaderTftpd, FileAboveTheSizeBoundIsRefused) {
    Write("big.xml", std::string(5000, 'b'));
    CfgReaderSettings s = Quick();
    s.maxFileBytes = 2048;
    CCfgReader reader("127.0.0.1", m_port, s);
    EXPECT_FALSE(reader.GetFile("big.xml"));
    EXPECT_TRUE(reader.Content().empty());
    s.maxFileBytes = 5000;  // exactly at the bound is fine
    CCfgReader atBound("127.0.0.1", m_port, s);
    EXPECT_TRUE(atBound.GetFile("big.xml"));
}

TEST_F(CfgReaderTftpd, SilentServerTimesOut) {
    // SIGSTOP freezes the server so the request gets no answer; SIGCONT is sent before the checks
    // so TearDown's SIGTERM reaches a running process.
    ASSERT_EQ(::kill(m_pid, SIGSTOP), 0);
    CCfgReader reader("127.0.0.1", m_port, Quick(200));
    auto t0 = std::chrono::steady_clock::now();
    bool got = reader.GetFile("ready");
    auto took = std::chrono::steady_clock::now() - t0;
    ::kill(m_pid, SIGCONT);
    EXPECT_FALSE(got);
    // One 200 ms attempt: the fetch takes at least about that long and returns long before 2 s.
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace
