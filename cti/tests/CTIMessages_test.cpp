// The message classes against the catalogue: their types, versions, names,
// fixed-part lengths and field lists, the factory's refusals, and the
// messages' own validation rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cti/BaseMSG.h"
#include "cti/CTIDictionary.h"
#include "cti/CTIEncoder.h"
#include "cti/CTIFrame.h"
#include "cti/CTIMessages.h"
#include "cti/CTIValidate.h"
#include "cti/tests/CTITestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A frame builder: every writer appends big-endian bytes and returns the builder so calls chain;
// hdr writes a 2-byte tag and 2-byte length from version 20 and one byte of each below it, and str
// counts the string's NUL in both the bytes and the length.
struct Frame {
    Bytes b;
    Frame& u32(uint32_t v) {
        // Shifts of 24, 16, 8 and 0 put the most significant byte first, so 0x01000054 becomes 1,
        // 0, 0, 0x54.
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
    Frame& hdr(int version, int tag, int len) {
        return version >= 20 ? u16(tag).u16(len) : u8(tag).u8(len);
    }
    Frame& str(int version, int tag, const std::string& s) {
        hdr(version, tag, static_cast<int>(s.size()) + 1);
        b.insert(b.end(), s.begin(), s.end());
        return u8(0);
    }
    // Prefixes the body with its length and the message type, four bytes each; the length counts
    // only the body, so an empty builder framed as type 277 gives 0,0,0,0 then 0,0,1,0x15.
    Bytes framed(uint32_t type) const {
        Frame f;
        f.u32(static_cast<uint32_t>(b.size())).u32(type);
        f.b.insert(f.b.end(), b.begin(), b.end());
        return f.b;
    }
};

std::unique_ptr<BaseMSG> Decode(const Bytes& frame, int version) {
    return BaseMSG::Decode(frame.data(), static_cast<int>(frame.size()), version);
}

// Copies the class-type table that CTIMessageClassTypes returns, with its count, into a vector.
std::vector<int> ClassTypes() {
    int count = 0;
    const int* types = CTIMessageClassTypes(&count);
    return std::vector<int>(types, types + count);
}

// The fixed part a class sends at a version: its leading untagged fields
// that the version carries.
size_t FixedLength(BaseMSG& m, int version) {
    // Walks from the head and stops at the first field that is not fixed-part, so no floating
    // field ever counts; a fixed field newer than the version is skipped but the walk goes on. The
    // open confirmation (type 4) thus grows from 16 bytes at version 4 to 22 at version 5, when 6
    // bytes of fields that begin at 5 join the sum.
    size_t total = 0;
    for (BaseElement* e = m.Head(); e && e->IsFixedPart(); e = e->Next())
        if (e->MinVersion() <= version) total += e->Size();
    return total;
}

// ---- the catalogue ----

struct ClassRow {
    // One catalogue row: the message type, the class name as the stringized class token, and the
    // version the class starts at.
    int type;
    const char* name;
    int minVersion;
};

// The classes as the catalogue tables declare them.
const ClassRow kClassRows[] = {
#define CTI_MESSAGE(Class, Type, MinVersion, Ctor, Overrides) {Type, #Class, MinVersion},
#define CTI_MESSAGE_ALT(Class, Type, MinVersion, Ctor, Overrides)
#define CTI_FIELD(Class, MO, From, Show)
#define CTI_RECORDS(First, End)
#define CTI_RECORD_FIELD(Count, Class, MO, From, Show)
#define CTI_RECORD_MORE(Class, MO, From, Show)
#define CTI_RECORDS_END()
#define CTI_NESTED(Count, CountClass, FirstMoved)
#define CTI_NESTED_FIELD(Total, Class, MO, From, Show)
#define CTI_NESTED_END()
#define CTI_MESSAGE_END(Class)
#include "cti/CTIMessageCatalogue.def"
};

// Each catalogue class needs a type no other class has, a type-table entry with the same class
// name and first version, and a factory object reporting that type and version; the set built
// afterwards lists every typed class, so seen must match it exactly.
TEST(CTIMessageClasses, EachClassIsItsTypesClassInTheTypeTable) {
    std::set<int> seen;
    for (const ClassRow& r : kClassRows) {
        EXPECT_TRUE(seen.insert(r.type).second) << "type " << r.type << " has two classes";
        const CTIMessageTypeInfo* info = CTIMessageTypeInfoByType(r.type);
        ASSERT_NE(info, nullptr) << r.type;
        EXPECT_STREQ(info->className, r.name) << r.type;
        EXPECT_EQ(info->minVersion, r.minVersion) << r.name;
        auto m = CTICreateMessage(r.type);
        ASSERT_NE(m, nullptr) << r.name;
        EXPECT_EQ(m->MessageType(), static_cast<uint32_t>(r.type)) << r.name;
        EXPECT_EQ(m->MinVersion(), r.minVersion) << r.name;
    }
    // The session, call-event, call-control, agent and statistics families.
    std::set<int> expected = {1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,
                              14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  30,
                              31,  32,  33,  34,  86,  91,  99,  100, 101, 102, 103, 104, 105,
                              106, 107, 108, 109, 116, 117, 120, 123, 189, 190, 216, 241, 246,
                              247, 248, 259, 267, 277, 278, 279, 280, 281};
    // Types 26 to 65 join the set; 30 to 34 are already listed above, and a std::set would ignore
    // them anyway.
    for (int t = 26; t <= 65; ++t)
        if (t < 30 || t > 34) expected.insert(t);
    for (int t : {78, 79, 82, 83, 84, 85, 92, 110, 111, 118, 119, 121, 122, 124, 125, 129, 130,
                  139, 140, 141, 142, 249, 250})
        expected.insert(t);
    for (int t : {126, 127, 128, 131, 132, 133, 134, 217, 242, 243, 244}) expected.insert(t);
    for (int t : {112, 113, 114, 115, 218, 223, 224, 225, 226, 239, 240}) expected.insert(t);
    // The monitor, task and media-routing, routing, recording and configuration families.
    const std::set<int> families = {
        93,  94,  95,  96,  97,  98,  135, 136, 137, 138, 143, 144, 145, 146, 147, 148, 149,
        150, 151, 152, 153, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163, 164, 165, 166,
        167, 168, 169, 170, 171, 172, 173, 174, 175, 176, 177, 178, 179, 180, 181, 182, 183,
        184, 185, 186, 187, 188, 191, 192, 193, 194, 195, 196, 197, 198, 199, 200, 201, 202,
        203, 204, 205, 206, 207, 208, 209, 210, 211, 212, 213, 214, 215, 230, 231, 232, 233,
        234, 235, 236, 237, 238, 245, 252, 253, 254, 255, 256, 257, 258, 260, 261, 262, 263,
        264, 265, 266, 268, 269, 270, 271, 272, 273, 274, 275, 276, 282};
    std::set<int> all = expected;
    all.insert(families.begin(), families.end());
    // Comparing whole sets catches both a class for an unexpected type and an expected type with
    // no class.
    EXPECT_EQ(seen, all);
    // Type 0, type 66 and type 283, one past the highest named type, have no class, so the factory
    // returns null.
    EXPECT_EQ(CTICreateMessage(0), nullptr);
    EXPECT_EQ(CTICreateMessage(66), nullptr);
    EXPECT_EQ(CTICreateMessage(283), nullptr);
}

// The fixed-part lengths stated for each message and version range.
TEST(CTIMessageClasses, FixedPartLengthsAddUpToTheTables) {
    // A fixed-part length for one type over an inclusive version range; a type whose fixed part
    // changes has one row per range.
    struct Row {
        int type, from, to;
        size_t length;
    };
    // Within a type the ranges must neither overlap nor leave a gap between the class's first
    // version and 24, since the loop below demands exactly one row for every version.
    const Row rows[] = {
        {3, 2, 9, 40},
        {3, 10, 24, 44},
        {4, 2, 4, 16},
        {4, 5, 5, 22},
        {4, 6, 18, 26},
        {4, 19, 23, 30},
        {4, 24, 24, 32},
        {5, 2, 24, 4},
        {6, 2, 24, 4},
        {7, 2, 24, 8},
        {8, 2, 24, 4},
        {259, 24, 24, 8},
        {1, 2, 24, 8},
        {2, 2, 24, 4},
        {190, 9, 24, 12},
        {31, 2, 5, 20},
        {31, 6, 9, 24},
        {31, 10, 24, 26},
        {241, 10, 24, 1},
        {32, 3, 24, 6},
        {33, 3, 24, 4},
        {99, 5, 24, 24},
        {100, 5, 24, 16},
        {101, 5, 24, 8},
        {102, 5, 24, 8},
        {103, 5, 24, 8},
        {104, 5, 24, 4},
        {107, 6, 24, 10},
        {108, 6, 24, 4},
        {109, 6, 24, 6},
        {267, 23, 24, 10},
        {277, 24, 24, 0},
        {278, 24, 24, 4},
        {279, 24, 24, 6},
        {280, 24, 24, 2},
        {281, 24, 24, 0},
        {9, 2, 2, 32},
        {9, 3, 4, 36},
        {9, 5, 6, 40},
        {9, 7, 9, 50},
        {9, 10, 24, 54},
        {10, 2, 4, 46},
        {10, 5, 24, 50},
        {11, 2, 4, 18},
        {11, 5, 24, 22},
        {12, 2, 4, 18},
        {12, 5, 24, 22},
        {13, 2, 4, 16},
        {13, 5, 24, 20},
        {14, 2, 4, 18},
        {14, 5, 24, 22},
        {15, 2, 4, 42},
        {15, 5, 24, 46},
        {16, 2, 4, 20},
        {16, 5, 24, 24},
        {17, 2, 4, 42},
        {17, 5, 24, 46},
        {18, 2, 4, 42},
        {18, 5, 24, 46},
        {19, 2, 4, 28},
        {19, 5, 24, 32},
        {20, 2, 4, 38},
        {20, 5, 24, 44},
        {21, 2, 2, 34},
        {21, 3, 4, 36},
        {21, 5, 24, 40},
        {22, 2, 5, 0},
        {22, 6, 24, 4},
        {23, 2, 4, 16},
        {23, 5, 5, 20},
        {23, 6, 7, 24},
        {23, 8, 24, 26},
        {24, 2, 4, 12},
        {24, 5, 24, 16},
        {25, 2, 4, 22},
        {25, 5, 5, 26},
        {25, 6, 7, 30},
        {25, 8, 24, 40},
        {34, 3, 4, 20},
        {34, 5, 6, 24},
        {34, 7, 24, 28},
        {86, 3, 4, 30},
        {86, 5, 24, 34},
        {105, 6, 8, 26},
        {105, 9, 19, 30},
        {105, 20, 24, 34},
        {106, 6, 8, 4},
        {106, 9, 24, 8},
        {116, 7, 24, 34},
        {117, 7, 24, 20},
        {120, 8, 24, 14},
        {123, 8, 24, 14},
        {189, 9, 24, 8},
        {216, 10, 24, 18},
        {246, 11, 24, 24},
        {247, 13, 24, 20},
        {248, 15, 24, 20},
        {30, 2, 2, 22},
        {30, 3, 4, 24},
        {30, 5, 5, 28},
        {30, 6, 7, 30},
        {30, 8, 8, 34},
        {30, 9, 9, 56},
        {30, 10, 18, 58},
        {30, 19, 24, 62},
        {26, 2, 5, 14},
        {26, 6, 7, 18},
        {26, 8, 24, 30},
        {27, 2, 24, 4},
        {28, 2, 24, 14},
        {29, 2, 24, 4},
        {35, 3, 24, 10},
        {40, 3, 24, 20},
        {41, 3, 24, 4},
        {42, 3, 24, 14},
        {43, 3, 24, 4},
        {44, 3, 24, 14},
        {45, 3, 24, 4},
        {46, 3, 24, 14},
        {47, 3, 24, 4},
        {48, 3, 4, 20},
        {48, 5, 5, 36},
        {48, 6, 24, 40},
        {49, 3, 24, 16},
        {50, 3, 4, 28},
        {50, 5, 5, 32},
        {50, 6, 24, 36},
        {51, 3, 24, 14},
        {52, 3, 24, 16},
        {53, 3, 24, 4},
        {54, 3, 24, 16},
        {55, 3, 24, 4},
        {56, 3, 4, 20},
        {56, 5, 5, 24},
        {56, 6, 13, 28},
        {56, 14, 24, 32},
        {57, 3, 24, 14},
        {58, 5, 5, 38},
        {58, 6, 24, 42},
        {59, 5, 24, 14},
        {60, 3, 24, 20},
        {61, 3, 24, 4},
        {62, 3, 24, 14},
        {63, 3, 24, 4},
        {64, 3, 4, 30},
        {64, 5, 5, 36},
        {64, 6, 24, 40},
        {65, 3, 24, 16},
        {78, 3, 24, 10},
        {79, 3, 5, 14},
        {79, 6, 24, 40},
        {82, 3, 24, 14},
        {83, 3, 5, 10},
        {83, 6, 7, 14},
        {83, 8, 10, 16},
        {83, 11, 24, 20},
        {84, 3, 9, 8},
        {84, 10, 24, 10},
        {85, 3, 24, 6},
        {92, 3, 24, 4},
        {110, 6, 24, 10},
        {111, 2, 24, 4},
        {118, 8, 24, 14},
        {119, 8, 24, 14},
        {121, 8, 24, 14},
        {122, 8, 24, 14},
        {124, 8, 24, 22},
        {125, 8, 24, 10},
        {129, 8, 24, 4},
        {130, 8, 24, 4},
        {139, 8, 24, 14},
        {140, 8, 24, 4},
        {141, 8, 24, 30},
        {142, 8, 24, 4},
        {249, 15, 24, 10},
        {250, 15, 24, 4},
        {36, 3, 8, 8},
        {36, 9, 24, 16},
        {37, 3, 8, 8},
        {37, 9, 18, 30},
        {37, 19, 24, 34},
        {38, 3, 9, 16},
        {38, 10, 11, 17},
        {38, 12, 24, 21},
        {39, 3, 24, 4},
        {126, 8, 24, 12},
        {127, 8, 24, 4},
        {128, 8, 18, 12},
        {128, 19, 24, 16},
        {133, 8, 24, 8},
        {134, 8, 24, 10},
        {242, 10, 24, 14},
        {243, 10, 24, 16},
        {244, 10, 24, 8},
        {131, 8, 24, 8},
        {132, 8, 24, 64},
        {217, 10, 24, 1},
        {112, 6, 24, 8},
        {113, 6, 7, 168},
        {113, 8, 8, 328},
        {113, 9, 24, 344},
        {114, 6, 24, 16},
        {115, 6, 7, 196},
        {115, 8, 8, 588},
        {115, 9, 24, 596},
        {218, 10, 24, 1},
        {223, 10, 24, 4},
        {224, 10, 24, 100},
        {225, 10, 24, 4},
        {226, 10, 24, 98},
        {239, 10, 24, 4},
        {240, 10, 24, 12},
        // Monitor, task, routing, recording and configuration messages.
        {93, 5, 24, 24},
        {94, 5, 24, 8},
        {95, 5, 24, 8},
        {96, 5, 24, 4},
        {97, 5, 24, 16},
        {98, 5, 24, 4},
        {135, 8, 24, 8},
        {136, 8, 24, 8},
        {137, 8, 24, 8},
        {138, 8, 24, 4},
        {143, 8, 24, 6},
        {144, 8, 24, 8},
        {145, 8, 24, 8},
        {146, 8, 24, 4},
        {147, 8, 24, 34},
        {148, 8, 24, 12},
        {149, 8, 24, 28},
        {150, 8, 24, 4},
        {151, 9, 24, 20},
        {152, 9, 24, 8},
        {153, 9, 24, 14},
        {154, 9, 24, 16},
        {155, 9, 24, 12},
        {156, 9, 24, 8},
        {157, 9, 24, 14},
        {158, 9, 24, 16},
        {159, 9, 24, 8},
        {160, 9, 24, 32},
        {161, 9, 24, 36},
        {162, 9, 24, 20},
        {163, 9, 24, 32},
        {164, 9, 24, 36},
        {165, 9, 24, 20},
        {166, 9, 24, 24},
        {167, 9, 24, 24},
        {168, 9, 24, 24},
        {169, 9, 24, 28},
        {170, 9, 24, 8},
        {171, 9, 24, 16},
        {172, 9, 24, 12},
        {173, 9, 24, 12},
        {174, 9, 24, 12},
        {175, 9, 24, 12},
        {176, 9, 24, 16},
        {177, 9, 24, 14},
        {178, 9, 24, 12},
        {179, 9, 24, 16},
        {180, 9, 24, 28},
        {181, 9, 24, 0},
        {182, 9, 24, 50},
        {183, 9, 24, 8},
        {184, 9, 24, 0},
        {185, 9, 24, 64},
        {186, 9, 24, 2},
        {187, 9, 24, 12},
        {188, 9, 24, 4},
        {191, 9, 24, 42},
        {192, 9, 24, 26},
        {193, 9, 24, 26},
        {194, 9, 24, 40},
        {195, 9, 24, 40},
        {196, 9, 24, 32},
        {197, 9, 24, 32},
        {198, 9, 24, 32},
        {199, 9, 24, 46},
        {200, 9, 24, 30},
        {201, 9, 24, 24},
        {202, 9, 24, 8},
        {203, 9, 24, 8},
        {204, 9, 24, 4},
        {205, 9, 24, 16},
        {206, 9, 24, 4},
        {207, 9, 24, 20},
        {208, 9, 24, 4},
        {209, 9, 24, 64},
        {210, 9, 24, 20},
        {211, 10, 24, 8},
        {212, 10, 24, 8},
        {213, 10, 24, 18},
        {214, 10, 24, 8},
        {215, 10, 24, 8},
        {230, 10, 10, 0},
        {230, 11, 24, 4},
        {231, 10, 24, 4},
        {232, 10, 10, 4},
        {232, 11, 24, 8},
        {233, 10, 24, 6},
        {234, 10, 24, 4},
        {235, 10, 24, 2},
        {236, 10, 24, 2},
        {237, 10, 24, 2},
        {238, 10, 24, 2},
        {245, 11, 24, 2},
        {252, 18, 24, 2},
        {253, 18, 24, 2},
        {254, 20, 24, 2},
        {255, 20, 24, 12},
        {256, 20, 24, 20},
        {257, 20, 24, 24},
        {258, 20, 24, 66},
        {260, 22, 24, 2},
        {261, 22, 24, 2},
        {262, 23, 24, 4},
        {263, 23, 24, 4},
        {264, 23, 24, 12},
        {265, 23, 24, 58},
        {266, 23, 24, 8},
        {268, 23, 24, 14},
        {269, 23, 24, 4},
        {270, 23, 24, 14},
        {271, 23, 24, 4},
        {272, 23, 24, 16},
        {273, 23, 24, 16},
        {274, 23, 24, 18},
        {275, 23, 24, 20},
        {276, 24, 24, 2},
        {282, 24, 24, 2},
    };
    // For every class except type 91 and every version from its first to 24, exactly one row must
    // cover that version and FixedLength must equal the row's length.
    for (const ClassRow& c : kClassRows) {
        if (c.type == 91) continue;  // its older layout has tests of its own
        auto m = CTICreateMessage(c.type);
        for (int v = c.minVersion; v <= 24; ++v) {
            int found = 0;
            for (const Row& r : rows) {
                if (r.type != c.type || v < r.from || v > r.to) continue;
                ++found;
                EXPECT_EQ(FixedLength(*m, v), r.length) << c.name << " v" << v;
                // A frame of exactly that fixed part leaves nothing over.
                Frame f;
                // The body is exactly the stated number of zero bytes; decoding it must not give
                // code 2.
                f.b.assign(r.length, 0);
                // Type 241 is skipped because the decoder refuses it by type, as are types above
                // the highest one ctiframe::LimitsFor allows at that version; the continue comes
                // after ++found, so the one-row count still covers them.
                if (c.type == 241 || c.type > ctiframe::LimitsFor(v).maxType) continue;
                auto d = Decode(f.framed(static_cast<uint32_t>(c.type)), v);
                ASSERT_NE(d, nullptr) << c.name << " v" << v;
                EXPECT_NE(d->ErrorCode(), 2) << c.name << " v" << v;
            }
            // found counts the rows covering v: zero means no stated length and two means
            // overlapping ranges.
            EXPECT_EQ(found, 1) << c.name << " v" << v << ": no single stated length";
        }
    }
}

// Out-of-range types, negative or past 282, and the unnamed types all give "*INVALID*"; named
// types keep their exact table spelling, such as "CALL_RETREIVED_EVENT".
TEST(CTIMessageClasses, TypeNamesKeepTheirSpelling) {
    for (int t : {0, 219, 220, 221, 222, 227, 228, -1, 283, 100000})
        EXPECT_STREQ(BaseMSG::MessageTypeName(t), "*INVALID*") << t;
    EXPECT_STREQ(BaseMSG::MessageTypeName(12), "CALL_RETREIVED_EVENT");
    EXPECT_STREQ(BaseMSG::MessageTypeName(187), "GET_PRECALL_MESSAGES_REG");
    EXPECT_STREQ(BaseMSG::MessageTypeName(216), "CALL_PRIORITYQUEUE_CHANGED_EVENT");
    EXPECT_STREQ(BaseMSG::MessageTypeName(229), "ESCAPE_MESSAGE_EVENT");
    EXPECT_STREQ(BaseMSG::MessageTypeName(251), "REMASK_CHANGE_EVENT");
    EXPECT_STREQ(BaseMSG::MessageTypeName(282), "CONFIG_AGENT_SERVICE_EVENT");
    int named = 0;
    // Of the 283 types 0 to 282, only the seven invalid ones listed above, 0, 219, 220, 221, 222,
    // 227 and 228, lack a name, so 276 are named.
    for (int t = 0; t <= 282; ++t) named += std::string(BaseMSG::MessageTypeName(t)) != "*INVALID*";
    EXPECT_EQ(named, 283 - 7);
}

// Decoding a header-only frame of a type that has a name but no class returns null and traces "not
// yet implemented" with that name; types the decoder treats as invalid trace "Invalid message
// type" instead.
TEST(CTIMessageClasses, FactoryRefusesTypesWithoutAClass) {
    TraceCapture trace;
    std::vector<int> notImplemented;
    for (int t = 66; t <= 77; ++t) notImplemented.push_back(t);
    for (int t : {80, 81, 87, 88, 89, 90}) notImplemented.push_back(t);
    for (int t : notImplemented) {
        // Cleared before each decode so Contains sees only the lines from that one type.
        trace.lines.clear();
        EXPECT_EQ(Decode(Frame().framed(static_cast<uint32_t>(t)), 24), nullptr) << t;
        const std::string line = std::string("BaseMSG::Decode - Message type ") + std::to_string(t) +
                                 " (" + BaseMSG::MessageTypeName(t) + ") not yet implemented";
        EXPECT_TRUE(trace.Contains(line)) << t;
    }
    // 229 and 251 have names and 241 has a class, yet the decoder takes the invalid-type path for
    // all three.
    for (int t : {219, 220, 221, 222, 227, 228, 229, 241, 251}) {
        trace.lines.clear();
        EXPECT_EQ(Decode(Frame().framed(static_cast<uint32_t>(t)), 24), nullptr) << t;
        EXPECT_TRUE(trace.Contains("BaseMSG::Decode - Invalid message type " + std::to_string(t))) << t;
    }
    // Type 241 has a class all the same, built only directly.
    auto env = CTICreateMessage(241);
    ASSERT_NE(env, nullptr);
    // The object built directly still reports type 241, whose name is "ENVIRONMENT_CHANGE_EVENT".
    EXPECT_STREQ(BaseMSG::MessageTypeName(static_cast<int>(env->MessageType())), "ENVIRONMENT_CHANGE_EVENT");
}

// ---- hand-written frames ----

TEST(CTIMessageFrames, FieldlessMessagesAreTheHeaderAlone) {
    // Types 277 and 281 have no fields: the encoded frame is the 8-byte header with a zero body
    // length, encoding at version 23 fails with -1 because both start at 24, and a decoded one's
    // text is the type name with empty parentheses.
    for (int type : {277, 281}) {
        auto m = CTICreateMessage(type);
        EXPECT_EQ(m->Head(), nullptr);
        ASSERT_EQ(m->Validate(24), 0);
        uint8_t out[16];
        // Encode takes the buffer, its size, the version, the call-variable mask, the registration
        // list and the flags, in the same order as CTIEncode.
        ASSERT_EQ(m->Encode(out, sizeof out, 24, 1023, nullptr, 0), 8);
        EXPECT_EQ(Bytes(out, out + 8), Frame().framed(static_cast<uint32_t>(type)));
        EXPECT_EQ(m->Encode(out, sizeof out, 23, 1023, nullptr, 0), -1) << "below its version";
        auto d = Decode(Frame().framed(static_cast<uint32_t>(type)), 24);
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(d->IsValid());
        std::string text;
        d->ToString(text, 24);
        EXPECT_EQ(text, std::string("MsgType:") + BaseMSG::MessageTypeName(type) + " ()");
    }
}

// Versions 5, 19 and 24 cover both one-byte and two-byte floating headers; the end-call event's
// fixed part is 4 + 4 + 2 + 2 + 4 = 16 bytes, the length the table gives type 24 from version 5,
// and re-encoding the decoded message must give back the same bytes.
TEST(CTIMessageFrames, EndCallAndPriorityQueueEvents) {
    for (int v : {5, 19, 24}) {
        Frame end;
        end.u32(7).u32(5000).u16(17).u16(1).u32(0x01000054);  // the event head
        end.str(v, 25, "16777300");                            // ConnectionDeviceID
        auto e = Decode(end.framed(24), v);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->ErrorCode(), 0) << e->FailingElementId();
        // Element 87 comes from the first fixed word and element 14 from the last; element 455 is
        // the ConnectionDeviceID string.
        EXPECT_EQ(e->GetUINT(87), 7u);
        EXPECT_EQ(e->GetUINT(14), 0x01000054u);
        EXPECT_STREQ(e->GetSTRING(455), "16777300");
        Bytes out(100);
        const int n = e->Encode(out.data(), 100, v, 1023, nullptr, 0);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        EXPECT_EQ(out, end.framed(24)) << v;
    }
    // The priority-queue event's fixed part is 4 + 4 + 2 + 4 + 2 + 2 = 18 bytes, matching its row;
    // the floating tag-203 value 3 is read back as element 618, and the last fixed ushort, 22, as
    // element 24.
    for (int v : {10, 24}) {
        Frame pq;
        pq.u32(7).u32(5000).u16(17).u32(99).u16(5).u16(22);  // 18-byte fixed part
        pq.hdr(v, 203, 2).u16(3);                            // PriorityQueueNumber
        auto d = Decode(pq.framed(216), v);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->ErrorCode(), 0) << d->FailingElementId();
        EXPECT_STREQ(BaseMSG::MessageTypeName(static_cast<int>(d->MessageType())),
                     "CALL_PRIORITYQUEUE_CHANGED_EVENT");
        EXPECT_EQ(d->GetUSHORT(618), 3u);
        EXPECT_EQ(d->GetUSHORT(24), 22u);
        // Without its mandatory queue number the event is not valid.
        Frame bare;
        // Keeping only the first 18 bytes drops the floating field, so decoding gives code 6
        // naming 618, the code the other tests get for a missing mandatory field.
        bare.b.assign(pq.b.begin(), pq.b.begin() + 18);
        auto b = Decode(bare.framed(216), v);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->ErrorCode(), 6);
        EXPECT_EQ(b->FailingElementId(), 618u);
    }
}

