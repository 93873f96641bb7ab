/*
 * Builds CTI request messages and hands them to the connection. Each public request takes m_cs,
 * draws a new invoke id, traces the request at level kLevel, and records the invoke with the call
 * manager before filling fields and sending. That record is either a pending call keyed by invoke
 * + kKeyAgent or invoke + kKeyDevice, or the invoke set on an existing call. Holding m_cs across
 * the whole build keeps invoke ids, call-manager updates and sends in the same order for
 * concurrent callers. Methods that report the invoke through an out parameter let the caller match
 * the reply.
 */
#include "cticlient/CCTIRequestBuilder.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cti/CTIDictionary.h"
#include "cti/CTIMessages.h"
#include "cticlient/CCallMgrBase.h"
#include "logging/OVL.h"

namespace {
// All-ones value written into number and id fields that these requests do not take from their
// arguments.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Trace level for every CtiTrace here; the SetCallData methods test the same bit in
// OVLGetTraceMask before building their long lines.
constexpr uint32_t kLevel = 0x8;

// Maps nullptr to an empty string so printf-style traces and SetSTRING always get a valid pointer.
const char* Text(const char* s) {
    return s != nullptr ? s : "";
}

// Strips trailing spaces only, so "Smith  " becomes "Smith"; nullptr gives "".
std::string TrimRight(const char* s) {
    std::string t = Text(s);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}
}  // namespace

// Keeps both pointers without owning them. Send tolerates a null connection, but most requests
// call m_connection->PeripheralID() first and so need a connection.
CCTIRequestBuilder::CCTIRequestBuilder(CCallManager* callManager, ICTIConnection* connection)
    : m_calls(callManager), m_connection(connection) {}

// Returns false when there is no connection or ProcessCommand reports failure.
bool CCTIRequestBuilder::Send(BaseMSG& message, int side) {
    return m_connection != nullptr && m_connection->ProcessCommand(message, side);
}

// Must run after the last SetECC: it writes the sum of the distinct and duplicate entry counts the
// message reports into the two count fields, narrowed to 16 bits.
void CCTIRequestBuilder::SetContextCounts(BaseMSG& message) {
    int vars = 0, arrays = 0, dupVars = 0, dupArrays = 0;
    message.GetECCCounts(CTIElem::ExpandedCallContxt, vars, arrays, dupVars, dupArrays);
    message.SetUSHORT(CTIElem::NumNamedVariables, static_cast<uint16_t>(vars + dupVars));
    message.SetUSHORT(CTIElem::NumNamedArrays, static_cast<uint16_t>(arrays + dupArrays));
}

// Fills the invoke id, the peripheral and the three fields that name the call on its device.
void CCTIRequestBuilder::SetCallFields(BaseMSG& m, const CCall& call, uint32_t invokeId) {
    m.SetUINT(CTIElem::InvokeID, invokeId);
    m.SetUINT(CTIElem::PeripheralID, m_connection->PeripheralID());
    m.SetUSHORT(CTIElem::ConnectionDeviceIDType, call.m_nDeviceIDType);
    m.SetSTRING(CTIElem::ConnectionDeviceID, call.m_szDevice);
    m.SetUINT(CTIElem::ConnectionCallID, static_cast<uint32_t>(call.m_nCallID));
}

// Sends the client count as decimal text under the object name "QM_NUM_CLIENTS"; 16 bytes hold any
// int32 with its sign. Nothing is registered with the call manager, and the send result is
// dropped.
void CCTIRequestBuilder::ClientEventReportReq(int32_t count) {
    std::lock_guard<std::mutex> g(m_cs);
    const uint32_t invoke = NextInvokeID();
    char clients[16];
    std::snprintf(clients, sizeof clients, "%d", count);
    CtiTrace(kLevel, -1, "(CTIADAPTER)\tClientEventReportReq(): Invoke: [%u], clients: [%s].",
             invoke, clients);
    ClientEventReportReqMSG m;
    m.SetUINT(CTIElem::InvokeID, invoke);
    m.SetUSHORT(CTIElem::ObjectState, 0);
    m.SetSTRING(CTIElem::ObjectName, "QM_NUM_CLIENTS");
    m.SetSTRING(CTIElem::Text, clients);
    Send(m);
}

