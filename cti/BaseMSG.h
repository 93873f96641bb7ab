// A CTI message: its type, the chain of its field elements in wire order,
// lookup by element id and occurrence, typed access and the state that
// validation, the encoder and the decoder share.
//
// A message is used by one thread at a time: even the getters move the
// lookup cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "cti/BaseElement.h"
#include "cti/CTIValueNames.h"
#include "cti/ECCElement.h"
#include "cti/REMaskArray.h"

// How a message class builds its repeated records: which arrays make up each
// block of records and where the block sits in the chain. The entries of a
// block are built on first use, in record order, so a new message holds only
// the records it is given (see BaseMSG::RecordElement).
struct CTIRecordPlan {
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    static constexpr int kMaxGroups = 4;
    static constexpr int kMaxFields = 24;
    struct Field {
        uint32_t offset;  // of the array's storage from the message
        uint32_t stride;
        uint32_t elementId;
        uint8_t fromVersion;  // 0: the field class's own
        bool mandatory;
        BaseElement* (*build)(void* at, bool mandatory);
        void (*destroy)(void* at);  // nullptr when there is nothing to end
        int8_t group;
        int8_t nextSameId;  // the next field of the same id (a later block), -1 for none
    };
    struct Group {
        int first, end;  // records first to end - 1
        int fieldBegin, fieldEnd;
        uint32_t anchor;     // the field whose chain ends before the block, kNone at the head
        uint32_t successor;  // the field after the block (and its neighbours), kNone at the end
    };
    Group groups[kMaxGroups];
    Field fields[kMaxFields];
    int groupCount = 0;
    int fieldCount = 0;
    uint32_t lowestId = 0xFFFFFFFFu, highestId = 0;  // of the record fields
    // The first field of each id from lowestId, -1 for none; used when the
    // ids span at most kIdSpan.
    static constexpr uint32_t kIdSpan = 256;
    bool byId = false;
    int8_t firstById[kIdSpan];
    bool destroy = false;        // some record field has a destructor to run
    uint32_t maskArray = kNone;  // the mask array, which builds its own records
};

class BaseMSG {
public:
    explicit BaseMSG(int minVersion);
    virtual ~BaseMSG();
    BaseMSG(const BaseMSG&) = delete;
    BaseMSG& operator=(const BaseMSG&) = delete;

    virtual void ToString(std::string& text, int version);
    virtual void Reset();
    virtual int Validate(int version);
    virtual int ValidateIncoming(int version);
    virtual int ValidateLatest(int version);
    virtual int MaxLength(int version);
    // After decoding: moves the entries of nested record lists from arrival
    // order into their records' slots (CTIRegroup). Nothing for a message
    // without such lists.
    virtual void RegroupRecords() {}

    // Replaces text with the message's labelled dump (CTIDump.h) when its
    // class has one; otherwise text stays as it was.
    void Dump(std::string& text);
    // The category text at the start of every dump line.
    static std::string GetEventCountText();

    // The element with that id and occurrence, or nullptr. With advance set the
    // cursor slot keeps the element after it, for the next in-order lookup.
    BaseElement* FindElement(uint32_t elementId, int occurrence, bool advance);
    // An entry of a repeated record, built (with the records before it) when
    // not yet in the chain; nullptr when the message has no such entry.
    BaseElement* RecordElement(uint32_t elementId, int occurrence);

    uint16_t GetBOOL(uint32_t id, int occ = 0);
    uint16_t GetUSHORT(uint32_t id, int occ = 0);
    uint32_t GetUINT(uint32_t id, int occ = 0);
    int32_t GetINT(uint32_t id, int occ = 0);
    uint8_t GetUCHAR(uint32_t id, int occ = 0);
    const char* GetSTRING(uint32_t id, int occ = 0);
    const uint8_t* GetUNSPEC(uint32_t id, size_t& length, int occ = 0);
    const uint8_t* GetDataStructure(uint32_t id, size_t& length, int occ = 0);
    struct TaskIDWords {
        uint32_t w0, w1, w2;
    };
    TaskIDWords GetTaskID(uint32_t id, int occ = 0);
    int GetTaskID(uint32_t id, uint32_t& w0, uint32_t& w1, uint32_t& w2, int occ = 0);
    // Value of a named variable / named-array entry, or nullptr.
    const char* GetECC(uint32_t id, const char* name, int occ);
    const char* GetECC(uint32_t id, const char* name, int32_t index, int occ);
    void GetECCCounts(uint32_t id, int& variables, int& arrayEntries, int& duplicateVariables,
                      int& duplicateArrayEntries);
    void GetECCList(uint32_t id, std::vector<NameValueStruct>& list);

