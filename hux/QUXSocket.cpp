/*
 * Links two processes through one named shared-memory section. Its header holds a small ring of
 * block numbers, boundary tags for a block allocator, event flags, a futex sequence word and a
 * robust process-shared mutex. The creator initialises the header and sets the ready word last; an
 * opener maps the section only once that word is set. Write allocates a run of blocks under the
 * mutex, copies the packet in, stores the block number in the next ring slot and raises the data
 * flag. Read takes the oldest slot, copies the packet out, frees its run and raises the space
 * flag. Enter and Leave count the calls in flight, so Stop can wake the waiters and wait for those
 * calls to end.
 */
#include "hux/QUXSocket.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "hux/HuxStatus.h"
#include "hux/HuxTrace.h"
#include "platform/RuntimeDir.h"
#include "platform/SharedMemory.h"
#include "runtime/SpinWait.h"

namespace hux {

namespace {

// Header words are stored byte by byte in little-endian order but also read as native words
// through atomic_ref, and the two agree only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the section's words are little-endian");

// Header fields.
constexpr size_t kOffPid = 0;
constexpr size_t kOffWrite = 4;
constexpr size_t kOffRead = 8;
// Eight two-byte slots holding block numbers, from 12 to 28, which matches the "& 7" wrap of the
// indices.
constexpr size_t kOffRing = 12;
// One two-byte boundary tag per block, from 28 to 1052, which leaves room for 512 tags.
constexpr size_t kOffTags = 28;
// The two-byte block number where Allocate starts its search.
constexpr size_t kOffHint = 1052;
// The reserved rest of the header blocks carries what Windows kept in
// separate named objects: the events (flags with one futex sequence word
// that every change bumps) and the process-shared robust mutex.
constexpr size_t kOffSeq = 1056;
constexpr size_t kOffSpaceAvail = 1060;
constexpr size_t kOffDataAvail = 1064;
constexpr size_t kOffClosed = 1068;
constexpr size_t kOffReady = 1072;
constexpr size_t kOffWaiters = 1076;  // threads asleep on the sequence word
// Polls of the sequence word before sleeping: a peer that answers within a
// microsecond or two costs no system call on either side.
constexpr int kSpins = 200;
// Placed after the event words; the asserts below check that the mutex fits inside the header and
// is aligned.
constexpr size_t kOffMutex = 1088;
constexpr size_t kHeaderBytes = QUX_HEADER_BLOCKS * QUX_BLOCK_SIZE;
constexpr uint32_t kReadyMagic = 0x51555831;  // "QUX1"

static_assert(kOffMutex + sizeof(pthread_mutex_t) <= kHeaderBytes, "mutex must fit the header");
static_assert(kOffMutex % alignof(pthread_mutex_t) == 0, "mutex alignment");

uint32_t LoadLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void StoreLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
// Signed, because a tag is negative for a used run and positive for a free one.
int16_t LoadLE16s(const uint8_t* p) {
    return static_cast<int16_t>(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}
void StoreLE16(uint8_t* p, int16_t v) {
    p[0] = uint8_t(uint16_t(v));
    p[1] = uint8_t(uint16_t(v) >> 8);
}
// A packet's first two bytes give its payload length, and the whole packet is that plus 4 header
// bytes, so a payload of 100 gives 104.
uint16_t PacketPayload(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// An atomic view of a header word, shared with the peer process through the mapping.
std::atomic_ref<uint32_t> Word(uint8_t* base, size_t off) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base + off));
}

// Wakes every thread, in either process, that is asleep on the sequence word.
void FutexWake(uint8_t* base) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(base + kOffSeq), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}

// The kernel returns at once if the word no longer equals expected, so a bump between reading it
// and going to sleep is not lost.
void FutexWait(uint8_t* base, uint32_t expected, const timespec* rel) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(base + kOffSeq), FUTEX_WAIT, expected, rel,
            nullptr, 0);
}

pthread_mutex_t* Mutex(uint8_t* base) {
    return reinterpret_cast<pthread_mutex_t*>(base + kOffMutex);
}

