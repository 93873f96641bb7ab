/*
 * Tests the command reader end to end. ProbeCommand declares one argument of each routed kind and
 * records every execution as a line of text in g_runs, and DepthCommand records the nesting depth.
 * Each test feeds lines or files through a Reader and compares g_runs with the output. Session
 * lines collect error and usage text in a string. Paths that print to standard output or may end
 * the process run in a forked child via InChild, which returns the exit status and the captured
 * text. SetUp clears g_runs, makes a fresh directory and turns echo and time stamps off.
 */
#include "runtime/Reader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/TestWait.h"

namespace {

// Cleared in SetUp and before each table case, so every check sees only the runs of the line under
// test.
std::vector<std::string> g_runs;  // what the probe command saw

// A command with one argument of each kind the reader must route.
class ProbeCommand : public Command {
    PYX_DECLARE_COMMAND(ProbeCommand)
public:
    // Count must lie between 1 and 100; the "-5" and "500" cases show the message at each bound.
    ProbeCommand() : m_count(1, 100) {
        m_name.SetRequired();
        m_count.SetRequired();
    }
    void DeclareArguments() override {
        AddParameter("Name", m_name);
        AddParameter("Count", m_count);
        // A null display name: usage shows "[/verbose]" with no value placeholder, and the "no"
        // prefix (/noverbose, -noverbose) sets it false.
        AddSwitch(nullptr, "verbose", m_verbose);
        AddSwitch("Level", "-level", m_level);
        AddSwitch("When", "when", m_when);
        AddSwitch("Numbers", "nums", m_nums);
        AddSwitch("Words", "words", m_words);
        // The base declarations come after the probe's own, so usage ends with [/help] [/?].
        Command::DeclareArguments();
    }
    bool ValidateArguments(std::string& error) override {
        // Runs after parsing succeeds; the error text is printed after the command name, as in
        // "probe: Name may not be bad.".
        if (m_name.Value() == "bad") {
            error = "Name may not be bad.";
            return false;
        }
        return true;
    }
    void Execute() override {
        std::string r = "name=" + m_name.Value() + " count=" + std::to_string(m_count.Value());
        // IsSet separates a switch that is absent from one given false: /noverbose records
        // verbose=0, while no switch records nothing.
        if (m_verbose.IsSet()) r += std::string(" verbose=") + (m_verbose.Value() ? "1" : "0");
        if (m_level.IsSet()) r += " level=" + std::to_string(m_level.Value());
        for (int32_t n : m_nums.Values()) r += " n" + std::to_string(n);
        for (const std::string& w : m_words.Values()) r += " w:" + w;
        // One entry per execution; the table checks that a failing or help line adds none.
        g_runs.push_back(r);
    }

private:
    ArgString m_name;
    ArgNumber m_count;
    ArgBOOL m_verbose;
    ArgNumber m_level;
    ArgDateTime m_when;
    ArgNumberArray m_nums;
    ArgStringArray m_words;
};
PYX_IMPLEMENT_COMMAND(ProbeCommand, "probe", "p", "test probe");

// Records how many command files are open when it runs.
class DepthCommand : public Command {
    PYX_DECLARE_COMMAND(DepthCommand)
public:
    void Execute() override {
        // Per the repeat test, this is 1 inside a file opened by read_file from the main file and
        // 0 in the main file itself.
        g_runs.push_back("depth=" + std::to_string(GetReader()->NestedFileCount()));
    }
};
PYX_IMPLEMENT_COMMAND(DepthCommand, "depth", "depth", "nested file count");

class ReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_runs.clear();
        char tmpl[] = "/tmp/pyxreaderXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        Reader::SetEcho(false);
        Reader::SetTimeStamps(false);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string File(const std::string& name, const std::string& text) {
        std::string path = m_dir + "/" + name;
        // The temporary ofstream flushes and closes at the end of the statement, so the file is
        // complete before its path is returned.
        std::ofstream(path) << text;
        return path;
    }
    // Runs fn in a child whose standard output goes to a file; returns the
    // child's exit status and what it printed.
    std::pair<int, std::string> InChild(const std::function<void()>& fn) {
        std::string outPath = m_dir + "/child.out";
        // Flushing before fork keeps pending parent output from being written twice, once by each
        // process.
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            FILE* f = std::freopen(outPath.c_str(), "w", stdout);
            // Status 99 marks a failed redirect.
            if (f == nullptr) _exit(99);
            fn();
            std::fflush(nullptr);
            // _exit skips the destructors of the parent state copied into the child; the fflush
            // above is what gets the output into the file.
            _exit(0);
        }
        const int status = pyx::test::WaitChild(pid, "the child running the commands");
        std::ifstream in(outPath);
        std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A child ended by a signal reports -1 instead of an exit code.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }
    std::string m_dir;
};

