/*
 * Starts the dialer process, keeps it running until shutdown is signalled, then tears it down. Run
 * calls StartUp, WaitForSignals and ShutDown in that order. StartUp reads the registry, opens the
 * campaign-manager links, then creates and publishes the configuration listener, dispatch thread,
 * distributor and reservation environments, ports, media routing and console. Other threads reach
 * these objects through the atomic pointers in DialerComponents and the process-wide globals.
 * ShutDown clears those pointers before, or while, it destroys each object, so that no hook or
 * lambda is left pointing at a freed dispatcher, listener or link.
 */
#include "dialer/node/CDialer.h"

#include <cstring>
#include <new>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerGlobals.h"
#include "dialer/cmlink/CCampaignEventReporter.h"
#include "dialer/cmlink/CDialerHUXRecover.h"
#include "dialer/cmlink/CHUXClient.h"
#include "dialer/cmlink/CHUXSocket.h"
#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/cmlink/CampaignManagerLink.h"
#include "dialer/config/CConfigMsgListener.h"
#include "dialer/dialing/CDialerDistributor.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/dispatch/DialerSoftphone.h"
#include "dialer/model/CCustomerManager.h"
#include "dialer/model/CPortGroupStats.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/model/CSkillGroupMonitor.h"
#include "dialer/node/DialerSipServices.h"
#include "dialer/node/DialerSkillGroupServices.h"
#include "dialer/node/ReservationClasses.h"
#include "dialer/operations/CDebugger.h"
#include "dialer/operations/CPersonalCallback.h"
#include "dialer/operations/CRestrictiveDialing.h"
#include "dialer/stats/CDialerPerfMetrics.h"
#include "dialer/stats/DialerPerfSources.h"
#include "logging/OVL.h"
#include "mediarouting/CMRManager.h"
#include "platform/HostName.h"
#include "runtime/NodeManagerCommand.h"
#include "runtime_base/RegistryKey.h"
#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServices.h"

namespace {

// Each instance gets its own port, offset by instance times kPortsPerInstance. Instance 2, for
// example, uses 40032 + 80 = 40112 on side A and 41036 + 80 = 41116 on side B.
constexpr int32_t kSideAPortBase = 40032;
constexpr int32_t kSideBPortBase = 41036;
constexpr int32_t kPortsPerInstance = 40;
// Used when the registry has no HUXHeartbeat value or the dialer key cannot be opened.
constexpr int32_t kDefaultHeartbeat = 500;

// Copies at most 254 characters and always terminates the buffer. A null source becomes an empty
// string; longer text is cut off.
void CopyText(char (&to)[255], const char* from) {
    std::strncpy(to, from ? from : "", sizeof to - 1);
    to[sizeof to - 1] = '\0';
}

}  // namespace

// What the half-hour port statistics need of the running dialer.
class CDialerPortStatsEnvironment : public IPortStatsEnvironment {
public:
    // Holds the dispatcher and components without owning them. StopPorts detaches and destroys
    // this object before ShutDown resets the dispatcher.
    CDialerPortStatsEnvironment(CDispatch* dispatch, DialerComponents* components)
        : m_pDispatch(dispatch), m_pComponents(components) {}
    int32_t GetDialerState() override { return m_pDispatch->GetDialerState(); }
    bool IsCMConfigured() override { return m_pDispatch->IsCMConfigured(); }
    // Returns false while no sender is published, which is before StartUp stores the link and
    // after ShutDown clears it.
    bool Send(const uint8_t* message, size_t length) override {
        ICampaignManagerSender* sender = m_pComponents->sender.load();
        return sender != nullptr && sender->SendToCampaignManager(message, length);
    }

private:
    CDispatch* m_pDispatch;
    DialerComponents* m_pComponents;
};

