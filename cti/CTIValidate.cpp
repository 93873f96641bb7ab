/*
 * Checks CTI messages field by field and then message-wide. CTIValidateField first applies the
 * base rule: a mandatory field must be present once the version reaches the field's minimum. It
 * then runs a check chosen by kind: text length and content, declared data length, ECC entries, or
 * a number rule. The number rule is looked up by element id in a table built once from kRanges,
 * kMasks, a list of single rules and dictionary value families. CTIValidateMessage walks the
 * element chain, keeps the first failure with its occurrence, and only then runs the caller's
 * message rule.
 */
#include "cti/CTIValidate.h"

#include <array>
#include <iterator>
#include <utility>
#include <mutex>
#include <vector>

#include "cti/BaseMSG.h"
#include "cti/CTIDictionary.h"
#include "cti/REMaskArray.h"
#include "cti/ECCElement.h"
#include "cti/ScalarElements.h"

namespace {

// Status codes used here.
constexpr int E_CTI_INVALID_VERSION = 1;
constexpr int E_CTI_REQUIRED_DATA_MISSING = 6;
constexpr int E_CTI_INVALID_SERVICE_MASK = 19;
constexpr int E_CTI_INVALID_CALL_MSG_MASK = 20;
constexpr int E_CTI_INVALID_AGENT_STATE_MASK = 21;
constexpr int E_CTI_INVALID_RESERVED_FIELD = 22;
constexpr int E_CTI_INVALID_FIELD_LENGTH = 23;
constexpr int E_CTI_INVALID_DIGITS = 24;
constexpr int E_CTI_BAD_MESSAGE_FORMAT = 25;
constexpr int E_CTI_INVALID_DEVICE_ID_TYPE = 27;
constexpr int E_CTI_INVALID_LCL_CONN_STATE = 28;
constexpr int E_CTI_INVALID_EVENT_CAUSE = 29;
constexpr int E_CTI_INVALID_SYS_EVENT_ID = 31;
constexpr int E_CTI_INVALID_CONNECTION_ID_TYPE = 33;
constexpr int E_CTI_INVALID_CALL_TYPE = 34;
constexpr int E_CTI_INVALID_LINE_TYPE = 41;
constexpr int E_CTI_INVALID_CALL_CONTROL_MASK = 58;
constexpr int E_CTI_INVALID_FEATURE_MASK = 59;
constexpr int E_CTI_INVALID_TRANSFER_CONFERENCE_SETUP_MASK = 60;
constexpr int E_CTI_INVALID_ARRAY_INDEX = 61;
constexpr int E_CTI_INVALID_CALL_VARIABLE_MASK = 69;
constexpr int E_CTI_VALUE_TOO_LONG = 74;
constexpr int E_CTI_INVALID_TASK_MSG = 91;
constexpr int E_CTI_INVALID_CONFIG_MSG = 95;

// Several number rules accept this value besides their own range. 0xFFFF passes the device id
// type, connection id type, local connection state, call type and event cause checks.
constexpr uint32_t kNone16 = 0xFFFF;
// Version used for version-dependent value rules when validation asks for kLatest. The
// version-number rule has the same upper bound.
constexpr int kNewestVersion = 24;

// Enumerations checked as ranges of 16-bit values: element id, lowest, highest, code.
struct RangeRule {
    uint32_t id;
    uint32_t lo, hi;
    int code;
};
constexpr RangeRule kRanges[] = {
    {422, 0, 2, 100},  // AgentAction
    {86, 0, 4, 50},    // AgentWorkMode
    {75, 0, 1, 42},    // AllocationState
    {91, 0, 5, 53},    // AnswerDetectMode
    {74, 0, 5, 43},    // AnsweringMachine
    {66, 0, 4, 44},    // CallMannerType
    {89, 0, 6, 51},    // CallOption
    {65, 0, 7, 45},    // CallPlacementType
    {176, 0, 66, 81},  // CalledPartyDisposition
    {67, 0, 2, 46},    // ConsultType
    {90, 0, 1, 52},    // DestinationCountry
    {98, 0, 3, 71},    // Distribution
    {421, 0, 2, 99},   // EventCode
    {68, 0, 2, 47},    // FacilityType
    {427, 0, 2, 103},  // MediaForkingDeviceType
    {78, 0, 10, 40},   // NumLines
    {34, 0, 16, 30},   // NumParties
    {57, 0, 99, 39},   // NumSkillGroups
    {54, 0, 2, 38},    // ObjectState
    {701, 0, 3, 101},  // PlayToneDirection
    {214, 0, 2, 79},   // RTPDirection
    {215, 0, 2, 80},   // RTPType
    {711, 0, 2, 105},  // RecorderStatus
    {710, 0, 2, 104},  // RecorderType
    {426, 0, 4, 106},  // RecordingType
    {633, 0, 2, 97},   // SilentMonitorStatus
    {210, 0, 4, 82},   // SupervisoryAction
    {702, 1, 2, 102},  // InvocationType
};

// 32-bit masks with a fixed set of disallowed bits: element id, bits, code.
struct MaskRule {
    uint32_t id;
    uint32_t disallowed;
    int code;
};
constexpr MaskRule kMasks[] = {
    {7, 0xFFFFC000, E_CTI_INVALID_AGENT_STATE_MASK},                 // AgentStateMask
    {172, 0xFFE00000, E_CTI_INVALID_CALL_CONTROL_MASK},              // CallControlSupported
    {173, 0xFFFFFFFC, E_CTI_INVALID_FEATURE_MASK},                   // OtherFeaturesSupported
    {171, 0xFFFFFF00, E_CTI_INVALID_TRANSFER_CONFERENCE_SETUP_MASK}, // TransferConferenceSetup
    {375, 0xFFFFFC00, E_CTI_INVALID_CONFIG_MSG},                     // ConfigMsgMask
    {175, 0xFC00, E_CTI_INVALID_CALL_VARIABLE_MASK},                 // CallVariableMask (16-bit)
};

// Bits of CallMsgMask not allowed at version v. The allowed part widens with the version, and from
// version 16 every bit is allowed. Version 4 gets 0xFFF80000, which leaves bits 0 to 18.
uint32_t CallMsgMaskDisallowed(int v) {
    if (v <= 2) return 0xFFFE0000;
    if (v <= 5) return 0xFFF80000;
    if (v == 6) return 0xFFE00000;
    if (v == 7) return 0xFF800000;
    if (v == 8) return 0xFF000000;
    if (v <= 15) return 0xF0000000;
    return 0;
}

// The value starts at 0 before GetNumber writes it.
uint32_t Number(const BaseElement& f) {
    uint32_t v = 0;
    f.GetNumber(v);
    return v;
}

// The text plus one terminator byte must fit the field size, so a size of 12 allows at most 11
// characters. The cast relies on the caller, which sends only kSTRING fields here.
int CheckText(BaseElement& f, int version) {
    const std::string& text = static_cast<STRINGElement&>(f).Text();
    if (text.size() + 1 > f.Size()) return E_CTI_INVALID_FIELD_LENGTH;
    switch (f.ElementId()) {
        case 432:  // ClientID
        case 510:  // ClientAddress
        case 720:  // UniqueInstanceID
            // These three must be non-empty, and an empty value is reported as a length error.
            return text.empty() ? E_CTI_INVALID_FIELD_LENGTH : 0;
        case 435:  // AgentExtension
        case 592:  // Extension
            // Digits only. An empty extension passes because the loop never runs.
            for (unsigned char c : text) {
                if (c < '0' || c > '9') return E_CTI_INVALID_DIGITS;
            }
            return 0;
        case 437:  // AgentInstrument: old servers take at most 11 characters
            // version here is the rules version, so under kLatest this limit never applies.
            return (version <= 5 && text.size() > 11) ? E_CTI_INVALID_FIELD_LENGTH : 0;
        default:
            return 0;
    }
}

int CheckECC(ECCElement& ecc) {
    // The element's recursive lock is held for the whole walk over its entries. The first bad
    // entry decides the code: an out-of-range index, then name length, then value length.
    std::lock_guard<std::recursive_mutex> hold(ecc.Lock());
    for (const ArrayListStruct& e : ecc.Entries()) {
        if (e.type == 'S' && (e.index < 0 || e.index >= 256)) return E_CTI_INVALID_ARRAY_INDEX;
        if (e.name.size() > ECCElement::kMaxName) return E_CTI_INVALID_FIELD_LENGTH;
        if (e.value.size() > ECCElement::kMaxValue) return E_CTI_VALUE_TOO_LONG;
    }
    return 0;
}

enum class NumberRule : uint8_t {
    kNone, kRange, kMask, kDeviceIDType, kConnectionIDType, kLocalConnectionState, kLineType,
    kCallType, kEventCause, kSystemEventID, kVersionNumber, kReserved, kCallMsgMask,
    kServiceMask, kTaskMsgMask, kMaskCount
};

// index is read only for kRange and kMask, where it points into kRanges or kMasks.
struct NumberCheck {
    NumberRule rule = NumberRule::kNone;
    uint8_t index = 0;  // into kRanges or kMasks
};

// The rule of each element id, worked out once from the tables above and the
// dictionary's value families.
[[gnu::always_inline]] inline const std::array<NumberCheck, CTI_MAX_ELEMENT_ID + 1>&
NumberChecks() {
    // Built on the first call; the static initialisation runs once even with concurrent callers.
    // Slot 0 stays kNone, and ids without dictionary info get no family rule.
    static const auto table = [] {
        std::array<NumberCheck, CTI_MAX_ELEMENT_ID + 1> t{};
        for (uint32_t id = 1; id <= CTI_MAX_ELEMENT_ID; ++id) {
            const CTIElementInfo* info = CTIElementInfoById(id);
            switch (info ? info->family : CTIValueFamily::kNONE) {
                case CTIValueFamily::kDEVICE_ID_TYPE: t[id].rule = NumberRule::kDeviceIDType; break;
                case CTIValueFamily::kCONNECTION_DEVICE_ID_TYPE: t[id].rule = NumberRule::kConnectionIDType; break;
                case CTIValueFamily::kLOCAL_CONNECTION_STATE: t[id].rule = NumberRule::kLocalConnectionState; break;
                case CTIValueFamily::kLINE_TYPE: t[id].rule = NumberRule::kLineType; break;
                default: break;
            }
        }
        const std::pair<uint32_t, NumberRule> singles[] = {
            {15, NumberRule::kCallType},      {24, NumberRule::kEventCause},
            {45, NumberRule::kSystemEventID}, {2, NumberRule::kVersionNumber},
            {8, NumberRule::kReserved},       {6, NumberRule::kCallMsgMask},
            {5, NumberRule::kServiceMask},    {363, NumberRule::kTaskMsgMask},
            {649, NumberRule::kMaskCount},
        };
        // Later writes win. Masks override ranges, ranges override singles, and singles override
        // dictionary families for the same id.
        for (const auto& [id, rule] : singles) t[id].rule = rule;
        for (size_t i = 0; i < std::size(kRanges); ++i) t[kRanges[i].id] = {NumberRule::kRange, static_cast<uint8_t>(i)};
        for (size_t i = 0; i < std::size(kMasks); ++i) t[kMasks[i].id] = {NumberRule::kMask, static_cast<uint8_t>(i)};
        return t;
    }();
    return table;
}

// A present number of a kind and id that no rule looks at (most fields).
bool IsPlainNumber(const BaseElement& f) {
    switch (f.Kind()) {
        case CTIKind::kUINT:
        case CTIKind::kINT:
        case CTIKind::kUSHORT:
        case CTIKind::kUCHAR:
        case CTIKind::kBOOL:
            break;
        default:
            return false;
    }
    const uint32_t id = f.ElementId();
    return id <= CTI_MAX_ELEMENT_ID && f.Class() != CTIElementClass::REMaskArray &&
           NumberChecks()[id].rule == NumberRule::kNone;
}

// Ids beyond the table and ids with no rule pass with 0. version here is already the rules version
// chosen by CTIValidateField.
int CheckNumber(BaseElement& f, int version) {
    const uint32_t id = f.ElementId();
    if (id > CTI_MAX_ELEMENT_ID) return 0;
    const NumberCheck check = NumberChecks()[id];
    if (check.rule == NumberRule::kNone) return 0;
    const uint32_t v = Number(f);
    switch (check.rule) {
        case NumberRule::kRange: {
            const RangeRule& r = kRanges[check.index];
            return (v >= r.lo && v <= r.hi) ? 0 : r.code;
        }
        case NumberRule::kMask: {
            const MaskRule& m = kMasks[check.index];
            return (v & m.disallowed) ? m.code : 0;
        }
        case NumberRule::kDeviceIDType:
            // Accepts 0, 70 to 79 and 0xFFFF. For example 5 fails with 27.
            return (v == 0 || (v >= 70 && v <= 79) || v == kNone16) ? 0 : E_CTI_INVALID_DEVICE_ID_TYPE;
        case NumberRule::kConnectionIDType:
            return (v <= 1 || v == kNone16) ? 0 : E_CTI_INVALID_CONNECTION_ID_TYPE;
        case NumberRule::kLocalConnectionState:
            return (v <= 6 || v == kNone16) ? 0 : E_CTI_INVALID_LCL_CONN_STATE;
        case NumberRule::kLineType:
            return v <= 11 ? 0 : E_CTI_INVALID_LINE_TYPE;
        case NumberRule::kCallType:
            return (v <= 45 || v == kNone16) ? 0 : E_CTI_INVALID_CALL_TYPE;
        case NumberRule::kEventCause:
            return ((v >= 1 && v <= 61) || (v >= 1001 && v <= 1066) || v == kNone16)
                       ? 0
                       : E_CTI_INVALID_EVENT_CAUSE;
        case NumberRule::kSystemEventID:
            return (v >= 1 && v <= 11) ? 0 : E_CTI_INVALID_SYS_EVENT_ID;
        case NumberRule::kVersionNumber: {  // compared as a signed number
            const int32_t sv = static_cast<int32_t>(v);
            // The range 2 to 24 is inclusive.
            return (sv >= 2 && sv <= 24) ? 0 : E_CTI_INVALID_VERSION;
        }
        case NumberRule::kReserved:
            return v == 0 ? 0 : E_CTI_INVALID_RESERVED_FIELD;
        case NumberRule::kCallMsgMask:
            return (v & CallMsgMaskDisallowed(version)) ? E_CTI_INVALID_CALL_MSG_MASK : 0;
        case NumberRule::kServiceMask:
            return (v & CTIServiceMaskDisallowed(version)) ? E_CTI_INVALID_SERVICE_MASK : 0;
        // Below version 9 any set bit fails. From version 9, bits 0 to 10 are allowed.
        case NumberRule::kTaskMsgMask:  // no task messages below version 9
            if (version < 9) return v ? E_CTI_INVALID_TASK_MSG : 0;
            return (v & 0xFFFFF800) ? E_CTI_INVALID_TASK_MSG : 0;
        case NumberRule::kMaskCount:  // the records up to the count are required
            // A count of 10 passes, while 11 is a format error.
            return v > 10 ? E_CTI_BAD_MESSAGE_FORMAT : 0;
        case NumberRule::kNone:
            break;
    }
    return 0;
}

}  // namespace

