/*
 * Keeps a call context of named variables and indexed named array entries under a recursive mutex,
 * with a byte budget of Size(). Set adds or replaces an entry through SetEntry, which charges each
 * entry a fixed overhead plus its text. Decode reads one entry per received field and goes through
 * Set, so received data meets the same budget. Encode writes each entry, optionally only
 * registered names, as its own tagged field. Replacements are counted as duplicates until Reset.
 */
#include "cti/ECCElement.h"

#include <algorithm>
#include <cstring>

#include "cti/CTIFrame.h"
#include "cti/CTITrace.h"
#include "cti/CTIWire.h"

namespace {
// A null list registers every name.
bool Registered(const ECCRegistrationList* list, const std::string& name) {
    return !list || std::find(list->begin(), list->end(), name) != list->end();
}
}  // namespace

ECCElement::~ECCElement() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_entries.clear();
}

// Variables ('R') match by name alone, array entries ('S') by name and index; it is a linear scan,
// and each caller here takes m_lock first.
ArrayListStruct* ECCElement::Find(char type, const std::string& name, int32_t index) {
    for (auto& e : m_entries)
        if (e.type == type && e.name == name && (type == 'R' || e.index == index)) return &e;
    return nullptr;
}

int ECCElement::SetEntry(char type, const char* name, int32_t index, const char* value) {
    std::string n(name ? name : "");
    std::string v(value ? value : "");
    std::unique_lock<std::recursive_mutex> guard(m_lock);
    // A name over kMaxName or a value over kMaxValue marks the field invalid and changes nothing.
    if (n.size() > kMaxName) {
        SetValid(false);
        return 23;  // E_CTI_INVALID_FIELD_LENGTH
    }
    if (v.size() > kMaxValue) {
        SetValid(false);
        return 74;  // E_CTI_VALUE_TOO_LONG
    }
    size_t capacity = Size();
    if (ArrayListStruct* e = Find(type, n, index)) {
        // A replacement only changes the value's share: 10 bytes used with an old value of 3 and a
        // new one of 5 gives 12.
        size_t used = m_bytesUsed - e->value.size() + v.size();
        if (used <= capacity) {
            e->value = std::move(v);
            m_bytesUsed = used;
            // Every replacement counts, even one with an equal value.
            if (type == 'R')
                ++m_duplicateVariables;
            else
                ++m_duplicateArrayEntries;
            SetPresent(true);
            return 0;
        }
    } else {
        // Variable "a" = "bc" costs 1 + 2 + 4 = 7; the same text as an array entry costs 8.
        size_t need = n.size() + v.size() + (type == 'R' ? 4 : 5);
        if (m_bytesUsed + need <= capacity) {
            m_entries.push_back(
                ArrayListStruct{type, type == 'R' ? 0 : index, std::move(n), std::move(v)});
            m_bytesUsed += need;
            SetPresent(true);
            return 0;
        }
    }
    // Released before tracing; a replacement or new entry that would exceed Size() ends here, and
    // the stored data stays as it was.
    guard.unlock();
    CTITraceMessage("ECCElement::Set - WARNING, ECC Data size exceeded maximum.");
    return 73;  // E_CTI_TOO_MUCH_DATA
}

int ECCElement::Set(const char* name, const char* value) {
    return SetEntry('R', name, 0, value);
}

int ECCElement::Set(const char* name, int32_t index, const char* value) {
    return SetEntry('S', name, index, value);
}

const char* ECCElement::GetVariable(const char* name) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ArrayListStruct* e = Find('R', name ? name : "", 0);
    // The pointer aims into the stored value and stays usable only until that entry is replaced or
    // the element is reset.
    return e ? e->value.c_str() : nullptr;
}

const char* ECCElement::GetArrayElement(const char* name, int32_t index) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ArrayListStruct* e = Find('S', name ? name : "", index);
    return e ? e->value.c_str() : nullptr;
}

// Variables and array entries are counted over registered names only, while the duplicate counts
// are totals over all names since the last Reset.
void ECCElement::GetCounts(const ECCRegistrationList* registrationList, int& variables,
                           int& arrayEntries, int& duplicateVariables,
                           int& duplicateArrayEntries) const {
    variables = arrayEntries = 0;
    for (const auto& e : m_entries) {
        if (!Registered(registrationList, e.name)) continue;
        if (e.type == 'R')
            ++variables;
        else
            ++arrayEntries;
    }
    duplicateVariables = m_duplicateVariables;
    duplicateArrayEntries = m_duplicateArrayEntries;
}

void ECCElement::GetList(std::vector<NameValueStruct>& list) const {
    list.clear();
    for (const auto& e : m_entries)
        list.push_back(NameValueStruct{e.name, e.type == 'S' ? 1 : 0, e.index, e.value});
}

int ECCElement::Encode(uint8_t* buffer, int room, int version) {
    return Encode(buffer, room, version, nullptr);
}

