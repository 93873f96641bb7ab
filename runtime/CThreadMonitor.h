// The process-wide thread monitor: pings every registered, started worker
// twice a second and records the time of each reply.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/CThread.h"

class CThreadMonitor : public CThread {
public:
    // Created and started (500 ms tick) on first use; null after it was
    // torn down at process exit.
    static CThreadMonitor* GetInstance();

    bool Register(CThread* thread);
    void MarkStarted(CThread* thread);
    void Unregister(CThread* thread);
    // False when some worker last answered more than `seconds` ago.
    bool AllAlive(int64_t seconds);

    // Time of the thread's last reply (seconds since 1970), -1 when unknown.
    int64_t GetLastReplyTime(CThread* thread);
    // One round of pings; the monitor's tick runs it.
    void PingAll();

    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    void OnQueueChanged() override {}

private:
    CThreadMonitor();
    ~CThreadMonitor() override;
    static void AtExit();

    struct Entry {
        uint32_t state;  // 0 registered, 1 started
        CThread* thread;
        int64_t lastReply;
    };
    std::mutex m_lock;
    std::vector<Entry> m_entries;
};
