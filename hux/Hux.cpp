/*
 * Implements the public HUX calls over two transports: TCP, through the Tcp* helpers, and a
 * same-machine link (QuxConnection), chosen when the remote address is local and TCP only is not
 * requested. Initialization is reference counted under g_initLock. Each call finds the control
 * block for its handle as a HuxBlockLock. For same-machine operations that may block, the lock is
 * released while an added reference keeps the block, and the block is looked up again afterwards;
 * if it is gone by then, the call returns HUX_E_CLOSED. Failures on a connection break it through
 * HuxBreakConnection, and every public status passes through HuxReturn.
 */
#include "hux/Hux.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "hux/HuxDns.h"
#include "hux/HuxGlobalState.h"
#include "hux/HuxQosLink.h"
#include "hux/HuxStatus.h"
#include "hux/HuxTrace.h"
#include "hux/QuxConnection.h"
#include "hux/QuxListener.h"
#include "platform/NamedMutex.h"

using namespace hux;

namespace {

std::mutex g_initLock;
// Counts successful initializations. Only the first does the setup and only the matching last
// HUXCleanup tears it down.
std::atomic<int> g_refs{0};

int Ret(uint32_t status) {
    return static_cast<int>(HuxReturn(status));
}

bool Initialized() {
    return g_refs.load() > 0;
}

// A same-machine connection as the control block holds it.
class QuxEndpoint final : public HuxLinkEndpoint {
public:
    explicit QuxEndpoint(std::unique_ptr<QuxConnection> c) : conn(std::move(c)) {}
    // Stopping the endpoint breaks the link with the local-closed status.
    void Stop() override { conn->Break(HUX_E_QUX_LOCAL_CLOSED); }
    std::unique_ptr<QuxConnection> conn;
};

// Null when the block has no same-machine endpoint. The cast expects a QuxEndpoint, so callers
// reach this only after rejecting listen blocks, which hold a QuxListenSide instead.
QuxConnection* QuxOf(HuxControlBlock* cb) {
    auto* ep = static_cast<QuxEndpoint*>(cb->m_quxLocal.get());
    return ep ? ep->conn.get() : nullptr;
}

// The peer of a same-machine link went away: tell the user. The link itself
// still hands out what the peer queued before its receive reports the end.
std::function<void()> QuxBrokenNotice(uint32_t h) {
    // Captures only the handle and finds the block again on a system-pool thread, so the notice
    // does nothing if the block was closed in the meantime.
    return [h] {
        HuxGlobal().systemPool.Queue([h] {
            HuxBlockLock b = HuxFindBlock(h);
            if (b && b->m_userEvent != nullptr) b->m_userEvent->Set();
        });
    };
}

QuxHandleSource BlockHandles() {
    // fetch_add returns the old counter value, so a counter at 5 hands out 6.
    return [] { return static_cast<int>(HuxGlobal().nextHandle.fetch_add(1) + 1); };
}

void LockConnectMutex() {
    // Waits without a timeout; any result other than Acquired is a fatal failure.
    if (HuxGlobal().connectDisconnectMutex->Lock(HUX_INFINITE) != NamedMutex::WaitResult::Acquired)
        OVLFailMessage("CMutexLock::Lock failed.");
}
void UnlockConnectMutex() {
    if (!HuxGlobal().connectDisconnectMutex->Unlock()) OVLFailMessage("CMutexLock::Unlock failed.");
}

// The same-machine side of a listen endpoint: connections set up by the
// listener join the endpoint's queue.
class QuxListenSide final : public HuxLinkEndpoint, public QuxAcceptQueue {
public:
    explicit QuxListenSide(HuxControlBlock* listen) : m_listen(listen) {}
    void Stop() override {
        if (m_listener) m_listener->Stop();
    }
    // Runs under the listen block's queue lock. It refuses when the queue already holds
    // HUX_LISTEN_QUEUE_MAX blocks. Otherwise it calls respond, and only if respond returns 0
    // builds a block named by the connection's handle with the listen block's QoS, starts its
    // heartbeat, marks it ready, queues it and wakes any accept.
    uint32_t Offer(std::unique_ptr<QuxConnection>& connection,
                   const std::function<uint32_t()>& respond) override {
        std::lock_guard<std::recursive_mutex> ql(m_listen->m_queueLock);
        if (m_listen->m_listenQueue.size() >= HUX_LISTEN_QUEUE_MAX) {
            HuxTrace(HUX_TRACE_INFO, "HUX %d: No room on listen queue for connection %d.",
                     m_listen->m_handle, connection->Handle());
            return HUX_E_LISTEN_QUEUE_FULL;
        }
        // A failed response leaves the connection with the caller and queues nothing.
        if (uint32_t rc = respond(); rc != 0) return rc;
        auto cb = std::make_unique<HuxControlBlock>(static_cast<uint32_t>(connection->Handle()),
                                                    m_listen->m_qos);
        cb->m_transport = HUX_TRANSPORT_QUX;
        connection->SetUserEvent(QuxBrokenNotice(cb->m_handle));
        cb->m_quxLocal = std::make_unique<QuxEndpoint>(std::move(connection));
        StartHeartbeatThread(cb.get());
        cb->m_ready = 1;
        // The queue holds the raw pointer; ownership leaves the unique_ptr here.
        m_listen->m_listenQueue.push_back(cb.release());
        m_listen->m_evAccept.Set();
        return 0;
    }
    void ListenerEnded(uint32_t) override { m_listen->m_evQuxListenDone.Set(); }

