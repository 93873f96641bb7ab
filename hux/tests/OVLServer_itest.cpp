// The event stream over real pipes: clients receive the same records in
// order, one leaving does not harm the others, announcements and their
// limits, the bounded per-client queue, the rate guard shedding the oldest
// client, and the access check on the connecting account.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hux/OVLServer.h"
#include "logging/OVL.h"
#include "platform/Clock.h"
#include "platform/RuntimeDir.h"
#include "platform/UnixSeqPacket.h"
#include "runtime_base/RegistryKey.h"

namespace {

// The pipe name built from these drops the base's first component, as the wire test checks.
constexpr const char* kBase = "PYX\\inst1\\Dialer";
constexpr const char* kProcess = "dialer";

// Builds a trace record whose first of five strings is text; the other four are empty. The buffer
// starts at the maximum record size and is shrunk to the encoded length. The reserved field is
// overwritten after encoding so a test can set it.
std::vector<uint8_t> Record(const std::string& text, uint32_t reserved = 0) {
    OVLRecordFields f;
    f.messageId = OVL_MSG_TRACE;
    f.processName = "dialer";
    f.computerName = "host";
    f.fileTime = GetSystemTimeAsFileTime();
    f.stringCount = 5;
    f.strings[0] = text.c_str();
    for (int i = 1; i < 5; ++i) f.strings[i] = "";
    std::vector<uint8_t> r(kOVLMaxRecord);
    r.resize(OVLEncodeRecord(f, r.data()));
    OVLPutU32(&r[ovlrec::kReserved], reserved);
    return r;
}

// Parsing starts 4 bytes into the record. An empty string comes back for a short, unparsable or
// argument-less record, so it never equals an expected "rec N".
std::string FirstString(const std::vector<uint8_t>& r) {
    OVLParsedRecord p;
    if (r.size() < kOVLMinRecord || !OVLParseRecord(r.data() + 4, r.size() - 4, &p) ||
        p.argCount == 0)
        return {};
    return p.args[0];
}

// Passing one byte less than the buffer keeps the zero from initialisation as terminator even if
// the name is truncated.
std::string LocalHost() {
    char h[256] = {};
    ::gethostname(h, sizeof h - 1);
    return h;
}

// A monitoring client on a raw socket, so every read has a bound.
struct Monitor {
    int fd = -1;
    explicit Monitor(const std::string& pipe) {
        // fd stays -1 on failure, so Send returns false and Next returns empty instead of using a
        // bad descriptor.
        if (SeqPacketConnect(PipePath(pipe), &fd) != 0) fd = -1;
    }
    ~Monitor() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool Send(const std::vector<uint8_t>& m) {
        return fd >= 0 && SeqPacketSend(fd, m.data(), m.size()) == 0;
    }
    bool Announce(uint32_t id, const std::string& host) {
        return Send(OVLMonAnnouncement(id, host.c_str()));
    }
    // One message, or empty on time-out or end of stream (eof set).
    std::vector<uint8_t> Next(int timeoutMs = 5000, bool* eof = nullptr) {
        if (eof) *eof = false;
        pollfd p{fd, POLLIN, 0};
        if (fd < 0 || ::poll(&p, 1, timeoutMs) <= 0) return {};
        std::vector<uint8_t> buf(4096);
        size_t got = 0;
        bool truncated = false, end = false;
        if (SeqPacketReceive(fd, buf.data(), buf.size(), &got, &truncated, &end) != 0 || end) {
            if (eof) *eof = true;
            return {};
        }
        buf.resize(got);
        return buf;
    }
};

// Checks every 5 ms, ms / 5 times, then once more. The default 5000 gives 1001 checks.
template <typename Pred>
bool WaitFor(Pred pred, int ms = 5000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

class OVLServerTest : public ::testing::Test {
protected:
    // The runtime directory and the registry file both live under the per-test directory, so each
    // test starts with no sockets and no settings.
    void SetUp() override {
        char tmpl[] = "/tmp/pyx-ovls-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ::chmod(dir.c_str(), 0755);
        ::setenv("PYX_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        ::setenv("PYX_REGISTRY", (dir + "/registry.db").c_str(), 1);
        OVLSetDisplayOverride(0);
    }
    // The server is stopped before release so its session threads end first. The process-wide
    // access policy is restored so one test's group setting does not reach the next.
    void TearDown() override {
        if (server) server->Stop();
        server.reset();
        SetPipeAccessPolicy(DefaultPipeAccessPolicy());
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void StartServer() {
        server = std::make_shared<OVLServer>(kBase, kProcess);
        server->Start();
    }
    // expectSessions is the total the server must list after this connection, not an increment.
    std::unique_ptr<Monitor> Connect(size_t expectSessions) {
        auto m = std::make_unique<Monitor>(server->PipeName());
        EXPECT_GE(m->fd, 0);
        EXPECT_TRUE(WaitFor([&] { return server->SessionCount() == expectSessions; }))
            << "session not listed";
        return m;
    }
    void Forward(const std::vector<uint8_t>& r) {
        server->Forward(r.data(), static_cast<uint32_t>(r.size()));
    }

    std::string dir;
    std::shared_ptr<OVLServer> server;
};

// A one-component base keeps that component, as "solo" shows. The marker and announcement byte
// layouts are compared exactly.
TEST(OVLServerWire, PipeNameMarkerAndAnnouncementBytes) {
    EXPECT_EQ(OVLServerPipeName(kBase, kProcess), "inst1\\Dialer\\dialerOVLPipe");
    EXPECT_EQ(OVLServerPipeName("solo", "p"), "solo\\pOVLPipe");
    std::vector<uint8_t> marker = OVLDisconnectMarker();
    ASSERT_EQ(marker.size(), 2088u);
    EXPECT_EQ(std::vector<uint8_t>(marker.begin(), marker.begin() + 8),
              (std::vector<uint8_t>{0x28, 0x08, 0, 0, 6, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(marker.end() - 4, marker.end()),
              (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_TRUE(OVLIsDisconnectMarker(marker.data(), marker.size()));
    std::vector<uint8_t> a = OVLMonAnnouncement(0x01020304, "box");
    EXPECT_EQ(a, (std::vector<uint8_t>{1,   0, 0, 0, 8, 0, 20, 0, 4, 3, 2, 1, 'b', 'o',
                                       'x', 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0,   0}));
}

// Zero arguments select the defaults, with capacity 5000. 450 is added, and 250 ms leak 400,
// leaving 50. The following 50 ms complete no window because the earlier remainder was dropped, so
// the level stays 50. 50 + 4950 reaches the capacity of 5000, and only then does Add return true.
TEST(OVLServerRateGuard, LeaksWholeWindowsOnlyAndTakesDefaults) {
    ManualClock clock(1000);
    ScopedClockOverride use(clock);
    LeakyBucket b(0, 0, 0);
    EXPECT_EQ(b.Capacity(), 5000);
    EXPECT_FALSE(b.Add(450));
    clock.AdvanceMs(250);  // two whole windows: 400 leak, the 50 ms rest is dropped
    EXPECT_FALSE(b.Add(0));
    EXPECT_EQ(b.Level(), 50);
    clock.AdvanceMs(50);
    EXPECT_FALSE(b.Add(0));
    EXPECT_EQ(b.Level(), 50);
    b.SetCapacity(-1);
    EXPECT_EQ(b.Capacity(), 5000);
    EXPECT_TRUE(b.Add(4950));
}

// Client a announces a foreign host, and it is still served like the others. c reads the first 50
// records and closes while the feeder is still sending. a and b must then receive all 1000 records
// in order and byte-identical, and the server drops to two sessions.
TEST_F(OVLServerTest, TwoClientsGetTheSameRecordsInOrderWhileAThirdLeavesMidStream) {
    StartServer();
    auto a = Connect(1);
    auto b = Connect(2);
    auto c = Connect(3);
    ASSERT_TRUE(a->Announce(7, "elsewhere"));  // a client need not announce itself
    std::thread feeder([this] {
        for (int i = 0; i < 1000; ++i) {
            Forward(Record("rec " + std::to_string(i)));
            if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (int i = 0; i < 50; ++i) ASSERT_EQ(FirstString(c->Next()), "rec " + std::to_string(i));
    c->Close();  // mid-stream
    for (int i = 0; i < 1000; ++i) {
        std::vector<uint8_t> ra = a->Next();
        std::vector<uint8_t> rb = b->Next();
        ASSERT_EQ(FirstString(ra), "rec " + std::to_string(i));
        ASSERT_EQ(ra, rb);
    }
    feeder.join();
    EXPECT_TRUE(WaitFor([this] { return server->SessionCount() == 2; }));
}

TEST_F(OVLServerTest, ASecondLocalClientTurnsTheFirstAwayButRemoteOnesOnlyAfterFive) {
    // Each remote connects one second after the previous, so their ages differ. All five share the
    // host "far-away" with distinct ids.
    ManualClock clock(1000, FileTimeFromUnix(1700000000));
    ScopedClockOverride use(clock);
    StartServer();
    auto local1 = Connect(1);
    ASSERT_TRUE(local1->Announce(1, LocalHost()));
    std::vector<std::unique_ptr<Monitor>> remote;
    for (int i = 0; i < 5; ++i) {
        clock.AdvanceMs(1000);
        remote.push_back(Connect(2 + i));
        ASSERT_TRUE(remote.back()->Announce(10 + i, "far-away"));
        ASSERT_TRUE(WaitFor([&] { return server->FindSession(10 + i, "far-away") != nullptr; }));
    }
    auto local2 = Connect(7);
    ASSERT_TRUE(local2->Announce(2, LocalHost()));
    // local1 gets a notice with reserved 0 and side 1, then the disconnect marker.
    std::vector<uint8_t> notice = local1->Next();
    EXPECT_NE(FirstString(notice).find("another user has connected"), std::string::npos);
    EXPECT_EQ(OVLGetU32(&notice[ovlrec::kReserved]), 0u);
    EXPECT_EQ(notice[ovlrec::kSide], 1);
    std::vector<uint8_t> marker = local1->Next();
    EXPECT_TRUE(OVLIsDisconnectMarker(marker.data(), marker.size()));
    // Five remote clients are within their limit; a sixth turns the oldest away.
    EXPECT_TRUE(remote[0]->Next(200).empty());
    clock.AdvanceMs(1000);
    auto remote6 = Connect(8);
    ASSERT_TRUE(remote6->Announce(16, "far-away"));
    EXPECT_NE(FirstString(remote[0]->Next()).find("another user"), std::string::npos);
    // Only the oldest remote is turned away; the other four receive nothing.
    for (int i = 1; i < 5; ++i) EXPECT_TRUE(remote[i]->Next(50).empty()) << i;

    // A bad header is ignored and the connection stays.
    std::vector<uint8_t> bad = OVLMonAnnouncement(3, "x");
    // Overwriting one header byte makes the announcement invalid. The server ignores it and local2
    // keeps receiving.
    bad[4] = 12;
    ASSERT_TRUE(local2->Send(bad));
    Forward(Record("still here"));
    EXPECT_EQ(FirstString(local2->Next()), "still here");
    server->Stop();  // before the clock goes: the sessions' threads read it
}

// The record cap is raised so only the queue limit acts. The client reads nothing while 10600
// records are forwarded. It must then receive records in order up to the queue notice: at least
// 10001 records, and fewer than all 10600. Nothing follows the notice.
TEST_F(OVLServerTest, AClientThatStopsReadingLosesRecordsUntilItsQueueDrains) {
    StartServer();
    server->SetMaxMsgs(1000000);  // the rate guard stays out of this
    auto slow = Connect(1);
    const int total = 10600;
    for (int i = 0; i < total; ++i) Forward(Record("rec " + std::to_string(i)));
    int expect = 0;
    bool noticed = false;
    for (;;) {
        std::vector<uint8_t> r = slow->Next(2000);
        ASSERT_FALSE(r.empty()) << "stream stopped after " << expect;
        std::string text = FirstString(r);
        if (text.find("Client Queue too large") != std::string::npos) {
            noticed = true;
            break;
        }
        ASSERT_EQ(text, "rec " + std::to_string(expect));
        ++expect;
    }
    EXPECT_TRUE(noticed);
    EXPECT_GE(expect, 10001);
    EXPECT_LT(expect, total);
    EXPECT_TRUE(slow->Next(200).empty()) << "records past the limit are dropped";
    // The queue is empty now: the next record re-enables, the one after flows.
    Forward(Record("dropped"));
    Forward(Record("flows"));
    EXPECT_EQ(FirstString(slow->Next()), "flows");
}

// The clock's tick stays fixed while records are forwarded 10 ms apart, so no whole leak window
// passes. Each record adds 1 per client, 2 in all, and 2499 records give 4998. The next record
// reaches 5000. "older" announced first, even though it connected second, and it is the one shed.
TEST_F(OVLServerTest, TheRateGuardShedsTheOldestAnnouncedClient) {
    ManualClock clock(1000, FileTimeFromUnix(1700000000));
    ScopedClockOverride use(clock);
    StartServer();
    auto younger = Connect(1);  // connected first, announced later
    auto older = Connect(2);
    ASSERT_TRUE(older->Announce(1, "box-a"));
    ASSERT_TRUE(WaitFor([&] { return server->FindSession(1, "box-a") != nullptr; }));
    clock.SetFileTime(clock.FileTimeNow() + 10000000);  // a second later, the tick unchanged
    ASSERT_TRUE(younger->Announce(2, "box-b"));
    ASSERT_TRUE(WaitFor([&] { return server->FindSession(2, "box-b") != nullptr; }));
    // Two clients and a record every 10 ms: 2 per record, never a whole window.
    std::thread reader([&] {
        for (int i = 0; i < 2499; ++i) younger->Next();
    });
    for (int i = 0; i < 2499; ++i) {
        Forward(Record("rec " + std::to_string(i)));
        clock.AdvanceMs(10);
    }
    EXPECT_EQ(server->RateLevel(), 4998);
    for (int i = 0; i < 2499; ++i)
        ASSERT_EQ(FirstString(older->Next()), "rec " + std::to_string(i));
    reader.join();
    Forward(Record("rec 2499"));
    std::vector<uint8_t> notice = older->Next();
    EXPECT_NE(FirstString(notice).find("heavy call load"), std::string::npos);
    std::vector<uint8_t> marker = older->Next();
    EXPECT_TRUE(OVLIsDisconnectMarker(marker.data(), marker.size()));
    // The server closes the shed client itself, once.
    bool eof = false;
    // After the marker, the server closes the socket itself, so the next read sees end of stream.
    EXPECT_TRUE(older->Next(5000, &eof).empty());
    EXPECT_TRUE(eof);
    EXPECT_EQ(FirstString(younger->Next()), "rec 2499");
    EXPECT_TRUE(WaitFor([this] { return server->SessionCount() == 1; }));
    Forward(Record("after"));
    EXPECT_EQ(FirstString(younger->Next()), "after");
    // With one client left, a single record gives level 1, so the level was cleared when older was
    // shed.
    EXPECT_EQ(server->RateLevel(), 1);
    server->Stop();  // before the clock goes: the sessions' threads read it
}

// Runs fn in a child switched to uid (keeping group 0, so the socket's file
// rights let it in and only the credential check decides), and whileRunning
// in this process meanwhile. Threads start only after the fork, so the child
// cannot inherit a lock held by one of them. The child's exit code, or -1
// when it did not end within 20 s.
int AsUser(uid_t uid, const std::function<int()>& fn, const std::function<void()>& whileRunning) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setuid(uid) != 0) _exit(100);
        _exit(fn());
    }
    std::thread t(whileRunning);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    t.join();
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each case writes or deletes OVLPipeAccessGroup in the instance's library key.
// OVLConfigurePipeAccess reads it before the server starts. Without a group, the nobody client is
// refused and never gets the record. With group root, which the child keeps, it is admitted and
// served.
TEST_F(OVLServerTest, AClientOfAnotherAccountIsRefusedUnlessInTheConfiguredGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another account";
    const uid_t nobody = 65534;
    struct Case {
        const char* group;  // "OVLPipeAccessGroup", or none
        int expect;         // 0 admitted and served, 1 refused
    };
    const Case cases[] = {{nullptr, 1}, {"root", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group ? c.group : "no group");
        RegistryKey key;
        ASSERT_TRUE(key.Create(
            "SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer\\OVL\\CurrentVersion\\Library",
            reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE));
        if (c.group)
            key.SetSZ("OVLPipeAccessGroup", c.group);
        else
            key.DeleteValue("OVLPipeAccessGroup");
        OVLConfigurePipeAccess(kBase);
        StartServer();
        const std::string pipe = server->PipeName();
        const std::vector<uint8_t> record = Record("for you");
        int rc = AsUser(
            nobody,
            [pipe] {
                Monitor m(pipe);
                if (m.fd < 0) return 1;
                std::vector<uint8_t> r = m.Next(3000);
                return FirstString(r) == "for you" ? 0 : 1;
            },
            [this, &record] {
                // The record is forwarded once a session appears, checking for up to 100 × 20 ms =
                // 2 s. A refused client is never listed, so nothing is forwarded.
                for (int i = 0; i < 100; ++i) {
                    if (server->SessionCount() > 0) {
                        Forward(record);
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
        EXPECT_EQ(rc, c.expect);
        // Each case gets a fresh server, so the next case's access setting takes effect.
        server->Stop();
        server.reset();
    }
}

}  // namespace
