// The customer manager: batches into groups, ports served or parked, closed
// records returned with their result, and the rule the whole dialer keeps:
// every record received is returned exactly once, across link loss and
// shut-down (checked with a per-record ledger).
#include <gtest/gtest.h>

#include <map>

#include "dialer/model/CCustomerManager.h"
#include "dialer/model/CPort.h"
#include "dialer/tests/DialerDataTestSupport.h"
#include "runtime/CThreadTimer.h"

namespace {

using namespace dialertest;

class CustomerManagerTest : public DialerDataTest {
protected:
    void SetUp() override {
        DialerDataTest::SetUp();
        SetNow(kNow);
        group = MakeGroup(7);
        group->Enable();
        group->RecordsToCache = 50;
        mgr.SetIntervals(5, 1, 0);
        mgr.SetHooks({[this](int32_t msg, CPort* p) { answers.emplace_back(msg, p); },
                      [this](CCallInstance* ci) { mgr.RecordDone(ci); }});
        for (int i = 0; i < 8; ++i) {
            auto p = std::make_unique<CPort>(&timer, nullptr, nullptr);
            p->m_PortID = i + 1;
            p->m_Owner = PortOwner::DIALER_PREDICTIVE;
            p->m_pSkillGroup = group;
            ports.push_back(std::move(p));
        }
    }
    void TearDown() override {
        for (auto& p : ports)
            if (p->m_pCallInstance != nullptr) mgr.RecordDone(p->m_pCallInstance);
        DialerDataTest::TearDown();
    }
    // A 230 built at hand-written offsets.
    std::vector<uint8_t> Batch(int32_t groupId, int32_t firstId, int32_t count,
                               int64_t end = kNow + 3600) {
        std::vector<uint8_t> m(16 + 248 * static_cast<size_t>(count), 0);
        Le32(m.data(), 0, 230);
        Le32(m.data(), 4, count);
        Le32(m.data(), 12, groupId);
        for (int32_t i = 0; i < count; ++i) {
            Dlr d;
            d.id = firstId + i;
            d.end = end;
            auto r = MakeDlr(d);
            std::memcpy(m.data() + 16 + 248 * static_cast<size_t>(i), r.data(), r.size());
        }
        return m;
    }
    // Results of the sent 170s, by record ID.
    std::map<int32_t, std::vector<int32_t>> Ledger() {
        std::map<int32_t, std::vector<int32_t>> out;
        for (auto& m : services.sent)
            if (Rd32(m.data(), 0) == 170) out[Rd32(m.data(), 272)].push_back(Rd32(m.data(), 12));
        return out;
    }

