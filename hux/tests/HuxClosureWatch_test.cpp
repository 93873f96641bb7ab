/*
 * Tests that the closure watch breaks a watched TCP link when its peer goes away, that the break
 * reason tells a graceful close apart from a reset, and that data still unread is left for the
 * reader. Each test links one connected, QoS-enabled block that owns the server end of a loopback
 * pair, and keeps the client end so it can close it. BreakReason polls the block about once a
 * millisecond, for at most 10000 rounds.
 */
#include "hux/HuxClosureWatch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hux/HuxConnTable.h"
#include "hux/HuxGlobalState.h"
#include "hux/HuxStatus.h"
#include "hux/tests/HuxTestEnv.h"

namespace hux {
namespace {

class ClosureWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::HuxTestDir();
        ASSERT_EQ(HuxGlobalInitialize(nullptr, 2, 0, false), 0u);
        test::LoopbackPair pair = test::MakeLoopbackPair();
        ASSERT_GE(pair.server, 0);
        client = pair.client;
        int server = pair.server;

        HUX_QOS q;
        HuxNormalizeQos(nullptr, HuxGlobal().priorities, &q);
        auto cb = HuxCreateControlBlock(q);
        cb->m_transport = HUX_TRANSPORT_TCP;
        cb->m_qosEnabled = 1;  // version-1 links are watched
        cb->m_connected = 1;
        cb->m_tcpSocket = server;
        handle = cb->m_handle;
        HuxLinkBlock(cb.release());
    }
    void TearDown() override {
        if (client >= 0) close(client);
        HuxGlobalCleanup();
    }
    // Waits until the connection broke; its reason, or 0 after 10 s.
    uint32_t BreakReason() {
        // The block lock is held only for the check and is released before the sleep, so the watch
        // can change the block in between.
        for (int i = 0; i < 10000; ++i) {
            {
                HuxBlockLock b = HuxFindBlock(handle);
                if (!b->IsConnected()) return b->m_breakReason.load();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }
    int client = -1;
    uint32_t handle = 0;
};

TEST_F(ClosureWatchTest, GracefulCloseBreaksTheLink) {
    close(client);
    client = -1;
    EXPECT_EQ(BreakReason(), HUX_E_BROKEN);
}

TEST_F(ClosureWatchTest, ResetBreaksWithTheResetError) {
    // Setting l_onoff to 1 with a zero linger time makes close send a reset rather than a normal
    // close, and that must come out as HUX_WSAECONNRESET.
    linger lg{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(client);
    client = -1;
    EXPECT_EQ(BreakReason(), HUX_WSAECONNRESET);
}

TEST_F(ClosureWatchTest, DataSentBeforeACloseIsLeftForTheReader) {
    const char data[10] = "last word";
    ASSERT_EQ(send(client, data, sizeof data, 0), 10);
    shutdown(client, SHUT_WR);
    int fd;
    {
        HuxBlockLock b = HuxFindBlock(handle);
        fd = b->m_tcpSocket;
    }
    pollfd p{fd, POLLRDHUP, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);  // the close has arrived behind the data

    // Calling the monitor by hand while 10 bytes are still unread returns 0 and leaves the link
    // connected. Only after both recv calls have drained the data and met the end of the stream
    // does the link break, with HUX_E_BROKEN.
    EXPECT_EQ(ConnectionMonitorCallBack(handle), 0u);
    {
        HuxBlockLock b = HuxFindBlock(handle);
        EXPECT_TRUE(b->IsConnected());
    }
    char got[10];
    EXPECT_EQ(recv(fd, got, sizeof got, 0), 10);
    EXPECT_EQ(recv(fd, got, sizeof got, 0), 0);  // and then the end of the stream
    EXPECT_EQ(ConnectionMonitorCallBack(handle), 0u);
    EXPECT_EQ(BreakReason(), HUX_E_BROKEN);
}

}  // namespace
}  // namespace hux
