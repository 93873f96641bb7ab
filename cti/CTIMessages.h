// The message classes of the CTI client protocol, one per message type, each
// generated from its block of CTIMessageCatalogue.def: the fields are members
// of the message (arrays for repeated fields), so building a message
// allocates nothing per field; the constructor links them in wire order.
// Record entries and mask records are built in their slots when first
// reached (most messages carry few of them), and linked in their places.
#pragma once

#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include "cti/BaseMSG.h"
#include "cti/CTIFields.h"

#define CTI_MSG_CAT2(a, b) a##b
#define CTI_MSG_CAT(a, b) CTI_MSG_CAT2(a, b)
// A single field's member is named after its row's line in the table.
#define CTI_MSG_MEMBER CTI_MSG_CAT(f, __LINE__)

// The storage of a record array whose entries the message builds on first
// use: nothing is written here until an entry is built.
template <typename T, int N>
class CTIRecordStore {
public:
    CTIRecordStore() {}
    ~CTIRecordStore() {}
    CTIRecordStore(const CTIRecordStore&) = delete;
    CTIRecordStore& operator=(const CTIRecordStore&) = delete;
    T& operator[](int i) { return *std::launder(reinterpret_cast<T*>(m_bytes + i * sizeof(T))); }
    void* Storage() { return m_bytes; }

private:
    alignas(T) unsigned char m_bytes[N * sizeof(T)];
};

template <typename T, int N, bool Lazy>
struct CTIRecordArrayOf {
    using type = T[N];
};
template <typename T, int N>
struct CTIRecordArrayOf<T, N, true> {
    using type = CTIRecordStore<T, N>;
};

template <typename T, int N>
void* CTIRecordStorage(T (&array)[N]) {
    return &array[0];
}
template <typename T, int N>
void* CTIRecordStorage(CTIRecordStore<T, N>& store) {
    return store.Storage();
}

// Per class: how many record blocks, mask arrays and nested arrays its table
// has. A class with record blocks and no nested arrays builds its records on
// first use; nested arrays keep every record built from the start. A mask
// array builds its own records on first use, so its message is walked by
// the links rather than a fixed layout.
#define CTI_MSG_COUNT_NONE(...)
#define CTI_MESSAGE(Class, Type, MinVersion, Ctor, Overrides) inline constexpr int CTIRecordBlocks_##Class = 0
#define CTI_MESSAGE_ALT CTI_MESSAGE
#define CTI_FIELD CTI_MSG_COUNT_NONE
#define CTI_RECORDS(First, End) +1
#define CTI_RECORD_FIELD CTI_MSG_COUNT_NONE
#define CTI_RECORD_MORE CTI_MSG_COUNT_NONE
#define CTI_RECORDS_END CTI_MSG_COUNT_NONE
#define CTI_NESTED CTI_MSG_COUNT_NONE
#define CTI_NESTED_FIELD CTI_MSG_COUNT_NONE
#define CTI_NESTED_END CTI_MSG_COUNT_NONE
#define CTI_MESSAGE_END(Class) ;
#include "cti/CTIMessageCatalogue.def"
#define CTI_MESSAGE(Class, Type, MinVersion, Ctor, Overrides) inline constexpr int CTIMaskArrays_##Class = 0
#define CTI_MESSAGE_ALT CTI_MESSAGE
#define CTI_FIELD(Class, MO, From, Show) +(std::is_base_of_v<::REMaskArray, CTIField::Class> ? 1 : 0)
#define CTI_RECORDS CTI_MSG_COUNT_NONE
#define CTI_RECORD_FIELD CTI_MSG_COUNT_NONE
#define CTI_RECORD_MORE CTI_MSG_COUNT_NONE
#define CTI_RECORDS_END CTI_MSG_COUNT_NONE
#define CTI_NESTED CTI_MSG_COUNT_NONE
#define CTI_NESTED_FIELD CTI_MSG_COUNT_NONE
#define CTI_NESTED_END CTI_MSG_COUNT_NONE
#define CTI_MESSAGE_END(Class) ;
#include "cti/CTIMessageCatalogue.def"
#define CTI_MESSAGE(Class, Type, MinVersion, Ctor, Overrides) inline constexpr int CTINestedArrays_##Class = 0
#define CTI_MESSAGE_ALT CTI_MESSAGE
#define CTI_FIELD CTI_MSG_COUNT_NONE
#define CTI_RECORDS CTI_MSG_COUNT_NONE
#define CTI_RECORD_FIELD CTI_MSG_COUNT_NONE
#define CTI_RECORD_MORE CTI_MSG_COUNT_NONE
#define CTI_RECORDS_END CTI_MSG_COUNT_NONE
#define CTI_NESTED(Count, CountClass, FirstMoved) +1
#define CTI_NESTED_FIELD CTI_MSG_COUNT_NONE
#define CTI_NESTED_END CTI_MSG_COUNT_NONE
#define CTI_MESSAGE_END(Class) ;
#include "cti/CTIMessageCatalogue.def"

