/*
 * Tests the handle table of control blocks: linking and lookup under a lock, reference counts,
 * breaking and closing connections, the listen queue, global clean-up, statistics, the
 * connection-ready log lines and the timers kept for each link. Each ConnTableTest runs between
 * HuxGlobalInitialize and HuxGlobalCleanup. Blocks are made with HuxCreateControlBlock, filled in,
 * and handed to the table by HuxLinkBlock through release(). Work that a close puts off runs on
 * the system pool, and Settle drains that pool before a test checks the table. HuxFindBlock
 * returns a lock object that holds the block while it is in scope and converts to false once the
 * handle is gone.
 */
#include "hux/HuxConnTable.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "hux/HuxGlobalState.h"
#include "hux/HuxStatus.h"
#include "hux/tests/HuxTestEnv.h"
#include "platform/Clock.h"

namespace hux {
namespace {

class ConnTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::HuxTestDir();
        ASSERT_EQ(HuxGlobalInitialize(nullptr, 2, 0, false), 0u);
    }
    void TearDown() override { HuxGlobalCleanup(); }

    // A linked, connected TCP block; its user event is returned in `event`.
    uint32_t LinkConnection(HuxEvent* event, int fd = -1) {
        HUX_QOS q;
        HuxNormalizeQos(nullptr, HuxGlobal().priorities, &q);
        auto cb = HuxCreateControlBlock(q);
        cb->m_transport = HUX_TRANSPORT_TCP;
        cb->m_connected = 1;
        cb->m_userEvent = event;
        cb->m_tcpSocket = fd;
        uint32_t h = cb->m_handle;
        HuxLinkBlock(cb.release());
        return h;
    }
    static bool InTable(uint32_t h) { return static_cast<bool>(HuxFindBlock(h)); }
    // Runs every piece of work queued on the system pool, so that a close that was put off has
    // finished before the test looks at the table.
    static void Settle() { HuxGlobal().systemPool.Drain(); }

    // User events outlive the clean-up in TearDown, which signals them.
    HuxEvent user{true, false};
    std::vector<std::unique_ptr<HuxEvent>> users;
};

// The first break returns its own reason and sets the user event. A second break returns the
// stored first reason, not the new one. After the close, a second close gives HUX_E_UNKNOWN_HANDLE
// and a break gives HUX_E_CLOSED.
TEST_F(ConnTableTest, BreakingTwiceKeepsTheFirstReason) {
    uint32_t h = LinkConnection(&user);
    EXPECT_EQ(HuxBreakConnectionByHandle(h, HUX_E_HEARTBEAT_LOSS), HUX_E_HEARTBEAT_LOSS);
    EXPECT_TRUE(user.IsSet());
    EXPECT_EQ(HuxBreakConnectionByHandle(h, HUX_E_HEARTBEAT_SEND), HUX_E_HEARTBEAT_LOSS);
    {
        HuxBlockLock b = HuxFindBlock(h);
        EXPECT_TRUE(b->m_evConnBroken.IsSet());
        EXPECT_FALSE(b->IsConnected());
    }
    EXPECT_EQ(HuxCloseHandle(h), 0u);
    EXPECT_FALSE(InTable(h));
    EXPECT_EQ(HuxCloseHandle(h), HUX_E_UNKNOWN_HANDLE);
    EXPECT_EQ(HuxBreakConnectionByHandle(h, 1), HUX_E_CLOSED);
}

