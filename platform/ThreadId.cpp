#include "platform/ThreadId.h"

#include <unistd.h>

uint32_t GetCurrentThreadId() {
    // Cached: gettid is a system call and lock paths ask for it often.
    thread_local uint32_t tid = static_cast<uint32_t>(gettid());
    return tid;
}