// Bit 31 is clear in every returned value, so it is never disallowed. At version 2, 0x7FFFFFEC
// leaves bits 0, 1 and 4 (and 31). From version 10 the mask is fixed at 0x7C00C000.
uint32_t CTIServiceMaskDisallowed(int v) {
    if (v <= 2) return 0x7FFFFFEC;
    if (v == 3) return 0x7FFFFFE0;
    if (v <= 7) return 0x7FFFFF80;
    if (v == 8) return 0x7FFFFC00;
    if (v == 9) return 0x7FFFE000;
    return 0x7C00C000;
}

// For a record array, RequireRecords runs first. The records after it sit later in the chain, so a
// walk in chain order checks them as required fields. The base rule then decides missing data, and
// the valid flag is set true before the value checks.
int CTIValidateField(BaseElement& f, int version, CTIValidation how) {
    if (f.Class() == CTIElementClass::REMaskArray) {
        // The records up to the count follow the array in the chain and are
        // checked as required fields.
        auto& array = static_cast<REMaskArray&>(f);
        const int count = array.GetNumMasks();
        array.RequireRecords(static_cast<uint32_t>(count));
    }
    if (f.IsMandatory() && !f.IsPresent() && version >= f.MinVersion()) {
        f.SetValid(false);
        return E_CTI_REQUIRED_DATA_MISSING;
    }
    f.SetValid(true);
    // An absent optional field, or one below its minimum version, passes without any value check.
    if (!f.IsPresent()) return 0;
    // The value rules that change with the version take the newest one.
    const int rules = how == CTIValidation::kLatest ? kNewestVersion : version;
    int code = 0;
    switch (f.Kind()) {
        case CTIKind::kSTRING:
            code = CheckText(f, rules);
            break;
        case CTIKind::kUNSPEC:
        case CTIKind::kDATASTRUCT:
            code = static_cast<uint32_t>(f.GetLength()) > f.Size() ? E_CTI_INVALID_FIELD_LENGTH : 0;
            break;
        case CTIKind::kECC:
            code = CheckECC(static_cast<ECCElement&>(f));
            break;
        case CTIKind::kUINT:
        case CTIKind::kINT:
        case CTIKind::kUSHORT:
        case CTIKind::kUCHAR:
            code = CheckNumber(f, rules);
            break;
        // kBOOL and other kinds get no value check.
        default:
            break;
    }
    if (code) f.SetValid(false);
    return code;
}