TEST_F(ConnTableTest, CloseWakesABlockedReaderAndTheHandleGoesOnlyAfterIt) {
    // The block owns the server end.
    test::LoopbackPair pair = test::MakeLoopbackPair();
    ASSERT_GE(pair.server, 0);
    int client = pair.client, server = pair.server;
    uint32_t h = LinkConnection(&user, server);
    HuxEvent reading(true, false);
    std::atomic<uint32_t> readerResult{0};
    std::atomic<bool> stillThereAfterRead{false};
    // The reader takes a reference, drops the block lock and only then blocks in recv, so the
    // close can go ahead meanwhile. The reference keeps the block findable after the close until
    // HuxDropReference.
    std::thread reader([&] {
        HuxBlockLock b = HuxFindBlock(h);
        int fd = b->m_tcpSocket;
        HuxAddReference(b.get());
        b.Release();
        reading.Set();
        char c;
        ssize_t n = recv(fd, &c, 1, 0);  // blocks until the close
        // The block found here is expected to be there and to carry HUX_E_CLOSED as its break
        // reason, because the close ended the recv while the reference was still held.
        b = HuxFindBlock(h);
        stillThereAfterRead = static_cast<bool>(b);
        readerResult = n <= 0 ? b->m_breakReason.load() : 0;
        HuxDropReference(b.get());
    });
    ASSERT_TRUE(reading.Wait(10000));
    // The sleep lets the reader get into recv, so the close meets a blocked reader rather than one
    // that has not started reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block in recv
    EXPECT_EQ(HuxCloseHandle(h), 0u);
    reader.join();
    EXPECT_TRUE(stillThereAfterRead.load());
    EXPECT_EQ(readerResult.load(), HUX_E_CLOSED);
    // The block leaves the table only after the reader has dropped its reference and the work that
    // the close put off has run.
    Settle();
    EXPECT_FALSE(InTable(h));
    EXPECT_TRUE(user.IsSet());
    close(client);
}

// A reference still held at close keeps the block in the table for the 100 ms wait, and the close
// work runs at most once during that time. Releasing the last reference then lets exactly one more
// run remove the block and signal the user, two runs in all.
TEST_F(ConnTableTest, DelayedDisconnectWaitsForTheLastReferenceWithoutPolling) {
    uint32_t h = LinkConnection(&user);
    {
        HuxBlockLock b = HuxFindBlock(h);
        HuxAddReference(b.get());
    }
    const uint64_t before = HuxGlobal().systemPool.Executed();
    ASSERT_EQ(HuxCloseHandle(h), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the operation still runs
    EXPECT_TRUE(InTable(h));
    EXPECT_FALSE(user.IsSet());  // the user hears of it when the block goes
    // One look at the block, not a loop re-queueing itself meanwhile.
    EXPECT_LE(HuxGlobal().systemPool.Executed() - before, 1u);

    EXPECT_EQ(HuxReleaseReference(h), 0);
    Settle();
    EXPECT_FALSE(InTable(h));
    EXPECT_TRUE(user.IsSet());
    EXPECT_EQ(HuxGlobal().systemPool.Executed() - before, 2u);
}

// Forty connections are hit at the same time by four threads that take and release references, one
// thread that breaks each connection and one that closes each. Whatever the interleaving, every
// handle must be gone and every user event set at the end. The go flag holds all threads back
// until all of them exist.
TEST_F(ConnTableTest, ConcurrentReferencesBreaksAndClosesLeaveNothingBehind) {
    constexpr int kConnections = 40;
    std::vector<std::unique_ptr<HuxEvent>> events;
    std::vector<uint32_t> handles;
    for (int i = 0; i < kConnections; ++i) {
        events.push_back(std::make_unique<HuxEvent>(true, false));
        handles.push_back(LinkConnection(events.back().get()));
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with the thread index makes each thread pick handles in an order that
            // repeats from run to run.
            std::mt19937 rng(t);
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 2000; ++i) {
                uint32_t h = handles[rng() % handles.size()];
                HuxBlockLock b = HuxFindBlock(h);
                // A handle that the closing thread has already removed is skipped.
                if (!b) continue;
                HuxAddReference(b.get());
                b.Release();
                std::this_thread::yield();  // "blocked" without the lock
                HuxReleaseReference(h);
            }
        });
    }
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (uint32_t h : handles) HuxBreakConnectionByHandle(h, HUX_E_HEARTBEAT_LOSS);
    });
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (uint32_t h : handles) EXPECT_EQ(HuxCloseHandle(h), 0u);
    });
    go = true;
    for (auto& t : threads) t.join();
    Settle();
    for (int i = 0; i < kConnections; ++i) {
        EXPECT_FALSE(InTable(handles[i]));
        EXPECT_TRUE(events[i]->IsSet());
    }
}

