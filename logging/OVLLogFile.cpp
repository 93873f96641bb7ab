/*
 * Keeps a rotating set of log files in one folder. A never-freed LogFiles object, guarded by the
 * library lock, holds the open descriptor, the older files (oldest first) and byte counters.
 * OVLInitLogFile lists the files already present, may start a compressor, opens a fresh file and
 * registers it as the sink. After that, OVLReportEvent rotates when a record would overflow the
 * file, deletes the oldest files to respect the count and total limits, and then writes the record
 * either directly or into a per-thread batch. When compression runs, closed files are queued to
 * the compressor, and the compressed copies join the list through ProcessCompressPostamble.
 */
#include "logging/OVLLogFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/FileCompress.h"
#include "logging/OVL.h"
#include "logging/OVLConfig.h"
#include "logging/OVLFormat.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLSinks.h"
#include "logging/OVLWriteThread.h"
#include "platform/Clock.h"
#include "platform/LastError.h"

namespace {

// Times are in FILETIME units; listings are sorted by the write time.
struct FileEntry {
    std::string name;  // bare name
    uint64_t size = 0;
    uint64_t creation = 0;  // FILETIME
    uint64_t access = 0;
    uint64_t write = 0;
};

// Everything below is guarded by the library lock.
struct LogFiles final : OVLLogFileSink {
    // The front entry is the next one DeleteOldestLogFile removes. The open file is never in this
    // list.
    std::deque<FileEntry> list;  // oldest first
    // Bytes in the open file, counting buffered records that are not yet flushed.
    uint64_t currentSize = 0;
    // Bytes of the listed files. When not compressing, it also counts what is written to the open
    // file; when compressing, only compressed copies are added.
    uint64_t total = 0;
    std::string folderConfigured;  // '\' form, for patterns
    std::string folder;            // native
    std::string process;
    std::string currentName;
    // Holds -1 when no file is open; records are then dropped unless a retry is due.
    int fd = -1;
    // Set only when a rotation fails to open the next file; it enables the timed reopen in
    // OVLReportEvent.
    bool suspended = false;
    uint32_t lastAttemptTick = 0;
    bool inReport = false;
    // Becomes true only after the compressor's Init returned 0.
    bool compressing = false;
    // Owned here and only ever released through RetireCompressor.
    OVLLogCompressor* compressor = nullptr;
    std::string zipExtension;
    // When non-empty, replaces the configured location at the next OVLInitLogFile.
    std::string locationOverride;
    // Consulted only when no compressor exists yet; it can be replaced through
    // OVLSetCompressorFactory.
    OVLCompressorFactory factory = OVLMakeFileCompressor;
    // Why compression asked for in the store is not running; traced once
    // the log can hold the line.
    std::string compressionOff;
    // Records the write thread has taken but not yet written: it writes them
    // in one go once its queue is empty (or the buffer is full), so a busy
    // log costs one system call per batch rather than per record.
    std::vector<uint8_t> pending;

