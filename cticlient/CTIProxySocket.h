// The TCP connection to one side of the CTI server.
//
// Each connection lives in a shared holder: a read in progress keeps the
// descriptor it started on, so closing (shutdown) ends that read at once and
// the number cannot be reused under it by a newer connection. Reads run
// without the socket's lock. Writes are queued whole, in order, for the
// connection's own writer, which sends whatever has queued in one go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/SecuredChannel.h"

class CCTIProxySocket {
public:
    CCTIProxySocket() = default;
    ~CCTIProxySocket();
    CCTIProxySocket(const CCTIProxySocket&) = delete;
    CCTIProxySocket& operator=(const CCTIProxySocket&) = delete;

    static constexpr int kReadFailed = -22;

    // The TLS material of secured connections.
    void SetTlsContext(std::shared_ptr<platform::TlsClientContext> context);

    // Closes any previous connection, then connects (IPv4). Close ends a
    // connect in progress.
    bool AcceptConnection(const char* host, uint16_t port, bool secured);
    // Reads exactly length bytes of the current connection: length, or -22.
    int RevMessage(uint8_t* buffer, int length);
    // Reads on the connection of the given generation only: -22 once it is
    // gone or replaced.
    int RevMessage(uint8_t* buffer, int length, uint64_t generation);
    // Queues a whole frame for the current connection: false when there is
    // none, its writer has failed or too much waits unsent. A send that fails
    // later shuts the connection down, and its reader reports it lost.
    bool SendAll(const uint8_t* buffer, int length);
    // Lets frames already queued go out (within a bound), then closes.
    void Close();
    // Ends a connect in progress, if any; a connection made stays.
    void AbortConnect();
    // Closes only when the connection is still the one of that generation.
    void CloseIf(uint64_t generation);
    // The current connection's generation, 0 when there is none.
    uint64_t Generation();
    bool HasSocket();
    const char* GetChannelName();

private:
    struct Connection;
    std::shared_ptr<Connection> Current();
    // Under the lock with m_conn: lets the generation be read, and a reader
    // find its connection still current, without taking the lock.
    void Publish();
    std::mutex m_lock;      // guards m_conn, m_generation and m_connecting
    int m_connecting = -1;  // the socket of a connect in progress
    std::shared_ptr<Connection> m_conn;
    // Read by the receive thread for every frame: kept off the line of the
    // lock that every request takes.
    alignas(64) std::atomic<const Connection*> m_live{nullptr};  // m_conn, for identity only
    std::atomic<uint64_t> m_liveGeneration{0};  // m_conn's generation, 0 without one
    std::shared_ptr<platform::TlsClientContext> m_tls;
    uint64_t m_generation = 0;
};
