// Customer records: the byte layouts at hand-written offsets, the setters'
// limits, the calling window and dates, closing and resending.
#include "dialer/model/CCustomer.h"

#include "dialer/tests/DialerDataTestSupport.h"
#include "runtime/tests/TimeTestSupport.h"

namespace {

using namespace dialertest;

// Each field must start exactly where the previous one ended, and the last must end at the record
// size, so any gap or overlap in either table fails on the named field.
TEST(CustomerRecordLayouts, FieldsTileTheRecords) {
    const auto check = [](const RecordFieldInfo* f, size_t n, size_t size) {
        size_t next = 0;
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(static_cast<size_t>(f[i].offset), next) << f[i].name;
            next = f[i].offset + f[i].width;
        }
        EXPECT_EQ(next, size);
    };
    check(kDialingListFields, kDialingListFieldCount, 248);
    check(kCallbackFields, kCallbackFieldCount, 288);
}

// A regular record is copied into the message at offset 272, after the header. Its IDs, name,
// phone index and flags are then read back through the getters.
TEST_F(DialerDataTest, RegularRecordIsCarriedInsideItsResultMessage) {
    MakeGroup(42);
    Dlr d;
    d.id = 123456;
    d.work = 3;  // work number, and the regular-callback bit
    d.last = "Smith      ";
    d.phoneIndex = 2;
    auto bytes = MakeDlr(d);
    // Bytes the constructor has no reason to write. Finding them at 272 plus the same offsets
    // shows the record travels byte for byte.
    bytes[173] = 0xAB;  // padding goes back as it came
    bytes[244] = 0xCD;
    CCustomer c(std::span<const uint8_t, 248>(bytes), 42);

    // The full message is 520 bytes, the 272-byte header plus the 248-byte record, which is the
    // length the closing test compares.
    const uint8_t* m = c.Message();
    EXPECT_EQ(Rd32(m, 0), 170);
    EXPECT_EQ(Rd32(m, 4), 1);
    EXPECT_EQ(Rd32(m, 8), 10);
    EXPECT_EQ(Rd32(m, 12), 0);
    EXPECT_EQ(Rd32(m, 36), 42);
    EXPECT_TRUE(c.IsCallback());
    EXPECT_EQ(c.GetZone(), 1);
    // The record's 3 becomes 1, so the bit worth 2 is the one cleared.
    EXPECT_EQ(Rd32(m, 272 + 12), 1);  // the callback bit is cleared in the record
    EXPECT_EQ(c.GetLastName(), "Smith");
    EXPECT_EQ(m[272 + 173], 0xAB);
    EXPECT_EQ(m[272 + 244], 0xCD);
    EXPECT_EQ(c.GetDialingListID(), 123456);
    EXPECT_EQ(c.GetPhoneIndex(), 2);
    // The callback time is 30 seconds before the record's start, the same shift the calling-window
    // test relies on.
    EXPECT_EQ(c.GetCallbackTime(), d.start - 30);

    std::string line;
    // The dialing list ID is padded to 9 digits and the campaign and query rule IDs to 7. The 10
    // and 20 come from MakeDlr's defaults, since the test sets neither.
    c.CustRec(line);
    EXPECT_NE(line.find("DialingListId: 000123456, CampaignID: 0000010, QueryRuleID: 0000020"),
              std::string::npos);
    EXPECT_NE(line.find("Work: [Yes]"), std::string::npos);
    EXPECT_NE(line.find("LastName: [Smith], FirstName: [Ann]"), std::string::npos);

    // Header fields land at their offsets of the regular form.
    c.SetSIPResponseCode(486);
    // Header fields move with the form: the regular header keeps the SIP code at 156, the Q.850
    // cause at 248, the gateway host at 252 and the agent ID at 40.
    c.SetQ850Cause(17);
    c.SetGWHost("gw1.example");
    c.SetAgentID("agent-9");
    EXPECT_EQ(Rd32(m, 156), 486);
    EXPECT_EQ(Rd32(m, 248), 17);
    EXPECT_STREQ(reinterpret_cast<const char*>(m + 252), "gw1.example");
    EXPECT_STREQ(reinterpret_cast<const char*>(m + 40), "agent-9");
}

