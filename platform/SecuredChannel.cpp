/*
 * Builds TLS channels with OpenSSL over sockets the caller has already connected. A server or
 * client context is created once from PEM text and can be shared. createSecuredChannel switches
 * the socket to non-blocking, attaches a socket BIO whose sends use MSG_NOSIGNAL, runs the
 * handshake under the context's time-out, and wraps the session in TlsChannel. TlsChannel
 * serializes SSL calls with a mutex and uses poll whenever OpenSSL needs the socket readable or
 * writable. Each channel holds a reference to its context so the SSL_CTX outlives its sessions.
 */
#include "platform/SecuredChannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform {

namespace {

// Appends the text of the oldest queued error, then empties the whole queue so stale entries
// cannot confuse a later SSL_get_error.
std::string LastTlsError(const char* what) {
    std::string text = what;
    unsigned long e = ERR_get_error();
    if (e) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return text;
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A read-only BIO over the caller's bytes without copying them, so the data must outlive the
// returned pointer, which is null on failure.
BioPtr MemoryBio(const void* data, size_t n) {
    return BioPtr(BIO_new_mem_buf(data, static_cast<int>(n)));
}

// Waits until the socket is ready for the direction; timeoutMs < 0 waits
// without limit. False on time-out or a socket that was shut down.
int WaitSocket(int fd, bool forWrite, int timeoutMs) {
    // Returns 0 when poll reports the socket ready, which includes error or hang-up states. It
    // returns -ETIMEDOUT on time-out and -errno when poll fails.
    pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    for (;;) {
        int r = poll(&p, 1, timeoutMs);
        // After an interrupt, poll restarts with the full timeoutMs again.
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return -ETIMEDOUT;
        if (r < 0) return -errno;
        return 0;
    }
}

// A socket BIO whose writes never raise SIGPIPE: a peer that reset the
// connection must end the send with an error, not the process.
int NoSignalWrite(BIO* b, const char* data, int n) {
    // Clears old retry flags and sets the write-retry flag on EAGAIN, so SSL_write reports
    // WANT_WRITE for a full socket instead of a failure.
    BIO_clear_retry_flags(b);
    ssize_t r;
    do {
        r = send(BIO_get_fd(b, nullptr), data, static_cast<size_t>(n), MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
    return static_cast<int>(r);
}

int NoSignalRead(BIO* b, char* data, int n) {
    BIO_clear_retry_flags(b);
    ssize_t r;
    do {
        r = recv(BIO_get_fd(b, nullptr), data, static_cast<size_t>(n), 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
    // Receive relies on errno 0 to treat SSL_ERROR_SYSCALL as the peer leaving rather than an
    // error.
    if (r == 0) errno = 0;  // end of stream, not an error number
    return static_cast<int>(r);
}

// Built once in a function-local static. It borrows ctrl, create, destroy and puts from OpenSSL's
// socket BIO so BIO_set_fd and BIO_get_fd still work; only read and write are replaced.
const BIO_METHOD* NoSignalSocketMethod() {
    static BIO_METHOD* method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "pyx socket");
        BIO_meth_set_write(m, NoSignalWrite);
        BIO_meth_set_read(m, NoSignalRead);
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        return m;
    }();
    return method;
}

// Milliseconds until the deadline, never below 0, so 0 means the time is up.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Owns its SSL session and frees it on destruction. The socket, attached with BIO_NOCLOSE, stays
// open.
class TlsChannel : public SecuredChannel {
public:
    TlsChannel(SSL* ssl, int fd, std::shared_ptr<void> ctx, uint32_t sendTimeoutMs)
        : m_ssl(ssl), m_fd(fd), m_ctx(std::move(ctx)), m_sendTimeoutMs(sendTimeoutMs) {}
    ~TlsChannel() override { SSL_free(m_ssl); }

    // Waits without limit for data. Returns the bytes read, 0 at end of stream, or a negative
    // errno. The lock is released while polling, so a Send on another thread can proceed
    // meanwhile.
    int Receive(void* buffer, int n) override {
        if (n <= 0) return 0;
        for (;;) {
            int r, err;
            {
                std::lock_guard<std::mutex> g(m_lock);
                ERR_clear_error();
                r = SSL_read(m_ssl, buffer, n);
                err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, r);
            }
            if (r > 0) return r;
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                int w = WaitSocket(m_fd, err == SSL_ERROR_WANT_WRITE, -1);
                if (w < 0) return w;
                continue;
            }
            if (err == SSL_ERROR_ZERO_RETURN) return 0;
            // A peer that closed without a TLS close notice is treated as a normal end of stream.
            if (err == SSL_ERROR_SYSCALL && errno == 0) return 0;  // the peer went away
            ERR_clear_error();
            return err == SSL_ERROR_SYSCALL && errno ? -errno : -EPROTO;
        }
    }

    // Loops until all n bytes are written. One deadline, sendTimeoutMs from entry, covers the
    // whole call across partial writes. After WANT_* the retry passes the same remaining range, as
    // SSL_write needs.
    int Send(const void* buffer, int n) override {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(m_sendTimeoutMs);
        int sent = 0;
        const auto* p = static_cast<const uint8_t*>(buffer);
        while (sent < n) {
            int r, err;
            {
                std::lock_guard<std::mutex> g(m_lock);
                ERR_clear_error();
                r = SSL_write(m_ssl, p + sent, n - sent);
                err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(m_ssl, r);
            }
            if (r > 0) {
                sent += r;
                continue;
            }
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
                int left = RemainingMs(deadline);
                // Returns -ETIMEDOUT even when part of the buffer has already gone out.
                if (left == 0) return -ETIMEDOUT;
                int w = WaitSocket(m_fd, err == SSL_ERROR_WANT_WRITE, left);
                if (w < 0) return w;
                continue;
            }
            ERR_clear_error();
            return err == SSL_ERROR_SYSCALL && errno ? -errno : -EPROTO;
        }
        return sent;
    }

    // Sends the close notice at most once and keeps the session and socket. Holding the lock keeps
    // it from interleaving with a read or write.
    void Close() override {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) return;
        m_closed = true;
        ERR_clear_error();
        SSL_shutdown(m_ssl);  // non-blocking socket: one attempt
        ERR_clear_error();
    }

private:
    std::mutex m_lock;
    SSL* m_ssl;
    int m_fd;
    std::shared_ptr<void> m_ctx;  // keeps the SSL_CTX alive
    uint32_t m_sendTimeoutMs;
    bool m_closed = false;
};

}  // namespace