    std::unique_ptr<QuxListener> m_listener;

private:
    HuxControlBlock* m_listen;
};

// The link is given the block's own handle, so both sides name the connection by the same number.
// If the connect fails, the unique_ptr destroys the block before it is ever linked.
uint32_t QuxConnect(const sockaddr_in& remote, HuxEvent* userEvent, uint32_t timeoutMs,
                    const HUX_QOS& qos, uint32_t* out) {
    std::unique_ptr<HuxControlBlock> cb = HuxCreateControlBlock(qos);
    const uint32_t h = cb->m_handle;
    QuxConnectArgs a;
    a.remotePort = ntohs(remote.sin_port);
    a.timeoutMs = timeoutMs;
    a.newHandle = [h] { return static_cast<int>(h); };
    a.onBroken = QuxBrokenNotice(h);
    a.lock = LockConnectMutex;
    a.unlock = UnlockConnectMutex;
    std::unique_ptr<QuxConnection> conn;
    if (uint32_t rc = QuxConnection::Connect(a, &conn); rc != 0) return rc;
    cb->m_transport = HUX_TRANSPORT_QUX;
    cb->m_quxLocal = std::make_unique<QuxEndpoint>(std::move(conn));
    cb->m_remoteAddr = remote;
    StartHeartbeatThread(cb.get());
    cb->m_userEvent = userEvent;
    cb->m_ready = 1;
    *out = h;
    // Linking comes last, so the handle becomes findable only after the block is ready.
    HuxLinkBlock(cb.release());
    return 0;
}

int InitializeCommon(const char* registryBase, HuxStartStopCallback callback, uint32_t maxThreads,
                     uint32_t concurrentThreads, int policy) {
    std::lock_guard<std::mutex> l(g_initLock);
    // fetch_add returns the old count, so only the call that raises it from 0 to 1 initializes;
    // later calls succeed at once.
    if (g_refs.fetch_add(1) + 1 > 1) return Ret(0);
    HuxInstallTcpHooks();
    uint32_t rc = HuxGlobalInitialize(callback, maxThreads, concurrentThreads, policy != 0);
    // A null base skips the priority table.
    if (rc == 0 && registryBase != nullptr) {
        rc = HuxReadPriorityTableFromStore(registryBase);
        if (rc != 0) HuxGlobalCleanup();
    }
    // A failed first initialization takes its count back, so the library stays uninitialized and a
    // later call can try again.
    if (rc != 0) g_refs.fetch_sub(1);
    return Ret(rc);
}

// Finds a connection for a packet operation: the block with its lock, or
// the status to return.
uint32_t FindConnection(HUXHANDLE handle, HuxBlockLock* out) {
    if (!Initialized()) return HUX_E_NOT_INITIALIZED;
    *out = HuxFindBlock(static_cast<uint32_t>(handle));
    if (!*out) return HUX_E_UNKNOWN_HANDLE;
    // A listen block is refused as not connected, and a broken connection returns its stored break
    // reason.
    if ((*out)->IsListen()) return HUX_WSAENOTCONN;
    if (!(*out)->IsConnected()) return (*out)->m_breakReason.load();
    return 0;
}

int ConnectCommon(const sockaddr_in* local, const sockaddr_in* remote, int heartbeat,
                  HuxEvent* userEvent, uint32_t timeoutMs, HUXHANDLE* out, uint32_t options,
                  const HUX_QOS* qos, bool tcpAlways) {
    if (!Initialized()) return Ret(HUX_E_NOT_INITIALIZED);
    // *out is cleared only after both pointers have been checked, so a null out is never written.
    if (out == nullptr || remote == nullptr) return Ret(HUX_WSAEFAULT);
    *out = HUX_NO_HANDLE;
    if (uint32_t rc = HuxValidateQos(qos); rc != 0) return Ret(rc);
    uint32_t handle = 0;
    uint32_t rc = 0;
    // The same-machine path needs all three conditions. It gets the normalized QoS, while
    // TcpConnect is given the caller's QoS as passed.
    if (!tcpAlways && !(options & HUX_OPTION_TCP_ONLY) && IsLocalAddress(*remote)) {
        HUX_QOS normalized;
        HuxNormalizeQos(qos, HuxGlobal().priorities, &normalized);
        rc = QuxConnect(*remote, userEvent, timeoutMs, normalized, &handle);
    } else {
        rc = TcpConnect(local, *remote, heartbeat, userEvent, timeoutMs, options, qos, &handle);
    }
    if (rc == 0) *out = static_cast<HUXHANDLE>(handle);
    return Ret(rc);
}

uint32_t SendCommon(HUXHANDLE handle, const uint8_t* packet, uint32_t bytes) {
    HuxBlockLock b;
    if (uint32_t rc = FindConnection(handle, &b); rc != 0) return rc;
    HuxControlBlock* cb = b.get();
    // A TCP send stays under the block lock for the whole call.
    if (cb->m_transport == HUX_TRANSPORT_TCP) return TcpSendPacket(b, packet, bytes);
    if (cb->m_transport != HUX_TRANSPORT_QUX)
        OVLFailMessage("HUX %d: Invalid transport type in HUXSend.", handle);
    QuxConnection* conn = QuxOf(cb);
    // The reference keeps the block alive while the lock is released for the send. The lookup
    // afterwards can find the block closed, in which case the send's own result is dropped in
    // favour of HUX_E_CLOSED.
    HuxAddReference(cb);
    b.Release();
    uint32_t rc = conn->Send(packet);
    b = HuxFindBlock(static_cast<uint32_t>(handle));
    if (!b) return HUX_E_CLOSED;
    HuxDropReference(b.get());
    // Only a successful send is counted, using the byte count the caller supplied.
    if (rc == 0) {
        HuxCountSent(b.get(), bytes);
        return 0;
    }
    return HuxBreakConnection(b.get(), rc);
}

}  // namespace

