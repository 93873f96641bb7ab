// roadrun: one campaign over the whole road, for the demo. Starts the real
// dialer under the node-manager simulator with the campaign-manager, CTI
// server and media-routing simulators and SIPp as the gateway, every one on
// a free port; shows one progress line while the records go out and come
// back, then a table of results by group and outcome and the time taken.
//
//   roadrun --dialer PATH [options]
//     --workdir DIR      logs and the store go here (a temporary folder)
//     --predictive N     records of the predictive group (60)
//     --preview N        records of the preview group (30)
//     --ivr N            records of the IVR group (30)
//     --ports N          dialer ports (40)
//     --agents N         agents the CTI server plays (12)
//     --trace MASK       the dialer's trace mask (OVLTraceMask), hex
//     --seconds S        how long to wait for every record (150)
//
// Exit status: 0 when every record came back exactly once, no process died,
// no port stayed busy and the dialer's log names no event without a text in
// the message table; 1 otherwise; 2 for bad arguments.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "dialer/model/CSkillGroup.h"
#include "testing/peers/WholeRoad.h"

namespace {

int Usage() {
    std::fprintf(
        stderr,
        "usage: roadrun --dialer PATH [--workdir DIR] [--predictive N] [--preview N]\n"
        "               [--ivr N] [--ports N] [--agents N] [--trace MASK] [--seconds S]\n");
    return 2;
}

void PrintTable(const road::Ledger& l) {
    std::set<std::string> outcomes;
    for (const auto& [group, row] : l.table)
        for (const auto& [name, n] : row) outcomes.insert(name);
    std::printf("\n%-12s", "group");
    for (const std::string& o : outcomes)
        std::printf(" %*s", static_cast<int>(std::max<size_t>(o.size(), 5)), o.c_str());
    std::printf(" %6s\n", "total");
    for (const auto& [group, row] : l.table) {
        std::printf("%-12s", group.c_str());
        size_t total = 0;
        for (const std::string& o : outcomes) {
            auto it = row.find(o);
            const size_t n = it == row.end() ? 0 : it->second;
            total += n;
            std::printf(" %*zu", static_cast<int>(std::max<size_t>(o.size(), 5)), n);
        }
        std::printf(" %6zu\n", total);
    }
}

}  // namespace

int main(int argc, char** argv) {
    road::Options o;
    int predictive = 60, preview = 30, ivr = 30, seconds = 150;
    o.ports = 40;
    // Agents talk a few seconds and wrap up; a preview is accepted at once.
    o.agents.count = 12;
    o.agents.talkMs = 3000;
    o.agents.wrapUpMs = 1000;
    o.agents.previewAnswer = "Accept";
    o.agents.previewAnswerMs = 300;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return Usage();
        const char* v = argv[++i];
        if (a == "--dialer")
            o.dialerProgram = v;
        else if (a == "--workdir")
            o.workDir = v;
        else if (a == "--predictive")
            predictive = std::atoi(v);
        else if (a == "--preview")
            preview = std::atoi(v);
        else if (a == "--ivr")
            ivr = std::atoi(v);
        else if (a == "--ports")
            o.ports = std::atoi(v);
        else if (a == "--agents")
            o.agents.count = std::atoi(v);
        else if (a == "--trace")
            o.traceMask = static_cast<uint32_t>(std::strtoul(v, nullptr, 16));
        else if (a == "--seconds")
            seconds = std::atoi(v);
        else
            return Usage();
    }
    if (o.dialerProgram.empty() || predictive < 0 || preview < 0 || ivr < 0 || o.ports <= 0 ||
        o.agents.count < 0 || seconds <= 0)
        return Usage();
    auto group = [&](const char* name, int32_t mode, bool toIvr, int records) {
        road::GroupPlan g;
        g.name = name;
        g.mode = mode;
        g.ivr = toIvr;
        g.records = records;
        g.ivrPorts = toIvr ? 4 : 0;
        o.groups.push_back(g);
    };
    if (predictive > 0) group("predictive", SG_MODE_PREDICTIVE, false, predictive);
    if (preview > 0) group("preview", SG_MODE_PREVIEW, false, preview);
    if (ivr > 0) group("IVR", SG_MODE_PREDICTIVE, true, ivr);

    const auto start = std::chrono::steady_clock::now();
    road::WholeRoad road(o);
    std::string error;
    std::printf(
        "roadrun: starting the gateway (SIPp), the CTI server, campaign-manager and\n"
        "roadrun: media-routing simulators and the dialer, all on free ports\n");
    std::fflush(stdout);
    if (!road.Start(&error)) {
        std::fprintf(stderr, "roadrun: the road did not come up: %s\n", error.c_str());
        road::Ledger l = road.Finish(10000);
        return 1;
    }
    std::printf("roadrun: dialer instance %d ready: %s\n", road.InstanceNumber(),
                road.StatusTitle().c_str());
    const bool tty = isatty(1);
    road.WaitAllReturned(
        static_cast<uint32_t>(seconds) * 1000,
        [&](const road::Progress& p) {
            std::string results;
            for (const auto& [name, n] : p.results) results += " " + name + ":" + std::to_string(n);
            const double t =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf(
                "%s%5.0fs  records out %zu/%zu back %zu  calls up %d  agents talking %d |%s%s",
                tty ? "\r\033[K" : "", t, p.served, p.records, p.returned, p.callsUp,
                p.agentsTalking, results.c_str(), tty ? "" : "\n");
            std::fflush(stdout);
        },
        tty ? 500 : 5000);
    std::printf("\n");
    road::Ledger l = road.Finish();
    PrintTable(l);
    std::printf("\ndialer statistics:");
    for (const auto& [name, v] : l.counters) std::printf(" %s %d;", name.c_str(), v);
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("\n%s\ntime taken: %.1f s\n", l.Describe().c_str(), t);
    if (l.eventsWithoutText.count > 0)
        std::printf(
            "roadrun: the dialer's log has %zu line(s) of events without a text in the message "
            "table; the first: %s\n",
            l.eventsWithoutText.count, l.eventsWithoutText.first.c_str());
    return l.Clean() && l.eventsWithoutText.count == 0 ? 0 : 1;
}
