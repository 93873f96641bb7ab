/*
 * Handles CTI confirmations and call events for a dialer's call manager in two variants, SIP and
 * IP, keeping call records filed by call ID and reporting changes through Fire. Shared logic in
 * CCallMgrVariant covers four things: request confirmations found through RequestRecord, call
 * failures, direct-preview begins, and moving a customer call onto an agent's call ID. Every move
 * follows the same order: TakeOut removes the record, its call ID is rewritten, File files it
 * again, and only then are events fired through a raw pointer saved before the move. Dispatch
 * holds the manager's spin lock across both its own confirmation handling and the base class's
 * dispatch. The SIP and IP classes differ in how begin, delivered and established events recognise
 * ports, transferred customer calls and agent devices.
 */
#include "cticlient/CCallMgrSIP.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cti/BaseMSG.h"
#include "cti/CTIDictionary.h"
#include "logging/OVL.h"

namespace {
// Value of NewConnectionCallID that CCallMgrIP::OnCallDataUpdateEvent treats as "no new ID".
constexpr uint32_t kNone = 0xFFFFFFFFu;
// On a filed call, this cause keeps the record filed and fires only kFailed. Any other cause
// removes the record and also fires kEndCall.
constexpr uint16_t kEventCauseBusy = 3;
// A delivered event changes a record only in this local connection state.
constexpr uint16_t kLcsAlerting = 2;
// AddToActiveCallHash does nothing unless the connection is in this state.
constexpr uint16_t kLcsConnect = 3;
// SIP delivered events with this line type are dropped before any call lookup.
constexpr uint16_t kLineTypeIgnored = 9;
// Only this device type completes a device-info request; any other type leaves the request record
// filed.
constexpr uint16_t kDeviceTypeQueried = 255;

// Maps null to an empty literal, so callers can format the result or read its first character
// without a null check.
const char* Text(const char* s) {
    return s != nullptr ? s : "";
}
// True for null or zero length. Used to drop a delivered event that has no calling device.
bool Empty(const char* s) {
    return s == nullptr || *s == '\0';
}
}  // namespace

// ---- both variants -----------------------------------------------------------

bool CCallMgrVariant::Dispatch(BaseMSG& m) {
    // The guard covers the base-class dispatch too, so confirmation handling and base handling run
    // under one lock. Message types not listed go only to the base.
    std::lock_guard<SpinningCriticalSection> g(Lock());
    switch (m.MessageType()) {
        case 47:
            onClearConnectionConf(m);
            break;
        case 57:
            OnMakeCallConf(m);
            break;
        case 79:
            OnQueryDeviceInfoConf(m);
            break;
        case 132:
            OnAgentDeskSettingsConf(m);
            break;
        default:
            break;
    }
    return CCallMgrBase::Dispatch(m);
}

void CCallMgrVariant::onClearConnectionConf(BaseMSG& m) {
    // RequestRecord returns null when no record matches the confirmation; every handler that uses
    // it then does nothing.
    CCall* c = RequestRecord(m);
    if (c == nullptr) return;
    CtiTrace(0x10, c->m_nPortNumber, "%s\tonClearConnectionConf(): Call: [%d].", m_tag,
             c->m_nCallID);
}

void CCallMgrVariant::OnMakeCallConf(BaseMSG& m) {
    CCall* c = RequestRecord(m);
    if (c == nullptr) return;
    // After the trace, the request record is taken out. Its returned owner is discarded, so the
    // record is destroyed, and c must not be used afterwards.
    CtiTrace(0x10, c->m_nPortNumber, "%s\tOnMakeCallConf(): Call: [%d].", m_tag, c->m_nCallID);
    // The call itself is followed from its events.
    TakeOut(c);
}

void CCallMgrVariant::OnQueryDeviceInfoConf(BaseMSG& m) {
    CCall* c = RequestRecord(m);
    if (c == nullptr) return;
    // For the queried type, the record leaves the file before kDeviceQueryAnswer fires, so
    // listeners get a record that is no longer filed. Any other type, such as an agent device, is
    // only traced.
    if (m.GetUSHORT(CTIElem::TypeOfDevice) == kDeviceTypeQueried) {
        CtiTrace(0x4, c->m_nPortNumber, "%s\tOnQueryDeviceInfoConf(): Port: [%03d], invoke: [%d].",
                 m_tag, c->m_nPortNumber, c->m_nInvokeID);
        // out keeps the record alive through Fire; it is destroyed when this branch returns.
        std::unique_ptr<CCall> out = TakeOut(c);
        Fire(*out, CallEvent::kDeviceQueryAnswer);
        return;
    }
    CtiTrace(0x4, c->m_nPortNumber,
             "%s\tOnQueryDeviceInfoConf(): Ignoring agent device port: [%03d], invoke: [%d].",
             m_tag, c->m_nPortNumber, c->m_nInvokeID);
}

