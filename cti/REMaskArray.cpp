#include "cti/REMaskArray.h"

#include "cti/CTITrace.h"

// ---- MaskBits ----

MaskBits::MaskBits(uint32_t elementId, uint32_t size, bool mandatory, bool show)
    : UNSPECElement(elementId, size, mandatory, show) {}

void MaskBits::SetByteBits(uint8_t bits) {
    if (m_data.empty()) m_data.resize(1, 0);
    m_data[0] |= bits;
    SetPresent(true);
}

void MaskBits::SetBits(uint32_t bits) {
    if (m_data.size() < 4) m_data.resize(4, 0);
    for (int i = 0; i < 4; ++i) m_data[i] |= static_cast<uint8_t>(bits >> (8 * i));
    SetPresent(true);
}

bool MaskBits::TestByteBits(uint8_t bits) const {
    return !m_data.empty() && (m_data[0] & bits) != 0;
}

bool MaskBits::TestBits(uint32_t bits) const {
    if (bits == 0) return false;
    size_t pos = 0;
    while (((bits >> (8 * pos)) & 0xFF) == 0) ++pos;
    // A mask shorter than the byte's position has none of its bits.
    if (pos >= m_data.size()) return false;
    return (m_data[pos] & static_cast<uint8_t>(bits >> (8 * pos))) != 0;
}

REMaskFlags::REMaskFlags(bool mandatory, bool show)
    : MaskBits(CTIElem::RemaskFunctionFlag, 8, mandatory, show) {
    SetMinVersion(16);
    SetClass(CTIElementClass::REMaskFlags);
}
REMaskCall::REMaskCall(bool mandatory, bool show)
    : MaskBits(CTIElem::RemaskCallMask, 8, mandatory, show) {
    SetMinVersion(16);
    SetClass(CTIElementClass::REMaskCall);
}
REMaskAgent::REMaskAgent(bool mandatory, bool show)
    : MaskBits(CTIElem::RemaskAgentMask, 8, mandatory, show) {
    SetMinVersion(16);
    SetClass(CTIElementClass::REMaskAgent);
}

// ---- REMaskRecord ----

REMaskRecord::REMaskRecord()
    : m_instrument(CTIElem::RemaskInstrument, 64, false, true),
      m_extension(CTIElem::RemaskExtension, 16, false, true),
      m_callId(CTIElem::RemaskCallId, false, true),
      m_functionFlag(false, true),
      m_callMask(false, true),
      m_agentMask(false, true) {
    m_instrument.SetMinVersion(16);
    m_extension.SetMinVersion(16);
    m_callId.SetMinVersion(16);
    m_instrument.SetNext(&m_extension);
    m_extension.SetNext(&m_callId);
    m_callId.SetNext(&m_functionFlag);
    m_functionFlag.SetNext(&m_callMask);
    m_callMask.SetNext(&m_agentMask);
}

void REMaskRecord::Set(const char* instrument, const char* extension, uint32_t callId) {
    m_instrument.Set(instrument);
    m_extension.Set(extension);
    m_callId.Set(callId);
    size_t n;
    m_functionFlag.Grow(1, n);
    m_functionFlag.SetPresent(true);
    m_callMask.Grow(4, n);
    m_callMask.SetPresent(true);
    m_agentMask.Grow(1, n);
    m_agentMask.SetPresent(true);
}

void REMaskRecord::SetMandatory(bool mandatory) {
    for (BaseElement* e :
         {static_cast<BaseElement*>(&m_instrument), static_cast<BaseElement*>(&m_extension),
          static_cast<BaseElement*>(&m_callId), static_cast<BaseElement*>(&m_functionFlag),
          static_cast<BaseElement*>(&m_callMask), static_cast<BaseElement*>(&m_agentMask)})
        e->SetMandatory(mandatory);
}

void REMaskRecord::SetOccurrence(int occurrence) {
    for (BaseElement* e = First();; e = e->Next()) {
        e->SetOccurrence(occurrence);
        if (e == Last()) break;
    }
}

// ---- REMaskArray ----

REMaskArray::REMaskArray(bool mandatory, bool show)
    : USHORTElement(CTIElem::RemaskNumMasks, mandatory, show) {
    SetClass(CTIElementClass::REMaskArray);
    SetMinVersion(16);
    BaseElement::SetNext(m_records[0].First());
    for (int k = 0; k < kMaxMasks; ++k) {
        m_records[k].SetOccurrence(k);
        if (k + 1 < kMaxMasks) m_records[k].Last()->SetNext(m_records[k + 1].First());
    }
}

REMaskRecord* REMaskArray::AddREMask() {
    uint32_t count = GetNumMasks();
    if (count >= kMaxMasks) {
        CTITraceMessage("REMaskArray::AddREMask exceeeded MAX_REMASK_NUM_MASKS=%d",
                        static_cast<int>(count));
        return nullptr;
    }
    Set(static_cast<uint16_t>(count + 1));
    return &m_records[count];
}

void REMaskArray::MarkRecords(uint32_t count) {
    // The count comes from the wire: never more records than exist.
    for (uint32_t k = 0; k < kMaxMasks; ++k) m_records[k].SetMandatory(k < count);
}

int REMaskArray::Encode(uint8_t* buffer, int room, int version) {
    int n = USHORTElement::Encode(buffer, room, version);
    if (n >= 0) MarkRecords(GetNumMasks());
    return n;
}

int REMaskArray::Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version) {
    int n = USHORTElement::Decode(data, fieldLength, bytesLeft, version);
    if (n < 0) return n;
    if (Get() > kMaxMasks)
        CTITraceMessage("REMaskArray::Decode - count %u above MAX_REMASK_NUM_MASKS=%d",
                        static_cast<unsigned>(Get()), kMaxMasks);
    MarkRecords(Get());
    return n;
}

void REMaskArray::Reset() {
    USHORTElement::Reset();
    MarkRecords(0);
}

void REMaskArray::SetNext(BaseElement* next) {
    m_records[kMaxMasks - 1].Last()->SetNext(next);
}
