// The whole road's reading of what its peers write: the scan of the dialer's
// output (a report of any of the sanitizers fails the run, however the
// dialer's exit status reads) and the REFERs the gateway bridge passes on.
#include <gtest/gtest.h>

#include <string>

#include "testing/peers/WholeRoad.h"

namespace {

TEST(SanitizerReport, FindsTheFirstReportOfEachSanitizerFromItsLineStart) {
    const std::string log = "15:43:09 The logging library has started.\n";
    struct Case {
        const char* name;
        std::string output;
        std::string expected;  // empty: no report
    };
    const Case cases[] = {
        {"clean", log + "15:43:10 Dialer stopped.\n", ""},
        {"thread", log + "==1==WARNING: ThreadSanitizer: data race (pid=1)\n  Write of size 8\n",
         "1 report, the first:\n==1==WARNING: ThreadSanitizer: data race (pid=1)\n"},
        {"address", log + "==2==ERROR: AddressSanitizer: heap-use-after-free\n",
         "1 report, the first:\n==2==ERROR: AddressSanitizer: heap-use-after-free\n"},
        {"undefined, then thread",
         log + "x.cpp:3:5: runtime error: signed integer overflow\n" +
             "WARNING: ThreadSanitizer: lock-order-inversion\n",
         "2 reports, the first:\nx.cpp:3:5: runtime error: signed integer overflow\n"},
        {"at the very start, no line end", "runtime error: load of misaligned address",
         "1 report, the first:\nruntime error: load of misaligned address"},
    };
    for (const Case& c : cases) {
        const std::string report = road::SanitizerReport(c.output, 1);
        EXPECT_EQ(report, c.expected) << c.name;
    }
    // The report's lines follow its first, as many as asked for.
    EXPECT_EQ(road::SanitizerReport(cases[1].output, 5),
              "1 report, the first:\n==1==WARNING: ThreadSanitizer: data race (pid=1)\n"
              "  Write of size 8\n");
}

// The demo's check of events without a text: the lines are counted, not
// the occurrences, and the first is given whole.
TEST(LinesContaining, CountsLinesAndGivesTheFirstWhole) {
    const std::string marker = road::kEventWithoutText;
    const std::string a =
        "FormatMessage for message ID e1438021 failed.  GetLastError() returned 317";
    const std::string b =
        "FormatMessage for message ID 61438038 failed.  GetLastError() returned 317";
    struct Case {
        const char* name;
        std::string output;
        size_t count;
        std::string first;
    };
    const Case cases[] = {
        {"none", "15:43:09 The logging library has started.\n", 0, ""},
        {"other case", "OVL Error.  FormatMessage for message id e1438021 failed.\n", 0, ""},
        {"first line, no line end", a, 1, a},
        {"behind a prompt", "> " + a + "\n15:43:10 x\n" + b + "\n", 2, "> " + a},
        {"twice on one line", a + " " + a + "\n" + b, 2, a + " " + a},
    };
    for (const Case& c : cases) {
        const road::MatchingLines m = road::LinesContaining(c.output, marker);
        EXPECT_EQ(m.count, c.count) << c.name;
        EXPECT_EQ(m.first, c.first) << c.name;
    }
}

// The dialer's REFER as SIPp traces it: the agent's phone is to show the
// customer (To) calling, not the dialer's port (From), which has left.
TEST(ReferOf, NamesTheTargetAndTheCustomerOfTheTransfer) {
    const std::string refer =
        "\nREFER sip:gw@127.0.0.1:59553;transport=UDP SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 127.0.0.1:50667;rport;branch=z9hG4bKpmtSNH9HBr0eN\r\n"
        "Max-Forwards: 70\r\n"
        "From: <sip:1008@127.0.0.1>;tag=FgptS2169a77a\r\n"
        "To: <sip:915550009101@127.0.0.1:59553>;tag=26585SIPpTag012\r\n"
        "Call-ID: 26edf71fc621d18f434b32f6b160f2fe\r\n"
        "CSeq: 1001617838 REFER\r\n"
        "Refer-To: <sip:4001@127.0.0.1>\r\n"
        "Content-Length: 0\r\n";
    const std::optional<road::ReferredCall> r = road::ReferOf(refer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->callId, "26edf71fc621d18f434b32f6b160f2fe");
    EXPECT_EQ(r->target, "4001");
    EXPECT_EQ(r->customer, "915550009101");
    // Without its Refer-To it names no transfer.
    EXPECT_FALSE(road::ReferOf(refer.substr(0, refer.find("Refer-To:"))));
}

}  // namespace
