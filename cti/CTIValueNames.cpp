/*
 * Turns the coded values and bit masks of the protocol into text, and joins or splits dotted
 * device identifiers. CTIValueNames.def is included twice: the first pass builds one sorted
 * constant table per function in the anonymous namespace, and the second emits one function per
 * table that binary-searches it and falls back to a printf-style text in a thread-local buffer.
 * Facts per message type (category, event bit, name) come from two other .def files as arrays
 * indexed by the type number. The mask texts share MaskText over small bit tables. Apart from
 * those fallback buffers nothing here keeps state.
 */
#include "cti/CTIValueNames.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "cti/CTIDictionary.h"
#include "logging/OVL.h"

namespace {

// One row of a value-name table; FindName needs each table sorted by value ascending, and with
// equal values the first row wins.
struct NameEntry {
    int32_t value;
    const char* name;
};

// Binary search: returns the name of the row whose value equals the searched one, or null when
// none does, e.g. for a value between two rows or above the last.
template <size_t N>
const char* FindName(const NameEntry (&table)[N], int32_t value) {
    auto it = std::lower_bound(std::begin(table), std::end(table), value,
                               [](const NameEntry& e, int32_t v) { return e.value < v; });
    return (it != std::end(table) && it->value == value) ? it->name : nullptr;
}

// First pass over the .def file: each table becomes a constexpr array k<fn> of its CTI_NAME rows;
// the fallback format is unused here.
#define CTI_NAMES_BEGIN(fn, fallback) constexpr NameEntry k##fn[] = {
// A 16-bit table is stored the same way; the truncation happens only in its function.
#define CTI_NAMES_BEGIN_U16(fn, fallback) CTI_NAMES_BEGIN(fn, fallback)
#define CTI_NAME(value, name) {value, name},
#define CTI_NAMES_END(fn) };
#include "cti/CTIValueNames.def"

// One named bit of a mask; the order of a BitName table is the order the names appear in the text.
struct BitName {
    uint32_t bit;
    const char* name;
};

// How one mask is printed: the text's prefix and, when hasAll is set, the exact value that prints
// as "All".
struct MaskTable {
    const char* prefix;
    bool hasAll;
    uint32_t all;
};

// Example: AgentMaskText(0x9) gives "Agent Mask: LOGIN, AVAILABLE" and 0x3FFF gives "Agent Mask:
// All". Only an exact match prints "All"; set bits without a row are skipped, so 0x4000 gives
// "Agent Mask: * none *".
template <size_t N>
std::string MaskText(const MaskTable& t, const BitName (&bits)[N], uint32_t mask) {
    std::string text = t.prefix;
    if (t.hasAll && mask == t.all) {
        text += "All";
        return text;
    }
    bool any = false;
    for (const BitName& b : bits) {
        if (mask & b.bit) {
            if (any) text += ", ";
            text += b.name;
            any = true;
        }
    }
    if (!any) text += "* none *";
    return text;
}

// Fourteen bits, 0x1 to 0x2000, whose union is AgentMaskText's all-value 0x3FFF.
constexpr BitName kAgentMaskBits[] = {
    {0x1, "LOGIN"},         {0x2, "LOGOUT"},          {0x4, "NOT_READY"},  {0x8, "AVAILABLE"},
    {0x10, "TALKING"},      {0x20, "WORK_NOT_READY"}, {0x40, "WORK_READY"}, {0x80, "BUSY_OTHER"},
    {0x100, "RESERVED"},    {0x200, "HOLD"},          {0x400, "ACTIVE"},    {0x800, "PAUSED"},
    {0x1000, "INTERRUPTED"}, {0x2000, "NOT_ACTIVE"},
};

constexpr BitName kCallControlBits[] = {
    {0x1, "QUERY_AGENT_STATE"},     {0x2, "SET_AGENT_STATE"},   {0x4, "ALTERNATE_CALL"},
    {0x8, "ANSWER_CALL"},           {0x10, "CLEAR_CALL"},       {0x20, "CLEAR_CONNECTION"},
    {0x40, "CONFERENCE_CALL"},      {0x80, "CONSULTATION_CALL"}, {0x100, "DEFLECT_CALL"},
    {0x200, "HOLD_CALL"},           {0x400, "MAKE_CALL"},       {0x800, "MAKE_PREDICTIVE_CALL"},
    {0x1000, "RECONNECT_CALL"},     {0x2000, "RETRIEVE_CALL"},  {0x4000, "TRANSFER_CALL"},
    {0x8000, "QUERY_DEVICE_INFO"},  {0x10000, "SNAPSHOT_CALL"}, {0x20000, "SNAPSHOT_DEVICE"},
    {0x40000, "SEND_DTMF_SIGNAL"},
};

// All 32 bits are named, so any mask but 0xFFFFFFFF is spelled out bit by bit.
constexpr BitName kCallMaskBits[] = {
    {0x1, "DELIVERED"},
    {0x2, "QUEUED"},
    {0x4, "ESTABLISHED"},
    {0x8, "HELD"},
    {0x10, "RETRIEVED"},
    {0x20, "CLEARED"},
    {0x40, "CONNECTION_CLEARED"},
    {0x80, "ORIGINATED"},
    {0x100, "CONFERENCED"},
    {0x200, "TRANSFERRED"},
    {0x400, "DIVERTED"},
    {0x800, "SERVICE_INITIATED"},
    {0x1000, "TRANSLATION_ROUTE"},
    {0x2000, "BEGIN_CALL"},
    {0x4000, "END_CALL"},
    {0x8000, "CALL_DATA_UPDATE"},
    {0x10000, "CALL_FAILED"},
    {0x20000, "REACHED_NETWORK"},
    {0x40000, "DEQUEUED"},
    {0x80000, "AGENT_PRE_CALL"},
    {0x100000, "AGENT_PRE_CALL_ABORT"},
    {0x200000, "RTP_STARTED"},
    {0x400000, "RTP_STOPPED"},
    {0x800000, "AGENT_TEAM_CONFIG"},
    {0x1000000, "AGENT_LEGACY_PRE_CALL"},
    {0x2000000, "CALL_ATTRIBUTE_CHANGE"},
    {0x4000000, "CALL_TERMINATION_MASK"},
    {0x8000000, "CALL_AGENT_GREETING_MASK"},
    {0x10000000, "NETWORK_RECORDING_STARTED"},
    {0x20000000, "NETWORK_RECORDING_ENDED"},
    {0x40000000, "NETWORK_RECORDING_FAILED"},
    {0x80000000, "NETWORK_RECORDING_TARGET_INFO"},
};

// Ten bits whose union 0x3FF is CallVariableMaskText's all-value 1023.
constexpr BitName kCallVariableBits[] = {
    {0x1, "CALL_VAR_1"},  {0x2, "CALL_VAR_2"},  {0x4, "CALL_VAR_3"},   {0x8, "CALL_VAR_4"},
    {0x10, "CALL_VAR_5"}, {0x20, "CALL_VAR_6"}, {0x40, "CALL_VAR_7"},  {0x80, "CALL_VAR_8"},
    {0x100, "CALL_VAR_9"}, {0x200, "CALL_VAR_10"},
};

// Bit 0x100 has no row here, so it never appears in the text.
constexpr BitName kConfigurationInformationBits[] = {
    {0x1, "CONFIG_SERVICE"},   {0x2, "CONFIG_SKILL_GROUP"},        {0x4, "CONFIG_AGENT"},
    {0x8, "CONFIG_DEVICE"},    {0x10, "CONFIG_CALL_TYPE"},         {0x20, "CONFIG_MRD"},
    {0x40, "CONFIG_PERIPHERAL"}, {0x80, "CONFIG_AGENT_DESK_SETTINGS"},
    {0x200, "CONFIG_AGENT_SERVICE_MASK"},
};

// The rows cover 0x1 to 0x20 and 0x200; ConfigMsgMaskText prints "All" only for the exact value
// 1023.
constexpr BitName kConfigMsgMaskBits[] = {
    {0x1, "CONFIG_MSG_AGENT"},     {0x2, "CONFIG_MSG_SKILL_GROUP"}, {0x4, "CONFIG_MSG_SERVICE"},
    {0x8, "CONFIG_MSG_DEVICE"},    {0x10, "CONFIG_MSG_CALL_TYPE"},  {0x20, "CONFIG_MSG_MRD"},
    {0x200, "CONFIG_MSG_AGENT_SERVICE"},
};

// Table order, not bit order: the order in which the names appear.
constexpr BitName kServicesBits[] = {
    {0x80000000, "DEBUG"},
    {0x10, "ALL_EVENTS"},
    {0x2, "CALL_DATA_UPDATE"},
    {0x4, "CLIENT_CONTROL"},
    {0x8, "CONNECTION_MONITOR"},
    {0x1, "CLIENT_EVENTS"},
    {0x20, "PERIPHERAL_MONITOR"},
    {0x40, "CLIENT_MONITOR"},
    {0x80, "SUPERVISOR"},
    {0x100, "SERVER"},
    {0x200, "MARLOX"},
    {0x400, "AGENT_REPORTING"},
    {0x800, "ALL_TASK_EVENTS"},
    {0x1000, "TASK_MONITOR"},
    {0x2000, "AGENT_STATE_CONTROL_ONLY"},
    {0x10000, "ROUTING"},
    {0x20000, "MINIMIZE_EVENTS"},
    {0x40000, "CONFIG_EVENTS"},
    {0x80000, "UPDATE_EVENTS"},
};

// Eight bits whose union is TransConfMaskText's all-value 255.
constexpr BitName kTransConfBits[] = {
    {0x1, "CONSULT_SPECIFIC"},       {0x2, "CONSULT_ANY"},
    {0x4, "CONN_HELD"},              {0x8, "ANY_TWO_CALLS"},
    {0x10, "CONF_SINGLE_ACD_CALL"},  {0x20, "TRANS_SINGLE_ACD_CALL"},
    {0x40, "CONF_ANY_SINGLE_CALL"},  {0x80, "TRANS_ANY_SINGLE_CALL"},
};

constexpr BitName kOtherFeaturesBits[] = {
    {0x1, "POST_ROUTE"},
    {0x2, "UNIQUE_CONSULT_CALLID"},
};

// Indexed by the message type number, so the rows of the .def must stay in type order from 0; the
// type argument of the macro is not used.
struct TypeRow {
    int32_t category;
    uint32_t eventBit;
};

constexpr TypeRow kTypes[] = {
#define CTI_MSG_CATEGORY(type, category, bit) {category, bit},
#include "cti/CTIMessageCategories.def"
#undef CTI_MSG_CATEGORY
};
constexpr int32_t kTypeCount = static_cast<int32_t>(std::size(kTypes));
static_assert(kTypeCount == 283);

// Type names come from the message catalogue's table; row 0 has no message.
constexpr const char* kTypeNames[] = {
    "*INVALID*",
#define CTI_MESSAGE_TYPE(type, name, cls, minVersion, status) name,
#include "cti/CTIMessageTypes.def"
};
// Kept equal to the count of kTypes, so the one bound check in MessageTypeName covers both arrays.
static_assert(std::size(kTypeNames) == 283);

// Marks an index of kCodeMap without a code; CodeMapLookup also returns it outside 0 to 55.
constexpr uint32_t kNoCode = 0xFFFF;
constexpr uint32_t kCodeMap[56] = {
    kNoCode, 4,       kNoCode, kNoCode, 1,       2,       6,       kNoCode, kNoCode, 3,
    6,       7,       5,       8,       kNoCode, 9,       kNoCode, kNoCode, 10,      11,
    kNoCode, kNoCode, kNoCode, kNoCode, 12,      kNoCode, 13,      14,      15,      16,
    17,      kNoCode, 18,      kNoCode, kNoCode, kNoCode, kNoCode, kNoCode, kNoCode, kNoCode,
    kNoCode, kNoCode, kNoCode, kNoCode, kNoCode, kNoCode, kNoCode, 19,      20,      21,
    22,      23,      24,      25,      27,      26,
};

// Lets the trace lines print a null component as "(NULL)" instead of handing null to %s.
const char* OrNull(const char* s) { return s ? s : "(NULL)"; }

}  // namespace

