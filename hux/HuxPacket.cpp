/*
 * Encodes and decodes the link's wire forms in caller-supplied arrays of the sizes the header
 * names, byte by byte, so host byte order never matters. The packet header, the QoS handshakes and
 * the probe body are little-endian; the pre-QoS handshakes and the heartbeat sequence are
 * big-endian. Heartbeat intervals are converted between 100 ms units and milliseconds with
 * clamping. The decoders that check anything check only the lead and version bytes.
 */
#include "hux/HuxPacket.h"

#include <cstring>

#include "hux/HuxStatus.h"

namespace hux {

namespace {

void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t GetLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint16_t GetBe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t GetLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The top of the held range, one below 0xFFFF.
constexpr uint16_t kMaxIntervalMs = 0xFFFE;

}  // namespace

void EncodeHeader(const HuxPacketHeader& h, uint8_t out[HUX_HEADER_SIZE]) {
    PutLe16(out, h.length);
    out[2] = h.type;
    out[3] = h.version;
}

HuxPacketHeader DecodeHeader(const uint8_t in[HUX_HEADER_SIZE]) {
    return {GetLe16(in), in[2], in[3]};
}

// Example: bytes 18 00 18 01 give the word 0x01180018, and HeaderFromWord turns it back into
// length 24, type 24, version 1, which is the probe header.
uint32_t HeaderWord(const uint8_t in[HUX_HEADER_SIZE]) {
    return GetLe32(in);
}

HuxPacketHeader HeaderFromWord(uint32_t word) {
    uint8_t b[4];
    PutLe32(b, word);
    return DecodeHeader(b);
}

uint16_t HuxIntervalFromUnits(int32_t units) {
    if (units < 0 || units == 0xFFFF) return HUX_NO_HEARTBEATS;
    if (units == 0) return 100;
    // Widened to 64 bits before multiplying: 5 units give 500 ms, and 700 units give 70000, which
    // is held at 0xFFFE.
    uint64_t ms = static_cast<uint64_t>(units) * 100;
    return ms > kMaxIntervalMs ? kMaxIntervalMs : static_cast<uint16_t>(ms);
}

// Every 16-bit value other than 0xFFFF is in range, so this adds only the wire's none marker ahead
// of the common rule.
uint16_t HuxIntervalFromWireUnits(uint16_t units) {
    if (units == 0xFFFF) return HUX_NO_HEARTBEATS;
    return HuxIntervalFromUnits(units);
}

uint16_t HuxIntervalToWireUnits(uint16_t ms) {
    if (ms == HUX_NO_HEARTBEATS) return 0xFFFF;
    // Truncates: 250 ms gives 2 units, and the 100 ms that 0 units became gives 1.
    return static_cast<uint16_t>(ms / 100);
}

void EncodePreQosClient(const HuxPreQosClientHandshake& h, uint8_t out[HUX_PREQOS_CLIENT_SIZE]) {
    out[0] = HUX_HANDSHAKE_LEAD;
    out[1] = 0;
    // Bytes 2 to 5 are big-endian, unlike in the QoS form.
    PutBe16(out + 2, h.intervalUnits);
    PutBe16(out + 4, h.udpPort);
}

void EncodePreQosServer(uint16_t udpPort, uint8_t out[HUX_PREQOS_SERVER_SIZE]) {
    out[0] = HUX_HANDSHAKE_LEAD;
    out[1] = 0;
    PutBe16(out + 2, udpPort);
}

uint32_t DecodePreQosServer(const uint8_t in[HUX_PREQOS_SERVER_SIZE], uint16_t* udpPort) {
    if (in[0] != HUX_HANDSHAKE_LEAD || in[1] != 0) return HUX_E_BAD_HANDSHAKE;
    *udpPort = GetBe16(in + 2);
    return 0;
}

void EncodeQosClient(const HuxQosClientHandshake& h, uint8_t out[HUX_QOS_CLIENT_SIZE]) {
    // Zeroed first, so bytes no field writes (7 and 12 to 15) go out as zero; send starts at 16
    // and recv at 84.
    std::memset(out, 0, HUX_QOS_CLIENT_SIZE);
    out[0] = HUX_HANDSHAKE_LEAD;
    out[1] = 1;
    out[2] = h.lowest;
    out[3] = h.highest;
    PutLe16(out + 4, h.intervalUnits);
    out[6] = h.heartbeatCount;
    PutLe16(out + 8, h.pingInterval);
    PutLe16(out + 10, h.ackInterval);
    h.send.Encode(out + 16);
    h.recv.Encode(out + 84);
}

HuxQosClientHandshake DecodeQosClient(const uint8_t in[HUX_QOS_CLIENT_SIZE]) {
    // Bytes 0 and 1 are not read, and nothing is validated.
    HuxQosClientHandshake h;
    h.lowest = in[2];
    h.highest = in[3];
    h.intervalUnits = GetLe16(in + 4);
    h.heartbeatCount = in[6];
    h.pingInterval = GetLe16(in + 8);
    h.ackInterval = GetLe16(in + 10);
    h.send = HuxFlowSpec::Decode(in + 16);
    h.recv = HuxFlowSpec::Decode(in + 84);
    return h;
}

void EncodeQosServer(const HuxQosServerHandshake& h, uint8_t out[HUX_QOS_SERVER_SIZE]) {
    std::memset(out, 0, HUX_QOS_SERVER_SIZE);
    out[0] = HUX_HANDSHAKE_LEAD;
    out[1] = h.version;
    h.send.Encode(out + 4);
    h.recv.Encode(out + 72);
}

uint32_t DecodeQosServer(const uint8_t in[HUX_QOS_SERVER_SIZE], HuxQosServerHandshake* h) {
    // Layout versions 0 and 1 are accepted; the version byte is kept so the caller can tell which
    // one the peer sent.
    if (in[0] != HUX_HANDSHAKE_LEAD || in[1] > 1) return HUX_E_BAD_HANDSHAKE;
    h->version = in[1];
    h->send = HuxFlowSpec::Decode(in + 4);
    h->recv = HuxFlowSpec::Decode(in + 72);
    return 0;
}

void EncodeHeartbeat(uint32_t seq, uint8_t out[HUX_HEARTBEAT_SIZE]) {
    // The sequence goes out big-endian: 0x01020304 is sent as 01 02 03 04.
    out[0] = static_cast<uint8_t>(seq >> 24);
    out[1] = static_cast<uint8_t>(seq >> 16);
    out[2] = static_cast<uint8_t>(seq >> 8);
    out[3] = static_cast<uint8_t>(seq);
}

uint32_t DecodeHeartbeat(const uint8_t in[HUX_HEARTBEAT_SIZE]) {
    return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3];
}

