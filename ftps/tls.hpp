#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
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

class RecordGather;

// TLS on an already connected, non-blocking socket that the caller owns
// and keeps open for the session's lifetime.
//
// The step functions never block: they return the poll events (POLLIN or
// POLLOUT) to wait for before calling again, or 0 once done. Every failure
// raises Error with OpenSSL's or the system's text.
class TlsSession {
public:
    // Sets up the client side for a server at the IPv4 address peer_ip.
    // resume, if given, is the session of an earlier connection to the
    // same server to resume (FTP data connections resume the control
    // connection's session).
    TlsSession(SSL_CTX* ctx, int fd, const std::string& peer_ip, SSL_SESSION* resume = nullptr);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Runs the whole handshake, done by deadline.
    void handshake(Deadline deadline);
    // One step of the handshake. Done means the certificate chain is
    // trusted, is issued for peer_ip, and was presented at all.
    short handshake_step();

    // Reads what is available without waiting: the count (0 when the peer
    // has closed the connection), or nothing, with wait set to the events
    // to wait for before calling again.
    std::optional<std::size_t> read_available(char* buf, std::size_t len, short& wait);
    void write_all(const char* data, std::size_t len, Deadline deadline);
    // Writes all of data (len > 0) and returns len; or returns 0 and sets
    // wait when the socket cannot take it all now. Then call again with the
    // same data and len once ready: the records already written count.
    // With gathered records, it never waits: the records are in memory,
    // and only flush() hands them to the kernel.
    std::size_t write(const char* data, std::size_t len, short& wait);
    // One step of sending close_notify (without waiting for the peer's);
    // with gathered records, it is done once the kernel took the alert.
    short close_notify_step();
    // Sends close_notify, best effort, without waiting.
    void close_notify() noexcept;

    // Whether the peer ended its side with close_notify (and not by closing
    // the connection under it).
    bool closed_by_peer() const { return closed_by_peer_; }
    // For a connection that only sends, after the handshake: from here on
    // the records that OpenSSL seals collect in memory, in order, instead
    // of going to the socket with one write(2) each, so that the kernel
    // takes many records in one system call (and one pass through TCP).
    // largest_write: the most that one write() will be given, for which
    // room is made at once.
    void gather_records(std::size_t largest_write);
    // Hands gathered records to the kernel, as much as it takes in one
    // send: 0 once none is left (always, without gathering), else POLLOUT.
    short flush();

    // Whether received bytes wait inside the TLS layer, unread.
    bool has_pending() const;
    // The negotiated session, for connections that resume it.
    SSL_SESSION* session() const;

private:
    // The events to wait for after a call that returned ret with errno
    // saved_errno; raises for anything but a wait.
    short wait_events(int ret, int saved_errno) const;

    // Declared before ssl_, whose write BIO appends to it, so as to outlive it.
    std::unique_ptr<RecordGather> gather_;
    bool notify_written_ = false;  // close_notify sealed (gathered or sent)
    SslPtr ssl_;
    int fd_;
    bool closed_by_peer_ = false;
};

}  // namespace ftps
