/*
 * Implements server pipe instances over Unix seqpacket sockets. A process-wide map keyed by pipe
 * path holds weak references to PipeEndpoint objects, so instances of one path share one listening
 * socket while any of them holds it. A live counter under the endpoint's lock caps how many
 * instances are connected at once. Open reserves a slot, then accepts connections and runs Admit
 * on each until one passes the access policy; OnClosed gives the slot back. A process-wide policy,
 * guarded by its own mutex, is copied into each new server at construction.
 */
#include "hux/NamedPipeServer.h"

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "logging/OVL.h"
#include "platform/LastError.h"
#include "platform/UnixSeqPacket.h"

// One listening socket per pipe path in this process, shared by every
// instance that waits on it; `live` counts connected instances.
struct PipeEndpoint {
    SeqPacketListener listener;
    std::mutex lock;
    std::condition_variable cv;
    uint32_t live = 0;
    bool stopped = false;
};

namespace {

std::mutex g_policyLock;
// Built during static initialisation, so this copy holds the effective uid at that time.
PipeAccessPolicy g_policy = DefaultPipeAccessPolicy();

std::mutex g_endpointsLock;
std::map<std::string, std::weak_ptr<PipeEndpoint>> g_endpoints;

std::shared_ptr<PipeEndpoint> AcquireEndpoint(const std::string& path, int* err) {
    std::lock_guard<std::mutex> lk(g_endpointsLock);
    auto it = g_endpoints.find(path);
    if (it != g_endpoints.end()) {
        // An expired entry falls through, and a fresh endpoint is bound and replaces it in the
        // map.
        if (std::shared_ptr<PipeEndpoint> ep = it->second.lock()) {
            *err = 0;
            return ep;
        }
    }
    auto ep = std::make_shared<PipeEndpoint>();
    // On a bind failure the map is left untouched and err carries the errno.
    if ((*err = ep->listener.Bind(path)) != 0) return nullptr;
    g_endpoints[path] = ep;
    return ep;
}

}  // namespace

PipeAccessPolicy DefaultPipeAccessPolicy() {
    PipeAccessPolicy p;
    p.allowRoot = true;
    p.serviceUid = geteuid();
    return p;
}

void SetPipeAccessPolicy(const PipeAccessPolicy& policy) {
    std::lock_guard<std::mutex> lk(g_policyLock);
    g_policy = policy;
}

PipeAccessPolicy GetPipeAccessPolicy() {
    std::lock_guard<std::mutex> lk(g_policyLock);
    return g_policy;
}

NamedPipeServer::NamedPipeServer(const char* pipeName, uint32_t outBufferSize,
                                 uint32_t inBufferSize, uint32_t defaultTimeoutMs,
                                 uint32_t openMode, uint32_t maxInstances)
    : NamedPipe(pipeName, ".", openMode, defaultTimeoutMs),
      m_policy(GetPipeAccessPolicy()),
      m_outBufferSize(outBufferSize),
      m_inBufferSize(inBufferSize),
      m_maxInstances(maxInstances == 0 ? 1 : maxInstances) {}

NamedPipeServer::~NamedPipeServer() {
    Close();
}

uint32_t NamedPipeServer::BindEndpoint() {
    // Keeps an endpoint already held, including one copied in from a listener template.
    if (m_endpoint) return 0;
    int err = 0;
    m_endpoint = AcquireEndpoint(PipePath(), &err);
    return m_endpoint ? 0 : PipeErrorFromErrno(err);
}

void NamedPipeServer::StopWaiting() {
    if (!m_endpoint) return;
    {
        std::lock_guard<std::mutex> lk(m_endpoint->lock);
        m_endpoint->stopped = true;
    }
    m_endpoint->cv.notify_all();
    // Shutting the socket down wakes threads already inside Accept; the flag and notify wake those
    // still waiting for a slot.
    m_endpoint->listener.Shutdown();
}

void NamedPipeServer::CloseEndpoint() {
    if (!m_endpoint) return;
    {
        std::lock_guard<std::mutex> lk(g_endpointsLock);
        auto it = g_endpoints.find(PipePath());
        // Erases the entry only if it still points at this endpoint, so a newer endpoint bound for
        // the same path stays listed.
        if (it != g_endpoints.end() && it->second.lock() == m_endpoint) g_endpoints.erase(it);
    }
    m_endpoint->listener.Close();
}

bool NamedPipeServer::Admit(int fd) {
    PeerCredentials cred;
    if (int rc = GetPeerCredentials(fd, &cred)) {
        OVLTraceMessage("Pipe %s: client credentials unavailable (errno %d); connection dropped.",
                        PipeName().c_str(), rc);
        return false;
    }
    // With the default policy and a service uid of 1000, only uids 0 and 1000 pass; group
    // membership counts only when hasGroup is set.
    bool allowed = (m_policy.allowRoot && cred.uid == 0) || cred.uid == m_policy.serviceUid ||
                   (m_policy.hasGroup && UserInGroup(cred.uid, cred.gid, m_policy.group));
    if (!allowed) {
        OVLTraceMessage("Pipe %s: client uid %u (pid %d) is not allowed; connection refused.",
                        PipeName().c_str(), unsigned(cred.uid), int(cred.pid));
        return false;
    }
    std::string user;
    if (int rc = LookupUserName(cred.uid, &user)) {
        OVLTraceMessage(
            "Pipe %s: no account name for client uid %u (error %d); connection dropped.",
            PipeName().c_str(), unsigned(cred.uid), rc);
        return false;
    }
    m_clientUserName = user;
    m_clientUid = cred.uid;
    m_clientPid = cred.pid;
    return true;
}

uint32_t NamedPipeServer::Open() {
    Hold lk(m_writeLock);
    // An instance that already has a descriptor returns success without accepting again.
    if (Fd() >= 0) return 0;
    m_clientUserName.clear();
    if (uint32_t rc = BindEndpoint()) {
        PlatformSetLastError(rc);
        return rc;
    }
    PipeEndpoint& ep = *m_endpoint;
    {
        // Beyond the instance limit further clients wait in the backlog.
        std::unique_lock<std::mutex> el(ep.lock);
        // With a limit of 255, a 256th instance waits here until an OnClosed lowers live or the
        // endpoint is stopped.
        ep.cv.wait(el, [&] { return ep.live < m_maxInstances || ep.stopped; });
        if (ep.stopped) {
            PlatformSetLastError(PIPE_ERROR_INVALID_HANDLE);
            return PIPE_ERROR_INVALID_HANDLE;
        }
        ++ep.live;
        m_counted = true;
    }
    m_opened = true;
    for (;;) {
        int fd = -1;
        if (int err = ep.listener.Accept(&fd)) {
            uint32_t rc = PipeErrorFromErrno(err);
            // Gives back the slot taken above, since no client was attached.
            OnClosed();
            PlatformSetLastError(rc);
            return rc;
        }
        if (Admit(fd)) {
            Attach(fd);
            return 0;
        }
        // A refused connection is closed and the next one is accepted, keeping the same slot.
        close(fd);
    }
}

void NamedPipeServer::OnClosed() {
    // m_counted makes repeat calls no-ops, so live drops once per slot taken.
    if (!m_counted) return;
    m_counted = false;
    {
        std::lock_guard<std::mutex> el(m_endpoint->lock);
        --m_endpoint->live;
    }
    m_endpoint->cv.notify_all();
}
