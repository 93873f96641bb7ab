// The media-routing manager against the peripheral simulator over loopback:
// the session, reservations and target requests, and the faults of a
// misbehaving peripheral. The manager's clock is driven by the test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mediarouting/CMRManager.h"
#include "mediarouting/MRTrace.h"
#include "mediarouting/MRWire.h"
#include "testing/peers/MediaRoutingSim.h"

using namespace std::chrono_literals;

namespace {

// Polls the predicate every 2 ms until it holds or the limit has passed, and returns false only on
// time-out. The predicate is checked once more after each sleep, so a condition that becomes true
// during the last sleep still counts. One that is already true returns at once without sleeping.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Keeps only hex digit characters, so the spaces between bytes and the splitting of the text
// across literals do not matter. It then reads them in pairs. An odd digit left at the end is
// dropped: "0A 1" gives the digits "0A1" and the single byte 0x0A.
std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Keeps every event the manager reports, under a mutex, so the test thread can read while events
// are still being added.
class RecordingListener : public MRListener {
public:
    int OnMediaRoutingEvent(const MREventRecord& record) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back(record);
        return 1;
    }
    // Returns a copy, so callers can loop over it without holding the lock.
    std::vector<MREventRecord> Events() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    size_t Count(uint8_t kind) const {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        // The comparison adds 1 for each matching event and 0 for the rest.
        for (const auto& e : m_events) n += e.kind == kind;
        return n;
    }
    // The first event of the kind, waiting for it.
    bool WaitFor(uint8_t kind, MREventRecord* out = nullptr,
                 std::chrono::milliseconds limit = 5000ms) const {
        // Waits on the count, then locks again to copy the first matching event. Events are only
        // ever appended, so the first match stays the same between the two steps. Because events
        // are never cleared, a second wait for the same kind in one test returns the earlier event
        // at once.
        const bool ok = WaitUntil([&] { return Count(kind) > 0; }, limit);
        if (ok && out) {
            std::lock_guard<std::mutex> g(m_lock);
            for (const auto& e : m_events)
                if (e.kind == kind) {
                    *out = e;
                    break;
                }
        }
        return ok;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_lock;
    std::vector<MREventRecord> m_events;
};

// Collects the manager's trace lines from the moment it is built. It must be constructed before
// the action whose trace is checked, because earlier lines are never seen.
class TraceLines {
public:
    TraceLines() {
        MRSetTraceObserver([this](const std::string& line) {
            std::lock_guard<std::mutex> g(m_lock);
            m_lines.push_back(line);
        });
    }
    // Sets the observer back to null, so the callback that captured this object is not left
    // installed after it is destroyed.
    ~TraceLines() { MRSetTraceObserver(nullptr); }
    bool Contains(const std::string& part) const {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& l : m_lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Decodes a captured frame into message type M. A decode failure is a non-fatal expectation that
// prints the decoder's errors. The message is still returned, so the caller's field checks go on
// and report too.
template <class M>
std::unique_ptr<M> Decoded(const MRSimFrame& f) {
    auto msg = std::make_unique<M>();
    std::string errors;
    EXPECT_TRUE(msg->Decode(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()), errors))
        << errors;
    return msg;
}

class MediaRoutingTest : public ::testing::Test {
protected:
    // Passed to Configure as the task time-out, counted in ticks. A task left unanswered times out
    // on the eighth tick, as the reservation and queued-target tests show.
    static constexpr uint8_t kTaskTimeout = 8;

    void SetUp() override {
        // With SIGPIPE ignored, a write to a socket the other side has closed returns an error
        // instead of ending the test process.
        signal(SIGPIPE, SIG_IGN);
        // CMRTask keeps static state, such as the routing-enabled flag queried through the class.
        // Resetting it stops one test's session from leaking into the next.
        CMRTask::ResetSharedValues();
    }
    // Each side is optional: a test may fail before creating it, or may already have reset it
    // itself.
    void TearDown() override {
        if (m_sim) m_sim->Close();
        if (m_mgr) m_mgr->Shutdown();
    }

