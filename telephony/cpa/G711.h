// G.711 expansion to 16-bit linear samples, one table per law indexed by
// the code byte.
#pragma once

#include <array>
#include <cstdint>

namespace g711 {

// μ-law: the 14-bit expansion shifted left by 2 (-32124 to 32124).
constexpr int16_t MuLawSample(uint8_t code) {
    const int u = static_cast<uint8_t>(~code);
    int t = (((u & 0x0F) << 3) + 0x84) << ((u & 0x70) >> 4);
    return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// A-law: the 13-bit expansion times 8 (-32256 to 32256).
constexpr int16_t ALawSample(uint8_t code) {
    const int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0) {
        t += 8;
    } else {
        t += 0x108;
        t <<= seg - 1;
    }
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

template <int16_t (*F)(uint8_t)>
constexpr std::array<int16_t, 256> MakeTable() {
    std::array<int16_t, 256> table{};
    for (int i = 0; i < 256; ++i) table[i] = F(static_cast<uint8_t>(i));
    return table;
}

inline constexpr std::array<int16_t, 256> kMuLaw = MakeTable<MuLawSample>();
inline constexpr std::array<int16_t, 256> kALaw = MakeTable<ALawSample>();

}  // namespace g711
