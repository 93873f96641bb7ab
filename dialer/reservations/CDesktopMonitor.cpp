/*
 * Tracks customer calls after they are handed to an agent, keeps them in m_Calls keyed by call ID,
 * and turns CTI events, desktop responses and a periodic wakeup into record results,
 * statistics-feed updates and port releases. AddCallInstance registers an instance and answers at
 * the agent when needed. OnCTIEvent routes established, cleared, failed, end-call and call-data
 * events to their handlers. End-call, failure and ClearCall take the instance out of the map and
 * close its record through CloseRecord. OnThreadWakeup scans the calls for late transfers, missing
 * established events, direct-preview ring timeouts and agents about to become free. Settings are
 * re-read through GetConfig at each use.
 */
#include "dialer/reservations/CDesktopMonitor.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cticlient/CTIClientServices.h"
#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/dialing/CDialerDistributor.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "platform/Clock.h"
#include "telephony/TelephonyAdapter.h"

namespace {

// Trace class passed to every TraceIfEnabled call in this file.
constexpr uint16_t kClass = TRACE_CLASS_DESKTOP;
// Seconds OnThreadWakeup waits after the established event for a softphone transfer before
// clearing the customer connection itself.
constexpr int32_t kTransferConfirmSeconds = 5;
// Seconds OnThreadWakeup waits after hand-over for an established event on an auto-answer call
// before abandoning the call.
constexpr int32_t kEstablishedWaitSeconds = 4;

// Results the desktop of a direct-preview agent reports: text, result, disposition.
struct DesktopResult {
    // Compared with the whole desktop response by strcmp, so only an exact match counts.
    const char* text;
    int32_t result;
    uint16_t disposition;
};
// Used only for direct-preview calls in OnCallDataUpdateEvent. The first exact match sets the
// record's result and sends its disposition to CTI.
constexpr DesktopResult kDirectResults[] = {
    {"REX_VOICE", CallResult::VOICE, 13},
    {"REX_FAX", CallResult::FAX, 24},
    {"REX_ANS_MACHINE", CallResult::ANSWERING_MACHINE, 33},
    {"REX_INVALID", CallResult::NUMBER_NOT_ALLOCATED, 1},
};

// Call-failure causes: cause, result (-1 none), disposition.
struct FailureCause {
    // Matched against the failed call's m_nEventCause.
    uint16_t cause;
    int32_t result;
    uint16_t disposition;
};
// Consulted by OnFailedEvents. The loop has no break, so the last matching row wins. A result of
// -1 leaves the record's result unchanged. A cause missing from the table gets DIAL_ERROR with
// disposition 26.
constexpr FailureCause kFailureCauses[] = {
    {3, CallResult::BUSY, 8},
    {10, CallResult::NO_ANSWER, 19},
    {13, CallResult::NUMBER_NOT_ALLOCATED, 1},
    {20, -1, 0},
    {21, -1, 0},
    {29, -1, 0},
    {30, -1, 0},
    {33, -1, 0},
};
// Busy failures are the only ones for which OnFailedEvents does not ask CTI to clear the
// connection.
constexpr uint16_t kCauseBusy = 3;

// Reports a fatal assertion naming the expression and the given line, and never returns.
[[noreturn]] void Missing(const char* what, int line) {
    OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", what, "DesktopMonitor", line);
}

// These four helpers let trace and feed calls run when an instance has no customer record: an
// empty phone or 0 is used instead.
std::string PhoneOf(const CCustomer* r) {
    return r != nullptr ? r->GetPhone() : std::string();
}
int32_t DialIdOf(const CCustomer* r) {
    return r != nullptr ? r->GetDialingListID() : 0;
}
int32_t CampaignOf(const CCustomer* r) {
    return r != nullptr ? r->GetCampaignID() : 0;
}
int32_t QueryRuleOf(const CCustomer* r) {
    return r != nullptr ? r->GetQueryRuleID() : 0;
}

// Reads 1..maxDigits digits; false when there are none or too many.
bool ReadNumber(const char*& p, int32_t minDigits, int32_t maxDigits, int32_t& value) {
    // Reading stops at the first non-digit and leaves p there, so the caller can check the
    // separator that follows.
    int32_t n = 0;
    value = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Fails as soon as one digit too many is seen. For example, "123" with maxDigits 2 fails
        // on the third digit.
        if (++n > maxDigits) return false;
        value = value * 10 + (*p++ - '0');
    }
    // With no digits, n stays 0, so any minDigits of 1 or more gives false.
    return n >= minDigits;
}