bool CCTIRequestBuilder::AgentDeskSettingsRequest(const char* agentId, int32_t port,
                                                  const char* station, uint32_t& invokeId) {
    std::lock_guard<std::mutex> g(m_cs);
    invokeId = NextInvokeID();
    CtiTrace(kLevel, port,
             "(CTIADAPTER)\tAgentDeskSettingsRequest(): Invoke: [%u], port: [%03d], agent: [%s].",
             invokeId, port, Text(agentId));
    // The pending record carries the station and port so the reply, keyed by invoke + kKeyAgent,
    // can be routed back.
    m_calls->AddPendingCall(static_cast<int32_t>(invokeId), invokeId + kKeyAgent, station, port);
    AgentDeskSettingsReqMSG m;
    m.SetUINT(CTIElem::InvokeID, invokeId);
    m.SetUINT(CTIElem::PeripheralID, m_connection->PeripheralID());
    m.SetSTRING(CTIElem::AgentID, Text(agentId));
    return Send(m);
}

// With byCallId the instrument goes in as the connection device with type 0; otherwise the call's
// own device and type are used and the instrument is sent as AgentInstrument.
bool CCTIRequestBuilder::AnswerCall(const CCall& call, const char* instrument, bool byCallId) {
    std::lock_guard<std::mutex> g(m_cs);
    const uint32_t invoke = NextInvokeID();
    CtiTrace(kLevel, call.m_nPortNumber,
             "(CTIADAPTER)\tAnswerCall(): Invoke: [%u], port: [%03d], call: [%u], instrument: "
             "[%s], answer: [%s].",
             invoke, call.m_nPortNumber, static_cast<uint32_t>(call.m_nCallID), Text(instrument),
             byCallId ? "call id" : "ext");
    // Ties the existing call to this invoke so its reply can be matched.
    m_calls->SetCallInvokeID(call, static_cast<int32_t>(invoke));
    AnswerCallReqMSG m;
    m.SetUINT(CTIElem::InvokeID, invoke);
    m.SetUINT(CTIElem::PeripheralID, m_connection->PeripheralID());
    m.SetUINT(CTIElem::ConnectionCallID, static_cast<uint32_t>(call.m_nCallID));
    if (byCallId) {
        m.SetUSHORT(CTIElem::ConnectionDeviceIDType, 0);
        m.SetSTRING(CTIElem::ConnectionDeviceID, Text(instrument));
    } else {
        m.SetSTRING(CTIElem::ConnectionDeviceID, call.m_szDevice);
        m.SetUSHORT(CTIElem::ConnectionDeviceIDType, call.m_nDeviceIDType);
        m.SetSTRING(CTIElem::AgentInstrument, Text(instrument));
    }
    return Send(m);
}

// Uses the call's extension both as the connection device and as the agent instrument.
bool CCTIRequestBuilder::ClearConnection(const CCall& call) {
    std::lock_guard<std::mutex> g(m_cs);
    const uint32_t invoke = NextInvokeID();
    CtiTrace(kLevel, call.m_nPortNumber,
             "(CTIADAPTER)\tClearConnection(): Invoke: [%u], port: [%03d], call: [%u], instrument: "
             "[%s].",
             invoke, call.m_nPortNumber, static_cast<uint32_t>(call.m_nCallID), call.m_szExtension);
    m_calls->SetCallInvokeID(call, static_cast<int32_t>(invoke));
    ClearConnectionReqMSG m;
    m.SetUINT(CTIElem::InvokeID, invoke);
    m.SetUINT(CTIElem::PeripheralID, m_connection->PeripheralID());
    m.SetUINT(CTIElem::ConnectionCallID, static_cast<uint32_t>(call.m_nCallID));
    m.SetUSHORT(CTIElem::ConnectionDeviceIDType, call.m_nDeviceIDType);
    m.SetSTRING(CTIElem::ConnectionDeviceID, call.m_szExtension);
    m.SetSTRING(CTIElem::AgentInstrument, call.m_szExtension);
    return Send(m);
}

// Variant for callers without a call record: the invoke is tied to the call by its numeric id.
bool CCTIRequestBuilder::ClearConnection(int32_t port, uint16_t deviceIdType, uint32_t callId,
                                         const char* instrument) {
    std::lock_guard<std::mutex> g(m_cs);
    const uint32_t invoke = NextInvokeID();
    CtiTrace(kLevel, port,
             "(CLMGR)\tClearConnection(): Invoke: [%u], port: [%03d], call: [%u], instrument: "
             "[%s].",
             invoke, port, callId, Text(instrument));
    m_calls->SetCallInvokeID(static_cast<int32_t>(callId), static_cast<int32_t>(invoke));
    ClearConnectionReqMSG m;
    m.SetUINT(CTIElem::InvokeID, invoke);
    m.SetUINT(CTIElem::PeripheralID, m_connection->PeripheralID());
    m.SetUINT(CTIElem::ConnectionCallID, callId);
    m.SetUSHORT(CTIElem::ConnectionDeviceIDType, deviceIdType);
    m.SetSTRING(CTIElem::ConnectionDeviceID, Text(instrument));
    m.SetSTRING(CTIElem::AgentInstrument, Text(instrument));
    return Send(m);
}