    // Routes sink appends back through OVLReportEvent, so they get the same rotation and limits.
    void Append(const OVLRecord& record) override { OVLReportEvent(record); }
    void CloseForExit() override;
};

LogFiles& Files() {
    static LogFiles* files = new LogFiles;  // never destroyed: reports may come late
    return *files;
}

std::recursive_mutex& LibraryLock() {
    return OVLLibrary::Instance().Lock();
}

// An empty folder yields the bare name, which resolves against the working directory.
std::string JoinNative(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

uint64_t FileTimeOf(const timespec& ts) {
    return FileTimeFromUnix(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

// Windows wildcards: '*' any run, '?' one character; nothing else is special
// (a process name may hold any character).
bool WildMatch(const char* pattern, const char* name) {
    // Remembers only the most recent star and retries from one character further on each mismatch;
    // trailing stars left in the pattern match an empty rest.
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
    return *pattern == 0;
}

// A trailing ".*" also matches a name without that extension, as the
// Windows listing does ("x.ovl.*" lists "x.ovl").
bool PatternMatches(const std::string& pattern, const std::string& name) {
    if (WildMatch(pattern.c_str(), name.c_str())) return true;
    if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0)
        return WildMatch(pattern.substr(0, pattern.size() - 2).c_str(), name.c_str());
    return false;
}

void PrintLastErrorLine() {
    OVLPrintLastError();
}

// Set per thread; only a thread that turned it on appends to the pending batch.
thread_local bool t_bufferWrites = false;
constexpr size_t kFlushBytes = 64 * 1024;

// Declared ahead because Flush uses it before its definition.
bool WriteAll(int fd, const uint8_t* data, size_t length, size_t* written);

// Writes the pending records. On failure the whole records that reached
// the file stay; the rest are taken back off the file and the counters, as
// a failed write of a single record would be.
void Flush(LogFiles& f) {
    if (f.pending.empty()) return;
    size_t written = 0;
    // currentSize already counts the pending bytes, so subtracting them gives the file offset
    // where the batch starts.
    const uint64_t before = f.currentSize - f.pending.size();
    if (f.fd >= 0 && WriteAll(f.fd, f.pending.data(), f.pending.size(), &written)) {
        f.pending.clear();
        return;
    }
    const uint32_t error = PlatformGetLastError();
    size_t keep = 0;
    // Walks whole records by their leading 32-bit length. Example: records of 40 and 60 bytes, 70
    // written: keep becomes 40, 60 bytes are lost, and the file is cut back to before+40. A length
    // below 4 stops the walk.
    while (keep + 4 <= written) {
        uint32_t length = OVLGetU32(&f.pending[keep]);
        if (length < 4 || keep + length > written) break;
        keep += length;
    }
    const uint64_t lost = f.pending.size() - keep;
    f.pending.clear();
    f.currentSize = before + keep;
    // The total holds open-file bytes only when not compressing, and it is clamped at zero.
    if (!f.compressing) f.total = f.total > lost ? f.total - lost : 0;
    // A torn record would hide every later one from readers: cut it off.
    if (written > keep && f.fd >= 0 && ::ftruncate(f.fd, static_cast<off_t>(f.currentSize)) != 0) {
        // The truncation failed, so the torn bytes remain in the file and are counted again.
        f.currentSize += written - keep;
        if (!f.compressing) f.total += written - keep;
    }
    // Restores the write error, since ftruncate may have replaced it.
    PlatformSetLastError(error);
    std::printf("OVLReportEvent: error %lu writing to log file.\n",
                static_cast<unsigned long>(error));
    OVLPrintLastError();
}

bool OpenNewFile(LogFiles& f) {
    std::string name = OVLLogFileName(f.process, GetSystemTimeAsFileTime());
    // Relies on the name ending in ".ovl": size-5 is the last seconds digit.
    const size_t suffixAt = name.size() - 5;  // last seconds digit, before ".ovl"
    char suffix = 0;
    for (;;) {
        std::string path = JoinNative(f.folder, name);
        // A name whose compressed copy exists is taken too: the compressor may
        // still be removing the source of that copy.
        struct stat packed {};
        int fd = -1;
        if (f.compressing && !f.zipExtension.empty() &&
            ::stat((path + f.zipExtension).c_str(), &packed) == 0)
            errno = EEXIST;
        else
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0640);
        if (fd >= 0) {
            f.fd = fd;
            f.currentName = name;
            f.currentSize = 0;
            return true;
        }
        int err = errno;
        PlatformSetLastError(static_cast<uint32_t>(err));
        // On a clash the seconds digit becomes 'a', then 'b', up to 'z'; after 26 renamed tries,
        // or on any other error, the open fails with the last error set.
        if (err != EEXIST || suffix == 'z') return false;
        suffix = suffix ? static_cast<char>(suffix + 1) : 'a';
        name[suffixAt] = suffix;
    }
}

// Hands a compressor that is being switched off to a thread of its own: its
// shut-down joins the compressor thread, which may be the caller or may be
// waiting for the library lock that the caller holds.
void RetireCompressor(OVLLogCompressor* c) {
    // Null is ignored; the detached thread means the caller never waits for the shutdown.
    if (!c) return;
    std::thread([c] {
        c->Shutdown();
        delete c;
    }).detach();
}

void CloseCurrent(LogFiles& f, bool forExit) {
    if (f.fd < 0) return;
    // Buffered records are written before the close so none are lost with the descriptor.
    Flush(f);
    ::close(f.fd);
    f.fd = -1;
    std::string name;
    name.swap(f.currentName);
    uint64_t size = f.currentSize;
    f.currentSize = 0;
    // An exit close neither lists the file nor queues it for compression.
    if (forExit) return;
    if (f.compressing && f.compressor) {
        // The 64-bit size is passed as low and high 32-bit halves.
        int rc = f.compressor->QueueFileToCompress(name.c_str(), static_cast<uint32_t>(size),
                                                   static_cast<uint32_t>(size >> 32));
        // Returning without listing matters here: the re-listing inside DisableOVLCompression
        // already finds this closed file in the folder.
        if (rc != 0) DisableOVLCompression();
        return;
    }
    uint64_t now = GetSystemTimeAsFileTime();
    // Appended at the back with the current time, which keeps the list oldest first.
    f.list.push_back(FileEntry{name, size, now, now, now});
}

// Repeats partial writes, retries on EINTR, and reports a zero-byte write as ENOSPC. It always
// sets *written, which callers use to cut off a torn record.
bool WriteAll(int fd, const uint8_t* data, size_t length, size_t* written) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            PlatformSetLastErrorFromErrno();
            break;
        }
        if (n == 0) {
            PlatformSetLastError(ENOSPC);
            break;
        }
        done += static_cast<size_t>(n);
    }
    *written = done;
    return done == length;
}

