/*
 * Handles the agent's desktop answer for the two preview reservations. Both reserve ports through
 * the base ReservePreviewPorts and follow the base reservation-call path to AGENT_AVAILABLE. A
 * call-data event then carries the answer text, which ParseDesktopAnswer turns into a
 * DesktopAnswer. On Accept, the plain preview asks the preview dialer for a customer port and
 * pairs the two ports. The direct preview instead has CTI call the customer from the agent's
 * phone; its following begin-call hands the call to the desktop monitor and frees the port. Skip
 * and Reject share the base's SkipRecord and RejectRecord, and ending goes through the base's
 * EndPreviewPort.
 */
#include "dialer/reservations/CPreviewReservation.h"

#include <cstring>
#include <string>

#include "cticlient/CTIClientServices.h"
#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/dialing/CDialerDistributor.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/reservations/CDesktopMonitor.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "platform/Clock.h"

namespace {

constexpr uint16_t kClass = TRACE_CLASS_PREVIEW_RESV;

struct AnswerText {
    const char* text;
    DesktopAnswer answer;
};
// Matched with strcmp, so only these exact, case-sensitive texts count; for example, "accept" or
// "Accept " parses to None.
constexpr AnswerText kAnswers[] = {
    {"Accept", DesktopAnswer::Accept},
    {"Skip", DesktopAnswer::Skip},
    {"Skip-Close", DesktopAnswer::SkipClose},
    {"Reject", DesktopAnswer::Reject},
    {"Reject-Close", DesktopAnswer::RejectClose},
};

// The -Close forms map to AGENT_REJECTED_CLOSE and every other answer maps to AGENT_REJECTED;
// callers pass only the skip and reject answers.
int32_t ResultOf(DesktopAnswer answer) {
    return answer == DesktopAnswer::SkipClose || answer == DesktopAnswer::RejectClose
               ? CallResult::AGENT_REJECTED_CLOSE
               : CallResult::AGENT_REJECTED;
}

// A trace helper: it gives an empty string when there is no instance or no record.
std::string PhoneOf(const CCallInstance* instance) {
    return instance != nullptr && instance->m_pCustomer != nullptr
               ? instance->m_pCustomer->GetPhone()
               : std::string();
}

// A trace helper: it gives 0 when there is no instance or no record.
int32_t DialIdOf(const CCallInstance* instance) {
    return instance != nullptr && instance->m_pCustomer != nullptr
               ? instance->m_pCustomer->GetDialingListID()
               : 0;
}

// A skipped record stays on the port until the customer manager hands the
// next one; an answer meanwhile (late, or sent twice) is for a record the
// agent has already answered and must not dial or close it again.
bool AlreadyAnswered(const CCallInstance* instance) {
    // With no instance or no record there is nothing that could already have been answered, so the
    // answer goes ahead.
    const CCustomer* record = instance != nullptr ? instance->m_pCustomer : nullptr;
    if (record == nullptr) return false;
    const int32_t result = record->GetCallResult();
    return result == CallResult::AGENT_REJECTED || result == CallResult::AGENT_REJECTED_CLOSE;
}

}  // namespace

// A null text and an unknown text both give None, which both OnDesktopAnswer methods ignore after
// tracing.
DesktopAnswer ParseDesktopAnswer(const char* response) {
    if (response == nullptr) return DesktopAnswer::None;
    for (const AnswerText& a : kAnswers)
        if (std::strcmp(response, a.text) == 0) return a.answer;
    return DesktopAnswer::None;
}

// ---- the preview reservation ----

CPreviewReservation::CPreviewReservation(ReservationServices services, const char* tag)
    : CReservationBase(std::move(services), tag) {}

