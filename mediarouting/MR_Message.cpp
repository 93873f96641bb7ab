/*
 * Implements MR_TableMessage, a message whose layout comes from an MRClassDesc row. The
 * constructor builds one element per field, with kind-specific ranges, plus ten optional
 * call-variable strings for CALLVARS classes. Setters store a value and add its encoded size to
 * the header length, which the encoded frame carries and Equals compares. Decode parses the
 * header, then the FIXED fields in catalogue order, then a floating part where each tag selects a
 * call variable, an ECC entry or a FLOAT field; it then checks the length and validates. Encode
 * validates and writes the header, FIXED fields, FLOAT fields, call variables and the three ECC
 * lists in that order, while ToString and Dump render in the row's textOrder and dumpOrder.
 */
#include "mediarouting/MR_Message.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "mediarouting/MRTrace.h"
#include "mediarouting/MR_EventSummary.h"
#include "mediarouting/MR_Messages.h"

namespace {

constexpr int32_t kIntMin = -2147483647;  // the catalogue's lower bound, one above INT32_MIN
constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();

// Call variable k (1-10) uses tag 12+k: k=1 gets 13 and k=10 gets 22. ParseFloating maps a tag
// back to its slot with tag-13.
constexpr uint8_t kFirstCallVariableTag = 13;
constexpr uint8_t kLastCallVariableTag = 22;

// Ranges are per kind: BOOL is 0..1 and PYXID also allows -1, while STRING takes its tag and
// length bounds from the row. mandatory becomes the element's 1/0 flag.
std::unique_ptr<MR_MessageElement> MakeElement(const MRFieldDesc& f) {
    const int32_t m = f.mandatory ? 1 : 0;
    switch (f.kind) {
        case MRKind::INT:
            return std::make_unique<Element_INT>(m, f.label, kIntMin, kIntMax);
        case MRKind::BOOL:
            return std::make_unique<Element_BOOL>(m, f.label, 0, 1);
        case MRKind::PYXID:
            return std::make_unique<Element_PyxID>(m, f.label, -1, kIntMax);
        case MRKind::STATUS:
            return std::make_unique<Element_StatusCode>(m, f.label, 0, 100);
        case MRKind::SHORT:
            return std::make_unique<Element_SHORT>(m, f.label, 0, 32767);
        case MRKind::USHORT:
            return std::make_unique<Element_USHORT>(m, f.label, 0, 65535);
        case MRKind::MASK:
            return std::make_unique<Element_CallVarRegMask>(m, f.label);
        case MRKind::TASKID:
            return std::make_unique<Element_PyxTaskID>(m, f.label);
        case MRKind::TIMESTAMP:
            return std::make_unique<Element_TimeStamp>(m, f.label);
        case MRKind::STRING:
            return std::make_unique<Element_String>(m, f.label, f.tag, f.minLength, f.maxLength);
    }
    return nullptr;
}

// The kind-specific check of one field.
bool ValidateField(MRKind kind, const MR_MessageElement& e, std::string& errors) {
    // BOOL, PYXID and STATUS are checked through the Element_INT view, as NumberOf reads them;
    // MASK gets only a presence check, not a range.
    switch (kind) {
        case MRKind::INT:
        case MRKind::BOOL:
        case MRKind::PYXID:
        case MRKind::STATUS:
            return static_cast<const Element_INT&>(e).Validate(errors);
        case MRKind::SHORT:
            return static_cast<const Element_SHORT&>(e).Validate(errors);
        case MRKind::USHORT:
            return static_cast<const Element_USHORT&>(e).Validate(errors);
        case MRKind::MASK:
            return e.ValidatePresence(errors);
        case MRKind::TASKID:
        case MRKind::TIMESTAMP:
            return e.Validate(errors);
        case MRKind::STRING:
            return static_cast<const Element_String&>(e).Validate(errors);
    }
    return true;
}

// Reads a numeric field as int32_t. The default branch serves INT, BOOL, PYXID and STATUS, so
// callers pass only numeric kinds, never TASKID, TIMESTAMP or STRING.
int32_t NumberOf(MRKind kind, const MR_MessageElement& e) {
    switch (kind) {
        case MRKind::SHORT:
            return static_cast<const Element_SHORT&>(e).Get();
        case MRKind::USHORT:
            return static_cast<const Element_USHORT&>(e).Get();
        case MRKind::MASK:
            return static_cast<const Element_CallVarRegMask&>(e).Get();
        default:
            return static_cast<const Element_INT&>(e).Get();
    }
}

// Two entries match only if the scalar/array form, name, value, index and encoded size all agree.
bool SameECC(const Element_ECCValue& a, const Element_ECCValue& b) {
    return a.IsArray() == b.IsArray() && a.GetName() == b.GetName() && a.GetValue() == b.GetValue() &&
           a.Index() == b.Index() && a.EncodedSize() == b.EncodedSize();
}

// Lists are compared only when both hold entries; then pairwise and of equal length.
bool SameECCList(const Element_ECCValue* a, const Element_ECCValue* b) {
    if (!a || !b) return true;
    // Walks both chains in step; the final test makes a length mismatch unequal, so chains of 2
    // and 3 otherwise equal entries give false.
    for (; a && b; a = a->Next(), b = b->Next())
        if (!SameECC(*a, *b)) return false;
    return !a && !b;
}

}  // namespace

