// The jitter buffer driven step by step (no thread, no sleeping): ordering,
// duplicates, late and lost packets, both wraps, refill with silence and the
// timestamp-gap compensation; then the real play-out thread.
#include "telephony/cpa/CRTPJitterBuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telephony/cpa/CRTPPacketMgr.h"
#include "telephony/tests/RTPTestSupport.h"

using rtptest::Packet;

namespace {

// Logs the played packets: the sequence number, or S for inserted silence.
class LogConsumer : public IRTPPacketConsumer {
public:
    // Any packet with SSRC 0 is logged as S, whatever its sequence number. notify_all wakes a
    // WaitFor that is blocked on the log.
    void ReceivePacket(const CRTPPacket& p) override {
        std::lock_guard<std::mutex> l(m_lock);
        if (!m_log.empty()) m_log += ",";
        m_log += p.Ssrc() == 0 ? "S" : std::to_string(p.Sequence());
        m_cv.notify_all();
    }
    std::string Log() {
        std::lock_guard<std::mutex> l(m_lock);
        return m_log;
    }
    // The log must equal the expected string exactly. The predicate is checked under the lock
    // before waiting, so a log that is already complete returns true at once.
    bool WaitFor(const std::string& log, int timeoutMs = 3000) {
        std::unique_lock<std::mutex> l(m_lock);
        return m_cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return m_log == log; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::string m_log;
};

// I inserts a 20 ms packet, P runs one play step.
struct Op {
    // A P step uses the default sequence number and timestamp of 0, which are never read.
    char kind;
    uint16_t seq = 0;
    uint32_t ts = 0;
};
Op I(uint16_t seq, uint32_t ts) {
    return {'I', seq, ts};
}
const Op P{'P'};

// A null played skips the log check. The five counters are always compared with the buffer's
// getters.
struct JitterCase {
    const char* name;
    int32_t depth;
    std::vector<Op> ops;
    const char* played;
    int32_t lost, dropped, silence, compensation, drift;
};

// T0 is 2^32 - 640. Packets 1 to 3 sit at T0, +160 and +320, and two silences take +480 and +640,
// which is 2^32 and wraps to 0. Packet 10 at 960 equals T0 + 1600 mod 2^32, so this is the plain
// underrun stream shifted by T0.
constexpr uint32_t T0 = 0xFFFFFD80;  // three packets and two silences reach 2^32

TEST(CRTPJitterBufferTest, PlaysInSequenceOrderAndFillsGapsWithSilence) {
    // In the underrun case, packet 10's timestamp is 1280 past packet 3, eight 20 ms frames. Two
    // underrun silences have already played, so six compensation silences are added, eight in all.
    // In the jump case, 8000*60 is 60 s at 8 kHz. The fill stops at 50 frames (one second), plus
    // one underrun silence makes 51.
    const JitterCase cases[] = {
        {"in order", 60, {I(1, 0), I(2, 160), I(3, 320), P, P, P}, "1,2,3", 0, 0, 0, 0, 0},
        {"reordered before play-out",
         60,
         {I(5, 800), I(3, 480), I(4, 640), P, P, P},
         "3,4,5",
         0,
         0,
         0,
         0,
         0},
        {"duplicate dropped",
         60,
         {I(1, 0), I(2, 160), I(2, 160), I(3, 320), P, P, P},
         "1,2,3",
         0,
         1,
         0,
         0,
         0},
        {"lost packet counted, extra played as drift",
         60,
         {I(1, 0), I(2, 160), I(4, 480), I(5, 640), P, P, P},
         "1,2,4,5",
         1,
         0,
         0,
         0,
         1},
        {"late packet dropped",
         60,
         {I(1, 0), I(2, 160), I(3, 320), P, I(1, 0), P, P},
         "1,2,3",
         0,
         1,
         0,
         0,
         0},
        {"sequence wrap 65535 -> 0",
         80,
         {I(65535, 160), I(1, 480), I(65534, 0), I(0, 320), P, P, P, P},
         "65534,65535,0,1",
         0,
         0,
         0,
         0,
         0},
        {"loss across the wrap",
         50,
         {I(65534, 0), I(65535, 160), I(1, 480), P, P, P},
         "65534,65535,1",
         1,
         0,
         0,
         0,
         0},
        {"late across the wrap",
         50,
         {I(65535, 0), I(0, 160), I(1, 320), P, P, I(65535, 0), P},
         "65535,0,1",
         0,
         1,
         0,
         0,
         0},
        {"underrun: silence, then the gap filled",
         60,
         {I(1, 0), I(2, 160), I(3, 320), P, P, P, P, P, I(10, 1600), I(11, 1760), I(12, 1920), P},
         "1,2,3,S,S,S,S,S,S,S,S,10",
         6,
         0,
         8,
         6,
         0},
        {"underrun across the timestamp wrap",
         60,
         {I(1, T0), I(2, T0 + 160), I(3, T0 + 320), P, P, P, P, P, I(10, 960), I(11, 1120),
          I(12, 1280), P},
         "1,2,3,S,S,S,S,S,S,S,S,10",
         6,
         0,
         8,
         6,
         0},
        {"timestamp going back: no fill",
         60,
         {I(1, 8000), I(2, 8160), I(3, 8320), P, P, P, P, I(4, 0), I(5, 160), I(6, 320), P},
         "1,2,3,S,4",
         0,
         0,
         1,
         0,
         0},
        {"timestamp jump: at most a second filled",
         60,
         {I(1, 0), I(2, 160), I(3, 320), P, P, P, P, I(4, 8000 * 60), I(5, 8000 * 60 + 160),
          I(6, 8000 * 60 + 320), P},
         nullptr,
         0,
         0,
         51,
         50,
         0},
        {"not started below the depth",
         100,
         {I(1, 0), I(2, 160), I(3, 320), I(4, 480), P, P},
         "",
         0,
         0,
         0,
         0,
         0},
    };
    // Each case gets a fresh pool, consumer and buffer, so no counter carries over. With false,
    // play-out happens only through PlayStep, while the thread test below uses the default and
    // plays by itself.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRTPPacketMgr pool;
        LogConsumer consumer;
        CRTPJitterBuffer jb(&pool);
        ASSERT_TRUE(jb.Initialize(&consumer, false));
        ASSERT_TRUE(jb.SetJitterBufferDepth(c.depth));
        for (const Op& op : c.ops) {
            if (op.kind == 'I')
                jb.InsertJitterBufferPacket(Packet(op.seq, op.ts));
            else
                jb.PlayStep();
        }
        if (c.played) {
            EXPECT_EQ(consumer.Log(), c.played);
        }
        EXPECT_EQ(jb.GetPacketsLost(), c.lost);
        EXPECT_EQ(jb.GetDropped(), c.dropped);
        EXPECT_EQ(jb.GetSilenceInserted(), c.silence);
        EXPECT_EQ(jb.GetCompensationInserted(), c.compensation);
        EXPECT_EQ(jb.GetDriftPlayed(), c.drift);
    }
}

// At 20 ms a packet, the default depth of 100 ms is reached on the fifth packet, not the fourth.
TEST(CRTPJitterBufferTest, StartsOnTheFifthTwentyMsPacketAtTheDefaultDepth) {
    CRTPPacketMgr pool;
    LogConsumer consumer;
    CRTPJitterBuffer jb(&pool);
    ASSERT_TRUE(jb.Initialize(&consumer, false));
    EXPECT_EQ(jb.GetDepth(), 100);
    for (uint16_t s = 1; s <= 4; ++s) jb.InsertJitterBufferPacket(Packet(s, s * 160));
    EXPECT_FALSE(jb.IsStarted());
    jb.InsertJitterBufferPacket(Packet(5, 800));
    EXPECT_TRUE(jb.IsStarted());
    EXPECT_EQ(jb.GetBufferedMs(), 100);
    // Played to just under the depth each step.
    jb.PlayStep();
    EXPECT_EQ(consumer.Log(), "1");
    EXPECT_EQ(jb.GetBufferedMs(), 80);
}

// A refused depth leaves the default of 100 in place; zero and negative values are refused like
// any other value outside 50 to 250.
TEST(CRTPJitterBufferTest, DepthOutside50To250IsRefused) {
    const struct {
        int32_t ms;
        bool ok;
    } cases[] = {{49, false}, {50, true}, {250, true}, {251, false}, {0, false}, {-100, false}};
    for (const auto& c : cases) {
        CRTPJitterBuffer jb;
        EXPECT_EQ(jb.SetJitterBufferDepth(c.ms), c.ok) << c.ms;
        EXPECT_EQ(jb.GetDepth(), c.ok ? c.ms : 100) << c.ms;
    }
}

// Packets with no payload add no play time, so the depth in milliseconds is never reached. Only
// the packet cap stops the queue, and each packet past it is counted as dropped.
TEST(CRTPJitterBufferTest, EmptyPayloadsCannotGrowTheQueueWithoutEnd) {
    CRTPPacketMgr pool;
    LogConsumer consumer;
    CRTPJitterBuffer jb(&pool);
    ASSERT_TRUE(jb.Initialize(&consumer, false));
    const size_t extra = 7;
    for (size_t i = 0; i < CRTPJitterBuffer::kMaxQueuedPackets + extra; ++i)
        jb.InsertJitterBufferPacket(Packet(static_cast<uint16_t>(i), 0, 0));
    EXPECT_FALSE(jb.IsStarted());
    EXPECT_EQ(jb.GetQueuedPackets(), CRTPJitterBuffer::kMaxQueuedPackets);
    EXPECT_EQ(jb.GetDropped(), static_cast<int32_t>(extra));
    // Shut-down hands every queued packet back to the pool.
    jb.Shutdown();
    // The free count equals every packet inserted, so the dropped ones went back to the pool as
    // well as the queued ones.
    EXPECT_EQ(pool.FreeCount(), CRTPJitterBuffer::kMaxQueuedPackets + extra);
}

// Two packets are 40 ms, below the 60 ms depth, so the 50 ms sleep must play nothing. The third
// reaches the depth, and the out-of-order inserts still play as 1,2,3.
TEST(CRTPJitterBufferTest, PlayOutThreadPlaysOnceTheDepthIsReached) {
    CRTPPacketMgr pool;
    LogConsumer consumer;
    CRTPJitterBuffer jb(&pool);
    ASSERT_TRUE(jb.Initialize(&consumer));
    ASSERT_TRUE(jb.SetJitterBufferDepth(60));
    jb.InsertJitterBufferPacket(Packet(2, 160));
    jb.InsertJitterBufferPacket(Packet(1, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(consumer.Log(), "") << "played before the depth was reached";
    jb.InsertJitterBufferPacket(Packet(3, 320));
    EXPECT_TRUE(consumer.WaitFor("1,2,3")) << consumer.Log();
    jb.Shutdown();
}

// The thread must end even though the depth was never reached. A packet inserted after shut-down
// goes straight back to the pool and is never queued.
TEST(CRTPJitterBufferTest, ShutdownOfANeverStartedBufferEndsItsThread) {
    CRTPPacketMgr pool;
    LogConsumer consumer;
    CRTPJitterBuffer jb(&pool);
    ASSERT_TRUE(jb.Initialize(&consumer));
    jb.InsertJitterBufferPacket(Packet(1, 0));
    jb.Shutdown();  // returns only once the thread has ended
    EXPECT_EQ(consumer.Log(), "");
    EXPECT_EQ(pool.FreeCount(), 1u);
    jb.InsertJitterBufferPacket(Packet(2, 160));  // after shut-down: straight back
    EXPECT_EQ(pool.FreeCount(), 2u);
}

}  // namespace
