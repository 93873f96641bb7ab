// The transport interface over real loopback sockets: our links against
// each other, against a second process, and against a raw peer that breaks
// the rules.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hux/Hux.h"
#include "hux/HuxConnTable.h"
#include "hux/HuxGlobalState.h"
#include "hux/HuxProbe.h"
#include "hux/HuxStatus.h"
#include "hux/HuxTcpLink.h"
#include "hux/tests/HuxTcpPeer.h"
#include "hux/tests/HuxTestEnv.h"
#include "platform/Clock.h"
#include "testing/TestWait.h"

extern char** environ;

namespace hux {
namespace {

using namespace hux::test;

constexpr int kTcpOnly = HUX_OPTION_TCP_ONLY;

int Code(uint32_t status) {
    return static_cast<int>(status);
}

uint16_t ListenPort(HUXHANDLE listen) {
    HuxBlockLock b = HuxFindBlock(static_cast<uint32_t>(listen));
    return b ? ntohs(b->m_localAddr.sin_port) : 0;
}

class HuxLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        HuxTestDir();
        ASSERT_EQ(HUXInitialize(nullptr, 0, 0, 0), 0);
    }
    void TearDown() override {
        while (HuxReferenceCount() > 0) HUXCleanup();
    }

    // A TCP-only listener on an ephemeral loopback port.
    HUXHANDLE Listen(uint32_t options = kTcpOnly) {
        sockaddr_in a = Loopback(0);
        HUXHANDLE h = HUX_NO_HANDLE;
        EXPECT_EQ(HUXListen(&a, &h, options, nullptr), 0);
        return h;
    }

    // A connected pair of our own TCP links (no heartbeats unless asked).
    void Pair(HUXHANDLE* client, HUXHANDLE* server, int heartbeat = -1, uint32_t options = kTcpOnly,
              const HUX_QOS* qos = nullptr) {
        HUXHANDLE listen = Listen(options);
        sockaddr_in remote = Loopback(ListenPort(listen));
        auto accepted = std::async(std::launch::async, [&] {
            HUXHANDLE h = HUX_NO_HANDLE;
            EXPECT_EQ(HUXAccept(listen, nullptr, nullptr, &h), 0);
            return h;
        });
        const int rc =
            HUXConnect(nullptr, &remote, heartbeat, nullptr, 10000, client, options, qos);
        // Closing the listener ends an accept that would otherwise wait forever.
        const bool done =
            rc == 0 && accepted.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!done) HUXClose(listen);
        ASSERT_EQ(rc, 0) << "connect";
        ASSERT_TRUE(done) << "the connection did not arrive at the listener within 10 s";
        *server = accepted.get();
        ASSERT_NE(*server, HUX_NO_HANDLE);
    }
};

// ---- the child process of the two-process test

int RunEchoChild(uint16_t port) {
    if (HUXInitialize(nullptr, 0, 0, 0) != 0) return 10;
    sockaddr_in remote = Loopback(port);
    HUXHANDLE h = HUX_NO_HANDLE;
    if (HUXConnect(nullptr, &remote, 5, nullptr, 10000, &h, kTcpOnly, nullptr) != 0) return 11;
    std::vector<uint8_t> buf(70000);
    for (;;) {
        int rc = HUXReceive(h, buf.data(), static_cast<uint32_t>(buf.size()));
        if (rc != 0) break;
        if (buf[2] == 99) break;  // end of the script
        buf[2] += 1;              // echo with the type moved on
        if (HUXSend(h, buf.data()) != 0) return 12;
    }
    HUXClose(h);
    HUXCleanup();
    return 0;
}

[[maybe_unused]] const bool g_child = [] {
    if (const char* port = std::getenv("PYX_HUX_ECHO_CHILD")) _exit(RunEchoChild(std::atoi(port)));
    return false;
}();

