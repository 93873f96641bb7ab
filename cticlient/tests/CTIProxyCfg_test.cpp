#include <gtest/gtest.h>

#include "cticlient/CTIProxy.h"

TEST(CTIProxyCfg, OneConfiguredHostServesBothSides) {
    struct Case {
        const char *hostA, *hostB;
        uint32_t portA, portB;
        const char *wantA, *wantB;
        uint32_t wantPortA, wantPortB;
    } cases[] = {
        {"", "b", 0, 42, "b", "b", 42, 42},
        {"a", "", 41, 0, "a", "a", 41, 41},
        {"a", "b", 41, 42, "a", "b", 41, 42},
        {"", "", 0, 0, "", "", 0, 0},
    };
    for (const Case& c : cases) {
        CTIProxyCfg cfg;
        cfg.hostA = c.hostA;
        cfg.hostB = c.hostB;
        cfg.portA = c.portA;
        cfg.portB = c.portB;
        cfg.CompleteSides();
        EXPECT_EQ(cfg.hostA, c.wantA);
        EXPECT_EQ(cfg.hostB, c.wantB);
        EXPECT_EQ(cfg.portA, c.wantPortA);
        EXPECT_EQ(cfg.portB, c.wantPortB);
    }
}
