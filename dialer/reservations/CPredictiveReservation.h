// The predictive reservation: keeps the number of agents the pacing engine
// asks for reserved on RESERVE_PREDICTIVE ports of a predictive or
// progressive group, so that a live customer found by the predictive dialer
// is transferred at once. An available agent waits without a timer until the
// dialer takes the port for a customer or the group's reservations are
// given back. Desktop answers mean nothing here. Dispatch thread only.
#pragma once

#include "dialer/reservations/CReservationBase.h"

class CPredictiveReservation : public CReservationBase {
public:
    explicit CPredictiveReservation(ReservationServices services);

    void OnCTIEvent(CCall* call, CPort* port) override { DispatchCTIEvent(call, port); }
    void OnEndCallEvent(CCall* call, CPort* port) override;
    void ReserveAgent(const ReserveRequest& request) override { PredictiveReserve(request); }
    void SetPartner(CCustomerDialerClass* dialer) override { m_pPredictiveDialer = dialer; }
    void ReleaseAgent(CPort* port, bool force) override;

    // The pacing engine's request (2050): count agents, or with a count of
    // 0 every available agent of the group back.
    void PredictiveReserve(const ReserveRequest& request);
    // Gives back every available agent of the group; a null group is fatal.
    void CancelAll(CSkillGroup* group);

private:
    CCustomerDialerClass* m_pPredictiveDialer = nullptr;
};
