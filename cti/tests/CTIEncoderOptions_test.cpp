// The encoder's caller options (call-variable mask, registered context names,
// mask records) and the context-count rule, on a small set-call-data request.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cti/CTIEncoder.h"
#include "cti/CTIFields.h"
#include "cti/CTITrace.h"
#include "cti/CTIValidate.h"

namespace {

// A type-26 message assembled by hand so the encoder options can be tried on a known field list;
// fields are chained in the order they are appended, so the invoke id and the two counts sit in
// the bytes right after the 8-byte frame header, as the offsets checked below rely on.
class CallDataMSG : public BaseMSG {
public:
    // Passing false leaves the expanded call context out of the chain entirely, which is the case
    // the recount test needs; the mask array is appended last either way.
    explicit CallDataMSG(bool withContext = true) : BaseMSG(2) {
        SetMessageType(26);
        Append(m_invokeId);
        Append(m_numVars);
        Append(m_numArrays);
        Append(m_var1);
        Append(m_var2);
        if (withContext) Append(m_ecc);
        Append(m_remask);
    }
    // Only these three are built with both constructor flags set; the call variables, the context
    // and the mask array use their default construction.
    CTIField::InvokeID m_invokeId{true, true};
    CTIField::NumNamedVariables m_numVars{true, true};
    CTIField::NumNamedArrays m_numArrays{true, true};
    CTIField::CallVariable1 m_var1;
    CTIField::CallVariable2 m_var2;
    CTIField::ExpandedCallContxt m_ecc;
    REMaskArray m_remask;
};

// The needle is taken by value so a braced list can be passed directly; std::search matches it
// only as one contiguous run, so each expected tag, length and text must appear back to back.
bool HasSubsequence(const std::vector<uint8_t>& hay, std::vector<uint8_t> needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Encodes at version 24 into a 12500-byte buffer and trims the vector to the bytes written; a zero
// or negative return is recorded as a test failure and yields an empty vector, so the byte checks
// that follow fail instead of reading leftover buffer contents.
std::vector<uint8_t> Encode(BaseMSG& m, uint32_t cvMask, const ECCRegistrationList* list, uint32_t flags) {
    std::vector<uint8_t> out(12500);
    const int n = CTIEncode(m, out.data(), static_cast<int>(out.size()), 24, cvMask, list, flags);
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// 1023 has the ten low bits set and sends both call variables, while 0x2 keeps only the second; at
// version 24 each variable is a 2-byte tag, a 2-byte length of 4 and "one" or "two" with its NUL,
// 8 bytes, so dropping the first shrinks the frame by exactly 8.
TEST(CTIEncoderOptions, CallVariableMaskPicksTheVariablesSent) {
    CallDataMSG m;
    m.SetUINT(1, 1);
    // Element 163 holds the named-variable count and 164 the named-array count, as the failing ids
    // in the context-count test show; both are zero here because no context entry is set.
    m.SetUSHORT(163, 0);
    m.SetUSHORT(164, 0);
    m.SetSTRING(443, "one");
    m.SetSTRING(444, "two");
    // Encoding is only tried on a message that passes send validation at the same version, so a
    // difference between the two frames can only come from the mask argument.
    ASSERT_EQ(CTIValidateMessage(m, 24, CTIValidation::kSend), 0);
    const auto all = Encode(m, 1023, nullptr, 0);
    EXPECT_TRUE(HasSubsequence(all, {0, 13, 0, 4, 'o', 'n', 'e', 0}));
    EXPECT_TRUE(HasSubsequence(all, {0, 14, 0, 4, 't', 'w', 'o', 0}));
    const auto second = Encode(m, 0x2, nullptr, 0);
    // Only the tag and length are searched, so any CallVariable1 header left in the frame fails
    // the check whatever its text.
    EXPECT_FALSE(HasSubsequence(second, {0, 13, 0, 4}));
    EXPECT_TRUE(HasSubsequence(second, {0, 14, 0, 4, 't', 'w', 'o', 0}));
    EXPECT_EQ(second.size(), all.size() - 8);
}

// A registration list holding only "b" drops the entries "a" and "c" from the frame and sends a
// recounted NumNamedVariables of 1, while the message object still holds 3; the count is rewritten
// only in the encoded bytes.
TEST(CTIEncoderOptions, RegisteredNamesFilterTheContextAndItsCounts) {
    CallDataMSG m;
    m.SetUINT(1, 1);
    // Three named variables, each with the value "v", so the filter's effect shows both in the
    // entries sent and in the count.
    for (const char* name : {"a", "b", "c"}) m.SetECC(511, name, "v");
    m.SetUSHORT(163, 3);
    m.SetUSHORT(164, 0);
    ASSERT_EQ(CTIValidateMessage(m, 24, CTIValidation::kSend), 0);
    const ECCRegistrationList only_b = {"b"};
    // Bytes 8 to 15 follow the 8-byte frame header: invoke id 1 as four bytes, then 0,1 for the
    // recounted variables and 0,0 for the arrays.
    const auto frame = Encode(m, 1023, &only_b, 0);
    // Fixed part: invoke id, then the recounted 1 variable and 0 arrays.
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 8, frame.begin() + 16),
              (std::vector<uint8_t>{0, 0, 0, 1, 0, 1, 0, 0}));
    // A named variable at version 24 is tag 82, a 2-byte length of 4, then the name and the value
    // each NUL-terminated: 'b',0,'v',0.
    EXPECT_TRUE(HasSubsequence(frame, {0, 82, 0, 4, 'b', 0, 'v', 0}));
    EXPECT_FALSE(HasSubsequence(frame, {'a', 0, 'v', 0}));
    EXPECT_EQ(m.GetUSHORT(163), 3u) << "the message keeps its own count";
}

// With a registration list but no context field in the chain there is nothing to recount; the
// encoder reports that through the trace and Encode must still return a positive length, sending
// the message's own count of 0.
TEST(CTIEncoderOptions, RecountWithoutAContextSendsTheOwnCount) {
    CallDataMSG m(false);
    m.SetUINT(1, 1);
    m.SetUSHORT(163, 0);
    m.SetUSHORT(164, 0);
    ASSERT_EQ(CTIValidateMessage(m, 24, CTIValidation::kSend), 0);
    std::vector<std::string> lines;
    // The observer captures lines by reference, so it is removed right after encoding; left
    // installed, it would write into a vector that no longer exists once the test returns.
    CTISetTraceObserver([&lines](const std::string& l) { lines.push_back(l); });
    const ECCRegistrationList list = {"x"};
    Encode(m, 1023, &list, 0);
    CTISetTraceObserver(nullptr);
    // Only the first traced line is checked, so the recount message must be the first trace output
    // of this encode.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("Cannot adjust NumNamedVariables for ECCVariableRegistration,ECCElement not found in SET_CALL_DATA_REQ"),
              std::string::npos);
}

