/*
 * Builds the one-line trace text of CTI messages and fields. CTIMessageText walks a message's
 * chain from ChainHead through Next and hands each field of the version to CTIFieldText.
 * CTIFieldText decides whether the field is shown, then writes its name and calls
 * CTIFieldValueText. That function picks a format first by a few element ids, then by the value
 * family from the dictionary: named codes, hex, all-ones as N/A, time stamps, or mask bit names.
 * Anything else falls back to the field's own text. Each helper appends to the caller's string and
 * ends the value with a space.
 */
#include "cti/CTIRender.h"

#include <cstdio>
#include <ctime>
#include <iterator>

#include "cti/BaseMSG.h"
#include "cti/CTIDictionary.h"
#include "cti/CTIValueNames.h"
#include "cti/REMaskArray.h"

namespace {

using V = CTIValueNames;
using Namer = const char* (*)(int32_t);

// Families with a name table. Any other family gets nullptr, which sends the caller on to its
// family switch.
Namer NamerFor(CTIValueFamily family) {
    switch (family) {
        case CTIValueFamily::kSTATUS_CODE: return V::StatusCodeText;
        case CTIValueFamily::kAGENT_ACTION: return V::AgentActionText;
        case CTIValueFamily::kAGENT_REPORTING_STATUS_CODE: return V::QELStatusText;
        case CTIValueFamily::kAGENT_STATE: return V::AgentStateText;
        case CTIValueFamily::kAGENT_WORK_MODE: return V::AgentWorkModeText;
        case CTIValueFamily::kALLOCATION_STATE: return V::AllocationStateText;
        case CTIValueFamily::kANSWERING_MACHINE_MODE: return V::AnsweringMachineText;
        case CTIValueFamily::kANSWER_DETECT_MODE: return V::AnswerDetectModeText;
        case CTIValueFamily::kCALLED_PARTY_DISPOSITION: return V::CalledPartyDispositionText;
        case CTIValueFamily::kCALL_MANNER_TYPE: return V::CallMannerTypeText;
        case CTIValueFamily::kCALL_OPTION: return V::CallOptionText;
        case CTIValueFamily::kCALL_PLACEMENT_TYPE: return V::CallPlacementTypeText;
        case CTIValueFamily::kCALL_TYPE: return V::CallTypeText;
        case CTIValueFamily::kCONFIGURATION_AGENT_TYPE: return V::ConfigAgentTypeText;
        case CTIValueFamily::kCONFIGURATION_DEVICE_TYPE: return V::ConfigDeviceTypeText;
        case CTIValueFamily::kCONFIGURATION_END_STATUS: return V::ConfigEndStatusText;
        case CTIValueFamily::kCONFIGURATION_KEY_STATUS: return V::ConfigKeyStatusText;
        case CTIValueFamily::kCONFIGURATION_RECORD_OPERATION: return V::ConfigOperationText;
        case CTIValueFamily::kCONFIGURATION_TYPE: return V::ConfigTypeText;
        case CTIValueFamily::kCONNECTION_DEVICE_ID_TYPE: return V::ConnectionDeviceIDTypeText;
        case CTIValueFamily::kCONSULT_TYPE: return V::ConsultTypeText;
        case CTIValueFamily::kDESTINATION_COUNTRY: return V::DestinationCountryText;
        case CTIValueFamily::kDEVICE_CLASS: return V::ClassOfDeviceText;
        case CTIValueFamily::kDEVICE_ID_TYPE: return V::DeviceIDTypeText;
        case CTIValueFamily::kDEVICE_TYPE: return V::TypeOfDeviceText;
        case CTIValueFamily::kDISTRIBUTION_TYPE: return V::DistributionTypeText;
        case CTIValueFamily::kEVENT_CAUSE: return V::EventCauseText;
        case CTIValueFamily::kFACILITY_TYPE: return V::FacilityTypeText;
        case CTIValueFamily::kFAILURE_CODE: return V::FailureCodeText;
        case CTIValueFamily::kGREETING_EVENT_CODE: return V::AgentGreetingEventText;
        case CTIValueFamily::kLINE_TYPE: return V::LineTypeText;
        case CTIValueFamily::kLOCAL_CONNECTION_STATE: return V::LocalConnectionStateText;
        case CTIValueFamily::kOBJECT_STATE: return V::ObjectStateText;
        case CTIValueFamily::kPERIPHERAL_TYPE: return V::PeripheralTypeText;
        case CTIValueFamily::kQUERY_DEVICE_DATA_TYPE: return V::QueryDeviceDataTypeText;
        case CTIValueFamily::kSILENT_MONITOR_STATUS: return V::SilentMonitorStatusText;
        case CTIValueFamily::kSYSTEM_EVENT_CODE: return V::PGStatusEventCodeText;
        default: return nullptr;
    }
}

void AppendU(std::string& text, uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%u ", v);
    text += buf;
}
// Prints the bits as signed, so 0xFFFFFFFE gives "-2 ". 16 bytes fit the longest output,
// "-2147483648 ".
void AppendD(std::string& text, uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%d ", static_cast<int32_t>(v));
    text += buf;
}
void AppendHex(std::string& text, uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%x ", v);
    text += buf;
}

// Bit names of the mask records: entry i is bit i of the mask's bytes in wire
// order, tried only as far as the mask has bytes.
void AppendBitNames(const MaskBits& mask, std::string& text) {
    static constexpr const char* kAgent[] = {"Login", "Logout", "NotReady", "Avail", "WrkRdy", "WrkNotRdy"};
    static constexpr const char* kFlags[] = {"PrimLine",      "NonPrimLines",  "PrivCall",
                                             "LogoutCodeReq", "NotRdyCodeReq", "WrapDataReq"};
    static constexpr const char* kCall[] = {"MC",      "Alt",     "Ans",      "ClrCn",   "Cnslt",
                                            "Emerg",   "Hld",     "Rec",      "Rtrv",    "SndDTMF",
                                            "SetData", "SupBarge", "SupInt",  "SupMon",  "SupWhsp",
                                            "SupAsst", "Trans",   "SSTrans",  "Conf",    "AGEnb",
                                            "AGDis",   "AGStop"};
    const char* const* names = nullptr;
    size_t count = 0;
    // The element id picks the name table. Any other id appends nothing, not even the brackets.
    switch (mask.ElementId()) {
        case 653: names = kFlags; count = std::size(kFlags); break;
        case 654: names = kCall; count = std::size(kCall); break;
        case 655: names = kAgent; count = std::size(kAgent); break;
        default: return;
    }
    size_t bytes = 0;
    const uint8_t* data = mask.GetData(bytes);
    text += '<';
    bool first = true;
    // Bits run lowest first within each byte, and a short mask ends the scan early: two bytes test
    // only bits 0 to 15 of the call names. With kAgent and a first byte of 0x05 the text is
    // "<Login,NotReady> ". No set bits give "<> ".
    for (size_t i = 0; i < count && i / 8 < bytes; ++i) {
        if (data[i / 8] & (1u << (i % 8))) {
            if (!first) text += ',';
            text += names[i];
            first = false;
        }
    }
    text += "> ";
}

void AppendTimestamp(uint32_t v, std::string& text) {
    // An all-ones stamp prints <INVALID> without its hex.
    if (v == 0xFFFFFFFFu) {
        text += "<INVALID> ";
        return;
    }
    // The hex always comes first. The bracketed date follows only when localtime_r and strftime
    // both succeed.
    AppendHex(text, v);
    const time_t t = static_cast<time_t>(v);
    struct tm local {};
    char buf[96];
    // The locale's own date and time, as operators read it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    if (localtime_r(&t, &local) && strftime(buf, sizeof buf, "(%c) ", &local) > 0) text += buf;
#pragma GCC diagnostic pop
}

}  // namespace

