/*
 * Tests PYX_QoS_Policies against the platform registry, reading back what it writes under
 * kPolicyKey. SetUp turns the static support switch on and TearDown turns it off, so each test
 * starts supported no matter what the previous one changed. Key, Exists and Value open a policy's
 * subkey to check that it exists or to read one string value. The tests check policy naming, which
 * updates and deletes count as commits, refusal on an unsupported machine, a second live instance
 * timing out, and when HuxApplyPolicyRule writes or removes a rule.
 */
#include "hux/PYX_QoS_Policies.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "hux/HuxConnTable.h"
#include "hux/HuxGlobalState.h"
#include "hux/HuxQosLink.h"
#include "hux/tests/HuxTestEnv.h"
#include "platform/Registry.h"

namespace hux {
namespace {

class PoliciesTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::HuxTestDir();
        PYX_QoS_Policies::SetSupported(true);
    }
    void TearDown() override { PYX_QoS_Policies::SetSupported(false); }

    // A policy lives in a subkey of kPolicyKey joined by a backslash, so Key("P") is kPolicyKey
    // followed by "\P".
    static std::string Key(const std::string& policy) {
        return std::string(PYX_QoS_Policies::kPolicyKey) + "\\" + policy;
    }
    // True only when the key opens for reading; the handle is closed at once because only its
    // existence matters.
    static bool Exists(const std::string& policy) {
        reg::HKEY k;
        if (reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, Key(policy).c_str(), 0, reg::KEY_READ, &k) !=
            0)
            return false;
        reg::RegCloseKey(k);
        return true;
    }
    // Every failure returns "?": a missing key, a failed query, or a value that is not REG_SZ. No
    // expected value is "?", so any of these fails the comparison.
    static std::string Value(const std::string& policy, const char* name) {
        reg::HKEY k;
        if (reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, Key(policy).c_str(), 0, reg::KEY_READ, &k) !=
            0)
            return "?";
        char buf[128] = {};
        uint32_t type = 0, size = sizeof buf;
        reg::LSTATUS rc =
            reg::RegQueryValueEx(k, name, &type, reinterpret_cast<uint8_t*>(buf), &size);
        reg::RegCloseKey(k);
        return rc == 0 && type == reg::REG_SZ ? std::string(buf) : "?";
    }
};

// From these cases: with the flag true and id 0 the name carries only the local port; otherwise it
// carries the id and remote port, with "*" for a wildcard, and a RIP suffix in dotted form when an
// address is given.
TEST_F(PoliciesTest, NamesFollowIdPortAndAddress) {
    const uint8_t addr[4] = {10, 1, 2, 3};
    EXPECT_EQ(PYX_QoS_Policies::PolicyName(0, "*", "40032", nullptr, true),
              "QUORVEX-PYX-QOS-LPORT-40032");
    EXPECT_EQ(PYX_QoS_Policies::PolicyName(3, "*", "40032", addr, false),
              "QUORVEX-PYX-QOS-ID-3-RPORT-*-RIP10.1.2.3");
    EXPECT_EQ(PYX_QoS_Policies::PolicyName(255, "5000", "*", nullptr, false),
              "QUORVEX-PYX-QOS-ID-255-RPORT-5000");
}

TEST_F(PoliciesTest, UpdateWritesThePolicyAndAnUnchangedUpdateCommitsNothing) {
    const uint8_t addr[4] = {10, 1, 2, 3};
    PYX_QoS_Policies p;
    ASSERT_EQ(p.GetErrorText(), "");
    // Arguments are id 3, remote port 0, local port 40032, an address, the flag false, and DSCP
    // 46. Remote port 0 is stored as "*", and a single address gets prefix length 32.
    ASSERT_TRUE(p.UpdatePolicy(3, 0, 40032, addr, false, 46));
    const std::string name = "QUORVEX-PYX-QOS-ID-3-RPORT-*-RIP10.1.2.3";
    EXPECT_EQ(p.GetPolicyName(), name);
    EXPECT_EQ(p.GetCommitCount(), 1u);
    EXPECT_EQ(Value(name, "Version"), "1.0");
    EXPECT_EQ(Value(name, "Protocol"), "TCP");
    EXPECT_EQ(Value(name, "Throttle Rate"), "-1");
    EXPECT_EQ(Value(name, "DSCP Value"), "46");
    EXPECT_EQ(Value(name, "Local Port"), "40032");
    EXPECT_EQ(Value(name, "Remote Port"), "*");
    EXPECT_EQ(Value(name, "Remote IP"), "10.1.2.3");
    EXPECT_EQ(Value(name, "Remote IP Prefix Length"), "32");

    // The commit count grows only when a write changes something: the same call leaves it at 1,
    // and DSCP 46 changed to 18 raises it to 2.
    ASSERT_TRUE(p.UpdatePolicy(3, 0, 40032, addr, false, 46));
    EXPECT_EQ(p.GetCommitCount(), 1u);  // same values: nothing written
    ASSERT_TRUE(p.UpdatePolicy(3, 0, 40032, addr, false, 18));
    EXPECT_EQ(p.GetCommitCount(), 2u);
    EXPECT_EQ(Value(name, "DSCP Value"), "18");

    // Without an address, both Remote IP and its prefix length are stored as "*".
    ASSERT_TRUE(p.UpdatePolicy(0, 0, 40032, nullptr, true, 10));
    EXPECT_EQ(Value("QUORVEX-PYX-QOS-LPORT-40032", "Remote IP"), "*");
    EXPECT_EQ(Value("QUORVEX-PYX-QOS-LPORT-40032", "Remote IP Prefix Length"), "*");
}

