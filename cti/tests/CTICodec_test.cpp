// Encoder and decoder against frames written out by hand from the wire
// layout, so the two cannot merely agree with each other.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "cti/CTIDecoder.h"
#include "cti/CTIEncoder.h"
#include "cti/CTIFields.h"
#include "cti/CTIFrame.h"
#include "cti/CTIMessages.h"
#include "cti/CTIRender.h"
#include "cti/CTITrace.h"
#include "cti/CTIValidate.h"
#include "cti/ECCElement.h"
#include "cti/ScalarElements.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds frame bytes by hand, most significant byte first, with each helper returning *this so a
// whole frame reads as one chain of calls.
struct Frame {
    Bytes b;
    Frame& u32(uint32_t v) {
        // Shifts 24, 16, 8 and 0, so 0x01020304 is written as 01 02 03 04.
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
        return *this;
    }
    Frame& u16(uint32_t v) {
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Frame& u8(uint32_t v) {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Frame& raw(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // A floating field header in the version's widths.
    Frame& hdr(int version, int tag, int len) {
        // Below version 20 a header is one tag byte and one length byte; from 20 each is two
        // bytes, so a floating field costs 2 or 4 header bytes.
        return version >= 20 ? u16(tag).u16(len) : u8(tag).u8(len);
    }
    Frame& str(int version, int tag, const std::string& s) {
        // The length counts the NUL, so "dlr" is sent with length 4.
        return hdr(version, tag, static_cast<int>(s.size()) + 1).raw(s).u8(0);
    }
    // Prepends the header: body length, then the type.
    Bytes framed(uint32_t type) const {
        // The length word counts only the body, not these 8 header bytes: a 4-byte heartbeat body
        // gives 00 00 00 04, then the type.
        Frame f;
        f.u32(static_cast<uint32_t>(b.size())).u32(type);
        f.b.insert(f.b.end(), b.begin(), b.end());
        return f.b;
    }
};

// Collects every trace line while alive and removes the observer when destroyed, so later tests do
// not write into a dead object.
struct TraceLines {
    TraceLines() { CTISetTraceObserver([this](const std::string& l) { lines.push_back(l); }); }
    ~TraceLines() { CTISetTraceObserver(nullptr); }
    // Matches a substring, so a case can name the stable part of a longer line.
    bool Has(const std::string& part) const {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

std::unique_ptr<BaseMSG> Make(int type) {
    std::unique_ptr<BaseMSG> m = CTICreateMessage(type);
    // EXPECT rather than ASSERT: a missing class is reported, and the caller receives nullptr.
    EXPECT_NE(m, nullptr) << type;
    return m;
}

Bytes Encode(BaseMSG& m, int version) {
    EXPECT_EQ(m.Validate(version), 0)
        << "element " << m.FailingElementId() << "[" << m.FailingOccurrence() << "]";
    // 12500 bytes hold the largest frame: the 8-byte header plus the 12492-byte body limit checked
    // in the malformed cases.
    Bytes out(12500);
    const int n = CTIEncode(m, out.data(), static_cast<int>(out.size()), version, 1023, nullptr, 0);
    EXPECT_GT(n, 0);
    // A failed encode yields an empty vector, so a byte comparison against a golden frame fails
    // visibly.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::unique_ptr<BaseMSG> Decode(const Bytes& frame, int version) {
    return CTIDecode(frame.data(), static_cast<int>(frame.size()), version);
}

// ---- golden frames ----

std::unique_ptr<BaseMSG> OpenReq(int version) {
    // The setters below write the same values, in the same order, as the golden frame's words.
    auto m = Make(3);
    m->SetUINT(1, 1);
    // The id-2 field carries the version the frame is built for, matching the second word of the
    // golden frame.
    m->SetUINT(2, static_cast<uint32_t>(version));
    m->SetUINT(3, 30);
    m->SetUINT(4, 5000);
    m->SetUINT(5, 0x12);
    m->SetUINT(6, 0x7);
    m->SetUINT(7, 0x3FF);
    // The golden frame carries this word only from version 10; below that it is not sent, and
    // decoding leaves it absent.
    m->SetUINT(375, 0);
    m->SetSTRING(432, "dlr");
    const uint8_t pw[] = {'p', 'w'};
    m->SetUNSPEC(433, pw, 2);
    return m;
}

template <typename Extra>
Bytes OpenReqGoldenWith(int version, Extra extra) {
    // The fixed part is written word by word, then the two floating fields, then whatever extra
    // appends; this lets malformed cases add fields to an otherwise good frame.
    Frame f;
    f.u32(1).u32(static_cast<uint32_t>(version)).u32(30).u32(5000).u32(0x12).u32(0x7).u32(0x3FF);
    if (version >= 10) f.u32(0);  // ConfigMsgMask
    f.u32(0).u32(0).u32(0);       // three Reserved words
    f.str(version, 1, "dlr");
    // Raw bytes carry no NUL, so the header length is 2.
    f.hdr(version, 2, 2).raw("pw");
    extra(f);
    return f.framed(3);
}

Bytes OpenReqGolden(int version) {
    return OpenReqGoldenWith(version, [](Frame&) {});
}

class GoldenFrames : public ::testing::TestWithParam<int> {};

// Checks both directions: encoding must produce the hand-written bytes, and decoding those bytes
// must return the values.
TEST_P(GoldenFrames, OpenRequestMatchesTheHandWrittenFrame) {
    const int v = GetParam();
    auto m = OpenReq(v);
    EXPECT_EQ(Encode(*m, v), OpenReqGolden(v));

    auto d = Decode(OpenReqGolden(v), v);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ErrorCode(), 0) << d->FailingElementId();
    EXPECT_TRUE(d->IsValid());
    EXPECT_EQ(d->MessageType(), 3u);
    EXPECT_EQ(d->GetUINT(4), 5000u);
    EXPECT_EQ(d->GetUINT(7), 0x3FFu);
    EXPECT_EQ(d->Present(375), v >= 10 ? 1 : 0);
    EXPECT_STREQ(d->GetSTRING(432), "dlr");
    size_t n = 0;
    const uint8_t* pw = d->GetUNSPEC(433, n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pw), 2), "pw");
}

TEST_P(GoldenFrames, HeartbeatAndCloseMatchTheHandWrittenFrames) {
    const int v = GetParam();
    // Length 4, type 5, then the InvokeID word 01 02 03 04.
    const Bytes heartbeat = {0, 0, 0, 4, 0, 0, 0, 5, 0x01, 0x02, 0x03, 0x04};
    auto hb = Make(5);
    hb->SetUINT(1, 0x01020304);
    EXPECT_EQ(Encode(*hb, v), heartbeat);
    auto conf = heartbeat;
    // Byte 7 is the low byte of the type, so this turns the request into type 6 with the same
    // body.
    conf[7] = 6;
    auto d = Decode(conf, v);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->IsValid());
    EXPECT_EQ(d->MessageType(), 6u);
    EXPECT_EQ(d->GetUINT(1), 0x01020304u);

    // An 8-byte body: InvokeID 9, then 0x11 for the field with id 12.
    const Bytes close = {0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 0x11};
    auto c = Make(7);
    c->SetUINT(1, 9);
    c->SetUINT(12, 0x11);
    EXPECT_EQ(Encode(*c, v), close);
    auto dc = Decode(close, v);
    ASSERT_NE(dc, nullptr);
    EXPECT_TRUE(dc->IsValid());
    EXPECT_EQ(dc->GetUINT(12), 0x11u);
}

// The confirmation's fixed part grows with the version: 16, 22, 26, 30, 32 bytes.
TEST_P(GoldenFrames, OpenConfirmationFixedPartFollowsTheVersion) {
    const int v = GetParam();
    Frame f;
    f.u32(1).u32(0x10);            // InvokeID, ServiceMask
    if (v >= 5) f.u32(77);         // MonitorID
    f.u32(0);                      // PGStatus
    if (v >= 6) f.u32(0x5F000000); // CCTimestamp
    if (v >= 5) f.u16(1);          // PeripheralOnline
    f.u16(17).u16(3);              // PeripheralType, AgentState
    if (v >= 19) f.u32(0xFFFFFFFF);  // DepartmentID
    if (v >= 24) f.u16(1);         // SessionType
    const size_t fixed = f.b.size();
    // The fixed part is 16 bytes at versions 2 to 4. MonitorID and PeripheralOnline add 6 (22 at
    // version 5), CCTimestamp adds 4 (26 from 6), DepartmentID adds 4 (30 from 19), and
    // SessionType adds 2 (32 at 24).
    EXPECT_EQ(fixed, v <= 4 ? 16u : v == 5 ? 22u : v <= 18 ? 26u : v <= 23 ? 30u : 32u);
    f.str(v, 4, "5025");           // AgentExtension
    auto d = Decode(f.framed(4), v);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ErrorCode(), 0) << d->FailingElementId();
    EXPECT_EQ(d->GetUSHORT(10), 17u);
    EXPECT_EQ(d->GetUSHORT(11), 3u);
    EXPECT_STREQ(d->GetSTRING(435), "5025");
    // Element 87 is present only from version 5, where the layout first includes it.
    EXPECT_EQ(d->Present(87), v >= 5 ? 1 : 0);
    // And back: the same bytes come out of the encoder.
    EXPECT_EQ(Encode(*d, v), f.framed(4));
}