void CCallMgrVariant::OnAgentDeskSettingsConf(BaseMSG& m) {
    CCall* c = RequestRecord(m);
    if (c == nullptr) return;
    const uint32_t mask = m.GetUINT(CTIElem::DeskSettingsMask);
    // Masks below 0x8000 are read as flags, with bit 0x4 giving auto-answer: mask 0x5 gives true
    // and 0x3 gives false. A mask of 0x8000 or more forces false and logs a warning.
    if (mask < 0x8000) {
        c->m_bAgentAutoAnswer = (mask & 0x4) != 0;
    } else {
        c->m_bAgentAutoAnswer = false;
        CtiTrace(0x1, c->m_nPortNumber,
                 "%s\tOnAgentDeskSettingsConf(): WARNING: Invalid agent desk settings mask, port: "
                 "[%03d], invoke: [%d], Mask: [0x%x]; Dialer will attempt to answer calls "
                 "originating from this port.",
                 m_tag, c->m_nPortNumber, c->m_nInvokeID, mask);
    }
    // The IP tag selects a different format string; both print the same arguments.
    CtiTrace(0x4, c->m_nPortNumber,
             std::strcmp(m_tag, "(CLMGR_IP)") == 0
                 ? "%s\ttOnAgentDeskSettingsConf(): Port: [%03d], invoke: [%d], AgentAutoAnswer: "
                   "[%s]."
                 : "%s\tOnAgentDeskSettingsConf(): Port: [%03d], invoke: [%d], AgentAutoAnswer: "
                   "[%s].",
             m_tag, c->m_nPortNumber, c->m_nInvokeID, c->m_bAgentAutoAnswer ? "TRUE" : "FALSE");
    // The request completes whatever the mask was: the record is removed, then kDeskSettings is
    // fired on the owned copy.
    std::unique_ptr<CCall> out = TakeOut(c);
    Fire(*out, CallEvent::kDeskSettings);
}

void CCallMgrVariant::OnControlFailureConf(BaseMSG& m) {
    CCall* c = RequestRecord(m);
    if (c == nullptr) return;
    const bool ip = std::strcmp(m_tag, "(CLMGR_IP)") == 0;
    // The detail text is built only when detail tracing is on. The 160-byte buffer truncates
    // longer text through snprintf.
    if (CtiDetailTrace()) {
        const uint16_t code = m.GetUSHORT(CTIElem::FailureCode);
        char detail[160];
        std::snprintf(detail, sizeof detail,
                      ip ? "Failure code: [%u] [%s], peripheral error code: [%u]"
                         : "failure code: %u [%s], peripheral error code: %u",
                      code, BaseMSG::FailureCodeText(code),
                      m.GetUINT(CTIElem::PeripheralErrorCode));
        CtiTrace(0x4, c->m_nPortNumber, "%s\tOnControlFailureConf(): Port: [%03d], ID: [%d], %s.",
                 m_tag, c->m_nPortNumber, c->m_nCallID, detail);
    }
    // Read before Fire, so the check below uses the request the record held when the failure
    // arrived, not what the record holds after firing.
    const int32_t was = c->m_nEventType;
    Fire(*c, CallEvent::kControlFailure);
    // Only a failed device query is done with; other requests' records stay
    // for the call's own events.
    if (was != CallEvent::kDeviceQuery) return;
    CtiTrace(0x4, c->m_nPortNumber,
             ip ? "%s\ttOnControlFailureConf(): Port: [%03d], invoke: [%d]"
                : "%s\tOnControlFailureConf(): Port: [%03d], invoke: [%d].",
             m_tag, c->m_nPortNumber, c->m_nInvokeID);
    // Taking the record out ends the failed device query, and the discarded owner destroys it.
    // Other requests return above with the record still filed.
    TakeOut(c);
}

void CCallMgrVariant::OnCallDataUpdateEvent(BaseMSG& m) {
    // Lookup by connection call ID; an unknown call is ignored.
    CCall* c = FindCall(m.GetUINT(CTIElem::ConnectionCallID), false);
    if (c == nullptr) return;
    // The router call key is copied only when both elements are present, so half a key never
    // overwrites the stored pair.
    if (m.Present(CTIElem::RouterCallKeyDay) && m.Present(CTIElem::RouterCallKeyCallID)) {
        c->m_nRouterCallKeyDay = static_cast<int32_t>(m.GetUINT(CTIElem::RouterCallKeyDay));
        c->m_nRouterCallKey = static_cast<int32_t>(m.GetUINT(CTIElem::RouterCallKeyCallID));
    }
    // Without a QMResponse entry in the expanded call context, the handler stops here. A router
    // key may already be stored, but no kCallData fires and wrap-up data is not read.
    const char* response = m.GetECC(CTIElem::ExpandedCallContxt, "QMResponse", 0);
    if (response == nullptr) return;
    c->SetResponse(response);
    // Wrap-up data is optional; when it is absent, the record's earlier value is not touched.
    if (const char* wrapup = m.GetSTRING(CTIElem::CallWrapupData)) c->SetCallWrapupData(wrapup);
    Fire(*c, CallEvent::kCallData);
}

