/*
 * Receives a call's RTP audio on a bound socket pair and passes it to a jitter buffer.
 * InitializeSource binds the RTP/RTCP pair through the port allocator and records the jitter
 * buffer. StartSourceThread then runs SourceThread, which polls the RTP socket and a stop eventfd,
 * reads each datagram into a pool packet, and either inserts it into the jitter buffer or returns
 * it to the pool with a counter bumped. StopSource wakes and joins the thread and closes the
 * sockets, after which InitializeSource may be called again.
 */
#include "telephony/cpa/CRTPAudioSource.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "logging/OVL.h"
#include "telephony/cpa/CRTPJitterBuffer.h"
#include "telephony/cpa/CRTPPacketMgr.h"

namespace {
// When m_mode equals this value, packets that pass every check are counted as discarded and
// returned to the pool instead of being queued.
constexpr int32_t kModeTerminate = 2;
}

// A null allocator or pool falls back to the process-wide instances.
CRTPAudioSource::CRTPAudioSource(CRTPPortAllocator* allocator, CRTPPacketMgr* pool)
    : m_allocator(allocator != nullptr ? allocator : &CRTPPortAllocator::Instance()),
      m_pool(pool != nullptr ? pool : CRTPPacketMgr::Instance()) {}

// StopSource joins the receive thread first, so the eventfd the thread polls is closed only once
// nothing waits on it.
CRTPAudioSource::~CRTPAudioSource() {
    StopSource();
    if (m_stopFd >= 0) ::close(m_stopFd);
}

bool CRTPAudioSource::InitializeSource(CRTPJitterBuffer* jitterBuffer) {
    // The stop eventfd is created once and kept across stop and re-initialisation; only the
    // destructor closes it.
    if (m_stopFd < 0) {
        m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_stopFd < 0)
            OVLFailMessage("%s: Unable to create source thread stop event",
                           "(RTPAudio)\tInitializeSource()");
    }
    // m_initialised is cleared only by StopSource, so a second call without a stop in between
    // fails here.
    if (m_initialised) {
        OVLTraceMessage("%s: Unable to initialize RTP audio source - source already initialized.",
                        "(RTPAudio)\tInitializeSource()");
        return false;
    }
    if (!PrepareSource()) {
        OVLTraceMessage("%s: Unable to prepare RTP audio source - source already prepared.",
                        "(RTPAudio)\tInitializeSource()");
        return false;
    }
    m_jitterBuffer = jitterBuffer;
    m_initialised = true;
    return true;
}

bool CRTPAudioSource::PrepareSource() {
    // Sockets that are still open count as prepared. After StopSource they are closed, so the next
    // initialisation binds a fresh pair.
    if (m_rtp.Valid()) return true;
    if (!BindSocketToPort()) {
        OVLTraceMessage("%s: Error: Unable to bind RTP receive sockets.",
                        "(RTPAudio)\tPrepareSource()");
        return false;
    }
    return true;
}

bool CRTPAudioSource::BindSocketToPort() {
    const int32_t port = m_allocator->BindPair(m_localAddress, m_rtp, m_rtcp);
    // The allocator reports failure as port 0; any socket left open is closed so a later attempt
    // starts from nothing.
    if (port == 0) {
        CloseSockets();
        return false;
    }
    m_port = port;
    return true;
}

bool CRTPAudioSource::StartSourceThread() {
    if (m_running || m_thread.joinable()) {
        OVLTraceMessage("%s: Source thread has already started.",
                        "(RTPAudio)\tStartSourceThread()");
        return false;
    }
    if (!m_rtp.Valid()) return false;
    // Drains wake-ups left from an earlier StopSource. The eventfd is non-blocking, so read fails
    // once it is empty and the loop ends. Without this, the new thread would see a pending wake
    // and exit at once.
    uint64_t stale = 0;
    while (::read(m_stopFd, &stale, sizeof stale) > 0) {
    }
    m_stop = false;
    // Set before the thread exists, so a caller checking it right after a successful return sees
    // the thread as running; it is reset if the thread cannot be created.
    m_running = true;
    try {
        m_thread = std::thread([this] { SourceThread(); });
    } catch (const std::system_error&) {
        m_running = false;
        OVLTraceMessage("%s: Source thread could not be started.",
                        "(RTPAudio)\tStartSourceThread()");
        return false;
    }
    return true;
}

