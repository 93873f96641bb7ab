/*
 * Sets up the logging library once per process: it fills the library's identity fields under the
 * library lock, reads the configuration, then calls Start. Start opens the log file, registers the
 * event source, records the computer name and sends the start event. OVLInitialize and
 * OVLInitializeDistributor share InitializeCommon. OVLInitializeUserProfile instead picks a root
 * folder under the user's data directory and starts without a write thread. LockUninitialised
 * makes a repeated initialisation return 0 without touching state, and the event-stream and
 * crash-handler hooks are set under the same lock.
 */
#include "logging/OVLInit.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "logging/CExceptionHandlerEx.h"
#include "logging/OVL.h"
#include "logging/OVLFormat.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLLogFile.h"
#include "logging/OVLWriteThread.h"
#include "platform/DebugBreak.h"
#include "platform/HostName.h"
#include "platform/LastError.h"

namespace {

struct InitState {
    bool distributor = false;
    OVLEventStreamStartFn eventStreamStart = nullptr;
    // Runs only at the end of a user-profile initialisation; setting it to null skips the install.
    void (*userProfileCrashHandler)() = OVLInstallCrashHandler;
};

InitState& State() {
    // Allocated once and never deleted, so the hooks outlive static destruction.
    static InitState* s = new InitState;
    return *s;
}

// The library lock, taken only when the library is not initialised yet; a
// running configuration watch is stopped first, without the lock, since its
// re-read waits for that lock.
bool LockUninitialised(std::unique_lock<std::recursive_mutex>& lock) {
    OVLLibrary& lib = OVLLibrary::Instance();
    {
        // Checking under the lock first lets an initialised library return without stopping the
        // watch.
        std::lock_guard<std::recursive_mutex> check(lib.Lock());
        if (lib.Initialized()) return false;
    }
    OVLStopConfigurationWatch();
    lock = std::unique_lock<std::recursive_mutex>(lib.Lock());
    // Checked again because another thread may have initialised while the lock was released.
    return !lib.Initialized();
}

int Start(int writeThread, bool userProfile) {
    OVLLibrary& lib = OVLLibrary::Instance();
    std::lock_guard<std::recursive_mutex> lock(lib.Lock());
    // Quick-edit mode of a console has no counterpart here.
    bool logFile = OVLInitLogFile(userProfile ? 0 : writeThread) != 0;
    bool source = OVLRegisterEventSource() != 0;
    std::string name;
    bool computer = PlatformGetComputerName(name);
    if (computer) {
        lib.SetComputerName(name);
    } else {
        OVLErrorMessageLastError("GetComputerName failed to get name for SourceSystemName.");
        // Without a computer name the library is not marked initialised, even though the log file
        // may be open.
        logFile = false;
    }
    lib.SetInitialized(logFile && computer);
    const uint32_t base = lib.MessageBase();
    // The start event is sent even when part of the setup failed.
    OVLEventMessage0(base + OVL_MSG_LIBRARY_STARTED, OVL_STATUS_NONE, 0);
    if (!source) {
        OVLErrorMessageLastError("OVL library warning: Couldn't register event source.");
        OVLTraceMessage("Registry key under EventLog\\Application may be missing.");
    }
    if (!userProfile && OVLWriteThreadRunning())
        OVLEventMessage0(base + OVL_MSG_WRITE_THREAD_ACTIVE, OVL_STATUS_NONE, 0);
    OVLTraceCompressionState();
    if (OVLGetConfigSettings().breakOnInit) PlatformDebugBreak();
    if (!userProfile && State().eventStreamStart) {
        std::string registryBase = lib.RegistryBase();
        State().eventStreamStart(registryBase.c_str(), lib.ProcessName().c_str());
    }
    // Returns 1 only when the log file, event source and computer name all succeeded; Initialized
    // may be true while the event source failed.
    return logFile && source && computer;
}

int InitializeCommon(const char* registryBase, const char* rootFolder, const char* processName,
                     uint8_t systemId, char side, int writeThread, OVLCrashCallback crashCallback,
                     bool distributor) {
    std::unique_lock<std::recursive_mutex> lock;
    // A second call returns 0; otherwise the lock stays held until Start returns.
    if (!LockUninitialised(lock)) return 0;
    OVLLibrary& lib = OVLLibrary::Instance();
    State().distributor = distributor;
    lib.SetProductNumber(1);
    lib.SetRegistryBase(registryBase ? registryBase : "");
    lib.SetRootFolder(rootFolder ? rootFolder : "");
    lib.SetProcessName(processName ? processName : "");
    lib.SetSystemId(systemId);
    lib.SetSide(side);
    OVLSetLogLocationOverride("");
    // Configuration is read before Start, which consults breakOnInit.
    OVLReadConfiguration(crashCallback);
    return Start(writeThread, false);
}

bool MakeFolder(const std::string& path) {
    // An existing folder counts as success.
    if (::mkdir(path.c_str(), 0750) == 0 || errno == EEXIST) return true;
    PlatformSetLastErrorFromErrno();
    return false;
}

}  // namespace

