/*
 * Holds one opaque byte block as a protocol field. SetData copies bytes and marks the field
 * present, and Decode fills it through SetData from the received field. Encode writes a tag and a
 * two-byte length before the bytes, with the tag in one byte below version 20 and in two bytes
 * from 20 on.
 */
#include "cti/DataStructureField.h"

#include <cstdio>
#include <cstring>

#include "cti/CTIFrame.h"
#include "cti/CTIWire.h"

DataStructureField::DataStructureField(uint32_t elementId, uint32_t size, bool mandatory, bool show)
    : BaseElement(elementId, size, mandatory, show, CTIKind::kDATASTRUCT) {}

void DataStructureField::SetData(const uint8_t* data, size_t count) {
    // A null pointer stores nothing but still marks the field present, so GetData then returns
    // null with count 0.
    m_data.assign(data, data + (data ? count : 0));
    SetPresent(true);
}

const uint8_t* DataStructureField::GetData(size_t& count) const {
    if (!IsPresent()) {
        count = 0;
        return nullptr;
    }
    count = m_data.size();
    return m_data.empty() ? nullptr : m_data.data();
}

int DataStructureField::Encode(uint8_t* buffer, int room, int version) {
    if (!IsPresent()) return 0;
    if (m_data.size() > 0xFFFF) return -1;
    // Example: 10 bytes take 3 + 10 = 13 at version 19 and 4 + 10 = 14 at version 20.
    int header = version < 20 ? 3 : 4;
    int length = static_cast<int>(m_data.size());
    if (room < header + length) return -1;
    uint16_t tag = static_cast<uint16_t>(ElementTag(ElementId()));
    // ctiframe::TagFits decides per version; a refused tag is traced and nothing counts as
    // written.
    if (!ctiframe::TagFits(version, tag)) {
        TraceTagRefused(tag, version);
        return -1;
    }
    if (version < 20) {
        buffer[0] = static_cast<uint8_t>(tag);
        ctiwire::PutU16(buffer + 1, static_cast<uint16_t>(length));
    } else {
        ctiwire::PutU16(buffer, tag);
        ctiwire::PutU16(buffer + 2, static_cast<uint16_t>(length));
    }
    if (length) memcpy(buffer + header, m_data.data(), m_data.size());
    return header + length;
}

int DataStructureField::Decode(const uint8_t* data, int fieldLength, int bytesLeft, int) {
    // The declared size is not enforced here; 4000 bounds the copy.
    if (fieldLength < 0 || fieldLength > bytesLeft || fieldLength > 4000) {
        TraceLengthError(fieldLength, bytesLeft);
        return -1;
    }
    SetData(data, static_cast<size_t>(fieldLength));
    return fieldLength;
}

void DataStructureField::ToStringValue(std::string& text) {
    if (!IsPresent()) {
        text += "<missing> ";
        return;
    }
    text += "<0x";
    char hex[3];
    for (size_t i = 0; i < m_data.size(); ++i) {
        snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(m_data[i]));
        text += hex;
        if (i % 4 == 3 && i + 1 < m_data.size()) text += ' ';
    }
    text += "> ";
}

void DataStructureField::Reset() {
    BaseElement::Reset();
    m_data.clear();
    // shrink_to_fit asks to give back the storage a large block left behind.
    m_data.shrink_to_fit();
}
