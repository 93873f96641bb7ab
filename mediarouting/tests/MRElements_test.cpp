// The field elements on their own: wire forms, parse and validation errors,
// sizes and text lines.
#include <gtest/gtest.h>

#include "mediarouting/MR_MessageElement.h"
#include "mediarouting/tests/MRTestSupport.h"

namespace {

// Parse advances the cursor and lowers the remaining count, and left reports what is left after
// it.
template <class E>
bool ParseAll(E& e, const std::vector<uint8_t>& bytes, std::string& errors, uint32_t* left = nullptr) {
    const uint8_t* c = bytes.data();
    uint32_t rem = static_cast<uint32_t>(bytes.size());
    bool ok = e.Parse(c, rem, errors);
    if (left) *left = rem;
    return ok;
}

template <class E>
std::vector<uint8_t> SerializeAll(const E& e, std::string& errors, bool* ok = nullptr) {
    // 512 bytes is enough for every element used here. The vector is then cut to the bytes
    // actually written, size minus what remains.
    std::vector<uint8_t> buf(512);
    uint8_t* c = buf.data();
    uint32_t rem = static_cast<uint32_t>(buf.size());
    bool r = e.Serialize(c, rem, errors);
    if (ok) *ok = r;
    buf.resize(buf.size() - rem);
    return buf;
}

}  // namespace

TEST(MRElements, ParsingAFieldTwiceIsADuplicate) {
    Element_INT e(1, "DialogueID", -2147483647, 2147483647);
    std::string errors;
    ASSERT_TRUE(ParseAll(e, Hex("00 00 00 07"), errors));
    EXPECT_EQ(e.Get(), 7);
    // A second Parse on a field already present fails as a duplicate instead of overwriting 7 with
    // 8.
    EXPECT_FALSE(ParseAll(e, Hex("00 00 00 08"), errors));
    EXPECT_EQ(errors, "Element_INT\"DialogueID\": Duplicate field.");
}

TEST(MRElements, ShortReadsAndWrongTags) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    const Case cases[] = {
        {"tag 99 where 100 is expected", Hex("63 01 41"),
         "Element_String\"ApplicationString1\": The field is not of the expected type."},
        {"no length byte", Hex("64"), "Element_String\"ApplicationString1\": Message is too short for included fields."},
        {"fewer bytes than the length", Hex("64 05 41 42"),
         "Element_String\"ApplicationString1\": Message is too short for included fields."},
    };
    for (const Case& c : cases) {
        // The fourth and fifth arguments are the minimum and maximum text length, and 100 is the
        // tag the field expects.
        Element_String s(0, "ApplicationString1", 100, 0, 39);
        std::string errors;
        EXPECT_FALSE(ParseAll(s, c.bytes, errors)) << c.what;
        EXPECT_EQ(errors, c.error) << c.what;
        // A failed parse leaves the string absent, not half filled.
        EXPECT_FALSE(s.IsPresent()) << c.what;
    }
    Element_PyxTaskID t(1, "PyxTaskID");
    std::string errors;
    // A task id needs three 4-byte words; 11 bytes leave the last one short.
    EXPECT_FALSE(ParseAll(t, Hex("00 00 00 01 00 00 00 02 00 00 00"), errors));
    EXPECT_EQ(errors, "Element_PyxTaskID\"PyxTaskID\": Message is too short for included fields.");
}

TEST(MRElements, HeaderCutsTheRemainderToTheBody) {
    Element_MessageHeader h(1, 1109, "MessageHeader");
    std::vector<uint8_t> bytes = Hex("00 00 00 0C 00 00 04 55");
    // The header announces 12, and 40 bytes follow it.
    bytes.resize(48, 0xAA);  // 40 bytes after the header
    std::string errors;
    uint32_t left = 0;
    ASSERT_TRUE(ParseAll(h, bytes, errors, &left));
    // After the header, the remaining count is cut from 40 to the 12 announced, so later fields
    // cannot read the trailing 0xAA bytes.
    EXPECT_EQ(left, 12u);
    EXPECT_EQ(h.GetLength(), 12u);

    Element_MessageHeader other(1, 1109, "MessageHeader");
    errors.clear();
    EXPECT_FALSE(ParseAll(other, Hex("00 00 00 04 00 00 04 54"), errors));
    EXPECT_EQ(errors, "Element_MessageHeader\"MessageHeader\": The message is not of the expected type.");
}

TEST(MRElements, HeaderValidation) {
    Element_MessageHeader h(1, 1109, "MessageHeader");
    std::string errors;
    EXPECT_FALSE(h.Validate(errors));
    EXPECT_EQ(errors, "Element_MessageHeader\"MessageHeader\": Required field missing.Message Header");
    h.SetLength(MR_MAX_MESSAGE_LENGTH);
    errors.clear();
    // The maximum length itself is accepted; the error below prints 1048577 for the maximum plus
    // one.
    EXPECT_TRUE(h.Validate(errors));
    h.SetLength(MR_MAX_MESSAGE_LENGTH + 1);
    EXPECT_FALSE(h.Validate(errors));
    EXPECT_EQ(errors, "m_MessageLength = 1048577\nElement_MessageHeader\"MessageHeader\": The message length is invalid.");
    Element_MessageHeader bad(1, 1050, "MessageHeader");
    bad.SetLength(0);
    errors.clear();
    EXPECT_FALSE(bad.Validate(errors));
    // A known type is needed even when the length is valid; 1050 is refused.
    EXPECT_EQ(errors, "Element_MessageHeader\"MessageHeader\": The message type is invalid.");
}

