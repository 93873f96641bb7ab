/*
 * Frames station messages and writes them to call-control server sockets. SendMessage is the only
 * path to the wire. Under the mutex it puts a header of two little-endian 32-bit words (body
 * length, then zero) and the body into the shared buffer, then calls send until the whole frame is
 * out. Each typed Send helper builds a body with a protocol builder and passes it to SendMessage,
 * either on a socket it is given or on the primary socket, which is read under the same mutex.
 * WispLocalStationAddress looks up this host's own IPv4 address.
 */
#include "telephony/phone/CWispSender.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "logging/OVL.h"

namespace {

constexpr size_t kInitialBuffer = 1024;

// Stores v little-endian whatever the host byte order is, so 0x0000000C becomes 0C 00 00 00.
void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

CWispSender::CWispSender() : buffer_(kInitialBuffer) {}

bool CWispSender::SendMessage(int socket, const uint8_t* body, uint32_t length) {
    // The lock covers both building the frame and sending it because the buffer is shared; two
    // threads sending at once would otherwise overwrite each other's frame before it goes out.
    std::lock_guard<std::mutex> guard(lock_);
    size_t total = kWispLengthSize + length;
    // The buffer only grows, to exactly the largest frame sent so far, and is never shrunk;
    // smaller frames reuse it.
    if (total > buffer_.size()) {
        std::vector<uint8_t> bigger;
        try {
            bigger.resize(total);
        } catch (const std::bad_alloc&) {
            OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                           static_cast<int>(total), __FILE__, __LINE__);
        }
        buffer_.swap(bigger);
    }
    // Example: a 12-byte body gets the header bytes 0C 00 00 00 00 00 00 00 ahead of it.
    PutU32(buffer_.data(), length);
    PutU32(buffer_.data() + 4, 0);
    // An empty body sends only the header, and memcpy is skipped, so body may be null when length
    // is zero.
    if (length) std::memcpy(buffer_.data() + kWispLengthSize, body, length);
    // A short write would leave half a frame in the stream, so the rest
    // follows before the next frame.
    size_t sent = 0;
    while (sent < total) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE in
        // the process.
        ssize_t n = ::send(socket, buffer_.data() + sent, total - sent, MSG_NOSIGNAL);
        // An interrupted send is retried, and nothing is added to the count of bytes sent.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero return is logged as EPIPE, so the log always shows a nonzero error code.
            int err = n < 0 ? errno : EPIPE;
            OVLTraceMessage("(WispC)\tFailed to send wisp message to RQM; Error Code: %d\n", err);
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool CWispSender::SendMessage(int socket, const std::vector<uint8_t>& body) {
    return SendMessage(socket, body.data(), static_cast<uint32_t>(body.size()));
}

void CWispSender::SetPrimarySocket(int socket) {
    std::lock_guard<std::mutex> guard(lock_);
    primary_ = socket;
}

int CWispSender::PrimarySocket() const {
    std::lock_guard<std::mutex> guard(lock_);
    return primary_;
}

bool CWispSender::SendToPrimary(const uint8_t* body, uint32_t length) {
    // The socket is read under the lock and the lock is released before SendMessage takes it
    // again, since std::mutex is not recursive.
    int socket = PrimarySocket();
    if (socket < 0) return false;
    return SendMessage(socket, body, length);
}

bool CWispSender::SendToPrimary(const std::vector<uint8_t>& body) {
    return SendToPrimary(body.data(), static_cast<uint32_t>(body.size()));
}

bool CWispSender::SendKeepAlive(int socket) {
    return SendMessage(socket, BuildWispEmpty(wisp_send::KeepAliveMsg));
}

bool CWispSender::SendTokenReq(int socket, const std::string& deviceName, const WispIPv4& ip) {
    return SendMessage(socket, BuildWispTokenReq(deviceName, ip));
}

bool CWispSender::SendRegister(const std::string& deviceName, const WispIPv4& ip) {
    return SendToPrimary(BuildWispRegister(deviceName, ip));
}

bool CWispSender::SendKeypadButton(uint32_t button) {
    return SendToPrimary(BuildWispKeypadButton(button));
}
bool CWispSender::SendOffHook() {
    return SendToPrimary(BuildWispEmpty(wisp_send::StationOffHookMsg));
}
bool CWispSender::SendOnHook() {
    return SendToPrimary(BuildWispEmpty(wisp_send::StationOnHookMsg));
}
bool CWispSender::SendLineStatReq() {
    return SendToPrimary(BuildWispLineStatReq(1));
}
bool CWispSender::SendConfigStatReq() {
    return SendToPrimary(BuildWispEmpty(wisp_send::StationConfigStatReqMsg));
}
bool CWispSender::SendTimeDateReq() {
    return SendToPrimary(BuildWispEmpty(wisp_send::StationTimeDateReqMsg));
}
bool CWispSender::SendButtonTemplateReq() {
    return SendToPrimary(BuildWispEmpty(wisp_send::StationButtonTemplateReqMsg));
}
bool CWispSender::SendVersionReq() {
    return SendToPrimary(BuildWispEmpty(wisp_send::StationVersionReqMsg));
}
bool CWispSender::SendCapabilities() {
    return SendToPrimary(BuildWispCapabilities());
}
bool CWispSender::SendServerReq() {
    return SendToPrimary(BuildWispEmpty(wisp_send::StationServerReqMsg));
}

bool CWispSender::SendOpenReceiveAck(uint32_t status, const WispIPv4& ip, uint32_t port,
                                     uint32_t channelReference) {
    return SendToPrimary(BuildWispOpenReceiveAck(status, ip, port, channelReference));
}

bool CWispSender::SendSoftKeyEvent(uint32_t event, uint32_t serverLineId, uint32_t callReference) {
    return SendToPrimary(BuildWispSoftKeyEvent(event, serverLineId, callReference));
}

bool CWispSender::SendUnregister() {
    return SendToPrimary(BuildWispEmpty(wisp_send::StationUnregisterMsg));
}
bool CWispSender::SendUnnamed0028() {
    return SendToPrimary(BuildWispEmpty(wisp_send::StationUnnamed0028Msg));
}

size_t CWispSender::BufferSize() const {
    std::lock_guard<std::mutex> guard(lock_);
    return buffer_.size();
}

bool WispLocalStationAddress(WispIPv4& ip) {
    // Passing one byte less than the buffer keeps the last byte zero, because gethostname need not
    // terminate a truncated name.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    // Only IPv4 results are requested and only the first one is used; a failed or empty lookup
    // returns false and leaves ip unchanged.
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    // s_addr is already in network order: the dotted order byte by byte.
    std::memcpy(ip.data(), &sin->sin_addr.s_addr, 4);
    // The result list is freed only after the address has been copied out of it.
    freeaddrinfo(res);
    return true;
}