// ---- base -------------------------------------------------------------------------

MR_Message::MR_Message(uint32_t messageType, uint8_t showCallVariables, uint8_t showECCValues)
    : m_Header(1, messageType, "MessageHeader"),
      m_ShowCallVariables(showCallVariables),
      m_ShowECCValues(showECCValues) {}

bool MR_Message::CheckRemainingLength(uint32_t remaining, std::string& errors) {
    if (remaining == 0) return true;
    errors += ConvertVRUMsgErrCodeToString(MR_ERR_MESSAGE_TOO_LONG);
    errors += "\n";
    return false;
}

bool MR_Message::InvalidFieldTypeError(uint32_t tag, std::string& errors) {
    errors += ConvertVRUMsgErrCodeToString(MR_ERR_INVALID_FIELD_TYPE);
    errors += "  [";
    errors += MRTagName(tag);
    errors += "]\n";
    return false;
}

void MR_DumpECCVariables(const std::string& prefix, const Element_ECCValue* list, std::string& text) {
    for (const Element_ECCValue* e = list; e; e = e->Next()) {
        char label[96];
        // A long name is cut by snprintf to fit the 96-byte label, which stays null-terminated.
        if (e->IsArray())
            snprintf(label, sizeof label, "ECCVariable(%s)[%d]", e->GetName().c_str(), int{e->Index()});
        else
            snprintf(label, sizeof label, "ECCVariable(%s)", e->GetName().c_str());
        text += prefix;
        text += label;
        text += "\n";
        text += e->GetValue();
        text += "\n";
    }
}

// ---- the table engine ------------------------------------------------------------

MR_TableMessage::MR_TableMessage(const MRClassDesc& desc, uint8_t showCallVariables, uint8_t showECCValues)
    : MR_Message(desc.type, showCallVariables, showECCValues), m_Desc(desc) {
    // One slot per catalogue row, so m_Fields[i] belongs to desc.fields[i] everywhere in this
    // class.
    m_Fields.reserve(desc.fieldCount);
    for (size_t i = 0; i < desc.fieldCount; ++i) m_Fields.push_back(MakeElement(desc.fields[i]));
    if (desc.floating == MRFloating::CALLVARS) {
        static const char* const kNames[10] = {"Call Variable 1", "Call Variable 2", "Call Variable 3",
                                               "Call Variable 4", "Call Variable 5", "Call Variable 6",
                                               "Call Variable 7", "Call Variable 8", "Call Variable 9",
                                               "Call Variable 10"};
        // Only CALLVARS classes get call variables. For REGISTER and NONE classes the vector stays
        // empty, so the call-variable loops in Validate, Encode, Equals and Dump do nothing.
        m_CallVariables.reserve(10);
        for (int k = 1; k <= 10; ++k)
            m_CallVariables.push_back(std::make_unique<Element_String>(
                0, kNames[k - 1], static_cast<uint8_t>(kFirstCallVariableTag + k - 1), 0, 40));
    }
}

