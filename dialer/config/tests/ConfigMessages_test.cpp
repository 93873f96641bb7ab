// The configuration listener's handling of campaign-manager messages, on a
// real store, with the SIP server, media routing, distributor and link faked
// at their interfaces: registration, dial rate and congestion, activation,
// the port map and the version check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerGlobals.h"
#include "dialer/config/CConfigMsgListener.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/model/CSkillGroupManager.h"
#include "mediarouting/CMRManager.h"
#include "platform/Registry.h"
#include "telephony/TelephonyServices.h"

namespace {

// The fake records every named value, with bools stored as 0 or 1 among the longs, and counts
// starts. Both throttle setters log the rate and then run the base behaviour.
struct FakeSip : ISipUATelephonyServer {
    std::map<std::string, int32_t> longs;
    std::map<std::string, std::string> texts;
    bool started = false;
    int starts = 0;
    std::vector<double> applied;
    std::vector<double> stored;
    int32_t GetSIPState() override { return 2; }
    bool IsStarted() override { return started; }
    void Stop() override {}
    bool SetLongValue(const char* k, int32_t v) override {
        longs[k] = v;
        return true;
    }
    bool SetStringValue(const char* k, const char* t) override {
        texts[k] = t;
        return true;
    }
    bool SetBoolValue(const char* k, bool f) override {
        longs[k] = f;
        return true;
    }
    void SetRecordingLimits(int32_t, int32_t, int32_t, int32_t) override {}
    void SetRecordingAnalysis(bool) override {}
    void SetThrottleDown(bool) override {}
    bool Start() override {
        ++starts;
        started = true;
        return true;
    }
    void SetPortThrottle(double r) override {
        stored.push_back(r);
        ISipUATelephonyServer::SetPortThrottle(r);
    }
    // This gets the rate handed on for a started server; the base call is kept so the interface's
    // own handling still runs.
    void ApplyPortThrottle(double r) override {
        applied.push_back(r);
        ISipUATelephonyServer::ApplyPortThrottle(r);
    }
};

// Its thread runs only while the whole fake exists.
struct FakeMR : CMRManager {
    // The thread is started in the constructor body, once the overrides are in place, and Shutdown
    // stops it before the derived members are destroyed.
    FakeMR() : CMRManager(nullptr, 0, StartLater{}) { StartThread(); }
    ~FakeMR() override { Shutdown(); }
    int configures = 0, activates = 0, deactivates = 0;
    uint32_t peripheral = 0;
    void Deactivate() override { ++deactivates; }
    bool IsConnected() const override { return false; }
    // The second argument is the peripheral ID, kept so tests can see which configuration reached
    // media routing.
    bool Configure(int32_t, uint32_t p, int32_t, uint8_t, uint8_t) override {
        ++configures;
        peripheral = p;
        return true;
    }
    bool Activate() override {
        ++activates;
        return true;
    }
};

struct FakeDistributor : IDialerDistributor {
    // ports starts at -1 so that "never set" differs from a map of zero ports.
    int disconnects = 0, stationTables = 0, ports = -1;
    std::string prefix;
    void OnMessage(int32_t, void*, int32_t, int32_t) override {}
    int32_t GetRegisteredPortCount() override { return 0; }
    void DialerDisconnectHandler() override { ++disconnects; }
    void StartRestrictiveDialingThread() override {}
    bool IsValidHandle(MaintenanceEvent) override { return false; }
    void SignalEvent(MaintenanceEvent) override {}
    void Dump(bool, std::string&) override {}
    void SetConfig(const DialerDistributorConfig&) override {}
    void SetDialingTexts(const char* p, const char*, const char*, bool) override { prefix = p; }
    void SetPortMap(int32_t count, int32_t) override { ports = count; }
    void SendStationTable() override { ++stationTables; }
};

// One object fills both the sender and side-switch slots. Raw messages are copied whole so a test
// can inspect an event report byte by byte.
struct FakeLink : ICampaignManagerSender, ICampaignManagerSideSwitch {
    struct Registration {
        uint16_t type;
        std::string name;
        int32_t state;
    };
    std::vector<Registration> registrations;
    std::vector<std::vector<uint8_t>> sent;
    bool SendToCampaignManager(const uint8_t* m, size_t n) override {
        sent.emplace_back(m, m + n);
        return true;
    }
    char GetCurrentSide() override { return 'A'; }
    bool SendRegistration(uint16_t type, const char* name, int32_t state) override {
        registrations.push_back({type, name, state});
        return true;
    }
};

struct FakeCTI : CCTIAdapter {
    std::vector<int32_t> reports;
    void ClientEventReportReq(int32_t up) override { reports.push_back(up); }
};

// This builds a type-plus-value message, used here for link up and down, congestion, activation
// and the active-dialers count.
std::vector<uint8_t> Word(int32_t type, int32_t value) {
    CMWordMessage m;
    m.MessageType = type;
    m.Value = value;
    return CMEncodeMessage(m);
}

// Entries carry dialer 7 and station 2000 + port. A count of 0 gives the empty piece that ends a
// map.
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

// Version 12.6.1 and type 3 are the values the listener accepts without a report; the version test
// changes only the build to 2.
CMDialerConfig DialerConfig(double throttle) {
    CMDialerConfig c;
    c.MessageType = CM_MSG_DIALER_CONFIG;
    c.DialerID = 7;
    c.PeripheralID = 5001;
    c.PortThrottle = throttle;
    std::strcpy(c.PrefixDigits, "9");
    c.VersionMajor = 12;
    c.VersionMinor = 6;
    c.VersionBuild = 1;
    c.DialerType = 3;
    return c;
}

class ConfigMessagesTest : public ::testing::Test {
protected:
    // The store is seeded under instance inst1, and every fake is placed in the globals and the
    // components before the listener is built and started, so its first messages already find
    // them.
    void SetUp() override {
        char tmpl[] = "/tmp/pyxcfmXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        setenv("PYX_RUNTIME_DIR", m_dir.c_str(), 1);
        std::ifstream in(std::string(PYX_SOURCE_DIR) + "/dialer/tests/data/dialer-store.reg");
        std::stringstream text;
        text << in.rdbuf();
        ASSERT_EQ(reg::RegImportText(reg::HKEY_LOCAL_MACHINE, text.str(), false),
                  reg::ERROR_SUCCESS);
        DialerSetInstanceName("inst1");
        g_pSipUATelephonyServer.store(&m_sip);
        g_pMRManager.store(&m_mr);
        m_components.distributor.store(&m_distributor);
        m_components.sender.store(&m_link);
        m_components.sideSwitch.store(&m_link);
        // The event reporter reads the process-wide components, not m_components, so it needs the
        // fake link as well.
        GetDialerComponents().sender.store(&m_link);  // the event reporter's link
        m_listener = std::make_unique<CConfigMsgListener>(&m_components);
        m_components.configMessages.store(m_listener.get());
        m_listener->Start();
    }
    // The listener goes first, while the fakes it points at are still installed. The globals are
    // then cleared so no later test sees the dead fakes.
    void TearDown() override {
        m_listener.reset();
        GetDialerComponents().sender.store(nullptr);
        g_pSipUATelephonyServer.store(nullptr);
        g_pMRManager.store(nullptr);
        CSkillGroupManager::DestroyInstance();
        std::filesystem::remove_all(m_dir);
    }
    // Everything a test sends goes in as a HUX record through the same OnMessage the link uses.
    // Tick drives the periodic work.
    void Deliver(const std::vector<uint8_t>& payload) {
        m_listener->OnMessage(DISPATCH_MSG_HUX_RECORD, payload.data(),
                              static_cast<int32_t>(payload.size()), 0);
    }
    void Deliver(const CMDialerConfig& c) { Deliver(CMEncodeMessage(c)); }
    void Tick() { m_listener->OnTick(); }

