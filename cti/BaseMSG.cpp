/*
 * Builds and serves a CTI message's field chain. Append and BuildRecords link fields into one
 * singly linked chain in wire order. Repeated records are built in place, on demand, from the
 * class's CTIRecordPlan. FindElement locates a field by id and occurrence: first through a
 * two-slot cursor, then through the record plan, then by walking the chain. The typed getters and
 * setters go through Lookup, which checks the field's kind before casting it to its element class.
 * Text, validation, encoding and decoding are handed to the CTI modules over the same chain.
 */
#include "cti/BaseMSG.h"

#include "cti/CTIDecoder.h"
#include "cti/CTIEncoder.h"
#include "cti/CTIRender.h"
#include "cti/CTIValidate.h"

#include <array>

#include "cti/CTITrace.h"
#include "cti/DataStructureField.h"
#include "cti/ScalarElements.h"
#include "logging/OVL.h"

namespace {

// Marked noreturn, so Lookup, GetUCHAR and Remove go on to use the element without a null check
// after calling it.
[[noreturn]] void NotInMessage(const char* op, uint32_t id, int occ, uint32_t type) {
    CTIFailMessage("BaseMSG::%s - %s[%d] element not in %s message", op, CTIElementName(id), occ,
                   CTIMessageTypeName(static_cast<int>(type)));
}

// The kinds an accessor accepts when it passes kNONE. GetUINT on a kUSHORT field therefore passes
// the kind check, and only CheckSize traces the mismatch.
bool IsNumeric(CTIKind k) {
    return k == CTIKind::kUINT || k == CTIKind::kINT || k == CTIKind::kUSHORT ||
           k == CTIKind::kUCHAR || k == CTIKind::kBOOL;
}

}  // namespace

BaseMSG::BaseMSG(int minVersion) : m_minVersion(minVersion) {}

BaseMSG::~BaseMSG() = default;

// The first element also primes cursor slot 0, so the first in-order lookup hits it without a
// walk.
BaseElement& BaseMSG::Append(BaseElement& element) {
    if (!m_head) {
        m_head = &element;
        m_cursor[0] = &element;
    } else {
        m_tail->LinkNext(&element);  // the tail is always a field's own last link
    }
    // ChainTail keeps a mask array's inner fields behind it, so the next field links after them
    // and not into them.
    m_tail = element.ChainTail();
    return element;
}

BaseElement& BaseMSG::Append(CTIElementPtr element) {
    // The reference is taken before the pointer moves into m_owned; the move does not change the
    // object's address, and m_owned keeps the element alive as long as the message.
    BaseElement& e = *element;
    m_owned.push_back(std::move(element));
    return Append(e);
}

// Walks the links from m_head as they stand, so record entries not yet built are not in the
// layout.
std::vector<uint32_t> BaseMSG::ChainLayout() {
    std::vector<uint32_t> layout;
    const char* base = reinterpret_cast<const char*>(this);
    for (BaseElement* e = m_head; e; e = e->Next())
        layout.push_back(static_cast<uint32_t>(reinterpret_cast<const char*>(e) - base));
    return layout;
}

BaseElement* BaseMSG::Head() const {
    // Head is const, but it first builds every record through const_cast so that a caller sees the
    // full chain.
    const_cast<BaseMSG*>(this)->BuildAllRecords();
    return m_head;
}

BaseElement* BaseMSG::RecordElement(uint32_t elementId, int occurrence) {
    // Ids outside the plan's range, or a message without a plan, end here with no search.
    if (!m_plan || elementId < m_plan->lowestId || elementId > m_plan->highestId) return nullptr;
    int f = -1;
    if (m_plan->byId) {
        // The direct table is used when byId is set; otherwise a linear scan finds the first plan
        // field with this id.
        f = m_plan->firstById[elementId - m_plan->lowestId];
    } else {
        for (int k = 0; k < m_plan->fieldCount && f < 0; ++k)
            if (m_plan->fields[k].elementId == elementId) f = k;
    }
    // The same id can occur in several blocks; nextSameId goes through them until one block's
    // range [first, end) holds the occurrence.
    for (; f >= 0; f = m_plan->fields[f].nextSameId) {
        const CTIRecordPlan::Field& field = m_plan->fields[f];
        const int g = field.group;
        const CTIRecordPlan::Group& group = m_plan->groups[g];
        if (occurrence < group.first || occurrence >= group.end) continue;
        // Example: with first 0 and end 10, occurrence 3 gives count 4; if 2 records are built,
        // BuildRecords(g, 4) builds records 2 and 3.
        const int count = occurrence - group.first + 1;
        if (m_built[g] < count) BuildRecords(g, count);
        return RecordAt(field, occurrence);
    }
    return nullptr;
}

