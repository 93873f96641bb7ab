// Plain threads whose end can be awaited through an optional event:
//
//   void Proc(void* block) {
//       auto* arg = static_cast<Foo*>(GetThreadStartArg(block));
//       ...
//       EndThreadWithEvent(block);  // last call; then return
//   }
#pragma once

#include <memory>

#include "platform/Event.h"

using ThreadWithEventProc = void (*)(void* block);

// Starts proc with a start block wrapping arg. When eventOut is given it
// receives a manual-reset event, not signalled, that is set when the thread
// calls EndThreadWithEvent. stackSize 0 means the default. False (and
// nothing left behind) when the thread cannot be started.
bool BeginThreadWithEvent(ThreadWithEventProc proc, unsigned stackSize, void* arg,
                          std::shared_ptr<Event>* eventOut);

void* GetThreadStartArg(void* block);

// The thread's last call: signals the event, if any, and frees the block.
// The procedure returns right after it, which ends the thread.
void EndThreadWithEvent(void* block);
