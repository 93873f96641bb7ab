// Half-hour port records (600/601), their queue while the link is down, the
// watermark (800), and the statistics feed's resend of record-dialed records.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/model/CPortGroupStats.h"
#include "dialer/model/CPortManager.h"
#include "dialer/tests/DialerDataTestSupport.h"
#include "runtime/CThreadTimer.h"
#include "runtime/TimeUtil.h"
#include "telephony/TelephonyAdapter.h"

namespace {

using namespace dialertest;

// Fake environment that the stats code reports through. By default the dialer state is 4, the
// system is configured and the link is up. Tests change linkUp and state to make records queue
// instead of going out.
struct Env : IPortStatsEnvironment {
    int32_t state = 4;
    bool configured = true;
    bool linkUp = true;
    std::vector<std::vector<uint8_t>> sent;
    int32_t GetDialerState() override { return state; }
    bool IsCMConfigured() override { return configured; }
    // Keeps a copy of each message only while linkUp is true. Otherwise it returns false, so the
    // stats code sees a failed send and keeps the record.
    bool Send(const uint8_t* p, size_t n) override {
        if (!linkUp) return false;
        sent.emplace_back(p, p + n);
        return true;
    }
};

// Adapter whose Hangup always reports success and does nothing, so the manager can be built
// without a telephony stack.
struct NoAdapter : CTelephonyAdapter {
    bool Hangup(const char*, int32_t) override { return true; }
};

class PortStatsTest : public DialerDataTest {
protected:
    // The feed here is never started, and its sender accepts everything. Watermark and half-hour
    // records go through env instead. Mapping ports 1 to 4 gives four configured ports, which is
    // why the new half hour holds 4 * 1800 idle seconds.
    void SetUp() override {
        DialerDataTest::SetUp();
        feed = std::make_unique<CStatisticFeed>([](const uint8_t*, size_t) { return true; });
        manager = std::make_unique<CPortManager>(feed.get(), &adapter, &timer, &stats);
        stats.SetPortManager(manager.get());
        stats.SetEnvironment(&env);
        std::vector<PortMapEntry> map;
        for (int32_t p = 1; p <= 4; ++p) map.push_back({p, "s"});
        ASSERT_TRUE(manager->Init(map));
    }
    // The manager is torn down before the feed, because it was given a raw pointer to it.
    void TearDown() override {
        manager.reset();
        feed.reset();
        DialerDataTest::TearDown();
    }
    // Delivers message 9996 with no payload. The tests call it once per simulated second, and the
    // stats code does its half-hour and flush checks there.
    void Tick() { stats.OnMessage(9996, nullptr, 0, 0); }
    // Reads an hour from bits 11-15 and a minute from bits 5-10, ignoring bits 0-4. For example,
    // packed 20480 (10 << 11) gives "10:00".
    static std::string DosText(uint32_t packed) {
        char text[32];
        std::snprintf(text, sizeof text, "%02u:%02u", (packed >> 11) & 0x1F, (packed >> 5) & 0x3F);
        return text;
    }

