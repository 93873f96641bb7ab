/*
 * Drives one node process for tests. Start spawns it with its standard input on a pipe and its
 * output in a file. WaitReady polls for a marker file named after the pid, and Connect opens the
 * seq-packet pipe named after the pid. Request, Receive and RunTable then exchange 4-byte
 * little-endian codes over that pipe. WaitReady, WaitExit and WaitForOutput each reap the child
 * with a non-blocking waitpid and cache the result in m_exited and m_status, so whichever notices
 * the exit first records it for the others.
 */
#include "testing/peers/NodeManagerSim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/RuntimeDir.h"
#include "platform/UnixSeqPacket.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// True once timeoutMs milliseconds have passed since start on the monotonic clock; a time-out of
// zero is already expired at the first check.
bool Expired(Clock::time_point start, uint32_t timeoutMs) {
    return Clock::now() - start >= std::chrono::milliseconds(timeoutMs);
}

// The polling interval of every wait loop below.
void Pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

// Maps a pipe code to its name for failure messages; 0xFFFFFFFF, the bit pattern of -1, prints as
// "-1", and a code not listed, such as 7, gives "unknown".
const char* NmCodeName(uint32_t code) {
    switch (code) {
        case 1:
            return "NM_MSG_PING";
        case 2:
            return "NM_MSG_PING_REPLY_OK";
        case 3:
            return "NM_MSG_PING_REPLY_NOT_OK";
        case 4:
            return "NM_MSG_SHUTDOWN";
        case 5:
            return "NM_MSG_SHUTDOWN_REPLY_OK";
        case 6:
            return "NM_MSG_SHUTDOWN_REPLY_NOT_OK";
        case 9:
            return "NM_MSG_MAINTENANCE_MODE";
        case 10:
            return "NM_MSG_MAINTENANCE_STATUS";
        case 11:
            return "NM_MAINTENANCE_IN_PROGRESS";
        case 12:
            return "NM_MAINTENANCE_NONE";
        case 13:
            return "NM_MAINTENANCE_GRANTED";
        case 14:
            return "NM_MAINTENANCE_COMPLETE";
        case 0xFFFFFFFFu:
            return "-1";
        default:
            return "unknown";
    }
}

// The SIGKILL is followed by a blocking waitpid so the killed node is reaped and leaves no zombie.
NodeManagerSim::~NodeManagerSim() {
    ClosePipe();
    CloseConsole();
    if (m_pid > 0 && !m_exited) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    // m_tempDir is set only when Start created the directory, so an output path chosen by the
    // caller is left in place.
    if (!m_tempDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_tempDir, ec);
    }
}

bool NodeManagerSim::Start(const Launch& launch, std::string* error) {
    m_outputPath = launch.outputPath;
    if (m_outputPath.empty()) {
        char tmpl[] = "/tmp/pyxnmsimXXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            if (error) *error = std::string("mkdtemp: ") + std::strerror(errno);
            return false;
        }
        m_tempDir = tmpl;
        m_outputPath = m_tempDir + "/node.out";
    }
    // Both ends carry O_CLOEXEC, so the node keeps only the read end duplicated onto descriptor 0
    // (dup2 clears the flag) and no copy of the write end; otherwise closing m_consoleFd would not
    // give it end of file.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }

    // Inherited variables are copied except those whose name matches a launch.env key up to the
    // equals sign, and the launch values are appended after them; a PATH entry in launch.env thus
    // replaces the inherited PATH instead of adding a second one.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        bool replaced = false;
        for (const auto& [k, v] : launch.env)
            if (s.compare(0, k.size() + 1, k + "=") == 0) replaced = true;
        if (!replaced) envText.push_back(s);
    }
    for (const auto& [k, v] : launch.env) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These char* arrays point into envText and argText, which must stay alive and unchanged until
    // posix_spawn returns.
    for (std::string& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argText;
    argText.push_back(launch.program);
    for (const std::string& a : launch.args) argText.push_back(a);
    std::vector<char*> argv;
    for (std::string& s : argText) argv.push_back(s.data());
    argv.push_back(nullptr);

    // The file actions run in the child in order: the pipe's read end becomes standard input, the
    // output file is opened truncated as descriptor 1, then descriptor 2 becomes a copy of 1, so
    // both streams share one file offset.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, m_outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&m_pid, launch.program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops its read end whether or not the spawn worked, so the node is the pipe's
    // only reader.
    close(in[0]);
    // posix_spawn returns the error number rather than setting errno, hence strerror(rc).
    if (rc != 0) {
        close(in[1]);
        m_pid = -1;
        if (error) *error = "cannot start " + launch.program + ": " + std::strerror(rc);
        return false;
    }
    m_consoleFd = in[1];
    m_exited = false;
    return true;
}