    CThreadTimer timer{1};
    CCustomerManager mgr;
    CSkillGroup* group = nullptr;
    std::vector<std::unique_ptr<CPort>> ports;
    std::vector<std::pair<int32_t, CPort*>> answers;
};

TEST_F(CustomerManagerTest, ThousandRecordsWithTwoLinkDropsAreEachReturnedOnce) {
    const int32_t kRecords = 1000;
    int32_t received = 0;
    int32_t dialed = 0;
    int32_t voice = 0, noAnswer = 0, error = 0;
    int step = 0;
    int rounds = 0;
    size_t maxPending = 0;
    while (received < kRecords || group->CountRecords(CallResult::IDLE, 0) > 0) {
        ASSERT_LT(++rounds, 10 * kRecords) << "no progress";
        // The link drops twice, each time for ten rounds of dialing.
        services.failSends = (rounds > 40 && rounds <= 50) || (rounds > 90 && rounds <= 100);
        // A failed request disabled the group; the campaign manager's next
        // configuration enables it again.
        if (!services.failSends && !group->SkillGroupEnableStatus) group->Enable();
        // The campaign manager answers each request with a full batch (16).
        if (group->m_RecordsRequested && received < kRecords) {
            auto batch = Batch(7, received + 1, std::min(16, kRecords - received));
            received += static_cast<int32_t>((batch.size() - 16) / 248);
            mgr.HandleMessage(batch.data(), batch.size());
        }
        for (auto& port : ports) {
            // A parked port is served when the batch arrives.
            if (port->m_pCallInstance == nullptr && mgr.GetRecord(port.get(), false) == 0) continue;
            CCustomer* r = port->m_pCallInstance->m_pCustomer;
            ++step;
            switch (step % 4) {
                case 0:
                    r->SetCallResults(CallResult::VOICE, port->m_PortID);
                    ++voice;
                    break;
                case 1:
                    r->SetCallResults(CallResult::NO_ANSWER, port->m_PortID);
                    ++noAnswer;
                    break;
                case 2:
                    r->SetCallResults(CallResult::DIAL_ERROR, port->m_PortID);
                    ++error;
                    break;
                default:
                    break;  // left DIAL_RESERVED: goes back as STOPPED
            }
            r->SetDialed(true);
            ++dialed;
            mgr.OnMessage(CCustomerManager::kMsgRecordDone, port->m_pCallInstance, 0, 0);
            ASSERT_EQ(port->m_pCallInstance, nullptr);
        }
        mgr.OnTick();  // resends while the link is up again
        maxPending = std::max(maxPending, mgr.PendingCloseCount());
    }
    EXPECT_GT(maxPending, 0u) << "closed records were kept while the link was down";
    // Shut-down with a batch not dialed yet, the link down at first.
    group->Enable();
    auto last = Batch(7, kRecords + 1, 16);
    mgr.HandleMessage(last.data(), last.size());
    services.failSends = true;
    mgr.ReleaseAllRecord();
    EXPECT_EQ(mgr.PendingCloseCount(), 16u);
    services.failSends = false;
    for (int i = 0; i < 3 && mgr.PendingCloseCount() > 0; ++i) mgr.OnTick();
    EXPECT_EQ(mgr.PendingCloseCount(), 0u);

    auto ledger = Ledger();
    ASSERT_EQ(static_cast<int32_t>(ledger.size()), kRecords + 16)
        << "received " << received << " dialed " << dialed << " sent " << services.sent.size()
        << " rounds " << rounds;
    for (int32_t id = kRecords + 1; id <= kRecords + 16; ++id)
        EXPECT_EQ(ledger[id], (std::vector<int32_t>{CallResult::DIALER_FLUSH})) << id;
    for (int32_t id = 1; id <= kRecords; ++id) {
        ASSERT_EQ(ledger[id].size(), 1u) << "record " << id;
        EXPECT_NE(ledger[id][0], CallResult::IDLE) << "record " << id;
        EXPECT_NE(ledger[id][0], CallResult::DIAL_RESERVED) << "record " << id;
    }
    EXPECT_EQ(dialed, kRecords);
    EXPECT_GT(rounds, 100) << "both link drops happened mid-run";
    // Counted once per record however often it was sent.
    EXPECT_EQ(group->m_TotalVoice, voice);
    EXPECT_EQ(group->m_TotalNoAnswer, noAnswer);
    EXPECT_EQ(group->m_TotalError, error);
    EXPECT_EQ(group->m_CallsCancelled, kRecords - voice - noAnswer - error);
}

TEST_F(CustomerManagerTest, ClosedRecordsQueueHeadFirstAndResendStopsAtFirstFailure) {
    auto batch = Batch(7, 1, 3);
    mgr.HandleMessage(batch.data(), batch.size());
    services.failSends = true;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(mgr.GetRecord(ports[i].get(), false), 1);
        mgr.RecordDone(ports[i]->m_pCallInstance);
    }
    EXPECT_EQ(mgr.PendingCloseCount(), 3u);
    mgr.OnTick();  // still down: one attempt, stops at once
    EXPECT_EQ(mgr.PendingCloseCount(), 3u);
    services.failSends = false;
    mgr.OnTick();
    EXPECT_EQ(mgr.PendingCloseCount(), 0u);
    std::vector<int32_t> order;
    for (auto& m : services.sent)
        if (Rd32(m.data(), 0) == 170) order.push_back(Rd32(m.data(), 272));
    EXPECT_EQ(order, (std::vector<int32_t>{3, 2, 1}));
    EXPECT_EQ(Ledger()[1][0], CallResult::STOPPED);
}

