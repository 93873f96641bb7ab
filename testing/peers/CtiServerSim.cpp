#include "testing/peers/CtiServerSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cti/BaseMSG.h"
#include "cti/CTIFrame.h"
#include "cti/CTIMessages.h"
#include "cti/CTIWire.h"

namespace {
constexpr int kVersion = 24;

std::vector<uint8_t> EncodeFrame(BaseMSG& m) {
    if (m.Validate(kVersion) != 0) return {};
    std::vector<uint8_t> out(ctiframe::kMaxFrame);
    const int n = m.Encode(out.data(), static_cast<int>(out.size()), kVersion, 0x3FF, nullptr, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

bool ReadAll(int fd, platform::SecuredChannel* ch, uint8_t* p, int n) {
    int got = 0;
    while (got < n) {
        ssize_t r = ch ? ch->Receive(p + got, n - got)
                       : ::recv(fd, p + got, static_cast<size_t>(n - got), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<int>(r);
    }
    return true;
}
}  // namespace

CtiServerSim::~CtiServerSim() {
    Stop();
}

std::vector<uint8_t> CtiServerSim::OpenConfFrame(uint32_t invokeId, uint16_t sessionType,
                                                 uint32_t peripheralId) {
    OpenConfMSG m;
    m.SetUINT(1, invokeId);
    m.SetUINT(5, 0x02100016u);    // ServiceMask granted
    m.SetUINT(87, peripheralId);  // MonitorID
    m.SetUINT(9, 0);              // PGStatus: normal
    m.SetUINT(174, 0x5F000000u);  // CCTimestamp
    m.SetBOOL(97, 1);             // PeripheralOnline
    m.SetUSHORT(10, 0);           // PeripheralType
    m.SetUSHORT(11, 0);           // CTIAgentState
    m.SetINT(423, 0);             // DepartmentID
    m.SetUSHORT(429, sessionType);
    return EncodeFrame(m);
}

std::vector<uint8_t> CtiServerSim::HeartbeatConfFrame(uint32_t invokeId) {
    HeartbeatConfMSG m;
    m.SetUINT(1, invokeId);
    return EncodeFrame(m);
}

bool CtiServerSim::Start(std::string& error) {
    for (int side = 0; side < 2; ++side) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd, 4) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            error = std::string("cannot listen: ") + strerror(errno);
            if (fd >= 0) ::close(fd);
            return false;
        }
        m_listen[side] = fd;
        m_port[side] = ntohs(a.sin_port);
    }
    for (int side = 0; side < 2; ++side)
        m_threads[side] = std::thread([this, side] { SideThread(side); });
    return true;
}

void CtiServerSim::Stop() {
    m_stop = true;
    for (int side = 0; side < 2; ++side) {
        DropConnection(side);
        if (m_threads[side].joinable()) m_threads[side].join();
        if (m_listen[side] >= 0) ::close(m_listen[side]);
        m_listen[side] = -1;
    }
}

void CtiServerSim::DropConnection(int side) {
    std::lock_guard<std::mutex> g(m_writeLock[side]);
    const int fd = m_client[side];
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool CtiServerSim::Write(int side, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> g(m_writeLock[side]);
    const int fd = m_client[side];
    if (fd < 0) return false;
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t r =
            m_channel[side]
                ? m_channel[side]->Send(bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                : ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

bool CtiServerSim::SendRaw(int side, const std::vector<uint8_t>& bytes) {
    return Write(side, bytes);
}

void CtiServerSim::SideThread(int side) {
    while (!m_stop) {
        pollfd p{m_listen[side], POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(m_listen[side], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Serve(side, fd);
    }
}

void CtiServerSim::Serve(int side, int fd) {
    std::unique_ptr<platform::SecuredChannel> channel;
    if (m_tls) {
        std::string error;
        channel = platform::createSecuredChannel(fd, platform::CHANNEL_TYPE_SERVER, m_tls, error);
        if (!channel) {
            ++m_handshakeFailures;
            ::close(fd);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> g(m_writeLock[side]);
        m_client[side] = fd;
        m_channel[side] = channel.get();
    }
    // Stop sets the flag before it shuts the connection down.
    std::vector<uint8_t> frame(ctiframe::kMaxFrame);
    while (!m_stop) {
        if (!ReadAll(fd, channel.get(), frame.data(), ctiframe::kHeaderSize)) break;
        const int32_t body = static_cast<int32_t>(ctiwire::GetU32(frame.data()));
        if (!ctiframe::BodyLengthAcceptable(body)) break;
        if (body > 0 && !ReadAll(fd, channel.get(), frame.data() + ctiframe::kHeaderSize, body))
            break;
        auto m = BaseMSG::Decode(frame.data(), ctiframe::kHeaderSize + body, kVersion);
        if (!m || m->ErrorCode() != 0) continue;
        const uint32_t invoke = m->Present(1) ? m->GetUINT(1) : 0;
        {
            std::lock_guard<std::mutex> g(m_writeLock[side]);
            m_received[side].push_back(m->MessageType());
        }
        if (m->MessageType() == 279) m_lastAccepted = m->GetBOOL(430);
        switch (m->MessageType()) {
            case OpenReqMSG::kType:
                ++m_opens[side];
                if (!m_silent[side])
                    Write(side, OpenConfFrame(invoke, m_active == side ? 1 : 0, m->GetUINT(4)));
                break;
            case HeartbeatReqMSG::kType:
                ++m_heartbeats[side];
                if (!m_silent[side]) Write(side, HeartbeatConfFrame(invoke));
                break;
            case CloseReqMSG::kType: {
                ++m_closes[side];
                CloseConfMSG c;
                c.SetUINT(1, invoke);
                if (!m_silent[side]) Write(side, EncodeFrame(c));
                break;
            }
            default:
                break;
        }
    }
    std::lock_guard<std::mutex> g(m_writeLock[side]);
    m_client[side] = -1;
    m_channel[side] = nullptr;
    channel.reset();
    ::close(fd);
}