// A personal callback record is 288 bytes and its header is laid out differently, so the same
// setters write to other offsets, for example the SIP code at 128 instead of 156.
TEST_F(DialerDataTest, PersonalCallbackRecordUsesTheShorterHeader) {
    Pcb p;
    p.callbackListId = 77;
    p.dialingListId = 0;
    p.first = "Bob   \t";
    CCustomer c = CCustomer(std::span<const uint8_t, 288>(MakePcb(p)));
    const uint8_t* m = c.Message();
    EXPECT_EQ(Rd32(m, 0), 530);
    // Personal callbacks report skill group -1, the group that the later tests fetch from the
    // manager.
    EXPECT_EQ(c.GetSkillGroupID(), -1);
    // The reported ID is the callback list ID plus 2000000, so 77 gives 2000077.
    EXPECT_EQ(c.GetDialingListID(), 77 + 2000000);
    // Trailing spaces and the tab are trimmed from the first name.
    EXPECT_EQ(c.GetFirstName(), "Bob");
    EXPECT_EQ(c.GetAgentID(), "agent7");
    EXPECT_STREQ(c.GetPCBCampaignName(), "PCB-Campaign");
    EXPECT_EQ(c.GetCampaignID(), 0);
    c.SetSIPResponseCode(20001);
    c.SetReservedSkillGroupID(12);
    c.SetWrapupData("done");
    EXPECT_EQ(Rd32(m, 128), 20001);
    EXPECT_EQ(Rd32(m, 232 + 248), 12);
    EXPECT_STREQ(reinterpret_cast<const char*>(m + 36), "done");
    c.SetAgentID("agent8");
    EXPECT_EQ(c.GetAgentID(), "agent8");

    // The ID wraps as a 32-bit field rather than overflowing.
    p.callbackListId = 0x7FFFFFFF;
    CCustomer high = CCustomer(std::span<const uint8_t, 288>(MakePcb(p)));
    // 2147483647 plus 2000000 is 2149483647, which as a 32-bit signed value is -2145483649.
    EXPECT_EQ(high.GetDialingListID(), static_cast<int32_t>(0x7FFFFFFFu + 2000000u));
}

// Texts that fill their whole field without a terminator are cut one character short: 24 phone
// digits come back as 23 and 51 letters as 50. The last name after them is still read intact.
TEST_F(DialerDataTest, UnterminatedTextsEndInsideTheirFields) {
    MakeGroup(1);
    Dlr d;
    d.phone = std::string(24, '9');
    d.first = std::string(51, 'F');
    CCustomer* c = NewRecord(d, 1);
    EXPECT_EQ(c->GetRecordPhone(), std::string(23, '9'));
    EXPECT_EQ(c->GetFirstName(), std::string(50, 'F'));
    EXPECT_EQ(c->GetLastName(), "Smith");
    delete c;
}

