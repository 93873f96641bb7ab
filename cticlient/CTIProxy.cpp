/*
 * Keeps one process-wide connection to the two CTI server sides, A (0) and B (1), configured from
 * the instance's registry key. A reconnect thread starts a connect attempt on its own thread for
 * each unconnected side. Each connection that succeeds sends an open request and starts a receive
 * thread tied to that socket's generation. Receive threads decode frames and pass them to the
 * single listener, mark a side connected on its open confirmation, and raise a session-closed
 * event of their own when the active side is lost. Shutdown order is CloseCTIConnections,
 * StopReconnectThread, then Release.
 */
#include "cticlient/CTIProxy.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "cti/BaseMSG.h"
#include "cti/CTIFrame.h"
#include "cti/CTIMessages.h"
#include "cti/CTIWire.h"
#include "logging/OVL.h"
#include "platform/HostName.h"
#include "platform/ProtectedData.h"
#include "runtime_base/RegistryKey.h"

namespace {
// Guards g_proxy and, in Release, the clearing of g_pCTISideControl.
std::mutex g_instanceLock;
CCTIProxy* g_proxy = nullptr;
// A header whose type is outside 1..282 ends the receive loop, and the side is treated as lost.
constexpr int kMaxType = 282;
// Appears only in log text; the real pause between passes is m_cfg.reconnectIntervalMs.
constexpr int kReconnectSeconds = 5;
// How long a pass waits for its connection attempts before its pause.
constexpr int kAttemptWaitMs = 2000;
constexpr size_t kMaxInstanceName = 254;
constexpr size_t kMaxRegistryText = 255;

// The event the proxy makes itself when the active side's session is lost.
class SessionClosedEventMSG final : public BaseMSG {
public:
    // Built with no linked fields, which is how IsConnectionLossEvent tells it apart from a
    // decoded server event of the same type.
    SessionClosedEventMSG() : BaseMSG(2) { SetMessageType(CCTIProxy::kClientSessionClosedEvent); }
};

// A PEM value of any length; the text is wiped once copied.
bool ReadPem(RegistryKey& key, const char* name, std::string& out) {
    // Unlike GetRegistryString, this read is not capped at 255 characters. A missing value or an
    // empty one returns false. The buffer handed out is freed here with delete[].
    char* text = nullptr;
    uint32_t length = 0;
    if (!key.GetSZ(name, text, length)) return false;
    out.assign(text, length);
    platform::SecureZero(text, length);
    delete[] text;
    return !out.empty();
}

// The secured channel's material: the CA that the servers' certificates
// must chain to (the system's trusted CAs when none is stored) and, for
// servers that ask for one, the client's certificate and key.
std::shared_ptr<platform::TlsClientContext> ReadTlsMaterial(RegistryKey& key) {
    platform::TlsClientSettings tls;
    // A missing CA leaves caPem empty.
    ReadPem(key, "CTITLSServerCA", tls.caPem);
    std::string keyText;
    // The key is read only when a certificate was found. A certificate found without a key stays
    // in the settings with no key.
    if (ReadPem(key, "CTITLSClientCertificate", tls.clientCertificatePem) &&
        ReadPem(key, "CTITLSClientKey", keyText))
        tls.clientKeyPem.Assign(reinterpret_cast<const uint8_t*>(keyText.data()), keyText.size());
    // Wipes the key text whether or not it was read.
    platform::SecureZero(keyText.data(), keyText.size());
    std::string error;
    // On failure Create gives a null context; it is logged and returned as null to ParseRegistry.
    auto context = platform::TlsClientContext::Create(tls, error);
    if (!context)
        OVLTraceMessage("(CTIProxyCfg)\tParseRegistry(): Unusable secured channel material: [%s].",
                        error.c_str());
    return context;
}
}  // namespace

// A null instance name counts as empty, and names longer than 254 characters are cut before the
// path is built.
std::string CTIProxyCfg::RegistryPath(const char* instanceName) {
    std::string instance = instanceName ? instanceName : "";
    if (instance.size() > kMaxInstanceName) instance.resize(kMaxInstanceName);
    return std::string("Software\\Quorvex Systems, Inc.") + "\\" + "PYX" + "\\" + instance +
           "\\Dialer";
}

