// Message classes built from rows: each row names a field class with its
// mandatory and show flags, the field's first version in this message (0 for
// the class's own) and, for a record array, how many records and how many
// rows make one record. The session messages are built this way until the
// full message catalogue lands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "cti/BaseMSG.h"
#include "cti/CTIDictionary.h"

struct CTIFieldRow {
    CTIElementClass cls;
    bool mandatory;
    bool show;
    uint8_t minVersion;  // 0: the field class's own
    uint8_t records;     // on the first row of a record array: record count (else 1)
    uint8_t recordRows;  // on that row: rows per record (else 1)
};

struct CTIMessageRows {
    uint32_t type;
    int minVersion;
    const CTIFieldRow* rows;
    size_t count;
};

class CTIRowMSG : public BaseMSG {
public:
    explicit CTIRowMSG(const CTIMessageRows& rows);
};

// The rows of a message type, or nullptr when no row table exists for it yet.
const CTIMessageRows* CTIMessageRowsFor(int type);

// A new, empty message of the type, or nullptr when its class is not built yet.
std::unique_ptr<BaseMSG> CTICreateMessage(int type);

// The older layout of type 91, which only the decoder builds.
std::unique_ptr<BaseMSG> CTICreateOldDTMFMessage();
