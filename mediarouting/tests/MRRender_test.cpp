// Text forms of messages: ToString, Dump, summaries, equality, and the dump
// files with the event summary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "mediarouting/MR_EventSummary.h"
#include "mediarouting/MR_Messages.h"
#include "mediarouting/tests/MRTestSupport.h"

namespace {

// Splits on '\n' only, so lines read from the CRLF dump files keep their trailing '\r'. The file
// tests below depend on that when they match text ending in "\r".
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Reads in binary mode so the "\r\n" endings that the dump writes reach the regex and find checks
// unchanged. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds a fully set DO_THIS_WITH_TASK message for the equality tests. Agent -1 is the value that
// ToString renders as "Undefined".
std::unique_ptr<Msg_DoThisWithTask> MakeDoThisWithTask() {
    auto m = std::make_unique<Msg_DoThisWithTask>();
    m->SetDialogueID(7);
    m->SetSendSeqNo(1);
    m->SetPyxTaskID(10, 20, 1);
    m->SetSkillGroup(3);
    m->SetService(4);
    m->SetAgent(-1);
    m->SetAgentInfo("a1");
    m->SetLabel("L");
    return m;
}

// Makes a fresh directory under /tmp for each dump-file fixture and deletes it with everything in
// it when it goes out of scope.
class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/mr_render_XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace

// Length 8 is the two 4-byte fields. Each number prints in decimal and as 8 hex digits, for
// example 28 becomes "(28) Hex 0000001c".
TEST(MRRender, CloseReqToString) {
    Msg_CloseReq m;
    m.SetInvokeID(12);
    m.SetStatus(28);
    std::string text;
    m.ToString(text);
    EXPECT_EQ(text,
              "<->:\n"
              "Message = CLOSE_REQ; Length = 8 bytes\n"
              "   Invoke ID = (12) Hex 0000000c\n"
              "   Status = (28) Hex 0000001c\n");
}

TEST(MRRender, CloseReqDumpAsNumberSeven) {
    Msg_CloseReq m;
    m.SetInvokeID(12);
    m.SetStatus(28);
    m.SetDumpLevel(1);
    // The summary sequence is global. After a reset and six advances, the next dump takes number
    // 7, and every label line starts with "[7]".
    MR_GetEventSummary().ResetSequence();
    for (int i = 0; i < 6; ++i) MR_GetEventSummary().NextSequence();
    std::string text;
    m.Dump(text, true);
    const auto lines = SplitLines(text);
    // The 8 lines are the header and the date line, then a name line and a value line for each of
    // the three fields (message type, invoke ID, status).
    ASSERT_EQ(lines.size(), 8u) << text;
    EXPECT_EQ(lines[0], "[7].MR.CLOSE_REQ.===Message<Time>===");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Date=\d\d-\d\d-\d{4}, Time=\d\d:\d\d:\d\d\.\d{3})")))
        << lines[1];
    EXPECT_EQ(lines[2], "[7].MR.CLOSE_REQ.MessageType");
    EXPECT_EQ(lines[3], "CLOSE_REQ");
    EXPECT_EQ(lines[4], "[7].MR.CLOSE_REQ.InvokeID");
    EXPECT_EQ(lines[5], "12");
    EXPECT_EQ(lines[6], "[7].MR.CLOSE_REQ.Status");
    EXPECT_EQ(lines[7], "28");
}

// At the default dump level, Dump leaves the text untouched and takes no sequence number. From
// level 1 on, each Dump replaces the text and uses up the next number.
TEST(MRRender, LevelZeroDumpChangesNothing) {
    Msg_CloseReq m;
    m.SetInvokeID(1);
    MR_GetEventSummary().ResetSequence();
    std::string text = "as it was";
    m.Dump(text, true);
    EXPECT_EQ(text, "as it was");
    EXPECT_EQ(MR_GetEventSummary().CurrentSequence(), 0);
    m.SetDumpLevel(1);
    m.Dump(text, true);
    // rfind with start position 0 can only match at position 0, so this is a prefix check.
    EXPECT_EQ(text.rfind("[1].MR.CLOSE_REQ.", 0), 0u);
    m.Dump(text, true);
    EXPECT_EQ(text.rfind("[2].MR.CLOSE_REQ.", 0), 0u);
    EXPECT_EQ(MR_GetEventSummary().CurrentSequenceText(), "[2]");
}

