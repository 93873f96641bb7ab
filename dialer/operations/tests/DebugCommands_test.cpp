// The debug commands as a command reader runs them: the request each one
// builds for the dispatch thread, the bounded wait for its answer, the
// forced shut-down, the trace-class and trace-level edits of the store,
// and the console keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dialer/base/DialerGlobals.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/node/CDialer.h"
#include "dialer/operations/CDebugger.h"
#include "dialer/operations/DebugRequestReply.h"
#include "dialer/operations/DialerDebugCommands.h"
#include "logging/tests/OVLTestSupport.h"
#include "platform/Registry.h"
#include "runtime/Reader.h"

namespace {

// Answers like the dispatch thread (codes 20 to 40 carry the session in
// word 2), or not at all.
class FakeTarget : public IDebugRequestTarget {
public:
    bool stopping = false;
    bool answer = true;
    bool stopOnPost = false;
    std::vector<DebugRequest> posted;

    bool IsStopping() override { return stopping; }
    // Records the request before anything else, so a post is counted even when no answer follows
    // and even when it stops the target.
    void Post(const DebugRequest& r) override {
        posted.push_back(r);
        // stopOnPost makes the target report stopping right after the request is queued, as if the
        // dispatch thread ended while the command waits for its answer.
        if (stopOnPost) stopping = true;
        if (!answer) return;
        // Picks the session word the way the dispatch thread does: codes 20 to 40 (port map, calls
        // by device, all calls) carry it in word2, and the others in word1. For example,
        // qm_dump_config posts code 50 and is answered on word1.
        const int32_t session = r.code >= 20 && r.code <= 40 ? r.word2 : r.word1;
        // The answer goes to the waiting session, and the command prints it followed by a newline,
        // so "answer 50</end>\n" is what a test sees.
        DeliverDebugReply(session, "answer " + std::to_string(r.code) + "</end>");
    }
};

// Runs one command line through a fresh Reader, with nullptr as the second argument, and returns
// what the command wrote to its output string.
std::string RunLine(const std::string& line) {
    Reader reader;
    std::string output;
    reader.ExecuteSessionLine(line.c_str(), nullptr, &output);
    return output;
}

// True when any record in the file sink has exactly this text as its first argument. It finds an
// answer that came after its command stopped waiting.
bool LoggedLine(ovltest::RecordingSinks& sinks, const std::string& text) {
    for (const auto& r : sinks.file)
        if (ovltest::Args(r.data())[0] == text) return true;
    return false;
}

class DebugCommandsTest : public ovltest::OVLTest {
protected:
    // Each test gets its own registry file in a new temporary directory through PYX_REGISTRY, so
    // stored trace values never carry over between tests.
    void SetUp() override {
        OVLTest::SetUp();
        char tmpl[] = "/tmp/pyxopsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        setenv("PYX_REGISTRY", (m_dir + "/registry.db").c_str(), 1);
        // The instance name "ops1" is part of ProcessKey, so the commands and the helpers below
        // address the same key.
        DialerSetInstanceName("ops1");
        SetDebugRequestTarget(&target);
        // The fake target is set and the reply path is installed before any command runs, because
        // DeliverDebugReply must find the waiting session.
        InstallDebugReplies();
    }
    // Undoes SetUp in reverse order and puts the reply timeout back to 0, after the slow-answer
    // test set it to 200 ms.
    void TearDown() override {
        UninstallDebugReplies();
        SetDebugRequestTarget(nullptr);
        SetDebugReplyTimeoutMs(0);
        DialerSetInstanceName("");
        std::filesystem::remove_all(m_dir);
        OVLTest::TearDown();
    }
    static std::string ProcessKey() {
        return "Software\\Quorvex Systems, Inc.\\PYX\\ops1\\Dialer\\OVL\\CurrentVersion\\Library\\"
               "Processes\\qmDialer";
    }
    // The stored "OVLUserData" (empty when there is none).
    static std::vector<uint8_t> UserData() {
        reg::HKEY key = nullptr;
        std::vector<uint8_t> v;
        if (reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, ProcessKey().c_str(), 0, reg::KEY_READ,
                              &key) != reg::ERROR_SUCCESS)
            return v;
        // size goes in as the buffer capacity (64 bytes) and comes back as the byte count stored,
        // which the vector is then cut to.
        uint32_t type = 0, size = 64;
        v.resize(size);
        // A missing key, a missing value or a failed read all give an empty vector, so the tests
        // cannot tell these cases apart.
        if (reg::RegQueryValueEx(key, "OVLUserData", &type, v.data(), &size) == reg::ERROR_SUCCESS)
            v.resize(size);
        else
            v.clear();
        reg::RegCloseKey(key);
        return v;
    }
    static void Store(const std::string& values) {
        // Writes the values under ProcessKey in the registry's text format, and the test fails at
        // once if the import is refused.
        ASSERT_EQ(reg::RegImportText(reg::HKEY_LOCAL_MACHINE,
                                     "PYXREG 1\n[" + ProcessKey() + "]\n" + values, false),
                  reg::ERROR_SUCCESS);
    }

