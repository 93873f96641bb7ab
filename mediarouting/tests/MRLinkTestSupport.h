// Fixtures of the link tests: a sink that records the SCI thread's events
// and a plain TCP client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mediarouting/MRWire.h"
#include "mediarouting/SCIThread.h"

using namespace std::chrono_literals;

// Every wait is bounded; a test fails with its message instead of hanging.
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    // The deadline is fixed once and the predicate is polled every 2 ms. A condition that becomes
    // true is seen at most about 2 ms late, and one that stays false returns false just after
    // limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Every member takes m_lock because the SCI thread pushes events while the test thread reads them.
class RecordingSink : public SCISink {
public:
    void OnVqrConnected() override { Push("connected"); }
    void OnVqrDisconnected() override { Push("disconnected"); }
    // Copies length bytes out of the message so a whole frame can be compared after the message is
    // freed. The frame's event is added under the same lock, which keeps events, frames and types
    // in step.
    void OnFrame(std::unique_ptr<SCIMsg> m) override {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back("frame");
        m_frames.push_back(std::vector<uint8_t>(m->frame.get(), m->frame.get() + m->length));
        m_types.push_back(m->type);
    }
    // The accessors return copies, so a caller can inspect them without holding the lock while the
    // SCI thread keeps pushing.
    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_events;
    }
    // Counts exact matches; for example, two connections and one close give Count("connected") ==
    // 2.
    size_t Count(const std::string& e) const {
        std::lock_guard<std::mutex> g(m_lock);
        size_t n = 0;
        for (const auto& x : m_events) n += x == e;
        return n;
    }
    std::vector<std::vector<uint8_t>> Frames() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_frames;
    }
    std::vector<int32_t> Types() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_types;
    }

private:
    void Push(const char* e) {
        std::lock_guard<std::mutex> g(m_lock);
        m_events.push_back(e);
    }
    mutable std::mutex m_lock;
    std::vector<std::string> m_events;
    std::vector<std::vector<uint8_t>> m_frames;
    std::vector<int32_t> m_types;
};

// A frame with the given type and a body of n bytes.
inline std::vector<uint8_t> MakeFrame(uint32_t type, uint32_t n) {
    // Writes the 8-byte header, body length first and then type, followed by n bytes of i * 7
    // truncated to a byte. For example, byte 40 of the body is 280 mod 256 = 24, so a shifted or
    // cut body compares unequal.
    std::vector<uint8_t> f(8 + n);
    mrwire::PutU32(f.data(), n);
    mrwire::PutU32(f.data() + 4, type);
    for (uint32_t i = 0; i < n; ++i) f[8 + i] = static_cast<uint8_t>(i * 7);
    return f;
}

class TcpClient {
public:
    explicit TcpClient(uint16_t port) {
        // The connect result is stored rather than asserted, so each test checks Connected()
        // itself. The 5 s receive time-out bounds every later Read and SeesEnd.
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{5, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~TcpClient() { Close(); }
    bool Connected() const { return m_connected; }
    int Fd() const { return m_fd; }
    bool Send(const std::vector<uint8_t>& bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            // A partial send resumes at the offset.
            ssize_t n = send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads exactly n bytes; false on end of stream, error or the 5 s limit.
    bool Read(std::vector<uint8_t>& out, size_t n) {
        out.resize(n);
        size_t off = 0;
        while (off < n) {
            ssize_t k = recv(m_fd, out.data() + off, n - off, 0);
            if (k <= 0) return false;
            off += static_cast<size_t>(k);
        }
        return true;
    }
    // True when the server ended the connection (end of stream or reset).
    bool SeesEnd() {
        uint8_t b;
        ssize_t k = recv(m_fd, &b, 1, 0);
        // A time-out (EAGAIN or EWOULDBLOCK after 5 s) means the server still holds the
        // connection, so the result is false; a received byte is also false.
        return k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    void Close() {
        // Setting m_fd to -1 makes a later Close, such as the destructor's, do nothing.
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};
