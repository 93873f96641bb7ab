/*
 * Serialises a message into a frame. It first checks validity, the message's least version and
 * room for the header, then walks the elements in order and writes each one that the version
 * knows. Some element ids are handled apart: the two context counts can be recounted over a
 * registration list, call variables are filtered by a mask, the context element encodes only
 * registered entries, and the mask-array elements go out only when a flag asks for them. The
 * header's body length and type are written last, once the body size is known.
 */
#include "cti/CTIEncoder.h"

#include "cti/CTIDictionary.h"
#include "cti/CTIFrame.h"
#include "cti/CTITrace.h"
#include "cti/CTIWire.h"
#include "cti/ScalarElements.h"

namespace {

constexpr uint32_t kNumNamedVariables = 163;
constexpr uint32_t kNumNamedArrays = 164;
constexpr uint32_t kECCId = 511;

// The context counts recounted over the registered names: a stand-in field of
// the same id and kind, so the message keeps its own value.
int EncodeRecount(BaseMSG& msg, BaseElement& e, uint8_t* p, int room, int version,
                  const ECCRegistrationList* list) {
    // Without the context element the counts cannot be recounted, so the field is written with its
    // own value.
    BaseElement* ctx = msg.FindElement(kECCId, 0, false);
    if (!ctx || ctx->Kind() != CTIKind::kECC) {
        CTITraceMessage("BaseMSG::Encode - Cannot adjust %s for ECCVariableRegistration,ECCElement not found in %s",
                        e.Name(), CTIMessageTypeName(static_cast<int>(msg.MessageType())));
        return e.Encode(p, room, version);
    }
    int vars = 0, arrays = 0, dupVars = 0, dupArrays = 0;
    static_cast<ECCElement*>(ctx)->GetCounts(list, vars, arrays, dupVars, dupArrays);
    USHORTElement count(e.ElementId(), false, true);
    count.SetMinVersion(e.MinVersion());
    // Id 163 takes the variable count and any other id (164) the array count, narrowed to 16 bits.
    count.Set(static_cast<uint16_t>(e.ElementId() == kNumNamedVariables ? vars : arrays));
    return count.Encode(p, room, version);
}

}  // namespace

int CTIEncode(BaseMSG& msg, uint8_t* buffer, int room, int version, uint32_t callVariableMask,
              const ECCRegistrationList* registrationList, uint32_t flags) {
    const char* typeName = CTIMessageTypeName(static_cast<int>(msg.MessageType()));
    if (!msg.IsValid()) {
        CTITraceMessage("BaseMSG::Encode - %s Message not valid", typeName);
        return -1;
    }
    if (version < msg.MinVersion()) {
        CTITraceMessage("BaseMSG::Encode - %s Message not valid in version %d", typeName, version);
        return -1;
    }
    if (!buffer || room < ctiframe::kHeaderSize) {
        CTITraceMessage("BaseMSG::Encode - No room for %d byte message header, %d bytes left.",
                        ctiframe::kHeaderSize, room);
        return -1;
    }
    // Writing starts after the header, and total counts header and body: a 120-byte body gives 128
    // and a length word of 120.
    int total = ctiframe::kHeaderSize;
    const bool written = msg.ForEachElement([&](BaseElement* e) {
        if (e->MinVersion() > version) return true;
        const uint32_t id = e->ElementId();
        // An absent field writes nothing; only the recounted context counts
        // go out in place of the message's own.
        if (!e->IsPresent() && !(registrationList && (id == kNumNamedVariables || id == kNumNamedArrays)))
            return true;
        uint8_t* p = buffer + total;
        const int left = room - total;
        int n;
        if ((id == kNumNamedVariables || id == kNumNamedArrays) && registrationList) {
            n = EncodeRecount(msg, *e, p, left, version, registrationList);
        } else if (id >= 443 && id <= 452) {
            // Call variables 443 to 452 map to mask bits 0 to 9: id 445 goes out only when bit 2
            // (0x4) is set, and otherwise takes no bytes.
            n = (callVariableMask & (1u << (id - 443))) ? e->Encode(p, left, version) : 0;
        } else if (id == kECCId && e->Kind() == CTIKind::kECC) {
            n = static_cast<ECCElement*>(e)->Encode(p, left, version, registrationList);
        } else if (id >= 649 && id <= 655) {
            n = (flags & CTI_ENCODE_REMASKS) ? e->Encode(p, left, version) : 0;
        } else {
            n = e->Encode(p, left, version);
        }
        // A failing element stops the walk, and the whole encode returns -1.
        if (n < 0) return false;
        total += n;
        return true;
    });
    if (!written) return -1;
    ctiwire::PutU32(buffer, static_cast<uint32_t>(total - ctiframe::kHeaderSize));
    ctiwire::PutU32(buffer + 4, msg.MessageType());
    return total;
}