TEST_F(CustomerManagerTest, WaitingPortIsServedByTheBatchOrAnsweredEmptyAfterTheWait) {
    EXPECT_EQ(mgr.GetRecord(ports[0].get(), false), 0);  // asks the campaign manager
    ASSERT_EQ(mgr.WaitingPortCount(), 1u);
    ASSERT_FALSE(services.sent.empty());
    EXPECT_EQ(Rd32(services.sent.back().data(), 0), 160);
    EXPECT_EQ(Rd32(services.sent.back().data(), 12), 50);
    EXPECT_EQ(Rd32(services.sent.back().data(), 16), 7);
    auto batch = Batch(7, 1, 2);
    mgr.HandleMessage(batch.data(), batch.size());
    EXPECT_EQ(mgr.WaitingPortCount(), 0u);
    ASSERT_NE(ports[0]->m_pCallInstance, nullptr);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].first, 2020);

    // The other record is taken, the group runs dry, the next port waits.
    ASSERT_EQ(mgr.GetRecord(ports[1].get(), false), 1);
    EXPECT_EQ(mgr.GetRecord(ports[2].get(), false), 0);
    EXPECT_EQ(mgr.WaitingPortCount(), 1u);
    clock.AdvanceMs(5000);
    mgr.OnTick();
    EXPECT_EQ(mgr.WaitingPortCount(), 0u);
    EXPECT_EQ(ports[2]->m_pCallInstance, nullptr);
    EXPECT_EQ(answers.back().second, ports[2].get());
}

TEST_F(CustomerManagerTest, ExpiredRecordGoesBackAsFlushAndThePortGetsTheNext) {
    auto expired = Batch(7, 1, 1, kNow - 86400 * 3);
    mgr.HandleMessage(expired.data(), expired.size());
    auto good = Batch(7, 2, 1);
    mgr.HandleMessage(good.data(), good.size());
    ASSERT_EQ(mgr.GetRecord(ports[0].get(), true), 1);
    EXPECT_EQ(ports[0]->m_pCallInstance->m_pCustomer->GetDialingListID(), 2);
    auto ledger = Ledger();
    ASSERT_EQ(ledger[1].size(), 1u);
    EXPECT_EQ(ledger[1][0], CallResult::DIALER_FLUSH);
}

TEST_F(CustomerManagerTest, BadBatchesAndUnknownMessagesAreDropped) {
    // A batch for an unknown group, an empty batch.
    auto unknown = Batch(99, 1, 1);
    mgr.HandleMessage(unknown.data(), unknown.size());
    EXPECT_TRUE(
        Logged("(CUSTMGR)\tHandleRegularRecords(): Received customer records for invalid "
               "skill group: [99]."));
    auto empty = Batch(7, 1, 0);
    mgr.HandleMessage(empty.data(), empty.size());
    EXPECT_FALSE(group->SkillGroupEnableStatus);
    mgr.OnMessage(2600, nullptr, 0, 0);
    EXPECT_TRUE(
        Logged("(CUSTMGR)\tOnMessage(): Unknown message received: [2600], file: "
               "[CustomerManager]."));
}

