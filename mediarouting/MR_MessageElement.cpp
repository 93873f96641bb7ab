/*
 * Reads, writes, renders and checks the fields of media-routing messages. Each element's Parse
 * consumes bytes from a shared cursor and remaining count. A Parse that finds its element already
 * present fails, and every failure appends one error line through Fail. Serialize skips absent
 * elements and checks for room before writing anything, so a refused write leaves the cursor where
 * it was. m_Count records presence: Parse sets it to 1, while Set and SetText add one per call,
 * which lets the base Validate report duplicates. The header's Parse limits remaining to the
 * announced body length, so the elements parsed after it stay inside the body. Call-context
 * entries are chained and deleted by MR_ECCList.
 */
#include "mediarouting/MR_MessageElement.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "mediarouting/MRTrace.h"
#include "mediarouting/MRWire.h"
#include "platform/Clock.h"

using namespace mrwire;

namespace {

// "(" value as unsigned ") Hex %08x\n", or "Undefined\n" for -1.
void AppendIntValue(std::string& text, int32_t value) {
    // A value of -1 prints as Undefined, and so does a short of -1, because Element_SHORT::Dump
    // widens it first. Example: -2 prints "(4294967294) Hex fffffffe".
    if (value == -1) {
        text += "Undefined\n";
        return;
    }
    // The longest output, "(4294967295) Hex ffffffff\n", is 26 characters and fits the buffer.
    char buf[48];
    snprintf(buf, sizeof buf, "(%" PRIu32 ") Hex %08x\n", static_cast<uint32_t>(value),
             static_cast<uint32_t>(value));
    text += buf;
}

// Room check of a write: nothing is written when it does not fit.
bool Room(uint32_t remaining, uint32_t need) { return remaining >= need; }

}  // namespace

// ---- base ---------------------------------------------------------------------

MR_MessageElement::MR_MessageElement(int32_t mandatory, const char* name)
    : m_Mandatory(mandatory), m_Name(name ? name : "") {}

// There is no space between the type name and the quoted name. Example: type Element_INT and name
// X give Element_INT"X": followed by the code's text.
std::string MR_MessageElement::ErrorText(int code) const {
    std::string line = TypeName();
    line += '"';
    line += m_Name;
    line += '"';
    line += ": ";
    line += ConvertVRUMsgErrCodeToString(code);
    return line;
}

// Returning false lets callers write "return Fail(code, errors);" in a single step.
bool MR_MessageElement::Fail(int code, std::string& errors) const {
    errors += ErrorText(code);
    return false;
}

// Derived Validate methods call this one explicitly because it is not virtual. A count of 2 comes
// from calling Set twice, or from Parse followed by Set.
bool MR_MessageElement::Validate(std::string& errors) const {
    if (m_Count >= 2) return Fail(MR_ERR_DUPLICATE_FIELD, errors);
    if (m_Count == 0 && m_Mandatory) return Fail(MR_ERR_REQUIRED_FIELD_MISSING, errors);
    return true;
}

// Skips the duplicate check, so a count of 2 or more passes here.
bool MR_MessageElement::ValidatePresence(std::string& errors) const {
    if (m_Count == 0 && m_Mandatory) return Fail(MR_ERR_REQUIRED_FIELD_MISSING, errors);
    return true;
}

// ---- header -------------------------------------------------------------------

Element_MessageHeader::Element_MessageHeader(int32_t mandatory, uint32_t messageType, const char* name)
    : MR_MessageElement(mandatory, name), m_MessageType(messageType) {}

// The body length is read first and the type second, both as 32-bit words.
bool Element_MessageHeader::Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) {
    if (IsPresent()) return Fail(MR_ERR_DUPLICATE_FIELD, errors);
    uint32_t length = 0, type = 0;
    if (!Read32(cursor, remaining, length)) return Fail(MR_ERR_MESSAGE_TOO_SHORT, errors);
    // SetLength marks the header present before the type is checked. After a wrong type, a second
    // Parse on the same object therefore reports a duplicate.
    SetLength(length);
    if (!Read32(cursor, remaining, type)) return Fail(MR_ERR_MESSAGE_TOO_SHORT, errors);
    // A type that differs from the one given to the constructor is refused, even when it is valid
    // for some other message.
    if (type != m_MessageType) return Fail(MR_ERR_WRONG_MESSAGE_TYPE, errors);
    // Bytes behind the announced body are never read.
    if (remaining > length) remaining = length;
    // Example: with 100 bytes left and a length of 40, remaining becomes 40.
    return true;
}

