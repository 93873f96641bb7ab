// A console command's debug request (message 160) and its answer. Each
// request carries a ticket in its session word; the dispatch thread's reply
// finds the waiting command by it, so an answer that comes late is never
// taken for the next command's. The wait is bounded and ends at once when
// the dispatch thread has stopped: a command sent to a dialer that is going
// down is answered that it is stopping instead of waiting for good.
#pragma once

#include <cstdint>
#include <string>

#include "dialer/dispatch/CDispatch.h"

// Where debug requests go: the dialer's dispatch thread unless a test
// installs another.
class IDebugRequestTarget {
public:
    virtual ~IDebugRequestTarget() = default;
    // True when nothing will answer any more (no dispatch thread, or it stopped).
    virtual bool IsStopping() = 0;
    virtual void Post(const DebugRequest& request) = 0;
};

// Null restores the dialer's dispatch thread.
void SetDebugRequestTarget(IDebugRequestTarget* target);
// How long a command waits for its answer (default 10 s).
void SetDebugReplyTimeoutMs(int32_t ms);

// The dispatch thread's reply function: the text goes to the command that
// holds the ticket, or to the log when none waits for it.
void DeliverDebugReply(int32_t ticket, const std::string& text);
// Makes the dispatch thread answer through DeliverDebugReply; Uninstall
// puts the log back.
void InstallDebugReplies();
void UninstallDebugReplies();

inline constexpr const char kDialerStoppingReply[] = "The dialer is stopping.\n</end>";
inline constexpr const char kNoAnswerReply[] =
    "No answer from the dispatch thread in time.\n</end>";

// Posts the request with a fresh ticket in `sessionWord` and waits for the
// answer. Returns the answer, or one of the two texts above.
std::string RunDebugRequest(DebugRequest request, int32_t DebugRequest::*sessionWord);
