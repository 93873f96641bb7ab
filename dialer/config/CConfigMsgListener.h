// The dialer's tunables from its registry key: read at start-up with the
// default written back for most missing values, the process stopped when an
// essential value is missing, and the key watched so that a change is read
// again on the next dispatch tick and pushed to the components. Also the
// operator's configuration dump.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>

#include "dialer/base/DialerComponents.h"
#include "dialer/cmlink/CMMessages.h"
#include "dialer/config/CPortMapCollector.h"
#include "dialer/config/SkillGroupRecord.h"
#include "logging/OVLPlatformMessages.h"
#include "platform/Registry.h"
#include "runtime_base/RegistryKey.h"

enum class TunableGroup { BASE, MR, SIP, IP };
enum class TunableKind { REQUIRED, OPTIONAL, KEEP, TEXT };

enum class Tunable : int {
#define TUNABLE(group, name, kind, def, min, max, field, line) name,
#include "dialer/base/DialerRegistryTunables.def"
#undef TUNABLE
    Count
};
inline constexpr int kTunableCount = static_cast<int>(Tunable::Count);

struct TunableRow {
    TunableGroup group;
    const char* name;
    TunableKind kind;
    int32_t def;
    uint32_t min;
    uint32_t max;  // a clamp when non-zero
    const char* field;
    int line;
};
const TunableRow& GetTunableRow(Tunable t);

// Resolves a host name to a dotted IPv4 address; false with an error code
// when it cannot. The transport's look-up unless a test replaces it.
using SipHostResolver = bool (*)(const char* host, std::string* dotted, uint32_t* error);

class CDispatchBase;
class CMRManager;
class ISipUATelephonyServer;

inline constexpr int32_t kConfigMsgTick = 9996;

class CConfigMsgListenerBase {
public:
    explicit CConfigMsgListenerBase(DialerComponents* components);
    virtual ~CConfigMsgListenerBase();
    CConfigMsgListenerBase(const CConfigMsgListenerBase&) = delete;
    CConfigMsgListenerBase& operator=(const CConfigMsgListenerBase&) = delete;

    // Opens the dialer key and reads it; an unopenable key is fatal.
    void initRegistry();
    virtual void ReadRegistry();
    // The registry part of the listener's tick: one re-read when the key's
    // values changed since the watch was last set up.
    void OnRegistryTick();

    void DumpConfig(std::string& out);

    // The dialer state lives in the dispatch thread; without one (tests)
    // the listener keeps it.
    void SetDispatch(CDispatchBase* dispatch) { m_pDispatch = dispatch; }
    int32_t GetDialerState() const;
    void SetDialerState(int32_t state);

    // Ticks (9996), CTI call records (130) and campaign-manager records
    // (140, data: the payload, param1: its length). Dispatch thread only.
    void OnMessage(int32_t id, const void* data, int32_t param1, int32_t param2);

    virtual void ProcessSkillGroups(const uint8_t* payload, size_t length);
    virtual void DeleteSkillGroups(const uint8_t* payload, size_t length);
    virtual void ProcessPortMap(const uint8_t* payload, size_t length) {
        (void)payload, (void)length;
    }
    virtual void ProcessDialer(const uint8_t* payload, size_t length);
    virtual void ProcessActiveDialers(const uint8_t* payload, size_t length);
    virtual void ReleaseSkillGroupRecords(const uint8_t* payload, size_t length);
    virtual void ProcessCallback(const uint8_t* payload, size_t length);
    virtual void QueryDialerAgents(const uint8_t* payload, size_t length);
    virtual void ProcessActivateDialer(const uint8_t* payload, size_t length) {
        (void)payload, (void)length;
    }
    virtual void ProcessCongestionUpdate(const uint8_t* payload, size_t length) {
        (void)payload, (void)length;
    }

