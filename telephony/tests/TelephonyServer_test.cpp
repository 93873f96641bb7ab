// The telephony-server accessor's type rule and the adapter's request ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "events/CTelephonyEvent.h"
#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServerSlot.h"
#include "telephony/TelephonyServices.h"
#include "telephony/phone/CSoftphoneAdapter.h"
#include "telephony/phone/CSoftphoneServer.h"

namespace {

// A server with channels 1 to 3 and nothing else.
struct ChannelServer : CTelephonyServer {
    // Builds channels keyed 1, 2 and 3, each made with its own index, so GetChannel finds exactly
    // these three and nothing else.
    ChannelServer() {
        for (int i = 1; i <= 3; ++i) channels.emplace(i, CTelephonyChannel(i));
    }
    bool IsStarted() override { return false; }
    bool Start() override { return false; }
    bool Stop() override { return false; }
    // Hands out a pointer into the map, which stays valid while the server lives because std::map
    // nodes do not move; any index outside 1 to 3, such as 9, gives null.
    CTelephonyChannel* GetChannel(int32_t index) override {
        auto it = channels.find(index);
        return it == channels.end() ? nullptr : &it->second;
    }
    int32_t GetChannelCount() override { return static_cast<int32_t>(channels.size()); }
    bool SetBoolValue(const char*, bool) override { return true; }
    bool SetLongValue(const char*, int32_t) override { return true; }
    bool SetStringValue(const char*, const char*) override { return true; }
    bool GetBoolValue(const char*, bool&) override { return false; }
    bool GetLongValue(const char*, int32_t&) override { return false; }
    bool GetStringValue(const char*, char*, size_t) override { return false; }
    // Public so that tests can read a channel's m_nChannelWord after a dial and see which request
    // id was written to it.
    std::map<int, CTelephonyChannel> channels;
};

// Records what the base adapter asks of it: accept and cancel choose the results of the dial
// hooks, dials counts plain dials, and hungUp lists the channels that were hung up. The server is
// injected and may be null.
struct CountingAdapter : CTelephonyAdapter {
    explicit CountingAdapter(CTelephonyServer* s) : server(s) {}
    bool Hangup(const char*, int32_t) override { return true; }
    // Stores the channel's port index. After Hangup(7, 3) the test expects {3}, and after
    // Hangup(7, 9) nothing, so this hook is reached only for a channel the server has.
    bool HangupChannel(int32_t, CTelephonyChannel* c) override {
        hungUp.push_back(c->GetPortIndex());
        return true;
    }
    using CTelephonyAdapter::Hangup;
    using CTelephonyAdapter::SetRequestCounter;
    CTelephonyServer* RequestServer() override { return server; }
    bool DoDial(int32_t, CTelephonyChannel*, const char*, uint32_t) override {
        ++dials;
        return accept;
    }
    // Keeps the settings' analysisPeriod so a test can see that the settings overload of Dial
    // reaches this hook.
    bool DoDialWithSettings(int32_t, CTelephonyChannel*, const char*, uint32_t,
                            const CTelephonySettings& s) override {
        lastAnalysisPeriod = s.analysisPeriod;
        return accept;
    }
    bool DoCancelDial(int32_t, CTelephonyChannel*, const char*) override { return cancel; }