bool IsLeapYear(int32_t y) {
    // Gregorian rule: 1900 is not a leap year, 2000 is.
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int32_t DaysInMonth(int32_t y, int32_t m) {
    static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must already be 1..12, since it indexes the table directly. ParseCallbackTime checks the
    // month before calling this.
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

bool ParseCallbackTime(const char* text, CallbackTime& out, std::string& why) {
    // Texts longer than 31 characters are refused. StoreCallBackTime copies the response into a
    // 32-byte buffer, so it passes at most 31 characters.
    constexpr size_t kMaxText = 31;
    constexpr size_t kPrefix = 9;  // "Callback" and one separator
    // 9 + 12 = 21 is the shortest text accepted, for example an eight-digit date, a blank and
    // "H:M".
    constexpr size_t kMinRest = 12;
    if (text == nullptr) {
        why = "no text";
        return false;
    }
    // strnlen stops at 32 characters, so a very long text is not scanned to its end.
    const size_t length = strnlen(text, kMaxText + 1);
    if (length > kMaxText) {
        why = "text too long";
        return false;
    }
    if (length < kPrefix + kMinRest) {
        why = "text too short";
        return false;
    }
    // Parsing starts right after the nine-character prefix. Anything after the minutes is not
    // examined.
    const char* p = text + kPrefix;
    int32_t date = 0;
    const char* dateStart = p;
    // The date must be exactly eight digits. A ninth digit makes ReadNumber fail.
    if (!ReadNumber(p, 8, 8, date) || p - dateStart != 8) {
        why = "date is not eight digits";
        return false;
    }
    if (*p++ != ' ') {
        why = "no blank after the date";
        return false;
    }
    CallbackTime t;
    // MMDDYYYY split by division. For example, 02291999 gives month 2, day 29 and year 1999. That
    // date is then refused because 1999 is not a leap year and February has 28 days.
    t.month = date / 1000000;
    t.day = date / 10000 % 100;
    t.year = date % 10000;
    // The hour and the minute each take one or two digits and must be joined by ':'. The || chain
    // stops at the first failure, so p is only advanced past ':' when the hour was read.
    if (!ReadNumber(p, 1, 2, t.hour) || *p++ != ':' || !ReadNumber(p, 1, 2, t.minute)) {
        why = "time is not H:MM";
        return false;
    }
    // The year is checked first so the day check below gets a valid month for DaysInMonth.
    if (t.year < 1970) {
        why = "year out of range";
        return false;
    }
    if (t.month < 1 || t.month > 12) {
        why = "month out of range";
        return false;
    }
    if (t.day < 1 || t.day > DaysInMonth(t.year, t.month)) {
        why = "day out of range";
        return false;
    }
    if (t.hour > 23 || t.minute > 59) {
        why = "time out of range";
        return false;
    }
    // out is written only on success. On every failure it is left as it was and why holds the
    // reason.
    out = t;
    return true;
}

CDesktopMonitor::CDesktopMonitor(DesktopMonitorServices services, DesktopMonitorConfig config)
    : m_s(std::move(services)), m_Config(config) {
    // parent, callManager, cti and feed are required. ports, post, now and config may be left
    // empty, and the code falls back for each.
    if (m_s.parent == nullptr) Missing("m_pParent != NULL", 48);
    if (m_s.callManager == nullptr) Missing("m_pCallManager != NULL", 49);
    if (m_s.cti == nullptr) Missing("m_pCTIAdapter != NULL", 50);
    if (m_s.feed == nullptr) Missing("m_pRTFeed != NULL", 51);
}

CDesktopMonitor::~CDesktopMonitor() {
    // Deletes every instance still followed, so none outlives the monitor.
    RemoveAll();
}

int64_t CDesktopMonitor::Now() const {
    // Uses the injected clock when one is set, otherwise the port clock.
    return m_s.now ? m_s.now() : PortNow();
}

int32_t CDesktopMonitor::DialerType() const {
    // With no port manager the monitor acts as a SIP dialer.
    return m_s.ports != nullptr ? m_s.ports->GetDialerType() : DIALER_TYPE_SIP;
}

void CDesktopMonitor::RemoveAll() {
    // The map holds owning pointers. Once deleted they are cleared so they are never used again.
    for (auto& [id, instance] : m_Calls) delete instance;  // deletes its call too
    m_Calls.clear();
}

CCallInstance* CDesktopMonitor::FindCallInstance(int32_t callId) {
    auto it = m_Calls.find(callId);
    // Unknown call IDs give nullptr, and callers ignore the event.
    return it != m_Calls.end() ? it->second : nullptr;
}

bool CDesktopMonitor::AnswerAtAgent(CCallInstance* instance, const char* instrument) {
    CCall* call = instance->m_pCall;
    const DesktopMonitorConfig config = GetConfig();
    // No CTI answer is needed when the agent auto-answers, when auto-answer is turned off, or for
    // direct preview. Each of these returns true, so the instance is still added.
    if (call->m_bAgentAutoAnswer || config.autoAnswerCall == 0 || instance->m_bDirectPreview)
        return true;
    // On non-SIP dialers in blind-transfer mode, the answer is left to the call-data update that
    // reports the moved call.
    if (DialerType() != DIALER_TYPE_SIP && config.blindTransferMode) return true;
    return m_s.cti->AnswerCall(*call, instrument, DialerType() == DIALER_TYPE_SOFTPHONE);
}

// A false result means the instance was not taken, and the caller still owns it.
bool CDesktopMonitor::AddCallInstance(CCallInstance* instance, const char* instrument) {
    if (instance == nullptr || instance->m_pCall == nullptr) return false;
    if (!AnswerAtAgent(instance, instrument)) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, 0,
                       "(DM)\tAddCallInstance(): CTI-AnswerCall failed.");
        return false;
    }
    // operator[] replaces any instance already filed under this call ID.
    m_Calls[instance->m_pCall->m_nCallID] = instance;
    instance->m_HandOverTime = Now();
    // Talk start equals hand-over time until the established event resets it.
    instance->m_TalkStartTime = instance->m_HandOverTime;
    // In softphone blind-transfer mode the call's device becomes the agent instrument.
    // OnCallDataUpdateEvent later answers on that device.
    if (DialerType() == DIALER_TYPE_SOFTPHONE && GetConfig().blindTransferMode)
        instance->m_pCall->SetDevice(instrument);
    // Not yet counted toward AgentsReadyIn8Secs by OnThreadWakeup.
    instance->m_bCounted = 0;
    if (instance->m_bDirectPreview) instance->m_bTransferred = 1;
    return true;
}

