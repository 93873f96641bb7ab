// The components the dispatch thread routes to. Each is owned by the part
// of the dialer that creates it (configuration from the campaign manager,
// the port manager, ...); here they are seen only through the operations
// the dispatch thread, the configuration and the shut-down need. A null
// pointer means the component does not exist (yet): its messages are logged
// and dropped, its part of the status line shows it absent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "events/CEventDistributor.h"

struct HuxEventRecord;
class CCall;
class CCustomer;
class CPort;
class CSkillGroup;

// The distributor's tunables, in the order they are handed over.
struct DialerDistributorConfig {
    int32_t dwTimeToCTIBeginCall = 0;
    int32_t dwTimeToRing = 0;
    int32_t dwTimeToHold = 0;
    int32_t dwTimeToReserve = 0;
    int32_t dwTimeToTransfer = 0;
    int32_t dwTimeToWaitForCTIResp = 0;
    int32_t dwAgentOptimization = 0;
    int32_t dwTestNumberMaxDigits = 0;
    int32_t dwReclassifyTransferFailures = 0;
    int32_t dwSetAgentsReadyOnResvDrop = 0;
    int32_t dwEnableEnhancedTCDReporting = 0;
    std::string pSwitchPrefix;
    int32_t dwTimeToWaitForNetworkEstablished = 0;
    int32_t dwDirectAgentDial = 0;
    int32_t dwOverrideNetworkTones = 0;
    int32_t dwAnswrTrnsfrUsingAgentPhone = 0;  // always 0 in this dialer
    int32_t dwPreviewReservationTimeout = 0;
    int32_t dwEnableAutoAcceptFeature = 0;
    int32_t dwMaxAttemptedCalls = 0;
    int32_t dwEnableCanceledInAbandonedRate = 0;
    int32_t dwInitAttemptedCalls = 0;
    int32_t dwInitAbandonedRateSensitivity = 0;
};

// A personal callback to run (2065): handed to the distributor's OnMessage
// by pointer, on the dispatch thread, never queued. The distributor takes
// over the two ports and the record.
inline constexpr int32_t DISTRIBUTOR_MSG_CALLBACK_REQUEST = 2065;
struct DistributorCallbackRequest {
    CSkillGroup* group = nullptr;
    char mode[2] = {};
    char type[2] = {};
    int32_t count = 1;
    CPort* reservationPort = nullptr;  // owner 1025
    CPort* dialerPort = nullptr;       // owner 1045
    CCustomer* record = nullptr;
};

// Which of the distributor's maintenance events a step looks at.
enum class MaintenanceEvent { DisconnectMR, WaitForShutdown };

class IDialerDistributor {
public:
    virtual ~IDialerDistributor() = default;
    // Telephony events (120), call records (130), timers and requests.
    virtual void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) = 0;
    virtual int32_t GetRegisteredPortCount() = 0;
    virtual void DialerDisconnectHandler() = 0;
    virtual void StartRestrictiveDialingThread() = 0;
    virtual bool IsValidHandle(MaintenanceEvent which) = 0;
    virtual void SignalEvent(MaintenanceEvent which) = 0;
    virtual void Dump(bool on, std::string& out) = 0;
    virtual void SetConfig(const DialerDistributorConfig& config) = 0;
    // What the campaign manager's configuration gives the distributor.
    virtual void SetDialingTexts(const char* prefixDigits, const char* localAreaCodes,
                                 const char* longDistancePrefix, bool tenDigitDial) {
        (void)prefixDigits, (void)localAreaCodes, (void)longDistancePrefix, (void)tenDigitDial;
    }
    virtual void SetTimeToWaitForMRIResponse(int32_t seconds) { (void)seconds; }
    virtual void SetPortMap(int32_t portCount, int32_t dialerId) {
        (void)portCount, (void)dialerId;
    }
    // Queues message 2200 once every port has its station.
    virtual void SendStationTable() {}
    // Calls the desktop monitor is following; 0 without one.
    virtual int32_t GetMonitoredCallCount() { return 0; }
    // Whether reserve and dial requests can be acted on now (media routing,
    // stations, CTI peripheral, SIP side and configuration all there).
    virtual bool IsReady() { return false; }
    // Whether a personal callback handed over (2065) has a reservation to
    // run it; until then its record stays in its group.
    virtual bool CanRunCallbacks() { return false; }
};

class ICustomerManager {
public:
    virtual ~ICustomerManager() = default;
    virtual void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) = 0;
    // Releases the records of every skill group.
    virtual void ReleaseAllRecord() = 0;
    virtual void SetTimes(int32_t timeToWaitForRecord, int32_t timeToRetryCustomerRequest,
                          int32_t skillGroupQueryDelay) = 0;
    // The dialer's peripheral ID from its configuration, written into every
    // regular record as it arrives.
    virtual void SetPeripheralID(int32_t peripheralID) { (void)peripheralID; }
};

// The skill-group pacing monitor.
class ISkillGroupMonitor {
public:
    virtual ~ISkillGroupMonitor() = default;
    virtual void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) = 0;
    virtual void SetConfig(int32_t custRecReadyRequestToServer, int32_t skillGroupQueryDelay) = 0;
};

class ISkillGroupManager {
public:
    virtual ~ISkillGroupManager() = default;
    // One group's records, a line each; empty when it holds none or there is
    // no such group.
    virtual void DumpSkillGroup(int32_t skillGroupID, std::string& out) = 0;
    // The header and one statistics line per group; false when no group is
    // configured.
    virtual bool DumpStatistics(std::string& out) = 0;
    // Asks for 0 agents for predictive and progressive groups without idle records.
    virtual void ReleaseReservationsOfEmptyGroups() = 0;
};

