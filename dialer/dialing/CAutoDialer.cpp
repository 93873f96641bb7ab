/*
 * Shared steps of the dialers that allocate their own ports. TakePorts takes ports in GET_RECORD
 * and posts each one so the customer manager can supply a record, and AcceptRecord then checks
 * what arrived and moves a usable port to PORT_DEVICE_ATTRIB, the state DialCustomer checks for. A
 * record leaves its port through ResetRecord (back for dialing) or CloseRecord (done), each
 * clearing the port's pointer before posting the instance. RequestRoutePoint asks for a
 * route-point target with the call's variables. TargetNeverCame cancels that request when the
 * port's timer fires before an answer.
 */
#include "dialer/dialing/CAutoDialer.h"

#include <string>

#include "dialer/dialing/CDialerDistributorBase.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CCustomerManager.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"

// The hooks are moved in; every use of post or cancelDialingCalls in this file first checks that
// the hook is set.
CAutoDialer::CAutoDialer(const CustomerDialerLinks& links, AutoDialerHooks hooks)
    : CCustomerDialerBase(links), m_hooks(std::move(hooks)) {}

void CAutoDialer::TraceBeginCallNeverCame(CPort* port) {
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tCustomer call terminated - begin_call event never received: port: "
                   "[%03d], state: [%s].",
                   m_szClassTag, port->m_PortID, port->GetStateName());
}

// Only logs, cancels the request and re-marks the result; ending the port is left to the caller. A
// result other than VOICE, such as a machine, is kept as it is.
void CAutoDialer::TargetNeverCame(CPort* port) {
    OVLTraceMessage("%s\tTimer received before MR response for port: [%03d], state: [%s].",
                    m_szClassTag, port->m_PortID, port->GetStateName());
    m_pTargets->CancelReservation(port->m_PortID);
    // A live customer dropped before reaching the route point.
    if (ResultOf(port) == CallResult::VOICE) {
        CountAbandon(port->m_pSkillGroup);
        SetResult(port, CallResult::ABANDON);
    }
}

// -1 when the port has no call instance or the instance holds no record, so IsMachine and the
// VOICE checks treat such a port as neither.
int32_t CAutoDialer::ResultOf(const CPort* port) {
    const CCallInstance* instance = port->m_pCallInstance;
    return instance != nullptr && instance->m_pCustomer != nullptr
               ? instance->m_pCustomer->GetCallResult()
               : -1;
}

bool CAutoDialer::IsMachine(int32_t result) {
    return result == CallResult::ANSWERING_MACHINE || result == CallResult::NETWORK_ANS_MACHINE;
}

// With no hook the value is 1.
int32_t CAutoDialer::CancelDialingCalls() const {
    return m_hooks.cancelDialingCalls ? m_hooks.cancelDialingCalls() : 1;
}

// A null group is skipped; the running and today's cancel counters go up by one together.
void CAutoDialer::CountCancel(CSkillGroup* group) {
    if (group == nullptr) return;
    ++group->m_CallsCancelled;
    ++group->Today.cancelled;
}

// The port forgets the instance before the post, so a second call on the same port finds null and
// posts nothing; the kMsgResetRecord message carries the instance itself.
void CAutoDialer::ResetRecord(CPort* port) {
    CCallInstance* instance = port->m_pCallInstance;
    if (instance == nullptr) return;
    port->m_pCallInstance = nullptr;
    if (m_hooks.post) m_hooks.post(CCustomerManager::kMsgResetRecord, instance);
}

// Same order as ResetRecord, but with kMsgRecordDone so the record is finished rather than sent
// back for dialing.
void CAutoDialer::CloseRecord(CPort* port) {
    CCallInstance* instance = port->m_pCallInstance;
    if (instance == nullptr) return;
    port->m_pCallInstance = nullptr;
    if (m_hooks.post) m_hooks.post(CCustomerManager::kMsgRecordDone, instance);
}

