/*
 * Turns the pacing's dial requests into customer dials on ports owned as DIALER_PREDICTIVE, then
 * carries each answered customer through transfer, hold, abandon or cancel. A live answer goes
 * through TransferCustomer to the group's longest-waiting agent on a predictive reservation. With
 * nobody free and a hold time set, HoldCustomer arms short recheck timers that OnTimer turns back
 * into TransferCustomer calls; once the hold runs out, AbandonAfterHold sends the customer to the
 * abandon route point or leaves it to be ended. OnEndCallEvent is the common exit: it settles the
 * result, stamps times on the record, returns the paired agent to the reservation, hangs up and
 * releases the port. CancelCalls and CancelPort stop the group's calls state by state, mostly
 * through that same exit.
 */
#include "dialer/dialing/CPredictiveDialer.h"

#include <iterator>
#include <string>

#include "cticlient/CTIClientServices.h"
#include "dialer/dialing/CDialerDistributorBase.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/TelephonyAdapter.h"

namespace {

// An agent of the group still on a predictive reservation.
constexpr int32_t kReservedAgentStates[] = {PortState::ANSWER_CALL, PortState::HELD_CALL,
                                            PortState::AGENT_AVAILABLE, PortState::AGENT_RESERVE};

// SIP failure codes that OnTimer writes on the record when a transfer to a paired agent times out:
// 50105 when the result was an answering machine, 50104 for any other result.
constexpr int32_t kSipFailureTransferToAgent = 50104;
constexpr int32_t kSipFailureMachineToAgent = 50105;

}  // namespace

CPredictiveDialer::CPredictiveDialer(const CustomerDialerLinks& links, AutoDialerHooks hooks)
    : CAutoDialer(links, std::move(hooks)) {
    // m_szClassTag prefixes the traces of this file, and m_traceClass is the class filter passed
    // to TraceIfEnabled.
    CCall::Copy(m_szClassTag, "(PDD)");
    m_traceClass = 0x0004;
}

void CPredictiveDialer::SetReservation(CReservationClass* reservation) {
    // A dialer without predictive reservations still runs: nobody is ever
    // found for a live customer, who is then abandoned.
    if (reservation == nullptr)
        OVLTraceMessage("%s\tNo predictive reservation in this dialer.", m_szClassTag);
    // A null reservation is stored as well; ReleaseAgentPort and OnEndCallEvent check it before
    // they release an agent.
    m_pPredictiveReservation = reservation;
}

// ---- requests and records ----

void CPredictiveDialer::OnDialRequest(const DialRequest& request) {
    // A request with no group is dropped before the group is read for cancelling, dialing or
    // tracing.
    if (request.group == nullptr || request.count < 0) {
        OVLTraceMessage("%s\tDial request without a skill group or with count [%d] dropped.",
                        m_szClassTag, request.count);
        return;
    }
    // A count of 0 means no calls are wanted now, so the group's predictive calls are cancelled
    // with no limit (-1) and mode 0, which ends throttled dials rather than requeuing them.
    if (request.count == 0) {
        CancelCalls(request.group, -1, 0);
        return;
    }
    // TakePorts claims ports for the request as DIALER_PREDICTIVE; its return value is only
    // traced.
    const int32_t missed = TakePorts(request, PortOwner::DIALER_PREDICTIVE);
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, 0,
                   "%s\tPredictive dial request: SG: [%d], count: [%d], missed count[%d].",
                   m_szClassTag, request.group->SkillGroupID, request.count, missed);
}

void CPredictiveDialer::OnRecordAvailable(CPort* port) {
    // The record is dialed only when AcceptRecord accepts it for this owner.
    if (AcceptRecord(port, PortOwner::DIALER_PREDICTIVE)) DialCustomer(port);
}

void CPredictiveDialer::ReleaseAgentPort(CPort* port) {
    // The paired agent goes back to the reservation with false, where OnEndCallEvent passes true,
    // and the pairing is cleared so a later OnEndCallEvent finds no paired port and does not
    // release the agent again.
    CPort* agent = port->m_pPairedPort;
    if (agent == nullptr) return;
    if (m_pPredictiveReservation != nullptr) m_pPredictiveReservation->ReleaseAgent(agent, false);
    port->SetPairedPort(nullptr);
}

// ---- the answered customer ----

