/*
 * Runs an external packet-capture tool as a child process, with its configuration guarded by
 * m_lock. BuildCaptureArgv turns operator option text into an argv drawn from an allow-list,
 * always adding its own output path and the configured filter. StartTool ends any current capture,
 * saves earlier files and forks the tool through SpawnLocked, while Close, StopAtExit and the
 * destructor end it through TerminateLocked. An optional ICaptureProcessStore remembers the
 * child's pid so StartAtInit can end an earlier run's tool once its command line matches. Watchdog
 * restarts an ended tool; methods named Locked expect m_lock to be held.
 */
#include "telephony/sip/CPacketCapture.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "logging/OVL.h"

extern char** environ;

namespace {

// Kinds of value an option takes; the kind selects the check in ValidValue.
enum class CaptureValue { None, Number, Interface, Output };

struct CaptureOption {
    const char* name;
    CaptureValue value;
    // minimum and maximum are used only for Number options.
    long minimum;
    long maximum;
};

// The options an operator may give. Anything that reads or writes other
// files, runs commands (-z), changes user (-Z) or names files by time (-G)
// is left out.
constexpr CaptureOption kCaptureOptions[] = {
    {"-i", CaptureValue::Interface, 0, 0},
    {"-s", CaptureValue::Number, 0, 262144},
    {"-C", CaptureValue::Number, 1, 100000},
    {"-W", CaptureValue::Number, 1, 1000},
    {"-c", CaptureValue::Number, 1, 2147483647},
    {"-B", CaptureValue::Number, 1, 1048576},
    {"-w", CaptureValue::Output, 0, 0},
    {"-n", CaptureValue::None, 0, 0},
    {"-nn", CaptureValue::None, 0, 0},
    {"-N", CaptureValue::None, 0, 0},
    {"-p", CaptureValue::None, 0, 0},
    {"-q", CaptureValue::None, 0, 0},
    {"-U", CaptureValue::None, 0, 0},
    {"-e", CaptureValue::None, 0, 0},
    {"-S", CaptureValue::None, 0, 0},
    {"-v", CaptureValue::None, 0, 0},
    {"-vv", CaptureValue::None, 0, 0},
    {"-vvv", CaptureValue::None, 0, 0},
    {"-t", CaptureValue::None, 0, 0},
    {"-tt", CaptureValue::None, 0, 0},
    {"-ttt", CaptureValue::None, 0, 0},
    {"-tttt", CaptureValue::None, 0, 0},
    {"-ttttt", CaptureValue::None, 0, 0},
    {"--immediate-mode", CaptureValue::None, 0, 0},
    {"--packet-buffered", CaptureValue::None, 0, 0},
};

// Exact match only, so "-vv" is found as its own row and "-s96" needs the split done in
// BuildCaptureArgv.
const CaptureOption* FindOption(const std::string& name) {
    for (const CaptureOption& o : kCaptureOptions)
        if (name == o.name) return &o;
    return nullptr;
}

bool ValidNumber(const std::string& text, long minimum, long maximum) {
    // Only digits are accepted, at most 10 of them, and the result is then range-checked. For
    // example, "0" passes for -s (0 to 262144) but fails for -C (1 to 100000), and signs or blanks
    // fail.
    if (text.empty() || text.size() > 10) return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v >= minimum && v <= maximum;
}

bool ValidInterface(const std::string& text) {
    // At most 15 characters, never starting with '-', so the value cannot also pass as another
    // option.
    if (text.empty() || text.size() > 15 || text[0] == '-') return false;
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == ':' || c == '@' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool ValidValue(const CaptureOption& o, const std::string& value) {
    switch (o.value) {
        case CaptureValue::Number:
            return ValidNumber(value, o.minimum, o.maximum);
        case CaptureValue::Interface:
            return ValidInterface(value);
        case CaptureValue::Output:
            return !value.empty();  // the name itself is replaced by ours
        case CaptureValue::None:
            break;
    }
    // A None option never takes a value, so asking to check one is a refusal.
    return false;
}

// Splits on spaces and tabs only, with no quoting. Runs of blanks give no empty tokens, so "
// -n\t-p " yields "-n" and "-p".
std::vector<std::string> SplitBlanks(const std::string& text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// The part after the last '/', or the whole path when it has none.
std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The user the tool keeps when started by root: its own default would drop
// to an account that cannot write our folder.
std::string EffectiveUserName() {
    passwd pw{};
    passwd* found = nullptr;
    char buffer[1024];
    // Any lookup failure, including a name that does not fit the 1024-byte buffer, falls back to
    // "root".
    if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    return "root";
}

std::vector<std::string> ReadCmdline(pid_t pid) {
    // The file holds each argument followed by a zero byte. A process that is gone gives no
    // arguments, and trailing bytes without a final zero are not kept.
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    return args;
}

}  // namespace

bool BuildCaptureArgv(const std::string& tool, const std::string& options,
                      const std::string& filter, const std::string& outputFile,
                      std::vector<std::string>& argv, std::string& error) {
    argv.clear();
    error.clear();
    // Option text at the limit is never refused here because SetOptions and SetFilter already cut
    // stored values to these limits. An empty filter can still fail.
    if (options.size() > kCaptureOptionsMax) {
        error = "options longer than 253 characters";
        return false;
    }
    if (filter.empty() || filter.size() > kCaptureFilterMax) {
        error = "no capture filter, or a filter longer than 128 characters";
        return false;
    }
    // The filter reaches the tool as one argument. Tabs, newlines and other control characters are
    // refused.
    for (char c : filter)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            error = "control character in the capture filter";
            return false;
        }
    std::vector<std::string> given;
    const std::vector<std::string> tokens = SplitBlanks(options);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& t = tokens[i];
        const CaptureOption* o = FindOption(t);
        std::string value;
        bool joined = false;
        // Only a single-dash token longer than two characters is split, and only when its first
        // two characters name an option that takes a value. "-nn" and "-vvv" match whole before
        // this, and "-nx" is refused.
        if (!o && t.size() > 2 && t[0] == '-' && t[1] != '-') {
            // "-s0": a one-letter option with its value attached.
            o = FindOption(t.substr(0, 2));
            if (o && o->value == CaptureValue::None) o = nullptr;
            if (o) {
                value = t.substr(2);
                joined = true;
            }
        }
        if (!o) {
            error = "option not allowed: " + t;
            return false;
        }
        if (o->value != CaptureValue::None && !joined) {
            if (i + 1 >= tokens.size()) {
                error = "option without its value: " + t;
                return false;
            }
            // The next token is taken as the value whatever it looks like. For example, "-s -n"
            // gives the value "-n", which ValidNumber then refuses.
            value = tokens[++i];
        }
        if (o->value != CaptureValue::None && !ValidValue(*o, value)) {
            error = "value not allowed for " + std::string(o->name) + ": " + value;
            return false;
        }
        // The operator's -w is validated and then dropped; the output path appended below is
        // always the one given by the caller.
        if (o->value == CaptureValue::Output) continue;  // we name the file
        given.push_back(o->name);
        // Joined values come out split. For example, "-s0" becomes "-s" followed by "0".
        if (o->value != CaptureValue::None) given.push_back(value);
    }
    argv.push_back(tool);
    // When running as root, -Z names the effective user's own account, so the tool does not switch
    // to its default user.
    if (::geteuid() == 0) {
        argv.push_back("-Z");
        argv.push_back(EffectiveUserName());
    }
    argv.insert(argv.end(), given.begin(), given.end());
    // The order is tool, optional -Z user, allowed options, -w and the output path, then the
    // filter last. For example, a non-root run with options "-s0 -n" and filter "port 5060" gives
    // tool -s 0 -n -w <output> "port 5060".
    argv.push_back("-w");
    argv.push_back(outputFile);
    argv.push_back(filter);
    return true;
}

