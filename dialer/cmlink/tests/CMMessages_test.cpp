// Campaign-manager messages against bytes written by hand from the message
// layouts (not produced by our encoder), the table's own consistency, and
// the refusal of counts and lengths a peer got wrong.
#include "dialer/cmlink/CMMessages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// size bytes of zero with hand-written hex pieces at their offsets.
std::vector<uint8_t> Golden(size_t size,
                            std::initializer_list<std::pair<size_t, const char*>> pieces) {
    // Every byte not covered by a piece stays zero, so each vector states only the fields its test
    // checks and the rest of the layout must decode to zero or empty.
    std::vector<uint8_t> out(size);
    for (const auto& [offset, hex] : pieces) {
        std::istringstream in(hex);
        std::string byte;
        size_t at = offset;
        // Pieces are whitespace-separated hex bytes written at consecutive offsets; std::stoul
        // with base 16 throws on a token that is not hex, which fails the test instead of writing
        // a wrong byte.
        while (in >> byte) {
            // A piece that runs past size is reported as a failure and its extra bytes are
            // dropped, so a wrong offset cannot grow the vector and hide a size mistake.
            EXPECT_LT(at, size) << "piece at " << offset << " runs past " << size;
            if (at < size) out[at] = static_cast<uint8_t>(std::stoul(byte, nullptr, 16));
            ++at;
        }
    }
    return out;
}

// ---- golden vectors ------------------------------------------------------------

TEST(CMMessagesGolden, Registration180) {
    // 288 bytes is the whole registration; the texts at 12 and 154 are written without
    // terminators, and the zero fill after them ends each string.
    auto bytes = Golden(288, {{0, "b4 00 00 00"},
                              {8, "0a 00 00 00"},
                              {12, "68 6f 73 74 31"},
                              {140, "0c 00 00 00"},
                              {144, "06 00 00 00"},
                              {148, "01 00 00 00"},
                              {152, "03 00"},
                              {154, "64 6c 72 31"},
                              {282, "61 12"},
                              {284, "02 00 00 00"}});
    CMRegistration r;
    ASSERT_EQ(CMDecodeMessage(bytes.data(), bytes.size(), &r), CMStatus::Ok);
    EXPECT_STREQ(r.ComputerName, "host1");
    EXPECT_STREQ(r.DialerName, "dlr1");
    EXPECT_EQ(r.DialerType, 3);
    EXPECT_EQ(r.Mark, 4705);
    EXPECT_EQ(r.DialerState, 2);
    // Encoding must give back exactly the hand-written bytes, zero padding included, so a field
    // the encoder moves fails here even when decode still agrees with it.
    EXPECT_EQ(CMEncodeMessage(r), bytes);
    // The builder the recovery thread uses makes the same bytes.
    EXPECT_EQ(CMEncodeMessage(CMMakeRegistration("host1", 3, "dlr1", 2)), bytes);
}

// For dialer type 2 the builder leaves DialerName empty: the encoded name field starts with a
// terminator while the type field at 152 still carries the 2.
TEST(CMMessagesGolden, RegistrationCarriesNoDialerNameForAnotherType) {
    CMRegistration r = CMMakeRegistration("host1", 2, "dlr1", 0);
    EXPECT_STREQ(r.DialerName, "");
    auto bytes = CMEncodeMessage(r);
    EXPECT_EQ(bytes[154], 0);
    EXPECT_EQ(bytes[152], 2);
}

