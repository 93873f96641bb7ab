// The platform libraries' named lock: a process-local critical section or a
// machine-wide "Global\" named mutex that knows its holder, refuses a second
// lock by the holder, lets only the holder unlock it, and treats the
// destruction of a held lock as fatal. Optional diagnostics: a mutual
// deadlock check and reports over a list of registered locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

class NamedMutex;

class LockObject {
public:
    enum : int32_t { kUsageCriticalSection = 1, kUsageNamedMutex = 2 };
    enum : int32_t { kTypeNone = -1, kTypeNamedMutex = 1, kTypeCriticalSection = 2 };
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    // securityAttributes is accepted for the callers' sake; the lock file's
    // mode stands in for it.
    LockObject(int32_t usage, const void* securityAttributes, const char* name, uint32_t timeoutMs = kInfinite,
               int32_t deadlockCheck = 0, int32_t lockList = 0);
    ~LockObject();
    LockObject(const LockObject&) = delete;
    LockObject& operator=(const LockObject&) = delete;

    // False at once when the caller already holds it (the first hold stays),
    // and on a mutex time-out.
    bool Lock();
    // False when the caller is not the holder.
    bool Unlock();
    bool IsLockedByCurrentThread() const;

    // Diagnostic variants: Lock without the re-lock test, with the place
    // passed to the deadlock check; Unlock recording the caller.
    bool Lock(const char* file, int line);
    bool Unlock(const char* file, int line);

    void LockDescribe(char* text, size_t size) const;
    const char* GetName() const { return m_LockName; }
    uint32_t GetHolder() const { return m_LockID.load(); }
    int32_t GetNumLocked() const { return m_NumLocked.load(); }

    // Deadlock checking switch (bit 0 of the check mask).
    static void LockEnableDeadlockCheck();
    static void LockDisableDeadlockCheck();
    static bool LockIsDeadlockCheckEnabled();
    // Tries every listed lock for up to timeoutMs; false when one could not
    // be entered. The report is cut to size and zero-terminated.
    static bool LockCheckAll(uint32_t timeoutMs, char* text, size_t size);
    // A dump of the lock list in a per-thread buffer, valid until the
    // thread's next call.
    static const char* LockDumpDebugData(int level);
    using ThreadNameCallback = const char* (*)(uint32_t threadId);
    static void LockSetThreadNameCallback(ThreadNameCallback callback);

private:
    bool LockInternal(const char* file, int line, bool refuseRelock);
    void DeadlockCheck(uint32_t me, const char* file, int line);
    void LeaveWaitTable();

    std::atomic<int32_t> m_LockType{kTypeNone};
    std::unique_ptr<NamedMutex> m_pMutex;
    std::unique_ptr<std::recursive_mutex> m_pCritSec;
    uint32_t m_dwTimeout;
    std::atomic<uint32_t> m_LockID{0};
    std::atomic<uint32_t> m_WaitingID{0};
    std::atomic<uint32_t> m_UnlockID{0};
    int32_t m_DeadLockCheck;
    int32_t m_LockList;
    std::atomic<int32_t> m_NumLocked{0};
    char m_LockName[32];
    bool m_bDestroyReported = false;
};
