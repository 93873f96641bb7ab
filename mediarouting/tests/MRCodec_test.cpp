// Decoding, validation and encoding of whole messages: golden frames, the
// catalogue's layouts and the decoder's failure cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mediarouting/MR_Messages.h"
#include "mediarouting/MRWire.h"
#include "mediarouting/tests/MRTestSupport.h"

namespace {

// The header announces 0x27 = 39 body bytes, so 8 + 39 = 47 in all. That is 32 fixed bytes, then
// AgentInfo as tag 6B, length 2, "a1" (4 bytes), then Label as tag 66, length 1, "L" (3 bytes); 32
// + 4 + 3 = 39.
const char* const kDoThisWithTask =
    "00 00 00 27 00 00 04 4D 00 00 00 07 00 00 00 01 00 00 00 0A 00 00 00 14 00 00 00 01 "
    "00 00 00 03 00 00 00 04 FF FF FF FF 6B 02 61 31 66 01 4C";

// The buffer is sized to exactly the 8-byte header plus GetMessageLength, so a message that needs
// more than it reports fails to encode. ok, when given, receives Encode's result; the bytes are
// returned either way.
std::vector<uint8_t> EncodeAll(const MR_Message& m, std::string& errors, bool* ok = nullptr) {
    std::vector<uint8_t> buf(8 + m.GetMessageLength());
    bool r = m.Encode(buf.data(), static_cast<uint32_t>(buf.size()), errors);
    if (ok) *ok = r;
    return buf;
}

// The whole vector is offered to Decode, so any bytes past the announced body are present and the
// decoder must ignore them.
bool DecodeAll(MR_Message& m, const std::vector<uint8_t>& frame, std::string& errors) {
    return m.Decode(frame.data(), static_cast<uint32_t>(frame.size()), errors);
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A frame with a new body length (and the body cut or padded to it).
std::vector<uint8_t> WithLength(std::vector<uint8_t> frame, uint32_t length) {
    // Only the first four bytes, the announced body length, are overwritten. The vector keeps its
    // size, so the tests can make the announced and the carried lengths disagree.
    mrwire::PutU32(frame.data(), length);
    return frame;
}

}  // namespace

TEST(MRCodec, DoThisWithTaskGoldenFrame) {
    const auto frame = Hex(kDoThisWithTask);
    ASSERT_EQ(frame.size(), 47u);
    Msg_DoThisWithTask m;
    std::string errors;
    ASSERT_TRUE(DecodeAll(m, frame, errors)) << errors;
    EXPECT_EQ(m.GetDialogueID(), 7);
    EXPECT_EQ(m.GetSendSeqNo(), 1);
    int32_t h, l, s;
    m.GetPyxTaskID(h, l, s);
    EXPECT_EQ(h, 10);
    EXPECT_EQ(l, 20);
    EXPECT_EQ(s, 1);
    EXPECT_EQ(m.GetSkillGroup(), 3);
    EXPECT_EQ(m.GetService(), 4);
    // FF FF FF FF in the Agent slot reads back as -1.
    EXPECT_EQ(m.GetAgent(), -1);
    EXPECT_EQ(m.GetAgentInfo(), "a1");
    EXPECT_EQ(m.GetLabel(), "L");
    // ApplicationString2 and the call-context list are absent because the frame carries nothing
    // after Label.
    EXPECT_FALSE(m.Field(Msg_DoThisWithTask::kApplicationString2).IsPresent());
    EXPECT_EQ(m.GetECCValues(), nullptr);

    // Built by setters, the same message encodes to the same bytes.
    Msg_DoThisWithTask built;
    built.SetDialogueID(7);
    built.SetSendSeqNo(1);
    built.SetPyxTaskID(10, 20, 1);
    built.SetSkillGroup(3);
    built.SetService(4);
    built.SetAgent(-1);
    built.SetAgentInfo("a1");
    built.SetLabel("L");
    EXPECT_EQ(ToHex(EncodeAll(built, errors)), ToHex(frame)) << errors;
    // A decoded message and one built by setters compare equal, so equality looks at field values
    // and presence, not at how they were filled.
    EXPECT_TRUE(m == built);
}

TEST(MRCodec, GoldenEncodings) {
    std::string errors;
    Msg_CloseResp closeResp;
    closeResp.SetInvokeID(7);
    // CloseResp has one INT body field, so its header announces 4 and the frame is 12 bytes.
    EXPECT_EQ(ToHex(EncodeAll(closeResp, errors)), "00 00 00 04 00 00 03 EC 00 00 00 07") << errors;

    Msg_Response response;
    response.SetDialogueID(5);
    response.SetSendSeqNo(2);
    response.SetInvokeID(9);
    response.SetStatus(0);
    EXPECT_EQ(ToHex(EncodeAll(response, errors)),
              "00 00 00 10 00 00 04 56 00 00 00 05 00 00 00 02 00 00 00 09 00 00 00 00")
        << errors;

    Msg_RoutingDisabledEvent disabled;
    disabled.SetReason(-1);
    EXPECT_EQ(disabled.GetMessageLength(), 4u);
    // A single INT field gives a body of 4. -1 is written as FF FF FF FF, and GetMessageLength
    // already reports 4 before encoding.
    EXPECT_EQ(ToHex(EncodeAll(disabled, errors)), "00 00 00 04 00 00 04 54 FF FF FF FF") << errors;

    // And each decodes back into its values.
    Msg_CloseResp cr;
    ASSERT_TRUE(DecodeAll(cr, Hex("00 00 00 04 00 00 03 EC 00 00 00 07"), errors)) << errors;
    EXPECT_EQ(cr.GetInvokeID(), 7);
    Msg_Response r;
    ASSERT_TRUE(DecodeAll(r, Hex("00 00 00 10 00 00 04 56 00 00 00 05 00 00 00 02 00 00 00 09 00 00 00 00"),
                          errors));
    EXPECT_TRUE(r == response);
    Msg_RoutingDisabledEvent d;
    ASSERT_TRUE(DecodeAll(d, Hex("00 00 00 04 00 00 04 54 FF FF FF FF"), errors));
    EXPECT_EQ(d.GetReason(), -1);
}

TEST(MRCodec, NewTaskStringsFollowTheFixedPart) {
    Msg_NewTask m;
    m.SetDialogueID(1);
    m.SetSendSeqNo(2);
    m.SetMRDomainID(1);
    m.SetPreviousTask(-1, -1, -1);
    m.SetPreferredAgent(-1);
    m.SetService(5000);
    m.SetQuorvexReserved(0);
    // 36 is the fixed part alone, since no string has been set yet.
    EXPECT_EQ(m.GetMessageLength(), 36u);
    m.SetScriptSelector("abc");
    // "abc" adds a tag byte, a length byte and 3 text bytes, with no terminator: 36 + 5 = 41.
    EXPECT_EQ(m.GetMessageLength(), 41u);
    std::string errors;
    auto bytes = EncodeAll(m, errors);
    ASSERT_TRUE(errors.empty()) << errors;
    // The string begins right after the 8-byte header and the 36 fixed bytes: tag 63, length 03,
    // then the text.
    EXPECT_EQ(ToHex(bytes.data() + 8 + 36, 5), "63 03 61 62 63");

    Msg_NewTask five;
    five.SetDialogueID(1);
    five.SetSendSeqNo(2);
    five.SetMRDomainID(1);
    five.SetPreviousTask(0, 0, 0);
    five.SetPreferredAgent(-1);
    five.SetService(1);
    five.SetQuorvexReserved(0);
    five.SetScriptSelector("abcde");
    // Five characters add 1 + 1 + 5 = 7, so 36 + 7 = 43; the other fixed values do not change the
    // length.
    EXPECT_EQ(five.GetMessageLength(), 43u);
}

TEST(MRCodec, FixedBytesOfEveryLayout) {
    const std::pair<const char*, uint32_t> expected[] = {
        {"Msg_OpenReq", 10},
        {"Msg_OpenReq_V2", 12},
        {"Msg_OpenResp", 12},
        {"Msg_CloseReq", 8},
        {"Msg_CloseResp", 4},
        {"Msg_HeartbeatReq", 14},
        {"Msg_HeartbeatResp", 14},
        {"Msg_FailureEvent", 4},
        {"Msg_NewTask", 36},
        {"Msg_NewTask_V2", 40},
        {"Msg_NewTask_V3", 48},
        {"Msg_DoThisWithTask", 32},
        {"Msg_DoThisWithTask_V2", 40},
        {"Msg_DoThisWithTask_V3", 44},
        {"Msg_NewTaskFailureEvent", 12},
        {"Msg_NewTaskFailureEvent_V2", 24},
        {"Msg_RunApplicationScriptReq", 12},
        {"Msg_RunApplicationScriptReq_V2", 16},
        {"Msg_RunApplicationScriptReq_V3", 28},
        {"Msg_RunApplicationScriptResult", 16},
        {"Msg_TerminateDialogueReq", 16},
        {"Msg_TerminateDialogueResp", 16},
        {"Msg_TerminateDialogueResp_V2", 28},
        {"Msg_RoutingEnabledEvent", 0},
        {"Msg_RoutingDisabledEvent", 4},
        {"Msg_Cancel", 16},
        {"Msg_Response", 16},
        {"Msg_RegisterVariablesReq", 10},
        {"Msg_RegisterVariablesResp", 8},
        {"Msg_GetQueuedTaskReq", 24},
        {"Msg_GetQueuedTaskResp", 12},
    };
    // The table must list the catalogue's classes in catalogue order, one row each; a class added
    // to the catalogue fails this count until a row is added here.
    ASSERT_EQ(MRCatalogue().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const MRClassDesc& d = *MRCatalogue()[i];
        EXPECT_STREQ(d.className, expected[i].first);
        EXPECT_EQ(MRFixedBytes(d), expected[i].second) << d.className;
        EXPECT_TRUE(MRIsValidMessageType(d.type)) << d.className;
        auto m = MRCreateMessage(d.className);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->GetMessageType(), d.type);
        // A new message has no header: validation fails on it.
        std::string errors;
        // A message just created has no header, so Validate fails on it, and this is the only
        // error reported even though the body fields are missing too.
        EXPECT_FALSE(m->Validate(errors)) << d.className;
        EXPECT_EQ(errors, "Element_MessageHeader\"MessageHeader\": Required field missing.Message Header");
    }
}

