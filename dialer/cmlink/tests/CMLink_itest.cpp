// The campaign-manager link against the campaign-manager simulator over the
// real transport: first connection, recovery and side switch, re-registration,
// malformed input from the peer, and shut-down.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialer/cmlink/CDialerHUXRecover.h"
#include "dialer/cmlink/CHUXClient.h"
#include "dialer/cmlink/CHUXSocket.h"
#include "dialer/cmlink/CMMessages.h"
#include "events/HuxEventRecord.h"
#include "hux/tests/HuxTestEnv.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLSinks.h"
#include "logging/tests/OVLTestSupport.h"
#include "testing/peers/CampaignManagerSim.h"

namespace {

using Clock = std::chrono::steady_clock;

// A loopback port nobody listens on right now.
uint16_t FreePort() {
    // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back.
    // The socket is then closed, so the port is free only at that moment and could be taken before
    // the simulator listens on it.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Stands in for the dispatch thread's listener: keeps what it is handed.
class FakeDispatch : public CHUXListener {
public:
    // One entry per record handed to the listener. check holds CMCheckMessage's verdict on the
    // payload, or Ok for link-up and link-down records, which are not checked.
    struct Seen {
        int32_t connection;
        int32_t type;
        uint16_t length;
        CMStatus check;
    };
    explicit FakeDispatch(CEventDistributor* socket) : CHUXListener(socket) {}

    void OnHUXEvent(HuxEventRecord* r) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_seen.push_back(
            {r->m_nConnection, r->MessageType(), r->m_usLength,
             r->MessageType() == HUX_RECORD_LINK_UP || r->MessageType() == HUX_RECORD_LINK_DOWN
                 ? CMStatus::Ok
                 : CMCheckMessage(r->m_payload, r->m_usLength)});
        m_cv.notify_all();
    }
    // Returns a copy taken under the lock, so callers can inspect it while the transport keeps
    // delivering.
    std::vector<Seen> Seen_() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_seen;
    }
    size_t Count(int32_t type) {
        std::lock_guard<std::mutex> lock(m_lock);
        size_t n = 0;
        for (const Seen& s : m_seen) n += s.type == type;
        return n;
    }
    // Waits until at least n records of the type have been seen, woken by each OnHUXEvent, and
    // returns false if ms pass first. Tests use a true result to assert arrival and a false one to
    // assert absence.
    bool WaitCount(int32_t type, size_t n, uint32_t ms) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            size_t c = 0;
            for (const Seen& s : m_seen) c += s.type == type;
            return c >= n;
        });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Seen> m_seen;
};

// Hands the recovery the fake dispatch listener to move between sockets, and records the socket of
// each side switch so tests can compare the list.
class FakeHooks : public CHUXSwitchHooks {
public:
    explicit FakeHooks(CHUXListener* dispatch) : m_dispatch(dispatch) {}
    CHUXListener* DispatchListener() override { return m_dispatch; }
    void OnLinkSwitched(CHUXSocket* socket, CHUXClient*) override {
        std::lock_guard<std::mutex> lock(m_lock);
        switches.push_back(socket);
    }
    std::vector<CHUXSocket*> Switches() {
        std::lock_guard<std::mutex> lock(m_lock);
        return switches;
    }

private:
    CHUXListener* m_dispatch;
    std::mutex m_lock;
    std::vector<CHUXSocket*> switches;
};

// Log lines of every thread (the file sink runs under the library lock).
struct LineSink : OVLLogFileSink {
    std::vector<std::string> lines;
    // Keeps only the first argument of each log record; LinesWith searches these for fixed texts.
    void Append(const OVLRecord& r) override {
        auto args = ovltest::Args(r.bytes);
        if (!args.empty()) lines.push_back(args[0]);
    }
    void CloseForExit() override {}
};