    // Defaults to the loopback address. Waiting for a non-zero LocalPort ensures the listener is
    // bound before Options() copies that port for the simulator.
    void StartManager(MRLinkSettings settings = {}, uint8_t secure = 0) {
        m_mgr = std::make_unique<CMRManager>(&m_listener, 0);
        if (settings.listenAddress.empty()) settings.listenAddress = "127.0.0.1";
        m_mgr->SetLinkSettings(settings);
        ASSERT_TRUE(m_mgr->Configure(0, 5000, 1, kTaskTimeout, secure));
        ASSERT_TRUE(m_mgr->Activate());
        ASSERT_TRUE(WaitUntil([&] { return m_mgr->LocalPort() != 0; }))
            << "the manager never listened";
    }
    // Only valid after StartManager, since it reads the manager's bound port.
    MRSimOptions Options() {
        MRSimOptions o;
        o.port = m_mgr->LocalPort();
        return o;
    }
    // Connects the simulator and waits for the manager to report the VQR as connected.
    void Connect(MRSimOptions o) {
        m_sim = std::make_unique<MediaRoutingSim>(o);
        ASSERT_TRUE(m_sim->Connect()) << "the simulator could not connect";
        ASSERT_TRUE(m_listener.WaitFor(MR_VQR_CONNECTED)) << "no VQR_CONNECTED";
    }
    // Manager and simulator with an open session and routing enabled.
    void StartSession(MRSimOptions o) {
        // Without enableRouting this returns with an open session but routing off. The
        // queued-target tests rely on that state.
        Connect(o);
        ASSERT_TRUE(m_sim->OpenSession()) << "the session did not open";
        if (o.enableRouting) {
            ASSERT_TRUE(WaitUntil([] { return CMRTask::IsRoutingEnabled(); }));
        }
    }
    void StartSession() {
        StartManager();
        StartSession(Options());
    }
    // The target is taken before posting, so it counts only these ticks: with 10 handled, Tick(3)
    // waits for 13. Waiting for them to be handled means every later assertion sees what the ticks
    // did.
    void Tick(int n) {
        const uint64_t target = m_mgr->GetTicksHandled() + static_cast<uint64_t>(n);
        for (int i = 0; i < n; ++i) m_mgr->PostTick();
        ASSERT_TRUE(WaitUntil([&] { return m_mgr->GetTicksHandled() >= target; }))
            << "ticks not handled";
    }
    // A missing event is a non-fatal failure, and the default-constructed record is returned so
    // the test can continue.
    MREventRecord Wait(uint8_t kind) {
        MREventRecord r;
        EXPECT_TRUE(m_listener.WaitFor(kind, &r)) << "no event " << MREventKindName(kind);
        return r;
    }