    void SetBOOL(uint32_t id, uint16_t value, int occ = 0);
    void SetUSHORT(uint32_t id, uint16_t value, int occ = 0);
    void SetUINT(uint32_t id, uint32_t value, int occ = 0);
    void SetINT(uint32_t id, int32_t value, int occ = 0);
    void SetUCHAR(uint32_t id, uint8_t value, int occ = 0);
    void SetSTRING(uint32_t id, const char* text, int occ = 0);
    void SetSTRINGMax(uint32_t id, const char* text, int occ = 0);
    void SetUNSPEC(uint32_t id, const uint8_t* data, size_t length, int occ = 0);
    // No default occurrence: the two forms would otherwise read alike.
    void SetTaskID(uint32_t id, uint32_t w0, uint32_t w1, uint32_t w2, int occ);
    void SetTaskID(uint32_t id, uint64_t w0w1, uint32_t w2, int occ);
    void SetDataStructure(uint32_t id, const uint8_t* data, size_t length, int occ = 0);
    int SetECC(uint32_t id, const char* name, const char* value, int occ = 0);
    int SetECC(uint32_t id, const char* name, int32_t index, const char* value, int occ = 0);

    int Present(uint32_t id, int occ = 0);
    void Remove(uint32_t id, int occ = 0);
    void ClearECC();
    int SetECCList(const std::vector<NameValueStruct>& list);

    // The factory and decoder of a received frame (header first, `length`
    // bytes available) for a protocol version: nullptr, after a trace line,
    // for a frame that cannot be taken; otherwise the message of the frame's
    // type with its error state (0 and validated when nothing was wrong).
    static std::unique_ptr<BaseMSG> Decode(const uint8_t* buffer, int length, int version);
    // Writes the message into a frame: the bytes written, header included, or
    // -1 (not valid, a version below the message's, a field that cannot be
    // carried, or no room). callVariableMask: bit n-1 sends call variable n;
    // registrationList: when given, only context entries with these names are
    // sent and counted; flags: CTI_ENCODE_REMASKS sends the mask array.
    int Encode(uint8_t* buffer, int room, int version, uint32_t callVariableMask,
               const ECCRegistrationList* registrationList, uint32_t flags);

    static const char* MessageTypeName(int type);
    static const char* TagName(int tag);

    // Names of coded values (CTIValueNames.h), e.g. StatusCodeText(6).
#define CTI_NAMES_BEGIN(fn, fallback) \
    static const char* fn(int32_t value) { return CTIValueNames::fn(value); }
#define CTI_NAMES_BEGIN_U16(fn, fallback) CTI_NAMES_BEGIN(fn, fallback)
#define CTI_NAME(value, name)
#define CTI_NAMES_END(fn)
#include "cti/CTIValueNames.def"
    static std::string ServicesMaskText(uint32_t mask) {
        return CTIValueNames::ServicesMaskText(mask);
    }
    static std::string TransConfMaskText(uint32_t mask) {
        return CTIValueNames::TransConfMaskText(mask);
    }
    static std::string OtherFeaturesMaskText(uint32_t mask) {
        return CTIValueNames::OtherFeaturesMaskText(mask);
    }
    static void ConfigurationInformationText(std::string& text, uint32_t mask) {
        text = CTIValueNames::ConfigurationInformationText(mask);
    }
    static std::string PGStatusText(uint32_t status) { return CTIValueNames::PGStatusText(status); }
    static uint32_t AgentMaskBit(int32_t index) { return CTIValueNames::AgentMaskBit(index); }
    static uint32_t ConfigMsgMaskBit(int32_t index) { return CTIValueNames::ConfigMsgMaskBit(index); }
    static uint32_t TaskMsgMaskBit(int32_t index) { return CTIValueNames::TaskMsgMaskBit(index); }
    static uint32_t CallEventMaskBit(int32_t type) { return CTIValueNames::CallEventMaskBit(type); }
    static int32_t MessageCategory(int32_t type) { return CTIValueNames::MessageCategory(type); }

    // Calls fn on every element in chain order until it returns false; false
    // when it stopped early. A message class that gives its layout is walked
    // through that table instead of the links, which keeps a walk over
    // hundreds of mostly absent fields from waiting on each link in turn.
    template <typename Fn>
    bool ForEachElement(Fn&& fn) {
        if (m_layout) {
            char* base = reinterpret_cast<char*>(this);
            for (uint32_t i = 0; i < m_layoutSize; ++i)
                if (!fn(reinterpret_cast<BaseElement*>(base + m_layout[i]))) return false;
            return true;
        }
        for (BaseElement* e = m_head; e; e = e->Next())
            if (!fn(e)) return false;
        return true;
    }

