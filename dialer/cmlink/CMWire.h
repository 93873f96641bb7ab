// Little-endian reads and writes of the campaign-manager wire fields, and
// the fixed-field text rule: at most size - 1 bytes and always a NUL.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cmwire {

inline uint16_t GetU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline int32_t GetI32(const uint8_t* p) {
    return static_cast<int32_t>(GetU32(p));
}
inline uint64_t GetU64(const uint8_t* p) {
    return static_cast<uint64_t>(GetU32(p)) | static_cast<uint64_t>(GetU32(p + 4)) << 32;
}
inline int64_t GetI64(const uint8_t* p) {
    return static_cast<int64_t>(GetU64(p));
}
inline double GetF64(const uint8_t* p) {
    return std::bit_cast<double>(GetU64(p));
}

inline void PutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutI32(uint8_t* p, int32_t v) {
    PutU32(p, static_cast<uint32_t>(v));
}
inline void PutU64(uint8_t* p, uint64_t v) {
    PutU32(p, static_cast<uint32_t>(v));
    PutU32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline void PutI64(uint8_t* p, int64_t v) {
    PutU64(p, static_cast<uint64_t>(v));
}
inline void PutF64(uint8_t* p, double v) {
    PutU64(p, std::bit_cast<uint64_t>(v));
}

// A peer may fill a text field to the last byte: keep size - 1 of it.
inline void GetText(const uint8_t* p, size_t size, char* out) {
    size_t n = strnlen(reinterpret_cast<const char*>(p), size - 1);
    memcpy(out, p, n);
    memset(out + n, 0, size - n);
}
// Writes at most size - 1 bytes of the text and zero-fills the rest.
inline void PutText(uint8_t* p, size_t size, const char* text) {
    size_t n = strnlen(text, size - 1);
    memcpy(p, text, n);
    memset(p + n, 0, size - n);
}

}  // namespace cmwire