TEST(MRRender, HeartbeatHasNoLabel) {
    Msg_HeartbeatReq m;
    m.SetInvokeID(3);
    m.SetTimeStamp(0, 0, 60);
    std::string text;
    m.ToString(text);
    // The text starts with "\n" because heartbeats have an empty direction label, unlike the
    // "<->:" line of CLOSE_REQ. The date is not compared, only the bias that follows it.
    EXPECT_EQ(text.rfind("\nMessage = HEARTBEAT_REQ; Length = 14 bytes\n   Invoke ID = (3) Hex 00000003\n   Time Stamp = Date=", 0),
              0u)
        << text;
    EXPECT_NE(text.find(", bias=60\n"), std::string::npos);
}

// By default, ToString hides call variables and ECC values. The (1, 1) constructor shows them.
// Dump always lists them, even the empty and unset ones.
TEST(MRRender, ShowSwitchesGateToStringOnly) {
    Element_ECCValue entry(3, "arr", "v");
    Element_ECCValue scalar("s", "w");
    entry.SetNext(&scalar);
    auto fill = [&](Msg_DoThisWithTask& m) {
        m.SetDialogueID(7);
        m.SetSendSeqNo(1);
        m.SetPyxTaskID(10, 20, 1);
        m.SetSkillGroup(3);
        m.SetService(4);
        m.SetAgent(-1);
        m.SetAgentInfo("a1");
        m.SetLabel("L");
        m.SetCallVariable(2, "cv2");
        m.SetECCValues(&entry);
    };
    // The ECC list is two stack elements chained with SetNext, so both must outlive every use of
    // the message.
    Msg_DoThisWithTask quiet;
    fill(quiet);
    std::string text;
    quiet.ToString(text);
    EXPECT_EQ(text,
              "PG->Application:\nMessage = DO_THIS_WITH_TASK; Length = 59 bytes\n"
              "   DialogueID = (7) Hex 00000007\n"
              "   SendSeqNo = (1) Hex 00000001\n"
              "   PyxTaskID = 10:20: 1\n"
              "   SkillGroup = (3) Hex 00000003\n"
              "   Service = (4) Hex 00000004\n"
              "   Agent = Undefined\n"
              "   AgentInfo: a1\n"
              "   Label: L\n");
    Msg_DoThisWithTask loud(1, 1);
    fill(loud);
    loud.ToString(text);
    // An indexed ECC entry prints "Index: n Value: v". A scalar entry prints only "Value:".
    EXPECT_NE(text.find("   Call Variable 2: cv2\nECC Variable Name: arr\nIndex: 3 Value: v\n"
                        "ECC Variable Name: s\nValue: w\n"),
              std::string::npos)
        << text;

    quiet.SetDumpLevel(1);
    quiet.Dump(text, true);
    const auto lines = SplitLines(text);
    std::vector<std::string> labels;
    // Starts at 2 to skip the header and date lines, then steps over name/value pairs. i + 1 <
    // size keeps the value line in range.
    for (size_t i = 2; i + 1 < lines.size(); i += 2) {
        // 19 is the length of ".DO_THIS_WITH_TASK.", so substr keeps just the field name after it.
        labels.push_back(lines[i].substr(lines[i].find(".DO_THIS_WITH_TASK.") + 19));
        if (labels.back() == "CallVariable1") {
            EXPECT_EQ(lines[i + 1], "");
        }
        if (labels.back() == "CallVariable2") {
            EXPECT_EQ(lines[i + 1], "cv2");
        }
        if (labels.back() == "PyxTaskID") {
            // Dump writes the task ID as "10:20:1", while ToString pads it as "10:20: 1".
            EXPECT_EQ(lines[i + 1], "10:20:1");
        }
        if (labels.back() == "ApplicationString2") {
            EXPECT_EQ(lines[i + 1], "");
        }
        if (labels.back() == "ECCVariable(arr)[3]") {
            EXPECT_EQ(lines[i + 1], "v");
        }
    }
    // Dump order differs from ToString order: Service comes before SkillGroup here. All ten call
    // variables and ApplicationString2 appear even though only CallVariable2 was set.
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "MessageType", "DialogueID", "SendSeqNo", "PyxTaskID", "Service", "SkillGroup", "Agent",
                          "AgentInfo", "Label", "ApplicationString2", "CallVariable1", "CallVariable2",
                          "CallVariable3", "CallVariable4", "CallVariable5", "CallVariable6", "CallVariable7",
                          "CallVariable8", "CallVariable9", "CallVariable10", "ECCVariable(arr)[3]",
                          "ECCVariable(s)"}));
}