void CTIFieldValueText(BaseElement& field, std::string& text) {
    if (!field.IsPresent()) {
        text += "<missing> ";
        return;
    }
    // The class's info is tried first, then the id's. With neither, the family is kNONE and only
    // the id checks and ToStringValue apply.
    const CTIElementInfo* info = CTIElementClassInfo(field.Class());
    if (!info) info = CTIElementInfoById(field.ElementId());
    const CTIValueFamily family = info ? info->family : CTIValueFamily::kNONE;
    uint32_t v = 0;
    // v counts only when GetNumber reports a number. Other fields skip every numeric branch.
    const bool number = field.GetNumber(v);
    const uint32_t id = field.ElementId();

    if (id == 648) {  // GreetingType: the text itself, no quotes, no space
        text += static_cast<STRINGElement&>(field).Text();
        return;
    }
    if (number && (id == 49 || id == 492)) {  // LineHandle: 255 is none
        if (v == 255) text += "N/A ";
        else AppendU(text, v);
        return;
    }
    if (number) {
        // A named family takes precedence over the switch below, and its code is passed as signed.
        if (Namer namer = NamerFor(family)) {
            text += namer(static_cast<int32_t>(v));
            text += ' ';
            return;
        }
        switch (family) {
            case CTIValueFamily::kHEX:
                AppendHex(text, v);
                return;
            // INT fields print signed and other kinds unsigned, but all ones is "N/A " in both.
            // For example, 5 gives "5 ".
            case CTIValueFamily::kALL_ONES_NONE:
                if (field.Kind() == CTIKind::kINT) {
                    if (v == 0xFFFFFFFFu) text += "N/A ";
                    else AppendD(text, v);
                } else {
                    if (v == 0xFFFFFFFFu) text += "N/A ";
                    else AppendU(text, v);
                }
                return;
            case CTIValueFamily::kTIMESTAMP:
                AppendTimestamp(v, text);
                return;
            case CTIValueFamily::kSTATUS_BITS:
                text += V::PGStatusText(v);
                text += ' ';
                return;
            case CTIValueFamily::kCONFIGURATION_BITS:
                text += V::ConfigurationInformationText(v);
                text += ' ';
                return;
            default:
                break;
        }
    }
    // Numbers with no special format, and all non-numeric fields, use the field's own text.
    field.ToStringValue(text);
    // Mask fields add their bit names after the value text.
    if (family == CTIValueFamily::kBIT_NAMES) AppendBitNames(static_cast<MaskBits&>(field), text);
}

int CTIFieldText(BaseElement& field, std::string& text) {
    // The agent id keeps its own hide-once word.
    if (field.ElementId() == 436 && field.Kind() == CTIKind::kSTRING) return field.ToString(text);
    // Every other field appends nothing when hidden or absent.
    if (!field.IsShown() || !field.IsPresent()) return 0;
    const uint32_t id = field.ElementId();
    // Ids 443 to 452 and id 511 are also dropped under the process-wide switches, returning 0.
    if (id >= 443 && id <= 452 && BaseElement::CallVariablesHidden()) return 0;
    if (id == 511 && BaseElement::ECCHidden()) return 0;
    // On this path a return of 1 means "Name:" and a value were both appended.
    text += field.Name();
    text += ':';
    CTIFieldValueText(field, text);
    return 1;
}

void CTIMessageText(BaseMSG& msg, std::string& text, int version) {
    text += "MsgType:";
    text += CTIMessageTypeName(static_cast<int>(msg.MessageType()));
    text += " (";
    for (BaseElement* e = msg.ChainHead(); e; e = e->Next()) {
        // Fields whose first version is above the requested one are left out.
        if (e->MinVersion() <= version) CTIFieldText(*e, text);
    }
    text += ")";
}
