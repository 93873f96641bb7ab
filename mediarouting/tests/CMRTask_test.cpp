// A task's own rules, on a manager that has no VQR connected.
#include <gtest/gtest.h>

#include <vector>

#include "mediarouting/CMRManager.h"
#include "mediarouting/tests/MRTestSupport.h"

namespace {

// Keeps a copy of every event in the order it arrives, so the cases can check how many came, of
// which kind and for which port; it answers 1 to each event.
class Recorder : public MRListener {
public:
    int OnMediaRoutingEvent(const MREventRecord& r) override {
        events.push_back(r);
        return 1;
    }
    std::vector<MREventRecord> events;
};

class CMRTaskTest : public ::testing::Test {
protected:
    // CMRTask keeps the routing flag, the send sequence number and the routing session as values
    // shared by all tasks, so each test starts from their reset values and no test sees another
    // test's routing switch.
    void SetUp() override { CMRTask::ResetSharedValues(); }
    // The manager is shut down first and the shared values are reset after it, so the next test
    // starts clean even when this one stopped midway.
    void TearDown() override {
        m_mgr.Shutdown();
        CMRTask::ResetSharedValues();
    }
    Recorder m_listener;
    // The recorder is the manager's listener and also the listener of every task built here, so
    // events from either source land in the same list.
    CMRManager m_mgr{&m_listener, 0};
};

}  // namespace

TEST_F(CMRTaskTest, ANewTaskThatCannotBeSentKeepsItsStateAndSaysSo) {
    // The third argument is the task's time-out in ticks, as the time-out cases below pass it.
    CMRTask task(&m_mgr, &m_listener, 8);
    int32_t dialogue = 0;
    MRTraceCapture trace;
    // Routing off: built, not sent, still new.
    EXPECT_TRUE(task.GenerateNewTaskReq(5000, 1, "Sales", nullptr, 0, 3, dialogue, -1, 0));
    // With routing disabled the call still returns true. The request is built but not sent, and
    // the task stays NEW.
    EXPECT_EQ(task.GetState(), MRTASK_NEW);
    EXPECT_TRUE(trace.Contains("NewTaskReq message not sent - routing disabled."));
    // The dialogue out-parameter is written on each call: 1 here and 2 after the second call.
    EXPECT_EQ(dialogue, 1);
    // Routing on but no link: the failure reaches the caller.
    CMRTask::SetRoutingEnabled(true);
    EXPECT_FALSE(task.GenerateNewTaskReq(5000, 1, "Sales", nullptr, 0, 3, dialogue, -1, 0));
    EXPECT_EQ(task.GetState(), MRTASK_NEW);
    EXPECT_EQ(dialogue, 2);
    // After both calls the dialogue count has reached 2, while the shared send sequence number
    // reads 1.
    EXPECT_EQ(CMRTask::GetSendSeqNo(), 1);
}

// A session's end clears routing only while that session is still the
// current one; -1 (no session known) clears whichever is.
TEST_F(CMRTaskTest, ASessionsEndClearsOnlyItsOwnRouting) {
    // Each BeginRoutingSession hands out a new id, and a new session switches routing off even if
    // the previous one had it on.
    const int32_t first = CMRTask::BeginRoutingSession();
    CMRTask::ProcessRoutingEnabledEvent();
    const int32_t second = CMRTask::BeginRoutingSession();
    EXPECT_NE(first, second);
    EXPECT_GE(second, 0);
    EXPECT_FALSE(CMRTask::IsRoutingEnabled()) << "a session starts with routing off";
    CMRTask::ProcessRoutingEnabledEvent();
    // Ending a session that is no longer current returns false and leaves both the flag and the
    // current id alone.
    EXPECT_FALSE(CMRTask::EndRoutingSession(first));
    EXPECT_TRUE(CMRTask::IsRoutingEnabled());
    EXPECT_EQ(CMRTask::GetRoutingSession(), second);
    EXPECT_TRUE(CMRTask::EndRoutingSession(second));
    EXPECT_FALSE(CMRTask::IsRoutingEnabled());
    CMRTask::ProcessRoutingEnabledEvent();
    // -1 clears routing whatever session is current and returns true.
    EXPECT_TRUE(CMRTask::EndRoutingSession(-1));
    EXPECT_FALSE(CMRTask::IsRoutingEnabled());
    // Ending a session clears only the flag: the current id stays that of the last session begun.
    EXPECT_EQ(CMRTask::GetRoutingSession(), second);
}

