// The exit path, run in child processes: fatal reports, exit callbacks and
// the log drained before it closes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "logging/tests/OVLTestSupport.h"
#include "platform/ExitCodes.h"

namespace {

using ovltest::ChildResult;
using ovltest::OVLTest;
using ovltest::RunInChild;

// Callbacks note themselves straight on fd 1, in order with the console lines.
void Note(void* text) {
    // Writing with dprintf goes straight to the descriptor, so these notes cannot sit in a stdio
    // buffer and appear after the library's own output.
    dprintf(1, "cb:%s\n", static_cast<const char*>(text));
}
// Each note gets its own function because exit callbacks are registered and unregistered by
// function pointer, so unregistering NoteB must not touch the entries for NoteA or NoteC.
void NoteA(void* v) {
    Note(v);
}
void NoteB(void* v) {
    Note(v);
}
void NoteC(void* v) {
    Note(v);
}
void NoteBreak(void* v) {
    Note(v);
}
void RegisterDuringExit(void*) {
    // Runs while the exit callbacks are being run; the test expects "register=0 unregister=0", so
    // both calls are refused once exit has begun, even though a NoteB entry is still listed.
    int registered = OVLRegisterExitCallback(NoteA, nullptr, 0, 0);
    int unregistered = OVLUnregisterExitCallback(NoteB);
    dprintf(1, "cb:register=%d unregister=%d\n", registered, unregistered);
}
void FailDuringExit(void*) {
    // A second fatal report from inside an exit callback; the test below expects it to end the
    // process with the fatal-report status.
    OVLFailMessage("nested failure");
}

// On a miss this records a failure but still returns npos, the largest size_t, so any ordering
// check that uses it afterwards also fails.
size_t Pos(const std::string& out, const std::string& what) {
    size_t p = out.find(what);
    EXPECT_NE(p, std::string::npos) << "missing \"" << what << "\" in:\n" << out;
    return p;
}

TEST_F(OVLTest, FatalReportEndsTheProcessWithItsCodeAndShowsTheLine) {
    ChildResult r = RunInChild([] {
        OVLLibrary::Instance().SetInitialized(false);  // before initialisation: shown
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "port != 0", "DialerMain",
                       42);
    });
    ASSERT_TRUE(r.exited);
    // Only the low eight bits of the exit code reach the parent: 100002 = 390 * 256 + 162.
    EXPECT_EQ(r.status, 162);
    const ExitCodeInfo* info = DecodeExitStatus(r.status);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->code, 100002);
    EXPECT_STREQ(info->name, "EXIT_CODE_FATAL_REPORT");
    size_t fatal = Pos(r.out, "Assertion failed: port != 0.  File: DialerMain.  Line 42\n");
    size_t exiting = Pos(r.out, "Process exiting with code 100002 (EXIT_CODE_FATAL_REPORT).");
    // The fatal text must be printed before the exit line, not after it.
    EXPECT_LT(fatal, exiting);
}

