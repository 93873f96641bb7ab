// The pacing replay tool run as a child process: each replay file's answers
// against the counts worked out by hand in its "#< " lines, and the lines it
// refuses.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Replay files are read in place from the source tree, so a change to one takes effect without
// rebuilding.
const fs::path kReplays = fs::path(PYX_SOURCE_DIR) / "tools/tests/data/pacer";

// status stays -1 when popen fails or the child does not exit normally. lines holds only standard
// output, because the command sends standard error to /dev/null.
struct PacerRun {
    int status = -1;
    std::vector<std::string> lines;  // standard output only
};

// Feeds the file to the tool's standard input.
PacerRun Pacer(const fs::path& input) {
    PacerRun r;
    // Standard error is discarded so only the answers the tool prints are compared, and the replay
    // file reaches the tool as its standard input.
    const std::string cmd = std::string(PYX_TOOL_PACER) + " < '" + input.string() + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    // pclose waits for the child and returns its wait status. A child killed by a signal is
    // reported as -1, the same as a failed popen.
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::istringstream in(text);
    // getline drops each newline. A last line without a newline is still kept, and a trailing
    // newline adds no empty entry.
    for (std::string line; std::getline(in, line);) r.lines.push_back(line);
    return r;
}

// Collects, in file order, the text after "#< " on every line that starts with it. rfind at
// position 0 matches only at the start, so "#< OK" gives "OK" while "x #< OK" is skipped.
std::vector<std::string> Expected(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("#< ", 0) == 0) out.push_back(line.substr(3));
    return out;
}

class PacerReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(PacerReplay, AnswersTheHandWorkedCounts) {
    const fs::path file = kReplays / (GetParam() + ".replay");
    ASSERT_TRUE(fs::exists(file)) << file;
    const std::vector<std::string> expected = Expected(file);
    // Requiring at least three expected lines keeps a file with few or no "#< " lines from passing
    // against a tool that prints almost nothing.
    ASSERT_GT(expected.size(), 2u);
    const PacerRun r = Pacer(file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, expected);
}

// Test names cannot hold '-', so the generator replaces it with '_': "warmup-0" becomes
// "warmup_0".
INSTANTIATE_TEST_SUITE_P(Files, PacerReplay,
                         ::testing::Values("warmup-0", "warmup-1", "warmup-2", "warmup", "line-cap",
                                           "abandons", "progressive", "progressive-ratio",
                                           "unknown"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

class PacerInput : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable array. Each
        // test gets its own folder, which TearDown removes with its contents.
        char tmpl[] = "/tmp/pyxpacerXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path Write(const std::string& text) {
        // Every call overwrites the same in.replay, so a test can write and run several inputs in
        // turn, as the loop below does.
        const fs::path p = m_dir / "in.replay";
        // The temporary stream is flushed and closed at the end of this statement, before the tool
        // is started.
        std::ofstream(p) << text;
        return p;
    }
    fs::path m_dir;
};

// kConfig ends in a newline and carries future_key, a key the tool must accept without complaint.
// kStats has no trailing newline, so a caller can append more fields to the same line, as "
// extra=1" does.
const char kConfig[] =
    "CONFIG target_pct=1.0 pace=70 gain=1.0 ppa=1.5 max_lpa=10.0 enhanced=0 mode=2 overflow=0 "
    "agent_pct=100 dialers=1 configured_ports=360 canceled_in_abandon=0 warmup_ticks=3 "
    "future_key=7\n";
const char kStats[] =
    "STATS t=0 logged_in=30 available=30 busy=0 reserving=0 reserved=0 dialing=0 free_ports=360 "
    "amd=0 idle_records=1000000000 pre_reserved=0 Ca=0 Cab=0 Cc=0 Cv=0 Ce=0 today_Cab=0 "
    "today_Cc=0 today_Cv=0";

TEST_F(PacerInput, UnknownKeysAndCommentsPassAndEndStops) {
    // The comment line and the unknown keys pass, CONFIG answers "OK" and the STATS line gets one
    // RESULT. The STATS line after END is never read.
    const PacerRun r = Pacer(
        Write(std::string("# a comment\n") + kConfig + kStats + " extra=1\nEND\n" + kStats + "\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"OK", "RESULT reserve=0 dial=0 ppa=1.5"}));
}

TEST_F(PacerInput, WhatItCannotParseEndsWithAnError) {
    const std::string stats = kStats;
    struct Case {
        std::string input;
        std::string error;
    };
    // The busy and dialing cases are spliced into kStats. +6 skips exactly "busy=0" and +9 skips
    // "dialing=0", so only that one field changes.
    const Case cases[] = {
        {"STATS t=0\n", "ERROR STATS before CONFIG"},
        {std::string(kConfig) + "HELLO\n", "ERROR unknown line: HELLO"},
        {std::string(kConfig) + kConfig, "ERROR second CONFIG"},
        {std::string(kConfig) + "STATS t=0 logged_in=30\n", "ERROR missing available"},
        {std::string(kConfig) + "STATS noequals\n", "ERROR bad field: noequals"},
        {std::string(kConfig) + stats.substr(0, stats.find("busy=0")) + "busy=x" +
             stats.substr(stats.find("busy=0") + 6) + "\n",
         "ERROR bad value: busy=x"},
        {std::string(kConfig) + stats.substr(0, stats.find("dialing=0")) + "dialing=-3" +
             stats.substr(stats.find("dialing=0") + 9) + "\n",
         "ERROR bad value: dialing=-3"},
        {"CONFIG target_pct=abc pace=70\n", "ERROR bad value: target_pct=abc"},
        // No skill-group record carries the callback mode.
        {"CONFIG target_pct=1.0 pace=70 gain=1.0 ppa=1.5 max_lpa=10.0 enhanced=0 mode=4\n",
         "ERROR bad value: mode=4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const PacerRun r = Pacer(Write(c.input));
        EXPECT_EQ(r.status, 2);
        ASSERT_FALSE(r.lines.empty());
        // Only the last line is checked, since lines parsed before the bad one may already have
        // printed answers.
        EXPECT_EQ(r.lines.back(), c.error);
    }
}

}  // namespace
