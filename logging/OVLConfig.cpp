/*
 * Reads the logging library's settings from the registry at initialisation and re-reads the
 * process key whenever a value under it changes. OVLReadConfiguration resets the library and the
 * settings to defaults, reads the library key, opens the process key, arms a change watch on it,
 * reads the process values, and only then starts a thread that waits on the watch and calls
 * OVLReadProcessValues after each change. All shared state sits in one ConfigState reached through
 * State(), and the public accessors take the library's recursive lock. OVLStopConfigurationWatch
 * must run without that lock held. Event-source registration and the customer-id read build their
 * paths under the same company key.
 */
#include "logging/OVLConfig.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "logging/CExceptionHandlerEx.h"
#include "logging/OVL.h"
#include "logging/OVLLibrary.h"
#include "platform/DebugBreak.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/Syslog.h"
#include "runtime_base/RegistryKey.h"
#include "runtime_base/ThreadWithEvent.h"

namespace {

constexpr const char* kCompanyKey = "SOFTWARE\\Quorvex Systems, Inc.";

// Shared by the starting code and the watch thread: ended is the event filled in by
// BeginThreadWithEvent that OVLStopConfigurationWatch waits on, cancel lets another thread end a
// blocked Wait with ERROR_CANCELLED, and watch is the notification armed on the process key.
struct WatchThread {
    std::shared_ptr<Event> ended;
    reg::RegWaitCancel cancel;
    std::unique_ptr<reg::RegChangeWatch> watch;
};

// displaySwitchedOff remembers that a 0 display value turned display off, so that only a later
// non-zero value after it logs the re-enable notice. A null faultRequest means DefaultFaultRequest
// runs.
struct ConfigState {
    OVLConfigSettings settings;
    bool displaySwitchedOff = false;
    OVLPostReadCallback postRead = nullptr;
    OVLCrashCallback crash = nullptr;
    RegistryKey processKey;  // kept open for the watch thread
    std::unique_ptr<WatchThread> watch;
    void (*installCrashHandler)() = OVLInstallCrashHandler;
    void (*faultRequest)() = nullptr;
    std::string eventLogSocket = SystemLogSocket();
};

// Never destroyed: the watch thread may still run while statics go away.
ConfigState& State() {
    static ConfigState* s = new ConfigState;
    return *s;
}

void Warn(const char* name) { std::printf("OVL: warning couldn't read %s value in registry\n", name); }

// On failure out is left as it was, so a missing value keeps the setting already held, as with
// OVLLogFileMax and OVLLogFileCountMax below.
bool ReadDword(RegistryKey& key, const char* name, uint32_t& out, bool warn = true) {
    uint32_t v;
    if (key.GetDWORD(name, v)) {
        out = v;
        return true;
    }
    if (warn) Warn(name);
    return false;
}

bool ReadString(RegistryKey& key, const char* name, std::string& out, size_t maxChars, bool warn = true) {
    char* text = nullptr;
    uint32_t len = 0;
    if (!key.GetSZ(name, text, len)) {
        if (warn) Warn(name);
        return false;
    }
    // Longer texts are cut to maxChars. The buffer returned by GetSZ belongs to the caller and is
    // freed with delete[].
    out.assign(text, len < maxChars ? len : maxChars);
    delete[] text;
    return true;
}

void PrintLastError() { std::printf("GetLastError() returned %u\n", PlatformGetLastError()); }

void DefaultFaultRequest() {
    // Deliberate: the operator asked for the crash path to run.
    std::raise(SIGSEGV);
}

// Each successful wait re-reads every process value, so a single change re-applies all of them,
// one-shot requests included. Only a cancel or a failed wait ends the loop.
void RegistryWatchThread(void* block) {
    auto* w = static_cast<WatchThread*>(GetThreadStartArg(block));
    ConfigState& s = State();
    for (;;) {
        reg::LSTATUS st = w->watch->Wait(&w->cancel);
        if (st == reg::ERROR_CANCELLED) break;
        if (st != reg::ERROR_SUCCESS) {
            std::printf("RegNotifyChangeKeyValue returned %d.  GetLastError() returned %d\n", st,
                        static_cast<int>(PlatformGetLastError()));
            break;  // the settings stay as last read
        }
        OVLReadProcessValues(s.processKey);
    }
    EndThreadWithEvent(block);
}

// Turning off traces the notice before setting 0, so the notice is written while display is still
// on. Turning back on sets 1 first, traces, then the last line applies the requested value. For
// example, 2 after a 0 sets 1, traces, then sets 2.
void ApplyDisplay(uint32_t value) {
    OVLLibrary& lib = OVLLibrary::Instance();
    ConfigState& s = State();
    if (value == 0) {
        OVLTraceMessage("Display of OVL messages to the screen has been dynamically disabled.");
        lib.SetDisplayValue(0);
        s.displaySwitchedOff = true;
        // Message texts are compiled in here; there are no libraries to unload.
    } else if (s.displaySwitchedOff) {
        lib.SetDisplayValue(1);
        OVLTraceMessage("Display of OVL messages to the screen has been dynamically reenabled.");
        s.displaySwitchedOff = false;
    }
    lib.SetDisplayValue(static_cast<int>(value));
}

// One-shot requests are reset before they are honoured, so a request runs once.
bool TakeOneShot(RegistryKey& key, const char* name) {
    uint32_t v = 0;
    // A missing value or 0 returns false and writes nothing, so no warning is printed for an
    // absent request.
    if (!ReadDword(key, name, v, false) || v == 0) return false;
    key.SetDWORD(name, uint32_t{0});
    key.Flush();
    return true;
}

std::string ProcessKeyPath(const std::string& base, const std::string& process) {
    return std::string(kCompanyKey) + "\\" + base + "\\OVL\\CurrentVersion\\Library\\Processes\\" + process;
}

}  // namespace