void CCallMgrVariant::OnCallFailedEvent(BaseMSG& m) {
    // Only the IP variant remaps the port from the failing device and sets the record's device on
    // a busy failure.
    const bool ip = std::strcmp(m_tag, "(CLMGR_IP)") == 0;
    const char* device = Text(m.GetSTRING(CTIElem::ConnectionDeviceID));
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    const uint16_t cause = m.GetUSHORT(CTIElem::EventCause);
    const uint16_t state = m.GetUSHORT(CTIElem::LocalConnectionState);
    const char* stateName = BaseMSG::LocalConnectionStateText(state);
    // detail stays empty unless detail tracing is on, and it is printed only under that same
    // condition.
    char detail[160] = "";
    if (CtiDetailTrace())
        std::snprintf(detail, sizeof detail, "lc_state: %u [%s], cause: %u [%s]", state, stateName,
                      cause, BaseMSG::EventCauseText(cause));
    // Starts at -1 and is written only through IsPort; the trace for a fresh record uses it.
    int32_t port = -1;
    CCall* c = FindCall(callId, false);
    // For a filed call, the cause and its text are stored before the busy or non-busy split, so
    // both kinds of listener see them.
    if (c != nullptr) {
        c->m_nEventCause = cause;
        c->SetFailureCauseText(BaseMSG::EventCauseText(cause));
        if (cause == kEventCauseBusy) {
            bool fill = true;
            if (ip) {
                CtiTrace(0x4, c->m_nPortNumber,
                         "(CLMGR)\tOnCallFailedEvent(): Port: [%03d], ID: [%u], lc_state: [%u] "
                         "[%s], cause: [%u] [CEC_BUSY].",
                         c->m_nPortNumber, callId, state, stateName, cause);
                // For IP, the record's fields are refreshed only when the device maps to a port.
                // Otherwise kFailed still fires with the fields the record already had.
                fill = IsPort(device, port);
                if (fill) {
                    c->m_nPortNumber = port;
                } else {
                    CtiTrace(0x4, c->m_nPortNumber,
                             "(CLMGR)\ttOnCallFailedEvent(): (IGNORING) Unable to find mapping "
                             "port: Port: [%03d], ID: [%u], lc_state: [%u] [%s], cause: [%u] "
                             "[CEC_BUSY].",
                             c->m_nPortNumber, callId, state, stateName, cause);
                }
            } else {
                CtiTrace(0x4, c->m_nPortNumber,
                         "(CLMGR_SIP)\tOnCallFailedEvent(): Port: [%03d], ID: [%u], lc_state: [%u] "
                         "[%s], cause: [%u] [CEC_BUSY].",
                         c->m_nPortNumber, callId, state, stateName, cause);
            }
            // Copies the new call ID, peripheral and station from the message. The SIP path leaves
            // the record's device string unchanged.
            if (fill) {
                c->m_nCallID = static_cast<int32_t>(callId);
                c->m_nPeripheralID = static_cast<int32_t>(m.GetUINT(CTIElem::PeripheralID));
                if (ip) c->SetDevice(device);
                SetFiledStation(*c, device);
                c->m_nDeviceIDType = 0;
            }
            Fire(*c, CallEvent::kFailed);
            return;
        }
        if (CtiDetailTrace())
            CtiTrace(0x4, c->m_nPortNumber,
                     ip ? "(CLMGR)\ttOnCallFailedEvent(): Port: [%03d], ID: [%u], [%s]."
                        : "(CLMGR_SIP)\tOnCallFailedEvent(): Port: [%03d], id: [%u], %s",
                     c->m_nPortNumber, callId, detail);
        // Non-busy failure: the record is removed first, then kFailed and kEndCall fire in that
        // order on the owned copy, which is destroyed on return.
        std::unique_ptr<CCall> out = TakeOut(c);
        Fire(*out, CallEvent::kFailed);
        Fire(*out, CallEvent::kEndCall);
        return;
    }
    // Unknown call ID: a report is made only when the device is a port; any other device is
    // dropped.
    if (!IsPort(device, port)) return;
    // A port's call the manager never filed: reported from a record of its own.
    std::unique_ptr<CCall> fresh = NewCall();
    fresh->m_nEventCause = cause;
    fresh->SetFailureCauseText(BaseMSG::EventCauseText(cause));
    fresh->m_nPortNumber = port;
    fresh->m_nCallID = static_cast<int32_t>(callId);
    fresh->m_nPeripheralID = static_cast<int32_t>(m.GetUINT(CTIElem::PeripheralID));
    fresh->SetDevice(device);
    fresh->SetStationDeviceID(device);
    fresh->m_nDeviceIDType = 0;
    // The fresh record is never filed. A busy cause fires only kFailed; any other cause fires
    // kFailed then kEndCall; the record is destroyed on return in both cases.
    if (cause == kEventCauseBusy) {
        CtiTrace(0x4, port,
                 ip ? "(CLMGR)\ttOnCallFailedEvent(): (IGNORING) Port: [%03d], ID: [%u], lc_state: "
                      "[%u] [%s], cause: [%u] [CEC_BUSY]."
                    : "(CLMGR)\tOnCallFailedEvent(): (IGNORING) Port: [%03d], ID: [%u], lc_state: "
                      "[%u] [%s], cause: [%u] [CEC_BUSY].",
                 port, callId, state, stateName, cause);
        Fire(*fresh, CallEvent::kFailed);
        return;
    }
    if (CtiDetailTrace())
        CtiTrace(0x4, port,
                 ip ? "(CLMGR)\ttOnCallFailedEvent(): Port: [%03d], ID: [%u], [%s]."
                    : "(CLMGR)\tOnCallFailedEvent(): Port: [%03d], ID: [%u], %s",
                 port, callId, detail);
    Fire(*fresh, CallEvent::kFailed);
    Fire(*fresh, CallEvent::kEndCall);
}