    RecordingListener m_listener;
    std::unique_ptr<CMRManager> m_mgr;
    std::unique_ptr<MediaRoutingSim> m_sim;
};

}  // namespace

// ---- the session ------------------------------------------------------------------

TEST_F(MediaRoutingTest, OpenAnswersStatusZeroAndRegistersTheCampaignVariables) {
    // Routing stays off so that only the open answer and the variable registration are in play.
    StartManager();
    MRSimOptions o = Options();
    o.enableRouting = false;
    Connect(o);
    // Invoke ID 41 and a heartbeat interval of 10000 ms, which the idle limit checked at the end
    // derives from.
    ASSERT_TRUE(m_sim->SendOpenReq(41, 10000, 1));
    MRSimFrame resp, reg;
    // WaitFor takes a frame type and the number of such frames the simulator must have received.
    // Type 1002 is decoded as the open response.
    ASSERT_TRUE(m_sim->WaitFor(1002, 1, &resp));
    auto open = Decoded<Msg_OpenResp>(resp);
    EXPECT_EQ(open->GetInvokeID(), 41);
    EXPECT_EQ(open->GetStatus(), 0);
    EXPECT_EQ(open->GetVersionNumber(), o.version);
    // The registration follows the open answer and takes invoke ID 1. That is why the first task
    // later gets dialogue 2.
    ASSERT_TRUE(m_sim->WaitFor(1111, 1, &reg));
    const std::vector<uint8_t> golden = Hex(
        "00 00 00 EC 00 00 04 57"        // body length 236, MR_REGISTER_VARIABLES_REQ
        "00 00 00 01 03 FF 00 07 00 00"  // InvokeID 1, mask 1023, 7 scalars, no array entries
        "52 1C 51 4D 43 61 6D 70 61 69 67 6E 00 53 63 61 6C 61 72 51 4D 43 61 6D 70 61 69 67 6E 00"
        "52 26 51 4D 41 63 63 6F 75 6E 74 4E 75 6D 62 65 72 00 53 63 61 6C 61 72 51 4D 41 63 63 6F "
        "75 6E 74 4E 75 6D "
        "62 65 72 00"
        "52 1E 51 4D 42 75 64 64 79 4E 61 6D 65 00 53 63 61 6C 61 72 51 4D 42 75 64 64 79 4E 61 6D "
        "65 00"
        "52 1C 51 4D 52 65 73 70 6F 6E 73 65 00 53 63 61 6C 61 72 51 4D 52 65 73 70 6F 6E 73 65 00"
        "52 18 51 4D 53 74 61 74 75 73 00 53 63 61 6C 61 72 51 4D 53 74 61 74 75 73 00"
        "52 24 51 4D 44 69 61 6C 65 64 4C 69 73 74 49 44 00 53 63 61 6C 61 72 51 4D 44 69 61 6C 65 "
        "64 4C 69 73 74 49 "
        "44 00"
        "52 1C 51 4D 54 69 6D 65 5A 6F 6E 65 00 53 63 61 6C 61 72 51 4D 54 69 6D 65 5A 6F 6E 65 "
        "00");
    EXPECT_EQ(reg.bytes, golden);
    EXPECT_TRUE(WaitUntil([&] { return m_mgr->IsSessionOpen(); }));
    EXPECT_EQ(m_mgr->GetIdleLimit(), 30u);  // three 10 s intervals in 1 s ticks
}

TEST_F(MediaRoutingTest, OpenWithAnotherRevisionOrUndecodableIsRefusedWithItsStatus) {
    StartManager();
    MRSimOptions o = Options();
    Connect(o);
    // The revision sent, whether the body is cut short, and the status expected back. Rev 3 cut
    // gives 9, but rev 7 cut gives 5. A wrong revision is reported even when the body would also
    // fail to decode.
    struct Case {
        int16_t rev;
        bool cut;
        int32_t status;
    } cases[] = {{2, false, 5}, {4, false, 5}, {3, true, 9}, {7, true, 5}};
    size_t answers = 0;
    for (const auto& c : cases) {
        Msg_OpenReq req;
        req.SetInvokeID(9);
        req.SetHeartbeatInterval(10000);
        req.SetMsgInterfaceRev(c.rev);
        req.SetHostname("vqr");
        req.SetVersionNumber("v");
        // Room for the body plus the 8-byte header that holds the body length and the type.
        std::vector<uint8_t> bytes(req.GetMessageLength() + 8);
        std::string errors;
        ASSERT_TRUE(req.Encode(bytes.data(), static_cast<uint32_t>(bytes.size()), errors));
        // Drops the last two bytes and rewrites the body-length field to match. The frame stays
        // well framed, so the failure is in decoding the text rather than in reading the frame.
        if (c.cut) {  // the version text ends early
            bytes.resize(bytes.size() - 2);
            mrwire::PutU32(bytes.data(), static_cast<uint32_t>(bytes.size() - 8));
        }
        ASSERT_TRUE(m_sim->SendRaw(bytes));
        MRSimFrame resp;
        // Each case waits for one more 1002 frame than the case before it, which pairs each
        // refusal with its own answer.
        ASSERT_TRUE(m_sim->WaitFor(1002, ++answers, &resp)) << "rev " << c.rev;
        auto open = Decoded<Msg_OpenResp>(resp);
        EXPECT_EQ(open->GetStatus(), c.status) << "rev " << c.rev;
        EXPECT_EQ(open->GetInvokeID(), 9);
    }
    // None of the refusals may open a session or set off the registration.
    EXPECT_FALSE(m_mgr->IsSessionOpen());
    EXPECT_EQ(m_sim->Count(1111), 0u) << "variables registered without a session";
}

TEST_F(MediaRoutingTest, HeartbeatsAreAnsweredWithOrWithoutASession) {
    StartManager();
    Connect(Options());
    ASSERT_TRUE(m_sim->SendHeartbeatReq(77));
    MRSimFrame f;
    ASSERT_TRUE(m_sim->WaitFor(1006, 1, &f));
    auto resp = Decoded<Msg_HeartbeatResp>(f);
    EXPECT_EQ(resp->GetInvokeID(), 77);
    uint32_t low, high;
    int16_t bias;
    resp->GetTimeStamp(low, high, bias);
    EXPECT_GT(high, 0u) << "the time stamp is now as a FILETIME";

    // Opens and then closes a session to show that heartbeats are still answered after it.
    ASSERT_TRUE(m_sim->OpenSession());
    ASSERT_TRUE(m_sim->SendCloseReq(5, 0));
    ASSERT_TRUE(m_sim->WaitFor(1004, 1));
    EXPECT_FALSE(m_mgr->IsSessionOpen());
    ASSERT_TRUE(m_sim->SendHeartbeatReq(78));
    ASSERT_TRUE(m_sim->WaitFor(1006, 2));
    // Forty ticks is more than the 30 a 10 s interval gives in the open test.
    Tick(40);  // no idle time-out without a session
    EXPECT_TRUE(m_sim->IsConnected());
}

TEST_F(MediaRoutingTest, IdleSessionIsDroppedAfterThreeIntervalsAndReportedOnce) {
    StartManager();
    MRSimOptions o = Options();
    // The three ticks follow the same rule as in the open test: three times the interval, in 1 s
    // ticks.
    o.heartbeatIntervalMs = 1000;  // a limit of 3 ticks
    StartSession(o);
    ASSERT_TRUE(WaitUntil([&] { return m_mgr->IsSessionOpen(); }));
    // Three idle ticks reach the limit without dropping the session.
    Tick(3);
    ASSERT_TRUE(m_sim->SendHeartbeatReq(1));  // a frame restarts the count
    ASSERT_TRUE(m_sim->WaitFor(1006, 1));
    // Counting again from the heartbeat, three ticks still leave the link up. The fourth tick
    // drops it, so the drop comes on the tick after the limit is reached.
    Tick(3);
    EXPECT_TRUE(m_sim->IsConnected());
    Tick(1);
    EXPECT_TRUE(m_sim->WaitDisconnected()) << "the idle session was not dropped";
    Wait(MR_VQR_DISCONNECTED);
    // The pause and the extra tick give a late second disconnect report time to show before the
    // count is checked.
    std::this_thread::sleep_for(200ms);
    Tick(1);
    EXPECT_EQ(m_listener.Count(MR_VQR_DISCONNECTED), 1u);
}

TEST_F(MediaRoutingTest, TinyOrNegativeHeartbeatIntervalsGiveAOneTickFloor) {
    // Each interval gets a fresh manager and session within this one test.
    for (int32_t interval : {100, -5000, INT_MAX}) {
        StartManager();
        MRSimOptions o = Options();
        o.heartbeatIntervalMs = interval;
        StartSession(o);
        ASSERT_TRUE(WaitUntil([&] { return m_mgr->IsSessionOpen(); }));
        // Computed in 64 bits, so INT_MAX * 3 does not overflow. 100 gives 300 / 1000 = 0, raised
        // to the floor of 1. -5000 takes the non-positive branch and gives 1. INT_MAX gives
        // 6442450941 / 1000 = 6442450.
        const uint64_t expected =
            interval > 0 ? std::max<uint64_t>(1, uint64_t(interval) * 3 / 1000) : 1;
        EXPECT_EQ(m_mgr->GetIdleLimit(), expected) << interval;
        // SetUp and TearDown run once per test, not per iteration. Each iteration therefore
        // closes, shuts down, frees and resets the shared values itself before the next
        // StartManager.
        m_sim->Close();
        m_mgr->Shutdown();
        m_sim.reset();
        m_mgr.reset();
        CMRTask::ResetSharedValues();
    }
}

TEST_F(MediaRoutingTest, AVqrThatNeverOpensLosesTheSlot) {
    StartManager();
    // A connection that has not opened a session is allowed two ticks.
    m_mgr->SetOpenWaitTicks(2);
    Connect(Options());
    Tick(1);
    EXPECT_TRUE(m_sim->IsConnected());
    // Unlike the idle case, the drop comes on the tick that reaches the wait count: one tick keeps
    // the link, the second ends it.
    Tick(1);
    EXPECT_TRUE(m_sim->WaitDisconnected()) << "a silent VQR kept the connection";
}

TEST_F(MediaRoutingTest, OnlyAnAllowedAddressGetsTheConnection) {
    MRLinkSettings s;
    // Only an address other than loopback is allowed, so the simulator, which connects over
    // loopback, is refused.
    s.allowedPeers = {"10.1.2.3"};
    StartManager(s);
    MRSimOptions o = Options();
    MediaRoutingSim stranger(o);
    // The TCP connect itself succeeds; the refusal shows as the manager closing it, with no
    // connected event.
    ASSERT_TRUE(stranger.Connect());
    EXPECT_TRUE(stranger.WaitDisconnected()) << "a stranger kept the slot";
    EXPECT_EQ(m_listener.Count(MR_VQR_CONNECTED), 0u);
    stranger.Close();
}

// ---- reservations and targets ------------------------------------------------------------

TEST_F(MediaRoutingTest, ReservationGivesTheListenerItsAgent) {
    // Uses the simulator's default answer, which names agent 5001 and label "1234".
    StartSession();
    ASSERT_TRUE(m_mgr->ReserveAgentFromService("Sales", 12, 44));
    auto r = Wait(MR_AGENT_RESERVED);
    EXPECT_EQ(r.Port(), 12);
    EXPECT_EQ(r.Agent(), 5001);
    EXPECT_EQ(r.SkillGroup(), 44) << "the group asked for, carried as the preferred agent";
    EXPECT_EQ(r.Label(), "1234");
    auto tasks = m_sim->NewTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].scriptSelector, "Sales");
    EXPECT_EQ(tasks[0].preferredAgent, 44);
    EXPECT_FALSE(tasks[0].hasPhoneNumber);
    EXPECT_EQ(tasks[0].dialogueID, 2) << "the registration took 1";
    EXPECT_EQ(m_mgr->GetTaskCount(), 1);
    // A reserved task runs out after the task time-out.
    Tick(kTaskTimeout - 1);
    EXPECT_EQ(m_listener.Count(MR_RESERVATION_TIMEOUT), 0u);
    Tick(1);
    EXPECT_EQ(Wait(MR_RESERVATION_TIMEOUT).Port(), 12);
    EXPECT_EQ(m_mgr->GetTaskCount(), 0);
}

