// The factory and decoder of received CTI frames.
#pragma once

#include <cstdint>
#include <memory>

#include "cti/BaseMSG.h"

// Decodes one frame (header first; `length` bytes available) for a protocol
// version. Returns nullptr, after a trace line, for a frame that cannot be
// taken; otherwise a message, which carries a nonzero error code with the
// (last) failing field when a part of the frame was bad, or has been through
// the incoming validation when nothing was.
std::unique_ptr<BaseMSG> CTIDecode(const uint8_t* buffer, int length, int version);

// Decodes a frame's body into a message already built for its type (fixed
// part, floating part, regrouping, leftover check, incoming validation);
// returns the message's error code. CTIDecode does this after its header
// checks and the factory.
int CTIDecodeBody(BaseMSG& msg, const uint8_t* body, int bodyLength, int version);

// Moves the per-record lists of the configuration events (types 235, 237, 276
// and 282) from arrival order into their record blocks. A message whose
// record or item counts do not fit its blocks is not regrouped: it gets error
// 25 on the count field and the caller drops it.
void CTIRegroup(BaseMSG& msg);
