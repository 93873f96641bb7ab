// The port map over several 220 messages, and the dial-rate arithmetic of
// the campaign manager's configuration.
#include "dialer/config/CPortMapCollector.h"

#include "dialer/model/PortThrottle.h"
#include "dialer/tests/DialerDataTestSupport.h"

namespace {

using namespace dialertest;

// A 220 message with count entries: dialer 9, ports first.., stations "ST<port>".
std::vector<uint8_t> PortMapPiece(int32_t count, int32_t first, int32_t declared = -1) {
    // The piece is a 12-byte header with the type at offset 0 and the declared count at offset 4,
    // then 20 bytes per entry: dialer ID at +0, port at +4 and the station text from +8, which
    // leaves 12 bytes for the station. For example, 30 entries make 12 + 600 = 612 bytes.
    std::vector<uint8_t> m(12 + 20 * static_cast<size_t>(count), 0);
    Le32(m.data(), 0, 220);
    // A declared count of -1 or less means the real count is used. A non-negative one lets a piece
    // claim more entries than it carries.
    Le32(m.data(), 4, declared >= 0 ? declared : count);
    for (int32_t i = 0; i < count; ++i) {
        const size_t off = 12 + 20 * static_cast<size_t>(i);
        Le32(m.data(), off, 9);
        Le32(m.data(), off + 4, first + i);
        Text(m.data(), off + 8, "ST" + std::to_string(first + i));
    }
    return m;
}

using R = CPortMapCollector::Result;

// Two pieces are appended and an empty piece closes the map: 30 + 20 = 50 ports, and the last port
// is 130 + 19 = 149. The collected map is rebuilt with its own 220 header and the total count.
TEST_F(DialerDataTest, PortMapInPiecesMakesOneMap) {
    OVLLibrary::Instance().SetTraceMask(0x18);
    CPortMapCollector map;
    auto a = PortMapPiece(30, 100);
    auto b = PortMapPiece(20, 130);
    auto end = PortMapPiece(0, 0);
    EXPECT_EQ(map.OnMessage(a.data(), a.size()), R::Appended);
    EXPECT_EQ(map.OnMessage(b.data(), b.size()), R::Appended);
    EXPECT_FALSE(map.IsComplete());
    EXPECT_EQ(map.OnMessage(end.data(), end.size()), R::Complete);
    EXPECT_EQ(map.Count(), 50);
    EXPECT_EQ(map.DialerID(), 9);
    EXPECT_EQ(map.EntryAt(49).port, 149);
    EXPECT_EQ(map.EntryAt(49).station, "ST149");
    EXPECT_EQ(Rd32(map.Map(), 0), 220);
    EXPECT_EQ(Rd32(map.Map(), 4), 50);
    EXPECT_EQ(map.PortNumberList().substr(0, 8), "100;101;");
    EXPECT_TRUE(
        Logged("(CML)\tReceived portmap configuration; dialer ID: [9], number of ports [50]."));
    // Taken once.
    auto late = PortMapPiece(5, 500);
    // Once the map is complete, later pieces change nothing.
    EXPECT_EQ(map.OnMessage(late.data(), late.size()), R::Ignored);
    EXPECT_EQ(map.Count(), 50);
}

TEST_F(DialerDataTest, PortMapLimitsAndBadPieces) {
    OVLLibrary::Instance().SetTraceMask(0x08);
    CPortMapCollector map;
    auto end = PortMapPiece(0, 0);
    // An end with nothing collected keeps waiting.
    EXPECT_EQ(map.OnMessage(end.data(), end.size()), R::Incomplete);
    EXPECT_FALSE(map.IsComplete());
    // Twenty pieces of 200 reach exactly the 4000-port limit, so one more port would make 4001.
    for (int i = 0; i < 20; ++i) {
        auto piece = PortMapPiece(200, i * 200);
        ASSERT_EQ(map.OnMessage(piece.data(), piece.size()), R::Appended);
    }
    auto over = PortMapPiece(1, 9000);
    EXPECT_EQ(map.OnMessage(over.data(), over.size()), R::Dropped);
    EXPECT_TRUE(Logged("(CML)\tERROR: Total port map exceeds: [4001], limit: [4000]."));
    // Counts that do not fit the message read nothing.
    auto lying = PortMapPiece(2, 0, 3);
    // The piece declares 3 entries, which needs 12 + 60 = 72 bytes, but it carries only 2 entries
    // in 52 bytes.
    EXPECT_EQ(map.OnMessage(lying.data(), lying.size()), R::Malformed);
    auto negative = PortMapPiece(0, 0);
    Le32(negative.data(), 4, -1);
    EXPECT_EQ(map.OnMessage(negative.data(), negative.size()), R::Malformed);
    // Eight bytes is shorter than the 12-byte header.
    EXPECT_EQ(map.OnMessage(negative.data(), 8), R::Malformed);
    // A station that fills its field ends inside it.
    auto full = PortMapPiece(0, 0);
    // The dropped and malformed pieces leave the 4000 ports collected before them, and the end
    // still completes them.
    EXPECT_EQ(map.OnMessage(full.data(), full.size()), R::Complete);
    EXPECT_EQ(map.Count(), 4000);
    CPortMapCollector other;
    auto wide = PortMapPiece(1, 7);
    // All 12 bytes of entry 0's station field are filled with no terminator, so the field's last
    // byte is lost and 11 characters remain.
    std::memset(wide.data() + 12 + 8, 'S', 12);
    other.OnMessage(wide.data(), wide.size());
    other.OnMessage(end.data(), end.size());
    EXPECT_EQ(other.EntryAt(0).station, std::string(11, 'S'));
}

TEST_F(DialerDataTest, PortThrottleArithmetic) {
    const struct {
        double configured, clamped;
    } rates[] = {{0, 15.0}, {-1, 15.0}, {75, 60.0}, {0.2, 0.5}, {20, 20}, {60, 60}};
    for (const auto& k : rates) EXPECT_EQ(ClampConfiguredPortThrottle(k.configured), k.clamped);
    EXPECT_TRUE(
        Logged("(CML)\tPortThrottle: [0.000000] is out of range, reset to default value: "
               "[15.000000]."));
    // As the cases show, the congestion level scales the rate: 50 of 20 gives 10, and 100 gives
    // the full 20. Zero congestion still leaves the 0.5 floor.
    EXPECT_EQ(EffectivePortThrottle(50, 20), 10.0);
    EXPECT_EQ(ClampCongestionLevel(150), 100);
    EXPECT_EQ(ClampCongestionLevel(-5), 0);
    EXPECT_EQ(EffectivePortThrottle(ClampCongestionLevel(0), 20), 0.5);
    EXPECT_EQ(EffectivePortThrottle(ClampCongestionLevel(150), 20), 20.0);
    for (int32_t s : {0, 1, 2, 3, 4}) EXPECT_TRUE(IsAcceptableActivationStatus(s));
    for (int32_t s : {-1, 5, 7, 1000}) EXPECT_FALSE(IsAcceptableActivationStatus(s));
}

}  // namespace