// The pieces at odd offsets such as 241 show that texts are placed byte for byte, with no
// alignment padding the decoder could rely on.
TEST(CMMessagesGolden, DialerConfig200) {
    auto bytes = Golden(296, {{0, "c8 00 00 00"},
                              {12, "07 00 00 00"},
                              {18, "01"},
                              {20, "89 13"},
                              {24, "1e 00 00 00"},
                              {80, "00 00 00 00 00 00 04 40"},
                              {120, "39"},
                              {140, "36 31 37"},
                              {241, "31"},
                              {276, "0c 00 00 00"},
                              {280, "06 00 00 00"},
                              {284, "01 00 00 00"},
                              {288, "03 00 00 00"}});
    CMDialerConfig c;
    ASSERT_EQ(CMDecodeMessage(bytes.data(), bytes.size(), &c), CMStatus::Ok);
    EXPECT_EQ(c.DialerID, 7);
    EXPECT_EQ(c.TenDigitDialEnabled, 1);
    EXPECT_EQ(c.PeripheralID, 5001);
    EXPECT_EQ(c.HangupTime, 30);
    EXPECT_DOUBLE_EQ(c.PortThrottle, 2.5);
    EXPECT_STREQ(c.PrefixDigits, "9");
    EXPECT_STREQ(c.LocalAreaCodes, "617");
    EXPECT_STREQ(c.LongdistancePrefix, "1");
    EXPECT_EQ(c.VersionMajor, 12);
    EXPECT_EQ(c.VersionMinor, 6);
    EXPECT_EQ(c.VersionBuild, 1);
    EXPECT_EQ(c.DialerType, 3);
    EXPECT_EQ(CMEncodeMessage(c), bytes);
}

// Each port-map entry is 20 bytes after a 12-byte header: 12 + 2 × 20 = 52, so the second entry
// starts at 32.
TEST(CMMessagesGolden, PortMap220) {
    auto bytes = Golden(52, {{0, "dc 00 00 00 02 00 00 00"},
                             {12, "07 00 00 00 01 00 00 00 31 30 30 31"},
                             {32, "07 00 00 00 02 00 00 00 31 30 30 32"}});
    CMPortMap m;
    ASSERT_EQ(CMDecodePortMap(bytes.data(), bytes.size(), &m), CMStatus::Ok);
    ASSERT_EQ(m.Entries.size(), 2u);
    EXPECT_EQ(m.Entries[0].DialerID, 7);
    EXPECT_EQ(m.Entries[1].PortNumber, 2);
    EXPECT_STREQ(m.Entries[1].Station, "1002");
    EXPECT_EQ(CMEncodePortMap(m), bytes);

    // The empty map that ends a map is its header alone.
    auto end = Golden(12, {{0, "dc 00 00 00"}});
    // m still holds two entries from above, so this also checks that decoding replaces earlier
    // entries, and that a zero count encodes as the 12-byte header alone.
    ASSERT_EQ(CMDecodePortMap(end.data(), end.size(), &m), CMStatus::Ok);
    EXPECT_TRUE(m.Entries.empty());
    EXPECT_EQ(CMEncodePortMap(m), end);
}

