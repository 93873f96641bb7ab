// The customer side of a call that every dial class shares: the number to
// dial, the call result of a connection event, and the call data the CTI
// server gets.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "cticlient/CTIClientServices.h"
#include "dialer/dialing/CDialerDistributorBase.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CSkillGroup.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/sip/CSipPort.h"

namespace {

constexpr uint16_t kClass = TRACE_CLASS_DISTRIBUTOR;

// Null when the port is null or has no call instance; otherwise the instance's customer, which may
// itself be null.
CCustomer* CustomerOf(const CPort* port) {
    return port != nullptr && port->m_pCallInstance != nullptr ? port->m_pCallInstance->m_pCustomer
                                                               : nullptr;
}

// Strips the given characters from both ends; a string made only of them gives an empty result.
// Example: Trim("  555 ", " ") is "555".
std::string Trim(const std::string& s, const char* blanks) {
    size_t a = s.find_first_not_of(blanks);
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(blanks);
    return s.substr(a, b - a + 1);
}

// The agent-side reservation owners; SaveCustomerCallResult ignores ports owned by any of these.
bool IsReservationOwner(int32_t owner) {
    return owner == PortOwner::RESERVE_PREDICTIVE || owner == PortOwner::RESERVE_PREVIEW ||
           owner == PortOwner::RESERVE_CALLBACK || owner == PortOwner::RESERVE_PREVIEW_D;
}

// Call type by owner: {owner, regular, for a regular callback record}.
struct CallTypeRow {
    int32_t owner;
    uint16_t regular;
    uint16_t callback;
};
// GetCallType looks up a port's owner here; an owner with no row gives call type 0, which
// SendCallResult and SendCallData both take as nothing to send.
constexpr CallTypeRow kCallTypes[] = {
    {PortOwner::RESERVE_PREDICTIVE, 29, 30},  // 30: the port's callback-release mark
    {PortOwner::RESERVE_PREVIEW, 27, 30},    {PortOwner::RESERVE_CALLBACK, 31, 31},
    {PortOwner::DIALER_PREDICTIVE, 34, 35},  {PortOwner::DIALER_PREVIEW, 32, 35},
    {PortOwner::DIALER_CALLBACK, 36, 36},    {PortOwner::DIALER_IVR, 37, 35},
    {PortOwner::RESERVE_PREVIEW_D, 28, 30},  {PortOwner::DIALER_PREVIEW_DIRECT, 33, 35},
};

// Connection state -> disposition and new call result, for the rows that
// are only that. -1: no result.
struct ResultRow {
    int32_t state;
    uint16_t disposition;
    int32_t result;
};
// Used only by the default branch of SaveCustomerCallResult, for states without a case of their
// own. Each hit sends the row's disposition and stores its call result; for example, CPR_BUSY
// sends 8 and stores BUSY.
constexpr ResultRow kResults[] = {
    {CPR_FAX, 24, CallResult::FAX},
    {CPR_BUSY, 8, CallResult::BUSY},
    {CPR_NOT_INSERVICE, 1, CallResult::NOT_IN_SERVICE},
    {CPR_NORINGBACK, 20, CallResult::NO_RINGBACK},
    {CPR_OPERATOR_INTERCEPT, 21, CallResult::OPERATOR_INTERCEPT},
    {CPR_NODIALTONE, 22, CallResult::NO_DIALTONE},
    {190, 60, CallResult::NOT_SUPPORTED},
    {200, 60, CallResult::NOT_AUTHORIZED},
    {210, 60, CallResult::INVALID_NETWORK_MSG},
    {220, 26, CallResult::NETWORK_ANS_MACHINE},
};

// States that do not count as a failed call of the group.
bool CountsAsFailed(int32_t state) {
    // Every state not listed here, such as CPR_STOPPED, CPR_NOANSWER or CPR_LOW_VOICE, adds one to
    // the group's failed counters in SaveCustomerCallResult.
    switch (state) {
        case CPR_VOICE:
        case CPR_ANSWERING_MACHINE:
        case CPR_CADENCE_BREAK:
        case CPR_LOOP_CURRENT:
        case CPR_OFF_HOOK:
        case CPR_RING_OUT:
        case 220:
            return false;
        default:
            return true;
    }
}

// Lets std::string values go through CCall::Copy, which gets the target array itself and a C
// string.
template <size_t N>
void CopyText(char (&to)[N], const std::string& from) {
    CCall::Copy(to, from.c_str());
}

}  // namespace

