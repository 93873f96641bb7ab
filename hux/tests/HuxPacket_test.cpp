// Byte layouts of TCP links checked against hand-written vectors, so that
// the encoder and decoder cannot merely agree with each other.
#include "hux/HuxPacket.h"

#include <gtest/gtest.h>

#include <vector>

#include "hux/HuxStatus.h"

namespace hux {
namespace {

// Copies n bytes into a vector so that EXPECT_EQ compares whole buffers and prints both sides when
// they differ.
std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) {
    return std::vector<uint8_t>(p, p + n);
}

// The header is four bytes: a 16-bit length with the low byte first, then one type byte, then one
// version byte. So 0x1234 encodes as 34 12, followed by 07 03.
TEST(HuxPacket, HeaderIsLittleEndianLengthThenTypeThenVersion) {
    uint8_t out[4];
    EncodeHeader({0x1234, 7, 3}, out);
    EXPECT_EQ(Bytes(out, 4), (std::vector<uint8_t>{0x34, 0x12, 0x07, 0x03}));
    const uint8_t in[4] = {0xFF, 0xFF, 0x18, 0x01};
    HuxPacketHeader h = DecodeHeader(in);
    EXPECT_EQ(h.length, 65535);
    EXPECT_EQ(h.type, 24);
    EXPECT_EQ(h.version, 1);
    // HeaderWord reads the same four bytes as one little-endian 32-bit value. The version lands in
    // the top byte, the type below it and the length in the low 16 bits: 01, 18, FFFF.
    EXPECT_EQ(HeaderWord(in), 0x0118FFFFu);
    EXPECT_EQ(HeaderFromWord(0x0118FFFFu).length, 65535);
    // A length whose two bytes differ tells the byte order apart.
    const uint8_t asym[4] = {0x34, 0x12, 0x07, 0x03};
    h = DecodeHeader(asym);
    EXPECT_EQ(h.length, 0x1234);
    EXPECT_EQ(h.type, 7);
    EXPECT_EQ(h.version, 3);
    EXPECT_EQ(HeaderWord(asym), 0x03071234u);
    h = HeaderFromWord(0x03071234u);
    EXPECT_EQ(h.length, 0x1234);
    EXPECT_EQ(h.type, 7);
    EXPECT_EQ(h.version, 3);
}

// Every field of the probe is little-endian. The sequence number has its top bit set, so a signed
// or truncated 32-bit path would show up in the last four bytes.
TEST(HuxPacket, ProbePacketStartsWithItsFixedHeader) {
    HuxRttProbe p{HUX_PROBE_REPORT | HUX_PROBE_TIMESTAMP | HUX_PROBE_ECHO,
                  0x01020304,
                  0x0A0B0C0D,
                  0x11,
                  0x22,
                  0x80000001};
    uint8_t out[HUX_PROBE_PACKET_SIZE];
    EncodeProbePacket(p, out);
    // The header's length byte and type byte are both 0x18 (24), which is the body size after the
    // 4-byte header. The three flags together encode as 7.
    const std::vector<uint8_t> expected = {
        0x18, 0x00, 0x18, 0x01,                          // header
        0x07, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01,  // flags, timestamp
        0x0D, 0x0C, 0x0B, 0x0A, 0x11, 0x00, 0x00, 0x00,  // echo, hold
        0x22, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80,  // report, sequence
    };
    EXPECT_EQ(Bytes(out, sizeof out), expected);
    // DecodeProbeBody is given only the body, starting past the header, and must rebuild the
    // record that was encoded.
    EXPECT_EQ(DecodeProbeBody(out + 4), p);
}

// Unlike the rest of the link, these handshakes put their 16-bit fields high byte first, after a
// lead byte 0xCD and a version byte 0. So 39501 is 9A 4D and 39999 is 9C 3F.
TEST(HuxPacket, PreQosHandshakesAreBigEndian) {
    uint8_t client[6];
    EncodePreQosClient({5, 39501}, client);
    EXPECT_EQ(Bytes(client, 6), (std::vector<uint8_t>{0xCD, 0x00, 0x00, 0x05, 0x9A, 0x4D}));
    uint8_t server[4];
    EncodePreQosServer(39999, server);
    EXPECT_EQ(Bytes(server, 4), (std::vector<uint8_t>{0xCD, 0x00, 0x9C, 0x3F}));
    uint16_t port = 0;
    EXPECT_EQ(DecodePreQosServer(server, &port), 0u);
    EXPECT_EQ(port, 39999);
    // Only the lead byte or only the version byte is altered, so each check must reject the
    // handshake on its own.
    const uint8_t wrongLead[4] = {0xCC, 0x00, 0x9C, 0x3F};
    const uint8_t wrongVersion[4] = {0xCD, 0x01, 0x9C, 0x3F};
    EXPECT_EQ(DecodePreQosServer(wrongLead, &port), HUX_E_BAD_HANDSHAKE);
    EXPECT_EQ(DecodePreQosServer(wrongVersion, &port), HUX_E_BAD_HANDSHAKE);
}

TEST(HuxPacket, QosClientHandshakeLayout) {
    HuxQosClientHandshake h;
    h.intervalUnits = 0x0102;
    h.heartbeatCount = 9;
    h.pingInterval = 0x0304;
    h.ackInterval = 0x0506;
    h.send.priority = 0x77;
    h.send.flags = 0x0C;
    h.recv.tokenRate = 0xAABBCCDD;
    uint8_t out[HUX_QOS_CLIENT_SIZE];
    EncodeQosClient(h, out);
    // The client preamble is 16 bytes: lead 0xCD, version 1, then intervalUnits, heartbeatCount,
    // pingInterval and ackInterval from byte 4 in little-endian order, and four zero bytes.
    EXPECT_EQ(Bytes(out, 16), (std::vector<uint8_t>{0xCD, 0x01, 0x00, 0x01, 0x02, 0x01, 0x09, 0x00,
                                                    0x04, 0x03, 0x06, 0x05, 0, 0, 0, 0}));
    EXPECT_EQ(out[16], 0x0C);  // send flow flags word, little-endian
    // The send flow starts at byte 16 and the receive flow at byte 84. With the 68-byte flow
    // layout checked in HuxQos_test, the send priority sits 60 bytes in and the receive token rate
    // 4 bytes into its flow.
    EXPECT_EQ(out[76], 0x77);  // the priority byte the server reads
    EXPECT_EQ(Bytes(out + 88, 4), (std::vector<uint8_t>{0xDD, 0xCC, 0xBB, 0xAA}));
    HuxQosClientHandshake back = DecodeQosClient(out);
    EXPECT_EQ(back.intervalUnits, 0x0102);
    EXPECT_EQ(back.send, h.send);
    EXPECT_EQ(back.recv, h.recv);
}

TEST(HuxPacket, QosServerHandshakeAcceptsVersionsZeroAndOneOnly) {
    HuxQosServerHandshake h;
    h.send.tokenRate = 0x01020304;
    h.recv.flags = 4;
    uint8_t out[HUX_QOS_SERVER_SIZE];
    EncodeQosServer(h, out);
    // The server preamble is only four bytes, so its send flow starts at byte 4 with the token
    // rate at 8, and the receive flow's flags word begins at 72.
    EXPECT_EQ(Bytes(out, 8), (std::vector<uint8_t>{0xCD, 0x01, 0x00, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(out + 8, 4), (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01}));
    EXPECT_EQ(out[72], 4);
    HuxQosServerHandshake back;
    // The version byte of an encoded buffer is patched in place. Decoding must accept 0 and 1,
    // report that byte back in version, and refuse 2.
    for (uint8_t v : {0, 1}) {
        out[1] = v;
        EXPECT_EQ(DecodeQosServer(out, &back), 0u) << int(v);
        EXPECT_EQ(back.version, v);
    }
    out[1] = 2;
    EXPECT_EQ(DecodeQosServer(out, &back), HUX_E_BAD_HANDSHAKE);
}

TEST(HuxPacket, HeartbeatSequenceIsBigEndian) {
    uint8_t out[4];
    EncodeHeartbeat(0x01020304, out);
    EXPECT_EQ(Bytes(out, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(DecodeHeartbeat(out), 0x01020304u);
}

TEST(HuxPacket, HeartbeatIntervalUnitsNeitherWrapNorSpin) {
    struct Case {
        int32_t units;
        uint16_t ms;
    } cases[] = {
        {5, 500},     {-1, HUX_NO_HEARTBEATS}, {-7, HUX_NO_HEARTBEATS}, {0, 100},
        {655, 65500}, {656, 0xFFFE},           {100000, 0xFFFE},        {0xFFFF, HUX_NO_HEARTBEATS},
    };
    // Units are hundreds of milliseconds: 5 gives 500 and 655 gives 65500. 656 would need 65600,
    // more than 16 bits hold, so it and anything larger clamp to 0xFFFE instead of wrapping. A
    // negative count or 0xFFFF means no heartbeats, and 0 gives 100.
    for (const Case& c : cases) EXPECT_EQ(HuxIntervalFromUnits(c.units), c.ms) << c.units;
    // The wire form maps both ways: 0xFFFF and HUX_NO_HEARTBEATS stand for each other, and 500 ms
    // is sent as 5.
    EXPECT_EQ(HuxIntervalFromWireUnits(0xFFFF), HUX_NO_HEARTBEATS);
    EXPECT_EQ(HuxIntervalFromWireUnits(0), 100);
    EXPECT_EQ(HuxIntervalToWireUnits(500), 5);
    EXPECT_EQ(HuxIntervalToWireUnits(HUX_NO_HEARTBEATS), 0xFFFF);
}

}  // namespace
}  // namespace hux
