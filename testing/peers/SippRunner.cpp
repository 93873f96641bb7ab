/*
 * Runs the sipp tool as a child process for tests. Start picks a loopback port, builds sipp's
 * command line and forks it into a fresh temporary directory, whose files the accessors read back.
 * WaitReady treats a failing test bind on that port as a sign that sipp is up, and restarts sipp
 * on a new port when it exits early. Wait, Stop and the destructor all end in Reap, which records
 * the exit code and clears m_pid.
 */
#include "testing/peers/SippRunner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace peers {

namespace {

bool BindLoopback(int type, int port, int* boundPort) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok && boundPort) {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        *boundPort = ntohs(a.sin_port);
    }
    ::close(fd);
    return ok;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns the first entry in dir whose name ends in suffix, in directory iteration order; a
// missing directory or no match gives an empty string.
std::string FindFile(const std::string& dir, const char* suffix) {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.size() >= std::strlen(suffix) &&
            name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
            return e.path().string();
    }
    return {};
}

}  // namespace

// Takes a kernel-chosen UDP port and, for TCP, checks that the same number is also free for a
// stream socket; after 20 failed tries it returns 0.
int FindFreeLoopbackPort(bool tcp) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        int port = 0;
        if (!BindLoopback(SOCK_DGRAM, 0, &port)) continue;
        if (tcp && !BindLoopback(SOCK_STREAM, port, nullptr)) continue;
        return port;
    }
    return 0;
}

SippRunner::~SippRunner() {
    Stop();
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

bool SippRunner::Start(const SippOptions& o) {
    // A second Start while sipp runs is refused; each Start makes a new working directory.
    if (m_pid > 0) return false;
    m_options = o;
    char tmpl[] = "/tmp/pyxsippXXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    m_dir = tmpl;
    m_tcp = o.tcp;
    m_client = !o.remote.empty();
    m_port = o.localPort ? o.localPort : FindFreeLoopbackPort(o.tcp);
    if (m_port == 0) return false;
    m_statFile = m_dir + "/stats.csv";
    std::vector<std::string> args = {"sipp"};
    // A scenario file is passed by absolute path because the child changes into m_dir before exec.
    if (o.builtin.empty()) {
        args.push_back("-sf");
        args.push_back(std::filesystem::absolute(o.scenario).string());
    } else {
        args.push_back("-sn");
        args.push_back(o.builtin);
    }
    std::vector<std::string> common = {
        "-i",   "127.0.0.1",         "-p",         std::to_string(m_port),
        "-t",   o.tcp ? "t1" : "u1", "-nostdin",   "-trace_stat",
        "-stf", m_statFile,          "-trace_err", "-timeout",
        "60s",  "-timeout_error"};
    args.insert(args.end(), common.begin(), common.end());
    // The message trace is for the tests' failure reports; a load run
    // would spend its time writing it.
    if (!o.quiet) args.push_back("-trace_msg");
    for (const std::string& a : o.args) args.push_back(a);
    // For a client scenario the remote address comes last, after any caller arguments.
    if (m_client) args.push_back(o.remote);

    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Child: its own process group, output to files in its folder.
        ::setpgid(0, 0);
        // Exit codes 126 and 127 mark a failed chdir and a failed exec; both show up through
        // ExitCode.
        if (::chdir(m_dir.c_str()) != 0) ::_exit(126);
        int out = ::open("stdout.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        if (in >= 0) ::dup2(in, 0);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp("sipp", argv.data());
        ::_exit(127);
    }
    m_pid = pid;
    m_exitCode = -1;
    return true;
}

// Returns false only when a non-blocking wait finds sipp still running. An exit, a waitpid error
// or no process at all returns true and clears m_pid; m_exitCode is set only on a normal exit.
bool SippRunner::Reap(int options) {
    if (m_pid <= 0) return true;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, options);
    if (r == 0) return false;
    if (r == m_pid) m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    m_pid = -1;
    return true;
}

bool SippRunner::WaitReady(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int restarts = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (Reap(WNOHANG)) {
            // Exited early: most likely another process took the free port
            // between our probe and sipp's bind. Where we chose the port,
            // try again on a new one a few times.
            if (m_options.localPort != 0 || ++restarts > 3) return false;
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
            if (!Start(m_options)) return false;
            continue;
        }
        // sipp holds its port once it is up: our own bind then fails.
        if (!BindLoopback(m_tcp ? SOCK_STREAM : SOCK_DGRAM, m_port, nullptr)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A final Reap after the deadline catches an exit during the last sleep.
bool SippRunner::Wait(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (Reap(WNOHANG)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Reap(WNOHANG);
}

// Sends SIGTERM and allows up to 2 s for sipp to exit, then sends SIGKILL and reaps with a
// blocking wait, so m_pid is -1 afterwards.
void SippRunner::Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    if (Wait(2000)) return;
    ::kill(m_pid, SIGKILL);
    Reap(0);
}

// Pairs the header row of the semicolon-separated statistics file with its last non-empty row; a
// column without a value maps to an empty string, e.g. header "A;B;C" with row "1;2" gives C = "".
// A missing file gives an empty map.
std::map<std::string, std::string> SippRunner::Statistics() const {
    std::map<std::string, std::string> out;
    std::ifstream in(m_statFile);
    std::string header, line, last;
    if (!std::getline(in, header)) return out;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    std::stringstream hs(header), ls(last);
    std::string h, v;
    while (std::getline(hs, h, ';')) {
        if (!std::getline(ls, v, ';')) v.clear();
        out[h] = v;
    }
    return out;
}

// A missing column, or text that is not a number, gives 0 through strtol.
static long StatisticValueOf(const std::map<std::string, std::string>& stats, const char* column) {
    auto it = stats.find(column);
    return it == stats.end() ? 0 : std::strtol(it->second.c_str(), nullptr, 10);
}

long SippRunner::StatisticValue(const char* column) const {
    return StatisticValueOf(Statistics(), column);
}

std::string SippRunner::ErrorLog() const {
    std::string f = FindFile(m_dir, "_errors.log");
    return f.empty() ? std::string() : ReadFile(f);
}

// stdout.log is created by the child's redirection, so its path within m_dir is fixed.
std::string SippRunner::ScreenLog() const {
    return m_dir.empty() ? std::string() : ReadFile(m_dir + "/stdout.log");
}

std::string SippRunner::MessageLog() const {
    std::string f = FindFile(m_dir, "_messages.log");
    return f.empty() ? std::string() : ReadFile(f);
}

}  // namespace peers