TlsServerContext::~TlsServerContext() {
    SSL_CTX_free(m_ctx);
}

// The first certificate in the chain PEM is the leaf, and the rest are added as intermediates. The
// key must match the leaf. With clientCaPem, clients must present a certificate that verifies
// against those CAs. A failure returns null with error set; m_ctx is assigned early, so the
// context is freed along with self.
std::shared_ptr<TlsServerContext> TlsServerContext::Create(const TlsServerSettings& settings,
                                                           std::string& error) {
    std::shared_ptr<TlsServerContext> self(new TlsServerContext());
    self->m_handshakeTimeoutMs = settings.handshakeTimeoutMs;
    self->m_sendTimeoutMs = settings.sendTimeoutMs;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        error = LastTlsError("cannot create the TLS context");
        return nullptr;
    }
    self->m_ctx = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    BioPtr chain =
        MemoryBio(settings.certificateChainPem.data(), settings.certificateChainPem.size());
    X509* leaf = chain ? PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf) != 1) {
        X509_free(leaf);
        error = LastTlsError("the certificate chain holds no usable certificate");
        return nullptr;
    }
    X509_free(leaf);
    // SSL_CTX_add0_chain_cert takes ownership on success, so extra is freed only when adding
    // fails.
    while (X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
            X509_free(extra);
            error = LastTlsError("cannot add an intermediate certificate");
            return nullptr;
        }
    }
    // The read that ends the loop leaves an error in the queue, which is discarded here.
    ERR_clear_error();  // the end of the PEM text

    BioPtr keyBio = MemoryBio(settings.privateKeyPem.data(), settings.privateKeyPem.size());
    EVP_PKEY* key =
        keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key || SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        EVP_PKEY_free(key);
        error = LastTlsError("the private key is unusable or does not match the certificate");
        return nullptr;
    }
    EVP_PKEY_free(key);

    if (!settings.clientCaPem.empty()) {
        BioPtr caBio = MemoryBio(settings.clientCaPem.data(), settings.clientCaPem.size());
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        int added = 0;
        while (X509* ca =
                   caBio ? PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr) : nullptr) {
            // Each CA goes both into the verify store and into the CA list sent to clients. Both
            // calls keep what they need, so ca is released here.
            X509_STORE_add_cert(store, ca);
            SSL_CTX_add_client_CA(ctx, ca);
            X509_free(ca);
            ++added;
        }
        ERR_clear_error();
        if (added == 0) {
            error = "the client CA holds no certificate";
            return nullptr;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return self;
}

