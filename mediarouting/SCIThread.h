// The media-routing connection thread (the SCI thread): waits for the VQR on
// the link, reads its frames and hands each one, whole, to the manager
// through its sink, and listens again when the connection ends, for as long
// as it is active.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mediarouting/TransportProtocol.h"

// One received frame: its type, its byte count and an owned copy of the
// whole frame, header included.
struct SCIMsg {
    int32_t type = 0;
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> frame;
};

// What the manager does with the thread's events; called on the SCI thread.
class SCISink {
public:
    virtual ~SCISink() = default;
    // A VQR connected (MR_REQ_VQR_CONNECTED).
    virtual void OnVqrConnected() = 0;
    // One frame read; the sink keeps the message.
    virtual void OnFrame(std::unique_ptr<SCIMsg> message) = 0;
    // The connection ended or could not be made (MR_REQ_VQR_DISCONNECTED);
    // the link is closed already.
    virtual void OnVqrDisconnected() = 0;
};

class SCIThread {
public:
    static constexpr uint32_t kInitialBufferSize = 1024;

    SCIThread(TransportProtocol& link, SCISink& sink) : m_link(link), m_sink(sink) {}
    ~SCIThread() { Stop(); }
    SCIThread(const SCIThread&) = delete;
    SCIThread& operator=(const SCIThread&) = delete;

    // Sets active and starts the thread unless it runs already.
    void Start();
    // Clears active, closes the link (ending a blocked accept or read) and
    // waits for the thread to end.
    void Stop();
    bool IsRunning() const { return m_running.load(); }
    bool IsConnected() const { return m_connected.load(); }
    // The receive buffer's size: it grows to the largest frame and never shrinks.
    size_t ReceiveBufferSize() const;

private:
    void Run();

    TransportProtocol& m_link;
    SCISink& m_sink;
    std::mutex m_lock;  // guards the thread object
    std::mutex m_doneLock;
    std::condition_variable m_doneCv;  // the SCI stop event
    std::thread m_thread;
    std::atomic<bool> m_active{false};
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_connected{false};
    std::atomic<size_t> m_bufferSize{kInitialBufferSize};
};