class CMLinkTest : public ::testing::Test {
protected:
    // Each test starts with a freshly reset log library whose file output lands in m_lines, plus
    // two newly picked loopback ports. Neither simulator side listens until the test starts it.
    void SetUp() override {
        hux::test::HuxTestDir();
        OVLLibrary& lib = OVLLibrary::Instance();
        lib.ResetForTesting();
        OVLSetWriteQueueSink(nullptr);
        OVLSetLogFileSink(&m_lines);
        lib.SetProcessName("dialer");
        lib.SetInitialized(true);
        lib.SetDisplayValue(0);
        lib.SetTraceMask(0x40);
        m_portA = FreePort();
        m_portB = FreePort();
        m_sim = std::make_unique<CampaignManagerSim>(CMSimScenario::Default(30, 1, 5));
    }
    // Follows the shut-down order that StoppedSocketReportsNoLinkDown checks: the recovery first,
    // then the sockets. The current link is then cleared, so no pointer to a freed socket or
    // client remains, before the listener and simulator go.
    void TearDown() override {
        m_recover.reset();
        if (m_socketA) m_socketA->Stop();
        if (m_socketB) m_socketB->Stop();
        SetCurrentHUXLink(nullptr, nullptr);
        m_dispatch.reset();
        m_sim.reset();
        OVLSetLogFileSink(nullptr);
        OVLLibrary::Instance().ResetForTesting();
    }

    // Side A always becomes the current link and holds the dispatch listener at first. With withB
    // false, side B stays null for the recovery.
    void MakeSides(bool withB) {
        m_socketA = std::make_shared<CHUXSocket>("127.0.0.1", m_portA);
        m_clientA = std::make_shared<CHUXClient>(m_socketA.get(), 500);
        if (withB) {
            m_socketB = std::make_shared<CHUXSocket>("127.0.0.1", m_portB);
            m_clientB = std::make_shared<CHUXClient>(m_socketB.get(), 500);
        }
        SetCurrentHUXLink(m_socketA.get(), m_clientA.get());
        m_dispatch = std::make_unique<FakeDispatch>(m_socketA.get());
        m_hooks = std::make_unique<FakeHooks>(m_dispatch.get());
    }
    // Tests that do not check tick timing pass 200 ms to keep reconnects quick.
    void StartRecover(int32_t tickMs = kHUXRecoverTickMs) {
        m_recover = std::make_unique<CDialerHUXRecover>(m_socketA, m_clientA, m_socketB, m_clientB,
                                                        m_hooks.get(), tickMs);
    }
    // Side A only, linked up, and the dialer's registration sent on it.
    void RegisterOnSideA() {
        // This void helper uses ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end the
        // test on a failure here.
        ASSERT_TRUE(m_sim->StartSide(CMSimSide::A, m_portA));
        MakeSides(false);
        StartRecover(200);
        ASSERT_TRUE(m_dispatch->WaitCount(HUX_RECORD_LINK_UP, 1, 3000));
        ASSERT_TRUE(m_recover->SendRegisterRequestMsg(CM_DIALER_TYPE_SIP, "dlr1", 0));
    }
    // The link-up record can come before the tick that made the connection
    // has cleared its reconnect flag.
    bool WaitSide(const char* side, uint32_t ms = 3000) {
        // Polls every 10 ms and checks once more at the deadline, so a side set right at the end
        // still counts.
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (std::string(m_recover->GetCurrentSide()) == side) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::string(m_recover->GetCurrentSide()) == side;
    }
    size_t LinesWith(const std::string& text) {
        // Takes the library lock the sink runs under, so the lines are not read while another
        // thread appends.
        std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
        size_t n = 0;
        for (const std::string& l : m_lines.lines) n += l.find(text) != std::string::npos;
        return n;
    }

    LineSink m_lines;
    uint16_t m_portA = 0, m_portB = 0;
    std::unique_ptr<CampaignManagerSim> m_sim;
    std::shared_ptr<CHUXSocket> m_socketA, m_socketB;
    std::shared_ptr<CHUXClient> m_clientA, m_clientB;
    std::unique_ptr<FakeDispatch> m_dispatch;
    std::unique_ptr<FakeHooks> m_hooks;
    std::unique_ptr<CDialerHUXRecover> m_recover;
};

