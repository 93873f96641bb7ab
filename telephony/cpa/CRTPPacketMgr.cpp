/*
 * Keeps a shared stack of reusable packet buffers behind one lock. GetPacket hands out the buffer
 * returned most recently, or a new one when the stack is empty, and ReturnPacket pushes buffers
 * back.
 */
#include "telephony/cpa/CRTPPacketMgr.h"

#include <new>

#include "logging/OVL.h"

CRTPPacketMgr* CRTPPacketMgr::Instance() {
    // Never destroyed: receive threads may still return packets at exit.
    static CRTPPacketMgr* s_pool = new CRTPPacketMgr();
    return s_pool;
}

bool CRTPPacketMgr::Initialize() {
    std::lock_guard<std::mutex> init(m_initLock);
    if (m_initialised) return true;
    // The stock is allocated before m_lock is taken, so packet traffic is not blocked meanwhile.
    // If any allocation fails, the packets already made are freed, m_initialised stays false and a
    // later call tries again.
    std::vector<std::unique_ptr<CRTPPacket>> stock;
    stock.reserve(kInitialPackets);
    for (size_t i = 0; i < kInitialPackets; ++i) {
        std::unique_ptr<CRTPPacket> p(new (std::nothrow) CRTPPacket());
        if (!p) {
            OVLTraceMessage("%s: RTP packet manager could not allocate a new packet.",
                            "(RTPPacketMgr)\tInitialize()");
            return false;
        }
        stock.push_back(std::move(p));
    }
    std::lock_guard<std::mutex> l(m_lock);
    for (auto& p : stock) m_free.push_back(std::move(p));
    m_initialised = true;
    return true;
}

std::unique_ptr<CRTPPacket> CRTPPacketMgr::GetPacket() {
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (!m_free.empty()) {
            std::unique_ptr<CRTPPacket> p = std::move(m_free.back());
            m_free.pop_back();
            return p;
        }
    }
    return std::make_unique<CRTPPacket>();
}

void CRTPPacketMgr::ReturnPacket(std::unique_ptr<CRTPPacket> packet) {
    if (!packet) return;
    std::lock_guard<std::mutex> l(m_lock);
    m_free.push_back(std::move(packet));
}

size_t CRTPPacketMgr::FreeCount() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_free.size();
}
