/*
 * Runs the SIP dispatch thread. The dialer core's dial, transfer and hangup requests are packed
 * into a fixed little-endian record, queued to this thread with QMessage, and unpacked in
 * OnMessage, which hands them to the port or to the CSipThrottle that paces INVITEs. Operator
 * commands for the capacity alert threshold and the port throttle use the same queue and carry
 * their monitor session, so the answer is written from this thread. Each tick publishes the
 * throttle's dial count and drives the server's tick, while ApplyPortThrottle pushes one throttle
 * value to every holder. Dials reach a throttle only after StartThrottle has created it.
 */
#include "telephony/sip/CSipDispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipThrottle.h"
#include "telephony/sip/CSipUAReader.h"
#include "telephony/sip/CStaticRouteManager.h"
#include "telephony/sip/SipCoreServices.h"
#include "telephony/sip/SipDebugCommands.h"

namespace {

// Writes the four bytes lowest first, so the record's layout does not depend on the host's byte
// order.
void PutLe32(uint8_t* p, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

// Reassembles the bytes PutLe32 wrote; the final cast turns values above 0x7FFFFFFF back into the
// negative int32_t that was written.
int32_t GetLe32(const uint8_t* p) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[i]) << (8 * i);
    return static_cast<int32_t>(u);
}

// Operator commands stay inside the process: code, value, session pointer.
struct CapacityCommand {
    // The struct is posted as raw bytes and copied back with memcpy on the dispatch thread, so the
    // session pointer must still be valid when the message is handled. The code is checked on
    // receipt, and a message carrying another value is dropped.
    int32_t code;
    int32_t threshold;
    ISipMonitorSession* session;
};
// Same approach as CapacityCommand; a null session marks a change from the dialer core rather than
// from an operator.
struct ThrottleCommand {
    int32_t code;
    double throttle;
    ISipMonitorSession* session;
};

}  // namespace

// Layout: port index at 0, sub-code at 4, the phone from 8 up to 32 with its byte at 31 forced to
// zero, trace port at 32 and timeout at 36. The rest of SIP_REQUEST_LENGTH stays zero from the
// memset.
void EncodeSipDialRequest(const SipDialRequest& r, uint8_t* out) {
    std::memset(out, 0, SIP_REQUEST_LENGTH);
    PutLe32(out, r.portIndex);
    PutLe32(out + 4, r.subCode);
    std::memcpy(out + 8, r.phone, sizeof r.phone);
    out[8 + 23] = 0;
    PutLe32(out + 32, r.tracePort);
    PutLe32(out + 36, r.timeoutSec);
}

// Rejects anything shorter than the 40 bytes the fields occupy, and terminates the phone again so
// a record from elsewhere cannot leave it unterminated.
bool DecodeSipDialRequest(const uint8_t* data, int32_t length, SipDialRequest& r) {
    if (!data || length < 40) return false;
    r.portIndex = GetLe32(data);
    r.subCode = GetLe32(data + 4);
    std::memcpy(r.phone, data + 8, sizeof r.phone);
    r.phone[23] = 0;
    r.tracePort = GetLe32(data + 32);
    r.timeoutSec = GetLe32(data + 36);
    return true;
}

// The watchdogs get a callback into ApplyPortThrottle, so a throttle change they make reaches the
// same holders as an operator command.
CSipDispatch::CSipDispatch(CSipUATelephonyServer* server)
    : CThread("CSipDispatch", true),
      m_pServer(server),
      m_pWatchdogs(std::make_unique<CSipWatchdogs>(
          server, this, [this](double throttle) { ApplyPortThrottle(throttle); })),
      m_pDebugTarget(std::make_unique<CSipServerDebugTarget>(server, this)) {
    // The route dump reads the static route manager's singleton, not this object.
    m_pDebugTarget->SetRouteDump([] {
        std::string out;
        CStaticRouteManager::Instance()->DumpRoutes(out);
        return out;
    });
}