// Turns compressor errors into trace records; a null text prints as empty.
void CompressionError(int code, const char* text) {
    OVLTraceMessage("OVLCompressionLibError: %s(%d)", text ? text : "", code);
}

}  // namespace

// Leaves the file uncompressed where it is and forgets the listing and total.
void LogFiles::CloseForExit() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    CloseCurrent(*this, true);
    list.clear();
    total = 0;
}

// ---- Names --------------------------------------------------------------------

std::string OVLLogFolder(const std::string& rootFolder, const std::string& location) {
    std::string folder;
    // A colon or a leading slash or backslash makes the location absolute. Root "C:\App" with
    // "logs" gives "C:\App\logs"; with "/var/log" the location is used as given; if either is
    // empty, the other is used. The result is cut to kOVLMaxPathChars.
    bool absolute = location.find(':') != std::string::npos ||
                    (!location.empty() && (location[0] == '/' || location[0] == '\\'));
    if (rootFolder.empty() || location.empty())
        folder = rootFolder.empty() ? location : rootFolder;
    else if (absolute)
        folder = location;
    else
        folder = rootFolder + "\\" + location;
    if (folder.size() > kOVLMaxPathChars) folder.resize(kOVLMaxPathChars);
    return folder;
}

std::string OVLNativePath(const std::string& path) {
    std::string native = path;
    // Only separators change: "C:\App\logs" becomes "C:/App/logs".
    std::replace(native.begin(), native.end(), '\\', '/');
    return native;
}

std::string OVLLogFileName(const std::string& processName, uint64_t fileTime) {
    time_t t = static_cast<time_t>(UnixSecondsFromFileTime(fileTime));
    tm parts{};
    localtime_r(&t, &parts);
    char name[kOVLMaxPathChars + 1];
    // Uses local time and a two-digit year, giving "<process>_YYMMDD_hhmmss.ovl", so files created
    // in the same second clash.
    std::snprintf(name, sizeof name, "%s_%02d%02d%02d_%02d%02d%02d.ovl", processName.c_str(),
                  parts.tm_year % 100, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                  parts.tm_sec);
    return name;
}

std::string OVLWriteEventName(const std::string& rootFolder, const std::string& processName) {
    std::string root;
    for (char c : rootFolder) {
        if (c == ':') continue;
        // Drops colons and maps separators to '-': root "C:\App" with process "p" gives
        // "OVLEvent-C-App-p".
        root += (c == '\\' || c == '/') ? '-' : c;
    }
    return "OVLEvent-" + root + "-" + processName;
}