void CRTPAudioSource::SourceThread() {
    sockaddr_in first{};
    // The latched sender lives on this thread's stack, so each StartSourceThread accepts a new
    // first sender.
    bool latched = false;
    while (!m_stop) {
        pollfd fds[2] = {{m_rtp.Get(), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        // Blocks with no timeout; only a datagram, the stop eventfd or a socket shutdown wakes it.
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // m_stop is checked too because StopSource's fallback shuts the socket down rather than
        // writing the eventfd.
        if (m_stop || (fds[1].revents & POLLIN)) break;
        if ((fds[0].revents & POLLIN) == 0) continue;
        std::unique_ptr<CRTPPacket> packet = m_pool->GetPacket();
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t got = ::recvfrom(m_rtp.Get(), packet->Buffer(), RTP_PACKET_SIZE, MSG_TRUNC,
                                       reinterpret_cast<sockaddr*>(&from), &fromLen);
        // Every path through this loop body either returns the packet to the pool or hands it to
        // the jitter buffer, so no pool packet is lost.
        if (got <= 0) {
            m_pool->ReturnPacket(std::move(packet));
            continue;
        }
        // MSG_TRUNC answers the datagram's real size: an oversized one is
        // dropped rather than read as a cut packet.
        if (static_cast<size_t>(got) > RTP_PACKET_SIZE || !packet->InitializeRTPFields(got)) {
            ++m_droppedMalformed;
            m_pool->ReturnPacket(std::move(packet));
            continue;
        }
        if (packet->PayloadType() != RTP_PAYLOAD_PCMU &&
            packet->PayloadType() != RTP_PAYLOAD_PCMA) {
            ++m_droppedPayloadType;
            m_pool->ReturnPacket(std::move(packet));
            continue;
        }
        // The stream is whoever sent the first good packet; others are
        // strangers on our port.
        if (!latched) {
            first = from;
            latched = true;
        } else if (from.sin_addr.s_addr != first.sin_addr.s_addr ||
                   from.sin_port != first.sin_port) {
            // The post-increment tests the old count, so only the first such packet over the
            // object's life is logged.
            if (m_droppedOtherSource++ == 0)
                OVLTraceMessage(
                    "(RTPAudio)\tSourceThread(): Port: [%d]: dropping RTP from a second source.",
                    static_cast<int>(m_port));
            m_pool->ReturnPacket(std::move(packet));
            continue;
        }
        // A packet is queued only when receiving is enabled, the mode is not kModeTerminate and a
        // jitter buffer was given; ownership then passes to the jitter buffer.
        if (m_mode != kModeTerminate && m_receiveEnabled && m_jitterBuffer != nullptr) {
            ++m_received;
            m_jitterBuffer->InsertJitterBufferPacket(std::move(packet));
        } else {
            ++m_discarded;
            m_pool->ReturnPacket(std::move(packet));
        }
    }
    m_running = false;
}

void CRTPAudioSource::StopSource() {
    // The flag is set before the wake-up, so whichever check the thread reaches next makes it
    // leave the loop.
    m_stop = true;
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        if (::write(m_stopFd, &one, sizeof one) < 0) {
            // The stop flag is set; poll wakes on the sockets' shutdown below.
            ::shutdown(m_rtp.Get(), SHUT_RDWR);
        }
        m_thread.join();
    } else if (m_initialised) {
        OVLTraceMessage("%s: Source thread has already stopped.", "(RTPAudio)\tStopSourceThread()");
    }
    // The sockets are closed only after the join, so the thread never polls a closed descriptor.
    if (!UnprepareSource())
        OVLTraceMessage("%s: UnprepareSource() failed.", "(RTPAudio)\tStopSource()");
    // This is cleared even when closing failed, so InitializeSource may be tried again.
    m_initialised = false;
}

bool CRTPAudioSource::UnprepareSource() {
    if (!CloseSockets()) {
        OVLTraceMessage("%s: Error: Unable to close RTP receive sockets.",
                        "(RTPAudio)\tUnprepareSource()");
        return false;
    }
    return true;
}

bool CRTPAudioSource::CloseSockets() {
    bool ok = true;
    // Linger on with a zero timeout makes close return without waiting for unsent data.
    const linger lg{1, 0};
    if (m_rtp.Valid()) {
        if (::setsockopt(m_rtp.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
            OVLTraceMessage("%s: Failed to set RTP socket option SO_LINGER; error: [%d].",
                            "(RTPAudio)\tCloseSockets()", errno);
        if (!m_rtp.Close()) {
            OVLTraceMessage("%s: Unable to close RTP audio socket; error: [%d].",
                            "(RTPAudio)\tCloseSockets()", errno);
            ok = false;
        }
    }
    // The RTCP socket is closed even when closing RTP failed; the result reports either failure.
    if (m_rtcp.Valid()) {
        if (::setsockopt(m_rtcp.Get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
            OVLTraceMessage("%s: Failed to set RTCP socket option SO_LINGER; error: [%d].",
                            "(RTPAudio)\tCloseSockets()", errno);
        if (!m_rtcp.Close()) {
            OVLTraceMessage("%s: Unable to close RTCP audio socket; error: [%d].",
                            "(RTPAudio)\tCloseSockets()", errno);
            ok = false;
        }
    }
    return ok;
}
