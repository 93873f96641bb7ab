// Overlapped work items of the TCP side: each socket operation is an item
// completed on the completion pool, through its success or failure slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "hux/HuxSync.h"

namespace hux {

constexpr uint32_t HUX_WORKLOAD_DESTROYED = 0xAA55AA55;

// A socket bound to the completion pool (see CIOPortThreadPool::Attach).
class HuxIoHandle {
public:
    struct Impl;
    explicit HuxIoHandle(std::unique_ptr<Impl> impl);
    ~HuxIoHandle();  // releases the fd without closing it
    uintptr_t Key() const;
    int Fd() const;
    Impl& impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

// Completion callback of an item: (result, bytes transferred).
using HuxIoCallback = std::function<void(uint32_t result, uint32_t bytes)>;

struct HuxBuffer {
    uint32_t len = 0;
    uint8_t* buf = nullptr;
};

class TcpWorkLoad {
public:
    TcpWorkLoad() = default;
    TcpWorkLoad(const TcpWorkLoad&) = delete;
    TcpWorkLoad& operator=(const TcpWorkLoad&) = delete;
    virtual ~TcpWorkLoad() { m_overlappedEvent = HUX_WORKLOAD_DESTROYED; }
    virtual void OnSuccess(uintptr_t key, uint32_t bytes) = 0;
    virtual void OnFailure(uintptr_t key, uint32_t error) = 0;

    // Stands for the OVERLAPPED block's event field: a destroyed item is
    // recognised by the marker.
    uint32_t m_overlappedEvent = 0;
    TcpWorkLoad* m_self = this;
};

class TcpSend : public TcpWorkLoad {
public:
    // With a callback the item completes by calling it; without one, by
    // setting a done event taken from the event pool.
    TcpSend(HuxIoHandle* socket, HuxIoCallback callback = {});
    ~TcpSend() override;

    void SetBuffers(const uint8_t* b1, uint32_t l1, const uint8_t* b2 = nullptr, uint32_t l2 = 0);
    // Starts the gathered write of all buffers.
    void Start();
    // Waits for the completion of a callback-less send; returns the result.
    uint32_t Wait();
    bool IsDone() const { return m_done.load(); }
    HuxEvent* DoneEvent() { return m_doneEvent.get(); }

    void OnSuccess(uintptr_t key, uint32_t bytes) override;
    void OnFailure(uintptr_t key, uint32_t error) override;

    HuxBuffer m_bufs[2];
    uint32_t m_bufCount = 0;
    uint32_t m_dwTotalBytes = 0;
    HuxIoHandle* m_socket;
    uint32_t m_result = 0;
    uint32_t m_bytesSent = 0;

private:
    void Finish();
    std::atomic<bool> m_done{true};
    std::unique_ptr<HuxEvent> m_doneEvent;
    HuxIoCallback m_callback;
};

class TcpRecv : public TcpWorkLoad {
public:
    TcpRecv(HuxIoHandle* socket, HuxIoCallback callback = {});
    ~TcpRecv() override;

    // readAll: keep reading until len bytes arrived or the peer closed.
    void Start(uint8_t* buf, uint32_t len, bool readAll);
    uint32_t Wait();

    void OnSuccess(uintptr_t key, uint32_t bytes) override;
    void OnFailure(uintptr_t key, uint32_t error) override;

    HuxBuffer m_buf;
    uint32_t m_wanted = 0;
    uint32_t m_received = 0;
    HuxIoHandle* m_socket;
    bool m_readAll = false;
    uint32_t m_result = 0;

private:
    void Issue();
    void Finish(uint32_t result);
    std::unique_ptr<HuxEvent> m_doneEvent;
    HuxIoCallback m_callback;
};

// Synchronous helpers: start one item and wait for it. They return the
// operation's result; the read helpers also give the byte count.
uint32_t HuxReadExact(HuxIoHandle* socket, uint8_t* buf, uint32_t len);
uint32_t HuxReadSome(HuxIoHandle* socket, uint8_t* buf, uint32_t len, uint32_t* got);
uint32_t HuxSendBuffer(HuxIoHandle* socket, const uint8_t* buf, uint32_t len);
uint32_t HuxSendPair(HuxIoHandle* socket, const uint8_t* b1, uint32_t l1, const uint8_t* b2,
                     uint32_t l2);

}  // namespace hux