void CDialerDistributorBase::Config(const char* prefixDigits, const char* localAreaCodes,
                                    const char* longDistancePrefix, bool tenDigitDial) {
    // Null arguments are kept as empty strings, so later concatenation in FormatPhoneNumber never
    // meets a null.
    m_prefixDigits = prefixDigits != nullptr ? prefixDigits : "";
    m_longDistancePrefix = longDistancePrefix != nullptr ? longDistancePrefix : "";
    m_bTenDigitDial = tenDigitDial ? 1 : 0;
    m_localAreaCodes.clear();
    std::string rest = localAreaCodes != nullptr ? localAreaCodes : "";
    // Splits the list on commas and trims spaces from each piece. Example: "555, 21a, ,212" keeps
    // "555" and "212"; "21a" is refused for its letter, and the blank piece is skipped.
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string piece = Trim(rest.substr(0, comma), " ");
        // With no comma left, the last piece has been taken, so rest empties and the loop ends.
        rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
        if (piece.empty()) continue;
        bool letter = false;
        // Only letters refuse a piece; other non-digit characters are kept as they are.
        for (unsigned char c : piece) letter = letter || std::isalpha(c) != 0;
        if (letter) {
            OVLTraceMessage("(DDist)\tConfig(): Invalid area code: [%s] configured - ignoring.",
                            piece.c_str());
            continue;
        }
        m_localAreaCodes.push_back(piece);
    }
}

bool CDialerDistributorBase::FormatPhoneNumber(const char* phone, std::string& out,
                                               const char* campaignPrefix) {
    // All whitespace kinds are trimmed from the number here, unlike the spaces-only trim of the
    // area codes.
    out = Trim(phone != nullptr ? phone : "", " \t\r\n\v\f");
    // Campaign data ends up in the request URI: refuse what is not a number.
    if (!IsDiallableNumber(out.c_str(), false)) {
        OVLTraceMessage("(DDist)\tFormatPhoneNumber(): Number refused, not diallable: [%.40s].",
                        out.c_str());
        out.clear();
        return false;
    }
    const std::string debug = m_env.debugPhone ? m_env.debugPhone() : std::string();
    // Numbers of up to dwTestNumberMaxDigits characters, and the configured debug number, are
    // dialled as given, with no area-code or prefix handling.
    if (out.size() <= m_dialerDistConfig.dwTestNumberMaxDigits || (!debug.empty() && out == debug))
        return true;
    bool local = false;
    // The first configured code that starts the number wins, in configuration order; with
    // ten-digit dialling off, the code is removed. Example: code "555", prefix digits "9", no
    // campaign prefix, number "5551234567" becomes "1234567" and is dialled as "91234567".
    for (const std::string& code : m_localAreaCodes) {
        if (out.compare(0, code.size(), code) == 0) {
            local = true;
            if (!m_bTenDigitDial) out.erase(0, code.size());
            break;
        }
    }
    // A number that matches no local code gets the long-distance prefix. The final order is
    // campaign prefix, prefix digits, number; for example, long-distance "1", prefix digits "9"
    // and "3125551234" give "913125551234".
    if (!local) out = m_longDistancePrefix + out;
    out = std::string(campaignPrefix != nullptr ? campaignPrefix : "") + m_prefixDigits + out;
    // Checked again because the configured prefixes are added after the first check.
    if (!IsDiallableNumber(out.c_str(), false)) {
        OVLTraceMessage(
            "(DDist)\tFormatPhoneNumber(): Number refused, not diallable with its prefixes: "
            "[%.40s].",
            out.c_str());
        out.clear();
        return false;
    }
    return true;
}

