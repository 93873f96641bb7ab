/*
 * Implements the pipe base over a Unix SOCK_SEQPACKET descriptor. Reads and writes each move one
 * message under separate locks, and errno failures become pipe error numbers left as the thread's
 * last error. Close shuts the socket down before it takes the read lock. The credential probes
 * compare the peer's account with a file's owner, group and mode bits.
 */
#include "hux/NamedPipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "logging/OVL.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/RuntimeDir.h"
#include "platform/UnixSeqPacket.h"

// Unmapped errno values keep their value in the low bits with 0x20000000 set: err 22 gives
// 0x20000016.
uint32_t PipeErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return 0;
        case ENOENT:
        case ECONNREFUSED:
            return PIPE_ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
            return PIPE_ERROR_ACCESS_DENIED;
        case EBADF:
        case ENOTSOCK:
        case ESHUTDOWN:
            return PIPE_ERROR_INVALID_HANDLE;
        case ENOMEM:
        case ENOBUFS:
            return PIPE_ERROR_NOT_ENOUGH_MEMORY;
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
            return PIPE_ERROR_BROKEN_PIPE;
        case EAGAIN:
            return PIPE_ERROR_PIPE_BUSY;
        case ETIMEDOUT:
            return PIPE_WAIT_TIMEOUT;
        default:
            return 0x20000000u | static_cast<uint32_t>(err);
    }
}

namespace {

bool Fail(uint32_t code) {
    PlatformSetLastError(code);
    return false;
}

}  // namespace

// A null pipe name becomes empty, and a null or empty machine name becomes ".".
NamedPipe::NamedPipe(const char* pipeName, const char* machineName, uint32_t openMode,
                     uint32_t defaultTimeoutMs)
    : m_pipeName(pipeName ? pipeName : ""),
      m_machineName(machineName && *machineName ? machineName : "."),
      m_pipePath(::PipePath(m_pipeName)),
      m_readLock(LockObject::kUsageCriticalSection, nullptr, (m_pipeName + "_Read").c_str()),
      m_writeLock(LockObject::kUsageCriticalSection, nullptr, (m_pipeName + "_Write").c_str()),
      m_openMode(openMode),
      m_defaultTimeout(defaultTimeoutMs),
      m_createdTick(GetTickCount()) {}

NamedPipe::~NamedPipe() {
    Close();
}

bool NamedPipe::Read(void* buffer, uint32_t bufferSize, uint32_t* bytesRead) {
    Hold lk(m_readLock);
    if (bytesRead) *bytesRead = 0;
    if (m_fd < 0) return Fail(PIPE_ERROR_INVALID_HANDLE);
    size_t got = 0;
    bool truncated = false, eof = false;
    int rc = SeqPacketReceive(m_fd, buffer, bufferSize, &got, &truncated, &eof);
    if (rc != 0) return Fail(PipeErrorFromErrno(rc));
    if (eof) return Fail(PIPE_ERROR_BROKEN_PIPE);
    // The count is set before the truncation check, so a read that fails with PIPE_ERROR_MORE_DATA
    // still reports the bytes that filled the buffer.
    if (bytesRead) *bytesRead = static_cast<uint32_t>(got);
    if (truncated) return Fail(PIPE_ERROR_MORE_DATA);
    return true;
}

bool NamedPipe::Write(const void* buffer, uint32_t length) {
    Hold lk(m_writeLock);
    if (m_fd < 0) return Fail(PIPE_ERROR_INVALID_HANDLE);
    int rc = SeqPacketSend(m_fd, buffer, length);
    if (rc != 0) return Fail(PipeErrorFromErrno(rc));
    return true;
}

bool NamedPipe::ReadClient(void* buffer, uint32_t bufferSize, uint32_t* bytesRead) {
    if (!Read(buffer, bufferSize, bytesRead))
        OVLFailMessageLastError("ReadClient error on %s.", m_pipePath.c_str());
    return true;
}

bool NamedPipe::WriteClient(const void* buffer, uint32_t length) {
    if (!Write(buffer, length))
        OVLFailMessageLastError("WriteClient error on %s.", m_pipePath.c_str());
    return true;
}

void NamedPipe::Close() {
    Hold wl(m_writeLock);
    if (m_fd >= 0) {
        // close() does not wake a thread blocked in a read; shutdown does,
        // and the read lock then tells us it has left.
        shutdown(m_fd, SHUT_RDWR);
        // Taken after the shutdown so a blocked reader can return and release it; taking it first
        // would wait on that reader indefinitely.
        Hold rl(m_readLock);
        close(m_fd);
        m_fd = -1;
    }
    OnClosed();
}

void NamedPipe::Interrupt() {
    int fd = m_fd;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

bool NamedPipe::WriteAndClose(const void* buffer, uint32_t length) {
    // Holding the write lock across Write and Close keeps other writers out between them; the
    // nested holds inside see it taken and leave the release to this one.
    Hold lk(m_writeLock);
    bool ok = Write(buffer, length);
    // Close may overwrite the last error, so the write's error is saved and then restored.
    uint32_t err = PlatformGetLastError();
    Close();
    if (!ok) PlatformSetLastError(err);
    return ok;
}

bool NamedPipe::IsValid() {
    int fd = m_fd;
    if (fd < 0) return Fail(PIPE_ERROR_INVALID_HANDLE);
    int type = 0;
    socklen_t len = sizeof type;
    // SO_TYPE is queried only to see whether the descriptor still names a live socket.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return Fail(PipeErrorFromErrno(errno));
    return true;
}

uint32_t NamedPipe::FileAccess(const char* filePath) {
    Hold lk(m_writeLock);
    PeerCredentials cred;
    if (m_fd < 0 || GetPeerCredentials(m_fd, &cred) != 0 || filePath == nullptr) return 0;
    struct stat st {};
    if (stat(filePath, &st) != 0) return 0;
    unsigned mode;
    // Picks the owner, group or other permission triple by the peer's uid and gid; for st_mode
    // 0640 the owner gets 6, the group 4 and others 0.
    if (cred.uid == 0) {
        mode = 06;  // root reads and writes any file
    } else if (cred.uid == st.st_uid) {
        mode = (st.st_mode >> 6) & 07;
    } else if (UserInGroup(cred.uid, cred.gid, st.st_gid)) {
        mode = (st.st_mode >> 3) & 07;
    } else {
        mode = st.st_mode & 07;
    }
    uint32_t access = 0;
    // Write is granted only together with read, so a triple of 2 alone yields 0.
    if (mode & 04) {
        access = PIPE_GENERIC_READ;
        if (mode & 02) access |= PIPE_GENERIC_WRITE;
    }
    return access;
}

int NamedPipe::RegistryAccess(const char* keyPath) {
    Hold lk(m_writeLock);
    if (keyPath == nullptr) return 0;
    // Every key gets the answer for the store's file: read and write map to 3, read alone to 1.
    uint32_t access = FileAccess(reg::RegStorePath().c_str());
    if (access == (PIPE_GENERIC_READ | PIPE_GENERIC_WRITE)) return 3;
    return access == PIPE_GENERIC_READ ? 1 : 0;
}