// Carries only the invoke id, goes to the connection side given, and registers nothing.
bool CCTIRequestBuilder::SendHeartbeat(uint32_t& invokeId, int side) {
    std::lock_guard<std::mutex> g(m_cs);
    invokeId = NextInvokeID();
    HeartbeatReqMSG m;
    m.SetUINT(CTIElem::InvokeID, invokeId);
    return Send(m, side);
}

bool CCTIRequestBuilder::MakeCall(int32_t port, const char* instrument, const char* phoneNumber,
                                  const char* skill, bool reservationCall) {
    std::lock_guard<std::mutex> g(m_cs);
    const uint32_t invoke = NextInvokeID();
    CtiTrace(kLevel, port,
             "(CTIADAPTER)\tMakeCall(): Invoke: [%u], instrument: [%s], phone: [%s], skill: [%s].",
             invoke, Text(instrument), Text(phoneNumber), Text(skill));
    // A direct-preview call begins on the agent's device: its record must
    // accept that begin-call.
    if (!reservationCall) m_calls->SetMakeCallFlag(instrument);
    // The device label names the pending record by call kind; an instrument too long for 96 bytes
    // is cut.
    char device[96];
    std::snprintf(device, sizeof device,
                  reservationCall ? "reservation_call_%s" : "direct_preview_%s", Text(instrument));
    m_calls->AddPendingCall(static_cast<int32_t>(invoke), invoke + kKeyDevice, device, port);
    MakeCallReqMSG m;
    m.SetUINT(CTIElem::InvokeID, invoke);
    m.SetUINT(CTIElem::PeripheralID, m_connection->PeripheralID());
    // Every option field is zero; only the skill (as facility code), instrument and dialed number
    // come from the arguments.
    m.SetUSHORT(CTIElem::CallPlacementType, 0);
    m.SetUSHORT(CTIElem::CallMannerType, 0);
    m.SetUSHORT(CTIElem::AlertRings, 0);
    m.SetUSHORT(CTIElem::CallOption, 0);
    m.SetUSHORT(CTIElem::FacilityType, 0);
    m.SetSTRING(CTIElem::FacilityCode, Text(skill));
    m.SetUSHORT(CTIElem::AnsweringMachine, 0);
    m.SetBOOL(CTIElem::Priority, 0);
    m.SetBOOL(CTIElem::PostRoute, 0);
    m.SetUSHORT(CTIElem::NumNamedVariables, 0);
    m.SetUSHORT(CTIElem::NumNamedArrays, 0);
    m.SetSTRING(CTIElem::AgentInstrument, Text(instrument));
    m.SetSTRING(CTIElem::DialedNumber, Text(phoneNumber));
    m.SetUINT(CTIElem::SkillGroupNumber, 0);
    return Send(m);
}

bool CCTIRequestBuilder::QueryAgentState(const char* agentId, int32_t port, const char* station,
                                         uint32_t& invokeId) {
    std::lock_guard<std::mutex> g(m_cs);
    invokeId = NextInvokeID();
    CtiTrace(kLevel, port,
             "(CTIADAPTER)\tQueryAgentState(): Invoke: [%u], port: [%03d], agent: [%s].", invokeId,
             port, Text(agentId));
    // Lookup by agent id is keyed with kKeyDevice and sends a zero agent number; the numeric
    // variant below uses kKeyAgent and sends the station as instrument.
    m_calls->AddPendingCall(static_cast<int32_t>(invokeId), invokeId + kKeyDevice, station, port);
    QueryAgentStateReqMSG m;
    m.SetUINT(CTIElem::InvokeID, invokeId);
    m.SetUINT(CTIElem::PeripheralID, m_connection->PeripheralID());
    m.SetINT(CTIElem::PYXAgentID, 0);
    m.SetINT(CTIElem::MRDID, 1);
    m.SetSTRING(CTIElem::AgentID, Text(agentId));
    return Send(m);
}