bool CDialerDistributorBase::FormatCustomerNumber(CPort* port, std::string& out,
                                                  const char* campaignPrefix) {
    // A port without a customer record gives false and an empty number, and closes nothing.
    CCustomer* record = CustomerOf(port);
    if (record == nullptr) {
        out.clear();
        return false;
    }
    if (FormatPhoneNumber(record->GetPhone().c_str(), out, campaignPrefix)) return true;
    OVLTraceMessage(
        "(DDist)\tFormatCustomerNumber(): Record: [%d] in: DL_%d_%d on port: [%03d] "
        "closed as NUMBER_NOT_ALLOCATED: its number cannot be dialled.",
        record->GetDialingListID(), record->GetCampaignID(), record->GetQueryRuleID(),
        port->m_PortID);
    // The record is closed here with a bad-number SIP failure code and NUMBER_NOT_ALLOCATED; the
    // caller only gets false.
    record->SetSIPFailureCode(SIP_FAILURE_BAD_NUMBER);
    record->SetCallResults(CallResult::NUMBER_NOT_ALLOCATED, port->m_PortID);
    return false;
}

uint16_t CDialerDistributorBase::GetCallType(CPort* port) {
    if (port == nullptr) return 0;
    const CCustomer* record = CustomerOf(port);
    const bool callback = record != nullptr && record->IsCallback();
    for (const CallTypeRow& row : kCallTypes) {
        if (row.owner != port->m_Owner) continue;
        // A reservation-predictive port chooses the callback column from its own callback-release
        // mark, not from the record.
        if (row.owner == PortOwner::RESERVE_PREDICTIVE)
            return port->m_bCallbackRelease ? row.callback : row.regular;
        return callback ? row.callback : row.regular;
    }
    return 0;
}

