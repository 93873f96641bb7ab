/*
 * Stores one error code per thread, optionally taken over from errno.
 */
#include "platform/LastError.h"

#include <cerrno>

namespace {
// Thread-local, so threads never overwrite each other's code.
thread_local uint32_t t_lastError = 0;
}

uint32_t PlatformGetLastError() {
    return t_lastError;
}

void PlatformSetLastError(uint32_t code) {
    t_lastError = code;
}

uint32_t PlatformSetLastErrorFromErrno() {
    t_lastError = static_cast<uint32_t>(errno);
    return t_lastError;
}
