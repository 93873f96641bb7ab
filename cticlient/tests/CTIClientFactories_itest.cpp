// The factories the dialer core calls: the call manager of its dialer type,
// connected with the settings of the instance's "Dialer" key, and the
// request builder on it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "cticlient/CTIClientFactories.h"
#include "cticlient/tests/CTIClientTestSupport.h"
#include "platform/Registry.h"
#include "runtime_base/RegistryKey.h"
#include "testing/TestWait.h"
#include "testing/peers/CtiServerSim.h"

using pyx::test::WaitUntil;

TEST(CTIClientFactories, TheDialerGetsTheManagerOfItsTypeConnectedAsConfigured) {
    // mkdtemp replaces the trailing X's and creates the directory, so each run gets its own
    // registry file.
    char tmpl[] = "/tmp/pyxctiXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The registry is read from the file named in this variable, inside the temporary directory.
    setenv("PYX_REGISTRY", (dir + "/registry.db").c_str(), 1);
    CtiServerSim sim;
    std::string error;
    ASSERT_TRUE(sim.Start(error)) << error;
    {
        RegistryKey key;
        // The key path ends in the instance name "cti1" that is passed to the factory below.
        ASSERT_TRUE(key.Create("SOFTWARE\\Quorvex Systems, Inc.\\PYX\\cti1\\Dialer",
                               reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE));
        ASSERT_TRUE(key.SetSZ("CTIServerA", "127.0.0.1"));
        ASSERT_TRUE(key.SetDWORD("CTIServerPortA", static_cast<uint32_t>(sim.Port(0))));
        ASSERT_TRUE(key.SetSZ("CTIServerB", "localhost"));
        ASSERT_TRUE(key.SetDWORD("CTIServerPortB", static_cast<uint32_t>(sim.Port(1))));
        key.Close();
    }
    // Registration fills the two global factory pointers checked next.
    CTIClientRegisterFactories();
    ASSERT_NE(g_pfnCreateCallManager.load(), nullptr);
    ASSERT_NE(g_pfnCreateCTIAdapter.load(), nullptr);

    // Dialer type 2 selects the IP manager, as the dynamic_cast checks.
    g_nCallManagerDialerType = 2;
    std::unique_ptr<CCallManager> calls(g_pfnCreateCallManager.load()(5000, "cti1"));
    ASSERT_NE(dynamic_cast<CCallMgrIP*>(calls.get()), nullptr);
    std::unique_ptr<CCTIAdapter> adapter(g_pfnCreateCTIAdapter.load()(calls.get()));
    ASSERT_NE(adapter, nullptr);
    // The first reconnect pass may come before the manager listens: one
    // interval of 5 s passes then.
    ASSERT_TRUE(WaitUntil(
        [] { return CCTIProxy::Get()->IsSideConnected(0) && CCTIProxy::Get()->IsSideConnected(1); },
        std::chrono::milliseconds(12000)))
        << "both sides connect with the stored hosts and ports";
    uint32_t invoke = 0;
    // Invoke is filled in, and side 0 is the side whose heartbeats the simulator counts here.
    EXPECT_TRUE(adapter->SendHeartbeat(invoke, 0));
    EXPECT_TRUE(WaitUntil([&] { return sim.HeartbeatCount(0) == 1; }));
    // The adapter goes before the manager it was built on. Once both are gone, the proxy singleton
    // is gone too.
    adapter.reset();
    calls.reset();
    EXPECT_EQ(CCTIProxy::Get(), nullptr) << "the manager released the connection";
    g_nCallManagerDialerType = 3;

    // A manager of another kind gets no request builder.
    struct Foreign : CCallManager {
        CEventDistributor d;
        CEventDistributor& Listeners() override { return d; }
        int32_t GetCallCount() override { return 0; }
        void SetStuckCallTime(int32_t) override {}
        void DumpCallsForDevice(const char*, std::string&) override {}
        void DumpCalls(std::vector<std::string>&, int32_t) override {}
    } foreign;
    EXPECT_EQ(CreateCTIAdapter(&foreign), nullptr);
    sim.Stop();
    // Removes the temporary registry directory.
    std::filesystem::remove_all(dir);
}
