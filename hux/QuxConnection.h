// A same-machine link: this side's own QUXSocket (the peer writes, we read)
// and the peer's socket (we write), with a watch thread that breaks the link
// when the peer process ends or either side is closed. The transport
// interface keeps one of these per same-machine connection and forwards its
// connect, send, receive and close to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hux/HuxSync.h"
#include "hux/QUXSocket.h"

namespace hux {

// Intervals of the connect procedure and the watch; tests shorten them.
struct QuxTimings {
    uint32_t retryIntervalMs = 10000;  // between connect attempts
    uint32_t attachTries = 3;          // opening the listener's socket
    uint32_t attachIntervalMs = 500;
    uint32_t responseTimeoutMs = 2500;  // waiting for the connect response
    uint32_t watchPollMs = 50;          // how often the watch looks at the closed flags
};

// Handles of new connections. The default is a process-wide counter; the
// transport passes its control-block counter.
using QuxHandleSource = std::function<int()>;
int QuxNextHandle();

// Connect and request packets: {payload 8, type 15, version 1 or 2}, code 1,
// port, process id.
constexpr uint8_t QUX_CONNECT_TYPE = 15;
constexpr uint8_t QUX_CONNECT_REQUEST_VERSION = 1;
constexpr uint8_t QUX_CONNECT_RESPONSE_VERSION = 2;
constexpr uint32_t QUX_CONNECT_PACKET_SIZE = 12;

struct QuxConnectPacket {
    uint8_t version = 0;
    uint16_t port = 0;
    uint32_t pid = 0;
};
void EncodeQuxConnect(const QuxConnectPacket& p, uint8_t out[QUX_CONNECT_PACKET_SIZE]);
// False unless the packet is {8, 15, version} with code 1.
bool DecodeQuxConnect(const uint8_t* in, uint32_t length, uint8_t version, QuxConnectPacket* p);

// "[0x%x]/[%d]"
std::string FormatQuxAddress(uint32_t pid, uint16_t port);

struct QuxConnectArgs {
    uint16_t localPort = 0;   // 0: the low 16 bits of the connection's handle
    uint16_t remotePort = 0;  // the listener's port
    uint32_t timeoutMs = HUX_INFINITE;
    std::function<void()> onBroken;  // the user event
    QuxHandleSource newHandle;       // default QuxNextHandle
    QuxTimings timings;
    // The process-wide connect/disconnect mutex; by default a lock of this
    // module. Released during the pauses between attempts.
    std::function<void()> lock;
    std::function<void()> unlock;
};

class QuxConnection {
public:
    ~QuxConnection();  // Close(HUX_E_CLOSED)
    QuxConnection(const QuxConnection&) = delete;
    QuxConnection& operator=(const QuxConnection&) = delete;

    // The connect procedure: returns 0 and the connection, or an error
    // (HUX_WSAETIMEDOUT when the time-out ran out between attempts).
    static uint32_t Connect(const QuxConnectArgs& args, std::unique_ptr<QuxConnection>* out);

    // Sends one packet (length from its header).
    uint32_t Send(const uint8_t* packet);
    // Only the call that completes the packet (offset + length reaching the
    // whole packet, header included) sends, and it sends the whole packet.
    uint32_t SendFragment(const uint8_t* packet, uint32_t offset, uint32_t length);
    // Receives one packet; HUX_E_BUFFER_TOO_SMALL leaves it pending with its
    // header copied. Other errors break the link and return the reason.
    // When the peer ended or closed, the packets it queued before are still
    // received, then the break reason.
    uint32_t Receive(uint8_t* buffer, uint32_t size);

    // Breaks the link (the first reason stays) and returns the reason in effect.
    uint32_t Break(uint32_t reason);
    // Breaks with the reason, ends the watch and releases both sockets.
    void Close(uint32_t reason);

    // 0 while connected, else the break reason.
    uint32_t Status() const;
    int Handle() const { return m_handle; }
    uint16_t LocalPort() const { return m_localPort; }
    uint16_t RemotePort() const { return m_remotePort; }
    uint32_t PeerPid() const { return m_peerPid; }
    // As the transport prints them: the local one with process id 0, the
    // remote one with this process's id.
    std::string LocalAddressString() const;
    std::string RemoteAddressString() const;

    // The user event: called once, on the thread that breaks the link (or at
    // once when it is already broken); it must not destroy the connection.
    void SetUserEvent(std::function<void()> onBroken);

    uint64_t PacketsSent() const { return m_packetsSent; }
    uint64_t BytesSent() const { return m_bytesSent; }
    uint64_t PacketsReceived() const { return m_packetsReceived; }
    uint64_t BytesReceived() const { return m_bytesReceived; }

private:
    friend class QuxListener;
    QuxConnection(int handle, const QuxTimings& timings);

    // Starts the watch and waits for its first heartbeat; on failure the
    // link is broken with HUX_E_NO_FIRST_HEARTBEAT (or HUX_E_THREAD_START).
    uint32_t StartWatch();
    void WatchThread();
    // The peer has died: its listener's name goes too when it was the creator.
    void RemoveDeadListener();

    const int m_handle;
    const QuxTimings m_timings;
    std::unique_ptr<QUXSocket> m_own;
    std::unique_ptr<QUXSocket> m_peer;
    uint16_t m_localPort = 0;
    uint16_t m_remotePort = 0;
    uint32_t m_peerPid = 0;
    uint16_t m_listenPort = 0;  // the listener we connected through, if any

    mutable std::mutex m_stateLock;
    std::condition_variable m_stateCv;
    bool m_connected = true;
    uint32_t m_reason = 0;
    bool m_firstHeartbeat = false;
    bool m_reading = false;
    bool m_draining = false;  // broken by the peer, packets still queued
    std::function<void()> m_onBroken;
    int m_wakeFd = -1;  // eventfd: the link broke, the watch ends
    std::thread m_watch;
    std::mutex m_closeLock;

    std::atomic<uint64_t> m_packetsSent{0}, m_bytesSent{0}, m_packetsReceived{0},
        m_bytesReceived{0};
};

}  // namespace hux