// Arguments are joined with single spaces and no quoting, so the filter's blanks are not marked.
// The result is used for logging and handed back to StartTool's caller.
std::string CaptureCommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& a : argv) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return line;
}

CPacketCapture::CPacketCapture(std::string folder, std::string tool)
    : m_folder(std::move(folder)), m_tool(std::move(tool)) {}

CPacketCapture::~CPacketCapture() {
    std::lock_guard<std::mutex> l(m_lock);
    // A tool still running when the object goes away is ended with the usual SIGTERM-then-SIGKILL
    // wait.
    if (ChildAliveLocked()) TerminateLocked();
}

void CPacketCapture::SetStore(ICaptureProcessStore* store) {
    std::lock_guard<std::mutex> l(m_lock);
    m_pStore = store;
}

void CPacketCapture::SetEnabled(int32_t enabled) {
    std::lock_guard<std::mutex> l(m_lock);
    m_enabled = enabled;
}

void CPacketCapture::SetType(int32_t type) {
    std::lock_guard<std::mutex> l(m_lock);
    m_type = type;
}

void CPacketCapture::SetOptions(const std::string& options) {
    std::lock_guard<std::mutex> l(m_lock);
    // Truncated to the limit BuildCaptureArgv enforces, so stored options never fail its length
    // check.
    m_options = options.substr(0, kCaptureOptionsMax);
}

