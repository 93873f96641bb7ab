/*
 * Implements the dialer's console debug commands. Each dump validates its switches, and its
 * BuildRequest fills a DebugRequest with a code and arguments and names the word that will carry
 * the ticket. QMDlr_DumpCommand::Execute then sends the request through RunDebugRequest and shows
 * the answer. The shut-down command either signals the dialer or sets a dialer state through the
 * dispatch thread. The trace-level command edits the process's trace mask through QM_TraceHelper,
 * and the trace-class command rewrites a two-byte class word in the registry. Every Execute holds
 * the recursive console command lock for its whole run.
 */
#include "dialer/operations/DialerDebugCommands.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "dialer/base/DialerComponents.h"
#include "dialer/base/DialerGlobals.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/operations/DebugRequestReply.h"
#include "logging/OVL.h"
#include "platform/Registry.h"
#include "runtime/Reader.h"

namespace {

// Trace-mask key of the dialer process: node and process as operators'
// tools have always named them.
constexpr const char kTraceNode[] = "Dialer";
constexpr const char kTraceProcess[] = "qmDialer";
constexpr const char kUserDataValue[] = "OVLUserData";
// The order classes are shown in.
constexpr uint16_t kShowOrder[] = {0x0800, 0x0010, 0x0020, 0x0400, 0x1000, 0x2000, 0x0100, 0x0200,
                                   0x0004, 0x0001, 0x0008, 0x0002, 0x0080, 0x4000, 0x8000};

// The session's output when the command came through one, else the log.
void Reply(Command& command, const std::string& text) {
    Reader* reader = command.GetReader();
    // Text that lacks a final newline gets one; empty text becomes a single newline.
    const bool ended = !text.empty() && text.back() == '\n';
    // A command with no reader, or whose reader has no output buffer, answers into the trace log
    // instead.
    if (std::string* out = reader != nullptr ? reader->Output() : nullptr)
        *out += ended ? text : text + "\n";
    else
        OVLTraceMessage("%s", text.c_str());
}

void CopyText(char (&to)[50], const std::string& from) {
    // At most 49 characters are copied and the last byte is always the terminator, so a
    // 60-character argument is sent as its first 49.
    std::strncpy(to, from.c_str(), sizeof to - 1);
    to[sizeof to - 1] = '\0';
}

std::string UserDataKeyPath() {
    // The instance name is part of the path, so each dialer instance keeps its own class word.
    return "Software\\Quorvex Systems, Inc.\\PYX\\" + DialerInstanceName() +
           "\\Dialer\\OVL\\CurrentVersion\\Library\\Processes\\" + kTraceProcess;
}

}  // namespace

// Here rather than beside the ticket board: the console calls it, which
// keeps this file, and so the commands' registration, in the program.
void InstallDebugReplies() {
    // From here on the dispatch thread's debug replies reach the waiting command by ticket;
    // UninstallDebugReplies passes null instead.
    CDispatchBase::SetDebugReply(&DeliverDebugReply);
}

void UninstallDebugReplies() {
    CDispatchBase::SetDebugReply(nullptr);
}

// ---- the dumps -------------------------------------------------------------------

void QMDlr_DumpCommand::Execute() {
    // Held across both posting and waiting, so a second console command waits until this one has
    // its answer or its timeout.
    std::lock_guard<std::recursive_mutex> serial(DialerConsoleCommandLock());
    DebugRequest request;
    // The returned member pointer names the word in which RunDebugRequest stores the ticket; the
    // other words keep the command's arguments.
    int32_t DebugRequest::*session = BuildRequest(request);
    Reply(*this, RunDebugRequest(request, session));
}

PYX_IMPLEMENT_COMMAND(QMDlr_DumpPortMan, "qm_dump_port_map", "dumpmap",
                      "Dump the contents of the Port in PortManager-- / All or one / portid "
                      "<portid> in the dialer.");