// Returns a copy, so callers see one consistent set even while the watch thread re-reads.
OVLConfigSettings OVLGetConfigSettings() {
    std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
    return State().settings;
}

OVLCrashCallback OVLGetCrashCallback() {
    std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
    return State().crash;
}

void OVLSetPostReadCallback(OVLPostReadCallback callback) {
    std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
    State().postRead = callback;
}

void OVLSetCrashHandlerInstaller(void (*install)()) {
    std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
    // Passing null restores OVLInstallCrashHandler rather than leaving no installer.
    State().installCrashHandler = install ? install : OVLInstallCrashHandler;
}

void OVLSetFaultRequestHandler(void (*handler)()) {
    std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
    State().faultRequest = handler;
}

void OVLSetEventLogSocket(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
    State().eventLogSocket = path;
}

// Runs both at initialisation and from the watch thread. The lock is recursive, so ApplyDisplay,
// callbacks and tracing called from here may take it again.
void OVLReadProcessValues(RegistryKey& key) {
    OVLLibrary& lib = OVLLibrary::Instance();
    std::lock_guard<std::recursive_mutex> lock(lib.Lock());
    ConfigState& s = State();
    OVLConfigSettings& c = s.settings;
    uint32_t v = 0;

    // Values above 1 count as 1, and a missing value counts as 1, so the crash handler is
    // installed unless the value is explicitly 0.
    if (ReadDword(key, "OVLEnableGlobalExceptionHandler", v))
        c.enableGlobalExceptionHandler = v > 1 ? 1 : v;
    else
        c.enableGlobalExceptionHandler = 1;

    if (ReadDword(key, "OVLGenerateSmallMemoryDump", v))
        c.generateSmallMemoryDump = v;
    else
        c.generateSmallMemoryDump = 1;

    if (ReadDword(key, "OVLTraceMask", v)) lib.SetTraceMask(v);
    if (ReadDword(key, "OVLNTEventLogLevel", v)) lib.SetEventLogLevel(v);

    // A size below kOVLMinLogFileMax is raised to it. If the value is missing, the previous size
    // stays and still drives the total computed next.
    if (ReadDword(key, "OVLLogFileMax", v)) c.logFileMax = v < kOVLMinLogFileMax ? kOVLMinLogFileMax : v;
    // Twice the file size, in 64 bits so a large file size cannot wrap it.
    const uint64_t twice = 2ull * c.logFileMax;
    const uint32_t twiceClamped = twice > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(twice);
    // The total of all files is at least twice the per-file size. With logFileMax 1000000, a value
    // of 1500000 becomes 2000000, 3000000 stays, and a missing value gives 2000000.
    if (ReadDword(key, "OVLAllLogFilesMax", v))
        c.allLogFilesMax = v < twice ? twiceClamped : v;
    else
        c.allLogFilesMax = twiceClamped;

    if (ReadDword(key, "OVLLogFileCountMax", v)) c.logFileCountMax = v < 10 ? 10 : v;
    if (ReadDword(key, "OVLDebugBreak", v)) lib.SetDebugBreak(v != 0);
    if (ReadDword(key, "OVLBreakOnInit", v)) c.breakOnInit = v;
    if (ReadDword(key, "OVLBreakOnExit", v)) lib.SetBreakOnExit(v != 0);
    ReadString(key, "OVLLogFileLocation", c.logFileLocation, kOVLMaxPathChars);
    if (ReadDword(key, "OVLDisplayToScreen", v)) ApplyDisplay(v);

    uint8_t* data = nullptr;
    uint32_t size = 0;
    // User data beyond kOVLMaxUserDataBytes is dropped, and the buffer from GetBinary is freed
    // here.
    if (key.GetBinary("OVLUserData", data, size)) {
        lib.SetUserData(data, size < kOVLMaxUserDataBytes ? size : kOVLMaxUserDataBytes);
        delete[] data;
    } else {
        Warn("OVLUserData");
    }

    // One-shot requests run after every other value is applied, so the break or fault sees the new
    // settings.
    if (TakeOneShot(key, "OVLDbgBreakNow")) PlatformDebugBreak();
    if (TakeOneShot(key, "OVLDbgFaultNow")) (s.faultRequest ? s.faultRequest : DefaultFaultRequest)();

    // Decided on the first read after OVLReadConfiguration, which clears the flag together with
    // the settings. Later changes to the zip values are not seen until the next initialisation.
    // Compression is enabled only when both the format and the extension read.
    if (!c.compressionDecided) {
        c.compressionDecided = true;
        c.compressionEnabled = false;
        if (ReadDword(key, "OVLZipCompressionEnabled", v, false) && v != 0) {
            c.compressionRequested = true;
            bool format = ReadString(key, "OVLZipFormat", c.zipFormat, 1023);
            bool ext = ReadString(key, "OVLZipExtension", c.zipExtension, 259);
            c.compressionEnabled = format && ext;
        }
    }

    // Installed once every value is read: the handler takes the dump
    // settings and the dump folder as they now stand.
    if (c.enableGlobalExceptionHandler == 1 && s.installCrashHandler) s.installCrashHandler();

    // The callback runs with the library lock still held.
    if (s.postRead) s.postRead();
}

