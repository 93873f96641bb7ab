// Pipes over real Unix sockets: concurrent clients, an outside client
// (socat), oversize messages, and clients the credential check turns away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hux/NamedPipeClient.h"
#include "hux/NamedPipeListener.h"
#include "hux/NamedPipeServer.h"
#include "platform/LastError.h"
#include "platform/RuntimeDir.h"
#include "platform/UnixSeqPacket.h"
#include "testing/TestWait.h"

namespace {

// Every test gets its own runtime directory.
class NamedPipeTest : public ::testing::Test {
protected:
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory. The 0755 mode
    // lets a child switched to another uid by AsUser reach the pipe directory beneath it. Setting
    // PYX_RUNTIME_DIR with overwrite 1 points every listener and client in the test at this
    // directory, so socket paths become m_dir + "/pipe/<name>".
    void SetUp() override {
        char tmpl[] = "/tmp/pyx-pipe-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        chmod(m_dir.c_str(), 0755);
        setenv("PYX_RUNTIME_DIR", m_dir.c_str(), 1);
    }
    void TearDown() override {
        // The path is quoted for the shell; a mkdtemp name from this template contains no quote,
        // so the quoting holds. The environment variable is cleared afterwards so no later test
        // inherits a directory that no longer exists.
        std::string cmd = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        unsetenv("PYX_RUNTIME_DIR");
    }
    std::string m_dir;
};

// Echo server: replies "<user>:<message>" to every message until the
// client goes away; counts the sessions it ends and how they ended.
struct EchoServer {
    // Counts sessions whose callback has finished. It is raised only after the pipe is released,
    // so a test that waits on it also knows the connection is closed.
    std::atomic<int> sessions{0};
    // Reads that failed because the message was larger than bufferSize.
    std::atomic<int> moreData{0};
    // Sessions that ended because the client went away. Other read errors end a session without
    // being counted here.
    std::atomic<int> brokenPipe{0};
    // Callbacks still running; the destructor polls it.
    std::atomic<int> active{0};
    // Size of each session's read buffer, taken when the session starts. A test must set it before
    // clients connect, as the oversize test does before Listen.
    uint32_t bufferSize = 4096;

