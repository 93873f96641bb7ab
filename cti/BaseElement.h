// One field of a CTI message. The kind classes derived from it hold the value
// and read and write it in its wire form; field classes of the dictionary
// derive from a kind and only fix the element id, size and first version.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cti/CTIDictionary.h"

class BaseElement;
// Owns a field made on its own (CTICreateElement).
using CTIElementPtr = std::unique_ptr<BaseElement, void (*)(BaseElement*)>;

class BaseElement {
public:
    // Inline, like the kinds' constructors: a message builds hundreds of
    // fields at once.
    BaseElement(uint32_t elementId, uint32_t size, bool mandatory, bool show,
                CTIKind kind = CTIKind::kNONE)
        : m_elementId(elementId),
          m_size(static_cast<uint16_t>(size)),
          m_kind(kind),
          m_mandatory(mandatory),
          m_show(show) {}
    BaseElement(const BaseElement&) = delete;
    BaseElement& operator=(const BaseElement&) = delete;

    // Writes the field when present (floating header, then value); returns the
    // bytes written, 0 when absent, -1 when they do not fit the room.
    virtual int Encode(uint8_t* buffer, int room, int version);
    // Reads the value at data; fieldLength is -1 for the fixed part, else the
    // floating field's length; bytesLeft counts the bytes readable from data.
    // Returns the bytes consumed or -1.
    virtual int Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version);
    // Appends "Name:" and the value text; returns 1 when something was appended.
    virtual int ToString(std::string& text);
    virtual void SetHidden(uint32_t word);
    // The rule common to every field: a mandatory field of the version must be present.
    virtual int Validate(int version);
    virtual int ValidateIncoming(int version);
    virtual int ValidateLatest(int version);
    virtual void ToStringValue(std::string& text);
    virtual void Reset();
    virtual int GetLength();

    // The last element of this field's own chain: the field itself except for
    // a field that links inner fields behind it (the mask array).
    virtual BaseElement* ChainTail() { return this; }

    uint32_t ElementId() const { return m_elementId; }
    int Occurrence() const { return m_occurrence; }
    void SetOccurrence(int occurrence) { m_occurrence = static_cast<uint16_t>(occurrence); }
    uint32_t Size() const { return m_size; }
    CTIKind Kind() const { return m_kind; }
    CTIElementClass Class() const { return m_class; }
    BaseElement* Next() const { return m_next; }
    virtual void SetNext(BaseElement* next) { m_next = next; }
    // The link alone, for a field whose chain is itself (not the mask array).
    void LinkNext(BaseElement* next) { m_next = next; }
    bool IsMandatory() const { return m_mandatory; }
    void SetMandatory(bool mandatory) { m_mandatory = mandatory; }
    bool IsPresent() const { return m_present; }
    void SetPresent(bool present) { m_present = present; }
    bool IsValid() const { return m_valid; }
    void SetValid(bool valid) { m_valid = valid; }
    bool IsShown() const { return m_show; }
    int MinVersion() const { return m_minVersion; }
    void SetMinVersion(int version) { m_minVersion = static_cast<uint8_t>(version); }
    uint32_t HiddenWord() const { return m_hidden; }
    bool IsFixedPart() const { return CTIIsFixedPart(m_elementId); }
    const char* Name() const { return ElementName(m_elementId); }

    // Numeric view of the fixed-width kinds, for the typed accessors of a
    // message; false for every other kind.
    virtual bool GetNumber(uint32_t& value) const;
    virtual bool SetNumber(uint32_t value);

    static const char* ElementName(uint32_t elementId);
    static uint32_t ElementTag(uint32_t elementId);

    // Floating header size for a version: tag and length of 1 byte each below
    // version 20, of 2 bytes each from 20.
    static int HeaderSize(int version) { return version < 20 ? 2 : 4; }

    // Reserves and writes the floating header of a value of the given length
    // (nothing for the fixed part). Returns header size + length, or -1 when
    // header and value do not fit the room or the length cannot be carried.
    int EncodeHeader(uint8_t* buffer, int version, int room, int length) const;

    // Process-wide switches that keep call variables (443-452) and the call
    // context (511) out of the text form of fields.
    static void HideCallVariables(bool hide);
    static void HideECC(bool hide);
    static bool CallVariablesHidden();
    static bool ECCHidden();

protected:
    // Not virtual: fields live inside their message and are destroyed as its
    // members, so the number kinds need no destructor at all. A field made on
    // its own is held by a CTIElementPtr, which deletes it as its own class.
    ~BaseElement() = default;

    void SetClass(CTIElementClass cls) { m_class = cls; }
    // The length error line shared by the decoders.
    void TraceLengthError(int fieldLength, int bytesLeft) const;
    // The line of a field whose tag the version's header cannot carry.
    void TraceTagRefused(int tag, int version) const;

private:
    // Packed: a message holds up to a few thousand fields.
    BaseElement* m_next = nullptr;
    uint32_t m_hidden = 0;
    uint32_t m_elementId;
    uint16_t m_occurrence = 0;
    uint16_t m_size;
    CTIElementClass m_class = CTIElementClass::None;
    uint8_t m_minVersion = 2;
    CTIKind m_kind;
    bool m_mandatory;
    bool m_present = false;
    bool m_valid = false;
    bool m_show;
};