// The length written is whatever SetLength or AddLength last stored; it is not recomputed from the
// elements.
bool Element_MessageHeader::Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const {
    if (!IsPresent()) return true;
    if (!Room(remaining, 8)) return Fail(MR_ERR_BUFFER_TOO_SHORT, errors);
    Write32(cursor, m_MessageLength);
    Write32(cursor, m_MessageType);
    remaining -= 8;
    return true;
}

void Element_MessageHeader::Dump(std::string& text) const {
    if (!IsPresent()) return;
    text += "\nMessage = ";
    text += MRMessageTypeName(m_MessageType);
    text += "; Length = ";
    text += std::to_string(m_MessageLength);
    text += " bytes\n";
}

bool Element_MessageHeader::Validate(std::string& errors) const {
    if (!IsPresent()) {
        // The label is appended directly after the error text.
        Fail(MR_ERR_REQUIRED_FIELD_MISSING, errors);
        errors += "Message Header";
        return false;
    }
    // The limit is inclusive: 1048576 passes and 1048577 fails. The detail line comes before the
    // error text.
    if (m_MessageLength > MR_MAX_MESSAGE_LENGTH) {
        char buf[48];
        snprintf(buf, sizeof buf, "m_MessageLength = %u\n", m_MessageLength);
        errors += buf;
        return Fail(MR_ERR_INVALID_MESSAGE_LENGTH, errors);
    }
    if (!MRIsValidMessageType(m_MessageType)) return Fail(MR_ERR_INVALID_MESSAGE_TYPE, errors);
    return true;
}

// ---- fixed numbers ------------------------------------------------------------

bool Element_INT::Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) {
    if (IsPresent()) return Fail(MR_ERR_DUPLICATE_FIELD, errors);
    uint32_t v = 0;
    if (!Read32(cursor, remaining, v)) return Fail(MR_ERR_MESSAGE_TOO_SHORT, errors);
    // The four bytes are reinterpreted as signed, so 0xFFFFFFFF becomes -1 and Dump shows it as
    // Undefined.
    m_Value = static_cast<int32_t>(v);
    m_Count = 1;
    return true;
}

bool Element_INT::Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const {
    if (!IsPresent()) return true;
    if (!Room(remaining, 4)) return Fail(MR_ERR_BUFFER_TOO_SHORT, errors);
    Write32(cursor, static_cast<uint32_t>(m_Value));
    remaining -= 4;
    return true;
}

void Element_INT::Dump(std::string& text) const {
    if (!IsPresent()) return;
    text += "   ";
    text += m_Name;
    text += " = ";
    AppendIntValue(text, m_Value);
}

bool Element_INT::Validate(std::string& errors) const {
    if (!MR_MessageElement::Validate(errors)) return false;
    // Both bounds are inclusive. This check runs only after the base presence and duplicate checks
    // have passed.
    if (m_Value < m_Min || m_Value > m_Max) return Fail(MR_ERR_INVALID_FIELD_TYPE, errors);
    return true;
}

bool Element_SHORT::Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) {
    if (IsPresent()) return Fail(MR_ERR_DUPLICATE_FIELD, errors);
    uint16_t v = 0;
    if (!Read16(cursor, remaining, v)) return Fail(MR_ERR_MESSAGE_TOO_SHORT, errors);
    // 0xFFFF becomes -1 here, which Dump shows as Undefined.
    m_Value = static_cast<int16_t>(v);
    m_Count = 1;
    return true;
}

bool Element_SHORT::Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const {
    if (!IsPresent()) return true;
    if (!Room(remaining, 2)) return Fail(MR_ERR_BUFFER_TOO_SHORT, errors);
    Write16(cursor, static_cast<uint16_t>(m_Value));
    remaining -= 2;
    return true;
}