#define CTI_MSG_CTOR_DECL_PLAIN(Class) Class();
#define CTI_MSG_CTOR_DECL_FLAGS(Class) \
    explicit Class(bool showCallContext = true, bool showCallVariables = true);

#define CTI_MSG_OVERRIDES_NONE
#define CTI_MSG_OVERRIDES_VALIDATE                     \
    int Validate(int version) override;               \
    int ValidateIncoming(int version) override;       \
    int ValidateLatest(int version) override;
#define CTI_MSG_OVERRIDES_ECC_COUNTS CTI_MSG_OVERRIDES_VALIDATE
#define CTI_MSG_OVERRIDES_OPEN CTI_MSG_OVERRIDES_VALIDATE
#define CTI_MSG_OVERRIDES_QUERY_AGENT CTI_MSG_OVERRIDES_VALIDATE
#define CTI_MSG_OVERRIDES_MONITOR CTI_MSG_OVERRIDES_VALIDATE
#define CTI_MSG_OVERRIDES_SEND_TERMINATION int Validate(int version) override;
#define CTI_MSG_OVERRIDES_PRESENT_LENGTH int MaxLength(int version) override;
#define CTI_MSG_OVERRIDES_REGROUP void RegroupRecords() override;
#define CTI_MSG_OVERRIDES_PRESENT_LENGTH_REGROUP \
    CTI_MSG_OVERRIDES_PRESENT_LENGTH             \
    CTI_MSG_OVERRIDES_REGROUP

#define CTI_MESSAGE(Class, Type, MinVersion, Ctor, Overrides) \
    class Class final : public BaseMSG {                      \
    public:                                                   \
        static constexpr int kType = Type;                    \
        CTI_MSG_CTOR_DECL_##Ctor(Class)                       \
        ~Class() override;                                    \
        CTI_MSG_OVERRIDES_##Overrides                         \
                                                              \
    private:                                                  \
        static constexpr bool kLazyRecords =                  \
            CTIRecordBlocks_##Class > 0 && CTINestedArrays_##Class == 0; \
        static constexpr bool kUsePlan = kLazyRecords || CTIMaskArrays_##Class > 0; \
        void InitElements();                                  \
        const CTIRecordPlan& RecordPlan();
#define CTI_MESSAGE_ALT(Class, Type, MinVersion, Ctor, Overrides) \
    CTI_MESSAGE(Class, Type, MinVersion, Ctor, Overrides)
#define CTI_FIELD(Class, MO, From, Show) CTIField::Class CTI_MSG_MEMBER;
#define CTI_RECORDS(First, End)
#define CTI_RECORD_FIELD(Count, Class, MO, From, Show) \
    CTIRecordArrayOf<CTIField::Class, Count, kLazyRecords>::type r##Class;
#define CTI_RECORD_MORE(Class, MO, From, Show)
#define CTI_RECORDS_END()
#define CTI_NESTED(Count, CountClass, FirstMoved)
#define CTI_NESTED_FIELD(Total, Class, MO, From, Show) CTIField::Class r##Class[Total];
#define CTI_NESTED_END()
#define CTI_MESSAGE_END(Class) \
    }                          \
    ;
#include "cti/CTIMessageCatalogue.def"

// A new, empty message of the type with the show flags of the call context
// and the call variables (for the classes that take them), or nullptr when
// the type has no class.
std::unique_ptr<BaseMSG> CTICreateMessage(int type, bool showCallContext = true,
                                          bool showCallVariables = true);

// The types that have a class, in table order, and how many there are.
const int* CTIMessageClassTypes(int* count);

// A nested array of a record message, as its table declares it: Block slots
// per record, counted by the record field countId; items are the element ids
// of the nested fields. Records from the last down to firstMoved are moved
// into their slots after decoding.
struct CTINestedBlock {
    uint32_t countId;
    uint32_t items[2];
    int itemCount;
    int block;
    int firstMoved;
};

// The nested arrays of the type's class in table order (none for most).
std::span<const CTINestedBlock> CTINestedBlocks(int type);