TEST(MRElements, CallVariableEntriesOnTheWire) {
    Element_ECCValue scalar("x", "1");
    Element_ECCValue array(2, "x", "1");
    std::string errors;
    // Scalar: tag 82, length 4 covering 'x', NUL, '1', NUL. Array: tag 83, length 5, since the
    // index byte 02 is counted too. EncodedSize is length + 2 for the tag and length bytes.
    EXPECT_EQ(ToHex(SerializeAll(scalar, errors)), "52 04 78 00 31 00");
    EXPECT_EQ(ToHex(SerializeAll(array, errors)), "53 05 02 78 00 31 00");
    EXPECT_EQ(scalar.EncodedSize(), 6u);
    EXPECT_EQ(array.EncodedSize(), 7u);

    Element_ECCValue parsed;
    ASSERT_TRUE(ParseAll(parsed, Hex("53 05 02 78 00 31 00"), errors)) << errors;
    EXPECT_TRUE(parsed.IsArray());
    EXPECT_EQ(parsed.Index(), 2);
    EXPECT_EQ(parsed.GetName(), "x");
    EXPECT_EQ(parsed.GetValue(), "1");
}

TEST(MRElements, CallVariableEntryErrors) {
    const std::string longName(33, 'n');
    // 36 = 33 name bytes + NUL + '1' + NUL, so the length byte agrees and only the name length is
    // at fault.
    std::vector<uint8_t> tooLong = {82, 36};
    tooLong.insert(tooLong.end(), longName.begin(), longName.end());
    tooLong.push_back(0);
    tooLong.push_back('1');
    tooLong.push_back(0);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // The codes are those ConvertVRUMsgErrCodeToString turns into the expected text; tag 84
        // and the missing index each give their own code.
        int code;
    };
    const Case cases[] = {
        {"name of 33 characters", tooLong, 11},
        {"length byte disagrees", Hex("52 05 78 00 31 00"), 11},
        {"no NUL after the name", Hex("52 04 78 78 78"), 11},
        {"tag 84", Hex("54 04 78 00 31 00"), 10},
        {"array without index", Hex("53"), 3},
    };
    for (const Case& c : cases) {
        Element_ECCValue e;
        std::string errors;
        EXPECT_FALSE(ParseAll(e, c.bytes, errors)) << c.what;
        // Errors from these entries name the element "UNNAMED", since no name was parsed.
        EXPECT_EQ(errors, "Element_ECCValue\"UNNAMED\": " + ConvertVRUMsgErrCodeToString(c.code)) << c.what;
    }
}