// Each taken port gets its type and mode letters before it is posted. Example: count 5 with two
// allocations returning null posts three ports and returns 2.
int32_t CAutoDialer::TakePorts(const DialRequest& request, int32_t owner) {
    int32_t missed = 0;
    for (int32_t i = 0; i < request.count; ++i) {
        CPort* port = m_pPortManager->AllocatePort(owner, request.group, PortState::GET_RECORD);
        if (port == nullptr) {
            ++missed;
            continue;
        }
        port->SetTypeLetter(request.type);
        port->SetModeLetter(request.mode);
        if (m_hooks.post) m_hooks.post(CCustomerManager::kMsgGetRecord, port);
    }
    return missed;
}

bool CAutoDialer::AcceptRecord(CPort* port, int32_t owner) {
    if (port == nullptr || port->m_Owner != owner) return false;
    // GET_RECORD passes the first check; failing that, RECORD_CANCEL passes the second; any other
    // state drops the record.
    if (!m_pParent->ValidateStateMachine(port, PortState::GET_RECORD, true) &&
        !m_pParent->ValidateStateMachine(port, PortState::RECORD_CANCEL, false))
        return false;
    // No instance came with the record: the port is ended rather than dialed.
    if (port->m_pCallInstance == nullptr) {
        OnEndCallEvent(nullptr, port);
        return false;
    }
    // Cancelled while waiting: the record goes back for dialing and the port is released with no
    // call to end.
    if (port->m_State == PortState::RECORD_CANCEL) {
        ResetRecord(port);
        m_pPortManager->ReleasePort(port, false);
        return false;
    }
    CCustomer* record = port->m_pCallInstance->m_pCustomer;
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tRecord available event, port: [%03d], phone: [%s].", m_szClassTag,
                   port->m_PortID, record != nullptr ? record->GetPhone().c_str() : "");
    // DialCustomer accepts only ports in this state.
    port->SetState(PortState::PORT_DEVICE_ATTRIB);
    return true;
}

void CAutoDialer::RequestRoutePoint(CPort* port, const char* extension, bool ivrTexts,
                                    bool setStatus) {
    CSkillGroup* group = port->m_pSkillGroup;
    const std::string target = extension != nullptr ? extension : "";
    CCall* call = port->GetCall();
    // Without a target or a CCall nothing is requested; the three log lines only tell which of
    // them was missing.
    if (target.empty() || call == nullptr) {
        const int32_t id = group != nullptr ? group->SkillGroupID : -1;
        if (target.empty() && ivrTexts)
            TraceIfEnabled(0x43, TRACE_LEVEL_PROC4, port->m_PortID,
                           "%s\tUnable to request a traget via MR-Request for skill: [%d], due to "
                           "a missing SERVICE extension field.",
                           m_szClassTag, id);
        else if (target.empty())
            TraceIfEnabled(0x43, TRACE_LEVEL_PROC4, port->m_PortID,
                           "%s\tUnable to request a target via MR request for skill: [%d], due to "
                           "a missing SERVICE extension field.",
                           m_szClassTag, id);
        else
            TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tTransferring customer port: [%03d], no CCall object found.",
                           m_szClassTag, port->m_PortID);
        // No request goes out: the answered customer must not wait for ever.
        ArmAnsweredWait(port);
        return;
    }
    if (setStatus) {
        // Example: mode letter X gives the status "XI", copied into the call before the variables
        // are built, so QMStatus carries it.
        const char status[3] = {port->m_ModeLetter[0], 'I', '\0'};
        CCall::Copy(call->m_szQMStatus, status);
    }
    Element_ECCValue* variables = BuildCallVariables(call);
    // On success RequestTarget has set GET_TARGET and started the MR timer; on failure the port is
    // ended here. The variables are freed in both cases.
    if (!RequestTarget(target.c_str(), port, variables, -1)) {
        if (ivrTexts)
            OVLTraceMessage("%s\tTarget acquisition request for [%s] failed.", m_szClassTag,
                            target.c_str());
        else
            OVLTraceMessage("%s\tTarget acquisition request for: [%s] failed.", m_szClassTag,
                            target.c_str());
        OnEndCallEvent(nullptr, port);
    }
    FreeCallVariables(variables);
}