TEST_F(HuxLinkTest, PacketsTravelBetweenTwoProcesses) {
    HUXHANDLE listen = Listen();
    std::string var = "PYX_HUX_ECHO_CHILD=" + std::to_string(ListenPort(listen));
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(var.data());
    env.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe, nullptr, nullptr, argv, env.data()), 0);

    HUXHANDLE conn = HUX_NO_HANDLE;
    sockaddr_in remote{};
    ASSERT_EQ(HUXAccept(listen, nullptr, &remote, &conn), 0);
    EXPECT_EQ(ntohl(remote.sin_addr.s_addr), INADDR_LOOPBACK);
    std::vector<uint8_t> buf(70000);
    for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{4096}, size_t{65535}}) {
        std::vector<uint8_t> payload(size);
        for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 7);
        auto p = Packet(10, payload, 3);
        ASSERT_EQ(HUXSend(conn, p.data()), 0);
        ASSERT_EQ(HUXReceive(conn, buf.data(), static_cast<uint32_t>(buf.size())), 0) << size;
        p[2] = 11;
        EXPECT_TRUE(std::equal(p.begin(), p.end(), buf.begin())) << size;
    }
    auto end = Packet(99, {});
    ASSERT_EQ(HUXSend(conn, end.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child's graceful close reaches us as a break without error code.
    EXPECT_EQ(HUXReceive(conn, buf.data(), static_cast<uint32_t>(buf.size())), Code(HUX_E_BROKEN));
}

TEST_F(HuxLinkTest, TooSmallBufferKeepsThePacket) {
    HUXHANDLE c, s;
    Pair(&c, &s);
    auto p = Packet(5, std::vector<uint8_t>(10, 0xAB));
    auto empty = Packet(6, {});
    ASSERT_EQ(HUXSend(c, p.data()), 0);
    ASSERT_EQ(HUXSend(c, empty.data()), 0);
    uint8_t buf[14] = {};
    EXPECT_EQ(HUXReceive(s, buf, 4), Code(HUX_E_BUFFER_TOO_SMALL));
    EXPECT_EQ(HuxGetLastError(), HUX_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(HUXReceive(s, buf, 13), Code(HUX_E_BUFFER_TOO_SMALL));
    ASSERT_EQ(HUXReceive(s, buf, 14), 0);
    EXPECT_TRUE(std::equal(p.begin(), p.end(), buf));
    // A packet without payload is its header alone.
    ASSERT_EQ(HUXReceive(s, buf, 4), 0);
    EXPECT_EQ(buf[2], 6);
    EXPECT_EQ(HUXReceive(s, buf, 3), Code(HUX_E_BUFFER_TOO_SMALL));
    EXPECT_EQ(HUXReceive(s, nullptr, 3), Code(HUX_ERROR_BAD_ARGUMENTS));
}

TEST_F(HuxLinkTest, CloseUnblocksBlockedReceive) {
    HUXHANDLE c, s;
    Pair(&c, &s);
    auto references = [s] {
        HuxBlockLock b = HuxFindBlock(static_cast<uint32_t>(s));
        return b ? b->GetRefCount() : -1;
    };
    const int32_t idle = references();
    auto receiver = std::async(std::launch::async, [&] {
        uint8_t buf[64];
        return HUXReceive(s, buf, sizeof buf);
    });
    // The receive holds a reference to the link from its start: a close before
    // it would find no handle at all. Once inside, it is most likely blocked
    // in its read after a moment; just before the read ends the same way.
    const bool inside = pyx::test::WaitUntil([&] { return references() > idle; });
    if (inside) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(HUXClose(s), 0);
    ASSERT_TRUE(inside) << "the receive never started";
    EXPECT_EQ(receiver.get(), Code(HUX_E_CLOSED));
}

TEST_F(HuxLinkTest, ResultSentJustBeforeCloseReachesThePeer) {
    HUXHANDLE c, s;
    Pair(&c, &s);
    std::vector<uint8_t> payload(60000, 0x5A);
    auto p = Packet(7, payload);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(HUXSend(c, p.data()), 0);
    ASSERT_EQ(HUXClose(c), 0);
    std::vector<uint8_t> buf(70000);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(HUXReceive(s, buf.data(), static_cast<uint32_t>(buf.size())), 0) << i;
    EXPECT_EQ(HUXReceive(s, buf.data(), static_cast<uint32_t>(buf.size())), Code(HUX_E_BROKEN));
    EXPECT_EQ(HUXGetStatus(s), Code(HUX_E_BROKEN));
}

TEST_F(HuxLinkTest, ListenQueueHoldsFifteen) {
    HUXHANDLE listen = Listen();
    sockaddr_in remote = Loopback(ListenPort(listen));
    std::vector<std::future<HUXHANDLE>> connects;
    for (int i = 0; i < 16; ++i) {
        connects.push_back(std::async(std::launch::async, [&remote] {
            HUXHANDLE h = HUX_NO_HANDLE;
            EXPECT_EQ(HUXConnect(nullptr, &remote, -1, nullptr, 10000, &h, kTcpOnly, nullptr), 0);
            return h;
        }));
    }
    std::vector<HUXHANDLE> clients;
    for (auto& f : connects) clients.push_back(f.get());
    // Every client is waiting for data; the one the full queue turned away
    // meets the end of its stream.
    std::vector<std::future<int>> receives;
    for (HUXHANDLE h : clients) {
        receives.push_back(std::async(std::launch::async, [h] {
            uint8_t b[16];
            return HUXReceive(h, b, sizeof b);
        }));
    }
    // The listener queues each connection once its handshake is done, which
    // may be after the client's side is: the one that found the queue full
    // has been turned away once its receive has ended. Only then may accepts
    // make room.
    auto ended = [&] {
        return std::count_if(receives.begin(), receives.end(), [](const std::future<int>& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    };
    if (!pyx::test::WaitUntil([&] { return ended() > 0; }, std::chrono::seconds(10))) {
        for (HUXHANDLE h : clients) HUXClose(h);  // ends the receives
        FAIL() << "no connection was turned away";
    }
    for (int i = 0; i < 15; ++i) {
        HUXHANDLE h = HUX_NO_HANDLE;
        ASSERT_EQ(HUXAccept(listen, nullptr, nullptr, &h), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a second one would show
    int turnedAway = 0;
    for (size_t i = 0; i < clients.size(); ++i) {
        if (receives[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            EXPECT_EQ(receives[i].get(), Code(HUX_E_BROKEN));
            ++turnedAway;
        } else {
            HUXClose(clients[i]);
            EXPECT_EQ(receives[i].get(), Code(HUX_E_CLOSED));
        }
    }
    EXPECT_EQ(turnedAway, 1);
}

TEST_F(HuxLinkTest, TwoInitialisationsNeedTwoCleanups) {
    ASSERT_EQ(HuxReferenceCount(), 1);
    ASSERT_EQ(HUXInitialize(nullptr, 0, 0, 0), 0);
    EXPECT_EQ(HUXCleanup(), 0);
    HUXHANDLE h = Listen();
    EXPECT_NE(h, HUX_NO_HANDLE) << "still initialised after one clean-up";
    EXPECT_EQ(HUXCleanup(), 0);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(HUXListen(&a, &h, kTcpOnly, nullptr), Code(HUX_E_NOT_INITIALIZED));
    EXPECT_EQ(HUXCleanup(), Code(HUX_E_NOT_INITIALIZED));
    EXPECT_EQ(HUXClose(h), Code(HUX_E_NOT_INITIALIZED));
}

TEST_F(HuxLinkTest, AddressStringsAndSizes) {
    HUXHANDLE c, s;
    Pair(&c, &s);
    char local[32], remote[32];
    uint32_t ls = 16, rs = 32;
    EXPECT_EQ(HUXGetAddressStrings(c, local, &ls, remote, &rs), Code(HUX_WSAENOBUFS));
    EXPECT_EQ(ls, 32u);
    ASSERT_EQ(HUXGetAddressStrings(c, local, &ls, remote, &rs), 0);
    EXPECT_EQ(std::string(remote).rfind("[127.0.0.1]/[", 0), 0u) << remote;
    uint32_t len = 16;
    sockaddr_in addr{};
    ASSERT_EQ(HuxGetSockOption(c, 0, 1, &addr, &len), 0);
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
    int size = 0;
    len = sizeof size;
    EXPECT_EQ(HuxGetSockOption(c, 0xFFFF, 0x1001, &size, &len), 0);
    EXPECT_GT(size, 0);
    EXPECT_EQ(HuxGetSockOption(c, 6, 1, &size, &len), Code(HUX_WSAEOPNOTSUPP));
}

void OnReceived(uint32_t error, uint32_t bytes, uint32_t, uintptr_t user) {
    auto* p = reinterpret_cast<std::promise<std::pair<uint32_t, uint32_t>>*>(user);
    p->set_value({error, bytes});
}

void OnSent(const HuxBuffer* packet, uint32_t error, uint32_t bytes, uint32_t, uintptr_t user) {
    auto* p = reinterpret_cast<std::promise<std::pair<uint32_t, uint32_t>>*>(user);
    p->set_value({error, bytes + (packet->len == bytes ? 0 : 1000000)});
}

TEST_F(HuxLinkTest, AsynchronousSendAndReceive) {
    HUXHANDLE c, s;
    Pair(&c, &s);
    uint8_t buf[200];
    std::promise<std::pair<uint32_t, uint32_t>> received, sent, small;
    ASSERT_EQ(
        HUXReceiveAsync(s, buf, sizeof buf, OnReceived, reinterpret_cast<uintptr_t>(&received)), 0);
    auto p = Packet(3, std::vector<uint8_t>(100, 1));
    ASSERT_EQ(HUXSendAsync(c, p.data(), OnSent, reinterpret_cast<uintptr_t>(&sent)), 0);
    EXPECT_EQ(sent.get_future().get(), std::make_pair(0u, 104u));
    EXPECT_EQ(received.get_future().get(), std::make_pair(0u, 104u));
    EXPECT_TRUE(std::equal(p.begin(), p.end(), buf));

    // Too small: the packet stays for the next receive.
    ASSERT_EQ(HUXSend(c, p.data()), 0);
    ASSERT_EQ(HUXReceiveAsync(s, buf, 50, OnReceived, reinterpret_cast<uintptr_t>(&small)), 0);
    EXPECT_EQ(small.get_future().get().first, HUX_E_BUFFER_TOO_SMALL);
    ASSERT_EQ(HUXReceive(s, buf, sizeof buf), 0);
    EXPECT_EQ(buf[2], 3);
}

TEST_F(HuxLinkTest, AsynchronousOperationsNeedTcpOnly) {
    HUXHANDLE c, s;
    Pair(&c, &s, -1, 0);  // same machine, not TCP-only: a shared-memory link
    uint8_t buf[64];
    EXPECT_EQ(HUXReceiveAsync(c, buf, sizeof buf, OnReceived, 0), Code(HUX_WSAEOPNOTSUPP));
    auto p = Packet(8, {1, 2, 3});
    ASSERT_EQ(HUXSend(c, p.data()), 0);
    ASSERT_EQ(HUXReceive(s, buf, sizeof buf), 0);
    EXPECT_EQ(buf[4], 1);
    char local[32], remote[32];
    uint32_t ls = 32, rs = 32;
    ASSERT_EQ(HUXGetAddressStrings(c, local, &ls, remote, &rs), 0);
    EXPECT_EQ(std::string(remote).rfind("[0x", 0), 0u) << remote;
}

TEST_F(HuxLinkTest, FragmentsCompleteWithTheLastByteOfThePacket) {
    HUXHANDLE c, s;
    Pair(&c, &s);
    auto p = Packet(4, std::vector<uint8_t>(20, 9));
    ASSERT_EQ(HUXSendFragment(c, p.data(), 0, 10), 0);
    ASSERT_EQ(HUXSendFragment(c, p.data(), 10, 10), 0);
    HUX_STATS st;
    ASSERT_EQ(HUXGetStatistics(c, &st), 0);
    EXPECT_EQ(st.ullPacketsSent, 0u) << "4 bytes are still to go";
    ASSERT_EQ(HUXSendFragment(c, p.data(), 20, 4), 0);
    ASSERT_EQ(HUXGetStatistics(c, &st), 0);
    EXPECT_EQ(st.ullPacketsSent, 1u);
    uint8_t buf[64];
    ASSERT_EQ(HUXReceive(s, buf, sizeof buf), 0);
    EXPECT_TRUE(std::equal(p.begin(), p.end(), buf));
}

TEST_F(HuxLinkTest, NoHeartbeatsMeansNoHeartbeatSocketOrThread) {
    HUXHANDLE c, s;
    Pair(&c, &s, -1, kTcpOnly | HUX_OPTION_PRE_QOS_CLIENT);
    for (HUXHANDLE h : {c, s}) {
        HuxBlockLock b = HuxFindBlock(static_cast<uint32_t>(h));
        ASSERT_TRUE(b);
        EXPECT_EQ(b->m_hbInterval, HUX_NO_HEARTBEATS);
        EXPECT_EQ(b->m_udpSocket, -1);
        EXPECT_EQ(b->m_hbThreadEnd, nullptr);
    }
}

TEST_F(HuxLinkTest, RefusedConnectEndsWithTimeoutAndListenAcceptTimesOut) {
    uint16_t port = 0;
    close(RawListen(&port));  // a port nobody listens on
    sockaddr_in remote = Loopback(port);
    HUXHANDLE h = 123;
    EXPECT_EQ(HUXConnect(nullptr, &remote, -1, nullptr, 600, &h, kTcpOnly, nullptr),
              Code(HUX_WSAETIMEDOUT));
    EXPECT_EQ(h, HUX_NO_HANDLE);
    sockaddr_in local = Loopback(0);
    EXPECT_EQ(HUXListenAccept(nullptr, 200, &local, nullptr, &h, kTcpOnly, nullptr),
              Code(HUX_WSAETIMEDOUT));
}

TEST_F(HuxLinkTest, ConnectWithTheLowPriorityDefaults) {
    // The record of a link without QoS, as HUXGetQoS gives it back, passed to
    // a new connect (low priority: never re-allocate, maximum increments 0).
    HUXHANDLE c, s;
    Pair(&c, &s);
    HUX_QOS qos;
    ASSERT_EQ(HUXGetQoS(c, &qos), 0);
    EXPECT_EQ(qos.ucPriority, HUX_PRIORITY_LOW);
    EXPECT_EQ(qos.dwSendMaxBWIncrement, 0u);
    EXPECT_EQ(qos.dwRecvMaxBWIncrement, 0u);
    HUXHANDLE c2, s2;
    Pair(&c2, &s2, -1, kTcpOnly, &qos);
    // And with QoS asked for: a version-1 link marked from the defaults.
    qos.dwFlags = 0;
    HUXHANDLE c3, s3;
    Pair(&c3, &s3, -1, kTcpOnly, &qos);
    HUX_QOS got;
    ASSERT_EQ(HUXGetQoS(c3, &got), 0);
    EXPECT_EQ(got.dwSendDSCP, 10u);
    EXPECT_EQ(got.dwSendMaxBWIncrement, 0u);
    auto p = Packet(7, {1, 2});
    ASSERT_EQ(HUXSend(c3, p.data()), 0);
    uint8_t buf[16];
    ASSERT_EQ(HUXReceive(s3, buf, sizeof buf), 0);
    EXPECT_EQ(buf[4], 1);
}

TEST_F(HuxLinkTest, IdleQosLinksMeasureThroughTheirTimers) {
    // Static: the closed links' delayed disconnects may still read the clock
    // on pool threads after this test has returned.
    static ManualClock clock(5000);
    clock.SetTick(5000);
    ScopedClockOverride over(clock);
    HuxSetProbeClock([] { return uint64_t{clock.TickCount()} * 1000u; });
    HUX_QOS qos;
    HuxNormalizeQos(nullptr, HuxGlobal().priorities, &qos);
    qos.dwPingInterval = 5;  // the shortest; the server takes it from the handshake
    ASSERT_EQ(HuxValidateQos(&qos), 0u);
    HUXHANDLE c, s;
    Pair(&c, &s, -1, kTcpOnly, &qos);  // version 1: probes, no heartbeats
    // Probes are taken inside receives: both sides keep one waiting.
    auto receiver = [](HUXHANDLE h) {
        return std::async(std::launch::async, [h] {
            uint8_t b[64];
            return HUXReceive(h, b, sizeof b);
        });
    };
    auto rc = receiver(c);
    auto rs = receiver(s);
    auto samples = [](HUXHANDLE h) {
        HUX_STATS st;
        HUXGetStatistics(h, &st);
        return st.localSamples.size();
    };
    // Past the probe interval each side sends a timestamped probe; past the
    // acknowledgement interval each echoes the other's; each then measures.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((samples(c) == 0 || samples(s) == 0) && std::chrono::steady_clock::now() < deadline) {
        clock.AdvanceMs(1300);  // not a whole second: timers never land exactly on an interval
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_GE(samples(c), 1u);
    EXPECT_GE(samples(s), 1u);
    HUXClose(c);
    HUXClose(s);
    rc.get();
    rs.get();
    HuxSetProbeClock(nullptr);
}

TEST(HuxHeartbeatPorts, SearchWrapsOnceThenGivesUp) {
    HuxTestDir();
    // A loopback address of its own, so that links of test processes running
    // beside this one still find ports on 127.0.0.1.
    sockaddr_in local = Loopback(0);
    local.sin_addr.s_addr = htonl(0x7F000002);
    // Hold every port of the range that is free (others are in use anyway).
    std::vector<int> held;
    for (uint32_t port = HUX_FIRST_UDP_PORT; port <= HUX_LAST_UDP_PORT; ++port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = local;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            held.push_back(fd);
        } else {
            close(fd);
        }
    }
    ASSERT_FALSE(held.empty());
    // One port free in the lower half: found after the wrap.
    const uint16_t freed = PortOf(held.front());
    close(held.front());
    held.erase(held.begin());
    HuxGlobal().nextUdpPort = 39800;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in bound{};
    EXPECT_EQ(HuxBindHeartbeatSocket(fd, local, &bound), 0u);
    EXPECT_EQ(ntohs(bound.sin_port), freed);
    EXPECT_EQ(HuxGlobal().nextUdpPort.load(), freed + 1);
    int fd2 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(HuxBindHeartbeatSocket(fd2, local, &bound), HUX_E_NO_UDP_PORT);
    close(fd);
    close(fd2);
    for (int h : held) close(h);
    HuxGlobal().nextUdpPort = HUX_FIRST_UDP_PORT;
}

// ---- against the raw peer

TEST_F(HuxLinkTest, SilentServerIsBoundedByTheConnectTimeout) {
    uint16_t port = 0;
    int lfd = RawListen(&port);
    sockaddr_in remote = Loopback(port);
    HUXHANDLE h = HUX_NO_HANDLE;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HUXConnect(nullptr, &remote, 5, nullptr, 1500, &h, kTcpOnly, nullptr),
              Code(HUX_WSAETIMEDOUT));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_EQ(h, HUX_NO_HANDLE);
    close(lfd);
}

TEST_F(HuxLinkTest, VersionByteTwoLeadsToTheServerFirstExchange) {
    uint16_t port = 0;
    int lfd = RawListen(&port);
    std::promise<std::vector<uint8_t>> firstOffer, secondOffer;
    std::thread peer([&] {
        int a = RawAccept(lfd);
        firstOffer.set_value(ReadVec(a, HUX_QOS_CLIENT_SIZE));
        uint8_t reply[HUX_QOS_SERVER_SIZE] = {0xCD, 2};
        WriteN(a, reply, sizeof reply);
        int b = RawAccept(lfd);
        uint8_t hello[4];
        EncodePreQosServer(40000, hello);
        WriteN(b, hello, sizeof hello);
        secondOffer.set_value(ReadVec(b, HUX_PREQOS_CLIENT_SIZE));
        SeesEnd(a, 2000);
        close(a);
        SeesEnd(b, 10000);
        close(b);
    });
    sockaddr_in remote = Loopback(port);
    HUXHANDLE h = HUX_NO_HANDLE;
    EXPECT_EQ(HUXConnect(nullptr, &remote, -1, nullptr, 10000, &h, kTcpOnly, nullptr), 0);
    auto first = firstOffer.get_future().get();
    auto second = secondOffer.get_future().get();
    HUXClose(h);
    peer.join();
    close(lfd);
    ASSERT_EQ(first.size(), HUX_QOS_CLIENT_SIZE);
    EXPECT_EQ(first[1], 1);
    ASSERT_EQ(second.size(), HUX_PREQOS_CLIENT_SIZE);
    EXPECT_EQ(second[0], 0xCD);
    EXPECT_EQ(second[1], 0);
    EXPECT_EQ(second[2], 0xFF);
    EXPECT_EQ(second[3], 0xFF) << "no heartbeats asked";
}

// Our client with the pre-QoS option against a raw server with heartbeats.
struct HeartbeatPeer {
    int lfd = -1;
    uint16_t port = 0;
    RawHeartbeats udp;
    std::thread thread;
    int conn = -1;

    void Run(int periodMs) {
        lfd = RawListen(&port);
        thread = std::thread([this, periodMs] {
            conn = RawAccept(lfd);
            auto offer = ReadVec(conn, HUX_PREQOS_CLIENT_SIZE);
            if (offer.size() != HUX_PREQOS_CLIENT_SIZE) return;
            uint8_t reply[4];
            EncodePreQosServer(udp.Port(), reply);
            WriteN(conn, reply, sizeof reply);
            udp.Start(static_cast<uint16_t>(offer[4] << 8 | offer[5]), periodMs);
        });
    }
    ~HeartbeatPeer() {
        if (thread.joinable()) thread.join();
        udp.Stop();
        if (conn >= 0) close(conn);
        close(lfd);
    }
};

TEST_F(HuxLinkTest, StrayDatagramsNeitherKeepAliveNorBreakAndSilenceBreaksWithLoss) {
    HeartbeatPeer peer;
    peer.Run(100);
    sockaddr_in remote = Loopback(peer.port);
    HUXHANDLE h = HUX_NO_HANDLE;
    HuxEvent broken(true, false);
    ASSERT_EQ(HUXConnect(nullptr, &remote, 1, &broken, 10000, &h,
                         kTcpOnly | HUX_OPTION_PRE_QOS_CLIENT, nullptr),
              0);
    // Heartbeats with stray datagrams around them: the link stays up.
    peer.udp.foreignJunk = true;
    peer.udp.wrongSize = true;
    EXPECT_FALSE(broken.Wait(1500));
    EXPECT_EQ(HUXGetStatus(h), 0);
    EXPECT_GT(peer.udp.received.load(), 5) << "our heartbeats reach the peer";
    // The peer's heartbeats stop; only strays come: five intervals later the
    // link breaks for heartbeat loss.
    peer.udp.beating = false;
    uint8_t buf[16];
    EXPECT_EQ(HUXReceive(h, buf, sizeof buf), Code(HUX_E_HEARTBEAT_LOSS));
    EXPECT_TRUE(broken.IsSet());
    EXPECT_EQ(HUXGetStatus(h), Code(HUX_E_HEARTBEAT_LOSS));
}

// A pre-QoS server whose heartbeats answer ours: half an interval after each
// of our heartbeats it sends one, so that our next check finds exactly one
// (our first also gets one at once, which our first phase takes). `answers`
// changes how many answer our heartbeat number k; from `silentFrom` on none
// does.
struct AnsweringPeer {
    int lfd = -1;
    uint16_t port = 0;
    int conn = -1;
    int udp = -1;
    std::map<uint32_t, int> answers;
    uint32_t silentFrom = 0xFFFFFFFF;
    std::atomic<uint32_t> lastSeen{0};  // our latest heartbeat's number
    std::atomic<bool> stop{false};
    std::thread thread;

    void Run(int intervalMs) {
        lfd = RawListen(&port);
        udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
        thread = std::thread([this, intervalMs] {
            conn = RawAccept(lfd);
            auto offer = ReadVec(conn, HUX_PREQOS_CLIENT_SIZE);
            if (offer.size() != HUX_PREQOS_CLIENT_SIZE) return;
            uint8_t reply[4];
            EncodePreQosServer(PortOf(udp), reply);
            WriteN(conn, reply, sizeof reply);
            const sockaddr_in ours = Loopback(static_cast<uint16_t>(offer[4] << 8 | offer[5]));
            uint32_t seq = 0;
            auto beat = [&] {
                uint8_t hb[4];
                EncodeHeartbeat(++seq, hb);
                sendto(udp, hb, 4, 0, reinterpret_cast<const sockaddr*>(&ours), sizeof ours);
            };
            while (!stop) {
                pollfd p{udp, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                uint8_t in[16];
                if (recv(udp, in, sizeof in, 0) != 4) continue;
                const uint32_t k = DecodeHeartbeat(in);
                lastSeen = k;
                if (k == 1) beat();
                int n = k >= silentFrom ? 0 : 1;
                if (auto it = answers.find(k); it != answers.end()) n = it->second;
                std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs / 2));
                for (int i = 0; i < n; ++i) beat();
            }
        });
    }
    ~AnsweringPeer() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (conn >= 0) close(conn);
        close(udp);
        close(lfd);
    }
};

class HeartbeatCounterTest : public HuxLinkTest {
protected:
    // Our pre-QoS client with a 500 ms interval to the peer.
    void Connect() {
        peer.Run(500);
        sockaddr_in remote = Loopback(peer.port);
        ASSERT_EQ(HUXConnect(nullptr, &remote, 5, &broken, 10000, &h,
                             kTcpOnly | HUX_OPTION_PRE_QOS_CLIENT, nullptr),
                  0);
    }
    struct Counters {
        uint32_t sent, failed, missed, late;
    };
    Counters Read() {
        HuxBlockLock b = HuxFindBlock(static_cast<uint32_t>(h));
        if (!b) return {};
        return {b->m_hbSent, b->m_hbFailed, b->m_hbMissed, b->m_hbLate};
    }
    AnsweringPeer peer;
    HuxEvent broken{true, false};
    HUXHANDLE h = HUX_NO_HANDLE;
};

TEST_F(HeartbeatCounterTest, AMissingAnswerCountsMissedAndTheDoubleOneAfterItLate) {
    // Our check after heartbeat 4 finds nothing; the one after 5 finds two.
    peer.answers = {{3, 0}, {4, 2}};
    Connect();
    // The peer may see a heartbeat before our side has counted it sent.
    ASSERT_TRUE(pyx::test::WaitUntil([&] { return peer.lastSeen >= 7 && Read().sent >= 7; },
                                     std::chrono::seconds(8)))
        << "the peer saw our heartbeats only up to " << peer.lastSeen;
    Counters c = Read();
    // On a loaded machine any other answer may also slip past the check it
    // was meant for: it then counts missed there and late at the next one.
    // So the planned gap shows as at least one of each, every missed answer
    // but the one still in flight later counts late, and nothing more.
    EXPECT_GE(c.missed, 1u);
    EXPECT_GE(c.late, 1u);
    EXPECT_LE(c.late, c.missed);
    EXPECT_LE(c.missed, c.late + 1) << "an answer was counted missed but never arrived late";
    EXPECT_EQ(c.failed, 0u);
    EXPECT_GE(c.sent, 7u);
    EXPECT_FALSE(broken.IsSet());
    EXPECT_EQ(HUXGetStatus(h), 0);
}

TEST_F(HeartbeatCounterTest, APeerThatStopsBreaksTheLinkAtTheFifthMissedHeartbeat) {
    peer.silentFrom = 3;  // answers our heartbeats 1 and 2 only
    Connect();
    ASSERT_TRUE(broken.Wait(8000)) << "the link did not break within 8 s";
    EXPECT_EQ(HUXGetStatus(h), Code(HUX_E_HEARTBEAT_LOSS));
    Counters c = Read();
    // Unloaded: the checks after our heartbeats 4 to 8 find nothing (8 sent,
    // 5 missed). Under load an early answer may slip one check, which then
    // counts one more missed (and, for the first answer, one late) before
    // the five in a row.
    EXPECT_GE(c.missed, 5u);
    EXPECT_LE(c.missed, 6u);
    EXPECT_GE(c.sent, 8u);
    EXPECT_LE(c.sent, 9u);
    EXPECT_LE(c.late, 1u);
    EXPECT_EQ(c.failed, 0u);
}

TEST_F(HuxLinkTest, AHeartbeatThatCannotLeaveCountsAsFailedNotSent) {
    HUX_QOS q;
    HuxNormalizeQos(nullptr, HuxGlobal().priorities, &q);
    auto cb = HuxCreateControlBlock(q);
    cb->m_transport = HUX_TRANSPORT_TCP;
    // Connected to a port nobody listens on, the socket learns of the refusal.
    int closed = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const sockaddr_in nobody = Loopback(PortOf(closed));
    close(closed);
    cb->m_udpSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(cb->m_udpSocket, reinterpret_cast<const sockaddr*>(&nobody), sizeof nobody),
              0);
    cb->m_udpRemoteAddr = nobody;
    ASSERT_EQ(HuxSendHeartbeat(cb.get()), 0u);
    EXPECT_EQ(cb->m_hbSent.load(), 1u);
    // The refusal comes back with the next send: a lost heartbeat, not an error.
    ASSERT_TRUE(pyx::test::WaitUntil([&] {
        EXPECT_EQ(HuxSendHeartbeat(cb.get()), 0u);
        return cb->m_hbFailed.load() > 0;
    })) << "no send was refused";
    EXPECT_EQ(cb->m_hbFailed.load(), 1u);
    const uint32_t sent = cb->m_hbSent;
    // A send that cannot be made at all is an error, and failed too.
    cb->m_udpRemoteAddr.sin_port = 0;
    EXPECT_NE(HuxSendHeartbeat(cb.get()), 0u);
    EXPECT_EQ(cb->m_hbFailed.load(), 2u);
    EXPECT_EQ(cb->m_hbSent.load(), sent);
    cb->m_hbLate = 0;
    cb->m_hbMissed = 0;
    const std::string text = HuxStatisticsText(cb.get());
    EXPECT_NE(text.find("Heartbeat total on-time: " + std::to_string(sent) +
                        ", late: 0, missed: 0, failed: 2"),
              std::string::npos)
        << text;
}

TEST_F(HuxLinkTest, HeartbeatsBetweenOurOwnLinksKeepThemUp) {
    HUXHANDLE c, s;
    Pair(&c, &s, 1, kTcpOnly | HUX_OPTION_PRE_QOS_CLIENT);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(HUXGetStatus(c), 0);
    EXPECT_EQ(HUXGetStatus(s), 0);
}

// A raw client in front of our server.
class RawClientTest : public HuxLinkTest {
protected:
    void SetUp() override {
        HuxLinkTest::SetUp();
        listen = Listen();
        fd = RawConnect(ListenPort(listen));
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        HuxLinkTest::TearDown();
    }
    // The 6-byte form without heartbeats, then our server's reply.
    void PreQosWithoutHeartbeats() {
        uint8_t hello[6];
        EncodePreQosClient({0xFFFF, 1}, hello);
        ASSERT_TRUE(WriteN(fd, hello, sizeof hello));
        auto reply = ReadVec(fd, HUX_PREQOS_SERVER_SIZE);
        ASSERT_EQ(reply.size(), 4u);
        EXPECT_EQ(reply[0], 0xCD);
        EXPECT_EQ(reply[1], 0);
        ASSERT_EQ(HUXAccept(listen, nullptr, nullptr, &conn), 0);
    }
    HUXHANDLE listen = HUX_NO_HANDLE;
    HUXHANDLE conn = HUX_NO_HANDLE;
    int fd = -1;
};

TEST_F(RawClientTest, NoHeartbeatLinkCarriesPackets) {
    PreQosWithoutHeartbeats();
    auto p = Packet(12, {1, 2, 3});
    ASSERT_TRUE(WriteN(fd, p.data(), p.size()));
    uint8_t buf[16];
    ASSERT_EQ(HUXReceive(conn, buf, sizeof buf), 0);
    EXPECT_TRUE(std::equal(p.begin(), p.end(), buf));
}

TEST_F(RawClientTest, MalformedProbeFailsTheReceive) {
    PreQosWithoutHeartbeats();
    auto bad = Packet(HUX_PROBE_TYPE, std::vector<uint8_t>(24), 2);
    ASSERT_TRUE(WriteN(fd, bad.data(), bad.size()));
    uint8_t buf[64];
    EXPECT_EQ(HUXReceive(conn, buf, sizeof buf), Code(HUX_E_BAD_PROBE));
    EXPECT_EQ(HUXGetStatus(conn), Code(HUX_E_BAD_PROBE));
}

TEST_F(RawClientTest, InconsistentVersionRangeIsRefused) {
    HuxQosClientHandshake hs;
    hs.lowest = 1;
    hs.highest = 0;
    uint8_t out[HUX_QOS_CLIENT_SIZE];
    EncodeQosClient(hs, out);
    ASSERT_TRUE(WriteN(fd, out, sizeof out));
    EXPECT_TRUE(SeesEnd(fd));
}

TEST_F(RawClientTest, WrongLeadByteIsRefused) {
    const uint8_t hello[6] = {0xCE, 0, 0xFF, 0xFF, 0, 1};
    ASSERT_TRUE(WriteN(fd, hello, sizeof hello));
    EXPECT_TRUE(SeesEnd(fd));
}

TEST_F(RawClientTest, ProbesFillTheSampleListsAndRideInFrontOfPackets) {
    ManualClock clock(1000);
    ScopedClockOverride over(clock);
    HuxQosClientHandshake hs;
    hs.pingInterval = 30;
    hs.ackInterval = 30;
    uint8_t out[HUX_QOS_CLIENT_SIZE];
    EncodeQosClient(hs, out);
    ASSERT_TRUE(WriteN(fd, out, sizeof out));
    auto reply = ReadVec(fd, HUX_QOS_SERVER_SIZE);
    ASSERT_EQ(reply.size(), HUX_QOS_SERVER_SIZE);
    EXPECT_EQ(reply[1], 1);
    ASSERT_EQ(HUXAccept(listen, nullptr, nullptr, &conn), 0);

    // Our probe (timestamped) and a packet behind it.
    clock.AdvanceMs(31000);
    HuxRttProbe mine;
    mine.flags = HUX_PROBE_TIMESTAMP;
    mine.timestamp = 777;
    uint8_t probe[HUX_PROBE_PACKET_SIZE];
    EncodeProbePacket(mine, probe);
    auto data = Packet(2, {42});
    ASSERT_TRUE(WriteN(fd, probe, sizeof probe));
    ASSERT_TRUE(WriteN(fd, data.data(), data.size()));
    uint8_t buf[64];
    ASSERT_EQ(HUXReceive(conn, buf, sizeof buf), 0);
    EXPECT_EQ(buf[4], 42) << "the probe was consumed";

    // The server's next packet carries the echo and its own timestamp.
    ASSERT_EQ(HUXSend(conn, data.data()), 0);
    auto got = ReadVec(fd, HUX_PROBE_PACKET_SIZE + data.size());
    ASSERT_EQ(got.size(), HUX_PROBE_PACKET_SIZE + data.size());
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 4),
              (std::vector<uint8_t>{0x18, 0x00, 0x18, 0x01}));
    HuxRttProbe theirs = DecodeProbeBody(got.data() + 4);
    EXPECT_EQ(theirs.flags, HUX_PROBE_ECHO | HUX_PROBE_TIMESTAMP);
    EXPECT_EQ(theirs.echoed, 777u);
    EXPECT_EQ(got[HUX_PROBE_PACKET_SIZE + 4], 42);

    // We answer their timestamp and report a measurement of ours.
    HuxRttProbe answer;
    answer.flags = HUX_PROBE_ECHO | HUX_PROBE_REPORT;
    answer.echoed = theirs.timestamp;
    answer.holdTime = 0;
    answer.rtt = 1234;
    answer.reportSeq = 1;
    EncodeProbePacket(answer, probe);
    ASSERT_TRUE(WriteN(fd, probe, sizeof probe));
    ASSERT_TRUE(WriteN(fd, data.data(), data.size()));
    ASSERT_EQ(HUXReceive(conn, buf, sizeof buf), 0);
    HUX_STATS st;
    ASSERT_EQ(HUXGetStatistics(conn, &st), 0);
    EXPECT_EQ(st.localSamples.size(), 1u);
    EXPECT_EQ(st.remoteSamples, (std::vector<uint32_t>{1234}));
    EXPECT_EQ(st.ullPacketsRecv, 4u) << "two packets and two probes";
}

}  // namespace
}  // namespace hux
