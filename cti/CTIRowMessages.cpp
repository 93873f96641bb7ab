/*
 * Holds constant field tables for a few CTI message types and turns a table into a concrete
 * message. Each table pairs a CTIFieldRow array, in wire order, with the message type, the
 * message's lowest version and the row count. Only the tables listed in kAll can be found by type.
 * CTICreateMessage finds a table through CTIMessageRowsFor and hands it to the CTIRowMSG
 * constructor. The constructor appends one element per row, or per row and record for a record
 * array, to the BaseMSG chain in table order.
 */
#include "cti/CTIRowMessages.h"

#include <iterator>

#include "cti/CTIFields.h"
#include "logging/OVL.h"

namespace {

// Field tables in wire order: the session messages, the call-delivered and
// agent-state events and the DTMF request. The factory builds call events with
// the show flags of their call variables and call context off.
// Type 1, FailureConfMSG
constexpr CTIFieldRow kFailureConfMSG[] = {
    {CTIElementClass::InvokeID, true, true, 0, 1, 1},
    {CTIElementClass::Status, true, true, 0, 1, 1},
    {CTIElementClass::CTIText, false, true, 10, 1, 1},
    {CTIElementClass::MarloxCILClientID, false, true, 0, 1, 1},
};
// Braces follow CTIMessageRows: type, lowest message version, rows, count. Taking the count from
// std::size keeps it in step when a row is added or removed. The CTIText row carries 10 as its own
// minimum version, so the constructor overrides that element's version.
constexpr CTIMessageRows kFailureConfMSGRows{1, 2, kFailureConfMSG, std::size(kFailureConfMSG)};
// Type 2, FailureEventMSG
constexpr CTIFieldRow kFailureEventMSG[] = {
    {CTIElementClass::Status, true, true, 0, 1, 1},
    {CTIElementClass::CTIText, false, true, 10, 1, 1},
};
// Unlike the row-level minimum, the message minimum of 2 goes to the BaseMSG constructor.
// CTIValidateMessage rejects the whole message below that version before it looks at any field.
constexpr CTIMessageRows kFailureEventMSGRows{2, 2, kFailureEventMSG, std::size(kFailureEventMSG)};
// Type 3, OpenReqMSG
constexpr CTIFieldRow kOpenReqMSG[] = {
    {CTIElementClass::InvokeID, true, true, 0, 1, 1},
    {CTIElementClass::VersionNumber, true, true, 0, 1, 1},
    {CTIElementClass::IdleTimeout, true, true, 0, 1, 1},
    {CTIElementClass::CTIPeripheralID, true, true, 0, 1, 1},
    {CTIElementClass::ServiceMask, true, true, 0, 1, 1},
    {CTIElementClass::CallMsgMask, true, true, 0, 1, 1},
    {CTIElementClass::AgentStateMask, true, true, 0, 1, 1},
    {CTIElementClass::ConfigMsgMask, true, true, 0, 1, 1},
    {CTIElementClass::Reserved, true, true, 0, 1, 1},
    {CTIElementClass::Reserved, true, true, 0, 1, 1},
    {CTIElementClass::Reserved, true, true, 0, 1, 1},
    {CTIElementClass::ClientID, true, true, 0, 1, 1},
    {CTIElementClass::ClientPassword, true, false, 0, 1, 1},
    {CTIElementClass::ClientSignature, false, true, 0, 1, 1},
    {CTIElementClass::AgentExtension, false, true, 0, 1, 1},
    {CTIElementClass::AgentID, false, true, 0, 1, 1},
    {CTIElementClass::AgentID_Long, false, true, 0, 1, 1},
    {CTIElementClass::AgentInstrument, false, true, 0, 1, 1},
    {CTIElementClass::ApplicationPathID, false, true, 0, 1, 1},
    {CTIElementClass::UniqueInstanceID, false, true, 24, 1, 1},
};
// The three Reserved rows become three separate elements with the same class, each built with
// occurrence 0. CTIValidateMessage tells them apart afterwards by counting earlier elements of the
// same id. ClientPassword is mandatory but has its show flag off.
constexpr CTIMessageRows kOpenReqMSGRows{3, 2, kOpenReqMSG, std::size(kOpenReqMSG)};
// Type 4, OpenConfMSG
constexpr CTIFieldRow kOpenConfMSG[] = {
    {CTIElementClass::InvokeID, true, true, 0, 1, 1},
    {CTIElementClass::ServiceMask, true, true, 0, 1, 1},
    {CTIElementClass::MonitorID, true, true, 0, 1, 1},
    {CTIElementClass::PGStatus, true, true, 0, 1, 1},
    {CTIElementClass::CCTimestamp, true, true, 6, 1, 1},
    {CTIElementClass::PeripheralOnline, true, true, 0, 1, 1},
    {CTIElementClass::PeripheralType, true, true, 0, 1, 1},
    {CTIElementClass::CTIAgentState, true, true, 0, 1, 1},
    {CTIElementClass::DepartmentID, true, true, 0, 1, 1},
    {CTIElementClass::SessionType, true, true, 0, 1, 1},
    {CTIElementClass::AgentExtension, false, true, 0, 1, 1},
    {CTIElementClass::AgentID, false, true, 0, 1, 1},
    {CTIElementClass::AgentID_Long, false, true, 0, 1, 1},
    {CTIElementClass::AgentInstrument, false, true, 0, 1, 1},
    {CTIElementClass::NumPeripherals, false, true, 0, 1, 1},
    {CTIElementClass::FltPeripheralID, false, true, 14, 32, 2},
    {CTIElementClass::MultiLineAgentControl, false, true, 0, 1, 1},
};
// The peripheral id row is the one row here with records above 1. The constructor repeats it as a
// block, as described at the constructor, instead of building it once.
constexpr CTIMessageRows kOpenConfMSGRows{4, 2, kOpenConfMSG, std::size(kOpenConfMSG)};
// Type 5, HeartbeatReqMSG
constexpr CTIFieldRow kHeartbeatReqMSG[] = {
    {CTIElementClass::InvokeID, true, true, 0, 1, 1},
};
// Each row of the heartbeat and close tables has records and recordRows of 1, so each row yields
// exactly one element.
constexpr CTIMessageRows kHeartbeatReqMSGRows{5, 2, kHeartbeatReqMSG, std::size(kHeartbeatReqMSG)};
// Type 6, HeartbeatConfMSG
constexpr CTIFieldRow kHeartbeatConfMSG[] = {
    {CTIElementClass::InvokeID, true, true, 0, 1, 1},
};
constexpr CTIMessageRows kHeartbeatConfMSGRows{6, 2, kHeartbeatConfMSG, std::size(kHeartbeatConfMSG)};
// Type 7, CloseReqMSG
constexpr CTIFieldRow kCloseReqMSG[] = {
    {CTIElementClass::InvokeID, true, true, 0, 1, 1},
    {CTIElementClass::Status, true, true, 0, 1, 1},
};
constexpr CTIMessageRows kCloseReqMSGRows{7, 2, kCloseReqMSG, std::size(kCloseReqMSG)};
// Type 8, CloseConfMSG
constexpr CTIFieldRow kCloseConfMSG[] = {
    {CTIElementClass::InvokeID, true, true, 0, 1, 1},
};
constexpr CTIMessageRows kCloseConfMSGRows{8, 2, kCloseConfMSG, std::size(kCloseConfMSG)};
// Type 31, SystemEventMSG
constexpr CTIFieldRow kSystemEventMSG[] = {
    {CTIElementClass::PGStatus, true, true, 0, 1, 1},
    {CTIElementClass::CCTimestamp, true, true, 6, 1, 1},
    {CTIElementClass::SystemEventID, true, true, 0, 1, 1},
    {CTIElementClass::SystemEventArg1, true, true, 0, 1, 1},
    {CTIElementClass::SystemEventArg2, true, true, 0, 1, 1},
    {CTIElementClass::SystemEventArg3, true, true, 0, 1, 1},
    {CTIElementClass::EventDeviceType, true, true, 0, 1, 1},
    {CTIElementClass::CTIText, false, true, 0, 1, 1},
    {CTIElementClass::EventDeviceID, false, true, 0, 1, 1},
};
// CTIText here has minimum version 0, so the element keeps its class's own version, unlike the
// failure messages where it is forced to 10.
constexpr CTIMessageRows kSystemEventMSGRows{31, 2, kSystemEventMSG, std::size(kSystemEventMSG)};


// Type 9, CallDeliveredEventMSG
constexpr CTIFieldRow kCallDeliveredEventMSG[] = {
    {CTIElementClass::MonitorID, true, true, 0, 1, 1},
    {CTIElementClass::CTIPeripheralID, true, true, 0, 1, 1},
    {CTIElementClass::PeripheralType, true, true, 0, 1, 1},
    {CTIElementClass::ConnectionDeviceIDType, true, true, 0, 1, 1},
    {CTIElementClass::ConnectionCallID, true, true, 0, 1, 1},
    {CTIElementClass::LineHandle, true, true, 3, 1, 1},
    {CTIElementClass::LineTypeField, true, true, 3, 1, 1},
    {CTIElementClass::ServiceNumber, true, true, 0, 1, 1},
    {CTIElementClass::ServiceID, true, true, 0, 1, 1},
    {CTIElementClass::SkillGroupNumber, true, true, 7, 1, 1},
    {CTIElementClass::SkillGroupID, true, true, 7, 1, 1},
    {CTIElementClass::SkillGroupPriority, true, true, 7, 1, 1},
    {CTIElementClass::AlertingDeviceType, true, true, 0, 1, 1},
    {CTIElementClass::CallingDeviceType, true, true, 0, 1, 1},
    {CTIElementClass::CalledDeviceType, true, true, 0, 1, 1},
    {CTIElementClass::LastRedirectDeviceType, true, true, 0, 1, 1},
    {CTIElementClass::LocalConnectionState, true, true, 0, 1, 1},
    {CTIElementClass::EventCause, true, true, 0, 1, 1},
    {CTIElementClass::NumNamedVariables, true, true, 10, 1, 1},
    {CTIElementClass::NumNamedArrays, true, true, 10, 1, 1},
    {CTIElementClass::ConnectionDeviceID, true, true, 0, 1, 1},
    {CTIElementClass::AlertingDeviceID, false, true, 0, 1, 1},
    {CTIElementClass::CallingDeviceID, false, true, 0, 1, 1},
    {CTIElementClass::CalledDeviceID, false, true, 0, 1, 1},
    {CTIElementClass::LastRedirectDeviceID, false, true, 0, 1, 1},
    {CTIElementClass::TrunkNumber, false, true, 0, 1, 1},
    {CTIElementClass::TrunkGroupNumber, false, true, 0, 1, 1},
    {CTIElementClass::SecondaryConnectionCallID, false, true, 0, 1, 1},
    {CTIElementClass::ANIField, false, true, 10, 1, 1},
    {CTIElementClass::ANI_II_Field, false, true, 11, 1, 1},
    {CTIElementClass::UserToUserField, false, true, 10, 1, 1},
    {CTIElementClass::DNISField, false, true, 10, 1, 1},
    {CTIElementClass::DialedNumberField, false, true, 10, 1, 1},
    {CTIElementClass::CEDField, false, true, 10, 1, 1},
    {CTIElementClass::CallVariable1, false, false, 10, 1, 1},
    {CTIElementClass::CallVariable2, false, false, 10, 1, 1},
    {CTIElementClass::CallVariable3, false, false, 10, 1, 1},
    {CTIElementClass::CallVariable4, false, false, 10, 1, 1},
    {CTIElementClass::CallVariable5, false, false, 10, 1, 1},
    {CTIElementClass::CallVariable6, false, false, 10, 1, 1},
    {CTIElementClass::CallVariable7, false, false, 10, 1, 1},
    {CTIElementClass::CallVariable8, false, false, 10, 1, 1},
    {CTIElementClass::CallVariable9, false, false, 10, 1, 1},
    {CTIElementClass::CallVariable10, false, false, 10, 1, 1},
    {CTIElementClass::CallWrapupData, false, true, 10, 1, 1},
    {CTIElementClass::ExpandedCallContxt, false, false, 10, 1, 1},
    {CTIElementClass::REMaskArray, false, true, 0, 1, 1},
};
// 47 rows with no record array, so the message gets 47 elements. Mandatory rows with minimum
// version 10, such as NumNamedVariables, count as missing only when validated at version 10 or
// later. At version 9 an absent one passes the base rule.
constexpr CTIMessageRows kCallDeliveredEventMSGRows{9, 2, kCallDeliveredEventMSG, std::size(kCallDeliveredEventMSG)};
// Type 30, AgentStateEventMSG
constexpr CTIFieldRow kAgentStateEventMSG[] = {
    {CTIElementClass::MonitorID, true, true, 0, 1, 1},
    {CTIElementClass::CTIPeripheralID, true, true, 0, 1, 1},
    {CTIElementClass::SessionID, true, true, 8, 1, 1},
    {CTIElementClass::PeripheralType, true, true, 0, 1, 1},
    {CTIElementClass::SkillGroupState, true, true, 0, 1, 1},
    {CTIElementClass::StateDuration, true, true, 0, 1, 1},
    {CTIElementClass::SkillGroupNumber, true, true, 0, 1, 1},
    {CTIElementClass::SkillGroupID, true, true, 0, 1, 1},
    {CTIElementClass::SkillGroupPriority, true, true, 0, 1, 1},
    {CTIElementClass::CTIAgentState, true, true, 3, 1, 1},
    {CTIElementClass::EventReasonCode, true, true, 6, 1, 1},
    {CTIElementClass::MRDID, true, true, 0, 1, 1},
    {CTIElementClass::NumTasks, true, true, 0, 1, 1},
    {CTIElementClass::AgentMode, true, true, 0, 1, 1},
    {CTIElementClass::MaxTaskLimit, true, true, 0, 1, 1},
    {CTIElementClass::PYXAgentID, true, true, 0, 1, 1},
    {CTIElementClass::AgentAvailabilityStatus, true, true, 0, 1, 1},
    {CTIElementClass::NumFltSkillGroups, true, true, 0, 1, 1},
    {CTIElementClass::DepartmentID, true, true, 0, 1, 1},
    {CTIElementClass::Direction, true, true, 0, 1, 1},
    {CTIElementClass::ClientSignature, false, true, 0, 1, 1},
    {CTIElementClass::AgentID, false, true, 0, 1, 1},
    {CTIElementClass::AgentID_Long, false, true, 0, 1, 1},
    {CTIElementClass::AgentExtension, false, true, 0, 1, 1},
    {CTIElementClass::AgentInstrument, false, true, 0, 1, 1},
    {CTIElementClass::NextAgentState, false, true, 0, 1, 1},
    {CTIElementClass::Duration, false, true, 0, 1, 1},
    {CTIElementClass::FltSkillGroupNumber, false, true, 10, 99, 4},
    {CTIElementClass::FltSkillGroupID, false, true, 10, 1, 1},
    {CTIElementClass::FltSkillGroupPriority, false, true, 10, 1, 1},
    {CTIElementClass::FltSkillGroupState, false, true, 10, 1, 1},
    {CTIElementClass::REMaskArray, false, true, 0, 1, 1},
    {CTIElementClass::MaxBeyondTaskLimit, false, true, 0, 1, 1},
    {CTIElementClass::TerminalDeviceName, false, true, 0, 1, 1},
};
// The FltSkillGroupNumber row starts a record array of 99 records of 4 rows each. The Number, ID,
// Priority and State rows repeat 99 times with occurrences 0 to 98, giving 396 elements. With the
// 27 rows before the block and the 3 after it, the message holds 426 elements from 34 rows.
constexpr CTIMessageRows kAgentStateEventMSGRows{30, 2, kAgentStateEventMSG, std::size(kAgentStateEventMSG)};

// Type 91, SendDTMFSignalReqMSG, and its older layout SendDTMFSignalReqMSG_46
// (CallMannerType where the current one has PauseDuration; no MarloxCILClientID).
constexpr CTIFieldRow kSendDTMFSignalReqMSG[] = {
    {CTIElementClass::InvokeID, true, true, 0, 1, 1},
    {CTIElementClass::CTIPeripheralID, true, true, 0, 1, 1},
    {CTIElementClass::ConnectionCallID, true, true, 0, 1, 1},
    {CTIElementClass::ConnectionDeviceIDType, true, true, 0, 1, 1},
    {CTIElementClass::ToneDuration, true, true, 3, 1, 1},
    {CTIElementClass::PauseDuration, true, true, 3, 1, 1},
    {CTIElementClass::ConnectionDeviceID, true, true, 0, 1, 1},
    {CTIElementClass::DTMFString, true, true, 3, 1, 1},
    {CTIElementClass::AgentInstrument, false, true, 8, 1, 1},
    {CTIElementClass::MarloxCILClientID, false, true, 11, 1, 1},
};
// This layout needs message version 3, and CTIMessageRowsFor(91) returns it, because the table for
// the older layout is not in kAll.
constexpr CTIMessageRows kSendDTMFSignalReqMSGRows{91, 3, kSendDTMFSignalReqMSG,
                                                   std::size(kSendDTMFSignalReqMSG)};
// The older layout has the same type and message version as the current one, so the type number
// alone cannot select it. Only CTICreateOldDTMFMessage builds from this table.
constexpr CTIFieldRow kSendDTMFSignalReqMSG_46[] = {
    {CTIElementClass::InvokeID, true, true, 0, 1, 1},
    {CTIElementClass::CTIPeripheralID, true, true, 0, 1, 1},
    {CTIElementClass::ConnectionCallID, true, true, 0, 1, 1},
    {CTIElementClass::ConnectionDeviceIDType, true, true, 0, 1, 1},
    {CTIElementClass::ToneDuration, true, true, 3, 1, 1},
    {CTIElementClass::CallMannerType, true, true, 3, 1, 1},
    {CTIElementClass::ConnectionDeviceID, true, true, 0, 1, 1},
    {CTIElementClass::DTMFString, true, true, 3, 1, 1},
    {CTIElementClass::AgentInstrument, false, true, 8, 1, 1},
};
// Nine rows against ten in the current layout, each building one element.
constexpr CTIMessageRows kSendDTMFSignalReqMSG_46Rows{91, 3, kSendDTMFSignalReqMSG_46,
                                                      std::size(kSendDTMFSignalReqMSG_46)};

// CTIMessageRowsFor scans this list in order and returns the first table whose type matches. A
// type missing from here has no message class as far as CTICreateMessage is concerned.
constexpr const CTIMessageRows* kAll[] = {
    &kFailureConfMSGRows, &kFailureEventMSGRows, &kOpenReqMSGRows,   &kOpenConfMSGRows,
    &kHeartbeatReqMSGRows, &kHeartbeatConfMSGRows, &kCloseReqMSGRows, &kCloseConfMSGRows,
    &kSystemEventMSGRows, &kSendDTMFSignalReqMSGRows, &kCallDeliveredEventMSGRows,
    &kAgentStateEventMSGRows,
};

}  // namespace

