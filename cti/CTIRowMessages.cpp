#include "cti/CTIRowMessages.h"

#include <iterator>

#include "cti/CTIFields.h"
#include "logging/OVL.h"

namespace {

// Field tables of the session messages, in wire order.
// Type 1, FailureConfMSG
constexpr CTIFieldRow kFailureConfMSG[] = {
    {CTIElementClass::InvokeID, true, true, 0, 1, 1},
    {CTIElementClass::Status, true, true, 0, 1, 1},
    {CTIElementClass::CTIText, false, true, 10, 1, 1},
    {CTIElementClass::MarloxCILClientID, false, true, 0, 1, 1},
};
constexpr CTIMessageRows kFailureConfMSGRows{1, 2, kFailureConfMSG, std::size(kFailureConfMSG)};
// Type 2, FailureEventMSG
constexpr CTIFieldRow kFailureEventMSG[] = {
    {CTIElementClass::Status, true, true, 0, 1, 1},
    {CTIElementClass::CTIText, false, true, 10, 1, 1},
};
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
constexpr CTIMessageRows kOpenConfMSGRows{4, 2, kOpenConfMSG, std::size(kOpenConfMSG)};
// Type 5, HeartbeatReqMSG
constexpr CTIFieldRow kHeartbeatReqMSG[] = {
    {CTIElementClass::InvokeID, true, true, 0, 1, 1},
};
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
constexpr CTIMessageRows kSystemEventMSGRows{31, 2, kSystemEventMSG, std::size(kSystemEventMSG)};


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
constexpr CTIMessageRows kSendDTMFSignalReqMSGRows{91, 3, kSendDTMFSignalReqMSG,
                                                   std::size(kSendDTMFSignalReqMSG)};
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
constexpr CTIMessageRows kSendDTMFSignalReqMSG_46Rows{91, 3, kSendDTMFSignalReqMSG_46,
                                                      std::size(kSendDTMFSignalReqMSG_46)};

constexpr const CTIMessageRows* kAll[] = {
    &kFailureConfMSGRows, &kFailureEventMSGRows, &kOpenReqMSGRows,   &kOpenConfMSGRows,
    &kHeartbeatReqMSGRows, &kHeartbeatConfMSGRows, &kCloseReqMSGRows, &kCloseConfMSGRows,
    &kSystemEventMSGRows, &kSendDTMFSignalReqMSGRows,
};

}  // namespace

CTIRowMSG::CTIRowMSG(const CTIMessageRows& table) : BaseMSG(table.minVersion) {
    SetMessageType(table.type);
    size_t i = 0;
    while (i < table.count) {
        const CTIFieldRow& first = table.rows[i];
        const size_t width = first.records > 1 ? first.recordRows : 1;
        const int records = first.records > 1 ? first.records : 1;
        for (int r = 0; r < records; ++r) {
            for (size_t k = 0; k < width && i + k < table.count; ++k) {
                const CTIFieldRow& row = table.rows[i + k];
                std::unique_ptr<BaseElement> e = CTICreateElement(row.cls, row.mandatory, row.show);
                if (!e) OVLFailMessage("CTIRowMSG - no field class for a row of message type %u", table.type);
                if (row.minVersion) e->SetMinVersion(row.minVersion);
                e->SetOccurrence(r);
                Append(std::move(e));
            }
        }
        i += width;
    }
}

const CTIMessageRows* CTIMessageRowsFor(int type) {
    for (const CTIMessageRows* rows : kAll) {
        if (static_cast<int>(rows->type) == type) return rows;
    }
    return nullptr;
}

std::unique_ptr<BaseMSG> CTICreateMessage(int type) {
    const CTIMessageRows* rows = CTIMessageRowsFor(type);
    if (!rows) return nullptr;
    return std::make_unique<CTIRowMSG>(*rows);
}

std::unique_ptr<BaseMSG> CTICreateOldDTMFMessage() {
    return std::make_unique<CTIRowMSG>(kSendDTMFSignalReqMSG_46Rows);
}
