#include "cti/CTIDecoder.h"

#include <algorithm>
#include <array>

#include "cti/CTIDictionary.h"
#include "cti/CTIFrame.h"
#include "cti/CTIMessages.h"
#include "cti/CTITrace.h"
#include "cti/CTIValidate.h"
#include "cti/CTIWire.h"
#include "cti/ScalarElements.h"

namespace {

constexpr int E_CTI_INVALID_MESSAGE_LENGTH = 2;
constexpr int E_CTI_INVALID_FIELD_TAG = 3;
constexpr int E_CTI_INVALID_FIELD_LENGTH = 23;
constexpr int E_CTI_BAD_MESSAGE_FORMAT = 25;
constexpr int E_CTI_INVALID_TAG_FOR_MSG_TYPE = 26;
constexpr int E_CTI_INVALID_TAG_FOR_VERSION = 49;
constexpr uint32_t kECCId = 511;

constexpr int32_t kSendDTMFType = 91;
constexpr int kConnectionDeviceIDTag = 25;

// A type-91 frame in the older layout has its first floating field (tag 25)
// two bytes earlier than the current layout expects. From version 20 the
// byte two before is the high byte of a 2-byte tag, so this never matches.
bool IsOlderDTMFLayout(const uint8_t* body, const uint8_t* cursor, int remainder, int version) {
    if (remainder < 2 || cursor - body < 2) return false;
    const int tag = ctiframe::WideHeaders(version) ? ctiwire::GetU16(cursor) : cursor[0];
    return tag != kConnectionDeviceIDTag && cursor[-2] == kConnectionDeviceIDTag;
}

// Reads a field's value: the number kinds in place, as their own Decode
// would (which still reads a field of the wrong width, for its error line),
// every other kind and the mask array (a number with a reading of its own)
// through its class.
template <typename T, int Width>
inline int DecodeNumber(BaseElement* e, const uint8_t* data, int fieldLength, int bytesLeft,
                        int version, T value) {
    if ((fieldLength != -1 && fieldLength != Width) || bytesLeft < Width)
        return e->Decode(data, fieldLength, bytesLeft, version);
    static_cast<NumberElement<T>*>(e)->Set(value);
    return Width;
}

inline int DecodeField(BaseElement* e, const uint8_t* data, int fieldLength, int bytesLeft,
                       int version) {
    const bool whole4 = bytesLeft >= 4, whole2 = bytesLeft >= 2;
    switch (e->Kind()) {
        case CTIKind::kUINT:
            return DecodeNumber<uint32_t, 4>(e, data, fieldLength, bytesLeft, version,
                                             whole4 ? ctiwire::GetU32(data) : 0);
        case CTIKind::kINT:
            return DecodeNumber<int32_t, 4>(
                e, data, fieldLength, bytesLeft, version,
                whole4 ? static_cast<int32_t>(ctiwire::GetU32(data)) : 0);
        case CTIKind::kUSHORT:
            if (e->Class() == CTIElementClass::REMaskArray) break;
            [[fallthrough]];
        case CTIKind::kBOOL:
            return DecodeNumber<uint16_t, 2>(e, data, fieldLength, bytesLeft, version,
                                             whole2 ? ctiwire::GetU16(data) : 0);
        case CTIKind::kUCHAR:
            return DecodeNumber<uint8_t, 1>(e, data, fieldLength, bytesLeft, version,
                                            bytesLeft >= 1 ? data[0] : 0);
        default:
            break;
    }
    return e->Decode(data, fieldLength, bytesLeft, version);
}

// Reads the fixed part: every leading field below id 432 that the version
// carries. Returns false after recording error 2 on the failing field.
bool DecodeFixedPart(BaseMSG& msg, const uint8_t*& cursor, int& remainder, int version) {
    for (BaseElement* e = msg.ChainHead(); e && e->IsFixedPart(); e = e->Next()) {
        if (e->MinVersion() > version) continue;
        const int n = DecodeField(e, cursor, -1, remainder, version);
        if (n < 0 || n > remainder) {
            msg.SetError(E_CTI_INVALID_MESSAGE_LENGTH, e->ElementId(), 0);
            return false;
        }
        cursor += n;
        remainder -= n;
    }
    return true;
}

// Finds a field by id and occurrence, searching onwards from the field after
// the last one found and then from the head: fields arrive mostly in chain
// order, with absent optional fields between them.
BaseElement* FindFrom(BaseMSG& msg, BaseElement*& hint, uint32_t id, int occurrence) {
    // Fields arrive mostly in chain order.
    if (hint && hint->ElementId() == id && hint->Occurrence() == occurrence) {
        BaseElement* found = hint;
        hint = id == kECCId ? found : found->Next();
        return found;
    }
    // A record entry is found (or built) by its place, not by a search.
    if (BaseElement* record = msg.RecordElement(id, occurrence)) {
        hint = record->Next();
        return record;
    }
    BaseElement* start = hint ? hint : msg.ChainHead();
    auto matches = [id, occurrence](const BaseElement* e) {
        return e->ElementId() == id && e->Occurrence() == occurrence;
    };
    BaseElement* found = nullptr;
    for (BaseElement* e = start; e && !found; e = e->Next()) {
        if (matches(e)) found = e;
    }
    for (BaseElement* e = msg.ChainHead(); e && e != start && !found; e = e->Next()) {
        if (matches(e)) found = e;
    }
    // Mask records arrive beyond their count too: build what is left and look again.
    if (!found && msg.BuildAllRecords()) {
        for (BaseElement* e = msg.ChainHead(); e && !found; e = e->Next()) {
            if (matches(e)) found = e;
        }
    }
    // The call context takes every one of its entries: the next field is
    // likely another of them.
    if (found) hint = found->ElementId() == kECCId ? found : found->Next();
    return found;
}

void DecodeFloatingPart(BaseMSG& msg, const uint8_t*& cursor, int& remainder, int version) {
    const ctiframe::VersionLimits limits = ctiframe::LimitsFor(version);
    // Fields read so far per floating element id (a tag names a floating id
    // or none).
    std::array<uint16_t, CTI_MAX_ELEMENT_ID + 1 - CTI_FIRST_FLOATING_ID> read{};
    uint16_t none = 0;
    auto counters = [&read, &none](uint32_t id) -> uint16_t& {
        none = 0;
        return id >= CTI_FIRST_FLOATING_ID && id <= CTI_MAX_ELEMENT_ID ? read[id - CTI_FIRST_FLOATING_ID]
                                                                        : none;
    };
    int prevTag = 0;
    BaseElement* hint = nullptr;
    // A field header is read only when all of it lies inside the body; a cut
    // header stays as leftover bytes.
    while (remainder >= 2) {
        int tag = 0, length = 0;
        const int header = ctiframe::GetFloatingHeader(cursor, remainder, version, &tag, &length);
        if (header == 0) break;
        cursor += header;
        remainder -= header;

        if (tag == 0 || tag > limits.maxTag) {
            if (prevTag == 0) {
                CTITraceMessage("Invalid floating field tag %d (0x%x) in message", tag, tag);
            } else {
                const uint32_t prevId = CTITagElement(prevTag);
                CTITraceMessage("Invalid floating field tag %d (0x%x) following %s[%d] field in message",
                                tag, tag, CTITagName(prevTag), counters(prevId));
            }
            msg.SetError(E_CTI_INVALID_FIELD_TAG, msg.FailingElementId(), msg.FailingOccurrence());
            return;
        }

        const uint32_t id = CTITagElement(tag);
        uint16_t& count = counters(id);
        const int occurrence = id == kECCId ? 0 : count;
        BaseElement* e = id ? FindFrom(msg, hint, id, occurrence) : nullptr;
        const int skip = std::min(length, remainder);
        int error = 0;
        if (!e) {
            error = E_CTI_INVALID_TAG_FOR_MSG_TYPE;
        } else if (e->MinVersion() > version) {
            error = E_CTI_INVALID_TAG_FOR_VERSION;
        } else if (e->IsPresent() && id != kECCId) {
            error = E_CTI_BAD_MESSAGE_FORMAT;
        }
        if (error) {
            msg.SetError(error, id, count);
        } else {
            // The field's own length bounds what its element may read; an
            // element that takes another width than the field's is a bad field
            // rather than a shift of every field after it.
            int n;
            if (e->Kind() == CTIKind::kECC) {
                n = static_cast<ECCElement*>(e)->DecodeEntry(tag, cursor, length, skip);
            } else {
                n = DecodeField(e, cursor, length, skip, version);
            }
            if (n != length) {
                // A value read from the wrong width is not kept (the call
                // context keeps the entries it already holds).
                if (n >= 0 && id != kECCId) {
                    CTITraceMessage("Decode length error: element \"%s\", FieldLength %d, consumed %d",
                                    e->Name(), length, n);
                    e->Reset();
                }
                msg.SetError(E_CTI_INVALID_FIELD_LENGTH, id, count);
            }
            if (id != kECCId) ++count;
        }
        cursor += skip;
        remainder -= skip;
        prevTag = tag;
    }
}

// ---- regrouping ----

// Copies a value between two occurrences of one element (or stores the empty
// value when the source holds none) and marks the target present.
void CopyValue(BaseElement& to, BaseElement* from) {
    const bool has = from && from->IsPresent();
    if (to.Kind() == CTIKind::kSTRING) {
        const std::string text = has ? static_cast<STRINGElement*>(from)->Text() : std::string();
        static_cast<STRINGElement&>(to).Set(text.c_str());
        return;
    }
    uint32_t v = 0;
    if (has) from->GetNumber(v);
    to.SetNumber(v);
}

bool RegroupList1(BaseMSG& msg, const CTINestedBlock& list) {
    const int records = msg.GetUSHORT(CTIElem::NumRecords);
    std::array<int, 16> counts{};
    if (records > static_cast<int>(counts.size())) return false;
    int total = 0;
    for (int r = 0; r < records; ++r) {
        BaseElement* c = msg.FindElement(list.countId, r, false);
        if (!c) return false;
        uint32_t v = 0;
        if (c->IsPresent()) c->GetNumber(v);
        if (static_cast<int>(v) > list.block) return false;
        counts[static_cast<size_t>(r)] = static_cast<int>(v);
        total += static_cast<int>(v);
    }
    // Every slot that the moves and the clearing address must exist.
    for (int k = 0; k < list.itemCount; ++k) {
        if (records > 0 && !msg.FindElement(list.items[k], records * list.block - 1, false)) return false;
        if (total > 0 && !msg.FindElement(list.items[k], total - 1, false)) return false;
    }
    int s = total - 1;
    for (int r = records - 1; r >= list.firstMoved; --r) {
        for (int j = counts[static_cast<size_t>(r)] - 1; j >= 0; --j, --s) {
            for (int k = 0; k < list.itemCount; ++k) {
                BaseElement* to = msg.FindElement(list.items[k], r * list.block + j, false);
                BaseElement* from = msg.FindElement(list.items[k], s, false);
                if (to != from) CopyValue(*to, from);
                else to->SetPresent(true);
            }
        }
    }
    for (int r = records - 1; r >= 0; --r) {
        for (int j = counts[static_cast<size_t>(r)]; j < list.block; ++j) {
            for (int k = 0; k < list.itemCount; ++k) {
                msg.FindElement(list.items[k], r * list.block + j, false)->SetPresent(false);
            }
        }
    }
    return true;
}

void FinishDecode(BaseMSG& msg, const uint8_t* cursor, int remainder, int version);

}  // namespace