void OVLStopConfigurationWatch() {
    // The watch is moved out under the lock, so a second caller finds nothing and
    // OVLConfigurationWatchRunning reports false at once.
    std::unique_ptr<WatchThread> w;
    {
        std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
        w = std::move(State().watch);
    }
    if (!w) return;
    // The thread re-reads under the library lock, so wait without holding it.
    w->cancel.Cancel();
    if (w->ended) w->ended->Wait();
}

// Running means a watch is owned and its end event is not yet set.
bool OVLConfigurationWatchRunning() {
    std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
    const auto& w = State().watch;
    return w && w->ended && !w->ended->IsSet();
}

// A failure to open the process key or to start the thread leaves no watch, but whatever was read
// stays applied.
void OVLReadConfiguration(OVLCrashCallback crashCallback) {
    OVLStopConfigurationWatch();  // a second initialisation starts over
    OVLLibrary& lib = OVLLibrary::Instance();
    std::lock_guard<std::recursive_mutex> lock(lib.Lock());
    ConfigState& s = State();

    // Every library value the process key can set is put back to its default, so values deleted
    // since the last initialisation do not linger.
    s.settings = OVLConfigSettings{};
    s.postRead = nullptr;
    s.crash = crashCallback;
    s.displaySwitchedOff = false;
    lib.SetTraceMask(0);
    lib.SetEventLogLevel(kOVLEventLogLevelNone);
    lib.SetDebugBreak(false);
    lib.SetBreakOnExit(false);
    lib.SetUserData(nullptr, 0);
    lib.SetSystemType(0);
    lib.SetDisplayValue(1);

    const std::string base = lib.RegistryBase();
    const std::string libraryPath = std::string(kCompanyKey) + "\\" + base + "\\OVL\\CurrentVersion\\Library";
    {
        RegistryKey libKey;
        if (!libKey.Open(libraryPath.c_str(), reg::KEY_READ, reg::HKEY_LOCAL_MACHINE)) {
            std::printf("OVL: warning couldn't open %s key in registry\n", libraryPath.c_str());
        } else {
            uint32_t v = 0;
            // System types above 255 are rejected with the same warning as a missing value, and
            // the type stays 0.
            if (ReadDword(libKey, "OVLSystemType", v, false) && v <= 255)
                lib.SetSystemType(static_cast<uint8_t>(v));
            else
                Warn("OVLSystemType");
            if (!libKey.Close()) std::printf("OVL: warning RegCloseKey returned %d\n", libKey.GetStatus());
        }
    }

    const std::string processPath = ProcessKeyPath(base, lib.ProcessName());
    // Any key held from an earlier initialisation is closed before reopening. Write access is
    // needed because TakeOneShot resets requests in this key.
    s.processKey.Close();
    if (!s.processKey.Open(processPath.c_str(), reg::KEY_READ | reg::KEY_SET_VALUE, reg::HKEY_LOCAL_MACHINE)) {
        std::printf("OVL: warning couldn't open %s key in registry\n", processPath.c_str());
        return;
    }
    // Marked before the first read, so a change made meanwhile is not lost.
    auto w = std::make_unique<WatchThread>();
    w->watch = std::make_unique<reg::RegChangeWatch>(s.processKey.GetKey(), false, reg::REG_NOTIFY_CHANGE_LAST_SET);
    OVLReadProcessValues(s.processKey);
    // The thread gets the raw WatchThread pointer. The object stays put when ownership moves into
    // s.watch, and the lock held here keeps State() consistent until then. On failure w is
    // destroyed at return.
    if (!BeginThreadWithEvent(RegistryWatchThread, 0, w.get(), &w->ended)) {
        std::printf("_beginthread returned -1.  errno = %d\n", static_cast<int>(PlatformGetLastError()));
        return;
    }
    s.watch = std::move(w);
}

