// The SIP side of the dialer: its configuration by key, the port map, the
// user agent, and the one-second tick and timers that drive the ports.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "events/CEventDistributor.h"
#include "runtime/CCritSecLock.h"
#include "telephony/sip/SipDigestPassword.h"
#include "telephony/sip/SipMediaAnalysis.h"

class CPacketCapture;
class CSipPort;
class CSipUAReader;
class CTelephonyEvent;
class CThread;
class CThreadTimer;
class ISipCorePort;
class ISipCampaignEventReporter;
class ISipCoreSettings;
class ISipEventPoster;
class ISipPortManager;

// The SIP threads and watch-dogs that run beside the user agent: the dial
// throttle, the dispatch thread with its heartbeat, capacity check, static
// routes and packet capture. The server starts and stops them through this.
class ISipServerWorkers {
public:
    virtual ~ISipServerWorkers() = default;
    virtual bool StartThrottle(double portThrottle, int32_t tickMs) = 0;
    virtual bool StartDispatcher() = 0;
    virtual void StopThrottle() = 0;
    // The dial throttle's thread exists; restarting it keeps its queue.
    virtual bool HasThrottle() { return false; }
    virtual bool RestartThrottle(double /*portThrottle*/, int32_t /*tickMs*/) { return false; }
    virtual void StopDispatcher() = 0;
    virtual void LoadStaticRoutes() {}
    virtual void StopCapture() {}
    // The enable key was pushed; the server has stored the new value.
    virtual void OnHeartbeatEnable(int32_t oldValue, int32_t newValue) {}
    virtual void OnKeepAliveTimer() {}
    virtual void OnKeepAliveTimeoutTimer() {}
    virtual void OnCapacityCheck() {}
    virtual void OnCaptureWatchdog() {}
};

// Timer parameters of the heartbeat.
inline constexpr int32_t SIP_TIMER_HB_SEND = 4096;
inline constexpr int32_t SIP_TIMER_HB_TIMEOUT = 8192;
inline constexpr int32_t SIP_MAX_PORTS = 4000;
// The port-map record: count at byte 4, entries of 20 bytes from byte 16.
inline constexpr size_t SIP_PORTMAP_HEADER = 16;
inline constexpr size_t SIP_PORTMAP_ENTRY = 20;

class CSipUATelephonyServer : public CEventDistributor {
public:
    // The process's server, created on first use.
    static CSipUATelephonyServer* Instance();
    CSipUATelephonyServer();
    ~CSipUATelephonyServer() override;

    // Configuration by key; false for a key the setter does not know.
    bool SetStringValue(const char* key, const char* value);
    bool SetLongValue(const char* key, int32_t value);
    bool SetBoolValue(const char* key, bool value);
    bool GetStringValue(const char* key, std::string& value) const;
    bool GetLongValue(const char* key, int32_t& value) const;
    bool GetBoolValue(const char* key, bool& value) const;

    // Builds the ports from the dialer core's port-map record.
    void Init(const uint8_t* portMap, size_t length);
    bool Start();
    // Stops everything and deletes the server; false (and nothing else)
    // before Start.
    bool Stop();

    void OnTick();
    // timerId is the id of the expired timer (0 when unknown).
    void OnTimer(int32_t parameter, uint32_t timerId = 0);
    // Sets a heartbeat timer on the thread and remembers its id, so the
    // expiry is recognised by id and not by a parameter a port id may share.
    uint32_t SetHeartbeatTimer(CThread* thread, uint32_t intervalMs, int32_t parameter);

    CSipPort* GetSipPort(int32_t portId);
    CSipPort* GetSipPortByName(const char* station);
    size_t GetPortCount();

    void UpdateCPADisabledList(const char* host, bool disabled);
    bool IsCPADisabledListEmpty();
    int32_t LookupCallResult(int32_t sipStatus, int32_t cause, int32_t callStage) const;
    // The decimal value after "=" (0 without one); modifies the text.
    static int32_t ParseKeyValue(char* text);
    void SetPortThrottle(double throttle);
    void UpdateCapacityCheckInterval(double throttle);
    // Counts a finished recording; past the quota the oldest files go.
    void AddRecordedBytes(int64_t count);
    // Lists the wave files of the working folder and adds their sizes to
    // the recorded bytes; false when the folder cannot be listed.
    bool InitRecordFiles();
    // Rescans, then deletes the oldest files until the purge amount is freed.
    void PurgeRecordFiles();
    struct RecordFile {
        std::string name;
        int64_t lastWrite = 0;  // nanoseconds since 1970
        int64_t size = 0;
    };
    std::vector<RecordFile> GetRecordFiles() const;

