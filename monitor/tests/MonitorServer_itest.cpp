// The command pipe as operators' tools use it: real clients on the real
// pipe, command replies, scheduled commands on the timer service, session
// ends, and clients that must not harm other sessions.
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "monitor/MonitorRegistryShell.h"
#include "monitor/MonitorScheduledRequest.h"
#include "monitor/tests/MonitorTestSupport.h"
#include "runtime_base/RegistryKey.h"

using namespace montest;

namespace {

// The exact ovlmax confirmation for 5000, trailing newline included, shared by several tests so
// each compares whole messages against one spelling.
const char* const kMaxConfirm5000 =
    "Max number of OVLMON messages to be sent to the OVLMON clients is set to 5000 "
    "successfully.\n";

// Schedules `line` and returns the new request's id from the listing.
int32_t ScheduleAndFindId(MonitorClient& c, const std::string& line,
                          const std::string& commandLine) {
    // A scheduling line answers with nothing before its empty message. EXPECT rather than ASSERT
    // keeps the listing search running, so a wrong reply still reports what the listing held.
    EXPECT_TRUE(c.Ask(line).empty()) << line;
    int32_t id = -1;
    // Any listing row that ends in a space, the command line and a newline gives the id, and the
    // last such row wins. The id is read from offset 4, past the four-character trace column ("Yes
    // " or " No "), and atoi skips the id field's leading padding.
    for (const std::string& row : c.Ask("list_schedule")) {
        if (row.size() > 4 && row.find(" " + commandLine + "\n") != std::string::npos)
            id = std::atoi(row.c_str() + 4);
    }
    // An id of -1 means no row matched; a scheduled request's id is expected to be positive.
    EXPECT_GT(id, 0) << "no listed request for " << commandLine;
    return id;
}

}  // namespace

// Each test gets its own server, log capture, runtime directory and hand-driven timer from
// MonitorServerTest.
class MonitorPipeTest : public MonitorServerTest {};

TEST_F(MonitorPipeTest, EachLineGetsItsOutputThenAnEmptyMessageAndThePrompt) {
    auto c = Connect();
    struct Case {
        const char* line;
        std::vector<std::string> reply;
    };
    // Each case pairs a line with the messages that come before the empty terminator. An empty
    // vector means the line yields only the empty message and the prompt, as a comment, a blank
    // line and quit all do; the session outlives quit, since later lines still get replies.
    const Case cases[] = {
        {"nosuchcmd", {"Command not found: nosuchcmd\n"}},
        {"ovltrace_msg", {"ovltrace_msg: Error for String: Missing argument.\n"}},
        {"ctm /enable /disable", {"Can't specify /enable and /disable.\n"}},
        {"ovlmax 50",
         {"Warning: You have specified a low value.  Recommended value is 5000.\nMax number of "
          "OVLMON messages to be sent to the OVLMON clients is set to 50 successfully.\n"}},
        {"ovlmax 5000", {kMaxConfirm5000}},
        {"ovlmax 0", {"Must specify a positive value \n"}},
        {"cancel_schedule", {"CommandID or /All required\n"}},
        {"cancel_schedule /noall", {"CommandID or /All required\n"}},
        {"schedule nosuchcmd", {"MonitorSchedule:: Command nosuchcmd unknown\n"}},
        {"schedule ltm /interval -5", {"MonitorSchedule:: Interval -5 is negative\n"}},
        {"# a comment", {}},
        {"", {}},
        {"quit", {}},
    };
    // Streaming k.line names the failing line in the test output.
    for (const Case& k : cases) EXPECT_EQ(c->Ask(k.line), k.reply) << k.line;
    // Sent with the trace flag: logged as well.
    EXPECT_TRUE(log.WaitFor("clients is set to 50 successfully."));
    // Not every reply reaches the log: the low-value ovlmax reply was found above, but the ctm
    // conflict error must never appear there.
    EXPECT_EQ(log.Count("Can't specify /enable and /disable."), 0) << "not traced";
    // None of the rejected schedule lines may leave a request behind.
    EXPECT_EQ(MonitorServer::ScheduledRequestCount(), 0u);

    // The built-in help answers on the session, not on our console.
    std::string help = Joined(c->Ask("help"));
    EXPECT_NE(help.find("monitor_help, mhelp"), std::string::npos) << help;
    // The leading newline anchors the quit entry at the start of a line of the help text.
    EXPECT_NE(help.find("\nquit, q "), std::string::npos) << help;

    std::vector<std::string> mhelp = c->Ask("mhelp");
    // mhelp sends each entry as its own message, in sorted order, so std::find can match one whole
    // entry line.
    EXPECT_TRUE(std::is_sorted(mhelp.begin(), mhelp.end()));
    EXPECT_NE(
        std::find(mhelp.begin(), mhelp.end(),
                  "list_trace_meters, ltm             List trace meters currently defined.\n"),
        mhelp.end());

    // Recording off: the listing refuses, until it is back on.
    EXPECT_TRUE(c->Ask("ctm /disable").empty());
    // With recording disabled, ltm refuses with a single error message instead of the listing.
    EXPECT_EQ(c->Ask("ltm"), std::vector<std::string>{"Error: Not a valid cmd for this process\n"});
    EXPECT_TRUE(c->Ask("ctm /enable").empty());
    std::vector<std::string> list = c->Ask("ltm");
    ASSERT_GE(list.size(), 4u);
    // rfind with position 0 is a prefix test: the first listing message starts with the heading
    // row.
    EXPECT_EQ(list[0].rfind("\nLine# Description", 0), 0u);
    EXPECT_TRUE(log.WaitFor("Recording of trace meters has been disabled."));

    // The session ends after this line's reply and the next prompt.
    EXPECT_TRUE(c->Ask("mterminate").empty());
    std::string m;
    // Next fails on a time-out or a closed connection, so a failed read right after mterminate's
    // reply and prompt shows the session was dropped.
    EXPECT_FALSE(c->Next(&m)) << "still connected: " << m;
    EXPECT_TRUE(log.WaitFor("Monitor connection requested to be dropped for user "));
}

