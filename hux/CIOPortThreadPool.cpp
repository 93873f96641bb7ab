/*
 * Runs a fixed set of worker threads over one asio io_context. Start sizes the pool, spawns the
 * workers and waits up to one minute in total for each to report its start-callback value; any
 * nonzero value fails the whole start. Attach, Post, Queue and QueueOrdered refuse work unless the
 * pool is started and then post onto the context; QueueOrdered posts through a strand. Each worker
 * runs one handler at a time until its stop flag is set or it runs a stop packet, which Complete
 * marks through a thread-local flag. Stop posts one packet per worker and joins the workers
 * outside the lock.
 */
#include "hux/CIOPortThreadPool.h"

#include <algorithm>
#include <chrono>

#include "hux/HuxIoHandleImpl.h"
#include "hux/HuxStatus.h"
#include "hux/HuxTrace.h"
#include "hux/TcpWorkLoad.h"

namespace hux {

// The work guard keeps run_one blocking, rather than returning, while the queue is empty. The
// strand runs QueueOrdered work one item at a time, in posting order.
struct CIOPortThreadPool::Io {
    explicit Io(int concurrency)
        : context(concurrency),
          guard(asio::make_work_guard(context)),
          ordered(asio::make_strand(context)) {}
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    asio::strand<asio::io_context::executor_type> ordered;
};

namespace {
// Set by Complete on the worker that ran the stop packet. Each worker clears its own flag at start
// and checks it after every handler.
thread_local bool t_stopPacket = false;
constexpr uint32_t kStartWaitMs = 60000;
}  // namespace

// Example: maxThreads 0 on 8 processors gives min(16, 4) = 4, and a concurrency of 100 then gives
// min(min(100, 64), 4) = 4. A processor count of 0 counts as 1, which gives a maximum of 2.
HuxPoolSizing HuxComputePoolSizing(uint32_t maxThreads, uint32_t concurrentThreads,
                                   uint32_t processors) {
    HuxPoolSizing s{};
    if (maxThreads == 0) {
        s.maxThreads = std::min<uint32_t>(2 * std::max<uint32_t>(processors, 1), 4);
    } else {
        s.maxThreads = std::min<uint32_t>(maxThreads, 64);
    }
    s.concurrentThreads =
        std::min<uint32_t>(std::min<uint32_t>(concurrentThreads, 64), s.maxThreads);
    return s;
}

CIOPortThreadPool::CIOPortThreadPool() = default;

CIOPortThreadPool::~CIOPortThreadPool() {
    Stop();
}

bool CIOPortThreadPool::IsStarted() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_started;
}

uint32_t CIOPortThreadPool::Start(HuxStartStopCallback callback, uint32_t maxThreads,
                                  uint32_t concurrentThreads) {
    std::lock_guard<std::mutex> l(m_lock);
    if (m_started) return 0;

    HuxPoolSizing sizing =
        HuxComputePoolSizing(maxThreads, concurrentThreads, std::thread::hardware_concurrency());
    m_maxThreads = sizing.maxThreads;
    m_concurrentThreads = sizing.concurrentThreads;
    OVLTraceMessage("HUX I/O completion ports: max threads=%d, concurent threads=%d",
                    static_cast<int>(m_maxThreads), static_cast<int>(m_concurrentThreads));

    // A concurrency of 0 is replaced by the processor count, and never by less than 1.
    int hint = m_concurrentThreads
                   ? static_cast<int>(m_concurrentThreads)
                   : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    m_io = std::make_unique<Io>(hint);

    for (uint32_t i = 0; i < m_maxThreads; ++i) {
        auto ctx = std::make_unique<ThreadContext>();
        ctx->callback = callback;
        ctx->pool = this;
        ctx->index = i;
        // If creating a thread fails, the workers already in m_threads are stopped and the system
        // error code is returned. The current context is dropped, since it has no thread.
        try {
            ThreadContext* raw = ctx.get();
            ctx->thread = std::thread([this, raw] { WorkerThread(raw); });
        } catch (const std::system_error& e) {
            StopThreads();
            m_io.reset();
            return static_cast<uint32_t>(e.code().value());
        }
        m_threads.push_back(std::move(ctx));
    }

    // The deadline is shared by all workers, so the whole wait lasts at most 60 seconds, not 60
    // seconds per thread.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    for (auto& ctx : m_threads) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!ctx->started.Wait(static_cast<uint32_t>(std::max<int64_t>(left.count(), 0)))) {
            StopThreads();
            m_io.reset();
            return HUX_WAIT_TIMEOUT;
        }
    }
    // When several workers fail to start, the last nonzero start value in the list is the one
    // returned.
    int failed = 0;
    for (auto& ctx : m_threads) {
        if (ctx->startValue != 0) failed = ctx->startValue;
    }
    if (failed != 0) {
        StopThreads();
        m_io.reset();
        return static_cast<uint32_t>(failed);
    }
    m_started = true;
    return 0;
}

