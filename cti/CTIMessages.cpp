/*
 * Generates every message class's code by including CTIMessageCatalogue.def several times, with
 * the row macros redefined before each pass. The passes produce, in order: constructors and
 * destructors, InitElements, RecordPlan, the overrides named by each row's Overrides word, the
 * factory switch with its type list, and the nested-array table. A constructor initialises BaseMSG
 * with the first version and each single field with its flags, then calls InitElements.
 * InitElements sets the type, links the fields in table order, and hands the base either the
 * record plan or a cached layout. Both are per-class statics built on first use.
 */
#include "cti/CTIMessages.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "cti/CTIDecoder.h"
#include "cti/CTIValidate.h"

// The table's M/O and SHOW/HIDE/ECC/CV words are pasted after these prefixes. ECC and CV expand to
// the flags constructor's parameters, so rows using them compile only in a class whose Ctor word
// is FLAGS.
#define CTI_MSG_MANDATORY_M true
#define CTI_MSG_MANDATORY_O false
#define CTI_MSG_SHOW_SHOW true
#define CTI_MSG_SHOW_HIDE false
#define CTI_MSG_SHOW_ECC showCallContext
#define CTI_MSG_SHOW_CV showCallVariables

// ---- constructors: the members with their flags, then the init step ----

#define CTI_MSG_CTOR_PLAIN(Class) Class::Class()
#define CTI_MSG_CTOR_FLAGS(Class) Class::Class(bool showCallContext, bool showCallVariables)
// Each single field appends ", member(mandatory, show)" after BaseMSG(MinVersion). Record and
// nested rows add nothing, so their arrays are default-constructed and linked later.
#define CTI_MESSAGE(Class, Type, MinVersion, Ctor, Overrides) \
    CTI_MSG_CTOR_##Ctor(Class) : BaseMSG(MinVersion)
