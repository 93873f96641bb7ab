/*
 * Implements the monitor commands. Each is registered with a long name, a short name and a help
 * text, declares its parameters and switches before the base Command's, and acts in Execute.
 * Execute replies through MonitorSessionPrint, or changes server state: trace meters, scheduled
 * requests, the OVLMON message limit. MonitorSchedule validates the command line, builds a
 * MonitorScheduledRequest that holds only a weak reference to the calling session, fixes its start
 * and end times, and passes it to MonitorServer with a delay. The debug commands trace who asked
 * and then raise SIGTRAP, fail, or exit the process.
 */
#include "monitor/MonitorCommands.h"

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hux/OVLServer.h"
#include "logging/OVL.h"
#include "monitor/MonitorScheduledRequest.h"
#include "monitor/MonitorServer.h"
#include "monitor/TraceMeters.h"
#include "platform/ExitCodes.h"
#include "runtime/Reader.h"
#include "runtime/qrttimer/TimerMaster.h"

void MonitorCommandsLinked() {}

namespace {

// 3650 days of 86400 seconds. It is the end time given to repeating requests that have no explicit
// end.
constexpr int64_t kTenYears = 315360000;

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 1024-byte buffer; vsnprintf truncates longer output and still terminates it. The
// format attribute lets the compiler check the arguments against the format string.
std::string Printf(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// A switch that was not given counts as false, whatever its default value.
bool ValueIfSet(const ArgBOOL& arg) {
    return arg.IsSet() && arg.Value();
}

}  // namespace

PYX_IMPLEMENT_COMMAND(MonitorHelp, "monitor_help", "mhelp", "Displays Monitor Server help.");
PYX_IMPLEMENT_COMMAND(MonitorTerminateSession, "monitor_terminate", "mterminate",
                      "Terminate monitor session.");
PYX_IMPLEMENT_COMMAND(ListTraceMeters, "list_trace_meters", "ltm",
                      "List trace meters currently defined.");
PYX_IMPLEMENT_COMMAND(ControlTraceMeters, "control_trace_meters", "ctm", "Control trace meters.");
PYX_IMPLEMENT_COMMAND(MonitorSchedule, "monitor_schedule", "schedule",
                      "Schedule a monitor request.");
PYX_IMPLEMENT_COMMAND(MonitorCancelSchedule, "monitor_cancel_schedule", "cancel_schedule",
                      "Cancel scheduled monitor request.");
PYX_IMPLEMENT_COMMAND(MonitorListSchedule, "monitor_list_schedule", "list_schedule",
                      "List scheduled commands.");
PYX_IMPLEMENT_COMMAND(OVLSendTraceMsg, "ovltrace_msg", "ovltrace_msg",
                      "Perform OVLTraceMessage with provided string.");
PYX_IMPLEMENT_COMMAND(OVLDebugBreakNow, "dbg_break_now", "dbgbreaknow",
                      "Force a DebugBreak for monitored process.");
PYX_IMPLEMENT_COMMAND(OVLDebugFailNow, "dbg_fail_now", "dbgfailnow",
                      "Force a OVLFailMessage for monitored process.");
PYX_IMPLEMENT_COMMAND(OVLDebugExitNow, "dbg_exit_now", "dbgexitnow",
                      "Force a OVLExitProcess for monitored process.");
PYX_IMPLEMENT_COMMAND(OVLMonMaxMsgs, "set_ovlmon_max_msgs", "ovlmax",
                      "Set the max number of OVL messages to be sent to OVLMON clients.");

// Builds one line per command, plus the external help lines, sorts them all together, and prints
// them. Descriptors whose long name starts with '+' are left out.
void MonitorHelp::Execute() {
    std::vector<std::string> lines;
    ForEachCommandDescriptor([&](const CommandDescriptor& d) {
        if (d.longName[0] == '+') return;
        std::string line = d.longName;
        // The short name is added only if it exists and differs from the long name, so
        // "ovltrace_msg" appears once.
        if (d.shortName && std::strcmp(d.shortName, d.longName) != 0) {
            line += ", ";
            line += d.shortName;
        }
        line += ' ';
        // Pads to column 35 so the descriptions line up. For example, "list_trace_meters, ltm " is
        // 23 characters and gets 12 more spaces.
        if (line.size() < 35) line.append(35 - line.size(), ' ');
        line += d.description ? d.description : "";
        line += "\n";
        lines.push_back(std::move(line));
    });
    for (std::string& l : Reader::SafeGetExternalHelp(nullptr)) lines.push_back(l + "\n");
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) MonitorSessionPrint(GetSession(), l, false);
}

