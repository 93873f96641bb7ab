// One side of the campaign-manager link: the side's address, the receive
// threads of its connections, and the distribution of every received message
// (and of the link up/down records the receive thread makes) to the
// listeners registered with it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/CEventDistributor.h"
#include "events/HuxEventRecord.h"
#include "hux/Hux.h"

class CHUXSocket;

// What the client hands the receive thread it starts.
struct HUXReceiveThreadArg {
    CHUXSocket* socket = nullptr;
    HUXHANDLE connection = HUX_NO_HANDLE;
};

class CHUXSocket : public CEventDistributor {
public:
    // Starts the transport (reference-counted) and resolves host and port;
    // failures are logged and leave the socket unresolved.
    CHUXSocket(const char* host, int32_t port);
    // Cleans the transport up when the socket was never stopped.
    ~CHUXSocket() override;

    // A packet of the 4-byte header and at most 4024 bytes of data. False
    // (and logged) when the transport refuses it; false at once for -1.
    bool Send(HUXHANDLE connection, uint8_t type, uint8_t version, const void* data,
              uint32_t length);
    // Type and version 0: every campaign-manager message goes this way.
    bool SendMessage(HUXHANDLE connection, const void* data, uint32_t length);

    // Starts HUXReceiveThread with the argument (which it frees).
    bool StartReceiveThread(HUXReceiveThreadArg* arg);
    // Sets the stop flag, closes every connection that has a receive thread,
    // waits for those threads, then cleans the transport up.
    int Stop();

    const std::string& GetHost() const { return m_host; }
    int32_t GetPort() const { return m_nPort; }
    const sockaddr_in& GetAddress() const { return m_address; }
    bool IsStopped() const { return m_bStop.load(); }
    // Receive threads the socket still tracks (finished ones are reaped when
    // the next one starts, so reconnections do not grow the list).
    size_t ReceiveThreadCount();

private:
    friend void HUXReceiveThread(HUXReceiveThreadArg* arg);

    struct ReceiveThread {
        std::thread thread;
        HUXHANDLE connection = HUX_NO_HANDLE;
        std::atomic<bool> finished{false};
    };
    // Joins and drops the entries whose thread has ended; under m_threadLock.
    void ReapFinishedLocked();

    std::string m_host;
    std::string m_service;  // empty for the host-and-port form
    int32_t m_nPort = 0;
    std::mutex m_threadLock;
    std::vector<std::unique_ptr<ReceiveThread>> m_threads;
    sockaddr_in m_address{};
    std::atomic<bool> m_bStop{false};
    bool m_bInitialized = false;
};

// The receive loop of one connection: link up, every packet, link down
// (unless the socket is being stopped), then the connection is closed.
void HUXReceiveThread(HUXReceiveThreadArg* arg);