// Known values give their constant name; others are formatted into a buffer
// of this thread and this function.
#define CTI_NAMES_BEGIN(fn, fallback)                                  \
    const char* CTIValueNames::fn(int32_t value) {                     \
        if (const char* name = FindName(k##fn, value)) return name;    \
        thread_local char text[64];                                    \
        snprintf(text, sizeof text, fallback, value);                  \
        return text;                                                   \
    }
// Same, but the value is cut to its low 16 bits before lookup and fallback, so -1 is looked up and
// shown as 65535, and 0x10003 as 3.
#define CTI_NAMES_BEGIN_U16(fn, fallback)                                  \
    const char* CTIValueNames::fn(int32_t value) {                         \
        const int32_t v16 = static_cast<uint16_t>(value);                  \
        if (const char* name = FindName(k##fn, v16)) return name;          \
        thread_local char text[64];                                        \
        snprintf(text, sizeof text, fallback, v16);                        \
        return text;                                                       \
    }
// Second pass: rows and table ends expand to nothing, leaving only the function definitions.
#define CTI_NAME(value, name)
#define CTI_NAMES_END(fn)
#include "cti/CTIValueNames.def"

std::string CTIValueNames::AgentMaskText(uint32_t mask) {
    return MaskText({"Agent Mask: ", true, 0x3FFF}, kAgentMaskBits, mask);
}

std::string CTIValueNames::CallControlSupportedMaskText(uint32_t mask) {
    return MaskText({"Call Control Supported Mask: ", true, 0x1FFFFF}, kCallControlBits, mask);
}

std::string CTIValueNames::CallMaskText(uint32_t mask) {
    return MaskText({"Call Mask: ", true, 0xFFFFFFFF}, kCallMaskBits, mask);
}

// Only the low 16 bits count, so 0x100003FF also prints "All".
std::string CTIValueNames::CallVariableMaskText(uint32_t mask) {
    return MaskText({"Call Variable Mask: ", true, 1023}, kCallVariableBits, mask & 0xFFFF);
}

// No all-value: even a full mask is listed name by name, as for OtherFeaturesMaskText.
std::string CTIValueNames::ConfigurationInformationText(uint32_t mask) {
    return MaskText({"ConfigurationInformation: ", false, 0}, kConfigurationInformationBits, mask);
}

std::string CTIValueNames::ConfigMsgMaskText(uint32_t mask) {
    return MaskText({"configMsg Mask: ", true, 1023}, kConfigMsgMaskBits, mask);
}

// The all-value 0x30F2FFF is compared exactly; any other mask lists its names in the table order
// of kServicesBits, DEBUG first.
std::string CTIValueNames::ServicesMaskText(uint32_t mask) {
    return MaskText({"Services: ", true, 0x30F2FFF}, kServicesBits, mask);
}

std::string CTIValueNames::TransConfMaskText(uint32_t mask) {
    return MaskText({"Trans/Conf Mask: ", true, 255}, kTransConfBits, mask);
}

std::string CTIValueNames::OtherFeaturesMaskText(uint32_t mask) {
    return MaskText({"Other Features Mask: ", false, 0}, kOtherFeaturesBits, mask);
}

// Example: 0x10B gives "PERIPHERAL CONTROLLER DOWN, CENTRAL CONTROLLER OFFLINE, ACD_INITIALIZING";
// 0x8 there is not named because of the break below.
std::string CTIValueNames::PGStatusText(uint32_t status) {
    if (status == 0) return "NORMAL";
    // Any bit outside 0x6F1F makes the whole word print as hex, e.g. 0x20 gives "UNKNOWN 0x20";
    // bits 0x800, 0x2000 and 0x4000 pass this check but add no name.
    if (status & ~0x6F1Fu) {
        char text[32];
        snprintf(text, sizeof text, "UNKNOWN 0x%x", status);
        return text;
    }
    std::string text;
    auto add = [&text](const char* name) {
        if (!text.empty()) text += ", ";
        text += name;
    };
    if (status & 0x1) add("PERIPHERAL CONTROLLER DOWN");
    static constexpr BitName kPG[] = {{0x2, "CENTRAL CONTROLLER OFFLINE"},
                                      {0x4, "PERIPHERAL(S) OFFLINE"},
                                      {0x8, "CTI SERVER OFFLINE"},
                                      {0x10, "LIMITED FUNCTION"}};
    // Only the lowest set bit of 0x2 to 0x10 is named: 0xA gives only "CENTRAL CONTROLLER
    // OFFLINE".
    for (const BitName& b : kPG) {
        if (status & b.bit) {
            add(b.name);
            break;
        }
    }
    static constexpr BitName kACD[] = {
        {0x100, "ACD_INITIALIZING"}, {0x200, "ACD_SHUTTING_DOWN"}, {0x400, "ACD_IN_SERVICE_"}};
    // Likewise only the lowest set bit of the three ACD bits is named.
    for (const BitName& b : kACD) {
        if (status & b.bit) {
            add(b.name);
            break;
        }
    }
    if (text.size() > 127) text.resize(127);
    return text;
}

// Index 9 maps to no bit, so indexes 10 to 14 give the bit one place lower than the index: 10
// gives 0x200, 14 gives 0x2000.
uint32_t CTIValueNames::AgentMaskBit(int32_t index) {
    static constexpr uint32_t kBits[] = {0x1,   0x2,   0x4, 0x8,   0x10,  0x20,  0x40,  0x80,
                                         0x100, 0,     0x200, 0x400, 0x800, 0x1000, 0x2000};
    return (index >= 0 && index < static_cast<int32_t>(std::size(kBits))) ? kBits[index] : 0;
}

// Indexes 6 and 7 give 0, 8 and 9 give 0x100 and 0x200, and 10 gives the combined 0x3FF.
uint32_t CTIValueNames::ConfigMsgMaskBit(int32_t index) {
    static constexpr uint32_t kBits[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0, 0, 0x100, 0x200, 0x3FF};
    return (index >= 0 && index < static_cast<int32_t>(std::size(kBits))) ? kBits[index] : 0;
}

// Index n from 0 to 10 gives the bit 1 << n, so 10 gives 0x400.
uint32_t CTIValueNames::TaskMsgMaskBit(int32_t index) {
    return (index >= 0 && index <= 10) ? (1u << index) : 0;
}

// Both this lookup and MessageCategory return 0 outside 0 to 282, the same as a type with no event
// bit or with category 0.
uint32_t CTIValueNames::CallEventMaskBit(int32_t type) {
    return (type >= 0 && type < kTypeCount) ? kTypes[type].eventBit : 0;
}

int32_t CTIValueNames::MessageCategory(int32_t type) {
    return (type >= 0 && type < kTypeCount) ? kTypes[type].category : 0;
}

const char* CTIValueNames::MessageTypeName(int32_t type) {
    return (type >= 0 && type < kTypeCount) ? kTypeNames[type] : kTypeNames[0];
}

// Each known element id goes to its tag and back; a wrong tag, or a round trip that lands on
// another element, is reported through OVLFailMessage with the names on both sides.
void CTIValueNames::CheckTables() {
    static constexpr struct {
        uint32_t element;
        uint32_t tag;
    } kPairs[] = {{432, 1}, {443, 13}, {552, 132}, {723, 311}};
    for (const auto& pair : kPairs) {
        const uint32_t tag = CTIElementTag(pair.element);
        const uint32_t back = CTITagElement(static_cast<int>(tag));
        if (tag != pair.tag || back != pair.element) {
            OVLFailMessage("BaseMSG::CheckTables - BUSTED ... element %u (%s) -> tag %u (%s) -> element %u (%s)",
                           pair.element, CTIElementName(pair.element), tag,
                           CTITagName(static_cast<int>(tag)), back, CTIElementName(back));
        }
    }
}

uint32_t CTIValueNames::CodeMapLookup(int32_t index) {
    return (index >= 0 && index < static_cast<int32_t>(std::size(kCodeMap))) ? kCodeMap[index]
                                                                               : kNoCode;
}

// Example: ("1000", "22", "3") gives "1000.22.3". A null or empty instrument yields an empty out
// and 0. An extension that is null, empty or equal to the instrument gives the instrument alone,
// and the line is then ignored.
int CTIValueNames::AssembleDeviceID(const char* instrument, const char* extension,
                                    const char* line, char* out) {
    if (!out) return -1;
    out[0] = '\0';
    if (!instrument || !*instrument) return 0;
    const size_t instLen = strlen(instrument);
    if (instLen >= 64) {
        OVLTraceMessage("BaseMSG::AssembleDeviceID(%s,%s,%s) - ERROR: Instrument component length "
                        "of %d exceeds maximum of %d",
                        instrument, OrNull(extension), OrNull(line), static_cast<int>(instLen), 64);
        return -2;
    }
    // The instrument is copied first, so a later failure leaves text in out: -5 leaves the
    // instrument, and -6 or -7 leave "instrument.extension".
    memcpy(out, instrument, instLen + 1);
    if (!extension || !*extension || strcmp(extension, instrument) == 0) return 0;
    const size_t extLen = strlen(extension);
    if (extLen >= 16) {
        OVLTraceMessage("BaseMSG::AssembleDeviceID(%s,%s,%s) - ERROR: Extension component length "
                        "of %d exceeds maximum of %d",
                        instrument, extension, OrNull(line), static_cast<int>(extLen), 16);
        return -4;
    }
    // The dot counts: a 60-character instrument with a 3-character extension needs 60 + 1 + 3 = 64
    // and fails with -5.
    if (instLen + 1 + extLen > 63) {
        OVLTraceMessage("BaseMSG::AssembleDeviceID(%s,%s,%s) - ERROR: Can't fit component "
                        "(extension)",
                        instrument, extension, OrNull(line));
        return -5;
    }
    size_t used = instLen;
    out[used++] = '.';
    memcpy(out + used, extension, extLen + 1);
    used += extLen;
    if (!line || !*line) return 0;
    const size_t lineLen = strlen(line);
    if (lineLen >= 40) {
        OVLTraceMessage("BaseMSG::AssembleDeviceID(%s,%s,%s) - ERROR: Line component length of %d "
                        "exceeds maximum of %d",
                        instrument, extension, line, static_cast<int>(lineLen), 40);
        return -6;
    }
    // used already includes the first dot: instrument 40 and extension 10 give 51, and a
    // 12-character line then needs 51 + 1 + 12 = 64, over 63.
    if (used + 1 + lineLen > 63) {
        OVLTraceMessage("BaseMSG::AssembleDeviceID(%s,%s,%s) - ERROR: Can't fit component (line)",
                        instrument, extension, line);
        return -7;
    }
    out[used++] = '.';
    memcpy(out + used, line, lineLen + 1);
    return 0;
}

// Splits at the first two dots only, so "1000.22.3.4" gives "1000", "22" and "3.4", and "A..B"
// gives an empty extension with line "B". Components are written in order, so a failure on the
// extension or the line returns after the earlier outputs are filled.
int CTIValueNames::DisassembleDeviceID(const char* full, char* instrument, char* extension,
                                       char* line) {
    if (!full) return -5;
    const size_t fullLen = strlen(full);
    if (fullLen >= 64) {
        OVLTraceMessage("BaseMSG::DisassembleDeviceID(%s,...) ERROR: fullDevIDp length of %d "
                        "exceeds maximum of %d - Not disassembling",
                        full, static_cast<int>(fullLen), 63);
        return -1;
    }
    const char* dot1 = strchr(full, '.');
    const char* dot2 = dot1 ? strchr(dot1 + 1, '.') : nullptr;
    if (instrument) {
        const size_t n = dot1 ? static_cast<size_t>(dot1 - full) : fullLen;
        if (n > 63) {  // cannot happen below 64 characters; kept for the buffer's sake
            OVLTraceMessage("BaseMSG::DisassembleDeviceID(%s,...) WARNING: Instrument component "
                            "length of %d exceeds maximum of %d - Not extracted",
                            full, static_cast<int>(n), 63);
            return -2;
        }
        memcpy(instrument, full, n);
        instrument[n] = '\0';
    }
    if (extension && dot1) {
        const char* start = dot1 + 1;
        const size_t n = dot2 ? static_cast<size_t>(dot2 - start) : strlen(start);
        // An extension over 15 characters returns -3 and leaves both that output and the line as
        // they were.
        if (n > 15) {
            OVLTraceMessage("BaseMSG::DisassembleDeviceID(%s,...) WARNING: Extension component "
                            "length of %d exceeds maximum of %d - Truncated",
                            full, static_cast<int>(n), 15);
            return -3;
        }
        memcpy(extension, start, n);
        extension[n] = '\0';
    }
    if (line && dot2) {
        const char* start = dot2 + 1;
        const size_t n = strlen(start);
        // The line must stay under 40 characters; the copy below takes its NUL too.
        if (n >= 40) {
            OVLTraceMessage("BaseMSG::DisassembleDeviceID(%s,...) WARNING: Line component length "
                            "of %d exceeds maximum of %d - Truncated",
                            full, static_cast<int>(n), 39);
            return -4;
        }
        memcpy(line, start, n + 1);
    }
    return 0;
}

// vsnprintf returns the length the whole text needed, so n >= room means the text was cut: with
// size 10 and "hello world" (11), the buffer holds "hello wor" and the call returns -1.
int FormatBounded(char* buffer, size_t size, const char* format, ...) {
    if (size == 0 || !buffer) return 0;
    const size_t room = std::min<size_t>(size, 100);  // at most 99 characters and the NUL
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buffer, room, format, ap);
    va_end(ap);
    // An encoding error leaves an empty string.
    if (n < 0) {
        buffer[0] = '\0';
        return -1;
    }
    if (static_cast<size_t>(n) >= room) return -1;
    return n;
}