int OVLInitialize(const char* registryBase, const char* rootFolder, const char* processName,
                  uint8_t systemId, char side, int writeThread, OVLCrashCallback crashCallback) {
    return InitializeCommon(registryBase, rootFolder, processName, systemId, side, writeThread,
                            crashCallback, false);
}

int OVLInitializeDistributor(const char* registryBase, const char* processName,
                             OVLUpdateAWPipe* /*updatePipe*/, int writeThread,
                             OVLCrashCallback crashCallback) {
    // The distributor gets an empty root folder, system id 0 and side 'A'.
    return InitializeCommon(registryBase, "", processName, 0, 'A', writeThread, crashCallback,
                            true);
}

int OVLStart(int writeThread) {
    // Skips the initialised check and the identity setup, taking whatever the library already
    // holds.
    return Start(writeThread, false);
}

int OVLInitializeUserProfile(const char* processName) {
    std::unique_lock<std::recursive_mutex> lock;
    if (!LockUninitialised(lock)) return 0;
    OVLLibrary& lib = OVLLibrary::Instance();
    const std::string process = processName ? processName : "";
    lib.SetProductNumber(1);
    OVLReadConfiguration(nullptr);
    lib.SetProcessName(process);
    OVLSetLogLocationOverride("logfiles");

    // The user's data folder stands in for the application-data folder.
    std::string dataFolder;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        dataFolder = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        dataFolder = std::string(home) + "/.local/share";
    std::string root;
    // Each folder level is created in turn; failures below the data folder are ignored.
    if (!dataFolder.empty() && MakeFolder(dataFolder)) {
        std::string maker = dataFolder + "/Quorvex Systems, Inc.";
        root = maker + "/" + lib.ProcessName();
        MakeFolder(maker);
        MakeFolder(root);
        MakeFolder(root + "/logfiles");
    } else {
        // Used only when no data folder is known or it cannot be created.
        const char* profile = std::getenv("USERPROFILE");
        root = std::string(profile ? profile : "") + "\\Application Data\\Quorvex Systems, Inc.";
    }
    lib.SetRootFolder(root);
    int result = Start(0, true);
    if (State().userProfileCrashHandler) State().userProfileCrashHandler();
    return result;
}

void OVLSetEventStreamStart(OVLEventStreamStartFn start) {
    std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
    State().eventStreamStart = start;
}

void OVLSetUserProfileCrashHandler(void (*install)()) {
    std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
    State().userProfileCrashHandler = install;
}

void OVLInitResetForTesting() {
    // Stops the watch before any reset, without the library lock, as in LockUninitialised.
    OVLStopConfigurationWatch();
    OVLLogFileResetForTesting();
    OVLFormatResetForTesting();
    OVLLibrary::Instance().ResetForTesting();
}
