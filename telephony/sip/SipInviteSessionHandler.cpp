/*
 * Turns the user agent's invite-session callbacks into dialer port actions. Each callback finds
 * the CSipPort through the session's dialog set, records what the message carries (gateway host,
 * Q.850 cause, response code), then posts a call result or moves the line state. Provisional and
 * 2xx responses feed ProcessCPAEnablement, which keeps the server's CPA-disabled host list and the
 * port's announced and pending flags. UPDATE bodies then drive call progress analysis through
 * ProcessCPAStart and ProcessCPAResult, terminations map to results through kTerminated, and REFER
 * answers and NOTIFY fragments drive the transfer states.
 */
#include "telephony/sip/SipInviteSessionHandler.h"

#include <cstdlib>
#include <cstring>

#include "events/CTelephonyEvent.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/DialerAppDialogSet.h"
#include "telephony/sip/SipCallResults.h"
#include "telephony/sip/SipCoreServices.h"
#include "telephony/sip/SipInviteSession.h"

namespace {

// Row order matters because FindCpaText takes the first row whose text occurs anywhere in the
// body. "AsmT" must stay above "Asm", which it contains, and a body holding "LS" anywhere matches
// the first row before any other. Each row gives whether a 2xx must have arrived, the line state
// set on a verdict, the result posted and the rule ProcessCPAResult applies.
constexpr SipCpaTextRow kCpaTexts[] = {
    {"LS", true, SIP_LINESTATE_CPA_DETECTED, CPR_VOICE, SipCpaRule::Plain},
    {"LV", true, SIP_LINESTATE_CPA_DETECTED, CPR_VOICE, SipCpaRule::LowVoice},
    {"AsmT", true, SIP_LINESTATE_CPA_ASM_DETECTED, CPR_ANSWERING_MACHINE, SipCpaRule::AsmTone},
    {"Asm", true, SIP_LINESTATE_CPA_ASM_DETECTED, CPR_ANSWERING_MACHINE, SipCpaRule::Asm},
    {"SitIC", false, SIP_LINESTATE_CPA_DETECTED, CPR_NUMBER_NOT_ALLOCATED, SipCpaRule::Plain},
    {"SitNC", false, SIP_LINESTATE_CPA_DETECTED, CPR_NODIALTONE, SipCpaRule::Plain},
    {"SitVC", false, SIP_LINESTATE_CPA_DETECTED, CPR_NUMBER_NOT_ALLOCATED, SipCpaRule::Plain},
    {"SitRO", false, SIP_LINESTATE_CPA_DETECTED, CPR_NUMBER_NOT_ALLOCATED, SipCpaRule::Plain},
    {"SitMT", false, SIP_LINESTATE_CPA_DETECTED, CPR_NUMBER_NOT_ALLOCATED, SipCpaRule::Plain},
    {"FT", false, SIP_LINESTATE_CPA_DETECTED, CPR_FAX, SipCpaRule::Plain},
    {"Piano", false, SIP_LINESTATE_CPA_DETECTED, CPR_NUMBER_NOT_ALLOCATED, SipCpaRule::Piano},
};

// A row applies when the reason matches and the port's line state lies in the inclusive range from
// the second to the third column, so it depends on the numeric order of the line-state constants;
// the first matching row wins. For example, CANCELLED in RING_IN gives CPR_NOANSWER, and
// PEER_ENDED in REFER_SENT gives CPR_STOPPED.
constexpr SipTerminatedRow kTerminated[] = {
    {SIP_TERM_PEER_ENDED, SIP_LINESTATE_OFF_HOOK, SIP_LINESTATE_RING_IN, CPR_RING_OUT},
    {SIP_TERM_PEER_ENDED, SIP_LINESTATE_CONNECTED, SIP_LINESTATE_CPA_DETECTED, CPR_STOPPED},
    {SIP_TERM_PEER_ENDED, SIP_LINESTATE_REFER_SENT, SIP_LINESTATE_REFER_SENT, CPR_STOPPED},
    {SIP_TERM_PEER_ENDED, SIP_LINESTATE_CPA_ASM_DETECTED, SIP_LINESTATE_CPA_ASM_DETECTED,
     CPR_NETWORK_ANSWERING_MACHINE},
    {SIP_TERM_GENERAL_FAILURE, SIP_LINESTATE_CPA_ASM_DETECTED, SIP_LINESTATE_CPA_ASM_DETECTED,
     CPR_NETWORK_ANSWERING_MACHINE},
    {SIP_TERM_GENERAL_FAILURE, SIP_LINESTATE_CPA_START, SIP_LINESTATE_CPA_START, CPR_STOPPED},
    {SIP_TERM_CANCELLED, SIP_LINESTATE_OFF_HOOK, SIP_LINESTATE_OFF_HOOK, CPR_RING_OUT},
    {SIP_TERM_CANCELLED, SIP_LINESTATE_RING_IN, SIP_LINESTATE_RING_IN, CPR_NOANSWER},
};

// Causes in this list mark a number not allocated in a provisional, or in a failure response with
// status 183. The cause below counts only in a provisional. Cause 0, which is returned when no
// Q.850 reason is found, matches neither.
constexpr int32_t kEarlyInvalidCauses[] = {1, 4, 22, 28};
constexpr int32_t kProvisionalOnlyCause = 127;

// Keys that SaveCPADebuggingData copies from a CPA result UPDATE into the customer record; a key
// absent from the body is stored as 0.
constexpr const char* kCpaDebugKeys[] = {
    "pickupT",      "maxActGlitchT", "numActGlitch", "valSpeechT", "maxPSSGlitchT",
    "numPSSGlitch", "silenceP",      "termToneDetT", "noiseTH",    "actTh"};

void Trace(const char* name, const SipMsg& m) {
    // The summary is built only for a line that is written.
    if (TraceEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2))
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, 0, "%s%s", name, m.Brief().c_str());
}