// ---- Listing and deletion ----------------------------------------------------------

int BuildFilesList(const char* pathPattern) {
    // Splits the pattern at its last separator, resets the total and appends matching regular
    // files. The list itself is not cleared here, so callers clear it first. Returns 0 on a
    // directory or stat failure.
    if (!pathPattern) return 0;
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    LogFiles& f = Files();
    std::string whole = pathPattern;
    size_t cut = whole.find_last_of("\\/");
    std::string dir = cut == std::string::npos ? "" : OVLNativePath(whole.substr(0, cut));
    std::string pattern = cut == std::string::npos ? whole : whole.substr(cut + 1);

    f.total = 0;
    // An empty directory part lists the working directory.
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) {
        PlatformSetLastErrorFromErrno();
        std::printf("BuildFilesList failed with error %d.\n", errno);
        return 0;
    }
    std::vector<FileEntry> found;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (!PatternMatches(pattern, name)) continue;
        // The current file is not one of the listed ones.
        if (f.fd >= 0 && name == f.currentName) continue;
        struct stat st {};
        if (::stat(JoinNative(dir, name).c_str(), &st) != 0) {
            // A file removed between the listing and the stat is skipped rather than treated as an
            // error.
            if (errno == ENOENT) continue;  // deleted meanwhile
            PlatformSetLastErrorFromErrno();
            std::printf("BuildFilesList failed with error %lu.\n",
                        static_cast<unsigned long>(errno));
            ::closedir(d);
            return 0;
        }
        if (!S_ISREG(st.st_mode)) continue;
        found.push_back(FileEntry{name, static_cast<uint64_t>(st.st_size), FileTimeOf(st.st_ctim),
                                  FileTimeOf(st.st_atim), FileTimeOf(st.st_mtim)});
    }
    ::closedir(d);
    // Sorted by write time, with the name breaking ties, so the list stays oldest first.
    std::sort(found.begin(), found.end(), [](const FileEntry& a, const FileEntry& b) {
        return a.write != b.write ? a.write < b.write : a.name < b.name;
    });
    for (auto& e : found) {
        f.total += e.size;
        // While compressing, each listed copy is also reported to the compressor's totals.
        if (f.compressing)
            UpdateCompressedFileInfo(static_cast<uint32_t>(e.size),
                                     static_cast<uint32_t>(e.size >> 32));
        f.list.push_back(std::move(e));
    }
    return 1;
}

int DeleteOldestLogFile() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    LogFiles& f = Files();
    // Returns 0 only when the list is empty. The entry leaves the list and the total even when
    // unlink fails, so the deletion loops always end.
    if (f.list.empty()) return 0;
    FileEntry e = std::move(f.list.front());
    f.list.pop_front();
    f.total = f.total > e.size ? f.total - e.size : 0;
    if (::unlink(JoinNative(f.folder, e.name).c_str()) != 0) {
        PlatformSetLastErrorFromErrno();
        std::printf("DeleteOldestLogFile - Delete of file %s failed with GetLastError=%lu\n",
                    e.name.c_str(), static_cast<unsigned long>(errno));
    }
    const std::string& ext = f.zipExtension;
    // Only a compressed copy is deducted from the compressor's totals.
    if (f.compressing && f.compressor && !ext.empty() && e.name.size() >= ext.size() &&
        e.name.compare(e.name.size() - ext.size(), ext.size(), ext) == 0) {
        OVLCompressTotals d;
        d.compressedBytes = e.size;
        d.compressedFiles = 1;
        f.compressor->DeductFileTotals(d);
    }
    return 1;
}

// ---- Set-up, append, close -----------------------------------------------------------