    // Session threads are detached: wait for those still running (their
    // clients are gone by now) before the counters go.
    ~EchoServer() {
        // Waits at most 500 × 10 ms = 5 s. After that the counters go even if a session is still
        // running.
        for (int i = 0; i < 500 && active > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // The lambda captures this, so the EchoServer must outlive the listener. Each test declares
    // echo before its listener, so the listener is destroyed first.
    NamedPipeCallback Callback() {
        return [this](std::unique_ptr<NamedPipeServer> pipe) {
            ++active;
            std::vector<char> buf(bufferSize);
            for (;;) {
                uint32_t n = 0;
                // A failed read either reports an oversize message, which the session answers and
                // survives, or ends the session.
                if (!pipe->Read(buf.data(), bufferSize, &n)) {
                    uint32_t err = PlatformGetLastError();
                    if (err == PIPE_ERROR_MORE_DATA) {
                        ++moreData;
                        pipe->Write("too long", 8);
                        // Only the oversize read is skipped. The oversize test expects the next
                        // read to return the following message, not the rest of the long one.
                        continue;  // the session decides; this one goes on
                    }
                    if (err == PIPE_ERROR_BROKEN_PIPE) ++brokenPipe;
                    break;
                }
                // The prefix is the connecting account's name as the server sees it. Each test
                // compares it with UserName() of this process or of its child.
                std::string reply = pipe->ClientUserName() + ":" + std::string(buf.data(), n);
                // A failed write also ends the session, so a client gone between read and reply is
                // not served again.
                if (!pipe->Write(reply.data(), static_cast<uint32_t>(reply.size()))) break;
            }
            // Closes the connection before the session is counted, so a test that sees sessions
            // rise knows the server side is already gone.
            pipe.reset();
            ++sessions;
            --active;
        };
    }
};

// The effective uid's account name, used to build the expected "<user>:" prefix of every echo.
std::string UserName() {
    std::string name;
    LookupUserName(geteuid(), &name);
    return name;
}

// One write followed by one read of at most 4096 bytes. Failures come back as marker strings, so a
// mismatch prints which step failed and its error code.
std::string Ask(NamedPipe& pipe, const std::string& msg) {
    if (!pipe.Write(msg.data(), static_cast<uint32_t>(msg.size()))) return "<write failed>";
    char buf[4096];
    uint32_t n = 0;
    if (!pipe.Read(buf, sizeof buf, &n))
        return "<read failed " + std::to_string(PlatformGetLastError()) + ">";
    return std::string(buf, n);
}

// The server drops the connection: the client's write fails, or its read
// finds the pipe broken, depending on who is quicker.
bool TurnedAway(const std::string& reply) {
    // Either outcome counts, because whether the refusal reaches the client at its write or at its
    // read depends on timing.
    return reply == "<write failed>" ||
           reply == "<read failed " + std::to_string(PIPE_ERROR_BROKEN_PIPE) + ">";
}

// WaitUntilBound returns once the socket exists, so a client opened right after Listen does not
// fail with file-not-found. The maxInstances value 0 makes the listener serve a single client, as
// the single-client test shows.
std::unique_ptr<NamedPipeListener> Listen(const char* name, EchoServer& echo,
                                          uint32_t maxInstances = 255,
                                          const PipeAccessPolicy* policy = nullptr) {
    auto l = std::make_unique<NamedPipeListener>(name, echo.Callback(), 4096, 4096, 3000,
                                                 PIPE_OPEN_MODE_DUPLEX, maxInstances, 0, policy);
    l->WaitUntilBound();
    return l;
}

// Runs fn in a child process switched to uid (keeping group 0, so it can
// still reach the socket); the child's exit code is fn's result.
int AsUser(uid_t uid, const std::function<int()>& fn) {
    // Exit code 100 means setuid failed, and -1 means the child did not exit normally. Either way
    // the result differs from any value fn returns on success.
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(uid) != 0) _exit(100);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The backslash in the pipe name becomes an underscore in the socket file name:
// "Node\\ProcOVLPipe" gives ".../pipe/Node_ProcOVLPipe". The socket is 0660 and its directory
// 0750.
TEST_F(NamedPipeTest, SocketPathAndModesFollowTheRuntimeDirectory) {
    EchoServer echo;
    auto l = Listen("Node\\ProcOVLPipe", echo);
    std::string path = m_dir + "/pipe/Node_ProcOVLPipe";
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(stat((m_dir + "/pipe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    l.reset();
    EXPECT_NE(stat(path.c_str(), &st), 0) << "the socket goes with its listener";
}

// Six clients, each on its own thread, make 20 round trips apiece. Each session ends when its
// client is destroyed, so all six end with a broken pipe. The sessions are counted on server
// threads after the clients return, hence the wait.
TEST_F(NamedPipeTest, ServesConcurrentClientsEachOnItsOwnThread) {
    EchoServer echo;
    auto l = Listen("echo", echo);
    constexpr int kClients = 6;
    std::vector<std::future<bool>> done;
    for (int i = 0; i < kClients; ++i) {
        done.push_back(std::async(std::launch::async, [i] {
            NamedPipeClient c("echo", ".", PIPE_OPEN_MODE_DUPLEX, 0);
            if (c.Open() != 0) return false;
            for (int k = 0; k < 20; ++k) {
                std::string msg = "c" + std::to_string(i) + "m" + std::to_string(k);
                if (Ask(c, msg) != UserName() + ":" + msg) return false;
            }
            return true;
        }));
    }
    for (auto& f : done) EXPECT_TRUE(f.get());
    pyx::test::WaitUntil([&] { return echo.sessions >= kClients; });
    EXPECT_EQ(echo.sessions.load(), kClients);
    EXPECT_EQ(echo.brokenPipe.load(), kClients);
}

// The reply is read until socat exits. socat's -t 2 bounds how long it waits for the server after
// sending.
TEST_F(NamedPipeTest, OutsideClientThroughSocat) {
    if (std::system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat not installed";
    EchoServer echo;
    auto l = Listen("outside", echo);
    // type=5 is SOCK_SEQPACKET: one message each way.
    std::string cmd = "printf hello | socat -t 2 - UNIX-CONNECT:" + m_dir + "/pipe/outside,type=5";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char out[256] = {};
    size_t n = fread(out, 1, sizeof out - 1, f);
    EXPECT_EQ(pclose(f), 0);
    EXPECT_EQ(std::string(out, n), UserName() + ":hello");
}

// With a 16-byte server buffer, the 100-byte message fails the server's read with more-data. The
// server answers "too long" and keeps the same session. A short message then still echoes, and a
// second client is served too.
TEST_F(NamedPipeTest, OversizeMessageFailsTheReadAndTheServerGoesOn) {
    EchoServer echo;
    echo.bufferSize = 16;
    auto l = Listen("small", echo);
    NamedPipeClient c("small", ".", PIPE_OPEN_MODE_DUPLEX, 0);
    ASSERT_EQ(c.Open(), 0u);
    EXPECT_EQ(Ask(c, std::string(100, 'x')), "too long");
    EXPECT_EQ(echo.moreData.load(), 1);
    EXPECT_EQ(Ask(c, "short"), UserName() + ":short") << "the same session still works";
    NamedPipeClient other("small", ".", PIPE_OPEN_MODE_DUPLEX, 0);
    ASSERT_EQ(other.Open(), 0u);
    EXPECT_EQ(Ask(other, "next"), UserName() + ":next");
}

// The client reads with a 4-byte buffer. The reply "<user>:abcdefgh" is longer, so Read returns
// false with more-data and fills all 4 bytes. For user "root" the buffer holds "root".
TEST_F(NamedPipeTest, ReaderSeesMoreDataWithTheBufferFilled) {
    EchoServer echo;
    auto l = Listen("sender", echo);
    NamedPipeClient c("sender", ".", PIPE_OPEN_MODE_DUPLEX, 0);
    ASSERT_EQ(c.Open(), 0u);
    ASSERT_TRUE(c.Write("abcdefgh", 8));
    char buf[4];
    uint32_t n = 0;
    EXPECT_FALSE(c.Read(buf, sizeof buf, &n));
    EXPECT_EQ(PlatformGetLastError(), PIPE_ERROR_MORE_DATA);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(buf, 4), (UserName() + ":abcdefgh").substr(0, 4));
}

// The policy admits only uid 4242 and refuses root, so this process's own client is refused after
// the connection is accepted. The callback never runs for it, which is why the session count stays
// 0.
TEST_F(NamedPipeTest, ClientOfARefusedUserIsTurnedAway) {
    EchoServer echo;
    PipeAccessPolicy only4242;
    only4242.allowRoot = false;
    only4242.serviceUid = 4242;  // not this test's account
    auto l = Listen("guarded", echo, 255, &only4242);
    NamedPipeClient c("guarded", ".", PIPE_OPEN_MODE_DUPLEX, 0);
    ASSERT_EQ(c.Open(), 0u) << "the socket accepts; the credential check follows";
    EXPECT_TRUE(TurnedAway(Ask(c, "let me in")));
    EXPECT_EQ(echo.sessions.load(), 0) << "no session for a refused client";

    // The listener is still there for others; make this process allowed.
    PipeAccessPolicy mine = DefaultPipeAccessPolicy();
    // The same echo serves a second listener. Its default policy admits this process's account, so
    // the reply carries the usual prefix.
    auto l2 = Listen("open", echo, 255, &mine);
    NamedPipeClient ok("open", ".", PIPE_OPEN_MODE_DUPLEX, 0);
    ASSERT_EQ(ok.Open(), 0u);
    EXPECT_EQ(Ask(ok, "hi"), UserName() + ":hi");
}

// Needs root, and uid 54321 must have no account name, as the lookup check confirms. The policy
// admits that uid by number, yet the child is still turned away because it has no name. Root's
// client on the same listener is served afterwards, so only that one session ended.
TEST_F(NamedPipeTest, ClientWithoutAccountNameEndsOnlyItsOwnSession) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client under an account without a name";
    const uid_t nameless = 54321;
    std::string probe;
    ASSERT_NE(LookupUserName(nameless, &probe), 0) << "uid 54321 has an account here";
    EchoServer echo;
    PipeAccessPolicy policy = DefaultPipeAccessPolicy();
    policy.serviceUid = nameless;
    auto l = Listen("nameless", echo, 255, &policy);
    int rc = AsUser(nameless, [] {
        NamedPipeClient c("nameless", ".", PIPE_OPEN_MODE_DUPLEX, 0);
        if (c.Open() != 0) return 1;
        return TurnedAway(Ask(c, "who am I")) ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    NamedPipeClient root("nameless", ".", PIPE_OPEN_MODE_DUPLEX, 0);
    ASSERT_EQ(root.Open(), 0u);
    EXPECT_EQ(Ask(root, "still here"), UserName() + ":still here");
}

// Each case sets the probe file's mode and has a nobody client connect. Inside the session, the
// server probes the file and a registry key with the client's credentials. PYX_REGISTRY points at
// the same file, so both results follow the mode.
TEST_F(NamedPipeTest, AccessProbesCheckTheClientsCredentials) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another account";
    const uid_t nobody = 65534;
    struct Case {
        mode_t mode;
        uint32_t fileAccess;
        int registryAccess;
    };
    const Case cases[] = {
        {0660, PIPE_GENERIC_READ | PIPE_GENERIC_WRITE, 3},  // group root: the client's group
        {0640, PIPE_GENERIC_READ, 1},
        {0600, 0, 0},
        {0606, 0, 0},  // a group member gets the group bits, not the others' bits
    };
    std::string file = m_dir + "/probe.db";
    setenv("PYX_REGISTRY", file.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // O_CREAT keeps the file across cases; only its mode changes, through the chmod below.
        int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        chmod(file.c_str(), c.mode);
        std::promise<std::pair<uint32_t, int>> seen;
        PipeAccessPolicy policy = DefaultPipeAccessPolicy();
        policy.serviceUid = nobody;
        // maxInstances 0 makes each case's listener serve one client and stop. The promise is set
        // inside that single session, and get() below blocks until the probes have run.
        NamedPipeListener l(
            "probe",
            [&](std::unique_ptr<NamedPipeServer> pipe) {
                char b[16];
                uint32_t n;
                pipe->Read(b, sizeof b, &n);
                seen.set_value(
                    {pipe->FileAccess(file.c_str()), pipe->RegistryAccess("Software\\Key")});
                pipe->Write("ok", 2);
            },
            4096, 4096, 3000, PIPE_OPEN_MODE_DUPLEX, 0, 0, &policy);
        l.WaitUntilBound();
        // The child exits with 0 only if it opened the pipe and got "ok" back, which the session
        // writes after the probes.
        EXPECT_EQ(AsUser(nobody,
                         [] {
                             NamedPipeClient cl("probe", ".", PIPE_OPEN_MODE_DUPLEX, 0);
                             return cl.Open() == 0 && Ask(cl, "probe") == "ok" ? 0 : 1;
                         }),
                  0);
        auto got = seen.get_future().get();
        EXPECT_EQ(got.first, c.fileAccess);
        EXPECT_EQ(got.second, c.registryAccess);
    }
    unsetenv("PYX_REGISTRY");
}

// With maxInstances 0, the socket is gone once the first client has been accepted, so the second
// open finds no pipe.
TEST_F(NamedPipeTest, SingleClientListenerServesOneAndStops) {
    EchoServer echo;
    auto l = Listen("once", echo, 0);
    NamedPipeClient first("once", ".", PIPE_OPEN_MODE_DUPLEX, 0);
    ASSERT_EQ(first.Open(), 0u);
    EXPECT_EQ(Ask(first, "a"), UserName() + ":a");
    NamedPipeClient second("once", ".", PIPE_OPEN_MODE_DUPLEX, 0);
    EXPECT_EQ(second.Open(), PIPE_ERROR_FILE_NOT_FOUND);
}

// No listener gives file-not-found, and a machine other than "." gives bad-netpath. The code is
// both returned by Open and left as the last error. A client whose open failed then reports an
// invalid handle on Read.
TEST_F(NamedPipeTest, ClientOpenFailures) {
    struct Case {
        const char* name;
        const char* machine;
        uint32_t error;
    };
    const Case cases[] = {
        {"nobody-listens", ".", PIPE_ERROR_FILE_NOT_FOUND},
        {"remote", "otherhost.example", PIPE_ERROR_BAD_NETPATH},
    };
    for (const Case& c : cases) {
        NamedPipeClient cl(c.name, c.machine, PIPE_OPEN_MODE_DUPLEX, 0);
        EXPECT_EQ(cl.Open(), c.error) << c.name;
        EXPECT_EQ(PlatformGetLastError(), c.error);
        char b[4];
        uint32_t n;
        EXPECT_FALSE(cl.Read(b, sizeof b, &n));
        EXPECT_EQ(PlatformGetLastError(), PIPE_ERROR_INVALID_HANDLE);
    }
}

// The bound socket file stays after close. Binding onto an existing path fails, so the listener
// has to replace this file before it can bind.
TEST_F(NamedPipeTest, StaleSocketOfADeadServerIsReplaced) {
    std::string dir = m_dir + "/pipe";
    ASSERT_TRUE(EnsureDirectory(dir, 0750));
    std::string path = dir + "/stale";
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(s);  // bound, never listening, never unlinked: what a crash leaves

    EchoServer echo;
    auto l = Listen("stale", echo);
    NamedPipeClient c("stale", ".", PIPE_OPEN_MODE_DUPLEX, 0);
    ASSERT_EQ(c.Open(), 0u);
    EXPECT_EQ(Ask(c, "x"), UserName() + ":x");
}

// The echo server never writes unprompted, so the reader blocks. The 20 ms sleep gives it time to
// enter Read. Close from another thread must end that read with false and leave the client
// invalid.
TEST_F(NamedPipeTest, CloseWakesABlockedReader) {
    EchoServer echo;
    auto l = Listen("quiet", echo);
    NamedPipeClient c("quiet", ".", PIPE_OPEN_MODE_DUPLEX, 0);
    ASSERT_EQ(c.Open(), 0u);
    auto reader = std::async(std::launch::async, [&] {
        char b[16];
        uint32_t n;
        return c.Read(b, sizeof b, &n);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.Close();
    EXPECT_FALSE(reader.get());
    EXPECT_FALSE(c.IsValid());
}

// The socket never accepts, and its backlog is 0. The first client's connection stays queued,
// while the second finds no room and gives up with PIPE_BUSY.
TEST_F(NamedPipeTest, ClientGivesUpWithPipeBusyAfterItsAttempts) {
    // A server that never accepts, with room for one pending client only.
    std::string dir = m_dir + "/pipe";
    ASSERT_TRUE(EnsureDirectory(dir, 0750));
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, (dir + "/busy").c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 0), 0);
    NamedPipeClient first("busy", ".", PIPE_OPEN_MODE_DUPLEX, 0);
    ASSERT_EQ(first.Open(), 0u);
    NamedPipeClient second("busy", ".", PIPE_OPEN_MODE_DUPLEX, 0);
    EXPECT_EQ(second.Open(), PIPE_ERROR_PIPE_BUSY);
    close(s);
}

// Two instances are allowed. A third connection is accepted by the socket but not served: its
// reply does not arrive within 200 ms. Destroying client a frees an instance, and c is then
// answered. a is held in a unique_ptr so it can be closed mid-test.
TEST_F(NamedPipeTest, ClientsBeyondTheInstanceLimitWaitForAFreeInstance) {
    EchoServer echo;
    auto l = Listen("limited", echo, 2);
    auto a = std::make_unique<NamedPipeClient>("limited", ".", PIPE_OPEN_MODE_DUPLEX, 0);
    NamedPipeClient b("limited", ".", PIPE_OPEN_MODE_DUPLEX, 0);
    ASSERT_EQ(a->Open(), 0u);
    ASSERT_EQ(b.Open(), 0u);
    EXPECT_EQ(Ask(*a, "a"), UserName() + ":a");
    EXPECT_EQ(Ask(b, "b"), UserName() + ":b");

    NamedPipeClient c("limited", ".", PIPE_OPEN_MODE_DUPLEX, 0);
    ASSERT_EQ(c.Open(), 0u) << "queued by the socket";
    auto reply = std::async(std::launch::async, [&] { return Ask(c, "c"); });
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "served only once an instance is free";
    a.reset();
    EXPECT_EQ(reply.get(), UserName() + ":c");
}
