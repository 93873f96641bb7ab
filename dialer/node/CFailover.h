// The CTI failover monitor: heartbeats to each connected side of the CTI
// server every 6 ticks of the dispatch thread; when the active side stops
// answering, the CTI link is forced closed so the CTI client reconnects and
// makes a side active again. Only the dispatch thread calls it.
#pragma once

#include <cstdint>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerComponents.h"

class CFailover final : public IFailoverMonitor {
public:
    // Ticks between heartbeats of a side, and the wait for an answer.
    static constexpr int32_t kHeartbeatTicks = 6;

    // A null request builder is a fatal report. sides and calls: null for
    // the CTI client's process-wide connection and call manager, looked up
    // at each use since the client releases them at shut-down.
    explicit CFailover(CCTIAdapter* adapter, ICTISideControl* sides = nullptr,
                       CCallManager* calls = nullptr);

    // 130: a CTI event (CCall*); 9996: the dispatch thread's tick.
    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    int32_t GetActiveSide() override;
    int32_t GetStandbySide() override;
    // The side whose last heartbeat had this invoke id, else -1.
    int32_t SideOfInvokeID(int32_t id) const;

    bool IsFailoverPending() const { return m_bFailover != 0; }
    bool IsOutstanding(int side) const { return m_bOutstanding[side] != 0; }
    int32_t TickCount(int side) const { return m_TickCount[side]; }

private:
    void HeartbeatMonitor();
    void CTI_Callback(const CCall& call);
    // Decides the failover and ends the CTI session at once.
    void ForceFailover();
    ICTISideControl* Sides() const;
    bool AnySideConnected() const;

    CCTIAdapter* m_pCTIAdapter;
    uint8_t m_bFailover = 0;
    int32_t m_TickCount[2] = {0, 0};
    int32_t m_InvokeID[2] = {0, 0};
    uint8_t m_bOutstanding[2] = {0, 0};
    // A session-closed event came while its side still counted as active.
    uint8_t m_bRecheckActive = 0;
    // Both sessions were closed on this tick: the session-closed event that
    // closing hands on is our own.
    uint8_t m_bOwnClose = 0;
    ICTISideControl* m_pSides;
    CCallManager* m_pCalls;
};

// The factory the dialer program registers (DialerComponents::createFailover):
// a monitor on the process-wide request builder.
IFailoverMonitor* CreateFailoverMonitor();