TEST_F(OVLTest, ExitCallbacksRunInListOrderAndRegistrationIsClosed) {
    ChildResult r = RunInChild([] {
        OVLRegisterExitCallback(NoteA, const_cast<char*>("A"), 0, 0);
        OVLRegisterExitCallback(NoteB, const_cast<char*>("B"), 0, 0);
        OVLRegisterExitCallback(NoteC, const_cast<char*>("C"), 1, 0);  // at the head
        OVLRegisterExitCallback(NoteBreak, const_cast<char*>("break"), 0, 1);
        OVLRegisterExitCallback(RegisterDuringExit, nullptr, 0, 0);
        // The first removal returns 1. Repeating it returns 0 because the entry is gone, and a
        // null function also returns 0.
        int first = OVLUnregisterExitCallback(NoteB);
        int again = OVLUnregisterExitCallback(NoteB);
        int null = OVLUnregisterExitCallback(nullptr);
        dprintf(1, "unregister B=%d again=%d null=%d\n", first, again, null);
        // Registered again after its removal, so it goes to the tail, behind RegisterDuringExit.
        // The expected order is C, A, the register note, then B2.
        OVLRegisterExitCallback(NoteB, const_cast<char*>("B2"), 0, 0);
        OVLExitProcess(100003);
    });
    ASSERT_TRUE(r.exited);
    // 100003 leaves 163 as the exit status, for the same reason as 162 above.
    EXPECT_EQ(r.status, 163);
    EXPECT_NE(r.out.find("unregister B=1 again=0 null=0\n"), std::string::npos) << r.out;
    // Run-on-break entries do not run on an exit without a break.
    EXPECT_NE(r.out.find("cb:C\ncb:A\ncb:register=0 unregister=0\ncb:B2\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("cb:break"), std::string::npos) << r.out;
}

TEST_F(OVLTest, BreakRunsRunOnBreakCallbacksFirst) {
    ChildResult r = RunInChild([] {
        OVLRegisterExitCallback(NoteA, const_cast<char*>("A"), 0, 0);
        OVLRegisterExitCallback(NoteBreak, const_cast<char*>("break"), 0, 1);
        OVLSetDebugBreak(1);  // no debugger attached: the break itself does nothing
        OVLFailMessage("fatal with break");
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 162);
    EXPECT_LT(Pos(r.out, "cb:break\n"), Pos(r.out, "cb:A\n"));
    // Searches only from cb:A onward, so a second run of the break entry after the ordinary ones
    // would be caught.
    EXPECT_EQ(r.out.find("cb:break", r.out.find("cb:A")), std::string::npos);  // once only
}

TEST_F(OVLTest, FailureInsideAnExitCallbackStillEndsTheProcess) {
    ChildResult r = RunInChild([] {
        OVLRegisterExitCallback(FailDuringExit, nullptr, 0, 0);
        OVLRegisterExitCallback(NoteA, const_cast<char*>("A"), 0, 0);
        OVLExitProcess(0);
    });
    ASSERT_TRUE(r.exited);
    // OVLExitProcess(0) would give status 0, so 162 shows the nested report ended the process.
    EXPECT_EQ(r.status, 162);  // the nested fatal report ends it, without deadlock
}

// A write queue that holds records until the exit path drains it, and a log
// file that notes what reaches it.
struct ExitQueue : OVLWriteQueueSink {
    std::vector<OVLRecordPtr> queue;
    // Accepts every record and keeps it, so nothing reaches the file until the exit path calls
    // DrainForExit.
    bool Enqueue(OVLRecordPtr& record, bool) override {
        queue.push_back(std::move(record));
        return true;
    }
    // Prints the wait it was given (the test expects 2000), then stores the held records in queue
    // order.
    void DrainForExit(uint32_t maxWaitMs) override {
        dprintf(1, "drain %u\n", maxWaitMs);
        for (auto& r : queue) OVLProcessRecord(*r);
        queue.clear();
    }
};
struct ExitFile : OVLLogFileSink {
    void Append(const OVLRecord& r) override {
        OVLParsedRecord p;
        // Parsing starts four bytes into the record, and the first argument is printed, or an
        // empty string when there are no arguments.
        OVLParseRecord(r.bytes + 4, kOVLMaxRecord - 4, &p);
        dprintf(1, "stored 0x%08X %s\n", r.MessageId(), p.argCount ? p.args[0] : "");
    }
    void CloseForExit() override { dprintf(1, "closed\n"); }
};

TEST_F(OVLTest, QueuedFatalLineIsStoredBeforeTheLogCloses) {
    ChildResult r = RunInChild([] {
        static ExitQueue queue;
        static ExitFile file;
        OVLSetWriteQueueSink(&queue);
        OVLSetLogFileSink(&file);
        // The fatal line is stored under this id, while the trace line keeps its own id.
        OVLSetFailMessageId(0x6101ABCD);
        OVLTraceMessage("earlier line");
        OVLFailMessage("the fatal line");
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 162);
    size_t drain = Pos(r.out, "drain 2000\n");
    size_t earlier = Pos(r.out, "stored 0x21010003 earlier line\n");
    size_t fatal = Pos(r.out, "stored 0x6101ABCD the fatal line\n");
    size_t closed = Pos(r.out, "closed\n");
    // Expected order: drain, the queued trace line, the fatal line, then the close. The fatal line
    // is stored before the log file closes.
    EXPECT_LT(drain, earlier);
    EXPECT_LT(earlier, fatal);
    EXPECT_LT(fatal, closed);
}

}  // namespace
