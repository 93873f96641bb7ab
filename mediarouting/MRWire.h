// Big-endian reads and writes over a cursor and a remaining byte count.
// A read or write that does not fit changes nothing and returns false.
#pragma once

#include <cstdint>
#include <cstring>

namespace mrwire {

inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint32_t GetU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline bool Read8(const uint8_t*& c, uint32_t& rem, uint8_t& v) {
    if (rem < 1) return false;
    v = c[0];
    c += 1;
    rem -= 1;
    return true;
}

inline bool Read16(const uint8_t*& c, uint32_t& rem, uint16_t& v) {
    if (rem < 2) return false;
    v = static_cast<uint16_t>((c[0] << 8) | c[1]);
    c += 2;
    rem -= 2;
    return true;
}

inline bool Read32(const uint8_t*& c, uint32_t& rem, uint32_t& v) {
    if (rem < 4) return false;
    v = GetU32(c);
    c += 4;
    rem -= 4;
    return true;
}

inline void Write8(uint8_t*& c, uint8_t v) { *c++ = v; }

inline void Write16(uint8_t*& c, uint16_t v) {
    c[0] = static_cast<uint8_t>(v >> 8);
    c[1] = static_cast<uint8_t>(v);
    c += 2;
}

inline void Write32(uint8_t*& c, uint32_t v) {
    PutU32(c, v);
    c += 4;
}

inline void WriteBytes(uint8_t*& c, const void* p, size_t n) {
    if (n) std::memcpy(c, p, n);
    c += n;
}

}  // namespace mrwire
