/*
 * Defines the hand-written field classes and the factory that builds any dictionary field by
 * class. The mask classes narrow their value to the bits a protocol version knows when the value
 * goes on the wire. TeamConfigKey reads and writes exactly 8 bytes, and AgentID can skip a single
 * rendering. CTICreateElement expands the two .def tables into switch cases; each case makes its
 * field with MakeField, so it is later destroyed through DeleteField as the same class.
 */
#include "cti/CTIFields.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace CTIField {

Reserved::Reserved(bool mandatory, bool show) : UINTElement(CTIElem::Reserved, mandatory, show) {
    SetClass(CTIElementClass::Reserved);
    // Setting 0 makes the field present, so it is sent without the message setting it.
    Set(0);
}

ServiceMask::ServiceMask(bool mandatory, bool show)
    : UINTElement(CTIElem::ServiceMask, mandatory, show) {
    SetClass(CTIElementClass::ServiceMask);
}

uint32_t ServiceMask::MaskFor(int version, uint32_t value) {
    // Version 3 keeps 0x8000001F, so 0xFFFFFFFF goes out as 0x8000001F. Every version above 9
    // keeps 0x83FF3FFF, and every version below 3 uses the narrowest mask.
    uint32_t mask = version <= 2   ? 0x80000013u
                    : version == 3 ? 0x8000001Fu
                    : version <= 7 ? 0x8000007Fu
                    : version == 8 ? 0x800003FFu
                    : version == 9 ? 0x80001FFFu
                                   : 0x83FF3FFFu;
    return value & mask;
}

CallMsgMask::CallMsgMask(bool mandatory, bool show)
    : UINTElement(CTIElem::CallMsgMask, mandatory, show) {
    SetClass(CTIElementClass::CallMsgMask);
}

uint32_t CallMsgMask::MaskFor(int version, uint32_t value) {
    // From version 9 on, the whole value goes out unchanged.
    if (version >= 9) return value;
    uint32_t mask = version <= 2   ? 0x1FFFFu
                    : version <= 5 ? 0x7FFFFu
                    : version == 6 ? 0x1FFFFFu
                    : version == 7 ? 0x7FFFFFu
                                   : 0xFFFFFFu;
    return value & mask;
}

TaskMsgMask::TaskMsgMask(bool mandatory, bool show)
    : UINTElement(CTIElem::TaskMsgMask, mandatory, show) {
    SetClass(CTIElementClass::TaskMsgMask);
    SetMinVersion(9);
}

uint32_t TaskMsgMask::MaskFor(int version, uint32_t value) {
    // Versions below 9 send 0.
    return version >= 9 ? (value & 0x7FFu) : 0;
}

TeamConfigKey::TeamConfigKey(bool mandatory, bool show)
    : UNSPECElement(CTIElem::TeamConfigKey, 8, mandatory, show) {
    SetClass(CTIElementClass::TeamConfigKey);
    SetMinVersion(10);
}

int TeamConfigKey::Encode(uint8_t* buffer, int room, int) {
    // A fixed field of 8 bytes: a shorter key is padded with zeros, or the
    // receiver would read the fields after it out of place.
    if (!IsPresent()) return 0;
    size_t length = 0;
    const uint8_t* data = GetData(length);
    // Fails on a key over 8 bytes or on less than 8 bytes of room. A 5-byte key is written as its
    // 5 bytes followed by 3 zeros, and 8 is returned.
    if (length > 8 || room < 8) return -1;
    memset(buffer, 0, 8);
    if (length) memcpy(buffer, data, length);
    return 8;
}

int TeamConfigKey::Decode(const uint8_t* data, int fieldLength, int bytesLeft, int) {
    // Always 8 bytes; any other floating length would misread what follows.
    if ((fieldLength != -1 && fieldLength != 8) || bytesLeft < 8) {
        TraceLengthError(fieldLength, bytesLeft);
        return -1;
    }
    SetData(data, 8);
    return 8;
}

ClientPassword::ClientPassword(bool mandatory, bool)
    : UNSPECElement(CTIElem::ClientPassword, 32, mandatory, false) {
    SetClass(CTIElementClass::ClientPassword);
}

AgentID::AgentID(bool mandatory, bool show) : STRINGElement(CTIElem::AgentID, 12, mandatory, show) {
    SetClass(CTIElementClass::AgentID);
}

int AgentID::ToString(std::string& text) {
    // Returns 0 and writes nothing when not shown, when a one-time hide is pending, or when
    // absent. The pending hide is cleared in each of these cases, so it can be spent on a
    // rendering that would have been skipped anyway.
    if (!IsShown() || m_hideOnce || !IsPresent()) {
        m_hideOnce = 0;
        return 0;
    }
    // Writes Name:value and returns 1.
    text += Name();
    text += ':';
    ToStringValue(text);
    return 1;
}

AgentInstrument::AgentInstrument(bool mandatory, bool show)
    : STRINGElement(CTIElem::AgentInstrument, 64, mandatory, show) {
    SetClass(CTIElementClass::AgentInstrument);
}

size_t AgentInstrument::WireChars(int version) const {
    size_t chars = STRINGElement::WireChars(version);
    // 20 characters at version 5 go out as 11; from version 6 on, the base count is kept.
    return version <= 5 ? std::min<size_t>(chars, 11) : chars;
}

QueryDeviceData::QueryDeviceData(bool mandatory, bool show)
    : DataStructureField(CTIElem::DataStructure, 892, mandatory, show) {
    SetClass(CTIElementClass::QueryDeviceData);
}

ExpandedCallContxt::ExpandedCallContxt(bool mandatory, bool show)
    : ECCElement(CTIElem::ExpandedCallContxt, 2500, mandatory, show) {
    SetClass(CTIElementClass::ExpandedCallContxt);
}

}  // namespace CTIField

namespace {

// Destroys the field as the class it was made as.
template <typename Field>
void DeleteField(BaseElement* e) {
    Field* f = static_cast<Field*>(e);
    f->Field::~Field();  // exactly the class it was made as
    ::operator delete(f);
}

template <typename Field>
CTIElementPtr MakeField(bool mandatory, bool show) {
    return CTIElementPtr(new Field(mandatory, show), &DeleteField<Field>);
}

}  // namespace

CTIElementPtr CTICreateElement(CTIElementClass cls, bool mandatory, bool show) {
    using namespace CTIField;
    switch (cls) {
// Table rows marked GEN, GEN_ALT or HAND get a case, while PLAIN and NOCLASS rows get none. Those
// classes, None and unknown values all return an empty pointer with a null deleter.
#define CTI_MAKE_GEN(Class)      \
    case CTIElementClass::Class: \
        return MakeField<CTIField::Class>(mandatory, show);
#define CTI_MAKE_GEN_ALT(Class) CTI_MAKE_GEN(Class)
#define CTI_MAKE_HAND(Class) CTI_MAKE_GEN(Class)
#define CTI_MAKE_PLAIN(Class)
#define CTI_MAKE_NOCLASS(Class)
#define CTI_FIXED(Id, Name, Class, Kind, Size, MinVer, Base, Family, Gen) CTI_MAKE_##Gen(Class)
#include "cti/CTIFixedElements.def"
#define CTI_FLOATING(Id, Name, Tag, Class, Kind, Size, MinVer, Base, Family, Gen) \
    CTI_MAKE_##Gen(Class)
#include "cti/CTIFloatingElements.def"
        default:
            break;
    }
    return CTIElementPtr(nullptr, nullptr);
}
