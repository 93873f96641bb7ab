/*
 * Parses the fixed RTP header of a received datagram and builds μ-law silence packets in place.
 * InitializeRTPFields checks the length, version and extension bit before it trusts any other
 * field, then works out the header and payload lengths from the CSRC count and the padding.
 * MakeSilence writes a minimal header and payload, then reparses them so the cached fields match
 * the bytes.
 */
#include "telephony/cpa/CRTPPacket.h"

#include <cstring>

#include "logging/OVL.h"

namespace {

constexpr const char* kWhere = "(RTPPacket)\tInitializeRTPFields()";

uint16_t Read16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t Read32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

bool CRTPPacket::InitializeRTPFields(size_t length) {
    // The lengths are zeroed first, so a refused packet reports an empty payload rather than the
    // values left from the buffer's last use.
    m_length = length;
    m_headerLength = 0;
    m_payloadLength = 0;
    if (length > RTP_PACKET_SIZE) {
        OVLTraceMessage("%s: RTP packet length of: [%d] is more than the buffer of: [%d].", kWhere,
                        static_cast<int>(length), static_cast<int>(RTP_PACKET_SIZE));
        return false;
    }
    if (length < RTP_HEADER_SIZE) {
        OVLTraceMessage("%s: RTP packet length of: [%d] is less than the minimum header size.",
                        kWhere, static_cast<int>(length));
        return false;
    }
    m_version = m_raw[0] >> 6;
    if (m_version != 2) {
        OVLTraceMessage(
            "%s: RTP packet version of: [%d] is not handled. Version: [%d] is required.", kWhere,
            m_version, 2);
        return false;
    }
    m_padding = (m_raw[0] & 0x20) != 0;
    // The last byte of a padded packet holds the number of padding bytes, that byte included.
    m_paddingLength = m_padding ? m_raw[length - 1] : 0;
    m_extension = (m_raw[0] & 0x10) != 0;
    if (m_extension) {
        OVLTraceMessage("%s: RTP packet extensions are not handled.", kWhere);
        return false;
    }
    m_csrcCount = m_raw[0] & 0x0F;
    m_marker = (m_raw[1] & 0x80) != 0;
    m_payloadType = m_raw[1] & 0x7F;
    m_sequence = Read16(m_raw + 2);
    m_timestamp = Read32(m_raw + 4);
    m_ssrc = Read32(m_raw + 8);
    // Each CSRC adds 4 bytes to the 12-byte header, so a CSRC count of 2 makes a 20-byte header.
    const size_t header = RTP_HEADER_SIZE + 4 * static_cast<size_t>(m_csrcCount);
    if (length < header + m_paddingLength) {
        OVLTraceMessage("%s: RTP packet length of: [%d] is less than the calculated header size.",
                        kWhere, static_cast<int>(length));
        return false;
    }
    m_headerLength = header;
    // Example: a 172-byte packet with no CSRCs or padding has a 160-byte payload, which is 20 ms
    // of G.711.
    m_payloadLength = length - header - m_paddingLength;
    return true;
}

void CRTPPacket::MakeSilence(size_t payloadLength, uint16_t sequence, uint32_t timestamp) {
    // Capped so the payload fits in the buffer after the 12-byte header.
    if (payloadLength > RTP_PACKET_SIZE - RTP_HEADER_SIZE)
        payloadLength = RTP_PACKET_SIZE - RTP_HEADER_SIZE;
    // Version 2 with no padding, extension or CSRCs; the SSRC is zeroed below.
    m_raw[0] = 0x80;
    m_raw[1] = static_cast<uint8_t>(RTP_PAYLOAD_PCMU);
    m_raw[2] = static_cast<uint8_t>(sequence >> 8);
    m_raw[3] = static_cast<uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) m_raw[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    std::memset(m_raw + 8, 0, 4);
    std::memset(m_raw + RTP_HEADER_SIZE, 0xFF, payloadLength);
    InitializeRTPFields(RTP_HEADER_SIZE + payloadLength);
}