namespace {

// Stored in DialerComponents as a factory, so the distributor is fetched only when something asks
// for it.
IDialerDistributor* CreateDialerDistributor() {
    return CDialerDistributor::GetDialerDistributor();
}

// The distributor's links to the dispatch thread, the configuration and the
// campaign manager; all its hooks run on the dispatch thread.
DistributorEnvironment MakeDistributorEnvironment(CDispatch* dispatch, CConfigMsgListener* listener,
                                                  DialerComponents* components) {
    DistributorEnvironment env;
    // Every lambda here captures raw pointers by value. They are valid only while the dispatcher
    // and listener live, which is why ShutDown stops the maintenance thread before destroying
    // either.
    env.queueMessage = [dispatch](int32_t id, const void* data, int32_t length) {
        dispatch->QueueMessage(id, data, length);
    };
    env.queueObject = [dispatch](int32_t id, void* object, int32_t param1) {
        dispatch->QueueObject(id, object, param1);
    };
    env.reportEvent = [](uint32_t eventId, const char* text) {
        CCampaignEventReporter::Instance()->ReportEvent1(eventId, text, CM_MSG_EVENT_REPORT,
                                                         CM_CLIENT_TYPE_DIALER);
    };
    env.isCMConfigured = [listener] { return listener->IsDialerConfigured(); };
    env.isCMLinkUp = [listener] { return listener->IsLinkUp(); };
    env.debugPhone = [listener] { return listener->GetDebugPhone(); };
    env.lowEnergyCallReporting = [listener] {
        return listener->Get(Tunable::EnableLowEnergyCallReporting);
    };
    // Reports state 0 when no SIP server is published.
    env.sipState = [] {
        ISipUATelephonyServer* sip = g_pSipUATelephonyServer.load();
        return sip != nullptr ? sip->GetSIPState() : 0;
    };
    // The maintenance thread's links; called on that thread.
    env.setDialerState = [dispatch](int32_t state) { dispatch->SetDialerState(state); };
    env.sendToCampaignManager = [components](const uint8_t* message, size_t length) {
        ICampaignManagerSender* sender = components->sender.load();
        return sender != nullptr && sender->SendToCampaignManager(message, length);
    };
    env.deactivateMediaRouting = [] {
        // Does nothing once ShutDown has exchanged the global to null, so a late maintenance call
        // cannot reach a deleted manager.
        if (CMRManager* mr = g_pMRManager.load()) mr->Deactivate();
    };
    return env;
}

// The reservations' and desktop monitor's links; their hooks run on the
// dispatch thread.
ReservationEnvironment MakeReservationEnvironment(CDispatch* dispatch,
                                                  CConfigMsgListener* listener) {
    ReservationEnvironment env;
    env.timerOwner = dispatch;
    env.post = [dispatch](int32_t id, void* object) { dispatch->QueueObject(id, object); };
    // Chooses the overload by the last non-null string. With c set, all three are sent and b is
    // passed even if it is null. With only b set, two are sent; otherwise only a is sent.
    env.report = [](uint32_t eventId, const char* a, const char* b, const char* c) {
        CCampaignEventReporter* reporter = CCampaignEventReporter::Instance();
        if (c != nullptr)
            reporter->ReportEvent3(eventId, a, b, c, CM_MSG_EVENT_REPORT, CM_CLIENT_TYPE_DIALER);
        else if (b != nullptr)
            reporter->ReportEvent2(eventId, a, b, CM_MSG_EVENT_REPORT, CM_CLIENT_TYPE_DIALER);
        else
            reporter->ReportEvent1(eventId, a, CM_MSG_EVENT_REPORT, CM_CLIENT_TYPE_DIALER);
    };
    env.dialerState = [dispatch] { return dispatch->GetDialerState(); };
    // Reads the tunables again on each call, so configuration changes are picked up. Non-zero
    // values become true, and a negative ring time wraps when it is cast to unsigned.
    env.monitorConfig = [listener] {
        DesktopMonitorConfig c;
        c.autoAnswerCall = listener->Get(Tunable::AutoAnswerCall);
        c.enhancedTCDReporting = listener->Get(Tunable::EnableEnhancedTCDReporting) != 0;
        c.optimizeAgentAvailability = listener->Get(Tunable::OptimizeAgentAvailability) != 0;
        c.timeToRingCustomer = static_cast<uint32_t>(listener->Get(Tunable::TimeToRingCustomer));
        return c;
    };
    env.cancelDialingCalls = [listener] { return listener->Get(Tunable::CancelDialingCalls); };
    env.lowEnergyCallReporting = [listener] {
        return listener->Get(Tunable::EnableLowEnergyCallReporting);
    };
    env.personalCallbackDN = [listener] { return listener->GetPersonalCallbackDN(); };
    env.peripheralId = [listener] { return static_cast<int32_t>(listener->GetPeripheralID()); };
    return env;
}

}  // namespace