bool CPredictiveDialer::TransferCustomer(CPort* port) {
    CSkillGroup* group = port->m_pSkillGroup;
    std::string target;
    // The agent search and the reserved count are both taken before the port changes state; the
    // count covers the group's RESERVE_PREDICTIVE ports in any of the four kReservedAgentStates
    // and is read later to tell whether the chosen agent was the last one.
    CPort* agent = m_pPortManager->GetAgentWaitingLongestTimr(group, PortOwner::RESERVE_PREDICTIVE,
                                                              port, target);
    const int32_t reserved = m_pPortManager->CountByOwnerGroupStates(
        PortOwner::RESERVE_PREDICTIVE, group, kReservedAgentStates,
        static_cast<int32_t>(std::size(kReservedAgentStates)));
    // The state is set before any branch, the hold path included, because OnTimer's TRANSFER case
    // and OnEndCallEvent's VOICE reclassification both key on TRANSFER.
    port->SetState(PortState::TRANSFER);
    CCustomer* record = RecordOf(port);
    const std::string phone = record != nullptr ? record->GetPhone() : std::string();
    const DialerDistConfig& config = m_pParent->GetDistConfig();

    if (agent != nullptr) {
        // Clears the flag that HoldCustomer sets, so a later TRANSFER timer on this port is not
        // taken for a hold recheck.
        port->m_bRecheckPending = 0;
        port->SetTransferTarget(target);
        CCall* agentCall = agent->GetCall();
        TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "%s\tTransferring customer port: [%03d], to agent port: [%03d], agent ID: "
                       "[%d], connection ID: [%s], customer: [%s], dial ID: [%d].",
                       m_szClassTag, port->m_PortID, agent->m_PortID, agent->m_AgentID,
                       agentCall != nullptr ? agentCall->m_szDevice : "", phone.c_str(),
                       record != nullptr ? record->GetDialingListID() : -1);
        const char* agentId = agentCall != nullptr ? agentCall->m_szAgentID : "";
        if (CCall* own = port->GetCall()) own->SetAgentID(agentId);
        if (record != nullptr) record->SetAgentID(agentId);
        // The call is filed before the SIP transfer is queued so that, on failure,
        // UnfileTransferCall can undo it with callId; on success dwTimeToTransfer bounds the wait,
        // and OnTimer's TRANSFER case handles the timeout.
        const int32_t callId = FileTransferCall(port, target, phone);
        const bool queued = m_pSipDispatch->Transfer(0, port->m_PortID, agent->m_AgentLabel);
        bool sent = true;
        if (queued) {
            StartPortTimer(port, config.dwTimeToTransfer);
        } else {
            TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tCustomer transfer failed from port: [%03d], agent port: [%03d].",
                           m_szClassTag, port->m_PortID, agent->m_PortID);
            UnfileTransferCall(port, callId);
            // A transfer that could not be queued ends the customer port at once; the group's
            // other calls are still cancelled below if that agent was the last one.
            OnEndCallEvent(nullptr, port);
            sent = false;
        }
        // That was the group's last agent: its other calls have nobody to go to.
        if (reserved == 1 && group != nullptr) CancelCalls(group, -1, 0);
        return sent;
    }

    // With no agent and a hold time configured, the customer is held and false tells the caller
    // the port goes on.
    if (config.dwTimeToHold > 0) {
        HoldCustomer(port);
        return false;
    }
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tUnable to find an agent to transfer customer on port: [%03d], state: [%s]",
                   m_szClassTag, port->m_PortID, port->GetStateName());
    // A machine result is neither counted as an abandon nor given the abandoned disposition, but
    // it still takes the route-point or end path.
    const bool machine = IsMachine(ResultOf(port));
    // A non-empty AbandonExt names the abandon route point; here the owner is left unchanged and
    // the last argument is true, whereas AbandonAfterHold hands the port to the IVR dialer and
    // passes false.
    if (group != nullptr && group->AbandonExt[0] != '\0') {
        port->SetState(CustomerState::ABANDON_TRANSFER);
        if (!machine) {
            m_pParent->SendCallResult(port, kDispAbandoned);
            SetResult(port, CallResult::AGENT_ABANDONED_IVR);
            CountAbandon(group);
        }
        TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "%s\tTransferring customer port: [%03d], to abandon route point: [%s].",
                       m_szClassTag, port->m_PortID, group->AbandonExt);
        m_pParent->SendCallData(port, 0, false);
        RequestRoutePoint(port, group->AbandonExt, false, true);
        return true;
    }
    // With no route point, a live customer is counted and dispositioned as abandoned, and the port
    // is ended at once.
    if (!machine) {
        CountAbandon(group);
        m_pParent->SendCallResult(port, kDispAbandoned);
        SetResult(port, CallResult::ABANDON);
    }
    OnEndCallEvent(nullptr, port);
    return false;
}