// Deleting a policy that does not exist returns true and commits nothing. Creating it and then
// deleting it are two commits, and the key is gone afterwards.
TEST_F(PoliciesTest, DeleteOfAMissingPolicySucceedsWithoutCommit) {
    PYX_QoS_Policies p;
    EXPECT_TRUE(p.DeletePolicy(0, 0, 40999, nullptr, true));
    EXPECT_EQ(p.GetCommitCount(), 0u);
    ASSERT_TRUE(p.UpdatePolicy(0, 0, 40999, nullptr, true, 26));
    ASSERT_TRUE(p.DeletePolicy(0, 0, 40999, nullptr, true));
    EXPECT_EQ(p.GetCommitCount(), 2u);
    EXPECT_FALSE(Exists("QUORVEX-PYX-QOS-LPORT-40999"));
}

TEST_F(PoliciesTest, UnsupportedMachineRefusesEveryOperation) {
    // The switch is off before construction, so the constructor records the error text; after that
    // every call returns false and nothing reaches the registry.
    PYX_QoS_Policies::SetSupported(false);
    PYX_QoS_Policies p;
    EXPECT_EQ(p.GetErrorText(), "Legacy QoS supported, not required");
    EXPECT_FALSE(p.UpdatePolicy(0, 0, 1234, nullptr, true, 46));
    EXPECT_FALSE(p.DeletePolicy(0, 0, 1234, nullptr, true));
    EXPECT_FALSE(p.Commit());
    EXPECT_FALSE(Exists("QUORVEX-PYX-QOS-LPORT-1234"));
}

// While one instance is alive, another waits for it and gives up, per the error text after 1000
// ms. The holder thread keeps its instance alive between the two events. The second instance
// records the timeout and refuses updates. Once the holder ends, a new instance starts with no
// error.
TEST_F(PoliciesTest, SecondScopeGivesUpAfterASecond) {
    HuxEvent held(true, false), release(true, false);
    std::thread holder([&] {
        PYX_QoS_Policies p;
        held.Set();
        release.Wait();
    });
    // The 10000 ms limit makes a holder that never starts fail the test instead of hanging it.
    ASSERT_TRUE(held.Wait(10000));
    {
        PYX_QoS_Policies p;
        EXPECT_EQ(p.GetErrorText(), "PYX_QoS_Policies WaitForSingleObject(h, 1000) timed out");
        EXPECT_FALSE(p.UpdatePolicy(0, 0, 1235, nullptr, true, 46));
    }
    release.Set();
    holder.join();
    PYX_QoS_Policies after;
    EXPECT_EQ(after.GetErrorText(), "");
}

// HuxApplyPolicyRule writes a rule only when the global appSupportsPolicyQos is set and the
// block's m_qosEnabled is nonzero. Its bool picks the key: true names it by the local port 40111,
// false by the remote port 5555.
TEST_F(PoliciesTest, PolicyRuleOnlyWhenTheApplicationDeclaredSupport) {
    ASSERT_EQ(HuxGlobalInitialize(nullptr, 1, 0, false), 0u);
    HUX_QOS caller{};
    HuxNormalizeQos(nullptr, HuxGlobal().priorities, &caller);
    caller.dwFlags = HUX_QOS_ACCEPTED;
    caller.dwSendDSCP = 46;
    auto cb = HuxCreateControlBlock(caller);
    cb->m_transport = HUX_TRANSPORT_TCP;
    cb->m_qosEnabled = 1;
    cb->m_localAddr.sin_port = htons(40111);
    cb->m_remoteAddr.sin_port = htons(5555);

    HuxApplyPolicyRule(cb.get(), true);  // application did not declare support
    EXPECT_FALSE(Exists("QUORVEX-PYX-QOS-LPORT-40111"));

    HuxGlobal().appSupportsPolicyQos = true;
    HuxApplyPolicyRule(cb.get(), true);
    EXPECT_EQ(Value("QUORVEX-PYX-QOS-LPORT-40111-RIP0.0.0.0", "DSCP Value"), "46");
    HuxApplyPolicyRule(cb.get(), false);  // connecting side: keyed by the remote port
    EXPECT_EQ(Value("QUORVEX-PYX-QOS-RPORT-5555-RIP0.0.0.0", "Local Port"), "40111");

    // With QoS off, the call removes the listening-side policy written above, so its key must be
    // gone.
    cb->m_qosEnabled = 0;  // a version-0 link has no policy
    HuxApplyPolicyRule(cb.get(), true);
    EXPECT_FALSE(Exists("QUORVEX-PYX-QOS-LPORT-40111-RIP0.0.0.0"));
    // The control block is released before HuxGlobalCleanup.
    cb.reset();
    HuxGlobalCleanup();
}

}  // namespace
}  // namespace hux
