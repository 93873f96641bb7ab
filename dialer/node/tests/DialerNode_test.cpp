// The node's answers before the dialer object exists, and the names taken
// from the registry base.
#include <gtest/gtest.h>

#include "dialer/base/DialerGlobals.h"
#include "dialer/node/CDialer.h"
#include "dialer/node/CDialerNode.h"

namespace {

TEST(DialerNode, RequestsBeforeTheDialerExists) {
    CDialerNode node;
    // The dialer pointer must still be null, so every answer below is the one given without a
    // dialer; a test that created a dialer first would change them.
    ASSERT_EQ(DialerPointer().load(), nullptr);
    EXPECT_FALSE(node.OnNodeManagerMaintenanceMode()) << "no dialer yet: rejected";
    EXPECT_TRUE(node.OnNodeManagerShutdown()) << "nothing to stop: done at once";
    EXPECT_TRUE(node.OnNodeManagerPing());
    EXPECT_STREQ(node.GetName(), "-CDialerNode");
}

TEST(DialerNode, InstanceNameAndKeyPaths) {
    struct Case {
        const char* base;
        const char* instance;
    } cases[] = {
        {"PYX\\inst1\\Dialer", "inst1"},
        {"PYX\\a\\b\\Dialer", "a\\b"},
        {"PYX\\Dialer", ""},
        {"PYX", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(DialerInstanceNameFrom(c.base), c.instance) << c.base;
    // The instance is everything between the first and the last segment of the base, and it is
    // empty with fewer than three segments. Setting the base changes process-wide state that the
    // key paths read, and the version key swaps the last segment for CurrentVersion.
    DialerSetRegistryBase("PYX\\inst1\\Dialer");
    EXPECT_EQ(DialerKeyPath(), "Software\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer");
    EXPECT_EQ(DialerCurrentVersionKeyPath(),
              "Software\\Quorvex Systems, Inc.\\PYX\\inst1\\CurrentVersion");
}

}  // namespace