int HuxReferenceCount() {
    return g_refs.load();
}

int HUXInitialize(HuxStartStopCallback callback, uint32_t maxThreads, uint32_t concurrentThreads,
                  int appSupportsPolicyQos) {
    return InitializeCommon(nullptr, callback, maxThreads, concurrentThreads, appSupportsPolicyQos);
}

int HUXInitializeEx(const char* registryBase, HuxStartStopCallback callback, uint32_t maxThreads,
                    uint32_t concurrentThreads, int appSupportsPolicyQos) {
    // A null base becomes an empty string, so this entry always goes on to read the priority
    // table.
    return InitializeCommon(registryBase != nullptr ? registryBase : "", callback, maxThreads,
                            concurrentThreads, appSupportsPolicyQos);
}

int HUXCleanup() {
    std::lock_guard<std::mutex> l(g_initLock);
    if (g_refs.load() == 0) return Ret(HUX_E_NOT_INITIALIZED);
    // fetch_sub returns the old count, so only the call that brings it to 0 cleans up.
    if (g_refs.fetch_sub(1) - 1 > 0) return Ret(0);
    HuxGlobalCleanup();
    return Ret(0);
}

int HUXListen(const sockaddr_in* local, HUXHANDLE* out, uint32_t options, const HUX_QOS* qos) {
    if (!Initialized()) return Ret(HUX_E_NOT_INITIALIZED);
    if (out == nullptr) return Ret(HUX_WSAEFAULT);
    *out = HUX_NO_HANDLE;
    if (uint32_t rc = HuxValidateQos(qos); rc != 0) return Ret(rc);
    HUX_QOS normalized;
    HuxNormalizeQos(qos, HuxGlobal().priorities, &normalized);
    // The block is held as a raw pointer from here: on failure HuxDestroyBlock disposes of it, and
    // on success HuxLinkBlock takes it.
    HuxControlBlock* cb = HuxCreateControlBlock(normalized).release();
    cb->m_isListen = 1;
    cb->m_listenActive = 1;
    cb->m_transport = HUX_TRANSPORT_TCP;
    if (options & HUX_OPTION_TCP_ONLY) cb->m_options |= HUX_OPT_TCP_ONLY;
    // With no local address given, the listen address is all zeros apart from the family.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    uint32_t rc = TCPListen(cb, local != nullptr ? *local : any);
    if (rc == 0 && !(options & HUX_OPTION_TCP_ONLY)) {
        auto side = std::make_unique<QuxListenSide>(cb);
        QuxListenArgs a;
        // The same-machine listener uses the port read from m_localAddr after TCPListen, so it
        // listens under the same port number as the TCP side.
        a.port = ntohs(cb->m_localAddr.sin_port);
        a.handle = static_cast<int>(cb->m_handle);
        a.queue = side.get();
        a.newHandle = BlockHandles();
        // The done event is reset before Start, so a later wait observes only this listener's end.
        cb->m_evQuxListenDone.Reset();
        rc = QuxListener::Start(a, &side->m_listener);
        if (rc == 0) cb->m_quxListenStarted = true;
        // The side moves into the block whether or not Start succeeded.
        cb->m_quxLocal = std::move(side);
    }
    if (rc != 0) {
        HuxDestroyBlock(cb, rc);
        return Ret(rc);
    }
    *out = static_cast<HUXHANDLE>(cb->m_handle);
    HuxLinkBlock(cb);
    return Ret(0);
}