bool BodyHas(const SipMsg& m, const char* text) {
    return m.body.find(text) != std::string::npos;
}

}  // namespace

// A null body finds nothing. Otherwise strstr picks the first row, in kCpaTexts order, whose text
// is a substring of the body.
const SipCpaTextRow* FindCpaText(const char* body) {
    if (!body) return nullptr;
    for (const SipCpaTextRow& row : kCpaTexts)
        if (std::strstr(body, row.text)) return &row;
    return nullptr;
}

// A general failure without a message posts nothing. A 481 while the line is between CONNECTED and
// CPA_ASM_DETECTED gives CPR_ERROR ahead of the table. Every other case takes the first
// kTerminated row that fits, or 0 when none does, and 0 makes the caller post no result. Example:
// a 481 in CONNECTED returns CPR_ERROR, and onTerminated then records 481.
int32_t LookupTerminatedResult(int32_t reason, int32_t lineState, bool hasMessage, int32_t status) {
    if (reason == SIP_TERM_GENERAL_FAILURE) {
        if (!hasMessage) return 0;
        if (status == 481 && lineState >= SIP_LINESTATE_CONNECTED &&
            lineState <= SIP_LINESTATE_CPA_ASM_DETECTED)
            return CPR_ERROR;
    }
    for (const SipTerminatedRow& row : kTerminated)
        if (row.reason == reason && lineState >= row.firstState && lineState <= row.lastState)
            return row.result;
    return 0;
}

bool IsEarlyInvalidCause(int32_t cause, bool provisional) {
    for (int32_t c : kEarlyInvalidCauses)
        if (c == cause) return true;
    return provisional && cause == kProvisionalOnlyCause;
}

// Walks every Reason value, tracing each one, and keeps the cause of the last value whose text
// holds "Q.850", so a later Q.850 reason overrides an earlier one. When none matches, found is set
// false and 0 is returned.
int32_t LastQ850Cause(const SipMsg& msg, bool* found) {
    int32_t cause = 0;
    bool any = false;
    for (const std::string& value : msg.reasons) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, 0, "(SipISH)\tReason: %s",
                       value.c_str());
        // The trace line cut to 99 characters is what is examined.
        std::string seen = ("(SipISH)\tReason: " + value).substr(0, 99);
        // The prefix "(SipISH)", a tab and "Reason: " take 17 of the 99 characters, so only the
        // first 82 characters of the value are searched and parsed.
        if (seen.find("Q.850") == std::string::npos) continue;
        any = true;
        cause = CSipUATelephonyServer::ParseKeyValue(seen.data());
    }
    if (found) *found = any;
    return cause;
}