namespace {

constexpr int E_CTI_INVALID_MSG_TYPE_FOR_VERSION = 48;
constexpr int E_CTI_MUTUALLY_EXCLUS_DEVICEID_TYPES = 54;
constexpr int E_CTI_INVALID_NUM_NAMED_VARIABLES = 77;
constexpr int E_CTI_INVALID_NUM_NAMED_ARRAYS = 78;

// Looks up occurrence 0 of the id, which is the first one in the message.
BaseElement* Field(BaseMSG& msg, uint32_t id) { return msg.FindElement(id, 0, false); }
bool Has(BaseMSG& msg, uint32_t id) {
    BaseElement* e = Field(msg, id);
    return e && e->IsPresent();
}
// An absent field reads as 0, the same as a present 0.
uint32_t ValueOf(BaseMSG& msg, uint32_t id) {
    BaseElement* e = Field(msg, id);
    return (e && e->IsPresent()) ? Number(*e) : 0;
}

// code and id feed SetError. {0, 0} means the rule passed.
struct Failure {
    int code;
    uint32_t id;
};

// Skipped below version 6 unless kLatest is requested. The counts come from element 511 when it is
// an ECC element, and are otherwise 0. With 3 variables and 1 duplicate, field 163 must read 4
// under version rules and 3 under kLatest.
Failure CheckECCCounts(BaseMSG& msg, int version, bool latest) {
    if (!latest && version < 6) return {0, 0};
    int vars = 0, arrays = 0, dupVars = 0, dupArrays = 0;
    BaseElement* ctx = Field(msg, 511);
    if (ctx && ctx->Kind() == CTIKind::kECC) {
        static_cast<ECCElement*>(ctx)->GetCounts(nullptr, vars, arrays, dupVars, dupArrays);
    }
    if (latest) dupVars = dupArrays = 0;
    if (ValueOf(msg, 163) != static_cast<uint32_t>(vars + dupVars)) {
        return {E_CTI_INVALID_NUM_NAMED_VARIABLES, 163};
    }
    if (ValueOf(msg, 164) != static_cast<uint32_t>(arrays + dupArrays)) {
        return {E_CTI_INVALID_NUM_NAMED_ARRAYS, 164};
    }
    return {0, 0};
}

// Takes the version from the request's own field 2 rather than the validation version. It matches
// CTIServiceMaskDisallowed up to version 9 and adds steps for 10 to 16.
uint32_t OpenServiceMaskDisallowed(uint32_t v) {
    if (v <= 2) return 0x7FFFFFEC;
    if (v == 3) return 0x7FFFFFE0;
    if (v <= 7) return 0x7FFFFF80;
    if (v == 8) return 0x7FFFFC00;
    if (v == 9) return 0x7FFFE000;
    if (v == 10) return 0x7FF0E000;
    if (v == 11) return 0x7FC0E000;
    if (v <= 13) return 0x7FC0C000;
    if (v == 14) return 0x7F80C000;
    if (v <= 16) return 0x7E00C000;
    return 0x7C00C000;
}

// When bit 0 of the service mask is set, at least one of fields 435, 436, 611 or 437 must be
// present. A failure is reported on 436.
Failure CheckOpenReq(BaseMSG& msg) {
    const uint32_t services = ValueOf(msg, 5);
    if (services & OpenServiceMaskDisallowed(ValueOf(msg, 2))) return {E_CTI_INVALID_SERVICE_MASK, 5};
    if ((services & 0x1) && !Has(msg, 435) && !Has(msg, 436) && !Has(msg, 611) && !Has(msg, 437)) {
        return {E_CTI_REQUIRED_DATA_MISSING, 436};
    }
    return {0, 0};
}

Failure CheckQueryAgentState(BaseMSG& msg, int version) {
    // From version 6, field 435 or 436 is enough. Otherwise field 437 is required.
    if (version >= 6 && (Has(msg, 435) || Has(msg, 436))) return {0, 0};
    return Has(msg, 437) ? Failure{0, 0} : Failure{E_CTI_REQUIRED_DATA_MISSING, 437};
}

// Exactly one of c and m may differ from 0xFFFF. Absent fields read as 0, not 0xFFFF, so an absent
// field 16 sends the check to the call branch.
Failure CheckMonitorStart(BaseMSG& msg) {
    const uint32_t c = ValueOf(msg, 16);
    const uint32_t m = ValueOf(msg, 88);  // MonitoredDeviceType
    if (c == kNone16) {
        if (m == kNone16) return {E_CTI_REQUIRED_DATA_MISSING, 16};
        BaseElement* dev = Field(msg, 505);
        // The device branch needs field 505 present, field 88 present and, for text, a non-empty
        // value.
        if (!dev || !dev->IsPresent() || !Has(msg, 88) ||
            (dev->Kind() == CTIKind::kSTRING && static_cast<STRINGElement*>(dev)->Text().empty())) {
            return {E_CTI_REQUIRED_DATA_MISSING, 505};
        }
        return {0, 0};
    }
    if (m != kNone16) return {E_CTI_MUTUALLY_EXCLUS_DEVICEID_TYPES, 16};
    // A missing part of the call is reported on the call id.
    if (!Has(msg, 14) || !Has(msg, 16) || !Has(msg, 455)) return {E_CTI_REQUIRED_DATA_MISSING, 14};
    return {0, 0};
}

Failure CheckCallTermination(BaseMSG& msg) {
    // The fields are checked in this order, and the first absent one is reported.
    for (uint32_t id : {582u, 567u, 569u}) {
        if (!Has(msg, id)) return {E_CTI_REQUIRED_DATA_MISSING, id};
    }
    return {0, 0};
}

// Only the ECC count and agent state rules depend on the version. Under kLatest the agent state
// rule sees the newest version.
Failure CheckRule(BaseMSG& msg, int version, CTIValidation how, CTIMessageRule rule) {
    const bool latest = how == CTIValidation::kLatest;
    switch (rule) {
        case CTIMessageRule::kECCCounts:
            return CheckECCCounts(msg, version, latest);
        case CTIMessageRule::kOpenRequest:
            return CheckOpenReq(msg);
        case CTIMessageRule::kQueryAgentState:
            return CheckQueryAgentState(msg, latest ? kNewestVersion : version);
        case CTIMessageRule::kMonitorStart:
            return CheckMonitorStart(msg);
        case CTIMessageRule::kCallTermination:
            return CheckCallTermination(msg);
        case CTIMessageRule::kNone:
            break;
    }
    return {0, 0};
}

}  // namespace

