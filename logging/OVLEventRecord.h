// The version-6 event record: the unit of the console display, the binary
// log files and the event stream. Little-endian, at most 2088 bytes:
//
//   0  u32 total length (both length words included)   4  u8 version (6)
//   5  u8  system type   6 u8 system id   7 u8 status type
//   8  u32 status code  12 u32 reserved  16 u32 message id
//  20  u64 creation time (FILETIME, UTC)
//  28  u16 variable-part size  30 u16 raw data length
//  32  u8  number count  33 u8 string count  34 u8 side letter  35 u8 flags
//  36  variable part: process name, computer name, numbers as "%ld" text,
//      strings (each zero-terminated), zero padding to a multiple of 4, raw data
//  ... zero padding to a multiple of 4, then the total length again.
//
// No byte of the variable part lies beyond offset 2083.
//
// Everything here is a pure function on byte buffers; the library state and
// the dispatcher live elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

inline constexpr uint32_t kOVLMaxRecord = 2088;
inline constexpr uint8_t kOVLRecordVersion = 6;
inline constexpr uint32_t kOVLFixedPart = 36;           // bytes before the variable part
inline constexpr uint32_t kOVLLastVariableByte = 2083;  // last offset the variable part may use
inline constexpr uint32_t kOVLMaxVariablePart = kOVLLastVariableByte + 1 - kOVLFixedPart;  // 2048
inline constexpr uint32_t kOVLMinRecord = kOVLFixedPart + 4;
inline constexpr size_t kOVLMaxNameChars = 15;     // process and computer name
inline constexpr size_t kOVLMaxStringChars = 259;  // one string argument
inline constexpr int kOVLMaxArgs = 5;
inline constexpr uint8_t kOVLFlagDisplay = 0x80;
inline constexpr const char* kOVLTruncatedArg = "<Event Argument Truncated>";

// Field offsets from the record start.
namespace ovlrec {
inline constexpr size_t kLength = 0;
inline constexpr size_t kVersion = 4;
inline constexpr size_t kSystemType = 5;
inline constexpr size_t kSystemId = 6;
inline constexpr size_t kStatusType = 7;
inline constexpr size_t kStatusCode = 8;
inline constexpr size_t kReserved = 12;
inline constexpr size_t kMessageId = 16;
inline constexpr size_t kTime = 20;
inline constexpr size_t kVarSize = 28;
inline constexpr size_t kRawLength = 30;
inline constexpr size_t kNumberCount = 32;
inline constexpr size_t kStringCount = 33;
inline constexpr size_t kSide = 34;
inline constexpr size_t kFlags = 35;
inline constexpr size_t kVariable = 36;
}  // namespace ovlrec

// Little-endian field access.
inline uint16_t OVLGetU16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t OVLGetU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t OVLGetU64(const uint8_t* p) {
    return uint64_t(OVLGetU32(p)) | (uint64_t(OVLGetU32(p + 4)) << 32);
}
inline void OVLPutU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void OVLPutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void OVLPutU64(uint8_t* p, uint64_t v) {
    OVLPutU32(p, uint32_t(v));
    OVLPutU32(p + 4, uint32_t(v >> 32));
}

// A record buffer of the maximum size, as built and dispatched.
struct OVLRecord {
    uint8_t bytes[kOVLMaxRecord];
    uint32_t Length() const { return OVLGetU32(bytes); }
    uint32_t MessageId() const { return OVLGetU32(bytes + ovlrec::kMessageId); }
};
using OVLRecordPtr = std::unique_ptr<OVLRecord>;

// Everything that goes into one record.
struct OVLRecordFields {
    uint32_t messageId = 0;
    uint8_t statusType = 0;
    uint32_t statusCode = 0;
    uint8_t systemType = 0;
    uint8_t systemId = 0;
    char side = 0;
    uint64_t fileTime = 0;
    uint8_t flags = 0;
    const char* processName = "";
    const char* computerName = "";
    int numberCount = 0;
    int32_t numbers[kOVLMaxArgs] = {};
    int stringCount = 0;
    const char* strings[kOVLMaxArgs] = {};  // none null
    const void* rawData = nullptr;
    uint16_t rawLength = 0;
};

// Writes the record into out (room for kOVLMaxRecord bytes) and returns its
// total length; bytes past that length are left as they were. Texts and raw
// data are cut as the layout requires; counts are clamped to 0-5 and a sum of 5.
uint32_t OVLEncodeRecord(const OVLRecordFields& fields, uint8_t* out);

// Reader's view of one record; texts point into the record or at the
// truncation marker.
struct OVLParsedRecord {
    const char* processName = kOVLTruncatedArg;
    const char* computerName = kOVLTruncatedArg;
    int argCount = 0;  // numbers then strings
    const char* args[kOVLMaxArgs] = {};
    const uint8_t* raw = nullptr;
    uint16_t rawLength = 0;  // what actually lies inside the variable part
};

// Walks the variable part of a record given from its version byte, reading
// at most `available` bytes from there. A text that starts beyond the
// variable part, or is not terminated inside it, reads as
// "<Event Argument Truncated>". Returns false when even the fixed part is not
// available.
bool OVLParseRecord(const void* recordFromVersion, size_t available, OVLParsedRecord* out);

// Stricter check for records from outside (files, streams): length between
// 40 and both 2088 and available, a multiple of 4, version 6, the trailing
// length equal to the leading one, counts and sizes consistent. On failure
// the reason is written to *why when given.
bool OVLCheckRecord(const void* record, size_t available, std::string* why = nullptr);

// Converts a version-5 image to a version-6 image; both start at their
// version byte. Writes at most 32 + 2048 bytes and returns the number written,
// or 0 when the input is no version-5 image or the output is too small.
size_t OVLConvertV5Record(const void* v5, size_t v5Length, void* v6, size_t v6Capacity);

// Severity (bits 31-30), facility (27-16) and product index (27-24) of an id.
inline uint32_t OVLSeverity(uint32_t id) {
    return id >> 30;
}
inline uint32_t OVLFacility(uint32_t id) {
    return (id >> 16) & 0xfff;
}
inline uint32_t OVLProductIndex(uint32_t id) {
    return (id >> 24) & 0xf;
}
