// The kernel id of the calling thread, as the lock holders and thread
// reports print it.
#pragma once

#include <cstdint>

uint32_t GetCurrentThreadId();