void CIOPortThreadPool::WorkerThread(ThreadContext* ctx) {
    // The start value is stored before started is set, so Start reads it only after its Wait has
    // returned.
    if (ctx->callback) ctx->startValue = ctx->callback(HUX_THREAD_STARTING, 0);
    ctx->started.Set();
    asio::io_context& io = m_io->context;
    t_stopPacket = false;
    // The stop flag is checked only between handlers. Because run_one blocks until a handler runs,
    // a worker wakes only when it gets a posted packet.
    while (!ctx->stop.load()) {
        io.run_one();
        if (t_stopPacket) break;
    }
    if (ctx->callback) ctx->callback(HUX_THREAD_STOPPING, ctx->startValue);
    ctx->stopped.Set();
}

void CIOPortThreadPool::StopThreads() {
    StopThreadList(m_threads);
}

void CIOPortThreadPool::StopThreadList(std::vector<std::unique_ptr<ThreadContext>>& threads) {
    // The flags are set before the packets go out, so a worker that runs ordinary work instead of
    // a stop packet still leaves at its next check.
    for (auto& ctx : threads) ctx->stop.store(true);
    // One empty packet per thread wakes each of them.
    for (size_t i = 0; i < threads.size(); ++i) {
        asio::post(m_io->context, [] { CIOPortThreadPool::Complete(0, nullptr, 0, 0); });
    }
    for (auto& ctx : threads) {
        ctx->stopped.Wait();
        if (ctx->thread.joinable()) ctx->thread.join();
    }
    threads.clear();
}

uint32_t CIOPortThreadPool::Stop() {
    std::vector<std::unique_ptr<ThreadContext>> threads;
    {
        std::lock_guard<std::mutex> l(m_lock);
        // Stop on a pool that was never started returns 0 and does nothing.
        if (!m_io || !m_started) return 0;
        m_started = false;  // refuses new work from here on
        threads.swap(m_threads);
    }
    // Without the lock: a completion still running may try to queue work.
    StopThreadList(threads);
    std::lock_guard<std::mutex> l(m_lock);
    // The context is destroyed only after every worker has been joined.
    m_io.reset();
    return 0;
}

uint32_t CIOPortThreadPool::Attach(int fd, uintptr_t key, std::unique_ptr<HuxIoHandle>* out) {
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_started) return HUX_ERROR_BAD_ENVIRONMENT;
    auto impl = std::make_unique<HuxIoHandle::Impl>(m_io->context, fd, key);
    asio::error_code ec;
    // If the assign fails, the asio error is returned as a status and *out is left untouched.
    impl->socket.assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) return HuxStatusFromAsio(ec);
    *out = std::make_unique<HuxIoHandle>(std::move(impl));
    return 0;
}

uint32_t CIOPortThreadPool::Post(uint32_t bytes, uintptr_t key, TcpWorkLoad* item) {
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_started) return HUX_ERROR_BAD_ENVIRONMENT;
    asio::post(m_io->context,
               [bytes, key, item] { CIOPortThreadPool::Complete(key, item, bytes, 0); });
    return 0;
}

uint32_t CIOPortThreadPool::Queue(std::function<void()> work) {
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_started) return HUX_ERROR_BAD_ENVIRONMENT;
    asio::post(m_io->context, std::move(work));
    return 0;
}

uint32_t CIOPortThreadPool::QueueOrdered(std::function<void()> work) {
    std::lock_guard<std::mutex> l(m_lock);
    if (!m_started) return HUX_ERROR_BAD_ENVIRONMENT;
    asio::post(m_io->ordered, std::move(work));
    return 0;
}

// With an error, both the key and the item must be present. With no error, a missing key or item
// marks the stop packet. Before the success or failure slot is called, the item is checked against
// the destroyed marker.
bool CIOPortThreadPool::Complete(uintptr_t key, TcpWorkLoad* item, uint32_t bytes, uint32_t error) {
    if (error != 0) {
        if (key == 0) OVLFailMessage("(dwKey != 0)");
        if (item == nullptr) OVLFailMessage("(lpOverlapped != NULL)");
    } else if (key == 0 || item == nullptr) {
        t_stopPacket = true;
        return true;
    }
    if (item->m_overlappedEvent == HUX_WORKLOAD_DESTROYED) {
        OVLFailMessage("lpOverlapped->hEvent != (HANDLE)0xAA55AA55");
    }
    if (error != 0) {
        item->OnFailure(key, error);
    } else {
        item->OnSuccess(key, bytes);
    }
    return false;
}

}  // namespace hux