// A missing value reads as 0. ParseRegistry treats 0 as "keep the default port", and for
// CTISecurity as "not secured".
uint32_t CTIProxyCfg::GetRegistryDWORD(RegistryKey& key, const char* name) {
    uint32_t value = 0;
    if (!key.GetDWORD(name, value)) {
        OVLTraceMessage("(CTIProxyCfg)\tGetRegistryDWORD(): Cannot find registry key: [%s].", name);
        return 0;
    }
    return value;
}

// On failure out is left as it was; ParseRegistry assigns a host only on success, so a stale value
// in its reused buffer is never used.
bool CTIProxyCfg::GetRegistryString(RegistryKey& key, const char* name, std::string& out) {
    char* text = nullptr;
    uint32_t length = 0;
    if (!key.GetSZ(name, text, length)) {
        OVLTraceMessage("(CTIProxyCfg)\tGetRegistryString(): Cannot find registry key: [%s].",
                        name);
        return false;
    }
    // Bytes past 255 are dropped.
    out.assign(text, std::min<size_t>(length, kMaxRegistryText));
    delete[] text;
    return true;
}

// Returns false only when the key cannot be opened. Values that are missing keep the defaults
// already in the config. Only a CTISecurity of exactly 1 turns on TLS.
bool CTIProxyCfg::ParseRegistry(const char* instanceName) {
    const std::string path = RegistryPath(instanceName);
    RegistryKey key;
    if (!key.Open(path.c_str(), reg::KEY_READ, reg::HKEY_LOCAL_MACHINE)) {
        OVLTraceMessage("(CTIProxyCfg)\tParseRegistry(): Cannot open registry key: [%s].",
                        path.c_str());
        return false;
    }
    std::string text;
    // Host names are cut to 31 characters.
    if (GetRegistryString(key, "CTIServerA", text)) hostA = text.substr(0, 31);
    if (GetRegistryString(key, "CTIServerB", text)) hostB = text.substr(0, 31);
    if (uint32_t port = GetRegistryDWORD(key, "CTIServerPortA")) portA = port;
    if (uint32_t port = GetRegistryDWORD(key, "CTIServerPortB")) portB = port;
    secured = GetRegistryDWORD(key, "CTISecurity") == 1;
    if (secured) tls = ReadTlsMaterial(key);
    key.Close();
    CompleteSides();
    return true;
}

// Mirrors a lone side onto the other. With only B set to host x and port 5000, A becomes x:5000.
// With only A set, B copies A. With both empty, nothing changes.
void CTIProxyCfg::CompleteSides() {
    if (hostA.size() > 31) hostA.resize(31);
    if (hostB.size() > 31) hostB.resize(31);
    if (hostA.empty() && !hostB.empty()) {
        hostA = hostB;
        portA = portB;
    }
    if (hostA.empty()) return;
    if (hostB.empty()) {
        hostB = hostA;
        portB = portA;
    }
}

// The registry is read outside the lock. The second overload checks g_proxy again under the lock,
// so two first callers still create only one proxy, and the config read by the loser is dropped.
CCTIProxy* CCTIProxy::Instance(uint16_t peripheralId, const char* instanceName) {
    {
        std::lock_guard<std::mutex> g(g_instanceLock);
        if (g_proxy) return g_proxy;
    }
    CTIProxyCfg cfg;
    if (!cfg.ParseRegistry(instanceName))
        OVLFailMessage("(CTIProxy)\tCTI registry entry is invalid.");
    return Instance(peripheralId, cfg);
}

// Once a proxy exists, the peripheral id and config of later calls are ignored. The reconnect
// thread starts and g_pCTISideControl is published while the lock is held.
CCTIProxy* CCTIProxy::Instance(uint16_t peripheralId, const CTIProxyCfg& cfg) {
    std::lock_guard<std::mutex> g(g_instanceLock);
    if (!g_proxy) {
        g_proxy = new CCTIProxy(peripheralId, cfg);
        OVLTraceMessage("(CTIProxy)\tStarting CTIReConnectThread...");
        g_proxy->m_reconnect = std::thread([p = g_proxy] { p->ReconnectThread(); });
        g_pCTISideControl.store(g_proxy);
    }
    return g_proxy;
}

