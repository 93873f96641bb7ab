// Campaign-manager messages: the message table, the record and message
// layouts, and their codecs. Everything is read and written field by field
// from the checked-in tables (CMMessages.def, CMLayouts.def); a payload from
// the campaign manager is checked against the table before any field of it
// is read, and a list is never read past the packet that carries it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

inline constexpr uint32_t CM_MAX_PAYLOAD = 4024;  // bytes of one message
inline constexpr int32_t CM_CLIENT_TYPE_DIALER = 10;
inline constexpr int32_t CM_DIALER_TYPE_IP = 2;
inline constexpr int32_t CM_DIALER_TYPE_SIP = 3;
inline constexpr int32_t CM_PROTOCOL_MAJOR = 12;
inline constexpr int32_t CM_PROTOCOL_MINOR = 6;
inline constexpr int32_t CM_PROTOCOL_BUILD = 1;
inline constexpr uint16_t CM_REGISTRATION_MARK = 4705;
inline constexpr int32_t CM_MAX_PORTS = 4000;  // of a whole port map

enum CMDirection : uint8_t { CM_DIR_LOCAL, CM_DIR_IN, CM_DIR_OUT };

enum CMMessageType : int32_t {
#define CM_MESSAGE(sym, type, dir, size, countOff, itemsOff, itemSize, maxItems) sym = type,
#include "dialer/cmlink/CMMessages.def"
#undef CM_MESSAGE
};

struct CMMessageInfo {
    int32_t type;
    const char* name;
    CMDirection direction;
    uint32_t size;  // of a list: everything before the first item
    uint32_t countOffset;
    uint32_t itemsOffset;
    uint32_t itemSize;  // 0: not a list
    uint32_t maxItems;
    constexpr bool IsList() const { return itemSize != 0; }
};

std::span<const CMMessageInfo> CMMessageTable();
// Null for a type the table does not know.
const CMMessageInfo* CMFindMessage(int32_t type);

enum class CMStatus {
    Ok,
    UnknownType,        // not in the table (the dispatch thread logs and drops these)
    TooShort,           // shorter than the type's layout
    TooLong,            // more than one payload can carry (encoding only)
    NegativeCount,      // a list count below 0
    TooManyItems,       // more items than one packet may carry
    CountBeyondPacket,  // header + count x item size runs past the payload
};
const char* CMStatusText(CMStatus status);

// The payload's first word; -1 when it is shorter than 4 bytes.
int32_t CMMessageTypeOf(const uint8_t* payload, size_t length);
// Checks a payload against the table: a known type, long enough for its
// layout, and for a list a count in 0..max whose items lie inside the
// payload. Reads nothing else.
CMStatus CMCheckMessage(const uint8_t* payload, size_t length);

// ---- Layouts ------------------------------------------------------------------
// One struct per layout of CMLayouts.def, with CMDecode (from kSize bytes,
// texts cut to their field less one and terminated) and CMEncode (kSize
// bytes, unlisted bytes zero).

#define CM_LAYOUT(layout, size) \
    struct layout {             \
        static constexpr uint32_t kSize = size;
#define CM_I32(layout, field, off) int32_t field = 0;
#define CM_U32(layout, field, off) uint32_t field = 0;
#define CM_U16(layout, field, off) uint16_t field = 0;
#define CM_U8(layout, field, off) uint8_t field = 0;
#define CM_I64(layout, field, off) int64_t field = 0;
#define CM_U64(layout, field, off) uint64_t field = 0;
#define CM_F64(layout, field, off) double field = 0;
#define CM_TEXT(layout, field, off, size) char field[size] = {};
#define CM_BYTES(layout, field, off, size) uint8_t field[size] = {};
#define CM_END(layout)                              \
    bool operator==(const layout&) const = default; \
    }                                               \
    ;                                               \
    void CMDecode(const uint8_t* p, layout* out);   \
    void CMEncode(const layout& in, uint8_t* p);
