/*
 * Wraps Unix sequenced-packet sockets so each send and receive moves one whole message, and adds
 * lookups of the peer's credentials and group membership. SeqPacketListener::Bind sets up the
 * socket file and an eventfd. Accept polls both descriptors, and Shutdown writes to the eventfd to
 * wake Accept; m_lock guards the two descriptors between those calls and Close. Clients use
 * SeqPacketConnect, then SeqPacketSend and SeqPacketReceive on the descriptor they get.
 * UserInGroup builds on LookupUserName and getgrouplist.
 */
#include "platform/UnixSeqPacket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/RuntimeDir.h"

namespace {

// Zeroes the whole address first, so the copied path is always NUL-terminated: the size check
// keeps at least one trailing zero byte. An empty path is refused with ENAMETOOLONG too.
int FillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // An empty path would mean the abstract namespace: never used.
    if (path.empty() || path.size() >= sizeof addr->sun_path) return ENAMETOOLONG;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return 0;
}

// A non-blocking probe, so a live server with a full backlog counts as live.
bool NobodyListens(const sockaddr_un& addr) {
    // A refused connect means a socket file with no listener behind it. Any other outcome counts
    // as live: success, EAGAIN from a full backlog, or a failure to create the probe socket.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int err = rc == 0 ? 0 : errno;
    close(fd);
    return err == ECONNREFUSED;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    // Returns an empty string for a bare name or a path directly under the root, so Bind creates
    // no directory in those cases; "/run/x/sock" gives "/run/x".
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

SeqPacketListener::~SeqPacketListener() {
    Close();
}

int SeqPacketListener::Bind(const std::string& path, int backlog) {
    sockaddr_un addr;
    if (int rc = FillAddress(path, &addr)) return rc;
    std::string dir = DirectoryOf(path);
    // Falls back to EACCES when EnsureDirectory fails without leaving errno set, so a failure
    // never returns 0.
    if (!dir.empty() && !EnsureDirectory(dir, 0750)) return errno ? errno : EACCES;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    // A socket file left by a process that died is in the way of bind; only
    // a socket nobody answers on is removed, never another kind of file.
    struct stat st {};
    // lstat does not follow links, so a symlink at the path is not treated as a socket and is left
    // for bind to fail on.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        if (!NobodyListens(addr)) {
            close(fd);
            return EADDRINUSE;
        }
        unlink(path.c_str());
    }
    // Created before bind so that a failure here leaves no socket file behind.
    int wake = eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        int rc = errno;
        close(fd);
        return rc;
    }
    // Any failure in this chain closes both descriptors and leaves the listener unbound. A socket
    // file already created by bind is left on disk.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0660) != 0 || listen(fd, backlog) != 0 ||
        stat(path.c_str(), &st) != 0) {
        int rc = errno;
        close(fd);
        close(wake);
        return rc;
    }
    m_fd = fd;
    m_wakeFd = wake;
    m_path = path;
    // Records the device and inode of the socket file, so Close can later tell whether the path
    // still names this socket.
    m_dev = st.st_dev;
    m_ino = st.st_ino;
    return 0;
}

int SeqPacketListener::Accept(int* out) {
    *out = -1;
    int listenFd, wakeFd;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        listenFd = m_fd;
        wakeFd = m_wakeFd;
    }
    // Takes the descriptors under the lock and then polls without it, so Shutdown can take the
    // lock while this thread is blocked.
    if (listenFd < 0) return EBADF;
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // The wake descriptor is checked before the listener, so a pending client loses to
        // Shutdown. The eventfd is never read, so it stays readable and every later Accept also
        // returns ESHUTDOWN.
        if (fds[1].revents != 0) return ESHUTDOWN;
        if (fds[0].revents == 0) continue;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            // Blocking from here on; the non-blocking accept only keeps a
            // client that gave up between poll and accept from stalling us.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            *out = fd;
            return 0;
        }
        // EAGAIN means the client went away between poll and accept; the loop goes back to poll.
        if (errno != EINTR && errno != EAGAIN) return errno;
    }
}

