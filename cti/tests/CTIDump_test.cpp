// Labelled text dumps of messages: the table of dumping classes, the three
// layouts line by line under a fixed clock, the value forms per field kind
// and the classes that dump nothing.
#include "cti/CTIDump.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "cti/BaseMSG.h"
#include "cti/CTIDictionary.h"
#include "cti/CTIMessages.h"
#include "platform/Clock.h"

namespace {

using Lines = std::vector<std::string>;

// 14 March 2021, 09:26:53.589 UTC.
constexpr int64_t kWhen = 1615714013;

// The date line reads the process clock in the local zone: both are fixed here.
class CTIDump : public ::testing::Test {
protected:
    // Any existing TZ is saved so it can be restored later. Setting UTC0 and calling tzset makes
    // the date line read the same on any host.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) m_tz = tz, m_hadTz = true;
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    // Puts back the saved TZ, or removes it if there was none, then calls tzset again so later
    // code sees the host zone.
    void TearDown() override {
        if (m_hadTz)
            setenv("TZ", m_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Dump gets nonempty earlier text, and the expected lines begin with the header. So a dumping
    // class replaces the text instead of appending to it. The text must end in a newline, which
    // ensures the split below drops no trailing part.
    static Lines Dump(BaseMSG& m) {
        std::string text = "earlier text";
        m.Dump(text);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        Lines out;
        size_t start = 0;
        // Each pass takes the text from start up to the next newline, then resumes one past it.
        // For example, "a\nb\n" gives "a" and "b".
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    }
    // The line after the label line P + label, or "<no label>".
    static std::string After(const Lines& lines, const std::string& labelLine) {
        // The bound i + 1 < size stops a label on the last line from reading past the end. A
        // missing label returns a marker that no expected value matches.
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i] == labelLine) return lines[i + 1];
        return "<no label " + labelLine + ">";
    }
    static int Count(const Lines& lines, const std::string& line) {
        int n = 0;
        for (const std::string& l : lines) n += l == line;
        return n;
    }