// Does not use ConfigState. It only traces when a bit of the library trace mask is set, and prints
// nothing otherwise.
int OVLReadCustomerId(const char* registryBase, uint32_t* result) {
    const bool trace = (OVLGetTraceMask() & 0x10000000u) != 0;
    const std::string path =
        std::string(kCompanyKey) + "\\" + (registryBase ? registryBase : "") + "\\OVL\\CurrentVersion\\Service";
    reg::HKEY key = nullptr;
    reg::LSTATUS st = reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, reg::KEY_READ, &key);
    if (st != reg::ERROR_SUCCESS) {
        if (trace) OVLTraceMessage("RegOpenKeyEx returned %d for key %s", st, path.c_str());
        return 0;
    }
    // Fails unless the value is a REG_DWORD of exactly 4 bytes, leaving *result untouched.
    uint32_t type = 0, size = 4;
    uint8_t b[4];
    int ok = 0;
    if (reg::RegQueryValueEx(key, "CustomerId", &type, b, &size) == reg::ERROR_SUCCESS && type == reg::REG_DWORD &&
        size == 4) {
        // Bytes are read little-endian: {0x78, 0x56, 0x34, 0x12} gives 0x12345678. A null result
        // still returns 1.
        if (result) *result = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
        ok = 1;
    } else if (trace) {
        OVLTraceMessage("Couldn't read registry value %s", "CustomerId");
    }
    st = reg::RegCloseKey(key);
    if (st != reg::ERROR_SUCCESS && trace) OVLTraceMessage("RegCloseKey for %s returned %d", path.c_str(), st);
    return ok;
}

