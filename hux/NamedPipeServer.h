// The server end of a pipe: waits for a client, checks its credentials and
// learns its account name. Instances of one name in this process share one
// listening socket, which stays bound while any of them waits.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hux/NamedPipe.h"

// Who may connect: uid 0, the service's own account, and members of an
// optional group. Stands in for the pipe's access list.
struct PipeAccessPolicy {
    bool allowRoot = true;
    uid_t serviceUid = 0;
    bool hasGroup = false;
    gid_t group = 0;
};
// Root and the process's effective uid.
PipeAccessPolicy DefaultPipeAccessPolicy();
// The policy new pipe servers start with (process-wide).
void SetPipeAccessPolicy(const PipeAccessPolicy& policy);
PipeAccessPolicy GetPipeAccessPolicy();

struct PipeEndpoint;
class NamedPipeServer;

// The per-client callback: runs on its own thread and owns the instance.
using NamedPipeCallback = std::function<void(std::unique_ptr<NamedPipeServer>)>;

class NamedPipeServer : public NamedPipe {
public:
    NamedPipeServer(const char* pipeName, uint32_t outBufferSize, uint32_t inBufferSize,
                    uint32_t defaultTimeoutMs, uint32_t openMode, uint32_t maxInstances);
    ~NamedPipeServer() override;

    // Binds (or shares) the listening socket and blocks until an admitted
    // client is connected. Clients the policy refuses, and clients whose
    // account cannot be named, are dropped with a log line and the wait goes
    // on. Fails when the socket cannot be bound or the wait is stopped.
    uint32_t Open() override;
    // Ends a wait in Open of every instance of this name that shares the
    // listening socket with this one (used when a listener stops).
    void StopWaiting();

    const std::string& ClientUserName() const { return m_clientUserName; }
    uid_t ClientUid() const { return m_clientUid; }
    pid_t ClientPid() const { return m_clientPid; }

    void SetAccessPolicy(const PipeAccessPolicy& policy) { m_policy = policy; }
    const PipeAccessPolicy& AccessPolicy() const { return m_policy; }

    uint32_t m_dwUserValue = 0;
    NamedPipeCallback m_pCallback;

    uint32_t OutBufferSize() const { return m_outBufferSize; }
    uint32_t InBufferSize() const { return m_inBufferSize; }
    uint32_t MaxInstances() const { return m_maxInstances; }
    bool IsOpened() const { return m_opened; }

private:
    friend class NamedPipeListener;
    uint32_t BindEndpoint();
    // After StopWaiting and once no thread waits in Open: closes the
    // listening socket and removes its path.
    void CloseEndpoint();
    void OnClosed() override;
    bool Admit(int fd);

    std::string m_clientUserName;
    uid_t m_clientUid = static_cast<uid_t>(-1);
    pid_t m_clientPid = 0;
    PipeAccessPolicy m_policy;
    uint32_t m_outBufferSize;
    uint32_t m_inBufferSize;
    uint32_t m_maxInstances;
    bool m_singleClient = false;
    bool m_opened = false;
    bool m_counted = false;  // holds one of the endpoint's instance slots
    std::shared_ptr<PipeEndpoint> m_endpoint;
};
