// The dialer's debug commands, run by a monitor session's command reader:
// eleven dumps that the dispatch thread answers, the forced shut-down, and
// the trace-level and trace-class switches, which edit the store directly.
// Each holds the console command lock while it works, so only one console
// request is in flight.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "dialer/dispatch/CDispatch.h"
#include "logging/QM_TraceHelper.h"
#include "runtime/Command.h"

// A dump: one debug request for the dispatch thread, whose answer the
// command shows.
class QMDlr_DumpCommand : public Command {
public:
    void Execute() override;
    // Fills in the request and returns the word that carries the session.
    virtual int32_t DebugRequest::*BuildRequest(DebugRequest& request) = 0;
};

class QMDlr_DumpPortMan : public QMDlr_DumpCommand {
    PYX_DECLARE_COMMAND(QMDlr_DumpPortMan)
public:
    bool ValidateArguments(std::string& error) override;
    void DeclareArguments() override;
    int32_t DebugRequest::*BuildRequest(DebugRequest& request) override;

private:
    ArgBOOL m_all, m_bin;
    ArgNumber m_PortId;
};

class QMDlr_DumpCallMan : public QMDlr_DumpCommand {
    PYX_DECLARE_COMMAND(QMDlr_DumpCallMan)
public:
    bool ValidateArguments(std::string& error) override;
    void DeclareArguments() override;
    int32_t DebugRequest::*BuildRequest(DebugRequest& request) override;

private:
    ArgBOOL m_all;
    ArgString m_connDeviceId;
};

class QMDlr_DumpConfig : public QMDlr_DumpCommand {
    PYX_DECLARE_COMMAND(QMDlr_DumpConfig)
public:
    int32_t DebugRequest::*BuildRequest(DebugRequest& request) override;
};

class QMDlr_DumpRecords : public QMDlr_DumpCommand {
    PYX_DECLARE_COMMAND(QMDlr_DumpRecords)
public:
    bool ValidateArguments(std::string& error) override;
    void DeclareArguments() override;
    int32_t DebugRequest::*BuildRequest(DebugRequest& request) override;

private:
    ArgNumber m_Skill;
};

class QMDlr_DumpSkillAllocation : public QMDlr_DumpCommand {
    PYX_DECLARE_COMMAND(QMDlr_DumpSkillAllocation)
public:
    void DeclareArguments() override;
    int32_t DebugRequest::*BuildRequest(DebugRequest& request) override;

private:
    ArgBOOL m_stat;
};

class QMDlr_DumpTelephonyChannels : public QMDlr_DumpCommand {
    PYX_DECLARE_COMMAND(QMDlr_DumpTelephonyChannels)
public:
    int32_t DebugRequest::*BuildRequest(DebugRequest& request) override;
};

class QMDlr_DumpTalkingAgents : public QMDlr_DumpCommand {
    PYX_DECLARE_COMMAND(QMDlr_DumpTalkingAgents)
public:
    void DeclareArguments() override;
    int32_t DebugRequest::*BuildRequest(DebugRequest& request) override;

private:
    ArgBOOL m_bin;
};

class QMDlr_DumpErrorTraces : public QMDlr_DumpCommand {
    PYX_DECLARE_COMMAND(QMDlr_DumpErrorTraces)
public:
    bool ValidateArguments(std::string& error) override;
    void DeclareArguments() override;
    int32_t DebugRequest::*BuildRequest(DebugRequest& request) override;

private:
    ArgBOOL m_all;
    ArgString m_Search;
};

class QMDlr_DumpPerfMon : public QMDlr_DumpCommand {
    PYX_DECLARE_COMMAND(QMDlr_DumpPerfMon)
public:
    int32_t DebugRequest::*BuildRequest(DebugRequest& request) override;
};

class QMDlr_DumpCMConnection : public QMDlr_DumpCommand {
    PYX_DECLARE_COMMAND(QMDlr_DumpCMConnection)
public:
    int32_t DebugRequest::*BuildRequest(DebugRequest& request) override;
};

class QMDlr_Shutdown : public Command {
    PYX_DECLARE_COMMAND(QMDlr_Shutdown)
public:
    void Execute() override;
    void DeclareArguments() override;

private:
    ArgNumber m_DialerStatus;
};

class QMDlr_TraceLevel : public Command, public QM_TraceHelper {
    PYX_DECLARE_COMMAND(QMDlr_TraceLevel)
public:
    bool ValidateArguments(std::string& error) override;
    void Execute() override;
    void DeclareArguments() override;

private:
    ArgBOOL m_on, m_off, m_display, m_all;
    ArgNumber m_TraceLevel{1, 8};
};

// The switches of the trace-class command, in declaration order, with the
// bit each stands for in the 16-bit class word and its shown name (none
// for the callback class, which is never shown).
struct UserTraceClass {
    const char* switchText;
    uint16_t bit;
    const char* shownAs;
};
inline constexpr std::array<UserTraceClass, 16> kUserTraceClasses{{
    {"pred_res", 0x0001, "PRED_RES "},
    {"prev_res", 0x0002, "PREV_RES "},
    {"pred_dial", 0x0004, "PRED_DLR "},
    {"prev_dial", 0x0008, "PREV_DLR "},
    {"cust_mgr", 0x0010, "CUST_MGR "},
    {"desk_mon", 0x0020, "DESK_MON "},
    {"callback", 0x0040, nullptr},
    {"port_mgr", 0x0100, "PORT_MGR "},
    {"call_mgr", 0x0200, "CALL_MGR "},
    {"sg_mon", 0x0080, "SG_MON "},
    {"telephony", 0x0400, "TELEPHONY "},
    {"cti", 0x0800, "CTI "},
    {"hux", 0x1000, "HUX "},
    {"port", 0x2000, "PORT "},
    {"sg", 0x4000, "SG "},
    {"dial_dist", 0x8000, "DIAL_DIST "},
}};
// "Current trace settings = " and the names of the set classes, in the
// order operators know them.
std::string FormatUserTraceClasses(uint16_t classes);

class QMDlr_UserTrace : public Command {
    PYX_DECLARE_COMMAND(QMDlr_UserTrace)
public:
    bool ValidateArguments(std::string& error) override;
    void Execute() override;
    void DeclareArguments() override;

private:
    bool AnyClassGiven() const;

    ArgBOOL m_on, m_off, m_display, m_all;
    std::array<ArgBOOL, kUserTraceClasses.size()> m_classes;
};
