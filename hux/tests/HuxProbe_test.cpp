// Probe filling and processing on a control block, with both clocks driven
// by the test.
#include "hux/HuxProbe.h"

#include <gtest/gtest.h>

#include "hux/HuxControlBlock.h"
#include "hux/HuxTcpLink.h"
#include "hux/tests/HuxTestEnv.h"
#include "platform/Clock.h"

namespace hux {
namespace {

class HuxProbeTest : public ::testing::Test {
protected:
    // The ping interval of 10 and history size of 30 feed the interval and sample-list tests
    // below. The block is set up as a TCP link with QoS on, so that probes are allowed at all.
    void SetUp() override {
        test::HuxTestDir();
        HUX_QOS q{};
        q.dwPingInterval = 10;
        q.dwPingHistorySize = 30;
        cb = std::make_unique<HuxControlBlock>(7, q);
        cb->m_transport = HUX_TRANSPORT_TCP;
        cb->m_qosEnabled = 1;
        cb->m_ackInterval = 1;
        cb->m_tcp = std::make_shared<HuxTcpLinkState>();
        cb->m_probeState = HUX_PROBE_INITIAL_STATE;
        // The probe clock, in microseconds, reads nowUs at each call, so a test moves it by
        // assigning the field. m_lastProbeTick starts the piggy-back interval at the tick clock's
        // present value.
        HuxSetProbeClock([this] { return nowUs; });
        cb->m_lastProbeTick = clock.TickCount();
    }
    // The probe clock's lambda captures this fixture, so the clock is removed before the fixture
    // is destroyed.
    void TearDown() override { HuxSetProbeClock(nullptr); }

    // A peer's probe as it would arrive.
    static HuxRttProbe Timestamped(uint32_t ts) {
        HuxRttProbe p;
        p.flags = HUX_PROBE_TIMESTAMP;
        p.timestamp = ts;
        return p;
    }

