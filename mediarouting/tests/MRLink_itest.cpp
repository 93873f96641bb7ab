// The link on loopback with the SCI thread: framing, peer close, oversize
// headers, sends, and closes that must wake a blocked accept or read.
#include <gtest/gtest.h>

#include "mediarouting/tests/MRLinkTestSupport.h"
#include "mediarouting/tests/MRTestSupport.h"

namespace {

// The third argument 0 gives the plain link, and port 0 lets the system pick the port reported by
// LocalPort once the thread listens.
class MRLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_link.Configure("127.0.0.1", 0, 0));
        m_thread.Start();
        ASSERT_TRUE(WaitUntil([&] { return m_link.LocalPort() != 0; })) << "the link never listened";
        m_port = m_link.LocalPort();
    }
    void TearDown() override { m_thread.Stop(); }

    // The trace capture is constructed first and destroyed last, so it sees every line the link
    // and thread write.
    MRTraceCapture m_trace;
    TransportProtocol m_link;
    RecordingSink m_sink;
    SCIThread m_thread{m_link, m_sink};
    uint16_t m_port = 0;
};

}  // namespace

// Frames go one at a time with a wait between them, so each size is checked alone.
TEST_F(MRLink, FramesOfEverySizeArriveWhole) {
    TcpClient c(m_port);
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Count("connected") == 1; })) << "no connected event";
    const auto empty = MakeFrame(1107, 0), big = MakeFrame(1101, 2000), small = MakeFrame(1109, 100);
    ASSERT_TRUE(c.Send(empty));
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Frames().size() == 1; })) << "no empty frame";
    EXPECT_EQ(m_thread.ReceiveBufferSize(), 1024u);
    ASSERT_TRUE(c.Send(big));
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Frames().size() == 2; })) << "no 2000-byte frame";
    // The receive buffer starts at 1024 bytes and grows to exactly header plus body, 8 + 2000 =
    // 2008. It does not shrink for the 100-byte frame that follows.
    EXPECT_EQ(m_thread.ReceiveBufferSize(), 2008u);
    ASSERT_TRUE(c.Send(small));
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Frames().size() == 3; })) << "no 100-byte frame";
    EXPECT_EQ(m_thread.ReceiveBufferSize(), 2008u);
    const auto frames = m_sink.Frames();
    EXPECT_EQ(frames[0], empty);
    EXPECT_EQ(frames[1], big);
    EXPECT_EQ(frames[2], small);
    EXPECT_EQ(m_sink.Types(), (std::vector<int32_t>{1107, 1101, 1109}));
    // The trace shows the configured port 0, not the port actually bound.
    EXPECT_TRUE(m_trace.Contains("TransportProtocol: Start Listening at 127.0.0.1:0..."));
    EXPECT_TRUE(m_trace.Contains("TransportProtocol: connection established."));
}

// The first client is closed when its block ends. The link must report disconnected without an
// error trace and take the next client on the same port.
TEST_F(MRLink, APeerCloseEndsTheConnectionQuietlyAndTheLinkListensAgain) {
    {
        TcpClient c(m_port);
        ASSERT_TRUE(c.Connected());
        ASSERT_TRUE(c.Send(MakeFrame(1005, 14)));
        ASSERT_TRUE(WaitUntil([&] { return m_sink.Frames().size() == 1; })) << "no frame";
    }
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Count("disconnected") == 1; })) << "no disconnected event";
    EXPECT_FALSE(m_trace.Contains("Error receiving data"));
    // The same port takes the next VQR.
    TcpClient again(m_port);
    ASSERT_TRUE(again.Connected());
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Count("connected") == 2; })) << "no second connection";
    EXPECT_EQ(m_link.LocalPort(), m_port);
    // The exact sequence also rules out a second disconnected or an extra frame.
    EXPECT_EQ(m_sink.Events(), (std::vector<std::string>{"connected", "frame", "disconnected", "connected"}));
}