void CPredictiveDialer::HoldCustomer(CPort* port) {
    // Each call restarts the port timer. While less than dwTimeToHold has passed since
    // m_StateTime, the recheck flag is set and a timer of 1 brings the port back to OnTimer, which
    // retries TransferCustomer. For example, with dwTimeToHold 10 and 3 elapsed it rechecks; at 10
    // or more it settles the result below.
    KillPortTimer(port);
    const DialerDistConfig& config = m_pParent->GetDistConfig();
    if (PortNow() - port->m_StateTime < static_cast<int64_t>(config.dwTimeToHold)) {
        port->m_bRecheckPending = 1;
        StartPortTimer(port, 1);
        return;
    }
    // The hold is over: the result is settled but the port is not ended here; OnTimer sees the
    // flag cleared and goes on to AbandonAfterHold and then EndByTimer.
    port->m_bRecheckPending = 0;
    if (RecordOf(port) == nullptr) return;
    CSkillGroup* group = port->m_pSkillGroup;
    const int32_t amdMode = group != nullptr ? group->IPAMDTreatmentMode : 0;
    // Network answering machine when AMD treatment mode is 3, or when it is 2 with the port
    // flagged as a machine and reclassification on; every other case is an abandon. For example,
    // mode 2 with the machine flag 0 gives ABANDON.
    if ((port->m_bAnsweringMachine != 0 && group != nullptr && config.bReclassifyTransferFailures &&
         amdMode == 2) ||
        amdMode == 3) {
        SetResult(port, CallResult::NETWORK_ANS_MACHINE);
        m_pParent->SendCallResult(port, kDispNetworkMachine);
    } else {
        SetResult(port, CallResult::ABANDON);
        m_pParent->SendCallResult(port, kDispAbandoned);
    }
}

// The hold ran out with nobody free. False when the port is to be ended by
// the timer; true when it went on to the abandon route point.
bool CPredictiveDialer::AbandonAfterHold(CPort* port) {
    CSkillGroup* group = port->m_pSkillGroup;
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tUnable to find an agent to transfer customer on port: [%03d], state: "
                   "[%s].",
                   m_szClassTag, port->m_PortID, port->GetStateName());
    // HoldCustomer has already sent the disposition, so only the result and the abandon count are
    // set here, and the state changes to ABANDON_TRANSFER only for a live customer.
    const bool machine = IsMachine(ResultOf(port));
    if (group != nullptr && group->AbandonExt[0] != '\0') {
        if (!machine) {
            port->SetState(CustomerState::ABANDON_TRANSFER);
            SetResult(port, CallResult::AGENT_ABANDONED_IVR);
            CountAbandon(group);
        }
        TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "%s\tTransferring customer port: [%03d], to abandon route point: [%s].",
                       m_szClassTag, port->m_PortID, group->AbandonExt);
        // The IVR dialer finishes the call from here.
        port->SetOwner(PortOwner::DIALER_IVR);
        m_pParent->SendCallData(port, 0, false);
        RequestRoutePoint(port, group->AbandonExt, false, false);
        return true;
    }
    // False leaves the port to OnTimer, which removes its call and ends it by timer.
    if (!machine) {
        CountAbandon(group);
        SetResult(port, CallResult::ABANDON);
    }
    return false;
}