static int AcceptCommon(HUXHANDLE listen, uint32_t timeoutMs, HuxEvent* userEvent,
                        sockaddr_in* remote, HUXHANDLE* out) {
    HuxControlBlock* conn = nullptr;
    // Takes a queued connection block. The user event and remote address are filled in before the
    // block is linked and becomes findable.
    uint32_t rc = HuxAcceptFromQueue(static_cast<uint32_t>(listen), timeoutMs, &conn);
    if (rc != 0) return Ret(rc);
    conn->m_userEvent = userEvent;
    if (remote != nullptr) *remote = conn->m_remoteAddr;
    *out = static_cast<HUXHANDLE>(conn->m_handle);
    HuxLinkBlock(conn);
    return Ret(0);
}

int HUXAccept(HUXHANDLE listen, HuxEvent* userEvent, sockaddr_in* remote, HUXHANDLE* out) {
    if (!Initialized()) return Ret(HUX_E_NOT_INITIALIZED);
    if (out == nullptr) return Ret(HUX_WSAEFAULT);
    *out = HUX_NO_HANDLE;
    return AcceptCommon(listen, HUX_INFINITE, userEvent, remote, out);
}

int HUXListenAccept(HuxEvent* userEvent, uint32_t timeoutMs, const sockaddr_in* local,
                    sockaddr_in* remote, HUXHANDLE* out, uint32_t options, const HUX_QOS* qos) {
    HUXHANDLE listen = HUX_NO_HANDLE;
    if (int rc = HUXListen(local, &listen, options, qos); rc != 0) return rc;
    *out = HUX_NO_HANDLE;
    int rc = AcceptCommon(listen, timeoutMs, userEvent, remote, out);
    // The listen endpoint is closed after the single accept, whether it succeeded or not.
    HuxCloseHandle(static_cast<uint32_t>(listen));
    return Ret(static_cast<uint32_t>(rc));
}