// Each registered entry becomes its own field, tagged kNamedArrayTag or kNamedVariableTag, with
// the body [index byte] name NUL value NUL. An entry that does not fit, or whose tag the version
// refuses, returns -1 after the earlier entries are already written; with no registered entries
// the result is 0.
int ECCElement::Encode(uint8_t* buffer, int room, int version,
                       const ECCRegistrationList* registrationList) {
    if (!IsPresent()) return 0;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    int header = HeaderSize(version);
    int total = 0;
    for (const auto& e : m_entries) {
        if (!Registered(registrationList, e.name)) continue;
        bool array = e.type == 'S';
        // Example: array entry "x"[3] = "yz" has length 1 + 2 + 3 = 6.
        int length = static_cast<int>(e.name.size() + 1 + e.value.size() + 1) + (array ? 1 : 0);
        if (room - total < header + length) return -1;
        uint8_t* p = buffer + total;
        int tag = array ? kNamedArrayTag : kNamedVariableTag;
        if (!ctiframe::TagFits(version, tag)) {
            TraceTagRefused(tag, version);
            return -1;
        }
        if (version < 20) {
            p[0] = static_cast<uint8_t>(tag);
            // Below version 20 the length takes one byte.
            p[1] = static_cast<uint8_t>(length);
        } else {
            ctiwire::PutU16(p, static_cast<uint16_t>(tag));
            ctiwire::PutU16(p + 2, static_cast<uint16_t>(length));
        }
        p += header;
        // Only the index's low byte is sent, so index 259 goes out as 3.
        if (array) *p++ = static_cast<uint8_t>(e.index & 0xFF);
        memcpy(p, e.name.c_str(), e.name.size() + 1);
        p += e.name.size() + 1;
        memcpy(p, e.value.c_str(), e.value.size() + 1);
        total += header + length;
    }
    return total;
}

int ECCElement::Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version) {
    // The tag is read from the header just before data: one byte two back below version 20, two
    // bytes four back from 20, so data must point right past the header.
    int tag = version < 20 ? data[-2] : ctiwire::GetU16(data - 4);
    return DecodeEntry(tag, data, fieldLength, bytesLeft);
}

int ECCElement::DecodeEntry(int tag, const uint8_t* data, int fieldLength, int bytesLeft) {
    bool array = tag == kNamedArrayTag;
    // An array entry needs at least its index byte inside the field.
    if (fieldLength < (array ? 1 : 0) || fieldLength > bytesLeft || fieldLength > 255 ||
        (tag != kNamedArrayTag && tag != kNamedVariableTag)) {
        TraceLengthError(fieldLength, bytesLeft);
        return -1;
    }
    // Example for an array field 03 'a' 00 'b' 'c' 00: index 3, name "a", value "bc". The name
    // runs to its NUL or to the field's end; without that NUL the value is empty, and the value
    // also stops at a NUL or at the end.
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + fieldLength;
    int32_t index = 0;
    if (array) index = static_cast<uint8_t>(*p++);
    size_t nameLen = strnlen(p, static_cast<size_t>(end - p));
    std::string name(p, nameLen);
    p += nameLen;
    std::string value;
    if (p < end) {
        ++p;  // the name's NUL
        value.assign(p, strnlen(p, static_cast<size_t>(end - p)));
    }
    // Overlong text is cut to the limit with a trace rather than rejected, since Set would refuse
    // it.
    if (name.size() > kMaxName) {
        CTITraceMessage(
            "Decode name length error: element \"%s\", strlen %d, maxlen %d (\"%.32s\")", Name(),
            static_cast<int>(name.size()), static_cast<int>(kMaxName), name.c_str());
        name.resize(kMaxName);
    }
    if (value.size() > kMaxValue) {
        CTITraceMessage(
            "Decode value length error: element \"%s\", strlen %d, maxlen %d (\"%.210s\")", Name(),
            static_cast<int>(value.size()), static_cast<int>(kMaxValue), value.c_str());
        value.resize(kMaxValue);
    }
    SetPresent(true);
    // A full context drops the entry after Set's warning line.
    if (array)
        Set(name.c_str(), index, value.c_str());
    else
        Set(name.c_str(), value.c_str());
    return fieldLength;
}

void ECCElement::ToStringValue(std::string& text) {
    if (!IsPresent()) {
        text += "<missing> ";
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // First the size SetEntry charged, then each entry as name="value" or name[index]="value".
    if (m_bytesUsed > 0) text += "<TotalBytes=" + std::to_string(m_bytesUsed) + "> ";
    for (const auto& e : m_entries) {
        if (e.type == 'S')
            text += e.name + "[" + std::to_string(e.index) + "]=\"" + e.value + "\" ";
        else
            text += e.name + "=\"" + e.value + "\" ";
    }
}

void ECCElement::Reset() {
    // Clears the duplicate counts too, so GetCounts starts again from 0.
    BaseElement::Reset();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_entries.clear();
    m_bytesUsed = 0;
    m_duplicateVariables = 0;
    m_duplicateArrayEntries = 0;
}
