// The log write thread: callers only build their record and append it to a
// queue; this thread shows, stores and forwards the records in order, so no
// reporting thread ever waits for the disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// Starts the thread (the event is named for the root folder and the process).
// False, with the failure printed, when it cannot be started; records are
// then written synchronously.
bool OVLStartWriteThread(const std::string& eventName);

// Stops the thread after it has written everything queued (waits at most
// 2000 ms), as the crash path does before the process ends.
void OVLStopWriteThread();

bool OVLWriteThreadRunning();
// Records waiting in the queue.
size_t OVLWriteQueueLength();

// Every 50th record taken that was created more than 5 seconds earlier
// makes the queue-delay event, at the front of the queue.
inline constexpr uint32_t kOVLQueueDelayEvery = 50;
inline constexpr uint64_t kOVLQueueDelayLimit = 5ull * 10000000ull;  // FILETIME units
inline constexpr uint32_t kOVLWriteWaitMs = 10000;
// How long the writer lets records gather after it is woken.
inline constexpr std::chrono::milliseconds kOVLGatherDelay{1};
inline constexpr uint32_t kOVLWriteStopWaitMs = 2000;
