/*
 * Tests the predictive reservation: how it reserves agent ports when asked through message 2050,
 * holds them available for customers, and frees them. The fixture sets the group to predictive
 * mode and installs a CPredictiveReservation with a recording predictive dialer on the
 * distributor. Request returns only the ports that became owned by RESERVE_PREDICTIVE during the
 * call, found by comparing ownership before and after. The parameterised suite drives each way a
 * reservation can end before a customer takes the agent, using media-routing, CTI and telephony
 * events or a timer expiry. Every path must free the port and ask the dialer for exactly one
 * cancel.
 */
#include <algorithm>

#include "dialer/reservations/CPredictiveReservation.h"
#include "dialer/reservations/tests/ReservationTestSupport.h"

namespace resvtest {
namespace {

// The predictive dialer as the reservation sees it: told when a group lost
// an agent, with how many of its calls to cancel.
struct FakePredictiveDialer : FakeDialer {
    explicit FakePredictiveDialer(CallLog* l) : FakeDialer("PredDial", l) {}
    // One cancel request as received: the group id, how many calls to cancel, and the mode.
    struct Cancel {
        int32_t group, limit, mode;
    };
    std::vector<Cancel> cancels;
    // Records each request instead of acting on it. The tests then read the limit, which is -1
    // once the group's last agent leaves.
    void CancelCalls(CSkillGroup* group, int32_t limit, int32_t mode) override {
        cancels.push_back({group->SkillGroupID, limit, mode});
    }
};

class PredictiveTest : public ReservationTest {
protected:
    void SetUp() override {
        ReservationTest::SetUp();
        group->Mode = SG_MODE_PREDICTIVE;
        DialClassSet set;
        auto resv = std::make_unique<CPredictiveReservation>(Services());
        // The raw pointers are kept before ownership moves into the set. This lets tests call the
        // reservation and read the dialer after InstallClasses has taken both.
        predictive = resv.get();
        set.predictiveReservation = std::move(resv);
        set.predictiveDialer = std::make_unique<FakePredictiveDialer>(&calls);
        // The static_cast holds because the set's dialer was made as a FakePredictiveDialer two
        // lines above.
        dialer = static_cast<FakePredictiveDialer*>(set.predictiveDialer.get());
        distributor->InstallClasses(std::move(set));
    }

    // The pacing engine's 2050 for the group; the ports it took.
    std::vector<CPort*> Request(int32_t count, CSkillGroup* g = nullptr) {
        // Ports owned before the request are excluded, so each request returns only what it took.
        // The result may be shorter than count when ports run out.
        std::vector<CPort*> before = Owned();
        ReserveRequest request;
        request.group = g != nullptr ? g : group;
        // Mode letter R and type letter O, which the reserved ports carry afterwards.
        request.mode[0] = 'R';
        request.type[0] = 'O';
        request.count = count;
        distributor->OnMessage(2050, &request, -1, -1);
        std::vector<CPort*> taken;
        for (CPort* p : Owned())
            if (std::find(before.begin(), before.end(), p) == before.end()) taken.push_back(p);
        return taken;
    }
    std::vector<CPort*> Owned() {
        std::vector<CPort*> owned;
        // Only ports in created are examined.
        for (CPort* p : created)
            if (p->m_Owner == PortOwner::RESERVE_PREDICTIVE) owned.push_back(p);
        return owned;
    }
    // The dialer's customer ports of the group, as the pacing counts them.
    void Dialing(int32_t count) {
        // If any port cannot be allocated, the test stops at once, so it never runs with fewer
        // dialing ports than it asked for.
        for (int32_t i = 0; i < count; ++i)
            ASSERT_NE(
                ports->AllocatePort(PortOwner::DIALER_PREDICTIVE, group, PortState::DIAL_CUSTOMER),
                nullptr);
    }