// The dialer's skill-group mismatch needs an answer naming another group
// than the one asked for: queued, by default, or sent by hand, where an
// answer without a group of its own takes the one its task asked for.
TEST_F(MediaRoutingTest, AnAnswerCanNameAnotherSkillGroupThanAskedFor) {
    StartSession();
    MRSimAnswer other;
    other.skillGroup = 9;
    // The queued answer serves port 1, and the default answer set next serves port 2. Both name
    // group 9, not the groups 44 and 45 that were asked for.
    m_sim->QueueAnswer(other);
    ASSERT_TRUE(m_mgr->ReserveAgentFromService("Sales", 1, 44));
    ASSERT_TRUE(WaitUntil([&] { return m_listener.Count(MR_AGENT_RESERVED) == 1; }));
    m_sim->SetDefaultAnswer(other);
    ASSERT_TRUE(m_mgr->ReserveAgentFromService("Sales", 2, 45));
    ASSERT_TRUE(WaitUntil([&] { return m_listener.Count(MR_AGENT_RESERVED) == 2; }));
    // With the simulator silent, the third answer is sent by hand.
    m_sim->SetFault(MRSimFault::Silence);
    ASSERT_TRUE(m_mgr->ReserveAgentFromService("Sales", 3, 46));
    // Waiting for the third 1100 frame ensures NewTasks().back() is port 3's task.
    ASSERT_TRUE(m_sim->WaitFor(1100, 3));
    // An answer with no group set, so the port gets the 46 its task asked for.
    ASSERT_TRUE(m_sim->SendDoThisWithTask(m_sim->NewTasks().back().dialogueID, MRSimAnswer{}));
    ASSERT_TRUE(WaitUntil([&] { return m_listener.Count(MR_AGENT_RESERVED) == 3; }));

    std::map<int32_t, int32_t> groupOfPort;
    for (const MREventRecord& e : m_listener.Events())
        if (e.kind == MR_AGENT_RESERVED) groupOfPort[e.Port()] = e.SkillGroup();
    EXPECT_EQ(groupOfPort, (std::map<int32_t, int32_t>{{1, 9}, {2, 9}, {3, 46}}));
}

