// The dialer of predictive and progressive groups: dials as many customers
// as the pacing asks for and hands each live answer to the group's agent
// who has waited longest on a predictive reservation; with nobody free the
// customer is held for a while, then sent to the group's abandon route point
// or abandoned. Dispatch thread only.
#pragma once

#include "dialer/dialing/CAutoDialer.h"

class CPredictiveDialer : public CAutoDialer {
public:
    CPredictiveDialer(const CustomerDialerLinks& links, AutoDialerHooks hooks);

    // The predictive reservation (the distributor pairs them).
    void SetPartner(CReservationClass* reservation) override { SetReservation(reservation); }
    void SetReservation(CReservationClass* reservation);

    void OnDialRequest(const DialRequest& request) override;
    void OnRecordAvailable(CPort* port) override;
    void OnTimer(CPort* port) override;
    void OnEndCallEvent(CCall* call, CPort* port) override;
    bool TransferCustomer(CPort* port) override;
    void ReleaseAgentPort(CPort* port) override;
    // limit -1: no limit; mode 1 hands dials still queued in the throttle
    // back for dialing instead of ending them.
    void CancelCalls(CSkillGroup* group, int32_t limit, int32_t mode) override;
    void HoldCustomer(CPort* port);

private:
    // The hold is over with nobody free: to the abandon route point, or the
    // customer is abandoned. False when the port is to be ended.
    bool AbandonAfterHold(CPort* port);
    bool CancelPort(CPort* port, CSkillGroup* group, int32_t mode);
    void StampTimes(CCallInstance* instance, CPort* paired, uint32_t pairedTick);

    CReservationClass* m_pPredictiveReservation = nullptr;
};
