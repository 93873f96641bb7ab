// The protocol's checks of fields and messages for a protocol version. A check
// never changes a value: it sets valid flags and, for a message, the error
// code (a status code, 0 when valid) with the first failing field.
#pragma once

#include <cstdint>

class BaseElement;
class BaseMSG;

// Which rules apply: those of the version for a message to send or one
// received, or the newest version's (the newest service and task masks, no
// call-mask limit, no short instrument for old versions, the call context
// counted without its duplicates) while the version still decides which
// fields must be present.
enum class CTIValidation : uint8_t { kSend, kIncoming, kLatest };

// The rule a message class adds to the message step.
enum class CTIMessageRule : uint8_t {
    kNone,
    kECCCounts,         // the context counts must match the call context
    kOpenRequest,       // services of the requested version; an agent for client events
    kQueryAgentState,   // an agent to query
    kMonitorStart,      // a call or a device to monitor, not both
    kCallTermination,   // time zone, disposition and duration
};

// One field: the base rule (a mandatory field of the version must be present)
// and then its kind's rule. Returns 0 or the status code; sets the field's
// valid flag.
int CTIValidateField(BaseElement& field, int version, CTIValidation how = CTIValidation::kSend);

// The message step: walks the chain, checks every field, records the first
// failure (code, element id, occurrence of that id), sets the valid flag;
// then, when nothing failed, the message's own rule.
int CTIValidateMessage(BaseMSG& msg, int version, CTIValidation how,
                       CTIMessageRule rule = CTIMessageRule::kNone);

// Bits a service mask may not carry for a version (fields and the open request).
uint32_t CTIServiceMaskDisallowed(int version);

// The longest body counted over the present fields only, each at its current
// length with its floating header.
int CTIPresentMaxLength(BaseMSG& msg, int version);
