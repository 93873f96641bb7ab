// One RTP datagram buffer, reused through the packet pool, and its parsed
// header.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t RTP_PACKET_SIZE = 1024;
inline constexpr size_t RTP_HEADER_SIZE = 12;
inline constexpr int32_t RTP_PAYLOAD_PCMU = 0;
inline constexpr int32_t RTP_PAYLOAD_PCMA = 8;
// G.711 runs at 8000 samples a second, one byte each.
inline constexpr int32_t RTP_BYTES_PER_MS = 8;

class CRTPPacket {
public:
    // Parses the header of the first length bytes of the buffer; false for a
    // datagram that must be dropped (nothing past length is read).
    bool InitializeRTPFields(size_t length);
    // Turns the buffer into a packet of μ-law silence (0xFF bytes).
    void MakeSilence(size_t payloadLength, uint16_t sequence, uint32_t timestamp);

    uint8_t* Buffer() { return m_raw; }
    const uint8_t* Buffer() const { return m_raw; }
    size_t Length() const { return m_length; }

    bool Padding() const { return m_padding; }
    size_t PaddingLength() const { return m_paddingLength; }
    int32_t Version() const { return m_version; }
    bool Extension() const { return m_extension; }
    int32_t CsrcCount() const { return m_csrcCount; }
    bool Marker() const { return m_marker; }
    int32_t PayloadType() const { return m_payloadType; }
    uint16_t Sequence() const { return m_sequence; }
    uint32_t Timestamp() const { return m_timestamp; }
    uint32_t Ssrc() const { return m_ssrc; }
    size_t HeaderLength() const { return m_headerLength; }
    const uint8_t* Payload() const { return m_raw + m_headerLength; }
    size_t PayloadLength() const { return m_payloadLength; }
    // Play-out time of the payload in whole ms.
    int32_t DurationMs() const { return static_cast<int32_t>(m_payloadLength * 1000 / 8000); }

private:
    uint8_t m_raw[RTP_PACKET_SIZE] = {};
    size_t m_length = 0;
    bool m_padding = false;
    size_t m_paddingLength = 0;
    int32_t m_version = 0;
    bool m_extension = false;
    int32_t m_csrcCount = 0;
    bool m_marker = false;
    int32_t m_payloadType = 0;
    uint16_t m_sequence = 0;
    uint32_t m_timestamp = 0;
    uint32_t m_ssrc = 0;
    size_t m_headerLength = 0;
    size_t m_payloadLength = 0;
};
