// One SIP channel of the dialer: at most one outbound call at a time, its
// line state, its one-second timers and the results it reports.
#pragma once

#include <atomic>

#include <cstdint>
#include <memory>
#include <string>

#include "events/CTelephonyEvent.h"
#include "runtime/CCritSecLock.h"
#include "telephony/cpa/CCPAListener.h"
#include "telephony/sip/SipMediaAnalysis.h"
#include "telephony/sip/SipMsg.h"

class CSipUATelephonyServer;
class CSipUAReader;
class DialerAppDialogSet;
class ISipCorePort;
class SipInviteSession;

enum SipLineState : int32_t {
#define X(sym, value, name) sym = value,
#include "telephony/sip/SipLineStates.def"
#undef X
};
// "State not found" for a value outside the table.
const char* SipLineStateName(int32_t state);

// Flag bits of a port.
inline constexpr uint32_t SIP_PORT_FLAG_CPA_ANNOUNCED = 0x1;   // announcement settled
inline constexpr uint32_t SIP_PORT_FLAG_CPA_DISABLED = 0x2;    // analysis off for the call
inline constexpr uint32_t SIP_PORT_FLAG_GW_CPA_PENDING = 0x4;  // gateway has not announced it

// Dialer failure codes stored in the customer record.
inline constexpr int32_t SIP_FAILURE_NO_CPA_RESULT = 50100;
inline constexpr int32_t SIP_FAILURE_REFER_NOTIFY = 50101;
inline constexpr int32_t SIP_FAILURE_ROUTE_INVALID = 50102;
inline constexpr int32_t SIP_FAILURE_ROUTE_NO_PING = 50103;
inline constexpr int32_t SIP_FAILURE_BAD_200 = 50106;
inline constexpr int32_t SIP_FAILURE_NO_100REL = 50107;
// A number from the campaign data that cannot be dialled.
inline constexpr int32_t SIP_FAILURE_BAD_NUMBER = 50108;

// Longest phone or calling number we put into a SIP URI.
inline constexpr size_t SIP_MAX_NUMBER_LENGTH = 23;
// Digits, '*', '#' and a leading '+', at most SIP_MAX_NUMBER_LENGTH of them;
// empty only when allowEmpty.
bool IsDiallableNumber(const char* number, bool allowEmpty);

// The SDP offer of every INVITE; lines end in CRLF.
std::string SipSdpTemplate();
// The call-progress part goes beside the SDP unless analysis is off.
std::string SipInviteBody(uint32_t minSP, uint32_t ap, uint32_t maxTA, uint32_t maxTone,
                          uint32_t minVSpeech);

// The first part of a multipart body: its content type (lower case, without
// parameters; "text/plain" when the part names none) and its content. False
// when the body holds no complete part.
bool SipFirstBodyPart(const std::string& contentTypeFull, const std::string& body,
                      std::string& type, std::string& content);

// Per-call settings of a dial request.
struct SipCallSettings {
    int32_t ap = 0, minSP = 0, minVSpeech = 0, maxTA = 0, maxTone = 0;
    bool answerDetect = false;
    bool terminateMedia = false;
    bool recordCall = false;
};

class CSipPort {
public:
    CSipPort(CSipUATelephonyServer* server, CSipUAReader* reader, ISipCorePort* corePort);
    ~CSipPort();
    CSipPort(const CSipPort&) = delete;
    CSipPort& operator=(const CSipPort&) = delete;

    // The one-second timers; runs on the SIP dispatch thread.
    void HandleTimerTick();
    // A one-shot timer addressed to the port; nothing to do.
    void OnTimer() {}
    // Verdicts of the port's own analysis are only logged.
    void HandleCPAMessage(int32_t result, int32_t blockCount);
    void SetDialRequest(const char* phone, int32_t tracePort, int32_t timeoutSec);
    std::string GetPendingPhone() const;
    int32_t GetRequestTracePort() const;
    int32_t GetRequestTimeout() const;
    void SetCallingNumber(const char* number);
    std::string GetCallingNumber() const;
    void SetCallSettings(const SipCallSettings& settings);
    SipCallSettings GetCallSettings() const;
    void SetTermToneDetect(bool on);
    bool GetTermToneDetect() const;

    // Places the call: the INVITE goes out on the user-agent thread. A
    // number that cannot be dialled is refused with result 130.
    void HandleInviteMsg(const char* phone, int32_t tracePort, int32_t dialTimeoutSec,
                         bool cpaDisabled);
    void NotifyRecordDialedToCM();
    // Transfer of the answered call; hang-up. Both run on the user-agent thread.
    void HandleReferMsg(const char* target);
    void HandleByeMsg();

