#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "ftps/socket.hpp"

namespace ftps {

struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct SslFree {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// A client context that speaks exactly TLS 1.2 and verifies the server's
// certificate chain against OpenSSL's default trust store (which honours
// SSL_CERT_FILE and SSL_CERT_DIR).
SslCtxPtr make_client_context();

// Drains OpenSSL's error queue of this thread into one line of text;
// fallback when the queue is empty.
std::string openssl_error_text(const std::string& fallback);

// TLS on an already connected, non-blocking socket that the caller owns
// and keeps open for the session's lifetime.
class TlsSession {
public:
    // Runs the handshake; raises unless the certificate chain is trusted
    // and the certificate is issued for the IPv4 address peer_ip.
    TlsSession(SSL_CTX* ctx, int fd, const std::string& peer_ip, Timeout timeout);

    // Reads what is available, at least one byte; returns 0 when the peer
    // has closed the connection.
    std::size_t read_some(char* buf, std::size_t len, Timeout timeout);
    void write_all(const char* data, std::size_t len, Timeout timeout);
    // Sends close_notify, best effort, without waiting for the peer's.
    void close_notify() noexcept;

private:
    // Waits as SSL_get_error asks after a call returned ret, or raises.
    void await(int ret, Timeout timeout, const char* what);

    SslPtr ssl_;
    int fd_;
};

}  // namespace ftps
