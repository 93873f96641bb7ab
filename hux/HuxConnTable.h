// The connection table and the life cycle of control blocks: lookup with the
// bucket lock, reference counts, link and unlink, break, close with its
// delayed disconnect, destroy, the listen queue, clean-up, statistics and the
// per-connection timers.
//
// Locking: a block is used while its bucket lock is held. An operation that
// blocks takes a reference, leaves the lock, blocks, finds the block again
// by handle and drops the reference. Blocks are never freed while
// referenced.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hux/HuxControlBlock.h"

namespace hux {

// A block found in the table, with its bucket lock held until Release or
// destruction.
class HuxBlockLock {
public:
    HuxBlockLock() = default;
    HuxBlockLock(HuxControlBlock* cb, std::unique_lock<std::recursive_mutex> lock)
        : m_cb(cb), m_lock(std::move(lock)) {}
    HuxBlockLock(HuxBlockLock&&) = default;
    HuxBlockLock& operator=(HuxBlockLock&&) = default;

    HuxControlBlock* get() const { return m_cb; }
    HuxControlBlock* operator->() const { return m_cb; }
    explicit operator bool() const { return m_cb != nullptr; }
    void Release() {
        m_cb = nullptr;
        if (m_lock.owns_lock()) m_lock.unlock();
    }

private:
    HuxControlBlock* m_cb = nullptr;
    std::unique_lock<std::recursive_mutex> m_lock;
};

// Null (no lock held) when the handle is unknown.
HuxBlockLock HuxFindBlock(uint32_t handle);

// A new block with the next handle; qos is the normalised record.
std::unique_ptr<HuxControlBlock> HuxCreateControlBlock(const HUX_QOS& qos);

// Puts the block into the table (the table owns it from now on) and starts
// the services of a version-1 TCP link: probe, acknowledgement and QoS-check
// timers, keep-alive, QoS marking or reservation, closure watch.
void HuxLinkBlock(HuxControlBlock* cb);
// Caller holds the bucket lock; reference count 0.
void HuxUnlinkBlock(HuxControlBlock* cb);
// Deletes an unlinked block with reference count 0.
void HuxFreeBlock(HuxControlBlock* cb);

// Caller holds the bucket lock.
void HuxAddReference(HuxControlBlock* cb);
int32_t HuxDropReference(HuxControlBlock* cb);
// Finds the block and drops one reference; returns the new count.
int32_t HuxReleaseReference(uint32_t handle);

// Breaks a connection once; later calls return the first reason.
uint32_t HuxBreakConnection(HuxControlBlock* cb, uint32_t reason);
uint32_t HuxBreakConnectionByHandle(uint32_t handle, uint32_t reason);
void HuxBreakListen(HuxControlBlock* cb, uint32_t reason);

// HUXClose after its checks: under the connect/disconnect mutex, destroys
// the block now, or breaks it and lets a delayed disconnect destroy it once
// its last reference is dropped. 0 or 0xE1030003.
uint32_t HuxCloseHandle(uint32_t handle);
void HuxQueueDisconnect(HuxControlBlock* cb);
uint32_t HuxDisconnectCallBack(uint32_t handle);
void HuxFinishBreaking(HuxControlBlock* cb);
// Breaks and frees an unlinked block with reference count 0.
void HuxDestroyBlock(HuxControlBlock* cb, uint32_t reason);

// Listen threads hand over set-up connections: 0, or 0xE1030011 when 15
// wait already (the connection is then destroyed with that reason).
uint32_t HuxListenQueueAppend(HuxControlBlock* listen, HuxControlBlock* conn);
// Waits for the next queued connection of a listen endpoint. The returned
// block is not linked yet. 0xE1030003, 0xE1030004, 0xE1030012 or 10060.
uint32_t HuxAcceptFromQueue(uint32_t listenHandle, uint32_t timeoutMs, HuxControlBlock** out);

// The connection part of the last clean-up: destroys every block with
// 0xE103000A, waiting while any is in use.
void HuxCleanupConnections();

// Statistics counting (bucket lock held).
void HuxCountSent(HuxControlBlock* cb, uint32_t bytes);
void HuxCountReceived(HuxControlBlock* cb, uint32_t bytes);
// Snapshot for HUXGetStatistics: 0, or 8 when the sample lists cannot be
// copied.
uint32_t HuxStatisticsSnapshot(HuxControlBlock* cb, HUX_STATS* out);
std::string HuxStatisticsText(HuxControlBlock* cb);

// The log lines of a TCP connection that became ready (connecting or
// accepting side, with the times of its set-up); the trace writes them under
// the transport's ordinary bit.
struct HuxReadyTimes {
    uint32_t totalMs = 0;
    uint32_t handshakeMs = 0;
    uint32_t connectMs = 0;  // connecting side only
};
std::vector<std::string> HuxConnectionReadyLines(const HuxControlBlock* cb, bool connectingSide,
                                                 const HuxReadyTimes& times);
void HuxTraceConnectionReady(const HuxControlBlock* cb, bool connectingSide,
                             const HuxReadyTimes& times);

// Gives back one unit of the send or receive semaphore; 0xE1030003 for an
// unknown handle.
uint32_t HuxReleaseSendSemaphore(uint32_t handle);
uint32_t HuxReleaseRecvSemaphore(uint32_t handle);

// Per-connection timers (ids 1-3); act only on version-1 TCP links.
uint32_t HuxScheduleTimer(HuxControlBlock* cb, uint32_t id, uint32_t seconds);
uint32_t HuxCancelTimer(HuxControlBlock* cb, uint32_t id);
uint32_t HuxRestartTimer(HuxControlBlock* cb, uint32_t id);
// The timer manager's fire action.
void HuxFireTimer(const HuxTimer& timer);

}  // namespace hux
