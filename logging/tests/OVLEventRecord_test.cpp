// The record layout as pure functions: golden bytes, limits, parsing of
// damaged records, the stricter check and the version-5 conversion.
#include "logging/OVLEventRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "logging/OVL.h"

namespace {

// Into a buffer of leftovers: every byte of the record, padding included,
// must be the encoder's own.
std::vector<uint8_t> Encode(const OVLRecordFields& f) {
    // Bytes the encoder never writes keep the 0xA5 fill, so any padding it skips shows up against
    // the golden bytes.
    std::vector<uint8_t> buf(kOVLMaxRecord, 0xA5);
    uint32_t n = OVLEncodeRecord(f, buf.data());
    buf.resize(n);
    return buf;
}

// The parser takes the record after its 4-byte leading length; available defaults to everything
// after that.
std::vector<std::string> ArgsOf(const std::vector<uint8_t>& r, size_t available = 0) {
    OVLParsedRecord p;
    EXPECT_TRUE(OVLParseRecord(r.data() + 4, available ? available : r.size() - 4, &p));
    return std::vector<std::string>(p.args, p.args + p.argCount);
}

// The variable-part size of 19 counts 15 text bytes, 1 alignment byte and 3 raw bytes, but not the
// final padding. The numbers are written as decimal text ahead of the strings, so the parser
// returns three arguments. Multi-byte fields are stored low byte first.
TEST(OVLEventRecord, GoldenBytes) {
    const uint8_t raw[] = {0xAA, 0xBB, 0xCC};
    OVLRecordFields f;
    f.messageId = 0x21010003;
    f.statusType = 2;
    f.statusCode = 0x01020304;
    f.systemType = 7;
    f.systemId = 9;
    f.side = 'A';
    f.fileTime = 0x0102030405060708ULL;
    f.flags = 0x80;
    f.processName = "dlr";
    f.computerName = "pc";
    f.numberCount = 2;
    f.numbers[0] = 7;
    f.numbers[1] = -1;
    f.stringCount = 1;
    f.strings[0] = "ab";
    f.rawData = raw;
    f.rawLength = sizeof raw;

    // Texts end at offset 51, raw data starts at 52 and ends at 55, the
    // record is padded to 56 and closed by its length.
    // clang-format off
    const std::vector<uint8_t> expected = {
        60, 0, 0, 0,                                     // total length
        6, 7, 9, 2,                                      // version, system type, id, status type
        0x04, 0x03, 0x02, 0x01,                          // status code
        0, 0, 0, 0,                                      // reserved
        0x03, 0x00, 0x01, 0x21,                          // message id
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // FILETIME
        19, 0,                                           // variable-part size
        3, 0,                                            // raw length
        2, 1, 'A', 0x80,                                 // counts, side, flags
        'd', 'l', 'r', 0, 'p', 'c', 0, '7', 0, '-', '1', 0, 'a', 'b', 0,
        0,                                               // alignment
        0xAA, 0xBB, 0xCC, 0,                             // raw data, padding
        60, 0, 0, 0,                                     // total length again
    };
    // clang-format on
    EXPECT_EQ(Encode(f), expected);

    OVLParsedRecord p;
    ASSERT_TRUE(OVLParseRecord(expected.data() + 4, expected.size() - 4, &p));
    EXPECT_STREQ(p.processName, "dlr");
    EXPECT_STREQ(p.computerName, "pc");
    ASSERT_EQ(p.argCount, 3);
    EXPECT_STREQ(p.args[0], "7");
    EXPECT_STREQ(p.args[1], "-1");
    EXPECT_STREQ(p.args[2], "ab");
    ASSERT_EQ(p.rawLength, 3);
    EXPECT_EQ(std::memcmp(p.raw, raw, 3), 0);
    EXPECT_TRUE(OVLCheckRecord(expected.data(), expected.size()));
}

// Names keep their first 15 characters and each string its first 259, so a record with five
// 300-character strings still encodes and checks.
TEST(OVLEventRecord, TextsAreCutToTheirLimits) {
    const std::string longName(20, 'n'), s300(300, 's'), s259(259, 's');
    OVLRecordFields f;
    f.processName = longName.c_str();
    f.computerName = longName.c_str();
    f.stringCount = 5;
    for (auto& s : f.strings) s = s300.c_str();
    auto r = Encode(f);
    OVLParsedRecord p;
    ASSERT_TRUE(OVLParseRecord(r.data() + 4, r.size() - 4, &p));
    EXPECT_EQ(std::string(p.processName), longName.substr(0, 15));
    EXPECT_EQ(std::string(p.computerName), longName.substr(0, 15));
    ASSERT_EQ(p.argCount, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p.args[i], s259) << i;
    EXPECT_TRUE(OVLCheckRecord(r.data(), r.size()));
}

// Four numbers plus three strings are seven arguments. The numbers are kept and the strings are
// cut to one, for five in all.
TEST(OVLEventRecord, CountsAreClampedToFiveInAll) {
    OVLRecordFields f;
    f.numberCount = 4;
    f.stringCount = 3;
    for (auto& s : f.strings) s = "x";
    auto r = Encode(f);
    EXPECT_EQ(r[ovlrec::kNumberCount], 4);
    EXPECT_EQ(r[ovlrec::kStringCount], 1);
}

// The raw bytes follow the pattern i × 7, so data copied from the wrong offset fails the memcmp.
// Names of 0, 6 and 17 characters (the last cut to 15) move the raw start, yet it stays 4-byte
// aligned and the raw data always ends on the last variable byte.
TEST(OVLEventRecord, RawDataIsCutToTheLastVariableByte) {
    std::vector<uint8_t> raw(3000);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 7);
    for (const char* name : {"", "dialer", "abcdefghijklmnopq"}) {
        OVLRecordFields f;
        f.processName = name;
        f.computerName = "host1";
        f.rawData = raw.data();
        f.rawLength = static_cast<uint16_t>(raw.size());
        auto r = Encode(f);
        ASSERT_EQ(r.size(), kOVLMaxRecord) << name;
        uint16_t stored = OVLGetU16(r.data() + ovlrec::kRawLength);
        uint16_t varSize = OVLGetU16(r.data() + ovlrec::kVarSize);
        // kVariable + varSize - 1 is the offset of the last byte in the variable part.
        EXPECT_EQ(ovlrec::kVariable + varSize - 1, kOVLLastVariableByte) << name;
        OVLParsedRecord p;
        ASSERT_TRUE(OVLParseRecord(r.data() + 4, r.size() - 4, &p));
        ASSERT_EQ(p.rawLength, stored);
        EXPECT_EQ((p.raw - r.data()) % 4, 0);
        EXPECT_EQ(p.raw + stored, r.data() + kOVLLastVariableByte + 1);
        EXPECT_EQ(std::memcmp(p.raw, raw.data(), stored), 0);
        EXPECT_TRUE(OVLCheckRecord(r.data(), r.size()));
    }
}

