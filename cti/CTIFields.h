// The field classes of the dictionary. Most only fix element id, size and
// first version and are generated from the .def tables; the few with
// behaviour of their own are written here by hand. All live in CTIField,
// except the kind-like classes that are also fields (CTIAgentState,
// ConnectionDeviceIDType, REMaskArray and the REMask masks).
#pragma once

#include <cstdint>
#include <memory>

#include "cti/DataStructureField.h"
#include "cti/ECCElement.h"
#include "cti/REMaskArray.h"
#include "cti/ScalarElements.h"

namespace CTIField {

// Present from construction with the value 0, so a message always sends 0.
class Reserved : public UINTElement {
public:
    explicit Reserved(bool mandatory = false, bool show = true);
};

// Masks narrowed to the bits each protocol version knows.
class ServiceMask : public UINTElement {
public:
    explicit ServiceMask(bool mandatory = false, bool show = true);
    static uint32_t MaskFor(int version, uint32_t value);

protected:
    uint32_t WireValue(int version) const override { return MaskFor(version, Get()); }
};

class CallMsgMask : public UINTElement {
public:
    explicit CallMsgMask(bool mandatory = false, bool show = true);
    static uint32_t MaskFor(int version, uint32_t value);

protected:
    uint32_t WireValue(int version) const override { return MaskFor(version, Get()); }
};

class TaskMsgMask : public UINTElement {
public:
    explicit TaskMsgMask(bool mandatory = false, bool show = true);
    static uint32_t MaskFor(int version, uint32_t value);

protected:
    uint32_t WireValue(int version) const override { return MaskFor(version, Get()); }
};

// The 8-byte raw field of the fixed part.
class TeamConfigKey : public UNSPECElement {
public:
    explicit TeamConfigKey(bool mandatory = false, bool show = true);
    int Encode(uint8_t* buffer, int room, int version) override;
    int Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version) override;
};

// Never shown, whatever the message asks.
class ClientPassword : public UNSPECElement {
public:
    explicit ClientPassword(bool mandatory = false, bool show = true);
};

// Stays out of exactly one rendering after SetHidden with a non-zero word.
class AgentID : public STRINGElement {
public:
    explicit AgentID(bool mandatory = false, bool show = true);
    void SetHidden(uint32_t word) override { m_hideOnce = word; }
    int ToString(std::string& text) override;

private:
    uint32_t m_hideOnce = 0;
};

// Cut to 11 characters for protocol version 5 and below.
class AgentInstrument : public STRINGElement {
public:
    explicit AgentInstrument(bool mandatory = false, bool show = true);

protected:
    size_t WireChars(int version) const override;
};

class QueryDeviceData : public DataStructureField {
public:
    explicit QueryDeviceData(bool mandatory = false, bool show = true);
};

class ExpandedCallContxt : public ECCElement {
public:
    explicit ExpandedCallContxt(bool mandatory = false, bool show = true);
};

// The generated classes: (mandatory, show) builds the field of its row.
#define CTI_GEN_CLASS(Id, Class, Size, MinVer, Base)                 \
    class Class : public Base {                                      \
    public:                                                          \
        explicit Class(bool mandatory = false, bool show = true)     \
            : Base(Id, Size, mandatory, show) {                      \
            SetMinVersion(MinVer);                                   \
            SetClass(CTIElementClass::Class);                        \
        }                                                            \
                                                                     \
    protected:                                                       \
        Class(uint32_t id, uint32_t size, bool mandatory, bool show) \
            : Base(id, size, mandatory, show) {}                     \
    };
#define CTI_GEN_ROW_GEN(Id, Class, Size, MinVer, Base) CTI_GEN_CLASS(Id, Class, Size, MinVer, Base)
#define CTI_GEN_ROW_GEN_ALT(Id, Class, Size, MinVer, Base) \
    CTI_GEN_CLASS(Id, Class, Size, MinVer, Base)
#define CTI_GEN_ROW_HAND(Id, Class, Size, MinVer, Base)
#define CTI_GEN_ROW_PLAIN(Id, Class, Size, MinVer, Base)
#define CTI_GEN_ROW_NOCLASS(Id, Class, Size, MinVer, Base)
#define CTI_FIXED(Id, Name, Class, Kind, Size, MinVer, Base, Family, Gen) \
    CTI_GEN_ROW_##Gen(Id, Class, Size, MinVer, Base)
#include "cti/CTIFixedElements.def"
#define CTI_FLOATING(Id, Name, Tag, Class, Kind, Size, MinVer, Base, Family, Gen) \
    CTI_GEN_ROW_##Gen(Id, Class, Size, MinVer, Base)
#include "cti/CTIFloatingElements.def"
#undef CTI_GEN_ROW_GEN
#undef CTI_GEN_ROW_GEN_ALT
#undef CTI_GEN_ROW_HAND
#undef CTI_GEN_ROW_PLAIN
#undef CTI_GEN_ROW_NOCLASS
#undef CTI_GEN_CLASS

// The field classes that live outside the namespace, so that every field
// class is reachable as CTIField::Name.
using ::ConnectionDeviceIDType;
using ::CTIAgentState;
using ::REMaskAgent;
using ::REMaskCall;
using ::REMaskFlags;

// The mask array as a message holds it: its records are built when first
// reached, as most messages carry none.
class REMaskArray : public ::REMaskArray {
public:
    explicit REMaskArray(bool mandatory = false, bool show = true)
        : ::REMaskArray(mandatory, show, true) {}
};

}  // namespace CTIField

// Builds the field of a class with the two flags of its message; nullptr for None.
CTIElementPtr CTICreateElement(CTIElementClass cls, bool mandatory, bool show);