// index must name a numeric field of the row. value is narrowed by static_cast, so 70000 stored in
// a USHORT field becomes 4464.
void MR_TableMessage::SetNumberField(int index, int32_t value) {
    MR_MessageElement& e = *m_Fields[index];
    switch (m_Desc.fields[index].kind) {
        case MRKind::SHORT:
            static_cast<Element_SHORT&>(e).Set(static_cast<int16_t>(value));
            break;
        case MRKind::USHORT:
            static_cast<Element_USHORT&>(e).Set(static_cast<uint16_t>(value));
            break;
        case MRKind::MASK:
            static_cast<Element_CallVarRegMask&>(e).Set(static_cast<uint16_t>(value));
            break;
        default:
            static_cast<Element_INT&>(e).Set(value);
            break;
    }
    // The header length grows by this element's encoded size, so the frame announces the body that
    // Encode writes.
    m_Header.AddLength(e.EncodedSize());
}

int32_t MR_TableMessage::GetNumberField(int index) const { return NumberOf(m_Desc.fields[index].kind, *m_Fields[index]); }

void MR_TableMessage::SetTaskIDField(int index, int32_t high, int32_t low, int32_t sequence) {
    auto& e = static_cast<Element_PyxTaskID&>(*m_Fields[index]);
    e.Set(high, low, sequence);
    m_Header.AddLength(e.EncodedSize());
}

void MR_TableMessage::GetTaskIDField(int index, int32_t& high, int32_t& low, int32_t& sequence) const {
    static_cast<const Element_PyxTaskID&>(*m_Fields[index]).Get(high, low, sequence);
}

void MR_TableMessage::SetTimeStampField(int index, uint32_t low, uint32_t high, int16_t bias) {
    auto& e = static_cast<Element_TimeStamp&>(*m_Fields[index]);
    e.Set(low, high, bias);
    m_Header.AddLength(e.EncodedSize());
}

void MR_TableMessage::GetTimeStampField(int index, uint32_t& low, uint32_t& high, int16_t& bias) const {
    static_cast<const Element_TimeStamp&>(*m_Fields[index]).Get(low, high, bias);
}

bool MR_TableMessage::SetStringField(int index, const char* text) {
    auto& e = static_cast<Element_String&>(*m_Fields[index]);
    // A rejected text returns false and leaves the header length unchanged.
    if (!e.SetText(text)) return false;
    m_Header.AddLength(e.EncodedSize());
    return true;
}

std::string MR_TableMessage::GetStringField(int index) const {
    return static_cast<const Element_String&>(*m_Fields[index]).GetText();
}

bool MR_TableMessage::SetCallVariable(int k, const char* text) {
    // k is 1-based here, while GetCallVariable takes a 0-based index; without call variables every
    // k fails.
    if (k < 1 || k > static_cast<int>(m_CallVariables.size())) return false;
    Element_String& e = *m_CallVariables[k - 1];
    if (!e.SetText(text)) return false;
    m_Header.AddLength(e.EncodedSize());
    return true;
}

std::string MR_TableMessage::GetCallVariable(int index) const {
    if (index < 0 || index >= static_cast<int>(m_CallVariables.size())) return std::string();
    const Element_String& e = *m_CallVariables[index];
    // Both an absent variable and an out-of-range index give an empty string.
    return e.IsPresent() ? std::string(e.Bytes().data(), e.Length()) : std::string();
}

const Element_String* MR_TableMessage::CallVariableElement(int k) const {
    if (k < 1 || k > static_cast<int>(m_CallVariables.size())) return nullptr;
    return m_CallVariables[k - 1].get();
}

void MR_TableMessage::AppendCopies(MR_ECCList& list, const Element_ECCValue* source, const char* condition) {
    if (!source) return;
    // A list that already holds entries, for example after a second SetECCValues, triggers the
    // fatal report with the condition text.
    if (!list.Empty()) MRFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", condition, "MR_messages", __LINE__);
    for (const Element_ECCValue* e = source; e; e = e->Next()) {
        // The entry is handed to the list as a raw pointer, as ParseFloating does with released
        // entries. The source chain is only read.
        auto* copy = new Element_ECCValue(*e);
        list.Append(copy);
        m_Header.AddLength(copy->EncodedSize());
    }
}

