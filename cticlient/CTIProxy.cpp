#include "cticlient/CTIProxy.h"

#include <chrono>
#include <memory>

#include "cti/BaseMSG.h"
#include "cti/CTIFrame.h"
#include "cti/CTIMessages.h"
#include "cti/CTIWire.h"
#include "logging/OVL.h"
#include "platform/HostName.h"

namespace {
std::mutex g_instanceLock;
CCTIProxy* g_proxy = nullptr;
constexpr int kMaxType = 282;

// The event the proxy makes itself when the active side's session is lost.
class SessionClosedEventMSG final : public BaseMSG {
public:
    SessionClosedEventMSG() : BaseMSG(2) { SetMessageType(CCTIProxy::kClientSessionClosedEvent); }
};

std::string MakeInstanceID() {
    std::string name;
    if (!PlatformGetComputerName(name)) name = "localhost";
    return name.substr(0, 15) + "_Dialer";
}
}  // namespace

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

CCTIProxy* CCTIProxy::Instance(uint16_t peripheralId, const CTIProxyCfg& cfg) {
    std::lock_guard<std::mutex> g(g_instanceLock);
    if (!g_proxy) {
        g_proxy = new CCTIProxy(peripheralId, cfg);
        OVLTraceMessage("(CTIProxy)\tStarting CTIReConnectThread...");
        g_proxy->m_reconnect = std::thread([p = g_proxy] { p->ReconnectThread(); });
    }
    return g_proxy;
}

CCTIProxy* CCTIProxy::Get() {
    std::lock_guard<std::mutex> g(g_instanceLock);
    return g_proxy;
}

void CCTIProxy::Release() {
    CCTIProxy* p;
    {
        std::lock_guard<std::mutex> g(g_instanceLock);
        p = g_proxy;
        g_proxy = nullptr;
    }
    delete p;
}

CCTIProxy::CCTIProxy(uint16_t peripheralId, const CTIProxyCfg& cfg)
    : m_cfg(cfg), m_peripheralId(peripheralId), m_instanceID(MakeInstanceID()) {
    m_cfg.CompleteSides();
    if (m_cfg.clientID.empty()) {
        std::string name;
        PlatformGetComputerName(name);
        m_cfg.clientID = "QM_" + name;
    }
    if (m_cfg.clientID.size() > 64) m_cfg.clientID.resize(64);
    m_sockets[0].SetTlsContext(m_cfg.tls);
    m_sockets[1].SetTlsContext(m_cfg.tls);
}

CCTIProxy::~CCTIProxy() {
    if (m_reconnect.joinable()) StopReconnectThread();
    m_stopReceive = true;
    m_sockets[0].Close();
    m_sockets[1].Close();
    for (auto& t : m_receiveThreads)
        if (t.joinable()) t.join();
}

void CCTIProxy::SetListener(ICTIProxyListener* listener) {
    m_listener = listener;
}

void CCTIProxy::ReconnectThread() {
    const char names[2] = {'A', 'B'};
    while (!m_stopReconnect) {
        if (!m_listener.load()) {
            OVLTraceMessage(
                "(CTIProxy)CTIReConnectThread() : No Listeners connected, Waiting %d seconds "
                "before retrying.",
                5);
        } else {
            // Both sides connect at once: a connect that hangs on one side
            // holds up nothing on the other.
            std::thread others[2];
            bool ok[2] = {false, false};
            for (int side = 0; side < 2; ++side) {
                if (m_connected[side]) continue;
                others[side] = std::thread([this, side, &ok, &names] {
                    OVLTraceMessage(
                        "(CTIProxy)CTIReConnectThread(): CTI %c Not connected, attempting to "
                        "connect",
                        names[side]);
                    ok[side] = ConnectSide(side);
                });
            }
            for (int side = 0; side < 2; ++side) {
                if (!others[side].joinable()) continue;
                others[side].join();
                const std::string& host = side ? m_cfg.hostB : m_cfg.hostA;
                const int port = static_cast<int>(side ? m_cfg.portB : m_cfg.portA);
                if (ok[side]) {
                    OVLTraceMessage(
                        "(CTIProxy)CTIReConnectThread(): Connected to CTI Server %c.\n\tCTI Server "
                        "configuration: %c: "
                        "host: [%s], port: [%d].\n IsSecureConnection[%d].",
                        names[side], names[side], host.c_str(), port, m_cfg.secured ? 1 : 0);
                    std::lock_guard<std::mutex> g(m_wakeLock);
                    m_sideDown[side] = false;
                } else {
                    OVLTraceMessage(
                        "(CTIProxy)CTIReConnectThread(): Could not connect to CTI Server "
                        "%c.\n\tCTI Server "
                        "configuration: %c: host: [%s], port: [%d].\n IsSecureConnection[%d] "
                        "\tWaiting %d seconds "
                        "before retrying.",
                        names[side], names[side], host.c_str(), port, m_cfg.secured ? 1 : 0, 5);
                }
            }
            if (m_connected[0] && m_connected[1]) {
                std::unique_lock<std::mutex> g(m_wakeLock);
                m_wake.wait(g,
                            [this] { return m_sideDown[0] || m_sideDown[1] || m_stopReconnect; });
            }
        }
        std::unique_lock<std::mutex> g(m_wakeLock);
        m_wake.wait_for(g, std::chrono::milliseconds(m_cfg.reconnectIntervalMs),
                        [this] { return m_stopReconnect.load(); });
    }
    OVLTraceMessage("(CTIProxy)CTIReConnectThread() : Exiting..");
}