// One 248-byte record after a 16-byte header: 16 + 248 = 264. The record's fields start at 16, so
// its Phone text sits at 32.
TEST(CMMessagesGolden, CustomerRecords230) {
    auto bytes = Golden(264, {{0, "e6 00 00 00 01 00 00 00"},
                              {12, "88 13 00 00"},
                              {16, "2a 00 00 00 03 00 00 00 04 00 00 00 01 00 00 00"},
                              {32, "35 35 35 30 31 30 30"},
                              {56, "41 31"},
                              {87, "44 6f 65"},
                              {138, "4a 6f 65"},
                              {192, "13 00 00 00"},
                              {200, "00 f1 53 65 00 00 00 00"},
                              {208, "80 42 55 65 00 00 00 00"},
                              {216, "01 00 00 00"},
                              {220, "ea 07 00 00 0c 00 0e 00"},
                              {228, "ea 07 00 00 0c 00 1f 00"},
                              {244, "01 00 00 00"}});
    CMCustomerRecords m;
    ASSERT_EQ(CMDecodeCustomerRecords(bytes.data(), bytes.size(), &m), CMStatus::Ok);
    EXPECT_EQ(m.SkillGroupID, 5000);
    ASSERT_EQ(m.Records.size(), 1u);
    const CMDialingListRecord& r = m.Records[0];
    EXPECT_EQ(r.DialingListId, 42);
    EXPECT_EQ(r.CampaignID, 3);
    EXPECT_EQ(r.QueryRuleID, 4);
    EXPECT_EQ(r.Work, 1);
    EXPECT_STREQ(r.Phone, "5550100");
    EXPECT_STREQ(r.AccountNumber, "A1");
    EXPECT_STREQ(r.LastName, "Doe");
    EXPECT_STREQ(r.FirstName, "Joe");
    EXPECT_EQ(r.GMT, 19);
    EXPECT_EQ(r.StartTime, 1700000000);
    EXPECT_EQ(r.EndTime, 1700086400);
    EXPECT_EQ(r.DaylightSaving, 1);
    EXPECT_EQ(r.StartDateYear, 2026);
    EXPECT_EQ(r.StartDateMonth, 12);
    EXPECT_EQ(r.StartDateDay, 14);
    EXPECT_EQ(r.EndDateDay, 31);
    EXPECT_EQ(r.PhoneIndex, 1);
    // Raw keeps each record's 248 bytes exactly as received, starting right after the header at
    // 16.
    EXPECT_EQ(0, memcmp(m.Raw[0].data(), bytes.data() + 16, 248));
    EXPECT_EQ(CMEncodeCustomerRecords(m), bytes);
}

// Like the customer records, one 248-byte group follows a 16-byte header: 16 + 248 = 264.
TEST(CMMessagesGolden, SkillGroups280) {
    auto bytes = Golden(264, {{0, "18 01 00 00 01 00 00 00"},
                              {16, "01 00 00 00 89 13 00 00 88 13 00 00 02 00 00 00"},
                              {40, "32 00 00 00 01 00 00 00 0a 00 00 00"},
                              {52, "37 30 30 30"},
                              {64, "53 61 6c 65 73"},
                              {100, "01 00 00 00"},
                              {104, "00 00 00 00 00 00 f8 3f"},
                              {112, "00 00 00 00 00 00 00 40"},
                              {120, "04 00 00 00 02 00"},
                              {160, "38 30 30 30"},
                              {172, "38 30 30 31"},
                              {192, "39"},
                              {208, "00 00 00 00 00 00 08 40"},
                              {216, "46 00 00 00"},
                              {224, "00 00 00 00 00 00 f0 3f"},
                              {256, "88 13 00 00"}});
    CMSkillGroups m;
    ASSERT_EQ(CMDecodeSkillGroups(bytes.data(), bytes.size(), &m), CMStatus::Ok);
    ASSERT_EQ(m.Groups.size(), 1u);
    const CMSkillGroupRecord& g = m.Groups[0];
    EXPECT_EQ(g.PeripheralNumber, 1);
    EXPECT_EQ(g.PeripheralID, 5001);
    EXPECT_EQ(g.SkillGroupID, 5000);
    EXPECT_EQ(g.OutboundMode, 2);
    EXPECT_EQ(g.AgentPercentage, 50);
    EXPECT_EQ(g.AutoAnswerReservation, 1);
    EXPECT_EQ(g.RecordsToCache, 10);
    EXPECT_STREQ(g.DialedNumber, "7000");
    EXPECT_STREQ(g.CampaignName, "Sales");
    EXPECT_EQ(g.AbandonRateFlag, 1);
    EXPECT_DOUBLE_EQ(g.PortsPerAgent, 1.5);
    EXPECT_DOUBLE_EQ(g.MaximumLinesPerAgent, 2.0);
    EXPECT_EQ(g.NoAnswerRingLimit, 4);
    EXPECT_EQ(g.MinimumCallDuration, 2);
    EXPECT_STREQ(g.IVRExt, "8000");
    EXPECT_STREQ(g.AbandonExt, "8001");
    EXPECT_STREQ(g.Prefix, "9");
    EXPECT_DOUBLE_EQ(g.AbandonRate, 3.0);
    EXPECT_EQ(g.PredictiveCorrectionPace, 70);
    EXPECT_DOUBLE_EQ(g.PredictiveGain, 1.0);
    EXPECT_EQ(g.CPAMaxTimeAnalysis, 5000);
    EXPECT_EQ(CMEncodeSkillGroups(m), bytes);
}