void CPredictiveDialer::OnTimer(CPort* port) {
    // The fired timer's id is cleared first; every case reaches EndByTimer except the early
    // returns of the hold recheck.
    port->m_TimerID = 0;
    CCustomer* record = RecordOf(port);
    const int32_t result = ResultOf(port);
    const DialerDistConfig& config = m_pParent->GetDistConfig();
    switch (port->m_State) {
        case PortState::DIAL_CUSTOMER:
            TraceBeginCallNeverCame(port);
            BeginCallNeverCame(port);
            break;
        case PortState::TRANSFER:
            // A paired port means an agent was chosen and the transfer to it timed out, so the
            // record gets the failure code and DIAL_ERROR before the port is ended.
            if (port->m_pPairedPort != nullptr) {
                // The agent never got the customer in time.
                if (record != nullptr) {
                    record->SetSIPFailureCode(result == CallResult::ANSWERING_MACHINE
                                                  ? kSipFailureMachineToAgent
                                                  : kSipFailureTransferToAgent);
                    SetResult(port, CallResult::DIAL_ERROR);
                }
            } else if (port->m_bRecheckPending == 0) {
                // A transfer to a route point that never completed: no hold
                // to run again.
                TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                               "%s\tTimer received before transfer event for port: [%03d], "
                               "state: [%s].",
                               m_szClassTag, port->m_PortID, port->GetStateName());
            } else {
                // Hold recheck: a transfer that went through, or a hold that is still running,
                // keeps the port alive. TransferCustomer can also end the port itself, which the
                // owner-and-state check below detects.
                if (TransferCustomer(port) || port->m_bRecheckPending != 0) return;
                // Ended already (no hold configured any more).
                if (port->m_Owner != PortOwner::DIALER_PREDICTIVE ||
                    port->m_State != PortState::TRANSFER)
                    return;
                if (AbandonAfterHold(port)) return;
            }
            // A call still filed under the port is removed before EndByTimer, so none outlives it.
            if (port->m_CallID != -1) {
                OVLTraceMessage("%s\tRemove dumb call for port: [%03d], state: [%s].", m_szClassTag,
                                port->m_PortID, port->GetStateName());
                m_pCallManager->RemoveCall(port->m_CallID);
                port->SetCallID(-1);
            }
            break;
        case CustomerState::ANSWER_TRANSFER:
            // A timeout in ANSWER_TRANSFER is a network machine with the transfer-failed
            // disposition when reclassification is on, or otherwise a counted abandon; without a
            // record only the abandon count changes.
            if (config.bReclassifyTransferFailures) {
                if (record != nullptr) {
                    SetResult(port, CallResult::NETWORK_ANS_MACHINE);
                    m_pParent->SendCallResult(port, kDispTransferFailed);
                }
            } else {
                CountAbandon(port->m_pSkillGroup);
                if (record != nullptr) {
                    SetResult(port, CallResult::ABANDON);
                    m_pParent->SendCallResult(port, kDispAbandoned);
                }
            }
            break;
        case CustomerState::GET_TARGET:
            TargetNeverCame(port);
            break;
        default:
            TraceTimerBeforeTransfer(port);
            break;
    }
    EndByTimer(port);
}

// ---- the end of the port's work ----

void CPredictiveDialer::StampTimes(CCallInstance* instance, CPort* paired, uint32_t pairedTick) {
    // Call duration runs from the dial start tick; the reservation time uses the paired agent's
    // make-call tick, passed in because it is captured before anything is released.
    CCustomer* record = instance->m_pCustomer;
    if (record == nullptr) return;
    record->SetCallDuration(instance->m_DialStartTick);
    if (paired != nullptr) record->SetReservationTime(pairedTick);
}

