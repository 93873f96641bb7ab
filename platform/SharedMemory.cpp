/*
 * Creates, opens, removes and lists POSIX shared-memory objects, each mapped read-write as a
 * whole. Create claims the name exclusively, sets its mode and size and maps it, and removes the
 * name again on any failure. Open accepts only an existing object owned by the effective user,
 * closed to group and others, whose size is exactly the one asked for. The destructor unmaps the
 * object and removes the name only for the creator, unless Unlink or KeepName cleared the flag
 * first.
 */
#include "platform/SharedMemory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

// POSIX shared memory lives in this tmpfs on Linux; listing it is the only
// way to enumerate names.
constexpr const char* kShmDir = "/dev/shm";

// Closes the descriptor on every return path; a mapping made from it stays valid after the close.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

SharedMemory::~SharedMemory() {
    if (m_data != nullptr) munmap(m_data, m_size);
    // Only the creator removes the name, so an opener closing never pulls the name away from the
    // others.
    if (m_creator && m_unlinkOnClose) shm_unlink(m_name.c_str());
}

std::unique_ptr<SharedMemory> SharedMemory::Create(const std::string& shmName, size_t size,
                                                   int* err) {
    // O_EXCL makes a second Create of the same name fail with EEXIST instead of sharing someone
    // else's object.
    Fd fd(shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        *err = errno;
        return nullptr;
    }
    // From here on the name is ours: remove it again on any failure.
    if (fchmod(fd.get(), 0600) != 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        *err = errno;
        shm_unlink(shmName.c_str());
        return nullptr;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        *err = errno;
        shm_unlink(shmName.c_str());
        return nullptr;
    }
    std::unique_ptr<SharedMemory> shm(new SharedMemory());
    shm->m_name = shmName;
    shm->m_data = static_cast<uint8_t*>(p);
    shm->m_size = size;
    shm->m_creator = true;
    shm->m_unlinkOnClose = true;
    *err = 0;
    return shm;
}

std::unique_ptr<SharedMemory> SharedMemory::Open(const std::string& shmName, size_t size,
                                                 int* err) {
    Fd fd(shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0));
    if (fd.get() < 0) {
        *err = errno;
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        *err = errno;
        return nullptr;
    }
    // Only an object of our own account, closed to everybody else, is
    // trusted; anything else may have been planted under the name.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        *err = EACCES;
        return nullptr;
    }
    // Checked before mmap, because touching a mapping past the object's end raises SIGBUS.
    if (static_cast<size_t>(st.st_size) != size) {
        *err = EINVAL;
        return nullptr;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) {
        *err = errno;
        return nullptr;
    }
    std::unique_ptr<SharedMemory> shm(new SharedMemory());
    shm->m_name = shmName;
    shm->m_data = static_cast<uint8_t*>(p);
    shm->m_size = size;
    *err = 0;
    return shm;
}

void SharedMemory::Unlink() {
    shm_unlink(m_name.c_str());
    m_unlinkOnClose = false;
}

int SharedMemory::UnlinkName(const std::string& shmName) {
    return shm_unlink(shmName.c_str()) == 0 ? 0 : errno;
}

std::vector<std::string> SharedMemory::List(const std::string& prefix) {
    std::vector<std::string> names;
    // Directory entries carry no leading slash, so it is stripped for matching and added back to
    // each result.
    std::string filePrefix = !prefix.empty() && prefix[0] == '/' ? prefix.substr(1) : prefix;
    DIR* dir = opendir(kShmDir);
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) {
        std::string n(e->d_name);
        if (n.compare(0, filePrefix.size(), filePrefix) == 0) names.push_back("/" + n);
    }
    closedir(dir);
    return names;
}

bool ProcessMayBeAlive(uint32_t pid) {
    // kill(0, 0) would signal the caller's own process group, so pid 0 counts as alive without
    // asking.
    if (pid == 0) return true;
    // Signal 0 only tests for the process; EPERM means it exists under another user, so only ESRCH
    // counts as gone.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}