// Every class: a frame written field by field from its catalogue row decodes,
// validates and encodes back to the same bytes.
TEST(MRCodec, EveryClassRoundTrips) {
    for (const MRClassDesc* d : MRCatalogue()) {
        std::vector<uint8_t> body;
        // Each field is written in the byte order mrwire::PutU32 uses. The 16-bit helper puts the
        // high byte first, the same way.
        auto put32 = [&](uint32_t v) {
            uint8_t b[4];
            mrwire::PutU32(b, v);
            body.insert(body.end(), b, b + 4);
        };
        auto put16 = [&](uint16_t v) {
            body.push_back(static_cast<uint8_t>(v >> 8));
            body.push_back(static_cast<uint8_t>(v));
        };
        // Strings go out as a tag, a one-byte length and the text with no terminator, so they must
        // stay under 256 bytes.
        auto putString = [&](uint8_t tag, const std::string& s) {
            body.push_back(tag);
            body.push_back(static_cast<uint8_t>(s.size()));
            body.insert(body.end(), s.begin(), s.end());
        };
        // Each kind gets a value inside its range. Strings use "text" when the field has a minimum
        // length and "ab" otherwise, which also keeps them short enough for any field's maximum.
        auto writeField = [&](const MRFieldDesc& f) {
            switch (f.kind) {
                case MRKind::INT: put32(static_cast<uint32_t>(-7)); break;
                case MRKind::BOOL: put32(1); break;
                case MRKind::PYXID: put32(0xFFFFFFFF); break;
                case MRKind::STATUS: put32(28); break;
                case MRKind::SHORT: put16(3); break;
                case MRKind::USHORT: put16(1); break;
                case MRKind::MASK: put16(0x3FF); break;
                case MRKind::TASKID: put32(1); put32(2); put32(3); break;
                case MRKind::TIMESTAMP: put32(0x12345678); put32(0x01D9ABCD); put16(0xFFC4); break;
                case MRKind::STRING: putString(f.tag, f.minLength ? "text" : "ab"); break;
            }
        };
        // All FIXED fields are written first, in catalogue row order, then all FLOAT fields, so
        // the row order must match the wire order the decoder expects.
        for (size_t i = 0; i < d->fieldCount; ++i)
            if (d->fields[i].place == MRPlace::FIXED) writeField(d->fields[i]);
        for (size_t i = 0; i < d->fieldCount; ++i)
            if (d->fields[i].place == MRPlace::FLOAT) writeField(d->fields[i]);
        // Tag 13 + n - 1 is call variable n, so 15 and 22 carry variables 3 and 10; "Call Variable
        // 1" is tag 0D in the failure cases.
        if (d->floating == MRFloating::CALLVARS) {
            putString(13 + 2, "cv3");
            putString(13 + 9, "cv10");
        }
        if (d->floating != MRFloating::NONE) {
            // One scalar entry (tag 82, length 4: 'x', NUL, '1', NUL) and one array entry (tag 83,
            // length 6: index 7, 'a', NUL, "vw", NUL) go into every class that has a floating
            // part.
            const uint8_t scalar[] = {82, 4, 'x', 0, '1', 0};
            const uint8_t array[] = {83, 6, 7, 'a', 0, 'v', 'w', 0};
            body.insert(body.end(), scalar, scalar + sizeof scalar);
            body.insert(body.end(), array, array + sizeof array);
        }
        std::vector<uint8_t> frame(8);
        // The header announces exactly the body built above, so the decoder neither stops short
        // nor leaves bytes over.
        mrwire::PutU32(frame.data(), static_cast<uint32_t>(body.size()));
        mrwire::PutU32(frame.data() + 4, d->type);
        frame.insert(frame.end(), body.begin(), body.end());

        auto m = MRCreateMessage(d->className);
        std::string errors;
        ASSERT_TRUE(DecodeAll(*m, frame, errors)) << d->className << ": " << errors;
        std::string encodeErrors;
        // Encoding must reproduce the frame byte for byte, which holds only if the encoder writes
        // floating fields in the order used here.
        EXPECT_EQ(ToHex(EncodeAll(*m, encodeErrors)), ToHex(frame)) << d->className << ": " << encodeErrors;
        auto again = MRCreateMessage(d->className);
        ASSERT_TRUE(DecodeAll(*again, frame, errors)) << errors;
        EXPECT_TRUE(*m == *again) << d->className;
        // A decoded message cannot be decoded again.
        EXPECT_FALSE(DecodeAll(*m, frame, errors)) << d->className;
        EXPECT_EQ(errors, "Element_MessageHeader\"MessageHeader\": Duplicate field.");
    }
}