// Versions around each boundary: 2 is the lowest, 4 comes before the confirmation grows, 19 and 20
// sit on either side of the header widening, and 24 is the highest.
INSTANTIATE_TEST_SUITE_P(Versions, GoldenFrames, ::testing::Values(2, 4, 19, 20, 24));

// ---- round trips ----

// Every field of every message class filled, sent, read back and rendered at
// each version the class exists in.
TEST(CTIRoundTrip, EveryMessageClassAtEveryVersion) {
    int count = 0;
    const int* types = CTIMessageClassTypes(&count);
    for (const int type : std::vector<int>(types, types + count)) {
        if (type == 241) continue;  // has a class, but is refused when received
        for (int v = 2; v <= 24; ++v) {
            auto m = Make(type);
            // A class is not tried at versions before it exists.
            if (v < m->MinVersion()) continue;
            // A receiver of an old version refuses types and tags beyond its
            // range, even where a message's own table is older.
            const ctiframe::VersionLimits limits = ctiframe::LimitsFor(v);
            if (type > limits.maxType) continue;
            // Texts of digits, raw bytes, and numbers 1 where a field takes
            // it (else 0), so that every field passes its own rule.
            int k = 1;
            // k counts fields in list order and gives each a different value; for example, the
            // fifth field's text is "105".
            for (BaseElement* e = m->Head(); e; e = e->Next(), ++k) {
                // Floating fields with a tag above the version's highest stay unset, so the frame
                // carries no tag the receiver would refuse. Fixed fields are filled whatever their
                // tag.
                if (!e->IsFixedPart() && static_cast<int>(CTIElementTag(e->ElementId())) > limits.maxTag)
                    continue;
                switch (e->Kind()) {
                    case CTIKind::kSTRING:
                        static_cast<STRINGElement*>(e)->Set(std::to_string(100 + k).c_str());
                        // If the digits break the field's own rule, the field falls back to "1".
                        if (CTIValidateField(*e, v) != 0) static_cast<STRINGElement*>(e)->Set("1");
                        break;
                    case CTIKind::kUNSPEC: {
                        // A fixed one has its whole width.
                        const uint8_t bytes[] = {1, 2, static_cast<uint8_t>(k), 0, 0, 0, 0, 0};
                        // A fixed raw field gets Size() bytes; a floating one gets 3.
                        static_cast<UNSPECElement*>(e)->SetData(bytes, e->IsFixedPart() ? e->Size() : 3);
                        break;
                    }
                    case CTIKind::kECC:
                        static_cast<ECCElement*>(e)->Set("user.var", std::to_string(k).c_str());
                        static_cast<ECCElement*>(e)->Set("user.arr", 3, "x");
                        break;
                    case CTIKind::kTASKID:
                        static_cast<TaskIDType*>(e)->Set(1, 2, static_cast<uint32_t>(k));
                        break;
                    default:
                        e->SetNumber(1);
                        // A field that refuses 1 takes 0.
                        if (CTIValidateField(*e, v) != 0) e->SetNumber(0);
                }
            }
            // For type 3, the id-2 field must equal the version, as in OpenReq.
            if (type == 3) m->SetUINT(2, static_cast<uint32_t>(v));
            // A monitor names a call or a device, not both.
            if (type == 93) m->SetUSHORT(88, 0xFFFF);
            // Nested entries: every record, one entry each, as its count says.
            if (!CTINestedBlocks(type).empty()) m->SetUSHORT(379, 10);
            // For each nested block, only occurrences that are a multiple of the block size stay
            // present. With a block of 10, occurrences 0, 10, 20 keep their entries and 1 to 9 are
            // cleared.
            for (const CTINestedBlock& b : CTINestedBlocks(type)) {
                for (BaseElement* e = m->Head(); e; e = e->Next())
                    for (int i = 0; i < b.itemCount; ++i)
                        if (e->ElementId() == b.items[i] && e->Occurrence() % b.block != 0)
                            e->SetPresent(false);
            }
            // The context counts agree with the context.
            if (m->FindElement(163, 0, false)) {
                // The context holds one variable and one array entry, so both counts are set to 1.
                m->SetUSHORT(163, 1);
                m->SetUSHORT(164, 1);
            }
            // A class that fails validation is reported and that version skipped, so the loop
            // still covers the remaining classes.
            if (m->Validate(v) != 0) {
                ADD_FAILURE() << "type " << type << " v" << v << " element " << m->FailingElementId();
                continue;
            }
            Bytes frame(12500);
            const int n = CTIEncode(*m, frame.data(), 12500, v, 1023, nullptr, CTI_ENCODE_REMASKS);
            ASSERT_GT(n, 0) << type << " v" << v;
            frame.resize(static_cast<size_t>(n));
            auto d = Decode(frame, v);
            ASSERT_NE(d, nullptr) << type << " v" << v;
            ASSERT_EQ(d->ErrorCode(), 0) << type << " v" << v << " element " << d->FailingElementId();
            BaseElement* b = d->Head();
            // The decoded message is built from the same class, so its element list is walked in
            // step with the original.
            for (BaseElement* a = m->Head(); a; a = a->Next(), b = b->Next()) {
                ASSERT_NE(b, nullptr);
                // A field counts as sent only if it is present and exists at this version; after
                // decoding, presence must match exactly that.
                const bool sent = a->MinVersion() <= v && a->IsPresent();
                EXPECT_EQ(b->IsPresent(), sent) << type << " v" << v << " " << a->Name();
                if (!sent) continue;
                std::string ta, tb;
                a->ToStringValue(ta);
                b->ToStringValue(tb);
                if (a->ElementId() == 437 && v <= 5) continue;  // cut to 11 characters
                EXPECT_EQ(ta, tb) << type << " v" << v << " " << a->Name();
            }
            // Its text names the type and every field it carries, in list order.
            std::string text, expected = std::string("MsgType:") + BaseMSG::MessageTypeName(type) + " (";
            // The expected text is built from CTIFieldText of each field that exists at v, in list
            // order.
            m->ToString(text, v);
            for (BaseElement* a = m->Head(); a; a = a->Next())
                if (a->MinVersion() <= v) CTIFieldText(*a, expected);
            EXPECT_EQ(text, expected + ")") << type << " v" << v;
            // The encoder writes exactly what it reads back.
            Bytes again(12500);
            // The decoded message is marked valid directly because the encoder refuses unvalidated
            // ones. It must encode to the same length and bytes.
            d->SetValid(1);
            EXPECT_EQ(CTIEncode(*d, again.data(), 12500, v, 1023, nullptr, CTI_ENCODE_REMASKS), n);
            again.resize(static_cast<size_t>(n));
            EXPECT_EQ(again, frame) << type << " v" << v;
        }
    }
}

