/*
 * Checks CThreadMonitor against a manual clock. Workers register on construction, started ones are
 * pinged by PingAll and record their reply time in Unix seconds, and Stop or destruction
 * unregisters them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Clock.h"
#include "runtime/CThreadMonitor.h"
#include "runtime/tests/RecordingThread.h"

namespace {

int64_t Seconds(uint64_t fileTime) { return UnixSecondsFromFileTime(fileTime); }

// Polls a condition that another thread makes true; gives up after 10 s.
template <typename Pred>
bool Eventually(Pred pred) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(CThreadMonitor, PingsStartedWorkersAndReportsAHungOne) {
    const uint64_t t0 = FileTimeFromUnix(1'800'000'000);
    ManualClock clock(0, t0);
    ScopedClockOverride use(clock);
    CThreadMonitor* monitor = CThreadMonitor::GetInstance();
    ASSERT_NE(monitor, nullptr);

    RecordingThread healthy("Healthy", true);
    RecordingThread hung("Hung", true);
    // The gate keeps the hung worker inside its handler for message 1, so the ping queued behind
    // that message waits.
    Gate gate;
    hung.onMessage = [&](int32_t id, void*, int32_t, int32_t) {
        if (id == 1) gate.Pass();
    };
    EXPECT_EQ(monitor->GetLastReplyTime(&healthy), Seconds(t0)) << "registered by the constructor";
    ASSERT_TRUE(healthy.Start(kThreadModeWait, 0));
    ASSERT_TRUE(hung.Start(kThreadModeWait, 0));
    hung.QMessage(1, nullptr, 0);
    ASSERT_TRUE(gate.WaitEntered());

    // Ten seconds on, any reply is recorded as t0 + 10 s.
    clock.SetFileTime(t0 + 10 * kFileTimeUnitsPerSecond);
    monitor->PingAll();
    ASSERT_TRUE(Eventually([&] { return monitor->GetLastReplyTime(&healthy) == Seconds(t0) + 10; }));
    EXPECT_EQ(monitor->GetLastReplyTime(&hung), Seconds(t0));
    // The hung worker's last reply is 10 s old. A limit of 5 fails and a limit of 10 passes, so an
    // age equal to the limit still counts as alive.
    EXPECT_FALSE(monitor->AllAlive(5));
    EXPECT_TRUE(monitor->AllAlive(10));
    // The ping is answered by the loop itself: the handler never saw it.
    EXPECT_EQ(RecordingThread::Count(healthy.Snapshot(), kThreadMsgPing), 0u);

    gate.Open();  // the hung worker gets to its queued ping
    ASSERT_TRUE(Eventually([&] { return monitor->GetLastReplyTime(&hung) == Seconds(t0) + 10; }));
    EXPECT_TRUE(monitor->AllAlive(5));

    hung.Stop();
    EXPECT_EQ(monitor->GetLastReplyTime(&hung), -1) << "unregistered by Stop";
}

TEST(CThreadMonitor, UnstartedAndUnmonitoredWorkersAreNotPinged) {
    RecordingThread unmonitored("Plain", false);
    RecordingThread registered("Registered", true);
    CThreadMonitor* monitor = CThreadMonitor::GetInstance();
    // -1 marks a worker the monitor does not know.
    EXPECT_EQ(monitor->GetLastReplyTime(&unmonitored), -1);
    monitor->PingAll();
    EXPECT_EQ(registered.GetQueueDepth(), 0u) << "state 0 until started";
}

TEST(CThreadMonitor, DestroyingAnUnstartedRegisteredWorkerUnregistersIt) {
    CThreadMonitor* monitor = CThreadMonitor::GetInstance();
    auto* worker = new RecordingThread("Shortlived", true);
    EXPECT_NE(monitor->GetLastReplyTime(worker), -1);
    // The pointer value is kept so the worker can be asked about after it is deleted.
    CThread* address = worker;
    delete worker;
    EXPECT_EQ(monitor->GetLastReplyTime(address), -1);
}

}  // namespace