    // The dialer core's services and the worker threads.
    void SetCoreServices(ISipPortManager* ports, ISipEventPoster* poster,
                         ISipCampaignEventReporter* reporter);
    void SetWorkers(ISipServerWorkers* workers) { m_pWorkers = workers; }
    // The dialer core's verdict settings; without them both are on, as the
    // dialer's defaults are.
    void SetCoreSettings(ISipCoreSettings* settings) { m_pSettings = settings; }
    bool IsLowEnergyCallReporting() const;
    bool IsPianoToneInvalidNumber() const;
    void PostTelephonyEvent(const CTelephonyEvent& event);
    // Seconds since 1970; tests replace the clock.
    int64_t Now() const { return m_clock ? m_clock() : static_cast<int64_t>(::time(nullptr)); }
    void SetClock(std::function<int64_t()> clock) { m_clock = std::move(clock); }

    // The address the SIP transport binds to and the SDP and heartbeat name:
    // the configured one, else the source address of a UDP socket connected
    // towards the gateway, else the host name's first address.
    bool ResolveLocalAddress();
    void SetLocalAddress(const char* address);
    const std::string& GetLocalAddress() const { return m_strLocalAddress; }
    const std::string& GetGatewayAddress() const { return m_strGatewayAddress; }
    int32_t GetSIPServerPort() const { return m_lSIPServerPort; }
    int32_t GetSIPDialerPort() const { return m_lSIPDialerPort; }
    int32_t GetSIPServerTransportType() const { return m_lSIPServerTransportType; }
    int32_t GetSIPServerType() const { return m_lSIPServerType; }
    void SetSIPServerType(int32_t type) { m_lSIPServerType = type; }
    int32_t GetDialToneDelay() const { return m_lDialToneDelay; }
    int32_t GetNoCPADetectionTimeout() const { return m_lNoCPADetection; }
    double GetPortThrottle() const { return m_dPortThrottle; }
    int32_t GetCapacityCheckInterval() const { return m_nCapacityCheckInterval; }
    int32_t GetHBEnabled() const { return m_lHBEnabled; }
    int32_t GetHBInterval() const { return m_lHBInterval; }
    int32_t GetHBTimeout() const { return m_lHBTimeout; }
    int32_t GetHBNumTries() const { return m_lHBNumTries; }
    bool IsRunning() const { return m_bRunning; }
    ISipPortManager* GetPortManager() const { return m_pPortManager; }
    // The call-progress defaults for calls without a skill group.
    int32_t GetCPAAnalysisPeriod() const { return m_lCPAAnalysisPeriod; }
    int32_t GetCPAMinSilencePeriod() const { return m_lCPAMinSilencePeriod; }
    int32_t GetCPAMinValidSpeech() const { return m_lCPAMinValidSpeech; }
    int32_t GetCPAMaxTimeAnalysis() const { return m_lCPAMaxTimeAnalysis; }
    int32_t GetCPAMaxTermToneAnalysis() const { return m_lCPAMaxTermToneAnalysis; }
    bool IsCPADisabled() const { return m_bDisableCPA; }
    bool IsAnswerDetect() const { return m_bAnswerDetect; }
    void AddCallAttempted() { ++m_nCallsAttempted; }
    uint32_t GetCallsAttempted() const { return m_nCallsAttempted.load(); }
    void AddResourceNotAvailable() { ++m_nResourceNotAvailable; }
    uint32_t GetResourceNotAvailable() const { return m_nResourceNotAvailable.load(); }
    bool IsStarted() const { return m_bStarted; }
    CSipUAReader* GetReader() const { return m_pReader; }
    void SetHeartbeatAnswered(bool on) { m_bHBAnswered = on; }
    bool IsHeartbeatAnswered() const { return m_bHBAnswered; }
    const std::string& GetCaptureHostFilter() const { return m_strCaptureHostFilter; }
    // The heartbeat's state (0 unknown, 1 disabled, 2 up, 3 down), read by the
    // dialer core's status line on its own thread.
    int32_t GetSIPState() const { return m_nSIPState.load(); }
    void SetSIPState(int32_t state) { m_nSIPState = state; }
    void SetThrottleDown(bool on) { m_bThrottleDown = on; }
    bool IsThrottleDownEnabled() const { return m_bThrottleDown.load(); }
    ISipCampaignEventReporter* GetReporter() const { return m_pReporter; }
    const std::string& GetWorkingFolder() const { return m_strWorkingFolder; }
    // The packet capture: started at Init when enabled, watched each tick,
    // stopped at Stop. Its files go to the working folder.
    CPacketCapture& GetCapture() { return *m_pCapture; }
    uint32_t GetCPADisabledCount(const char* host);

