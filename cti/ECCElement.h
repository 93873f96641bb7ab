// The expanded call context: a call's named variables and named-array
// entries, with a byte budget and a lock of its own.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "cti/BaseElement.h"

// One entry of a context.
struct ArrayListStruct {
    char type = 'R';    // 'R' named variable (tag 82), 'S' named-array entry (tag 83)
    int32_t index = 0;  // array index of an 'S' entry, 0 for 'R'
    std::string name;   // at most 32 characters
    std::string value;  // at most 210 characters
};

// The form in which entries are handed to and from callers.
struct NameValueStruct {
    std::string name;
    int32_t arrayFlag = 0;  // 1 for a named-array entry
    int32_t index = 0;
    std::string value;
};

// A list of registered variable names; only these are counted and sent when given.
using ECCRegistrationList = std::vector<std::string>;

class ECCElement : public BaseElement {
public:
    static constexpr size_t kMaxName = 32;
    static constexpr size_t kMaxValue = 210;
    static constexpr int kNamedVariableTag = 82;
    static constexpr int kNamedArrayTag = 83;

    ECCElement(uint32_t elementId, uint32_t maxSize, bool mandatory, bool show)
        : BaseElement(elementId, maxSize, mandatory, show, CTIKind::kECC) {
        SetMinVersion(6);
    }
    ~ECCElement();

    // Adds or replaces an entry: 0, 23 (name too long), 74 (value too long)
    // or 73 (no room left); the context is unchanged on failure.
    int Set(const char* name, const char* value);
    int Set(const char* name, int32_t index, const char* value);

    // The value, or nullptr. Valid until the entry is next set or the context reset.
    const char* GetVariable(const char* name);
    const char* GetArrayElement(const char* name, int32_t index);

    void GetCounts(const ECCRegistrationList* registrationList, int& variables, int& arrayEntries,
                   int& duplicateVariables, int& duplicateArrayEntries) const;
    void GetList(std::vector<NameValueStruct>& list) const;
    size_t BytesUsed() const { return m_bytesUsed; }
    // The entries in order; the caller holds the lock while it reads them.
    const std::list<ArrayListStruct>& Entries() const { return m_entries; }
    size_t EntryCount() const { return m_entries.size(); }

    int Encode(uint8_t* buffer, int room, int version) override;
    // Only the entries whose names are in the list (all with no list).
    int Encode(uint8_t* buffer, int room, int version, const ECCRegistrationList* registrationList);
    // One entry field. The tag is read back from the header just before data
    // (the decoder hands the value of a field that it read from one buffer).
    int Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version) override;
    // The same with the tag given.
    int DecodeEntry(int tag, const uint8_t* data, int fieldLength, int bytesLeft);
    void ToStringValue(std::string& text) override;
    void Reset() override;

    std::recursive_mutex& Lock() { return m_lock; }

private:
    ArrayListStruct* Find(char type, const std::string& name, int32_t index);
    int SetEntry(char type, const char* name, int32_t index, const char* value);

    // A list: building an empty one allocates nothing, and the texts handed
    // out stay where they are while entries are added.
    std::list<ArrayListStruct> m_entries;
    // Stands for the process lock "ECCElementLock": re-entrant, no time-out.
    std::recursive_mutex m_lock;
    size_t m_bytesUsed = 0;
    uint16_t m_duplicateVariables = 0;
    uint16_t m_duplicateArrayEntries = 0;
};
