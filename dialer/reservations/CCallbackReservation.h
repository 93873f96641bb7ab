// The callback reservation: reserves the one agent a personal-callback
// record names. The scheduler hands it an agent port (RESERVE_CALLBACK), the
// customer port the callback dialer will dial on (DIALER_CALLBACK) and the
// record; the agent's state is asked first, then media routing is asked for
// that agent through the personal-callback service (falling back once to the
// record's own VDN where the record allows it). Once the agent accepts on
// the desktop the callback dialer calls the customer. Every other way out
// frees both ports and returns the record once. Dispatch thread only.
#pragma once

#include <functional>
#include <string>

#include "dialer/reservations/CReservationBase.h"

struct CallbackSettings {
    // "PersonalCallbackDN": the personal-callback service of media routing.
    std::function<std::string()> selector;
    // The dialer's peripheral, whose groups the VDN fall-back looks in (0: any).
    std::function<int32_t()> peripheralId;
};

class CCallbackReservation : public CReservationBase {
public:
    static constexpr const char* kDefaultSelector = "PersonalCallback";

    CCallbackReservation(ReservationServices services, CallbackSettings settings);

    void OnCTIEvent(CCall* call, CPort* port) override;
    void OnEndCallEvent(CCall* call, CPort* port) override;
    // The pacing form carries no ports: callbacks come as ReserveCallback.
    void ReserveAgent(const ReserveRequest& request) override;
    void ReserveCallback(const DistributorCallbackRequest& request) override;
    void SetPartner(CCustomerDialerClass* dialer) override { m_pCallbackDialer = dialer; }
    void ReleaseAgent(CPort* port, bool force) override;
    void OnQueryAgentState(CCall* call, CPort* port) override;
    void HandleReservationFailed(const MREventRecord& event, CPort* port) override;
    void OnTimer(CPort* port) override;

    // The selector in use (at most 19 characters).
    std::string Selector() const;

protected:
    void OnDesktopAnswer(CCall* call, CPort* port) override { OnCallDataUpdateEvent(call, port); }

private:
    void OnCallDataUpdateEvent(CCall* call, CPort* port);
    void AcceptCallback(CPort* port);
    // Not-ready bookkeeping of the callback group from an agent-state event.
    void OnAgentStateEvent(const CCall& call);
    // Frees the customer port waiting for this agent.
    void CancelCustomerPort(CPort* customer);
    CCustomer* RecordOf(const CPort* port) const;

    CCustomerDialerClass* m_pCallbackDialer = nullptr;
    CallbackSettings m_settings;
    // The port being ended: the dialer's cancel may call back for it.
    CPort* m_pEnding = nullptr;
};
