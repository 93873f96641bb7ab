// The platform's message table: every event a component reports with its
// full id has a text that shows each of the texts the report passes, the
// log and the readers find it, and no component reports an id the table
// does not name.
#include "logging/OVLPlatformMessages.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "logging/OVLCatalog.h"
#include "logging/OVLFormat.h"
#include "logging/tests/OVLTestSupport.h"

namespace {

using ovltest::StdoutCapture;

TEST(PlatformMessages, EveryTextShowsExactlyTheTextsItsReportsPass) {
    std::set<uint32_t> ids;
    for (const OVLPlatformMessage& m : kOVLPlatformMessages) {
        SCOPED_TRACE(m.name);
        EXPECT_TRUE(ids.insert(m.id).second) << "id listed twice";
        ASSERT_NE(m.text, nullptr);
        EXPECT_GT(std::strlen(m.text), 10u) << "no text worth the name";
        for (int n = 1; n <= 5; ++n) {
            const bool shown = std::strstr(m.text, ("%" + std::to_string(n)).c_str()) != nullptr;
            EXPECT_EQ(shown, n <= m.texts) << "insert %" << n;
        }
        EXPECT_EQ(OVLMessageTemplate(m.id), m.text) << "the catalogue does not show it";
    }
}

using PlatformMessagesDisplay = ovltest::FormatTest;

// What the dialer's log, the console and the readers show: the text with
// the report's own texts in it, no formatting failure.
TEST_F(PlatformMessagesDisplay, EachEventIsShownWithItsTexts) {
    const char* const args[5] = {"first-text", "second-text", "third-text", nullptr, nullptr};
    for (const OVLPlatformMessage& m : kOVLPlatformMessages) {
        SCOPED_TRACE(m.name);
        StdoutCapture out;
        std::string text;
        EXPECT_TRUE(OVLDisplayMessageText(m.id, args, m.texts, &text));
        EXPECT_EQ(out.Finish(), "");
        for (int n = 0; n < m.texts; ++n) EXPECT_NE(text.find(args[n]), std::string::npos) << n;
        EXPECT_EQ(text.find("<OVL Arg Missing>"), std::string::npos);
    }
    // The dialer's skill-group event, as an operator reads it.
    std::string text;
    const char* const mismatch[5] = {"7", "5000", "camp1", nullptr, nullptr};
    ASSERT_TRUE(OVLDisplayMessageText(0xE1438021, mismatch, 3, &text));
    EXPECT_EQ(text,
              "Media routing reserved an agent of skill group 7 for a reservation port of skill "
              "group 5000 (campaign camp1).");
}

// A literal 0x?143???? or 0x?102????: an id of the dialer's or the node
// framework's facility (bits 27-16).
bool HasOwnEventId(const std::string& line) {
    for (size_t at = line.find("0x"); at != std::string::npos; at = line.find("0x", at + 2)) {
        size_t n = at + 2;
        while (n < line.size() && std::isxdigit(static_cast<unsigned char>(line[n]))) ++n;
        if (n - at - 2 != 8) continue;
        const std::string facility = line.substr(at + 3, 3);
        if (facility == "143" || facility == "102") return true;
    }
    return false;
}

// Components name the ids they report from the table: a message id of the
// dialer's or the node framework's facility written anywhere else in the
// code would be reported with no text.
TEST(PlatformMessages, NoComponentWritesAnEventIdOfItsOwn) {
    namespace fs = std::filesystem;
    const fs::path root = PYX_SOURCE_DIR;
    const std::set<std::string> skipped = {"testing", "bench", "build", ".git"};
    std::ostringstream found;
    for (const fs::directory_entry& top : fs::directory_iterator(root)) {
        if (!top.is_directory() || skipped.count(top.path().filename().string())) continue;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(top.path())) {
            const std::string path = e.path().string();
            const std::string ext = e.path().extension().string();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".def")) continue;
            if (path.find("/tests/") != std::string::npos ||
                path.find("/fuzz/") != std::string::npos ||
                e.path().filename() == "OVLPlatformMessages.def")
                continue;
            std::ifstream in(e.path());
            std::string line;
            for (int n = 1; std::getline(in, line); ++n)
                if (HasOwnEventId(line))
                    found << fs::relative(e.path(), root).string() << ":" << n << ": " << line
                          << "\n";
        }
    }
    EXPECT_EQ(found.str(), "") << "name these ids in logging/OVLPlatformMessages.def";
}

}  // namespace