    FakeTarget target;
    std::string m_dir;
};

TEST_F(DebugCommandsTest, EachDumpSendsItsRequestAndShowsTheAnswer) {
    struct Case {
        const char* line;
        int32_t code, word1, word2, word3;
        const char* text;
        // A pointer to the member that carries the session ticket, so one loop can check the right
        // word for each code.
        int32_t DebugRequest::*session;
    };
    const std::string longDevice(60, 'd');
    const Case cases[] = {
        {"qm_dump_port_map /portid 5 /bin", 20, 5, 0, 1, "", &DebugRequest::word2},
        {"dumpmap /all", 20, -1, 0, 0, "", &DebugRequest::word2},
        {"qm_dump_calls /all", 40, 0, 0, 0, "", &DebugRequest::word2},
        {"dumpcalls /conndeviceid 4711", 30, 0, 0, 0, "4711", &DebugRequest::word2},
        {"qm_dump_config", 50, 0, 0, 0, "", &DebugRequest::word1},
        {"dumprec /skill 5001", 60, 0, 5001, 0, "", &DebugRequest::word1},
        {"qm_dump_skill_alloc /stat", 70, 0, 1, 0, "", &DebugRequest::word1},
        {"dumpchannels", 80, 0, 0, 0, "", &DebugRequest::word1},
        {"qm_dump_talking_agents /bin", 90, 0, 1, 0, "", &DebugRequest::word1},
        {"qm_dump_trace /find \"port 7\"", 100, 0, 0, 1, "port 7", &DebugRequest::word1},
        {"dumptrace /all", 100, 0, 1, 0, "", &DebugRequest::word1},
        {"dumpperf", 110, 0, 0, 0, "", &DebugRequest::word1},
        {"qm_dump_CMConnected", 140, 0, 0, 0, "", &DebugRequest::word1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        target.posted.clear();
        const std::string out = RunLine(c.line);
        ASSERT_EQ(target.posted.size(), 1u);
        DebugRequest r = target.posted[0];
        // The ticket differs on every run, so it is only checked to be nonzero. It is then cleared
        // so that the exact word comparisons below can expect 0 there.
        EXPECT_NE(r.*c.session, 0) << "the session word carries the ticket";
        r.*c.session = 0;
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.word1, c.word1);
        EXPECT_EQ(r.word2, c.word2);
        EXPECT_EQ(r.word3, c.word3);
        EXPECT_STREQ(r.text, c.text);
        // The command prints the target's answer and a newline, and nothing else.
        EXPECT_EQ(out, "answer " + std::to_string(c.code) + "</end>\n");
    }
    // A device id longer than the request holds is cut to 49 characters.
    target.posted.clear();
    // The 60-character id must reach the request as its first 49 characters.
    RunLine("dumpcalls /conndeviceid " + longDevice);
    ASSERT_EQ(target.posted.size(), 1u);
    EXPECT_EQ(std::string(target.posted[0].text), longDevice.substr(0, 49));
}