void Element_SHORT::Dump(std::string& text) const {
    if (!IsPresent()) return;
    text += "   ";
    text += m_Name;
    text += " = ";
    // Widening keeps the sign, so the -1 test in AppendIntValue applies to shorts too.
    AppendIntValue(text, int32_t{m_Value});
}

bool Element_SHORT::Validate(std::string& errors) const {
    if (!MR_MessageElement::Validate(errors)) return false;
    if (m_Value < m_Min || m_Value > m_Max) return Fail(MR_ERR_INVALID_FIELD_TYPE, errors);
    return true;
}

bool Element_USHORT::Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) {
    if (IsPresent()) return Fail(MR_ERR_DUPLICATE_FIELD, errors);
    if (!Read16(cursor, remaining, m_Value)) return Fail(MR_ERR_MESSAGE_TOO_SHORT, errors);
    m_Count = 1;
    return true;
}

bool Element_USHORT::Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const {
    if (!IsPresent()) return true;
    if (!Room(remaining, 2)) return Fail(MR_ERR_BUFFER_TOO_SHORT, errors);
    Write16(cursor, m_Value);
    remaining -= 2;
    return true;
}

void Element_USHORT::Dump(std::string& text) const {
    if (!IsPresent()) return;
    char buf[48];
    // The value is printed unsigned, so 65535 appears as "(65535) Hex 0000ffff" and never as
    // Undefined.
    snprintf(buf, sizeof buf, "(%u) Hex %08x\n", unsigned{m_Value}, unsigned{m_Value});
    text += "   ";
    text += m_Name;
    text += " = ";
    text += buf;
}

bool Element_USHORT::Validate(std::string& errors) const {
    if (!MR_MessageElement::Validate(errors)) return false;
    if (m_Value < m_Min || m_Value > m_Max) return Fail(MR_ERR_INVALID_FIELD_TYPE, errors);
    return true;
}

bool Element_CallVarRegMask::Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) {
    if (IsPresent()) return Fail(MR_ERR_DUPLICATE_FIELD, errors);
    if (!Read16(cursor, remaining, m_Mask)) return Fail(MR_ERR_MESSAGE_TOO_SHORT, errors);
    m_Count = 1;
    return true;
}

bool Element_CallVarRegMask::Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const {
    if (!IsPresent()) return true;
    if (!Room(remaining, 2)) return Fail(MR_ERR_BUFFER_TOO_SHORT, errors);
    Write16(cursor, m_Mask);
    remaining -= 2;
    return true;
}

// This element has no range check of its own, and its line has a different shape: ": (5)  Hex
// 00000005".
void Element_CallVarRegMask::Dump(std::string& text) const {
    if (!IsPresent()) return;
    char buf[48];
    snprintf(buf, sizeof buf, ": (%u)  Hex %08x\n", unsigned{m_Mask}, unsigned{m_Mask});
    text += "   ";
    text += m_Name;
    text += buf;
}

bool Element_PyxTaskID::Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) {
    if (IsPresent()) return Fail(MR_ERR_DUPLICATE_FIELD, errors);
    // All 12 bytes are checked up front, so none of the three reads below can fail partway; that
    // is why their results go unchecked.
    if (remaining < 12) return Fail(MR_ERR_MESSAGE_TOO_SHORT, errors);
    uint32_t h = 0, l = 0, s = 0;
    Read32(cursor, remaining, h);
    Read32(cursor, remaining, l);
    Read32(cursor, remaining, s);
    m_High = static_cast<int32_t>(h);
    m_Low = static_cast<int32_t>(l);
    m_Sequence = static_cast<int32_t>(s);
    m_Count = 1;
    return true;
}

bool Element_PyxTaskID::Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const {
    if (!IsPresent()) return true;
    if (!Room(remaining, 12)) return Fail(MR_ERR_BUFFER_TOO_SHORT, errors);
    Write32(cursor, static_cast<uint32_t>(m_High));
    Write32(cursor, static_cast<uint32_t>(m_Low));
    Write32(cursor, static_cast<uint32_t>(m_Sequence));
    remaining -= 12;
    return true;
}

void Element_PyxTaskID::Dump(std::string& text) const {
    if (!IsPresent()) return;
    char buf[64];
    // %2d pads each word to at least two columns, and wider values print in full.
    snprintf(buf, sizeof buf, "%2d:%2d:%2d\n", m_High, m_Low, m_Sequence);
    text += "   ";
    text += m_Name;
    text += " = ";
    text += buf;
}

