// Host look-ups through c-ares: a test hosts file, the system's hosts file,
// and a scripted DNS server on loopback (or a closed port where none is).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hux/Hux.h"
#include "hux/HuxDns.h"
#include "hux/HuxStatus.h"
#include "hux/tests/HuxTestEnv.h"

namespace hux {
namespace {

// The result of gethostname is not checked. Passing one byte less than the buffer keeps its last
// zeroed byte as the terminator even when the name is cut short.
std::string ComputerName() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

// A hosts file of the test's own for the look-ups of its scope.
class ScopedHostsFile {
public:
    // The static counter gives each instance a new path, so a file left by an earlier scope is
    // never reused. The destructor sets the hosts file back to "" and deletes the file.
    explicit ScopedHostsFile(const std::string& text) {
        static int count = 0;
        m_path = test::HuxTestDir() + "/hosts." + std::to_string(++count);
        std::ofstream(m_path) << text;
        HuxSetHostsFile(m_path);
    }
    ~ScopedHostsFile() {
        HuxSetHostsFile("");
        unlink(m_path.c_str());
    }

private:
    std::string m_path;
};

// DNS servers at a loopback port nobody listens on: every query is refused.
class NoDnsServer {
public:
    // Binding a UDP socket to port 0 on loopback finds a free port, and closing the socket leaves
    // nothing listening there. Replacing the sleep hook with a no-op stops retries from waiting
    // for real.
    NoDnsServer() {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        close(fd);
        HuxSetDnsServers("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
        HuxSetDnsSleep([](uint32_t) {});
    }
    ~NoDnsServer() {
        HuxSetDnsServers("");
        HuxSetDnsSleep(nullptr);
    }
};

std::vector<uint8_t> Bytes(const HUX_HOST_ADDRESS& a, size_t n) {
    return std::vector<uint8_t>(a.address, a.address + n);
}

// Answers every query with the next response code of its script (the last
// one repeats); code 0 answers with `address` unless `noRecords` is set.
class FakeDnsServer {
public:
    // The answering thread starts before the resolver is pointed at the port. The sleep hook
    // stores each requested delay under the lock instead of sleeping.
    explicit FakeDnsServer(std::vector<uint8_t> script) : m_script(std::move(script)) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
        HuxSetDnsServers("127.0.0.1:" + std::to_string(m_port));
        HuxSetDnsSleep([this](uint32_t ms) {
            std::lock_guard<std::mutex> l(m_lock);
            sleeps.push_back(ms);
        });
    }
    // Run sees the stop flag within one 50 ms poll. The thread is joined before the socket is
    // closed, so Run never uses a closed descriptor.
    ~FakeDnsServer() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
        HuxSetDnsServers("");
        HuxSetDnsSleep(nullptr);
    }

    // Returns a copy made under the lock, because Run keeps adding names from its own thread.
    std::vector<std::string> Names() {
        std::lock_guard<std::mutex> l(m_lock);
        return names;
    }

