// The node-manager responder: the pipe, the readiness marker, the 4-byte
// dialog, the maintenance state, the debug settings and the message-box
// redirect.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "logging/OVL.h"
#include "logging/OVLPlatformMessages.h"
#include "platform/ExitCodes.h"
#include "platform/LastError.h"
#include "platform/MessageBox.h"
#include "platform/Registry.h"
#include "platform/RuntimeDir.h"
#include "platform/UnixSeqPacket.h"
#include "runtime/NodeManagerCommand.h"
#include "runtime/RegUtil.h"

namespace {

// Bits tested with TraceOn; trace messages not guarded by a TraceOn test are always emitted.
constexpr uint32_t kTraceSetup = 0x20000000;   // set-up and shut-down detail
constexpr uint32_t kTraceDialog = 0x40000000;  // every request

// Filled by NMReadDebugSettings before NMStartResponder starts the thread; the responder thread
// then reads it without a lock.
NMDebugSettings g_debug;
std::mutex g_maintenanceLock;
// Guarded by g_maintenanceLock. NMSetMaintenanceState and NMStoreMaintenanceReply write it; the
// status request and NMGetMaintenanceState read it.
uint32_t g_maintenanceState = NM_MAINTENANCE_NONE;
// Lets NMHookMessageBox install the hook only once.
std::atomic<bool> g_messageBoxHooked{false};

// Paths of the pipe and the marker, removed when the process ends.
std::mutex g_pathsLock;
std::string g_markerPath;
std::string g_pipePath;
// Guarded by g_pathsLock like the paths. Once set, the responder thread publishes no files.
bool g_filesClosed = false;  // the process is ending: create nothing more

// A shut-down the node manager asked for is answered before the process
// ends: an exit on another thread (main returning once the node stopped)
// waits for the reply to be written, up to a bound.
constexpr auto kShutdownReplyWait = std::chrono::seconds(5);
std::mutex g_replyLock;
std::condition_variable g_replyWritten;
bool g_shutdownReplyPending = false;  // guarded by g_replyLock
// Lets AwaitShutdownReplyCallback recognise the responder thread. That thread writes its reply
// before exiting, so it must not wait on itself.
std::atomic<std::thread::id> g_responderThread{};

// The flag changes under the lock and the notify follows, so a waiter always rechecks the new
// value. Setting it true wakes waiters needlessly but harmlessly, since the predicate holds them.
void SetShutdownReplyPending(bool pending) {
    {
        std::lock_guard<std::mutex> g(g_replyLock);
        g_shutdownReplyPending = pending;
    }
    g_replyWritten.notify_all();
}

// Runs as an exit callback on the exiting thread. It returns at once when no reply is pending;
// otherwise it blocks until SetShutdownReplyPending(false) or for at most five seconds.
void AwaitShutdownReplyCallback(void*) {
    if (std::this_thread::get_id() == g_responderThread.load()) return;
    std::unique_lock<std::mutex> g(g_replyLock);
    g_replyWritten.wait_for(g, kShutdownReplyWait, [] { return !g_shutdownReplyPending; });
}

bool TraceOn(uint32_t bit) {
    return (OVLGetTraceMask() & bit) != 0;
}

void SleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Run both by the exit callback and by the static guard; a second run finds the paths empty and
// unlinks nothing. Setting g_filesClosed under the same lock keeps a late responder thread from
// creating files after cleanup.
void RemoveResponderFiles() {
    std::lock_guard<std::mutex> g(g_pathsLock);
    if (!g_markerPath.empty()) unlink(g_markerPath.c_str());
    if (!g_pipePath.empty()) unlink(g_pipePath.c_str());
    g_markerPath.clear();
    g_pipePath.clear();
    g_filesClosed = true;
}

void RemoveResponderFilesCallback(void*) {
    RemoveResponderFiles();
}

// A normal return from main leaves through here; the exit path through a
// callback.
struct ResponderFilesGuard {
    // Runs during static destruction after main returns.
    ~ResponderFilesGuard() { RemoveResponderFiles(); }
} g_filesGuard;

[[noreturn]] void EndProcess(int32_t code) {
    OVLExitProcess(code);
}

// The marker appears whole: written under a temporary name, then renamed.
bool CreateReadyMarker(const std::string& path) {
    // The parent directory is created first. The temporary name carries the pid, so processes
    // writing the same marker do not collide, e.g. "ev" becomes "ev.tmp1234". The marker holds the
    // pid and a newline.
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && !EnsureDirectory(path.substr(0, slash))) return false;
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    std::string text = std::to_string(getpid()) + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // A failed close also fails the marker, since buffered data may be lost.
    ok = (close(fd) == 0) && ok;
    // On any failure the temporary file is removed, and errno is restored afterwards so the
    // caller's LogErrno reports the original error.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return false;
    }
    return true;
}