std::string SectionName(uint32_t pid, uint16_t port) {
    return ShmName(QUXSocket::BaseName(pid, port) + ".FileMap");
}

// Accepts a name only when the pattern consumes all of it (%n must reach the end) and the port
// fits 16 bits. "/pyx.QUX.PID:42.PORT:7.FileMap" gives pid 42 and port 7, while the same name with
// a suffix fails.
bool ParseSectionName(const std::string& name, uint32_t* pid, uint16_t* port) {
    unsigned p = 0, q = 0;
    int used = 0;
    if (std::sscanf(name.c_str(), "/pyx.QUX.PID:%u.PORT:%u.FileMap%n", &p, &q, &used) != 2)
        return false;
    if (static_cast<size_t>(used) != name.size() || q > 0xFFFF) return false;
    *pid = p;
    *port = static_cast<uint16_t>(q);
    return true;
}

// Whether the section under this name belongs to a process that has ended.
bool SectionIsStale(const std::string& name) {
    int err = 0;
    std::unique_ptr<SharedMemory> shm = SharedMemory::Open(name, QUX_SECTION_SIZE, &err);
    if (!shm) return false;  // not ours to judge
    uint32_t pid = Word(shm->Data(), kOffPid).load();
    if (pid == 0) {
        // The creator died before storing its id: the name tells it, except
        // for listeners.
        uint16_t port = 0;
        if (!ParseSectionName(name, &pid, &port) || pid == 0) return false;
    }
    // The section is stale only when ProcessMayBeAlive reports its owner gone.
    return !ProcessMayBeAlive(pid);
}

// Makes the sweep run at most once per process, on the first Create.
std::once_flag g_sweepOnce;

}  // namespace

std::string QUXSocket::BaseName(uint32_t pid, uint16_t port) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%sQUX.PID:%u.PORT:%u", "Global\\", pid, unsigned(port));
    return buf;
}

void QUXSocket::SweepStaleNames() {
    // Only names that parse as sections are considered. Each one whose owner has ended is
    // unlinked, so that its pid and port can be created again.
    for (const std::string& name : SharedMemory::List("/pyx.QUX.")) {
        uint32_t pid = 0;
        uint16_t port = 0;
        if (!ParseSectionName(name, &pid, &port)) continue;
        if (SectionIsStale(name)) {
            HuxTrace(HUX_TRACE_INFO, "HUX : Removing stale QUX object %s", name.c_str());
            SharedMemory::UnlinkName(name);
        }
    }
}

std::unique_ptr<QUXSocket> QUXSocket::Create(uint32_t pid, uint16_t port, uint32_t* status) {
    std::call_once(g_sweepOnce, [] { SweepStaleNames(); });
    std::unique_ptr<QUXSocket> s(new QUXSocket());
    s->m_base = BaseName(pid, port);
    std::string name = SectionName(pid, port);
    HuxTrace(HUX_TRACE_DETAIL, "HUX Creating mutex %s", (s->m_base + ".Lock").c_str());
    int err = 0;
    s->m_shm = SharedMemory::Create(name, QUX_SECTION_SIZE, &err);
    // An existing name is reclaimed only when its owner has ended; a live owner makes the call
    // fail with HUX_E_QUX_ALREADY_OPEN.
    if (!s->m_shm && err == EEXIST && SectionIsStale(name)) {
        HuxTrace(HUX_TRACE_INFO, "HUX : Reclaiming stale QUX object %s", name.c_str());
        SharedMemory::UnlinkName(name);
        s->m_shm = SharedMemory::Create(name, QUX_SECTION_SIZE, &err);
    }
    if (!s->m_shm) {
        *status = err == EEXIST ? HUX_E_QUX_ALREADY_OPEN : HuxStatusFromErrno(err);
        return nullptr;
    }
    uint8_t* b = s->m_shm->Data();
    s->m_base8 = b;
    s->m_creator = true;
    // Stored first so that SectionIsStale can tie the section to this process even if the setup
    // below fails.
    Word(b, kOffPid).store(static_cast<uint32_t>(getpid()));

    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    // With a robust mutex, the next locker gets EOWNERDEAD when a holder dies, instead of blocking
    // forever; Lock handles that case.
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(Mutex(b), &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        *status = HuxStatusFromErrno(rc);
        return nullptr;
    }
    // The space flag starts up and the data flag down, because the ring starts empty.
    Word(b, kOffSpaceAvail).store(1);
    Word(b, kOffDataAvail).store(0);
    Word(b, kOffClosed).store(0);
    StoreLE32(b + kOffWrite, 0);
    StoreLE32(b + kOffRead, 0);
    // One free run covering every block, with QUX_BLOCKS in the tags at both of its ends.
    s->SetTag(0, QUX_BLOCKS);
    s->SetTag(QUX_BLOCKS - 1, QUX_BLOCKS);
    StoreLE16(b + kOffHint, 0);
    // This first allocation starts at hint 0 and claims the header blocks themselves, which leaves
    // the hint at QUX_HEADER_BLOCKS. Block 0 is therefore never handed out again, which is what
    // lets Allocate return 0 to mean no room.
    s->Allocate(QUX_HEADER_BLOCKS);
    // Openers refuse the section until this word is set.
    Word(b, kOffReady).store(kReadyMagic);
    s->m_open = true;
    *status = 0;
    return s;
}