class ListenQueueTest : public ConnTableTest {
protected:
    // Makes a TCP-only block that is listening and active. It keeps a raw pointer in listen after
    // the table takes ownership, so tests can reach the block's fields.
    uint32_t LinkListen() {
        HUX_QOS q;
        HuxNormalizeQos(nullptr, HuxGlobal().priorities, &q);
        auto cb = HuxCreateControlBlock(q);
        cb->m_isListen = 1;
        cb->m_listenActive = 1;
        cb->m_options |= HUX_OPT_TCP_ONLY;
        uint32_t h = cb->m_handle;
        listen = cb.get();
        HuxLinkBlock(cb.release());
        return h;
    }
    // An unlinked, connected block as a listen thread hands it over.
    HuxControlBlock* Pending(HuxEvent* user) {
        HUX_QOS q;
        HuxNormalizeQos(nullptr, HuxGlobal().priorities, &q);
        auto cb = HuxCreateControlBlock(q);
        cb->m_transport = HUX_TRANSPORT_TCP;
        cb->m_connected = 1;
        cb->m_userEvent = user;
        return cb.release();
    }
    HuxControlBlock* listen = nullptr;
};

// Fifteen connections fit in the queue. The sixteenth append returns HUX_E_LISTEN_QUEUE_FULL, and
// that connection is closed at once, so its user event is set. Accept then returns the oldest,
// queued[0].
TEST_F(ListenQueueTest, FifteenWaitTheSixteenthIsClosedAcceptTakesTheOldest) {
    uint32_t lh = LinkListen();
    std::vector<uint32_t> queued;
    for (int i = 0; i < 16; ++i) {
        users.push_back(std::make_unique<HuxEvent>(true, false));
        HuxControlBlock* conn = Pending(users.back().get());
        uint32_t h = conn->m_handle;
        uint32_t rc = HuxListenQueueAppend(listen, conn);
        if (i < 15) {
            EXPECT_EQ(rc, 0u);
            queued.push_back(h);
        } else {
            EXPECT_EQ(rc, HUX_E_LISTEN_QUEUE_FULL);
            EXPECT_TRUE(users.back()->IsSet());
        }
    }
    HuxControlBlock* got = nullptr;
    ASSERT_EQ(HuxAcceptFromQueue(lh, 1000, &got), 0u);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->m_handle, queued[0]);
    // The accepted block comes back unlinked, so linking it is the caller's job.
    HuxLinkBlock(got);
    EXPECT_TRUE(InTable(queued[0]));

    // Closing the endpoint closes what is still queued.
    EXPECT_EQ(HuxCloseHandle(lh), 0u);
    for (int i = 1; i < 15; ++i) EXPECT_TRUE(users[i]->IsSet()) << i;
    EXPECT_FALSE(users[0]->IsSet());  // accepted: it lives on
}

// Accept on a connection handle gives HUX_E_NOT_LISTEN_HANDLE, and on an unknown handle
// HUX_E_UNKNOWN_HANDLE. A 20 ms wait with nothing queued times out and leaves got null. An
// infinite wait ends with HUX_E_LISTEN_THREAD_ENDED once m_evTcpListenDone is set, and leaves no
// reference on the listen block.
TEST_F(ListenQueueTest, AcceptErrors) {
    uint32_t lh = LinkListen();
    uint32_t ch = LinkConnection(&user);
    HuxControlBlock* got = nullptr;
    EXPECT_EQ(HuxAcceptFromQueue(ch, 10, &got), HUX_E_NOT_LISTEN_HANDLE);
    EXPECT_EQ(HuxAcceptFromQueue(12345, 10, &got), HUX_E_UNKNOWN_HANDLE);
    EXPECT_EQ(HuxAcceptFromQueue(lh, 20, &got), HUX_WSAETIMEDOUT);
    EXPECT_EQ(got, nullptr);

    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        listen->m_evTcpListenDone.Set();
    });
    EXPECT_EQ(HuxAcceptFromQueue(lh, HUX_INFINITE, &got), HUX_E_LISTEN_THREAD_ENDED);
    ender.join();
    EXPECT_EQ(listen->GetRefCount(), 0);
}