void CDesktopMonitor::SetResult(CCallInstance* instance, int32_t result, uint16_t disposition) {
    CCustomer* record = instance->m_pCustomer;
    // Without a customer record nothing is stored and no disposition reaches CTI.
    if (record == nullptr) return;
    const int32_t port = instance->m_pPort != nullptr ? instance->m_pPort->m_PortID : 0;
    // Port 0 is recorded when the instance has no port.
    record->SetCallResults(result, port);
    if (instance->m_pCall != nullptr)
        m_s.cti->SetCallDataReq(*instance->m_pCall, record->GetCTICallType(), disposition,
                                record->GetPhone().c_str(), nullptr);
}

// Events for calls not in m_Calls, and event types not listed here, are dropped.
void CDesktopMonitor::OnCTIEvent(CCall* call) {
    if (call == nullptr) return;
    CCallInstance* instance = FindCallInstance(call->m_nCallID);
    if (instance == nullptr) return;
    switch (call->m_nEventType) {
        case CallEvent::kEstablished:
            OnCallEstablishedEvent(call, instance);
            return;
        case CallEvent::kCleared:
            OnCallClearedEvent(call, instance);
            return;
        case CallEvent::kFailed:
            OnFailedEvents(call, instance);
            return;
        case CallEvent::kEndCall:
            OnEndCallEvent(call, instance);
            return;
        case CallEvent::kCallData:
            OnCallDataUpdateEvent(call, instance);
            return;
        default:
            return;
    }
}

void CDesktopMonitor::OnCallEstablishedEvent(CCall* call, CCallInstance* instance) {
    CCall* own = instance->m_pCall;
    // A direct-preview call keeps the agent ID it already has. Other calls take the agent reported
    // by the event.
    if (!instance->m_bDirectPreview) own->SetAgentID(call->m_szAgentID);
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, 0,
                   "(DM)\tOnCallEstablishedEvent(): Customer call established with agent, "
                   "connection ID: [%d], agent: [%s].",
                   call->m_nCallID, own->m_szAgentID);
    instance->m_bConnected = 1;
    // Talk time is measured from here, not from hand-over.
    instance->m_TalkStartTime = Now();
    CCustomer* record = instance->m_pCustomer;
    if (DialerType() == DIALER_TYPE_SIP) {
        // A SIP call counts as transferred once it is established, so the softphone transfer
        // timeout never applies to it.
        instance->m_bTransferred = 1;
        CPort* port = instance->m_pPort;
        if (port != nullptr) {
            // The reservation time comes from the paired port's make-call tick.
            if (port->m_pPairedPort != nullptr && record != nullptr)
                record->SetReservationTime(port->m_pPairedPort->m_MakeCallTick);
            if (port->m_State != PortState::ANSWER_TRANSFER)
                OVLTraceMessage("(DM)\tOnCallEstablishedEvent(): port: [%03d], state: [%s].",
                                port->m_PortID, port->GetStateName());
        }
        own->m_bAgentLeg = true;
    }
    // The agent ID sent to the feed is cut to 11 characters.
    const std::string agent = std::string(own->m_szAgentID).substr(0, 11);
    m_s.feed->CallEstablished(DialIdOf(record), CampaignOf(record), QueryRuleOf(record),
                              agent.c_str());
    // For direct preview, the established event itself is the voice result, with disposition 13.
    if (instance->m_bDirectPreview) SetResult(instance, CallResult::VOICE, 13);
    // Starts the transfer-confirmation timer checked by OnThreadWakeup.
    instance->m_TransferTime = Now();
}