#define CTI_MESSAGE_ALT CTI_MESSAGE
#define CTI_FIELD(Class, MO, From, Show) \
    , CTI_MSG_MEMBER(CTI_MSG_MANDATORY_##MO, CTI_MSG_SHOW_##Show)
#define CTI_RECORDS(First, End)
#define CTI_RECORD_FIELD(Count, Class, MO, From, Show)
#define CTI_RECORD_MORE(Class, MO, From, Show)
#define CTI_RECORDS_END()
#define CTI_NESTED(Count, CountClass, FirstMoved)
#define CTI_NESTED_FIELD(Total, Class, MO, From, Show)
#define CTI_NESTED_END()
// Linking waits for the body, once every member exists. DestroyRecords runs before the members'
// own destructors.
#define CTI_MESSAGE_END(Class)            \
    {                                     \
        InitElements();                   \
    }                                     \
    Class::~Class() { DestroyRecords(); }
#include "cti/CTIMessageCatalogue.def"

// ---- init steps: type, wire-order links, first versions, occurrences ----

#define CTI_MESSAGE(Class, Type, MinVersion, Ctor, Overrides) \
    void Class::InitElements() {                              \
        SetMessageType(Type);
#define CTI_MESSAGE_ALT CTI_MESSAGE
#define CTI_FIELD(Class, MO, From, Show) Link(CTI_MSG_MEMBER, From);
// Records built on first use are left out here (RecordPlan places them).
#define CTI_RECORDS(First, End) \
    if constexpr (!kLazyRecords) for (int record = First; record < End; ++record) {
// Each field of one record index is linked before the next index starts, so records interleave
// field by field.
#define CTI_RECORD_FIELD(Count, Class, MO, From, Show) \
    LinkRecord(r##Class[record], record, From, CTI_MSG_MANDATORY_##MO);
#define CTI_RECORD_MORE(Class, MO, From, Show) \
    LinkRecord(r##Class[record], record, From, CTI_MSG_MANDATORY_##MO);
#define CTI_RECORDS_END() }
// Nested rows use the enclosing loop's record variable. With Count 2, record 3 covers nested
// entries 6 and 7.
#define CTI_NESTED(Count, CountClass, FirstMoved) \
    for (int item = 0; item < Count; ++item) {    \
        const int nested = record * Count + item;
#define CTI_NESTED_FIELD(Total, Class, MO, From, Show) \
    LinkRecord(r##Class[nested], nested, From, CTI_MSG_MANDATORY_##MO);
#define CTI_NESTED_END() }
// The layout is a static computed when the first message of the class is built, and every later
// one reuses it.
#define CTI_MESSAGE_END(Class)                                         \
    if constexpr (kUsePlan) {                                          \
        UseRecords(RecordPlan());                                      \
    } else {                                                           \
        static const std::vector<uint32_t> layout = ChainLayout();    \
        UseLayout(layout);                                             \
    }                                                                  \
    }
#include "cti/CTIMessageCatalogue.def"

// ---- record plans: the blocks of records and their places in the chain ----

namespace {

// Build hook stored in the plan. It constructs a record field in its slot with its mandatory flag
// and true.
template <typename T>
BaseElement* BuildRecordField(void* at, bool mandatory) {
    return new (at) T(mandatory, true);
}
// The object was made by placement new in raw bytes, hence the launder.
template <typename T>
void DestroyRecordField(void* at) {
    std::launder(static_cast<T*>(at))->T::~T();
}

// Collects one class's CTIRecordPlan as RecordPlan replays the table. Offsets are measured from
// the message's start, so a plan taken from one instance fits every instance of the class. Calls
// come in table order, then Finish once.
class RecordPlanBuilder {
public:
    // lazyRecords: the class builds its record blocks on first use (else it
    // built them with the message, and the plan leaves them out).
    RecordPlanBuilder(BaseMSG& msg, bool lazyRecords)
        : m_base(reinterpret_cast<char*>(&msg)), m_lazy(lazyRecords) {}

    // A single field in wire order: the successor of the blocks before it,
    // and (through its chain's tail) the anchor of the blocks after it.
    template <typename Field>
    void Single(Field& field) {
        // Every group opened since the last single field gets this field as its successor. For
        // example, two blocks between fields A and B both get B. Groups after the last single
        // field keep kNone.
        for (int g = m_waiting; g < m_plan.groupCount; ++g)
            m_plan.groups[g].successor = Offset(&field);
        m_waiting = m_plan.groupCount;
        m_anchor = Offset(&field);
        if constexpr (std::is_base_of_v<REMaskArray, Field>) m_plan.maskArray = Offset(&field);
    }
    void Group(int first, int end) {
        // Non-lazy classes link records in InitElements, so their plan gets no groups or fields.
        if (!m_lazy) return;
        if (m_plan.groupCount == CTIRecordPlan::kMaxGroups) abort();
        const int at = m_plan.fieldCount;
        // A group starts empty at the current field count, and Field extends its end.
        m_plan.groups[m_plan.groupCount++] = {first, end, at, at, m_anchor, CTIRecordPlan::kNone};
    }
    template <typename T>
    void Field(void* storage, int fromVersion, bool mandatory) {
        if (!m_lazy) return;
        if (m_plan.fieldCount == CTIRecordPlan::kMaxFields) abort();
        // A throwaway T is built here only to read its element id.
        alignas(T) unsigned char probe[sizeof(T)];
        T* t = new (probe) T(false, true);
        const uint32_t id = t->ElementId();
        // RecordAt finds the field at the start of its slot.
        if (static_cast<void*>(static_cast<BaseElement*>(t)) != static_cast<void*>(probe)) abort();
        t->T::~T();
        constexpr bool trivial = std::is_trivially_destructible_v<T>;
        // The entry stores the array start, with sizeof(T) as stride, plus the id, first version,
        // flags, hooks and owning group index. Its same-id link is left for Finish.
        m_plan.fields[m_plan.fieldCount++] = {Offset(storage),
                                              static_cast<uint32_t>(sizeof(T)),
                                              id,
                                              static_cast<uint8_t>(fromVersion),
                                              mandatory,
                                              &BuildRecordField<T>,
                                              trivial ? nullptr : &DestroyRecordField<T>,
                                              static_cast<int8_t>(m_plan.groupCount - 1),
                                              -1};
        m_plan.lowestId = std::min(m_plan.lowestId, id);
        m_plan.highestId = std::max(m_plan.highestId, id);
        m_plan.destroy = m_plan.destroy || !trivial;
        m_plan.groups[m_plan.groupCount - 1].fieldEnd = m_plan.fieldCount;
    }
    CTIRecordPlan Finish() {
        // Links each field to the next later field with the same id. Ids 7, 9, 7 give field 0 the
        // link 2 and leave fields 1 and 2 at -1.
        for (int k = m_plan.fieldCount - 1; k >= 0; --k) {
            for (int later = k + 1; later < m_plan.fieldCount; ++later) {
                if (m_plan.fields[later].elementId == m_plan.fields[k].elementId) {
                    m_plan.fields[k].nextSameId = static_cast<int8_t>(later);
                    break;
                }
            }
        }
        std::fill(std::begin(m_plan.firstById), std::end(m_plan.firstById), int8_t{-1});
        // Direct lookup by id is used only with at least one field and an id span below kIdSpan.
        m_plan.byId =
            m_plan.fieldCount > 0 && m_plan.highestId - m_plan.lowestId < CTIRecordPlan::kIdSpan;
        if (m_plan.byId) {
            // Walking backwards leaves each slot with the lowest index of its id. With lowestId 7
            // and ids 7, 9, 7, slot 0 holds 0 and slot 2 holds 1.
            for (int k = m_plan.fieldCount - 1; k >= 0; --k)
                m_plan.firstById[m_plan.fields[k].elementId - m_plan.lowestId] =
                    static_cast<int8_t>(k);
        }
        return m_plan;
    }

private:
    uint32_t Offset(const void* p) const {
        return static_cast<uint32_t>(static_cast<const char*>(p) - m_base);
    }

    const char* m_base;
    bool m_lazy;
    CTIRecordPlan m_plan;
    uint32_t m_anchor = CTIRecordPlan::kNone;
    int m_waiting = 0;
};

}  // namespace

// Built on the first call from whichever message makes it; later calls return the same plan.
#define CTI_MESSAGE(Class, Type, MinVersion, Ctor, Overrides) \
    const CTIRecordPlan& Class::RecordPlan() {                \
        static const CTIRecordPlan plan = [this] {            \
            RecordPlanBuilder b(*this, kLazyRecords);
#define CTI_MESSAGE_ALT CTI_MESSAGE
#define CTI_FIELD(Class, MO, From, Show) b.Single(CTI_MSG_MEMBER);
#define CTI_RECORDS(First, End) b.Group(First, End);
#define CTI_RECORD_FIELD(Count, Class, MO, From, Show) \
    b.Field<CTIField::Class>(CTIRecordStorage(r##Class), From, CTI_MSG_MANDATORY_##MO);
#define CTI_RECORD_MORE(Class, MO, From, Show) \
    b.Field<CTIField::Class>(CTIRecordStorage(r##Class), From, CTI_MSG_MANDATORY_##MO);
#define CTI_RECORDS_END()
#define CTI_NESTED(Count, CountClass, FirstMoved)
#define CTI_NESTED_FIELD(Total, Class, MO, From, Show)
#define CTI_NESTED_END()
#define CTI_MESSAGE_END(Class) \
    return b.Finish();         \
    }();                       \
    return plan;               \
    }
#include "cti/CTIMessageCatalogue.def"

// ---- the messages' own rules ----

#define CTI_MSG_RULES(Class, Rule)                                                           \
    int Class::Validate(int version) {                                                       \
        return CTIValidateMessage(*this, version, CTIValidation::kSend, Rule);               \
    }                                                                                        \
    int Class::ValidateIncoming(int version) { return Validate(version); }                  \
    int Class::ValidateLatest(int version) {                                                 \
        return CTIValidateMessage(*this, version, CTIValidation::kLatest, Rule);             \
    }
// Rule classes check incoming messages with the send rule, since ValidateIncoming just calls
// Validate.
#define CTI_MSG_DEFS_NONE(Class)
#define CTI_MSG_DEFS_ECC_COUNTS(Class) CTI_MSG_RULES(Class, CTIMessageRule::kECCCounts)
#define CTI_MSG_DEFS_OPEN(Class) CTI_MSG_RULES(Class, CTIMessageRule::kOpenRequest)
#define CTI_MSG_DEFS_QUERY_AGENT(Class) CTI_MSG_RULES(Class, CTIMessageRule::kQueryAgentState)
#define CTI_MSG_DEFS_MONITOR(Class) CTI_MSG_RULES(Class, CTIMessageRule::kMonitorStart)
// Received terminations are checked by the plain message step.
#define CTI_MSG_DEFS_SEND_TERMINATION(Class)                                                   \
    int Class::Validate(int version) {                                                         \
        return CTIValidateMessage(*this, version, CTIValidation::kSend,                        \
                                  CTIMessageRule::kCallTermination);                           \
    }
#define CTI_MSG_DEFS_PRESENT_LENGTH(Class) \
    int Class::MaxLength(int version) { return CTIPresentMaxLength(*this, version); }
#define CTI_MSG_DEFS_REGROUP(Class) \
    void Class::RegroupRecords() { CTIRegroup(*this); }
#define CTI_MSG_DEFS_PRESENT_LENGTH_REGROUP(Class) \
    CTI_MSG_DEFS_PRESENT_LENGTH(Class)             \
    CTI_MSG_DEFS_REGROUP(Class)
#define CTI_MESSAGE(Class, Type, MinVersion, Ctor, Overrides) CTI_MSG_DEFS_##Overrides(Class)
#define CTI_MESSAGE_ALT CTI_MESSAGE
#define CTI_FIELD(Class, MO, From, Show)
#define CTI_RECORDS(First, End)
#define CTI_RECORD_FIELD(Count, Class, MO, From, Show)
#define CTI_RECORD_MORE(Class, MO, From, Show)
#define CTI_RECORDS_END()
#define CTI_NESTED(Count, CountClass, FirstMoved)
#define CTI_NESTED_FIELD(Total, Class, MO, From, Show)
#define CTI_NESTED_END()
#define CTI_MESSAGE_END(Class)
#include "cti/CTIMessageCatalogue.def"

// ---- the factory ----

namespace {

#define CTI_MSG_MAKE_PLAIN(Class) std::make_unique<Class>()
#define CTI_MSG_MAKE_FLAGS(Class) std::make_unique<Class>(showCallContext, showCallVariables)

// Lists only primary rows. ALT rows add nothing here or to the switch, so the list and the cases
// match.
constexpr int kClassTypes[] = {
#define CTI_MESSAGE(Class, Type, MinVersion, Ctor, Overrides) Type,
#define CTI_MESSAGE_ALT(Class, Type, MinVersion, Ctor, Overrides)
#define CTI_FIELD(Class, MO, From, Show)
#define CTI_RECORDS(First, End)
#define CTI_RECORD_FIELD(Count, Class, MO, From, Show)
#define CTI_RECORD_MORE(Class, MO, From, Show)
#define CTI_RECORDS_END()
#define CTI_NESTED(Count, CountClass, FirstMoved)
#define CTI_NESTED_FIELD(Total, Class, MO, From, Show)
#define CTI_NESTED_END()
#define CTI_MESSAGE_END(Class)
#include "cti/CTIMessageCatalogue.def"
};

}  // namespace

// Only FLAGS classes read the flags; the casts keep the parameters used when none exists.
std::unique_ptr<BaseMSG> CTICreateMessage(int type, bool showCallContext, bool showCallVariables) {
    (void)showCallContext;
    (void)showCallVariables;
    switch (type) {
#define CTI_MESSAGE(Class, Type, MinVersion, Ctor, Overrides) \
    case Type:                                                \
        return CTI_MSG_MAKE_##Ctor(Class);
#define CTI_MESSAGE_ALT(Class, Type, MinVersion, Ctor, Overrides)
#define CTI_FIELD(Class, MO, From, Show)
#define CTI_RECORDS(First, End)
#define CTI_RECORD_FIELD(Count, Class, MO, From, Show)
#define CTI_RECORD_MORE(Class, MO, From, Show)
#define CTI_RECORDS_END()
#define CTI_NESTED(Count, CountClass, FirstMoved)
#define CTI_NESTED_FIELD(Total, Class, MO, From, Show)
#define CTI_NESTED_END()
#define CTI_MESSAGE_END(Class)
#include "cti/CTIMessageCatalogue.def"
        default:
            // A type with no primary row gives nullptr.
            return nullptr;
    }
}

const int* CTIMessageClassTypes(int* count) {
    if (count) *count = static_cast<int>(std::size(kClassTypes));
    return kClassTypes;
}

// ---- the nested arrays ----

namespace {

// Tags each block with its row's type so blocks can be cut out per type.
struct TypedNestedBlock {
    int type;
    CTINestedBlock block;
};

template <typename Field>
uint32_t FieldId() {
    return Field().ElementId();
}

std::vector<TypedNestedBlock> NestedBlocks() {
    std::vector<TypedNestedBlock> out;
    int type = 0;
// ALT rows tag their blocks 0, so a lookup by their type finds only the primary row's blocks.
#define CTI_MESSAGE(Class, Type, MinVersion, Ctor, Overrides) type = Type;
#define CTI_MESSAGE_ALT(Class, Type, MinVersion, Ctor, Overrides) type = 0;
#define CTI_FIELD(Class, MO, From, Show)
#define CTI_RECORDS(First, End)
#define CTI_RECORD_FIELD(Count, Class, MO, From, Show)
#define CTI_RECORD_MORE(Class, MO, From, Show)
#define CTI_RECORDS_END()
// Starts a block with its count field's id, no items, and the table's Count and FirstMoved. The
// nested rows that follow fill in the items.
#define CTI_NESTED(Count, CountClass, FirstMoved) \
    out.push_back({type, {FieldId<CTIField::CountClass>(), {0, 0}, 0, Count, FirstMoved}});
#define CTI_NESTED_FIELD(Total, Class, MO, From, Show) \
    out.back().block.items[out.back().block.itemCount++] = FieldId<CTIField::Class>();
#define CTI_NESTED_END()
#define CTI_MESSAGE_END(Class)
#include "cti/CTIMessageCatalogue.def"
    return out;
}

}  // namespace

std::span<const CTINestedBlock> CTINestedBlocks(int type) {
    // blocks mirrors all index for index, so a range found in all is returned from blocks.
    static const std::vector<TypedNestedBlock> all = NestedBlocks();
    static const std::vector<CTINestedBlock> blocks = [] {
        std::vector<CTINestedBlock> b;
        for (const TypedNestedBlock& t : all) b.push_back(t.block);
        return b;
    }();
    // Takes the first run of blocks with the type. A type with none yields an empty span.
    size_t first = 0;
    while (first < all.size() && all[first].type != type) ++first;
    size_t end = first;
    while (end < all.size() && all[end].type == type) ++end;
    return std::span<const CTINestedBlock>(blocks.data() + first, end - first);
}
