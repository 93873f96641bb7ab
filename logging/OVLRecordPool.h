// Spare record buffers. A trace line is built on the reporting thread and
// freed on the write thread, and the allocator's thread caches keep what a
// thread frees for that thread: a reporting thread in a burst kept taking
// fresh memory, faulted in page by page. Buffers kept here go to whichever
// thread reports next, mapped and warm. The pool holds at most
// kOVLRecordPoolMax spares (about 1 MB); beyond that they are freed.
#pragma once

#include <cstddef>
#include <vector>

#include "logging/OVLEventRecord.h"

inline constexpr size_t kOVLRecordPoolMax = 512;

// A spare buffer, or a new one; null when memory runs out. Its bytes are
// whatever the last record left.
OVLRecordPtr OVLTakeRecord();

// Gives the buffers back (taken from the vector, which is left empty).
void OVLReturnRecords(std::vector<OVLRecordPtr>& records);

// Spares held now (tests).
size_t OVLSpareRecords();
