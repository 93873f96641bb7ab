// pacer: the dialer's pacing of one predictive skill group, driven line by
// line. CONFIG sets the group up as the campaign manager's skill-group
// message would; each STATS line is one tick and one statistics reply (with
// the dialer's own port counts); the answer is the reserve and dial counts
// the step sent to the distributor and the ratio after it. The skill group,
// the algorithm and the pacing monitor are the dialer's own classes; no
// sockets, no store, no threads.
//
//   > CONFIG target_pct=1.0 pace=70 ... warmup_ticks=3
//   < OK
//   > STATS t=0 logged_in=30 available=30 ... today_Cv=0
//   < RESULT reserve=0 dial=0 ppa=1.5
//   > END
//
// Fields are key=value, single spaces, decimal; unknown keys are ignored and
// lines starting with '#' are comments.
//   CONFIG: target_pct (abandon rate, percent), pace, gain, ppa (configured
//     lines per agent), max_lpa, enhanced (0/1), mode (2 predictive,
//     3 progressive), overflow, agent_pct, dialers, configured_ports,
//     canceled_in_abandon (0/1), warmup_ticks (the replies that go by
//     before pacing begins).
//   STATS: t, logged_in, available, busy (the CTI figures, 32-bit words:
//     4294967295 is unknown), reserving, reserved, dialing, free_ports, amd,
//     idle_records, pre_reserved, Ca, Cab, Cc, Cv, Ce (counters since start),
//     today_Cab, today_Cc, today_Cv.
//   RESULT: reserve and dial, the counts of the requests sent (0: none), and
//     ppa, the lines per agent after the step (single precision, %.9g).
// Exit status: 0 after END (or at the end of the input), 2 on a line it
// cannot parse (answered with "ERROR <reason>").
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cticlient/CCall.h"
#include "dialer/config/SkillGroupRecord.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/model/CSkillGroupMonitor.h"
#include "dialer/model/CSkillGroupServices.h"
#include "dialer/model/PacingRequests.h"
#include "logging/OVL.h"

namespace {

constexpr int32_t kGroupId = 1;

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// The protocol's own stream: the process's standard output. Log lines of
// the dialer's classes go to standard error instead.
FILE* g_out = stdout;

// Answers are flushed once the input read so far is used up, so a driver
// that waits for each answer gets it and a replay file is not written
// line by line.
void Emit(const std::string& line) {
    std::fputs(line.c_str(), g_out);
    std::fputc('\n', g_out);
    if (std::cin.rdbuf()->in_avail() <= 0) std::fflush(g_out);
}

// What the dialer would count of its ports and records, as the line says.
struct ReplayCounts : CPacingCounts {
    int32_t configured = 0;
    int32_t free = 0;
    int32_t reserving = 0;
    int32_t reserved = 0;
    int32_t dialing = 0;
    int32_t idle = 0;

    int32_t ConfiguredPorts() override { return configured; }
    int32_t CountFreePorts() override { return free; }
    int32_t CountByOwnerAndGroup(int32_t owner, const CSkillGroup*) override {
        if (owner == PortOwner::RESERVE_PREDICTIVE) return reserving;
        if (owner == PortOwner::DIALER_PREDICTIVE) return dialing;
        return 0;
    }
    int32_t CountByOwnerGroupStates(int32_t owner, const CSkillGroup*, const int32_t*,
                                    int32_t) override {
        return owner == PortOwner::RESERVE_PREDICTIVE ? reserved : 0;
    }
    int32_t IdleRecords(CSkillGroup&) override { return idle; }
};

// The distributor's side: the counts of the requests one step sends.
struct ReplayServices : CSkillGroupServices {
    int32_t canceledInAbandon = 0;
    int32_t reserve = 0;
    int32_t dial = 0;

