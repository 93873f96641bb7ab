// The call managers of the two dialer types. Both follow, besides the calls
// of the dialer's ports, the calls the dialer places from agents' phones
// (direct preview) and the customer calls it transfers to agents.
//
// SIP: begin-calls on the dialer's own ports are not followed; a call that
// arrives at an agent is matched to the transferred customer call by the
// customer's number and the agent's extension the dialer core recorded.
// IP: begin-calls on ports are followed as in the base, and each also files
// a customer-call record for the transfer that follows.
#pragma once

#include "cticlient/CCallMgrBase.h"

// What both variants add: the four confirmations they answer themselves.
class CCallMgrVariant : public CCallMgrBase {
public:
    bool Dispatch(BaseMSG& message) override;

protected:
    CCallMgrVariant(CCallManagerOwner* owner, std::unique_ptr<ICTIConnection> connection,
                    const char* tag)
        : CCallMgrBase(owner, std::move(connection)), m_tag(tag) {}

    void onClearConnectionConf(BaseMSG& m);
    void OnMakeCallConf(BaseMSG& m);
    void OnQueryDeviceInfoConf(BaseMSG& m);
    void OnAgentDeskSettingsConf(BaseMSG& m);
    void OnControlFailureConf(BaseMSG& m) override;
    void OnCallDataUpdateEvent(BaseMSG& m) override;
    void OnCallFailedEvent(BaseMSG& m) override;

    // A direct-preview call from an agent's device: the record carrying that
    // device moves to the new call when its make-call flag is set.
    bool DirectPreviewBegin(BaseMSG& m, const char* device, uint32_t callId);
    // Moves a transferred customer call's record to the call at the agent and
    // reports it as begun (23), then as delivered (9).
    void MoveToAgentCall(CCall* call, BaseMSG& m, uint32_t callId, const char* alerting,
                         bool fromMessageDevice);
    // The begin-call the server did not send, for a call from a dialer port.
    void SimulateBeginCall(BaseMSG& m, const char* callingDevice, int32_t port, uint32_t callId,
                           const char* alerting, const char* where);

    const char* m_tag;  // "(CLMGR_SIP)" or "(CLMGR_IP)"
};

class CCallMgrSIP : public CCallMgrVariant {
public:
    CCallMgrSIP(CCallManagerOwner* owner, std::unique_ptr<ICTIConnection> connection)
        : CCallMgrVariant(owner, std::move(connection), "(CLMGR_SIP)") {}
    ~CCallMgrSIP() override { Shutdown(); }

protected:
    void OnBeginCallEvent(BaseMSG& m) override;
    void OnCallDeliveredEvent(BaseMSG& m) override;
    void OnCallEstablishedEvent(BaseMSG& m) override;
    void AddToActiveCallHash(BaseMSG& m);
};

class CCallMgrIP : public CCallMgrVariant {
public:
    CCallMgrIP(CCallManagerOwner* owner, std::unique_ptr<ICTIConnection> connection)
        : CCallMgrVariant(owner, std::move(connection), "(CLMGR_IP)") {}
    ~CCallMgrIP() override { Shutdown(); }

protected:
    void OnBeginCallEvent(BaseMSG& m) override;
    void OnCallDeliveredEvent(BaseMSG& m) override;
    void OnCallEstablishedEvent(BaseMSG& m) override;
    void OnCallDataUpdateEvent(BaseMSG& m) override;
};
