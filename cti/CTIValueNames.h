// Names of the coded values and bit masks of the CTI client protocol, for
// log lines and the text form of fields; device identifiers joined and split.
//
// Every function is a pure function of its argument. A value without a name
// gives a formatted fallback text in a buffer owned by the calling thread and
// the function, valid until the same thread calls the same function again, so
// the receive threads of both CTI sides can name values at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CTIValueNames {
public:
    // One function per table of CTIValueNames.def, e.g. AgentStateText(3) is
    // "AVAILABLE" and AgentStateText(15) is "UNKNOWN AGENT STATE 15".
#define CTI_NAMES_BEGIN(fn, fallback) static const char* fn(int32_t value);
#define CTI_NAMES_BEGIN_U16(fn, fallback) static const char* fn(int32_t value);
#define CTI_NAME(value, name)
#define CTI_NAMES_END(fn)
#include "cti/CTIValueNames.def"

    // Mask texts: a prefix, then "All" for the table's all-value, else the
    // names of the set bits in table order joined by ", ", or "* none *".
    static std::string AgentMaskText(uint32_t mask);
    static std::string CallControlSupportedMaskText(uint32_t mask);
    static std::string CallMaskText(uint32_t mask);
    static std::string CallVariableMaskText(uint32_t mask);  // low 16 bits only
    static std::string ConfigurationInformationText(uint32_t mask);
    static std::string ConfigMsgMaskText(uint32_t mask);
    static std::string ServicesMaskText(uint32_t mask);
    static std::string TransConfMaskText(uint32_t mask);
    static std::string OtherFeaturesMaskText(uint32_t mask);

    // The peripheral gateway's status word, at most 127 characters.
    static std::string PGStatusText(uint32_t status);

    // Bit lookups by index; 0 outside the range.
    static uint32_t AgentMaskBit(int32_t index);
    static uint32_t ConfigMsgMaskBit(int32_t index);
    static uint32_t TaskMsgMaskBit(int32_t index);
    // By message type (0 to 282): the type's bit in the call (or task) event
    // mask, 0 for none; its message category 0 to 11.
    static uint32_t CallEventMaskBit(int32_t type);
    static int32_t MessageCategory(int32_t type);
    // "*INVALID*" for a type above 282 or below 0.
    static const char* MessageTypeName(int32_t type);

    // Self-test of the element-to-tag and tag-to-element tables on four known
    // pairs; a mismatch is a fatal report.
    static void CheckTables();

    // Maps an index 0..55 to a code of a fixed table; 0xFFFF means no code.
    static uint32_t CodeMapLookup(int32_t index);

    // Device identifiers "instrument[.extension[.line]]", at most 63 characters.
    // Assemble: out holds at least 64 bytes; returns 0 or -1 (no out), -2
    // (instrument too long), -4 (extension too long), -5 (extension does not
    // fit), -6 (line too long), -7 (line does not fit).
    static int AssembleDeviceID(const char* instrument, const char* extension, const char* line,
                                char* out);
    // Disassemble: outputs of at least 64, 16 and 40 bytes, each may be null;
    // a missing component leaves its output untouched. Returns 0 or -5 (no
    // input), -1 (input too long), -2/-3/-4 (instrument/extension/line too long).
    static int DisassembleDeviceID(const char* full, char* instrument, char* extension, char* line);
};

// printf-style formatting cut to at most 99 characters (and size - 1); returns
// the characters written, or -1 when the text was cut; 0 for size 0.
int FormatBounded(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