void CDialerDistributorBase::SaveCustomerCallResult(CPort* port, const CTelephonyEvent& event) {
    if (port == nullptr || IsReservationOwner(port->m_Owner)) return;
    const int32_t state = event.GetConnectionState();
    // Stored on the port before the customer checks, so the last state is kept even when there is
    // no record to update.
    port->m_LastResult = state;
    if (port->m_pCallInstance == nullptr || port->m_pCallInstance->m_pCustomer == nullptr) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC4, port->m_PortID,
                       port->m_pCallInstance == nullptr
                           ? "(DDist)\tRECOVERY - call instance missing, port: [%03d], port "
                             "state: [%s], telephony event: [%s]."
                           : "(DDist)\tRECOVERY - customer data missing, port: [%03d], port "
                             "state: [%s], telephony event: [%s].",
                       port->m_PortID, port->GetStateName(), event.GetStateName());
        return;
    }
    CCustomer* record = port->m_pCallInstance->m_pCustomer;
    CCall* call = port->GetCall();
    const int32_t id = port->m_PortID;
    // Each result first sends the disposition through SendCallResult, then stores the call result
    // on the record under this port's id.
    auto result = [&](uint16_t disposition, int32_t value) {
        SendCallResult(port, disposition);
        record->SetCallResults(value, id);
    };
    switch (state) {
        case CPR_VOICE:
        case CPR_LOOP_CURRENT:
            if (call != nullptr) call->SetResponse("CPA_Voice");
            result(23, CallResult::VOICE);
            break;
        case CPR_CADENCE_BREAK:
            // A cadence break records nothing, and CountsAsFailed does not count it either.
            break;
        case CPR_ANSWERING_MACHINE:
            if (call != nullptr) call->SetResponse("CPA_AnswerMachine");
            result(33, CallResult::ANSWERING_MACHINE);
            // The group's AMD count rises only for a port marked as an answering machine whose
            // group uses treatment mode 2 or 3.
            if (call != nullptr && port->m_bAnsweringMachine && port->m_pSkillGroup != nullptr &&
                (port->m_pSkillGroup->IPAMDTreatmentMode == 2 ||
                 port->m_pSkillGroup->IPAMDTreatmentMode == 3))
                ++port->m_pSkillGroup->AMDCallCount;
            break;
        case CPR_NOANSWER:
            // When the record's IsBusy is true, the result is BUSY instead of NO_ANSWER; the same
            // holds for an unallocated number below.
            if (record->IsBusy())
                result(8, CallResult::BUSY);
            else
                result(19, CallResult::NO_ANSWER);
            break;
        case CPR_NUMBER_NOT_ALLOCATED:
            if (record->IsBusy())
                result(8, CallResult::BUSY);
            else
                result(1, CallResult::NUMBER_NOT_ALLOCATED);
            break;
        case CPR_STOPPED:
            // A stop does not overwrite an answering-machine result; any other result becomes
            // CUSTOMER_ABANDONED.
            if (record->GetCallResult() != CallResult::ANSWERING_MACHINE)
                result(26, CallResult::CUSTOMER_ABANDONED);
            break;
        case CPR_OFF_HOOK:
            // Off-hook only stamps the talk start on the call instance; nothing is sent.
            port->m_pCallInstance->m_TalkStartTime = PortNow();
            break;
        case CPR_RING_OUT:
            record->SetAlerting(true);
            break;
        case CPR_LOW_VOICE: {
            // Any value but 0 is on, as at the SIP side and the port, which
            // then end the call as low energy.
            const int32_t low = m_env.lowEnergyCallReporting ? m_env.lowEnergyCallReporting() : 1;
            result(23, low != 0 ? CallResult::LOW_ENERGY_CALL : CallResult::VOICE);
            break;
        }
        default: {
            bool found = false;
            for (const ResultRow& row : kResults) {
                if (row.state != state) continue;
                result(row.disposition, row.result);
                found = true;
                break;
            }
            // A state with no case and no table row becomes DIAL_ERROR with disposition 26.
            if (!found) result(26, CallResult::DIAL_ERROR);
            break;
        }
    }
    // Counted after the result is handled; a port without a skill group counts nothing.
    if (CountsAsFailed(state) && port->m_pSkillGroup != nullptr) {
        ++port->m_pSkillGroup->m_CallsFailed;
        ++port->m_pSkillGroup->Today.failed;
    }
}

bool CDialerDistributorBase::SendCallResult(CPort* port, uint16_t disposition) {
    if (port == nullptr) return false;
    const uint16_t type = GetCallType(port);
    CCall* call = port->GetCall();
    // A missing call type, a missing call, a call id of -1 or no CTI adapter each give false with
    // nothing sent.
    if (type == 0 || call == nullptr || call->m_nCallID == -1 || m_pCTIAdapter == nullptr)
        return false;
    const CCustomer* record = CustomerOf(port);
    const std::string phone = record != nullptr ? record->GetPhone() : std::string();
    // Sends the record's phone, which is empty without a record, and no variable name.
    return m_pCTIAdapter->SetCallDataReq(*call, type, disposition, phone.c_str(), nullptr);
}

