// The switchboard's shared half: its links to the rest of the dialer, the
// dialing rules, the tunables, and the operations every dial class uses for
// the customer side of a call (call results, call data, number formatting).
// Dispatch thread only, except OnTelephonyEvent.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dialer/base/DialerComponents.h"
#include "dialer/dialing/CDialClassBase.h"
#include "events/CEventListeners.h"
#include "logging/OVLPlatformMessages.h"

class CCTIAdapter;
class CCustomer;
class CPortGroupStats;
class CPortManager;

// Messages the distributor queues to the dispatch thread.
inline constexpr int32_t DIST_MSG_RELEASE_CALL_INSTANCE = 2010;
inline constexpr int32_t DIST_MSG_RELEASE_ALL_RECORDS = 2090;
inline constexpr int32_t DIST_MSG_STATIONS_ASSIGNED = 2200;

// Results outside the named customer call results.
inline constexpr int32_t kResultReservationCleared = 33;  // wake-up check
inline constexpr int32_t kResultCampaignManagerGone = 32;

// What the distributor needs of its surroundings. Each hook may be empty:
// the step is then skipped (a test or a dialer without that part).
struct DistributorEnvironment {
    // A copy of data to the dispatch thread.
    std::function<void(int32_t id, const void* data, int32_t length)> queueMessage;
    // An object's address to the dispatch thread (the call instance of
    // 2010, the skill group of 2090 where null means every group).
    std::function<void(int32_t id, void* object, int32_t param1)> queueObject;
    // An event report to the campaign manager with one text.
    std::function<void(uint32_t eventId, const char* text)> reportEvent;
    // The configuration listener exists and the campaign manager configured us.
    std::function<bool()> isCMConfigured;
    // The configuration listener exists and its campaign-manager link is up.
    std::function<bool()> isCMLinkUp;
    // "DebugPhone" and "EnableLowEnergyCallReporting".
    std::function<std::string()> debugPhone;
    std::function<int32_t()> lowEnergyCallReporting;
    // The SIP server's heartbeat state (3: failed).
    std::function<int32_t()> sipState;
    // Maintenance: the dispatch thread's dialer state, a message on the
    // current campaign-manager link, and media routing taken down.
    std::function<void(int32_t state)> setDialerState;
    std::function<bool(const uint8_t* message, size_t length)> sendToCampaignManager;
    std::function<void()> deactivateMediaRouting;
};

// The distributor's copy of the tunables it uses.
struct DialerDistConfig {
    uint32_t dwTimeToCTIBeginCall = 0;
    uint32_t dwTimeToRing = 0;
    uint32_t dwTimeToHold = 0;
    uint32_t dwTimeToReserve = 0;
    uint32_t dwTimeToTransfer = 0;
    uint32_t dwTimeToWaitForCTIResp = 0;
    bool dwAgentOptimization = false;
    uint32_t dwTestNumberMaxDigits = 0;
    bool bReclassifyTransferFailures = false;
    bool bSetAgentsReadyOnResvDrop = false;
    bool bEnableEnhancedTCDReporting = false;
    std::string pSwitchPrefix;
    uint32_t dwTimeToWaitForNetworkEstablished = 0;
    bool bDirectAgentDial = false;
    bool bOverrideNetworkTones = false;
    bool bAnswrTrnsfrUsingAgentPhone = false;
    uint32_t dwPreviewReservationTimeout = 0;
    bool bEnableAutoAcceptFeature = false;
};

class CDialerDistributorBase : public CTelephonyListener, public IDialerDistributor {
public:
    // The reservation call's variable name in the call data.
    static constexpr const char* kReservationCallName = "PYX_QM_Reservation_Call";

    CDialerDistributorBase(CPortManager* ports, CPortGroupStats* stats, CCTIAdapter* cti,
                           DistributorEnvironment environment);
    ~CDialerDistributorBase() override;

    // On the telephony side's thread: queues a copy as message 120.
    void OnTelephonyEvent(CTelephonyEvent* event) override;

    void Configure(const DialerDistConfig& config) { m_dialerDistConfig = config; }
    // Prefix digits, local area codes ("a, b, c"), long-distance prefix.
    void Config(const char* prefixDigits, const char* localAreaCodes,
                const char* longDistancePrefix, bool tenDigitDial);