TEST_F(MediaRoutingTest, AgentsAreNamedInTurn) {
    StartSession();
    MRSimAnswer answer;
    // With three agents, the simulator names 5001, 5002 and 5003, then starts again at 5001 for
    // the fourth port.
    answer.agentCount = 3;
    m_sim->SetDefaultAnswer(answer);
    // One at a time, so that the answers come in the order of the ports.
    for (int32_t port = 1; port <= 4; ++port) {
        ASSERT_TRUE(m_mgr->ReserveAgentFromService("Sales", port, -1));
        ASSERT_TRUE(WaitUntil([&] { return m_listener.Count(MR_AGENT_RESERVED) == size_t(port); }));
    }
    std::vector<int32_t> agents;
    for (const MREventRecord& e : m_listener.Events())
        if (e.kind == MR_AGENT_RESERVED) agents.push_back(e.Agent());
    EXPECT_EQ(agents, (std::vector<int32_t>{5001, 5002, 5003, 5001}));
}

// Asked together, the requests reach the simulator several to a segment,
// and it answers them together: each port still hears its own agent once.
TEST_F(MediaRoutingTest, ReservationsAskedTogetherAreEachAnsweredOnce) {
    StartSession();
    MRSimAnswer answer;
    // One agent per port, so 300 distinct agents show that no answer was given twice or to the
    // wrong port.
    answer.agentCount = 300;
    m_sim->SetDefaultAnswer(answer);
    constexpr int32_t kPorts = 300;
    for (int32_t port = 1; port <= kPorts; ++port)
        ASSERT_TRUE(m_mgr->ReserveAgentFromService("Sales", port, -1));
    ASSERT_TRUE(WaitUntil([&] { return m_listener.Count(MR_AGENT_RESERVED) == size_t(kPorts); }))
        << m_listener.Count(MR_AGENT_RESERVED) << " of " << kPorts << " answered";
    std::set<int32_t> ports, agents;
    for (const MREventRecord& e : m_listener.Events())
        if (e.kind == MR_AGENT_RESERVED) {
            ports.insert(e.Port());
            agents.insert(e.Agent());
        }
    EXPECT_EQ(ports.size(), size_t(kPorts));
    EXPECT_EQ(agents.size(), size_t(kPorts));
    // Reserved tasks stay counted until they are released or time out, so all 300 remain.
    EXPECT_EQ(m_mgr->GetTaskCount(), kPorts);
}

// The link drops while reservations asked together are on their way: each
// port hears of the failure exactly once, whether its request was already
// out, held back for the burst or not yet handled.
TEST_F(MediaRoutingTest, ReservationsAskedTogetherAsTheLinkDropsEachFailOnce) {
    StartSession();
    m_sim->SetFault(MRSimFault::DisconnectMidTask);
    constexpr int32_t kPorts = 300;
    for (int32_t port = 1; port <= kPorts; ++port)
        ASSERT_TRUE(m_mgr->ReserveAgentFromService("Sales", port, -1));
    // At least rather than exactly, so extra reports still end the wait and are caught by the
    // counts below.
    ASSERT_TRUE(WaitUntil([&] { return m_listener.Count(MR_RESERVATION_FAIL) >= size_t(kPorts); }))
        << m_listener.Count(MR_RESERVATION_FAIL) << " of " << kPorts << " failed";
    std::this_thread::sleep_for(100ms);  // time for a second report to show
    std::multiset<int32_t> ports;
    // Reservations count too, so a port that got an agent and then also failed is counted twice.
    // The multiset size then shows duplicates, and the set size shows ports that were missed.
    for (const MREventRecord& e : m_listener.Events())
        if (e.kind == MR_RESERVATION_FAIL || e.kind == MR_AGENT_RESERVED) ports.insert(e.Port());
    EXPECT_EQ(ports.size(), size_t(kPorts));
    EXPECT_EQ(std::set<int32_t>(ports.begin(), ports.end()).size(), size_t(kPorts));
    EXPECT_EQ(m_mgr->GetTaskCount(), 0);
}

TEST_F(MediaRoutingTest, ReservationFailureGivesItsReason) {
    StartSession();
    MRSimAnswer fail;
    fail.fail = true;
    // A reason the trace has no name for, as the trace check below shows.
    fail.reason = 250;
    m_sim->QueueAnswer(fail);
    // Built before the reservation, so the failure's trace line is captured.
    TraceLines trace;
    m_mgr->ReserveAgentFromService("Sales", 3, -1);
    auto r = Wait(MR_RESERVATION_FAIL);
    EXPECT_EQ(r.Port(), 3);
    EXPECT_EQ(r.Reason(), 250);
    EXPECT_TRUE(trace.Contains("Reason: [Unknown]."));
    EXPECT_TRUE(WaitUntil([&] { return m_mgr->GetTaskCount() == 0; }));
}