    int32_t DialerState() override { return 4; }
    bool DistributorReady() override { return true; }
    int32_t EnableCanceledInAbandonedRate() override { return canceledInAbandon; }
    void RequestReserve(int32_t id, CSkillGroup&, int32_t count) override {
        if (id == PACING_MSG_RESERVE_PREDICTIVE) reserve = count;
    }
    void RequestDial(CSkillGroup&, int32_t count) override { dial = count; }
};

[[noreturn]] void Fail(const std::string& reason) {
    Emit("ERROR " + reason);
    std::exit(2);
}

// Splits "key=value" items at single spaces; the views point into line.
Fields Parse(std::string_view rest) {
    Fields f;
    while (!rest.empty()) {
        const size_t space = rest.find(' ');
        const std::string_view item = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos || eq == 0) Fail("bad field: " + std::string(item));
        f.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    return f;
}

// The last of a repeated key counts.
std::optional<std::string> Find(const Fields& f, std::string_view key) {
    for (auto it = f.rbegin(); it != f.rend(); ++it)
        if (it->first == key) return std::string(it->second);
    return std::nullopt;
}

int64_t Integer(const Fields& f, const std::string& key, int64_t lo, int64_t hi) {
    auto v = Find(f, key);
    if (!v) Fail("missing " + key);
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(v->c_str(), &end, 10);
    if (v->empty() || *end != '\0' || errno != 0 || n < lo || n > hi)
        Fail("bad value: " + key + "=" + *v);
    return n;
}

double Real(const Fields& f, const std::string& key) {
    auto v = Find(f, key);
    if (!v) Fail("missing " + key);
    errno = 0;
    char* end = nullptr;
    const double x = std::strtod(v->c_str(), &end);
    if (v->empty() || *end != '\0' || errno != 0 || !(x == x)) Fail("bad value: " + key + "=" + *v);
    return x;
}

constexpr int64_t kCount = INT32_MAX;
// A CTI figure as the server sends it: an unsigned 32-bit word (0xFFFFFFFF
// for unknown); a negative decimal is taken as the same word.
int32_t WireFigure(const Fields& f, const std::string& key) {
    return static_cast<int32_t>(static_cast<uint32_t>(Integer(f, key, INT32_MIN, UINT32_MAX)));
}

// The campaign manager's outbound mode for a dialing mode (the rows of the
// skill-group message's mapping that make an outbound group); -1 for a mode
// no skill-group record can carry.
int32_t OutboundModeOf(int32_t mode) {
    switch (mode) {
        case SG_MODE_NONE:
            return 0;
        case SG_MODE_PREDICTIVE:
            return 1;
        case SG_MODE_PREVIEW:
            return 3;
        case SG_MODE_PROGRESSIVE:
            return 5;
        case SG_MODE_PREVIEW_DIRECT:
            return 7;
        default:
            return -1;
    }
}

void PutF64(uint8_t* p, size_t off, double v) {
    recbytes::PutI64(p, off, std::bit_cast<int64_t>(v));
}

void PutText(uint8_t* p, size_t off, size_t width, const char* text) {
    std::strncpy(reinterpret_cast<char*>(p + off), text, width - 1);
}

class Replay {
public:
    Replay() : m_monitor(CSkillGroupManager::Instance(), &m_counts) {
        SetSkillGroupServices(&m_services);
    }
    ~Replay() {
        SetSkillGroupServices(nullptr);
        CSkillGroupManager::DestroyInstance();
    }

    void Configure(const Fields& f) {
        // Read in the protocol's order, so a bad line names its first bad key.
        const double target = Real(f, "target_pct");
        const auto pace = static_cast<int32_t>(Integer(f, "pace", 0, kCount));
        const double gain = Real(f, "gain");
        const double ppa = Real(f, "ppa");
        const double maxLines = Real(f, "max_lpa");
        const auto enhanced = static_cast<int32_t>(Integer(f, "enhanced", 0, 1));
        const auto mode = static_cast<int32_t>(Integer(f, "mode", 0, 5));
        if (OutboundModeOf(mode) < 0) Fail("bad value: mode=" + std::to_string(mode));
        const auto overflow = static_cast<int32_t>(Integer(f, "overflow", 0, kCount));
        const auto agentPct = static_cast<int32_t>(Integer(f, "agent_pct", 0, 100));
        const auto dialers = static_cast<int32_t>(Integer(f, "dialers", 0, kCount));
        const auto ports = static_cast<int32_t>(Integer(f, "configured_ports", 0, kCount));
        const auto cancels = static_cast<int32_t>(Integer(f, "canceled_in_abandon", 0, 1));
        const auto warmUp = static_cast<int32_t>(Integer(f, "warmup_ticks", 0, kCount));

        // The group goes the way the dialer's own does: a skill-group
        // message (280) with one record, through the configuration path.
        uint8_t message[16 + sgr::kSize] = {};
        recbytes::PutI32(message, 0, 280);
        recbytes::PutI32(message, 4, 1);
        recbytes::PutI32(message, 8, 10);
        uint8_t* r = message + 16;
        recbytes::PutI32(r, sgr::PeripheralNumber, kGroupId);
        recbytes::PutI32(r, sgr::SkillGroupID, kGroupId);
        recbytes::PutI32(r, sgr::OutboundMode, OutboundModeOf(mode));
        recbytes::PutI32(r, sgr::OverflowAgents, overflow);
        recbytes::PutI32(r, sgr::AgentPercentage, agentPct);
        PutText(r, sgr::DialedNumber, sgr::DialedNumberWidth, "pacer");
        PutText(r, sgr::CampaignName, sgr::CampaignNameWidth, "pacer");
        recbytes::PutI32(r, sgr::AbandonRateFlag, 1);
        PutF64(r, sgr::AbandonRate, target);
        PutF64(r, sgr::PortsPerAgent, ppa);
        PutF64(r, sgr::MaximumLinesPerAgent, maxLines);
        recbytes::PutI32(r, sgr::PredictiveCorrectionPace, pace);
        PutF64(r, sgr::PredictiveGain, gain);
        if (ProcessSkillGroupsMessage(message, sizeof message, 0, enhanced) != 1)
            Fail("configuration refused");
        m_group = CSkillGroupManager::Instance()->Get(kGroupId);
        if (m_group == nullptr) Fail("configuration refused");
        // Records are there: the group paces.
        m_group->Enable();
        m_services.SetActiveDialers(dialers);
        m_services.canceledInAbandon = cancels;
        m_counts.configured = ports;
        m_monitor.SetWarmUpTicks(warmUp);
    }