void BaseMSG::BuildRecords(int g, int count) {
    const CTIRecordPlan::Group& group = m_plan->groups[g];
    const int built = m_built[g];
    const CTIRecordPlan::Field* fields = m_plan->fields + group.fieldBegin;
    const int width = group.fieldEnd - group.fieldBegin;
    char* base = reinterpret_cast<char*>(this);
    // A block already in the chain grows in place, before what follows it.
    BaseElement* prev = built ? RecordAt(fields[width - 1], group.first + built - 1) : nullptr;
    BaseElement* after = prev ? prev->Next() : nullptr;
    // Each record's fields are made in plan order at offset + record * stride by the field's build
    // function. Their occurrence and version are set here, because the constructor does not know
    // them.
    for (int record = group.first + built; record < group.first + count; ++record) {
        for (int k = 0; k < width; ++k) {
            const CTIRecordPlan::Field& f = fields[k];
            BaseElement* e =
                f.build(base + f.offset + static_cast<size_t>(record) * f.stride, f.mandatory);
            e->SetOccurrence(record);
            if (f.fromVersion) e->SetMinVersion(f.fromVersion);
            if (prev) prev->LinkNext(e);
            prev = e;
        }
    }
    // Set before the relink loop below, so that loop counts this block among the built ones.
    m_built[g] = static_cast<uint16_t>(count);
    if (built) {
        prev->LinkNext(after);
        return;
    }
    // A block's first records: relink the blocks that share its place.
    const uint32_t anchor = group.anchor;
    BaseElement* cur = anchor == CTIRecordPlan::kNone
                           ? nullptr
                           : reinterpret_cast<BaseElement*>(base + anchor)->ChainTail();
    // Blocks sharing an anchor are chained in plan order, and those with nothing built are
    // skipped. The last one links to the successor, or the chain ends with it.
    for (int h = 0; h < m_plan->groupCount; ++h) {
        const CTIRecordPlan::Group& other = m_plan->groups[h];
        if (other.anchor != anchor || m_built[h] == 0) continue;
        BaseElement* first = RecordAt(m_plan->fields[other.fieldBegin], other.first);
        if (cur)
            cur->LinkNext(first);
        else
            m_head = first;
        cur = RecordAt(m_plan->fields[other.fieldEnd - 1], other.first + m_built[h] - 1);
    }
    BaseElement* successor = group.successor == CTIRecordPlan::kNone
                                 ? nullptr
                                 : reinterpret_cast<BaseElement*>(base + group.successor);
    if (cur)
        cur->LinkNext(successor);
    else
        m_head = successor;
}

bool BaseMSG::BuildAllRecords() {
    if (!m_plan) return false;
    bool built = false;
    for (int g = 0; g < m_plan->groupCount; ++g) {
        const CTIRecordPlan::Group& group = m_plan->groups[g];
        // Blocks already at full size are left alone.
        if (m_built[g] < group.end - group.first) {
            BuildRecords(g, group.end - group.first);
            built = true;
        }
    }
    if (m_plan->maskArray != CTIRecordPlan::kNone) {
        auto* masks =
            reinterpret_cast<REMaskArray*>(reinterpret_cast<char*>(this) + m_plan->maskArray);
        // The mask array call comes first, so the || cannot skip it once 'built' is already true.
        built = masks->BuildAllRecords() || built;
    }
    return built;
}

void BaseMSG::DestroyRecords() {
    // Without a destroy flag in the plan this returns at once and keeps m_plan. Otherwise every
    // built entry gets its field's destroy function, and the counts and plan are cleared, so later
    // lookups no longer build.
    if (!m_plan || !m_plan->destroy) return;
    char* base = reinterpret_cast<char*>(this);
    for (int g = 0; g < m_plan->groupCount; ++g) {
        const CTIRecordPlan::Group& group = m_plan->groups[g];
        for (int record = group.first; record < group.first + m_built[g]; ++record)
            for (int k = group.fieldBegin; k < group.fieldEnd; ++k) {
                const CTIRecordPlan::Field& f = m_plan->fields[k];
                if (f.destroy) f.destroy(base + f.offset + static_cast<size_t>(record) * f.stride);
            }
        m_built[g] = 0;
    }
    m_plan = nullptr;
}

