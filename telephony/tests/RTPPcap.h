// A capture file of an RTP stream, as SIPp's play_pcap_audio replays it:
// Ethernet, IPv4 and UDP around one RTP packet of 20 ms per record.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace rtptest {

namespace detail {

// Le16 and Le32 append the low byte first, which is the pcap file byte order. Be16 and Be32 append
// the high byte first, which is the network order used by the IP, UDP and RTP headers.
inline void Le32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Le16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Be16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void Be32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace detail

// Writes G.711 bytes as 160-byte RTP packets of the payload type, 20 ms apart.
inline bool WriteRtpPcap(const std::string& path, const std::vector<uint8_t>& coded,
                         uint8_t payloadType) {
    using namespace detail;
    std::vector<uint8_t> f;
    // The pcap global header: magic, version 2.4, time zone 0, accuracy 0, snap length 65535, then
    // link type 1.
    Le32(f, 0xA1B2C3D4);  // microsecond timestamps
    Le16(f, 2);
    Le16(f, 4);
    Le32(f, 0);
    Le32(f, 0);
    Le32(f, 65535);
    Le32(f, 1);  // Ethernet
    const size_t kPacket = 160;
    uint16_t seq = 1;
    // Only whole 160-byte chunks are written, so a trailing partial chunk is dropped. For example,
    // 400 bytes give two packets.
    for (size_t at = 0; at + kPacket <= coded.size(); at += kPacket, ++seq) {
        // 0x80 is RTP version 2 with no padding, extension or CSRCs. The marker bit is 0, and the
        // payload type follows.
        std::vector<uint8_t> rtp = {0x80, payloadType};
        Be16(rtp, seq);
        // G.711 carries one byte per 8 kHz sample, so the byte offset serves as the timestamp: 0,
        // 160, 320, and so on.
        Be32(rtp, static_cast<uint32_t>(at));
        Be32(rtp, 0x5A5A0001);
        rtp.insert(rtp.end(), coded.begin() + at, coded.begin() + at + kPacket);
        // 0x45 is IPv4 with a 20-byte header. Total length = 20 + 8 + 172 = 200 for a 160-byte
        // payload.
        std::vector<uint8_t> ip = {0x45, 0};
        Be16(ip, static_cast<uint16_t>(20 + 8 + rtp.size()));
        Be16(ip, seq);
        Be16(ip, 0);
        ip.push_back(64);
        ip.push_back(17);  // UDP
        Be16(ip, 0);       // checksum, below
        for (int i = 0; i < 2; ++i) ip.insert(ip.end(), {127, 0, 0, 1});
        uint32_t sum = 0;
        // The checksum field is still zero here. The ten 16-bit words are summed, carries are
        // folded back in, and the complement goes into bytes 10 and 11.
        for (size_t i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<uint8_t>(~sum >> 8);
        ip[11] = static_cast<uint8_t>(~sum);
        Be16(ip, 20000);  // UDP ports
        Be16(ip, 30000);
        Be16(ip, static_cast<uint16_t>(8 + rtp.size()));
        Be16(ip, 0);  // no UDP checksum
        ip.insert(ip.end(), rtp.begin(), rtp.end());
        // Both MAC addresses are six 0x02 bytes, followed by EtherType 0x0800 (IPv4). Frame length
        // = 14 + 200 = 214.
        std::vector<uint8_t> frame(12, 0x02);
        Be16(frame, 0x0800);
        frame.insert(frame.end(), ip.begin(), ip.end());
        // Record time is (seq - 1) × 20000 µs. For example, seq 51 gives 1,000,000 µs, which is
        // stored as 1 s and 0 µs.
        const uint64_t us = static_cast<uint64_t>(seq - 1) * 20000;
        Le32(f, static_cast<uint32_t>(us / 1000000));
        Le32(f, static_cast<uint32_t>(us % 1000000));
        Le32(f, static_cast<uint32_t>(frame.size()));
        Le32(f, static_cast<uint32_t>(frame.size()));
        f.insert(f.end(), frame.begin(), frame.end());
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    // Returns false if the file could not be opened or written.
    return static_cast<bool>(out);
}

}  // namespace rtptest
