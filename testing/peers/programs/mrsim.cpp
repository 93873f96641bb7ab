// mrsim: plays the media-routing peripheral (VQR) against a dialer on this
// machine.
//
//   mrsim --port N [options]
//     --host A            dialer address (127.0.0.1)
//     --tls               connect over TLS
//     --cert F --key F    client certificate and key (PEM) for TLS
//     --heartbeat-ms MS   heartbeat interval announced and used (10000)
//     --delay-ms MS       delay of each answer (0)
//     --agent N           agent (skill-target id) named in the first answer (5001)
//     --agents N          agents named in turn: N, N+1, ... from --agent (1)
//     --skill-group N     skill group of each answer (the one the request asked for)
//     --label TEXT        label of each answer (1234)
//     --answer KIND       agent (name an agent), fail (a failure) or silence (none)
//     --fail REASON       answer every NEW_TASK with this failure reason instead
//     --fault NAME        none, silence, disconnect, routing-disabled, malformed, agent-minus-one
//     --seconds S         run time; 0 runs until SIGINT or SIGTERM (0)
// Prints each frame type the dialer sends. Exit status 0, 2 for bad
// arguments, 1 when the dialer could not be reached or refused the session.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "mediarouting/MRValueTexts.h"
#include "testing/peers/MediaRoutingSim.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

int Usage(FILE* to = stderr) {
    std::fprintf(to,
                 "usage: mrsim --port N [--host A] [--tls] [--cert F --key F] [--heartbeat-ms MS]\n"
                 "             [--delay-ms MS] [--agent N] [--agents N] [--skill-group N]\n"
                 "             [--label TEXT] [--answer agent|fail|silence] [--fail REASON]\n"
                 "             [--fault "
                 "none|silence|disconnect|routing-disabled|malformed|agent-minus-one]\n"
                 "             [--seconds S]\n");
    return 2;
}

bool ParseFault(const std::string& name, MRSimFault& fault) {
    if (name == "none")
        fault = MRSimFault::None;
    else if (name == "silence")
        fault = MRSimFault::Silence;
    else if (name == "disconnect")
        fault = MRSimFault::DisconnectMidTask;
    else if (name == "routing-disabled")
        fault = MRSimFault::RoutingDisabled;
    else if (name == "malformed")
        fault = MRSimFault::MalformedFrames;
    else if (name == "agent-minus-one")
        fault = MRSimFault::AgentMinusOne;
    else
        return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    MRSimOptions options;
    options.autoHeartbeat = true;
    MRSimAnswer answer;
    MRSimFault fault = MRSimFault::None;
    int seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char*& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--help") {
            Usage(stdout);
            return 0;
        }
        if (a == "--tls")
            options.tls = true;
        else if (a == "--port" && value(v))
            options.port = static_cast<uint16_t>(std::atoi(v));
        else if (a == "--host" && value(v))
            options.host = v;
        else if (a == "--cert" && value(v))
            options.clientCertFile = v;
        else if (a == "--key" && value(v))
            options.clientKeyFile = v;
        else if (a == "--heartbeat-ms" && value(v))
            options.heartbeatIntervalMs = std::atoi(v);
        else if (a == "--delay-ms" && value(v))
            answer.delayMs = static_cast<uint32_t>(std::atoi(v));
        else if (a == "--agent" && value(v))
            answer.agent = std::atoi(v);
        else if (a == "--agents" && value(v) && std::atoi(v) > 0)
            answer.agentCount = std::atoi(v);
        else if (a == "--skill-group" && value(v))
            answer.skillGroup = std::atoi(v);
        else if (a == "--answer" && value(v)) {
            const std::string kind = v;
            if (kind == "fail")
                answer.fail = true;
            else if (kind == "silence")
                fault = MRSimFault::Silence;
            else if (kind != "agent")
                return Usage();
        } else if (a == "--label" && value(v))
            answer.label = v;
        else if (a == "--fail" && value(v)) {
            answer.fail = true;
            answer.reason = std::atoi(v);
        } else if (a == "--fault" && value(v)) {
            if (!ParseFault(v, fault)) return Usage();
        } else if (a == "--seconds" && value(v))
            seconds = std::atoi(v);
        else
            return Usage();
    }
    if (options.port == 0) return Usage();
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    MediaRoutingSim sim(options);
    sim.SetDefaultAnswer(answer);
    sim.SetFault(fault);
    if (!sim.Connect()) {
        std::fprintf(stderr, "mrsim: cannot connect to %s:%u\n", options.host.c_str(),
                     options.port);
        return 1;
    }
    if (!sim.OpenSession()) {
        std::fprintf(stderr, "mrsim: the dialer did not open the session\n");
        return 1;
    }
    std::printf("mrsim: session open\n");
    std::fflush(stdout);
    size_t shown = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!g_stop && sim.IsConnected() &&
           (seconds == 0 || std::chrono::steady_clock::now() < end)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto frames = sim.Frames();
        for (; shown < frames.size(); ++shown)
            std::printf("mrsim: received %s\n", MRMessageTypeName(frames[shown].type).c_str());
        std::fflush(stdout);
    }
    std::printf("mrsim: %zu NEW_TASK answered, connection %s\n", sim.NewTasks().size(),
                sim.IsConnected() ? "open" : "closed");
    sim.Close();
    return 0;
}
