// The client end of a pipe, and a holder that owns one for a caller.
#pragma once

#include <memory>

#include "hux/NamedPipe.h"

class NamedPipeClient : public NamedPipe {
public:
    NamedPipeClient(const char* pipeName, const char* machineName, uint32_t openMode,
                    uint32_t defaultTimeoutMs);

    // Up to 5 attempts to reach the pipe, pausing between them while the
    // server is busy: 0 or the last error. Only the local machine (".", the
    // host's own name or an empty name) is reachable.
    uint32_t Open() override;

    // Opens the pipe for a caller. A failure is a fatal report unless quiet,
    // when it returns false.
    bool Connect(bool quiet);
};

// Owns one client end for (pipe name, machine name); Release closes it.
class NamedPipeClientHolder {
public:
    NamedPipeClientHolder(const char* pipeName, const char* machineName);
    ~NamedPipeClientHolder();
    NamedPipeClient* Get() const { return m_client.get(); }
    NamedPipeClient* operator->() const { return m_client.get(); }
    void Release();

private:
    std::unique_ptr<NamedPipeClient> m_client;
};
