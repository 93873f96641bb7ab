// The server's start and stop around a real call with SIPp as the gateway.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "logging/OVLLibrary.h"
#include "logging/OVLSinks.h"
#include "logging/tests/OVLTestSupport.h"
#include "runtime_base/RegistryKey.h"
#include "telephony/sip/CSipPort.h"
#include "telephony/sip/CSipUAReader.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/DialerAppDialogSet.h"
#include "telephony/tests/SipFakes.h"
#include "telephony/tests/SipTestSupport.h"
#include "testing/peers/SippRunner.h"

using namespace siptest;

namespace {

// Counts this process's threads by listing /proc/self/task, which holds one entry per thread on
// Linux; the tests compare the count taken before Start with the one after Stop.
size_t ThreadCount() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++n;
    return n;
}

// Counts open sockets: every entry in /proc/self/fd is a symlink, and a socket descriptor reads as
// "socket:[inode]", so only targets with that prefix count (rfind at position 0 is a prefix test);
// a link that cannot be read, as when its descriptor closes during the scan, sets ec and is
// skipped.
size_t SocketCount() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// SIPp as the gateway for one call, over UDP or TCP (the parameter), and the
// server set up to reach it on this host.
class SipServerStartStopTest : public ::testing::TestWithParam<bool> {
protected:
    // Starts SIPp with the given scenario on the transport the test parameter picks, and "-m 1"
    // makes it end after one call; an ASSERT here returns only from this helper, so callers wrap
    // it in ASSERT_NO_FATAL_FAILURE to stop the test too.
    void StartGateway(const char* scenario) {
        peers::SippOptions o;
        o.scenario = ScenarioPath(scenario);
        o.tcp = GetParam();
        o.args = {"-m", "1"};
        ASSERT_TRUE(sipp.Start(o));
        ASSERT_TRUE(sipp.WaitReady(5000));
    }
    // Points the singleton server at the fakes and at the gateway on loopback; the dialer listens
    // on a free loopback port for the chosen transport, and the transport type is 2 for TCP and 1
    // for UDP.
    CSipUATelephonyServer* SetUpServer() {
        const bool tcp = GetParam();
        auto* server = CSipUATelephonyServer::Instance();
        server->SetCoreServices(&ports, &poster, nullptr);
        server->SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
        server->SetLongValue("L_CONFIG_SIP_DIALER_PORT_NUMBER", peers::FindFreeLoopbackPort(tcp));
        server->SetLongValue("L_CONFIG_SIP_SERVER_TRANSPORT_TYPE", tcp ? 2 : 1);
        return server;
    }

    peers::SippRunner sipp;
    FakePortManager ports;
    FakePoster poster;
    RecordingHandler handler;
};