void CPacketCapture::SetPortFilter(const std::string& filter) {
    std::lock_guard<std::mutex> l(m_lock);
    m_portFilter = filter.substr(0, kCaptureFilterMax);
}

void CPacketCapture::SetHostFilter(const std::string& filter) {
    std::lock_guard<std::mutex> l(m_lock);
    m_hostFilter = filter.substr(0, kCaptureFilterMax);
}

int32_t CPacketCapture::GetEnabled() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_enabled;
}

int32_t CPacketCapture::GetType() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_type;
}

std::string CPacketCapture::GetOptions() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_options;
}

std::string CPacketCapture::GetFilter(int32_t type) const {
    std::lock_guard<std::mutex> l(m_lock);
    // Any type other than kCaptureTypePort selects the host filter.
    return type == kCaptureTypePort ? m_portFilter : m_hostFilter;
}

bool CPacketCapture::IsToolPresent() const {
    // Reads only m_tool, which the shown methods set only in the constructor, so no lock is taken.
    return ::access(m_tool.c_str(), X_OK) == 0;
}

bool CPacketCapture::IsRunning() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_running;
}

pid_t CPacketCapture::GetPid() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_pid;
}

// Copies each regular file in the folder that matches kCaptureFilePattern to the same name plus
// ".sav", overwriting earlier copies. A missing folder is silently skipped, and other open
// failures are logged.
void CPacketCapture::SaveExistingCaptureFiles() {
    DIR* dir = ::opendir(m_folder.c_str());
    if (!dir) {
        if (errno != ENOENT)
            OVLTraceMessage(
                "(SipServer)\tSaveExistingCaptureFiles(): FindFirstFile failed with "
                "error: [%d].",
                errno);
        return;
    }
    bool first = true;
    // readdir returns null both at the end and on error, and only errno tells them apart. errno is
    // therefore cleared before every call, including after skipped entries.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        if (::fnmatch(kCaptureFilePattern, e->d_name, 0) != 0) {
            errno = 0;
            continue;
        }
        const std::string from = m_folder + "/" + e->d_name;
        struct stat st {};
        // lstat does not follow links, so symbolic links and non-regular entries are skipped
        // rather than copied.
        if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            errno = 0;
            continue;
        }
        const std::string to = from + ".sav";
        std::error_code ec;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec)
            OVLTraceMessage(
                "(SipServer)\tSaveExistingCaptureFiles(): Capture file: [%s] could "
                "not be saved as: [%s], error: [%d].",
                e->d_name, to.c_str(), ec.value());
        else if (first)
            OVLTraceMessage(
                "(SipServer)\tSaveExistingCaptureFiles(): Capture file: [%s] is saved as: [%s].",
                e->d_name, to.c_str());
        else
            OVLTraceMessage(
                "(SipServer)\tSaveExistingCaptureFiles(): Capture file: [%s] saved as: [%s].",
                e->d_name, to.c_str());
        // first only changes the wording of the log line for the first saved file.
        first = false;
        errno = 0;
    }
    if (errno != 0)
        OVLTraceMessage(
            "(SipServer)\tSaveExistingCaptureFiles(): FindNextFile failed with error: [%d].",
            errno);
    ::closedir(dir);
}