    // IDialerDistributor: the configuration listener's setters.
    void SetConfig(const DialerDistributorConfig& config) override;
    void SetDialingTexts(const char* prefixDigits, const char* localAreaCodes,
                         const char* longDistancePrefix, bool tenDigitDial) override {
        Config(prefixDigits, localAreaCodes, longDistancePrefix, tenDigitDial);
    }
    void SetTimeToWaitForMRIResponse(int32_t seconds) override { m_nMRTargetTimeout = seconds; }
    int32_t GetMonitoredCallCount() override;

    // Message handling; the derived class routes first, then this step.
    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;

    // ---- call results, call data and number formatting ----
    // The number to dial. False (out empty) for a phone that is not a
    // diallable number: digits, '*', '#', a leading '+', at most 23 in all.
    bool FormatPhoneNumber(const char* phone, std::string& out, const char* campaignPrefix);
    // FormatPhoneNumber on the port's record; a number it refuses closes the
    // record as NUMBER_NOT_ALLOCATED (with the SIP side's bad-number code).
    bool FormatCustomerNumber(CPort* port, std::string& out, const char* campaignPrefix);
    uint16_t GetCallType(CPort* port);
    void SaveCustomerCallResult(CPort* port, const CTelephonyEvent& event);
    bool SendCallResult(CPort* port, uint16_t disposition);
    bool SendCallData(CPort* port, uint16_t disposition, bool send);
    void SavRouterCallKeyToCustomerRecord(CCall* call);
    // The time-zone text of a record (6 characters).
    static std::string TimeZoneText(const CCustomer* record);

    // ---- port work shared by the classes ----
    bool SetDeviceAttribute(CPort* port);
    bool ValidateStateMachine(CPort* port, int32_t expected, bool quiet);
    void HandleSetDeviceAtribute(CCall* call, CPort* port);
    void Wakeup_Callback();
    void CTIDisconnectHandler();
    void OnCallEvent();
    void DumpTalkingAgents(std::string& out, bool flag);

    // The class of the port's owner into m_pCurrentDialClass; false when the
    // owner has none (the current class is left as it was).
    virtual bool SelectDialClass(CPort* port) = 0;
    virtual void OnCTIEvent(CCall* call) = 0;

    CPortManager* GetPortManager() const { return m_pPortManager; }
    const DialerDistConfig& GetDistConfig() const { return m_dialerDistConfig; }
    const std::vector<std::string>& GetLocalAreaCodes() const { return m_localAreaCodes; }
    const std::string& GetPrefixDigits() const { return m_prefixDigits; }
    const std::string& GetLongDistancePrefix() const { return m_longDistancePrefix; }
    bool IsTenDigitDial() const { return m_bTenDigitDial != 0; }
    IDesktopMonitor* GetDesktopMonitor() const { return m_pDesktopMonitor.get(); }
    bool IsCTIPeripheralOnline() const { return m_bCTIPeripheralOnline; }
    int32_t GetMRTargetTimeout() const { return m_nMRTargetTimeout; }

protected:
    void Queue(int32_t id, const void* data, int32_t length);
    void Report(uint32_t eventId, const char* text);
    // The port's record goes back to the customer manager and the port is
    // freed: for work that no class can finish.
    void ReleasePortAndRecord(CPort* port, int32_t result);

    std::unique_ptr<IDesktopMonitor> m_pDesktopMonitor;
    CPortManager* m_pPortManager;
    CPortGroupStats* m_pPortStats;
    CCTIAdapter* m_pCTIAdapter;
    CDialClassBase* m_pCurrentDialClass = nullptr;
    std::string m_prefixDigits;
    std::vector<std::string> m_localAreaCodes;
    std::string m_longDistancePrefix;
    uint8_t m_bTenDigitDial = 0;
    DialerDistConfig m_dialerDistConfig;
    struct LastMessage {
        int32_t id = 0;
        void* data = nullptr;
        int32_t param1 = 0;
        int32_t param2 = 0;
    } m_lastMessage;
    int32_t m_nMRTargetTimeout = 0;
    uint8_t m_bCTIPeripheralOnline = 0;
    DistributorEnvironment m_env;
};
