/*
 * Implements LockObject on top of either a NamedMutex or a heap-allocated recursive mutex. Atomics
 * record the holder thread, the hold count, the waiting thread and the last thread to unlock, so
 * Lock can refuse a re-lock by the holder and Unlock can refuse anyone else. A process-wide
 * LockDiagnostics is created on first need and holds two fixed tables. The wait table records
 * locks that threads are blocked on; the mutual deadlock check uses it when bit 0 of the check
 * mask is set. The lock list records locks registered at construction; LockCheckAll and
 * LockDumpDebugData walk it, and the destructor removes a lock from both tables.
 */
#include "runtime/LockObject.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "logging/OVL.h"
#include "platform/NamedMutex.h"
#include "platform/ThreadId.h"

namespace {

// Capacity of the wait table. When all ten slots are taken, a waiting lock is not entered, so the
// deadlock check of later threads cannot pair with it.
constexpr int kWaitSlots = 10;
// Capacity of the lock list. A lock constructed while all 100 slots are taken stays unlisted, so
// LockCheckAll and the dump never see it.
constexpr int kListSlots = 100;
// Size of the LockCheckAll report buffer. AppendBounded stops adding warnings once it is full, so
// later warnings are dropped.
constexpr size_t kCheckReportSize = 20000;

// Process-wide diagnostic state, made on first need.
struct LockDiagnostics {
    // waitLock guards waitTable and waitCount; listLock guards lockList and listCount. This file
    // takes the two locks one after the other, never one inside the other.
    std::mutex waitLock;
    LockObject* waitTable[kWaitSlots] = {};
    int waitCount = 0;
    std::mutex listLock;
    LockObject* lockList[kListSlots] = {};
    int listCount = 0;
};

// Only bit 0 (deadlock checking) is tested; the dump prints the whole mask.
std::atomic<uint32_t> g_checkMask{0};
// Published once with release ordering, so readers loading it with acquire see a fully built
// object. Nothing in this file deletes it.
std::atomic<LockDiagnostics*> g_diag{nullptr};
std::mutex g_diagCreate;
std::atomic<LockObject::ThreadNameCallback> g_threadName{nullptr};

// Double-checked creation: the lock-free fast path serves once the object exists, and the reload
// under g_diagCreate makes sure two racing first callers create only one object.
LockDiagnostics* Diagnostics() {
    LockDiagnostics* d = g_diag.load(std::memory_order_acquire);
    if (d != nullptr) return d;
    std::lock_guard<std::mutex> lk(g_diagCreate);
    d = g_diag.load(std::memory_order_acquire);
    if (d == nullptr) {
        d = new (std::nothrow) LockDiagnostics;
        if (d == nullptr) {
            OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                           static_cast<int>(sizeof(LockDiagnostics)), "LockObject", __LINE__);
        }
        g_diag.store(d, std::memory_order_release);
    }
    return d;
}

// Appends to a fixed buffer, never past its end.
void AppendBounded(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The end of the existing text is found with strlen, so the buffer must already be zero-terminated
// (LockCheckAll clears report[0]). When only the terminator still fits, nothing is written.
// Example: size 20000 with 19990 characters used lets vsnprintf add at most 9 characters plus the
// terminator.
void AppendBounded(char* buffer, size_t size, const char* format, ...) {
    size_t used = std::strlen(buffer);
    if (used + 1 >= size) return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buffer + used, size - used, format, ap);
    va_end(ap);
}

// An id that is zero or negative when read as signed gives "?TID?", so an unset id 0 shows that
// way. With a callback registered, its name is used, and a null name gives an empty string.
// Otherwise the number is bracketed, e.g. 1234 gives "[1234]".
std::string ThreadLabel(uint32_t tid) {
    if (static_cast<int32_t>(tid) < 1) return "?TID?";
    if (LockObject::ThreadNameCallback cb = g_threadName.load()) {
        const char* name = cb(tid);
        return name != nullptr ? name : "";
    }
    return '[' + std::to_string(tid) + ']';
}

}  // namespace