    // Media streams terminated or recorded here, against their maxima.
    void SetRecordingLimits(int32_t maxRecordingSessions, int32_t maxMediaTerminationSessions,
                            int32_t maxPurgeRecordFiles, int32_t maxAllRecordFiles);
    void SetRecordingAnalysis(bool enabled) { m_bRecordingAnalysis = enabled; }
    bool IsRecordingAnalysis() const { return m_bRecordingAnalysis; }
    int32_t GetMaxRecordingSessions() const { return m_lMaxRecordingSessions; }
    int32_t GetMaxMediaTerminationSessions() const { return m_lMaxMediaTerminationSessions; }
    // False, counting nothing, when the maximum is reached.
    bool TryAddRecordingSession();
    bool TryAddMediaTerminationSession();
    void ReleaseRecordingSession();
    void ReleaseMediaTerminationSession();
    int32_t GetRecordingSessions() const { return m_nRecordingSessions.load(); }
    int32_t GetMediaTerminationSessions() const { return m_nMediaTerminationSessions.load(); }
    int64_t GetRecordedBytes() const;
    int64_t GetRecordQuota() const { return m_llRecordQuota; }
    int64_t GetPurgeAmount() const { return m_llPurgeAmount; }
    // Where recordings go and are counted; the process's current folder,
    // elsewhere only in tests.
    void SetWorkingFolder(const std::string& folder);
    int32_t GetCPAActiveThreshold() const { return m_lCPAActiveThreshold; }
    int32_t GetCPAMinNoiseFloor() const { return m_lCPAMinNoiseFloor; }
    int32_t GetCPAMaxNoiseFloor() const { return m_lCPAMaxNoiseFloor; }
    // Makes the analysis manager of a terminated or recorded call; without
    // one this build declines every stream.
    void SetCPAManagerFactory(SipCPAManagerFactory factory) { m_cpaFactory = std::move(factory); }
    std::unique_ptr<ISipCPAManager> CreateCPAManager(CSipPort* port);

    // The digest password of the SIP side: the dialer core reads it from the
    // store (LoadSipDigestPassword) and sets it before Start.
    void SetDigestPassword(const std::string& password);
    std::string GetDigestPassword() const;
    // The password stored under the key (the default while none is stored).
    // One stored but unreadable is not replaced by the default: the server
    // answers challenges with no password and Start reports it.
    void LoadDigestPassword(RegistryKey& key);
    bool DigestPasswordUnreadable() const { return m_bDigestPasswordUnreadable; }

private:
    void CreatePort(ISipCorePort* core, int32_t id, const char* station);

    static CSipUATelephonyServer* s_pInstance;

