// The dialer's context of one call's dialog: the port that placed it. The
// port pointer is cleared to detach a port from a call it has given up, so
// later events of that call find no port.
#pragma once

class CSipPort;
class SipInviteSession;

class DialerAppDialogSet {
public:
    explicit DialerAppDialogSet(CSipPort* port);
    ~DialerAppDialogSet();
    DialerAppDialogSet(const DialerAppDialogSet&) = delete;
    DialerAppDialogSet& operator=(const DialerAppDialogSet&) = delete;

    CSipPort* GetPort() const { return m_pPort; }
    void SetPort(CSipPort* port) { m_pPort = port; }
    SipInviteSession* GetSession() const { return m_pSession; }
    // Ends the call: CANCEL before an answer, BYE after. User-agent thread only.
    void End();

private:
    friend class SipInviteSession;
    CSipPort* m_pPort;
    SipInviteSession* m_pSession = nullptr;
};