    bool IsLinkUp() const { return m_bLinkUp; }
    bool IsDialerConfigured() const { return m_bConfigured; }
    bool IsPortMapConfigured() const { return m_bPortMapConfigured; }
    bool IsCTISessionOpen() const { return m_bCTISessionOpen; }
    bool DialerConfigReceived() const { return m_bDialerConfigReceived; }
    bool CallbackConfigReceived() const { return m_bCallbackConfigReceived; }
    bool SkillGroupsReceived() const { return m_bSkillGroupsReceived; }
    int32_t GetDialerType() const { return m_nDialerType; }
    double GetPortThrottle() const { return m_dPortThrottle; }
    int32_t GetCongestionLevel() const { return m_nCongestionLevel; }
    const CMDialerConfig& GetDialerConfig() const { return m_dialerConfig; }
    const CallbackConfiguration& GetCallbackConfig() const { return m_callbackConfig; }

    // The value in use (clamped, adjusted, instance offset included).
    int32_t Get(Tunable t) const {
        return m_values[static_cast<int>(t)].load(std::memory_order_relaxed);
    }
    const std::string& GetSwitchPrefix() const { return m_switchPrefix; }
    const std::string& GetDebugPhone() const { return m_debugPhone; }
    DialerDistributorConfig GetDistributorConfig() const;
    bool IsBlindTransfer() const { return true; }
    int32_t GetReadCount() const { return m_nReads; }

protected:
    void ReadBase();
    // Reads one number by its row: required, optional (written back),
    // kept default, clamp.
    int32_t ReadNumber(Tunable t, const char* file, int32_t defaultValue);
    int32_t ReadNumber(Tunable t, const char* file) {
        return ReadNumber(t, file, GetTunableRow(t).def);
    }
    // A required text; missing is fatal. At most maxChars kept. A store
    // that cannot be read keeps `kept` (the text in use) once it was read.
    std::string ReadRequiredText(Tunable t, const char* file, size_t maxChars,
                                 const std::string& kept);
    // A text with a default, written back when missing (or empty, if asked).
    std::string ReadOptionalText(const char* name, const char* def, size_t maxChars,
                                 bool writeBackEmpty, const std::string& kept);
    // After a failed read: true (and a log line) when the store failed, not
    // when the value is absent or of another form.
    bool StoreFault(const char* name);
    void Set(Tunable t, int32_t v) {
        m_values[static_cast<int>(t)].store(v, std::memory_order_relaxed);
    }
    virtual void DumpIP(std::string& out) const { (void)out; }
    // The dialer name the registration carries.
    virtual std::string ConfiguredDialerName() const { return {}; }

    // Sets up the change watch: once a value of the key changes after this
    // point, the change event is set (from a waiting thread, so the tick
    // only tests the event).
    bool WatchForChange();
    void StopWatch();

    DialerComponents* m_pComponents;
    RegistryKey m_RegistryKey;
    std::string m_keyPath;
    std::atomic<bool> m_bChanged{false};  // the change event
    struct ChangeWatch;
    std::shared_ptr<ChangeWatch> m_watch;
    // Read on any thread (start-up, the console, the dispatch thread) while a
    // store change re-reads them on the dispatch thread: each value stands alone.
    std::atomic<int32_t> m_values[kTunableCount] = {};
    std::string m_switchPrefix;
    std::string m_debugPhone;
    bool m_bDebugPhoneSet = false;
    int32_t m_nReads = 0;
    std::bitset<kTunableCount> m_read;  // values read at least once
    uint32_t m_lastRead[kTunableCount] = {};  // as stored, before clamp and offset

    // Configuration from the campaign manager.
    CDispatchBase* m_pDispatch = nullptr;
    int32_t m_nDialerState = 0;  // without a dispatch thread
    bool m_bPortMapConfigured = false;
    bool m_bConfigured = false;
    bool m_bLinkUp = false;
    bool m_bCTISessionOpen = false;
    bool m_bDialerConfigReceived = false;
    bool m_bCallbackConfigReceived = false;
    bool m_bSkillGroupsReceived = false;
    int32_t m_nDialerType = CM_DIALER_TYPE_SIP;
    CMDialerConfig m_dialerConfig;
    uint8_t m_rawDialerConfig[CMDialerConfig::kSize] = {};
    CallbackConfiguration m_callbackConfig;
    double m_dPortThrottle = 15.0;
    int32_t m_nCongestionLevel = 100;
    std::unique_ptr<IFailoverMonitor> m_failover;

private:
    void SendClientEventReport(int32_t campaignManagerUp);
};

