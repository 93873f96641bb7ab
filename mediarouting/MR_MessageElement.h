// The fields of media-routing messages. Fixed fields are big-endian integers
// at their place in the body; texts and call variables carry a one-byte tag
// and a one-byte length. Each element reads itself from a body (Parse),
// writes itself (Serialize), knows its size, renders a text line (Dump) and
// checks itself (Validate). A failing operation appends one error line:
// the class name, the field's name in double quotes, ": " and the code's text.
#pragma once

#include <cstdint>
#include <string>

#include "mediarouting/MRValueTexts.h"

// Largest body a frame may announce (2^20 bytes).
inline constexpr uint32_t MR_MAX_MESSAGE_LENGTH = 1048576;

class MR_MessageElement {
public:
    MR_MessageElement(int32_t mandatory, const char* name);
    MR_MessageElement(const MR_MessageElement& other) = default;
    MR_MessageElement& operator=(const MR_MessageElement&) = delete;
    virtual ~MR_MessageElement() = default;

    virtual const char* TypeName() const = 0;
    // cursor and remaining move past what was consumed or produced.
    virtual bool Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) = 0;
    virtual bool Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const = 0;
    virtual void Dump(std::string& text) const = 0;
    virtual uint32_t EncodedSize() const = 0;

    // Count 2 or more: duplicate; absent while mandatory: missing.
    bool Validate(std::string& errors) const;
    // Only the missing check.
    bool ValidatePresence(std::string& errors) const;

    std::string ErrorText(int code) const;
    // Appends ErrorText(code) and returns false.
    bool Fail(int code, std::string& errors) const;

    bool IsPresent() const { return m_Count > 0; }
    int32_t Count() const { return m_Count; }
    bool IsMandatory() const { return m_Mandatory != 0; }
    const std::string& Name() const { return m_Name; }

protected:
    int32_t m_Mandatory;
    int32_t m_Count = 0;
    std::string m_Name;
};

// Body length and type: the frame header.
class Element_MessageHeader : public MR_MessageElement {
public:
    Element_MessageHeader(int32_t mandatory, uint32_t messageType, const char* name);
    const char* TypeName() const override { return "Element_MessageHeader"; }
    bool Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) override;
    bool Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const override;
    void Dump(std::string& text) const override;
    uint32_t EncodedSize() const override { return 8; }
    bool Validate(std::string& errors) const;

    // Stores the body length and marks the header present.
    void SetLength(uint32_t length) {
        m_MessageLength = length;
        m_Count = 1;
    }
    void AddLength(uint32_t bytes) { SetLength(m_MessageLength + bytes); }
    uint32_t GetLength() const { return m_MessageLength; }
    uint32_t GetMessageType() const { return m_MessageType; }

private:
    uint32_t m_MessageLength = 0;
    uint32_t m_MessageType;
};

class Element_INT : public MR_MessageElement {
public:
    Element_INT(int32_t mandatory, const char* name, int32_t minimum, int32_t maximum)
        : MR_MessageElement(mandatory, name), m_Min(minimum), m_Max(maximum) {}
    const char* TypeName() const override { return "Element_INT"; }
    bool Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) override;
    bool Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const override;
    void Dump(std::string& text) const override;
    uint32_t EncodedSize() const override { return IsPresent() ? 4 : 0; }
    bool Validate(std::string& errors) const;

    void Set(int32_t value) {
        m_Value = value;
        ++m_Count;
    }
    int32_t Get() const { return m_Value; }

private:
    int32_t m_Value = 0;
    int32_t m_Min;
    int32_t m_Max;
};

class Element_BOOL : public Element_INT {
public:
    using Element_INT::Element_INT;
    const char* TypeName() const override { return "Element_BOOL"; }
};

class Element_PyxID : public Element_INT {
public:
    using Element_INT::Element_INT;
    const char* TypeName() const override { return "Element_PyxID"; }
};

class Element_StatusCode : public Element_INT {
public:
    using Element_INT::Element_INT;
    const char* TypeName() const override { return "Element_StatusCode"; }
};

