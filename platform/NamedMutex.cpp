/*
 * Each name maps to one Shared record per process, found through a table of weak pointers, so all
 * NamedMutex objects of that name share an owner, a recursion count and one open lock file. Lock
 * first becomes the in-process owner through the condition variable, then takes an exclusive flock
 * against other processes. Unlock drops the flock and clears the owner when the count returns to
 * zero. Both layers are needed because a flock belongs to the open file, which every thread of the
 * process shares, so it cannot keep threads of one process apart.
 */
#include "platform/NamedMutex.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "platform/RuntimeDir.h"

// One per mapped name in the process: the in-process owner and the lock file.
struct NamedMutex::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    // A default-constructed id means no thread of this process holds the mutex.
    std::thread::id owner;
    // Recursion depth of the owner; the file is unlocked only when it falls back to zero.
    unsigned count = 0;
    int fd = -1;
    std::string path;

    ~Shared() {
        if (fd >= 0) close(fd);
    }
};

namespace {

std::mutex g_tableMutex;
// Allocated and never freed, so the table stays usable during static destruction.
std::map<std::string, std::weak_ptr<NamedMutex::Shared>>& Table() {
    static auto* table = new std::map<std::string, std::weak_ptr<NamedMutex::Shared>>();
    return *table;
}

// flock has no time-out: poll with a short back-off while another process
// holds the file.
bool LockFile(int fd, std::chrono::steady_clock::time_point deadline, bool infinite) {
    if (infinite) {
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }
    // Sleeps grow 0.5, 1, 2, 4, 8 and then 16 ms and stay there, each one cut short at the
    // deadline.
    auto pause = std::chrono::microseconds(500);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        if (pause < std::chrono::milliseconds(10)) pause *= 2;
    }
}

}  // namespace

NamedMutex::NamedMutex(std::string_view windowsName) : m_path(LockPath(windowsName)) {
    std::lock_guard<std::mutex> lk(g_tableMutex);
    auto& table = Table();
    auto it = table.find(m_path);
    if (it != table.end()) {
        // An expired entry, left after every object of that name is gone, falls through and is
        // replaced by a fresh record.
        m_shared = it->second.lock();
        if (m_shared) return;
    }
    size_t slash = m_path.find_last_of('/');
    EnsureDirectory(m_path.substr(0, slash), 0750);
    int fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0) {
        m_openError = errno;
        return;
    }
    auto shared = std::make_shared<Shared>();
    shared->fd = fd;
    shared->path = m_path;
    table[m_path] = shared;
    m_shared = std::move(shared);
}

NamedMutex::~NamedMutex() {
    std::lock_guard<std::mutex> lk(g_tableMutex);
    // Only the last object of the name in this process removes the table entry; dropping the
    // pointer then destroys Shared, whose destructor closes the file.
    if (m_shared && m_shared.use_count() == 1) Table().erase(m_path);
    m_shared.reset();
}

NamedMutex::WaitResult NamedMutex::Lock(uint32_t timeoutMs) {
    if (!m_shared) return WaitResult::Failed;
    Shared& s = *m_shared;
    const bool infinite = timeoutMs == 0xFFFFFFFFu;
    // For an infinite wait the deadline goes unused, because LockFile then blocks without polling.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite ? 0 : timeoutMs);
    const auto me = std::this_thread::get_id();

    std::unique_lock<std::mutex> lk(s.mutex);
    // A thread that already owns the mutex only deepens the count, without touching the file lock
    // again.
    if (s.owner == me) {
        ++s.count;
        return WaitResult::Acquired;
    }
    auto free = [&] { return s.owner == std::thread::id(); };
    if (infinite) {
        s.cv.wait(lk, free);
    } else if (!s.cv.wait_until(lk, deadline, free)) {
        return WaitResult::TimedOut;
    }
    // Own it in the process first, then wait for other processes without
    // holding the table lock.
    s.owner = me;
    s.count = 1;
    lk.unlock();
    // One deadline covers both waits, so time spent waiting on other threads is taken from the
    // time left for other processes.
    bool gotFile = LockFile(s.fd, deadline, infinite);
    lk.lock();
    if (!gotFile) {
        s.owner = std::thread::id();
        s.count = 0;
        s.cv.notify_one();
        // On failure the in-process ownership is given back and one waiting thread is woken, so it
        // can try in turn.
        return infinite ? WaitResult::Failed : WaitResult::TimedOut;
    }
    return WaitResult::Acquired;
}

bool NamedMutex::Unlock() {
    if (!m_shared) return false;
    Shared& s = *m_shared;
    std::lock_guard<std::mutex> lk(s.mutex);
    if (s.owner != std::this_thread::get_id() || s.count == 0) return false;
    if (--s.count == 0) {
        flock(s.fd, LOCK_UN);
        s.owner = std::thread::id();
        s.cv.notify_one();
    }
    return true;
}

bool NamedMutex::IsHeldByCurrentThread() const {
    if (!m_shared) return false;
    std::lock_guard<std::mutex> lk(m_shared->mutex);
    return m_shared->owner == std::this_thread::get_id() && m_shared->count > 0;
}
