// Whole campaigns over the real dialer: the campaign-manager, CTI server and
// media-routing simulators, SIPp as a gateway answering by the dialled
// number's last digit, and the ledger of every record at the end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "dialer/cmlink/CMMessages.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CSkillGroup.h"
#include "logging/OVLPlatformMessages.h"
#include "testing/peers/WholeRoad.h"

namespace {

constexpr uint32_t kCampaignBound = 200000;

road::Options BaseOptions(int ports) {
    road::Options o;
    o.dialerProgram = PYX_DIALER_PROGRAM;
    o.ports = ports;
    return o;
}

road::GroupPlan Group(const char* name, int32_t mode, int records, bool ivr = false) {
    road::GroupPlan g;
    g.name = name;
    g.mode = mode;
    g.records = records;
    g.ivr = ivr;
    g.ivrPorts = ivr ? 4 : 0;
    return g;
}

// One predictive group of records over the ports, paced by agents who talk
// and wrap up for the given times.
road::Options PredictiveOptions(int ports, int agents, int talkMs, int wrapUpMs, int records) {
    road::Options o = BaseOptions(ports);
    o.agents.count = agents;
    o.agents.talkMs = talkMs;
    o.agents.wrapUpMs = wrapUpMs;
    o.groups.push_back(Group("predictive", SG_MODE_PREDICTIVE, records));
    return o;
}

std::string PhoneOf(const uint8_t* record) {
    CMDialingListRecord rec;
    CMDecode(record, &rec);
    return std::string(rec.Phone, strnlen(rec.Phone, sizeof rec.Phone));
}

// The results the gateway's answer to a record's number may close it with
// (the dialer's verdict settings at their defaults).
std::set<std::string> ResultsOf(const uint8_t* record) {
    const road::GatewayFailure* failure = nullptr;
    switch (road::OutcomeOfNumber(PhoneOf(record), &failure)) {
        case road::Outcome::Live:
        case road::Outcome::LiveByVerdict:
            return {"VOICE"};
        case road::Outcome::Machine:
            return {"ANSWERING_MACHINE", "NETWORK_ANS_MACHINE"};
        case road::Outcome::Busy:
            return {"BUSY"};
        case road::Outcome::NoAnswer:
            return {"NO_ANSWER"};
        case road::Outcome::Failure:
            return {failure->result};
        case road::Outcome::LowEnergy:
            return {"LOW_ENERGY_CALL"};
        case road::Outcome::Piano:
            return {"NUMBER_NOT_ALLOCATED"};
    }
    return {};
}

// The transfer target (Refer-To user) of each customer number the gateway
// was asked to transfer; a retransmitted REFER counts once.
std::map<std::string, std::string> ReferTargets(const std::string& messages) {
    // The user part of a header's SIP address within one message.
    auto user = [](const std::string& message, const char* header) {
        size_t at = message.find(header);
        if (at == std::string::npos) return std::string();
        at = message.find("sip:", at);
        const size_t end = message.find_first_of("@>;\r\n", at);
        return at == std::string::npos || end == std::string::npos
                   ? std::string()
                   : message.substr(at + 4, end - at - 4);
    };
    std::map<std::string, std::string> out;
    for (size_t at = messages.find("\nREFER sip:"); at != std::string::npos;
         at = messages.find("\nREFER sip:", at + 1)) {
        const size_t end = std::min(messages.find("\n\r\n", at), messages.find("\n\n", at));
        const std::string message = messages.substr(at, end == std::string::npos ? end : end - at);
        out[user(message, "\nTo:")] = user(message, "\nRefer-To:");
    }
    return out;
}

// The transfer target of a record's customer: the dialled number ends with
// the record's phone (after the prefix and any long-distance digits).
const std::string* TargetOf(const std::map<std::string, std::string>& targets,
                            const uint8_t* record) {
    CMDialingListRecord rec;
    CMDecode(record, &rec);
    const std::string phone(rec.Phone, strnlen(rec.Phone, sizeof rec.Phone));
    for (const auto& [dialled, target] : targets)
        if (dialled.size() >= phone.size() && dialled.ends_with(phone)) return &target;
    return nullptr;
}

bool HoldTcp(int fd, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 1) == 0;
}

}  // namespace

