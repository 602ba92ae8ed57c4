// TLS 1.2 for the client: the context (whom it trusts, which name the
// server must prove) and sessions on non-blocking sockets.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// Whom a client trusts and which name the server must prove; left empty,
// each is what OpenSSL does by default.
struct Trust {
    // A DNS name that the server's certificate must carry, checked instead
    // of the IP address connected to, and sent as SNI.
    std::string server_name;
    // Trusted certificates in PEM (in storage that outlives the client),
    // used instead of OpenSSL's default locations unless SSL_CERT_FILE or
    // SSL_CERT_DIR is set; ca_file names the file they came from.
    std::string_view ca_pem;
    std::string ca_file;
};

// A client context that speaks exactly TLS 1.2 and verifies the server's
// certificate chain against the trusted certificates of a Trust: with no
// ca_pem, OpenSSL's default locations, where SSL_CERT_FILE and SSL_CERT_DIR
// each replace their own; with one, those certificates, or what
// SSL_CERT_FILE and SSL_CERT_DIR name where either is set.
class TlsContext {
public:
    explicit TlsContext(const Trust& trust);

    SSL_CTX* get() const { return ctx_.get(); }
    // The DNS name the server's certificate must carry; empty: its address.
    const std::string& server_name() const { return server_name_; }
    // Where the trusted certificates come from, as a failure states it.
    const std::string& trust_source() const { return trust_source_; }

private:
    SslCtxPtr ctx_;
    std::string server_name_;
    std::string trust_source_;
};

// Drains OpenSSL's error queue of this thread into one line of text;
// fallback when the queue is empty.
std::string openssl_error_text(const std::string& fallback);

// The SHA-256 digest of a certificate's DER encoding, which tells one
// certificate from another.
using CertificateFingerprint = std::array<unsigned char, 32>;
// The fingerprint of the certificate the server presented in session, a
// client's session after its handshake; raises Error where it holds none.
CertificateFingerprint peer_certificate_fingerprint(SSL_SESSION* session);

class RecordGather;

// TLS on an already connected, non-blocking socket that the caller owns
// and keeps open for the session's lifetime.
//
// The step functions never block: they return the poll events (POLLIN or
// POLLOUT) to wait for before calling again, or 0 once done. Every failure
// raises Error with OpenSSL's or the system's text.
class TlsSession {
public:
    // Sets up the client side for a server at the IPv4 address peer_ip,
    // which its certificate must name unless the context names the server
    // by DNS name. resume, if given, is the session of an earlier
    // connection to the same server to resume (FTP data connections resume
    // the control connection's session).
    TlsSession(const TlsContext& ctx, int fd, const std::string& peer_ip, SSL_SESSION* resume = nullptr);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Runs the whole handshake, done by deadline.
    void handshake(Deadline deadline);
    // One step of the handshake. Done means the certificate chain is
    // trusted, is issued for the server's name or peer_ip, and was
    // presented at all. A chain that does not verify raises
    // CertificateError, whose text says where trust comes from.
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
    std::string trust_source_;  // the context's, for a verification failure
    bool closed_by_peer_ = false;
};

}  // namespace ftps
