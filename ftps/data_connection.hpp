#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "ftps/piece_size.hpp"
#include "ftps/tls.hpp"
#include "ftps/unique_fd.hpp"

namespace ftps {

// The data connection of one transfer, plain or under TLS: it sends a
// file's bytes, or receives a listing.
//
// It is opened to end with a reset (SO_LINGER 0): until finish() is done,
// closing it, whatever the cause (an error, an exception, the process
// killed by a signal), aborts the connection instead of ending it in
// order, so that the server never takes a cut-short file for complete.
//
// The calls never block; those that cannot go on return the poll events to
// wait for on fd() (0 when there is nothing to wait for).
class DataConnection {
public:
    explicit DataConnection(UniqueFd sock);

    int fd() const { return sock_.get(); }

    // Runs TLS from here on; see TlsSession.
    void start_tls(const TlsContext& ctx, const std::string& peer_ip, SSL_SESSION* resume);
    short handshake_step() { return tls_->handshake_step(); }

    struct Sent {
        std::size_t bytes = 0;     // file bytes the kernel has taken
        bool end_of_file = false;  // the file has no more bytes
        short wait = 0;            // with no bytes and no end: what to wait for
    };
    // Sends at most max (> 0) bytes of the file from its current offset:
    // with sendfile on a plain connection, else read into a buffer that is
    // reused; under TLS a piece (see PieceSize) per call, sealed into full
    // records that gather in memory and go to the kernel together. Bytes
    // count as sent once the kernel has taken them (under TLS, all of the
    // piece's records). A call that must wait sends nothing; max must not
    // then shrink below what that call was asked to send (it only grows as
    // blocks end).
    // A failure to read the file raises LocalFileError, any other Error.
    Sent send_file_data(int file, std::size_t max);

    // Reads what has arrived without waiting: the count (0 once the server
    // has ended the connection), or nothing, with wait set to the poll
    // events to wait for.
    std::optional<std::size_t> receive(char* buf, std::size_t len, short& wait);
    // After receive() returned 0: whether the server ended the data in
    // order (under TLS, with close_notify; a plain connection has no other
    // sign than its end).
    bool closed_in_order() const { return !tls_ || tls_->closed_by_peer(); }

    // Ends a complete transfer: close_notify under TLS, then an orderly
    // close of the sending side. Call again while it returns events.
    short finish_step();
    // Bytes handed to the network that the server has not acknowledged
    // yet; while it shrinks, the server still takes file data, however
    // long a full send buffer or a TLS record takes to drain.
    std::size_t unacknowledged() const;
    // After the server confirmed a transfer that ended in order: the
    // system's text for how the connection failed before the server
    // acknowledged every byte sent; empty once it has. Waits until
    // deadline while bytes are still on their way.
    std::string undelivered(Deadline deadline) const;
    // Resets the connection now.
    void abort() noexcept;
    // Closes the connection now: in order after finish_step, otherwise
    // with a reset.
    void close() noexcept { sock_.reset(); }

private:
    Sent write_buffered(std::size_t max);

    UniqueFd sock_;
    std::unique_ptr<TlsSession> tls_;
    bool use_sendfile_ = true;
    bool started_ = false;
    bool notified_ = false;
    std::unique_ptr<char[]> buffer_;  // only where sendfile cannot serve
    std::size_t begin_ = 0;           // buffer_[begin_, end_) is read, not yet sent
    std::size_t end_ = 0;
    std::size_t tls_write_ = 0;  // length of the TLS piece under way
    bool sealed_ = false;        // it is in records, not all of them sent
    PieceSize piece_;
    Clock::time_point piece_started_;
    bool piece_waited_ = false;
};

}  // namespace ftps