void CDesktopMonitor::OnCallClearedEvent(CCall* call, CCallInstance* instance) {
    CCustomer* record = instance->m_pCustomer;
    const int32_t port = instance->m_pPort != nullptr ? instance->m_pPort->m_PortID : -1;
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC4, 0,
                   "(DM)\tOnCallClearedEvent(): Customer call cleared, connection ID: [%d], "
                   "customer: [%s], dial ID: [%d], port ID: [%d].",
                   call->m_nCallID, PhoneOf(record).c_str(), DialIdOf(record), port);
    const int32_t result = record != nullptr ? record->GetCallResult() : -1;
    // A clear that comes before any established event, while the result is still voice or
    // reserved, means nobody reached the agent.
    if (!instance->m_bConnected &&
        (result == CallResult::VOICE || result == CallResult::DIAL_RESERVED)) {
        if (instance->m_bDirectPreview) {
            // For direct preview this counts as a cancelled call on the skill group and is stored
            // as stopped, not abandoned.
            if (instance->m_pSkillGroup != nullptr) ++instance->m_pSkillGroup->m_CallsCancelled;
            SetResult(instance, CallResult::STOPPED, 26);
        } else {
            SetResult(instance, CallResult::CUSTOMER_ABANDONED, 2);
        }
    }
    // The instance stays in m_Calls in wrap-up until the end-call event. The cleared time ends
    // talk time and starts wrap-up time in DumpCalls.
    instance->m_bCleared = 1;
    instance->m_ClearedTime = Now();
    CSkillGroup* group = instance->m_pSkillGroup;
    const int64_t lasted = Now() - instance->m_TalkStartTime;
    // A connected call shorter than the group minimum is treated as abandoned. For example, talk
    // started at 100 and cleared at 106 lasts 6 seconds, which is below a minimum of 10.
    if (instance->m_bConnected && group != nullptr && lasted < group->MinimumCallDuration) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, 0,
                       "(DM)\tOnCallClearedEvent(): Customer call ID: [%d], phone: [%s], dial ID: "
                       "[%d], port ID: [%d], ended in [%d] seconds.",
                       call->m_nCallID, PhoneOf(record).c_str(), DialIdOf(record), port,
                       static_cast<int32_t>(lasted));
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, 0,
                       "(DM)\tOnCallClearedEvent(): Minimum acceptable call length for SG: [%d] "
                       "is: [%d] seconds; classifying as customer abandoned.",
                       group->SkillGroupID, static_cast<int32_t>(group->MinimumCallDuration));
        SetResult(instance, CallResult::CUSTOMER_ABANDONED, 2);
    }
    m_s.feed->CallCleared(DialIdOf(record), CampaignOf(record), QueryRuleOf(record));
}

void CDesktopMonitor::ClearCustomerPort(CCallInstance* instance) {
    // Asks the distributor to release the customer port.
    if (instance->m_pPort != nullptr) m_s.parent->ClearPort(instance->m_pPort);
}

void CDesktopMonitor::CloseRecord(CCallInstance* instance) {
    CCustomer* record = instance->m_pCustomer;
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, 0,
                   "(DM)\tOnEndCallEvent(): Close customer record: [%d] in: DL_%d_%d",
                   DialIdOf(record), CampaignOf(record), QueryRuleOf(record));
    // The feed hears about the close before the instance is released, while the record can still
    // be read.
    m_s.feed->RecordClosed(DialIdOf(record), CampaignOf(record), QueryRuleOf(record));
    // With post set, the instance is handed to the dispatch thread as a message. Otherwise it is
    // deleted here. Either way, the caller must not touch the instance afterwards.
    if (m_s.post)
        m_s.post(DIST_MSG_RELEASE_CALL_INSTANCE, instance);
    else
        delete instance;
}