BaseElement* BaseMSG::FindElement(uint32_t elementId, int occurrence, bool advance) {
    // Each slot holds the element after the last hit (when advancing), so a walk in chain order
    // hits at once. Two interleaved walks keep one slot each.
    for (int slot = 0; slot < 2; ++slot) {
        BaseElement* e = m_cursor[slot];
        if (e && e->ElementId() == elementId && e->Occurrence() == occurrence) {
            m_cursorIndex = slot;
            m_cursor[slot] = advance ? e->Next() : e;
            return e;
        }
    }
    // Before the head walk, because record entries not yet built are not in the chain; this call
    // builds them.
    if (BaseElement* e = RecordElement(elementId, occurrence)) {
        // A miss replaces the slot other than the one last used.
        m_cursorIndex = (m_cursorIndex + 1) % 2;
        m_cursor[m_cursorIndex] = advance ? e->Next() : e;
        return e;
    }
    for (BaseElement* e = m_head; e; e = e->Next()) {
        if (e->ElementId() == elementId && e->Occurrence() == occurrence) {
            m_cursorIndex = (m_cursorIndex + 1) % 2;
            m_cursor[m_cursorIndex] = advance ? e->Next() : e;
            return e;
        }
    }
    return nullptr;
}

BaseElement* BaseMSG::Lookup(const char* op, uint32_t id, int occ, CTIKind a, CTIKind b) {
    // Advancing: the next in-order accessor finds its field through the cursor slot.
    BaseElement* e = FindElement(id, occ, true);
    if (!e) NotInMessage(op, id, occ, m_type);
    return CheckKind(op, e, occ, a, b);
}

BaseElement* BaseMSG::CheckKind(const char* op, BaseElement* e, int occ, CTIKind a, CTIKind b) {
    CTIKind k = e->Kind();
    // Example: a = kSTRING, b = kNONE accepts only kSTRING; a = kNONE accepts any of IsNumeric's
    // five kinds.
    bool ok = (a == CTIKind::kNONE) ? IsNumeric(k) : (k == a || (b != CTIKind::kNONE && k == b));
    if (!ok) {
        // An accessor of another kind would misread the field's value.
        CTITraceMessage("BaseMSG::%s - ERROR - %s[%d] is not a field of this kind in %s message",
                        op, e->Name(), occ, MessageTypeName(static_cast<int>(m_type)));
        return nullptr;
    }
    return e;
}

bool BaseMSG::CheckSize(const char* op, BaseElement* e, uint32_t expected) {
    // A size mismatch is only traced; the getter still goes on to read the value.
    if (e->Size() != expected)
        CTITraceMessage(
            "BaseMSG::%s - ERROR - called to extract item %s of incorrect size %d in message %s",
            op, e->Name(), static_cast<int>(e->Size()), MessageTypeName(static_cast<int>(m_type)));
    return true;
}

// ---- numeric getters and setters ----

uint16_t BaseMSG::GetBOOL(uint32_t id, int occ) {
    // Getters return 0 for a field that is absent or of a non-numeric kind; GetNumber fills v only
    // when present.
    BaseElement* e = Lookup("GetBOOL", id, occ, CTIKind::kNONE);
    uint32_t v = 0;
    if (e && CheckSize("GetBOOL", e, 2) && e->IsPresent()) e->GetNumber(v);
    return static_cast<uint16_t>(v);
}

uint16_t BaseMSG::GetUSHORT(uint32_t id, int occ) {
    BaseElement* e = Lookup("GetUSHORT", id, occ, CTIKind::kNONE);
    uint32_t v = 0;
    if (e && CheckSize("GetUSHORT", e, 2) && e->IsPresent()) e->GetNumber(v);
    return static_cast<uint16_t>(v);
}

