/*
 * Compresses the files of one folder in the background, one external command per file. Init parses
 * the zip format template into a prefix, an optional infix and a suffix, creates the wake and stop
 * events, a named mutex, the list lock and the queue, starts the worker thread, and then queues
 * the files already matching the wildcard, oldest first. QueueFileToCompress pushes an entry and
 * sets the wake event. CompressThread pops each entry under the list lock, builds the argument
 * list, takes the named mutex, runs the command with a time-out, checks the output, removes the
 * source, updates totals and statistics, and calls the done callback. m_state decides what each
 * call accepts; Shutdown moves it to shut down.
 */
#include "logging/FileCompress.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/NamedMutex.h"

// Passed to posix_spawnp, so the command inherits this process's environment.
extern char** environ;

namespace {

// Without a Set the worker still looks again once a second, so a stop is noticed within about that
// time.
constexpr uint32_t kWakeWaitMs = 1000;
// RunCommand's poll step; it also bounds how long a stop takes to kill a running command.
constexpr uint32_t kChildPollMs = 20;
// Between tries at the named mutex the worker checks for a stop, so a wait for another process's
// compression stays interruptible.
constexpr uint32_t kMutexPollMs = 200;
// Shutdown's outer count; with 20 inner checks of 50 ms each, it waits at most 10 × 20 × 50 =
// 10,000 ms.
constexpr int kShutdownChecks = 10;

// Holds the list lock for a scope; ok() tells whether it was taken.
class ListHold {
public:
    // A std::recursive_mutex, so the same thread may take it again without deadlocking; lock()
    // blocks until held.
    explicit ListHold(std::recursive_mutex& lock) : m_lock(lock) { m_lock.lock(); }
    ~ListHold() { m_lock.unlock(); }
    bool ok() const { return true; }

private:
    std::recursive_mutex& m_lock;
};

// A null text gives an empty string; longer text is cut to max bytes, e.g. max 5 turns "abcdefg"
// into "abcde".
std::string Cut(const char* text, size_t max) {
    std::string s = text ? text : "";
    if (s.size() > max) s.resize(max);
    return s;
}

// Windows wildcards: '*' any run, '?' one character, nothing else special.
bool WildMatch(const char* pattern, const char* name) {
    // starP and starN remember the pattern after the last '*' and the name position it started
    // from, so a mismatch can retry that star with one more character.
    const char* starP = nullptr;
    const char* starN = nullptr;
    while (*name) {
        if (*pattern == '*') {
            starP = ++pattern;
            starN = name;
        } else if (*pattern == '?' || *pattern == *name) {
            ++pattern;
            ++name;
        } else if (starP) {
            pattern = starP;
            name = ++starN;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    // Trailing stars match nothing, so "abc*" matches "abc"; any other pattern left over means the
    // name ended too soon.
    return *pattern == 0;
}

// Blank-separated words; double quotes group a word that holds blanks
// (a program path such as "/opt/my tools/zip").
void SplitWords(const std::string& text, std::vector<std::string>* out) {
    // Quotes are dropped from the word and do not nest or escape; `zip -q "/opt/my tools"` gives
    // "zip", "-q", "/opt/my tools", and an empty pair "" still yields an empty word.
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (inWord) out->push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) out->push_back(word);
}

// A path is one argument; one that starts with '-' must not read as an option.
std::string PathArgument(const std::string& path) {
    // "-x.log" becomes "./-x.log"; absolute paths and names not starting with '-' pass unchanged.
    return !path.empty() && path[0] == '-' ? "./" + path : path;
}

}  // namespace

// Each FILE_COMPRESS_CODE(value, name) line of the .def file expands to a case returning the name
// as text.
const char* FileCompressCodeName(int code) {
    switch (code) {
#define FILE_COMPRESS_CODE(value, name) \
    case value:                         \
        return #name;
#include "logging/FileCompressCodes.def"
#undef FILE_COMPRESS_CODE
        default:
            return "UNKNOWN RETURN VALUE";
    }
}

// m_highest only ever grows, so it records the peak queue length.
void CompressQueue::Push(CompressQueueEntry e) {
    m_entries.push_back(std::move(e));
    m_highest = std::max(m_highest, m_entries.size());
}

// Entries leave in the order they were pushed; on an empty queue *e is left untouched and false is
// returned.
bool CompressQueue::Pop(CompressQueueEntry* e) {
    if (m_entries.empty()) return false;
    *e = std::move(m_entries.front());
    m_entries.pop_front();
    return true;
}

// Every text is cut to kCompressMaxText, and a time-out below kCompressMinTimeoutMs is raised to
// it.
FileCompress::FileCompress(const char* folder, const char* zipFormat, const char* pattern,
                           const char* extension, uint32_t timeoutMs, FileCompressDoneFn done)
    : m_folder(Cut(folder, kCompressMaxText)),
      m_zipFormat(Cut(zipFormat, kCompressMaxText)),
      m_extension(Cut(extension, kCompressMaxText)),
      m_pattern(Cut(pattern, kCompressMaxText)),
      m_timeoutMs(std::max(timeoutMs, kCompressMinTimeoutMs)),
      m_done(done) {}

// Joining its own thread is not possible, so when the object is destroyed on the worker (say from
// a done callback) the thread is detached instead.
FileCompress::~FileCompress() {
    if (m_state.load() != kCompressShutDown) Shutdown();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();  // never freed while the thread runs
    }
}

