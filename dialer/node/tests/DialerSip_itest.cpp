// The dialer core and the SIP side together, in one process: the listener
// configured by campaign-manager messages starts the real SIP server on the
// pushed keys with SIPp as the gateway; a dial through the port path leaves
// as an INVITE, its events reach the dispatch thread, a port hang-up leaves
// as BYE, the status line's SIP state follows the heartbeat, the heartbeat's
// events reach the campaign manager, and the shut-down leaves no thread.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dialer/base/DialerGlobals.h"
#include "dialer/config/CConfigMsgListener.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/node/DialerSipServices.h"
#include "events/CTelephonyEvent.h"
#include "events/HuxEventRecord.h"
#include "platform/Registry.h"
#include "runtime/CThreadMonitor.h"
#include "runtime_base/RegistryKey.h"
#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServices.h"
#include "telephony/sip/CSipHeartbeat.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "testing/peers/SippRunner.h"

namespace {

constexpr int kWaitMs = 15000;  // a heartbeat interval is at least 5 s

template <typename F>
bool WaitUntil(F done, int timeoutMs = kWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The process's threads by name, so a thread left over shows which one.
std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

std::string Joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += "[" + n + "] ";
    return out;
}

struct Event {
    int32_t port, code, state;
};

// The dialing modes' stand-in: keeps the telephony events the dispatch
// thread hands on.
struct RecordingDistributor : IDialerDistributor {
    // A distributor message that only counts: once it arrives, whatever was
    // queued before it has been handled.
    static constexpr int32_t kMarker = 2070;
    std::mutex lock;
    std::vector<Event> events;
    int32_t markers = 0;
    void OnMessage(int32_t id, void* data, int32_t, int32_t) override {
        if (id == kMarker) {
            std::lock_guard<std::mutex> g(lock);
            ++markers;
            return;
        }
        if (id != DISPATCH_MSG_TELEPHONY_EVENT || data == nullptr) return;
        const auto* e = static_cast<const CTelephonyEvent*>(data);
        std::lock_guard<std::mutex> g(lock);
        events.push_back({e->GetChannel() ? e->GetChannel()->GetPortIndex() : -1, e->GetEventCode(),
                          e->GetConnectionState()});
    }
    int32_t Markers() {
        std::lock_guard<std::mutex> g(lock);
        return markers;
    }
    bool Has(int32_t port, int32_t code) {
        std::lock_guard<std::mutex> g(lock);
        for (const Event& e : events)
            if (e.port == port && e.code == code) return true;
        return false;
    }
    std::string Text() {
        std::lock_guard<std::mutex> g(lock);
        std::string out;
        for (const Event& e : events)
            out += std::to_string(e.port) + ":" + std::to_string(e.code) + "/" +
                   std::to_string(e.state) + " ";
        return out;
    }
    int32_t GetRegisteredPortCount() override { return 0; }
    void DialerDisconnectHandler() override {}
    void StartRestrictiveDialingThread() override {}
    bool IsValidHandle(MaintenanceEvent) override { return false; }
    void SignalEvent(MaintenanceEvent) override {}
    void Dump(bool, std::string&) override {}
    void SetConfig(const DialerDistributorConfig&) override {}
    void SetDialingTexts(const char*, const char*, const char*, bool) override {}
    void SetPortMap(int32_t, int32_t) override {}
    void SendStationTable() override {}
};

// The campaign-manager link: keeps what the dialer sends.
struct CapturingLink : ICampaignManagerSender, ICampaignManagerSideSwitch {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> sent;
    bool SendToCampaignManager(const uint8_t* m, size_t n) override {
        std::lock_guard<std::mutex> g(lock);
        sent.emplace_back(m, m + n);
        return true;
    }
    char GetCurrentSide() override { return 'A'; }
    bool SendRegistration(uint16_t, const char*, int32_t) override { return true; }
    // An event report (480) carrying the event id.
    bool SentEvent(uint32_t id) {
        const uint8_t want[4] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                                 static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 24)};
        std::lock_guard<std::mutex> g(lock);
        for (const auto& m : sent)
            if (m.size() > 4 && m[0] == (480 & 0xFF) && m[1] == (480 >> 8) &&
                std::search(m.begin(), m.end(), want, want + 4) != m.end())
                return true;
        return false;
    }
};