bool CCallMgrVariant::DirectPreviewBegin(BaseMSG& m, const char* device, uint32_t callId) {
    // Returns false only when no filed call has this device. Once a record is found, it returns
    // true whether the event was applied or ignored, so callers stop processing.
    CCall* c = FindCallByDevice(device);
    if (c == nullptr) return false;
    // Without the make-call flag the record is left as it is and the begin event is swallowed.
    if (!c->m_bMakeCall) {
        CtiTrace(0x2, c->m_nPortNumber,
                 std::strcmp(m_tag, "(CLMGR_IP)") == 0
                     ? "%s\tOnBeginCallEvent(): Direct preview, ID: [%d], station: [%s], make_call "
                       "flag not set for pCall: [%x]; (IGNORING)."
                     : "%s\tOnBeginCallEvent(): Direct preview: ID: [%d], station: [%s], make_call "
                       "flag not set for pCall: [%x] (IGNORING).",
                 m_tag, static_cast<int>(callId), device,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(c)));
        return true;
    }
    // Files the record again under the new call ID: it is taken out; its ID, peripheral, device,
    // station and event are rewritten; its invoke ID is reset to 0; it is marked transferred; then
    // it is filed.
    std::unique_ptr<CCall> moved = TakeOut(c);
    moved->m_nCallID = static_cast<int32_t>(callId);
    moved->m_nPeripheralID = static_cast<int32_t>(m.GetUINT(CTIElem::PeripheralID));
    moved->SetDevice(device);
    moved->SetStationDeviceID(device);
    moved->m_nDeviceIDType = 0;
    moved->SetEvent(CallEvent::kBeginCall);
    moved->m_nInvokeID = 0;
    moved->m_bTransferred = true;
    // Saved before the move because moved is empty after File. The pointer stays usable while the
    // record remains filed.
    CCall* filed = moved.get();
    File(std::move(moved));
    CtiTrace(0x2, filed->m_nPortNumber,
             "%s\tOnBeginCallEvent(): Direct preview: ID: [%d], station: [%s].", m_tag,
             static_cast<int>(callId), device);
    Fire(*filed, CallEvent::kBeginCall);
    return true;
}

void CCallMgrVariant::MoveToAgentCall(CCall* call, BaseMSG& m, uint32_t callId,
                                      const char* alerting, bool fromMessageDevice) {
    // The moved-to ID, peripheral and agent-leg flag are set before TakeOut, so they travel with
    // the record into its new filing under callId.
    call->m_nMovedToCallID = static_cast<int32_t>(callId);
    call->m_nPeripheralID = static_cast<int32_t>(m.GetUINT(CTIElem::PeripheralID));
    call->m_bAgentLeg = true;
    std::unique_ptr<CCall> moved = TakeOut(call);
    // When true, the device and its type come from the message. Every caller here passes true.
    if (fromMessageDevice) {
        moved->SetDevice(m.GetSTRING(CTIElem::ConnectionDeviceID));
        moved->m_nDeviceIDType = m.GetUSHORT(CTIElem::ConnectionDeviceIDType);
    }
    moved->m_nCallID = static_cast<int32_t>(callId);
    moved->m_bTransferred = true;
    moved->m_bCustomerCall = true;
    CCall* filed = moved.get();
    File(std::move(moved));
    Fire(*filed, CallEvent::kBeginCall);
    // The alerting device is set only after kBeginCall has fired, so it is first seen by the
    // kDelivered listeners.
    filed->SetAlertingDeviceID(alerting);
    Fire(*filed, CallEvent::kDelivered);
}