// Clears the global debug target only while it is still this one, so a target registered by
// another dispatcher stays in place. The dispatch thread stops before the throttle thread.
CSipDispatch::~CSipDispatch() {
    if (GetSipDebugTarget() == m_pDebugTarget.get()) SetSipDebugTarget(nullptr);
    Stop();
    if (m_pThrottle) m_pThrottle->Stop();
}

// ---- the dialer core's requests ----

void CSipDispatch::Post(const SipDialRequest& r) {
    std::vector<uint8_t> data(SIP_REQUEST_LENGTH);
    EncodeSipDialRequest(r, data.data());
    QMessage(SIP_MSG_REQUEST, data.data(), SIP_REQUEST_LENGTH, GetName(), -1, -1);
}

// Sets up the port's per-call settings on the caller's thread, then posts the dial; the INVITE
// itself is left to the dispatch thread and the throttle. Returns false only for an unknown port
// index or a null calling number.
bool CSipDispatch::DialChannel(int32_t tracePort, int32_t portIndex, const char* callingNumber,
                               const char* phone, int32_t ringTimeoutSec, bool termToneDetect) {
    CSipPort* port = m_pServer->GetSipPort(portIndex);
    if (!port || !callingNumber) {
        OVLTraceMessage(
            "(SIPDisp)\tInvalid channel index for DialChannel or campaignPrefix is NULL.");
        return false;
    }
    port->SetCallingNumber(callingNumber);
    // The call's settings come from its skill group: for a personal callback
    // the group of the record's campaign (never the port's own), otherwise
    // the port's. Without one, the server's defaults apply.
    SipSkillGroupSettings group;
    bool fromGroup = false;
    ISipCorePort* core = port->GetCorePort();
    ISipCustomerRecord* record =
        core && core->HasCallInstance() ? core->GetCustomerRecord() : nullptr;
    ISipPortManager* pm = m_pServer->GetPortManager();
    // The campaign's skill group is used only for a personal callback while the port manager has a
    // skill group manager; otherwise the port's own group is asked, when it has a core port. If
    // the campaign is not found or no group is returned, fromGroup stays false and the server's
    // defaults apply.
    if (record && record->IsPersonalCallback() && pm && pm->HasSkillGroupManager()) {
        const char* campaign = record->GetPCBCampaignName();
        if (campaign && *campaign && pm->FindSkillGroupByCampaignName(campaign, group)) {
            fromGroup = true;
            // An empty calling number from the core is replaced by the campaign group's number.
            if (*callingNumber == '\0') port->SetCallingNumber(group.callingNumber.c_str());
        }
    } else if (core) {
        fromGroup = core->GetSkillGroupSettings(group);
    }
    SipCallSettings s;
    bool cpaDisabled;
    // Group flags count as on only when they equal 1. terminateMedia and recordCall are set only
    // from a group; the defaults branch leaves them as SipCallSettings initialises them.
    if (fromGroup) {
        s.ap = group.ap;
        s.minSP = group.minSP;
        s.minVSpeech = group.minVSpeech;
        s.maxTA = group.maxTA;
        s.maxTone = group.maxTone;
        s.answerDetect = group.answerDetection == 1;
        s.terminateMedia = group.mediaTermination == 1;
        s.recordCall = group.recordCall == 1;
        cpaDisabled = group.cpaEnabled == 0;
    } else {
        s.ap = m_pServer->GetCPAAnalysisPeriod();
        s.minSP = m_pServer->GetCPAMinSilencePeriod();
        s.minVSpeech = m_pServer->GetCPAMinValidSpeech();
        s.maxTA = m_pServer->GetCPAMaxTimeAnalysis();
        s.maxTone = m_pServer->GetCPAMaxTermToneAnalysis();
        s.answerDetect = m_pServer->IsAnswerDetect();
        cpaDisabled = m_pServer->IsCPADisabled();
    }
    port->SetCallSettings(s);
    port->SetCPADisabled(cpaDisabled);
    port->SetTermToneDetect(termToneDetect);
    // Per-call CPA and SDP state is reset before the dial is queued, so the new call does not
    // inherit flags from the port's previous call.
    port->SetCPAAnnounced(false);
    port->SetGatewayCPAPending(true);
    port->ClearSdpAnswered();
    const char* number = phone ? phone : "";
    char text[512];
    std::snprintf(text, sizeof text,
                  "Dial, port: [%03d], phone: [%s], lDialTimeoutSec: [%d]\n\t\tCPA parameters: AP: "
                  "[%d], MinSP: [%d], MinVSpeech: [%d], MaxTA: [%d], MaxTone: [%d]",
                  portIndex, number, ringTimeoutSec, s.ap, s.minSP, s.minVSpeech, s.maxTA,
                  s.maxTone);
    TraceIfEnabled(TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2, tracePort, "(SIPDisp)\t%s.", text);
    SipDialRequest r;
    r.portIndex = portIndex;
    r.subCode = SIP_REQ_DIAL;
    // snprintf truncates the number to fit r.phone and always terminates it; a null phone is
    // dialled as empty.
    std::snprintf(r.phone, sizeof r.phone, "%s", number);
    r.tracePort = tracePort;
    r.timeoutSec = ringTimeoutSec;
    Post(r);
    return true;
}