// A batch whose count does not match its packet gives up the records that
// lie wholly inside it (at most a batch's 16); a negative count gives none.
// Those taken go back like any other.
TEST_F(CustomerManagerTest, MalformedBatchGivesUpTheRecordsWhollyInsideIt) {
    struct Case {
        const char* name;
        int32_t count;    // claimed
        int32_t records;  // whole records in the packet
        size_t extra;     // bytes of a cut record after them
        int32_t taken;
    } cases[] = {
        {"count 5, two records", 5, 2, 0, 2},
        {"count 3, two records and part of a third", 3, 2, 100, 2},
        {"count 17, seventeen records", 17, 17, 0, 16},
        {"count 0x7fffffff, no record", 0x7fffffff, 0, 0, 0},
        {"count -1, two records", -1, 2, 0, 0},
    };
    int32_t firstId = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        services.sent.clear();
        auto batch = Batch(7, firstId, c.records);
        batch.resize(batch.size() + c.extra, 0x5a);
        Le32(batch.data(), 4, c.count);
        mgr.HandleMessage(batch.data(), batch.size());
        EXPECT_EQ(group->GetCustomerCount(), c.taken);
        EXPECT_EQ(group->GetIdleRecords(), c.taken);
        EXPECT_TRUE(group->SkillGroupEnableStatus) << "a bad batch is not an empty one";
        const std::string line =
            c.count >= 0 ? "(CUSTMGR)\tHandleRegularRecords(): Record count: [" +
                               std::to_string(c.count) + "] does not match the packet"
                         : "(CUSTMGR)\tHandleRegularRecords(): Malformed customer records "
                           "dropped: [negative item count].";
        EXPECT_TRUE(Logged(line)) << line;
        mgr.ReleaseRecords(group, false);
        std::vector<int32_t> back;
        for (auto& [id, results] : Ledger()) back.insert(back.end(), results.size(), id);
        std::vector<int32_t> want;
        for (int32_t i = 0; i < c.taken; ++i) want.push_back(firstId + i);
        EXPECT_EQ(back, want);
        firstId += 100;
    }
}

// A 510 built at hand-written offsets.
std::vector<uint8_t> CallbackBatch(const std::vector<Pcb>& records) {
    std::vector<uint8_t> m(16 + 288 * records.size(), 0);
    Le32(m.data(), 0, 510);
    Le32(m.data(), 4, static_cast<int32_t>(records.size()));
    for (size_t i = 0; i < records.size(); ++i) {
        auto r = MakePcb(records[i]);
        std::memcpy(m.data() + 16 + 288 * i, r.data(), r.size());
    }
    return m;
}

// At stop every record still held goes back: the list, the callback map
// (due or not), and the idle personal callbacks that a release while the
// dialer runs keeps for another attempt. Each regular record carries the
// low 16 bits of the configured peripheral ID.
TEST_F(CustomerManagerTest, StopReturnsEveryRecordHeldWithThePeripheralID) {
    mgr.SetPeripheralID(0x31389);  // 0x1389 = 5001
    std::vector<uint8_t> batch(16 + 248 * 4, 0);
    Le32(batch.data(), 0, 230);
    Le32(batch.data(), 4, 4);
    Le32(batch.data(), 12, 7);
    Dlr plain;
    plain.id = 1;
    Dlr later = plain;  // regular callbacks: one due tomorrow, one due now
    later.id = 2;
    later.work = 3;
    later.start = kNow + 86400;
    later.end = kNow + 2 * 86400;
    Dlr due = later;
    due.id = 3;
    due.start = kNow - 600;
    Dlr other = plain;
    other.id = 4;
    other.work = 2;
    other.start = kNow + 7200;
    int i = 0;
    for (const Dlr& d : {plain, later, due, other}) {
        auto r = MakeDlr(d);
        std::memcpy(batch.data() + 16 + 248 * i++, r.data(), r.size());
    }
    mgr.HandleMessage(batch.data(), batch.size());
    ASSERT_EQ(group->GetCustomerCount(), 4);
    ASSERT_EQ(group->CallbackMap().size(), 3u);

    CSkillGroup* cb = CSkillGroupManager::Instance()->Get(kCallbackSkillGroupID);
    ASSERT_NE(cb, nullptr);
    cb->PersonalCallbackEnabled = true;
    Pcb p1;
    p1.callbackListId = 501;
    Pcb p2 = p1;
    p2.callbackListId = 502;
    p2.dialingListId = 77;
    auto pcbs = CallbackBatch({p1, p2});
    mgr.HandleMessage(pcbs.data(), pcbs.size());
    ASSERT_EQ(cb->GetCustomerCount(), 2);

    // A release while the dialer runs keeps the personal callbacks.
    mgr.ReleaseAllRecord(cb, 0);
    EXPECT_EQ(cb->GetCustomerCount(), 2);
    EXPECT_TRUE(services.sent.empty());

    mgr.ReleaseAllRecord();  // the stop
    EXPECT_EQ(group->GetCustomerCount(), 0);
    EXPECT_EQ(cb->GetCustomerCount(), 0);
    EXPECT_EQ(group->GetIdleRecords(), 0);
    std::map<int32_t, const std::vector<uint8_t>*> regular, personal;
    for (auto& m : services.sent) {
        if (Rd32(m.data(), 0) == 170) regular[Rd32(m.data(), 272)] = &m;
        if (Rd32(m.data(), 0) == 530) personal[Rd32(m.data(), 232)] = &m;
    }
    ASSERT_EQ(regular.size(), 4u);
    ASSERT_EQ(services.sent.size(), 6u) << "each record once";
    for (auto& [id, m] : regular) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Rd32(m->data(), 12), CallResult::DIALER_FLUSH);
        EXPECT_EQ(Rd32(m->data(), 272 + 220), 5001);
    }
    // A regular callback closed idle names its callback time, in local time.
    time_t start = static_cast<time_t>(later.start);
    struct tm local {};
    ASSERT_NE(localtime_r(&start, &local), nullptr);
    EXPECT_EQ(Rd32(regular[2]->data(), 16), local.tm_year + 1900);
    EXPECT_EQ(Rd32(regular[2]->data(), 24), local.tm_mday);
    EXPECT_EQ(Rd32(regular[2]->data(), 28), local.tm_hour);
    EXPECT_EQ(Rd32(regular[1]->data(), 16), 0);
    ASSERT_EQ(personal.size(), 2u);
    for (auto& [id, m] : personal) EXPECT_EQ(Rd32(m->data(), 12), CallResult::RESERVE_FAIL) << id;
}

}  // namespace