bool CCTIRequestBuilder::QueryAgentState(int32_t agentNumber, int32_t port, const char* station,
                                         uint32_t& invokeId) {
    std::lock_guard<std::mutex> g(m_cs);
    invokeId = NextInvokeID();
    CtiTrace(kLevel, port,
             "(CTIADAPTER)\tQueryAgentState(): Invoke: [%u], port: [%03d], agent: [%d].", invokeId,
             port, agentNumber);
    m_calls->AddPendingCall(static_cast<int32_t>(invokeId), invokeId + kKeyAgent, station, port);
    QueryAgentStateReqMSG m;
    m.SetUINT(CTIElem::InvokeID, invokeId);
    m.SetUINT(CTIElem::PeripheralID, m_connection->PeripheralID());
    m.SetINT(CTIElem::PYXAgentID, agentNumber);
    m.SetINT(CTIElem::MRDID, 1);
    m.SetSTRING(CTIElem::AgentInstrument, Text(station));
    return Send(m);
}

uint32_t CCTIRequestBuilder::QueryDeviceInfoReq(const char* instrument, int32_t port) {
    std::lock_guard<std::mutex> g(m_cs);
    const uint32_t invoke = NextInvokeID();
    CtiTrace(kLevel, port,
             "(CTIADAPTER)\tQueryDeviceInfoReq(): Invoke: [%u], port: [%03d], instrument: [%s].",
             invoke, port, Text(instrument));
    const uint32_t key = invoke + kKeyDevice;
    // The record is marked as a device query only when AddPendingCall returned one; the request is
    // sent either way.
    if (CCall* c = m_calls->AddPendingCall(static_cast<int32_t>(invoke), key, instrument, port))
        c->SetEvent(CallEvent::kDeviceQuery);
    QueryDeviceInfoReqMSG m;
    m.SetUINT(CTIElem::InvokeID, invoke);
    m.SetUINT(CTIElem::PeripheralID, m_connection->PeripheralID());
    m.SetUSHORT(CTIElem::QueryDeviceDataType, 0);
    m.SetSTRING(CTIElem::AgentInstrument, Text(instrument));
    // Returns the record key on a successful send and 0 otherwise.
    return Send(m) ? key : 0;
}

// Uses the caller's peripheral id rather than the connection's, and sends no trace and no call
// registration; the skill group is named by id, with the number left as kNone.
bool CCTIRequestBuilder::QuerySkillGroupStatistics(uint32_t peripheralId, uint32_t skillGroupId) {
    std::lock_guard<std::mutex> g(m_cs);
    const uint32_t invoke = NextInvokeID();
    QuerySkillGroupStatisticsReqMSG m;
    m.SetUINT(CTIElem::InvokeID, invoke);
    m.SetUINT(CTIElem::PeripheralID, peripheralId);
    m.SetUINT(CTIElem::SkillGroupNumber, kNone);
    m.SetUINT(CTIElem::SkillGroupID, skillGroupId);
    return Send(m);
}

bool CCTIRequestBuilder::SetDeviceAttributes(const char* station, int32_t port,
                                             uint32_t skillGroupId, uint16_t callType,
                                             uint32_t& invokeId) {
    std::lock_guard<std::mutex> g(m_cs);
    invokeId = NextInvokeID();
    CtiTrace(kLevel, port,
             "(CTIADAPTER)\tSetDeviceAttributes (): Invoke: [%u], port: [%03d], station: [%s], "
             "skill: [%u], call type: [%s].",
             invokeId, port, Text(station), skillGroupId, BaseMSG::CallTypeText(callType));
    m_calls->AddPendingCall(static_cast<int32_t>(invokeId), invokeId + kKeyDevice, station, port);
    SetDeviceAttributesReqMSG m;
    // Service and skill-group numbers are left as kNone, so the skill group is named by id alone.
    m.SetUINT(CTIElem::ServiceNumber, kNone);
    m.SetUINT(CTIElem::ServiceID, kNone);
    m.SetUINT(CTIElem::SkillGroupNumber, kNone);
    m.SetUSHORT(CTIElem::CallingDeviceType, 0);
    m.SetUSHORT(CTIElem::SkillGroupPriority, 0);
    m.SetUINT(CTIElem::InvokeID, invokeId);
    m.SetUINT(CTIElem::PeripheralID, m_connection->PeripheralID());
    m.SetUINT(CTIElem::SkillGroupID, skillGroupId);
    m.SetUSHORT(CTIElem::CallType, callType);
    m.SetSTRING(CTIElem::CallingDeviceID, Text(station));
    return Send(m);
}

