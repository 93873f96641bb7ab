// The CTI client's connection against the CTI server simulator over loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "cti/BaseMSG.h"
#include "cti/CTIMessages.h"
#include "cti/CTIWire.h"
#include "cticlient/CTIProxy.h"
#include "testing/TestWait.h"
#include "testing/peers/CtiServerSim.h"

namespace {

using pyx::test::WaitUntil;

class Recorder : public ICTIProxyListener {
public:
    void OnMessage(BaseMSG& m) override {
        std::lock_guard<std::mutex> g(lock);
        types.push_back(m.MessageType());
    }
    int Count(uint32_t type) {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (uint32_t t : types) n += t == type;
        return n;
    }
    std::mutex lock;
    std::vector<uint32_t> types;
};

class CtiProxyAgainstSim : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim.Start(error)) << error;
        CTIProxyCfg cfg;
        cfg.hostA = "127.0.0.1";
        cfg.hostB = "127.0.0.1";
        cfg.portA = sim.Port(0);
        cfg.portB = sim.Port(1);
        cfg.reconnectIntervalMs = 50;
        proxy = CCTIProxy::Instance(5000, cfg);
        proxy->SetListener(&listener);
        ASSERT_TRUE(WaitUntil([&] {
            return proxy->IsSideConnected(0) && proxy->IsSideConnected(1);
        })) << "both sides open their session";
    }
    void TearDown() override {
        if (proxy) {
            proxy->CloseCTIConnections();
            CCTIProxy::Release();
        }
        sim.Stop();
    }
    bool Heartbeat(int side, uint32_t invoke) {
        HeartbeatReqMSG hb;
        hb.SetUINT(1, invoke);
        return proxy->ProcessCommand(hb, side);
    }

    CtiServerSim sim;
    Recorder listener;
    CCTIProxy* proxy = nullptr;
};

TEST_F(CtiProxyAgainstSim, SessionOpensOnBothSidesAndHeartbeatsGoToTheSideNamed) {
    EXPECT_EQ(sim.OpenCount(0), 1);
    EXPECT_EQ(sim.OpenCount(1), 1);
    EXPECT_EQ(proxy->GetActiveSide(), 0);
    EXPECT_EQ(proxy->GetOtherConnectedSide(), 1);
    EXPECT_EQ(listener.Count(OpenConfMSG::kType), 2);

    ASSERT_TRUE(Heartbeat(1, 10));  // the standby side gets its own heartbeat
    ASSERT_TRUE(Heartbeat(-1, 11));
    ASSERT_TRUE(WaitUntil([&] { return listener.Count(HeartbeatConfMSG::kType) == 2; }))
        << "two heartbeat answers";
    EXPECT_EQ(sim.HeartbeatCount(0), 1);
    EXPECT_EQ(sim.HeartbeatCount(1), 1);
}

TEST_F(CtiProxyAgainstSim, SilentActiveSideGivesTheSwitchToTheOtherSide) {
    sim.SetSilent(0, true);
    ASSERT_TRUE(Heartbeat(0, 20));
    ASSERT_TRUE(WaitUntil([&] { return sim.HeartbeatCount(0) == 1; }));
    EXPECT_EQ(listener.Count(HeartbeatConfMSG::kType), 0);
    // What the heartbeat monitor does on an unanswered heartbeat of the active side.
    sim.SetActiveSide(1);
    proxy->CloseCTIConnections();
    EXPECT_EQ(listener.Count(CCTIProxy::kClientSessionClosedEvent), 1);
    proxy->ResetSides();
    ASSERT_TRUE(WaitUntil([&] { return proxy->GetActiveSide() == 1; })) << "side B becomes active";
    EXPECT_FALSE(proxy->IsSideConnected(0));  // A answers nothing while silent
    ASSERT_TRUE(Heartbeat(-1, 21));
    ASSERT_TRUE(WaitUntil([&] { return listener.Count(HeartbeatConfMSG::kType) == 1; }));
}

TEST_F(CtiProxyAgainstSim, LosingTheStandbySideHandsNoSessionClosedAndReconnects) {
    sim.DropConnection(1);
    ASSERT_TRUE(WaitUntil([&] { return sim.OpenCount(1) == 2 && proxy->IsSideConnected(1); }))
        << "B again";
    EXPECT_EQ(listener.Count(CCTIProxy::kClientSessionClosedEvent), 0);
    EXPECT_EQ(proxy->GetActiveSide(), 0);
}