bool NodeManagerSim::WaitReady(uint32_t timeoutMs) {
    // Besides the marker, each round checks whether the node has already ended, so an early exit
    // stops the wait instead of running into the time-out.
    std::string marker = EventPath("Global\\NMReadyToConnectEvent" + std::to_string(m_pid));
    auto start = Clock::now();
    for (;;) {
        if (access(marker.c_str(), F_OK) == 0) return true;
        int status = 0;
        if (!m_exited && waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exited = true;
            m_status = status;
        }
        if (m_exited || Expired(start, timeoutMs)) return false;
        Pause();
    }
}

bool NodeManagerSim::Connect(std::string* error) {
    // Any earlier connection is closed first, so Connect can be called again to reconnect.
    ClosePipe();
    int rc = SeqPacketConnect(PipePath("NMPipeName" + std::to_string(m_pid)), &m_fd);
    if (rc != 0) {
        m_fd = -1;
        if (error) *error = std::string("connect: ") + std::strerror(rc);
        return false;
    }
    return true;
}

bool NodeManagerSim::SendRaw(const void* data, size_t length) {
    return m_fd >= 0 && SeqPacketSend(m_fd, data, length) == 0;
}

// Waits up to timeoutMs for one packet, retrying poll when a signal interrupts it. A time-out, end
// of file, a receive error or a packet of any length other than four bytes gives false. The code
// is little-endian: bytes 02 00 00 00 give 2.
bool NodeManagerSim::Receive(uint32_t* reply, uint32_t timeoutMs) {
    if (m_fd < 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, static_cast<int>(timeoutMs));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    uint8_t b[8];
    size_t got = 0;
    bool truncated = false, eof = false;
    if (SeqPacketReceive(m_fd, b, sizeof b, &got, &truncated, &eof) != 0 || eof || got != 4)
        return false;
    *reply = uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    return true;
}

bool NodeManagerSim::Request(uint32_t code, uint32_t* reply, uint32_t timeoutMs) {
    // Encodes the code least significant byte first, matching Receive; 4 becomes 04 00 00 00.
    const uint8_t b[4] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                          static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)};
    return SendRaw(b, sizeof b) && Receive(reply, timeoutMs);
}

void NodeManagerSim::ClosePipe() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

// Stops at the first exchange that gets no reply, or a reply other than the expected one; an entry
// without an expected reply accepts any answer. Step numbers in the message count from zero.
bool NodeManagerSim::RunTable(const std::vector<NmExchange>& table, std::string* failure) {
    for (size_t i = 0; i < table.size(); ++i) {
        const NmExchange& x = table[i];
        uint32_t reply = 0;
        std::ostringstream why;
        if (!Request(x.request, &reply)) {
            why << "step " << i << ": no reply to " << x.request << " (" << NmCodeName(x.request)
                << ")";
        } else if (x.reply && reply != *x.reply) {
            why << "step " << i << ": request " << x.request << " (" << NmCodeName(x.request)
                << ") answered " << static_cast<int64_t>(reply) << ", expected " << *x.reply;
        } else {
            continue;
        }
        if (failure) *failure = why.str();
        return false;
    }
    return true;
}

bool NodeManagerSim::WriteConsole(const std::string& line) {
    // One write call; a short write counts as failure and is not retried.
    if (m_consoleFd < 0) return false;
    std::string text = line + "\n";
    return write(m_consoleFd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void NodeManagerSim::CloseConsole() {
    if (m_consoleFd >= 0) close(m_consoleFd);
    m_consoleFd = -1;
}

// Polls every 5 ms until a cached or newly reaped status exists, and returns false on time-out or
// when waitpid fails. A normal exit yields its status; otherwise status is -1 and signal, if
// given, receives the terminating signal number. Because the status is cached, WaitExit can be
// called again after the exit.
bool NodeManagerSim::WaitExit(uint32_t timeoutMs, int* status, int* signal) {
    auto start = Clock::now();
    while (!m_exited) {
        int s = 0;
        pid_t r = waitpid(m_pid, &s, WNOHANG);
        if (r == m_pid) {
            m_exited = true;
            m_status = s;
            break;
        }
        if (r < 0 || Expired(start, timeoutMs)) return false;
        Pause();
    }
    if (WIFEXITED(m_status)) {
        *status = WEXITSTATUS(m_status);
        return true;
    }
    *status = -1;
    if (signal) *signal = WIFSIGNALED(m_status) ? WTERMSIG(m_status) : 0;
    return true;
}

// Reads the whole file anew on each call, so it shows what the node has written so far; a missing
// file gives an empty string.
std::string NodeManagerSim::Output() const {
    std::ifstream in(m_outputPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool NodeManagerSim::OutputContains(const std::string& text) const {
    return Output().find(text) != std::string::npos;
}

bool NodeManagerSim::WaitForOutput(const std::string& text, uint32_t timeoutMs) {
    auto start = Clock::now();
    for (;;) {
        if (OutputContains(text)) return true;
        int s = 0;
        if (!m_exited && waitpid(m_pid, &s, WNOHANG) == m_pid) {
            m_exited = true;
            m_status = s;
        }
        // After the exit the file is checked once more, since the node may have written the text
        // just before ending.
        if (m_exited) return OutputContains(text);
        if (Expired(start, timeoutMs)) return false;
        Pause();
    }
}