// The CTI failover monitor: -1 none, 0 side A, 1 side B.
class IFailoverMonitor {
public:
    virtual ~IFailoverMonitor() = default;
    virtual void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) = 0;
    virtual int32_t GetActiveSide() = 0;
    virtual int32_t GetStandbySide() = 0;
};

class IPortManager {
public:
    virtual ~IPortManager() = default;
    virtual int32_t GetBlockedPortCount() = 0;
    virtual bool AreAllPortsFree() = 0;
    virtual void ClearAllPorts() = 0;
    virtual void DumpPort(int32_t port, bool verbose, std::string& out) = 0;
    virtual void DumpPorts(bool verbose, std::string& out) = 0;
    virtual void SetThrottleTime(int32_t seconds) = 0;
    virtual void SetStuckPortTime(int32_t seconds) = 0;
    virtual void SetPendingCuDialPortFactor(int32_t factor) = 0;
    // The ports of a complete port map ({220, count, 0, entries}).
    virtual void Init(const uint8_t* portMap, size_t length) { (void)portMap, (void)length; }
    virtual void SetHangupTime(int32_t seconds) { (void)seconds; }
    virtual void SetPortThrottle(double callsPerSecond) { (void)callsPerSecond; }
    // Every port to the state that asks for its device (the port-map check).
    virtual void QueryAllDevices() {}
};

// Port statistics (half-hour records).
class IPortGroupStats {
public:
    virtual ~IPortGroupStats() = default;
    virtual void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) = 0;
};

class IPerfMetrics {
public:
    virtual ~IPerfMetrics() = default;
    virtual void Update() = 0;
    virtual void Reset() = 0;
    virtual void DumpPerfMon(std::string& out) = 0;
};

class IPersonalCallback {
public:
    virtual ~IPersonalCallback() = default;
    virtual void WakeUp() = 0;
    virtual void SetEnabled(bool enabled) = 0;
    // The personal-callback configuration (message 500, 28 bytes).
    virtual void Configure(const uint8_t* message, size_t length) { (void)message, (void)length; }
};

class IStatisticFeed {
public:
    virtual ~IStatisticFeed() = default;
    virtual void SetRealTimePortFeed(bool runs) = 0;
};

// Configuration from the campaign manager: the messages it acts on and the
// state the status line and the dump read.
class IConfigMessageHandler {
public:
    virtual ~IConfigMessageHandler() = default;
    virtual void OnHUXMessage(const HuxEventRecord& record) = 0;
    virtual void OnCallEvent(CCall* call) = 0;
    // Registration on the tick.
    virtual void OnTick() = 0;
    // Message 2200: every port's station is assigned.
    virtual void OnRegistrationComplete(void* data, int32_t length) = 0;
    virtual bool IsConfigured() = 0;
    virtual bool IsPortMapComplete() = 0;
    virtual int32_t GetPortMapCount() = 0;
    // The dump's first four sections (configuration, callbacks, skill
    // groups, port map).
    virtual void DumpReceivedConfig(std::string& out) = 0;
};

// The campaign-manager link as the dispatch thread and the reporter use it.
class ICampaignManagerSender {
public:
    virtual ~ICampaignManagerSender() = default;
    // Sends one message on the current link; false when it was not sent.
    virtual bool SendToCampaignManager(const uint8_t* message, size_t length) = 0;
};

class ICampaignManagerSideSwitch {
public:
    virtual ~ICampaignManagerSideSwitch() = default;
    // 'A', 'B', or 'X' while no side is connected.
    virtual char GetCurrentSide() = 0;
    // Registration (180) on the current side; false when it was not sent.
    virtual bool SendRegistration(uint16_t dialerType, const char* dialerName,
                                  int32_t dialerState) {
        (void)dialerType, (void)dialerName, (void)dialerState;
        return false;
    }
};

// The dialer main object, as the dispatch thread calls it.
class IDialerControl {
public:
    virtual ~IDialerControl() = default;
    virtual void SetState(int32_t state) = 0;
    virtual bool SignalShutdown() = 0;
};

class CConfigMsgListener;

// Made by the failover monitor's library when the first configuration
// arrives; without one the dialer runs without CTI failover.
using FailoverMonitorFactory = IFailoverMonitor* (*)();
// Made by the dialer when the first configuration arrives, after the CTI
// client's request builder.
using DistributorFactory = IDialerDistributor* (*)();

// The process-wide pointers: set when a component is created, cleared when
// it goes; read without a lock, each as one atomic word.
struct DialerComponents {
    std::atomic<IDialerControl*> dialer{nullptr};
    std::atomic<CConfigMsgListener*> configListener{nullptr};
    std::atomic<IConfigMessageHandler*> configMessages{nullptr};
    std::atomic<IDialerDistributor*> distributor{nullptr};
    std::atomic<ICustomerManager*> customerManager{nullptr};
    std::atomic<ISkillGroupMonitor*> skillGroupMonitor{nullptr};
    std::atomic<ISkillGroupManager*> skillGroupManager{nullptr};
    std::atomic<IFailoverMonitor*> failover{nullptr};
    std::atomic<IPortManager*> portManager{nullptr};
    std::atomic<IPortGroupStats*> portStats{nullptr};
    std::atomic<IPerfMetrics*> perfMetrics{nullptr};
    std::atomic<IPersonalCallback*> personalCallback{nullptr};
    std::atomic<IStatisticFeed*> statisticFeed{nullptr};
    std::atomic<ICampaignManagerSender*> sender{nullptr};
    std::atomic<ICampaignManagerSideSwitch*> sideSwitch{nullptr};
    std::atomic<FailoverMonitorFactory> createFailover{nullptr};
    std::atomic<DistributorFactory> createDistributor{nullptr};
};

DialerComponents& GetDialerComponents();
