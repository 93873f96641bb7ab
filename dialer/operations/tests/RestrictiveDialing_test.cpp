// The restrictive-dialing thread: its steps, driven by the two events, and
// what it tells the campaign manager and the dispatch thread.
#include <gtest/gtest.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "dialer/operations/CRestrictiveDialing.h"
#include "logging/tests/OVLTestSupport.h"
#include "testing/TestWait.h"

namespace {

// Collects every hook call the maintenance thread makes. A single mutex guards it because the
// hooks run on that thread while the test reads from its own. failSends makes the campaign-manager
// hook report failure.
struct Recorder {
    std::mutex lock;
    std::vector<int32_t> statuses;  // message 700's status
    std::vector<int32_t> states;
    std::vector<std::pair<int32_t, int32_t>> posts;  // id, param1
    int deactivations = 0, halfHours = 0;
    bool failSends = false;

    RestrictiveDialingHooks Hooks() {
        RestrictiveDialingHooks h;
        // Checks the 16-byte layout: bytes 0-1 are little-endian 700, byte 8 is 10, and the status
        // sits little-endian in bytes 12-13, so a status of 6 arrives as bytes 6 and 0.
        h.sendToCampaignManager = [this](const uint8_t* m, size_t n) {
            std::lock_guard<std::mutex> g(lock);
            EXPECT_EQ(n, 16u);
            EXPECT_EQ(m[0] | m[1] << 8, 700);
            EXPECT_EQ(m[8], 10);
            statuses.push_back(m[12] | m[13] << 8);
            return !failSends;
        };
        h.setDialerState = [this](int32_t s) {
            std::lock_guard<std::mutex> g(lock);
            states.push_back(s);
        };
        h.postObject = [this](int32_t id, void* object, int32_t p1) {
            std::lock_guard<std::mutex> g(lock);
            EXPECT_EQ(object, nullptr) << "every skill group";
            posts.emplace_back(id, p1);
        };
        h.post = [this](int32_t id) {
            std::lock_guard<std::mutex> g(lock);
            // Plain posts carry no param1, so -1 sets them apart from postObject entries in the
            // same list.
            posts.emplace_back(id, -1);
        };
        h.deactivateMediaRouting = [this] {
            std::lock_guard<std::mutex> g(lock);
            ++deactivations;
        };
        h.sendHalfHourEarly = [this] {
            std::lock_guard<std::mutex> g(lock);
            ++halfHours;
        };
        return h;
    }
    size_t PostCount() {
        std::lock_guard<std::mutex> g(lock);
        return posts.size();
    }
};

using Posts = std::vector<std::pair<int32_t, int32_t>>;

// Walks the whole life. Start sends status 5 and state 5 and posts 2090 with 100. DisconnectMR
// brings status 6, one media-routing deactivation, one early half-hour and a second 2090.
// WaitForShutdown posts 220 and ends the thread.
TEST(RestrictiveDialing, StepsFromRestrictiveToMonitorToShutdown) {
    Recorder r;
    CRestrictiveDialing mm(r.Hooks());
    EXPECT_TRUE(mm.IsValidHandle(MaintenanceEvent::DisconnectMR));
    mm.Start();
    // The thread runs apart from the test, so each step is awaited through the post count before
    // the recorder is read.
    ASSERT_TRUE(pyx::test::WaitUntil([&] { return r.PostCount() == 1; }));
    mm.Start();  // a second request does nothing
    {
        std::lock_guard<std::mutex> g(r.lock);
        EXPECT_EQ(r.statuses, std::vector<int32_t>{5});
        EXPECT_EQ(r.states, std::vector<int32_t>{5});
        EXPECT_EQ(r.posts, (Posts{{2090, 100}}));
    }

    // Every port free: media routing goes down, status 6; calls still up,
    // so the thread waits in monitor mode.
    ASSERT_TRUE(mm.SignalEvent(MaintenanceEvent::DisconnectMR));
    ASSERT_TRUE(pyx::test::WaitUntil([&] { return r.PostCount() == 2; }));
    {
        std::lock_guard<std::mutex> g(r.lock);
        EXPECT_EQ(r.statuses, (std::vector<int32_t>{5, 6}));
        EXPECT_EQ(r.deactivations, 1);
        EXPECT_EQ(r.halfHours, 1);
        EXPECT_EQ(r.posts.back(), (std::pair<int32_t, int32_t>{2090, 100}));
    }
    // Status 6 alone leaves the thread alive, waiting for WaitForShutdown.
    EXPECT_FALSE(mm.IsFinished());

    // No calls left: message 220, and the events are gone.
    ASSERT_TRUE(mm.SignalEvent(MaintenanceEvent::WaitForShutdown));
    ASSERT_TRUE(pyx::test::WaitUntil([&] { return mm.IsFinished(); }));
    {
        std::lock_guard<std::mutex> g(r.lock);
        EXPECT_EQ(r.posts.back(), (std::pair<int32_t, int32_t>{220, -1}));
        EXPECT_EQ(r.statuses, (std::vector<int32_t>{5, 6})) << "never 7 from this thread";
        EXPECT_EQ(r.states, std::vector<int32_t>{5});
    }
    // Once finished, the handles are invalid, signals are refused and Start adds no post, so the
    // count stays at 3 (2090, 2090, 220).
    EXPECT_FALSE(mm.IsValidHandle(MaintenanceEvent::WaitForShutdown));
    EXPECT_FALSE(mm.SignalEvent(MaintenanceEvent::DisconnectMR));
    mm.Start();  // never a second thread in the life of the process
    EXPECT_EQ(r.PostCount(), 3u);
}

// A false return from the campaign-manager hook surfaces as SendMMStatus returning false, yet
// WaitForShutdown still brings the thread to its end.
TEST(RestrictiveDialing, AFailedStatusSendDoesNotStopTheSequence) {
    Recorder r;
    r.failSends = true;
    CRestrictiveDialing mm(r.Hooks());
    mm.Start();
    ASSERT_TRUE(pyx::test::WaitUntil([&] { return r.PostCount() == 1; }));
    EXPECT_FALSE(mm.SendMMStatus(6));
    mm.SignalEvent(MaintenanceEvent::WaitForShutdown);
    ASSERT_TRUE(pyx::test::WaitUntil([&] { return mm.IsFinished(); }));
}

// Destroying the object while the thread waits ends it without the 220 post, so the count stays at
// the single 2090 from Start.
TEST(RestrictiveDialing, GoingAwayWhileWaitingEndsTheThreadQuietly) {
    Recorder r;
    {
        CRestrictiveDialing mm(r.Hooks());
        mm.Start();
        ASSERT_TRUE(pyx::test::WaitUntil([&] { return r.PostCount() == 1; }));
    }
    EXPECT_EQ(r.PostCount(), 1u) << "no 220 to a dialer that is going";
}

// The dialer's shut-down ends the thread before the dispatcher goes: it is
// over when Stop returns, posted nothing more, and never starts again.
TEST(RestrictiveDialing, StopEndsAWaitingThreadQuietlyForGood) {
    Recorder r;
    CRestrictiveDialing mm(r.Hooks());
    mm.Start();
    ASSERT_TRUE(pyx::test::WaitUntil([&] { return r.PostCount() == 1; }));
    // Stop returns only once the thread is over, so IsFinished is checked at once without waiting.
    mm.Stop();
    EXPECT_TRUE(mm.IsFinished());
    EXPECT_EQ(r.PostCount(), 1u) << "no 220 to a dialer that is going";
    EXPECT_FALSE(mm.Start());
    mm.Stop();  // again: nothing to do

    // A second object on the same recorder shows that Stop before any Start blocks the thread for
    // good; the count stays at 1 from the first object.
    CRestrictiveDialing never(r.Hooks());
    never.Stop();
    EXPECT_FALSE(never.Start()) << "a shut-down before maintenance starts none";
    EXPECT_EQ(r.PostCount(), 1u);
}

using RestrictiveDialingStart = ovltest::OVLTest;

// The system has no thread to give: the line is logged, nothing of the
// maintenance has happened, and the next request starts the thread.
TEST_F(RestrictiveDialingStart, AThreadThatCannotStartLeavesTheDialerForALaterRequest) {
    Recorder r;
    RestrictiveDialingHooks hooks = r.Hooks();
    int attempts = 0;
    // The first attempt throws the system_error a thread constructor raises when no thread can be
    // had; the second attempt builds a real thread.
    hooks.startThread = [&attempts](std::function<void()> body) {
        if (++attempts == 1)
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    CRestrictiveDialing mm(std::move(hooks));
    EXPECT_FALSE(mm.Start());
    EXPECT_FALSE(mm.IsStarted());
    bool logged = false;
    // Looks for the exact logged text among the file sink's records.
    for (const auto& record : sinks.file)
        if (ovltest::Args(record.data())[0] ==
            "MM Thread unable to create restrictrive dialing thread.")
            logged = true;
    EXPECT_TRUE(logged);
    {
        std::lock_guard<std::mutex> g(r.lock);
        EXPECT_TRUE(r.statuses.empty());
        EXPECT_TRUE(r.states.empty()) << "the dialer stays in its state";
        EXPECT_TRUE(r.posts.empty());
    }
    // The failed start leaves the events in place for the next request.
    EXPECT_TRUE(mm.IsValidHandle(MaintenanceEvent::DisconnectMR));

    EXPECT_TRUE(mm.Start());
    EXPECT_EQ(attempts, 2);
    ASSERT_TRUE(pyx::test::WaitUntil([&] { return r.PostCount() == 1; }));
    {
        std::lock_guard<std::mutex> g(r.lock);
        EXPECT_EQ(r.statuses, std::vector<int32_t>{5});
        EXPECT_EQ(r.states, std::vector<int32_t>{5});
    }
    EXPECT_FALSE(mm.Start()) << "once started, never again";
    ASSERT_TRUE(mm.SignalEvent(MaintenanceEvent::WaitForShutdown));
    ASSERT_TRUE(pyx::test::WaitUntil([&] { return mm.IsFinished(); }));
}

}  // namespace