    // The values below are set by key (or directly) from the dialer core's
    // threads, also while the SIP threads run and read them: atomics.
    std::string m_strGatewayAddress;
    std::string m_strVRQSAddress;
    std::string m_strLocalAddress;
    std::atomic<int32_t> m_lSIPServerPort{5060};
    std::atomic<int32_t> m_lSIPDialerPort{0};
    std::atomic<int32_t> m_lSIPServerTransportType{1};
    std::atomic<int32_t> m_lSIPServerType{0};
    std::atomic<bool> m_bDisableCPA{false};
    std::atomic<bool> m_bAnswerDetect{true};
    std::atomic<int32_t> m_lCPAActiveThreshold{0};
    std::atomic<int32_t> m_lCPAAnalysisPeriod{0};
    std::atomic<int32_t> m_lCPAMinSilencePeriod{0};
    std::atomic<int32_t> m_lCPAMinNoiseFloor{0};
    std::atomic<int32_t> m_lCPAMaxNoiseFloor{0};
    std::atomic<int32_t> m_lCPANoiseThresholdPeriod{0};
    std::atomic<int32_t> m_lCPAMinValidSpeech{0};
    std::atomic<int32_t> m_lCPAMaxTimeAnalysis{0};
    std::atomic<int32_t> m_lCPAMaxTermToneAnalysis{0};
    std::atomic<int32_t> m_lRTPStart{0};
    std::atomic<int32_t> m_lTOS{0};
    std::atomic<int32_t> m_lNoCPADetection{0};
    std::atomic<int32_t> m_lDialToneDelay{0};
    std::atomic<int32_t> m_lMaxRecordingSessions{100};
    std::atomic<int32_t> m_lMaxMediaTerminationSessions{200};
    std::atomic<int64_t> m_llPurgeAmount{100000000};
    std::atomic<int64_t> m_llRecordQuota{500000000};
    std::string m_strWorkingFolder = ".";
    std::atomic<bool> m_bRecordingAnalysis{false};
    std::atomic<int32_t> m_nRecordingSessions{0};
    std::atomic<int32_t> m_nMediaTerminationSessions{0};
    SipCPAManagerFactory m_cpaFactory;
    int64_t m_llRecordedBytes = 0;  // guarded by m_csServer, as is the list
    std::vector<RecordFile> m_recordFiles;
    std::string m_strCaptureHostFilter;
    std::unique_ptr<CPacketCapture> m_pCapture;
    CThreadTimer* m_pTimer = nullptr;
    std::atomic<int32_t> m_lHBEnabled{-1};
    std::atomic<int32_t> m_lHBInterval{1};
    std::atomic<int32_t> m_lHBTimeout{0};
    std::atomic<int32_t> m_lHBNumTries{0};
    std::atomic<bool> m_bHBAnswered{false};  // set by the user-agent thread
    // Set from the enabling thread too, read by the dispatch thread.
    std::atomic<uint32_t> m_uHBSendTimer{0};
    std::atomic<uint32_t> m_uHBTimeoutTimer{0};
    std::unordered_map<int32_t, std::unique_ptr<CSipPort>> m_ports;
    mutable CriticalSection m_csServer;  // the port map and the CPA-disabled list
    bool m_bRunning = false;
    bool m_bStarted = false;
    std::atomic<int32_t> m_lNumChannels{0};
    std::atomic<int32_t> m_lCANoSignal{0};
    std::atomic<int32_t> m_lCANoAnswer{0};
    std::atomic<double> m_dPortThrottle{15.0};
    std::string m_strDialerName;
    std::string m_strPortIndexes;
    std::atomic<int32_t> m_lDialerId{0};
    std::list<std::pair<std::string, uint32_t>> m_cpaDisabledHosts;
    int32_t m_nTickCounter = 0;
    int32_t m_nCapacityCheckInterval = 333;

    CSipUAReader* m_pReader = nullptr;
    ISipPortManager* m_pPortManager = nullptr;
    ISipEventPoster* m_pPoster = nullptr;
    ISipCampaignEventReporter* m_pReporter = nullptr;
    ISipServerWorkers* m_pWorkers = nullptr;
    std::atomic<ISipCoreSettings*> m_pSettings{nullptr};
    std::function<int64_t()> m_clock;
    std::atomic<uint32_t> m_nCallsAttempted{0};
    std::atomic<uint32_t> m_nResourceNotAvailable{0};
    std::string m_strDigestPassword = SIP_DIGEST_PASSWORD_DEFAULT;
    bool m_bDigestPasswordUnreadable = false;
    std::atomic<int32_t> m_nSIPState{0};
    std::atomic<bool> m_bThrottleDown{true};
};
