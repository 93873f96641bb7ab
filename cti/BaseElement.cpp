#include "cti/BaseElement.h"

#include "cti/CTIValidate.h"

#include <atomic>

#include "cti/CTIFrame.h"
#include "cti/CTITrace.h"
#include "cti/CTIWire.h"

namespace {
// Atomic because the flags are process-wide, so one thread may set them while another formats a
// message.
std::atomic<bool> g_hideCallVariables{false};
std::atomic<bool> g_hideECC{false};
}  // namespace

int BaseElement::Encode(uint8_t*, int, int) {
    return -1;
}

int BaseElement::Decode(const uint8_t*, int, int, int) {
    return -1;
}

int BaseElement::ToString(std::string& text) {
    // Returns 0 when nothing is written and 1 when a field is appended, so a caller can count the
    // fields it printed.
    if (!m_show || !m_present) return 0;
    // The range test assumes the ten call-variable ids are consecutive.
    if (m_elementId >= CTIElem::CallVariable1 && m_elementId <= CTIElem::CallVariable10 &&
        CallVariablesHidden())
        return 0;
    if (m_elementId == CTIElem::ExpandedCallContxt && ECCHidden()) return 0;
    text += Name();
    text += ':';
    ToStringValue(text);
    return 1;
}

void BaseElement::SetHidden(uint32_t word) {
    m_hidden = word;
}

int BaseElement::Validate(int version) {
    return CTIValidateField(*this, version);
}

int BaseElement::ValidateIncoming(int version) {
    return Validate(version);
}

int BaseElement::ValidateLatest(int version) {
    return CTIValidateField(*this, version, CTIValidation::kLatest);
}

void BaseElement::ToStringValue(std::string& text) {
    text += "??? ";
}

void BaseElement::Reset() {
    m_present = false;
    m_valid = false;
}

int BaseElement::GetLength() {
    return static_cast<int>(m_size);
}

bool BaseElement::GetNumber(uint32_t&) const {
    return false;
}

bool BaseElement::SetNumber(uint32_t) {
    return false;
}

const char* BaseElement::ElementName(uint32_t elementId) {
    return CTIElementName(elementId);
}

uint32_t BaseElement::ElementTag(uint32_t elementId) {
    return CTIElementTag(elementId);
}

int BaseElement::EncodeHeader(uint8_t* buffer, int version, int room, int length) const {
    if (length < 0) return -1;
    // A fixed-part field has no tag or length on the wire; it only needs its value's room.
    if (IsFixedPart()) return room >= length ? length : -1;
    // A length that the header cannot carry would desynchronise the frame.
    if (length > (version < 20 ? 0xFF : 0xFFFF)) return -1;
    // Example: version 20, length 300: the 0xFFFF limit passes, so room must hold the header plus
    // 300, and the result is their sum; below version 20 the same length is refused by the 0xFF
    // limit.
    int header = HeaderSize(version);
    if (room < header + length) return -1;
    uint32_t tag = ElementTag(m_elementId);
    // Below version 20 a tag is one byte: a higher one would go out as
    // another field's tag.
    if (!ctiframe::TagFits(version, static_cast<int>(tag))) {
        TraceTagRefused(static_cast<int>(tag), version);
        return -1;
    }
    if (version < 20) {
        buffer[0] = static_cast<uint8_t>(tag);
        buffer[1] = static_cast<uint8_t>(length);
    } else {
        ctiwire::PutU16(buffer, static_cast<uint16_t>(tag));
        ctiwire::PutU16(buffer + 2, static_cast<uint16_t>(length));
    }
    return header + length;
}

void BaseElement::TraceTagRefused(int tag, int version) const {
    CTITraceMessage("BaseMSG::Encode - %s tag %d cannot be sent at version %d", Name(), tag, version);
}

void BaseElement::HideCallVariables(bool hide) {
    g_hideCallVariables = hide;
}
void BaseElement::HideECC(bool hide) {
    g_hideECC = hide;
}
bool BaseElement::CallVariablesHidden() {
    return g_hideCallVariables;
}
bool BaseElement::ECCHidden() {
    return g_hideECC;
}

void BaseElement::TraceLengthError(int fieldLength, int bytesLeft) const {
    CTITraceMessage("Decode length error: element \"%s\", FieldLength %d, MaxBytes %d", Name(),
                    fieldLength, bytesLeft);
}
