/*
 * Starts detached threads that get a heap start block in place of their argument. The thread reads
 * the argument with GetThreadStartArg and ends with EndThreadWithEvent, which sets the optional
 * shared event and frees the block. stackSize is ignored.
 */
#include "runtime_base/ThreadWithEvent.h"

#include <new>
#include <system_error>
#include <thread>

namespace {

struct ThreadStartBlock {
    std::shared_ptr<Event> event;
    void* arg = nullptr;
};

}  // namespace

bool BeginThreadWithEvent(ThreadWithEventProc proc, unsigned /*stackSize*/, void* arg,
                          std::shared_ptr<Event>* eventOut) {
    if (proc == nullptr) return false;
    auto* block = new (std::nothrow) ThreadStartBlock;
    if (block == nullptr) return false;
    block->arg = arg;
    std::shared_ptr<Event> event;
    if (eventOut != nullptr) {
        event = std::make_shared<Event>(true, false);
        block->event = event;
    }
    try {
        std::thread(proc, static_cast<void*>(block)).detach();
    } catch (const std::system_error&) {
        delete block;
        return false;
    }
    // The event is handed out only after the thread started, so a failed start leaves *eventOut
    // untouched.
    if (eventOut != nullptr) *eventOut = std::move(event);
    return true;
}

void* GetThreadStartArg(void* block) {
    return block != nullptr ? static_cast<ThreadStartBlock*>(block)->arg : nullptr;
}

void EndThreadWithEvent(void* block) {
    auto* b = static_cast<ThreadStartBlock*>(block);
    if (b == nullptr) return;
    if (b->event) b->event->Set();
    delete b;
}
