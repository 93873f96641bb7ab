/*
 * Tests LockObject as an in-process critical section and as a named mutex: how names are stored,
 * that a holder cannot lock twice and only the holder can unlock, the located lock path, the
 * describe text, the global check and debug dump over listed locks, fatal destruction while held,
 * mutual deadlock detection and named mutex timeouts. Threads are coordinated with Gate and
 * pyx::test::WaitUntil, and Watchdog bounds each join that could hang. Tests that must start from
 * fresh global lock state or that end the process run inside EXPECT_EXIT children.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/ThreadId.h"
#include "runtime/LockObject.h"
#include "runtime/tests/RecordingThread.h"
#include "testing/TestWait.h"

namespace {

// Builds a critical-section lock with an infinite wait; deadlockCheck and lockList are passed
// through so tests can enable deadlock checking or put the lock on the list LockCheckAll walks.
LockObject MakeSection(const char* name, int32_t deadlockCheck = 0, int32_t lockList = 0) {
    return LockObject(LockObject::kUsageCriticalSection, nullptr, name, LockObject::kInfinite, deadlockCheck, lockList);
}

// A nonempty name gets the 7-character "Global\" prefix and the whole is cut to 31 characters, so
// a 30-character name keeps 24; null and empty names stay empty, unprefixed.
TEST(LockObject, NamesArePrefixedAndCutTo31) {
    struct Case {
        const char* given;
        const char* stored;
    } cases[] = {
        {"", ""},
        {nullptr, ""},
        {"SessionLock", "Global\\SessionLock"},
        {"abcdefghijklmnopqrstuvwxyz0123", "Global\\abcdefghijklmnopqrstuvwx"},  // 30 -> first 24
    };
    for (const Case& c : cases) {
        LockObject lock(LockObject::kUsageCriticalSection, nullptr, c.given);
        EXPECT_STREQ(lock.GetName(), c.stored);
    }
}

TEST(LockObject, HolderCannotLockTwiceAndOnlyHolderUnlocks) {
    LockObject lock = MakeSection("Holder");
    ASSERT_TRUE(lock.Lock());
    EXPECT_TRUE(lock.IsLockedByCurrentThread());
    EXPECT_FALSE(lock.Lock()) << "second lock by the holder";
    EXPECT_EQ(lock.GetNumLocked(), 1);
    EXPECT_EQ(lock.GetHolder(), GetCurrentThreadId());

    // otherUnlocked starts true so the wait below can tell when the other thread's Unlock has come
    // back false.
    std::atomic<bool> otherUnlocked{true}, otherLocked{false};
    std::thread other([&] {
        otherUnlocked = lock.Unlock();
        EXPECT_FALSE(lock.IsLockedByCurrentThread());
        otherLocked = lock.Lock();  // waits until the holder lets go
        lock.Unlock();
    });
    // Give the other thread its refused unlock before letting go.
    EXPECT_TRUE(pyx::test::WaitUntil(
        [&] { return !(lock.GetHolder() == GetCurrentThreadId() && otherUnlocked.load()); }))
        << "the other thread's unlock did not come back";
    EXPECT_FALSE(otherUnlocked.load());
    EXPECT_TRUE(lock.IsLockedByCurrentThread());
    // The refused second Lock left the count at 1, so a single Unlock releases the lock and lets
    // the waiting thread in.
    EXPECT_TRUE(lock.Unlock());  // one unlock frees it
    {
        pyx::test::Watchdog dog("the other thread's lock after the holder let go");
        other.join();
    }
    EXPECT_TRUE(otherLocked.load());
    // With nobody holding the lock, GetHolder reports 0.
    EXPECT_EQ(lock.GetHolder(), 0u);
}

// The located Lock does not refuse the holder and raises the count to 2, yet one Unlock must
// release the section for another thread.
TEST(LockObject, LocatedRelockIsGivenBackByOneUnlock) {
    LockObject lock = MakeSection("Located");
    ASSERT_TRUE(lock.Lock());
    ASSERT_TRUE(lock.Lock(__FILE__, __LINE__));  // no re-lock test on this path
    EXPECT_EQ(lock.GetNumLocked(), 2);
    EXPECT_TRUE(lock.Unlock());
    bool otherLocked = false;
    std::thread other([&] {
        otherLocked = lock.Lock();
        if (otherLocked) lock.Unlock();
    });
    {
        pyx::test::Watchdog dog("another thread's lock after the located re-lock was given back");
        other.join();
    }
    EXPECT_TRUE(otherLocked) << "the section must not stay entered";
}

// The describe text starts with a space while unlocked and with '>' while held, and lists waiting,
// locking and unlocking thread ids, 0 before any use.
TEST(LockObject, DescribeShowsTheHolder) {
    LockObject lock = MakeSection("Described");
    char text[256];
    lock.LockDescribe(text, sizeof text);
    EXPECT_STREQ(text, " Lock: Global\\Described NumLocked 0\n\tWaiting[TID 0]\n\tLocked[TID 0]\n\tUnlock[TID 0]\n");
    lock.Lock();
    lock.LockDescribe(text, sizeof text);
    EXPECT_EQ(std::string(text).rfind(">Lock: Global\\Described NumLocked 1\n", 0), 0u);
    EXPECT_NE(std::string(text).find("Locked[TID " + std::to_string(GetCurrentThreadId()) + "]"), std::string::npos);
    lock.Unlock("file", 1);
    lock.LockDescribe(text, sizeof text);
    EXPECT_NE(std::string(text).find("Unlock[TID " + std::to_string(GetCurrentThreadId()) + "]"), std::string::npos);
}

// LockCheckAll with no listed lock yet must return true and leave the buffer untouched; the child
// process ensures no other test's locks exist.
TEST(LockObject, CheckAllBeforeAnyListedLockLeavesTextAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a fresh process, so no earlier test has made the diagnostic state.
    EXPECT_EXIT(
        {
            char text[16] = "unchanged";
            bool ok = LockObject::LockCheckAll(10, text, sizeof text);
            _exit(ok && std::strcmp(text, "unchanged") == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Both locks are listed, so LockCheckAll reports on them; with neither held it succeeds with its
// success line.
TEST(LockObject, CheckAllReportsLocksHeldElsewhereWithinBounds) {
    LockObject a = MakeSection("ListedA", 0, 1);
    LockObject b = MakeSection("ListedB", 0, 1);
    char text[20000];
    ASSERT_TRUE(LockObject::LockCheckAll(5, text, sizeof text));
    EXPECT_NE(std::string(text).find("Lock Check Successful!: NumLocksObtained="), std::string::npos);

    // held opens once the other thread owns both locks; release keeps it holding them until the
    // checks are done.
    Gate release, held;
    std::thread holder([&] {
        a.Lock();
        b.Lock();
        held.Open();
        release.Pass();
        b.Unlock();
        a.Unlock();
    });
    held.Pass();
    // Locks held by another thread make the check fail, with one warning per lock appended to the
    // same text.
    EXPECT_FALSE(LockObject::LockCheckAll(5, text, sizeof text));
    std::string report(text);
    EXPECT_NE(report.find("\nWarning: Lock[Global\\ListedA] Tout[5ms]:\n\tWaiting[TID 0]\n\tLocked[TID "),
              std::string::npos);
    EXPECT_NE(report.find("Warning: Lock[Global\\ListedB]"), std::string::npos) << "appended, not overwritten";

    char small[12];
    // The buffer holds no terminator beforehand, so a length of 11 shows the report was cut to fit
    // and terminated.
    std::memset(small, 'x', sizeof small);
    EXPECT_FALSE(LockObject::LockCheckAll(5, small, sizeof small));
    EXPECT_EQ(std::strlen(small), sizeof small - 1) << "cut and terminated";

    std::string dump = LockObject::LockDumpDebugData(2);
    EXPECT_NE(dump.find("Lock DEBUG Data: localLockInitialized=1"), std::string::npos);
    EXPECT_NE(dump.find("=[Name=Global\\ListedA\tNumLocked=1\n\t[LockedID="), std::string::npos);
    release.Open();
    pyx::test::Watchdog dog("the holder's unlocks");
    holder.join();
}

// Only the low eight bits of an exit status reach the parent, hence the masked code; deleting a
// held lock must end the process with the message matched here.
TEST(LockObjectDeath, DestroyingAHeldLockIsFatalAfterUnlockSilent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            auto* lock = new LockObject(LockObject::kUsageCriticalSection, nullptr, "Busy");
            lock->Lock();
            delete lock;
        },
        testing::ExitedWithCode(100002 & 0xff),
        "Attempting to delete Lock while still in use!! \\(m_LockName=Global.Busy");
    // Unlocking before delete must let the destructor finish without a message.
    auto* lock = new LockObject(LockObject::kUsageCriticalSection, nullptr, "Busy");
    lock->Lock();
    lock->Unlock();
    delete lock;
}

// Both locks have checking on and LockEnableDeadlockCheck is called, so the main thread's a.Lock,
// while t1 holds a and waits for b, must end the process with the violation message. The _exit
// codes 4 and 3 mark the wait timing out and the lock returning; either fails the expected exit
// code.
TEST(LockObjectDeath, MutualDeadlockIsDetectedWhenCheckingIsOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            LockObject a = MakeSection("DeadA", 1);
            LockObject b = MakeSection("DeadB", 1);
            LockObject::LockEnableDeadlockCheck();
            Gate aHeld;
            Gate bHeld;
            std::thread t1([&] {
                a.Lock();
                aHeld.Open();
                bHeld.Pass();
                b.Lock();  // waits for the main thread
            });
            aHeld.Pass();
            b.Lock();
            bHeld.Open();
            char text[256] = "";
            // Wait until t1 is waiting for b.
            if (!pyx::test::WaitUntil([&] {
                    // The wait ends once b's describe text no longer shows a waiting thread id of
                    // 0, meaning t1 is recorded as waiting for b.
                    b.LockDescribe(text, sizeof text);
                    return std::strstr(text, "Waiting[TID 0]") == nullptr && text[0] != '\0';
                }))
                _exit(4);
            a.Lock();  // t1 holds a and waits for b, which we hold
            _exit(3);
        },
        testing::ExitedWithCode(100002 & 0xff), "Mutual Deadlock Violation! TID [0-9]+ owns Lock Global.DeadA");
}

TEST(LockObject, NamedMutexWaitTimesOutWhileAnotherThreadHoldsIt) {
    // A per-process runtime directory keeps this test's named mutex apart from other processes.
    ASSERT_EQ(setenv("PYX_RUNTIME_DIR", ("/tmp/pyx-lock-test-" + std::to_string(getpid())).c_str(), 1), 0);
    LockObject mine(LockObject::kUsageNamedMutex, nullptr, "ThreadShared", 50);
    LockObject theirs(LockObject::kUsageNamedMutex, nullptr, "ThreadShared", 50);
    ASSERT_TRUE(mine.Lock());
    // Two objects with the same name share one mutex, so this Lock times out after 50 ms while the
    // main thread holds it.
    std::thread other([&] { EXPECT_FALSE(theirs.Lock()) << "same name, same mutex"; });
    other.join();
    EXPECT_TRUE(mine.Unlock());
    std::thread again([&] {
        EXPECT_TRUE(theirs.Lock());
        EXPECT_TRUE(theirs.Unlock());
    });
    pyx::test::Watchdog dog("the other thread's lock of the released named mutex");
    again.join();
}

}  // namespace