TEST_F(MediaRoutingTest, CancelSendsTerminateDialogueForTheUnansweredTask) {
    StartSession();
    // The simulator takes the request but never answers, which leaves the task waiting.
    m_sim->SetFault(MRSimFault::Silence);
    m_mgr->ReserveAgentFromService("Sales", 6, -1);
    ASSERT_TRUE(m_sim->WaitFor(1100, 1));
    const int32_t dialogue = m_sim->NewTasks()[0].dialogueID;
    m_mgr->CancelReservation(6);
    MRSimFrame f;
    ASSERT_TRUE(m_sim->WaitFor(1105, 1, &f));
    auto req = Decoded<Msg_TerminateDialogueReq>(f);
    EXPECT_EQ(req->GetDialogueID(), dialogue);
    // Registration took invoke ID 1 and the task 2, so the terminate request is expected to take
    // 3.
    EXPECT_EQ(req->GetInvokeID(), dialogue + 1);
    EXPECT_EQ(req->GetSendSeqNo(), 2) << "the NEW_TASK's 1, plus one";
    EXPECT_EQ(req->GetReason(), 0);
    // The simulator's TERMINATE_DIALOGUE_RESP ends the task.
    EXPECT_TRUE(WaitUntil([&] { return m_mgr->GetTaskCount() == 0; }));
}

TEST_F(MediaRoutingTest, TargetRequestCarriesThePhoneNumberAndVariables) {
    StartSession();
    // Chained a then b, so b arrives as the second variable.
    Element_ECCValue a("QMCampaign", "Spring"), b("QMAccountNumber", "A-17");
    a.SetNext(&b);
    MRSimAnswer target;
    target.label = "8005550100";
    m_sim->QueueAnswer(target);
    ASSERT_TRUE(m_mgr->RequestTargetFromService("Transfer", "5551234", 4, -1, &a));
    a.SetNext(nullptr);
    auto r = Wait(MR_TARGET_ACQUIRED);
    EXPECT_EQ(r.Port(), 4);
    // 150000 is the high part of the task ID the simulator gives in its answers.
    EXPECT_EQ(r.TaskIdHigh(), 150000);
    EXPECT_EQ(r.Label(), "8005550100");
    auto tasks = m_sim->NewTasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].phoneNumber, "5551234");
    ASSERT_EQ(tasks[0].variables.size(), 2u);
    EXPECT_EQ(tasks[0].variables[1].first, "QMAccountNumber");
    EXPECT_EQ(tasks[0].variables[1].second, "A-17");
    // Releasing the port's task brings the task count back to zero.
    ASSERT_TRUE(m_mgr->ReleaseTask(4));
    EXPECT_TRUE(WaitUntil([&] { return m_mgr->GetTaskCount() == 0; }));
}

TEST_F(MediaRoutingTest, QueuedTargetIsSentWhenRoutingComesUp) {
    StartManager();
    MRSimOptions o = Options();
    // Routing stays off, so the target request is held as pending.
    o.enableRouting = false;
    StartSession(o);
    TraceLines trace;
    m_mgr->RequestTargetFromService("Transfer", "5559876", 8, -1, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return m_mgr->GetPendingTasks() == 1; }));
    EXPECT_FALSE(trace.Contains("5559876")) << "a phone number was logged outside the trace mask";
    // These five ticks count toward the task's time-out once it is answered.
    Tick(5);
    ASSERT_TRUE(m_sim->SendRoutingEnabled());
    EXPECT_EQ(Wait(MR_TARGET_ACQUIRED).Port(), 8);
    EXPECT_EQ(m_mgr->GetPendingTasks(), 0);
    // Ticks spent queued count against the acquired state: 5 + 3 = 8.
    Tick(2);
    EXPECT_EQ(m_listener.Count(MR_TARGET_ACQUISITION_TIMEOUT), 0u);
    Tick(1);
    EXPECT_EQ(Wait(MR_TARGET_ACQUISITION_TIMEOUT).Port(), 8);
}

// ---- faults: no task vanishes without a report ---------------------------------------------

TEST_F(MediaRoutingTest, RequestsWithoutALinkOrRoutingFailAtOnce) {
    // No simulator is connected, so no session exists. The failure comes at once with reason 202,
    // the same reason the fault cases expect when routing is off or the link drops.
    StartManager();
    m_mgr->ReserveAgentFromService("Sales", 1, -1);
    auto r = Wait(MR_RESERVATION_FAIL);
    EXPECT_EQ(r.Port(), 1);
    EXPECT_EQ(r.Reason(), 202);
}

// One fault, which request to make, and the event kind and reason the port should then get.
struct FaultCase {
    const char* name;
    MRSimFault fault;
    bool target;
    uint8_t expectedKind;
    int32_t expectedReason;
};

class MediaRoutingFaultTest : public MediaRoutingTest,
                              public ::testing::WithParamInterface<FaultCase> {};

TEST_P(MediaRoutingFaultTest, TheAffectedPortHearsOfTheFailure) {
    const FaultCase& c = GetParam();
    StartSession();
    m_sim->SetFault(c.fault);
    if (c.target)
        m_mgr->RequestTargetFromService("Transfer", "5551234", 21, -1, nullptr);
    else
        m_mgr->ReserveAgentFromService("Sales", 21, -1);
    auto r = Wait(c.expectedKind);
    EXPECT_EQ(r.Port(), 21);
    EXPECT_EQ(r.Reason(), c.expectedReason);
    EXPECT_TRUE(WaitUntil([&] { return m_mgr->GetTaskCount() == 0; }));
}