void CTIRegroup(BaseMSG& msg) {
    // The nested arrays and their counts come from the message's own table.
    for (const CTINestedBlock& list : CTINestedBlocks(static_cast<int>(msg.MessageType()))) {
        if (!RegroupList1(msg, list)) {
            CTITraceMessage("BaseMSG::Decode - %s record counts exceed the message, not regrouped",
                            CTIMessageTypeName(static_cast<int>(msg.MessageType())));
            msg.SetError(E_CTI_BAD_MESSAGE_FORMAT, list.countId, 0);
            return;
        }
    }
}

namespace {

// The floating part, regrouping, the leftover check and the incoming validation.
void FinishDecode(BaseMSG& msg, const uint8_t* cursor, int remainder, int version) {
    DecodeFloatingPart(msg, cursor, remainder, version);
    msg.RegroupRecords();
    if (msg.ErrorCode() == 0 && remainder != 0) msg.SetError(E_CTI_INVALID_MESSAGE_LENGTH, 0, 0);
    if (msg.ErrorCode() == 0) {
        msg.ValidateIncoming(version);
    } else {
        msg.SetValid(0);
    }
}

}  // namespace

int CTIDecodeBody(BaseMSG& msg, const uint8_t* body, int bodyLength, int version) {
    const uint8_t* cursor = body;
    int remainder = bodyLength;
    if (DecodeFixedPart(msg, cursor, remainder, version)) FinishDecode(msg, cursor, remainder, version);
    else msg.SetValid(0);
    return msg.ErrorCode();
}