// securityAttributes is ignored. A non-empty name gets the "Global\" prefix and is cut to fit the
// 32-byte buffer, e.g. "Cfg" becomes "Global\Cfg". A null or empty name leaves m_LockName all
// zero.
LockObject::LockObject(int32_t usage, const void* /*securityAttributes*/, const char* name, uint32_t timeoutMs,
                       int32_t deadlockCheck, int32_t lockList)
    : m_dwTimeout(timeoutMs), m_DeadLockCheck(deadlockCheck), m_LockList(lockList) {
    std::memset(m_LockName, 0, sizeof m_LockName);
    if (name != nullptr && *name != '\0') std::snprintf(m_LockName, sizeof m_LockName, "Global\\%s", name);

    // m_LockType is set only after the backing object exists. An invalid usage leaves kTypeNone,
    // which Lock and Unlock later report as an invalid type.
    if (usage == kUsageNamedMutex) {
        OVLTraceMessage("LockObject::LockObject: CreateMutex called with %s", m_LockName);
        m_pMutex.reset(new (std::nothrow) NamedMutex(m_LockName));
        if (!m_pMutex || !m_pMutex->IsValid()) {
            int err = m_pMutex ? m_pMutex->OpenError() : ENOMEM;
            OVLFailMessage("lock: CreateMutex failed. (%s: %s)", m_pMutex ? m_pMutex->Path().c_str() : m_LockName,
                           std::strerror(err));
        }
        m_LockType = kTypeNamedMutex;
    } else if (usage == kUsageCriticalSection) {
        m_pCritSec.reset(new (std::nothrow) std::recursive_mutex);
        if (!m_pCritSec) {
            OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                           static_cast<int>(sizeof(std::recursive_mutex)), "LockObject", __LINE__);
        }
        m_LockType = kTypeCriticalSection;
    } else {
        OVLFailMessage("LockObject::LockObject: Invalid lock usage.");
    }

    // The first loop keeps a lock from being listed twice; the second takes the first free slot.
    // With no free slot, the lock stays unlisted and listCount is unchanged.
    if (m_LockList != 0) {
        LockDiagnostics* d = Diagnostics();
        std::lock_guard<std::mutex> lk(d->listLock);
        bool listed = false;
        for (LockObject* l : d->lockList) listed = listed || l == this;
        for (int i = 0; !listed && i < kListSlots; ++i) {
            if (d->lockList[i] == nullptr) {
                d->lockList[i] = this;
                ++d->listCount;
                listed = true;
            }
        }
    }
}

LockObject::~LockObject() {
    if (m_LockID.load() != 0 || m_NumLocked.load() > 0) {
        if (m_bDestroyReported) return;
        m_bDestroyReported = true;
        OVLFailMessage("~LockObject (0x%lX): Attempting to delete Lock while still in use!! (m_LockName=%s, "
                       "m_LockID=%d, m_NumLocked=%d, m_LockType=%d)",
                       static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)), m_LockName,
                       static_cast<int>(m_LockID.load()), m_NumLocked.load(), m_LockType.load());
    }
    // Clears every slot naming this lock in both tables, each under its own mutex, so later scans
    // and reports no longer reach this object. The step is skipped when diagnostics were never
    // created.
    if (LockDiagnostics* d = g_diag.load(std::memory_order_acquire)) {
        {
            std::lock_guard<std::mutex> lk(d->waitLock);
            for (LockObject*& slot : d->waitTable) {
                if (slot == this) {
                    slot = nullptr;
                    --d->waitCount;
                }
            }
        }
        std::lock_guard<std::mutex> lk(d->listLock);
        for (LockObject*& slot : d->lockList) {
            if (slot == this) {
                slot = nullptr;
                --d->listCount;
            }
        }
    }
    // The backing objects are released only after the table entries are gone.
    m_pMutex.reset();
    m_pCritSec.reset();
    m_LockType = kTypeNone;
}

// The plain Lock refuses a re-lock by the holder. The located variant passes no such test, so the
// recursive mutex may be entered again.
bool LockObject::Lock() { return LockInternal(nullptr, -1, true); }

bool LockObject::Lock(const char* file, int line) { return LockInternal(file, line, false); }

// The holder and hold count are written only after the lock is acquired. Any named-mutex wait
// result other than Acquired returns false and leaves every field unchanged. For a critical
// section, the waiting id is published before blocking, so another thread's deadlock check can
// pair this thread with the lock's holder.
bool LockObject::LockInternal(const char* file, int line, bool refuseRelock) {
    const uint32_t me = GetCurrentThreadId();
    // Only the holder can find its own id here, so no lock is needed.
    if (refuseRelock && m_LockID.load() == me && m_NumLocked.load() > 0) return false;

    switch (m_LockType.load()) {
    case kTypeNamedMutex:
        if (m_pMutex->Lock(m_dwTimeout) != NamedMutex::WaitResult::Acquired) return false;
        break;
    case kTypeCriticalSection: {
        // The mask is read once, so a LeaveWaitTable call always follows a DeadlockCheck call even
        // if checking is switched while this thread blocks.
        const bool checking = (g_checkMask.load() & 1u) != 0;
        if (checking)
            DeadlockCheck(me, file, line);
        else
            m_WaitingID = me;
        m_pCritSec->lock();
        if (checking) LeaveWaitTable();
        break;
    }
    default:
        OVLFailMessage("LockObject::Lock: Invalid lock type.");
    }
    m_NumLocked.fetch_add(1);
    m_LockID = me;
    m_WaitingID = 0;
    return true;
}