uint32_t BaseMSG::GetUINT(uint32_t id, int occ) {
    BaseElement* e = Lookup("GetUINT", id, occ, CTIKind::kNONE);
    uint32_t v = 0;
    if (e && CheckSize("GetUINT", e, 4) && e->IsPresent()) e->GetNumber(v);
    return v;
}

int32_t BaseMSG::GetINT(uint32_t id, int occ) {
    // Reports a missing field with its own fatal line, which has no message type name.
    BaseElement* e = FindElement(id, occ, true);
    if (!e)
        CTIFailMessage("BaseMSG::GetINT - %s[%d] element not in message", CTIElementName(id), occ);
    e = CheckKind("GetINT", e, occ, CTIKind::kNONE);
    uint32_t v = 0;
    if (e && CheckSize("GetINT", e, 4) && e->IsPresent()) e->GetNumber(v);
    return static_cast<int32_t>(v);
}

uint8_t BaseMSG::GetUCHAR(uint32_t id, int occ) {
    BaseElement* e = FindElement(id, occ, true);
    if (!e) NotInMessage("GetUCAHR", id, occ, m_type);  // the report's own spelling
    e = CheckKind("GetUCHAR", e, occ, CTIKind::kNONE);
    uint32_t v = 0;
    if (e && CheckSize("GetUCHAR", e, 1) && e->IsPresent()) e->GetNumber(v);
    return static_cast<uint8_t>(v);
}

void BaseMSG::SetBOOL(uint32_t id, uint16_t value, int occ) {
    // Setters check the kind only, not the size; SetNumber takes the value widened to uint32_t.
    if (BaseElement* e = Lookup("SetBOOL", id, occ, CTIKind::kNONE)) e->SetNumber(value);
}
void BaseMSG::SetUSHORT(uint32_t id, uint16_t value, int occ) {
    if (BaseElement* e = Lookup("SetUSHORT", id, occ, CTIKind::kNONE)) e->SetNumber(value);
}
void BaseMSG::SetUINT(uint32_t id, uint32_t value, int occ) {
    if (BaseElement* e = Lookup("SetUINT", id, occ, CTIKind::kNONE)) e->SetNumber(value);
}
void BaseMSG::SetINT(uint32_t id, int32_t value, int occ) {
    // The bits carry over unchanged: -1 becomes 0xFFFFFFFF.
    if (BaseElement* e = Lookup("SetINT", id, occ, CTIKind::kNONE))
        e->SetNumber(static_cast<uint32_t>(value));
}
void BaseMSG::SetUCHAR(uint32_t id, uint8_t value, int occ) {
    if (BaseElement* e = Lookup("SetUCHAR", id, occ, CTIKind::kNONE)) e->SetNumber(value);
}

// ---- texts and bytes ----

const char* BaseMSG::GetSTRING(uint32_t id, int occ) {
    auto* e = static_cast<STRINGElement*>(Lookup("GetSTRING", id, occ, CTIKind::kSTRING));
    // nullptr both for a field of another kind and for one that is not present.
    return e && e->IsPresent() ? e->Text().c_str() : nullptr;
}

void BaseMSG::SetSTRING(uint32_t id, const char* text, int occ) {
    if (auto* e = static_cast<STRINGElement*>(Lookup("SetSTRING", id, occ, CTIKind::kSTRING)))
        e->Set(text);
}

void BaseMSG::SetSTRINGMax(uint32_t id, const char* text, int occ) {
    if (auto* e = static_cast<STRINGElement*>(Lookup("SetSTRINGMax", id, occ, CTIKind::kSTRING)))
        e->SetMax(text);
}

const uint8_t* BaseMSG::GetUNSPEC(uint32_t id, size_t& length, int occ) {
    // Zeroed first, so a failed lookup leaves length 0; no presence check is made here.
    length = 0;
    auto* e = static_cast<UNSPECElement*>(Lookup("GetUNSPEC", id, occ, CTIKind::kUNSPEC));
    return e ? e->GetData(length) : nullptr;
}

