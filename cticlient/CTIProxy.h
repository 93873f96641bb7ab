// The process-wide connection to the two sides of the CTI server: one
// reconnect thread, one receive thread per connection, the session open and
// the active/standby choice, and the send path for the rest of the client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cticlient/CTIClientServices.h"
#include "cticlient/CTIProxySocket.h"

class BaseMSG;
class OpenReqMSG;

class RegistryKey;

struct CTIProxyCfg {
    uint32_t portA = 0;
    uint32_t portB = 0;
    int32_t protocolVersion = 24;
    std::string hostA;  // at most 31 characters
    std::string hostB;
    std::string clientID;  // at most 64 characters
    bool secured = false;
    // The TLS material of secured connections.
    std::shared_ptr<platform::TlsClientContext> tls;
    // The pause between reconnect passes; kWaitForPass: a pass only when
    // RequestReconnectPass asks for one (tests step the thread).
    static constexpr uint32_t kWaitForPass = 0xFFFFFFFFu;
    uint32_t reconnectIntervalMs = 5000;

    // Reads the instance's "Dialer" key of the store. False (after a log
    // line) when the key cannot be opened; missing values keep their
    // defaults.
    bool ParseRegistry(const char* instanceName);
    // The value, or 0 (after a log line) when it is missing.
    static uint32_t GetRegistryDWORD(RegistryKey& key, const char* name);
    // The text cut to 255 characters; false (after a log line) when missing.
    static bool GetRegistryString(RegistryKey& key, const char* name, std::string& out);
    // The store path of the instance's "Dialer" key.
    static std::string RegistryPath(const char* instanceName);

    // Fills the sides the way a partial configuration is read: one host
    // serves both sides.
    void CompleteSides();
};

// Receives every valid message, on the receive thread of its side; must not
// keep the message.
class ICTIProxyListener {
public:
    virtual ~ICTIProxyListener() = default;
    virtual void OnMessage(BaseMSG& message) = 0;
};

class CCTIProxy final : public ICTISideControl {
public:
    static constexpr const char* kClientSignature = "QUORVEXQuillMesh";
    static constexpr int kFrameBuffer = 12500;
    static constexpr int kClientSessionClosedEvent = 100;

    // The process-wide proxy; the first call reads the configuration of the
    // instance from the store (fatal when its key is missing) and starts the
    // reconnect thread. Later calls return the same one.
    static CCTIProxy* Instance(uint16_t peripheralId, const char* instanceName);
    // The same from an explicit configuration.
    static CCTIProxy* Instance(uint16_t peripheralId, const CTIProxyCfg& cfg);
    static CCTIProxy* Get();
    static void Release();

    void SetListener(ICTIProxyListener* listener);
    bool ProcessCommand(BaseMSG& message, int side);
    void CloseCTIConnections() override;
    void ResetSides() override;
    void StopReconnectThread();
    bool SwitchCTISides();
    int GetActiveSide() override;
    bool IsSideConnected(int side) override;
    int GetOtherConnectedSide() override;
    uint32_t SessionNumber() override { return m_sessionNumber.load(); }
    CCTIProxySocket* GetSideSocket(int side);
    bool IsMaintenanceMode() { return m_maintenance.load(); }
    void SetMaintenanceMode(bool on) { m_maintenance = on; }
    void SetSideConnected(int side, bool connected);
    // The maintenance exchange (types 277, 278 and 280); true when the
    // message was one of them. Runs on the receive thread that got it.
    bool HandleMaintenanceMessage(BaseMSG& message);
    static bool IsSessionMessage(uint32_t type) { return type == 3 || type == 5 || type == 7; }
    // True for the CLIENT_SESSION_CLOSED_EVENT that this proxy makes when it
    // loses the active side, false for one the server sends about another
    // client's session.
    static bool IsConnectionLossEvent(const BaseMSG& message);
    // The computer name (at most 15 characters) and "_Dialer", made once.
    static const std::string& GetDialerInstanceID();
    const std::string& DialerInstanceID() const { return m_instanceID; }
    // The session open as this proxy sends it.
    static void BuildOpenRequest(OpenReqMSG& open, uint32_t invokeId, const CTIProxyCfg& cfg,
                                 uint16_t peripheralId, const std::string& instanceID);
    // Runs a reconnect pass now instead of after the pause.
    void RequestReconnectPass();
    // Reconnect passes done so far.
    uint32_t ReconnectPasses() const { return m_passes.load(); }
    const CTIProxyCfg& Config() const { return m_cfg; }

    ~CCTIProxy() override;

private:
    CCTIProxy(uint16_t peripheralId, const CTIProxyCfg& cfg);
    void ReconnectThread();
    bool ConnectSide(int side);
    void ConnectAttempt(int side);
    uint32_t SendOpenRequest(int side);
    void SendCloseRequest(int side);
    void ReceiveThread(int side, uint64_t generation);
    int RecvCTIServerMessage(uint8_t* buffer, int capacity, int side, uint64_t generation);
    uint32_t NextInvokeID() { return ++m_invoke; }
    void StartReceiveThread(int side, uint64_t generation);
    bool OwnsSide(int side, uint64_t generation) { return m_sideOwner[side].load() == generation; }

    CTIProxyCfg m_cfg;
    uint16_t m_peripheralId;
    std::string m_instanceID;
    CCTIProxySocket m_sockets[2];
    std::atomic<int> m_activeSide{0};
    std::atomic<bool> m_connected[2]{false, false};
    std::atomic<uint32_t> m_sessionNumber{0};
    std::atomic<bool> m_maintenance{false};
    std::atomic<ICTIProxyListener*> m_listener{nullptr};
    std::atomic<uint32_t> m_invoke{0};
    std::atomic<bool> m_stopReceive{false};
    std::atomic<bool> m_stopReconnect{false};

    // The connection (by generation) whose receive thread speaks for each
    // side; a thread of an older one neither closes nor marks down.
    std::mutex m_sideLock[2];
    std::atomic<uint64_t> m_sideOwner[2]{0, 0};

    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    bool m_sideDown[2] = {true, true};
    bool m_passRequested = false;
    bool m_idleForListener = false;  // the last pass found no listener
    bool m_attemptBusy[2] = {false, false};
    std::thread m_attempts[2];
    std::atomic<uint32_t> m_passes{0};
    int m_receiveRunning[2] = {0, 0};  // receive threads alive per side
    struct ReceiveThreadSlot {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<ReceiveThreadSlot> m_receiveThreads;
    std::thread m_reconnect;
};