std::unique_ptr<BaseMSG> CTIDecode(const uint8_t* buffer, int length, int version) {
    if (!buffer || length < ctiframe::kHeaderSize) {
        CTITraceMessage("BaseMSG::Decode - No room for %d byte message header, %d bytes left.",
                        ctiframe::kHeaderSize, buffer ? length : 0);
        return nullptr;
    }
    const int32_t bodyLength = static_cast<int32_t>(ctiwire::GetU32(buffer));
    const int32_t type = static_cast<int32_t>(ctiwire::GetU32(buffer + 4));
    const ctiframe::VersionLimits limits = ctiframe::LimitsFor(version);
    const int maxBody = limits.maxFrame - ctiframe::kHeaderSize;
    if (bodyLength < 0 || bodyLength > maxBody) {
        CTITraceMessage("BaseMSG::Decode - Invalid message length of %d, maximum:%d", bodyLength, maxBody);
        return nullptr;
    }
    if (bodyLength > length - ctiframe::kHeaderSize) {
        CTITraceMessage("BaseMSG::Decode - Message length of %d exceeds buffer size (%d)", bodyLength,
                        length - ctiframe::kHeaderSize);
        return nullptr;
    }
    if (type < 1 || type > limits.maxType) {
        CTITraceMessage("BaseMSG::Decode - Invalid version %d message type %d", version, type);
        return nullptr;
    }
    const CTIMessageTypeInfo* info = CTIMessageTypeInfoByType(type);
    if (!info || info->status == CTIMessageStatus::kINVALID) {
        CTITraceMessage("BaseMSG::Decode - Invalid message type %d", type);
        return nullptr;
    }
    std::unique_ptr<BaseMSG> msg;
    // Received messages keep their call variables and call context out of
    // their text.
    if (info->status == CTIMessageStatus::kBUILT) msg = CTICreateMessage(type, false, false);
    if (!msg) {
        CTITraceMessage("BaseMSG::Decode - Message type %d (%s) not yet implemented", type,
                        CTIMessageTypeName(type));
        return nullptr;
    }

    const uint8_t* body = buffer + ctiframe::kHeaderSize;
    const uint8_t* cursor = body;
    int remainder = bodyLength;
    if (!DecodeFixedPart(*msg, cursor, remainder, version)) return msg;
    if (type == kSendDTMFType && IsOlderDTMFLayout(body, cursor, remainder, version)) {
        // Read the fixed part again in the older layout and carry it over;
        // the floating part then starts where that layout ends.
        SendDTMFSignalReqMSG_46 old;
        cursor = body;
        remainder = bodyLength;
        if (!DecodeFixedPart(old, cursor, remainder, version)) {
            msg->SetError(old.ErrorCode(), old.FailingElementId(), old.FailingOccurrence());
            msg->SetValid(0);
            return msg;
        }
        for (uint32_t id : {1u, 4u, 14u}) msg->SetUINT(id, old.GetUINT(id));
        for (uint32_t id : {16u, 81u}) msg->SetUSHORT(id, old.GetUSHORT(id));
        msg->SetUINT(82, old.GetUSHORT(66));  // CallMannerType into PauseDuration
    }
    FinishDecode(*msg, cursor, remainder, version);
    return msg;
}
