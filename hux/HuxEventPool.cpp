/*
 * Keeps wait events for reuse. Get hands out the oldest free event, signalled again, or makes a
 * new one, and Put takes it back. m_created counts every event alive, whether lent out or free.
 */
#include "hux/HuxEventPool.h"

namespace hux {

std::unique_ptr<HuxEvent> HuxEventPool::Get() {
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_free.empty()) {
        std::unique_ptr<HuxEvent> e = std::move(m_free.front());
        m_free.pop_front();
        e->Set();
        return e;
    }
    ++m_created;
    return std::make_unique<HuxEvent>(true, true);
}

void HuxEventPool::Put(std::unique_ptr<HuxEvent> event) {
    if (!event) return;
    std::lock_guard<std::mutex> l(m_lock);
    // Past the limit, surplus events are closed rather than kept.
    if (m_created > kKeepLimit && !m_free.empty()) {
        --m_created;
        return;
    }
    m_free.push_back(std::move(event));
}

uint32_t HuxEventPool::Created() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_created;
}

uint32_t HuxEventPool::FreeCount() {
    std::lock_guard<std::mutex> l(m_lock);
    return static_cast<uint32_t>(m_free.size());
}

HuxEventPool& HuxWorkItemEventPool() {
    static HuxEventPool pool;
    return pool;
}

}  // namespace hux
