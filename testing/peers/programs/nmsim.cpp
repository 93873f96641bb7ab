// nmsim: plays the node manager against one node process.
//
//   nmsim [options] -- PROGRAM [ARGS...]
//     --step REQ[=REPLY]   send request REQ, check the reply when given
//     --console LINE       write LINE to the node's standard input
//     --short              send a 3-byte request (the node must give up)
//     --pause MS           wait MS milliseconds before the next step
//     --wait-output TEXT   wait (up to the time-out) until the node wrote TEXT
//     --wait-exit          wait for the node to end with the pipe still open
//                          (a node that stops by itself, as after maintenance)
//     --env NAME=VALUE     add to the node's environment
//     --expect-exit CODE   the node's full exit code (decoded from its status)
//     --timeout MS         for readiness, replies and the exit (default 10000)
//     --show-output        print what the node wrote at the end
// Steps run in the order given; then the pipe is closed and the node's exit
// awaited. Exit status 0 when every reply and the exit code matched.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/peers/NodeManagerSim.h"

namespace {

struct Step {
    enum Kind { Request, Console, Short, Pause, WaitOutput, WaitExit } kind = Request;
    uint32_t pauseMs = 0;
    uint32_t request = 0;
    bool checkReply = false;
    uint32_t reply = 0;
    std::string line;
};

uint32_t ParseCode(const char* text) {
    return static_cast<uint32_t>(std::strtoll(text, nullptr, 0));
}

int Usage() {
    std::fprintf(stderr,
                 "usage: nmsim [--step REQ[=REPLY]] [--console LINE] [--short] [--pause MS]\n"
                 "             [--wait-output TEXT] [--wait-exit] [--env N=V]\n"
                 "             [--expect-exit CODE] [--timeout MS] [--show-output] -- PROGRAM "
                 "[ARGS...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<Step> steps;
    NodeManagerSim::Launch launch;
    bool expectExit = false, showOutput = false;
    int32_t expectedCode = 0;
    uint32_t timeoutMs = 10000;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        bool hasValue = i + 1 < argc;
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--step" && hasValue) {
            Step s;
            s.kind = Step::Request;
            std::string v = argv[++i];
            size_t eq = v.find('=');
            s.request = ParseCode(v.substr(0, eq).c_str());
            if (eq != std::string::npos) {
                s.checkReply = true;
                s.reply = ParseCode(v.substr(eq + 1).c_str());
            }
            steps.push_back(s);
        } else if (a == "--console" && hasValue) {
            Step s;
            s.kind = Step::Console;
            s.line = argv[++i];
            steps.push_back(s);
        } else if (a == "--pause" && hasValue) {
            Step s;
            s.kind = Step::Pause;
            s.pauseMs = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
            steps.push_back(s);
        } else if (a == "--wait-output" && hasValue) {
            Step s;
            s.kind = Step::WaitOutput;
            s.line = argv[++i];
            steps.push_back(s);
        } else if (a == "--wait-exit") {
            Step s;
            s.kind = Step::WaitExit;
            steps.push_back(s);
        } else if (a == "--short") {
            Step s;
            s.kind = Step::Short;
            steps.push_back(s);
        } else if (a == "--env" && hasValue) {
            std::string v = argv[++i];
            size_t eq = v.find('=');
            if (eq == std::string::npos) return Usage();
            launch.env.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (a == "--expect-exit" && hasValue) {
            expectExit = true;
            expectedCode = static_cast<int32_t>(std::strtoll(argv[++i], nullptr, 0));
        } else if (a == "--timeout" && hasValue) {
            timeoutMs = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        } else if (a == "--show-output") {
            showOutput = true;
        } else {
            return Usage();
        }
    }
    if (i >= argc) return Usage();
    launch.program = argv[i];
    for (++i; i < argc; ++i) launch.args.push_back(argv[i]);

    NodeManagerSim sim;
    std::string error;
    if (!sim.Start(launch, &error)) {
        std::printf("nmsim: %s\n", error.c_str());
        return 1;
    }
    std::printf("nmsim: started %s (pid %d), waiting for its readiness marker\n",
                launch.program.c_str(), static_cast<int>(sim.Pid()));
    bool ok = true;
    if (!sim.WaitReady(timeoutMs)) {
        std::printf("nmsim: the node never signalled readiness\n");
        ok = false;
    } else if (!sim.Connect(&error)) {
        std::printf("nmsim: %s\n", error.c_str());
        ok = false;
    } else {
        std::printf("nmsim: node ready, connected to its pipe NMPipeName%d\n",
                    static_cast<int>(sim.Pid()));
    }
    for (const Step& s : steps) {
        if (!ok) break;
        if (s.kind == Step::Console) {
            std::printf("   console: %s\n", s.line.c_str());
            ok = sim.WriteConsole(s.line);
            continue;
        }
        if (s.kind == Step::Pause) {
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(s.pauseMs));
            continue;
        }
        if (s.kind == Step::WaitExit) {
            std::printf("   waiting for the node to end by itself\n");
            std::fflush(stdout);
            int st = 0;
            // The status is kept; the wait after the steps returns it.
            if (!sim.WaitExit(timeoutMs, &st)) std::printf("   the node did not end in time\n");
            break;
        }
        if (s.kind == Step::WaitOutput) {
            ok = sim.WaitForOutput(s.line, timeoutMs);
            std::printf("   node wrote \"%s\"%s\n", s.line.c_str(), ok ? "" : ": NOT SEEN");
            continue;
        }
        if (s.kind == Step::Short) {
            const unsigned char three[3] = {1, 0, 0};
            std::printf("-> 3 bytes only\n");
            ok = sim.SendRaw(three, sizeof three);
            continue;
        }
        uint32_t reply = 0;
        if (!sim.Request(s.request, &reply, timeoutMs)) {
            std::printf("-> %u %-26s <- no reply\n", s.request, NmCodeName(s.request));
            ok = false;
            break;
        }
        bool match = !s.checkReply || reply == s.reply;
        std::printf("-> %u %-26s <- %d %-28s %s\n", s.request, NmCodeName(s.request),
                    static_cast<int>(reply), NmCodeName(reply),
                    s.checkReply ? (match ? "ok" : "MISMATCH") : "");
        std::fflush(stdout);
        if (!match) ok = false;
    }
    // The console stays open until the node ended: its end would let the
    // node's main flow return and race the responder's exit.
    sim.ClosePipe();
    std::printf("nmsim: pipe closed, waiting for the node to end\n");
    int status = 0, signal = 0;
    if (!sim.WaitExit(timeoutMs, &status, &signal)) {
        std::printf("nmsim: the node did not end in time\n");
        ok = false;
    } else if (status < 0) {
        std::printf("nmsim: the node was killed by signal %d\n", signal);
        ok = false;
    } else {
        const ExitCodeInfo* info = NodeManagerSim::Decode(status);
        if (info)
            std::printf("nmsim: node ended with status %d: exit code %d %s (%s)\n", status,
                        static_cast<int>(info->code), info->name, info->meaning);
        else
            std::printf("nmsim: node ended with status %d (not in the exit-code table)\n", status);
        if (expectExit && status != ExitStatusOf(expectedCode)) {
            std::printf("nmsim: expected exit code %d\n", static_cast<int>(expectedCode));
            ok = false;
        }
    }
    sim.CloseConsole();
    if (showOutput)
        std::printf("---- node output ----\n%s---------------------\n", sim.Output().c_str());
    std::printf("nmsim: %s\n", ok ? "all replies as expected" : "FAILED");
    return ok ? 0 : 1;
}