TEST(MRRender, LayoutOrdersDifferFromTheWire) {
    Msg_NewTask_V3 nt;
    nt.SetDialogueID(1);
    nt.SetQueueType(2);
    nt.SetScriptSelector("sel");
    std::string text;
    nt.ToString(text);
    // Each message has its own field order for ToString and another for Dump, and neither follows
    // the encoded order.
    EXPECT_LT(text.find("ScriptSelector: sel"), text.find("QueueType"));
    nt.SetDumpLevel(1);
    nt.Dump(text, true);
    EXPECT_LT(text.find("serviceRequested"), text.find("ScriptSelector"));

    Msg_DoThisWithTask_V3 v3;
    v3.SetDumpLevel(1);
    v3.Dump(text, true);
    // In the V3 dump, PrecisionQueueID sits between SkillGroup and Agent.
    EXPECT_LT(text.find(".SkillGroup\n"), text.find(".PrecisionQueueID\n"));
    EXPECT_LT(text.find(".PrecisionQueueID\n"), text.find(".Agent\n"));

    Msg_FailureEvent fe;
    fe.SetStatus(28);
    fe.SetDescription("gone");
    fe.SetDumpLevel(1);
    fe.Dump(text, true);
    // The dump renders a status through its text name, the same string MRStatusText(28) returns.
    EXPECT_NE(text.find("FAILURE_EVENT.Status\nNormal Shutdown (28)\n"), std::string::npos) << text;

    Msg_RegisterVariablesReq rv;
    rv.SetCallVariableMask(0x3ff);
    rv.SetDumpLevel(1);
    rv.Dump(text, true);
    // The call-variable mask is dumped as 8 lowercase hex digits with no decimal form.
    EXPECT_NE(text.find(".Mask\n000003ff\n"), std::string::npos) << text;
}

// A summary is one "Name : value" line per field. Empty strings such as AgentInfo, and strings
// never set such as ApplicationString2, are left out.
TEST(MRRender, Summaries) {
    Msg_NewTaskFailureEvent_V2 f;
    f.SetDialogueID(5);
    f.SetSendSeqNo(6);
    f.SetReasonCode(207);
    f.SetPyxTaskID(1, 2, 3);
    std::string text;
    f.GetSummary(text);
    EXPECT_EQ(text,
              "MessageType : NEW_TASK_FAILURE_EVENT\nDialogueID : 5\nSendSeqNo : 6\nReasonCode : 207\n"
              "PyxTaskID : 1:2:3\n");
    Msg_DoThisWithTask_V3 d;
    d.SetAgentInfo("");
    d.SetLabel("lab");
    d.GetSummary(text);
    EXPECT_EQ(text.find("AgentInfo"), std::string::npos);
    EXPECT_NE(text.find("Label : lab\n"), std::string::npos);
    EXPECT_EQ(text.find("ApplicationString2"), std::string::npos);
}

