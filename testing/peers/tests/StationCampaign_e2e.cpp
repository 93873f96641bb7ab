// A campaign over a dialer of type 2: the real dialer places its calls
// through its stations, registered with the station server simulator, which
// answers each number by its last digit; every record comes back once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "dialer/cmlink/CMMessages.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CSkillGroup.h"
#include "telephony/phone/WispProtocol.h"
#include "telephony/tests/AudioFixtures.h"
#include "testing/peers/WholeRoad.h"

namespace {

constexpr uint32_t kCampaignBound = 200000;

// What the station server does with a number, by its last digit, and the
// results a record may close with.
struct DigitCase {
    StationSimOutcome outcome;
    std::set<std::string> results;
};
const std::map<int, DigitCase>& Cases() {
    static const std::map<int, DigitCase> cases = {
        {0, {StationSimOutcome::Connect, {"VOICE"}}},
        {1, {StationSimOutcome::Connect, {"VOICE"}}},
        {2, {StationSimOutcome::Busy, {"BUSY"}}},
        {3, {StationSimOutcome::NoAnswer, {"NO_ANSWER"}}},
        {4, {StationSimOutcome::Reorder, {"NUMBER_NOT_ALLOCATED"}}},
        {5, {StationSimOutcome::Connect, {"VOICE"}}},
        {6, {StationSimOutcome::Busy, {"BUSY"}}},
        {7, {StationSimOutcome::NoAnswer, {"NO_ANSWER"}}},
        {8, {StationSimOutcome::NoSuchNumber, {"NUMBER_NOT_ALLOCATED"}}},
        {9, {StationSimOutcome::Connect, {"VOICE"}}},
    };
    return cases;
}

int LastDigit(const std::string& digits) {
    return digits.empty() ? -1 : digits.back() - '0';
}

}  // namespace

TEST(StationCampaignTest, IvrCampaignThroughStationsReturnsEveryRecordOnce) {
    road::Options o;
    o.dialerProgram = PYX_DIALER_PROGRAM;
    o.dialerType = 2;
    o.ports = 6;
    o.stationOutcome = [](const std::string& digits) {
        auto it = Cases().find(LastDigit(digits));
        return it == Cases().end() ? StationSimOutcome::Connect : it->second.outcome;
    };
    // A short hello and then silence: a live answer.
    using namespace audiotest;
    o.stationAudio = Encode(Join({Noise(1).Make(300, 8), Babble(900), Silence(4000)}), false);
    road::GroupPlan g;
    g.name = "IVR";
    g.mode = SG_MODE_PREDICTIVE;
    g.records = 12;
    g.ivr = true;
    g.ivrPorts = 4;
    o.groups.push_back(g);

    road::WholeRoad road(o);
    std::string error;
    ASSERT_TRUE(road.Start(&error)) << error << "\n" << road.Node().Output();
    const bool done = road.WaitAllReturned(kCampaignBound);
    // Every port's station registered, and the calls went through them.
    const size_t stations = road.Stations()->AcceptedCount();
    const size_t offHooks = road.Stations()->Count(wisp_send::StationOffHookMsg);
    road::Ledger l = road.Finish();
    ASSERT_TRUE(done && l.Clean()) << l.Describe() << "\n" << road.Node().Output();

    for (const CMCustomerResult& r : road.Campaign().Results()) {
        CMDialingListRecord rec;
        CMDecode(r.Record, &rec);
        const std::string phone(rec.Phone, strnlen(rec.Phone, sizeof rec.Phone));
        EXPECT_TRUE(Cases().at(LastDigit(phone)).results.count(CallResultName(r.CallResult)))
            << phone << " closed as " << CallResultName(r.CallResult);
    }
    EXPECT_GE(stations, static_cast<size_t>(o.ports));
    EXPECT_GE(offHooks, static_cast<size_t>(g.records));
    EXPECT_GT(l.table["IVR"]["VOICE"], 0u);
    EXPECT_GT(l.table["IVR"]["BUSY"], 0u);
}