// ticksToFire is the CheckTimeout call that first returns true. A time-out of 0 still fires on the
// first tick, and 3 needs three ticks. QUEUED fires after its time-out but reports no event, and
// the two states still waiting for an answer never count at all.
TEST_F(CMRTaskTest, TimeOutsCountOnlyInWaitingStates) {
    struct Case {
        int32_t state;
        uint8_t timeout;
        int ticksToFire;  // 0: never
        uint8_t kind;
    } cases[] = {
        {MRTASK_RESERVED, 0, 1, MR_RESERVATION_TIMEOUT},
        {MRTASK_RESERVED, 3, 3, MR_RESERVATION_TIMEOUT},
        {MRTASK_ACQUIRED, 2, 2, MR_TARGET_ACQUISITION_TIMEOUT},
        {MRTASK_QUEUED, 2, 2, 0},
        {MRTASK_RESERVING, 1, 0, 0},
        {MRTASK_ACQUIRING, 1, 0, 0},
    };
    for (const auto& c : cases) {
        m_listener.events.clear();
        CMRTask task(&m_mgr, &m_listener, c.timeout);
        task.SetPort(17);
        task.SetState(c.state);
        int fired = 0;
        // The loop stops at the first tick that fires, so at most one time-out event is recorded
        // per case, and ten ticks bound the states that never fire.
        for (int tick = 1; tick <= 10 && !fired; ++tick)
            if (task.CheckTimeout()) fired = tick;
        EXPECT_EQ(fired, c.ticksToFire) << "state " << c.state;
        if (c.kind) {
            ASSERT_EQ(m_listener.events.size(), 1u) << "state " << c.state;
            EXPECT_EQ(m_listener.events[0].kind, c.kind);
            EXPECT_EQ(m_listener.events[0].Port(), 17);
        } else {
            EXPECT_TRUE(m_listener.events.empty()) << "state " << c.state;
        }
        // For the states that never fire, the tick count must not even start moving.
        if (c.ticksToFire == 0) {
            EXPECT_EQ(task.GetTickCount(), 0) << "the count moved in state " << c.state;
        }
    }
}

TEST_F(CMRTaskTest, OnlyAnUnansweredReservationCanBeTerminated) {
    CMRTask task(&m_mgr, &m_listener, 8);
    // NEW, RESERVED, ACQUIRING and QUEUED all refuse the terminate request; only RESERVING, a
    // reservation sent and not yet answered, accepts it.
    for (int32_t state : {MRTASK_NEW, MRTASK_RESERVED, MRTASK_ACQUIRING, MRTASK_QUEUED}) {
        task.SetState(state);
        EXPECT_FALSE(task.SendTerminateDialoqueRequest(5, 2, 0)) << state;
    }
    task.SetState(MRTASK_RESERVING);
    EXPECT_TRUE(task.SendTerminateDialoqueRequest(5, 2, 0));
}

// A task answered by the router and then left waiting reports the time-out
// of its own kind.
TEST_F(CMRTaskTest, AnsweredTaskThatTimesOutReportsItsOwnKindOfTimeOut) {
    struct Case {
        int32_t type;
        int32_t state;  // waiting for the answer
        uint8_t answered, timedOut;
    } cases[] = {
        {MRTASK_TYPE_TARGET, MRTASK_ACQUIRING, MR_TARGET_ACQUIRED, MR_TARGET_ACQUISITION_TIMEOUT},
        {MRTASK_TYPE_RESERVATION, MRTASK_RESERVING, MR_AGENT_RESERVED, MR_RESERVATION_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        m_listener.events.clear();
        // A time-out of 2 means the first CheckTimeout after the answer returns false and the
        // second returns true.
        CMRTask task(&m_mgr, &m_listener, 2);
        task.SetType(c.type);
        task.SetPort(17);
        task.SetState(c.state);
        Msg_DoThisWithTask answer;
        answer.SetDialogueID(7);
        answer.SetSendSeqNo(1);
        answer.SetPyxTaskID(10, 20, 1);
        answer.SetSkillGroup(3);
        answer.SetService(4);
        answer.SetAgent(55);
        answer.SetAgentInfo("a1");
        answer.SetLabel("L");
        // The answer emits the answered event of the task's type and moves the task out of its
        // waiting state. Ticks then count, which they never do in ACQUIRING or RESERVING alone, as
        // the earlier time-out test shows.
        ASSERT_TRUE(task.ProcessDoThisWithTask(answer));
        EXPECT_FALSE(task.CheckTimeout());
        EXPECT_TRUE(task.CheckTimeout());
        ASSERT_EQ(m_listener.events.size(), 2u);
        EXPECT_EQ(m_listener.events[0].kind, c.answered);
        EXPECT_EQ(m_listener.events[1].kind, c.timedOut);
        EXPECT_EQ(m_listener.events[1].Port(), 17);
    }
}