// A function-local static is initialized on first use in a thread-safe way, and it does not depend
// on the order in which globals in other files are constructed.
std::atomic<CDialer*>& DialerPointer() {
    static std::atomic<CDialer*> dialer{nullptr};
    return dialer;
}

// The command-done event is published globally for the lifetime of this object; the destructor
// withdraws it.
CDialer::CDialer(const char* registryBase, const char* side, DialerComponents* components)
    : m_pComponents(components), m_commandDone(std::make_unique<Event>(false, false)) {
    CopyText(m_szRegistryBase, registryBase);
    CopyText(m_szSide, side);
    DialerCommandDoneEvent().store(m_commandDone.get());
    NMLibStub(0);
}

CDialer::~CDialer() {
    DialerCommandDoneEvent().store(nullptr);
}

// The node manager is told the state before it is stored locally. Of the states used here, only 14
// writes the completion trace; EnterMaintenance sets 11.
void CDialer::SetState(int32_t state) {
    NMSetMaintenanceState(static_cast<uint32_t>(state));
    m_nMaintenanceState.store(state);
    if (state == 14) OVLTraceMessage("(DMAIN)\tMaintenance mode complete for Dialer");
}

// Only sets the event; the thread blocked in WaitForSignals does the work. The function always
// returns true.
bool CDialer::SignalShutdown() {
    m_shutdownEvent.Set();
    return true;
}

bool CDialer::SignalMaintenance() {
    m_maintenanceEvent.Set();
    return true;
}

// If no dispatcher is published, only the state changes and no maintenance message is queued.
void CDialer::EnterMaintenance() {
    SetState(11);
    OVLTraceMessage(
        "(DMAIN)\tDialer Maintenance mode IN-PROGRESS, waiting for event maintenance completion");
    if (CDispatch* dispatch = DispatchPointer().load())
        dispatch->QueueMessage(DISPATCH_MSG_MAINTENANCE, nullptr, 0);
}

// Index 0 (shutdown) ends the loop. Index 1 (maintenance) starts maintenance and then waits again.
// A failed or unexpected result also returns, and Run then moves on to ShutDown.
void CDialer::WaitForSignals() {
    for (;;) {
        int which = Event::WaitAny({&m_shutdownEvent, &m_maintenanceEvent});
        switch (which) {
            case 0:
                OVLTraceMessage("(DMAIN)\tShutdown signal received");
                return;
            case 1:
                OVLTraceMessage(
                    "(DMAIN)\tMaintenance mode signal received. Complete maintenance activities");
                EnterMaintenance();
                break;
            case -1:
                OVLTraceMessage("(DMAIN)\tWAIT_FAILED");
                return;
            default:
                OVLTraceMessage("(DMAIN)\tInvalid ret %d", which);
                return;
        }
    }
}

// The outputs are cleared, the heartbeat is defaulted and the instance is set to 0 first, so every
// early exit leaves those defaults. Failing to open the first key is tolerated and leaves the
// servers empty. Only failing to open the version key returns false.
bool CDialer::ReadRegistry(std::string* serverA, std::string* serverB, int32_t* heartbeat) {
    serverA->clear();
    serverB->clear();
    *heartbeat = kDefaultHeartbeat;
    DialerSetInstanceNumber(0);

    std::string path = DialerKeyPath();
    OVLTraceMessage("(DMAIN)\tUsing registry key: [%s].", path.c_str());
    RegistryKey key;
    if (key.Open(path.c_str(), reg::KEY_READ, reg::HKEY_LOCAL_MACHINE)) {
        for (auto [name, out] :
             {std::pair{"CMServerA", serverA}, std::pair{"CMServerB", serverB}}) {
            char* text = nullptr;
            uint32_t length = 0;
            // The text is released with delete[] after its bytes are copied into the string.
            if (key.GetSZ(name, text, length)) {
                out->assign(text, length);
                delete[] text;
            }
        }
        uint32_t value = 0;
        // A DWORD above INT32_MAX becomes negative in the cast. The missing-value trace is written
        // only when bit 0 of the trace mask is set.
        if (key.GetDWORD("HUXHeartbeat", value))
            *heartbeat = static_cast<int32_t>(value);
        else if (OVLGetTraceMask() & 0x01)
            OVLTraceMessage("(DMAIN)\tCannot find registry key: [%s].", "HUXHeartbeat");
    }
    OVLTraceMessage("(DMAIN)\tCMServerA: [%s] CMServerB: [%s] HUXHeartbeatVal[%d].",
                    serverA->c_str(), serverB->c_str(), *heartbeat);

    std::string versionPath = DialerCurrentVersionKeyPath();
    OVLTraceMessage("(DMAIN)\tUsing registry key: [%s].", versionPath.c_str());
    RegistryKey version;
    if (!version.Open(versionPath.c_str(), reg::KEY_READ, reg::HKEY_LOCAL_MACHINE)) {
        OVLTraceMessage("(DMAIN)\tCannot open registry key: [%s].", versionPath.c_str());
        return false;
    }
    uint32_t instance = 0;
    // If the InstanceNumber value is absent, the instance stays at 0 from the reset above.
    if (version.GetDWORD("InstanceNumber", instance))
        DialerSetInstanceNumber(static_cast<int32_t>(instance));
    return true;
}

