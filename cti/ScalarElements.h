// The scalar field kinds: 32-, 16- and 8-bit numbers, flags, texts, raw bytes
// and task ids, and the intermediate classes that add a value family to a kind.
// Every kind has the constructor (id, mandatory, show) and, for the classes
// generated from the dictionary, (id, size, mandatory, show).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cti/BaseElement.h"

// The value, presence and numeric access that every number kind shares; the
// kinds differ in their wire form and their text.
template <typename T>
class NumberElement : public BaseElement {
public:
    using BaseElement::BaseElement;
    T Get() const { return m_value; }
    void Set(T value) {
        m_value = value;
        SetPresent(true);
    }
    int GetLength() override { return static_cast<int>(sizeof(T)); }
    bool GetNumber(uint32_t& value) const override {
        value = static_cast<uint32_t>(m_value);
        return true;
    }
    bool SetNumber(uint32_t value) override {
        Set(static_cast<T>(value));
        return true;
    }

protected:
    T m_value = 0;
};

class UINTElement : public NumberElement<uint32_t> {
public:
    UINTElement(uint32_t elementId, bool mandatory, bool show)
        : NumberElement<uint32_t>(elementId, 4, mandatory, show, CTIKind::kUINT) {}
    UINTElement(uint32_t elementId, uint32_t, bool mandatory, bool show)
        : UINTElement(elementId, mandatory, show) {}

    int Encode(uint8_t* buffer, int room, int version) override;
    int Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version) override;
    void ToStringValue(std::string& text) override;

protected:
    // The value as sent for a version; the mask fields narrow it.
    virtual uint32_t WireValue(int version) const { return m_value; }
};

class INTElement : public NumberElement<int32_t> {
public:
    INTElement(uint32_t elementId, bool mandatory, bool show)
        : NumberElement<int32_t>(elementId, 4, mandatory, show, CTIKind::kINT) {}
    INTElement(uint32_t elementId, uint32_t, bool mandatory, bool show)
        : INTElement(elementId, mandatory, show) {}

    int Encode(uint8_t* buffer, int room, int version) override;
    int Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version) override;
    void ToStringValue(std::string& text) override;
};

class USHORTElement : public NumberElement<uint16_t> {
public:
    USHORTElement(uint32_t elementId, bool mandatory, bool show)
        : NumberElement<uint16_t>(elementId, 2, mandatory, show, CTIKind::kUSHORT) {}
    USHORTElement(uint32_t elementId, uint32_t, bool mandatory, bool show)
        : USHORTElement(elementId, mandatory, show) {}

    int Encode(uint8_t* buffer, int room, int version) override;
    int Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version) override;
    void ToStringValue(std::string& text) override;
};

class UCHARElement : public NumberElement<uint8_t> {
public:
    UCHARElement(uint32_t elementId, bool mandatory, bool show)
        : NumberElement<uint8_t>(elementId, 1, mandatory, show, CTIKind::kUCHAR) {}
    UCHARElement(uint32_t elementId, uint32_t, bool mandatory, bool show)
        : UCHARElement(elementId, mandatory, show) {}

    int Encode(uint8_t* buffer, int room, int version) override;
    int Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version) override;
    void ToStringValue(std::string& text) override;
};

// A 16-bit truth value; exists from protocol version 3.
class BOOLElement : public NumberElement<uint16_t> {
public:
    BOOLElement(uint32_t elementId, bool mandatory, bool show)
        : NumberElement<uint16_t>(elementId, 2, mandatory, show, CTIKind::kBOOL) {
        SetMinVersion(3);
    }
    BOOLElement(uint32_t elementId, uint32_t, bool mandatory, bool show)
        : BOOLElement(elementId, mandatory, show) {}

    int Encode(uint8_t* buffer, int room, int version) override;
    int Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version) override;
    void ToStringValue(std::string& text) override;
};

// A single-byte text; its size counts the terminating NUL.
class STRINGElement : public BaseElement {
public:
    STRINGElement(uint32_t elementId, uint32_t size, bool mandatory, bool show)
        : BaseElement(elementId, size, mandatory, show, CTIKind::kSTRING) {}
    const std::string& Text() const { return m_text; }
    // The whole text, however long (validation judges the length).
    void Set(const char* text);
    // The text cut to size - 1 characters.
    void SetMax(const char* text);