void BaseMSG::SetUNSPEC(uint32_t id, const uint8_t* data, size_t length, int occ) {
    auto* e = static_cast<UNSPECElement*>(Lookup("SetUNSPEC", id, occ, CTIKind::kUNSPEC));
    if (!e) return;
    // Longer data is cut to the field's size and traced. Example: Size 16 and length 20 store the
    // first 16 bytes.
    if (length > e->Size()) {
        e->SetData(data, e->Size());
        std::string value;
        e->ToStringValue(value);
        CTITraceMessage("BaseMSG::SetUNSPEC - %s[%d] truncating %s in %s message", e->Name(), occ,
                        value.c_str(), MessageTypeName(static_cast<int>(m_type)));
        return;
    }
    e->SetData(data, length);
}

const uint8_t* BaseMSG::GetDataStructure(uint32_t id, size_t& length, int occ) {
    length = 0;
    auto* e =
        static_cast<DataStructureField*>(Lookup("GetDataStructure", id, occ, CTIKind::kDATASTRUCT));
    return e ? e->GetData(length) : nullptr;
}

void BaseMSG::SetDataStructure(uint32_t id, const uint8_t* data, size_t length, int occ) {
    auto* e =
        static_cast<DataStructureField*>(Lookup("SetDataStructure", id, occ, CTIKind::kDATASTRUCT));
    if (e) e->SetData(data, length);
}

// ---- task ids ----

BaseMSG::TaskIDWords BaseMSG::GetTaskID(uint32_t id, int occ) {
    // This form reads the words without a presence check; the int form returns 0 and zero words
    // for an absent field.
    TaskIDWords w{0, 0, 0};
    auto* e = static_cast<TaskIDType*>(Lookup("GetTaskID", id, occ, CTIKind::kTASKID));
    if (e) e->Get(w.w0, w.w1, w.w2);
    return w;
}

int BaseMSG::GetTaskID(uint32_t id, uint32_t& w0, uint32_t& w1, uint32_t& w2, int occ) {
    w0 = w1 = w2 = 0;
    auto* e = static_cast<TaskIDType*>(Lookup("GetTaskID", id, occ, CTIKind::kTASKID));
    if (!e || !e->IsPresent()) return 0;
    e->Get(w0, w1, w2);
    return 1;
}

void BaseMSG::SetTaskID(uint32_t id, uint32_t w0, uint32_t w1, uint32_t w2, int occ) {
    if (auto* e = static_cast<TaskIDType*>(Lookup("SetTaskID", id, occ, CTIKind::kTASKID)))
        e->Set(w0, w1, w2);
}

void BaseMSG::SetTaskID(uint32_t id, uint64_t w0w1, uint32_t w2, int occ) {
    // The low 32 bits become w0 and the high 32 bits w1: 0x0000000500000007 gives w0 7 and w1 5.
    SetTaskID(id, static_cast<uint32_t>(w0w1), static_cast<uint32_t>(w0w1 >> 32), w2, occ);
}

// ---- expanded call context ----

ECCElement* BaseMSG::FindECC(const char* op, uint32_t id, int occ) {
    // Like every accessor: a missing field is fatal, and a field not of kECC gives nullptr.
    return static_cast<ECCElement*>(Lookup(op, id, occ, CTIKind::kECC));
}

const char* BaseMSG::GetECC(uint32_t id, const char* name, int occ) {
    ECCElement* e = FindECC("GetECC", id, occ);
    return e ? e->GetVariable(name) : nullptr;
}

const char* BaseMSG::GetECC(uint32_t id, const char* name, int32_t index, int occ) {
    ECCElement* e = FindECC("GetECC", id, occ);
    return e ? e->GetArrayElement(name, index) : nullptr;
}

void BaseMSG::GetECCCounts(uint32_t id, int& variables, int& arrayEntries, int& duplicateVariables,
                           int& duplicateArrayEntries) {
    variables = arrayEntries = duplicateVariables = duplicateArrayEntries = 0;
    if (ECCElement* e = FindECC("GetECCCounts", id, 0))
        e->GetCounts(nullptr, variables, arrayEntries, duplicateVariables, duplicateArrayEntries);
}

void BaseMSG::GetECCList(uint32_t id, std::vector<NameValueStruct>& list) {
    list.clear();
    if (ECCElement* e = FindECC("GetECCList", id, 0)) e->GetList(list);
}

int BaseMSG::SetECC(uint32_t id, const char* name, const char* value, int occ) {
    ECCElement* e = FindECC("SetECC", id, occ);
    // 73 when the lookup gives no ECC element, otherwise the element's own status.
    return e ? e->Set(name, value) : 73;
}