TEST(OVLEventRecord, ParseMarksTextsOutsideTheVariablePart) {
    OVLRecordFields f;
    f.processName = "dialer";
    f.computerName = "host1";
    f.stringCount = 3;
    f.strings[0] = "one";
    f.strings[1] = "two";
    f.strings[2] = "three";
    auto r = Encode(f);

    // Variable part claims to end in the middle of "two": "two" has no
    // terminator inside it, "three" starts beyond it.
    std::vector<uint8_t> cut = r;
    // "dialer" takes 7 bytes, "host1" 6 and "one" 4, and 2 more bytes end the part inside "two".
    // So "two" has no terminator and "three" lies outside, and both are marked truncated.
    OVLPutU16(cut.data() + ovlrec::kVarSize, 7 + 6 + 4 + 2);
    EXPECT_EQ(ArgsOf(cut), (std::vector<std::string>{"one", kOVLTruncatedArg, kOVLTruncatedArg}));

    // A size field beyond what the caller has is bounded by `available`.
    std::vector<uint8_t> big = r;
    OVLPutU16(big.data() + ovlrec::kVarSize, 0xFFFF);
    // After the leading length, the header is 32 bytes, so this available ends right after "one"
    // whatever the size field claims.
    EXPECT_EQ(ArgsOf(big, 32 + 7 + 6 + 4),
              (std::vector<std::string>{"one", kOVLTruncatedArg, kOVLTruncatedArg}));

    OVLParsedRecord p;
    // 31 bytes cannot hold the 32-byte header, so parsing fails outright.
    EXPECT_FALSE(OVLParseRecord(r.data() + 4, 31, &p));
}