// The header claims MR_MAX_MESSAGE_LENGTH + 1 body bytes, 1048577 against the 1048576 limit in the
// trace. The drop must happen while the buffer is still 1024 bytes, so nothing was sized from that
// claim.
TEST_F(MRLink, AnOversizeHeaderDropsTheConnectionWithoutAllocating) {
    TcpClient c(m_port);
    ASSERT_TRUE(c.Connected());
    auto header = MakeFrame(1101, 0);
    mrwire::PutU32(header.data(), MR_MAX_MESSAGE_LENGTH + 1);
    ASSERT_TRUE(c.Send(header));
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Count("disconnected") == 1; })) << "the connection stayed";
    EXPECT_TRUE(c.SeesEnd());
    EXPECT_EQ(m_thread.ReceiveBufferSize(), 1024u);
    EXPECT_TRUE(m_sink.Frames().empty());
    EXPECT_TRUE(m_trace.Contains("message length 1048577 from VQR is above 1048576 bytes; connection dropped."));
    // The largest allowed body still passes.
    TcpClient next(m_port);
    ASSERT_TRUE(next.Connected());
    ASSERT_TRUE(next.Send(MakeFrame(1101, MR_MAX_MESSAGE_LENGTH)));
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Frames().size() == 1; })) << "no maximum frame";
    // A body of exactly the limit must still arrive whole, 1048584 bytes with its header.
    EXPECT_EQ(m_sink.Frames()[0].size(), MR_MAX_MESSAGE_LENGTH + 8u);
}

TEST_F(MRLink, SendsGoOutWhole) {
    TcpClient c(m_port);
    // The test waits on the link state rather than the sink, since SendMessage needs the accepted
    // connection.
    ASSERT_TRUE(WaitUntil([&] { return m_link.GetState() == TransportProtocol::kConnected; })) << "not connected";
    EXPECT_STREQ(m_link.ChannelName(), "Non-Secured Channel");
    const auto frame = MakeFrame(1110, 16);
    ASSERT_TRUE(m_link.SendMessage(frame.data()));
    std::vector<uint8_t> got;
    ASSERT_TRUE(c.Read(got, frame.size()));
    EXPECT_EQ(got, frame);
}

// A peer that never reads fills its receive window and then the server's send buffer. Frames of
// 1048584 bytes are written until one send blocks past 200 ms and fails.
TEST_F(MRLink, ASendToAPeerThatStopsReadingTimesOut) {
    m_link.SetSendTimeoutMs(200);
    TcpClient c(m_port);  // never reads
    ASSERT_TRUE(WaitUntil([&] { return m_link.GetState() == TransportProtocol::kConnected; })) << "not connected";
    // SO_SNDTIMEO is set at accept; a fresh connection picks up the new value.
    const auto frame = MakeFrame(1101, MR_MAX_MESSAGE_LENGTH);
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    // At most 64 frames are sent, and the loop stops at the first failure. Staying under 5 s shows
    // the time-out ended the send.
    for (int i = 0; i < 64 && ok; ++i) ok = m_link.SendMessage(frame.data());
    EXPECT_FALSE(ok) << "the peer's window never filled";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(m_trace.Contains("TransportProtocol(Non-Secured Channel): Error sending data to VQR."));
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Count("disconnected") == 1; })) << "the connection stayed";
}

TEST_F(MRLink, CloseDuringAcceptReturnsPromptly) {
    // Waiting for kAccepting makes Stop have to wake a blocked accept.
    ASSERT_TRUE(WaitUntil([&] { return m_link.GetState() == TransportProtocol::kAccepting; }));
    const auto start = std::chrono::steady_clock::now();
    m_thread.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(m_thread.IsRunning());
    // The trace must show the stop line, then the accept failure, then the thread's exit. find
    // returns -1 for a missing line, so ASSERT_GE guards the first, and a missing later line fails
    // its EXPECT_LT.
    const auto lines = m_trace.Lines();
    auto find = [&](const std::string& s) {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(s) != std::string::npos) return static_cast<int>(i);
        return -1;
    };
    const int stop = find("TransportProtocol: Stop Listening at 127.0.0.1:0...previous in connecting state");
    const int accept = find("TransportProtocol: unable to accept connection.");
    const int exiting = find("(MRMgr)\tSCI thread exiting.");
    ASSERT_GE(stop, 0);
    EXPECT_LT(stop, accept);
    EXPECT_LT(accept, exiting);
    EXPECT_EQ(m_sink.Count("connected"), 0u);
}