TEST_F(DebugCommandsTest, RefusedArgumentsSendNothing) {
    const std::pair<const char*, const char*> cases[] = {
        {"qm_dump_port_map", "Either /all or /portid <portid> must be specified."},
        {"qm_dump_port_map /all /portid 2",
         "Can only select one to dump either /all or /portid <portid>"},
        {"qm_dump_calls /all /conndeviceid 1000",
         "Can only select one to dump either /all or /conndeviceid <conndeviceid>"},
        {"qm_dump_calls", "Either /all or /conndeviceid <conndeviceid> must be specified."},
        {"qm_dumprecords", "Dump records needs /skill <skill group id>."},
        {"qm_dump_trace", "error: at least one parameter must be specified (/all or /find"},
        {"qm_dump_trace /all /find abc", "error: only one parameter may be entered"},
        {"qm_dump_trace /find x", "error: search string must be at least 2 characters long"},
        {"qm_debug_trace /on", "Either /all or /tracelevel <TraceNum> must be specified."},
        {"qm_debug_trace /on /all /tracelevel 2",
         "Can only select one to set either /all or /tracelevel <TraceNum>"},
        {"qm_debug_trace /all", "Have to select /on or /off."},
        {"qm_debug_class /on", "Either /all or individual classes must be specified."},
        {"qm_debug_class /on /all /cti", "Can only select either /all or individual classes"},
        {"qm_debug_class /sg", "Have to select /on or /off."},
    };
    // Each refusal only has to appear somewhere in the output, because a command may print more,
    // such as its usage.
    for (const auto& [line, refusal] : cases) {
        const std::string out = RunLine(line);
        EXPECT_NE(out.find(refusal), std::string::npos) << line << ":\n" << out;
    }
    // Checked after all the lines: no refused line posted a request or wrote the trace value.
    EXPECT_TRUE(target.posted.empty());
    EXPECT_TRUE(UserData().empty()) << "nothing written";
}

TEST_F(DebugCommandsTest, AnAnswerThatDoesNotComeEndsTheWaitBoundedly) {
    // Nothing answers any more: the command is told at once, nothing posted.
    target.stopping = true;
    EXPECT_EQ(RunLine("qm_dump_config"), std::string(kDialerStoppingReply) + "\n");
    EXPECT_TRUE(target.posted.empty());

    // The dispatch thread stops while the command waits.
    target.stopping = false;
    // The target records the post, turns to stopping and never answers. The wait has to notice
    // this, not run out its bound.
    target.answer = false;
    target.stopOnPost = true;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunLine("qm_dump_config"), std::string(kDialerStoppingReply) + "\n");
    // The answer must come well inside two seconds, which shows the stop ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // A thread that is only slow: the wait ends at its bound, and the answer
    // that comes later goes to the log, not to the next command.
    target.stopping = false;
    target.stopOnPost = false;
    // A 200 ms bound with no answer and no stop gives kNoAnswerReply.
    SetDebugReplyTimeoutMs(200);
    EXPECT_EQ(RunLine("qm_dump_perfmon"), std::string(kNoAnswerReply) + "\n");
    // There are two posts: one from the stop-while-waiting phase and this perfmon request. The
    // first phase posted nothing.
    ASSERT_EQ(target.posted.size(), 2u);
    // The late answer comes on the perfmon request's session word, word1, after its command has
    // given up.
    DeliverDebugReply(target.posted[1].word1, "late perfmon answer");
    target.answer = true;
    // The next command gets its own answer, not the late one.
    EXPECT_EQ(RunLine("qm_dump_config"), "answer 50</end>\n");
    EXPECT_TRUE(LoggedLine(sinks, "late perfmon answer"));
}

