/*
 * Lets the same-machine link tests drive a second process by re-running this test binary with
 * PYX_HUX_PEER naming a role. Spawn forks, points the child's standard output at a pipe and execs
 * /proc/self/exe; the static PeerHook object in the child reads the variable before main and runs
 * one role, then exits. Roles report progress as single characters that the parent reads through
 * Next. Kill, Wait and the destructor manage the child's lifetime.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "hux/HuxStatus.h"
#include "hux/QUXSocket.h"
#include "hux/QuxConnection.h"
#include "hux/QuxListener.h"
#include "hux/tests/QuxPeer.h"
#include "testing/TestWait.h"

extern char** environ;

namespace {

using namespace hux;

// The peer's standard output is the pipe that Spawn set up, so each byte written here is one
// character that QuxPeer::Next returns in the parent.
void Say(char c) {
    ssize_t n = write(1, &c, 1);
    (void)n;
}

// Builds payload + 4 bytes, all filled with the type byte, then overwrites the 4-byte header. For
// example, payload 10 and type 3 give 14 bytes: 10, 0, 3, 1, then ten bytes of 3. The header keeps
// only the low 16 bits of the payload length.
std::vector<uint8_t> Packet(uint32_t payload, uint8_t type) {
    std::vector<uint8_t> p(payload + 4, static_cast<uint8_t>(type));
    p[0] = static_cast<uint8_t>(payload);
    p[1] = static_cast<uint8_t>(payload >> 8);
    p[2] = type;
    p[3] = 1;
    return p;
}

void Echo(QuxConnection& c) {
    // The buffer is 65535 + 4 bytes: the largest payload a 16-bit length can give, plus the
    // header. The loop stops at the first failed receive or send.
    std::vector<uint8_t> buf(65539);
    while (c.Receive(buf.data(), static_cast<uint32_t>(buf.size())) == 0) {
        if (c.Send(buf.data()) != 0) break;
    }
}

// Writes COUNT packets of PAYLOAD bytes into the socket (pid, port) owned by
// the parent, one 'w' after each.
int RoleWrite(std::istringstream& in) {
    uint32_t pid, port, count, payload;
    in >> pid >> port >> count >> payload;
    uint32_t rc = 0;
    auto s = QUXSocket::Open(pid, static_cast<uint16_t>(port), &rc);
    if (!s) return 2;
    for (uint32_t i = 0; i < count; ++i) {
        auto p = Packet(payload, static_cast<uint8_t>(i));
        if (s->Write(p.data()) != 0) return 3;
        Say('w');
    }
    // Keeps the socket open until the parent kills the process.
    pause();
    return 0;
}

int RoleListen(std::istringstream& in) {
    uint32_t port;
    in >> port;
    QuxListenQueue queue;
    std::unique_ptr<QuxListener> listener;
    QuxListenArgs args;
    args.port = static_cast<uint16_t>(port);
    args.queue = &queue;
    if (QuxListener::Start(args, &listener) != 0) return 2;
    Say('L');
    std::unique_ptr<QuxConnection> c;
    if (queue.Accept(HUX_INFINITE, &c) != 0) return 3;
    Say('A');
    Echo(*c);
    pause();
    return 0;
}

int RoleConnect(std::istringstream& in) {
    uint32_t port;
    in >> port;
    QuxConnectArgs args;
    args.remotePort = static_cast<uint16_t>(port);
    args.timeoutMs = 5000;
    args.timings.retryIntervalMs = 100;
    std::unique_ptr<QuxConnection> c;
    if (QuxConnection::Connect(args, &c) != 0) {
        Say('F');
        return 2;
    }
    Say('C');
    Echo(*c);
    pause();
    return 0;
}

// Connects, sends COUNT packets of types 0, 1, ... and then either closes
// its side ('X') or stays ('S').
int RoleSend(std::istringstream& in) {
    uint32_t port, count;
    std::string then;
    in >> port >> count >> then;
    QuxConnectArgs args;
    args.remotePort = static_cast<uint16_t>(port);
    args.timeoutMs = 5000;
    std::unique_ptr<QuxConnection> c;
    if (QuxConnection::Connect(args, &c) != 0) return 2;
    for (uint32_t i = 0; i < count; ++i)
        if (c->Send(Packet(10, static_cast<uint8_t>(i)).data()) != 0) return 3;
    if (then == "close") {
        c->Close(HUX_E_CLOSED);
        Say('X');
    } else {
        Say('S');
    }
    pause();
    return 0;
}

// Runs before main: a peer never reaches the test runner.
struct PeerHook {
    PeerHook() {
        const char* role = std::getenv("PYX_HUX_PEER");
        if (role == nullptr) return;
        std::istringstream in(role);
        std::string word;
        in >> word;
        // An unknown role word leaves rc at 1. _exit ends the peer without returning to static
        // initialisation or running destructors.
        int rc = 1;
        if (word == "write") rc = RoleWrite(in);
        if (word == "listen") rc = RoleListen(in);
        if (word == "connect") rc = RoleConnect(in);
        if (word == "send") rc = RoleSend(in);
        _exit(rc);
    }
} g_peerHook;

}  // namespace

std::unique_ptr<QuxPeer> QuxPeer::Spawn(const std::string& role) {
    auto p = std::make_unique<QuxPeer>();
    int fds[2];
    // If the pipe cannot be made, the returned peer has pid -1 and out -1. Next then times out
    // with 0, and Kill and Wait do nothing.
    if (pipe2(fds, O_CLOEXEC) != 0) return p;
    std::string var = "PYX_HUX_PEER=" + role;
    // Any inherited PYX_HUX_PEER entry is dropped, so the child sees exactly one role. The array
    // is built before the fork, so the child only calls dup2, execve and _exit.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "PYX_HUX_PEER=", 13) != 0) env.push_back(*e);
    env.push_back(var.data());
    env.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // dup2 leaves the new descriptor 1 without close-on-exec, so only the copy on standard
        // output survives the exec.
        dup2(fds[1], 1);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        execve(self, argv, env.data());
        _exit(127);
    }
    // The parent closes its write end, so the pipe reaches end of file once the peer exits, and
    // Next returns 0 instead of blocking.
    close(fds[1]);
    p->pid = pid;
    p->out = fds[0];
    return p;
}

char QuxPeer::Next(int timeoutMs) {
    pollfd fd{out, POLLIN, 0};
    // A peer that has exited makes the pipe readable at end of file; read then returns 0, and so
    // does Next.
    if (poll(&fd, 1, timeoutMs) <= 0) return 0;
    char c = 0;
    return read(out, &c, 1) == 1 ? c : 0;
}

void QuxPeer::Kill(int sig) {
    if (pid > 0) kill(pid, sig);
}

int QuxPeer::Wait() {
    int status = 0;
    if (pid > 0) {
        status = pyx::test::WaitChild(pid, "the peer process");
        // Clearing pid stops the destructor from killing and reaping a process that has already
        // been waited for.
        pid = -1;
    }
    return status;
}

QuxPeer::~QuxPeer() {
    if (pid > 0) {
        // The peer is killed and reaped, so a failed test leaves no running or zombie child.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
}

unsigned short QuxTestPort(int index) {
    // Each process gets a block of 16 ports chosen by its pid modulo 2800. For example, pid 12345
    // gives 20000 + 1145 * 16 = 38320, plus index. The highest block starts at 64784, so indexes 0
    // to 15 stay within 16 bits.
    return static_cast<unsigned short>(20000 + (getpid() % 2800) * 16 + index);
}