void QMDlr_DumpPortMan::DeclareArguments() {
    AddSwitch(nullptr, "all", m_all);
    AddSwitch(nullptr, "bin", m_bin);
    AddSwitch("m_PortId", "portid", m_PortId);
    Command::DeclareArguments();
}

bool QMDlr_DumpPortMan::ValidateArguments(std::string& error) {
    // Exactly one of /all and /portid must be given; /bin may go with either.
    if (m_all.Value() && m_PortId.IsSet()) {
        error = "Can only select one to dump either /all or /portid <portid>";
        return false;
    }
    if (!m_all.Value() && !m_PortId.IsSet()) {
        error = "Either /all or /portid <portid> must be specified.";
        return false;
    }
    return true;
}

int32_t DebugRequest::*QMDlr_DumpPortMan::BuildRequest(DebugRequest& r) {
    r.code = 20;
    // With /all no port is named, and -1 is sent in its place.
    r.word1 = m_PortId.IsSet() ? m_PortId.Value() : -1;
    r.word3 = m_bin.Value() ? 1 : 0;
    // word1 carries the port, so the ticket goes in word2.
    return &DebugRequest::word2;
}

PYX_IMPLEMENT_COMMAND(QMDlr_DumpCallMan, "qm_dump_calls", "dumpcalls",
                      "Dump the contents of the CCalls in Corvane-- / All or one / conndeviceid "
                      "<portid> in the dialer.");

void QMDlr_DumpCallMan::DeclareArguments() {
    AddSwitch(nullptr, "all", m_all);
    AddSwitch("m_connDeviceId", "conndeviceid", m_connDeviceId);
    Command::DeclareArguments();
}

bool QMDlr_DumpCallMan::ValidateArguments(std::string& error) {
    if (m_all.Value() && m_connDeviceId.IsSet()) {
        error = "Can only select one to dump either /all or /conndeviceid <conndeviceid>";
        return false;
    }
    if (!m_all.Value() && !m_connDeviceId.IsSet()) {
        error = "Either /all or /conndeviceid <conndeviceid> must be specified.";
        return false;
    }
    return true;
}

int32_t DebugRequest::*QMDlr_DumpCallMan::BuildRequest(DebugRequest& r) {
    // The request code depends on whether a device was named; the name travels in the text field,
    // cut to 49 characters.
    if (m_connDeviceId.IsSet()) {
        r.code = 30;
        CopyText(r.text, m_connDeviceId.Value());
    } else {
        r.code = 40;
    }
    return &DebugRequest::word2;
}

PYX_IMPLEMENT_COMMAND(QMDlr_DumpConfig, "qm_dump_config", "dumpconf", "Dump current dialer config");

int32_t DebugRequest::*QMDlr_DumpConfig::BuildRequest(DebugRequest& r) {
    r.code = 50;
    return &DebugRequest::word1;
}

PYX_IMPLEMENT_COMMAND(QMDlr_DumpRecords, "qm_dumprecords", "dumprec",
                      "Dump customer records for skill group-- / skill <skill group id>");

void QMDlr_DumpRecords::DeclareArguments() {
    AddSwitch("m_Skill", "skill", m_Skill);
    Command::DeclareArguments();
}

bool QMDlr_DumpRecords::ValidateArguments(std::string& error) {
    if (m_Skill.IsSet()) return true;
    error = "Dump records needs /skill <skill group id>.";
    return false;
}

int32_t DebugRequest::*QMDlr_DumpRecords::BuildRequest(DebugRequest& r) {
    r.code = 60;
    // The skill group takes word2, so the ticket goes in word1.
    r.word2 = m_Skill.Value();
    return &DebugRequest::word1;
}

PYX_IMPLEMENT_COMMAND(QMDlr_DumpSkillAllocation, "qm_dump_skill_alloc", "dumpalloc",
                      "Dump skill group port allocation statistics");

void QMDlr_DumpSkillAllocation::DeclareArguments() {
    AddSwitch(nullptr, "stat", m_stat);
    Command::DeclareArguments();
}

