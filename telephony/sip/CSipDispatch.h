// The SIP dispatch thread: the dialer core's dial, transfer and hang-up
// requests, the SIP side's one-second tick and two operator commands.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/CThread.h"
#include "telephony/TelephonyServices.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/CSipWatchdogs.h"

class CSipPort;
class CSipServerDebugTarget;
class CSipThrottle;

inline constexpr int32_t SIP_MSG_REQUEST = 170;
inline constexpr int32_t SIP_MSG_CAPACITY_THRESHOLD = 160;
inline constexpr int32_t SIP_MSG_PORT_THROTTLE = 230;
inline constexpr int32_t SIP_REQ_DIAL = 2;
inline constexpr int32_t SIP_REQ_TRANSFER = 4;
inline constexpr int32_t SIP_REQ_HANGUP = 5;
// The request record is posted at this length; the fields sit at its start.
inline constexpr int32_t SIP_REQUEST_LENGTH = 1508;
// The dial throttle thread's tick, whatever the release interval.
inline constexpr int32_t kThrottleTickMs = 1;

// The request record's fields, encoded little-endian at fixed offsets.
struct SipDialRequest {
    int32_t portIndex = 0;
    int32_t subCode = 0;
    char phone[24] = {};
    int32_t tracePort = 0;
    int32_t timeoutSec = 0;
};
void EncodeSipDialRequest(const SipDialRequest& r, uint8_t* out);  // SIP_REQUEST_LENGTH bytes
bool DecodeSipDialRequest(const uint8_t* data, int32_t length, SipDialRequest& r);

// Operator-command answers go to a monitor session.
class ISipMonitorSession {
public:
    virtual ~ISipMonitorSession() = default;
    virtual void Write(const char* text) = 0;
    virtual void SetCompleted() {}
};

class CSipDispatch : public CThread, public ISipServerWorkers {
public:
    explicit CSipDispatch(CSipUATelephonyServer* server);
    ~CSipDispatch() override;

    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    void OnQueueChanged() override {}

    // The dialer core's requests (its own thread).
    bool DialChannel(int32_t tracePort, int32_t portIndex, const char* callingNumber,
                     const char* phone, int32_t ringTimeoutSec, bool termToneDetect);
    bool Transfer(int32_t tracePort, int32_t portIndex, const char* target);
    bool Hangup(int32_t tracePort, int32_t portIndex);
    bool CancelChannel(int32_t tracePort, int32_t portIndex, const char* phone);
    uint32_t GetRandom();

    // Operator commands, answered on the monitor session when there is one.
    void PostCapacityThreshold(int32_t threshold, ISipMonitorSession* session);
    void PostPortThrottle(double throttle, ISipMonitorSession* session);

    void HandleInternalMessage(const SipDialRequest& r);
    void UpdateAttemptedCalls();
    CSipThrottle* GetThrottle() { return m_pThrottle.get(); }
    int32_t GetCapacityAlertThreshold() const {
        return m_pWatchdogs->Capacity().GetAlertThreshold();
    }
    CSipWatchdogs* GetWatchdogs() { return m_pWatchdogs.get(); }
    int32_t GetThrottleDownThreshold() const {
        return m_pWatchdogs->Capacity().GetThrottleDownThreshold();
    }
    // What the operator commands reach while the dispatch thread runs.
    CSipServerDebugTarget& GetDebugTarget() { return *m_pDebugTarget; }

    // ISipServerWorkers
    bool StartThrottle(double portThrottle, int32_t tickMs) override;
    bool StartDispatcher() override;
    void StopThrottle() override;
    bool HasThrottle() override { return m_pThrottle != nullptr; }
    bool RestartThrottle(double portThrottle, int32_t tickMs) override;
    void StopDispatcher() override;
    void LoadStaticRoutes() override { m_pWatchdogs->LoadStaticRoutes(); }
    void OnHeartbeatEnable(int32_t oldValue, int32_t newValue) override {
        m_pWatchdogs->Heartbeat().OnEnable(oldValue, newValue);
    }
    void OnKeepAliveTimer() override { m_pWatchdogs->Heartbeat().HandleKeepAliveTimer(); }
    void OnKeepAliveTimeoutTimer() override {
        m_pWatchdogs->Heartbeat().HandleKeepAliveTimeoutTimer();
    }
    void OnCapacityCheck() override { m_pWatchdogs->Capacity().CalculateResNotAvailRate(); }

private:
    void Post(const SipDialRequest& r);
    void ApplyPortThrottle(double throttle);

    CSipUATelephonyServer* m_pServer;
    std::unique_ptr<CSipThrottle> m_pThrottle;
    std::unique_ptr<CSipWatchdogs> m_pWatchdogs;
    std::unique_ptr<CSipServerDebugTarget> m_pDebugTarget;
};
