// Follows the customer calls handed to agents: talk, wrap-up and the end of
// the call, the results and callbacks the agent's desktop sends, and the
// record's way back to the customer manager once the call is over. Its
// count of followed calls is the talking-agents figure. Dispatch thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "dialer/dialing/CCustomerDialerBase.h"
#include "dialer/dialing/CDialClassBase.h"

class CCallManager;
class CCTIAdapter;
class CCustomer;
class CDialerDistributor;
class CPortManager;
class CStatisticFeed;

// A callback time from the desktop: "Callback" and a separator, then the
// date as MMDDYYYY, a blank and the time as H:MM.
struct CallbackTime {
    int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0;
};
// False, with the reason, for a text that is not a valid callback time.
bool ParseCallbackTime(const char* text, CallbackTime& out, std::string& why);

struct DesktopMonitorConfig {
    int32_t autoAnswerCall = 1;
    bool blindTransferMode = false;
    bool enhancedTCDReporting = false;
    bool optimizeAgentAvailability = false;
    uint32_t timeToRingCustomer = 0;
};

struct DesktopMonitorServices {
    CCTIAdapter* cti = nullptr;
    CCallManager* callManager = nullptr;
    CStatisticFeed* feed = nullptr;
    CDialerDistributor* parent = nullptr;
    CPortManager* ports = nullptr;  // may be null: callback phones are then unchecked
    // The call instance of a finished call to the dispatch thread (2010).
    std::function<void(int32_t id, void* object)> post;
    // Seconds since 1970.
    std::function<int64_t()> now;
    // The settings as they are now: the store's values change while the
    // dialer runs. Without it the constructor's settings stay.
    std::function<DesktopMonitorConfig()> config;
};

class CDesktopMonitor : public IDesktopMonitor, public ICallHandOver {
public:
    // A missing collaborator is a fatal assertion.
    CDesktopMonitor(DesktopMonitorServices services, DesktopMonitorConfig config);
    ~CDesktopMonitor() override;

    void SetConfig(const DesktopMonitorConfig& config) { m_Config = config; }
    // The settings in use.
    DesktopMonitorConfig GetConfig() const { return m_s.config ? m_s.config() : m_Config; }

    bool AddCallInstance(CCallInstance* instance, const char* instrument) override;
    void OnCTIEvent(CCall* call);
    void ClearCall(CCall* call);
    void RemoveAll();
    void DumpCalls(std::string& out);
    void SetResult(CCallInstance* instance, int32_t result, uint16_t disposition);

    // IDesktopMonitor
    void OnCallRecord(CCall* call) override { OnCTIEvent(call); }
    void OnThreadWakeup() override;
    void OnCTIDisconnect() override { RemoveAll(); }
    int32_t GetCallCount() override { return static_cast<int32_t>(m_Calls.size()); }
    void DumpTalkingAgents(std::string& out, bool) override { DumpCalls(out); }
    CCallInstance* FindCallInstance(int32_t callId) override;

private:
    void OnCallEstablishedEvent(CCall* call, CCallInstance* instance);
    void OnCallClearedEvent(CCall* call, CCallInstance* instance);
    void OnEndCallEvent(CCall* call, CCallInstance* instance);
    void OnFailedEvents(CCall* call, CCallInstance* instance);
    void OnCallDataUpdateEvent(CCall* call, CCallInstance* instance);
    void StoreCallBackTime(CCallInstance* instance, CCall* call, CCustomer* record);
    void ValidateAndStoreCallbackPhone(CCallInstance* instance, CCustomer* record,
                                       const char* number);
    bool AnswerAtAgent(CCallInstance* instance, const char* instrument);
    // The record closes and the instance goes back to the customer manager.
    void CloseRecord(CCallInstance* instance);
    void ClearCustomerPort(CCallInstance* instance);
    int64_t Now() const;
    int32_t DialerType() const;

    DesktopMonitorServices m_s;
    DesktopMonitorConfig m_Config;
    std::map<int32_t, CCallInstance*> m_Calls;
};