// A record array holds exactly its stated number of entries.
TEST(CTIMessageFrames, OneRecordTooManyFindsNoField) {
    // One case per array: the message type, the version, the array's entry count, the entry tag,
    // its value width in bytes and the fixed-part length before the entries.
    struct Case {
        int type, version, records, tag, width;
        size_t fixed;
    };
    const Case cases[] = {
        {21, 24, 99, 62, 4, 40},   // CALL_QUEUED_EVENT, FltSkillGroupNumber
        {86, 24, 99, 62, 4, 34},   // CALL_DEQUEUED_EVENT
        {17, 24, 16, 39, 4, 46},   // CALL_CONFERENCED_EVENT, ConnectedPartyCallID
        {23, 24, 16, 24, 4, 26},   // BEGIN_CALL_EVENT, CTIClientTimestamp
        {105, 24, 32, 309, 2, 34}, // AGENT_PRE_CALL_EVENT, FltEnabledServices
        {4, 24, 32, 224, 2, 32},   // OPEN_CONF, MultiLineAgentControl
        {267, 24, 40, 262, 4, 10}, // DESKTOP_CONNECTED_IND, FltAgentMRDID
    };
    // Each case is decoded twice: with exactly records entries, which must not give code 26 and
    // must leave occurrence records - 1 present; and with one more, which must give 26 at
    // occurrence records, the zero-based index of the surplus entry. For CALL_QUEUED_EVENT that is
    // 40 fixed bytes, 99 four-byte tag-62 entries and a 100th failing at occurrence 99.
    for (const Case& c : cases) {
        for (int extra : {0, 1}) {
            Frame f;
            f.b.assign(c.fixed, 0);
            for (int i = 0; i < c.records + extra; ++i) {
                // Each entry is a floating header of the tag and width, then width zero bytes.
                f.hdr(c.version, c.tag, c.width);
                for (int k = 0; k < c.width; ++k) f.u8(0);
            }
            auto d = Decode(f.framed(static_cast<uint32_t>(c.type)), c.version);
            ASSERT_NE(d, nullptr) << c.type;
            if (extra) {
                EXPECT_EQ(d->ErrorCode(), 26) << c.type;
                // CTITagElement(c.tag) must equal the id that FailingElementId reports for the
                // surplus entry.
                EXPECT_EQ(d->FailingElementId(), CTITagElement(c.tag)) << c.type;
                EXPECT_EQ(d->FailingOccurrence(), c.records) << c.type;
            } else {
                EXPECT_NE(d->ErrorCode(), 26) << c.type;
                EXPECT_EQ(d->Present(CTITagElement(c.tag), c.records - 1), 1) << c.type;
            }
        }
    }
}

