// Reusable wait events for synchronous use of the overlapped work items.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "hux/HuxSync.h"

namespace hux {

class HuxEventPool {
public:
    static constexpr uint32_t kKeepLimit = 1024;

    // The oldest free event, or a new one; manual reset, signalled.
    std::unique_ptr<HuxEvent> Get();
    void Put(std::unique_ptr<HuxEvent> event);

    uint32_t Created();
    uint32_t FreeCount();

private:
    std::mutex m_lock;
    std::deque<std::unique_ptr<HuxEvent>> m_free;
    uint32_t m_created = 0;
};

// The process's pool, used by the work items.
HuxEventPool& HuxWorkItemEventPool();

}  // namespace hux