int OVLInitLogFile(int writeThread) {
    {
        std::lock_guard<std::recursive_mutex> lock(LibraryLock());
        OVLLibrary& lib = OVLLibrary::Instance();
        LogFiles& f = Files();
        const OVLConfigSettings settings = OVLGetConfigSettings();
        // The exit-style close keeps a reinitialisation from listing or queuing the previous file.
        CloseCurrent(f, true);
        f.list.clear();
        f.total = 0;
        f.suspended = false;
        f.process = lib.ProcessName();
        const std::string root = lib.RootFolder();
        f.folderConfigured = OVLLogFolder(
            root, f.locationOverride.empty() ? settings.logFileLocation : f.locationOverride);
        f.folder = OVLNativePath(f.folderConfigured);

        // Without compression the trailing ".*" lists plain files and copies with any extension
        // alike; with compression only copies carrying the zip extension are listed.
        std::string pattern = f.process + "_??????_??????.ovl.*";
        f.compressionOff.clear();
        if (settings.compressionRequested && !settings.compressionEnabled)
            f.compressionOff = "\"OVLZipFormat\" or \"OVLZipExtension\" is missing";
        if (settings.compressionEnabled && !f.compressing) {
            // An existing compressor is reused on a later initialisation; a new one is built only
            // when none is held.
            if (!f.compressor && f.factory) {
                OVLCompressorParams p;
                p.folder = f.folder;
                p.zipFormat = settings.zipFormat;
                p.pattern = f.process + "_??????_??????.ovl";
                p.extension = settings.zipExtension;
                p.done = ProcessCompressPostamble;
                f.compressor = f.factory(p);
            }
            if (!f.compressor) f.compressionOff = "no compressor could be created";
            if (f.compressor) {
                f.compressor->SetErrorCallback(CompressionError);
                int rc = f.compressor->Init();
                if (rc == 0) {
                    f.compressing = true;
                    f.zipExtension = settings.zipExtension;
                    pattern = f.process + "_??????_??????.ovl" + settings.zipExtension;
                } else {
                    std::printf("Compression Failed error %d(%s)\n", rc,
                                f.compressor->ReturnCodeName(rc));
                    f.compressionOff = std::string("the compressor did not start: ") +
                                       f.compressor->ReturnCodeName(rc);
                    RetireCompressor(f.compressor);
                    f.compressor = nullptr;
                }
            }
        }
        std::string listing =
            f.folderConfigured.empty() ? pattern : f.folderConfigured + "\\" + pattern;
        // On a listing failure no file is opened and the sink stays unregistered.
        if (!BuildFilesList(listing.c_str())) return 0;
        if (!OpenNewFile(f)) {
            std::printf("OVLInitLogFile failed with error %lu.\n",
                        static_cast<unsigned long>(PlatformGetLastError()));
            PrintLastErrorLine();
            return 0;
        }
        // Registered only after a file is open.
        OVLSetLogFileSink(&f);
    }
    // The write thread is started after the library lock is released; its name comes from the root
    // folder and the process.
    if (writeThread)
        OVLStartWriteThread(
            OVLWriteEventName(OVLLibrary::Instance().RootFolder(), Files().process));
    return 1;
}

