// The dialer's SIP user agent: one thread that owns the stack (its event
// loop, the user agent, the transport) and runs every SIP callback. Other
// threads never touch the stack; they hand it work with Post or Run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "telephony/sip/SipHandlers.h"
#include "telephony/sip/SipInviteSession.h"

class CSipUATelephonyServer;
struct nua_s;
struct su_root_s;

// What the user agent is bound to and whom it accepts requests from.
struct SipUAConfig {
    std::string localAddress = "127.0.0.1";
    int32_t localPort = 5060;   // the SIP dialer port
    int32_t transportType = 1;  // 2 TCP, anything else UDP
    int32_t serverPort = 5060;
    int32_t serverType = 0;
    std::string gatewayAddress;  // the only source of requests we accept
};

// The settings every request takes: the master profile.
struct SipProfile {
    std::string userAgent;
    std::string defaultFrom;
    std::string digestRealm;  // empty: the challenge's own realm
    std::string digestUser;
    std::string digestPassword;
};

struct SipInviteRequest {
    std::string target;       // request URI and To
    std::string contentType;  // with parameters
    std::string body;
    std::string extraHeaders;  // raw header lines, CRLF between them
    std::string callId;        // empty: the stack makes one
};

// A 32-bit random number and a 32-hex-digit Call-ID from the same source.
uint32_t SipRandom();
std::string SipNewCallId();

// Answers to incoming OPTIONS set the heartbeat's flag on the server.
class SipOutOfDialogHandler : public OutOfDialogHandler {
public:
    explicit SipOutOfDialogHandler(CSipUATelephonyServer* server) : m_pServer(server) {}
    void onSuccess(const SipMsg& response) override;
    void onFailure(const SipMsg& response) override;
    void onReceivedRequest(const SipMsg& request) override {}

private:
    CSipUATelephonyServer* m_pServer;
};

class CSipUAReader {
public:
    // Reads its transport settings from the server at Initialize.
    explicit CSipUAReader(CSipUATelephonyServer* server);
    explicit CSipUAReader(const SipUAConfig& config);
    ~CSipUAReader();
    CSipUAReader(const CSipUAReader&) = delete;
    CSipUAReader& operator=(const CSipUAReader&) = delete;

    bool Initialize();
    // False (logged) when the thread or the stack could not be brought up.
    bool StartReaderThread();
    // Ends the user agent and waits up to 30 s for its thread; false when it
    // did not end (the object must then stay alive).
    bool StopReaderThread();
    bool IsRunning() const { return m_bRunning.load(); }

    // Runs the work on the user-agent thread. False when the thread is not
    // running (the work is dropped).
    bool Post(std::function<void()> work);
    // As Post, and waits for the work to finish; runs it in place when
    // called on the user-agent thread. After a time-out the work may still
    // run: it must not reach into the caller's frame then.
    bool Run(std::function<void()> work, int timeoutMs = 30000);
    bool IsReaderThread() const;

    void SetInviteSessionHandler(InviteSessionHandler* handler) { m_pInviteHandler = handler; }
    // The handler made at Initialize for a server's reader (null otherwise).
    InviteSessionHandler* GetOwnInviteSessionHandler() const { return m_pOwnInvite.get(); }
    void SetOutOfDialogHandler(OutOfDialogHandler* handler) { m_pOODHandler = handler; }
    const SipUAConfig& GetConfig() const { return m_config; }

    // ---- user-agent thread only ----
    SipProfile& GetMasterProfile() { return m_profile; }
    // Sends the INVITE; the session owns the dialog set from then on. Null
    // when the request could not be made.
    SipInviteSession* MakeInviteSession(const SipInviteRequest& request,
                                        std::unique_ptr<DialerAppDialogSet> dialogSet);
    // Out-of-dialog OPTIONS to the target; the answer goes to the
    // out-of-dialog handler.
    bool SendOptions(const std::string& target);
    size_t GetSessionCount() const { return m_sessionCount.load(); }

    // Stack event entry (internal).
    void OnNuaEvent(int event, int status, const char* phrase, nua_s* nua, void* hmagic,
                    struct nua_handle_s* nh, const struct sip_s* sip, const void* tags);

private:
    friend class SipInviteSession;
    void ThreadMain();
    std::string RequestUri(const std::string& target) const;
    void DrainQueue();
    bool IsTrustedSource() const;
    void RefuseRequest(struct nua_handle_s* nh, const char* what);
    void AnswerUpdate(SipInviteSession* s, struct nua_handle_s* nh, const SipMsg& update);
    void HandleInviteResponse(SipInviteSession* s, int status, const SipMsg& msg,
                              const struct sip_s* sip);
    void SendAck(SipInviteSession* s);
    void SendPrack(SipInviteSession* s, const std::string& body);
    void ReportTerminated(SipInviteSession* s, SipTerminatedReason reason, const SipMsg* msg);
    void DestroySession(SipInviteSession* s);
    void EndSession(SipInviteSession* s);
    // Keeps what a BYE of the established dialog needs, from its 2xx.
    void RememberDialog(SipInviteSession* s, const struct sip_s* sip);
    // A BYE of the dialog on a handle of its own; false without the dialog.
    bool SendDetachedBye(SipInviteSession* s);
    void ProvideAnswer(SipInviteSession* s, const std::string& sdp);
    void Refer(SipInviteSession* s, const std::string& referTo);

    CSipUATelephonyServer* m_pServer;
    SipUAConfig m_config;
    SipProfile m_profile;
    std::string m_trustedAddress;  // the gateway's address as dotted text
    InviteSessionHandler* m_pInviteHandler = nullptr;
    OutOfDialogHandler* m_pOODHandler = nullptr;
    std::unique_ptr<SipOutOfDialogHandler> m_pOwnOOD;
    std::unique_ptr<InviteSessionHandler> m_pOwnInvite;

    std::thread m_thread;
    std::thread::id m_threadId;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bStopRequested{false};
    Event m_exitEvent{true, false};  // set when the thread has ended
    Event m_readyEvent{true, false};
    bool m_bStartOk = false;

    su_root_s* m_pRoot = nullptr;
    nua_s* m_pNua = nullptr;
    struct su_timer_s* m_pShutdownTimer = nullptr;
    int m_wakeFd = -1;
    std::mutex m_queueLock;
    std::deque<std::function<void()>> m_queue;
    bool m_bShutdownComplete = false;

    std::map<struct nua_handle_s*, std::unique_ptr<SipInviteSession>> m_sessions;
    std::atomic<size_t> m_sessionCount{0};
};
