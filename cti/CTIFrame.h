// The CTI frame as a whole: an 8-byte header (body length and message type,
// both 32-bit big-endian), then the fixed part and the tagged floating fields,
// with the limits and floating-header widths of protocol versions 2 to 24.
#pragma once

#include <cstdint>

namespace ctiframe {

constexpr int kHeaderSize = 8;
constexpr int kMaxFrame = 12500;  // the largest frame of any version
constexpr int kDataStructureTag = 74;
constexpr int kNamedVariableTag = 82;
constexpr int kNamedArrayTag = 83;

struct VersionLimits {
    int maxFrame;  // header included
    int maxType;
    int maxTag;
};

// Limits a receiver applies for a protocol version. Version 4, versions from
// 20 and any version outside 2 to 19 take the newest row.
VersionLimits LimitsFor(int version);

// A received body length below 0 or above the largest body cannot be a frame:
// the stream has lost its framing, and the connection drops that side.
inline bool BodyLengthAcceptable(int32_t bodyLength) {
    return bodyLength >= 0 && bodyLength <= kMaxFrame - kHeaderSize;
}

// Floating headers: 1-byte tag and length below version 20 (a 2-byte length
// for tag 74), 2-byte tag and length from version 20.
inline bool WideHeaders(int version) { return version >= 20; }

// Below version 20 a tag travels in one byte.
inline bool TagFits(int version, int tag) { return WideHeaders(version) || tag <= 0xFF; }

// Writes the floating header of a field whose value has `length` bytes;
// returns the header size, or -1 (nothing written) for a tag that the
// version's header cannot carry. The caller has checked the room.
int PutFloatingHeader(uint8_t* p, int version, int tag, int length);

// Reads a floating header at `p` with `left` bytes remaining. Returns the
// header size and sets tag and length, or 0 when fewer bytes than the whole
// header remain (nothing is read then).
int GetFloatingHeader(const uint8_t* p, int left, int version, int* tag, int* length);

}  // namespace ctiframe
