/*
 * Holds received RTP packets in sequence order until a set depth in milliseconds has built up,
 * then plays them one at a time to a consumer, paced by their durations. The receive side calls
 * InsertJitterBufferPacket, which drops late, duplicate or overflowing packets and orders the
 * rest. The worker thread calls PlayStep in a loop and sleeps for each played packet's duration.
 * When the queue runs dry, it plays silence until the depth is rebuilt, then fills the timestamp
 * gap with more silence. m_lock guards all state except a process-wide maximum.
 */
#include "telephony/cpa/CRTPJitterBuffer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>

#include "logging/OVL.h"
#include "telephony/cpa/CRTPPacketMgr.h"

namespace {

// The highest buffered depth in ms seen by any instance; it is only ever raised, by PlayOne's
// compare-and-swap.
std::atomic<int32_t> g_maxBufferedAll{0};

// Sequence numbers wrap at 65535: a is after b when the signed 16-bit
// difference is positive.
bool SeqAfter(uint16_t a, uint16_t b) {
    // The difference is cut to 16 bits before the sign test. For a = 2 and b = 65534 it is 4, so 2
    // counts as after 65534.
    return static_cast<int16_t>(a - b) > 0;
}

}  // namespace

CRTPJitterBuffer::CRTPJitterBuffer(CRTPPacketMgr* pool)
    : m_pool(pool != nullptr ? pool : CRTPPacketMgr::Instance()), m_packets(kMaxQueuedPackets) {}

CRTPJitterBuffer::~CRTPJitterBuffer() {
    Shutdown();
}

bool CRTPJitterBuffer::Initialize(IRTPPacketConsumer* consumer, bool withThread) {
    Lock l(m_lock);
    m_consumer = consumer;
    // A second call may swap the consumer but starts no second thread.
    if (!withThread || m_thread.joinable()) return true;
    try {
        m_thread = std::thread([this] { JitterBufferThread(); });
    } catch (const std::system_error&) {
        OVLTraceMessage("%s: Source thread could not be started.", "(RTPJitter)\tInitialize()");
        return false;
    }
    return true;
}

bool CRTPJitterBuffer::SetJitterBufferDepth(int32_t ms) {
    // The range is checked before the lock is taken; a refused depth leaves the old one in place.
    if (ms < kMinDepthMs || ms > kMaxDepthMs) {
        OVLTraceMessage("%s: Jitter buffer depth is outside the allowable range of: [%d] to: [%d].",
                        "(RTPJitter)\tSetJitterBufferDepth()", kMinDepthMs, kMaxDepthMs);
        return false;
    }
    Lock l(m_lock);
    m_depth = ms;
    return true;
}

// Called with m_lock held; every refused packet goes back to the pool.
void CRTPJitterBuffer::Drop(std::unique_ptr<CRTPPacket> packet) {
    ++m_dropped;
    m_pool->ReturnPacket(std::move(packet));
}

void CRTPJitterBuffer::InsertJitterBufferPacket(std::unique_ptr<CRTPPacket> packet) {
    if (!packet) return;
    Lock l(m_lock);
    // After Shutdown, packets are returned without being counted as dropped.
    if (m_shutDown) {
        m_pool->ReturnPacket(std::move(packet));
        return;
    }
    // A packet is late when it is not after the last played one and fewer than kLateWindow behind
    // it. With last 100, seq 98 gives 2 and is dropped, as is a repeat of 100 itself. One much
    // further behind is taken as new and queued.
    const uint16_t seq = packet->Sequence();
    // Already played: playing it now would put audio out of order.
    if (m_havePlayed && !SeqAfter(seq, m_lastSequence) &&
        static_cast<uint16_t>(m_lastSequence - seq) < kLateWindow) {
        Drop(std::move(packet));
        return;
    }
    // m_loggedFull is never reset, so an overflow is logged only once per buffer.
    if (m_packets.Full()) {
        if (!m_loggedFull)
            OVLTraceMessage("%s: Jitter buffer full at [%d] packets; dropping.",
                            "(RTPJitter)\tInsertJitterBufferPacket()",
                            static_cast<int>(kMaxQueuedPackets));
        m_loggedFull = true;
        Drop(std::move(packet));
        return;
    }
    // Found from the tail, where packets mostly belong.
    size_t at = m_packets.Size();
    while (at > 0 && SeqAfter(m_packets.At(at - 1).Sequence(), seq)) --at;
    // The scan stops at the first packet that is not after seq; if that packet has the same
    // number, the newcomer is a duplicate.
    if (at > 0 && m_packets.At(at - 1).Sequence() == seq) {
        Drop(std::move(packet));
        return;
    }
    // m_buffered sums the queued packets' durations; playback starts the first time it reaches
    // m_depth.
    m_buffered += packet->DurationMs();
    m_packets.InsertAt(at, std::move(packet));
    if (!m_started && m_buffered >= m_depth) EnableProcessing();
}

