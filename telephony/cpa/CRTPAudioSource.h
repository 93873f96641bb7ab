// The receive side of a call's audio: an RTP/RTCP socket pair and a thread
// that reads RTP datagrams into pooled packets, checks them and hands the
// G.711 ones to the jitter buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "telephony/cpa/CRTPPortAllocator.h"

class CRTPJitterBuffer;
class CRTPPacketMgr;

class CRTPAudioSource {
public:
    explicit CRTPAudioSource(CRTPPortAllocator* allocator = nullptr, CRTPPacketMgr* pool = nullptr);
    ~CRTPAudioSource();
    CRTPAudioSource(const CRTPAudioSource&) = delete;
    CRTPAudioSource& operator=(const CRTPAudioSource&) = delete;

    void SetMode(int32_t mode) { m_mode = mode; }
    void SetLocalAddress(const std::string& address) { m_localAddress = address; }
    void SetReceiveEnabled(bool on) { m_receiveEnabled = on; }

    // Binds the sockets; the jitter buffer may be null (everything is then
    // discarded). A second initialisation is refused.
    bool InitializeSource(CRTPJitterBuffer* jitterBuffer);
    bool StartSourceThread();
    // Ends the receive thread and closes the sockets.
    void StopSource();

    int32_t GetPort() const { return m_port; }
    // Datagrams handed on, and those dropped: malformed, not G.711, or from
    // another address than the stream's first packet.
    uint32_t GetReceived() const { return m_received; }
    uint32_t GetDroppedMalformed() const { return m_droppedMalformed; }
    uint32_t GetDroppedPayloadType() const { return m_droppedPayloadType; }
    uint32_t GetDroppedOtherSource() const { return m_droppedOtherSource; }
    uint32_t GetDiscarded() const { return m_discarded; }

private:
    bool PrepareSource();
    bool BindSocketToPort();
    void SourceThread();
    bool UnprepareSource();
    bool CloseSockets();

    CRTPPortAllocator* m_allocator;
    CRTPPacketMgr* m_pool;
    std::string m_localAddress;
    CUdpSocket m_rtp;
    CUdpSocket m_rtcp;
    int m_stopFd = -1;  // eventfd that wakes the receive thread
    std::atomic<int32_t> m_port{0};
    std::atomic<int32_t> m_mode{1};
    std::atomic<bool> m_receiveEnabled{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    bool m_initialised = false;
    CRTPJitterBuffer* m_jitterBuffer = nullptr;
    std::thread m_thread;
    std::atomic<uint32_t> m_received{0};
    std::atomic<uint32_t> m_droppedMalformed{0};
    std::atomic<uint32_t> m_droppedPayloadType{0};
    std::atomic<uint32_t> m_droppedOtherSource{0};
    std::atomic<uint32_t> m_discarded{0};
};