// An empty server name gives success with both pointers null, which leaves that side absent. The
// client receives the socket's raw pointer, so the socket has to outlive the client; ShutDown
// resets clients first.
bool CDialer::CreateCampaignManagerLink(const std::string& server, int32_t heartbeat, int32_t port,
                                        std::shared_ptr<CHUXSocket>* socket,
                                        std::shared_ptr<CHUXClient>* client) {
    socket->reset();
    client->reset();
    if (server.empty()) return true;
    *socket = std::make_shared<CHUXSocket>(server.c_str(), port);
    *client = std::make_shared<CHUXClient>(socket->get(), heartbeat);
    return true;
}

bool CDialer::ConnectCampaignManager(std::shared_ptr<CHUXSocket>* socketA,
                                     std::shared_ptr<CHUXClient>* clientA,
                                     std::shared_ptr<CHUXSocket>* socketB,
                                     std::shared_ptr<CHUXClient>* clientB) {
    std::string computer;
    // The computer name is stored globally and also used for side A when the registry names no
    // server A. Side B gets no such default.
    PlatformGetComputerName(computer);
    DialerSetComputerName(computer);
    std::string serverA, serverB;
    int32_t heartbeat = kDefaultHeartbeat;
    if (!ReadRegistry(&serverA, &serverB, &heartbeat)) return false;
    if (serverA.empty()) serverA = computer;
    int32_t instance = DialerInstanceNumber();
    // The && means side B would not be built if side A failed. CreateCampaignManagerLink always
    // returns true, though.
    return CreateCampaignManagerLink(serverA, heartbeat,
                                     kSideAPortBase + kPortsPerInstance * instance, socketA,
                                     clientA) &&
           CreateCampaignManagerLink(
               serverB, heartbeat, kSideBPortBase + kPortsPerInstance * instance, socketB, clientB);
}