// Only the proxy's own event has no linked fields, so a session-closed event decoded from the
// server never counts as a connection loss here.
bool CCTIProxy::IsConnectionLossEvent(const BaseMSG& message) {
    // The server's event is decoded into its class, whose fields are linked.
    return message.MessageType() == kClientSessionClosedEvent && message.Head() == nullptr;
}

const std::string& CCTIProxy::GetDialerInstanceID() {
    // Computed once per process; the computer name is cut to kComputerNameMax characters before
    // "_Dialer" is added.
    static const std::string id = [] {
        std::string name;
        if (!PlatformGetComputerName(name))
            OVLFailMessageLastError("Unable to GetComputerName for dialer");
        return name.substr(0, kComputerNameMax) + "_Dialer";
    }();
    return id;
}

CCTIProxy* CCTIProxy::Get() {
    std::lock_guard<std::mutex> g(g_instanceLock);
    return g_proxy;
}

// g_proxy is cleared under the lock, but the proxy is deleted outside it, so the destructor's
// thread joins do not hold g_instanceLock. A null proxy is deleted as a no-op.
void CCTIProxy::Release() {
    CCTIProxy* p;
    {
        std::lock_guard<std::mutex> g(g_instanceLock);
        p = g_proxy;
        g_proxy = nullptr;
        if (g_pCTISideControl.load() == p) g_pCTISideControl.store(nullptr);
    }
    delete p;
}

CCTIProxy::CCTIProxy(uint16_t peripheralId, const CTIProxyCfg& cfg)
    : m_cfg(cfg), m_peripheralId(peripheralId), m_instanceID(GetDialerInstanceID()) {
    // Completed again here so that a config passed straight to Instance also gets its sides
    // mirrored.
    m_cfg.CompleteSides();
    if (m_cfg.clientID.empty()) {
        std::string name;
        PlatformGetComputerName(name);
        // The default client id is "QM_" plus the computer name, and it is capped at 64
        // characters.
        m_cfg.clientID = "QM_" + name;
    }
    if (m_cfg.clientID.size() > 64) m_cfg.clientID.resize(64);
    // Both sides share one TLS context, which may be null.
    m_sockets[0].SetTlsContext(m_cfg.tls);
    m_sockets[1].SetTlsContext(m_cfg.tls);
}

CCTIProxy::~CCTIProxy() {
    // Stops the reconnect thread if it is still running, then closes the sockets so that blocked
    // reads return, and only then joins the receive threads.
    if (m_reconnect.joinable()) StopReconnectThread();
    m_stopReceive = true;
    m_sockets[0].Close();
    m_sockets[1].Close();
    for (auto& slot : m_receiveThreads)
        if (slot.thread.joinable()) slot.thread.join();
}

// A pass that found no listener waits with m_idleForListener set. Setting a non-null listener then
// ends that wait at once, instead of after the pass's pause.
void CCTIProxy::SetListener(ICTIProxyListener* listener) {
    m_listener = listener;
    // A pass that found no listener need not be waited out.
    bool wake;
    {
        std::lock_guard<std::mutex> g(m_wakeLock);
        wake = listener && m_idleForListener;
        if (wake) m_passRequested = true;
    }
    if (wake) m_wake.notify_all();
}

// Makes the reconnect thread start its next pass now. m_passRequested is cleared after each pause,
// so one request gives one extra pass.
void CCTIProxy::RequestReconnectPass() {
    {
        std::lock_guard<std::mutex> g(m_wakeLock);
        m_passRequested = true;
    }
    m_wake.notify_all();
}

void CCTIProxy::ConnectAttempt(int side) {
    const char name = side ? 'B' : 'A';
    const std::string& host = side ? m_cfg.hostB : m_cfg.hostA;
    const int port = static_cast<int>(side ? m_cfg.portB : m_cfg.portA);
    if (ConnectSide(side)) {
        OVLTraceMessage(
            "(CTIProxy)CTIReConnectThread(): Connected to CTI Server %c.\n\tCTI Server "
            "configuration: %c: host: [%s], port: [%d].\n IsSecureConnection[%d].",
            name, name, host.c_str(), port, m_cfg.secured ? 1 : 0);
        // A successful connect clears the side-down mark, so the both-connected wait of later
        // passes does not take it for a fresh loss.
        std::lock_guard<std::mutex> g(m_wakeLock);
        m_sideDown[side] = false;
    } else {
        OVLTraceMessage(
            "(CTIProxy)CTIReConnectThread(): Could not connect to CTI Server %c.\n\tCTI Server "
            "configuration: %c: host: [%s], port: [%d].\n IsSecureConnection[%d] \tWaiting %d "
            "seconds before retrying.",
            name, name, host.c_str(), port, m_cfg.secured ? 1 : 0, kReconnectSeconds);
    }
    // This is the attempt's last step under the lock. Clearing the busy flag both lets the pass's
    // wait end and lets a later pass start this side again.
    std::lock_guard<std::mutex> g(m_wakeLock);
    m_attemptBusy[side] = false;
    m_wake.notify_all();
}

