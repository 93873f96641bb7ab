// Message-mode local pipes. A pipe NAME lives at $PYX_RUNTIME_DIR/pipe/NAME
// as a SOCK_SEQPACKET Unix socket, so one write is one message and a read
// returns one message. A read and a write may run at the same time on two
// threads; two reads, or two writes, are serialised.
//
// Failures return false (or an error code from Open) and leave the Windows
// error number as the thread's last error (PlatformGetLastError()).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/LockObject.h"

// Error numbers the pipe classes report.
constexpr uint32_t PIPE_ERROR_FILE_NOT_FOUND = 2;
constexpr uint32_t PIPE_ERROR_ACCESS_DENIED = 5;
constexpr uint32_t PIPE_ERROR_INVALID_HANDLE = 6;
constexpr uint32_t PIPE_ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t PIPE_ERROR_BAD_NETPATH = 53;
constexpr uint32_t PIPE_ERROR_BROKEN_PIPE = 109;
constexpr uint32_t PIPE_ERROR_PIPE_BUSY = 231;
constexpr uint32_t PIPE_ERROR_MORE_DATA = 234;
constexpr uint32_t PIPE_WAIT_TIMEOUT = 258;
constexpr uint32_t PIPE_ERROR_NONE_MAPPED = 1332;

// Duplex access, overlapped: the open mode both pipe servers use.
constexpr uint32_t PIPE_OPEN_MODE_DUPLEX = 0x40000003;
// Access masks returned by the file probe.
constexpr uint32_t PIPE_GENERIC_READ = 0x80000000;
constexpr uint32_t PIPE_GENERIC_WRITE = 0x40000000;

// Windows error number for an errno of a pipe operation.
uint32_t PipeErrorFromErrno(int err);

class NamedPipe {
public:
    NamedPipe(const char* pipeName, const char* machineName, uint32_t openMode,
              uint32_t defaultTimeoutMs);
    virtual ~NamedPipe();
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

    // Creates (server) or opens (client) the pipe: 0 or an error number.
    virtual uint32_t Open() = 0;

    // One message. A message longer than the buffer fails with
    // PIPE_ERROR_MORE_DATA after filling the buffer (the rest is lost); a
    // peer that went away gives PIPE_ERROR_BROKEN_PIPE; a closed pipe
    // PIPE_ERROR_INVALID_HANDLE.
    bool Read(void* buffer, uint32_t bufferSize, uint32_t* bytesRead);
    bool Write(const void* buffer, uint32_t length);
    // The same, with a failure as a fatal report.
    bool ReadClient(void* buffer, uint32_t bufferSize, uint32_t* bytesRead);
    bool WriteClient(const void* buffer, uint32_t length);

    void Close();
    // Shuts the connection down without closing it, taking no lock: a read
    // or write blocked on it returns and later ones fail. The descriptor
    // stays until Close.
    void Interrupt();
    // Writes one message and closes, under the write lock.
    bool WriteAndClose(const void* buffer, uint32_t length);
    // Whether the pipe is open and its socket still answers.
    bool IsValid();

    // Credential checks standing in for acting as the client: what the
    // connected peer's account may do with the store (3 query and set, 1
    // query only, 0 nothing) and with a file (PIPE_GENERIC_READ and/or
    // PIPE_GENERIC_WRITE, 0). The store has no per-key rights, so the key
    // path does not change the answer. 0 when the peer is unknown.
    int RegistryAccess(const char* keyPath);
    uint32_t FileAccess(const char* filePath);

    const std::string& PipeName() const { return m_pipeName; }
    const std::string& MachineName() const { return m_machineName; }
    // The socket path.
    const std::string& PipePath() const { return m_pipePath; }
    uint32_t OpenMode() const { return m_openMode; }
    uint32_t DefaultTimeout() const { return m_defaultTimeout; }
    uint32_t CreationTick() const { return m_createdTick; }

protected:
    // Holds a pipe lock for a scope unless the calling thread holds it
    // already (then the outer hold stays in charge).
    class Hold {
    public:
        explicit Hold(LockObject& lock)
            : m_lock(lock), m_taken(!lock.IsLockedByCurrentThread() && lock.Lock()) {}
        ~Hold() {
            if (m_taken) m_lock.Unlock();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        LockObject& m_lock;
        bool m_taken;
    };

    // Takes a connected socket; the caller holds the write lock.
    void Attach(int fd) { m_fd = fd; }
    int Fd() const { return m_fd; }
    virtual void OnClosed() {}

    std::string m_pipeName;
    std::string m_machineName;
    std::string m_pipePath;
    LockObject m_readLock;   // "<name>_Read": reads
    LockObject m_writeLock;  // "<name>_Write": writes, open and close

private:
    std::atomic<int> m_fd{-1};  // set under the write lock, cleared under both
    uint32_t m_openMode;
    uint32_t m_defaultTimeout;
    uint32_t m_createdTick;
};