void OVLReportEvent(const OVLRecord& record) {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    LogFiles& f = Files();
    // A trace issued while a record is being written (compression switched
    // off during a rotation) is shown, not stored: the file is mid-change.
    if (f.inReport) return;
    f.inReport = true;
    struct Leave {
        LogFiles& f;
        ~Leave() { f.inReport = false; }
    } leave{f};

    if (f.fd < 0) {
        // One failed rotation must not end logging for good: try again, at
        // most once per retry interval.
        if (!f.suspended) return;
        uint32_t now = GetTickCount();
        // Unsigned subtraction keeps the interval right across a tick-counter wrap.
        if (now - f.lastAttemptTick < kOVLRotationRetryMs) return;
        f.lastAttemptTick = now;
        if (!OpenNewFile(f)) return;
        f.suspended = false;
        std::printf("OVL log file activity resumed in %s.\n", f.currentName.c_str());
    }

    const OVLConfigSettings c = OVLGetConfigSettings();
    const uint64_t length = record.Length();
    // The file size has a floor of kOVLMinLogFileMax, and the count has a floor of 1.
    const uint64_t fileMax = std::max<uint64_t>(c.logFileMax, kOVLMinLogFileMax);
    const size_t countMax = std::max<uint32_t>(c.logFileCountMax, 1);
    // The currentSize>0 check lets a record larger than fileMax go into an empty file instead of
    // rotating without end.
    if (f.currentSize > 0 && f.currentSize + length > fileMax) {
        CloseCurrent(f, false);
        // Make room before the new file exists, so the folder never holds
        // more files than the limit, not even for a moment.
        while (f.list.size() >= countMax && DeleteOldestLogFile()) {
        }
        if (!OpenNewFile(f)) {
            std::printf("OVL log file activity suspended due to error %lu.\n",
                        static_cast<unsigned long>(PlatformGetLastError()));
            PrintLastErrorLine();
            f.suspended = true;
            f.lastAttemptTick = GetTickCount();
            return;
        }
    }

    // This also runs without rotation, so a lowered count limit takes effect on the next record.
    while (f.list.size() >= countMax && DeleteOldestLogFile()) {
    }
    const uint64_t allMax = c.allLogFilesMax;
    // Reserves one file's worth for the open file. With allMax 100 MB and fileMax 10 MB, the
    // listed files plus this record plus the bytes waiting for compression must stay within 90 MB;
    // if allMax is at most fileMax, the limit is 0 and the list is emptied.
    const uint64_t limit = allMax > fileMax ? allMax - fileMax : 0;
    for (;;) {
        uint64_t waiting = 0;
        if (f.compressing && f.compressor) {
            OVLCompressTotals t;
            // If the totals cannot be read, the deletion stops here.
            if (f.compressor->GetFileTotals(&t) != 0) break;
            waiting = t.uncompressedBytes;
        }
        if (f.total + length + waiting <= limit) break;
        if (!DeleteOldestLogFile()) break;
    }

    // The counters move when the record is queued; Flush takes back whatever fails to reach the
    // file.
    if (t_bufferWrites) {
        f.pending.insert(f.pending.end(), record.bytes, record.bytes + length);
        f.currentSize += length;
        if (!f.compressing) f.total += length;
        if (f.pending.size() >= kFlushBytes) Flush(f);
        return;
    }
    Flush(f);  // keeps the file in order when a reporting thread writes itself
    size_t written = 0;
    if (WriteAll(f.fd, record.bytes, length, &written)) {
        f.currentSize += length;
        if (!f.compressing) f.total += length;
        return;
    }
    std::printf("OVLReportEvent: error %lu writing to log file.\n",
                static_cast<unsigned long>(PlatformGetLastError()));
    PrintLastErrorLine();
    // A torn record would hide every later one from readers: cut it off.
    if (written > 0 && ::ftruncate(f.fd, static_cast<off_t>(f.currentSize)) != 0) {
        f.currentSize += written;
        if (!f.compressing) f.total += written;
    }
}

void OVLBufferLogWritesOnThisThread(bool on) {
    // Affects only the calling thread. Turning it off does not flush: pending records wait for the
    // next direct write, OVLFlushLogFile or a close.
    t_bufferWrites = on;
}

void OVLFlushLogFile() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    Flush(Files());
}

void OVLCloseCurrentLogFile() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    CloseCurrent(Files(), false);
}

void OVLCloseLogFile() {
    // The queue is drained first so queued records reach the file before it closes.
    OVLCloseLogForExit();  // drains the write queue (bounded), then closes
    Files().CloseForExit();
}

void OVLSetLogLocationOverride(const std::string& location) {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    Files().locationOverride = location;
}

OVLLogFileStatus OVLGetLogFileStatus() {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    const LogFiles& f = Files();
    OVLLogFileStatus s;
    s.open = f.fd >= 0;
    s.suspended = f.suspended;
    s.folder = f.folder;
    s.currentName = f.currentName;
    s.currentSize = f.currentSize;
    s.totalSize = f.total;
    s.listedFiles = f.list.size();
    s.compressing = f.compressing;
    return s;
}

// ---- Compression hooks ---------------------------------------------------------------

