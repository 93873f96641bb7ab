// The RTP source on real loopback sockets: port pairs are never shared, and
// datagrams sent to the port are checked, filtered and handed on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "telephony/cpa/CRTPAudioSource.h"
#include "telephony/cpa/CRTPJitterBuffer.h"
#include "telephony/cpa/CRTPPacketMgr.h"
#include "telephony/cpa/CRTPPortAllocator.h"
#include "telephony/tests/RTPTestSupport.h"

using rtptest::Datagram;

namespace {

// Clear of the SIP scenario's fixed media port 41234.
constexpr int32_t kBase = 45000;

// True when the UDP port on loopback is taken.
bool PortTaken(int32_t port) {
    // A bind that fails for any reason is read as "taken"; the probe only needs the port to be
    // free at this moment, so a port held by another socket on loopback or on any address shows as
    // taken.
    CUdpSocket s(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return ::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
}

// Each Sender owns one unbound UDP socket, so the kernel gives it its own source port on the first
// sendto; two Senders therefore reach the source as two different senders.
class Sender {
public:
    Sender() : m_sock(::socket(AF_INET, SOCK_DGRAM, 0)) {}
    void Send(int32_t port, const std::vector<uint8_t>& d) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        // The ASSERT only ends Send, not the calling test. The whole datagram must leave in one
        // sendto, or the counts below would not match.
        ASSERT_EQ(::sendto(m_sock.Get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a),
                           sizeof a),
                  static_cast<ssize_t>(d.size()));
    }

private:
    CUdpSocket m_sock;
};

// The condition is polled every 2 ms and checked before the deadline, so a condition already true
// returns at once. Returns false only after timeoutMs has passed with the condition still false.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Three rounds take one source from each allocator, six in all. The uniqueness check can pass only
// if each allocator skips pairs the other one already bound, since neither knows the other's
// picks.
TEST(CRTPAudioSourceTest, PairsAreNeverSharedEvenAcrossAllocators) {
    CRTPPortAllocator one(kBase), other(kBase);  // two processes with one start port
    std::vector<std::unique_ptr<CRTPAudioSource>> sources;
    std::set<int32_t> ports;
    for (int i = 0; i < 3; ++i) {
        for (CRTPPortAllocator* a : {&one, &other}) {
            auto s = std::make_unique<CRTPAudioSource>(a);
            s->SetLocalAddress("127.0.0.1");
            ASSERT_TRUE(s->InitializeSource(nullptr));
            const int32_t port = s->GetPort();
            EXPECT_EQ(port % 2, 0);
            EXPECT_GE(port, kBase);
            EXPECT_LT(port, kBase + CRTPPortAllocator::kRange);
            EXPECT_TRUE(PortTaken(port));
            EXPECT_TRUE(PortTaken(port + 1)) << "RTCP port not held";
            EXPECT_TRUE(ports.insert(port).second) << "port " << port << " handed out twice";
            sources.push_back(std::move(s));
        }
    }
    // After a refused second initialisation the source keeps its first port, and stopping it must
    // free both the RTP port and the RTCP port.
    EXPECT_FALSE(sources[0]->InitializeSource(nullptr)) << "second initialisation";
    const int32_t first = sources[0]->GetPort();
    sources[0]->StopSource();
    EXPECT_FALSE(PortTaken(first));
    EXPECT_FALSE(PortTaken(first + 1));
}

TEST(CRTPAudioSourceTest, RangeWrapsToTheBaseAndAnOddStartRoundsUp) {
    // The odd start 45201 rounds up to 45202. Both refused SetBase calls leave that base
    // unchanged.
    CRTPPortAllocator a(kBase + 201);
    EXPECT_EQ(a.GetBase(), kBase + 202);
    EXPECT_FALSE(a.SetBase(65000));  // range would pass 65535
    EXPECT_FALSE(a.SetBase(0));
    EXPECT_EQ(a.GetBase(), kBase + 202);
    // Walk the whole range: the next pair after the last candidate starts
    // at the base again (held pairs are skipped).
    CUdpSocket rtp, rtcp;
    // The first pair is closed again so that every candidate stays free. There are kRange/2 even
    // candidates, so if each call moves on to the next pair, the last of the kRange/2 calls lands
    // on firstPort again.
    int32_t firstPort = a.BindPair("127.0.0.1", rtp, rtcp);
    ASSERT_NE(firstPort, 0);
    rtp.Close();
    rtcp.Close();
    int32_t port = 0;
    for (int i = 0; i < CRTPPortAllocator::kRange / 2; ++i) {
        port = a.BindPair("127.0.0.1", rtp, rtcp);
        rtp.Close();
        rtcp.Close();
        if (port == firstPort) break;
    }
    EXPECT_EQ(port, firstPort);
}

