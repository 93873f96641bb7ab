// The station socket reader over real loopback connections to the call-
// control server simulator: 250 stations at once, every frame posted whole
// to the dispatch thread under its port and server, a peer's close reported
// once, and bad frame lengths closing only their own connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "telephony/phone/CWispSocketReader.h"
#include "telephony/phone/WispProtocol.h"
#include "telephony/tests/SoftphoneFakes.h"
#include "testing/TestWait.h"
#include "testing/peers/StationServerSim.h"
#include "testing/peers/tests/StationTestSupport.h"

using namespace sptest;
using pyx::test::WaitUntil;

namespace {

constexpr int kStations = 250;

// The simulator starts before the reader's worker thread. TearDown stops the reader before closing
// the test's sockets, and skips any record whose socket is not positive.
struct ReaderAndSim : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(sim.Start());
        ASSERT_TRUE(reader.CreateWorkerThread());
    }
    void TearDown() override {
        reader.StopReader();
        for (const CORVANE_INFO& r : records)
            if (r.socket > 0) ::close(r.socket);
    }
    // Connects count stations, port index i and server key 1 + i % 3.
    void Connect(int count) {
        for (int i = 0; i < count; ++i) {
            CORVANE_INFO r;
            r.socket = stationtest::ConnectLoopback(sim.Port());
            ASSERT_GT(r.socket, 0);
            r.portIndex = i;
            r.serverKey = 1 + i % 3;
            ASSERT_TRUE(reader.AddSocket(r));
            records.push_back(r);
        }
        // Waiting for all accepts lets the simulator's connection indexes, used by SendTo, line up
        // with the port indexes here.
        ASSERT_TRUE(sim.WaitAccepted(static_cast<size_t>(count)));
    }
    // Every station registers; the simulator answers each with two frames.
    void RegisterAll() {
        for (const CORVANE_INFO& r : records)
            ASSERT_TRUE(stationtest::SendBytes(
                r.socket, EncodeWispFrame(BuildWispRegister("DA000001F001", {127, 0, 0, 1}))));
        // The simulator answers each registration with a register acknowledgement and a
        // capabilities request. The wait is therefore for twice as many frames as there are
        // stations, with a 15-second bound.
        ASSERT_TRUE(WaitUntil([&] { return poster.Count(SPDISP_MSG_FRAME) == 2 * records.size(); },
                              std::chrono::seconds(15)))
            << poster.Count(SPDISP_MSG_FRAME) << " frames";
    }
    // This is evaluated repeatedly inside WaitUntil. It keeps only the internal messages of type
    // closed and drops the frames.
    std::vector<Posted> Closures() {
        std::vector<Posted> out;
        for (const Posted& p : poster.Take())
            if (p.id == SPDISP_MSG_INTERNAL && p.internal.type == SP_INTERNAL_CLOSED)
                out.push_back(p);
        return out;
    }

    StationServerSim sim;
    RecordingPoster poster;
    // Members are built in declaration order, so the poster already exists when the reader
    // receives its address.
    CWispSocketReader reader{&poster};
    std::vector<CORVANE_INFO> records;
};