void MR_TableMessage::SetECCValues(const Element_ECCValue* list) {
    AppendCopies(m_ECCValue, list, "m_ECCValue == NULL");
}

void MR_TableMessage::SetRegisterECCVariables(const Element_ECCValue* list) {
    AppendCopies(m_RegisterECCVariables, list, "m_RegisterECCVariables == NULL");
}

void MR_TableMessage::SetRegisterECCArrayElements(const Element_ECCValue* list) {
    AppendCopies(m_RegisterECCArrayElements, list, "m_RegisterECCArrayElements == NULL");
}

// ---- decoding and validation ------------------------------------------------------

bool MR_TableMessage::ParseFloating(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) {
    // Consumes tags until no bytes remain; each successful Parse has to move cursor forward and
    // lower remaining for the loop to end.
    while (remaining > 0) {
        // Precedence: call-variable tags first (CALLVARS only), then the two ECC tags, then the
        // row's FLOAT fields.
        const uint8_t tag = cursor[0];
        if (m_Desc.floating == MRFloating::CALLVARS && tag >= kFirstCallVariableTag &&
            tag <= kLastCallVariableTag) {
            if (!m_CallVariables[tag - kFirstCallVariableTag]->Parse(cursor, remaining, errors)) return false;
            continue;
        }
        if (tag == Element_ECCValue::kScalarTag || tag == Element_ECCValue::kArrayTag) {
            auto entry = std::make_unique<Element_ECCValue>();
            if (!entry->Parse(cursor, remaining, errors)) return false;
            // REGISTER classes split scalar and array entries into separate lists, while other
            // classes keep both kinds in m_ECCValue.
            if (m_Desc.floating == MRFloating::REGISTER)
                (tag == Element_ECCValue::kScalarTag ? m_RegisterECCVariables : m_RegisterECCArrayElements)
                    .Append(entry.release());
            else
                m_ECCValue.Append(entry.release());
            continue;
        }
        bool named = false;
        for (size_t i = 0; i < m_Desc.fieldCount; ++i) {
            const MRFieldDesc& f = m_Desc.fields[i];
            if (f.place == MRPlace::FLOAT && f.tag == tag) {
                if (!m_Fields[i]->Parse(cursor, remaining, errors)) return false;
                named = true;
                break;
            }
        }
        // A tag that matches nothing ends the parse with an error naming the tag.
        if (!named) return InvalidFieldTypeError(tag, errors);
    }
    return true;
}

bool MR_TableMessage::Decode(const uint8_t* frame, uint32_t length, std::string& errors) {
    errors.clear();
    const uint8_t* cursor = frame;
    uint32_t remaining = length;
    if (!m_Header.Parse(cursor, remaining, errors)) return false;
    // A frame shorter than its announced body must not pass: the message would
    // claim bytes it does not hold, and encoding it again would send them.
    const bool truncated = remaining < m_Header.GetLength();
    // FIXED fields are read in catalogue order with no tag lookup.
    for (size_t i = 0; i < m_Desc.fieldCount; ++i) {
        if (m_Desc.fields[i].place != MRPlace::FIXED) continue;
        if (!m_Fields[i]->Parse(cursor, remaining, errors)) return false;
    }
    if (m_Desc.floating != MRFloating::NONE && !ParseFloating(cursor, remaining, errors)) return false;
    // This is tested only after the whole body has been parsed, so a parse error inside the body
    // is reported first.
    if (truncated) return m_Header.Fail(MR_ERR_MESSAGE_TOO_SHORT, errors);
    if (m_Desc.floating == MRFloating::REGISTER) {
        // The counts announced must match the entries that came.
        const auto& msg = static_cast<const Msg_RegisterVariablesReq&>(*this);
        // For example, announcing 3 variables but sending 2 scalar entries fails here.
        if (msg.GetNumberOfVariables() != m_RegisterECCVariables.Size() ||
            msg.GetNumberOfArrayElements() != m_RegisterECCArrayElements.Size())
            return false;
    }
    // Leftover bytes mean the frame is longer than its fields.
    if (!CheckRemainingLength(remaining, errors)) return false;
    return Validate(errors);
}

