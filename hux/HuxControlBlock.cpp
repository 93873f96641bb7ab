/*
 * Builds a control block from the normalised QoS record, filling the values that are missing or
 * out of range from the per-priority defaults, and tears it down in a fixed order. The destructor
 * cancels the three timers, stops the closure watch, shuts down the sockets, waits for probe
 * sends, leaves the completion pool, and only then closes the descriptors and the same-machine
 * endpoints.
 */
#include "hux/HuxControlBlock.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "hux/HuxClosureWatch.h"
#include "hux/HuxConnTable.h"
#include "hux/HuxGlobalState.h"
#include "hux/HuxTrace.h"

namespace hux {

HuxControlBlock::HuxControlBlock(uint32_t handle, const HUX_QOS& qos)
    : m_handle(handle), m_qos(qos) {
    const HuxPriorityDefaults* table = HuxGlobal().priorities;
    // The modulo keeps the table index in range even for an out-of-range priority.
    const HuxPriorityDefaults& pd = table[qos.ucPriority % NUM_PRIORITIES];
    m_priority = qos.ucPriority;
    m_hbInterval = qos.usHeartbeatInterval;
    // Packs the heartbeat count into bits 2-9, e.g. count 3 gives 3 << 2 = 0xC; the mask keeps
    // counts above 255 out of the other option bits.
    m_options = (static_cast<int32_t>(qos.ucHeartbeatCount) << HUX_OPT_HB_COUNT_SHIFT) &
                HUX_OPT_HB_COUNT_MASK;
    // A ping interval outside 5-3600 falls back to the priority default, e.g. 2 uses
    // pd.pingInterval.
    m_probeInterval = qos.dwPingInterval >= 5 && qos.dwPingInterval <= 3600 ? qos.dwPingInterval
                                                                            : pd.pingInterval;
    m_probeHistorySize = qos.dwPingHistorySize >= 10 && qos.dwPingHistorySize <= 3000
                             ? qos.dwPingHistorySize
                             : pd.pingHistorySize;
    m_ackInterval = pd.ackInterval;
    m_sendFlow = HuxBuildFlowSpec(qos, true, table);
    m_recvFlow = HuxBuildFlowSpec(qos, false, table);
    // Timer ids 1-3 sit at indices 0-2 and carry the handle.
    for (uint32_t i = 0; i < 3; ++i) {
        m_timers[i].m_handle = handle;
        m_timers[i].m_id = i + 1;
    }
    m_localAddr.sin_family = AF_INET;
    m_remoteAddr.sin_family = AF_INET;
}

HuxControlBlock::~HuxControlBlock() {
    HuxGlobalState& g = HuxGlobal();
    for (HuxTimer& t : m_timers) g.timers.Cancel(&t);
    HuxStopClosureWatch(this);
    CloseTcpSockets();
    // Runs before m_io is reset, so probe sends still in flight finish first.
    if (g.hooks.waitProbeSendsIdle) g.hooks.waitProbeSendsIdle(this);
    m_io.reset();  // off the completion pool before the descriptor goes
    if (m_tcpSocket >= 0) ::close(m_tcpSocket);
    if (m_udpSocket >= 0) ::close(m_udpSocket);
    if (m_listenSocket >= 0) ::close(m_listenSocket);
    StopQuxSockets();
    m_quxLocal.reset();
    m_quxRemote.reset();
}

void HuxControlBlock::CloseTcpSockets() {
    if (m_tcpSocket >= 0 && !m_tcpClosed) {
        if (HuxTraceOn(HUX_TRACE_INFO)) OVLTraceMessage("%s", HuxStatisticsText(this).c_str());
        HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Closing TCP connection socket %d.", m_handle,
                 m_tcpSocket);
        // Wakes every thread blocked on the socket; the descriptor itself
        // is closed with the block, when nobody uses it any more.
        ::shutdown(m_tcpSocket, SHUT_RDWR);
        m_tcpClosed = true;
    }
    if (m_udpSocket >= 0 && !m_udpClosed) {
        HuxTrace(HUX_TRACE_DETAIL, "HUX %d: Closing UDP heartbeat socket %d.", m_handle,
                 m_udpSocket);
        ::shutdown(m_udpSocket, SHUT_RDWR);
        m_udpClosed = true;
    }
}

void HuxControlBlock::StopQuxSockets() {
    if (m_quxLocal) m_quxLocal->Stop();
    if (m_quxRemote) m_quxRemote->Stop();
}

std::string HuxFormatTcpAddress(const sockaddr_in& addr) {
    // s_addr is in network order, so a[0] is the first octet.
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&addr.sin_addr.s_addr);
    char text[40];
    snprintf(text, sizeof text, "[%d.%d.%d.%d]/[%d]", a[0], a[1], a[2], a[3], ntohs(addr.sin_port));
    return text;
}

}  // namespace hux