TEST_F(CtiProxyAgainstSim, UndecodableFrameIsDroppedAndTheSessionGoesOn) {
    // An OPEN_CONF whose body is far too short for its fixed part.
    ASSERT_TRUE(sim.SendRaw(0, {0, 0, 0, 2, 0, 0, 0, 4, 0xAB, 0xCD}));
    ASSERT_TRUE(Heartbeat(0, 30));
    ASSERT_TRUE(WaitUntil([&] { return listener.Count(HeartbeatConfMSG::kType) == 1; }))
        << "session continues";
    EXPECT_EQ(sim.OpenCount(0), 1);
    EXPECT_EQ(listener.Count(OpenConfMSG::kType), 2);
}

TEST_F(CtiProxyAgainstSim, BrokenFrameHeaderLosesTheSide) {
    struct Case {
        uint32_t length, type;
    } cases[] = {
        {0xFFFFFFF0u, 6},  // negative body length
        {12493, 6},        // one byte beyond the largest frame
        {4, 0},            // type below the range
        {4, 283},          // type above it
    };
    int opens = 1;
    for (const Case& c : cases) {
        std::vector<uint8_t> header(8);
        ctiwire::PutU32(header.data(), c.length);
        ctiwire::PutU32(header.data() + 4, c.type);
        ASSERT_TRUE(WaitUntil([&] { return sim.Connected(1); }));
        ASSERT_TRUE(sim.SendRaw(1, header));
        ++opens;
        ASSERT_TRUE(WaitUntil([&] {
            return sim.OpenCount(1) == opens && proxy->IsSideConnected(1);
        })) << "side B reconnected after length "
            << c.length << " type " << c.type;
    }
    EXPECT_EQ(listener.Count(CCTIProxy::kClientSessionClosedEvent), 0);
}

TEST(CtiServerSimFrames, OpenConfMatchesTheVersion24Layout) {
    const std::vector<uint8_t> golden = {
        0x00, 0x00, 0x00, 0x20,  // body length 32
        0x00, 0x00, 0x00, 0x04,  // OPEN_CONF
        0x00, 0x00, 0x00, 0x07,  // InvokeID
        0x02, 0x10, 0x00, 0x16,  // ServiceMask
        0x00, 0x00, 0x13, 0x88,  // MonitorID
        0x00, 0x00, 0x00, 0x00,  // PGStatus
        0x5F, 0x00, 0x00, 0x00,  // CCTimestamp
        0x00, 0x01,              // PeripheralOnline
        0x00, 0x00,              // PeripheralType
        0x00, 0x00,              // CTIAgentState
        0x00, 0x00, 0x00, 0x00,  // DepartmentID
        0x00, 0x01,              // SessionType: active
    };
    EXPECT_EQ(CtiServerSim::OpenConfFrame(7, 1, 5000), golden);
}

}  // namespace

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A self-signed certificate for 127.0.0.1, made for this run.
bool MakeCertificate(const std::string& dir, std::string& cert, std::string& key) {
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=cti-test "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
    cert = ReadFile(dir + "/cert.pem");
    key = ReadFile(dir + "/key.pem");
    return !cert.empty() && !key.empty();
}

class CtiProxyTls : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ctitlsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(MakeCertificate(dir, cert, key)) << "openssl req";
        platform::TlsServerSettings ss;
        ss.certificateChainPem = cert;
        ss.privateKeyPem.Assign(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        std::string error;
        auto server = platform::TlsServerContext::Create(ss, error);
        ASSERT_NE(server, nullptr) << error;
        sim.SetTls(server);
        ASSERT_TRUE(sim.Start(error)) << error;
    }
    void TearDown() override {
        if (CCTIProxy* p = CCTIProxy::Get()) {
            p->CloseCTIConnections();
            CCTIProxy::Release();
        }
        sim.Stop();
        std::system(("rm -rf " + dir).c_str());
    }
    CCTIProxy* StartProxy(const std::string& caPem) {
        platform::TlsClientSettings cs;
        cs.caPem = caPem;
        std::string error;
        CTIProxyCfg cfg;
        cfg.tls = platform::TlsClientContext::Create(cs, error);
        EXPECT_NE(cfg.tls, nullptr) << error;
        cfg.hostA = "127.0.0.1";
        cfg.portA = sim.Port(0);
        cfg.portB = sim.Port(1);
        cfg.hostB = "127.0.0.1";
        cfg.secured = true;
        cfg.reconnectIntervalMs = 50;
        CCTIProxy* p = CCTIProxy::Instance(5000, cfg);
        p->SetListener(&listener);
        return p;
    }

    std::string dir, cert, key;
    CtiServerSim sim;
    Recorder listener;
};