std::vector<uint8_t> Word(int32_t type, int32_t value) {
    CMWordMessage m;
    m.MessageType = type;
    m.Value = value;
    return CMEncodeMessage(m);
}

std::vector<uint8_t> Ports(int first, int count) {
    CMPortMap map;
    for (int i = 0; i < count; ++i) {
        CMPortMapEntry e;
        e.DialerID = 7;
        e.PortNumber = first + i;
        std::snprintf(e.Station, sizeof e.Station, "%d", 2000 + first + i);
        map.Entries.push_back(e);
    }
    return CMEncodePortMap(map);
}

std::vector<uint8_t> DialerConfig() {
    CMDialerConfig c;
    c.MessageType = CM_MSG_DIALER_CONFIG;
    c.DialerID = 7;
    c.PeripheralID = 5001;
    c.PortThrottle = 10;
    std::strcpy(c.PrefixDigits, "9");
    c.VersionMajor = 12;
    c.VersionMinor = 6;
    c.VersionBuild = 1;
    c.DialerType = 3;
    return CMEncodeMessage(c);
}

int32_t SipStateOnStatusLine(const CDispatch& d) {
    return static_cast<int32_t>((d.GetStatusFlags() & STATUS_SIP_MASK) >> 2);
}

class DialerSipTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pyxdsipXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        setenv("PYX_RUNTIME_DIR", m_dir.c_str(), 1);

        peers::SippOptions o;
        o.scenario = std::string(PYX_SOURCE_DIR) + "/testing/peers/sipp/uas_answer_bye_options.xml";
        ASSERT_TRUE(m_gateway.Start(o) && m_gateway.WaitReady(5000)) << m_gateway.ErrorLog();
        m_dialerPort = peers::FindFreeLoopbackPort(false);
        ASSERT_NE(m_dialerPort, 0);

        std::ifstream in(std::string(PYX_SOURCE_DIR) + "/dialer/tests/data/dialer-store.reg");
        std::stringstream text;
        text << in.rdbuf();
        // Instance number 1: the dialer's SIP port is the base plus one.
        char extra[512];
        std::snprintf(extra, sizeof extra,
                      "[Software\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer]\n"
                      "\"SIPServerPortNumber\"=dword:%08x\n"
                      "\"SIPDialerPortBaseNumber\"=dword:%08x\n"
                      "\"EnableHeartBeat\"=dword:00000001\n"
                      "\"HBInterval\"=dword:00000005\n"
                      "\"HBTimeout\"=dword:0000012c\n"
                      "\"HBNumTries\"=dword:00000001\n",
                      m_gateway.Port(), m_dialerPort - 1);
        ASSERT_EQ(reg::RegImportText(reg::HKEY_LOCAL_MACHINE, text.str() + extra, false),
                  reg::ERROR_SUCCESS);
        DialerSetInstanceName("inst1");
        DialerSetInstanceNumber(1);

        m_components.distributor.store(&m_distributor);
        m_components.sender.store(&m_link);
        m_components.sideSwitch.store(&m_link);
        GetDialerComponents().sender.store(&m_link);  // the event reporter's link
        // As the dialer's start-up does: the listener with its tunables
        // first, the SIP side before the port manager.
        m_listener = std::make_unique<CConfigMsgListener>(&m_components);
        m_listener->Start();
        m_dispatch = std::make_unique<CDispatch>(nullptr, &m_components);
        ASSERT_TRUE(m_dispatch->Start(1, 1000));
        ASSERT_TRUE(StartDialerSipServices(m_dispatch.get(), m_listener.get()));
        m_components.portManager.store(CPortManager::Instance());
        m_listener->SetDispatch(m_dispatch.get());
        // Handed to the running dispatch thread, whose ticks call it, once set up.
        m_components.configMessages.store(m_listener.get());
    }

    void TearDown() override {
        ShutDown();
        m_dispatch.reset();  // joins the dispatch thread, whose ticks call the listener
        m_listener.reset();
        GetDialerComponents().sender.store(nullptr);
        CSkillGroupManager::DestroyInstance();
        std::filesystem::remove_all(m_dir);
    }

    // The dialer's shut-down order: the dispatch thread, then the SIP server.
    void ShutDown() {
        if (m_dispatch) m_dispatch->Stop();
        if (ISipUATelephonyServer* sip = g_pSipUATelephonyServer.load()) sip->Stop();
        StopDialerSipServices();
        m_gateway.Stop();
    }

    // As the campaign-manager link hands a record on: queued to the dispatch
    // thread, which alone drives the listener; returns once it is handled.
    void Deliver(const std::vector<uint8_t>& payload) {
        HuxEventRecord record;
        ASSERT_LE(payload.size(), sizeof record.m_payload);
        record.m_usLength = static_cast<uint16_t>(payload.size());
        std::memcpy(record.m_payload, payload.data(), payload.size());
        m_dispatch->OnHUXEvent(&record);
        const int32_t marker = m_distributor.Markers() + 1;
        m_dispatch->QueueMessage(RecordingDistributor::kMarker, nullptr, 0);
        ASSERT_TRUE(WaitUntil([&] { return m_distributor.Markers() >= marker; }))
            << "the dispatch thread handles the record";
    }

    std::string m_dir;
    peers::SippRunner m_gateway;
    int m_dialerPort = 0;
    RecordingDistributor m_distributor;
    CapturingLink m_link;
    DialerComponents m_components;
    std::unique_ptr<CDispatch> m_dispatch;
    std::unique_ptr<CConfigMsgListener> m_listener;
};

