// Opaque data of a device query (tag 74), whose length takes 2 bytes even
// below protocol version 20.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cti/BaseElement.h"

class DataStructureField : public BaseElement {
public:
    DataStructureField(uint32_t elementId, uint32_t size, bool mandatory, bool show);
    void SetData(const uint8_t* data, size_t count);
    const uint8_t* GetData(size_t& count) const;

    int Encode(uint8_t* buffer, int room, int version) override;
    int Decode(const uint8_t* data, int fieldLength, int bytesLeft, int version) override;
    void ToStringValue(std::string& text) override;
    void Reset() override;
    int GetLength() override { return static_cast<int>(m_data.size()); }

private:
    std::vector<uint8_t> m_data;
};