// Only queues the request. The target travels in the phone field, truncated to that field's size,
// and the port handles it as a REFER on the dispatch thread.
bool CSipDispatch::Transfer(int32_t tracePort, int32_t portIndex, const char* target) {
    SipDialRequest r;
    r.portIndex = portIndex;
    r.subCode = SIP_REQ_TRANSFER;
    std::snprintf(r.phone, sizeof r.phone, "%s", target ? target : "");
    r.tracePort = tracePort;
    TraceIfEnabled(TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2, tracePort,
                   "(SIPDisp)\tTransfer, port: [%03d], phone: [%s].", portIndex, r.phone);
    Post(r);
    return true;
}

// Only queues the request; on the dispatch thread the port is taken out of the throttle queue
// before BYE.
bool CSipDispatch::Hangup(int32_t tracePort, int32_t portIndex) {
    SipDialRequest r;
    r.portIndex = portIndex;
    r.subCode = SIP_REQ_HANGUP;
    r.tracePort = tracePort;
    TraceIfEnabled(TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2, tracePort,
                   "(SIPDisp)\tHangup, port: [%03d].", portIndex);
    Post(r);
    return true;
}

// Runs on the caller's thread and only takes a port out of the throttle queue; nothing is posted.
// Returns false when no throttle was started or the port was not queued.
bool CSipDispatch::CancelChannel(int32_t tracePort, int32_t portIndex, const char* phone) {
    CSipPort* port = m_pServer->GetSipPort(portIndex);
    if (!port) {
        OVLTraceMessage("(SIPDisp)\tInvalid channel index for internal message.");
        return false;
    }
    if (!m_pThrottle || !m_pThrottle->RemovePort(port)) return false;
    TraceIfEnabled(TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2, tracePort,
                   "(SIPDisp)\tCancelChannel, queued port: [%03d], phone: [%s].", portIndex,
                   phone ? phone : "");
    return true;
}

uint32_t CSipDispatch::GetRandom() {
    return SipRandom();
}

// ---- on the dispatch thread ----

