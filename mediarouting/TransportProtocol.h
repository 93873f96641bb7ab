// The media-routing link: a listening TCP socket that takes one connection of
// the VQR at a time, optionally wrapped in a secured channel (TLS), and a
// framed byte stream on it. A frame is an 8-byte big-endian header (body
// length, message type) and the body; bodies above MR_MAX_MESSAGE_LENGTH are
// refused and end the connection.
//
// One thread (the SCI thread) accepts and reads, another sends, and any
// thread may Close. Close never frees a socket or channel that a blocked call
// still uses: it shuts the socket down, which ends that call with a failure,
// and the last user releases it.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mediarouting/MR_MessageElement.h"
#include "platform/SecuredChannel.h"

// Reads one frame through readExact (exactly n bytes, or false). The buffer
// grows to exactly body + 8 bytes when it is smaller and never shrinks; a
// body above MR_MAX_MESSAGE_LENGTH is refused before anything is allocated.
enum class MRFrameResult { kOk, kReadFailed, kTooLong };
template <class ReadExact>
MRFrameResult MRReadFrame(ReadExact&& readExact, std::vector<uint8_t>& buffer, uint32_t& type,
                          uint32_t& length);

class TransportProtocol {
public:
    enum State { kIdle = 0, kAccepting = 1, kStopRequested = 2, kConnected = 3 };

    TransportProtocol();
    ~TransportProtocol();
    TransportProtocol(const TransportProtocol&) = delete;
    TransportProtocol& operator=(const TransportProtocol&) = delete;

    // host: a dotted IPv4 address or a name to resolve; empty listens on
    // every interface. False (with an error line) when the name does not
    // resolve.
    bool Configure(const char* host, uint32_t port, uint8_t secure);
    // The TLS material used when secure is set; without it no secured
    // channel can be made and each accepted connection is dropped.
    void SetSecuredChannelContext(std::shared_ptr<platform::TlsServerContext> context);
    // IPv4 addresses a VQR may connect from; empty allows any. A connection
    // from another address is closed at once and never takes the slot.
    // False when an entry is not a dotted IPv4 address (nothing changes).
    bool SetAllowedPeers(const std::vector<std::string>& addresses);
    // Time-out of one send on a plain connection (a TLS context has its own).
    void SetSendTimeoutMs(uint32_t ms) { m_sendTimeoutMs = ms; }

    // Blocks until a VQR connected (true) or the accept, the secured channel
    // or a stop failed (false). After a failure the next call first waits a
    // back-off that grows to 5 s, so a failing accept does not spin.
    bool WaitForConnection();
    // Reads one whole frame into buffer, which grows to exactly body + 8
    // bytes when it is smaller (it never shrinks). False when the read failed
    // or the header announced too long a body; the connection is then dropped
    // and the listening socket kept.
    bool ReadMessage(std::vector<uint8_t>& buffer, uint32_t& type, uint32_t& length);
    // Sends 8 + the body length of the frame's header. A failed or timed-out
    // send drops the connection, since the peer's stream is out of step.
    bool SendMessage(const uint8_t* buffer);
    // Whole frames back to back, each already checked by its sender.
    bool SendFrames(const uint8_t* buffer, size_t length);
    void Close();

    const char* ChannelName() const;
    int GetState() const;
    // The bound port (useful when configured with 0), 0 when not listening.
    uint16_t LocalPort() const;
    const std::string& HostText() const { return m_host; }

private:
    struct Socket;
    struct Connection;

    bool ReadExact(Connection& c, uint8_t* p, uint32_t n);
    void DropConnection();
    void NoteFailure();
    bool CreateListeningSocket();

    mutable std::mutex m_lock;  // the link lock
    std::condition_variable m_wake;
    int m_state = kIdle;
    std::shared_ptr<Socket> m_listen;
    std::shared_ptr<Connection> m_conn;
    sockaddr_in m_local{};
    std::string m_host;
    uint32_t m_port = 0;
    uint8_t m_secure = 0;
    uint32_t m_sendTimeoutMs = 10000;
    uint32_t m_backoffMs = 0;
    std::shared_ptr<platform::TlsServerContext> m_tls;
    std::vector<in_addr_t> m_allowed;
};

template <class ReadExact>
MRFrameResult MRReadFrame(ReadExact&& readExact, std::vector<uint8_t>& buffer, uint32_t& type,
                          uint32_t& length) {
    uint8_t header[8];
    if (!readExact(header, 8u)) return MRFrameResult::kReadFailed;
    const uint32_t body = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                          (uint32_t{header[2]} << 8) | uint32_t{header[3]};
    type = (uint32_t{header[4]} << 24) | (uint32_t{header[5]} << 16) | (uint32_t{header[6]} << 8) |
           uint32_t{header[7]};
    length = body;
    if (body > MR_MAX_MESSAGE_LENGTH) return MRFrameResult::kTooLong;
    if (buffer.size() < body + 8u) {
        std::vector<uint8_t> bigger(body + 8u);
        buffer.swap(bigger);
    }
    for (int i = 0; i < 8; ++i) buffer[i] = header[i];
    if (!readExact(buffer.data() + 8, body)) return MRFrameResult::kReadFailed;
    length = body + 8;
    return MRFrameResult::kOk;
}
