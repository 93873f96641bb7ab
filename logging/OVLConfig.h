// The logging library's settings in the store, and the watch that re-reads
// them while the process runs.
//
// Keys (below HKEY_LOCAL_MACHINE, "<base>" the registry base given at
// initialisation, "<process>" the process name):
//   SOFTWARE\Quorvex Systems, Inc.\<base>\OVL\CurrentVersion\Library
//   SOFTWARE\Quorvex Systems, Inc.\<base>\OVL\CurrentVersion\Library\Processes\<process>
// The trace mask, event-log level, display value, user-data bits, break flags
// and system type go straight into OVLLibrary; the rest is kept here for the
// log-file writer, the crash handler and log compression.
#pragma once

#include <cstdint>
#include <string>

class RegistryKey;

using OVLCrashCallback = void (*)();
using OVLPostReadCallback = void (*)();

struct OVLConfigSettings {
    uint32_t enableGlobalExceptionHandler = 1;  // 0 or 1
    uint32_t generateSmallMemoryDump = 1;       // bit field of the crash handler
    uint32_t logFileMax = 1000000;              // bytes per log file
    uint32_t allLogFilesMax = 2000000;          // bytes of all log files
    uint32_t logFileCountMax = 1000;            // files kept, at least 10
    uint32_t breakOnInit = 0;
    std::string logFileLocation;                // at most 259 characters
    // Log compression: decided on the first process-key read only.
    bool compressionDecided = false;
    bool compressionRequested = false;  // "OVLZipCompressionEnabled" non-zero
    bool compressionEnabled = false;
    std::string zipFormat;
    std::string zipExtension;
};

// Smallest accepted "OVLLogFileMax": a file must hold at least a couple of
// the largest records, or every record would start a new file.
inline constexpr uint32_t kOVLMinLogFileMax = 4096;

// A copy of the current settings (taken under the library lock).
OVLConfigSettings OVLGetConfigSettings();

// The initial read, called once by each initialisation: defaults, the library
// key, the process key, then the watch thread on the process key. A repeated
// call first ends the running watch, so it must not then be made with the
// library lock held (the watch thread re-reads under that lock).
void OVLReadConfiguration(OVLCrashCallback crashCallback);
// Reads the process-key values in order and applies their rules (under the
// library lock), then runs the post-read callback.
void OVLReadProcessValues(RegistryKey& processKey);
void OVLSetPostReadCallback(OVLPostReadCallback callback);
OVLCrashCallback OVLGetCrashCallback();

// Reads the DWORD "CustomerId" of "<base>\OVL\CurrentVersion\Service"; 1 when read.
int OVLReadCustomerId(const char* registryBase, uint32_t* result);

// Registers the event source (the syslog ident) of the library's product.
// 1 when registered; otherwise the source is marked unusable.
int OVLRegisterEventSource();

// Ends the watch thread and waits for it (tests and orderly shut-down).
void OVLStopConfigurationWatch();
bool OVLConfigurationWatchRunning();

// Hooks for the parts that act on settings: the crash handler's installer
// (called after a read that leaves "OVLEnableGlobalExceptionHandler" at 1;
// null restores the real one, OVLInstallCrashHandler) and
// the handler of an "OVLDbgFaultNow" request (default: a deliberate fault, so
// the crash path can be exercised on a running process).
void OVLSetCrashHandlerInstaller(void (*install)());
void OVLSetFaultRequestHandler(void (*handler)());
// Where the event source connects (default /dev/log).
void OVLSetEventLogSocket(const std::string& path);