TEST_P(SipServerStartStopTest, CallThroughTheServerLeavesNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(StartGateway("uas_auth.xml"));
    FakeWorkers workers;
    auto* server = SetUpServer();
    // The baselines are taken after setup but before Start, so every thread and socket that Start
    // opens must be gone again after Stop.
    const size_t threads = ThreadCount();
    const size_t sockets = SocketCount();
    server->SetWorkers(&workers);
    server->SetLongValue("L_CONFIG_SIP_SERVER_PORT_NUMBER", sipp.Port());
    server->SetDigestPassword("s3cret-pw");
    ASSERT_TRUE(server->Start());
    // A server already started refuses a second Start and returns false.
    EXPECT_FALSE(server->Start());  // once only
    auto map = PortMap({{1, "Station01"}});
    server->Init(map.data(), map.size());
    EXPECT_EQ(server->GetLocalAddress(), "127.0.0.1");

    CSipUAReader* ua = server->GetReader();
    ua->SetInviteSessionHandler(&handler);
    SipInviteSession* session = nullptr;
    // session is captured by reference so the End call in the later Run can reach the invite
    // session made here.
    ASSERT_TRUE(ua->Run([&] {
        SipProfile& p = ua->GetMasterProfile();
        p.defaultFrom = "sip:Station01@" + server->GetLocalAddress();
        p.digestUser = "dialer01";
        SipInviteRequest r;
        r.target = "sip:5551234@127.0.0.1:" + std::to_string(sipp.Port());
        session =
            ua->MakeInviteSession(r, std::make_unique<DialerAppDialogSet>(server->GetSipPort(1)));
    }));
    // Each wait checks for a line the recording handler wrote; on failure all its lines are
    // printed.
    ASSERT_TRUE(handler.WaitFor("connected 200")) << handler.Lines();
    ASSERT_TRUE(ua->Run([&] { session->End(); }));
    ASSERT_TRUE(handler.WaitFor("terminated 1")) << handler.Lines();
    ASSERT_TRUE(sipp.Wait(10000));
    EXPECT_EQ(sipp.ExitCode(), 0) << sipp.ErrorLog() << sipp.MessageLog();

    EXPECT_TRUE(server->Stop());
    // The expected log fixes the order: the throttle worker starts before the dispatcher and is
    // also stopped before it.
    EXPECT_EQ(workers.log, (std::vector<std::string>{"startThrottle 66", "startDispatcher",
                                                     "stopThrottle", "stopDispatcher"}));
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(SocketCount(), sockets);
    // The server deleted itself: a second stop meets a fresh, unstarted one.
    EXPECT_FALSE(CSipUATelephonyServer::Instance()->Stop());
    // Deletes the fresh instance that the Instance() call above created, so the next test does not
    // start with it.
    delete CSipUATelephonyServer::Instance();
}

TEST_P(SipServerStartStopTest, StopAfterRefusedCredentialsReleasesTheStack) {
    // The gateway refuses our digest with a second challenge. The stop must
    // still complete the stack's shutdown: one cut short leaves the stack
    // with its sockets, the dialer port among them, for the life of the process.
    ASSERT_NO_FATAL_FAILURE(StartGateway("uas_auth_refused.xml"));
    auto* server = SetUpServer();
    const size_t threads = ThreadCount();
    const size_t sockets = SocketCount();
    server->SetDigestPassword("not-the-password");
    ASSERT_TRUE(server->Start());
    auto map = PortMap({{1, "Station01"}});
    server->Init(map.data(), map.size());
    CSipUAReader* ua = server->GetReader();
    ua->SetInviteSessionHandler(&handler);
    ASSERT_TRUE(ua->Run([&] {
        ua->GetMasterProfile().digestUser = "dialer01";
        SipInviteRequest r;
        r.target = "sip:5551234@127.0.0.1:" + std::to_string(sipp.Port());
        ua->MakeInviteSession(r, std::make_unique<DialerAppDialogSet>(server->GetSipPort(1)));
    }));
    ASSERT_TRUE(handler.WaitFor("terminated 2")) << handler.Lines();
    EXPECT_EQ(handler.Count("failure 401"), 1) << handler.Lines();
    ASSERT_TRUE(sipp.Wait(10000));
    EXPECT_EQ(sipp.ExitCode(), 0) << sipp.ErrorLog() << sipp.MessageLog();

    // Stop still returns true after the failed call, and threads and sockets must return to their
    // counts from before Start.
    EXPECT_TRUE(server->Stop());
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(SocketCount(), sockets);
    delete CSipUATelephonyServer::Instance();
}