// The road itself: with the campaign manager's usual port taken, it picks
// another instance; every peer comes up, the dialer takes its configuration,
// registers every port and holds every session; at the stop nothing is left
// running or holding a port.
TEST(WholeRoadTest, ComesUpOnFreePortsAndLeavesNothingBehind) {
    const int32_t taken = CMSimFreeInstanceNumber();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(HoldTcp(fd, CMSideAPort(taken)));

    road::Options o = BaseOptions(6);
    o.agents.count = 2;
    road::WholeRoad road(o);
    std::string error;
    ASSERT_TRUE(road.Start(&error)) << error << "\n" << road.Node().Output();
    EXPECT_NE(road.InstanceNumber(), taken);
    EXPECT_GE(road.Cti().OpenCount(road.Cti().ActiveSide()), 1);
    EXPECT_TRUE(road.MediaRouting() != nullptr && road.MediaRouting()->IsConnected());

    road::Ledger l = road.Finish();
    close(fd);
    EXPECT_TRUE(l.Clean()) << l.Describe() << "\n" << road.Node().Output();
    EXPECT_TRUE(l.dialerExit == 0 || l.dialerExit == 200004) << l.dialerExit;
    EXPECT_EQ(l.counters["call attempts"], 0);
    // The store holds the logging keys an installed node has.
    EXPECT_FALSE(road.Node().OutputContains("OVL: warning")) << road.Node().Output();
}

// Preview: the agents accept, skip or reject the records they are shown in
// turn; a skipped record comes back as rejected once the agent is shown the
// next, a rejected one at once; an accepted one's outcome is the gateway's,
// every live customer goes to the reserved agent's device, and every record
// comes back once.
TEST(WholeRoadTest, PreviewCampaignWithMixedOutcomes) {
    road::Options o = BaseOptions(12);
    o.agents.count = 4;
    o.agents.talkMs = 1500;
    o.agents.wrapUpMs = 300;
    o.agents.previewAnswer = "Accept,Accept,Skip,Accept,Reject";
    o.agents.previewAnswerMs = 200;
    road::GroupPlan g = Group("preview", SG_MODE_PREVIEW, 20);
    g.digits = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    o.groups.push_back(g);
    road::WholeRoad road(o);
    std::string error;
    ASSERT_TRUE(road.Start(&error)) << error << "\n" << road.Node().Output();
    const bool done = road.WaitAllReturned(kCampaignBound);
    const std::string messages = road.Gateway().MessageLog();
    road::Ledger l = road.Finish();
    ASSERT_TRUE(done && l.Clean()) << l.Describe() << "\n" << road.Node().Output();

    const std::map<std::string, std::string> targets = ReferTargets(messages);
    int rejected = 0;
    for (const CMCustomerResult& r : road.Campaign().Results()) {
        if (r.CallResult == CallResult::AGENT_REJECTED) {
            ++rejected;
            continue;
        }
        const road::Outcome outcome = road::OutcomeOfNumber(PhoneOf(r.Record), nullptr);
        EXPECT_TRUE(ResultsOf(r.Record).count(CallResultName(r.CallResult)))
            << road::OutcomeName(outcome) << " " << PhoneOf(r.Record) << " closed as "
            << CallResultName(r.CallResult);
        if (r.CallResult != CallResult::VOICE) continue;
        // A live customer goes to an agent's instrument (4001...).
        const std::string* target = TargetOf(targets, r.Record);
        ASSERT_NE(target, nullptr) << "a live customer was never transferred";
        EXPECT_EQ(target->rfind("400", 0), 0u) << *target;
    }
    EXPECT_GT(rejected, 0) << "no record was skipped or rejected";
    // Media routing names each agent in the group the reservation asked for.
    const std::vector<uint32_t> events = road.ReportedEvents();
    EXPECT_EQ(std::count(events.begin(), events.end(), DIALER_EVENT_SKILL_GROUP_MISMATCH), 0);
}