// ---- construction, versions and text ----

TEST(CTIMessageClasses, FreshMessagesAreEmptyButForTheReservedWords) {
    // A freshly built message of any class holds no value except in its reserved fields; only type
    // 3 has them, three in all, each present with value 0 at occurrence 0.
    for (int type : ClassTypes()) {
        auto m = CTICreateMessage(type);
        int reserved = 0;
        for (BaseElement* e = m->Head(); e; e = e->Next()) {
            if (e->ElementId() == CTIElem::Reserved) {
                ++reserved;
                EXPECT_TRUE(e->IsPresent());
                // Starting at 1 shows that GetNumber actually wrote the 0 instead of leaving the
                // variable untouched.
                uint32_t v = 1;
                e->GetNumber(v);
                EXPECT_EQ(v, 0u);
                EXPECT_EQ(e->Occurrence(), 0);
            } else {
                EXPECT_FALSE(e->IsPresent()) << type << " " << e->Name();
            }
        }
        EXPECT_EQ(reserved, type == 3 ? 3 : 0) << type;
    }
}

// The open request (type 3) is filled and encoded at 23 and at 24; element 720, the instance id,
// survives the round trip only at 24.
TEST(CTIMessageClasses, FieldsNewerInOneMessageStayOutOfOlderFrames) {
    // The open request sends its instance id only from version 24.
    auto open = CTICreateMessage(3);
    for (uint32_t id : {1u, 3u, 4u, 6u, 7u, 375u}) open->SetUINT(id, 0);
    open->SetUINT(5, 0x2);
    open->SetSTRING(432, "dialer");
    const uint8_t pw[] = {1};
    open->SetUNSPEC(433, pw, 1);
    open->SetSTRING(720, "instance-1");
    for (int v : {23, 24}) {
        // Element 2 is set to the encoding version before each round, so validation and encoding
        // see a matching value.
        open->SetUINT(2, static_cast<uint32_t>(v));
        ASSERT_EQ(open->Validate(v), 0);
        Bytes out(500);
        const int n = open->Encode(out.data(), 500, v, 1023, nullptr, 0);
        ASSERT_GT(n, 0);
        out.resize(static_cast<size_t>(n));
        auto d = Decode(out, v);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->Present(720), v >= 24 ? 1 : 0) << v;
    }
    // A failure confirmation carries its text from version 10.
    auto failure = CTICreateMessage(1);
    failure->SetUINT(1, 1);
    failure->SetUINT(12, 5);
    failure->SetSTRING(477, "no");
    for (int v : {9, 10}) {
        ASSERT_EQ(failure->Validate(v), 0);
        Bytes out(100);
        // At version 9 the failure confirmation is the 8-byte header plus its 8-byte fixed part,
        // 16; at 10 element 477 adds a one-byte tag, a one-byte length and "no" with its NUL, 8 +
        // 8 + 5 = 21.
        EXPECT_EQ(failure->Encode(out.data(), 100, v, 1023, nullptr, 0), v >= 10 ? 8 + 8 + 5 : 16) << v;
    }
    // The call-delivered event carries call data only from version 10.
    Frame delivered;
    // 50 zero bytes are the call-delivered event's fixed part at version 9; a CallVariable1 field
    // after it is refused at that version with code 49.
    delivered.b.assign(50, 0);
    delivered.str(9, 13, "x");  // CallVariable1
    auto d9 = Decode(delivered.framed(9), 9);
    ASSERT_NE(d9, nullptr);
    EXPECT_EQ(d9->ErrorCode(), 49);
    // The peripheral entries of the open confirmation start at version 14.
    auto conf = CTICreateMessage(4);
    // The open confirmation's entries at occurrence 31 of elements 623 and 639 begin at version
    // 14.
    EXPECT_EQ(conf->FindElement(623, 31, false)->MinVersion(), 14);
    EXPECT_EQ(conf->FindElement(639, 31, false)->MinVersion(), 14);
}