void CPredictiveDialer::OnEndCallEvent(CCall* /*call*/, CPort* port) {
    // The paired port and its tick are read before CloseRecord and the agent release, which run
    // later in this method.
    CPort* paired = port->m_pPairedPort;
    const uint32_t pairedTick = paired != nullptr ? paired->m_MakeCallTick : 0;
    CCallInstance* instance = port->m_pCallInstance;
    const int32_t state = port->m_State;
    // Only a port past IDLE and not in ANSWER_TRANSFER is reclassified. A VOICE result while
    // dialing becomes a customer abandon; a VOICE result in TRANSFER becomes a network machine
    // with transfer-failed disposition when reclassification is on, or otherwise a customer
    // abandon.
    if (instance != nullptr && state != PortState::IDLE &&
        state != CustomerState::ANSWER_TRANSFER) {
        const int32_t result = ResultOf(port);
        if (state == PortState::DIAL_CUSTOMER && result == CallResult::VOICE) {
            SetResult(port, CallResult::CUSTOMER_ABANDONED);
        } else if (state == PortState::TRANSFER && result == CallResult::VOICE) {
            if (m_pParent->GetDistConfig().bReclassifyTransferFailures) {
                SetResult(port, CallResult::NETWORK_ANS_MACHINE);
                m_pParent->SendCallResult(port, kDispTransferFailed);
            } else {
                SetResult(port, CallResult::CUSTOMER_ABANDONED);
                m_pParent->SendCallResult(port, kDispAbandoned);
            }
        }
        if (instance->m_pCustomer != nullptr) {
            StampTimes(instance, paired, pairedTick);
            CloseRecord(port);
        }
    }
    TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                   "%s\tEnd call event port: [%03d], state: [%s].", m_szClassTag, port->m_PortID,
                   port->GetStateName());
    // If the port still has a call instance, its times are stamped here as well; without one, the
    // monitor's instance is found by the port's call id, and only a non-machine result paired with
    // an agent gets the reservation time.
    if (port->m_pCallInstance != nullptr) {
        StampTimes(port->m_pCallInstance, paired, pairedTick);
    } else if (m_hooks.monitor != nullptr) {
        // Handed to the desktop monitor: the reservation time goes on its record.
        CCallInstance* handed = m_hooks.monitor->FindCallInstance(port->m_CallID);
        if (handed != nullptr && handed->m_pCustomer != nullptr &&
            handed->m_pCustomer->GetCallResult() != CallResult::ANSWERING_MACHINE &&
            paired != nullptr)
            handed->m_pCustomer->SetReservationTime(pairedTick);
    }
    // The paired agent goes back to the reservation with true; without a reservation it is only
    // traced.
    if (paired != nullptr) {
        if (m_pPredictiveReservation != nullptr)
            m_pPredictiveReservation->ReleaseAgent(paired, true);
        else
            OVLTraceMessage("%s\tNo predictive reservation to release agent port: [%03d].",
                            m_szClassTag, paired->m_PortID);
    }
    if (port->m_pCallInstance != nullptr && port->m_pCallInstance->m_pCustomer != nullptr) {
        // Also an IDLE port's record: the release would drop it unreturned.
        if (port->m_State == CustomerState::ANSWER_TRANSFER)
            StampTimes(port->m_pCallInstance, paired, pairedTick);
        CloseRecord(port);
    }
    // Hangup and then release are the last steps; any caller that reads the port after
    // OnEndCallEvent sees it released.
    m_pSipDispatch->Hangup(0, port->m_PortID);
    m_pPortManager->ReleasePort(port, false);
}

// ---- cancelling the group's calls ----

void CPredictiveDialer::CancelCalls(CSkillGroup* group, int32_t limit, int32_t mode) {
    if (group == nullptr)
        OVLFailMessage(
            "Assertion failed: \"pSkillgroup != NULL\", file: PredictiveDialer, line: "
            "106.");
    int32_t cancelled = 0;
    // Walks the ports in the port manager's order and counts only the ports CancelPort actually
    // cancelled; with limit 2 the walk stops after the second cancel, even if more ports match.
    for (CPort* port : m_pPortManager->PortsInOrder()) {
        if (limit != -1 && cancelled >= limit) break;
        if (port->m_Owner != PortOwner::DIALER_PREDICTIVE || port->m_pSkillGroup != group) continue;
        if (CancelPort(port, group, mode)) ++cancelled;
    }
    if (cancelled > 0)
        TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, 0,
                       "%s\tCancel all predictive calls for skill group ID: [%d], count[%d].",
                       m_szClassTag, group->SkillGroupID, cancelled);
}

