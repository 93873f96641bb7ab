// The text dumps of messages (BaseMSG::Dump): a header with the category word
// and the local time of the process clock (platform/Clock.h), the type name,
// then the fields that CTIDumps.def names for the message's class, each as a
// label line and a value line.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cti/CTIDictionary.h"

class BaseElement;
class BaseMSG;

// How the prefix of every label line reads.
enum class CTIDumpWord : uint8_t { kQEL, kSESSION, kTYPE };

enum class CTIDumpRowKind : uint8_t {
    kFIELD,
    kINLINE,
    kWITH_TEXT,
    kFROM_VERSION,
    kECC,
    kENTRIES,
    kRECORDS,
};

// One row of a class's dump (the macros of CTIDumps.def); which members count
// depends on the kind. field is the row's field (the count field of kECC,
// kENTRIES and kRECORDS); nth is the field's place among the message's fields
// of its class for kFIELD, the least version for kFROM_VERSION and the most
// entries shown for kENTRIES and kRECORDS; second and third are the other
// fields the row reads, with their labels where it writes them.
struct CTIDumpRow {
    CTIDumpRowKind kind;
    const char* label;
    CTIElementClass field;
    int nth;
    const char* secondLabel;
    CTIElementClass second;
    const char* thirdLabel;
    CTIElementClass third;
};

struct CTIDumpLayout {
    const char* className;
    int type;
    CTIDumpWord word;
    std::span<const CTIDumpRow> rows;
    // Whether a message is of the class (the table names classes, not types).
    bool (*isClass)(const BaseMSG& msg);
};

// Every class that has a dump, in type order.
std::span<const CTIDumpLayout> CTIDumpLayouts();
// The dump of the message's class, or nullptr.
const CTIDumpLayout* CTIDumpLayoutOf(const BaseMSG& msg);

// The n-th field of a class in the message's wire order, or nullptr.
BaseElement* CTIDumpField(BaseMSG& msg, CTIElementClass cls, int nth);