    // Members are built in declaration order, so m_clock exists before m_use is given it and is
    // destroyed after m_use.
    ManualClock m_clock{0, FileTimeFromUnix(kWhen, 589'000'000)};
    ScopedClockOverride m_use{m_clock};
    std::string m_tz;
    bool m_hadTz = false;
};

// Label prefix for the QEL layouts. Each label line is this prefix, then the type name, a dot and
// the field label.
const std::string P = "TemporaryEventCountString.QEL.";

// For every layout, the type must build, share its class name with the message table, and map back
// to the same layout object. Only kFIELD rows use nth for their main field; other rows read entry
// 0.
TEST_F(CTIDump, TableNamesSixtySevenClassesWhoseFieldsExist) {
    int qel = 0, session = 0, own = 0, headerOnly = 0;
    for (const CTIDumpLayout& l : CTIDumpLayouts()) {
        qel += l.word == CTIDumpWord::kQEL;
        session += l.word == CTIDumpWord::kSESSION;
        own += l.word == CTIDumpWord::kTYPE;
        headerOnly += l.rows.empty();
        auto m = CTICreateMessage(l.type);
        ASSERT_NE(m, nullptr) << l.className;
        EXPECT_STREQ(CTIMessageTypeInfoByType(l.type)->className, l.className);
        EXPECT_EQ(CTIDumpLayoutOf(*m), &l) << l.className;
        // Every field a row reads is one of the class's own, up to the last
        // entry a repeated row may show.
        for (const CTIDumpRow& r : l.rows) {
            const bool repeated =
                r.kind == CTIDumpRowKind::kENTRIES || r.kind == CTIDumpRowKind::kRECORDS;
            const int nth = r.kind == CTIDumpRowKind::kFIELD ? r.nth : 0;
            EXPECT_NE(CTIDumpField(*m, r.field, nth), nullptr) << l.className << " " << r.label;
            // For entry and record rows, the extra fields must exist at nth - 1 but not at nth, so
            // nth is the number of entries the class holds.
            for (CTIElementClass c : {r.second, r.third}) {
                if (c == CTIElementClass::None) continue;
                EXPECT_NE(CTIDumpField(*m, c, repeated ? r.nth - 1 : 0), nullptr) << l.className;
                if (repeated) {
                    EXPECT_EQ(CTIDumpField(*m, c, r.nth), nullptr) << l.className;
                }
            }
        }
    }
    // The 60 QEL, 6 session and 1 own-type layouts add up to 67. Six layouts have no rows at all.
    EXPECT_EQ(CTIDumpLayouts().size(), 67u);
    EXPECT_EQ(qel, 60);
    EXPECT_EQ(session, 6);
    EXPECT_EQ(own, 1);
    EXPECT_EQ(headerOnly, 6);
}

// Each class the factory builds by type that has no layout must leave the earlier text exactly as
// it was.
TEST_F(CTIDump, EveryOtherClassLeavesTheTextAsItWas) {
    int count = 0;
    const int* types = CTIMessageClassTypes(&count);
    int silent = 0;
    for (int i = 0; i < count; ++i) {
        auto m = CTICreateMessage(types[i]);
        if (CTIDumpLayoutOf(*m)) continue;
        ++silent;
        // A filled message stays silent too.
        if (m->FindElement(CTIElem::InvokeID, 0, false)) m->SetUINT(CTIElem::InvokeID, 1);
        std::string text = "kept\nas it was";
        m->Dump(text);
        EXPECT_EQ(text, "kept\nas it was") << types[i];
    }
    // With the older layout's class of type 91, which the factory does not
    // build by type: 190 classes in all.
    EXPECT_EQ(silent + 1, 190);
    // This class is built directly, not through the factory, and must stay silent as well.
    SendDTMFSignalReqMSG_46 older;
    std::string text = "kept";
    older.Dump(text);
    EXPECT_EQ(text, "kept");
}

// A QEL layout gives the header label line, the date line from the fixed clock, then label and
// value pairs for MessageType and InvokeID: six lines in all.
TEST_F(CTIDump, HeartbeatRequestGivesItsSixLines) {
    HeartbeatReqMSG m;
    m.SetUINT(CTIElem::InvokeID, 7);
    const Lines expected = {
        "TemporaryEventCountString.QEL.HEARTBEAT_REQ.===Message<Time>===",
        "Date=03-14-2021, Time=09:26:53.589",
        "TemporaryEventCountString.QEL.HEARTBEAT_REQ.MessageType",
        "HEARTBEAT_REQ",
        "TemporaryEventCountString.QEL.HEARTBEAT_REQ.InvokeID",
        "7",
    };
    EXPECT_EQ(Dump(m), expected);
    // All 32 bits print signed.
    m.SetUINT(CTIElem::InvokeID, 4294967295u);
    // 0xFFFFFFFF read as a signed 32-bit value is -1.
    EXPECT_EQ(Dump(m).back(), "-1");
}

// Session layouts use "Session" where others use "QEL". The BOOL MaintenanceModeAccepted prints as
// 1.
TEST_F(CTIDump, SessionMessagesCarryTheirOwnWord) {
    ActiveMaintenanceRespMSG m;
    m.SetUINT(CTIElem::InvokeID, 9);
    m.SetBOOL(CTIElem::MaintenanceModeAccepted, 1);
    const std::string p = "TemporaryEventCountString.Session.ACTIVE_MAINTENANCE_RESP.";
    const Lines expected = {
        p + "===Message<Time>===",
        "Date=03-14-2021, Time=09:26:53.589",
        p + "MessageType",
        "ACTIVE_MAINTENANCE_RESP",
        p + "InvokeID",
        "9",
        p + "MaintenanceModeAccepted",
        "1",
    };
    EXPECT_EQ(Dump(m), expected);
    // Header and type name only.
    StandbyActiveEventMSG standby;
    // Four lines: the header, the date, and the MessageType label and value. Index 2 is the label.
    EXPECT_EQ(Dump(standby).size(), 4u);
    EXPECT_EQ(Dump(standby)[2],
              "TemporaryEventCountString.Session.STANDBY_ACTIVE_EVENT.MessageType");
}

// This layout drops the prefix. Its header is "MsgType : " plus the type name, NumRecords has a
// bare label, and each record is one tab-separated line with two label and value pairs.
TEST_F(CTIDump, PeripheralEventHasItsOwnLayout) {
    ConfigPeripheralEventMSG m;
    m.SetUSHORT(CTIElem::NumRecords, 2);
    // Record fields are set by id and record index. Record 1 never sets DefaultAgentDeskSettings,
    // which prints 0, and its all-ones ID prints -1.
    m.SetUINT(683, 5000, 0);
    m.SetUINT(684, 7, 0);
    m.SetUSHORT(600, 1, 0);  // record types are not shown
    m.SetUINT(683, 0xFFFFFFFFu, 1);
    const std::string h = "MsgType : CONFIG_PERIPHERAL_EVENT";
    const Lines expected = {
        h + "===Message<Time>===",
        "Date=03-14-2021, Time=09:26:53.589",
        h + "MessageType",
        "CONFIG_PERIPHERAL_EVENT",
        "NumRecords:",
        "2",
        "ConfigPeripheralID\t5000\tDefaultAgentDeskSettings\t7",
        "ConfigPeripheralID\t-1\tDefaultAgentDeskSettings\t0",
    };
    EXPECT_EQ(Dump(m), expected);

    // A count beyond the ten records shows as received; the records stop at ten.
    m.SetUSHORT(CTIElem::NumRecords, 12);
    Lines lines = Dump(m);
    EXPECT_EQ(After(lines, "NumRecords:"), "12");
    // 6 header and count lines, plus one line for each of the ten records shown.
    EXPECT_EQ(lines.size(), 6u + 10u);

    // A fresh message has no records, and its absent count prints 0, leaving 6 lines.
    ConfigPeripheralEventMSG none;
    lines = Dump(none);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4], "NumRecords:");
    EXPECT_EQ(lines[5], "0");
}