TEST(OVLEventRecord, CheckRefusesDamagedRecords) {
    OVLRecordFields f;
    f.stringCount = 1;
    f.strings[0] = "hello";
    const auto good = Encode(f);
    ASSERT_TRUE(OVLCheckRecord(good.data(), good.size()));

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        size_t available;  // 0 = the whole buffer
    };
    // 2092 and 36 are the nearest multiples of 4 beyond 2088 and 40, so only the length limits
    // reject them. The record-number case makes 5 numbers plus 1 string, six arguments. An
    // available of 44 is shorter than the encoded record.
    const Case cases[] = {
        {"length above 2088", [](auto& r) { OVLPutU32(r.data(), 2092); }, 0},
        {"length below 40", [](auto& r) { OVLPutU32(r.data(), 36); }, 0},
        {"length not a multiple of 4", [](auto& r) { OVLPutU32(r.data(), uint32_t(r.size() - 2)); },
         0},
        {"wrong version", [](auto& r) { r[4] = 5; }, 0},
        {"trailing length differs", [](auto& r) { r[r.size() - 4] ^= 4; }, 0},
        {"variable part too long", [](auto& r) { OVLPutU16(r.data() + ovlrec::kVarSize, 200); }, 0},
        {"raw beyond variable part", [](auto& r) { OVLPutU16(r.data() + ovlrec::kRawLength, 100); },
         0},
        {"too many arguments", [](auto& r) { r[ovlrec::kNumberCount] = 5; }, 0},
        {"record cut short", [](auto&) {}, 44},
    };
    for (const auto& c : cases) {
        auto r = good;
        c.damage(r);
        std::string why;
        EXPECT_FALSE(OVLCheckRecord(r.data(), c.available ? c.available : r.size(), &why))
            << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

// Builds a 28-byte version-5 header in which the time is 32-bit seconds at offset 12. The size
// field at offset 20 may differ from the number of variable bytes actually supplied, so the
// converter's bounds can be tested.
std::vector<uint8_t> V5Image(int32_t seconds, const std::vector<uint8_t>& variable,
                             uint16_t varSize) {
    std::vector<uint8_t> v5(28 + variable.size());
    v5[0] = 5;
    v5[1] = 3;  // system type
    v5[2] = 4;  // system id
    v5[3] = 1;  // status type
    OVLPutU32(v5.data() + 4, 0xDEADBEEF);
    OVLPutU32(v5.data() + 8, 0x11223344);
    OVLPutU32(v5.data() + 12, static_cast<uint32_t>(seconds));
    OVLPutU32(v5.data() + 16, 0xE101C003);
    OVLPutU16(v5.data() + 20, varSize);
    OVLPutU16(v5.data() + 22, 0);
    v5[24] = 0;
    v5[25] = 1;
    v5[26] = 'B';
    v5[27] = 0x80;
    if (!variable.empty()) std::memcpy(v5.data() + 28, variable.data(), variable.size());
    return v5;
}

TEST(OVLEventRecord, ConvertsVersion5) {
    const std::vector<uint8_t> var = {'p', 0, 'c', 0, 'h', 'i', 0, 0};
    auto v5 = V5Image(0, var, uint16_t(var.size()));
    std::vector<uint8_t> v6(kOVLMaxRecord);
    // The converted record has no leading length: its 32-byte header is the 28 bytes with the
    // 4-byte seconds widened to an 8-byte FILETIME. So it is parsed from offset 0, unlike Encode's
    // output.
    ASSERT_EQ(OVLConvertV5Record(v5.data(), v5.size(), v6.data(), v6.size()), 32 + var.size());
    EXPECT_EQ(v6[0], 6);
    EXPECT_EQ(v6[1], 3);
    EXPECT_EQ(v6[2], 4);
    EXPECT_EQ(v6[3], 1);
    EXPECT_EQ(OVLGetU32(v6.data() + 4), 0xDEADBEEFu);
    EXPECT_EQ(OVLGetU32(v6.data() + 8), 0x11223344u);
    EXPECT_EQ(OVLGetU32(v6.data() + 12), 0xE101C003u);
    // 116444736000000000 is the Unix epoch in 100 ns FILETIME units, so 0 seconds maps to it and
    // -1 maps to one second (10000000 units) before it.
    EXPECT_EQ(OVLGetU64(v6.data() + 16), 116444736000000000ULL);
    EXPECT_EQ(OVLGetU16(v6.data() + 24), var.size());
    EXPECT_EQ(v6[29], 1);
    EXPECT_EQ(v6[30], 'B');
    EXPECT_EQ(v6[31], 0x80);
    OVLParsedRecord p;
    ASSERT_TRUE(OVLParseRecord(v6.data(), 32 + var.size(), &p));
    ASSERT_EQ(p.argCount, 1);
    EXPECT_STREQ(p.args[0], "hi");

    // Negative times stay before 1970.
    auto early = V5Image(-1, var, uint16_t(var.size()));
    ASSERT_NE(OVLConvertV5Record(early.data(), early.size(), v6.data(), v6.size()), 0u);
    EXPECT_EQ(OVLGetU64(v6.data() + 16), 116444736000000000ULL - 10000000ULL);
}

TEST(OVLEventRecord, Version5VariablePartIsBounded) {
    std::vector<uint8_t> var(3000, 'x');
    auto v5 = V5Image(10, var, 3000);
    std::vector<uint8_t> v6(kOVLMaxRecord);
    // A size of 3000 is capped at 2048, so the result is 32 + 2048 = 2080. With only 8 bytes
    // actually present, only those are copied, giving 40.
    EXPECT_EQ(OVLConvertV5Record(v5.data(), v5.size(), v6.data(), v6.size()), 32u + 2048u);
    EXPECT_EQ(OVLGetU16(v6.data() + 24), 2048);

    // A size field larger than the image: only what is there is copied.
    auto shortImage = V5Image(10, std::vector<uint8_t>(8, 'y'), 3000);
    EXPECT_EQ(OVLConvertV5Record(shortImage.data(), shortImage.size(), v6.data(), v6.size()), 40u);
    EXPECT_EQ(OVLGetU16(v6.data() + 24), 8);

    auto notV5 = V5Image(0, {}, 0);
    notV5[0] = 6;
    // A version byte other than 5, or fewer than the 28 header bytes, gives 0.
    EXPECT_EQ(OVLConvertV5Record(notV5.data(), notV5.size(), v6.data(), v6.size()), 0u);
    EXPECT_EQ(OVLConvertV5Record(v5.data(), 27, v6.data(), v6.size()), 0u);
}

// Fields are not zero-padded and milliseconds come last: 12500000 units of 100 ns are 1.25 s,
// printed as 0:0:1:250. A 5-byte buffer cannot hold the text, so the call returns 0.
TEST(OVLEventRecord, FormatsTimes) {
    char text[64];
    EXPECT_GT(OVLFormatTimeT(0, text, sizeof text), 0);
    EXPECT_STREQ(text, "1-1-1970 0:0:0:0");
    EXPECT_GT(OVLFormatTimeT(1709816709, text, sizeof text), 0);
    EXPECT_STREQ(text, "3-7-2024 13:5:9:0");
    EXPECT_GT(OVLFormatFileTime(116444736000000000ULL + 12500000ULL, text, sizeof text), 0);
    EXPECT_STREQ(text, "1-1-1970 0:0:1:250");
    EXPECT_EQ(OVLFormatTimeT(0, text, 5), 0);  // does not fit
}

}  // namespace