TEST_F(CMLinkTest, SideADownAtStartLinksToBWithinTwoTicks) {
    ASSERT_TRUE(m_sim->StartSide(CMSimSide::B, m_portB));
    MakeSides(true);
    auto t0 = Clock::now();
    StartRecover();
    // The first attempt on A failed in the constructor.
    EXPECT_STREQ(m_recover->GetCurrentSide(), "X");
    EXPECT_EQ(m_dispatch->Count(HUX_RECORD_LINK_UP), 0u);

    // First tick: A again, fails, switch; second tick: B.
    ASSERT_TRUE(m_dispatch->WaitCount(HUX_RECORD_LINK_UP, 1, 9000)) << "no link to side B";
    // t0 was taken before StartRecover, so the failed first attempt on A in the constructor lies
    // inside the measured window.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_LT(took, 7000) << "two ticks of 2 s and the connect attempts";
    EXPECT_GE(took, 3000) << "side B is only tried on the second tick";
    EXPECT_TRUE(WaitSide("B"));
    EXPECT_EQ(GetCurrentHUXSocket(), m_socketB.get());
    EXPECT_EQ(GetCurrentHUXClient(), m_clientB.get());
    EXPECT_EQ(m_hooks->Switches(), std::vector<CHUXSocket*>{m_socketB.get()});
    EXPECT_EQ(m_socketA->ListenerCount(), 0u);
    // The switch moved every listener off A, and B now holds two.
    EXPECT_EQ(m_socketB->ListenerCount(), 2u);
    EXPECT_TRUE(m_sim->WaitUntil([&] { return m_sim->Connections(CMSimSide::B) == 1; }, 2000));
    // The switch to B is logged exactly once.
    EXPECT_EQ(LinesWith("Side CM-A got disconnected, trying with CM-B"), 1u);

    // B drops too: the link-down record, then nobody answers on either side
    // until A comes up.
    m_sim->DropSide(CMSimSide::B);
    ASSERT_TRUE(m_dispatch->WaitCount(HUX_RECORD_LINK_DOWN, 1, 3000));
    // A starts only after the link-down is seen, so the second link-up can only come from the
    // recovery going back to A.
    ASSERT_TRUE(m_sim->StartSide(CMSimSide::A, m_portA));
    ASSERT_TRUE(m_dispatch->WaitCount(HUX_RECORD_LINK_UP, 2, 9000)) << "no link back to side A";
    EXPECT_TRUE(WaitSide("A"));
    EXPECT_EQ(GetCurrentHUXSocket(), m_socketA.get());
    auto seen = m_dispatch->Seen_();
    // seen[0] is the link-up from the first phase: a 12-byte record carrying client B's
    // connection.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, HUX_RECORD_LINK_UP);
    EXPECT_EQ(seen[0].length, 12);
    EXPECT_EQ(seen[0].connection, m_clientB->GetConnection());
}