// The whole request is 20 bytes, and CMMakeRecordRequest(10, 5000) must produce the same bytes, so
// the builder fills every header word the vector sets.
TEST(CMMessagesGolden, RecordRequest160) {
    auto bytes = Golden(20, {{0, "a0 00 00 00 00 00 00 00 0a 00 00 00 0a 00 00 00 88 13 00 00"}});
    CMRecordRequest m;
    ASSERT_EQ(CMDecodeMessage(bytes.data(), bytes.size(), &m), CMStatus::Ok);
    EXPECT_EQ(m.RecordsWanted, 10);
    EXPECT_EQ(m.SkillGroupID, 5000);
    EXPECT_EQ(CMEncodeMessage(m), bytes);
    EXPECT_EQ(CMEncodeMessage(CMMakeRecordRequest(10, 5000)), bytes);
}

// 520 = 272 + 248: the result's own fields take the first 272 bytes and the embedded dialing-list
// record fills the rest, so that record's Phone, at 16 inside it, appears at 272 + 16 = 288.
TEST(CMMessagesGolden, CustomerResult170) {
    auto bytes = Golden(520, {{0, "aa 00 00 00 01 00 00 00 0a 00 00 00 0a 00 00 00"},
                              {36, "88 13 00 00 31 30 30 31"},
                              {72, "6f 6b"},
                              {113, "61 62 63 64"},
                              {156, "c8 00 00 00"},
                              {164, "39 30 00 00"},
                              {248, "10 00 00 00 67 77 31"},
                              {272, "2a 00 00 00 03 00 00 00"},
                              {288, "35 35 35 30 31 30 30"}});
    CMCustomerResult m;
    ASSERT_EQ(CMDecodeMessage(bytes.data(), bytes.size(), &m), CMStatus::Ok);
    EXPECT_EQ(m.Count, 1);
    EXPECT_EQ(m.CallResult, 10);
    EXPECT_EQ(m.SkillGroupID, 5000);
    EXPECT_STREQ(m.AgentID, "1001");
    EXPECT_STREQ(m.WrapupData, "ok");
    EXPECT_STREQ(m.CallGUID, "abcd");
    EXPECT_EQ(m.SIPResponseCode, 200);
    EXPECT_EQ(m.CallDuration, 12345);
    EXPECT_EQ(m.Q850Cause, 16);
    EXPECT_STREQ(m.GWHost, "gw1");
    CMDialingListRecord r;
    // The embedded record is kept undecoded in the message and is turned into fields by a separate
    // CMDecode call.
    CMDecode(m.Record, &r);
    EXPECT_EQ(r.DialingListId, 42);
    EXPECT_STREQ(r.Phone, "5550100");
    EXPECT_EQ(CMEncodeMessage(m), bytes);
}

// The status message is 16 bytes, and CMMakeDialerStatus(3) must yield the same bytes, so the
// builder sets every header word the vector sets.
TEST(CMMessagesGolden, DialerStatus700) {
    auto bytes = Golden(16, {{0, "bc 02 00 00 00 00 00 00 0a 00 00 00 03 00 00 00"}});
    CMDialerStatus m;
    ASSERT_EQ(CMDecodeMessage(bytes.data(), bytes.size(), &m), CMStatus::Ok);
    EXPECT_EQ(m.Status, 3);
    EXPECT_EQ(CMEncodeMessage(m), bytes);
    EXPECT_EQ(CMEncodeMessage(CMMakeDialerStatus(3)), bytes);
}

