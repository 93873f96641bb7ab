/*
 * Encodes, decodes and renders as text the scalar elements: fixed-width 32-bit, 16-bit, byte and
 * 16-bit boolean values, a 12-byte triple, null-terminated strings and raw byte blocks. Encode
 * returns 0 for an absent element, -1 when the header does not fit, and otherwise the span's total
 * length that EncodeHeader reports. The value fills the end of that span. Decode checks the field
 * length against the type's width or limits, stores the value and returns the bytes it consumed.
 * ToStringValue appends the value, or "<missing> " when absent.
 */
#include "cti/ScalarElements.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cti/CTITrace.h"
#include "cti/CTIWire.h"

namespace {

// Reserves header and width for a present fixed-width value; returns the
// offset of the value (or -1) and the total through *total.
int ReserveFixed(const BaseElement& e, uint8_t* buffer, int room, int version, int width,
                 int* total) {
    // The result is taken to be the header plus the width, so the value starts width bytes before
    // its end; e.g. with a 4-byte header and width 4, the total is 8 and the offset is 4.
    int n = e.EncodeHeader(buffer, version, room, width);
    if (n < 0) return -1;
    *total = n;
    return n - width;
}

// Fixed-width decode: the fixed part (-1) or a floating field of exactly the
// width, with the width readable.
bool CheckFixedWidth(const BaseElement& e, int fieldLength, int bytesLeft, int width) {
    // E.g. for width 4, a floating field of length 2 is rejected, and so is a fixed part with only
    // 3 bytes left.
    if ((fieldLength != -1 && fieldLength != width) || bytesLeft < width) {
        CTITraceMessage("Decode length error: element \"%s\", FieldLength %d, MaxBytes %d",
                        e.Name(), fieldLength, bytesLeft);
        return false;
    }
    return true;
}

void AppendF(std::string& text, const char* format, ...) OVL_PRINTF(2, 3);
void AppendF(std::string& text, const char* format, ...) {
    char buf[64];
    va_list ap;
    va_start(ap, format);
    // vsnprintf returns the length it wanted, so a longer output (e.g. 70) is cut to the 63
    // characters that fit.
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n > 0)
        text.append(buf,
                    static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

// ---- UINTElement ----


int UINTElement::Encode(uint8_t* buffer, int room, int version) {
    if (!IsPresent()) return 0;
    int total;
    int at = ReserveFixed(*this, buffer, room, version, 4, &total);
    if (at < 0) return -1;
    // The value written is whatever WireValue returns for this version, not m_value directly.
    ctiwire::PutU32(buffer + at, WireValue(version));
    return total;
}

int UINTElement::Decode(const uint8_t* data, int fieldLength, int bytesLeft, int) {
    if (!CheckFixedWidth(*this, fieldLength, bytesLeft, 4)) return -1;
    Set(ctiwire::GetU32(data));
    return 4;
}

void UINTElement::ToStringValue(std::string& text) {
    if (!IsPresent()) {
        text += "<missing> ";
        return;
    }
    // The all-ones value is shown in hex rather than as a decimal number.
    if (m_value == 0xFFFFFFFFu)
        text += "0xffffffff ";
    else
        AppendF(text, "%u ", m_value);
}

// ---- INTElement ----


int INTElement::Encode(uint8_t* buffer, int room, int version) {
    if (!IsPresent()) return 0;
    int total;
    int at = ReserveFixed(*this, buffer, room, version, 4, &total);
    if (at < 0) return -1;
    ctiwire::PutU32(buffer + at, static_cast<uint32_t>(m_value));
    return total;
}

int INTElement::Decode(const uint8_t* data, int fieldLength, int bytesLeft, int) {
    if (!CheckFixedWidth(*this, fieldLength, bytesLeft, 4)) return -1;
    Set(static_cast<int32_t>(ctiwire::GetU32(data)));
    return 4;
}

void INTElement::ToStringValue(std::string& text) {
    if (!IsPresent()) {
        text += "<missing> ";
        return;
    }
    if (m_value == -1)
        text += "0xffffffff ";
    else
        AppendF(text, "%d ", m_value);
}

// ---- USHORTElement ----


int USHORTElement::Encode(uint8_t* buffer, int room, int version) {
    if (!IsPresent()) return 0;
    // The cap is 10 below version 5, 20 for versions 5 to 12 and 99 from 13 on. E.g. 35 skill
    // groups at version 8 are sent and then kept as 20.
    if (ElementId() == CTIElem::NumSkillGroups) {
        // Older servers take fewer skill groups; the cap stays in the field.
        uint16_t cap = version < 5 ? 10 : version <= 12 ? 20 : 99;
        if (m_value > cap) m_value = cap;
    }
    int total;
    int at = ReserveFixed(*this, buffer, room, version, 2, &total);
    if (at < 0) return -1;
    ctiwire::PutU16(buffer + at, m_value);
    return total;
}

int USHORTElement::Decode(const uint8_t* data, int fieldLength, int bytesLeft, int) {
    if (!CheckFixedWidth(*this, fieldLength, bytesLeft, 2)) return -1;
    Set(ctiwire::GetU16(data));
    return 2;
}

void USHORTElement::ToStringValue(std::string& text) {
    if (!IsPresent()) {
        text += "<missing> ";
        return;
    }
    // Like each type here, the 16-bit all-ones value (65535) prints as 0xffffffff whatever its
    // width.
    if (m_value == 0xFFFF)
        text += "0xffffffff ";
    else
        AppendF(text, "%u ", static_cast<unsigned>(m_value));
}

// ---- UCHARElement ----


int UCHARElement::Encode(uint8_t* buffer, int room, int version) {
    if (!IsPresent()) return 0;
    int total;
    int at = ReserveFixed(*this, buffer, room, version, 1, &total);
    if (at < 0) return -1;
    buffer[at] = m_value;
    return total;
}

int UCHARElement::Decode(const uint8_t* data, int fieldLength, int bytesLeft, int) {
    if (!CheckFixedWidth(*this, fieldLength, bytesLeft, 1)) return -1;
    Set(data[0]);
    return 1;
}

void UCHARElement::ToStringValue(std::string& text) {
    if (!IsPresent()) {
        text += "<missing> ";
        return;
    }
    // The byte's all-ones value 255 also prints as 0xffffffff.
    if (m_value == 255)
        text += "0xffffffff ";
    else
        AppendF(text, "%u ", static_cast<unsigned>(m_value));
}

// ---- BOOLElement ----


int BOOLElement::Encode(uint8_t* buffer, int room, int version) {
    if (!IsPresent()) return 0;
    int total;
    // A boolean takes two bytes on the wire.
    int at = ReserveFixed(*this, buffer, room, version, 2, &total);
    if (at < 0) return -1;
    ctiwire::PutU16(buffer + at, m_value);
    return total;
}

int BOOLElement::Decode(const uint8_t* data, int fieldLength, int bytesLeft, int) {
    if (!CheckFixedWidth(*this, fieldLength, bytesLeft, 2)) return -1;
    Set(ctiwire::GetU16(data));
    return 2;
}

void BOOLElement::ToStringValue(std::string& text) {
    if (!IsPresent()) {
        text += "<missing> ";
        return;
    }
    text += m_value ? "True " : "False ";
}

// ---- STRINGElement ----


void STRINGElement::Set(const char* text) {
    // A null pointer stores an empty string, which still counts as present.
    m_text.assign(text ? text : "");
    SetPresent(true);
}

void STRINGElement::SetMax(const char* text) {
    m_text.assign(text ? text : "");
    // The size counts the terminating null; e.g. size 16 keeps at most 15 characters, and size 0
    // keeps none.
    size_t max = Size() > 0 ? Size() - 1 : 0;
    if (m_text.size() > max) m_text.resize(max);
    SetPresent(true);
}

size_t STRINGElement::WireChars(int version) const {
    size_t chars = m_text.size();
    uint32_t id = ElementId();
    // Only the encoded length is cut; m_text keeps the full text. A call variable over 39
    // characters for version 10 or lower sends 39. A login name of 32 or more characters below
    // version 20 sends 32, which the trace reports as 33 with the null.
    if (id >= CTIElem::CallVariable1 && id <= CTIElem::CallVariable10 && version <= 10 &&
        chars > 39) {
        CTITraceMessage(
            "*** CallVariable max length is 39 variable characters + null termination "
            "character for client version %d ***",
            version);
        chars = 39;
    } else if (id == CTIElem::LoginName && version < 20 && chars >= 32) {
        CTITraceMessage(
            "*** Protocol version is lesser than 20, truncating the element %s length from "
            "%ld to %ld. This truncation does not reflect in the session message logs. ***",
            Name(), static_cast<long>(chars + 1), 33L);
        chars = 32;
    }
    return chars;
}

int STRINGElement::Encode(uint8_t* buffer, int room, int version) {
    if (!IsPresent()) return 0;
    size_t chars = WireChars(version);
    // The characters plus the null must fit a 16-bit length: 0xFFFE + 1 = 0xFFFF.
    if (chars > 0xFFFE) return -1;
    int length = static_cast<int>(chars) + 1;
    int total = EncodeHeader(buffer, version, room, length);
    if (total < 0) return -1;
    // The text fills the end of the span, followed by its null, so the field length is chars + 1.
    uint8_t* at = buffer + (total - length);
    memcpy(at, m_text.data(), chars);
    at[chars] = 0;
    return total;
}

int STRINGElement::Decode(const uint8_t* data, int fieldLength, int bytesLeft, int) {
    // The field must hold at least one byte, fit in the buffer and not exceed the element's size.
    if (fieldLength < 1 || fieldLength > bytesLeft || static_cast<uint32_t>(fieldLength) > Size()) {
        CTITraceMessage(
            "Decode length error: element \"%s\", FieldLength %d, MaxBytes %d.%s field length "
            "should be between %ld and %ld.",
            Name(), fieldLength, bytesLeft, Name(), 1L, static_cast<long>(Size()));
        return -1;
    }
    const size_t len = static_cast<size_t>(fieldLength);
    const char* text = reinterpret_cast<const char*>(data);
    // A field that fills the whole size keeps size - 1 characters.
    const size_t scan = len == Size() ? len - 1 : len;
    size_t chars = 0;
    while (chars < scan && text[chars] != '\0') ++chars;
    m_text.assign(text, chars);
    if (chars == len) {
        CTITraceMessage(
            "Decode warning: \"%s\" field missing terminating null character (\"%s\"), "
            "fieldLen %ld.",
            Name(), m_text.c_str(), static_cast<long>(len));
    } else if (chars + 1 < len) {
        CTITraceMessage(
            "Decode string length error: element \"%s\", strlen %d, fieldlen %d (\"%s\")", Name(),
            static_cast<int>(chars), fieldLength, m_text.c_str());
    }
    SetPresent(true);
    return fieldLength;
}

void STRINGElement::ToStringValue(std::string& text) {
    if (!IsPresent()) {
        text += "<missing> ";
        return;
    }
    // At most 263 characters of output.
    std::string value = "\"" + m_text + "\" ";
    // The limit counts the quotes and space, so a long value loses its closing quote.
    if (value.size() > 263) value.resize(263);
    text += value;
}

void STRINGElement::Reset() {
    BaseElement::Reset();
    m_text.clear();
}

int STRINGElement::GetLength() {
    // The length counts the terminating null.
    return IsPresent() ? static_cast<int>(m_text.size()) + 1 : 0;
}

// ---- UNSPECElement ----


void UNSPECElement::SetData(const uint8_t* data, size_t count) {
    // A null pointer gives an empty block that is still present; an empty block also releases its
    // memory.
    m_data.assign(data, data + (data ? count : 0));
    if (count == 0) m_data.shrink_to_fit();
    SetPresent(true);
}

const uint8_t* UNSPECElement::GetData(size_t& count) const {
    if (!IsPresent()) {
        count = 0;
        return nullptr;
    }
    count = m_data.size();
    // Present but empty also gives nullptr with count 0, so only IsPresent tells this apart from
    // absence.
    return m_data.empty() ? nullptr : m_data.data();
}

uint8_t* UNSPECElement::Grow(size_t count, size_t& newCount) {
    // Grow never shrinks, zero-fills new bytes and leaves the present flag alone.
    if (m_data.size() < count) m_data.resize(count, 0);
    newCount = m_data.size();
    return m_data.empty() ? nullptr : m_data.data();
}

int UNSPECElement::Encode(uint8_t* buffer, int room, int version) {
    if (!IsPresent()) return 0;
    // The length must fit a 16-bit field.
    if (m_data.size() > 0xFFFF) return -1;
    int length = static_cast<int>(m_data.size());
    int total = EncodeHeader(buffer, version, room, length);
    if (total < 0) return -1;
    // The copy is skipped for an empty block, whose data pointer may be null.
    if (length) memcpy(buffer + (total - length), m_data.data(), m_data.size());
    return total;
}

int UNSPECElement::Decode(const uint8_t* data, int fieldLength, int bytesLeft, int) {
    // The element's own size is for validation to judge; 4000 bounds the copy.
    if (fieldLength < 0 || fieldLength > bytesLeft || fieldLength > 4000) {
        TraceLengthError(fieldLength, bytesLeft);
        return -1;
    }
    SetData(data, static_cast<size_t>(fieldLength));
    return fieldLength;
}

void UNSPECElement::ToStringValue(std::string& text) {
    if (!IsPresent()) {
        text += "<missing> ";
        return;
    }
    text += "<0x";
    for (size_t i = 0; i < m_data.size(); ++i) {
        AppendF(text, "%02x", static_cast<unsigned>(m_data[i]));
        // Bytes are grouped by four with no trailing separator; e.g. six bytes give "<0x01020304
        // 0506> ".
        if (i % 4 == 3 && i + 1 < m_data.size()) text += ' ';
    }
    text += "> ";
}

void UNSPECElement::Reset() {
    BaseElement::Reset();
    m_data.clear();
    m_data.shrink_to_fit();
}

// ---- TaskIDType ----


void TaskIDType::Set(uint32_t w0, uint32_t w1, uint32_t w2) {
    m_words[0] = w0;
    m_words[1] = w1;
    m_words[2] = w2;
    SetPresent(true);
}

void TaskIDType::Get(uint32_t& w0, uint32_t& w1, uint32_t& w2) const {
    w0 = m_words[0];
    w1 = m_words[1];
    w2 = m_words[2];
}

int TaskIDType::Encode(uint8_t* buffer, int room, int version) {
    if (!IsPresent()) return 0;
    int total;
    int at = ReserveFixed(*this, buffer, room, version, 12, &total);
    if (at < 0) return -1;
    for (int i = 0; i < 3; ++i) ctiwire::PutU32(buffer + at + 4 * i, m_words[i]);
    return total;
}

int TaskIDType::Decode(const uint8_t* data, int fieldLength, int bytesLeft, int) {
    // A floating task id of another length would misalign every field after it.
    if (!CheckFixedWidth(*this, fieldLength, bytesLeft, 12)) return -1;
    Set(ctiwire::GetU32(data), ctiwire::GetU32(data + 4), ctiwire::GetU32(data + 8));
    return 12;
}

void TaskIDType::ToStringValue(std::string& text) {
    if (!IsPresent()) {
        text += "<missing> ";
        return;
    }
    // The words are shown signed, so 0xFFFFFFFF shows as -1, and no space is added after them.
    AppendF(text, "%d/%d/%d", static_cast<int32_t>(m_words[0]), static_cast<int32_t>(m_words[1]),
            static_cast<int32_t>(m_words[2]));
}

std::string TaskIDType::FormatTaskID(uint32_t w0, uint32_t w1, uint32_t w2, int radix) {
    // A radix outside 2 to 36 falls back to 10.
    if (radix < 2 || radix > 36) radix = 10;
    auto word = [radix](uint32_t w) {
        if (w == 0) return std::string("0");
        std::string s;
        while (w) {
            uint32_t d = w % static_cast<uint32_t>(radix);
            // Digits are put in front, so each word is built most significant first; digits above
            // 9 are lowercase letters, e.g. 255 in radix 16 gives "ff".
            s.insert(s.begin(), static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
            w /= static_cast<uint32_t>(radix);
        }
        return s;
    };
    return word(w0) + "/" + word(w1) + "/" + word(w2);
}

// ---- intermediate classes ----