TEST(MRCodec, CancelFrames) {
    // Length 16 and four INT fields of 1, 2, 3 and 4, the last being RequestInvokeID.
    const std::string cancel16 =
        "00 00 00 10 00 00 04 55 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04";
    std::string errors;
    {
        Msg_Cancel m;  // 4 bytes behind the body are ignored
        // The header limits parsing to the 16 announced bytes, so the four trailing bytes are
        // never read.
        ASSERT_TRUE(DecodeAll(m, Hex(cancel16 + " DE AD BE EF"), errors)) << errors;
        EXPECT_EQ(m.GetRequestInvokeID(), 4);
    }
    {
        Msg_Cancel m;  // 20 announced and carried
        // The header allows 20 bytes, the fields use 16, and the 4 left over fail the whole decode
        // as too long.
        EXPECT_FALSE(DecodeAll(m, WithLength(Hex(cancel16 + " DE AD BE EF"), 20), errors));
        EXPECT_EQ(errors, "Message is too long for included fields.\n");
    }
    {
        Msg_Cancel m;  // 16 announced, 12 carried
        // The header passes here because the check that it fails further down is not reached; the
        // last INT finds only 0 of its 4 bytes.
        EXPECT_FALSE(DecodeAll(m, Hex("00 00 00 10 00 00 04 55 00 00 00 01 00 00 00 02 00 00 00 03"), errors));
        EXPECT_EQ(errors, "Element_INT\"RequestInvokeID\": Message is too short for included fields.");
    }
    {
        Msg_Cancel m;  // a ROUTING_DISABLED frame
        EXPECT_FALSE(DecodeAll(m, Hex("00 00 00 04 00 00 04 54 FF FF FF FF"), errors));
        EXPECT_EQ(errors, "Element_MessageHeader\"MessageHeader\": The message is not of the expected type.");
    }
    {
        Msg_RoutingEnabledEvent m;
        // A zero-length body decodes for the class whose catalogue row has no fixed bytes.
        EXPECT_TRUE(DecodeAll(m, Hex("00 00 00 00 00 00 04 53"), errors)) << errors;
    }
    {
        Msg_Cancel m;  // 20 announced, only the 16 of the fields carried
        EXPECT_FALSE(DecodeAll(m, WithLength(Hex(cancel16), 20), errors));
        // Announcing more than the frame carries fails at the header, before any field is read.
        EXPECT_EQ(errors, "Element_MessageHeader\"MessageHeader\": Message is too short for included fields.");
    }
    {
        Msg_Cancel m;  // shorter than a header
        EXPECT_FALSE(DecodeAll(m, Hex("00 00 00"), errors));
        EXPECT_EQ(errors, "Element_MessageHeader\"MessageHeader\": Message is too short for included fields.");
    }
}