void CDesktopMonitor::OnEndCallEvent(CCall* call, CCallInstance* instance) {
    CCustomer* record = instance->m_pCustomer;
    if (record != nullptr)
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC4, 0,
                       "(DM)\tOnEndCallEvent(): Customer call ended, connection ID: [%d], "
                       "customer: [%s], dial ID: [%d].",
                       call->m_nCallID, PhoneOf(record).c_str(), DialIdOf(record));
    else
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC4, 0,
                       "(DM)\tOnEndCallEvent(): Customer call ended, connection ID: [%d].",
                       call->m_nCallID);
    // Removed from the map first, so later lookups of this call ID find nothing.
    m_Calls.erase(instance->m_pCall->m_nCallID);
    const int32_t result = record != nullptr ? record->GetCallResult() : -1;
    // Same abandon rule as the cleared event, for calls that end without ever being cleared or
    // established.
    if (!instance->m_bConnected &&
        (result == CallResult::VOICE || result == CallResult::DIAL_RESERVED))
        SetResult(instance, CallResult::CUSTOMER_ABANDONED, 2);
    // The record computes the call duration from the tick at which dialing started.
    if (record != nullptr) record->SetCallDuration(instance->m_DialStartTick);
    if (instance->m_bConnected) {
        if (instance->m_pSkillGroup != nullptr) {
            // Talk ends at the clear time if the call was cleared. Otherwise it ends now. A
            // negative span is recorded as 0.
            const int64_t end = instance->m_bCleared ? instance->m_ClearedTime : Now();
            const int64_t talk = end - instance->m_TalkStartTime;
            instance->m_pSkillGroup->UpdateTalkTimeAverage(
                static_cast<uint32_t>(talk > 0 ? talk : 0));
        }
    } else {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, 0,
                       "(DM)\tOnEndCallEvent(): End_call received but call_established was not, "
                       "call: [%d], customer: [%s], dial ID: [%d] in: DL_%d_%d",
                       call->m_nCallID, PhoneOf(record).c_str(), DialIdOf(record),
                       CampaignOf(record), QueryRuleOf(record));
    }
    // The port is cleared only for calls that never connected and are not direct preview. The
    // flags and port are read before CloseRecord, because the instance may be gone after it.
    const bool clearPort = !instance->m_bConnected && !instance->m_bDirectPreview;
    CPort* port = instance->m_pPort;
    CloseRecord(instance);
    if (clearPort && port != nullptr) m_s.parent->ClearPort(port);
}

void CDesktopMonitor::OnFailedEvents(CCall* call, CCallInstance* instance) {
    CCustomer* record = instance->m_pCustomer;
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, 0,
                   "(DM)\tOnFailedEvents(): Received call failure event, call: [%u], customer: "
                   "[%s], dial ID: [%d], port ID: [%d], cause: [%d] [%s].",
                   static_cast<uint32_t>(call->m_nCallID), PhoneOf(record).c_str(),
                   DialIdOf(record),
                   instance->m_pPort != nullptr ? instance->m_pPort->m_PortID : -1,
                   call->m_nEventCause, call->m_szFailureCause);
    // These defaults apply to causes missing from the table. For example, cause 10 gives no-answer
    // with disposition 19, cause 20 keeps the current result, and an unlisted cause gives dial
    // error with disposition 26.
    int32_t result = CallResult::DIAL_ERROR;
    uint16_t disposition = 26;
    for (const FailureCause& f : kFailureCauses)
        if (f.cause == call->m_nEventCause) {
            result = f.result;
            disposition = f.disposition;
        }
    if (result != -1) SetResult(instance, result, disposition);
    // Every cause except busy makes CTI drop the connection.
    if (call->m_nEventCause != kCauseBusy) m_s.cti->ClearConnection(*instance->m_pCall);
    // Ends the call as an end-call event would, so the instance is removed and its record closed.
    // The instance must not be used after this.
    OnEndCallEvent(call, instance);
}