void CRTPJitterBuffer::EnableProcessing() {
    // Called with m_lock held; the notify releases JitterBufferThread from its first wait.
    m_started = true;
    m_wake.notify_all();
}

void CRTPJitterBuffer::PlayOne() {
    // With nothing queued, the step lasts one silence packet's length, so the thread keeps its
    // pace.
    if (m_packets.Empty()) {
        OVLTraceMessage("%s: No jitter buffer packets available.",
                        "(RTPJitter)\tInsertJitterBufferPacket()");
        m_lastDuration = kSilencePacketMs;
        return;
    }
    std::unique_ptr<CRTPPacket> p = m_packets.PopFront();
    // Peaks are taken before this packet's duration is removed, so they include the packet being
    // played.
    m_maxBuffered = std::max(m_maxBuffered, m_buffered);
    int32_t all = g_maxBufferedAll.load();
    // Only raises the shared maximum. A failed exchange reloads all with the current value, and
    // the test repeats.
    while (m_buffered > all && !g_maxBufferedAll.compare_exchange_weak(all, m_buffered)) {
    }
    const uint16_t seq = p->Sequence();
    if (m_havePlayed) {
        // Sequence numbers skipped between plays count as lost: last 100 and seq 103 give 2. A gap
        // of kLateWindow or more is taken as a jump, not as loss.
        const uint16_t gap = static_cast<uint16_t>(seq - m_lastSequence - 1);
        if (gap < kLateWindow) m_packetsLost += gap;
    }
    m_havePlayed = true;
    m_lastSequence = seq;
    m_lastTimestamp = p->Timestamp();
    m_lastDuration = p->DurationMs();
    m_buffered -= m_lastDuration;
    // The consumer sees the packet only during this call; it goes back to the pool right after.
    if (m_consumer) m_consumer->ReceivePacket(*p);
    m_pool->ReturnPacket(std::move(p));
}

// Plays one packet, then keeps playing while the buffer stays at or above the depth, so latency
// does not grow. For example, depth 60 with 100 ms of 20 ms packets plays three and counts two as
// drift.
void CRTPJitterBuffer::PlayToDepth() {
    PlayOne();
    while (!m_packets.Empty() && m_buffered >= m_depth) {
        ++m_driftPlayed;
        PlayOne();
    }
}

void CRTPJitterBuffer::HandleSilenceInsertion() {
    std::unique_ptr<CRTPPacket> p = m_pool->GetPacket();
    if (!p) {
        OVLTraceMessage("(RTPJitter)\tHandleSilenceInsertion(): Unable to get RTP packet.");
        return;
    }
    // The silence carries the last played sequence and timestamp. The timestamp then advances by
    // the same count of units as the payload has bytes.
    p->MakeSilence(kSilencePacketMs * RTP_BYTES_PER_MS, m_lastSequence, m_lastTimestamp);
    if (m_consumer) m_consumer->ReceivePacket(*p);
    m_pool->ReturnPacket(std::move(p));
    ++m_silenceInserted;
    m_lastTimestamp += kSilencePacketMs * RTP_BYTES_PER_MS;
}

void CRTPJitterBuffer::CompensateForSilence() {
    if (m_packets.Empty()) {
        OVLTraceMessage(
            "(RTPJitter)\tCompensateForSilence(): No RTP packet available for analysis.");
        return;
    }
    // Timestamps wrap at 2^32: the gap is the signed 32-bit difference.
    const int32_t gapMs =
        static_cast<int32_t>(m_packets.At(0).Timestamp() - m_lastTimestamp) / RTP_BYTES_PER_MS;
    // A gap shorter than one silence packet, or a head packet stamped before the last one, adds
    // nothing.
    if (gapMs < kSilencePacketMs) return;
    // Division rounds down, so a gap of three and a half silence packets gets three; the count is
    // then capped at kMaxCompensationPackets.
    int32_t count = gapMs / kSilencePacketMs;
    if (count > kMaxCompensationPackets) {
        OVLTraceMessage(
            "(RTPJitter)\tCompensateForSilence(): timestamp gap of [%d] ms; filling [%d] ms.",
            gapMs, kMaxCompensationPackets * kSilencePacketMs);
        count = kMaxCompensationPackets;
    }
    for (int32_t i = 0; i < count; ++i) {
        HandleSilenceInsertion();
        ++m_compensationInserted;
    }
}

int32_t CRTPJitterBuffer::PlayStep() {
    Lock l(m_lock);
    // Before the start or after a stop, the thread just waits one silence packet's length.
    if (!m_started || m_stop) return kSilencePacketMs;
    // Leaving refill: once the depth is rebuilt, the timestamp gap left by the outage is first
    // filled with silence, and normal play resumes in this same step.
    if (m_refill && m_buffered >= m_depth) {
        CompensateForSilence();
        m_refill = false;
    }
    // An empty buffer enters refill, in which each step plays one silence packet until the depth
    // returns.
    if (m_buffered <= 0) m_refill = true;
    if (m_refill) {
        HandleSilenceInsertion();
        return kSilencePacketMs;
    }
    PlayToDepth();
    return m_lastDuration;
}

