/*
 * Tests for encoding, decoding and rendering single-value CTI elements. Fixed-part values are
 * written big-endian with no header. Floating fields get a tag and length header whose width
 * depends on the protocol version: one byte each up to version 19 and two bytes each from version
 * 20. The tests also cover exact room checks, absent fields that write nothing, decode length
 * rules with the exact trace lines they log, and per-version truncation, caps and mask narrowing
 * on the send side. They finish with the text forms and the hiding switches.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cti/tests/CTITestSupport.h"

namespace {
using Bytes = std::vector<uint8_t>;

// Encodes into a buffer of exactly `room` bytes plus a guard that must stay untouched.
Bytes EncodeWithRoom(BaseElement& e, int room, int version, int* result) {
    // Four guard bytes of 0xEE follow the room, but Encode is told only `room`, so any write past
    // the room shows up as a changed guard.
    Bytes buf(static_cast<size_t>(room) + 4, 0xEE);
    *result = e.Encode(buf.data(), room, version);
    // Only the first guard byte is checked; a write of exactly one byte too many is the case it
    // catches.
    EXPECT_EQ(buf[static_cast<size_t>(room)], 0xEE) << "wrote past the room";
    // A failed (-1) or empty (0) encode leaves an empty vector, so tests can compare whole byte
    // sequences either way.
    buf.resize(*result > 0 ? static_cast<size_t>(*result) : 0);
    return buf;
}

// 200 bytes of room holds every field encoded through this helper, the largest being 4 + 101 bytes
// for LoginName at version 20.
Bytes Encode(BaseElement& e, int version) {
    int n;
    return EncodeWithRoom(e, 200, version, &n);
}
}  // namespace

// Each type writes its own natural width: 4 bytes for 32-bit values, 2 for PeripheralType, 1 for
// UpdateType, 2 for the boolean Priority and 12 for the three words of a task id.
TEST(ScalarCodec, FixedPartValuesBigEndian) {
    CTIField::InvokeID u;  // fixed part: no header
    u.Set(0x01020304);
    EXPECT_EQ(Encode(u, 24), (Bytes{1, 2, 3, 4}));
    CTIField::ServiceNumber all;
    all.Set(0xFFFFFFFF);
    EXPECT_EQ(Encode(all, 24), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    CTIField::QELServiceID i;
    i.Set(-2);
    // -2 goes out as its two's-complement bytes, FF FF FF FE.
    EXPECT_EQ(Encode(i, 24), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
    CTIField::PeripheralType s;
    s.Set(0xABCD);
    EXPECT_EQ(Encode(s, 24), (Bytes{0xAB, 0xCD}));
    CTIField::UpdateType c;
    c.Set(0x7F);
    EXPECT_EQ(Encode(c, 24), (Bytes{0x7F}));
    CTIField::Priority b;
    b.Set(1);
    EXPECT_EQ(Encode(b, 24), (Bytes{0, 1}));
    CTIField::TaskID t;
    t.Set(1, 2, 3);
    EXPECT_EQ(Encode(t, 24), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}));
    std::string text;
    t.ToStringValue(text);
    EXPECT_EQ(text, "1/2/3");
    // The fourth argument of FormatTaskID is the base: in base 16, 255 gives "ff" and 16 gives
    // "10".
    EXPECT_EQ(TaskIDType::FormatTaskID(1, 2, 3, 10), "1/2/3");
    EXPECT_EQ(TaskIDType::FormatTaskID(255, 16, 0, 16), "ff/10/0");
}

// At version 19 the header is a 1-byte tag and a 1-byte length; at 20 and above both take two
// bytes, so the same value grows by two bytes.
TEST(ScalarCodec, FloatingHeadersPerVersion) {
    CTIField::FltSkillGroupID g;  // tag 63, 32-bit
    g.Set(0x11223344);
    EXPECT_EQ(Encode(g, 19), (Bytes{63, 4, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(Encode(g, 20), (Bytes{0, 63, 0, 4, 0x11, 0x22, 0x33, 0x44}));
    CTIField::ClientID id;  // tag 1
    id.Set("ab");
    // A string's length counts its NUL: "ab" has length 3.
    EXPECT_EQ(Encode(id, 19), (Bytes{1, 3, 'a', 'b', 0}));
    EXPECT_EQ(Encode(id, 24), (Bytes{0, 1, 0, 3, 'a', 'b', 0}));
    CTIField::FltTaskID ft;  // tag 258 needs the 2-byte tag
    ft.Set(7, 8, 9);
    // Tag 258 is 0x0102, which does not fit in one byte, so the test uses version 24 and its
    // 2-byte tag.
    EXPECT_EQ(Encode(ft, 24), (Bytes{1, 2, 0, 12, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9}));
}

// The room must cover header plus value exactly. At version 24, 4 + 4 = 8 bytes succeed and 7 fail
// with -1. For ClientID "abc" at version 19, 2 + 4 = 6 bytes succeed and 5 fail.
TEST(ScalarCodec, RoomIsExact) {
    CTIField::FltSkillGroupID g;
    g.Set(5);
    int n;
    EncodeWithRoom(g, 8, 24, &n);
    EXPECT_EQ(n, 8);
    EncodeWithRoom(g, 7, 24, &n);
    EXPECT_EQ(n, -1);
    CTIField::ClientID id;
    id.Set("abc");
    EncodeWithRoom(id, 6, 19, &n);
    EXPECT_EQ(n, 6);
    EncodeWithRoom(id, 5, 19, &n);
    EXPECT_EQ(n, -1);
}

// A field never set returns 0 from Encode and leaves every byte of the buffer as it was, for
// scalars, strings, raw bytes, task ids, data structures and the call context alike.
TEST(ScalarCodec, AbsentFieldsWriteNothing) {
    CTIField::InvokeID u;
    CTIField::ClientID s;
    CTIField::UserToUserField r;
    CTIField::TaskID t;
    CTIField::QueryDeviceData d;
    CTIField::ExpandedCallContxt ecc;
    uint8_t buf[16];
    memset(buf, 0xEE, sizeof buf);
    for (BaseElement* e : std::initializer_list<BaseElement*>{&u, &s, &r, &t, &d, &ecc})
        EXPECT_EQ(e->Encode(buf, sizeof buf, 24), 0) << e->Name();
    for (uint8_t b : buf) EXPECT_EQ(b, 0xEE);
    // A reset string is absent again and empty.
    s.Set("x");
    s.Reset();
    EXPECT_EQ(s.Text(), "");
    EXPECT_EQ(s.Encode(buf, sizeof buf, 24), 0);
}

// A field length of -1 means a fixed-part read of the type's own width. A floating length must
// equal that width. MaxBytes is what is left in the message.
TEST(ScalarCodec, FixedWidthDecodeLengths) {
    const uint8_t data[] = {0, 0, 1, 2, 9, 9};
    TraceCapture trace;
    CTIField::FltSkillGroupID g;
    EXPECT_EQ(g.Decode(data, 2, 6, 24), -1);  // floating length 2 for a 4-byte field
    EXPECT_EQ(trace.lines.back(),
              "Decode length error: element \"FltSkillGroupID\", FieldLength 2, MaxBytes 6");
    // With only 3 bytes left the read fails and the field stays absent.
    EXPECT_EQ(g.Decode(data, -1, 3, 24), -1);  // fixed part, 3 bytes left
    EXPECT_FALSE(g.IsPresent());
    EXPECT_EQ(g.Decode(data, -1, 4, 24), 4);
    // Bytes 0, 0, 1, 2 read big-endian give 0x102.
    EXPECT_EQ(g.Get(), 0x102u);
    EXPECT_EQ(g.Decode(data, 4, 6, 24), 4);

    // A floating task id must be exactly 12 bytes long.
    uint8_t task[16] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4};
    CTIField::FltTaskID ft;
    // 16 and 8 differ from the 12-byte width, and with 11 bytes left a 12-byte field cannot be
    // read.
    EXPECT_EQ(ft.Decode(task, 16, 16, 24), -1);
    EXPECT_EQ(ft.Decode(task, 8, 16, 24), -1);
    EXPECT_EQ(ft.Decode(task, 12, 11, 24), -1);
    EXPECT_EQ(ft.Decode(task, 12, 16, 24), 12);
    uint32_t w0, w1, w2;
    ft.Get(w0, w1, w2);
    // The three words were 1, 2 and 3, so their sum is 6.
    EXPECT_EQ(w0 + w1 + w2, 6u);

    // The 8-byte key of the fixed part.
    CTIField::TeamConfigKey key;
    // The key needs 8 bytes: 7 left fails, a floating length of 4 is refused, and 8 succeeds.
    EXPECT_EQ(key.Decode(task, -1, 7, 24), -1);
    EXPECT_EQ(key.Decode(task, 4, 16, 24), -1);
    EXPECT_EQ(key.Decode(task, -1, 8, 24), 8);
    EXPECT_EQ(key.GetLength(), 8);
}

// Each row decodes a whole field whose length equals what is left, and checks the result, the kept
// text, presence and at most one trace line.
TEST(ScalarCodec, StringDecodeCases) {
    struct Case {
        Bytes field;
        int size;
        const char* text;  // nullptr: refused
        const char* line;  // expected log line, or nullptr for none
    } cases[] = {
        {{'a', 'b', 'c', 'd', 0}, 10, "abcd", nullptr},
        {{'a', 'b', 'c', 'd', 'e'},
         10,
         "abcde",
         "Decode warning: \"ClientID\" field missing terminating null character (\"abcde\"), "
         "fieldLen 5."},
        {{'a', 'b', 0, 'd', 'e'},
         10,
         "ab",
         "Decode string length error: element \"ClientID\", strlen 2, fieldlen 5 (\"ab\")"},
        {{'a', 'b', 'c', 'd'}, 4, "abc", nullptr},  // fills the size: keeps size - 1
        {{},
         10,
         nullptr,
         "Decode length error: element \"ClientID\", FieldLength 0, MaxBytes 0.ClientID field "
         "length should be "
         "between 1 and 10."},
        {{'a', 'b', 'c', 'd', 'e', 0}, 5, nullptr, "field length should be between 1 and 5."},
    };
    for (const Case& c : cases) {
        TraceCapture trace;
        STRINGElement s(CTIElem::ClientID, static_cast<uint32_t>(c.size), false, true);
        // Field length and MaxBytes are both the field's size, so only the content and the
        // element's size limit decide each case.
        int n = s.Decode(c.field.data(), static_cast<int>(c.field.size()),
                         static_cast<int>(c.field.size()), 24);
        // Accepted rows consume the whole field even when the text stops early at an inner NUL.
        if (c.text) {
            EXPECT_EQ(n, static_cast<int>(c.field.size()));
            EXPECT_EQ(s.Text(), c.text);
            EXPECT_TRUE(s.IsPresent());
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_FALSE(s.IsPresent());
        }
        if (c.line) {
            ASSERT_EQ(trace.lines.size(), 1u) << c.line;
            EXPECT_NE(trace.lines[0].find(c.line), std::string::npos) << trace.lines[0];
        } else {
            EXPECT_TRUE(trace.lines.empty()) << trace.lines[0];
        }
    }
    // A fixed-part call and a field longer than what is left fail too.
    CTIField::ClientID s;
    const uint8_t abc[] = {'a', 'b', 'c', 0};
    // A string cannot be read from the fixed part (-1), and a 4-byte field with 3 bytes left is
    // refused.
    EXPECT_EQ(s.Decode(abc, -1, 4, 24), -1);
    EXPECT_EQ(s.Decode(abc, 4, 3, 24), -1);
}

// Raw bytes decode up to 4000 bytes, regardless of the element's declared size.
TEST(ScalarCodec, RawBytesDecodeBound) {
    std::vector<uint8_t> data(4001, 0x5A);
    CTIField::UserToUserField r;  // size 131, not enforced by decode
    // 4001 bytes fail, 4000 bytes with only 3999 left fail, and a fixed-part read fails.
    EXPECT_EQ(r.Decode(data.data(), 4001, 4001, 24), -1);
    EXPECT_EQ(r.Decode(data.data(), 4000, 3999, 24), -1);
    EXPECT_EQ(r.Decode(data.data(), -1, 4001, 24), -1);
    EXPECT_EQ(r.Decode(data.data(), 4000, 4000, 24), 4000);
    EXPECT_EQ(r.GetLength(), 4000);
    r.Reset();
    size_t n = 1;
    // After Reset there is no data: GetData returns nullptr and sets the count to 0.
    EXPECT_EQ(r.GetData(n), nullptr);
    EXPECT_EQ(n, 0u);
    // Grow keeps old bytes and zero-fills the rest.
    const uint8_t two[] = {7, 8};
    r.SetData(two, 2);
    size_t count = 0;
    uint8_t* p = r.Grow(4, count);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ((Bytes(p, p + 4)), (Bytes{7, 8, 0, 0}));
}

// The send side changes what it writes by version but keeps the stored value, except for the
// skill-group count, which keeps its cap.
TEST(ScalarCodec, VersionRulesOfTheSendSide) {
    TraceCapture trace;
    // Call variables at version 10 are cut to 39 characters and a NUL; whole from 11.
    CTIField::CallVariable1 cv;
    cv.Set(std::string(40, 'x').c_str());
    // 40 characters at version 10 are cut to 39 plus a NUL, giving 40 bytes after a 2-byte header.
    Bytes v10 = Encode(cv, 10);
    ASSERT_EQ(v10.size(), 2u + 40u);
    EXPECT_EQ(v10[1], 40);
    EXPECT_EQ(v10.back(), 0);
    EXPECT_TRUE(
        trace.Contains("*** CallVariable max length is 39 variable characters + null termination "
                       "character for client version 10 ***"));
    // From version 11 the whole 40 characters and the NUL go out (length 41), and the stored text
    // is still 40 characters.
    EXPECT_EQ(Encode(cv, 11)[1], 41);
    EXPECT_EQ(cv.Text().size(), 40u);

    // LoginName of exactly 32 characters at version 19: 32 and a NUL, with the line.
    trace.lines.clear();
    CTIField::LoginName login;
    login.Set(std::string(32, 'n').c_str());
    // Exactly 32 characters fit the version-19 limit of 33 bytes with the NUL, yet the truncation
    // line is still logged once.
    Bytes l19 = Encode(login, 19);
    EXPECT_EQ(l19[1], 33);
    ASSERT_EQ(trace.lines.size(), 1u);
    EXPECT_NE(trace.lines[0].find("truncating the element LoginName length from 33 to 33."),
              std::string::npos);
    login.Set(std::string(100, 'n').c_str());
    // 100 characters are cut to 33 bytes at version 19; at version 20 all 101 bytes go out after a
    // 4-byte header.
    EXPECT_EQ(Encode(login, 19).size(), 2u + 33u);
    EXPECT_EQ(Encode(login, 20).size(), 4u + 101u);

    // The instrument is cut to 11 characters up to version 5.
    CTIField::AgentInstrument inst;
    inst.Set("123456789012345");
    // 15 characters are cut to 11 plus a NUL (12) at version 5; at version 6 all 16 bytes go out.
    EXPECT_EQ(Encode(inst, 5)[1], 12);
    EXPECT_EQ(Encode(inst, 6)[1], 16);

    // The skill-group count is capped for the version and keeps the cap.
    CTIField::NumSkillGroups n;
    n.Set(150);
    // 150 is capped to 99 at version 24 and the field now holds 99; version 12 caps at 20 and
    // version 4 at 10.
    EXPECT_EQ(Encode(n, 24), (Bytes{0, 99}));
    EXPECT_EQ(n.Get(), 99);
    EXPECT_EQ(Encode(n, 12), (Bytes{0, 20}));
    EXPECT_EQ(Encode(n, 4), (Bytes{0, 10}));

    // Masks narrowed per version; the field keeps its value.
    CTIField::CallMsgMask cm;
    cm.Set(0xFFFFFFFF);
    // The same all-ones mask goes out with fewer bits at older versions, and Get still returns the
    // full value.
    EXPECT_EQ(Encode(cm, 2), (Bytes{0x00, 0x01, 0xFF, 0xFF}));
    EXPECT_EQ(Encode(cm, 8), (Bytes{0x00, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Encode(cm, 9), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    CTIField::ServiceMask sm;
    sm.Set(0xFFFFFFFF);
    EXPECT_EQ(Encode(sm, 3), (Bytes{0x80, 0x00, 0x00, 0x1F}));
    EXPECT_EQ(Encode(sm, 24), (Bytes{0x83, 0xFF, 0x3F, 0xFF}));
    CTIField::TaskMsgMask tm;
    tm.Set(0xFFFFFFFF);
    EXPECT_EQ(Encode(tm, 8), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Encode(tm, 9), (Bytes{0, 0, 0x07, 0xFF}));
    EXPECT_EQ(tm.Get(), 0xFFFFFFFFu);
}

// 300 bytes cannot be described by a 1-byte length, so version 19 refuses; version 20 writes 4 +
// 300 = 304.
TEST(ScalarCodec, HeaderRefusesLengthItCannotCarry) {
    // A raw field filled by a decode beyond 255 bytes cannot go under a 1-byte length.
    std::vector<uint8_t> data(300, 1);
    CTIField::UserToUserField r;
    r.SetData(data.data(), data.size());
    std::vector<uint8_t> buf(400);
    EXPECT_EQ(r.Encode(buf.data(), 400, 19), -1);
    EXPECT_EQ(r.Encode(buf.data(), 400, 20), 304);
}

// At version 19 a data structure gets a 1-byte tag and a 2-byte length: 892 is 0x037C, so 3 + 892
// = 895 bytes. At version 24 the tag takes two bytes, giving 896, and room of 895 fails.
TEST(ScalarCodec, DataStructureHeaders) {
    std::vector<uint8_t> data(892, 0x42);
    CTIField::QueryDeviceData d;
    d.SetData(data.data(), data.size());
    std::vector<uint8_t> buf(900);
    EXPECT_EQ(d.Encode(buf.data(), 900, 19), 895);
    EXPECT_EQ((Bytes(buf.begin(), buf.begin() + 3)), (Bytes{0x4A, 0x03, 0x7C}));
    EXPECT_EQ(d.Encode(buf.data(), 900, 24), 896);
    EXPECT_EQ((Bytes(buf.begin(), buf.begin() + 4)), (Bytes{0x00, 0x4A, 0x03, 0x7C}));
    EXPECT_EQ(d.Encode(buf.data(), 895, 24), -1);
    // Decoding takes up to 4000 bytes whatever the declared size.
    std::vector<uint8_t> big(4001, 1);
    // Decoding accepts up to 4000 bytes, refuses 4001, and refuses a 10-byte field with 9 left.
    EXPECT_EQ(d.Decode(big.data(), 4000, 4000, 24), 4000);
    EXPECT_EQ(d.Decode(big.data(), 4001, 4001, 24), -1);
    EXPECT_EQ(d.Decode(big.data(), 10, 9, 24), -1);
}

// Unsigned values render in hex, signed in decimal, the boolean as True, strings quoted, raw bytes
// as grouped hex, and absent fields as <missing>; each form ends with a space.
TEST(ScalarCodec, TextForms) {
    struct Case {
        BaseElement* e;
        const char* text;
    };
    CTIField::ServiceNumber u;
    u.Set(0xFFFFFFFF);
    CTIField::QELServiceID i;
    i.Set(-5);
    CTIField::Priority b;
    b.Set(2);
    CTIField::ClientID s;
    s.Set("hi");
    CTIField::UserToUserField r;
    const uint8_t bytes[] = {1, 2, 3, 4, 0xab};
    r.SetData(bytes, sizeof bytes);
    CTIField::InvokeID absent;
    Case cases[] = {{&u, "0xffffffff "},
                    {&i, "-5 "},
                    {&b, "True "},
                    {&s, "\"hi\" "},
                    {&r, "<0x01020304 ab> "},
                    {&absent, "<missing> "}};
    for (const Case& c : cases) {
        std::string text;
        c.e->ToStringValue(text);
        EXPECT_EQ(text, c.text) << c.e->Name();
    }
    std::string text;
    // ToString returns 1 when it appended "name:value".
    EXPECT_EQ(s.ToString(text), 1);
    EXPECT_EQ(text, "ClientID:\"hi\" ");
    // AgentID stays out of exactly one rendering after SetHidden.
    CTIField::AgentID a;
    a.Set("42");
    // SetHidden(1) suppresses one rendering: the first ToString returns 0 and appends nothing, and
    // the next renders normally.
    a.SetHidden(1);
    text.clear();
    EXPECT_EQ(a.ToString(text), 0);
    EXPECT_EQ(a.ToString(text), 1);
    EXPECT_EQ(text, "AgentID:\"42\" ");
    // The process-wide switch hides call variables.
    CTIField::CallVariable3 cv;
    cv.Set("v");
    // HideCallVariables is a process-wide switch, so the test turns it off again before checking,
    // and later tests see it off.
    BaseElement::HideCallVariables(true);
    text.clear();
    EXPECT_EQ(cv.ToString(text), 0);
    BaseElement::HideCallVariables(false);
    EXPECT_EQ(cv.ToString(text), 1);
}