    uint8_t address[4] = {10, 1, 2, 3};
    std::atomic<bool> noRecords{false};
    std::vector<uint32_t> sleeps;

private:
    void Run() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The 50 ms poll timeout is what lets the loop check m_stop even when no queries
            // arrive.
            if (poll(&p, 1, 50) <= 0) continue;
            uint8_t q[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(m_fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // A datagram shorter than the 12-byte DNS header is ignored.
            if (n < 12) continue;
            // Question: labels, then type and class.
            size_t i = 12;
            std::string name;
            // Each label is a length byte followed by that many characters, so cm.example.test
            // arrives as 2 "cm", 7 "example", 4 "test" and then a zero byte. The loop rebuilds the
            // name with dots and stops at the zero byte.
            while (i < static_cast<size_t>(n) && q[i] != 0) {
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<char*>(q + i + 1), q[i]);
                i += q[i] + 1u;
            }
            // The extra 5 covers the zero byte that ends the name plus the 2-byte type and the
            // 2-byte class.
            const size_t questionEnd = i + 5;
            uint8_t rcode;
            {
                std::lock_guard<std::mutex> l(m_lock);
                names.push_back(name);
                // The index stops at the last entry, so the script {2,5,0} answers 2, then 5, then
                // 0 for the third query and every later one.
                rcode = m_script[std::min(m_next++, m_script.size() - 1)];
            }
            const bool answer = rcode == 0 && !noRecords;
            std::vector<uint8_t> r(q, q + questionEnd);
            // The response starts as a copy of the query's header and question. Bytes 2 and 3 are
            // rewritten as response flags, with the script's code in the low bits of byte 3.
            r[2] = 0x81;
            r[3] = static_cast<uint8_t>(0x80 | rcode);
            r[4] = 0, r[5] = 1;               // one question
            r[6] = 0, r[7] = answer ? 1 : 0;  // answers
            r[8] = r[9] = r[10] = r[11] = 0;  // no other sections
            if (answer) {
                // The answer record points back to the name at offset 12 (0xC0 0x0C), then gives
                // type 1, class 1, a TTL of 60 and a data length of 4, and the four address bytes
                // follow.
                const uint8_t rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
                r.insert(r.end(), rr, rr + sizeof rr);
                r.insert(r.end(), address, address + 4);
            }
            sendto(m_fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    std::vector<uint8_t> m_script;
    size_t m_next = 0;
    std::mutex m_lock;
    std::vector<std::string> names;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// With the script {0}, one query brings back the server's four address bytes for family 2. The
// uint16_t port overload of HUXResolveAddress then places the same address and port 40072 in the
// sockaddr.
TEST(HuxDns, FirstAddressOfTheAnswer) {
    FakeDnsServer dns({0});
    HUX_HOST_ADDRESS out;
    ASSERT_EQ(HUXGetHostByName("cm.example.test", &out, 2), 0);
    EXPECT_EQ(out.family, 2);
    EXPECT_EQ(std::vector<uint8_t>(out.address, out.address + 4),
              (std::vector<uint8_t>{10, 1, 2, 3}));
    EXPECT_EQ(dns.Names(), (std::vector<std::string>{"cm.example.test"}));
    sockaddr_in a{};
    ASSERT_EQ(HUXResolveAddress("cm.example.test", uint16_t{40072}, &a), 0);
    EXPECT_EQ(ntohs(a.sin_port), 40072);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x0A010203u);
}

// Every name the test hosts file lists is answered from the file, and DNS is asked only for
// cm.example.test, which the file lacks. For family 23, the IPv6 line gives the 16 address bytes.
TEST(HuxHosts, TheHostsFileAnswersBeforeDns) {
    FakeDnsServer dns({0});
    ScopedHostsFile hosts(
        "# test hosts\n"
        "127.0.0.1 localhost\n"
        "10.9.8.7 " +
        ComputerName() +
        " alias-of-this\n"
        "192.0.2.5\tonly-in-hosts.example.test\n"
        "2001:db8::5 only-in-hosts.example.test\n");
    HUX_HOST_ADDRESS out;
    // "localhost" stands for this computer's name, which the file lists.
    for (const std::string& name : {std::string("localhost"), std::string("."), ComputerName(),
                                    std::string("alias-of-this")}) {
        ASSERT_EQ(HUXGetHostByName(name.c_str(), &out, 2), 0) << name;
        EXPECT_EQ(out.family, 2) << name;
        EXPECT_EQ(Bytes(out, 4), (std::vector<uint8_t>{10, 9, 8, 7})) << name;
    }
    ASSERT_EQ(HUXGetHostByName("only-in-hosts.example.test", &out, 2), 0);
    EXPECT_EQ(Bytes(out, 4), (std::vector<uint8_t>{192, 0, 2, 5}));
    ASSERT_EQ(HUXGetHostByName("only-in-hosts.example.test", &out, 23), 0);
    EXPECT_EQ(out.family, 23);
    EXPECT_EQ(Bytes(out, 16),
              (std::vector<uint8_t>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}));
    sockaddr_in a{};
    ASSERT_EQ(HUXResolveAddress("only-in-hosts.example.test", "40072", &a), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0xC0000205u);
    EXPECT_TRUE(dns.Names().empty()) << "DNS was asked for a name the hosts file has";
    // A name the file lacks goes to DNS.
    ASSERT_EQ(HUXGetHostByName("cm.example.test", &out, 2), 0);
    EXPECT_EQ(Bytes(out, 4), (std::vector<uint8_t>{10, 1, 2, 3}));
    EXPECT_EQ(dns.Names(), (std::vector<std::string>{"cm.example.test"}));
}

TEST(HuxHosts, NamesResolveWithoutAnyDnsServer) {
    NoDnsServer none;
    HUX_HOST_ADDRESS out;
    {
        ScopedHostsFile hosts("10.9.8.7 " + ComputerName() + "\n");
        ASSERT_EQ(HUXGetHostByName("localhost", &out, 2), 0);
        EXPECT_EQ(Bytes(out, 4), (std::vector<uint8_t>{10, 9, 8, 7}));
        ASSERT_EQ(HUXGetHostByName(ComputerName().c_str(), &out, 2), 0);
        // Refused queries are retried as time-outs, to the limit.
        EXPECT_EQ(HUXGetHostByName("neither.example.test", &out, 2),
                  static_cast<int>(HUX_ERROR_TIMEOUT));
    }
    // The system's own file, as a fresh machine has it: this computer's name
    // is listed there (Debian writes it at installation).
    std::ifstream file("/etc/hosts");
    std::string line;
    bool listed = false;
    // For each line of /etc/hosts, this drops any comment, skips the address and checks whether
    // any remaining name matches this computer's name. If none does, the test is skipped.
    while (std::getline(file, line)) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        words >> word;  // the address
        while (words >> word) listed = listed || word == ComputerName();
    }
    if (!listed) GTEST_SKIP() << "/etc/hosts does not list " << ComputerName();
    ASSERT_EQ(HUXGetHostByName("localhost", &out, 2), 0);
    ASSERT_EQ(HUXGetHostByName(ComputerName().c_str(), &out, 2), 0);
}

// Each case gives the server's script, the expected result and the number of queries. Server
// failure and refusal are retried up to 20 queries. A missing name and a not-implemented answer
// stop after one query. The script {2,5,0} succeeds on its third query.
TEST(HuxDns, RetryClasses) {
    // Names in neither the hosts file nor DNS.
    ScopedHostsFile hosts("192.0.2.9 other.example.test\n");
    struct Case {
        std::vector<uint8_t> script;
        int result;
        size_t queries;
    } cases[] = {
        {{3}, static_cast<int>(HUX_DNS_ERROR_NAME), 1},             // no such name: at once
        {{2}, static_cast<int>(HUX_DNS_ERROR_SERVER_FAILURE), 20},  // retried to the limit
        {{5}, static_cast<int>(HUX_DNS_ERROR_REFUSED), 20},
        {{4}, static_cast<int>(HUX_DNS_ERROR_NOT_IMPLEMENTED), 1},
        {{2, 5, 0}, 0, 3},  // passes on the third try
    };
    for (const Case& c : cases) {
        FakeDnsServer dns(c.script);
        HUX_HOST_ADDRESS out;
        EXPECT_EQ(HUXGetHostByName("retry.example.test", &out, 2), c.result) << int(c.script[0]);
        EXPECT_EQ(dns.Names().size(), c.queries) << int(c.script[0]);
        // One 200 ms pause falls between each pair of queries, so 20 queries bring 19 pauses and a
        // single query brings none.
        EXPECT_EQ(dns.sleeps, std::vector<uint32_t>(c.queries - 1, 200)) << int(c.script[0]);
        // After a failure, HuxGetLastError reports the same code that the call returned.
        if (c.result != 0) {
            EXPECT_EQ(HuxGetLastError(), static_cast<uint32_t>(c.result));
        }
    }
}

// A success code with no answer records makes the look-up fail with HUX_DNS_INFO_NO_RECORDS.
TEST(HuxDns, AnswerWithoutAddressFails) {
    FakeDnsServer dns({0});
    dns.noRecords = true;
    HUX_HOST_ADDRESS out;
    EXPECT_EQ(HUXGetHostByName("empty.example.test", &out, 2),
              static_cast<int>(HUX_DNS_INFO_NO_RECORDS));
}

// With an empty hosts file the names go to DNS, and both "localhost" and "." are sent as this
// computer's name. Family 23 asks for record type 28, and family 2 asks for type 1.
TEST(HuxDns, LocalhostMeansThisComputersName) {
    FakeDnsServer dns({0});
    ScopedHostsFile hosts("");  // so that DNS is asked
    const std::string host = ComputerName();
    HUX_HOST_ADDRESS out;
    ASSERT_EQ(HUXGetHostByName("localhost", &out, 2), 0);
    ASSERT_EQ(HUXGetHostByName(".", &out, 2), 0);
    EXPECT_EQ(dns.Names(), (std::vector<std::string>{host, host}));
    EXPECT_EQ(HuxDnsTypeForFamily(23), 28);
    EXPECT_EQ(HuxDnsTypeForFamily(2), 1);
}

// A service text must be a number or a name from /etc/services: "12a" is rejected with
// HUX_E_BAD_SERVICE. The "http" case is checked only when that file is readable.
TEST(HuxResolve, ServiceTexts) {
    sockaddr_in a{};
    EXPECT_EQ(HUXResolveAddress("127.0.0.1", "12a", &a), static_cast<int>(HUX_E_BAD_SERVICE));
    ASSERT_EQ(HUXResolveAddress("127.0.0.1", "40032", &a), 0);
    EXPECT_EQ(ntohs(a.sin_port), 40032);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), INADDR_LOOPBACK);
    if (access("/etc/services", R_OK) == 0) {
        ASSERT_EQ(HUXResolveAddress("127.0.0.1", "http", &a), 0);
        EXPECT_EQ(ntohs(a.sin_port), 80);
    }
}

// Records whose first address byte differs (10 and 11) compare unequal, and so do records that
// differ only in family. The record named zero, whose address bytes the test never sets, compares
// equal to a.
TEST(HuxResolve, AddressRecordsCompare) {
    HUX_HOST_ADDRESS a, b, zero;
    a.family = b.family = zero.family = 2;
    a.address[0] = 10, b.address[0] = 11;
    EXPECT_FALSE(HuxHostAddressEqual(a, b));
    EXPECT_TRUE(HuxHostAddressEqual(a, zero));
    b.address[0] = 10;
    EXPECT_TRUE(HuxHostAddressEqual(a, b));
    b.family = 23;
    EXPECT_FALSE(HuxHostAddressEqual(a, b));
}

}  // namespace
}  // namespace hux