TEST(MRRender, DecodingErrorTexts) {
    std::string errors = "kept";
    // A remaining length of 0 passes and appends nothing to the error text.
    EXPECT_TRUE(MR_Message::CheckRemainingLength(0, errors));
    EXPECT_EQ(errors, "kept");
    EXPECT_FALSE(MR_Message::InvalidFieldTypeError(200, errors));
    EXPECT_EQ(errors, "keptInvalid field type.  [??? (200)]\n");
}

TEST(MREquality, CasesOfTheCatalogue) {
    Msg_Cancel a, b;
    a.SetDialogueID(1);
    a.SetSendSeqNo(2);
    a.SetInvokeID(3);
    a.SetRequestInvokeID(4);
    b.SetRequestInvokeID(4);
    b.SetInvokeID(3);
    b.SetSendSeqNo(2);
    b.SetDialogueID(1);
    // The order in which the setters are called does not matter; only the field values are
    // compared.
    EXPECT_TRUE(a == b);
    Msg_Cancel c;
    c.SetDialogueID(1);
    c.SetSendSeqNo(2);
    c.SetInvokeID(3);
    c.SetRequestInvokeID(5);
    EXPECT_FALSE(a == c);

    Msg_HeartbeatReq h1, h2;
    h1.SetInvokeID(1);
    h1.SetTimeStamp(1, 2, 60);
    h2.SetInvokeID(1);
    h2.SetTimeStamp(1, 2, 0);
    // The bias is part of the time stamp comparison, so 60 against 0 makes the messages unequal.
    EXPECT_FALSE(h1 == h2);

    // Another class is never equal.
    Msg_Response r;
    r.SetDialogueID(1);
    r.SetSendSeqNo(2);
    r.SetInvokeID(3);
    r.SetStatus(4);
    EXPECT_FALSE(a == r);
}

TEST(MREquality, OptionalStringsAndCallContext) {
    auto newTask = [](bool withApp1) {
        auto m = std::make_unique<Msg_NewTask>();
        m->SetDialogueID(1);
        m->SetSendSeqNo(2);
        m->SetMRDomainID(1);
        m->SetPreviousTask(0, 0, 0);
        m->SetPreferredAgent(-1);
        m->SetService(9);
        m->SetQuorvexReserved(0);
        m->SetScriptSelector("s");
        if (withApp1) m->SetApplicationString1("app");
        return m;
    };
    // An optional string counts only when present, so having ApplicationString1 against not having
    // it is a difference.
    EXPECT_FALSE(*newTask(true) == *newTask(false));
    EXPECT_TRUE(*newTask(true) == *newTask(true));

    Element_ECCValue x("x", "1"), y("y", "2"), x2("x", "9"), extra("z", "3");
    x.SetNext(&y);
    x2.SetNext(&y);
    auto a = MakeDoThisWithTask();
    auto b = MakeDoThisWithTask();
    a->SetECCValues(&x);
    b->SetECCValues(&x2);
    // The ECC lists are compared entry by entry. Both share y, so only x's value differs.
    EXPECT_FALSE(*a == *b);  // one value differs

    Element_ECCValue p("x", "1"), q("y", "2"), r("z", "34");
    p.SetNext(&q);
    Element_ECCValue p2("x", "1"), q2("y", "2");
    p2.SetNext(&q2);
    q2.SetNext(&r);
    auto c = MakeDoThisWithTask();
    auto d = MakeDoThisWithTask();
    c->SetECCValues(&p);
    d->SetECCValues(&p2);
    // The same body length (c's optional string weighs what d's extra entry
    // does, and is compared only when d holds it): the list length decides.
    c->SetApplicationString2("abcde");
    // Guards the test's premise: with equal lengths, only the differing ECC list length can make
    // the messages unequal.
    ASSERT_EQ(c->GetMessageLength(), d->GetMessageLength());
    EXPECT_FALSE(*c == *d);
}