TEST_F(DialerDataTest, SettersRefuseTextsThatDoNotFit) {
    MakeGroup(1);
    CCustomer* c = NewRecord({}, 1);
    // 31 characters fit the agent ID; a 32-character ID is refused and logged, and the stored
    // 31-character value stays.
    c->SetAgentID(std::string(31, 'a').c_str());
    EXPECT_EQ(c->GetHeaderText(res::AgentID), std::string(31, 'a'));
    c->SetAgentID(std::string(32, 'b').c_str());
    EXPECT_EQ(c->GetHeaderText(res::AgentID), std::string(31, 'a'));
    EXPECT_TRUE(Logged("(Customer)\tSetAgentID(): Invalid agent ID for callback: [bbbb"));

    // Dashes are dropped before storing, so 21 characters with two dashes store 19. After the
    // dashes go, 32 characters are accepted and 33 are refused, which keeps the old value.
    c->SetCallGUID("0123456789-abcdef-XYZ");
    EXPECT_EQ(c->GetHeaderText(res::CallGUID), "0123456789abcdefXYZ");
    c->SetCallGUID((std::string(16, 'x') + "-" + std::string(17, 'y')).c_str());
    EXPECT_EQ(c->GetHeaderText(res::CallGUID), "0123456789abcdefXYZ");
    EXPECT_TRUE(Logged("(Customer)\tSetCallGUID(): Invalid size of CallGUID: [xxxx"));
    c->SetCallGUID((std::string(16, 'x') + "-" + std::string(16, 'y')).c_str());
    EXPECT_EQ(c->GetHeaderText(res::CallGUID).size(), 32u);

    // 41 characters of wrapup data and a 16-character gateway host are both too long and only
    // produce a log line.
    c->SetWrapupData(std::string(41, 'w').c_str());
    EXPECT_TRUE(
        Logged("(Customer)\tSetWrapupData(): Invalid size of WrapupData for customer record"));
    c->SetGWHost("0123456789abcdef");
    EXPECT_TRUE(Logged("(Customer)\tSetGWHost(): Invalid size of GW Host for customer record"));
    // Day 0 draws a warning; with day 3 both the day and the key are stored.
    c->SetRouterCallKey(0, 5);
    EXPECT_TRUE(Logged("(Customer)\tSetRouterCallKey(): Warning"));
    c->SetRouterCallKey(3, 5);
    EXPECT_EQ(c->GetHeaderField(res::RouterCallKeyDay), 3);
    EXPECT_EQ(c->GetHeaderField(res::RouterCallKey), 5);

    // Elapsed milliseconds from a tick stamp, across the counter's wrap.
    clock.SetTick(100);
    // The tick counter has wrapped: 100 minus 0xFFFFFF00 modulo 2^32 is 100 + 256 = 356 ms.
    c->SetCallDuration(0xFFFFFF00u);
    EXPECT_EQ(c->GetHeaderField(res::CallDuration), 356);
    // A zero stamp stores 0 rather than the 100 ms elapsed since tick 0.
    c->SetReservationTime(0);
    EXPECT_EQ(c->GetHeaderField(res::ReservationTime), 0);
    delete c;
}

TEST_F(DialerDataTest, DebugPhoneOverridesTheRecordUnlessBlank) {
    MakeGroup(1);
    CCustomer* c = NewRecord({}, 1);
    // A phone made only of spaces counts as blank, so the record's own number is dialed.
    services.debugPhone = "   ";
    EXPECT_EQ(c->GetPhone(), "5551234");
    services.debugPhone = "4000";
    EXPECT_EQ(c->GetPhone(), "4000");
    delete c;
}

// Names exist for results 0 through 31; 32, 33 and negative values all map to UNKNOWN.
TEST(CallResultNames, KnownAndUnknown) {
    EXPECT_STREQ(CallResultName(0), "IDLE");
    EXPECT_STREQ(CallResultName(29), "NOT SUPPORTED");
    EXPECT_STREQ(CallResultName(31), "INVALID NETWORK MSG");
    EXPECT_STREQ(CallResultName(32), "UNKNOWN");
    EXPECT_STREQ(CallResultName(33), "UNKNOWN");
    EXPECT_STREQ(CallResultName(-1), "UNKNOWN");
}

// The window is [StartTime - 30, EndTime], both ends excluded, in UTC
// instants whatever the dialer's zone.
TEST_F(DialerDataTest, CallingWindowAcrossMidnightAndZones) {
    MakeGroup(1);
    const int64_t start = UtcSeconds(2024, 3, 9, 22, 0, 30);  // callback time 22:00:00
    const int64_t end = UtcSeconds(2024, 3, 10, 2, 0, 0);
    Dlr d;
    d.start = start;
    d.end = end;
    CCustomer* c = NewRecord(d, 1);
    struct Case {
        int64_t now;
        int32_t before, after;
        int valid;
    };
    // With before = 10 the window opens at start - 40, still excluded, so start - 39 is the first
    // valid second. With after = 1 the end instant itself becomes valid.
    const Case cases[] = {
        {start - 30, 0, 0, 0},  // exactly at the callback time
        {start - 29, 0, 0, 1},
        {UtcSeconds(2024, 3, 9, 23, 59, 59), 0, 0, 1},
        {UtcSeconds(2024, 3, 10, 0, 0, 0), 0, 0, 1},  // over midnight
        {end - 1, 0, 0, 1},
        {end, 0, 0, 0},  // exactly at the end
        {end, 0, 1, 1},  // widened after the end
        {start - 40, 10, 0, 0},
        {start - 39, 10, 0, 1},  // widened before the start
    };
    // The same instants must give the same answers in each zone, which shows the comparison is
    // made on UTC instants rather than local clock times.
    for (const char* tz : {"UTC", "America/New_York", "Asia/Tokyo"}) {
        ScopedTz zone(tz);
        for (const Case& k : cases) {
            SetNow(k.now);
            EXPECT_EQ(c->IsValidCallTime(k.before, k.after), k.valid) << tz << " " << k.now;
        }
    }
    EXPECT_TRUE(Logged("(Customer)\ttIsValidCallTime(): Validation failed: current time: ["));
    delete c;
}

