/*
 * Implements the timer callbacks of a scheduled monitor command line. ScheduleAfter sets the
 * pending flag and arms the timer, an expiry passes the request to the server's execute queue, and
 * Cancel clears pending and stops the timer.
 */
#include "monitor/MonitorScheduledRequest.h"

#include <algorithm>
#include <cstring>

#include "monitor/MonitorServer.h"

STD_IMPLEMENT_CLASS(MonitorScheduledRequest, Timer);

MonitorScheduledRequest::MonitorScheduledRequest(std::weak_ptr<MonitorSession> session,
                                                 std::string commandLine, int32_t interval,
                                                 bool detached)
    : m_session(std::move(session)),
      m_commandLine(std::move(commandLine)),
      m_interval(interval),
      m_detached(detached) {
    m_startTime = m_endTime = MonitorServer::CurrentTime();
}

MonitorScheduledRequest::~MonitorScheduledRequest() {
    CancelAndWaitIdle();
}

void MonitorScheduledRequest::Cancel() {
    m_pending = false;
    Timer::Cancel();
}

char* MonitorScheduledRequest::Describe(char* text, size_t size) {
    static const char kText[] = "MonitorScheduledRequest - MonitorScheduledRequest";
    if (size == 0) return text;
    // Copies at most size-1 characters and a zero byte, then returns the position after that zero;
    // e.g. size 10 copies 9 characters and returns text+10.
    size_t len = std::min(sizeof kText - 1, size - 1);
    std::memcpy(text, kText, len);
    text[len] = '\0';
    return text + len + 1;
}

void MonitorScheduledRequest::Execute() {
    // Clears the pending flag under the server's lock.
    MonitorServer::AddExecuteRequest(this);
}

void MonitorScheduledRequest::ScheduleAfter(uint32_t seconds) {
    m_pending = true;
    ScheduleInSeconds(seconds);
}
