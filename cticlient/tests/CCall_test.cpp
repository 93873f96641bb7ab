/*
 * Checks a call record's defaults, its begin-call marking, how its texts are cut to their fields,
 * and that it survives a byte-by-byte copy.
 */
#include "cticlient/CCall.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <type_traits>

// Listeners such as the loopback recorder copy records with memcpy, and this assertion keeps that
// valid.
static_assert(std::is_trivially_copyable_v<CCall>, "records travel as byte copies");

TEST(CallRecord, FreshRecordAndItsWatchedBeginCall) {
    CCall c;
    EXPECT_EQ(c.m_nEventType, 0);
    EXPECT_EQ(c.m_nPortNumber, -1);
    EXPECT_EQ(c.m_nCallID, -1);
    EXPECT_EQ(c.m_nAgentState, 9);
    EXPECT_TRUE(c.m_bAgentAutoAnswer);
    EXPECT_EQ(c.m_nNumCampaignVariables, 7);
    EXPECT_STREQ(c.m_szFailureCause, "");

    // Kind 23 is marked: the first check returns false and marks it, and the second returns true.
    // Kind 9 returns false both times.
    EXPECT_FALSE(c.CheckAndMarkEvent(23));
    EXPECT_TRUE(c.CheckAndMarkEvent(23));
    EXPECT_FALSE(c.CheckAndMarkEvent(9));
    EXPECT_FALSE(c.CheckAndMarkEvent(9));
    CCall begun;
    // SetEvent(23) sets the kind and also marks it, as the true check shows.
    begun.SetEvent(23);
    EXPECT_EQ(begun.m_nEventType, 23);
    EXPECT_TRUE(begun.CheckAndMarkEvent(23));

    // Reset keeps the failure cause text.
    c.SetFailureCauseText("CEC_BUSY");
    // A null text leaves the earlier cause in place, and Reset restores the defaults but keeps
    // this text.
    c.SetFailureCauseText(nullptr);
    c.m_nPortNumber = 4;
    c.Reset();
    EXPECT_EQ(c.m_nPortNumber, -1);
    EXPECT_STREQ(c.m_szFailureCause, "CEC_BUSY");
}

TEST(CallRecord, TextsAreCutToTheirFields) {
    CCall c;
    const std::string n31(31, '7');
    c.SetCustomerAccountNumber(n31.c_str());
    // A 31-character account number is cut to 30 in both the customer and the QM account fields.
    EXPECT_EQ(std::string(c.m_szCustomerAccountNumber), n31.substr(0, 30));
    EXPECT_EQ(std::string(c.m_szQMAccountNumber), n31.substr(0, 30));
    const std::string long64(80, 'd');
    CCall d(long64.c_str());
    // An 80-character text keeps 63 characters in the device, 19 in the agent id and 24 in the
    // response.
    EXPECT_EQ(std::strlen(d.m_szDevice), 63u);
    d.SetAgentID(long64.c_str());
    EXPECT_EQ(std::strlen(d.m_szAgentID), 19u);
    d.SetResponse(long64.c_str());
    EXPECT_EQ(std::strlen(d.m_szQMResponse), 24u);
}

TEST(CallRecord, AByteCopyOutlivesItsOriginal) {
    auto original = std::make_unique<CCall>("1000");
    original->SetAgentID("agent7");
    original->m_nCallID = 77;
    CCall copy;
    std::memcpy(static_cast<void*>(&copy), original.get(), sizeof copy);
    // The original is overwritten and freed before the reads, so the copy must hold its texts
    // inline.
    std::memset(static_cast<void*>(original.get()), 0x5A, sizeof(CCall));
    original.reset();
    EXPECT_STREQ(copy.m_szDevice, "1000");
    EXPECT_STREQ(copy.m_szAgentID, "agent7");
    EXPECT_EQ(copy.m_nCallID, 77);
}
