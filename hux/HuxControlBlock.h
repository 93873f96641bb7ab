// The control block of a connection or listen endpoint, and its statistics
// record. Blocks live in the process-wide connection table (HuxConnTable.h).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hux/HuxQos.h"
#include "hux/HuxSync.h"
#include "hux/HuxTimerManager.h"
#include "hux/TcpWorkLoad.h"

namespace hux {

struct HuxTcpLinkState;  // TCP link extras: probes, async receive (HuxTcpLink.h)

constexpr int32_t HUX_TRANSPORT_TCP = 1;
constexpr int32_t HUX_TRANSPORT_QUX = 2;  // same-machine link

// Option bits of a control block.
constexpr int32_t HUX_OPT_HEADER_PENDING = 0x001;
constexpr int32_t HUX_OPT_TCP_ONLY = 0x002;
constexpr int32_t HUX_OPT_HB_COUNT_SHIFT = 2;  // bits 2-9: heartbeat count
constexpr int32_t HUX_OPT_HB_COUNT_MASK = 0x3FC;
constexpr int32_t HUX_OPT_FRAGMENT = 0x400;
constexpr int32_t HUX_OPT_PRE_QOS_CLIENT = 0x800;

constexpr uint32_t HUX_LISTEN_QUEUE_MAX = 15;

// The statistics record (also the output of HUXGetStatistics).
struct HUX_STATS {
    virtual ~HUX_STATS() = default;
    uint32_t dwReserved0 = 0;
    uint32_t dwReserved1 = 0;
    uint32_t dwDuration = 0;  // seconds
    uint64_t ullBytesSent = 0;
    uint64_t ullPacketsSent = 0;
    uint64_t ullBytesRecv = 0;
    uint64_t ullPacketsRecv = 0;
    uint64_t ullWindowBytesSent = 0;  // bytes per second in a snapshot
    uint64_t ullWindowBytesRecv = 0;
    uint32_t dwLocalRttMean = 0;  // microseconds
    uint32_t dwQosReallocations = 0;
    double dLocalRttVariance = 0;
    double dLocalRttStdDev = 0;
    uint32_t dwRemoteRttMean = 0;
    double dRemoteRttVariance = 0;
    double dRemoteRttStdDev = 0;
    std::vector<uint32_t> localSamples;  // microseconds
    std::vector<uint32_t> remoteSamples;
};

// One side of a same-machine link as the control block sees it: stopped on
// break, destroyed with the block.
class HuxLinkEndpoint {
public:
    virtual ~HuxLinkEndpoint() = default;
    virtual void Stop() = 0;
};

class HuxControlBlock {
public:
    // qos: the normalised record; the handle comes from the global counter.
    HuxControlBlock(uint32_t handle, const HUX_QOS& qos);
    ~HuxControlBlock();
    HuxControlBlock(const HuxControlBlock&) = delete;
    HuxControlBlock& operator=(const HuxControlBlock&) = delete;

    int32_t GetRefCount() const { return m_lRefCount.load(); }
    bool IsThreaded() const { return m_threaded.load() != 0; }
    bool IsConnected() const { return m_connected.load() != 0; }
    bool IsListen() const { return m_isListen != 0; }
    bool IsQosLink() const { return m_transport == HUX_TRANSPORT_TCP && m_qosEnabled == 1; }
    uint32_t HeartbeatCount() const {
        return static_cast<uint32_t>(m_options & HUX_OPT_HB_COUNT_MASK) >> HUX_OPT_HB_COUNT_SHIFT;
    }

    // Closes the TCP and UDP sockets (shut down now, the descriptors are
    // released with the block) with their traces; idempotent.
    void CloseTcpSockets();
    // Stops both same-machine sockets.
    void StopQuxSockets();

    std::atomic<uint32_t> m_threaded{0};
    std::atomic<uint32_t> m_ready{0};
    std::atomic<uint32_t> m_connected{0};
    std::atomic<int32_t> m_lRefCount{0};
    const uint32_t m_handle;
    HuxControlBlock* m_next = nullptr;
    uint32_t m_isListen = 0;
    sockaddr_in m_localAddr{};
    HuxEvent* m_userEvent = nullptr;
    HuxEvent m_evFirstHeartbeat{true, false};
    std::shared_ptr<HuxEvent> m_hbThreadEnd;  // set when a heartbeat thread runs
    std::atomic<uint32_t> m_breakReason{0};
    uint32_t m_disconnectStartTick = 0;
    bool m_disconnectWaiting = false;  // a delayed disconnect waits for the last reference
    int32_t m_transport = 0;
    sockaddr_in m_remoteAddr{};
    HuxEvent m_evConnBroken{true, false};

    // Listen endpoint.
    std::deque<HuxControlBlock*> m_listenQueue;
    std::recursive_mutex m_queueLock;
    HuxEvent m_evAccept{true, false};
    bool m_tcpListenStarted = false;
    bool m_quxListenStarted = false;
    HuxEvent m_evTcpListenDone{true, false};
    HuxEvent m_evQuxListenDone{true, false};
    std::atomic<uint32_t> m_listenActive{0};
    int m_listenSocket = -1;

    int32_t m_options = 0;
    int m_tcpSocket = -1;
    int m_udpSocket = -1;
    bool m_tcpClosed = false;
    bool m_closureWatched = false;
    bool m_udpClosed = false;
    std::unique_ptr<HuxIoHandle> m_io;  // the TCP socket on the completion pool
    sockaddr_in m_udpLocalAddr{};
    sockaddr_in m_udpRemoteAddr{};

    uint16_t m_hbInterval = HUX_NO_HEARTBEATS;  // ms
    std::atomic<uint32_t> m_hbCountdown{0};
    // Written by the heartbeat thread, read by statistics on other threads.
    std::atomic<uint32_t> m_hbSent{0};
    std::atomic<uint32_t> m_hbFailed{0};  // refused or dropped sends
    std::atomic<uint32_t> m_hbMissed{0};
    std::atomic<uint32_t> m_hbLate{0};
    std::atomic<uint32_t> m_hbLastSeq{0};
    uint32_t m_pendingHeader = 0;

    HuxSemaphore m_hSocketSendSemaphore{32768, 32768};
    HuxSemaphore m_hSocketRecvSemaphore{1, 1};

    uint8_t m_qosEnabled = 0;  // the link version
    uint8_t m_priority = 0;
    uint32_t m_probeState = 0;
    HUX_QOS m_qos;
    HuxFlowSpec m_sendFlow;
    HuxFlowSpec m_recvFlow;
    bool m_reservationStarted = false;
    bool m_manualMarking = false;  // marked by IP type of service, no reservation
    uint32_t m_probeInterval = 0;
    uint32_t m_ackInterval = 0;
    uint32_t m_probeHistorySize = 0;
    HuxTimer m_timers[3];  // ids 1, 2, 3
    uint32_t m_lastProbeTick = 0;

    std::vector<uint32_t> m_localRtt;  // microseconds
    std::vector<uint32_t> m_remoteRtt;

    uint64_t m_startTime = 0;  // system time, 100 ns units
    HUX_STATS m_stats;
    uint64_t m_windowStart = 0;

    std::unique_ptr<HuxLinkEndpoint> m_quxLocal;   // read side
    std::unique_ptr<HuxLinkEndpoint> m_quxRemote;  // write side
    std::shared_ptr<HuxTcpLinkState> m_tcp;
};

// "[a.b.c.d]/[port]" of an IPv4 socket address.
std::string HuxFormatTcpAddress(const sockaddr_in& addr);

}  // namespace hux