void CPreviewReservation::OnDesktopAnswer(CCall* call, CPort* port) {
    // Answers count only while the agent sits reserved with a record; in any other state, such as
    // AGENT_RESERVE after an Accept, a repeated answer is dropped.
    if (port->m_State != PortState::AGENT_AVAILABLE || port->m_pCallInstance == nullptr) return;
    const char* response = call->m_szQMResponse;
    // A response of a single space leaves without any trace, unlike an unrecognized text, which is
    // traced before it parses to None.
    if (std::strcmp(response, " ") == 0) return;
    CCallInstance* instance = port->m_pCallInstance;
    if (AlreadyAnswered(instance)) {
        OVLTraceMessage("%s\tAnswer [%s] for a record already skipped on port: [%03d] ignored.",
                        m_Tag, response, port->m_PortID);
        return;
    }
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tCall data update event, port: [%03d], call ID: [%d], customer: [%s], dial "
                   "ID: [%d].",
                   m_Tag, port->m_PortID, call->m_nCallID, PhoneOf(instance).c_str(),
                   DialIdOf(instance));
    const DesktopAnswer answer = ParseDesktopAnswer(response);
    switch (answer) {
        case DesktopAnswer::Accept: {
            // The preview time is taken from m_AnswerTick. That tick was set when the reservation
            // call was placed and is reset by SkipRecord for each later record.
            if (instance->m_pCustomer != nullptr)
                instance->m_pCustomer->SetPreviewTime(port->m_AnswerTick);
            CPort* customer =
                m_pPreviewDialer != nullptr ? m_pPreviewDialer->DialCustomerForAgent(port) : nullptr;
            // No customer port: the dialer has given the agent back already.
            if (customer != nullptr) {
                // The two ports point at each other, and the agent port moves to AGENT_RESERVE.
                // When it ends in that state, EndPreviewPort leaves the record with the customer
                // port and cancels the paired dial.
                port->SetPairedPort(customer);
                customer->SetPairedPort(port);
                port->SetState(PortState::AGENT_RESERVE);
            } else if (m_pPreviewDialer == nullptr) {
                // No preview dialer was built (no SIP or CTI side when the
                // dial classes were made): the agent and the record go back.
                OVLTraceMessage("%s\tNo preview dialer for port: [%03d]; agent released.", m_Tag,
                                port->m_PortID);
                // This runs through the base release, so EndPreviewPort gives back the agent and
                // the record.
                ReleaseAgent(port, true);
            }
            return;
        }
        case DesktopAnswer::Skip:
        case DesktopAnswer::SkipClose:
            SkipRecord(call, port, ResultOf(answer));
            return;
        case DesktopAnswer::Reject:
        case DesktopAnswer::RejectClose:
            RejectRecord(port, ResultOf(answer));
            return;
        case DesktopAnswer::None:
            return;
    }
}

void CPreviewReservation::ReleaseAgent(CPort* port, bool force) {
    // The base release marks the CTI end and calls the virtual OnEndCallEvent, which here is
    // EndPreviewPort with pairing.
    CReservationBase::ReleaseAgent(port, force);
}

void CPreviewReservation::OnEndCallEvent(CCall* /*call*/, CPort* port) {
    if (port == nullptr) return;
    // The port's call may be cleared by its call ID when no call object is left, and a paired
    // customer dial is cancelled.
    EndPreviewPort(port, true, true);
}

// ---- the direct preview ----

CPreviewReservationDirect::CPreviewReservationDirect(ReservationServices services,
                                                     CDesktopMonitor* monitor)
    : CReservationBase(std::move(services), "(PVRD)"), m_pDesktopMonitor(monitor) {
    // The monitor is required because OnBeginCall hands every accepted call to it.
    if (m_pDesktopMonitor == nullptr)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "m_pDesktopMonitor != NULL",
                       "PreviewReservationDirect", 52);
}