std::string CDialerDistributorBase::TimeZoneText(const CCustomer* record) {
    // Without a record, the neutral zone +00000 is sent.
    if (record == nullptr) return "+00000";
    const int32_t gmt = record->GetGMT();
    // In 64 bits: the value comes from the peer and may be anything.
    const int64_t g = gmt;
    char text[32];
    // Personal callbacks send the GMT value unchanged and signed: 300 gives "+00300", and -300
    // gives "-0300".
    if (record->IsPersonalCallback()) {
        std::snprintf(text, sizeof text, g < 0 ? "%05lld" : "+%05lld", static_cast<long long>(g));
    } else {
        const int64_t d = record->GetDaylightSaving() == 1 ? 1 : 0;
        // 0 to 24 are whole hours, larger values minutes.
        int64_t minutes;
        char sign;
        // Worked examples with daylight saving d: g=5, d=1 gives "+00360"; g=20, d=0 gives
        // "-00240" from (24-20)*60; g=300, d=0 gives "+00300"; g=800, d=1 gives "-00580" from
        // 23*60-800.
        if (g <= 12) {
            sign = '+', minutes = (g + d) * 60;
        } else if (g <= 24) {
            sign = '-', minutes = (24 - d - g) * 60;
        } else if (g > 720) {
            sign = '-', minutes = (24 - d) * 60 - g;
        } else {
            sign = '+', minutes = g + 60 * d;
        }
        std::snprintf(text, sizeof text, "%c%05lld", sign, static_cast<long long>(minutes));
    }
    // A GMT value that does not fit the six-character field is not a time
    // zone: send none rather than a cut one.
    if (std::strlen(text) > 6) {
        OVLTraceMessage(
            "(DDist)\tSendCallData(): GMT value out of range: [%d]; time zone sent as "
            "+00000.",
            gmt);
        // Example: a personal-callback value of 1000000 prints "+1000000", which is eight
        // characters, so the call gets +00000.
        return "+00000";
    }
    return text;
}

bool CDialerDistributorBase::SendCallData(CPort* port, uint16_t disposition, bool send) {
    if (port == nullptr) return false;
    const uint16_t type = GetCallType(port);
    CCall* call = port->GetCall();
    // Unlike SendCallResult, a call id of -1 does not stop the call data from being filled.
    if (call == nullptr || type == 0) return false;
    CCustomer* record = CustomerOf(port);

    // Two letters taken from the port's mode and type letters. Customer-dialling owners replace
    // the first letter with 'C', and DIALER_IVR sends "CI".
    char status[3] = {port->m_ModeLetter[0], port->m_TypeLetter[0], '\0'};
    std::string phone, listId, variable;
    const std::string recordPhone = record != nullptr ? record->GetPhone() : std::string();
    const std::string recordList =
        record != nullptr ? std::to_string(record->GetDialingListID()) : std::string();
    switch (port->m_Owner) {
        // A reservation-predictive port sends the reservation variable but no list id or phone.
        case PortOwner::RESERVE_PREDICTIVE:
            variable = kReservationCallName;
            break;
        case PortOwner::RESERVE_PREVIEW:
        case PortOwner::RESERVE_CALLBACK:
        case PortOwner::RESERVE_PREVIEW_D:
            listId = recordList;
            variable = kReservationCallName;
            phone = recordPhone;
            break;
        case PortOwner::DIALER_PREDICTIVE:
        case PortOwner::DIALER_PREVIEW_DIRECT:
        case PortOwner::DIALER_PREVIEW:
        case PortOwner::DIALER_CALLBACK:
            status[0] = 'C';
            listId = recordList;
            phone = recordPhone;
            // Among the dialer owners, only a callback port names a variable.
            if (port->m_Owner == PortOwner::DIALER_CALLBACK) variable = "Callback";
            break;
        case PortOwner::DIALER_IVR:
            status[0] = 'C';
            status[1] = 'I';
            listId = recordList;
            phone = recordPhone;
            break;
        default:
            break;
    }
    CCall::Copy(call->m_szQMStatus, status);
    CopyText(call->m_szQMDialedListID, listId);
    CopyText(call->m_szQMTimeZone, TimeZoneText(record));
    // Without a record, only the status, an empty list id and the +00000 zone are written to the
    // call.
    if (record != nullptr) {
        const std::string account(record->GetAccountNumber());
        const std::string last(record->GetLastName()), first(record->GetFirstName());
        // Empty customer fields leave whatever the call already holds.
        if (!account.empty()) call->SetCustomerAccountNumber(account.c_str());
        if (!last.empty()) call->SetCustomerLastName(last.c_str());
        if (!first.empty()) call->SetCustomerFirstName(first.c_str());
        if (!recordPhone.empty()) call->SetCustomerPhoneNumber(recordPhone.c_str());
        call->m_nCampaignID = static_cast<uint32_t>(record->GetCampaignID());
        call->m_nQueryRuleID = static_cast<uint32_t>(record->GetQueryRuleID());
        const char* campaign =
            record->IsPersonalCallback() ? record->GetPCBCampaignName() : record->GetCampaignName();
        if (campaign != nullptr && campaign[0] != '\0') call->SetCampaign(campaign);
        // Seven campaign variables are sent, or eight with enhanced reporting, where the eighth is
        // the record's skill group id; otherwise the skill target field is emptied.
        call->m_nNumCampaignVariables = 7;
        call->m_szSkillTargetID[0] = '\0';
        if (m_dialerDistConfig.bEnableEnhancedTCDReporting) {
            call->m_nNumCampaignVariables = 8;
            CopyText(call->m_szSkillTargetID, std::to_string(record->GetSkillGroupID()));
        }
        call->m_nCallType = type;
        record->SetCTICallType(type);
    }
    // With send false, only the call is filled; nothing goes to the CTI server, and the result is
    // true.
    if (!send) return true;
    if (m_pCTIAdapter == nullptr) return false;
    const char* name = variable.empty() ? nullptr : variable.c_str();
    bool sent = m_pCTIAdapter->SetCallDataReq(*call, type, disposition, phone.c_str(), name);
    // A regular callback record is sent a second time under "Regular_Callback", and the function
    // returns that second send's result.
    if (record != nullptr && record->IsCallback())
        sent = m_pCTIAdapter->SetCallDataReq(*call, type, disposition, phone.c_str(),
                                             "Regular_Callback");
    return sent;
}

