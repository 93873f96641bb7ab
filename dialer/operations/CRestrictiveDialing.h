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
#include <thread>

#include "dialer/node/DialerComponents.h"
#include "platform/Event.h"

// What the thread reaches of the dialer; each hook is called on the thread.
struct RestrictiveDialingHooks {
    // Message 700 with the status on the current campaign-manager link.
    std::function<bool(const uint8_t* message, size_t length)> sendToCampaignManager;
    std::function<void(int32_t state)> setDialerState;
    // A message to the dispatch thread (2090 and 220).
    std::function<void(int32_t id, const void* data, int32_t length, int32_t param1)> post;
    std::function<void()> deactivateMediaRouting;
    // The port statistics' early half-hour send (it takes the port manager's lock).
    std::function<void()> sendHalfHourEarly;
};

class CRestrictiveDialing {
public:
    explicit CRestrictiveDialing(RestrictiveDialingHooks hooks);
    ~CRestrictiveDialing();
    CRestrictiveDialing(const CRestrictiveDialing&) = delete;
    CRestrictiveDialing& operator=(const CRestrictiveDialing&) = delete;

    // Starts the thread once in the life of the process; later calls do
    // nothing. A thread that cannot be created is a fatal report: the node
    // would otherwise stay in maintenance for good.
    void Start();
    bool IsStarted() const { return m_bStarted.load(); }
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
    std::thread m_thread;
};