std::unique_ptr<QUXSocket> QUXSocket::Open(uint32_t pid, uint16_t port, uint32_t* status) {
    std::unique_ptr<QUXSocket> s(new QUXSocket());
    s->m_base = BaseName(pid, port);
    HuxTrace(HUX_TRACE_DETAIL, "HUX opening mutex %s", (s->m_base + ".Lock").c_str());
    int err = 0;
    s->m_shm = SharedMemory::Open(SectionName(pid, port), QUX_SECTION_SIZE, &err);
    if (!s->m_shm) {
        *status = HuxStatusFromErrno(err);
        return nullptr;
    }
    s->m_base8 = s->m_shm->Data();
    if (Word(s->m_base8, kOffReady).load() != kReadyMagic) {
        *status = HUX_ERROR_FILE_NOT_FOUND;  // still being created
        return nullptr;
    }
    s->m_open = true;
    *status = 0;
    return s;
}

QUXSocket::~QUXSocket() {
    Stop();
}

uint32_t QUXSocket::CreatorPid() const {
    return m_base8 ? Word(m_base8, kOffPid).load() : 0;
}

bool QUXSocket::IsClosedSignalled() const {
    return m_base8 && Word(m_base8, kOffClosed).load() != 0;
}

void QUXSocket::UnlinkName() {
    if (m_shm) m_shm->Unlink();
}

int16_t QUXSocket::Tag(int block) const {
    return LoadLE16s(m_base8 + kOffTags + 2 * block);
}

void QUXSocket::SetTag(int block, int16_t value) {
    StoreLE16(m_base8 + kOffTags + 2 * block, value);
}

// The count is raised before m_open is checked. Stop clears m_open and then waits for the count to
// reach zero, so it cannot miss a call that got past the check.
bool QUXSocket::Enter() {
    {
        std::lock_guard<std::mutex> lk(m_busyLock);
        ++m_busy;
    }
    if (m_open.load()) return true;
    Leave();
    return false;
}

void QUXSocket::Leave() {
    std::lock_guard<std::mutex> lk(m_busyLock);
    if (--m_busy == 0) m_busyCv.notify_all();
}

// Returns 0 with the mutex held, or HUX_E_QUX_ABANDONED with it not held.
uint32_t QUXSocket::Lock() {
    int rc = pthread_mutex_lock(Mutex(m_base8));
    if (rc == 0) return 0;
    if (rc == EOWNERDEAD) {
        // The holder died mid-update: the ring cannot be trusted. Leaving the
        // mutex inconsistent makes every later lock fail the same way.
        pthread_mutex_unlock(Mutex(m_base8));
        return HUX_E_QUX_ABANDONED;
    }
    if (rc == ENOTRECOVERABLE) return HUX_E_QUX_ABANDONED;
    // Only a section scribbled over by the peer gets here: fail this link.
    OVLTraceMessage("QUXSocket::Lock failed.");
    return HUX_E_QUX_ABANDONED;
}