// Little-endian order: 0x01020304 becomes the bytes 04 03 02 01. DecodeU32 reverses it.
void EncodeU32(uint32_t v, uint8_t out[4]) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t DecodeU32(const uint8_t in[4]) {
    return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

// Only root and our own account may speak for the node manager.
bool PeerAdmitted(int fd) {
    PeerCredentials cred;
    // When the credentials cannot be read, the client is refused.
    if (GetPeerCredentials(fd, &cred) != 0) return false;
    if (cred.uid == 0 || cred.uid == geteuid()) return true;
    OVLTraceMessage("Node manager pipe refused a client of uid %u (pid %d).",
                    static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
    return false;
}

// errno is set because OVLErrorMessageErrno reports the current errno.
void LogErrno(int err, const char* text) {
    errno = err;
    OVLErrorMessageErrno("%s", text);
}

// Nobody waits for this thread: it lives as long as the process.
void NMResponderThread(NMRequestCallback callback) {
    // Recorded before the start-up delay, so an exit during the delay already recognises this
    // thread.
    g_responderThread = std::this_thread::get_id();
    if (g_debug.DbgStartupDelay != 0) {
        OVLTraceMessage("Node Manager thread delaying startup by %d milliseconds",
                        static_cast<int>(g_debug.DbgStartupDelay));
        SleepMs(g_debug.DbgStartupDelay);
    }
    int pid = static_cast<int>(getpid());
    std::string eventName = NMReadyEventName(pid);
    std::string marker = EventPath(eventName);
    // A marker left by a dead process of the same id would announce a pipe
    // that does not exist yet.
    unlink(marker.c_str());

    auto listener = std::make_unique<SeqPacketListener>();
    // On a bind failure the thread ends without creating a marker, so no node manager is told to
    // connect.
    int err = listener->Bind(PipePath(NMPipeName(pid)), 1);
    if (err != 0) {
        LogErrno(err, "Error creating node manager named pipe.\n");
        return;
    }
    if (TraceOn(kTraceSetup))
        OVLTraceMessage("About to create and signal event %s\n", eventName.c_str());
    {
        std::lock_guard<std::mutex> g(g_pathsLock);
        // Checked under g_pathsLock together with publishing the paths. Either cleanup runs later
        // and unlinks both files, or it has already run and nothing is created.
        if (g_filesClosed) return;  // main already returned; the listener goes with us
        // The pipe path is recorded before the marker exists, so cleanup covers the pipe even if
        // marker creation fails afterwards.
        g_pipePath = listener->Path();
        // The marker is created only after the pipe is bound, so a client that sees the marker
        // finds the pipe listening.
        if (!CreateReadyMarker(marker)) {
            int e = errno;
            g_pipePath.clear();
            listener->Close();
            LogErrno(e, "Error setting node manager connect event.\n");
            return;
        }
        g_markerPath = marker;
    }

    // One instance: the first admitted client is the node manager.
    int fd = -1;
    // Refused clients are closed and accepting goes on; an accept error ends the thread, leaving
    // the process without a node manager connection.
    for (;;) {
        err = listener->Accept(&fd);
        if (err != 0) {
            LogErrno(err, "Error connecting to node manager named pipe.\n");
            listener->Close();
            return;
        }
        if (PeerAdmitted(fd)) break;
        close(fd);
        fd = -1;
    }
    // Closed after the first admitted client, so no second connection is ever accepted.
    listener->Close();

    for (;;) {
        uint8_t buf[4];
        size_t got = 0;
        bool truncated = false, eof = false;
        err = SeqPacketReceive(fd, buf, sizeof buf, &got, &truncated, &eof);
        // A receive error, end of pipe or oversized message ends the process through
        // NMLostNodeManager; a message shorter than four bytes does too.
        if (err != 0 || eof || truncated) {
            LogErrno(err != 0 ? err : (eof ? EPIPE : EMSGSIZE), "NMLib error reading from pipe.\n");
            NMLostNodeManager();
        }
        if (got < sizeof buf) {
            OVLTraceMessage("NMLib error read only %d bytes from pipe.\n", static_cast<int>(got));
            NMLostNodeManager();
        }
        uint32_t request = DecodeU32(buf);
        // Every branch either sets reply or ends the process; unrecognised requests go to the
        // callback.
        uint32_t reply = NM_MSG_UNKNOWN_REPLY;
        switch (request) {
            case NM_MSG_PING:
                if (TraceOn(kTraceDialog))
                    OVLTraceMessage("Node Manager thread received ping message");
                // Debug settings take precedence in this order: a nack first, then dying, then a
                // delay before the callback answers.
                if (g_debug.DbgNackPing) {
                    OVLTraceMessage("Node Manager thread nacking ping");
                    reply = NM_MSG_PING_REPLY_NOT_OK;
                } else if (g_debug.DbgDieOnPing) {
                    OVLTraceMessage("Node Manager thread calling ExitProcess() on ping");
                    EndProcess(static_cast<int32_t>(g_debug.DbgExitCode));
                } else {
                    if (g_debug.DbgPingDelay != 0) {
                        OVLTraceMessage("Node Manager thread delaying ping by %u milliseconds",
                                        g_debug.DbgPingDelay);
                        SleepMs(g_debug.DbgPingDelay);
                    }
                    reply = callback(request);
                }
                break;
            case NM_MSG_SHUTDOWN:
                OVLTraceMessage("Node Manager thread received shutdown message");
                if (g_debug.DbgNackShutdown) {
                    OVLTraceMessage("Node Manager thread nacking shutdown");
                    reply = NM_MSG_SHUTDOWN_REPLY_NOT_OK;
                } else if (g_debug.DbgDieOnShutdown) {
                    OVLTraceMessage("Node Manager thread calling ExitProcess() on shutdown");
                    EndProcess(static_cast<int32_t>(g_debug.DbgExitCode));
                } else {
                    // Set before the delay and the callback, so an exit on another thread during
                    // either waits for the reply to be sent.
                    SetShutdownReplyPending(true);
                    if (g_debug.DbgShutdownDelay != 0) {
                        OVLTraceMessage(
                            "Node Manager thread delaying shutdown response by %u milliseconds",
                            g_debug.DbgShutdownDelay);
                        SleepMs(g_debug.DbgShutdownDelay);
                    }
                    reply = callback(request);
                    if (reply == NM_MSG_SHUTDOWN_REPLY_OK)
                        OVLTraceMessage(
                            "Node Manager thread sending NM_MSG_SHUTDOWN_REPLY_OK to Node "
                            "Manager.");
                    else if (reply == NM_MSG_SHUTDOWN_REPLY_NOT_OK)
                        OVLTraceMessage(
                            "Node Manager thread sending NM_MSG_SHUTDOWN_REPLY_NOT_OK to Node "
                            "Manager.");
                    else
                        OVLTraceMessage(
                            "Node Manager thread sending unknown response %d to Node Manager",
                            static_cast<int>(reply));
                }
                break;
            case NM_MSG_MAINTENANCE_MODE:
                if (TraceOn(kTraceDialog))
                    OVLTraceMessage("Node Manager thread received maintenance mode message type %d",
                                    static_cast<int>(request));
                reply = callback(request);
                // The callback's answer is sent unchanged, but only a grant while no maintenance
                // is recorded changes the stored state.
                NMStoreMaintenanceReply(reply);
                break;
            case NM_MSG_MAINTENANCE_STATUS:
                if (TraceOn(kTraceDialog))
                    OVLTraceMessage(
                        "Node Manager thread received maintenance mode status check msg %d",
                        static_cast<int>(request));
                // Answered from the stored state; the callback is not consulted.
                reply = NMGetMaintenanceState();
                break;
            default:
                if (TraceOn(kTraceDialog))
                    OVLTraceMessage("Node Manager thread received unknown message type %d",
                                    static_cast<int>(request));
                reply = callback(request);
                break;
        }

        uint8_t out[4];
        EncodeU32(reply, out);
        err = SeqPacketSend(fd, out, sizeof out);
        // Cleared right after the send, even if the send failed, so waiting exit callbacks are
        // released before the process may end.
        if (request == NM_MSG_SHUTDOWN) SetShutdownReplyPending(false);
        if (err != 0) {
            LogErrno(err, "NMLib error writing to pipe.\n");
            NMLostNodeManager();
        }
        // After a shutdown reply, the thread optionally delays, then reads once and expects the
        // node manager to close the pipe. Any message that does arrive is only traced. Either way
        // the process then ends with the ResponderShutdown code.
        if (request != NM_MSG_SHUTDOWN) continue;

        if (g_debug.DbgExitDelay != 0) {
            OVLTraceMessage("Node Manager thread delaying exit after shutdown by %u milliseconds",
                            g_debug.DbgExitDelay);
            SleepMs(g_debug.DbgExitDelay);
        }
        if (TraceOn(kTraceSetup))
            OVLTraceMessage("NMLib waiting for pipe to break before exiting process");
        err = SeqPacketReceive(fd, buf, sizeof buf, &got, &truncated, &eof);
        if (err == 0 && !eof) {
            uint32_t code = got >= 4 ? DecodeU32(buf) : 0;
            OVLTraceMessage("NMLib received unexpected message %d", static_cast<int>(code));
        } else if (TraceOn(kTraceSetup)) {
            LogErrno(err != 0 ? err : EPIPE,
                     "NMLib received error as expected reading from pipe.\n");
        }
        OVLTraceMessage(
            "Node Manager thread completed clean shutdown dialog with Node Manager.  Exiting "
            "process.");
        EndProcess(static_cast<int32_t>(ExitCode::ResponderShutdown));
    }
}

}  // namespace

// Names carry the pid, so each process has its own pipe and its own ready marker.
std::string NMPipeName(int pid) {
    return "NMPipeName" + std::to_string(pid);
}
std::string NMReadyEventName(int pid) {
    return "Global\\NMReadyToConnectEvent" + std::to_string(pid);
}

// States outside the inclusive range from NM_MAINTENANCE_IN_PROGRESS to NM_MAINTENANCE_COMPLETE
// are refused, and the stored state is left unchanged.
bool NMSetMaintenanceState(uint32_t state) {
    if (state < NM_MAINTENANCE_IN_PROGRESS || state > NM_MAINTENANCE_COMPLETE) return false;
    std::lock_guard<std::mutex> g(g_maintenanceLock);
    g_maintenanceState = state;
    return true;
}

uint32_t NMGetMaintenanceState() {
    std::lock_guard<std::mutex> g(g_maintenanceLock);
    return g_maintenanceState;
}

void NMStoreMaintenanceReply(uint32_t reply) {
    // The node may already have moved on to 11 or 14 when the reply is
    // stored; neither a late grant nor a rejection may undo that.
    std::lock_guard<std::mutex> g(g_maintenanceLock);
    if (reply == NM_MAINTENANCE_GRANTED && g_maintenanceState == NM_MAINTENANCE_NONE)
        g_maintenanceState = NM_MAINTENANCE_GRANTED;
}

const NMDebugSettings& NMGetDebugSettings() {
    return g_debug;
}

void NMReadDebugSettings(const char* registryBase, const char* processName,
                         const char* lastShutdownType) {
    // Resetting first means a missing key, an ignored dirty start or a missing value leaves the
    // value-initialised settings in place.
    g_debug = NMDebugSettings{};
    char path[1024];
    // The key path is built from the base and the process name; a null for either contributes an
    // empty part.
    std::snprintf(path, sizeof path, "%s\\%s\\%s\\%s", "SOFTWARE\\Quorvex Systems, Inc.",
                  registryBase ? registryBase : "", "NodeManager\\CurrentVersion\\Processes",
                  processName ? processName : "");
    reg::HKEY key = nullptr;
    reg::LSTATUS status = reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, path, 0, reg::KEY_READ, &key);
    if (status != reg::ERROR_SUCCESS) {
        if (TraceOn(kTraceSetup))
            OVLTraceMessage(
                "Warning cannot find debug info for process %s in\tregistry.  RegOpenKeyEx "
                "returned %d\n",
                path, static_cast<int>(status));
        return;
    }
    uint32_t ignoreIfDirty = 0;
    RegUtilGetDword(key, "DbgIgnoreDbgIfDirty", &ignoreIfDirty);
    // After a dirty shutdown with DbgIgnoreDbgIfDirty non-zero, no debug values are read.
    if (lastShutdownType && std::strcmp(lastShutdownType, "DIRTY") == 0 && ignoreIfDirty != 0) {
        if (TraceOn(kTraceSetup))
            OVLTraceMessage(
                "Node Manager thread ignoring debug parameters.  Process startup is dirty and "
                "DbgIgnoreIfDirty is set");
    } else {
        struct {
            const char* name;
            uint32_t* value;
        } values[] = {
            {"DbgStartupDelay", &g_debug.DbgStartupDelay},
            {"DbgPingDelay", &g_debug.DbgPingDelay},
            {"DbgShutdownDelay", &g_debug.DbgShutdownDelay},
            {"DbgExitDelay", &g_debug.DbgExitDelay},
            {"DbgNackShutdown", &g_debug.DbgNackShutdown},
            {"DbgNackPing", &g_debug.DbgNackPing},
            {"DbgDieOnShutdown", &g_debug.DbgDieOnShutdown},
            {"DbgDieOnPing", &g_debug.DbgDieOnPing},
            {"DbgExitCode", &g_debug.DbgExitCode},
        };
        for (auto& v : values) {
            uint32_t x = 0;
            // A value is overwritten only when its read succeeds.
            if (RegUtilGetDword(key, v.name, &x)) *v.value = x;
        }
    }
    reg::RegCloseKey(key);
}