// The caller id is compared before anything is cleared, so a non-holder's call changes nothing.
// The max keeps a recorded count of zero from releasing nothing. Example: Lock() then Lock(file,
// line) leaves a count of 2, and one Unlock releases the mutex twice.
bool LockObject::Unlock() {
    if (m_LockID.load() != GetCurrentThreadId()) return false;
    // A located Lock may have entered a second time; the holder fields are
    // cleared at once, so every hold is given back here, or the lock would
    // stay entered with no holder recorded.
    const int32_t holds = std::max(1, static_cast<int>(m_NumLocked.load()));
    m_LockID = 0;
    m_NumLocked = 0;
    switch (m_LockType.load()) {
    case kTypeNamedMutex:
        for (int32_t i = 0; i < holds; ++i) m_pMutex->Unlock();
        break;
    case kTypeCriticalSection:
        for (int32_t i = 0; i < holds; ++i) m_pCritSec->unlock();
        break;
    default:
        OVLFailMessage("LockObject::Unlock: Invalid lock type.");
    }
    return true;
}

// m_UnlockID is written before the holder test, so a refused unlock is still recorded for
// LockDescribe and the dump.
bool LockObject::Unlock(const char* /*file*/, int /*line*/) {
    m_UnlockID = GetCurrentThreadId();
    return Unlock();
}

bool LockObject::IsLockedByCurrentThread() const {
    return m_LockID.load() == GetCurrentThreadId() && m_NumLocked.load() > 0;
}

// Returns early, setting only the waiting id, when this lock's check flag is off or the lock is
// not held, since then there is no holder to pair with. Otherwise it looks for a table entry held
// by this thread and waited on by this lock's holder. Example: thread 9 blocked on A, held by 7,
// is in the table; when thread 7 now waits on B held by 9, A's holder 7 equals the waiter and A's
// waiter 9 equals B's holder, so a mutual deadlock is reported.
void LockObject::DeadlockCheck(uint32_t me, const char* file, int line) {
    if (m_DeadLockCheck == 0 || m_NumLocked.load() <= 0) {
        m_WaitingID = me;
        return;
    }
    LockDiagnostics* d = Diagnostics();
    const uint32_t waiter = me;
    const uint32_t holder = m_LockID.load();
    LockObject* other = nullptr;
    {
        // Waiting id and table entry change together, under the table's lock.
        std::lock_guard<std::mutex> lk(d->waitLock);
        m_WaitingID = me;
        for (LockObject* l : d->waitTable) {
            if (l == nullptr || l == this || l->m_NumLocked.load() <= 0) continue;
            uint32_t lHolder = l->m_LockID.load();
            uint32_t lWaiter = l->m_WaitingID.load();
            if (lHolder != 0 && lWaiter != 0 && lHolder == waiter && lWaiter == holder) {
                other = l;
                break;
            }
        }
        for (LockObject*& slot : d->waitTable) {
            if (slot == nullptr) {
                slot = this;
                ++d->waitCount;
                break;
            }
        }
    }
    // The report is made after waitLock is released, and the caller then goes on to block on the
    // mutex.
    if (other != nullptr) {
        OVLTraceMessage("Mutual Deadlock detection triggered at file %s line %d", file != nullptr ? file : "<NA>",
                        line);
        OVLFailMessage("Mutual Deadlock Violation! TID %d owns Lock %s waiting for lock %s\nTID %d owns Lock %s "
                       "waiting for lock %s",
                       static_cast<int>(holder), m_LockName, other->m_LockName,
                       static_cast<int>(other->m_LockID.load()), other->m_LockName, m_LockName);
    }
}

// Removes only the first slot naming this lock, matching the single entry DeadlockCheck adds.
// Nothing happens before diagnostics exist.
void LockObject::LeaveWaitTable() {
    LockDiagnostics* d = g_diag.load(std::memory_order_acquire);
    if (d == nullptr) return;
    std::lock_guard<std::mutex> lk(d->waitLock);
    for (LockObject*& slot : d->waitTable) {
        if (slot == this) {
            slot = nullptr;
            --d->waitCount;
            break;
        }
    }
}

// A leading '>' marks a held lock; the text is cut to size by snprintf.
void LockObject::LockDescribe(char* text, size_t size) const {
    if (text == nullptr || size == 0) return;
    std::snprintf(text, size, "%cLock: %s NumLocked %d\n\tWaiting[TID %d]\n\tLocked[TID %d]\n\tUnlock[TID %d]\n",
                  m_NumLocked.load() > 0 ? '>' : ' ', m_LockName, m_NumLocked.load(),
                  static_cast<int>(m_WaitingID.load()), static_cast<int>(m_LockID.load()),
                  static_cast<int>(m_UnlockID.load()));
}