int HUXConnect(const sockaddr_in* local, const sockaddr_in* remote, int heartbeat,
               HuxEvent* userEvent, uint32_t timeoutMs, HUXHANDLE* out, uint32_t options,
               const HUX_QOS* qos) {
    return ConnectCommon(local, remote, heartbeat, userEvent, timeoutMs, out, options, qos, false);
}

int HUXConnectEx(const sockaddr_in* local, const sockaddr_in* remote, int heartbeat,
                 HuxEvent* userEvent, uint32_t timeoutMs, HUXHANDLE* out, uint32_t options,
                 const HUX_QOS* qos) {
    // Behaves exactly as HUXConnect does.
    return ConnectCommon(local, remote, heartbeat, userEvent, timeoutMs, out, options, qos, false);
}

int HUXConnectNoTimeout(const sockaddr_in* local, const sockaddr_in* remote, int heartbeat,
                        HuxEvent* userEvent, HUXHANDLE* out, uint32_t options, const HUX_QOS* qos) {
    // Calls ConnectCommon with an infinite timeout.
    return ConnectCommon(local, remote, heartbeat, userEvent, HUX_INFINITE, out, options, qos,
                         false);
}

int HUXConnectTcp(const sockaddr_in* local, const sockaddr_in* remote, int heartbeat,
                  HuxEvent* userEvent, uint32_t timeoutMs, HUXHANDLE* out, uint32_t options,
                  const HUX_QOS* qos) {
    // tcpAlways forces TCP even for a local remote address.
    return ConnectCommon(local, remote, heartbeat, userEvent, timeoutMs, out, options, qos, true);
}

int HUXClose(HUXHANDLE handle) {
    if (!Initialized()) return Ret(HUX_E_NOT_INITIALIZED);
    return Ret(HuxCloseHandle(static_cast<uint32_t>(handle)));
}

int HUXReceive(HUXHANDLE handle, void* buffer, uint32_t size) {
    // The buffer is checked before initialization, so a null buffer reports bad arguments even
    // when the library is not initialized. A buffer shorter than the header is refused before any
    // lookup.
    if (buffer == nullptr) return Ret(HUX_ERROR_BAD_ARGUMENTS);
    if (!Initialized()) return Ret(HUX_E_NOT_INITIALIZED);
    if (size < HUX_HEADER_SIZE) return Ret(HUX_E_BUFFER_TOO_SMALL);
    HuxBlockLock b;
    if (uint32_t rc = FindConnection(handle, &b); rc != 0) return Ret(rc);
    HuxControlBlock* cb = b.get();
    auto* buf = static_cast<uint8_t*>(buffer);
    if (cb->m_transport == HUX_TRANSPORT_TCP) return Ret(TcpReceive(b, buf, size));
    if (cb->m_transport != HUX_TRANSPORT_QUX)
        OVLFailMessage("HUX %d: Impossible transport type in HUXReceive.", handle);
    QuxConnection* conn = QuxOf(cb);
    HuxAddReference(cb);
    b.Release();
    uint32_t rc = conn->Receive(buf, size);
    b = HuxFindBlock(static_cast<uint32_t>(handle));
    if (!b) return Ret(HUX_E_CLOSED);
    HuxDropReference(b.get());
    if (rc == 0) {
        // The count is the header size plus the length decoded from the header just received.
        HuxCountReceived(b.get(), uint32_t{DecodeHeader(buf).length} + HUX_HEADER_SIZE);
        return Ret(0);
    }
    // A buffer too small for the packet is reported without breaking the connection; any other
    // failure breaks it.
    if (rc == HUX_E_BUFFER_TOO_SMALL) return Ret(rc);
    return Ret(HuxBreakConnection(b.get(), rc));
}

