// Event reports (480): the message laid out from a logging record, byte for
// byte, and reports made through the logging library.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dialer/base/DialerComponents.h"
#include "dialer/cmlink/CCampaignEventReporter.h"
#include "logging/OVL.h"

namespace {

struct CaptureSender : ICampaignManagerSender {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> sent;
    bool SendToCampaignManager(const uint8_t* m, size_t n) override {
        std::lock_guard<std::mutex> g(lock);
        sent.emplace_back(m, m + n);
        return true;
    }
};

int32_t I32(const std::vector<uint8_t>& m, size_t at) {
    return static_cast<int32_t>(m[at] | m[at + 1] << 8 | m[at + 2] << 16 |
                                static_cast<uint32_t>(m[at + 3]) << 24);
}

class ReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        CCampaignEventReporter::ResetSequences();
        GetDialerComponents().sender.store(&sender);
    }
    void TearDown() override { GetDialerComponents().sender.store(nullptr); }
    CaptureSender sender;
};

TEST(EventReportLayout, MessageBytesFromOneRecord) {
    // A record as the logging library lays it out: 48 bytes, one string
    // argument "Dialer" in an 8-byte variable part.
    const uint8_t record[48] = {
        48,   0,    0,    0,                             // total length
        6,    1,    2,    0,                             // version, system type and id, status type
        0,    0,    0,    0,    0,    0,    0,    0,     // status code, reserved
        0x28, 0x80, 0x43, 0xE1,                          // message id 0xE1438028
        0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08,  // creation time
        8,    0,    0,    0,                             // variable-part size, raw length
        0,    1,    'A',  0,                             // numbers, strings, side, flags
        'D',  'i',  'a',  'l',  'e',  'r',  0,    0,     // variable part
        48,   0,    0,    0,                             // total length again
    };
    uint8_t out[kEventReportSize];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_TRUE(BuildEventReportMessage(480, 10, 7, 0x01D9A0B0C0D0E0F0ull, record, out));

    std::vector<uint8_t> expected(kEventReportSize, 0);
    // clang-format off
    const uint8_t head[] = {
        0xE0, 0x01, 0, 0,                                // 480
        0,    0,    0, 0,                                // 0
        10,   0,    0, 0,                                // client type
        0,    0,    0, 0,    0,    0,    0,    0,        // block: reserved
        7,    0,    0, 0,                                // sequence
        0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA0, 0xD9, 0x01,  // FILETIME
        0,    0,    0, 0,                                // 0
        // the record from its version byte to the end of the variable part
        6,    1,    2,    0,    0,    0,    0,    0,    0,    0,    0,    0,
        0x28, 0x80, 0x43, 0xE1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08,
        8,    0,    0,    0,    0,    1,    'A',  0,    'D',  'i',  'a',  'l',
        'e',  'r',  0,    0,
    };
    // clang-format on
    std::memcpy(expected.data(), head, sizeof head);
    EXPECT_EQ(std::vector<uint8_t>(out, out + kEventReportSize), expected);
    EXPECT_EQ(sizeof head, kEventBlockOffset + kEventBlockRecordOffset + 40);

    uint8_t bad[48];
    std::memcpy(bad, record, sizeof bad);
    bad[4] = 5;  // not a version-6 record
    EXPECT_FALSE(BuildEventReportMessage(480, 10, 1, 0, bad, out));
}

TEST_F(ReporterTest, ReportsCarryTheLoggedRecordAndPerFormSequences) {
    auto* r = CCampaignEventReporter::Instance();
    r->ReportEvent1(0xE1438031, "Software\\Quorvex Systems, Inc.\\PYX\\i\\Dialer", 480, 10);
    r->ReportEvent1(0xE1438028, "", 480, 10);
    r->ReportEvent2(0xE1438035, "4100", "4000", 480, 10);
    r->ReportEvent3(0xA1438044, "a", "b", "c", 480, 10);
    ASSERT_EQ(sender.sent.size(), 4u);
    for (const auto& m : sender.sent) {
        ASSERT_EQ(m.size(), kEventReportSize);
        EXPECT_EQ(I32(m, 0), 480);
        EXPECT_EQ(I32(m, 4), 0);
        EXPECT_EQ(I32(m, 8), 10);
        EXPECT_EQ(m[12 + 24], 6) << "record version byte at block offset 24";
    }
    // Sequence numbers per form: 1, 2 for the one-text form; 1 for the others.
    EXPECT_EQ(I32(sender.sent[0], 20), 1);
    EXPECT_EQ(I32(sender.sent[1], 20), 2);
    EXPECT_EQ(I32(sender.sent[2], 20), 1);
    EXPECT_EQ(I32(sender.sent[3], 20), 1);
    // Message id (record offset 16) and argument counts (record offsets 32, 33).
    const size_t rec = 12 + 24 - 4;
    EXPECT_EQ(static_cast<uint32_t>(I32(sender.sent[0], rec + 16)), 0xE1438031u);
    EXPECT_EQ(sender.sent[0][rec + 33], 1);
    EXPECT_EQ(sender.sent[1][rec + 33], 0) << "an empty text gives no argument";
    EXPECT_EQ(sender.sent[2][rec + 33], 2);
    EXPECT_EQ(sender.sent[3][rec + 33], 3);
    std::string var(reinterpret_cast<const char*>(&sender.sent[2][rec + 36]), 200);
    EXPECT_NE(var.find(std::string("4100\0004000", 9)), std::string::npos);
    OVLTraceMessage("a line after the reports");
    EXPECT_EQ(OVLGetLastEvent(), nullptr) << "the keep flag is off again";
}

TEST_F(ReporterTest, WithoutALinkTheReportIsOnlyLogged) {
    GetDialerComponents().sender.store(nullptr);
    CCampaignEventReporter::Instance()->ReportEvent1(0xE1438028, "Dialer", 480, 10);
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_EQ(CCampaignEventReporter::PeekSequence(1), 2);
}

TEST_F(ReporterTest, ConcurrentReportersNeverShareASequenceNumber) {
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i)
                CCampaignEventReporter::Instance()->ReportEvent2(0xE1438037, "x", "y", 480, 10);
        });
    for (auto& t : threads) t.join();
    std::set<int32_t> seen;
    for (const auto& m : sender.sent) seen.insert(I32(m, 20));
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), kThreads * kEach);
}

}  // namespace