#include "dialer/cmlink/CMLayouts.def"

enum class CMFieldKind : uint8_t { I32, U32, U16, U8, I64, U64, F64, Text, Bytes };
struct CMFieldInfo {
    const char* name;
    CMFieldKind kind;
    uint32_t offset;
    uint32_t width;
};
struct CMLayoutInfo {
    const char* name;
    uint32_t size;
    std::span<const CMFieldInfo> fields;
};
std::span<const CMLayoutInfo> CMLayoutTable();

// ---- Whole messages -------------------------------------------------------------

// A fixed-layout message: checked against the table, then decoded.
template <class T>
CMStatus CMDecodeMessage(const uint8_t* payload, size_t length, T* out) {
    CMStatus s = CMCheckMessage(payload, length);
    if (s != CMStatus::Ok) return s;
    if (length < T::kSize) return CMStatus::TooShort;
    CMDecode(payload, out);
    return CMStatus::Ok;
}

template <class T>
std::vector<uint8_t> CMEncodeMessage(const T& in) {
    std::vector<uint8_t> out(T::kSize);
    CMEncode(in, out.data());
    return out;
}

// The four list messages: the header, their own words, and the items.
struct CMPortMap {  // 220; a count of 0 ends the map
    CMHeader Header{CM_MSG_PORT_MAP};
    std::vector<CMPortMapEntry> Entries;
};
struct CMCustomerRecords {  // 230
    CMHeader Header{CM_MSG_CUSTOMER_RECORDS};
    int32_t SkillGroupID = 0;
    std::vector<CMDialingListRecord> Records;
    // Each record as it arrived; it goes back unchanged inside its result.
    std::vector<std::array<uint8_t, CMDialingListRecord::kSize>> Raw;
};
struct CMSkillGroups {  // 280
    CMHeader Header{CM_MSG_SKILL_GROUPS};
    std::vector<CMSkillGroupRecord> Groups;
};
struct CMCallbackRecords {  // 510
    CMHeader Header{CM_MSG_CALLBACK_RECORDS};
    std::vector<CMPersonalCallbackRecord> Records;
    std::vector<std::array<uint8_t, CMPersonalCallbackRecord::kSize>> Raw;
};

CMStatus CMDecodePortMap(const uint8_t* payload, size_t length, CMPortMap* out);
CMStatus CMDecodeCustomerRecords(const uint8_t* payload, size_t length, CMCustomerRecords* out);
CMStatus CMDecodeSkillGroups(const uint8_t* payload, size_t length, CMSkillGroups* out);
CMStatus CMDecodeCallbackRecords(const uint8_t* payload, size_t length, CMCallbackRecords* out);

// The header's count is set from the items. An empty vector and TooManyItems
// when there are more items than one packet carries.
std::vector<uint8_t> CMEncodePortMap(const CMPortMap& in, CMStatus* status = nullptr);
std::vector<uint8_t> CMEncodeCustomerRecords(const CMCustomerRecords& in,
                                             CMStatus* status = nullptr);
std::vector<uint8_t> CMEncodeSkillGroups(const CMSkillGroups& in, CMStatus* status = nullptr);
std::vector<uint8_t> CMEncodeCallbackRecords(const CMCallbackRecords& in,
                                             CMStatus* status = nullptr);

// Messages the dialer builds.
CMRegistration CMMakeRegistration(const char* computerName, uint16_t dialerType,
                                  const char* dialerName, int32_t dialerState);
CMDialerStatus CMMakeDialerStatus(int32_t status);
CMRecordRequest CMMakeRecordRequest(int32_t recordsWanted, int32_t skillGroupId);

// The ports of the two sides for an instance number.
inline constexpr int32_t CMSideAPort(int32_t instance) {
    return 40032 + 40 * instance;
}
inline constexpr int32_t CMSideBPort(int32_t instance) {
    return 41036 + 40 * instance;
}