// Failures are handed to OVLFailMessage, and the steps after it rely on the objects created before
// them.
void CDialer::StartUp() {
    if (CTelephonyServer::Instance(TELEPHONY_TYPE_SOFTPHONE) == nullptr)
        OVLFailMessage("(DMAIN)\tUnable to initialize telephony server.");

    if (!ConnectCampaignManager(&m_socketA, &m_clientA, &m_socketB, &m_clientB))
        OVLFailMessage("(DMAIN)\tCould not start network connection to the campaign manager.");
    // If the registry could not be read, neither link was created and this sets a null socket and
    // client.
    SetCurrentHUXLink(m_socketA.get(), m_clientA.get());

    // With nothrow new the null check can catch a failed allocation. The message carries a fixed
    // source name and number.
    m_configListener.reset(new (std::nothrow) CConfigMsgListener(m_pComponents));
    if (!m_configListener)
        OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                       static_cast<int>(sizeof(CConfigMsgListener)), "DialerMain", 152);
    // The listener is published as configListener before it starts, and as configMessages only
    // after Start.
    m_pComponents->configListener.store(m_configListener.get());
    m_configListener->Start();
    m_pComponents->configMessages.store(m_configListener.get());

    // Gets side A's raw socket, which is null when no link exists. The dispatcher is published
    // globally before Start so its thread can find itself.
    m_dispatch.reset(new (std::nothrow) CDispatch(m_socketA.get(), m_pComponents));
    DispatchPointer().store(m_dispatch.get());
    g_pDialerStateSource.store(m_dispatch.get());
    // The perf sources are set up before the thread starts, so its tick never sees a dispatcher
    // without metrics.
    if (m_dispatch) StartPerfMetrics();
    // A failed allocation or start is reported to the campaign manager before the fail message.
    if (!m_dispatch || !m_dispatch->Start(1, 1000)) {
        CCampaignEventReporter::Instance()->ReportEvent1(
            DIALER_EVENT_CREATE_FAILED, "Dialer", CM_MSG_EVENT_REPORT, CM_CLIENT_TYPE_DIALER);
        OVLFailMessage("(DMAIN)\tCould not create message dispatch thread.");
    }
    // The listener gets the dispatcher only after the thread has started.
    m_configListener->SetDispatch(m_dispatch.get());
    CDialerDistributor::SetProcessEnvironment(
        MakeDistributorEnvironment(m_dispatch.get(), m_configListener.get(), m_pComponents));
    m_pComponents->createDistributor.store(&CreateDialerDistributor);
    SetReservationEnvironment(MakeReservationEnvironment(m_dispatch.get(), m_configListener.get()));
    SetDialClassFactory(&MakeReservationClasses);
    // The dispatcher's personal callbacks, driven by its tick.
    m_personalCallback = std::make_unique<CPersonalCallback>(m_pComponents);
    m_pComponents->personalCallback.store(m_personalCallback.get());
    // Before the port manager exists: it keeps the telephony adapter it finds.
    StartDialerSipServices(m_dispatch.get(), m_configListener.get());
    if (m_configListener->GetDialerType() == DIALER_TYPE_SOFTPHONE)
        SelectSoftphoneBackEnd(m_dispatch.get());
    m_services =
        std::make_unique<CDialerSkillGroupServices>(m_dispatch.get(), m_configListener.get());
    SetSkillGroupServices(m_services.get());

    // The manager's thread runs from here; it is configured and activated by
    // the campaign manager's configuration.
    g_pMRManager.store(new CMRManager(m_dispatch.get()));

    // Recovery exists only when a side A socket does; otherwise the link below is built on a null
    // recovery object.
    if (m_socketA) {
        m_recover.reset(new (std::nothrow) CDialerHUXRecover(m_socketA, m_clientA, m_socketB,
                                                             m_clientB, m_dispatch.get()));
        if (!m_recover)
            OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                           static_cast<int>(sizeof(CDialerHUXRecover)), "DialerMain", 169);
    }
    // One link object is published both as the side switch and as the sender that port stats and
    // the distributor use.
    m_link = std::make_unique<CCampaignManagerLink>(m_recover.get());
    m_pComponents->sideSwitch.store(m_link.get());
    m_pComponents->sender.store(m_link.get());

    StartPorts();

    // Called only for its effect of making sure the reporter instance exists.
    CCampaignEventReporter::Instance();

    // The dialer runs without its console when the console cannot start.
    m_debugger.reset(new (std::nothrow) CDebugger(this));
    // The console gets a tick mode with 100. A console failure is only traced and does not stop
    // the dialer.
    if (!m_debugger || !m_debugger->Start(kThreadModeTick, 100))
        OVLTraceMessage("(DMAIN)\tOperator console not started.");
}

