// The protocol's checks of fields and messages for a protocol version. A check
// never changes a value: it sets valid flags and, for a message, the error
// code (a status code, 0 when valid) with the first failing field.
#pragma once

#include <cstdint>

class BaseElement;
class BaseMSG;

// One field: the base rule (a mandatory field of the version must be present)
// and then its kind's rule. Returns 0 or the status code; sets the field's
// valid flag.
int CTIValidateField(BaseElement& field, int version);

// The message step: walks the chain, checks every field, records the first
// failure (code, element id, occurrence of that id), sets the valid flag;
// then the message type's own rules. `incoming` selects the receive-path
// variant (the call-termination rule applies to the send path only).
int CTIValidateMessage(BaseMSG& msg, int version, bool incoming);

// Bits a service mask may not carry for a version (fields and the open request).
uint32_t CTIServiceMaskDisallowed(int version);