    uint32_t MessageType() const { return m_type; }
    // The first field of the whole chain, every record built (records are
    // always there to a caller; building them is not a change of the message).
    BaseElement* Head() const;
    // Builds every record not yet built; false when there was none.
    bool BuildAllRecords();
    // The first field of the chain as it stands: records not yet built are
    // absent and optional, so the codec and the checks walk this one.
    BaseElement* ChainHead() const { return m_head; }
    int MinVersion() const { return m_minVersion; }
    int IsValid() const { return m_valid; }
    void SetValid(int valid) { m_valid = valid; }
    int ErrorCode() const { return m_errorCode; }
    uint32_t FailingElementId() const { return m_failingElementId; }
    int FailingOccurrence() const { return m_failingOccurrence; }
    void SetError(int code, uint32_t elementId, int occurrence);

protected:
    void SetMessageType(uint32_t type) { m_type = type; }
    // Links an element (a member of the derived class) at the end of the
    // chain; the first one becomes the head and primes cursor slot 0.
    BaseElement& Append(BaseElement& element);
    // The same for an element that the message owns through the chain (tests
    // assemble messages of their own this way).
    BaseElement& Append(CTIElementPtr element);
    // The init step of a message class: links a field with the first version
    // this message carries it from (0: the field class's own)...
    // Inline and by the field's own class: a message links hundreds of fields.
    template <typename Field>
    void Link(Field& element, int fromVersion) {
        if (fromVersion) element.SetMinVersion(fromVersion);
        if (!m_head) {
            m_head = &element;
            m_cursor[0] = &element;
        } else {
            m_tail->LinkNext(&element);
        }
        if constexpr (std::is_base_of_v<REMaskArray, Field>) {
            m_tail = element.ChainTail();
        } else {
            m_tail = &element;
        }
    }
    // The offsets of the chain's elements from the message, in chain order:
    // the same for every object of a class, so a class works them out once
    // and hands them to each new object.
    std::vector<uint32_t> ChainLayout();
    void UseLayout(const std::vector<uint32_t>& layout) {
        m_layout = layout.data();
        m_layoutSize = static_cast<uint32_t>(layout.size());
    }
    // Record blocks built on demand (the class's plan); DestroyRecords ends
    // the built entries and belongs in the class's destructor.
    void UseRecords(const CTIRecordPlan& plan) { m_plan = &plan; }
    void DestroyRecords();
    // ...and an entry of a repeated field with its occurrence.
    template <typename Field>
    void LinkRecord(Field& element, int occurrence, int fromVersion, bool mandatory) {
        element.SetOccurrence(occurrence);
        if (mandatory) element.SetMandatory(true);
        Link(element, fromVersion);
    }

private:
    // The element (a fatal report when the message has none), or nullptr with
    // a line when it is not of the accessor's kind (kNONE: any numeric kind).
    BaseElement* Lookup(const char* op, uint32_t id, int occ, CTIKind a,
                        CTIKind b = CTIKind::kNONE);
    BaseElement* CheckKind(const char* op, BaseElement* e, int occ, CTIKind a,
                           CTIKind b = CTIKind::kNONE);
    bool CheckSize(const char* op, BaseElement* e, uint32_t expected);
    ECCElement* FindECC(const char* op, uint32_t id, int occ);
    // Builds the records of a block up to count of them and links them in.
    void BuildRecords(int group, int count);
    // Every field class has BaseElement as its first and only base.
    BaseElement* RecordAt(const CTIRecordPlan::Field& f, int record) {
        return reinterpret_cast<BaseElement*>(reinterpret_cast<char*>(this) + f.offset +
                                              static_cast<size_t>(record) * f.stride);
    }

    uint32_t m_type = 0;
    BaseElement* m_head = nullptr;
    BaseElement* m_tail = nullptr;
    BaseElement* m_cursor[2] = {nullptr, nullptr};
    int m_cursorIndex = 0;
    int m_valid = 0;
    int m_errorCode = 0;
    uint32_t m_failingElementId = 0;
    int m_failingOccurrence = 0;
    int m_minVersion;
    const uint32_t* m_layout = nullptr;
    uint32_t m_layoutSize = 0;
    std::vector<CTIElementPtr> m_owned;
    const CTIRecordPlan* m_plan = nullptr;
    uint16_t m_built[CTIRecordPlan::kMaxGroups] = {};
};
