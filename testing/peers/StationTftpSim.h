// The call-control server's file service for station configuration: a
// read-only TFTP server on a loopback UDP port that serves the files it was
// given (octet mode, 512-byte blocks, each block sent again until its ack
// comes, a few times at most) and answers "File not found" for others.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StationTftpSim {
public:
    StationTftpSim() = default;
    ~StationTftpSim();
    StationTftpSim(const StationTftpSim&) = delete;
    StationTftpSim& operator=(const StationTftpSim&) = delete;

    // Binds 127.0.0.1 on a free port and starts serving; false when it cannot.
    bool Start();
    void Stop();
    uint16_t Port() const { return m_port; }

    void SetFile(const std::string& name, const std::string& content);
    // The names asked for, in order.
    std::vector<std::string> Requests();

private:
    void Run();
    void Serve(const std::string& name, const void* to, unsigned toLength);

    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::map<std::string, std::string> m_files;
    std::vector<std::string> m_requests;
};
