// The static route file, pattern matching and the route table, with the
// ICMP side and name resolution replaced.
#include "telephony/sip/CStaticRouteManager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "telephony/tests/SipFakes.h"

using namespace siptest;

namespace {

// Answers for the addresses in its set; the test changes the set.
struct FakePinger : IIcmpPinger {
    // Counts each Open call and reports openError. Any non-zero value makes Open fail.
    bool Open(int32_t& error) override {
        ++opens;
        error = openError;
        return openError == 0;
    }
    // Records the address, payload and timeout of each echo. It answers only when the dotted
    // address is in the set that up points to; otherwise it reports ETIMEDOUT and no replies.
    IcmpEchoResult Echo(in_addr to, const void* data, size_t length, int timeoutMs) override {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &to, text, sizeof text);
        pinged.push_back(text);
        data_ = std::string(static_cast<const char*>(data), length);
        timeout = timeoutMs;
        IcmpEchoResult r;
        r.answered = up->count(text) > 0;
        r.error = r.answered ? 0 : ETIMEDOUT;
        r.from = text;
        r.replies = r.answered ? 1 : 0;
        return r;
    }
    void Close() override {}
    // Points at the fixture's set, so a test can bring an address up after the pinger has moved
    // into the manager.
    std::set<std::string>* up = nullptr;
    int32_t openError = 0;
    int opens = 0;
    int timeout = 0;
    std::vector<std::string> pinged;
    std::string data_;
};

// Knows two host names and the broadcast address. Any other name fails with error 11001 and leaves
// dotted unchanged.
bool FakeResolve(const char* host, std::string& dotted, uint32_t& error) {
    static const std::map<std::string, std::string> names = {
        {"host-a", "10.9.0.1"}, {"gw-b", "10.9.0.2"}, {"255.255.255.255", "255.255.255.255"}};
    auto it = names.find(host);
    if (it == names.end()) {
        error = 11001;
        return false;
    }
    dotted = it->second;
    return true;
}

// Fields are split on commas, trimmed and stripped of single quotes; a doubled quote is dropped,
// so "it''s" becomes "its". Fields past the third are ignored. Fewer than two fields is a parse
// error, three empty fields give AllEmpty, and blank or '#' lines are skipped.
TEST(StaticRouteLine, FieldsQuotesCommentsAndRefusals) {
    const struct {
        const char* line;
        RouteLine result;
        const char* pattern;
        const char* address;
        const char* description;
    } cases[] = {
        {"555!, 'host-a' ,primary", RouteLine::Ok, "555!", "host-a", "primary"},
        {"  9!,10.0.0.1,main office  ", RouteLine::Ok, "9!", "10.0.0.1", "main office"},
        {"555!,10.0.0.1", RouteLine::Ok, "555!", "10.0.0.1", ""},
        {"555!,10.0.0.1,", RouteLine::Ok, "555!", "10.0.0.1", ""},
        {"555!,10.0.0.1,d,ignored,too", RouteLine::Ok, "555!", "10.0.0.1", "d"},
        {"1???,'10.0.0.1','it''s'", RouteLine::Ok, "1???", "10.0.0.1", "its"},
        {" , ,", RouteLine::Ok, "", "", ""},  // a field of spaces is not empty
        {",,", RouteLine::AllEmpty, "", "", ""},
        {"'','',''", RouteLine::AllEmpty, "", "", ""},
        {"555!", RouteLine::ParseError, "", "", ""},
        {"555!,", RouteLine::ParseError, "", "", ""},
        {"# 9!,10.0.0.1,commented", RouteLine::Skip, "", "", ""},
        {"   #indented comment", RouteLine::Skip, "", "", ""},
        {"", RouteLine::Skip, "", "", ""},
        {" \t\r", RouteLine::Skip, "", "", ""},
    };
    for (auto& c : cases) {
        StaticRouteFields f;
        EXPECT_EQ(ParseStaticRouteLine(c.line, f), c.result) << "[" << c.line << "]";
        // Field values are compared only for lines that parse as Ok.
        if (c.result != RouteLine::Ok) continue;
        EXPECT_EQ(f.pattern, c.pattern) << c.line;
        EXPECT_EQ(f.address, c.address) << c.line;
        EXPECT_EQ(f.description, c.description) << c.line;
    }
}