void OVLSetCompressorFactory(OVLCompressorFactory factory) {
    // Takes effect only at an initialisation that finds no compressor.
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    Files().factory = factory;
}

void ProcessCompressPostamble(const char* sourcePath, uint32_t sizeLow, uint32_t sizeHigh) {
    // The halves are joined: high 1 and low 5 give 4294967301.
    const uint64_t size = (uint64_t{sizeHigh} << 32) | sizeLow;
    std::string path = sourcePath ? sourcePath : "";
    size_t cut = path.find_last_of("\\/");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    OVLLogCompressor* c = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(LibraryLock());
        LogFiles& f = Files();
        // The compressed copy is listed as the newest file, timed now, and its size joins the
        // total.
        name += f.zipExtension;
        uint64_t now = GetSystemTimeAsFileTime();
        f.list.push_back(FileEntry{name, size, now, now, now});
        f.total += size;
        c = f.compressing ? f.compressor : nullptr;
    }
    // The totals are queried after the lock is released; a failure switches compression off.
    if (!c) return;
    OVLCompressTotals t;
    int rc = c->GetFileTotals(&t);
    if (rc != 0) {
        std::fprintf(stderr, "ProcessCompressPostamble - error(%d)", rc);
        DisableOVLCompression();
    }
}

void UpdateCompressedFileInfo(uint32_t sizeLow, uint32_t sizeHigh) {
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    LogFiles& f = Files();
    // Called through BuildFilesList for each compressed copy found at initialisation.
    if (!f.compressor) return;
    OVLCompressTotals d;
    d.compressedBytes = (uint64_t{sizeHigh} << 32) | sizeLow;
    d.compressedFiles = 1;
    int rc = f.compressor->AddFileTotals(d);
    if (rc != 0) OVLTraceMessage("UpdateCompressedFileInfo - error(%d)", rc);
}

void DisableOVLCompression() {
    // The recursive lock allows entry from CloseCurrent while a report holds the lock.
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    LogFiles& f = Files();
    f.compressing = false;
    OVLTraceMessage("DisableOVLCompression - Shutting down OVL Compression");
    RetireCompressor(f.compressor);
    f.compressor = nullptr;
    // From now on plain and compressed files count alike; the current file
    // is not listed but its bytes join the total as they are written.
    f.list.clear();
    // ".ovl*" now lists plain files and compressed copies together.
    std::string pattern = f.process + "_??????_??????.ovl*";
    std::string listing =
        f.folderConfigured.empty() ? pattern : f.folderConfigured + "\\" + pattern;
    BuildFilesList(listing.c_str());
    // The open file's bytes were not counted while compressing, so they are added now.
    f.total += f.currentSize;
}

void OVLLogFileResetForTesting() {
    // The write thread is stopped first; then the sinks are detached and the file is closed
    // without being listed or queued.
    OVLStopWriteThread();
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    LogFiles& f = Files();
    OVLSetLogFileSink(nullptr);
    OVLSetWriteQueueSink(nullptr);
    CloseCurrent(f, true);
    f.pending.clear();
    f.list.clear();
    f.total = 0;
    f.suspended = false;
    f.compressing = false;
    RetireCompressor(f.compressor);
    f.compressor = nullptr;
    f.factory = OVLMakeFileCompressor;
    f.compressionOff.clear();
    f.locationOverride.clear();
}

void OVLTraceCompressionState() {
    // Copies the state under the lock and traces after releasing it. Nothing is traced when
    // compression is off and no reason was recorded.
    std::string off, extension;
    bool on = false;
    {
        std::lock_guard<std::recursive_mutex> lock(LibraryLock());
        const LogFiles& f = Files();
        off = f.compressionOff;
        on = f.compressing;
        extension = f.zipExtension;
    }
    if (on)
        OVLTraceMessage("OVL log compression is on: closed log files become *.ovl%s.",
                        extension.c_str());
    else if (!off.empty())
        OVLTraceMessage("OVL log compression is off although \"OVLZipCompressionEnabled\" is set: %s.",
                        off.c_str());
}