bool CPacketCapture::IsOurCapture(pid_t pid) const {
    // Pids 0 and 1, negative pids and our own pid are refused without reading anything.
    if (pid <= 1 || pid == ::getpid()) return false;
    const std::vector<std::string> args = ReadCmdline(pid);
    const std::string tool = BaseName(m_tool);
    const std::string output = OutputPath();
    bool isTool = false, writesOurs = false;
    for (size_t i = 0; i < args.size(); ++i) {
        // Both conditions must hold: some argument's base name equals the tool's base name, and
        // "-w" is followed by exactly our output path. A reused pid running anything else fails
        // one of them.
        if (BaseName(args[i]) == tool) isTool = true;
        if (args[i] == "-w" && i + 1 < args.size() && args[i + 1] == output) writesOurs = true;
    }
    return isTool && writesOurs;
}

void CPacketCapture::EndEarlierCapture() {
    ICaptureProcessStore* store;
    pid_t own;
    {
        // Store and pid are copied under the lock, and the store is called outside it.
        std::lock_guard<std::mutex> l(m_lock);
        store = m_pStore;
        own = m_pid;
    }
    if (!store) return;
    const pid_t pid = store->GetCaptureProcessId();
    // A non-positive id means nothing was recorded. Our own running child is not an earlier run's
    // capture.
    if (pid <= 0 || pid == own) return;
    if (!IsOurCapture(pid)) {
        // The id now belongs to another process (or none): never signalled.
        OVLTraceMessage(
            "(SipServer)\tWinDumpProcessID: [%d] is not a capture of this dialer; "
            "left alone.",
            static_cast<int>(pid));
        return;
    }
    // SIGTERM is sent without waiting for the process to end; the outcome is only logged.
    if (::kill(pid, SIGTERM) == 0)
        OVLTraceMessage("(SipServer)\tTerminateProcess succeeded with WinDumpProcessID: [%d].",
                        static_cast<int>(pid));
    else
        OVLTraceMessage(
            "(SipServer)\tTerminateProcess failed with WinDumpProcessID: [%d], error: [%ld].",
            static_cast<int>(pid), static_cast<long>(errno));
}

namespace {

// Runs in the forked child, so async-signal-safe calls only. The tool ends
// with this process, however it ends (SIGKILL included): the kernel sends it
// SIGTERM, which lets it close its file, when the thread that started it
// ends. The threads that start captures live as long as the process.
[[noreturn]] void ExecCaptureTool(pid_t parent, const char* tool, char* const* argv,
                                  const char* folder, int errorFd) {
    int error = 0;
    // Checking getppid after the prctl covers a parent that ended before the request took effect.
    // ESRCH is reported when errno was left 0.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) {
        error = errno != 0 ? errno : ESRCH;
    } else {
        ::setpgid(0, 0);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // Every disposition is reset because ignored dispositions are inherited across exec and
        // could otherwise make the tool ignore SIGTERM. Calls for SIGKILL and SIGSTOP simply fail.
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
            ::chdir(folder) != 0) {
            error = errno;
        } else {
            // Nothing else of ours is inherited; the error pipe closes on exec.
            if (errorFd > 3) ::close_range(3, static_cast<unsigned>(errorFd) - 1, 0);
            ::close_range(static_cast<unsigned>(errorFd) + 1, ~0u, 0);
            ::execve(tool, argv, environ);
            error = errno;
        }
    }
    // Reached only on failure. The errno goes to the parent through the pipe, and _exit skips
    // atexit handlers and the stdio buffers copied from the parent.
    ssize_t ignored = ::write(errorFd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

}  // namespace