// Event starts at 36: the byte at 2115 is read back as Event[2079], and 36 + 2080 = 2116, so the
// event buffer runs to the last byte of the message.
TEST(CMMessagesGolden, EventReport480) {
    auto bytes = Golden(2116, {{0, "e0 01 00 00 00 00 00 00 0a 00 00 00"},
                               {20, "02 00 00 00 00 80 4c 5a 2a 6d dc 01"},
                               {36, "05 28 80 43 e1"},
                               {2115, "7f"}});
    CMEventReport m;
    ASSERT_EQ(CMDecodeMessage(bytes.data(), bytes.size(), &m), CMStatus::Ok);
    EXPECT_EQ(m.ClientType, 10);
    EXPECT_EQ(m.Sequence, 2);
    EXPECT_EQ(m.FileTime, 0x01DC6D2A5A4C8000ull);
    EXPECT_EQ(m.Event[0], 0x05);
    EXPECT_EQ(m.Event[2079], 0x7f);
    EXPECT_EQ(CMEncodeMessage(m), bytes);
}

// ---- the tables ----------------------------------------------------------------

TEST(CMMessagesTable, FieldsLieInsideTheirLayoutAndDoNotOverlap) {
    // end holds the first free offset after the previous field, so a field starting before it
    // overlaps; the check relies on each layout listing its fields in offset order.
    for (const CMLayoutInfo& layout : CMLayoutTable()) {
        SCOPED_TRACE(layout.name);
        uint32_t end = 0;
        for (const CMFieldInfo& f : layout.fields) {
            SCOPED_TRACE(f.name);
            EXPECT_GE(f.offset, end) << "fields in offset order, no overlap";
            EXPECT_LE(f.offset + f.width, layout.size);
            end = f.offset + f.width;
        }
    }
}

TEST(CMMessagesTable, FixedMessagesMatchTheirLayoutSizes) {
    // Every fixed-size message type must be in the message table with its layout's size and must
    // not be a list; type 520 is expected to have the size of the header alone.
    const std::pair<int32_t, uint32_t> sizes[] = {
        {200, CMDialerConfig::kSize},      {500, CMPersonalCallbackConfig::kSize},
        {160, CMRecordRequest::kSize},     {170, CMCustomerResult::kSize},
        {530, CMCallbackResult::kSize},    {180, CMRegistration::kSize},
        {240, CMRecordsReadyQuery::kSize}, {290, CMRealTimeStat::kSize},
        {350, CMRecordStat::kSize},        {480, CMEventReport::kSize},
        {550, CMAgentsForDialer::kSize},   {600, CMPortHalfHour::kSize},
        {700, CMDialerStatus::kSize},      {250, CMRecordsReadyAnswer::kSize},
        {710, CMWordMessage::kSize},       {520, CMHeader::kSize},
    };
    for (auto [type, size] : sizes) {
        const CMMessageInfo* info = CMFindMessage(type);
        ASSERT_NE(info, nullptr) << type;
        EXPECT_EQ(info->size, size) << type;
        EXPECT_FALSE(info->IsList()) << type;
    }
    // The two result messages embed a whole record after their own fields, so their sizes must
    // move with the record sizes.
    EXPECT_EQ(CMCustomerResult::kSize, 272 + CMDialingListRecord::kSize);
    EXPECT_EQ(CMCallbackResult::kSize, 232 + CMPersonalCallbackRecord::kSize);
}

