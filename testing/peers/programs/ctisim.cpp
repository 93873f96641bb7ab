// ctisim: plays the CTI server's two sides on this machine's loopback
// address for a dialer to connect to.
//
//   ctisim [options]
//     --port-a N --port-b N   ports of sides A and B (0: chosen by the system)
//     --active A|B            the side that opens sessions as active (A)
//     --tls --cert F --key F  secured sessions with this certificate and key (PEM)
//     --delay-ms MS           delay of each answer on both sides (0)
//     --silent A|B            that side reads but answers nothing
//     --agent-state N         the agent state of QUERY_AGENT_STATE_CONF (3)
//     --seconds S             run time; 0 runs until SIGINT or SIGTERM (0)
//   Agents (none unless --agents is given; agent i counts from 0):
//     --agents N              agents played: log on and become available when a
//                             session opens, answer the dialer's agent call
//     --first-skill-target N  skill-target id of agent 0, named by media routing (5001)
//     --first-agent-id N      agent id of agent 0 (1001)
//     --first-instrument N    instrument (device number) of agent 0 (4001)
//     --answer-ms MS          ringing before an agent answers a call (0)
//     --talk-ms MS            talk time of a customer call (1000)
//     --wrap-ms MS            wrap-up time after the customer hangs up (500)
//     --auto-answer           the agents' desk settings say auto-answer
//     --preview-answer TEXT   desktop answer (Accept, Skip, Reject, ...) sent on
//                             each held agent call; none by default
//     --preview-ms MS         delay of that answer after the call is held (0)
//     --refuse-calls          refuse every agent call (FAILURE_CONF)
// Prints the two ports, then each message type that arrives on a side.
// Exit status 0, 2 for bad arguments, 1 when it cannot listen.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include "cti/BaseMSG.h"
#include "testing/peers/CtiServerSim.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

int Usage(FILE* to = stderr) {
    std::fprintf(to,
                 "usage: ctisim [--port-a N] [--port-b N] [--active A|B] [--tls --cert F --key F]\n"
                 "              [--delay-ms MS] [--silent A|B] [--agent-state N] [--seconds S]\n"
                 "              [--agents N] [--first-skill-target N] [--first-agent-id N]\n"
                 "              [--first-instrument N] [--answer-ms MS] [--talk-ms MS]\n"
                 "              [--wrap-ms MS] [--auto-answer] [--preview-answer TEXT]\n"
                 "              [--preview-ms MS] [--refuse-calls]\n"
                 "Agents: agent i has skill-target id first-skill-target+i, agent id\n"
                 "first-agent-id+i and instrument first-instrument+i; each logs on when a\n"
                 "session opens, answers the dialer's agent call (held: reserved), talks\n"
                 "to a customer for talk-ms, wraps up for wrap-ms and is available again.\n");
    return 2;
}

int Side(const std::string& name) {
    return name == "A" ? 0 : name == "B" ? 1 : -1;
}

bool ReadFile(const char* path, std::string& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    out = s.str();
    return !out.empty();
}

}  // namespace

int main(int argc, char** argv) {
    uint16_t ports[2] = {0, 0};
    int active = 0, silent = -1, seconds = 0;
    uint32_t delay = 0;
    int agentState = 3;
    bool tls = false, refuseCalls = false;
    CtiSimAgents agents;
    const char* certFile = nullptr;
    const char* keyFile = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto take = [&] { return v ? (++i, true) : false; };
        auto number = [&](auto& out) {
            if (!take()) return false;
            out = static_cast<std::remove_reference_t<decltype(out)>>(std::atoi(v));
            return true;
        };
        if (a == "--help") {
            Usage(stdout);
            return 0;
        }
        if (a == "--tls")
            tls = true;
        else if (a == "--auto-answer")
            agents.autoAnswer = true;
        else if (a == "--refuse-calls")
            refuseCalls = true;
        else if (a == "--agents" && number(agents.count))
            ;
        else if (a == "--first-skill-target" && number(agents.firstSkillTarget))
            ;
        else if (a == "--first-agent-id" && number(agents.firstAgentId))
            ;
        else if (a == "--first-instrument" && number(agents.firstInstrument))
            ;
        else if (a == "--answer-ms" && number(agents.answerMs))
            ;
        else if (a == "--talk-ms" && number(agents.talkMs))
            ;
        else if (a == "--wrap-ms" && number(agents.wrapUpMs))
            ;
        else if (a == "--preview-ms" && number(agents.previewAnswerMs))
            ;
        else if (a == "--preview-answer" && take())
            agents.previewAnswer = v;
        else if (a == "--port-a" && take())
            ports[0] = static_cast<uint16_t>(std::atoi(v));
        else if (a == "--port-b" && take())
            ports[1] = static_cast<uint16_t>(std::atoi(v));
        else if (a == "--active" && take() && Side(v) >= 0)
            active = Side(v);
        else if (a == "--silent" && take() && Side(v) >= 0)
            silent = Side(v);
        else if (a == "--cert" && take())
            certFile = v;
        else if (a == "--key" && take())
            keyFile = v;
        else if (a == "--delay-ms" && take())
            delay = static_cast<uint32_t>(std::atoi(v));
        else if (a == "--agent-state" && take())
            agentState = std::atoi(v);
        else if (a == "--seconds" && take())
            seconds = std::atoi(v);
        else
            return Usage();
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    CtiServerSim sim;
    std::string error;
    if (tls) {
        platform::TlsServerSettings settings;
        std::string key;
        if (!certFile || !keyFile || !ReadFile(certFile, settings.certificateChainPem) ||
            !ReadFile(keyFile, key))
            return Usage();
        settings.privateKeyPem.Assign(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        auto context = platform::TlsServerContext::Create(settings, error);
        if (!context) {
            std::fprintf(stderr, "ctisim: %s\n", error.c_str());
            return 1;
        }
        sim.SetTls(context);
    }
    sim.SetActiveSide(active);
    if (silent >= 0) sim.SetSilent(silent, true);
    sim.SetAnswerDelayMs(0, delay);
    sim.SetAnswerDelayMs(1, delay);
    sim.SetAgentState(static_cast<uint16_t>(agentState));
    sim.SetAgents(agents);
    sim.RefuseAgentCalls(refuseCalls);
    if (!sim.Start(error, ports[0], ports[1])) {
        std::fprintf(stderr, "ctisim: %s\n", error.c_str());
        return 1;
    }
    std::printf("ctisim: side A on port %u, side B on port %u, active %c\n", sim.Port(0),
                sim.Port(1), active ? 'B' : 'A');
    std::fflush(stdout);
    size_t shown[2] = {0, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!g_stop && (seconds == 0 || std::chrono::steady_clock::now() < end)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int side = 0; side < 2; ++side) {
            const auto types = sim.ReceivedTypes(side);
            for (; shown[side] < types.size(); ++shown[side])
                std::printf("ctisim: side %c received %s\n", side ? 'B' : 'A',
                            BaseMSG::MessageTypeName(static_cast<int>(types[shown[side]])));
        }
        std::fflush(stdout);
    }
    sim.Stop();
    return 0;
}
