// The gateway's own verdicts and failure statuses over the real dialer: SIPp
// answers by the dialled number (uas_gateway_mix.xml), and every record comes
// back once with the result, the SIP code and the Q.850 cause the gateway's
// answer and the dialer's settings give it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "dialer/cmlink/CMMessages.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CSkillGroup.h"
#include "testing/TestWait.h"
#include "testing/peers/WholeRoad.h"

namespace {

constexpr uint32_t kCampaignBound = 200000;

std::string PhoneOf(const uint8_t* record) {
    CMDialingListRecord rec;
    CMDecode(record, &rec);
    return std::string(rec.Phone, strnlen(rec.Phone, sizeof rec.Phone));
}

// The user part of a header's SIP address in one message.
std::string UserOf(const std::string& message, const char* header) {
    size_t at = message.find(header);
    if (at == std::string::npos) return {};
    at = message.find("sip:", at);
    const size_t end = at == std::string::npos ? at : message.find_first_of("@>;\r\n", at);
    return end == std::string::npos ? std::string() : message.substr(at + 4, end - at - 4);
}

// One header line of a message ("\nCall-ID: ..."), empty without it.
std::string HeaderLine(const std::string& message, const char* header) {
    const size_t at = message.find(header);
    return at == std::string::npos ? std::string()
                                   : message.substr(at, message.find('\n', at + 1) - at);
}

// The requests of a method that the gateway received, by the dialled number
// (the To user); a retransmission (same Call-ID and CSeq) counts once.
std::map<std::string, int> Received(const std::string& log, const std::string& method) {
    std::map<std::string, int> out;
    std::set<std::string> seen;
    const std::string mark = "message received";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const size_t first = log.find_first_not_of("\r\n", log.find('\n', at));
        if (first == std::string::npos) break;
        if (log.compare(first, method.size() + 5, method + " sip:") != 0) continue;
        const size_t next = log.find(mark, first);
        const std::string message =
            log.substr(first, next == std::string::npos ? next : next - first);
        if (!seen.insert(HeaderLine(message, "\nCall-ID:") + HeaderLine(message, "\nCSeq:")).second)
            continue;
        ++out[UserOf(message, "\nTo:")];
    }
    return out;
}

// The count for the dialled number that ends with the record's phone.
int CountFor(const std::map<std::string, int>& counts, const std::string& phone) {
    int n = 0;
    for (const auto& [dialled, count] : counts)
        if (dialled.size() >= phone.size() && dialled.ends_with(phone)) n += count;
    return n;
}

road::Options IvrRoad(int ports, int records, std::vector<int> digits, int groups = 1) {
    road::Options o;
    o.dialerProgram = PYX_DIALER_PROGRAM;
    o.ports = ports;
    o.ivrLabel = "6500";
    for (int n = 0; n < groups; ++n) {
        road::GroupPlan g;
        g.name = "IVR" + std::to_string(n + 1);
        g.mode = SG_MODE_PREDICTIVE;
        g.ivr = true;
        g.ivrPorts = ports / groups;
        g.records = records / groups;
        g.digits = digits;
        o.groups.push_back(g);
    }
    return o;
}

// "LV" (low energy) and "Piano" with "EnableLowEnergyCallReporting" and
// "ClassfyPianoToneAsInvalidNumber" at their default (1) and at 0. On: the
// dialer ends the call (BYE) as a low-energy call or a number not allocated.
// Off: a low-energy answer is live voice and goes to the IVR route point; a
// piano tone decides nothing, and the wait for a verdict ends the call as a
// dial error. Each record comes back once.
class GatewayVerdictTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(GatewayVerdictTest, LowEnergyAndPianoFollowTheDialerSettings) {
    const bool tcp = std::get<0>(GetParam());
    const bool on = std::get<1>(GetParam());
    road::Options o = IvrRoad(6, 8, {8, 9});
    o.tcp = tcp;
    // A verdict that never comes ends the call after 2 s, not 15.
    o.dialerValues.push_back("\"CPADialerTimeout\"=dword:00000002");
    if (!on) {
        o.dialerValues.push_back("\"EnableLowEnergyCallReporting\"=dword:00000000");
        o.dialerValues.push_back("\"ClassfyPianoToneAsInvalidNumber\"=dword:00000000");
    }
    road::WholeRoad road(o);
    std::string error;
    ASSERT_TRUE(road.Start(&error)) << error << "\n" << road.Node().Output();
    const bool done = road.WaitAllReturned(kCampaignBound);
    // A record may come back before its BYE reaches the gateway: wait for
    // every hang-up the results call for before reading the gateway's log.
    size_t hangUps = 0;
    for (const CMCustomerResult& r : road.Campaign().Results())
        if (on || road::OutcomeOfNumber(PhoneOf(r.Record), nullptr) != road::Outcome::LowEnergy)
            ++hangUps;
    pyx::test::WaitUntil([&] {
        size_t n = 0;
        for (const auto& [dialled, count] : Received(road.Gateway().MessageLog(), "BYE")) n += count;
        return n >= hangUps;
    }, std::chrono::seconds(10), std::chrono::milliseconds(50));
    const std::string messages = road.Gateway().MessageLog();
    road::Ledger l = road.Finish();
    ASSERT_TRUE(done && l.Clean()) << l.Describe() << "\n" << road.Node().Output();
    EXPECT_EQ(l.records, 8u);

