// Texts of message ids, with %1..%5 inserts. Only the library's own ids for
// now; other components' texts join this catalogue as they come.
#pragma once

#include <cstdint>
#include <string>

#include "logging/OVLEventRecord.h"

// Template for a message id (base included), or null when the id is unknown.
const char* OVLMessageTemplate(uint32_t messageId);

// The text of a record (given from its version byte): its template filled
// with the argument texts, or, for an unknown id, the id and the arguments.
std::string OVLRecordText(const void* recordFromVersion, size_t available);