TEST_F(DialerDataTest, PersonalCallbackDueAtOrAfterItsEndIsInvalid) {
    Pcb p;
    p.busyRetry = 3600;
    // The callback's window ends an hour after kNow under MakePcb's defaults, so the first check
    // at kNow is inside it.
    CCustomer* c = NewCallback(p);
    EXPECT_EQ(c->IsValidCallTime(0, 0), 1);
    // BUSY moves the next attempt an hour on: exactly the end of the window.
    c->SetCallResults(CallResult::BUSY, 0);
    EXPECT_EQ(c->GetNextAttemptTime(), kNow + 3600);
    // The end of the window is excluded, so an attempt due exactly at kNow + 3600 fails and is
    // logged.
    EXPECT_EQ(c->IsValidCallTime(0, 0), 0);
    EXPECT_TRUE(Logged("(Customer)\tIsValidCallTime(): Callback validation failed"));
    delete c;
}

// The date is the dialer's local calendar date, also between local midnight
// and UTC midnight in zones east of UTC and on the days the clocks change.
TEST_F(DialerDataTest, CallDateIsTheLocalDate) {
    MakeGroup(1);
    struct Case {
        const char* tz;
        int64_t now;
        int y, m, day;  // the local date at now
    };
    const Case cases[] = {
        {"Europe/Berlin", UtcSeconds(2024, 3, 9, 23, 30), 2024, 3, 10},         // 00:30 local
        {"Europe/Berlin", UtcSeconds(2024, 3, 9, 22, 59, 59), 2024, 3, 9},      // 23:59:59 local
        {"Asia/Tokyo", UtcSeconds(2024, 3, 9, 23, 0), 2024, 3, 10},             // 08:00 local
        {"America/New_York", UtcSeconds(2024, 3, 10, 6, 30), 2024, 3, 10},      // 01:30 EST
        {"America/New_York", UtcSeconds(2024, 3, 10, 7, 30), 2024, 3, 10},      // 03:30 EDT
        {"America/New_York", UtcSeconds(2024, 3, 11, 3, 59, 59), 2024, 3, 10},  // 23:59:59 EDT
        {"Europe/Berlin", UtcSeconds(2024, 10, 26, 22, 30), 2024, 10,
         27},  // 00:30 CEST, change day
        {"Europe/Berlin", UtcSeconds(2024, 10, 27, 22, 59, 59), 2024, 10, 27},  // 23:59:59 CET
    };
    for (const Case& k : cases) {
        ScopedTz zone(k.tz);
        SetNow(k.now);
        // This only narrows each part to the record's 16-bit fields; nothing is subtracted.
        const auto prev = [&](int dd) { return static_cast<uint16_t>(dd); };
        struct Range {
            int sy, sm, sd, ey, em, ed;
            int valid;
        };
        // A zero year, month and day leaves that end of the range open, as the all-zero row and
        // the last row show. Day plus or minus 1 stays inside the month for every date in the
        // cases.
        const Range ranges[] = {
            {0, 0, 0, 0, 0, 0, 1},
            {k.y, k.m, k.day, k.y, k.m, k.day, 1},  // today only
            {k.y, k.m, k.day + 1, 0, 0, 0, 0},      // from tomorrow
            {0, 0, 0, k.y, k.m, k.day - 1, 0},      // until yesterday
            {k.y - 1, 12, 31, 0, 0, 0, 1},
        };
        for (const Range& r : ranges) {
            Dlr d;
            d.sy = r.sy;
            d.sm = prev(r.sm);
            d.sd = prev(r.sd);
            d.ey = r.ey;
            d.em = prev(r.em);
            d.ed = prev(r.ed);
            CCustomer* c = NewRecord(d, 1);
            EXPECT_EQ(c->IsValidCallDate(), r.valid)
                << k.tz << " " << k.now << " " << r.sy << "-" << r.sm << "-" << r.sd;
            delete c;
        }
    }
    // The line comes from a "from tomorrow" row on a local 10 March. Months and days print without
    // leading zeros, and the open end prints as 0-0-0.
    EXPECT_TRUE(
        Logged("(Customer)\tIsValidCallDate(): Callback validation failed (Start-Current-End): "
               "[2024-3-11]-[2024-3-10]-[0-0-0]."));
}

