// The gateway capacity check: how often the gateway or carrier refuses new
// calls for lack of resources (502 and 503 to INVITEs). A high rate over a
// window of at least 5000 attempts raises an alert and, when allowed, lowers
// the port throttle. Runs on the SIP dispatch thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "logging/OVLPlatformMessages.h"

class CSipUATelephonyServer;

// Attempts a window needs before it is judged and restarted.
inline constexpr uint32_t SIP_CAPACITY_WINDOW_CALLS = 5000;

class CSipCapacityCheck {
public:
    // apply sets a new port throttle everywhere it is kept (the dialer
    // core's port manager, the server, the dial throttle, the check interval).
    CSipCapacityCheck(CSipUATelephonyServer* server, std::function<void(double)> apply);

    void CalculateResNotAvailRate();

    // Operator command: alert at t percent, throttle down above t + 1.
    void SetAlertThreshold(int32_t t) {
        m_nAlert = t;
        m_nThrottleDown = t + 1;
    }
    int32_t GetAlertThreshold() const { return m_nAlert.load(); }
    int32_t GetThrottleDownThreshold() const { return m_nThrottleDown.load(); }
    int32_t GetWindowCount() const { return m_nWindowCount; }
    // The throttle the dialer core configured: never lowered below half.
    double GetConfiguredThrottle() const { return m_dConfigured; }

private:
    void TrackConfiguredThrottle(double current);

    CSipUATelephonyServer* m_pServer;
    std::function<void(double)> m_apply;
    uint32_t m_nAttemptedAtStart = 0;
    uint32_t m_nRefusedAtStart = 0;
    int32_t m_nWindowCount = 0;
    std::atomic<int32_t> m_nAlert{1};
    std::atomic<int32_t> m_nThrottleDown{2};
    double m_dConfigured = 0;  // 0 until first seen
    double m_dLoweredTo = -1;  // the last throttle this check set
};
