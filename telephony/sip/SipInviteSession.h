// Our state of one outbound invite session. The stack runs with its own
// offer/answer handling off, so the early states the dialer relies on are
// kept here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "telephony/sip/SipMsg.h"

struct nua_handle_s;
class CSipUAReader;
class DialerAppDialogSet;

enum class SipSessionState : int32_t {
    UAC_Start,            // INVITE sent, no provisional with a To tag yet
    UAC_Early,            // provisional without SDP
    UAC_EarlyWithOffer,   // provisional carrying the peer's SDP, not answered
    UAC_EarlyWithAnswer,  // answered; the answer waits for the ACK
    UAC_SentAnswer,       // answered in a PRACK
    Connected,            // 2xx received
    Terminated,
};
const char* SipSessionStateName(SipSessionState state);

class SipInviteSession {
public:
    SipInviteSession(CSipUAReader* reader, nua_handle_s* handle,
                     std::unique_ptr<DialerAppDialogSet> dialogSet);
    ~SipInviteSession();
    SipInviteSession(const SipInviteSession&) = delete;
    SipInviteSession& operator=(const SipInviteSession&) = delete;

    SipSessionState GetState() const { return m_state; }
    bool IsConnected() const { return m_state == SipSessionState::Connected; }
    bool IsValid() const { return m_state != SipSessionState::Terminated; }
    DialerAppDialogSet* GetAppDialogSet() const { return m_pDialogSet.get(); }
    const std::string& GetCallId() const { return m_callId; }
    const std::string& GetLocalSdp() const { return m_localSdp; }

    // The dialer's answer to the peer's SDP: carried in a PRACK when the
    // provisional came reliably, otherwise in the ACK of the 2xx.
    void ProvideAnswer(const std::string& sdp);
    // CANCEL before a final response, BYE after it.
    void End();
    // REFER with its implicit subscription.
    void Refer(const std::string& referTo);

private:
    friend class CSipUAReader;

    CSipUAReader* m_pReader;
    nua_handle_s* m_pHandle;
    std::unique_ptr<DialerAppDialogSet> m_pDialogSet;
    SipSessionState m_state = SipSessionState::UAC_Start;
    std::string m_callId;
    std::string m_localSdp;
    std::string m_ackBody;       // answer waiting for the ACK
    uint32_t m_lastRseq = 0;     // RSeq of the latest reliable provisional
    uint32_t m_prackedRseq = 0;  // RSeq already acknowledged by PRACK
    uint32_t m_inviteCseq = 0;
    bool m_bNewSessionReported = false;
    bool m_bAuthTried = false;
    bool m_bEndRequested = false;
    bool m_bAckPending = false;  // the 2xx is being reported, its ACK not sent
    bool m_bTerminatedReported = false;
    SipMsg m_challenge;  // the 401/407 we answered, reported if the answer fails
    // Our REFER has no final answer yet: the stack holds any further request
    // of the dialog, our BYE included, until it has one.
    bool m_bReferPending = false;
    uint32_t m_requestsAfterInvite = 0;  // PRACKs and REFERs we sent
    // The established dialog as its 2xx gave it: From and To with their tags,
    // the remote target and our route set.
    std::string m_dialogFrom, m_dialogTo, m_remoteTarget, m_routeSet;
};