void CDesktopMonitor::OnCallDataUpdateEvent(CCall* call, CCallInstance* instance) {
    CCustomer* record = instance->m_pCustomer;
    CCall* own = instance->m_pCall;
    // Wrap-up data is copied on every update, before the moved-call and response handling.
    if (record != nullptr) record->SetWrapupData(call->m_szCallWrapupData);
    if (DialerType() == DIALER_TYPE_SIP && !instance->m_bDirectPreview)
        m_s.parent->SavRouterCallKeyToCustomerRecord(call);
    const int32_t port = instance->m_pPort != nullptr ? instance->m_pPort->m_PortID : -1;
    // A new call ID means the call moved, for example through a transfer. The instance is re-filed
    // under the new ID so later events find it.
    if (call->m_nMovedToCallID != -1 && call->m_nMovedToCallID != own->m_nCallID) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC4, 0,
                       "(DM)\tOnCallDataUpdateEvent(): Received call data update for customer "
                       "call ID: [%d], new call ID: [%d], port ID: [%d], customer: [%s], dial ID: "
                       "[%d].",
                       own->m_nCallID, call->m_nMovedToCallID, port, PhoneOf(record).c_str(),
                       DialIdOf(record));
        m_Calls.erase(own->m_nCallID);
        own->m_nCallID = call->m_nMovedToCallID;
        m_Calls[own->m_nCallID] = instance;
        instance->m_bTransferred = 1;
        if (DialerType() == DIALER_TYPE_SOFTPHONE) {
            // On softphone, a moved call means the transfer is done, so the customer port is
            // freed.
            ClearCustomerPort(instance);
            // In blind-transfer mode the answer happens here, on the call's stored device. On
            // failure the response in this update is not handled.
            if (GetConfig().blindTransferMode && !AnswerAtAgent(instance, own->m_szDevice)) {
                TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, 0,
                               "(DM)\tOnCallDataUpdateEvent(): CTI-AnswerCall failed, port ID: "
                               "[%d], customer: [%s], dial ID: [%d], call ID: [%d].",
                               port, PhoneOf(record).c_str(), DialIdOf(record), own->m_nCallID);
                return;
            }
        }
    }
    const char* response = call->m_szQMResponse;
    // An empty response carries no result. For direct preview it is still the point where the
    // router call key is saved.
    if (response[0] == '\0') {
        if (instance->m_bDirectPreview) m_s.parent->SavRouterCallKeyToCustomerRecord(call);
        return;
    }
    own->SetResponse(response);
    if (instance->m_bDirectPreview) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, 0,
                       "(DM)\tOnCallDataUpdateEvent(): Call data update received: customer: [%s], "
                       "dial ID: [%d] in: DL_%d_%d, string: [%s].",
                       PhoneOf(record).c_str(), DialIdOf(record), CampaignOf(record),
                       QueryRuleOf(record), response);
        // An exact direct-preview result ends handling. Other texts fall through to the keyword
        // checks below.
        for (const DesktopResult& r : kDirectResults)
            if (std::strcmp(response, r.text) == 0) {
                SetResult(instance, r.result, r.disposition);
                return;
            }
    }
    if (record == nullptr) return;
    // Substring checks in priority order: callback and phone texts first, then not-home, then
    // wrong-number. A text matching none leaves the record unchanged.
    if (std::strstr(response, "Callback") != nullptr || std::strstr(response, "P#") != nullptr)
        StoreCallBackTime(instance, call, record);
    else if (std::strstr(response, "NOT_HOME") != nullptr)
        record->SetCallResults(CallResult::CUSTOMER_NOT_HOME, port);
    else if (std::strstr(response, "WRONG_NUMBER") != nullptr)
        record->SetCallResults(CallResult::WRONG_NUMBER, port);
}

void CDesktopMonitor::StoreCallBackTime(CCallInstance* instance, CCall* call, CCustomer* record) {
    char text[32];
    // Copies at most 31 characters of the response, so a longer text is cut before parsing.
    std::snprintf(text, sizeof text, "%s", call->m_szQMResponse);
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, 0,
                   "(DM)\tStoreCallBackTime(): Call data update received: customer: [%s], dial "
                   "ID: [%d] in: DL_%d_%d, string: [%s].",
                   PhoneOf(record).c_str(), DialIdOf(record), CampaignOf(record),
                   QueryRuleOf(record), text);
    const int32_t port = instance->m_pPort != nullptr ? instance->m_pPort->m_PortID : 0;
    // "P#" at the start carries a new callback phone number. It is handled alone, with no callback
    // time.
    if (std::strncmp(text, "P#", 2) == 0) {
        ValidateAndStoreCallbackPhone(instance, record, text + 2);
        return;
    }
    // A cancel text undoes a scheduled callback. The callback results go back to their plain voice
    // or machine forms, and with enhanced reporting the call data is cleared.
    if (std::strstr(text, "Cancel") != nullptr) {
        if (GetConfig().enhancedTCDReporting) m_s.cti->SetCallDataReq(*instance->m_pCall, "");
        if (record->GetCallResult() == CallResult::CALLBACK_VOICE)
            record->SetCallResults(CallResult::VOICE, port);
        else if (record->GetCallResult() == CallResult::CALLBACK_MACHINE)
            record->SetCallResults(CallResult::ANSWERING_MACHINE, port);
        return;
    }
    // Reached when "P#" appears somewhere other than at the start and the text has no "Callback".
    // The text is then ignored.
    if (std::strstr(text, "Callback") == nullptr) return;
    CallbackTime t;
    std::string why;
    if (!ParseCallbackTime(text, t, why)) {
        OVLTraceMessage(
            "(DM)\tStoreCallBackTime(): Callback text refused (%s): [%s], customer: "
            "[%s], dial ID: [%d].",
            why.c_str(), text, PhoneOf(record).c_str(), DialIdOf(record));
        return;
    }
    // On success the record gets the callback time and the agent that set it. Voice or machine
    // results then become their callback forms.
    record->SetCallbackDateTime(t.year, t.month, t.day, t.hour, t.minute);
    record->SetAgentID(instance->m_pCall->m_szAgentID);
    if (GetConfig().enhancedTCDReporting)
        m_s.cti->SetCallDataReq(*instance->m_pCall, "Schedule_Callback");
    if (record->GetCallResult() == CallResult::VOICE)
        record->SetCallResults(CallResult::CALLBACK_VOICE, port);
    else if (record->GetCallResult() == CallResult::ANSWERING_MACHINE)
        record->SetCallResults(CallResult::CALLBACK_MACHINE, port);
}