// The full text is cut to 256 bytes; it always goes to stderr, and to the error callback only when
// notify is true and one is set.
void FileCompress::ReportError(int code, const char* text, bool notify) {
    char full[256];
    std::snprintf(full, sizeof full, "%s - %s", FileCompressCodeName(code), text ? text : "");
    std::fprintf(stderr, "FileCompress::ReportError: %d - %s\n", code, full);
    if (notify && m_errorCallback) m_errorCallback(code, full);
}

// The failed state makes QueueFileToCompress refuse new files and makes the worker drop entries it
// pops.
void FileCompress::Fail(int code, const char* text, bool notify) {
    m_state.store(kCompressFailed);
    m_errorFlag.store(true);
    m_lastError.store(code);
    ReportError(code, text, notify);
}

bool FileCompress::Stopping() const {
    int s = m_state.load();
    return s == kCompressShuttingDown || s == kCompressShutDown;
}

// With no folder the bare name is used, which resolves against the current directory.
std::string FileCompress::SourcePath(const std::string& name) const {
    return m_folder.empty() ? name : m_folder + "/" + name;
}

// Order matters: the template is parsed before the thread starts, and the state becomes running
// before InitializeCompressionQueue, because QueueFileToCompress refuses any other state.
int FileCompress::Init() {
    if (m_state.load() != kCompressNotInitialised) {
        ReportError(RET_ERROR_INIT_FAILED, "Init - Init already called", true);
        return RET_ERROR_INIT_FAILED;
    }
    // m_wake wakes the worker loop; m_stop is the event RunCommand waits on between polls of the
    // child.
    m_wake = std::make_unique<Event>(false, false);
    m_stop = std::make_unique<Event>(true, false);
    m_mutex = std::make_unique<NamedMutex>(kCompressMutexName);
    if (!m_mutex->IsValid()) {
        char text[200];
        std::snprintf(text, sizeof text, "Init - Create of Mutex %s failed", kCompressMutexName);
        Fail(RET_ERROR_CREATE_MUTEX_FAILED, text, true);
        return RET_ERROR_CREATE_MUTEX_FAILED;
    }
    m_listLock = std::make_unique<std::recursive_mutex>();
    m_queue = std::make_unique<CompressQueue>();
    // The template is checked before the thread starts, so a bad one leaves
    // nothing running.
    if (int rc = ParseZipFormatString(m_zipFormat.c_str())) {
        // ParseZipFormatString has already reported the error, so only the state and code are
        // recorded here.
        m_state.store(kCompressFailed);
        m_lastError.store(rc);
        return rc;
    }
    try {
        // m_threadEnded is set only after CompressThread returns; Shutdown polls it before
        // joining.
        m_thread = std::thread([this] {
            CompressThread();
            m_threadEnded.store(true);
        });
    } catch (const std::system_error&) {
        Fail(RET_ERROR_BEGIN_THREAD_FAILED, "Init - BeginThread failed", true);
        return RET_ERROR_BEGIN_THREAD_FAILED;
    }
    m_state.store(kCompressRunning);
    // The worker keeps running if this fails, and the caller gets RET_ERROR_INIT_FAILED whatever
    // the inner code was.
    if (InitializeCompressionQueue() != RET_SUCCESS) {
        ReportError(RET_ERROR_INIT_FAILED, "Init- Initialization of compression queue failed",
                    true);
        return RET_ERROR_INIT_FAILED;
    }
    return RET_SUCCESS;
}