void MonitorTerminateSession::Execute() {
    if (MonitorSession* session = GetSession())
        session->RequestDrop();
    else
        MonitorSessionPrint(nullptr, "Invalid RemoteOVLSession.\n", false);
}

void ListTraceMeters::DeclareArguments() {
    AddSwitch("Description", "desc", m_desc);
    AddSwitch("Key", "key", m_key);
    AddSwitch(nullptr, "lastreset", m_lastReset);
    AddSwitch(nullptr, "reset", m_reset);
    AddSwitch(nullptr, "trace", m_trace);
    AddSwitch(nullptr, "nozero", m_nozero);
    AddSwitch(nullptr, "file", m_file);
    AddSwitch(nullptr, "path", m_path);
    AddSwitch(nullptr, "stats", m_stats);
    Command::DeclareArguments();
}

void ListTraceMeters::Execute() {
    TraceMeterListOptions o;
    // Switches read with ValueIfSet use their value. The ones read only with IsSet, such as nozero
    // and path, count by their presence alone.
    o.trace = ValueIfSet(m_trace);
    o.lastReset = ValueIfSet(m_lastReset);
    o.descFilter = m_desc.Value();
    o.keyGiven = m_key.IsSet();
    o.keyFilter = m_key.Value();
    o.reset = ValueIfSet(m_reset);
    o.nozero = m_nozero.IsSet();
    o.path = m_path.IsSet();
    o.file = m_file.IsSet();
    o.stats = m_stats.IsSet();
    // Each line is printed with the trace flag, so /trace also sends the listing to the trace.
    for (const std::string& l : ListTraceMeterLines(o))
        MonitorSessionPrint(GetSession(), l, o.trace);
}

void ControlTraceMeters::DeclareArguments() {
    AddSwitch(nullptr, "enable", m_enable);
    AddSwitch(nullptr, "disable", m_disable);
    AddSwitch(nullptr, "trace", m_trace);
    Command::DeclareArguments();
}

void ControlTraceMeters::Execute() {
    // Giving both switches is rejected before either takes effect. Giving neither does nothing.
    if (m_enable.IsSet() && m_disable.IsSet()) {
        MonitorSessionPrint(GetSession(), "Can't specify /enable and /disable.\n",
                            ValueIfSet(m_trace));
        return;
    }
    if (m_enable.IsSet()) EnableTraceMeters();
    if (m_disable.IsSet()) DisableTraceMeters();
}

void MonitorSchedule::DeclareArguments() {
    AddParameter("Command", m_command);
    AddParameter("CommandOptions", m_options);
    AddSwitch("StartDateTime", "start", m_start);
    AddSwitch("EndDateTime", "end", m_end);
    AddSwitch("Interval", "interval", m_interval);
    AddSwitch("NoTrace", "notrace", m_notrace);
    AddSwitch(nullptr, "detached", m_detached);
    Command::DeclareArguments();
}

void MonitorSchedule::Execute() {
    MonitorSession* session = GetSession();
    if (!IsKnownCommand(m_command.c_str())) {
        MonitorSessionPrint(
            session, Printf("MonitorSchedule:: Command %s unknown\n", m_command.c_str()), false);
        return;
    }
    // An interval of 0 means the request does not repeat.
    const int32_t interval = m_interval.IsSet() ? m_interval.Value() : 0;
    if (interval < 0) {
        // A negative interval would reschedule into the past on every run.
        MonitorSessionPrint(session,
                            Printf("MonitorSchedule:: Interval %d is negative\n", interval), false);
        return;
    }
    if (GetTimerMaster() == nullptr) {
        MonitorSessionPrint(session, "MonitorSchedule:: Timer service not running\n", false);
        return;
    }
    std::string line = m_command.Value();
    if (m_options.IsSet()) line += " " + m_options.Value();
    std::weak_ptr<MonitorSession> owner;
    // The request holds only a weak reference, so it does not keep a closed session alive.
    if (session) owner = session->weak_from_this();
    auto* request = new MonitorScheduledRequest(owner, line, interval, ValueIfSet(m_detached));
    if (m_notrace.IsSet()) request->m_trace = false;

    const int64_t now = MonitorServer::CurrentTime();
    // A start time in the past is moved to now, so start - now below is never negative and fits
    // the unsigned delay.
    const int64_t start = m_start.IsSet() ? std::max(m_start.Value(), now) : now;
    int64_t end = start;
    // An explicit end earlier than start is raised to start. A repeating request with no end runs
    // for ten years. Otherwise end equals start.
    if (m_end.IsSet())
        end = std::max(m_end.Value(), start);
    else if (m_interval.IsSet())
        end = start + kTenYears;
    request->m_startTime = start;
    request->m_endTime = end;
    // The delay is the seconds until start. For example, a start 100 seconds ahead gives 100, and
    // a past or missing start gives 0.
    MonitorServer::AddScheduledRequest(request, static_cast<uint32_t>(start - now));
}

