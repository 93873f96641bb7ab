// A command line scheduled by a monitor session: a timer of the bucketed
// timer service whose expiry queues the line for the server's schedule
// thread. Its flags are guarded by the server's "ScheduledRequest" lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/StdList.h"
#include "runtime/qrttimer/Timer.h"

class MonitorSession;

class MonitorScheduledRequest : public Timer {
    STD_DECLARE_CLASS(MonitorScheduledRequest)

public:
    // interval in seconds, 0 = run once.
    MonitorScheduledRequest(std::weak_ptr<MonitorSession> session, std::string commandLine,
                            int32_t interval, bool detached);
    // Unschedules it and waits for an expiry in flight on the timer thread.
    // The server unlinks it from its lists first.
    ~MonitorScheduledRequest() override;

    void Cancel() override;
    char* Describe(char* text, size_t size) override;
    bool IsExecuting() override { return m_queued; }
    void Execute() override;

    virtual void ScheduleAfter(uint32_t seconds);
    bool IsPending() const { return m_pending; }

    StdListLink m_executeLink;
    StdListLink m_requestLink;
    int32_t m_id = 0;
    std::weak_ptr<MonitorSession> m_session;  // empty once the session is forgotten
    std::string m_commandLine;
    int32_t m_interval;
    bool m_detached;
    bool m_trace = true;
    int64_t m_startTime;
    int64_t m_endTime;
    bool m_pending = false;
    bool m_queued = false;
    bool m_deleteAfterRun = false;
    // Unlinked and about to be deleted: a late expiry must not queue it.
    bool m_dead = false;
};