int FileCompress::InitializeCompressionQueue() {
    // Both a folder and a wildcard are required here, even though SourcePath copes with an empty
    // folder.
    if (m_folder.empty() || m_pattern.empty()) {
        ReportError(RET_ERROR_INVALID_INPUT, "InitializeCompressionQueue - No wildcard specified",
                    true);
        return RET_ERROR_INVALID_INPUT;
    }
    struct Found {
        std::string name;
        uint64_t size;
        timespec written;
    };
    std::vector<Found> found;
    // A folder that cannot be opened gives an empty list, and the call still succeeds.
    if (DIR* d = ::opendir(m_folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (!WildMatch(m_pattern.c_str(), e->d_name)) continue;
            struct stat st {};
            // stat follows links, and only regular files pass, so "." and ".." are skipped even
            // under the pattern "*".
            if (::stat(SourcePath(e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            found.push_back(Found{e->d_name, static_cast<uint64_t>(st.st_size), st.st_mtim});
        }
        ::closedir(d);
    }
    // Oldest first, so the files are compressed in the order they were written.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec < b.written.tv_sec;
        if (a.written.tv_nsec != b.written.tv_nsec) return a.written.tv_nsec < b.written.tv_nsec;
        // Equal times fall back to the name, so the order does not depend on readdir's order.
        return a.name < b.name;
    });
    for (const Found& f : found) {
        // The first file that cannot be queued ends the scan with its code; files queued before it
        // stay queued.
        if (int rc = QueueFileToCompress(f.name.c_str(), static_cast<uint32_t>(f.size), 0))
            return rc;
    }
    return RET_SUCCESS;
}

// '%' marks the source and '!' the destination; only the first of each counts. "gzip -9" gives
// prefix "gzip -9 " and order 0; "zip -q ! %" gives prefix "zip -q ", infix " ", suffix "" and
// order 1.
int FileCompress::ParseZipFormatString(const char* format) {
    if (!format) {
        ReportError(RET_ERROR_NULL_ZIP_FORMAT,
                    "ParseZipFormatString - Zip format string is NULL - Illegal", true);
        return RET_ERROR_NULL_ZIP_FORMAT;
    }
    const std::string f = format;
    const size_t src = f.find('%');
    const size_t dst = f.find('!');
    // refuse reports its first code and returns its third, and the two are passed separately.
    auto refuse = [this](int reported, const char* text, int returned) {
        ReportError(reported, text, true);
        return returned;
    };
    // Cleared first, so a refused template leaves no prefix, and GetCompressArguments then refuses
    // to build a command.
    m_prefix.clear();
    m_infix.clear();
    m_suffix.clear();
    if (dst != std::string::npos && src == std::string::npos)
        return refuse(RET_ERROR_ILLEGAL_ZIP_FORMAT,
                      "ParseZipFormatString - Dest file token with no source is Invalid",
                      RET_ERROR_ILLEGAL_ZIP_FORMAT);
    if (src == std::string::npos) {
        if (f.empty())
            return refuse(RET_ERROR_ILLEGAL_ZIP_FORMAT,
                          "ParseZipFormatString - NULL format string is illegal",
                          RET_ERROR_ILLEGAL_ZIP_FORMAT);
        // The +1 counts the blank appended below, which separates the prefix from the source path.
        if (f.size() + 1 > kCompressMaxPiece)
            return refuse(RET_ERROR_PREFIX_TOO_LONG,
                          "ParseZipFormatString - Prefix exceeds max size",
                          RET_ERROR_PREFIX_TOO_LONG);
        m_prefix = f + " ";
        m_tokenOrder = 0;
        return RET_SUCCESS;
    }
    const bool both = dst != std::string::npos;
    const size_t first = both ? std::min(src, dst) : src;
    const size_t second = both ? std::max(src, dst) : src;
    std::string prefix = f.substr(0, first);
    // A template that starts with a token has no program to run.
    if (prefix.empty())
        return refuse(RET_ERROR_ILLEGAL_ZIP_FORMAT,
                      "ParseZipFormatString - A prefix MUST be specified",
                      RET_ERROR_ILLEGAL_ZIP_FORMAT);
    if (prefix.size() > kCompressMaxPiece)
        return refuse(RET_ERROR_PREFIX_TOO_LONG, "ParseZipFormatString - Prefix exceeds max size",
                      RET_ERROR_PREFIX_TOO_LONG);
    std::string suffix = f.substr(second + 1);
    if (!both) {
        if (suffix.size() > kCompressMaxPiece)
            return refuse(RET_ERROR_SUFFIX_TOO_LONG,
                          "ParseZipFormatString - Suffix exceeds maximum length",
                          RET_ERROR_SUFFIX_TOO_LONG);
        m_tokenOrder = 0;
    } else {
        // The text between the two tokens; any non-empty text passes, so "%!" is refused.
        std::string infix = f.substr(first + 1, second - first - 1);
        if (infix.empty())
            return refuse(RET_ERROR_ILLEGAL_ZIP_FORMAT,
                          "ParseZipFormatString - At least one space must be between source and "
                          "dest tokens",
                          RET_ERROR_ILLEGAL_ZIP_FORMAT);
        // The infix may be one byte longer than the prefix or suffix.
        if (infix.size() > kCompressMaxPiece + 1)
            return refuse(RET_ERROR_ILLEGAL_ZIP_FORMAT, "ParseZipFormatString - Illegal Zip format",
                          RET_ERROR_INFIX_TOO_LONG);
        if (suffix.size() > kCompressMaxPiece)
            return refuse(RET_ERROR_PREFIX_TOO_LONG,
                          "ParseZipFormatString - Suffix exceeds max size",
                          RET_ERROR_SUFFIX_TOO_LONG);
        m_infix = infix;
        // Order 1 puts the destination first, order 2 the source first.
        m_tokenOrder = dst < src ? 1 : 2;
    }
    m_prefix = prefix;
    m_suffix = suffix;
    return RET_SUCCESS;
}

// Builds the argument list for posix_spawnp, with no shell. With prefix "zip -q ", infix " ",
// order 1, extension ".zip" and source "/var/log/a.log" the result is "zip", "-q",
// "/var/log/a.log.zip", "/var/log/a.log".
int FileCompress::GetCompressArguments(const char* sourcePath, std::vector<std::string>* argv) {
    if (!sourcePath) {
        ReportError(RET_ERROR_NULL_INPUT_FILE_NAME,
                    "GetCompressCommand - Input file name is NULL - Invalid", true);
        return RET_ERROR_NULL_INPUT_FILE_NAME;
    }
    if (m_prefix.empty()) {
        ReportError(RET_ERROR_NO_PREFIX_TO_BUILD_COMMAND,
                    "GetCompressCommand - No zip file prefix to build command", true);
        return RET_ERROR_NO_PREFIX_TO_BUILD_COMMAND;
    }
    const std::string source = sourcePath;
    std::string dest;
    if (m_tokenOrder != 0) {
        // The destination is needed only when the template has a '!' token; it is always the
        // source plus the extension.
        dest = source + m_extension;
        if (dest.size() > kCompressMaxText) {
            ReportError(RET_ERROR_OUTPUT_FILE_BUFFER_TOO_SHORT,
                        "GetCompressCommand - Output file buffer is too short.", true);
            return RET_ERROR_OUTPUT_FILE_BUFFER_TOO_SHORT;
        }
    }
    // The same length limit as the text form in GetCompressCommand, counted over the pieces
    // without blanks or terminator.
    if (m_prefix.size() + m_infix.size() + m_suffix.size() + dest.size() + source.size() >=
        kCompressCommandMax) {
        ReportError(RET_ERROR_COMMAND_BUFFER_TOO_SHORT,
                    "GetCompressCommand - Command buffer too short to form zip command", true);
        return RET_ERROR_COMMAND_BUFFER_TOO_SHORT;
    }
    argv->clear();
    SplitWords(m_prefix, argv);
    // Orders 0 and 2 both put the source first; only order 2 adds the destination after the infix.
    const std::string& firstPath = m_tokenOrder == 1 ? dest : source;
    argv->push_back(PathArgument(firstPath));
    if (m_tokenOrder != 0) {
        SplitWords(m_infix, argv);
        argv->push_back(PathArgument(m_tokenOrder == 1 ? source : dest));
    }
    SplitWords(m_suffix, argv);
    return RET_SUCCESS;
}

// The text form of the same command: the pieces are joined as they stand, so blanks and quotes
// come only from the template. The line plus its terminator must fit, so bufferSize must exceed
// its length.
int FileCompress::GetCompressCommand(const char* sourcePath, char* buffer, size_t bufferSize) {
    std::vector<std::string> argv;
    if (int rc = GetCompressArguments(sourcePath, &argv)) return rc;
    const std::string source = sourcePath;
    const std::string dest = source + m_extension;
    std::string line = m_prefix;
    if (m_tokenOrder == 0)
        line += source;
    else if (m_tokenOrder == 1)
        line += dest + m_infix + source;
    else
        line += source + m_infix + dest;
    line += m_suffix;
    if (!buffer || line.size() >= bufferSize) {
        ReportError(RET_ERROR_COMMAND_BUFFER_TOO_SHORT,
                    "GetCompressCommand - Command buffer too short to form zip command", true);
        return RET_ERROR_COMMAND_BUFFER_TOO_SHORT;
    }
    std::memcpy(buffer, line.c_str(), line.size() + 1);
    return RET_SUCCESS;
}

// Only a running compressor accepts files. The size halves are joined as high << 32 | low, e.g.
// high 1 and low 5 give 4294967301 bytes.
int FileCompress::QueueFileToCompress(const char* bareName, uint32_t sizeLow, uint32_t sizeHigh) {
    if (m_state.load() != kCompressRunning) {
        ReportError(RET_ERROR_INIT_NOT_CALLED, "QueueFileToCompress - Init not called", false);
        return RET_ERROR_INIT_NOT_CALLED;
    }
    if (!bareName || !*bareName) {
        ReportError(RET_ERROR_INVALID_INPUT,
                    "QueueFileToCompress - Filename cannot be NULL OR Size cannot be zero", true);
        return RET_ERROR_INVALID_INPUT;
    }
    {
        ListHold hold(*m_listLock);
        if (!hold.ok()) {
            ReportError(RET_ERROR_LIST_LOCK_ACQUIRE_FAILED,
                        "QueueMessage - Acquisition of list lock failed", true);
            return RET_ERROR_LIST_LOCK_ACQUIRE_FAILED;
        }
        m_queue->Push(CompressQueueEntry{bareName, sizeLow, sizeHigh});
        m_stats.queueLength = static_cast<uint32_t>(m_queue->Length());
        m_stats.highestQueueLength = static_cast<uint32_t>(m_queue->HighestLength());
        m_totals.uncompressedBytes += (uint64_t{sizeHigh} << 32) | sizeLow;
        m_totals.uncompressedFiles += 1;
    }
    // The wake is set after the list lock is released, so the worker does not wake only to wait on
    // the lock.
    m_wake->Set();
    return RET_SUCCESS;
}

// A shut-down or failed compressor gives RET_ERROR_COMPRESS_UTILITY_FAILED; before Init there is
// no list lock, hence RET_ERROR_INIT_NOT_CALLED.
int FileCompress::GetFileTotals(OVLCompressTotals* totals) {
    if (!totals) {
        ReportError(RET_ERROR_NULL_FILE_COUNTS_PARM, "GetFileTotals - NULL argument passed", false);
        return RET_ERROR_NULL_FILE_COUNTS_PARM;
    }
    int state = m_state.load();
    if (state == kCompressShutDown || state == kCompressFailed)
        return RET_ERROR_COMPRESS_UTILITY_FAILED;
    if (!m_listLock) return RET_ERROR_INIT_NOT_CALLED;
    ListHold hold(*m_listLock);
    if (!hold.ok()) {
        ReportError(RET_ERROR_LIST_LOCK_ACQUIRE_FAILED,
                    "GetFileTotals - Acquisition of list lock failed", false);
        return RET_ERROR_LIST_LOCK_ACQUIRE_FAILED;
    }
    *totals = m_totals;
    return RET_SUCCESS;
}

// Unlike GetFileTotals, this does not look at the state, so totals can be set after a failure.
int FileCompress::SetFileTotals(const OVLCompressTotals* totals) {
    if (!totals) {
        ReportError(RET_ERROR_NULL_FILE_COUNTS_PARM, "GetFileTotals - NULL argument passed", false);
        return RET_ERROR_NULL_FILE_COUNTS_PARM;
    }
    if (!m_listLock) return RET_ERROR_INIT_NOT_CALLED;
    ListHold hold(*m_listLock);
    if (!hold.ok()) {
        ReportError(RET_ERROR_LIST_LOCK_ACQUIRE_FAILED,
                    "SetFileTotals - Acquisition of list lock failed", false);
        return RET_ERROR_LIST_LOCK_ACQUIRE_FAILED;
    }
    m_totals = *totals;
    return RET_SUCCESS;
}

int FileCompress::AddFileTotals(const OVLCompressTotals& d) {
    if (!m_listLock) return RET_ERROR_INIT_NOT_CALLED;
    ListHold hold(*m_listLock);
    if (!hold.ok()) {
        ReportError(RET_ERROR_LIST_LOCK_ACQUIRE_FAILED,
                    "AddFileTotals - Acquisition of list lock failed", false);
        return RET_ERROR_LIST_LOCK_ACQUIRE_FAILED;
    }
    m_totals.compressedBytes += d.compressedBytes;
    m_totals.uncompressedBytes += d.uncompressedBytes;
    m_totals.compressedFiles += d.compressedFiles;
    m_totals.uncompressedFiles += d.uncompressedFiles;
    return RET_SUCCESS;
}

// Each field is clamped to zero when its delta is larger (total 3, delta 5 gives 0) and the others
// are still deducted; the result is the underflow code if any field underflowed.
int FileCompress::DeductFileTotals(const OVLCompressTotals& d) {
    if (!m_listLock) return RET_ERROR_INIT_NOT_CALLED;
    ListHold hold(*m_listLock);
    if (!hold.ok()) {
        ReportError(RET_ERROR_LIST_LOCK_ACQUIRE_FAILED,
                    "DeductFileTotals - Acquisition of list lock failed", false);
        return RET_ERROR_LIST_LOCK_ACQUIRE_FAILED;
    }
    int rc = RET_SUCCESS;
    auto deduct = [&](auto& total, auto delta, const char* text) {
        if (delta > total) {
            total = 0;
            ReportError(RET_ERROR_COUNT_UNDERFLOW, text, false);
            rc = RET_ERROR_COUNT_UNDERFLOW;
        } else {
            total -= delta;
        }
    };
    deduct(m_totals.compressedBytes, d.compressedBytes,
           "DeductFileTotals - CompressedFileBytes delta too large");
    deduct(m_totals.uncompressedBytes, d.uncompressedBytes,
           "DeductFileTotals - UncompressedFileBytes delta too large");
    deduct(m_totals.compressedFiles, d.compressedFiles,
           "DeductFileTotals - CompressedFiles delta too large");
    deduct(m_totals.uncompressedFiles, d.uncompressedFiles,
           "DeductFileTotals - UncompressedFiles delta too large");
    return rc;
}

// When set, this callback is used instead of the one given to the constructor.
void FileCompress::SetUserValue(void* value, FileCompressDoneUserFn done) {
    m_userValue = value;
    m_doneUser = done;
}

int FileCompress::GetCompressStatistics(CompressStatistics* stats) {
    if (!stats) {
        ReportError(RET_ERROR_NULL_COMP_STAT_PARM, "GetCompressStatistics - NULL argument passed",
                    false);
        return RET_ERROR_NULL_COMP_STAT_PARM;
    }
    if (!m_listLock) return RET_ERROR_INIT_NOT_CALLED;
    ListHold hold(*m_listLock);
    if (!hold.ok()) return RET_ERROR_LIST_LOCK_ACQUIRE_FAILED;
    *stats = m_stats;
    return RET_SUCCESS;
}

int FileCompress::SetCompressStatistics(const CompressStatistics* stats) {
    if (!stats) {
        ReportError(RET_ERROR_NULL_COMP_STAT_PARM, "SetCompressStatistics - NULL argument passed",
                    false);
        return RET_ERROR_NULL_COMP_STAT_PARM;
    }
    if (!m_listLock) return RET_ERROR_INIT_NOT_CALLED;
    ListHold hold(*m_listLock);
    if (!hold.ok()) return RET_ERROR_LIST_LOCK_ACQUIRE_FAILED;
    m_stats = *stats;
    return RET_SUCCESS;
}

// m_child is 0 while no command runs, so a time-out then kills nothing.
void FileCompress::OnCompressTimeout() {
    pid_t child = m_child.load();
    if (child > 0) ::kill(child, SIGKILL);
}

// Returns RET_SUCCESS, an error code after Fail, or -1 when the stop event ended the command. argv
// points into args, which must live until the spawn returns.
int FileCompress::RunCommand(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The command reads nothing of ours.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // An empty signal mask, so the command does not inherit signals blocked in this thread.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // posix_spawnp searches PATH for the program named by the first word of the template.
    int err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        char text[400];
        std::snprintf(text, sizeof text, "CompressThread - Compress Utility failed: %s: %s",
                      args[0].c_str(), std::strerror(err));
        Fail(RET_ERROR_COMPRESS_UTILITY_FAILED, text, true);
        return RET_ERROR_COMPRESS_UTILITY_FAILED;
    }
    m_child.store(pid);
    // GetTickCount differences are unsigned, so the time-out still works across a counter wrap.
    const uint32_t start = GetTickCount();
    int status = 0;
    int result = RET_SUCCESS;
    for (;;) {
        // With WNOHANG, 0 means the command is still running.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
            status = -1;
            break;
        }
        // The 20 ms wait on the stop event is also the poll sleep.
        if (m_stop->Wait(kChildPollMs)) {
            // Shutting down: the command is ended and its file stays.
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_child.store(0);
            // -1 is outside the RET codes, so the caller can return without reporting a failure.
            return -1;
        }
        // The killed command is reaped before the failure is reported, so no zombie is left.
        if (GetTickCount() - start >= m_timeoutMs) {
            OnCompressTimeout();
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            result = RET_ERROR_COMPRESS_TIME_OUT;
            break;
        }
    }
    m_child.store(0);
    if (result == RET_ERROR_COMPRESS_TIME_OUT) {
        Fail(RET_ERROR_COMPRESS_TIME_OUT, "CompressThread - Compression Timed out", true);
        return result;
    }
    // Any exit other than a normal exit with status 0 counts as failure, e.g. a command that exits
    // with 1.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        char text[400];
        if (status != -1 && WIFSIGNALED(status))
            std::snprintf(text, sizeof text,
                          "CompressThread - Compress Utility failed: %s ended by signal %d",
                          args[0].c_str(), WTERMSIG(status));
        else
            std::snprintf(text, sizeof text,
                          "CompressThread - Compress Utility failed: %s exit status %d",
                          args[0].c_str(), status == -1 ? -1 : WEXITSTATUS(status));
        Fail(RET_ERROR_COMPRESS_UTILITY_FAILED, text, true);
        return RET_ERROR_COMPRESS_UTILITY_FAILED;
    }
    return RET_SUCCESS;
}

