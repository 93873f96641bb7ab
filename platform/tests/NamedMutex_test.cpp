/*
 * Checks that NamedMutex is recursive for the thread that holds it, even through a second object
 * with the same name, and exclusive for other threads. It also checks that a runtime directory
 * that cannot be used gives an invalid mutex.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/NamedMutex.h"
#include "testing/TestWait.h"

namespace {

class NamedMutexTest : public testing::Test {
protected:
    void SetUp() override {
        // A directory per process id keeps concurrent test runs from sharing mutex files.
        setenv("PYX_RUNTIME_DIR", ("/tmp/pyx-nm-test-" + std::to_string(getpid())).c_str(), 1);
    }
};

TEST_F(NamedMutexTest, RecursiveForTheOwnerExclusiveForOthers) {
    NamedMutex m("Global\\Shared"), sameName("Global\\Shared");
    ASSERT_TRUE(m.IsValid());
    EXPECT_EQ(m.Lock(0), NamedMutex::WaitResult::Acquired);
    EXPECT_EQ(sameName.Lock(0), NamedMutex::WaitResult::Acquired) << "same name, same owner thread";
    std::thread other([&] {
        // The main thread still holds the mutex, so this thread's 20 ms attempt times out.
        EXPECT_EQ(sameName.Lock(20), NamedMutex::WaitResult::TimedOut);
        EXPECT_FALSE(m.Unlock()) << "not the owner";
    });
    other.join();
    EXPECT_TRUE(m.Unlock());
    EXPECT_TRUE(m.IsHeldByCurrentThread()) << "held twice, released once";
    EXPECT_TRUE(m.Unlock());
    std::thread after([&] {
        EXPECT_EQ(sameName.Lock(0xFFFFFFFFu), NamedMutex::WaitResult::Acquired);
        EXPECT_TRUE(sameName.Unlock());
    });
    pyx::test::Watchdog dog("another thread's lock of the released mutex");
    after.join();
}

TEST_F(NamedMutexTest, UnusableDirectoryMakesAnInvalidMutex) {
    // A directory under /proc cannot be created, which forces the open to fail.
    setenv("PYX_RUNTIME_DIR", "/proc/no-such-dir", 1);
    NamedMutex m("Global\\Nowhere");
    EXPECT_FALSE(m.IsValid());
    EXPECT_NE(m.OpenError(), 0);
    EXPECT_EQ(m.Lock(0), NamedMutex::WaitResult::Failed);
}

}  // namespace