    std::string m_dir;
    FakeSip m_sip;
    FakeMR m_mr;
    FakeDistributor m_distributor;
    FakeLink m_link;
    DialerComponents m_components;
    std::unique_ptr<CConfigMsgListener> m_listener;
};

// A tick sends one registration only while the link is up and the dialer is not configured.
// ACTIVE_DIALERS configures it at state 2, and link down returns it to state 0 and unconfigured.
TEST_F(ConfigMessagesTest, RegistersEveryTickWhileTheLinkIsUpAndNotConfigured) {
    Tick();
    EXPECT_TRUE(m_link.registrations.empty()) << "no link yet";
    Deliver(Word(HUX_RECORD_LINK_UP, 0));
    Tick();
    Tick();
    ASSERT_EQ(m_link.registrations.size(), 2u);
    EXPECT_EQ(m_link.registrations[0].type, 3);
    EXPECT_EQ(m_link.registrations[0].name, "DialerOne");
    EXPECT_EQ(m_link.registrations[0].state, 1);

    Deliver(Word(CM_MSG_ACTIVE_DIALERS, 3));
    EXPECT_TRUE(m_listener->IsConfigured());
    EXPECT_EQ(m_listener->GetDialerState(), 2);
    Tick();
    EXPECT_EQ(m_link.registrations.size(), 2u) << "configured: no more registrations";

    Deliver(Word(HUX_RECORD_LINK_DOWN, 0));
    EXPECT_FALSE(m_listener->IsConfigured());
    EXPECT_EQ(m_listener->GetDialerState(), 0);
    Tick();
    EXPECT_EQ(m_link.registrations.size(), 2u) << "link down: nobody to register with";
    Deliver(Word(HUX_RECORD_LINK_UP, 0));
    Tick();
    ASSERT_EQ(m_link.registrations.size(), 3u);
    EXPECT_EQ(m_link.registrations[2].state, 1);
}

TEST_F(ConfigMessagesTest, DialRateFromTheConfigurationAndTheCongestionLevel) {
    struct Case {
        double configured;
        int32_t congestion;  // -1: none sent
        double expected;
    } cases[] = {
        {0, -1, 15.0},   {75, -1, 60.0}, {0.2, -1, 0.5}, {20, 50, 10.0},
        {20, 150, 20.0}, {20, -5, 0.5},  {20, 0, 0.5},
    };
    // Each case first sets congestion to 100, so the configuration's rate is stored unscaled. For
    // example, 20 at 50 stores 10, 20 at -5 clamps to 0 and stores 0.5, and 20 at 150 clamps to
    // 100 and stores 20.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.configured << " at " << c.congestion);
        Deliver(Word(CM_MSG_CONGESTION, 100));
        Deliver(DialerConfig(c.configured));
        if (c.congestion != -1) Deliver(Word(CM_MSG_CONGESTION, c.congestion));
        ASSERT_FALSE(m_sip.stored.empty());
        EXPECT_DOUBLE_EQ(m_sip.stored.back(), c.expected);
    }
    EXPECT_EQ(m_listener->GetCongestionLevel(), 0);
    EXPECT_TRUE(m_sip.applied.empty()) << "not started: stored, not applied";

