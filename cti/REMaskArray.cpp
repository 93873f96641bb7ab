/*
 * Implements the bit-mask fields and the mask array, whose ten records live in raw inline storage
 * and are built with placement new. Built records are spliced into the element chain between the
 * array's count field and whatever followed it, so encoding and decoding walk straight through
 * them. The count decides which records are mandatory: Encode and Decode re-mark the records after
 * handling the count, and Reset marks them all optional. A record stays built until the array is
 * destroyed.
 */
#include "cti/REMaskArray.h"

#include <memory>

#include "cti/CTITrace.h"

// ---- MaskBits ----

void MaskBits::SetByteBits(uint8_t bits) {
    // Gives an empty mask one zero byte so the OR below has a target.
    if (m_data.empty()) m_data.push_back(0);
    m_data[0] |= bits;
    SetPresent(true);
}

void MaskBits::SetBits(uint32_t bits) {
    if (m_data.size() < 4) m_data.resize(4, 0);
    // Each byte of the value goes into its own position; e.g. 0x00000102 ORs 0x02 into byte 0 and
    // 0x01 into byte 1.
    for (int i = 0; i < 4; ++i) m_data[i] |= static_cast<uint8_t>(bits >> (8 * i));
    SetPresent(true);
}

bool MaskBits::TestByteBits(uint8_t bits) const {
    return !m_data.empty() && (m_data[0] & bits) != 0;
}

bool MaskBits::TestBits(uint32_t bits) const {
    // Zero has no bits, and returning here keeps the scan below from running past the value's four
    // bytes.
    if (bits == 0) return false;
    // The scan finds the lowest non-zero byte, and only that byte is tested; e.g. 0x00010000 gives
    // pos 2 and tests m_data[2] & 0x01. Any higher bytes of the value are ignored.
    size_t pos = 0;
    while (((bits >> (8 * pos)) & 0xFF) == 0) ++pos;
    // A mask shorter than the byte's position has none of its bits.
    if (pos >= m_data.size()) return false;
    return (m_data[pos] & static_cast<uint8_t>(bits >> (8 * pos))) != 0;
}


// ---- REMaskRecord ----

void REMaskRecord::Set(const char* instrument, const char* extension, uint32_t callId) {
    m_instrument.Set(instrument);
    m_extension.Set(extension);
    m_callId.Set(callId);
    size_t n;
    // Grow only enlarges, so earlier mask bytes keep their bits; the new size in n is not needed.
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

// ---- REMaskArray ----

REMaskArray::~REMaskArray() {
    // The storage is raw bytes, so no record is destroyed automatically; only the m_built
    // constructed ones may be destroyed.
    for (int k = 0; k < m_built; ++k) std::destroy_at(RecordAt(k));
}

void REMaskArray::BuildRecords(int count) {
    // A request at or below what is built changes nothing; records are never rebuilt.
    if (count > kMaxMasks) count = kMaxMasks;
    if (count <= m_built) return;
    // The old successor of the chain is kept so the new records can be spliced in before it and
    // the chain can resume there at the end.
    BaseElement* tail = ChainTail();
    BaseElement* after = tail->Next();
    for (int k = m_built; k < count; ++k) {
        // Record k is built in slot k, and its fields get k as their occurrence.
        REMaskRecord* r = new (m_records + k * sizeof(REMaskRecord)) REMaskRecord();
        r->SetOccurrence(k);
        tail->LinkNext(r->First());
        tail = r->Last();
    }
    tail->LinkNext(after);
    m_built = count;
}

bool REMaskArray::BuildAllRecords() {
    if (m_built == kMaxMasks) return false;
    BuildRecords(kMaxMasks);
    return true;
}

REMaskRecord* REMaskArray::AddREMask() {
    // GetNumMasks is 0 while the count is absent; Record builds the record if needed. E.g. a count
    // of 2 becomes 3, and record 2 is returned.
    uint32_t count = GetNumMasks();
    if (count >= kMaxMasks) {
        CTITraceMessage("REMaskArray::AddREMask exceeeded MAX_REMASK_NUM_MASKS=%d",
                        static_cast<int>(count));
        return nullptr;
    }
    Set(static_cast<uint16_t>(count + 1));
    return &Record(static_cast<int>(count));
}

void REMaskArray::MarkRecords(uint32_t count) {
    // The count comes from the wire: never more records than exist.
    BuildRecords(static_cast<int>(count < kMaxMasks ? count : kMaxMasks));
    // E.g. a count of 3 with ten built makes records 0 to 2 mandatory and 3 to 9 optional.
    for (int k = 0; k < m_built; ++k) RecordAt(k)->SetMandatory(static_cast<uint32_t>(k) < count);
}

int REMaskArray::Encode(uint8_t* buffer, int room, int version) {
    int n = USHORTElement::Encode(buffer, room, version);
    // Records are re-marked only after a successful encode; an absent count gives 0, so every
    // record becomes optional.
    if (n >= 0) MarkRecords(GetNumMasks());
    return n;
}

int REMaskArray::Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version) {
    int n = USHORTElement::Decode(data, fieldLength, bytesLeft, version);
    if (n < 0) return n;
    // An oversized count is only traced; MarkRecords still builds no more than ten records.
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
    // ChainTail is the array itself while no record is built, so the link stays correct either
    // way.
    ChainTail()->LinkNext(next);
}