// Mask records are written only when CTI_ENCODE_REMASKS is passed; without it the record added
// here stays out of the frame although the message holds it.
TEST(CTIEncoderOptions, MaskRecordsOnlyWithTheirFlag) {
    CallDataMSG m;
    m.SetUINT(1, 1);
    m.SetUSHORT(163, 0);
    m.SetUSHORT(164, 0);
    // One record whose third value is 7; with the flag the frame carries the 2-byte value 1 under
    // tag 236 and that 7 as a 4-byte value under tag 239.
    m.m_remask.AddREMask()->Set("1000", "1000", 7);
    ASSERT_EQ(CTIValidateMessage(m, 24, CTIValidation::kSend), 0);
    const auto without = Encode(m, 1023, nullptr, 0);
    EXPECT_FALSE(HasSubsequence(without, {0, 236, 0, 2, 0, 1}));
    const auto with = Encode(m, 1023, nullptr, CTI_ENCODE_REMASKS);
    EXPECT_TRUE(HasSubsequence(with, {0, 236, 0, 2, 0, 1}));
    EXPECT_TRUE(HasSubsequence(with, {0, 239, 0, 4, 0, 0, 0, 7}));
}

// The rule is applied alone through CTIMessageRule::kECCCounts: two distinct names with 163 at 2
// and 164 at 0 pass.
TEST(CTIEncoderOptions, ContextCountsMustMatchTheContext) {
    CallDataMSG m;
    m.SetUINT(1, 1);
    m.SetECC(511, "a", "1");
    m.SetECC(511, "b", "2");
    m.SetUSHORT(163, 2);
    m.SetUSHORT(164, 0);
    EXPECT_EQ(CTIValidateMessage(m, 24, CTIValidation::kSend, CTIMessageRule::kECCCounts), 0);
    m.SetECC(511, "a", "3");  // a duplicate raises the expected count to 3
    // Code 77 is the named-variable count mismatch, and FailingElementId then names 163.
    EXPECT_EQ(CTIValidateMessage(m, 24, CTIValidation::kSend, CTIMessageRule::kECCCounts), 77);
    EXPECT_EQ(m.FailingElementId(), 163u);
    m.SetUSHORT(163, 3);
    // The four-argument SetECC adds an array entry at index 1; with the variable count now
    // matching at 3 and 164 still 0, the rule fails with 78 on element 164.
    m.SetECC(511, "arr", 1, "x");
    EXPECT_EQ(CTIValidateMessage(m, 24, CTIValidation::kSend, CTIMessageRule::kECCCounts), 78);
    EXPECT_EQ(m.FailingElementId(), 164u);
    // At version 5 the rule is skipped, so the same mismatched array count passes.
    EXPECT_EQ(CTIValidateMessage(m, 5, CTIValidation::kSend, CTIMessageRule::kECCCounts), 0) << "the rule starts at version 6";
}

}  // namespace

