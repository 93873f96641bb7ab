// The media-routing message classes, one per message type and layout,
// declared from the catalogue (MRMessages.def). Each class has one setter and
// one getter per field, named after the field:
//   numbers      SetDialogueID(int32_t) / GetDialogueID()
//   task ids     SetPyxTaskID(high, low, sequence) / GetPyxTaskID(&, &, &)
//   time stamps  SetTimeStamp(low, high, bias) / GetTimeStamp(&, &, &)
//   texts        SetLabel(const char*) -> false above 255 bytes / GetLabel()
// A setter counts the field once more and adds its encoded size to the body
// length; set each field once per message.
#pragma once

#include "mediarouting/MR_Message.h"

// clang-format off
#define MR_ACCESSORS_INT(M)                                                  \
    void Set##M(int32_t v) { SetNumberField(k##M, v); }                           \
    int32_t Get##M() const { return GetNumberField(k##M); }
#define MR_ACCESSORS_BOOL(M) MR_ACCESSORS_INT(M)
#define MR_ACCESSORS_PYXID(M) MR_ACCESSORS_INT(M)
#define MR_ACCESSORS_STATUS(M) MR_ACCESSORS_INT(M)
#define MR_ACCESSORS_SHORT(M)                                                \
    void Set##M(int16_t v) { SetNumberField(k##M, v); }                           \
    int16_t Get##M() const { return static_cast<int16_t>(GetNumberField(k##M)); }
#define MR_ACCESSORS_USHORT(M)                                               \
    void Set##M(uint16_t v) { SetNumberField(k##M, v); }                          \
    uint16_t Get##M() const { return static_cast<uint16_t>(GetNumberField(k##M)); }
#define MR_ACCESSORS_MASK(M) MR_ACCESSORS_USHORT(M)
#define MR_ACCESSORS_TASKID(M)                                               \
    void Set##M(int32_t high, int32_t low, int32_t sequence) {               \
        SetTaskIDField(k##M, high, low, sequence);                                \
    }                                                                        \
    void Get##M(int32_t& high, int32_t& low, int32_t& sequence) const {      \
        GetTaskIDField(k##M, high, low, sequence);                                \
    }
#define MR_ACCESSORS_TIMESTAMP(M)                                            \
    void Set##M(uint32_t low, uint32_t high, int16_t bias) {                 \
        SetTimeStampField(k##M, low, high, bias);                                 \
    }                                                                        \
    void Get##M(uint32_t& low, uint32_t& high, int16_t& bias) const {        \
        GetTimeStampField(k##M, low, high, bias);                                 \
    }
#define MR_ACCESSORS_STRING(M)                                               \
    bool Set##M(const char* text) { return SetStringField(k##M, text); }          \
    std::string Get##M() const { return GetStringField(k##M); }

#define MR_FLOATING_NONE
#define MR_FLOATING_CALLVARS                                                 \
    using MR_TableMessage::SetCallVariable;                                  \
    using MR_TableMessage::GetCallVariable;                                  \
    using MR_TableMessage::SetECCValues;
#define MR_FLOATING_REGISTER                                                 \
    using MR_TableMessage::SetRegisterECCVariables;                          \
    using MR_TableMessage::SetRegisterECCArrayElements;
#define MR_SUMMARY_0
#define MR_SUMMARY_1 void GetSummary(std::string& text) const;

// Pass 1: the field indexes of each class.
#define MR_CLASS(C, type, label, file, floating, summary) struct C##_Fields { enum : int {
#define MR_FIELD(M, ...) k##M,
#define MR_END(C) kFieldCount }; };
#include "mediarouting/MRMessages.def"

// Pass 2: the classes.
#define MR_CLASS(C, type, label, file, floating, summary)                    \
    const MRClassDesc& C##_Desc();                                           \
    class C : public MR_TableMessage, public C##_Fields {                    \
    public:                                                                  \
        static constexpr uint32_t kType = type;                              \
        C() : C(0, 0) {}                                                     \
        C(uint8_t showCallVariables, uint8_t showECCValues)                  \
            : MR_TableMessage(C##_Desc(), showCallVariables, showECCValues) {} \
        MR_FLOATING_##floating                                               \
        MR_SUMMARY_##summary
#define MR_FIELD(M, kind, ...) MR_ACCESSORS_##kind(M)
#define MR_END(C) };
#include "mediarouting/MRMessages.def"
// clang-format on