void QUXSocket::Unlock() {
    if (pthread_mutex_unlock(Mutex(m_base8)) != 0) OVLTraceMessage("QUXSocket::Unlock failed.");
}

// The flag is set before the sequence is bumped, so a waiter that sees the new sequence also sees
// the flag.
void QUXSocket::SetEvent(size_t off) {
    Word(m_base8, off).store(1);
    Word(m_base8, kOffSeq).fetch_add(1);
    // A sleeper counts itself before it sleeps on the old sequence value,
    // so either it is seen here or its sleep returns at once.
    if (Word(m_base8, kOffWaiters).load() != 0) FutexWake(m_base8);
}

// Clears only the flag, with no bump and no wake, because no waiter waits for a flag to go down.
void QUXSocket::ResetEvent(size_t off) {
    Word(m_base8, off).store(0);
}

// Returns 0 once the flag is up. Returns HUX_E_QUX_STOPPED once this end is stopped or the creator
// has closed the section, and HUX_WSAETIMEDOUT at the deadline or, without sleeping, in drain-only
// mode.
uint32_t QUXSocket::WaitFor(size_t off, uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The sequence word is read before the flags, so a change made after
        // the check makes the futex wait return at once.
        uint32_t seq = Word(m_base8, kOffSeq).load();
        if (m_stopped.load() || Word(m_base8, kOffClosed).load() != 0) return HUX_E_QUX_STOPPED;
        if (Word(m_base8, off).load() != 0) return 0;
        if (m_drainOnly.load()) return HUX_WSAETIMEDOUT;
        bool changed = false;
        // Busy-polls for a short while before paying for a system call.
        for (int i = 0; i < kSpins && !changed; ++i) {
            CpuPause();
            changed = Word(m_base8, kOffSeq).load() != seq;
        }
        if (changed) continue;
        timespec ts{};
        if (timeoutMs != HUX_INFINITE) {
            auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) return HUX_WSAETIMEDOUT;
            ts = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        }
        // The waiter is counted before it sleeps, so SetEvent knows that a wake is needed.
        Word(m_base8, kOffWaiters).fetch_add(1);
        FutexWait(m_base8, seq, timeoutMs == HUX_INFINITE ? nullptr : &ts);
        Word(m_base8, kOffWaiters).fetch_sub(1);
    }
}

uint32_t QUXSocket::Corrupt(const char* what) {
    OVLTraceMessage("HUX : QUX ring %s is corrupt (%s); link dropped.", m_base.c_str(), what);
    return HUX_E_BAD_PROBE;
}

// The peer can change both indices, so they are range-checked before being used as slot numbers.
bool QUXSocket::IndicesValid(uint32_t* w, uint32_t* r) {
    *w = LoadLE32(m_base8 + kOffWrite);
    *r = LoadLE32(m_base8 + kOffRead);
    return *w < QUX_RING_SLOTS && *r < QUX_RING_SLOTS;
}

// First fit from the hint, walking from run to run by their tags. Returns the start block, -1 for
// a bad hint or broken tags, or 0 when no run fits. With a free run of 10 at block 20 and n of 3,
// blocks 20 and 22 get -3, blocks 23 and 29 get 7, and the call returns 20.
int QUXSocket::Allocate(int n) {
    int hint = LoadLE16s(m_base8 + kOffHint);
    if (hint < 0 || hint > QUX_BLOCKS) return -1;
    int i = hint;
    for (int steps = 0; i <= QUX_BLOCKS - n; ++steps) {
        int t = Tag(i);
        int len = t < 0 ? -t : t;
        // The end tag must match the start tag, and the step cap of QUX_BLOCKS stops a scribbled
        // chain from looping forever.
        if (len == 0 || i + len > QUX_BLOCKS || Tag(i + len - 1) != t || steps > QUX_BLOCKS)
            return -1;
        if (t >= n) {
            SetTag(i, static_cast<int16_t>(-n));
            SetTag(i + n - 1, static_cast<int16_t>(-n));
            if (t > n) {
                SetTag(i + n, static_cast<int16_t>(t - n));
                SetTag(i + t - 1, static_cast<int16_t>(t - n));
            }
            // The hint advances only when the run taken began at the hint, so any earlier free
            // space stays in reach of the next search.
            if (i == hint) StoreLE16(m_base8 + kOffHint, static_cast<int16_t>(hint + n));
            return i;
        }
        i += len;
    }
    return 0;
}