void CSipDispatch::OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) {
    switch (id) {
        case SIP_MSG_REQUEST: {
            // The payload length comes from the current message, and DecodeSipDialRequest drops
            // anything shorter than a full record.
            const ThreadMessage* m = GetCurrentMessage();
            SipDialRequest r;
            if (DecodeSipDialRequest(static_cast<const uint8_t*>(data), m ? m->length : 0, r))
                HandleInternalMessage(r);
            return;
        }
        case SIP_MSG_CAPACITY_THRESHOLD: {
            const ThreadMessage* m = GetCurrentMessage();
            // A short payload, a wrong code or a null session is dropped without an answer.
            if (!data || !m || m->length < static_cast<int32_t>(sizeof(CapacityCommand))) return;
            CapacityCommand c;
            std::memcpy(&c, data, sizeof c);
            if (c.code != 130 || !c.session) return;
            std::string answer;
            // Accepted thresholds are whole percents from 1 to 10; SetAlertThreshold also sets the
            // throttle-down threshold one above.
            if (c.threshold >= 1 && c.threshold <= 10) {
                m_pWatchdogs->Capacity().SetAlertThreshold(c.threshold);
                answer = "The value of GW capacity alert capacity threshold has been updated.\n";
            } else {
                char line[96];
                std::snprintf(line, sizeof line, "The max value: %ld and min value: %d\n", 10L, 1);
                answer =
                    std::string("The value of GW capacity alert threshold is out of range.") + line;
            }
            // Every answer ends with the </end> line before the session is marked completed.
            answer += "</end>\n";
            c.session->Write(answer.c_str());
            c.session->SetCompleted();
            return;
        }
        case SIP_MSG_PORT_THROTTLE: {
            const ThreadMessage* m = GetCurrentMessage();
            if (!data || !m || m->length < static_cast<int32_t>(sizeof(ThrottleCommand))) return;
            ThrottleCommand c;
            std::memcpy(&c, data, sizeof c);
            if (c.code != 120) return;
            // Without a session the value is applied as it is, with no range check and no answer.
            if (!c.session) {
                // The dialer core's own configuration change: already in range.
                ApplyPortThrottle(c.throttle);
                return;
            }
            std::string answer;
            // Operator values must lie from 0.5 to 60, both included; a value out of range changes
            // nothing and only gets the bounds back.
            if (c.throttle >= 0.5 && c.throttle <= 60) {
                ApplyPortThrottle(c.throttle);
                answer = "The value of Port Throttle has been updated.\n";
            } else {
                char line[96];
                std::snprintf(line, sizeof line, "The max value: %f and min value: %f\n", 60.0,
                              0.5);
                answer = std::string("The value of Port Throttle is out of range.") + line;
            }
            answer += "</end>\n";
            c.session->Write(answer.c_str());
            c.session->SetCompleted();
            return;
        }
        // The dispatcher ticks every 1000 ms (StartDispatcher). Each tick first publishes the
        // throttle's dial count, then runs the server's tick.
        case kThreadMsgTick:
            UpdateAttemptedCalls();
            m_pServer->OnTick();
            return;
        case kThreadMsgTimer:
            // OnTimer takes param2 first and param1, as unsigned, second.
            m_pServer->OnTimer(param2, static_cast<uint32_t>(param1));
            return;
        default:
            OVLTraceMessage("(SIPDisp)\tUnknown message received: [%d], file: [%s].", id,
                            "SipDispatch");
            return;
    }
}

void CSipDispatch::PostCapacityThreshold(int32_t threshold, ISipMonitorSession* session) {
    // Threshold and session travel in the posted bytes, and the session is answered later from the
    // dispatch thread.
    CapacityCommand c{130, threshold, session};
    QMessage(SIP_MSG_CAPACITY_THRESHOLD, &c, sizeof c, GetName(), -1, -1);
}

void CSipDispatch::PostPortThrottle(double throttle, ISipMonitorSession* session) {
    ThrottleCommand c{120, throttle, session};
    QMessage(SIP_MSG_PORT_THROTTLE, &c, sizeof c, GetName(), -1, -1);
}

// Updates the dialer core's port manager, then the server's copy, then the running throttle, then
// the capacity check interval. A missing port manager or throttle is skipped, and the rest still
// update.
void CSipDispatch::ApplyPortThrottle(double throttle) {
    if (ISipPortManager* pm = m_pServer->GetPortManager()) pm->SetPortThrottle(throttle);
    m_pServer->SetPortThrottle(throttle);
    if (m_pThrottle) m_pThrottle->SetPortThrottle(throttle);
    m_pServer->UpdateCapacityCheckInterval(throttle);
}