// The fixed part of each message and version has the length that the message
// tables give: a frame of exactly that body leaves nothing over (error 2
// would mean a field too many or too few).
TEST(CTIDecoder, FixedPartLengthsFollowTheMessageTables) {
    struct Row {
        int type;
        int from, to;
        size_t length;
    };
    // Each row gives a type, an inclusive version range, and the fixed-part length at those
    // versions.
    const Row rows[] = {
        {3, 2, 9, 40},   {3, 10, 24, 44},  {4, 2, 4, 16},   {4, 5, 5, 22},   {4, 6, 18, 26},
        {4, 19, 23, 30}, {4, 24, 24, 32},  {5, 2, 24, 4},   {7, 2, 24, 8},   {1, 2, 24, 8},
        {9, 2, 2, 32},   {9, 3, 4, 36},    {9, 5, 6, 40},   {9, 7, 9, 50},   {9, 10, 24, 54},
        {30, 2, 2, 22},  {30, 3, 4, 24},   {30, 5, 5, 28},  {30, 6, 7, 30},  {30, 8, 8, 34},
        {30, 9, 9, 56},  {30, 10, 18, 58}, {30, 19, 24, 62},
    };
    for (const Row& r : rows) {
        for (int v = r.from; v <= r.to; ++v) {
            // One byte short, exact, and one byte over: only the exact length avoids error 2.
            for (size_t len : {r.length - 1, r.length, r.length + 1}) {
                Frame f;
                f.b.assign(len, 0);
                auto m = Decode(f.framed(static_cast<uint32_t>(r.type)), v);
                ASSERT_NE(m, nullptr);
                EXPECT_EQ(m->ErrorCode() == 2, len != r.length)
                    << "type " << r.type << " v" << v << " body " << len << " error " << m->ErrorCode();
            }
        }
    }
}