void CCallMgrVariant::SimulateBeginCall(BaseMSG& m, const char* callingDevice, int32_t port,
                                        uint32_t callId, const char* alerting, const char* where) {
    // Builds and files a record for a port-originated call whose begin event was never seen,
    // filling it from the message, then fires kBeginCall. Callers look the call up again by callId
    // to fire kDelivered.
    CtiTrace(0x2, port,
             "%s\t%s(): Simulating begin call event, port: [%03d], ID: [%d], device ID: [%s].",
             m_tag, where, port, static_cast<int>(callId), callingDevice);
    std::unique_ptr<CCall> call = NewCall();
    call->m_nPortNumber = port;
    call->m_nCallID = static_cast<int32_t>(callId);
    call->m_nPeripheralID = static_cast<int32_t>(m.GetUINT(CTIElem::PeripheralID));
    call->SetDevice(m.GetSTRING(CTIElem::ConnectionDeviceID));
    call->SetAlertingDeviceID(alerting);
    call->SetStationDeviceID(callingDevice);
    call->m_nDeviceIDType = m.GetUSHORT(CTIElem::ConnectionDeviceIDType);
    call->SetEvent(CallEvent::kBeginCall);
    // The orphan check with MaxCallAge runs before the new record joins the file.
    CheckForOrphans(MaxCallAge());
    CCall* filed = call.get();
    File(std::move(call));
    Fire(*filed, CallEvent::kBeginCall);
}

// ---- SIP -----------------------------------------------------------------------

void CCallMgrSIP::OnBeginCallEvent(BaseMSG& m) {
    const char* device = Text(m.GetSTRING(CTIElem::ConnectionDeviceID));
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    int32_t port = -1;
    bool reservation = false;
    // The port's own call is followed through the SIP side.
    if (IsPort(device, port, reservation)) return;
    // A non-port device may belong to an agent's direct-preview call. Once DirectPreviewBegin
    // finds a record, the event is finished.
    if (DirectPreviewBegin(m, device, callId)) return;
    CtiTrace(0x2, port,
             "(CLMGR_SIP)\ttOnBeginCallEvent(): Port: [%03d], ID: [%d], device ID: [%s], "
             "IsReservationPort: [%s].",
             port, static_cast<int>(callId), device, reservation ? "Yes" : "No");
    if (reservation) return;
    // The transferred customer's number is now the device of a call at the agent.
    CCall* c = FindCallByTransferNumber(device);
    if (c == nullptr) return;
    // A record that is already established or carrying call data ignores a new begin event, so an
    // internal begin does not move it a second time.
    if (c->m_nEventType == CallEvent::kEstablished || c->m_nEventType == CallEvent::kCallData) {
        OVLTraceMessage("Ignorning Internal BeginCall Events for uiOldCallID[%d] NewCallID[%d] ",
                        c->m_nCallID, static_cast<int>(callId));
        return;
    }
    // The same move as MoveToAgentCall, except that the device is not updated, the event is set to
    // kBeginCall, and kDelivered is not fired.
    c->m_nMovedToCallID = static_cast<int32_t>(callId);
    c->m_nPeripheralID = static_cast<int32_t>(m.GetUINT(CTIElem::PeripheralID));
    c->m_bAgentLeg = true;
    std::unique_ptr<CCall> moved = TakeOut(c);
    moved->m_nCallID = static_cast<int32_t>(callId);
    moved->m_bTransferred = true;
    moved->SetEvent(CallEvent::kBeginCall);
    moved->m_bCustomerCall = true;
    CCall* filed = moved.get();
    File(std::move(moved));
    Fire(*filed, CallEvent::kBeginCall);
}

