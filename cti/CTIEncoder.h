// Writes a message object into a CTI frame for a protocol version.
#pragma once

#include <cstdint>

#include "cti/BaseMSG.h"

// Flag bit that sends the mask array and its records (elements 649 to 655).
constexpr uint32_t CTI_ENCODE_REMASKS = 0x1000000;

// Returns the bytes written, header included, or -1 (not valid, a version
// below the message's, or no room; the buffer's contents are then undefined).
// callVariableMask: bit n-1 sends call variable n. registrationList: when
// given, only context entries with these names are sent, and the two context
// counts are sent as recounted over them.
int CTIEncode(BaseMSG& msg, uint8_t* buffer, int room, int version, uint32_t callVariableMask,
              const ECCRegistrationList* registrationList, uint32_t flags);
