/*
 * Unit tests for BaseMSG's typed accessors, run against TestMSG and a small local message class.
 * Each test builds a fresh message, sets fields by element id and occurrence, and checks the
 * values, presence flags, error codes and trace lines that come back. TraceCapture collects trace
 * output, so a test can assert that a call logged nothing or exactly one line. Reset, Validate,
 * ToString and MaxLength are compared against fixed results. A death test shows that the listed
 * accessors end the process when they name an element the message lacks, whereas Present only logs
 * and answers 0.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cti/tests/CTITestSupport.h"

namespace {
// The highest protocol version these tests pass to ToString and Validate.
constexpr int kVersion = 24;
}

// On a message with nothing set, every getter answers zero or nullptr, resets its length
// out-parameter, and writes no trace line.
TEST(BaseMSG, FreshMessageReadsZeroValuesSilently) {
    TestMSG m;
    // The capture is installed before the reads, so any line they log would show up in
    // trace.lines.
    TraceCapture trace;
    EXPECT_EQ(m.GetUINT(CTIElem::InvokeID), 0u);
    EXPECT_EQ(m.GetUSHORT(CTIElem::AgentState), 0u);
    EXPECT_EQ(m.GetBOOL(CTIElem::Priority), 0u);
    EXPECT_EQ(m.GetINT(CTIElem::FltSkillGroupNumber, 2), 0);
    EXPECT_EQ(m.GetSTRING(CTIElem::AgentID), nullptr);
    // Starting at 99 shows that the getter writes 0 into the count rather than leaving it
    // untouched.
    size_t len = 99;
    EXPECT_EQ(m.GetUNSPEC(CTIElem::UserToUser, len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(m.GetDataStructure(CTIElem::DataStructure, len), nullptr);
    EXPECT_EQ(len, 0u);
    // The three-out-parameter form answers 0 for an absent task id; the struct-returning form is
    // checked through its words summing to 0.
    uint32_t w0 = 9, w1 = 9, w2 = 9;
    EXPECT_EQ(m.GetTaskID(CTIElem::FltTaskIDElement, w0, w1, w2), 0);
    auto words = m.GetTaskID(CTIElem::FltTaskIDElement);
    EXPECT_EQ(words.w0 + words.w1 + words.w2, 0u);
    EXPECT_TRUE(trace.lines.empty());
    // The reserved field alone starts present with 0.
    EXPECT_EQ(m.Present(CTIElem::Reserved), 1);
    EXPECT_EQ(m.Present(CTIElem::InvokeID), 0);
}

// One field of each kind is set, plus three occurrences of one field and two context entries, then
// all are read back twice. The reverse pass shows that a lookup is right whatever field was looked
// up before it.
TEST(BaseMSG, SetGetPresentRemoveByIdAndOccurrence) {
    TestMSG m;
    m.SetUINT(CTIElem::InvokeID, 0xDEADBEEF);
    m.SetUSHORT(CTIElem::AgentState, 3);
    m.SetBOOL(CTIElem::Priority, 1);
    // Occurrence i gets -10*(i+1), so 0 holds -10, 1 holds -20 and 2 holds -30, and a mix-up
    // between occurrences would show.
    for (int i = 0; i < 3; ++i) m.SetINT(CTIElem::FltSkillGroupNumber, -10 * (i + 1), i);
    m.SetSTRING(CTIElem::AgentID, "1001");
    const uint8_t uui[] = {1, 2, 3};
    m.SetUNSPEC(CTIElem::UserToUser, uui, sizeof uui);
    // The 64-bit form splits into two words: the low half 1 becomes w0, the high half 2 becomes
    // w1, and 3 becomes w2, as read back below.
    m.SetTaskID(CTIElem::FltTaskIDElement, uint64_t{0x0000000200000001}, 3, 0);
    EXPECT_EQ(m.SetECC(CTIElem::ExpandedCallContxt, "user.name", "Ann"), 0);
    // The array form takes a name, an index (4 here) and a value; it is read back below by the
    // same name and index.
    EXPECT_EQ(m.SetECC(CTIElem::ExpandedCallContxt, "user.list", 4, "x"), 0);

    // Read in chain order, then in reverse: same values.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 0) {
            EXPECT_EQ(m.GetUINT(CTIElem::InvokeID), 0xDEADBEEFu);
            EXPECT_EQ(m.GetUSHORT(CTIElem::AgentState), 3u);
            EXPECT_EQ(m.GetBOOL(CTIElem::Priority), 1u);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(m.GetINT(CTIElem::FltSkillGroupNumber, i), -10 * (i + 1));
            EXPECT_STREQ(m.GetSTRING(CTIElem::AgentID), "1001");
        } else {
            EXPECT_STREQ(m.GetSTRING(CTIElem::AgentID), "1001");
            for (int i = 2; i >= 0; --i)
                EXPECT_EQ(m.GetINT(CTIElem::FltSkillGroupNumber, i), -10 * (i + 1));
            EXPECT_EQ(m.GetBOOL(CTIElem::Priority), 1u);
            EXPECT_EQ(m.GetUSHORT(CTIElem::AgentState), 3u);
            EXPECT_EQ(m.GetUINT(CTIElem::InvokeID), 0xDEADBEEFu);
        }
    }
    // The same field twice in a row.
    EXPECT_EQ(m.FindElement(CTIElem::AgentState, 0, true),
              m.FindElement(CTIElem::AgentState, 0, true));

    // The raw-byte getter returns a pointer to the stored bytes and sets len to their count.
    size_t len = 0;
    const uint8_t* p = m.GetUNSPEC(CTIElem::UserToUser, len);
    ASSERT_EQ(len, 3u);
    EXPECT_EQ(memcmp(p, uui, 3), 0);
    uint32_t w0, w1, w2;
    EXPECT_EQ(m.GetTaskID(CTIElem::FltTaskIDElement, w0, w1, w2), 1);
    EXPECT_EQ(w0, 1u);
    EXPECT_EQ(w1, 2u);
    EXPECT_EQ(w2, 3u);
    EXPECT_STREQ(m.GetECC(CTIElem::ExpandedCallContxt, "user.name", 0), "Ann");
    EXPECT_STREQ(m.GetECC(CTIElem::ExpandedCallContxt, "user.list", 4, 0), "x");
    // Index 5 was never set, and names match with case, so "User.name" differs from "user.name";
    // both lookups answer nullptr.
    EXPECT_EQ(m.GetECC(CTIElem::ExpandedCallContxt, "user.list", 5, 0), nullptr);
    EXPECT_EQ(m.GetECC(CTIElem::ExpandedCallContxt, "User.name", 0), nullptr);

    // Removing one occurrence leaves its neighbours.
    m.Remove(CTIElem::FltSkillGroupNumber, 1);
    // Only occurrence 1 is removed: occurrences 0 and 2 stay present, and the removed one reads as
    // 0.
    EXPECT_EQ(m.Present(CTIElem::FltSkillGroupNumber, 1), 0);
    EXPECT_EQ(m.Present(CTIElem::FltSkillGroupNumber, 0), 1);
    EXPECT_EQ(m.Present(CTIElem::FltSkillGroupNumber, 2), 1);
    EXPECT_EQ(m.GetINT(CTIElem::FltSkillGroupNumber, 1), 0);

    // Without an occurrence argument, Remove acts on occurrence 0.
    m.Remove(CTIElem::AgentID);
    EXPECT_EQ(m.GetSTRING(CTIElem::AgentID), nullptr);
}

// Reset clears the presence of every field and the call context, but keeps the message type, the
// valid flag and the recorded error.
TEST(BaseMSG, ResetKeepsTypeValidFlagAndError) {
    TestMSG m;
    m.SetUINT(CTIElem::InvokeID, 5);
    m.SetSTRING(CTIElem::AgentID, "7");
    m.SetECC(CTIElem::ExpandedCallContxt, "a", "b");
    m.SetValid(1);
    // Records error 23 against AgentID, occurrence 0; the check after Reset shows the error
    // survives it.
    m.SetError(23, CTIElem::AgentID, 0);
    m.Reset();
    EXPECT_EQ(m.MessageType(), 3u);
    EXPECT_EQ(m.IsValid(), 1);
    EXPECT_EQ(m.ErrorCode(), 23);
    EXPECT_EQ(m.Present(CTIElem::InvokeID), 0);
    EXPECT_EQ(m.Present(CTIElem::AgentID), 0);
    EXPECT_EQ(m.Present(CTIElem::ExpandedCallContxt), 0);
    EXPECT_EQ(m.GetECC(CTIElem::ExpandedCallContxt, "a", 0), nullptr);
}

// SetSTRINGMax cuts a text to fit, SetSTRING keeps any length, and the raw-byte setter cuts to the
// field size with one trace line.
TEST(BaseMSG, StringAndRawByteLimits) {
    TestMSG m;
    TraceCapture trace;
    // AgentID holds 12 bytes with its NUL.
    m.SetSTRINGMax(CTIElem::AgentID, "123456789012");
    // With a 12-byte size, 11 characters fit before the NUL, so "123456789012" is stored as
    // "12345678901".
    EXPECT_STREQ(m.GetSTRING(CTIElem::AgentID), "12345678901");
    m.SetSTRINGMax(CTIElem::AgentID, "12345");
    EXPECT_STREQ(m.GetSTRING(CTIElem::AgentID), "12345");
    // The 25-character text is stored whole; only validation would judge its length.
    m.SetSTRING(CTIElem::AgentID, "a text longer than twelve");
    EXPECT_STREQ(m.GetSTRING(CTIElem::AgentID), "a text longer than twelve");

    // UserToUser holds 131 bytes: exactly that many copy silently, more are cut.
    uint8_t bytes[140];
    for (int i = 0; i < 140; ++i) bytes[i] = static_cast<uint8_t>(i);
    // Exactly 131 bytes fill the field, so nothing is logged.
    m.SetUNSPEC(CTIElem::UserToUser, bytes, 131);
    EXPECT_TRUE(trace.lines.empty());
    // 140 bytes: the first 131 are kept, and one line is logged that starts with the first bytes
    // in hex and names the message.
    m.SetUNSPEC(CTIElem::UserToUser, bytes, 140);
    size_t len = 0;
    m.GetUNSPEC(CTIElem::UserToUser, len);
    EXPECT_EQ(len, 131u);
    ASSERT_EQ(trace.lines.size(), 1u);
    EXPECT_EQ(trace.lines[0].rfind("BaseMSG::SetUNSPEC - UserToUser[0] truncating <0x00010203 ", 0),
              0u);
    EXPECT_NE(trace.lines[0].find(">  in OPEN_REQ message"), std::string::npos);
}

// Present on an element the message lacks is not fatal, unlike the accessors in the death test: it
// logs one line and answers 0.
TEST(BaseMSG, PresentOfMissingFieldLogsAndAnswersZero) {
    TestMSG m;
    TraceCapture trace;
    EXPECT_EQ(m.Present(CTIElem::DialedNumber), 0);
    ASSERT_EQ(trace.lines.size(), 1u);
    EXPECT_EQ(trace.lines[0], "BaseMSG::Present - DialedNumber[0] element not in OPEN_REQ message");
    // An occurrence beyond those the message holds also answers 0.
    EXPECT_EQ(m.Present(CTIElem::FltSkillGroupNumber, 3), 0);
}

// Three calls name a field of the wrong kind and log once each: a text set into InvokeID, InvokeID
// read as text, and a number set into AgentID. The refused calls leave both fields absent.
TEST(BaseMSG, AccessorOfAnotherKindIsRefused) {
    TestMSG m;
    TraceCapture trace;
    m.SetSTRING(CTIElem::InvokeID, "text");
    EXPECT_EQ(m.Present(CTIElem::InvokeID), 0);
    EXPECT_EQ(m.GetSTRING(CTIElem::InvokeID), nullptr);
    m.SetUINT(CTIElem::AgentID, 5);
    EXPECT_EQ(m.GetSTRING(CTIElem::AgentID), nullptr);
    // GetSTRING on the untouched AgentID returns nullptr without logging, so the total is three
    // lines, not four.
    EXPECT_EQ(trace.lines.size(), 3u);
    // A numeric getter of another width logs the size and still answers.
    trace.lines.clear();
    m.SetUSHORT(CTIElem::AgentState, 4);
    // A 2-byte field read through GetUINT is still widened and returned as 4; the one logged line
    // gives the field's size.
    EXPECT_EQ(m.GetUINT(CTIElem::AgentState), 4u);
    ASSERT_EQ(trace.lines.size(), 1u);
    EXPECT_EQ(trace.lines[0],
              "BaseMSG::GetUINT - ERROR - called to extract item AgentState of incorrect size 2 in "
              "message OPEN_REQ");
}

// SetECCList stores entries in list order, keeping the array flag and index. The counts come back
// as 2 variables and 1 array, matching the two plain entries and the one array entry.
TEST(BaseMSG, ECCClearAndList) {
    TestMSG m;
    // The count fields are set beforehand, so the failing SetECCList below can be seen to bring
    // them back to 0.
    m.SetUSHORT(CTIElem::NumNamedVariables, 2);
    m.SetUSHORT(CTIElem::NumNamedArrays, 1);
    std::vector<NameValueStruct> list = {
        {"v1", 0, 0, "one"}, {"arr", 1, 2, "two"}, {"v2", 0, 0, "three"}};
    EXPECT_EQ(m.SetECCList(list), 0);
    std::vector<NameValueStruct> back;
    m.GetECCList(CTIElem::ExpandedCallContxt, back);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1].name, "arr");
    EXPECT_EQ(back[1].arrayFlag, 1);
    EXPECT_EQ(back[1].index, 2);
    EXPECT_EQ(back[2].value, "three");
    int vars, arrays, dupVars, dupArrays;
    m.GetECCCounts(CTIElem::ExpandedCallContxt, vars, arrays, dupVars, dupArrays);
    EXPECT_EQ(vars, 2);
    EXPECT_EQ(arrays, 1);

    // A failing entry clears the whole context and its counts.
    list.push_back({std::string(33, 'n'), 0, 0, "x"});
    // The appended entry has a 33-character name. It makes the whole list fail with 23, clearing
    // the context and both counts, not just that one entry.
    EXPECT_EQ(m.SetECCList(list), 23);
    EXPECT_EQ(m.Present(CTIElem::ExpandedCallContxt), 0);
    EXPECT_EQ(m.GetUSHORT(CTIElem::NumNamedVariables), 0u);
    // The count field stays present with value 0 rather than being removed.
    EXPECT_EQ(m.Present(CTIElem::NumNamedVariables), 1);
    EXPECT_EQ(m.GetUSHORT(CTIElem::NumNamedArrays), 0u);
    // An empty list succeeds with 0.
    EXPECT_EQ(m.SetECCList({}), 0);
}

// A message without a call context: ClearECC does nothing and says nothing.
class SmallMSG : public BaseMSG {
public:
    // Fields print in the order they are appended; type 5 renders as HEARTBEAT_REQ.
    SmallMSG() : BaseMSG(3) {
        Append(m_invokeId);
        Append(m_extension);
        SetMessageType(5);
    }
    CTIField::InvokeID m_invokeId{true, true};
    CTIField::AgentExtension m_extension;
};

// ToString lists only present fields. With none set the parentheses are empty. Numbers are shown
// in hex with 0x, texts in quotes, and each field is followed by a space.
TEST(BaseMSG, ClearECCWithoutContextAndToString) {
    SmallMSG m;
    TraceCapture trace;
    // ClearECC on a message without a context element stays silent, whereas the other accessors
    // that name a missing element log.
    m.ClearECC();
    EXPECT_TRUE(trace.lines.empty());
    std::string text;
    m.ToString(text, kVersion);
    EXPECT_EQ(text, "MsgType:HEARTBEAT_REQ ()");
    m.SetUINT(CTIElem::InvokeID, 7);
    m.SetSTRING(CTIElem::AgentExtension, "1234");
    text.clear();
    m.ToString(text, kVersion);
    EXPECT_EQ(text, "MsgType:HEARTBEAT_REQ (InvokeID:0x7 AgentExtension:\"1234\" )");
}

// Validate answers 6 for an unset mandatory field and records which element and occurrence failed.
// The valid flag stays 0 until a pass succeeds.
TEST(BaseMSG, ValidateRecordsFirstFailureWithOccurrence) {
    TestMSG m;
    EXPECT_EQ(m.Validate(kVersion), 6);
    EXPECT_EQ(m.FailingElementId(), CTIElem::InvokeID);
    EXPECT_EQ(m.IsValid(), 0);
    m.SetUINT(CTIElem::InvokeID, 1);
    m.SetUSHORT(CTIElem::AgentState, 1);
    m.SetUSHORT(CTIElem::NumNamedVariables, 0);
    m.SetUSHORT(CTIElem::NumNamedArrays, 0);
    m.SetUSHORT(CTIElem::NumSkillGroups, 0);
    m.SetBOOL(CTIElem::Priority, 0);
    // Making occurrence 2 mandatory while it is absent moves the failure there, and the failure is
    // reported with occurrence 2.
    m.m_skillGroups[2].SetMandatory(true);
    EXPECT_EQ(m.Validate(kVersion), 6);
    EXPECT_EQ(m.FailingElementId(), CTIElem::FltSkillGroupNumber);
    EXPECT_EQ(m.FailingOccurrence(), 2);
    m.SetINT(CTIElem::FltSkillGroupNumber, 1, 2);
    EXPECT_EQ(m.Validate(kVersion), 0);
    EXPECT_EQ(m.IsValid(), 1);
    // Version 1 is refused with 48 even though every field now passes.
    EXPECT_EQ(m.Validate(1), 48);
}

TEST(BaseMSG, MaxLengthCountsHeadersPerVersion) {
    SmallMSG m;
    // 4 bytes of InvokeID, 16 for AgentExtension, and one floating-field header: 2 bytes below
    // version 20 and 4 from 20. The 8-byte message header is not included.
    EXPECT_EQ(m.MaxLength(19), 4 + 16 + 2);
    EXPECT_EQ(m.MaxLength(20), 4 + 16 + 4);
}

using BaseMSGDeathTest = ::testing::Test;

// Each case names an element, or an occurrence, that SmallMSG lacks, and must end the process with
// the matching trace line.
TEST_F(BaseMSGDeathTest, FieldNotInMessageIsFatal) {
    // The threadsafe style re-runs the test binary for each death check instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        void (*call)(SmallMSG&);
        const char* text;
    } cases[] = {
        {[](SmallMSG& m) { m.GetUINT(CTIElem::ServiceMask); },
         "BaseMSG::GetUINT - ServiceMask\\[0\\] element not in HEARTBEAT_REQ message"},
        {[](SmallMSG& m) { m.GetINT(CTIElem::ServiceMask, 2); },
         "BaseMSG::GetINT - ServiceMask\\[2\\] element not in message"},
        {[](SmallMSG& m) { m.GetUCHAR(CTIElem::UpdateType); },
         "BaseMSG::GetUCAHR - UpdateType\\[0\\] element not in HEARTBEAT_REQ message"},
        {[](SmallMSG& m) { m.SetSTRING(CTIElem::AgentExtension, "1", 1); },
         "BaseMSG::SetSTRING - AgentExtension\\[1\\] element not in HEARTBEAT_REQ message"},
        {[](SmallMSG& m) { m.Remove(CTIElem::AgentID); },
         "BaseMSG::Remove - AgentID\\[0\\] element not in HEARTBEAT_REQ message"},
        {[](SmallMSG& m) { m.SetECC(CTIElem::ExpandedCallContxt, "a", "b", 0); },
         "BaseMSG::SetECC - ExpandedCallContxt\\[0\\] element not in HEARTBEAT_REQ message"},
        {[](SmallMSG& m) {
             // These out-parameters only satisfy the signature; the call is expected to end the
             // process before filling them.
             int a, b, c, d;
             m.GetECCCounts(CTIElem::ExpandedCallContxt, a, b, c, d);
         },
         "BaseMSG::GetECCCounts - ExpandedCallContxt\\[0\\] element not in HEARTBEAT_REQ message"},
        {[](SmallMSG& m) { m.SetTaskID(CTIElem::TaskID, 1, 2, 3, 0); },
         "BaseMSG::SetTaskID - TaskID\\[0\\] element not in HEARTBEAT_REQ message"},
        {[](SmallMSG& m) {
             size_t n;
             m.GetDataStructure(CTIElem::DataStructure, n);
         },
         "BaseMSG::GetDataStructure - DataStructure\\[0\\] element not in HEARTBEAT_REQ message"},
    };
    // The observer is installed inside the child so that the fatal line reaches stderr, where
    // EXPECT_EXIT matches it as a regular expression; the brackets are escaped for that reason.
    for (const Case& c : cases) {
        // A process exit status keeps only its low eight bits, so the expected code is masked the
        // same way.
        EXPECT_EXIT(
            {
                CTISetTraceObserver(
                    [](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); });
                SmallMSG m;
                c.call(m);
            },
            ::testing::ExitedWithCode(100002 & 0xff), c.text);
    }
}