// Frees the used run at i and merges it with a free run right after it and right before it. A used
// run of 3 at block 20, between a free run of 5 at 15 and a free run of 7 at 23, becomes one free
// run of 15 at 15.
bool QUXSocket::FreeRun(int i) {
    int n = -Tag(i);  // checked by the caller
    int start = i;
    int len = n;
    int after = i + n;
    if (after < QUX_BLOCKS) {
        int t = Tag(after);
        if (t > 0) {
            if (after + t > QUX_BLOCKS || Tag(after + t - 1) != t) return false;
            len += t;
        }
    }
    // Nothing but the header lies before block QUX_HEADER_BLOCKS, so the backward merge stops
    // there.
    if (start > QUX_HEADER_BLOCKS) {
        int t = Tag(start - 1);
        if (t > 0) {
            int before = start - t;
            if (before < QUX_HEADER_BLOCKS || Tag(before) != t) return false;
            start = before;
            len += t;
        }
    }
    SetTag(start, static_cast<int16_t>(len));
    SetTag(start + len - 1, static_cast<int16_t>(len));
    int hint = LoadLE16s(m_base8 + kOffHint);
    // The hint moves back when the merged run starts earlier, so that Allocate finds the run.
    if (hint < 0 || hint > start) StoreLE16(m_base8 + kOffHint, static_cast<int16_t>(start));
    return true;
}

uint32_t QUXSocket::Write(const uint8_t* packet) {
    if (!Enter()) return HUX_E_QUX_STOPPED;
    const uint32_t total = PacketPayload(packet) + 4u;
    const int n = QuxBlocksFor(total);
    uint32_t rc = 0;
    for (;;) {
        if ((rc = Lock()) != 0) break;
        uint32_t w, r;
        if (!IndicesValid(&w, &r)) {
            Unlock();
            rc = Corrupt("ring index");
            break;
        }
        // Nobody would read a packet put into a ring its owner has closed.
        if (Word(m_base8, kOffClosed).load() != 0) {
            Unlock();
            rc = HUX_E_QUX_STOPPED;
            break;
        }
        // The ring counts as full when w is one slot behind r, so it holds at most 7 packets. A
        // full ring and a lack of room for the blocks both lead to waiting for space.
        if (((w + 1) & 7) != r) {
            int block = Allocate(n);
            if (block < 0) {
                Unlock();
                rc = Corrupt("boundary tags");
                break;
            }
            // Block 0 means that no run was large enough.
            if (block > 0) {
                std::memcpy(m_base8 + size_t(block) * QUX_BLOCK_SIZE, packet, total);
                StoreLE16(m_base8 + kOffRing + 2 * w, static_cast<int16_t>(block));
                StoreLE32(m_base8 + kOffWrite, (w + 1) & 7);
                SetEvent(kOffDataAvail);
                Unlock();
                break;
            }
        }
        // The flag is cleared under the mutex before waiting. Read raises it only after freeing
        // blocks, so any space freed after this reset wakes the writer.
        ResetEvent(kOffSpaceAvail);
        Unlock();
        // Write has no timeout: it blocks until there is space or until this end stops or the
        // section closes.
        if ((rc = WaitFor(kOffSpaceAvail, HUX_INFINITE)) != 0) break;
    }
    Leave();
    return rc;
}

