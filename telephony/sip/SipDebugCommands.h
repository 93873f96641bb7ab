// Operator commands of the SIP dialer (console and command pipe): packet
// capture on and off, the static routes, and the port throttle and the
// gateway capacity alert threshold.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "runtime/Command.h"

class CPacketCapture;
class CSipDispatch;
class CSipUATelephonyServer;
class ISipMonitorSession;

// What the commands reach of the running SIP side.
class ISipDebugTarget {
public:
    virtual ~ISipDebugTarget() = default;
    virtual CPacketCapture* GetCapture() = 0;
    virtual std::string DumpStaticRoutes() = 0;
    // The dialer core's configured throttle and the one in force.
    virtual double GetConfiguredPortThrottle() = 0;
    virtual double GetCurrentPortThrottle() = 0;
    virtual int32_t GetCapacityAlertThreshold() = 0;
    virtual int32_t GetThrottleDownThreshold() = 0;
    virtual int32_t GetCapacityCheckInterval() = 0;
    // Hand the change to the SIP dispatch thread, which range-checks it and
    // answers on the session.
    virtual void PostPortThrottle(double value, ISipMonitorSession* session) = 0;
    virtual void PostCapacityThreshold(int32_t value, ISipMonitorSession* session) = 0;
};

// The target the commands use; null while no SIP server runs. The owner
// clears it before the target goes away.
void SetSipDebugTarget(ISipDebugTarget* target);
ISipDebugTarget* GetSipDebugTarget();
// The dialer core's debug-command lock; the commands use their own without one.
void SetSipDebugCommandLock(std::recursive_mutex* lock);
// How long an update command waits for the dispatch thread's answer.
void SetSipDebugReplyTimeoutMs(int32_t ms);

// The SIP server and its dispatch thread as the commands see them.
class CSipServerDebugTarget : public ISipDebugTarget {
public:
    CSipServerDebugTarget(CSipUATelephonyServer* server, CSipDispatch* dispatch);
    // The static-route dump and the dialer core's configured throttle come
    // from their owners when set.
    void SetRouteDump(std::function<std::string()> dump) { m_routeDump = std::move(dump); }
    void SetConfiguredThrottle(std::function<double()> get) { m_configured = std::move(get); }

    CPacketCapture* GetCapture() override;
    std::string DumpStaticRoutes() override;
    double GetConfiguredPortThrottle() override;
    double GetCurrentPortThrottle() override;
    int32_t GetCapacityAlertThreshold() override;
    int32_t GetThrottleDownThreshold() override;
    int32_t GetCapacityCheckInterval() override;
    void PostPortThrottle(double value, ISipMonitorSession* session) override;
    void PostCapacityThreshold(int32_t value, ISipMonitorSession* session) override;

private:
    CSipUATelephonyServer* m_pServer;
    CSipDispatch* m_pDispatch;
    std::function<std::string()> m_routeDump;
    std::function<double()> m_configured;
};

class QMDlr_Capture : public Command {
    PYX_DECLARE_COMMAND(QMDlr_Capture)
public:
    bool ValidateArguments(std::string& error) override;
    void Execute() override;
    void DeclareArguments() override;

private:
    ArgBOOL m_on;
    ArgBOOL m_off;
    ArgNumber m_type;
    ArgString m_options;
};

class QMDlr_DumpRoute : public Command {
    PYX_DECLARE_COMMAND(QMDlr_DumpRoute)
public:
    void Execute() override;
};

class QMDlr_UpdatePortThrottle : public Command {
    PYX_DECLARE_COMMAND(QMDlr_UpdatePortThrottle)
public:
    bool ValidateArguments(std::string& error) override;
    void Execute() override;
    void DeclareArguments() override;

private:
    ArgNumber m_PortThrottle;
};

class QMDlr_UpdateCapacityAlertThreshold : public Command {
    PYX_DECLARE_COMMAND(QMDlr_UpdateCapacityAlertThreshold)
public:
    bool ValidateArguments(std::string& error) override;
    void Execute() override;
    void DeclareArguments() override;

private:
    ArgNumber m_CapacityAlertThreshold;
};

class QMDlr_DumpPortThrottle : public Command {
    PYX_DECLARE_COMMAND(QMDlr_DumpPortThrottle)
public:
    void Execute() override;
};