// Diagnostics are created before the bit is set, so no Lock sees checking enabled without a wait
// table.
void LockObject::LockEnableDeadlockCheck() {
    Diagnostics();
    g_checkMask.fetch_or(1u);
}

void LockObject::LockDisableDeadlockCheck() { g_checkMask.fetch_and(~1u); }

bool LockObject::LockIsDeadlockCheckEnabled() { return (g_checkMask.load() & 1u) != 0; }

void LockObject::LockSetThreadNameCallback(ThreadNameCallback callback) { g_threadName.store(callback); }

// Returns true without touching text when diagnostics were never created. For a critical section
// it polls try_lock about once per millisecond up to timeoutMs; a timeoutMs of 0 gives a single
// try. A named mutex is judged only by its recorded holder id. The whole scan runs under listLock,
// so locks cannot be listed or unlisted during it.
bool LockObject::LockCheckAll(uint32_t timeoutMs, char* text, size_t size) {
    LockDiagnostics* d = g_diag.load(std::memory_order_acquire);
    if (d == nullptr) return true;
    // No report buffer means no check: the result is false and text is untouched.
    std::unique_ptr<char[]> report(new (std::nothrow) char[kCheckReportSize]);
    if (!report) return false;
    report[0] = '\0';
    bool allEntered = true;
    int count;
    {
        std::lock_guard<std::mutex> lk(d->listLock);
        count = d->listCount;
        for (LockObject* l : d->lockList) {
            if (l == nullptr || l->m_LockType.load() == kTypeNone) continue;
            bool entered = false;
            if (l->m_LockType.load() == kTypeCriticalSection) {
                for (uint32_t waited = 0;; ++waited) {
                    if (l->m_pCritSec->try_lock()) {
                        l->m_pCritSec->unlock();
                        entered = true;
                        break;
                    }
                    if (waited >= timeoutMs) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            } else {
                entered = l->m_LockID.load() == 0;
            }
            if (!entered) {
                AppendBounded(report.get(), kCheckReportSize,
                              "\nWarning: Lock[%s] Tout[%dms]:\n\tWaiting[TID %d]\n\tLocked[TID %d]\n", l->m_LockName,
                              static_cast<int>(timeoutMs), static_cast<int>(l->m_WaitingID.load()),
                              static_cast<int>(l->m_LockID.load()));
                allEntered = false;
            }
        }
    }
    // On success the whole report is replaced; count is the number of listed locks, not the number
    // tried.
    if (allEntered) std::snprintf(report.get(), kCheckReportSize, "Lock Check Successful!: NumLocksObtained=%d", count);
    if (text != nullptr && size > 0) std::snprintf(text, size, "%s", report.get());
    return allEntered;
}

// Level 0 gives only the header, level 1 adds each listed lock's name and count, and level 2 adds
// holder, waiting and unlock ids with labels for held locks. listLock is taken separately for the
// header and for the list, so the header count can differ from the entries that follow.
const char* LockObject::LockDumpDebugData(int level) {
    thread_local std::string buffer;
    buffer.clear();
    LockDiagnostics* d = g_diag.load(std::memory_order_acquire);
    char line[512];
    int count = 0;
    if (d != nullptr) {
        std::lock_guard<std::mutex> lk(d->listLock);
        count = d->listCount;
    }
    std::snprintf(line, sizeof line,
                  "Lock DEBUG Data: localLockInitialized=%d lDeadLockCheckEnabled=%d LockList[Count=%d] "
                  "CheckLockMask=0x%X\n",
                  d != nullptr ? 1 : 0, LockIsDeadlockCheckEnabled() ? 1 : 0, count, g_checkMask.load());
    buffer += line;
    if (d == nullptr || level < 1) return buffer.c_str();
    std::lock_guard<std::mutex> lk(d->listLock);
    for (int i = 0; i < kListSlots; ++i) {
        LockObject* l = d->lockList[i];
        if (l == nullptr) continue;
        std::snprintf(line, sizeof line, "LockList[%d]=[Name=%s\tNumLocked=%d\n", i, l->m_LockName,
                      l->m_NumLocked.load());
        buffer += line;
        if (level >= 2 && l->m_NumLocked.load() > 0) {
            uint32_t held = l->m_LockID.load(), waiting = l->m_WaitingID.load(), unlock = l->m_UnlockID.load();
            std::snprintf(line, sizeof line, "\t[LockedID=%d (%s) WaitingID=%d (%s) UnlockID=%d (%s) ",
                          static_cast<int>(held), ThreadLabel(held).c_str(), static_cast<int>(waiting),
                          ThreadLabel(waiting).c_str(), static_cast<int>(unlock), ThreadLabel(unlock).c_str());
            buffer += line;
        }
    }
    return buffer.c_str();
}