// In a pattern, '?' matches exactly one character and '!' matches any remainder, including none.
// Characters after '!' are ignored, so "12!3" matches "12999". Other characters must match
// exactly, with case counted.
TEST(StaticRouteLine, PatternsAndAddresses) {
    const struct {
        const char* pattern;
        const char* number;
        bool match;
    } cases[] = {
        {"9!", "9876", true},   {"9!", "9", true},       {"9!", "8876", false},
        {"1???", "1234", true}, {"1???", "123", false},  {"1???", "12345", false},
        {"9??", "98", false},   {"987", "987", true},    {"987", "9876", false},
        {"!", "", true},        {"!", "5551234", true},  {"", "", true},
        {"", "1", false},       {"12!3", "12999", true}, {"a?", "A1", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(MatchRoutePattern(c.pattern, c.number), c.match)
            << c.pattern << " vs " << c.number;

    EXPECT_TRUE(IsDottedIPv4("10.0.0.1"));
    EXPECT_FALSE(IsDottedIPv4("255.255.255.255"));  // the parser's failure value
    EXPECT_FALSE(IsDottedIPv4("host-a"));
    EXPECT_FALSE(IsDottedIPv4("10.0.0"));
    EXPECT_FALSE(IsDottedIPv4(""));
}

TEST(StaticRouteTable, LongestPatternWinsAndTheFirstOfEqualOnes) {
    const struct {
        std::vector<const char*> patterns;
        const char* number;
        const char* found;  // null: no route
    } cases[] = {
        {{"9!", "98!"}, "9876", "98!"},  {{"98!", "9!"}, "9876", "98!"},
        {{"9??", "987"}, "98", nullptr}, {{"9??", "987"}, "987", "9??"},
        {{"987", "9??"}, "987", "987"},  {{"!", "5!"}, "", "!"},
        {{}, "5551234", nullptr},
    };
    for (auto& c : cases) {
        CStaticRouteManager m;
        for (const char* p : c.patterns) {
            auto r = std::make_unique<CStaticRoute>(p);
            r->SetIPAddress("10.0.0.1");
            r->SetDescription(p);  // tells equal patterns apart
            m.AddRoute(std::move(r));
        }
        const CStaticRoute* r = m.FindRoute(c.number);
        if (!c.found) {
            EXPECT_EQ(r, nullptr) << c.number;
            continue;
        }
        ASSERT_NE(r, nullptr) << c.number;
        EXPECT_EQ(r->GetPattern(), c.found) << c.number;
    }
}

class RouteFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own folder, named by process id and test name, so runs and leftovers
        // do not collide.
        dir = std::filesystem::temp_directory_path() /
              ("routes_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        // The manager owns the pinger. The raw pointer is kept only to inspect what was pinged.
        auto p = std::make_unique<FakePinger>();
        p->up = &up;
        pinger = p.get();
        manager.SetPinger(std::move(p));
        // The load reads from this folder, reports to the fake reporter and resolves names through
        // FakeResolve.
        load.folder = dir.string();
        load.reporter = &reporter;
        load.instanceName = "inst1";
        load.resolve = FakeResolve;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // Writes in binary mode, so the "\r\n" and the missing final newline reach the loader as
    // written.
    void Write(const char* name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    // Counts only the reporter events whose text begins with this one event code and a space.
    int FileEvents() {
        int n = 0;
        for (auto& e : reporter.events)
            if (e.rfind(std::to_string(0xE1438040u) + " ", 0) == 0) ++n;
        return n;
    }
    std::filesystem::path dir;
    std::set<std::string> up;
    FakePinger* pinger = nullptr;
    FakeReporter reporter;
    CStaticRouteManager manager;
    StaticRouteLoad load;
};

TEST_F(RouteFileTest, LoadsGoodLinesSkipsBadOnesAndPingsValidRoutes) {
    up = {"10.0.0.1", "10.9.0.1"};
    // The file yields six routes: 9!, 555!, 556!, 557!, 558! and 7!. The two short 555! lines,
    // ",,", the 10241-character line, the comment and the blank line add none. Four are valid,
    // since 556! does not resolve and 557! resolves to the refused address.
    Write("DNPHost",
          "# transfer routes\n"
          "9!,10.0.0.1,main\r\n"
          "555!, 'host-a' ,primary\n"
          "556!,unknown-host,nowhere\n"
          "557!,255.255.255.255,broadcast\n"
          "558!,10.0.0.2\n"
          "555!\n"
          "555!,\n"
          ",,\n" +
              std::string(10241, 'x') + ",10.0.0.3,too long\n" +
              "\n"
              "7!,10.0.0.4,last line without newline");
    LoadStaticRouteFile(manager, load);
    EXPECT_EQ(manager.GetRouteCount(), 6u);
    EXPECT_EQ(manager.CountValidRoutes(), 4);
    // Only valid routes are pinged, in file order, with host-a pinged at its resolved address.
    EXPECT_EQ(pinger->pinged,
              (std::vector<std::string>{"10.0.0.1", "10.9.0.1", "10.0.0.2", "10.0.0.4"}));
    // The payload is the 11 visible characters plus the terminating zero, 12 bytes, sent with a
    // 200 ms timeout.
    EXPECT_EQ(pinger->data_, std::string("Data Buffer", 12));
    EXPECT_EQ(pinger->timeout, 200);
    // No file event is raised, because at least one entry is valid.
    EXPECT_EQ(FileEvents(), 0);

    const CStaticRoute* r = manager.FindRoute("5551234");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetHostname(), "host-a");
    EXPECT_EQ(r->GetIPAddress(), "10.9.0.1");
    EXPECT_TRUE(r->IsValid());
    EXPECT_TRUE(r->IsPingAnswered());
    r = manager.FindRoute("5561234");
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->IsValid());
    EXPECT_EQ(r->GetIPAddress(), "");
    r = manager.FindRoute("5571234");  // a host name whose address is not usable
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->IsValid());
    r = manager.FindRoute("5581234");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->IsValid());
    EXPECT_FALSE(r->IsPingAnswered());
    EXPECT_EQ(r->GetDescription(), "");

    // The dump starts with a header line. Each route follows as pattern, address/host name,
    // description and y/n for valid and answered, separated by tabs.
    std::string dump;
    manager.DumpRoutes(dump);
    EXPECT_EQ(dump.substr(0, dump.find('\n') + 1),
              "\twildcard pattern, \tIP address or host name, \tDescription, \tValid Address, "
              "\tPing Resp\n");
    EXPECT_NE(dump.find("\t555!\t\t\t10.9.0.1/host-a\t\tprimary\t\ty\t\ty\n"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("\t556!\t\t\t/unknown-host\t\tnowhere\t\tn\t\tn\n"), std::string::npos)
        << dump;
}

