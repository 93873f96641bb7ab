/*
 * Builds and tears down the transport's process-wide state: a scoped named-mutex hold, a
 * single-thread work queue, the global state object and the priority table read from the registry.
 * HuxGlobalInitialize starts the completion pool and then the timer manager, and stops what it
 * started when a later step fails. HuxGlobalCleanup stops them in reverse order.
 */
#include "hux/HuxGlobalState.h"

#include <unistd.h>

#include "hux/HuxClosureWatch.h"
#include "hux/HuxConnTable.h"
#include "hux/HuxStatus.h"
#include "hux/HuxTrace.h"
#include "platform/NamedMutex.h"
#include "platform/Registry.h"

namespace hux {

CMutexLock::CMutexLock(NamedMutex* mutex) : m_mutex(mutex) {
    if (m_mutex->Lock(HUX_INFINITE) != NamedMutex::WaitResult::Acquired)
        OVLFailMessage("CMutexLock::Lock failed.");
}

CMutexLock::~CMutexLock() {
    if (!m_mutex->Unlock()) OVLFailMessage("CMutexLock::Unlock failed.");
}

HuxWorkQueue::~HuxWorkQueue() {
    Drain();
}

bool HuxWorkQueue::Queue(std::function<void()> work) {
    std::lock_guard<std::mutex> l(m_lock);
    // The worker starts lazily on first use and again after Drain has taken the old thread; if the
    // thread cannot be created, the job is not queued and false is returned.
    if (!m_thread.joinable()) {
        m_stop = false;
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            return false;
        }
    }
    m_jobs.push_back(std::move(work));
    m_cv.notify_one();
    return true;
}

void HuxWorkQueue::Run() {
    std::unique_lock<std::mutex> l(m_lock);
    for (;;) {
        // The worker returns only when it is stopped and the queue is empty, so every queued job
        // still runs after Drain.
        m_cv.wait(l, [this] { return m_stop || !m_jobs.empty(); });
        if (m_jobs.empty()) return;
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Jobs run without the lock, so a job may call Queue or Executed without deadlocking;
        // m_executed counts a job only after it returns.
        l.unlock();
        job();
        l.lock();
        ++m_executed;
    }
}

uint64_t HuxWorkQueue::Executed() {
    std::lock_guard<std::mutex> l(m_lock);
    return m_executed;
}

void HuxWorkQueue::Drain() {
    std::thread t;
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_stop = true;
        m_cv.notify_all();
        // The thread is moved out under the lock and joined after the lock is released, because
        // the worker needs the lock to finish.
        t = std::move(m_thread);
    }
    if (t.joinable()) t.join();
}

HuxGlobalState::HuxGlobalState() : timers(HuxFireTimer) {
    connectDisconnectMutex = std::make_unique<NamedMutex>(HUX_CONNECT_DISCONNECT_MUTEX);
    HuxTrace(HUX_TRACE_INFO, "HUX Creating Mutex %s", HUX_CONNECT_DISCONNECT_MUTEX);
    HuxLoadBuiltInPriorities(priorities);
    processId = static_cast<uint32_t>(getpid());
}

HuxGlobalState::~HuxGlobalState() = default;

HuxGlobalState& HuxGlobal() {
    static HuxGlobalState state;
    return state;
}

uint32_t HuxGlobalInitialize(HuxStartStopCallback callback, uint32_t maxThreads,
                             uint32_t concurrentThreads, bool appSupportsPolicyQos) {
    HuxGlobalState& g = HuxGlobal();
    g.qosProvider = HuxFindQosProvider();

    if (uint32_t rc = g.pool.Start(callback, maxThreads, concurrentThreads); rc != 0) {
        HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX  : Error initializing I/O completion pool.");
        return rc;
    }
    if (uint32_t rc = g.timers.Start(); rc != 0) {
        HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX  : Error initializing timer manager.");
        g.pool.Stop();
        return rc;
    }
    // Counters are reset only after the pool and the timers have started. A mutex that failed to
    // open is reported as its errno mapped to a status, after both are stopped.
    g.nextHandle = 0;
    g.nextUdpPort = HUX_FIRST_UDP_PORT;
    g.processId = static_cast<uint32_t>(getpid());
    if (!g.connectDisconnectMutex->IsValid()) {
        uint32_t rc = HuxStatusFromErrno(g.connectDisconnectMutex->OpenError());
        g.pool.Stop();
        g.timers.Stop();
        return rc;
    }
    HuxLoadBuiltInPriorities(g.priorities);
    g.appSupportsPolicyQos = appSupportsPolicyQos;
    HuxTrace(HUX_TRACE_INFO, "HUX App %s eQOS",
             appSupportsPolicyQos ? "supports" : "does not support");
    return 0;
}

void HuxGlobalCleanup() {
    HuxGlobalState& g = HuxGlobal();
    // Timers stop before the connections are cleaned up, the work queue runs its remaining jobs,
    // and the pool stops last.
    g.timers.Stop();
    HuxCleanupConnections();
    g.systemPool.Drain();
    HuxStopClosureWatchThread();
    g.pool.Stop();
}

uint32_t HuxReadPriorityTableFromStore(const std::string& registryBase) {
    HuxRegistryAccess access;
    // Only checks that the key opens; the key is closed again at once.
    access.openKey = [](const std::string& path) -> uint32_t {
        reg::HKEY key = nullptr;
        reg::LSTATUS rc =
            reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, reg::KEY_READ, &key);
        if (rc == reg::ERROR_SUCCESS) reg::RegCloseKey(key);
        return static_cast<uint32_t>(rc);
    };
    access.getDword = [](const std::string& path, const char* name, uint32_t* value) -> uint32_t {
        reg::HKEY key = nullptr;
        reg::LSTATUS rc =
            reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, path.c_str(), 0, reg::KEY_READ, &key);
        if (rc != reg::ERROR_SUCCESS) return static_cast<uint32_t>(rc);
        uint32_t type = 0;
        uint8_t data[4];
        uint32_t size = sizeof data;
        rc = reg::RegQueryValueEx(key, name, &type, data, &size);
        reg::RegCloseKey(key);
        if (rc != reg::ERROR_SUCCESS) return static_cast<uint32_t>(rc);
        // A value of another type or size is treated as not found.
        if (type != reg::REG_DWORD || size != 4) return HUX_ERROR_FILE_NOT_FOUND;
        *value = uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                 uint32_t{data[3]} << 24;
        return 0;
    };
    return HuxReadPriorityTable(registryBase, HuxGlobal().priorities, access);
}

}  // namespace hux