TEST(MRCodec, DoThisWithTaskFailures) {
    // The golden frame's body with something appended to its floating part.
    auto withFloating = [](const std::string& extra) {
        auto frame = Hex(kDoThisWithTask);
        auto more = Hex(extra);
        frame.insert(frame.end(), more.begin(), more.end());
        // The length is recomputed over everything after the header, so the appended bytes count
        // as body.
        return WithLength(frame, static_cast<uint32_t>(frame.size() - 8));
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
        std::string errors;
    };
    // The same body as the golden frame with Label (66) written before AgentInfo (6B): AgentInfo
    // is expected at that position and the mismatch fails it.
    auto swapped = Hex(
        "00 00 00 27 00 00 04 4D 00 00 00 07 00 00 00 01 00 00 00 0A 00 00 00 14 00 00 00 01 "
        "00 00 00 03 00 00 00 04 FF FF FF FF 66 01 4C 6B 02 61 31");
    std::string longInfo(33, 'i');
    // Length starts as 0 and is rewritten below. AgentInfo announces 0x21 = 33 bytes, one more
    // than this test shows the field accepting, and an empty Label (66 00) follows.
    auto longAgentInfo = Hex(
        "00 00 00 00 00 00 04 4D 00 00 00 07 00 00 00 01 00 00 00 0A 00 00 00 14 00 00 00 01 "
        "00 00 00 03 00 00 00 04 FF FF FF FF 6B 21");
    longAgentInfo.insert(longAgentInfo.end(), longInfo.begin(), longInfo.end());
    longAgentInfo.push_back(0x66);
    longAgentInfo.push_back(0x00);
    longAgentInfo = WithLength(longAgentInfo, static_cast<uint32_t>(longAgentInfo.size() - 8));
    const Case cases[] = {
        {"Label before AgentInfo", swapped, "Element_String\"AgentInfo\": The field is not of the expected type."},
        {"tag 101 twice", withFloating("65 01 41 65 01 42"),
         "Element_String\"ApplicationString2\": Duplicate field."},
        {"tag 100", withFloating("64 01 41"), "Invalid field type.  [ApplicationString_1 (100)]\n"},
        {"Label again in the floating part", withFloating("66 01 41"), "Invalid field type.  [Label (102)]\n"},
        {"call variable twice", withFloating("0D 01 41 0D 01 42"),
         "Element_String\"Call Variable 1\": Duplicate field."},
        {"call variable of 41 bytes", withFloating("0E 29" + Repeat(" 41", 41)),
         "Element_String\"Call Variable 2\": The field length is invalid."},
        {"AgentInfo of 33 bytes", longAgentInfo, "Element_String\"AgentInfo\": The field length is invalid."},
        {"a broken call-context entry", withFloating("52 09 78 00 31 00"),
         "Element_ECCValue\"UNNAMED\": The field length is invalid."},
    };
    for (const Case& c : cases) {
        Msg_DoThisWithTask m;
        std::string errors;
        EXPECT_FALSE(DecodeAll(m, c.frame, errors)) << c.what;
        EXPECT_EQ(errors, c.errors) << c.what;
    }
}