// DNPHost.txt is read only when DNPHost cannot be opened, and each load replaces the whole table.
TEST_F(RouteFileTest, TheTxtFileOnlyWhenTheFirstCannotBeOpened) {
    Write("DNPHost.txt", "1!,10.0.0.1,from txt\n");
    LoadStaticRouteFile(manager, load);
    ASSERT_NE(manager.FindRoute("1"), nullptr);
    EXPECT_EQ(manager.FindRoute("1")->GetDescription(), "from txt");

    Write("DNPHost", "1!,10.0.0.2,from the first\n");
    LoadStaticRouteFile(manager, load);  // a new load replaces the table
    EXPECT_EQ(manager.GetRouteCount(), 1u);
    EXPECT_EQ(manager.FindRoute("1")->GetDescription(), "from the first");

    // A folder of that name is not a file: the txt file is read.
    std::filesystem::remove(dir / "DNPHost");
    std::filesystem::create_directory(dir / "DNPHost");
    LoadStaticRouteFile(manager, load);
    EXPECT_EQ(manager.FindRoute("1")->GetDescription(), "from txt");
    EXPECT_EQ(FileEvents(), 0);
}

TEST_F(RouteFileTest, MissingEmptyAndInvalidFilesRaiseTheirEvents) {
    // With neither file present, one event is raised; its text ends in the 13-character suffix
    // checked below.
    LoadStaticRouteFile(manager, load);  // neither file
    EXPECT_EQ(FileEvents(), 1);
    EXPECT_EQ(reporter.events.back().find(" inst1 480 10"), reporter.events.back().size() - 13)
        << reporter.events.back();

    Write("DNPHost", "");
    // An empty file raises no event.
    LoadStaticRouteFile(manager, load);  // empty: no event
    EXPECT_EQ(FileEvents(), 1);

    Write("DNPHost", "1!,nowhere,x\n555!\n");
    // A file with routes but no valid entry raises an event. The invalid route is still stored and
    // is never pinged.
    LoadStaticRouteFile(manager, load);  // no valid entry
    EXPECT_EQ(FileEvents(), 2);
    EXPECT_EQ(manager.GetRouteCount(), 1u);
    EXPECT_TRUE(pinger->pinged.empty());
}