// For each list, maxItems is the largest count whose items fit in CM_MAX_PAYLOAD, and one more
// must not fit. For customer records with items at 16: 16 + 16 × 248 = 3984 fits and 16 + 17 × 248
// = 4232 does not.
TEST(CMMessagesTable, ListLimitsAreThoseOfOnePacket) {
    const struct {
        int32_t type;
        uint32_t itemSize, maxItems;
    } lists[] = {{220, 20, 200}, {230, 248, 16}, {280, 248, 16}, {510, 288, 13}};
    for (const auto& l : lists) {
        const CMMessageInfo* info = CMFindMessage(l.type);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->itemSize, l.itemSize);
        EXPECT_EQ(info->maxItems, l.maxItems);
        EXPECT_LE(info->itemsOffset + l.maxItems * l.itemSize, CM_MAX_PAYLOAD);
        EXPECT_GT(info->itemsOffset + (l.maxItems + 1) * l.itemSize, CM_MAX_PAYLOAD);
    }
}

// ---- what a peer gets wrong ----------------------------------------------------

TEST(CMMessagesMalformed, CountsAndLengthsAreRefusedBeforeAnyItemIsRead) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        CMStatus expected;
    };
    // The cases fix the order of checks: the header must be whole, a negative count is refused
    // next, then a count above the list's limit, and only then a packet too short for the count.
    // So count 17 in 4000 bytes would also overrun the packet, yet it must report TooManyItems.
    // Three bytes can't hold a type and give UnknownType, not TooShort.
    const Case cases[] = {
        {"230 count -1", Golden(16 + 248, {{0, "e6 00 00 00 ff ff ff ff"}}),
         CMStatus::NegativeCount},
        {"230 count INT_MIN", Golden(16, {{0, "e6 00 00 00 00 00 00 80"}}),
         CMStatus::NegativeCount},
        {"230 count 2, one record", Golden(16 + 248, {{0, "e6 00 00 00 02 00 00 00"}}),
         CMStatus::CountBeyondPacket},
        {"230 count 17", Golden(4000, {{0, "e6 00 00 00 11 00 00 00"}}), CMStatus::TooManyItems},
        {"230 count huge", Golden(16, {{0, "e6 00 00 00 ff ff ff 7f"}}), CMStatus::TooManyItems},
        {"230 header cut", Golden(12, {{0, "e6 00 00 00 00 00 00 00"}}), CMStatus::TooShort},
        {"220 count 1, no entry", Golden(12, {{0, "dc 00 00 00 01 00 00 00"}}),
         CMStatus::CountBeyondPacket},
        {"220 count 201", Golden(4024, {{0, "dc 00 00 00 c9 00 00 00"}}), CMStatus::TooManyItems},
        {"280 count -5", Golden(264, {{0, "18 01 00 00 fb ff ff ff"}}), CMStatus::NegativeCount},
        {"280 entry cut short", Golden(263, {{0, "18 01 00 00 01 00 00 00"}}),
         CMStatus::CountBeyondPacket},
        {"510 count 14", Golden(4024, {{0, "fe 01 00 00 0e 00 00 00"}}), CMStatus::TooManyItems},
        {"200 of 100 bytes", Golden(100, {{0, "c8 00 00 00"}}), CMStatus::TooShort},
        {"710 of 12 bytes", Golden(12, {{0, "c6 02 00 00"}}), CMStatus::TooShort},
        {"500 of 24 bytes", Golden(24, {{0, "f4 01 00 00"}}), CMStatus::TooShort},
        {"three bytes", Golden(3, {{0, "c8 00 00"}}), CMStatus::UnknownType},
        {"type 999", Golden(16, {{0, "e7 03 00 00"}}), CMStatus::UnknownType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An exact-size copy, so ASan sees any read past the payload.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
        memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        // CMCheckMessage and the matching list decoder must give the same status for every case.
        EXPECT_EQ(CMCheckMessage(exact.get(), c.bytes.size()), c.expected);
        CMCustomerRecords records;
        CMPortMap map;
        CMSkillGroups groups;
        CMCallbackRecords callbacks;
        // Only list types reach a decoder; the fixed-message cases are checked through
        // CMCheckMessage alone.
        switch (CMMessageTypeOf(exact.get(), c.bytes.size())) {
            case 230:
                EXPECT_EQ(CMDecodeCustomerRecords(exact.get(), c.bytes.size(), &records),
                          c.expected);
                // A refused customer-record packet must leave Records empty, because the count is
                // checked before any record is read or appended.
                EXPECT_TRUE(records.Records.empty());
                break;
            case 220:
                EXPECT_EQ(CMDecodePortMap(exact.get(), c.bytes.size(), &map), c.expected);
                break;
            case 280:
                EXPECT_EQ(CMDecodeSkillGroups(exact.get(), c.bytes.size(), &groups), c.expected);
                break;
            case 510:
                EXPECT_EQ(CMDecodeCallbackRecords(exact.get(), c.bytes.size(), &callbacks),
                          c.expected);
                break;
            default:
                break;
        }
    }
}

