/*
 * Table tests for two node-manager helpers. NMRegistryBaseNode accepts a registry base only when
 * its first two backslash-separated components are nonempty and followed by a backslash, and it
 * returns the rest of the path. The maintenance state is process-wide: stored replies change it
 * only in the listed cases, and the setter refuses values outside its range.
 */
#include "runtime/NodeManagerCommand.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NodeManagerFramework, RegistryBaseNodeComponent) {
    struct Case {
        const char* base;
        bool ok;
        const char* node;
    } cases[] = {
        {"PYX\\inst1\\Dialer", true, "Dialer"},
        {"PYX\\inst1\\Dialer\\x", true, "Dialer\\x"},
        {"PYX\\inst1\\", true, ""},
        {"PYX\\inst1", false, ""},
        {"\\PYX\\inst1\\Dialer", false, ""},
        {"PYX\\\\Dialer", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string node;
        // Per the table, the node part may be empty ("PYX\\inst1\\") or contain further
        // backslashes, and an empty first or second component fails.
        EXPECT_EQ(NMRegistryBaseNode(c.base, &node), c.ok) << c.base;
        if (c.ok) {
            EXPECT_EQ(node, c.node) << c.base;
        }
    }
}

// The node reports its progress while the responder stores its answers; a
// late grant or a rejection must not undo progress.
TEST(NodeManagerFramework, MaintenanceStateKeepsProgress) {
    struct Case {
        uint32_t before;
        uint32_t reply;
        uint32_t after;
    } cases[] = {
        {12, 13, 13}, {12, 12, 12}, {13, 12, 13}, {11, 12, 11},
        {14, 12, 14}, {11, 13, 11}, {14, 13, 14},
    };
    for (const Case& c : cases) {
        // Each case sets the state first, because it carries over from the previous case; in this
        // table only state 12 followed by reply 13 moves it.
        ASSERT_TRUE(NMSetMaintenanceState(c.before));
        NMStoreMaintenanceReply(c.reply);
        EXPECT_EQ(NMGetMaintenanceState(), c.after) << c.before << " then " << c.reply;
    }
    ASSERT_TRUE(NMSetMaintenanceState(11));
    for (uint32_t bad : {0u, 10u, 15u, 0xFFFFFFFFu})
        EXPECT_FALSE(NMSetMaintenanceState(bad)) << bad;
    EXPECT_EQ(NMGetMaintenanceState(), 11u);
    NMSetMaintenanceState(12);
}

}  // namespace