int HUXReceiveAsync(HUXHANDLE handle, void* buffer, uint32_t size, HuxRecvCallback callback,
                    uintptr_t user) {
    if (buffer == nullptr || callback == nullptr) return Ret(HUX_ERROR_BAD_ARGUMENTS);
    HuxBlockLock b;
    if (uint32_t rc = FindConnection(handle, &b); rc != 0) return Ret(rc);
    // Asynchronous receive, like asynchronous send, is offered only on TCP blocks opened with the
    // TCP-only option.
    if (b->m_transport != HUX_TRANSPORT_TCP || !(b->m_options & HUX_OPT_TCP_ONLY))
        return Ret(HUX_WSAEOPNOTSUPP);
    return Ret(TcpReceiveAsync(b, static_cast<uint8_t*>(buffer), size, callback, user));
}

int HUXSend(HUXHANDLE handle, const void* packet) {
    if (packet == nullptr) return Ret(HUX_ERROR_BAD_ARGUMENTS);
    auto* p = static_cast<const uint8_t*>(packet);
    // The length comes from the packet's own header, plus the header size.
    return Ret(SendCommon(handle, p, uint32_t{DecodeHeader(p).length} + HUX_HEADER_SIZE));
}

int HUXSendLength(HUXHANDLE handle, const void* packet, uint32_t bytes) {
    if (packet == nullptr) return Ret(HUX_ERROR_BAD_ARGUMENTS);
    auto* p = static_cast<const uint8_t*>(packet);
    // A byte count of 0 means the length is taken from the header, as in HUXSend.
    if (bytes == 0) bytes = uint32_t{DecodeHeader(p).length} + HUX_HEADER_SIZE;
    return Ret(SendCommon(handle, p, bytes));
}

int HUXSendAsync(HUXHANDLE handle, const void* packet, HuxSendCallback callback, uintptr_t user) {
    if (packet == nullptr || callback == nullptr) return Ret(HUX_ERROR_BAD_ARGUMENTS);
    HuxBlockLock b;
    if (uint32_t rc = FindConnection(handle, &b); rc != 0) return Ret(rc);
    if (b->m_transport != HUX_TRANSPORT_TCP || !(b->m_options & HUX_OPT_TCP_ONLY))
        return Ret(HUX_WSAEOPNOTSUPP);
    return Ret(TcpSendAsync(b, static_cast<const uint8_t*>(packet), callback, user));
}

int HUXSendFragment(HUXHANDLE handle, const void* packet, uint32_t offset, uint32_t length) {
    if (packet == nullptr) return Ret(HUX_ERROR_BAD_ARGUMENTS);
    HuxBlockLock b;
    if (uint32_t rc = FindConnection(handle, &b); rc != 0) return Ret(rc);
    auto* p = static_cast<const uint8_t*>(packet);
    HuxControlBlock* cb = b.get();
    if (cb->m_transport == HUX_TRANSPORT_TCP) return Ret(TcpSendFragment(b, p, offset, length));
    if (cb->m_transport != HUX_TRANSPORT_QUX)
        OVLFailMessage("HUX %d: Invalid transport type in HUXSendFragment.", handle);
    QuxConnection* conn = QuxOf(cb);
    HuxAddReference(cb);
    b.Release();
    // Unlike SendCommon, a successful fragment is not added to the sent count.
    uint32_t rc = conn->SendFragment(p, offset, length);
    b = HuxFindBlock(static_cast<uint32_t>(handle));
    if (!b) return Ret(HUX_E_CLOSED);
    HuxDropReference(b.get());
    if (rc != 0) return Ret(HuxBreakConnection(b.get(), rc));
    return Ret(0);
}

