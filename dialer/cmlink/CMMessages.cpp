/*
 * Builds the campaign-manager message table and the layout codecs from the .def files. Including
 * CMLayouts.def four times, each time with different macro definitions, generates the CMDecode
 * functions, the zero-filling CMEncode functions, one field table per layout, and the layout table
 * that points at those field tables. CMCheckMessage validates a payload against its table entry
 * before any decode. DecodeList and EncodeList use that entry's count offset, items offset, item
 * size and item limit to walk the four list messages. The table's list limits are checked at
 * compile time by ListsFit.
 */
#include "dialer/cmlink/CMMessages.h"

#include <cstring>
#include <iterator>

#include "dialer/cmlink/CMWire.h"

using namespace cmwire;

namespace {

// There is one entry per CM_MESSAGE line, kept in .def order; CMFindMessage scans in that order,
// so with a duplicated type the first entry wins.
constexpr CMMessageInfo kMessages[] = {
#define CM_MESSAGE(sym, type, dir, size, countOff, itemsOff, itemSize, maxItems) \
    {type, #sym, dir, size, countOff, itemsOff, itemSize, maxItems},
#include "dialer/cmlink/CMMessages.def"
#undef CM_MESSAGE
};

// Every list must fit its most items into one payload.
constexpr bool ListsFit() {
    // Evaluated at compile time. Example: items at offset 16, 100 bytes each, at most 40 items
    // gives 4016 bytes and passes; 41 items gives 4116 bytes and fails the build.
    for (const CMMessageInfo& m : kMessages) {
        if (m.IsList() && m.itemsOffset + m.maxItems * m.itemSize > CM_MAX_PAYLOAD) return false;
        if (m.size > 2116) return false;
    }
    return true;
}
static_assert(ListsFit(), "a list message's most items must fit one payload");

}  // namespace

std::span<const CMMessageInfo> CMMessageTable() {
    return kMessages;
}

// A linear scan; -1, which a payload under 4 bytes yields, is looked up like any other type.
const CMMessageInfo* CMFindMessage(int32_t type) {
    for (const CMMessageInfo& m : kMessages)
        if (m.type == type) return &m;
    return nullptr;
}

const char* CMStatusText(CMStatus status) {
    switch (status) {
        case CMStatus::Ok:
            return "ok";
        case CMStatus::UnknownType:
            return "unknown message type";
        case CMStatus::TooShort:
            return "shorter than its layout";
        case CMStatus::TooLong:
            return "longer than a packet";
        case CMStatus::NegativeCount:
            return "negative item count";
        case CMStatus::TooManyItems:
            return "more items than a packet carries";
        case CMStatus::CountBeyondPacket:
            return "item count runs past the packet";
    }
    // Reached only for a value outside the enum.
    return "?";
}

int32_t CMMessageTypeOf(const uint8_t* payload, size_t length) {
    if (payload == nullptr || length < 4) return -1;
    return GetI32(payload);
}

CMStatus CMCheckMessage(const uint8_t* payload, size_t length) {
    const CMMessageInfo* info = CMFindMessage(CMMessageTypeOf(payload, length));
    if (info == nullptr) return CMStatus::UnknownType;
    // For a list, size covers only the part before the first item, so this guarantees the count
    // word can be read.
    if (length < info->size) return CMStatus::TooShort;
    if (!info->IsList()) return CMStatus::Ok;
    int32_t count = GetI32(payload + info->countOffset);
    if (count < 0) return CMStatus::NegativeCount;
    // The cast comes after the negative check, so the comparison is unsigned and exact.
    if (static_cast<uint32_t>(count) > info->maxItems) return CMStatus::TooManyItems;
    // count <= maxItems, so this cannot overflow.
    if (info->itemsOffset + static_cast<uint64_t>(count) * info->itemSize > length)
        return CMStatus::CountBeyondPacket;
    return CMStatus::Ok;
}

// ---- Layout codecs ---------------------------------------------------------------

#define CM_LAYOUT(layout, size) void CMDecode(const uint8_t* p, layout* out) {
// First expansion: each layout becomes a CMDecode body of field reads at their offsets, and CM_END
// closes the function.
#define CM_I32(layout, field, off) out->field = GetI32(p + (off));
#define CM_U32(layout, field, off) out->field = GetU32(p + (off));
#define CM_U16(layout, field, off) out->field = GetU16(p + (off));
#define CM_U8(layout, field, off) out->field = p[off];
#define CM_I64(layout, field, off) out->field = GetI64(p + (off));
#define CM_U64(layout, field, off) out->field = GetU64(p + (off));
#define CM_F64(layout, field, off) out->field = GetF64(p + (off));
// A text field keeps at most size - 1 bytes and is always NUL-terminated.
#define CM_TEXT(layout, field, off, size) GetText(p + (off), size, out->field);
#define CM_BYTES(layout, field, off, size) memcpy(out->field, p + (off), size);
#define CM_END(layout) }
#include "dialer/cmlink/CMLayouts.def"

// Second expansion: CMEncode zero-fills kSize bytes first, so bytes that no field covers go out as
// zero.
#define CM_LAYOUT(layout, size)                   \
    void CMEncode(const layout& in, uint8_t* p) { \
        memset(p, 0, size);
#define CM_I32(layout, field, off) PutI32(p + (off), in.field);
#define CM_U32(layout, field, off) PutU32(p + (off), in.field);
#define CM_U16(layout, field, off) PutU16(p + (off), in.field);
#define CM_U8(layout, field, off) p[off] = in.field;
#define CM_I64(layout, field, off) PutI64(p + (off), in.field);
#define CM_U64(layout, field, off) PutU64(p + (off), in.field);
#define CM_F64(layout, field, off) PutF64(p + (off), in.field);
#define CM_TEXT(layout, field, off, size) PutText(p + (off), size, in.field);
#define CM_BYTES(layout, field, off, size) memcpy(p + (off), in.field, size);
#define CM_END(layout) }
#include "dialer/cmlink/CMLayouts.def"

namespace {

// Third expansion: a constexpr field table per layout, named after that layout.
#define CM_LAYOUT(layout, size) constexpr CMFieldInfo kFields_##layout[] = {
#define CM_I32(layout, field, off) {#field, CMFieldKind::I32, off, 4},
#define CM_U32(layout, field, off) {#field, CMFieldKind::U32, off, 4},
#define CM_U16(layout, field, off) {#field, CMFieldKind::U16, off, 2},
#define CM_U8(layout, field, off) {#field, CMFieldKind::U8, off, 1},
#define CM_I64(layout, field, off) {#field, CMFieldKind::I64, off, 8},
#define CM_U64(layout, field, off) {#field, CMFieldKind::U64, off, 8},
#define CM_F64(layout, field, off) {#field, CMFieldKind::F64, off, 8},
#define CM_TEXT(layout, field, off, size) {#field, CMFieldKind::Text, off, size},
#define CM_BYTES(layout, field, off, size) {#field, CMFieldKind::Bytes, off, size},
#define CM_END(layout) \
    }                  \
    ;
#include "dialer/cmlink/CMLayouts.def"

// Fourth expansion: only the layout and its size are kept, pointing at the field table above; the
// field macros expand to nothing.
#define CM_LAYOUT(layout, size) {#layout, size, kFields_##layout},
#define CM_I32(layout, field, off)
#define CM_U32(layout, field, off)
#define CM_U16(layout, field, off)
#define CM_U8(layout, field, off)
#define CM_I64(layout, field, off)
#define CM_U64(layout, field, off)
#define CM_F64(layout, field, off)
#define CM_TEXT(layout, field, off, size)
#define CM_BYTES(layout, field, off, size)
#define CM_END(layout)
constexpr CMLayoutInfo kLayouts[] = {
#include "dialer/cmlink/CMLayouts.def"
};

// Items of a checked list message, decoded one by one.
template <class Item, class Fn>
CMStatus DecodeList(const uint8_t* p, size_t n, int32_t type, CMHeader* header, Fn&& each) {
    // The expected type is checked first, so a valid message of another type is refused as
    // UnknownType.
    if (CMMessageTypeOf(p, n) != type) return CMStatus::UnknownType;
    CMStatus s = CMCheckMessage(p, n);
    if (s != CMStatus::Ok) return s;
    const CMMessageInfo* info = CMFindMessage(type);
    CMDecode(p, header);
    // Item i starts at itemsOffset + i * kSize; with itemsOffset 16 and kSize 100, item 2 starts
    // at 216.
    for (int32_t i = 0; i < header->Count; ++i) each(p + info->itemsOffset + i * Item::kSize);
    return CMStatus::Ok;
}

template <class Item, class Fn>
std::vector<uint8_t> EncodeList(const CMHeader& header, const std::vector<Item>& items,
                                CMStatus* status, Fn&& words) {
    // status is written only when the caller passes one, on every return path.
    const CMMessageInfo* info = CMFindMessage(header.MessageType);
    if (info == nullptr || !info->IsList()) {
        if (status) *status = CMStatus::UnknownType;
        return {};
    }
    if (items.size() > info->maxItems) {
        if (status) *status = CMStatus::TooManyItems;
        return {};
    }
    // The buffer holds exactly the header plus the items: 3 items of 100 bytes after 16 header
    // bytes give 316 bytes.
    std::vector<uint8_t> out(info->itemsOffset + items.size() * Item::kSize);
    CMHeader h = header;
    // The count always comes from the vector, whatever count the caller's header carried.
    h.Count = static_cast<int32_t>(items.size());
    CMEncode(h, out.data());
    // This runs after the header encode, whose zero-fill would otherwise wipe any extra word that
    // falls inside the header's size.
    words(out.data());
    for (size_t i = 0; i < items.size(); ++i)
        CMEncode(items[i], out.data() + info->itemsOffset + i * Item::kSize);
    if (status) *status = CMStatus::Ok;
    return out;
}

}  // namespace

std::span<const CMLayoutInfo> CMLayoutTable() {
    return kLayouts;
}

CMStatus CMDecodePortMap(const uint8_t* p, size_t n, CMPortMap* out) {
    *out = CMPortMap{};
    return DecodeList<CMPortMapEntry>(
        p, n, CM_MSG_PORT_MAP, &out->Header,
        [&](const uint8_t* item) { CMDecode(item, &out->Entries.emplace_back()); });
}

CMStatus CMDecodeCustomerRecords(const uint8_t* p, size_t n, CMCustomerRecords* out) {
    *out = CMCustomerRecords{};
    CMStatus s = DecodeList<CMDialingListRecord>(
        p, n, CM_MSG_CUSTOMER_RECORDS, &out->Header, [&](const uint8_t* item) {
            CMDecode(item, &out->Records.emplace_back());
            // Raw keeps each record's exact bytes next to its decoded form.
            memcpy(out->Raw.emplace_back().data(), item, CMDialingListRecord::kSize);
        });
    // SkillGroupID is read from payload offset 12 only after the check passed; the encoder writes
    // it back to the same place.
    if (s == CMStatus::Ok) out->SkillGroupID = GetI32(p + 12);
    return s;
}

CMStatus CMDecodeSkillGroups(const uint8_t* p, size_t n, CMSkillGroups* out) {
    *out = CMSkillGroups{};
    return DecodeList<CMSkillGroupRecord>(
        p, n, CM_MSG_SKILL_GROUPS, &out->Header,
        [&](const uint8_t* item) { CMDecode(item, &out->Groups.emplace_back()); });
}

CMStatus CMDecodeCallbackRecords(const uint8_t* p, size_t n, CMCallbackRecords* out) {
    *out = CMCallbackRecords{};
    return DecodeList<CMPersonalCallbackRecord>(
        p, n, CM_MSG_CALLBACK_RECORDS, &out->Header, [&](const uint8_t* item) {
            CMDecode(item, &out->Records.emplace_back());
            memcpy(out->Raw.emplace_back().data(), item, CMPersonalCallbackRecord::kSize);
        });
}

std::vector<uint8_t> CMEncodePortMap(const CMPortMap& in, CMStatus* status) {
    // The port map has no words of its own beyond the header.
    return EncodeList(in.Header, in.Entries, status, [](uint8_t*) {});
}

std::vector<uint8_t> CMEncodeCustomerRecords(const CMCustomerRecords& in, CMStatus* status) {
    return EncodeList(in.Header, in.Records, status,
                      [&](uint8_t* p) { PutI32(p + 12, in.SkillGroupID); });
}

std::vector<uint8_t> CMEncodeSkillGroups(const CMSkillGroups& in, CMStatus* status) {
    return EncodeList(in.Header, in.Groups, status, [](uint8_t*) {});
}

std::vector<uint8_t> CMEncodeCallbackRecords(const CMCallbackRecords& in, CMStatus* status) {
    return EncodeList(in.Header, in.Records, status, [](uint8_t*) {});
}

CMRegistration CMMakeRegistration(const char* computerName, uint16_t dialerType,
                                  const char* dialerName, int32_t dialerState) {
    CMRegistration r;
    r.MessageType = CM_MSG_REGISTRATION;
    r.ClientType = CM_CLIENT_TYPE_DIALER;
    // A null name becomes an empty one; a longer name is cut to the field size less one.
    PutText(reinterpret_cast<uint8_t*>(r.ComputerName), sizeof r.ComputerName,
            computerName ? computerName : "");
    r.VersionMajor = CM_PROTOCOL_MAJOR;
    r.VersionMinor = CM_PROTOCOL_MINOR;
    r.VersionBuild = CM_PROTOCOL_BUILD;
    r.DialerType = dialerType;
    // The dialer name is filled only for the SIP dialer type; otherwise the field stays zero.
    if (dialerType == CM_DIALER_TYPE_SIP && dialerName != nullptr)
        PutText(reinterpret_cast<uint8_t*>(r.DialerName), sizeof r.DialerName, dialerName);
    r.Mark = CM_REGISTRATION_MARK;
    r.DialerState = dialerState;
    return r;
}

CMDialerStatus CMMakeDialerStatus(int32_t status) {
    CMDialerStatus m;
    m.MessageType = CM_MSG_DIALER_STATUS;
    m.ClientType = CM_CLIENT_TYPE_DIALER;
    m.Status = status;
    return m;
}

CMRecordRequest CMMakeRecordRequest(int32_t recordsWanted, int32_t skillGroupId) {
    CMRecordRequest m;
    m.MessageType = CM_MSG_RECORD_REQUEST;
    m.ClientType = CM_CLIENT_TYPE_DIALER;
    m.RecordsWanted = recordsWanted;
    m.SkillGroupID = skillGroupId;
    return m;
}