    CThreadTimer timer{1};
    CPortGroupStats stats;
    NoAdapter adapter;
    Env env;
    std::unique_ptr<CStatisticFeed> feed;
    std::unique_ptr<CPortManager> manager;
};

TEST_F(PortStatsTest, HalfHourRecordCarriesTheStartOfItsIntervalOncePerHalfHour) {
    // Starting at 10:29:50, the eleventh tick is the first one at 10:30:00. The record sent then
    // reports the interval that began at 10:00.
    SetNow(1709807390);  // 10:29:50 UTC: not synced yet
    for (int i = 0; i < 15; ++i) {
        Tick();
        clock.AdvanceMs(1000);
    }
    // Counts sent messages whose first 32-bit word is 600.
    auto halfHours = [&] {
        int n = 0;
        for (auto& m : env.sent)
            if (Rd32(m.data(), 0) == 600) ++n;
        return n;
    };
    ASSERT_EQ(halfHours(), 1);  // first tick of 10:30
    const std::vector<uint8_t>* rec = nullptr;
    for (auto& m : env.sent)
        if (Rd32(m.data(), 0) == 600) rec = &m;
    // The record is 40 bytes with the packed interval start at offset 12. Offset 36 is 1 for a
    // record sent on time; queued records sent later carry 0 there.
    ASSERT_EQ(rec->size(), 40u);
    EXPECT_EQ(Rd32(rec->data(), 4), 1);
    EXPECT_EQ(Rd32(rec->data(), 8), 10);
    EXPECT_EQ(DosText(static_cast<uint32_t>(Rd32(rec->data(), 12))), "10:00");
    EXPECT_EQ(Rd32(rec->data(), 36), 1);
    // The rest of minute 30 sends nothing more; the new half hour starts
    // with 1800 idle seconds per configured port.
    for (int i = 0; i < 60; ++i) {
        Tick();
        clock.AdvanceMs(1000);
    }
    EXPECT_EQ(halfHours(), 1);
    EXPECT_EQ(stats.HalfHour()[CPortGroupStats::IdleSec], 4 * 1800);
    // Next one at the first tick of 11:00.
    while (PortNow() < 1709809200) {
        Tick();
        clock.AdvanceMs(1000);
    }
    EXPECT_EQ(halfHours(), 1);
    Tick();
    EXPECT_EQ(halfHours(), 2);
}

TEST_F(PortStatsTest, RecordsQueueWhileLinkIsDownOrInMaintenanceAndFlushInOrder) {
    // Three half-hour records are produced at 10:30, 11:00 and 11:30. Each meets either a down
    // link or a state other than 4. At 11:00 the link is up but the state is 6, and that record is
    // still queued.
    env.linkUp = false;
    SetNow(1709807400);  // 10:30
    stats.SendHalfHourData(false);
    env.state = 6;  // media routing being taken down: kept, not dropped
    env.linkUp = true;
    SetNow(1709809200);  // 11:00
    stats.SendHalfHourData(false);
    env.state = 2;  // any other state: kept too
    env.linkUp = false;
    SetNow(1709811000);  // 11:30
    stats.SendHalfHourData(false);
    EXPECT_EQ(stats.QueuedCount(), 3u);
    EXPECT_TRUE(env.sent.empty());

    // A failing send stops the flush with the record kept.
    stats.FlushQueuedHH();
    EXPECT_EQ(stats.QueuedCount(), 3u);
    env.linkUp = true;
    env.state = 4;
    // The queue keeps send order. Each record carries the start of the interval that ended when it
    // was made, so the 10:30 send reports 10:00.
    SetNow(1709811060);                   // 11:31: no half-hour send of its own
    for (int i = 0; i < 10; ++i) Tick();  // every 10th tick flushes
    ASSERT_EQ(stats.QueuedCount(), 0u);
    std::vector<std::string> starts;
    for (auto& m : env.sent)
        if (Rd32(m.data(), 0) == 600) {
            EXPECT_EQ(Rd32(m.data(), 36), 0);  // sent late
            starts.push_back(DosText(static_cast<uint32_t>(Rd32(m.data(), 12))));
        }
    EXPECT_EQ(starts, (std::vector<std::string>{"10:00", "10:30", "11:00"}));
}

TEST_F(PortStatsTest, QueueIsBounded) {
    env.linkUp = false;
    // With the link down, every call queues a record until kMaxQueued is reached. The five beyond
    // that are dropped and counted.
    for (size_t i = 0; i < CPortGroupStats::kMaxQueued + 5; ++i) stats.SendHalfHourData(false);
    EXPECT_EQ(stats.QueuedCount(), CPortGroupStats::kMaxQueued);
    EXPECT_EQ(stats.m_DroppedRecords, 5u);
}

TEST_F(PortStatsTest, WatermarkIsSentOnChangeAndNeverAboveTheConfiguredCount) {
    // Two ports are allocated and one released, so the peak busy count is 2 and the current count
    // is 1.
    CPort* a = manager->AllocatePort(PortOwner::DIALER_PREVIEW, nullptr, PortState::GET_RECORD);
    manager->AllocatePort(PortOwner::DIALER_PREVIEW, nullptr, PortState::GET_RECORD);
    manager->ReleasePort(a, false);
    stats.AgentWaterMark();
    ASSERT_EQ(env.sent.size(), 1u);
    // The watermark message is 16 bytes, with 800 at offset 0 and the peak at offset 12.
    ASSERT_EQ(env.sent[0].size(), 16u);
    EXPECT_EQ(Rd32(env.sent[0].data(), 0), 800);
    EXPECT_EQ(Rd32(env.sent[0].data(), 12), 2);
    EXPECT_EQ(manager->m_MaxBusyPorts, 1);  // restarts at the busy count
    stats.AgentWaterMark();
    EXPECT_EQ(env.sent.size(), 2u);  // 2 -> 1 is a change
    stats.AgentWaterMark();
    EXPECT_EQ(env.sent.size(), 2u);
    // 9 is above the four configured ports, so nothing is sent and the error is logged instead.
    manager->m_MaxBusyPorts = 9;
    stats.AgentWaterMark();
    EXPECT_EQ(env.sent.size(), 2u);
    EXPECT_TRUE(Logged("[AgentWaterMark] Max Busy Port count for Realtime Interval is Wrong"));
}

TEST_F(PortStatsTest, MillisecondsFoldIntoSecondsAndIdleSubtracts) {
    // 720000001 ms becomes 720000 whole seconds in CustomerSec, and CustomerMs is expected to read
    // 0 afterwards.
    stats.AddCustomerMs(720000001);
    auto b = stats.HalfHour();
    EXPECT_EQ(b[CPortGroupStats::CustomerMs], 0);
    EXPECT_EQ(b[CPortGroupStats::CustomerSec], 720000);
    // Worked example: 1800 s, plus 2500 ms added as idle (2 s), minus 1000 ms subtracted (1 s),
    // gives 1801.
    stats.SetMember(CPortGroupStats::IdleSec, 1800);
    stats.AddIdleMs(2500);
    stats.AddSubtractIdleMs(1000);
    EXPECT_EQ(CPortGroupStats::Idle(stats.HalfHour()), 1800 + 2 - 1);
}

// The feed: record-dialed records kept while the link is down, sent head
// first before the next message; closed records removed from the queue.
TEST(StatisticFeed, RecordDialedQueuesAndResendsHeadFirst) {
    // The feed sends from its own thread after Start. The lock guards both the up flag and the
    // sent list, which that thread and this test share.
    std::mutex lock;
    bool up = false;
    std::vector<std::vector<uint8_t>> sent;
    CStatisticFeed feed([&](const uint8_t* p, size_t n) {
        std::lock_guard<std::mutex> g(lock);
        if (!up) return false;
        sent.emplace_back(p, p + n);
        return true;
    });
    ASSERT_TRUE(feed.Start(kThreadModeWait, 0));
    // Polls the predicate every 2 ms and fails the test after 5 s.
    auto waitFor = [&](auto pred, const char* what) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pred()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    // Record 1 is queued with 1 as its last argument. That value comes back at offset 36 of its
    // resent message.
    feed.QueueRecordDialed(1, 10, 20, 1);
    feed.QueueRecordDialed(2, 10, 20, 0);
    feed.QueueRecordDialed(3, 10, 20, 0);
    feed.QueueRecordDialed(4, 10, 20, 0);
    waitFor([&] { return feed.QueuedRecordDialedCount() == 4; }, "four queued");
    // Removing record 3 leaves three queued records.
    feed.RemoveQueuedRecordDialed(3, 10, 20);
    EXPECT_EQ(feed.QueuedRecordDialedCount(), 3u);
    feed.SetRealTimeFeedEnabled(false);
    {
        std::lock_guard<std::mutex> g(lock);
        up = true;
    }
    // With the real-time feed off, this message is never sent, so only the three resends and the
    // closing record arrive.
    feed.PortAllocated(5, 7);  // dropped: real-time feed disabled
    feed.RecordClosed(9, 10, 20);
    waitFor(
        [&] {
            std::lock_guard<std::mutex> g(lock);
            return sent.size() == 4;
        },
        "resend and the closing record");
    feed.Stop();
    std::vector<int32_t> ids;
    // Each message becomes first word * 100 + word at offset 12; for example, 810 and 4 give
    // 81004. The order 4, 2, 1 shows the most recently queued record goes out first, ahead of the
    // closing record 370 for 9.
    for (auto& m : sent) ids.push_back(Rd32(m.data(), 0) * 100 + Rd32(m.data(), 12));
    EXPECT_EQ(ids, (std::vector<int32_t>{81004, 81002, 81001, 37009}));
    EXPECT_EQ(Rd32(sent[2].data(), 36), 1);  // zone carried
}

}  // namespace