class Element_SHORT : public MR_MessageElement {
public:
    Element_SHORT(int32_t mandatory, const char* name, int16_t minimum, int16_t maximum)
        : MR_MessageElement(mandatory, name), m_Min(minimum), m_Max(maximum) {}
    const char* TypeName() const override { return "Element_SHORT"; }
    bool Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) override;
    bool Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const override;
    void Dump(std::string& text) const override;
    uint32_t EncodedSize() const override { return IsPresent() ? 2 : 0; }
    bool Validate(std::string& errors) const;

    void Set(int16_t value) {
        m_Value = value;
        ++m_Count;
    }
    int16_t Get() const { return m_Value; }

private:
    int16_t m_Value = 0;
    int16_t m_Min;
    int16_t m_Max;
};

class Element_USHORT : public MR_MessageElement {
public:
    Element_USHORT(int32_t mandatory, const char* name, uint16_t minimum, uint16_t maximum)
        : MR_MessageElement(mandatory, name), m_Min(minimum), m_Max(maximum) {}
    const char* TypeName() const override { return "Element_USHORT"; }
    bool Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) override;
    bool Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const override;
    void Dump(std::string& text) const override;
    uint32_t EncodedSize() const override { return IsPresent() ? 2 : 0; }
    bool Validate(std::string& errors) const;

    void Set(uint16_t value) {
        m_Value = value;
        ++m_Count;
    }
    uint16_t Get() const { return m_Value; }

private:
    uint16_t m_Value = 0;
    uint16_t m_Min;
    uint16_t m_Max;
};

// Bit mask of the call variables to register.
class Element_CallVarRegMask : public MR_MessageElement {
public:
    Element_CallVarRegMask(int32_t mandatory, const char* name) : MR_MessageElement(mandatory, name) {}
    const char* TypeName() const override { return "Element_CallVarRegMask"; }
    bool Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) override;
    bool Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const override;
    void Dump(std::string& text) const override;
    uint32_t EncodedSize() const override { return IsPresent() ? 2 : 0; }

    void Set(uint16_t mask) {
        m_Mask = mask;
        ++m_Count;
    }
    uint16_t Get() const { return m_Mask; }

private:
    uint16_t m_Mask = 0;
};

// Task id: high, low and sequence words.
class Element_PyxTaskID : public MR_MessageElement {
public:
    Element_PyxTaskID(int32_t mandatory, const char* name) : MR_MessageElement(mandatory, name) {}
    const char* TypeName() const override { return "Element_PyxTaskID"; }
    bool Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) override;
    bool Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const override;
    void Dump(std::string& text) const override;
    uint32_t EncodedSize() const override { return IsPresent() ? 12 : 0; }

    void Set(int32_t high, int32_t low, int32_t sequence) {
        m_High = high;
        m_Low = low;
        m_Sequence = sequence;
        ++m_Count;
    }
    void Get(int32_t& high, int32_t& low, int32_t& sequence) const {
        high = m_High;
        low = m_Low;
        sequence = m_Sequence;
    }
    bool SameValue(const Element_PyxTaskID& o) const {
        return m_High == o.m_High && m_Low == o.m_Low && m_Sequence == o.m_Sequence;
    }

private:
    int32_t m_High = 0;
    int32_t m_Low = 0;
    int32_t m_Sequence = 0;
};

// FILETIME (UTC) and the sender's time-zone bias in minutes.
class Element_TimeStamp : public MR_MessageElement {
public:
    Element_TimeStamp(int32_t mandatory, const char* name) : MR_MessageElement(mandatory, name) {}
    const char* TypeName() const override { return "Element_TimeStamp"; }
    bool Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) override;
    bool Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const override;
    void Dump(std::string& text) const override;
    uint32_t EncodedSize() const override { return IsPresent() ? 10 : 0; }

    void Set(uint32_t low, uint32_t high, int16_t bias) {
        m_Low = low;
        m_High = high;
        m_Bias = bias;
        ++m_Count;
    }
    void Get(uint32_t& low, uint32_t& high, int16_t& bias) const {
        low = m_Low;
        high = m_High;
        bias = m_Bias;
    }
    uint64_t FileTime() const { return (uint64_t{m_High} << 32) | m_Low; }
    int16_t Bias() const { return m_Bias; }
    bool SameValue(const Element_TimeStamp& o) const {
        return m_Low == o.m_Low && m_High == o.m_High && m_Bias == o.m_Bias;
    }

private:
    uint32_t m_Low = 0;
    uint32_t m_High = 0;
    int16_t m_Bias = 0;
};