TEST(CTIMessageClasses, ReceivedMessagesLeaveCallDataOutOfTheirText) {
    // A call-data update shows neither its call variables nor its context; an
    // agent's legacy pre-call event shows its context but not its variables.
    struct Case {
        // Each case gives the type, its fixed-part length at version 24, and whether the context
        // must appear in the text.
        int type;
        size_t fixed;
        bool contextShown;
    };
    // Each frame is the zeroed fixed part with a NumNamedVariables low byte of 1, then
    // CallVariable1, one named variable and the type's own trailing fields; decoding must succeed
    // and keep "cv1" readable through GetSTRING, while ToString leaves CallVariable1 out.
    for (const Case& c : {Case{25, 40, false}, Case{189, 8, true}}) {
        Frame f;
        f.b.assign(c.fixed, 0);
        f.b[c.type == 25 ? 13 : 5] = 1;  // NumNamedVariables = 1 (low byte)
        f.str(24, 13, "cv1");                 // CallVariable1
        f.hdr(24, 82, 6);                     // a named variable "a" = "1234"
        // The six bytes are 'a', 0, the digits 1, 2, 3 and 0, matching the length of 6 in the
        // header.
        for (int b : {int{'a'}, 0, int{'1'}, int{'2'}, int{'3'}, 0}) f.u8(static_cast<uint32_t>(b));
        // Type 189 also carries a string under tag 109 and 4-byte values 1 and 2 under tags 72 and
        // 73; type 25 carries strings under tags 25 and 47.
        if (c.type == 189) f.str(24, 109, "route").hdr(24, 72, 4).u32(1).hdr(24, 73, 4).u32(2);
        if (c.type == 25) f.str(24, 25, "dev").str(24, 47, "dev2");
        auto d = Decode(f.framed(static_cast<uint32_t>(c.type)), 24);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->ErrorCode(), 0) << c.type << " " << d->FailingElementId();
        EXPECT_STREQ(d->GetSTRING(443), "cv1");
        std::string text;
        d->ToString(text, 24);
        EXPECT_EQ(text.find("CallVariable1"), std::string::npos) << text;
        // For 189 the context must appear, found by its field name or by the "a=" entry; for 25
        // neither may appear.
        EXPECT_EQ(text.find("ExpandedCallContxt") != std::string::npos || text.find("a=") != std::string::npos,
                  c.contextShown)
            << text;
    }
}