    // Line-state handlers of the invite-session events (user-agent thread).
    void onOffHook(SipInviteSession* session);
    void onOffered(SipInviteSession* session, const SipMsg& response);
    void onConnected(SipInviteSession* session, const SipMsg& response);
    void onFailure(const SipMsg& response);
    void onIdle();
    void onReferActive();
    // A copy of each ACK we send; nothing to do with it.
    void onSendAck(const SipMsg& ack) {}
    // Finds the peer's SDP in a provisional or final response and answers it.
    void ProcessSDPonOffered(const SipMsg& response);

    void SetLineState(int32_t state);
    int32_t GetLineState() const;
    const char* GetLineStateName() const;
    void SetCallStage(int32_t stage);
    int32_t GetCallStage() const;
    void SetCPAAnnounced(bool on) { SetFlag(SIP_PORT_FLAG_CPA_ANNOUNCED, on); }
    void SetCPADisabled(bool on) { SetFlag(SIP_PORT_FLAG_CPA_DISABLED, on); }
    void SetGatewayCPAPending(bool on) { SetFlag(SIP_PORT_FLAG_GW_CPA_PENDING, on); }
    uint32_t GetFlags() const;

    // Customer-record setters: nothing without a call instance or record.
    void SetSIPResponseCode(int32_t code);
    void SetSIPFailureCode(int32_t code);
    void SetGWHost(const char* host);
    void SetQ850Cause(int32_t cause);
    void SetCallGUID(const char* callId);
    void SetDialTick(uint32_t tick);

    // Posts event code 200 with the result.
    void PostResult(int32_t result);
    void PostEvent(int32_t eventCode, int32_t result);

    // Per-call settings written by the dial request.
    void SetAnswerDetect(bool on);
    void SetDialTimeout(int32_t seconds);
    void SetTracePort(int32_t tracePort);
    // Marks the INVITE as sent: dial start now, DIALING_NUMBER, stage 0.
    void MarkDialing();

    DialerAppDialogSet* GetAppDialogSet() const;
    void SetAppDialogSet(DialerAppDialogSet* dialogSet);
    // The stack is deleting the call's dialog set and session: the port
    // must not keep pointers to them.
    void ForgetAppDialogSet(DialerAppDialogSet* dialogSet, SipInviteSession* session);
    SipInviteSession* GetClientSession() const;

    int32_t GetPortId() const;
    const char* GetStationName() const;
    int32_t GetTracePort() const;
    ISipCorePort* GetCorePort() const { return m_pCorePort; }
    CTelephonyChannel* GetChannel() { return &m_channel; }
    bool IsSdpAnswered() const;
    void ClearSdpAnswered();
    // The analysis manager of a call whose media is terminated or recorded here.
    bool HasCPAManager() const;
    int32_t GetLocalMediaPort() const;
    SipCPAConfig GetCPAConfig() const;

private:
    void SetFlag(uint32_t bit, bool on);
    void SetLineStateLocked(int32_t state);
    void setSDP(const std::string& sdp);
    void SendInvite(const std::string& phone, bool cpaDisabled);
    void DoRefer(const std::string& target);
    void DoBye();
    // Sets up the analysis manager for the stream; false declines it.
    bool StartAnalysis(int32_t mode, bool record, const std::string& name, int32_t& mediaPort);
    // Counts the recording against the quota, frees the session and shuts
    // the manager down.
    void ReleaseCPAManager();

    mutable CriticalSection m_cs;  // every field below
    int32_t m_nLineState = SIP_LINESTATE_IDLE;
    CTelephonyChannel m_channel;
    char m_szPhone[24] = {};
    int32_t m_nRequestTracePort = 0;
    int32_t m_nRequestTimeout = 16;
    ISipCorePort* m_pCorePort;
    CSipUAReader* m_pReader;
    DialerAppDialogSet* m_pDialogSet = nullptr;
    SipInviteSession* m_pClient = nullptr;
    int64_t m_tDialStart = 0;
    int64_t m_tRingStart = 0;
    int64_t m_tAnalysisWaitStart = 0;
    // Read without the port lock: the analysis thread traces with it while it
    // holds the analysis lock, which the port takes under its own lock.
    std::atomic<int32_t> m_nTracePort{0};
    int32_t m_nDialTimeout = 0;
    bool m_bAnswerDetect = false;
    uint32_t m_uFlags = SIP_PORT_FLAG_GW_CPA_PENDING;
    bool m_bSdpAnswered = false;
    int32_t m_nCallStage = 0;
    CSipUATelephonyServer* m_pServer;
    // The result a timer last posted in the current line state: a condition
    // that keeps holding is reported once, not every second.
    int32_t m_nTimerResultPosted = 0;
    std::string m_strCallingNumber;
    std::string m_strCallId;
    SipCallSettings m_settings;
    bool m_bTermToneDetect = false;
    std::unique_ptr<ISipCPAManager> m_pCPA;
    SipCPAConfig m_cpaConfig;
    int32_t m_nLocalMediaPort = 0;
};
