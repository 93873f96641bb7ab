// The dialer's view of the SIP side: the port-map record handed over in the
// server's layout, the registration of the three process-wide views, and the
// line for a configuration key the server refuses.
#include "telephony/sip/SipDialerServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "logging/OVLLibrary.h"
#include "logging/OVLSinks.h"
#include "logging/tests/OVLTestSupport.h"
#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServices.h"
#include "telephony/cpa/CRTPPortAllocator.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/tests/SipFakes.h"

namespace {
using namespace siptest;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}

// The dialer core's record: {220, count, 0}, then {dialer ID, port, station[12]}.
std::vector<uint8_t> DialerMap(uint32_t count,
                               const std::vector<std::pair<int, std::string>>& ports) {
    std::vector<uint8_t> b(12 + 20 * ports.size(), 0);
    Put32(b, 0, 220);
    Put32(b, 4, count);
    for (size_t i = 0; i < ports.size(); ++i) {
        Put32(b, 12 + 20 * i, 0x77777777);  // dialer ID: must not reach a station
        Put32(b, 12 + 20 * i + 4, static_cast<uint32_t>(ports[i].first));
        std::memcpy(&b[12 + 20 * i + 8], ports[i].second.data(),
                    std::min<size_t>(12, ports[i].second.size()));
    }
    return b;
}

std::string Station(const std::vector<uint8_t>& out, size_t i) {
    const uint8_t* s = &out[SIP_PORTMAP_HEADER + SIP_PORTMAP_ENTRY * i + 4];
    return std::string(reinterpret_cast<const char*>(s),
                       ::strnlen(reinterpret_cast<const char*>(s), 16));
}

