#include "telephony/sip/SipDialerServices.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "logging/OVL.h"
#include "runtime_base/RegistryKey.h"
#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServices.h"
#include "telephony/cpa/SipCPAFactory.h"
#include "telephony/sip/CSipDispatch.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/CStaticRouteManager.h"
#include "telephony/sip/SipDebugCommands.h"

namespace {

// The dialer core's port-map record: {type, count, unused word}, then
// entries {dialer ID, port number, station of 12 bytes}.
constexpr size_t kDialerMapHeader = 12;
constexpr size_t kDialerMapEntry = 20;
constexpr size_t kDialerMapStation = 12;

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

// The server reads {port id, station of 16} entries from byte 16. Each
// station is copied with zero padding: a 12-character station then ends
// there instead of running into the next entry's dialer ID. A count over
// the limit is passed on alone, for the server to refuse.
std::vector<uint8_t> ToServerPortMap(const uint8_t* portMap, size_t length) {
    uint32_t count = portMap != nullptr && length >= 8 ? Le32(portMap + 4) : 0;
    if (count > static_cast<uint32_t>(SIP_MAX_PORTS)) {
        std::vector<uint8_t> out(SIP_PORTMAP_HEADER, 0);
        PutLe32(out.data() + 4, count);
        return out;
    }
    const size_t present =
        length > kDialerMapHeader ? (length - kDialerMapHeader) / kDialerMapEntry : 0;
    if (present < count) {
        OVLTraceMessage("(SipServer)\tPort map holds [%u] of [%u] ports; the rest is dropped.",
                        static_cast<unsigned>(present), static_cast<unsigned>(count));
        count = static_cast<uint32_t>(present);
    }
    std::vector<uint8_t> out(SIP_PORTMAP_HEADER + count * SIP_PORTMAP_ENTRY, 0);
    if (portMap != nullptr && length >= 4) std::memcpy(out.data(), portMap, 4);
    PutLe32(out.data() + 4, count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* in = portMap + kDialerMapHeader + i * kDialerMapEntry;
        uint8_t* e = out.data() + SIP_PORTMAP_HEADER + i * SIP_PORTMAP_ENTRY;
        std::memcpy(e, in + 4, 4);  // port number
        std::memcpy(e + 4, in + 8, kDialerMapStation);
    }
    return out;
}

namespace {

// One object answers for all three views. Calls share the lock; only the
// shut-down takes it alone, so no call meets a server that Stop deleted.
// Shared holders never wait on each other: the port manager may call a
// hang-up under its own lock while Init asks it for ports.
class CSipDialerServices final : public ISipUATelephonyServer,
                                 public ISipDispatch,
                                 public CTelephonyAdapter {
public:
    bool Attach(const SipDialerCore& core) {
        std::unique_lock<std::shared_mutex> g(m_lock);
        if (m_pServer != nullptr) return false;
        CStaticRouteManager::Instance()->SetInstanceName(core.instanceName);
        m_pServer = CSipUATelephonyServer::Instance();
        m_pServer->SetCoreServices(core.ports, core.poster, core.reporter);
        m_pServer->SetCoreSettings(core.settings);
        if (!core.storeKeyPath.empty()) {
            RegistryKey key;
            if (key.Open(core.storeKeyPath.c_str(), reg::KEY_READ, reg::HKEY_LOCAL_MACHINE))
                m_pServer->LoadDigestPassword(key);
        }
        if (core.captureStore != nullptr) m_pServer->GetCapture().SetStore(core.captureStore);
        if (core.commandLock != nullptr) SetSipDebugCommandLock(core.commandLock);
        m_pDispatch = std::make_unique<CSipDispatch>(m_pServer);
        m_pServer->SetWorkers(m_pDispatch.get());
        // Calls whose media the dialer terminates or records get a manager.
        m_pServer->SetCPAManagerFactory(MakeSipCPAManagerFactory(m_pServer));
        return true;
    }

    // ISipUATelephonyServer
    int32_t GetSIPState() override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return m_pServer ? m_pServer->GetSIPState() : 0;
    }
    bool IsStarted() override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return m_pServer && m_pServer->IsStarted();
    }
    void Stop() override {
        CSipUATelephonyServer* server;
        std::unique_ptr<CSipDispatch> dispatch;
        {
            std::unique_lock<std::shared_mutex> g(m_lock);
            server = m_pServer;
            m_pServer = nullptr;
            dispatch = std::move(m_pDispatch);
        }
        if (server == nullptr) return;
        // A started server stops its threads and deletes itself; one that
        // never started has no threads.
        if (!server->Stop()) delete server;
        dispatch.reset();
    }
    bool SetLongValue(const char* key, int32_t value) override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        if (!m_pServer) return false;
        // A field of the server rather than one of its keys.
        if (key != nullptr && std::strcmp(key, "L_CONFIG_SIP_SERVER_TYPE") == 0) {
            m_pServer->SetSIPServerType(value);
            return true;
        }
        return Known(m_pServer->SetLongValue(key, value), key);
    }
    bool SetStringValue(const char* key, const char* text) override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return m_pServer && Known(m_pServer->SetStringValue(key, text), key);
    }
    bool SetBoolValue(const char* key, bool flag) override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return m_pServer && Known(m_pServer->SetBoolValue(key, flag), key);
    }
    // Recording is not part of this SIP server yet: the limits have no user.
    void SetRecordingLimits(int32_t maxRecordingSessions, int32_t maxMediaTerminationSessions,
                            int32_t maxPurgeRecordFiles, int32_t maxAllRecordFiles) override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        if (m_pServer)
            m_pServer->SetRecordingLimits(maxRecordingSessions, maxMediaTerminationSessions,
                                          maxPurgeRecordFiles, maxAllRecordFiles);
    }
    void SetRecordingAnalysis(bool enabled) override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        if (m_pServer) m_pServer->SetRecordingAnalysis(enabled);
    }
    void SetThrottleDown(bool enabled) override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        if (m_pServer) m_pServer->SetThrottleDown(enabled);
    }
    bool Start() override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return m_pServer && m_pServer->Start();
    }
    void Init(const uint8_t* portMap, size_t length) override {
        std::vector<uint8_t> record = ToServerPortMap(portMap, length);
        std::shared_lock<std::shared_mutex> g(m_lock);
        if (m_pServer) m_pServer->Init(record.data(), record.size());
    }
    double GetPortThrottle() override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return m_pServer ? m_pServer->GetPortThrottle() : 0;
    }
    void SetPortThrottle(double callsPerSecond) override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        if (m_pServer) m_pServer->SetPortThrottle(callsPerSecond);
    }
    void UpdateCapacityCheckInterval() override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        if (m_pServer) m_pServer->UpdateCapacityCheckInterval(m_pServer->GetPortThrottle());
    }
    // The SIP dispatch thread applies it everywhere the throttle is kept.
    void ApplyPortThrottle(double callsPerSecond) override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        if (m_pDispatch) m_pDispatch->PostPortThrottle(callsPerSecond, nullptr);
    }

    // ISipDispatch
    void Hangup(int32_t tracePort, int32_t port) override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        if (m_pDispatch) m_pDispatch->Hangup(tracePort, port);
    }
    bool CancelChannel(int32_t tracePort, int32_t port, const char* text) override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return m_pDispatch && m_pDispatch->CancelChannel(tracePort, port, text);
    }
    bool DialChannel(int32_t tracePort, int32_t port, const char* callingNumber, const char* phone,
                     int32_t ringTimeoutSec, bool termToneDetect) override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return m_pDispatch && m_pDispatch->DialChannel(tracePort, port, callingNumber, phone,
                                                       ringTimeoutSec, termToneDetect);
    }
    bool Transfer(int32_t tracePort, int32_t port, const char* target) override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return m_pDispatch && m_pDispatch->Transfer(tracePort, port, target);
    }
    uint32_t GetRandom() override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        return m_pDispatch ? m_pDispatch->GetRandom() : 0;
    }

    // CTelephonyAdapter: the port's hang-up goes to the SIP call.
    bool Hangup(const char* /*context*/, int32_t port) override {
        std::shared_lock<std::shared_mutex> g(m_lock);
        if (!m_pDispatch) return false;
        return m_pDispatch->Hangup(port, port);
    }