bool CPacketCapture::SpawnLocked(const std::vector<std::string>& argv, int& error) {
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which stay alive for the whole call. The child
    // uses its own copy of the memory after fork.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Standard streams on /dev/null, every other descriptor closed, default
    // signal handling, its own process group, and SIGTERM when we end.
    int errorPipe[2];
    // O_CLOEXEC means a successful exec closes the child's write end, so the parent's read sees
    // end-of-file.
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        error = errno;
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) ExecCaptureTool(parent, m_tool.c_str(), args.data(), m_folder.c_str(), errorPipe[1]);
    ::close(errorPipe[1]);
    if (pid < 0) {
        error = errno;
        ::close(errorPipe[0]);
        return false;
    }
    // Nothing to read once the tool runs: exec closed the pipe.
    int childError = 0;
    ssize_t n;
    do {
        n = ::read(errorPipe[0], &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    ::close(errorPipe[0]);
    // A full int means the child failed before or at exec and has already called _exit, so the
    // blocking waitpid only reaps it. A zero-length read means exec succeeded.
    if (n == static_cast<ssize_t>(sizeof childError)) {
        ::waitpid(pid, nullptr, 0);
        error = childError;
        return false;
    }
    error = 0;
    // The pid and argv are kept so that Watchdog can restart the same command later.
    m_pid = pid;
    m_lastArgv = argv;
    return true;
}

// Non-blocking check in which 0 means still running. A reaped child and a waitpid error both clear
// m_pid, so a stale id is never signalled later.
bool CPacketCapture::ChildAliveLocked() {
    if (m_pid <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0) return true;
    m_pid = -1;  // reaped (or not ours to wait for): the id may be reused
    return false;
}

// Sends SIGTERM, then polls 200 times at 10 ms intervals for the tool to end.
void CPacketCapture::TerminateLocked() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // The tool flushes its file on SIGTERM; give it two seconds.
    for (int i = 0; i < 200; ++i) {
        pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r != 0) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

void CPacketCapture::StartAtInit() {
    bool start;
    {
        std::lock_guard<std::mutex> l(m_lock);
        // Only an enabled value of exactly 1 starts a capture, and an already running one is left
        // alone.
        start = m_enabled == 1 && !m_running;
    }
    // A single log line covers all three refusals: disabled, already running, and tool not
    // executable.
    if (!start || !IsToolPresent()) {
        OVLTraceMessage("%s",
                        "Windump process is not started, check windump.exe exists and "
                        "CaptureEnabled Registry is enabled");
        return;
    }
    // The earlier run's tool ends first, so the files it wrote are complete
    // when StartTool saves them.
    EndEarlierCapture();
    std::string line, error;
    // The stored options and type are used. The result is not checked because StartTool logs its
    // own failures.
    StartTool(GetOptions(), GetType(), line, error);
}

// Steps run in order: end our current capture, save old files, build the argv, spawn under the
// lock, then record the pid in the store outside it.
bool CPacketCapture::StartTool(const std::string& options, int32_t type, std::string& commandLine,
                               std::string& error) {
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_running) {
            OVLTraceMessage("(SipServer)\tQMDlr_Capture::Execute(): Close sniffing tool process.");
            TerminateLocked();
            m_running = false;
        } else if (ChildAliveLocked()) {
            TerminateLocked();  // one capture of ours at a time
        }
    }
    // Runs after our tool has been ended, so its last file is complete before it is copied.
    SaveExistingCaptureFiles();
    std::vector<std::string> argv;
    if (!BuildCaptureArgv(m_tool, options, GetFilter(type), OutputPath(), argv, error)) {
        // On refusal the caller gets the raw option text back, since no argv exists to show.
        commandLine = options;
        OVLTraceMessage("(SipServer)\tCapture options refused: [%s], %s.", options.c_str(),
                        error.c_str());
        std::lock_guard<std::mutex> l(m_lock);
        m_running = false;
        return false;
    }
    commandLine = CaptureCommandLine(argv);
    ICaptureProcessStore* store;
    pid_t pid;
    {
        std::lock_guard<std::mutex> l(m_lock);
        int err = 0;
        if (!SpawnLocked(argv, err)) {
            m_running = false;
            // The caller receives the strerror text, while the log keeps the numeric code.
            error = std::strerror(err);
            OVLTraceMessage(
                "(SipServer)\tCreateProcess failed with command line: [%s], error: "
                "[%ld].",
                commandLine.c_str(), static_cast<long>(err));
            return false;
        }
        m_running = true;
        store = m_pStore;
        pid = m_pid;
    }
    OVLTraceMessage(
        "(SipServer)\tCreateProcess succeeded with command line: [%s], process ID: "
        "[%d], hProcess: [%d].",
        commandLine.c_str(), static_cast<int>(pid), static_cast<int>(pid));
    // The store is called outside the lock, using the pid captured while it was held.
    if (store) store->SetCaptureProcessId(pid);
    return true;
}

