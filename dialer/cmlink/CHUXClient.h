// The connecting half of one campaign-manager side: opens the transport
// connection to the side's address and starts its receive thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "hux/Hux.h"
#include "platform/Event.h"

class CHUXSocket;

class CHUXClient {
public:
    // heartbeat: in 100-ms units, handed to the transport unchanged.
    CHUXClient(CHUXSocket* socket, int32_t heartbeat);
    // Waits up to 3000 ms for a connection attempt in progress to finish.
    ~CHUXClient();
    CHUXClient(const CHUXClient&) = delete;
    CHUXClient& operator=(const CHUXClient&) = delete;

    // Connects (1000 ms time-out) and starts the receive thread; false,
    // logged, when the campaign manager does not answer.
    bool Initialize(CHUXSocket* socket, int32_t heartbeat);
    // Resets the ready event, then Initialize with the client's own socket
    // and heartbeat.
    bool Reconnect();

    CHUXSocket* GetSocket() const { return m_pSocket; }
    // The latest connection (0 before the first one).
    HUXHANDLE GetConnection() const { return m_hConnection.load(); }
    int32_t GetHeartbeat() const { return m_nHeartbeat; }
    bool IsReady() const { return m_ready.IsSet(); }
    bool WaitReady(uint32_t timeoutMs) { return m_ready.Wait(timeoutMs); }

private:
    CHUXSocket* m_pSocket;
    std::atomic<HUXHANDLE> m_hConnection{0};
    Event m_ready{true, false};
    int32_t m_nHeartbeat;
};