TEST_F(ReaderAndSim, TwoHundredFiftyStationsGetEveryFrameWhole) {
    Connect(kStations);
    EXPECT_EQ(reader.SocketCount(), static_cast<size_t>(kStations)) << "none left out";
    RegisterAll();
    std::map<int, int> acks, caps;
    for (const Posted& p : poster.Take()) {
        ASSERT_EQ(p.id, SPDISP_MSG_FRAME);
        const SoftphoneFrameMsg& f = p.frame;
        // The key check ties each frame to the record it was added under, even with 250 sockets
        // read together.
        EXPECT_EQ(f.serverKey, 1 + f.portIndex % 3) << "posted under its own record";
        WispMessage m;
        ASSERT_EQ(DecodeWispMessage(FrameOf(f), m), WispDecodeStatus::Ok);
        if (f.messageId == wisp_read::StationRegisterAckMsg) {
            // An acknowledgement has a 20-byte body carrying a 30-second keep-alive. A
            // capabilities request has a 4-byte body.
            EXPECT_EQ(f.bodyLength, 20u);
            EXPECT_EQ(m.keepAliveSeconds, 30u);
            ++acks[f.portIndex];
        } else {
            EXPECT_EQ(f.messageId, wisp_read::StationCapabilitiesReqMsg);
            EXPECT_EQ(f.bodyLength, 4u);
            ++caps[f.portIndex];
        }
    }
    EXPECT_EQ(acks.size(), static_cast<size_t>(kStations));
    EXPECT_EQ(caps.size(), static_cast<size_t>(kStations));
    // Each port got exactly one acknowledgement, so no frame was lost or posted twice.
    for (const auto& [port, n] : acks) EXPECT_EQ(n, 1) << port;
    EXPECT_TRUE(Closures().empty());
}

TEST_F(ReaderAndSim, TheLargestFrameArrivesWholeAndAPeersCloseIsReportedOnce) {
    Connect(3);
    // The simulator's connections are in accept order, which is ours here:
    // each connect completed before the next began.
    std::vector<uint8_t> big = station_sim::DisplayText("x");
    // The body is padded with 0x5A up to kWispMaxBody, so the frame is exactly the largest allowed
    // and is compared byte for byte.
    big.resize(kWispMaxBody, 0x5A);
    ASSERT_TRUE(sim.SendTo(1, big));
    ASSERT_TRUE(WaitUntil([&] { return poster.Count(SPDISP_MSG_FRAME) == 1; }));
    const Posted p = poster.Take()[0];
    EXPECT_EQ(p.frame.portIndex, 1);
    ASSERT_EQ(p.frame.bodyLength, kWispMaxBody);
    EXPECT_EQ(std::vector<uint8_t>(p.frame.body, p.frame.body + kWispMaxBody), big);

    ASSERT_TRUE(sim.CloseConnection(2));
    // Connection 2 closes normally and connection 0 is reset. Each must be reported once, under
    // its own port and server key.
    ASSERT_TRUE(sim.CloseConnection(0, /*reset=*/true));
    ASSERT_TRUE(WaitUntil([&] { return Closures().size() == 2; }));
    std::map<int, int> closed;
    for (const Posted& c : Closures()) {
        ++closed[c.internal.portIndex];
        EXPECT_EQ(c.internal.serverKey, 1 + c.internal.portIndex % 3);
    }
    EXPECT_EQ(closed, (std::map<int, int>{{0, 1}, {2, 1}}));
    EXPECT_EQ(reader.SocketCount(), 1u) << "closed sockets leave the reader";
    // A socket that closed has already left the reader, so removing it again returns false.
    EXPECT_FALSE(reader.RemoveSocket(records[2])) << "already gone";

    // The remaining station still gets its frames.
    ASSERT_TRUE(sim.SendTo(1, station_sim::IdOnly(wisp_read::KeepAliveAckMsg)));
    ASSERT_TRUE(WaitUntil([&] { return poster.Count(SPDISP_MSG_FRAME) == 2; }));
    // The count stays at 2 after more traffic, so a close is not reported again.
    EXPECT_EQ(Closures().size(), 2u) << "one report per close";
}

