// The base of every media-routing message and the generic engine that runs
// decode, encode, validation, equality and rendering from a class's row of
// the catalogue (MRMessages.def). The message classes themselves
// (Msg_OpenReq ... Msg_GetQueuedTaskResp) are declared in MR_Messages.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mediarouting/MR_MessageElement.h"

class MR_Message {
public:
    MR_Message() : MR_Message(0, 0, 0) {}
    explicit MR_Message(uint32_t messageType) : MR_Message(messageType, 0, 0) {}
    MR_Message(uint32_t messageType, uint8_t showCallVariables, uint8_t showECCValues);
    virtual ~MR_Message() = default;
    MR_Message(const MR_Message&) = delete;
    MR_Message& operator=(const MR_Message&) = delete;

    // Parses a whole frame (header first) and validates it. Empties errors.
    virtual bool Decode(const uint8_t* frame, uint32_t length, std::string& errors) = 0;
    // Validates, then writes the whole frame. Empties errors.
    virtual bool Encode(uint8_t* buffer, uint32_t capacity, std::string& errors) const = 0;
    // Appends the first failure it meets.
    virtual bool Validate(std::string& errors) const = 0;
    virtual void ToString(std::string& text) const = 0;
    // Level 0 does nothing. textMode: text becomes the dump; otherwise text is
    // the folder of the per-message dump file.
    virtual void Dump(std::string& text, bool textMode) const = 0;
    // Not virtual itself: a == b of two derived messages then has a single
    // reading under C++20's reversed candidates.
    bool operator==(const MR_Message& other) const { return Equals(other); }
    virtual bool Equals(const MR_Message& other) const = 0;

    uint32_t GetMessageType() const { return m_Header.GetMessageType(); }
    uint32_t GetMessageLength() const { return m_Header.GetLength(); }
    bool HasHeader() const { return m_Header.IsPresent(); }
    int32_t GetDumpLevel() const { return m_DumpLevel; }
    void SetDumpLevel(int32_t level) { m_DumpLevel = level; }

    // Appends "Message is too long for included fields.\n" unless 0 bytes remain.
    static bool CheckRemainingLength(uint32_t remaining, std::string& errors);
    // Appends "Invalid field type.  [" MRTagName(tag) "]\n"; returns false.
    static bool InvalidFieldTypeError(uint32_t tag, std::string& errors);

protected:
    Element_MessageHeader m_Header;
    int32_t m_DumpLevel = 0;
    uint8_t m_ShowCallVariables;
    uint8_t m_ShowECCValues;
};

// ---- the catalogue rows -------------------------------------------------------

enum class MRKind : uint8_t { INT, BOOL, PYXID, STATUS, SHORT, USHORT, MASK, TASKID, TIMESTAMP, STRING };
enum class MRPlace : uint8_t { FIXED, FLOAT };
enum class MRDumpForm : uint8_t { NUM, STR, TASK, TIME, MASK, STAT };
enum class MREq : uint8_t { A, P };
enum class MRFloating : uint8_t { NONE, CALLVARS, REGISTER };

struct MRFieldDesc {
    const char* member;
    MRKind kind;
    const char* label;
    uint8_t tag;
    bool mandatory;
    uint8_t minLength;
    uint8_t maxLength;
    MRPlace place;
    uint8_t textPos;
    const char* dumpLabel;
    uint8_t dumpPos;
    MRDumpForm dumpForm;
    uint8_t checkPos;
    MREq eq;
};

struct MRClassDesc {
    const char* className;
    uint32_t type;
    const char* textLabel;
    const char* dumpFile;
    MRFloating floating;
    const MRFieldDesc* fields;
    size_t fieldCount;
    // The field indexes in ToString, Dump and Validate order.
    std::vector<uint8_t> textOrder, dumpOrder, checkOrder;
};

// Every class of the catalogue, in table order.
const std::vector<const MRClassDesc*>& MRCatalogue();
// The wire bytes of a class's fixed numbers (tagged strings excluded).
uint32_t MRFixedBytes(const MRClassDesc& desc);

// Creates a message of the catalogue class with that name; null if none.
std::unique_ptr<MR_Message> MRCreateMessage(const char* className);

// ---- the generic engine --------------------------------------------------------

class MR_TableMessage : public MR_Message {
public:
    bool Decode(const uint8_t* frame, uint32_t length, std::string& errors) override;
    bool Encode(uint8_t* buffer, uint32_t capacity, std::string& errors) const override;
    bool Validate(std::string& errors) const override;
    void ToString(std::string& text) const override;
    void Dump(std::string& text, bool textMode) const override;
    bool Equals(const MR_Message& other) const override;

    const MRClassDesc& Desc() const { return m_Desc; }
    // The field objects by catalogue index.
    const MR_MessageElement& Field(size_t index) const { return *m_Fields[index]; }
    // Call variable k (1-10); null without a floating part.
    const Element_String* CallVariableElement(int k) const;
    const Element_ECCValue* GetECCValues() const { return m_ECCValue.Head(); }
    const Element_ECCValue* GetRegisterECCVariables() const { return m_RegisterECCVariables.Head(); }
    const Element_ECCValue* GetRegisterECCArrayElements() const { return m_RegisterECCArrayElements.Head(); }

protected:
    MR_TableMessage(const MRClassDesc& desc, uint8_t showCallVariables, uint8_t showECCValues);

    // Call variables 1-10 (classes with a floating part; the classes make
    // these public).
    bool SetCallVariable(int k, const char* text);
    // 0-based index 0-9; the text from the stored bytes and length.
    std::string GetCallVariable(int index) const;
    // Appends present copies of the given chain; the list must be empty (a
    // second call is a fatal report). The chain stays with the caller.
    void SetECCValues(const Element_ECCValue* list);
    void SetRegisterECCVariables(const Element_ECCValue* list);
    void SetRegisterECCArrayElements(const Element_ECCValue* list);

    // Typed access by catalogue index; setters follow the setter rule (count
    // + 1, encoded size added to the body length).
    void SetNumberField(int index, int32_t value);
    int32_t GetNumberField(int index) const;
    void SetTaskIDField(int index, int32_t high, int32_t low, int32_t sequence);
    void GetTaskIDField(int index, int32_t& high, int32_t& low, int32_t& sequence) const;
    void SetTimeStampField(int index, uint32_t low, uint32_t high, int16_t bias);
    void GetTimeStampField(int index, uint32_t& low, uint32_t& high, int16_t& bias) const;
    bool SetStringField(int index, const char* text);
    std::string GetStringField(int index) const;

    void AppendCopies(MR_ECCList& list, const Element_ECCValue* source, const char* condition);

    MR_ECCList m_ECCValue;
    MR_ECCList m_RegisterECCVariables;
    MR_ECCList m_RegisterECCArrayElements;

private:
    bool ParseFloating(const uint8_t*& cursor, uint32_t& remaining, std::string& errors);
    std::string DumpValue(size_t index) const;

    const MRClassDesc& m_Desc;
    std::vector<std::unique_ptr<MR_MessageElement>> m_Fields;
    std::vector<std::unique_ptr<Element_String>> m_CallVariables;  // empty without a floating part
};

// Appends prefix + "ECCVariable(name)[index]" or "ECCVariable(name)", "\n",
// the value and "\n" for each entry of the chain.
void MR_DumpECCVariables(const std::string& prefix, const Element_ECCValue* list, std::string& text);