    int Encode(uint8_t* buffer, int room, int version) override;
    int Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version) override;
    void ToStringValue(std::string& text) override;
    void Reset() override;
    int GetLength() override;

protected:
    // Characters to send for a version (before the NUL); logs a cut where the
    // protocol asks for a line.
    virtual size_t WireChars(int version) const;

private:
    std::string m_text;
};

// Raw bytes, at most size of them.
class UNSPECElement : public BaseElement {
public:
    UNSPECElement(uint32_t elementId, uint32_t size, bool mandatory, bool show)
        : BaseElement(elementId, size, mandatory, show, CTIKind::kUNSPEC) {}
    void SetData(const uint8_t* data, size_t count);
    // The bytes and their count when present, else nullptr and 0.
    const uint8_t* GetData(size_t& count) const;
    // Enlarges the buffer to at least count bytes, zero-filling the new ones.
    uint8_t* Grow(size_t count, size_t& newCount);
    size_t Count() const { return m_data.size(); }

    int Encode(uint8_t* buffer, int room, int version) override;
    int Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version) override;
    void ToStringValue(std::string& text) override;
    void Reset() override;
    int GetLength() override { return static_cast<int>(m_data.size()); }

protected:
    std::vector<uint8_t> m_data;
};

// Three unsigned 32-bit words, word 0 first on the wire.
class TaskIDType : public BaseElement {
public:
    TaskIDType(uint32_t elementId, bool mandatory, bool show)
        : BaseElement(elementId, 12, mandatory, show, CTIKind::kTASKID) {}
    TaskIDType(uint32_t elementId, uint32_t, bool mandatory, bool show)
        : TaskIDType(elementId, mandatory, show) {}
    void Set(uint32_t w0, uint32_t w1, uint32_t w2);
    void Get(uint32_t& w0, uint32_t& w1, uint32_t& w2) const;

    int Encode(uint8_t* buffer, int room, int version) override;
    int Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version) override;
    void ToStringValue(std::string& text) override;
    int GetLength() override { return 12; }

    // The words in the radix (10 for the text form) joined by "/".
    static std::string FormatTaskID(uint32_t w0, uint32_t w1, uint32_t w2, int radix);

private:
    uint32_t m_words[3] = {0, 0, 0};
};

// Device-id types (validation and text by family; no field of its own).
class DeviceIDType : public USHORTElement {
public:
    DeviceIDType(uint32_t elementId, bool mandatory, bool show)
        : USHORTElement(elementId, mandatory, show) {}
    DeviceIDType(uint32_t elementId, uint32_t, bool mandatory, bool show)
        : USHORTElement(elementId, mandatory, show) {}
};

// Connection device-id types; itself element 16.
class ConnectionDeviceIDType : public USHORTElement {
public:
    explicit ConnectionDeviceIDType(bool mandatory = false, bool show = true)
        : USHORTElement(CTIElem::ConnectionDeviceIDType, mandatory, show) {
        SetClass(CTIElementClass::ConnectionDeviceIDType);
    }
    ConnectionDeviceIDType(uint32_t elementId, bool mandatory, bool show)
        : USHORTElement(elementId, mandatory, show) {}
    ConnectionDeviceIDType(uint32_t elementId, uint32_t, bool mandatory, bool show)
        : USHORTElement(elementId, mandatory, show) {}
};

// Agent states; itself element 11 (AgentState).
class CTIAgentState : public USHORTElement {
public:
    explicit CTIAgentState(bool mandatory = false, bool show = true)
        : USHORTElement(CTIElem::AgentState, mandatory, show) {
        SetClass(CTIElementClass::CTIAgentState);
    }
    CTIAgentState(uint32_t elementId, bool mandatory, bool show)
        : USHORTElement(elementId, mandatory, show) {}
    CTIAgentState(uint32_t elementId, uint32_t, bool mandatory, bool show)
        : USHORTElement(elementId, mandatory, show) {}
};
