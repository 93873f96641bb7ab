/*
 * Runs TCP reads and writes through asio as work items. Each completion handler passes its item,
 * key, byte count and status to CIOPortThreadPool::Complete, and the item finishes in OnSuccess or
 * OnFailure. Finish either calls the item's callback or sets the pooled event that Wait blocks on.
 * The synchronous helpers build a callback-less item on the stack and wait for it, so the item
 * outlives its handler.
 */
#include "hux/TcpWorkLoad.h"

#include "hux/CIOPortThreadPool.h"
#include "hux/HuxEventPool.h"
#include "hux/HuxIoHandleImpl.h"
#include "hux/HuxTrace.h"

namespace hux {

HuxIoHandle::HuxIoHandle(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

HuxIoHandle::~HuxIoHandle() {
    asio::error_code ec;
    // release detaches the descriptor from the asio socket without closing it, so the fd stays
    // open after the handle is destroyed.
    m_impl->socket.release(ec);
}

uintptr_t HuxIoHandle::Key() const {
    return m_impl->key;
}
int HuxIoHandle::Fd() const {
    return m_impl->fd;
}

// ---- TcpSend

TcpSend::TcpSend(HuxIoHandle* socket, HuxIoCallback callback)
    : m_socket(socket), m_callback(std::move(callback)) {
    if (!m_callback) m_doneEvent = HuxWorkItemEventPool().Get();
}

TcpSend::~TcpSend() {
    HuxWorkItemEventPool().Put(std::move(m_doneEvent));
}

void TcpSend::SetBuffers(const uint8_t* b1, uint32_t l1, const uint8_t* b2, uint32_t l2) {
    m_bufs[0] = {l1, const_cast<uint8_t*>(b1)};
    m_bufs[1] = {l2, const_cast<uint8_t*>(b2)};
    // The second buffer counts only when it is non-null and non-empty: (p,10,q,0) gives one buffer
    // and 10 bytes, while (p,10,q,6) gives two buffers and 16 bytes.
    m_bufCount = b2 != nullptr && l2 != 0 ? 2 : 1;
    m_dwTotalBytes = l1 + (m_bufCount == 2 ? l2 : 0);
}

void TcpSend::Start() {
    m_done = false;
    m_result = 0;
    m_bytesSent = 0;
    // Resetting the event lets a reused item's Wait block until this send completes.
    if (m_doneEvent) m_doneEvent->Reset();
    std::array<asio::const_buffer, 2> bufs = {
        asio::buffer(m_bufs[0].buf, m_bufs[0].len),
        asio::buffer(m_bufs[1].buf, m_bufCount == 2 ? m_bufs[1].len : 0)};
    HuxIoHandle::Impl& io = m_socket->impl();
    uintptr_t key = io.key;
    // The handler holds this, so the item must stay alive until the completion arrives; the key is
    // read when the write starts.
    asio::async_write(io.socket, bufs, [this, key](const asio::error_code& ec, size_t n) {
        uint32_t status = HuxStatusFromAsio(ec);
        if (ec == asio::error::eof) status = HUX_WSAEDISCON;
        CIOPortThreadPool::Complete(key, this, static_cast<uint32_t>(n), status);
    });
}

uint32_t TcpSend::Wait() {
    if (m_doneEvent) m_doneEvent->Wait();
    return m_result;
}

void TcpSend::OnSuccess(uintptr_t, uint32_t bytes) {
    m_bytesSent = bytes;
    // A partial write counts as an error: 10 of 16 bytes gives HUX_E_SHORT_SEND.
    m_result = bytes == m_dwTotalBytes ? 0 : HUX_E_SHORT_SEND;
    Finish();
}

void TcpSend::OnFailure(uintptr_t, uint32_t error) {
    m_result = error;
    m_bytesSent = 0;
    Finish();
}

void TcpSend::Finish() {
    m_done = true;
    // The callback may delete the item: nothing touches it afterwards.
    if (m_callback) {
        // Calling a copy keeps the function object alive even if the callback destroys the item.
        HuxIoCallback cb = m_callback;
        cb(m_result, m_bytesSent);
    } else {
        m_doneEvent->Set();
    }
}

// ---- TcpRecv

TcpRecv::TcpRecv(HuxIoHandle* socket, HuxIoCallback callback)
    : m_socket(socket), m_callback(std::move(callback)) {
    if (!m_callback) m_doneEvent = HuxWorkItemEventPool().Get();
}

TcpRecv::~TcpRecv() {
    HuxWorkItemEventPool().Put(std::move(m_doneEvent));
}

void TcpRecv::Start(uint8_t* buf, uint32_t len, bool readAll) {
    m_buf = {len, buf};
    m_wanted = len;
    m_received = 0;
    m_readAll = readAll;
    m_result = 0;
    if (m_doneEvent) m_doneEvent->Reset();
    Issue();
}

void TcpRecv::Issue() {
    HuxIoHandle::Impl& io = m_socket->impl();
    uintptr_t key = io.key;
    io.socket.async_read_some(
        asio::buffer(m_buf.buf, m_wanted), [this, key](const asio::error_code& ec, size_t n) {
            CIOPortThreadPool::Complete(key, this, static_cast<uint32_t>(n), HuxStatusFromAsio(ec));
        });
}

uint32_t TcpRecv::Wait() {
    if (m_doneEvent) m_doneEvent->Wait();
    return m_result;
}

void TcpRecv::OnSuccess(uintptr_t, uint32_t bytes) {
    // Moves the window past the bytes read. With len 100 and a first read of 40, the next read
    // goes to buf+40 for 60 bytes, and m_received is 40.
    m_buf.buf += bytes;
    m_buf.len -= bytes;
    m_received += bytes;
    m_wanted -= bytes;
    // A zero-byte read ends the loop. It is reported as HUX_WSAEDISCON only while bytes are still
    // wanted, so a HuxReadSome that gets some bytes returns 0.
    if (m_readAll && m_wanted > 0 && bytes > 0) {
        Issue();
        return;
    }
    Finish(bytes == 0 && m_wanted > 0 ? HUX_WSAEDISCON : 0);
}

void TcpRecv::OnFailure(uintptr_t, uint32_t error) {
    HuxTrace(HUX_TRACE_INFO, "HUX : Got Overlapped error: %u for TcpRecv().", error);
    Finish(error);
}

void TcpRecv::Finish(uint32_t result) {
    m_result = result;
    if (m_callback) {
        HuxIoCallback cb = m_callback;
        cb(m_result, m_received);
    } else {
        m_doneEvent->Set();
    }
}

// ---- synchronous helpers

uint32_t HuxReadExact(HuxIoHandle* socket, uint8_t* buf, uint32_t len) {
    TcpRecv recv(socket);
    recv.Start(buf, len, true);
    return recv.Wait();
}

uint32_t HuxReadSome(HuxIoHandle* socket, uint8_t* buf, uint32_t len, uint32_t* got) {
    TcpRecv recv(socket);
    recv.Start(buf, len, false);
    uint32_t r = recv.Wait();
    // The byte count is stored even when r is an error.
    if (got) *got = recv.m_received;
    return r;
}

uint32_t HuxSendBuffer(HuxIoHandle* socket, const uint8_t* buf, uint32_t len) {
    TcpSend send(socket);
    send.SetBuffers(buf, len);
    send.Start();
    return send.Wait();
}

uint32_t HuxSendPair(HuxIoHandle* socket, const uint8_t* b1, uint32_t l1, const uint8_t* b2,
                     uint32_t l2) {
    TcpSend send(socket);
    send.SetBuffers(b1, l1, b2, l2);
    send.Start();
    return send.Wait();
}

}  // namespace hux