    // Once started, a change goes to the server's thread; the same rate does not.
    m_sip.started = true;
    // With congestion 0 left from the last case, 50 gives 20 × 0.5 = 10, which is applied once.
    // The repeat gives the same rate and is not applied.
    Deliver(Word(CM_MSG_CONGESTION, 50));
    Deliver(Word(CM_MSG_CONGESTION, 50));
    ASSERT_EQ(m_sip.applied.size(), 1u);
    EXPECT_DOUBLE_EQ(m_sip.applied[0], 10.0);
}

TEST_F(ConfigMessagesTest, ActivationAcceptsOnlyDialerStates) {
    // Media routing is configured only by the first dialer configuration, with its peripheral
    // 5001.
    Deliver(DialerConfig(10));
    EXPECT_EQ(m_mr.configures, 1) << "the first configuration configures media routing";
    EXPECT_EQ(m_mr.peripheral, 5001u);
    Deliver(DialerConfig(10));
    EXPECT_EQ(m_mr.configures, 1) << "only the first";

    // Each activation to 4 configures and activates media routing again and sends the station
    // table. Two activations bring the configure count to 1 + 2 = 3.
    for (int i = 0; i < 2; ++i) {
        Deliver(Word(CM_MSG_ACTIVATION, 4));
        EXPECT_EQ(m_listener->GetDialerState(), 4);
    }
    EXPECT_EQ(m_mr.configures, 3);
    EXPECT_EQ(m_mr.activates, 2);
    EXPECT_EQ(m_distributor.stationTables, 2);

    // Values outside 0-4 leave the state and the distributor untouched.
    for (int32_t bad : {5, 7, -1, 1000}) {
        Deliver(Word(CM_MSG_ACTIVATION, bad));
        EXPECT_EQ(m_listener->GetDialerState(), 4) << bad << " is not a state the peer may set";
    }
    EXPECT_EQ(m_distributor.disconnects, 0);
    // Falling from 4 to 3 deactivates media routing once and disconnects the distributor once.
    Deliver(Word(CM_MSG_ACTIVATION, 3));
    EXPECT_EQ(m_listener->GetDialerState(), 3);
    EXPECT_EQ(m_mr.deactivates, 1);
    EXPECT_EQ(m_distributor.disconnects, 1);
}