// ---- the messages' own rules ----

TEST(CTIMessageRules, ClientEventReportNeedsItsText) {
    // The client event report (type 32) fails with code 6 on element 477 until that text is set.
    auto m = CTICreateMessage(32);
    m->SetUINT(1, 1);
    m->SetUSHORT(54, 0);
    EXPECT_EQ(m->Validate(24), 6);
    EXPECT_EQ(m->FailingElementId(), 477u);
    m->SetSTRING(477, "12 clients");
    EXPECT_EQ(m->Validate(24), 0);
}

// For the call termination message (type 247), with element 582 absent even incoming validation
// fails with 6 on 582; once 582 and element 567 are set send validation passes, and removing 567
// makes it fail on 567.
TEST(CTIMessageRules, CallTerminationChecksItsTimesOnlyWhenSent) {
    auto m = CTICreateMessage(247);
    for (uint32_t id : {87u, 4u, 14u}) m->SetUINT(id, 1);
    for (uint32_t id : {10u, 15u, 163u, 164u}) m->SetUSHORT(id, 0);
    m->SetUINT(569, 30);  // Duration
    EXPECT_EQ(m->ValidateIncoming(24), 6) << "the time zone is mandatory in every direction";
    EXPECT_EQ(m->FailingElementId(), 582u);
    m->SetUINT(582, 0);
    m->SetUSHORT(567, 1);
    EXPECT_EQ(m->Validate(24), 0);
    m->Remove(567);
    EXPECT_EQ(m->Validate(24), 6);
    EXPECT_EQ(m->FailingElementId(), 567u);
}

