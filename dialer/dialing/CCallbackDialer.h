// The callback dialer: a personal-callback record is dialled for its agent
// on the customer port (DIALER_CALLBACK) that the callback reservation
// paired with the agent's port, once the agent accepts it; an answered
// customer is transferred to that agent.
#pragma once

#include "dialer/dialing/CAgentPairedDialer.h"

class CCallbackDialer : public CAgentPairedDialer {
public:
    CCallbackDialer(const CustomerDialerLinks& links, PostObject post);

    // Set once by the distributor; null is a fatal assertion.
    void SetReservation(CReservationClass* reservation) override;
    // Sends the customer port's device attributes; the dial follows their
    // confirmation. The customer port, or null when it was ended.
    CPort* DialCallbackCustomer(CPort* agentPort, CPort* customerPort) override;
    void CancelDial(CPort* port) override;
    void OnEndCallEvent(CCall* call, CPort* port) override;
    bool TransferCustomer(CPort* port) override { return TransferToAgent(port); }
    void OnTimer(CPort* port) override;

protected:
    void LogTransferStep(TransferStep step, CPort* port, CPort* agent) override;
};