    // One tick with the group's statistics reply.
    void Step(const Fields& f) {
        const int32_t loggedIn = WireFigure(f, "logged_in");
        const int32_t available = WireFigure(f, "available");
        const int32_t busy = WireFigure(f, "busy");
        m_counts.reserving = static_cast<int32_t>(Integer(f, "reserving", 0, kCount));
        m_counts.reserved = static_cast<int32_t>(Integer(f, "reserved", 0, kCount));
        m_counts.dialing = static_cast<int32_t>(Integer(f, "dialing", 0, kCount));
        m_counts.free = static_cast<int32_t>(Integer(f, "free_ports", 0, kCount));
        CSkillGroup& g = *m_group;
        g.AMDCallCount = static_cast<int32_t>(Integer(f, "amd", 0, kCount));
        m_counts.idle = static_cast<int32_t>(Integer(f, "idle_records", 0, kCount));
        g.PreReservedRecordCount = static_cast<int32_t>(Integer(f, "pre_reserved", 0, kCount));
        g.m_CallsAttempted = static_cast<int32_t>(Integer(f, "Ca", 0, kCount));
        g.m_CallsAbandoned = static_cast<int32_t>(Integer(f, "Cab", 0, kCount));
        g.m_CallsCancelled = static_cast<int32_t>(Integer(f, "Cc", 0, kCount));
        g.m_VoiceInterval = static_cast<int32_t>(Integer(f, "Cv", 0, kCount));
        g.m_ErrorInterval = static_cast<int32_t>(Integer(f, "Ce", 0, kCount));
        g.Today.abandoned = static_cast<int32_t>(Integer(f, "today_Cab", 0, kCount));
        g.Today.cancelled = static_cast<int32_t>(Integer(f, "today_Cc", 0, kCount));
        g.Today.voice = static_cast<int32_t>(Integer(f, "today_Cv", 0, kCount));

        CCall reply;
        reply.m_nEventType = CallEvent::kSkillGroupStatistics;
        reply.m_nSkillGroupID = kGroupId;
        reply.m_nAgentsLoggedOn = loggedIn;
        reply.m_nAgentsAvailable = available;
        reply.m_nAgentsBusy = busy;
        reply.m_nCallsInQueue = 0;

        // The reply within the tick, the warm-up counted at its end, as the
        // dialer's monitor does: warmup_ticks replies go by before pacing.
        m_services.reserve = m_services.dial = 0;
        m_monitor.CTI_Callback(reply);
        m_monitor.WarmUpTick();
        char line[128];
        std::snprintf(line, sizeof line, "RESULT reserve=%d dial=%d ppa=%.9g", m_services.reserve,
                      m_services.dial, static_cast<double>(SinglePrecision(g.PortsPerAgent)));
        Emit(line);
    }

    bool Configured() const { return m_group != nullptr; }

private:
    ReplayCounts m_counts;
    ReplayServices m_services;
    CSkillGroupMonitor m_monitor;
    CSkillGroup* m_group = nullptr;
};

}  // namespace

int main() {
    const int protocol = ::dup(STDOUT_FILENO);
    if (protocol >= 0 && (g_out = ::fdopen(protocol, "w")) != nullptr)
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    else
        g_out = stdout;
    Replay replay;
    std::string line;
    std::ios::sync_with_stdio(false);
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::string_view text(line);
        const size_t space = text.find(' ');
        const std::string_view verb = text.substr(0, space);
        if (verb == "END") break;
        const Fields f =
            Parse(space == std::string_view::npos ? std::string_view() : text.substr(space + 1));
        if (verb == "CONFIG") {
            if (replay.Configured()) Fail("second CONFIG");
            replay.Configure(f);
            Emit("OK");
        } else if (verb == "STATS") {
            if (!replay.Configured()) Fail("STATS before CONFIG");
            replay.Step(f);
        } else {
            Fail("unknown line: " + std::string(verb));
        }
    }
    std::fflush(g_out);
    return 0;
}