// Full call-data update. Campaign fields and context variables are added only when the call has
// campaign variables. The originated flag is reported once and then cleared, which is why the call
// is taken non-const.
bool CCTIRequestBuilder::SetCallDataReq(CCall& call, uint16_t callType, uint16_t disposition,
                                        const char* ani, const char* digits) {
    std::lock_guard<std::mutex> g(m_cs);
    const uint32_t invoke = NextInvokeID();
    m_calls->SetCallInvokeID(call, static_cast<int32_t>(invoke));
    SetCallDataReqMSG m;
    SetCallFields(m, call, invoke);
    m.SetUINT(CTIElem::ConnectionCallID, static_cast<uint32_t>(call.m_nCallID));
    m.SetUSHORT(CTIElem::CallType, callType);
    m.SetUSHORT(CTIElem::CalledPartyDisposition, disposition);
    // Mandatory in the request, so sent even without campaign variables.
    m.SetUINT(CTIElem::CampaignID, call.m_nCampaignID);
    m.SetUINT(CTIElem::QueryRuleID, call.m_nQueryRuleID);
    const bool originated = call.m_nCallOriginated != 0;
    // 'D' is sent only while the call is marked originated; otherwise the field stays unset.
    if (originated) m.SetUCHAR(CTIElem::CallOriginatedFrom, 'D');
    m.SetSTRING(CTIElem::ANI, Text(ani));
    if (digits != nullptr) m.SetSTRING(CTIElem::CED, digits);
    // "Last,First" with trailing spaces trimmed from each part, cut to 100 characters.
    char name[101];
    std::snprintf(name, sizeof name, "%s,%s", TrimRight(call.m_szCustomerLastName).c_str(),
                  TrimRight(call.m_szCustomerFirstName).c_str());
    // Read once so both branches agree on whether to format the trace line.
    const bool traced = (OVLGetTraceMask() & 0x8) != 0;
    if (call.m_nNumCampaignVariables != 0) {
        m.SetSTRING(CTIElem::CustomerPhoneNumber, call.m_szCustomerPhoneNumber);
        m.SetSTRING(CTIElem::CustomerAccountNumber, call.m_szCustomerAccountNumber);
        const uint32_t ecc = CTIElem::ExpandedCallContxt;
        // A variable that does not fit is left out; the counts follow what went in.
        m.SetECC(ecc, "QMCampaign", call.m_szQMCampaign);
        m.SetECC(ecc, "QMAccountNumber", call.m_szQMAccountNumber);
        m.SetECC(ecc, "QMBuddyName", name);
        m.SetECC(ecc, "QMResponse", call.m_szQMResponse);
        m.SetECC(ecc, "QMStatus", call.m_szQMStatus);
        m.SetECC(ecc, "QMDialedListID", call.m_szQMDialedListID);
        m.SetECC(ecc, "QMTimeZone", call.m_szQMTimeZone);
        // The customer call id and skill target id are sent only when non-empty.
        if (call.m_szCustomerCallID[0] != '\0')
            m.SetECC(ecc, "user.QMCustomerCallID", call.m_szCustomerCallID);
        if (call.m_szSkillTargetID[0] != '\0')
            m.SetECC(ecc, "user.QMSkillTargetID", call.m_szSkillTargetID);
        if (traced) {
            char line[1400];
            std::snprintf(
                line, sizeof line,
                "(CTIADAPTER)\tSetCallDataReq(): Invoke: [%u], port: [%03d], call: [%u]\n\ttype: "
                "[%u], disposition: [%d], ani: [%s]\n\tcampaign: [%u] [%s], query rule: [%u], "
                "acc#: [%s]\n\tstatus: [%s], response: [%s], list id: [%s], time zone: "
                "[%s]\n\tCallerEnteredDigits: [%s], customer name: [%s], skill target id: %s, "
                "CallOriginated: [%s].",
                invoke, call.m_nPortNumber, static_cast<uint32_t>(call.m_nCallID), callType,
                disposition, Text(ani), call.m_nCampaignID, call.m_szQMCampaign,
                call.m_nQueryRuleID, call.m_szQMAccountNumber, call.m_szQMStatus,
                call.m_szQMResponse, call.m_szQMDialedListID, call.m_szQMTimeZone,
                digits != nullptr ? digits : "NULL", name, call.m_szSkillTargetID,
                originated ? "D" : "NULL");
            CtiTrace(kLevel, call.m_nPortNumber, "%s", line);
        }
    } else if (traced) {
        char line[600];
        std::snprintf(line, sizeof line,
                      "(CTIADAPTER)\tSetCallDataReq(): Invoke: [%u], port: [%03d], call: "
                      "[%u]\n\ttype: [%u], disposition: [%d], ani: [%s], campaign: [%u], query "
                      "rule: [%u]\n\tCallerEnteredDigits: [%s], CallOriginated: [%s]\n",
                      invoke, call.m_nPortNumber, static_cast<uint32_t>(call.m_nCallID), callType,
                      disposition, Text(ani), call.m_nCampaignID, call.m_nQueryRuleID,
                      digits != nullptr ? digits : "NULL", originated ? "D" : "NULL");
        CtiTrace(kLevel, call.m_nPortNumber, "%s", line);
    }
    // Cleared after the message is built, so a later SetCallDataReq for this call sends no origin
    // marker.
    if (originated) call.m_nCallOriginated = 0;
    SetContextCounts(m);
    return Send(m);
}