    CTelephonyServer* server;
    bool accept = true;
    bool cancel = false;
    int dials = 0;
    int lastAnalysisPeriod = -1;
    std::vector<int32_t> hungUp;
};

// Each case runs its steps on a fresh slot whose factory counts its calls. For "SIP then phone",
// Instance(3) returns null and keeps 3, Instance(2) still creates while the kept type stays 3, and
// Instance(0) then returns the created server.
TEST(TelephonyServerSlot, TheFirstNonZeroTypeIsKeptAndTypeTwoAloneCreates) {
    struct Step {
        int type;
        bool server;  // a server is returned
        int keptType;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int creations;
    };
    const Case cases[] = {
        {"zero only asks", {{0, false, 0}, {0, false, 0}}, 0},
        {"phone type creates", {{2, true, 2}, {0, true, 2}, {3, true, 2}, {2, true, 2}}, 1},
        {"SIP type creates nothing", {{3, false, 3}, {0, false, 3}}, 0},
        {"SIP then phone keeps SIP and still creates",
         {{3, false, 3}, {2, true, 3}, {0, true, 3}},
         1},
        {"an unknown type is kept too", {{7, false, 7}, {2, true, 7}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int creations = 0;
        ChannelServer made;
        // The factory returns a server on the stack, so the count of calls is the only trace of
        // how often the slot created one.
        CTelephonyServerSlot slot([&]() -> CTelephonyServer* {
            ++creations;
            return &made;
        });
        for (const Step& s : c.steps) {
            CTelephonyServer* got = slot.Instance(s.type);
            EXPECT_EQ(got != nullptr, s.server) << "type " << s.type;
            if (got) {
                EXPECT_EQ(got, &made);
            }
            EXPECT_EQ(slot.Type(), s.keptType);
        }
        EXPECT_EQ(creations, c.creations);
    }
}

// After Release, asking with type 0 finds nothing, and type 2 calls the factory again, which
// returns the same object.
TEST(TelephonyServerSlot, AReleasedServerIsNoLongerHandedOut) {
    ChannelServer made;
    CTelephonyServerSlot slot([&]() -> CTelephonyServer* { return &made; });
    ASSERT_EQ(slot.Instance(2), &made);
    slot.Release(&made);
    EXPECT_EQ(slot.Instance(0), nullptr);
    EXPECT_EQ(slot.Instance(2), &made) << "asking for type 2 again creates again";
}

// Goes through the process-wide accessor: once the phone type has created the server, type NONE
// and type SIP return that same server, and the kept type stays SOFTPHONE.
TEST(TelephonyServer, ThePhoneTypeCreatesTheSoftphoneServerAndItsAdapter) {
    CTelephonyServer* server = CTelephonyServer::Instance(TELEPHONY_TYPE_SOFTPHONE);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server, CSoftphoneServer::Instance());
    EXPECT_EQ(CTelephonyServer::Instance(TELEPHONY_TYPE_NONE), server);
    EXPECT_EQ(CTelephonyServer::Instance(TELEPHONY_TYPE_SIP), server);
    EXPECT_EQ(CTelephonyServer::TelephonyType(), TELEPHONY_TYPE_SOFTPHONE);
    EXPECT_NE(CTelephonyAdapter::Instance(), nullptr);
    EXPECT_EQ(CTelephonyAdapter::Instance(), CSoftphoneAdapter::Instance());
    EXPECT_FALSE(server->IsStarted()) << "the back-end starts only from the port map";
}

// The process's server destroyed: the slot no longer hands it out, and the
// phone type makes a new one with its adapter. Under ThreadSanitizer this
// also checks that the destructor takes the slot's lock in the order that
// creation takes it.
TEST(TelephonyServer, ADestroyedSoftphoneServerLeavesTheSlotToANewOne) {
    CTelephonyServer* first = CTelephonyServer::Instance(TELEPHONY_TYPE_SOFTPHONE);
    ASSERT_NE(first, nullptr);
    delete first;
    EXPECT_EQ(CTelephonyServer::Instance(TELEPHONY_TYPE_NONE), nullptr);
    EXPECT_EQ(CTelephonyAdapter::Instance(), nullptr);
    CTelephonyServer* second = CTelephonyServer::Instance(TELEPHONY_TYPE_SOFTPHONE);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second, CSoftphoneServer::Instance());
    EXPECT_NE(CTelephonyAdapter::Instance(), nullptr);
}

// The first id is 2, and each accepted dial writes its id into that channel's word. With the
// counter set to 0xFFFFFFFC the next id is 0xFFFFFFFD, and the test expects 1 right after it, so
// the two values above it are never handed out.
TEST(TelephonyAdapter, RequestIdsStartAtTwoAndWrapAfterTheLastToOne) {
    ChannelServer server;
    CountingAdapter a(&server);
    EXPECT_EQ(a.Dial(7, 1, "5550100", 12), 2u);
    EXPECT_EQ(server.channels.at(1).m_nChannelWord, 2);
    EXPECT_EQ(a.Dial(7, 2, "5550100", 12), 3u);
    EXPECT_EQ(server.channels.at(2).m_nChannelWord, 3);

    a.SetRequestCounter(0xFFFFFFFCu);
    EXPECT_EQ(a.Dial(7, 1, "5550100", 12), 0xFFFFFFFDu);
    EXPECT_EQ(a.Dial(7, 1, "5550100", 12), 1u) << "after 4294967293 comes 1";
    EXPECT_EQ(server.channels.at(1).m_nChannelWord, 1);
    EXPECT_EQ(a.Dial(7, 1, "5550100", 12), 2u);
}

// A refused dial returns 0 and advances neither the counter nor the channel word, which stays 2.
// An accepted cancel takes the next id, 3, and the dial with settings takes 4.
TEST(TelephonyAdapter, ARefusedRequestLeavesTheCounterAndTheChannelWord) {
    ChannelServer server;
    CountingAdapter a(&server);
    ASSERT_EQ(a.Dial(7, 1, "5550100", 12), 2u);
    a.accept = false;
    EXPECT_EQ(a.Dial(7, 1, "5550101", 12), 0u);
    EXPECT_EQ(a.CancelDial(7, 1, "5550101"), 0u) << "a dial already released";
    EXPECT_EQ(server.channels.at(1).m_nChannelWord, 2);
    a.accept = true;
    a.cancel = true;
    EXPECT_EQ(a.CancelDial(7, 1, "5550101"), 3u);
    CTelephonySettings s;
    s.analysisPeriod = 44;
    EXPECT_EQ(a.Dial(7, 1, "5550101", 12, s), 4u);
    EXPECT_EQ(a.lastAnalysisPeriod, 44);
}

// Index 9 has no channel, so Dial returns 0 without reaching DoDial and Hangup returns false. The
// next accepted dial still gets 2. An adapter with no server also returns 0.
TEST(TelephonyAdapter, AnIndexWithoutAChannelTouchesNothing) {
    ChannelServer server;
    CountingAdapter a(&server);
    EXPECT_EQ(a.Dial(7, 9, "5550100", 12), 0u);
    EXPECT_EQ(a.dials, 0);
    EXPECT_FALSE(a.Hangup(7, 9));
    EXPECT_TRUE(a.Hangup(7, 3));
    EXPECT_EQ(a.hungUp, std::vector<int32_t>{3});
    EXPECT_EQ(a.Dial(7, 1, "5550100", 12), 2u) << "the counter did not move";

    CountingAdapter noServer(nullptr);
    EXPECT_EQ(noServer.Dial(7, 1, "5550100", 12), 0u);
}

// Four threads make 500 dials each, and threads 0 and 3 share channel 1. Two thousand distinct ids
// running from 2 to 2001 mean that no id was repeated or skipped, and each thread's own ids must
// rise.
TEST(TelephonyAdapter, IdsAreUniqueWhenSeveralThreadsDial) {
    ChannelServer server;
    CountingAdapter a(&server);
    std::vector<std::vector<uint32_t>> got(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) got[t].push_back(a.Dial(t, 1 + t % 3, "1", 1));
        });
    for (auto& t : threads) t.join();
    std::set<uint32_t> all;
    for (const auto& v : got) {
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end())) << "increasing on each thread";
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), 2000u);
    EXPECT_EQ(*all.begin(), 2u);
    EXPECT_EQ(*all.rbegin(), 2001u);
}

}  // namespace
