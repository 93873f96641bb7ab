// The dialer's invite-session handler: turns each event of an outbound call
// into a port transition or a result for the dialer core, including the
// gateway's own call-progress reports.
#pragma once

#include <cstdint>
#include <string>

#include "telephony/sip/SipHandlers.h"

class CSipPort;
class CSipUATelephonyServer;

// What the gateway's call-progress text decides: checked in this order, the
// first text found wins ("AsmT" before "Asm", "LS" before "LV").
enum class SipCpaRule : int32_t {
    Plain,     // posts the row's result
    LowVoice,  // 180 with low-energy reporting on, else the row's result
    AsmTone,   // posts only with terminating-tone detect on
    Asm,       // posts only with terminating-tone detect off; marks the machine
    Piano,     // a verdict only when piano tones count as invalid numbers
};
struct SipCpaTextRow {
    const char* text;
    bool needsConnected;  // only after the 200 OK
    int32_t lineState;
    int32_t result;
    SipCpaRule rule;
};
const SipCpaTextRow* FindCpaText(const char* body);

// One line of the session-end table: the result a reason gives in a state.
struct SipTerminatedRow {
    int32_t reason;
    int32_t firstState, lastState;  // inclusive range of line states
    int32_t result;
};
// 0 when nothing is posted. status is the ending message's (0 without one).
int32_t LookupTerminatedResult(int32_t reason, int32_t lineState, bool hasMessage, int32_t status);

// Q.850 causes of an early "number not allocated" report.
bool IsEarlyInvalidCause(int32_t cause, bool provisional);
// The cause of the last Reason value holding "Q.850" (0 without one); the
// value is examined as the trace line shows it (its first 82 characters).
int32_t LastQ850Cause(const SipMsg& msg, bool* found);
// A CPA debugging value: the number after "=" following the key's first
// occurrence, up to the line end; 0 when absent.
int32_t CpaDebugValue(const std::string& body, const char* key);

class SipInviteSessionHandler : public InviteSessionHandler {
public:
    explicit SipInviteSessionHandler(CSipUATelephonyServer* server) : m_pServer(server) {}

    void onNewSession(SipInviteSession* session, const SipMsg& response) override;
    void onProvisional(SipInviteSession* session, const SipMsg& response) override;
    void onConnected(SipInviteSession* session, const SipMsg& response) override;
    void onFailure(SipInviteSession* session, const SipMsg& response) override;
    void onTerminated(SipInviteSession* session, SipTerminatedReason reason,
                      const SipMsg* msg) override;
    void onUpdate(SipInviteSession* session, const SipMsg& update) override;
    void onSendAck(SipInviteSession* session, const SipMsg& ack) override;
    void onReferAccepted(SipInviteSession* session, const SipMsg& response) override;
    void onReferRejected(SipInviteSession* session, const SipMsg& response) override;
    void onReferNotify(SipInviteSession* session, const SipMsg& notify, bool final) override;

    bool CheckConnected(SipInviteSession* session, CSipPort* port);
    void SaveCPADebuggingData(SipInviteSession* session, const SipMsg& update);
    void ProcessCPAEnablement(const SipMsg& response, CSipPort* port);

private:
    CSipPort* FindPort(SipInviteSession* session, const SipMsg* msg);
    bool ProcessCPAStart(const SipMsg& update, CSipPort* port);
    void ProcessCPAResult(SipInviteSession* session, const SipMsg& update, CSipPort* port);

    CSipUATelephonyServer* m_pServer;
};