void CSipDispatch::HandleInternalMessage(const SipDialRequest& r) {
    CSipPort* port = m_pServer->GetSipPort(r.portIndex);
    if (!port) {
        OVLTraceMessage("(SIPDisp)\tInvalid channel index for internal message.");
        return;
    }
    switch (r.subCode) {
        case SIP_REQ_DIAL:
            // A port already waiting in the throttle queue is taken out first, so a second dial
            // replaces the queued one instead of queuing the port twice. The trace runs before
            // SetDialRequest so it logs the replaced request's phone and timeout.
            if (m_pThrottle && m_pThrottle->RemovePort(port))
                TraceIfEnabled(
                    TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2, port->GetRequestTracePort(),
                    "(SIPDisp)\tDial, queued port: [%03d], phone: [%s], timeout: [%d].",
                    r.portIndex, port->GetPendingPhone().c_str(), port->GetRequestTimeout());
            port->SetDialRequest(r.phone, r.tracePort, r.timeoutSec);
            if (m_pThrottle) m_pThrottle->Dial(port);
            return;
        case SIP_REQ_TRANSFER:
            port->HandleReferMsg(r.phone);
            return;
        case SIP_REQ_HANGUP:
            // A dial still queued for the port is dropped before BYE, so the throttle no longer
            // holds it after the hangup.
            if (m_pThrottle && m_pThrottle->RemovePort(port))
                TraceIfEnabled(TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC2,
                               port->GetRequestTracePort(),
                               "(SIPDisp)\tSIP_DROPCALL remove from throttle queue, port: [%03d], "
                               "phone: [%s].",
                               r.portIndex, port->GetPendingPhone().c_str());
            port->HandleByeMsg();
            return;
        // Unknown sub-codes are ignored.
        default:
            return;
    }
}

void CSipDispatch::UpdateAttemptedCalls() {
    if (!m_pThrottle) return;
    // The count is taken once per 1000 ms dispatcher tick, which is why it is passed on as calls
    // per second.
    uint32_t n = m_pThrottle->TakeDialCount();
    if (ISipPortManager* pm = m_pServer->GetPortManager()) pm->SetAttemptedCallsPerSecond(n);
}

// ---- start and stop ----

bool CSipDispatch::StartThrottle(double portThrottle, int32_t tickMs) {
    m_pThrottle = std::make_unique<CSipThrottle>(m_pServer);
    m_pThrottle->SetPortThrottle(portThrottle);
    // The throttle paces by its own clock and wakes when its next release is
    // due, not on one tick per release interval: a late wake-up then shifts
    // one INVITE a little instead of sending two together, and throttles
    // above 1000 calls per second (an interval under 1 ms) are not held to a
    // 100 ms tick. The fine tick is the wait after a dial entered an empty
    // queue, and the lateness a release may carry over.
    const int32_t tick = tickMs > 0 ? std::min(tickMs, kThrottleTickMs) : kThrottleTickMs;
    m_pThrottle->SetTickInterval(tick);
    return m_pThrottle->Start(kThreadModeTick, tick);
}

bool CSipDispatch::StartDispatcher() {
    // The debug target is registered only after the thread has started, so a failed start leaves
    // no target pointing at a dispatcher whose thread is not running.
    if (!Start(kThreadModeTick, 1000)) return false;
    SetSipDebugTarget(m_pDebugTarget.get());
    return true;
}

bool CSipDispatch::RestartThrottle(double portThrottle, int32_t tickMs) {
    // Returns false when StartThrottle never ran. The new throttle is set before the stop, so the
    // restarted thread already uses it.
    if (!m_pThrottle) return false;
    m_pThrottle->SetPortThrottle(portThrottle);
    // The dials it holds stay queued across the restart.
    m_pThrottle->Stop();
    // Same tick rule as StartThrottle.
    const int32_t tick = tickMs > 0 ? std::min(tickMs, kThrottleTickMs) : kThrottleTickMs;
    m_pThrottle->SetTickInterval(tick);
    return m_pThrottle->Start(kThreadModeTick, tick);
}

void CSipDispatch::StopThrottle() {
    if (!m_pThrottle) return;
    m_pThrottle->Stop();
    // Unlike RestartThrottle, a stop discards the queued dials.
    m_pThrottle->ClearQueue();
}

void CSipDispatch::StopDispatcher() {
    // Unregisters first, and only while this is still the registered target, then stops the
    // dispatch thread and the watchdogs last.
    if (GetSipDebugTarget() == m_pDebugTarget.get()) SetSipDebugTarget(nullptr);
    Stop();
    m_pWatchdogs->Stop();
}