    const std::map<std::string, int> byes = Received(messages, "BYE");
    const std::map<std::string, int> refers = Received(messages, "REFER");
    for (const CMCustomerResult& r : road.Campaign().Results()) {
        const std::string phone = PhoneOf(r.Record);
        const road::Outcome outcome = road::OutcomeOfNumber(phone, nullptr);
        SCOPED_TRACE(phone + " " + road::OutcomeName(outcome));
        const std::string result = CallResultName(r.CallResult);
        if (outcome == road::Outcome::LowEnergy && !on) {
            // Live voice: transferred, and the gateway ends the call.
            EXPECT_EQ(result, "VOICE");
            EXPECT_EQ(CountFor(refers, phone), 1);
            EXPECT_EQ(CountFor(byes, phone), 0);
            continue;
        }
        if (outcome == road::Outcome::LowEnergy)
            EXPECT_EQ(result, "LOW_ENERGY_CALL");
        else if (on)
            EXPECT_EQ(result, "NUMBER_NOT_ALLOCATED");
        else {
            EXPECT_EQ(result, "DIAL_ERROR");
            EXPECT_EQ(r.SIPFailureCode, 50100);
        }
        EXPECT_EQ(CountFor(refers, phone), 0);
        EXPECT_EQ(CountFor(byes, phone), 1) << "the dialer did not hang up";
        EXPECT_EQ(r.pickupT, 120) << "the verdict's debugging data are missing";
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, GatewayVerdictTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Tcp" : "Udp") +
                                    (std::get<1>(info.param) ? "Default" : "Off");
                         });

// Five hundred calls refused with assorted failure statuses while answered
// calls run beside them: every record comes back once with the gateway's
// status as its SIP code, the Reason's Q.850 cause and the result the table
// gives.
TEST(GatewayFailureTest, EveryRefusedRecordComesBackWithItsStatusAndCause) {
    // Seventeen in twenty refused; the rest answered (live voice to the IVR,
    // or low energy, hung up by the dialer).
    road::Options o =
        IvrRoad(60, 600, {7, 7, 7, 0, 7, 7, 7, 8, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 0}, 4);
    o.setupCampaign = [](CMSimScenario& s) {
        s.config.PortThrottle = 60.0;
        for (CMSkillGroupRecord& g : s.groups) g.RecordsToCache = 16;
    };
    road::WholeRoad road(o);
    std::string error;
    ASSERT_TRUE(road.Start(&error)) << error << "\n" << road.Node().Output();
    const bool done = road.WaitAllReturned(kCampaignBound);
    road::Ledger l = road.Finish();
    ASSERT_TRUE(done && l.Clean()) << l.Describe() << "\n" << road.Node().Output();

    size_t refused = 0, answered = 0;
    std::map<int32_t, size_t> statuses;
    for (const CMCustomerResult& r : road.Campaign().Results()) {
        const std::string phone = PhoneOf(r.Record);
        const road::GatewayFailure* failure = nullptr;
        const road::Outcome outcome = road::OutcomeOfNumber(phone, &failure);
        SCOPED_TRACE(phone + " " + road::OutcomeName(outcome));
        const std::string result = CallResultName(r.CallResult);
        if (failure == nullptr) {
            ++answered;
            EXPECT_EQ(result, outcome == road::Outcome::LowEnergy ? "LOW_ENERGY_CALL" : "VOICE");
            continue;
        }
        ++refused;
        ++statuses[failure->status];
        EXPECT_EQ(r.SIPResponseCode, failure->status);
        EXPECT_EQ(r.Q850Cause, failure->cause);
        EXPECT_EQ(result, failure->result);
    }
    EXPECT_GE(refused, 500u);
    EXPECT_GT(answered, 0u);
    EXPECT_EQ(statuses.size(), 10u);
}

}  // namespace
