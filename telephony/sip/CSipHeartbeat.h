// The SIP server heartbeat: an out-of-dialog OPTIONS to the gateway every
// interval; the answers decide whether the SIP server counts as up or down.
// Runs on the SIP dispatch thread (its timers), except enabling, which runs
// on the thread that pushes the key.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "logging/OVLPlatformMessages.h"

class CSipUATelephonyServer;

// Heartbeat states (the status line shows U, D, A, X).
inline constexpr int32_t SIP_HB_UNKNOWN = 0;
inline constexpr int32_t SIP_HB_DISABLED = 1;
inline constexpr int32_t SIP_HB_UP = 2;
inline constexpr int32_t SIP_HB_DOWN = 3;

// What the heartbeat needs around it: a one-shot timer for the dispatch
// thread and the OPTIONS sent on the user agent's thread.
class ISipHeartbeatLink {
public:
    virtual ~ISipHeartbeatLink() = default;
    virtual void SetTimer(uint32_t intervalMs, int32_t parameter) = 0;
    // Sets the master profile's From and sends; must not wait for the user
    // agent.
    virtual void SendOptions(const std::string& from, const std::string& target) = 0;
};

class CSipHeartbeat {
public:
    CSipHeartbeat(CSipUATelephonyServer* server, ISipHeartbeatLink* link);

    // The enable key changed from oldValue (already stored as newValue).
    void OnEnable(int32_t oldValue, int32_t newValue);
    void HandleKeepAliveTimer();
    void HandleKeepAliveTimeoutTimer();
    int32_t GetMissedCount() const { return m_nMissed; }
    // "sip:" + gateway, with ":" + port unless it is 5060.
    std::string TargetUri() const;

private:
    void Report(uint32_t eventId);

    CSipUATelephonyServer* m_pServer;
    ISipHeartbeatLink* m_pLink;
    std::atomic<int32_t> m_nMissed{0};  // reset by enabling, on another thread
};