TEST_F(ReaderAndSim, BadLengthsCloseOnlyTheirOwnConnection) {
    Connect(6);
    // The header is built from an empty frame with its first four bytes overwritten by the length,
    // low byte first. At most 16 filler bytes follow. For example, 1025 gives 01 04 00 00 and then
    // 16 bytes of 0x11.
    auto header = [](uint32_t length) {
        std::vector<uint8_t> h = EncodeWispFrame({});
        for (int i = 0; i < 4; ++i) h[i] = uint8_t(length >> (8 * i));
        h.resize(h.size() + std::min<uint32_t>(length, 16), 0x11);
        return h;
    };
    // Connections 1 to 3 announce 1, 2 and 3 bytes, 4 announces 1025.
    for (uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(sim.SendRawTo(i, header(i)));
    ASSERT_TRUE(sim.SendRawTo(4, header(1025)));
    ASSERT_TRUE(WaitUntil([&] { return Closures().size() == 4; }));
    std::vector<int> closed;
    for (const Posted& c : Closures()) closed.push_back(c.internal.portIndex);
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(closed, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(poster.Count(SPDISP_MSG_FRAME), 0u) << "no frame from a bad header";
    // Only connections 0 and 5 remain in the reader.
    EXPECT_EQ(reader.SocketCount(), 2u);

    // The wrong-length fault of the simulator, and the others unharmed.
    sim.SetFault(StationSimFault::WrongLengths);
    ASSERT_TRUE(sim.SendTo(5, station_sim::IdOnly(wisp_read::KeepAliveAckMsg)));
    ASSERT_TRUE(WaitUntil([&] { return Closures().size() == 5; }));
    sim.SetFault(StationSimFault::None);
    ASSERT_TRUE(sim.SendTo(0, station_sim::IdOnly(wisp_read::KeepAliveAckMsg)));
    ASSERT_TRUE(WaitUntil([&] { return poster.Count(SPDISP_MSG_FRAME) == 1; }));
    EXPECT_EQ(poster.Take().back().frame.portIndex, 0);
}

TEST_F(ReaderAndSim, ARemovedSocketIsNoLongerRead) {
    Connect(2);
    // Once removed, socket 0 yields neither its frame nor a close report. Only port 1 appears in
    // the results.
    ASSERT_TRUE(reader.RemoveSocket(records[0]));
    ASSERT_TRUE(sim.SendTo(0, station_sim::IdOnly(wisp_read::KeepAliveAckMsg)));
    ASSERT_TRUE(sim.SendTo(1, station_sim::IdOnly(wisp_read::KeepAliveAckMsg)));
    ASSERT_TRUE(WaitUntil([&] { return poster.Count(SPDISP_MSG_FRAME) == 1; }));
    EXPECT_EQ(poster.Take()[0].frame.portIndex, 1);
    ASSERT_TRUE(sim.CloseConnection(0));
    ASSERT_TRUE(sim.CloseConnection(1));
    ASSERT_TRUE(WaitUntil([&] { return Closures().size() == 1; }));
    EXPECT_EQ(Closures()[0].internal.portIndex, 1) << "no report for the removed one";
}

TEST(StationReader, SocketsBeyondTheBoundAreRefusedNotDropped) {
    RecordingPoster poster;
    // The second constructor argument bounds the reader to two sockets.
    CWispSocketReader reader(&poster, 2);
    ASSERT_TRUE(reader.CreateWorkerThread());
    // Connected and quiet: nothing for the reader to report.
    int fds[3], peers[3];
    for (int i = 0; i < 3; ++i) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        fds[i] = pair[0];
        peers[i] = pair[1];
    }
    CORVANE_INFO r;
    for (int i = 0; i < 2; ++i) {
        r.socket = fds[i];
        EXPECT_TRUE(reader.AddSocket(r));
    }
    r.socket = fds[2];
    EXPECT_FALSE(reader.AddSocket(r)) << "refused with a log line";
    r.socket = fds[0];
    // Adding an already watched socket again succeeds without raising the count. Socket 0 is
    // refused, and no internal message is posted for any refusal.
    EXPECT_TRUE(reader.AddSocket(r)) << "a watched socket may be entered again";
    EXPECT_EQ(reader.SocketCount(), 2u);
    r.socket = 0;
    EXPECT_FALSE(reader.AddSocket(r));
    EXPECT_EQ(poster.Count(SPDISP_MSG_INTERNAL), 0u);
    // The reader is stopped before both ends of each pair are closed.
    reader.StopReader();
    for (int i = 0; i < 3; ++i) {
        ::close(fds[i]);
        ::close(peers[i]);
    }
}

}  // namespace