int CTIValidateMessage(BaseMSG& msg, int version, CTIValidation how, CTIMessageRule rule) {
    // A message below its minimum version is rejected without walking its fields. The failing id
    // and occurrence already stored are kept, and element flags are left as they were.
    if (version < msg.MinVersion()) {
        msg.SetError(E_CTI_INVALID_MSG_TYPE_FOR_VERSION, msg.FailingElementId(), msg.FailingOccurrence());
        msg.SetValid(0);
        return E_CTI_INVALID_MSG_TYPE_FOR_VERSION;
    }
    // Clears any earlier error so a re-validation starts fresh.
    msg.SetError(0, 0, 0);
    BaseElement* failing = nullptr;
    int failure = 0;
    msg.ForEachElement([&](BaseElement* e) {
        int code;
        // Repeats the base rule inline for absent fields, skipping the call into CTIValidateField.
        if (!e->IsPresent() && e->Class() != CTIElementClass::REMaskArray) {
            // The base rule alone, inline: most fields of a large message are absent.
            const bool missing = e->IsMandatory() && version >= e->MinVersion();
            e->SetValid(!missing);
            code = missing ? E_CTI_REQUIRED_DATA_MISSING : 0;
        } else if (IsPlainNumber(*e)) {
            e->SetValid(true);
            code = 0;
        } else {
            code = CTIValidateField(*e, version, how);
        }
        // Every element still gets its valid flag set, but only the first nonzero code is kept.
        if (code != 0 && !failing) {
            failing = e;
            failure = code;
        }
        return true;
    });
    if (failing) {
        // The failing occurrence counts the fields of that id before it.
        int occurrence = 0;
        // The occurrence counts earlier elements with the same id. If the second Reserved element
        // of an open request fails, one earlier Reserved gives occurrence 1.
        for (BaseElement* p = msg.ChainHead(); p != failing; p = p->Next())
            occurrence += p->ElementId() == failing->ElementId();
        msg.SetError(failure, failing->ElementId(), occurrence);
    }
    // The message rule runs only when every field passed.
    if (msg.ErrorCode() == 0) {
        const Failure f = CheckRule(msg, version, how, rule);
        // Rule failures are always reported at occurrence 0.
        if (f.code) msg.SetError(f.code, f.id, 0);
    }
    msg.SetValid(msg.ErrorCode() == 0);
    return msg.ErrorCode();
}

// Sums the lengths of present elements. Fixed-part elements add only their length, while the
// others also add the element header size for the version. Two present non-fixed elements of
// length 10 give 20 plus two headers.
int CTIPresentMaxLength(BaseMSG& msg, int version) {
    int total = 0;
    for (BaseElement* e = msg.ChainHead(); e; e = e->Next()) {
        if (!e->IsPresent()) continue;
        total += e->GetLength() + (e->IsFixedPart() ? 0 : BaseElement::HeaderSize(version));
    }
    return total;
}