TEST(SipDialerPortMap, EntriesMoveToTheServerLayout) {
    struct Case {
        const char* name;
        uint32_t count;
        std::vector<std::pair<int, std::string>> ports;
        uint32_t wantCount;
    } cases[] = {
        {"two ports", 2, {{5, "2005"}, {9, "2009"}}, 2},
        {"twelve-character station", 2, {{1, "ABCDEFGHIJKL"}, {2, "x"}}, 2},
        {"record shorter than its count", 3, {{1, "a"}, {2, "b"}}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> in = DialerMap(c.count, c.ports);
        std::vector<uint8_t> out = ToServerPortMap(in.data(), in.size());
        ASSERT_EQ(Get32(out, 4), c.wantCount);
        ASSERT_EQ(out.size(), SIP_PORTMAP_HEADER + SIP_PORTMAP_ENTRY * c.wantCount);
        for (uint32_t i = 0; i < c.wantCount; ++i) {
            EXPECT_EQ(Get32(out, SIP_PORTMAP_HEADER + SIP_PORTMAP_ENTRY * i),
                      static_cast<uint32_t>(c.ports[i].first));
            EXPECT_EQ(Station(out, i), c.ports[i].second);
        }
    }
}

TEST(SipDialerPortMap, OverLimitCountIsLeftForTheServerToRefuse) {
    std::vector<uint8_t> in = DialerMap(SIP_MAX_PORTS + 1, {});
    std::vector<uint8_t> out = ToServerPortMap(in.data(), in.size());
    EXPECT_EQ(out.size(), SIP_PORTMAP_HEADER);
    EXPECT_EQ(Get32(out, 4), static_cast<uint32_t>(SIP_MAX_PORTS + 1));
    EXPECT_EQ(Get32(ToServerPortMap(nullptr, 0), 4), 0u);
}

TEST(SipDialerRegistration, PublishesTheViewsOnceAndWithdrawsThem) {
    FakePortManager ports;
    FakePoster poster;
    FakeReporter reporter;
    SipDialerCore core;
    core.ports = &ports;
    core.poster = &poster;
    core.reporter = &reporter;
    core.instanceName = "inst1";
    ASSERT_TRUE(RegisterSipDialerServices(core));
    EXPECT_FALSE(RegisterSipDialerServices(core)) << "one server per process";

    ISipUATelephonyServer* sip = g_pSipUATelephonyServer.load();
    ASSERT_NE(sip, nullptr);
    ASSERT_NE(g_pSipDispatch.load(), nullptr);
    ASSERT_NE(g_pTelephonyAdapter.load(), nullptr);
    EXPECT_FALSE(sip->IsStarted());
    EXPECT_TRUE(sip->SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1"));
    EXPECT_FALSE(sip->SetLongValue("L_NO_SUCH_KEY", 1));
    EXPECT_TRUE(sip->SetLongValue("L_CONFIG_SIP_SERVER_TYPE", 1));
    EXPECT_EQ(CSipUATelephonyServer::Instance()->GetSIPServerType(), 1);
    EXPECT_EQ(CSipUATelephonyServer::Instance()->GetGatewayAddress(), "127.0.0.1");
    EXPECT_EQ(CSipUATelephonyServer::Instance()->GetReporter(), &reporter);
    // Before the start the rate is stored and the capacity interval follows it.
    sip->SetPortThrottle(25);
    sip->UpdateCapacityCheckInterval();
    EXPECT_DOUBLE_EQ(sip->GetPortThrottle(), 25.0);
    EXPECT_EQ(CSipUATelephonyServer::Instance()->GetCapacityCheckInterval(), 200);
    EXPECT_FALSE(g_pSipDispatch.load()->DialChannel(1, 1, "7001", "555", 30, false))
        << "no SIP port 1";
    // Calls that take their media here get a real analysis manager, whose
    // RTP ports start at the configured start port, rounded up to even.
    EXPECT_NE(CSipUATelephonyServer::Instance()->CreateCPAManager(nullptr), nullptr);
    EXPECT_TRUE(sip->SetLongValue("L_CONFIG_RTP_START", 30001));
    EXPECT_EQ(CRTPPortAllocator::Instance().GetBase(), 30002);

    CTelephonyAdapter* adapter = g_pTelephonyAdapter.load();
    UnregisterSipDialerServices();
    EXPECT_EQ(g_pSipUATelephonyServer.load(), nullptr);
    EXPECT_EQ(g_pSipDispatch.load(), nullptr);
    EXPECT_EQ(g_pTelephonyAdapter.load(), adapter) << "the port manager keeps it";
    EXPECT_FALSE(adapter->Hangup("test", 1));

    // A server that never started is deleted by the withdrawal; a new
    // registration makes a new one.
    ASSERT_TRUE(RegisterSipDialerServices(core));
    EXPECT_EQ(CSipUATelephonyServer::Instance()->GetGatewayAddress(), "");
    UnregisterSipDialerServices();
}

// The dialer core pushes some keys the server refuses before every dial:
// one line a key for the life of the process, not one a dial.
TEST(SipDialerRegistration, ARefusedKeyIsLoggedOnceForTheLifeOfTheProcess) {
    ovltest::LogLines sink;
    FakePortManager ports;
    FakePoster poster;
    SipDialerCore core;
    core.ports = &ports;
    core.poster = &poster;
    core.instanceName = "inst1";
    for (int server = 0; server < 2; ++server) {
        ASSERT_TRUE(RegisterSipDialerServices(core));
        ISipUATelephonyServer* sip = g_pSipUATelephonyServer.load();
        for (int dial = 0; dial < 3; ++dial) {
            EXPECT_FALSE(sip->SetBoolValue("CONFIG_ONCE_TEST_FLAG", true));
            EXPECT_FALSE(sip->SetLongValue("L_ONCE_TEST_NUMBER", 1));
            EXPECT_FALSE(sip->SetStringValue("S_ONCE_TEST_TEXT", "x"));
        }
        UnregisterSipDialerServices();
    }
    {
        std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
        for (const char* key :
             {"CONFIG_ONCE_TEST_FLAG", "L_ONCE_TEST_NUMBER", "S_ONCE_TEST_TEXT"}) {
            const std::string line =
                std::string("(SipServer)\tConfiguration key not used: [") + key + "].";
            EXPECT_EQ(std::count(sink.lines.begin(), sink.lines.end(), line), 1) << key;
        }
    }
}

}  // namespace