    // Declared before clockOverride so that the clock exists when the override installs it. Its
    // ticks drive the probe interval, separately from nowUs.
    ManualClock clock{1000};
    ScopedClockOverride clockOverride{clock};
    // 5000000 fits in 32 bits, so the probe timestamp equals nowUs until a test moves it past
    // 2^32.
    uint64_t nowUs = 5000000;
    std::unique_ptr<HuxControlBlock> cb;
};

TEST_F(HuxProbeTest, EchoCarriesHoldTimeAndAnswerGivesLocalMeasurement) {
    HuxRttProbe p;
    EXPECT_FALSE(HuxFillProbe(cb.get(), &p, false)) << "nothing owed, no timestamp";
    // Forcing a timestamp stamps the low 32 bits of the probe clock.
    ASSERT_TRUE(HuxFillProbe(cb.get(), &p, true));
    EXPECT_EQ(p.flags, HUX_PROBE_TIMESTAMP);
    EXPECT_EQ(p.timestamp, 5000000u);

    // The peer held our probe 300 us and answered; 1000 us went by in all.
    HuxRttProbe echo;
    echo.flags = HUX_PROBE_ECHO;
    echo.echoed = 5000000;
    echo.holdTime = 300;
    nowUs += 1000;
    // The sample is the round trip minus the hold: 5001000 - 5000000 - 300 = 700 us, kept as a
    // local sample.
    HuxProcessProbe(cb.get(), echo);
    ASSERT_EQ(cb->m_localRtt.size(), 1u);
    EXPECT_EQ(cb->m_localRtt[0], 700u);

    // The next probe reports it, with a new sequence number.
    ASSERT_TRUE(HuxFillProbe(cb.get(), &p, true));
    EXPECT_EQ(p.flags, HUX_PROBE_REPORT | HUX_PROBE_TIMESTAMP);
    EXPECT_EQ(p.rtt, 700u);
    EXPECT_EQ(p.reportSeq, 1u);
    EXPECT_FALSE(HuxFillProbe(cb.get(), &p, false)) << "the report is paid";
}

TEST_F(HuxProbeTest, ReceivedTimestampIsEchoedWithHoldTime) {
    // The echoed value goes back as it was received. The hold time is the 250 us that passed on
    // the probe clock since it arrived.
    HuxProcessProbe(cb.get(), Timestamped(0xFFFFFF00));
    nowUs += 250;
    HuxRttProbe p;
    ASSERT_TRUE(HuxFillProbe(cb.get(), &p, false));
    EXPECT_EQ(p.flags, HUX_PROBE_ECHO);
    EXPECT_EQ(p.echoed, 0xFFFFFF00u);
    EXPECT_EQ(p.holdTime, 250u);
}

TEST_F(HuxProbeTest, HoldLongerThanRoundTripGivesZeroAndTimestampWraps) {
    HuxRttProbe echo;
    echo.flags = HUX_PROBE_ECHO;
    echo.echoed = static_cast<uint32_t>(nowUs) - 100;
    echo.holdTime = 500;
    // 100 us went by, but the peer claims 500 us of hold, so the sample clamps to 0 rather than
    // wrapping to a huge unsigned value.
    HuxProcessProbe(cb.get(), echo);
    // Our timestamp was taken just before the 32-bit wrap.
    nowUs = 0x100000010ull;
    echo.echoed = 0xFFFFFFF0;
    echo.holdTime = 0;
    // The subtraction is modulo 2^32: 0x00000010 - 0xFFFFFFF0 = 0x20. So a timestamp taken before
    // the wrap still gives 32 us.
    HuxProcessProbe(cb.get(), echo);
    EXPECT_EQ(cb->m_localRtt, (std::vector<uint32_t>{0, 0x20}));
}

TEST_F(HuxProbeTest, RemoteReportsCountOncePerSequence) {
    HuxRttProbe r;
    r.flags = HUX_PROBE_REPORT;
    r.rtt = 42;
    r.reportSeq = 1;
    HuxProcessProbe(cb.get(), r);
    // A repeated reportSeq is a duplicate and adds nothing; only a new sequence number appends.
    HuxProcessProbe(cb.get(), r);
    r.reportSeq = 2;
    r.rtt = 43;
    HuxProcessProbe(cb.get(), r);
    EXPECT_EQ(cb->m_remoteRtt, (std::vector<uint32_t>{42, 43}));
}

TEST_F(HuxProbeTest, SampleListsKeepFewerThanTheHistorySize) {
    HuxRttProbe r;
    r.flags = HUX_PROBE_REPORT;
    for (uint32_t i = 1; i <= 100; ++i) {
        r.reportSeq = i;
        r.rtt = i;
        // Each call carries a new sequence, so every report counts. The list keeps the newest 29
        // of 100, 72 through 100, one fewer than the history size of 30.
        HuxProcessProbe(cb.get(), r);
    }
    ASSERT_EQ(cb->m_remoteRtt.size(), 29u);
    EXPECT_EQ(cb->m_remoteRtt.front(), 72u);
    EXPECT_EQ(cb->m_remoteRtt.back(), 100u);
}

TEST_F(HuxProbeTest, PiggyBackWhenEchoOwedOrIntervalPassedButNotDuringFragments) {
    uint8_t out[HUX_PROBE_PACKET_SIZE];
    EXPECT_FALSE(HuxPiggyBackProbe(cb.get(), out));
    // Nothing is owed at first. Advancing the tick clock by 10001 ms passes the ping interval, and
    // a timestamp probe goes out.
    clock.AdvanceMs(10001);
    ASSERT_TRUE(HuxPiggyBackProbe(cb.get(), out));
    // Bytes 0 and 3 are the header's low length byte and its version byte, as laid out in
    // HuxPacket_test.
    EXPECT_EQ(out[0], 0x18);
    EXPECT_EQ(out[3], 0x01);
    EXPECT_EQ(DecodeProbeBody(out + 4).flags, HUX_PROBE_TIMESTAMP);
    EXPECT_FALSE(HuxPiggyBackProbe(cb.get(), out)) << "interval restarted";

    HuxProcessProbe(cb.get(), Timestamped(1));
    // An echo that is owed waits while the fragment option is set and goes out once the option is
    // cleared.
    cb->m_options |= HUX_OPT_FRAGMENT;
    EXPECT_FALSE(HuxPiggyBackProbe(cb.get(), out));
    cb->m_options &= ~HUX_OPT_FRAGMENT;
    ASSERT_TRUE(HuxPiggyBackProbe(cb.get(), out));
    EXPECT_EQ(DecodeProbeBody(out + 4).flags, HUX_PROBE_ECHO);

    cb->m_qosEnabled = 0;
    HuxProcessProbe(cb.get(), Timestamped(2));
    EXPECT_FALSE(HuxPiggyBackProbe(cb.get(), out)) << "version-0 links send no probes";
}

TEST_F(HuxProbeTest, CreditComesBackWithAnyProbe) {
    // The initial probe state carries a credit of 3. Clearing the credit bits drops it to 0, and
    // processing any probe, even an empty one, restores the full 3.
    EXPECT_EQ(HuxProbeCredit(cb.get()), 3u);
    cb->m_probeState &= ~HUX_PROBE_CREDIT_MASK;
    EXPECT_EQ(HuxProbeCredit(cb.get()), 0u);
    HuxProcessProbe(cb.get(), HuxRttProbe{});
    EXPECT_EQ(HuxProbeCredit(cb.get()), 3u);
}

}  // namespace
}  // namespace hux