private:
    // A line shows keys the server does not keep: the dialer core does not
    // look at the result, and a misspelt key would otherwise vanish. Once a
    // key for the life of the process: the core pushes some before every dial.
    static bool Known(bool known, const char* key) {
        if (!known && FirstRefusal(key ? key : ""))
            OVLTraceMessage("(SipServer)\tConfiguration key not used: [%s].", key ? key : "");
        return known;
    }
    static bool FirstRefusal(const std::string& key) {
        static std::mutex s_lock;
        static std::set<std::string> s_reported;
        std::lock_guard<std::mutex> g(s_lock);
        return s_reported.insert(key).second;
    }

    std::shared_mutex m_lock;
    CSipUATelephonyServer* m_pServer = nullptr;
    std::unique_ptr<CSipDispatch> m_pDispatch;
};

// Lives as long as the process: the port manager keeps the adapter.
CSipDialerServices& Services() {
    static CSipDialerServices* s_services = new CSipDialerServices();
    return *s_services;
}

}  // namespace

bool RegisterSipDialerServices(const SipDialerCore& core) {
    CSipDialerServices& s = Services();
    if (!s.Attach(core)) {
        OVLTraceMessage("(SipServer)\tSIP services already registered.");
        return false;
    }
    g_pSipUATelephonyServer.store(&s);
    g_pSipDispatch.store(&s);
    g_pTelephonyAdapter.store(&s);
    return true;
}

void UnregisterSipDialerServices() {
    CSipDialerServices& s = Services();
    g_pSipUATelephonyServer.store(nullptr);
    g_pSipDispatch.store(nullptr);
    s.Stop();
}
