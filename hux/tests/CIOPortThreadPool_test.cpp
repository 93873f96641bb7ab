/*
 * Tests the worker pool and its event pool through their public calls: the sizing rule that turns
 * requested counts and a processor count into thread limits, the start and stop callback contract,
 * posting completions, attaching sockets for gathered sends and for exact or partial reads, and
 * the cache of reusable events. A set of file-wide atomic counters records what the callback sees,
 * and PoolTest resets them before each test so that counts from one test never leak into the next.
 * Tests that go through global initialisation finish with HuxGlobalCleanup, so the shared global
 * state is back to unstarted when they end.
 */
#include "hux/CIOPortThreadPool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "hux/HuxEventPool.h"
#include "hux/HuxGlobalState.h"
#include "hux/HuxStatus.h"
#include "hux/TcpWorkLoad.h"
#include "hux/tests/HuxTestEnv.h"

namespace hux {
namespace {

// Each row holds the requested maximum, the requested concurrency and the processor count, then
// the expected result. For example, {0,0,4} asks for the default, which is twice 4 processors
// capped at 4; {100,0,4} is an explicit request cut to 64; and {0,3,16} shows the default still
// capped at 4 on 16 processors while the concurrency of 3 stays as asked.
TEST(PoolSizing, FollowsTheDefaultsAndCaps) {
    struct Case {
        uint32_t maxThreads, concurrent, processors;
        uint32_t wantMax, wantConcurrent;
    } cases[] = {
        {0, 0, 4, 4, 0},     // twice 4 processors, capped at 4
        {0, 0, 1, 2, 0},     // twice 1 processor
        {100, 0, 4, 64, 0},  // capped at 64
        {8, 100, 4, 8, 8},   // concurrency capped at the maximum
        {0, 3, 16, 4, 3},   {64, 64, 2, 64, 64},
    };
    for (const Case& c : cases) {
        HuxPoolSizing s = HuxComputePoolSizing(c.maxThreads, c.concurrent, c.processors);
        EXPECT_EQ(s.maxThreads, c.wantMax) << c.maxThreads << "/" << c.processors;
        EXPECT_EQ(s.concurrentThreads, c.wantConcurrent) << c.maxThreads << "/" << c.concurrent;
    }
}

std::atomic<int> g_starts{0};
std::atomic<int> g_stops{0};
std::atomic<int> g_stopValueSum{0};
std::atomic<int> g_failAt{-1};

// A start notification counts the call and returns 5 only from the call whose zero-based order
// equals g_failAt; the value -1 never matches. Any other reason counts as a stop and adds the
// value passed in, so tests can check what each thread was handed back.
int CountingCallback(int reason, int value) {
    if (reason == HUX_THREAD_STARTING) {
        int n = g_starts.fetch_add(1);
        return n == g_failAt.load() ? 5 : 0;
    }
    g_stops.fetch_add(1);
    g_stopValueSum.fetch_add(value);
    return 0;
}

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_starts = 0;
        g_stops = 0;
        g_stopValueSum = 0;
        g_failAt = -1;
    }
};

// Asking for 100 threads starts 64. A second Start on a pool that is already running returns 0 and
// starts no more, and Stop calls back once for each thread.
TEST_F(PoolTest, LargeCountStartsSixtyFourThreadsAndStopsEachOnce) {
    CIOPortThreadPool pool;
    ASSERT_EQ(pool.Start(CountingCallback, 100, 0), 0u);
    EXPECT_EQ(pool.MaxThreads(), 64u);
    EXPECT_EQ(g_starts.load(), 64);
    EXPECT_EQ(pool.Start(CountingCallback, 100, 0), 0u);  // already started: nothing more
    EXPECT_EQ(g_starts.load(), 64);
    ASSERT_EQ(pool.Stop(), 0u);
    EXPECT_EQ(g_stops.load(), 64);
}

// With g_failAt at 2, the third start returns 5. The expectations show that all four threads still
// start and each one is stopped, and that the stop values add up to 5, that is 0+0+5+0. Start
// returns that 5 and the pool stays unstarted, so Attach is refused.
TEST_F(PoolTest, StartValueFailsTheStartAfterStoppingAllThreads) {
    g_failAt = 2;
    CIOPortThreadPool pool;
    EXPECT_EQ(pool.Start(CountingCallback, 4, 0), 5u);
    EXPECT_FALSE(pool.IsStarted());
    EXPECT_EQ(g_starts.load(), 4);
    EXPECT_EQ(g_stops.load(), 4);
    EXPECT_EQ(g_stopValueSum.load(), 5);  // each thread gets its own start value back
    int fd = -1;
    std::unique_ptr<HuxIoHandle> io;
    EXPECT_EQ(pool.Attach(fd, 1, &io), HUX_ERROR_BAD_ENVIRONMENT);
}

// A failing first callback makes HuxGlobalInitialize return its value and leaves neither the pool
// nor the timers started. A second call with the failure switched off then succeeds, which shows
// the failed attempt left nothing behind that blocks a retry.
TEST_F(PoolTest, CallbackFailureFailsGlobalInitialisation) {
    test::HuxTestDir();
    g_failAt = 0;
    EXPECT_EQ(HuxGlobalInitialize(CountingCallback, 2, 0, false), 5u);
    EXPECT_FALSE(HuxGlobal().pool.IsStarted());
    EXPECT_FALSE(HuxGlobal().timers.IsStarted());

    g_failAt = -1;
    ASSERT_EQ(HuxGlobalInitialize(CountingCallback, 2, 0, false), 0u);
    EXPECT_TRUE(HuxGlobal().timers.IsStarted());
    HuxGlobalCleanup();
    EXPECT_FALSE(HuxGlobal().pool.IsStarted());
}