void CDesktopMonitor::ValidateAndStoreCallbackPhone(CCallInstance* /*instance*/, CCustomer* record,
                                                    const char* number) {
    const size_t n = std::strlen(number);
    // Numbers of three characters or fewer are dropped without a trace.
    if (n <= 3) return;
    bool repeated = true;
    // Checks whether every character equals the first. For example, "5555" counts as repeated and
    // is not stored.
    for (size_t i = 1; i < n; ++i) repeated = repeated && number[i] == number[0];
    if (repeated) return;
    int32_t port = 0;
    // A number the port manager knows as a station is refused. Without a port manager this check
    // is skipped.
    if (m_s.ports != nullptr && m_s.ports->FindStation(number, port)) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC4, 0,
                       "(DM)\tValidateAndStoreCallbackPhone(): Warning: Incorrect callback "
                       "number: [%s] specified for customer: [%s], dial ID: [%d] in: DL_%d_%d",
                       number, PhoneOf(record).c_str(), DialIdOf(record), CampaignOf(record),
                       QueryRuleOf(record));
        return;
    }
    record->SetPhone(number);
}

void CDesktopMonitor::ClearCall(CCall* call) {
    // Only calls still in m_Calls are cleared. The port is not released here, so callers that need
    // it freed do that themselves.
    CCallInstance* instance = call != nullptr ? FindCallInstance(call->m_nCallID) : nullptr;
    if (instance == nullptr) return;
    CCustomer* record = instance->m_pCustomer;
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC4, 0,
                   "(DM)\tClearCall(): Received request to clear call, connection ID: [%d], port "
                   "ID: [%d], customer: [%s], dial ID: [%d].",
                   call->m_nCallID, instance->m_pPort != nullptr ? instance->m_pPort->m_PortID : -1,
                   PhoneOf(record).c_str(), DialIdOf(record));
    m_Calls.erase(call->m_nCallID);
    if (instance->m_bConnected && instance->m_pSkillGroup != nullptr) {
        // Talk time runs up to now, even if the call was already cleared.
        const int64_t talk = Now() - instance->m_TalkStartTime;
        instance->m_pSkillGroup->UpdateTalkTimeAverage(static_cast<uint32_t>(talk > 0 ? talk : 0));
    }
    // After this the instance may be deleted. OnThreadWakeup therefore passes a copy of the call,
    // so call stays readable.
    CloseRecord(instance);
}