void SeqPacketListener::Shutdown() {
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_wakeFd >= 0) {
        uint64_t one = 1;
        // Adds 1 to the eventfd counter, which makes it readable for poll; a failed write is
        // ignored.
        ssize_t n = write(m_wakeFd, &one, sizeof one);
        (void)n;
    }
}

void SeqPacketListener::Close() {
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_fd < 0) return;
    struct stat st {};
    // Another process may have taken the path over since; leave its socket.
    if (stat(m_path.c_str(), &st) == 0 && st.st_dev == m_dev && st.st_ino == m_ino)
        unlink(m_path.c_str());
    // Both descriptors are closed and reset to -1 under the lock, so a second Close returns early.
    close(m_fd);
    close(m_wakeFd);
    m_fd = -1;
    m_wakeFd = -1;
}

int SeqPacketConnect(const std::string& path, int* out) {
    *out = -1;
    sockaddr_un addr;
    if (int rc = FillAddress(path, &addr)) return rc;
    // Non-blocking, so a server whose backlog is full answers EAGAIN at
    // once instead of holding the caller.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        rc = errno;
        close(fd);
        return rc;
    }
    // The connect has finished at this point, so the descriptor can be switched back to blocking
    // for the caller's sends and receives.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *out = fd;
    return 0;
}

int SeqPacketReceive(int fd, void* buffer, size_t size, size_t* got, bool* truncated, bool* eof) {
    *got = 0;
    *truncated = false;
    *eof = false;
    iovec iov{buffer, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    // A zero-length result is read as the peer's orderly close, so a zero-byte message cannot be
    // told apart from the end.
    if (n == 0) {
        *eof = true;
        return 0;
    }
    // With MSG_TRUNC the result is the message's real length.
    *truncated = (msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > size;
    *got = *truncated ? size : static_cast<size_t>(n);
    return 0;
}

int SeqPacketSend(int fd, const void* data, size_t length) {
    ssize_t n;
    do {
        n = send(fd, data, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    // A short send count is reported as EMSGSIZE, so the caller sees only whole messages or
    // errors.
    return static_cast<size_t>(n) == length ? 0 : EMSGSIZE;
}

int GetPeerCredentials(int fd, PeerCredentials* cred) {
    ucred uc{};
    socklen_t len = sizeof uc;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0) return errno;
    cred->pid = uc.pid;
    cred->uid = uc.uid;
    cred->gid = uc.gid;
    return 0;
}

int LookupUserName(uid_t uid, std::string* name) {
    // Starts from the system's size hint, or 1024 bytes when there is none. On ERANGE the buffer
    // doubles up to 1 MiB: 1024, 2048, and so on to 1048576. ERANGE at that size is returned as
    // is.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
    for (;;) {
        passwd pw{};
        passwd* result = nullptr;
        int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
        // The buffer only grows while it is below 1 MiB, which bounds the retries.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0) return rc;
        if (result == nullptr) return ENOENT;
        *name = pw.pw_name;
        return 0;
    }
}

bool UserInGroup(uid_t uid, gid_t primaryGid, gid_t group) {
    if (primaryGid == group) return true;
    std::string user;
    if (LookupUserName(uid, &user) != 0) return false;
    int count = 64;
    std::vector<gid_t> groups(count);
    // On overflow, getgrouplist returns -1 and writes the needed count; the vector grows to that
    // count and the call repeats. If the count did not grow, the loop gives up and returns false,
    // so it cannot spin.
    while (getgrouplist(user.c_str(), primaryGid, groups.data(), &count) < 0) {
        if (count <= static_cast<int>(groups.size())) return false;
        groups.resize(count);
    }
    for (int i = 0; i < count; ++i)
        if (groups[i] == group) return true;
    return false;
}
