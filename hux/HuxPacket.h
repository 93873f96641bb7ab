// Wire forms of TCP links: the packet header, the two handshake versions, the
// UDP heartbeat datagram and the round-trip probe body. Every field is
// written and read byte by byte in its stated order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hux/HuxQos.h"

namespace hux {

constexpr uint32_t HUX_HEADER_SIZE = 4;
constexpr uint32_t HUX_MAX_PAYLOAD = 65535;
constexpr uint8_t HUX_PROBE_TYPE = 24;
constexpr uint8_t HUX_PROBE_VERSION = 1;
constexpr uint32_t HUX_PROBE_BODY_SIZE = 24;
constexpr uint32_t HUX_PROBE_PACKET_SIZE = HUX_HEADER_SIZE + HUX_PROBE_BODY_SIZE;

constexpr uint8_t HUX_HANDSHAKE_LEAD = 0xCD;
constexpr uint32_t HUX_PREQOS_CLIENT_SIZE = 6;
constexpr uint32_t HUX_PREQOS_SERVER_SIZE = 4;
constexpr uint32_t HUX_QOS_CLIENT_SIZE = 152;
constexpr uint32_t HUX_QOS_SERVER_SIZE = 140;
constexpr uint32_t HUX_HEARTBEAT_SIZE = 4;

struct HuxPacketHeader {
    uint16_t length = 0;  // payload bytes
    uint8_t type = 0;
    uint8_t version = 0;
};

void EncodeHeader(const HuxPacketHeader& h, uint8_t out[HUX_HEADER_SIZE]);
HuxPacketHeader DecodeHeader(const uint8_t in[HUX_HEADER_SIZE]);
// The header as one word (byte 0 lowest), the form kept while pending.
uint32_t HeaderWord(const uint8_t in[HUX_HEADER_SIZE]);
HuxPacketHeader HeaderFromWord(uint32_t word);

// Heartbeat interval: the caller's 100 ms units to the 16-bit milliseconds a
// link keeps. Negative means none; 0 becomes one unit (a zero interval would
// make the heartbeat thread spin); values above the 16-bit range are held at
// its top instead of wrapping.
uint16_t HuxIntervalFromUnits(int32_t units);
// The same for the 16-bit units of a peer's handshake (0xFFFF: none).
uint16_t HuxIntervalFromWireUnits(uint16_t units);
// Milliseconds back to the handshake's units (0xFFFF for none).
uint16_t HuxIntervalToWireUnits(uint16_t ms);

struct HuxPreQosClientHandshake {
    uint16_t intervalUnits = 0xFFFF;  // 100 ms units
    uint16_t udpPort = 0;
};
void EncodePreQosClient(const HuxPreQosClientHandshake& h, uint8_t out[HUX_PREQOS_CLIENT_SIZE]);
void EncodePreQosServer(uint16_t udpPort, uint8_t out[HUX_PREQOS_SERVER_SIZE]);
// 0 or 0xE1030007 (lead byte, version byte 1 not 0).
uint32_t DecodePreQosServer(const uint8_t in[HUX_PREQOS_SERVER_SIZE], uint16_t* udpPort);

struct HuxQosClientHandshake {
    uint8_t lowest = 0;
    uint8_t highest = 1;
    uint16_t intervalUnits = 0xFFFF;
    uint8_t heartbeatCount = 0;
    uint16_t pingInterval = 0;  // seconds
    uint16_t ackInterval = 0;   // seconds
    HuxFlowSpec send;
    HuxFlowSpec recv;
};
void EncodeQosClient(const HuxQosClientHandshake& h, uint8_t out[HUX_QOS_CLIENT_SIZE]);
// Reads the 152-byte form (lead byte and layout version already known).
HuxQosClientHandshake DecodeQosClient(const uint8_t in[HUX_QOS_CLIENT_SIZE]);

struct HuxQosServerHandshake {
    uint8_t version = 1;
    HuxFlowSpec send;
    HuxFlowSpec recv;
};
void EncodeQosServer(const HuxQosServerHandshake& h, uint8_t out[HUX_QOS_SERVER_SIZE]);
// 0 or 0xE1030007 (lead byte, a version other than 0 or 1).
uint32_t DecodeQosServer(const uint8_t in[HUX_QOS_SERVER_SIZE], HuxQosServerHandshake* h);

void EncodeHeartbeat(uint32_t seq, uint8_t out[HUX_HEARTBEAT_SIZE]);
uint32_t DecodeHeartbeat(const uint8_t in[HUX_HEARTBEAT_SIZE]);

// Probe body flags.
constexpr uint32_t HUX_PROBE_REPORT = 1;
constexpr uint32_t HUX_PROBE_TIMESTAMP = 2;
constexpr uint32_t HUX_PROBE_ECHO = 4;

struct HuxRttProbe {
    uint32_t flags = 0;
    uint32_t timestamp = 0;
    uint32_t echoed = 0;
    uint32_t holdTime = 0;
    uint32_t rtt = 0;
    uint32_t reportSeq = 0;
    bool operator==(const HuxRttProbe&) const = default;
};
void EncodeProbeBody(const HuxRttProbe& p, uint8_t out[HUX_PROBE_BODY_SIZE]);
HuxRttProbe DecodeProbeBody(const uint8_t in[HUX_PROBE_BODY_SIZE]);
// Header and body: 28 bytes.
void EncodeProbePacket(const HuxRttProbe& p, uint8_t out[HUX_PROBE_PACKET_SIZE]);

}  // namespace hux
