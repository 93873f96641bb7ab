// The machine's system log for a node run in a world of its own: a datagram
// socket the node's event-log writer reaches (PYX_EVENT_LOG), each entry
// kept as one line of a file an operator can read.
#pragma once

#include <atomic>
#include <string>
#include <thread>

class SystemLogSim {
public:
    // socketPath: where the node connects; file: where the entries go.
    SystemLogSim(std::string socketPath, std::string file);
    ~SystemLogSim();
    SystemLogSim(const SystemLogSim&) = delete;
    SystemLogSim& operator=(const SystemLogSim&) = delete;

    // False when the socket cannot be made (a path too long for a socket
    // address among them); the node then reports it has no event log.
    bool Start();
    void Stop();
    const std::string& SocketPath() const { return m_socketPath; }
    size_t Entries() const { return m_entries.load(); }

private:
    void Run();

    std::string m_socketPath;
    std::string m_file;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_entries{0};
    std::thread m_thread;
};