bool Element_TimeStamp::Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) {
    if (IsPresent()) return Fail(MR_ERR_DUPLICATE_FIELD, errors);
    // Ten bytes are read: the low word first, then the high word, then the 16-bit bias.
    if (remaining < 10) return Fail(MR_ERR_MESSAGE_TOO_SHORT, errors);
    uint16_t b = 0;
    Read32(cursor, remaining, m_Low);
    Read32(cursor, remaining, m_High);
    Read16(cursor, remaining, b);
    m_Bias = static_cast<int16_t>(b);
    m_Count = 1;
    return true;
}

bool Element_TimeStamp::Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const {
    if (!IsPresent()) return true;
    if (!Room(remaining, 10)) return Fail(MR_ERR_BUFFER_TOO_SHORT, errors);
    Write32(cursor, m_Low);
    Write32(cursor, m_High);
    Write16(cursor, static_cast<uint16_t>(m_Bias));
    remaining -= 10;
    return true;
}

void Element_TimeStamp::Dump(std::string& text) const {
    if (!IsPresent()) return;
    text += "   ";
    text += m_Name;
    text += " = ";
    // FileTime joins the two words as high << 32 | low.
    text += MR_FormatTimeStamp(FileTime(), m_Bias);
    text += "\n";
}

std::string MR_FormatTimeStamp(uint64_t fileTime, int16_t bias) {
    // These defaults remain whenever no conversion takes place, for example with the top bit set.
    int month = 0, day = 0, year = 0, hour = -1, minute = -1, second = -1;
    // FILETIMEs with the top bit set have no calendar form.
    if (fileTime < 0x8000000000000000ULL) {
        time_t t = static_cast<time_t>(UnixSecondsFromFileTime(fileTime));
        struct tm tmv;
        // localtime_r uses this host's time zone, not the stored bias; the bias is only printed.
        // If the conversion fails, the output reads "Date=00-00-0000, Time=-1:-1:-1".
        if (localtime_r(&t, &tmv)) {
            month = tmv.tm_mon + 1;
            day = tmv.tm_mday;
            year = tmv.tm_year + 1900;
            hour = tmv.tm_hour;
            minute = tmv.tm_min;
            second = tmv.tm_sec;
        }
    }
    char buf[96];
    snprintf(buf, sizeof buf, "Date=%02d-%02d-%04d, Time=%02d:%02d:%02d, bias=%d", month, day, year, hour,
             minute, second, int{bias});
    return buf;
}

// ---- strings ------------------------------------------------------------------

bool Element_String::Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) {
    if (IsPresent()) return Fail(MR_ERR_DUPLICATE_FIELD, errors);
    uint8_t tag = 0, length = 0;
    if (!Read8(cursor, remaining, tag)) return Fail(MR_ERR_MESSAGE_TOO_SHORT, errors);
    // The tag must equal the tag given to the constructor. The tag byte has already been consumed
    // when it is refused.
    if (tag != m_Tag) return Fail(MR_ERR_WRONG_FIELD_TAG, errors);
    if (!Read8(cursor, remaining, length)) return Fail(MR_ERR_MESSAGE_TOO_SHORT, errors);
    // Example: a length of 5 with 3 bytes left fails, after the tag and length bytes have been
    // consumed.
    if (remaining < length) return Fail(MR_ERR_MESSAGE_TOO_SHORT, errors);
    // The bytes are kept verbatim, embedded NULs included.
    m_Bytes.assign(reinterpret_cast<const char*>(cursor), length);
    cursor += length;
    remaining -= length;
    m_Count = 1;
    return true;
}

bool Element_String::Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const {
    if (!IsPresent()) return true;
    // need is the text size plus 2, for the tag and length bytes. The size is at most 255, limited
    // either by SetText or by Parse's one-byte length, so the cast below does not wrap.
    const uint32_t need = EncodedSize();
    if (!Room(remaining, need)) return Fail(MR_ERR_BUFFER_TOO_SHORT, errors);
    Write8(cursor, m_Tag);
    Write8(cursor, static_cast<uint8_t>(m_Bytes.size()));
    WriteBytes(cursor, m_Bytes.data(), m_Bytes.size());
    remaining -= need;
    return true;
}