TEST_F(CMLinkTest, SideDroppedMidRunSwitchesSidesAndRegistersAgain) {
    ASSERT_TRUE(m_sim->StartSide(CMSimSide::A, m_portA));
    ASSERT_TRUE(m_sim->StartSide(CMSimSide::B, m_portB));
    MakeSides(true);
    StartRecover();
    ASSERT_TRUE(m_dispatch->WaitCount(HUX_RECORD_LINK_UP, 1, 3000));
    EXPECT_TRUE(WaitSide("A"));

    // What the configuration listener does on the link-up record.
    ASSERT_TRUE(m_recover->SendRegisterRequestMsg(CM_DIALER_TYPE_SIP, "dlr1", 0));
    // An activation arriving shows the simulator accepted the registration on A.
    ASSERT_TRUE(m_dispatch->WaitCount(CM_MSG_ACTIVATION, 1, 5000)) << "no configuration on A";
    EXPECT_EQ(m_sim->CountOf(CM_MSG_REGISTRATION, CMSimSide::A), 1u);

    m_sim->DropSide(CMSimSide::A);
    ASSERT_TRUE(m_dispatch->WaitCount(HUX_RECORD_LINK_DOWN, 1, 3000));
    // A no longer listens, so the link-up that follows the link-down within 5 s is on B.
    ASSERT_TRUE(m_dispatch->WaitCount(HUX_RECORD_LINK_UP, 2, 5000)) << "no link to side B";
    EXPECT_TRUE(WaitSide("B"));
    EXPECT_EQ(GetCurrentHUXSocket(), m_socketB.get());
    EXPECT_EQ(m_hooks->Switches(), std::vector<CHUXSocket*>{m_socketB.get()});

    ASSERT_TRUE(m_recover->SendRegisterRequestMsg(CM_DIALER_TYPE_SIP, "dlr1", 0));
    ASSERT_TRUE(m_dispatch->WaitCount(CM_MSG_ACTIVATION, 2, 5000)) << "no configuration on B";
    ASSERT_EQ(m_sim->CountOf(CM_MSG_REGISTRATION, CMSimSide::B), 1u);
    // The same registration whatever the side.
    auto received = m_sim->Received();
    std::vector<std::vector<uint8_t>> regs;
    for (const auto& r : received)
        if (r.type == CM_MSG_REGISTRATION) regs.push_back(r.payload);
    ASSERT_EQ(regs.size(), 2u);
    // Byte-for-byte equal payloads show the registration does not depend on the side it goes to.
    EXPECT_EQ(regs[0], regs[1]);
    CMRegistration reg;
    ASSERT_EQ(CMDecodeMessage(regs[1].data(), regs[1].size(), &reg), CMStatus::Ok);
    EXPECT_STREQ(reg.DialerName, "dlr1");
    EXPECT_EQ(reg.ClientType, 10);
    // The line is logged once for each registration sent, one per side.
    EXPECT_GE(LinesWith("Registering with Campaign Manager, status [0]."), 2u);
}

TEST_F(CMLinkTest, OneSideOnlyRetriesItEveryTick) {
    MakeSides(false);
    // Only side A is configured and the simulator is not started: each tick retries A, and the
    // recovery logs that there is no other side.
    StartRecover(200);
    EXPECT_STREQ(m_recover->GetCurrentSide(), "X");
    ASSERT_TRUE(
        m_sim->WaitUntil([&] { return LinesWith("Only one CM info is configured") >= 1; }, 5000));
    EXPECT_STREQ(m_recover->GetCurrentSide(), "X");
    ASSERT_TRUE(m_sim->StartSide(CMSimSide::A, m_portA));
    ASSERT_TRUE(m_dispatch->WaitCount(HUX_RECORD_LINK_UP, 1, 5000));
    EXPECT_TRUE(WaitSide("A"));
    // No switch happened, because there was no other side to switch to.
    EXPECT_TRUE(m_hooks->Switches().empty());
}

