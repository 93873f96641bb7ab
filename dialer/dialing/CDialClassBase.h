// The dial classes: one object per dialing activity, owned by the
// distributor, which hands each of them the events of the ports it owns
// (the port's owner code picks the class). Everything runs on the dispatch
// thread. A class keeps no pointer to an event's data beyond the call.
//
// A new dial class derives from CCustomerDialerClass (the four customer
// dialers) or CReservationClass (the four agent reservations), implements
// the operations below and is handed to the distributor through
// DialClassSet (see CDialerDistributor.h).
#pragma once

#include <cstdint>
#include <string>

#include "dialer/model/PacingRequests.h"

class CCall;
struct CCallInstance;
class CPort;
class CSkillGroup;
struct MREventRecord;
class CReservationClass;
struct DistributorCallbackRequest;

// The pacing engine's requests (messages 2050, 2060, 2065 and 2070).
using ReserveRequest = PacingReserveRequest;
using DialRequest = PacingDialRequest;

class CDialClassBase {
public:
    virtual ~CDialClassBase() = default;

    // A CTI call record that belongs to the port's current work (call id or
    // request id matched, or a BEGIN_CALL_EVENT).
    virtual void OnCTIEvent(CCall* call, CPort* port) = 0;
    // A connection result (or transfer outcome) of the port's call.
    virtual void OnTelephonyEvent(CPort* port, int32_t connectionState) = 0;
    // The desktop monitor or the IVR hang-up clears the port's work.
    virtual void ClearPort(CPort* /*port*/) {}
    // The port's work is over (call may be null: a time-out of ours).
    virtual void OnEndCallEvent(CCall* call, CPort* port) = 0;
    // Places the port's call once its device attributes are confirmed.
    virtual void Dial(CPort* port) = 0;
};

// Dialers of customers: predictive, preview, callback and IVR.
class CCustomerDialerClass : public CDialClassBase {
public:
    // The partner reservation (none for the IVR dialer).
    virtual void SetPartner(CReservationClass* /*reservation*/) {}
    virtual void OnTimer(CPort* port) = 0;
    virtual void OnDialRequest(const DialRequest& request) = 0;
    virtual void OnRecordAvailable(CPort* port) = 0;
    // Media routing named a target (6) or found none (7) for the port.
    virtual void HandleTargetAcquired(const MREventRecord& event, CPort* port) = 0;
    virtual void HandleTargetAcquisitionFailed(const MREventRecord& event, CPort* port) = 0;
    // The preview dialer: dials the record of an agent port whose agent took
    // it; the customer port, or null when none could be started.
    virtual CPort* DialCustomerForAgent(CPort* /*agentPort*/) { return nullptr; }
    // The agent port gave up its agent while its customer was being dialed.
    virtual void CancelDial(CPort* /*customerPort*/) {}
    // The callback dialer: dials the record of a callback agent who accepted
    // it on the customer port paired with the agent port; the customer port,
    // or null when the dial could not start (that port is then ended).
    virtual CPort* DialCallbackCustomer(CPort* /*agentPort*/, CPort* /*customerPort*/) {
        return nullptr;
    }
    // Ends the group's calls still dialing (predictive and IVR dialers):
    // limit -1 means all; mode 1 hands dials still in the throttle back.
    virtual void CancelCalls(CSkillGroup* /*group*/, int32_t /*limit*/, int32_t /*mode*/) {}
};

// Agent reservations: predictive, preview, callback and preview-direct.
class CReservationClass : public CDialClassBase {
public:
    virtual void SetPartner(CCustomerDialerClass* /*dialer*/) {}
    virtual void OnTimer(CPort* port) = 0;
    // An agent was named (1), the reservation failed (2) or timed out (3).
    virtual void OnMREvent(const MREventRecord& event, CPort* port) = 0;
    virtual void OnQueryAgentState(CCall* call, CPort* port) = 0;
    virtual void OnAgentDeskSettings(CCall* call, CPort* port) = 0;
    virtual void OnRecordAvailable(CPort* port) = 0;
    virtual void ReserveAgent(const ReserveRequest& request) = 0;
    // A personal callback to run (2065): the two ports and the record are
    // handed over. The distributor gives these to the callback reservation
    // only.
    virtual void ReserveCallback(const DistributorCallbackRequest& /*request*/) {}
    // Gives the agent back; force ends whatever call is up.
    virtual void ReleaseAgent(CPort* port, bool force) = 0;
};

// The desktop monitor as the distributor drives it: the agent side of the
// calls handed to agents.
class IDesktopMonitor {
public:
    virtual ~IDesktopMonitor() = default;
    virtual void OnCallRecord(CCall* call) = 0;
    virtual void OnThreadWakeup() = 0;
    virtual void OnCTIDisconnect() = 0;
    virtual int32_t GetCallCount() = 0;
    // Appends the dump of talking agents.
    virtual void DumpTalkingAgents(std::string& out, bool flag) = 0;
    // The call instance the monitor follows for a CTI call id, or null.
    virtual CCallInstance* FindCallInstance(int32_t callId) = 0;
};