TEST_F(DebugCommandsTest, TraceClassesEditTheClassWordOfTheStoredValue) {
    struct Case {
        const char* stored;  // "" for no value
        const char* line;
        // The bytes expected in the store after the command. For example, 00,01 with /on /cti /sg
        // becomes 48,01, and then /off /cti gives 40,01.
        std::vector<uint8_t> written;
        // The class names shown after "Current trace settings = ", each followed by a space.
        const char* shown;
    };
    const Case cases[] = {
        {"hex:00,01", "qm_debug_class /on /cti /sg", {0x48, 0x01}, "CTI PRED_RES SG "},
        {"hex:48,01", "debugc /off /all", {0x00, 0x00}, ""},
        {"hex:48,01", "debugc /off /cti", {0x40, 0x01}, "PRED_RES SG "},
        {"hex:12,34", "debugc /display", {0x12, 0x34}, "CUST_MGR DESK_MON HUX CALL_MGR PRED_DLR "},
        // A longer value: a change keeps the class word alone, a display nothing.
        {"hex:00,01,aa,bb", "debugc /on /callback", {0x00, 0x41}, "PRED_RES "},
        {"hex:00,01,aa,bb", "debugc /display", {0x00, 0x01, 0xaa, 0xbb}, "PRED_RES "},
        {"", "debugc /on /port_mgr", {0x01, 0x00}, "PORT_MGR "},
        {"hex:00,00",
         "debugc /on /all",
         {0xff, 0xff},
         "CTI CUST_MGR DESK_MON TELEPHONY HUX PORT PORT_MGR CALL_MGR PRED_DLR PRED_RES PREV_DLR "
         "PREV_RES SG_MON SG DIAL_DIST "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Store(c.stored[0] != '\0' ? std::string("\"OVLUserData\"=") + c.stored + "\n" : "");
        // For the no-value case, the value left by an earlier case is deleted, so the command
        // starts from nothing and must create 01,00.
        if (c.stored[0] == '\0') {
            reg::HKEY key = nullptr;
            ASSERT_EQ(reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, ProcessKey().c_str(), 0,
                                        reg::KEY_SET_VALUE, &key),
                      reg::ERROR_SUCCESS);
            reg::RegDeleteValue(key, "OVLUserData");
            reg::RegCloseKey(key);
        }
        // Every trace-class command, display included, ends by showing the classes now set.
        EXPECT_EQ(RunLine(c.line), std::string("Current trace settings = ") + c.shown + "\n");
        EXPECT_EQ(UserData(), c.written);
    }
    // No trace-class command posts a request.
    EXPECT_TRUE(target.posted.empty()) << "the store alone is edited";
}

TEST_F(DebugCommandsTest, TraceLevelsEditTheProcessTraceMask) {
    // Starting from mask 1 (PROC1): /on level 3 adds PROC3, /off level 1 removes PROC1, and
    // /display shows the mask unchanged.
    Store("\"OVLTraceMask\"=dword:00000001\n");
    EXPECT_EQ(RunLine("qm_debug_trace /on /tracelevel 3"),
              "Current trace settings = PROC1 PROC3 \n");
    EXPECT_EQ(RunLine("debugt /off /tracelevel 1"), "Current trace settings = PROC3 \n");
    EXPECT_EQ(RunLine("debugt /display"), "Current trace settings = PROC3 \n");
}

class FakeDialer : public IDialerControl {
public:
    // Counts SignalShutdown calls and always reports success.
    int shutdowns = 0;
    void SetState(int32_t) override {}
    bool SignalShutdown() override {
        ++shutdowns;
        return true;
    }
};

class FakeDistributor : public IDialerDistributor {
public:
    // Counts the starts of the restrictive dialing thread.
    int restrictive = 0;
    void OnMessage(int32_t, void*, int32_t, int32_t) override {}
    int32_t GetRegisteredPortCount() override { return 0; }
    void DialerDisconnectHandler() override {}
    void StartRestrictiveDialingThread() override { ++restrictive; }
    bool IsValidHandle(MaintenanceEvent) override { return false; }
    void SignalEvent(MaintenanceEvent) override {}
    void Dump(bool, std::string&) override {}
    void SetConfig(const DialerDistributorConfig&) override {}
};

