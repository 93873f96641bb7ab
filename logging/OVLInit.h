// Bringing the logging library up: configuration, log files, event source,
// computer name, then the start events. Until a successful initialisation
// records are only shown on the console, never stored.
#pragma once

#include <cstdint>

#include "logging/OVLConfig.h"  // OVLCrashCallback

// The distributor node's update-pipe object. The library accepts it and
// does not call it.
class OVLUpdateAWPipe {
public:
    virtual ~OVLUpdateAWPipe() = default;
    virtual bool IsFirstCall() = 0;  // true the first time only
    virtual const char* GetText() = 0;
    virtual const char* GetInstanceName() = 0;
};

// Non-zero when the log file, the event source and the computer name were
// all set up. A second call after a successful one returns 0 and changes
// nothing; after a failed one it tries again. Product number 1.
int OVLInitialize(const char* registryBase, const char* rootFolder, const char* processName,
                  uint8_t systemId, char side, int writeThread,
                  OVLCrashCallback crashCallback = nullptr);
// The same for a "distributor" node: no root folder, system id 0, side 'A'.
int OVLInitializeDistributor(const char* registryBase, const char* processName,
                             OVLUpdateAWPipe* updatePipe, int writeThread,
                             OVLCrashCallback crashCallback = nullptr);
// For a tool keeping its files under the user's data folder: the root is
// "<data folder>/Quorvex Systems, Inc./<process>" and the logs go to
// "logfiles" below it (both created when missing). No write thread.
int OVLInitializeUserProfile(const char* processName);

// Start after the configuration is read (called by the calls above).
int OVLStart(int writeThread);

// The event-stream server's start (registry base, process name), called at
// the end of the start when set.
using OVLEventStreamStartFn = void (*)(const char* registryBase, const char* processName);
void OVLSetEventStreamStart(OVLEventStreamStartFn start);
// The crash handler's installer, called by the user-profile start.
void OVLSetUserProfileCrashHandler(void (*install)());

// Back to an uninitialised library (tests only): stops the write thread and
// the configuration watch, closes the files.
void OVLInitResetForTesting();