// On success it records the key, the byte count and the thread it ran on, then sets done so the
// test thread can wait; on failure it records only the error.
class ProbeItem : public TcpWorkLoad {
public:
    void OnSuccess(uintptr_t key, uint32_t bytes) override {
        this->key = key;
        this->bytes = bytes;
        thread = std::this_thread::get_id();
        done.Set();
    }
    void OnFailure(uintptr_t, uint32_t error) override {
        this->error = error;
        done.Set();
    }
    uintptr_t key = 0;
    uint32_t bytes = 0;
    uint32_t error = 0;
    std::thread::id thread;
    HuxEvent done{true, false};
};

// The 42 and the 9 show that Post's first argument arrives as the byte count and its second as the
// key. The handler runs on a thread other than the caller's.
TEST_F(PoolTest, PostedCompletionRunsOnAWorker) {
    CIOPortThreadPool pool;
    ASSERT_EQ(pool.Start(nullptr, 2, 0), 0u);
    ProbeItem item;
    ASSERT_EQ(pool.Post(42, 9, &item), 0u);
    ASSERT_TRUE(item.done.Wait(10000));
    EXPECT_EQ(item.key, 9u);
    EXPECT_EQ(item.bytes, 42u);
    EXPECT_NE(item.thread, std::this_thread::get_id());
    pool.Stop();
}

// A connected loopback TCP pair.
struct TcpPair {
    int client = -1;
    int server = -1;
    // Binds a listener to port 0 on loopback so the system picks a free port, reads that port back
    // with getsockname, then connects, accepts and closes the listener. None of these system calls
    // has its result checked.
    TcpPair() {
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(l, 1);
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
        server = accept(l, nullptr, nullptr);
        close(l);
    }
    ~TcpPair() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
};

TEST_F(PoolTest, WorkItemsReadAndWriteOverLoopback) {
    CIOPortThreadPool pool;
    ASSERT_EQ(pool.Start(nullptr, 2, 0), 0u);
    TcpPair pair;
    std::unique_ptr<HuxIoHandle> client, server;
    ASSERT_EQ(pool.Attach(pair.client, 1, &client), 0u);
    ASSERT_EQ(pool.Attach(pair.server, 2, &server), 0u);

    // A gathered pair of buffers arrives as one stream; read-exact collects
    // it across however many completions it takes.
    const uint8_t head[4] = {6, 0, 7, 1};
    const uint8_t body[6] = {'p', 'a', 'y', 'l', 'o', 'd'};
    // The 4-byte head and the 6-byte body go out as one gathered write; the reader asks for
    // exactly 10 bytes and must see the two parts back to back.
    ASSERT_EQ(HuxSendPair(client.get(), head, 4, body, 6), 0u);
    uint8_t got[10] = {};
    ASSERT_EQ(HuxReadExact(server.get(), got, 10), 0u);
    EXPECT_EQ(0, memcmp(got, head, 4));
    EXPECT_EQ(0, memcmp(got + 4, body, 6));

    // Asynchronous send with a callback on a worker thread.
    HuxEvent sent(true, false);
    uint32_t sendResult = 99, sendBytes = 0;
    // The callback runs on a worker, so it passes its results through captured locals and then
    // sets the event; the test waits on sent before it reads sendResult and sendBytes.
    TcpSend async(client.get(), [&](uint32_t r, uint32_t n) {
        sendResult = r;
        sendBytes = n;
        sent.Set();
    });
    async.SetBuffers(body, 6);
    async.Start();
    ASSERT_TRUE(sent.Wait(10000));
    EXPECT_EQ(sendResult, 0u);
    EXPECT_EQ(sendBytes, 6u);

    // Read-some takes what is there; the peer's close then reads as 10101.
    uint32_t n = 0;
    // This reads the 6 bytes that the asynchronous send put on the stream, although the buffer has
    // room for 10.
    ASSERT_EQ(HuxReadSome(server.get(), got, sizeof got, &n), 0u);
    EXPECT_EQ(n, 6u);
    shutdown(pair.client, SHUT_WR);
    EXPECT_EQ(HuxReadExact(server.get(), got, 4), HUX_WSAEDISCON);

    client.reset();
    server.reset();
    pool.Stop();
}

// Get hands out an event that is already set. An event that was reset and put back is handed out
// again as the same object, set once more, and no new event is created.
TEST(EventPool, ReusesEventsAndKeepsAboutAThousand) {
    HuxEventPool pool;
    auto a = pool.Get();
    EXPECT_TRUE(a->IsSet());  // handed out signalled
    HuxEvent* raw = a.get();
    a->Reset();
    pool.Put(std::move(a));
    auto b = pool.Get();
    EXPECT_EQ(b.get(), raw);
    EXPECT_TRUE(b->IsSet());
    EXPECT_EQ(pool.Created(), 1u);

    std::vector<std::unique_ptr<HuxEvent>> many;
    // The 1100 events taken here come on top of b, which is still out, so the pool has to create
    // new ones. Once they are all put back, the count created stays at 1025 or less, and every
    // created event except b sits in the free list.
    for (int i = 0; i < 1100; ++i) many.push_back(pool.Get());
    for (auto& e : many) pool.Put(std::move(e));
    // Past 1024 created, returned events are closed while others are free.
    EXPECT_LE(pool.Created(), 1025u);
    EXPECT_EQ(pool.FreeCount(), pool.Created() - 1);  // b is still out
}

}  // namespace
}  // namespace hux
