// Per-thread state of the library: the keep flag, the copy of the last
// record built, and the thread's free value. Thread-local, so no lock.
#pragma once

#include "logging/OVLEventRecord.h"

bool OVLThreadKeepsLastEvent();
void OVLThreadStoreLastEvent(const OVLRecord& record);
void OVLThreadClearLastEvent();