bool MR_TableMessage::Validate(std::string& errors) const {
    if (!m_Header.Validate(errors)) return false;
    // checkOrder decides which field's error is reported, because the first failure stops the
    // check.
    for (uint8_t i : m_Desc.checkOrder)
        if (!ValidateField(m_Desc.fields[i].kind, *m_Fields[i], errors)) return false;
    for (const auto& cv : m_CallVariables)
        if (!cv->Validate(errors)) return false;
    return true;
}

bool MR_TableMessage::Encode(uint8_t* buffer, uint32_t capacity, std::string& errors) const {
    errors.clear();
    // An invalid message writes nothing, and errors then holds the first failure.
    if (!Validate(errors)) return false;
    uint8_t* cursor = buffer;
    uint32_t remaining = capacity;
    if (!m_Header.Serialize(cursor, remaining, errors)) return false;
    for (size_t i = 0; i < m_Desc.fieldCount; ++i)
        if (m_Desc.fields[i].place == MRPlace::FIXED && !m_Fields[i]->Serialize(cursor, remaining, errors))
            return false;
    for (size_t i = 0; i < m_Desc.fieldCount; ++i)
        if (m_Desc.fields[i].place == MRPlace::FLOAT && !m_Fields[i]->Serialize(cursor, remaining, errors))
            return false;
    for (const auto& cv : m_CallVariables)
        if (!cv->Serialize(cursor, remaining, errors)) return false;
    // The ECC lists go last, in the order m_ECCValue, scalar register entries, array register
    // entries.
    for (const MR_ECCList* list : {&m_ECCValue, &m_RegisterECCVariables, &m_RegisterECCArrayElements})
        for (const Element_ECCValue* e = list->Head(); e; e = e->Next())
            if (!e->Serialize(cursor, remaining, errors)) return false;
    return true;
}

// ---- equality -------------------------------------------------------------------

bool MR_TableMessage::Equals(const MR_Message& otherMessage) const {
    // Messages of another class are never equal to this one.
    const auto* other = dynamic_cast<const MR_TableMessage*>(&otherMessage);
    // Descriptor addresses are compared, so two classes with the same field layout still differ.
    if (!other || &other->m_Desc != &m_Desc) return false;
    if (GetMessageLength() != other->GetMessageLength() || GetMessageType() != other->GetMessageType())
        return false;
    for (size_t i = 0; i < m_Desc.fieldCount; ++i) {
        const MRFieldDesc& f = m_Desc.fields[i];
        const MR_MessageElement& a = *m_Fields[i];
        const MR_MessageElement& b = *other->m_Fields[i];
        switch (f.kind) {
            case MRKind::TASKID:
                if (!static_cast<const Element_PyxTaskID&>(a).SameValue(static_cast<const Element_PyxTaskID&>(b)))
                    return false;
                break;
            case MRKind::TIMESTAMP:
                if (!static_cast<const Element_TimeStamp&>(a).SameValue(static_cast<const Element_TimeStamp&>(b)))
                    return false;
                break;
            case MRKind::STRING:
                // For MREq::P strings, a field that is absent in other counts as matching; a
                // present "x" here equals an absent field there.
                if (f.eq == MREq::P && !b.IsPresent()) break;
                if (static_cast<const Element_String&>(a).GetText() != static_cast<const Element_String&>(b).GetText())
                    return false;
                break;
            default:
                if (NumberOf(f.kind, a) != NumberOf(f.kind, b)) return false;
                break;
        }
    }
    for (size_t k = 0; k < m_CallVariables.size(); ++k) {
        const Element_String& theirs = *other->m_CallVariables[k];
        // Call variables that are absent in other are skipped.
        if (theirs.IsPresent() && m_CallVariables[k]->GetText() != theirs.GetText()) return false;
    }
    return SameECCList(m_ECCValue.Head(), other->m_ECCValue.Head()) &&
           SameECCList(m_RegisterECCVariables.Head(), other->m_RegisterECCVariables.Head()) &&
           SameECCList(m_RegisterECCArrayElements.Head(), other->m_RegisterECCArrayElements.Head());
}