bool CPredictiveDialer::CancelPort(CPort* port, CSkillGroup* group, int32_t mode) {
    const int32_t id = group->SkillGroupID;
    CCustomer* record = RecordOf(port);
    // Ports already cancelled, not yet dialing or in the middle of a transfer are skipped and not
    // counted.
    switch (port->m_State) {
        case PortState::RECORD_CANCEL:
        case PortState::WAIT_FOR_BEGIN:
        case PortState::PORT_DEVICE_ATTRIB:
        case PortState::TRANSFER:
        case CustomerState::ANSWER_TRANSFER:
            return false;
        case PortState::GET_RECORD:
            TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tCanceling call due to cancel_predictive_call request, skill: "
                           "[%d],Port: [%03d], state: [%s].",
                           m_szClassTag, id, port->m_PortID, port->GetStateName());
            // The record, when it comes, goes back for dialing.
            port->SetState(PortState::RECORD_CANCEL);
            return true;
        case PortState::DIAL_CUSTOMER:
            if (!m_pSipDispatch->CancelChannel(0, port->m_PortID, "")) break;  // out on the line
            // Mode 1 hands the record back through ResetRecord and frees the port without
            // OnEndCallEvent, so no result or disposition is sent.
            if (mode == 1) {
                TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                               "%s\tReseting queued call due to cancel_predictive_call request, "
                               "skill: [%d],Port: [%03d], state: [%s].",
                               m_szClassTag, id, port->m_PortID, port->GetStateName());
                ResetRecord(port);
                m_pPortManager->ReleasePort(port, false);
                return true;
            }
            // Otherwise the dial is a counted cancel with the cancelled disposition and a STOPPED
            // result; the hung-up and CTI-end flags are set before the port is ended.
            if (record != nullptr) {
                CountCancel(group);
                TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                               "%s\tCancelling a queued call in the throttle due to "
                               "cancel_predictive_call request, skill: [%d],Port: [%03d], state: "
                               "[%s].",
                               m_szClassTag, id, port->m_PortID, port->GetStateName());
                m_pParent->SendCallResult(port, kDispCancelled);
                SetResult(port, CallResult::STOPPED);
            }
            TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\t Reset DialogicHangupFlag for port: [%03d].", m_szClassTag,
                           port->m_PortID);
            port->SetHungUp(true);
            port->SetCTIEnd(true);
            OnEndCallEvent(nullptr, port);
            return true;
        default:
            break;
    }
    // Any other state, and a dial the throttle would not cancel, falls to the cancel-dialing
    // setting. At 0 or below only a record that is not alerting is cancelled; at 1 any call
    // without a paired agent is cancelled when the group has no abandon route point; a larger
    // value works as a time window.
    const int32_t setting = CancelDialingCalls();
    if (setting <= 0) {
        if (record == nullptr || record->IsAlerting()) return false;
        CountCancel(group);
        TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "%s\tCanceling a no-ring-out call due to cancel_predictive_call request, "
                       "skill: [%d],Port: [%03d], state: [%s].",
                       m_szClassTag, id, port->m_PortID, port->GetStateName());
    } else if (setting == 1) {
        if (port->m_pPairedPort != nullptr || group->AbandonExt[0] != '\0') return false;
        if (record != nullptr)
            TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tCanceling call due to cancel_predictive_call request, skill: "
                           "[%d],Port: [%03d], state: [%s], customer: [%s], dial ID: [%d].",
                           m_szClassTag, id, port->m_PortID, port->GetStateName(),
                           record->GetPhone().c_str(), record->GetDialingListID());
        else
            TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                           "%s\tCanceling call due to cancel_predictive_call request, skill: "
                           "[%d],Port: [%03d], state: [%s].",
                           m_szClassTag, id, port->m_PortID, port->GetStateName());
    } else {
        // Only a customer who went off hook moments ago; ringing calls and
        // longer ones run on.
        if (port->m_pPairedPort != nullptr || record == nullptr) return false;
        const int64_t offHook = port->m_pCallInstance->m_TalkStartTime;
        const int64_t since = PortNow() - offHook;
        // For example, with setting 5 a customer off hook for 3 is cancelled (3 < 4), while one
        // off hook for 4 or more, or one never off hook (offHook 0), is left alone.
        if (offHook == 0 || since >= setting - 1) return false;
        TraceIfEnabled(m_traceClass, TRACE_LEVEL_PROC2, port->m_PortID,
                       "%s\tCancelling call due to cancel_predictive_call request, skill: "
                       "[%d],Port: [%03d], state: [%s], duration: [%d].",
                       m_szClassTag, id, port->m_PortID, port->GetStateName(),
                       static_cast<int32_t>(since));
    }
    // All three setting branches end the same way: the cancelled disposition and a STOPPED result
    // when there is a record, then the port is ended and counted by the caller.
    if (record != nullptr) {
        m_pParent->SendCallResult(port, kDispCancelled);
        SetResult(port, CallResult::STOPPED);
    }
    OnEndCallEvent(nullptr, port);
    return true;
}