// Eighteen label and value pairs follow the four header and type lines in a fixed order.
// ClientPassword keeps its label, but its value line stays empty, so the raw bytes set on id 433
// never reach the text.
TEST_F(CTIDump, OpenRequestNeverWritesThePassword) {
    const std::string p = P + "OPEN_REQ.";
    OpenReqMSG m;
    m.SetUINT(CTIElem::InvokeID, 1);
    m.SetUINT(CTIElem::VersionNumber, 10);
    // Printed signed, 0x80000001 is -2147483648 + 1 = -2147483647.
    m.SetUINT(CTIElem::ConfigMsgMask, 0x80000001u);
    const uint8_t password[] = {'s', '3', 'c', 'r', 'e', 't'};
    m.SetUNSPEC(433, password, sizeof password);
    m.SetSTRING(CTIElem::ClientID, "dialer");
    m.SetSTRING(CTIElem::ClientSignature, "sig");
    Lines lines = Dump(m);
    const Lines labels = {"InvokeID",          "VersionNumber",   "IdleTimeout",    "PeripheralID",
                          "ServicesRequested", "CallMsgMask",     "AgentStateMask", "ConfigMsgMask",
                          "Reserved1",         "Reserved2",       "Reserved3",      "ClientID",
                          "ClientPassword",    "ClientSignature", "AgentExtension", "AgentID",
                          "AgentID_Long",      "AgentInstrument"};
    ASSERT_EQ(lines.size(), 4 + 2 * labels.size());
    for (size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(lines[4 + 2 * i], p + labels[i]);
    EXPECT_EQ(After(lines, p + "ConfigMsgMask"), "-2147483647");
    EXPECT_EQ(After(lines, p + "ClientPassword"), "");
    EXPECT_EQ(After(lines, p + "ClientSignature"), "sig");
    EXPECT_EQ(After(lines, p + "IdleTimeout"), "0");  // absent
    EXPECT_EQ(After(lines, p + "AgentID"), "");       // absent
    // Checks every line, not only the one after the password label.
    for (const std::string& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;

    // Below version 10, or without a version, the configuration mask is left out.
    m.SetUINT(CTIElem::VersionNumber, 9);
    lines = Dump(m);
    EXPECT_EQ(Count(lines, p + "ConfigMsgMask"), 0);
    ASSERT_EQ(lines.size(), 4 + 2 * (labels.size() - 1));
    // With the mask gone, AgentStateMask is 11 pairs from the end and Reserved1 is 10 pairs from
    // the end. The mask sat between them.
    EXPECT_EQ(lines[lines.size() - 2 * 11], p + "AgentStateMask");
    EXPECT_EQ(lines[lines.size() - 2 * 10], p + "Reserved1");
    // A missing version leaves the mask out too, just as a version below 10 does.
    m.Remove(CTIElem::VersionNumber);
    EXPECT_EQ(Count(Dump(m), p + "ConfigMsgMask"), 0);
}

// NumPeripherals says 40, but only 32 entries are set. The count prints as set while 32 entry
// pairs appear. Odd indexes set MultiLineAgentControl to 1, which prints TRUE. Unset even indexes
// print FALSE.
TEST_F(CTIDump, OpenConfirmationListsItsPeripherals) {
    const std::string p = P + "OPEN_CONF.";
    OpenConfMSG m;
    m.SetUSHORT(CTIElem::PeripheralType, 65535);
    m.SetUSHORT(CTIElem::AgentState, 3);
    m.SetUSHORT(641, 40);
    for (int i = 0; i < 32; ++i) {
        m.SetUINT(623, static_cast<uint32_t>(100 + i), i);
        if (i % 2) m.SetUSHORT(639, 1, i);
    }
    Lines lines = Dump(m);
    EXPECT_EQ(After(lines, p + "PeripheralType"), "65535");
    EXPECT_EQ(After(lines, p + "AgentState"), "3");
    EXPECT_EQ(After(lines, p + "NumPeripherals"), "40");
    EXPECT_EQ(Count(lines, p + "PeripheralID"), 32);
    EXPECT_EQ(Count(lines, p + "MultiLineAgentControl"), 32);
    EXPECT_EQ(Count(lines, "TRUE"), 16);
    EXPECT_EQ(Count(lines, "FALSE"), 16);
    // The entries sit between the count and the department, in pairs.
    const Lines tail(lines.end() - 4 * 32 - 4, lines.end());
    EXPECT_EQ(tail[0], p + "PeripheralID");
    EXPECT_EQ(tail[1], "100");
    EXPECT_EQ(tail[2], p + "MultiLineAgentControl");
    EXPECT_EQ(tail[3], "FALSE");
    EXPECT_EQ(tail[7], "TRUE");
    EXPECT_EQ(tail[4 * 31 + 1], "131");
    EXPECT_EQ(tail[4 * 32], p + "DepartmentID");
    EXPECT_EQ(tail[4 * 32 + 2], p + "SessionType");

    // A zero count hides every entry even though the entries are still set.
    m.SetUSHORT(641, 0);
    lines = Dump(m);
    EXPECT_EQ(Count(lines, p + "PeripheralID"), 0);
    EXPECT_EQ(After(lines, p + "NumPeripherals"), "0");
}

// Fields print by kind here. An absent DialedNumber gives an empty line and an absent MonitorID
// gives 0. The UserToUser bytes never appear, and the ECC variables stay out while NumNamedArrays
// is unset.
TEST_F(CTIDump, CallContextBlockFollowsTheCounts) {
    const std::string p = P + "AGENT_LEGACY_PRE_CALL_EVENT.";
    AgentLegacyPrecallEventMSG m;
    m.SetSTRING(CTIElem::ANI, "5551234");
    const uint8_t u2u[] = {'u', '2', 'u', 'x'};
    m.SetUNSPEC(CTIElem::UserToUser, u2u, sizeof u2u);
    m.SetSTRING(CTIElem::CallVariable1, "cv1");
    // SetECC returns 0 here. The four-argument form also takes an index, which prints in brackets
    // after the name.
    ASSERT_EQ(m.SetECC(511, "Name", "Ann"), 0);
    ASSERT_EQ(m.SetECC(511, "Cust", 3, "42"), 0);
    Lines lines = Dump(m);
    EXPECT_EQ(After(lines, p + "ANI"), "5551234");
    EXPECT_EQ(After(lines, p + "UserToUser"), "");
    EXPECT_EQ(After(lines, p + "DialedNumber"), "");
    EXPECT_EQ(After(lines, p + "MonitorID"), "0");
    EXPECT_EQ(After(lines, p + "CallVariable1"), "cv1");
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("ECCVariable"), std::string::npos) << l;
        EXPECT_EQ(l.find("u2ux"), std::string::npos) << l;
    }

    // Once NumNamedArrays is set, the ECC block closes the dump right after the CallVariable10
    // pair. It is one label and value pair per variable.
    m.SetUSHORT(CTIElem::NumNamedArrays, 1);
    lines = Dump(m);
    ASSERT_GE(lines.size(), 4u);
    const Lines block(lines.end() - 4, lines.end());
    const Lines expected = {p + "ECCVariable(Name)", "Ann", p + "ECCVariable(Cust)[3]", "42"};
    EXPECT_EQ(block, expected);
    EXPECT_EQ(lines[lines.size() - 6], p + "CallVariable10");
}

