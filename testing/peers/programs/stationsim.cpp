// stationsim: plays the call-control server for the phone back-end's
// station connections on this machine.
//
//   stationsim [options]
//     --port N            TCP port for stations (0: any free one, printed)
//     --host A            listening address (127.0.0.1)
//     --keepalive S       keep-alive interval of the register ack (30)
//     --dn NUMBER         directory number of the line (5000)
//     --outcome NAME      connect, busy, reorder, no-such-number, no-answer, no-dial-tone
//     --fault NAME        none, silence, reset, malformed, wrong-length
//     --wrong-length N    length announced with --fault wrong-length (2)
//     --rtp-packets N     RTP packets sent after an open-receive ack (50)
//     --config FILE       writes the device configuration naming this server
//     --standby PORT      ... and a standby server on that port (priority 2)
//     --seconds S         run time; 0 runs until SIGINT or SIGTERM (0)
// Prints each message a station sends. Exit status 0, 2 for bad arguments,
// 1 when the port cannot be had.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "telephony/phone/WispProtocol.h"
#include "testing/peers/StationServerSim.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: stationsim [--port N] [--host A] [--keepalive S] [--dn NUMBER]\n"
                 "                  [--outcome connect|busy|reorder|no-such-number|no-answer|"
                 "no-dial-tone]\n"
                 "                  [--fault none|silence|reset|malformed|wrong-length]\n"
                 "                  [--wrong-length N] [--rtp-packets N] [--config FILE]\n"
                 "                  [--standby PORT] [--seconds S]\n");
    return 2;
}

bool ParseOutcome(const std::string& n, StationSimOutcome& o) {
    if (n == "connect")
        o = StationSimOutcome::Connect;
    else if (n == "busy")
        o = StationSimOutcome::Busy;
    else if (n == "reorder")
        o = StationSimOutcome::Reorder;
    else if (n == "no-such-number")
        o = StationSimOutcome::NoSuchNumber;
    else if (n == "no-answer")
        o = StationSimOutcome::NoAnswer;
    else if (n == "no-dial-tone")
        o = StationSimOutcome::NoDialTone;
    else
        return false;
    return true;
}

bool ParseFault(const std::string& n, StationSimFault& f) {
    if (n == "none")
        f = StationSimFault::None;
    else if (n == "silence")
        f = StationSimFault::Silence;
    else if (n == "reset")
        f = StationSimFault::Reset;
    else if (n == "malformed")
        f = StationSimFault::MalformedFrames;
    else if (n == "wrong-length")
        f = StationSimFault::WrongLengths;
    else
        return false;
    return true;
}

const char* SentName(uint32_t id) {
    const WispMessageInfo* m = FindWispSendMessage(id);
    return m != nullptr ? m->name : "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    StationSimOptions options;
    StationSimFault fault = StationSimFault::None;
    std::string configFile;
    int standbyPort = 0;
    int seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (v == nullptr) return Usage();
        ++i;
        if (a == "--port")
            options.port = static_cast<uint16_t>(std::atoi(v));
        else if (a == "--host")
            options.host = v;
        else if (a == "--keepalive")
            options.keepAliveSeconds = static_cast<uint32_t>(std::atoi(v));
        else if (a == "--dn")
            options.directoryNumber = v;
        else if (a == "--outcome") {
            if (!ParseOutcome(v, options.outcome)) return Usage();
        } else if (a == "--fault") {
            if (!ParseFault(v, fault)) return Usage();
        } else if (a == "--wrong-length")
            options.wrongLength = static_cast<uint32_t>(std::atoi(v));
        else if (a == "--rtp-packets")
            options.rtpPackets = static_cast<uint32_t>(std::atoi(v));
        else if (a == "--config")
            configFile = v;
        else if (a == "--standby")
            standbyPort = std::atoi(v);
        else if (a == "--seconds")
            seconds = std::atoi(v);
        else
            return Usage();
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN);

    StationServerSim sim(options);
    sim.SetFault(fault);
    if (!sim.Start()) {
        std::fprintf(stderr, "stationsim: cannot listen on %s:%u\n", options.host.c_str(),
                     options.port);
        return 1;
    }
    std::printf("stationsim: listening on %s:%u\n", options.host.c_str(), sim.Port());
    if (!configFile.empty()) {
        std::vector<station_sim::Member> members{{options.host, sim.Port(), 1}};
        if (standbyPort > 0)
            members.push_back({options.host, static_cast<uint16_t>(standbyPort), 2});
        std::ofstream(configFile) << station_sim::DeviceConfigXml(members);
    }
    std::fflush(stdout);
    size_t shown = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!g_stop && (seconds == 0 || std::chrono::steady_clock::now() < end)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto frames = sim.Frames();
        for (; shown < frames.size(); ++shown)
            std::printf("stationsim: station %zu sent %s\n", frames[shown].connection,
                        SentName(frames[shown].id));
        std::fflush(stdout);
    }
    std::printf("stationsim: %zu stations connected\n", sim.AcceptedCount());
    sim.Stop();
    return 0;
}