// HuxGlobalCleanup closes linked idle connections by itself, here twenty of them, and sets each
// one's event. The test then initialises again because TearDown cleans up a second time.
TEST_F(ConnTableTest, CleanupClosesTwentyIdleConnectionsSharingBuckets) {
    std::vector<std::unique_ptr<HuxEvent>> events;
    std::vector<uint32_t> handles;
    for (int i = 0; i < 20; ++i) {
        events.push_back(std::make_unique<HuxEvent>(true, false));
        handles.push_back(LinkConnection(events.back().get()));
    }
    HuxGlobalCleanup();
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(events[i]->IsSet());
        EXPECT_FALSE(InTable(handles[i]));
    }
    ASSERT_EQ(HuxGlobalInitialize(nullptr, 2, 0, false), 0u);  // for TearDown
}

// The manual clock starts at the Unix epoch, and the block's times, addresses and counters are set
// directly before 10.5 s go by. The duration is cut down to 10 whole seconds. Four sends of 250
// bytes make 1000 bytes, or 100 a second, and 2000 received bytes make 200 a second. The RTT
// samples 100, 200 and 300 have a mean of 200 and a variance of (100²+0+100²)/3 = 6666.67, which
// gives a standard deviation of 81.65 and 81.65/200 = 0.408. On-time heartbeats are 100 sent minus
// 3 late minus 2 missed, which is 95.
TEST_F(ConnTableTest, StatisticsSnapshotAndText) {
    ManualClock clock(0, kFileTimeUnixEpoch);
    ScopedClockOverride use(clock);
    uint32_t h = LinkConnection(&user);
    HuxBlockLock b = HuxFindBlock(h);
    HuxControlBlock* cb = b.get();
    cb->m_startTime = clock.FileTimeNow();
    cb->m_windowStart = clock.FileTimeNow();
    cb->m_localAddr.sin_addr.s_addr = htonl(0x0A000001);
    cb->m_localAddr.sin_port = htons(40032);
    cb->m_remoteAddr.sin_addr.s_addr = htonl(0xC0A80102);
    cb->m_remoteAddr.sin_port = htons(5000);
    cb->m_hbSent = 100;
    cb->m_hbLate = 3;
    cb->m_hbMissed = 2;
    for (int i = 0; i < 4; ++i) HuxCountSent(cb, 250);
    HuxCountReceived(cb, 2000);
    cb->m_localRtt = {100, 200, 300};
    clock.AdvanceMs(10500);

    HUX_STATS s;
    // The samples placed here beforehand check that the snapshot replaces the list rather than
    // adding to it.
    s.localSamples = {9, 9};
    ASSERT_EQ(HuxStatisticsSnapshot(cb, &s), 0u);
    EXPECT_EQ(s.dwDuration, 10u);
    EXPECT_EQ(s.ullWindowBytesSent, 100u);  // 1000 bytes over 10 whole seconds
    EXPECT_EQ(s.ullWindowBytesRecv, 200u);
    EXPECT_EQ(s.dwLocalRttMean, 200u);
    EXPECT_EQ(s.localSamples, (std::vector<uint32_t>{100, 200, 300}));
    EXPECT_TRUE(s.remoteSamples.empty());

    const std::string want =
        "HUX " + std::to_string(h) +
        " Connection Statistics"
        "\n\tHeartbeat total on-time: 95, late: 3, missed: 2"
        "\n\tConnection duration: 10 [sec]"
        "\n\t[10.0.0.1]/[40032] -> [192.168.1.2]/[5000]"
        "\n\tTotal HUX packets sent: 4"
        "\n\tTotal bytes sent: 1000"
        "\n\tTotal HUX packets rcvd: 1"
        "\n\tTotal bytes rcvd: 2000"
        "\n\tBytes sent last sec: 100"
        "\n\tBytes rcvd last sec: 200"
        "\n\tTotal QoS reallocations: 0"
        "\n\tLocal RTT mean: 200[us], variance: 6666.666667 std. dev: 81.649658, C.O.V.: 0.408248"
        "\n\tRemote RTT mean: 0[us], variance: 0.000000 std. dev: 0.000000";
    EXPECT_EQ(HuxStatisticsText(cb), want);
}