void Element_String::Dump(std::string& text) const {
    if (!IsPresent()) return;
    text += "   ";
    text += m_Name;
    text += ": ";
    text += GetText();
    text += "\n";
}

// The base Validate is not called here, so a count of 2 is not reported. The length bounds are
// inclusive and count the raw bytes, NULs included.
bool Element_String::Validate(std::string& errors) const {
    if (IsPresent()) {
        if (m_Bytes.size() < m_MinLength || m_Bytes.size() > m_MaxLength)
            return Fail(MR_ERR_INVALID_FIELD_LENGTH, errors);
        return true;
    }
    if (m_Mandatory) return Fail(MR_ERR_REQUIRED_FIELD_MISSING, errors);
    return true;
}

bool Element_String::SetText(const char* text) {
    return SetText(std::string(text ? text : ""));
}

bool Element_String::SetText(const std::string& text) {
    // Longer text is refused, with m_Bytes and m_Count left unchanged.
    if (text.size() > 255) {
        MRTraceMessage("(SCIMsg)\tSetText(): text of %zu bytes for field \"%s\" is longer than 255 bytes; "
                       "field not set.",
                       text.size(), m_Name.c_str());
        return false;
    }
    m_Bytes = text;
    // The count rises with each call, so a second SetText leaves a count of 2.
    ++m_Count;
    return true;
}

std::string Element_String::GetText() const {
    // strnlen is bounded by the size. Example: the bytes "AB\0C" give "AB".
    const size_t n = strnlen(m_Bytes.data(), m_Bytes.size());
    return m_Bytes.substr(0, n);
}

// ---- call-context entries -------------------------------------------------------

Element_ECCValue::Element_ECCValue() : MR_MessageElement(0, "UNNAMED") {}

// The name, value and index are copied, but the link is not, so the copy starts unchained. The
// count is set to 1 even when the source was absent.
Element_ECCValue::Element_ECCValue(const Element_ECCValue& other)
    : MR_MessageElement(other),
      m_IsArray(other.m_IsArray),
      m_Index(other.m_Index),
      m_VarName(other.m_VarName),
      m_Value(other.m_Value) {
    m_Count = 1;
    m_Length = ComputeLength();
}

Element_ECCValue::Element_ECCValue(uint8_t index, const char* name, const char* value)
    : MR_MessageElement(0, "UNNAMED"),
      m_IsArray(true),
      m_Index(index),
      m_VarName(name ? name : ""),
      m_Value(value ? value : "") {
    // The entry counts as present from construction, so Serialize and EncodedSize include it.
    m_Count = 1;
    m_Length = ComputeLength();
}

Element_ECCValue::Element_ECCValue(const char* name, const char* value)
    : MR_MessageElement(0, "UNNAMED"), m_VarName(name ? name : ""), m_Value(value ? value : "") {
    m_Count = 1;
    m_Length = ComputeLength();
}

uint32_t Element_ECCValue::ComputeLength() const {
    // Example: an array entry with name "X" and value "42" gives 1 + 1 + 1 + 2 + 1 = 6, which is 8
    // bytes on the wire.
    return (m_IsArray ? 1u : 0u) + static_cast<uint32_t>(m_VarName.size()) + 1u +
           static_cast<uint32_t>(m_Value.size()) + 1u;
}

void Element_ECCValue::SetValue(const char* value) {
    m_Value = value ? value : "";
    // m_Length is refreshed so that EncodedSize follows the new value.
    m_Length = ComputeLength();
}

namespace {

// Text up to its NUL, which must lie within the remaining bytes.
bool ReadCString(const uint8_t*& cursor, uint32_t& remaining, std::string& out) {
    // The search is limited to the remaining bytes. With no NUL among them, nothing is consumed
    // and the read fails.
    const void* nul = std::memchr(cursor, 0, remaining);
    if (!nul) return false;
    const size_t n = static_cast<const uint8_t*>(nul) - cursor;
    out.assign(reinterpret_cast<const char*>(cursor), n);
    // The cursor moves past the NUL as well, so it consumes n + 1 bytes.
    cursor += n + 1;
    remaining -= static_cast<uint32_t>(n + 1);
    return true;
}

}  // namespace

