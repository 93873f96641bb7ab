// A component's line is written only when its class bit is on in the
// user-data bits and one of its level bits is on in the trace mask.
#include "events/TraceIfEnabled.h"

#include <vector>

#include "logging/tests/OVLTestSupport.h"

namespace {

using ovltest::OVLTest;

struct Case {
    std::vector<uint8_t> userData;  // as read from "OVLUserData"
    uint32_t traceMask;
    uint16_t classMask;
    uint32_t levelMask;
    bool written;
};

TEST_F(OVLTest, TraceIfEnabledNeedsBothTheClassAndTheLevel) {
    const Case cases[] = {
        {{0x80, 0x00}, 0x02, TRACE_CLASS_DISTRIBUTOR, TRACE_LEVEL_PROC2, true},
        {{0x80, 0x00}, 0x02, TRACE_CLASS_DISTRIBUTOR, TRACE_LEVEL_PROC3, false},
        {{0x80, 0x00}, 0x02, TRACE_CLASS_SKILLGROUP, TRACE_LEVEL_PROC2, false},
        // Only the predictive reservation and the lines shared with it.
        {{0x00, 0x01}, 0xFF, TRACE_CLASS_PREDICTIVE_RESV, TRACE_LEVEL_PROC1, true},
        {{0x00, 0x01}, 0xFF, TRACE_CLASS_RESERVATION_BASE, TRACE_LEVEL_PROC1, true},
        {{0x00, 0x01}, 0xFF, 0x0003, TRACE_LEVEL_PROC1, true},
        {{0x00, 0x01}, 0xFF, TRACE_CLASS_PREVIEW_RESV, TRACE_LEVEL_PROC1, false},
        {{0x00, 0x01}, 0xFF, TRACE_CLASS_DISTRIBUTOR, TRACE_LEVEL_PROC1, false},
        // 0x43 is on for any of user-data bits 10, 15 and 16.
        {{0x00, 0x40}, 0x01, TRACE_CLASS_RESERVATION_BASE, TRACE_LEVEL_PROC1, true},
        {{0x00, 0x02}, 0x01, TRACE_CLASS_RESERVATION_BASE, TRACE_LEVEL_PROC1, true},
        {{0x00, 0x3C}, 0x01, TRACE_CLASS_RESERVATION_BASE, TRACE_LEVEL_PROC1, false},
        // A missing or empty "OVLUserData", or one byte only.
        {{}, 0xFFFFFFFF, 0xFFFF, TRACE_LEVEL_PROC1, false},
        {{0x04}, 0x01, TRACE_CLASS_TELEPHONY, TRACE_LEVEL_PROC1, true},
        {{0x04}, 0x01, TRACE_CLASS_CTICLIENT, TRACE_LEVEL_PROC1, false},
        // A line that chooses between two levels passes either.
        {{0x20, 0x00}, 0x40, TRACE_CLASS_PORT, TRACE_LEVEL_PROC1 | TRACE_LEVEL_PROC7, true},
        // Bits beyond the first two bytes play no part.
        {{0x00, 0x00, 0xFF}, 0xFF, 0xFFFF, TRACE_LEVEL_PROC1, false},
        // Other trace-mask bits do not stand in for a level.
        {{0xFF, 0xFF}, 0x04000000, 0xFFFF, 0xFF, false},
    };
    OVLLibrary& lib = OVLLibrary::Instance();
    int n = 0;
    for (const Case& c : cases) {
        lib.SetUserData(c.userData.empty() ? nullptr : c.userData.data(), c.userData.size());
        lib.SetTraceMask(c.traceMask);
        sinks.file.clear();
        TraceIfEnabled(c.classMask, c.levelMask, 7, "(PortMgr)\tline %d on port [%03d]", n, 7);
        SCOPED_TRACE(n++);
        ASSERT_EQ(sinks.file.size(), c.written ? 1u : 0u);
        if (c.written) {
            EXPECT_EQ(ovltest::Args(sinks.file[0].data())[0],
                      "(PortMgr)\tline " + std::to_string(n - 1) + " on port [007]");
        }
    }
}

TEST_F(OVLTest, TraceIfEnabledFollowsTheMasksAsTheyChange) {
    OVLLibrary& lib = OVLLibrary::Instance();
    lib.SetTraceMask(0x01);
    TraceIfEnabled(TRACE_CLASS_DESKTOP, TRACE_LEVEL_PROC1, 0, "off");
    EXPECT_EQ(OVLSetUserDataTrace(11, 1), 1);  // class 0x0020
    TraceIfEnabled(TRACE_CLASS_DESKTOP, TRACE_LEVEL_PROC1, 0, "on");
    lib.SetTraceMask(0);
    TraceIfEnabled(TRACE_CLASS_DESKTOP, TRACE_LEVEL_PROC1, 0, "off again");
    ASSERT_EQ(sinks.file.size(), 1u);
    EXPECT_EQ(ovltest::Args(sinks.file[0].data())[0], "on");
}

}  // namespace