void CRTPJitterBuffer::JitterBufferThread() {
    {
        // Held until the depth is first reached (or shut down).
        Lock l(m_lock);
        // Waits until enough is queued to play, or until Shutdown.
        m_wake.wait(l, [this] { return m_started || m_stop; });
    }
    for (;;) {
        // PlayStep takes the lock itself, so inserts can run between steps. The 1 ms minimum keeps
        // a zero duration from spinning.
        const int32_t waitMs = std::max<int32_t>(PlayStep(), 1);
        Lock l(m_lock);
        if (m_stop) break;
        // Only m_stop ends the wait early, so the thread is paced by the played duration.
        m_wake.wait_for(l, std::chrono::milliseconds(waitMs), [this] { return m_stop; });
        if (m_stop) break;
    }
    OVLTraceMessage(
        "(RTPJitter)\tJitterBufferThread(): Completed processing of RTP packets, exiting thread.");
}

void CRTPJitterBuffer::Shutdown() {
    {
        Lock l(m_lock);
        // Repeat calls, including the destructor's after an explicit Shutdown, do nothing.
        if (m_shutDown) return;
        m_shutDown = true;
        // A buffer that never played (media termination) has nothing to report.
        if (m_consumer != nullptr || m_thread.joinable()) {
            OVLTraceMessage(
                "(RTPJitter)\tShutdown(): STAT: silence packets inserted: [%d], drift inserted: "
                "[%d].",
                m_silenceInserted, m_driftPlayed);
            OVLTraceMessage(
                "(RTPJitter)\tShutdown(): STAT: m_silenceCompensationPacketsInserted: [%d].",
                m_compensationInserted);
            OVLTraceMessage(
                "(RTPJitter)\tShutdown(): STAT: m_maximumBufferDepth: [%d], "
                "m_maximumBufferDepthStatic: [%d], packets lost: [%d].",
                m_maxBuffered, g_maxBufferedAll.load(), m_packetsLost);
            if (!m_started && m_thread.joinable())
                OVLTraceMessage(
                    "(RTPJitter)\tShutdown(): Resuming thread to ensure the buffers are "
                    "accounted before reaching minimum level.");
        }
        // m_stop satisfies both of the thread's wait predicates, so it leaves whichever wait it is
        // in.
        m_stop = true;
        m_started = false;
        m_wake.notify_all();
    }
    // Joined outside the lock because PlayStep needs the lock to finish its step.
    if (m_thread.joinable()) m_thread.join();
    // Queued packets go back to the pool only once the thread can no longer play them.
    EmptyJitterBuffer();
}

void CRTPJitterBuffer::EmptyJitterBuffer() {
    Lock l(m_lock);
    while (!m_packets.Empty()) m_pool->ReturnPacket(m_packets.PopFront());
    m_buffered = 0;
    OVLTraceMessage("(RTPJitter)\tEmptyJitterBuffer(): Jitter buffers cleared.");
}

// Each getter takes the lock, so it never reads a value that a step is partway through changing.
int32_t CRTPJitterBuffer::GetDepth() const {
    Lock l(m_lock);
    return m_depth;
}
int32_t CRTPJitterBuffer::GetBufferedMs() const {
    Lock l(m_lock);
    return m_buffered;
}
size_t CRTPJitterBuffer::GetQueuedPackets() const {
    Lock l(m_lock);
    return m_packets.Size();
}
bool CRTPJitterBuffer::IsStarted() const {
    Lock l(m_lock);
    return m_started;
}
int32_t CRTPJitterBuffer::GetPacketsLost() const {
    Lock l(m_lock);
    return m_packetsLost;
}
int32_t CRTPJitterBuffer::GetSilenceInserted() const {
    Lock l(m_lock);
    return m_silenceInserted;
}
int32_t CRTPJitterBuffer::GetDriftPlayed() const {
    Lock l(m_lock);
    return m_driftPlayed;
}
int32_t CRTPJitterBuffer::GetCompensationInserted() const {
    Lock l(m_lock);
    return m_compensationInserted;
}
int32_t CRTPJitterBuffer::GetMaxBuffered() const {
    Lock l(m_lock);
    return m_maxBuffered;
}
int32_t CRTPJitterBuffer::GetDropped() const {
    Lock l(m_lock);
    return m_dropped;
}
// Reads the shared atomic without the lock; nothing in this file resets it.
int32_t CRTPJitterBuffer::GetMaxBufferedAll() {
    return g_maxBufferedAll.load();
}
