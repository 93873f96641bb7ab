// One direction of a same-machine link: a shared ring of up to seven
// transport packets in a 128 KB section, written by the peer and read by the
// owner. The section is shared with another process, so everything read
// from it (indices, block numbers, boundary tags, lengths) is checked before
// use; a ring that fails a check reads as HUX_E_BAD_PROBE.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hux/HuxSync.h"

class SharedMemory;

namespace hux {

// Section geometry (all fields little-endian).
constexpr size_t QUX_SECTION_SIZE = 0x20000;
constexpr int QUX_BLOCK_SIZE = 256;
constexpr int QUX_BLOCKS = 512;
constexpr int QUX_HEADER_BLOCKS = 5;
constexpr int QUX_RING_SLOTS = 8;  // one slot stays empty: 7 packets at most

// Blocks a packet of totalLength bytes (header included) occupies.
constexpr int QuxBlocksFor(uint32_t totalLength) {
    return static_cast<int>((totalLength + QUX_BLOCK_SIZE - 1) / QUX_BLOCK_SIZE);
}

class QUXSocket {
public:
    ~QUXSocket();  // stops, unmaps; the creator also removes the name
    QUXSocket(const QUXSocket&) = delete;
    QUXSocket& operator=(const QUXSocket&) = delete;

    // "Global\QUX.PID:%u.PORT:%u": listeners use process id 0.
    static std::string BaseName(uint32_t pid, uint16_t port);

    // Creates the socket's objects exclusively. A name left by a creator that
    // has died is reclaimed; a live one gives HUX_E_QUX_ALREADY_OPEN.
    static std::unique_ptr<QUXSocket> Create(uint32_t pid, uint16_t port, uint32_t* status);
    // Attaches to a socket created by another side.
    static std::unique_ptr<QUXSocket> Open(uint32_t pid, uint16_t port, uint32_t* status);

    // Writes one packet (length from its header), waiting for room.
    // HUX_E_QUX_STOPPED when stopped or closed, HUX_E_QUX_ABANDONED when the
    // lock's holder died inside it.
    uint32_t Write(const uint8_t* packet);
    // Reads the next packet. A packet longer than size stays in the ring and
    // only its 4-byte header is copied (HUX_E_BUFFER_TOO_SMALL). With a
    // time-out: HUX_WSAETIMEDOUT.
    uint32_t Read(uint8_t* buffer, size_t size, uint32_t timeoutMs = HUX_INFINITE);

    // Ends every wait on this socket and refuses further use; the creator
    // also tells the peer (closed flag). Returns once no caller is inside.
    void Stop();

    // Reads still take what is queued but no longer wait: an empty ring
    // answers HUX_WSAETIMEDOUT at once. For a link whose peer has gone,
    // so packets it sent before are not lost.
    void DrainOnly();

    bool IsCreator() const { return m_creator; }
    bool IsClosedSignalled() const;
    uint32_t CreatorPid() const;
    const std::string& Base() const { return m_base; }
    // Removes the section's name now (used for a peer known to be dead).
    void UnlinkName();

    // Names of creators that have died, left in the shared-memory namespace,
    // are removed. Runs once per process from the first Create, and may be
    // called at library start.
    static void SweepStaleNames();

    // A view of the allocator for diagnostics and tests.
    struct Run {
        int start;
        int length;
        bool free;
    };
    std::vector<Run> Runs();
    int QueuedPackets();

private:
    QUXSocket() = default;

    uint32_t Lock();
    void Unlock();
    uint32_t WaitFor(size_t eventOffset, uint32_t timeoutMs);
    void SetEvent(size_t eventOffset);
    void ResetEvent(size_t eventOffset);
    bool Enter();
    void Leave();
    bool IndicesValid(uint32_t* w, uint32_t* r);
    int Allocate(int n);  // block, 0 when no run fits, -1 when the tags are corrupt
    bool FreeRun(int start);
    uint32_t Corrupt(const char* what);

    int16_t Tag(int block) const;
    void SetTag(int block, int16_t value);

    std::unique_ptr<SharedMemory> m_shm;
    uint8_t* m_base8 = nullptr;
    std::string m_base;
    bool m_creator = false;
    std::atomic<bool> m_open{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_drainOnly{false};
    std::mutex m_busyLock;
    std::condition_variable m_busyCv;
    int m_busy = 0;
};

}  // namespace hux