TEST(MRCodec, CallContextEntriesKeepTheirOrder) {
    auto frame = Hex(kDoThisWithTask);
    // Three entries: array x index 2 = "1", scalar y = "2", array x index 1 = "3". The list keeps
    // the wire order, with scalars and arrays mixed, and the encoder writes it back unchanged.
    auto more = Hex("53 05 02 78 00 31 00 52 04 79 00 32 00 53 05 01 78 00 33 00");
    frame.insert(frame.end(), more.begin(), more.end());
    frame = WithLength(frame, static_cast<uint32_t>(frame.size() - 8));
    Msg_DoThisWithTask m;
    std::string errors;
    ASSERT_TRUE(DecodeAll(m, frame, errors)) << errors;
    std::vector<std::string> seen;
    for (const Element_ECCValue* e = m.GetECCValues(); e; e = e->Next())
        seen.push_back(e->GetName() + (e->IsArray() ? "[" + std::to_string(e->Index()) + "]" : "") + "=" +
                       e->GetValue());
    EXPECT_EQ(seen, (std::vector<std::string>{"x[2]=1", "y=2", "x[1]=3"}));
    EXPECT_EQ(ToHex(EncodeAll(m, errors)), ToHex(frame)) << errors;
}

TEST(MRCodec, AFloatingPartShorterThanAnnouncedFails) {
    // Found by the message fuzzer: the floating loop ends with the bytes, so
    // the header's length must be checked against what came.
    auto frame = Hex("00 00 08 1F 00 00 04 4F 00 00 00 01 00 00 00 02 00 00 00 03 67 06 73 63 72 69 70 74 "
                     "68 03 63 66 67 16 04 63 76 31 30");
    Msg_RunApplicationScriptReq m;
    std::string errors;
    EXPECT_FALSE(DecodeAll(m, frame, errors));
    EXPECT_EQ(errors, "Element_MessageHeader\"MessageHeader\": Message is too short for included fields.");
    // Once the length matches what came, the same bytes decode, which shows the fields themselves
    // are well formed.
    frame = WithLength(frame, static_cast<uint32_t>(frame.size() - 8));
    Msg_RunApplicationScriptReq whole;
    EXPECT_TRUE(DecodeAll(whole, frame, errors)) << errors;
}