namespace {

// The handshake on the non-blocking socket, either side, under a time-out.
SSL* Handshake(SSL* ssl, int socket, bool client, uint32_t timeoutMs, std::string& error) {
    // Takes ownership of ssl: it is returned on success and freed on every failure path, so
    // callers must not free it afterwards.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ERR_clear_error();
        int r = client ? SSL_connect(ssl) : SSL_accept(ssl);
        if (r == 1) return ssl;
        int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            int left = RemainingMs(deadline);
            // An expired deadline counts as a time-out without another poll.
            int w = left == 0 ? -ETIMEDOUT : WaitSocket(socket, err == SSL_ERROR_WANT_WRITE, left);
            if (w == -ETIMEDOUT) {
                error = "the handshake timed out";
                SSL_free(ssl);
                return nullptr;
            }
            if (w < 0) {
                error = std::string("the handshake wait failed: ") + strerror(-w);
                SSL_free(ssl);
                return nullptr;
            }
            continue;
        }
        // On the client side a failed certificate check gives the verifier's reason, which says
        // more than the error queue.
        if (client && SSL_get_verify_result(ssl) != X509_V_OK)
            error = std::string("the server's certificate was refused: ") +
                    X509_verify_cert_error_string(SSL_get_verify_result(ssl));
        else
            error = LastTlsError(err == SSL_ERROR_SYSCALL ? "the peer left during the handshake"
                                                          : "the handshake failed");
        SSL_free(ssl);
        return nullptr;
    }
}

SSL* NewSession(SSL_CTX* ctx, int socket, std::string& error) {
    // The socket stays non-blocking afterwards, and Receive, Send and Handshake depend on that.
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        error = std::string("cannot make the socket non-blocking: ") + strerror(errno);
        return nullptr;
    }
    SSL* ssl = SSL_new(ctx);
    BIO* bio = ssl ? BIO_new(NoSignalSocketMethod()) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        error = LastTlsError("cannot create the TLS session");
        return nullptr;
    }
    // One BIO serves both directions. SSL_set_bio hands it to ssl, and BIO_NOCLOSE leaves the
    // socket with the caller.
    BIO_set_fd(bio, socket, BIO_NOCLOSE);
    SSL_set_bio(ssl, bio, bio);
    return ssl;
}

}  // namespace

TlsClientContext::~TlsClientContext() {
    SSL_CTX_free(m_ctx);
}