// Each pass records whether a listener exists, starts attempts for sides that are unconnected and
// not busy, and waits up to 2 s for them. If both sides are then connected, it blocks until one
// goes down or a stop is requested. Finally it pauses for reconnectIntervalMs or until a pass is
// requested.
void CCTIProxy::ReconnectThread() {
    while (!m_stopReconnect) {
        bool noListener;
        {
            std::lock_guard<std::mutex> g(m_wakeLock);
            noListener = m_idleForListener = m_listener.load() == nullptr;
        }
        if (noListener) {
            OVLTraceMessage(
                "(CTIProxy)CTIReConnectThread() : No Listeners connected, Waiting %d seconds "
                "before retrying.",
                kReconnectSeconds);
        } else {
            // Each side connects on a thread of its own, and a pass does not
            // wait for it: a connect that hangs on one side holds up nothing
            // on the other, and that side is tried again once it has ended.
            std::vector<int> started;
            for (int side = 0; side < 2; ++side) {
                if (m_connected[side]) continue;
                std::lock_guard<std::mutex> g(m_wakeLock);
                if (m_attemptBusy[side]) continue;
                // The busy flag is cleared under this same lock as ConnectAttempt's last step, so
                // the thread has only to return and the join does not wait on the lock held here.
                if (m_attempts[side].joinable()) m_attempts[side].join();  // it has ended
                OVLTraceMessage(
                    "(CTIProxy)CTIReConnectThread(): CTI %c Not connected, attempting to connect",
                    side ? 'B' : 'A');
                m_attemptBusy[side] = true;
                m_attempts[side] = std::thread([this, side] { ConnectAttempt(side); });
                started.push_back(side);
            }
            {
                // The attempts of this pass end before the pause, unless one hangs.
                std::unique_lock<std::mutex> g(m_wakeLock);
                // The wait checks only the sides started in this pass. A connect that hangs past
                // 2000 ms stays busy, and later passes skip that side.
                m_wake.wait_for(g, std::chrono::milliseconds(kAttemptWaitMs), [&] {
                    for (int side : started)
                        if (m_attemptBusy[side]) return false;
                    return true;
                });
            }
            // m_connected is set only by the receive thread on the open confirmation. It may still
            // be false right after a successful connect, in which case the pass goes straight to
            // its pause.
            if (m_connected[0] && m_connected[1]) {
                std::unique_lock<std::mutex> g(m_wakeLock);
                // A side-down signal of a side that is connected again is stale.
                m_wake.wait(g, [this] {
                    return (m_sideDown[0] && !m_connected[0]) ||
                           (m_sideDown[1] && !m_connected[1]) || m_stopReconnect;
                });
            }
        }
        // Counted after every pass, whichever branch the pass took.
        ++m_passes;
        std::unique_lock<std::mutex> g(m_wakeLock);
        const auto woken = [this] { return m_stopReconnect.load() || m_passRequested; };
        // With kWaitForPass, a new pass starts only on a request or a stop, never on a timer.
        if (m_cfg.reconnectIntervalMs == CTIProxyCfg::kWaitForPass)
            m_wake.wait(g, woken);
        else
            m_wake.wait_for(g, std::chrono::milliseconds(m_cfg.reconnectIntervalMs), woken);
        m_passRequested = false;
    }
    // Aborting pending connects lets attempt threads that are still hanging end, so the joins
    // below return.
    m_sockets[0].AbortConnect();
    m_sockets[1].AbortConnect();
    for (std::thread& t : m_attempts)
        if (t.joinable()) t.join();
    OVLTraceMessage("(CTIProxy)CTIReConnectThread() : Exiting..");
}

