// One event record as a text line, the way the operator tools print it:
// time, process@computer, severity and the formatted text, then the status
// line when the record carries a status.
#pragma once

#include <cstdint>
#include <cstdio>

// The record is checked by the caller (OVLCheckRecord).
void OVLPrintRecordLine(FILE* out, const uint8_t* record, bool localTime);
