// The preview reservations: the agent sees the record before the customer is
// called and answers on the desktop ("Accept", "Skip", "Reject", and the
// "-Close" forms). The preview reservation has the preview dialer call the
// customer from another port; the direct one has CTI place the call from the
// agent's own phone and hands it to the desktop monitor.
#pragma once

#include "dialer/reservations/CReservationBase.h"

class CDesktopMonitor;

class CPreviewReservation : public CReservationBase {
public:
    explicit CPreviewReservation(ReservationServices services, const char* tag = "(PVR)");

    void OnCTIEvent(CCall* call, CPort* port) override { DispatchCTIEvent(call, port); }
    void OnEndCallEvent(CCall* call, CPort* port) override;
    void ReserveAgent(const ReserveRequest& request) override { ReservePreviewPorts(request); }
    void SetPartner(CCustomerDialerClass* dialer) override { m_pPreviewDialer = dialer; }
    void ReleaseAgent(CPort* port, bool force) override;

protected:
    void OnDesktopAnswer(CCall* call, CPort* port) override;
    CCustomerDialerClass* PreviewPartner() override { return m_pPreviewDialer; }

    CCustomerDialerClass* m_pPreviewDialer = nullptr;
};

class CPreviewReservationDirect : public CReservationBase {
public:
    // A null monitor is a fatal assertion.
    CPreviewReservationDirect(ReservationServices services, CDesktopMonitor* monitor);

    void OnCTIEvent(CCall* call, CPort* port) override { DispatchCTIEvent(call, port); }
    void OnEndCallEvent(CCall* call, CPort* port) override;
    void ReserveAgent(const ReserveRequest& request) override { ReservePreviewPorts(request); }
    void ReleaseAgent(CPort* port, bool force) override;
    void OnBeginCall(CCall* call, CPort* port) override;

protected:
    void OnDesktopAnswer(CCall* call, CPort* port) override;

private:
    void DialFromAgentPhone(CCall* call, CPort* port);

    CDesktopMonitor* m_pDesktopMonitor;
};

// The agent's answers on the desktop.
enum class DesktopAnswer { None, Accept, Skip, SkipClose, Reject, RejectClose };
DesktopAnswer ParseDesktopAnswer(const char* response);
