// A "Global\" lock shared with a real child process: this test program
// re-runs itself as the child, which takes the lock and holds it until told.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/LockObject.h"
#include "testing/TestWait.h"

// `environ` is handed to posix_spawn so the child gets this process's environment, including the
// lock name set just before spawning and PYX_RUNTIME_DIR from the fixture.
extern char** environ;

namespace {

// The child test writes to 3 and reads from 4 on fixed numbers; ChildHolder maps its pipe ends
// onto them with dup2 spawn actions.
constexpr int kReadyFd = 3;    // child -> parent: one byte once it holds the lock
constexpr int kReleaseFd = 4;  // parent -> child: end of file releases it

// The child's side; skipped unless started by the test below.
TEST(NamedLockChild, DISABLED_HoldUntilReleased) {
    // The lock name arrives only through the environment, so running this disabled test directly,
    // without ChildHolder, skips it.
    const char* name = std::getenv("PYX_LOCK_CHILD_NAME");
    if (name == nullptr) GTEST_SKIP();
    LockObject lock(LockObject::kUsageNamedMutex, nullptr, name, LockObject::kInfinite);
    // Exit codes 2 and 3 tell a failed Lock apart from a failed ready report in the status the
    // parent's Wait returns.
    if (!lock.Lock()) _exit(2);
    char c = 'L';
    if (write(kReadyFd, &c, 1) != 1) _exit(3);
    // Blocks until the parent closes its write end; any bytes read are ignored, and only end of
    // file or an error ends the loop.
    while (read(kReleaseFd, &c, 1) > 0) {
    }
    lock.Unlock();
    // _exit ends the child at once without finishing the gtest run, so exit status 0 means exactly
    // that the lock was held and then unlocked.
    _exit(0);
}

// Spawns this binary as a child that runs only the disabled child test, and owns one pipe end each
// way: m_ready to read the child's one-byte report and m_release, whose closing lets the child
// unlock and exit. The destructor releases, then reaps, then closes, so a child still waiting on
// the pipe is let go before it is waited for.
class ChildHolder {
public:
    explicit ChildHolder(const std::string& name) {
        int ready[2], release[2];
        EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
        // Out of the way of the child's fixed descriptors 3 and 4.
        for (int* fd : {&ready[0], &ready[1], &release[0], &release[1]}) {
            // Moving every end to descriptor 10 or above keeps any of them off 3 and 4, which the
            // dup2 actions overwrite in the child.
            int high = fcntl(*fd, F_DUPFD_CLOEXEC, 10);
            close(*fd);
            *fd = high;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on its target, so only descriptors 3 and 4 survive exec in the
        // child, while the high O_CLOEXEC copies close.
        posix_spawn_file_actions_adddup2(&actions, ready[1], kReadyFd);
        posix_spawn_file_actions_adddup2(&actions, release[0], kReleaseFd);
        // Set only around posix_spawn so environ carries the name into the child and later tests
        // of this process do not see it.
        setenv("PYX_LOCK_CHILD_NAME", name.c_str(), 1);
        // /proc/self/exe names this very test binary, so the child runs the same tests with a
        // filter that selects only the child test.
        std::string self = "/proc/self/exe";
        char* argv[] = {const_cast<char*>(self.c_str()),
                        const_cast<char*>("--gtest_also_run_disabled_tests"),
                        const_cast<char*>("--gtest_filter=NamedLockChild.DISABLED_HoldUntilReleased"), nullptr};
        EXPECT_EQ(posix_spawn(&m_pid, self.c_str(), &actions, nullptr, argv, environ), 0);
        unsetenv("PYX_LOCK_CHILD_NAME");
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends; otherwise the child's read on descriptor 4 could
        // never see end of file, and a dead child would not end reads of m_ready.
        close(ready[1]);
        close(release[0]);
        m_ready = ready[0];
        m_release = release[1];
    }
    ~ChildHolder() {
        Release();
        if (m_pid > 0) Wait();
        if (m_ready >= 0) close(m_ready);
    }
    bool WaitHeld() {
        char c;
        pollfd p{m_ready, POLLIN, 0};
        // Waits up to 10000 ms; a timeout (0) or an error (-1) fails the test instead of blocking
        // in read.
        if (poll(&p, 1, 10000) <= 0) {
            ADD_FAILURE() << "the child did not report the lock held within 10 s";
            return false;
        }
        // Only the byte 'L' counts; a child that exited before reporting gives end of file, a read
        // of 0, and false.
        return read(m_ready, &c, 1) == 1 && c == 'L';
    }
    void Release() {
        // Closing twice is avoided by resetting to -1, which lets the destructor call this after
        // an explicit Release.
        if (m_release >= 0) close(m_release);
        m_release = -1;
    }
    void Kill() { kill(m_pid, SIGKILL); }
    int Wait() {
        // m_pid becomes -1 so the destructor does not wait for the same child again.
        const int status = pyx::test::WaitChild(m_pid, "the child holding the named lock");
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
    int m_ready = -1;
    int m_release = -1;
};

class NamedLockAcrossProcesses : public testing::Test {
protected:
    void SetUp() override {
        // The pid makes the directory distinct per test process; the child inherits
        // PYX_RUNTIME_DIR, so both processes resolve the same lock.
        m_dir = "/tmp/pyx-namedlock-" + std::to_string(getpid());
        setenv("PYX_RUNTIME_DIR", m_dir.c_str(), 1);
    }
    std::string m_dir;
};

TEST_F(NamedLockAcrossProcesses, WaitTimesOutWhileTheChildHoldsItThenSucceeds) {
    ChildHolder child("CrossProcess");
    ASSERT_TRUE(child.WaitHeld());
    struct stat st{};
    // While the child holds it, the named lock has a file at <runtime dir>/lock/<name>.
    EXPECT_EQ(stat((m_dir + "/lock/CrossProcess").c_str(), &st), 0) << "lock file of the naming rule";

    // Timeout 100 ms: Lock must give up after about that long while the child holds it, checked
    // below against 95 ms to allow for clock slack.
    LockObject lock(LockObject::kUsageNamedMutex, nullptr, "CrossProcess", 100);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lock.Lock());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
    EXPECT_FALSE(lock.IsLockedByCurrentThread());

    child.Release();
    // Status 0 means the child unlocked before exiting, so the same object's next Lock succeeds.
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(lock.Lock());
    EXPECT_TRUE(lock.Unlock());
}

TEST_F(NamedLockAcrossProcesses, LockOfAChildThatDiedIsTaken) {
    ChildHolder child("Abandoned");
    ASSERT_TRUE(child.WaitHeld());
    LockObject lock(LockObject::kUsageNamedMutex, nullptr, "Abandoned", 5000);
    // SIGKILL gives the child no chance to Unlock; the lock must still be taken within the 5000 ms
    // timeout once the holder is gone.
    child.Kill();
    child.Wait();
    EXPECT_TRUE(lock.Lock());
    EXPECT_TRUE(lock.Unlock());
}

TEST_F(NamedLockAcrossProcesses, ParentHoldingItMakesTheChildWait) {
    LockObject lock(LockObject::kUsageNamedMutex, nullptr, "ParentFirst", 100);
    ASSERT_TRUE(lock.Lock());
    ChildHolder child("ParentFirst");
    // The child cannot take it until we let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the child block on it
    EXPECT_TRUE(lock.Unlock());
    EXPECT_TRUE(child.WaitHeld());
    child.Release();
    EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