TEST_F(CMLinkTest, MalformedMessagesAreDroppedAndTheLinkStaysUp) {
    // The fault is set before registering, so the configuration answered after the registration
    // carries the malformed messages.
    m_sim->SetFault(CMSimFault::MalformedCounts);
    ASSERT_NO_FATAL_FAILURE(RegisterOnSideA());
    // The configuration after the malformed messages still arrives.
    ASSERT_TRUE(m_dispatch->WaitCount(CM_MSG_ACTIVATION, 1, 5000));

    // Wrong lengths on the same link, then a good message.
    for (auto& [name, bytes] : CampaignManagerSim::WrongLengthMessages())
        ASSERT_TRUE(m_sim->SendToSide(CMSimSide::A, bytes)) << name;
    // A valid message sent after the wrong-length ones. Its arrival shows the link survived them,
    // since messages on one connection arrive in order.
    ASSERT_TRUE(m_sim->SendToSide(CMSimSide::A, CMEncodeMessage(CMMakeDialerStatus(4))));
    ASSERT_TRUE(m_dispatch->WaitCount(CM_MSG_DIALER_STATUS, 1, 3000));

    // Record batches whose count runs past the packet go on: the customer
    // manager takes the records inside them. Nothing else malformed does.
    for (const auto& s : m_dispatch->Seen_())
        if (s.type != CM_MSG_CUSTOMER_RECORDS) {
            // Only the customer-records batches may carry a bad check; every other record handed
            // on must be well formed.
            EXPECT_EQ(s.check, CMStatus::Ok) << s.type;
        }
    EXPECT_EQ(m_dispatch->Count(CM_MSG_PORT_MAP), 2u) << "the 30 ports and the end of the map";
    EXPECT_EQ(m_dispatch->Count(CM_MSG_SKILL_GROUPS), 1u);
    EXPECT_EQ(m_dispatch->Count(CM_MSG_CUSTOMER_RECORDS), 2u) << "count 2 and count 0x7fffffff";
    // No link-down, because malformed input is dropped message by message. The two customer-record
    // batches among the malformed counts are passed on rather than logged. With 6 malformed-count
    // and 4 wrong-length messages, for example, 6 - 2 + 4 = 8 drop lines are expected.
    EXPECT_EQ(m_dispatch->Count(HUX_RECORD_LINK_DOWN), 0u);
    // The other malformed counts and wrong lengths are each logged once.
    EXPECT_EQ(LinesWith("HUXReceiveThread(): Dropped message"),
              CampaignManagerSim::MalformedCountMessages().size() - 2 +
                  CampaignManagerSim::WrongLengthMessages().size());
    EXPECT_TRUE(WaitSide("A"));
}

TEST_F(CMLinkTest, FullPayloadArrivesWholeAndOversizeEndsTheLink) {
    ASSERT_TRUE(m_sim->StartSide(CMSimSide::A, m_portA));
    MakeSides(false);
    StartRecover(200);
    ASSERT_TRUE(m_dispatch->WaitCount(HUX_RECORD_LINK_UP, 1, 3000));
    // A payload of exactly CM_MAX_PAYLOAD bytes with type 999 set in its first four bytes; the
    // rest is filler.
    std::vector<uint8_t> big(CM_MAX_PAYLOAD, 0x5a);
    big[0] = 0xe7;  // type 999: no layout, handed on as it came
    big[1] = 0x03;
    big[2] = big[3] = 0;
    // The dialer may see the link before the simulator has filed its end.
    ASSERT_TRUE(m_sim->WaitUntil([&] { return m_sim->Connections(CMSimSide::A) == 1; }, 3000));
    ASSERT_TRUE(m_sim->SendToSide(CMSimSide::A, big));
    ASSERT_TRUE(m_dispatch->WaitCount(999, 1, 3000));
    auto seen = m_dispatch->Seen_();
    // The whole maximum-size payload reaches the listener in one record.
    EXPECT_EQ(seen.back().length, CM_MAX_PAYLOAD);

    // Connection -1 is refused, and so is a payload one byte over the maximum. The exact maximum
    // goes through, and the simulator counts it.
    EXPECT_FALSE(m_socketA->SendMessage(-1, big.data(), 16));
    std::vector<uint8_t> tooBig(CM_MAX_PAYLOAD + 1);
    EXPECT_FALSE(m_socketA->SendMessage(m_clientA->GetConnection(), tooBig.data(),
                                        static_cast<uint32_t>(tooBig.size())));
    EXPECT_TRUE(m_socketA->SendMessage(m_clientA->GetConnection(), big.data(), CM_MAX_PAYLOAD));
    EXPECT_TRUE(m_sim->WaitForCount(999, 1, 3000));

    // A packet longer than a record holds ends the link like a receive
    // error; the next tick connects again.
    big.push_back(0);
    // One byte over the maximum from the peer: the link goes down, the oversize message is never
    // delivered (type 999 is still counted once), and the next 200 ms tick links up again.
    ASSERT_TRUE(m_sim->SendToSide(CMSimSide::A, big));
    ASSERT_TRUE(m_dispatch->WaitCount(HUX_RECORD_LINK_DOWN, 1, 3000));
    EXPECT_EQ(m_dispatch->Count(999), 1u);
    ASSERT_TRUE(m_dispatch->WaitCount(HUX_RECORD_LINK_UP, 2, 3000));
}