int32_t DebugRequest::*QMDlr_DumpSkillAllocation::BuildRequest(DebugRequest& r) {
    r.code = 70;
    r.word2 = m_stat.Value() ? 1 : 0;
    return &DebugRequest::word1;
}

PYX_IMPLEMENT_COMMAND(QMDlr_DumpTelephonyChannels, "qm_dump_tel_channels", "dumpchannels",
                      "Dump telephony channels(KOVA only)");

int32_t DebugRequest::*QMDlr_DumpTelephonyChannels::BuildRequest(DebugRequest& r) {
    r.code = 80;
    return &DebugRequest::word1;
}

PYX_IMPLEMENT_COMMAND(QMDlr_DumpTalkingAgents, "qm_dump_talking_agents", "dumptalk",
                      "Dump all talking agents and associated customer data");

void QMDlr_DumpTalkingAgents::DeclareArguments() {
    AddSwitch(nullptr, "bin", m_bin);
    Command::DeclareArguments();
}

int32_t DebugRequest::*QMDlr_DumpTalkingAgents::BuildRequest(DebugRequest& r) {
    r.code = 90;
    r.word2 = m_bin.Value() ? 1 : 0;
    return &DebugRequest::word1;
}

PYX_IMPLEMENT_COMMAND(QMDlr_DumpErrorTraces, "qm_dump_trace", "dumptrace",
                      "Dump error traces still cached in memory - / all / find string");

void QMDlr_DumpErrorTraces::DeclareArguments() {
    AddSwitch(nullptr, "all", m_all);
    AddSwitch("m_Search", "find", m_Search);
    Command::DeclareArguments();
}

bool QMDlr_DumpErrorTraces::ValidateArguments(std::string& error) {
    // /all and /find are exclusive, and one of them is required.
    if (!m_all.Value() && !m_Search.IsSet()) {
        error = "error: at least one parameter must be specified (/all or /find \"string\")";
        return false;
    }
    if (m_all.Value() && m_Search.IsSet()) {
        error = "error: only one parameter may be entered (/all or /find \"string\")";
        return false;
    }
    // A one-character search such as "/find x" is refused here, before anything is posted.
    if (m_Search.IsSet() && m_Search.Value().size() < 2) {
        error = "error: search string must be at least 2 characters long";
        return false;
    }
    return true;
}

int32_t DebugRequest::*QMDlr_DumpErrorTraces::BuildRequest(DebugRequest& r) {
    r.code = 100;
    // Both flags are sent; after validation exactly one of them is 1.
    r.word2 = m_all.Value() ? 1 : 0;
    r.word3 = m_Search.IsSet() ? 1 : 0;
    // The search string goes in the text field, cut to 49 characters.
    if (m_Search.IsSet()) CopyText(r.text, m_Search.Value());
    return &DebugRequest::word1;
}

PYX_IMPLEMENT_COMMAND(QMDlr_DumpPerfMon, "qm_dump_perfmon", "dumpperf", "Dump PerMon Counters");

int32_t DebugRequest::*QMDlr_DumpPerfMon::BuildRequest(DebugRequest& r) {
    r.code = 110;
    return &DebugRequest::word1;
}

PYX_IMPLEMENT_COMMAND(QMDlr_DumpCMConnection, "qm_dump_CMConnected", "dumpCMConnected",
                      "Dump Campaign manager Active side to which Dialer connects");

int32_t DebugRequest::*QMDlr_DumpCMConnection::BuildRequest(DebugRequest& r) {
    r.code = 140;
    return &DebugRequest::word1;
}

// ---- forced shut-down ------------------------------------------------------------

PYX_IMPLEMENT_COMMAND(QMDlr_Shutdown, "qm_shutdown", "shutdown",
                      "Force dialer to simulate node manager shutdown request");

void QMDlr_Shutdown::DeclareArguments() {
    AddSwitch("m_DialerStatus", "status", m_DialerStatus);
    Command::DeclareArguments();
}

