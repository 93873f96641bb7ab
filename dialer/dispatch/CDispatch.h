// The dispatch thread: every piece of dialing logic runs here. Producers on
// other threads only queue a copy of their data; this thread routes each
// message to the component that owns it, fans the 1 s tick out, keeps the
// dialer's status line and "up" report, steps through maintenance and
// carries out the operator's dump requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerComponents.h"
#include "dialer/cmlink/CDialerHUXRecover.h"
#include "events/CEventListeners.h"
#include "events/HuxEventRecord.h"
#include "mediarouting/MRListener.h"
#include "platform/Event.h"
#include "runtime/CThread.h"

// Message ids of the dispatch thread.
enum : int32_t {
    DISPATCH_MSG_TELEPHONY_EVENT = 120,
    DISPATCH_MSG_CTI_CALL = 130,
    DISPATCH_MSG_HUX_RECORD = 140,
    DISPATCH_MSG_DEBUG_REQUEST = 160,
    DISPATCH_MSG_STOP = 200,
    DISPATCH_MSG_MAINTENANCE = 210,
    DISPATCH_MSG_MAINTENANCE_COMPLETE = 220,
    // Requests the pacing monitor and the skill-group manager hand the
    // distributor directly (never queued; dialer/model/PacingRequests.h).
    DISPATCH_MSG_RESERVE_PREDICTIVE = 2050,
    DISPATCH_MSG_RESERVE_PREVIEW = 2060,
    DISPATCH_MSG_RESERVE_CALLBACK = DISTRIBUTOR_MSG_CALLBACK_REQUEST,  // the personal-callback scheduler's
    DISPATCH_MSG_DIAL_CUSTOMERS = 2070,
    DISPATCH_MSG_MR_EVENT = 2100,
    DISPATCH_MSG_STATIONS_ASSIGNED = 2200,
};

// Dialer states (also sent in the registration).
enum : int32_t {
    DIALER_STATE_NOT_REGISTERED = 0,
    DIALER_STATE_REGISTERING = 1,
    DIALER_STATE_CONFIGURED = 2,
    DIALER_STATE_UP = 3,
    DIALER_STATE_ACTIVATED = 4,
    DIALER_STATE_MM_RESTRICTIVE = 5,
    DIALER_STATE_MM_MR_DOWN = 6,
    DIALER_STATE_MM_SHUTDOWN = 7,
};

// Status flags of the status line.
enum : uint32_t {
    STATUS_CM_CONFIGURED = 0x01,
    STATUS_CTI_ACTIVE = 0x02,
    STATUS_SIP_MASK = 0x0C,
    STATUS_MR_CONNECTED = 0x20,
};

// A console dump request (message 160), built by the console commands.
struct DebugRequest {
    int32_t code = 0;
    int32_t word1 = 0;
    int32_t word2 = 0;
    int32_t word3 = 0;
    char text[50] = {};
};

// Where a dump's reply goes: the requesting monitor session, or the log.
using DebugReplyFn = void (*)(int32_t session, const std::string& text);

// True when the flags mean "up": configured, CTI active, SIP state 1 or 2.
bool DialerStatusIsUp(uint32_t flags);

class CDispatchBase : public CThread,
                      public CHUXListener,
                      public CCallListener,
                      public CDialerStateSource {
public:
    CDispatchBase(CEventDistributor* sideASocket, DialerComponents* components);
    ~CDispatchBase() override;

    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    void OnQueueChanged() override {}

    virtual void SetDialerState(int32_t state) { m_nDialerState.store(state); }
    int32_t GetDialerState() override { return m_nDialerState.load(); }
    // Message 200. (Hides the thread's own Stop, which the destructor calls.)
    virtual void Stop();
    virtual void HandleMaintenanceShutdown();
    virtual void MaintenanceComplete();
    virtual bool IsCMConfigured() { return false; }
    virtual bool IsCTIActive() { return false; }
    virtual bool IsSIPUsable() { return false; }
    virtual bool IsMRConnected() { return false; }
    virtual bool NoCallsLeft() { return false; }
    virtual void MaintenanceStep() {}
    void QueueMessage(int32_t id, const void* data, int32_t length);
    // Queues an object's address itself (a call instance, a port); the
    // handler gets the object back as its data.
    void QueueObject(int32_t id, void* object, int32_t param1 = -1);

    // Listener callbacks, on the producers' threads.
    void OnHUXEvent(HuxEventRecord* record) override;
    void OnCallEvent(CCall* call) override;

    void DispatchHUXMessage(const HuxEventRecord& record);
    void OnTick(int32_t param1, int32_t param2);

    // Set when the stop handling is done.
    Event& GetStopEvent() { return m_stopEvent; }
    uint32_t GetStatusFlags() const { return m_dwStatusFlags.load(); }
    // The line last shown; on the dispatch thread.
    const std::string& GetStatusLine() const { return m_strStatusLine; }
    bool IsStopped() const { return m_bStop.load() != 0; }

    static void SetDebugReply(DebugReplyFn reply);

protected:
    void Route(int32_t id, void* data, int32_t param1, int32_t param2);
    void HandleDebugRequest(const DebugRequest& request);
    bool IsConfiguredForDumps() const;
    // Bytes queued with the message being handled (a direct call, outside
    // the queue, is taken at its word).
    size_t QueuedLength(size_t whenCalledDirectly) const;

    DialerComponents* m_pComponents;
    Event m_stopEvent{false, false};
    std::atomic<int32_t> m_nDialerState{DIALER_STATE_NOT_REGISTERED};
    std::atomic<uint32_t> m_bStop{0};
    std::atomic<uint32_t> m_dwStatusFlags{0};
    std::string m_strStatusLine;
};

class CDispatch : public CDispatchBase, public MRListener, public CHUXSwitchHooks {
public:
    // A thread named "CDispatch", not watched by the thread monitor; its
    // campaign-manager listener joins the side A socket (when there is one).
    CDispatch(CEventDistributor* sideASocket,
              DialerComponents* components = &GetDialerComponents());
    ~CDispatch() override;

    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;

    bool IsCMConfigured() override { return (GetStatusFlags() & STATUS_CM_CONFIGURED) != 0; }
    bool IsCTIActive() override { return (GetStatusFlags() & STATUS_CTI_ACTIVE) != 0; }
    bool IsSIPUsable() override;
    bool IsMRConnected() override { return (GetStatusFlags() & STATUS_MR_CONNECTED) != 0; }
    bool NoCallsLeft() override;
    void MaintenanceStep() override;

    int OnMediaRoutingEvent(const MREventRecord& record) override;

    // The side switch moves this listener to the new side.
    CHUXListener* DispatchListener() override { return this; }
    void OnLinkSwitched(CHUXSocket* socket, CHUXClient* client) override;

    void UpdateDialerStatus();
    // Builds the line and flags from the components' states.
    std::string BuildStatusLine(uint32_t* flags);

private:
    // A status message that could not be sent, to be repeated (-1: none).
    void SendStatus(int32_t status, bool becameUp);
    void RetryPendingStatus();
    int32_t m_nPendingStatus = -1;
};

// The dispatch thread while the dialer runs, null otherwise.
std::atomic<CDispatch*>& DispatchPointer();
