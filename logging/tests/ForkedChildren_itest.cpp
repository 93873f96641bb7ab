// The crash and fatal-report tests run the logging in forked children, and
// those start the log's write thread. The test program is multi-threaded
// when it forks (the test guard's watcher, parked on its condition, holds no
// lock), which ThreadSanitizer refuses by default by ending the child with
// its own exit code. Starting threads in such a child is sound here, and the
// child stays checked: a race in it still ends it with the report's code.
#include "platform/Sanitizers.h"

#if defined(PYX_TSAN)
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}
#endif
