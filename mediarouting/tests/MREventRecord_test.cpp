// The listener's event record and the counters the tasks share.
#include "mediarouting/MREventRecord.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>

#include "mediarouting/CMRTask.h"

// The record is copied byte for byte into a heap buffer and the original is then overwritten with
// 0xEE, so this passes only if the port, agent, skill group and the whole 40-character label are
// held in the record's own bytes.
TEST(MREventRecord, SurvivesAByteCopyWithItsLabel) {
    const std::string label(40, 'L');
    auto copy = std::make_unique<uint8_t[]>(sizeof(MREventRecord));
    {
        MREventRecord r = MREventRecord::AgentReserved(12, 5001, 7, label);
        std::memcpy(copy.get(), &r, sizeof r);
        std::memset(static_cast<void*>(&r), 0xEE, sizeof r);  // the sender's record is gone
    }
    MREventRecord back;
    std::memcpy(&back, copy.get(), sizeof back);
    EXPECT_EQ(back.kind, MR_AGENT_RESERVED);
    EXPECT_EQ(back.Port(), 12);
    EXPECT_EQ(back.Agent(), 5001);
    EXPECT_EQ(back.SkillGroup(), 7);
    EXPECT_EQ(back.Label(), label) << "the agent's label is passed whole";
}

// Each factory sets length to the payload it fills: 36 for TargetAcquired, whose 30-character
// label comes back cut to 23, then 8 for PortReason, 4 for PortOnly and 0 for Bare. The Reason and
// Port a kind does not carry read back as -1.
TEST(MREventRecord, KindsCarryTheirPayloads) {
    auto t = MREventRecord::TargetAcquired(4, 150000, 9, std::string(30, 'x'));
    EXPECT_EQ(t.length, 36u);
    EXPECT_EQ(t.TaskIdHigh(), 150000);
    EXPECT_EQ(t.TaskIdLow(), 9);
    EXPECT_EQ(t.Label().size(), 23u);
    auto f = MREventRecord::PortReason(MR_TARGET_ACQUISITION_FAIL, 3, 205);
    EXPECT_EQ(f.length, 8u);
    EXPECT_EQ(f.Reason(), 205);
    auto o = MREventRecord::PortOnly(MR_RESERVATION_TIMEOUT, 8);
    EXPECT_EQ(o.length, 4u);
    EXPECT_EQ(o.Port(), 8);
    EXPECT_EQ(o.Reason(), -1);
    auto b = MREventRecord::Bare(MR_VQR_DISCONNECTED);
    EXPECT_EQ(b.length, 0u);
    EXPECT_EQ(b.Port(), -1);
}

TEST(MRTaskCounters, InvokeIDsAndSequenceNumbersNeverTurnNegativeOrZero) {
    // ResetSharedValues(n) makes the next invoke ID n + 1, so INT_MAX - 1 yields INT_MAX and then
    // wraps to 1. A seed of -1 or no seed also starts at 1.
    CMRTask::ResetSharedValues(INT_MAX - 1);
    EXPECT_EQ(CMRTask::NextInvokeID(), INT_MAX);
    EXPECT_EQ(CMRTask::NextInvokeID(), 1);
    CMRTask::ResetSharedValues(-1);
    EXPECT_EQ(CMRTask::NextInvokeID(), 1);
    CMRTask::ResetSharedValues();
    EXPECT_EQ(CMRTask::NextInvokeID(), 1);
    EXPECT_EQ(CMRTask::NextInvokeID(), 2);
    struct {
        int32_t after, next;
    } cases[] = {{1, 2}, {INT_MAX, 1}, {INT_MIN, 1}, {-1, 1}, {0, 1}};
    // The table expects NextSeqNo to step 1 to 2 and to restart at 1 from INT_MAX, INT_MIN, -1 and
    // 0.
    for (const auto& c : cases) EXPECT_EQ(CMRTask::NextSeqNo(c.after), c.next) << c.after;
    EXPECT_STREQ(MRNewTaskFailureText(205), "PYX timeout before finding an agent");
    EXPECT_STREQ(MRNewTaskFailureText(250), "Unknown");
    // Resetting again leaves the shared counters at their start for later tests in the same
    // program.
    CMRTask::ResetSharedValues();
}
