/*
 * Runs the listening side of a same-machine QUX endpoint. Start creates the listener socket and a
 * thread that reads connect requests in a loop; each valid request becomes a QuxConnection with
 * its own socket, which is offered to the accept queue. QuxListenQueue is one such queue: Offer
 * writes the response and queues under one lock, and Accept waits for a connection or for the
 * listener's end.
 */
#include "hux/QuxListener.h"

#include <unistd.h>

#include <chrono>

#include "hux/HuxStatus.h"
#include "hux/HuxTrace.h"

namespace hux {

uint32_t QuxListenQueue::Offer(std::unique_ptr<QuxConnection>& connection,
                               const std::function<uint32_t()>& respond) {
    std::lock_guard<std::mutex> lk(m_lock);
    // A full queue refuses before respond runs, so no response is written for a connection that is
    // then closed.
    if (m_queue.size() >= kCapacity) return HUX_E_LISTEN_QUEUE_FULL;
    // The response is written under the lock, and the connection is queued only if respond
    // returned 0; otherwise it stays with the caller to close.
    if (uint32_t rc = respond()) return rc;
    m_queue.push_back(std::move(connection));
    m_cv.notify_one();
    return 0;
}

void QuxListenQueue::ListenerEnded(uint32_t) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_ended = true;
    m_cv.notify_all();
}

uint32_t QuxListenQueue::Accept(uint32_t timeoutMs, std::unique_ptr<QuxConnection>* out) {
    std::unique_lock<std::mutex> lk(m_lock);
    // The predicate is checked before any wait and after each wakeup, so spurious wakeups are
    // absorbed and a non-empty queue returns at once.
    auto ready = [this] { return !m_queue.empty() || m_ended; };
    if (timeoutMs == HUX_INFINITE) {
        m_cv.wait(lk, ready);
    } else if (!m_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready)) {
        return HUX_WSAETIMEDOUT;
    }
    // Connections queued before the end are still handed out; the end status appears only once the
    // queue is empty.
    if (m_queue.empty()) return HUX_E_LISTEN_THREAD_ENDED;
    *out = std::move(m_queue.front());
    m_queue.pop_front();
    return 0;
}

size_t QuxListenQueue::Size() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_queue.size();
}

uint32_t QuxListener::Start(const QuxListenArgs& args, std::unique_ptr<QuxListener>* out) {
    out->reset();
    if (args.queue == nullptr) return HUX_ERROR_BAD_ARGUMENTS;
    std::unique_ptr<QuxListener> l(new QuxListener(args));
    if (!l->m_args.newHandle) l->m_args.newHandle = QuxNextHandle;
    uint32_t rc = 0;
    l->m_socket = QUXSocket::Create(0, args.port, &rc);
    if (!l->m_socket) return rc;
    HuxTrace(HUX_TRACE_INFO, "HUX %d: Listening on local QUX addr %s.", args.handle,
             FormatQuxAddress(0, args.port).c_str());
    // Requests are 12 bytes; room for the largest packet lets an oversized
    // one be read and dropped instead of blocking the ring.
    l->m_buffer.resize(65535 + 4);
    try {
        // If the thread cannot start, l is destroyed here; its destructor's Stop finds no joinable
        // thread and only stops the socket.
        l->m_thread = std::thread(&QuxListener::ListenThread, l.get());
    } catch (...) {
        return HUX_E_THREAD_START;
    }
    *out = std::move(l);
    return 0;
}

QuxListener::~QuxListener() {
    Stop();
}

void QuxListener::Stop() {
    // Stopping the socket first is what makes the blocked Read in ListenThread return, so the join
    // cannot hang; the socket is freed only after the thread is gone.
    if (m_socket) m_socket->Stop();
    if (m_thread.joinable()) m_thread.join();
    m_socket.reset();
}

void QuxListener::ListenThread() {
    const int h = m_args.handle;
    HuxTrace(HUX_TRACE_INFO, "HUX %d: QUX listen thread starting.", h);
    uint32_t rc;
    for (;;) {
        rc = m_socket->Read(m_buffer.data(), m_buffer.size());
        if (rc != 0) {
            if (rc != HUX_E_QUX_STOPPED)
                OVLTraceMessage("HUX %d: QUX listen socket read failed.", h);
            break;
        }
        // The first two bytes are a little-endian payload length, and four are added for the
        // header: bytes 0x08 0x00 give 12.
        HandleRequest(m_buffer.data(), (m_buffer[0] | m_buffer[1] << 8) + 4u);
    }
    // For QuxListenQueue this wakes every Accept so each one can see the end once the queue is
    // drained.
    m_args.queue->ListenerEnded(rc);
    HuxTrace(HUX_TRACE_INFO, "HUX %d: QUX listen thread exiting.", h);
}

void QuxListener::HandleRequest(const uint8_t* request, uint32_t length) {
    const int h = m_args.handle;
    QuxConnectPacket req;
    if (length != QUX_CONNECT_PACKET_SIZE ||
        !DecodeQuxConnect(request, length, QUX_CONNECT_REQUEST_VERSION, &req) || req.pid == 0) {
        OVLTraceMessage("HUX %d: Invalid QUX connect request received.", h);
        return;
    }
    const int handle = m_args.newHandle();
    std::unique_ptr<QuxConnection> c(new QuxConnection(handle, m_args.timings));
    HuxTrace(HUX_TRACE_INFO, "HUX %d: QUX connect request received from address %s.", handle,
             FormatQuxAddress(req.pid, req.port).c_str());
    uint32_t rc = 0;
    c->m_peer = QUXSocket::Open(req.pid, req.port, &rc);
    // The peer socket must have been created by the process named in the request.
    if (!c->m_peer || c->m_peer->CreatorPid() != req.pid) {
        OVLTraceMessage("HUX %d: Attach to remote QUX connection socket failed.", handle);
        return;
    }
    // The local port is the low 16 bits of the new handle, so handle 0x10005 gives port 5.
    c->m_localPort = static_cast<uint16_t>(handle & 0xFFFF);
    const uint32_t myPid = static_cast<uint32_t>(getpid());
    c->m_own = QUXSocket::Create(myPid, c->m_localPort, &rc);
    if (!c->m_own) {
        HuxTraceStatus(HUX_TRACE_INFO, rc,
                       "HUX %d: Creation of local QUX connection socket failed.", handle);
        return;
    }
    HuxTrace(HUX_TRACE_INFO, "HUX %d: Accepting connection on local QUX address %s.", handle,
             c->LocalAddressString().c_str());
    c->m_remotePort = req.port;
    c->m_peerPid = req.pid;
    if ((rc = c->StartWatch()) != 0) {
        c->Close(rc);
        return;
    }
    const uint16_t port = c->m_localPort;
    QUXSocket* client = c->m_peer.get();
    rc = m_args.queue->Offer(c, [&]() -> uint32_t {
        uint8_t response[QUX_CONNECT_PACKET_SIZE];
        EncodeQuxConnect({QUX_CONNECT_RESPONSE_VERSION, port, myPid}, response);
        uint32_t w = client->Write(response);
        if (w != 0) OVLTraceMessage("HUX %d: QUX connect response write failed.", handle);
        return w;
    });
    if (rc == HUX_E_LISTEN_QUEUE_FULL)
        OVLTraceMessage("HUX %d: No room on listen queue for connection %d.", h, handle);
    // c is still non-null only when Offer did not take it, so the connection is closed with
    // Offer's status.
    if (rc != 0 && c) c->Close(rc);
}

}  // namespace hux