// Logs each message-box argument, then hands over to OVLFailMessage instead of showing a box.
int NMMessageBoxRedirect(void* hWnd, const char* text, const char* caption, unsigned type) {
    OVLTraceMessage("MessageBox invoked by process or MFC assert.");
    OVLTraceMessage("MessageBox parameters:");
    OVLTraceMessage("\thWnd = %d", static_cast<int>(reinterpret_cast<intptr_t>(hWnd)));
    OVLTraceMessage("\tlpText = \"%s\"", text ? text : "");
    OVLTraceMessage("\tlpCaption = \"%s\"", caption ? caption : "");
    OVLTraceMessage("\tuType = %d", static_cast<int>(type));
    OVLFailMessage("Calling OVLFailMessage.");
}

void NMHookMessageBox() {
    // exchange lets only the first caller install the hook.
    if (g_messageBoxHooked.exchange(true)) return;
    SetMessageBoxHook(&NMMessageBoxRedirect);
}

void NMLostNodeManager() {
    OVLTraceMessage("Process lost communication with the Node Manager.  Commiting Suicide");
    EndProcess(static_cast<int32_t>(ExitCode::NodeManagerPipeLost));
}

// Order matters here. The debug settings are read before the thread starts, so the thread sees
// them settled, and both exit callbacks are registered before any pipe or marker exists. A failure
// to create the thread is only logged, and the process then runs without a responder.
void NMStartResponder(NMRequestCallback callback, const char* registryBase, const char* processName,
                      const char* lastShutdownType) {
    NMHookMessageBox();
    OVLEventMessage0(NODE_EVENT_STARTED, 0, 0);
    NMReadDebugSettings(registryBase, processName, lastShutdownType);
    OVLRegisterExitCallback(&RemoveResponderFilesCallback, nullptr, 0, 0);
    OVLRegisterExitCallback(&AwaitShutdownReplyCallback, nullptr, 1, 0);
    try {
        std::thread(&NMResponderThread, callback).detach();
    } catch (const std::system_error& e) {
        errno = e.code().value();
        OVLErrorMessageErrno("Error creating NMResponderThread");
    }
}