// An empty host fails at once. The generation identifies this connection. The owner is recorded
// before the open request is sent and the receive thread starts, so the thread's frames are
// accepted. The side counts as connected only once its open confirmation arrives.
bool CCTIProxy::ConnectSide(int side) {
    const std::string& host = side ? m_cfg.hostB : m_cfg.hostA;
    const uint32_t port = side ? m_cfg.portB : m_cfg.portA;
    if (host.empty() ||
        !m_sockets[side].AcceptConnection(host.c_str(), static_cast<uint16_t>(port), m_cfg.secured))
        return false;
    const uint64_t generation = m_sockets[side].Generation();
    // Closing began while this side was connecting: the new connection is
    // not to be used.
    if (generation == 0 || m_stopReceive) {
        m_sockets[side].CloseIf(generation);
        return false;
    }
    {
        std::lock_guard<std::mutex> g(m_sideLock[side]);
        m_sideOwner[side] = generation;
    }
    SendOpenRequest(side);
    StartReceiveThread(side, generation);
    return true;
}

// m_receiveRunning counts live receive threads per side, and CloseCTIConnections waits for both
// counts to reach 0. The done flag is shared so it lives as long as whichever of the thread and
// the list entry lasts longer.
void CCTIProxy::StartReceiveThread(int side, uint64_t generation) {
    std::lock_guard<std::mutex> g(m_wakeLock);
    // Threads of earlier connections that have ended are joined here, so the
    // list does not grow with every reconnection.
    for (auto it = m_receiveThreads.begin(); it != m_receiveThreads.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = m_receiveThreads.erase(it);
        } else {
            ++it;
        }
    }
    ++m_receiveRunning[side];
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_receiveThreads.push_back({std::thread([this, side, generation, done] {
                                    ReceiveThread(side, generation);
                                    done->store(true);
                                }),
                                done});
}

void CCTIProxy::BuildOpenRequest(OpenReqMSG& open, uint32_t invokeId, const CTIProxyCfg& cfg,
                                 uint16_t peripheralId, const std::string& instanceID) {
    open.SetUINT(1, invokeId);                                    // InvokeID
    open.SetUINT(2, static_cast<uint32_t>(cfg.protocolVersion));  // VersionNumber
    open.SetUINT(3, 0xFFFFFFFFu);                                 // IdleTimeout
    open.SetUINT(4, peripheralId);                                // CTIPeripheralID
    // CALL_DATA_UPDATE, CLIENT_CONTROL, ALL_EVENTS and bits 0x00100000, 0x02000000.
    open.SetUINT(5, 0x02100016u);
    // DELIVERED, QUEUED, ESTABLISHED, HELD, CLEARED, ORIGINATED, TRANSFERRED,
    // SERVICE_INITIATED, END_CALL, CALL_DATA_UPDATE and CALL_FAILED.
    open.SetUINT(6, 0x0001CAAFu);
    open.SetUINT(7, 0x11Eu);  // LOGOUT, NOT_READY, AVAILABLE, TALKING, RESERVED
    open.SetUINT(375, 0);     // ConfigMsgMask
    open.SetSTRING(432, cfg.clientID.c_str());
    open.SetUNSPEC(433, nullptr, 0);  // ClientPassword: none
    open.SetSTRING(434, kClientSignature);
    open.SetSTRING(720, instanceID.c_str());  // UniqueInstanceID
}

// The write result is ignored; the invoke id is returned even when nothing was sent.
uint32_t CCTIProxy::SendOpenRequest(int side) {
    OVLTraceMessage("(CTIPROXY)\tSending CTI OpenRequest for this Dialer.");
    OpenReqMSG open;
    const uint32_t invoke = NextInvokeID();
    BuildOpenRequest(open, invoke, m_cfg, m_peripheralId, m_instanceID);
    ProcessCommand(open, side);
    return invoke;
}

void CCTIProxy::SendCloseRequest(int side) {
    CloseReqMSG close;
    close.SetUINT(1, NextInvokeID());
    close.SetUINT(12, 0);
    ProcessCommand(close, side);
}

