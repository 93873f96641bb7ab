// The crash handler: on a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) it prints a line on the error stream, runs the owner's crash
// callback, writes a core dump of the process with gcore (gdb) named
// "<executable>_YYYYMMDDhhmmssmmm.mdmp" in the dump folder, reports the crash
// text (exception code and name, fault address, registers, call stack) into
// the log, lets the log write thread write what is queued, and then lets the
// signal end the process.
//
// The signal handler itself only does async-signal-safe work: it records the
// signal and the registers, wakes a helper thread started at installation
// and waits (bounded) for it. The helper does everything else; it may meet
// locks the crashed thread holds, hence the bound. Each thread gets an
// alternate signal stack (so a stack overflow is reported too) when it first
// builds a record, or through OVLCrashPrepareThread.
#pragma once

#include <cstdint>
#include <string>

// "OVLGenerateSmallMemoryDump" bit field.
inline constexpr uint32_t kDumpKindMask = 0xF;  // 1 small, 2 large, other: no dump
inline constexpr uint32_t kDumpKeepShift = 4;
inline constexpr uint32_t kDumpKeepMask = 0x00FFFFFF;  // bits 27-4
inline constexpr uint32_t kDumpNoBreakpointDump = 0x80000000u;
inline constexpr uint32_t kDefaultDumpsKept = 5;

inline constexpr uint32_t kExceptionAccessViolation = 0xC0000005u;
inline constexpr uint32_t kExceptionBreakpoint = 0x80000003u;
// What an abort (SIGABRT) reports: the code of a fatal application exit.
inline constexpr uint32_t kExceptionFatalAppExit = 0x40000015u;

// The exception code that stands for a signal and its si_code.
uint32_t OVLExceptionCodeOf(int signal, int siCode);
// The name of the table, or null for a code the table does not name.
const char* OVLExceptionName(uint32_t code);

// "<exe>_%.4d%.2d%.2d%.2d%.2d%.2d%.3d.mdmp" (executable name cut to 29).
std::string OVLDumpFileName(const std::string& executablePath, int year, int month, int day,
                            int hour, int minute, int second, int millisecond);
// The configured dump folder (native path): "OVLLogFileLocation" as it
// stands, or below the root folder for the processes "edt", "nm" and
// "QuorvexCertMon" (and names they begin with).
std::string OVLDumpFolder(const std::string& processName, const std::string& rootFolder,
                          const std::string& location);

class CExceptionHandlerEx {
public:
    static CExceptionHandlerEx& Instance();

    // 0 when it installed the handler, 1 when already installed, else an
    // HRESULT built from the error.
    int InstallGlobalExceptionHandler();
    // Deletes the oldest dumps of this executable beyond keep: 0, 1 when no
    // dump file was found, or an HRESULT.
    int PruneMiniDumpFiles(uint32_t keep);
    bool Installed() const;
    // For a detected buffer overrun: says so and ends the process through
    // the crash path as an array-bounds exception.
    [[noreturn]] static void ReportBufferOverrun();

    // The crash path of the helper thread, exposed for tests of the text.
    static std::string CrashText(uint32_t code, const void* faultAddress, const void* context,
                                 const void* const* frames, int frameCount);

private:
    CExceptionHandlerEx() = default;
};

// The installer the configuration read calls while
// "OVLEnableGlobalExceptionHandler" is 1: takes the current dump settings
// and installs the handler once.
void OVLInstallCrashHandler();
// Gives the calling thread its alternate signal stack (once per thread).
void OVLCrashPrepareThread();
