// The process-wide pool of RTP packet buffers: steady-state reception
// allocates nothing, and the pool grows when it runs dry.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "telephony/cpa/CRTPPacket.h"

class CRTPPacketMgr {
public:
    static constexpr size_t kInitialPackets = 100;

    // The pool, created on first use; lives until the process ends.
    static CRTPPacketMgr* Instance();

    // Fills the starting stock, once per pool.
    bool Initialize();
    // The head of the free list, or a new cleared packet when it is empty.
    std::unique_ptr<CRTPPacket> GetPacket();
    void ReturnPacket(std::unique_ptr<CRTPPacket> packet);
    size_t FreeCount() const;

private:
    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<CRTPPacket>> m_free;
    std::mutex m_initLock;
    bool m_initialised = false;
};