// An empty caPem trusts the system's default CA paths; otherwise only the given CAs are trusted.
// The client certificate and key are optional but checked as a pair.
std::shared_ptr<TlsClientContext> TlsClientContext::Create(const TlsClientSettings& settings,
                                                           std::string& error) {
    std::shared_ptr<TlsClientContext> self(new TlsClientContext());
    self->m_handshakeTimeoutMs = settings.handshakeTimeoutMs;
    self->m_sendTimeoutMs = settings.sendTimeoutMs;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        error = LastTlsError("cannot create the TLS context");
        return nullptr;
    }
    self->m_ctx = ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (settings.caPem.empty()) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            error = LastTlsError("cannot load the system's trusted CAs");
            return nullptr;
        }
    } else {
        BioPtr caBio = MemoryBio(settings.caPem.data(), settings.caPem.size());
        X509_STORE* store = SSL_CTX_get_cert_store(ctx);
        int added = 0;
        while (X509* ca =
                   caBio ? PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr) : nullptr) {
            X509_STORE_add_cert(store, ca);
            X509_free(ca);
            ++added;
        }
        ERR_clear_error();
        if (added == 0) {
            error = "the CA holds no certificate";
            return nullptr;
        }
    }
    // With no callback, the handshake fails whenever the server's chain does not verify.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!settings.clientCertificatePem.empty()) {
        BioPtr certBio =
            MemoryBio(settings.clientCertificatePem.data(), settings.clientCertificatePem.size());
        X509* cert =
            certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr;
        BioPtr keyBio = MemoryBio(settings.clientKeyPem.data(), settings.clientKeyPem.size());
        EVP_PKEY* key =
            keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr;
        // Both objects are freed whatever happens, since the SSL_CTX keeps its own references to
        // what it uses.
        const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                        SSL_CTX_check_private_key(ctx) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!ok) {
            error = LastTlsError("the client certificate or key is unusable");
            return nullptr;
        }
    }
    return self;
}

// Verifies the server against host. Dotted IPv4 text is matched as an IP address and sends no SNI;
// any other text is matched as a host name and sent as SNI. Every failure frees the session and
// returns null with error set.
std::unique_ptr<SecuredChannel> createSecuredChannel(
    int socket, E_CHANNEL_TYPE type, const std::shared_ptr<TlsClientContext>& context,
    const std::string& host, std::string& error) {
    if (type != CHANNEL_TYPE_CLIENT || !context) {
        error = "a client channel needs a client context";
        return nullptr;
    }
    SSL* ssl = NewSession(context->Native(), socket, error);
    if (!ssl) return nullptr;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    in_addr ip{};
    const bool isAddress = inet_pton(AF_INET, host.c_str(), &ip) == 1;
    if ((isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                   : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0)) != 1) {
        error = "cannot set the name to check";
        SSL_free(ssl);
        return nullptr;
    }
    if (!isAddress) SSL_set_tlsext_host_name(ssl, host.c_str());
    ssl = Handshake(ssl, socket, true, context->HandshakeTimeoutMs(), error);
    if (!ssl) return nullptr;
    // The context is stored as a shared_ptr<void>, which keeps its SSL_CTX alive as long as the
    // channel.
    return std::make_unique<TlsChannel>(ssl, socket, context, context->SendTimeoutMs());
}

// Accepts a client on socket using the server context. No name check happens here; client
// certificates are required only when the context was built with clientCaPem.
std::unique_ptr<SecuredChannel> createSecuredChannel(
    int socket, E_CHANNEL_TYPE type, const std::shared_ptr<TlsServerContext>& context,
    std::string& error) {
    if (type != CHANNEL_TYPE_SERVER || !context) {
        error = "a server channel needs a server context";
        return nullptr;
    }
    SSL* ssl = NewSession(context->Native(), socket, error);
    if (!ssl) return nullptr;
    ssl = Handshake(ssl, socket, false, context->HandshakeTimeoutMs(), error);
    if (!ssl) return nullptr;
    return std::make_unique<TlsChannel>(ssl, socket, context, context->SendTimeoutMs());
}

}  // namespace platform
