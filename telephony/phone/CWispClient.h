// One softphone port's phone station: connects to the call-control server,
// registers under the channel's device name, keeps the registration alive,
// fails over between a primary and a standby server (and back through a
// token), and carries the port's outbound calls: off hook, dial tone, digits,
// tones and call states, the RTP analysis of a connected call, and transfer
// by the second line or blind. Every outcome is a telephony event of the
// channel. After Setup, everything runs on the softphone dispatch thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "telephony/cpa/CCPAListener.h"
#include "telephony/cpa/CRTPPortAllocator.h"
#include "telephony/phone/CCfgReader.h"
#include "telephony/phone/CWispSender.h"
#include "telephony/phone/CorvaneInfo.h"
#include "telephony/phone/IWispClient.h"
#include "telephony/phone/WispProtocol.h"

class CCPAManager;
class CSoftphoneChannel;
class CSoftphoneServer;
class CThreadTimer;

// An analysis manager for one call, reporting to the given listener.
using WispAnalysisFactory = std::function<std::unique_ptr<CCPAManager>(CCPAListener* owner)>;

struct WispClientOptions {
    uint16_t tftpPort = 69;
    CfgReaderSettings tftp;
    // Whole seconds; the wall clock when empty.
    std::function<int64_t()> now;
    // The dialer core's blind-transfer setting; on when empty.
    std::function<bool()> blindTransferMode;
    // Real detectors and recorder when empty.
    WispAnalysisFactory makeAnalysis;
};

enum WispClientState : int32_t {
#define X(value, id) id = value,
#include "telephony/phone/WispClientStates.def"
#undef X
};

enum WispLineState : int32_t {
    SP_LINESTATE_UNKNOWN = 0,
    SP_LINESTATE_IDLE = 1,
    SP_LINESTATE_AWAITING_DIALTONE = 2,
    SP_LINESTATE_DIALING_NUMBER = 3,
    SP_LINESTATE_CONNECTED = 4,
    SP_LINESTATE_ON_HOLD = 5,
    SP_LINESTATE_RING_IN = 6,
};

const char* WispClientStateName(int32_t state);
const char* WispLineStateName(int32_t state);

// Internal message type of an analysis verdict, handed from the analysis
// thread to the dispatch thread (code in serverKey).
inline constexpr int32_t SP_INTERNAL_CPA_RESULT = 9;

class CWispClient : public IWispClient, public CCPAListener {
public:
    struct Line {
        uint8_t number = 0;
        uint32_t serverLineId = 0;
        uint32_t callReference = 0;
        int32_t state = SP_LINESTATE_UNKNOWN;
        uint8_t ringBackHeard = 0;
        uint8_t callActive = 0;
        int32_t tracePort = 0;
    };

    CWispClient(CSoftphoneChannel& channel, CSoftphoneServer& server,
                WispClientOptions options = {});
    ~CWispClient() override;
    CWispClient(const CWispClient&) = delete;
    CWispClient& operator=(const CWispClient&) = delete;

    // A factory for the server: clients of that server with these options.
    static WispClientFactory Factory(CSoftphoneServer* server, WispClientOptions options = {});

    bool Setup(int32_t portIndex, const char* serverAddress, const char* deviceName) override;
    bool HandleMessage(const SoftphoneFrameMsg& frame) override;
    void HandleInternal(const SoftphoneInternalMsg& msg) override;
    void HandleTimerTick() override;
    void HandleTimerExpired() override;
    void DumpState() override;
    void Disconnect() override;
    // From the analysis manager, on any thread: handed to the dispatch thread.
    void HandleCPAMessage(const CPAResult& result) override;

private:
    using Handler = void (CWispClient::*)(const WispMessage&);

    // ---- connection, registration, failover ----
    bool ConnectToRQM(CORVANE_INFO* info);
    void ApplyTypeOfService(const CORVANE_INFO& info);
    void CloseConnection(CORVANE_INFO* info);
    CORVANE_INFO* Server(int32_t key);
    int Socket(int32_t key);
    void SetPrimary(int32_t key);
    void Register();
    void HandleDisconnect(int32_t key);
    void HandleFailoverSetup();
    void FailBack();
    void LoseCall();
    void SetState(int32_t state);
    void SetLineState(Line& line, int32_t state);
    void BothLines(int32_t state);
    void StartTimer(uint32_t ms);
    void CancelTimer();
    void Fire(int32_t code, int32_t state = 10);
    void PostSelf(int32_t type);
    int64_t Now() const;
    int32_t ConfigLong(const char* key) const;