// ---- encoder rules ----

TEST(CTIEncoder, RefusesInvalidOldAndRoomlessMessages) {
    TraceLines trace;
    auto m = Make(5);
    m->SetUINT(1, 1);
    uint8_t buf[16];
    EXPECT_EQ(CTIEncode(*m, buf, sizeof buf, 24, 1023, nullptr, 0), -1);  // not validated
    EXPECT_TRUE(trace.Has("BaseMSG::Encode - HEARTBEAT_REQ Message not valid"));
    ASSERT_EQ(m->Validate(24), 0);
    // 7 bytes cannot hold the 8-byte header.
    EXPECT_EQ(CTIEncode(*m, buf, 7, 24, 1023, nullptr, 0), -1);
    EXPECT_TRUE(trace.Has("No room for 8 byte message header, 7 bytes left."));
    EXPECT_EQ(CTIEncode(*m, buf, 11, 24, 1023, nullptr, 0), -1);  // one byte short
    EXPECT_EQ(CTIEncode(*m, buf, 12, 24, 1023, nullptr, 0), 12);  // exactly enough
    // Version 1 is refused even with enough room and a validated message.
    EXPECT_EQ(CTIEncode(*m, buf, 12, 1, 1023, nullptr, 0), -1);
    EXPECT_TRUE(trace.Has("Message not valid in version 1"));
}

TEST(CTIEncoder, FloatingHeadersWidenAtVersion20) {
    auto at = [](int v) {
        // Both encodings use OpenReq(19), so the id-2 field is 19 in each and only the header
        // widths differ.
        auto m = OpenReq(19);
        return Encode(*m, v);
    };
    const Bytes v19 = at(19), v20 = at(20);
    // Two floating fields: 2 more header bytes each from version 20.
    EXPECT_EQ(v20.size(), v19.size() + 4);
    // The fixed part, which ends at byte 8 + 44, is identical at both versions; only the headers
    // after it grow.
    EXPECT_EQ(Bytes(v19.begin() + 12, v19.begin() + 8 + 44), Bytes(v20.begin() + 12, v20.begin() + 8 + 44));
}

// ---- malformed frames ----

struct Malformed {
    const char* what;
    Bytes frame;
    int version;
    bool message;      // a message comes back (else nullptr)
    int error;         // its error code
    uint32_t element;  // its failing element
    const char* line;  // a trace line to expect
};

// A frame of the given type whose body is n zero bytes.
Bytes Body(size_t n, uint32_t type) { Frame f; f.b.assign(n, 0); return f.framed(type); }

