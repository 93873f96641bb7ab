// The mask array: a 16-bit count followed inline by ten mask records, each of
// six fields whose last three are bit masks.
#pragma once

#include <cstdint>
#include <new>

#include "cti/ScalarElements.h"

// A bit mask held as at most 8 raw bytes; a 32-bit mask is stored least
// significant byte first.
class MaskBits : public UNSPECElement {
public:
    MaskBits(uint32_t elementId, uint32_t size, bool mandatory, bool show)
        : UNSPECElement(elementId, size, mandatory, show) {}
    // ORs the byte into the first stored byte.
    void SetByteBits(uint8_t bits);
    // ORs the four bytes of the value, least significant first, into the first four.
    void SetBits(uint32_t bits);
    bool TestByteBits(uint8_t bits) const;
    // Tests the value's lowest non-zero byte against the stored byte at the same position.
    bool TestBits(uint32_t bits) const;
};

class REMaskFlags : public MaskBits {
public:
    explicit REMaskFlags(bool mandatory = false, bool show = true)
        : MaskBits(CTIElem::RemaskFunctionFlag, 8, mandatory, show) {
        SetMinVersion(16);
        SetClass(CTIElementClass::REMaskFlags);
    }
};
class REMaskCall : public MaskBits {
public:
    explicit REMaskCall(bool mandatory = false, bool show = true)
        : MaskBits(CTIElem::RemaskCallMask, 8, mandatory, show) {
        SetMinVersion(16);
        SetClass(CTIElementClass::REMaskCall);
    }
};
class REMaskAgent : public MaskBits {
public:
    explicit REMaskAgent(bool mandatory = false, bool show = true)
        : MaskBits(CTIElem::RemaskAgentMask, 8, mandatory, show) {
        SetMinVersion(16);
        SetClass(CTIElementClass::REMaskAgent);
    }
};

class REMaskRecord {
public:
    REMaskRecord()
        : m_instrument(CTIElem::RemaskInstrument, 64, false, true),
          m_extension(CTIElem::RemaskExtension, 16, false, true),
          m_callId(CTIElem::RemaskCallId, false, true),
          m_functionFlag(false, true),
          m_callMask(false, true),
          m_agentMask(false, true) {
        m_instrument.SetMinVersion(16);
        m_extension.SetMinVersion(16);
        m_callId.SetMinVersion(16);
        m_instrument.LinkNext(&m_extension);
        m_extension.LinkNext(&m_callId);
        m_callId.LinkNext(&m_functionFlag);
        m_functionFlag.LinkNext(&m_callMask);
        m_callMask.LinkNext(&m_agentMask);
    }
    // Stores the three values and marks the masks present (flags and agent
    // mask at least 1 byte, call mask at least 4; bits already set stay).
    void Set(const char* instrument, const char* extension, uint32_t callId);
    void SetMandatory(bool mandatory);
    void SetOccurrence(int occurrence) {
        m_instrument.SetOccurrence(occurrence);
        m_extension.SetOccurrence(occurrence);
        m_callId.SetOccurrence(occurrence);
        m_functionFlag.SetOccurrence(occurrence);
        m_callMask.SetOccurrence(occurrence);
        m_agentMask.SetOccurrence(occurrence);
    }
    BaseElement* First() { return &m_instrument; }
    BaseElement* Last() { return &m_agentMask; }

    STRINGElement m_instrument;
    STRINGElement m_extension;
    UINTElement m_callId;
    REMaskFlags m_functionFlag;
    REMaskCall m_callMask;
    REMaskAgent m_agentMask;
};

class REMaskArray : public USHORTElement {
public:
    static constexpr int kMaxMasks = 10;

    explicit REMaskArray(bool mandatory = false, bool show = true)
        : REMaskArray(mandatory, show, false) {
        BuildRecords(kMaxMasks);
    }
    ~REMaskArray();
    uint16_t GetNumMasks() const { return IsPresent() ? Get() : 0; }
    // Claims the next record, or nullptr (with a line) when all ten are in use.
    REMaskRecord* AddREMask();
    REMaskRecord& Record(int index) {
        BuildRecords(index + 1);
        return *RecordAt(index);
    }
    // Builds the records up to the count (at most ten) and makes those below
    // it required, the others optional.
    void RequireRecords(uint32_t count) { MarkRecords(count); }
    // Builds every record not yet built; false when there was none.
    bool BuildAllRecords();

    int Encode(uint8_t* buffer, int room, int version) override;
    int Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version) override;
    void Reset() override;
    // Links the last record's last field to the field that follows the array.
    void SetNext(BaseElement* next) override;
    BaseElement* ChainTail() override {
        return m_built ? RecordAt(m_built - 1)->Last() : static_cast<BaseElement*>(this);
    }

protected:
    // With buildOnUse the records are built when first reached (a message's
    // array: most messages carry none), else not at all.
    REMaskArray(bool mandatory, bool show, bool)
        : USHORTElement(CTIElem::RemaskNumMasks, mandatory, show) {
        SetClass(CTIElementClass::REMaskArray);
        SetMinVersion(16);
    }

private:
    // Records below the count are mandatory, the others optional.
    void MarkRecords(uint32_t count);
    // Builds records up to count and links them between the array and the
    // field after it.
    void BuildRecords(int count);
    REMaskRecord* RecordAt(int index) {
        return std::launder(
            reinterpret_cast<REMaskRecord*>(m_records + index * sizeof(REMaskRecord)));
    }

    int m_built = 0;
    alignas(REMaskRecord) unsigned char m_records[kMaxMasks * sizeof(REMaskRecord)];
};
