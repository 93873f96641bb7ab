// The preview dialer: once the agent on a preview reservation port accepts
// the record, a port of its own (DIALER_PREVIEW) dials the customer and an
// answered customer is transferred to the agent's reservation port.
#pragma once

#include "dialer/dialing/CAgentPairedDialer.h"

class CPreviewDialer : public CAgentPairedDialer {
public:
    CPreviewDialer(const CustomerDialerLinks& links, PostObject post);

    // Set once by the distributor; null is a fatal assertion.
    void SetReservation(CReservationClass* reservation) override;
    // The customer port dialling the agent port's record, or null (the
    // agent is then given back or the port ended).
    CPort* DialCustomerForAgent(CPort* agentPort) override;
    void CancelDial(CPort* port) override;
    void OnEndCallEvent(CCall* call, CPort* port) override;
    bool TransferCustomer(CPort* port) override { return TransferToAgent(port); }
    void OnTimer(CPort* port) override;

protected:
    void LogTransferStep(TransferStep step, CPort* port, CPort* agent) override;
};