// Reads from the first occurrence of the key: the first '=' after it, even past the key's line,
// then the text up to the next newline, or to the end when none follows, since substr clamps the
// npos length. strtol stops at the first non-digit, so "pickupT=350ms" gives 350. Text without a
// number gives 0, as does a missing key or '='.
int32_t CpaDebugValue(const std::string& body, const char* key) {
    size_t k = body.find(key);
    if (k == std::string::npos) return 0;
    size_t eq = body.find('=', k);
    if (eq == std::string::npos) return 0;
    std::string value = body.substr(eq + 1, body.find('\n', eq + 1) - eq - 1);
    return static_cast<int32_t>(std::strtol(value.c_str(), nullptr, 10));
}

// A null session, dialog set or port gives nullptr. The To and From users are traced only when a
// message is passed.
CSipPort* SipInviteSessionHandler::FindPort(SipInviteSession* session, const SipMsg* msg) {
    DialerAppDialogSet* ds = session ? session->GetAppDialogSet() : nullptr;
    CSipPort* port = ds ? ds->GetPort() : nullptr;
    if (!port) {
        if (msg)
            TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, 0,
                           "(SipISH)\tUnable to find SIP port for h_To: [%s], h_From: [%s].",
                           msg->toUser.c_str(), msg->fromUser.c_str());
        return nullptr;
    }
    TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(),
                   "(SipISH)\tSIP port: [%03d], station: [%s], state: [%s].", port->GetPortId(),
                   port->GetStationName(), port->GetLineStateName());
    return port;
}

void SipInviteSessionHandler::onNewSession(SipInviteSession* session, const SipMsg& response) {
    Trace("(SipISH)\tonNewSession: ", response);
    if (!session || !session->IsValid()) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, 0,
                       "(SipISH)\tWARNING: Invalid ClientInviteSessionHandle to find SIP port for "
                       "h_To: [%s], h_From: [%s].",
                       response.toUser.c_str(), response.fromUser.c_str());
        return;
    }
    if (CSipPort* port = FindPort(session, &response)) port->onOffHook(session);
}

// Order matters here. The gateway host and any Q.850 cause are stored first, so a
// number-not-allocated result posted for an early invalid cause carries them. That result skips
// alerting, CPA enablement and onOffered.
void SipInviteSessionHandler::onProvisional(SipInviteSession* session, const SipMsg& response) {
    Trace("(SipISH)\tonProvisional: ", response);
    CSipPort* port = FindPort(session, &response);
    if (!port) return;
    if (response.status >= 180 && response.status <= 183)
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(),
                       "(SipISH)\tonProvisional(): received: [%d] response from gateway.",
                       response.status);
    if (response.contactHosts.size() == 1)
        port->SetGWHost(response.contactHosts[0].substr(0, 19).c_str());
    else
        TraceIfEnabled(
            TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(), "%s",
            "(SipISH)\tonProvisional(): Size of contacts is either 0 or greater than 1.");
    bool found = false;
    const int32_t cause = LastQ850Cause(response, &found);
    if (found) port->SetQ850Cause(cause);
    // A provisional carrying any of the listed causes, 127 included, ends the attempt here with
    // response code 183 recorded.
    if (!response.reasons.empty() && IsEarlyInvalidCause(cause, true)) {
        port->SetSIPResponseCode(183);
        port->SetQ850Cause(cause);
        port->PostResult(CPR_NUMBER_NOT_ALLOCATED);
        return;
    }
    if (ISipCorePort* core = port->GetCorePort())
        if (ISipCustomerRecord* r = core->GetCustomerRecord()) r->SetAlerting(true);
    ProcessCPAEnablement(response, port);
    port->onOffered(session, response);
}

// The 2xx is checked for the CPA announcement only while the port's announced flag is clear.
// ProcessCPAEnablement calls SetCPAAnnounced(true) on an announcement, and without one only on a
// port whose CPA is disabled.
void SipInviteSessionHandler::onConnected(SipInviteSession* session, const SipMsg& response) {
    Trace("(SipISH)\tonConnected: ", response);
    CSipPort* port = FindPort(session, &response);
    if (!port) return;
    if ((port->GetFlags() & SIP_PORT_FLAG_CPA_ANNOUNCED) == 0) ProcessCPAEnablement(response, port);
    port->onConnected(session, response);
}

