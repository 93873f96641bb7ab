// cmsim: plays the campaign manager for a dialer on this machine.
//
//   cmsim [options]
//     --instance N         instance number: side A on 40032 + 40N, B on 41036 + 40N (default 0)
//     --sides AB|A|B       which sides listen (default AB)
//     --b-only-after MS    side A stays down; B starts after MS (default: both at once)
//     --drop-a-after MS    side A drops after MS
//     --ports N            port-map size (default 4)
//     --groups N           skill groups (default 1)
//     --records N          records per skill group (default 20)
//     --fault NAME         silence, malformed-counts, wrong-lengths or slow (default none)
//     --slow-ms MS         delay of the slow answer (default 3000)
//     --seconds S          run time; 0 runs until SIGINT or SIGTERM (default 0)
// Prints every message the dialer sends as it arrives, and a summary of the
// results at the end. Exit status 0, or 2 for bad arguments, 1 when a side
// could not listen.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testing/peers/CampaignManagerSim.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: cmsim [options]\n"
                 "  --instance N        side A on 40032 + 40N, side B on 41036 + 40N (0)\n"
                 "  --sides AB|A|B      which sides listen (AB)\n"
                 "  --b-only-after MS   side A stays down, side B starts after MS\n"
                 "  --drop-a-after MS   side A drops after MS\n"
                 "  --ports N           port-map size (4)\n"
                 "  --groups N          skill groups (1)\n"
                 "  --records N         records per skill group (20)\n"
                 "  --fault NAME        none, silence, malformed-counts, wrong-lengths, slow\n"
                 "  --slow-ms MS        delay of the slow answer (3000)\n"
                 "  --seconds S         run time, 0 until SIGINT or SIGTERM (0)\n");
    return 2;
}

const char* SideName(CMSimSide s) {
    return s == CMSimSide::A ? "A" : "B";
}

}  // namespace

int main(int argc, char** argv) {
    int instance = 0, ports = 4, groups = 1, records = 20, seconds = 0;
    long bAfter = -1, dropAAfter = -1;
    uint32_t slowMs = 3000;
    std::string sides = "AB";
    CMSimFault fault = CMSimFault::None;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || i + 1 >= argc) return Usage();
        const char* v = argv[++i];
        if (a == "--instance")
            instance = std::atoi(v);
        else if (a == "--sides")
            sides = v;
        else if (a == "--b-only-after")
            bAfter = std::atol(v);
        else if (a == "--drop-a-after")
            dropAAfter = std::atol(v);
        else if (a == "--ports")
            ports = std::atoi(v);
        else if (a == "--groups")
            groups = std::atoi(v);
        else if (a == "--records")
            records = std::atoi(v);
        else if (a == "--slow-ms")
            slowMs = static_cast<uint32_t>(std::atol(v));
        else if (a == "--seconds")
            seconds = std::atoi(v);
        else if (a == "--fault") {
            std::string f = v;
            if (f == "silence")
                fault = CMSimFault::Silence;
            else if (f == "malformed-counts")
                fault = CMSimFault::MalformedCounts;
            else if (f == "wrong-lengths")
                fault = CMSimFault::WrongLengths;
            else if (f == "slow")
                fault = CMSimFault::SlowAnswer;
            else if (f != "none")
                return Usage();
        } else {
            return Usage();
        }
    }
    if (instance < 0 || ports < 0 || ports > CM_MAX_PORTS || groups < 0 || records < 0)
        return Usage();

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    CampaignManagerSim sim(CMSimScenario::Default(ports, groups, records));
    sim.SetFault(fault, slowMs);
    const uint16_t portA = static_cast<uint16_t>(CMSideAPort(instance));
    const uint16_t portB = static_cast<uint16_t>(CMSideBPort(instance));
    std::string error;
    bool wantA = sides.find('A') != std::string::npos && bAfter < 0;
    bool wantB = sides.find('B') != std::string::npos || bAfter >= 0;
    if (wantA && !sim.StartSide(CMSimSide::A, portA, &error)) {
        std::fprintf(stderr, "cmsim: side A on %u: %s\n", portA, error.c_str());
        return 1;
    }
    if (wantB && bAfter < 0 && !sim.StartSide(CMSimSide::B, portB, &error)) {
        std::fprintf(stderr, "cmsim: side B on %u: %s\n", portB, error.c_str());
        return 1;
    }
    std::printf("cmsim: listening, side A %s on %u, side B %s on %u\n", wantA ? "up" : "down",
                portA, wantB && bAfter < 0 ? "up" : "down", portB);
    std::fflush(stdout);

    size_t shown = 0;
    const auto start = std::chrono::steady_clock::now();
    bool bStarted = bAfter < 0, aDropped = false;
    while (!g_stop) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        if (!bStarted && elapsed >= bAfter) {
            bStarted = true;
            if (!sim.StartSide(CMSimSide::B, portB, &error))
                std::fprintf(stderr, "cmsim: side B on %u: %s\n", portB, error.c_str());
            else
                std::printf("cmsim: side B up on %u\n", portB);
        }
        if (!aDropped && dropAAfter >= 0 && elapsed >= dropAAfter) {
            aDropped = true;
            sim.DropSide(CMSimSide::A);
            std::printf("cmsim: side A dropped\n");
        }
        auto received = sim.Received();
        for (; shown < received.size(); ++shown) {
            const CMSimReceived& r = received[shown];
            const CMMessageInfo* info = CMFindMessage(r.type);
            std::printf("cmsim: side %s: %d %s, %zu bytes\n", SideName(r.side), r.type,
                        info ? info->name : "unknown", r.payload.size());
        }
        std::fflush(stdout);
        if (seconds > 0 && elapsed >= seconds * 1000L) break;
        sim.WaitUntil([&] { return g_stop || sim.Received().size() > shown; }, 200);
    }

    auto results = sim.Results();
    std::printf("cmsim: %zu customer results, %zu callback results\n", results.size(),
                sim.CallbackResults().size());
    for (const CMCustomerResult& r : results) {
        CMDialingListRecord rec;
        CMDecode(r.Record, &rec);
        std::printf("cmsim: record %d (%s) in skill group %d: result %d\n", rec.DialingListId,
                    rec.Phone, r.SkillGroupID, r.CallResult);
    }
    return 0;
}