// The lambda names each instance after its case. gtest accepts only letters, digits and
// underscores in these names.
INSTANTIATE_TEST_SUITE_P(
    Faults, MediaRoutingFaultTest,
    ::testing::Values(FaultCase{"AgentMinusOne", MRSimFault::AgentMinusOne, false,
                                MR_RESERVATION_FAIL, 207},
                      FaultCase{"RoutingDisabledReservation", MRSimFault::RoutingDisabled, false,
                                MR_RESERVATION_FAIL, 202},
                      FaultCase{"RoutingDisabledTarget", MRSimFault::RoutingDisabled, true,
                                MR_TARGET_ACQUISITION_FAIL, 202},
                      FaultCase{"DisconnectMidReservation", MRSimFault::DisconnectMidTask, false,
                                MR_RESERVATION_FAIL, 202},
                      FaultCase{"DisconnectMidTarget", MRSimFault::DisconnectMidTask, true,
                                MR_TARGET_ACQUISITION_FAIL, 202}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST_F(MediaRoutingTest, ATargetLabelTooLongForTheDialerFailsTheAcquisition) {
    StartSession();
    MRSimAnswer target;
    // A 24-character label, which the manager rejects: the port gets a failure and no acquired
    // event.
    target.label = std::string(24, '7');
    m_sim->QueueAnswer(target);
    m_mgr->RequestTargetFromService("Transfer", "5551234", 9, -1, nullptr);
    auto r = Wait(MR_TARGET_ACQUISITION_FAIL);
    EXPECT_EQ(r.Port(), 9);
    EXPECT_EQ(m_listener.Count(MR_TARGET_ACQUIRED), 0u);
}

TEST_F(MediaRoutingTest, AQueuedTargetThatTimesOutIsReported) {
    StartManager();
    MRSimOptions o = Options();
    o.enableRouting = false;
    StartSession(o);
    m_mgr->RequestTargetFromService("Transfer", "5551234", 15, -1, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return m_mgr->GetPendingTasks() == 1; }));
    // A target still pending when the time-out runs out is reported as failed with reason 202 and
    // removed from the pending count.
    Tick(kTaskTimeout);
    auto r = Wait(MR_TARGET_ACQUISITION_FAIL);
    EXPECT_EQ(r.Port(), 15);
    EXPECT_EQ(r.Reason(), 202);
    EXPECT_EQ(m_mgr->GetPendingTasks(), 0);
}

TEST_F(MediaRoutingTest, MalformedAnswersAreDroppedAndTheManagerCarriesOn) {
    StartSession();
    TraceLines trace;
    // The simulator's answer to the task cannot be parsed, so it is dropped and the task stays
    // open.
    m_sim->SetFault(MRSimFault::MalformedFrames);
    m_mgr->ReserveAgentFromService("Sales", 2, -1);
    ASSERT_TRUE(WaitUntil([&] { return trace.Contains("Unable to parse DoThisWithTask"); }));
    // Unknown types and undecodable session messages are logged too.
    m_sim->SendRaw(Hex("00 00 00 00 00 00 07 D0"));
    m_sim->SendRaw(Hex("00 00 00 02 00 00 03 ED 00 01"));
    ASSERT_TRUE(WaitUntil([&] { return trace.Contains("Unexpected message received"); }));
    ASSERT_TRUE(
        WaitUntil([&] { return trace.Contains("RecvHeartbeatReqMsg: Unable to parse message"); }));
    // The task still waits for its answer; a good one completes it.
    m_sim->SendDoThisWithTask(m_sim->NewTasks()[0].dialogueID, MRSimAnswer{});
    EXPECT_EQ(Wait(MR_AGENT_RESERVED).Port(), 2);
}

TEST_F(MediaRoutingTest, EchoedExtremeValuesNeverEndTheProcess) {
    StartSession();
    m_sim->SetFault(MRSimFault::Silence);
    m_mgr->ReserveAgentFromService("Sales", 2, -1);
    ASSERT_TRUE(m_sim->WaitFor(1100, 1));
    const int32_t dialogue = m_sim->NewTasks()[0].dialogueID;
    // The cancel and the run-script request carry extreme values for the manager to echo back.
    ASSERT_TRUE(m_sim->SendCancel(dialogue, INT_MAX, INT_MIN));
    ASSERT_TRUE(m_sim->SendRunScript(dialogue, INT_MAX, 3));
    MRSimFrame f;
    ASSERT_TRUE(m_sim->WaitFor(1104, 1, &f));
    EXPECT_EQ(Decoded<Msg_RunApplicationScriptResult>(f)->GetSendSeqNo(), 1)
        << "the sequence wraps to 1";
    // A 1110 frame is optional here. If it was sent, its sequence number must have wrapped as
    // well.
    if (m_sim->Count(1110) > 0) {
        ASSERT_TRUE(m_sim->WaitFor(1110, 1, &f));
        EXPECT_EQ(Decoded<Msg_Response>(f)->GetSendSeqNo(), 1);
    }
    // Still serving.
    ASSERT_TRUE(m_sim->SendHeartbeatReq(5));
    EXPECT_TRUE(m_sim->WaitFor(1006, 1));
}

