/*
 * Keeps the process-wide dump sequence counter and the event-summary path, each behind its own
 * mutex, and writes message dumps. MR_WriteDump appends a timestamped prefix line to the
 * event-summary file and, from level 2 up, the dump text to a per-message file. Every append goes
 * through AppendToFile, which opens, converts line ends, writes and closes on each call. Until
 * SetDirectory fixes the path, GetPath works it out again on every call.
 */
#include "mediarouting/MR_EventSummary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "logging/OVLConfig.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLLogFile.h"
#include "platform/Clock.h"

namespace {

// Held only around the event-summary append; the per-message append in MR_WriteDump runs outside
// it.
std::mutex g_MRDumpFileLock;

// The configured log folder as the file system names it.
std::string LogFolder() {
    std::string folder = OVLNativePath(
        OVLLogFolder(OVLLibrary::Instance().RootFolder(), OVLGetConfigSettings().logFileLocation));
    // When the folder is empty, the current folder is used, giving "./MR_VQR_EventSummary.txt".
    return folder.empty() ? std::string(".") : folder;
}

// Appends the bytes at the end of the file, creating it when missing. The
// files keep the CR LF line ends of their original text mode.
bool AppendToFile(const std::string& path, const std::string& text) {
    // O_APPEND puts every write at the current end, even when other writers share the file; mode
    // 0640 applies only when the file is created.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        // For example, "a\nb" is written as "a\r\nb".
        if (c == '\n') out += '\r';
        out += c;
    }
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n <= 0) break;  // a failed write is not retried
        p += n;
        left -= static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

}  // namespace

// The first call after construction or ResetSequence returns 1; CurrentSequence shows 0 only
// before any call.
int32_t MR_EventSummary::NextSequence() {
    std::lock_guard<std::mutex> g(m_CounterLock);
    // Wraps instead of overflowing after 2^31 dumps.
    m_Counter = m_Counter == INT32_MAX ? 1 : m_Counter + 1;
    return m_Counter;
}

std::string MR_EventSummary::NextSequenceText() {
    return '[' + std::to_string(NextSequence()) + ']';
}

int32_t MR_EventSummary::CurrentSequence() {
    std::lock_guard<std::mutex> g(m_CounterLock);
    return m_Counter;
}

std::string MR_EventSummary::CurrentSequenceText() {
    return '[' + std::to_string(CurrentSequence()) + ']';
}

void MR_EventSummary::ResetSequence() {
    std::lock_guard<std::mutex> g(m_CounterLock);
    m_Counter = 0;
}

std::string MR_EventSummary::GetPath() {
    {
        std::lock_guard<std::mutex> g(m_PathLock);
        if (!m_Path.empty()) return m_Path;
    }
    // The lock is released before this line, and the default is rebuilt on each call, so a later
    // change to the log configuration moves the file.
    return LogFolder() + "/" + kMREventSummaryFileName;
}

void MR_EventSummary::SetDirectory(const std::string& folder) {
    std::lock_guard<std::mutex> g(m_PathLock);
    m_Path = OVLNativePath(folder) + "/" + kMREventSummaryFileName;
}

MR_EventSummary& MR_GetEventSummary() {
    static MR_EventSummary g_MREventSummary;
    return g_MREventSummary;
}

std::string MR_FormatNow() {
    const uint64_t ft = GetSystemTimeAsFileTime();
    const time_t t = static_cast<time_t>(UnixSecondsFromFileTime(ft));
    // ft/10000 turns the ticks into whole milliseconds, and %1000 keeps the fraction:
    // ft=123456789012 gives 12345678, then 678.
    const int ms = static_cast<int>((ft / 10000) % 1000);
    struct tm tmv {};
    localtime_r(&t, &tmv);
    char buf[64];
    // Month comes before day; tm_mon counts from 0 and tm_year from 1900, hence the offsets.
    snprintf(buf, sizeof buf, "Date=%02d-%02d-%04d, Time=%02d:%02d:%02d.%03d", tmv.tm_mon + 1, tmv.tm_mday,
             tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, ms);
    return buf;
}

void MR_WriteDump(const std::string& messagePath, const std::string& dump, const std::string& prefix,
                  int32_t level) {
    if (level <= 0) return;
    if (!prefix.empty()) {
        std::lock_guard<std::mutex> g(g_MRDumpFileLock);
        const std::string line = MR_FormatNow() + " => " + prefix + "\n";
        if (!AppendToFile(MR_GetEventSummary().GetPath(), line)) return;  // the whole dump is dropped
    }
    // This runs even when prefix is empty, in which case no summary line is written for the dump.
    if (level >= 2) AppendToFile(messagePath, dump);
}