// The silent client keeps the SCI thread in a read. Stop must wake it within 2 s, report one
// disconnected and close the client's socket.
TEST_F(MRLink, CloseDuringReadReturnsPromptly) {
    TcpClient c(m_port);  // connects and stays silent
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Count("connected") == 1; })) << "not connected";
    const auto start = std::chrono::steady_clock::now();
    m_thread.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(m_sink.Count("disconnected"), 1u);
    EXPECT_TRUE(c.SeesEnd());
    EXPECT_TRUE(m_trace.Contains("TransportProtocol: Stop Listening at 127.0.0.1:0..."));
}

// A Close from a thread other than the SCI thread must end the connection and let the SCI thread
// return to accepting.
TEST_F(MRLink, AnotherThreadsCloseEndsTheConnectionAndTheThreadListensAgain) {
    TcpClient c(m_port);
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Count("connected") == 1; })) << "not connected";
    m_link.Close();  // the manager's idle time-out
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Count("disconnected") == 1; })) << "no disconnected event";
    EXPECT_TRUE(c.SeesEnd());
    // The SCI thread made a new listening socket; a new VQR gets in.
    ASSERT_TRUE(WaitUntil([&] { return m_link.GetState() == TransportProtocol::kAccepting && m_link.LocalPort(); }));
    TcpClient again(m_link.LocalPort());
    ASSERT_TRUE(WaitUntil([&] { return m_sink.Count("connected") == 2; })) << "no second connection";
}

// In secured mode with no context, each connection is accepted and then dropped without a
// connected event. The trace line must appear at least once per drop.
TEST(MRLinkSecure, WithoutAChannelEveryConnectionIsDroppedAndBacksOff) {
    MRTraceCapture trace;
    TransportProtocol link;
    ASSERT_TRUE(link.Configure("127.0.0.1", 0, 1));  // secure, but no TLS material
    RecordingSink sink;
    SCIThread thread(link, sink);
    thread.Start();
    ASSERT_TRUE(WaitUntil([&] { return link.LocalPort() != 0; }));
    const uint16_t port = link.LocalPort();
    for (int i = 1; i <= 3; ++i) {
        TcpClient c(port);
        ASSERT_TRUE(c.Connected());
        // Waiting for the i-th disconnected before opening the next client keeps one drop per
        // connection.
        ASSERT_TRUE(WaitUntil([&] { return sink.Count("disconnected") == static_cast<size_t>(i); }))
            << "connection " << i << " was not dropped";
    }
    thread.Stop();
    EXPECT_EQ(sink.Count("connected"), 0u);
    EXPECT_GE(trace.Count("TransportProtocol: createSecuredChannel unable to get secure channel."), 3u);
}

TEST(MRLinkConfigure, NamesAndAddresses) {
    MRTraceCapture trace;
    TransportProtocol link;
    // An empty host binds every interface and reads back as 0.0.0.0.
    EXPECT_TRUE(link.Configure("", 0, 0));
    EXPECT_EQ(link.HostText(), "0.0.0.0");
    EXPECT_TRUE(link.Configure("localhost", 0, 0));
    EXPECT_TRUE(link.Configure("127.0.0.1", 0, 0));
    EXPECT_EQ(link.HostText(), "127.0.0.1");
    // .invalid is a reserved domain that never resolves, so Configure must return false and trace
    // the name.
    EXPECT_FALSE(link.Configure("no-such-host.invalid", 0, 0));
    EXPECT_TRUE(trace.Contains("TransportProtocol: Configure: Invalid MR host IP name/address no-such-host.invalid."));
}