std::vector<Malformed> MalformedCases() {
    std::vector<Malformed> c;
    c.push_back({"7-byte buffer", Bytes(7, 0), 24, false, 0, 0,
                 "No room for 8 byte message header, 7 bytes left."});
    {
        // 12492 bytes is the largest body version 24 accepts. Decoding proceeds, but the first
        // floating tag read is 0, which gives error 3.
        Bytes b = Body(12492, 5);  // invoke id 0, then zero tags
        c.push_back({"largest body at 24", b, 24, true, 3, 0, "Invalid floating field tag 0"});
    }
    c.push_back({"body over the limit at 24", Body(12493, 5), 24, false, 0, 0,
                 "Invalid message length of 12493, maximum:12492"});
    // At version 2 the limit is 2053, and one byte more returns nullptr.
    c.push_back({"largest body at 2", Body(2053, 5), 2, true, 3, 0, nullptr});
    c.push_back({"body over the limit at 2", Body(2054, 5), 2, false, 0, 0,
                 "Invalid message length of 2054, maximum:2053"});
    // Version 4 accepts the 12492-byte body, just as version 24 does.
    c.push_back({"version 4 takes the newest limits", Body(12492, 5), 4, true, 3, 0, nullptr});
    {
        Frame f;
        // The length word 0xFFFFFFFF is read as the signed value -1.
        f.u32(0xFFFFFFFF).u32(5).u32(1);
        c.push_back({"negative body length", f.b, 24, false, 0, 0, "Invalid message length of -1"});
    }
    {
        Bytes b = Frame().u32(1).framed(5);
        // Dropping the last byte leaves 3 of the 4 body bytes the header announces.
        b.pop_back();
        c.push_back({"body longer than the buffer", b, 24, false, 0, 0,
                     "Message length of 4 exceeds buffer size (3)"});
    }
    c.push_back({"type 0", Frame().u32(1).framed(0), 24, false, 0, 0, "Invalid version 24 message type 0"});
    // Only part of the line is matched, because the case is identified by the type alone.
    c.push_back({"type 283", Frame().u32(1).framed(283), 24, false, 0, 0, "message type 283"});
    // Type 211 is refused at version 9.
    c.push_back({"type 211 at 9", Frame().u32(1).framed(211), 9, false, 0, 0,
                 "Invalid version 9 message type 211"});
    c.push_back({"type 70", Frame().u32(1).framed(70), 24, false, 0, 0,
                 "Message type 70 (QUERY_DO_NOT_DISTURB_REQ) not yet implemented"});
    // 241 has a class but is refused on receipt, which is also why the round-trip test skips it.
    c.push_back({"type 241", Frame().u32(1).framed(241), 24, false, 0, 0, "Invalid message type 241"});
    // Only 2 of InvokeID's 4 bytes arrive, giving error 2 on element 1.
    c.push_back({"short fixed part", Frame().u16(1).framed(5), 24, true, 2, 1, "Decode length error"});
    // Tag 54 maps to no element here, so error 26 names element 0.
    c.push_back({"tag without an element", Frame().u32(1).hdr(24, 54, 1).u8(0).framed(6), 24, true, 26,
                 0, nullptr});
    // Tag 1 (element 432) is a real field, but type 8 does not carry it.
    c.push_back({"tag the message does not carry", Frame().u32(1).str(24, 1, "x").framed(8), 24, true,
                 26, 432, nullptr});
    // Type 1 holds one field with tag 7 (element 477), so a second one gives error 26.
    c.push_back({"second field of a single element",
                 Frame().u32(1).u32(0).str(24, 7, "a").str(24, 7, "b").framed(1), 24, true, 26, 477,
                 nullptr});
    // At version 2, tag 48 is above the highest allowed tag, giving error 3.
    c.push_back({"tag above the version's highest", Frame().u32(1).u32(0).hdr(2, 48, 1).u8(0).framed(1), 2,
                 true, 3, 0, "Invalid floating field tag 48 (0x30) in message"});
    // Tag 400 follows a good field, and the trace line names that preceding field.
    c.push_back({"bad tag after a field",
                 Frame().u32(1).u32(0).str(24, 7, "a").hdr(24, 400, 0).str(24, 217, "z").framed(1), 24, true, 3,
                 0, "Invalid floating field tag 400 (0x190) following TEXT_TAG[1] field in message"});
    // Element 720 needs a later version than 20, so receiving it at 20 gives error 49.
    c.push_back({"field newer than the version",
                 OpenReqGoldenWith(20, [](Frame& f) { f.str(20, 308, "id"); }), 20, true, 49, 720, nullptr});
    // A text needs at least its NUL, so length 0 gives error 23.
    c.push_back({"string field of length 0", Frame().u32(1).u32(0).hdr(24, 7, 0).framed(1), 24, true, 23,
                 477, nullptr});
    // One trailing byte cannot hold a version-19 header of 2 bytes, giving error 2.
    c.push_back({"one byte after the last field at 19", Frame().u32(1).u32(0).str(19, 7, "a").u8(9).framed(1),
                 19, true, 2, 0, nullptr});
    // At version 24 a header is 4 bytes, so 2 or 3 leftover bytes give error 2.
    c.push_back({"truncated header at 24 (2 bytes)", Frame().u32(1).u32(0).u16(7).framed(1), 24, true, 2, 0,
                 nullptr});
    c.push_back({"truncated header at 24 (3 bytes)", Frame().u32(1).u32(0).u16(7).u8(0).framed(1), 24, true,
                 2, 0, nullptr});
    // A length of 200 with 2 bytes left fails that field with 23 instead of reading past the body.
    c.push_back({"field length past the body", Frame().u32(1).u32(0).hdr(24, 7, 200).raw("ab").framed(1), 24,
                 true, 23, 477, nullptr});
    // A number field whose length is not its width is a bad field, and the
    // fields after it are still read in step.
    c.push_back({"number of the wrong length",
                 OpenReqGoldenWith(24, [](Frame& f) { f.hdr(24, 97, 6).u32(7).u16(0).str(24, 3, "sig"); }), 24,
                 true, 23, 525, nullptr});
    // Each case is decoded on its own, with a fresh trace capture.
    return c;
}

