/*
 * Builds the CTI dictionary tables at compile time by expanding the .def files through macros:
 * element rows (fixed part first, then floating), one tag row per tag 0-311 and one message-type
 * row per type 1-282. An index built on first use maps each element id and each field class to its
 * first row. Tag and type lookups index their arrays directly. Every lookup checks its range first
 * and returns nullptr, 0 or a fallback name for anything outside it.
 */
#include "cti/CTIDictionary.h"

#include <array>
#include <cstddef>

namespace {

// The Gen column picks the enum value: GEN, GEN_ALT and HAND rows name their own class, while
// PLAIN and NOCLASS rows get None.
#define CTI_CLS_GEN(Class) CTIElementClass::Class
#define CTI_CLS_GEN_ALT(Class) CTIElementClass::Class
#define CTI_CLS_HAND(Class) CTIElementClass::Class
#define CTI_CLS_PLAIN(Class) CTIElementClass::None
#define CTI_CLS_NOCLASS(Class) CTIElementClass::None
// Every row except a NOCLASS row keeps its class name as text; a NOCLASS row gets "".
#define CTI_CLASSNAME_GEN(Class) #Class
#define CTI_CLASSNAME_GEN_ALT(Class) #Class
#define CTI_CLASSNAME_HAND(Class) #Class
#define CTI_CLASSNAME_PLAIN(Class) #Class
#define CTI_CLASSNAME_NOCLASS(Class) ""

// Row order follows the include order, so a row's position is not its id; lookups by id go through
// the index. Fixed rows carry tag 0.
const CTIElementInfo kRows[] = {
#define CTI_FIXED(Id, Name, Class, Kind, Size, MinVer, Base, Family, Gen) \
    {Id,                                                                  \
     #Name,                                                               \
     0,                                                                   \
     CTIKind::k##Kind,                                                    \
     Size,                                                                \
     MinVer,                                                              \
     CTIValueFamily::k##Family,                                           \
     CTI_CLS_##Gen(Class),                                                \
     CTI_CLASSNAME_##Gen(Class),                                          \
     #Base,                                                               \
     CTIClassGen::k##Gen},
#include "cti/CTIFixedElements.def"
#define CTI_FLOATING(Id, Name, Tag, Class, Kind, Size, MinVer, Base, Family, Gen) \
    {Id,                                                                          \
     #Name,                                                                       \
     Tag,                                                                         \
     CTIKind::k##Kind,                                                            \
     Size,                                                                        \
     MinVer,                                                                      \
     CTIValueFamily::k##Family,                                                   \
     CTI_CLS_##Gen(Class),                                                        \
     CTI_CLASSNAME_##Gen(Class),                                                  \
     #Base,                                                                       \
     CTIClassGen::k##Gen},
#include "cti/CTIFloatingElements.def"
};
constexpr int kRowCount = sizeof kRows / sizeof kRows[0];

struct TagRow {
    const char* name;
    uint32_t element;
};
const TagRow kTags[] = {
#define CTI_TAG(Tag, Name, Element) {Name, Element},
#include "cti/CTITags.def"
};
// A row exists for every tag, so CTITagName and CTITagElement can index by tag with no search.
static_assert(sizeof kTags / sizeof kTags[0] == CTI_MAX_TAG + 1, "one row per tag 0-311");

const CTIMessageTypeInfo kTypes[] = {
#define CTI_MESSAGE_TYPE(Type, Name, Class, MinVer, Status) \
    {Type, Name, #Class, MinVer, CTIMessageStatus::k##Status},
#include "cti/CTIMessageTypes.def"
};
// One row per type, so type t sits at kTypes[t - 1].
static_assert(sizeof kTypes / sizeof kTypes[0] == CTI_MAX_MESSAGE_TYPE, "one row per type 1-282");

// Index of the first row of every element id, and of every class.
struct Index {
    // A value of -1 means the id or class has no row; int16_t holds row positions.
    std::array<int16_t, CTI_MAX_ELEMENT_ID + 1> byId{};
    std::array<int16_t, static_cast<size_t>(CTIElementClass::Count_)> byClass{};
    Index() {
        byId.fill(-1);
        byClass.fill(-1);
        // The loop walks backwards, so the last write for an id is its lowest position. For
        // example, with an id in rows 500 and 501, the loop writes 501 and then 500, so the first
        // row wins.
        for (int i = kRowCount - 1; i >= 0; --i) {
            byId[kRows[i].id] = static_cast<int16_t>(i);
            if (kRows[i].cls != CTIElementClass::None)
                byClass[static_cast<size_t>(kRows[i].cls)] = static_cast<int16_t>(i);
        }
    }
};

// The index is a function-local static, built once on the first lookup; C++ makes that
// initialisation thread-safe.
const Index& TheIndex() {
    static const Index index;
    return index;
}

}  // namespace

// The count pointer may be null when only the rows are wanted.
const CTIElementInfo* CTIDictionaryRows(int* count) {
    if (count) *count = kRowCount;
    return kRows;
}

const CTIElementInfo* CTIElementInfoById(uint32_t elementId) {
    // Ids above 723 are rejected before they can index past the end of byId.
    if (elementId == 0 || elementId > CTI_MAX_ELEMENT_ID) return nullptr;
    int i = TheIndex().byId[elementId];
    return i < 0 ? nullptr : &kRows[i];
}

const CTIElementInfo* CTIElementClassInfo(CTIElementClass cls) {
    auto c = static_cast<size_t>(cls);
    // None is rejected because every PLAIN and NOCLASS row maps to it, so it names no single
    // class.
    if (cls == CTIElementClass::None || c >= static_cast<size_t>(CTIElementClass::Count_))
        return nullptr;
    int i = TheIndex().byClass[c];
    return i < 0 ? nullptr : &kRows[i];
}

const char* CTIElementName(uint32_t elementId) {
    const CTIElementInfo* row = CTIElementInfoById(elementId);
    return row ? row->name : "*INVALID ELEMENT*";
}

uint32_t CTIElementTag(uint32_t elementId) {
    const CTIElementInfo* row = CTIElementInfoById(elementId);
    return row ? row->tag : 0;
}

const char* CTITagName(int tag) {
    // A tag outside 0-311 gets the name in tag row 0.
    if (tag < 0 || tag > CTI_MAX_TAG) return kTags[0].name;
    return kTags[tag].name;
}

// A return of 0 means no element; the decoder treats it as a tag with no field.
uint32_t CTITagElement(int tag) {
    if (tag < 0 || tag > CTI_MAX_TAG) return 0;
    return kTags[tag].element;
}

const CTIMessageTypeInfo* CTIMessageTypeInfoByType(int type) {
    if (type < 1 || type > CTI_MAX_MESSAGE_TYPE) return nullptr;
    return &kTypes[type - 1];
}

const char* CTIMessageTypeName(int type) {
    const CTIMessageTypeInfo* row = CTIMessageTypeInfoByType(type);
    return row ? row->name : "*INVALID*";
}
