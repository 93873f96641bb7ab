// The completion pool: worker threads running one asio io_context, on which
// every overlapped socket operation of the transport completes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hux/HuxSync.h"

namespace asio {
class io_context;
}

namespace hux {

class TcpWorkLoad;
class HuxIoHandle;

// Called on every worker with (HUX_THREAD_STARTING, 0) when it starts and
// with (HUX_THREAD_STOPPING, the start value) when it stops. A start value
// other than 0 fails the pool start.
using HuxStartStopCallback = int (*)(int reason, int value);
constexpr int HUX_THREAD_STARTING = 1;
constexpr int HUX_THREAD_STOPPING = 2;

struct HuxPoolSizing {
    uint32_t maxThreads;
    uint32_t concurrentThreads;  // 0: one per processor
};

// The pool's sizing rules: the maximum is the given value capped at 64, or
// for 0 twice the processors capped at 4; the concurrency is capped at 64
// and at the maximum.
HuxPoolSizing HuxComputePoolSizing(uint32_t maxThreads, uint32_t concurrentThreads,
                                   uint32_t processors);

class CIOPortThreadPool {
public:
    CIOPortThreadPool();
    CIOPortThreadPool(const CIOPortThreadPool&) = delete;
    CIOPortThreadPool& operator=(const CIOPortThreadPool&) = delete;
    virtual ~CIOPortThreadPool();

    // 0, at once when already started; else the failing step's error.
    uint32_t Start(HuxStartStopCallback callback, uint32_t maxThreads, uint32_t concurrentThreads);
    uint32_t Stop();
    bool IsStarted();

    // Binds a connected socket to the pool; its completions carry the key.
    // 10 before the pool is started. The fd stays owned by the caller and
    // must outlive the handle.
    uint32_t Attach(int fd, uintptr_t key, std::unique_ptr<HuxIoHandle>* out);

    // Queues a completion of the item with the given byte count.
    uint32_t Post(uint32_t bytes, uintptr_t key, TcpWorkLoad* item);

    // Runs a function on a worker thread (thread-pool work item).
    uint32_t Queue(std::function<void()> work);
    // The same, one after another in queue order (QoS requests, so that a
    // re-allocation never overtakes the reservation before it).
    uint32_t QueueOrdered(std::function<void()> work);

    uint32_t MaxThreads() const { return m_maxThreads; }
    uint32_t ConcurrentThreads() const { return m_concurrentThreads; }

    // Delivers a completion as a worker does: the item's success or failure
    // slot, with the broken-invariant checks. Returns true for the empty
    // stop packet (no key and no item, no error).
    static bool Complete(uintptr_t key, TcpWorkLoad* item, uint32_t bytes, uint32_t error);

private:
    struct ThreadContext {
        HuxEvent started{true, false};
        HuxEvent stopped{false, false};
        std::atomic<bool> stop{false};
        int startValue = 0;
        HuxStartStopCallback callback = nullptr;
        CIOPortThreadPool* pool = nullptr;
        uint32_t index = 0;
        std::thread thread;
    };
    struct Io;

    void WorkerThread(ThreadContext* ctx);
    void StopThreads();
    void StopThreadList(std::vector<std::unique_ptr<ThreadContext>>& threads);

    std::mutex m_lock;
    bool m_started = false;
    uint32_t m_maxThreads = 0;
    uint32_t m_concurrentThreads = 0;
    std::unique_ptr<Io> m_io;
    std::vector<std::unique_ptr<ThreadContext>> m_threads;
};

}  // namespace hux