void QMDlr_Shutdown::Execute() {
    std::lock_guard<std::recursive_mutex> serial(DialerConsoleCommandLock());
    DialerComponents& c = GetDialerComponents();
    // Without /status the dialer object is asked to shut down; when that object is gone, the
    // answer is that the dialer is stopping.
    if (!m_DialerStatus.IsSet()) {
        if (IDialerControl* dialer = c.dialer.load())
            dialer->SignalShutdown();
        else
            Reply(*this, kDialerStoppingReply);
        return;
    }
    CDispatch* dispatch = DispatchPointer().load();
    // With /status, a missing or stopped dispatch thread gets the stopping reply, and no state is
    // set.
    if (dispatch == nullptr || dispatch->IsStopped()) {
        Reply(*this, kDialerStoppingReply);
        return;
    }
    // For the restrictive maintenance state, the restrictive-dialing thread is started before the
    // state is set; when there is no distributor, the state is still set.
    if (m_DialerStatus.Value() == DIALER_STATE_MM_RESTRICTIVE)
        if (IDialerDistributor* d = c.distributor.load()) d->StartRestrictiveDialingThread();
    dispatch->SetDialerState(m_DialerStatus.Value());
}

// ---- trace levels ----------------------------------------------------------------

PYX_IMPLEMENT_COMMAND(QMDlr_TraceLevel, "qm_debug_trace", "debugt",
                      "Set the current Tovik trace levels-- / On or / Off <TraceNum> in the "
                      "dialer.");

void QMDlr_TraceLevel::DeclareArguments() {
    AddSwitch(nullptr, "on", m_on);
    AddSwitch(nullptr, "off", m_off);
    AddSwitch(nullptr, "display", m_display);
    AddSwitch(nullptr, "all", m_all);
    AddSwitch("m_TraceLevel", "tracelevel", m_TraceLevel);
    Command::DeclareArguments();
}

bool QMDlr_TraceLevel::ValidateArguments(std::string& error) {
    // /display skips every other check, and giving both /on and /off passes validation.
    if (m_display.Value()) return true;
    if (m_all.Value() && m_TraceLevel.IsSet()) {
        error = "Can only select one to set either /all or /tracelevel <TraceNum>";
        return false;
    }
    if (!m_all.Value() && !m_TraceLevel.IsSet()) {
        error = "Either /all or /tracelevel <TraceNum> must be specified.";
        return false;
    }
    if (!m_on.Value() && !m_off.Value()) {
        error = "Have to select /on or /off.";
        return false;
    }
    return true;
}

void QMDlr_TraceLevel::Execute() {
    std::lock_guard<std::recursive_mutex> serial(DialerConsoleCommandLock());
    // The mask is read even for /display and written back only when a level was changed; the
    // settings are formatted after Close.
    Open(kTraceNode, kTraceProcess, DialerInstanceName().c_str());
    ReadMask();
    if (!m_display.Value()) {
        // Only m_on's value is passed, so /off takes effect only when /on is absent.
        SetProcBit(m_TraceLevel.Value(), m_all.Value(), m_on.Value());
        WriteMask();
    }
    Close();
    std::string settings;
    FormatSettings(settings);
    Reply(*this, settings);
}

// ---- trace classes ---------------------------------------------------------------

PYX_IMPLEMENT_COMMAND(QMDlr_UserTrace, "qm_debug_class", "debugc",
                      "Enable / Disable individual class trace levels-- / On or / Off <Classnm> "
                      "in the dialer.");

std::string FormatUserTraceClasses(uint16_t classes) {
    std::string text = "Current trace settings = ";
    // Each bit of kShowOrder is matched against the class table, and a set bit with a shown name
    // adds that name with its trailing space. For 0x4801 the text is "Current trace settings = CTI
    // PRED_RES SG " plus a newline; for 0 it is the prefix and a newline.
    for (uint16_t bit : kShowOrder)
        for (const UserTraceClass& c : kUserTraceClasses)
            if (c.bit == bit && (classes & bit) != 0 && c.shownAs != nullptr) text += c.shownAs;
    return text + "\n";
}

