// The peripheral simulator's answers to a reservation against bytes written
// by hand from the wire format: big-endian header (body length, type), the
// fixed fields, and the strings at fixed positions with their tag and length.
#include <gtest/gtest.h>

#include <vector>

#include "testing/peers/MediaRoutingSim.h"

namespace {

TEST(MediaRoutingFrames, AgentAndFailureAnswersMatchHandWrittenBytes) {
    MRSimAnswer answer;  // service 3, "agent", label "1234"
    answer.skillGroup = 7;
    const std::vector<uint8_t> agent = {
        0,   0,    0,    45,   0,   0,   0x04, 0x4D,              // body 45, DO_THIS_WITH_TASK 1101
        0,   0,    0,    9,                                       // DialogueID
        0,   0,    0,    2,                                       // SendSeqNo
        0,   0x02, 0x49, 0xF0, 0,   0,   0,    4,    0, 0, 0, 1,  // PyxTaskID 150000 / 4 / 1
        0,   0,    0,    7,                                       // SkillGroup
        0,   0,    0,    3,                                       // Service
        0,   0,    0x13, 0x8A,                                    // Agent 5002
        107, 5,    'a',  'g',  'e', 'n', 't',                     // AgentInfo
        102, 4,    '1',  '2',  '3', '4'};                         // Label
    EXPECT_EQ(MediaRoutingSim::DoThisWithTaskFrame(9, 4, answer, 5002), agent);

    const std::vector<uint8_t> failure = {
        0, 0, 0, 12, 0, 0, 0x04, 0x4E,  // body 12, NEW_TASK_FAILURE_EVENT 1102
        0, 0, 0, 9,  0, 0, 0,    2,     // DialogueID, SendSeqNo
        0, 0, 0, 205};                  // ReasonCode
    EXPECT_EQ(MediaRoutingSim::NewTaskFailureFrame(9, 205), failure);
}

}  // namespace