TEST_F(DialerDataTest, ResultsMoveTheIdleCountAndTheCallbackTime) {
    CSkillGroup* g = MakeGroup(5);
    CCustomer* c = NewRecord({}, 5);
    // Adding the record as idle makes the group count it.
    g->Add(c, true);
    EXPECT_EQ(g->GetIdleRecords(), 1);
    // DIAL_RESERVED takes the record out of the idle count. VOICE then leaves it at 0 rather than
    // counting it down again, and IDLE puts it back.
    c->SetCallResults(CallResult::DIAL_RESERVED, 0);
    EXPECT_EQ(g->GetIdleRecords(), 0);
    c->SetCallResults(CallResult::VOICE, 0);
    EXPECT_EQ(g->GetIdleRecords(), 0);
    c->SetCallResults(CallResult::IDLE, 0);
    EXPECT_EQ(g->GetIdleRecords(), 1);

    Pcb p;
    p.busyRetry = 60;
    p.noAnswerRetry = 120;
    CCustomer* cb = NewCallback(p);
    cb->SetReserveRetryTime(30);
    // NO_ANSWER waits noAnswerRetry, BUSY and ABANDON wait busyRetry, and every other result shown
    // here waits the reserve retry time of 30.
    const struct {
        int32_t result;
        int64_t next;
    } cases[] = {{CallResult::NO_ANSWER, kNow + 120},   {CallResult::BUSY, kNow + 60},
                 {CallResult::ABANDON, kNow + 60},      {CallResult::DIAL_ERROR, kNow + 30},
                 {CallResult::RESERVE_FAIL, kNow + 30}, {CallResult::VOICE, kNow + 30}};
    for (const auto& k : cases) {
        cb->SetCallResults(k.result, 0);
        EXPECT_EQ(cb->GetNextAttemptTime(), k.next) << k.result;
    }
    delete cb;
}

TEST_F(DialerDataTest, ClosingSendsTheMessageAndCountsTheResultOnce) {
    CSkillGroup* g = MakeGroup(5);
    CCustomer* c = NewRecord({}, 5);
    c->SetDialed(true);
    c->SetCallResults(CallResult::VOICE, 0);
    // Each failed send returns kNoLink and counts nothing, so the single successful send adds
    // exactly 1 to the total, the interval and today's figures.
    services.failSends = true;
    EXPECT_EQ(c->SendToCampaignManager(), CSkillGroupServices::kNoLink);
    EXPECT_EQ(c->SendToCampaignManager(), CSkillGroupServices::kNoLink);
    services.failSends = false;
    EXPECT_EQ(c->SendToCampaignManager(), 1);
    EXPECT_EQ(g->m_TotalVoice, 1);
    EXPECT_EQ(g->m_VoiceInterval, 1);
    EXPECT_EQ(g->Today.voice, 1);
    ASSERT_EQ(services.sent.size(), 1u);
    EXPECT_EQ(services.sent[0], std::vector<uint8_t>(c->Message(), c->Message() + 520));
    // The word at offset 12, which was 0 after construction, reads 10 in what was sent.
    EXPECT_EQ(Rd32(services.sent[0].data(), 12), 10);
    delete c;
}

TEST_F(DialerDataTest, PerResultStatistics) {
    CSkillGroup* g = MakeGroup(5);
    CCustomer* c = NewRecord({}, 5);
    // Seven results give a voice total of 2 and an answering-machine total of 2. So WRONG_NUMBER
    // counts with VOICE, and NETWORK_ANS_MACHINE with ANSWERING_MACHINE. NO_DIALTONE is the single
    // error.
    for (int32_t r : {CallResult::VOICE, CallResult::WRONG_NUMBER, CallResult::ANSWERING_MACHINE,
                      CallResult::NETWORK_ANS_MACHINE, CallResult::NO_DIALTONE,
                      CallResult::NO_ANSWER, CallResult::BUSY}) {
        c->SetCallResults(r, 0);
        c->UpdateSkillGroupStatistics();
    }
    EXPECT_EQ(g->m_TotalVoice, 2);
    EXPECT_EQ(g->m_TotalAnsweringMachine, 2);
    EXPECT_EQ(g->m_TotalError, 1);
    EXPECT_EQ(g->m_ErrorInterval, 1);
    EXPECT_EQ(g->m_TotalNoAnswer, 1);
    EXPECT_EQ(g->Today.noAnswer, 1);
    delete c;
}