TEST(MRCodec, ScriptRequestWithoutScriptIdFailsInValidation) {
    // Only ScriptConfiguration (tag 68, "cf") follows the 12 fixed bytes; ScriptID is absent.
    auto frame = Hex("00 00 00 00 00 00 04 4F 00 00 00 01 00 00 00 02 00 00 00 03 68 02 63 66");
    frame = WithLength(frame, static_cast<uint32_t>(frame.size() - 8));
    Msg_RunApplicationScriptReq m;
    std::string errors;
    // Decode validates after parsing, so a missing required field fails the decode, yet the fields
    // already parsed stay readable.
    EXPECT_FALSE(DecodeAll(m, frame, errors));
    EXPECT_EQ(errors, "Element_String\"ScriptID\": Required field missing.");
    EXPECT_EQ(m.GetScriptConfiguration(), "cf");
}

TEST(MRCodec, RegistrationCountsMustMatchTheEntries) {
    // 10 fixed bytes: InvokeID 1, call variable mask 03FF, then counts 2 and 1 matching the two
    // scalar (52) and one array (53) entries.
    const std::string fixed = "00 00 00 01 03 FF 00 02 00 01";
    const std::string entries = "52 04 61 00 31 00 53 05 00 62 00 32 00 52 04 63 00 33 00";
    auto frameOf = [](const std::string& body) {
        auto b = Hex(body);
        std::vector<uint8_t> frame(8);
        mrwire::PutU32(frame.data(), static_cast<uint32_t>(b.size()));
        mrwire::PutU32(frame.data() + 4, 1111);
        frame.insert(frame.end(), b.begin(), b.end());
        return frame;
    };
    std::string errors;
    Msg_RegisterVariablesReq ok;
    ASSERT_TRUE(DecodeAll(ok, frameOf(fixed + " " + entries), errors)) << errors;
    // The encoder writes the scalar registrations first.
    EXPECT_EQ(ToHex(EncodeAll(ok, errors)),
              ToHex(frameOf(fixed + " 52 04 61 00 31 00 52 04 63 00 33 00 53 05 00 62 00 32 00")));
    Msg_RegisterVariablesReq wrong;
    // The count of scalars is 1 against two scalar entries; the decode fails and leaves the error
    // text empty.
    EXPECT_FALSE(DecodeAll(wrong, frameOf("00 00 00 01 03 FF 00 01 00 01 " + entries), errors));
    EXPECT_EQ(errors, "");
    Msg_RegisterVariablesReq strayString;
    // A call variable string is not accepted among registration entries.
    EXPECT_FALSE(DecodeAll(strayString, frameOf(fixed + " 0D 01 41"), errors));
    EXPECT_EQ(errors, "Invalid field type.  [CallVariable_1 (13)]\n");
}

