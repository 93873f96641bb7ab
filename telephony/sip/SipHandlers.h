// The callbacks through which the user agent reports SIP events. They run on
// the user agent's own thread; the stack's event switch stays behind them.
#pragma once

#include <cstdint>

#include "telephony/sip/SipMsg.h"

class SipInviteSession;

// Why an invite session ended.
enum SipTerminatedReason : int32_t {
    SIP_TERM_PEER_ENDED = 0,       // the peer ended it (BYE)
    SIP_TERM_ENDED = 1,            // we ended it
    SIP_TERM_GENERAL_FAILURE = 2,  // failure response, time-out or transport error
    SIP_TERM_CANCELLED = 3,        // our CANCEL was answered
};

// Events of an outbound call's invite session.
class InviteSessionHandler {
public:
    virtual ~InviteSessionHandler() = default;
    // The first provisional response with a To tag created the session.
    virtual void onNewSession(SipInviteSession* session, const SipMsg& response) = 0;
    // Every provisional response above 100.
    virtual void onProvisional(SipInviteSession* session, const SipMsg& response) = 0;
    // A 2xx to the INVITE; the ACK follows when the callback returns.
    virtual void onConnected(SipInviteSession* session, const SipMsg& response) = 0;
    // A final failure response to the INVITE (not after our own CANCEL).
    virtual void onFailure(SipInviteSession* session, const SipMsg& response) = 0;
    // Once per session; msg is null when no message ended it.
    virtual void onTerminated(SipInviteSession* session, SipTerminatedReason reason,
                              const SipMsg* msg) = 0;
    // An UPDATE, after it has been answered.
    virtual void onUpdate(SipInviteSession* session, const SipMsg& update) = 0;
    // A copy of each ACK for a 2xx just before it goes out; changing it has
    // no effect on what is sent.
    virtual void onSendAck(SipInviteSession* session, const SipMsg& ack) = 0;
    // Answers to a REFER sent on the session.
    virtual void onReferAccepted(SipInviteSession* session, const SipMsg& response) {}
    virtual void onReferRejected(SipInviteSession* session, const SipMsg& response) {}
    // A NOTIFY of the REFER's implicit subscription; final when the
    // subscription ends with it.
    virtual void onReferNotify(SipInviteSession* session, const SipMsg& notify, bool final) {}
};

// Out-of-dialog OPTIONS: answers to ours and requests from the peer.
class OutOfDialogHandler {
public:
    virtual ~OutOfDialogHandler() = default;
    virtual void onSuccess(const SipMsg& response) = 0;
    virtual void onFailure(const SipMsg& response) = 0;
    // After the user agent has answered the request.
    virtual void onReceivedRequest(const SipMsg& request) = 0;
};