int HUXGetAddressStrings(HUXHANDLE handle, char* local, uint32_t* localSize, char* remote,
                         uint32_t* remoteSize) {
    if (!Initialized()) return Ret(HUX_E_NOT_INITIALIZED);
    if (localSize == nullptr || remoteSize == nullptr) return Ret(HUX_WSAENOBUFS);
    bool small = false;
    // Each size below 32 is raised to 32 and written back so the caller can retry. The call fails
    // until both sizes are at least 32 and both buffers are given.
    if (*localSize < 32) *localSize = 32, small = true;
    if (*remoteSize < 32) *remoteSize = 32, small = true;
    if (small || local == nullptr || remote == nullptr) return Ret(HUX_WSAENOBUFS);
    HuxBlockLock b;
    if (uint32_t rc = FindConnection(handle, &b); rc != 0) return Ret(rc);
    std::string l, r;
    if (b->m_transport == HUX_TRANSPORT_TCP) {
        l = HuxFormatTcpAddress(b->m_localAddr);
        r = HuxFormatTcpAddress(b->m_remoteAddr);
    } else if (b->m_transport == HUX_TRANSPORT_QUX) {
        l = QuxOf(b.get())->LocalAddressString();
        r = QuxOf(b.get())->RemoteAddressString();
    } else {
        OVLFailMessage("HUX %d: Impossible transport type in HUXGetAddressStrings.", handle);
    }
    // snprintf truncates to the given size and always terminates the string.
    snprintf(local, *localSize, "%s", l.c_str());
    snprintf(remote, *remoteSize, "%s", r.c_str());
    return Ret(0);
}

int HUXGetQoS(HUXHANDLE handle, HUX_QOS* out) {
    if (out == nullptr) return Ret(HUX_WSAEINVAL);
    HuxBlockLock b;
    if (uint32_t rc = FindConnection(handle, &b); rc != 0) return Ret(rc);
    HuxQosFromConnection(b.get(), out);
    return Ret(0);
}

int HUXGetStatistics(HUXHANDLE handle, HUX_STATS* out) {
    if (out == nullptr) return Ret(HUX_WSAEINVAL);
    if (!Initialized()) return Ret(HUX_E_NOT_INITIALIZED);
    // Unlike FindConnection, a broken connection is not refused here, so its statistics stay
    // readable.
    HuxBlockLock b = HuxFindBlock(static_cast<uint32_t>(handle));
    if (!b) return Ret(HUX_E_UNKNOWN_HANDLE);
    if (b->IsListen()) return Ret(HUX_WSAENOTCONN);
    return Ret(HuxStatisticsSnapshot(b.get(), out));
}

int HUXGetStatus(HUXHANDLE handle) {
    // Statuses here are cast directly rather than passed through Ret.
    if (!Initialized()) return static_cast<int>(HUX_E_NOT_INITIALIZED);
    HuxBlockLock b = HuxFindBlock(static_cast<uint32_t>(handle));
    if (!b) return static_cast<int>(HUX_E_UNKNOWN_HANDLE);
    if (b->IsListen()) return static_cast<int>(HUX_WSAENOTCONN);
    if (!b->IsConnected()) return static_cast<int>(b->m_breakReason.load());
    // A connected same-machine link reports the link's own status.
    if (b->m_transport == HUX_TRANSPORT_QUX) return static_cast<int>(QuxOf(b.get())->Status());
    return 0;
}

int HuxGetSockOption(HUXHANDLE handle, int level, int option, void* value, uint32_t* length) {
    if (value == nullptr || length == nullptr) return Ret(HUX_WSAEFAULT);
    HuxBlockLock b;
    if (uint32_t rc = FindConnection(handle, &b); rc != 0) return Ret(rc);
    // Socket options on a same-machine link are accepted and have no effect.
    if (b->m_transport == HUX_TRANSPORT_QUX) return Ret(0);
    if (b->m_transport != HUX_TRANSPORT_TCP)
        OVLFailMessage("HUX %d: Impossible transport type in HuxGetSockOption.", handle);
    return Ret(TcpGetSockOption(b.get(), level, option, value, length));
}

