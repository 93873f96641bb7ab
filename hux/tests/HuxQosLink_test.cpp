/*
 * Checks how version-one TCP links reserve, mark and re-reserve bandwidth against a fake QoS
 * provider, with time driven by a manual clock. Init installs the provider, or none, and then
 * starts the global state. LinkVersionOne builds a connected control block around the server end
 * of a loopback socket pair and hands it to the connection table; a reservation request then goes
 * to the provider's SetQos and, after a good reservation, GetQos. Each request holds a reference
 * on the block, so tests wait for the reference count to reach zero before reading results.
 * SendAndCheck fakes one window of traffic and runs HuxQosCheck, which may re-allocate.
 */
#include "hux/HuxQosLink.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hux/HuxConnTable.h"
#include "hux/HuxGlobalState.h"
#include "hux/HuxStatus.h"
#include "hux/tests/HuxTestEnv.h"
#include "platform/Clock.h"

namespace hux {
namespace {

class FakeProvider : public IHuxQosProvider {
public:
    // Called from whichever thread runs a request, so the record list is guarded. The reply is
    // whatever setResult holds at that moment, which lets a test make only the links created later
    // fail.
    uint32_t SetQos(int, const HuxQosRequest& r) override {
        std::lock_guard<std::mutex> l(lock);
        requests.push_back(r);
        return setResult;
    }
    // Reports 16 bytes of status, counts the call and signals queried so that a test can wait for
    // the first status query.
    uint32_t GetQos(int, uint8_t*, uint32_t, uint32_t* bytes) override {
        *bytes = 16;
        queries++;
        queried.Set();
        return queryResult;
    }
    std::vector<HuxQosRequest> Requests() {
        std::lock_guard<std::mutex> l(lock);
        return requests;
    }
    std::mutex lock;
    std::vector<HuxQosRequest> requests;
    std::atomic<int> queries{0};
    std::atomic<uint32_t> setResult{0};
    std::atomic<uint32_t> queryResult{0};
    HuxEvent queried{true, false};
};

// Polls a condition that other threads make true; false after 10 s.
template <class Pred>
bool WaitUntil(Pred pred) {
    for (int i = 0; i < 10000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A record of the high priority that asks for QoS, with a QoS check that the
// timer thread never reaches during a test (the tests call it directly).
HUX_QOS HighQos(uint32_t flags) {
    HUX_QOS q;
    // Starts from the complete record a null QoS normalizes to, sets the fields under test, then
    // normalizes again so the result is what a block stores. With 10000 bytes/s and a 25%
    // threshold and increment, the first reservation asks for 10000 with a peak of 12500.
    HuxNormalizeQos(nullptr, HuxGlobal().priorities, &q);
    q.dwFlags = flags;
    q.ucPriority = HUX_PRIORITY_HIGH;
    q.dwSendBandwidth = 10000;
    q.dwSendDSCP = 46;
    q.dwSendBWThreashold = 25;
    q.dwSendBWIncrement = 25;
    q.dwSendMaxBWIncrement = 4;
    q.dwRecvMaxBWIncrement = 4;
    q.dwSendBWThreasholdExceedTime = 3600;
    q.dwRecvBWThreasholdExceedTime = 3600;
    HUX_QOS n;
    HuxNormalizeQos(&q, HuxGlobal().priorities, &n);
    return n;
}

class QosLinkTest : public ::testing::Test {
protected:
    void Init(bool withProvider) {
        test::HuxTestDir();
        // With nullptr no provider is present, and links set the type-of-service byte themselves.
        // TearDown removes the provider only after HuxGlobalCleanup.
        HuxInstallQosProvider(withProvider ? provider : nullptr);
        ASSERT_EQ(HuxGlobalInitialize(nullptr, 2, 0, false), 0u);
    }
    void TearDown() override {
        HuxGlobalCleanup();
        HuxInstallQosProvider(nullptr);
        // Only the client ends are closed here; each server end belongs to its control block.
        for (int fd : peers) close(fd);
    }
    uint32_t LinkVersionOne(const HUX_QOS& q) {
        auto cb = HuxCreateControlBlock(q);
        cb->m_transport = HUX_TRANSPORT_TCP;
        cb->m_qosEnabled = 1;
        cb->m_connected = 1;
        test::LoopbackPair pair = test::MakeLoopbackPair();
        cb->m_tcpSocket = pair.server;  // the block owns it
        peers.push_back(pair.client);
        cb->m_windowStart = GetSystemTimeAsFileTime();
        // The handle is read before release, because cb is empty afterwards and HuxLinkBlock takes
        // the raw pointer.
        uint32_t h = cb->m_handle;
        HuxLinkBlock(cb.release());
        return h;
    }
    // One check window of `seconds` in which the link sent `factor` times its
    // current reserved rate.
    void SendAndCheck(uint32_t h, double factor, uint32_t seconds) {
        HuxBlockLock b = HuxFindBlock(h);
        // Bytes sent are the rate times factor, truncated, times seconds: 10000 × 1.30 = 13000,
        // and 13000 × 20 = 260000 for a 20 s window.
        b->m_stats.ullWindowBytesSent =
            static_cast<uint64_t>(b->m_sendFlow.tokenRate * factor) * seconds;
        clock.AdvanceMs(seconds * 1000);
        HuxQosCheck(b.get());
    }
    std::vector<int> peers;
    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
    ManualClock clock{0, kFileTimeUnixEpoch};
    ScopedClockOverride useClock{clock};
};

TEST_F(QosLinkTest, WithoutProviderTheLinkIsMarkedByHand) {
    Init(false);
    uint32_t h = LinkVersionOne(HighQos(0));
    HuxBlockLock b = HuxFindBlock(h);
    int tos = 0;
    socklen_t len = sizeof tos;
    ASSERT_EQ(getsockopt(b->m_tcpSocket, IPPROTO_IP, IP_TOS, &tos, &len), 0);
    // With no provider, the DSCP of 46 is written into the IP type-of-service byte shifted left
    // two bits: 46 × 4 = 184.
    EXPECT_EQ(tos, 184);
    EXPECT_TRUE(b->m_manualMarking);
}

TEST_F(QosLinkTest, ConnectionQosReadsBackAsTheCallersRecord) {
    Init(false);
    HUX_QOS in = HighQos(0);
    in.dwReserved1 = 7;
    uint32_t h = LinkVersionOne(in);
    HUX_QOS out;
    // Even a reserved field comes back, so the block keeps the caller's record byte for byte.
    HuxQosFromConnection(HuxFindBlock(h).get(), &out);
    EXPECT_EQ(0, memcmp(&in, &out, sizeof in));
}

TEST_F(QosLinkTest, NullRecordMeansNoReservationAndNoMarking) {
    Init(true);
    HUX_QOS q;
    HuxNormalizeQos(nullptr, HuxGlobal().priorities, &q);
    uint32_t h = LinkVersionOne(q);
    HuxBlockLock b = HuxFindBlock(h);
    int tos = -1;
    socklen_t len = sizeof tos;
    getsockopt(b->m_tcpSocket, IPPROTO_IP, IP_TOS, &tos, &len);
    // A normalized null record asks for no QoS: the type-of-service byte stays 0 and the provider
    // sees no request.
    EXPECT_EQ(tos, 0);
    EXPECT_TRUE(provider->Requests().empty());
}

TEST_F(QosLinkTest, ReservationThenStatusQueryAndFailureBreaksUnlessAllowed) {
    Init(true);
    uint32_t h = LinkVersionOne(HighQos(0));
    ASSERT_TRUE(provider->queried.Wait(10000));  // the query follows a good reservation
    std::vector<HuxQosRequest> r = provider->Requests();
    ASSERT_EQ(r.size(), 1u);
    // The reservation carries the record's rate, a peak of the rate plus the 25% threshold
    // (12500), service type 3 with the flag bit set, and shape-discard mode.
    EXPECT_EQ(r[0].send.tokenRate, 10000u);
    EXPECT_EQ(r[0].send.peakBandwidth, 12500u);
    EXPECT_EQ(r[0].send.serviceType, 3u | HUX_SERVICE_TYPE_FLAG);
    EXPECT_TRUE(r[0].shapeDiscardMode);

    // Links created from here on get HUX_WSAENOBUFS from SetQos.
    provider->setResult = HUX_WSAENOBUFS;
    uint32_t failing = LinkVersionOne(HighQos(0));
    uint32_t tolerant = LinkVersionOne(HighQos(HUX_QOS_CONTINUE_ON_FAILURE));
    // Each completion drops the reference its request took.
    ASSERT_TRUE(WaitUntil([&] {
        for (uint32_t x : {h, failing, tolerant}) {
            if (HuxFindBlock(x)->GetRefCount() != 0) return false;
        }
        return true;
    }));
    EXPECT_EQ(provider->Requests().size(), 3u);
    // A failed reservation breaks the link with the provider's error unless
    // HUX_QOS_CONTINUE_ON_FAILURE is set. The first link, reserved before the failure was set up,
    // stays connected.
    EXPECT_EQ(HuxFindBlock(failing)->m_breakReason.load(), HUX_WSAENOBUFS);
    EXPECT_TRUE(HuxFindBlock(tolerant)->IsConnected());
    EXPECT_TRUE(HuxFindBlock(h)->IsConnected());
}

TEST_F(QosLinkTest, ReallocatesOncePerCheckUntilTheMaximumIsUsed) {
    Init(true);
    uint32_t h = LinkVersionOne(HighQos(0));
    // Each of six 20 s windows sends 130% of the current rate, above the 25% threshold. The record
    // allows at most 4 increments, so the fifth and sixth checks re-allocate nothing.
    for (int check = 0; check < 6; ++check) SendAndCheck(h, 1.30, 20);
    ASSERT_TRUE(WaitUntil([&] { return HuxFindBlock(h)->GetRefCount() == 0; }));
    HuxBlockLock b = HuxFindBlock(h);
    EXPECT_EQ(b->m_stats.dwQosReallocations, 4u);
    std::vector<HuxQosRequest> r = provider->Requests();
    ASSERT_EQ(r.size(), 5u);  // the first reservation and four re-allocations
    uint32_t rate = 10000;
    for (size_t i = 1; i < r.size(); ++i) {
        // Each increment adds 25% with integer division: 10000, 12500, 15625, 19531, 24413. The
        // peak of a re-allocation is the rate plus 1024, not the rate plus 25%.
        rate = rate + rate * 25 / 100;
        EXPECT_EQ(r[i].send.tokenRate, rate);
        EXPECT_EQ(r[i].send.peakBandwidth, rate + 1024);
    }
    // A rate inside the threshold re-allocates nothing.
    EXPECT_EQ(b->m_sendFlow.tokenRate, rate);
}

TEST_F(QosLinkTest, ReallocationThatCannotBeIssuedRestoresTheRates) {
    Init(true);
    uint32_t failing = LinkVersionOne(HighQos(0));
    uint32_t tolerant = LinkVersionOne(HighQos(HUX_QOS_CONTINUE_ON_FAILURE));
    ASSERT_TRUE(WaitUntil([&] {
        return HuxFindBlock(failing)->GetRefCount() == 0 &&
               HuxFindBlock(tolerant)->GetRefCount() == 0;
    }));
    // With the pool stopped, a re-allocation request cannot be issued, so each check must undo its
    // own changes.
    HuxGlobal().pool.Stop();  // nothing can be issued any more
    SendAndCheck(failing, 1.5, 20);
    SendAndCheck(tolerant, 1.5, 20);
    for (uint32_t h : {failing, tolerant}) {
        HuxBlockLock b = HuxFindBlock(h);
        // Rates are back at the reservation's 10000 and 12500, and the reference the request would
        // have held is released.
        EXPECT_EQ(b->m_sendFlow.tokenRate, 10000u);
        EXPECT_EQ(b->m_sendFlow.peakBandwidth, 12500u);
        EXPECT_EQ(b->GetRefCount(), 0);
    }
    // The strict link is broken with HUX_ERROR_BAD_ENVIRONMENT, while the tolerant one stays
    // connected.
    EXPECT_EQ(HuxFindBlock(failing)->m_breakReason.load(), HUX_ERROR_BAD_ENVIRONMENT);
    EXPECT_TRUE(HuxFindBlock(tolerant)->IsConnected());
}

TEST_F(QosLinkTest, LinksMarkedByHandAreNeverReReserved) {
    Init(true);
    uint32_t h = LinkVersionOne(HighQos(HUX_QOS_MANUAL_MARKING));
    // Twice the rate passes the threshold, yet a link marked by hand sends no request at all,
    // neither when it is created nor on a check.
    for (int check = 0; check < 3; ++check) SendAndCheck(h, 2.0, 20);
    EXPECT_TRUE(provider->Requests().empty());
    EXPECT_EQ(HuxFindBlock(h)->m_stats.dwQosReallocations, 0u);
}

TEST_F(QosLinkTest, LargeRatesDoNotWrapTheThreshold) {
    Init(true);
    HUX_QOS q = HighQos(0);
    uint32_t h = LinkVersionOne(q);
    {
        HuxBlockLock b = HuxFindBlock(h);
        b->m_sendFlow.tokenRate = 100000000;  // x 1000 % passes 2^32 in 32 bits
        b->m_sendFlow.exceededThreshold = 1000;
    }
    // The intermediate 100000000 × 1000 = 1e11 exceeds 2^32. The limit of rate plus 1000% is 1.1e9
    // bytes/s, well above the 5e8 sent per second, so nothing is re-allocated.
    SendAndCheck(h, 5.0, 20);  // below rate + 1000 %
    EXPECT_EQ(HuxFindBlock(h)->m_stats.dwQosReallocations, 0u);
}

}  // namespace
}  // namespace hux