// 0x10 reads as 16. A token starting with / or - is a switch only if it names one, so "/opt/pyx"
// is a value, and a quoted "/verbose" is a value too. A bracketed service prefix hides this
// service's commands ("[svc]probe"). "-5" in the Count position is a negative number, while in the
// Name position it is an invalid control argument.
TEST_F(ReaderTest, TokensSwitchesAndErrorTexts) {
    struct Case {
        const char* line;
        const char* run;     // expected probe run, or null
        const char* output;  // expected error/usage text
    } cases[] = {
        {"probe a 5", "name=a count=5", ""},
        {"p a 0x10 /verbose", "name=a count=16 verbose=1", ""},
        {"probe a 5 -verbose", "name=a count=5 verbose=1", ""},
        {"probe a 5 /noverbose", "name=a count=5 verbose=0", ""},
        {"probe a 5 -noverbose", "name=a count=5 verbose=0", ""},
        {"  probe\t\"a b\"   5  ", "name=a b count=5", ""},
        {"probe \"say \\\"hi\\\" \\\\x\" 5", "name=say \"hi\" \\x count=5", ""},
        {"probe \"\" 5", "name= count=5", ""},
        {"probe a\"b 5", "name=a\"b count=5", ""},
        {"probe /opt/pyx 5", "name=/opt/pyx count=5", ""},
        {"probe \"/verbose\" 5", "name=/verbose count=5", ""},
        {"probe a 5 /level -7", "name=a count=5 level=-7", ""},
        {"probe a 5 /nums 1 -2 0x3 /verbose", "name=a count=5 verbose=1 n1 n-2 n3", ""},
        {"probe a 5 /words x y /opt/z -level 2", "name=a count=5 level=2 w:x w:y w:/opt/z", ""},
        {"probe a 5 /nums 4 -verbose", "name=a count=5 verbose=1 n4", ""},
        {"probe a -5", nullptr, "probe: Error for Count: Value of -5 too small. Minimum is 1.\n"},
        {"probe -5 5", nullptr, "probe: Invalid control argument: -5\n"},
        {"probe a 5 /words x -y", nullptr, "probe: Invalid control argument: -y\n"},
        {"probe \"bad\\q\" 5", nullptr, "Invalid escape character: \\q\n"},
        {"probe \"open 5", nullptr, "Unmatched quotes.\n"},
        {"probe \"open\\", nullptr, "Unmatched quotes.\n"},
        {"probe a 5 extra", nullptr, "probe: Too many arguments: extra\n"},
        {"probe a", nullptr, "probe: Error for Count: Missing argument.\n"},
        {"probe a 500", nullptr,
         "probe: Error for Count: Value of 500 too large. Maximum is 100.\n"},
        {"probe -x 5", nullptr, "probe: Invalid control argument: -x\n"},
        {"probe a 5 /level", nullptr, "probe: Error for /level: Argument missing.\n"},
        {"probe a 5 /when 2/29/21", nullptr,
         "probe: Error for /when: Invalid date/time: 2/29/21\n"},
        {"probe a 5 /Verbose", nullptr, "probe: Invalid control argument: /Verbose\n"},
        {"probe bad 5", nullptr, "probe: Name may not be bad.\n"},
        {"read_file", nullptr, "read_file: Error for InputFile: Missing argument.\n"},
        {"nosuch 1", nullptr, "Command not found: nosuch\n"},
        {"[*]quit", nullptr, "Command not found: [*]quit\n"},
        {"[svc]probe a 5", nullptr, "Command not found: probe\n"},
        {"[svc", nullptr, "Command not found: [svc\n"},
        {"# probe a 5", nullptr, ""},
        {"   ", nullptr, ""},
        {"", nullptr, ""},
        // Help set: usage, no execution, required arguments not examined.
        {"probe /?", nullptr,
         "Usage: probe Name Count [/verbose] [/level Level] [/when When] [/nums Numbers]\n"
         "             [/words Words] [/help] [/?]\n"},
    };
    for (const Case& c : cases) {
        g_runs.clear();
        Reader reader;
        std::string out;
        // Passing &out makes this a session line: error and usage text goes into out instead of
        // standard output.
        reader.ExecuteSessionLine(c.line, nullptr, &out);
        EXPECT_EQ(out, c.output) << c.line;
        if (c.run) {
            ASSERT_EQ(g_runs.size(), 1u) << c.line;
            EXPECT_EQ(g_runs[0], c.run) << c.line;
        } else {
            EXPECT_TRUE(g_runs.empty()) << c.line;
        }
    }
}