// The message minimum version goes to BaseMSG and the type is set before any element is appended.
// i steps through table rows. A row with records above 1 opens a block of recordRows rows that is
// repeated records times, and i then skips the whole block.
CTIRowMSG::CTIRowMSG(const CTIMessageRows& table) : BaseMSG(table.minVersion) {
    SetMessageType(table.type);
    size_t i = 0;
    while (i < table.count) {
        const CTIFieldRow& first = table.rows[i];
        // A records value of 0 or 1 both mean a single row. recordRows is read only when records
        // exceeds 1.
        const size_t width = first.records > 1 ? first.recordRows : 1;
        const int records = first.records > 1 ? first.records : 1;
        for (int r = 0; r < records; ++r) {
            // The i + k bound cuts a block short if recordRows would run past the last row of the
            // table.
            for (size_t k = 0; k < width && i + k < table.count; ++k) {
                const CTIFieldRow& row = table.rows[i + k];
                std::unique_ptr<BaseElement> e = CTICreateElement(row.cls, row.mandatory, row.show);
                if (!e) OVLFailMessage("CTIRowMSG - no field class for a row of message type %u", table.type);
                // Zero leaves the field class's own minimum version in place, and any other value
                // replaces it. Validation compares this value with the message version to decide
                // whether an absent mandatory field is missing.
                if (row.minVersion) e->SetMinVersion(row.minVersion);
                // Each element of record r gets occurrence r, so the three Reserved elements of
                // the open request all get 0, while skill group records get 0 to 98.
                e->SetOccurrence(r);
                // Ownership of the element passes to the message chain. Appending in loop order
                // keeps the chain in wire order.
                Append(std::move(e));
            }
        }
        i += width;
    }
}

// Linear scan over kAll with the type compared as a signed int. An unknown type, for example 10,
// yields nullptr.
const CTIMessageRows* CTIMessageRowsFor(int type) {
    for (const CTIMessageRows* rows : kAll) {
        if (static_cast<int>(rows->type) == type) return rows;
    }
    return nullptr;
}

// Returns nullptr exactly when CTIMessageRowsFor does. Otherwise each call builds a fresh message
// with its own new elements, all absent until filled.
std::unique_ptr<BaseMSG> CTICreateMessage(int type) {
    const CTIMessageRows* rows = CTIMessageRowsFor(type);
    if (!rows) return nullptr;
    return std::make_unique<CTIRowMSG>(*rows);
}

// Builds from the older type 91 table directly, bypassing the lookup by type.
std::unique_ptr<BaseMSG> CTICreateOldDTMFMessage() {
    return std::make_unique<CTIRowMSG>(kSendDTMFSignalReqMSG_46Rows);
}