void CCallMgrSIP::OnCallDeliveredEvent(BaseMSG& m) {
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    const uint16_t state = m.GetUSHORT(CTIElem::LocalConnectionState);
    // This line-type filter runs before any lookup, so it also drops events for calls already
    // filed.
    if (m.GetUSHORT(CTIElem::LineType) == kLineTypeIgnored) {
        OVLTraceMessage("(CLMGR_SIP) >> Ignoring CallDelivered Event for Linetype [%d] callID: %d",
                        kLineTypeIgnored, static_cast<int>(callId));
        return;
    }
    // For a known call, only the alerting state updates the alerting device and its type and fires
    // kDelivered.
    if (CCall* c = FindCall(callId, false)) {
        if (state != kLcsAlerting) {
            CtiTrace(0x4, c->m_nPortNumber,
                     "(CLMGR_SIP)\tOnCallDeliveredEvent(): Ignoring call in state: [%d], ID: [%d].",
                     state, static_cast<int>(callId));
            return;
        }
        CtiTrace(0x4, c->m_nPortNumber,
                 "(CLMGR_SIP)\tOnCallDeliveredEvent(): Port: [%03d], ID: [%d]", c->m_nPortNumber,
                 static_cast<int>(callId));
        c->SetAlertingDeviceID(m.GetSTRING(CTIElem::AlertingDeviceID));
        c->m_nDeviceIDType = m.GetUSHORT(CTIElem::ConnectionDeviceIDType);
        Fire(*c, CallEvent::kDelivered);
        return;
    }
    // For an unknown call, a non-alerting delivery is dropped without a trace.
    if (state != kLcsAlerting) return;
    const char* calling = m.GetSTRING(CTIElem::CallingDeviceID);
    const char* alerting = Text(m.GetSTRING(CTIElem::AlertingDeviceID));
    int32_t port = -1;
    if (IsPort(calling, port)) {
        CtiTrace(0x2, port,
                 "(CLMGR_SIP)\tOnCallDeliveredEvent(): ID: [%d], originating station: port: "
                 "[%03d], device: [%s].",
                 static_cast<int>(callId), port, calling);
        // A begin is simulated unless CheckForDups reports one for this device. The call is then
        // found again by ID, which works because the simulated record was filed under callId.
        if (CheckForDups(calling, CallEvent::kBeginCall)) return;
        SimulateBeginCall(m, calling, port, callId, alerting, "OnCallDeliveredEvent");
        CtiTrace(0x4, port, "(CLMGR_SIP)\tOnCallDeliveredEvent(): Port: [%03d], ID: [%d].", port,
                 static_cast<int>(callId));
        if (CCall* c = FindCall(callId, false)) Fire(*c, CallEvent::kDelivered);
        return;
    }
    // A call at an agent: the customer call the dialer transferred there.
    CCall* c = FindCallByTransferTarget(alerting);
    if (c != nullptr) {
        // An established agent call is only traced here; the state check below then returns
        // without moving it.
        if (c->m_nEventType == CallEvent::kEstablished)
            CtiTrace(0x4, c->m_nPortNumber,
                     "(CLMGR_SIP)\tOnCallDeliveredEvent(): Ignoring call (agent) in state: [%d], "
                     "ID: [%d].",
                     state, static_cast<int>(callId));
        else
            CtiTrace(0x4, c->m_nPortNumber,
                     "(CLMGR_SIP)\tOnCallDeliveredEvent(): (agent), port: [%03d], ID: [%d].",
                     c->m_nPortNumber, static_cast<int>(callId));
    } else {
        // The calling device is used as a transfer number only when no transfer target matched the
        // alerting device.
        if (Empty(calling)) {
            CtiTrace(
                0x4, -1,
                "(CLMGR_SIP)\tOnCallDeliveredEvent(): (calling), ID: [%d] - no calling device.",
                static_cast<int>(callId));
            return;
        }
        c = FindCallByTransferNumber(calling);
        if (c == nullptr) return;
        CtiTrace(0x4, c->m_nPortNumber,
                 "(CLMGR_SIP)\tOnCallDeliveredEvent(): (calling), port: [%03d], ID: [%d].",
                 c->m_nPortNumber, static_cast<int>(callId));
    }
    // Established, held or cleared records are not moved. Any other record is filed again under
    // this call ID and gets kBeginCall then kDelivered.
    if (c->m_nEventType == CallEvent::kEstablished || c->m_nEventType == CallEvent::kHeld ||
        c->m_nEventType == CallEvent::kCleared)
        return;
    MoveToAgentCall(c, m, callId, alerting, true);
}

void CCallMgrSIP::AddToActiveCallHash(BaseMSG& m) {
    // Rebuilds what a missed delivered event would have done, using an established message, and
    // only for a connected connection.
    if (m.GetUSHORT(CTIElem::LocalConnectionState) != kLcsConnect) return;
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    const char* calling = Text(m.GetSTRING(CTIElem::CallingDeviceID));
    const char* called = Text(m.GetSTRING(CTIElem::CalledDeviceID));
    OVLTraceMessage("(CLMGR_SIP) AddToActiveCallHash(): device ID: [%s].", calling);
    int32_t port = -1;
    // A port-originated call is simulated as in OnCallDeliveredEvent, with the called device
    // taking the place of the alerting device.
    if (IsPort(calling, port)) {
        CtiTrace(0x2, port,
                 "(CLMGR_SIP)\tAddToActiveCallHash(): ID: [%d], originating station: port: [%03d], "
                 "device: [%s].",
                 static_cast<int>(callId), port, calling);
        if (!CheckForDups(calling, CallEvent::kBeginCall)) {
            SimulateBeginCall(m, calling, port, callId, called, "AddToActiveCallHash");
            CtiTrace(0x4, port, "(CLMGR_SIP)\tAddToActiveCallHash(): Port: [%03d], ID: [%d].", port,
                     static_cast<int>(callId));
            if (CCall* c = FindCall(callId, false)) Fire(*c, CallEvent::kDelivered);
        }
    }
    // This runs whether or not the port branch ran: a record whose transfer target is the called
    // device moves to this call ID.
    CCall* c = FindCallByTransferTarget(called);
    if (c == nullptr) return;
    OVLTraceMessage(
        "(CLMGR_SIP) AddToActiveCallHash(): Removing old call from hash and adding new call id");
    MoveToAgentCall(c, m, callId, called, true);
}

