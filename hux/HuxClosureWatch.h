// The closure watch of version-1 TCP links: one thread waits (epoll) for the
// close of every watched socket and breaks its connection. A graceful close
// with data still unread is left to the reader, which drains the data and
// then meets the end of the stream.
#pragma once

#include <cstdint>

namespace hux {

class HuxControlBlock;

// Starts watching the block's TCP socket (bucket lock held); 0 or an error.
uint32_t HuxStartClosureWatch(HuxControlBlock* cb);
// Ends the watch; safe when none was started.
void HuxStopClosureWatch(HuxControlBlock* cb);

// The watch fired for the handle: finds the block and runs the status change.
uint32_t ConnectionMonitorCallBack(uint32_t handle);
// closeError: the socket's pending error, 0 for a graceful close.
void ConnectionStatusChange(HuxControlBlock* cb, uint32_t closeError);

// Ends the watch thread (the last clean-up).
void HuxStopClosureWatchThread();

}  // namespace hux
