// The RTP header check on hand-written datagrams, and the packet pool.
#include "telephony/cpa/CRTPPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "telephony/cpa/CRTPPacketMgr.h"

namespace {

struct HeaderCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
    size_t headerLength;
    size_t payloadLength;
};

// The datagram is padded with 0xAA, and its last byte is then set to last. When the padding bit is
// set, that byte is read as the padding count.
std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> head, size_t extra, uint8_t last = 0xAA) {
    std::vector<uint8_t> d(head);
    d.resize(d.size() + extra, 0xAA);
    if (!d.empty()) d.back() = last;
    return d;
}

TEST(CRTPPacketTest, HeaderChecksDropWhatCannotBeReadSafely) {
    const uint8_t h[] = {0x80, 0x08, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
    // Only the first byte changes: its top two bits are the version, 0x20 is padding, 0x10 is
    // extension and the low nibble is the CSRC count.
    auto base = [&](uint8_t b0, size_t extra, uint8_t last = 0xAA) {
        return Bytes({b0, h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[10], h[11]},
                     extra, last);
    };
    // Two CSRCs give a 12 + 8 = 20 byte header in a 40-byte datagram, leaving 20. With padding of
    // 4, 32 bytes less 12 less 4 leaves 16. A 0xA1 header needs 16 bytes, all there is, so one
    // byte of padding leaves less than nothing.
    const HeaderCase cases[] = {
        {"header only, no payload", base(0x80, 0, 0x04), true, 12, 0},
        {"11 bytes", std::vector<uint8_t>(h, h + 11), false, 0, 0},
        {"160-byte payload", base(0x80, 160), true, 12, 160},
        {"version 1", base(0x40, 160), false, 0, 0},
        {"version 3", base(0xC0, 160), false, 0, 0},
        {"extension bit", base(0x90, 160), false, 0, 0},
        {"two CSRCs present", base(0x82, 8 + 20), true, 20, 20},
        {"fifteen CSRCs, too short", base(0x8F, 40), false, 0, 0},
        {"padding of 4", base(0xA0, 20, 4), true, 12, 16},
        {"padding longer than the datagram", base(0xA0, 20, 200), false, 0, 0},
        {"padding plus CSRC past the end", base(0xA1, 4, 1), false, 0, 0},
        {"1025 bytes", base(0x80, 1013), false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRTPPacket p;
        // The copy is capped at the buffer size so the oversized case cannot overrun it; the true
        // length is passed on separately for the check.
        std::memcpy(p.Buffer(), c.bytes.data(), std::min(c.bytes.size(), RTP_PACKET_SIZE));
        ASSERT_EQ(p.InitializeRTPFields(c.bytes.size()), c.accepted);
        if (!c.accepted) continue;
        EXPECT_EQ(p.HeaderLength(), c.headerLength);
        EXPECT_EQ(p.PayloadLength(), c.payloadLength);
        EXPECT_EQ(p.Payload(), p.Buffer() + c.headerLength);
        EXPECT_EQ(p.Version(), 2);
        EXPECT_EQ(p.PayloadType(), 8);
        EXPECT_EQ(p.Sequence(), 0x1234);
        EXPECT_EQ(p.Timestamp(), 0xDEADBEEFu);
        EXPECT_EQ(p.Ssrc(), 0x01020304u);
    }
}

TEST(CRTPPacketTest, MarkerAndPayloadTypeShareTheSecondByte) {
    CRTPPacket p;
    // The top bit of the second byte is the marker and the low seven bits are the payload type, so
    // 0x80 | 18 yields marker set, type 18.
    const uint8_t d[] = {0x80, 0x80 | 18, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(p.Buffer(), d, sizeof d);
    ASSERT_TRUE(p.InitializeRTPFields(sizeof d));
    EXPECT_TRUE(p.Marker());
    EXPECT_EQ(p.PayloadType(), 18);
}

TEST(CRTPPacketTest, SilenceIsMuLawOfTheGivenLength) {
    CRTPPacket p;
    // 160 mu-law bytes at 8000 samples a second last 20 ms; 0xFF is the mu-law code for zero
    // amplitude.
    p.MakeSilence(160, 7, 320);
    EXPECT_EQ(p.PayloadType(), 0);
    EXPECT_EQ(p.PayloadLength(), 160u);
    EXPECT_EQ(p.DurationMs(), 20);
    for (size_t i = 0; i < p.PayloadLength(); ++i) ASSERT_EQ(p.Payload()[i], 0xFF);
}

// A second Initialize still returns true and does not add stock. Taking 20 more than the stock
// makes the pool create new packets, and all of them are distinct.
TEST(CRTPPacketMgrTest, StartsWithItsStockGrowsWhenDryAndReusesReturnedPackets) {
    CRTPPacketMgr pool;
    ASSERT_TRUE(pool.Initialize());
    ASSERT_TRUE(pool.Initialize());  // once per pool
    EXPECT_EQ(pool.FreeCount(), CRTPPacketMgr::kInitialPackets);

    std::vector<std::unique_ptr<CRTPPacket>> taken;
    std::set<CRTPPacket*> distinct;
    for (size_t i = 0; i < CRTPPacketMgr::kInitialPackets + 20; ++i) {
        taken.push_back(pool.GetPacket());
        ASSERT_NE(taken.back(), nullptr);
        distinct.insert(taken.back().get());
    }
    EXPECT_EQ(distinct.size(), taken.size());
    EXPECT_EQ(pool.FreeCount(), 0u);

    CRTPPacket* back = taken.back().get();
    pool.ReturnPacket(std::move(taken.back()));
    taken.pop_back();
    EXPECT_EQ(pool.FreeCount(), 1u);
    std::unique_ptr<CRTPPacket> again = pool.GetPacket();
    // The one packet just returned is the next one handed out.
    EXPECT_EQ(again.get(), back);
    pool.ReturnPacket(std::move(again));
    for (auto& p : taken) pool.ReturnPacket(std::move(p));
    // Grown packets stay in the pool after return, so the free count ends 20 above the initial
    // stock.
    EXPECT_EQ(pool.FreeCount(), CRTPPacketMgr::kInitialPackets + 20);
}

}  // namespace