void CCallMgrSIP::OnCallEstablishedEvent(BaseMSG& m) {
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    CCall* c = FindCall(callId, false);
    // For an unknown ID, the delivered handling is rebuilt from this message and the call is
    // looked up again; if it is still unknown, the event is ignored.
    if (c == nullptr) {
        OVLTraceMessage("(CLMGR_SIP) OnCallEstablishedEvent(): Missed Delivered event");
        AddToActiveCallHash(m);
        c = FindCall(callId, false);
        if (c == nullptr) return;
    }
    const char* ext = Text(m.GetSTRING(CTIElem::AnsweringDeviceID));
    c->SetAgentExtension(ext);
    c->SetDevice(m.GetSTRING(CTIElem::ConnectionDeviceID));
    c->m_nDeviceIDType = m.GetUSHORT(CTIElem::ConnectionDeviceIDType);
    // An extension starting with 'D' gets no agent lookup. An empty extension has '\0' there, so
    // it is looked up.
    if (ext[0] != 'D') c->SetAgentID(AgentForExtension(ext).c_str());
    CtiTrace(0x4, c->m_nPortNumber,
             "(CLMGR_SIP)\tOnCallEstablishedEvent(): port: [%03d], ID: [%d], ext: [%s], agent: "
             "[%s] calling device ID: [%s].",
             c->m_nPortNumber, static_cast<int>(callId), c->m_szExtension, c->m_szAgentID,
             Text(m.GetSTRING(CTIElem::CallingDeviceID)));
    // A customer record is marked transferred once it is answered.
    if (c->m_bCustomerCall) c->m_bTransferred = true;
    Fire(*c, CallEvent::kEstablished);
}

// ---- IP ------------------------------------------------------------------------

void CCallMgrIP::OnBeginCallEvent(BaseMSG& m) {
    const char* device = Text(m.GetSTRING(CTIElem::ConnectionDeviceID));
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    int32_t port = -1;
    bool reservation = false;
    if (!IsPort(device, port, reservation)) {
        // Not a port: a direct-preview call from an agent's device, if any.
        if (!DirectPreviewBegin(m, device, callId))
            CtiTrace(0x80, -1, "(CLMGR_IP)\tOnBeginCallEvent(): Ignoring: ID: [%d], device: [%s].",
                     static_cast<int>(callId), device);
        return;
    }
    // The duplicate check runs before the reservation check, so a duplicate on a reservation port
    // returns without a trace.
    if (CheckForDups(device, CallEvent::kBeginCall)) return;
    CtiTrace(0x2, port,
             "(CLMGR_IP)\tOnBeginCallEvent(): Port: [%03d], ID: [%d], device ID: [%s], "
             "IsReservationPort: [%s].",
             port, static_cast<int>(callId), device, reservation ? "Yes" : "No");
    if (reservation) return;
    // Gives both records the same port, IDs, device and station, so the reported record and the
    // filed one agree.
    auto fill = [&](CCall& c) {
        c.m_nPortNumber = port;
        c.m_nCallID = static_cast<int32_t>(callId);
        c.m_nPeripheralID = static_cast<int32_t>(m.GetUINT(CTIElem::PeripheralID));
        c.SetDevice(device);
        c.SetStationDeviceID(device);
        c.m_nDeviceIDType = 0;
    };
    // reported is never filed. It exists only for the kBeginCall event and is destroyed on return.
    std::unique_ptr<CCall> reported = NewCall();
    fill(*reported);
    Fire(*reported, CallEvent::kBeginCall);
    // Blind transfer: the customer's call keeps its own record for the
    // events that follow the transfer.
    std::unique_ptr<CCall> customer = NewCall();
    fill(*customer);
    // The customer record is filed with event kBeginCall and the customer flag set, and no event
    // is fired for it.
    customer->SetEvent(CallEvent::kBeginCall);
    customer->m_bCustomerCall = true;
    File(std::move(customer));
}