// The statistics feed, port statistics, the port manager and the customer
// manager are process-wide; the dialer connects them to its dispatch thread
// and its campaign-manager link.
void CDialer::StartPorts() {
    // The hooks below capture the raw dispatcher. StopPorts replaces them with empty hooks before
    // ShutDown destroys it.
    CDispatch* dispatch = m_dispatch.get();
    CStatisticFeed* feed = CStatisticFeed::Instance();
    m_pComponents->statisticFeed.store(feed);

    CPortGroupStats* stats = CPortGroupStats::Instance();
    m_portStatsEnv = std::make_unique<CDialerPortStatsEnvironment>(dispatch, m_pComponents);
    stats->SetEnvironment(m_portStatsEnv.get());

    CPortManager* ports = CPortManager::Instance();
    // The softphone type is set on both managers only when the softphone back end was selected in
    // StartUp.
    if (SoftphoneBackEndSelected()) {
        ports->SetDialerType(DIALER_TYPE_SOFTPHONE);
        CCustomerManager::Instance()->SetDialerType(DIALER_TYPE_SOFTPHONE);
    }
    PortManagerHooks portHooks;
    // Released call instances on both managers are queued as record-done objects, so release work
    // runs on the dispatch thread.
    portHooks.postReleaseCallInstance = [dispatch](CCallInstance* instance, const char*) {
        dispatch->QueueObject(CCustomerManager::kMsgRecordDone, instance);
    };
    ports->SetHooks(std::move(portHooks));

    CCustomerManager* customers = CCustomerManager::Instance();
    CustomerManagerHooks customerHooks;
    customerHooks.postRecordAnswer = [dispatch](int32_t message, CPort* port) {
        dispatch->QueueObject(message, port);
    };
    customerHooks.postReleaseCallInstance = [dispatch](CCallInstance* instance) {
        dispatch->QueueObject(CCustomerManager::kMsgRecordDone, instance);
    };
    customers->SetHooks(std::move(customerHooks));
    customers->SetStatisticFeed(feed);

    // The managers are published only after their hooks and feed are in place.
    m_pComponents->portStats.store(stats);
    m_pComponents->portManager.store(ports);
    m_pComponents->customerManager.store(customers);
    g_pCallManagerOwner.store(ports);

    // Paces on the dispatch thread from the first statistics reply on.
    m_pacingCounts = std::make_unique<CPortManagerPacingCounts>(ports);
    // The monitor keeps the pacing counts by pointer, so StopPorts destroys the monitor before the
    // counts. The intervals are read from the tunables once, here.
    m_skillGroupMonitor =
        std::make_unique<CSkillGroupMonitor>(CSkillGroupManager::Instance(), m_pacingCounts.get());
    m_skillGroupMonitor->SetIntervals(m_configListener->Get(Tunable::CustRecReadyRequestToServer),
                                      m_configListener->Get(Tunable::SkillGroupQueryDelay));
    m_pComponents->skillGroupMonitor.store(m_skillGroupMonitor.get());
    m_pComponents->skillGroupManager.store(DialerSkillGroupManager());
}

// Published under the instance name for as long as the dispatcher lives;
// the dispatch tick refreshes them once the dialer is configured.
void CDialer::StartPerfMetrics() {
    m_perfSources = std::make_unique<CDialerPerfSources>(m_dispatch.get(), m_pComponents, nullptr,
                                                         m_configListener.get());
    // The metrics instance is named after this dialer instance and reads the sources created just
    // above.
    CDialerPerfMetrics* metrics = CDialerPerfMetrics::Instance(DialerInstanceName().c_str());
    metrics->SetSources(m_perfSources.get());
    m_pComponents->perfMetrics.store(metrics);
}

void CDialer::StopPerfMetrics() {
    // Unpublished before Release, so readers stop fetching the pointer before the instance goes.
    m_pComponents->perfMetrics.store(nullptr);
    CDialerPerfMetrics::Release();
    m_perfSources.reset();
}

// Once the dispatch thread has stopped nothing posts to it any more.
void CDialer::StopPorts() {
    // Each pointer is unpublished before its object is reset. The empty hooks drop the lambdas
    // that hold the dispatcher, and the port statistics lose their environment before it is
    // destroyed.
    m_pComponents->skillGroupManager.store(nullptr);
    m_pComponents->skillGroupMonitor.store(nullptr);
    m_skillGroupMonitor.reset();
    m_pacingCounts.reset();
    g_pCallManagerOwner.store(nullptr);
    m_pComponents->customerManager.store(nullptr);
    m_pComponents->portManager.store(nullptr);
    m_pComponents->portStats.store(nullptr);
    m_pComponents->statisticFeed.store(nullptr);
    CCustomerManager::Instance()->SetHooks({});
    CPortManager::Instance()->SetHooks({});
    CPortGroupStats::Instance()->SetEnvironment(nullptr);
    m_portStatsEnv.reset();
}