TEST_F(ConfigMessagesTest, PortMapInPiecesStartsTheSipServerOnce) {
    // An empty piece with nothing collected leaves the map open. Pieces of 30 and 20 followed by
    // an empty one complete 50 ports, and that completion configures and starts the SIP server a
    // single time.
    Deliver(Word(HUX_RECORD_LINK_UP, 0));
    Deliver(Ports(0, 0));
    EXPECT_FALSE(m_listener->IsPortMapComplete()) << "an empty map waits for more";
    Deliver(Ports(0, 30));
    Deliver(Ports(30, 20));
    EXPECT_FALSE(m_listener->IsPortMapComplete());
    Deliver(Ports(0, 0));
    ASSERT_TRUE(m_listener->IsPortMapComplete());
    EXPECT_TRUE(m_listener->IsPortMapConfigured());
    EXPECT_EQ(m_listener->GetPortMapCount(), 50);
    EXPECT_EQ(m_distributor.ports, 50);
    EXPECT_EQ(m_sip.starts, 1);
    EXPECT_EQ(m_sip.longs["L_CONFIG_DIALER_ID"], 7);
    EXPECT_EQ(m_sip.longs["L_CONFIG_NUM_CHANNELS"], 50);
    EXPECT_EQ(m_sip.texts["S_CONFIG_PORT_INDEXES"].rfind("0;1;2;", 0), 0u);
    // The gateway address comes from the seeded store, not from the port map.
    EXPECT_EQ(m_sip.texts["S_CONFIG_IP_ADDR_GW"], "127.0.0.1");
    EXPECT_EQ(m_sip.longs["L_CONFIG_SIP_SERVER_HB_NUMTRIES"], 1);

    // A second map is not taken.
    Deliver(Ports(100, 10));
    Deliver(Ports(0, 0));
    EXPECT_EQ(m_listener->GetPortMapCount(), 50);
    EXPECT_EQ(m_sip.starts, 1);
    // A later dialer configuration sets the dial-tone values.
    Deliver(DialerConfig(10));
    EXPECT_EQ(m_listener->GetDialerState(), 2);
}

// Build 2 against the expected 12.6.1 sends one event report that names both versions. The
// configuration is still applied: dialer 7 and prefix 9 reach the listener and the distributor.
TEST_F(ConfigMessagesTest, WrongVersionIsReportedAndTheConfigurationTaken) {
    CMDialerConfig c = DialerConfig(10);
    c.VersionBuild = 2;
    Deliver(c);
    ASSERT_EQ(m_link.sent.size(), 1u);
    const std::vector<uint8_t>& report = m_link.sent[0];
    EXPECT_EQ(report.size(), 2116u);
    // The first two bytes, read low byte first, must give 480.
    EXPECT_EQ(report[0] | report[1] << 8, 480);
    auto has = [&](const std::string& t) {
        return std::search(report.begin(), report.end(), t.begin(), t.end()) != report.end();
    };
    EXPECT_TRUE(has("12.6.2"));
    EXPECT_TRUE(has("12.6.1"));
    EXPECT_EQ(m_listener->GetDialerConfig().DialerID, 7) << "still taken";
    EXPECT_EQ(m_distributor.prefix, "9");

    m_link.sent.clear();
    Deliver(DialerConfig(10));
    EXPECT_TRUE(m_link.sent.empty()) << "the right version is not reported";
}

// The records that arrive carry the peripheral ID back: the customer manager
// learns it from the dialer configuration, the first one's as the call
// manager and media routing keep it.
TEST_F(ConfigMessagesTest, DialerConfigurationGivesTheCustomerManagerThePeripheralID) {
    // The fake customer manager records each peripheral ID it is given. The second configuration's
    // 42 is not passed on: the first configuration's 5001 is sent again.
    struct Customers : ICustomerManager {
        std::vector<int32_t> ids;
        void OnMessage(int32_t, void*, int32_t, int32_t) override {}
        void ReleaseAllRecord() override {}
        void SetTimes(int32_t, int32_t, int32_t) override {}
        void SetPeripheralID(int32_t id) override { ids.push_back(id); }
    } customers;
    m_components.customerManager.store(&customers);
    CMDialerConfig c = DialerConfig(10);
    c.PeripheralID = 5001;
    Deliver(c);
    c.PeripheralID = 42;
    Deliver(c);
    m_components.customerManager.store(nullptr);
    EXPECT_EQ(customers.ids, (std::vector<int32_t>{5001, 5001}));
    EXPECT_EQ(m_mr.peripheral, 5001u);
}

// The session reports the link only while it is open. The event-99 call reports 0 with the link
// down, and link up and link down then report 1 and 0. After event 100 the next link up is not
// reported, and a new event-99 call reports the current 1.
TEST_F(ConfigMessagesTest, CTISessionLearnsWhetherTheCampaignManagerIsReachable) {
    FakeCTI cti;
    g_pCTIAdapter.store(&cti);
    CCall opened;
    opened.m_nEventType = 99;
    m_listener->OnCallEvent(&opened);
    Deliver(Word(HUX_RECORD_LINK_UP, 0));
    Deliver(Word(HUX_RECORD_LINK_DOWN, 0));
    CCall closed;
    closed.m_nEventType = 100;
    m_listener->OnCallEvent(&closed);
    Deliver(Word(HUX_RECORD_LINK_UP, 0));
    m_listener->OnCallEvent(&opened);
    g_pCTIAdapter.store(nullptr);
    EXPECT_EQ(cti.reports, (std::vector<int32_t>{0, 1, 0, 1}));
}

}  // namespace