namespace {

// The per-version value rules applied while a field is written.
TEST(CTIEncoderOptions, PerVersionCutsAndCaps) {
    // Each case names a field class, its value as text or number, the version to encode at, and
    // the exact bytes expected, header included for floating fields.
    struct Case {
        const char* what;
        CTIElementClass cls;
        std::string text;  // for texts; else the number below
        uint32_t number;
        int version;
        std::vector<uint8_t> wire;
    };
    // 40 'c' characters and 32 'l' characters; the 33-character login name appends "x" to the
    // latter.
    const std::string cv40(40, 'c');
    const std::string login32(32, 'l');
    // Builds the expected bytes of a string field: a one-byte tag and length, or two-byte ones
    // when wide, a length of chars + 1 for the NUL, then only the first chars characters; str(13,
    // cv40, 39, false) is 13, 40, thirty-nine 'c' bytes and a 0.
    auto str = [](int tag, const std::string& s, size_t chars, bool wide) {
        std::vector<uint8_t> w;
        if (wide) w = {0, static_cast<uint8_t>(tag), 0, static_cast<uint8_t>(chars + 1)};
        else w = {static_cast<uint8_t>(tag), static_cast<uint8_t>(chars + 1)};
        w.insert(w.end(), s.begin(), s.begin() + static_cast<long>(chars));
        w.push_back(0);
        return w;
    };
    // Strings are cut by version: 40 call-variable characters become 39 at 10 but stay 40 at 11; a
    // 33-character login name becomes 32 at 19 and keeps all 33 at 20, where the header also
    // widens; a 12-digit instrument becomes 11 at 5. Numbers are capped or masked: 150 skill
    // groups become 99 at 24, 15 become 10 at 4, 25 become 20 at 12, and the all-ones masks come
    // out as listed, written as plain 2- or 4-byte values with no header.
    const Case cases[] = {
        {"call variable of 40 at 10", CTIElementClass::CallVariable1, cv40, 0, 10, str(13, cv40, 39, false)},
        {"call variable of 40 at 11", CTIElementClass::CallVariable1, cv40, 0, 11, str(13, cv40, 40, false)},
        {"login name of 32 at 19", CTIElementClass::LoginName, login32, 0, 19, str(207, login32, 32, false)},
        {"login name of 33 at 19", CTIElementClass::LoginName, login32 + "x", 0, 19, str(207, login32, 32, false)},
        {"login name of 33 at 20", CTIElementClass::LoginName, login32 + "x", 0, 20,
         str(207, login32 + "x", 33, true)},
        {"instrument at 5", CTIElementClass::AgentInstrument, "123456789012", 0, 5,
         str(6, "123456789012", 11, false)},
        {"skill groups 150 at 24", CTIElementClass::NumSkillGroups, "", 150, 24, {0, 99}},
        {"skill groups 15 at 4", CTIElementClass::NumSkillGroups, "", 15, 4, {0, 10}},
        {"skill groups 25 at 12", CTIElementClass::NumSkillGroups, "", 25, 12, {0, 20}},
        {"call msg mask at 2", CTIElementClass::CallMsgMask, "", 0xFFFFFFFF, 2, {0, 1, 0xFF, 0xFF}},
        {"service mask at 10", CTIElementClass::ServiceMask, "", 0xFFFFFFFF, 10, {0x83, 0xFF, 0x3F, 0xFF}},
        {"task msg mask at 8", CTIElementClass::TaskMsgMask, "", 0xFFFFFFFF, 8, {0, 0, 0, 0}},
    };
    // Each element is built alone, given its value through Set for strings or SetNumber otherwise,
    // and encoded at the case's version into a 200-byte buffer; the bytes written must equal the
    // case's wire bytes exactly.
    for (const Case& c : cases) {
        auto e = CTICreateElement(c.cls, false, true);
        ASSERT_NE(e, nullptr) << c.what;
        if (e->Kind() == CTIKind::kSTRING) static_cast<STRINGElement&>(*e).Set(c.text.c_str());
        else e->SetNumber(c.number);
        std::vector<uint8_t> out(200);
        const int n = e->Encode(out.data(), static_cast<int>(out.size()), c.version);
        ASSERT_GT(n, 0) << c.what;
        out.resize(static_cast<size_t>(n));
        EXPECT_EQ(out, c.wire) << c.what;
    }
}

}  // namespace
