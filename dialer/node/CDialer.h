// The dialer main object: creates every component in a fixed order, blocks
// the main thread until a shut-down or maintenance signal, then stops the
// components in a fixed order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "dialer/base/DialerComponents.h"
#include "platform/Event.h"

class CDispatch;
class CConfigMsgListener;
class CHUXSocket;
class CHUXClient;
class CDialerHUXRecover;
class CCampaignManagerLink;
class CDialerSkillGroupServices;
class CDialerPortStatsEnvironment;
class CDialerPerfSources;
class CPortManagerPacingCounts;
class CSkillGroupMonitor;
class CDebugger;
class CPersonalCallback;

class CDialer : public IDialerControl {
public:
    CDialer(const char* registryBase, const char* side,
            DialerComponents* components = &GetDialerComponents());
    ~CDialer() override;
    CDialer(const CDialer&) = delete;
    CDialer& operator=(const CDialer&) = delete;

    // Start-up, wait, shut-down (main thread).
    void Run();

    // Stores the state as the node-manager maintenance state too.
    void SetState(int32_t state) override;
    int32_t GetState() const { return m_nMaintenanceState.load(); }
    bool SignalShutdown() override;
    bool SignalMaintenance();
    void WaitForSignals();
    void EnterMaintenance();

    // Side B's socket and client stay empty when "CMServerB" is not set.
    bool ConnectCampaignManager(std::shared_ptr<CHUXSocket>* socketA,
                                std::shared_ptr<CHUXClient>* clientA,
                                std::shared_ptr<CHUXSocket>* socketB,
                                std::shared_ptr<CHUXClient>* clientB);
    bool ReadRegistry(std::string* serverA, std::string* serverB, int32_t* heartbeat);
    bool CreateCampaignManagerLink(const std::string& server, int32_t heartbeat, int32_t port,
                                   std::shared_ptr<CHUXSocket>* socket,
                                   std::shared_ptr<CHUXClient>* client);

private:
    void StartUp();
    void ShutDown();
    void StartPorts();
    void StopPorts();
    void StartPerfMetrics();
    void StopPerfMetrics();

    DialerComponents* m_pComponents;
    char m_szRegistryBase[255] = {};
    char m_szSide[255] = {};
    Event m_shutdownEvent{false, false};
    Event m_maintenanceEvent{false, false};
    std::atomic<int32_t> m_nMaintenanceState{12};
    std::unique_ptr<Event> m_commandDone;

    // The run's shares of the campaign-manager sides.
    std::shared_ptr<CHUXSocket> m_socketA;
    std::shared_ptr<CHUXClient> m_clientA;
    std::shared_ptr<CHUXSocket> m_socketB;
    std::shared_ptr<CHUXClient> m_clientB;
    std::unique_ptr<CDialerHUXRecover> m_recover;
    std::unique_ptr<CCampaignManagerLink> m_link;
    std::unique_ptr<CDialerSkillGroupServices> m_services;
    std::unique_ptr<CConfigMsgListener> m_configListener;
    std::unique_ptr<CDispatch> m_dispatch;
    std::unique_ptr<CPersonalCallback> m_personalCallback;
    std::unique_ptr<CDialerPortStatsEnvironment> m_portStatsEnv;
    std::unique_ptr<CDialerPerfSources> m_perfSources;
    std::unique_ptr<CPortManagerPacingCounts> m_pacingCounts;
    std::unique_ptr<CSkillGroupMonitor> m_skillGroupMonitor;
    std::unique_ptr<CDebugger> m_debugger;
};

// The current dialer object, null before it exists and after it is deleted.
std::atomic<CDialer*>& DialerPointer();
