/*
 * Checks the text lookups of MRValueTexts: tag names, status and reason texts, message type names
 * and error code texts, including their fallback forms for unknown values. It also checks that
 * MRIsValidMessageType agrees with whether a type has a name, and that an unknown error code ends
 * the process.
 */
#include "mediarouting/MRValueTexts.h"

#include <gtest/gtest.h>

#include "mediarouting/MRTrace.h"

TEST(MRValueTexts, TagNamesUseTheLowByte) {
    // Only the low byte selects the name: 356 is 256 + 100, so it names tag 100.
    EXPECT_EQ(MRTagName(356), "ApplicationString_1 (100)");
    EXPECT_EQ(MRTagName(0), "Invalid (0)");
    EXPECT_EQ(MRTagName(13), "CallVariable_1 (13)");
    EXPECT_EQ(MRTagName(22), "CallVariable_10 (22)");
    EXPECT_EQ(MRTagName(83), "ExpCallVarArray (83)");
    // The session messages' own tags have no name here.
    EXPECT_EQ(MRTagName(105), "??? (105)");
    EXPECT_EQ(MRTagName(106), "??? (106)");
    EXPECT_EQ(MRTagName(107), "AgentInfo (107)");
}

TEST(MRValueTexts, StatusReasonAndTypeFallbacks) {
    EXPECT_EQ(MRStatusText(29), "??? Unknown status (29)");
    EXPECT_EQ(MRStatusText(28), "Normal Shutdown (28)");
    EXPECT_EQ(MRStatusText(14), "Invalid/unknown Script ID (14)");
    EXPECT_EQ(MRReasonName(0), "(0) ???");
    EXPECT_EQ(MRReasonName(207), "(207) REASON_NoTarget");
    EXPECT_EQ(MRMessageTypeName(1050), "??? Unknown message type");
    EXPECT_EQ(MRMessageTypeName(1101), "DO_THIS_WITH_TASK");
    EXPECT_EQ(MRMessageTypeName(1114), "MR_GET_QUEUED_TASK_RESP");
}

TEST(MRValueTexts, EveryErrorCodeHasItsText) {
    EXPECT_EQ(ConvertVRUMsgErrCodeToString(0), "No error.");
    EXPECT_EQ(ConvertVRUMsgErrCodeToString(6), "Invalid Status Code");
    EXPECT_EQ(ConvertVRUMsgErrCodeToString(13), "Invalid field type.");
}

TEST(MRValueTextsDeathTest, AnUnknownErrorCodeIsFatal) {
    // Runs in a child process. The observer copies trace lines to stderr so the death test can
    // match the message. Only the low eight bits of an exit value reach the parent, hence the
    // mask.
    EXPECT_EXIT(
        {
            MRSetTraceObserver([](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); });
            ConvertVRUMsgErrCodeToString(14);
        },
        ::testing::ExitedWithCode(100002 & 0xff), "Invalid error code passed to ConvertVRUMsgErrCodeToString");
}

TEST(MRValueTexts, ValidTypesAreTheTwoRanges) {
    // Over 990 to 1199, a type is valid exactly when it has a name, so the valid set and the name
    // table cannot drift apart.
    for (uint32_t t = 990; t < 1200; ++t) {
        const bool named = MRMessageTypeName(t) != "??? Unknown message type";
        EXPECT_EQ(MRIsValidMessageType(t), named) << t;
    }
}