// Teardown runs roughly opposite to StartUp. The dispatcher thread is stopped and waited for
// first, then everything that posts to it or is reached by it is stopped before the objects
// themselves are freed.
void CDialer::ShutDown() {
    OVLTraceMessage("(DMAIN)\tStop signaled - initiating Dialer shutdown...");
    OVLTraceMessage("(DMAIN)\tShutting down dispatcher...");
    if (m_dispatch) {
        // The stop message is queued behind pending messages, and the wait lasts until the thread
        // signals that it has stopped.
        m_dispatch->QueueMessage(DISPATCH_MSG_STOP, nullptr, 0);
        m_dispatch->GetStopEvent().Wait();
    }
    // The maintenance thread posts to the dispatcher and reaches media
    // routing and the campaign-manager link: it ends before any of them goes.
    if (CDialerDistributor* distributor = CDialerDistributor::Existing())
        distributor->GetMaintenance()->Stop();

    // The exchange lets only one caller delete the manager, and the distributor's deactivate hook
    // sees null from then on.
    if (CMRManager* mr = g_pMRManager.exchange(nullptr)) {
        OVLTraceMessage("(DMAIN)\tShutting down MR Manager...");
        mr->Shutdown();
        delete mr;
    }

    // The side switch is withdrawn before the recovery object it depends on is destroyed.
    m_pComponents->sideSwitch.store(nullptr);
    if (m_recover) {
        OVLTraceMessage("(DMAIN)\tStopping HUX recovery...");
        m_recover.reset();
    }

    // Only the published sender is cleared here; the link object itself lives until near the end.
    if (GetCurrentHUXClient() != nullptr || m_pComponents->sender.load() != nullptr) {
        OVLTraceMessage("(DMAIN)\tDeactivating HUX client...");
        m_pComponents->sender.store(nullptr);
    }

    OVLTraceMessage("(DMAIN)\tStopping network socket...");
    // The sockets are stopped now but kept alive until the clients that hold their raw pointers
    // are gone.
    if (m_socketA) m_socketA->Stop();
    if (m_socketB) m_socketB->Stop();
    SetCurrentHUXLink(nullptr, nullptr);

    OVLTraceMessage("(DMAIN)\tStopping SIP server...");
    if (ISipUATelephonyServer* sip = g_pSipUATelephonyServer.load()) sip->Stop();
    StopDialerSipServices();

    SetSkillGroupServices(nullptr);
    StopPorts();
    StopSoftphoneBackEnd();
    if (m_dispatch) {
        OVLTraceMessage("(DMAIN)\tStopping Dialer dispatcher...");
        // A console command holds the lock while it talks to the thread.
        std::lock_guard<std::recursive_mutex> console(DialerConsoleCommandLock());
        // Clearing the pointers and destroying the dispatcher under the console lock keeps a
        // running console command from meeting a half-destroyed dispatcher.
        DispatchPointer().store(nullptr);
        g_pDialerStateSource.store(nullptr);
        m_dispatch.reset();
    }
    m_pComponents->personalCallback.store(nullptr);
    m_personalCallback.reset();
    // Nothing routes to the distributor once the dispatcher is gone.
    m_pComponents->createDistributor.store(nullptr);
    m_pComponents->distributor.store(nullptr);
    // The factory and pointer are cleared first, so nothing can recreate or reach the distributor
    // while it is destroyed.
    CDialerDistributor::DestroyProcessDistributor();
    StopPerfMetrics();
    m_pComponents->configMessages.store(nullptr);
    m_pComponents->configListener.store(nullptr);
    // The listener goes only after the distributor, services and dispatcher, which all captured or
    // called it, are gone.
    m_configListener.reset();
    m_link.reset();

    OVLTraceMessage("(DMAIN)\tDialer stopped.");
    // The console was given this object, so it is destroyed before the object itself.
    m_debugger.reset();
    // Clients are reset before sockets because each client was built on its socket's raw pointer.
    m_clientA.reset();
    m_clientB.reset();
    m_socketA.reset();
    m_socketB.reset();
}

// Blocks in WaitForSignals until shutdown or a failed wait, then tears down.
void CDialer::Run() {
    StartUp();
    WaitForSignals();
    ShutDown();
}