TEST(MRCodec, RegistrationListsEncodeScalarsFirst) {
    // Empty values still carry their NUL terminator, so each scalar entry has length 3: the name,
    // a NUL and a NUL.
    Element_ECCValue a("a", ""), b("b", "");
    Element_ECCValue arr(4, "arr", "");
    a.SetNext(&b);
    Msg_RegisterVariablesReq m;
    m.SetInvokeID(1);
    m.SetCallVariableMask(0);
    m.SetNumberOfVariables(2);
    m.SetNumberOfArrayElements(1);
    m.SetRegisterECCArrayElements(&arr);
    // The scalar and the array lists are set apart; a links to b, and arr stands alone.
    m.SetRegisterECCVariables(&a);
    std::string errors;
    auto bytes = EncodeAll(m, errors);
    ASSERT_TRUE(errors.empty()) << errors;
    // Byte 18 is past the 8-byte header and the 10 fixed bytes. The scalar entries a and b come
    // first, then the array entry: tag 53, length 6, index 4, "arr", NUL, NUL.
    EXPECT_EQ(ToHex(bytes.data() + 18, bytes.size() - 18), "52 03 61 00 00 52 03 62 00 00 53 06 04 61 72 72 00 00");
    Msg_RegisterVariablesReq back;
    ASSERT_TRUE(DecodeAll(back, bytes, errors)) << errors;
    EXPECT_TRUE(back == m);
}