    CPredictiveReservation* predictive = nullptr;
    FakePredictiveDialer* dialer = nullptr;
};

TEST_F(PredictiveTest, KeepsTheAskedNumberOfAgentsReserved) {
    std::vector<CPort*> taken = Request(2);
    ASSERT_EQ(taken.size(), 2u);
    // Each taken port is sent to media routing with the group's number svc7, in the same order as
    // taken.
    ASSERT_EQ(mr.reserved.size(), 2u);
    for (size_t i = 0; i < taken.size(); ++i) {
        EXPECT_EQ(taken[i]->m_State, PortState::GET_AGENT);
        EXPECT_STREQ(taken[i]->m_ModeLetter, "R");
        EXPECT_STREQ(taken[i]->m_TypeLetter, "O");
        EXPECT_EQ(mr.reserved[i].selector, "svc7");
        EXPECT_EQ(mr.reserved[i].port, taken[i]->m_PortID);
    }
    EXPECT_TRUE(queued.empty());  // no record is asked for an agent port

    // Once reserved through, the port waits as AGENT_AVAILABLE and the group counts one reserved
    // agent.
    ReserveThrough(taken[0]);
    EXPECT_EQ(taken[0]->m_State, PortState::AGENT_AVAILABLE);
    EXPECT_EQ(taken[0]->m_TimerID, 0);  // it waits for a customer without a timer
    EXPECT_EQ(group->AgentsReserved, 1);

    // A desktop answer means nothing to a predictive agent.
    for (const char* text : {"Accept", "Reject", "Skip"}) Answer(taken[0], text);
    EXPECT_EQ(taken[0]->m_State, PortState::AGENT_AVAILABLE);
    EXPECT_EQ(taken[0]->m_Owner, PortOwner::RESERVE_PREDICTIVE);
    EXPECT_TRUE(dialer->cancels.empty());
}

// The agent-state answer gives the port the agent's phone and, when it
// names the agent too, tells the call manager who is at that extension.
TEST_F(PredictiveTest, AgentStateAnswerRecordsTheAgentAtItsExtension) {
    using Agents = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* agent;
        Agents recorded;
    };
    // With an agent name, the call manager learns that ag1 is at 4001. With an empty name nothing
    // is recorded, yet the phone is still stored and the port still moves on to wait for desk
    // settings.
    for (const Case& c : {Case{"ag1", Agents{{"4001", "ag1"}}}, Case{"", Agents{}}}) {
        SCOPED_TRACE(c.agent);
        callManager.agentsAt.clear();
        std::vector<CPort*> taken = Request(1);
        ASSERT_EQ(taken.size(), 1u);
        CPort* port = taken[0];
        MR(MREventRecord::AgentReserved(port->m_PortID, 5001, kGroup, "label"));
        CCall state = Event(CallEvent::kAgentStateAnswer, port);
        state.SetAgentInstrument("4001");
        state.SetAgentID(c.agent);
        Cti(state);
        EXPECT_EQ(callManager.agentsAt, c.recorded);
        EXPECT_STREQ(port->m_Phone, "4001");
        EXPECT_EQ(port->m_State, PortState::PORT_WAIT_FOR_AGENT_DESKSETTING);
        // Each round's reservation is ended before the next round requests another port.
        predictive->OnEndCallEvent(nullptr, port);
    }
}

TEST_F(PredictiveTest, MissesWhenPortsRunOutAndAsksAgainLater) {
    // Six are asked for while four ports are mapped, so four are taken and four go to media
    // routing.
    std::vector<CPort*> taken = Request(6);  // four ports mapped
    EXPECT_EQ(taken.size(), 4u);
    EXPECT_EQ(mr.reserved.size(), 4u);
}

TEST_F(PredictiveTest, CountZeroGivesBackEveryAvailableAgentOfTheGroupOnly) {
    // A second predictive group with its own number shows that count zero touches only the group
    // that asked.
    CSkillGroup* other = MakeGroup(8, SG_MODE_PREDICTIVE);
    std::snprintf(other->DialedNumber, sizeof other->DialedNumber, "svc8");
    std::vector<CPort*> mine = Request(3);
    std::vector<CPort*> theirs = Request(1, other);
    ASSERT_EQ(mine.size(), 3u);
    ASSERT_EQ(theirs.size(), 1u);
    ReserveThrough(mine[0], 901);
    ReserveThrough(mine[1], 902);
    ReserveThrough(theirs[0], 903);
    // mine[2] still waits for media routing.

    EXPECT_TRUE(Request(0).empty());
    EXPECT_EQ(mine[0]->m_Owner, PortOwner::NONE);
    EXPECT_EQ(mine[1]->m_Owner, PortOwner::NONE);
    EXPECT_EQ(mine[2]->m_State, PortState::GET_AGENT);
    EXPECT_EQ(theirs[0]->m_State, PortState::AGENT_AVAILABLE);
    for (int32_t id : {901, 902}) {
        EXPECT_NE(std::find(rcti.cleared.begin(), rcti.cleared.end(), id), rcti.cleared.end());
        EXPECT_NE(std::find(callManager.removed.begin(), callManager.removed.end(), id),
                  callManager.removed.end());
    }
    ASSERT_EQ(dialer->cancels.size(), 2u);
    for (const auto& c : dialer->cancels) {
        EXPECT_EQ(c.group, kGroup);
        EXPECT_EQ(c.mode, 1);  // queued calls go back rather than end
    }
}

// How many of the group's calls the dialer is told to cancel follows the
// group's excess of dialing ports over its remaining agents.
TEST_F(PredictiveTest, AnEndedReservationCancelsTheGroupsExcessCalls) {
    Map(6, 5);
    group->PortsPerAgent = 1.5;
    std::vector<CPort*> agents = Request(2);
    ASSERT_EQ(agents.size(), 2u);
    Dialing(3);
    ReserveThrough(agents[0]);
    // Releasing with true ends the reservation rather than handing the agent to a customer, so the
    // dialer is told to cancel the group's excess calls.
    predictive->ReleaseAgent(agents[0], true);
    // Two agents (the leaving one counted) and three lines: one line too many.
    ASSERT_EQ(dialer->cancels.size(), 1u);
    EXPECT_EQ(dialer->cancels[0].limit, 1);

    // The last agent leaves: every call of the group goes.
    MR(MREventRecord::PortReason(MR_RESERVATION_FAIL, agents[1]->m_PortID, 3));
    ASSERT_EQ(dialer->cancels.size(), 2u);
    EXPECT_EQ(dialer->cancels[1].limit, -1);
    EXPECT_EQ(agents[1]->m_Owner, PortOwner::NONE);
}

// How a predictive reservation is brought to its end before a customer
// took the agent.
enum class PDrive {
    MRFailed,
    MRTimedOut,
    MRSilent,
    AgentStateNotSent,
    AgentStateSilent,
    NoInstrument,
    DeskSilent,
    AgentCallRefused,
    BeginSilent,
    AgentHungUp,
    PortLineFailed,
};

struct PCase {
    const char* name;
    PDrive drive;
};

class PredictiveEnd : public PredictiveTest, public ::testing::WithParamInterface<PCase> {
protected:
    // Each branch takes a freshly requested port to one ending. named() is the media-routing
    // answer that reserves agent 5001, the step most branches share.
    void DriveTo(CPort* port, PDrive d) {
        auto named = [&] {
            MR(MREventRecord::AgentReserved(port->m_PortID, 5001, kGroup, "label"));
        };
        switch (d) {
            case PDrive::MRFailed:
                MR(MREventRecord::PortReason(MR_RESERVATION_FAIL, port->m_PortID, 12));
                return;
            case PDrive::MRTimedOut:
                MR(MREventRecord::PortOnly(MR_RESERVATION_TIMEOUT, port->m_PortID));
                return;
            case PDrive::MRSilent:
                Expire(port);
                return;
            case PDrive::AgentStateNotSent:
                // The agent-state request fails to go out right after the agent is named.
                rcti.failAgentState = true;
                named();
                return;
            case PDrive::AgentStateSilent:
                named();
                Expire(port);
                return;
            case PDrive::NoInstrument:
                named();
                // An agent-state answer that carries no instrument.
                Cti(Event(CallEvent::kAgentStateAnswer, port));
                return;
            case PDrive::DeskSilent: {
                named();
                CCall state = Event(CallEvent::kAgentStateAnswer, port);
                state.SetAgentInstrument("4001");
                Cti(state);
                Expire(port);
                return;
            }
            case PDrive::AgentCallRefused:
                // The reservation completes, but the call to the agent is refused.
                rcti.failMakeCall = true;
                ReserveThrough(port);
                return;
            case PDrive::BeginSilent: {
                named();
                CCall state = Event(CallEvent::kAgentStateAnswer, port);
                state.SetAgentInstrument("4001");
                Cti(state);
                Cti(Event(CallEvent::kDeskSettings, port));
                Cti(Event(CallEvent::kDeviceAttributes, port));
                // Desk settings and device attributes both arrive, then the timer expires before
                // the call begins.
                Expire(port);
                return;
            }
            case PDrive::AgentHungUp:
                ReserveThrough(port, 900);
                Cti(Event(CallEvent::kCleared, port, 900));
                return;
            case PDrive::PortLineFailed:
                ReserveThrough(port, 900);
                // A connection event with CPR_ERROR on the port's line while agent call 900 is up.
                Telephony(port->m_PortID, TEL_EVENT_CONNECTION, 0, CPR_ERROR);
                return;
        }
    }
};

TEST_P(PredictiveEnd, FreesThePortAndTellsTheDialerOnce) {
    const PCase& c = GetParam();
    std::vector<CPort*> taken = Request(1);
    ASSERT_EQ(taken.size(), 1u);
    CPort* port = taken[0];
    DriveTo(port, c.drive);
    EXPECT_EQ(port->m_Owner, PortOwner::NONE) << c.name;
    EXPECT_EQ(port->m_State, PortState::IDLE) << c.name;
    EXPECT_EQ(port->m_pCallInstance, nullptr) << c.name;
    EXPECT_EQ(dialer->cancels.size(), 1u) << c.name;
    // A second end or a late expiry changes nothing.
    predictive->OnEndCallEvent(nullptr, port);
    predictive->ReleaseAgent(port, true);
    // An expiry after the reservation ended must find nothing to act on.
    Expire(port);
    EXPECT_EQ(dialer->cancels.size(), 1u) << c.name;
    EXPECT_EQ(port->m_Owner, PortOwner::NONE) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Ends, PredictiveEnd,
                         ::testing::Values(PCase{"mr_failed", PDrive::MRFailed},
                                           PCase{"mr_timed_out", PDrive::MRTimedOut},
                                           PCase{"mr_silent", PDrive::MRSilent},
                                           PCase{"agent_state_not_sent", PDrive::AgentStateNotSent},
                                           PCase{"agent_state_silent", PDrive::AgentStateSilent},
                                           PCase{"no_instrument", PDrive::NoInstrument},
                                           PCase{"desk_settings_silent", PDrive::DeskSilent},
                                           PCase{"agent_call_refused", PDrive::AgentCallRefused},
                                           PCase{"begin_call_silent", PDrive::BeginSilent},
                                           PCase{"agent_hung_up", PDrive::AgentHungUp},
                                           PCase{"port_line_failed", PDrive::PortLineFailed}),
                         [](const ::testing::TestParamInfo<PCase>& info) {
                             // Each case's name becomes the test name's suffix, so a failure shows
                             // which path broke.
                             return std::string(info.param.name);
                         });

TEST_F(PredictiveTest, AnAgentTakenForACustomerEndsWithoutCancellingCalls) {
    std::vector<CPort*> taken = Request(1);
    CPort* port = taken[0];
    ReserveThrough(port);
    // Setting AGENT_RESERVE and releasing with false models the dialer taking the agent for a
    // customer. No calls are cancelled then.
    port->SetState(PortState::AGENT_RESERVE);  // the dialer picked it
    predictive->ReleaseAgent(port, false);
    EXPECT_EQ(port->m_Owner, PortOwner::NONE);
    EXPECT_TRUE(dialer->cancels.empty());
}

TEST_F(PredictiveTest, MediaRoutingDownTakesNoPort) {
    // After this disconnect event, a request takes no port and sends nothing to media routing.
    MREventRecord down = MREventRecord::Bare(MR_VQR_DISCONNECTED);
    distributor->OnMessage(DISPATCH_MSG_MR_EVENT, &down, -1, -1);
    EXPECT_TRUE(Request(2).empty());
    EXPECT_TRUE(mr.reserved.empty());
    EXPECT_TRUE(Owned().empty());
}

}  // namespace
}  // namespace resvtest