// Short form: no context variables and zero counts, with the digits always sent, as an empty
// string when none are given.
bool CCTIRequestBuilder::SetCallDataReq(const CCall& call, const char* digits) {
    std::lock_guard<std::mutex> g(m_cs);
    const uint32_t invoke = NextInvokeID();
    m_calls->SetCallInvokeID(call, static_cast<int32_t>(invoke));
    SetCallDataReqMSG m;
    SetCallFields(m, call, invoke);
    m.SetUSHORT(CTIElem::CallType, call.m_nCallType);
    m.SetUSHORT(CTIElem::NumNamedVariables, 0);
    m.SetUSHORT(CTIElem::NumNamedArrays, 0);
    m.SetUSHORT(CTIElem::CalledPartyDisposition, call.m_nCalledPartyDisposition);
    m.SetUINT(CTIElem::CampaignID, call.m_nCampaignID);
    m.SetUINT(CTIElem::QueryRuleID, call.m_nQueryRuleID);
    m.SetSTRING(CTIElem::CED, Text(digits));
    if (OVLGetTraceMask() & 0x8) {
        char line[300];
        std::snprintf(line, sizeof line,
                      "(CTIADAPTER)\tSetCallDataReq(): Invoke: [%u], call: [%u], "
                      "CallerEnteredDigits: [%s]",
                      invoke, static_cast<uint32_t>(call.m_nCallID), Text(digits));
        CtiTrace(kLevel, call.m_nPortNumber, "%s", line);
    }
    return Send(m);
}

bool CCTIRequestBuilder::SetBuddyCallIDDataReq(const CCall& call, uint32_t buddyCallId,
                                               uint32_t skillTargetId) {
    std::lock_guard<std::mutex> g(m_cs);
    const uint32_t invoke = NextInvokeID();
    m_calls->SetCallInvokeID(call, static_cast<int32_t>(invoke));
    SetCallDataReqMSG m;
    SetCallFields(m, call, invoke);
    m.SetUSHORT(CTIElem::CallType, call.m_nCallType);
    m.SetUSHORT(CTIElem::CalledPartyDisposition, call.m_nCalledPartyDisposition);
    m.SetUINT(CTIElem::CampaignID, call.m_nCampaignID);
    m.SetUINT(CTIElem::QueryRuleID, call.m_nQueryRuleID);
    // Two unsigned 32-bit numbers as decimal text need at most 10 characters plus the NUL.
    char buddy[16], target[16];
    std::snprintf(buddy, sizeof buddy, "%u", buddyCallId);
    std::snprintf(target, sizeof target, "%u", skillTargetId);
    m.SetECC(CTIElem::ExpandedCallContxt, "user.QMCustomerCallID", buddy);
    m.SetECC(CTIElem::ExpandedCallContxt, "user.QMSkillTargetID", target);
    // Counts come after both SetECC calls so they cover whatever was stored.
    SetContextCounts(m);
    if (OVLGetTraceMask() & 0x8) {
        char line[300];
        std::snprintf(line, sizeof line,
                      "(CTIADAPTER)\tSetBuddyCallIDDataReq(): Invoke: [%u], call: [%u], buddy call "
                      "ID: [%u], skill target ID: [%u]",
                      invoke, static_cast<uint32_t>(call.m_nCallID), buddyCallId, skillTargetId);
        CtiTrace(kLevel, call.m_nPortNumber, "%s", line);
    }
    return Send(m);
}