TEST_F(DialerSipTest, ConfiguredDialerDialsAndHangsUpThroughTheGatewayAndStopsClean) {
    Deliver(Word(HUX_RECORD_LINK_UP, 0));
    Deliver(DialerConfig());
    // The listener's threads and the process-wide monitor (which the SIP
    // dispatch thread joins) run by now; the SIP server starts with the map.
    ASSERT_NE(CThreadMonitor::GetInstance(), nullptr);
    std::vector<std::string> threadsBefore = ThreadNames();
    for (int settled = 0, i = 0; settled < 10 && i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::vector<std::string> now = ThreadNames();
        settled = now.size() == threadsBefore.size() ? settled + 1 : 0;
        threadsBefore = now;
    }
    Deliver(Ports(1, 2));
    Deliver(Ports(0, 0));

    // Started on the pushed keys, with a SIP port on each dialer port.
    ISipUATelephonyServer* sip = g_pSipUATelephonyServer.load();
    ASSERT_NE(sip, nullptr);
    ASSERT_TRUE(sip->IsStarted());
    CSipUATelephonyServer* server = CSipUATelephonyServer::Instance();
    EXPECT_EQ(server->GetGatewayAddress(), "127.0.0.1");
    EXPECT_EQ(server->GetSIPServerPort(), m_gateway.Port());
    EXPECT_EQ(server->GetSIPDialerPort(), m_dialerPort);
    EXPECT_EQ(server->GetHBEnabled(), 1);
    EXPECT_DOUBLE_EQ(sip->GetPortThrottle(), 10.0) << "the configured dial rate";
    ASSERT_EQ(server->GetPortCount(), 2u);
    CPort* port = CPortManager::Instance()->GetPort(1);
    ASSERT_NE(port, nullptr);
    ASSERT_NE(server->GetSipPort(1), nullptr);
    EXPECT_STREQ(server->GetSipPort(2)->GetStationName(), "2002");
    EXPECT_EQ(port->m_Owner, SIP_PORT_OWNER_NONE) << "the SIP server sets no owner";
    EXPECT_STREQ(port->m_Station, "2001");

    // The heartbeat's answer shows on the status line and reaches the
    // campaign manager.
    ASSERT_TRUE(WaitUntil([&] { return SipStateOnStatusLine(*m_dispatch) == SIP_STATE_ACTIVE; }))
        << "status flags 0x" << std::hex << m_dispatch->GetStatusFlags() << std::dec << "\n"
        << m_gateway.MessageLog();
    EXPECT_TRUE(WaitUntil([&] { return m_link.SentEvent(SIP_EVENT_HB_UP); }));

    // A dial as the dialing modes make it: pending in the port manager, then
    // the SIP dispatch thread. The throttle takes it out of the pending set.
    CPortManager::Instance()->AddPendingDial(1);
    ISipDispatch* dispatch = g_pSipDispatch.load();
    ASSERT_NE(dispatch, nullptr);
    EXPECT_FALSE(dispatch->DialChannel(9, 9, "7001", "5551234", 30, false)) << "no such port";
    ASSERT_TRUE(dispatch->DialChannel(1, 1, "7001", "5551234", 30, false));
    ASSERT_TRUE(WaitUntil([&] { return m_distributor.Has(1, TEL_EVENT_CONNECTION); }))
        << m_distributor.Text() << "\n"
        << m_gateway.MessageLog();
    EXPECT_EQ(CPortManager::Instance()->PendingDialCount(), 0u);
    const std::string invite = m_gateway.MessageLog();
    EXPECT_NE(invite.find("INVITE sip:5551234@127.0.0.1:" + std::to_string(m_gateway.Port())),
              std::string::npos)
        << invite;
    EXPECT_NE(invite.find("127.0.0.1:" + std::to_string(m_dialerPort)), std::string::npos)
        << "sent from the configured dialer port\n"
        << invite;
    ASSERT_TRUE(WaitUntil([&] {
        return m_gateway.MessageLog().find("ACK sip:") != std::string::npos;
    })) << m_gateway.MessageLog();

    // The port's own hang-up goes through the telephony adapter to the call.
    port->m_bCallActive = 1;
    EXPECT_TRUE(port->Hangup());
    ASSERT_TRUE(WaitUntil([&] {
        return m_gateway.MessageLog().find("BYE sip:") != std::string::npos;
    })) << m_gateway.MessageLog();

    // A silent gateway: the status line shows the failed heartbeat.
    const pid_t sippPid = m_gateway.Pid();
    m_gateway.Stop();
    ASSERT_TRUE(WaitUntil([&] { return SipStateOnStatusLine(*m_dispatch) == SIP_STATE_HB_FAILED; }))
        << "status flags 0x" << std::hex << m_dispatch->GetStatusFlags();
    EXPECT_TRUE(WaitUntil([&] { return m_link.SentEvent(SIP_EVENT_HB_DOWN); }));

    ShutDown();
    EXPECT_EQ(g_pSipUATelephonyServer.load(), nullptr);
    EXPECT_EQ(g_pSipDispatch.load(), nullptr);
    EXPECT_FALSE(g_pTelephonyAdapter.load()->Hangup("test", 1)) << "nothing left to hang up";
    EXPECT_TRUE(WaitUntil([&] { return ThreadNames().size() <= threadsBefore.size(); }, 5000))
        << "now " << Joined(ThreadNames()) << "\nbefore the SIP server started "
        << Joined(threadsBefore);
    EXPECT_FALSE(m_gateway.IsRunning());
    if (sippPid > 0) {
        EXPECT_TRUE(kill(sippPid, 0) == -1 && errno == ESRCH);
    }
}

