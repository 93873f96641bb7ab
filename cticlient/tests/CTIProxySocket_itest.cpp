// The CTI connection's writer against a bare loopback server: frames leave in
// order without the caller waiting on the socket, a server that stops reading
// costs the caller a refusal rather than a blocked thread, and closing lets
// frames already queued go out first.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cticlient/CTIProxySocket.h"

namespace {

using Clock = std::chrono::steady_clock;

class BareServer {
public:
    // A small receive buffer makes a server that stops reading fill up soon.
    explicit BareServer(int receiveBuffer = 0) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 1) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
    }
    ~BareServer() {
        if (m_client >= 0) ::close(m_client);
        ::close(m_listen);
    }
    uint16_t Port() const { return m_port; }
    bool Accept() {
        m_client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_client >= 0;
    }
    bool Send(const std::string& bytes) {
        return ::send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Everything the client sent until it closed.
    std::vector<uint8_t> ReadToEnd() {
        std::vector<uint8_t> all;
        uint8_t chunk[4096];
        for (;;) {
            const ssize_t r = ::recv(m_client, chunk, sizeof chunk, 0);
            if (r <= 0) return all;
            all.insert(all.end(), chunk, chunk + r);
        }
    }

private:
    int m_listen = -1;
    int m_client = -1;
    uint16_t m_port = 0;
};

std::vector<uint8_t> Frame(uint32_t n, size_t size) {
    std::vector<uint8_t> f(size, static_cast<uint8_t>(n));
    for (int i = 0; i < 4; ++i) f[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    return f;
}

TEST(CTIProxySocketWriter, FramesLeaveWholeAndInOrderAndClosingSendsWhatIsQueued) {
    BareServer server;
    ASSERT_NE(server.Port(), 0);
    CCTIProxySocket socket;
    ASSERT_TRUE(socket.AcceptConnection("127.0.0.1", server.Port(), false));
    ASSERT_TRUE(server.Accept());
    std::vector<uint8_t> expected;
    for (uint32_t n = 1; n <= 2000; ++n) {
        const std::vector<uint8_t> f = Frame(n, 40 + n % 200);
        ASSERT_TRUE(socket.SendAll(f.data(), static_cast<int>(f.size())));
        expected.insert(expected.end(), f.begin(), f.end());
    }
    std::thread reader([&] { EXPECT_EQ(server.ReadToEnd(), expected); });
    socket.Close();  // right after the last frame: none of them is lost
    reader.join();
    EXPECT_FALSE(socket.SendAll(expected.data(), 8)) << "no connection after closing";
}

// A reader keeps its connection between reads; once that connection is
// replaced, what it had read ahead is never handed out again, and a read of
// the new generation gets the new server's bytes.
TEST(CTIProxySocketReader, AReplacedConnectionIsNeverReadAgain) {
    BareServer first, second;
    ASSERT_NE(first.Port(), 0);
    ASSERT_NE(second.Port(), 0);
    CCTIProxySocket socket;
    ASSERT_TRUE(socket.AcceptConnection("127.0.0.1", first.Port(), false));
    ASSERT_TRUE(first.Accept());
    const uint64_t old = socket.Generation();
    ASSERT_NE(old, 0u);
    ASSERT_TRUE(first.Send("AAAA"));
    uint8_t got[4] = {};
    ASSERT_EQ(socket.RevMessage(got, 2, old), 2);  // the other two stay read ahead
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 2), "AA");

    ASSERT_TRUE(socket.AcceptConnection("127.0.0.1", second.Port(), false));
    ASSERT_TRUE(second.Accept());
    const uint64_t now = socket.Generation();
    EXPECT_NE(now, old);
    ASSERT_TRUE(second.Send("BBBB"));
    EXPECT_EQ(socket.RevMessage(got, 2, old), CCTIProxySocket::kReadFailed);
    ASSERT_EQ(socket.RevMessage(got, 4, now), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 4), "BBBB");

    socket.Close();
    EXPECT_EQ(socket.Generation(), 0u);
    EXPECT_FALSE(socket.HasSocket());
    EXPECT_EQ(socket.RevMessage(got, 1, now), CCTIProxySocket::kReadFailed);
}

TEST(CTIProxySocketWriter, AServerThatStopsReadingNeverBlocksTheCaller) {
    BareServer server(4096);
    ASSERT_NE(server.Port(), 0);
    CCTIProxySocket socket;
    ASSERT_TRUE(socket.AcceptConnection("127.0.0.1", server.Port(), false));
    ASSERT_TRUE(server.Accept());
    // The server reads nothing: the socket buffers fill, then the queue up
    // to its bound, then frames are refused. The caller returns each time.
    const std::vector<uint8_t> f = Frame(7, 4096);
    int accepted = 0;
    bool refused = false;
    for (int i = 0; i < 4000 && !refused; ++i) {
        if (socket.SendAll(f.data(), static_cast<int>(f.size())))
            ++accepted;
        else
            refused = true;
    }
    EXPECT_TRUE(refused) << accepted << " frames of 4 KB queued without a bound";
    EXPECT_GT(accepted, 100);
    // Closing waits only a bounded time for the queue, then takes the connection down.
    const auto start = Clock::now();
    socket.Close();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(socket.HasSocket());
}

}  // namespace