// Returns the frame size, or 0, which makes the receive thread treat the side as lost. The header
// holds the body length at byte 0 and the type at byte 4. For example, a length of 100 reads 100
// more bytes and returns kHeaderSize + 100.
int CCTIProxy::RecvCTIServerMessage(uint8_t* buffer, int capacity, int side, uint64_t generation) {
    CCTIProxySocket& s = m_sockets[side];
    if (s.RevMessage(buffer, ctiframe::kHeaderSize, generation) != ctiframe::kHeaderSize) return 0;
    const uint32_t type = ctiwire::GetU32(buffer + 4);
    if (type < 1 || type > kMaxType) {
        OVLTraceMessage(
            "(CTIProxy)\tRecvCTIServerMessage(): Invalid CTI message type received: [%d].",
            static_cast<int>(type));
        return 0;
    }
    // A length beyond the largest frame loses the side; one of zero or less
    // is a frame without a body, which the decoder takes or drops.
    const int32_t length = static_cast<int32_t>(ctiwire::GetU32(buffer));
    // Comparing against kMaxFrame minus the header, rather than adding the header to a large
    // length, keeps the sum from overflowing; the log below widens to 64 bits for the same reason.
    if (length > ctiframe::kMaxFrame - ctiframe::kHeaderSize) {
        OVLTraceMessage(
            "(CTIProxy)\tRecvCTIServerMessage(): Invalid CTI message length received: [%d].",
            static_cast<int>(static_cast<int64_t>(length) + ctiframe::kHeaderSize));
        return 0;
    }
    if (ctiframe::kHeaderSize + length > capacity) {
        OVLTraceMessage(
            "(CTIProxy)\tRecvCTIServerMessage(): Buffer too small for message of size: [%d], max: "
            "[%d].",
            ctiframe::kHeaderSize + length, capacity);
        return 0;
    }
    // A negative length, meaning the wire value has its high bit set, is taken as a frame with no
    // body.
    if (length <= 0) return ctiframe::kHeaderSize;
    if (s.RevMessage(buffer + ctiframe::kHeaderSize, length, generation) != length) return 0;
    return ctiframe::kHeaderSize + length;
}

// Frames that fail to decode or carry an error code are skipped, and the side stays up. A frame
// from a connection that no longer owns the side ends the thread with lost still false, so it
// neither closes the newer connection nor reports a loss.
void CCTIProxy::ReceiveThread(int side, uint64_t generation) {
    std::vector<uint8_t> buffer(kFrameBuffer);
    bool lost = false;
    while (!m_stopReceive) {
        const int n = RecvCTIServerMessage(buffer.data(), kFrameBuffer, side, generation);
        if (n == 0) {
            lost = true;
            break;
        }
        std::unique_ptr<BaseMSG> msg = BaseMSG::Decode(buffer.data(), n, m_cfg.protocolVersion);
        if (!msg) {
            OVLTraceMessage(
                "(CTIProxy)\tCTIClientReceiveThread(): Unable to decode received CTI message.");
            continue;
        }
        if (msg->ErrorCode() != 0) {
            OVLTraceMessage(
                "(CTIProxy)\tCTIClientReceiveThread(): Received invalid CTI message: [%s], err: "
                "[%d] [%s], element: [%d] (%d).",
                BaseMSG::MessageTypeName(static_cast<int>(msg->MessageType())), msg->ErrorCode(),
                BaseMSG::StatusCodeText(msg->ErrorCode()),
                static_cast<int>(msg->FailingElementId()), msg->FailingOccurrence());
            continue;
        }
        if (msg->MessageType() == OpenConfMSG::kType) {
            std::lock_guard<std::mutex> g(m_sideLock[side]);
            // A frame that a replaced connection still delivered says nothing
            // about the current one.
            if (!OwnsSide(side, generation)) break;
            // Counted before anything reads the side as connected: an event
            // stamped with an earlier count was raised before this session.
            ++m_sessionNumber;
            // The active side first: readers take a connected side at the
            // active index as the one to send to.
            if (msg->GetUSHORT(429) == 1)  // SessionType: active
                m_activeSide = side;
            else if (side == 0)
                m_activeSide = 1;
            // Set only after the active index, so a reader never sees this side connected together
            // with a stale active index.
            m_connected[side] = true;
        } else if (!OwnsSide(side, generation)) {
            break;
        }
        // The open confirmation also reaches the listener. Messages are delivered outside the side
        // lock.
        if (ICTIProxyListener* l = m_listener.load()) l->OnMessage(*msg);
    }
    // On a loss, the socket is closed only if this connection still owns the side. A
    // session-closed event is raised only for the active, connected side and only outside
    // maintenance mode; a side switched away from is therefore not reported.
    if (lost) {
        OVLTraceMessage("(CTIProxy)\tCTIClientReceiveThread(): CTI session connection was closed.");
        bool tellListener = false;
        {
            std::lock_guard<std::mutex> g(m_sideLock[side]);
            if (OwnsSide(side, generation)) {
                m_sockets[side].CloseIf(generation);
                tellListener = m_listener.load() && !m_maintenance && m_activeSide == side &&
                               m_connected[side];
            }
        }
        if (tellListener) {
            SessionClosedEventMSG closed;
            if (ICTIProxyListener* l = m_listener.load()) l->OnMessage(closed);
        }
        // Ownership is checked again because the lock was released while the listener ran.
        std::lock_guard<std::mutex> g(m_sideLock[side]);
        if (OwnsSide(side, generation)) {
            m_sideOwner[side] = 0;
            SetSideConnected(side, false);
        }
    }
    // Wakes CloseCTIConnections, which waits for both counts to reach 0.
    std::lock_guard<std::mutex> g(m_wakeLock);
    --m_receiveRunning[side];
    m_wake.notify_all();
}