int BaseMSG::SetECC(uint32_t id, const char* name, int32_t index, const char* value, int occ) {
    ECCElement* e = FindECC("SetECC", id, occ);
    return e ? e->Set(name, index, value) : 73;
}

void BaseMSG::ClearECC() {
    // Non-advancing lookups that return nullptr for a missing field, so a message without the
    // context or its counts is left alone and nothing is fatal.
    BaseElement* e = FindElement(CTIElem::ExpandedCallContxt, 0, false);
    if (!e || e->Kind() != CTIKind::kECC) return;
    e->Reset();
    for (uint32_t count : {uint32_t{CTIElem::NumNamedVariables}, uint32_t{CTIElem::NumNamedArrays}})
        if (BaseElement* c = FindElement(count, 0, false)) c->SetNumber(0);
}

int BaseMSG::SetECCList(const std::vector<NameValueStruct>& list) {
    // arrayFlag 1 selects the indexed form. The first nonzero status clears the whole context,
    // including entries set earlier in this call, and is returned; an empty list gives 0.
    for (const NameValueStruct& nv : list) {
        int status =
            nv.arrayFlag == 1
                ? SetECC(CTIElem::ExpandedCallContxt, nv.name.c_str(), nv.index, nv.value.c_str())
                : SetECC(CTIElem::ExpandedCallContxt, nv.name.c_str(), nv.value.c_str());
        if (status != 0) {
            ClearECC();
            return status;
        }
    }
    return 0;
}

// ---- presence ----

int BaseMSG::Present(uint32_t id, int occ) {
    // A missing field is traced and counts as absent here, while Remove treats it as fatal.
    BaseElement* e = FindElement(id, occ, false);
    if (!e) {
        CTITraceMessage("BaseMSG::Present - %s[%d] element not in %s message", CTIElementName(id),
                        occ, MessageTypeName(static_cast<int>(m_type)));
        return 0;
    }
    return e->IsPresent() ? 1 : 0;
}

void BaseMSG::Remove(uint32_t id, int occ) {
    BaseElement* e = FindElement(id, occ, false);
    if (!e) NotInMessage("Remove", id, occ, m_type);
    e->Reset();
}

// ---- whole message ----

void BaseMSG::ToString(std::string& text, int version) {
    CTIMessageText(*this, text, version);
}

void BaseMSG::Reset() {
    // Walks the chain as it stands; record entries not yet built are absent already and need no
    // reset.
    for (BaseElement* e = m_head; e; e = e->Next()) e->Reset();
}

// The rules live in one table-driven place shared by both directions.
int BaseMSG::Validate(int version) {
    return CTIValidateMessage(*this, version, CTIValidation::kSend);
}

int BaseMSG::ValidateIncoming(int version) {
    return CTIValidateMessage(*this, version, CTIValidation::kIncoming);
}

int BaseMSG::ValidateLatest(int version) {
    return CTIValidateMessage(*this, version, CTIValidation::kLatest);
}

std::unique_ptr<BaseMSG> BaseMSG::Decode(const uint8_t* buffer, int length, int version) {
    return CTIDecode(buffer, length, version);
}

int BaseMSG::Encode(uint8_t* buffer, int room, int version, uint32_t callVariableMask,
                    const ECCRegistrationList* registrationList, uint32_t flags) {
    return CTIEncode(*this, buffer, room, version, callVariableMask, registrationList, flags);
}

int BaseMSG::MaxLength(int version) {
    int total = 0;
    // Head builds every record first, so each possible record counts. Example: a floating field of
    // size 32 adds 34 below version 20 and 36 from 20, and a fixed-part field adds its size alone.
    for (BaseElement* e = Head(); e; e = e->Next())
        total +=
            static_cast<int>(e->Size()) + (e->IsFixedPart() ? 0 : BaseElement::HeaderSize(version));
    return total;
}

void BaseMSG::SetError(int code, uint32_t elementId, int occurrence) {
    m_errorCode = code;
    m_failingElementId = elementId;
    m_failingOccurrence = occurrence;
}

const char* BaseMSG::MessageTypeName(int type) {
    return CTIMessageTypeName(type);
}

const char* BaseMSG::TagName(int tag) {
    return CTITagName(tag);
}