TEST_P(SipServerStartStopTest, StopDuringACallEndsItAndFreesItsPort) {
    ASSERT_NO_FATAL_FAILURE(StartGateway("uas_basic.xml"));
    auto* server = SetUpServer();
    ASSERT_TRUE(server->Start());
    auto map = PortMap({{1, "Station01"}});
    server->Init(map.data(), map.size());
    CSipUAReader* ua = server->GetReader();
    ua->SetInviteSessionHandler(&handler);
    CSipPort* port = server->GetSipPort(1);
    ASSERT_TRUE(ua->Run([&] {
        SipInviteRequest r;
        r.target = "sip:5551234@127.0.0.1:" + std::to_string(sipp.Port());
        auto set = std::make_unique<DialerAppDialogSet>(port);
        // The raw pointer is taken before the move; moving the unique_ptr hands over ownership
        // without moving the dialog set, so the port's pointer still names the object the stack
        // now owns.
        port->SetAppDialogSet(set.get());
        ua->MakeInviteSession(r, std::move(set));
    }));
    ASSERT_TRUE(handler.WaitFor("connected 200")) << handler.Lines();
    // The stack ends the call on its way down and deletes the dialog set
    // before the server deletes the port that still points at it.
    EXPECT_TRUE(server->Stop());
    // A zero exit code from SIPp shows its one-call scenario ran to its end after the server
    // stopped.
    ASSERT_TRUE(sipp.Wait(10000));
    EXPECT_EQ(sipp.ExitCode(), 0) << sipp.ErrorLog() << sipp.MessageLog();
    delete CSipUATelephonyServer::Instance();
}

TEST(SipServerStart, StoredDigestPasswordThatCannotBeReadIsReported) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char dir[] = "/tmp/pyxsipstartXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("PYX_REGISTRY", (std::string(dir) + "/registry.db").c_str(), 1);
    RegistryKey key;
    ASSERT_TRUE(key.Create("SOFTWARE\\Quorvex Systems, Inc.\\PYX\\inst1\\Dialer",
                           reg::KEY_ALL_ACCESS, reg::HKEY_LOCAL_MACHINE));
    ASSERT_TRUE(key.SetSZ(SIP_DIGEST_PASSWORD_VALUE, "1234"));  // not a protected value

    ovltest::LogLines sink;

    FakePortManager ports;
    FakePoster poster;
    auto* server = CSipUATelephonyServer::Instance();
    server->SetCoreServices(&ports, &poster, nullptr);
    // Loaded before Start; the test then expects Start to log the unreadable value once and leave
    // the password empty.
    server->LoadDigestPassword(key);
    server->SetStringValue("S_CONFIG_IP_ADDR_GW", "127.0.0.1");
    server->SetLongValue("L_CONFIG_SIP_DIALER_PORT_NUMBER", peers::FindFreeLoopbackPort(false));
    ASSERT_TRUE(server->Start());
    EXPECT_EQ(server->GetDigestPassword(), "") << "not the default";
    EXPECT_TRUE(server->Stop());
    {
        // The logging library's lock is held during the scan so that no log write changes
        // sink.lines while it is read.
        std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
        size_t n = 0;
        for (const std::string& l : sink.lines)
            n += l.find("(SipServer)\tStart(): ERROR: the stored SIP digest password "
                        "[SIPDigestPassword] cannot be read") == 0;
        EXPECT_EQ(n, 1u);
    }
    // The key is closed before the directory holding the registry file is removed.
    key.Close();
    unsetenv("PYX_REGISTRY");
    std::filesystem::remove_all(dir);
}

// Signal 0 sends nothing and only checks that the process exists, so -1 with ESRCH shows no
// process with that pid is left after Stop.
TEST(SippRunner, StopEndsThePeerByItsPid) {
    peers::SippRunner sipp;
    peers::SippOptions o;
    o.scenario = ScenarioPath("uas_basic.xml");
    ASSERT_TRUE(sipp.Start(o));
    ASSERT_TRUE(sipp.WaitReady(5000));
    pid_t pid = sipp.Pid();
    sipp.Stop();
    EXPECT_FALSE(sipp.IsRunning());
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// Runs each parameterized test twice, false for UDP and true for TCP, and the name generator gives
// the instances the suffixes Udp and Tcp.
INSTANTIATE_TEST_SUITE_P(Transports, SipServerStartStopTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? "Tcp" : "Udp";
                         });

}  // namespace