TEST(CTIDecoder, MalformedFramesGiveTheirErrorsWithoutCrashing) {
    for (const Malformed& c : MalformedCases()) {
        TraceLines trace;
        auto m = CTIDecode(c.frame.data(), static_cast<int>(c.frame.size()), c.version);
        EXPECT_EQ(m != nullptr, c.message) << c.what;
        // A case expecting no message only checks that nullptr came back.
        if (m && c.message) {
            EXPECT_EQ(m->ErrorCode(), c.error) << c.what;
            EXPECT_EQ(m->FailingElementId(), c.element) << c.what;
            EXPECT_FALSE(m->IsValid()) << c.what;
        }
        if (c.line) {
            EXPECT_TRUE(trace.Has(c.line)) << c.what;
        }
    }
}

}  // namespace

namespace {

// ---- the older layout of type 91 ----

Bytes OldDTMFFrame(int v) {
    Frame f;
    // The fixed part ends in a 2-byte field, making it 18 bytes; the floating fields follow in the
    // version's header widths.
    f.u32(5).u32(6).u32(7).u16(0).u16(300).u16(4);  // CallMannerType 4 where PauseDuration would be
    f.str(v, 25, "dev").str(v, 67, "123");
    return f.framed(91);
}

TEST(CTIDecoder, OlderDTMFLayoutIsRecognisedBelowVersion20) {
    // At version 19 this frame decodes without error, and each value lands in its older-layout
    // field.
    auto m = Decode(OldDTMFFrame(19), 19);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ErrorCode(), 0) << m->FailingElementId();
    EXPECT_EQ(m->GetUINT(1), 5u);
    EXPECT_EQ(m->GetUINT(14), 7u);
    EXPECT_EQ(m->GetUSHORT(81), 300u);
    EXPECT_EQ(m->GetUINT(82), 4u);  // the older CallMannerType
    EXPECT_STREQ(m->GetSTRING(455), "dev");
    EXPECT_STREQ(m->GetSTRING(500), "123");

    // From version 20 the byte before the floating part is a tag's high byte:
    // the frame is read in the current layout.
    auto wide = Decode(OldDTMFFrame(20), 20);
    ASSERT_NE(wide, nullptr);
    // Read as a 4-byte field, the old 2-byte value 4 and the first header's tag bytes 00 19
    // combine into (4 << 16) | 25.
    EXPECT_EQ(wide->GetUINT(82), (4u << 16) | 25u);
    EXPECT_NE(wide->ErrorCode(), 0);
}

TEST(CTIDecoder, CurrentDTMFLayoutStaysCurrent) {
    Frame f;
    // The last byte of this 4-byte value, 25, equals the first floating tag, yet the frame must
    // still be read in the current layout.
    f.u32(5).u32(6).u32(7).u16(0).u16(300).u32(25);  // a PauseDuration that ends in 25
    f.str(19, 25, "dev").str(19, 67, "1");
    auto m = Decode(f.framed(91), 19);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ErrorCode(), 0);
    EXPECT_EQ(m->GetUINT(82), 25u);
}

// ---- the floating part ----

TEST(CTIDecoder, FieldsAfterABadFieldAreStillRead) {
    // Tag 97 arrives with length 6 (a 4-byte number and 2 spare bytes). All 6 bytes are stepped
    // over, and the field with tag 3 after them is read.
    auto m = Decode(OpenReqGoldenWith(24, [](Frame& f) {
                        f.hdr(24, 97, 6).u32(7).u16(0).str(24, 3, "sig");
                    }),
                    24);
    ASSERT_NE(m, nullptr);
    // The failure on the bad field is recorded, and the message is still returned.
    EXPECT_EQ(m->ErrorCode(), 23);
    EXPECT_EQ(m->Present(525), 0);
    EXPECT_STREQ(m->GetSTRING(434), "sig");
}

TEST(CTIDecoder, LaterFieldErrorsOverwriteEarlierOnes) {
    Frame f;
    f.u32(1).u32(0).hdr(24, 7, 0).str(24, 1, "x");  // 23 on CTIText, then 26 on ClientID
    auto m = Decode(f.framed(1), 24);
    ASSERT_NE(m, nullptr);
    // ErrorCode holds the last failure, 26 on element 432, not the first one, 23.
    EXPECT_EQ(m->ErrorCode(), 26);
    EXPECT_EQ(m->FailingElementId(), 432u);
}

// ---- regrouping ----