// The station field is the 12 bytes at 20 to 31 of the first entry. All 12 are letters, so
// decoding keeps 11 and writes a terminator. The -1 read at 32 shows the field ended there.
TEST(CMMessagesMalformed, TextsFilledToTheLastByteAreCutAndTerminated) {
    // A station of 12 characters and no terminator, then the next entry.
    auto bytes = Golden(52, {{0, "dc 00 00 00 02 00 00 00"},
                             {12, "07 00 00 00 01 00 00 00 41 42 43 44 45 46 47 48 49 4a 4b 4c"},
                             {32, "ff ff ff ff"}});
    CMPortMap m;
    ASSERT_EQ(CMDecodePortMap(bytes.data(), bytes.size(), &m), CMStatus::Ok);
    EXPECT_STREQ(m.Entries[0].Station, "ABCDEFGHIJK");
    EXPECT_EQ(m.Entries[1].DialerID, -1);

    // Our own texts are cut the same way on the way out.
    CMRegistration r =
        CMMakeRegistration(std::string(200, 'h').c_str(), 3, std::string(200, 'd').c_str(), 0);
    // ComputerName is 128 bytes from 12 and DialerName 128 bytes from 154, ending at 282 where
    // Mark begins. So 200 characters are cut to 127 plus a terminator, and Mark's first byte still
    // holds 0x61, as in the golden vector.
    auto out = CMEncodeMessage(r);
    EXPECT_EQ(out[12 + 126], 'h');
    EXPECT_EQ(out[12 + 127], 0);
    EXPECT_EQ(out[154 + 127], 0);
    EXPECT_EQ(out[282], 0x61);
}

// 17 records is one past what a customer-record packet carries. Encoding then returns an empty
// vector and sets the status, rather than a cut packet. At 16 it gives 16 + 16 × 248 = 3984 bytes,
// which CMCheckMessage accepts.
TEST(CMMessagesMalformed, EncodingRefusesMoreItemsThanAPacketCarries) {
    CMCustomerRecords m;
    m.Records.resize(17);
    CMStatus s = CMStatus::Ok;
    EXPECT_TRUE(CMEncodeCustomerRecords(m, &s).empty());
    EXPECT_EQ(s, CMStatus::TooManyItems);
    m.Records.resize(16);
    auto bytes = CMEncodeCustomerRecords(m, &s);
    EXPECT_EQ(s, CMStatus::Ok);
    EXPECT_EQ(bytes.size(), 16u + 16 * 248);
    EXPECT_EQ(CMCheckMessage(bytes.data(), bytes.size()), CMStatus::Ok);
}

// Each instance moves both ports by 40: 40032 + 2 × 40 = 40112 and 41036 + 2 × 40 = 41116. Side B
// sits 1004 above side A.
TEST(CMMessages, SidePortsFollowTheInstanceNumber) {
    EXPECT_EQ(CMSideAPort(0), 40032);
    EXPECT_EQ(CMSideBPort(0), 41036);
    EXPECT_EQ(CMSideAPort(2), 40112);
    EXPECT_EQ(CMSideBPort(2), 41116);
}

}  // namespace
