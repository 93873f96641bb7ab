// Message-mode local sockets (AF_UNIX, SOCK_SEQPACKET) with the peer's
// credentials: the stand-in for local named pipes. Every call returns 0 or
// an errno; descriptors are close-on-exec.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// A bound, listening socket at a path. The directory is created 0750, a
// stale socket at the path (nobody accepts on it) is removed before binding,
// a live one gives EADDRINUSE; the socket is made 0660. The destructor
// unlinks the path while it still names our socket.
class SeqPacketListener {
public:
    SeqPacketListener() = default;
    ~SeqPacketListener();
    SeqPacketListener(const SeqPacketListener&) = delete;
    SeqPacketListener& operator=(const SeqPacketListener&) = delete;

    int Bind(const std::string& path, int backlog = 64);
    // Blocks for the next client; ESHUTDOWN once Shutdown() was called.
    int Accept(int* fd);
    // Wakes a thread blocked in Accept; later accepts fail. May run on
    // another thread than Accept and Close.
    void Shutdown();
    // Only once no thread is inside Accept.
    void Close();
    bool IsBound() const { return m_fd >= 0; }
    const std::string& Path() const { return m_path; }

private:
    std::mutex m_lock;  // Shutdown against Close
    int m_fd = -1;
    int m_wakeFd = -1;
    std::string m_path;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// EAGAIN when the server's backlog is full; ECONNREFUSED when nobody
// listens on the path (a stale socket).
int SeqPacketConnect(const std::string& path, int* fd);

// Receives one message. *truncated tells that the message was longer than
// size (its tail is discarded by the kernel); *got is then the number of
// bytes copied. A return of 0 with *got == 0 and !*eof is impossible: an
// orderly end of the peer sets *eof.
int SeqPacketReceive(int fd, void* buffer, size_t size, size_t* got, bool* truncated, bool* eof);
// Sends one message whole (no SIGPIPE).
int SeqPacketSend(int fd, const void* data, size_t length);

int GetPeerCredentials(int fd, PeerCredentials* cred);
// The account name of uid; ENOENT when the account is unknown.
int LookupUserName(uid_t uid, std::string* name);
// Whether the account (primary group gid) belongs to group, also through its
// supplementary groups.
bool UserInGroup(uid_t uid, gid_t primaryGid, gid_t group);