TEST_F(MonitorPipeTest, ShellEscapeAndCommandFilesRunForAnAdmittedClient) {
    auto c = Connect();
    const std::string marker = m_dir + "/escaped";
    // The escaped command's output goes into the marker file, so the session gets no text of its
    // own.
    EXPECT_TRUE(c->Ask("!echo hi > " + marker).empty()) << "only the empty message and prompt";
    std::ifstream in(marker);
    std::string word;
    in >> word;
    EXPECT_EQ(word, "hi");

    const std::string file = m_dir + "/commands.txt";
    // The temporary ofstream is flushed and closed at the end of this statement, before read_file
    // reads the file.
    std::ofstream(file) << "ovlmax 5000\nnosuchcmd\n";
    std::vector<std::string> reply = c->Ask("read_file " + file);
    // All of the file's lines answer in one reply, so each line's output is searched for among its
    // messages.
    EXPECT_NE(std::find(reply.begin(), reply.end(), kMaxConfirm5000), reply.end());
    EXPECT_NE(Joined(reply).find("Command not found: nosuchcmd\n"), std::string::npos);

    // Collected text longer than one message goes out in pieces of 4096.
    std::ofstream many(file);
    // Each failing line answers with "Command not found: nosuchcmd\n", which is 29 bytes, so 200
    // lines make 5800 bytes: one full 4096-byte message and a second of 1704.
    for (int i = 0; i < 200; ++i) many << "nosuchcmd\n";
    many.close();
    reply = c->Ask("read_file " + file);
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0].size(), 4096u);
    std::string expected;
    for (int i = 0; i < 200; ++i) expected += "Command not found: nosuchcmd\n";
    EXPECT_EQ(reply[0] + reply[1], expected);
}