class CConfigMsgListener : public CConfigMsgListenerBase, public IConfigMessageHandler {
public:
    explicit CConfigMsgListener(DialerComponents* components = &GetDialerComponents());
    ~CConfigMsgListener() override;

    // IConfigMessageHandler, for the dispatch thread.
    void OnHUXMessage(const HuxEventRecord& record) override;
    void OnCallEvent(CCall* call) override;
    void OnTick() override { OnMessage(kConfigMsgTick, nullptr, 0, 0); }
    void OnRegistrationComplete(void* data, int32_t length) override;
    bool IsConfigured() override { return m_bConfigured; }
    bool IsPortMapComplete() override { return m_portMap.IsComplete(); }
    int32_t GetPortMapCount() override { return m_portMap.Count(); }
    void DumpReceivedConfig(std::string& out) override;

    void ProcessPortMap(const uint8_t* payload, size_t length) override;
    void ProcessDialer(const uint8_t* payload, size_t length) override;
    void ProcessActivateDialer(const uint8_t* payload, size_t length) override;
    void ProcessCongestionUpdate(const uint8_t* payload, size_t length) override;
    // The effective dial rate, at least the minimum, to the SIP server and
    // the port manager.
    void SetPortThrottle(double rate);
    const CPortMapCollector& GetPortMap() const { return m_portMap; }
    bool IsMRConfigured() const { return m_bMRConfigured; }

    // initRegistry, then the SIP dialer's part once more.
    void Start();
    void ReadRegistry() override;
    void ReadRegistry_IP();

    // "WinDumpProcessID": the running packet-capture program (0 written back
    // when missing).
    int32_t GetWinDumpProcessID();
    void SetWinDumpProcessID(int32_t pid);

    const std::string& GetSIPServerAddress() const { return m_sipServerAddress; }
    const std::string& GetDialerName() const { return m_dialerName; }
    const std::string& GetCaptureOptions() const { return m_captureOptions; }
    const std::string& GetCPAMaxToneSTDEV() const { return m_cpaMaxToneStdev; }
    const std::string& GetPersonalCallbackDN() const { return m_personalCallbackDN; }
    // The call-control server of the phone back-end (dialer type 2).
    const std::string& GetRQSServerAddress() const { return m_rqsServerAddress; }
    uint32_t GetPeripheralID() const { return m_uiPeripheralID; }
    bool IsMRSecure() const { return m_bMRSecure; }
    // SIPDialerPortBaseNumber plus the instance number.
    int32_t GetSIPDialerPort() const;

    static void SetHostResolver(SipHostResolver resolver);

protected:
    void DumpIP(std::string& out) const override;
    std::string ConfiguredDialerName() const override { return m_dialerName; }

private:
    void ReadSipServerAddress();
    void ApplyToSipServer();

    void ConfigureSipServer();
    // Dialer type 2: the phone back-end's values, then its start.
    void ConfigureSoftphoneServer();
    // The tunables the SIP server takes, the same at the port map and on a store change.
    enum class SipPushStage : uint8_t { BeforeStart, AfterStart };
    void PushSipTunables(ISipUATelephonyServer* sip, SipPushStage stage);
    // The listening address, TLS material and allowed peers from the store,
    // handed to the media-routing manager before each Configure.
    void ApplyMRLinkSettings(CMRManager& manager);

    CPortMapCollector m_portMap;
    bool m_bMRConfigured = false;
    uint32_t m_uiPeripheralID = 0;
    bool m_bMRRead = false;
    bool m_bMRSecure = false;
    std::string m_sipServerAddress;
    std::string m_dialerName;
    std::string m_captureOptions;
    std::string m_cpaMaxToneStdev;
    std::string m_personalCallbackDN;
    std::string m_rqsServerAddress;
};
