// A CTI server simulator: sides A and B listening on loopback, each taking
// one client connection at a time. It answers the session open (the active
// side with session type 1), heartbeats and the session close, and records
// what it received. Fault modes: a side that falls silent (reads and never
// answers), a dropped connection, and raw bytes written as they are.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SecuredChannel.h"

class CtiServerSim {
public:
    CtiServerSim() = default;
    ~CtiServerSim();
    CtiServerSim(const CtiServerSim&) = delete;
    CtiServerSim& operator=(const CtiServerSim&) = delete;

    // Secured sessions: every accepted connection runs the server handshake.
    void SetTls(std::shared_ptr<platform::TlsServerContext> tls) { m_tls = std::move(tls); }
    // Listens on two loopback ports chosen by the system.
    bool Start(std::string& error);
    void Stop();
    uint16_t Port(int side) const { return m_port[side]; }

    void SetActiveSide(int side) { m_active = side; }
    // A silent side reads and records but answers nothing.
    void SetSilent(int side, bool silent) { m_silent[side] = silent; }
    // Closes the side's current connection.
    void DropConnection(int side);
    // Writes bytes on the side's current connection as they are.
    bool SendRaw(int side, const std::vector<uint8_t>& bytes);

    int OpenCount(int side) const { return m_opens[side]; }
    int HeartbeatCount(int side) const { return m_heartbeats[side]; }
    int CloseCount(int side) const { return m_closes[side]; }
    bool Connected(int side) const { return m_client[side] >= 0; }
    // Every valid message type received on the side, in order, with the
    // accepted flag of maintenance answers.
    std::vector<uint32_t> Received(int side) {
        std::lock_guard<std::mutex> g(m_writeLock[side]);
        return m_received[side];
    }
    int LastMaintenanceAccepted() const { return m_lastAccepted; }
    int HandshakeFailures() const { return m_handshakeFailures; }

    // The frames the simulator sends.
    static std::vector<uint8_t> OpenConfFrame(uint32_t invokeId, uint16_t sessionType,
                                              uint32_t peripheralId);
    static std::vector<uint8_t> HeartbeatConfFrame(uint32_t invokeId);

private:
    void SideThread(int side);
    void Serve(int side, int fd);
    bool Write(int side, const std::vector<uint8_t>& bytes);

    int m_listen[2] = {-1, -1};
    uint16_t m_port[2] = {0, 0};
    std::atomic<int> m_client[2] = {-1, -1};
    platform::SecuredChannel* m_channel[2] = {nullptr, nullptr};  // under m_writeLock
    std::shared_ptr<platform::TlsServerContext> m_tls;
    std::atomic<int> m_handshakeFailures{0};
    std::vector<uint32_t> m_received[2];  // under m_writeLock
    std::atomic<int> m_lastAccepted{-1};
    std::mutex m_writeLock[2];
    std::atomic<int> m_active{0};
    std::atomic<bool> m_silent[2] = {false, false};
    std::atomic<int> m_opens[2] = {0, 0};
    std::atomic<int> m_heartbeats[2] = {0, 0};
    std::atomic<int> m_closes[2] = {0, 0};
    std::atomic<bool> m_stop{false};
    std::thread m_threads[2];
};