TEST(MRCodec, EncodeRefusesWhatDoesNotValidateOrFit) {
    std::string errors;
    Msg_Response m;
    m.SetDialogueID(5);
    m.SetSendSeqNo(2);
    m.SetInvokeID(9);
    std::vector<uint8_t> buf(64, 0xEE);
    // Encode validates first. A missing required field stops it before anything is written, so the
    // buffer keeps its 0xEE fill.
    EXPECT_FALSE(m.Encode(buf.data(), 64, errors));
    EXPECT_EQ(errors, "Element_INT\"Status\": Required field missing.");
    EXPECT_EQ(buf[0], 0xEE);
    m.SetStatus(-3);
    // 8 + 16 = 24 bytes fit exactly; with one byte fewer the last field, Status, no longer fits.
    EXPECT_TRUE(m.Encode(buf.data(), 24, errors)) << errors;
    EXPECT_FALSE(m.Encode(buf.data(), 23, errors));
    EXPECT_EQ(errors, "Element_INT\"Status\": Buffer is too short to hold message.");

    Msg_RoutingDisabledEvent minInt;
    minInt.SetReason(INT32_MIN);
    // INT32_MIN lies outside the field range, which starts at -2147483647.
    EXPECT_FALSE(minInt.Validate(errors));
    Msg_FailureEvent failure;
    failure.SetStatus(1);
    failure.SetDescription("");
    errors.clear();
    // Description has a minimum length of 1, so an empty text fails validation.
    EXPECT_FALSE(failure.Validate(errors));
    EXPECT_EQ(errors, "Element_String\"Description\": The field length is invalid.");
}

TEST(MRCodec, SetECCValuesCopiesTheList) {
    Element_ECCValue a("a", "1"), b(2, "b", "22"), c("c", "333");
    a.SetNext(&b);
    b.SetNext(&c);
    Msg_NewTask m;
    // Passing null sets nothing: the length stays 0 and no header appears.
    m.SetECCValues(nullptr);
    EXPECT_EQ(m.GetMessageLength(), 0u);
    EXPECT_FALSE(m.HasHeader());
    m.SetECCValues(&a);
    // The length is the sum of the three entries' encoded sizes, since no fixed field has been
    // set.
    EXPECT_EQ(m.GetMessageLength(), a.EncodedSize() + b.EncodedSize() + c.EncodedSize());
    std::vector<std::string> names;
    for (const Element_ECCValue* e = m.GetECCValues(); e; e = e->Next()) {
        names.push_back(e->GetName());
        // The message keeps its own copies of the nodes, so the caller's list may go away after
        // the call.
        EXPECT_NE(e, &a);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    // A second SetECCValues on a message that already has a list stops the process. The observer
    // writes trace lines to stderr so the death test can match the assertion text. The exit status
    // is taken modulo 256, hence 100002 & 0xff.
    EXPECT_EXIT(
        {
            MRSetTraceObserver([](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); });
            m.SetECCValues(&c);
        },
        ::testing::ExitedWithCode(100002 & 0xff), "Assertion failed: m_ECCValue == NULL.  File: MR_messages");
}

// The message fuzzer's seeds are real messages of the classes they name.
TEST(MRCodec, FuzzSeedsDecode) {
    // PYX_SOURCE_DIR comes from the build, so the test reads seeds from the source tree.
    const std::string dir = std::string(PYX_SOURCE_DIR) + "/mediarouting/fuzz/seeds/mediarouting_message_fuzz";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Two selector bytes and an 8-byte header make 10, the least a seed can hold.
        ASSERT_GE(bytes.size(), 10u) << entry.path();
        // The class is picked the same way the message fuzzer picks it, but byte 1 is ignored, so
        // a seed must carry its class's type itself.
        const MRClassDesc& d = *MRCatalogue()[bytes[0] % MRCatalogue().size()];
        auto m = MRCreateMessage(d.className);
        std::string errors;
        EXPECT_TRUE(m->Decode(bytes.data() + 2, static_cast<uint32_t>(bytes.size() - 2), errors))
            << entry.path() << ": " << errors;
        ++seen;
    }
    EXPECT_GT(seen, 10);
}