// ---- the secured link --------------------------------------------------------------------

namespace {

// An unreadable file gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A server certificate, and a client certificate signed by a CA of its own.
class TlsFiles {
public:
    // Makes a fresh directory under /tmp and writes every key and certificate into it.
    TlsFiles() {
        char tmpl[] = "/tmp/mr_sim_tls_XXXXXX";
        dir = mkdtemp(tmpl);
        // Unencrypted P-256 keys, so no passphrase is needed, with two-day lifetimes.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
        // Runs each command in that directory with its output discarded. Success means exit status
        // 0.
        auto run = [&](const std::string& c) {
            return std::system(("cd " + dir + " && " + c + " >/dev/null 2>&1").c_str()) == 0;
        };
        // The chain stops at the first failing command and leaves ok false. The server certificate
        // is self-signed, while the client certificate is signed by the separate CA key.
        ok = run("openssl req -x509" + ec +
                 "-keyout server.key -out server.pem -subj /CN=localhost") &&
             run("openssl req -x509" + ec + "-keyout ca.key -out ca.pem -subj /CN=vqr-ca") &&
             run("openssl req" + ec + "-keyout client.key -out client.csr -subj /CN=vqr") &&
             run("openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out "
                 "client.pem -days 2");
    }
    // Removes the directory and all the files in it.
    ~TlsFiles() { std::filesystem::remove_all(dir); }
    std::string Path(const char* name) const { return dir + "/" + name; }
    // Trusts only ca.pem for client certificates, so client.pem passes and a VQR with no
    // certificate is refused. A failed Create is reported as a non-fatal failure, and null is
    // returned.
    std::shared_ptr<platform::TlsServerContext> Context() const {
        platform::TlsServerSettings s;
        s.certificateChainPem = ReadFile(Path("server.pem"));
        const std::string key = ReadFile(Path("server.key"));
        s.privateKeyPem.Assign(reinterpret_cast<const uint8_t*>(key.data()), key.size());
        s.clientCaPem = ReadFile(Path("ca.pem"));
        s.handshakeTimeoutMs = 3000;
        std::string error;
        auto ctx = platform::TlsServerContext::Create(s, error);
        EXPECT_NE(ctx, nullptr) << error;
        return ctx;
    }
    std::string dir;
    bool ok = false;
};

}  // namespace

TEST_F(MediaRoutingTest, ASessionOverTlsReservesAnAgentForACertifiedVqr) {
    TlsFiles files;
    ASSERT_TRUE(files.ok) << "openssl could not make the certificates";
    MRLinkSettings s;
    s.tls = files.Context();
    // The 1 is the secure flag passed on to Configure.
    StartManager(s, 1);

    MRSimOptions anonymous = Options();
    anonymous.tls = true;
    MediaRoutingSim stranger(anonymous);
    // The connect may fail outright, or succeed and then be closed. Either outcome must leave no
    // connected event.
    if (stranger.Connect()) {
        // TLS 1.3 reports the refused certificate only on the first read.
        EXPECT_TRUE(stranger.WaitDisconnected()) << "a VQR without a certificate kept the slot";
    }
    stranger.Close();
    EXPECT_EQ(m_listener.Count(MR_VQR_CONNECTED), 0u);

    MRSimOptions o = Options();
    o.tls = true;
    o.clientCertFile = files.Path("client.pem");
    o.clientKeyFile = files.Path("client.key");
    StartSession(o);
    m_mgr->ReserveAgentFromService("Sales", 30, -1);
    auto r = Wait(MR_AGENT_RESERVED);
    EXPECT_EQ(r.Port(), 30);
    EXPECT_EQ(r.Agent(), 5001);
    ASSERT_TRUE(m_sim->SendHeartbeatReq(9));
    EXPECT_TRUE(m_sim->WaitFor(1006, 1));
}

// ---- the simulator as a program -------------------------------------------------------------

TEST_F(MediaRoutingTest, TheMrsimProgramOpensTheSessionAndNamesItsAgent) {
    StartManager();
    const std::string port = std::to_string(m_mgr->LocalPort());
    // The child replaces itself with the mrsim program, connecting to the manager's port.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(PYX_PEER_MRSIM, "mrsim", "--port", port.c_str(), "--agent", "77", "--delay-ms", "20",
              "--seconds", "10", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit avoids running the parent's exit handlers in the
        // child, and 127 sets it apart from a clean run.
        _exit(127);
    }
    // Waits up to 10 s for the program to open the session and enable routing.
    const bool opened =
        WaitUntil([&] { return m_mgr->IsSessionOpen() && CMRTask::IsRoutingEnabled(); }, 10000ms);
    if (opened) {
        m_mgr->ReserveAgentFromService("Sales", 11, -1);
        auto r = Wait(MR_AGENT_RESERVED);
        EXPECT_EQ(r.Agent(), 77);
    }
    // The child is stopped and reaped before the assertion, so it is never left running when the
    // session did not open. Expecting exit status 0 means mrsim must end cleanly on SIGTERM.
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(opened) << "mrsim did not open the session";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "mrsim status " << status;
}
