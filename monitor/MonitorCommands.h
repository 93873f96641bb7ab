// The monitor commands: help, ending a session, the trace meters,
// scheduling command lines, a trace line on demand, three forced failures
// and the event stream's rate limit. Registered for no service, so every
// reader without a service knows them; replies go through
// MonitorSessionPrint to the command's session or the log.
#pragma once

#include "runtime/Command.h"

class MonitorHelp : public Command {
    PYX_DECLARE_COMMAND(MonitorHelp)
public:
    void Execute() override;
};

class MonitorTerminateSession : public Command {
    PYX_DECLARE_COMMAND(MonitorTerminateSession)
public:
    void Execute() override;
};

class ListTraceMeters : public Command {
    PYX_DECLARE_COMMAND(ListTraceMeters)
public:
    bool ValidateArguments(std::string& error) override { return true; }
    void Execute() override;
    void DeclareArguments() override;
    virtual void Unused(int) {}

private:
    ArgString m_desc, m_key;
    ArgBOOL m_lastReset, m_reset, m_trace, m_nozero, m_file, m_path, m_stats;
};

class ControlTraceMeters : public Command {
    PYX_DECLARE_COMMAND(ControlTraceMeters)
public:
    bool ValidateArguments(std::string& error) override { return true; }
    void Execute() override;
    void DeclareArguments() override;

private:
    ArgBOOL m_enable, m_disable, m_trace;
};

class MonitorSchedule : public Command {
    PYX_DECLARE_COMMAND(MonitorSchedule)
public:
    MonitorSchedule() { m_command.SetRequired(); }
    void Execute() override;
    void DeclareArguments() override;

private:
    ArgString m_command, m_options;
    ArgDateTime m_start, m_end;
    ArgNumber m_interval;
    ArgBOOL m_notrace, m_detached;
};

class MonitorCancelSchedule : public Command {
    PYX_DECLARE_COMMAND(MonitorCancelSchedule)
public:
    void Execute() override;
    void DeclareArguments() override;

private:
    ArgNumber m_id;
    ArgBOOL m_all;
};

class MonitorListSchedule : public Command {
    PYX_DECLARE_COMMAND(MonitorListSchedule)
public:
    void Execute() override;
};

class OVLSendTraceMsg : public Command {
    PYX_DECLARE_COMMAND(OVLSendTraceMsg)
public:
    OVLSendTraceMsg() { m_string.SetRequired(); }
    void Execute() override;
    void DeclareArguments() override;

private:
    ArgString m_string;
};

// The three forced failures share their one optional text.
class OVLDebugCommand : public Command {
public:
    void DeclareArguments() override;

protected:
    const char* User();
    ArgString m_string;
};

class OVLDebugBreakNow : public OVLDebugCommand {
    PYX_DECLARE_COMMAND(OVLDebugBreakNow)
public:
    void Execute() override;
};

class OVLDebugFailNow : public OVLDebugCommand {
    PYX_DECLARE_COMMAND(OVLDebugFailNow)
public:
    void Execute() override;
};

class OVLDebugExitNow : public OVLDebugCommand {
    PYX_DECLARE_COMMAND(OVLDebugExitNow)
public:
    void Execute() override;
};

class OVLMonMaxMsgs : public Command {
    PYX_DECLARE_COMMAND(OVLMonMaxMsgs)
public:
    OVLMonMaxMsgs() { m_max.SetRequired(); }
    void Execute() override;
    void DeclareArguments() override;

private:
    ArgNumber m_max;
};