TEST(CTIMessageRules, ContextCountsOfTheCallEvents) {
    // The mandatory fields of each call event are filled first, so only the context counts can
    // make validation fail.
    for (int type : {22, 23, 25, 105}) {
        auto m = CTICreateMessage(type);
        // Fill the mandatory fields with values every rule takes.
        for (BaseElement* e = m->Head(); e; e = e->Next()) {
            if (!e->IsMandatory()) continue;
            if (e->Kind() == CTIKind::kSTRING) static_cast<STRINGElement*>(e)->Set("1");
            else e->SetNumber(e->ElementId() == 24 ? 1 : 0);
        }
        // With "a" set twice and 163 at 1, send and incoming validation count both entries and
        // fail with 77, while ValidateLatest counts the repeated name once and passes; at 2 the
        // results swap. An array entry with 164 at 0 then fails ValidateLatest with 78 on 164,
        // once 163 is back at 1.
        m->SetECC(511, "a", "1");
        m->SetECC(511, "a", "2");  // a duplicate
        m->SetUSHORT(163, 1);
        m->SetUSHORT(164, 0);
        EXPECT_EQ(m->Validate(24), 77) << type << ": the send rule counts the duplicate";
        EXPECT_EQ(m->ValidateIncoming(24), 77) << type;
        EXPECT_EQ(m->ValidateLatest(24), 0) << type << ": the newest rule does not";
        m->SetUSHORT(163, 2);
        EXPECT_EQ(m->Validate(24), 0) << type;
        EXPECT_EQ(m->ValidateLatest(24), 77) << type;
        m->SetECC(511, "arr", 1, "x");
        m->SetUSHORT(163, 1);
        EXPECT_EQ(m->ValidateLatest(24), 78) << type;
        EXPECT_EQ(m->FailingElementId(), 164u);
    }
}

// Every mandatory field set to a value that its own rule takes.
void FillMandatory(BaseMSG& m) {
    // Strings get "1" and numbers 0, except element 24, which gets 1; an UNSPEC field gets bytes
    // from an 8-byte buffer whose first byte is 1, its full Size when in the fixed part and one
    // byte when floating.
    for (BaseElement* e = m.Head(); e; e = e->Next()) {
        if (!e->IsMandatory()) continue;
        if (e->Kind() == CTIKind::kSTRING) static_cast<STRINGElement*>(e)->Set("1");
        else if (e->Kind() == CTIKind::kUNSPEC) {
            const uint8_t bytes[8] = {1};
            static_cast<UNSPECElement*>(e)->SetData(bytes, e->IsFixedPart() ? e->Size() : 1);
        } else e->SetNumber(e->ElementId() == 24 ? 1 : 0);
    }
}

TEST(CTIMessageRules, ContextCountsOfTheCallControlRequests) {
    // The requests that carry a call context, and the call snapshot.
    for (int type : {26, 48, 50, 56, 58, 64, 83, 110}) {
        auto m = CTICreateMessage(type);
        FillMandatory(*m);
        m->SetUSHORT(163, 0);
        m->SetUSHORT(164, 0);
        EXPECT_EQ(m->Validate(24), 0) << type << " " << m->FailingElementId();
        m->SetECC(511, "a", "1");
        EXPECT_EQ(m->Validate(24), 77) << type;
        EXPECT_EQ(m->FailingElementId(), 163u) << type;
        EXPECT_EQ(m->ValidateIncoming(24), 77) << type;
        m->SetUSHORT(163, 1);
        EXPECT_EQ(m->Validate(24), 0) << type;
        m->SetECC(511, "arr", 2, "x");
        EXPECT_EQ(m->Validate(24), 78) << type;
        EXPECT_EQ(m->FailingElementId(), 164u) << type;
        // The single array entry at index 2 counts as one, so 164 at 1 satisfies the rule.
        m->SetUSHORT(164, 1);
        EXPECT_EQ(m->Validate(24), 0) << type;
        m->SetECC(511, "a", "2");  // the same variable again counts twice when sent
        EXPECT_EQ(m->Validate(24), 77) << type;
        EXPECT_EQ(m->ValidateLatest(24), 0) << type;
    }
    // Before version 6 the counts are not compared.
    auto set = CTICreateMessage(26);
    FillMandatory(*set);
    set->SetECC(511, "a", "1");
    // At version 5 a named variable passes send validation with no count set for it, since the
    // rule starts at version 6.
    EXPECT_EQ(set->Validate(5), 0) << set->FailingElementId();
    // A make-call request needs its instrument and number.
    auto make = CTICreateMessage(56);
    FillMandatory(*make);
    // Removing element 441 from an otherwise filled make-call request fails with code 6 on 441.
    make->Remove(441);
    EXPECT_EQ(make->Validate(24), 6);
    EXPECT_EQ(make->FailingElementId(), 441u);
}

// For query agent state (type 36) at version 5 the instrument, element 437, is required even with
// an AgentID set; at 6 the AgentID alone passes and with neither set validation fails with 6; at 5
// the instrument alone passes.
TEST(CTIMessageRules, QueryAgentStateNeedsAnAgent) {
    auto m = CTICreateMessage(36);
    FillMandatory(*m);
    m->SetSTRING(436, "1001");  // AgentID, but no instrument
    EXPECT_EQ(m->Validate(5), 6);
    EXPECT_EQ(m->FailingElementId(), 437u);
    EXPECT_EQ(m->Validate(6), 0);
    EXPECT_EQ(m->ValidateLatest(6), 0);
    m->Remove(436);
    EXPECT_EQ(m->Validate(6), 6);
    m->SetSTRING(437, "5001");
    EXPECT_EQ(m->Validate(5), 0);
    // The agent-state change names its instrument in every version.
    auto set = CTICreateMessage(38);
    FillMandatory(*set);
    set->Remove(437);
    // The agent-state change (type 38) without element 437 fails at version 24 with code 6 on 437.
    EXPECT_EQ(set->Validate(24), 6);
    EXPECT_EQ(set->FailingElementId(), 437u);
}