// Validation and encoding failures return false before any side is chosen. Session messages go to
// the given side, or to the active index when the side is -1, even if that side is not yet
// connected. Every other message needs the active side to be connected.
bool CCTIProxy::ProcessCommand(BaseMSG& message, int side) {
    const int version = m_cfg.protocolVersion;
    if (message.Validate(version) != 0) {
        OVLTraceMessage(
            "(CTIProxy)\tProcessCommand(): CTI validate failed, valid: [%s], err: [%d] [%s], "
            "element: [%d] [%d].",
            BaseMSG::MessageTypeName(static_cast<int>(message.MessageType())), message.ErrorCode(),
            BaseMSG::StatusCodeText(message.ErrorCode()),
            static_cast<int>(message.FailingElementId()), message.FailingOccurrence());
        return false;
    }
    uint8_t buffer[kFrameBuffer];
    const int n = message.Encode(buffer, kFrameBuffer, version, 0x3FF, nullptr, 0);
    if (n < 0) {
        OVLTraceMessage("(CTIProxy)\tProcessCommand(): Unable to encode received CTI message.");
        return false;
    }
    int target;
    if (IsSessionMessage(message.MessageType()))
        target = side == -1 ? m_activeSide.load() : side;
    else
        target = GetActiveSide();
    // Rejects the -1 that GetActiveSide returns while the active side is down.
    if (target < 0 || target > 1) return false;
    CCTIProxySocket& s = m_sockets[target];
    if (!s.HasSocket()) return false;
    return s.SendAll(buffer, n);
}

void CCTIProxy::CloseCTIConnections() {
    // Set first, so that SetSideConnected raises no side-down signal and ConnectSide drops any
    // connection finishing now. It stays set until ResetSides.
    m_stopReceive = true;
    for (int side = 0; side < 2; ++side) {
        if (!m_connected[side]) continue;
        SendCloseRequest(side);
        m_sockets[side].Close();
    }
    // Connections still opening have nothing to close politely.
    m_sockets[0].Close();
    m_sockets[1].Close();
    std::unique_lock<std::mutex> g(m_wakeLock);
    // Gives up after 5 s even if a receive thread is still running.
    m_wake.wait_for(g, std::chrono::milliseconds(5000),
                    [this] { return m_receiveRunning[0] == 0 && m_receiveRunning[1] == 0; });
}

void CCTIProxy::ResetSides() {
    // Cleared before the two calls below, so that each one marks its side down and wakes the
    // reconnect thread.
    m_stopReceive = false;
    SetSideConnected(0, false);
    SetSideConnected(1, false);
}

