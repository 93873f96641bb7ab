// Binary log files: every stored record is appended unchanged to the current
// file "<process>_YYMMDD_HHMMSS.ovl" (local time of creation; a file created
// in the same second takes 'a'..'z' in place of the last seconds digit). A
// new file is started when the record would take the current one past
// "OVLLogFileMax"; the oldest files are deleted to keep the number of files
// and their total size within "OVLLogFileCountMax" and "OVLAllLogFilesMax".
//
// File writes, rotation, deletion and list changes run under the library
// lock. Paths are kept in the configured (backslash) form and turned into
// native paths only when the file system is touched.
#pragma once

#include <cstdint>
#include <string>

#include "logging/OVLEventRecord.h"

// ---- Names ------------------------------------------------------------------

// The log folder from the root folder and "OVLLogFileLocation", joined with
// '\' and cut to 259 characters. A location with ':' (or a leading '/') is
// absolute. Empty means the current directory.
std::string OVLLogFolder(const std::string& rootFolder, const std::string& location);
// A configured path as the file system wants it ('\' becomes '/').
std::string OVLNativePath(const std::string& path);
// "%s_%02d%02d%02d_%02d%02d%02d.ovl" from the local time of fileTime.
std::string OVLLogFileName(const std::string& processName, uint64_t fileTime);
// Name of the write thread's event: "OVLEvent-<root>-<process>", ':' removed
// from the root and every '\' turned into '-'.
std::string OVLWriteEventName(const std::string& rootFolder, const std::string& processName);

// ---- The log files' entry points -------------------------------------------

// Lists the existing files, opens a new one and, with writeThread, starts
// the write thread. 1 when a log file is open.
int OVLInitLogFile(int writeThread);
// Appends one record (called with the library lock held).
void OVLReportEvent(const OVLRecord& record);
// Lets the write thread write what is queued (at most 2000 ms), then closes
// the current file (neither listed nor compressed) and frees the list.
void OVLCloseLogFile();
// Closes the current file as a rotation does: listed, or handed to the
// compressor (the write thread's end).
void OVLCloseCurrentLogFile();
// Lists the files matching a path pattern ('?' and '*'; a trailing ".*" also
// matches no extension). 1 on success; no match is not an error.
int BuildFilesList(const char* pathPattern);
// 1 when an entry was taken off the list (its file deleted, or the failed
// delete printed), 0 when the list was empty.
int DeleteOldestLogFile();

// The write thread buffers its appends and writes them when its queue is
// empty (or 64 KiB have gathered), and whenever the file closes.
void OVLBufferLogWritesOnThisThread(bool on);
void OVLFlushLogFile();

// Location used in place of "OVLLogFileLocation" (the user-profile start
// keeps its files in "logfiles"); empty restores the setting.
void OVLSetLogLocationOverride(const std::string& location);

// What the writer sees, for tests and tools.
struct OVLLogFileStatus {
    bool open = false;
    bool suspended = false;   // a rotation failed; retried at a limited rate
    std::string folder;       // native path
    std::string currentName;  // bare name
    uint64_t currentSize = 0;
    uint64_t totalSize = 0;  // listed files (+ the current one without compression)
    size_t listedFiles = 0;
    bool compressing = false;
};
OVLLogFileStatus OVLGetLogFileStatus();

// A failed rotation suspends logging; a new file is tried again on a record
// at least this long after the last attempt.
inline constexpr uint32_t kOVLRotationRetryMs = 1000;

// ---- Compression hooks --------------------------------------------------------
// The compressor of closed log files plugs in here. Until a factory is set,
// compression cannot be created and the files stay uncompressed.

struct OVLCompressTotals {
    uint64_t compressedBytes = 0;
    uint64_t uncompressedBytes = 0;  // waiting for compression
    uint32_t compressedFiles = 0;
    uint32_t uncompressedFiles = 0;
};

using OVLCompressDoneFn = void (*)(const char* sourcePath, uint32_t sizeLow, uint32_t sizeHigh);
using OVLCompressErrorFn = void (*)(int code, const char* text);

struct OVLCompressorParams {
    std::string folder;     // native path
    std::string zipFormat;  // "OVLZipFormat"
    std::string pattern;    // "<process>_??????_??????.ovl"
    std::string extension;  // "OVLZipExtension"
    uint32_t timeoutMs = 30000;
    OVLCompressDoneFn done = nullptr;
};

// Return codes are the compressor's (0 success).
class OVLLogCompressor {
public:
    virtual ~OVLLogCompressor() = default;
    virtual int Init() = 0;
    virtual int Shutdown() = 0;
    virtual int GetFileTotals(OVLCompressTotals* totals) = 0;
    virtual int AddFileTotals(const OVLCompressTotals& deltas) = 0;
    virtual int DeductFileTotals(const OVLCompressTotals& deltas) = 0;
    virtual int QueueFileToCompress(const char* bareName, uint32_t sizeLow, uint32_t sizeHigh) = 0;
    virtual void SetErrorCallback(OVLCompressErrorFn callback) = 0;
    // Symbolic name of a return code, for the start failure line.
    virtual const char* ReturnCodeName(int code) const = 0;
};

// Null when the compressor cannot be created.
using OVLCompressorFactory = OVLLogCompressor* (*)(const OVLCompressorParams& params);
void OVLSetCompressorFactory(OVLCompressorFactory factory);

// Called by the compressor (on its own thread) after it compressed a file.
void ProcessCompressPostamble(const char* sourcePath, uint32_t sizeLow, uint32_t sizeHigh);
void UpdateCompressedFileInfo(uint32_t sizeLow, uint32_t sizeHigh);
void DisableOVLCompression();
// Traces whether compression runs, or why it does not although the store
// asks for it (called once the log file can hold the line).
void OVLTraceCompressionState();

// Back to a fresh process: stops the write thread, closes the file, forgets
// the list and the sinks (tests only).
void OVLLogFileResetForTesting();
