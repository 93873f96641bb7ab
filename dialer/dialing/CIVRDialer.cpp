/*
 * Runs the IVR dialing mode on top of CAutoDialer. Dial requests take ports for a skill group or
 * cancel its calls, each accepted record is dialed, and an answered customer is transferred to the
 * group's IVR route point while an IVR port is free. Every ending, whether by timeout, by no free
 * IVR port or by cancel, runs through OnEndCallEvent, which settles the result, returns the
 * record, hangs up and frees the port.
 */
#include "dialer/dialing/CIVRDialer.h"

#include "dialer/dialing/CDialerDistributorBase.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/TelephonyAdapter.h"

CIVRDialer::CIVRDialer(const CustomerDialerLinks& links, AutoDialerHooks hooks)
    : CAutoDialer(links, std::move(hooks)) {
    CCall::Copy(m_szClassTag, "(IVR)");
    m_traceClass = 0x0004;
}

void CIVRDialer::OnDialRequest(const DialRequest& request) {
    // Invalid requests are logged and dropped without touching any port. A count of 0 is a cancel,
    // not an empty request.
    if (request.group == nullptr || request.count < 0) {
        OVLTraceMessage("%s\tDial request without a skill group or with count [%d] dropped.",
                        m_szClassTag, request.count);
        return;
    }
    if (request.count == 0) {
        CancelCalls(request.group);
        return;
    }
    TakePorts(request, PortOwner::DIALER_IVR);
}

void CIVRDialer::OnRecordAvailable(CPort* port) {
    if (AcceptRecord(port, PortOwner::DIALER_IVR)) DialCustomer(port);
}

bool CIVRDialer::TransferCustomer(CPort* port) {
    CSkillGroup* group = port->m_pSkillGroup;
    // Free IVR ports are IVRPortCount minus AgentsTalking: with 10 ports and 9 talking, the
    // customer is transferred; with 10 talking, they are not. A port without a group never
    // transfers. Both paths return false.
    if (group != nullptr && group->IVRPortCount - group->AgentsTalking > 0) {
        port->SetState(PortState::TRANSFER);
        TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "%s\tTransferring Customer port: [%03d], to IVR route point: [%s].",
                       m_szClassTag, port->m_PortID, group->IVRExt);
        m_pParent->SendCallData(port, 0, false);
        RequestRoutePoint(port, group->IVRExt, true, false);
        return false;
    }
    // No IVR port left for the customer.
    if (RecordOf(port) != nullptr && !IsMachine(ResultOf(port))) {
        SetResult(port, CallResult::ABANDON);
        CountAbandon(group);
    }
    OnEndCallEvent(nullptr, port);
    return false;
}

void CIVRDialer::OnTimer(CPort* port) {
    // The timer has fired, so its ID is cleared first. The result is read before the switch, and
    // every state then ends through EndByTimer.
    port->m_TimerID = 0;
    CCustomer* record = RecordOf(port);
    const int32_t result = ResultOf(port);
    switch (port->m_State) {
        case PortState::DIAL_CUSTOMER:
            TraceBeginCallNeverCame(port);
            BeginCallNeverCame(port);
            break;
        case PortState::TRANSFER:
            TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tTransfer timed out: port: [%03d], state: [%s].", m_szClassTag,
                           port->m_PortID, port->GetStateName());
            if (record != nullptr && result == CallResult::VOICE) {
                CountAbandon(port->m_pSkillGroup);
                SetResult(port, CallResult::ABANDON);
                m_pParent->SendCallResult(port, kDispAbandoned);
            }
            break;
        case CustomerState::GET_TARGET:
            TargetNeverCame(port);
            break;
        default:
            TraceTimerBeforeTransfer(port);
            break;
    }
    EndByTimer(port, "", "");
}

void CIVRDialer::OnEndCallEvent(CCall* /*call*/, CPort* port) {
    CCallInstance* instance = port->m_pCallInstance;
    // Results and call duration are settled only for a non-idle port that holds a call instance.
    if (instance != nullptr && port->m_State != PortState::IDLE) {
        // A voice customer still in transfer did not reach the IVR. With
        // bReclassifyTransferFailures this becomes a network answering machine with the
        // transfer-failed disposition; otherwise it is a customer abandon. Any other ending adds
        // an IVR transfer stamp to the group.
        if (port->m_State == PortState::TRANSFER && ResultOf(port) == CallResult::VOICE) {
            if (m_pParent->GetDistConfig().bReclassifyTransferFailures) {
                SetResult(port, CallResult::NETWORK_ANS_MACHINE);
                m_pParent->SendCallResult(port, kDispTransferFailed);
            } else {
                SetResult(port, CallResult::CUSTOMER_ABANDONED);
                m_pParent->SendCallResult(port, kDispAbandoned);
            }
        } else if (port->m_pSkillGroup != nullptr) {
            port->m_pSkillGroup->AddIVRTransferStamp();
        }
        if (instance->m_pCustomer != nullptr)
            instance->m_pCustomer->SetCallDuration(instance->m_DialStartTick);
    }
    // Also an IDLE port's record: the release would drop it unreturned.
    if (RecordOf(port) != nullptr) CloseRecord(port);
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tEnd call event port: [%03d], state: [%s].", m_szClassTag, port->m_PortID,
                   port->GetStateName());
    // The hang-up is skipped for a port already hung up; the release follows either way.
    if (port->m_bHungUp == 0) m_pSipDispatch->Hangup(0, port->m_PortID);
    m_pPortManager->ReleasePort(port, false);
}

void CIVRDialer::CancelCalls(CSkillGroup* group) {
    if (group == nullptr)
        OVLFailMessage("Assertion failed: \"pSkillgroup != NULL\", file: IVRDialer, line: 72.");
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, 0,
                   "%s\tCancel all IVR calls for skillgroup ID: [%d].", m_szClassTag,
                   group->SkillGroupID);
    for (CPort* port : m_pPortManager->PortsInOrder()) {
        if (port->m_Owner != PortOwner::DIALER_IVR || port->m_pSkillGroup != group) continue;
        // Ports in the listed states are left to finish, and a port waiting for its record is only
        // marked RECORD_CANCEL. Every other port is counted as cancelled, its record is reported
        // cancelled and set to STOPPED, and the port is then ended.
        switch (port->m_State) {
            case PortState::PORT_DEVICE_ATTRIB:
            case PortState::RECORD_CANCEL:
            case PortState::TRANSFER:
            case CustomerState::ANSWER_TRANSFER:
            case PortState::WAIT_FOR_BEGIN:
                continue;
            case PortState::GET_RECORD:
                port->SetState(PortState::RECORD_CANCEL);
                continue;
            default:
                break;
        }
        CountCancel(group);
        if (RecordOf(port) != nullptr) {
            m_pParent->SendCallResult(port, kDispCancelled);
            SetResult(port, CallResult::STOPPED);
        }
        OnEndCallEvent(nullptr, port);
    }
}