// Element 485 reads back intact with GetSTRING after decoding, yet ToString omits its value both
// on the built request and on the decoded copy, while the agent id 436 is shown.
TEST(CTIMessageClasses, AgentPasswordNeverReachesTheText) {
    auto m = CTICreateMessage(38);
    FillMandatory(*m);
    m->SetSTRING(436, "agent7");
    m->SetSTRING(485, "s3cret-pw");
    ASSERT_EQ(m->Validate(24), 0);
    std::string text;
    m->ToString(text, 24);
    EXPECT_NE(text.find("agent7"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
    // Nor in the text of the same request received.
    Bytes out(2000);
    const int n = m->Encode(out.data(), 2000, 24, 1023, nullptr, 0);
    ASSERT_GT(n, 0);
    out.resize(static_cast<size_t>(n));
    auto d = Decode(out, 24);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->ErrorCode(), 0);
    EXPECT_STREQ(d->GetSTRING(485), "s3cret-pw");
    text.clear();
    d->ToString(text, 24);
    EXPECT_EQ(text.find("s3cret-pw"), std::string::npos) << text;
}

// Built with both factory flags false, none of these classes shows a call variable value or a
// context value in its text; each set is guarded by FindElement, since a type may lack either
// field.
TEST(CTIMessageClasses, CallDataOfTheTwoFlagClassesStaysOutOfTheirText) {
    for (int type : {26, 48, 50, 56, 58, 64, 83, 110, 129}) {
        auto m = CTICreateMessage(type, false, false);
        if (m->FindElement(443, 0, false)) m->SetSTRING(443, "cv-value");
        if (m->FindElement(511, 0, false)) m->SetECC(511, "ecc.name", "ecc-value");
        std::string text;
        m->ToString(text, 24);
        EXPECT_EQ(text.find("cv-value"), std::string::npos) << type << " " << text;
        EXPECT_EQ(text.find("ecc-value"), std::string::npos) << type << " " << text;
    }
}

// Array entries that begin at a later version than the array: each is sent
// from its version and refused by a receiver one version older.
TEST(CTIMessageClasses, ArrayEntriesFollowTheirOwnVersions) {
    // Each case names a message type, an element id, an entry occurrence, and the version that
    // entry is first sent at.
    struct Case {
        int type;
        uint32_t id;
        int occurrence;
        int from;
    };
    // Occurrences 98, 63 and 31 are each the last entry of their array, as the check on occurrence
    // + 1 requires; the other cases have later entries.
    const Case cases[] = {
        {37, 481, 9, 3},   {37, 481, 10, 5},  {37, 484, 98, 5}, {38, 481, 10, 5},
        {38, 483, 98, 5},  {128, 611, 63, 10}, {128, 514, 63, 8},
        {83, 721, 31, 24},
    };
    for (const Case& c : cases) {
        auto m = CTICreateMessage(c.type);
        // A zero from would take the class's own first version; every case here states one.
        const int from = c.from ? c.from : m->MinVersion();
        FillMandatory(*m);
        BaseElement* e = m->FindElement(c.id, c.occurrence, false);
        ASSERT_NE(e, nullptr) << c.type << " " << c.id << "[" << c.occurrence << "]";
        // The entry's own MinVersion can be older than the class's, so its effective start is the
        // larger of the two.
        EXPECT_EQ(std::max(e->MinVersion(), m->MinVersion()), from) << c.type;
        EXPECT_EQ(m->FindElement(c.id, c.occurrence + 1, false) == nullptr,
                  c.occurrence == 98 || c.occurrence == 63 || c.occurrence == 31)
            << c.type;
        // Entries travel in order, so the ones before it are set too.
        for (int k = 0; k <= c.occurrence; ++k) {
            // Every entry up to the tested one gets 7, as a string or a number by its kind.
            BaseElement* entry = m->FindElement(c.id, k, false);
            if (entry->Kind() == CTIKind::kSTRING) static_cast<STRINGElement*>(entry)->Set("7");
            else entry->SetNumber(7);
        }
        // Encodes at from - 1 and at from, skipping a version below the class's first; the entry
        // must survive the round trip only at from. For {37, 481, 9, 3}, type 37 starts at 3, so 2
        // is skipped and only version 3 runs.
        for (int v : {from - 1, from}) {
            if (v < m->MinVersion()) continue;
            ASSERT_EQ(m->Validate(v), 0) << c.type << " v" << v << " " << m->FailingElementId();
            Bytes out(12500);
            const int n = m->Encode(out.data(), 12500, v, 1023, nullptr, 0);
            ASSERT_GT(n, 0) << c.type << " v" << v;
            out.resize(static_cast<size_t>(n));
            auto d = Decode(out, v);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->ErrorCode(), 0) << c.type << " v" << v;
            EXPECT_EQ(d->Present(c.id, c.occurrence), v >= from ? 1 : 0) << c.type << " v" << v;
            // When the entry is newer than the class, the frame encoded at from is decoded at from
            // - 1: that reader must report an error and keep no such entry.
            if (v == from && from > m->MinVersion()) {
                // The same frame read by a receiver one version older.
                auto old = Decode(out, from - 1);
                ASSERT_NE(old, nullptr);
                EXPECT_NE(old->ErrorCode(), 0) << c.type << " v" << from - 1;
                EXPECT_EQ(old->Present(c.id, c.occurrence), 0) << c.type;
            }
        }
    }
}

// A 12-character instrument fails send validation of the open request at version 5 with 23, and
// bit 0x100000 in element 6 fails it with 20, while ValidateLatest ignores both version limits.
TEST(CTIMessageRules, LatestRulesIgnoreTheLimitsOfOldVersions) {
    auto m = CTICreateMessage(3);
    for (uint32_t id : {1u, 3u, 4u, 6u, 7u, 375u}) m->SetUINT(id, 0);
    m->SetUINT(2, 24);
    m->SetUINT(5, 0x1);  // client events: an agent is needed
    m->SetSTRING(432, "dialer");
    const uint8_t pw[] = {1};
    m->SetUNSPEC(433, pw, 1);
    m->SetSTRING(437, "123456789012");  // 12 characters: too long for version 5
    EXPECT_EQ(m->Validate(5), 23);
    EXPECT_EQ(m->ValidateLatest(5), 0);
    m->SetUINT(6, 0x100000);  // a call event bit that version 5 does not know
    EXPECT_EQ(m->Validate(5), 20);
    EXPECT_EQ(m->ValidateLatest(5), 0);
    m->Remove(437);
    // With the instrument removed, ValidateLatest at 24 fails with 6 on 436, the agent id; at
    // version 1, below the class's first version of 2 in the fixed-length rows, it returns 48.
    EXPECT_EQ(m->ValidateLatest(24), 6) << "the open request's own rule stands behind it";
    EXPECT_EQ(m->FailingElementId(), 436u);
    EXPECT_EQ(m->ValidateLatest(1), 48);
}

// ---- the encoder and one-byte tags ----

// A tag above 255 cannot travel below version 20, where a tag is one byte.
class WideTagMSG : public BaseMSG {
public:
    // Only two fields are appended, so an encoded frame holds the invoke id and the instance id
    // alone.
    WideTagMSG() : BaseMSG(2) {
        Append(m_invokeId);
        Append(m_instance);  // tag 308, a field of every version
        SetMessageType(3);
    }
    CTIField::InvokeID m_invokeId{true, true};
    CTIField::UniqueInstanceID m_instance;
};

// Validation passes at 19, but tag 308 cannot fit a one-byte tag, so encoding returns -1 and
// traces why; at 20 the frame is 8 header bytes, 4 for the invoke id, a 2-byte tag and 2-byte
// length, and "x" with its NUL, 18 in all, with 308 written as 1 then 0x34.
TEST(CTIEncoderTags, TagsAboveOneByteAreRefusedBelowVersion20) {
    TraceCapture trace;
    WideTagMSG m;
    m.SetUINT(1, 1);
    m.SetSTRING(720, "x");
    Bytes out(100);
    ASSERT_EQ(m.Validate(19), 0);
    EXPECT_EQ(m.Encode(out.data(), 100, 19, 1023, nullptr, 0), -1);
    EXPECT_TRUE(trace.Contains("UniqueInstanceIDElement tag 308 cannot be sent at version 19"));
    ASSERT_EQ(m.Validate(20), 0);
    const int n = m.Encode(out.data(), 100, 20, 1023, nullptr, 0);
    ASSERT_EQ(n, 8 + 4 + 4 + 2);
    EXPECT_EQ(out[12], 308 >> 8);
    EXPECT_EQ(out[13], 308 & 0xFF);
    // The frame writer refuses such a header the same way.
    uint8_t header[4];
    // PutFloatingHeader returns the header length, 2 below version 20 and 4 from 20, or -1 when
    // the tag does not fit: 255 fits one byte, 308 does not.
    EXPECT_EQ(ctiframe::PutFloatingHeader(header, 19, 308, 1), -1);
    EXPECT_EQ(ctiframe::PutFloatingHeader(header, 19, 255, 1), 2);
    EXPECT_EQ(ctiframe::PutFloatingHeader(header, 20, 308, 1), 4);
}