TEST_F(CtiProxyTls, SessionAndHeartbeatOverTheSecuredChannel) {
    CCTIProxy* proxy = StartProxy(cert);
    ASSERT_TRUE(WaitUntil([&] { return proxy->IsSideConnected(0) && proxy->IsSideConnected(1); }))
        << "both sides open over TLS";
    EXPECT_STREQ(proxy->GetSideSocket(0)->GetChannelName(), "Secured Channel");
    HeartbeatReqMSG hb;
    hb.SetUINT(1, 1);
    ASSERT_TRUE(proxy->ProcessCommand(hb, -1));
    ASSERT_TRUE(WaitUntil([&] { return listener.Count(HeartbeatConfMSG::kType) == 1; }));
}

TEST_F(CtiProxyTls, ServerCertificateFromAnotherAuthorityIsRefused) {
    std::string otherCert, otherKey;
    const std::string otherDir = dir + "/other";
    ASSERT_EQ(mkdir(otherDir.c_str(), 0700), 0);
    ASSERT_TRUE(MakeCertificate(otherDir, otherCert, otherKey));
    CCTIProxy* proxy = StartProxy(otherCert);
    ASSERT_TRUE(WaitUntil([&] { return sim.HandshakeFailures() >= 2; }))
        << "handshakes tried and refused";
    EXPECT_FALSE(proxy->IsSideConnected(0));
    EXPECT_EQ(sim.OpenCount(0), 0);
}

}  // namespace

namespace {

class MaintenanceListener : public Recorder {
public:
    void OnMessage(BaseMSG& m) override {
        Recorder::OnMessage(m);
        if (CCTIProxy* p = CCTIProxy::Get()) p->HandleMaintenanceMessage(m);
    }
};

std::vector<uint8_t> Frame(uint32_t type, std::vector<uint8_t> body) {
    std::vector<uint8_t> f(8);
    ctiwire::PutU32(f.data(), static_cast<uint32_t>(body.size()));
    ctiwire::PutU32(f.data() + 4, type);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

class CtiMaintenance : public CtiProxyAgainstSim {};

TEST_F(CtiMaintenance, AcceptedRequestThenStandbyActiveSwitchesSides) {
    MaintenanceListener ml;
    proxy->SetListener(&ml);
    ASSERT_TRUE(sim.SendRaw(0, Frame(278, {0, 0, 0, 9})));
    ASSERT_TRUE(WaitUntil([&] { return sim.LastMaintenanceAccepted() == 1; })) << "accepted answer";
    EXPECT_TRUE(proxy->IsMaintenanceMode());
    sim.SetActiveSide(1);
    ASSERT_TRUE(sim.SendRaw(0, Frame(277, {})));
    ASSERT_TRUE(WaitUntil([&] { return proxy->GetActiveSide() == 1; })) << "switched to B";
    EXPECT_FALSE(proxy->IsMaintenanceMode());
    ASSERT_TRUE(WaitUntil([&] {
        const auto a = sim.Received(0);
        return std::find(a.begin(), a.end(), 281u) != a.end();
    })) << "A told to stop requests";
    EXPECT_EQ(ml.Count(CCTIProxy::kClientSessionClosedEvent), 0);
    proxy->SetListener(&listener);
}

TEST_F(CtiMaintenance, DeclinedRequestLeavesMaintenanceModeOff) {
    MaintenanceListener ml;
    proxy->SetListener(&ml);
    sim.SetSilent(1, true);
    sim.DropConnection(1);
    ASSERT_TRUE(WaitUntil([&] { return !proxy->IsSideConnected(1); }));
    ASSERT_TRUE(sim.SendRaw(0, Frame(278, {0, 0, 0, 9})));
    ASSERT_TRUE(WaitUntil([&] { return sim.LastMaintenanceAccepted() == 0; })) << "declined answer";
    EXPECT_FALSE(proxy->IsMaintenanceMode());
    ASSERT_TRUE(sim.SendRaw(0, Frame(277, {})));
    ASSERT_TRUE(Heartbeat(0, 40));
    ASSERT_TRUE(WaitUntil([&] { return ml.Count(HeartbeatConfMSG::kType) == 1; }));
    EXPECT_EQ(proxy->GetActiveSide(), 0) << "no switch without maintenance mode";
    proxy->SetListener(&listener);
}

}  // namespace