TEST_F(RouteFileTest, ARouteDownAtStartIsUsableOnceItAnswersARePing) {
    Write("DNPHost", "1!,10.0.0.1,up\n2!,10.0.0.2,down at start\n3!,gw-x,invalid\n");
    up = {"10.0.0.1"};
    // The load answers route 1 only. Route 2 stays unanswered, and the gw-x route is invalid
    // because the name does not resolve.
    LoadStaticRouteFile(manager, load);
    EXPECT_FALSE(manager.FindRoute("2000")->IsPingAnswered());
    EXPECT_TRUE(manager.HasUnansweredRoutes());

    pinger->pinged.clear();
    // PingUnansweredRoutes re-pings valid routes that have not yet answered and returns how many
    // answered in this round.
    EXPECT_EQ(manager.PingUnansweredRoutes(), 0);  // still down
    EXPECT_EQ(pinger->pinged, std::vector<std::string>{"10.0.0.2"});

    up.insert("10.0.0.2");
    pinger->pinged.clear();
    EXPECT_EQ(manager.PingUnansweredRoutes(), 1);
    EXPECT_EQ(pinger->pinged, std::vector<std::string>{"10.0.0.2"});  // not the answered one
    EXPECT_TRUE(manager.FindRoute("2000")->IsPingAnswered());
    // Once route 2 answers, none are left unanswered; the invalid gw-x route never counts.
    EXPECT_FALSE(manager.HasUnansweredRoutes());  // the invalid route is never pinged
}

TEST_F(RouteFileTest, NoIcmpLeavesRoutesUnansweredAndALaterRoundCanPing) {
    // When Open fails, the load pings nothing and raises no event, because the route is still
    // valid.
    pinger->openError = EACCES;
    up = {"10.0.0.1"};
    Write("DNPHost", "1!,10.0.0.1,x\n");
    LoadStaticRouteFile(manager, load);
    EXPECT_TRUE(pinger->pinged.empty());
    EXPECT_FALSE(manager.FindRoute("1")->IsPingAnswered());
    EXPECT_EQ(FileEvents(), 0);  // the route is valid, just not shown to answer

    pinger->openError = 0;
    // A later round opens the pinger again and can get answers.
    EXPECT_EQ(manager.PingUnansweredRoutes(), 1);
    EXPECT_TRUE(manager.FindRoute("1")->IsPingAnswered());
}

TEST_F(RouteFileTest, TheRePingThreadRunsRoundsUntilStopped) {
    Write("DNPHost", "2!,10.0.0.2,down at start\n");
    LoadStaticRouteFile(manager, load);
    up.insert("10.0.0.2");  // read on the pinger thread only after Start
    CStaticRoutePinger thread(&manager);
    ASSERT_TRUE(thread.Start(20));
    // Polls every 20 ms, up to 250 times, which is 5 seconds in all.
    for (int i = 0; i < 250 && !manager.FindRoute("2")->IsPingAnswered(); ++i) ::usleep(20000);
    EXPECT_TRUE(manager.FindRoute("2")->IsPingAnswered()) << "no re-ping within 5 s";
    EXPECT_TRUE(thread.Stop());
}

}  // namespace