TEST_F(CTIDump, ValueFormsOfTheSpecialRows) {
    struct Case {
        std::unique_ptr<BaseMSG> m;
        std::map<uint32_t, uint32_t> numbers;
        std::map<uint32_t, std::string> texts;
        std::string labelLine, value;  // value "" with labelLine alone: that exact line exists
    };
    std::vector<Case> cases;
    // Special forms checked here: ReadyCount prints its label and value on one line. FAILURE_CONF
    // writes the text of 477 straight after the status, giving 12Busy. FAILURE_RESP labels Type as
    // TypeElement and QELStatus as Status. An unset TaskID prints 0:0:0. MRDID 0xFFFFFFFE prints
    // -2.
    cases.push_back({CTICreateMessage(186),
                     {{CTIElem::ReadyCount, 5}},
                     {},
                     P + "AGENT_INIT_READY_EVENT.ReadyCount5",
                     ""});
    cases.push_back({CTICreateMessage(1),
                     {{CTIElem::Status, 12}},
                     {{477, "Busy"}},
                     P + "FAILURE_CONF.Status",
                     "12Busy"});
    cases.push_back(
        {CTICreateMessage(2), {{CTIElem::Status, 12}}, {}, P + "FAILURE_EVENT.Status", "12"});
    cases.push_back(
        {CTICreateMessage(190), {{CTIElem::Type, 3}}, {}, P + "FAILURE_RESP.TypeElement", "3"});
    cases.push_back(
        {CTICreateMessage(190), {{CTIElem::QELStatus, 4}}, {}, P + "FAILURE_RESP.Status", "4"});
    cases.push_back({CTICreateMessage(166), {}, {}, P + "PAUSE_TASK_IND.TaskID", "0:0:0"});
    cases.push_back({CTICreateMessage(157),
                     {{CTIElem::MakeRoutable, 1}},
                     {},
                     P + "MAKE_AGENT_READY_IND.MakeRoutable",
                     "1"});
    cases.push_back({CTICreateMessage(180),
                     {},
                     {{528, "one"}, {529, "two"}},
                     P + "UPDATE_TASK_CONTEXT_IND.ApplicationString2",
                     "two"});
    cases.push_back({CTICreateMessage(182),
                     {{CTIElem::MRDID, 0xFFFFFFFEu}},
                     {},
                     P + "AGENT_INIT_REQ.MRDID",
                     "-2"});
    for (Case& c : cases) {
        for (auto [id, v] : c.numbers) {
            // The setter is chosen by the row's kind, since each setter writes its own width.
            // Every other kind falls back to SetUINT.
            switch (CTIElementInfoById(id)->kind) {
                case CTIKind::kUSHORT:
                    c.m->SetUSHORT(id, static_cast<uint16_t>(v));
                    break;
                case CTIKind::kBOOL:
                    c.m->SetBOOL(id, static_cast<uint16_t>(v));
                    break;
                case CTIKind::kINT:
                    c.m->SetINT(id, static_cast<int32_t>(v));
                    break;
                default:
                    c.m->SetUINT(id, v);
                    break;
            }
        }
        for (auto& [id, t] : c.texts) c.m->SetSTRING(id, t.c_str());
        const Lines lines = Dump(*c.m);
        // An empty value means the label and value share one line, so that exact line is counted
        // instead.
        if (c.value.empty())
            EXPECT_EQ(Count(lines, c.labelLine), 1) << c.labelLine;
        else
            EXPECT_EQ(After(lines, c.labelLine), c.value) << c.labelLine;
    }
    // A set task id prints its three words signed, in stored order.
    PauseTaskIndMSG pause;
    pause.SetTaskID(CTIElem::TaskID, 1, 2, 0xFFFFFFFFu, 0);
    EXPECT_EQ(After(Dump(pause), P + "PAUSE_TASK_IND.TaskID"), "1:2:-1");
    // The text of a failure gets no label of its own.
    FailureConfMSG failure;
    failure.SetSTRING(477, "Busy");
    // The text adds no label pair of its own, so only the header, the date, MessageType and Status
    // give the six lines.
    EXPECT_EQ(Dump(failure).size(), 6u);
}

}  // namespace
