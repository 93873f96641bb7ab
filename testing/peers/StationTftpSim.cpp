#include "testing/peers/StationTftpSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr size_t kBlock = 512;
constexpr int kAckWaitMs = 500;
constexpr int kSends = 4;
constexpr uint16_t kOpRead = 1;
constexpr uint16_t kOpData = 3;
constexpr uint16_t kOpAck = 4;
constexpr uint16_t kOpError = 5;

void PutU16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

uint16_t GetU16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

}  // namespace

StationTftpSim::~StationTftpSim() {
    Stop();
}

bool StationTftpSim::Start() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
    return true;
}

void StationTftpSim::Stop() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

void StationTftpSim::SetFile(const std::string& name, const std::string& content) {
    std::lock_guard<std::mutex> g(m_lock);
    m_files[name] = content;
}

std::vector<std::string> StationTftpSim::Requests() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_requests;
}

void StationTftpSim::Run() {
    while (!m_stop.load()) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        uint8_t buf[1024];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 4 || GetU16(buf) != kOpRead) continue;
        const size_t nameEnd = strnlen(reinterpret_cast<const char*>(buf + 2), n - 2);
        Serve(std::string(reinterpret_cast<const char*>(buf + 2), nameEnd), &from, len);
    }
}

void StationTftpSim::Serve(const std::string& name, const void* to, unsigned toLength) {
    std::string content;
    bool found;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_requests.push_back(name);
        auto it = m_files.find(name);
        found = it != m_files.end();
        if (found) content = it->second;
    }
    const auto* peer = static_cast<const sockaddr*>(to);
    if (!found) {
        std::vector<uint8_t> e;
        PutU16(e, kOpError);
        PutU16(e, 1);
        const char text[] = "File not found";
        e.insert(e.end(), text, text + sizeof text);
        ::sendto(m_fd, e.data(), e.size(), 0, peer, toLength);
        return;
    }
    // A file of whole blocks ends with an empty one.
    for (uint16_t block = 1;; ++block) {
        const size_t at = size_t(block - 1) * kBlock;
        const size_t size = at < content.size() ? std::min(kBlock, content.size() - at) : 0;
        std::vector<uint8_t> d;
        PutU16(d, kOpData);
        PutU16(d, block);
        d.insert(d.end(), content.begin() + at, content.begin() + at + size);
        bool acked = false;
        for (int i = 0; i < kSends && !acked && !m_stop.load(); ++i) {
            ::sendto(m_fd, d.data(), d.size(), 0, peer, toLength);
            pollfd p{m_fd, POLLIN, 0};
            while (!acked && ::poll(&p, 1, kAckWaitMs) > 0) {
                uint8_t ack[64];
                const ssize_t n = ::recv(m_fd, ack, sizeof ack, 0);
                acked = n >= 4 && GetU16(ack) == kOpAck && GetU16(ack + 2) == block;
            }
        }
        if (!acked || size < kBlock) return;
    }
}