namespace {

using namespace dialertest;

// The record-need scan asks for records while the free ones (idle less
// pre-reserved) are few; more pre-reserved than idle is "few", not a huge
// unsigned number.
TEST_F(CustomerManagerTest, RecordNeedCountsPreReservedBeyondIdleAsFew) {
    struct Case {
        int32_t idle;
        int32_t preReserved;
        bool asks;
    };
    const Case cases[] = {{3, 5, true}, {3, 0, true}, {10, 2, false}};
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(n);
        CSkillGroup* g = MakeGroup(100 + n, SG_MODE_PREVIEW);
        g->Enable();
        g->RecordsToCache = 50;
        g->AgentsLoggedIn = 2;
        g->AgentsAvailable = 2;
        g->AgentPercentage = 100;
        auto batch = Batch(100 + n, 1000 * (n + 1), k.idle);
        mgr.HandleMessage(batch.data(), batch.size());
        g->PreReservedRecordCount = k.preReserved;
        services.sent.clear();
        mgr.OnTick();
        bool asked = false;
        for (auto& m : services.sent)
            asked = asked || (Rd32(m.data(), 0) == 160 && Rd32(m.data(), 16) == 100 + n);
        EXPECT_EQ(asked, k.asks);
        g->PreReservedRecordCount = 0;
        mgr.ReleaseRecords(g, false);
        ++n;
    }
}

// A personal callback that failed to go back and is kept for its retry on
// the resend pass lives on in its group only, never also on the pending list.
TEST_F(CustomerManagerTest, CallbackKeptOnTheResendPassLeavesThePendingList) {
    CSkillGroup* cb = CSkillGroupManager::Instance()->Get(kCallbackSkillGroupID);
    ASSERT_NE(cb, nullptr);
    cb->PersonalCallbackEnabled = false;
    CCustomer* c = NewCallback({});
    c->SetReserveRetryTime(10);
    c->SetCallResults(CallResult::NO_ANSWER, 1);
    services.failSends = true;
    EXPECT_FALSE(mgr.SendCloseRecord(c));
    EXPECT_EQ(mgr.PendingCloseCount(), 1u);

    cb->PersonalCallbackEnabled = true;
    services.failSends = false;
    mgr.OnTick();
    EXPECT_EQ(mgr.PendingCloseCount(), 0u);
    EXPECT_EQ(cb->GetCustomerCount(), 1);
    EXPECT_EQ(c->GetCallResult(), CallResult::IDLE);
    for (auto& m : services.sent) EXPECT_NE(Rd32(m.data(), 0), 530);
    // The group frees it at tear-down; the manager must not free it again.
}

}  // namespace
