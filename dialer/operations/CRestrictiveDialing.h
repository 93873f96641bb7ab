// Maintenance mode: the restrictive-dialing thread takes an active dialer
// out of service without cutting calls. It tells the campaign manager each
// step (status 5, then 6), has the partial records returned, takes media
// routing down once every port is free, and ends the process (message 220)
// once no calls are left. The dispatch thread decides when each step is due
// and sets the two events; the thread resets them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "dialer/base/DialerComponents.h"
#include "platform/Event.h"

// What the thread reaches of the dialer; each hook is called on the thread.
struct RestrictiveDialingHooks {
    // Message 700 with the status on the current campaign-manager link.
    std::function<bool(const uint8_t* message, size_t length)> sendToCampaignManager;
    std::function<void(int32_t state)> setDialerState;
    // To the dispatch thread: an object message (2090, the skill group, null
    // for every group) and a message without data (220).
    std::function<void(int32_t id, void* object, int32_t param1)> postObject;
    std::function<void(int32_t id)> post;
    std::function<void()> deactivateMediaRouting;
    // The port statistics' early half-hour send (it takes the port manager's lock).
    std::function<void()> sendHalfHourEarly;
    // Starts the thread's body on a new thread; null: std::thread. Throws
    // std::system_error when no thread can be made.
    std::function<std::thread(std::function<void()> body)> startThread;
};

class CRestrictiveDialing {
public:
    explicit CRestrictiveDialing(RestrictiveDialingHooks hooks);
    ~CRestrictiveDialing();
    CRestrictiveDialing(const CRestrictiveDialing&) = delete;
    CRestrictiveDialing& operator=(const CRestrictiveDialing&) = delete;

    // Starts the thread once in the life of the process; later calls do
    // nothing. A thread that cannot be created is logged and leaves the
    // dialer as it was, so a later request may start it again. True when
    // this call started it.
    bool Start();
    bool IsStarted() const { return m_bStarted.load(); }
    // Ends the thread before what its hooks reach goes away: one waiting
    // for a step is let go without a word to the dialer, which is itself
    // going; one inside a step finishes it first. No thread starts after.
    void Stop();
    // The events exist until the thread has ended.
    bool IsValidHandle(MaintenanceEvent which) const;
    bool SignalEvent(MaintenanceEvent which);
    bool SendMMStatus(int32_t status);
    // True once the thread has run to its end.
    bool IsFinished() const { return m_bFinished.load(); }

private:
    void Run();
    void PostReleaseAll();

    RestrictiveDialingHooks m_hooks;
    Event m_hMMDisconnectMR{true, false};
    Event m_hMMwaitForShutdown{true, false};
    std::atomic<bool> m_bEventsOpen{true};
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bFinished{false};
    std::atomic<bool> m_bQuiet{false};
    std::mutex m_threadLock;  // Start against Stop
    bool m_bStopped = false;  // under m_threadLock
    std::thread m_thread;
};
