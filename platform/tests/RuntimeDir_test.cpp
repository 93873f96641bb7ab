/*
 * Checks how object names and runtime paths are mapped: the "Global\\" and "Local\\" prefixes are
 * dropped, the remaining separators become underscores, long names are cut to a length limit while
 * staying distinct, and the file paths are built under the directory that PYX_RUNTIME_DIR names,
 * with "/run/pyx" as the default.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/RuntimeDir.h"

namespace {

TEST(RuntimeDir, ObjectNamesFollowOneRule) {
    struct Case {
        const char* windows;
        const char* mapped;
    } cases[] = {
        {"Global\\NMReadyToConnectEvent4242", "NMReadyToConnectEvent4242"},
        {"Local\\Foo", "Foo"},
        {"NMPipeName4242", "NMPipeName4242"},
        {"Family\\Inst\\DialerOVLPipe", "Family_Inst_DialerOVLPipe"},
        {"Global\\a\\b", "a_b"},
        {"x/../y", "x_.._y"},  // never a path of its own
    };
    for (const Case& c : cases) EXPECT_EQ(MapObjectName(c.windows), c.mapped) << c.windows;
}

TEST(RuntimeDir, LongNamesAreCutAndStayDistinct) {
    std::string a(300, 'a'), b = a;
    // The two names differ only in their last character, which lies beyond the 255-character cut,
    // yet their mapped forms must differ.
    b[299] = 'b';
    std::string ma = MapObjectName(a), mb = MapObjectName(b);
    EXPECT_EQ(ma.size(), 255u);
    EXPECT_NE(ma, mb);
    // The second argument sets a different length limit.
    EXPECT_EQ(MapObjectName(a, 40).size(), 40u);
}

TEST(RuntimeDir, PathsUseTheEnvironmentAndFitASocketAddress) {
    const char* old = std::getenv("PYX_RUNTIME_DIR");
    std::string saved = old != nullptr ? old : "";
    setenv("PYX_RUNTIME_DIR", "/tmp/pyx-rt-test/", 1);
    // A trailing slash in the variable is dropped.
    EXPECT_EQ(RuntimeDir(), "/tmp/pyx-rt-test");
    EXPECT_EQ(PipePath("NMPipeName4242"), "/tmp/pyx-rt-test/pipe/NMPipeName4242");
    EXPECT_EQ(EventPath("Global\\NMReadyToConnectEvent4242"), "/tmp/pyx-rt-test/event/NMReadyToConnectEvent4242");
    EXPECT_EQ(LockPath("Global\\CCallListener1"), "/tmp/pyx-rt-test/lock/CCallListener1");
    // A shared-memory name is not a file path: it begins with "/pyx." followed by the mapped name.
    EXPECT_EQ(ShmName("Global\\Link"), "/pyx.Link");
    // 107 characters plus the terminator fit the 108-byte path field of a Unix socket address,
    // even for a 200-character name.
    EXPECT_LE(PipePath(std::string(200, 'p')).size(), 107u);
    unsetenv("PYX_RUNTIME_DIR");
    EXPECT_EQ(RuntimeDir(), "/run/pyx");
    // Restores the variable from the copy saved earlier, since setenv and unsetenv may invalidate
    // the pointer getenv returned.
    if (old != nullptr) setenv("PYX_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