// Runs until a stop; a failure ends only the current batch, and the loop keeps waiting.
void FileCompress::CompressThread() {
    for (;;) {
        m_wake->Wait(kWakeWaitMs);  // a wake and a time-out both look again
        if (Stopping()) return;
        for (;;) {
            CompressQueueEntry e;
            {
                ListHold hold(*m_listLock);
                if (!hold.ok()) {
                    Fail(RET_ERROR_LIST_LOCK_ACQUIRE_FAILED,
                         "CompressThread - Acquisition of list lock failed", true);
                    return;
                }
                // An empty queue sends the worker back to waiting on the wake event.
                if (!m_queue->Pop(&e)) break;
                m_stats.queueLength = static_cast<uint32_t>(m_queue->Length());
            }
            if (Stopping()) return;
            // After a failure, the entry just popped is dropped without being compressed.
            if (m_state.load() == kCompressFailed) break;

            const std::string source = SourcePath(e.fileName);
            std::vector<std::string> argv;
            // GetCompressArguments has already reported the error, so only the failed state and
            // code are recorded.
            if (int rc = GetCompressArguments(source.c_str(), &argv)) {
                m_state.store(kCompressFailed);
                m_errorFlag.store(true);
                m_lastError.store(rc);
                break;
            }
            // The machine-wide mutex, or the stop.
            for (;;) {
                if (Stopping()) return;
                // A time-out goes round again, checking for a stop before each new try.
                NamedMutex::WaitResult w = m_mutex->Lock(kMutexPollMs);
                if (w == NamedMutex::WaitResult::Acquired) break;
                if (w == NamedMutex::WaitResult::Failed) {
                    Fail(RET_ERROR_OBJECT_WAIT, "CompressThread - Object Wait error", true);
                    return;
                }
            }
            if (Stopping()) {
                m_mutex->Unlock();
                return;
            }
            // Which file is compressed: once the command is done, the name may
            // already belong to a newer file, which must stay. Held open, the
            // file keeps its inode number to itself.
            struct stat compressed {};
            const int held = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
            struct Release {
                int fd;
                ~Release() {
                    if (fd >= 0) ::close(fd);
                }
            } release{held};
            // If the file cannot be opened or examined, sourceSeen stays false and the source is
            // never deleted below.
            const bool sourceSeen = held >= 0 && ::fstat(held, &compressed) == 0;
            const uint32_t started = GetTickCount();
            const int rc = RunCommand(argv);
            // The mutex is released before rc is checked, so every path out of RunCommand gives it
            // back.
            if (!m_mutex->Unlock())
                Fail(RET_ERROR_MUTEX_RELEASE, "CompressThread - Cannot release mutex lock", true);
            if (rc < 0) return;  // stopped; the file stays
            if (rc != RET_SUCCESS) break;

            const std::string dest = source + m_extension;
            struct stat st {};
            // A successful exit alone is not enough; the destination file must exist.
            if (::stat(dest.c_str(), &st) != 0) {
                char text[400];
                std::snprintf(text, sizeof text,
                              "CompressThread - Compress Utility failed: %s was not made",
                              dest.c_str());
                Fail(RET_ERROR_COMPRESS_UTILITY_FAILED, text, true);
                break;
            }
            OVLCompressTotals waiting;
            waiting.uncompressedBytes = (uint64_t{e.sizeHigh} << 32) | e.sizeLow;
            waiting.uncompressedFiles = 1;
            // Takes back what QueueFileToCompress added for this file; an underflow clamps to zero
            // and is only reported.
            if (int d = DeductFileTotals(waiting))
                ReportError(d, "CompressThread - Error on call of DeductFileTotals", false);
            // Some commands remove the source themselves.
            struct stat left {};
            const bool same = sourceSeen && ::stat(source.c_str(), &left) == 0 &&
                              left.st_ino == compressed.st_ino && left.st_dev == compressed.st_dev;
            // ENOENT is ignored: the file went away between the stat and the unlink.
            if (same && ::unlink(source.c_str()) != 0 && errno != ENOENT) {
                char text[400];
                std::snprintf(text, sizeof text, "CompressThread - Cannot delete %s: %s",
                              source.c_str(), std::strerror(errno));
                ReportError(RET_ERROR_INVALID_INPUT, text, true);
            }
            // This size goes to the totals and to the done callback, whose high word is passed as
            // 0.
            const uint32_t compressedSize = static_cast<uint32_t>(st.st_size);
            OVLCompressTotals done;
            done.compressedBytes = compressedSize;
            done.compressedFiles = 1;
            AddFileTotals(done);
            {
                // Running average over the timed files: with an average of 100 ms over 3 files and
                // 200 ms now, (100 × 3 + 200) / 4 = 125 ms.
                const uint32_t took = GetTickCount() - started;
                ListHold hold(*m_listLock);
                if (hold.ok()) {
                    ++m_timedFiles;
                    m_stats.longestMs = std::max(m_stats.longestMs, took);
                    m_stats.averageMs = static_cast<uint32_t>(
                        (uint64_t{m_stats.averageMs} * (m_timedFiles - 1) + took) / m_timedFiles);
                }
            }
            // Called on the worker thread with no lock held.
            if (m_doneUser)
                m_doneUser(source.c_str(), compressedSize, 0, m_userValue);
            else if (m_done)
                m_done(source.c_str(), compressedSize, 0);
            if (Stopping()) return;
        }
    }
}