// The two tunables that decide the gateway's low-energy and piano-tone
// verdicts reach the SIP side from the store, at their defaults and after a
// change, which the listener reads again on its next tick.
TEST_F(DialerSipTest, VerdictSettingsFollowTheStore) {
    CSipUATelephonyServer* server = CSipUATelephonyServer::Instance();
    EXPECT_TRUE(server->IsLowEnergyCallReporting());
    EXPECT_TRUE(server->IsPianoToneInvalidNumber());
    RegistryKey key;
    ASSERT_TRUE(key.Open("Software\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer", reg::KEY_ALL_ACCESS,
                         reg::HKEY_LOCAL_MACHINE));
    auto set = [&](uint32_t lowEnergy, uint32_t piano) {
        ASSERT_TRUE(key.SetDWORD("EnableLowEnergyCallReporting", lowEnergy));
        ASSERT_TRUE(key.SetDWORD("ClassfyPianoToneAsInvalidNumber", piano));
    };
    // A re-read may fall between the two writes: the next one completes it.
    set(0, 1);
    EXPECT_TRUE(WaitUntil(
        [&] { return !server->IsLowEnergyCallReporting() && server->IsPianoToneInvalidNumber(); }));
    set(1, 0);
    EXPECT_TRUE(WaitUntil(
        [&] { return server->IsLowEnergyCallReporting() && !server->IsPianoToneInvalidNumber(); }));
}

}  // namespace