// The block is built on the stack with handle 7 and is never linked. When connecting with QoS on,
// the lines list the TCP address, a line for the QoS version, and times that include the TCP
// connect. When accepting, the TCP connect time is left out and the version line comes last. In
// these cases the heartbeat address appears only while m_qosEnabled is 0, and HUX_NO_HEARTBEATS
// replaces the interval text.
TEST(ConnectionReadyLines, NameTheSideVersionAndHeartbeats) {
    test::HuxTestDir();
    HUX_QOS q;
    HuxNormalizeQos(nullptr, HuxGlobal().priorities, &q);
    HuxControlBlock cb(7, q);
    cb.m_remoteAddr.sin_addr.s_addr = htonl(0x0A000002);
    cb.m_remoteAddr.sin_port = htons(40032);
    cb.m_udpRemoteAddr.sin_addr.s_addr = htonl(0x0A000002);
    cb.m_udpRemoteAddr.sin_port = htons(39501);
    HuxReadyTimes t{300, 20, 250};

    cb.m_qosEnabled = 1;
    cb.m_hbInterval = 500;
    EXPECT_EQ(HuxConnectionReadyLines(&cb, true, t),
              (std::vector<std::string>{
                  "HUX 7: Connected to TCP addr [10.0.0.2]/[40032] with hb interval=500 [ms].",
                  "HUX 7: Connection established using QoS-enabled version.",
                  "HUX 7: Total=300 [ms], Handshake=20 [ms], TCP connect=250 [ms]."}));
    cb.m_qosEnabled = 0;
    EXPECT_EQ(HuxConnectionReadyLines(&cb, false, t),
              (std::vector<std::string>{"HUX 7: Accepted connection from TCP addr "
                                        "[10.0.0.2]/[40032] hb [10.0.0.2]/[39501] with hb "
                                        "interval=500 [ms].",
                                        "HUX 7: Total=300 [ms], Handshake=20 [ms].",
                                        "HUX 7: Connection established using pre-QoS version."}));
    cb.m_hbInterval = HUX_NO_HEARTBEATS;
    EXPECT_EQ(HuxConnectionReadyLines(&cb, true, t)[0],
              "HUX 7: Connected to TCP addr [10.0.0.2]/[40032] hb [10.0.0.2]/[39501] with no heart "
              "beats.");
}

// A connected TCP link with QoS on gets three timers when it is linked, and closing it removes all
// three. A version-0 link gets none.
TEST_F(ConnTableTest, VersionOneLinksRunTheirThreeTimersUntilUnlinked) {
    HUX_QOS q;
    HuxNormalizeQos(nullptr, HuxGlobal().priorities, &q);
    auto cb = HuxCreateControlBlock(q);
    cb->m_transport = HUX_TRANSPORT_TCP;
    cb->m_qosEnabled = 1;
    cb->m_connected = 1;
    uint32_t h = cb->m_handle;
    HuxLinkBlock(cb.release());
    EXPECT_EQ(HuxGlobal().timers.Count(), 3u);
    EXPECT_EQ(HuxCloseHandle(h), 0u);
    EXPECT_EQ(HuxGlobal().timers.Count(), 0u);

    LinkConnection(&user);  // version 0: no timers
    EXPECT_EQ(HuxGlobal().timers.Count(), 0u);
}

}  // namespace
}  // namespace hux