// Predictive: ten agents who talk and wrap up, at least two minutes of
// dialling; then the campaign ends and every record handed out comes back
// once, with the dialer's statistics in step with the results.
TEST(WholeRoadTest, PredictiveCampaignRunsTwoMinutesWithTenAgents) {
    road::Options o = PredictiveOptions(40, 10, 4000, 1000, 3000);
    road::WholeRoad road(o);
    std::string error;
    ASSERT_TRUE(road.Start(&error)) << error << "\n" << road.Node().Output();
    const auto start = std::chrono::steady_clock::now();
    int32_t mostTalking = 0;
    road.WaitAllReturned(125000, [&](const road::Progress& p) {
        mostTalking = std::max(mostTalking, p.agentsTalking);
    });
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    road.EndCampaign();
    const bool done = road.WaitAllReturned(60000);
    road::Ledger l = road.Finish();
    ASSERT_TRUE(done && l.Clean()) << l.Describe() << "\n" << road.Node().Output();
    EXPECT_GT(l.records, 50u) << "too few records dialled in two minutes";
    EXPECT_GE(mostTalking, 2);
    // Every live customer handed to an agent reached the agent.
    EXPECT_GT(l.table["predictive"]["VOICE"], 0u);
    EXPECT_EQ(l.table["predictive"].count("DIAL_ERROR"), 0u) << l.Describe();

    size_t dialled = 0, abandoned = 0;
    for (const auto& [result, n] : l.table["predictive"]) {
        if (result == "ABANDON") abandoned += n;
        if (result == "VOICE" || result == "ABANDON" || result == "BUSY" || result == "NO_ANSWER" ||
            result == "NO_DIALTONE" || result == "ANSWERING_MACHINE")
            dialled += n;
    }
    EXPECT_GE(static_cast<size_t>(l.counters["call attempts"]), dialled);
    EXPECT_EQ(static_cast<size_t>(l.counters["abandoned"]), abandoned);
}

// IVR: every live answer is transferred to the label media routing gives.
TEST(WholeRoadTest, IvrCampaignTransfersLiveAnswersToTheLabel) {
    road::Options o = BaseOptions(12);
    o.ivrLabel = "6500";
    o.groups.push_back(Group("IVR", SG_MODE_PREDICTIVE, 20, true));
    road::WholeRoad road(o);
    std::string error;
    ASSERT_TRUE(road.Start(&error)) << error << "\n" << road.Node().Output();
    const bool done = road.WaitAllReturned(kCampaignBound);
    const std::string messages = road.Gateway().MessageLog();
    road::Ledger l = road.Finish();
    ASSERT_TRUE(done && l.Clean()) << l.Describe() << "\n" << road.Node().Output();
    EXPECT_GT(l.table["IVR"]["VOICE"], 0u);
    const std::map<std::string, std::string> targets = ReferTargets(messages);
    for (const CMCustomerResult& r : road.Campaign().Results()) {
        if (r.CallResult != CallResult::VOICE) continue;
        const std::string* target = TargetOf(targets, r.Record);
        ASSERT_NE(target, nullptr) << "a live customer was never transferred";
        EXPECT_EQ(*target, "6500");
    }
    for (const auto& [customer, target] : targets) EXPECT_EQ(target, "6500") << customer;
}