void CPreviewReservationDirect::OnDesktopAnswer(CCall* call, CPort* port) {
    if (port->m_State != PortState::AGENT_AVAILABLE) return;
    CCallInstance* instance = port->m_pCallInstance;
    // DialFromAgentPhone dials from the device of the instance's call, so both the instance and
    // its call must be present.
    if (instance == nullptr || instance->m_pCall == nullptr) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "%s\tCall data update event, port: [%03d], customer: [%s], dial list ID: "
                       "[%d]. Invalid Call object",
                       m_Tag, port->m_PortID, PhoneOf(instance).c_str(), DialIdOf(instance));
        return;
    }
    const char* response = call->m_szQMResponse;
    if (std::strcmp(response, " ") == 0) return;
    if (AlreadyAnswered(instance)) {
        OVLTraceMessage("%s\tAnswer [%s] for a record already skipped on port: [%03d] ignored.",
                        m_Tag, response, port->m_PortID);
        return;
    }
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tCall data update event, port: [%03d], connection ID: [%d], customer: [%s], "
                   "dial list ID: [%d].",
                   m_Tag, port->m_PortID, call->m_nCallID, PhoneOf(instance).c_str(),
                   DialIdOf(instance));
    const DesktopAnswer answer = ParseDesktopAnswer(response);
    switch (answer) {
        case DesktopAnswer::Accept:
            // The stored answer text is emptied once the dial has been tried, whether the dial
            // succeeded or not.
            DialFromAgentPhone(call, port);
            call->SetResponse("");
            return;
        case DesktopAnswer::Skip:
        case DesktopAnswer::SkipClose:
            SkipRecord(call, port, ResultOf(answer));
            return;
        case DesktopAnswer::Reject:
        case DesktopAnswer::RejectClose:
            RejectRecord(port, ResultOf(answer));
            return;
        case DesktopAnswer::None:
            return;
    }
}

// The caller has already checked that the port's instance and its call exist; the record may still
// be null.
void CPreviewReservationDirect::DialFromAgentPhone(CCall* /*call*/, CPort* port) {
    CCallInstance* instance = port->m_pCallInstance;
    CCustomer* record = instance->m_pCustomer;
    if (record != nullptr) {
        // The statistics feed is told the record was dialed before the call is attempted, so it is
        // told even when the dial then fails.
        m_s.feed->QueueRecordDialed(record->GetDialingListID(), record->GetCampaignID(),
                                    record->GetQueryRuleID(), record->GetZone());
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "(PreviewReservationDirect)\tOnCallDataUpdateEvent(): INFO: Notified "
                       "Record dialed status to CM: customer: [%s, %s], campaign: [%ld], "
                       "queryrule: [%ld]].",
                       std::string(record->GetLastName()).c_str(),
                       std::string(record->GetFirstName()).c_str(),
                       static_cast<long>(record->GetCampaignID()),
                       static_cast<long>(record->GetQueryRuleID()));
        record->SetPreviewTime(port->m_AnswerTick);
    } else {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "(PreviewReservationDirect)\tOnCallDataUpdateEvent(): WARNING: Invalid "
                       "customer: SIP port: [%03d], station: [%s], state: [%s]",
                       port->m_PortID, port->m_Station, port->GetStateName());
    }
    instance->m_DialStartTick = GetTickCount();
    CSkillGroup* group = port->m_pSkillGroup;
    // The attempt is counted before formatting, so a number that cannot be formatted or a failed
    // MakeCall still counts.
    if (group != nullptr) ++group->m_CallsAttempted;
    std::string number;
    const std::string phone = record != nullptr ? record->GetPhone() : std::string();
    bool sent = false;
    // The phone is formatted with the group's prefix and then preceded by the switch prefix. For
    // example, a switch prefix of "9" and a formatted "5551234" give "95551234".
    if (m_s.parent->FormatPhoneNumber(phone.c_str(), number,
                                      group != nullptr ? group->Prefix : "")) {
        const std::string dial = m_s.parent->GetDistConfig().pSwitchPrefix + number;
        const std::string skill = std::to_string(group != nullptr ? group->SkillGroupID : 0);
        // The call is placed from the agent's own device, taken from the instance's call, instead
        // of from the port's station as in the base MakeCall.
        sent = m_s.cti->MakeCall(port->m_PortID, instance->m_pCall->m_szDevice, dial.c_str(),
                                 skill.c_str(), false);
    }
    if (sent) {
        port->SetState(PortState::AGENT_RESERVE);
        // The port waits in AGENT_RESERVE for the customer call's begin. If the timer expires
        // first, OnTimer marks the record DIAL_ERROR for this owner and ends the port.
        StartTimer(port, m_s.parent->GetDistConfig().dwTimeToCTIBeginCall);
    } else {
        // NUMBER_NOT_ALLOCATED is set only when formatting produced no number; a failed MakeCall
        // with a number leaves the record's result as it was.
        if (record != nullptr && number.empty())
            record->SetCallResults(CallResult::NUMBER_NOT_ALLOCATED, port->m_PortID);
        ReleaseAgent(port, true);
    }
}