class TerminalMSG : public BaseMSG {
public:
    // One NumRecords field, then for each of 10 records a NumInstruments with occurrence r and ten
    // AgentInstrument slots with occurrences r*10 to r*10+9.
    TerminalMSG() : BaseMSG(24) {
        SetMessageType(276);
        Append(CTICreateElement(CTIElementClass::NumRecords, true, true));
        for (int r = 0; r < 10; ++r) {
            Append(CTICreateElement(CTIElementClass::NumInstruments, false, true)).SetOccurrence(r);
            for (int j = 0; j < 10; ++j) {
                Append(CTICreateElement(CTIElementClass::AgentInstrument, false, true))
                    .SetOccurrence(r * 10 + j);
            }
        }
    }
};

TEST(CTIRegroup, MovesItemsIntoTheirRecordBlocks) {
    TerminalMSG m;
    // Two records, holding 2 and 3 instruments.
    m.SetUSHORT(379, 2);
    m.SetUSHORT(717, 2, 0);
    m.SetUSHORT(717, 3, 1);
    const char* items[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 5; ++i) m.SetSTRING(437, items[i], i);
    // The five texts set flat at occurrences 0 to 4 are moved so that record 0 holds a and b at 0
    // and 1, and record 1 holds c, d and e at 10 to 12.
    CTIRegroup(m);
    EXPECT_EQ(m.ErrorCode(), 0);
    EXPECT_STREQ(m.GetSTRING(437, 0), "a");
    EXPECT_STREQ(m.GetSTRING(437, 1), "b");
    EXPECT_STREQ(m.GetSTRING(437, 10), "c");
    EXPECT_STREQ(m.GetSTRING(437, 12), "e");
    // The slots the items left, and those never used, read as absent.
    for (int occ : {2, 3, 4, 9, 13, 19}) EXPECT_EQ(m.Present(437, occ), 0) << occ;
}

TEST(CTIRegroup, CountsBeyondTheMessageAreRefused) {
    for (int variant = 0; variant < 2; ++variant) {
        TerminalMSG m;
        // Either count beyond the ten slots the message has fails with 25 on element 717, and the
        // items stay where they were.
        m.SetUSHORT(379, variant == 0 ? 1 : 11);
        m.SetUSHORT(717, variant == 0 ? 11 : 1, 0);
        m.SetSTRING(437, "a", 0);
        CTIRegroup(m);
        EXPECT_EQ(m.ErrorCode(), 25) << variant;
        EXPECT_EQ(m.FailingElementId(), 717u) << variant;
        EXPECT_STREQ(m.GetSTRING(437, 0), "a");
    }
}

}  // namespace

namespace {

class DataMSG : public BaseMSG {
public:
    DataMSG() : BaseMSG(2) {
        SetMessageType(79);
        Append(m_invokeId);
        Append(m_data);
        Append(m_text);
    }
    CTIField::InvokeID m_invokeId{true, true};
    CTIField::QueryDeviceData m_data;
    CTIField::CTIText m_text;
};

// Below version 20 only the data-structure field (tag 74) has a 2-byte length.
TEST(CTIDecoder, DataStructureHeaderIsThreeBytesBelowVersion20) {
    for (int v : {19, 20}) {
        DataMSG m;
        m.SetUINT(1, 1);
        std::vector<uint8_t> data(300, 0xAB);
        // 300 is 0x012C, so the length is written as the bytes 1 and 44.
        m.SetDataStructure(503, data.data(), data.size());
        m.SetSTRING(477, "t");
        ASSERT_EQ(CTIValidateMessage(m, v, CTIValidation::kSend), 0);
        Bytes frame(12500);
        const int n = CTIEncode(m, frame.data(), 12500, v, 1023, nullptr, 0);
        // The 8-byte header and 4-byte InvokeID, then: below 20, a 3-byte header, 300 data bytes,
        // a 2-byte header and "t" with its NUL; from 20, both headers are 4 bytes.
        ASSERT_EQ(n, 8 + 4 + (v < 20 ? 3 + 300 + 2 + 2 : 4 + 300 + 4 + 2)) << v;
        frame.resize(static_cast<size_t>(n));
        // The data-structure header starts right after the frame header and InvokeID, at byte 12.
        const Bytes header(frame.begin() + 12, frame.begin() + 12 + (v < 20 ? 3 : 4));
        EXPECT_EQ(header, v < 20 ? Bytes({74, 1, 44}) : Bytes({0, 74, 1, 44})) << v;

        // Read back: the header as a whole, and nothing of a cut one.
        int tag = 0, len = 0;
        const uint8_t* p = frame.data() + 12;
        // Returns the number of header bytes consumed: 3 below 20, 4 from 20.
        EXPECT_EQ(ctiframe::GetFloatingHeader(p, n - 12, v, &tag, &len), v < 20 ? 3 : 4);
        EXPECT_EQ(tag, 74);
        EXPECT_EQ(len, 300);
        // Sentinel values show what a cut-short header leaves untouched.
        tag = len = -1;
        EXPECT_EQ(ctiframe::GetFloatingHeader(p, v < 20 ? 2 : 3, v, &tag, &len), 0);
        EXPECT_EQ(tag, v < 20 ? 74 : -1);  // below 20 the tag byte tells the width
        EXPECT_EQ(len, -1);
    }
}

TEST(CTIFrame, BodyLengthsThatCannotBeAFrame) {
    // An empty body is acceptable, and 12492 is the largest acceptable body.
    EXPECT_TRUE(ctiframe::BodyLengthAcceptable(0));
    EXPECT_TRUE(ctiframe::BodyLengthAcceptable(12492));
    EXPECT_FALSE(ctiframe::BodyLengthAcceptable(12493));
    EXPECT_FALSE(ctiframe::BodyLengthAcceptable(-1));
}

}  // namespace

