// The same-machine side of a listen endpoint: a listener socket (process id
// 0, the listen port) and a thread that answers connect requests, sets up
// each connection and offers it to the endpoint's accept queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hux/QuxConnection.h"

namespace hux {

// Where the listener puts connections it has set up. Offer runs `respond`
// (which writes the connect response) under the queue's lock only when there
// is room, and takes the connection when that succeeds; otherwise it returns
// the error the connection is to be closed with.
class QuxAcceptQueue {
public:
    virtual ~QuxAcceptQueue() = default;
    virtual uint32_t Offer(std::unique_ptr<QuxConnection>& connection,
                           const std::function<uint32_t()>& respond) = 0;
    // The listen thread ended with this status.
    virtual void ListenerEnded(uint32_t status) = 0;
};

// A listen queue of at most 15 connections, for use on its own.
class QuxListenQueue final : public QuxAcceptQueue {
public:
    static constexpr size_t kCapacity = 15;

    uint32_t Offer(std::unique_ptr<QuxConnection>& connection,
                   const std::function<uint32_t()>& respond) override;
    void ListenerEnded(uint32_t status) override;

    // The oldest queued connection: 0, HUX_WSAETIMEDOUT, or
    // HUX_E_LISTEN_THREAD_ENDED once the listener has ended.
    uint32_t Accept(uint32_t timeoutMs, std::unique_ptr<QuxConnection>* out);
    size_t Size();

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<std::unique_ptr<QuxConnection>> m_queue;
    bool m_ended = false;
};

struct QuxListenArgs {
    uint16_t port = 0;
    int handle = -1;                  // the listen endpoint's handle, for traces
    QuxAcceptQueue* queue = nullptr;  // must outlive the listener
    QuxHandleSource newHandle;        // default QuxNextHandle
    QuxTimings timings;
};

class QuxListener {
public:
    ~QuxListener();  // Stop()
    QuxListener(const QuxListener&) = delete;
    QuxListener& operator=(const QuxListener&) = delete;

    // Creates the listener socket and starts the listen thread.
    static uint32_t Start(const QuxListenArgs& args, std::unique_ptr<QuxListener>* out);
    // Stops the listener socket and waits for the thread; removes the name.
    void Stop();
    uint16_t Port() const { return m_args.port; }

private:
    explicit QuxListener(const QuxListenArgs& args) : m_args(args) {}
    void ListenThread();
    void HandleRequest(const uint8_t* request, uint32_t length);

    QuxListenArgs m_args;
    std::unique_ptr<QUXSocket> m_socket;
    std::thread m_thread;
    std::vector<uint8_t> m_buffer;
};

}  // namespace hux
