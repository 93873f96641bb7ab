/*
 * Turns a fatal signal into a logged crash report and, when configured, a core dump taken with
 * gcore. Installation starts a detached helper thread, joined to the handler by two pipes, and
 * installs CrashSignal for the fatal signals. The handler records the signal, fault address and
 * register context in g_crash, wakes the helper and waits. The helper reads the Settings captured
 * at the last configuration read, calls the crash callback, runs gcore, logs the crash text and
 * stops the log writer. It then releases the handler, which chains to any previous handler and
 * re-raises the signal. PruneMiniDumpFiles keeps the number of old dump files bounded, and a fork
 * hook marks forked children as not installed.
 */
#include "logging/CExceptionHandlerEx.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/OVL.h"
#include "logging/OVLConfig.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLLogFile.h"
#include "logging/OVLWriteThread.h"
#include "platform/Clock.h"
#include "platform/Sanitizers.h"

extern char** environ;

namespace {

// These signals get the handler. They are blocked in the helper thread and masked while the
// handler runs.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Used with SA_ONSTACK, so the handler still has a stack when the fault came from overflowing the
// thread's own stack.
constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kHelperWaitMs = 45000;  // the whole crash path, dump included
// Shorter than kHelperWaitMs, so a gcore run that times out still leaves time to log the report
// before the handler stops waiting.
constexpr uint32_t kDumpWaitMs = 30000;
constexpr uint32_t kTraceLibraryBit = 0x10000000u;
// Append stops adding text once the crash text reaches this length.
constexpr size_t kCrashTextMax = 2047;
constexpr int kMaxFrames = 64;

// What the handler and the helper thread need, taken at installation and
// on every configuration read.
struct Settings {
    // The dump kind sits in the bits under kDumpKindMask, and the count of dumps to keep sits at
    // kDumpKeepShift.
    uint32_t dumpBits = 1;
    std::string folder;  // native; may not exist
    std::string executable;
    std::string gcore;  // full path, empty when gdb is not installed
    OVLCrashCallback callback = nullptr;
};

std::mutex g_settingsLock;
Settings g_settings;  // under g_settingsLock
// The number of dumps PruneMiniDumpFiles keeps. A configuration whose keep field is 0 leaves the
// previous value.
uint32_t g_keep = kDefaultDumpsKept;

// Filled by the handler for the helper thread.
struct CrashState {
    // Goes from 0 to 1 only for the first thread that faults. Later faulting threads see 1 and
    // park.
    std::atomic<int> crashing{0};
    int signal = 0;
    int siCode = 0;
    void* address = nullptr;
    bool hasContext = false;
    // The handler copies the context here, so the helper thread can read the crashed thread's
    // registers while that thread is blocked.
    ucontext_t context;
};
CrashState g_crash;
std::atomic<bool> g_installed{false};
std::atomic<uint32_t> g_codeOverride{0};  // the code a deliberate crash reports
// Lets a forked child tell that the installation and the helper thread belong to its parent.
std::atomic<pid_t> g_installedPid{0};
// The handler writes one byte to index 1 and the helper blocks reading index 0. The done pipe
// below runs the other way.
int g_wakeFd[2] = {-1, -1};
int g_doneFd[2] = {-1, -1};
// Indexed by signal number. Holds the disposition found at installation, which CrashSignal chains
// to.
struct sigaction g_previous[NSIG];

bool TraceLibrary() {
    return (OVLGetTraceMask() & kTraceLibraryBit) != 0;
}

// Keeps the low 16 bits of errno under fixed high bits. For example, ENOENT (2) gives 0x80070002.
uint32_t HResultOf(int err) {
    return 0x80070000u | (static_cast<uint32_t>(err) & 0xFFFF);
}

// The library lock, tried for a short while only: another thread (the log
// writer, a configuration read) may hold it for a moment, while the crashed
// thread may hold it for good. Never waits without a bound.
bool TryLibraryLock() {
    // 100 tries 10 ms apart: about one second at most. On success the caller holds one level of
    // the recursive lock and must unlock it once.
    std::recursive_mutex& lock = OVLLibrary::Instance().Lock();
    for (int i = 0; i < 100; ++i) {
        if (lock.try_lock()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A report made while handling a crash goes to the log only when the
// library lock can be had; otherwise to the error stream.
void CrashReport(const std::string& text, bool failure, uint32_t hresult = 0) {
    std::recursive_mutex& lock = OVLLibrary::Instance().Lock();
    if (TryLibraryLock()) {
        if (failure)
            OVLErrorMessageStatus(hresult, "%s", text.c_str());
        else
            OVLTraceMessage("%s", text.c_str());
        lock.unlock();
        return;
    }
    if (failure)
        std::fprintf(stderr, "%s.  Error code: 0x%.8X\n", text.c_str(), hresult);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

// Returns a copy, so the crash path never reads g_settings while another thread changes it. If the
// lock stays taken for about a second, the values are copied unlocked.
Settings CurrentSettings() {
    // The crashed thread may be inside a settings update: wait a little,
    // then read as it stands.
    for (int i = 0; i < 100; ++i) {
        if (g_settingsLock.try_lock()) {
            Settings s = g_settings;
            g_settingsLock.unlock();
            return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return g_settings;
}

// Searches PATH left to right and returns the first executable match, skipping empty entries. For
// "/a::/b" it tries /a/program, skips the empty entry, then tries /b/program. An unset or empty
// PATH falls back to /usr/bin:/bin; no match gives an empty string.
std::string FindInPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + program;
        if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return {};
}

std::string ExecutablePath() {
    char path[4096];
    // readlink does not add a terminator, so one byte is held back for it.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = 0;
    return path;
}

std::string BaseName(const std::string& path) {
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads memory that may not be mapped without faulting.
bool SafeRead(uintptr_t address, void* out, size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    // process_vm_readv reports an unmapped source as a short or failed read instead of faulting.
    // Anything short of the full size is treated as failure.
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// Zero section, zero offset and an empty module mean no loaded segment holds the address.
struct Logical {
    int section = 0;
    uintptr_t offset = 0;
    std::string module;
};

// The loaded segment that holds an address: its number (from 1) within the
// module, the offset in it and the module's file.
Logical LogicalAddress(uintptr_t address) {
    struct Search {
        uintptr_t address;
        Logical found;
    } search{address, {}};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            int section = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                ++section;
                uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                if (s->address >= start && s->address < start + ph.p_memsz) {
                    s->found.section = section;
                    s->found.offset = s->address - start;
                    s->found.module =
                        info->dlpi_name && *info->dlpi_name ? info->dlpi_name : ExecutablePath();
                    return 1;
                }
            }
            return 0;
        },
        &search);
    return search.found;
}

// The format attribute lets the compiler check the arguments against the format string.
void Append(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Each call adds at most 1023 characters, since vsnprintf truncates to the local buffer. Once the
// text holds kCrashTextMax characters, later calls add nothing; an overshoot is cut back to that
// length.
void Append(std::string& text, const char* format, ...) {
    if (text.size() >= kCrashTextMax) return;
    char piece[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    text += piece;
    if (text.size() > kCrashTextMax) text.resize(kCrashTextMax);
}

// The frame-pointer chain of the crashed thread, read from the helper
// thread while the crashed one waits in its handler.
int WalkFrames(const ucontext_t* uc, uintptr_t* ips, uintptr_t* fps, int max) {
    // Uses the x86-64 frame layout: at fp sits the caller's saved frame pointer, and one word
    // above it the return address. Entry 0 is the interrupted instruction with its rbp. The walk
    // stops at a misaligned or unreadable frame, a zero return address, or max entries. Other
    // architectures return 0 frames.
    int n = 0;
#if defined(__x86_64__)
    uintptr_t ip = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
    uintptr_t fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
    ips[n] = ip;
    fps[n] = fp;
    ++n;
    while (n < max && fp != 0) {
        uintptr_t frame[2];
        if (fp % sizeof(uintptr_t) != 0 || !SafeRead(fp, frame, sizeof frame)) break;
        if (frame[1] == 0) break;
        ips[n] = frame[1];
        fps[n] = frame[0];
        ++n;
        if (frame[0] <= fp) break;  // the chain must climb the stack
        fp = frame[0];
    }
#else
    (void)uc;
    (void)ips;
    (void)fps;
    (void)max;
#endif
    return n;
}

// Prints the instruction and frame pointer, then either symbol+offset, with the name demangled
// when possible, or section:offset and module when dladdr finds no symbol. For example, ip 0x1010
// inside a symbol starting at 0x1000 prints +10.
void AppendFrame(std::string& text, uintptr_t ip, uintptr_t fp) {
    Append(text, "%016lX  %016lX  ", static_cast<unsigned long>(ip),
           static_cast<unsigned long>(fp));
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(ip), &info) && info.dli_sname && info.dli_saddr) {
        int status = -1;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        Append(text, "%s+%X\r\n", status == 0 && demangled ? demangled : info.dli_sname,
               static_cast<unsigned>(ip - reinterpret_cast<uintptr_t>(info.dli_saddr)));
        std::free(demangled);
        return;
    }
    Logical l = LogicalAddress(ip);
    Append(text, "%04X:%016lX %s\r\n", l.section, static_cast<unsigned long>(l.offset),
           l.module.c_str());
}

// Spawns a program and waits for it at most timeoutMs; its exit status, or
// -1 when it could not run or was ended.
int RunAndWait(const std::vector<std::string>& args, uint32_t timeoutMs) {
    // posix_spawn does not search PATH, so args[0] must be a full path, as FindInPath gives. The
    // child's standard streams go to /dev/null.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The helper thread runs with the fatal signals blocked. Without an empty mask, the child
    // would inherit that mask.
    posix_spawnattr_setsigmask(&attr, &none);
    // A group of its own, so a time-out ends gcore and the gdb it runs.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int err = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return -1;
    // Polls every 20 ms instead of blocking, so the deadline can be enforced. A process ended by a
    // signal also gives -1.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void GenerateMiniDump(const Settings& s, uint32_t code) {
    // Only kinds 1 and 2 produce a dump; any other kind means dumps are turned off.
    const uint32_t kind = s.dumpBits & kDumpKindMask;
    if (kind != 1 && kind != 2) {
        if (TraceLibrary())
            CrashReport("CExceptionHandlerEx::GenerateMiniDump -- User disabled minidump.", false);
        return;
    }
    if ((s.dumpBits & kDumpNoBreakpointDump) && code == kExceptionBreakpoint) {
        if (TraceLibrary())
            CrashReport(
                "CExceptionHandlerEx::GenerateMiniDump -- User disabled minidump on Debug Break "
                "and this is an EXCEPTION_BREAKPOINT.",
                false);
        return;
    }
    if (s.gcore.empty()) {
        CrashReport(
            "CExceptionHandlerEx::GenerateMiniDump -- gcore (gdb) not found.  Generation of "
            "exception information will be limited.",
            false);
        return;
    }
    if (s.executable.empty()) {
        CrashReport("CExceptionHandlerEx::GenerateMiniDump -- ::GetModuleFileName() failed.", true,
                    HResultOf(ENOENT));
        return;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm t{};
    ::localtime_r(&now.tv_sec, &t);
    // The stamp uses local wall-clock time down to milliseconds, so two dumps from one process
    // differ in name.
    const std::string name =
        OVLDumpFileName(s.executable, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                        t.tm_min, t.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
    // The folder when it exists, else beside the executable.
    const size_t exeChars = std::min<size_t>(BaseName(s.executable).size(), 29);
    const std::string path =
        IsFolder(s.folder) ? s.folder + "/" + name : s.executable + name.substr(exeChars);
    // gcore appends "." and the pid to the -o prefix. The dump is written under a .part name and
    // renamed only after gcore exits with 0, so a partial file never carries the .mdmp ending that
    // pruning and readers look for.
    const std::string partial = path + ".part";
    // What the dump holds: the small kind the anonymous memory (stacks and
    // heap), the large kind also file-backed and huge pages.
    const char* filter = kind == 1 ? "0x13" : "0x7f";
#if defined(PYX_ASAN) || defined(PYX_TSAN)
    // A sanitizer's shadow is terabytes of anonymous memory that gdb does
    // not leave out: such builds dump the file-backed mappings and the
    // registers only (the sanitizer reports the crash itself).
    filter = "0x14";
#endif
    // If the file cannot be opened, the kernel's current filter stays in force.
    if (FILE* f = std::fopen("/proc/self/coredump_filter", "w")) {
        std::fputs(filter, f);
        std::fclose(f);
    }
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);  // gcore attaches to us
    const std::string pid = std::to_string(::getpid());
    int rc = RunAndWait({s.gcore, "-o", partial, pid}, kDumpWaitMs);
    const std::string written = partial + "." + pid;
    if (rc == 0 && ::rename(written.c_str(), path.c_str()) == 0) {
        CrashReport(
            "CExceptionHandlerEx::GenerateMiniDump -- A Mini Dump File is available at " + path,
            false);
        return;
    }
    ::unlink(written.c_str());
    CrashReport("CExceptionHandlerEx::GenerateMiniDump -- MiniDumpWriteDump() failed (gcore exit " +
                    std::to_string(rc) + ", dump " + path + ").",
                true, HResultOf(EIO));
}

void ReportException(uint32_t code) {
    const ucontext_t* uc = g_crash.hasContext ? &g_crash.context : nullptr;
    uintptr_t ips[kMaxFrames] = {};
    uintptr_t fps[kMaxFrames] = {};
    // Only the instruction pointers go to CrashText, which walks the context again for the frame
    // pointers.
    int frames = uc ? WalkFrames(uc, ips, fps, kMaxFrames) : 0;
    std::vector<const void*> ipList;
    for (int i = 0; i < frames; ++i) ipList.push_back(reinterpret_cast<const void*>(ips[i]));
    std::string text =
        CExceptionHandlerEx::CrashText(code, g_crash.address, uc, ipList.data(), frames);
    std::recursive_mutex& lock = OVLLibrary::Instance().Lock();
    // Without the library lock, the text goes to the error stream in one piece.
    if (!TryLibraryLock()) {
        std::fprintf(stderr, "%s", text.c_str());
        return;
    }
    // A record keeps 1195 characters of text: longer crash texts go out in
    // pieces cut at line ends, so no line of the stack is lost.
    constexpr size_t kPiece = 1195;
    // For example, a 3000-character text whose last newline before position 1195 is at 1100 goes
    // out first as 1101 characters. A piece with no newline is cut at 1195 characters.
    size_t at = 0;
    while (at < text.size()) {
        size_t len = std::min(kPiece, text.size() - at);
        if (at + len < text.size()) {
            size_t nl = text.rfind('\n', at + len - 1);
            if (nl != std::string::npos && nl >= at) len = nl + 1 - at;
        }
        OVLErrorTraceMessage("%s", text.substr(at, len).c_str());
        at += len;
    }
    lock.unlock();
}

// The code set by ReportBufferOverrun takes precedence over the one derived from the signal.
void RunCrashPath() {
    const Settings s = CurrentSettings();
    if (s.callback) s.callback();
    const uint32_t forced = g_codeOverride.load();
    const uint32_t code = forced ? forced : OVLExceptionCodeOf(g_crash.signal, g_crash.siCode);
    GenerateMiniDump(s, code);
    ReportException(code);
    // Stops the log writer so lines still queued, the crash text included, reach the file before
    // the process ends.
    OVLStopWriteThread();  // the queued lines, the crash text above all, reach the file
}

// Blocks on the wake pipe for the process's lifetime. End of file or a read error ends the thread
// without running the crash path. The byte written to the done pipe releases the waiting handler.
void HelperThread(int wakeFd, int doneFd) {
    char c = 0;
    for (;;) {
        ssize_t n = ::read(wakeFd, &c, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
    RunCrashPath();
    c = 'd';
    while (::write(doneFd, &c, 1) < 0 && errno == EINTR) {
    }
}

void RestoreDefaults() {
    for (int s : kFatalSignals) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(s, &dfl, nullptr);
    }
}

// Async-signal-safe only: it records, wakes the helper and waits for it.
void CrashSignal(int sig, siginfo_t* info, void* uc) {
    int expected = 0;
    // The exchange lets only the first faulting thread continue.
    if (!g_crash.crashing.compare_exchange_strong(expected, 1)) {
        for (;;) ::pause();  // another thread reports its crash; the process ends with it
    }
    // A fault from here on ends the process at once.
    RestoreDefaults();
    // Written straight to descriptor 2 with write, not through stdio or the log.
    static const char line[] = "UNHANDLED EXCEPTION ********* STACK TRACE TO FOLLOW:\n";
    (void)!::write(2, line, sizeof line - 1);
    // A child forked after installation has no helper thread.
    if (g_installed.load() && g_installedPid.load() == ::getpid()) {
        // When the handler is not installed for this pid, these fields stay unset and the handler
        // goes straight to chaining and re-raising.
        g_crash.signal = sig;
        g_crash.siCode = info ? info->si_code : 0;
        g_crash.address = info ? info->si_addr : nullptr;
        if (uc) {
            std::memcpy(&g_crash.context, uc, sizeof(ucontext_t));
            g_crash.hasContext = true;
        }
        char c = 'c';
        // The wait is skipped if the helper cannot be woken. Otherwise the handler waits up to
        // kHelperWaitMs for the done byte.
        if (::write(g_wakeFd[1], &c, 1) == 1) {
            pollfd p{g_doneFd[0], POLLIN, 0};
            while (::poll(&p, 1, kHelperWaitMs) < 0 && errno == EINTR) {
            }
        }
    }
    // Calls the earlier handler in whichever form it was installed. Default, ignore and null
    // dispositions are skipped.
    const struct sigaction& prev = g_previous[sig];
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction)
        prev.sa_sigaction(sig, info, uc);
    else if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL &&
             prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr)
        prev.sa_handler(sig);
    // Delivered once the handler returns, with the default action.
    ::raise(sig);
}

// Runs in the child through pthread_atfork. crashing is reset so that the child's first fault is
// handled as a first crash.
void ForgetInChild() {
    // The helper thread did not come along; a configuration read in the
    // child installs afresh.
    g_installed.store(false);
    g_installedPid.store(0);
    g_crash.crashing.store(0);
}

// Each thread owns its alternate stack. At thread exit the stack is disabled before it is freed,
// so the kernel never keeps a pointer to freed memory.
struct AltStack {
    void* memory = nullptr;
    ~AltStack() {
        if (!memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        std::free(memory);
    }
};
// Set before the attempt, so a thread tries to set up its stack at most once, even when the
// attempt fails.
thread_local bool t_prepared = false;
thread_local AltStack t_altStack;

}  // namespace

// Maps each signal to one fixed code, using si_code to choose among several codes for SIGBUS,
// SIGILL and SIGFPE. SIGABRT and any unlisted signal share kExceptionFatalAppExit.
uint32_t OVLExceptionCodeOf(int signal, int siCode) {
    switch (signal) {
        case SIGSEGV:
            return kExceptionAccessViolation;
        case SIGBUS:
            return siCode == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
        case SIGILL:
            return siCode == ILL_PRVOPC || siCode == ILL_PRVREG ? 0xC0000096u : 0xC000001Du;
        case SIGFPE:
            switch (siCode) {
                case FPE_INTDIV:
                    return 0xC0000094u;
                case FPE_INTOVF:
                    return 0xC0000095u;
                case FPE_FLTDIV:
                    return 0xC000008Eu;
                case FPE_FLTOVF:
                    return 0xC0000091u;
                case FPE_FLTUND:
                    return 0xC0000093u;
                case FPE_FLTRES:
                    return 0xC000008Fu;
                case FPE_FLTSUB:
                    return 0xC000008Cu;
                default:
                    return 0xC0000090u;
            }
        case SIGTRAP:
            return kExceptionBreakpoint;
        case SIGABRT:
        default:
            return kExceptionFatalAppExit;
    }
}

// The cases come from CrashExceptionCodes.def through the CRASH_EXCEPTION_CODE macro. Codes not
// listed there give nullptr.
const char* OVLExceptionName(uint32_t code) {
    switch (code) {
#define CRASH_EXCEPTION_CODE(value, name) \
    case value:                           \
        return name;
#include "logging/CrashExceptionCodes.def"
#undef CRASH_EXCEPTION_CODE
        default:
            return nullptr;
    }
}

// The stamp has 4+2+2+2+2+2+3 = 17 digits, matching the 17 characters PruneMiniDumpFiles expects
// between the prefix and ".mdmp".
std::string OVLDumpFileName(const std::string& executablePath, int year, int month, int day,
                            int hour, int minute, int second, int millisecond) {
    std::string exe = BaseName(executablePath);
    if (exe.size() > 29) exe.resize(29);
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, "_%.4d%.2d%.2d%.2d%.2d%.2d%.3d.mdmp", year, month, day,
                  hour, minute, second, millisecond);
    return exe + suffix;
}

std::string OVLDumpFolder(const std::string& processName, const std::string& rootFolder,
                          const std::string& location) {
    // A process name that is a non-empty prefix of one of the listed names puts dumps under the
    // root's log folder. For example, "edt" and "ed" match, but "edtx" does not and uses the
    // location as given.
    bool belowRoot = false;
    for (const char* p : {"edt", "nm", "QuorvexCertMon"}) {
        const std::string known = p;
        if (!processName.empty() && processName.size() <= known.size() &&
            known.compare(0, processName.size(), processName) == 0)
            belowRoot = true;
    }
    return OVLNativePath(belowRoot ? OVLLogFolder(rootFolder, location) : location);
}

CExceptionHandlerEx& CExceptionHandlerEx::Instance() {
    // Allocated and never destroyed, so it stays usable from a crash that happens during static
    // destruction.
    static CExceptionHandlerEx* h = new CExceptionHandlerEx;
    return *h;
}

// Returns false in a forked child until that child installs again, because the stored pid is the
// parent's.
bool CExceptionHandlerEx::Installed() const {
    return g_installed.load() && g_installedPid.load() == ::getpid();
}

// Returns 1 when already installed in this process, 0 on success, or HResultOf(errno) as an int on
// failure. The name is used only in log messages.
int CExceptionHandlerEx::InstallGlobalExceptionHandler() {
    char name[64];
    std::snprintf(name, sizeof name, "Global\\CExceptionHandler_0x%.8X",
                  static_cast<unsigned>(::getpid()));
    if (TraceLibrary())
        OVLTraceMessage(
            "CExceptionHandlerEx::InstallGlobalExceptionHandler -- creating Mutex lock (%s) for "
            "this process.",
            name);
    if (Installed()) {
        if (TraceLibrary())
            OVLTraceMessage(
                "CExceptionHandlerEx::InstallGlobalExceptionHandler -- Mutex lock already exists "
                "(%s) for this process.",
                name);
        return 1;
    }
    static std::once_flag atFork;
    // The fork hook is registered once for the process, however many times installation runs.
    std::call_once(atFork, [] { ::pthread_atfork(nullptr, nullptr, ForgetInChild); });

    int wake[2], done[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        int err = errno;
        OVLErrorMessageStatus(HResultOf(err),
                              "CExceptionHandlerEx::InstallGlobalExceptionHandler -- Mutex lock "
                              "(%s) could not be created.",
                              name);
        return static_cast<int>(HResultOf(err));
    }
    if (::pipe2(done, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(wake[0]);
        ::close(wake[1]);
        OVLErrorMessageStatus(HResultOf(err),
                              "CExceptionHandlerEx::InstallGlobalExceptionHandler -- Mutex lock "
                              "(%s) could not be created.",
                              name);
        return static_cast<int>(HResultOf(err));
    }
    // The helper never takes a fatal signal meant for the process: it would
    // then wait for itself.
    sigset_t fatal, old;
    sigemptyset(&fatal);
    for (int s : kFatalSignals) sigaddset(&fatal, s);
    ::pthread_sigmask(SIG_BLOCK, &fatal, &old);
    try {
        // Detached; the thread and both pipes last for the life of the process.
        std::thread(HelperThread, wake[0], done[1]).detach();
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        for (int fd : {wake[0], wake[1], done[0], done[1]}) ::close(fd);
        OVLErrorMessageStatus(HResultOf(EAGAIN),
                              "CExceptionHandlerEx::InstallGlobalExceptionHandler -- Mutex lock "
                              "(%s) could not be created.",
                              name);
        return static_cast<int>(HResultOf(EAGAIN));
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The pipes and pid are published before any sigaction call, so a signal arriving as soon as
    // the handler is set finds them ready. g_installed is stored last.
    g_wakeFd[0] = wake[0];
    g_wakeFd[1] = wake[1];
    g_doneFd[0] = done[0];
    g_doneFd[1] = done[1];
    g_crash.crashing.store(0);
    g_installedPid.store(::getpid());
    g_installed.store(true);

    struct sigaction sa {};
    sa.sa_sigaction = CrashSignal;
    // SA_ONSTACK uses the thread's alternate stack when it has one. The mask keeps a second fatal
    // signal from entering the handler while it runs.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : kFatalSignals) sigaddset(&sa.sa_mask, s);
    for (int s : kFatalSignals) {
        struct sigaction prev {};
        ::sigaction(s, &sa, &prev);
        // A handler of our own left from before a fork is not a previous one.
        if (!((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction == CrashSignal))
            g_previous[s] = prev;
    }
    // Gives the installing thread its alternate stack; other threads need their own
    // OVLCrashPrepareThread call.
    OVLCrashPrepareThread();

    uint32_t bits;
    {
        std::lock_guard<std::mutex> g(g_settingsLock);
        bits = g_settings.dumpBits;
    }
    uint32_t keep = (bits >> kDumpKeepShift) & kDumpKeepMask;
    if (keep != 0) g_keep = keep;
    PruneMiniDumpFiles(g_keep);
    return 0;
}

// Keeps the keep newest matching dumps in the dump folder, or in the executable's directory when
// that folder does not exist. Returns 1 when nothing matches, 0 after pruning, and
// HResultOf(errno) when the folder cannot be opened. A keep of 0 deletes every match.
int CExceptionHandlerEx::PruneMiniDumpFiles(uint32_t keep) {
    Settings s;
    {
        std::lock_guard<std::mutex> g(g_settingsLock);
        s = g_settings;
    }
    if (s.executable.empty()) {
        OVLErrorMessageStatus(HResultOf(ENOENT),
                              "CExceptionHandlerEx::PruneMiniDumpFiles -- ::GetModuleFileName() "
                              "failed.");
        return static_cast<int>(HResultOf(ENOENT));
    }
    std::string exe = BaseName(s.executable);
    if (exe.size() > 29) exe.resize(29);
    const std::string folder =
        IsFolder(s.folder) ? s.folder : s.executable.substr(0, s.executable.find_last_of('/'));
    const std::string prefix = exe + "_";
    const std::string suffix = ".mdmp";
    struct Dump {
        std::string name;
        timespec written;
    };
    std::vector<Dump> dumps;
    DIR* d = ::opendir(folder.c_str());
    if (!d) {
        int err = errno;
        OVLErrorMessageStatus(
            HResultOf(err), "CExceptionHandlerEx::PruneMiniDumpFiles -- ::FindNextFile() failed.");
        return static_cast<int>(HResultOf(err));
    }
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // <exe>_ then 17 characters then .mdmp
        if (n.size() != prefix.size() + 17 + suffix.size() || n.compare(0, prefix.size(), prefix) ||
            n.compare(n.size() - suffix.size(), suffix.size(), suffix))
            continue;
        struct stat st {};
        if (::stat((folder + "/" + n).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        dumps.push_back(Dump{n, st.st_mtim});
    }
    ::closedir(d);
    if (dumps.empty()) {
        if (TraceLibrary())
            OVLTraceMessage("CExceptionHandlerEx::PruneMiniDumpFiles -- no file matches %s/%s",
                            folder.c_str(), (prefix + std::string(17, '?') + suffix).c_str());
        return 1;
    }
    // Oldest first by modification time, then by name, so the loop below deletes from the front.
    // For example, 5 dumps with keep 3 delete entries 0 and 1.
    std::sort(dumps.begin(), dumps.end(), [](const Dump& a, const Dump& b) {
        if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec < b.written.tv_sec;
        if (a.written.tv_nsec != b.written.tv_nsec) return a.written.tv_nsec < b.written.tv_nsec;
        return a.name < b.name;
    });
    for (size_t i = 0; dumps.size() - i > keep; ++i) {
        const std::string path = folder + "/" + dumps[i].name;
        if (::unlink(path.c_str()) != 0)
            OVLErrorMessageErrno(
                "CExceptionHandlerEx::PruneMiniDumpFiles -- ::DeleteFile() failed to delete %s.",
                path.c_str());
    }
    return 0;
}

// Sets the reported code, then aborts. The resulting SIGABRT reaches CrashSignal when the handler
// is installed, and RunCrashPath reports that code instead of the one mapped from SIGABRT.
void CExceptionHandlerEx::ReportBufferOverrun() {
    std::fputs("SECURITY CHECK: BUFFER OVERRRUN ********* \n", stderr);
    CrashReport(
        "A buffer overrun has been detected which has corrupted the program's\ninternal state.  "
        "The program cannot safely continue execution and must\nnow be terminated.\n",
        false);
    g_codeOverride.store(0xC000008Cu);  // ARRAY_BOUNDS_EXCEEDED
    std::abort();
}

// Builds the report: exception code and name, fault address with its segment and module, the
// x86-64 registers when a context is given, and one line per frame. A code with no listed name
// uses the SIGABRT description when it equals kExceptionFatalAppExit, and UNKNOWN otherwise.
std::string CExceptionHandlerEx::CrashText(uint32_t code, const void* faultAddress,
                                           const void* context, const void* const* frames,
                                           int frameCount) {
    std::string text;
    const char* name = OVLExceptionName(code);
    Append(text, "Exception code: %08X %s\r\n", code,
           name ? name : (code == kExceptionFatalAppExit ? ::strsignal(SIGABRT) : "UNKNOWN"));
    const uintptr_t fault = reinterpret_cast<uintptr_t>(faultAddress);
    Logical l = LogicalAddress(fault);
    Append(text, "Fault address:  %016lX %02X:%016lX %s\r\n", static_cast<unsigned long>(fault),
           l.section, static_cast<unsigned long>(l.offset), l.module.c_str());
#if defined(__x86_64__)
    if (context) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        const greg_t* r = uc->uc_mcontext.gregs;
        auto u = [](greg_t v) { return static_cast<unsigned long long>(v); };
        Append(text, "\r\nRegisters:\r\n");
        Append(text,
               "RAX:%016llX\r\nRBX:%016llX\r\nRCX:%016llX\r\nRDX:%016llX\r\nRSI:%016llX\r\n"
               "RDI:%016llX\r\n",
               u(r[REG_RAX]), u(r[REG_RBX]), u(r[REG_RCX]), u(r[REG_RDX]), u(r[REG_RSI]),
               u(r[REG_RDI]));
        Append(text,
               "R8:%016llX\r\nR9:%016llX\r\nR10:%016llX\r\nR11:%016llX\r\nR12:%016llX\r\n"
               "R13:%016llX\r\nR14:%016llX\r\nR15:%016llX\r\n",
               u(r[REG_R8]), u(r[REG_R9]), u(r[REG_R10]), u(r[REG_R11]), u(r[REG_R12]),
               u(r[REG_R13]), u(r[REG_R14]), u(r[REG_R15]));
        // REG_CSGSFS packs CS in bits 0-15, GS in bits 16-31 and FS in bits 32-47. DS, ES and SS
        // are printed as zero.
        const unsigned long long segs = u(r[REG_CSGSFS]);
        Append(text, "CS:RIP:%04llX:%016llX\r\n", segs & 0xFFFF, u(r[REG_RIP]));
        Append(text, "SS:RSP:%04X:%016llX  RBP:%016llX\r\n", 0u, u(r[REG_RSP]), u(r[REG_RBP]));
        Append(text, "DS:%04X  ES:%04X  FS:%04llX  GS:%04llX\r\n", 0u, 0u, (segs >> 32) & 0xFFFF,
               (segs >> 16) & 0xFFFF);
        Append(text, "Flags:%08llX\r\n", u(r[REG_EFL]));
    }
#endif
    Append(text, "\r\nCall stack:\r\n");
    Append(text, "Address           Frame\r\n");
    // The frame pointers come from a fresh walk of the context; without a context they stay zero.
    // The frame addresses themselves come from the caller's list.
    uintptr_t fps[kMaxFrames] = {};
#if defined(__x86_64__)
    if (context) {
        uintptr_t ips[kMaxFrames];
        WalkFrames(static_cast<const ucontext_t*>(context), ips, fps, kMaxFrames);
    }
#endif
    for (int i = 0; i < frameCount && i < kMaxFrames; ++i)
        AppendFrame(text, reinterpret_cast<uintptr_t>(frames[i]), fps[i]);
    Append(text, "\r\n");
    return text;
}

void OVLInstallCrashHandler() {
    // Called under the library lock by the configuration read.
    Settings s;
    const OVLConfigSettings c = OVLGetConfigSettings();
    OVLLibrary& lib = OVLLibrary::Instance();
    s.dumpBits = c.generateSmallMemoryDump;
    s.folder = OVLDumpFolder(lib.ProcessName(), lib.RootFolder(), c.logFileLocation);
    s.executable = ExecutablePath();
    s.gcore = FindInPath("gcore");
    s.callback = OVLGetCrashCallback();
    {
        std::lock_guard<std::mutex> g(g_settingsLock);
        g_settings = s;
    }
    CExceptionHandlerEx::Instance().InstallGlobalExceptionHandler();
}

void OVLCrashPrepareThread() {
    // Does nothing until the handler is installed.
    if (t_prepared || !g_installed.load()) return;
    t_prepared = true;
    stack_t current{};
    // A thread that already has an alternate stack keeps it and gets no new allocation.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    void* memory = std::malloc(kAltStackSize);
    if (!memory) return;
    stack_t st{};
    st.ss_sp = memory;
    st.ss_size = kAltStackSize;
    if (::sigaltstack(&st, nullptr) != 0) {
        std::free(memory);
        return;
    }
    t_altStack.memory = memory;
}
