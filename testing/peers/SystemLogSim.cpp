#include "testing/peers/SystemLogSim.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

SystemLogSim::SystemLogSim(std::string socketPath, std::string file)
    : m_socketPath(std::move(socketPath)), m_file(std::move(file)) {}

SystemLogSim::~SystemLogSim() {
    Stop();
}

bool SystemLogSim::Start() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (m_socketPath.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, m_socketPath.c_str(), m_socketPath.size() + 1);
    ::unlink(m_socketPath.c_str());
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    return true;
}

void SystemLogSim::Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        ::unlink(m_socketPath.c_str());
    }
}

void SystemLogSim::Run() {
    FILE* out = std::fopen(m_file.c_str(), "a");
    char buf[8192];
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        ++m_entries;
        if (out == nullptr) continue;
        std::fwrite(buf, 1, static_cast<size_t>(n), out);
        if (buf[n - 1] != '\n') std::fputc('\n', out);
        std::fflush(out);
    }
    if (out != nullptr) std::fclose(out);
}