uint32_t QUXSocket::Read(uint8_t* buffer, size_t size, uint32_t timeoutMs) {
    if (!Enter()) return HUX_E_QUX_STOPPED;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint32_t rc = 0;
    for (;;) {
        uint32_t wait = HUX_INFINITE;
        // The remaining time is recomputed on each pass, so a loop that comes back to wait does
        // not restart the full timeout.
        if (timeoutMs != HUX_INFINITE) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            wait = left > 0 ? static_cast<uint32_t>(left) : 0;
        }
        if ((rc = WaitFor(kOffDataAvail, wait)) != 0) break;
        if ((rc = Lock()) != 0) break;
        uint32_t w, r;
        if (!IndicesValid(&w, &r)) {
            Unlock();
            rc = Corrupt("ring index");
            break;
        }
        // The data flag was up but the ring is empty, so the flag is cleared and the wait resumes.
        if (w == r) {
            ResetEvent(kOffDataAvail);
            Unlock();
            continue;
        }
        int block = LoadLE16s(m_base8 + kOffRing + 2 * r);
        // The block number comes from shared memory, so it must lie past the header and inside the
        // section before it is used.
        if (block < QUX_HEADER_BLOCKS || block >= QUX_BLOCKS) {
            Unlock();
            rc = Corrupt("block number");
            break;
        }
        const uint8_t* p = m_base8 + size_t(block) * QUX_BLOCK_SIZE;
        const uint32_t total = PacketPayload(p) + 4u;
        const int n = QuxBlocksFor(total);
        // The tags at both ends of the run must mark it as used with the length that the packet
        // itself claims.
        if (block + n > QUX_BLOCKS || Tag(block) != -n || Tag(block + n - 1) != -n) {
            Unlock();
            rc = Corrupt("packet length");
            break;
        }
        // Only the 4 header bytes are copied, so the caller can read the size it needs; the packet
        // stays in the ring for a later Read.
        if (total > size) {
            std::memcpy(buffer, p, std::min<size_t>(size, 4));
            Unlock();
            rc = HUX_E_BUFFER_TOO_SMALL;
            break;
        }
        std::memcpy(buffer, p, total);
        if (!FreeRun(block)) {
            Unlock();
            rc = Corrupt("boundary tags");
            break;
        }
        StoreLE32(m_base8 + kOffRead, (r + 1) & 7);
        SetEvent(kOffSpaceAvail);
        Unlock();
        break;
    }
    Leave();
    return rc;
}

// Bumping the sequence and waking makes any waiter on this end check again and return a timeout
// instead of sleeping.
void QUXSocket::DrainOnly() {
    m_drainOnly = true;
    Word(m_base8, kOffSeq).fetch_add(1);
    FutexWake(m_base8);
}

void QUXSocket::Stop() {
    m_stopped = true;
    // Only the first Stop of an open socket goes on past this point.
    if (!m_open.exchange(false) || m_base8 == nullptr) return;
    // Only the creator marks the section closed, which ends the peer's waits and writes; when an
    // opener stops, only its own calls end.
    if (m_creator) Word(m_base8, kOffClosed).store(1);
    // Wake every waiter on this section, ours and the peer's.
    Word(m_base8, kOffSeq).fetch_add(1);
    FutexWake(m_base8);
    std::unique_lock<std::mutex> lk(m_busyLock);
    // Waits for every call between Enter and Leave to return; the wake above ends any of them that
    // were asleep.
    m_busyCv.wait(lk, [this] { return m_busy == 0; });
}

// Lists the runs in block order under the mutex and stops at the first broken tag; the list is
// empty after Stop or when the lock fails.
std::vector<QUXSocket::Run> QUXSocket::Runs() {
    std::vector<Run> runs;
    if (!Enter()) return runs;
    if (Lock() == 0) {
        for (int i = 0; i < QUX_BLOCKS;) {
            int t = Tag(i);
            int len = t < 0 ? -t : t;
            if (len == 0 || i + len > QUX_BLOCKS) break;
            runs.push_back({i, len, t > 0});
            i += len;
        }
        Unlock();
    }
    Leave();
    return runs;
}

// (w - r) & 7 gives the packets waiting, so w 2 and r 6 gives 4. The result is -1 after Stop, when
// the lock fails or when an index is out of range.
int QUXSocket::QueuedPackets() {
    int count = -1;
    if (!Enter()) return count;
    if (Lock() == 0) {
        uint32_t w, r;
        if (IndicesValid(&w, &r)) count = static_cast<int>((w - r) & 7);
        Unlock();
    }
    Leave();
    return count;
}

}  // namespace hux