TEST_F(MonitorPipeTest, ClientOfAnotherAccountGetsNoPromptAndRunsNothing) {
    // Only root can setuid to another account in the child.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another account";
    const std::string marker = m_dir + "/should-not-exist";
    const std::string pipe = MonitorServer::PipeName();
    pid_t pid = fork();
    if (pid == 0) {
        // Group 0 stays, so the socket's mode lets us reach the credential check.
        if (setuid(65534) != 0) _exit(100);
        MonitorClient c(pipe);
        if (!c.Connect()) _exit(101);
        c.Send("!touch " + marker);
        std::string m;
        // The child exits 0 only if no message, not even a prompt, arrives before the read times
        // out or the server closes the connection.
        _exit(c.Next(&m) ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the refused client was served";
    // The pause gives the server time to act on the escape had it accepted it, before the test
    // checks for the marker file and the session count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(MonitorServer::SessionCount(), 0u);
}

TEST_F(MonitorPipeTest, OversizeOrShortMessagesEndOnlyTheirOwnSession) {
    auto a = Connect();
    auto b = Connect();
    // Send wraps the line in two leading zero bytes and one trailing zero byte, so this message is
    // 5003 bytes, past the 4097-byte limit the log names.
    ASSERT_TRUE(a->Send(std::string(5000, 'x')));
    std::string m;
    // The server closes only this connection, so a's read fails while b's session stays, leaving
    // one session.
    EXPECT_FALSE(a->Next(&m)) << "the oversize client's session goes on: " << m;
    EXPECT_TRUE(log.WaitFor("Monitor command longer than 4097 bytes"));
    EXPECT_TRUE(WaitFor([] { return MonitorServer::SessionCount() == 1; }));

    // A message too short to hold a line, and one without its zero byte.
    ASSERT_TRUE(b->Write("\0", 1));
    ASSERT_TRUE(b->Next(&m));
    EXPECT_EQ(m, "");
    ASSERT_TRUE(b->ReadPrompt());
    // These 13 bytes are the two leading zero bytes and the line without its terminating zero
    // byte; the line still runs.
    ASSERT_TRUE(b->Write("\0\0ovlmax 5000", 13));
    ASSERT_TRUE(b->Next(&m));
    EXPECT_EQ(m, kMaxConfirm5000);
    // This is the empty message that ends the reply; it is read but not checked.
    ASSERT_TRUE(b->Next(&m));
    ASSERT_TRUE(b->ReadPrompt());
    // After both odd messages, b answers a normal line as usual.
    EXPECT_EQ(b->Ask("ovlmax 5000"), std::vector<std::string>{kMaxConfirm5000});
}

TEST_F(MonitorPipeTest, RepeatedRequestRunsOnTheTimerUntilCancelled) {
    auto c = Connect();
    // The request schedules list_schedule itself, so every run's output is a listing that holds
    // the request's own row.
    int32_t id = ScheduleAndFindId(*c, "schedule list_schedule /interval 60", "list_schedule");
    std::vector<std::string> listing = c->Ask("list_schedule");
    // The listing has three messages: the heading, a second message, and the one request's row.
    ASSERT_EQ(listing.size(), 3u);
    EXPECT_EQ(listing[0],
              "Trc       ID       Int StartDateTime                            CommandLine\n");
    char head[32];
    // The row begins with the trace column "Yes", the id right-aligned in 8 characters, "--" and
    // the interval in 6 characters.
    std::snprintf(head, sizeof head, "Yes %8d --     60 ", id);
    EXPECT_EQ(listing[2].rfind(head, 0), 0u) << listing[2];

    // The first run is due at once, the next ones an interval after each run.
    std::string m;
    // Run 0 is due at once, so it takes Advance(0). Run 1 takes 59 seconds that must stay quiet,
    // then 1 more second to reach the 60-second interval.
    for (int run = 0; run < 2; ++run) {
        if (run > 0) {
            // The next run is counted from the end of this one.
            ASSERT_TRUE(WaitFor([&] { return MonitorServer::IsRequestPending(id); }));
            // A short read time-out keeps the check for an early run quick; the default 5000 ms is
            // restored afterwards.
            c->SetReadTimeout(300);
            Advance(59);
            EXPECT_FALSE(c->Next(&m)) << "ran early: " << m;
            c->SetReadTimeout(5000);
        }
        Advance(run == 0 ? 0 : 1);
        std::vector<std::string> got;
        while (c->Next(&m) && !m.empty()) got.push_back(m);
        ASSERT_EQ(got.size(), 3u) << "run " << run;
        EXPECT_EQ(got[2].rfind(head, 0), 0u);
    }
    // Each of the two runs is traced once, because a request is traced unless it is scheduled with
    // /notrace.
    EXPECT_EQ(log.Count("ProcessExecuteRequest:: list_schedule"), 2);

    EXPECT_TRUE(c->Ask("cancel_schedule " + std::to_string(id)).empty());
    EXPECT_EQ(MonitorServer::ScheduledRequestCount(), 0u);
    c->SetReadTimeout(300);
    // Two full intervals after the cancel, nothing may arrive on the session.
    Advance(120);
    EXPECT_FALSE(c->Next(&m)) << "ran after its cancel: " << m;
}

TEST_F(MonitorPipeTest, OnceAndPastRequestsRunOnceThenGo) {
    auto c = Connect();
    ScheduleAndFindId(*c, "schedule ovltrace_msg first-of-once /notrace",
                      "ovltrace_msg first-of-once");
    std::vector<std::string> listing = c->Ask("list_schedule");
    ASSERT_EQ(listing.size(), 3u);
    // A request scheduled with /notrace shows " No " in its trace column.
    EXPECT_EQ(listing[2].rfind(" No ", 0), 0u) << listing[2];
    // Started in the past and ending before its start: due now, runs once.
    EXPECT_TRUE(
        c->Ask("schedule ovltrace_msg past-run /start 1/1/20 /end 1/1/19 /interval 60").empty());
    EXPECT_EQ(MonitorServer::ScheduledRequestCount(), 2u);
    // Both requests are due at the current timer time, so Advance(0) runs them both.
    Advance(0);
    ASSERT_TRUE(log.WaitFor("first-of-once"));
    ASSERT_TRUE(log.WaitFor("past-run"));
    EXPECT_TRUE(WaitFor([] { return MonitorServer::ScheduledRequestCount() == 0; }));
    // Only the traced request writes its ProcessExecuteRequest line to the log.
    EXPECT_EQ(log.Count("ProcessExecuteRequest:: ovltrace_msg first-of-once"), 0) << "/notrace";
    EXPECT_EQ(log.Count("ProcessExecuteRequest:: ovltrace_msg past-run"), 1);
    Advance(3600);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // An hour later, "past-run" still appears only twice, so its interval never brought a second
    // run.
    EXPECT_EQ(log.Count("past-run"), 2) << "the trace line and one run";
}

TEST_F(MonitorPipeTest, SessionEndDropsItsRequestsButDetachedOnesLogTheirOutput) {
    auto c = Connect();
    EXPECT_TRUE(c->Ask("schedule list_schedule /interval 60 /detached").empty());
    EXPECT_TRUE(c->Ask("schedule ovltrace_msg never-runs /interval 60").empty());
    EXPECT_EQ(MonitorServer::ScheduledRequestCount(), 2u);
    // Closing the session removes the attached request; the detached one stays, leaving one
    // request.
    c->Close();
    ASSERT_TRUE(WaitFor([] { return MonitorServer::ScheduledRequestCount() == 1; }));
    // In a C++ string literal each doubled backslash is one backslash of the logged text.
    EXPECT_TRUE(log.WaitFor("Monitor connection dropped in inst1\\Dialer\\Dialer for user "));
    Advance(60);
    // With no session left, the detached run's listing output is found in the log instead.
    EXPECT_TRUE(log.WaitFor("Trc       ID       Int StartDateTime")) << "the output went nowhere";
    EXPECT_EQ(log.Count("never-runs"), 0);
}

TEST_F(MonitorPipeTest, CancellingARunningRequestDeletesItAfterItsRun) {
    auto c = Connect();
    // A command file whose shell escape keeps the run busy for a second.
    const std::string file = m_dir + "/slow.txt";
    // The temporary ofstream closes here, so the file is complete before it is scheduled.
    std::ofstream(file) << "!sleep 1\n";
    EXPECT_TRUE(c->Ask("schedule read_file " + file + " /interval 60").empty());
    ASSERT_EQ(MonitorServer::ScheduledRequestCount(), 1u);
    Advance(0);
    ASSERT_TRUE(log.WaitFor("ProcessExecuteRequest:: read_file"));
    // CancelSchedule reports success while the run is still in its one-second sleep, but the
    // request stays counted until the run ends.
    EXPECT_TRUE(MonitorServer::CancelSchedule(-1)) << "only marked while it runs";
    EXPECT_EQ(MonitorServer::ScheduledRequestCount(), 1u);
    EXPECT_TRUE(WaitFor([] { return MonitorServer::ScheduledRequestCount() == 0; }));
    // A full interval after the delete brings no second run, so the read_file trace line stays at
    // one.
    Advance(60);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.Count("ProcessExecuteRequest:: read_file"), 1);
}

TEST_F(MonitorPipeTest, ASessionsOwnAndScheduledCommandsNeverBlockEachOther) {
    auto c = Connect();
    // A one-second interval makes the request due again on every Advance(1) below.
    EXPECT_TRUE(c->Ask("schedule mhelp /interval 1").empty());
    // Each round the session's own line and a scheduled run both send output
    // to the same session at the same time; every line must get its prompt.
    constexpr int kRounds = 30;
    for (int i = 0; i < kRounds; ++i) {
        // Lines are sent without reading their replies, so a session line and a scheduled run both
        // have output waiting on the same session.
        ASSERT_TRUE(c->Send("mhelp"));
        Advance(1);
    }
    int prompts = 0;
    std::string m;
    while (prompts < kRounds && c->Next(&m)) prompts += m == ">>>>";
    EXPECT_EQ(prompts, kRounds) << "a line got stuck";
}

// The shell's commands end their own output with an empty message, before
// the one every line gets: the text up to the prompt, empty messages left out.
std::string AskShell(MonitorClient& c, const std::string& line) {
    // Empty messages add nothing when appended, so the text holds only the command's real output.
    std::string all, m;
    if (!c.Send(line)) {
        ADD_FAILURE() << "send failed: " << line;
        return all;
    }
    while (c.Next(&m)) {
        if (m == ">>>>") return all;
        all += m;
    }
    ADD_FAILURE() << "no prompt after " << line;
    return all;
}

TEST_F(MonitorPipeTest, EachSessionBrowsesTheStoreWithAShellOfItsOwn) {
    const std::string store = m_dir + "/registry.db";
    // The store path is set before any key is created, so both the keys below and the sessions'
    // shells use the temporary file.
    setenv("PYX_REGISTRY", store.c_str(), 1);
    const char* ovl =
        "SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer\\ovl\\CurrentVersion\\Library\\"
        "Processes\\Dialer";
    {
        RegistryKey key;
        // This creates the process's logging key, a value to list and, below, a Sub key to change
        // into.
        ASSERT_TRUE(key.Create(ovl, reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE));
        ASSERT_TRUE(key.SetSZ("OVLLogFileLocation", "logs"));
        RegistryKey sub;
        ASSERT_TRUE(sub.Create((std::string(ovl) + "\\Sub").c_str(), reg::KEY_ALL_ACCESS,
                               reg::HKEY_LOCAL_MACHINE));
    }
    // The shell factory is installed before either client connects, so each session gets its own
    // shell.
    MonitorInstallRegistryShell();
    auto a = Connect();
    auto b = Connect();
    // Each starts in its process's logging key and moves on its own.
    const std::string start = AskShell(*a, "reg_pwd");
    EXPECT_NE(start.find("\\Processes\\Dialer\n"), std::string::npos) << start;
    EXPECT_NE(AskShell(*a, "reg_dir").find("OVLLogFileLocation"), std::string::npos);
    AskShell(*a, "reg_cd Sub");
    // The start path ends in a newline, so it is cut off before "\\Sub" and the new newline are
    // appended.
    EXPECT_EQ(AskShell(*a, "reg_pwd"), start.substr(0, start.size() - 1) + "\\Sub\n");
    // Changing into Sub on session a leaves session b at the start key.
    EXPECT_EQ(AskShell(*b, "reg_pwd"), start);
    // Both sessions end before the shell factory is cleared and the store variable is removed.
    a.reset();
    b.reset();
    SetMonitorShellFactory(nullptr);
    unsetenv("PYX_REGISTRY");
}