// ---- the names on BaseMSG ----

TEST(CTIMessageNames, ValueNamesAreTheMessagesOwn) {
    // BaseMSG's text helpers give the same text as CTIValueNames or a fixed string;
    // EventCauseText(0xFFFF) matches cause 0, and ConfigurationInformationText replaces its
    // string's old contents instead of appending.
    EXPECT_STREQ(BaseMSG::StatusCodeText(0), CTIValueNames::StatusCodeText(0));
    EXPECT_STREQ(BaseMSG::EventCauseText(0xFFFF), CTIValueNames::EventCauseText(0));
    EXPECT_STREQ(BaseMSG::AgentStateText(3), "AVAILABLE");
    EXPECT_STREQ(BaseMSG::LocalConnectionStateText(0xFFFF), "LCS_NONE");
    EXPECT_EQ(BaseMSG::ServicesMaskText(0x30F2FFF), "Services: All");
    EXPECT_EQ(BaseMSG::TransConfMaskText(0x81), CTIValueNames::TransConfMaskText(0x81));
    EXPECT_EQ(BaseMSG::PGStatusText(0x3), "PERIPHERAL CONTROLLER DOWN, CENTRAL CONTROLLER OFFLINE");
    std::string text = "old";
    BaseMSG::ConfigurationInformationText(text, 0);
    EXPECT_EQ(text, "ConfigurationInformation: * none *");
    // Message type 9 maps to call event mask bit 0x1 and to no agent mask bit, and type 30 falls
    // in category 4.
    EXPECT_EQ(BaseMSG::CallEventMaskBit(9), 0x1u);
    EXPECT_EQ(BaseMSG::MessageCategory(30), 4);
    EXPECT_EQ(BaseMSG::AgentMaskBit(9), 0u);
}

// ---- records built on first use ----

// A message builds its record entries and mask records only when they are
// first reached; the order they are reached in must change neither the wire
// order nor what a walk of the message finds.
TEST(CTIMessageRecords, EntriesReachedInAnyOrderKeepTheirPlaces) {
    // Type 30 is built twice, once with skill-group entries set at occurrences 0, 2, 5 and the
    // mask record added last, once in reverse with the mask record first; both must encode, mask
    // records included, to the same frame.
    const int kAgentStateEvent = 30;
    auto make = [&](bool reversed) {
        auto m = CTICreateMessage(kAgentStateEvent);
        for (BaseElement* e = m->ChainHead(); e; e = e->Next())
            if (e->IsMandatory()) e->SetNumber(1);
        // The field found as RemaskNumMasks at occurrence 0 is the REMaskArray itself, hence the
        // cast.
        auto* masks = static_cast<REMaskArray*>(m->FindElement(CTIElem::RemaskNumMasks, 0, false));
        if (reversed) masks->AddREMask()->Set("SEP0001", "1001", 7);
        const int groups[] = {5, 2, 0};
        for (int i = 0; i < 3; ++i) {
            // Reversed order walks 5, 2, 0, otherwise 0, 2, 5; group g gets number 100 + g and id
            // 200 + g at occurrence g.
            const int g = reversed ? groups[i] : groups[2 - i];
            m->SetINT(CTIElem::FltSkillGroupNumber, 100 + g, g);
            m->SetUINT(CTIElem::FltSkillGroupID, 200 + g, g);
        }
        m->SetUINT(CTIElem::Duration, 9);
        if (!reversed) masks->AddREMask()->Set("SEP0001", "1001", 7);
        return m;
    };
    auto encode = [](BaseMSG& m) {
        Bytes out(4000);
        EXPECT_EQ(m.Validate(24), 0);
        const int n = m.Encode(out.data(), 4000, 24, 1023, nullptr, CTI_ENCODE_REMASKS);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    };
    auto inOrder = make(false);
    auto reversed = make(true);
    const Bytes frame = encode(*inOrder);
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(encode(*reversed), frame);

    // Decoding and re-encoding gives the same frame; received entries are renumbered in arrival
    // order, so the group set at occurrence 5, number 105, reads back at occurrence 2, and
    // occurrence 3 onward is absent.
    auto decoded = Decode(frame, 24);
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(decoded->ErrorCode(), 0);
    EXPECT_EQ(encode(*decoded), frame);
    // Received entries are numbered in the order they arrive.
    EXPECT_EQ(decoded->GetINT(CTIElem::FltSkillGroupNumber, 2), 105);
    EXPECT_EQ(decoded->Present(CTIElem::FltSkillGroupNumber, 3), 0);
    EXPECT_EQ(decoded->Present(CTIElem::FltSkillGroupNumber, 98), 0);

    // A walk from the head finds every field, built or not, in the same order.
    auto fresh = CTICreateMessage(kAgentStateEvent);
    // A fresh message and the decoded one are walked side by side; each field must have the same
    // element id and occurrence, and both chains must end together after 27 + 4 * 99 + 1 + 6 *
    // kMaxMasks + 2 fields, so building records on first use never changes the walk.
    BaseElement* a = fresh->Head();
    BaseElement* b = decoded->Head();
    int fields = 0;
    for (; a && b; a = a->Next(), b = b->Next(), ++fields) {
        ASSERT_EQ(a->ElementId(), b->ElementId()) << fields;
        ASSERT_EQ(a->Occurrence(), b->Occurrence()) << fields;
    }
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(fields, 27 + 4 * 99 + 1 + 6 * REMaskArray::kMaxMasks + 2);
}

// Mask records sent without their count are still read, as when every
// record was built with the message.
TEST(CTIMessageRecords, MaskRecordsWithoutTheirCountAreRead) {
    // Record 1 is set directly, without AddREMask, and the decoded frame holds no RemaskNumMasks;
    // the decoder still reads the record, numbering it occurrence 0 since received entries are
    // numbered in arrival order.
    auto m = CTICreateMessage(30);  // AGENT_STATE_EVENT
    for (BaseElement* e = m->ChainHead(); e; e = e->Next())
        if (e->IsMandatory()) e->SetNumber(1);
    auto* masks = static_cast<REMaskArray*>(m->FindElement(CTIElem::RemaskNumMasks, 0, false));
    masks->Record(1).Set("SEP0002", "1002", 8);
    Bytes out(4000);
    ASSERT_EQ(m->Validate(24), 0);
    const int n = m->Encode(out.data(), 4000, 24, 1023, nullptr, CTI_ENCODE_REMASKS);
    ASSERT_GT(n, 0);
    out.resize(static_cast<size_t>(n));
    auto d = Decode(out, 24);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ErrorCode(), 0);
    EXPECT_EQ(d->Present(CTIElem::RemaskNumMasks), 0);
    EXPECT_STREQ(d->GetSTRING(CTIElem::RemaskInstrument, 0), "SEP0002");
    EXPECT_EQ(d->GetUINT(CTIElem::RemaskCallId, 0), 8u);
}

}  // namespace