void MonitorCancelSchedule::DeclareArguments() {
    AddParameter("CommandID", m_id);
    AddSwitch(nullptr, "all", m_all);
    Command::DeclareArguments();
}

void MonitorCancelSchedule::Execute() {
    // A given ID wins over /all. -1 asks MonitorServer to cancel every scheduled request.
    if (m_id.IsSet())
        MonitorServer::CancelSchedule(m_id.Value());
    else if (ValueIfSet(m_all))
        MonitorServer::CancelSchedule(-1);
    else
        MonitorSessionPrint(GetSession(), "CommandID or /All required\n", false);
}

void MonitorListSchedule::Execute() {
    MonitorServer::ListSchedule(GetSession());
}

void OVLSendTraceMsg::DeclareArguments() {
    AddParameter("String", m_string);
    Command::DeclareArguments();
}

void OVLSendTraceMsg::Execute() {
    // The text is passed as an argument to "%s", so any '%' in it prints literally.
    OVLTraceMessage("%s", m_string.c_str());
}

void OVLDebugCommand::DeclareArguments() {
    AddParameter("String", m_string);
    Command::DeclareArguments();
}

const char* OVLDebugCommand::User() {
    MonitorSession* session = GetSession();
    // Without a session, the trace names "UNKNOWN_USER".
    return session ? session->UserName().c_str() : "UNKNOWN_USER";
}

void OVLDebugBreakNow::Execute() {
    OVLTraceMessage("Monitored process requested to enter DebugBreak from user %s.", User());
    if (m_string.IsSet()) OVLTraceMessage("%s", m_string.c_str());
    // Without a debugger attached, the default action for SIGTRAP ends the process.
    std::raise(SIGTRAP);
}

void OVLDebugFailNow::Execute() {
    if (m_string.IsSet()) OVLTraceMessage("%s", m_string.c_str());
    // The optional text is traced before the fail message, so it is recorded first.
    OVLFailMessage("Monitored process requested to FAIL from user %s.", User());
}

void OVLDebugExitNow::Execute() {
    if (m_string.IsSet()) OVLTraceMessage("%s", m_string.c_str());
    OVLTraceMessage("Monitored process requested to Exit from user %s.", User());
    // Exits with the dedicated monitor exit code after tracing the user.
    OVLExitProcess(static_cast<int32_t>(ExitCode::MonitorExitRequest));
}

void OVLMonMaxMsgs::DeclareArguments() {
    AddParameter("MaxMsgs", m_max);
    Command::DeclareArguments();
}

void OVLMonMaxMsgs::Execute() {
    const int32_t value = m_max.Value();
    // Zero and negative values are rejected and leave the limit unchanged.
    if (value <= 0) {
        MonitorSessionPrint(GetSession(), "Must specify a positive value \n", false);
        return;
    }
    const char* warning = "";
    // 1 to 100 gets the low-value warning, above 5000 gets the high-value warning, and 101 to 5000
    // gets none. The new value is applied in every one of these cases.
    if (value <= 100)
        warning = "Warning: You have specified a low value.  Recommended value is 5000.\n";
    else if (value > 5000)
        warning =
            "Warning: You have specified a higher than recommended value of 5000.  Too many OVL "
            "messages may impact your system.\n";
    char reply[256];
    std::snprintf(reply, sizeof reply,
                  "%sMax number of OVLMON messages to be sent to the OVLMON clients is set to %d "
                  "successfully.\n",
                  warning, value);
    // The limit is set before the reply is printed, and the reply also goes to the trace.
    OVLServerSetMaxMsgs(value);
    MonitorSessionPrint(GetSession(), reply, true);
}