// A tagged text: tag, one-byte length, the bytes (no terminator).
class Element_String : public MR_MessageElement {
public:
    Element_String(int32_t mandatory, const char* name, uint8_t tag, uint8_t minLength, uint8_t maxLength)
        : MR_MessageElement(mandatory, name), m_Tag(tag), m_MinLength(minLength), m_MaxLength(maxLength) {}
    const char* TypeName() const override { return "Element_String"; }
    bool Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) override;
    bool Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const override;
    void Dump(std::string& text) const override;
    uint32_t EncodedSize() const override { return IsPresent() ? m_Bytes.size() + 2u : 0u; }
    bool Validate(std::string& errors) const;

    // The one-byte length carries at most 255 bytes: a longer text is refused
    // with a log line and the field stays as it was.
    bool SetText(const char* text);
    bool SetText(const std::string& text);
    // The bytes up to the first NUL.
    std::string GetText() const;
    const std::string& Bytes() const { return m_Bytes; }
    uint8_t Tag() const { return m_Tag; }
    uint8_t Length() const { return static_cast<uint8_t>(m_Bytes.size()); }

private:
    uint8_t m_Tag;
    uint8_t m_MinLength;
    uint8_t m_MaxLength;
    std::string m_Bytes;
};

// One expanded call-context entry: tag 82 a named variable, tag 83 an entry
// of a named array (with its index). Entries chain through Next() in the
// lists that messages and tasks own.
class Element_ECCValue : public MR_MessageElement {
public:
    static constexpr uint8_t kScalarTag = 82;
    static constexpr uint8_t kArrayTag = 83;
    static constexpr size_t kMaxNameLength = 32;
    static constexpr size_t kMaxValueLength = 210;

    Element_ECCValue();
    Element_ECCValue(const Element_ECCValue& other);  // present, not chained
    Element_ECCValue(uint8_t index, const char* name, const char* value);  // array entry
    Element_ECCValue(const char* name, const char* value);                 // scalar
    ~Element_ECCValue() override = default;

    const char* TypeName() const override { return "Element_ECCValue"; }
    bool Parse(const uint8_t*& cursor, uint32_t& remaining, std::string& errors) override;
    bool Serialize(uint8_t*& cursor, uint32_t& remaining, std::string& errors) const override;
    void Dump(std::string& text) const override;
    uint32_t EncodedSize() const override { return IsPresent() ? m_Length + 2u : 0u; }

    // Index byte (arrays) + name + NUL + value + NUL.
    uint32_t ComputeLength() const;
    std::string GetName() const { return m_VarName; }
    std::string GetValue() const { return m_Value; }
    void SetValue(const char* value);
    bool IsArray() const { return m_IsArray; }
    uint8_t Index() const { return m_Index; }
    uint32_t Length() const { return m_Length; }

    Element_ECCValue* Next() const { return m_pNext; }
    void SetNext(Element_ECCValue* next) { m_pNext = next; }

private:
    Element_ECCValue* m_pNext = nullptr;
    bool m_IsArray = false;
    uint32_t m_Length = 0;  // wider than the wire's byte so an overlong entry is seen, not wrapped
    uint8_t m_Index = 0;
    std::string m_VarName;
    std::string m_Value;
};

// An owning chain of call-context entries in wire order.
class MR_ECCList {
public:
    MR_ECCList() = default;
    ~MR_ECCList() { Clear(); }
    MR_ECCList(const MR_ECCList&) = delete;
    MR_ECCList& operator=(const MR_ECCList&) = delete;

    void Append(Element_ECCValue* entry);  // takes ownership
    void Clear();
    Element_ECCValue* Head() const { return m_pHead; }
    bool Empty() const { return m_pHead == nullptr; }
    size_t Size() const { return m_Size; }

private:
    Element_ECCValue* m_pHead = nullptr;
    Element_ECCValue* m_pTail = nullptr;
    size_t m_Size = 0;
};

// Converts a FILETIME (UTC) to local time as
// "Date=%02d-%02d-%04d, Time=%02d:%02d:%02d, bias=%d"; a time that cannot be
// converted shows 0 for the date parts and -1 for the time parts.
std::string MR_FormatTimeStamp(uint64_t fileTime, int16_t bias);
