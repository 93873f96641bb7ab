// The agent play's frames against bytes written by hand from the wire
// format: big-endian fixed part, then tag, length and text with its NUL.
#include <gtest/gtest.h>

#include <vector>

#include "testing/peers/CtiServerSim.h"

namespace {

TEST(CtiAgentFrames, CallEventsAndDeskSettingsMatchHandWrittenBytes) {
    // END_CALL_EVENT (24): MonitorID, PeripheralID 5000, PeripheralType,
    // ConnectionDeviceIDType, ConnectionCallID 1001; ConnectionDeviceID
    // (tag 25) "4001".
    const std::vector<uint8_t> endCall = {
        0, 0,  0,    25,   0,   0,   0,    24,                // header
        0, 0,  0,    0,    0,   0,   0x13, 0x88, 0, 0, 0, 0,  // monitor, peripheral, type, id type
        0, 0,  0x03, 0xE9,                                    // call id
        0, 25, 0,    5,    '4', '0', '0',  '1',  0};          // connection device
    EXPECT_EQ(CtiServerSim::EndCallEventFrame(5000, 1001, "4001"), endCall);

    // CALL_HELD_EVENT (11): ... ConnectionCallID 7, HoldingDeviceType,
    // LocalConnectionState 4 (hold), EventCause 0xFFFF (none);
    // ConnectionDeviceID (25) "st1", HoldingDeviceID (31) "st1".
    const std::vector<uint8_t> held = {
        0, 0,  0, 38, 0,   0,   0,    11,                      // header
        0, 0,  0, 0,  0,   0,   0x13, 0x88, 0,    0,    0, 0,  // monitor, peripheral, type, id type
        0, 0,  0, 7,  0,   0,   0,    4,    0xFF, 0xFF,  // call id, holding type, state, cause
        0, 25, 0, 4,  's', 't', '1',  0,                 // connection device
        0, 31, 0, 4,  's', 't', '1',  0};                // holding device
    EXPECT_EQ(CtiServerSim::CallHeldEventFrame(5000, 7, "st1", "st1"), held);
}

TEST(CtiAgentFrames, DeskSettingsCarryTheAutoAnswerBit) {
    // AGENT_DESK_SETTINGS_CONF (132): InvokeID, PeripheralID, then the
    // desk-settings mask, whose bit 2 is auto-answer.
    const std::vector<uint8_t> on = CtiServerSim::DeskSettingsConfFrame(9, 5000, true);
    const std::vector<uint8_t> off = CtiServerSim::DeskSettingsConfFrame(9, 5000, false);
    ASSERT_GE(on.size(), 20u);
    const std::vector<uint8_t> head = {0, 0, 0, 132, 0, 0, 0, 9, 0, 0, 0x13, 0x88, 0, 0, 0, 4};
    EXPECT_EQ(std::vector<uint8_t>(on.begin() + 4, on.begin() + 20), head);
    EXPECT_EQ(off[19], 0);
    EXPECT_EQ(on.size(), off.size());
}

TEST(CtiAgentFrames, AgentStateEventNamesTheAgent) {
    const std::vector<uint8_t> f =
        CtiServerSim::AgentStateEventFrame(5000, 3, 5002, "1002", "4002");
    ASSERT_GT(f.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 4, f.begin() + 8),
              (std::vector<uint8_t>{0, 0, 0, 30}));
    // The floating part ends with AgentID (tag 5) then AgentInstrument (tag 6).
    const std::vector<uint8_t> tail = {0, 5, 0, 5, '1', '0', '0', '2', 0,
                                       0, 6, 0, 5, '4', '0', '0', '2', 0};
    ASSERT_GE(f.size(), tail.size());
    EXPECT_EQ(std::vector<uint8_t>(f.end() - static_cast<long>(tail.size()), f.end()), tail);
}

}  // namespace
