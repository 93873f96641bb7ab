/*
 * Renders a message as text by finding the dump layout of its class and writing one group of lines
 * per layout row. CTIDumps.def is included twice: first to build a constant row array for each
 * class, then to build the layout table that points at those arrays and carries a class test.
 * BaseMSG::Dump finds the layout through CTIDumpLayoutOf, writes a prefix, a time line and the
 * type name, then hands each row to WriteRow. WriteRow reads fields through CTIDumpField and
 * formats them through ValueText. Field values are read from the message at dump time; only the
 * type index is kept between dumps.
 */
#include "cti/CTIDump.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>
#include <vector>

#include "cti/BaseMSG.h"
#include "cti/CTIMessages.h"
#include "cti/CTIValueNames.h"
#include "platform/Clock.h"

namespace {

constexpr CTIElementClass kNone = CTIElementClass::None;

// Builds a row at compile time; the defaults leave the second and third fields as None and their
// labels null, so the single-field macros name only what they use.
constexpr CTIDumpRow Row(CTIDumpRowKind kind, const char* label, CTIElementClass field, int nth = 0,
                         const char* secondLabel = nullptr, CTIElementClass second = kNone,
                         const char* thirdLabel = nullptr, CTIElementClass third = kNone) {
    return {kind, label, field, nth, secondLabel, second, thirdLabel, third};
}

// ---- the table: one row array per class, closed by an unused empty row ----

#define CTI_DUMP(Class, Type, Word)                                      \
    static_assert(Class::kType == (Type), #Class " is not type " #Type); \
    constexpr CTIDumpRow kRows_##Class[] = {
// In the first pass each row macro becomes one initializer, and CTI_DUMP opens the class's array
// after checking that the class's own kType equals the type in the table, so a misnumbered table
// row stops the build.
#define CTI_DUMP_FIELD(Label, Field) Row(CTIDumpRowKind::kFIELD, Label, CTIElementClass::Field),
#define CTI_DUMP_NTH(Label, Field, Nth) \
    Row(CTIDumpRowKind::kFIELD, Label, CTIElementClass::Field, Nth),
#define CTI_DUMP_INLINE(Label, Field) Row(CTIDumpRowKind::kINLINE, Label, CTIElementClass::Field),
#define CTI_DUMP_WITH_TEXT(Label, Field, TextField)                            \
    Row(CTIDumpRowKind::kWITH_TEXT, Label, CTIElementClass::Field, 0, nullptr, \
        CTIElementClass::TextField),
// Here nth carries the least version, and second names the field that holds the message's version.
#define CTI_DUMP_FROM_VERSION(Label, Field, VersionField, Version)                      \
    Row(CTIDumpRowKind::kFROM_VERSION, Label, CTIElementClass::Field, Version, nullptr, \
        CTIElementClass::VersionField),
// The variable count, array count and context element go into field, second and third; no labels
// are used.
#define CTI_DUMP_ECC(VarsCount, ArraysCount, Context)                          \
    Row(CTIDumpRowKind::kECC, nullptr, CTIElementClass::VarsCount, 0, nullptr, \
        CTIElementClass::ArraysCount, nullptr, CTIElementClass::Context),
#define CTI_DUMP_ENTRIES(Count, Max, Label1, Field1, Label2, Field2)            \
    Row(CTIDumpRowKind::kENTRIES, nullptr, CTIElementClass::Count, Max, Label1, \
        CTIElementClass::Field1, Label2, CTIElementClass::Field2),
#define CTI_DUMP_RECORDS(CountLabel, Count, Max, Label1, Field1, Label2, Field2)   \
    Row(CTIDumpRowKind::kRECORDS, CountLabel, CTIElementClass::Count, Max, Label1, \
        CTIElementClass::Field1, Label2, CTIElementClass::Field2),
// Closes the array with an empty row, so even a class without rows gets a non-empty array; the
// second pass drops that row by taking size minus one.
#define CTI_DUMP_END(Class) \
    {}                      \
    }                       \
    ;
#include "cti/CTIDumps.def"

// Second pass: each class becomes one layout whose span covers its rows without the closing row,
// and whose test is a dynamic_cast, because the type number alone does not tell which class a
// message is.
#define CTI_DUMP(Class, Type, Word)                                            \
    {#Class, Type, CTIDumpWord::k##Word,                                       \
     std::span<const CTIDumpRow>(kRows_##Class, std::size(kRows_##Class) - 1), \
     [](const BaseMSG& m) { return dynamic_cast<const Class*>(&m) != nullptr; }},
// The row macros expand to nothing here, so only the layouts are emitted, in the table's order.
#define CTI_DUMP_FIELD(Label, Field)
#define CTI_DUMP_NTH(Label, Field, Nth)
#define CTI_DUMP_INLINE(Label, Field)
#define CTI_DUMP_WITH_TEXT(Label, Field, TextField)
#define CTI_DUMP_FROM_VERSION(Label, Field, VersionField, Version)
#define CTI_DUMP_ECC(VarsCount, ArraysCount, Context)
#define CTI_DUMP_ENTRIES(Count, Max, Label1, Field1, Label2, Field2)
#define CTI_DUMP_RECORDS(CountLabel, Count, Max, Label1, Field1, Label2, Field2)
#define CTI_DUMP_END(Class)
const CTIDumpLayout kLayouts[] = {
#include "cti/CTIDumps.def"
};

// Highest type number CTIDumpLayoutOf indexes; its lookup array has kMaxType + 1 slots.
constexpr int kMaxType = 282;

// ---- values ----

std::string Number(int64_t v) {
    return std::to_string(v);
}

// The number a count or flag field prints, 0 when absent.
uint32_t RawNumber(const BaseElement* e) {
    // Starts at 0, so a null or absent field reads 0; the version, context and count rows rely on
    // this.
    uint32_t v = 0;
    if (e && e->IsPresent()) e->GetNumber(v);
    return v;
}

// The value line of a field by its kind. Raw bytes are never written, so a
// password never reaches a dump.
std::string ValueText(const BaseElement* e) {
    if (!e) return {};
    const uint32_t v = RawNumber(e);
    switch (e->Kind()) {
        case CTIKind::kUINT:
        case CTIKind::kINT:
            // The 32 bits are narrowed to the kind's width before printing: 0xFFFFFFFF prints -1
            // for kINT and kUINT, 65535 for kUSHORT, 255 for kUCHAR and -1 for kBOOL.
            return Number(static_cast<int32_t>(v));
        case CTIKind::kUSHORT:
            return Number(static_cast<uint16_t>(v));
        case CTIKind::kUCHAR:
            return Number(static_cast<uint8_t>(v));
        case CTIKind::kBOOL:
            return Number(static_cast<int16_t>(v));
        case CTIKind::kSTRING:
            // An absent string gives an empty value line.
            return e->IsPresent() ? static_cast<const STRINGElement*>(e)->Text() : std::string();
        case CTIKind::kTASKID: {
            // Shown whether present or not: an empty id reads 0:0:0.
            uint32_t w0 = 0, w1 = 0, w2 = 0;
            static_cast<const TaskIDType*>(e)->Get(w0, w1, w2);
            return Number(static_cast<int32_t>(w0)) + ":" + Number(static_cast<int32_t>(w1)) + ":" +
                   Number(static_cast<int32_t>(w2));
        }
        // Other kinds, raw data among them, give an empty value line.
        default:
            return {};
    }
}

// Local wall clock of the process clock (replaceable in tests).
std::string DateLine() {
    const uint64_t ft = GetSystemTimeAsFileTime();
    const time_t seconds = static_cast<time_t>(UnixSecondsFromFileTime(ft));
    // Milliseconds of the tick count, taking ticks as 100 ns: 10000 ticks make a millisecond, so
    // ft = 123456789 gives 12345 and then 345.
    const int ms = static_cast<int>((ft / 10000u) % 1000u);
    struct tm local {};
    // localtime_r converts into the caller's struct in the local time zone instead of sharing
    // localtime's static buffer.
    localtime_r(&seconds, &local);
    char buf[64];
    std::snprintf(buf, sizeof buf, "Date=%02d-%02d-%04d, Time=%02d:%02d:%02d.%03d",
                  local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_hour,
                  local.tm_min, local.tm_sec, ms);
    return buf;
}

// The text that starts every label line, chosen by the layout's word. With count text C and type
// name T, kSESSION gives C.Session.T., kTYPE gives "MsgType : T", and kQEL or any other word gives
// C.QEL.T.
std::string Prefix(CTIDumpWord word, const char* typeName) {
    const std::string count = BaseMSG::GetEventCountText();
    switch (word) {
        case CTIDumpWord::kSESSION: {
            char buf[100];
            FormatBounded(buf, sizeof buf, "%s.Session.%s.", count.c_str(), typeName);
            return buf;
        }
        case CTIDumpWord::kTYPE:
            return std::string("MsgType : ") + typeName;
        case CTIDumpWord::kQEL:
        default:
            return count + ".QEL." + typeName + ".";
    }
}

// Every field takes two lines: prefix and label, then the value alone.
void Line(std::string& out, const std::string& prefix, const char* label,
          const std::string& value) {
    out += prefix;
    out += label;
    out += '\n';
    out += value;
    out += '\n';
}

void WriteRow(BaseMSG& msg, const CTIDumpRow& row, const std::string& p, std::string& out) {
    switch (row.kind) {
        case CTIDumpRowKind::kFIELD:
            Line(out, p, row.label, ValueText(CTIDumpField(msg, row.field, row.nth)));
            break;
        // Label and value share one line, with nothing added between them.
        case CTIDumpRowKind::kINLINE:
            out += p;
            out += row.label;
            out += ValueText(CTIDumpField(msg, row.field, 0));
            out += '\n';
            break;
        case CTIDumpRowKind::kWITH_TEXT:
            // The two values are joined with nothing between them into a single value line.
            Line(out, p, row.label,
                 ValueText(CTIDumpField(msg, row.field, 0)) +
                     ValueText(CTIDumpField(msg, row.second, 0)));
            break;
        case CTIDumpRowKind::kFROM_VERSION:
            // Written only when the version field reaches nth; an absent version field reads 0, so
            // with nth 13 a message at version 12 or without the field writes nothing.
            if (RawNumber(CTIDumpField(msg, row.second, 0)) >= static_cast<uint32_t>(row.nth))
                Line(out, p, row.label, ValueText(CTIDumpField(msg, row.field, 0)));
            break;
        case CTIDumpRowKind::kECC: {
            // Both counts at 0, absent counts included, means there is nothing to show, so the
            // context element is not even looked up.
            if (RawNumber(CTIDumpField(msg, row.field, 0)) == 0 &&
                RawNumber(CTIDumpField(msg, row.second, 0)) == 0)
                break;
            BaseElement* e = CTIDumpField(msg, row.third, 0);
            if (!e || e->Kind() != CTIKind::kECC) break;
            auto* ecc = static_cast<ECCElement*>(e);
            std::vector<NameValueStruct> list;
            {
                // The list is copied under the element's lock and formatted after the lock is
                // released.
                std::lock_guard<std::recursive_mutex> hold(ecc->Lock());
                ecc->GetList(list);
            }
            for (const NameValueStruct& entry : list) {
                std::string label = "ECCVariable(" + entry.name + ")";
                // Array entries carry their index: name N at index 2 gives ECCVariable(N)[2];
                // plain variables get no brackets.
                if (entry.arrayFlag == 1) label += '[' + Number(entry.index) + ']';
                Line(out, p, label.c_str(), entry.value);
            }
            break;
        }
        case CTIDumpRowKind::kENTRIES: {
            const uint32_t count = RawNumber(CTIDumpField(msg, row.field, 0));
            // Shows at most nth entries even when the count is larger: count 7 with nth 5 writes 5
            // pairs. The loop also stops at the first entry whose value or flag field is not
            // found.
            for (uint32_t i = 0; i < count && i < static_cast<uint32_t>(row.nth); ++i) {
                BaseElement* first = CTIDumpField(msg, row.second, static_cast<int>(i));
                BaseElement* flag = CTIDumpField(msg, row.third, static_cast<int>(i));
                if (!first || !flag) break;
                Line(out, p, row.secondLabel, ValueText(first));
                // Any non-zero flag prints TRUE; 0 or an absent flag prints FALSE.
                Line(out, p, row.thirdLabel, RawNumber(flag) != 0 ? "TRUE" : "FALSE");
            }
            break;
        }
        case CTIDumpRowKind::kRECORDS: {
            const uint32_t count = RawNumber(CTIDumpField(msg, row.field, 0));
            // Unlike every other row's lines, the count line has an empty prefix.
            Line(out, "", row.label, Number(count));
            for (uint32_t i = 0; i < count && i < static_cast<uint32_t>(row.nth); ++i) {
                BaseElement* first = CTIDumpField(msg, row.second, static_cast<int>(i));
                BaseElement* second = CTIDumpField(msg, row.third, static_cast<int>(i));
                if (!first || !second) break;
                // Each record is one tab-separated line without prefix: label, value, label,
                // value, with both values printed as signed 32-bit numbers.
                out += row.secondLabel;
                out += '\t';
                out += Number(static_cast<int32_t>(RawNumber(first)));
                out += '\t';
                out += row.thirdLabel;
                out += '\t';
                out += Number(static_cast<int32_t>(RawNumber(second)));
                out += '\n';
            }
            break;
        }
    }
}

}  // namespace

std::span<const CTIDumpLayout> CTIDumpLayouts() {
    return kLayouts;
}

const CTIDumpLayout* CTIDumpLayoutOf(const BaseMSG& msg) {
    // Built once, on first use, with one slot per type; if two classes share a type, the later one
    // in the table fills the slot.
    static const std::array<const CTIDumpLayout*, kMaxType + 1> byType = [] {
        std::array<const CTIDumpLayout*, kMaxType + 1> a{};
        for (const CTIDumpLayout& l : kLayouts) a[static_cast<size_t>(l.type)] = &l;
        return a;
    }();
    const uint32_t type = msg.MessageType();
    // Types beyond the array have no layout.
    if (type > kMaxType) return nullptr;
    const CTIDumpLayout* l = byType[type];
    // The slot's layout must also pass its class test, so a message of another class with the same
    // type number gets no dump.
    return l && l->isClass(msg) ? l : nullptr;
}

BaseElement* CTIDumpField(BaseMSG& msg, CTIElementClass cls, int nth) {
    // A dump shows every record entry, also those not reached yet.
    msg.BuildAllRecords();
    BaseElement* found = nullptr;
    int seen = 0;
    // ForEachElement stops when the callback returns false. Matches are counted in wire order, so
    // nth 0 is the class's first field, and nth 2 skips two matches and takes the third.
    msg.ForEachElement([&](BaseElement* e) {
        if (e->Class() != cls) return true;
        if (seen++ < nth) return true;
        found = e;
        return false;
    });
    return found;
}

std::string BaseMSG::GetEventCountText() {
    return "TemporaryEventCountString";
}

void BaseMSG::Dump(std::string& text) {
    const CTIDumpLayout* layout = CTIDumpLayoutOf(*this);
    // A message without a layout leaves text as it was.
    if (!layout) return;
    const char* typeName = MessageTypeName(static_cast<int>(MessageType()));
    const std::string p = Prefix(layout->word, typeName);
    std::string out;
    out += p + "===Message<Time>===\n";
    out += DateLine() + "\n";
    Line(out, p, "MessageType", typeName);
    for (const CTIDumpRow& row : layout->rows) WriteRow(*this, row, p, out);
    // text is overwritten, not appended to.
    text = std::move(out);
}