// Unlike the other Parse methods, this one does not refuse a second occurrence; each call adds one
// to m_Count.
bool Element_ECCValue::Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) {
    uint8_t tag = 0, length = 0;
    if (!Read8(cursor, remaining, tag)) return Fail(MR_ERR_MESSAGE_TOO_SHORT, errors);
    if (tag != kScalarTag && tag != kArrayTag) return Fail(MR_ERR_WRONG_FIELD_TAG, errors);
    m_IsArray = tag == kArrayTag;
    if (!Read8(cursor, remaining, length)) return Fail(MR_ERR_MESSAGE_TOO_SHORT, errors);
    // Only array entries carry the index byte.
    if (m_IsArray && !Read8(cursor, remaining, m_Index)) return Fail(MR_ERR_MESSAGE_TOO_SHORT, errors);
    if (!ReadCString(cursor, remaining, m_VarName) || m_VarName.size() > kMaxNameLength)
        return Fail(MR_ERR_INVALID_FIELD_LENGTH, errors);
    if (!ReadCString(cursor, remaining, m_Value) || m_Value.size() > kMaxValueLength)
        return Fail(MR_ERR_INVALID_FIELD_LENGTH, errors);
    ++m_Count;
    m_Length = ComputeLength();
    // The declared byte is compared with the computed length truncated to 8 bits. The largest
    // accepted entry, an array with a 32-byte name and a 210-byte value, needs 1 + 33 + 211 = 245,
    // so the comparison does not wrap for accepted entries.
    if (static_cast<uint8_t>(m_Length) != length) return Fail(MR_ERR_INVALID_FIELD_LENGTH, errors);
    return true;
}

bool Element_ECCValue::Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const {
    // The length byte must carry the true length: an overlong entry is refused
    // rather than written with a wrapped length.
    if (m_VarName.size() > kMaxNameLength || m_Value.size() > kMaxValueLength ||
        std::memchr(m_VarName.data(), 0, m_VarName.size()) || std::memchr(m_Value.data(), 0, m_Value.size()))
        return Fail(MR_ERR_INVALID_FIELD_LENGTH, errors);
    const uint32_t length = ComputeLength();
    // Two extra bytes are needed for the tag and the length byte.
    const uint32_t need = length + 2;
    if (!Room(remaining, need)) return Fail(MR_ERR_BUFFER_TOO_SHORT, errors);
    Write8(cursor, m_IsArray ? kArrayTag : kScalarTag);
    Write8(cursor, static_cast<uint8_t>(length));
    if (m_IsArray) Write8(cursor, m_Index);
    // Writing size + 1 from c_str includes the terminating NUL that Parse expects.
    WriteBytes(cursor, m_VarName.c_str(), m_VarName.size() + 1);
    WriteBytes(cursor, m_Value.c_str(), m_Value.size() + 1);
    remaining -= need;
    return true;
}

// There is no presence check here, so every entry is rendered.
void Element_ECCValue::Dump(std::string& text) const {
    text += "ECC Variable Name: ";
    text += m_VarName;
    text += "\n";
    if (m_IsArray) {
        text += "Index: ";
        text += std::to_string(m_Index);
        text += " ";
    }
    text += "Value: ";
    text += m_Value;
    text += "\n";
}

void MR_ECCList::Append(Element_ECCValue* entry) {
    // The link is cleared so that an entry taken from another chain does not bring its old
    // successors along.
    entry->SetNext(nullptr);
    if (m_pTail)
        m_pTail->SetNext(entry);
    else
        m_pHead = entry;
    m_pTail = entry;
    ++m_Size;
}

// Each entry is destroyed with delete, so only entries created with new may be appended.
void MR_ECCList::Clear() {
    Element_ECCValue* e = m_pHead;
    while (e) {
        Element_ECCValue* next = e->Next();
        delete e;
        e = next;
    }
    // Head, tail and size are all reset, so the list can be reused after Clear.
    m_pHead = m_pTail = nullptr;
    m_Size = 0;
}