TEST_F(DialerDataTest, ClosingAnIdlePersonalCallbackSendsNothing) {
    CCustomer* c = NewCallback({});
    // Closing an idle personal callback reports 1 without sending a message.
    EXPECT_EQ(c->SendToCampaignManager(), 1);
    EXPECT_TRUE(services.sent.empty());
    // Counted while waiting for ports: the figure comes down once, the
    // record goes back as DIAL_ERROR.
    CSkillGroup* cbGroup = CSkillGroupManager::Instance()->Get(-1);
    cbGroup->AgentsToReserveDelta = 2;
    c->SetWaitingForPorts(1);
    services.failSends = true;
    // Both closes fail to send, yet the reserve figure drops from 2 to 1 only once and a single
    // error is counted.
    c->SendToCampaignManager();
    c->SendToCampaignManager();
    EXPECT_EQ(cbGroup->AgentsToReserveDelta, 1);
    EXPECT_EQ(cbGroup->m_TotalError, 1);
    EXPECT_EQ(c->GetCallResult(), CallResult::DIAL_ERROR);
    delete c;
}

TEST_F(DialerDataTest, RetryOfAClosedPersonalCallback) {
    CSkillGroup* cbGroup = CSkillGroupManager::Instance()->Get(-1);
    cbGroup->PersonalCallbackEnabled = true;
    struct Case {
        int32_t result;
        int32_t sipCode;
        bool enabled;
        int kept;
    };
    // RESERVE_FAIL is kept only with SIP code 20001, not 20000. NO_ANSWER is kept. VOICE, and any
    // result while personal callbacks are off, is returned instead.
    const Case cases[] = {
        {CallResult::RESERVE_FAIL, 20000, true,
         0},  // agent logged out: back to the campaign manager
        {CallResult::RESERVE_FAIL, 20001, true, 1},
        {CallResult::NO_ANSWER, 0, true, 1},
        {CallResult::VOICE, 0, true, 0},
        {CallResult::BUSY, 0, false, 0},  // personal callbacks switched off
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(n++);
        cbGroup->PersonalCallbackEnabled = k.enabled;
        Pcb p;
        p.callbackListId = 900 + n;
        CCustomer* c = NewCallback(p);
        c->SetReserveRetryTime(10);
        c->SetCallResults(k.result, 0);
        c->SetSIPResponseCode(k.sipCode);
        const int kept = c->RetryPersonalCallback();
        EXPECT_EQ(kept, k.kept);
        // A kept record is reset to IDLE with a later attempt time and placed in the callback
        // group, so the test removes it before deleting it. The final count of 0 shows that
        // records not kept were never added.
        if (kept) {
            EXPECT_EQ(c->GetCallResult(), CallResult::IDLE);
            EXPECT_GT(c->GetNextAttemptTime(), kNow);
            cbGroup->Remove(c);
        }
        delete c;
    }
    EXPECT_EQ(cbGroup->GetCustomerCount(), 0);
}

TEST_F(DialerDataTest, PreReservationCountsInTheGroup) {
    CSkillGroup* g = MakeGroup(5);
    CCustomer* c = NewRecord({}, 5);
    g->Add(c, true);
    // Pre-reserving stamps the record with the current time and raises the group's count.
    c->SetRecordPreReserved(true, nullptr);
    EXPECT_EQ(g->PreReservedRecordCount, 1);
    EXPECT_EQ(c->GetPreReservedSince(), kNow);
    // A result clears it.
    c->SetCallResults(CallResult::DIAL_RESERVED, 0);
    EXPECT_FALSE(c->IsPreReserved());
    EXPECT_EQ(g->PreReservedRecordCount, 0);
    // Clearing again after the result already cleared it leaves the count at 0 rather than taking
    // it below zero.
    c->SetRecordPreReserved(false, g);
    EXPECT_EQ(g->PreReservedRecordCount, 0);
}

}  // namespace
