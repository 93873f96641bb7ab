/*
 * Opens the client end of a local pipe by connecting to its socket path, retrying only while the
 * server reports busy. It also wraps one client in an owning holder whose Release closes and frees
 * it.
 */
#include "hux/NamedPipeClient.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "logging/OVL.h"
#include "platform/LastError.h"
#include "platform/UnixSeqPacket.h"

namespace {

bool IsLocalMachine(const std::string& machine) {
    if (machine.empty() || machine == "." || machine == "localhost") return true;
    char host[256] = {};
    // gethostname gets one byte less than the buffer, so the zeroed last byte keeps the name
    // terminated.
    return gethostname(host, sizeof host - 1) == 0 && machine == host;
}

// Pause between attempts while every instance is busy; the server's default
// time-out bounds it when the caller gave none.
constexpr uint32_t kBusyPauseMs = 100;

}  // namespace

NamedPipeClient::NamedPipeClient(const char* pipeName, const char* machineName, uint32_t openMode,
                                 uint32_t defaultTimeoutMs)
    : NamedPipe(pipeName, machineName, openMode, defaultTimeoutMs) {}

uint32_t NamedPipeClient::Open() {
    // Open runs under the write lock, which meets Attach's precondition; an already open pipe
    // returns 0 at once.
    Hold lk(m_writeLock);
    if (Fd() >= 0) return 0;
    if (!IsLocalMachine(MachineName())) {
        // Pipes of other machines are not reachable here.
        PlatformSetLastError(PIPE_ERROR_BAD_NETPATH);
        return PIPE_ERROR_BAD_NETPATH;
    }
    uint32_t last = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        int fd = -1;
        int err = SeqPacketConnect(PipePath(), &fd);
        if (err == 0) {
            Attach(fd);
            return 0;
        }
        last = PipeErrorFromErrno(err);
        // Any error other than busy ends the attempts immediately.
        if (last != PIPE_ERROR_PIPE_BUSY) break;
        // A nonzero default below 100 ms shortens the pause: 30 gives 30 ms pauses, and 0 gives
        // 100 ms.
        uint32_t pause = DefaultTimeout() != 0 && DefaultTimeout() < kBusyPauseMs ? DefaultTimeout()
                                                                                  : kBusyPauseMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    PlatformSetLastError(last);
    return last;
}

bool NamedPipeClient::Connect(bool quiet) {
    if (Open() == 0) return true;
    if (quiet) return false;
    OVLFailMessageLastError("Unable to CreateFile connection to %s.", PipePath().c_str());
}

// The holder's client has a default time-out of 0, so its busy pauses are 100 ms.
NamedPipeClientHolder::NamedPipeClientHolder(const char* pipeName, const char* machineName)
    : m_client(std::make_unique<NamedPipeClient>(pipeName, machineName, PIPE_OPEN_MODE_DUPLEX, 0)) {
}

NamedPipeClientHolder::~NamedPipeClientHolder() {
    Release();
}

void NamedPipeClientHolder::Release() {
    // m_client is checked first, so a second Release finds no client and does nothing.
    if (m_client) m_client->Close();
    m_client.reset();
}