class MRDumpFiles : public ::testing::Test {
protected:
    // Points the global summary at the temporary directory and resets the sequence, so each test
    // counts from 1 and writes only where it will be cleaned up.
    void SetUp() override {
        MR_GetEventSummary().SetDirectory(m_dir.Path());
        MR_GetEventSummary().ResetSequence();
        m_msg.SetInvokeID(12);
        m_msg.SetStatus(28);
    }
    std::string SummaryPath() const { return m_dir.Path() + "/MR_VQR_EventSummary.txt"; }
    std::string MessagePath() const { return m_dir.Path() + "/MR_MSG_CloseReq.txt"; }

    // Declared before m_msg, so it is destroyed after it, and the directory is removed last.
    TempDir m_dir;
    Msg_CloseReq m_msg;
};

TEST_F(MRDumpFiles, LevelsDecideWhatIsWritten) {
    EXPECT_EQ(MR_GetEventSummary().GetPath(), SummaryPath());
    std::string folder = m_dir.Path();
    // Level -1 writes no files but still takes sequence number 1, which is why the level 1 dump
    // below is numbered [2].
    m_msg.SetDumpLevel(-1);
    m_msg.Dump(folder, false);
    EXPECT_FALSE(std::filesystem::exists(SummaryPath()));

    // Level 1 appends a single CRLF-terminated summary line ("Date... => [2].MR.CLOSE_REQ.") and
    // writes no per-message file.
    m_msg.SetDumpLevel(1);
    m_msg.Dump(folder, false);
    EXPECT_TRUE(std::regex_match(ReadFile(SummaryPath()),
                                 std::regex(R"(Date=[^\r\n]* => \[2\]\.MR\.CLOSE_REQ\.\r\n)")))
        << ReadFile(SummaryPath());
    EXPECT_FALSE(std::filesystem::exists(MessagePath()));

    // Level 2 adds the second summary line and also writes MR_MSG_CloseReq.txt, with the same
    // label/value layout as the in-memory dump and CRLF endings.
    m_msg.SetDumpLevel(2);
    m_msg.Dump(folder, false);
    const auto summary = SplitLines(ReadFile(SummaryPath()));
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_NE(summary[1].find(" => [3].MR.CLOSE_REQ.\r"), std::string::npos);
    const std::string dump = ReadFile(MessagePath());
    EXPECT_EQ(dump.rfind("[3].MR.CLOSE_REQ.===Message<Time>===\r\n", 0), 0u);
    EXPECT_NE(dump.find("[3].MR.CLOSE_REQ.Status\r\n28\r\n"), std::string::npos);
}

TEST_F(MRDumpFiles, AMissingFolderDropsTheWholeDump) {
    MR_GetEventSummary().SetDirectory(m_dir.Path() + "/missing");
    std::string folder = m_dir.Path();
    m_msg.SetDumpLevel(2);
    // With the summary pointed at a directory that does not exist, no message file appears in the
    // valid folder either. Once the summary directory is restored, both files are written.
    m_msg.Dump(folder, false);
    EXPECT_FALSE(std::filesystem::exists(MessagePath()));
    MR_GetEventSummary().SetDirectory(m_dir.Path());
    m_msg.Dump(folder, false);
    EXPECT_TRUE(std::filesystem::exists(SummaryPath()));
    EXPECT_TRUE(std::filesystem::exists(MessagePath()));
}

// A fresh MR_EventSummary is separate from the global one: it has its own path and starts at
// sequence 0.
TEST(MREventSummary, DefaultPathIsInTheLogFolderNotADrive) {
    MR_EventSummary fresh;
    const std::string path = fresh.GetPath();
    EXPECT_EQ(path.find("c:"), std::string::npos);
    EXPECT_EQ(std::filesystem::path(path).filename(), "MR_VQR_EventSummary.txt");
    fresh.SetDirectory("/var/log/pyx");
    // SetDirectory joins the directory and the fixed file name with a single '/'.
    EXPECT_EQ(fresh.GetPath(), "/var/log/pyx/MR_VQR_EventSummary.txt");
    EXPECT_EQ(fresh.CurrentSequence(), 0);
}
