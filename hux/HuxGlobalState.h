// Process-wide state of the transport: the connection table with its 16
// bucket locks, the completion pool, the timer manager, the QoS table and
// provider, the connect/disconnect mutex and the work queue that stands in
// for the system thread pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hux/CIOPortThreadPool.h"
#include "hux/HuxControlBlock.h"
#include "hux/HuxQos.h"
#include "hux/HuxTimerManager.h"

class NamedMutex;

namespace hux {

constexpr uint32_t HUX_BUCKETS = 16;
constexpr uint16_t HUX_FIRST_UDP_PORT = 39500;
constexpr const char* HUX_CONNECT_DISCONNECT_MUTEX = "Global\\QUXConnect_DisconnectLock";

// Scoped hold of a named mutex; a failed lock or unlock is fatal.
class CMutexLock {
public:
    explicit CMutexLock(NamedMutex* mutex);
    ~CMutexLock();
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

private:
    NamedMutex* m_mutex;
};

// Work items run one after another on a thread of their own.
class HuxWorkQueue {
public:
    ~HuxWorkQueue();
    bool Queue(std::function<void()> work);
    // Runs what is queued, then ends the thread; Queue starts it again.
    void Drain();
    // Work items run so far.
    uint64_t Executed();

private:
    void Run();
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    std::thread m_thread;
    bool m_stop = false;
    uint64_t m_executed = 0;
};

// Services of the TCP link code that the table calls at fixed points; unset
// hooks are skipped. Set before the first connection and not changed after.
struct HuxTransportHooks {
    std::function<void(HuxControlBlock*)> enableKeepAlive;     // linking a version-1 link
    std::function<void(HuxControlBlock*)> probeTimer;          // timer 1
    std::function<void(HuxControlBlock*)> ackTimer;            // timer 2
    std::function<void(HuxControlBlock*)> waitProbeSendsIdle;  // destructor
};

struct HuxGlobalState {
    HuxGlobalState();
    ~HuxGlobalState();

    std::atomic<uint32_t> nextHandle{0};
    HuxControlBlock* buckets[HUX_BUCKETS] = {};
    std::recursive_mutex bucketLocks[HUX_BUCKETS];
    uint32_t processId = 0;
    std::atomic<uint16_t> nextUdpPort{HUX_FIRST_UDP_PORT};
    std::unique_ptr<NamedMutex> connectDisconnectMutex;
    HuxPriorityDefaults priorities[NUM_PRIORITIES];
    std::shared_ptr<IHuxQosProvider> qosProvider;
    bool appSupportsPolicyQos = false;
    CIOPortThreadPool pool;
    HuxTimerManager<HuxTimer> timers;
    HuxWorkQueue systemPool;
    HuxTransportHooks hooks;
};

HuxGlobalState& HuxGlobal();

// Steps of the first initialisation that set up the global state: the QoS
// provider, the completion pool, the timer manager, the table, the QoS
// table and the policy flag. A failure undoes what was started.
uint32_t HuxGlobalInitialize(HuxStartStopCallback callback, uint32_t maxThreads,
                             uint32_t concurrentThreads, bool appSupportsPolicyQos);
// The last clean-up: timer manager, every connection (0xE103000A), the
// pool.
void HuxGlobalCleanup();

// Reads the priority table of the store (HKEY_LOCAL_MACHINE) into the
// global state; HuxReadPriorityTable with the store's access.
uint32_t HuxReadPriorityTableFromStore(const std::string& registryBase);

}  // namespace hux
