/*
 * Checks the station protocol end to end. Send builders are compared byte for byte with
 * little-endian golden bodies and with the lengths in the send table. The name, dial and lookup
 * helpers are checked against fixed tables. Reading uses Frame to lay out a body with words poked
 * at offsets, then Decode to parse the 8-byte header and decode the body. Framing errors are
 * checked on raw bytes. CWispSender is checked by writing frames into one end of a UNIX socket
 * pair and parsing what comes out of the other.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>

#include "telephony/phone/CWispSender.h"
#include "telephony/phone/WispProtocol.h"

namespace {

// "01 0a ff" -> bytes; blanks and line breaks are ignored.
std::vector<uint8_t> Hex(const std::string& text) {
    // Each whitespace-separated token is read as base 16. A non-hex token makes stoul throw, and a
    // value above ff keeps only its low byte.
    std::vector<uint8_t> out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

std::vector<uint8_t> Zeros(size_t n) {
    return std::vector<uint8_t>(n, 0);
}

// Concatenates the parts in the order given.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Appears in the goldens as the bytes 0a 01 02 03, in this order.
const WispIPv4 kIp{10, 1, 2, 3};
// "DVK" + "DA010042F005" + zero.
const char* kDeviceBytes = "44 56 4b 44 41 30 31 30 30 34 32 46 30 30 35 00";

struct SendCase {
    const char* what;
    std::vector<uint8_t> built;
    std::vector<uint8_t> golden;
};

std::vector<SendCase> SendCases() {
    // Header words: id 0x10 and a count of 5. Each loop pass appends a 16-byte entry made of a
    // code word, a 0x64 word and 8 zero bytes. The comma operator keeps both statements in the
    // loop body, and caps[size-16] writes the code into the first byte of the entry just added.
    // For example, the first pass gives size 24, so byte 8 becomes 4.
    std::vector<uint8_t> caps = Hex("10 00 00 00  05 00 00 00");
    for (uint8_t code : {4, 12, 11, 15, 16})
        caps = Cat({caps, Hex("00 00 00 00  64 00 00 00"), Zeros(8)}),
        caps[caps.size() - 16] = code;
    // Thirteen zero entries follow the five filled ones: 8 + 18 * 16 = 296 bytes.
    caps = Cat({caps, Zeros(13 * 16)});
    auto empty = [](uint32_t id) { return BuildWispEmpty(id); };
    // Every golden starts with its id as a little-endian word. Multi-byte arguments show the byte
    // order: port 0x4e20 becomes 20 4e 00 00, 0x01020304 becomes 04 03 02 01, and
    // kWispSoftKeyTransfer is encoded as the word 04.
    return {
        {"keep-alive", empty(wisp_send::KeepAliveMsg), Hex("00 00 00 00")},
        {"register", BuildWispRegister("DA010042F005", kIp),
         Cat({Hex("01 00 00 00"), Hex(kDeviceBytes),
              Hex("00 00 00 00  01 00 00 00  0a 01 02 03  05 00 00 00  01 00 00 00")})},
        {"keypad *", BuildWispKeypadButton(14), Hex("03 00 00 00  0e 00 00 00")},
        {"off hook", empty(wisp_send::StationOffHookMsg), Hex("06 00 00 00")},
        {"on hook", empty(wisp_send::StationOnHookMsg), Hex("07 00 00 00")},
        {"line stat req", BuildWispLineStatReq(), Hex("0b 00 00 00  01 00 00 00")},
        {"config stat req", empty(wisp_send::StationConfigStatReqMsg), Hex("0c 00 00 00")},
        {"time date req", empty(wisp_send::StationTimeDateReqMsg), Hex("0d 00 00 00")},
        {"button template req", empty(wisp_send::StationButtonTemplateReqMsg), Hex("0e 00 00 00")},
        {"version req", empty(wisp_send::StationVersionReqMsg), Hex("0f 00 00 00")},
        {"capabilities", BuildWispCapabilities(), caps},
        {"server req", empty(wisp_send::StationServerReqMsg), Hex("12 00 00 00")},
        {"open receive ack",
         BuildWispOpenReceiveAck(kWispOpenReceiveRefused, kIp, 0x4e20, 0x01020304),
         Hex("22 00 00 00  01 00 00 00  0a 01 02 03  20 4e 00 00  04 03 02 01")},
        {"soft key event", BuildWispSoftKeyEvent(kWispSoftKeyTransfer, 1, 0xa0b0c0d0),
         Hex("26 00 00 00  04 00 00 00  01 00 00 00  d0 c0 b0 a0")},
        {"unregister", empty(wisp_send::StationUnregisterMsg), Hex("27 00 00 00")},
        {"unnamed 0x28", empty(wisp_send::StationUnnamed0028Msg), Hex("28 00 00 00")},
        {"token req", BuildWispTokenReq("DA010042F005", kIp),
         Cat({Hex("29 00 00 00"), Hex(kDeviceBytes),
              Hex("00 00 00 00  01 00 00 00  0a 01 02 03  05 00 00 00")})},
    };
}

// Each case must match its golden and the send table's length for its id. The final loop requires
// each table id to have at least one case; map::count is only 0 or 1, so duplicate cases pass.
TEST(StationProtocolSend, BodiesMatchGoldenBytesAndTheTableLength) {
    std::map<uint32_t, int> seen;
    for (const auto& c : SendCases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.built, c.golden);
        ASSERT_GE(c.built.size(), 4u);
        // Only the low two bytes form the id. << binds tighter than |, and both operands are
        // promoted to int.
        uint32_t id = c.built[0] | c.built[1] << 8;
        const WispMessageInfo* info = FindWispSendMessage(id);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->length, c.built.size()) << info->name;
        ++seen[id];
    }
    // Every message of the send table has a golden case.
    for (const auto& m : WispSendTable()) EXPECT_EQ(seen.count(m.id), 1u) << m.name;
}

// The name is "DVK" plus the argument, cut so the 16-byte field ends in a zero. A 16-character
// argument keeps 12 characters (3 + 12 + 1 = 16), and "AB" gives 5 bytes plus 11 zeros. Cat with
// one part turns the container into a vector.
TEST(StationProtocolSend, DeviceNameIsCutToFitItsZero) {
    auto name = WispDeviceName("ABCDEFGHIJKLMNOP");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data())), "DVKABCDEFGHIJKL");
    EXPECT_EQ(name[15], 0);
    auto shortName = WispDeviceName("AB");
    EXPECT_EQ(Cat({{shortName.begin(), shortName.end()}}), Cat({Hex("44 56 4b 41 42"), Zeros(11)}));
}

// Header: body length 8, then a zero word, then the 8-byte body.
TEST(StationProtocolSend, FrameHeaderCarriesTheBodyLengthAndAZeroWord) {
    EXPECT_EQ(EncodeWispFrame(BuildWispKeypadButton(9)),
              Hex("08 00 00 00  00 00 00 00  03 00 00 00  09 00 00 00"));
}

// Digits press their own value, '*' presses 14 and '#' presses 15; every other character is
// dropped. Starting from "stale" shows dialled is replaced, even by an empty string.
TEST(StationProtocolDial, OnlyKeypadCharactersAreDialledAndLogged) {
    struct Case {
        const char* number;
        std::vector<uint32_t> buttons;
        const char* dialled;
    } cases[] = {
        {"9,1-555 0100", {9, 1, 5, 5, 5, 0, 1, 0, 0}, "915550100"},
        {"*67#", {14, 6, 7, 15}, "*67#"},
        {"(+)abc", {}, ""},
    };
    for (const auto& c : cases) {
        std::string dialled = "stale";
        EXPECT_EQ(WispDialButtons(c.number, dialled), c.buttons) << c.number;
        EXPECT_EQ(dialled, c.dialled);
    }
}

TEST(StationProtocolTables, ToneAndCallStateNames) {
    struct Case {
        uint32_t value;
        const char* name;
    } tones[] = {{0, "DtSilence"},         {1, "DtDtmf1"},         {10, "DtDtmf0"},
                 {11, "undefined"},        {14, "DtDtmfStar"},     {15, "DtDtmfPound"},
                 {30, "undefined"},        {33, "InsideDialTone"}, {44, "BusyVerificationTone"},
                 {52, "MusicTone"},        {53, "undefined"},      {58, "undefined"},
                 {0xffffffff, "undefined"}};
    // Values 11, 30, 53, 58 and 0xffffffff all fall between or beyond the named tones.
    for (const auto& t : tones) EXPECT_STREQ(WispToneName(t.value), t.name) << t.value;
    // Inside dial tone is recognised at 33 and 65, outside dial tone at 34 and 66, with no overlap
    // between the two.
    EXPECT_TRUE(WispIsInsideDialTone(33) && WispIsInsideDialTone(65));
    EXPECT_TRUE(WispIsOutsideDialTone(34) && WispIsOutsideDialTone(66));
    EXPECT_FALSE(WispIsInsideDialTone(34) || WispIsOutsideDialTone(65));

    EXPECT_STREQ(WispCallStateName(1), "Off Hook");
    // The trailing blank is part of the expected name and must match exactly.
    EXPECT_STREQ(WispCallStateName(4), "Ring In ");
    EXPECT_STREQ(WispCallStateName(13), "In Use Remotely");
    EXPECT_STREQ(WispCallStateName(0), "undefined");
    EXPECT_STREQ(WispCallStateName(14), "undefined");

    EXPECT_TRUE(WispPayloadAllowsCpa(2) && WispPayloadAllowsCpa(4));
    EXPECT_FALSE(WispPayloadAllowsCpa(12) || WispPayloadAllowsCpa(0));
}

// ---- Reading ---------------------------------------------------------------

// A frame of the given body with the value words poked in at their offsets
// (counted from the message id), as the server would lay them out.
std::vector<uint8_t> Frame(uint32_t id, size_t bodyLength,
                           std::initializer_list<std::pair<size_t, uint32_t>> words,
                           const std::string& text = {}, size_t textAt = 0) {
    // The body is zero-filled and each word is written little-endian. Text is copied without a
    // terminator. Offsets plus 4 and textAt plus the text length must stay within bodyLength,
    // because the writes are not bounds-checked.
    std::vector<uint8_t> body(bodyLength, 0);
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) body[at + i] = uint8_t(v >> (8 * i));
    };
    put(0, id);
    for (auto [at, v] : words) put(at, v);
    std::memcpy(body.data() + textAt, text.data(), text.size());
    return EncodeWispFrame(body);
}

// Requires exactly one frame that consumes the whole buffer. EXPECT rather than ASSERT lets the
// decode still run after a parse failure.
WispDecodeStatus Decode(const std::vector<uint8_t>& bytes, WispMessage& msg) {
    WispFrame frame;
    size_t used = 0;
    EXPECT_EQ(ParseWispFrame(bytes.data(), bytes.size(), frame, used), WispFrameStatus::Ok);
    EXPECT_EQ(used, bytes.size());
    return DecodeWispMessage(frame, msg);
}

// The header is length 0x14 with a nonzero second word, which the parser accepts. The body holds
// id 0x81, keep-alive 0x1e = 30 at offset 4 and standby 0x3c = 60 at offset 16.
TEST(StationProtocolRead, GoldenRegisterAckAndCallState) {
    WispMessage m;
    // Register ack: keep-alive 30 s, standby 60 s; reserved word not zero.
    auto ack =
        Hex("14 00 00 00  ff ff ff ff  81 00 00 00  1e 00 00 00  00 00 00 00  00 00 00 00  3c 00 "
            "00 00");
    ASSERT_EQ(Decode(ack, m), WispDecodeStatus::Ok);
    EXPECT_STREQ(m.name, "StationRegisterAckMsg");
    EXPECT_EQ(m.keepAliveSeconds, 30u);
    EXPECT_EQ(m.standbyKeepAliveSeconds, 60u);

    auto state =
        Hex("10 00 00 00  00 00 00 00  11 01 00 00  05 00 00 00  01 00 00 00  78 56 34 12");
    ASSERT_EQ(Decode(state, m), WispDecodeStatus::Ok);
    EXPECT_EQ(m.callState, 5u);
    EXPECT_EQ(m.serverLineId, 1u);
    EXPECT_EQ(m.callReference, 0x12345678u);
}

TEST(StationProtocolRead, FieldsOfEachMessageKind) {
    using namespace wisp_read;
    WispMessage m;

    ASSERT_EQ(Decode(Frame(StationStartToneMsg, 8, {{4, 44}}), m), WispDecodeStatus::Ok);
    EXPECT_EQ(m.tone, 44u);

    ASSERT_EQ(Decode(Frame(StationCallInfoMsg, 200, {{132, 2}, {136, 777}}), m),
              WispDecodeStatus::Ok);
    EXPECT_EQ(m.line, 2u);
    EXPECT_EQ(m.callReference, 777u);

    ASSERT_EQ(Decode(Frame(StationLineStatMsg, 32, {{4, 1}}, "5551234", 8), m),
              WispDecodeStatus::Ok);
    EXPECT_EQ(m.text, "5551234");

    // Text running to the end of the body without a zero stops there.
    ASSERT_EQ(Decode(Frame(StationVersionMsg, 10, {}, "V1.2.3", 4), m), WispDecodeStatus::Ok);
    // The six text bytes exactly fill offsets 4 to 9, so decoding must stop at the end of the
    // body.
    EXPECT_EQ(m.text, "V1.2.3");

    ASSERT_EQ(Decode(Frame(StationDisplayTextMsg, 40, {}, "  Your current options \t", 4), m),
              WispDecodeStatus::Ok);
    // Leading and trailing blanks and the tab are trimmed.
    EXPECT_EQ(m.text, "Your current options");

    ASSERT_EQ(Decode(Frame(StationRegisterRejectMsg, 40, {}, "Unknown device", 4), m),
              WispDecodeStatus::Ok);
    EXPECT_EQ(m.text, "Unknown device");

    ASSERT_EQ(Decode(Frame(StationButtonTemplateMsg, 120, {{4, 0x11}, {96, 0x22}, {100, 0x33}}), m),
              WispDecodeStatus::Ok);
    // Data starts at body offset 4, so the word at offset 96 lands at data[92] and the word at 100
    // lies past the 96 bytes.
    ASSERT_EQ(m.data.size(), 96u);
    EXPECT_EQ(m.data.front(), 0x11);
    EXPECT_EQ(m.data[92], 0x22);

    ASSERT_EQ(Decode(Frame(StationServerResMsg, 300, {{280, 0xabcd}}), m), WispDecodeStatus::Ok);
    // Data starts at offset 0 and includes the id, so data[0] is the id's low byte and offsets
    // match: 280 maps to data[280].
    ASSERT_EQ(m.data.size(), 284u);
    EXPECT_EQ(m.data[0], 0x9e);
    EXPECT_EQ(m.data[280], 0xcd);

    ASSERT_EQ(Decode(Frame(StationResetMsg, 8, {{4, 2}}), m), WispDecodeStatus::Ok);
    EXPECT_EQ(m.resetType, 2u);

    ASSERT_EQ(Decode(Frame(StationOpenReceiveMsg, 28, {{8, 0x55}, {16, 4}}), m),
              WispDecodeStatus::Ok);
    EXPECT_EQ(m.channelReference, 0x55u);
    EXPECT_EQ(m.payloadCode, 4u);

    ASSERT_EQ(Decode(Frame(StationUnregisterAckMsg, 8, {{4, 1}}), m), WispDecodeStatus::Ok);
    EXPECT_EQ(m.status, 1u);

    ASSERT_EQ(Decode(Frame(RegisterTokenRejectMsg, 8, {{4, 15}}), m), WispDecodeStatus::Ok);
    EXPECT_EQ(m.waitSeconds, 15u);

    // Messages whose data is not used decode from the bare id.
    for (uint32_t id : {KeepAliveMsg, StationStopToneMsg, KeepAliveAckMsg, StationRequest0107Msg,
                        RegisterTokenAckMsg, StationCapabilitiesReqMsg})
        EXPECT_EQ(Decode(Frame(id, 4, {}), m), WispDecodeStatus::Ok) << id;
}

// A table length is the end of the last field the decoder reads: one byte less gives Short, the
// exact length gives Ok. Entries at or below kWispMinBody cannot be shortened past the minimum
// body and are skipped.
TEST(StationProtocolRead, BodiesEndingBeforeAUsedFieldAreRefused) {
    // Each read message one byte shorter than the last field it uses.
    for (const auto& info : WispReadTable()) {
        if (info.length <= kWispMinBody) continue;
        WispMessage m;
        EXPECT_EQ(Decode(Frame(info.id, info.length - 1, {}), m), WispDecodeStatus::Short)
            << info.name;
        EXPECT_EQ(Decode(Frame(info.id, info.length, {}), m), WispDecodeStatus::Ok) << info.name;
    }
}

// Ids missing from the read table give Unknown even when the body is long enough.
TEST(StationProtocolRead, UnknownIdsAreIgnored) {
    WispMessage m;
    for (uint32_t id : {0x0001u, 0x0080u, 0x0112u, 0xffffffffu})
        EXPECT_EQ(Decode(Frame(id, 12, {}), m), WispDecodeStatus::Unknown) << id;
}

TEST(StationProtocolFrame, LengthFieldIsCheckedBeforeTheBodyIsRead) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        WispFrameStatus status;
    } cases[] = {
        {"empty", {}, WispFrameStatus::Incomplete},
        {"half a header", Hex("04 00 00 00  00 00"), WispFrameStatus::Incomplete},
        {"body not all here", Hex("08 00 00 00  00 00 00 00  03 00 00 00  09"),
         WispFrameStatus::Incomplete},
        {"length 0", Hex("00 00 00 00  00 00 00 00"), WispFrameStatus::BadLength},
        {"length 3", Hex("03 00 00 00  00 00 00 00  81 00 00"), WispFrameStatus::BadLength},
        {"length 1025", Cat({Hex("01 04 00 00  00 00 00 00"), Zeros(1025)}),
         WispFrameStatus::Oversize},
        {"length 2^32-1", Hex("ff ff ff ff  00 00 00 00"), WispFrameStatus::Oversize},
        {"length 1024", Cat({Hex("00 04 00 00  00 00 00 00"), Zeros(1024)}), WispFrameStatus::Ok},
    };
    // used starts at 99 to show that every non-Ok status resets it to 0. Length 0 and length 3 are
    // below the minimum. 1025 is refused even with its body present, while 1024 passes. 0xffffffff
    // is refused before any body is awaited.
    for (const auto& c : cases) {
        WispFrame frame;
        size_t used = 99;
        EXPECT_EQ(ParseWispFrame(c.bytes.data(), c.bytes.size(), frame, used), c.status) << c.what;
        if (c.status != WispFrameStatus::Ok) {
            EXPECT_EQ(used, 0u) << c.what;
        }
    }
}

TEST(StationProtocolFrame, FramesInOneStreamParseInTurn) {
    // Two whole frames followed by three bytes of a third header. Each parse consumes only its own
    // frame, and the leftover bytes give Incomplete.
    auto stream = Cat({EncodeWispFrame(BuildWispEmpty(wisp_read::KeepAliveAckMsg)),
                       Frame(wisp_read::StationStartToneMsg, 8, {{4, 33}}), Hex("08 00 00")});
    size_t at = 0, used = 0;
    WispFrame f;
    WispMessage m;
    ASSERT_EQ(ParseWispFrame(stream.data(), stream.size(), f, used), WispFrameStatus::Ok);
    EXPECT_EQ(f.messageId, wisp_read::KeepAliveAckMsg);
    at += used;
    ASSERT_EQ(ParseWispFrame(stream.data() + at, stream.size() - at, f, used), WispFrameStatus::Ok);
    ASSERT_EQ(DecodeWispMessage(f, m), WispDecodeStatus::Ok);
    EXPECT_EQ(m.tone, 33u);
    at += used;
    EXPECT_EQ(ParseWispFrame(stream.data() + at, stream.size() - at, f, used),
              WispFrameStatus::Incomplete);
}

// ---- Sending over a socket -------------------------------------------------

class StationSender : public ::testing::Test {
protected:
    // fds_[0] is handed to the sender, and the test reads from fds_[1].
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
    void TearDown() override {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    // Loops because a stream recv may return fewer bytes than asked. It stops at end of stream or
    // on error and returns what it got, so size checks catch a shortfall. It blocks if fewer bytes
    // arrive while the peer stays open.
    std::vector<uint8_t> ReadAll(size_t n) {
        std::vector<uint8_t> out(n);
        size_t got = 0;
        while (got < n) {
            ssize_t r = recv(fds_[1], out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += size_t(r);
        }
        out.resize(got);
        return out;
    }
    int fds_[2] = {-1, -1};
    CWispSender sender_;
};

TEST_F(StationSender, SentFramesParseBackToTheirMessages) {
    sender_.SetPrimarySocket(fds_[0]);
    ASSERT_TRUE(sender_.SendRegister("DA010042F005", kIp));
    ASSERT_TRUE(sender_.SendKeepAlive(fds_[0]));
    // Each frame has an 8-byte header: the register body is 40 (0x28) bytes and the keep-alive
    // body is 4 bytes.
    auto bytes = ReadAll(8 + 40 + 8 + 4);
    ASSERT_EQ(bytes.size(), 60u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              Hex("28 00 00 00  00 00 00 00"));
    WispFrame f;
    size_t used = 0;
    ASSERT_EQ(ParseWispFrame(bytes.data(), bytes.size(), f, used), WispFrameStatus::Ok);
    EXPECT_EQ(std::vector<uint8_t>(f.body, f.body + f.bodyLength),
              BuildWispRegister("DA010042F005", kIp));
    // SendRegister goes to the primary socket, while SendKeepAlive is given its descriptor
    // explicitly. Both land on the same socket here, so they arrive in call order.
    ASSERT_EQ(ParseWispFrame(bytes.data() + used, bytes.size() - used, f, used),
              WispFrameStatus::Ok);
    EXPECT_EQ(f.messageId, wisp_send::KeepAliveMsg);
}

TEST_F(StationSender, BufferGrowsForALargeFrameAndStaysWhole) {
    EXPECT_EQ(sender_.BufferSize(), 1024u);
    std::vector<uint8_t> body(2000);
    // i * 7 wraps modulo 256, giving a varied pattern that shows bytes out of order.
    for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7);
    ASSERT_TRUE(sender_.SendMessage(fds_[0], body));
    // The buffer grows to exactly header plus body, 8 + 2000. The header encodes 2000 as d0 07.
    EXPECT_EQ(sender_.BufferSize(), 2008u);
    auto bytes = ReadAll(2008);
    ASSERT_EQ(bytes.size(), 2008u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              Hex("d0 07 00 00  00 00 00 00"));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.end()), body);
    // A smaller frame after it reuses the bigger buffer.
    ASSERT_TRUE(sender_.SendMessage(fds_[0], BuildWispEmpty(wisp_send::KeepAliveMsg)));
    EXPECT_EQ(sender_.BufferSize(), 2008u);
    EXPECT_EQ(ReadAll(8 + 4), Hex("04 00 00 00  00 00 00 00  00 00 00 00"));
}

TEST_F(StationSender, FailsWithoutAPrimaryOrOnAClosedPeer) {
    // Sending fails before any primary socket is set. After the peer is closed, sending fails both
    // through the primary socket and through an explicit descriptor.
    EXPECT_FALSE(sender_.SendOffHook());
    sender_.SetPrimarySocket(fds_[0]);
    close(fds_[1]);
    fds_[1] = -1;
    EXPECT_FALSE(sender_.SendOnHook());
    EXPECT_FALSE(sender_.SendKeepAlive(fds_[0]));
}

}  // namespace
