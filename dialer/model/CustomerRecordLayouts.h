// Offsets and widths of the customer record layouts, read from
// CMLayouts.def, and the little-endian field access on raw
// record bytes. Records stay as bytes so that everything the dialer does not
// touch (padding included) goes back to the campaign manager as it came.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

enum class RecordFieldKind { I32, U32, U16, U8, I64, U64, F64, TEXT, BYTES, PAD };

struct RecordFieldInfo {
    const char* name;
    int offset;
    size_t width;
    RecordFieldKind kind;
};

// Offsets and widths of every record layout of CMLayouts.def, one namespace
// per layout: cmoff::CMDialingListRecord::Phone, ...PhoneWidth, ...kSize.
namespace cmoff {
#define CM_FIELD_AT(field, off, width)   \
    inline constexpr size_t field = off; \
    inline constexpr size_t field##Width = width;
#define CM_LAYOUT(layout, size) \
    namespace layout {          \
    inline constexpr size_t kSize = size;
#define CM_I32(layout, field, off) CM_FIELD_AT(field, off, 4)
#define CM_U32(layout, field, off) CM_FIELD_AT(field, off, 4)
#define CM_U16(layout, field, off) CM_FIELD_AT(field, off, 2)
#define CM_U8(layout, field, off) CM_FIELD_AT(field, off, 1)
#define CM_I64(layout, field, off) CM_FIELD_AT(field, off, 8)
#define CM_U64(layout, field, off) CM_FIELD_AT(field, off, 8)
#define CM_F64(layout, field, off) CM_FIELD_AT(field, off, 8)
#define CM_TEXT(layout, field, off, size) CM_FIELD_AT(field, off, size)
#define CM_BYTES(layout, field, off, size) CM_FIELD_AT(field, off, size)
#define CM_PAD(layout, field, off, size) CM_FIELD_AT(field, off, size)
#define CM_END(layout) }
#include "dialer/cmlink/CMLayouts.def"
#undef CM_FIELD_AT
}  // namespace cmoff

// Dialing-list record (message 230).
namespace dlr = cmoff::CMDialingListRecord;
// Personal-callback record (message 510).
namespace pcb = cmoff::CMPersonalCallbackRecord;

// Result message (170 regular, 530 personal callback).
namespace res {
inline constexpr size_t kSize = 520;
inline constexpr size_t kRegularHeader = 272;
inline constexpr size_t kCallbackHeader = 232;
inline constexpr int32_t kTypeRegular = 170;
inline constexpr int32_t kTypeCallback = 530;
inline constexpr int32_t kClientType = 10;

struct Field {
    int regular;   // -1: not in the regular form
    int callback;  // -1: not in the callback form
    size_t width;
};
// Both forms' offsets come from their layouts in CMLayouts.def.
#define RES_BOTH(name)                                                           \
    inline constexpr Field name{static_cast<int>(cmoff::CMCustomerResult::name), \
                                static_cast<int>(cmoff::CMCallbackResult::name), \
                                cmoff::CMCustomerResult::name##Width};           \
    static_assert(cmoff::CMCustomerResult::name##Width == cmoff::CMCallbackResult::name##Width);
#define RES_REGULAR(name)                                                            \
    inline constexpr Field name{static_cast<int>(cmoff::CMCustomerResult::name), -1, \
                                cmoff::CMCustomerResult::name##Width};
RES_BOTH(MessageType)
RES_BOTH(ClientType)
RES_BOTH(CallResult)
RES_BOTH(CallbackYear)
RES_BOTH(CallbackMonth)
RES_BOTH(CallbackDay)
RES_BOTH(CallbackHour)
RES_BOTH(CallbackMinute)
RES_REGULAR(SkillGroupID)
RES_REGULAR(AgentID)
RES_BOTH(WrapupData)
RES_BOTH(CallGUID)
RES_BOTH(RouterCallKey)
RES_BOTH(RouterCallKeyDay)
RES_BOTH(SIPResponseCode)
RES_BOTH(CallDuration)
RES_BOTH(SIPFailureCode)
RES_BOTH(ReservationTime)
RES_BOTH(PreviewTime)
RES_BOTH(pickupT)
RES_BOTH(maxActGlitchT)
RES_BOTH(numActGlitch)
RES_BOTH(valSpeechT)
RES_BOTH(maxPSSGlitchT)
RES_BOTH(numPSSGlitch)
RES_BOTH(silenceP)
RES_BOTH(termToneDetT)
RES_BOTH(noiseTH)
RES_BOTH(actTh)
RES_BOTH(Q850Cause)
RES_BOTH(GWHost)
#undef RES_BOTH
#undef RES_REGULAR
static_assert(kRegularHeader == cmoff::CMCustomerResult::Record);
static_assert(kCallbackHeader == cmoff::CMCallbackResult::Record);
static_assert(kSize == cmoff::CMCustomerResult::kSize && kSize == cmoff::CMCallbackResult::kSize);
}  // namespace res

// The tables themselves, for checks and dumps.
extern const RecordFieldInfo* const kDialingListFields;
extern const size_t kDialingListFieldCount;
extern const RecordFieldInfo* const kCallbackFields;
extern const size_t kCallbackFieldCount;
extern const RecordFieldInfo* const kSkillGroupRecordFields;
extern const size_t kSkillGroupRecordFieldCount;

namespace recbytes {

inline int32_t GetI32(const uint8_t* p, size_t off) {
    p += off;
    return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                                uint32_t{p[3]} << 24);
}
inline void PutI32(uint8_t* p, size_t off, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    p += off;
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}
inline uint16_t GetU16(const uint8_t* p, size_t off) {
    return static_cast<uint16_t>(p[off] | p[off + 1] << 8);
}
inline void PutU16(uint8_t* p, size_t off, uint16_t v) {
    p[off] = static_cast<uint8_t>(v);
    p[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline int64_t GetI64(const uint8_t* p, size_t off) {
    const uint64_t lo = static_cast<uint32_t>(GetI32(p, off));
    const uint64_t hi = static_cast<uint32_t>(GetI32(p, off + 4));
    return static_cast<int64_t>(lo | hi << 32);
}
inline void PutI64(uint8_t* p, size_t off, int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    PutI32(p, off, static_cast<int32_t>(static_cast<uint32_t>(u)));
    PutI32(p, off + 4, static_cast<int32_t>(static_cast<uint32_t>(u >> 32)));
}
inline double GetF64(const uint8_t* p, size_t off) {
    const uint64_t lo = static_cast<uint32_t>(GetI32(p, off));
    const uint64_t hi = static_cast<uint32_t>(GetI32(p, off + 4));
    return std::bit_cast<double>(lo | hi << 32);
}
// The text up to its terminator (the field always holds one).
inline std::string_view GetText(const uint8_t* p, size_t off, size_t width) {
    const char* s = reinterpret_cast<const char*>(p + off);
    size_t n = 0;
    while (n + 1 < width && s[n] != '\0') ++n;
    return std::string_view(s, n);
}
// Cut at width - 1, zero-filled to the end of the field.
void PutText(uint8_t* p, size_t off, size_t width, std::string_view text);
// Forces the terminator into the last byte of the field.
inline void TerminateText(uint8_t* p, size_t off, size_t width) {
    p[off + width - 1] = 0;
}

}  // namespace recbytes