// Returns false when nothing is running, so the caller can tell whether anything was stopped.
bool CPacketCapture::Close() {
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_running) return false;
    OVLTraceMessage("(SipServer)\tQMDlr_Capture::Execute(): Close sniffing tool process.");
    TerminateLocked();
    m_running = false;
    return true;
}

// Like Close, but with no log line and no result.
void CPacketCapture::StopAtExit() {
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_running) return;
    TerminateLocked();
    m_running = false;
}

void CPacketCapture::Watchdog() {
    std::vector<std::string> argv;
    ICaptureProcessStore* store;
    pid_t started;
    {
        std::lock_guard<std::mutex> l(m_lock);
        // Nothing happens unless capture is enabled with exactly 1.
        if (m_enabled != 1) return;
        const bool alive = ChildAliveLocked();  // also reaps a tool that ended
        // The counter stops at kCaptureWatchdogTicks + 1. For example, with a limit of 3, calls
        // 1-3 only count and call 4 goes on to check. It restarts from 0 only when a call gets
        // past the m_running test, so while m_running is set it stays at 4.
        if (m_watchdog <= kCaptureWatchdogTicks) ++m_watchdog;
        if (m_watchdog <= kCaptureWatchdogTicks || m_running) return;
        m_watchdog = 0;
        // A restart needs no live child of ours and an executable tool; either failure still costs
        // a full new count.
        if (alive || !IsToolPresent()) return;
        OVLTraceMessage("(SipServer)\tWinDump process has terminated, restarting...");
        // The last argv spawned is reused when there is one. Otherwise one is built from the
        // stored options and the filter for the stored type.
        argv = m_lastArgv;
        if (argv.empty()) {
            std::string error;
            const std::string filter = m_type == kCaptureTypePort ? m_portFilter : m_hostFilter;
            if (!BuildCaptureArgv(m_tool, m_options, filter, OutputPath(), argv, error)) {
                OVLTraceMessage("(SipServer)\tCapture options refused: [%s], %s.",
                                m_options.c_str(), error.c_str());
                return;
            }
        }
        int err = 0;
        const std::string line = CaptureCommandLine(argv);
        if (!SpawnLocked(argv, err)) {
            OVLTraceMessage("(SipServer)\tCreateProcess failed: command line: [%s], error: [%ld].",
                            line.c_str(), static_cast<long>(err));
            return;
        }
        m_running = true;
        store = m_pStore;
        OVLTraceMessage(
            "(SipServer)\tCreateProcess succeeded: command line: [%s], process ID: "
            "[%d], hProcess: [%d].",
            line.c_str(), static_cast<int>(m_pid), static_cast<int>(m_pid));
        started = m_pid;
    }
    // The store is updated outside the lock, as in StartTool.
    if (store) store->SetCaptureProcessId(started);
}