bool CCTIProxy::ConnectSide(int side) {
    const std::string& host = side ? m_cfg.hostB : m_cfg.hostA;
    const uint32_t port = side ? m_cfg.portB : m_cfg.portA;
    if (host.empty() ||
        !m_sockets[side].AcceptConnection(host.c_str(), static_cast<uint16_t>(port), m_cfg.secured))
        return false;
    const uint64_t generation = m_sockets[side].Generation();
    SendOpenRequest(side);
    StartReceiveThread(side, generation);
    return true;
}

void CCTIProxy::StartReceiveThread(int side, uint64_t generation) {
    std::lock_guard<std::mutex> g(m_wakeLock);
    ++m_receiveRunning[side];
    m_receiveThreads.emplace_back([this, side, generation] { ReceiveThread(side, generation); });
}

uint32_t CCTIProxy::SendOpenRequest(int side) {
    OVLTraceMessage("(CTIPROXY)\tSending CTI OpenRequest for this Dialer.");
    OpenReqMSG open;
    const uint32_t invoke = NextInvokeID();
    open.SetUINT(1, invoke);
    open.SetUINT(2, static_cast<uint32_t>(m_cfg.protocolVersion));
    open.SetUINT(3, 0xFFFFFFFFu);
    open.SetUINT(4, m_peripheralId);
    open.SetUINT(5, 0x02100016u);
    open.SetUINT(6, 0x0001CAAFu);
    open.SetUINT(7, 0x11Eu);
    open.SetUINT(375, 0);
    open.SetSTRING(432, m_cfg.clientID.c_str());
    open.SetUNSPEC(433, nullptr, 0);
    open.SetSTRING(434, kClientSignature);
    open.SetSTRING(720, m_instanceID.c_str());
    ProcessCommand(open, side);
    return invoke;
}

void CCTIProxy::SendCloseRequest(int side) {
    CloseReqMSG close;
    close.SetUINT(1, NextInvokeID());
    close.SetUINT(12, 0);
    ProcessCommand(close, side);
}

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
    // Signed on the wire; a negative length means the stream lost its framing.
    const int32_t length = static_cast<int32_t>(ctiwire::GetU32(buffer));
    if (!ctiframe::BodyLengthAcceptable(length)) {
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
    if (length == 0) return ctiframe::kHeaderSize;
    if (s.RevMessage(buffer + ctiframe::kHeaderSize, length, generation) != length) return 0;
    return ctiframe::kHeaderSize + length;
}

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
                "[%d] [%s], element: "
                "[%d] (%d).",
                BaseMSG::MessageTypeName(static_cast<int>(msg->MessageType())), msg->ErrorCode(),
                BaseMSG::StatusCodeText(msg->ErrorCode()),
                static_cast<int>(msg->FailingElementId()), msg->FailingOccurrence());
            continue;
        }
        // A left-over thread of an older connection hands nothing on.
        if (m_sockets[side].Generation() != generation) {
            lost = true;
            break;
        }
        if (msg->MessageType() == OpenConfMSG::kType) {
            m_connected[side] = true;
            if (msg->GetUSHORT(429) == 1)
                m_activeSide = side;
            else if (side == 0)
                m_activeSide = 1;
        }
        if (ICTIProxyListener* l = m_listener.load()) l->OnMessage(*msg);
    }
    if (lost) {
        OVLTraceMessage("(CTIProxy)\tCTIClientReceiveThread(): CTI session connection was closed.");
        // A newer connection of this side is not this thread's to close.
        const uint64_t now = m_sockets[side].Generation();
        if (now == 0 || now == generation) {
            m_sockets[side].CloseIf(generation);
            ICTIProxyListener* l = m_listener.load();
            if (l && !m_maintenance && m_activeSide == side && m_connected[side]) {
                SessionClosedEventMSG closed;
                l->OnMessage(closed);
            }
            SetSideConnected(side, false);
        }
    }
    std::lock_guard<std::mutex> g(m_wakeLock);
    --m_receiveRunning[side];
    m_wake.notify_all();
}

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
    if (target < 0 || target > 1) return false;
    CCTIProxySocket& s = m_sockets[target];
    if (!s.HasSocket()) return false;
    return s.SendAll(buffer, n);
}

void CCTIProxy::CloseCTIConnections() {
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
    m_wake.wait_for(g, std::chrono::milliseconds(5000),
                    [this] { return m_receiveRunning[0] == 0 && m_receiveRunning[1] == 0; });
}

void CCTIProxy::ResetSides() {
    m_stopReceive = false;
    SetSideConnected(0, false);
    SetSideConnected(1, false);
}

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

bool CCTIProxy::SwitchCTISides() {
    const int from = m_activeSide;
    OVLTraceMessage("CCTIProxy::SwitchCTISides() Switching CTIServer from Side %s to Side %s",
                    from ? "B" : "A", from ? "A" : "B");
    m_activeSide = 1 - from;
    m_sockets[from].Close();
    return true;
}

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
    if (!connected && !m_stopReceive) {
        {
            std::lock_guard<std::mutex> g(m_wakeLock);
            m_sideDown[side] = true;
        }
        m_wake.notify_all();
    }
}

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
            OVLTraceMessage("CCallManager::SendActiveMMRespMsgSending the ActiveMMRespMsg.");
            ProcessCommand(resp, -1);
            // Declined, the server keeps this side active: no switch may follow.
            if (accept) m_maintenance = true;
            return true;
        }
        case StandbyActiveEventMSG::kType:
            if (m_maintenance) {
                OVLTraceMessage(
                    "CCallManager::OnStandbyActiveEvent: Sending StopRequestToThisSideInd");
                StoppingRequestsToThisSideInd stop;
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
