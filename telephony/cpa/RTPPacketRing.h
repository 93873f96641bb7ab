// A fixed-capacity queue of packets that can insert in the middle without
// allocating: the jitter buffer's play-out order. Packets mostly arrive at
// or near the tail, so an insert moves few entries.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "telephony/cpa/CRTPPacket.h"

class RTPPacketRing {
public:
    explicit RTPPacketRing(size_t capacity) : m_slots(capacity) {}

    size_t Size() const { return m_count; }
    bool Empty() const { return m_count == 0; }
    bool Full() const { return m_count == m_slots.size(); }
    // The i-th packet in play-out order (i < Size()).
    const CRTPPacket& At(size_t i) const { return *m_slots[Slot(i)]; }

    // Puts the packet at position i (0 to Size()); false when full.
    bool InsertAt(size_t i, std::unique_ptr<CRTPPacket> packet) {
        if (Full() || i > m_count) return false;
        for (size_t j = m_count; j > i; --j) m_slots[Slot(j)] = std::move(m_slots[Slot(j - 1)]);
        m_slots[Slot(i)] = std::move(packet);
        ++m_count;
        return true;
    }

    std::unique_ptr<CRTPPacket> PopFront() {
        if (m_count == 0) return nullptr;
        std::unique_ptr<CRTPPacket> p = std::move(m_slots[m_head]);
        m_head = (m_head + 1) % m_slots.size();
        --m_count;
        return p;
    }

private:
    size_t Slot(size_t i) const { return (m_head + i) % m_slots.size(); }

    std::vector<std::unique_ptr<CRTPPacket>> m_slots;
    size_t m_head = 0;
    size_t m_count = 0;
};
