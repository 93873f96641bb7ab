// The field dictionary of the CTI client protocol: every element id with its
// name, kind, width or maximum size, first protocol version, floating tag and
// field class, read from CTIFixedElements.def, CTIFloatingElements.def and
// CTITags.def. Message types and their names come from CTIMessageTypes.def.
#pragma once

#include <cstdint>

// Element ids 1-431 travel in a message's fixed part, 432-723 in its floating
// part under a tag 1-311.
constexpr uint32_t CTI_FIRST_FLOATING_ID = 432;
constexpr uint32_t CTI_MAX_ELEMENT_ID = 723;
constexpr int CTI_MAX_TAG = 311;
constexpr int CTI_MAX_MESSAGE_TYPE = 282;

inline bool CTIIsFixedPart(uint32_t elementId) {
    return elementId < CTI_FIRST_FLOATING_ID;
}

// How a field's value is held and sent.
enum class CTIKind : uint8_t {
    kNONE,
    kUINT,
    kINT,
    kUSHORT,
    kUCHAR,
    kBOOL,
    kTASKID,
    kUNSPEC,
    kSTRING,
    kDATASTRUCT,
    kECC
};

// How a field's value reads in text (names of codes, hex, time stamp, ...).
enum class CTIValueFamily : uint8_t {
    kNONE,
    kHEX,
    kALL_ONES_NONE,
    kTIMESTAMP,
    kTASK_ID,
    kBIT_NAMES,
    kSTATUS_BITS,
    kSTATUS_CODE,
    kAGENT_ACTION,
    kAGENT_REPORTING_STATUS_CODE,
    kAGENT_STATE,
    kAGENT_WORK_MODE,
    kALLOCATION_STATE,
    kANSWERING_MACHINE_MODE,
    kANSWER_DETECT_MODE,
    kCALLED_PARTY_DISPOSITION,
    kCALL_MANNER_TYPE,
    kCALL_OPTION,
    kCALL_PLACEMENT_TYPE,
    kCALL_TYPE,
    kCONFIGURATION_AGENT_TYPE,
    kCONFIGURATION_BITS,
    kCONFIGURATION_DEVICE_TYPE,
    kCONFIGURATION_END_STATUS,
    kCONFIGURATION_KEY_STATUS,
    kCONFIGURATION_RECORD_OPERATION,
    kCONFIGURATION_TYPE,
    kCONNECTION_DEVICE_ID_TYPE,
    kCONSULT_TYPE,
    kDESTINATION_COUNTRY,
    kDEVICE_CLASS,
    kDEVICE_ID_TYPE,
    kDEVICE_TYPE,
    kDISTRIBUTION_TYPE,
    kEVENT_CAUSE,
    kFACILITY_TYPE,
    kFAILURE_CODE,
    kGREETING_EVENT_CODE,
    kLINE_TYPE,
    kLOCAL_CONNECTION_STATE,
    kOBJECT_STATE,
    kPERIPHERAL_TYPE,
    kQUERY_DEVICE_DATA_TYPE,
    kSILENT_MONITOR_STATUS,
    kSYSTEM_EVENT_CODE
};

// How a row's field class exists: generated from the row, a second generated
// class of an id, written by hand, built as its plain kind, or none at all.
enum class CTIClassGen : uint8_t { kGEN, kGEN_ALT, kHAND, kPLAIN, kNOCLASS };

// One field class of the dictionary. Every class row of the tables has one.
enum class CTIElementClass : uint16_t {
    None = 0,
#define CTI_CLASS_ENUM_GEN(Class) Class,
#define CTI_CLASS_ENUM_GEN_ALT(Class) Class,
#define CTI_CLASS_ENUM_HAND(Class) Class,
#define CTI_CLASS_ENUM_PLAIN(Class)
#define CTI_CLASS_ENUM_NOCLASS(Class)
#define CTI_FIXED(Id, Name, Class, Kind, Size, MinVer, Base, Family, Gen) \
    CTI_CLASS_ENUM_##Gen(Class)
#include "cti/CTIFixedElements.def"
#define CTI_FLOATING(Id, Name, Tag, Class, Kind, Size, MinVer, Base, Family, Gen) \
    CTI_CLASS_ENUM_##Gen(Class)
#include "cti/CTIFloatingElements.def"
    Count_
};

// Element ids by element name: CTIElem::InvokeID == 1. Ids without a class
// (which no message carries) have no constant.
namespace CTIElem {
enum : uint32_t {
#define CTI_ID_CONST_GEN(Id, Name) Name = Id,
#define CTI_ID_CONST_HAND(Id, Name) Name = Id,
#define CTI_ID_CONST_PLAIN(Id, Name) Name = Id,
#define CTI_ID_CONST_GEN_ALT(Id, Name)
#define CTI_ID_CONST_NOCLASS(Id, Name)
#define CTI_FIXED(Id, Name, Class, Kind, Size, MinVer, Base, Family, Gen) \
    CTI_ID_CONST_##Gen(Id, Name)
#include "cti/CTIFixedElements.def"
#define CTI_FLOATING(Id, Name, Tag, Class, Kind, Size, MinVer, Base, Family, Gen) \
    CTI_ID_CONST_##Gen(Id, Name)
#include "cti/CTIFloatingElements.def"
};
}  // namespace CTIElem

// One row of the dictionary.
struct CTIElementInfo {
    uint32_t id;
    const char* name;    // element name, as printed
    uint16_t tag;        // floating tag, 0 for the fixed part
    CTIKind kind;        // kNONE for ids without a class
    uint16_t size;       // wire width, or maximum size of a variable kind
    uint8_t minVersion;  // first protocol version of the field
    CTIValueFamily family;
    CTIElementClass cls;    // None for PLAIN and NOCLASS rows
    const char* className;  // "" for NOCLASS rows
    const char* baseName;   // the class the field class derives from
    CTIClassGen gen;
};

// All 725 rows, fixed part first, in id order (499 and 611 twice).
const CTIElementInfo* CTIDictionaryRows(int* count);
// The first row of an id, or nullptr for id 0 and ids above 723.
const CTIElementInfo* CTIElementInfoById(uint32_t elementId);
// The row of a field class, or nullptr for None.
const CTIElementInfo* CTIElementClassInfo(CTIElementClass cls);

// The element-name table: "*INVALID ELEMENT*" for 0 and ids above 723.
const char* CTIElementName(uint32_t elementId);
// The element-to-tag table: 0 for the fixed part and ids above 723.
uint32_t CTIElementTag(uint32_t elementId);
// The tag-name table: "*INVALID TAG*" for tags outside 0-311.
const char* CTITagName(int tag);
// The tag-to-element table: the element a received tag stands for, 0 for none.
uint32_t CTITagElement(int tag);

// Message types from the catalogue.
enum class CTIMessageStatus : uint8_t { kBUILT, kNOT_IMPLEMENTED, kINVALID };
struct CTIMessageTypeInfo {
    uint32_t type;
    const char* name;
    const char* className;  // "None" when the type has no class
    uint8_t minVersion;     // 0 when the type has no class
    CTIMessageStatus status;
};
// Row of a type 1-282, nullptr otherwise.
const CTIMessageTypeInfo* CTIMessageTypeInfoByType(int type);
// "*INVALID*" for 0, the types without a message and anything outside 1-282.
const char* CTIMessageTypeName(int type);