namespace {

// Both CTI sides decode on their own receive threads at the same time.
TEST(CTIDecoder, TwoThreadsDecodeAtOnce) {
    const Bytes good = OpenReqGolden(24);
    // The same frame as in LaterFieldErrorsOverwriteEarlierOnes, which must give 26 on every
    // decode.
    const Bytes bad = Frame().u32(1).u32(0).hdr(24, 7, 0).str(24, 1, "x").framed(1);
    // Each thread decodes both frames 500 times and counts the rounds where both results are
    // right; any interference shows as a count below 500.
    auto work = [&](int* ok) {
        for (int i = 0; i < 500; ++i) {
            auto a = Decode(good, 24);
            auto b = Decode(bad, 24);
            if (a && a->IsValid() && b && b->ErrorCode() == 26) ++*ok;
        }
    };
    int ok1 = 0, ok2 = 0;
    std::thread t1(work, &ok1), t2(work, &ok2);
    t1.join();
    t2.join();
    EXPECT_EQ(ok1, 500);
    EXPECT_EQ(ok2, 500);
}

}  // namespace

namespace {

class TaskMSG : public BaseMSG {
public:
    TaskMSG() : BaseMSG(2) {
        SetMessageType(30);
        Append(m_invokeId);
        Append(m_task);
        Append(m_text);
    }
    CTIField::InvokeID m_invokeId{true, true};
    CTIField::FltTaskID m_task;
    CTIField::CTIText m_text;
};

// A task-id field reads 12 bytes whatever its length; the field's own length
// bounds it here, so a wrong length fails that field alone and the next field
// is read in step.
TEST(CTIDecoder, FloatingTaskIDIsBoundByItsFieldLength) {
    for (int len : {4, 12, 16}) {
        Frame f;
        // Tag 258 with a length of 4, 12 or 16, followed by that many bytes numbered from 1.
        f.u32(1).hdr(24, 258, len);
        for (int i = 0; i < len; ++i) f.u8(static_cast<uint32_t>(i + 1));
        f.str(24, 7, "after");
        TaskMSG m;
        // CTIDecodeBody reads a body without the 8-byte frame header into a message built
        // beforehand.
        CTIDecodeBody(m, f.b.data(), static_cast<int>(f.b.size()), 24);
        uint32_t w0 = 0, w1 = 0, w2 = 0;
        if (len == 12) {
            EXPECT_EQ(m.ErrorCode(), 0);
            EXPECT_EQ(m.GetTaskID(670, w0, w1, w2, 0), 1);
            // Bytes 1 to 12 are read most significant first: w0 from 01 02 03 04, w2 from 09 0A 0B
            // 0C.
            EXPECT_EQ(w0, 0x01020304u);
            EXPECT_EQ(w2, 0x090A0B0Cu);
        } else {
            EXPECT_EQ(m.ErrorCode(), 23) << len;
            EXPECT_EQ(m.FailingElementId(), 670u) << len;
            EXPECT_EQ(m.GetTaskID(670, w0, w1, w2, 0), 0) << len;
        }
        EXPECT_STREQ(m.GetSTRING(477), "after") << len;
    }
}

}  // namespace

namespace {

class ContextMSG : public BaseMSG {
public:
    ContextMSG() : BaseMSG(2) {
        SetMessageType(25);
        Append(m_invokeId);
        Append(m_ecc);
    }
    CTIField::InvokeID m_invokeId{true, true};
    CTIField::ExpandedCallContxt m_ecc;
};

// Every context field of tags 82 and 83 goes into the one context element; a
// bad one fails alone and keeps the entries read before it.
TEST(CTIDecoder, ContextFieldsAllJoinTheOneContext) {
    for (int v : {19, 24}) {
        Frame f;
        f.u32(1);
        // A tag-82 field holds the name, a NUL, the value and a NUL: 4 bytes for "a" and "1".
        f.hdr(v, 82, 4).raw("a").u8(0).raw("1").u8(0);
        // A tag-83 field starts with an index byte (2 here) before the name and value, making it 5
        // bytes.
        f.hdr(v, 83, 5).u8(2).raw("b").u8(0).raw("2").u8(0);
        f.hdr(v, 82, 4).raw("c").u8(0).raw("3").u8(0);
        f.hdr(v, 83, 0);  // no room for the index byte
        ContextMSG m;
        CTIDecodeBody(m, f.b.data(), static_cast<int>(f.b.size()), v);
        EXPECT_EQ(m.ErrorCode(), 23) << v;
        // The failure is on element 511, the one context element, yet the entries a, b and c read
        // before it are kept.
        EXPECT_EQ(m.FailingElementId(), 511u) << v;
        EXPECT_STREQ(m.GetECC(511, "a", 0), "1") << v;
        EXPECT_STREQ(m.GetECC(511, "b", 2, 0), "2") << v;
        EXPECT_STREQ(m.GetECC(511, "c", 0), "3") << v;
    }
}

}  // namespace