TEST_F(ReaderTest, ServicePrefixSelectsTheService) {
    Reader reader;
    std::string out;
    // With the prefix [x], quit is found, runs without output and leaves the reader stopped.
    reader.ExecuteSessionLine("[x]quit", nullptr, &out);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(reader.Stopped());
}

TEST_F(ReaderTest, EnvironmentExpansion) {
    setenv("PYXT_A", "alpha", 1);
    unsetenv("PYXT_NOPE");
    // 600 characters: one copy fits the line buffer and two do not, which the last case relies on.
    std::string big(600, 'v');
    setenv("PYXT_BIG", big.c_str(), 1);
    struct Case {
        const char* line;
        std::string expanded;
    } cases[] = {
        {"x %PYXT_A% y", "x alpha y"},
        {"%PYXT_A%%PYXT_A%", "alphaalpha"},
        {"keep %PYXT_NOPE% as is", "keep %PYXT_NOPE% as is"},
        {"100%% sure", "100% sure"},
        {"open %PYXT_A and more", "open %PYXT_A and more"},
        // The second value would not fit the line buffer: stop before it.
        {"%PYXT_BIG%-%PYXT_BIG%tail", big + "-"},
    };
    // Undefined names and an unclosed % stay as written, and %% becomes a single %.
    for (const Case& c : cases) EXPECT_EQ(Reader::ExpandEnvironment(c.line), c.expanded) << c.line;
}