TEST_F(CMLinkTest, ReconnectionsDoNotGrowTheReceiveThreadList) {
    ASSERT_TRUE(m_sim->StartSide(CMSimSide::A, m_portA));
    MakeSides(false);
    StartRecover(200);
    // Five drop-and-relisten rounds. The receive thread count must stay at most 2 however many
    // reconnects have happened.
    for (size_t round = 1; round <= 5; ++round) {
        ASSERT_TRUE(m_dispatch->WaitCount(HUX_RECORD_LINK_UP, round, 5000)) << round;
        EXPECT_LE(m_socketA->ReceiveThreadCount(), 2u) << round;
        m_sim->DropSide(CMSimSide::A);
        ASSERT_TRUE(m_dispatch->WaitCount(HUX_RECORD_LINK_DOWN, round, 3000)) << round;
        // The link retries every 200 ms: a retry towards a port nobody
        // listens on can briefly connect the socket to itself and hold the
        // port, so the side is given a few tries to listen again.
        bool listening = false;
        // Retries StartSide every 50 ms for up to 3 s.
        for (auto until = Clock::now() + std::chrono::seconds(3);
             !listening && Clock::now() < until;) {
            listening = m_sim->StartSide(CMSimSide::A, m_portA);
            if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(listening) << round;
    }
    EXPECT_LE(m_socketA->ReceiveThreadCount(), 2u);
}

// A configured dialer that reports itself up again (its CTI side came back)
// is activated again; a dialer going down is not.
TEST_F(CMLinkTest, ADialerBackUpIsActivatedAgain) {
    ASSERT_NO_FATAL_FAILURE(RegisterOnSideA());
    ASSERT_TRUE(m_dispatch->WaitCount(CM_MSG_ACTIVATION, 1, 5000));
    // These messages go from the dialer's own socket to the simulator, as the dialer would report
    // them.
    HUXHANDLE conn = m_clientA->GetConnection();
    // Status 0 is sent before 3, and only one further activation is expected. Waiting for the
    // simulator to count both statuses before the 300 ms check means status 0 was already received
    // when no third activation shows.
    for (int32_t status : {0, 3}) {
        auto bytes = CMEncodeMessage(CMMakeDialerStatus(status));
        ASSERT_TRUE(
            m_socketA->SendMessage(conn, bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
    ASSERT_TRUE(m_dispatch->WaitCount(CM_MSG_ACTIVATION, 2, 5000));
    ASSERT_TRUE(m_sim->WaitForCount(CM_MSG_DIALER_STATUS, 2, 3000));
    EXPECT_FALSE(m_dispatch->WaitCount(CM_MSG_ACTIVATION, 3, 300)) << "status 0 activated";
}

TEST_F(CMLinkTest, RecordsServedOnRequestAndResultsRecorded) {
    ASSERT_TRUE(m_sim->StartSide(CMSimSide::A, m_portA));
    MakeSides(false);
    StartRecover(200);
    ASSERT_TRUE(m_dispatch->WaitCount(HUX_RECORD_LINK_UP, 1, 3000));
    HUXHANDLE conn = m_clientA->GetConnection();
    // The same request sent twice yields batches of three records and then two, from the group's
    // five.
    auto request = CMEncodeMessage(CMMakeRecordRequest(3, 5000));
    ASSERT_TRUE(
        m_socketA->SendMessage(conn, request.data(), static_cast<uint32_t>(request.size())));
    ASSERT_TRUE(
        m_socketA->SendMessage(conn, request.data(), static_cast<uint32_t>(request.size())));
    // Five records in the group: three, then two.
    ASSERT_TRUE(m_dispatch->WaitCount(CM_MSG_CUSTOMER_RECORDS, 2, 3000));

    // A one-record result for dialing-list id 2; the simulator must store it with its call result
    // and record intact.
    CMCustomerResult result;
    result.MessageType = CM_MSG_CUSTOMER_RESULT;
    result.Count = 1;
    result.ClientType = CM_CLIENT_TYPE_DIALER;
    result.CallResult = 9;  // BUSY
    result.SkillGroupID = 5000;
    CMDialingListRecord rec;
    rec.DialingListId = 2;
    CMEncode(rec, result.Record);
    auto bytes = CMEncodeMessage(result);
    ASSERT_TRUE(m_socketA->SendMessage(conn, bytes.data(), static_cast<uint32_t>(bytes.size())));
    ASSERT_TRUE(m_sim->WaitForCount(CM_MSG_CUSTOMER_RESULT, 1, 3000));
    auto results = m_sim->Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].CallResult, 9);
    CMDialingListRecord back;
    CMDecode(results[0].Record, &back);
    EXPECT_EQ(back.DialingListId, 2);

    // An empty group answers with an empty batch.
    ASSERT_TRUE(
        m_socketA->SendMessage(conn, request.data(), static_cast<uint32_t>(request.size())));
    // A third request finds the group empty and gets a batch with no records.
    ASSERT_TRUE(m_dispatch->WaitCount(CM_MSG_CUSTOMER_RECORDS, 3, 3000));
    auto seen = m_dispatch->Seen_();
    std::vector<uint16_t> lengths;
    for (const auto& x : seen)
        if (x.type == CM_MSG_CUSTOMER_RECORDS) lengths.push_back(x.length);
    // Each batch is a 16-byte header plus 248 bytes per record: 3 records give 760, 2 give 512,
    // and none gives 16.
    EXPECT_EQ(lengths, (std::vector<uint16_t>{16 + 3 * 248, 16 + 2 * 248, 16}));
}

TEST_F(CMLinkTest, SilentAndSlowCampaignManagers) {
    // With Silence, the registration still reaches the simulator, but no configuration comes back
    // within 500 ms.
    m_sim->SetFault(CMSimFault::Silence);
    ASSERT_NO_FATAL_FAILURE(RegisterOnSideA());
    ASSERT_TRUE(m_sim->WaitForCount(CM_MSG_REGISTRATION, 1, 3000));
    EXPECT_FALSE(m_dispatch->WaitCount(CM_MSG_DIALER_CONFIG, 1, 500)) << "silence means silence";

    // With a 700 ms delay before answering, the configuration arrives at least 650 ms after the
    // registration, allowing for timer slack. The delay causes no link-down.
    m_sim->SetFault(CMSimFault::SlowAnswer, 700);
    auto t0 = Clock::now();
    ASSERT_TRUE(m_recover->SendRegisterRequestMsg(CM_DIALER_TYPE_SIP, "dlr1", 0));
    ASSERT_TRUE(m_dispatch->WaitCount(CM_MSG_DIALER_CONFIG, 1, 5000));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(650));
    EXPECT_EQ(m_dispatch->Count(HUX_RECORD_LINK_DOWN), 0u);
}

TEST_F(CMLinkTest, StoppedSocketReportsNoLinkDown) {
    ASSERT_TRUE(m_sim->StartSide(CMSimSide::A, m_portA));
    MakeSides(false);
    StartRecover(200);
    ASSERT_TRUE(m_dispatch->WaitCount(HUX_RECORD_LINK_UP, 1, 3000));
    // The shut-down order: the recovery first, then the sockets.
    m_recover.reset();
    // Once the recovery is destroyed, socket A keeps one listener. Stopping the socket then ends
    // every receive thread and reports no link-down.
    EXPECT_EQ(m_socketA->ListenerCount(), 1u) << "the recovery left the socket";
    m_socketA->Stop();
    EXPECT_EQ(m_socketA->ReceiveThreadCount(), 0u);
    EXPECT_EQ(m_dispatch->Count(HUX_RECORD_LINK_DOWN), 0u);
}

}  // namespace