TEST_F(DebugCommandsTest, ForcedShutDownSetsTheStateOrStopsTheDialer) {
    DialerComponents& c = GetDialerComponents();
    FakeDialer dialer;
    FakeDistributor distributor;
    // The dispatch gets its own components, while the fakes are published in the global components
    // that the shutdown command reads.
    DialerComponents local;
    CDispatch dispatch(nullptr, &local);
    c.dialer.store(&dialer);
    c.distributor.store(&distributor);
    DispatchPointer().store(&dispatch);

    // Status 5 sets the maintenance-restrictive state and starts restrictive dialing once.
    RunLine("qm_shutdown /status 5");  // maintenance: the restrictive dialing starts
    EXPECT_EQ(distributor.restrictive, 1);
    EXPECT_EQ(dispatch.GetDialerState(), DIALER_STATE_MM_RESTRICTIVE);
    // Status 0 only sets the state: the thread is not started again and the dialer is not stopped.
    RunLine("shutdown /status 0");
    EXPECT_EQ(distributor.restrictive, 1);
    EXPECT_EQ(dispatch.GetDialerState(), 0);
    EXPECT_EQ(dialer.shutdowns, 0);
    // With no /status the dialer itself is signalled to shut down.
    RunLine("qm_shutdown");
    EXPECT_EQ(dialer.shutdowns, 1);

    // Clearing the globals keeps them from pointing at stack objects after the test. With no
    // dispatch, a status change answers kDialerStoppingReply.
    DispatchPointer().store(nullptr);
    c.distributor.store(nullptr);
    c.dialer.store(nullptr);
    EXPECT_EQ(RunLine("qm_shutdown /status 5"), std::string(kDialerStoppingReply) + "\n");
}

// The console over a pipe, ticked by hand.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pipe's read end is the console's input and the memory stream its output, so a test
        // types through m_fds[1] and reads m_buffer.
        ASSERT_EQ(pipe(m_fds), 0);
        m_out = open_memstream(&m_buffer, &m_size);
        ASSERT_NE(m_out, nullptr);
        m_console = std::make_unique<CDebugger>(&dialer, m_fds[0], m_out);
    }
    void TearDown() override {
        // The console goes first, because it uses the read end and the stream that are closed
        // after it. The write end is closed only if a test has not closed it already.
        m_console.reset();
        std::fclose(m_out);
        std::free(m_buffer);
        close(m_fds[0]);
        if (m_fds[1] >= 0) close(m_fds[1]);
    }
    void Type(const std::string& text) {
        // Writes the whole text in one call, so one Tick sees all the typed lines.
        ASSERT_EQ(write(m_fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Delivers one timer tick by hand, then flushes the stream so m_buffer and m_size are current.
    // It returns only the text written since the previous Tick, tracked by m_seen.
    std::string Tick() {
        m_console->OnMessage(kThreadMsgTick, nullptr, 100, -1);
        std::fflush(m_out);
        std::string now(m_buffer, m_size);
        std::string fresh = now.substr(m_seen);
        m_seen = now.size();
        return fresh;
    }

    FakeDialer dialer;
    int m_fds[2] = {-1, -1};
    FILE* m_out = nullptr;
    char* m_buffer = nullptr;
    size_t m_size = 0;
    size_t m_seen = 0;
    std::unique_ptr<CDebugger> m_console;
};

TEST_F(ConsoleTest, HelpUnknownKeysAndQuit) {
    const std::string help =
        "\nAvailable commands...\n=====================\n\nq\t\tquit dialer\n?\t\thelp\n\n> ";
    EXPECT_EQ(Tick(), "> ") << "the prompt once the console runs";
    Type("?\n");
    EXPECT_EQ(Tick(), help);
    // A line of blanks gets the same help as "?".
    Type("   \n");  // blanks only
    EXPECT_EQ(Tick(), help);
    // An unknown command gets only a new prompt. By then the console has registered itself as the
    // current debugger.
    Type("dump all\n");
    EXPECT_EQ(Tick(), "\n> ");
    EXPECT_EQ(CDebugger::Registered(), m_console.get());

    // An uppercase Q quits too. It signals one shutdown and marks the quit, and the "?" behind it
    // needs no answer.
    Type("Q\n?\n");
    Tick();
    EXPECT_EQ(dialer.shutdowns, 1);
    EXPECT_TRUE(m_console->QuitRequested());
    Type("q\n");
    // After a quit, further input is left unread and causes no second shutdown.
    EXPECT_EQ(Tick(), "") << "nothing is read after a quit";
    EXPECT_EQ(dialer.shutdowns, 1);
}

TEST_F(ConsoleTest, AnInputThatEndedIsNotReadAgain) {
    // Closing the write end gives the console end of input. Later ticks print nothing, not even a
    // prompt, and do not shut the dialer down.
    close(m_fds[1]);
    m_fds[1] = -1;
    EXPECT_EQ(Tick(), "");
    EXPECT_EQ(Tick(), "");
    EXPECT_EQ(dialer.shutdowns, 0);
}

}  // namespace