void CCallMgrIP::OnCallDeliveredEvent(BaseMSG& m) {
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    const uint16_t state = m.GetUSHORT(CTIElem::LocalConnectionState);
    // Applies only in the alerting state. Unlike the SIP handler, it also refreshes the connection
    // device before kDelivered fires.
    auto deliver = [&](CCall& c) {
        if (state != kLcsAlerting) {
            CtiTrace(0x4, c.m_nPortNumber,
                     "(CLMGR_IP)\tOnCallDeliveredEvent(): Ignoring call in state: [%d], ID: [%d].",
                     state, static_cast<int>(callId));
            return;
        }
        CtiTrace(0x4, c.m_nPortNumber,
                 "(CLMGR_IP)\tOnCallDeliveredEvent(): Port: [%03d], ID: [%d].", c.m_nPortNumber,
                 static_cast<int>(callId));
        c.SetDevice(m.GetSTRING(CTIElem::ConnectionDeviceID));
        c.SetAlertingDeviceID(m.GetSTRING(CTIElem::AlertingDeviceID));
        c.m_nDeviceIDType = m.GetUSHORT(CTIElem::ConnectionDeviceIDType);
        Fire(c, CallEvent::kDelivered);
    };
    if (CCall* c = FindCall(callId, false)) {
        deliver(*c);
        return;
    }
    const char* calling = m.GetSTRING(CTIElem::CallingDeviceID);
    int32_t port = -1;
    if (IsPort(calling, port)) {
        CtiTrace(0x2, port,
                 "(CLMGR_IP)\tOnCallDeliveredEvent(): ID: [%d], originating station: Port: [%03d], "
                 "device: [%s].",
                 static_cast<int>(callId), port, calling);
        // CheckForDups stops a second simulated begin for the same originating port device.
        if (CheckForDups(calling, CallEvent::kBeginCall)) return;
        SimulateBeginCall(m, calling, port, callId, Text(m.GetSTRING(CTIElem::AlertingDeviceID)),
                          "OnCallDeliveredEvent");
        if (CCall* c = FindCall(callId, false)) deliver(*c);
        return;
    }
    const char* called = m.GetSTRING(CTIElem::CalledDeviceID);
    // Without a called device the event is dropped. A call at an agent instrument is only traced,
    // and no record is created.
    if (called == nullptr) return;
    if (CCall* c = FindCallByInstrument(called))
        CtiTrace(
            0x4, c->m_nPortNumber,
            "(CLMGR_IP)\tOnCallDeliveredEvent(): Ignoring delivered event of an inside call at "
            "agent device, calling: [%s], called: [%s], ID: [%d].",
            Text(calling), called, static_cast<int>(callId));
}

void CCallMgrIP::OnCallEstablishedEvent(BaseMSG& m) {
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    CCall* c = FindCall(callId, false);
    // Unlike the SIP handler, an unknown call ID is ignored here rather than rebuilt from the
    // message.
    if (c == nullptr) return;
    const char* ext = Text(m.GetSTRING(CTIElem::AnsweringDeviceID));
    c->SetAgentExtension(ext);
    c->SetDevice(m.GetSTRING(CTIElem::ConnectionDeviceID));
    c->m_nDeviceIDType = m.GetUSHORT(CTIElem::ConnectionDeviceIDType);
    // An extension starting with 'D' gets no agent lookup, as in the SIP handler.
    if (ext[0] != 'D') c->SetAgentID(AgentForExtension(ext).c_str());
    CtiTrace(0x4, c->m_nPortNumber,
             "(CLMGR_IP)\tOnCallEstablishedEvent(): Port: [%03d], ID: [%d], ext: [%s], agent: [%s] "
             "calling device ID: [%s].",
             c->m_nPortNumber, static_cast<int>(callId), c->m_szExtension, c->m_szAgentID,
             Text(m.GetSTRING(CTIElem::CallingDeviceID)));
    if (c->m_bCustomerCall) c->m_bTransferred = true;
    Fire(*c, CallEvent::kEstablished);
}

void CCallMgrIP::OnCallDataUpdateEvent(BaseMSG& m) {
    const uint32_t callId = m.GetUINT(CTIElem::ConnectionCallID);
    const uint32_t newId = m.GetUINT(CTIElem::NewConnectionCallID);
    CCall* c = FindCall(callId, false);
    if (c == nullptr) return;
    // A new ID equal to the old one or equal to kNone goes to the shared handling, which looks the
    // call up again by callId.
    if (newId == callId || newId == kNone) {
        CCallMgrVariant::OnCallDataUpdateEvent(m);
        return;
    }
    CtiTrace(0x4, c->m_nPortNumber,
             "(CLMGR_IP)\tOnCallDataUpdateEvent(): Port: [%03d], original call ID: [%d], new call "
             "ID: [%d].",
             c->m_nPortNumber, static_cast<int>(callId), static_cast<int>(newId));
    // kCallData fires while the record is still filed under the old ID, with m_nMovedToCallID
    // already set. The record is then filed under the new ID, for example 100 becomes 205.
    c->m_nMovedToCallID = static_cast<int32_t>(newId);
    Fire(*c, CallEvent::kCallData);
    std::unique_ptr<CCall> moved = TakeOut(c);
    moved->m_nCallID = static_cast<int32_t>(newId);
    moved->m_bTransferred = true;
    File(std::move(moved));
}