int HuxSetSockOption(HUXHANDLE handle, int level, int option, const void* value, uint32_t length) {
    if (value == nullptr) return Ret(HUX_WSAEFAULT);
    HuxBlockLock b;
    if (uint32_t rc = FindConnection(handle, &b); rc != 0) return Ret(rc);
    if (b->m_transport == HUX_TRANSPORT_QUX) return Ret(0);
    if (b->m_transport != HUX_TRANSPORT_TCP)
        OVLFailMessage("HUX %d: Impossible transport type in HuxSetSockOption.", handle);
    return Ret(TcpSetSockOption(b.get(), level, option, value, length));
}

uint16_t HuxDnsTypeForFamily(int family) {
    // Family 23 selects an AAAA lookup; every other value selects an A lookup.
    return family == 23 ? HUX_DNS_TYPE_AAAA : HUX_DNS_TYPE_A;
}

bool HuxHostAddressEqual(const HUX_HOST_ADDRESS& a, const HUX_HOST_ADDRESS& b) {
    if (a.family != b.family) return false;
    // Families must match. Family 2 compares only the first 4 bytes, and an all-zero 4-byte
    // address on either side counts as equal; other families compare all 16 bytes.
    if (a.family != 2) return std::memcmp(a.address, b.address, 16) == 0;
    static const uint8_t zero[4] = {};
    if (std::memcmp(a.address, zero, 4) == 0 || std::memcmp(b.address, zero, 4) == 0) return true;
    return std::memcmp(a.address, b.address, 4) == 0;
}

int HUXGetHostByName(const char* host, HUX_HOST_ADDRESS* out, int family) {
    if (host == nullptr || out == nullptr) return Ret(HUX_WSAEFAULT);
    std::string name = host;
    // "localhost" and "." are replaced by the machine's host name before the lookup.
    if (name == "localhost" || name == ".") {
        char computer[256] = {};
        if (gethostname(computer, sizeof computer - 1) != 0) return Ret(HuxStatusFromErrno(errno));
        name = computer;
    }
    HuxDnsAddress a;
    uint32_t rc = HuxHostLookup(name, HuxDnsTypeForFamily(family), &a);
    if (rc != 0) return Ret(rc);
    out->family = a.family;
    std::memcpy(out->address, a.addr, sizeof out->address);
    return Ret(0);
}

int HUXResolveAddress(const char* host, uint16_t port, sockaddr_in* out) {
    if (host == nullptr || out == nullptr) return Ret(HUX_WSAEFAULT);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // A numeric address is used as given; anything else is resolved with family 2, and only a
    // family-2 result is accepted.
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
        HUX_HOST_ADDRESS resolved;
        // The failing lookup's status is read back through HuxGetLastError.
        if (HUXGetHostByName(host, &resolved, 2) != 0) return Ret(HuxGetLastError());
        if (resolved.family != 2) return Ret(HUX_DNS_INFO_NO_RECORDS);
        std::memcpy(&a.sin_addr, resolved.address, 4);
    }
    *out = a;
    return Ret(0);
}

int HUXResolveAddress(const char* host, const char* service, sockaddr_in* out) {
    if (service == nullptr) return Ret(HUX_WSAEFAULT);
    uint16_t port = 0;
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    // A service name known for tcp gives its port, converted from network order. Otherwise the
    // string must be decimal digits: "8080" gives 8080, while "70000" fails once the value passes
    // 0xFFFF.
    if (getservbyname_r(service, "tcp", &entry, buf, sizeof buf, &found) == 0 && found != nullptr) {
        port = ntohs(static_cast<uint16_t>(found->s_port));
    } else {
        if (*service == '\0') return Ret(HUX_E_BAD_SERVICE);
        uint32_t value = 0;
        for (const char* c = service; *c != '\0'; ++c) {
            if (!std::isdigit(static_cast<unsigned char>(*c))) return Ret(HUX_E_BAD_SERVICE);
            value = value * 10 + static_cast<uint32_t>(*c - '0');
            // Checking after every digit stops the value before it can overflow on a long string.
            if (value > 0xFFFF) return Ret(HUX_E_BAD_SERVICE);
        }
        port = static_cast<uint16_t>(value);
    }
    return HUXResolveAddress(host, port, out);
}
