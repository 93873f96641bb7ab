// The class rows of MRMessages.def turned into descriptors, and the three
// summaries.
#include <algorithm>
#include <cstring>

#include "mediarouting/MR_Messages.h"

namespace {

// The field indexes sorted by one of the position columns.
std::vector<uint8_t> Order(const MRFieldDesc* fields, size_t n, uint8_t MRFieldDesc::*pos) {
    // Returns the field indexes 0..n-1 ordered by the chosen position column; the sort is stable,
    // so equal positions keep declaration order, e.g. positions {2, 1, 2} give {1, 0, 2}.
    std::vector<uint8_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint8_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint8_t a, uint8_t b) { return fields[a].*pos < fields[b].*pos; });
    return order;
}

MRClassDesc MakeDesc(const char* name, uint32_t type, const char* label, const char* file, MRFloating floating,
                     const MRFieldDesc* fields, size_t n) {
    // Each descriptor carries three precomputed orders, one per position column (textPos, dumpPos,
    // checkPos), so the field table itself stays in declaration order.
    return MRClassDesc{name,
                       type,
                       label,
                       file,
                       floating,
                       fields,
                       n,
                       Order(fields, n, &MRFieldDesc::textPos),
                       Order(fields, n, &MRFieldDesc::dumpPos),
                       Order(fields, n, &MRFieldDesc::checkPos)};
}

}  // namespace

// The class-level columns first, so that each descriptor can use them.
namespace {
// First pass over the .def: only class rows expand, into the per-class constants C_kLabel, C_kFile
// and C_kFloating, while field and end rows expand to nothing; the descriptor functions of the
// second pass read these constants by name.
#define MR_CLASS(C, type, label, file, floating, summary) \
    [[maybe_unused]] constexpr const char* C##_kLabel = label;   \
    [[maybe_unused]] constexpr const char* C##_kFile = file;     \
    [[maybe_unused]] constexpr MRFloating C##_kFloating = MRFloating::floating;
#define MR_FIELD(...)
#define MR_END(C)
#include "mediarouting/MRMessages.def"
}  // namespace

// clang-format off
#define MR_CLASS(C, type, label, file, floating, summary)                          \
    const MRClassDesc& C##_Desc() {                                               \
        static const MRFieldDesc kFields[] = {
// Second pass: each class row opens a function C_Desc() holding a static field table, and each
// field row adds one MRFieldDesc built from its columns, with mand turned into a bool.
#define MR_FIELD(M, kind, label, tag, mand, minLen, maxLen, place, textPos, dumpLabel, dumpPos, form, checkPos, eq) \
            {#M, MRKind::kind, label, tag, mand != 0, minLen, maxLen, MRPlace::place, textPos, dumpLabel, dumpPos,   \
             MRDumpForm::form, checkPos, MREq::eq},
// The end row closes the table with a null-named entry and closes the function; the count given to
// MakeDesc leaves that entry out, and both statics are built on the first call only.
#define MR_END(C)                                                                  \
            {nullptr, MRKind::INT, nullptr, 0, false, 0, 0, MRPlace::FIXED, 0, nullptr, 0, MRDumpForm::NUM, 0, MREq::A}}; \
        static const MRClassDesc kDesc = MakeDesc(#C, C::kType, C##_kLabel, C##_kFile, C##_kFloating, kFields, \
                                                  sizeof kFields / sizeof kFields[0] - 1);                       \
        return kDesc;                                                              \
    }
// clang-format on
#include "mediarouting/MRMessages.def"

const std::vector<const MRClassDesc*>& MRCatalogue() {
    // Pointers to every class descriptor in .def order, collected once; building the list calls
    // each C_Desc(), so all descriptors exist after the first call.
    static const std::vector<const MRClassDesc*> all = {
#define MR_CLASS(C, ...) &C##_Desc(),
#define MR_FIELD(...)
#define MR_END(C)
#include "mediarouting/MRMessages.def"
    };
    return all;
}