// A repeat call after shutdown does nothing. Called on the worker itself, it does not wait; the
// thread returns at its next stopping check.
int FileCompress::Shutdown() {
    if (m_state.load() == kCompressShutDown) return RET_SUCCESS;
    m_state.store(kCompressShuttingDown);
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        if (m_wake) m_wake->Set();
        if (m_stop) m_stop->Set();
        // The thread ends at its next look at the state; a running command is
        // ended by the stop event. The destructor joins in any case.
        bool ended = false;
        // Each check needs both no running command and an ended thread; the thread is joined only
        // then.
        for (int i = 0; i < kShutdownChecks && !ended; ++i) {
            for (int j = 0; j < 20 && !ended; ++j) {
                ended = m_child.load() == 0 && m_threadEnded.load();
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (ended)
            m_thread.join();
        else
            ReportError(RET_ERROR_THREAD_SHUTDOWN_TIMED_OUT,
                        "Shutdown of compression thread timed out", false);
    }
    // If the calling thread still holds the named mutex, it is released so other processes can
    // compress.
    if (m_mutex && m_mutex->IsHeldByCurrentThread()) m_mutex->Unlock();
    m_state.store(kCompressShutDown);
    return RET_SUCCESS;
}

// The caller owns the new object; it starts uninitialised, so Init must run before files are
// queued.
OVLLogCompressor* OVLMakeFileCompressor(const OVLCompressorParams& p) {
    return new FileCompress(p.folder.c_str(), p.zipFormat.c_str(), p.pattern.c_str(),
                            p.extension.c_str(), p.timeoutMs, p.done);
}