int OVLRegisterEventSource() {
    OVLLibrary& lib = OVLLibrary::Instance();
    // The product number is the top byte of the message base plus 1: a base of 0x02000000 gives
    // product 3.
    const uint32_t product = (lib.MessageBase() >> 24) + 1;
    std::string socketPath;
    {
        // Only the socket path is copied under the lock. Opening and registering run without it.
        std::lock_guard<std::recursive_mutex> lock(lib.Lock());
        socketPath = State().eventLogSocket;
    }
    std::string source;
    if (product == 1) {
        source = "Quorvex Systems Inc. PYX";
    } else {
        // On Linux nothing is written under an event-log key: the source is
        // only the syslog ident, named from the product's module key.
        const std::string modules = "SOFTWARE\\QUORVEX SYSTEMS, INC.\\OVL_MODULES\\" + std::to_string(product);
        RegistryKey key;
        if (!key.Open(modules.c_str(), reg::KEY_READ, reg::HKEY_LOCAL_MACHINE)) {
            PlatformSetLastError(static_cast<uint32_t>(key.GetStatus()));
            std::printf("OVL library: warning could not open %s key for product ID %d. LastError = %d", modules.c_str(),
                        static_cast<int>(product), key.GetStatus());
            PrintLastError();
            lib.SetEventLogWriter(nullptr);
            return 0;
        }
        std::string name, catDll, msgDll;
        // All three values must read, but only ProductName goes into the source. Any failure
        // clears the writer and returns 0.
        for (auto [value, out] : {std::pair<const char*, std::string*>{"ProductName", &name}, {"CATDLL", &catDll},
                                  {"MSGDLL", &msgDll}}) {
            if (!ReadString(key, value, *out, 260, false)) {
                PlatformSetLastError(static_cast<uint32_t>(key.GetStatus()));
                std::printf("OVL library: warning could not determine %s for product ID %d. LastError = %d", value,
                            static_cast<int>(product), key.GetStatus());
                PrintLastError();
                lib.SetEventLogWriter(nullptr);
                return 0;
            }
        }
        source = "QUORVEX SYSTEMS, INC. " + name;
        // Long product names are cut so that the source stays within kOVLMaxPathChars.
        if (source.size() > kOVLMaxPathChars) source.resize(kOVLMaxPathChars);
    }
    auto writer = std::make_shared<SyslogWriter>(socketPath);
    if (!writer->RegisterSource(source)) {
        // For product 1 only the last error is printed, without the source line.
        if (product != 1)
            std::printf("OVL library: warning couldn't register event source %s for product ID %d.  LastError = %d\n",
                        source.c_str(), static_cast<int>(product), static_cast<int>(PlatformGetLastError()));
        PrintLastError();
        lib.SetEventLogWriter(nullptr);  // no record goes to the event log
        return 0;
    }
    lib.SetEventLogWriter(writer);
    return 1;
}