// Maintenance with IVR calls up: 700 with 5, then 6 once the last port is
// free, the media-routing session closed, exit 100008, every record handed
// out back once and no call cut.
TEST(WholeRoadTest, MaintenanceWithCallsInProgress) {
    road::Options o = BaseOptions(12);
    o.groups.push_back(Group("IVR", SG_MODE_PREDICTIVE, 200, true));
    road::WholeRoad road(o);
    std::string error;
    ASSERT_TRUE(road.Start(&error)) << error << "\n" << road.Node().Output();
    ASSERT_TRUE(road.WaitProgress([](const road::Progress& p) { return p.callsUp >= 2; }, 60000))
        << road.Node().Output();
    uint32_t reply = 0;
    ASSERT_TRUE(road.RequestMaintenance(&reply));
    EXPECT_EQ(reply, 13u);  // NM_MAINTENANCE_GRANTED
    int code = 0;
    ASSERT_TRUE(road.WaitDialerExit(120000, &code)) << road.Node().Output();
    EXPECT_EQ(code, 100008);
    EXPECT_TRUE(road.MediaRouting()->WaitDisconnected(std::chrono::seconds(5)));

    std::vector<int32_t> statuses;
    for (const CMSimReceived& r : road.Campaign().Received()) {
        CMDialerStatus s;
        if (r.type == CM_MSG_DIALER_STATUS &&
            CMDecodeMessage(r.payload.data(), r.payload.size(), &s) == CMStatus::Ok &&
            (s.Status == 5 || s.Status == 6))
            statuses.push_back(s.Status);
    }
    EXPECT_EQ(statuses, (std::vector<int32_t>{5, 6}));
    // What was never handed out stays with the campaign manager.
    road.EndCampaign();
    road::Ledger l = road.Finish();
    EXPECT_TRUE(l.Clean()) << l.Describe() << "\n" << road.Node().Output();
    EXPECT_GT(l.records, 0u);
    EXPECT_EQ(l.table["IVR"]["STOPPED"], 0u) << "a call in progress was cut";
}

// A personal callback inside its window reaches its agent, who is dialled
// for; one whose agent is not logged on comes back with its result. Each
// comes back once.
TEST(WholeRoadTest, PersonalCallbackReachesItsAgent) {
    road::Options o = BaseOptions(8);
    o.agents.count = 2;
    o.agents.talkMs = 1000;
    // The agent takes the callback from the desktop; unanswered, the
    // reservation would wait out the idle timer (ten minutes by default).
    o.agents.previewAnswer = "Accept";
    o.agents.previewAnswerMs = 200;
    o.setupCampaign = [](CMSimScenario& s) {
        s.callbackConfig.PersonalCallbackEnabled = 1;
        s.callbackConfig.TimeToCheckForRecs = 2;
    };
    road::WholeRoad road(o);
    std::string error;
    ASSERT_TRUE(road.Start(&error)) << error << "\n" << road.Node().Output();
    const int64_t now = std::time(nullptr);
    std::vector<CMPersonalCallbackRecord> callbacks(2);
    for (int n = 0; n < 2; ++n) {
        CMPersonalCallbackRecord& c = callbacks[static_cast<size_t>(n)];
        c.CallbackListID = n + 1;
        c.StartTime = now - 600;
        c.EndTime = now + 86400;
        std::snprintf(c.Phone, sizeof c.Phone, "555900000%d", n);  // live voice
        // Agent 1001 is logged on; 1999 is nobody.
        std::snprintf(c.AgentID, sizeof c.AgentID, "%d", n == 0 ? 1001 : 1999);
    }
    ASSERT_TRUE(road.SendCallbacks(callbacks));
    const bool done = road.WaitAllReturned(120000);
    const std::string messages = road.Gateway().MessageLog();
    road::Ledger l = road.Finish();
    ASSERT_TRUE(done && l.Clean()) << l.Describe() << "\n" << road.Node().Output();
    std::map<int32_t, int32_t> results, returned;
    for (const CMCallbackResult& r : road.Campaign().CallbackResults()) {
        CMPersonalCallbackRecord rec;
        CMDecode(r.Record, &rec);
        results[rec.CallbackListID] = r.CallResult;
        ++returned[rec.CallbackListID];
    }
    EXPECT_EQ(returned, (std::map<int32_t, int32_t>{{1, 1}, {2, 1}}));
    EXPECT_STREQ(CallResultName(results[1]), "VOICE");
    const std::map<std::string, std::string> targets = ReferTargets(messages);
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets.begin()->second, road.Cti().AgentInstrument(0));
}

