// The monitor command server: operators' tools connect to the command pipe
// "<node>\<process>CmdPipe", each connection gets a session and a thread
// that prompts, reads one command line per message, runs it through a fresh
// Reader and sends the output back. Sessions may also schedule command lines
// for later or repeated runs on the server's schedule thread, driven by the
// bucketed timer service.
//
// Wire format (message mode). Request: bytes 0 and 1 are not read, the
// command line follows from byte 2, ended by a zero byte; at most 4097
// bytes. Reply: pieces of at most 4096 bytes of text, each followed by a
// zero byte in the same message. After a line: its direct output, the
// collected error text, an empty message, then the prompt ">>>>".
//
// Locks: a session's command lock is held while a line runs for it; the
// session list lock is only ever held briefly and takes no other lock; the
// "ScheduledRequest" lock takes at most the timer service's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/LockObject.h"

class NamedPipeServer;
class MonitorScheduledRequest;

// Something a session owns for its commands (its registry shell).
class MonitorSessionAttachment {
public:
    virtual ~MonitorSessionAttachment() = default;
};

class MonitorSession : public std::enable_shared_from_this<MonitorSession> {
public:
    MonitorSession(uint32_t threadId, std::string userName, std::unique_ptr<NamedPipeServer> pipe,
                   std::string nodeName, std::string processName);
    ~MonitorSession();
    MonitorSession(const MonitorSession&) = delete;
    MonitorSession& operator=(const MonitorSession&) = delete;

    const std::string& NodeName() const { return m_nodeName; }
    const std::string& ProcessName() const { return m_processName; }
    const std::string& UserName() const { return m_userName; }
    uint32_t ThreadId() const { return m_threadId; }

    // The connection ends after the current line's reply and the next prompt.
    void RequestDrop() { m_dropRequested.store(true); }
    bool DropRequested() const { return m_dropRequested.load(); }

    LockObject& CommandLock() { return m_commandLock; }

    // One message: the text and a zero byte. False when the pipe is gone.
    bool SendMessage(const char* text, size_t length);
    // Reads one request message.
    bool Read(void* buffer, uint32_t size, uint32_t* bytesRead);
    // Closes the connection now (the session may outlive it briefly).
    void ClosePipe();
    // Wakes a read blocked on the connection (teardown).
    void InterruptPipe();

    MonitorSessionAttachment* RegistryShell() const { return m_registryShell.get(); }
    void SetRegistryShell(std::unique_ptr<MonitorSessionAttachment> shell) {
        m_registryShell = std::move(shell);
    }

private:
    std::string m_nodeName;
    std::string m_processName;
    uint32_t m_threadId;
    std::string m_userName;
    std::unique_ptr<NamedPipeServer> m_pipe;
    std::atomic<bool> m_dropRequested{false};
    LockObject m_commandLock;  // "SessionCommandLock"
    std::unique_ptr<MonitorSessionAttachment> m_registryShell;
};

// Creates a session's registry shell (installed by the registry shell's
// library; none by default): session, node name, process name.
using MonitorShellFactory = std::function<std::unique_ptr<MonitorSessionAttachment>(
    MonitorSession&, const std::string&, const std::string&)>;
void SetMonitorShellFactory(MonitorShellFactory factory);

// Sends text to a session in messages of at most 4096 bytes, and to the log
// (one line per line of text) when trace is set or there is no live session.
void MonitorSessionPrint(MonitorSession* session, const char* text, bool trace);
inline void MonitorSessionPrint(MonitorSession* session, const std::string& text, bool trace) {
    MonitorSessionPrint(session, text.c_str(), trace);
}

class MonitorServer {
public:
    static constexpr uint32_t kRequestSize = 4097;
    static constexpr size_t kReplyPiece = 4096;

    // Starts the server once: the command pipe's listener and the schedule
    // thread. The node name is the registry base after its first backslash.
    static void Init(const char* registryBase, const char* processName);
    static bool IsInitialized();
    // Stops the listener, ends every session, deletes every scheduled
    // request and the schedule thread. The process never calls it; tests do.
    static void Shutdown();

    static std::string PipeName();
    // Returns once clients can connect.
    static void WaitUntilListening();

    // Runs one line for a session (or none: output to the log).
    static void ExecuteCommandLine(MonitorSession* session, const char* line);

    // Scheduling. Add gives the request its id and hands it to the timer
    // service after delaySeconds.
    static int32_t AddScheduledRequest(MonitorScheduledRequest* request, uint32_t delaySeconds);
    static void AddExecuteRequest(MonitorScheduledRequest* request);
    // id, or -1 for all: true when a request was queued or executing and was
    // only marked for deletion after its run.
    static bool CancelSchedule(int32_t id);
    static void ListSchedule(MonitorSession* session);
    static size_t ScheduledRequestCount();
    // Whether the request waits in the timer service for its next run.
    static bool IsRequestPending(int32_t id);
    // The time the scheduler reads: the timer service's clock in seconds
    // since 1970 (the wall clock before the service runs).
    static int64_t CurrentTime();

    static size_t SessionCount();
};
