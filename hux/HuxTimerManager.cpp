/*
 * Supplies the timer manager's default clock from platform system time.
 */
#include "hux/HuxTimerManager.h"

#include "platform/Clock.h"

namespace hux {

uint64_t HuxTimerNow() {
    return GetSystemTimeAsFileTime();
}

}  // namespace hux