TEST(MRElements, OverlongEntriesAreNotWrittenWithAWrappedLength) {
    Element_ECCValue e("name", std::string(211, 'v').c_str());
    std::string errors;
    bool ok = true;
    // Serialize fails without writing any bytes for a 211-character value.
    EXPECT_TRUE(SerializeAll(e, errors, &ok).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(errors, "Element_ECCValue\"UNNAMED\": The field length is invalid.");
}

TEST(MRElements, AbsentFieldsWriteNothing) {
    Element_INT i(1, "Reason", -2147483647, 2147483647);
    // An absent field reports size 0 and writes nothing, without an error.
    EXPECT_EQ(i.EncodedSize(), 0u);
    std::string errors;
    EXPECT_TRUE(SerializeAll(i, errors).empty());
    Element_MessageHeader h(1, 1108, "MessageHeader");
    // The header reports its 8 bytes even with no length set, yet writes nothing while absent.
    EXPECT_EQ(h.EncodedSize(), 8u);
    EXPECT_TRUE(SerializeAll(h, errors).empty());
    EXPECT_TRUE(errors.empty());
}

TEST(MRElements, WritesThatDoNotFitFail) {
    Element_INT i(1, "Reason", -2147483647, 2147483647);
    i.Set(-1);
    uint8_t buf[3] = {0x11, 0x22, 0x33};
    uint8_t* c = buf;
    uint32_t rem = 3;
    std::string errors;
    // The 4-byte INT does not fit in 3 bytes: the bytes already in the buffer stay as they were
    // and the remaining count is unchanged.
    EXPECT_FALSE(i.Serialize(c, rem, errors));
    EXPECT_EQ(errors, "Element_INT\"Reason\": Buffer is too short to hold message.");
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_EQ(rem, 3u);
}

TEST(MRElements, RangesAndPresence) {
    std::string errors;
    Element_INT i(1, "InvokeID", -2147483647, 2147483647);
    // A required field that was never set fails as missing.
    EXPECT_FALSE(i.Validate(errors));
    EXPECT_EQ(errors, "Element_INT\"InvokeID\": Required field missing.");
    i.Set(INT32_MIN);
    errors.clear();
    EXPECT_FALSE(i.Validate(errors));
    // A value below the range is reported as an invalid field type, not as a length or range
    // error.
    EXPECT_EQ(errors, "Element_INT\"InvokeID\": Invalid field type.");
    Element_PyxID p(1, "Agent", -1, 2147483647);
    p.Set(-1);
    // -1 is the lower bound here, so it passes and -2 fails.
    EXPECT_TRUE(p.Validate(errors));
    Element_PyxID p2(1, "Agent", -1, 2147483647);
    p2.Set(-2);
    EXPECT_FALSE(p2.Validate(errors));
    Element_SHORT s(0, "LastShutdownReason", 0, 32767);
    EXPECT_TRUE(s.Validate(errors));  // absent optional: its 0 is in range
    Element_String d(1, "Description", 0, 1, 255);
    d.SetText("");
    errors.clear();
    EXPECT_FALSE(d.Validate(errors));
    EXPECT_EQ(errors, "Element_String\"Description\": The field length is invalid.");
}

TEST(MRElements, TextsAboveTheOneByteLengthAreRefused) {
    MRTraceCapture trace;
    Element_String s(0, "ScriptConfiguration", 104, 0, 255);
    // 255 is the most a one-byte length can hold; 256 is refused, the string stays absent and a
    // trace line says why.
    EXPECT_TRUE(s.SetText(std::string(255, 'a')));
    Element_String t(0, "ScriptConfiguration", 104, 0, 255);
    EXPECT_FALSE(t.SetText(std::string(256, 'a')));
    EXPECT_FALSE(t.IsPresent());
    EXPECT_TRUE(trace.Contains("longer than 255 bytes"));
}

TEST(MRElements, GetTextStopsAtTheFirstNul) {
    Element_String s(1, "Label", 102, 0, 47);
    std::string errors;
    ASSERT_TRUE(ParseAll(s, Hex("66 03 41 00 42"), errors));
    // GetText ends at the first NUL, while Length counts all 3 carried bytes.
    EXPECT_EQ(s.GetText(), "A");
    EXPECT_EQ(s.Length(), 3);
}

TEST(MRElements, DumpLines) {
    struct Case {
        std::string text;
        std::string expected;
    };
    Element_INT i(1, "Status", -2147483647, 2147483647);
    i.Set(-5);
    Element_INT u(1, "Reason", -2147483647, 2147483647);
    u.Set(-1);
    Element_SHORT s(1, "MsgInterfaceRev", 0, 32767);
    s.Set(-1);
    Element_USHORT us(1, "NumberOfVariables", 0, 65535);
    us.Set(65535);
    Element_CallVarRegMask m(1, "Call Variable Mask");
    m.Set(0x3ff);
    Element_PyxTaskID t(1, "PyxTaskID");
    t.Set(10, 20, 1);
    Element_String str(1, "Label", 102, 0, 47);
    str.SetText("L");
    Element_ECCValue scalar("x", "1");
    Element_ECCValue array(3, "arr", "v");
    Element_MessageHeader h(1, 1003, "MessageHeader");
    h.SetLength(8);
    Element_INT absent(1, "Absent", 0, 1);
    auto dump = [](const MR_MessageElement& e) {
        std::string text;
        e.Dump(text);
        return text;
    };
    // INT values are printed as their unsigned 32-bit form: -5 shows as 4294967291, fffffffb in
    // hex.
    EXPECT_EQ(dump(i), "   Status = (4294967291) Hex fffffffb\n");
    // -1 is printed as "Undefined" for INT and SHORT alike, while the USHORT 65535 is printed as a
    // number.
    EXPECT_EQ(dump(u), "   Reason = Undefined\n");
    EXPECT_EQ(dump(s), "   MsgInterfaceRev = Undefined\n");
    EXPECT_EQ(dump(us), "   NumberOfVariables = (65535) Hex 0000ffff\n");
    EXPECT_EQ(dump(m), "   Call Variable Mask: (1023)  Hex 000003ff\n");
    EXPECT_EQ(dump(t), "   PyxTaskID = 10:20: 1\n");
    EXPECT_EQ(dump(str), "   Label: L\n");
    EXPECT_EQ(dump(scalar), "ECC Variable Name: x\nValue: 1\n");
    EXPECT_EQ(dump(array), "ECC Variable Name: arr\nIndex: 3 Value: v\n");
    // A header's line names the type: 1003 prints as CLOSE_REQ, then the length.
    EXPECT_EQ(dump(h), "\nMessage = CLOSE_REQ; Length = 8 bytes\n");
    // An absent field dumps nothing at all.
    EXPECT_EQ(dump(absent), "");
}

TEST(MRElements, TimeStampsThatCannotBeConverted) {
    // A value that cannot be turned into a date still yields a line: zeros for the date, -1 for
    // each part of the time, and the bias as given.
    EXPECT_EQ(MR_FormatTimeStamp(0xFFFFFFFFFFFFFFFFULL, -60), "Date=00-00-0000, Time=-1:-1:-1, bias=-60");
}