void QMDlr_UserTrace::DeclareArguments() {
    AddSwitch(nullptr, "on", m_on);
    AddSwitch(nullptr, "off", m_off);
    AddSwitch(nullptr, "display", m_display);
    AddSwitch(nullptr, "all", m_all);
    // The switch of table entry i is bound to m_classes[i]; Execute relies on the same index to
    // find that entry's bit.
    for (size_t i = 0; i < kUserTraceClasses.size(); ++i)
        AddSwitch(nullptr, kUserTraceClasses[i].switchText, m_classes[i]);
    Command::DeclareArguments();
}

bool QMDlr_UserTrace::AnyClassGiven() const {
    for (const ArgBOOL& a : m_classes)
        if (a.Value()) return true;
    return false;
}

bool QMDlr_UserTrace::ValidateArguments(std::string& error) {
    if (m_display.Value()) return true;
    // The same rules as the trace-level command, with the class switches in place of /tracelevel.
    if (m_all.Value() && AnyClassGiven()) {
        error = "Can only select either /all or individual classes";
        return false;
    }
    if (!m_all.Value() && !AnyClassGiven()) {
        error = "Either /all or individual classes must be specified.";
        return false;
    }
    if (!m_on.Value() && !m_off.Value()) {
        error = "Have to select /on or /off.";
        return false;
    }
    return true;
}

// The class word is the value's first two bytes, high byte first; a change
// writes those two bytes back as the whole value.
void QMDlr_UserTrace::Execute() {
    std::lock_guard<std::recursive_mutex> serial(DialerConsoleCommandLock());
    reg::HKEY key = nullptr;
    const bool open =
        reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, UserDataKeyPath().c_str(), 0,
                          reg::KEY_READ | reg::KEY_SET_VALUE, &key) == reg::ERROR_SUCCESS;
    std::vector<uint8_t> value;
    uint32_t type = reg::REG_BINARY;
    uint32_t size = 0;
    // The first query only learns the size; a size of zero or a failing second read leaves the
    // value empty.
    if (open &&
        reg::RegQueryValueEx(key, kUserDataValue, &type, nullptr, &size) == reg::ERROR_SUCCESS) {
        value.resize(size);
        if (size == 0 || reg::RegQueryValueEx(key, kUserDataValue, &type, value.data(), &size) !=
                             reg::ERROR_SUCCESS)
            value.clear();
        else
            value.resize(size);
    }
    // A missing or empty value is written back as binary.
    if (value.empty()) type = reg::REG_BINARY;
    // Zero padding makes a missing value read as class word 0, and a one-byte value 0x12 read as
    // 0x1200.
    if (value.size() < 2) value.resize(2, 0);
    // Bytes 00,01,aa,bb give the word 0x0001; any bytes past the second are ignored.
    uint16_t classes = static_cast<uint16_t>((value[0] << 8) | value[1]);

    if (!m_display.Value()) {
        uint16_t given = 0;
        for (size_t i = 0; i < m_classes.size(); ++i)
            if (m_classes[i].Value()) given |= kUserTraceClasses[i].bit;
        // /on with /all sets every bit, and /off with /all clears every bit; otherwise only the
        // named classes change. For example, 0x0001 with /on /cti /sg gains 0x4800 and becomes
        // 0x4801.
        if (m_on.Value()) {
            if (m_all.Value()) classes = 0xFFFF;
            classes |= given;
        } else {
            classes &= static_cast<uint16_t>(~given);
            if (m_all.Value()) classes = 0;
        }
        // Only these two bytes are written, so after that example 00,01,aa,bb becomes 48,01 and
        // the trailing bytes are gone.
        const uint8_t word[2] = {static_cast<uint8_t>(classes >> 8),
                                 static_cast<uint8_t>(classes & 0xFF)};
        // When the key could not be opened, nothing is read or written, yet the reply still shows
        // the word computed from 0.
        if (open) reg::RegSetValueEx(key, kUserDataValue, type, word, sizeof word);
    }
    if (open) reg::RegCloseKey(key);
    Reply(*this, FormatUserTraceClasses(classes));
}
