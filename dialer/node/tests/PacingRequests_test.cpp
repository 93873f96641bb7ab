// The pacing requests as the distributor receives them: a record by address
// on the calling thread, with the group and its mode and type letters.
#include "dialer/model/PacingRequests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dialer/base/DialerComponents.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/node/DialerSkillGroupServices.h"

namespace {

// Copies each message it receives into a Seen entry, so the test can read a request after the
// sending call has returned. Readiness is a flag the test sets.
struct RecordingDistributor : IDialerDistributor {
    // Only one of reserve and dial is filled, chosen by the message id. The other stays
    // value-initialized.
    struct Seen {
        int32_t id;
        PacingReserveRequest reserve;
        PacingDialRequest dial;
    };
    std::vector<Seen> seen;
    bool ready = false;
    void OnMessage(int32_t id, void* data, int32_t, int32_t) override {
        Seen s{id, {}, {}};
        // Only the dial-customers id is read as a PacingDialRequest, and every other id is taken
        // as a PacingReserveRequest.
        if (id == PACING_MSG_DIAL_CUSTOMERS)
            s.dial = *static_cast<PacingDialRequest*>(data);
        else
            s.reserve = *static_cast<PacingReserveRequest*>(data);
        seen.push_back(s);
    }
    bool IsReady() override { return ready; }
    // These overrides return fixed values or do nothing.
    int32_t GetRegisteredPortCount() override { return 0; }
    void DialerDisconnectHandler() override {}
    void StartRestrictiveDialingThread() override {}
    bool IsValidHandle(MaintenanceEvent) override { return false; }
    void SignalEvent(MaintenanceEvent) override {}
    void Dump(bool, std::string&) override {}
    void SetConfig(const DialerDistributorConfig&) override {}
};

// The group's mode and type differ and both dial flags are set, so every letter and flag in the
// requests can be told apart.
TEST(PacingRequests, ReachTheDistributorWithTheGroupsLetters) {
    DialerComponents components;
    CDialerSkillGroupServices services(nullptr, nullptr, &components);
    CSkillGroup g(7);
    g.Mode = SG_MODE_PROGRESSIVE;
    g.Type = SG_TYPE_BLENDED;
    g.TransferToIVREnabled = 1;
    g.IPAnswerDetectEnabled = 1;

    // No distributor yet: nothing to call, and nothing is ready.
    services.RequestReserve(PACING_MSG_RESERVE_PREDICTIVE, g, 3);
    // With the slot empty, the reserve above must return without calling anything.
    EXPECT_FALSE(services.DistributorReady());

    RecordingDistributor d;
    // The services were built before this store and still find the distributor, so they look it up
    // from the slot when called.
    components.distributor.store(&d);
    // A distributor that is present but not ready still leaves the services not ready.
    EXPECT_FALSE(services.DistributorReady());
    d.ready = true;
    EXPECT_TRUE(services.DistributorReady());

    services.RequestReserve(PACING_MSG_RESERVE_PREDICTIVE, g, 3);
    services.RequestDial(g, 5);
    // Both requests arrive in order on this thread. The ASSERT stops the test before it indexes a
    // short vector.
    ASSERT_EQ(d.seen.size(), 2u);
    EXPECT_EQ(d.seen[0].id, 2050);
    EXPECT_EQ(d.seen[0].reserve.group, &g);
    // Mode and type arrive as single letters. Progressive gives "G" and blended gives "B".
    EXPECT_STREQ(d.seen[0].reserve.mode, "G");
    EXPECT_STREQ(d.seen[0].reserve.type, "B");
    EXPECT_EQ(d.seen[0].reserve.count, 3);
    EXPECT_EQ(d.seen[1].id, 2070);
    EXPECT_EQ(d.seen[1].dial.group, &g);
    EXPECT_STREQ(d.seen[1].dial.mode, "G");
    EXPECT_STREQ(d.seen[1].dial.type, "B");
    // Dial requests also carry the group's IVR-transfer and IP answer-detection flags, and the
    // count passes through unchanged.
    EXPECT_EQ(d.seen[1].dial.transferToIVR, 1);
    EXPECT_EQ(d.seen[1].dial.ipAnswerDetect, 1);
    EXPECT_EQ(d.seen[1].dial.count, 5);
}

}  // namespace
