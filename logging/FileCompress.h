// The compressor of closed log files: one thread per process runs the
// administrator's command template ("OVLZipFormat") on one file at a time,
// serialised with every other process of the machine by the named mutex
// "Global\CompressMutexName", and keeps the totals the log-file side uses to
// keep all log files within their limit.
//
// The template marks the source file with '%' and the destination file (the
// source path followed by the extension) with '!'. The command runs without
// a shell: the template's text is split into words, and each file path is one
// argument of its own (a path that would start with '-' gets "./" in front),
// so a file name can never become an option or a second command. A source
// file is deleted only when its command exited with status 0 and the
// compressed file exists; otherwise the file stays with an error report.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/OVLLogFile.h"

class Event;
class NamedMutex;

enum FileCompressCode : int {
#define FILE_COMPRESS_CODE(value, name) name = value,
#include "logging/FileCompressCodes.def"
#undef FILE_COMPRESS_CODE
};

// "RET_..." or "UNKNOWN RETURN VALUE".
const char* FileCompressCodeName(int code);

enum FileCompressState : int {
    kCompressNotInitialised = 0,
    kCompressRunning = 1,
    kCompressShuttingDown = 2,
    kCompressShutDown = 3,
    kCompressFailed = 4,
};

inline constexpr uint32_t kCompressMinTimeoutMs = 5000;
inline constexpr const char* kCompressMutexName = "Global\\CompressMutexName";
inline constexpr size_t kCompressMaxText = 259;   // folder, format, pattern, extension
inline constexpr size_t kCompressMaxPiece = 127;  // prefix, infix, suffix
inline constexpr size_t kCompressCommandMax = 260;

struct CompressQueueEntry {
    std::string fileName;  // bare name
    uint32_t sizeLow = 0;
    uint32_t sizeHigh = 0;
};

// First in, first out; remembers the longest it has been.
class CompressQueue {
public:
    virtual ~CompressQueue() = default;
    void Push(CompressQueueEntry e);
    bool Pop(CompressQueueEntry* e);
    size_t Length() const { return m_entries.size(); }
    size_t HighestLength() const { return m_highest; }

private:
    std::deque<CompressQueueEntry> m_entries;
    size_t m_highest = 0;
};

struct CompressStatistics {
    uint32_t queueLength = 0;
    uint32_t highestQueueLength = 0;
    uint32_t averageMs = 0;
    uint32_t longestMs = 0;
};

using FileCompressDoneFn = void (*)(const char* sourcePath, uint32_t sizeLow, uint32_t sizeHigh);
using FileCompressDoneUserFn = void (*)(const char* sourcePath, uint32_t sizeLow, uint32_t sizeHigh,
                                        void* userValue);

class FileCompress final : public OVLLogCompressor {
public:
    FileCompress(const char* folder, const char* zipFormat, const char* pattern,
                 const char* extension, uint32_t timeoutMs, FileCompressDoneFn done);
    // Shuts down unless already shut down, and always waits for the thread:
    // the object is never freed while its thread runs. Not to be called on
    // the compressor's own thread (its callbacks).
    ~FileCompress() override;

    int Init() override;
    int Shutdown() override;
    int GetLastErrorCode() const { return m_lastError.load(); }
    int GetState() const { return m_state.load(); }
    int GetFileTotals(OVLCompressTotals* totals) override;
    int SetFileTotals(const OVLCompressTotals* totals);
    int AddFileTotals(const OVLCompressTotals& deltas) override;
    int DeductFileTotals(const OVLCompressTotals& deltas) override;
    int QueueFileToCompress(const char* bareName, uint32_t sizeLow, uint32_t sizeHigh) override;
    // Ends a command that ran past the time-out.
    void OnCompressTimeout();

    int ParseZipFormatString(const char* format);
    // The command as one line, for reports (prefix, paths, infix, suffix).
    int GetCompressCommand(const char* sourcePath, char* buffer, size_t bufferSize);
    // The command as it runs: words of the template with each path as one
    // argument. Same return codes as GetCompressCommand.
    int GetCompressArguments(const char* sourcePath, std::vector<std::string>* argv);

    void ReportError(int code, const char* text, bool notify);

    void SetErrorCallback(OVLCompressErrorFn callback) override { m_errorCallback = callback; }
    void SetUserValue(void* value, FileCompressDoneUserFn done);
    int GetCompressStatistics(CompressStatistics* stats);
    int SetCompressStatistics(const CompressStatistics* stats);
    const char* ReturnCodeName(int code) const override { return FileCompressCodeName(code); }

    // Parsed template, for tests.
    const std::string& Prefix() const { return m_prefix; }
    const std::string& Infix() const { return m_infix; }
    const std::string& Suffix() const { return m_suffix; }
    int TokenOrder() const { return m_tokenOrder; }

private:
    void CompressThread();
    int InitializeCompressionQueue();
    // Runs one command: 0, or 23 / 28 after a failure or time-out; -1 when
    // the compressor was stopped meanwhile.
    int RunCommand(const std::vector<std::string>& argv);
    void Fail(int code, const char* text, bool notify);
    bool Stopping() const;
    std::string SourcePath(const std::string& name) const;

    std::string m_folder, m_zipFormat, m_extension, m_pattern;
    std::string m_prefix, m_infix, m_suffix;
    int m_tokenOrder = 0;  // 0 source only, 1 destination first, 2 source first
    uint32_t m_timeoutMs;
    std::atomic<int> m_state{kCompressNotInitialised};
    std::atomic<bool> m_errorFlag{false};
    std::atomic<int> m_lastError{RET_SUCCESS};
    FileCompressDoneFn m_done;
    FileCompressDoneUserFn m_doneUser = nullptr;
    void* m_userValue = nullptr;
    OVLCompressErrorFn m_errorCallback = nullptr;

    OVLCompressTotals m_totals;  // under m_listLock
    CompressStatistics m_stats;  // under m_listLock
    uint64_t m_timedFiles = 0;
    std::unique_ptr<CompressQueue> m_queue;
    // Logging sits below the named-lock library, so the queue's lock is a plain one.
    std::unique_ptr<std::recursive_mutex> m_listLock;
    std::unique_ptr<NamedMutex> m_mutex;
    std::unique_ptr<Event> m_wake;
    std::unique_ptr<Event> m_stop;
    std::thread m_thread;
    std::atomic<pid_t> m_child{0};
    std::atomic<bool> m_threadEnded{false};
};

// The factory the log files use when compression is enabled.
OVLLogCompressor* OVLMakeFileCompressor(const OVLCompressorParams& params);