TEST_F(ReaderTest, HelpListsVisibleCommandsSortedIntoTheSession) {
    Reader reader;
    std::string out;
    reader.ExecuteSessionLine("help", nullptr, &out);
    // Names are padded to a 20-column field; commands of another service and hidden commands are
    // left out.
    EXPECT_NE(out.find("quit, q             Ends the program.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("echo                Controls echoing of command lines\n"),
              std::string::npos);
    EXPECT_NE(out.find("read_file, read     Directs command input"), std::string::npos);
    EXPECT_EQ(out.find("svccmd"), std::string::npos);  // another service's command
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    std::vector<std::string> lines;
    for (size_t s = 0, e; (e = out.find('\n', s)) != std::string::npos; s = e + 1)
        lines.push_back(out.substr(s, e - s));
    // The whole output, split at newlines, must already be in sorted order.
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
}

TEST_F(ReaderTest, EchoFlags) {
    Reader reader;
    struct Case {
        const char* line;
        bool echo, stamps;
    } cases[] = {
        {"echo", true, false},        {"echo /off", false, false},     {"echo /time", true, true},
        {"echo /notime", true, true}, {"echo /on /off", false, false}, {"echo /noon", true, false},
    };
    for (const Case& c : cases) {
        // Starting from the opposite of the expected flags shows that each line sets them. The
        // table shows /notime and /noon giving the same flags as /time and a bare echo.
        Reader::SetEcho(!c.echo);
        Reader::SetTimeStamps(!c.stamps);
        std::string out;
        reader.ExecuteSessionLine(c.line, nullptr, &out);
        EXPECT_EQ(Reader::EchoOn(), c.echo) << c.line;
        EXPECT_EQ(Reader::TimeStampsOn(), c.stamps) << c.line;
    }
    // /message changes nothing else.
    Reader::SetEcho(false);
    // /message prints on standard output, so it runs in a child whose output is captured.
    auto [status, printed] = InChild([] {
        Reader r;
        r.ExecuteLine("echo /message \"hello there\"");
        std::printf("echo=%d\n", Reader::EchoOn() ? 1 : 0);
    });
    EXPECT_EQ(printed, "hello there\necho=0\n");
}

TEST_F(ReaderTest, FilesRepeatOneAfterAnotherAndEchoWithPrompt) {
    std::string once = File("once.cmd", "depth\n");
    std::string main =
        File("main.cmd", "echo\nread_file " + once + " /repeat 3\ndepth\necho /off\n");
    auto [status, printed] = InChild([&] {
        Reader r;
        // The prompt "> " prefixes every echoed line, including those of the nested file; the
        // first "echo" line is not echoed because it is what turns echo on.
        r.ReadFile(main.c_str(), "> ", nullptr);
        // Printed after reading ends, so the runs follow all echoed lines.
        for (const std::string& s : g_runs) std::printf("%s\n", s.c_str());
    });
    EXPECT_EQ(status, 0);
    // Each round of the repeated file runs with one nested file open.
    EXPECT_EQ(printed, "> read_file " + once + " /repeat 3\n> depth\n> depth\n> depth\n> depth\n" +
                           "> echo /off\ndepth=1\ndepth=1\ndepth=1\ndepth=0\n");
}

TEST_F(ReaderTest, OverlongLinesAreRefusedWhole) {
    std::string longLine = "probe " + std::string(1100, 'a') + " 5\n";
    // 6 + 1014 + 2 = 1022 characters before the newline, the longest line accepted. The
    // 1100-character line is refused whole, and none of it runs. The last line has no newline and
    // still runs.
    std::string exact = "probe " + std::string(1022 - 8, 'b') + " 5\n";  // 1022 characters
    std::string path = File("long.cmd", longLine + exact + "probe c 6");
    auto [status, printed] = InChild([&] {
        Reader r;
        r.ReadFile(path.c_str(), "", nullptr);
        // Printing only the first 12 characters of each run is enough to tell the runs apart.
        for (const std::string& s : g_runs) std::printf("%s\n", s.substr(0, 12).c_str());
    });
    EXPECT_EQ(printed, "Line longer than 1022 characters refused.\nname=bbbbbbb\nname=c count\n");
}

TEST_F(ReaderTest, UnopenableFile) {
    Reader reader;
    auto [status, printed] = InChild([&] {
        Reader r;
        // Run in a child because the message goes to standard output; nothing else is printed.
        r.ExecuteLine(("read_file " + m_dir + "/missing.cmd").c_str());
    });
    EXPECT_EQ(printed, "Unable to open " + m_dir + "/missing.cmd.\n");
}

// error_stop with nested command files: read at the console from a file the
// process ends with 1; read from standard input (a pipe) the nested files
// are dropped and reading goes on; for a session nothing ends.
TEST_F(ReaderTest, ErrorStopWithNestedFiles) {
    std::string inner =
        File("inner.cmd", "echo /message inner\nnosuch\necho /message not-reached\n");
    std::string middle =
        File("middle.cmd", "read_file " + inner + "\necho /message middle-not-reached\n");
    // error_stop is on while the nested files run and off before the second unknown command, so
    // each expected output shows how far reading got after the failure in inner.cmd.
    std::string script =
        "error_stop\nread_file " + middle + "\necho /message after\nerror_stop /off\nnosuch2\n";
    std::string outer = File("outer.cmd", script);

    auto fromFile = InChild([&] {
        Reader r;
        r.ReadFile(outer.c_str(), "", nullptr);
        std::printf("not ended\n");
    });
    // Status 1 and no "not ended": the process exits inside ReadFile, and no line after nosuch in
    // any of the three files runs.
    EXPECT_EQ(fromFile.first, 1);
    EXPECT_EQ(fromFile.second.rfind("inner\nCommand not found: nosuch\n", 0), 0u)
        << fromFile.second;
    EXPECT_EQ(fromFile.second.find("reached"), std::string::npos);
    EXPECT_EQ(fromFile.second.find("not ended"), std::string::npos);

    auto fromPipe = InChild([&] {
        int fds[2];
        if (pipe(fds) != 0) _exit(98);
        if (write(fds[1], script.data(), script.size()) != static_cast<ssize_t>(script.size()))
            _exit(97);
        close(fds[1]);
        // Standard input now reads the script from the pipe; clearerr drops any end-of-file or
        // error state stdin already had.
        dup2(fds[0], 0);
        std::clearerr(stdin);
        Reader r;
        r.ReadStdin("");
        std::printf("stopped=%d\n", r.Stopped() ? 1 : 0);
    });
    EXPECT_EQ(fromPipe.first, 0);
    // "after" shows reading resumed in the script, nosuch2 only prints its error because
    // error_stop is off by then, and the end of input leaves the reader stopped.
    EXPECT_EQ(fromPipe.second,
              "inner\nCommand not found: nosuch\nafter\nCommand not found: nosuch2\nstopped=1\n");

    Reader session;
    std::string out;
    // Run in a child so a wrongful exit could not end the test process. /message text still goes
    // to standard output, the error goes to out, and "after" never appears.
    auto fromSession = InChild([&] {
        session.ExecuteSessionLine(("read_file " + outer).c_str(), nullptr, &out);
        std::printf("session output: %s", out.c_str());
    });
    EXPECT_EQ(fromSession.first, 0);
    EXPECT_EQ(fromSession.second, "inner\nsession output: Command not found: nosuch\n");
}

TEST_F(ReaderTest, EndOfOutermostInputRunsQuit) {
    std::string path = File("noquit.cmd", "probe a 1\n");
    Reader r;
    // The file has no quit, yet reaching the end of the outermost input stops the reader.
    ASSERT_TRUE(r.ReadFile(path.c_str(), "", nullptr));
    EXPECT_TRUE(r.Stopped());
    ASSERT_EQ(g_runs.size(), 1u);
    // Once stopped, a further loop returns at once.
    std::string again = File("again.cmd", "probe b 2\n");
    r.ReadFile(again.c_str(), "", nullptr);
    EXPECT_EQ(g_runs.size(), 1u);
}

TEST_F(ReaderTest, ShellEscapeRunsTheRestOfTheLine) {
    auto [status, printed] = InChild([] {
        Reader r;
        // Everything after ! goes to a shell, which expands $((1+2)). The shell's "exit 3" does
        // not become this process's status, which stays 0. A trailing newline and leading spaces
        // before ! are accepted.
        r.ExecuteLine("!echo \"shell $((1+2))\"; exit 3\n");
        r.ExecuteLine("  ! printf 'two\\n'");
        // ! escapes to the shell only at the start of a line; inside an argument it is plain text.
        r.ExecuteLine("echo /message !not-a-shell");
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(printed, "shell 3\ntwo\n!not-a-shell\n");
}

TEST_F(ReaderTest, ParseArgumentsTreatsArgvAsUnquotedTokens) {
    struct Node : Command {
        const char* GetName() override { return "node"; }
        void Execute() override {}
        void DeclareArguments() override {
            AddParameter("Root", root);
            AddParameter("Id", id);
            AddSwitch(nullptr, "debug", debug);
            Command::DeclareArguments();
        }
        ArgString root;
        ArgNumber id{0, 255};
        ArgBOOL debug;
    };
    {
        Node node;
        Reader r;
        const char* argv[] = {"prog", "/opt/pyx", "7", "/debug"};
        // argv[0] is skipped, and the rest are taken as tokens without quote or escape processing,
        // with "/opt/pyx" filling Root.
        EXPECT_TRUE(r.ParseArguments(&node, 4, const_cast<char**>(argv)));
        EXPECT_EQ(node.root.Value(), "/opt/pyx");
        EXPECT_EQ(node.id.Value(), 7);
        EXPECT_TRUE(node.debug.Value());
    }
    auto [status, printed] = InChild([] {
        Node node;
        Reader r;
        const char* argv[] = {"prog", "/opt/pyx", "256"};
        // 256 is outside id's 0 to 255, so ParseArguments prints the error and returns false.
        std::printf("%d\n", r.ParseArguments(&node, 3, const_cast<char**>(argv)) ? 1 : 0);
    });
    EXPECT_EQ(printed, "node: Error for Id: Value of 256 too large. Maximum is 255.\n0\n");
}

}  // namespace