// ---- rendering ------------------------------------------------------------------

void MR_TableMessage::ToString(std::string& text) const {
    // text is replaced, not appended to.
    text = m_Desc.textLabel;
    m_Header.Dump(text);
    for (uint8_t i : m_Desc.textOrder) m_Fields[i]->Dump(text);
    // The show flags from the constructor affect only ToString; Dump always lists call variables
    // and ECC entries.
    if (m_ShowCallVariables)
        for (const auto& cv : m_CallVariables) cv->Dump(text);
    if (m_ShowECCValues)
        for (const MR_ECCList* list : {&m_ECCValue, &m_RegisterECCVariables, &m_RegisterECCArrayElements})
            for (const Element_ECCValue* e = list->Head(); e; e = e->Next()) e->Dump(text);
}

// Renders one field by its row's dumpForm; STR gives an empty string when the field is absent.
std::string MR_TableMessage::DumpValue(size_t index) const {
    const MRFieldDesc& f = m_Desc.fields[index];
    const MR_MessageElement& e = *m_Fields[index];
    char buf[64];
    switch (f.dumpForm) {
        case MRDumpForm::NUM:
            snprintf(buf, sizeof buf, "%d", NumberOf(f.kind, e));
            return buf;
        case MRDumpForm::MASK:
            // MASK prints 8 hex digits, so 0x1a gives 0000001a.
            snprintf(buf, sizeof buf, "%08x", static_cast<uint32_t>(NumberOf(f.kind, e)));
            return buf;
        case MRDumpForm::STR:
            return e.IsPresent() ? static_cast<const Element_String&>(e).GetText() : std::string();
        case MRDumpForm::TASK: {
            int32_t h, l, s;
            static_cast<const Element_PyxTaskID&>(e).Get(h, l, s);
            snprintf(buf, sizeof buf, "%d:%d:%d", h, l, s);
            return buf;
        }
        case MRDumpForm::TIME: {
            const auto& ts = static_cast<const Element_TimeStamp&>(e);
            return MR_FormatTimeStamp(ts.FileTime(), ts.Bias());
        }
        case MRDumpForm::STAT:
            return MRStatusText(NumberOf(f.kind, e));
    }
    return std::string();
}

void MR_TableMessage::Dump(std::string& text, bool textMode) const {
    // Level 0 returns before NextSequenceText, so no sequence number is used up.
    if (m_DumpLevel == 0) return;
    const std::string typeName = MRMessageTypeName(GetMessageType());
    // The prefix, such as "[7].MR.<type>.", starts every label line, and in file mode it also
    // becomes the event-summary line.
    const std::string prefix = MR_GetEventSummary().NextSequenceText() + ".MR." + typeName + ".";
    std::string dump = prefix + "===Message<Time>===\n" + MR_FormatNow() + "\n";
    dump += prefix + "MessageType\n" + typeName + "\n";
    for (uint8_t i : m_Desc.dumpOrder) {
        dump += prefix;
        dump += m_Desc.fields[i].dumpLabel;
        dump += "\n";
        dump += DumpValue(i);
        dump += "\n";
    }
    // Each call variable gets a label line and a value line, which is empty when the variable is
    // absent.
    for (size_t k = 0; k < m_CallVariables.size(); ++k) {
        dump += prefix + "CallVariable" + std::to_string(k + 1) + "\n";
        if (m_CallVariables[k]->IsPresent()) dump += m_CallVariables[k]->GetText();
        dump += "\n";
    }
    MR_DumpECCVariables(prefix, m_ECCValue.Head(), dump);
    MR_DumpECCVariables(prefix, m_RegisterECCVariables.Head(), dump);
    MR_DumpECCVariables(prefix, m_RegisterECCArrayElements.Head(), dump);
    // In text mode nothing reaches a file, and text is replaced by the dump.
    if (textMode) {
        text = dump;
        return;
    }
    // In file mode, text is the folder and is joined with the row's dumpFile; MR_WriteDump then
    // applies the level.
    MR_WriteDump(text + "/" + m_Desc.dumpFile, dump, prefix, m_DumpLevel);
}
