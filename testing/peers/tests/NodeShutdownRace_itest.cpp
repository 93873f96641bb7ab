// A node whose Execute returns while the responder completes the shut-down
// dialog: both threads head for the process exit at once. The node manager
// always gets its reply, and the process ends exactly once, with 0 (main)
// or 200004 (responder), never by a signal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "testing/peers/NodeManagerSim.h"

namespace {

constexpr uint32_t kWait = 20000;
constexpr int kRuns = 200;
// A loaded machine gets fewer runs rather than reaching the test program's
// hang bound, but never fewer than a hundred.
constexpr int kMinRuns = 100;
constexpr int kBatch = 4;
constexpr auto kBudget = std::chrono::seconds(60);

TEST(NodeShutdownRace, ExecuteReturningDuringTheShutdownDialogNeverEndsBySignal) {
    char tmpl[] = "/tmp/pyxraceXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/run");
    std::filesystem::create_directories(dir + "/root");
    setenv("PYX_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    setenv("PYX_REGISTRY", (dir + "/registry.db").c_str(), 1);

    std::map<int32_t, int> codes;
    const auto start = std::chrono::steady_clock::now();
    // Nodes start a few at a time: their start-up is most of a run's cost.
    for (int run = 0; run < kRuns; run += kBatch) {
        if (run >= kMinRuns && std::chrono::steady_clock::now() - start > kBudget) break;
        NodeManagerSim sims[kBatch];
        std::string error;
        for (NodeManagerSim& sim : sims)
            ASSERT_TRUE(sim.Start(
                {PYX_PEER_TESTNODE,
                 {"tproc", "CLEAN", "SIMPLEX", "A", dir + "/root", "1", "PYX\\inst1\\TestNode"},
                 {{"TESTNODE_EXECUTE", "until_shutdown"}},
                 ""},
                &error))
                << error;
        for (NodeManagerSim& sim : sims) {
            ASSERT_TRUE(sim.WaitReady(kWait)) << "run " << run << ": not ready\n" << sim.Output();
            ASSERT_TRUE(sim.Connect(&error)) << error;
            uint32_t reply = 0;
            ASSERT_TRUE(sim.Request(4, &reply, kWait))
                << "run " << run << ": no reply to the shut-down\n"
                << sim.Output();
            EXPECT_EQ(reply, 5u);
            sim.ClosePipe();
            int status = 0, signal = 0;
            ASSERT_TRUE(sim.WaitExit(kWait, &status, &signal))
                << "run " << run << ": node did not end\n"
                << sim.Output();
            ASSERT_GE(status, 0) << "run " << run << ": ended by signal " << signal << "\n"
                                 << sim.Output();
            const ExitCodeInfo* info = NodeManagerSim::Decode(status);
            ASSERT_NE(info, nullptr) << "run " << run << ": status " << status;
            ASSERT_TRUE(info->code == 0 || info->code == 200004)
                << "run " << run << ": exit code " << info->code << "\n"
                << sim.Output();
            ++codes[info->code];
        }
    }
    std::filesystem::remove_all(dir);
    int runs = 0;
    for (auto& [code, n] : codes) {
        std::printf("exit code %d: %d runs\n", code, n);
        runs += n;
    }
    EXPECT_GE(runs, kMinRuns);
}

}  // namespace