void CDialerDistributorBase::SavRouterCallKeyToCustomerRecord(CCall* call) {
    if (call == nullptr) {
        OVLTraceMessage("(DDist)\tSavRouterCallKeyToCustomerRecord(): (pCall == NULL): ignoring.");
        return;
    }
    const int32_t day = call->m_nRouterCallKeyDay, key = call->m_nRouterCallKey;
    // Both 0 and -1 count as unset, for the day and for the key.
    if (day == 0 || day == -1 || key == 0 || key == -1) {
        OVLTraceMessage(
            "(DDist)\tSavRouterCallKeyToCustomerRecord(): Received invalid RouterCallDay: [%d] or "
            "invalid RouterCallKey: [%d].",
            day, key);
        return;
    }
    CCallInstance* instance =
        m_pDesktopMonitor ? m_pDesktopMonitor->FindCallInstance(call->m_nCallID) : nullptr;
    if (instance == nullptr) {
        OVLTraceMessage(
            "(DDist)\tSavRouterCallKeyToCustomerRecord(): (pCallInstance == NULL) ignoring.");
        return;
    }
    if (instance->m_pCall == nullptr) {
        OVLTraceMessage(
            "(DDist)\tSavRouterCallKeyToCustomerRecord(): (pCallInstance->GetCall() == NULL) "
            "ignoring.");
        return;
    }
    CCall* held = instance->m_pCall;
    // Written only while the held call still has -1 for its day or key; a held call with both set
    // keeps them.
    if (held->m_nRouterCallKeyDay != -1 && held->m_nRouterCallKey != -1) return;
    held->m_nRouterCallKeyDay = day;
    held->m_nRouterCallKey = key;
    // The customer record gets the same day and key when the instance has one.
    if (instance->m_pCustomer != nullptr)
        instance->m_pCustomer->SetRouterCallKey(day, key);
    else
        OVLTraceMessage(
            "(DDist)\tSavRouterCallKeyToCustomerRecord(): Unable to set RouterCallDay or "
            "RouterCallKey since no customer record is found!");
}