uint32_t MRFixedBytes(const MRClassDesc& desc) {
    // Adds the wire width of each field: 2 for SHORT, USHORT and MASK, 12 for TASKID, 10 for
    // TIMESTAMP, 0 for STRING and 4 for any other kind, so an INT, a TASKID and a STRING sum to
    // 16.
    uint32_t n = 0;
    for (size_t i = 0; i < desc.fieldCount; ++i) {
        switch (desc.fields[i].kind) {
            case MRKind::SHORT:
            case MRKind::USHORT:
            case MRKind::MASK:
                n += 2;
                break;
            case MRKind::TASKID:
                n += 12;
                break;
            case MRKind::TIMESTAMP:
                n += 10;
                break;
            case MRKind::STRING:
                break;
            default:
                n += 4;
                break;
        }
    }
    return n;
}

std::unique_ptr<MR_Message> MRCreateMessage(const char* className) {
    if (!className) return nullptr;
// Each class name is compared in .def order and the first match is built; a null or unknown name
// gives nullptr.
#define MR_CLASS(C, ...) \
    if (std::strcmp(className, #C) == 0) return std::make_unique<C>();
#define MR_FIELD(...)
#define MR_END(C)
#include "mediarouting/MRMessages.def"
    return nullptr;
}

// ---- summaries --------------------------------------------------------------------

namespace {

void Line(std::string& text, const char* label, const std::string& value) {
    text += label;
    text += value;
    text += "\n";
}

std::string Num(int32_t v) { return std::to_string(v); }

// Renders a task ID as high:low:sequence, e.g. 1:2:3.
std::string Task(int32_t h, int32_t l, int32_t s) {
    return std::to_string(h) + ":" + std::to_string(l) + ":" + std::to_string(s);
}

}  // namespace

void Msg_DoThisWithTask_V3::GetSummary(std::string& text) const {
    text.clear();
    Line(text, "MessageType : ", MRMessageTypeName(GetMessageType()));
    Line(text, "DialogueID : ", Num(GetDialogueID()));
    Line(text, "SendSeqNo : ", Num(GetSendSeqNo()));
    int32_t h, l, s;
    GetPyxTaskID(h, l, s);
    Line(text, "PyxTaskID : ", Task(h, l, s));
    Line(text, "Service : ", Num(GetService()));
    Line(text, "SkillGroup : ", Num(GetSkillGroup()));
    Line(text, "Agent : ", Num(GetAgent()));
    // AgentInfo and Label appear only when non-empty, while ApplicationString2 is printed whenever
    // its field is present, even with an empty value.
    if (!GetAgentInfo().empty()) Line(text, "AgentInfo : ", GetAgentInfo());
    if (!GetLabel().empty()) Line(text, "Label : ", GetLabel());
    if (Field(kApplicationString2).IsPresent()) Line(text, "ApplicationString2 : ", GetApplicationString2());
    Line(text, "MRDID : ", Num(GetMRDID()));
    Line(text, "Interruptible : ", Num(GetInterruptible()));
    Line(text, "PrecisionQueueID : ", Num(GetPrecisionQueueID()));
}

void Msg_NewTaskFailureEvent_V2::GetSummary(std::string& text) const {
    text.clear();
    Line(text, "MessageType : ", MRMessageTypeName(GetMessageType()));
    Line(text, "DialogueID : ", Num(GetDialogueID()));
    Line(text, "SendSeqNo : ", Num(GetSendSeqNo()));
    Line(text, "ReasonCode : ", Num(GetReasonCode()));
    int32_t h, l, s;
    GetPyxTaskID(h, l, s);
    Line(text, "PyxTaskID : ", Task(h, l, s));
}

void Msg_GetQueuedTaskResp::GetSummary(std::string& text) const {
    text.clear();
    Line(text, "MessageType : ", MRMessageTypeName(GetMessageType()));
    Line(text, "InvokeID : ", Num(GetInvokeID()));
    Line(text, "DialogueID : ", Num(GetDialogueID()));
    Line(text, "ReasonCode : ", Num(GetReasonCode()));
}
