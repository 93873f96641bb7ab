// The transport's names for the platform's waitables (platform/Waitable.h,
// platform/Event.h): it waits on "accept or listen thread ended", "semaphore
// or connection broken", and similar pairs.
#pragma once

#include <cstdint>

#include "hux/HuxStatus.h"
#include "platform/Event.h"
#include "platform/Waitable.h"

namespace hux {

constexpr uint32_t HUX_INFINITE = kInfiniteWait;
static_assert(HUX_WAIT_TIMEOUT == kWaitTimeout);

using HuxWaitable = ::Waitable;
using HuxEvent = ::Event;
using HuxSemaphore = ::Semaphore;

// Index of the first signalled object (consumed), HUX_WAIT_TIMEOUT on time-out.
inline uint32_t HuxWaitAny(HuxWaitable* const* objects, uint32_t count, uint32_t timeoutMs) {
    return WaitForAny(objects, count, timeoutMs);
}

}  // namespace hux
