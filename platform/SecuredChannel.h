// The secured channel over a connected TCP socket: TLS (1.2 at least) on
// OpenSSL 3. The server context holds the certificate chain, the private key
// and, when given, the CA that client certificates must chain to.
//
// The socket stays the caller's: the channel never closes it. A channel may
// be read on one thread and written on another at the same time; each TLS
// call runs under the channel's own lock and the waits for the socket run
// outside it. A shutdown(2) of the socket by any thread ends a wait in
// progress (handshake, receive or send) with a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ProtectedData.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace platform {

enum E_CHANNEL_TYPE { CHANNEL_TYPE_CLIENT = 0, CHANNEL_TYPE_SERVER = 1 };

class SecuredChannel {
public:
    virtual ~SecuredChannel() = default;
    // Bytes received (blocks until some arrive); 0 when the peer closed;
    // negative (minus an error code) on error.
    virtual int Receive(void* buffer, int n) = 0;
    // Bytes sent (all of them unless an error ends it); negative on error,
    // -ETIMEDOUT when the peer took no data for the send time-out.
    virtual int Send(const void* buffer, int n) = 0;
    // Sends the closing alert when it can do so at once.
    virtual void Close() = 0;
};

// The server's material, PEM text. The key is a secret and is wiped with
// the settings.
struct TlsServerSettings {
    std::string certificateChainPem;  // the server's certificate first
    SecretBytes privateKeyPem;
    std::string clientCaPem;  // empty: clients are not asked for a certificate
    uint32_t handshakeTimeoutMs = 10000;
    uint32_t sendTimeoutMs = 10000;
};

class TlsServerContext {
public:
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    // Null with the reason in error when the material is unusable.
    static std::shared_ptr<TlsServerContext> Create(const TlsServerSettings& settings,
                                                    std::string& error);

    SSL_CTX* Native() const { return m_ctx; }
    uint32_t HandshakeTimeoutMs() const { return m_handshakeTimeoutMs; }
    uint32_t SendTimeoutMs() const { return m_sendTimeoutMs; }

private:
    TlsServerContext() = default;
    SSL_CTX* m_ctx = nullptr;
    uint32_t m_handshakeTimeoutMs = 10000;
    uint32_t m_sendTimeoutMs = 10000;
};

// The client's material, PEM text: the CA the server's certificate must chain
// to (the system's trusted CAs when empty; always checked, with the host name
// or address) and, when the server asks for one, the client's own
// certificate and key.
struct TlsClientSettings {
    std::string caPem;
    std::string clientCertificatePem;
    SecretBytes clientKeyPem;
    uint32_t handshakeTimeoutMs = 10000;
    uint32_t sendTimeoutMs = 10000;
};

class TlsClientContext {
public:
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    static std::shared_ptr<TlsClientContext> Create(const TlsClientSettings& settings,
                                                    std::string& error);

    SSL_CTX* Native() const { return m_ctx; }
    uint32_t HandshakeTimeoutMs() const { return m_handshakeTimeoutMs; }
    uint32_t SendTimeoutMs() const { return m_sendTimeoutMs; }

private:
    TlsClientContext() = default;
    SSL_CTX* m_ctx = nullptr;
    uint32_t m_handshakeTimeoutMs = 10000;
    uint32_t m_sendTimeoutMs = 10000;
};

// Runs the client handshake with the server named `host` (a name or an IPv4
// address, checked against its certificate) on the connected socket, made
// non-blocking. Null with the reason in error when it fails.
std::unique_ptr<SecuredChannel> createSecuredChannel(
    int socket, E_CHANNEL_TYPE type, const std::shared_ptr<TlsClientContext>& context,
    const std::string& host, std::string& error);

// Runs the server handshake on the connected socket (made non-blocking) under
// the context's handshake time-out. Null when no secure channel could be
// established; the reason goes to error.
std::unique_ptr<SecuredChannel> createSecuredChannel(
    int socket, E_CHANNEL_TYPE type, const std::shared_ptr<TlsServerContext>& context,
    std::string& error);

}  // namespace platform
