// Builders of RTP datagrams and packets for the analysis tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "telephony/cpa/CRTPPacket.h"

namespace rtptest {

// A version-2 datagram with the given header fields and payload bytes.
inline std::vector<uint8_t> Datagram(uint16_t seq, uint32_t ts, size_t payloadLength,
                                     uint8_t payloadType = 0, uint8_t fill = 0xFF,
                                     uint32_t ssrc = 0x11223344) {
    std::vector<uint8_t> d(12 + payloadLength, fill);
    d[0] = 0x80;
    d[1] = payloadType;
    d[2] = static_cast<uint8_t>(seq >> 8);
    d[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) {
        d[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        d[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    return d;
}

// A parsed packet of 20 ms (160 bytes) unless told otherwise.
inline std::unique_ptr<CRTPPacket> Packet(uint16_t seq, uint32_t ts, size_t payloadLength = 160,
                                          uint8_t payloadType = 0) {
    auto p = std::make_unique<CRTPPacket>();
    const std::vector<uint8_t> d = Datagram(seq, ts, payloadLength, payloadType);
    std::copy(d.begin(), d.end(), p->Buffer());
    p->InitializeRTPFields(d.size());
    return p;
}

}  // namespace rtptest