// The CTI server switches sides mid-campaign: the dialer drops to
// not-ready, opens its session on the other side, is activated again and
// takes the peripheral's new media-routing session; the campaign goes on
// and every record still comes back once.
TEST(WholeRoadTest, CtiServerSwitchingSidesMidCampaignLosesNoRecord) {
    road::Options o = PredictiveOptions(40, 20, 500, 100, 200);
    road::WholeRoad road(o);
    std::string error;
    ASSERT_TRUE(road.Start(&error)) << error << "\n" << road.Node().Output();
    ASSERT_TRUE(road.WaitProgress([](const road::Progress& p) { return p.returned >= 40; },
                                  kCampaignBound))
        << road.Node().Output();
    road.Cti().SwitchSides();
    const bool done = road.WaitAllReturned(kCampaignBound);
    road::Ledger l = road.Finish();
    ASSERT_TRUE(done && l.Clean()) << l.Describe() << "\n" << road.Node().Output();
    EXPECT_EQ(l.records, 200u);
    EXPECT_NE(road.Node().Output().find("(DDist)\tDialerDistributor::CTIDisconnectHandler()"),
              std::string::npos);
}

// The record ledger on the real links: a thousand records while the
// campaign-manager link drops twice, the CTI server switches sides once and
// media routing reconnects once. Every record comes back exactly once and
// the campaign manager's count agrees with the dialer's statistics.
TEST(WholeRoadTest, RecordLedgerHoldsOverLinkDropsSideSwitchAndReconnect) {
    // A thousand calls at the pacing's rate take minutes under the sanitizers
    // on two cores: the run asks for a bound of its own (the build gives it one).
    const char* bound = std::getenv("PYX_TEST_BOUND_SECONDS");
    if (bound == nullptr || std::atoi(bound) < 600)
        GTEST_SKIP() << "a long run: set PYX_TEST_BOUND_SECONDS to 600 or more to run it";
    road::Options o = PredictiveOptions(120, 40, 500, 100, 1000);
    o.setupCampaign = [](CMSimScenario& s) { s.config.PortThrottle = 60.0; };
    road::WholeRoad road(o);
    std::string error;
    ASSERT_TRUE(road.Start(&error)) << error << "\n" << road.Node().Output();
    const uint16_t portA = static_cast<uint16_t>(CMSideAPort(road.InstanceNumber()));
    // Each fault once a further share of the records is back.
    auto after = [&](size_t returned) {
        return road.WaitProgress([&](const road::Progress& p) { return p.returned >= returned; },
                                 kCampaignBound);
    };
    for (size_t drop : {150u, 350u}) {
        ASSERT_TRUE(after(drop)) << road.Node().Output();
        road.Campaign().DropSide(CMSimSide::A);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ASSERT_TRUE(road.Campaign().StartSide(CMSimSide::A, portA, &error)) << error;
    }
    ASSERT_TRUE(after(550)) << road.Node().Output();
    road.Cti().SwitchSides();
    ASSERT_TRUE(after(750)) << road.Node().Output();
    ASSERT_TRUE(road.ReconnectMediaRouting());
    const bool done = road.WaitAllReturned(kCampaignBound);
    road::Ledger l = road.Finish();
    ASSERT_TRUE(done && l.Clean()) << l.Describe() << "\n" << road.Node().Output();
    EXPECT_EQ(l.records, 1000u);
    size_t machine = 0;
    for (const auto& [result, n] : l.table["predictive"])
        if (result == "ANSWERING_MACHINE" || result == "NETWORK_ANS_MACHINE") machine += n;
    EXPECT_EQ(static_cast<size_t>(l.counters["answering machine"]), machine);
}