// The stop is set under m_wakeLock so every wait predicate of the reconnect thread sees it before
// the notify.
void CCTIProxy::StopReconnectThread() {
    {
        std::lock_guard<std::mutex> g(m_wakeLock);
        m_stopReconnect = true;
        m_sideDown[0] = m_sideDown[1] = true;
    }
    m_wake.notify_all();
    OVLTraceMessage("CCTIProxy::StopReconnectThread:: Waiting for the reconnect thread to exit.");
    if (m_reconnect.joinable()) m_reconnect.join();
    OVLTraceMessage(
        "CCTIProxy::StopReconnectThread:: Done Waiting for reconnectThread: RetCode: %d.", 0);
}

// Moves the active index and closes the old side's socket. When that side's receive thread then
// sees the loss, it is no longer the active side, so no session-closed event is raised. Always
// returns true.
bool CCTIProxy::SwitchCTISides() {
    const int from = m_activeSide;
    OVLTraceMessage("CCTIProxy::SwitchCTISides() Switching CTIServer from Side %s to Side %s",
                    from ? "B" : "A", from ? "A" : "B");
    m_activeSide = 1 - from;
    m_sockets[from].Close();
    return true;
}

// Only the active index's side counts; -1 while that side is down, even if the other side is
// connected.
int CCTIProxy::GetActiveSide() {
    const int a = m_activeSide;
    return m_connected[a] ? a : -1;
}

bool CCTIProxy::IsSideConnected(int side) {
    return side >= 0 && side < 2 && m_connected[side];
}

int CCTIProxy::GetOtherConnectedSide() {
    const int other = 1 - m_activeSide;
    return m_connected[other] ? other : -1;
}

// For -1 it returns the active socket, or null while the active side is down; for any side outside
// 0..1 it returns null.
CCTIProxySocket* CCTIProxy::GetSideSocket(int side) {
    if (side == -1) {
        const int a = GetActiveSide();
        return a < 0 ? nullptr : &m_sockets[a];
    }
    return side == 0 || side == 1 ? &m_sockets[side] : nullptr;
}

void CCTIProxy::SetSideConnected(int side, bool connected) {
    if (side < 0 || side > 1) return;
    m_connected[side] = connected;
    // While stopping, a side going down is not signalled, so the reconnect thread does not try
    // again.
    if (!connected && !m_stopReceive) {
        {
            std::lock_guard<std::mutex> g(m_wakeLock);
            m_sideDown[side] = true;
        }
        m_wake.notify_all();
    }
}

// Answers a maintenance request by echoing its invoke id, and accepts only while the other side is
// connected. A standby-active event acts only in maintenance mode. A maintenance event whose flag
// is false cancels the mode. Other types return false for the caller to handle.
bool CCTIProxy::HandleMaintenanceMessage(BaseMSG& message) {
    switch (message.MessageType()) {
        case ActiveMaintenanceReqMSG::kType: {
            OVLTraceMessage(
                "CCallManager::OnActiveMaintenanceRequest: Received ActiveMaintenanceRequest");
            ActiveMaintenanceRespMSG resp;
            resp.SetUINT(1, message.GetUINT(1));
            const bool accept = GetOtherConnectedSide() != -1;
            if (accept)
                OVLTraceMessage(
                    "CCallManager::SendActiveMMRespMsg\tAccepting the MM request from CTI Server.");
            resp.SetBOOL(430, accept ? 1 : 0);
            // The mode goes on whatever the answer: the server may still hand
            // over to the other side once it is back. It is on before the
            // answer leaves, as the server's standby-active event may come
            // back on the other side's thread at once.
            m_maintenance = true;
            OVLTraceMessage("CCallManager::SendActiveMMRespMsgSending the ActiveMMRespMsg.");
            // Side -1 sends the answer on the side at the active index.
            ProcessCommand(resp, -1);
            return true;
        }
        case StandbyActiveEventMSG::kType:
            if (m_maintenance) {
                OVLTraceMessage(
                    "CCallManager::OnStandbyActiveEvent: Sending StopRequestToThisSideInd");
                StoppingRequestsToThisSideInd stop;
                // Sent before the switch, so the stop indication reaches the side that is being
                // left.
                ProcessCommand(stop, -1);
                SwitchCTISides();
                m_maintenance = false;
            }
            return true;
        case ActiveMaintenanceEventMSG::kType:
            if (!message.GetBOOL(431)) {
                OVLTraceMessage(
                    "CCallManager::OnActiveMaintenanceEvent\t Maintenance mode cancelled.");
                m_maintenance = false;
            }
            return true;
        default:
            return false;
    }
}