void EncodeProbeBody(const HuxRttProbe& p, uint8_t out[HUX_PROBE_BODY_SIZE]) {
    // Six little-endian words at 4-byte steps fill the 24-byte body.
    PutLe32(out, p.flags);
    PutLe32(out + 4, p.timestamp);
    PutLe32(out + 8, p.echoed);
    PutLe32(out + 12, p.holdTime);
    PutLe32(out + 16, p.rtt);
    PutLe32(out + 20, p.reportSeq);
}

HuxRttProbe DecodeProbeBody(const uint8_t in[HUX_PROBE_BODY_SIZE]) {
    HuxRttProbe p;
    p.flags = GetLe32(in);
    p.timestamp = GetLe32(in + 4);
    p.echoed = GetLe32(in + 8);
    p.holdTime = GetLe32(in + 12);
    p.rtt = GetLe32(in + 16);
    p.reportSeq = GetLe32(in + 20);
    return p;
}

void EncodeProbePacket(const HuxRttProbe& p, uint8_t out[HUX_PROBE_PACKET_SIZE]) {
    // The header's length is the body alone, 24, not the 28 bytes written.
    EncodeHeader({static_cast<uint16_t>(HUX_PROBE_BODY_SIZE), HUX_PROBE_TYPE, HUX_PROBE_VERSION},
                 out);
    EncodeProbeBody(p, out + HUX_HEADER_SIZE);
}

}  // namespace hux