// The gateway host comes from the To host, and the last Q.850 cause is stored before anything is
// posted. A 183 with a first-list cause ends as number not allocated; 127 does not count here.
void SipInviteSessionHandler::onFailure(SipInviteSession* session, const SipMsg& response) {
    Trace("(SipISH)\tonFailure: ", response);
    CSipPort* port = FindPort(session, &response);
    if (!port) return;
    port->SetGWHost(response.toHost.substr(0, 19).c_str());
    bool found = false;
    const int32_t cause = LastQ850Cause(response, &found);
    if (found) port->SetQ850Cause(cause);
    if (response.status == 183 && IsEarlyInvalidCause(cause, false)) {
        port->SetSIPResponseCode(183);
        port->SetQ850Cause(cause);
        port->PostResult(CPR_NUMBER_NOT_ALLOCATED);
        return;
    }
    // A 420 naming 100rel as unsupported records SIP_FAILURE_NO_100REL; the result is still looked
    // up and posted below.
    if (response.status == 420)
        for (const std::string& t : response.unsupported)
            if (t == "100rel") port->SetSIPFailureCode(SIP_FAILURE_NO_100REL);
    if (response.status == 502 || response.status == 503) m_pServer->AddResourceNotAvailable();
    // The server maps the status, the cause and the port's call stage to a customer result, which
    // is converted to the telephony result posted.
    const int32_t result = TelephonyResultForCustomerResult(
        m_pServer->LookupCallResult(response.status, cause, port->GetCallStage()));
    // The record may be closed and sent the moment the result is posted:
    // everything it takes from the response is written first.
    port->SetSIPResponseCode(response.status);
    port->PostResult(result);
    port->onFailure(response);
}

void SipInviteSessionHandler::onTerminated(SipInviteSession* session, SipTerminatedReason reason,
                                           const SipMsg* msg) {
    TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, 0, "(SipISH)\tonTerminated: %d %s",
                   static_cast<int>(reason), msg ? msg->Brief().c_str() : "");
    // The port is found directly rather than through FindPort, so no message users are traced. A
    // port cleared from the dialog set after a completed transfer stops here.
    DialerAppDialogSet* ds = session ? session->GetAppDialogSet() : nullptr;
    CSipPort* port = ds ? ds->GetPort() : nullptr;
    if (!port) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, 0, "%s",
                       "(SipISH)\tUnable to find SIP port.");
        return;
    }
    const int32_t state = port->GetLineState();
    // Among the declared reasons, only SIP_TERM_ENDED reaches this branch, and it posts no result.
    if (reason != SIP_TERM_PEER_ENDED && reason != SIP_TERM_GENERAL_FAILURE &&
        reason != SIP_TERM_CANCELLED) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(),
                       "(SipISH)\tWARNING: Reason code: [%d], not handled for SIP port: [%03d].",
                       static_cast<int>(reason), port->GetPortId());
    } else {
        const int32_t result =
            LookupTerminatedResult(reason, state, msg != nullptr, msg ? msg->status : 0);
        // No kTerminated row yields CPR_ERROR, so this pairing means the 481 rule fired.
        if (reason == SIP_TERM_GENERAL_FAILURE && msg && msg->status == 481 && result == CPR_ERROR)
            port->SetSIPResponseCode(481);
        if (result != 0) port->PostResult(result);
    }
    port->onIdle();
}

