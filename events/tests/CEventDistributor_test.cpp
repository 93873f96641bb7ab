// Distributor fan-out, listener kinds and the call-progress result names.
#include "events/CEventDistributor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "events/CEventListeners.h"

namespace {

// Appends its name to the shared log on each delivery, so the log records both the order of the
// fan-out and how many deliveries each listener got.
struct Recorder : CEventListener {
    Recorder(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
    bool OnEvent(void*) override {
        log->push_back(name);
        return false;  // the distributor ignores listeners' results
    }
    std::vector<std::string>* log;
    std::string name;
};

TEST(CEventDistributor, FansOutOnceEachInFirstRegistrationOrder) {
    std::vector<std::string> log;
    Recorder a(&log, "a"), b(&log, "b"), c(&log, "c");
    CEventDistributor d;
    EXPECT_TRUE(d.FireEvent(nullptr));  // no listeners
    d.AddListener(&b);
    d.AddListener(&a);
    d.AddListener(&b);     // second add is ignored
    d.RemoveListener(&c);  // never added: nothing happens
    d.AddListener(&c);
    // Removing a and adding it again moves it to the end, so the expected order is b, c, a rather
    // than b, a, c. Adding b twice still gives b a single place.
    d.RemoveListener(&a);
    d.AddListener(&a);
    EXPECT_TRUE(d.FireEvent(nullptr));
    EXPECT_EQ(log, (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(d.ListenerCount(), 3u);
}

TEST(CEventDistributor, ListenerKindsForwardTheProducersRecord) {
    struct Tel : CTelephonyListener {
        using CTelephonyListener::CTelephonyListener;
        void OnTelephonyEvent(CTelephonyEvent* e) override { seen = *e; }
        // Until an event arrives, seen holds an event made without a channel, so its GetChannel is
        // null.
        CTelephonyEvent seen{nullptr, 0};
    };
    CEventDistributor server;
    Tel listener(&server);  // registers itself
    CTelephonyChannel channel(42);
    // The word is written directly before the event is made, so the event captures 7; the later
    // change to 8 must not reach the delivered copy.
    channel.m_nChannelWord = 7;
    CTelephonyEvent event(&channel, TEL_EVENT_CONNECTION, CPR_BUSY);
    channel.m_nChannelWord = 8;  // the port moved on to its next call
    server.FireEvent(&event);
    EXPECT_EQ(listener.seen.GetChannel()->GetPortIndex(), 42);
    EXPECT_EQ(listener.seen.GetCallSequence(), 7);  // the event keeps the older call
    EXPECT_STREQ(listener.seen.GetStateName(), "BUSY");
    // The two-argument constructor fills the connection state with CPR_NONE.
    EXPECT_EQ(CTelephonyEvent(&channel, TEL_EVENT_HANGUP).GetConnectionState(), CPR_NONE);
}

// Two threads call OnEvent directly, 2000 times each. inside counts the calls currently running in
// OnCallEvent and most keeps its peak, so a peak of 1 with 4000 calls shows that the listener
// delivers one record at a time.
TEST(CEventDistributor, CallRecordsFromTwoThreadsAreDeliveredOneAtATime) {
    struct Calls : CCallListener {
        void OnCallEvent(CCall*) override {
            int now = ++inside;
            if (now > most) most = now;
            std::this_thread::yield();
            --inside;
            ++count;
        }
        std::atomic<int> inside{0}, most{0}, count{0};
    } listener;
    CEventDistributor manager;
    manager.AddListener(&listener);
    auto fire = [&] {
        for (int i = 0; i < 2000; ++i) listener.OnEvent(nullptr);
    };
    std::thread t1(fire), t2(fire);
    t1.join();
    t2.join();
    EXPECT_EQ(listener.count, 4000);
    EXPECT_EQ(listener.most, 1);
}

// 10, 180 and 130 are listed results, while 0, 190 and 25 are not, so those three fall through to
// "UNKNOWN".
TEST(ConnectionStateName, NamesEveryResultAndNothingElse) {
    EXPECT_STREQ(ConnectionStateName(10), "NONE");
    EXPECT_STREQ(ConnectionStateName(180), "LOW_VOICE");
    EXPECT_STREQ(ConnectionStateName(130), "NUMBER_NOT_ALLOCATED");
    EXPECT_STREQ(ConnectionStateName(0), "UNKNOWN");
    EXPECT_STREQ(ConnectionStateName(190), "UNKNOWN");
    EXPECT_STREQ(ConnectionStateName(25), "UNKNOWN");
}

}  // namespace
