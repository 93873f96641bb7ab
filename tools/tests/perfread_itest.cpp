// The counter reader run as a child process against a counter block that
// this test publishes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/PerfCounters.h"

namespace {

// args goes through the shell unquoted, so callers quote names themselves. Standard error is
// merged into out so error messages can be searched. A child that does not exit normally gives -1.
int RunPerfread(const std::string& args, std::string* out) {
    std::string cmd = std::string(PYX_TOOL_PERFREAD) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    out->clear();
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Perfread, ReadsListsAndReportsWhatIsMissing) {
    // A name with characters the shared-memory name cannot keep.
    std::string name = "perfread\\inst " + std::to_string(getpid());
    int err = 0;
    auto block = PerfCounterBlock::Create(name, 18, &err);
    ASSERT_TRUE(block) << err;
    block->Set(4, -3);
    block->Set(2, 70000);
    // kPerfMaxCounterId is the highest id Set accepts, and one past it is refused. The listing
    // below expects it as 255.
    block->Set(kPerfMaxCounterId, 1);
    EXPECT_FALSE(block->Set(kPerfMaxCounterId + 1, 1));

    std::string out;
    EXPECT_EQ(RunPerfread("'" + name + "'", &out), 0);
    // The listing prints only counters that were set, in ascending id order, whatever order the
    // Set calls came in.
    EXPECT_EQ(out, "2 70000\n4 -3\n255 1\n");
    EXPECT_EQ(RunPerfread("'" + name + "' 4", &out), 0);
    EXPECT_EQ(out, "4 -3\n");
    EXPECT_EQ(RunPerfread("'" + name + "' 6", &out), 1) << "never written";
    EXPECT_NE(out.find("counter 6 not set"), std::string::npos) << out;
    EXPECT_EQ(RunPerfread("-l", &out), 0);
    EXPECT_NE(out.find(name + "\n"), std::string::npos) << out;

    // A second live creator of the same name is refused.
    EXPECT_FALSE(PerfCounterBlock::Create(name, 18, &err));
    EXPECT_EQ(err, EEXIST);

    // Dropping the block removes it, so the reader then reports no counters for the instance and
    // exits with 1.
    block.reset();
    EXPECT_EQ(RunPerfread("'" + name + "'", &out), 1);
    EXPECT_NE(out.find("no counters for instance"), std::string::npos) << out;

    // Usage errors exit with 2: no arguments, an extra word after -l, an id above 255, a negative
    // id, and trailing characters after a number.
    const char* usage[] = {"", "-l extra", "x 256", "x -1", "x 4z"};
    for (const char* args : usage) EXPECT_EQ(RunPerfread(args, &out), 2) << args;
}

TEST(Perfread, BlockOfADeadCreatorIsTakenOver) {
    std::string name = "perfread-stale-" + std::to_string(getpid());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int e = 0;
        auto b = PerfCounterBlock::Create(name, 18, &e);
        if (b) b->Set(2, 5);
        // _exit runs no destructors and no atexit handlers, so the block is left as if its creator
        // had crashed.
        _exit(b ? 0 : 1);  // no destructor runs: the name stays behind
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    int err = 0;
    // The earlier refusal was for a live creator. Here the creator is dead, so creating the block
    // succeeds. The block starts empty, so the child's counter 2 is gone, and the creator pid is
    // now this process.
    auto block = PerfCounterBlock::Create(name, 18, &err);
    ASSERT_TRUE(block) << err;
    int32_t v = 0;
    EXPECT_FALSE(block->Get(2, &v)) << "a fresh block";
    EXPECT_EQ(block->CreatorPid(), static_cast<uint32_t>(getpid()));
}

}  // namespace