void CPreviewReservationDirect::OnBeginCall(CCall* call, CPort* port) {
    // Any state other than AGENT_RESERVE means this is the begin of the reservation call itself,
    // which the base handles.
    if (port->m_State != PortState::AGENT_RESERVE) {
        CReservationBase::OnBeginCall(call, port);
        return;
    }
    CCallInstance* instance = port->m_pCallInstance;
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tBegin call event, port: [%03d], call ID: [%d], customer: [%s], dial ID: "
                   "[%d].",
                   m_Tag, port->m_PortID, call->m_nCallID, PhoneOf(instance).c_str(),
                   DialIdOf(instance));
    // This stops the begin-call timer started by DialFromAgentPhone.
    CancelTimer(port);
    if (instance == nullptr || instance->m_pCall == nullptr) {
        OnEndCallEvent(nullptr, port);
        return;
    }
    // In ANSWER_TRANSFER, OnEndCallEvent passes clearByPort as false, so an end from here never
    // clears the port's call ID, which from now on names the customer call.
    port->SetState(PortState::ANSWER_TRANSFER);
    CCall* own = instance->m_pCall;
    // The reservation call gives way to the customer call from the same phone.
    m_s.cti->ClearConnection(*own);
    m_s.callManager->RemoveCall(own->m_nCallID);
    // From here the port's call object describes the customer call on the agent's device instead
    // of the reservation call.
    own->m_nCallOriginated = 1;
    port->SetCallID(call->m_nCallID);
    instance->m_bDirectPreview = 1;
    own->SetAgentExtension(call->m_szDevice);
    own->SetDevice(call->m_szDevice);
    // The port carries the direct-preview dialer owner while it is handed over. If the monitor
    // refuses the call, the owner is set back to the reservation owner before the port is ended.
    port->SetOwner(PortOwner::DIALER_PREVIEW_DIRECT);
    UpdateCallData(port);
    StampRecord(port);
    CCustomer* record = instance->m_pCustomer;
    // A failed add leaves the instance on the port, so the release below clears its call and
    // returns the record through EndPreviewPort.
    if (!m_pDesktopMonitor->AddCallInstance(instance, call->m_szDevice)) {
        // The monitor refused it: the port still owns the instance and ends it.
        port->SetOwner(PortOwner::RESERVE_PREVIEW_D);
        ReleaseAgent(port, true);
        return;
    }
    if (record != nullptr) record->SetReservationTime(port->m_MakeCallTick);
    // The monitor owns the call now; the port is free for other work.
    port->m_pCallInstance = nullptr;
    instance->m_pPort = nullptr;
    port->m_CallID = -1;
    ReleaseAgent(port, false);
}

void CPreviewReservationDirect::ReleaseAgent(CPort* port, bool /*force*/) {
    OVLTraceMessage("%s\tRelease agent request, port: [%03d], call: [%d], state: [%s].", m_Tag,
                    port->m_PortID, port->m_CallID, port->GetStateName());
    port->SetCTIEnd(true);
    OnEndCallEvent(nullptr, port);
}

void CPreviewReservationDirect::OnEndCallEvent(CCall* /*call*/, CPort* port) {
    if (port == nullptr) return;
    // Clearing by call ID is skipped in ANSWER_TRANSFER, and the direct preview never uses a
    // paired customer port.
    EndPreviewPort(port, port->m_State != PortState::ANSWER_TRANSFER, false);
}