void CDesktopMonitor::OnThreadWakeup() {
    const int64_t now = Now();
    const DesktopMonitorConfig config = GetConfig();
    // Calls to abandon are collected first, because ClearCall erases from m_Calls while the map is
    // being iterated.
    std::vector<CCallInstance*> toClear;
    for (auto& [id, instance] : m_Calls) {
        CSkillGroup* group = instance->m_pSkillGroup;
        // Counts an agent once, as soon as the elapsed talk time passes the group average minus
        // the ring time. For example, with an average of 120 and a ring time of 8, a call 113
        // seconds in is counted, because 113 > 112.
        if (config.optimizeAgentAvailability && group != nullptr && instance->m_bConnected &&
            !instance->m_bCounted &&
            now - instance->m_TalkStartTime >
                group->TalkTimeAverage - static_cast<int64_t>(config.timeToRingCustomer)) {
            instance->m_bCounted = 1;
            ++group->AgentsReadyIn8Secs;
            // Sets the group's decay ticks to the configured ring time.
            group->m_DecayTicks = static_cast<int32_t>(config.timeToRingCustomer);
        }
        if (!instance->m_bDirectPreview && DialerType() == DIALER_TYPE_SOFTPHONE) {
            // A softphone call established but not reported as moved within five seconds is
            // finished here. The customer connection is dropped, the call is marked transferred so
            // this happens once, and the port is freed.
            if (instance->m_bConnected && !instance->m_bTransferred &&
                now - instance->m_TransferTime >= kTransferConfirmSeconds) {
                TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, 0,
                               "(DM)\tOnThreadWakeup(): Warning: Transferred event never "
                               "received for successful transfer, call ID: [%d], port ID: "
                               "[%03d].",
                               id, instance->m_pPort != nullptr ? instance->m_pPort->m_PortID : -1);
                CCall copy = *instance->m_pCall;
                m_s.cti->ClearConnection(copy);
                instance->m_bTransferred = 1;
                ClearCustomerPort(instance);
            } else if (!instance->m_bConnected && instance->m_pCall->m_bAgentAutoAnswer &&
                       now - instance->m_HandOverTime >= kEstablishedWaitSeconds) {
                toClear.push_back(instance);
            }
        }
        // A direct-preview call not answered within NoAnswerRingLimit × timeToRingCustomer seconds
        // is dropped. For example, 4 × 6 gives 24 seconds. Once the result is no-answer, later
        // wakeups skip the call.
        if (instance->m_bDirectPreview && !instance->m_bConnected && group != nullptr &&
            instance->m_pCustomer != nullptr &&
            instance->m_pCustomer->GetCallResult() != CallResult::NO_ANSWER &&
            now - instance->m_HandOverTime >=
                static_cast<int64_t>(group->NoAnswerRingLimit) * config.timeToRingCustomer) {
            m_s.cti->ClearConnection(*instance->m_pCall);
            // A result of number-not-allocated is kept, not overwritten with no-answer.
            if (instance->m_pCustomer->GetCallResult() != CallResult::NUMBER_NOT_ALLOCATED)
                SetResult(instance, CallResult::NO_ANSWER, 19);
        }
    }
    for (CCallInstance* instance : toClear) {
        // The ID and port are read before ClearCall, which may release the instance.
        const int32_t id = instance->m_pCall->m_nCallID;
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC3, 0,
                       "(DM)\tOnThreadWakeup(): Warning: Clearing call due to missing established "
                       "event, call ID: [%d], port ID: [%03d], connection ID: [%d].",
                       id, instance->m_pPort != nullptr ? instance->m_pPort->m_PortID : -1, id);
        // The result is stored while the instance still exists, before ClearCall closes the
        // record.
        SetResult(instance, CallResult::ABANDON, 2);
        CPort* port = instance->m_pPort;
        CCall copy = *instance->m_pCall;
        ClearCall(&copy);
        // Also drops the call from the call manager and frees the port, which ClearCall alone does
        // not do.
        m_s.callManager->RemoveCall(id);
        if (port != nullptr) m_s.parent->ClearPort(port);
    }
}

void CDesktopMonitor::DumpCalls(std::string& out) {
    out +=
        "Agent-ID,T-Time,W-Time,Status,Agent-Inst,Skill-Num,Campaign,Cust-ID,Phone,First,Last,"
        "Account #,Call-ID\n";
    const int64_t now = Now();
    // Empty fields print as "-" so the CSV columns stay filled.
    auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    // Formats seconds as MM:SS, with negatives shown as 00:00 and minutes taken modulo 100. For
    // example, 125 seconds gives "02:05".
    auto mmss = [](int64_t s) {
        if (s < 0) s = 0;
        char b[16];
        std::snprintf(b, sizeof b, "%02d:%02d", static_cast<int>(s / 60 % 100),
                      static_cast<int>(s % 60));
        return std::string(b);
    };
    for (const auto& [id, instance] : m_Calls) {
        const CCall* c = instance->m_pCall;
        const CCustomer* r = instance->m_pCustomer;
        const bool wrapUp = instance->m_bCleared != 0;
        // Talk time stops at the clear time once the call is in wrap-up.
        const int64_t talkEnd = wrapUp ? instance->m_ClearedTime : now;
        char line[512];
        // Each row is cut to 511 characters by snprintf.
        std::snprintf(
            line, sizeof line, "%s,%s,%s,%s,%s,%d,%s,%d,%s,%s,%s,%s,%u\n",
            dash(c->m_szAgentID).c_str(), mmss(talkEnd - instance->m_TalkStartTime).c_str(),
            wrapUp ? mmss(now - instance->m_ClearedTime).c_str() : "00:00",
            wrapUp ? "Wrap-up" : "Talking", dash(c->m_szAgentInstrument).c_str(),
            instance->m_pSkillGroup != nullptr ? instance->m_pSkillGroup->PeripheralNumber : 0,
            dash(r != nullptr ? r->GetCampaignName() : "").c_str(), DialIdOf(r),
            dash(PhoneOf(r)).c_str(),
            dash(r != nullptr ? std::string(r->GetFirstName()) : "").c_str(),
            dash(r != nullptr ? std::string(r->GetLastName()) : "").c_str(),
            dash(r != nullptr ? std::string(r->GetAccountNumber()) : "").c_str(),
            static_cast<uint32_t>(id));
        out += line;
    }
}