// An "event=enabled" body removes each Contact host from the server's CPA-disabled list, skipped
// while that list is empty. It then marks the port announced and clears gateway CPA pending unless
// the port's CPA is disabled. Without it, each Contact host is added to the list and pending is
// set, while announced is set only on a CPA-disabled port, so onConnected checks the 2xx again.
void SipInviteSessionHandler::ProcessCPAEnablement(const SipMsg& response, CSipPort* port) {
    if (!port) return;
    const bool announced = BodyHas(response, "event=enabled");
    if (announced) {
        if (!m_pServer->IsCPADisabledListEmpty())
            for (const std::string& host : response.contactHosts) {
                TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(),
                               "(SipISH)\tProcessCPAEnablement(): Host: [%s], CPA enabled.",
                               host.c_str());
                m_pServer->UpdateCPADisabledList(host.c_str(), false);
            }
        if ((port->GetFlags() & SIP_PORT_FLAG_CPA_DISABLED) == 0) {
            port->SetGatewayCPAPending(false);
            TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(),
                           "(SipISH)\tCPA processing enabled on SIP port: [%d].",
                           port->GetPortId());
        }
        port->SetCPAAnnounced(true);
        return;
    }
    for (const std::string& host : response.contactHosts) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(),
                       "(SipISH)\tProcessCPAEnablement(): Host: [%s], CPA disabled.", host.c_str());
        m_pServer->UpdateCPADisabledList(host.c_str(), true);
    }
    if (port->GetFlags() & SIP_PORT_FLAG_CPA_DISABLED) port->SetCPAAnnounced(true);
    port->SetGatewayCPAPending(true);
}

// The filters run in order. An empty body, an SDP body while ringing, a transfer under way, and
// CPA disabled on the port or answer detection off in the call settings each drop the UPDATE
// without a result. Whatever passes is treated as a CPA start or a CPA result.
void SipInviteSessionHandler::onUpdate(SipInviteSession* session, const SipMsg& update) {
    Trace("(SipISH)\tonUpdate: ", update);
    if (update.body.empty()) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, 0, "%s",
                       "(SipISH)\tWARNING: No Info in SIP UPDATE message.");
        return;
    }
    CSipPort* port = FindPort(session, &update);
    if (!port) return;
    const int32_t state = port->GetLineState();
    if (state == SIP_LINESTATE_RING_IN && update.IsSdp()) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(), "%s",
                       "(SipISH)\tReceived EARLY UPDATE.");
        return;
    }
    TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(),
                   "(SipISH)\tSIP port: [%03d], station: [%s], state: [%s], CPAResult: [%s].",
                   port->GetPortId(), port->GetStationName(), port->GetLineStateName(),
                   update.body.c_str());
    if (state == SIP_LINESTATE_REFER_SENT || state == SIP_LINESTATE_REFER_ACTIVE) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(), "%s",
                       "(SipISH)\tIgnoring UPDATE message as REFER was sent before UPDATE "
                       "received.");
        return;
    }
    if ((port->GetFlags() & SIP_PORT_FLAG_CPA_DISABLED) || !port->GetCallSettings().answerDetect) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(), "%s",
                       "(SipISH)\tIgnoring UPDATE message as CPA/AMD detection was disabled in "
                       "CampaignManager.");
        return;
    }
    if (!ProcessCPAStart(update, port)) ProcessCPAResult(session, update, port);
}

// True means the UPDATE is handled. A null port also returns true, so no result parsing follows. A
// body holding "CpaS" anywhere starts CPA and posts a cadence break, even when it also names a
// result.
bool SipInviteSessionHandler::ProcessCPAStart(const SipMsg& update, CSipPort* port) {
    if (!port) return true;
    if (!BodyHas(update, "CpaS")) return false;
    port->SetLineState(SIP_LINESTATE_CPA_START);
    port->PostResult(CPR_CADENCE_BREAK);
    return true;
}