// The source hands accepted packets to the jitter buffer, and both use the same pool.
TEST(CRTPAudioSourceTest, ChecksEveryDatagramAndKeepsToTheFirstSender) {
    CRTPPacketMgr pool;
    CRTPPortAllocator alloc(kBase + 400);
    CRTPJitterBuffer jb(&pool);
    ASSERT_TRUE(jb.Initialize(nullptr, false));
    CRTPAudioSource source(&alloc, &pool);
    source.SetLocalAddress("127.0.0.1");
    ASSERT_TRUE(source.InitializeSource(&jb));
    ASSERT_TRUE(source.StartSourceThread());
    const int32_t port = source.GetPort();
    Sender gateway, stranger;

    // Before answer, nothing is handed on.
    gateway.Send(port, Datagram(1, 0, 160));
    // The receive thread counts this datagram as discarded because receiving is not yet enabled.
    ASSERT_TRUE(WaitUntil([&] { return source.GetDiscarded() == 1; }));
    source.SetReceiveEnabled(true);

    // 0x10 in the first byte sets the extension bit, which is refused. In the second datagram the
    // low bits announce three CSRCs, which need 12 bytes, but only 4 follow the fixed header.
    std::vector<uint8_t> ext = Datagram(2, 160, 160);
    ext[0] |= 0x10;
    std::vector<uint8_t> csrcs = Datagram(3, 320, 4);
    csrcs[0] |= 0x03;  // three CSRCs announced, one word present
    // 11 bytes cannot hold the 12-byte fixed header. The expected tally is: malformed 4 (11 bytes,
    // extension, CSRCs, 1500 bytes); payload type 1 (18); received 2 (types 0 and 8); other source
    // 1 (the stranger).
    gateway.Send(port, std::vector<uint8_t>(11, 0x80));
    gateway.Send(port, ext);
    gateway.Send(port, csrcs);
    gateway.Send(port, std::vector<uint8_t>(1500, 0x80));  // larger than a packet buffer
    gateway.Send(port, Datagram(4, 480, 160, 18));         // G.729
    gateway.Send(port, Datagram(5, 640, 160, 0));
    gateway.Send(port, Datagram(6, 800, 0, 8));  // header only: accepted
    stranger.Send(port, Datagram(7, 960, 160, 0));
    // The thread handles datagrams asynchronously, so the test waits until all eight are counted
    // before comparing the single counters.
    ASSERT_TRUE(WaitUntil([&] {
        return source.GetDroppedMalformed() + source.GetDroppedPayloadType() +
                   source.GetReceived() + source.GetDroppedOtherSource() >=
               8;
    })) << "malformed "
        << source.GetDroppedMalformed() << " received " << source.GetReceived();
    EXPECT_EQ(source.GetDroppedMalformed(), 4u);
    EXPECT_EQ(source.GetDroppedPayloadType(), 1u);
    EXPECT_EQ(source.GetReceived(), 2u);
    EXPECT_EQ(source.GetDroppedOtherSource(), 1u);
    // Only the two accepted datagrams reach the jitter buffer's queue.
    EXPECT_EQ(jb.GetQueuedPackets(), 2u);

    // Media termination: received and discarded.
    source.SetMode(2);
    gateway.Send(port, Datagram(8, 1120, 160));
    ASSERT_TRUE(WaitUntil([&] { return source.GetDiscarded() == 2; }));

    // StopSource must return within a second even though the receive thread may be waiting for a
    // datagram. It must also release the port.
    const auto before = std::chrono::steady_clock::now();
    source.StopSource();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1))
        << "blocked receive";
    EXPECT_FALSE(PortTaken(port));
    // The buffer is shut down after the source has stopped, so nothing can insert into it
    // afterwards.
    jb.Shutdown();
}

}  // namespace
