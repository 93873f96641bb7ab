// Orders a call's RTP packets by sequence number, waits until the target
// depth of audio is buffered and plays them to the consumer at the pace of
// their duration on its own thread, inserting μ-law silence when it runs dry.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "telephony/cpa/CRTPPacket.h"
#include "telephony/cpa/RTPPacketRing.h"

class CRTPPacketMgr;

// Takes every played packet; called with the jitter buffer's lock held.
class IRTPPacketConsumer {
public:
    virtual ~IRTPPacketConsumer() = default;
    virtual void ReceivePacket(const CRTPPacket& packet) = 0;
};

class CRTPJitterBuffer {
public:
    static constexpr int32_t kDefaultDepthMs = 100;
    static constexpr int32_t kMinDepthMs = 50;
    static constexpr int32_t kMaxDepthMs = 250;
    static constexpr int32_t kSilencePacketMs = 20;
    // A sender that never fills the depth (empty payloads) cannot make the
    // list grow without end: about 10 s of 20 ms packets.
    static constexpr size_t kMaxQueuedPackets = 500;
    // A timestamp jump is a new stream, not a second of silence to fill.
    static constexpr int32_t kMaxCompensationPackets = 50;
    // A packet this far behind the last played one starts a new run of
    // sequence numbers rather than arriving late.
    static constexpr uint16_t kLateWindow = 1000;

    explicit CRTPJitterBuffer(CRTPPacketMgr* pool = nullptr);
    ~CRTPJitterBuffer();
    CRTPJitterBuffer(const CRTPJitterBuffer&) = delete;
    CRTPJitterBuffer& operator=(const CRTPJitterBuffer&) = delete;

    // Sets the consumer and creates the play-out thread, held until the
    // target depth is first reached. Without a thread, PlayStep drives it.
    bool Initialize(IRTPPacketConsumer* consumer, bool withThread = true);
    // 50 to 250 ms; anything else is refused and the depth stays.
    bool SetJitterBufferDepth(int32_t ms);
    void InsertJitterBufferPacket(std::unique_ptr<CRTPPacket> packet);
    // Ends the play-out thread and frees what is queued.
    void Shutdown();

    // One pass of the play-out loop; answers the ms to wait before the next.
    int32_t PlayStep();

    int32_t GetDepth() const;
    int32_t GetBufferedMs() const;
    size_t GetQueuedPackets() const;
    bool IsStarted() const;
    int32_t GetPacketsLost() const;
    int32_t GetSilenceInserted() const;
    int32_t GetDriftPlayed() const;
    int32_t GetCompensationInserted() const;
    int32_t GetMaxBuffered() const;
    // Late, duplicate and overflowing packets.
    int32_t GetDropped() const;
    static int32_t GetMaxBufferedAll();

private:
    using Lock = std::unique_lock<std::mutex>;
    void EnableProcessing();
    void JitterBufferThread();
    void PlayOne();
    void PlayToDepth();
    void HandleSilenceInsertion();
    void CompensateForSilence();
    void EmptyJitterBuffer();
    void Drop(std::unique_ptr<CRTPPacket> packet);

    CRTPPacketMgr* m_pool;
    IRTPPacketConsumer* m_consumer = nullptr;
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    RTPPacketRing m_packets;  // play-out order
    int32_t m_depth = kDefaultDepthMs;
    int32_t m_buffered = 0;
    int32_t m_packetsLost = 0;
    int32_t m_maxBuffered = 0;
    int32_t m_silenceInserted = 0;
    int32_t m_driftPlayed = 0;
    int32_t m_compensationInserted = 0;
    int32_t m_dropped = 0;
    int32_t m_lastDuration = 0;
    bool m_havePlayed = false;
    uint16_t m_lastSequence = 0;
    uint32_t m_lastTimestamp = 0;
    bool m_started = false;
    bool m_refill = false;
    bool m_stop = false;
    bool m_shutDown = false;
    bool m_loggedFull = false;
    std::thread m_thread;
};
