// The exit path: exit callbacks, the drained and closed log, then the end of
// the process with the low byte of the exit code.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>

#include "logging/OVL.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLSinks.h"
#include "platform/DebugBreak.h"
#include "platform/ExitCodes.h"

namespace {

struct OVLExitCallback {
    OVLExitCallbackFn fn;
    void* userValue;
    bool runOnBreak;
};

std::mutex g_exitListLock;
std::list<OVLExitCallback> g_exitList;  // guarded by g_exitListLock
std::atomic<bool> g_exitListRunning{false};
std::atomic<pid_t> g_exitingThread{0};
std::atomic<bool> g_exitAborts{false};

bool ExitListEmpty() {
    std::lock_guard<std::mutex> g(g_exitListLock);
    return g_exitList.empty();
}

// Calls the run-on-break callbacks and keeps every entry.
void RunBreakCallbacks() {
    if (g_exitListRunning.load() || ExitListEmpty()) return;
    std::lock_guard<std::mutex> g(g_exitListLock);
    g_exitListRunning = true;
    for (const auto& e : g_exitList) {
        if (e.runOnBreak) e.fn(e.userValue);
    }
    g_exitListRunning = false;
}

// Calls the other callbacks from the head and frees every entry. The list
// stays marked running: nothing may be registered on the way out.
void RunExitCallbacks() {
    if (g_exitListRunning.load() || ExitListEmpty()) return;
    std::lock_guard<std::mutex> g(g_exitListLock);
    g_exitListRunning = true;
    while (!g_exitList.empty()) {
        OVLExitCallback e = g_exitList.front();
        g_exitList.pop_front();
        if (!e.runOnBreak) e.fn(e.userValue);
    }
}

}  // namespace

int OVLRegisterExitCallback(OVLExitCallbackFn fn, void* userValue, int atHead, int runOnBreak) {
    if (!fn || g_exitListRunning.load()) return 0;
    std::lock_guard<std::mutex> g(g_exitListLock);
    if (g_exitListRunning.load()) return 0;
    OVLExitCallback e{fn, userValue, runOnBreak != 0};
    if (atHead && !g_exitList.empty())
        g_exitList.push_front(e);
    else
        g_exitList.push_back(e);
    return 1;
}

int OVLUnregisterExitCallback(OVLExitCallbackFn fn) {
    if (!fn || g_exitListRunning.load()) return 0;
    std::lock_guard<std::mutex> g(g_exitListLock);
    if (g_exitListRunning.load()) return 0;
    for (auto it = g_exitList.begin(); it != g_exitList.end(); ++it) {
        if (it->fn == fn) {
            g_exitList.erase(it);
            return 1;
        }
    }
    return 0;
}

void OVLSetExitAborts(bool on) { g_exitAborts = on; }

void OVLExitWithCallbacks(int32_t exitCode, bool breakRequest) {
    if (g_exitAborts.load()) {
        std::fprintf(stderr, "Process exit with code %d during fuzzing.\n", static_cast<int>(exitCode));
        std::abort();
    }
    // The exit runs once. A second thread waits here for the process to end
    // rather than closing the log under the first; the exiting thread itself
    // may come back (a callback failing) and goes straight on.
    pid_t self = gettid();
    pid_t owner = 0;
    if (!g_exitingThread.compare_exchange_strong(owner, self) && owner != self) {
        for (;;) pause();
    }

    OVLLibrary& lib = OVLLibrary::Instance();
    if (breakRequest && lib.DebugBreak()) {
        RunBreakCallbacks();
        std::lock_guard<std::recursive_mutex> lock(lib.Lock());
        PlatformDebugBreak();
    }
    RunExitCallbacks();

    const ExitCodeInfo* info = FindExitCode(exitCode);
    OVLTraceMessage("Process exiting with code %d (%s).", static_cast<int>(exitCode),
                    info ? info->name : "unlisted");
    OVLCloseLogForExit();

    std::fflush(nullptr);
    _exit(ExitStatusOf(exitCode));
}

void OVLExitProcess(int32_t exitCode) {
    OVLExitWithCallbacks(exitCode, OVLLibrary::Instance().BreakOnExit());
}
