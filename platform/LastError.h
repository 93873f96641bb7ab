// The calling thread's last error code, as the platform interfaces report
// failures: set by a failing platform call, read by whoever reports it.
#pragma once

#include <cstdint>

uint32_t PlatformGetLastError();
void PlatformSetLastError(uint32_t code);

// Takes the thread's errno as the last error and returns it.
uint32_t PlatformSetLastErrorFromErrno();