// An unrecognised body posts CPR_ERROR. Voice and machine rows need the 2xx first; otherwise
// CheckConnected posts the error. The rule then decides whether the line state is set, whether the
// debug data is saved and which result is posted; a result of 0 posts nothing.
void SipInviteSessionHandler::ProcessCPAResult(SipInviteSession* session, const SipMsg& update,
                                               CSipPort* port) {
    const SipCpaTextRow* row = FindCpaText(update.body.c_str());
    if (!row) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(), "%s",
                       "(SipISH)\tStatus not received in UPDATE message, discarding the call.");
        port->PostResult(CPR_ERROR);
        return;
    }
    if (row->needsConnected && !CheckConnected(session, port)) return;
    const bool termTone = port->GetTermToneDetect();
    int32_t result = row->result;
    bool save = true;
    bool verdict = true;
    switch (row->rule) {
        case SipCpaRule::Plain:
            break;
        case SipCpaRule::LowVoice:
            // Low voice is reported as CPR_LOW_VOICE only when the server enables low-energy
            // reporting; otherwise it stays CPR_VOICE.
            if (m_pServer->IsLowEnergyCallReporting()) result = CPR_LOW_VOICE;
            break;
        // The port's term-tone setting keeps the two machine rows exclusive. With it on, only AsmT
        // saves data and posts; with it off, only Asm does. Both set the ASM line state, and Asm
        // always marks the core port's call as an answering machine.
        case SipCpaRule::AsmTone:
            save = termTone;
            if (!termTone) result = 0;
            break;
        case SipCpaRule::Asm:
            save = !termTone;
            if (termTone) result = 0;
            if (ISipCorePort* core = port->GetCorePort()) core->SetAnsweringMachine(1);
            break;
        case SipCpaRule::Piano:
            // A piano tone that is no invalid number decides nothing: the line
            // state stays, so the wait for a verdict and its time-out go on
            // and the call cannot hang without a result.
            verdict = m_pServer->IsPianoToneInvalidNumber();
            if (!verdict) result = 0;
            break;
    }
    if (verdict) port->SetLineState(row->lineState);
    if (save) SaveCPADebuggingData(session, update);
    if (result != 0) port->PostResult(result);
}

// A null session counts as not connected. The failure code is recorded before the error is posted.
bool SipInviteSessionHandler::CheckConnected(SipInviteSession* session, CSipPort* port) {
    if (session && session->IsConnected()) return true;
    TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(),
                   "(SipISH)\tSIP port: [%03d], is in: [%s] state, 200 OK message not received.",
                   port->GetPortId(), port->GetLineStateName());
    port->SetSIPFailureCode(SIP_FAILURE_NO_CPA_RESULT);
    port->PostResult(CPR_ERROR);
    return false;
}

// Needs a port, a non-empty body, a core port with a call instance and a customer record. Any
// missing piece stops it, and the last two trace an INFO line. All ten keys are then written,
// missing ones as 0.
void SipInviteSessionHandler::SaveCPADebuggingData(SipInviteSession* session,
                                                   const SipMsg& update) {
    DialerAppDialogSet* ds = session ? session->GetAppDialogSet() : nullptr;
    CSipPort* port = ds ? ds->GetPort() : nullptr;
    if (update.body.empty() || !port) return;
    ISipCorePort* core = port->GetCorePort();
    if (!core || !core->HasCallInstance()) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(),
                       "(SipISH)\tINFO: SIP port: [%03d], station: [%s]: Unable to save "
                       "CPADebuggingData - no CallInstance.",
                       port->GetPortId(), port->GetStationName());
        return;
    }
    ISipCustomerRecord* r = core->GetCustomerRecord();
    if (!r) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(),
                       "(SipISH)\tINFO: SIP port: [%03d], station: [%s]: Unable to save "
                       "CPADebuggingData - no customer info.",
                       port->GetPortId(), port->GetStationName());
        return;
    }
    for (const char* key : kCpaDebugKeys)
        r->SetCPADebuggingValue(key, CpaDebugValue(update.body, key));
}

void SipInviteSessionHandler::onSendAck(SipInviteSession* session, const SipMsg& ack) {
    Trace("(SipISH)\tonSendAck: ", ack);
    if (CSipPort* port = FindPort(session, &ack)) port->onSendAck(ack);
}

// ---- transfer ----

void SipInviteSessionHandler::onReferAccepted(SipInviteSession* session, const SipMsg& response) {
    const std::string text = "(SipISH)\tonReferAccepted: " + response.Brief();
    DialerAppDialogSet* ds = session ? session->GetAppDialogSet() : nullptr;
    CSipPort* port = ds ? ds->GetPort() : nullptr;
    if (!port) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, 0, "%s: Unable to find SIP port.",
                       text.c_str());
        return;
    }
    TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(),
                   "%s: SIP port: [%03d], station: [%s], state: [%s].", text.c_str(),
                   port->GetPortId(), port->GetStationName(), port->GetLineStateName());
    // REFER_ACTIVE makes onUpdate ignore later CPA UPDATEs on this port.
    port->SetLineState(SIP_LINESTATE_REFER_ACTIVE);
}