    void OnKeepAlive(const WispMessage&);
    void OnRegisterAck(const WispMessage&);
    void OnStartTone(const WispMessage&);
    void OnStopTone(const WispMessage&);
    void OnStartMedia(const WispMessage&);
    void OnStopMedia(const WispMessage&);
    void OnCallInfo(const WispMessage&);
    void OnSpeedDialStat(const WispMessage&);
    void OnLineStat(const WispMessage&);
    void OnConfigStat(const WispMessage&);
    void OnButtonTemplate(const WispMessage&);
    void OnVersion(const WispMessage&);
    void OnDisplayText(const WispMessage&);
    void OnCapabilitiesReq(const WispMessage&);
    void OnRegisterReject(const WispMessage&);
    void OnServerRes(const WispMessage&);
    void OnReset(const WispMessage&);
    void OnKeepAliveAck(const WispMessage&);
    void OnOpenReceive(const WispMessage&);
    void OnCloseReceive(const WispMessage&);
    void OnRequest0107(const WispMessage&);
    void OnSoftKeyTemplateRes(const WispMessage&);
    void OnSoftKeySetRes(const WispMessage&);
    void OnCallState(const WispMessage&);
    void OnUnregisterAck(const WispMessage&);
    void OnTokenAck(const WispMessage&);
    void OnTokenReject(const WispMessage&);

    // ---- call control ----
    void StartDial(const char* number, int32_t port);
    bool HangUp();
    bool Transfer(const char* number);
    void Reset();
    void HandleCPAResult(int32_t code);
    void CallTimers(int64_t now);
    void KeyNumber(const std::string& number);
    void PrimaryOnHook();
    void SecondaryOnHook();
    void Connected(Line& line, bool primary);
    void DestroyAnalysis();
    void ReleaseRtp();

    bool m_bRepeatHangupGuard = false;
    bool m_bLineNumberReported = false;
    bool m_bReorderTone = false;
    CThreadTimer* m_pTimer = nullptr;
    uint32_t m_nTimerId = 0;
    int32_t m_nPrimaryKey = 0;
    int32_t m_nStandbyKey = 0;
    int32_t m_nTokeningKey = 0;
    int32_t m_nNoDialToneCount = 0;
    std::map<int32_t, CORVANE_INFO> m_servers;
    CSoftphoneChannel& m_channel;
    CSoftphoneServer& m_server;
    int32_t m_nState = SP_STATE_UNKNOWN;
    Line m_primary;
    Line m_secondary;
    int32_t m_nTokenWait = 0;
    int32_t m_nTokenRequests = 0;
    int32_t m_nKeepAlive = 0;
    int32_t m_nStandbyKeepAlive = 0;
    int64_t m_tKeepAlivePrimary = 0;
    int64_t m_tKeepAliveStandby = 0;
    int64_t m_tTokenRequest = 0;
    int32_t m_nUnackedKeepAlives = 0;
    int64_t m_tFailoverCheck = 0;
    bool m_bRegistered = false;
    std::string m_directoryNumber;
    std::string m_registeredName;  // "DVK" + device name
    std::string m_transferNumber;
    std::string m_dialNumber;
    std::string m_serverAddress;
    WispIPv4 m_stationIp{};
    std::string m_deviceName;
    std::string m_serverVersion;
    int64_t m_tDialStart = 0;
    int64_t m_tTransferStart = 0;
    int64_t m_tReorderTone = 0;
    int32_t m_nPortIndex = 0;
    bool m_bHangupAfterReregister = false;
    int32_t m_nButtonTemplateReceived = 0;
    bool m_bServerResponseReceived = false;
    int32_t m_nStationType = 5;
    std::vector<uint8_t> m_serverResponse;
    std::vector<uint8_t> m_buttonTemplate;
    std::unordered_map<uint32_t, Handler> m_handlers;
    std::unique_ptr<CCPAManager> m_pCPAManager;
    int32_t m_nRtpPort = 0;
    CUdpSocket m_rtp;  // a receive port without analysis
    CUdpSocket m_rtcp;
    CWispSender m_sender;
    int32_t m_nTracePort = 0;
    bool m_bBlindTransfer = false;
    WispClientOptions m_options;
};
