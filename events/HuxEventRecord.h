// What a campaign-manager socket hands its listeners: one received packet
// (or a link up/down record made by the receive thread), copied whole by
// each listener onto its own thread.
#pragma once

#include <cstdint>
#include <cstring>

inline constexpr uint32_t HUX_MAX_CM_PAYLOAD = 4024;
inline constexpr int32_t HUX_RECORD_LINK_UP = 100;
inline constexpr int32_t HUX_RECORD_LINK_DOWN = 110;

struct HuxEventRecord {
    int32_t m_nConnection = 0;                   // transport connection the packet arrived on
    uint16_t m_usLength = 0;                     // payload bytes, as in the packet header
    uint8_t m_byType = 0;                        // header type byte (0 on this link)
    uint8_t m_byVersion = 0;                     // header version byte (0 on this link)
    uint8_t m_payload[HUX_MAX_CM_PAYLOAD] = {};  // one campaign-manager message

    // The message type: the payload's first word, little-endian; -1 when the
    // payload is too short to hold one.
    int32_t MessageType() const {
        if (m_usLength < 4) return -1;
        return static_cast<int32_t>(
            static_cast<uint32_t>(m_payload[0]) | static_cast<uint32_t>(m_payload[1]) << 8 |
            static_cast<uint32_t>(m_payload[2]) << 16 | static_cast<uint32_t>(m_payload[3]) << 24);
    }
};
static_assert(sizeof(HuxEventRecord) == 4032, "listeners copy the record as 4032 bytes");