void SipInviteSessionHandler::onReferRejected(SipInviteSession* session, const SipMsg& response) {
    const std::string text = "(SipISH)\tonReferRejected: " + response.Brief();
    DialerAppDialogSet* ds = session ? session->GetAppDialogSet() : nullptr;
    CSipPort* port = ds ? ds->GetPort() : nullptr;
    if (!port) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, 0, "%s: Unable to find SIP port.",
                       text.c_str());
        return;
    }
    TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(),
                   "%s: SIP port: [%03d], station: [%s], state: [%s].", text.c_str(),
                   port->GetPortId(), port->GetStationName(), port->GetLineStateName());
    // The REFER's answer is stored offset by 10000, so a 403 is recorded as 10403, the same offset
    // onReferNotify gives a final fragment status.
    port->SetSIPResponseCode(10000 + response.status);
    port->PostResult(CPR_ERROR);
}

// A non-final NOTIFY keeps the line in REFER_ACTIVE unless the port has gone idle. A final one
// reads the fragment's status. 200 completes the transfer, and 300 and above post CPR_ERROR with
// the line state left as it is. Any other status, or one that cannot be read, returns the port to
// idle with call stage 0 and no result.
void SipInviteSessionHandler::onReferNotify(SipInviteSession* session, const SipMsg& notify,
                                            bool final) {
    const std::string text = std::string("(SipCSH)\t") +
                             (final ? "onTerminated: " : "onUpdateActive: ") + notify.Brief();
    DialerAppDialogSet* ds = session ? session->GetAppDialogSet() : nullptr;
    CSipPort* port = ds ? ds->GetPort() : nullptr;
    if (!port) {
        TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, 0, "%s: Unable to find SIP port.",
                       text.c_str());
        return;
    }
    TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(),
                   "%s: SIP port: [%03d], station: [%s], state: [%s].", text.c_str(),
                   port->GetPortId(), port->GetStationName(), port->GetLineStateName());
    if (!final) {
        if (port->GetLineState() == SIP_LINESTATE_IDLE)
            TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(), "%s",
                           "(SipCSH)\tState of SIP port in IDLE state, ignoring message.");
        else
            port->SetLineState(SIP_LINESTATE_REFER_ACTIVE);
        return;
    }
    // The fragment's status line: "SIP/2.0 200 OK".
    int32_t status = 0;
    // "SIP/2.0 " is 8 characters, and rfind from position 0 only tests for that prefix. Without
    // the prefix, or with no number after it, status stays 0.
    if (notify.body.rfind("SIP/2.0 ", 0) == 0) status = std::atoi(notify.body.c_str() + 8);
    if (status <= 0) {
        port->SetLineState(SIP_LINESTATE_IDLE);
        port->SetCallStage(0);
        return;
    }
    TraceIfEnabled(TRACE_CLASS_SIPPORT, TRACE_LEVEL_PROC2, port->GetTracePort(),
                   "(SipCSH)\tSIP NOTIFY: SipFrag statusCode: [%d].", status);
    port->SetSIPResponseCode(10000 + status);
    if (status == 200) {
        port->onReferActive();
        port->PostEvent(TEL_EVENT_TRANSFER_COMPLETE, CPR_VOICE);
        port->SetLineState(SIP_LINESTATE_IDLE);
        port->SetCallStage(0);
        // With the port detached from the dialog set, later callbacks of this session,
        // onTerminated included, find no port and leave the idle port alone.
        if (ds) ds->SetPort(nullptr);
    } else if (status >= 300) {
        // The failure code separates a transfer that failed after going active from one that never
        // reached REFER_ACTIVE.
        port->SetSIPFailureCode(port->GetLineState() == SIP_LINESTATE_REFER_ACTIVE
                                    ? SIP_FAILURE_REFER_NOTIFY
                                    : SIP_FAILURE_NO_CPA_RESULT);
        port->PostResult(CPR_ERROR);
    } else {
        port->SetLineState(SIP_LINESTATE_IDLE);
        port->SetCallStage(0);
    }
}
